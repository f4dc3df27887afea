// Operation-log payloads turned into bytes and back, the version size and
// the event of an entry, and file statuses and ACLs in the form payload
// records carry.
#include <cstring>

#include "common/query_frame.h"
#include "credmap/credmap_convert.h"
#include "fstat/fstat_cvt.h"
#include "ks/credutl_sid.h"
#include "ks/ez_xdr.h"
#include "ks/pfm.h"
#include "ks/stg.h"
#include "ks/xdrstg.h"
#include "oplog_internal.h"
#include "qib/event.h"
#include "qib/map.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"

namespace {

// Turns payload records into XDR bytes and back, and answers questions about stored entries from
// those bytes or from the event they carry. An encode hands out a heap stream along with its
// bytes, and both last until oplog_encode_free; a decode fills a record the caller supplies, whose
// inner blocks oplog_decode_free releases. The version size uses the same decode and release
// helpers, while events are returned in two process-wide records that later calls overwrite. The
// functions at the end prepare file statuses and ACLs for a payload, mapping local identities
// through credmap with the host name from map_get_fsname.
constexpr const char* source = "lib/qib/src/oplog/oplog_payload.cpp";

void op_failed(const char* what, tbs_status_t st) {
    imsg_print_shared(IMSG_ERROR, OPLOG_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED,
                      what, tbs_strerror(st));
}

// The static_cast spells out the full three-argument signature before the pointer is converted to
// the generic routine type that xdr_ez_free takes.
ez_xdrproc_t data_proc() {
    return reinterpret_cast<ez_xdrproc_t>(
        static_cast<bool_t (*)(XDR*, qib_oplog_data_t*, void*)>(xdr_qib_oplog_data_t));
}

// Decodes into rec (cleared first); the messages and statuses of a decode.
tbs_status_t decode_into(const char* bytes, std::uint32_t len, qib_oplog_data_t* rec) {
    XDR x;
    const int made = xdrstg_create_decode_buf(&x, bytes, len);
    // At this point rec has not been touched, so this failure, unlike a failed decode, leaves its
    // old contents in place.
    if (made != 0) {
        const tbs_status_t st = TBS_ST_ENOMEM;
        op_failed("xdrstg_create_decode_buf", st);
        return st;
    }
    // The free pass after a failed decode walks this record, so it must find null pointers, not
    // leftovers, in the fields the decoder never reached.
    std::memset(static_cast<void*>(rec), 0, sizeof *rec);
    const bool ok = xdr_qib_oplog_data_t(&x, rec) != 0;
    xdr_destroy(&x);
    if (!ok) {
        // What the decoder took before it failed goes back at once.
        pfm_inhibit();
        xdr_ez_free(rec, data_proc(), nullptr);
        pfm_enable();
        // A failed decode therefore leaves an all-zero record that holds no pointer to a released
        // block, and callers have nothing to free.
        std::memset(static_cast<void*>(rec), 0, sizeof *rec);
        op_failed("xdr_qib_oplog_data_t (decode)", TBS_ST_ERROR);
        return TBS_ST_ERROR;
    }
    return TBS_STATUS_OK;
}

// Releases what the record points to, not the record itself, which may be on the stack. The free
// pass picks the union arm by rec->op, so op must still be the decoded code.
void free_decoded(qib_oplog_data_t* rec) {
    pfm_inhibit();
    xdr_ez_free(rec, data_proc(), nullptr);
    pfm_enable();
}

// The two process-wide event records of oplog_get_event.
qib_event_info_t event_copy{};
qib_event_info_t event_curr{};
// Set only after event_info_get_curr succeeds, so a failed attempt is repeated by the next call
// that needs the record.
bool curr_built = false;

}  // namespace

// ---- Payloads ---------------------------------------------------------------------------------

// The bytes of one qib_oplog_data_t as xdr_qib_oplog_data_t codes it: the
// operation code, then that code's record, in XDR (big-endian words).
tbs_status_t oplog_encode_data(qib_oplog_data_t* data, char** bytes, std::uint32_t* len,
                               XDR** stream) {
    if (data == nullptr || bytes == nullptr || len == nullptr || stream == nullptr)
        return qib_query::bad_args(OPLOG_SUBSYS, "oplog_encode_data", source, __LINE__,
                                   TBS_ST_EINVAL);
    *stream = nullptr;
    // The stream is on the heap because it outlives this call: the returned bytes are its buffer.
    auto* x = static_cast<XDR*>(stg_malloc(sizeof(XDR)));
    if (x == nullptr) return TBS_ST_ENOMEM;
    const int made = xdrstg_create(x, OPLOG_ENCODE_SIZE, XDR_ENCODE);
    if (made != 0) {
        const tbs_status_t st = TBS_ST_ENOMEM;
        op_failed("xdrstg_create", st);
        stg_free(x);
        return st;
    }
    // On this path *stream stays null and *bytes and *len are not written, so a caller must look
    // at the status before using them.
    if (!xdr_qib_oplog_data_t(x, data)) {
        op_failed("xdr_qib_oplog_data_t (encode)", TBS_ST_ERROR);
        xdrstg_destroy(x);
        stg_free(x);
        return TBS_ST_ERROR;
    }
    *bytes = const_cast<char*>(xdrstg_buffer(x));
    *len = XDR_GETPOS(x);
    *stream = x;
    return TBS_STATUS_OK;
}

