// The evaluation of a parsed query against one element: the evaluation
// record, the two modes (generate adds what satisfies a node, filter
// removes what does not), the scope lists, the logical operators, the
// one-version rule, and the restarts of the long read transaction.
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/query_frame.h"
#include "common/read_cursors.h"
#include "ks/imsg.h"
#include "qib/branch.h"
#include "qib/elem.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/map_msgs.h"
#include "qib/ob.h"
#include "qib/obj.h"
#include "qib/query.h"
#include "qib/utl_restart.h"
#include "qib/ver.h"
#include "query/query_internal.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"

namespace {

constexpr const char* subsys = "qib/query";
constexpr const char* source = "lib/qib/src/query/query_eval.cpp";

// Positions in query_messages. The trace forms index default_texts with them directly, so they
// must follow the order of that table.
constexpr int msg_more_than_one = 1;
constexpr int msg_eq_str = 6;
constexpr int msg_eq_quoted = 7;
constexpr int msg_eq_int = 8;

bool fits_kind(int qkind, qib_mtype_t m) {
    switch (qkind) {
    case QUERY_QKIND_ELEM: return m == 2 || m == 5;
    case QUERY_QKIND_BRANCHES: return m == 11;
    default: return query_is_version_mtype(m);
    }
}

// Takes the line from the caller so that the log points at the failed check, and returns the
// status so that a check can report and leave in one statement.
tbs_status_t invalid_args(const char* op, int line) {
    tbs_log_int_error(subsys, &_tbs_cmsg_tbs_msg_table, TBS_MSG_INVALID_ARGS, source, line,
                      nullptr, op);
    return TBS_ST_ERROR;
}

// Appends to a growable array of *count entries.
tbs_status_t append(tbs_dbid_t** list, int* count, tbs_dbid_t id) {
    // The store works on a copy of the list pointer, which is written back because growing may
    // move the array. The count rises after the store has succeeded, so it covers filled entries.
    void* elems = *list;
    if (stg_array_store(&elems, static_cast<std::uint32_t>(*count), &id) != 0)
        return TBS_ST_ENOMEM;
    *list = static_cast<tbs_dbid_t*>(elems);
    ++*count;
    return TBS_STATUS_OK;
}

// ---- Trace dumps ----

void trace_line(const std::string& line) {
    imsg_print(IMSG_TRACE, "%s\n", -1, line.c_str());
}

// The format comes from the message table and must take two strings; output beyond 511 bytes is
// cut.
std::string form(int index, const char* name, const char* text) {
    char buf[512];
    std::snprintf(buf, sizeof buf, query_messages.default_texts[index], name, text);
    return buf;
}

std::string form_int(const char* name, long long value) {
    char buf[128];
    std::snprintf(buf, sizeof buf, query_messages.default_texts[msg_eq_int], name,
                  static_cast<int>(value));
    return buf;
}

std::string node_line(const query_node* n, int depth) {
    std::string line(static_cast<std::size_t>(depth) * 2, ' ');
    if (n == nullptr) return line + "(none)";
    // The range test comes before the table lookup, so a node with an odd operator number prints
    // as "?" instead of reading outside query_op_info.
    const bool known = n->op > 0 && n->op < QUERY_OP_COUNT;
    line += known ? query_op_info[n->op].name : "?";
    // The arguments are texts in the predicate rows alone. A logical row holds child nodes there,
    // which must not be read as strings; dump_tree prints those on lines of their own.
    if (known && query_op_info[n->op].logical == 0) {
        line += "(";
        for (int i = 0; i < n->argc; ++i) {
            if (i > 0) line += ", ";
            const char* a = static_cast<const char*>(n->args[i]);
            line += a != nullptr ? a : "";
        }
        line += ")";
    }
    return line;
}

// Prints the node before its children, two spaces deeper per level. A null child still gets its
// "(none)" line before the recursion stops.
void dump_tree(const query_node* n, int depth) {
    trace_line(node_line(n, depth));
    if (n == nullptr || n->op <= 0 || n->op >= QUERY_OP_COUNT || query_op_info[n->op].logical == 0)
        return;
    for (int i = 0; i < n->argc; ++i) dump_tree(static_cast<const query_node*>(n->args[i]), depth + 1);
}

void dump_result(const query_qinfo* q) {
    trace_line(form_int("num_ents", q->num_ents));
    trace_line(form_int("num_objs", q->num_objs));
    std::string objs = "objs:";
    for (int i = 0; i < q->num_ents; ++i)
        if (q->objs[i] != 0) {
            objs += ' ';
            objs += std::to_string(q->objs[i]);
        }
    trace_line(objs);
}

// Reads through pinfo and the result list, so query_eval calls it after both are set up.
void dump_record(const query_qinfo* q) {
    imsg_print(IMSG_TRACE, "parse/query info:\n", -1);
    const query_pinfo* p = q->pinfo;
    trace_line(form(msg_eq_quoted, "expr", p->expr != nullptr ? p->expr : ""));
    trace_line(form_int("expr_ix", p->expr_ix));
    char area[32];
    std::snprintf(area, sizeof area, "%p", static_cast<const void*>(p->area));
    trace_line(form(msg_eq_str, "area", area));
    trace_line(form_int("error", p->error));
    dump_tree(p->root, 1);
    trace_line(form_int("qkind", q->qkind));
    char qibh[32];
    std::snprintf(qibh, sizeof qibh, "%p", static_cast<const void*>(q->qibh));
    trace_line(form(msg_eq_str, "qibh", qibh));
    trace_line(form_int("elem", q->elem));
    trace_line(form_int("branch", q->branch));
    trace_line(form_int("ver", q->ver));
    dump_result(q);
}

// ---- Scope lists ----

// The branch, then the subtree of each of its sub-branches in scan order.
tbs_status_t query_add_sub_branches(query_qinfo* q, tbs_dbid_t branch, int depth) {
    // A version tree that loops would recurse without end; past this depth it is reported as an
    // internal error.
    if (depth > QUERY_MAX_TREE_DEPTH) return query_unexpected(source, __LINE__);
    tbs_status_t st = append(&q->branches->ids, &q->branches->count, branch);
    std::vector<tbs_dbid_t> subs;
    // The sub-branches are gathered in full before the recursion, so this scan has ended before
    // the scans of the deeper levels begin.
    if (st == TBS_STATUS_OK)
        st = query_collect(q, QUERY_BRANCH_BATCH, [&](qib_cursor_h_t* c, int max, tbs_dbid_t* out, int* n) {
            return qib_info::branch_next_sub_branches_listed(q->qibh, branch, c, max, out, n);
        }, &subs);
    for (std::size_t i = 0; st == TBS_STATUS_OK && i < subs.size(); ++i)
        st = query_add_sub_branches(q, subs[i], depth + 1);
    return st;
}

// The versions of the branch, each followed by the versions of the
// sub-branches sprouting from it, recursively.  The branch's sub-branches
// are listed once and sorted to the versions they sprouted from, each
// version's in the order the database lists them: a listing per version
// walked every sub-branch of the branch once for each of its versions.
tbs_status_t query_add_sub_versions(query_qinfo* q, tbs_dbid_t branch, int depth) {
    if (depth > QUERY_MAX_TREE_DEPTH) return query_unexpected(source, __LINE__);
    std::vector<tbs_dbid_t> vers, subs;
    tbs_status_t st =
        query_collect(q, QUERY_VER_BATCH, [&](qib_cursor_h_t* c, int max, tbs_dbid_t* out, int* n) {
            return qib_info::branch_next_vers_listed(q->qibh, branch, c, max, out, n);
        }, &vers);
    if (st == TBS_STATUS_OK)
        st = query_collect(q, QUERY_BRANCH_BATCH,
                           [&](qib_cursor_h_t* c, int max, tbs_dbid_t* out, int* n) {
                               return qib_info::branch_next_sub_branches_listed(q->qibh, branch,
                                                                                c, max, out, n);
                           }, &subs);
    // Maps a version to the sub-branches that sprouted from it. They are pushed in the order of
    // subs, which keeps the scan order within each version.
    std::unordered_map<tbs_dbid_t, std::vector<tbs_dbid_t>> sprouted;
    for (std::size_t k = 0; st == TBS_STATUS_OK && k < subs.size(); ++k) {
        tbs_dbid_t from = 0;
        // Each lookup is preceded by a restart call, because a branch with many sub-branches would
        // otherwise hold one read transaction through the whole loop.
        if ((st = query_restart(q)) == TBS_STATUS_OK &&
            (st = branch_get_pred_ver(q->qibh, subs[k], &from)) == TBS_STATUS_OK)
            sprouted[from].push_back(subs[k]);
    }
    for (std::size_t i = 0; st == TBS_STATUS_OK && i < vers.size(); ++i) {
        const tbs_dbid_t v = vers[i];
        if ((st = append(&q->vers->ids, &q->vers->count, v)) != TBS_STATUS_OK) break;
        // Descending right after the version is appended gives the order of the list: with
        // versions 20, 21, 22 on the branch and a sub-branch holding 30 sprouted from 21, the
        // result is 20, 21, 30, 22.
        const auto from_v = sprouted.find(v);
        if (from_v == sprouted.end()) continue;
        for (std::size_t k = 0; st == TBS_STATUS_OK && k < from_v->second.size(); ++k)
            st = query_add_sub_versions(q, from_v->second[k], depth + 1);
    }
    return st;
}

// The checked-out versions of the element's checkout records (on the
// branch when one is given) not in the list yet.
tbs_status_t add_ckouts(query_qinfo* q, tbs_dbid_t branch, tbs_dbid_t** list, int* count) {
    // Starts from what the list already holds, so a checked-out version found by an earlier scan
    // is not appended twice. The set has its own copy of the ids and stays valid when the list
    // grows.
    std::unordered_set<tbs_dbid_t> seen(*list, *list + *count);
    return query_walk<qib_ckout_info_t>(
        q, QUERY_CKOUT_BATCH,
        [&](qib_cursor_h_t* c, int max, qib_ckout_info_t* out, int* n) {
            return elem_next_ckouts(q->qibh, q->elem, c, max, out, n);
        },
        [&](const qib_ckout_info_t& ck, bool*) {
            // The insertion stands last in the condition, so records of another branch or without
            // a checked-out version never enter the set.
            if ((branch != 0 && ck.branch != branch) || ck.checkout == 0 ||
                !seen.insert(ck.checkout).second)
                return TBS_STATUS_OK;
            return append(list, count, ck.checkout);
        });
}

// Leaves the list empty with built at 0; the first call that needs the scope fills it. The memory
// belongs to the area, so a failure halfway has nothing to free here.
tbs_status_t new_scope_list(stg_area area, query_scope_list** out) {
    auto* l = static_cast<query_scope_list*>(stg_alloc(area, sizeof(query_scope_list)));
    if (l == nullptr) return TBS_ST_ENOMEM;
    l->ids = static_cast<tbs_dbid_t*>(stg_array_create(area, sizeof(tbs_dbid_t), QUERY_LIST_INITIAL));
    if (l->ids == nullptr) return TBS_ST_ENOMEM;
    l->count = 0;
    l->built = 0;
    *out = l;
    return TBS_STATUS_OK;
}

// ---- Logical operators ----

query_node* operand(const query_node* n, int i) {
    // Valid for the logical rows, whose arguments are nodes; in a predicate row the same slot
    // holds a token text.
    return static_cast<query_node*>(n->args[i]);
}

// Evaluates the operand with the lower row number first, whichever side it was written on, so the
// order of the query_op rows decides which one generates and which one filters.
tbs_status_t eval_and(query_qinfo* q, query_node* node, int generate) {
    query_node* first = operand(node, 0);
    query_node* second = operand(node, 1);
    if (second->op < first->op) std::swap(first, second);
    // Filtering needs no sub-record: each operand in turn removes from q what fails it, and an
    // empty list makes the second one pointless.
    if (generate == 0) {
        tbs_status_t st = query_eval_node(q, first, 0);
        if (st == TBS_STATUS_OK && q->num_objs > 0) st = query_eval_node(q, second, 0);
        return st;
    }
    // The list of q may already hold objects from elsewhere in the tree. In "A || (B && C)" it
    // holds the matches of A when the right side runs, and filtering q by C would drop those that
    // fail C. The conjunction is therefore worked out in its own list and then united with q.
    query_qinfo sub;
    tbs_status_t st = query_sub_record(q, &sub);
    if (st == TBS_STATUS_OK) st = query_eval_node(&sub, first, 1);
    if (st == TBS_STATUS_OK && sub.num_objs > 0) st = query_eval_node(&sub, second, 0);
    if (st == TBS_STATUS_OK) st = query_combine_obj_lists(q, &sub, 1);
    query_end_sub_record(q, &sub);
    return st;
}

tbs_status_t eval_or(query_qinfo* q, query_node* node, int generate) {
    // Both operands add to the same list, where query_add_obj ignores an object already present,
    // so the union needs no extra step.
    if (generate != 0) {
        const tbs_status_t st = query_eval_node(q, operand(node, 0), 1);
        return st != TBS_STATUS_OK ? st : query_eval_node(q, operand(node, 1), 1);
    }
    // Filtering q by one operand after the other would keep the intersection. The union is
    // generated in a sub-record instead, and q keeps the entries found in it.
    query_qinfo sub;
    tbs_status_t st = query_sub_record(q, &sub);
    if (st == TBS_STATUS_OK) st = query_eval_node(&sub, operand(node, 0), 1);
    if (st == TBS_STATUS_OK) st = query_eval_node(&sub, operand(node, 1), 1);
    if (st == TBS_STATUS_OK) st = query_combine_obj_lists(q, &sub, 0);
    query_end_sub_record(q, &sub);
    return st;
}

// S = what the operand selects, flipped over the scope of the kind.
tbs_status_t eval_not(query_qinfo* q, query_node* node, int generate) {
    // The operand is generated rather than filtered in both modes, because the complement has to
    // be taken over the whole scope and not over what q holds at the moment.
    query_qinfo sub;
    tbs_status_t st = query_sub_record(q, &sub);
    if (st == TBS_STATUS_OK) st = query_eval_node(&sub, operand(node, 0), 1);
    // Removes the scope objects that are in the list and adds those that are not, which leaves the
    // scope minus the operand's matches. With scope 10, 11, 12 and the list holding 11, the slots
    // go 11 10, then 0 10, then 12 10: a freed slot is reused, so scope order is not kept. An id
    // appearing twice in the scope would be flipped back.
    const auto flip = [&](const tbs_dbid_t* ids, int n) {
        for (int i = 0; i < n; ++i) {
            const int at = query_find_obj(&sub, ids[i]);
            if (at >= 0) {
                query_del_obj(&sub, at);
                continue;
            }
            const tbs_status_t s = query_add_obj(&sub, ids[i]);
            if (s != TBS_STATUS_OK) return s;
        }
        return TBS_STATUS_OK;
    };
    if (st == TBS_STATUS_OK) {
        switch (q->qkind) {
        case QUERY_QKIND_ELEM: st = flip(&q->elem, 1); break;
        case QUERY_QKIND_BRANCHES:
            // Built through the sub-record because its database handle is the current one after
            // the operand ran. The list itself is shared by pointer, so q sees it filled as well.
            if ((st = query_get_branch_info(&sub)) == TBS_STATUS_OK)
                st = flip(q->branches->ids, q->branches->count);
            break;
        case QUERY_QKIND_VERSIONS:
        case QUERY_QKIND_ONE_VERSION:
            if ((st = query_get_ver_info(&sub)) == TBS_STATUS_OK)
                st = flip(q->vers->ids, q->vers->count);
            break;
        default: st = query_unexpected(source, __LINE__);
        }
    }
    // When generating, the complement is added to q; when filtering, q keeps the entries that are
    // also in it.
    if (st == TBS_STATUS_OK) st = query_combine_obj_lists(q, &sub, generate != 0 ? 1 : 0);
    query_end_sub_record(q, &sub);
    return st;
}

}  // namespace

