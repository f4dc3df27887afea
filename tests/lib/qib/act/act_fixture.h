// Test support of the activity operations: a qib of legacy activity
// records (metatype 28) with the well-known users, roles and state types
// the decisions name, an activity tree several levels deep, role maps at
// several levels, a process definition and process variables, grown
// through the object database's public calls.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "db/db_activity.h"
#include "db/db_ident.h"
#include "db/db_obj.h"
#include "db/db_process.h"
#include "fixture/qib_builder.h"
#include "qib/act.h"

namespace act_test {

// Schema 54 (legacy activity records) with its feature level forced to 7
// and 8.
inline const auto levels =
    ::testing::Values(ob_test::level{DB_SCHEMA_54, 7}, ob_test::level{DB_SCHEMA_54, 8});

// The world the tests share:
//   R (active; users alice; process definition; maps r1 -> carol, r3 -> carol)
//   +- A (active; users alice, bob; role r1; maps r1 -> alice, r2 -> devs;
//   |  |  variables x = "42", obj -> the object named "R" (activity))
//   |  +- G (active; users alice)
//   |  +- H (active; users nobody (well-known 42))
//   +- B (state type 37; users alice)
//      +- BC (active; users alice)
//   I (isolated, flags 0x18), N (flags 0x08), E (no users), L (a leaf)
struct world {
    tbs_dbid_t none_user = 0, nobody = 0, act_user = 0, stream_user = 0;  // 41 42 59 60
    tbs_dbid_t any_role = 0, nobody_role = 0, assigned_role = 0;          // 43 44 54
    tbs_dbid_t st_draft = 0, st_active = 0, st_39 = 0, st_40 = 0, st_45 = 0;
    tbs_dbid_t draft = 0, active = 0;  // states
    tbs_dbid_t alice = 0, bob = 0, carol = 0, devs = 0;
    tbs_dbid_t r1 = 0, r2 = 0, r3 = 0, unmapped = 0;
    tbs_dbid_t actype = 0;
    tbs_dbid_t R = 0, A = 0, G = 0, H = 0, B = 0, BC = 0, I = 0, N = 0, E = 0, L = 0;
    tbs_dbid_t procdef_owner = 0;
    tbs_uuid_t procdef_uuid{};
};

class ActTest : public qib_build::InfoTest {
protected:
    // The world above, built before open_handle.
    world make_world();
    // An activity named name, child of parent (0: none), in the state, with
    // the users.
    tbs_dbid_t activity(const std::string& name, tbs_dbid_t parent, tbs_dbid_t state,
                        std::vector<tbs_dbid_t> users, std::uint32_t flags = 0,
                        tbs_dbid_t role = 0);
    // n children of the parent in one transaction, named prefix + index.
    std::vector<tbs_dbid_t> children(tbs_dbid_t parent, int n, const std::string& prefix,
                                     tbs_dbid_t state);
    // Makes the qib a jov project qib (kind 2).
    void make_jov_project_qib();
    // What the call printed and logged.
    std::string printed(const std::function<void()>& call);

    // A well-known object of the meta-type at the index.
    tbs_dbid_t well_known(qib_mtype_t mtype, const std::string& name, int index,
                          tbs_dbid_t type = 0);

    tbs_dbid_t actype_ = 0;
};

}  // namespace act_test
