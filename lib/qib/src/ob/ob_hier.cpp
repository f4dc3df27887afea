// The administrative hierarchy of qibs: administrative, client and
// relocation partners of a qib, directly or transitively, and every copy
// of a global type in the qibs that use it.
#include <cstring>
#include <vector>

#include "ks/imsg.h"
#include "ks/stg.h"
#include "ks/strutl.h"
#include "ks/sysutl_procset.h"
#include "ob_internal.h"
#include "qib/hlink.h"
#include "qib/limits.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/obj.h"
#include "qib/type.h"
#include "qib/utl.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"

using namespace ob_internal;

namespace {

// Well-known hyperlink types of the walks.
constexpr int WK_QIB = 1;
// These are well-known object indexes, not dbids. map_get_wk_obj turns an index into the dbid the
// object has in one given qib, so a walk looks it up again in each qib it enters.
constexpr int WK_ADMIN_HLTYPE = 35;
constexpr int WK_RELOCATION_HLTYPE = 36;
constexpr int WK_GLOBAL_COPY_HLTYPE = 24;

// The cap of the walks (a test may lower it).
std::uint32_t walk_cap = QIB_LINK_WALK_MAX;

// The arrays the caller holds beside their count.
template <class T>
tbs_status_t append(T** array, int* count, T value) {
    // stg_array_store takes the address of a void pointer and may change it, so a local stands in
    // for the typed pointer and is written back after a successful store. On failure neither
    // *array nor *count is touched here.
    void* elems = *array;
    if (stg_array_store(&elems, static_cast<std::uint32_t>(*count), &value) != 0)
        return TBS_ST_ENOMEM;
    *array = static_cast<T*>(elems);
    ++*count;
    return TBS_STATUS_OK;
}

// Handles are compared by address, not by the qib they name. The search is linear, and the walk
// runs it for each candidate, so its cost grows with the length of the list.
bool listed(qibinfo* const* array, int count, const qibinfo* q) {
    for (int i = 0; i < count; ++i)
        if (array[i] == q) return true;
    return false;
}

// The caller passes its own __LINE__, so the log points at the failed check and not at this
// helper.
tbs_status_t unexpected(int line) {
    tbs_log_int_error(OB_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNEXPECTED, __FILE__, line,
                      nullptr);
    return TBS_ST_ERROR;
}

// One qib of the walk: its scan of one direction and the batch read last.
struct level {
    qibinfo* qibh = nullptr;
    tbs_dbid_t repository = 0;
    tbs_dbid_t hltype = 0;
    int direction_index = 0;
    // A null cursor means either that the scan has not begun or that it has ended; scanning tells
    // the two apart. The walk moves to the next direction when scanning is set and the cursor is
    // null.
    qib_cursor_h_t cursor = nullptr;
    bool scanning = false;
    // Entries pos to n - 1 of the last batch are still to be handled. The three arrays below run
    // in parallel: index i in each describes the same hyperlink end.
    int n = 0, pos = 0;
    qibinfo* ends[OB_HIER_BATCH] = {};
    tbs_dbid_t dbids[OB_HIER_BATCH] = {};
    int not_found[OB_HIER_BATCH] = {};
};

// The directions a kind scans, in order.
int directions(int kind, int index) {
    // -1 marks the end of the directions. A relocation walk gets 1 for index 0, 0 for index 1 and
    // -1 for index 2, so it follows the hyperlinks both ways; the other two kinds scan a single
    // direction.
    if (kind == OB_HIER_ADMIN) return index == 0 ? 1 : -1;
    if (kind == OB_HIER_CLIENT) return index == 0 ? 0 : -1;
    return index == 0 ? 1 : index == 1 ? 0 : -1;
}

// Readies a level without opening a scan, so a failure here leaves no cursor to close. An hltype
// of 0 is accepted and dealt with by the walk.
tbs_status_t enter(level& l, qibinfo* qibh, int kind) {
    l.qibh = qibh;
    tbs_status_t st = map_get_wk_obj(qibh, WK_QIB, &l.repository);
    if (st != TBS_STATUS_OK) return st;
    // Administrative and client walks use the same hyperlink type; what separates them is the
    // direction they scan it in.
    return map_get_wk_obj(qibh, kind == OB_HIER_RELOCATION ? WK_RELOCATION_HLTYPE : WK_ADMIN_HLTYPE,
                          &l.hltype);
}

// Every scan still open closed, innermost first.
void close_all(std::vector<level>& stack) {
    for (auto it = stack.rbegin(); it != stack.rend(); ++it)
        if (it->cursor != nullptr) ob_cursor_close(it->qibh, &it->cursor);
    // This destroys the levels, so a reference into the stack must not be used after close_all;
    // the walk returns right after each call.
    stack.clear();
}

// The warning of an end that cannot be reached.
void unreachable(int kind, qibinfo* from, qibinfo* other) {
    // HLINK_QIBH_UNAVAILABLE is a marker and not a handle, so it must not reach
    // map_get_any_qib_name. Without a name for the other end, the message that names just the
    // starting qib is used.
    const bool named = other != nullptr && other != HLINK_QIBH_UNAVAILABLE;
    const int index = kind == OB_HIER_CLIENT
                          ? (named ? OB_MSG_NO_CLIENT_QIB : OB_MSG_NO_CLIENT_OF)
                          : (named ? OB_MSG_NO_ADMIN_QIB : OB_MSG_NO_ADMIN_OF);
    // The first name is copied: both come from one buffer-owning call.
    char other_name[UTL_WORD_BUF_SIZE] = "";
    if (named) strutl_cpy_buf(other_name, map_get_any_qib_name(other), sizeof other_name);
    if (named)
        imsg_print_shared(IMSG_WARNING, OB_SUBSYS, &_ob_qib_msg_table, index, other_name,
                          map_get_any_qib_name(from));
    else
        imsg_print_shared(IMSG_WARNING, OB_SUBSYS, &_ob_qib_msg_table, index,
                          map_get_any_qib_name(from));
}

// Creates the array in the caller's area, lets get_hlinked_qibs fill it, and hands it over on
// success. A failed walk gives back no partial list: the outputs become null and 0.
tbs_status_t listing(qibinfo* qibh, int transitive, int kind, stg_area area, int quiet,
                     int* count, qibinfo*** array) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (count == nullptr || array == nullptr) return TBS_ST_EINVAL;
    *count = 0;
    *array = static_cast<qibinfo**>(stg_array_create(area, sizeof(qibinfo*), OB_HIER_ARRAY_START));
    if (*array == nullptr) return TBS_ST_ENOMEM;
    st = get_hlinked_qibs(qibh, transitive, kind, quiet, count, array);
    if (st != TBS_STATUS_OK) {
        // A heap array has to be freed here because the caller gets null and could not do it. An
        // array in another area is left to that area.
        if (area == STG_AREA_HEAP) stg_array_free(*array);
        *array = nullptr;
        *count = 0;
    }
    return st;
}

}  // namespace