// The file and line are those of the caller, so the log names the place where the impossible case
// arose.
tbs_status_t query_unexpected(const char* file, int line) {
    tbs_log_int_error(subsys, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNEXPECTED, file, line, nullptr);
    return TBS_ST_ERROR;
}

// Costs a database read per added object, hence the trace level. A failed lookup is ignored, as
// the check has no say in the result.
void query_check_added(const query_qinfo* q, tbs_dbid_t obj) {
    if (q->qibh == nullptr || !qib_query::tracing(subsys, 1)) return;
    qib_mtype_t m = 0;
    if (map_obj_get_mtype(q->qibh, obj, &m) == TBS_STATUS_OK && !fits_kind(q->qkind, m))
        invalid_args("query_add_obj", __LINE__);
}

// Hands over the address of the handle since a restart replaces the transaction; code that kept a
// copy of dbh across this call would hold a stale one.
tbs_status_t query_restart(query_qinfo* q) {
    return utl_restart_trans(q->restart, q->qibh, &q->dbh);
}

// The copy shares the scope lists, the restart state and the transaction with q. It then gets a
// result list of its own, so that work on the sub-record leaves the entries of q alone.
tbs_status_t query_sub_record(const query_qinfo* q, query_qinfo* sub) {
    *sub = *q;
    return query_new_obj_list(sub, STG_AREA_HEAP);
}

