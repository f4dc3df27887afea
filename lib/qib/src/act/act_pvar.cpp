// An activity's process definition and its process variables: read,
// tested against an expected value, listed one a call.
#include <cstring>

#include "act_internal.h"
#include "db/db_process.h"
#include "qib/map.h"
#include "qib/obj.h"
#include "qib/procdef.h"
#include "qib/utl.h"
#include "tbs/cmsg.h"
#include "tbs/status.h"

using namespace act_internal;

namespace {

// Fetches an activity's process definition and reads, compares and steps through its process
// variables. A variable's text belongs to the database layer until handed_out has converted and
// copied it into the caller's area; the original is then given back before the call returns. The
// comparison goes through the single read, so it sees the converted text and not the stored one.
// Results are cleared on entry and set only on success, and a value must be freed with the same
// area it was read with.
constexpr const char* source = "lib/qib/src/act/act_pvar.cpp";

// Variables of this type hold an object's name, handed out as its selector.
constexpr std::int32_t PVAR_OBJECT = 2;

// The value as the library hands it out, copied into the area; null with
// "Unable to allocate storage." printed when the copy fails.
char* handed_out(stg_area area, std::int32_t kind, std::int32_t mtype, const char* stored) {
    char sel[ACT_OBJSEL_SIZE];
    const char* text = stored;
    // Only object values are rewritten: the stored name becomes a selector whose form depends on
    // mtype. Other kinds pass through unchanged, and mtype is then ignored.
    if (kind == PVAR_OBJECT) {
        utl_create_objsel(utl_mtype_to_objsel_kind(static_cast<qib_mtype_t>(mtype)), stored,
                          nullptr, sizeof sel, sel);
        text = sel;
    }
    // A null text is copied as an empty string, so a null return from here means exhausted storage
    // and not a variable without a value.
    char* copy = stg_area_strdup(area, text != nullptr ? text : "");
    if (copy == nullptr)
        imsg_print_shared(IMSG_ERROR, ACT_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_NO_STORAGE);
    return copy;
}

bool on_heap(stg_area area) {
    return area == STG_AREA_HEAP;
}

}  // namespace

// ---- The process definition ------------------------------------------------------------------

tbs_status_t act_get_procdef(qibinfo* qibh, tbs_dbid_t activity, qib_procdef_rec_t** def) {
    // Cleared before the arguments are checked, so a caller that passed a valid def finds null
    // there even after a bad_args return.
    if (def != nullptr) *def = nullptr;
    if (qibh == nullptr || activity == 0 || def == nullptr)
        return bad_args("act_get_procdef", source, __LINE__);
    qib_info::called(ACT_SUBSYS, "act_get_procdef");
    qib_query::frame f(qibh, ACT_SUBSYS, "act_get_procdef", source);
    qib_activity_info_t info{};
    tbs_status_t st =
        act_get_info(qibh, activity, ACT_FETCH_PROCDEF, STG_AREA_HEAP, &info, nullptr, nullptr);
    if (st != TBS_STATUS_OK) return f.fail(st, __LINE__);
    // The uuid is copied out so that the info record can be released before the fetch; no exit
    // after that has to free it.
    const tbs_uuid_t uuid = info.uuid;
    act_free_info(qibh, &info);
    if ((st = procdef_fetch(qibh, &uuid, nullptr, def)) != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_act_qib_msg_table, ACT_MSG_NO_PROCDEF, map_get_any_qib_name(qibh));
        return f.fail(st, __LINE__);
    }
    return TBS_STATUS_OK;
}

tbs_status_t act_free_procdef(qibinfo* qibh, qib_procdef_rec_t* def) {
    qib_query::frame f(qibh, ACT_SUBSYS, "act_free_procdef", source);
    const tbs_status_t st = procdef_free(qibh, def);
    return st == TBS_STATUS_OK ? st : f.fail(st, __LINE__);
}

// ---- Process variables ----------------------------------------------------------------------

tbs_status_t act_get_process_var(qibinfo* qibh, tbs_dbid_t activity, const char* name,
                                 stg_area area, char** value) {
    if (value != nullptr) *value = nullptr;
    if (qibh == nullptr || activity == 0 || name == nullptr || area == STG_AREA_NULL ||
        value == nullptr)
        return bad_args("act_get_process_var", source, __LINE__);
    qib_info::read_frame f(qibh, ACT_SUBSYS, "act_get_process_var", source);
    tbs_status_t st = enter_on(f, activity, __LINE__);
    if (st != TBS_STATUS_OK) return st;
    std::int32_t kind = 0, mtype = 0;
    char* stored = nullptr;
    const int r = db_process_get_var(f.dbh(), activity, name, &kind, &mtype, &stored);
    // A missing variable leaves by quiet, apart from the database errors below, because callers
    // treat it as an answer: act_test_process_var accepts TBS_ST_NOT_FOUND.
    if (r == DB_NOT_FOUND) return f.quiet(r, __LINE__);
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    // The copy is tested only after the stored string has been given back, so the failing path
    // releases it too.
    char* copy = handed_out(area, kind, mtype, stored);
    db_process_free_var(f.dbh(), stored);
    if (copy == nullptr) return f.fail(TBS_ST_ERROR, __LINE__);
    // The value is handed over only once the frame has ended well. Otherwise a heap copy is freed
    // here, while a copy in another area stays with that area.
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) {
        if (on_heap(area)) stg_free(copy);
        return st;
    }
    *value = copy;
    return TBS_STATUS_OK;
}

