// What the public calls of the change-management container tree share: the
// record operations there are plain functions per schema, picked by the
// schema tag the call frame hands its body.
#pragma once

#include "base/core/err.h"
#include "base/frame/frame.h"
#include "cm/jovtree/jovtree.h"

namespace db {

// The caller's records and out pointers: a null one is the caller's mistake,
// refused before anything is read or written, the process goes on.
template <class... P>
void require_args(const db_handle* h, const P*... p) {
    const bool any_null = (... || (p == nullptr));
    if (any_null) refuse(h);
}

}  // namespace db

// The build of operation `name` for the schema of tag `s`.
#define DB_JOV_BUILD(s, name) (decltype(s)::schema == 80 ? name##_80 : name##_54)

// A flat listing or walk whose owner is an input dbid on the first call of a
// scan (first) or on every call (every).
#define DB_JOV_SCAN(call_name, op, owner, token, batch, out, count, first, every)                  \
    ::db::scan_result_call(h, ::db::read_call(call_name), token, batch, count, {first}, every,     \
                           [&](auto s, db_cursor** c) {                                            \
                               ::db::require_args(h, out);                                         \
                               return DB_JOV_BUILD(s, op)(h, owner, c, batch, out, count);         \
                           })

// A walk down the tree below the owner, the owner an input dbid as for
// DB_JOV_SCAN.  The scan ends with the batch that brings the walk back to
// the owner, a full one too, so the caller gets token 0 with the last
// entries.  `gone` is the result when the node the walk stood at is no
// longer below the owner (the record operation's 8; the folder walks
// answer 0).
#define DB_JOV_WALK(call_name, op, owner, token, batch, out, count, first, every, gone)            \
    ::db::scan_result_call(h, ::db::read_call(call_name), token, batch, count, {first}, every,     \
                           [&](auto s, db_cursor** c) {                                            \
                               ::db::require_args(h, out);                                         \
                               const int r = DB_JOV_BUILD(s, op)(h, owner, c, batch, out, count);  \
                               if (*c != nullptr &&                                                \
                                   ::db::jov::state(*c).flag == ::db::jov::walk_done)              \
                                   db__cursor_close(h, c);                                         \
                               return r == DB_NO_SUCH_DBID ? (gone) : r;                           \
                           })
