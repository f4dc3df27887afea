// Public calls that keep a scan under a cursor token without the batch
// protocol of db::scan_call (the reads of policies, role maps and effective
// ACLs, the listings whose batch below 1 is refused, the evil-twin search),
// and the caller bounds of client credentials.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "core/cursor.h"
#include "core/err.h"
#include "core/frame.h"
#include "ks/credutl_cred.h"

namespace db {

// A read call on the token: the input dbids count only when a scan starts
// (token 0); body(schema tag, db_cursor** cursor) -> result runs with the
// scan's cursor (null to start) and may replace or close it; an unknown
// token answers 1.
template <class F>
int token_call(db_handle* h, const call_spec& spec, std::uint32_t* token,
               std::initializer_list<tbs_dbid_t> inputs, F&& body) {
    const bool first = token == nullptr || *token == 0;
    return call(h, spec, first ? inputs : std::initializer_list<tbs_dbid_t>{}, [&](auto s) -> int {
        if (token == nullptr) refuse(h);
        int r = DB_OK;
        *token = scan_by_token<db_cursor>(h, *token, [&](db_cursor** c) { r = body(s, c); });
        return r;
    });
}

// Client credentials carry at most 32 groups; more (or a negative count) is
// the caller's mistake.  Null credentials pass (the calls that take none).
inline void require_sid_credentials(const db_handle* h, const credutl_sid_credentials_t* creds) {
    if (creds != nullptr && (creds->count < 0 || creds->count > CREDUTL_MAX_GROUPS)) refuse(h);
}

}  // namespace db
