// Test support of the object-record modules: a qib of either schema with
// helpers to make oids, create objects, run refused calls and look at the
// string store and the kind tables.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/frame/module.h"
#include "db_fixture.h"
#include "objects/obj/obj.h"
#include "tbs/log.h"

namespace obj_test {

// A distinct oid per number (a version-1 uuid layout).
inline tbs_oid_t oid_of(std::uint32_t n, std::uint8_t salt = 0) {
    tbs_oid_t o{};
    tbs_uuid_set_time_low(&o, 0x10000000u + n);
    tbs_uuid_set_time_mid(&o, static_cast<std::uint16_t>(n >> 16));
    tbs_uuid_set_time_hi_and_version(&o, 0x1000);
    o.clock_seq_hi_and_reserved = 0x80;
    o.clock_seq_low = salt;
    o.node[5] = static_cast<std::uint8_t>(n);
    return o;
}

// Oids of one oid hash, found by search.
inline std::vector<tbs_oid_t> colliding_oids(std::size_t count) {
    std::unordered_map<std::uint32_t, std::vector<tbs_oid_t>> by_hash;
    for (std::uint32_t n = 0; n < 4000000u; ++n) {
        tbs_oid_t o = oid_of(n % 256, static_cast<std::uint8_t>(n / 256));
        o.node[0] = static_cast<std::uint8_t>(n >> 16);
        auto& v = by_hash[tbs_oid_to_hash32(&o)];
        v.push_back(o);
        if (v.size() == count) return v;
    }
    ADD_FAILURE() << "no colliding oids found";
    return {};
}

// The reference count of a string of the handle's database (-1 when it is
// gone), inside a transaction.
template <class S>
int string_refcount(db_handle* h, db_strid_t id) {
    db::eng e(h);
    for (bool on = e.recfrst(S::str::rec); on; on = e.recnext()) {
        typename S::str::record r{};
        e.recread(&r);
        if (r.self == id) return r.refcount;
    }
    return -1;
}

// Replaces a kind entry of one schema for the scope.
class scoped_kind {
public:
    scoped_kind(int schema, qib_mtype_t mtype, const db::kind::entry& e)
        : schema_(schema), mtype_(mtype), saved_(db::kind::of_schema(schema, mtype)) {
        db::kind::enter(schema, mtype, e);
    }
    ~scoped_kind() { db::kind::enter(schema_, mtype_, saved_); }
    scoped_kind(const scoped_kind&) = delete;
    scoped_kind& operator=(const scoped_kind&) = delete;

private:
    int schema_;
    qib_mtype_t mtype_;
    db::kind::entry saved_;
};

// A qib of the test's schema (the parameter).
class ObjTest : public ::testing::TestWithParam<int> {
protected:
    db_test::environment env;
    db_test::qib q{env, GetParam()};
    int schema() const { return GetParam(); }

    // One committed update transaction; the test fails when it does not commit.
    template <class F>
    void txn(F&& body) {
        ASSERT_EQ(q.update(body), DB_OK);
    }
    // A call in its own update transaction that is expected to fail with
    // `result`; returns what the call printed.  The transaction is aborted.
    template <class F>
    std::string failing(F&& body, int result = DB_FAILED) {
        db_test::output_capture cap;
        const int r = q.update(body);
        std::string printed = cap.finish();
        EXPECT_EQ(r, result) << printed;
        return printed;
    }

    // Creates an object in its own transaction.
    tbs_dbid_t create(std::uint32_t n, qib_mtype_t mtype, const char* name = nullptr,
                      tbs_dbid_t type = 0, std::uint32_t info = 0) {
        tbs_dbid_t dbid = 0;
        const tbs_oid_t oid = oid_of(n);
        txn([&](auto s) {
            dbid = db__obj_create_obj<decltype(s)>(q.h, &oid, mtype, name, type, 0, nullptr, info);
        });
        return dbid;
    }

    // The reference count of a string (-1 when it is gone).
    template <class S>
    int refcount(db_strid_t id) {
        return string_refcount<S>(q.h, id);
    }
    template <class S>
    int string_count() {
        int n = 0;
        db::eng e(q.h);
        for (bool on = e.recfrst(S::str::rec); on; on = e.recnext()) ++n;
        return n;
    }
    template <class S>
    int object_count() {
        int n = 0;
        db::eng e(q.h);
        for (bool on = e.recfrst(S::object::rec); on; on = e.recnext()) ++n;
        return n;
    }
    template <class S>
    typename S::object::record object(tbs_dbid_t dbid) {
        db::eng e(q.h);
        e.find_dbid(S::object::dbid, dbid);
        typename S::object::record r{};
        e.recread(&r);
        return r;
    }
};

inline std::string schema_name(const ::testing::TestParamInfo<int>& p) {
    return "schema" + std::to_string(p.param);
}

}  // namespace obj_test