// Destroys the stream before freeing the block that holds it. The bytes from oplog_encode_data
// must not be used afterwards. A null or already cleared stream counts as success, so a second
// call does nothing.
tbs_status_t oplog_encode_free(XDR** stream) {
    if (stream == nullptr || *stream == nullptr) return TBS_STATUS_OK;
    pfm_inhibit();
    xdrstg_destroy(*stream);
    stg_free(*stream);
    pfm_enable();
    *stream = nullptr;
    return TBS_STATUS_OK;
}

// On success *out is buf itself, not a new record; on a failed decode it is null. The decode
// clears buf without releasing anything, so a record decoded into it earlier has to go through
// oplog_decode_free first.
tbs_status_t oplog_decode_data(const char* bytes, std::uint32_t len, qib_oplog_data_t* buf,
                               qib_oplog_data_t** out) {
    if (out == nullptr || buf == nullptr || (bytes == nullptr && len != 0))
        return qib_query::bad_args(OPLOG_SUBSYS, "oplog_decode_data", source, __LINE__,
                                   TBS_ST_EINVAL);
    *out = nullptr;
    const tbs_status_t st = decode_into(bytes, len, buf);
    if (st == TBS_STATUS_OK) *out = buf;
    return st;
}

// Frees the inner blocks and nulls the caller's pointer; the storage passed as buf remains the
// caller's.
tbs_status_t oplog_decode_free(qib_oplog_data_t** rec) {
    if (rec == nullptr || *rec == nullptr) return TBS_STATUS_OK;
    free_decoded(*rec);
    *rec = nullptr;
    return TBS_STATUS_OK;
}

// ---- What an entry carries ------------------------------------------------------------------

tbs_status_t oplog_get_ver_size(const qib_oplog_ent_t* ent, std::uint64_t* size, int* flag) {
    qib_query::called(OPLOG_SUBSYS, "oplog_get_ver_size");
    if (ent == nullptr || size == nullptr || flag == nullptr)
        return qib_query::bad_args(OPLOG_SUBSYS, "oplog_get_ver_size", source, __LINE__,
                                   TBS_ST_EINVAL);
    qib_oplog_data_t rec;
    const tbs_status_t st = decode_into(ent->data, ent->data_size, &rec);
    // Nothing needs releasing here, since decode_into cleans up after its own failures. Neither
    // *size nor *flag has been written yet.
    if (st != TBS_STATUS_OK) return st;
    *flag = 1;
    // Only these codes carry a version's file status. Code 172, for instance, yields the size in
    // its checkin record with *flag 1; an unlisted code that decodes gives *flag 0, still returns
    // OK and leaves *size as it was.
    switch (rec.op) {
    case 33: *size = rec.u.mkbranch_v3.ver_fstat.size; break;
    case 139: *size = rec.u.mkbranch_v6.ver_fstat.size; break;
    case 38: *size = rec.u.checkin_v6.ver_fstat.size; break;
    case 39: *size = rec.u.checkin_do_v6.ver_fstat.size; break;
    case 170: *size = static_cast<std::uint64_t>(rec.u.mkbranch_v7.ver_fstat.size); break;
    case 218: *size = static_cast<std::uint64_t>(rec.u.mkbranch.ver_fstat.size); break;
    case 172: *size = static_cast<std::uint64_t>(rec.u.checkin.ver_fstat.size); break;
    case 173: *size = static_cast<std::uint64_t>(rec.u.checkin_do.ver_fstat.size); break;
    default: *flag = 0; break;
    }
    free_decoded(&rec);
    return TBS_STATUS_OK;
}

// Answers with the entry's own event if it has one of nonzero kind, otherwise with the current
// event stamped with the entry's time. The result belongs to this module: the caller must not free
// it, and must copy what it needs before the next call.
tbs_status_t oplog_get_event(qibinfo* qibh, const qib_oplog_ent_t* ent, qib_event_info_t** event) {
    if (ent == nullptr || event == nullptr)
        return qib_query::bad_args(OPLOG_SUBSYS, "oplog_get_event", source, __LINE__,
                                   TBS_ST_EINVAL);
    *event = nullptr;
    // The field is a flag, so a value such as 2 or -1 is reported and refused instead of being
    // read as present.
    if (ent->event_present > 1 || ent->event_present < 0) {
        tbs_log_int_error(OPLOG_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNEXPECTED, __FILE__,
                          __LINE__, nullptr);
        return TBS_ST_ERROR;
    }
    if (ent->event_present == 1 && ent->event != nullptr && ent->event->kind != 0) {
        const qib_event_legacy_info_t& l = *ent->event;
        // Clearing first drops what the previous entry left in fields the legacy form does not
        // fill. The assignments below are member by member, so any pointers among them still refer
        // to the entry's data.
        event_copy = qib_event_info_t{};
        event_copy.area = l.area;
        event_copy.kind = l.kind;
        event_copy.time = tbs_timeval_t{l.time, 0};
        event_copy.user = l.user;
        event_copy.group = l.group;
        event_copy.fullname = l.fullname;
        event_copy.host = l.host;
        event_copy.comment = l.comment;
        event_copy.rel_obj = l.rel_obj;
        event_copy.op = l.op;
        *event = &event_copy;
        return TBS_STATUS_OK;
    }
    // The record is kept between calls, hence the heap area; building it once avoids a new
    // allocation for each entry.
    if (!curr_built) {
        const tbs_status_t st = event_info_get_curr(qibh, STG_AREA_HEAP, &event_curr);
        if (st != TBS_STATUS_OK) return st;
        curr_built = true;
    }
    // These two fields belong to the entry and are rewritten on each call; the rest stays as first
    // built.
    event_curr.time = tbs_timeval_t{ent->op_time, 0};
    event_curr.op = 0;
    *event = &event_curr;
    return TBS_STATUS_OK;
}