// A cap of 0 restores the default. The value is shared by the whole file, so it holds for later
// walks until it is set again.
void ob_hier_set_cap_for_test(std::uint32_t cap) {
    walk_cap = cap != 0 ? cap : QIB_LINK_WALK_MAX;
}

// The caller must pass an array already made by stg_array_create, with *count as its current
// length. New qibs are appended, and those already there are skipped and count towards the cap. On
// failure the entries found so far stay in the array; listing is what discards them.
tbs_status_t get_hlinked_qibs(qibinfo* qibh, int transitive, int kind, int quiet, int* count,
                              qibinfo*** array) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("get_hlinked_qibs");
    if (count == nullptr || array == nullptr || *array == nullptr || kind < OB_HIER_ADMIN ||
        kind > OB_HIER_RELOCATION)
        return qib_query::bad_args(OB_SUBSYS, "get_hlinked_qibs", __FILE__, __LINE__,
                                   TBS_ST_EINVAL);
    // Depth first as a recursion would go, on a stack of its own: a qib
    // reached is listed, then walked at once, its parent's scan left open.
    std::vector<level> stack;
    stack.reserve(16);
    stack.emplace_back();
    if ((st = enter(stack.back(), qibh, kind)) != TBS_STATUS_OK) return st;
    const int tolerance = kind == OB_HIER_CLIENT ? 1 : 0;
    // Each pass does one step for the innermost qib: take an entry of its batch, fetch another
    // batch, or leave it. If A links to B and B back to A, a transitive walk from A lists B,
    // enters it, skips A as the starting qib, leaves B and resumes A's batch.
    while (!stack.empty()) {
        level& l = stack.back();
        if (l.pos < l.n) {
            // The position moves on before the entry is handled, so the parent resumes at the next
            // entry once a child's level has been popped.
            const int i = l.pos++;
            qibinfo* other = l.ends[i];
            if (l.not_found[i] != 0 || other == nullptr || other == HLINK_QIBH_UNAVAILABLE) {
                // The kinds differ on an end that cannot be reached: a relocation partner is
                // skipped silently, a client is skipped with a warning unless quiet is set, and an
                // administrative qib ends the walk with an error, whatever quiet says.
                if (kind == OB_HIER_RELOCATION) continue;
                if (kind == OB_HIER_CLIENT) {
                    if (!quiet) unreachable(kind, l.qibh, other);
                    continue;
                }
                unreachable(kind, l.qibh, other);
                close_all(stack);
                return TBS_ST_ERROR;
            }
            // A qib linked to itself, or one listed already.
            if (other == l.qibh || other == qibh || listed(*array, *count, other)) continue;
            // The test comes before the append, so the list may reach the cap but not pass it.
            // With a cap of 2, two qibs are listed and a third new one makes the walk fail.
            if (static_cast<std::uint32_t>(*count) >= walk_cap) {
                close_all(stack);
                return unexpected(__LINE__);
            }
            if ((st = append(array, count, other)) != TBS_STATUS_OK) {
                close_all(stack);
                return st;
            }
            if (transitive) {
                // The level is filled in before it goes on the stack, so a failed enter leaves
                // just the levels already stacked to close.
                level next;
                if ((st = enter(next, other, kind)) != TBS_STATUS_OK) {
                    close_all(stack);
                    return st;
                }
                // The push may move the stack's storage, which leaves l dangling; the loop must
                // start over and take stack.back() again.
                stack.push_back(next);
            }
            continue;
        }
        // The batch is used up: the next one, the next direction, or done.
        if (l.scanning && l.cursor == nullptr) {
            l.scanning = false;
            ++l.direction_index;
        }
        const int direction = directions(kind, l.direction_index);
        if (direction < 0) {
            // No cursor can be open here, because the direction index advances only once the
            // cursor is null.
            stack.pop_back();
            continue;
        }
        l.scanning = true;
        l.n = l.pos = 0;
        // A qib without the kind's hyperlink type has no hyperlink of it
        // (a type dbid of 0 would ask for the arrows of every type).
        if (l.hltype == 0) {
            // With scanning set and the cursor null, the next pass treats this direction as
            // finished, so the level runs through its directions without a query and is popped.
            l.cursor = nullptr;
            continue;
        }
        int got = 0;
        // A non-null cursor continues the scan of the earlier batch. If a call brings no entries
        // but leaves the cursor open, the next pass calls again in the same direction.
        st = obj_next_hlink_objs_genl(l.qibh, l.repository, l.hltype, direction, tolerance, quiet,
                                      &l.cursor, OB_HIER_BATCH, l.ends, l.dbids, l.not_found,
                                      &got);
        if (st != TBS_STATUS_OK) {
            close_all(stack);
            return st;
        }
        // The entries of a call count while the scan goes on.
        l.n = l.cursor != nullptr ? got : 0;
    }
    return TBS_STATUS_OK;
}

