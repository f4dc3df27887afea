// Finding an object of the view by its oid (procedure 120, level 8: 34):
// the object's handle and view stat, asked against a directory of the view
// (the directory only has to be one of this view's).  An oid the qib does
// not know, of a version, or of an object no directory of the view
// catalogs answers 1052; the reply's word and flag are 0.
#include <cstdint>

#include "lorvex.h"
#include "qibview.h"
#include "view/view_ns_proto.h"

namespace lorvex {

namespace {
constexpr std::uint32_t P_FIND_OID = 120, P_FIND_OID_V8 = 34;
}  // namespace

bool serve_find_oid(std::uint32_t proc, ks_svcxprt* xprt) {
    if (proc != P_FIND_OID && proc != P_FIND_OID_V8) return false;
    if (qib_stg_path().empty()) return false;
    serve(proc, xprt, xdr_view_find_oid_req_t,
          proc == P_FIND_OID ? xdr_view_find_oid_reply_t : xdr_view_find_oid_v8_reply_t,
          [](view_find_oid_req_t& q, view_find_oid_reply_t& r) {
              r.hdr.status = object_of_oid(q.fh, q.oid, &r.fh, &r.vstat);
          });
    return true;
}

}  // namespace lorvex
