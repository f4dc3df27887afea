// XDR of configuration records and their members.
#include <cstring>

#include "tbs/cr.h"
#include "tbs/xdr_common.h"
#include "tbs_xdr_records_internal.h"

using tbs_xdr::string8;

bool_t xdr_tbs_cr_flags_t(XDR* xdrs, tbs_cr_flags_t* v) {
    return xdr_u_int(xdrs, v);
}
bool_t xdr_tbs_cr_obj_flags_t(XDR* xdrs, tbs_cr_obj_flags_t* v) {
    return xdr_u_int(xdrs, v);
}
// The value is a single byte in memory, but xdr_u_char gives it a whole four-byte XDR unit, so
// neighbouring byte members are not packed together on the wire.
bool_t xdr_tbs_cr_ftype_t(XDR* xdrs, tbs_cr_ftype_t* v) {
    return xdr_u_char(xdrs, v);
}
bool_t xdr_tbs_cr_mtype_t(XDR* xdrs, tbs_cr_mtype_t* v) {
    return xdr_u_char(xdrs, v);
}

bool_t xdr_tbs_cr_qib_desc_t(XDR* xdrs, tbs_cr_qib_desc_t* v) {
    return string8(xdrs, &v->name) && xdr_tbs_oid_t(xdrs, &v->oid1) &&
           xdr_tbs_oid_t(xdrs, &v->oid2);
}
TBS_XDR_ALIAS(xdr__tbs_cr_qib_desc_t, xdr_tbs_cr_qib_desc_t, tbs_cr_qib_desc_t)

bool_t xdr_tbs_cr_qib_desc_p_t(XDR* xdrs, tbs_cr_qib_desc_t** v) {
    // This pointer form is for a descriptor that may be absent. The record type and its filter are
    // bound as template arguments and have to name the same record.
    return tbs_xdr::optional<tbs_cr_qib_desc_t, xdr_tbs_cr_qib_desc_t>(xdrs, v);
}

bool_t xdr_tbs_cr_teskm_predef_t(XDR* xdrs, tbs_cr_teskm_predef_t* v) {
    return string8(xdrs, &v->name) && string8(xdrs, &v->path) && xdr_u_int(xdrs, &v->value);
}
TBS_XDR_ALIAS(xdr__tbs_cr_teskm_predef_t, xdr_tbs_cr_teskm_predef_t, tbs_cr_teskm_predef_t)

namespace {

// result_obj_flags as the unsigned short of format 5: its low 16 bits,
// widened again on decode.
bool_t obj_flags_16(XDR* xdrs, tbs_cr_obj_flags_t* v) {
    // The flags are narrowed before coding, so 0x12345 goes out as 0x2345 and decodes as 0x2345.
    // xdr_u_short still fills a four-byte unit, so this form differs from the wide one in the bits
    // kept, not in the space taken.
    u_short s = static_cast<u_short>(*v);
    if (!xdr_u_short(xdrs, &s)) return FALSE;
    // Only decode stores the result. Without the test an encode would strip the high bits from the
    // caller's own record.
    if (xdrs->x_op == XDR_DECODE) *v = s;
    return TRUE;
}

// The 64-bit size as two words, high word first.
bool_t off64(XDR* xdrs, std::int64_t* v) {
    // The shift and the split are done on the unsigned value, so negative sizes work too: -1
    // becomes two words of 0xFFFFFFFF and is joined back to -1. A size of 4294967298 travels as hi
    // 1 and lo 2.
    const auto u = static_cast<std::uint64_t>(*v);
    u_int hi = static_cast<u_int>(u >> 32);
    u_int lo = static_cast<u_int>(u);
    if (!xdr_u_int(xdrs, &hi) || !xdr_u_int(xdrs, &lo)) return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        *v = static_cast<std::int64_t>((std::uint64_t{hi} << 32) | lo);
    }
    return TRUE;
}

