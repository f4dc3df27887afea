// The parse of a query text: the record a parse fills, the tree it builds,
// the operator table that names its nodes, and the scanner the parser
// reads tokens from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ks/imsg.h"
#include "ks/stg.h"
#include "db/db.h"
#include "qib/handle.h"
#include "qib/ob.h"
#include "tbs/xdr_records.h"
#include "qib/query.h"
#include "tbs/types.h"

// Deepest nesting a query may have: parentheses, "!" and the logical
// operators along one path of the tree.  Deeper text is a syntax error, so
// neither the parser nor the evaluation can run out of stack.
inline constexpr int QUERY_MAX_NESTING = 1000;
// Chunk size of a parse's storage area.
inline constexpr std::uint32_t QUERY_AREA_CHUNK = 1024;

// Rows of query_op_info.
enum query_op : int {
    QUERY_OP_NONE = 0,
    QUERY_OP_ELTYPE = 1,
    QUERY_OP_POOL,
    QUERY_OP_NEEDS_MERGE,
    QUERY_OP_TRTYPE,
    QUERY_OP_BRTYPE,
    QUERY_OP_VERSION,
    QUERY_OP_LBTYPE,
    QUERY_OP_LBTYPE_SUB,
    QUERY_OP_CREATED_SINCE,
    QUERY_OP_ATTYPE_SUB,
    QUERY_OP_ATTR_SUB,
    QUERY_OP_EQ,
    QUERY_OP_ATTYPE,
    QUERY_OP_CREATED_BY,
    QUERY_OP_NE,
    QUERY_OP_LT,
    QUERY_OP_LE,
    QUERY_OP_GT,
    QUERY_OP_GE,
    QUERY_OP_HLTYPE,
    QUERY_OP_MERGE,
    QUERY_OP_AND,
    QUERY_OP_OR,
    QUERY_OP_NOT,
};
inline constexpr int QUERY_OP_COUNT = 25;

struct query_op_row {
    const char* name;
    int min_args;
    int max_args;
    int logical;
    const char* usage;
};
extern const query_op_row query_op_info[QUERY_OP_COUNT];

// A node of the tree: child nodes for the logical rows, token texts (as
// written, quotes included) for the others; unused trailing slots are null.
struct query_node {
    int op;
    int argc;
    void** args;
};

struct query_pinfo {
    stg_area area;    // holds this record and all the parse allocates
    char* expr;       // the query text
    int expr_ix;      // bytes of expr the scanner has read
    int tok_ix;       // byte position recorded for the latest token
    int error;        // a syntax error was reported
    query_node* root;
};

// Token numbers.
enum query_token : int {
    QUERY_TOK_END = 0,
    QUERY_TOK_COMMA = 257,
    QUERY_TOK_LBRACE,
    QUERY_TOK_RBRACE,
    QUERY_TOK_LPAREN,
    QUERY_TOK_RPAREN,
    QUERY_TOK_OR,
    QUERY_TOK_AND,
    QUERY_TOK_EQ,
    QUERY_TOK_NE,
    QUERY_TOK_LT,
    QUERY_TOK_LE,
    QUERY_TOK_GT,
    QUERY_TOK_GE,
    QUERY_TOK_NOT,
    QUERY_TOK_DQSTRING,
    QUERY_TOK_NUMBER,
    QUERY_TOK_TEXT,
    QUERY_TOK_ARROW,
};

// The scanner over one parse record's text.  The text is decoded with the
// locale's multibyte conversion as it is read; an undecodable sequence
// ends the input after its message.
class query_lexer {
public:
    explicit query_lexer(query_pinfo* pinfo);
    // The next token; its text (for the tokens that carry one) in the
    // parse's area through *value, null when the area is exhausted.
    int next(char** value);

private:
    struct wch {
        wchar_t c;
        int bytes;
    };
    // Decodes the next character of the text into chars_; false at the end.
    bool read_one();
    bool have(std::size_t i);
    std::size_t match_len(std::size_t at, int* token);
    bool is_word(std::size_t i);

