// The class of every public call on users, work entries, role maps,
// domains, policies, role maps' effective ACLs, permissions, repository
// settings, view associations and the credential-checked lookups, on a qib
// whose owner is not root: every call but the bare free calls takes the
// owner's ids first (a switch that cannot be made answers 1 with its
// message before anything else), each comes back to root, and each keeps
// the transaction rule of its class.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "calls_fixture.h"
#include "owner_fixture.h"
#include "db/db_ident.h"
#include "db/db_qib.h"
#include "db/db_security.h"
#include "security_fixture.h"

namespace {

using testing::HasSubstr;

// Sorts each public call by how it treats transactions, which decides the tests its row goes
// through. An update call runs inside the caller's update transaction; a read call opens a read
// transaction on the objects area and leaves it open. Free and bare calls need no transaction and
// open none, but a bare call also skips the switch to the owner's ids. A quick call refuses inside
// a transaction and otherwise runs in its own. The table in calls() pairs calls with classes,
// of_class() filters it, and the fixture's run() makes one call and checks the process afterwards.
enum class cls { update, read, free, bare, quick };

// One row of the table. The call takes nothing but the handle, so its other arguments are fixed in
// the lambda; the name labels traces and the root check.
struct named_call {
    const char* name;
    cls kind;
    std::function<int(db_handle*)> call;
};

// Used wherever a call wants an object, whatever its kind. The qib must never come to hold this
// dbid: the quick test expects DB_NO_SUCH_DBID for it.
constexpr tbs_dbid_t MISSING = 0x1ff00000;

// Arguments that name nothing in the test's qib, or ask for nothing: the
// class decides before them, and the calls answer without ending the
// process.  The scans' token is reset before each scan and closed after.
std::uint32_t token = 0;
// These live at namespace scope so that the lambdas can write to them without captures. Rows share
// them, so a row starts from whatever an earlier one left.
std::uint32_t u32 = 0;
std::int32_t i32 = 0;
int n_out = 0;
tbs_dbid_t d_out = 0;
// Four entries, because db_role_next_map_entries asks for a batch of 2 and is given two arrays,
// dbids and dbids + 2. A larger batch there needs a larger array here.
tbs_dbid_t dbids[4];
tbs_dbid_t* list_out = nullptr;
char* bytes_out = nullptr;
// Handed over together with sizeof text, so the limit follows when the array is resized.
char text[16];
qib_image_kind_t image_kind = 0;
// Starts zeroed because db_user_free_info is also handed it when no get call has filled it, as
// when the free-call test runs alone.
qib_user_info_t user_info{};
qib_domain_info_t domain_info{};
// Shared by db_policy_get_info and both effective ACL reads, and handed to two of the bare free
// calls. It starts zeroed so that freeing before a read finds no array.
db_policy_info_t policy_info{};
qib_rolemap_info_t rolemap_info{};
// The getter's output and the setter's input at once, as are pqib and twin below.
credutl_sid_credentials_t owner{};
db_qib_jov_pqib_info_t pqib{};
qib_evil_twin_info_t twin{3, 1};
// Two entries, matching the batch of 2 that both association listings ask for.
qib_jov_view_assoc_t assocs[2];
tbs_fstat_db_t fstat{};
const db_eacl_query_t sid_query{nullptr, nullptr, nullptr};
const db_eacl_query_whole_t whole_query{nullptr, nullptr, nullptr};
const sec_test::caller someone(100, 7);
// Must stay below someone, whose credentials it takes: objects at namespace scope within one
// source file are initialized in the order they are declared.
const credutl_sid_credentials_t sid = someone.sid_credentials();
const tbs_sid_acl_id_t id = sec_test::user(100);

// Builds the table afresh and returns it by value, in a fixed order. A call without a row here is
// covered by none of the class tests, and the class in its row alone decides which of them it
// meets.
std::vector<named_call> calls() {
    const auto U = cls::update, R = cls::read, F = cls::free, B = cls::bare, Q = cls::quick;
    // The inputs are static because the lambdas use them without a capture and run after this
    // function has returned; an automatic variable would be gone by then.
    static const qib_user_info_t nobody{const_cast<char*>("n"), const_cast<char*>(""), 0, nullptr};
    static const qib_domain_info_t domain{const_cast<char*>("d")};
    static const db_policy_info_t no_acls{nullptr, 0};
    static const qib_rolemap_info_t no_bindings{0, nullptr};
    // Made once, when calls() first runs, so each table built in this process hands
    // db_obj_create_with_security the same oid.
    static const tbs_oid_t oid = calls_test::fresh_oid();
    return {
        // Users, work entries, role maps, domains.
        {"db_user_set_info", U, [](db_handle* h) { return db_user_set_info(h, MISSING, &nobody); }},
        {"db_user_get_info", R,
         [](db_handle* h) { return db_user_get_info(h, MISSING, &user_info); }},
        {"db_user_free_info", F, [](db_handle* h) { return db_user_free_info(h, &user_info); }},
        {"db_user_set_image", U,
         [](db_handle* h) { return db_user_set_image(h, MISSING, 1, "x", 1); }},
        {"db_user_get_image", R,
         [](db_handle* h) { return db_user_get_image(h, MISSING, &image_kind, &bytes_out, &i32); }},
        {"db_user_free_image", F, [](db_handle* h) { return db_user_free_image(h, nullptr); }},
        {"db_user_lookup_login_name", R,
         [](db_handle* h) { return db_user_lookup_login_name(h, 0, "x", &d_out); }},
        {"db_user_lookup_identity", R,
         [](db_handle* h) { return db_user_lookup_identity(h, 0, "x", &d_out); }},
        {"db_work_create_entry", U,
         [](db_handle* h) { return db_work_create_entry(h, MISSING, MISSING, MISSING, &d_out); }},
        {"db_work_delete_entry", U, [](db_handle* h) { return db_work_delete_entry(h, MISSING); }},
        {"db_work_get_entry", R,
         [](db_handle* h) { return db_work_get_entry(h, MISSING, &d_out, &d_out, &d_out); }},
        {"db_work_next_entries", R,
         [](db_handle* h) {
             // An assignment yields the variable itself, so &(token = 0) resets the token and
             // passes its address in one argument, before the call is entered.
             return db_work_next_entries(h, 0, 0, 0, &(token = 0), 2, dbids, &n_out);
         }},
        {"db_role_set_map", U,
         [](db_handle* h) { return db_role_set_map(h, MISSING, MISSING, 0, nullptr); }},
        {"db_role_get_map", R,
         [](db_handle* h) { return db_role_get_map(h, MISSING, MISSING, &list_out, &i32); }},
        {"db_role_free_map", F, [](db_handle* h) { return db_role_free_map(h, nullptr, 0); }},
        {"db_role_delete_map", U, [](db_handle* h) { return db_role_delete_map(h, MISSING, 0); }},
        {"db_role_next_map_entries", R,
         [](db_handle* h) {
             // The batch of 2 splits dbids in halves: entries 0 and 1 serve the first list, 2 and
             // 3 the second.
             return db_role_next_map_entries(h, 0, &(token = 0), 2, dbids, dbids + 2, &n_out);
         }},
        {"db_role_get_users", R,
         [](db_handle* h) { return db_role_get_users(h, MISSING, MISSING, &list_out, &i32); }},
        {"db_role_free_users", F, [](db_handle* h) { return db_role_free_users(h, nullptr, 0); }},
        {"db_domain_set_info", U,
         [](db_handle* h) { return db_domain_set_info(h, MISSING, &domain); }},
        {"db_domain_get_info", R,
         [](db_handle* h) { return db_domain_get_info(h, MISSING, &domain_info); }},
        {"db_domain_free_info", F, [](db_handle* h) { return db_domain_free_info(h, nullptr); }},
        // Policies, role maps, effective ACLs.
        {"db_policy_set_info", U,
         [](db_handle* h) { return db_policy_set_info(h, MISSING, &no_acls, &u32, &d_out); }},
        {"db_policy_get_info", R,
         [](db_handle* h) {
             return db_policy_get_info(h, MISSING, &(token = 0), &policy_info, 1);
         }},
        {"db_policy_free_data", B,
         [](db_handle* h) { return db_policy_free_data(h, &policy_info); }},
        {"db_rolemap_set_info", U,
         [](db_handle* h) { return db_rolemap_set_info(h, MISSING, &no_bindings, &u32); }},
        {"db_rolemap_set_policy", U,
         [](db_handle* h) { return db_rolemap_set_policy(h, MISSING, MISSING, &u32); }},
        {"db_rolemap_get_info", R,
         [](db_handle* h) {
             return db_rolemap_get_info(h, MISSING, &(token = 0), &rolemap_info, 0);
         }},
        {"db_rolemap_free_data", B,
         [](db_handle* h) { return db_rolemap_free_data(h, &rolemap_info); }},
        {"db_effective_acl_get_info", R,
         [](db_handle* h) {
             return db_effective_acl_get_info(h, MISSING, &(token = 0), &policy_info, 0,
                                              &sid_query);
         }},
        {"db_effective_acl_get_info_whole", R,
         [](db_handle* h) {
             return db_effective_acl_get_info_whole(h, MISSING, &(token = 0), &policy_info, 0,
                                                    &whole_query);
         }},
        {"db_effective_acl_free_data", B,
         [](db_handle* h) { return db_effective_acl_free_data(h, &policy_info); }},
        {"db_policy_get_rolemaps", R,
         [](db_handle* h) {
             return db_policy_get_rolemaps(h, MISSING, &(token = 0), 2, dbids, &u32);
         }},
        {"db_rolemap_get_eacl", R, [](db_handle* h) { return db_rolemap_get_eacl(h, 0, &d_out); }},
        {"db_rolemap_next_objs", R,
         [](db_handle* h) {
             return db_rolemap_next_objs(h, MISSING, 0, &(token = 0), 2, dbids, &u32);
         }},
        // Permissions, secured creation, object role maps, principals.
        {"db_obj_get_permission", R,
         [](db_handle* h) { return db_obj_get_permission(h, MISSING, &sid, &u32); }},
        {"db_obj_get_permission_whole", R,
         [](db_handle* h) { return db_obj_get_permission_whole(h, MISSING, someone.get(), &u32); }},
        {"db_obj_check_permission", R,
         [](db_handle* h) { return db_obj_check_permission(h, MISSING, 8, &sid, 1, &u32); }},
        {"db_obj_check_permission_whole", R,
         [](db_handle* h) {
             return db_obj_check_permission_whole(h, MISSING, 8, someone.get(), 1, &u32);
         }},
        {"db_obj_create_with_security", U,
         [](db_handle* h) {
             return db_obj_create_with_security(h, &oid, QIB_MTYPE_FILE_ELEM, "", 0, 0, nullptr,
                                                MISSING, &d_out);
         }},
        {"db_obj_assoc_rolemap", U,
         [](db_handle* h) { return db_obj_assoc_rolemap(h, MISSING, MISSING); }},
        {"db_obj_get_rolemap", R,
         [](db_handle* h) { return db_obj_get_rolemap(h, MISSING, &d_out); }},
        {"db_next_objs_visible", R,
         [](db_handle* h) {
             return db_next_objs_visible(h, QIB_MTYPE_POLICY, &(token = 0), 2, &sid, 1, dbids,
                                         &u32);
         }},
        {"db_next_objs_visible_whole", R,
         [](db_handle* h) {
             return db_next_objs_visible_whole(h, QIB_MTYPE_POLICY, &(token = 0), 2, someone.get(),
                                               1, dbids, &u32);
         }},
        {"db_obj_set_default_rolemap", U,
         [](db_handle* h) {
             // Takes a token as the listings do, yet belongs to the update class: it has to run in
             // the caller's update transaction.
             return db_obj_set_default_rolemap(h, QIB_MTYPE_FILE_ELEM, &(token = 0), &u32);
         }},
        {"db_security_principal_get_policies", R,
         [](db_handle* h) {
             return db_security_principal_get_policies(h, id, nullptr, 0, 0, &list_out, &u32);
         }},
        {"db_security_principal_get_policies_whole", R,
         [](db_handle* h) {
             return db_security_principal_get_policies_whole(h, id, nullptr, 0, 0, &list_out, &u32);
         }},
        {"db_security_principal_get_rolemaps", R,
         [](db_handle* h) {
             return db_security_principal_get_rolemaps(h, id, nullptr, 0, 0, &list_out, &u32);
         }},
        {"db_security_principal_get_rolemaps_whole", R,
         [](db_handle* h) {
             return db_security_principal_get_rolemaps_whole(h, id, nullptr, 0, 0, &list_out, &u32);
         }},
        {"db_security_principal_free_list", F,
         [](db_handle* h) { return db_security_principal_free_list(h, nullptr); }},
        // Repository settings.
        {"db_qib_get_acl_enforcement", R,
         [](db_handle* h) { return db_qib_get_acl_enforcement(h, &i32); }},
        {"db_qib_set_acl_enforcement", U,
         [](db_handle* h) { return db_qib_set_acl_enforcement(h, 1); }},
        {"db_qib_get_min_client_fl", R,
         [](db_handle* h) { return db_qib_get_min_client_fl(h, &i32); }},
        {"db_qib_set_min_client_fl", U,
         [](db_handle* h) { return db_qib_set_min_client_fl(h, 5); }},
        {"db_qib_get_qib_owner", R, [](db_handle* h) { return db_qib_get_qib_owner(h, &owner); }},
        {"db_qib_set_qib_owner", U, [](db_handle* h) { return db_qib_set_qib_owner(h, &owner); }},
        {"db_qib_delete_qib_owner", U, [](db_handle* h) { return db_qib_delete_qib_owner(h); }},
        {"db_qib_get_jov_pqib_info", R,
         [](db_handle* h) { return db_qib_get_jov_pqib_info(h, &pqib); }},
        {"db_qib_set_jov_pqib_info", U,
         [](db_handle* h) { return db_qib_set_jov_pqib_info(h, &pqib); }},
        {"db_qib_evil_twin_get_info", R,
         [](db_handle* h) { return db_qib_evil_twin_get_info(h, &twin); }},
        {"db_qib_evil_twin_set_info", U,
         [](db_handle* h) { return db_qib_evil_twin_set_info(h, &twin); }},
        // View associations and well-known types.
        {"db_obj_get_wkobj_type", R,
         [](db_handle* h) {
             qib_wkobj_t w = 0;
             return db_obj_get_wkobj_type(h, MISSING, &w);
         }},
        {"db_jov_view_set_stream", U,
         [](db_handle* h) { return db_jov_view_set_stream(h, MISSING, MISSING); }},
        {"db_jov_view_get_stream", R,
         [](db_handle* h) { return db_jov_view_get_stream(h, MISSING, &d_out); }},
        {"db_jov_view_remove_stream", U,
         [](db_handle* h) { return db_jov_view_remove_stream(h, MISSING); }},
        {"db_jov_view_set_activity", U,
         [](db_handle* h) { return db_jov_view_set_activity(h, MISSING, MISSING); }},
        {"db_jov_view_get_activity", R,
         [](db_handle* h) { return db_jov_view_get_activity(h, MISSING, &d_out); }},
        {"db_jov_view_remove_activity", U,
         [](db_handle* h) { return db_jov_view_remove_activity(h, MISSING); }},
        {"db_jov_view_get_all_activity_assocs", R,
         [](db_handle* h) {
             return db_jov_view_get_all_activity_assocs(h, &(token = 0), 2, assocs, &n_out);
         }},
        {"db_jov_view_get_all_stream_assocs", R,
         [](db_handle* h) {
             return db_jov_view_get_all_stream_assocs(h, &(token = 0), 2, assocs, &n_out);
         }},
        // Evil twins and credential-checked lookups.
        {"db_ns_find_evil_twins", R,
         [](db_handle* h) {
             // One array serves all five lists, which is enough for a batch of 1; the entries
             // overwrite one another, and no test looks at them.
             return db_ns_find_evil_twins(h, 0, 0, &(token = 0), 1, dbids, dbids, dbids, dbids,
                                          dbids);
         }},
        {"db_obj_get_name_cred", R,
         [](db_handle* h) {
             return db_obj_get_name_cred(h, MISSING, 0, sizeof text, &sid, 1, text);
         }},
        {"db_obj_get_name_whole_cred", R,
         [](db_handle* h) {
             return db_obj_get_name_whole_cred(h, MISSING, 0, sizeof text, someone.get(), 1, text);
         }},
        {"db_obj_get_name_cred_quick", Q,
         [](db_handle* h) {
             // Same arguments as db_obj_get_name_cred. The transaction rule is what differs: this
             // one refuses inside a transaction instead of using the open one.
             return db_obj_get_name_cred_quick(h, MISSING, 0, sizeof text, &sid, 1, text);
         }},
        {"db_obj_get_name_whole_cred_quick", Q,
         [](db_handle* h) {
             return db_obj_get_name_whole_cred_quick(h, MISSING, 0, sizeof text, someone.get(), 1,
                                                     text);
         }},
        {"db_obj_resolve_name_cred", R,
         [](db_handle* h) {
             // This lookup goes by name, so MISSING cannot serve; a name meant to match nothing
             // takes its place.
             return db_obj_resolve_name_cred(h, QIB_MTYPE_FILE_ELEM, "nothing", &sid, 1, &d_out);
         }},
        {"db_obj_resolve_name_whole_cred", R,
         [](db_handle* h) {
             return db_obj_resolve_name_whole_cred(h, QIB_MTYPE_FILE_ELEM, "nothing", someone.get(),
                                                   1, &d_out);
         }},
        {"db_obj_get_fstat_db_cred", R,
         [](db_handle* h) { return db_obj_get_fstat_db_cred(h, MISSING, 0, &sid, 1, &fstat); }},
        {"db_obj_get_fstat_db_whole_cred", R,
         [](db_handle* h) {
             return db_obj_get_fstat_db_whole_cred(h, MISSING, 0, someone.get(), 1, &fstat);
         }},
    };
}

// Keeps the table's order, so the rows of a class come out in the same sequence each time.
std::vector<named_call> of_class(cls kind) {
    std::vector<named_call> out;
    // The loop holds the temporary table until it ends, so moving rows out of it takes nothing
    // from a table anyone else uses.
    for (named_call& c : calls())
        if (c.kind == kind) out.push_back(std::move(c));
    return out;
}

// Adds the helper through which the tests make calls in their own process, so that the return to
// root is checked and the token closed whichever test makes the call. The death tests bypass it.
class AccessCallClasses : public owner_test::owned_qib {
protected:
    // Runs a call quietly; the process is root again afterwards.
    int run(const named_call& c) {
        // The capture spans the call alone. It is finished before expect_root, so a failure
        // reported there does not end up in last_output.
        db_test::output_capture cap;
        const int r = c.call(q->h);
        last_output = cap.finish();
        expect_root(c.name);
        // Done after scans and other calls alike, and before another row sets token to 0, which
        // would lose the only hold on a scan still open.
        db_cursor_close(q->h, &token);
        return r;
    }
    // Replaced by each run, so it has to be examined before the next call.
    std::string last_output;
};

// No transaction is open here, so an update call that looked at its transaction first would end
// the process, as the death test below shows. Getting DB_FAILED and the setegid message instead
// proves that the switch comes first.
TEST_F(AccessCallClasses, EveryFramedCallTakesTheOwnersIdsBeforeAnythingElse) {
    db_handle* h = q->h;
    h->owner_gid = -1;  // no group id the system takes
    for (const named_call& c : calls()) {
        SCOPED_TRACE(c.name);
        const int r = run(c);
        if (c.kind == cls::bare) {
            // No frame: nothing to switch, nothing refused.
            EXPECT_EQ(r, DB_OK);
            EXPECT_EQ(last_output, "");
        } else {
            EXPECT_EQ(r, DB_FAILED);
            EXPECT_THAT(last_output, HasSubstr("setegid to qib_owner"));
        }
        // Holds for the read calls too: one that is refused at the switch must not have opened its
        // transaction.
        EXPECT_EQ(h->trans_kind, DB_TK_NONE);
    }
    // Restored so that whatever uses the handle after the loop can switch to the owner again.
    h->owner_gid = static_cast<int>(owner_test::test_gid);
}

// The results are ignored, since the arguments name nothing and many calls fail; the transaction
// has to be open either way.
TEST_F(AccessCallClasses, ReadCallsOpenAReadTransactionOnTheObjectsAndLeaveItOpen) {
    for (const named_call& c : of_class(cls::read)) {
        SCOPED_TRACE(c.name);
        // Each row must start without a transaction, or the checks below would see the previous
        // row's and prove nothing.
        ASSERT_EQ(q->h->trans_kind, DB_TK_NONE);
        run(c);
        // Three of the read rows use policy_info. Freeing it after each row keeps the next of them
        // from writing over an array still held.
        db_policy_free_data(q->h, &policy_info);  // the policy read's (empty) array
        EXPECT_EQ(q->h->trans_kind, DB_TK_READ);
        EXPECT_EQ(q->h->trans_area, DB_AREA_OBJECTS);
        EXPECT_EQ(db_end_trans(q->h), DB_OK);
    }
}

// One transaction spans all the rows, so a call that ended it would also upset the rows after it.
TEST_F(AccessCallClasses, UpdateCallsRunInTheCallersUpdateTransaction) {
    ASSERT_EQ(db_start_trans(q->h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    for (const named_call& c : of_class(cls::update)) {
        SCOPED_TRACE(c.name);
        run(c);
        // Checked whatever the call answered: a failure must leave the caller's transaction open
        // as much as a success does.
        EXPECT_EQ(q->h->trans_kind, DB_TK_UPDATE);
    }
    // Some rows do take effect, such as setting the minimum client level to 5. The abort drops
    // them, and the check then has to find nothing wrong in the qib.
    EXPECT_EQ(db_abort_trans(q->h), DB_OK);
    EXPECT_EQ(q->check(), "");
}

// Unlike the read and update tests, this one checks results: a free call handed null or an empty
// record must answer DB_OK.
TEST_F(AccessCallClasses, FreeCallsNeedNoTransactionAndOpenNone) {
    for (cls kind : {cls::free, cls::bare}) {
        for (const named_call& c : of_class(kind)) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(run(c), DB_OK);
            EXPECT_EQ(q->h->trans_kind, DB_TK_NONE);
        }
    }
    // Inside a transaction on the other area, too.
    ASSERT_EQ(db_start_trans(q->h, DB_TRANS_READ, DB_AREA_DO_LINKS), DB_OK);
    // A read call would end the process in a transaction on this area; a free call has to succeed
    // without looking at it.
    for (const named_call& c : of_class(cls::free)) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c), DB_OK);
    }
    EXPECT_EQ(db_end_trans(q->h), DB_OK);
}