// The 64-bit size as a 32-bit offset: the low half on encode, sign-extended
// on decode.
bool_t off32(XDR* xdrs, std::int64_t* v) {
    // Only sizes from -2147483648 to 2147483647 come back unchanged. For example, -1 is sent as
    // 0xFFFFFFFF, and the signed 32-bit w widens it to -1 again on decode.
    std::int32_t w = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
    if (!xdr_int(xdrs, &w)) return FALSE;
    if (xdrs->x_op == XDR_DECODE) *v = w;
    return TRUE;
}

// The members in front of the flags and behind the flags of an input
// outside the versioning file system; the two formats differ only in the
// flags and the size.
bool_t fs_predef(XDR* xdrs, tbs_cr_fs_predef_t* v, bool wide) {
    // The order of the && chain is the wire order, and the first failure ends it, so later members
    // keep what they held before. With wide set the size takes eight bytes on the wire, otherwise
    // four. Nothing in the data marks which layout was used, so the caller has to know it from the
    // format version.
    return string8(xdrs, &v->name) && string8(xdrs, &v->path) &&
           (wide ? xdr_tbs_cr_obj_flags_t(xdrs, &v->result_obj_flags)
                 : obj_flags_16(xdrs, &v->result_obj_flags)) &&
           xdr_tbs_cr_ftype_t(xdrs, &v->ftype) && xdr_u_char(xdrs, &v->byte) &&
           (wide ? off64(xdrs, &v->size) : off32(xdrs, &v->size)) && xdr_u_int(xdrs, &v->value) &&
           xdr_time_t(xdrs, &v->time1) && xdr_time_t(xdrs, &v->time2);
}

// One body serves both formats so that their member order cannot drift apart. This record has no
// size member, so wide affects the flags alone.
bool_t teskm_obj_desc(XDR* xdrs, tbs_cr_teskm_obj_desc_t* v, bool wide) {
    return xdr_tbs_oid_t(xdrs, &v->oid1) && xdr_time_t(xdrs, &v->time) &&
           xdr_tbs_oid_t(xdrs, &v->oid2) && xdr_u_short(xdrs, &v->value1) &&
           (wide ? xdr_tbs_cr_obj_flags_t(xdrs, &v->result_obj_flags)
                 : obj_flags_16(xdrs, &v->result_obj_flags)) &&
           xdr_tbs_cr_ftype_t(xdrs, &v->ftype) && xdr_tbs_cr_mtype_t(xdrs, &v->mtype) &&
           xdr_u_short(xdrs, &v->value2) && xdr_tbs_oid_t(xdrs, &v->oid3) &&
           string8(xdrs, &v->name);
}

}  // namespace

bool_t xdr_tbs_cr_teskm_obj_desc_t(XDR* xdrs, tbs_cr_teskm_obj_desc_t* v) {
    return teskm_obj_desc(xdrs, v, true);
}
TBS_XDR_ALIAS(xdr__tbs_cr_teskm_obj_desc_t, xdr_tbs_cr_teskm_obj_desc_t, tbs_cr_teskm_obj_desc_t)
bool_t xdr_tbs_cr_teskm_obj_desc_v6_t(XDR* xdrs, tbs_cr_teskm_obj_desc_t* v) {
    // Despite its suffix, this is the layout xdr_tbs_cr_t picks for format_version 5, with the
    // flags cut to 16 bits. Format 6 uses the plain function above.
    return teskm_obj_desc(xdrs, v, false);
}
bool_t xdr_tbs_cr_teskm_obj_desc_p_t(XDR* xdrs, tbs_cr_teskm_obj_desc_t** v) {
    // The pointer form is tied to the wide layout, so it does not fit an object written with the
    // 16-bit flags.
    return tbs_xdr::optional<tbs_cr_teskm_obj_desc_t, xdr_tbs_cr_teskm_obj_desc_t>(xdrs, v);
}

