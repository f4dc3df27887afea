// Cursors and cursor tokens.
#include "base/core/cursor.h"

#include <new>

#include "base/core/err.h"
#include "ks/pfm.h"

namespace {

// The next token to hand out.
std::uint32_t db__next_h = 1;

// Cursors made and not yet closed.
int live_cursors = 0;

}  // namespace

db_cursor* db__cursor_create(db_handle* /*h*/, std::uint32_t owner) {
    pfm_inhibit();
    auto* c = new (std::nothrow) db_cursor{};
    pfm_enable();
    // Tested only after pfm_enable, so the error is not raised while still inhibited.
    if (c == nullptr) DB_INTERNAL_ERROR();
    ++live_cursors;
    c->owner = owner;
    // Stands for "no routine of its own". db__cursor_close tests for this value, and would
    // otherwise call itself on the same cursor without end.
    c->close = db__cursor_close;
    c->sub = nullptr;
    return c;
}

// For a chain A, B, C, closing A runs C's close routine, then B's, then A's, and each record is
// freed right after its routine. A close routine releases only what its scan holds; the record
// itself is freed here, so a routine must not free it.
void db__cursor_close(db_handle* h, db_cursor** cursor) {
    if (cursor == nullptr || *cursor == nullptr) return;
    pfm_inhibit();
    db_cursor* c = *cursor;
    if (c->sub != nullptr) {
        db_cursor* sub = c->sub;
        db__cursor_close(h, &sub->sub);
        if (sub->close != db__cursor_close && sub->close != nullptr) sub->close(h, &c->sub);
        delete sub;
        --live_cursors;
        c->sub = nullptr;
    }
    if (c->close != db__cursor_close && c->close != nullptr) c->close(h, cursor);
    delete c;
    --live_cursors;
    *cursor = nullptr;
    pfm_enable();
}

namespace {

// Sees scans and held values alike; the public look-ups filter by the release field.
db_token_node* find_any(db_handle* h, std::uint32_t token) {
    for (db_token_node* n = h->tokens; n != nullptr; n = n->next) {
        if (n->token == token) return n;
    }
    return nullptr;
}

std::uint32_t enter(db_handle* h, void* ptr, void (*release)(void*)) {
    // Skip 0 and any number still live on the handle, so a counter that
    // wrapped in a long-running server never hands out a token twice.
    std::uint32_t token = db__next_h;
    while (token == 0 || find_any(h, token) != nullptr) ++token;
    // After 4294967295 this wraps to 0, which the next call skips, giving 1 or the next number not
    // live on the handle.
    db__next_h = token + 1;
    auto* node = new (std::nothrow) db_token_node{token, ptr, h->tokens, release};
    if (node == nullptr) DB_INTERNAL_ERROR();
    h->tokens = node;
    return token;
}

}  // namespace

std::uint32_t db__token_new(db_handle* h, void* ptr) {
    // The null release is what marks the node as a scan.
    return enter(h, ptr, nullptr);
}

std::uint32_t db__token_new_held(db_handle* h, void* ptr, void (*release)(void*)) {
    // A held value without a release would pass for a scan in db__token_find.
    if (release == nullptr) DB_INTERNAL_ERROR();
    return enter(h, ptr, release);
}

// A held value is never taken for a scan's state, whatever number a caller
// passes.
db_token_node* db__token_find(db_handle* h, std::uint32_t token) {
    db_token_node* n = find_any(h, token);
    return n != nullptr && n->release == nullptr ? n : nullptr;
}

db_token_node* db__token_find_held(db_handle* h, std::uint32_t token, void (*release)(void*)) {
    db_token_node* n = find_any(h, token);
    // The release function doubles as the kind of the value: a token held with another release is
    // not found.
    return n != nullptr && release != nullptr && n->release == release ? n : nullptr;
}

// Frees the node only. What its pointer refers to must be closed or handed on by the caller.
void db__token_unlink(db_handle* h, std::uint32_t token) {
    for (db_token_node** link = &h->tokens; *link != nullptr; link = &(*link)->next) {
        if ((*link)->token == token) {
            db_token_node* dead = *link;
            *link = dead->next;
            delete dead;
            return;
        }
    }
    DB_INTERNAL_ERROR();
}

void db__token_abandon(db_handle* h, std::uint32_t token) {
    db_token_node* node = db__token_find(h, token);
    if (node == nullptr) db__err_abort_call();
    // The token must name a db_cursor, as nothing here checks the type. Closing clears only this
    // local copy, so the node has to be unlinked straight after.
    auto* c = static_cast<db_cursor*>(node->ptr);
    db__cursor_close(h, &c);
    db__token_unlink(h, token);
}

void db__token_free_all(db_handle* h) {
    for (db_token_node* n = h->tokens; n != nullptr; n = n->next) {
        if (n->release != nullptr) {
            // A node that is neither held nor marked cursor is skipped: its pointer is left alone
            // and just the node is freed.
            n->release(n->ptr);
        } else if (n->cursor) {
            auto* c = static_cast<db_cursor*>(n->ptr);
            db__cursor_close(h, &c);
        }
    }
    // The nodes go only after the walk, which still needs their next links.
    db_free_chain(h->tokens);
}

int db__cursor_live_count_for_test() {
    return live_cursors;
}

void db__token_set_counter_for_test(std::uint32_t next) {
    db__next_h = next;
}
