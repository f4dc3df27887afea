// The snapshot view's judgement of loaded objects: whether one is hijacked
// (procedure 85), the attributes the workspace reports back (75) and the
// forgetting of an object kept with modifications (78), all against the
// load records that the load procedures keep in the state file.
//
// Rules of this stand-in (pathnames relative to the view's root, refused
// with 1072 when absolute or with a ".." component):
//   - is hijacked: without the file's status the object counts as
//     modified (reason 0); an object without a load record is modified
//     with VALID_FRZ_FLAG and NOT_FROZEN; otherwise VALID_FRZ_FLAG and,
//     against the record, FTYPE (file kind differs), SIZE (a file's size
//     differs) and MTIME (a file's modification time differs).  FTYPE or
//     SIZE is modified.  MTIME alone asks the client for a checksum
//     comparison with the recorded checksum, or, with none recorded, is
//     modified.  Nothing differing is not modified.  A directory is
//     judged by its kind alone.
//   - attribute update: kind bit 1 records the checksum (the word), bit 2
//     the time; other bits 1072; an object without a record 1002.
//   - invalidation: the record forgets its version and checksum (the
//     object stays loaded, now without a base); events 0 answer 1072, an
//     object without a record 1002.
//   - a change that cannot be written to the state file answers 1001 and
//     is not kept.
#include <cstdint>
#include <cstring>
#include <string>

#include "lorvex.h"
#include "qibview.h"
#include "view/view_ns_proto.h"

namespace lorvex {

namespace {

constexpr std::uint32_t P_UPD_ATTRS = 75, P_INVALIDATE = 78, P_IS_MODIFIED = 85;

// Reason bits of the hijack answer.
constexpr std::uint32_t R_SIZE = 0x2, R_MTIME = 0x4, R_FTYPE = 0x8, R_VALID_FRZ = 0x20,
                        R_NOT_FROZEN = 0x40;
constexpr std::uint32_t A_CKSUM = 0x1, A_MTIME = 0x2;
constexpr std::uint32_t K_FILE = 1;

void judge(const view_ws_is_modified_wso_ext_req_t& q, view_ws_is_modified_wso_ext_reply_t& r) {
    r.value1 = 1;  // modified
    if (q.info == nullptr) return;
    const auto rec = state.loads.find(load_key(q.pname));
    if (rec == state.loads.end()) {
        r.ulong = R_VALID_FRZ | R_NOT_FROZEN;
        return;
    }
    const load_rec_t& l = rec->second;
    const tbs_fstat_db_t& fs = q.info->fstat;
    std::uint32_t why = R_VALID_FRZ;
    if (fs.kind != l.kind) why |= R_FTYPE;
    if (l.kind == K_FILE && fs.kind == K_FILE) {
        if (fs.size != l.size) why |= R_SIZE;
        if (fs.times[2].tv_sec != l.time) why |= R_MTIME;
    }
    r.ulong = why;
    if ((why & (R_FTYPE | R_SIZE)) != 0) return;
    if ((why & R_MTIME) == 0) {
        r.value1 = 0;
        return;
    }
    if (l.cksum != 0) {
        r.value2 = 1;  // compare checksums
        r.word = l.cksum;
    }
}

}  // namespace

bool serve_hijack(std::uint32_t proc, ks_svcxprt* xprt) {
    if (proc != P_UPD_ATTRS && proc != P_INVALIDATE && proc != P_IS_MODIFIED) return false;
    if (qib_stg_path().empty()) return false;
    switch (proc) {
    case P_IS_MODIFIED:
        serve(proc, xprt, xdr_view_ws_is_modified_wso_ext_req_t,
              xdr_view_ws_is_modified_wso_ext_reply_t,
              [](view_ws_is_modified_wso_ext_req_t& q, view_ws_is_modified_wso_ext_reply_t& r) {
                  if (q.pname == nullptr || !path_below(q.pname)) {
                      r.hdr.status = TBS_ST_EINVAL;
                      return;
                  }
                  judge(q, r);
              });
        return true;
    case P_UPD_ATTRS:
        serve(proc, xprt, xdr_view_ws_upd_wso_attrs_req_t, xdr_view_null_reply_t,
              [](view_ws_is_frozen_object_req_t& q, view_null_reply_t& r) {
                  if (q.pname == nullptr || !path_below(q.pname) || !leaf_name(q.name) ||
                      (q.ulong & ~(A_CKSUM | A_MTIME)) != 0) {
                      r.hdr.status = TBS_ST_EINVAL;
                      return;
                  }
                  const auto rec = state.loads.find(load_key(q.pname, q.name));
                  if (rec == state.loads.end()) {
                      r.hdr.status = TBS_ST_NOT_FOUND;
                      return;
                  }
                  if ((q.ulong & A_CKSUM) != 0) rec->second.cksum = q.word;
                  if ((q.ulong & A_MTIME) != 0) rec->second.time = q.time;
                  if (!save_state()) r.hdr.status = TBS_ST_ERROR;
              });
        return true;
    case P_INVALIDATE:
        serve(proc, xprt, xdr_view_ws_invalidate_object_req_t, xdr_view_null_reply_t,
              [](view_ws_invalidate_object_req_t& q, view_null_reply_t& r) {
                  if (q.pname == nullptr || !path_below(q.pname) || q.events == 0) {
                      r.hdr.status = TBS_ST_EINVAL;
                      return;
                  }
                  const auto rec = state.loads.find(load_key(q.pname));
                  if (rec == state.loads.end()) {
                      r.hdr.status = TBS_ST_NOT_FOUND;
                      return;
                  }
                  rec->second.oid = text_of(tbs_uuid_t{});
                  rec->second.cksum = 0;
                  if (!save_state()) r.hdr.status = TBS_ST_ERROR;
              });
        return true;
    default: return false;
    }
}

}  // namespace lorvex
