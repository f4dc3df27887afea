// XDR of the common types.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "ks/ez_xdr.h"
#include "tbs/xdr_common.h"

namespace {

// The largest u_int, 4294967295, which as a length limit rules nothing out. It is used for
// encoding, where the string is the caller's own.
constexpr u_int kNoMax = ~0u;

// Copying with memcpy lets p have any alignment. The bytes 00 00 01 02 give 258 on every host,
// because ntohl undoes the big-endian order.
std::uint32_t load_word(const void* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return ntohl(w);
}

void store_word(void* p, std::uint32_t v) {
    const std::uint32_t w = htonl(v);
    std::memcpy(p, &w, 4);
}

// The four words of a uuid and back.
void uuid_to_words(const tbs_uuid_t* u, std::uint32_t w[4]) {
    w[0] = tbs_uuid_time_low(u);
    // The second word has time_hi_and_version in its upper half: 0x1234 with a time_mid of 0xabcd
    // gives 0x1234abcd. This must agree with the byte order table in xdr_tbs_uuid_t.
    w[1] = (std::uint32_t{tbs_uuid_time_hi_and_version(u)} << 16) | tbs_uuid_time_mid(u);
    w[2] = (std::uint32_t{u->clock_seq_hi_and_reserved} << 24) |
           (std::uint32_t{u->clock_seq_low} << 16) | (std::uint32_t{u->node[0]} << 8) | u->node[1];
    w[3] = (std::uint32_t{u->node[2]} << 24) | (std::uint32_t{u->node[3]} << 16) |
           (std::uint32_t{u->node[4]} << 8) | u->node[5];
}

void words_to_uuid(const std::uint32_t w[4], tbs_uuid_t* u) {
    tbs_uuid_set_time_low(u, w[0]);
    // The cast keeps the lower half of the word, which is where uuid_to_words put time_mid.
    tbs_uuid_set_time_mid(u, static_cast<std::uint16_t>(w[1]));
    tbs_uuid_set_time_hi_and_version(u, static_cast<std::uint16_t>(w[1] >> 16));
    u->clock_seq_hi_and_reserved = static_cast<std::uint8_t>(w[2] >> 24);
    u->clock_seq_low = static_cast<std::uint8_t>(w[2] >> 16);
    u->node[0] = static_cast<std::uint8_t>(w[2] >> 8);
    u->node[1] = static_cast<std::uint8_t>(w[2]);
    u->node[2] = static_cast<std::uint8_t>(w[3] >> 24);
    u->node[3] = static_cast<std::uint8_t>(w[3] >> 16);
    u->node[4] = static_cast<std::uint8_t>(w[3] >> 8);
    u->node[5] = static_cast<std::uint8_t>(w[3]);
}

// A run of words through the stream's in-line buffer when it offers one,
// else word by word; both give the same bytes.
bool_t xdr_words(XDR* xdrs, std::uint32_t* w, u_int n) {
    // XDR_INLINE gives null when the stream cannot offer n * 4 bytes in one piece. When it
    // succeeds, the stream has already moved past them, so the loop below must handle all n words.
    if (auto* buf = XDR_INLINE(xdrs, n * 4)) {
        auto* p = reinterpret_cast<char*>(buf);
        for (u_int i = 0; i < n; ++i) {
            // Whatever is not encoding counts as decoding here, so callers must deal with XDR_FREE
            // before they call.
            if (xdrs->x_op == XDR_ENCODE) {
                store_word(p + 4 * i, w[i]);
            } else {
                w[i] = load_word(p + 4 * i);
            }
        }
        return TRUE;
    }
    for (u_int i = 0; i < n; ++i) {
        if (!xdr_u_int(xdrs, &w[i])) return FALSE;
    }
    return TRUE;
}

// A standard XDR string into a caller's buffer of known capacity.
bool_t string_into(XDR* xdrs, char* buf, u_int maxlen) {
    // The buffer belongs to the caller, and xdr_string would free it on XDR_FREE.
    if (xdrs->x_op == XDR_FREE) return TRUE;
    // Given a null pointer when decoding, xdr_string allocates a string, whose address would be
    // lost with the local p.
    if (buf == nullptr) return FALSE;
    char* p = buf;
    // maxlen leaves out the terminator, so buf needs maxlen + 1 bytes when decoding.
    return xdr_string(xdrs, &p, maxlen);
}

// Passed to dirent_elem through the array coder: the block of names that the entries point into,
// and its size in bytes.
struct dirent_names {
    char* base;
    u_int size;
};

// Codes an entry as three words, with the name as its distance from the start of the names block.
// The characters themselves are not sent here.
bool_t dirent_elem(XDR* xdrs, void* elem, void* extra) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    auto* e = static_cast<tbs_dirent_t*>(elem);
    const auto* names = static_cast<const dirent_names*>(extra);
    u_int offset = 0;
    if (xdrs->x_op == XDR_ENCODE) {
        // The name must start inside the block. The distance is compared in 64 bits, before it is
        // narrowed to a u_int.
        if (e->name == nullptr || e->name < names->base ||
            static_cast<std::uint64_t>(e->name - names->base) >= names->size) {
            return FALSE;
        }
        offset = static_cast<u_int>(e->name - names->base);
    }
    // e->offset is the entry's own member, while the local offset locates its name; they are the
    // first and third words.
    if (!xdr_u_int(xdrs, &e->offset) || !xdr_u_int(xdrs, &e->dbid) || !xdr_u_int(xdrs, &offset)) {
        return FALSE;
    }
    if (xdrs->x_op == XDR_DECODE) {
        // A name outside the caller's buffer would be read out of bounds.
        if (names->base == nullptr || offset >= names->size) return FALSE;
        // The entry borrows from the names block, so that block must outlive it. With a size of
        // 64, offset 63 is taken and 64 refused.
        e->name = names->base + offset;
    }
    return TRUE;
}

}  // namespace

