// Changing an event of a branch whose type is a local copy of a global
// branch type: the lock on the global type, in the administrative qib,
// stops it as a lock on the type itself would.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "db/db_admin.h"
#include "db/db_obj.h"
#include "fixture/multi_qib.h"
#include "ks/credutl_sid.h"
#include "qib/acc.h"
#include "qib/caller.h"
#include "qib/map.h"
#include "qib/type.h"
#include "qib/utl.h"
#include "qib/utl_lock.h"
#include "tbs/status.h"

namespace {

constexpr qib_op_t OP_CHEVENT = 44;

class AdminGlobal : public multi_qib::MultiQibTest {
protected:
    void SetUp() override {
        MultiQibTest::SetUp();
        // The database's lock manager reads its sizes from the product's
        // configuration; an empty file takes the defaults quietly.
        const std::string conf = env->product + "/config";
        for (const std::string& d : {conf, conf + "/qib", conf + "/qib/db"})
            ::mkdir(d.c_str(), 0755);
        std::ofstream(conf + "/qib/db/qib_quorl_params").flush();
        acc_empty_lock_objs();
        acc_set_flush_lock_cache(1);
        acc_clear_type_locked();
        make_qibs(2);
        for (auto& o : qibs) gdef.push_back(o.b->type(16, "global_def"));
        qibs[0].b->well_known(TYPE_WK_GLOBAL_HLTYPE, gdef[0]);
        locked_local = copy_of("frozen", true);
        free_local = copy_of("open", false);
        tbs_dbid_t main = 0;
        qibs[0].b->element(locked_local, 5, "f", 0, &main);
        frozen_event = qibs[0].b->event(main, 0, 1, 100, 0);
        qibs[0].b->element(free_local, 5, "g", 0, &main);
        open_event = qibs[0].b->event(main, 0, 1, 100, 0);
        open_handles();
        h = qibs[0].h;
        // The qib owner as the storage server would give it.
        h->owner_sid.user_sid = credutl_uid_to_sid(33);
        h->owner_sid.group_sid = credutl_gid_to_sid(33);
    }
    void TearDown() override {
        acc_empty_lock_objs();
        acc_clear_type_locked();
        MultiQibTest::TearDown();
    }
    void set_info(int i, tbs_dbid_t obj, std::uint32_t flags) {
        ASSERT_EQ(
            qibs[i].q->update([&](auto) { return db_obj_set_info(qibs[i].q->h, obj, flags); }),
            DB_OK);
    }
    // A local copy in qib 0 of a global branch type of qib 1, locked there
    // when asked.
    tbs_dbid_t copy_of(const std::string& name, bool locked) {
        const tbs_dbid_t local = qibs[0].b->brtype(name);
        const tbs_dbid_t global = qibs[1].b->brtype(name);
        set_info(0, local, TYPE_FLAG_LOCAL_COPY);
        set_info(1, global, TYPE_FLAG_GLOBAL);
        hyperlink(gdef, 0, local, 1, global);
        if (locked) {
            const qib_lock_info_t info{0, nullptr, 0};
            EXPECT_EQ(qibs[1].q->update(
                          [&](auto) { return db_obj_set_lock(qibs[1].q->h, global, &info, 0); }),
                      DB_OK);
        }
        return local;
    }
    tbs_status_t chevent(tbs_dbid_t event, std::string* out) {
        qib_caller_t who = map_test::caller_of(0, 0, 1);
        qib_caller_scope scope(&who);
        capture();
        const tbs_status_t st = acc_check_chevent(h, event);
        *out = captured();
        return st;
    }

    std::vector<tbs_dbid_t> gdef;
    tbs_dbid_t locked_local = 0, free_local = 0, frozen_event = 0, open_event = 0;
    qibinfo* h = nullptr;
};

TEST_F(AdminGlobal, TheGlobalTypesLockStopsChangesOfEventsOnBranchesOfItsLocalCopy) {
    std::string out;
    EXPECT_EQ(chevent(frozen_event, &out), ACC_ST_LOCKED);
    EXPECT_EQ(out, "noname: Error: Lock on global branch type \"frozen\" (in QIB " +
                       std::string(map_get_any_qib_name(qibs[1].h)) + ") prevents operation \"" +
                       utl_op_to_long_str(OP_CHEVENT) + "\".\n");
    EXPECT_EQ(chevent(open_event, &out), 0) << out;
    EXPECT_EQ(out, "");
    EXPECT_EQ(open_transactions(), 0);
}

}  // namespace

BROKER_ENV_MAIN()
