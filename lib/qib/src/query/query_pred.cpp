// The query predicates: the element and object test drivers, and one
// routine per operator.  Type and object names that do not resolve are no
// match: nothing is added in generate mode and the list is emptied in
// filter mode, without a status.
#include <cstring>
#include <ctime>
#include <vector>

#include "common/query_frame.h"
#include "db/db_meta.h"
#include "db/db_obj.h"
#include "ks/date_token.h"
#include "ks/imsg.h"
#include "qib/attype.h"
#include "qib/branch.h"
#include "qib/brtype.h"
#include "qib/elem.h"
#include "qib/event.h"
#include "qib/hlink.h"
#include "qib/lbtype.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/map_msgs.h"
#include "qib/ob.h"
#include "qib/obj.h"
#include "qib/obj_hlink.h"
#include "qib/pool.h"
#include "qib/val.h"
#include "qib/ver.h"
#include "query/query_internal.h"
#include "tbs/status.h"

namespace {

// Evaluates a single predicate node against an element, its branches or its versions, as q->qkind
// asks. query_eval_predicate picks the routine for the operator; that routine prepares the
// arguments and either walks the database itself or gives a test function and a query_test_rec to
// one of two drivers, query_eval_elem_test_op and query_eval_ebv_test_op. In generate mode
// matching objects are added to the list in q, while in filter mode those that fail are taken out.
// Removal leaves a 0 in the slot, so loops over the list skip zeros. q->branch and q->ver, when
// not 0, narrow the scope.
constexpr const char* subsys = "qib/query";
constexpr const char* source = "lib/qib/src/query/query_pred.cpp";

// These pick texts in query_messages by position, counted from 0, and must follow its order.
constexpr int msg_invalid = QUERY_MSG_INVALID;
constexpr int msg_unrecognized = 3;
constexpr int msg_not_supported = 5;
constexpr int msg_needs_merge = 11;

constexpr qib_mtype_t mtype_pool = 12;
constexpr qib_mtype_t mtype_eltype = 13;
constexpr qib_mtype_t mtype_brtype = 14;
constexpr qib_mtype_t mtype_attype = 15;
constexpr qib_mtype_t mtype_hltype = 16;
constexpr qib_mtype_t mtype_trtype = 17;
constexpr qib_mtype_t mtype_lbtype = 20;
constexpr qib_mtype_t mtype_branch = 11;
constexpr int wk_merge_hltype = 13;
constexpr qib_evkind_t evkind_create = 1;

// Scan batches.
constexpr int attr_batch = 32;
// The batch is the most a walk asks for in one call. Several walks that end at the first hit ask
// for 1 instead.
constexpr int event_batch = 32;
constexpr int hlink_batch = 8;
constexpr int event_find_batch = 16;

// An argument that was not given reads as null; op_hltype takes that to mean both directions.
const char* arg(const query_node* n, int i) {
    return i < n->argc ? static_cast<const char*>(n->args[i]) : nullptr;
}

// A scan that has run out leaves a null cursor, so there is something to close just after an early
// stop or a failure.
void close(qibinfo* qibh, qib_cursor_h_t* cursor) {
    if (*cursor != nullptr) ob_cursor_close(qibh, cursor);
}

// The name of the meta-type: 0 with *found 0 when it does not resolve.
tbs_status_t resolve(query_qinfo* q, qib_mtype_t mtype, const char* name, tbs_dbid_t* dbid,
                     bool* found) {
    *dbid = 0;
    *found = false;
    // An unknown name becomes success with *found false, so callers must test found as well as the
    // status. Other failures pass through.
    const tbs_status_t st = map_obj_resolve_name(q->qibh, mtype, name, dbid);
    if (st == TBS_ST_NOT_FOUND) return TBS_STATUS_OK;
    if (st == TBS_STATUS_OK) *found = true;
    return st;
}

// No match in either mode.
tbs_status_t no_match(query_qinfo* q, int generate) {
    if (generate == 0) query_del_all(q);
    return TBS_STATUS_OK;
}

// Where a selected object of the scan belongs with the kind: the element,
// the branch of a version (or the branch itself), or the version; 0 when
// it has no place in the scope.
tbs_status_t place(query_qinfo* q, tbs_dbid_t obj, tbs_dbid_t* out) {
    *out = 0;
    qib_mtype_t m = 0;
    tbs_status_t st = map_obj_get_mtype(q->qibh, obj, &m);
    if (st != TBS_STATUS_OK) return st;
    tbs_dbid_t branch = 0;
    if (query_is_version_mtype(m)) {
        // A start version shuts out the other versions before their branch is looked up.
        if (q->ver != 0 && obj != q->ver) return TBS_STATUS_OK;
        if ((st = ver_get_branch(q->qibh, obj, &branch)) != TBS_STATUS_OK) return st;
    } else if (m == mtype_branch) {
        branch = obj;
    }
    // For an element query a hit on a branch, or on a version that got this far, selects the
    // element itself.
    if (q->qkind == QUERY_QKIND_ELEM) {
        *out = q->elem;
        return TBS_STATUS_OK;
    }
    // branch is still 0 for an object that is neither a version nor a branch. Such objects, and
    // those off the start branch, leave *out at 0.
    if (branch == 0 || (q->branch != 0 && branch != q->branch)) return TBS_STATUS_OK;
    // A version is replaced by its branch in a branch query. The reverse does not hold: a branch
    // met in a version query has no place and gives 0.
    if (q->qkind == QUERY_QKIND_BRANCHES)
        *out = branch;
    else if (query_is_version_mtype(m))
        *out = obj;
    return TBS_STATUS_OK;
}

// ---- Tests of one object ----

tbs_status_t test_eltype(query_qinfo* q, tbs_dbid_t obj, const query_test_rec& t, int* r) {
    tbs_dbid_t type = 0;
    const tbs_status_t st = map_obj_get_type(q->qibh, obj, &type);
    *r = st == TBS_STATUS_OK && type == t.dbid;
    return st;
}

tbs_status_t test_pool(query_qinfo* q, tbs_dbid_t obj, const query_test_rec& t, int* r) {
    *r = 0;
    // The element's pool is asked for by kind, so the kind of the named pool has to be known
    // first.
    std::int32_t kind = 0;
    tbs_status_t st = pool_get_poolkind(q->qibh, t.dbid, &kind);
    if (st != TBS_STATUS_OK) return st;
    tbs_dbid_t pool = 0;
    if ((st = elem_get_pool(q->qibh, obj, kind, &pool)) != TBS_STATUS_OK) return st;
    *r = pool == t.dbid;
    return TBS_STATUS_OK;
}

tbs_status_t test_trtype(query_qinfo* q, tbs_dbid_t obj, const query_test_rec& t, int* r) {
    // Either setting of the flag counts as a match; the second look-up is made just when the first
    // finds nothing.
    tbs_status_t st = obj_has_trigger(q->qibh, obj, t.dbid, 1, r);
    if (st == TBS_STATUS_OK && *r == 0) st = obj_has_trigger(q->qibh, obj, t.dbid, 0, r);
    return st;
}

tbs_status_t test_hltype(query_qinfo* q, tbs_dbid_t obj, const query_test_rec& t, int* r) {
    *r = 0;
    tbs_status_t st = TBS_STATUS_OK;
    // "->" leaves t.from alone set and "<-" leaves t.to alone set. With both set, a link in one
    // direction is enough.
    if (t.from != 0) st = obj_has_hlink(q->qibh, obj, t.dbid, 1, r);
    if (st == TBS_STATUS_OK && *r == 0 && t.to != 0) st = obj_has_hlink(q->qibh, obj, t.dbid, 0, r);
    return st;
}

// The object's first creation event, when it has one the caller may read.
// The events are scanned rather than looked up, since a look-up that finds
// nothing ends the evaluation's read transaction with its own level.
template <class Use>
tbs_status_t with_creation_event(query_qinfo* q, tbs_dbid_t obj, Use&& use) {
    qib_mtype_t m = 0;
    tbs_status_t st = map_obj_get_mtype(q->qibh, obj, &m);
    // An unreadable object is no error: use is simply not called, which is why the callers set *r
    // to 0 beforehand.
    int readable = 0;
    if (st == TBS_STATUS_OK) st = obj_is_readable(q->qibh, obj, m, &readable);
    if (st != TBS_STATUS_OK || readable == 0) return st;
    qib_cursor_h_t cursor = nullptr;
    qib_event_info_t batch[event_find_batch];
    bool done = false;
    do {
        int n = 0;
        st = obj_next_events(q->qibh, obj, 0, STG_AREA_HEAP, &cursor, event_find_batch, batch, &n);
        if (st != TBS_STATUS_OK) break;
        for (int i = 0; i < n; ++i) {
            if (cursor != nullptr && !done && batch[i].kind == evkind_create) {
                use(batch[i]);
                done = true;
            }
            // Events are freed whether used or not, those after the match too, so use must not
            // keep pointers into one.
            event_info_free(q->qibh, &batch[i]);
        }
        if (done) break;
    } while (cursor != nullptr);
    // The cursor is still open when the event was found before the scan ran out.
    close(q->qibh, &cursor);
    return st;
}

tbs_status_t test_created_by(query_qinfo* q, tbs_dbid_t obj, const query_test_rec& t, int* r) {
    *r = 0;
    // The login has to match exactly, case included. An event without a user is no match.
    return with_creation_event(q, obj, [&](const qib_event_info_t& e) {
        *r = e.user != nullptr && std::strcmp(e.user, t.login) == 0;
    });
}

tbs_status_t test_created_since(query_qinfo* q, tbs_dbid_t obj, const query_test_rec& t, int* r) {
    *r = 0;
    // The bound is inclusive: an object created in the very second of t.since passes.
    return with_creation_event(q, obj, [&](const qib_event_info_t& e) {
        *r = static_cast<std::int64_t>(e.time.tv_sec) >= t.since;
    });
}

// The object's attribute of the type, read on the evaluation's own
// database handle: an object without one is no failure here (the library
// look-up would end the evaluation's read transaction with its level).
tbs_status_t read_attr(query_qinfo* q, tbs_dbid_t obj, const query_test_rec& t, qib_value_t* out,
                       bool* found) {
    *found = false;
    *out = qib_value_t{};
    db_attr_value_t dbv{};
    const int r = db_obj_get_attr(q->dbh, obj, t.dbid, &dbv);
    if (r == DB_NOT_FOUND) return TBS_STATUS_OK;
    if (r != DB_OK) return map_db_report_error_trace(q->qibh, r, subsys, source, __LINE__);
    tbs_status_t st = val_dbvalue_to_value(q->qibh, t.vtype, &dbv, out);
    const tbs_status_t freed = val_free_dbvalue(q->qibh, &dbv);
    // The database value is freed even when the conversion failed, and the first failure is the
    // one reported.
    if (st == TBS_STATUS_OK) st = freed;
    if (st != TBS_STATUS_OK) {
        // On failure the value is released here, so a caller has something to free just when found
        // is true.
        val_free_value(out);
        return st;
    }
    *found = true;
    return TBS_STATUS_OK;
}

// The comparison of the object's attribute with the value (equality only
// for "==" with exact), or whether it carries one at all; no attribute is
// false.
tbs_status_t attr_test(query_qinfo* q, tbs_dbid_t obj, const query_test_rec& t, bool exact,
                       int* r) {
    *r = 0;
    qib_value_t have{};
    bool found = false;
    tbs_status_t st = read_attr(q, obj, t, &have, &found);
    // This holds for "!=" as well: an object without the attribute does not count as different.
    if (st != TBS_STATUS_OK || !found) return st;
    if (t.has_value == 0) {
        val_free_value(&have);
        *r = 1;
        return TBS_STATUS_OK;
    }
    int order = 0;
    // Equality is turned into an order of 0 or 1 so that the switch below serves both kinds of
    // comparison.
    if (exact && t.cmp_op == QUERY_OP_EQ) {
        int equal = 0;
        st = val_eq_value(&have, &t.value, &equal);
        order = equal != 0 ? 0 : 1;
    } else {
        st = val_cmp_value(&have, &t.value, &order);
    }
    // Freed before the status is looked at, so a failed comparison does not leak it.
    val_free_value(&have);
    if (st != TBS_STATUS_OK) return st;
    // order is the object's attribute measured against the query's value: attribute 3 and value 5
    // give a negative order, so LT, LE and NE hold.
    switch (t.cmp_op) {
    case QUERY_OP_EQ: *r = order == 0; break;
    case QUERY_OP_NE: *r = order != 0; break;
    case QUERY_OP_LT: *r = order < 0; break;
    case QUERY_OP_LE: *r = order <= 0; break;
    case QUERY_OP_GT: *r = order > 0; break;
    case QUERY_OP_GE: *r = order >= 0; break;
    default: return query_unexpected(source, __LINE__);
    }
    return TBS_STATUS_OK;
}

tbs_status_t compare(query_qinfo* q, tbs_dbid_t obj, const query_test_rec& t, int* r) {
    return attr_test(q, obj, t, false, r);
}

tbs_status_t test_has_attr(query_qinfo* q, tbs_dbid_t obj, const query_test_rec& t, int* r) {
    // Presence alone counts here. has_value is cleared on a copy because the caller's record is
    // const.
    query_test_rec plain = t;
    plain.has_value = 0;
    return attr_test(q, obj, plain, false, r);
}

// The test of one object in the sub predicates: carries the attribute,
// has the value ("==", by the value's equality) or compares.
tbs_status_t test_sub(query_qinfo* q, tbs_dbid_t obj, const query_test_rec& t, int* r) {
    return attr_test(q, obj, t, true, r);
}

// ---- needs_merge and merge ----

// A branch path or a version id string of the element: *branch or *ver
// set, both 0 when it names neither.
tbs_status_t branch_or_version(query_qinfo* q, const char* text, tbs_dbid_t* branch,
                               tbs_dbid_t* ver) {
    *branch = *ver = 0;
    // The text is read as a branch first. Not-found alone leads on to the version reading; success
    // and other failures return at once.
    tbs_status_t st = elem_get_branch(q->qibh, q->elem, text, branch);
    if (st != TBS_ST_NOT_FOUND) return st;
    *branch = 0;
    st = elem_idstr_to_version(q->qibh, q->elem, text, ver);
    if (st == TBS_ST_NOT_FOUND) {
        *ver = 0;
        return TBS_STATUS_OK;
    }
    return st;
}

// Works on q->elem and ignores the object passed in. The predicate holds when a merge arrow leads
// from the first end to the second; a first end that is a branch is tried version by version.
tbs_status_t test_merge(query_qinfo* q, tbs_dbid_t, const query_test_rec& t, int* r) {
    *r = 0;
    tbs_dbid_t from_b = 0, from_v = 0, to_b = 0, to_v = 0;
    tbs_status_t st = branch_or_version(q, t.arg1, &from_b, &from_v);
    if (st == TBS_STATUS_OK) st = branch_or_version(q, t.arg2, &to_b, &to_v);
    if (st != TBS_STATUS_OK) return st;
    // An end that names nothing in this element makes the predicate false, not an error.
    if ((from_b == 0 && from_v == 0) || (to_b == 0 && to_v == 0)) return TBS_STATUS_OK;
    tbs_dbid_t hltype = 0;
    if ((st = map_get_wk_obj(q->qibh, wk_merge_hltype, &hltype)) != TBS_STATUS_OK) return st;

    // Whether a merge arrow leaves the version for the "to" end.
    const auto merged_from = [&](tbs_dbid_t from, bool* found) {
        return query_walk(
            q, hlink_batch,
            [&](qib_cursor_h_t* c, int max, tbs_dbid_t* out, int* n) {
                return obj_next_hlinks(q->qibh, from, hltype, 1, c, max, out, n);
            },
            [&](tbs_dbid_t arrow, bool* stop) {
                qib_hlink_info_t info{};
                tbs_status_t s = hlink_hlinkh_get_info(q->qibh, arrow, STG_AREA_HEAP, 1, &info);
                if (s != TBS_STATUS_OK) return s;
                // A target that belongs to another handle is treated as 0, as its id cannot be
                // compared with ids of this one.
                const tbs_dbid_t to = info.to_qibh == q->qibh ? info.to : 0;
                // to has been copied out, so the info can be freed ahead of the early returns
                // below.
                hlink_free_hlink_info(&info);
                if (to == 0) return TBS_STATUS_OK;
                // A version as the second end has to be hit exactly, while a branch is hit by an
                // arrow to one of its versions.
                if (to_v != 0) {
                    *stop = *found = to == to_v;
                    return TBS_STATUS_OK;
                }
                qib_mtype_t m = 0;
                if ((s = map_obj_get_mtype(q->qibh, to, &m)) != TBS_STATUS_OK) return s;
                if (!query_is_version_mtype(m)) return TBS_STATUS_OK;
                tbs_dbid_t b = 0;
                if ((s = ver_get_branch(q->qibh, to, &b)) != TBS_STATUS_OK) return s;
                *stop = *found = b == to_b;
                return TBS_STATUS_OK;
            });
    };
    bool found = false;
    if (from_v != 0) {
        st = merged_from(from_v, &found);
    } else {
        tbs_dbid_t* vers =
            static_cast<tbs_dbid_t*>(stg_array_create(STG_AREA_HEAP, sizeof(tbs_dbid_t), QUERY_LIST_INITIAL));
        if (vers == nullptr) return TBS_ST_ENOMEM;
        int n = 0;
        // vers goes in by address, so the pointer held after the call is the one to read and to
        // free.
        st = query_add_branch_vers(q, from_b, &vers, &n);
        // Ends at the first arrow found: with three versions and an arrow from the second, the
        // third is not looked at.
        for (int i = 0; st == TBS_STATUS_OK && !found && i < n; ++i) st = merged_from(vers[i], &found);
        stg_array_free(vers);
    }
    *r = found;
    return st;
}

tbs_status_t test_needs_merge(query_qinfo* q, tbs_dbid_t, const query_test_rec& t, int* r) {
    *r = 0;
    db_handle* dbh = nullptr;
    tbs_status_t st = map_db_start_trans(q->qibh, DB_AREA_OBJECTS, DB_INTENT_READ, &dbh);
    if (st != TBS_STATUS_OK) return st;
    tbs_dbid_t from = 0, to = 0, hltype = 0;
    st = elem_get_branch(q->qibh, q->elem, t.arg1, &from);
    if (st == TBS_STATUS_OK) st = elem_get_branch(q->qibh, q->elem, t.arg2, &to);
    // Equal ends skip the search, and *r stays 0: a branch needs no merge into itself.
    if (st == TBS_STATUS_OK && from != to) st = map_get_wk_obj(q->qibh, wk_merge_hltype, &hltype);
    if (st == TBS_STATUS_OK && from != to) {
        tbs_dbid_t arrow = 0;
        const int res = db_branch_find_merge(dbh, hltype, from, to, &arrow);
        // 2 is the one result that makes the predicate true. DB_OK leaves *r at 0, and other
        // results become an error status.
        if (res == 2)
            *r = 1;
        else if (res != DB_OK)
            st = map_db_report_error_trace(q->qibh, res, subsys, source, __LINE__);
    }
    // A path that names no branch gives false. Resetting the status here, ahead of the check
    // below, lets the transaction be ended and not aborted.
    if (st == TBS_ST_NOT_FOUND) {
        st = TBS_STATUS_OK;
        *r = 0;
    }
    // Once started, the transaction has to be closed on both ways out: aborted after a failure,
    // ended otherwise.
    if (st != TBS_STATUS_OK) {
        if (dbh != nullptr) map_db_abort_trans(q->qibh, &dbh);
        return st;
    }
    return map_db_end_trans(q->qibh, &dbh);
}

// ---- Predicates with their own walks ----

tbs_status_t op_brtype(query_qinfo* q, query_node* node, int generate) {
    // Generate mode scans the branches of the type, while filter mode checks the listed objects
    // one at a time. The transaction is opened after the name resolves, so the early return above
    // it has nothing to close.
    tbs_dbid_t brtype = 0;
    bool found = false;
    tbs_status_t st = resolve(q, mtype_brtype, arg(node, 0), &brtype, &found);
    if (st != TBS_STATUS_OK || !found) return st != TBS_STATUS_OK ? st : no_match(q, generate);
    db_handle* dbh = nullptr;
    if ((st = map_db_start_trans(q->qibh, DB_AREA_OBJECTS, DB_INTENT_READ, &dbh)) != TBS_STATUS_OK)
        return st;
    // One branch is enough to select an element, since the walk stops at the first.
    const int batch = q->qkind == QUERY_QKIND_ELEM ? 1 : 4;
    // elem is captured by value because the inner lambda outlives the call that makes it; a
    // reference to the parameter would dangle.
    const auto scan = [&](tbs_dbid_t elem) {
        return [&, elem](qib_cursor_h_t* c, int max, tbs_dbid_t* out, int* n) {
            return brtype_next_objs(q->qibh, brtype, elem, c, max, out, n);
        };
    };
    // Whether the branch lies in the scope of a start object.
    const auto in_scope = [&](tbs_dbid_t branch) { return q->branch == 0 || branch == q->branch; };
    if (generate != 0) {
        st = query_walk(q, batch, scan(q->elem), [&](tbs_dbid_t branch, bool* stop) {
            if (q->qkind == QUERY_QKIND_ELEM) {
                *stop = true;
                return query_add_obj(q, q->elem);
            }
            if (!in_scope(branch)) return TBS_STATUS_OK;
            if (q->qkind == QUERY_QKIND_BRANCHES) return query_add_obj(q, branch);
            // Versions are judged by the type of their branch, so a matching branch brings in its
            // versions, or the start version alone when one is set.
            tbs_dbid_t* vers = static_cast<tbs_dbid_t*>(
                stg_array_create(STG_AREA_HEAP, sizeof(tbs_dbid_t), QUERY_LIST_INITIAL));
            if (vers == nullptr) return TBS_ST_ENOMEM;
            int n = 0;
            tbs_status_t s = query_add_branch_vers(q, branch, &vers, &n);
            for (int i = 0; s == TBS_STATUS_OK && i < n; ++i)
                if (q->ver == 0 || vers[i] == q->ver) s = query_add_obj(q, vers[i]);
            stg_array_free(vers);
            return s;
        });
    } else {
        for (int i = 0; st == TBS_STATUS_OK && i < q->num_ents; ++i) {
            const tbs_dbid_t obj = q->objs[i];
            if (obj == 0) continue;
            if ((st = query_restart(q)) != TBS_STATUS_OK) break;
            bool keep = false;
            tbs_dbid_t type = 0, branch = obj;
            switch (q->qkind) {
            case QUERY_QKIND_ELEM:
                st = query_walk(q, 1, scan(obj), [&](tbs_dbid_t, bool* stop) {
                    keep = *stop = true;
                    return TBS_STATUS_OK;
                });
                break;
            case QUERY_QKIND_VERSIONS:
            // The version's branch is fetched and control falls into the branch case, which tests
            // the type of branch. In a branch query branch is already the listed object.
            case QUERY_QKIND_ONE_VERSION:
                st = map_ver_get_branch(q->qibh, obj, &branch);
                [[fallthrough]];
            case QUERY_QKIND_BRANCHES:
                if (st == TBS_STATUS_OK) st = map_obj_get_type(q->qibh, branch, &type);
                keep = st == TBS_STATUS_OK && type == brtype;
                break;
            default: st = query_unexpected(source, __LINE__);
            }
            // Removal empties the slot without moving the others, so i stays right while the loop
            // goes on.
            if (st == TBS_STATUS_OK && !keep) query_del_obj(q, i);
        }
    }
    if (st != TBS_STATUS_OK) {
        if (qib_query::tracing(subsys, 1))
            imsg_print_shared(IMSG_TRACE, subsys, &_qib_qib_msg_table, QIB_MSG_FAILURE_IN,
                              "query_eval_op_brtype", source, __LINE__);
        // The abort concerns the transaction alone; objects already added to the list or removed
        // from it stay that way.
        if (dbh != nullptr) map_db_abort_trans(q->qibh, &dbh);
        return st;
    }
    return map_db_end_trans(q->qibh, &dbh);
}

tbs_status_t op_lbtype(query_qinfo* q, query_node* node, int generate) {
    // Plain lbtype gives no match for element and branch queries, and that is decided before the
    // name is resolved. lbtype_sub goes on and looks at the versions below them.
    if (node->op == QUERY_OP_LBTYPE &&
        (q->qkind == QUERY_QKIND_ELEM || q->qkind == QUERY_QKIND_BRANCHES))
        return no_match(q, generate);
    tbs_dbid_t lbtype = 0;
    bool found = false;
    tbs_status_t st = resolve(q, mtype_lbtype, arg(node, 0), &lbtype, &found);
    if (st != TBS_STATUS_OK || !found) return st != TBS_STATUS_OK ? st : no_match(q, generate);
    const auto scan = [&](tbs_dbid_t scope) {
        return [&, scope](qib_cursor_h_t* c, int max, tbs_dbid_t* out, int* n) {
            return lbtype_next_objs(q->qibh, lbtype, scope, 0, c, max, out, n);
        };
    };
    if (generate != 0) {
        // With a start version a single look-up gives the answer, and no scan is needed.
        if (q->ver != 0) {
            int has = 0;
            if ((st = ver_has_label(q->qibh, q->ver, lbtype, &has)) != TBS_STATUS_OK) return st;
            return has != 0 ? query_add_obj(q, q->ver) : TBS_STATUS_OK;
        }
        const int batch = q->qkind == QUERY_QKIND_ELEM ? 1 : 4;
        // Scans the start branch if there is one, otherwise the element.
        return query_walk(q, batch, scan(q->branch != 0 ? q->branch : q->elem),
                    [&](tbs_dbid_t v, bool* stop) {
                        if (q->qkind == QUERY_QKIND_ELEM) {
                            *stop = true;
                            return query_add_obj(q, q->elem);
                        }
                        if (q->qkind != QUERY_QKIND_BRANCHES) return query_add_obj(q, v);
                        // Two labelled versions on one branch yield that branch twice;
                        // query_add_obj ignores the second.
                        tbs_dbid_t branch = 0;
                        const tbs_status_t s = ver_get_branch(q->qibh, v, &branch);
                        return s != TBS_STATUS_OK ? s : query_add_obj(q, branch);
                    });
    }
    for (int i = 0; i < q->num_ents; ++i) {
        const tbs_dbid_t obj = q->objs[i];
        if (obj == 0) continue;
        if ((st = query_restart(q)) != TBS_STATUS_OK) return st;
        int keep = 0;
        if (q->qkind == QUERY_QKIND_VERSIONS || q->qkind == QUERY_QKIND_ONE_VERSION) {
            st = ver_has_label(q->qibh, obj, lbtype, &keep);
        } else {
            // The listed element or branch serves as the scope of the scan, and the first labelled
            // object in it is enough to keep it.
            st = query_walk(q, 1, scan(obj), [&](tbs_dbid_t, bool* stop) {
                keep = 1;
                *stop = true;
                return TBS_STATUS_OK;
            });
        }
        if (st != TBS_STATUS_OK) return st;
        if (keep == 0) query_del_obj(q, i);
    }
    return TBS_STATUS_OK;
}

tbs_status_t op_version(query_qinfo* q, query_node* node, int generate) {
    tbs_dbid_t v = 0;
    tbs_status_t st = elem_idstr_to_version(q->qibh, q->elem, arg(node, 0), &v);
    // An id string that names no version becomes v = 0, which leaves obj at 0 below and so means
    // no match.
    if (st == TBS_ST_NOT_FOUND) {
        v = 0;
        st = TBS_STATUS_OK;
    }
    if (st != TBS_STATUS_OK) return st;
    tbs_dbid_t branch = 0;
    if (v != 0 && (st = ver_get_branch(q->qibh, v, &branch)) != TBS_STATUS_OK) return st;
    // A version outside the start branch, or other than the start version, is treated like one
    // that does not exist.
    if ((q->branch != 0 && branch != q->branch) || (q->ver != 0 && v != q->ver)) v = 0;
    tbs_dbid_t obj = 0;
    if (v != 0) {
        switch (q->qkind) {
        case QUERY_QKIND_ELEM: obj = q->elem; break;
        case QUERY_QKIND_BRANCHES: obj = branch; break;
        case QUERY_QKIND_VERSIONS:
        case QUERY_QKIND_ONE_VERSION: obj = v; break;
        default: return query_unexpected(source, __LINE__);
        }
    }
    if (generate != 0) return obj != 0 ? query_add_obj(q, obj) : TBS_STATUS_OK;
    // Filtering can leave one object at most, so its membership is noted, the list is emptied and
    // the object is put back. The look-up has to come before the removal.
    const bool had = obj != 0 && query_find_obj(q, obj) >= 0;
    query_del_all(q);
    return had ? query_add_obj(q, obj) : TBS_STATUS_OK;
}

tbs_status_t op_created_since(query_qinfo* q, query_node* node, int generate) {
    const char* text = arg(node, 0);
    time_t since = 0;
    // Unlike an unknown name, a date that cannot be read is an error: the message and the date
    // usage are printed and the evaluation fails.
    if (date_str_to_time(text, &since) != 0) {
        imsg_print(IMSG_ERROR, &query_messages, msg_invalid, text);
        imsg_print(IMSG_OK, "%s\n", -1, date_usage_date_time());
        return TBS_ST_ERROR;
    }
    query_test_rec t;
    t.since = static_cast<std::int64_t>(since);
    // There are set objects to test here, one by one. The other cases walk the element's events
    // once, without a search for the creation event of each branch or version.
    if (generate == 0 || q->qkind == QUERY_QKIND_ELEM)
        return query_eval_ebv_test_op(q, node, generate, test_created_since, t);
    // With since at 1000 and events at 1200, 1000 and 900, the first two are looked at and the
    // third ends the walk.
    return query_walk<qib_event_long_info_t>(
        q, event_batch,
        [&](qib_cursor_h_t* c, int max, qib_event_long_info_t* out, int* n) {
            return elem_next_long_events(q->qibh, q->elem, c, max, out, n);
        },
        [&](const qib_event_long_info_t& e, bool* stop) {
            // The walk comes newest first: the first older event ends it.
            if (static_cast<std::int64_t>(e.time.tv_sec) < t.since) {
                *stop = true;
                return TBS_STATUS_OK;
            }
            if (e.kind != evkind_create) return TBS_STATUS_OK;
            // Creations of the other kind are dropped before place is called. Otherwise a new
            // version on an old branch would be turned into that branch and select it.
            const bool fits = q->qkind == QUERY_QKIND_BRANCHES ? e.mtype == mtype_branch
                                                               : query_is_version_mtype(e.mtype);
            tbs_dbid_t obj = 0;
            tbs_status_t st = fits ? place(q, e.obj, &obj) : TBS_STATUS_OK;
            if (st == TBS_STATUS_OK && obj != 0) st = query_add_obj(q, obj);
            return st;
        });
}

// ---- Attribute predicates ----

// The scan of the objects carrying the attribute within the scope (for
// "==" those with the value), each(obj, &stop) for those that pass.
template <class Each>
tbs_status_t attr_scan(query_qinfo* q, const query_test_rec& t, tbs_dbid_t scope, int batch,
                       Each&& each) {
    // "==" is answered by a scan for the value itself. The other comparisons scan the objects that
    // carry the attribute and put each through compare.
    const bool by_value = t.has_value != 0 && t.cmp_op == QUERY_OP_EQ;
    return query_walk(
        q, batch,
        [&](qib_cursor_h_t* c, int max, tbs_dbid_t* out, int* n) {
            if (by_value)
                return attype_val_next_objs(q->qibh, t.dbid, &t.value, scope, 0, c, max, out, n);
            return attype_next_objs(q->qibh, t.dbid, scope, c, max, out, n);
        },
        [&](tbs_dbid_t obj, bool* stop) {
            if (t.has_value != 0 && !by_value) {
                int pass = 0;
                const tbs_status_t s = compare(q, obj, t, &pass);
                // A failed comparison with a good status just moves the walk on to the next
                // object.
                if (s != TBS_STATUS_OK || pass == 0) return s;
            }
            return each(obj, stop);
        });
}

// attype_sub and attr_sub, and the comparisons and attype with kinds 3 and 4.
tbs_status_t attr_sub(query_qinfo* q, int generate, const query_test_rec& t) {
    // Unlike query_eval_ebv_test_op, this also looks below the object: an element can match
    // through itself, its branches or its versions, and a branch through itself or its versions.
    // In a version query the version's own attribute decides.
    tbs_status_t st = TBS_STATUS_OK;
    int pass = 0;
    if (generate != 0) {
        if (q->qkind == QUERY_QKIND_ELEM || q->qkind == QUERY_QKIND_BRANCHES) {
            // An element query tests the element, then its branches, then scans, and returns at
            // the first hit. A branch query adds the branches that pass and goes on to the scan,
            // which can add more through their versions.
            if (q->qkind == QUERY_QKIND_ELEM) {
                if ((st = test_sub(q, q->elem, t, &pass)) != TBS_STATUS_OK) return st;
                if (pass != 0) return query_add_obj(q, q->elem);
            }
            if ((st = query_get_branch_info(q)) != TBS_STATUS_OK) return st;
            for (int i = 0; i < q->branches->count; ++i) {
                const tbs_dbid_t b = q->branches->ids[i];
                if ((st = query_restart(q)) != TBS_STATUS_OK ||
                    (st = test_sub(q, b, t, &pass)) != TBS_STATUS_OK)
                    return st;
                if (pass == 0) continue;
                if (q->qkind == QUERY_QKIND_ELEM) return query_add_obj(q, q->elem);
                if ((st = query_add_obj(q, b)) != TBS_STATUS_OK) return st;
            }
        }
        // With a start version that version alone is tested, and the scan is skipped.
        if (q->ver != 0) {
            if ((st = test_sub(q, q->ver, t, &pass)) != TBS_STATUS_OK) return st;
            return pass != 0 ? query_add_obj(q, q->ver) : TBS_STATUS_OK;
        }
        // A batch of 1 is used where no comparison follows the fetch. With "<", for one, the
        // objects fetched still have to pass compare, so the full batch is asked for.
        const bool one = q->qkind == QUERY_QKIND_ELEM &&
                         (t.has_value == 0 || t.cmp_op == QUERY_OP_EQ);
        return attr_scan(q, t, q->branch != 0 ? q->branch : q->elem, one ? 1 : attr_batch,
                         [&](tbs_dbid_t obj, bool* stop) {
                             tbs_dbid_t to = 0;
                             tbs_status_t s = place(q, obj, &to);
                             // An object with no place in the scope is passed over and the walk
                             // goes on.
                             if (s != TBS_STATUS_OK || to == 0) return s;
                             if (q->qkind == QUERY_QKIND_ELEM) *stop = true;
                             return query_add_obj(q, to);
                         });
    }
    for (int i = 0; i < q->num_ents; ++i) {
        const tbs_dbid_t obj = q->objs[i];
        if (obj == 0) continue;
        if ((st = query_restart(q)) != TBS_STATUS_OK ||
            (st = test_sub(q, obj, t, &pass)) != TBS_STATUS_OK)
            return st;
        // The object's own attribute did not pass, so its scope is searched, and one hit keeps it.
        if (pass == 0 && (q->qkind == QUERY_QKIND_ELEM || q->qkind == QUERY_QKIND_BRANCHES)) {
            const bool by_value = t.has_value != 0 && t.cmp_op == QUERY_OP_EQ;
            st = attr_scan(q, t, obj, by_value ? 1 : attr_batch, [&](tbs_dbid_t, bool* stop) {
                pass = 1;
                *stop = true;
                return TBS_STATUS_OK;
            });
            if (st != TBS_STATUS_OK) return st;
        }
        // For an element the branches get a test of their own when the scan has found nothing; the
        // loop ends at the first that passes.
        if (pass == 0 && q->qkind == QUERY_QKIND_ELEM) {
            if ((st = query_get_branch_info(q)) != TBS_STATUS_OK) return st;
            for (int k = 0; pass == 0 && k < q->branches->count; ++k)
                if ((st = test_sub(q, q->branches->ids[k], t, &pass)) != TBS_STATUS_OK) return st;
        }
        if (pass == 0) query_del_obj(q, i);
    }
    return TBS_STATUS_OK;
}

// EQ is checked on its own because attype and created_by lie between it and NE in the operator
// table.
bool is_comparison(int op) {
    return op == QUERY_OP_EQ || (op >= QUERY_OP_NE && op <= QUERY_OP_GE);
}

tbs_status_t op_attr(query_qinfo* q, query_node* node, int generate) {
    query_test_rec t;
    const char* value = nullptr;
    switch (node->op) {
    case QUERY_OP_ATTYPE_SUB:
    case QUERY_OP_ATTYPE: break;
    case QUERY_OP_ATTR_SUB: {
        const char* name = arg(node, 1);
        // query_name_to_op knows the other operators too, so there are two refusals: "foo" is
        // unrecognized, while "pool" is recognized but is no comparison.
        t.cmp_op = query_name_to_op(name);
        if (t.cmp_op == 0) {
            imsg_print(IMSG_ERROR, &query_messages, msg_unrecognized, name);
            return TBS_ST_ERROR;
        }
        if (!is_comparison(t.cmp_op)) {
            imsg_print(IMSG_ERROR, &query_messages, msg_not_supported, name);
            return TBS_ST_ERROR;
        }
        value = arg(node, 2);
        break;
    }
    default:
        // A comparison node carries its operator in op and the value as its second argument,
        // whereas attr_sub has the operator second and the value third.
        t.cmp_op = node->op;
        value = arg(node, 1);
    }
    bool found = false;
    tbs_status_t st = resolve(q, mtype_attype, arg(node, 0), &t.dbid, &found);
    if (st != TBS_STATUS_OK || !found) return st != TBS_STATUS_OK ? st : no_match(q, generate);
    // The value's text cannot be converted before the attribute's value type is known.
    if ((st = attype_get_vtype(q->qibh, t.dbid, &t.vtype)) != TBS_STATUS_OK) return st;
    if (value != nullptr) {
        // The converted value is placed on the heap and belongs to this routine: it is freed here
        // if the conversion fails, otherwise at the end.
        if ((st = val_str_to_value(t.vtype, value, STG_AREA_HEAP, &t.value)) != TBS_STATUS_OK) {
            val_free_value(&t.value);
            return st;
        }
        t.has_value = 1;
    }
    // Version queries take the attr_sub way for the plain operators too. For elements and branches
    // the plain operators test just the object itself, and the sub forms look below it.
    const bool sub = node->op == QUERY_OP_ATTYPE_SUB || node->op == QUERY_OP_ATTR_SUB ||
                     q->qkind == QUERY_QKIND_VERSIONS || q->qkind == QUERY_QKIND_ONE_VERSION;
    if (sub)
        st = attr_sub(q, generate, t);
    else
        st = query_eval_ebv_test_op(q, node, generate, t.has_value != 0 ? compare : test_has_attr,
                                    t);
    // Reached after success and failure alike, because both calls above leave their status in st
    // and do not return.
    if (t.has_value != 0) val_free_value(&t.value);
    return st;
}

tbs_status_t op_hltype(query_qinfo* q, query_node* node, int generate) {
    query_test_rec t;
    // Both directions are on to begin with; an arrow argument switches one of them off.
    t.from = t.to = 1;
    const char* dir = arg(node, 1);
    if (dir != nullptr) {
        if (std::strcmp(dir, "->") == 0) {
            t.to = 0;
        } else if (std::strcmp(dir, "<-") == 0) {
            t.from = 0;
        } else {
            // The parser accepts other words and signs as arguments, so "hltype (h, ==)" gets this
            // far and is refused here.
            imsg_print(IMSG_ERROR, &query_messages, msg_unrecognized, dir);
            return TBS_ST_ERROR;
        }
    }
    bool found = false;
    const tbs_status_t st = resolve(q, mtype_hltype, arg(node, 0), &t.dbid, &found);
    if (st != TBS_STATUS_OK || !found) return st != TBS_STATUS_OK ? st : no_match(q, generate);
    return query_eval_ebv_test_op(q, node, generate, test_hltype, t);
}

// A predicate of one resolved name and a test of the element.
tbs_status_t op_named_elem_test(query_qinfo* q, query_node* node, int generate, qib_mtype_t mtype,
                                query_test_fn test) {
    // The resolved id goes into t.dbid, which is what the test compares the element with.
    query_test_rec t;
    bool found = false;
    const tbs_status_t st = resolve(q, mtype, arg(node, 0), &t.dbid, &found);
    if (st != TBS_STATUS_OK || !found) return st != TBS_STATUS_OK ? st : no_match(q, generate);
    return query_eval_elem_test_op(q, node, generate, test, t);
}

// Set at the first needs_merge and not cleared again, so the warning comes once per process and
// not once per query.
bool needs_merge_warned = false;

}  // namespace

