// The comparison of two trigger-type records, and the objects a trigger
// type is attached to.
#include <cstring>

#include "common/info_frame.h"
#include "common/type_scan.h"
#include "db/db_admin.h"
#include "qib/trtype.h"

namespace {

// Compares two trigger-type records by content, and lists the objects a trigger type is attached
// to, one batch at a time. The listing hands qib_info::cursor_batch a callback that makes the
// database call for one batch. The existence test is built on that listing: it asks for single
// objects through any_in_scan, once for each of two kinds. The comparison needs no handle and
// reads only the two records.
constexpr const char* source = "lib/qib/src/trtype/trtype_scan.cpp";
constexpr qib_info::mtypes TRTYPE{17};

// Two null texts are equal, but a null text differs from an empty one.
bool same_text(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return std::strcmp(a, b) == 0;
}

}  // namespace

bool trtype_cmp_info(const qib_trtype_info_t* a, const qib_trtype_info_t* b) {
    if (a == nullptr || b == nullptr) return a == b;
    // The counts must match before the arrays are read, because the loops below index both sides
    // by the counts of a.
    if (a->flag1 != b->flag1 || a->flag2 != b->flag2 || a->kind != b->kind ||
        a->obj_kind != b->obj_kind || std::memcmp(a->ops.w, b->ops.w, sizeof a->ops.w) != 0 ||
        a->n_actions != b->n_actions || a->n_names != b->n_names ||
        a->n_restrictions != b->n_restrictions)
        return false;
    for (std::int32_t i = 0; i < a->n_actions; ++i) {
        const qib_trtype_action_t* x = a->actions != nullptr ? &a->actions[i] : nullptr;
        const qib_trtype_action_t* y = b->actions != nullptr ? &b->actions[i] : nullptr;
        // With a positive count, two missing arrays count as equal and end the loop, while one
        // missing array is a difference.
        if (x == nullptr || y == nullptr) {
            if (x != y) return false;
            break;
        }
        // Position matters: the same actions in another order compare as different.
        if (x->kind != y->kind || !same_text(x->text, y->text)) return false;
    }
    for (std::int32_t i = 0; i < a->n_names; ++i) {
        if (a->names == nullptr || b->names == nullptr) {
            if (a->names != b->names) return false;
            break;
        }
        if (!same_text(a->names[i], b->names[i])) return false;
    }
    for (std::int32_t i = 0; i < a->n_restrictions; ++i) {
        if (a->restrictions == nullptr || b->restrictions == nullptr) {
            if (a->restrictions != b->restrictions) return false;
            break;
        }
        if (a->restrictions[i].mtype != b->restrictions[i].mtype ||
            a->restrictions[i].dbid != b->restrictions[i].dbid)
            return false;
    }
    return true;
}

tbs_status_t trtype_next_objs(qibinfo* qibh, tbs_dbid_t trtype, std::int32_t kind,
                              qib_cursor_h_t* cursor, int max, tbs_dbid_t* objs, int* count) {
    return qib_info::cursor_batch(
        qibh, TRTYPE_SUBSYS, "trtype_next_objs", source, trtype, &TRTYPE, cursor, max, objs,
        count, [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
            return db_trtype_next_objs(dbh, trtype, kind, token, max, objs, n);
        });
}

tbs_status_t trtype_triggers_exist(qibinfo* qibh, tbs_dbid_t trtype, int* flag) {
    constexpr const char* op = "trtype_triggers_exist";
    tbs_status_t st = TBS_STATUS_OK;
    // Kind 1 is asked first, and kind 0 only if that scan succeeds and leaves the flag zero. An
    // error ends the search with its own status.
    for (std::int32_t kind : {1, 0}) {
        st = qib_info::any_in_scan(qibh, TRTYPE_SUBSYS, op, source, flag,
                                   [&](qib_cursor_h_t* cursor, tbs_dbid_t* obj, int* n) {
                                       return trtype_next_objs(qibh, trtype, kind, cursor, 1, obj,
                                                               n);
                                   });
        if (st != TBS_STATUS_OK || *flag != 0) return st;
    }
    return st;
}
