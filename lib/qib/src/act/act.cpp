// Activity information: the info record and its reader, the one-fact
// getters, the child, work and task scans, and the filter of the activity
// listings.
#include <cstring>

#include "act_internal.h"
#include "db/db_activity.h"
#include "db/db_admin.h"
#include "qib/acc.h"
#include "qib/caller.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/map_modes.h"
#include "qib/map_msgs.h"
#include "qib/map_perm.h"
#include "qib/ob.h"
#include "qib/ob_work.h"
#include "qib/obj.h"
#include "qib/state.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"

namespace act_internal {

// Logs TBS_MSG_UNEXPECTED at the source and line the caller passes in, so the log points at the
// place of detection, and returns TBS_ST_ERROR for a direct return statement.
tbs_status_t unexpected(const char* source, int line) {
    tbs_log_int_error(ACT_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNEXPECTED, source, line,
                      nullptr);
    return TBS_ST_ERROR;
}

// The call is traced here because arguments are refused before a read frame is opened. Callers
// that need a status other than TBS_ST_EINVAL repeat these two steps themselves, as act_get_tasks
// does.
tbs_status_t bad_args(const char* op, const char* source, int line) {
    qib_info::called(ACT_SUBSYS, op);
    return qib_query::bad_args(ACT_SUBSYS, op, source, line, TBS_ST_EINVAL);
}

// Inside a request the caller's own user replaces the given one, and other reports whether someone
// else was asked for. With caller 7, given 12 yields user 7 and other true, while given 0 or 7
// yields user 7 and other false. Outside a request the given id passes through unchanged, even
// when it is 0.
tbs_status_t decided_user(qibinfo* qibh, tbs_dbid_t given, tbs_dbid_t* user, bool* other) {
    *user = given;
    *other = false;
    if (!qib_caller_in_request()) return TBS_STATUS_OK;
    tbs_dbid_t caller = 0;
    const tbs_status_t st = acc_caller_user(qibh, &caller);
    // On this failure user still holds the given id, not the caller, so it must not be used unless
    // the status is TBS_STATUS_OK.
    if (st != TBS_STATUS_OK) return st;
    *other = given != 0 && given != caller;
    *user = caller;
    return TBS_STATUS_OK;
}

// A null result means the allocation failed, whatever n is; the caller needs no separate test for
// an empty list.
tbs_dbid_t* copy_words(stg_area area, const tbs_dbid_t* words, int n) {
    // An empty or negative n still asks for one word, whose content stays unset. The copy below
    // counts four bytes per id, so n = 3 copies 12 bytes and the code relies on tbs_dbid_t having
    // that width.
    const std::uint32_t bytes = static_cast<std::uint32_t>(n > 0 ? n : 1) * sizeof(tbs_dbid_t);
    auto* block = static_cast<tbs_dbid_t*>(stg_alloc(area, bytes));
    if (block != nullptr && n > 0) std::memcpy(block, words, static_cast<std::size_t>(n) * 4);
    return block;
}

}  // namespace act_internal

using namespace act_internal;