// ---- Scalars ---------------------------------------------------------------

bool_t xdr_size_t(XDR* xdrs, std::uint32_t* value) {
    // The value is 32 bits on the stream, whatever width size_t has on the platform.
    return xdr_u_int(xdrs, value);
}
bool_t xdr_time_t(XDR* xdrs, std::int32_t* value) {
    return xdr_int(xdrs, value);
}

bool_t xdr_timeval(XDR* xdrs, tbs_timeval_t* value) {
    return xdr_int(xdrs, &value->tv_sec) && xdr_int(xdrs, &value->tv_usec);
}

bool_t xdr_tbs_boolean_t(XDR* xdrs, tbs_boolean_t* value) {
    return xdr_int(xdrs, value);
}
bool_t xdr_tbs_status_t(XDR* xdrs, tbs_status_t* value) {
    return xdr_int(xdrs, value);
}
bool_t xdr_tbs_dbid_t(XDR* xdrs, tbs_dbid_t* value) {
    return xdr_u_int(xdrs, value);
}
bool_t xdr_tbs_ftype_t(XDR* xdrs, tbs_ftype_t* value) {
    return xdr_u_int(xdrs, value);
}
bool_t xdr_tbs_fmode_t(XDR* xdrs, tbs_fmode_t* value) {
    return xdr_u_int(xdrs, value);
}
bool_t xdr_qib_mtype_t(XDR* xdrs, qib_mtype_t* value) {
    return xdr_int(xdrs, value);
}
bool_t xdr_tbs_text_mode_t(XDR* xdrs, tbs_text_mode_t* value) {
    return xdr_int(xdrs, value);
}
bool_t xdr_xid_t(XDR* xdrs, xid_t* value) {
    return xdr_u_int(xdrs, value);
}
bool_t xdr_pid_t(XDR* xdrs, std::int32_t* value) {
    return xdr_int(xdrs, value);
}

bool_t xdr_in_addr(XDR* xdrs, struct in_addr* value) {
    // s_addr is kept in network order while xdr_u_int expects host order, so the word is turned
    // first to avoid a double swap.
    u_int word = ntohl(value->s_addr);
    if (!xdr_u_int(xdrs, &word)) return FALSE;
    if (xdrs->x_op == XDR_DECODE) value->s_addr = htonl(word);
    return TRUE;
}

bool_t xdr_tbs_notify_delivery_mask_t(XDR* xdrs, tbs_notify_delivery_mask_t* value) {
    return xdr_u_int(xdrs, value);
}

