// Public calls that keep a scan under a cursor token without the batch
// protocol of db::scan_call (the reads of policies, role maps and effective
// ACLs, the listings whose batch below 1 is refused, the evil-twin search),
// and the caller bounds of client credentials.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "base/core/cursor.h"
#include "base/core/err.h"
#include "base/frame/frame.h"
#include "ks/credutl_cred.h"

namespace db {

// A read call on the token: the input dbids count only when a scan starts
// (token 0); body(schema tag, db_cursor** cursor) -> result runs with the
// scan's cursor (null to start) and may replace or close it; an unknown
// token, or one another scan call issued, answers 1.
template <class F>
int token_call(db_handle* h, const call_spec& spec, std::uint32_t* token,
               std::initializer_list<tbs_dbid_t> inputs, F&& body) {
    const bool first = token == nullptr || *token == 0;
    return call(h, spec, first ? inputs : std::initializer_list<tbs_dbid_t>{}, [&](auto s) -> int {
        if (token == nullptr) refuse(h);
        require_own_token(h, spec, *token);
        int r = DB_OK;
        *token = scan_by_token<db_cursor>(h, *token, [&](db_cursor** c) { r = body(s, c); });
        own_token(h, spec, *token);
        return r;
    });
}

// A listing into the caller's array of dbids: *count 0 first; a batch below
// 1 is refused when small_refused (before the cursor moves), else returns
// nothing and keeps the token.  next(schema tag, db_cursor** cursor, int* n)
// fills the array.
template <class F>
int id_listing(db_handle* h, const call_spec& spec, std::uint32_t* token, std::int32_t max,
               tbs_dbid_t* out, std::uint32_t* count, std::initializer_list<tbs_dbid_t> inputs,
               bool small_refused, F&& next) {
    if (count != nullptr) *count = 0;
    return token_call(h, spec, token, inputs, [&](auto s, db_cursor** c) {
        if (count == nullptr || out == nullptr || (small_refused && max < 1)) refuse(h);
        if (max < 1) return DB_OK;
        int n = 0;
        next(s, c, &n);
        *count = static_cast<std::uint32_t>(n);
        return DB_OK;
    });
}

// Each body picks the build of the handle's schema; the schema-54 builds
// refuse (message 87, result 1) but for the free operations.
#define DB_BUILD(s, name) (decltype(s)::schema == 80 ? name##_80 : name##_54)

// Client credentials carry at most 32 groups; more (or a negative count) is
// the caller's mistake.  Null credentials pass (the calls that take none).
inline void require_sid_credentials(const db_handle* h, const credutl_sid_credentials_t* creds) {
    if (creds != nullptr && (creds->count < 0 || creds->count > CREDUTL_MAX_GROUPS)) refuse(h);
}

}  // namespace db