// For tests whose answer holds for the element as a whole: test runs once on q->elem. Its result
// then keeps or empties the complete list in filter mode, or in generate mode adds everything the
// query kind covers.
tbs_status_t query_eval_elem_test_op(query_qinfo* q, query_node*, int generate,
                                     query_test_fn test, const query_test_rec& t) {
    if (q->qkind < QUERY_QKIND_ELEM || q->qkind > QUERY_QKIND_ONE_VERSION)
        return query_unexpected(source, __LINE__);
    int pass = 0;
    tbs_status_t st = test(q, q->elem, t, &pass);
    if (st != TBS_STATUS_OK) return st;
    if (generate == 0) {
        if (pass == 0) query_del_all(q);
        return TBS_STATUS_OK;
    }
    if (pass == 0) return TBS_STATUS_OK;
    const query_scope_list* scope = nullptr;
    switch (q->qkind) {
    case QUERY_QKIND_ELEM: return query_add_obj(q, q->elem);
    case QUERY_QKIND_BRANCHES:
        if ((st = query_get_branch_info(q)) != TBS_STATUS_OK) return st;
        // Read after query_get_branch_info has succeeded, since that call prepares the list.
        scope = q->branches;
        break;
    default:
        if ((st = query_get_ver_info(q)) != TBS_STATUS_OK) return st;
        scope = q->vers;
    }
    for (int i = 0; i < scope->count; ++i)
        if ((st = query_add_obj(q, scope->ids[i])) != TBS_STATUS_OK) return st;
    return TBS_STATUS_OK;
}