// XDR pads to units of four bytes, so a single byte still takes a whole word.
bool_t xdr_tbs_byte_t(XDR* xdrs, tbs_byte_t* value) {
    return xdr_u_char(xdrs, value);
}

// The request has no arguments: success is reported without touching the stream.
bool_t xdr_server_exit_req(XDR*, void*) {
    return TRUE;
}
bool_t xdr_server_exit_reply(XDR* xdrs, std::int32_t* value) {
    return xdr_int(xdrs, value);
}

bool_t xdr_tbs_program_null_V1_over(XDR* xdrs, std::int32_t* value) {
    if (!xdr_int(xdrs, value)) return FALSE;
    // A decoded value passes if its low eight bits are zero: 0x0100 is accepted and 0x0001
    // refused, though *value is set in both cases. Encoding is not checked.
    return xdrs->x_op != XDR_DECODE || (*value & 0xFF) == 0;
}

bool_t xdr_tbs_program_null_V1_back(XDR* xdrs, std::int32_t* value) {
    return xdr_int(xdrs, value);
}

// ---- Fixed text buffers ----------------------------------------------------

bool_t xdr_tbs_hostname_t(XDR* xdrs, char* buf) {
    // One byte of the buffer is kept back for the terminator, as in the two routines below.
    return string_into(xdrs, buf, TBS_HOSTNAME_SIZE - 1);
}
bool_t xdr_tbs_name_t(XDR* xdrs, char* buf) {
    return string_into(xdrs, buf, TBS_NAME_SIZE - 1);
}
bool_t xdr_tbs_pname_t(XDR* xdrs, char* buf) {
    return string_into(xdrs, buf, TBS_PNAME_SIZE - 1);
}

bool_t xdr_tbs_string_t(XDR* xdrs, char* buf, u_int bufsize) {
    if (xdrs->x_op == XDR_DECODE) {
        // With a size of 0, bufsize - 1 would wrap to the largest u_int and lift the limit.
        if (bufsize == 0) return FALSE;
        return string_into(xdrs, buf, bufsize - 1);
    }
    // Encoding takes the length from the terminated string, so bufsize plays no part.
    return string_into(xdrs, buf, kNoMax);
}

bool_t xdr_tbs_string_p_t(XDR* xdrs, char** sp) {
    switch (xdrs->x_op) {
    // An XDR string has no form for null, so a null pointer fails here instead of being sent as
    // empty.
    case XDR_ENCODE: return *sp != nullptr && xdr_string(xdrs, sp, kNoMax);
    case XDR_DECODE: {
        // Always a new string: a buffer already there has no known size.
        u_int len = 0;
        if (!xdr_u_int(xdrs, &len)) return FALSE;
        char* s = ks_detail::xdr_read_opaque_alloc(xdrs, len, 1, "xdr_tbs_string_p_t failed");
        // *sp is replaced after the read has succeeded, so a failure leaves the old pointer in
        // place.
        if (s == nullptr) return FALSE;
        *sp = s;
        return TRUE;
    }
    case XDR_FREE:
        // Strings coded by this routine are released with std::free, so one set by hand must come
        // from malloc or its kin. Clearing the pointer makes a second free do nothing.
        std::free(*sp);
        *sp = nullptr;
        return TRUE;
    default: return FALSE;
    }
}

// ---- Uuids -----------------------------------------------------------------

bool_t xdr_tbs_uuid_t(XDR* xdrs, tbs_uuid_t* uuid) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    // The uuid's bytes are big-endian already: on the wire only time_mid and
    // time_hi_and_version trade places (bytes 6, 7, 4, 5 in the second word),
    // which the stream's in-line buffer takes as bytes.
    if (auto* buf = XDR_INLINE(xdrs, 16)) {
        auto* wire = reinterpret_cast<std::uint8_t*>(buf);
        auto* u = reinterpret_cast<std::uint8_t*>(uuid);
        // Wire byte i is uuid byte order[i], so wire byte 4 comes from uuid byte 6. The table is
        // its own inverse.
        static constexpr int order[16] = {0, 1, 2, 3, 6, 7, 4, 5, 8, 9, 10, 11, 12, 13, 14, 15};
        if (xdrs->x_op == XDR_ENCODE) {
            for (int i = 0; i < 16; ++i) wire[i] = u[order[i]];
        } else {
            for (int i = 0; i < 16; ++i) u[order[i]] = wire[i];
        }
        return TRUE;
    }
    // Reached when the stream offers no in-line buffer. The words built by uuid_to_words give the
    // same sixteen bytes.
    std::uint32_t w[4] = {};
    if (xdrs->x_op == XDR_ENCODE) uuid_to_words(uuid, w);
    if (!xdr_words(xdrs, w, 4)) return FALSE;
    if (xdrs->x_op == XDR_DECODE) words_to_uuid(w, uuid);
    return TRUE;
}

