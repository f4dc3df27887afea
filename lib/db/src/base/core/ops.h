// Operation slots: how a module calls an operation of a module above it,
// whose header it may not include, and how a module puts its operations
// into the tables of the library without editing a central file.
//
// A schema_op holds the schema-80 and schema-54 builds of one operation;
// calling it picks the build by the handle's schema.  A slot holds one plain
// routine.  The slot is declared by the lower module and filled by the
// module that owns the operation, from a static initialiser in its own
// source:
//
//     DB_REGISTER_OP(db::hook::obj_get_wk_obj_id, db__obj_get_wk_obj_id_80,
//                    db__obj_get_wk_obj_id_54);
//
// The library is linked whole into every program and test (lib/db's
// CMakeLists), so every registration runs before main.  Slots are constant-
// initialised aggregates, so a registration never runs before the slot
// exists.  A slot without a build for the handle's schema (a schema-54 half
// left nullptr, or one a test emptied with db::scoped_op) refuses the call
// (message 87, result 1).
#pragma once

#include "base/core/err.h"
#include "base/core/handle.h"

namespace db {

template <class Sig>
struct schema_op;

template <class R, class... A>
struct schema_op<R(db_handle*, A...)> {
    using fn = R (*)(db_handle*, A...);
    const char* name;
    fn f80;
    fn f54;

    fn pick(const db_handle* h) const { return h->schema_version == DB_SCHEMA_LEGACY ? f54 : f80; }
    R operator()(db_handle* h, A... args) const {
        fn f = pick(h);
        if (f == nullptr) refuse(h);
        return f(h, args...);
    }
    bool filled(int schema) const { return (schema == DB_SCHEMA_LEGACY ? f54 : f80) != nullptr; }
};

template <class Sig>
struct slot;

template <class R, class... A>
struct slot<R(A...)> {
    using fn = R (*)(A...);
    const char* name;
    fn f;

    R operator()(A... args) const {
        if (f == nullptr) refuse(nullptr);
        return f(args...);
    }
};

// Replaces the contents of a slot or schema_op for a scope (tests).
template <class Op>
class scoped_op {
public:
    scoped_op(Op& op, const Op& replacement) : op_(op), saved_(op) {
        op_ = replacement;
        op_.name = saved_.name;
    }
    ~scoped_op() { op_ = saved_; }
    scoped_op(const scoped_op&) = delete;
    scoped_op& operator=(const scoped_op&) = delete;

private:
    Op& op_;
    Op saved_;
};

}  // namespace db

#define DB_OPS_CAT2(a, b) a##b
#define DB_OPS_CAT(a, b) DB_OPS_CAT2(a, b)

// Fills a schema_op with a module's two builds (either may be nullptr).
#define DB_REGISTER_OP(op, f80_, f54_)                                                             \
    [[maybe_unused]] static const bool DB_OPS_CAT(db_op_registered_, __LINE__) =                   \
        ((op).f80 = (f80_), (op).f54 = (f54_), true)

// Fills a slot with a module's routine.
#define DB_REGISTER_SLOT(s, f_)                                                                    \
    [[maybe_unused]] static const bool DB_OPS_CAT(db_slot_registered_, __LINE__) =                 \
        ((s).f = (f_), true)
