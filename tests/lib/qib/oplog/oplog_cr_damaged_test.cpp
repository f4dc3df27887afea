// Configuration-record trees over records the database would not let a
// test make: a record that refers back to itself (a damaged database), a
// read failing two levels down, and a record that produced no derived
// objects.  The record reads are stood in from a table.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "broker_env.h"
#include "ks/hash.h"
#include "ks/stg.h"
#include "qib/cr.h"
#include "qib/oplog.h"
#include "tbs/status.h"

namespace fake {

// What one stood-in read hands out: the oids of the derived objects and the dbids of the
// sub-records. Either list may be empty, and subs may name records that are missing, repeated or
// already on the path.
struct record {
    std::vector<tbs_oid_t> oids;
    std::vector<tbs_dbid_t> subs;
};
std::map<tbs_dbid_t, record> records;
std::set<tbs_dbid_t> failing;
// Counts arrays, not reads: a record with both oids and subs adds two, one with neither adds
// nothing.
int outstanding = 0;  // arrays handed out and not given back

tbs_oid_t oid(std::uint8_t n) {
    tbs_oid_t o{};
    std::memset(&o, n, sizeof o);
    return o;
}

}  // namespace fake

tbs_status_t cr_get_cr_info(qibinfo*, tbs_dbid_t cr, tbs_dbid_t* view, tbs_cr_compressed_t** data,
                            tbs_oid_t** oids, int* noids, tbs_dbid_t** subs, int* nsubs,
                            std::uint32_t* word1, std::uint32_t* word2, tbs_cr_dep_hash_t** pairs,
                            int* npairs) {
    // Tested before any out parameter is written or array made, so a failed read leaves the caller
    // nothing to free. It also keeps the operator[] below from adding an empty record for an
    // unknown id.
    if (fake::failing.count(cr) != 0 || fake::records.count(cr) == 0) return TBS_ST_NOT_FOUND;
    const fake::record& r = fake::records[cr];
    *view = 0;
    *data = nullptr;
    *word1 = static_cast<std::uint32_t>(cr);
    *word2 = 0;
    *pairs = nullptr;
    *npairs = 0;
    *noids = static_cast<int>(r.oids.size());
    *oids = nullptr;
    // An empty list goes out as a null pointer with count 0 and is not counted, which matches the
    // null tests in cr_free_cr_info.
    if (!r.oids.empty()) {
        *oids = new tbs_oid_t[r.oids.size()];
        std::copy(r.oids.begin(), r.oids.end(), *oids);
        ++fake::outstanding;
    }
    *nsubs = static_cast<int>(r.subs.size());
    *subs = nullptr;
    if (!r.subs.empty()) {
        *subs = new tbs_dbid_t[r.subs.size()];
        std::copy(r.subs.begin(), r.subs.end(), *subs);
        ++fake::outstanding;
    }
    return TBS_STATUS_OK;
}

// Goes by the pointers alone and ignores the lengths, so a caller must hand back both arrays of a
// read for the count to return to zero.
tbs_status_t cr_free_cr_info(qibinfo*, tbs_cr_compressed_t*, tbs_oid_t* oids, int, tbs_dbid_t* subs,
                             int, tbs_cr_dep_hash_t*, int) {
    if (oids != nullptr) {
        delete[] oids;
        --fake::outstanding;
    }
    if (subs != nullptr) {
        delete[] subs;
        --fake::outstanding;
    }
    return TBS_STATUS_OK;
}

namespace {

class CrDamaged : public ::testing::Test {
protected:
    // The tables are namespace-level and outlive a test, so each test starts by emptying them.
    void SetUp() override {
        fake::records.clear();
        fake::failing.clear();
        fake::outstanding = 0;
    }
    // The leak check for every test here, including those that end in an error.
    void TearDown() override { EXPECT_EQ(fake::outstanding, 0); }
};

// When 3 names 2 again, 4 is already finished while 1, 2 and 3 are still open, so the failure has
// both complete and half-built parts to release.
TEST_F(CrDamaged, ARecordReachedAgainOnItsOwnPathIsAnInternalErrorAndNothingIsLeft) {
    // 1 -> 2 -> 3 -> 2: a cycle below the root; 4 is a sibling built first.
    fake::records[1] = {{fake::oid(1)}, {4, 2}};
    fake::records[2] = {{fake::oid(2)}, {3}};
    fake::records[3] = {{fake::oid(3)}, {2}};
    fake::records[4] = {{fake::oid(4)}, {}};
    // The cycle must be found whether a tree is kept or, with a null tree, the records are only
    // walked.
    for (bool keep : {true, false}) {
        hash_table* table = nullptr;
        qib_oplog_cr_t tree{};
        EXPECT_EQ(oplog_maybe_build_cr_info_punctuated(nullptr, &table, 1, keep ? &tree : nullptr,
                                                       nullptr, nullptr),
                  TBS_ST_ERROR)
            << keep;
        // The table went in null, so on failure the call takes back what it made and the caller
        // has none to delete.
        EXPECT_EQ(table, nullptr);
        EXPECT_EQ(tree.n_subcrs, 0);
        EXPECT_EQ(fake::outstanding, 0);
    }
    // A record naming itself.
    fake::records[5] = {{fake::oid(5)}, {5}};
    hash_table* table = nullptr;
    qib_oplog_cr_t tree{};
    EXPECT_EQ(oplog_build_cr_info(nullptr, &table, 5, &tree), TBS_ST_ERROR);
}

// Record 2 is complete and 3 is open when the read of 4 fails. The read's own TBS_ST_NOT_FOUND
// comes back, not the TBS_ST_ERROR of a cycle.
TEST_F(CrDamaged, AFailingReadTwoLevelsDownFreesWhatWasBuilt) {
    fake::records[1] = {{fake::oid(1)}, {2, 3}};
    fake::records[2] = {{fake::oid(2)}, {}};
    fake::records[3] = {{fake::oid(3)}, {4}};
    fake::records[4] = {{fake::oid(4)}, {}};
    fake::failing.insert(4);
    hash_table* table = nullptr;
    qib_oplog_cr_t tree{};
    EXPECT_EQ(oplog_build_cr_info(nullptr, &table, 1, &tree), TBS_ST_NOT_FOUND);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(tree.subcrs, nullptr);
}

TEST_F(CrDamaged, ARecordWithoutDerivedObjectsIsDescribedInFullEachTime) {
    // 2 produced nothing: no oid to be referred to by.
    fake::records[1] = {{fake::oid(1)}, {2, 2}};
    fake::records[2] = {{}, {}};
    hash_table* table = nullptr;
    qib_oplog_cr_t tree{};
    ASSERT_EQ(oplog_build_cr_info(nullptr, &table, 1, &tree), 0);
    ASSERT_EQ(tree.n_subcrs, 2);
    EXPECT_EQ(tree.subcrs[0].kind, QIB_OPLOG_SUBCR_CR);
    EXPECT_EQ(tree.subcrs[1].kind, QIB_OPLOG_SUBCR_CR);
    long* key = nullptr;
    void* data = nullptr;
    // A lookup gives 0 for a missing key and 1 for a found one. Record 2 was never entered, so its
    // second mention could not become a reference; 1 has an oid and was.
    EXPECT_EQ(hash_int_lookup(table, 2, &key, &data), 0);
    EXPECT_EQ(hash_int_lookup(table, 1, &key, &data), 1);
    oplog_free_cr_info(nullptr, &tree);
    hash_delete_ht(&table);
}

}  // namespace

BROKER_ENV_MAIN()