// Has to run on failure paths too, which is why the logical operators reach it whatever their
// status is.
void query_end_sub_record(query_qinfo* q, query_qinfo* sub) {
    query_end_obj_list(sub);
    stg_array_free(sub->objs);
    sub->objs = nullptr;
    sub->num_ents = sub->num_objs = 0;
    // Restarts during the sub-evaluation replaced the handle in the sub-record and not in q, so q
    // would go on with an old transaction without this.
    q->dbh = sub->dbh;
}

// Sets built after the list is complete. A build that failed partway is begun again at the next
// call, with the count reset so that no entry appears twice.
tbs_status_t query_get_branch_info(query_qinfo* q) {
    if (q->branches->built != 0) return TBS_STATUS_OK;
    q->branches->count = 0;
    tbs_status_t st;
    // A start branch is the whole scope by itself, without its sub-branches; the walk from the
    // main branch is for an evaluation of the full element.
    if (q->branch != 0) {
        st = append(&q->branches->ids, &q->branches->count, q->branch);
    } else {
        tbs_dbid_t main = 0;
        st = elem_get_main_branch(q->qibh, q->elem, &main);
        if (st == TBS_STATUS_OK) st = query_add_sub_branches(q, main, 0);
    }
    if (st == TBS_STATUS_OK) q->branches->built = 1;
    return st;
}

