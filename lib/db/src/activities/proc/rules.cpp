// Rule applicability: which rules and actions of the processes governing
// jov objects apply to an operation by a user, each reported with a result
// code saying why or why not.
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>
#include <vector>

#include "activities/activity/activity.h"
#include "base/core/key_seek.h"
#include "base/frame/module.h"
#include "objects/obj/obj.h"
#include "activities/proc/proc.h"
#include "activities/proc/proc_util.h"
#include "activities/pvar/pvar.h"
#include "activities/role/role.h"
#include "objects/wkobj/wkobj.h"

namespace {

using db::proc::find_def;

// The principal that stands for every user.
constexpr int wk_everyone = 41;

// DB_PROC_GUIDE_OP itself counts as a guide operation, which lets the guide search pass that value
// as its operation.
bool is_guide_op(qib_procdef_op_t op) {
    return op >= DB_PROC_GUIDE_OP;
}

// A guide rule has exactly one operation pair, of a guide operation.
bool is_guide_rule(const qib_procdef_rule_desc_t& r) {
    // The count is tested first, so ops[0] is read only when it exists. A rule with two pairs
    // counts as an ordinary rule even if both name guide operations.
    return r.wac.ops.n_ops == 1 && is_guide_op(r.wac.ops.ops[0].op);
}

// The meta-type test of a pair: its meta-type, or a class bit shared with
// the object's (class bit 1 matches every object).
bool mtype_passes(std::int32_t is_mtype, std::int32_t value, qib_mtype_t mtype,
                  qib_mtype_class_t mclass) {
    // For example, class value 6 against object class 4 gives 6 & 5 = 4 and passes, while value 2
    // gives 2 & 5 = 0 and fails. With object class 0, as in the guide search, only values with bit
    // 1 set pass.
    if (is_mtype) return value == mtype;
    return (static_cast<qib_mtype_class_t>(value) & (mclass | 1u)) != 0;
}

// The first entry of a key not below `at`; false at the end of the key.
bool seek(db::eng& e, long key, const void* at) {
    // An exact match is taken first, otherwise the walk steps on to the following entry. That
    // entry may belong to another definition or rule, so callers must read the key and compare it
    // before using the record.
    return e.keyfind(key, at) || e.keynext(key);
}

// A null text and an empty one compare equal, so an item without a name matches a cell whose name
// is empty.
bool same_text(const char* a, const char* b) {
    return std::strcmp(a != nullptr ? a : "", b != nullptr ? b : "") == 0;
}

// What one search of one process works with.
struct search {
    db_handle* h;
    // Borrowed: it points at the uuid in the caller's activity info or rule entry, which must
    // outlive the search.
    const tbs_uuid_t* uuid;
    qib_procdef_op_t op;
    qib_mtype_t mtype;
    qib_mtype_class_t mclass;
    int n_items;
    const qib_procdef_item_sel_t* items;
    tbs_dbid_t user;
    // The state that state filters are tested against: the object's own in the chain search, the
    // caller's in the guide search.
    tbs_dbid_t state;
    tbs_dbid_t object;
    // The operation's activities with one flag word each, read only by the original-activity
    // cells. The guide search passes none, which makes those cells false.
    int n_acts;
    const tbs_dbid_t* acts;
    const std::uint32_t* flags;
    tbs_dbid_t everyone = 0;  // looked up at the first need
};

template <class S>
tbs_dbid_t everyone(search& s) {
    // Zero means not looked up yet. The value is kept per search, so the next object on a chain
    // looks it up again if a filter needs it.
    if (s.everyone == 0) {
        s.everyone = db__obj_lookup_wk_obj<S>(s.h, wk_everyone);
        // A qib that has not yet been given its well-known objects cannot
        // evaluate a user filter: the search is refused, the server goes on.
        if (s.everyone == 0) db::refuse(s.h);
    }
    return s.everyone;
}

std::int32_t op_applies(const search& s, const qib_procdef_op_filter_t& f) {
    // A filter without pairs sets no limit on the operation.
    if (f.n_ops == 0) return DB_RULE_APPLIES;
    for (std::uint32_t i = 0; i < f.n_ops; ++i) {
        const qib_procdef_op_pair_t& p = f.ops[i];
        // is_mtype tells which arm of the union is filled, so only that arm is read.
        const std::int32_t value =
            p.mtype.is_mtype ? p.mtype.u.mtype : static_cast<std::int32_t>(p.mtype.u.mclass);
        if (!mtype_passes(p.mtype.is_mtype, value, s.mtype, s.mclass)) continue;
        // A guide search accepts any pair that passes the meta-type test, without comparing the
        // operation numbers. Otherwise the pair must name operation 1 or the searched one.
        if (is_guide_op(s.op) || p.op == DB_PROC_ANY_OP || p.op == s.op) return DB_RULE_APPLIES;
    }
    return DB_RULE_NO_OP_PAIR;
}

// The original-activity relation of the object against the operation's
// activities: 1 true, 0 false, or a result code.
template <class S>
std::int32_t orig_act(const search& s, qib_procdef_orig_act_op_t rel,
                      qib_procdef_orig_act_flags_t bits, bool* truth) {
    // The relation must hold for every activity whose flags share a bit with `bits`, and at least
    // one such activity must exist. With flags {1, 2, 1} and bits 1, the first and third
    // activities are tested and both must pass. The answer goes to *truth; the return value only
    // says whether it could be evaluated.
    bool considered = false;
    *truth = false;
    for (int i = 0; i < s.n_acts; ++i) {
        if ((s.flags[i] & bits) == 0) continue;
        considered = true;
        const tbs_dbid_t a = s.acts[i];
        int r = 0;
        switch (rel) {
        case 1: r = a == s.object ? 1 : 0; break;
        case 2: db__activity_is_anc_activity<S>(s.h, s.object, a, 0, &r); break;
        case 3: db__activity_is_anc_activity<S>(s.h, s.object, a, 1, &r); break;
        case 4: db__activity_has_same_non_iso_anc<S>(s.h, s.object, a, &r); break;
        default: return DB_RULE_UNKNOWN_OPERATOR;
        }
        // One failing activity settles the answer: *truth is still false, and the return value
        // reports a successful evaluation.
        if (r == 0) return DB_RULE_APPLIES;
    }
    *truth = considered;
    return DB_RULE_APPLIES;
}

// The variable's value on the object or inherited: 1, 0 when there is none.
template <class S>
int variable(const search& s, const char* name, std::int32_t* kind, std::int32_t* word,
             std::string* value) {
    // The text is copied and freed here, so callers can return early without releasing anything.
    // When no text comes back, *value keeps what the caller put there.
    char* v = nullptr;
    const int found = db__process_inherited_get_var<S>(s.h, s.object, name, kind, word, &v);
    if (v != nullptr) *value = v;
    db__str_free_str_80(&v);
    return found;
}

bool has_item(const search& s, qib_procdef_item_type_t type, qib_mtype_t mtype, const char* name) {
    // Type, meta-type and name must all match the same selected item.
    for (int i = 0; i < s.n_items; ++i)
        if (s.items[i].type == type && s.items[i].mtype == mtype &&
            same_text(s.items[i].name, name))
            return true;
    return false;
}

// The item expression, a postfix expression over truth values.
template <class S>
std::int32_t items_apply(const search& s, const qib_procdef_op_filter_t& f) {
    // Without an expression the rule does not depend on the selected items.
    if (f.n_cells == 0) return DB_RULE_APPLIES;
    // Operands push a value and operators replace their operands with the result. For example,
    // item A (true), item B (false), operator 2, operator 0 goes from [1, 0] to [1, 1] to [1], and
    // the rule applies.
    std::vector<bool> stack;
    stack.reserve(10);
    for (std::uint32_t i = 0; i < f.n_cells; ++i) {
        const qib_procdef_item_expr_cell_t& c = f.cells[i];
        switch (c.type) {
        case QIB_PROCDEF_CELL_ITEM:
            stack.push_back(has_item(s, c.u.item.type, c.u.item.mtype, c.u.item.name));
            break;
        case QIB_PROCDEF_CELL_BOOL_OP: {
            const qib_procdef_bool_op_t o = c.u.bool_op;
            // Operator 0 is "and", 1 is "or" and 2 is "not". The depth is checked before each use,
            // because reading or popping an empty vector is undefined behaviour.
            if (o == 0 || o == 1) {
                if (stack.size() < 2) return DB_RULE_MALFORMED_ITEMS;
                const bool b = stack.back();
                stack.pop_back();
                // The second operand has been popped and the result overwrites the first in place,
                // so the stack gets one shorter.
                const bool a = stack.back();
                stack.back() = o == 0 ? (a && b) : (a || b);
            } else if (o == 2) {
                if (stack.empty()) return DB_RULE_MALFORMED_ITEMS;
                stack.back() = !stack.back();
            } else {
                return DB_RULE_UNKNOWN_OPERATOR;
            }
            break;
        }
        case QIB_PROCDEF_CELL_STRING: {
            // The variable describes an item of type 1: its word is the meta-type and its text the
            // name. A missing variable or one of another kind ends the whole evaluation with a
            // code instead of counting as false.
            std::int32_t kind = 0, word = 0;
            std::string value;
            if (variable<S>(s, c.u.text, &kind, &word, &value) != 1 || kind != 2)
                return DB_RULE_BAD_VARIABLE;
            stack.push_back(has_item(s, 1, word, value.c_str()));
            break;
        }
        case QIB_PROCDEF_CELL_MTYPE: {
            // A shorthand for an original-activity cell with relation 1 and flag bit 1: true when
            // at least one operation activity has that bit and all that have it are the object
            // itself.
            if (c.u.mtype != QIB_MTYPE_CG_ACTIVITY) return DB_RULE_BAD_MTYPE_CELL;
            bool t = false;
            const std::int32_t r = orig_act<S>(s, 1, 1, &t);
            if (r != DB_RULE_APPLIES) return r;
            stack.push_back(t);
            break;
        }
        case QIB_PROCDEF_CELL_STRINGS: {
            std::int32_t kind = 0, word = 0;
            std::string value;
            // Compares a variable with a fixed text, whatever the variable's kind. A missing
            // variable counts as empty text, so it equals a null or empty text2 and nothing else.
            const char* want = c.u.strings.text2;
            if (variable<S>(s, c.u.strings.text1, &kind, &word, &value) == 1) {
                stack.push_back(same_text(value.c_str(), want));
            } else {
                stack.push_back(want == nullptr || want[0] == 0);
            }
            break;
        }
        case QIB_PROCDEF_CELL_ORIG_ACT: {
            bool t = false;
            const std::int32_t r = orig_act<S>(s, c.u.orig_act.op, c.u.orig_act.flags, &t);
            if (r != DB_RULE_APPLIES) return r;
            stack.push_back(t);
            break;
        }
        default: return DB_RULE_UNKNOWN_CELL;
        }
    }
    // Exactly one value must be left. Two item cells without an operator leave two, and the
    // expression is malformed rather than false.
    if (stack.size() != 1) return DB_RULE_MALFORMED_ITEMS;
    return stack.back() ? DB_RULE_APPLIES : DB_RULE_ITEMS_FALSE;
}

std::int32_t state_applies(std::int32_t type, const std::vector<tbs_dbid_t>& listed,
                           tbs_dbid_t state) {
    // Type 1 accepts every state and ignores the list. Type 2 needs the state in the list, so an
    // empty list accepts none.
    if (type == 1) return DB_RULE_APPLIES;
    if (type != 2) return DB_RULE_UNKNOWN_STATE_FILTER;
    for (tbs_dbid_t d : listed)
        if (d == state) return DB_RULE_APPLIES;
    return DB_RULE_STATE_NOT_LISTED;
}

// The user filter: 0 passes, 8 not, 9 or 15.
template <class S>
std::int32_t user_allowed(search& s, std::int32_t type, db_strid_t list) {
    // Type 0 has no restriction, so the principal list is not read.
    if (type == 0) return DB_RULE_APPLIES;
    if (type != 1 && type != 2) return DB_RULE_UNKNOWN_USER_FILTER;
    // Type 1 admits the listed principals and type 2 everyone but them. Both first work out
    // membership the same way; only the last lines differ.
    const std::vector<tbs_dbid_t> principals = db::proc::read_principals<S>(s.h, list);
    std::int32_t member = DB_RULE_NOT_MEMBER;
    for (tbs_dbid_t p : principals) {
        // The member bit marks a role and must be masked off to get its dbid. The role is resolved
        // for the searched object, so the same rule may admit different users on different
        // objects. An unresolved role ends the filter with code 9 under both types, unless an
        // earlier principal has already matched.
        if (p & DB_ROLE_MEMBER_BIT) {
            tbs_dbid_t* users = nullptr;
            int n = 0;
            if (db__role_get_users<S>(s.h, s.object, p & ~DB_ROLE_MEMBER_BIT, &users, &n) != 1)
                return DB_RULE_ROLE_UNRESOLVED;
            // A role that contains the everyone principal takes in every user.
            const tbs_dbid_t all = everyone<S>(s);
            for (int i = 0; i < n && member != DB_RULE_APPLIES; ++i)
                if (users[i] == s.user || users[i] == all) member = DB_RULE_APPLIES;
            db__role_free_users_80(users);
        } else if (p == s.user || p == everyone<S>(s)) {
            member = DB_RULE_APPLIES;
        }
        if (member == DB_RULE_APPLIES) break;
    }
    if (type == 1) return member;
    // Under type 2 membership excludes: listing the everyone principal shuts out all users, and an
    // empty list shuts out none.
    return member == DB_RULE_APPLIES ? DB_RULE_NOT_MEMBER : DB_RULE_APPLIES;
}

std::int32_t user_code(std::int32_t r) {
    // Rule entries report a failed user filter as 1, while action entries keep 8. Codes 9 and 15
    // pass through unchanged.
    return r == DB_RULE_NOT_MEMBER ? DB_RULE_USER_EXCLUDED : r;
}

// A decoded rule descriptor released on every way out.
struct rule_desc {
    // Must not be copied: both copies would hold the same pointers and free them twice.
    qib_procdef_rule_desc_t d{};
    ~rule_desc() { db__proc_strid_to_rule_free(&d); }
};

template <class S>
void report_all(search& s, std::vector<db_app_rule_t>& out) {
    // Walks all rule records of the definition in index order without the accelerators, so rules
    // that no operation pair would lead to are seen too. Each rule gets the code of the first test
    // it fails, in the order operation, items, state, user.
    db::eng e(s.h);
    if (!find_def<S>(e, s.uuid)) {
        out.push_back({s.object, *s.uuid, 0, DB_RULE_NO_DEFINITION});
        return;
    }
    // The address of the definition record is the leading part of its rules' keys, so it is taken
    // as the start and the bound of the walk.
    const DB_ADDR def_at = e.crget();
    const typename S::rule::index_key_value start{static_cast<typename S::address>(def_at), 0};
    for (bool on = seek(e, S::rule::index_key, &start); on; on = e.keynext(S::rule::index_key)) {
        typename S::rule::index_key_value key{};
        e.keyread(&key);
        // A key of another definition means that the last rule has been passed.
        if (key.procdef != def_at) return;
        const std::uint32_t k = key.index;
        typename S::rule::record r{};
        e.recread(&r);
        std::int32_t code = DB_RULE_APPLIES;
        {
            rule_desc rd;
            db__proc_strid_to_rule<S>(s.h, r.rule_str, &rd.d);
            // Guide rules are left out of an ordinary search and ordinary rules out of a guide
            // search, without an entry even in a full report.
            if (is_guide_rule(rd.d) != is_guide_op(s.op)) continue;
            code = op_applies(s, rd.d.wac.ops);
            if (code == DB_RULE_APPLIES) code = items_apply<S>(s, rd.d.wac.ops);
        }
        if (code == DB_RULE_APPLIES)
            code = state_applies(r.state_filter, db::proc::read_states<S>(s.h, r), s.state);
        if (code == DB_RULE_APPLIES) code = user_code(user_allowed<S>(s, r.user_filter, r.users));
        out.push_back({s.object, *s.uuid, static_cast<std::int32_t>(k), code});
    }
}

// One pass over the accelerators of the operation (second: of operation 1).
template <class S>
void accel_pass(search& s, std::vector<db_app_rule_t>& out, std::size_t first, bool second) {
    // Finds candidate rules through the accelerator keys, which start with uuid hash and
    // operation, then tests each candidate against its rule record and decoded descriptor.
    db::eng e(s.h);
    const std::int32_t hash = static_cast<std::int32_t>(tbs_uuid_to_hash32(s.uuid));
    // For a guide search this is only the lower end of the range: the walk goes on through all
    // higher operations of the same hash.
    const std::int32_t op = second ? DB_PROC_ANY_OP : s.op;
    using key_value = typename S::op_accel::op_key_value;
    const key_value start{hash, op, 0, 0, 0, 0};
    // Rule index of the last candidate looked at; -1 matches no rule index.
    std::int32_t last_rule = -1;
    // Each key keeps its own position, so the filters' look-ups elsewhere
    // leave this walk where it stands.
    for (bool on = db::seek_after(e, S::op_accel::op_key, start, 0); on;
         on = e.keynext(S::op_accel::op_key)) {
        key_value k{};
        e.keyread(&k);
        if (k.uuid_hash != hash) return;
        if (!is_guide_op(s.op) && k.op != op) return;
        // Further accelerators of the same rule add nothing, because the tests below look at the
        // whole rule and not at the one pair that led here.
        if (k.index == last_rule) continue;
        if (!mtype_passes(k.is_mtype, k.value, s.mtype, s.mclass)) continue;
        // An accelerator with state 0 fits every state. This only saves reading the rule, whose
        // own state filter is still tested below.
        if (second && k.state != 0 && k.state != s.state) continue;
        // Goes from the accelerator to the rule record that owns it.
        e.setmr(S::sets::rule_accels);
        e.findco(S::sets::rule_accels);
        typename S::rule::record r{};
        e.recread(&r);
        if (!tbs_uuid_eq(&r.uuid, s.uuid)) continue;  // another definition of the same hash
        // Set only once the uuid has matched. If two definitions share a hash and both have a rule
        // 3, passing over the other one's rule must not hide this one's.
        last_rule = k.index;
        std::int32_t code =
            state_applies(r.state_filter, db::proc::read_states<S>(s.h, r), s.state);
        // A rule that fails on state, operation or items is dropped without an entry. An excluded
        // user and the error codes, such as an unresolved role, are still reported.
        if (code == DB_RULE_STATE_NOT_LISTED) continue;
        if (code == DB_RULE_APPLIES) {
            // The descriptor is decoded only after the state test, which needs just the record.
            rule_desc rd;
            db__proc_strid_to_rule<S>(s.h, r.rule_str, &rd.d);
            if (is_guide_rule(rd.d) != is_guide_op(s.op)) continue;
            code = op_applies(s, rd.d.wac.ops);
            if (code == DB_RULE_NO_OP_PAIR) continue;
            if (code == DB_RULE_APPLIES) code = items_apply<S>(s, rd.d.wac.ops);
            if (code == DB_RULE_ITEMS_FALSE) continue;
        }
        if (code == DB_RULE_APPLIES) code = user_code(user_allowed<S>(s, r.user_filter, r.users));
        const db_app_rule_t entry{s.object, *s.uuid, static_cast<std::int32_t>(r.index), code};
        if (!second) {
            out.push_back(entry);
            continue;
        }
        // In rule order among this search's entries, once per rule.
        std::size_t at = out.size();
        bool dup = false;
        // With rules 2 and 5 already present, rule 3 stops between them and gives 2, 3, 5, while a
        // second 5 is dropped. The bound `first` keeps the scan away from entries of objects
        // handled earlier.
        while (at > first && out[at - 1].rule >= entry.rule) {
            if (out[at - 1].rule == entry.rule) {
                dup = true;
                break;
            }
            --at;
        }
        if (!dup) out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), entry);
    }
}

