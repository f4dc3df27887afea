// Activity subtrees: the activities a removal deletes, the change-set
// modification counts of an activity and its children, the setwork check
// over an activity's assignment and its ancestors' states, and the
// expansion of a view-name pattern.
//
// The walks run with explicit stacks, so a deep tree cannot exhaust the
// stack, and stop at an activity met before or past QIB_LINK_WALK_MAX
// steps: a tree that loops is a damaged database ("Unexpected error.",
// 1001), and every cursor of the walk is closed.
#include <cstring>
#include <unordered_set>
#include <vector>

#include "act_internal.h"
#include "ks/strutl.h"
#include "qib/limits.h"
#include "qib/map_cache.h"
#include "qib/ob.h"
#include "qib/obj.h"
#include "qib/state.h"
#include "qib/utl_restart.h"
#include "tbs/status.h"

using namespace act_internal;

namespace {

// Queries on activities and their place in the tree, plus the filling in of a user name in a view
// pattern. The tree queries open a read frame, enter it on the activity, read, and hand over a
// result only once f.end has succeeded; after entry a failure goes through f.fail. Children come
// in batches from act_next_child_activities, and a null cursor after a call means the scan is
// over. The change-set query also runs under a restart object, and its list has to go back through
// act_free_cset_mod_list.
constexpr const char* source = "lib/qib/src/act/act_subtree.cpp";

// The read frame with its database handle open to the restarts.
class restart_frame : public qib_info::read_frame {
public:
    using qib_info::read_frame::read_frame;
    // utl_restart_trans is given the slot and not the handle, so a handle it replaces is the one
    // the frame uses from then on.
    db_handle** dbh_slot() { return &dbh_; }
};

// One activity of the expected-deletions walk: its child scan and the
// batch being gone through.
struct level {
    // A null cursor has two meanings, told apart by started: before the first fetch the scan has
    // not begun, after it the scan is finished. Entries of batch from next up to n are still to be
    // walked. The cursor stays open while a child's own level sits above this one.
    tbs_dbid_t activity = 0;
    qib_cursor_h_t cursor = nullptr;
    tbs_dbid_t batch[ACT_CHILD_BATCH] = {};
    int n = 0, next = 0;
    bool started = false;
};

// Several levels can hold an open cursor at once, one per activity on the path from the root, so
// an early return has to go through the whole stack and not just its top.
void close_all(qibinfo* qibh, std::vector<level>& stack) {
    for (level& l : stack)
        if (l.cursor != nullptr) ob_cursor_close(qibh, &l.cursor);
}

}  // namespace