tbs_status_t query_add_branch_vers(query_qinfo* q, tbs_dbid_t branch, tbs_dbid_t** list,
                                   int* count) {
    // The version scan appends without looking for duplicates; the checkout pass that follows
    // skips what the list already holds.
    const tbs_status_t st = query_walk(
        q, QUERY_VER_BATCH,
        [&](qib_cursor_h_t* c, int max, tbs_dbid_t* out, int* n) {
            return branch_next_vers(q->qibh, branch, c, max, out, n);
        },
        [&](tbs_dbid_t v, bool*) { return append(list, count, v); });
    return st != TBS_STATUS_OK ? st : add_ckouts(q, branch, list, count);
}

// Picks the narrowest scope given: the start version alone, else the versions and checkouts of the
// start branch, else the whole version tree. Completion is recorded as in query_get_branch_info.
tbs_status_t query_get_ver_info(query_qinfo* q) {
    if (q->vers->built != 0) return TBS_STATUS_OK;
    q->vers->count = 0;
    tbs_status_t st;
    if (q->ver != 0) {
        st = append(&q->vers->ids, &q->vers->count, q->ver);
    } else if (q->branch != 0) {
        st = query_add_branch_vers(q, q->branch, &q->vers->ids, &q->vers->count);
    } else {
        tbs_dbid_t main = 0;
        st = elem_get_main_branch(q->qibh, q->elem, &main);
        if (st == TBS_STATUS_OK) st = query_add_sub_versions(q, main, 0);
        // The branch argument 0 takes checkout records of every branch. They come after the tree
        // walk so that versions it found are recognized as present.
        if (st == TBS_STATUS_OK) st = add_ckouts(q, 0, &q->vers->ids, &q->vers->count);
    }
    if (st == TBS_STATUS_OK) q->vers->built = 1;
    return st;
}

