// Test support of the hyperlink modules: two qib databases of the test's
// schema, each with its qib object, so that a hyperlink of one can have an
// end in the other; oids of a chosen oid hash; objects created in a
// transaction of their own; whole listings gathered across calls.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "hlinks/arrow/arrow.h"
#include "obj_fixture.h"

namespace hl_test {

using dbids = std::vector<tbs_dbid_t>;

// An oid whose 32-bit oid hash is `hash`; variants give distinct oids of the
// same hash (variant 0 of hash 0 is the nil oid).  The oid hash adds
// (time_low >> 2) + (time_low >> 22) to a sum of the other fields times
// 0x1ffffffd: time_low = 4 * variant gives the first part, the fields the
// rest.
inline tbs_oid_t oid_with_hash(std::uint32_t hash, std::uint32_t variant) {
    constexpr std::uint32_t k = 0x1ffffffdu;
    std::uint32_t inv = k;  // Newton's iteration for k's inverse modulo 2^32
    for (int i = 0; i < 5; ++i) inv *= 2u - k * inv;
    const std::uint32_t s = (hash - variant) * inv;
    tbs_oid_t o{};
    tbs_uuid_set_time_low(&o, 4u * variant);
    o.clock_seq_hi_and_reserved = static_cast<std::uint8_t>((s >> 26) & 0x3f);
    o.node[5] = static_cast<std::uint8_t>((s >> 20) & 0x3f);
    o.node[4] = static_cast<std::uint8_t>((s >> 16) & 0xf);
    o.node[3] = static_cast<std::uint8_t>((s >> 12) & 0xf);
    o.node[2] = static_cast<std::uint8_t>((s >> 8) & 0xf);
    o.node[1] = static_cast<std::uint8_t>((s >> 4) & 0xf);
    o.node[0] = static_cast<std::uint8_t>(s & 0xf);
    return o;
}

// Two qibs, "a" and "b", of the test's schema.
class two_qibs : public ::testing::TestWithParam<int> {
protected:
    db_test::environment env;
    db_test::qib a{env, GetParam()};
    db_test::qib b{env, GetParam()};
    const tbs_oid_t qa = obj_test::oid_of(0xa0000);
    const tbs_oid_t qb = obj_test::oid_of(0xb0000);
    std::uint32_t next_oid = 1;

    void SetUp() override {
        object(a, QIB_MTYPE_QIB, 0, &qa);
        object(b, QIB_MTYPE_QIB, 0, &qb);
    }

    template <class F>
    void txn(db_test::qib& q, F&& body) {
        ASSERT_EQ(q.update(body), DB_OK);
    }
    // A call in its own update transaction expected to fail with `result`;
    // what it printed.
    template <class F>
    std::string failing(db_test::qib& q, F&& body, int result = DB_FAILED) {
        db_test::output_capture cap;
        const int r = q.update(body);
        std::string printed = cap.finish();
        EXPECT_EQ(r, result) << printed;
        return printed;
    }

    // An object of the metatype in its own transaction (a fresh oid unless
    // one is given); *made gets its oid.
    tbs_dbid_t object(db_test::qib& q, qib_mtype_t mtype, tbs_dbid_t type = 0,
                      const tbs_oid_t* oid = nullptr, tbs_oid_t* made = nullptr) {
        const tbs_oid_t o = oid != nullptr ? *oid : obj_test::oid_of(next_oid++);
        if (made != nullptr) *made = o;
        tbs_dbid_t dbid = 0;
        txn(q, [&](auto s) {
            dbid = db__obj_create_obj<decltype(s)>(q.h, &o, mtype, nullptr, type, 0, nullptr, 0);
        });
        return dbid;
    }
    tbs_oid_t oid_in(db_test::qib& q, tbs_dbid_t dbid) {
        tbs_oid_t oid{};
        EXPECT_EQ(q.read([&](auto s) { db__obj_dbid_to_oid<decltype(s)>(q.h, dbid, &oid); }),
                  DB_OK);
        return oid;
    }
    tbs_dbid_t create_arrow(db_test::qib& q, const db_arrow_info_t& info) {
        tbs_dbid_t arrow = 0;
        txn(q, [&](auto s) { arrow = db__hlink_create_arrow<decltype(s)>(q.h, &info); });
        return arrow;
    }
    db_arrow_info_t arrow_info(db_test::qib& q, tbs_dbid_t arrow) {
        db_arrow_info_t info{};
        EXPECT_EQ(q.read([&](auto s) { db__hlink_get_arrow<decltype(s)>(q.h, arrow, &info); }),
                  DB_OK);
        return info;
    }

    // Every dbid of a listing, and the size of each batch: next(cursor, out, count).
    using listing = std::function<void(db_cursor**, tbs_dbid_t*, int*)>;
    dbids all(db_test::qib& q, int batch, const listing& next,
              std::vector<int>* batches = nullptr) {
        dbids got;
        std::vector<tbs_dbid_t> buf(static_cast<std::size_t>(batch > 0 ? batch : 1));
        db_cursor* c = nullptr;
        int guard = 0;
        do {
            int count = -1;
            EXPECT_EQ(q.read([&](auto) { next(&c, buf.data(), &count); }), DB_OK);
            if (count < 0) break;
            if (batches != nullptr) batches->push_back(count);
            got.insert(got.end(), buf.begin(), buf.begin() + count);
        } while (c != nullptr && ++guard < 100000);
        return got;
    }
    // The arrows of an object in one direction (of one type).
    dbids arrows_of(db_test::qib& q, tbs_dbid_t obj, int direction, tbs_dbid_t type = 0,
                    int batch = 10) {
        return all(q, batch, [&](db_cursor** c, tbs_dbid_t* out, int* n) {
            db::by_schema(q.h->schema_version, [&](auto s) {
                db__hlink_next_obj_arrows<decltype(s)>(q.h, obj, direction, type, c, batch, out, n);
            });
        });
    }
    // Records of a record type in a qib.
    int records(db_test::qib& q, int rec80, int rec54) {
        int n = 0;
        EXPECT_EQ(q.read([&](auto s) {
            db::eng e(q.h);
            for (bool on = e.recfrst(decltype(s)::schema == 80 ? rec80 : rec54); on;
                 on = e.recnext())
                ++n;
        }),
                  DB_OK);
        return n;
    }
};

inline std::string schema_name(const ::testing::TestParamInfo<int>& p) {
    return "schema" + std::to_string(p.param);
}

inline bool same_oid(const tbs_oid_t& x, const tbs_oid_t& y) {
    return tbs_oid_eq(&x, &y) != 0;
}

}  // namespace hl_test
