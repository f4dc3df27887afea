// Activity roles and role maps: an activity's bindings, the users that hold
// a role on it, the roles mapped by it and its ancestors, and the decision
// whether a user holds a role.
#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "act_internal.h"
#include "db/db_ident.h"
#include "qib/limits.h"
#include "qib/map_db.h"
#include "qib/ob.h"
#include "qib/obj.h"
#include "tbs/status.h"

using namespace act_internal;

namespace {

// Reads role bindings and their users, collects the roles mapped along an activity's parent chain,
// and decides from these whether a user holds a role. The two list reads share read_list and
// differ only in the database calls they pass in; their heap results go back through free_list.
// The inherited read drains act_next_mapped_roles for each activity on the chain, and
// act_user_has_role consults that result before it asks for the users. Nested calls run inside the
// outer call's read frame, and results are published only after that frame has ended.
constexpr const char* source = "lib/qib/src/act/act_role.cpp";

// A binding or a user list of the database: handed over on the heap, else
// copied into the area and released at once.
template <class Get, class Free>
tbs_status_t read_list(qibinfo* qibh, const char* op, tbs_dbid_t activity, tbs_dbid_t role,
                       stg_area area, tbs_dbid_t** out, int* count, Get&& get, Free&& release) {
    if (out != nullptr) *out = nullptr;
    if (count != nullptr) *count = 0;
    if (qibh == nullptr || activity == 0 || role == 0 || area == STG_AREA_NULL || out == nullptr ||
        count == nullptr)
        return bad_args(op, source, __LINE__);
    qib_info::read_frame f(qibh, ACT_SUBSYS, op, source);
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    // Both ids are checked before the database is asked, the activity first, so when both are
    // wrong the activity is the one reported.
    if ((st = f.check(activity, ACTIVITY, __LINE__)) != TBS_STATUS_OK ||
        (st = f.check(role, ROLE, __LINE__)) != TBS_STATUS_OK)
        return st;
    tbs_dbid_t* got = nullptr;
    std::int32_t n = 0;
    const int r = get(f.dbh(), &got, &n);
    if (r == DB_NOT_FOUND) return f.quiet(r, __LINE__);
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    // On the heap the caller receives the database layer's own block, which is why free_list hands
    // it back to that layer. For another area the block is released right after copying, before
    // the copy is tested, so exhaustion does not leave it behind.
    if (area != STG_AREA_HEAP) {
        tbs_dbid_t* copy = copy_words(area, got, n);
        release(f.dbh(), got, n);
        if (copy == nullptr) return f.fail(TBS_ST_ENOMEM, __LINE__);
        got = copy;
    }
    // The frame is over at this point, so the handle needed to give back a heap list is fetched
    // anew instead of taken from f. A copy in another area needs no release.
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) {
        db_handle* dbh = nullptr;
        if (area == STG_AREA_HEAP && map_get_dbh(qibh, 1, 0, &dbh) == TBS_STATUS_OK)
            release(dbh, got, n);
        return st;
    }
    *out = got;
    *count = n;
    return TBS_STATUS_OK;
}

// Gives a list back to the database layer that allocated it. There is no area argument, so this
// fits only lists read with STG_AREA_HEAP; a copy made in another area is not a block of that
// layer and must not come here.
template <class Free>
tbs_status_t free_list(qibinfo* qibh, const char* op, tbs_dbid_t* list, int count, Free&& release) {
    if (qibh == nullptr || list == nullptr) return bad_args(op, source, __LINE__);
    db_handle* dbh = nullptr;
    const tbs_status_t st = map_get_dbh(qibh, 1, 0, &dbh);
    if (st != TBS_STATUS_OK) return st;
    const int r = release(dbh, list, count);
    return r == DB_OK ? TBS_STATUS_OK : map_db_report_error(qibh, r);
}

// A growable array (ks/stg.h) of the words in the area; null on exhaustion.
tbs_dbid_t* growable(stg_area area, const std::vector<tbs_dbid_t>& words) {
    // The capacity is the larger of one batch and the number of words, so a short list still gets
    // room for a whole batch and a long one fits entirely.
    const auto capacity =
        static_cast<std::uint32_t>(std::max<std::size_t>(ACT_INH_ROLES_BATCH, words.size()));
    auto* a = static_cast<tbs_dbid_t*>(stg_array_create(area, sizeof(tbs_dbid_t), capacity));
    if (a != nullptr && !words.empty())
        std::memcpy(a, words.data(), words.size() * sizeof(tbs_dbid_t));
    return a;
}