tbs_status_t ob_get_admin_qibs(qibinfo* qibh, int transitive, stg_area area, int* count,
                               qibinfo*** array) {
    // The handle is tested here just to decide whether to report the call; the status for a bad
    // handle comes from listing.
    if (map_qibh_ok(qibh)) called("ob_get_admin_qibs");
    return listing(qibh, transitive, OB_HIER_ADMIN, area, 0, count, array);
}

tbs_status_t ob_get_client_qibs(qibinfo* qibh, int transitive, stg_area area, int quiet,
                                int* count, qibinfo*** array) {
    if (map_qibh_ok(qibh)) called("ob_get_client_qibs");
    // Every client reached opens its database.
    (void)sysutl_get_max_fds();
    return listing(qibh, transitive, OB_HIER_CLIENT, area, quiet, count, array);
}

tbs_status_t ob_get_relocation_qibs(qibinfo* qibh, int transitive, stg_area area, int* count,
                                    qibinfo*** array) {
    if (map_qibh_ok(qibh)) called("ob_get_relocation_qibs");
    return listing(qibh, transitive, OB_HIER_RELOCATION, area, 0, count, array);
}

// Works in three steps: find the global type behind the given type, go to its mastered object,
// then scan the hyperlinks there for copies. *qibhs and *objs must be arrays made by
// stg_array_create; they run in parallel under the one *count. On a failure during the scan they
// keep the pairs found so far.
tbs_status_t ob_get_global_hierarchy(qibinfo* qibh, tbs_dbid_t type, qibinfo** gqibh,
                                     tbs_dbid_t* gtype, int* count, qibinfo*** qibhs,
                                     tbs_dbid_t** objs) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("ob_get_global_hierarchy");
    if (type == 0 || gqibh == nullptr || gtype == nullptr || count == nullptr ||
        qibhs == nullptr || *qibhs == nullptr || objs == nullptr || *objs == nullptr)
        return qib_query::bad_args(OB_SUBSYS, "ob_get_global_hierarchy", __FILE__, __LINE__,
                                   TBS_ST_EINVAL);
    std::uint32_t globalness = 0;
    if ((st = type_get_globalness(qibh, type, &globalness)) != TBS_STATUS_OK) return st;
    if (globalness == OB_TYPE_ORDINARY) return TBS_ST_NOT_FOUND;
    qibinfo* gq = qibh;
    tbs_dbid_t gt = type;
    // A type that is itself global is its own starting point; another non-ordinary type must first
    // be traced to its global type, which may lie in another qib.
    if (globalness != OB_TYPE_GLOBAL) {
        if ((st = type_find_gtype(qibh, type, &gq, &gt)) != TBS_STATUS_OK) return st;
        if (gq == nullptr || gt == 0) return TBS_ST_NOT_FOUND;
    }
    qibinfo* mq = gq;
    tbs_dbid_t mt = gt;
    if ((st = utl_get_mastered_obj(gq, gt, &mq, &mt)) != TBS_STATUS_OK) return st;
    *gqibh = mq;
    *gtype = mt;
    // The lookup is made in mq, since dbids belong to one qib and the scan below runs in that one.
    tbs_dbid_t hltype = 0;
    if ((st = map_get_wk_obj(mq, WK_GLOBAL_COPY_HLTYPE, &hltype)) != TBS_STATUS_OK) return st;
    *count = 0;
    // Without the hyperlink type no copy can be linked to the type.
    if (hltype == 0) return TBS_STATUS_OK;
    qib_cursor_h_t cursor = nullptr;
    for (;;) {
        qibinfo* ends[OB_GLOBAL_HIER_BATCH];
        tbs_dbid_t dbids[OB_GLOBAL_HIER_BATCH];
        int not_found[OB_GLOBAL_HIER_BATCH];
        int got = 0;
        st = obj_next_hlink_objs(mq, mt, hltype, 0, &cursor, OB_GLOBAL_HIER_BATCH, ends, dbids,
                                 not_found, &got);
        if (st != TBS_STATUS_OK) {
            if (cursor != nullptr) ob_cursor_close(mq, &cursor);
            return st;
        }
        // A null cursor after a good call means the scan is over; the entries of that call are not
        // read.
        if (cursor == nullptr) return TBS_STATUS_OK;
        if (got == 0) {
            ob_cursor_close(mq, &cursor);
            return TBS_ST_NOT_FOUND;
        }
        for (int i = 0; i < got; ++i) {
            if (not_found[i] != 0 || ends[i] == nullptr || ends[i] == HLINK_QIBH_UNAVAILABLE)
                continue;
            qibinfo* cq = ends[i];
            tbs_dbid_t co = dbids[i];
            // What gets listed is the mastered object of the linked end, so the pair may name a
            // different qib than the hyperlink does.
            if ((st = utl_get_mastered_obj(ends[i], dbids[i], &cq, &co)) != TBS_STATUS_OK ||
                (st = append(qibhs, count, cq)) != TBS_STATUS_OK) {
                ob_cursor_close(mq, &cursor);
                return st;
            }
            // The first append has already raised *count, so the object goes one below it. If
            // *count went from 3 to 4, the qib sits at index 3 and n = 3 puts its object there
            // too. The second append raises n, which is then dropped.
            int n = *count - 1;
            if ((st = append(objs, &n, co)) != TBS_STATUS_OK) {
                // Takes back the qib just added, so that *count covers just the indexes filled in
                // both arrays.
                --*count;
                ob_cursor_close(mq, &cursor);
                return st;
            }
        }
    }
}