// For tests whose answer can differ between the element, a branch and a version: test runs once
// per object. Filter mode goes over the list; generate mode goes over the element, its branches or
// its versions and adds those that pass.
tbs_status_t query_eval_ebv_test_op(query_qinfo* q, query_node*, int generate,
                                    query_test_fn test, const query_test_rec& t) {
    if (q->qkind < QUERY_QKIND_ELEM || q->qkind > QUERY_QKIND_ONE_VERSION)
        return query_unexpected(source, __LINE__);
    int pass = 0;
    tbs_status_t st;
    if (generate == 0) {
        for (int i = 0; i < q->num_ents; ++i) {
            // An emptied slot holds no object to test.
            if (q->objs[i] == 0) continue;
            if ((st = query_restart(q)) != TBS_STATUS_OK ||
                (st = test(q, q->objs[i], t, &pass)) != TBS_STATUS_OK)
                return st;
            if (pass == 0) query_del_obj(q, i);
        }
        return TBS_STATUS_OK;
    }
    if (q->qkind == QUERY_QKIND_ELEM) {
        if ((st = test(q, q->elem, t, &pass)) != TBS_STATUS_OK) return st;
        return pass != 0 ? query_add_obj(q, q->elem) : TBS_STATUS_OK;
    }
    const bool branches = q->qkind == QUERY_QKIND_BRANCHES;
    if ((st = branches ? query_get_branch_info(q) : query_get_ver_info(q)) != TBS_STATUS_OK)
        return st;
    // Either list is read after its own query_get call above has succeeded.
    const query_scope_list* scope = branches ? q->branches : q->vers;
    for (int i = 0; i < scope->count; ++i) {
        const tbs_dbid_t obj = scope->ids[i];
        if ((st = query_restart(q)) != TBS_STATUS_OK || (st = test(q, obj, t, &pass)) != TBS_STATUS_OK)
            return st;
        if (pass != 0 && (st = query_add_obj(q, obj)) != TBS_STATUS_OK) return st;
    }
    return TBS_STATUS_OK;
}

