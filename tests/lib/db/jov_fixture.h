// Test support of the change-management container records: a schema-80
// qib (or one of the test's schema), objects of the jov kinds made through
// the object layer, listings gathered batch by batch (one read transaction
// per call, as the public scans run), and the process-variable deletions
// the jov deletes ask for, recorded.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/core/ext.h"
#include "cm/jovtree/jovtree.h"
#include "objects/obj/obj.h"
#include "obj_fixture.h"

namespace jov_test {

using dbids = std::vector<tbs_dbid_t>;

// The objects whose process variables a delete removed, in order.
inline std::vector<tbs_dbid_t>& var_deletes() {
    static std::vector<tbs_dbid_t> v;
    return v;
}
inline void record_var_delete(db_handle*, tbs_dbid_t obj) {
    var_deletes().push_back(obj);
}

// One call of a batched listing: its result, the entries and whether the
// cursor stayed open.
struct batch {
    int result = -1;
    dbids got;
    bool open = false;
};

class fixture {
public:
    explicit fixture(int schema = DB_SCHEMA_80) : q(env, schema) { var_deletes().clear(); }

    db_test::environment env;
    db_test::qib q;
    db::scoped_op<db::schema_op<db::ext::obj_sig>> vars{db::ext::process_delete_var_all,
                                                        {"", record_var_delete, record_var_delete}};
    std::uint32_t next_oid = 1;

    template <class F>
    void txn(F&& body) {
        ASSERT_EQ(q.update(body), DB_OK);
    }
    // A call in its own update transaction expected to answer `result`;
    // what it printed.
    template <class F>
    std::string failing(F&& body, int result = DB_FAILED) {
        db_test::output_capture cap;
        const int r = q.update(body);
        std::string printed = cap.finish();
        EXPECT_EQ(r, result) << printed;
        return printed;
    }

    // An object of the metatype, made through the object layer in its own
    // transaction.
    tbs_dbid_t make(qib_mtype_t mtype, const char* name = nullptr, std::uint32_t info = 0,
                    tbs_oid_t* oid_out = nullptr) {
        const tbs_oid_t oid = obj_test::oid_of(next_oid++);
        if (oid_out != nullptr) *oid_out = oid;
        tbs_dbid_t dbid = 0;
        txn([&](auto s) {
            dbid = db__obj_create_obj<decltype(s)>(q.h, &oid, mtype, name, 0, 0, nullptr, info);
        });
        return dbid;
    }

    // Calls a listing until its cursor closes (at most `limit` calls), each
    // call in a read transaction of its own.
    using step = std::function<int(db_cursor** cursor, tbs_dbid_t* out, int* count)>;
    std::vector<batch> batches(int size, const step& next, int limit = 1000) {
        std::vector<batch> all;
        std::vector<tbs_dbid_t> buf(static_cast<std::size_t>(size > 0 ? size : 1) + 1, 0xdeadu);
        db_cursor* c = nullptr;
        do {
            batch b;
            int count = -1;
            const int r = q.read([&](auto) { return next(&c, buf.data(), &count); });
            b.result = r;
            if (count > 0) b.got.assign(buf.begin(), buf.begin() + count);
            b.open = c != nullptr;
            all.push_back(b);
            if (r != DB_OK) break;
        } while (c != nullptr && static_cast<int>(all.size()) < limit);
        if (c != nullptr) q.read([&](auto) { db__cursor_close(q.h, &c); });
        return all;
    }
    // The entries of every batch, in order.
    static dbids flat(const std::vector<batch>& bs) {
        dbids v;
        for (const batch& b : bs) v.insert(v.end(), b.got.begin(), b.got.end());
        return v;
    }
    // The sizes of the batches and whether each left the cursor open.
    static std::string shape(const std::vector<batch>& bs) {
        std::string s;
        for (const batch& b : bs) {
            if (!s.empty()) s += " ";
            s += std::to_string(b.got.size()) + (b.open ? "+" : ".");
        }
        return s;
    }

    // Reference count of a string (-1 when it is gone).
    int refcount(db_strid_t id) {
        int n = -2;
        q.read([&](auto s) { n = obj_test::string_refcount<decltype(s)>(q.h, id); });
        return n;
    }
    // The bytes of a stored string.
    std::string string_bytes(db_strid_t id) {
        std::string bytes;
        EXPECT_EQ(q.read([&](auto s) {
            char* p = nullptr;
            int n = 0;
            db__str_get_str<decltype(s)>(q.h, id, &p, &n);
            bytes.assign(p, static_cast<std::size_t>(n));
            db__str_free_str_80(&p);
        }),
                  DB_OK);
        return bytes;
    }
    // A record of schema 80 read by its dbid key.
    template <class Rec>
    Rec record(long key, tbs_dbid_t dbid) {
        Rec r{};
        EXPECT_EQ(q.read([&](auto) {
            db::eng e(q.h);
            r = db::read_record<Rec>(e, key, dbid);
        }),
                  DB_OK);
        return r;
    }
    // Records of a record type.
    int records(int rec) {
        int n = 0;
        EXPECT_EQ(q.read([&](auto) {
            db::eng e(q.h);
            for (bool on = e.recfrst(rec); on; on = e.recnext()) ++n;
        }),
                  DB_OK);
        return n;
    }
};

}  // namespace jov_test