bool_t xdr_tbs_cr_fs_predef_t(XDR* xdrs, tbs_cr_fs_predef_t* v) {
    return fs_predef(xdrs, v, true);
}
TBS_XDR_ALIAS(xdr__tbs_cr_fs_predef_t, xdr_tbs_cr_fs_predef_t, tbs_cr_fs_predef_t)
bool_t xdr_tbs_cr_fs_predef_v6_t(XDR* xdrs, tbs_cr_fs_predef_t* v) {
    // As with the object descriptors, the suffix does not match the number tested in xdr_tbs_cr_t:
    // this narrow layout, with 16-bit flags and a 32-bit size, belongs to format_version 5.
    return fs_predef(xdrs, v, false);
}
bool_t xdr_tbs_cr_fs_predef_p_t(XDR* xdrs, tbs_cr_fs_predef_t** v) {
    return tbs_xdr::optional<tbs_cr_fs_predef_t, xdr_tbs_cr_fs_predef_t>(xdrs, v);
}

bool_t xdr_tbs_cr_slinktext_rec_t(XDR* xdrs, tbs_cr_slinktext_rec_t* v) {
    return string8(xdrs, &v->text) && xdr_u_int(xdrs, &v->value);
}
TBS_XDR_ALIAS(xdr__tbs_cr_slinktext_rec_t, xdr_tbs_cr_slinktext_rec_t, tbs_cr_slinktext_rec_t)

bool_t xdr_tbs_cr_compressed_t(XDR* xdrs, tbs_cr_compressed_t* v) {
    // The length travels twice, first as the size member and then as the count in front of the
    // bytes. The size has to come first because it is the limit for that count.
    if (!xdr_int(xdrs, &v->format_version) || !xdr_size_t(xdrs, &v->size)) return FALSE;
    // The byte count may not exceed the size just coded; the bytes are read
    // into a block that grows with the data actually present.
    u_int len = v->size;
    if (!xdr_ez_bytes(xdrs, &v->bytes, &len, v->size)) return FALSE;
    // A byte count below the announced size is accepted, and the size then follows the block: with
    // a size of 100 and a count of 60, v->size ends as 60. Later users can therefore take v->size
    // as the length of v->bytes.
    if (xdrs->x_op == XDR_DECODE) v->size = len;
    return TRUE;
}
TBS_XDR_ALIAS(xdr__tbs_cr_compressed_t, xdr_tbs_cr_compressed_t, tbs_cr_compressed_t)

bool_t xdr_tbs_cr_dep_hash_t(XDR* xdrs, tbs_cr_dep_hash_t* v) {
    return xdr_u_int(xdrs, &v->hash1) && xdr_u_int(xdrs, &v->hash2);
}

namespace {

// A count member, then an array of optional records of that count.
template <typename T>
bool_t counted_records(XDR* xdrs, std::uint32_t* n, T*** arr, ez_xdrproc_t elem) {
    // The number of records travels twice, as the count member here and again as the array's own
    // count. The copy c takes the second one, so that the two can be compared after a decode.
    if (!xdr_u_int(xdrs, n)) return FALSE;
    u_int c = *n;
    const bool decoding = xdrs->x_op == XDR_DECODE;
    // On decode the announced count is the upper limit, so an array that claims more records than
    // *n is refused. Encode and free work from the record's own count and need no limit.
    if (!xdr_ez_parray(xdrs, reinterpret_cast<void***>(arr), &c,
                       decoding ? *n : EZ_XDR_NO_MAX_COUNT, sizeof(T), elem, nullptr)) {
        // A count without an array must not survive, or a later free pass or loop over the records
        // would index a null pointer. If an array was allocated, the count stays beside it.
        if (decoding && *arr == nullptr) *n = 0;
        return FALSE;
    }
    // The limit above catches only a larger array count; this catches a smaller one. If the member
    // says 5 and the array holds 3, the three records are read, then released with c, the number
    // really in the array, and the decode fails with *n at 0.
    if (decoding && c != *n) {
        xdr_ez_free_parray(reinterpret_cast<void***>(arr), c, sizeof(T), elem, nullptr);
        *n = 0;
        return FALSE;
    }
    return TRUE;
}

}  // namespace

