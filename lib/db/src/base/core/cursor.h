// Cursors behind the batched scans, and the tokens that name scans across
// public calls.
//
// A cursor is a heap record made by db__cursor_create and freed by
// db__cursor_close.  A scan keeps what it likes in the scan state (as a
// struct of its own through db_cursor_state<T>), may chain an inner scan's
// cursor as the sub-cursor (closed together with this one), and may name a
// close routine that releases what the scan holds when the cursor is closed.
//
// Tokens: the public scan calls hand out a nonzero 32-bit token for an open
// scan and keep the scan's pointer (a cursor or other scan state) in the
// handle's token list; 0 passed by a caller starts a scan, 0 handed back
// ends it.  A new token is the process-wide counter's value (it then goes
// up by one), skipping 0 and the tokens still live on the handle.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "base/core/err.h"
#include "base/core/handle.h"
#include "ks/pfm.h"

struct db_cursor;
using db_cursor_close_fn = void (*)(db_handle* h, db_cursor** cursor);

struct db_cursor {
    std::uint32_t owner;       // the scan's tag, given at creation
    db_cursor_close_fn close;  // db__cursor_close means nothing extra
    alignas(8) std::uint32_t scan[34];
    db_cursor* sub;  // chained cursor, null at creation
    std::uint32_t more[9];
};

// A new cursor with the owner value (internal error when memory is exhausted).
db_cursor* db__cursor_create(db_handle* h, std::uint32_t owner);
// Closes the sub-cursor chain innermost first, calls the close routines
// and frees the record; the pointer becomes null (a null pointer is accepted).
void db__cursor_close(db_handle* h, db_cursor** cursor);

// The scan state seen as a scan's own struct.
template <class T>
T& db_cursor_state(db_cursor* c) {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(c->scan) &&
                      alignof(T) <= 8,
                  "scan state must fit the cursor's 34 words");
    return *reinterpret_cast<T*>(c->scan);
}

// ---- Tokens ------------------------------------------------------------------------------
// Enters ptr with a new token and returns the token.
std::uint32_t db__token_new(db_handle* h, void* ptr);
// The node of a live scan token, or null (held values are not scans).
db_token_node* db__token_find(db_handle* h, std::uint32_t token);
// A value held for the caller under a new token of the same series: the
// scan look-ups never see it, and release(ptr) frees it when the handle
// closes with the value still held.
std::uint32_t db__token_new_held(db_handle* h, void* ptr, void (*release)(void* ptr));
// The node of a live token holding a value with that release, or null.
db_token_node* db__token_find_held(db_handle* h, std::uint32_t token, void (*release)(void* ptr));
// Unlinks and frees the node of a live token (internal error when absent).
void db__token_unlink(db_handle* h, std::uint32_t token);
// Closes the cursor of a token with db__cursor_close and unlinks its node;
// an unknown token fails the call (result 1).
void db__token_abandon(db_handle* h, std::uint32_t token);
// Frees every node of the handle (at close), closing the cursors of scans
// still open (nodes marked cursor) and releasing the held values.
void db__token_free_all(db_handle* h);
// The cursors not yet closed, over all handles (test support).
int db__cursor_live_count_for_test();
// The counter's next value (test support).
void db__token_set_counter_for_test(std::uint32_t next);

namespace db {

// Runs one step of a scan named by a token, as the public scan calls do:
// a nonzero token that is not live fails the call (result 1); the scan runs
// with the token's pointer (null for token 0) and may change it; a changed
// pointer retires the old token and, when not null, gets a new one.  The
// token to hand back is returned (0 when the scan ended).
template <class T, class F>
std::uint32_t scan_by_token(db_handle* h, std::uint32_t token, F&& scan) {
    void* ptr = nullptr;
    if (token != 0) {
        db_token_node* node = db__token_find(h, token);
        if (node == nullptr) db__err_abort_call();
        ptr = node->ptr;
    }
    T* typed = static_cast<T*>(ptr);
    PFM_TRY {
        scan(&typed);
    }
    PFM_CATCH(status) {
        // A scan that failed after it made or closed its cursor: a cursor
        // made in this step has no token yet and is closed here; a token
        // whose cursor the step closed is retired, so that neither is lost
        // nor freed twice.
        if (typed != static_cast<T*>(ptr)) {
            if constexpr (std::is_same_v<T, db_cursor>) {
                if (typed != nullptr) db__cursor_close(h, &typed);
            }
            if (token != 0) db__token_unlink(h, token);
        }
        pfm_raise(status);
    }
    PFM_END;
    if (typed == static_cast<T*>(ptr)) return token;
    if (token != 0) db__token_unlink(h, token);
    if (typed == nullptr) return 0;
    const std::uint32_t issued = db__token_new(h, typed);
    if constexpr (std::is_same_v<T, db_cursor>) db__token_find(h, issued)->cursor = true;
    return issued;
}

}  // namespace db
