// The public call frame: every public call of the object database runs its
// work inside it.
//
//     int db_get_wk_obj(db_handle* h, int index, tbs_dbid_t* dbid) {
//         return db::call(h, db::read_call("db_get_wk_obj"), {}, [&](auto s) {
//             *dbid = db__obj_lookup_wk_obj<decltype(s)>(h, index);
//             return *dbid != 0 ? DB_OK : DB_NOT_FOUND;
//         });
//     }
//
// The frame names the call (db_this_call), checks the handle (open and in
// the table of open handles), takes the qib owner's identity, counts the
// call in the statistics, records the input dbids, checks the transaction
// the call needs (see call_kind) and runs the body with the handle's schema
// tag (db::schema80 or db::schema54, base/core/schema.h), so that the body calls
// the build of its operation for that schema.  It answers the body's result;
// a database exception raised inside answers 8 when a lookup missed one of
// the input dbids, else 1.  Any other raise passes on after the frame has
// returned to root.  On every way out the thread's raise-inhibit count is
// what it was at entry.
//
// The classes of the public calls (call_kind):
//   update     an update transaction must be open on the call's area (else
//              an internal error); input dbids; deadman check.
//   read       opens an implicit read transaction on the call's area when
//              none is open and leaves it open for the caller to end; an
//              open one must be on the call's area (else an internal error);
//              input dbids; deadman check.
//   free       (the "plain" calls) no transaction or deadman check.
//   quick      answers 1 when any transaction is open; else runs the body in
//              a read transaction of its own on area 1, ended before the
//              call returns (its input dbids are registered after the start,
//              which begins a call state of its own).  No deadman check.
//   no_handle  open, creation and schema calls: naming and the raise only.
// Iterators (batched scans) are read calls through db::scan_call below;
// the three "bare" free calls that release what a get call returned use
// db::bare_free_call (statistics start only, no frame).
//
// Results: the body's; 1 for a bad handle, a failed switch to the owner,
// the deadman, an unknown scan token, a quick call inside a transaction or
// any reported failure; 8 when a lookup missed an input dbid; the
// implicit transaction start's own result (4 on a lock time-out).
//
// Caller bounds the calls share: a negative list count counts as 0
// (db::list_count); a buffer size below 1 is refused as caller input
// (db::require_buffer: message 87, result 1, nothing written); a batch size
// below 1 returns no entries and keeps the token (db::scan_call).
// A call that schema 54 lacks gives its _54 build DB_DEFINE_REFUSED_54
// (base/core/schema.h): message 87 and result 1, the process goes on.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "base/core/cursor.h"
#include "base/core/handle.h"
#include "base/core/schema.h"
#include "base/stats/stats.h"
#include "tbs/types.h"

namespace db {

enum class call_kind {
    no_handle,  // open, creation and schema calls: frame steps only
    free,       // no transaction check
    read,       // opens an implicit read transaction on the call's area
    update,     // needs an update transaction on the call's area
    quick,      // its own read transaction on area 1; 1 inside a transaction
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
// The "plain" class of the call tables is the free class.
constexpr call_spec plain_call(const char* name) {
    return free_call(name);
}
constexpr call_spec quick_call(const char* name) {
    return {name, call_kind::quick};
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

// ---- Iterators -----------------------------------------------------------------------------
// A token goes on only with the call that issued it: another scan would
// read the cursor as its own.  A nonzero token that is not live, or that
// another scan call issued, fails the call (result 1).
inline void require_own_token(db_handle* h, const call_spec& spec, std::uint32_t token) {
    if (token == 0) return;
    const db_token_node* node = db__token_find(h, token);
    if (node == nullptr || (node->scan != nullptr && std::strcmp(node->scan, spec.name) != 0))
        db__err_abort_call();
}
// Marks a token handed back (0: none) as the call's own.
inline void own_token(db_handle* h, const call_spec& spec, std::uint32_t token) {
    if (token != 0) db__token_find(h, token)->scan = spec.name;
}

// A batched scan call: a read call (of the call_spec's kind) that follows the
// cursor-token protocol.  *count becomes 0 first.  The input dbids count
// only on the first call of a scan (token 0).  Token 0 runs the body with a
// null cursor; a live token with the scan's cursor; an unknown token, or
// one that another scan call issued, answers 1.  body(schema tag,
// db_cursor** cursor) -> void runs the operation, which fills
// out[0 .. batch-1] and *count and may replace or close the cursor:
// a new cursor gets a new token (db__next_h series), a closed one hands back
// token 0.  A batch below 1 returns no entries and keeps the token.
template <class F>
int scan_result_call(db_handle* h, const call_spec& spec, std::uint32_t* token, int batch,
                     int* count, std::initializer_list<tbs_dbid_t> inputs, tbs_dbid_t every,
                     F&& body);

template <class F>
int scan_call(db_handle* h, const call_spec& spec, std::uint32_t* token, int batch, int* count,
              std::initializer_list<tbs_dbid_t> inputs, F&& body) {
    return scan_result_call(h, spec, token, batch, count, inputs, 0,
                            [&](auto s, db_cursor** c) -> int {
                                body(s, c);
                                return DB_OK;
                            });
}

// The same for an operation with a result of its own: body(schema tag,
// db_cursor** cursor) -> int is the call's result (a listing's 8 when the
// entry it was to resume after is gone).  `every` (0: none) is an input
// dbid on every call of the scan, not only on its first.
template <class F>
int scan_result_call(db_handle* h, const call_spec& spec, std::uint32_t* token, int batch,
                     int* count, std::initializer_list<tbs_dbid_t> inputs, tbs_dbid_t every,
                     F&& body) {
    if (count != nullptr) *count = 0;
    const bool first = token == nullptr || *token == 0;
    return call(h, spec, first ? inputs : std::initializer_list<tbs_dbid_t>{}, [&](auto s) -> int {
        db__err_input_dbids({every});
        if (token == nullptr || count == nullptr) refuse(h);
        require_own_token(h, spec, *token);
        if (batch < 1) return DB_OK;
        int result = DB_OK;
        *token = scan_by_token<db_cursor>(h, *token, [&](db_cursor** c) { result = body(s, c); });
        own_token(h, spec, *token);
        return result;
    });
}

// ---- Bare free calls -------------------------------------------------------------------------
// Names the call, starts its statistics on a handle that is not null (no
// end follows), and runs body(schema tag) for the handle's schema (schema
// 80 without a handle); answers 0.  No frame: no handle check, no owner
// switch, no raise caught.
template <class F>
int bare_free_call(db_handle* h, const char* name, F&& body) {
    db_this_call = name;
    if (h != nullptr) db__stats_enter_call(h->stats, name);
    by_schema(h != nullptr ? h->schema_version : DB_SCHEMA_80, body);
    return DB_OK;
}

// ---- Caller bounds ---------------------------------------------------------------------------
// The entries of a caller's list that count: a negative number counts as 0.
constexpr int list_count(int n) {
    return n < 0 ? 0 : n;
}
// A caller's output buffer: a size below 1 or a null buffer is refused as
// caller input (message 87, the call answers 1, nothing written).
inline void require_buffer(const db_handle* h, const void* buffer, int size) {
    if (size < 1 || buffer == nullptr) refuse(h);
}

}  // namespace db
