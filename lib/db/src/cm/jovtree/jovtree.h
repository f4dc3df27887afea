// The change-management container tree: the scans and walks that folders,
// projects, streams and jov activities share.
//
// Folders hang child folders (set 12), projects (set 11) and project
// templates (set 13); projects hang streams (set 9, the integration stream
// first) and stream templates (set 10); streams hang child streams (set 7),
// jov activities (set 6) and timelines (set 8).  Every record has at most
// one owner in a set, so following owners walks up a tree.
//
// Listings keep their place in the handle's cursor (scan_state) and nothing
// else between calls; the tree walks go down through a node's first member,
// sideways through the next member and up through the owner, without a
// stack.  Every walk is bounded: a way up that returns to a record it
// passed, a way down that comes back to the walk's root, or a depth the way
// up does not bear out is a damaged tree, reported as a DBMS error (message
// 19 and the engine error) so that a stored cycle ends the call instead of
// keeping it, or the listing, going for ever.
//
// Schema 80 only: schema 54 has none of these records.
#pragma once

#include <cstdint>
#include <source_location>

#include "base/core/cursor.h"
#include "base/core/engine_call.h"
#include "tbs/types.h"

struct db_handle;

namespace db::jov {

// What a listing keeps in its cursor.
struct scan_state {
    tbs_dbid_t position;    // the dbid returned last, or the node at which a walk stands
    tbs_dbid_t second;      // the leaf returned last inside the position node
    qib_mtype_t mtype;      // the kind of a whole scan
    std::uint32_t flag;     // mode of a recursive listing, or phase of a two-set listing
    std::uint32_t depth;    // levels of the position node below the walk's root
    std::uint32_t checked;  // the deepest level whose way up to the root was checked
};

// The flag of a descendant walk that came back to its root just as the
// batch filled: it stands at the root with nothing left to list.
constexpr std::uint32_t walk_done = 2;

scan_state& state(db_cursor* c);
// A new cursor (owner word `owner`) standing at the position.
db_cursor* new_scan(db_handle* h, std::uint32_t owner, tbs_dbid_t position);

// How a kind of container hangs its children: its record's dbid key and the
// set of its child containers, and the dbid key and the set of its leaves.
struct tree_shape {
    long node_key;
    int node_set;
    long leaf_key;
    int leaf_set;
    // Whether a node can leave its place between two calls of a listing
    // (a folder moves; a stream never moves, but the deletion of its parent
    // leaves it without one), so that a resumed walk measures its depth
    // again instead of trusting the one it counted.
    bool nodes_move;
};

// A damaged tree: message 19 at the location and the engine error of a
// damaged set; the call answers 1.
[[noreturn]] void broken_tree(const db_handle* h, db::srcloc at = db::srcloc::current());

// The dbid key field of the current record.
tbs_dbid_t read_dbid(eng& e, long key_field);

// A way up the owners of one set, bounded: step() is told every record the
// way reaches and reports the tree broken when the way returns to a record
// it passed (a cycle of any length is found within a few times its length).
class climb {
public:
    climb(const db_handle* h, tbs_dbid_t start) : h_(h), mark_(start) {}
    void step(tbs_dbid_t reached);

private:
    const db_handle* h_;
    tbs_dbid_t mark_;
    std::uint64_t taken_ = 0;
    std::uint64_t stretch_ = 1;
};

// Whether `node` is `top` or lies below it in the set (owner key node_key).
// The node's record is looked up through its dbid key (the dbid-miss path);
// top need not exist.
bool is_at_or_below(db_handle* h, long node_key, int set, tbs_dbid_t top, tbs_dbid_t node);

// ---- Listings ---------------------------------------------------------------------------------
// All records of a kind by ascending dbid (key_field), leaving out those
// that are members of skip_set (0: none).  Looks the last position up and
// steps past it, so a deleted position does not end the scan; the cursor
// (owner word: the metatype) is closed when the records to list run out,
// also when they run out exactly as the batch fills.
void whole_scan(db_handle* h, qib_mtype_t mtype, long key_field, int skip_set, db_cursor** cursor,
                int batch, tbs_dbid_t* out, int* count);

// From the current member of the set on, while the batch has room: read()
// fills the entry (the member current) and gives its dbid, which becomes the
// position.  Whether members are left.
template <class Out, class Read>
bool list_members(eng& e, int set, bool on, int batch, Out* out, int* count, tbs_dbid_t* position,
                  Read&& read) {
    while (on && *count < batch) {
        *position = read(e, &out[*count]);
        ++*count;
        on = e.findnm(set);
    }
    return on;
}

// Whether the current record stands in the set of the owner at `owner`;
// the record is current again on return.
bool member_of(eng& e, int set, DB_ADDR owner);

// The members of the owner's set, in set order: 0, or 8 when the member
// returned last is gone, or has left the owner's set since (the cursor
// stays, nothing is listed).  The cursor is closed at the end of the set,
// also when the last member fills the batch.
template <class Out, class Read>
int member_listing(db_handle* h, long owner_key, tbs_dbid_t owner, int set, long member_key,
                   db_cursor** cursor, int batch, Out* out, int* count, Read&& read) {
    *count = 0;
    eng e(h);
    e.find_dbid(owner_key, owner);
    const DB_ADDR owner_at = e.crget();
    e.setor(set);
    bool on = false;
    if (*cursor == nullptr) {
        *cursor = new_scan(h, 0, 0);
        on = e.findfm(set);
    } else {
        tbs_dbid_t last = state(*cursor).position;
        // Resuming after a member moved to another owner would list that
        // owner's members as this one's.
        if (!e.keyfind(member_key, &last) || !member_of(e, set, owner_at)) return DB_NO_SUCH_DBID;
        e.setmr(set);
        on = e.findnm(set);
    }
    if (!list_members(e, set, on, batch, out, count, &state(*cursor).position, read))
        db__cursor_close(h, cursor);
    return DB_OK;
}

// Reads a member's dbid into a dbid listing.
struct read_member_dbid {
    long key_field;
    tbs_dbid_t operator()(eng& e, tbs_dbid_t* out) const {
        *out = read_dbid(e, key_field);
        return *out;
    }
};

// Every node below the root, each after all of its descendants (post-order),
// siblings in set order, the root left out.  0, or 8 with an empty batch and
// the cursor closed when the node the walk stands at is gone or was moved
// out from under the root (a node moved within the tree is walked from
// where it is now; nodes_move).  When the walk
// completes exactly as the batch fills the cursor stays open at the root
// (flag walk_done), and the next call ends it with an empty batch.
int descendants(db_handle* h, const tree_shape& t, tbs_dbid_t root, db_cursor** cursor, int batch,
                tbs_dbid_t* out, int* count);

// The leaves of the root and of every node below it: each node's leaves
// after those of all its descendants, nodes in post-order, leaves in set
// order, the root's own last.  A root without child nodes is listed as the
// member listing of its leaf set for the whole scan (flag 1).  0; 8 with an
// empty batch and the cursor closed when the node the walk stands at is
// gone or no longer below the root (in a single-node scan: the root gone);
// 0 with an empty batch and the cursor closed when the leaf returned last is
// gone.
int leaves_below(db_handle* h, const tree_shape& t, tbs_dbid_t root, db_cursor** cursor, int batch,
                 tbs_dbid_t* out, int* count);

}  // namespace db::jov
