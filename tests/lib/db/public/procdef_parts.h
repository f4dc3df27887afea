// Process definitions built from small parts, owning their heap blocks,
// with the public faces alone.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "tbs/types.h"
#include "tbs/uuid.h"
#include "tbs/xdr_procdef.h"

namespace proc_test {

// A definition under construction; every array and text it points at lives
// in the builder.
class builder {
public:
    qib_procdef_rec_t def{};

    // A deque does not move its elements when one is added at the end, so the pointers returned
    // earlier stay good while the builder takes more texts. They last as long as the builder.
    char* text(const std::string& s) { return texts_.emplace_back(s).data(); }
    template <class T>
    T* keep(std::vector<T> v) {
        // The extra byte gives an empty vector a block too, so the pointer is not null although
        // the count beside it is 0. The bytes are copied as they are, so T must be trivially
        // copyable, and pointers inside it must themselves come from text() or keep().
        auto& held = arrays_.emplace_back(v.size() * sizeof(T) + 1, '\0');
        if (!v.empty()) std::memcpy(held.data(), v.data(), v.size() * sizeof(T));
        return reinterpret_cast<T*>(held.data());
    }

    // The flag is_mtype tells which member of the union holds the value: 1 for a single type here,
    // 0 for the class bits in class_pair.
    qib_procdef_op_pair_t pair(qib_procdef_op_t op, qib_mtype_t mtype) {
        qib_procdef_op_pair_t p{};
        p.op = op;
        p.mtype.is_mtype = 1;
        p.mtype.u.mtype = mtype;
        return p;
    }
    qib_procdef_op_pair_t class_pair(qib_procdef_op_t op, qib_mtype_class_t bits) {
        qib_procdef_op_pair_t p{};
        p.op = op;
        p.mtype.is_mtype = 0;
        p.mtype.u.mclass = bits;
        return p;
    }
    qib_procdef_user_filter_t users(std::int32_t type, std::vector<tbs_oid_t> oids) {
        return {type, static_cast<std::uint32_t>(oids.size()), keep(oids)};
    }
    // A rule with its pairs, cells, state filter and user filter.
    qib_procdef_rule_desc_t rule(const std::string& name, std::vector<qib_procdef_op_pair_t> ops,
                                 std::vector<qib_procdef_item_expr_cell_t> cells = {},
                                 qib_procdef_state_filter_t states = {1, 0, nullptr},
                                 qib_procdef_user_filter_t users = {0, 0, nullptr},
                                 std::vector<qib_procdef_action_t> actions = {}) {
        qib_procdef_rule_desc_t r{};
        r.name = text(name);
        r.text1 = text("");
        r.text2 = text("");
        r.wac.value = 3;
        r.wac.ops = {static_cast<std::uint32_t>(ops.size()), keep(ops),
                     static_cast<std::uint32_t>(cells.size()), keep(cells)};
        r.wac.states = states;
        r.access.name = text("acc");
        r.access.users = users;
        r.n_actions = static_cast<std::uint32_t>(actions.size());
        r.actions = keep(actions);
        return r;
    }
    // The command follows from the name: an action named "notify" gets "cmd notify".
    qib_procdef_action_t action(const std::string& name, qib_procdef_user_filter_t users = {}) {
        qib_procdef_action_t a{};
        a.name = text(name);
        a.text = text("t");
        a.type = 1;
        a.users = users;
        a.exec = 1;
        a.command = text("cmd " + name);
        return a;
    }
    // The name pointer is stored without a copy, so it must outlive the definition; one from
    // text() does.
    static qib_procdef_item_expr_cell_t item(qib_procdef_item_type_t type, qib_mtype_t mtype,
                                             char* name) {
        qib_procdef_item_expr_cell_t c{};
        c.type = QIB_PROCDEF_CELL_ITEM;
        c.u.item = {type, mtype, name};
        return c;
    }
    static qib_procdef_item_expr_cell_t op(qib_procdef_bool_op_t o) {
        qib_procdef_item_expr_cell_t c{};
        c.type = QIB_PROCDEF_CELL_BOOL_OP;
        c.u.bool_op = o;
        return c;
    }
    // A second call points def at a new array; the earlier one stays held until the builder goes.
    void rules(std::vector<qib_procdef_rule_desc_t> rs) {
        def.n_rules = static_cast<std::uint32_t>(rs.size());
        def.rules = keep(rs);
    }
    builder() {
        def.value1 = 7;
        def.name = text("proc");
        def.text = text("a process");
    }

private:
    std::deque<std::string> texts_;
    std::deque<std::string> arrays_;
};

// Two bytes depend on n, the second cut to eight bits: 42 gives 42 * 7 + 1 = 295, stored as 39.
inline tbs_uuid_t uuid_of(std::uint8_t n) {
    tbs_uuid_t u{};
    u.time_low[3] = n;
    u.node[5] = static_cast<std::uint8_t>(n * 7 + 1);
    return u;
}

}  // namespace proc_test
