// The argument and result records of the repository RPC program.
//
// Each routine below writes its record's members in order, nothing between
// them (u_long, int and dbid are one 4-byte unit; opt is a boolean unit and
// the value when it is 1; string8 is an int length, -1 for none, then the
// bytes padded to 4):
//
//   argument records                       result records
//   h        header, handle                status  status
//   dbid     h, dbid                       int     one int (22: 0; 76: status)
//   dbid2    h, dbid, dbid                 opt     status, opt value
//   dbid_u32 h, dbid, u_long (dbid_size)   owner   status, opt (opt sid credentials)
//   dbid_int h, dbid, int                  text    status, u_long size, string8
//   dbid_str h, dbid, string8              cltxt_pname  text, opt boolean
//   dbid_uuid h, dbid, opt uuid            cltxt_prep   text, opt cltxt info
//   int      h, int                        idstr_time   status, opt dbid, opt boolean
//   int2     h, int, int                   view_info    status, opt oid, opt mtype,
//   uuid     h, opt uuid                                opt dbid, opt fstat, opt boolean
//   int_str  h, int, string8               view_info_oid  the same with opt dbid first
//   sidcreds h, sid credentials            eacl    status, opt eacl, opt timeval, opt oid
//   whole    h, whole credentials          batch   opt n, status, opt cursor, int max,
//   data_pname h, dbid, opt oid, dbid,                 array of n items (maximum max)
//            int, u_long size              batch2  batch with a second array of n
//   cltxt_prep h, dbid, opt oid, dbid,     dirents u_long size, opt n, int max, status,
//            int, string8, u_long size             names, dirent array, opt int
//   cltxt_cleanup h, opt cltxt info,               (17: names as bytes, the used part;
//            u_long size                            18: u_int count, a unit per byte)
//   contact  header, u_long type           changed opt n, status, int max, array of n
//   update_ref h, opt oid, opt uuid, int
//   opt_h    header, opt handle
//   cursor   h, opt cursor
//   idstr_time h, dbid, string8, opt timeval
//   register header, opt uuid, opt oid, string8 host, string8 path, int
//   view_info h, dbid, int, dbid, int;  view_info_oid h, opt oid, int, dbid, int
//   eacl     h, opt oid, opt mtype
//   batch    h, dbid, opt cursor, int max (batch_flag: dbid, int, ...;
//            batch_dbid2: dbid, dbid, ...)
//   dirents  h, dbid, u_long position, u_long size, int max (obj_dirents:
//            dbid, dbid, ...)
//   changed  h, int backward, u_int key, int max
//   none     nothing (procedure 76)

#include <rpc/xdr.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ks/credutl_xdr.h"
#include "ks/ez_xdr.h"
#include "qib/limits.h"
#include "qibrpc_internal.h"
#include "tbs/xdr_common.h"