template <class S>
void find_proc_rules(search& s, int report, std::vector<db_app_rule_t>& out) {
    if (report) {
        report_all<S>(s, out);
        return;
    }
    // Entries from here on belong to this search; the second pass merges only among them.
    const std::size_t first = out.size();
    accel_pass<S>(s, out, first, false);
    // A guide search needs no second pass, because its first already covers the whole range of
    // guide operations.
    if (!is_guide_op(s.op)) accel_pass<S>(s, out, first, true);
}

// Hands a list over as one heap block (null for none).
template <class T>
T* hand_over(const std::vector<T>& v, int* count) {
    *count = static_cast<int>(v.size());
    // An empty list gives a null pointer and count 0, which the free functions accept.
    if (v.empty()) return nullptr;
    // Allocated with malloc because the free functions release it with std::free. The bytes are
    // copied as they are, so pointers inside the entries now belong to the block, and the vector's
    // owner must no longer free them.
    auto* p = static_cast<T*>(std::malloc(v.size() * sizeof(T)));
    if (p == nullptr) DB_INTERNAL_ERROR();
    std::memcpy(static_cast<void*>(p), v.data(), v.size() * sizeof(T));
    return p;
}

}  // namespace

template <class S>
void db__process_find_app_rules(db_handle* h, int n_acts, const tbs_dbid_t* acts,
                                const std::uint32_t* flags, qib_procdef_op_t op, qib_mtype_t mtype,
                                qib_mtype_class_t mclass, int n_items,
                                const qib_procdef_item_sel_t* items, tbs_dbid_t user, int report,
                                int* count, db_app_rule_t** entries) {
    // A list that cannot grow ends the process like any broken invariant.
    try {
        // Null arrays are accepted only together with a count of zero.
        if (n_acts < 0 || n_items < 0 || (n_acts > 0 && (acts == nullptr || flags == nullptr)) ||
            (n_items > 0 && items == nullptr))
            db::refuse(h);
        std::vector<db_app_rule_t> out;
        out.reserve(10);
        // Shared by all the chains. If activities 10 and 11 both have parent 5, the second chain
        // reports 11 and then a visited entry for 5, without repeating its rules. It also ends the
        // walk should a parent chain loop.
        std::unordered_set<tbs_dbid_t> visited;
        visited.reserve(80);
        const tbs_uuid_t null_uuid{};
        for (int i = 0; i < n_acts; ++i) {
            tbs_dbid_t o = acts[i];
            for (;;) {
                if (!visited.insert(o).second) {
                    out.push_back({o, null_uuid, 0, DB_RULE_VISITED});
                    break;
                }
                qib_activity_info_t info{};
                // These flags ask for what is used below: dbid1 is taken as the parent, uuid as
                // the process and dbid4 as the state.
                db__activity_get_info<S>(h, o, DB_ACT_PARENT | DB_ACT_PROC_UUID | DB_ACT_STATE,
                                         &info, nullptr, nullptr);
                // The uuid, parent and state are read after this call, so it must leave those
                // fields as they are.
                db__activity_free_info_80(&info);
                // Built anew for each object, since uuid, state and object change along the chain.
                // The fields are filled by position, so their order must match the struct.
                search s{h,    &info.uuid, op, mtype,  mclass, n_items, items,
                         user, info.dbid4, o,  n_acts, acts,   flags};
                const std::size_t before = out.size();
                find_proc_rules<S>(s, report, out);
                // Written only if neither pass nor the full report added an entry, so every
                // visited object leaves at least one.
                if (out.size() == before) out.push_back({o, info.uuid, 0, DB_RULE_NONE_FOR_OBJECT});
                // A zero parent ends the chain, marked by an entry with object 0.
                if (info.dbid1 == 0) {
                    out.push_back({0, null_uuid, 0, DB_RULE_END_OF_CHAIN});
                    break;
                }
                o = info.dbid1;
            }
        }
        *entries = hand_over(out, count);
    } catch (const std::bad_alloc&) {
        DB_INTERNAL_ERROR();
    }
}