tbs_status_t act_get_expected_deletions(qibinfo* qibh, tbs_dbid_t activity, int delete_children,
                                        stg_area area, tbs_dbid_t** dbids, int* count) {
    // Cleared before the arguments are checked, so the caller sees null and 0 after any failure.
    if (dbids != nullptr) *dbids = nullptr;
    if (count != nullptr) *count = 0;
    if (qibh == nullptr || activity == 0 || area == STG_AREA_NULL || dbids == nullptr ||
        count == nullptr)
        return bad_args("act_get_expected_deletions", source, __LINE__);
    qib_info::read_frame f(qibh, ACT_SUBSYS, "act_get_expected_deletions", source);
    tbs_status_t st = enter_on(f, activity, __LINE__);
    if (st != TBS_STATUS_OK) return st;
    // The activity itself comes first, so a successful count is at least 1. With A over B and C,
    // and B over D, the list is A, B, D, C: a parent stands before its children, and B's subtree
    // is finished before C is taken.
    std::vector<tbs_dbid_t> list{activity};
    std::unordered_set<tbs_dbid_t> met{activity};
    std::vector<level> stack(1);
    stack.back().activity = activity;
    while (!stack.empty()) {
        // This reference dies when push_back moves the vector, which is why the branch that pushes
        // a level goes straight back to the loop head and takes the top again.
        level& top = stack.back();
        if (top.next < top.n) {
            // Each activity before its children: listed, then walked.
            const tbs_dbid_t child = top.batch[top.next++];
            // The set covers the whole walk and not just the current path, so an activity reached
            // through two different parents fails like a loop does. The size test limits depth: no
            // more than QIB_LINK_WALK_MAX levels are ever stacked.
            if (!met.insert(child).second || stack.size() >= QIB_LINK_WALK_MAX) {
                close_all(qibh, stack);
                return f.fail(unexpected(source, __LINE__), __LINE__);
            }
            list.push_back(child);
            level down;
            down.activity = child;
            stack.push_back(down);
            continue;
        }
        // The batch is used up and the last fetch left no cursor, so this activity is done and its
        // parent's batch goes on where next points.
        if (top.started && top.cursor == nullptr) {
            stack.pop_back();
            continue;
        }
        top.started = true;
        top.next = 0;
        st = act_next_child_activities(qibh, top.activity, &top.cursor, ACT_CHILD_BATCH, top.batch,
                                       &top.n);
        if (st != TBS_STATUS_OK) {
            close_all(qibh, stack);
            return f.fail(st, __LINE__);
        }
        // A fetch that ends the scan brings no children; clearing n keeps the entries of the
        // previous batch from being walked a second time.
        if (top.cursor == nullptr) top.n = 0;
        // Without delete_children the walk never gets below the starting activity: its first batch
        // that holds a child refuses the removal, so top is still the root when its name is
        // printed.
        if (top.n > 0 && delete_children == 0) {
            char name[ACT_DEL_NAME_SIZE];
            imsg_print(IMSG_ERROR, &_act_qib_msg_table, ACT_MSG_HAS_CHILDREN,
                       get_print_name(qibh, top.activity, sizeof name, name));
            close_all(qibh, stack);
            return f.fail(TBS_ST_ERROR, __LINE__);
        }
    }
    tbs_dbid_t* block = copy_words(area, list.data(), static_cast<int>(list.size()));
    if (block == nullptr) return f.fail(TBS_ST_ENOMEM, __LINE__);
    // The block is made before the frame ends, so a failed end has to give it back. Only a heap
    // block is freed singly.
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) {
        if (area == STG_AREA_HEAP) stg_free(block);
        return st;
    }
    *dbids = block;
    *count = static_cast<int>(list.size());
    return TBS_STATUS_OK;
}

tbs_status_t act_get_cset_mod_list(qibinfo* qibh, tbs_dbid_t activity, stg_area area,
                                   qib_act_cset_mod_t** entries, int* count) {
    if (entries != nullptr) *entries = nullptr;
    if (count != nullptr) *count = 0;
    if (qibh == nullptr || activity == 0 || area == STG_AREA_NULL || entries == nullptr ||
        count == nullptr)
        return bad_args("act_get_cset_mod_list", source, __LINE__);
    // List and restart object both exist before the frame is entered, so each return from here on
    // has to release whichever of them has been made.
    auto* list = static_cast<qib_act_cset_mod_t*>(
        stg_array_create(area, sizeof(qib_act_cset_mod_t), ACT_CSET_BATCH));
    if (list == nullptr) return TBS_ST_ENOMEM;
    utl_trans_restart_t* restart = nullptr;
    tbs_status_t st = utl_setup_transaction_restart(0, 0, &restart);
    if (st != TBS_STATUS_OK) {
        stg_array_free(list);
        return st;
    }
    restart_frame f(qibh, ACT_SUBSYS, "act_get_cset_mod_list", source);
    qib_cursor_h_t cursor = nullptr;
    std::uint32_t n = 0;
    // Common exit once the frame is entered: the cursor is closed while the frame is still open,
    // then list and restart object go, and f.fail comes last. The caller passes its own line so
    // that the failure is reported where it arose.
    const auto failed = [&](tbs_status_t status, int line) {
        if (cursor != nullptr) ob_cursor_close(qibh, &cursor);
        stg_array_free(list);
        utl_free_transaction_restart(restart);
        return f.fail(status, line);
    };
    // Adds one entry and raises n only after the store has succeeded, so n is the number of
    // complete entries. It releases nothing itself; the caller passes a bad status to failed.
    const auto append = [&](tbs_dbid_t act) {
        std::uint32_t mods = 0;
        tbs_status_t s =
            act_get_info(qibh, act, ACT_FETCH_CSET_COUNT, STG_AREA_NULL, nullptr, nullptr, &mods);
        if (s != TBS_STATUS_OK) return s;
        const qib_act_cset_mod_t e{act, mods};
        // Storing past the end can move the array, so its address goes in through elems and list
        // is set again afterwards. Keeping the old pointer would leave failed and the final
        // hand-over with a stale block.
        void* elems = list;
        if (stg_array_store(&elems, n, &e) != 0) return TBS_ST_ENOMEM;
        list = static_cast<qib_act_cset_mod_t*>(elems);
        ++n;
        return TBS_STATUS_OK;
    };
    if ((st = f.enter(__LINE__)) != TBS_STATUS_OK) {
        stg_array_free(list);
        utl_free_transaction_restart(restart);
        return st;
    }
    // The activity is entry 0 and its direct children follow. Unlike the deletions walk, this one
    // does not go below them.
    if ((st = f.check(activity, ACTIVITY, __LINE__)) != TBS_STATUS_OK ||
        (st = append(activity)) != TBS_STATUS_OK)
        return failed(st, __LINE__);
    do {
        // Done ahead of each batch, so a restart falls between fetches and not while a batch is
        // being appended.
        if ((st = utl_restart_trans(restart, qibh, f.dbh_slot())) != TBS_STATUS_OK)
            return failed(st, __LINE__);
        tbs_dbid_t batch[ACT_CSET_BATCH];
        int got = 0;
        if ((st = act_next_child_activities(qibh, activity, &cursor, ACT_CSET_BATCH, batch,
                                            &got)) != TBS_STATUS_OK)
            return failed(st, __LINE__);
        // The cursor is tested before batch is read: a fetch that ends the scan adds nothing to
        // the list.
        if (cursor == nullptr) break;
        for (int i = 0; i < got; ++i)
            if ((st = append(batch[i])) != TBS_STATUS_OK) return failed(st, __LINE__);
    } while (cursor != nullptr);
    utl_free_transaction_restart(restart);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) {
        stg_array_free(list);
        return st;
    }
    *entries = list;
    *count = static_cast<int>(n);
    return TBS_STATUS_OK;
}