    query_pinfo* pinfo_;
    std::vector<wch> chars_;  // characters decoded so far
    std::size_t pos_ = 0;     // next character to scan
    int pos_bytes_ = 0;       // its byte position in the text
    bool ended_ = false;
    std::mbstate_t state_{};
};

// The query catalog ("qib_lib", "qib/query"); index 0 is
// "Invalid query: "%s"".
extern const imsg_msg_table query_messages;
inline constexpr int QUERY_MSG_INVALID = 0;

// Parse actions, allocating in the area of the parse under way; null when
// the parse must fail (after the message of the failure, if any).
query_node* query_build_node(query_pinfo* pinfo, int op, void* first, void* second);
query_node* query_build_func_node(query_pinfo* pinfo, const char* name,
                                  const std::vector<char*>& args);

// The row of the operator named so, 0 when none.
int query_name_to_op(const char* name);

// ---- Evaluation -------------------------------------------------------------

struct utl_trans_restart_t;
struct query_obj_index;

// A scope list of an evaluation: built on first need, in the evaluation's
// area, and shared by every sub-record (they copy the pointer).
struct query_scope_list {
    tbs_dbid_t* ids;
    int count;
    int built;
};

// One evaluation (sub-evaluations copy it).  The lists are growable arrays
// of dbids; a removed result entry is 0 and its slot is reused.
struct query_qinfo {
    stg_area eval_area;
    query_pinfo* pinfo;
    int qkind;
    qibinfo* qibh;
    tbs_dbid_t elem;
    tbs_dbid_t branch;   // start branch, or 0
    tbs_dbid_t ver;      // start version, or 0
    query_scope_list* branches;  // scope lists, none until first needed
    query_scope_list* vers;
    tbs_dbid_t* objs;    // the result list
    int num_ents;        // slots used in objs, emptied ones included
    int num_objs;        // entries of objs that are not 0
    utl_trans_restart_t* restart;
    db_handle* dbh;      // the evaluation's read transaction, replaced by restarts
    query_obj_index* index;  // where each object of objs stands, and the emptied slots
};

// Capacity of a new list.
inline constexpr std::uint32_t QUERY_LIST_INITIAL = 4;

// A new empty result list in owner (an area or STG_AREA_HEAP), with its
// index on the heap; 1062 when there is no memory.
tbs_status_t query_new_obj_list(query_qinfo* q, stg_area owner);
// Frees the list's index (the list itself goes with its owner).
void query_end_obj_list(query_qinfo* q);
// Adds the object unless the list holds it: the first emptied slot, else
// the end.  1062 when the list cannot grow.
tbs_status_t query_add_obj(query_qinfo* q, tbs_dbid_t obj);
// Removes the entry at the index.
void query_del_obj(query_qinfo* q, int index);
// Empties every slot.
void query_del_all(query_qinfo* q);
// The index of the object in the list, -1 when absent.
int query_find_obj(const query_qinfo* q, tbs_dbid_t obj);
// Union (unite != 0: adds each entry of other in its order) or
// intersection (empties each slot whose object other lacks).
tbs_status_t query_combine_obj_lists(query_qinfo* q, const query_qinfo* other, int unite);

// ---- Evaluation engine --------------------------------------------------------

// Batch sizes of the scope builders' scans.
inline constexpr int QUERY_BRANCH_BATCH = 8;
inline constexpr int QUERY_VER_BATCH = 8;
inline constexpr int QUERY_CKOUT_BATCH = 4;
// Deepest branch nesting the scope builders follow; a deeper (or looping)
// version tree is an internal error instead of a stack overflow.
inline constexpr int QUERY_MAX_TREE_DEPTH = 4096;

// Evaluates one node: generate != 0 adds every object of the scope that
// satisfies it, else removes every entry that does not.
tbs_status_t query_eval_node(query_qinfo* q, query_node* node, int generate);
// The scope lists, built on first call.
tbs_status_t query_get_branch_info(query_qinfo* q);
tbs_status_t query_get_ver_info(query_qinfo* q);
// The versions of one branch followed by the checked-out versions of the
// element's checkout records on it, appended to *list (a growable array
// of *count entries).
tbs_status_t query_add_branch_vers(query_qinfo* q, tbs_dbid_t branch, tbs_dbid_t** list,
                                   int* count);