namespace {

// ---- Items ------------------------------------------------------------------------

bool_t item(XDR* x, std::uint32_t* v) {
    return xdr_u_int(x, v);
}
bool_t item(XDR* x, std::int32_t* v) {
    return xdr_int(x, v);
}
bool_t item(XDR* x, tbs_uuid_t* v) {
    return xdr_tbs_uuid_t(x, v);
}
bool_t item(XDR* x, tbs_timeval_t* v) {
    return xdr_timeval(x, v);
}
bool_t item(XDR* x, tbs_fstat_db_t* v) {
    return xdr_tbs_fstat_db_t(x, v);
}
bool_t item(XDR* x, qib_ckout_info_t* v) {
    return xdr_qib_ckout_info_t(x, v);
}
bool_t item(XDR* x, qib_cltxt_info_t* v) {
    return xdr_qib_cltxt_info_t(x, v);
}
bool_t item(XDR* x, qib_eacl_info_t* v) {
    return xdr_qib_eacl_info_t(x, v);
}
bool_t item(XDR* x, qib_event_long_info_t* v) {
    return xdr_qib_event_long_info_t(x, v);
}
bool_t item(XDR* x, qib_event_legacy_long_info_t* v) {
    return xdr_qib_event_legacy_long_info_t(x, v);
}
bool_t item(XDR* x, credutl_sid_credentials_t* v) {
    return xdr_credutl_sid_credentials_t(x, v);
}
// Handles and cursors inside result records.
bool_t item(XDR* x, qib_qib_h_t* v) {
    return xdr_qib_qib_h_back(x, v);
}
bool_t item(XDR* x, qibrpc_cursor_t* v) {
    return xdr_qib_cursor_h_back(x, v);
}

template <typename T>
bool_t ez_item(XDR* x, void* p, void*) {
    return item(x, static_cast<T*>(p));
}

// Optional X: a boolean unit, then X.  Encoding needs no allocation and
// goes straight to the item; decoding and freeing go through the EZ
// pointer, which allocates the item.
template <typename T>
bool_t opt(XDR* x, T** p) {
    if (x->x_op == XDR_ENCODE) {
        bool_t present = *p != nullptr ? TRUE : FALSE;
        return xdr_bool(x, &present) && (present == FALSE || item(x, *p));
    }
    return xdr_ez_pointer(x, reinterpret_cast<void**>(p), sizeof(T), ez_item<T>, nullptr);
}

bool_t arg_handle(XDR* x, void* p, void*) {
    return xdr_qib_qib_h_t(x, static_cast<qib_qib_h_t*>(p));
}
bool_t arg_cursor(XDR* x, void* p, void*) {
    return xdr_qib_cursor_h_t(x, static_cast<qibrpc_cursor_t*>(p));
}
bool_t opt_handle(XDR* x, qib_qib_h_t** p) {
    return xdr_ez_pointer(x, reinterpret_cast<void**>(p), sizeof(qib_qib_h_t), arg_handle, nullptr);
}
bool_t opt_cursor(XDR* x, qibrpc_cursor_t** p) {
    return xdr_ez_pointer(x, reinterpret_cast<void**>(p), sizeof(qibrpc_cursor_t), arg_cursor,
                          nullptr);
}

bool_t header(XDR* x, std::int32_t* v) {
    return xdr_tbs_program_null_V1_over(x, v);
}
bool_t head(XDR* x, std::int32_t* hdr, qib_qib_h_t* h) {
    return header(x, hdr) && xdr_qib_qib_h_t(x, h);
}
bool_t string8(XDR* x, char** s) {
    return xdr_ez_string8(x, s, static_cast<int>(QIB_TEXT_MAX));
}

// A size a client gives for a buffer: a u_long whose top bit must be clear.
bool_t size_arg(XDR* x, std::uint32_t* v) {
    if (!xdr_u_int(x, v)) return FALSE;
    return x->x_op != XDR_DECODE || *v <= static_cast<std::uint32_t>(INT_MAX);
}
// A maximum count a client gives: an int that must not be negative.
bool_t max_arg(XDR* x, std::int32_t* v) {
    if (!xdr_int(x, v)) return FALSE;
    return x->x_op != XDR_DECODE || *v >= 0;
}

// The maximum of an array sized by an int field (a negative one allows none).
u_int array_max(std::int32_t max) {
    return max < 0 ? 0u : static_cast<u_int>(max);
}

// An array of the count that n holds (n + array: the count travels in n and
// again as the array's own; decoding refuses two counts that disagree).
template <typename T>
bool_t counted(XDR* x, std::int32_t* n, T** items, std::uint32_t* count, std::int32_t max) {
    // Without n (a record decoded without it) the array's own count stands.
    if (x->x_op == XDR_ENCODE && n != nullptr) *count = static_cast<std::uint32_t>(*n);
    if constexpr (sizeof(T) == 4) {
        // Words straight into the stream's buffer where it lends one.
        if (x->x_op == XDR_ENCODE && *count <= array_max(max) && *count < (1u << 28)) {
            if (!xdr_u_int(x, count)) return FALSE;
            if (*count == 0) return TRUE;
            if (std::int32_t* out = XDR_INLINE(x, *count * 4); out != nullptr) {
                for (std::uint32_t i = 0; i < *count; ++i)
                    IXDR_PUT_U_INT32(out, static_cast<std::uint32_t>((*items)[i]));
                return TRUE;
            }
            for (std::uint32_t i = 0; i < *count; ++i)
                if (!item(x, &(*items)[i])) return FALSE;
            return TRUE;
        }
    }
    if (!xdr_ez_array(x, reinterpret_cast<void**>(items), count, array_max(max), sizeof(T),
                      ez_item<T>, nullptr))
        return FALSE;
    return x->x_op != XDR_DECODE || n == nullptr || *count == static_cast<std::uint32_t>(*n);
}

// ---- Argument records ------------------------------------------------------------

bool_t over(XDR*, qibrpc_a_none_t*) {
    return TRUE;
}
bool_t over(XDR* x, qibrpc_a_h_t* a) {
    return head(x, &a->header, &a->qibh);
}
bool_t over(XDR* x, qibrpc_a_dbid_t* a) {
    return head(x, &a->header, &a->qibh) && item(x, &a->dbid);
}
bool_t over(XDR* x, qibrpc_a_dbid2_t* a) {
    return head(x, &a->header, &a->qibh) && item(x, &a->dbid) && item(x, &a->dbid2);
}
bool_t over(XDR* x, qibrpc_a_dbid_u32_t* a) {
    return head(x, &a->header, &a->qibh) && item(x, &a->dbid) && item(x, &a->value);
}
bool_t over(XDR* x, qibrpc_a_dbid_size_t* a) {
    return head(x, &a->header, &a->qibh) && item(x, &a->dbid) && size_arg(x, &a->size);
}
bool_t over(XDR* x, qibrpc_a_dbid_int_t* a) {
    return head(x, &a->header, &a->qibh) && item(x, &a->dbid) && item(x, &a->value);
}
bool_t over(XDR* x, qibrpc_a_dbid_str_t* a) {
    return head(x, &a->header, &a->qibh) && item(x, &a->dbid) && string8(x, &a->text);
}
bool_t over(XDR* x, qibrpc_a_dbid_uuid_t* a) {
    return head(x, &a->header, &a->qibh) && item(x, &a->dbid) && opt(x, &a->uuid);
}
bool_t over(XDR* x, qibrpc_a_int_t* a) {
    return head(x, &a->header, &a->qibh) && item(x, &a->value);
}
bool_t over(XDR* x, qibrpc_a_int2_t* a) {
    return head(x, &a->header, &a->qibh) && item(x, &a->value) && item(x, &a->value2);
}
bool_t over(XDR* x, qibrpc_a_uuid_t* a) {
    return head(x, &a->header, &a->qibh) && opt(x, &a->uuid);
}
bool_t over(XDR* x, qibrpc_a_int_str_t* a) {
    return head(x, &a->header, &a->qibh) && item(x, &a->value) && string8(x, &a->text);
}
bool_t over(XDR* x, qibrpc_a_sidcreds_t* a) {
    return head(x, &a->header, &a->qibh) && xdr_credutl_sid_credentials_t(x, &a->creds);
}
bool_t over(XDR* x, qibrpc_a_whole_t* a) {
    return head(x, &a->header, &a->qibh) && xdr_credutl_whole_credentials_t(x, &a->creds);
}
bool_t over(XDR* x, qibrpc_a_data_pname_t* a) {
    return head(x, &a->header, &a->qibh) && item(x, &a->dbid) && opt(x, &a->oid) &&
           item(x, &a->dbid2) && item(x, &a->value) && size_arg(x, &a->size);
}
bool_t over(XDR* x, qibrpc_a_cltxt_prep_t* a) {
    return head(x, &a->header, &a->qibh) && item(x, &a->dbid) && opt(x, &a->oid) &&
           item(x, &a->dbid2) && item(x, &a->flag) && string8(x, &a->suffix) &&
           size_arg(x, &a->size);
}
bool_t over(XDR* x, qibrpc_a_cltxt_cleanup_t* a) {
    return head(x, &a->header, &a->qibh) && opt(x, &a->info) && size_arg(x, &a->size);
}
bool_t over(XDR* x, qibrpc_a_contact_t* a) {
    return header(x, &a->header) && item(x, &a->type);
}
bool_t over(XDR* x, qibrpc_a_update_ref_t* a) {
    return head(x, &a->header, &a->qibh) && opt(x, &a->oid) && opt(x, &a->view) &&
           item(x, &a->value);
}
bool_t over(XDR* x, qibrpc_a_opt_h_t* a) {
    return header(x, &a->header) && opt_handle(x, &a->qibh);
}
bool_t over(XDR* x, qibrpc_a_cursor_t* a) {
    return head(x, &a->header, &a->qibh) && opt_cursor(x, &a->cursor);
}
bool_t over(XDR* x, qibrpc_a_idstr_time_t* a) {
    return head(x, &a->header, &a->qibh) && item(x, &a->dbid) && string8(x, &a->idstr) &&
           opt(x, &a->when);
}
bool_t over(XDR* x, qibrpc_a_register_t* a) {
    return header(x, &a->header) && opt(x, &a->replica) && opt(x, &a->oid) &&
           string8(x, &a->host) && string8(x, &a->path) && item(x, &a->quiet);
}
bool_t over(XDR* x, qibrpc_a_view_info_t* a) {
    return head(x, &a->header, &a->qibh) && item(x, &a->dbid) && item(x, &a->flag) &&
           item(x, &a->view) && item(x, &a->mode);
}
bool_t over(XDR* x, qibrpc_a_view_info_oid_t* a) {
    return head(x, &a->header, &a->qibh) && opt(x, &a->oid) && item(x, &a->flag) &&
           item(x, &a->view) && item(x, &a->mode);
}
bool_t over(XDR* x, qibrpc_a_eacl_t* a) {
    return head(x, &a->header, &a->qibh) && opt(x, &a->oid) && opt(x, &a->mtype);
}
bool_t over(XDR* x, qibrpc_a_batch_t* a) {
    return head(x, &a->header, &a->qibh) && item(x, &a->dbid) && opt_cursor(x, &a->cursor) &&
           max_arg(x, &a->max);
}
bool_t over(XDR* x, qibrpc_a_batch_flag_t* a) {
    return head(x, &a->header, &a->qibh) && item(x, &a->dbid) && item(x, &a->flag) &&
           opt_cursor(x, &a->cursor) && max_arg(x, &a->max);
}
bool_t over(XDR* x, qibrpc_a_batch_dbid2_t* a) {
    return head(x, &a->header, &a->qibh) && item(x, &a->dbid) && item(x, &a->dbid2) &&
           opt_cursor(x, &a->cursor) && max_arg(x, &a->max);
}
bool_t over(XDR* x, qibrpc_a_dirents_t* a) {
    return head(x, &a->header, &a->qibh) && item(x, &a->dbid) && item(x, &a->position) &&
           size_arg(x, &a->names_size) && max_arg(x, &a->max);
}
bool_t over(XDR* x, qibrpc_a_obj_dirents_t* a) {
    return head(x, &a->header, &a->qibh) && item(x, &a->dbid) && item(x, &a->obj) &&
           item(x, &a->position) && size_arg(x, &a->names_size) && max_arg(x, &a->max);
}
bool_t over(XDR* x, qibrpc_a_changed_t* a) {
    return head(x, &a->header, &a->qibh) && item(x, &a->backward) && item(x, &a->start) &&
           max_arg(x, &a->max);
}

// ---- Result records ----------------------------------------------------------------

bool_t back(XDR* x, qibrpc_r_status_t* r) {
    return item(x, &r->status);
}
bool_t back(XDR* x, qibrpc_r_int_t* r) {
    return item(x, &r->value);
}
template <typename T>
bool_t back(XDR* x, qibrpc_r_opt<T>* r) {
    return item(x, &r->status) && opt(x, &r->value);
}
bool_t back(XDR* x, qibrpc_r_owner_t* r) {
    return item(x, &r->status) && xdr_ez_ppointer(x, reinterpret_cast<void***>(&r->owner),
                                                  sizeof(credutl_sid_credentials_t),
                                                  ez_item<credutl_sid_credentials_t>, nullptr);
}
bool_t text(XDR* x, tbs_status_t* status, std::uint32_t* size, char** s) {
    return item(x, status) && item(x, size) && string8(x, s);
}
bool_t back(XDR* x, qibrpc_r_text_t* r) {
    return text(x, &r->status, &r->size, &r->text);
}
bool_t back(XDR* x, qibrpc_r_cltxt_pname_t* r) {
    return text(x, &r->status, &r->size, &r->text) && opt(x, &r->exists);
}
bool_t back(XDR* x, qibrpc_r_cltxt_prep_t* r) {
    return text(x, &r->status, &r->size, &r->text) && opt(x, &r->info);
}
bool_t back(XDR* x, qibrpc_r_idstr_time_t* r) {
    return item(x, &r->status) && opt(x, &r->ver) && opt(x, &r->flag);
}
bool_t back(XDR* x, qibrpc_r_view_info_t* r) {
    return item(x, &r->status) && opt(x, &r->oid) && opt(x, &r->mtype) && opt(x, &r->dbid) &&
           opt(x, &r->fstat) && opt(x, &r->flag);
}
bool_t back(XDR* x, qibrpc_r_view_info_oid_t* r) {
    return item(x, &r->status) && opt(x, &r->obj) && opt(x, &r->mtype) && opt(x, &r->dbid) &&
           opt(x, &r->fstat) && opt(x, &r->flag);
}
bool_t back(XDR* x, qibrpc_r_eacl_t* r) {
    return item(x, &r->status) && opt(x, &r->eacl) && opt(x, &r->time) && opt(x, &r->oid);
}
template <typename T>
bool_t back(XDR* x, qibrpc_r_batch<T>* r) {
    return opt(x, &r->n) && item(x, &r->status) && opt(x, &r->cursor) && item(x, &r->max) &&
           counted(x, r->n, &r->items, &r->count, r->max);
}
bool_t back(XDR* x, qibrpc_r_batch2_t* r) {
    if (!(opt(x, &r->n) && item(x, &r->status) && opt(x, &r->cursor) && item(x, &r->max) &&
          counted(x, r->n, &r->items, &r->count, r->max)))
        return FALSE;
    // The second array carries the first one's count.
    std::int32_t n = static_cast<std::int32_t>(r->count);
    std::uint32_t count2 = r->count;
    return counted(x, &n, &r->items2, &count2, r->max);
}
template <typename T>
bool_t back(XDR* x, qibrpc_r_changed<T>* r) {
    return opt(x, &r->n) && item(x, &r->status) && item(x, &r->max) &&
           counted(x, r->n, &r->events, &r->count, r->max);
}

// The directory scans' names: procedure 17 sends the used part as counted
// bytes, 18 the whole buffer as a counted array of characters, one unit a
// byte.  Either is refused past the buffer size.  Decoding keeps a zero
// byte after the names, so that every name ends inside the block.
bool_t names_bytes(XDR* x, qibrpc_r_dirents_t* r) {
    switch (x->x_op) {
    case XDR_ENCODE:
        return r->names_len <= r->names_size && xdr_u_int(x, &r->names_len) &&
               xdr_ez_opaque(x, r->names, r->names_len);
    case XDR_DECODE:
        if (!xdr_u_int(x, &r->names_len) || r->names_len > r->names_size ||
            r->names_len > QIB_TEXT_MAX)
            return FALSE;
        r->names = ks_detail::xdr_read_opaque_alloc(x, r->names_len, 1, "qibrpc names");
        return r->names != nullptr;
    case XDR_FREE:
        std::free(r->names);
        r->names = nullptr;
        return TRUE;
    }
    return FALSE;
}
bool_t names_chars(XDR* x, qibrpc_r_dirents_t* r) {
    switch (x->x_op) {
    case XDR_ENCODE: {
        if (r->names_len > r->names_size || !xdr_u_int(x, &r->names_len)) return FALSE;
        for (std::uint32_t i = 0; i < r->names_len; ++i) {
            std::int32_t unit = static_cast<signed char>(r->names[i]);
            if (!xdr_int(x, &unit)) return FALSE;
        }
        return TRUE;
    }
    case XDR_DECODE: {
        if (!xdr_u_int(x, &r->names_len) || r->names_len > r->names_size ||
            r->names_len > QIB_TEXT_MAX)
            return FALSE;
        // Grown while the units arrive, never on the count's word alone.
        std::string got;
        for (std::uint32_t i = 0; i < r->names_len; ++i) {
            std::int32_t unit = 0;
            if (!xdr_int(x, &unit) || unit < SCHAR_MIN || unit > SCHAR_MAX) return FALSE;
            got.push_back(static_cast<char>(unit));
        }
        r->names = static_cast<char*>(std::calloc(got.size() + 1, 1));
        if (r->names == nullptr) return FALSE;
        std::memcpy(r->names, got.data(), got.size());
        return TRUE;
    }
    case XDR_FREE:
        std::free(r->names);
        r->names = nullptr;
        return TRUE;
    }
    return FALSE;
}
bool_t dirents(XDR* x, qibrpc_r_dirents_t* r, bool_t (*names)(XDR*, qibrpc_r_dirents_t*)) {
    if (x->x_op == XDR_FREE) {
        // The entries point into the names: they go first.
        xdr_tbs_dirent_array(x, &r->entries, r->names, r->names_len, &r->count, array_max(r->max));
        return opt(x, &r->n) && names(x, r) && opt(x, &r->last);
    }
    if (!(item(x, &r->names_size) && opt(x, &r->n) && item(x, &r->max) && item(x, &r->status) &&
          names(x, r)))
        return FALSE;
    if (x->x_op == XDR_ENCODE && r->n != nullptr) r->count = static_cast<std::uint32_t>(*r->n);
    if (!xdr_tbs_dirent_array(x, &r->entries, r->names, r->names_len, &r->count, array_max(r->max)))
        return FALSE;
    if (x->x_op == XDR_DECODE && r->n != nullptr && r->count != static_cast<std::uint32_t>(*r->n))
        return FALSE;
    return opt(x, &r->last);
}
bool_t back(XDR* x, qibrpc_r_dirents_t* r) {
    return dirents(x, r, names_bytes);
}
bool_t back(XDR* x, qibrpc_r_obj_dirents_t* r) {
    return dirents(x, r, names_chars);
}

}  // namespace

#define QIBRPC_DEFINE_XDR(num, proc, xname, args_t, res_t)                                         \
    bool_t xdr_##xname##_V2_over(XDR* xdrs, args_t* args) {                                        \
        return over(xdrs, args);                                                                   \
    }                                                                                              \
    bool_t xdr_##xname##_V2_back(XDR* xdrs, res_t* res) {                                          \
        return back(xdrs, res);                                                                    \
    }
QIBRPC_PROCEDURES(QIBRPC_DEFINE_XDR)
#undef QIBRPC_DEFINE_XDR

void* qibrpc_xdr_makeprocs(void* arg) {
    return arg;
}
void* qibrpc_xdr_freeprocs(void* arg) {
    return arg;
}