// The entries are a storage array made by stg_array_create, so they need stg_array_free and not a
// plain stg_free.
tbs_status_t act_free_cset_mod_list(qibinfo*, qib_act_cset_mod_t* entries) {
    stg_array_free(entries);
    return TBS_STATUS_OK;
}

tbs_status_t act_validate_setwork(qibinfo* qibh, tbs_dbid_t activity, tbs_dbid_t user) {
    if (qibh == nullptr || activity == 0) return bad_args("act_validate_setwork", source, __LINE__);
    qib_info::read_frame f(qibh, ACT_SUBSYS, "act_validate_setwork", source);
    tbs_dbid_t decided = 0;
    bool other = false;
    tbs_status_t st = enter_for_user(f, activity, user, &decided, &other, __LINE__);
    if (st != TBS_STATUS_OK) return st;
    char act_name[ACT_NAME_SIZE];
    heap_info hi(qibh);
    if ((st = hi.read(activity, ACT_FETCH_STATE | ACT_FETCH_PARENT | ACT_FETCH_USERS)) !=
        TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    // The first assigned user stands for the assignment; an empty list is
    // an activity to which no user has been assigned.
    int first = WK_USER_NONE;
    if (hi.info.n > 0 && (st = obj_find_wkobj(qibh, hi.info.dbids[0], &first)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    // first starts as WK_USER_NONE, so an empty user list and a list headed by one of these two
    // well-known users end in the same message.
    if (first == WK_USER_NONE || first == WK_USER_NOBODY) {
        imsg_print(IMSG_ERROR, &_act_qib_msg_table, ACT_MSG_SETWORK_NO_USER,
                   get_print_name(qibh, activity, sizeof act_name, act_name));
        return f.fail(TBS_ST_ERROR, __LINE__);
    }
    // Zero and the activity and stream users go on to the assignment test; any other well-known
    // index is not expected at the head of a user list.
    if (first != 0 && first != WK_USER_ACTIVITY && first != WK_USER_STREAM)
        return f.fail(unexpected(source, __LINE__), __LINE__);
    bool assigned = false;
    // When other is set or decided is 0 nothing can match, and the request is refused whatever the
    // list holds.
    for (int i = 0; i < hi.info.n && !assigned && !other; ++i)
        assigned = decided != 0 && hi.info.dbids[i] == decided;
    if (!assigned) {
        char user_name[ACT_NAME_SIZE];
        imsg_print(IMSG_ERROR, &_act_qib_msg_table, ACT_MSG_SETWORK_NOT_ASSIGNED,
                   get_print_name(qibh, activity, sizeof act_name, act_name),
                   get_print_name(qibh, user != 0 ? user : decided, sizeof user_name, user_name));
        return f.fail(TBS_ST_ERROR, __LINE__);
    }
    // The states of the activity and of every ancestor.
    std::unordered_set<tbs_dbid_t> met{activity};
    // cur is the activity whose state is being tested, while activity stays the one asked about;
    // the messages below need both.
    tbs_dbid_t cur = activity;
    for (std::uint32_t steps = 0;; ++steps) {
        int index = 0;
        if ((st = state_get_sttype_wkobj(qibh, hi.info.dbid4, &index)) != TBS_STATUS_OK)
            return f.fail(st, __LINE__);
        if (index == WK_STTYPE_ACTIVE) {
            // The parent has to be copied out before release, since the next read fills the same
            // hi.info. Ancestors are read without their users, because assignment matters only for
            // the starting activity.
            const tbs_dbid_t parent = hi.info.dbid1;
            hi.release();
            if (parent == 0) break;
            if (!met.insert(parent).second || steps + 1 >= QIB_LINK_WALK_MAX)
                return f.fail(unexpected(source, __LINE__), __LINE__);
            cur = parent;
            if ((st = hi.read(cur, ACT_FETCH_STATE | ACT_FETCH_PARENT)) != TBS_STATUS_OK)
                return f.fail(st, __LINE__);
            continue;
        }
        // These state indexes are refused with a message naming the state; an index outside them
        // and WK_STTYPE_ACTIVE is an internal error.
        if (index != 37 && index != 39 && index != 40 && index != 45)
            return f.fail(unexpected(source, __LINE__), __LINE__);
        char state_name[ACT_NAME_SIZE];
        get_print_name(qibh, activity, sizeof act_name, act_name);
        get_print_name(qibh, hi.info.dbid4, sizeof state_name, state_name);
        if (cur == activity) {
            imsg_print(IMSG_ERROR, &_act_qib_msg_table, ACT_MSG_SETWORK_NOT_ACTIVE, act_name,
                       state_name);
        } else {
            char parent_name[ACT_NAME_SIZE];
            imsg_print(IMSG_ERROR, &_act_qib_msg_table, ACT_MSG_SETWORK_PARENT_NOT_ACTIVE, act_name,
                       get_print_name(qibh, cur, sizeof parent_name, parent_name), state_name);
        }
        return f.fail(TBS_ST_ERROR, __LINE__);
    }
    return f.end(__LINE__);
}

tbs_status_t act_expand_view_str(qibinfo* qibh, const char* pattern, tbs_dbid_t user, int size,
                                 char* buf) {
    // user is not checked here, because it is needed only when the pattern contains %USER%.
    if (qibh == nullptr || buf == nullptr || size <= 0)
        return bad_args("act_expand_view_str", source, __LINE__);
    qib_info::called(ACT_SUBSYS, "act_expand_view_str");
    qib_query::frame f(qibh, ACT_SUBSYS, "act_expand_view_str", source);
    buf[0] = '\0';
    if (pattern == nullptr || pattern[0] == '\0') return TBS_STATUS_OK;
    const auto sz = static_cast<std::size_t>(size);
    // The unexpanded pattern is copied first, so buf must have room for it as well as for the
    // result, even when the name is shorter than the six characters it replaces.
    if (strutl_cpy_buf(buf, pattern, sz) != 0) {
        buf[0] = '\0';
        return f.fail(TBS_ST_ERROR, __LINE__);
    }
    int at = 0;
    if (strutl_find_str(buf, 0, "%USER%", &at) == 0) return TBS_STATUS_OK;
    char name[ACT_NAME_SIZE];
    tbs_status_t st = map_obj_get_name(qibh, user, sizeof name, name);
    if (st != TBS_STATUS_OK) {
        buf[0] = '\0';
        return f.fail(st, __LINE__);
    }
    // Six is the length of %USER%. Pattern "v_%USER%" with the name "bob" gives "v_bob". Only the
    // one occurrence found is replaced; a second one stays as text. On failure buf is emptied so
    // that no half-expanded name is left.
    if (strutl_replace_substr(buf, at, sz, 6, name) != 0) {
        buf[0] = '\0';
        return f.fail(TBS_ST_ERROR, __LINE__);
    }
    return TBS_STATUS_OK;
}
