// Test support of the version-tree modules.
#include "vtree_fixture.h"

#include <algorithm>

#include "branch/branch.h"
#include "checkout/checkout.h"
#include "core/cursor.h"
#include "core/engine_call.h"
#include "core/ops.h"
#include "dispatch/kinds.h"
#include "elem/elem.h"
#include "sys/seq.h"
#include "version/obj_ops.h"
#include "version/version.h"

namespace vt_test {

std::string schema_name(const ::testing::TestParamInfo<int>& info) {
    return "schema" + std::to_string(info.param);
}

namespace {

objects* current = nullptr;

objects::obj& find(tbs_dbid_t dbid) {
    auto it = current->table.find(dbid);
    if (it == current->table.end()) {
        ADD_FAILURE() << "no object " << dbid;
        static objects::obj none{};
        return none;
    }
    return it->second;
}

template <class S>
int delete_obj(db_handle* h, tbs_dbid_t dbid) {
    const qib_mtype_t m = find(dbid).mtype;
    int r = 0;
    if (const auto remove = db::kind::of(h, m).remove) {
        r = remove(h, dbid, m);
    } else if (m == 2) {
        db__elem_delete_obj<S>(h, dbid);
    } else if (m == 3 || m == 6) {
        db__ver_delete_obj<S>(h, dbid);
    }
    if (r == 0) {
        current->table.erase(dbid);
        current->deleted.push_back(dbid);
    }
    return r;
}

qib_mtype_t get_mtype(db_handle*, tbs_dbid_t dbid) {
    return find(dbid).mtype;
}
std::uint32_t get_info(db_handle*, tbs_dbid_t dbid) {
    return find(dbid).info;
}
tbs_dbid_t get_master(db_handle*, tbs_dbid_t dbid) {
    return find(dbid).master;
}

struct walk_state {
    tbs_dbid_t position;
    qib_mtype_t mtype;
    long key;
    int check;
};

void next_objs_util(db_handle* h, qib_mtype_t mtype, long key, int check, db_cursor** cursor,
                    int batch, tbs_dbid_t* out, int* count) {
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, 0);
        db_cursor_state<walk_state>(*cursor) = {0, mtype, key, check};
    }
    walk_state& w = db_cursor_state<walk_state>(*cursor);
    db::eng e(h);
    e.keyfind(w.key, &w.position);
    *count = 0;
    if (batch <= 0) return;
    bool end = false;
    for (int i = 0; i < std::max(batch, 128); ++i) {
        if (!e.keynext(w.key)) {
            end = true;
            break;
        }
        e.keyread(&w.position);
        if (w.check && find(w.position).mtype != w.mtype) continue;
        out[(*count)++] = w.position;
        if (*count == batch) break;
    }
    if (end && *count < batch) db__cursor_close(h, cursor);
}

template <class S>
tbs_dbid_t gen_dbid(db_handle* h) {
    return static_cast<tbs_dbid_t>(db__seq_gen_seq_num<S>(h, DB_SEQ_DBID)) | 0x20000000u;
}

}  // namespace

struct objects::slots {
    db::scoped_op<decltype(db::vt::obj_delete_obj)> del{
        db::vt::obj_delete_obj, {"", delete_obj<db::schema80>, delete_obj<db::schema54>}};
    db::scoped_op<decltype(db::vt::obj_get_obj_mtype)> mtype{db::vt::obj_get_obj_mtype,
                                                             {"", get_mtype, get_mtype}};
    db::scoped_op<decltype(db::vt::obj_get_obj_info)> info{db::vt::obj_get_obj_info,
                                                           {"", get_info, get_info}};
    db::scoped_op<decltype(db::vt::obj_get_obj_master)> master{db::vt::obj_get_obj_master,
                                                               {"", get_master, get_master}};
    db::scoped_op<decltype(db::vt::obj_next_objs_util)> walk{db::vt::obj_next_objs_util,
                                                             {"", next_objs_util, next_objs_util}};
    db::scoped_op<decltype(db::vt::misc_gen_dbid)> dbid{
        db::vt::misc_gen_dbid, {"", gen_dbid<db::schema80>, gen_dbid<db::schema54>}};
};

objects::objects() : slots_(std::make_unique<slots>()) {
    current = this;
}

objects::~objects() {
    current = nullptr;
}

tbs_dbid_t objects::create(db_handle* h, qib_mtype_t mtype, tbs_dbid_t type) {
    return db::by_schema(h->schema_version, [&](auto s) {
        using S = decltype(s);
        const auto dbid = static_cast<tbs_dbid_t>(db__seq_gen_seq_num<S>(h, DB_SEQ_OBJ_DBID));
        table[dbid] = {mtype, 0, 0};
        if (const auto make = db::kind::of(h, mtype).create) {
            make(h, dbid, mtype);
        } else if (mtype == 2) {
            db__elem_create_obj<S>(h, dbid);
        } else if (mtype == 3 || mtype == 6) {
            db__ver_create_obj<S>(h, dbid);
        }
        if (mtype == 11) db__bra_set_type<S>(h, dbid, type);
        return dbid;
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
    return db::vt::obj_delete_obj(q.h, dbid);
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