// Each row is run twice, first inside a read transaction and then without one, because the two
// answers differ: DB_FAILED, then DB_NO_SUCH_DBID.
TEST_F(AccessCallClasses, QuickCallsRefuseInsideATransactionAndLeaveItAlone) {
    for (const named_call& c : of_class(cls::quick)) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(db_start_trans(q->h, DB_TRANS_READ, DB_AREA_OBJECTS), DB_OK);
        EXPECT_EQ(run(c), DB_FAILED);
        EXPECT_EQ(q->h->trans_kind, DB_TK_READ);
        EXPECT_EQ(db_end_trans(q->h), DB_OK);
        // Outside one it runs in its own; the missing object is an input
        // dbid, and the transaction the failure leaves is the caller's.
        EXPECT_EQ(run(c), DB_NO_SUCH_DBID);
        // Clears what the failure left, so that the db_start_trans at the top of the next round
        // finds no transaction open.
        db_end_trans(q->h);
    }
}

using AccessCallClassesDeath = AccessCallClasses;

// Each call of the class, made inside a read transaction on the area,
// ends the process with the internal-error report.
void expect_each_dies(db_handle* h, cls kind, int area) {
    // In this style gtest starts the test program again for each death check and runs the test up
    // to that point. The loop must therefore reach the same row in the child, which the table's
    // fixed order ensures.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const named_call& c : of_class(kind)) {
        SCOPED_TRACE(c.name);
        // The statement runs in the child process, so the transaction it starts never shows on
        // this process's handle and needs no ending. The call is made directly because run() would
        // capture the report that has to be matched on standard error.
        EXPECT_DEATH(
            {
                db_start_trans(h, DB_TRANS_READ, area);
                c.call(h);
            },
            "Internal error in");
    }
}

// The area is the right one here; the transaction's kind is wrong, being read instead of update.
TEST_F(AccessCallClassesDeath, UpdateCallsWithoutTheirUpdateTransactionEndTheProcess) {
    expect_each_dies(q->h, cls::update, DB_AREA_OBJECTS);
}

// Here the kind fits and the area is wrong, the reverse of the update case.
TEST_F(AccessCallClassesDeath, ReadCallsInsideATransactionOnTheOtherAreaEndTheProcess) {
    expect_each_dies(q->h, cls::read, DB_AREA_DO_LINKS);
}

}  // namespace