// ---- File statuses and ACLs for payloads ------------------------------------------------------

tbs_status_t oplog_set_fstat_db(qibinfo* qibh, const tbs_fstat_db_t* in, int to_remote,
                                tbs_fstat_db_t* out) {
    if (qibh == nullptr || in == nullptr || out == nullptr)
        return qib_query::bad_args(OPLOG_SUBSYS, "oplog_set_fstat_db", source, __LINE__,
                                   TBS_ST_EINVAL);
    qib_query::called(OPLOG_SUBSYS, "oplog_set_fstat_db");
    // Working on a copy keeps *out unchanged when a mapping fails, and lets in and out be the same
    // record.
    tbs_fstat_db_t copy = *in;
    if (to_remote != 0) {
        const char* host = nullptr;
        const char* path = nullptr;
        tbs_status_t st = map_get_fsname(qibh, &host, &path);
        if (st != TBS_STATUS_OK) return st;
        if ((st = credmap_fstat_db_local_to_remote(host, &copy)) != TBS_STATUS_OK) return st;
    } else {
        // Without the mapping, local owner and group are not passed on; both become the nobody
        // sid.
        copy.owner = CREDUTL_SID_NOBODY;
        copy.group = CREDUTL_SID_NOBODY;
    }
    *out = copy;
    return TBS_STATUS_OK;
}

tbs_status_t oplog_set_fstat(qibinfo* qibh, const tbs_fstat_db_t* in, int to_remote,
                             tbs_fstat_t* out) {
    if (qibh == nullptr || in == nullptr)
        return qib_query::bad_args(OPLOG_SUBSYS, "oplog_set_fstat", source, __LINE__,
                                   TBS_ST_EINVAL);
    qib_query::called(OPLOG_SUBSYS, "oplog_set_fstat");
    tbs_fstat_db_t local{};
    // Identities are settled in the database form first, and only then is the result converted to
    // tbs_fstat_t.
    const tbs_status_t st = oplog_set_fstat_db(qibh, in, to_remote, &local);
    if (st != TBS_STATUS_OK) return st;
    return tbs_fstat_cvt_from_db(&local, 1, out);
}

tbs_status_t oplog_set_obj_acl(qibinfo* qibh, const qib_oplog_obj_acl_t* in,
                               qib_oplog_obj_acl_t* out) {
    if (qibh == nullptr || in == nullptr || out == nullptr)
        return qib_query::bad_args(OPLOG_SUBSYS, "oplog_set_obj_acl", source, __LINE__,
                                   TBS_ST_EINVAL);
    qib_query::called(OPLOG_SUBSYS, "oplog_set_obj_acl");
    out->mtype = in->mtype;
    // Cleared before the mapping can fail, so out holds no stale ACL on an error return. For the
    // same reason out must not be the same record as in, whose acl is read below.
    out->acl = nullptr;
    const char* host = nullptr;
    const char* path = nullptr;
    const tbs_status_t st = map_get_fsname(qibh, &host, &path);
    if (st != TBS_STATUS_OK) return st;
    return credmap_sid_acl_local_to_remote(host, in->acl, &out->acl);
}

// The input handle comes by value, so clearing *out does not lose it even when out points to the
// caller's own copy of it.
tbs_status_t oplog_set_rolemap_acl(qibinfo* qibh, tbs_rolemap_acl_h_t in,
                                   tbs_rolemap_acl_h_t* out) {
    if (qibh == nullptr || out == nullptr)
        return qib_query::bad_args(OPLOG_SUBSYS, "oplog_set_rolemap_acl", source, __LINE__,
                                   TBS_ST_EINVAL);
    qib_query::called(OPLOG_SUBSYS, "oplog_set_rolemap_acl");
    *out = nullptr;
    const char* host = nullptr;
    const char* path = nullptr;
    const tbs_status_t st = map_get_fsname(qibh, &host, &path);
    if (st != TBS_STATUS_OK) return st;
    return credmap_rolemap_local_to_remote(host, in, out);
}