template <class S>
void db__process_find_app_guide_rules(db_handle* h, tbs_dbid_t object, tbs_dbid_t user,
                                      tbs_dbid_t state, int report, int* count,
                                      db_app_rule_t** entries) {
    // A list that cannot grow ends the process like any broken invariant.
    try {
        // Only the process uuid is fetched: the parents are not walked, and the state comes from
        // the caller. The result has no end-of-chain or none-for-object entries, so it may be
        // empty.
        qib_activity_info_t info{};
        db__activity_get_info<S>(h, object, DB_ACT_PROC_UUID, &info, nullptr, nullptr);
        db__activity_free_info_80(&info);
        std::vector<db_app_rule_t> out;
        // Meta-type and class 0 let through pairs whose class value has bit 1, or whose meta-type
        // is 0. With no items, every item cell is false.
        search s{h,    &info.uuid, DB_PROC_GUIDE_OP, 0, 0,       0,      nullptr,
                 user, state,      object,           0, nullptr, nullptr};
        find_proc_rules<S>(s, report, out);
        *entries = hand_over(out, count);
    } catch (const std::bad_alloc&) {
        DB_INTERNAL_ERROR();
    }
}

template <class S>
void db__process_find_app_actions(db_handle* h, int n_rules, const db_app_rule_t* rules,
                                  tbs_dbid_t user, int report, int* count,
                                  db_app_action_t** entries) {
    // A list that cannot grow ends the process like any broken invariant.
    try {
        if (n_rules < 0 || (n_rules > 0 && rules == nullptr)) db::refuse(h);
        std::vector<db_app_action_t> out;
        // Decoded actions own memory that the vector does not release by itself. Until the list is
        // handed over, this guard frees them if an exception leaves the function.
        struct release {
            std::vector<db_app_action_t>* v;
            bool armed = true;
            ~release() {
                if (armed)
                    for (auto& a : *v) db__proc_strid_to_action_free(&a.action);
            }
        } guard{&out};
        db::eng e(h);
        for (int i = 0; i < n_rules; ++i) {
            const db_app_rule_t& r = rules[i];
            // Entries for rules that do not apply, and markers such as visited or end of chain,
            // carry other codes and give no actions.
            if (r.result != DB_RULE_APPLIES) continue;
            // A rule whose definition is no longer found is passed over without an entry.
            if (!find_def<S>(e, &r.uuid)) continue;
            const DB_ADDR def_at = e.crget();
            // The user filter needs only the handle, user and object, so the other fields stay
            // zero.
            search s{h, &r.uuid, 0, 0, 0, 0, nullptr, user, 0, r.object, 0, nullptr, nullptr};
            // Each turn seeks afresh from index m. With actions 0 and 2, it finds 0, then seeks 1
            // and lands on 2, then seeks 3 and leaves the rule. Taking m from the key found is
            // what carries the loop over gaps.
            for (std::uint32_t m = 0;; ++m) {
                const typename S::action::index_key_value at{
                    static_cast<typename S::address>(def_at), r.rule, m};
                if (!seek(e, S::action::index_key, &at)) break;
                typename S::action::index_key_value k{};
                e.keyread(&k);
                if (k.procdef != def_at || k.rule_index != r.rule) break;
                m = k.index;
                typename S::action::record a{};
                e.recread(&a);
                const std::int32_t code = user_allowed<S>(s, a.user_filter, a.users);
                // Without a report only actions closed to the user are dropped. Those with code 9
                // or 15 stay, so callers must check the result of each entry.
                if (!report && code == DB_RULE_NOT_MEMBER) continue;
                db_app_action_t entry{r.object, r.uuid, r.rule, static_cast<std::int32_t>(m),
                                      {},       code};
                // Decoded into the local entry, whose pointers the vector's copy then takes over;
                // the entry itself is not freed.
                db__proc_strid_to_action<S>(h, a.action_str, &entry.action);
                out.push_back(entry);
            }
        }
        *entries = hand_over(out, count);
        // The heap block owns the decoded actions now. Leaving the guard armed would free them
        // under the caller.
        guard.armed = false;
    } catch (const std::bad_alloc&) {
        DB_INTERNAL_ERROR();
    }
}