// Each name has its own buffer because both are needed in the same message; with a shared one the
// second name could overwrite the first.
void print_no_role(qibinfo* qibh, tbs_dbid_t user, tbs_dbid_t role) {
    char u[ACT_NAME_SIZE], r[ACT_NAME_SIZE];
    imsg_print(IMSG_ERROR, &_act_qib_msg_table, ACT_MSG_NO_ASSIGNED_ROLE,
               get_print_name(qibh, user, sizeof u, u), get_print_name(qibh, role, sizeof r, r));
}

}  // namespace

// An activity without a binding for the role ends in read_list's quiet exit and leaves the outputs
// null and 0. Use act_has_role_map where absence should be a plain answer.
tbs_status_t act_get_role_map(qibinfo* qibh, tbs_dbid_t activity, tbs_dbid_t role, stg_area area,
                              tbs_dbid_t** principals, int* count) {
    return read_list(
        qibh, "act_get_role_map", activity, role, area, principals, count,
        [&](db_handle* dbh, tbs_dbid_t** got, std::int32_t* n) {
            return db_role_get_map(dbh, activity, role, got, n);
        },
        [](db_handle* dbh, tbs_dbid_t* got, std::int32_t n) { db_role_free_map(dbh, got, n); });
}

tbs_status_t act_free_role_map(qibinfo* qibh, tbs_dbid_t* principals, int count) {
    return free_list(
        qibh, "act_free_role_map", principals, count,
        [](db_handle* dbh, tbs_dbid_t* l, int n) { return db_role_free_map(dbh, l, n); });
}

tbs_status_t act_get_role_map_users(qibinfo* qibh, tbs_dbid_t activity, tbs_dbid_t role,
                                    stg_area area, tbs_dbid_t** users, int* count) {
    return read_list(
        qibh, "act_get_role_map_users", activity, role, area, users, count,
        [&](db_handle* dbh, tbs_dbid_t** got, std::int32_t* n) {
            return db_role_get_users(dbh, activity, role, got, n);
        },
        [](db_handle* dbh, tbs_dbid_t* got, std::int32_t n) { db_role_free_users(dbh, got, n); });
}

tbs_status_t act_free_role_map_users(qibinfo* qibh, tbs_dbid_t* users, int count) {
    return free_list(
        qibh, "act_free_role_map_users", users, count,
        [](db_handle* dbh, tbs_dbid_t* l, int n) { return db_role_free_users(dbh, l, n); });
}

// Absence of a binding is a successful answer here: DB_NOT_FOUND gives flag 0 with TBS_STATUS_OK.
// The principals themselves are fetched only to be released again.
tbs_status_t act_has_role_map(qibinfo* qibh, tbs_dbid_t activity, tbs_dbid_t role, int* flag) {
    if (qibh == nullptr || activity == 0 || role == 0 || flag == nullptr)
        return bad_args("act_has_role_map", source, __LINE__);
    *flag = 0;
    qib_info::read_frame f(qibh, ACT_SUBSYS, "act_has_role_map", source);
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(activity, ACTIVITY, __LINE__)) != TBS_STATUS_OK ||
        (st = f.check(role, ROLE, __LINE__)) != TBS_STATUS_OK)
        return st;
    tbs_dbid_t* got = nullptr;
    std::int32_t n = 0;
    const int r = db_role_get_map(f.dbh(), activity, role, &got, &n);
    if (r != DB_OK && r != DB_NOT_FOUND) return f.fail_db(r, __LINE__);
    // Only DB_OK delivers a list, so only then is there one to free.
    if (r == DB_OK) db_role_free_map(f.dbh(), got, n);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *flag = r == DB_OK ? 1 : 0;
    return TBS_STATUS_OK;
}

