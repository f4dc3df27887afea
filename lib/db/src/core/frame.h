// The public call frame: every public call of the object database runs its
// work inside it.
//
//     int db_get_wk_obj(db_handle* h, int index, tbs_dbid_t* dbid) {
//         return db::call(h, db::read_call("db_get_wk_obj"), {}, [&](auto s) {
//             *dbid = db::hook::obj_lookup_wk_obj(h, index);
//             return *dbid != 0 ? DB_OK : DB_NOT_FOUND;
//         });
//     }
//
// The frame names the call (db_this_call), checks the handle (open and in
// the table of open handles), takes the qib owner's identity, counts the
// call in the statistics, records the input dbids, checks the transaction
// the call needs (see call_kind) and runs the body with the handle's schema
// tag (db::schema80 or db::schema54, core/schema.h), so that the body calls
// the build of its operation for that schema.  It answers the body's result;
// a database exception raised inside answers 8 when a lookup missed one of
// the input dbids, else 1.  Any other raise passes on after the frame has
// returned to root.  On every way out the thread's raise-inhibit count is
// what it was at entry.
#pragma once

#include <initializer_list>
#include <type_traits>

#include "core/handle.h"
#include "core/schema.h"
#include "tbs/types.h"

namespace db {

enum class call_kind {
    no_handle,  // open, creation and schema calls: frame steps only
    free,       // no transaction check
    read,       // opens an implicit read transaction on the call's area
    update,     // needs an update transaction on the call's area
};

struct call_spec {
    const char* name;
    call_kind kind;
    int area = DB_AREA_OBJECTS;
    bool closes_handle = false;  // the body frees the handle (db_close_db)
};

constexpr call_spec read_call(const char* name, int area = DB_AREA_OBJECTS) {
    return {name, call_kind::read, area};
}
constexpr call_spec update_call(const char* name, int area = DB_AREA_OBJECTS) {
    return {name, call_kind::update, area};
}
constexpr call_spec free_call(const char* name) {
    return {name, call_kind::free};
}

using body_fn = int (*)(void* ctx);
int run_call(db_handle* h, const call_spec& spec, std::initializer_list<tbs_dbid_t> inputs,
             body_fn body, void* ctx);

// A call on a handle: body(schema tag) -> int.
template <class F>
int call(db_handle* h, const call_spec& spec, std::initializer_list<tbs_dbid_t> inputs, F&& body) {
    using body_t = std::remove_reference_t<F>;
    struct ctx_t {
        db_handle* h;
        body_t* body;
    } ctx{h, &body};
    return run_call(
        h, spec, inputs,
        [](void* c) -> int {
            auto* x = static_cast<ctx_t*>(c);
            return by_schema(x->h->schema_version, *x->body);
        },
        &ctx);
}

// A call without a handle: body() -> int.
template <class F>
int call_no_handle(const char* name, F&& body) {
    return run_call(
        nullptr, {name, call_kind::no_handle}, {},
        [](void* c) -> int { return (*static_cast<std::remove_reference_t<F>*>(c))(); },
        const_cast<void*>(static_cast<const void*>(&body)));
}

}  // namespace db