// Reduces the list to one version at most. Checked-out versions are passed over; with a start
// branch the highest version number wins, and without one a second candidate is an error, since
// numbers on different branches do not rank against each other.
tbs_status_t query_select_one_ver(query_qinfo* q) {
    tbs_dbid_t chosen = 0;
    qib_ver_num_t best = 0;
    for (int i = 0; i < q->num_ents; ++i) {
        const tbs_dbid_t v = q->objs[i];
        if (v == 0) continue;
        int out = 0;
        tbs_status_t st = ver_is_checked_out(q->qibh, v, &out);
        if (st != TBS_STATUS_OK) return st;
        if (out != 0) continue;
        if (q->branch == 0) {
            if (chosen != 0) {
                imsg_print(IMSG_ERROR, &query_messages, msg_more_than_one,
                           q->pinfo->expr != nullptr ? q->pinfo->expr : "");
                return TBS_ST_ERROR;
            }
            chosen = v;
            continue;
        }
        qib_ver_num_t num = 0;
        if ((st = ver_get_ver_num(q->qibh, v, &num)) != TBS_STATUS_OK) return st;
        // The first candidate is taken whatever its number is. Numbers 3, 7, 5 in list order leave
        // 7, and of two equal numbers the later entry is kept.
        if (chosen == 0 || num >= best) {
            chosen = v;
            best = num;
        }
    }
    // The choice was saved before the list is emptied. With no candidate the list stays empty and
    // the status is still success.
    query_del_all(q);
    return chosen != 0 ? query_add_obj(q, chosen) : TBS_STATUS_OK;
}

