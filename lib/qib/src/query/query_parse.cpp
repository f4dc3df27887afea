// The query parser: operator precedence by hand over the scanner's tokens.
// "!" binds tightest, then "&&", then "||", both grouping from the left;
// braces may enclose the whole query once.  Tokens are fetched only when
// the next step needs one, so a failing call node reports before anything
// after its ")" is read.
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "common/query_frame.h"
#include "ks/imsg.h"
#include "query/query_internal.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"

// Turns query text into a tree of nodes held in one storage area, and lists the operators with
// their usage. query_parse makes the area, runs the parser and hands the record over; query_free
// deletes the area and with it the record, text, tokens and nodes. The parser holds one token at a
// time and goes from expr through conj to unary, while the two build functions make the nodes.
// Failures travel as exceptions and are caught in query_parse. A row's position in this table is
// its operator number, so rows and the QUERY_OP_ values must stay in step; row 0 means no
// operator.
const query_op_row query_op_info[QUERY_OP_COUNT] = {
    {"", 0, 0, 0, ""},
    {"eltype", 1, 1, 0, "eltype (elem-type-name)"},
    {"pool", 1, 1, 0, "pool (pool-name)"},
    {"needs_merge", 2, 2, 0, "needs_merge (from-branch-pname, to-branch-pname)"},
    {"trtype", 1, 1, 0, "trtype (trigger-type-name)"},
    {"brtype", 1, 1, 0, "brtype (branch-type-name)"},
    {"version", 1, 1, 0, "version (idstr)"},
    {"lbtype", 1, 1, 0, "lbtype (label-type-name)"},
    {"lbtype_sub", 1, 1, 0, "lbtype_sub (label-type-name)"},
    {"created_since", 1, 1, 0, "created_since (date-time)"},
    {"attype_sub", 1, 1, 0, "attype_sub (attr-type-name)"},
    {"attr_sub", 3, 3, 0, "attr_sub (attr-type-name, { == | != | < | <= | > | >= }, value)"},
    {"==", 2, 2, 0, "attr-type-name == value"},
    {"attype", 1, 1, 0, "attype (attr-type-name)"},
    {"created_by", 1, 1, 0, "created_by (login-name)"},
    {"!=", 2, 2, 0, "attr-type-name != value"},
    {"<", 2, 2, 0, "attr-type-name < value"},
    {"<=", 2, 2, 0, "attr-type-name <= value"},
    {">", 2, 2, 0, "attr-type-name > value"},
    {">=", 2, 2, 0, "attr-type-name >= value"},
    {"hltype", 1, 2, 0, "hltype (hlink-type-name[,->|<-])"},
    {"merge", 2, 2, 0, "merge (from-branch | from-version, to-branch | to-version)"},
    {"&&", 2, 2, 1, "query && query"},
    {"||", 2, 2, 1, "query || query"},
    {"!", 1, 1, 1, "! query"},
};

namespace {

constexpr const char* subsys = "qib/query";

// Callers pick a text by its position and pass the arguments its format expects, so the order is
// fixed. numbers needs an entry for each text.
const char* const texts[] = {
    "Invalid query: \"%s\"\n",
    "Query selects more than one version of element: \"%s\".\n",
    "Syntax error in query (near character %d).\n",
    "Unrecognized operator: \"%s\".\n",
    "Too many arguments to operator \"%s\".\n",
    "Operation \"%s\" not supported for this kind of query.\n",
    "%s=%s",
    "%s=\"%s\"",
    "%s=%d",
    "Not enough arguments to operator \"%s\".\n",
    "Lexical error in query at \"%c\" (character %d).\n",
    "The 'needs_merge' predicate is obsolete; use 'findmerge' command instead.\n",
};
const std::int16_t numbers[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

}  // namespace

const imsg_msg_table query_messages = {"qib_lib", subsys, 32, 12, texts, numbers};

namespace {

// Positions in texts counted from 0, not the values in numbers: 9 is "Not enough arguments", whose
// number is 10.
enum : int {
    MSG_SYNTAX = 2,
    MSG_UNRECOGNIZED = 3,
    MSG_TOO_MANY = 4,
    MSG_NOT_ENOUGH = 9,
};

// A failure that ends the parse; its message is out already.
struct parse_failed {};

class parser {
public:
    explicit parser(query_pinfo* pinfo) : pinfo_(pinfo), lex_(pinfo) {}

