// The directory checks on a qib whose role map governs every object, as
// callers the ACL grants and refuses: a checked-out directory version may
// be changed only by a caller who may read it, the write right is refused
// quietly, the search right with the refusal reported.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include <sys/stat.h>

#include "db/db_meta.h"
#include "db/db_obj.h"
#include "db/db_qib.h"
#include "fixture/qib_builder.h"
#include "map/map_fixture.h"
#include "qib/caller.h"
#include "qib/nsdir.h"
#include "tbs/status.h"

namespace {

using namespace ob_test;

constexpr int reader_uid = 61, stranger_uid = 62;

class NsdirAcl : public QibTest {
protected:
    void SetUp() override {
        QibTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // An empty lock-manager configuration: the defaults, without the
        // warning of a missing file in what the calls print.
        const std::string conf = env->product + "/config";
        for (const std::string& d : {conf, conf + "/qib", conf + "/qib/db"})
            ::mkdir(d.c_str(), 0755);
        std::ofstream(conf + "/qib/db/qib_quorl_params").flush();
        b_ = std::make_unique<qib_build::builder>(*q);
        const tbs_dbid_t main_t = b_->brtype("main");
        tbs_dbid_t main = 0;
        dir = b_->element(main_t, 2, "src", 0, &main);
        const tbs_dbid_t view = b_->view(0x611);
        co = b_->object(3);
        tbs_dbid_t ck = 0;
        ASSERT_EQ(q->update([&](auto) {
                      return db_ckout_create(q->h, co, main, -1, view, 0, 0, &ck);
                  }),
                  DB_OK);
        // Directories fall under the file elements' ACL.
        const map_test::secured sec =
            map_test::secure_qib(*q, qib_oid,
                                 {{1, {{0, 0x6000}, {reader_uid, 0x6000}}},
                                  {5, {{reader_uid, 0x60c0}}},
                                  {43, {{reader_uid, 0x2000}}},
                                  {44, {{reader_uid, 0x22000}}}});
        repository = sec.repository;
        ASSERT_EQ(q->update([&](auto) { return db_qib_set_acl_enforcement(q->h, 2); }), DB_OK);
        open_handle();
    }
    void TearDown() override {
        b_.reset();
        QibTest::TearDown();
    }
    // The call as the caller, its status, flag and what it printed.
    struct answer {
        tbs_status_t status;
        int flag;
        std::string out;
    };
    template <class F>
    answer as(int uid, F call) {
        qib_caller_t rec = map_test::caller_of(uid, uid);
        qib_caller_scope scope(&rec);
        answer a{0, -1, ""};
        capture();
        a.status = call(&a.flag);
        a.out = captured();
        return a;
    }
    void expect_clean() {
        EXPECT_EQ(map_db_trans_in_progress(h), 0);
        EXPECT_EQ(h->level, 0);
    }

    std::unique_ptr<qib_build::builder> b_;
    tbs_dbid_t dir = 0, co = 0;
};

TEST_P(NsdirAcl, CheckedOutVersionsForAGrantedAndARefusedCaller) {
    const char* const refusal = "No permission to perform operation \"";
    // Granted: the version may be changed, nothing printed, quiet or not.
    for (int quiet : {0, 1}) {
        const answer a = as(reader_uid, [&](int* w) {
            return nsdir_check_writable(h, co, quiet, w);
        });
        EXPECT_EQ(a.status, 0) << quiet;
        EXPECT_EQ(a.flag, 1) << quiet;
        EXPECT_EQ(a.out.find(refusal), std::string::npos) << a.out;
    }
    // Refused and quiet: 0 with the flag 0, nothing printed.
    answer a = as(stranger_uid, [&](int* w) { return nsdir_check_writable(h, co, 1, w); });
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.flag, 0);
    EXPECT_EQ(a.out.find(refusal), std::string::npos) << a.out;
    // Refused, not quiet: the check's report and 1001.
    a = as(stranger_uid, [&](int* w) { return nsdir_check_writable(h, co, 0, w); });
    EXPECT_EQ(a.status, TBS_ST_ERROR);
    EXPECT_EQ(a.flag, 0);
    EXPECT_NE(a.out.find(refusal), std::string::npos) << a.out;
    EXPECT_EQ(a.out.find("not checked out"), std::string::npos) << a.out;
    expect_clean();
}

TEST_P(NsdirAcl, WriteRefusedQuietlySearchRefusedAloud) {
    const char* const refusal = "No permission to perform operation \"";
    for (const auto& [obj, mtype] : {std::pair<tbs_dbid_t, qib_mtype_t>{dir, 2}, {co, 3},
                                     {dir, 0}, {co, 0}}) {
        SCOPED_TRACE(std::to_string(obj) + " mtype " + std::to_string(mtype));
        answer a = as(reader_uid,
                      [&](int* f) { return nsdir_is_view_writable(h, obj, mtype, f); });
        EXPECT_EQ(a.status, 0);
        EXPECT_EQ(a.flag, 1);
        a = as(reader_uid, [&](int* f) { return nsdir_is_searchable(h, obj, mtype, f); });
        EXPECT_EQ(a.status, 0);
        EXPECT_EQ(a.flag, 1);
        a = as(stranger_uid, [&](int* f) { return nsdir_is_view_writable(h, obj, mtype, f); });
        EXPECT_EQ(a.status, 0);
        EXPECT_EQ(a.flag, 0);
        EXPECT_EQ(a.out.find(refusal), std::string::npos) << a.out;
        a = as(stranger_uid, [&](int* f) { return nsdir_is_searchable(h, obj, mtype, f); });
        EXPECT_EQ(a.status, 0);
        EXPECT_EQ(a.flag, 0);
        EXPECT_NE(a.out.find(refusal), std::string::npos) << a.out;
    }
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Schemas, NsdirAcl, ::testing::Values(level{DB_SCHEMA_80, 8}),
                         level_name);

}  // namespace

BROKER_ENV_MAIN()