// The point through which the operators recurse: they call it for their operands, and it sends
// predicates to query_eval_predicate. The operator number is checked first, so the default case
// receives predicate rows alone.
tbs_status_t query_eval_node(query_qinfo* q, query_node* node, int generate) {
    qib_query::called(subsys, "query_eval_node");
    if (node == nullptr || node->op < 1 || node->op >= QUERY_OP_COUNT)
        return query_unexpected(source, __LINE__);
    tbs_status_t st;
    switch (node->op) {
    case QUERY_OP_AND: st = eval_and(q, node, generate); break;
    case QUERY_OP_OR: st = eval_or(q, node, generate); break;
    case QUERY_OP_NOT: st = eval_not(q, node, generate); break;
    default: st = query_eval_predicate(q, node, generate); break;
    }
    // Traced after the node is done, so nested nodes appear before the operator that holds them,
    // each with the list as it left it.
    if (st == TBS_STATUS_OK && qib_query::tracing(subsys, 2)) {
        trace_line(node_line(node, 0));
        dump_result(q);
    }
    return st;
}

// Runs one evaluation inside a read transaction: checks the start object, sets up the lists,
// generates from the root, applies the one-version rule and copies the ids to the caller's area.
// The outputs are cleared first and filled as the last step, so a failure returns null and 0.
tbs_status_t query_eval(query_pinfo* pinfo, qibinfo* qibh, tbs_dbid_t elem, tbs_dbid_t start,
                        int qkind, int max, stg_area area, tbs_dbid_t** result, int* count) {
    qib_query::called(subsys, "query_eval");
    if (result != nullptr) *result = nullptr;
    if (count != nullptr) *count = 0;
    if (result == nullptr || count == nullptr) return invalid_args("query_eval", __LINE__);
    // Zeroed because the cleanup looks at the area, the restart state and the index even when the
    // setup stopped before creating them.
    query_qinfo q{};
    tbs_status_t st = map_db_start_trans(qibh, DB_AREA_OBJECTS, DB_INTENT_READ, &q.dbh);
    if (st != TBS_STATUS_OK) return st;
    int line = 0;
    // Remembers where the body gave up, for the trace message printed after the cleanup.
    const auto fail = [&](tbs_status_t status, int at) {
        line = at;
        return status;
    };
    // The body is a lambda so that each early return inside it still passes through the cleanup
    // and the end of the transaction below.
    st = [&]() -> tbs_status_t {
        if (pinfo == nullptr || pinfo->root == nullptr)
            return fail(invalid_args("query_eval", __LINE__), __LINE__);
        qib_mtype_t start_mtype = 0;
        tbs_status_t s;
        if (start != 0 && (s = map_obj_get_mtype(qibh, start, &start_mtype)) != TBS_STATUS_OK)
            return fail(s, __LINE__);
        if ((s = utl_setup_transaction_restart(0, 0, &q.restart)) != TBS_STATUS_OK)
            return fail(s, __LINE__);
        // Without a start object any of the kinds will do. A start branch fits the branch and
        // version kinds, and a start version fits the two version kinds; other pairs are refused.
        if (start == 0) {
            if (qkind < QUERY_QKIND_ELEM || qkind > QUERY_QKIND_ONE_VERSION)
                return fail(invalid_args("query_eval", __LINE__), __LINE__);
        } else if (start_mtype == 11 && qkind >= QUERY_QKIND_BRANCHES &&
                   qkind <= QUERY_QKIND_ONE_VERSION) {
            q.branch = start;
        } else if (query_is_version_mtype(start_mtype) &&
                   (qkind == QUERY_QKIND_VERSIONS || qkind == QUERY_QKIND_ONE_VERSION)) {
            q.ver = start;
        } else {
            return fail(invalid_args("query_eval", __LINE__), __LINE__);
        }
        // These consistency checks need further database reads, so they run when tracing is on:
        // the element must have a fitting type, and the start object must belong to it.
        if (qib_query::tracing(subsys, 1)) {
            if (elem == 0) return fail(invalid_args("query_eval", __LINE__), __LINE__);
            qib_mtype_t em = 0;
            if ((s = map_obj_get_mtype(qibh, elem, &em)) != TBS_STATUS_OK) return fail(s, __LINE__);
            if (em != 5 && em != 2)
                return fail(qib_query::not_supported(subsys, "query_eval", em, source, __LINE__),
                            __LINE__);
            if (start != 0) {
                tbs_dbid_t se = 0;
                if ((s = obj_get_elem(qibh, start, &se)) != TBS_STATUS_OK) return fail(s, __LINE__);
                if (se != elem) return fail(invalid_args("query_eval", __LINE__), __LINE__);
            }
        }
        // Holds the scope lists and the result list of this evaluation and is deleted at the end,
        // so nothing in it may be handed to the caller.
        q.eval_area = stg_create_area(QUERY_AREA_CHUNK);
        if (q.eval_area == STG_AREA_NULL) return fail(TBS_ST_ENOMEM, __LINE__);
        q.pinfo = pinfo;
        q.qkind = qkind;
        q.qibh = qibh;
        q.elem = elem;
        if ((s = new_scope_list(q.eval_area, &q.branches)) != TBS_STATUS_OK ||
            (s = new_scope_list(q.eval_area, &q.vers)) != TBS_STATUS_OK ||
            (s = query_new_obj_list(&q, q.eval_area)) != TBS_STATUS_OK)
            return fail(s, __LINE__);
        if (qib_query::tracing(subsys, 2)) dump_record(&q);
        // The list is empty here, so the root has to generate; filtering would have nothing to
        // keep.
        if ((s = query_eval_node(&q, pinfo->root, 1)) != TBS_STATUS_OK) return fail(s, __LINE__);
        if (qkind == QUERY_QKIND_ONE_VERSION && (s = query_select_one_ver(&q)) != TBS_STATUS_OK)
            return fail(s, __LINE__);
        if (q.num_objs > 0) {
            // A negative max means no limit. With 5 objects, max 3 gives 3 and max -1 gives 5,
            // while max 0 succeeds with a null result and count 0.
            const int n = max < 0 || max > q.num_objs ? q.num_objs : max;
            if (n > 0) {
                auto* out = static_cast<tbs_dbid_t*>(
                    stg_alloc(area, static_cast<std::uint32_t>(n) * sizeof(tbs_dbid_t)));
                if (out == nullptr) return fail(TBS_ST_ENOMEM, __LINE__);
                int k = 0;
                // Runs over the slots and not the objects, since emptied slots are 0 and lie
                // between the entries: slots 0, 12, 10 with n at 2 copy as 12, 10.
                for (int i = 0; i < q.num_ents && k < n; ++i)
                    if (q.objs[i] != 0) out[k++] = q.objs[i];
                *result = out;
                *count = n;
            }
        }
        return TBS_STATUS_OK;
    }();
    utl_free_transaction_restart(q.restart);
    // The index lives on the heap, outside the evaluation's area, so deleting the area would not
    // release it.
    query_end_obj_list(&q);
    if (q.eval_area != STG_AREA_NULL) stg_delete_area(&q.eval_area);
    if (st != TBS_STATUS_OK) {
        if (qib_query::tracing(subsys, 1)) {
            imsg_print_shared(IMSG_TRACE, subsys, &_qib_qib_msg_table, QIB_MSG_FAILURE_IN,
                              "query_eval", source, line);
            if (st == TBS_ST_NOT_FOUND)
                imsg_print_shared(IMSG_TRACE, subsys, &_qib_qib_msg_table,
                                  QIB_MSG_ABORT_NOT_FOUND, "query_eval");
        }
        // Aborts through q.dbh, which holds the transaction opened by the latest restart and not
        // necessarily the first one.
        if (q.dbh != nullptr) map_db_abort_trans(qibh, &q.dbh);
        return st;
    }
    // A result counts once the transaction has ended well; if that fails, the ids already copied
    // are withdrawn.
    st = map_db_end_trans(qibh, &q.dbh);
    if (st != TBS_STATUS_OK) {
        // An array on the heap is freed here. One in a caller's area is left for that area to
        // release.
        if (*result != nullptr && area == STG_AREA_HEAP) stg_free(*result);
        *result = nullptr;
        *count = 0;
    }
    return st;
}