// Covers the predicates alone: "&&", "||" and "!" have no case here and end as unexpected.
// generate is handed on unchanged, 0 for filtering and anything else for adding.
tbs_status_t query_eval_predicate(query_qinfo* q, query_node* node, int generate) {
    switch (node->op) {
    case QUERY_OP_ELTYPE: return op_named_elem_test(q, node, generate, mtype_eltype, test_eltype);
    case QUERY_OP_POOL: return op_named_elem_test(q, node, generate, mtype_pool, test_pool);
    case QUERY_OP_TRTYPE: return op_named_elem_test(q, node, generate, mtype_trtype, test_trtype);
    case QUERY_OP_NEEDS_MERGE: {
        if (!needs_merge_warned) {
            needs_merge_warned = true;
            imsg_print(IMSG_WARNING, &query_messages, msg_needs_merge);
        }
        query_test_rec t;
        // The strings are borrowed from the node, so the record must not outlive the parse.
        t.arg1 = arg(node, 0);
        t.arg2 = arg(node, 1);
        return query_eval_elem_test_op(q, node, generate, test_needs_merge, t);
    }
    case QUERY_OP_MERGE: {
        query_test_rec t;
        t.arg1 = arg(node, 0);
        t.arg2 = arg(node, 1);
        return query_eval_elem_test_op(q, node, generate, test_merge, t);
    }
    case QUERY_OP_BRTYPE: return op_brtype(q, node, generate);
    case QUERY_OP_VERSION: return op_version(q, node, generate);
    case QUERY_OP_LBTYPE:
    case QUERY_OP_LBTYPE_SUB: return op_lbtype(q, node, generate);
    case QUERY_OP_CREATED_SINCE: return op_created_since(q, node, generate);
    case QUERY_OP_CREATED_BY: {
        query_test_rec t;
        t.login = arg(node, 0);
        return query_eval_ebv_test_op(q, node, generate, test_created_by, t);
    }
    case QUERY_OP_HLTYPE: return op_hltype(q, node, generate);
    case QUERY_OP_ATTYPE_SUB:
    case QUERY_OP_ATTR_SUB:
    case QUERY_OP_EQ:
    case QUERY_OP_ATTYPE:
    case QUERY_OP_NE:
    case QUERY_OP_LT:
    case QUERY_OP_LE:
    case QUERY_OP_GT:
    case QUERY_OP_GE: return op_attr(q, node, generate);
    default: return query_unexpected(source, __LINE__);
    }
}