bool_t xdr_tbs_oid_t(XDR* xdrs, tbs_oid_t* oid) {
    return xdr_tbs_uuid_t(xdrs, oid);
}

// ---- File status -----------------------------------------------------------

bool_t xdr_tbs_fstat_t(XDR* xdrs, tbs_fstat_t* fstat) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    // Seventeen 32-bit members in wire order (the static_assert in
    // tbs/types.h keeps the record free of padding).
    std::uint32_t w[17];
    // The words are copied in host order and xdr_words turns each one, which works because every
    // member is exactly 32 bits wide.
    if (xdrs->x_op == XDR_ENCODE) std::memcpy(w, fstat, sizeof w);
    if (!xdr_words(xdrs, w, 17)) return FALSE;
    // The record is written after all seventeen words have arrived, so a short stream leaves it
    // unchanged.
    if (xdrs->x_op == XDR_DECODE) std::memcpy(fstat, w, sizeof w);
    return TRUE;
}

bool_t xdr_tbs_fstat_db_t(XDR* xdrs, tbs_fstat_db_t* fstat) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    // The low word travels before the high one, the reverse of a standard XDR hyper, so xdr_hyper
    // cannot replace this pair. A size of 4294967301 is sent as 5, then 1.
    u_int size_low = static_cast<std::uint32_t>(fstat->size);
    int size_high = static_cast<std::int32_t>(static_cast<std::uint64_t>(fstat->size) >> 32);
    if (!xdr_u_int(xdrs, &fstat->kind) || !xdr_u_int(xdrs, &fstat->mode) ||
        !xdr_u_int(xdrs, &fstat->nlink) || !xdr_u_int(xdrs, &fstat->word4) ||
        !xdr_credutl_sid_t(xdrs, &fstat->owner) || !xdr_credutl_sid_t(xdrs, &fstat->group) ||
        !xdr_u_int(xdrs, &size_low) || !xdr_int(xdrs, &size_high)) {
        return FALSE;
    }
    if (xdrs->x_op == XDR_DECODE) {
        // Going through an unsigned type first keeps the sign bits of size_high out of the shift.
        // A high word of -1 with a low word of all ones gives -1.
        fstat->size = static_cast<std::int64_t>(
            (static_cast<std::uint64_t>(static_cast<std::uint32_t>(size_high)) << 32) | size_low);
    }
    if (!xdr_u_int(xdrs, &fstat->node)) return FALSE;
    // The number of times is fixed by the array type and is not sent.
    for (auto& t : fstat->times) {
        if (!xdr_timeval(xdrs, &t)) return FALSE;
    }
    return TRUE;
}

// ---- Directory entries -----------------------------------------------------

bool_t xdr_tbs_dirent_t(XDR* xdrs, tbs_dirent_t* entry) {
    if (!xdr_u_int(xdrs, &entry->offset) || !xdr_u_int(xdrs, &entry->dbid)) return FALSE;
    // Here the name itself is sent, unlike in dirent_elem. Before decoding, entry->name must point
    // to a buffer of TBS_NAME_SIZE bytes, as a null pointer is refused.
    return string_into(xdrs, entry->name, TBS_NAME_SIZE - 1);
}

bool_t xdr_tbs_dirent_array(XDR* xdrs, tbs_dirent_t** entries, char* names, u_int names_size,
                            u_int* count, u_int maxcount) {
    // The block and its size reach dirent_elem through this local, which lasts for the duration of
    // the call. When decoding, the caller must supply the names block, since the entries are
    // pointed into it.
    dirent_names extra{names, names_size};
    return xdr_ez_array(xdrs, reinterpret_cast<void**>(entries), count, maxcount,
                        sizeof(tbs_dirent_t), dirent_elem, &extra);
}