tbs_status_t act_next_mapped_roles(qibinfo* qibh, tbs_dbid_t activity, qib_cursor_h_t* cursor,
                                   int max, tbs_dbid_t* roles, int* count) {
    if (count != nullptr) *count = 0;
    if (qibh == nullptr || activity == 0 || cursor == nullptr || max < 1 || roles == nullptr ||
        count == nullptr)
        return bad_args("act_next_mapped_roles", source, __LINE__);
    // The local objects array has ACT_MAPPED_ROLES_MAX entries, so a larger max is cut down to
    // that. A caller may therefore get fewer roles than it asked for and must go by *count and the
    // cursor.
    const int ask = std::min(max, ACT_MAPPED_ROLES_MAX);
    return qib_info::cursor_batch(
        qibh, ACT_SUBSYS, "act_next_mapped_roles", source, activity, &ACTIVITY, cursor, ask, roles,
        count, [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
            // The activity halves of the pairs are dropped.
            tbs_dbid_t objects[ACT_MAPPED_ROLES_MAX];
            return db_role_next_map_entries(dbh, activity, token, ask, objects, roles, n);
        });
}

// Fills two parallel arrays: roles[i] is mapped by activities[i]. A role met more than once is
// kept for the nearest activity only. If activity 10 maps roles 1 and 2 and its parent 20 maps 2
// and 3, the result is roles 1, 2, 3 with activities 10, 10, 20.
tbs_status_t act_get_inh_mapped_roles(qibinfo* qibh, tbs_dbid_t activity, stg_area area,
                                      tbs_dbid_t** activities, tbs_dbid_t** roles, int* count) {
    if (activities != nullptr) *activities = nullptr;
    if (roles != nullptr) *roles = nullptr;
    if (count != nullptr) *count = 0;
    if (qibh == nullptr || activity == 0 || area == STG_AREA_NULL || activities == nullptr ||
        roles == nullptr || count == nullptr)
        return bad_args("act_get_inh_mapped_roles", source, __LINE__);
    qib_info::read_frame f(qibh, ACT_SUBSYS, "act_get_inh_mapped_roles", source);
    tbs_status_t st = enter_on(f, activity, __LINE__);
    if (st != TBS_STATUS_OK) return st;
    std::vector<tbs_dbid_t> acts, found;
    // The parent chain, nearest first; one that comes back to an activity
    // met before, or runs past the walk bound, is a damaged database.
    std::unordered_set<tbs_dbid_t> met;
    tbs_dbid_t cur = activity;
    // The walk starts at the activity itself and ends when act_get_parent yields 0.
    for (std::uint32_t steps = 0; cur != 0; ++steps) {
        // The insert fails on an activity already visited. If A has parent B and B has parent A,
        // steps 0 and 1 pass and step 2 meets A again and fails, so the loop cannot run forever.
        if (steps >= QIB_LINK_WALK_MAX || !met.insert(cur).second)
            return f.fail(unexpected(source, __LINE__), __LINE__);
        // Each activity starts with a null cursor of its own, and the inner loop calls until the
        // cursor is null again.
        qib_cursor_h_t c = nullptr;
        do {
            tbs_dbid_t batch[ACT_INH_ROLES_BATCH];
            int n = 0;
            if ((st = act_next_mapped_roles(qibh, cur, &c, ACT_INH_ROLES_BATCH, batch, &n)) !=
                TBS_STATUS_OK) {
                // A cursor left open by the failed call is closed before the frame fails, as
                // nobody outside this loop knows of it.
                if (c != nullptr) ob_cursor_close(qibh, &c);
                return f.fail(st, __LINE__);
            }
            // A cursor that comes back null means the listing is over and the call carried no
            // roles, so the batch is not read.
            if (c == nullptr) break;
            for (int i = 0; i < n; ++i) {
                // The search runs over all roles found so far, which also drops repeats within one
                // activity. Both vectors grow together below, which keeps their indexes paired.
                if (std::find(found.begin(), found.end(), batch[i]) != found.end()) continue;
                acts.push_back(cur);
                found.push_back(batch[i]);
            }
        } while (c != nullptr);
        if ((st = act_get_parent(qibh, cur, &cur)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    }
    tbs_dbid_t* a = nullptr;
    tbs_dbid_t* r = nullptr;
    // With no mapped role no array is created: the caller gets two null pointers, a count of 0 and
    // TBS_STATUS_OK.
    if (!found.empty()) {
        a = growable(area, acts);
        r = growable(area, found);
        // One array may have been created before the other failed, so both are released and the
        // caller receives neither.
        if (a == nullptr || r == nullptr) {
            stg_array_free(a);
            stg_array_free(r);
            return f.fail(TBS_ST_ENOMEM, __LINE__);
        }
    }
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) {
        stg_array_free(a);
        stg_array_free(r);
        return st;
    }
    *activities = a;
    *roles = r;
    *count = static_cast<int>(found.size());
    return TBS_STATUS_OK;
}

// The arrays come from stg_array_create, so they must go back through stg_array_free and not
// stg_free. No area is needed for that.
tbs_status_t act_free_inh_mapped_roles(qibinfo*, tbs_dbid_t* activities, tbs_dbid_t* roles) {
    stg_array_free(activities);
    stg_array_free(roles);
    return TBS_STATUS_OK;
}

// Decides in order: another user than the request's caller, then the well-known roles, then the
// mappings. A refusal is not an error: it returns TBS_STATUS_OK with flag 0, and quiet only
// suppresses the printed reason.
tbs_status_t act_user_has_role(qibinfo* qibh, tbs_dbid_t activity, tbs_dbid_t user, tbs_dbid_t role,
                               int quiet, int* flag) {
    if (qibh == nullptr || activity == 0 || flag == nullptr)
        return bad_args("act_user_has_role", source, __LINE__);
    *flag = 0;
    qib_info::read_frame f(qibh, ACT_SUBSYS, "act_user_has_role", source);
    tbs_dbid_t decided = 0;
    bool other = false;
    tbs_status_t st = enter_for_user(f, activity, user, &decided, &other, __LINE__);
    if (st != TBS_STATUS_OK) return st;
    // An index left at 0 is treated below as an ordinary role or user. With no decided user the
    // lookup is skipped and user_index stays 0.
    int role_index = 0, user_index = 0;
    if ((st = obj_find_wkobj(qibh, role, &role_index)) != TBS_STATUS_OK ||
        (decided != 0 && (st = obj_find_wkobj(qibh, decided, &user_index)) != TBS_STATUS_OK))
        return f.fail(st, __LINE__);
    bool holds = false;
    if (other) {
        // A user other than the request's caller is granted nothing.
        if (quiet == 0) print_no_role(qibh, user, role);
    } else if (role_index == WK_ROLE_ANY) {
        holds = true;
    } else if (role_index == WK_ROLE_NOBODY_USER) {
        holds = user_index == WK_USER_NOBODY;
        if (!holds && quiet == 0) print_no_role(qibh, decided, role);
    } else if (role_index == WK_ROLE_ASSIGNED) {
        holds = false;
    } else if (role_index != 0) {
        // A well-known role other than the three above has no rule here, so it fails the call
        // instead of being looked up among the mappings.
        return f.fail(unexpected(source, __LINE__), __LINE__);
    } else {
        tbs_dbid_t* acts = nullptr;
        tbs_dbid_t* roles = nullptr;
        int n = 0;
        if ((st = act_get_inh_mapped_roles(qibh, activity, STG_AREA_HEAP, &acts, &roles, &n)) !=
            TBS_STATUS_OK)
            return f.fail(st, __LINE__);
        // The role must be mapped by the activity or one of its ancestors. With no mappings n is
        // 0, so the range is empty and the role counts as unmapped.
        const bool mapped = std::find(roles, roles + n, role) != roles + n;
        act_free_inh_mapped_roles(qibh, acts, roles);
        if (!mapped) {
            if (quiet == 0) {
                char r[ACT_NAME_SIZE];
                imsg_print(IMSG_ERROR, &_act_qib_msg_table, ACT_MSG_NO_MAPPING,
                           get_print_name(qibh, role, sizeof r, r));
            }
        } else if (user_index != 0) {
            // A well-known user holds every role that is mapped, without a look at the user list.
            holds = true;
        } else {
            tbs_dbid_t* users = nullptr;
            int m = 0;
            st = act_get_role_map_users(qibh, activity, role, STG_AREA_HEAP, &users, &m);
            // Not found only means that no users are listed: users stays null, m stays 0, and the
            // search below answers no.
            if (st != TBS_STATUS_OK && st != TBS_ST_NOT_FOUND) return f.fail(st, __LINE__);
            // Dbids only: a member of a listed group is not found here.
            holds = decided != 0 && std::find(users, users + m, decided) != users + m;
            if (users != nullptr && m > 0) act_free_role_map_users(qibh, users, m);
            if (!holds && quiet == 0) print_no_role(qibh, decided, role);
        }
    }
    // The flag is written only after the frame has ended well; on an error it keeps the 0 set at
    // the start, so a failed call does not grant the role.
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *flag = holds ? 1 : 0;
    return TBS_STATUS_OK;
}