    query_node* query() {
        query_node* root;
        if (peek() == QUERY_TOK_LBRACE) {
            take();
            root = expr(0).node;
            expect(QUERY_TOK_RBRACE);
        } else {
            root = expr(0).node;
        }
        // Without this, "pool (p) x" would be accepted and the "x" ignored.
        expect(QUERY_TOK_END);
        return root;
    }

private:
    struct sub {
        query_node* node;
        int depth;
    };

    // Fetches one token and keeps it until take. A null value on a token that carries text means
    // the scanner could not allocate its copy.
    int peek() {
        if (!have_) {
            tok_ = lex_.next(&value_);
            have_ = true;
            if (value_ == nullptr && carries_value(tok_)) throw std::bad_alloc();
        }
        return tok_;
    }
    // Gives up the token in hand without fetching another, so tok_ix still belongs to it until the
    // next peek.
    char* take() {
        peek();
        have_ = false;
        return value_;
    }
    void expect(int tok) {
        if (peek() != tok) syntax_error();
        take();
    }
    // Must cover the same tokens as the copying cases in query_lexer::next. It relies on EQ to GE
    // and DQSTRING to ARROW being unbroken runs of values.
    static bool carries_value(int tok) {
        return (tok >= QUERY_TOK_EQ && tok <= QUERY_TOK_GE) ||
               (tok >= QUERY_TOK_DQSTRING && tok <= QUERY_TOK_ARROW);
    }
    // Prints the position counted from 1. Because it does not return, the switches below can end
    // in it without yielding a value.
    [[noreturn]] void syntax_error() {
        pinfo_->error = 1;
        imsg_print(IMSG_ERROR, &query_messages, MSG_SYNTAX, pinfo_->tok_ix + 1);
        throw parse_failed{};
    }
    // at puts tok_ix back to the operator or bracket that went too deep, since reading its operand
    // has moved tok_ix on.
    void check_depth(int depth, int at) {
        if (depth > QUERY_MAX_NESTING) {
            pinfo_->tok_ix = at;
            syntax_error();
        }
    }
    // The null comes from query_build_func_node, which has printed its message by then.
    query_node* built(query_node* n) {
        if (n == nullptr) throw parse_failed{};
        return n;
    }

    sub expr(int open) { return chain(open, QUERY_TOK_OR, QUERY_OP_OR, &parser::conj); }
    sub conj(int open) { return chain(open, QUERY_TOK_AND, QUERY_OP_AND, &parser::unary); }
    // Operands joined by one operator, grouped from the left.
    sub chain(int open, int tok, int op, sub (parser::*operand)(int)) {
        sub left = (this->*operand)(open);
        while (peek() == tok) {
            const int at = pinfo_->tok_ix;
            take();
            const sub right = (this->*operand)(open);
            // A comparison or call has depth 0 and each operator in a chain adds a level on the
            // left: "a == 1 || b == 2 || c == 3" ends at 2. A long chain can therefore pass
            // QUERY_MAX_NESTING without a single bracket.
            left.depth = std::max(left.depth, right.depth) + 1;
            check_depth(left.depth, at);
            left.node = built(query_build_node(pinfo_, op, left.node, right.node));
        }
        return left;
    }
    sub unary(int open) {
        switch (peek()) {
            case QUERY_TOK_NOT: {
                // open counts the "!" and "(" around this point. Checking it on the way down
                // bounds the recursion before it happens; the check after the operand covers the
                // depth of what was built.
                check_depth(open + 1, pinfo_->tok_ix);
                const int at = pinfo_->tok_ix;
                take();
                sub inner = unary(open + 1);
                check_depth(inner.depth + 1, at);
                return {built(query_build_node(pinfo_, QUERY_OP_NOT, inner.node, nullptr)),
                        inner.depth + 1};
            }
            case QUERY_TOK_LPAREN: {
                check_depth(open + 1, pinfo_->tok_ix);
                const int at = pinfo_->tok_ix;
                take();
                sub inner = expr(open + 1);
                expect(QUERY_TOK_RPAREN);
                check_depth(inner.depth + 1, at);
                // Brackets make no node of their own but still count as a level.
                return {inner.node, inner.depth + 1};
            }
            case QUERY_TOK_TEXT: {
                char* name = take();
                if (peek() == QUERY_TOK_LPAREN) {
                    take();
                    std::vector<char*> args;
                    // The grammar wants at least one argument, so "pool ()" is a syntax error and
                    // does not reach the argument count check.
                    args.push_back(arg());
                    while (peek() == QUERY_TOK_COMMA) {
                        take();
                        args.push_back(arg());
                    }
                    expect(QUERY_TOK_RPAREN);
                    return {built(query_build_func_node(pinfo_, name, args)), 0};
                }
                return {comparison(name), 0};
            }
            // An attribute name made of hex digits alone arrives as NUMBER, so a comparison may
            // begin with one.
            case QUERY_TOK_NUMBER:
                return {comparison(take()), 0};
            default:
                syntax_error();
        }
    }
    query_node* comparison(char* name) {
        int op;
        switch (peek()) {
            case QUERY_TOK_EQ: op = QUERY_OP_EQ; break;
            case QUERY_TOK_NE: op = QUERY_OP_NE; break;
            case QUERY_TOK_LT: op = QUERY_OP_LT; break;
            case QUERY_TOK_LE: op = QUERY_OP_LE; break;
            case QUERY_TOK_GT: op = QUERY_OP_GT; break;
            case QUERY_TOK_GE: op = QUERY_OP_GE; break;
            default: syntax_error();
        }
        take();
        return built(query_build_node(pinfo_, op, name, value()));
    }
    char* value() {
        const int t = peek();
        if (t != QUERY_TOK_DQSTRING && t != QUERY_TOK_NUMBER && t != QUERY_TOK_TEXT)
            syntax_error();
        return take();
    }
    // Besides plain values, an argument may be a comparison sign or an arrow, as attr_sub and
    // hltype take them. It is passed on as text.
    char* arg() {
        const int t = peek();
        if ((t >= QUERY_TOK_EQ && t <= QUERY_TOK_GE) || t == QUERY_TOK_ARROW) return take();
        return value();
    }