tbs_status_t act_free_process_var(stg_area area, char* value) {
    if (area == STG_AREA_NULL || value == nullptr)
        return bad_args("act_free_process_var", source, __LINE__);
    if (on_heap(area)) stg_free(value);
    return TBS_STATUS_OK;
}

// A null expected asks for the variable to be absent. Value "a" against "a" gives TBS_STATUS_OK,
// and an absent variable against null gives TBS_ST_NOT_FOUND. Every other pairing is
// OBJ_PVAR_MISMATCH, for example an absent variable against "a", or an empty value against null.
tbs_status_t act_test_process_var(qibinfo* qibh, tbs_dbid_t activity, const char* name,
                                  const char* expected) {
    if (qibh == nullptr || activity == 0 || name == nullptr)
        return bad_args("act_test_process_var", source, __LINE__);
    qib_info::read_frame f(qibh, ACT_SUBSYS, "act_test_process_var", source);
    // The activity's type is not checked here, since act_get_process_var does that inside this
    // frame.
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    char* value = nullptr;
    st = act_get_process_var(qibh, activity, name, STG_AREA_HEAP, &value);
    if (st != TBS_STATUS_OK && st != TBS_ST_NOT_FOUND) return f.fail(st, __LINE__);
    tbs_status_t answer = OBJ_PVAR_MISMATCH;
    if (value != nullptr && expected != nullptr && std::strcmp(value, expected) == 0)
        answer = TBS_STATUS_OK;
    else if (value == nullptr && expected == nullptr)
        answer = TBS_ST_NOT_FOUND;
    stg_free(value);
    // A mismatch leaves by abort and is returned as it is. The two other answers stand only if the
    // frame ends well, so an error from end replaces them.
    if (answer == OBJ_PVAR_MISMATCH) {
        f.abort();
        return answer;
    }
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    return answer;
}

tbs_status_t act_next_process_var(qibinfo* qibh, tbs_dbid_t activity, qib_cursor_h_t* cursor,
                                  stg_area area, char** name, char** value) {
    if (name != nullptr) *name = nullptr;
    if (value != nullptr) *value = nullptr;
    if (qibh == nullptr || activity == 0 || cursor == nullptr || area == STG_AREA_NULL ||
        name == nullptr || value == nullptr)
        return bad_args("act_next_process_var", source, __LINE__);
    // The copies are kept in locals until cursor_batch has returned, because its status can still
    // turn to failure after the callback has succeeded.
    char* got_name = nullptr;
    char* got_value = nullptr;
    int n = 0;
    const tbs_status_t st = qib_info::cursor_batch(
        qibh, ACT_SUBSYS, "act_next_process_var", source, activity, &ACTIVITY, cursor, 1, name, &n,
        [&](db_handle* dbh, std::uint32_t* token, int* count, tbs_status_t* own) {
            char* var = nullptr;
            char* stored = nullptr;
            std::int32_t kind = 0, mtype = 0;
            *count = 0;
            const int r = db_process_next_vars(dbh, activity, token, &var, &kind, &mtype, &stored);
            // DB_OK with a null name means no variable is left; the count stays 0 and nothing was
            // copied.
            if (r != DB_OK || var == nullptr) return r;
            got_value = handed_out(area, kind, mtype, stored);
            if (got_value != nullptr) {
                got_name = stg_area_strdup(area, var);
                if (got_name == nullptr)
                    imsg_print_shared(IMSG_ERROR, ACT_SUBSYS, &_tbs_cmsg_tbs_msg_table,
                                      TBS_MSG_NO_STORAGE);
            }
            db_process_free_next_vars(dbh, var, stored);
            // A failed copy is not a database error, so the status goes out through own, and -1
            // only marks the callback as failed.
            if (got_value == nullptr || got_name == nullptr) {
                *own = TBS_ST_ERROR;
                return -1;
            }
            *count = 1;
            return DB_OK;
        });
    // A failure, an empty batch or a null cursor means there is no pair to hand over. One string
    // may still exist, for instance when the value was copied but the name was not, so both are
    // released.
    if (st != TBS_STATUS_OK || n == 0 || *cursor == nullptr) {
        if (on_heap(area)) {
            stg_free(got_name);
            stg_free(got_value);
        }
        return st;
    }
    *name = got_name;
    *value = got_value;
    return TBS_STATUS_OK;
}

tbs_status_t act_free_next_process_var(stg_area area, char* name, char* value) {
    if (area == STG_AREA_NULL || name == nullptr || value == nullptr)
        return bad_args("act_free_next_process_var", source, __LINE__);
    // Strings copied into an area other than the heap are left to that area, and the call still
    // succeeds.
    if (on_heap(area)) {
        stg_free(name);
        stg_free(value);
    }
    return TBS_STATUS_OK;
}