namespace {

constexpr const char* source = "lib/qib/src/act/act.cpp";

// Copies the texts and the user array of a record read with the database's
// own blocks into the area; false on exhaustion (the copy then holds what
// was made, which the area owns).
bool copy_into(stg_area area, const qib_activity_info_t& got, qib_activity_info_t* out) {
    *out = got;
    // The structure copy above also took the source's pointers. They are cleared first because the
    // caller frees the source's blocks afterwards, and a copy that stops halfway must not keep
    // pointing into them.
    out->name = nullptr;
    out->text1 = nullptr;
    out->text2 = nullptr;
    out->dbids = nullptr;
    if (got.name != nullptr && (out->name = stg_area_strdup(area, got.name)) == nullptr)
        return false;
    if (got.text1 != nullptr && (out->text1 = stg_area_strdup(area, got.text1)) == nullptr)
        return false;
    if (got.text2 != nullptr && (out->text2 = stg_area_strdup(area, got.text2)) == nullptr)
        return false;
    // Scalars, including n, came over with the structure copy; just the array needs a block of its
    // own. With no users dbids stays null.
    if (got.n > 0 && got.dbids != nullptr &&
        (out->dbids = copy_words(area, got.dbids, got.n)) == nullptr)
        return false;
    return true;
}

// One getter that reads a heap info with the mask and hands a field out.
template <class Out, class Field>
tbs_status_t heap_getter(qibinfo* qibh, const char* op, tbs_dbid_t activity, qib_act_fetch_t mask,
                         Out* out, Field&& field) {
    // Refused arguments leave out untouched. Once they are accepted, out is reset and receives the
    // value after the frame has ended well, so a failure in between leaves the default there.
    if (qibh == nullptr || activity == 0 || out == nullptr) return bad_args(op, source, __LINE__);
    *out = Out{};
    qib_info::read_frame f(qibh, ACT_SUBSYS, op, source);
    // Statuses from entering and ending the frame are returned as they come, while errors of the
    // work in between go through f.fail or f.fail_db.
    tbs_status_t st = enter_on(f, activity, __LINE__);
    if (st != TBS_STATUS_OK) return st;
    heap_info hi(qibh);
    if ((st = hi.read(activity, mask)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    Out value{};
    // The callback may itself fail, as the state type lookup does, so its result goes into a local
    // first. It must copy what it needs, because the record is released right after.
    if ((st = field(hi.info, &value)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    hi.release();
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *out = value;
    return TBS_STATUS_OK;
}

tbs_status_t free_timeline(qibinfo* qibh, const char* op, qib_timeline_t* entries, int count);

// The timeline of the activity, the database's array on the heap or a copy
// in the area.
tbs_status_t read_timeline(qib_info::read_frame& f, tbs_dbid_t activity, stg_area area,
                           qib_timeline_t** entries, int* count) {
    std::uint32_t n = 0;
    qib_timeline_t* got = nullptr;
    const int r = db_activity_get_timeline(f.dbh(), activity, &n, &got);
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    // For STG_AREA_HEAP the database's array is handed on without copying and the caller must free
    // it later. Other areas get one flat copy, and the database's array is freed here.
    if (area != STG_AREA_HEAP) {
        qib_timeline_t* copy = nullptr;
        if (n > 0) {
            copy = static_cast<qib_timeline_t*>(
                stg_alloc(area, n * static_cast<std::uint32_t>(sizeof(qib_timeline_t))));
            if (copy != nullptr) std::memcpy(copy, got, n * sizeof(qib_timeline_t));
        }
        // The original is freed before the copy is tested, so running out of area memory does not
        // leak it. An empty timeline leaves copy null, which counts as success with count 0.
        db_activity_free_timeline(f.dbh(), n, got);
        if (n > 0 && copy == nullptr) return f.fail(TBS_ST_ENOMEM, __LINE__);
        got = copy;
    }
    const tbs_status_t st = f.end(__LINE__);
    if (st != TBS_STATUS_OK) {
        // The caller gets nothing when the frame fails to end, so a heap array must be freed here.
        // A copy stays with its area.
        if (area == STG_AREA_HEAP && got != nullptr)
            free_timeline(f.qibh(), "act_get_timeline", got, static_cast<int>(n));
        return st;
    }
    *entries = got;
    *count = static_cast<int>(n);
    return TBS_STATUS_OK;
}

// Serves both the timeline and the change set list, which read the same data; cset adds just the
// check of the kind below. The outputs are cleared before the arguments are tested, so even a
// refused call leaves a zero count and a null array wherever those pointers were given.
tbs_status_t timeline_op(qibinfo* qibh, const char* op, bool cset, tbs_dbid_t activity,
                         stg_area area, qib_timeline_t** entries, int* count) {
    if (count != nullptr) *count = 0;
    if (entries != nullptr) *entries = nullptr;
    if (qibh == nullptr || activity == 0 || area == STG_AREA_NULL || entries == nullptr ||
        count == nullptr)
        return bad_args(op, source, __LINE__);
    qib_info::read_frame f(qibh, ACT_SUBSYS, op, source);
    tbs_status_t st = enter_on(f, activity, __LINE__);
    if (st != TBS_STATUS_OK) return st;
    if (cset) {
        int kind = 0;
        if ((st = map_get_qib_type(qibh, &kind)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
        // Kind 2 is the one that goes on to the read. For other kinds the message is printed and
        // the call fails before the database is asked for the list.
        if (kind != 2) {
            imsg_print_shared(IMSG_ERROR, "qib", &_qib_qib_msg_table, QIB_MSG_NOT_JOV_PQIB,
                              "Get activity change set list");
            return f.fail(TBS_ST_ERROR, __LINE__);
        }
    }
    return read_timeline(f, activity, area, entries, count);
}

// Hands the array back to the database layer, so it is meant for arrays obtained with
// STG_AREA_HEAP, together with the count returned with them. A null array is refused as a bad
// argument: callers holding an empty result must skip the call.
tbs_status_t free_timeline(qibinfo* qibh, const char* op, qib_timeline_t* entries, int count) {
    if (qibh == nullptr || entries == nullptr) return bad_args(op, source, __LINE__);
    db_handle* dbh = nullptr;
    tbs_status_t st = map_get_dbh(qibh, 1, 0, &dbh);
    if (st != TBS_STATUS_OK) return st;
    const int r = db_activity_free_timeline(dbh, static_cast<std::uint32_t>(count), entries);
    return r == DB_OK ? TBS_STATUS_OK : map_db_report_error(qibh, r);
}

}  // namespace

// ---- The reader -----------------------------------------------------------------------------

tbs_status_t act_get_info(qibinfo* qibh, tbs_dbid_t activity, qib_act_fetch_t mask, stg_area area,
                          qib_activity_info_t* info, std::uint32_t* dtsm,
                          std::uint32_t* cset_count) {
    // info may be null when just the stamp or the change set count is wanted, and the area is then
    // not examined. With a record to fill, a null area is refused.
    if (qibh == nullptr || activity == 0 || (info != nullptr && area == STG_AREA_NULL)) {
        if (info != nullptr) *info = qib_activity_info_t{};
        return bad_args("act_get_info", source, __LINE__);
    }
    if (info != nullptr) *info = qib_activity_info_t{};
    qib_info::read_frame f(qibh, ACT_SUBSYS, "act_get_info", source);
    tbs_status_t st = enter_on(f, activity, __LINE__);
    if (st != TBS_STATUS_OK) return st;
    qib_activity_info_t got{};
    std::int32_t stamp = 0;
    std::uint32_t cset = 0;
    const int r = db_activity_get_info(f.dbh(), activity, mask, &got, &stamp, &cset);
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    qib_activity_info_t out{};
    bool copied = true;
    // Three ways to settle ownership of the blocks in got: free them at once when no record is
    // wanted, pass them on for the heap, or duplicate them into the area and free the originals.
    if (info == nullptr) {
        db_activity_free_info(f.dbh(), &got);
    } else if (area == STG_AREA_HEAP) {
        // A plain structure copy moves the pointers; got must not be freed on this path, and the
        // caller later releases the record with act_free_info.
        out = got;
    } else {
        copied = copy_into(area, got, &out);
        db_activity_free_info(f.dbh(), &got);
    }
    // Tested after the originals have been freed, so exhaustion leaks nothing. The partial copy is
    // dropped here, and info keeps the empty record set at the start.
    if (!copied) return f.fail(TBS_ST_ENOMEM, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) {
        // Heap blocks have no other owner at this point, since info has not been filled yet.
        if (info != nullptr && area == STG_AREA_HEAP) act_free_info(qibh, &out);
        return st;
    }
    if (info != nullptr) *info = out;
    // Both extra outputs are written just when the mask asked for them; otherwise the caller's old
    // value stays. The signed stamp is reinterpreted, so -1 would come out as 4294967295, in line
    // with the unsigned comparison in act_filter.
    if (dtsm != nullptr && (mask & ACT_FETCH_DTSM)) *dtsm = static_cast<std::uint32_t>(stamp);
    if (cset_count != nullptr && (mask & ACT_FETCH_CSET_COUNT)) *cset_count = cset;
    return TBS_STATUS_OK;
}

// For records read with STG_AREA_HEAP; the blocks of an area copy belong to that area.
tbs_status_t act_free_info(qibinfo* qibh, qib_activity_info_t* info) {
    if (qibh == nullptr || info == nullptr) return bad_args("act_free_info", source, __LINE__);
    db_handle* dbh = nullptr;
    tbs_status_t st = map_get_dbh(qibh, 1, 0, &dbh);
    if (st != TBS_STATUS_OK) return st;
    // The record is cleared whether or not the free succeeds, so a second call does not see the
    // old pointers. If no handle could be obtained above, the record is left as it was.
    const int r = db_activity_free_info(dbh, info);
    *info = qib_activity_info_t{};
    return r == DB_OK ? TBS_STATUS_OK : map_db_report_error(qibh, r);
}

// Returns buf in each case and reports no status, so it can stand directly in an argument list. A
// failed name lookup is replaced by the "not available" text.
char* get_print_name(qibinfo* qibh, tbs_dbid_t obj, int size, char* buf) {
    if (buf == nullptr || size <= 0) return buf;
    if (map_obj_get_name(qibh, obj, size, buf) != TBS_STATUS_OK) {
        // strncpy adds no terminator when the text fills the space, hence the explicit one below.
        // With size 8 at most 7 characters are copied and buf[7] is the terminator; with size 1
        // the result is an empty string.
        std::strncpy(buf, _act_qib_msg_table.default_texts[ACT_MSG_NOT_AVAILABLE],
                     static_cast<std::size_t>(size) - 1);
        buf[size - 1] = '\0';
    }
    return buf;
}

// ---- One-fact getters -----------------------------------------------------------------------

tbs_status_t act_get_state(qibinfo* qibh, tbs_dbid_t activity, tbs_dbid_t* state) {
    // The state sits in dbid4 and is requested with ACT_FETCH_STATE; act_filter relies on the same
    // pairing of field and mask.
    return heap_getter(qibh, "act_get_state", activity, ACT_FETCH_STATE, state,
                       [](const qib_activity_info_t& i, tbs_dbid_t* v) {
                           *v = i.dbid4;
                           return TBS_STATUS_OK;
                       });
}

tbs_status_t act_get_sttype_wkobj(qibinfo* qibh, tbs_dbid_t activity, int* index) {
    // Reads the state as act_get_state does, then turns it into the index while the frame is still
    // open, so a failed lookup is reported through that frame.
    return heap_getter(qibh, "act_get_sttype_wkobj", activity, ACT_FETCH_STATE, index,
                       [qibh](const qib_activity_info_t& i, int* v) {
                           return state_get_sttype_wkobj(qibh, i.dbid4, v);
                       });
}

tbs_status_t act_get_parent(qibinfo* qibh, tbs_dbid_t activity, tbs_dbid_t* parent) {
    // The parent is taken from dbid1, which ACT_FETCH_PARENT requests.
    return heap_getter(qibh, "act_get_parent", activity, ACT_FETCH_PARENT, parent,
                       [](const qib_activity_info_t& i, tbs_dbid_t* v) {
                           *v = i.dbid1;
                           return TBS_STATUS_OK;
                       });
}

tbs_status_t act_get_isolated(qibinfo* qibh, tbs_dbid_t activity, int* flag) {
    if (qibh == nullptr || activity == 0 || flag == nullptr)
        return bad_args("act_get_isolated", source, __LINE__);
    *flag = 0;
    qib_info::read_frame f(qibh, ACT_SUBSYS, "act_get_isolated", source);
    tbs_status_t st = enter_on(f, activity, __LINE__);
    if (st != TBS_STATUS_OK) return st;
    qib_activity_info_t got{};
    // Null is passed for the stamp and the change set count, which are not needed for this single
    // flag.
    const int r = db_activity_get_info(f.dbh(), activity, ACT_FETCH_FLAGS, &got, nullptr, nullptr);
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    // The bit is reduced to 0 or 1 and kept in a local, since the record is freed next and the
    // frame may still fail to end.
    const int isolated = (got.flags & ACT_FLAG_ISOLATED) != 0 ? 1 : 0;
    db_activity_free_info(f.dbh(), &got);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *flag = isolated;
    return TBS_STATUS_OK;
}

tbs_status_t act_is_ancestor(qibinfo* qibh, tbs_dbid_t first, tbs_dbid_t second, int* flag) {
    if (qibh == nullptr || first == 0 || second == 0 || flag == nullptr)
        return bad_args("act_is_ancestor", source, __LINE__);
    *flag = 0;
    // Equal ids count as ancestor and are answered without opening a frame. The id is therefore
    // not checked to be an activity on this path, unlike the two ids below.
    if (first == second) {
        qib_info::called(ACT_SUBSYS, "act_is_ancestor");
        *flag = 1;
        return TBS_STATUS_OK;
    }
    qib_info::read_frame f(qibh, ACT_SUBSYS, "act_is_ancestor", source);
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(first, ACTIVITY, __LINE__)) != TBS_STATUS_OK ||
        (st = f.check(second, ACTIVITY, __LINE__)) != TBS_STATUS_OK)
        return st;
    tbs_boolean_t answer = 0;
    // The order matters: first is the candidate ancestor and second the activity it is tested
    // against.
    const int r = db_activity_is_anc_activity(f.dbh(), first, second, &answer);
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *flag = answer != 0 ? 1 : 0;
    return TBS_STATUS_OK;
}

tbs_status_t act_get_timeline(qibinfo* qibh, tbs_dbid_t activity, stg_area area,
                              qib_timeline_t** entries, int* count) {
    return timeline_op(qibh, "act_get_timeline", false, activity, area, entries, count);
}

// Takes arrays read with STG_AREA_HEAP; a null array from an empty timeline is refused.
tbs_status_t act_free_timeline(qibinfo* qibh, qib_timeline_t* entries, int count) {
    return free_timeline(qibh, "act_free_timeline", entries, count);
}

// Same entries and ownership as act_get_timeline, with the added condition on the kind of qib.
tbs_status_t act_get_cset_list(qibinfo* qibh, tbs_dbid_t activity, stg_area area,
                               qib_timeline_t** entries, int* count) {
    return timeline_op(qibh, "act_get_cset_list", true, activity, area, entries, count);
}

tbs_status_t act_free_cset_list(qibinfo* qibh, qib_timeline_t* entries, int count) {
    return free_timeline(qibh, "act_free_cset_list", entries, count);
}

tbs_status_t act_get_tasks(qibinfo* qibh, tbs_dbid_t activity, qib_cursor_h_t* cursor, int max,
                           tbs_dbid_t* tasks, int* count) {
    if (count != nullptr) *count = 0;
    if (qibh == nullptr || cursor == nullptr || tasks == nullptr || count == nullptr)
        return bad_args("act_get_tasks", source, __LINE__);
    // The activity itself is refused with the object checks' status.
    if (activity == 0) {
        qib_info::called(ACT_SUBSYS, "act_get_tasks");
        return qib_query::bad_args(ACT_SUBSYS, "act_get_tasks", source, __LINE__, TBS_ST_ERROR);
    }
    qib_info::read_frame f(qibh, ACT_SUBSYS, "act_get_tasks", source);
    tbs_status_t st = enter_on(f, activity, __LINE__);
    if (st != TBS_STATUS_OK) return st;
    // obj_get_tasks writes straight into the caller's count, so a failure has to reset it, or the
    // caller could take a partial number for a result.
    if ((st = obj_get_tasks(qibh, activity, cursor, max, tasks, count)) != TBS_STATUS_OK) {
        *count = 0;
        return f.fail(st, __LINE__);
    }
    return f.end(__LINE__);
}

tbs_status_t act_free_tasks(qibinfo* qibh, int count, tbs_dbid_t* tasks) {
    // A plain hand-over matching obj_get_tasks, which filled the array.
    return obj_free_tasks(qibh, count, tasks);
}

// ---- Scans ----------------------------------------------------------------------------------

tbs_status_t act_next_child_activities(qibinfo* qibh, tbs_dbid_t activity, qib_cursor_h_t* cursor,
                                       int max, tbs_dbid_t* children, int* count) {
    // The activity is tested here, before the batch. Cursor, max, children and count go on to
    // cursor_batch as given.
    if (qibh == nullptr || activity == 0) {
        if (count != nullptr) *count = 0;
        return bad_args("act_next_child_activities", source, __LINE__);
    }
    // cursor_batch gets the activity and its expected kind and runs the callback for one batch.
    // The callback works on the token, not on the cursor itself, and returns the database code; it
    // has no status of its own to report.
    return qib_info::cursor_batch(
        qibh, ACT_SUBSYS, "act_next_child_activities", source, activity, &ACTIVITY, cursor, max,
        children, count, [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
            return db_activity_next_sub_activities(dbh, activity, token, max, children, n);
        });
}

tbs_status_t act_next_work(qibinfo* qibh, tbs_dbid_t activity, qib_cursor_h_t* cursor, int max,
                           qib_work_item_t* work, int* count) {
    if (qibh == nullptr || activity == 0) {
        if (count != nullptr) *count = 0;
        return bad_args("act_next_work", source, __LINE__);
    }
    // The activity is the sole restriction passed on; the 0 and the null leave the two parameters
    // before it unused.
    return ob_next_work(qibh, 0, nullptr, activity, cursor, max, work, count);
}

tbs_status_t act_task_get_acts(qibinfo* qibh, const char* name, tbs_dbid_t* task,
                               qib_cursor_h_t* cursor, int max, tbs_dbid_t* objs, int* count) {
    // This operation traces and reports under the name of the task listing.
    constexpr const char* op = "act_task_get_tasks";
    // The task may be given by name, by id or by both, but at least one pointer is required.
    if (qibh == nullptr || (name == nullptr && task == nullptr)) {
        if (count != nullptr) *count = 0;
        return bad_args(op, source, __LINE__);
    }
    // Set by the callback when the feature level is too low, so that the code after the batch can
    // tell this case from an ordinary result.
    bool below = false;
    const tbs_status_t st = qib_info::cursor_batch(
        qibh, ACT_SUBSYS, op, source, 0, nullptr, cursor, max, objs, count,
        [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t* own) {
            std::int32_t level = 0;
            // The real status travels through own; the -1 merely ends the callback without
            // claiming DB_OK.
            if ((*own = map_get_feature_level(qibh, &level)) != TBS_STATUS_OK) return -1;
            // Below level 7 the database is not asked. The callback reports an empty batch with a
            // zero token and DB_OK, so level 6 gives the caller success with no objects instead of
            // an error.
            if (level < 7) {
                below = true;
                *n = 0;
                *token = 0;
                return DB_OK;
            }
            qib_task_info_t desc{};
            // Without a task pointer the id is 0 and the name has to identify the task.
            desc.dbid = task != nullptr ? *task : 0;
            desc.type = 1;
            // The descriptor's field is not const, hence the cast; the caller's string is passed
            // without a copy.
            desc.text = const_cast<char*>(name);
            const int r = db_task_get_objs(dbh, &desc, token, max, objs, n);
            // The id left in the descriptor goes back to the caller on success, so a call made by
            // name with *task at 0 can pick up the id. After an error *task keeps its value.
            if (r == DB_OK && task != nullptr) *task = desc.dbid;
            return r;
        });
    if (below) *count = 0;
    return st;
}

// ---- The filter -----------------------------------------------------------------------------

tbs_status_t act_filter(qibinfo* qibh, tbs_dbid_t activity, std::uint32_t since,
                        tbs_dbid_t activity_type, tbs_dbid_t state_type, tbs_dbid_t state,
                        tbs_dbid_t role, tbs_dbid_t user, int* match) {
    // A criterion of 0 is not applied, and those given must all hold. With none given, an activity
    // that passes the entry check matches.
    if (qibh == nullptr || activity == 0 || match == nullptr)
        return bad_args("act_filter", source, __LINE__);
    *match = 0;
    qib_info::read_frame f(qibh, ACT_SUBSYS, "act_filter", source);
    tbs_status_t st = enter_on(f, activity, __LINE__);
    if (st != TBS_STATUS_OK) return st;
    // Each given id must be of its proper kind before anything is compared, so a wrong id is an
    // error and not a quiet mismatch. The first failing check ends the chain and supplies the
    // status.
    if ((activity_type != 0 && (st = f.check(activity_type, ACTIVITY_TYPE, __LINE__)) != 0) ||
        (state_type != 0 && (st = f.check(state_type, STATE_TYPE, __LINE__)) != 0) ||
        (state != 0 && (st = f.check(state, STATE, __LINE__)) != 0) ||
        (role != 0 && (st = f.check(role, ROLE, __LINE__)) != 0) ||
        (user != 0 && (st = f.check(user, USER, __LINE__)) != 0))
        return st;
    // Just the parts needed by the given criteria are fetched. The activity type adds nothing to
    // the mask because it comes from the map, so filtering by it alone skips the read altogether.
    qib_act_fetch_t mask = 0;
    if (state_type != 0 || state != 0) mask |= ACT_FETCH_STATE;
    if (role != 0) mask |= ACT_FETCH_ROLE;
    if (user != 0) mask |= ACT_FETCH_USERS;
    if (since != 0) mask |= ACT_FETCH_DTSM;
    heap_info hi(qibh);
    std::uint32_t stamp = 0;
    if (mask != 0 && (st = hi.read(activity, mask, &stamp)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    // From here a failed criterion clears pass, and the later ones are then skipped along with
    // their lookups. For the stamp, since 500 against 400 fails, while 400 against 400 passes.
    bool pass = true;
    // The stamp given must not be later than the activity's (unsigned).
    if (since != 0 && since > stamp) pass = false;
    tbs_dbid_t type = 0;
    if (pass && activity_type != 0) {
        if ((st = map_obj_get_type(qibh, activity, &type)) != TBS_STATUS_OK)
            return f.fail(st, __LINE__);
        pass = type == activity_type;
    }
    if (pass && state_type != 0) {
        // type may still hold the activity's type from the block above and must not be compared as
        // the state's type.
        type = 0;
        // An activity without a state has 0 here; the lookup is skipped and the criterion fails
        // without an error.
        if (hi.info.dbid4 != 0 && (st = map_obj_get_type(qibh, hi.info.dbid4, &type)) != 0)
            return f.fail(st, __LINE__);
        pass = hi.info.dbid4 != 0 && type == state_type;
    }
    // state is not 0 here, so an activity without a state cannot match.
    if (pass && state != 0) pass = hi.info.dbid4 == state;
    if (pass && role != 0) pass = hi.info.dbid3 == role;
    if (pass && user != 0) {
        bool found = false;
        // The search stops at the first hit; an empty user list runs no round and leaves found
        // false.
        for (int i = 0; i < hi.info.n && !found; ++i) found = hi.info.dbids[i] == user;
        pass = found;
    }
    hi.release();
    // A mismatch is a successful call with match 0. The answer is stored after the frame has ended
    // well, so an error also leaves 0 and callers must look at the status to tell the two apart.
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *match = pass ? 1 : 0;
    return TBS_STATUS_OK;
}
