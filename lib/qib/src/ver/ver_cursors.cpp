// A version's neighbourhood read through batch cursors (its sub-branches,
// the hyperlinks it inherits from its ancestry), the label test, every
// inherited hyperlink at once, and whether a version is interesting.
#include <cstdlib>
#include <vector>

#include "qib/limits.h"
#include "qib/map_perm.h"
#include "qib/obj.h"
#include "qib/val.h"
#include "qib/ver.h"
#include "ver/ver_internal.h"

using namespace ver_internal;

namespace {

// Answers questions about one version by driving batch cursors: a null cursor starts a scan, and
// one that comes back null has ended it. ver_next_sub_branches and ver_next_inh_hlinks hand out
// one batch per call, and the caller keeps the cursor between calls. The other queries run such
// scans to an answer: ver_has_label stops at a match, ver_get_inh_hlinks gathers the batches into
// one array, and ver_is_interesting stops a scan at its first entry. A scan left before its end
// has to be closed with ob_cursor_close, which these three see to themselves.
constexpr const char* source = "lib/qib/src/ver/ver_cursors.cpp";
// The mtype that a nonzero hltype argument must have in ver_next_inh_hlinks.
constexpr qib_info::mtypes HLINK_TYPE{16};

// Walks a cursor query one entry at a time until it yields an entry or the
// scan ends: *found 1 at the first entry, the scan then closed.  next(&c,
// &n) runs one batch of at most one entry.
template <class Next>
tbs_status_t first_entry(qibinfo* qibh, int* found, Next&& next) {
    *found = 0;
    qib_cursor_h_t cursor = nullptr;
    tbs_status_t st;
    do {
        int n = 0;
        if ((st = next(&cursor, &n)) != TBS_STATUS_OK) break;
        // Entries count only while the cursor is still set after the call.
        if (n > 0 && cursor != nullptr) *found = 1;
    } while (!*found && cursor != nullptr);
    // The cursor is still set when an entry stopped the loop early or when next failed midway; a
    // scan that ran to its end has nothing to close.
    if (cursor != nullptr) {
        const tbs_status_t closed = ob_cursor_close(qibh, &cursor);
        // An error from the scan itself wins over one from the close.
        if (st == TBS_STATUS_OK) st = closed;
    }
    return st;
}

}  // namespace

// cursor_batch looks after the cursor and supplies the token, so the lambda is just the database
// read for one batch.
tbs_status_t ver_next_sub_branches(qibinfo* qibh, tbs_dbid_t ver, qib_cursor_h_t* cursor, int max,
                                   tbs_dbid_t* branches, int* count) {
    return qib_info::cursor_batch(
        qibh, VER_SUBSYS, "ver_next_sub_branches", source, ver, &VERSION, cursor, max, branches,
        count, [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
            return db_ver_next_sub_branches(dbh, ver, token, max, branches, n);
        });
}