// Rule entries hold plain values only, so one free releases everything and the count is not
// needed.
void db__process_free_app_rules_80(int, db_app_rule_t* entries) {
    std::free(entries);
}
void db__process_free_app_rules_54(int count, db_app_rule_t* entries) {
    db__process_free_app_rules_80(count, entries);
}
void db__process_free_app_guide_rules_80(int count, db_app_rule_t* entries) {
    db__process_free_app_rules_80(count, entries);
}
void db__process_free_app_guide_rules_54(int count, db_app_rule_t* entries) {
    db__process_free_app_rules_80(count, entries);
}
void db__process_free_app_actions_80(int count, db_app_action_t* entries) {
    // Each action has contents of its own to release before the block. The count must be the one
    // the search returned.
    if (entries == nullptr) return;
    for (int i = 0; i < count; ++i) db__proc_strid_to_action_free(&entries[i].action);
    std::free(entries);
}
void db__process_free_app_actions_54(int count, db_app_action_t* entries) {
    db__process_free_app_actions_80(count, entries);
}

// The last argument passes the parameters on by position, so a change of signature has to be made
// here, in the template and in the header alike.
DB_DEFINE_BUILDS(void, db__process_find_app_rules,
                 (db_handle * h, int n_acts, const tbs_dbid_t* acts, const std::uint32_t* flags,
                  qib_procdef_op_t op, qib_mtype_t mtype, qib_mtype_class_t mclass, int n_items,
                  const qib_procdef_item_sel_t* items, tbs_dbid_t user, int report_all, int* count,
                  db_app_rule_t** entries),
                 (h, n_acts, acts, flags, op, mtype, mclass, n_items, items, user, report_all,
                  count, entries))
DB_DEFINE_BUILDS(void, db__process_find_app_guide_rules,
                 (db_handle * h, tbs_dbid_t object, tbs_dbid_t user, tbs_dbid_t state,
                  int report_all, int* count, db_app_rule_t** entries),
                 (h, object, user, state, report_all, count, entries))
DB_DEFINE_BUILDS(void, db__process_find_app_actions,
                 (db_handle * h, int n_rules, const db_app_rule_t* rules, tbs_dbid_t user,
                  int report_all, int* count, db_app_action_t** entries),
                 (h, n_rules, rules, user, report_all, count, entries))