// Kind 4: the one version the evaluation selects.
tbs_status_t query_select_one_ver(query_qinfo* q);
// When traced at level 1: an added object whose meta-type does not fit the
// kind is reported (and added all the same).
void query_check_added(const query_qinfo* q, tbs_dbid_t obj);
// The restart call made before each candidate and each batch.
tbs_status_t query_restart(query_qinfo* q);
// A sub-record: a copy of q with an empty heap result list.
tbs_status_t query_sub_record(const query_qinfo* q, query_qinfo* sub);
// Frees the sub-record's list and hands its (possibly restarted) database
// handle back to q.
void query_end_sub_record(query_qinfo* q, query_qinfo* sub);
// The internal error "Unexpected error." (1001).
tbs_status_t query_unexpected(const char* file, int line);

// ---- Predicates ---------------------------------------------------------------

// What a test asks of one object, and the values it needs.
struct query_test_rec {
    tbs_dbid_t dbid = 0;        // the resolved type or object
    int from = 0, to = 0;       // hltype: the directions asked
    int cmp_op = 0;             // the comparison's row (12, 15 to 19), 0: none
    int has_value = 0;
    qib_vtype_t vtype = 0;      // the attribute type's value kind
    qib_value_t value{};        // the converted value of a comparison
    std::int64_t since = 0;     // created_since
    const char* login = nullptr;  // created_by
    const char* arg1 = nullptr;   // merge, needs_merge
    const char* arg2 = nullptr;
};
using query_test_fn = tbs_status_t (*)(query_qinfo* q, tbs_dbid_t obj, const query_test_rec& t,
                                       int* result);

// The test asked once, of the element.
tbs_status_t query_eval_elem_test_op(query_qinfo* q, query_node* node, int generate,
                                     query_test_fn test, const query_test_rec& t);
// The test asked of each object of the scope or of the result list.
tbs_status_t query_eval_ebv_test_op(query_qinfo* q, query_node* node, int generate,
                                    query_test_fn test, const query_test_rec& t);
// The predicate of the node's row (1 to 21).
tbs_status_t query_eval_predicate(query_qinfo* q, query_node* node, int generate);

// ---- Shared helpers -------------------------------------------------------------

inline bool query_is_version_mtype(qib_mtype_t m) {
    return m == 3 || m == 6 || m == 8;
}

// Walks a scan of the batch protocol (scan(&cursor, max, out, &count)),
// calling each(entry, &stop) for every entry, with a restart call before
// each batch; the scan is closed when each stops it or a call fails.
template <class T = tbs_dbid_t, class Scan, class Each>
tbs_status_t query_walk(query_qinfo* q, int batch, Scan&& scan, Each&& each) {
    qib_cursor_h_t cursor = nullptr;
    std::vector<T> buf(static_cast<std::size_t>(batch));
    tbs_status_t st = TBS_STATUS_OK;
    do {
        int n = 0;
        if ((st = query_restart(q)) != TBS_STATUS_OK ||
            (st = scan(&cursor, batch, buf.data(), &n)) != TBS_STATUS_OK)
            break;
        if (cursor == nullptr) break;
        bool stop = false;
        for (int i = 0; i < n && !stop && st == TBS_STATUS_OK; ++i)
            st = each(buf[static_cast<std::size_t>(i)], &stop);
        if (stop || st != TBS_STATUS_OK) break;
    } while (cursor != nullptr);
    if (cursor != nullptr) ob_cursor_close(q->qibh, &cursor);
    return st;
}

// Every entry of a scan appended to out.
template <class Scan>
tbs_status_t query_collect(query_qinfo* q, int batch, Scan&& scan, std::vector<tbs_dbid_t>* out) {
    return query_walk(q, batch, scan, [&](tbs_dbid_t id, bool*) {
        out->push_back(id);
        return TBS_STATUS_OK;
    });
}
