// Test support of the version-tree modules.
#include "vtree_fixture.h"

#include <algorithm>

#include "objects/branch/branch.h"
#include "objects/checkout/checkout.h"
#include "base/core/cursor.h"
#include "base/core/engine_call.h"
#include "objects/dispatch/kinds.h"
#include "objects/elem/elem.h"
#include "objects/obj/obj.h"
#include "tbs/uuid.h"
#include "objects/version/version.h"

namespace vt_test {

namespace {

constexpr qib_mtype_t stand_in_kinds[] = {2, 3, 6};

template <class S>
db::kind::entry stand_in(qib_mtype_t m) {
    if constexpr (S::schema == 80) {
        if (m == 2)
            return {"test directory elements", db::kind_create<db__elem_create_obj_80>,
                    db::kind_delete_always<db__elem_delete_obj_80>, nullptr};
        return {"test versions", db::kind_create<db__ver_create_obj_80>,
                db::kind_delete_always<db__ver_delete_obj_80>, nullptr};
    } else {
        if (m == 2)
            return {"test directory elements", db::kind_create<db__elem_create_obj_54>,
                    db::kind_delete_always<db__elem_delete_obj_54>, nullptr};
        return {"test versions", db::kind_create<db__ver_create_obj_54>,
                db::kind_delete_always<db__ver_delete_obj_54>, nullptr};
    }
}

}  // namespace

struct scoped_kinds::saved {
    db::kind::entry e80[3], e54[3];
};

scoped_kinds::scoped_kinds() : saved_(std::make_unique<saved>()) {
    for (int i = 0; i < 3; ++i) {
        const qib_mtype_t m = stand_in_kinds[i];
        saved_->e80[i] = db::kind::of_schema(80, m);
        saved_->e54[i] = db::kind::of_schema(54, m);
        // Entered only where no module has entered the kind.
        if (saved_->e80[i].create == nullptr) db::kind::enter(80, m, stand_in<db::schema80>(m));
        if (saved_->e54[i].create == nullptr) db::kind::enter(54, m, stand_in<db::schema54>(m));
    }
}

scoped_kinds::~scoped_kinds() {
    for (int i = 0; i < 3; ++i) {
        db::kind::enter(80, stand_in_kinds[i], saved_->e80[i]);
        db::kind::enter(54, stand_in_kinds[i], saved_->e54[i]);
    }
}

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
    db::by_schema(q.h->schema_version, [&](auto s) {
        db__ckout_store_ckout<decltype(s)>(q.h, v, branch, pred_num, view, reserved, word);
    });
    return v;
}

int tree_test::del(tbs_dbid_t dbid) {
    return db::by_schema(q.h->schema_version,
                         [&](auto s) { return db__obj_delete_obj<decltype(s)>(q.h, dbid); });
}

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
