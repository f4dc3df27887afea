// Test support of the version-tree modules.
#include "vtree_fixture.h"

#include <algorithm>

#include "objects/branch/branch.h"
#include "objects/checkout/checkout.h"
#include "base/core/cursor.h"
#include "base/core/engine_call.h"
#include "objects/obj/obj.h"
#include "tbs/uuid.h"
#include "objects/version/version.h"

namespace vt_test {

// Builds version trees in the handle's database and counts what is stored there. The branch,
// version and checkout builders first get a bare object with a fresh oid from object(), then pass
// its dbid to the module call that ties it to its parent, so the parent's dbid has to come from an
// earlier call. The schema is read from the handle at run time, and the tag's type picks the
// matching template instance.
tbs_dbid_t tree_test::object(qib_mtype_t mtype, tbs_dbid_t type) {
    const tbs_oid_t oid = next_oid();
    return db::by_schema(q.h->schema_version, [&](auto s) {
        return db__obj_create_obj<decltype(s)>(q.h, &oid, mtype, nullptr, type, 0, nullptr, 0);
    });
}

tbs_dbid_t tree_test::elem(qib_mtype_t mtype) {
    return object(mtype);
}

tbs_dbid_t tree_test::branch(tbs_dbid_t parent, tbs_dbid_t version, tbs_dbid_t type) {
    const tbs_dbid_t b = object(11, type);
    db::by_schema(q.h->schema_version,
                  [&](auto s) { db__bra_sprout_bra<decltype(s)>(q.h, b, parent, version); });
    return b;
}

tbs_dbid_t tree_test::version(tbs_dbid_t branch, std::int32_t sec, std::int32_t usec) {
    const tbs_dbid_t v = object(8);
    const tbs_timeval_t t{sec, usec};
    db::by_schema(q.h->schema_version,
                  [&](auto s) { db__ver_append_ver_to_bra<decltype(s)>(q.h, v, branch, &t); });
    return v;
}

tbs_dbid_t tree_test::checkout(tbs_dbid_t branch, tbs_dbid_t view, int reserved,
                               std::int32_t pred_num, std::uint32_t word) {
    const tbs_dbid_t v = object(8);
    // The object already exists here; this second step makes it a checkout of the branch.
    db::by_schema(q.h->schema_version, [&](auto s) {
        db__ckout_store_ckout<decltype(s)>(q.h, v, branch, pred_num, view, reserved, word);
    });
    return v;
}

int tree_test::del(tbs_dbid_t dbid) {
    return db::by_schema(q.h->schema_version,
                         [&](auto s) { return db__obj_delete_obj<decltype(s)>(q.h, dbid); });
}

// Counts by walking the key, so an empty key gives 0 and equal key values count once per entry.
int tree_test::key_entries(long field) {
    db::eng e(q.h);
    int n = 0;
    for (bool on = e.keyfrst(field); on; on = e.keynext(field)) ++n;
    return n;
}

int tree_test::records(int rec) {
    db::eng e(q.h);
    int n = 0;
    for (bool on = e.recfrst(rec); on; on = e.recnext()) ++n;
    return n;
}

}  // namespace vt_test