bool_t xdr_tbs_cr_t(XDR* xdrs, tbs_cr_t* cr) {
    // Encode writes to the caller's record: the format is worked out afresh from its contents, and
    // any version set beforehand is lost. Decode takes the version from the stream instead.
    if (xdrs->x_op == XDR_ENCODE) cr->format_version = tbs_cr_get_fmt_vers(cr);
    // These members have the same form in both formats. The version comes first on the wire, yet
    // it is not checked until this whole common part has been coded.
    if (!xdr_int(xdrs, &cr->format_version) || !xdr_time_t(xdrs, &cr->time) ||
        !xdr_u_int(xdrs, &cr->uid) || !xdr_u_int(xdrs, &cr->gid) || !string8(xdrs, &cr->user) ||
        !string8(xdrs, &cr->group) || !string8(xdrs, &cr->host) || !string8(xdrs, &cr->platform) ||
        !string8(xdrs, &cr->dir) || !xdr_tbs_uuid_t(xdrs, &cr->oid) ||
        !xdr_tbs_uuid_t(xdrs, &cr->view_uuid) || !string8(xdrs, &cr->view_text) ||
        !xdr_timeval(xdrs, &cr->timeval) || !string8(xdrs, &cr->tool) ||
        !xdr_tbs_cr_flags_t(xdrs, &cr->flags) ||
        !tbs_xdr::counted_strings(xdrs, &cr->n_lines, &cr->lines) ||
        !counted_records(xdrs, &cr->n_teskm_predefs, &cr->teskm_predefs,
                         tbs_xdr::elem<tbs_cr_teskm_predef_t, xdr_tbs_cr_teskm_predef_t>)) {
        return FALSE;
    }
    // The free pass releases whatever a decode left, whatever its format.
    const bool wide = cr->format_version == 6 || xdrs->x_op == XDR_FREE;
    // Any other version fails here, on encode as well as on decode. By then a decode has already
    // filled the strings, lines and predefs above, so the caller still has to run the free pass on
    // the failed record. That pass also visits the arrays below, which this exit leaves untouched,
    // so their counts and pointers must be cleared before decoding.
    if (!wide && cr->format_version != 5) return FALSE;
    using tbs_xdr::elem;
    // Only the fs_predefs and teskm_objs depend on the format; the other arrays have one form.
    // Both layouts decode into the same structures, and the members that differ are plain numbers
    // owning no memory, which is why the free pass can use the wide filters for a format 5 record.
    return counted_records(xdrs, &cr->n_fs_predefs, &cr->fs_predefs,
                           wide ? elem<tbs_cr_fs_predef_t, xdr_tbs_cr_fs_predef_t>
                                : elem<tbs_cr_fs_predef_t, xdr_tbs_cr_fs_predef_v6_t>) &&
           tbs_xdr::counted_strings(xdrs, &cr->n_texts, &cr->texts) &&
           counted_records(xdrs, &cr->n_qib_descs, &cr->qib_descs,
                           elem<tbs_cr_qib_desc_t, xdr_tbs_cr_qib_desc_t>) &&
           counted_records(xdrs, &cr->n_teskm_objs, &cr->teskm_objs,
                           wide ? elem<tbs_cr_teskm_obj_desc_t, xdr_tbs_cr_teskm_obj_desc_t>
                                : elem<tbs_cr_teskm_obj_desc_t, xdr_tbs_cr_teskm_obj_desc_v6_t>) &&
           counted_records(xdrs, &cr->n_slinktexts, &cr->slinktexts,
                           elem<tbs_cr_slinktext_rec_t, xdr_tbs_cr_slinktext_rec_t>);
}
