// The change-management container tree: whole scans, the bounded way up,
// and the stackless walks down a tree of folders or streams.
#include "cm/jovtree/jovtree.h"

#include "base/frame/module.h"
#include "engine/dbstatus.h"
#include "engine/engine.h"
#include "activities/pvar/pvar.h"

namespace db::jov {

namespace {

// From this depth on, the walk checks (at each power of two it reaches for
// the first time) that the way up from where it stands is as long as the
// depth it counted and ends at its root.  A tree that deep is rare; the
// check costs at most twice the deepest depth once per listing.
constexpr std::uint32_t first_checked_depth = 1024;

bool milestone(std::uint32_t depth) {
    return depth >= first_checked_depth && (depth & (depth - 1)) == 0;
}

// One walk of a tree: the node it stands at (its record current between
// steps), its depth below the root, and the moves.
class walker {
public:
    walker(eng& e, const tree_shape& t, tbs_dbid_t root, scan_state& st)
        : e_(e), t_(t), root_(root), st_(st) {}

    tbs_dbid_t node() const { return node_; }
    std::uint32_t depth() const { return depth_; }
    bool at_root() const { return node_ == root_; }

    // Stands at the current record, `depth` levels below the root.
    void stand(tbs_dbid_t dbid, std::uint32_t depth) {
        node_ = dbid;
        addr_ = e_.crget();
        depth_ = depth;
    }
    // Makes the node's record current again (listing its leaves moves it).
    void back() { e_.crset(addr_); }

    // Down to the node's first child node; false (the node still current)
    // when it has none.
    bool down() {
        e_.setor(t_.node_set);
        if (!e_.findfm(t_.node_set)) return false;
        enter(read_dbid(e_, t_.node_key), depth_ + 1);
        return true;
    }

    // Sideways to the node's next sibling (true), or up to its owner after
    // the last one (false).
    bool across_or_up() {
        e_.setmr(t_.node_set);
        if (e_.findnm(t_.node_set)) {
            enter(read_dbid(e_, t_.node_key), depth_);
            return true;
        }
        e_.findco(t_.node_set);
        const tbs_dbid_t owner = read_dbid(e_, t_.node_key);
        if (owner == root_) {
            // The tree may have changed between two calls of the listing:
            // back at the root the walk is complete, whatever it counted.
            stand(owner, 0);
        } else {
            // A way up longer than the way down: not the tree the walk
            // went down.
            if (depth_ <= 1) broken_tree(e_.handle());
            stand(owner, depth_ - 1);
        }
        return false;
    }

private:
    void enter(tbs_dbid_t dbid, std::uint32_t depth) {
        // The root is never below itself.
        if (dbid == root_) broken_tree(e_.handle());
        stand(dbid, depth);
        if (depth_ > st_.checked && milestone(depth_)) check_way_up();
    }

    // The way up from the node must be exactly depth_ owners long and end
    // at the root; a walk caught in a cycle away from its root fails here.
    void check_way_up() {
        for (std::uint32_t up = 1; up <= depth_; ++up) {
            e_.findco(t_.node_set);
            if ((read_dbid(e_, t_.node_key) == root_) != (up == depth_)) broken_tree(e_.handle());
        }
        st_.checked = depth_;
        back();
    }