// Compares the version's label types with lbtype, VER_HAS_LABEL_BATCH at a time, inside one frame.
// *flag becomes 1 only when a match was found and both the scan and the frame ended well; after an
// error it stays 0.
tbs_status_t ver_has_label(qibinfo* qibh, tbs_dbid_t ver, tbs_dbid_t lbtype, int* flag) {
    frame f(qibh, "ver_has_label", source);
    if (flag == nullptr) return bad_args(source, "ver_has_label", __LINE__, TBS_ST_EINVAL);
    *flag = 0;
    tbs_status_t st = f.enter();
    if (st != TBS_STATUS_OK) return st;
    qib_cursor_h_t cursor = nullptr;
    tbs_dbid_t lbtypes[VER_HAS_LABEL_BATCH];
    int found = 0;
    do {
        int n = 0;
        if ((st = ver_next_labels(qibh, ver, &cursor, VER_HAS_LABEL_BATCH, lbtypes, &n)) !=
            TBS_STATUS_OK)
            break;
        // As in first_entry, entries count only while the cursor is set, so whatever the ending
        // call leaves in the array is ignored.
        for (int i = 0; i < n && cursor != nullptr; ++i)
            if (lbtypes[i] == lbtype) found = 1;
    } while (!found && cursor != nullptr);
    // A match can leave the scan unfinished, so it is closed here, before the frame is ended or
    // failed.
    if (cursor != nullptr) {
        const tbs_status_t closed = ob_cursor_close(qibh, &cursor);
        if (st == TBS_STATUS_OK) st = closed;
    }
    if (st != TBS_STATUS_OK) return f.fail(st, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *flag = found;
    return TBS_STATUS_OK;
}

// Each database record (seven words: the version, the type word, the
// hyperlink's oid, the order key) becomes an item: the version, the type
// word, the hyperlink's arrow in this qib and the order key.
tbs_status_t ver_next_inh_hlinks(qibinfo* qibh, tbs_dbid_t ver, tbs_dbid_t anc_ver,
                                 tbs_dbid_t hltype, int selector, qib_cursor_h_t* cursor, int max,
                                 qib_inh_hlink_t* items, int* count) {
    // The record buffer is capped at QIB_BATCH_MAX although cursor_batch still gets the caller's
    // max, so a larger request reads at most QIB_BATCH_MAX records in one call.
    const int batch = max > static_cast<int>(QIB_BATCH_MAX) ? static_cast<int>(QIB_BATCH_MAX) : max;
    std::vector<db_inherited_hlink_entry_t> records;
    // A scan refused its hyperlink type on its first call leaves no cursor
    // behind, as a refused version does.
    const bool fresh = cursor != nullptr && *cursor == nullptr;
    // Tells a refused hltype from other failures after cursor_batch has returned, since only a
    // refusal leads to the cleanup at the end.
    bool refused = false;
    const tbs_status_t st = qib_info::cursor_batch(
        qibh, VER_SUBSYS, "ver_next_inh_hlinks", source, ver, &VERSION, cursor, max, items, count,
        [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t* own) {
            *n = 0;
            // A zero hltype skips the check and goes to the database query as it is.
            if (hltype != 0) {
                *own = qib_info::check_obj(qibh, VER_SUBSYS, "ver_next_inh_hlinks", source,
                                           __LINE__, hltype, HLINK_TYPE);
                if (*own != TBS_STATUS_OK) {
                    refused = true;
                    // The status to report is already in *own; the -1 merely marks the callback as
                    // failed.
                    return -1;
                }
            }
            records.assign(static_cast<std::size_t>(batch), db_inherited_hlink_entry_t{});
            int r = db_ver_next_inherited_hlinks(dbh, ver, anc_ver, hltype, selector, token, batch,
                                                 records.data(), n);
            if (r != DB_OK) {
                *n = 0;
                return r;
            }
            // A record holds the hyperlink's oid while an item needs its arrow, so each record
            // costs one more lookup. If the third of five lookups fails, two items are already
            // written, but the count goes back to 0 and they must not be read.
            for (int i = 0; i < *n; ++i) {
                const db_inherited_hlink_entry_t& e = records[static_cast<std::size_t>(i)];
                tbs_dbid_t arrow = 0;
                if ((r = db_hlink_find_arrow(dbh, &e.hlink, &arrow)) != DB_OK) {
                    *n = 0;
                    return r;
                }
                items[i] = qib_inh_hlink_t{e.version, e.hltype, arrow, e.depth};
            }
            return DB_OK;
        },
        anc_ver, &VERSION);
    // Only a scan begun by this call is closed here; a cursor the caller brought in stays the
    // caller's to close. The close's status is dropped so that the refusal is what gets returned.
    if (st != TBS_STATUS_OK && refused && fresh && *cursor != nullptr)
        ob_cursor_close(qibh, cursor);
    return st;
}

// Orders items by ascending order key for qsort. It compares instead of subtracting because the
// difference of two 32-bit values can overflow, as with 2147483647 and -1. Equal keys give 0, and
// qsort promises no order among them.
int ver_cmp_inh_hlinks(const void* a, const void* b) {
    const std::int32_t x = static_cast<const qib_inh_hlink_t*>(a)->order;
    const std::int32_t y = static_cast<const qib_inh_hlink_t*>(b)->order;
    return x < y ? -1 : x > y ? 1 : 0;
}

// The array is built in the caller's area, and the null and heap areas are refused. With no
// hyperlinks the call succeeds with *items null and *count 0. On an error neither output is
// written.
tbs_status_t ver_get_inh_hlinks(qibinfo* qibh, tbs_dbid_t ver, tbs_dbid_t anc_ver,
                                tbs_dbid_t hltype, int selector, int sort, stg_area area,
                                qib_inh_hlink_t** items, int* count) {
    if (area == STG_AREA_NULL || area == STG_AREA_HEAP || items == nullptr || count == nullptr)
        return bad_args(source, "ver_get_inh_hlinks", __LINE__, TBS_ST_EINVAL);
    qib_query::called(VER_SUBSYS, "ver_get_inh_hlinks");
    qib_inh_hlink_t* array = nullptr;
    std::uint32_t used = 0;
    qib_cursor_h_t cursor = nullptr;
    do {
        qib_inh_hlink_t got[VER_INH_HLINKS_BATCH];
        int n = 0;
        tbs_status_t st = ver_next_inh_hlinks(qibh, ver, anc_ver, hltype, selector, &cursor,
                                              VER_INH_HLINKS_BATCH, got, &n);
        if (st != TBS_STATUS_OK) {
            if (cursor != nullptr) ob_cursor_close(qibh, &cursor);
            return st;
        }
        // In a do-while, continue goes to the condition: a null cursor ends the loop, while an
        // empty batch with a live cursor asks again.
        if (cursor == nullptr || n == 0) continue;
        // need is a count, but stg_array_ensure is given the highest index: with 5 items held and
        // 3 arriving, need is 8 and index 7 is ensured. The pointer it returns replaces the old
        // one.
        const std::uint32_t need = used + static_cast<std::uint32_t>(n);
        if (array == nullptr)
            array = static_cast<qib_inh_hlink_t*>(
                stg_array_create(area, sizeof(qib_inh_hlink_t), static_cast<std::uint32_t>(n)));
        else
            array = static_cast<qib_inh_hlink_t*>(stg_array_ensure(array, need - 1));
        if (array == nullptr) {
            ob_cursor_close(qibh, &cursor);
            return unexpected(source, __LINE__);
        }
        for (int i = 0; i < n; ++i) array[used++] = got[i];
    } while (cursor != nullptr);
    // The test for more than one item also keeps a null array away from qsort.
    if (sort && used > 1) std::qsort(array, used, sizeof(qib_inh_hlink_t), ver_cmp_inh_hlinks);
    // Tracing comes after the sort, so it lists the hyperlinks in the order the caller receives
    // them.
    if (qib_query::tracing(VER_INH_HLINKS_SUBSYS, 2)) {
        imsg_print_shared(IMSG_TRACE, VER_INH_HLINKS_SUBSYS, "ver=%lu, anc_ver=%lu\n", -1,
                          static_cast<unsigned long>(ver), static_cast<unsigned long>(anc_ver));
        for (std::uint32_t i = 0; i < used; ++i)
            imsg_print_shared(IMSG_TRACE, VER_INH_HLINKS_SUBSYS, "  inh hlinkh=%lu on ver=%lu\n",
                              -1, static_cast<unsigned long>(array[i].hlink),
                              static_cast<unsigned long>(array[i].ver));
    }
    *items = array;
    *count = static_cast<int>(used);
    return TBS_STATUS_OK;
}

// The result is a subset of the asked bits: asking for hyperlinks and labels on a version that has
// only labels gives VER_INTEREST_LABELS alone. *bits is written once, at the end, so a failure in
// one scan leaves it untouched.
tbs_status_t ver_is_interesting(qibinfo* qibh, tbs_dbid_t ver, std::uint32_t asked,
                                std::uint32_t* bits) {
    qib_query::called(VER_SUBSYS, "ver_is_interesting");
    if (bits == nullptr) return bad_args(source, "ver_is_interesting", __LINE__, TBS_ST_EINVAL);
    std::uint32_t out = 0;
    int found = 0;
    tbs_status_t st = TBS_STATUS_OK;
    if (asked & VER_INTEREST_HLINKS) {
        tbs_dbid_t arrow = 0;
        // Leaving the version first, then arriving at it.
        for (int direction = 1; direction >= 0 && !found; --direction)
            if ((st = first_entry(qibh, &found, [&](qib_cursor_h_t* c, int* n) {
                     return obj_next_hlinks(qibh, ver, 0, direction, c, 1, &arrow, n);
                 })) != TBS_STATUS_OK)
                return st;
        // first_entry zeroes found when it starts, but the second direction is scanned only if the
        // first found nothing, so no find is lost.
        if (found) out |= VER_INTEREST_HLINKS;
    }
    if (asked & VER_INTEREST_LABELS) {
        tbs_dbid_t lbtype = 0;
        // found is reset inside first_entry, so a hyperlink found above does not count as a label.
        if ((st = first_entry(qibh, &found, [&](qib_cursor_h_t* c, int* n) {
                 return ver_next_labels(qibh, ver, c, 1, &lbtype, n);
             })) != TBS_STATUS_OK)
            return st;
        if (found) out |= VER_INTEREST_LABELS;
    }
    if (asked & VER_INTEREST_SUB_BRANCHES) {
        tbs_dbid_t branch = 0;
        if ((st = first_entry(qibh, &found, [&](qib_cursor_h_t* c, int* n) {
                 return ver_next_sub_branches(qibh, ver, c, 1, &branch, n);
             })) != TBS_STATUS_OK)
            return st;
        if (found) out |= VER_INTEREST_SUB_BRANCHES;
    }
    if (asked & VER_INTEREST_ATTRS) {
        if ((st = first_entry(qibh, &found, [&](qib_cursor_h_t* c, int* n) {
                 tbs_dbid_t attype = 0;
                 qib_value_t value{};
                 const tbs_status_t s =
                     obj_next_attrs(qibh, ver, STG_AREA_HEAP, c, 1, &attype, &value, n);
                 // Only the attribute's presence matters, so the value fetched into the heap is
                 // freed within the same call, before the local that holds it goes away.
                 if (s == TBS_STATUS_OK && *n > 0) val_free_value(&value);
                 return s;
             })) != TBS_STATUS_OK)
            return st;
        if (found) out |= VER_INTEREST_ATTRS;
    }
    // The level is read even when tasks were not asked for, so a failure here fails the whole
    // query.
    std::int32_t level = 0;
    if ((st = map_get_feature_level(qibh, &level)) != TBS_STATUS_OK) return st;
    // Below OBJ_TASKS_FEATURE_LEVEL no task is looked up and the bit stays clear, even if asked
    // for.
    if ((asked & VER_INTEREST_TASKS) && level >= OBJ_TASKS_FEATURE_LEVEL) {
        tbs_dbid_t task = 0;
        if ((st = first_entry(qibh, &found, [&](qib_cursor_h_t* c, int* n) {
                 const tbs_status_t s = obj_get_tasks(qibh, ver, c, 1, &task, n);
                 if (s == TBS_STATUS_OK && *n > 0) obj_free_tasks(qibh, *n, &task);
                 return s;
             })) != TBS_STATUS_OK)
            return st;
        if (found) out |= VER_INTEREST_TASKS;
    }
    *bits = out;
    return TBS_STATUS_OK;
}