    query_pinfo* pinfo_;
    query_lexer lex_;
    int tok_ = 0;
    char* value_ = nullptr;
    bool have_ = false;
};


// Slots are cleared so that an argument not given reads as null; the caller sets argc. Nodes are
// not freed one by one but go with the area. Running out of memory throws, which query_parse
// handles.
query_node* new_node(query_pinfo* pinfo, int op, int slots) {
    auto* n = static_cast<query_node*>(stg_alloc(pinfo->area, sizeof(query_node)));
    void** args = static_cast<void**>(
        stg_alloc(pinfo->area, static_cast<std::uint32_t>(sizeof(void*) * (slots > 0 ? slots : 1))));
    if (n == nullptr || args == nullptr) throw std::bad_alloc();
    for (int i = 0; i < slots; ++i) args[i] = nullptr;
    n->op = op;
    n->argc = 0;
    n->args = args;
    return n;
}

}  // namespace

// The arguments are nodes for "&&", "||" and "!" but strings for comparisons, and op tells which.
// A null second makes a node of one argument, as for "!".
query_node* query_build_node(query_pinfo* pinfo, int op, void* first, void* second) {
    query_node* n = new_node(pinfo, op, second != nullptr ? 2 : 1);
    n->args[0] = first;
    n->argc = 1;
    if (second != nullptr) {
        n->args[1] = second;
        n->argc = 2;
    }
    return n;
}

query_node* query_build_func_node(query_pinfo* pinfo, const char* name,
                                  const std::vector<char*>& args) {
    int op = -1;
    for (int i = 0; i < QUERY_OP_COUNT; ++i)
        if (std::strcmp(query_op_info[i].name, name) == 0) {
            op = i;
            break;
        }
    // Covers both no row found (-1) and the empty name of row 0.
    if (op <= 0) {
        imsg_print(IMSG_ERROR, &query_messages, MSG_UNRECOGNIZED, name);
        return nullptr;
    }
    const query_op_row& row = query_op_info[op];
    const int count = static_cast<int>(args.size());
    if (count > row.max_args) {
        imsg_print(IMSG_ERROR, &query_messages, MSG_TOO_MANY, row.name);
        return nullptr;
    }
    if (count < row.min_args) {
        imsg_print(IMSG_ERROR, &query_messages, MSG_NOT_ENOUGH, row.name);
        return nullptr;
    }
    // Allocates max_args slots but counts those given: "hltype (h)" has two slots, the second
    // null, and argc 1.
    query_node* n = new_node(pinfo, op, row.max_args);
    for (int i = 0; i < count; ++i) n->args[i] = args[static_cast<std::size_t>(i)];
    n->argc = count;
    return n;
}

// 0 can stand for "no such operator" because the search starts at row 1. A null name gives 0 too.
int query_name_to_op(const char* name) {
    if (name == nullptr) return 0;
    for (int i = 1; i < QUERY_OP_COUNT; ++i)
        if (std::strcmp(query_op_info[i].name, name) == 0) return i;
    return 0;
}

tbs_status_t query_parse(const char* text, query_pinfo** pinfo) {
    qib_query::called(subsys, "query_parse");
    // Cleared first, so the caller holds null after a failure.
    if (pinfo != nullptr) *pinfo = nullptr;
    if (text == nullptr || pinfo == nullptr) {
        tbs_log_int_error(subsys, &_tbs_cmsg_tbs_msg_table, TBS_MSG_INVALID_ARGS, __FILE__,
                          __LINE__, nullptr, "query_parse");
        return TBS_ST_ERROR;
    }
    stg_area area = stg_create_area(QUERY_AREA_CHUNK);
    if (area == STG_AREA_NULL) {
        std::fputs("query: out of memory for the parse\n", stderr);
        imsg_print(IMSG_ERROR, &query_messages, QUERY_MSG_INVALID, text);
        return TBS_ST_ENOMEM;
    }
    tbs_status_t st = TBS_ST_ERROR;
    auto* rec = static_cast<query_pinfo*>(stg_alloc(area, sizeof(query_pinfo)));
    try {
        if (rec == nullptr) throw std::bad_alloc();
        *rec = query_pinfo{};
        rec->area = area;
        rec->expr = stg_area_strdup(area, text);
        if (rec->expr == nullptr) throw std::bad_alloc();
        parser p(rec);
        rec->root = p.query();
        if (rec->error == 0) {
            *pinfo = rec;
            // From here the area belongs to the caller, until query_free.
            return TBS_STATUS_OK;
        }
    } catch (const parse_failed&) {
    } catch (const std::bad_alloc&) {
        // The scanner's or the parser's memory ran out: the parse fails,
        // the process goes on.
        std::fputs("query: out of memory while scanning the query\n", stderr);
        st = TBS_ST_ENOMEM;
    }
    // Printed in addition to the more exact message from the place where the parse stopped.
    imsg_print(IMSG_ERROR, &query_messages, QUERY_MSG_INVALID, text);
    stg_delete_area(&area);
    return st;
}

tbs_status_t query_free(query_pinfo** pinfo) {
    qib_query::called(subsys, "query_free");
    if (pinfo == nullptr || *pinfo == nullptr) {
        tbs_log_int_error(subsys, &_tbs_cmsg_tbs_msg_table, TBS_MSG_INVALID_ARGS, __FILE__,
                          __LINE__, nullptr, "query_free");
        return TBS_ST_ERROR;
    }
    // The record lies inside the area it names, so the handle is copied out before the deletion.
    stg_area area = (*pinfo)->area;
    stg_delete_area(&area);
    *pinfo = nullptr;
    return TBS_STATUS_OK;
}

struct query_op_cursor {
    int index;
};

// Start with a null cursor and call until it is null again. The call after the last row frees the
// cursor and leaves name and usage untouched, so a caller has to walk to the end for it to be
// freed.
tbs_status_t query_next_op(query_op_cursor** cursor, const char** name, const char** usage) {
    // Sorted once per process, by the locale in force at the first call.
    static const std::vector<int>* sorted = [] {
        auto* v = new std::vector<int>();
        for (int i = 1; i < QUERY_OP_COUNT; ++i) v->push_back(i);
        // Usages that the locale ranks equal keep their table order.
        std::stable_sort(v->begin(), v->end(), [](int a, int b) {
            return std::strcoll(query_op_info[a].usage, query_op_info[b].usage) < 0;
        });
        return v;
    }();
    if (cursor == nullptr) return TBS_STATUS_OK;
    if (*cursor == nullptr) *cursor = new query_op_cursor{0};
    if ((*cursor)->index >= static_cast<int>(sorted->size())) {
        delete *cursor;
        *cursor = nullptr;
        return TBS_STATUS_OK;
    }
    const int op = (*sorted)[static_cast<std::size_t>((*cursor)->index++)];
    if (name != nullptr) *name = query_op_info[op].name;
    if (usage != nullptr) *usage = query_op_info[op].usage;
    return TBS_STATUS_OK;
}