    eng& e_;
    const tree_shape& t_;
    tbs_dbid_t root_;
    scan_state& st_;
    tbs_dbid_t node_ = 0;
    DB_ADDR addr_ = 0;
    std::uint32_t depth_ = 0;
};

// Levels the current record lies below the root on the way up the set,
// measured (a cycle on the way is a damaged tree); false when the way ends
// without meeting the root: the node was moved out from under it between
// two calls.  The record is current again on return.
bool depth_below(eng& e, const tree_shape& t, tbs_dbid_t root, tbs_dbid_t node,
                 std::uint32_t* depth) {
    const DB_ADDR at = e.crget();
    climb way(e.handle(), node);
    std::uint32_t up = 0;
    bool under = node == root;
    while (!under && e.ismember(t.node_set)) {
        e.setmr(t.node_set);
        e.findco(t.node_set);
        const tbs_dbid_t owner = read_dbid(e, t.node_key);
        ++up;
        under = owner == root;
        if (!under) way.step(owner);
    }
    e.crset(at);
    *depth = up;
    return under;
}

// Resumes a walk at the node it stands at (its record current).  In a tree
// whose nodes move (folders) its depth is measured again, and false tells
// that the node no longer lies below the root.
bool resume_at(eng& e, const tree_shape& t, tbs_dbid_t root, scan_state& st) {
    if (!t.nodes_move) return true;
    std::uint32_t depth = 0;
    if (!depth_below(e, t, root, st.position, &depth)) return false;
    st.depth = depth;
    st.checked = depth;
    return true;
}

// Leaves the walk at the node for the next call.
void pause(scan_state& st, const walker& w) {
    st.position = w.node();
    st.depth = w.depth();
}

}  // namespace

scan_state& state(db_cursor* c) {
    return db_cursor_state<scan_state>(c);
}

db_cursor* new_scan(db_handle* h, std::uint32_t owner, tbs_dbid_t position) {
    db_cursor* c = db__cursor_create(h, owner);
    state(c) = scan_state{position, 0, static_cast<qib_mtype_t>(owner), 0, 0, 0};
    return c;
}

void broken_tree(const db_handle* h, db::srcloc at) {
    // The status the engine gives a set whose links are damaged.
    db_status = DBE_SYSERR;
    engine_error(h, at);
}

tbs_dbid_t read_dbid(eng& e, long key_field) {
    tbs_dbid_t dbid = 0;
    e.crread(key_field, &dbid);
    return dbid;
}

void climb::step(tbs_dbid_t reached) {
    if (reached == mark_) broken_tree(h_);
    // The mark moves to the record reached after 1, 2, 4, 8 ... steps; once
    // a stretch is as long as a cycle, the way meets the mark again.
    if (++taken_ == stretch_) {
        mark_ = reached;
        stretch_ *= 2;
        taken_ = 0;
    }
}

bool member_of(eng& e, int set, DB_ADDR owner) {
    if (!e.ismember(set)) return false;
    const DB_ADDR at = e.crget();
    e.setmr(set);
    e.findco(set);
    const bool same = e.crget() == owner;
    e.crset(at);
    return same;
}

bool is_at_or_below(db_handle* h, long node_key, int set, tbs_dbid_t top, tbs_dbid_t node) {
    eng e(h);
    e.find_dbid(node_key, node);
    if (node == top) return true;
    const DB_ADDR at = e.crget();
    // Nothing lies below a record that is not there or has no members: no
    // way up to walk.
    if (!e.keyfind(node_key, &top)) return false;
    e.setor(set);
    if (e.members(set) == 0) return false;
    e.crset(at);
    climb way(h, node);
    while (e.ismember(set)) {
        e.findco(set);
        const tbs_dbid_t owner = read_dbid(e, node_key);
        if (owner == top) return true;
        way.step(owner);
    }
    return false;
}

void whole_scan(db_handle* h, qib_mtype_t mtype, long key_field, int skip_set, db_cursor** cursor,
                int batch, tbs_dbid_t* out, int* count) {
    if (*cursor == nullptr) *cursor = new_scan(h, static_cast<std::uint32_t>(mtype), 0);
    scan_state& st = state(*cursor);
    eng e(h);
    // Found or not, the next key is the first one after the position.
    e.keyfind(key_field, &st.position);
    bool on = e.keynext(key_field);
    *count = 0;
    const auto skipped = [&] { return skip_set != 0 && e.ismember(skip_set); };
    while (on && *count < batch) {
        if (!skipped()) {
            e.keyread(&st.position);
            out[(*count)++] = st.position;
        }
        on = e.keynext(key_field);
    }
    // Only left-out records after a full batch: the scan is over with it.
    while (on && skipped()) on = e.keynext(key_field);
    if (!on) db__cursor_close(h, cursor);
}

int descendants(db_handle* h, const tree_shape& t, tbs_dbid_t root, db_cursor** cursor, int batch,
                tbs_dbid_t* out, int* count) {
    *count = 0;
    eng e(h);
    // Whether the node's descendants are listed already.
    bool done = false;
    if (*cursor == nullptr) {
        e.find_dbid(t.node_key, root);
        *cursor = new_scan(h, 0, root);
    } else {
        tbs_dbid_t at = state(*cursor).position;
        if (!e.keyfind(t.node_key, &at) || !resume_at(e, t, root, state(*cursor))) {
            db__cursor_close(h, cursor);
            return DB_NO_SUCH_DBID;
        }
        done = true;
    }
    scan_state& st = state(*cursor);
    walker w(e, t, root, st);
    w.stand(st.position, st.depth);
    for (;;) {
        if (!done && w.down()) continue;
        // The node and everything below it are done.
        if (w.at_root()) {
            if (*count < batch) {
                db__cursor_close(h, cursor);
            } else {
                pause(st, w);
                st.flag = walk_done;
            }
            return DB_OK;
        }
        if (*count >= batch) {
            // The next call resumes here and returns this node first.
            pause(st, w);
            return DB_OK;
        }
        out[(*count)++] = w.node();
        done = !w.across_or_up();
    }
}

int leaves_below(db_handle* h, const tree_shape& t, tbs_dbid_t root, db_cursor** cursor, int batch,
                 tbs_dbid_t* out, int* count) {
    *count = 0;
    eng e(h);
    const read_member_dbid leaf{t.leaf_key};
    auto plain = [&](bool on) {
        scan_state& st = state(*cursor);
        st.flag = 1;
        if (!list_members(e, t.leaf_set, on, batch, out, count, &st.position, leaf))
            db__cursor_close(h, cursor);
        return DB_OK;
    };
    bool done = false;
    if (*cursor == nullptr) {
        e.find_dbid(t.node_key, root);
        const DB_ADDR root_addr = e.crget();
        e.setor(t.node_set);
        if (!e.findfm(t.node_set)) {
            // No child nodes: the root's own leaves are the whole listing.
            *cursor = new_scan(h, 0, 0);
            e.crset(root_addr);
            e.setor(t.leaf_set);
            return plain(e.findfm(t.leaf_set));
        }
        *cursor = new_scan(h, 0, root);
        // The first child is current: the walk starts there.
    } else if (state(*cursor).flag == 1) {
        // The root is the node the single-node scan stands at.
        tbs_dbid_t at = root;
        if (!e.keyfind(t.node_key, &at)) {
            db__cursor_close(h, cursor);
            return DB_NO_SUCH_DBID;
        }
        tbs_dbid_t last = state(*cursor).position;
        if (!e.keyfind(t.leaf_key, &last)) {
            db__cursor_close(h, cursor);
            return DB_OK;
        }
        e.setmr(t.leaf_set);
        return plain(e.findnm(t.leaf_set));
    } else {
        tbs_dbid_t at = state(*cursor).position;
        if (!e.keyfind(t.node_key, &at) || !resume_at(e, t, root, state(*cursor))) {
            db__cursor_close(h, cursor);
            return DB_NO_SUCH_DBID;
        }
        done = true;
    }
    scan_state& st = state(*cursor);
    walker w(e, t, root, st);
    if (done) {
        w.stand(st.position, st.depth);
    } else {
        const tbs_dbid_t first = read_dbid(e, t.node_key);
        if (first == root) broken_tree(h);
        w.stand(first, 1);
    }
    for (;;) {
        if (!done && w.down()) continue;
        // The node's own leaves, after those of everything below it.
        e.setor(t.leaf_set);
        bool on = false;
        if (st.second == 0) {
            on = e.findfm(t.leaf_set);
        } else {
            tbs_dbid_t last = st.second;
            if (!e.keyfind(t.leaf_key, &last)) {
                *count = 0;
                db__cursor_close(h, cursor);
                return DB_OK;
            }
            e.setmr(t.leaf_set);
            on = e.findnm(t.leaf_set);
        }
        if (list_members(e, t.leaf_set, on, batch, out, count, &st.second, leaf) ||
            *count >= batch) {
            pause(st, w);
            return DB_OK;
        }
        st.second = 0;
        if (w.at_root()) {
            db__cursor_close(h, cursor);
            return DB_OK;
        }
        w.back();
        done = !w.across_or_up();
    }
}

}  // namespace db::jov

namespace {

// Every jov delete removes the object's process variables.
DB_REGISTER_OP(db::ext::process_delete_var_all, db__process_delete_var_all_80,
               db__process_delete_var_all_54);

}  // namespace
