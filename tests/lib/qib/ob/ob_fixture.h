// Tests of the repository queries: a qib made with the object database's
// fixture, of the schema and at the feature level the test names, opened
// through a handle registered for it, with the transaction starts and ends
// counted and the feature level the repository object reports forced.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "map/map_fixture.h"

namespace ob_test {

struct counts {
    int starts = 0, ends = 0, aborts = 0;
};
extern counts calls;

// (schema, feature level)
using level = std::tuple<int, int>;

class QibTest : public map_test::MapTest, public ::testing::WithParamInterface<level> {
protected:
    void SetUp() override;
    void TearDown() override;

    int schema() const { return std::get<0>(GetParam()); }
    int fl() const { return std::get<1>(GetParam()); }
    bool s80() const { return schema() == DB_SCHEMA_80; }

    // An object made in its own committed transaction of the open q.
    tbs_dbid_t make(qib_mtype_t mtype, const char* name = nullptr,
                    const tbs_fstat_db_t* fstat = nullptr);
    // The repository object (well-known 1) with the qib's oid.
    tbs_dbid_t make_repository();
    // Registers and opens the handle (making the repository object first
    // when the test has not); q is closed for it.
    void open_handle();
    // A change through q while the handle's database is closed; the
    // handle's caches are flushed after it.
    void change(const std::function<int()>& body);

    std::unique_ptr<db_test::qib> q;
    tbs_uuid_t replica{};
    tbs_oid_t qib_oid = map_test::uuid_n(0x100);
    qibinfo* h = nullptr;
    tbs_dbid_t repository = 0;
    unsigned serial = 0x2000;
};

// The parameter's name for test names.
std::string level_name(const ::testing::TestParamInfo<level>& info);

}  // namespace ob_test
