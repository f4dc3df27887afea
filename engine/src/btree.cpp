// B-tree key files: locating a key, walking to the first, last, next and
// previous entry of a key field, inserting with node splits, deleting with
// rebalancing, and the per-field cursors.
//
// Node (one page of the key file, big-endian):
//   0   4  page timestamp (page cache)
//   4   2  used: entries in the node
//   6      used entry slots, then the trailing child (A): the subtree of keys
//          above every entry, -1 in a leaf
// Entry slot: child (A, -1 in a leaf), key prefix (2: the field's key number
// within its database), key value (field length), record address (A).
// A = DBA_SIZE: 8, or 4 in the 32-bit build.
// Node 1 is the root and never moves.

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dbcall.h"
#include "dio.h"
#include "slot.h"
#include "tjf.h"
#include "key_internal.h"

using namespace key_detail;

key_op key_detail::kop{};
std::uint64_t key_tables_gen = 1;

namespace {

// Smallest B-tree node capacity the algorithms work with.
constexpr int MIN_SLOTS = 3;
// Entry slot bytes besides the key value: child, prefix, address.
constexpr int SLOT_OVERHEAD = key_data + DBA_SIZE;
// How many entries ahead of its step a forward scan starts fetching the
// record an entry names.
constexpr int SCAN_AHEAD = 4;

int used_of(const char* pg) {
    return static_cast<std::int16_t>(get_be16(pg + ND_USED));
}
void set_used(char* pg, int n) {
    put_be16(pg + ND_USED, static_cast<std::uint16_t>(n));
}
char* slot_at(char* pg, int i) {
    return pg + ND_SLOTS + i * kop.slot_len;
}
const char* slot_at(const char* pg, int i) {
    return pg + ND_SLOTS + i * kop.slot_len;
}
std::int64_t child_at(const char* pg, int i) {
    return get_dbnum(slot_at(pg, i));
}
void set_child(char* pg, int i, std::int64_t c) {
    put_dbnum(slot_at(pg, i), c);
}
int slot_prefix(const char* s) {
    return static_cast<std::int16_t>(get_be16(s + SL_PREFIX));
}
DB_ADDR slot_addr(const char* s) {
    return get_dba(s + key_data + kop.key_len);
}
// Bytes from the used count to the end of the trailing child.
int node_span(int used) {
    return 2 + used * kop.slot_len + DBA_SIZE;
}
// Entry body: everything but the child field.
int body_len() {
    return kop.slot_len - SL_PREFIX;
}

char* slot_buf() {
    return db_global.key.slot_buf;
}

// The cursor goes to state 1 or 2 and into its key file's list of
// positioned cursors, which the next change of the file resets.
inline void set_positioned(KEY_INFO* k, std::int16_t state) {
    k->state = state;
    if (k->listed) return;
    key_task_state& ks = db_global.key;
    const int f = k->keyfile;
    if (ks.positioned == nullptr || f < 0 || f >= ks.file_slots) return;
    ks.positioned[ks.file_first[f] + ks.positioned_n[f]++] =
        static_cast<std::int16_t>(k - ks.cursors);
    k->listed = 1;
}

void open_slots(char* pg, int offset, int n) {
    int used = used_of(pg);
    int end = ND_SLOTS + used * kop.slot_len + DBA_SIZE;
    std::memmove(pg + offset + n * kop.slot_len, pg + offset, static_cast<size_t>(end - offset));
    set_used(pg, used + n);
}

void close_slots(char* pg, int offset, int n) {
    int used = used_of(pg);
    int end = ND_SLOTS + used * kop.slot_len + DBA_SIZE;
    int gap = n * kop.slot_len;
    std::memmove(pg + offset, pg + offset + gap, static_cast<size_t>(end - offset - gap));
    set_used(pg, used - n);
}

// Every change of a node is journalled right after it is made in the page
// buffer: the node must be held, or the page could have left the cache.
int journal(char* pg, std::int64_t node, const char* first, int len, int kind) {
    assert(dio_holds(node) > 0 && "a key node is changed only while held");
    return tjf_journal_pg(kop.keyfile, pg, first, len, node, kind);
}

int journal_node(char* pg, std::int64_t node, int kind) {
    return journal(pg, node, pg + ND_USED, node_span(used_of(pg)), kind);
}

// Whether a node number names a node the key file has handed out.  Child
// numbers come from the file itself: a damaged one must not reach the page
// read, where page x page size would leave the file's range.
bool node_allocated(std::int64_t no) {
    if (no <= 0) return false;
    std::int64_t next = dio_pznext(kop.keyfile);
    const int pgsize = db_global.file_table[kop.keyfile].ft_pgsize;
    return no < next && pgsize > 0 && no < INT64_MAX / pgsize;
}

// Gets a node of the current key file and checks its number and count.
int get_node(std::int64_t no, char** pg, int hold, int msg_no, int msg_used) {
    if (!node_allocated(no)) return dberr_code(DBE_KEYERR, msg_no, "");
    int st = dio_get(no, pg, hold);
    if (st) return st;
    int used = used_of(*pg);
    if (used < 0 || used > kop.max_slots || (used == 0 && no != 1)) {
        if (hold) dio_unget(no);
        return dberr_code(DBE_KEYERR, msg_used, "");
    }
    return 0;
}

template <class T>
int cmp_as(const char* a, const char* b) {
    T x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return x < y ? -1 : (y < x ? 1 : 0);
}

// fldcmp's order of one value of field f, for the kinds that key_cmp_kind
// picks out.
inline int cmp_scalar(int kind, const FIELD_ENTRY* f, const char* a, const char* b) {
    switch (kind) {
    case KCMP_I16: return cmp_as<std::int16_t>(a, b);
    case KCMP_U16: return cmp_as<std::uint16_t>(a, b);
    case KCMP_I32: return cmp_as<std::int32_t>(a, b);
    case KCMP_U32: return cmp_as<std::uint32_t>(a, b);
    case KCMP_STRING:
        if (db_global.ctbl == nullptr) {
            auto ua = reinterpret_cast<const unsigned char*>(a);
            auto ub = reinterpret_cast<const unsigned char*>(b);
            for (int i = 0, n = f->fd_len; i < n; ++i) {
                if (ua[i] != ub[i]) return ua[i] < ub[i] ? -1 : 1;
                if (ua[i] == 0) break;
            }
            return 0;
        }
        break;
    default: break;
    }
    return fldcmp(f, a, b);
}

// fldcmp's order for the kinds that key_cmp_kind picks out, the kind a
// constant so that each search below has its comparison inline.
template <int Kind>
inline int cmp_value_as(const char* a, const char* b) {
    if constexpr (Kind == KCMP_COMPOUND) {
        for (int i = 0; i < kop.nparts; ++i) {
            const key_op::part& p = kop.parts[i];
            if (int c = cmp_scalar(p.kind, p.fld, a + p.off, b + p.off); c != 0) return c;
        }
        return 0;
    } else {
        return cmp_scalar(Kind, kop.cfld, a, b);
    }
}

template <int Kind>
inline int cmp_entry_as(const char* v, const char* s, const DB_ADDR* a) {
    int c = kop.prefix - slot_prefix(s);
    if (c) return c;
    c = cmp_value_as<Kind>(v, s + key_data);
    if (c || !a) return c;
    return dba_cmp(*a, slot_addr(s));
}

int cmp_entry(const char* v, const char* s, const DB_ADDR* a) {
    switch (kop.cmp_kind) {
    case KCMP_I16: return cmp_entry_as<KCMP_I16>(v, s, a);
    case KCMP_U16: return cmp_entry_as<KCMP_U16>(v, s, a);
    case KCMP_I32: return cmp_entry_as<KCMP_I32>(v, s, a);
    case KCMP_U32: return cmp_entry_as<KCMP_U32>(v, s, a);
    case KCMP_STRING: return cmp_entry_as<KCMP_STRING>(v, s, a);
    case KCMP_COMPOUND: return cmp_entry_as<KCMP_COMPOUND>(v, s, a);
    default: return cmp_entry_as<KCMP_GENERAL>(v, s, a);
    }
}

// Binary search of a node's `used` entries for (prefix, v[, a]): the
// position it ended at and the last comparison (0: an equal entry).
template <int Kind>
void search_node_as(const char* pg, int used, const char* v, const DB_ADDR* a, int* mid_out,
                    int* c_out) {
    int lo = 0, hi = used - 1, mid = 0, c = 1;
    while (lo <= hi) {
        mid = (lo + hi) / 2;
        c = cmp_entry_as<Kind>(v, slot_at(pg, mid), a);
        if (c < 0)
            hi = mid - 1;
        else if (c > 0)
            lo = mid + 1;
        else
            break;
    }
    *mid_out = mid;
    *c_out = c;
}

void search_node(const char* pg, int used, const char* v, const DB_ADDR* a, int* mid, int* c) {
    switch (kop.cmp_kind) {
    case KCMP_I16: return search_node_as<KCMP_I16>(pg, used, v, a, mid, c);
    case KCMP_U16: return search_node_as<KCMP_U16>(pg, used, v, a, mid, c);
    case KCMP_I32: return search_node_as<KCMP_I32>(pg, used, v, a, mid, c);
    case KCMP_U32: return search_node_as<KCMP_U32>(pg, used, v, a, mid, c);
    case KCMP_STRING: return search_node_as<KCMP_STRING>(pg, used, v, a, mid, c);
    case KCMP_COMPOUND: return search_node_as<KCMP_COMPOUND>(pg, used, v, a, mid, c);
    default: return search_node_as<KCMP_GENERAL>(pg, used, v, a, mid, c);
    }
}

// The node at `level` of the cursor's path, got and checked as get_node
// does (no hold); the cache slot where the cursor last found its node is
// looked at first.
// *regained: found there.
int get_path_node(KEY_INFO* k, int level, char** pg, bool* regained, int msg_no, int msg_used) {
    const std::int64_t no = k->node_path[level].node;
    if (char* p = dio_regain(no, k->node_slot); p != nullptr) {
        const int used = used_of(p);
        if (used > 0 && used <= kop.max_slots) {
            *pg = p;
            *regained = true;
            return 0;
        }
    }
    *regained = false;
    return get_node(no, pg, 0, msg_no, msg_used);
}

// Asks for the record that entry i of a leaf names, when it is one of the
// current field's.
void prefetch_entry(const char* pg, int i) {
    const char* s = slot_at(pg, i);
    if (slot_prefix(s) == kop.prefix) dio_prefetch(slot_addr(s));
}

// memcpy of n bytes, for the short slots and key values a step copies: up
// to 32 bytes by two overlapping fixed-size moves instead of a call.
inline void copy_short(char* dst, const char* src, int n) {
    auto pair = [&](auto w) {
        using W = decltype(w);
        W a, b;
        std::memcpy(&a, src, sizeof a);
        std::memcpy(&b, src + n - static_cast<int>(sizeof b), sizeof b);
        std::memcpy(dst, &a, sizeof a);
        std::memcpy(dst + n - static_cast<int>(sizeof b), &b, sizeof b);
    };
    struct w16 {
        char b[16];
    };
    if (n >= 16 && n <= 32)
        pair(w16{});
    else if (n >= 8 && n < 16)
        pair(std::uint64_t{});
    else if (n >= 4 && n < 8)
        pair(std::uint32_t{});
    else
        std::memcpy(dst, src, static_cast<size_t>(n));
}

void take_slot(const char* s) {
    copy_short(slot_buf(), s, kop.slot_len);
}

// The search from the root (see locate).
int locate_from_root(const char* v, DB_ADDR a, bool exact) {
    KEY_INFO* k = kop.curkey;
    key_path_ent* path = k->node_path;
    int level = 0, found_level = -1;
    std::int64_t node = 1;
    for (;;) {
        if (level >= k->levels) return dberr_code(DBE_KEYERR, 411, "");
        char* pg;
        int st = get_node(node, &pg, 0, 412, 413);
        if (st) return st;
        int used = used_of(pg);
        path[level].node = node;
        if (used == 0) {
            path[level].slot = 0;
            k->level = static_cast<std::int16_t>(level);
            k->state = KEY_OFFEND;
            return DBS_NOTFOUND;
        }
        int mid = 0, c = 1;
        search_node(pg, used, v, exact ? &a : nullptr, &mid, &c);
        bool equal = c == 0;
        if (equal && !exact && !kop.unique)
            while (mid > 0 && cmp_entry(v, slot_at(pg, mid - 1), nullptr) == 0) --mid;
        int p = (equal || c < 0) ? mid : mid + 1;
        path[level].slot = static_cast<std::int16_t>(p);
        std::int64_t child = child_at(pg, p);
        if (child == 0) return dberr_code(DBE_KEYERR, 415, "");
        if (equal) {
            take_slot(slot_at(pg, p));
            if (kop.unique || exact || child == NO_CHILD) {
                k->level = static_cast<std::int16_t>(level);
                set_positioned(k, KEY_ON);
                return 0;
            }
            found_level = level;  // earlier duplicates may lie below
        } else if (child == NO_CHILD) {
            if (found_level >= 0) {
                k->level = static_cast<std::int16_t>(found_level);
                set_positioned(k, KEY_ON);
                return 0;
            }
            take_slot(slot_at(pg, p > 0 ? p - 1 : 0));
            k->level = static_cast<std::int16_t>(level);
            set_positioned(k, KEY_BETWEEN);
            return DBS_NOTFOUND;
        }
        ++level;
        node = child;
    }
}

// The search of locate answered from the cursor's own path, when no page
// changed since the path was settled; false when the path cannot tell.
// Every entry compares unequal to every other (a unique key, or the address
// taking part), so a value that lies between the first and the last entry
// of the leaf the cursor stands in would lead the search from the root down
// to that same leaf, through the same positions above it; and an entry that
// the cursor stands on higher up is the one the search would stop at.
bool locate_on_path(const char* v, DB_ADDR a, bool exact, int* st) {
    KEY_INFO* k = kop.curkey;
    if (!(kop.unique || exact) || k->epoch != dio_page_epoch) return false;
    if (k->state != KEY_ON && k->state != KEY_BETWEEN) return false;
    if (k->level < 0 || k->level >= k->levels) return false;
    key_path_ent& at = k->node_path[k->level];
    char* pg;
    if ((*st = get_node(at.node, &pg, 0, 412, 413)) != 0) return true;
    const int used = used_of(pg);
    if (used <= 0) return false;
    const DB_ADDR* pa = exact ? &a : nullptr;
    if (child_at(pg, 0) != NO_CHILD) {
        // An inner node: only the entry the cursor stands on is known.
        if (k->state != KEY_ON || at.slot < 0 || at.slot >= used) return false;
        if (cmp_entry(v, slot_at(pg, at.slot), pa) != 0) return false;
        take_slot(slot_at(pg, at.slot));
        *st = 0;
        return true;
    }
    if (cmp_entry(v, slot_at(pg, 0), pa) < 0 || cmp_entry(v, slot_at(pg, used - 1), pa) > 0)
        return false;
    int mid = 0, c = 1;
    search_node(pg, used, v, pa, &mid, &c);
    if (c == 0) {
        at.slot = static_cast<std::int16_t>(mid);
        take_slot(slot_at(pg, mid));
        set_positioned(k, KEY_ON);
        *st = 0;
        return true;
    }
    const int p = c < 0 ? mid : mid + 1;
    at.slot = static_cast<std::int16_t>(p);
    take_slot(slot_at(pg, p - 1));
    set_positioned(k, KEY_BETWEEN);
    *st = DBS_NOTFOUND;
    return true;
}

// The search of locate answered from the leaf the cursor last stood in
// alone, however the tree changed since its path was settled: a leaf whose
// first and last entries enclose the value is the one the search from the
// root would end in, since the entries of every leaf lie between the
// separators above it and no other node's do (every entry compares
// unequal to every other, as for locate_on_path).  A node that has left
// the tree is known by its page: freed nodes hold no entries, and a node
// taken again is a live node wherever it stands.  The path above the leaf
// is not known then.  For a change, nothing above the leaf may be touched:
// an insertion needs room for one more entry, a deletion an entry found
// with more than half a node left behind it (no rebalancing), and the
// cursor is left in state 2 or 1 for the change's own reset.  For a find,
// the cursor is left in state 3 (on the entry found, or at the value
// searched), which the next step settles again from the root.  False when
// the leaf cannot tell.
enum class leaf_use { none, find, insert, remove };
bool locate_in_leaf(const char* v, DB_ADDR a, bool exact, leaf_use use, int* st) {
    KEY_INFO* k = kop.curkey;
    if (!(kop.unique || exact)) return false;
    if (k->state != KEY_ON && k->state != KEY_BETWEEN && k->state != KEY_REBUILD) return false;
    if (k->level < 0 || k->level >= k->levels) return false;
    key_path_ent& at = k->node_path[k->level];
    // The node may have been freed since (no entries then): only a page
    // read that fails is an error here.
    if (!node_allocated(at.node)) return false;
    char* pg;
    if ((*st = dio_get(at.node, &pg, 0)) != 0) return true;
    const int used = used_of(pg);
    if (used <= 0 || used > kop.max_slots || child_at(pg, 0) != NO_CHILD) return false;
    if (use == leaf_use::insert && used + 1 >= kop.max_slots) return false;
    if (use == leaf_use::remove && used - 1 < kop.mid_slot) return false;
    const DB_ADDR* pa = exact ? &a : nullptr;
    if (cmp_entry(v, slot_at(pg, 0), pa) < 0 || cmp_entry(v, slot_at(pg, used - 1), pa) > 0)
        return false;
    int mid = 0, c = 1;
    search_node(pg, used, v, pa, &mid, &c);
    if (use == leaf_use::remove && c != 0) return false;
    const int p = c <= 0 ? mid : mid + 1;
    at.slot = static_cast<std::int16_t>(p);
    take_slot(slot_at(pg, c == 0 ? p : p - 1));
    k->epoch = 0;
    if (use == leaf_use::find)
        k->state = KEY_REBUILD;
    else
        set_positioned(k, c == 0 ? KEY_ON : KEY_BETWEEN);
    *st = c == 0 ? 0 : DBS_NOTFOUND;
    return true;
}

// Searches the tree for (prefix, v) and, with `exact`, address a (0 then
// sorts before every entry of the value).  Without `exact` the first entry
// of the value is found.  0 found (state 1), 2 not found (state 2, the path
// ends where the entry would go; state -1 for an empty tree).
// Guarantees: no node is left held, and path[0 .. level] names the nodes
// from the root down to the settled position.
// `leaf` (a find, an insertion or a deletion) also takes locate_in_leaf's
// answer, with its weaker guarantees on the path and the state.
int locate(const char* v, DB_ADDR a, bool exact, leaf_use leaf = leaf_use::none) {
    int st = 0;
    if (locate_on_path(v, a, exact, &st)) return st;
    if (leaf != leaf_use::none && locate_in_leaf(v, a, exact, leaf, &st)) return st;
    // The search rewrites the path as it descends: one that fails part-way
    // leaves a path the next find must not trust.
    kop.curkey->epoch = 0;
    st = locate_from_root(v, a, exact);
    if (st >= 0) kop.curkey->epoch = dio_page_epoch;
    return st;
}

// ---- Insertion ------------------------------------------------------------------

int expand(const char* v, DB_ADDR a, std::int64_t right);

// The nodes an insertion's splits will take, allocated before anything
// moves (reserve_nodes), in the order the splits take them: the leaf's first,
// the root's two last.  A split takes the next one (take_node); whatever is
// not taken when the insertion ends goes back to the free chain.
std::vector<std::int64_t> reserved;
std::size_t reserved_next = 0;

int take_node(std::int64_t* n) {
    if (reserved_next < reserved.size()) {
        *n = reserved[reserved_next++];
        return 0;
    }
    return dio_pzalloc(kop.keyfile, n);
}

// A split that cannot go on puts the nodes it took back into the reserve.
void untake(int count) {
    reserved_next -= static_cast<std::size_t>(count);
}

// Gives the untaken reserve back to the free chain, the last taken first, so
// that the chain is as it was; the insertion's own status stays.
void release_reserve() {
    int saved = db_status;
    while (reserved.size() > reserved_next) {
        dio_pzdel(kop.keyfile, reserved.back());
        reserved.pop_back();
    }
    reserved.clear();
    reserved_next = 0;
    db_status = saved;
}

// Reserves a node for every level on the path (from the leaf up) that the
// insertion will split, two for the root: a level splits when it is full
// but one.  0, or the failure with nothing reserved and nothing changed.
int reserve_nodes() {
    KEY_INFO* k = kop.curkey;
    reserved.clear();
    reserved_next = 0;
    int need = 0;
    for (int level = k->level; level >= 0; --level) {
        char* pg;
        if (int st = get_node(k->node_path[level].node, &pg, 0, 427, 428); st != 0) return st;
        if (used_of(pg) + 1 < kop.max_slots) break;
        need += k->node_path[level].node == 1 ? 2 : 1;
    }
    for (int i = 0; i < need; ++i) {
        std::int64_t n = 0;
        if (int st = dio_pzalloc(kop.keyfile, &n); st != 0) {
            release_reserve();
            return st;
        }
        reserved.push_back(n);
    }
    return 0;
}

// Where a full node (max_slots entries, the new one at p) is cut: entry m
// goes up, the m entries before it stay, the rest go to the new right node.
// The keys of a field mostly come in order: rising (new records' numbers,
// names made in turn) or falling (newest-first times), and a middle cut
// would leave every node behind such a run half empty for good.  So:
//  - the new entry is the last of its key field in the node: the cut is
//    between it and the next field's entries, so that the field's next
//    entries go on in the node with it and the other field's keep theirs
//    (at the node's very end, it goes up and leaves one entry for the
//    right node);
//  - it is the first of its field after another field's entries: the cut
//    is between the two fields the other way round;
//  - it continues a run inside its field (`run` 1: it went in right after
//    the field's last insertion, or the cut below it was made for such a
//    run; -1: right in front of it), with half the node or more on the
//    run's old side: it goes up, and the run's next entries fill the node
//    on its other side;
//  - else in the middle.
// *dir tells the level above which run the entry that goes up continues
// (0 none).  Nodes below half full are what the deletions' rebalancing
// already copes with.
int split_point(const char* pg, int p, int run, int* dir) {
    const int mx = kop.max_slots, mid = kop.mid_slot;
    const int prefix = slot_prefix(slot_at(pg, p));
    const bool last = p + 1 == mx || slot_prefix(slot_at(pg, p + 1)) != prefix;
    const bool first = p == 0 || slot_prefix(slot_at(pg, p - 1)) != prefix;
    *dir = 0;
    if (last) {
        if (p + 2 < mx) return p + 1;
        *dir = 1;
        return mx - 2;
    }
    if (first) {
        if (p >= 2) return p - 1;
        *dir = p == 1 ? -1 : 0;
        return 1;
    }
    if (run > 0 && p >= mid) {
        *dir = 1;
        return p;
    }
    if (run < 0 && mx - 1 - p >= mid) {
        *dir = -1;
        return p;
    }
    return mid;
}

// The run the insertion at the level being expanded continues (set by the
// leaf's expansion from the cursor's last insertion, then by each split
// for the level above it; see split_point).
int insert_run = 0;

// Both new nodes are taken (and got with hold) before anything moves; when
// that fails, the nodes taken go back and *moved stays false, the root still
// held and as expand left it.
int split_root(char* pg, int m, std::int64_t* left, std::int64_t* right, bool* moved) {
    int sl = kop.slot_len, mx = kop.max_slots;
    std::int64_t ln = 0, rn = 0;
    char *lp, *rp;
    int st = take_node(&ln);
    if (st) return st;
    if ((st = take_node(&rn)) != 0) {
        untake(1);
        return st;
    }
    if ((st = dio_get(ln, &lp, 1)) == 0 && (st = dio_get(rn, &rp, 1)) != 0) dio_unget(ln);
    if (st) {
        untake(2);
        return st;
    }
    *moved = true;
    *left = ln;
    *right = rn;
    std::memcpy(lp + ND_SLOTS, pg + ND_SLOTS, static_cast<size_t>(m * sl + DBA_SIZE));
    set_used(lp, m);
    std::memcpy(rp + ND_SLOTS, slot_at(pg, m + 1),
                static_cast<size_t>((mx - m - 1) * sl + DBA_SIZE));
    set_used(rp, mx - m - 1);
    std::memmove(slot_at(pg, 0), slot_at(pg, m), static_cast<size_t>(sl));
    set_child(pg, 0, ln);
    set_child(pg, 1, rn);
    set_used(pg, 1);
    st = journal_node(lp, ln, 10);
    if (!st) st = journal_node(rp, rn, 11);
    if (!st) st = journal_node(pg, 1, 12);
    dio_touch(ln);
    dio_touch(rn);
    dio_touch(1);
    return st;
}

// The new right node is taken before the node is cut; when that fails (or
// the middle entry names no key field), *moved stays false and the node is
// still held and as expand left it.
int split_node(std::int64_t node, char* pg, int m, int run_up, std::int64_t* right,
               bool* moved) {
    key_op save = kop;
    int sl = kop.slot_len, mx = kop.max_slots;
    const char* ms = slot_at(pg, m);

    // The middle entry may belong to another key field of the same file.
    int mprefix = slot_prefix(ms);
    int keyno = mprefix + db_global.curr_db_table->key_offset;
    if (keyno < 0 || keyno >= db_global.key.count) return dberr_code(DBE_KEYERR, 428, "");
    std::int64_t rn = 0;
    char* rp;
    int st = take_node(&rn);
    if (st) return st;
    if ((st = dio_get(rn, &rp, 1)) != 0) {
        untake(1);
        return st;
    }
    *moved = true;
    kop.prefix = mprefix;
    kop.keyno = keyno;
    kop.fldno = db_global.key.cursors[keyno].fldno;
    kop.cfld = db_global.field_table + kop.fldno;
    kop.key_len = kop.cfld->fd_len;
    key_cmp_setup(kop);
    char mid_key[KEY_MAXLEN];
    std::memcpy(mid_key, ms + key_data, static_cast<size_t>(kop.key_len));
    DB_ADDR mid_dba = slot_addr(ms);

    set_used(pg, m);  // slot m's child is the trailing child in place
    int ru = mx - m - 1;
    std::memcpy(rp + ND_SLOTS, pg + ND_SLOTS + (m + 1) * sl,
                static_cast<size_t>(ru * sl + DBA_SIZE));
    set_used(rp, ru);
    st = journal(pg, node, pg + ND_USED, 2, 8);
    if (!st) st = journal_node(rp, rn, 9);
    dio_touch(node);
    dio_touch(rn);
    *right = rn;
    if (!st) {
        --kop.curkey->level;
        insert_run = run_up;
        st = expand(mid_key, mid_dba, rn);
    }
    kop = save;
    return st;
}

// Takes the entry that expand put at position p out of the node again (the
// node held, `used` its count before), journals that and releases the node.
void unexpand(char* pg, std::int64_t node, int p, int used) {
    set_child(pg, p + 1, child_at(pg, p));
    close_slots(pg, ND_SLOTS + p * kop.slot_len, 1);
    int saved = db_status;
    if (journal(pg, node, pg + ND_USED, 2, 6) == 0)
        journal(pg, node, slot_at(pg, p), (used - p) * kop.slot_len + DBA_SIZE, 7);
    dio_touch(node);
    db_status = saved;
}

int expand(const char* v, DB_ADDR a, std::int64_t right) {
    KEY_INFO* k = kop.curkey;
    int level = k->level;
    const bool leaf = right == NO_CHILD;
    int run = insert_run;
    if (leaf) {
        const key_path_ent& at = k->node_path[level];
        run = k->run_node != at.node ? 0
              : k->run_slot == at.slot - 1 ? 1
              : k->run_slot == at.slot     ? -1
                                           : 0;
    }
    std::int64_t node = k->node_path[level].node;
    if (!node_allocated(node)) return dberr_code(DBE_KEYERR, 427, "");
    char* pg;
    int st = dio_get(node, &pg, 1);
    if (st) return st;
    int used = used_of(pg);
    int p = k->node_path[level].slot;
    if (used < 0 || used >= kop.max_slots || (used == 0 && node != 1) || p < 0 || p > used) {
        dio_unget(node);
        return dberr_code(DBE_KEYERR, 428, "");
    }
    open_slots(pg, ND_SLOTS + p * kop.slot_len, 1);
    set_child(pg, p + 1, right);
    char* s = slot_at(pg, p);
    put_be16(s + SL_PREFIX, static_cast<std::uint16_t>(kop.prefix));
    std::memset(s + key_data, 0, static_cast<size_t>(kop.slot_len - key_data));
    key_copy(kop.cfld, s + key_data, v);
    put_dba(s + key_data + kop.key_len, a);
    st = journal(pg, node, pg + ND_USED, 2, 6);
    if (!st) st = journal(pg, node, s, (used + 1 - p) * kop.slot_len + DBA_SIZE, 7);
    if (st) {
        dio_touch(node);
        return st;
    }
    if (used + 1 < kop.max_slots) {
        if (leaf) {
            k->run_node = node;
            k->run_slot = static_cast<std::int16_t>(p);
        }
        return dio_touch(node);
    }
    // A split that could not start leaves the node as it was before this
    // entry, so nothing is lost and no entry names a record that the failed
    // call then takes back.
    bool moved = false;
    int dir = 0;
    const int m = split_point(pg, p, run, &dir);
    std::int64_t ln = node, rn = 0;
    st = node == 1 ? split_root(pg, m, &ln, &rn, &moved)
                   : split_node(node, pg, m, dir, &rn, &moved);
    if (st && !moved) unexpand(pg, node, p, used);
    if (leaf && moved) {
        // Where the entry went: the left part or the right part; when it
        // went up, a rising run goes on in front of the right node's first
        // entry, a falling one after the left node's last.
        if (p < m || (p == m && dir < 0)) {
            k->run_node = ln;
            k->run_slot = static_cast<std::int16_t>(p);
        } else {
            k->run_node = rn;
            k->run_slot = static_cast<std::int16_t>(p == m ? -1 : p - m - 1);
        }
    }
    return st;
}

// ---- Deletion -------------------------------------------------------------------

// Frees a node emptied by a merge (its page is released first).  Its empty
// count is journalled like every other change of a node: a roll-forward, and
// the check of a replay against the journal, must find what the node holds.
int free_node(char* pg, std::int64_t node) {
    set_used(pg, 0);
    int st = journal(pg, node, pg + ND_USED, 2, 20);
    dio_touch(node);
    int st2 = dio_pzdel(kop.keyfile, node);
    return st ? st : st2;
}

// Restores the fill of the nodes on the cursor's path after an entry left
// the node at `level` (held, page pg).
// Guarantees: every node it took with a hold is released; the node ends
// as the root, with mid_slot entries or more, or balanced with its sibling
// as far as one moved entry allows; merged-away nodes are back on the free
// chain.
int rebalance(int level, std::int64_t node, char* pg) {
    KEY_INFO* k = kop.curkey;
    key_path_ent* path = k->node_path;
    int sl = kop.slot_len, body = body_len();
    while (level > 0 && used_of(pg) < kop.mid_slot) {
        std::int64_t par = path[level - 1].node;
        char* pp;
        int st = get_node(par, &pp, 1, 436, 437);
        if (st) {
            dio_touch(node);
            return st;
        }
        int pu = used_of(pp);
        int s = path[level - 1].slot;
        bool node_left = s < pu;
        if (!node_left) s = pu - 1;
        std::int64_t ln = node_left ? node : child_at(pp, s);
        std::int64_t rn = node_left ? child_at(pp, s + 1) : node;
        std::int64_t sib = node_left ? rn : ln;
        char* sp = nullptr;
        if (s < 0 || s > pu || child_at(pp, node_left ? s : s + 1) != node || sib <= 0 ||
            sib == node || (st = get_node(sib, &sp, 1, 438, 439)) != 0) {
            dio_touch(node);
            dio_unget(par);
            return st ? st : dberr_code(DBE_KEYERR, 440, "");
        }
        if (used_of(sp) == 0) {
            dio_touch(node);
            dio_unget(par);
            dio_unget(sib);
            return dberr_code(DBE_KEYERR, 441, "");
        }
        path[level - 1].slot = static_cast<std::int16_t>(s);
        char* lp = node_left ? pg : sp;
        char* rp = node_left ? sp : pg;
        int x = used_of(lp), y = used_of(rp);
        char* sep = slot_at(pp, s);

        if (x + y + 1 >= kop.max_slots) {
            // Too many for one node: move one entry through the parent when
            // the counts differ by two or more.
            if (x + 1 < y) {
                set_used(lp, x + 1);
                std::memcpy(slot_at(lp, x) + SL_PREFIX, sep + SL_PREFIX, static_cast<size_t>(body));
                set_child(lp, x + 1, child_at(rp, 0));
                std::memcpy(sep + SL_PREFIX, slot_at(rp, 0) + SL_PREFIX, static_cast<size_t>(body));
                close_slots(rp, ND_SLOTS, 1);
                st = journal_node(lp, ln, 21);
                if (!st) st = journal(pp, par, sep + SL_PREFIX, body, 22);
                if (!st) st = journal(rp, rn, rp + ND_USED, 2, 23);
                if (!st) st = journal_node(rp, rn, 24);
            } else if (y + 1 < x) {
                open_slots(rp, ND_SLOTS, 1);
                set_child(rp, 0, child_at(lp, x));
                std::memcpy(slot_at(rp, 0) + SL_PREFIX, sep + SL_PREFIX, static_cast<size_t>(body));
                std::memcpy(sep + SL_PREFIX, slot_at(lp, x - 1) + SL_PREFIX,
                            static_cast<size_t>(body));
                set_used(lp, x - 1);
                st = journal_node(rp, rn, 25);
                if (!st) st = journal(pp, par, sep + SL_PREFIX, body, 26);
                if (!st) st = journal(lp, ln, lp + ND_USED, 2, 27);
            }
            dio_touch(ln);
            dio_touch(rn);
            dio_touch(par);
            return st;
        }

        if (level == 1 && pu == 1) {
            // The root's only two children fit into it: the tree loses a level.
            std::vector<char> sepbody(sep + SL_PREFIX, sep + SL_PREFIX + body);
            std::memcpy(pp + ND_SLOTS, lp + ND_SLOTS, static_cast<size_t>(x * sl + DBA_SIZE));
            std::memcpy(slot_at(pp, x) + SL_PREFIX, sepbody.data(), static_cast<size_t>(body));
            std::memcpy(slot_at(pp, x + 1), rp + ND_SLOTS, static_cast<size_t>(y * sl + DBA_SIZE));
            set_used(pp, x + y + 1);
            st = journal(pp, par, pp + ND_USED, 2, 16);
            if (!st) st = journal(pp, par, pp + ND_SLOTS, x * sl + DBA_SIZE, 17);
            if (!st) st = journal(pp, par, slot_at(pp, x), (y + 1) * sl + DBA_SIZE, 18);
            int st2 = free_node(lp, ln);
            int st3 = free_node(rp, rn);
            dio_touch(par);
            return st ? st : (st2 ? st2 : st3);
        }

        // Merge the left node into the right one and drop the separator.
        open_slots(rp, ND_SLOTS, x + 1);
        std::memcpy(rp + ND_SLOTS, lp + ND_SLOTS, static_cast<size_t>(x * sl + DBA_SIZE));
        std::memcpy(slot_at(rp, x) + SL_PREFIX, sep + SL_PREFIX, static_cast<size_t>(body));
        st = journal_node(rp, rn, 19);
        dio_touch(rn);
        int st2 = free_node(lp, ln);
        close_slots(pp, ND_SLOTS + s * sl, 1);
        if (!st) st = st2;
        if (!st) st = journal(pp, par, pp + ND_USED, node_span(used_of(pp)), 14);
        if (st) {
            dio_touch(par);
            return st;
        }
        --level;
        node = par;
        pg = pp;
    }
    return dio_touch(node);
}

// Removes the entry the cursor's path ends at.
// Guarantees: on success the entry is out of the tree (an inner one
// replaced by its successor) and the tree is rebalanced; no node stays held.
int delete_entry() {
    KEY_INFO* k = kop.curkey;
    key_path_ent* path = k->node_path;
    int level = k->level, sl = kop.slot_len;
    std::int64_t node = path[level].node;
    if (!node_allocated(node)) return dberr_code(DBE_KEYERR, 430, "");
    char* pg;
    int st = dio_get(node, &pg, 1);
    if (st) return st;
    int used = used_of(pg), p = path[level].slot;
    if (used < 1 || used > kop.max_slots || p < 0 || p >= used) {
        dio_unget(node);
        return dberr_code(DBE_KEYERR, 431, "");
    }
    std::int64_t right = child_at(pg, p + 1);
    if (right != NO_CHILD) {
        // An inner entry is replaced by its successor, which then leaves
        // its leaf.
        path[level].slot = static_cast<std::int16_t>(p + 1);
        int lv = level;
        std::int64_t n = right;
        char* lp = nullptr;
        for (;;) {
            ++lv;
            if (lv >= k->levels) {
                dio_unget(node);
                return dberr_code(DBE_KEYERR, 432, "");
            }
            path[lv].node = n;
            path[lv].slot = 0;
            if ((st = get_node(n, &lp, 0, 432, 433)) != 0) {
                dio_unget(node);
                return st;
            }
            std::int64_t c = child_at(lp, 0);
            if (c == NO_CHILD) break;
            n = c;
        }
        std::memcpy(slot_at(pg, p) + SL_PREFIX, slot_at(lp, 0) + SL_PREFIX,
                    static_cast<size_t>(body_len()));
        st = journal(pg, node, slot_at(pg, p) + SL_PREFIX, body_len(), 13);
        dio_touch(node);
        if (st) return st;
        level = lv;
        node = n;
        if ((st = get_node(node, &pg, 1, 434, 435)) != 0) return st;
        p = 0;
        used = used_of(pg);
        if (used < 1) {
            dio_unget(node);
            return dberr_code(DBE_KEYERR, 435, "");
        }
    }
    close_slots(pg, ND_SLOTS + p * sl, 1);
    st = journal(pg, node, pg + ND_USED, 2, 14);
    if (!st) st = journal(pg, node, slot_at(pg, p), (used - 1 - p) * sl + DBA_SIZE, 15);
    if (st) {
        dio_touch(node);
        return st;
    }
    return rebalance(level, node, pg);
}

// The cursor takes the value and address of the operation's entry.
void cursor_on(const char* v, DB_ADDR a) {
    KEY_INFO* k = kop.curkey;
    key_copy(kop.cfld, k->keyval, v);
    k->dba = a;
}

int path_levels(int max_slots) {
    const long double limit = 72057594037927936.0L;  // 2^56
    long double p = max_slots;
    int k = 1;
    while (k < 2 || p < limit) {
        p *= max_slots;
        ++k;
    }
    return 1 + k;
}

// The dictionary must leave room for what the tree code writes: a key
// slot holds child, prefix, key and address; a node holds every slot and
// the trailing child; compound components lie inside their key.
int check_key_field(int i, const DB_ENTRY& d, std::vector<char>& seen, int nkeys) {
    const FIELD_ENTRY& f = db_global.field_table[i];
    int kn = f.fd_keyno - d.key_offset;
    int kf = f.fd_keyfile;
    if (kn < 0 || kn >= nkeys || seen[static_cast<size_t>(kn)])
        return dberr_code(DBE_INCOMPAT, 707, "key number of field %d", i - d.fd_offset);
    seen[static_cast<size_t>(kn)] = 1;
    if (kf < d.ft_offset || kf >= d.ft_offset + d.Size_ft ||
        db_global.file_table[kf].ft_type != KEY_FILE)
        return dberr_code(DBE_INCOMPAT, 707, "key file of field %d", i - d.fd_offset);
    const FILE_ENTRY& fe = db_global.file_table[kf];
    if (f.fd_len < 0 || f.fd_len > KEY_MAXLEN || f.fd_len + SLOT_OVERHEAD > fe.ft_slsize ||
        fe.ft_slots < MIN_SLOTS || ND_SLOTS + fe.ft_slots * fe.ft_slsize + DBA_SIZE > fe.ft_pgsize)
        return dberr_code(DBE_INCOMPAT, 707, "key field %d does not fit its key file",
                          i - d.fd_offset);
    if (f.fd_type == COMKEY) {
        for (int e = f.fd_ptr; e < d.kt_offset + d.Size_kt && db_global.key_table[e].kt_key == i;
             ++e) {
            const KEY_ENTRY& ke = db_global.key_table[e];
            if (e < d.kt_offset || ke.kt_field < d.fd_offset ||
                ke.kt_field >= d.fd_offset + d.Size_fd || ke.kt_ptr < 0 ||
                ke.kt_ptr + db_global.field_table[ke.kt_field].fd_len > f.fd_len)
                return dberr_code(DBE_INCOMPAT, 707, "compound key field %d", i - d.fd_offset);
        }
    }
    return 0;
}

int check_key_fields() {
    for (int db = 0; db < db_global.no_of_dbs; ++db) {
        const DB_ENTRY& d = db_global.db_table[db];
        int nkeys = 0;
        for (int i = d.fd_offset; i < d.fd_offset + d.Size_fd; ++i)
            nkeys += db_global.field_table[i].fd_key != NOKEY;
        if (d.key_offset < 0 || d.key_offset + nkeys > db_global.key_total)
            return dberr_code(DBE_INCOMPAT, 707, "key numbers of database %d", db);
        std::vector<char> seen(static_cast<size_t>(nkeys), 0);
        for (int i = d.fd_offset; i < d.fd_offset + d.Size_fd; ++i) {
            if (db_global.field_table[i].fd_key == NOKEY) continue;
            int st = check_key_field(i, d, seen, nkeys);
            if (st) return st;
        }
    }
    return 0;
}

void free_cursor(KEY_INFO* k) {
    d_free(&k->node_path);
    d_free(&k->keyval);
}

// Lays out the lists of positioned cursors by key file after the cursor
// table changed (see key_task_state::positioned) and lists the cursors that
// stand somewhere now.
void index_cursors() {
    key_task_state& ks = db_global.key;
    d_free(&ks.file_first);
    d_free(&ks.positioned);
    d_free(&ks.positioned_n);
    ks.file_slots = 0;
    for (int i = 0; i < ks.count; ++i) ks.cursors[i].listed = 0;
    int files = 0;
    for (int i = 0; i < ks.count; ++i) files = std::max(files, ks.cursors[i].keyfile + 1);
    if (!ks.count || files <= 0) return;
    auto* first =
        static_cast<std::int32_t*>(d_calloc(static_cast<size_t>(files) + 1, sizeof(std::int32_t)));
    auto* positioned =
        static_cast<std::int16_t*>(d_calloc(static_cast<size_t>(ks.count), sizeof(std::int16_t)));
    auto* positioned_n =
        static_cast<std::int32_t*>(d_calloc(static_cast<size_t>(files), sizeof(std::int32_t)));
    if (!first || !positioned || !positioned_n) {
        d_free(&first);
        d_free(&positioned);
        d_free(&positioned_n);
        return;
    }
    // File f's list starts after the cursors of the files before it.
    for (int i = 0; i < ks.count; ++i)
        if (ks.cursors[i].keyfile >= 0) ++first[ks.cursors[i].keyfile + 1];
    for (int f = 0; f < files; ++f) first[f + 1] += first[f];
    ks.file_first = first;
    ks.file_slots = files;
    ks.positioned = positioned;
    ks.positioned_n = positioned_n;
    for (int i = 0; i < ks.count; ++i) {
        KEY_INFO& k = ks.cursors[i];
        if (k.state == KEY_ON || k.state == KEY_BETWEEN) set_positioned(&k, k.state);
    }
}

}  // namespace

// ---- Module interface ---------------------------------------------------------------------

void key_detail::key_copy(const FIELD_ENTRY* fld, char* dst, const char* src) {
    auto len = static_cast<size_t>(fld->fd_len);
    if (fld->fd_type == 'c' && fld->fd_dim[0] && !fld->fd_dim[1]) {
        size_t n = strnlen(src, len);
        std::memcpy(dst, src, n);
        std::memset(dst + n, 0, len - n);
    } else {
        std::memcpy(dst, src, len);
    }
}

// Guarantees: every key field of the open databases has a cursor (state 0,
// a path and a key buffer) and the key slot buffer fits the largest key slot;
// a failure frees the cursors this call made and leaves the table as it was.
int key_open() {
    ++key_tables_gen;
    key_task_state& ks = db_global.key;
    int st = check_key_fields();
    if (st) return st;
    int total = db_global.key_total;
    KEY_INFO* cur = ks.cursors;
    if (total > ks.count) {
        cur = static_cast<KEY_INFO*>(d_calloc(static_cast<size_t>(total), sizeof(KEY_INFO)));
        if (!cur) return dberr_code(DBE_NOMEMORY, 408, "");
        if (ks.count)
            std::memcpy(cur, ks.cursors, sizeof(KEY_INFO) * static_cast<size_t>(ks.count));
    }
    std::vector<int> made;
    int buf_size = ks.slot_buf_size;
    for (int i = 0; i < db_global.size_fd; ++i) {
        const FIELD_ENTRY& f = db_global.field_table[i];
        if (f.fd_key == NOKEY) continue;
        const FILE_ENTRY& fe = db_global.file_table[f.fd_keyfile];
        if (fe.ft_slsize > buf_size) buf_size = fe.ft_slsize;
        KEY_INFO& k = cur[f.fd_keyno];
        if (k.node_path) continue;
        k.levels = static_cast<std::int16_t>(path_levels(fe.ft_slots));
        k.node_path = static_cast<key_path_ent*>(
            d_calloc(static_cast<size_t>(k.levels), sizeof(key_path_ent)));
        k.keyval = static_cast<char*>(d_calloc(static_cast<size_t>(fe.ft_slsize), 1));
        k.level = 0;
        k.state = KEY_UNPOS;
        k.fldno = static_cast<std::int16_t>(i);
        k.keyfile = f.fd_keyfile;
        k.dba = 0;
        k.node_slot = -1;
        made.push_back(f.fd_keyno);
        if (!k.node_path || !k.keyval) {
            for (int n : made) free_cursor(&cur[n]);
            if (cur != ks.cursors) d_free(&cur);
            return dberr_code(DBE_NOMEMORY, 409, "");
        }
    }
    if (buf_size > ks.slot_buf_size) {
        char* nb = static_cast<char*>(d_calloc(static_cast<size_t>(buf_size), 1));
        if (!nb) {
            for (int n : made) free_cursor(&cur[n]);
            if (cur != ks.cursors) d_free(&cur);
            return dberr_code(DBE_NOMEMORY, 409, "");
        }
        d_free(&ks.slot_buf);
        ks.slot_buf = nb;
        ks.slot_buf_size = buf_size;
    }
    if (cur != ks.cursors) {
        d_free(&ks.cursors);
        ks.cursors = cur;
        ks.count = static_cast<std::int16_t>(total);
    }
    index_cursors();
    return db_status = 0;
}

int key_close(int dbn) {
    ++key_tables_gen;
    key_task_state& ks = db_global.key;
    ks.last_fldno = -1;
    if (dbn < 0) {
        for (int i = 0; i < ks.count; ++i) free_cursor(&ks.cursors[i]);
        d_free(&ks.cursors);
        d_free(&ks.slot_buf);
        ks.count = 0;
        ks.slot_buf_size = 0;
        index_cursors();
        return 0;
    }
    if (dbn >= db_global.no_of_dbs) return 0;
    const DB_ENTRY& d = db_global.db_table[dbn];
    int first = d.key_offset, n = 0;
    for (int i = d.fd_offset; i < d.fd_offset + d.Size_fd; ++i)
        n += db_global.field_table[i].fd_key != NOKEY;
    if (first < 0 || first + n > ks.count) return 0;
    for (int i = first; i < first + n; ++i) free_cursor(&ks.cursors[i]);
    // With no key fields open there is no cursor table to move within.
    if (ks.count - first - n > 0)
        std::memmove(ks.cursors + first, ks.cursors + first + n,
                     sizeof(KEY_INFO) * static_cast<size_t>(ks.count - first - n));
    ks.count = static_cast<std::int16_t>(ks.count - n);
    for (int i = first; i < ks.count; ++i) {
        ks.cursors[i].fldno = static_cast<std::int16_t>(ks.cursors[i].fldno - d.Size_fd);
        ks.cursors[i].keyfile = static_cast<std::int16_t>(ks.cursors[i].keyfile - d.Size_ft);
    }
    if (!ks.count) {
        d_free(&ks.cursors);
        d_free(&ks.slot_buf);
        ks.slot_buf_size = 0;
    }
    index_cursors();
    return 0;
}

void key_reset(int file) {
    key_task_state& ks = db_global.key;
    auto reset = [](KEY_INFO& k) {
        if (k.state == KEY_ON || k.state == KEY_BETWEEN) k.state = KEY_REBUILD;
        k.listed = 0;
    };
    if (ks.positioned != nullptr) {
        // Every cursor in state 1 or 2 is listed under its file.
        const bool all = file == db_global.size_ft;
        if (!all && (file < 0 || file >= ks.file_slots)) return;
        for (int f = all ? 0 : file; f < (all ? ks.file_slots : file + 1); ++f) {
            const std::int16_t* list = ks.positioned + ks.file_first[f];
            for (int j = 0; j < ks.positioned_n[f]; ++j) reset(ks.cursors[list[j]]);
            ks.positioned_n[f] = 0;
        }
        return;
    }
    for (int i = 0; i < ks.count; ++i) {
        KEY_INFO& k = ks.cursors[i];
        if (file == db_global.size_ft || k.keyfile == file) reset(k);
    }
}

key_setup_memo key_detail::kop_for{};

int key_init(int field) {
    ENGINE_STATE& g = db_global;
    if (kop_for.fldno == field && kop_for.task == Tarvotask.v && kop_for.gen == key_tables_gen &&
        kop_for.fields == g.field_table && kop_for.cursors == g.key.cursors &&
        kop_for.db == g.curr_db_table) {
        g.key.last_fldno = static_cast<std::int16_t>(field);
        dio_setdef(kop.keyfile);
        return 0;
    }
    kop_for.fldno = -1;
    kop_for.number = -1;
    const FIELD_ENTRY* f = db_global.field_table + field;
    if (f->fd_key == NOKEY) return dberr_code(DBE_NOTKEY, 410, "");
    const FILE_ENTRY& fe = db_global.file_table[f->fd_keyfile];
    kop.cfld = f;
    kop.fldno = field;
    kop.keyno = f->fd_keyno;
    kop.prefix = f->fd_keyno - db_global.curr_db_table->key_offset;
    kop.unique = f->fd_key == UNIQUE;
    kop.keyfile = f->fd_keyfile;
    kop.key_len = f->fd_len;
    kop.max_slots = fe.ft_slots;
    kop.slot_len = fe.ft_slsize;
    kop.mid_slot = fe.ft_slots / 2;
    kop.curkey = db_global.key.cursors + f->fd_keyno;
    key_cmp_setup(kop);
    db_global.key.last_fldno = static_cast<std::int16_t>(field);
    dio_setdef(f->fd_keyfile);
    kop_for = {Tarvotask.v, key_tables_gen, g.field_table, g.key.cursors, g.curr_db_table, field,
               -1};
    return 0;
}

int key_detail::key_cmp_kind(const FIELD_ENTRY* f) {
    if (f->fd_dim[0] == 0) {
        bool uns = (f->fd_flags & FD_UNSIGNED) != 0;
        switch (f->fd_type) {
        case 's': return f->fd_len >= 2 ? (uns ? KCMP_U16 : KCMP_I16) : KCMP_GENERAL;
        case 'i':
        case 'l': return f->fd_len >= 4 ? (uns ? KCMP_U32 : KCMP_I32) : KCMP_GENERAL;
        default: return KCMP_GENERAL;
        }
    }
    if (f->fd_type == 'c' && f->fd_dim[1] == 0) return KCMP_STRING;
    return KCMP_GENERAL;
}

void key_detail::key_cmp_setup(key_op& op) {
    const FIELD_ENTRY* f = op.cfld;
    op.cmp_kind = key_cmp_kind(f);
    op.nparts = 0;
    if (f->fd_type != COMKEY) return;
    // fldcmp's order of a compound key: its components in key-table order.
    const int self = static_cast<int>(f - db_global.field_table);
    for (int e = f->fd_ptr; e < db_global.size_kt && db_global.key_table[e].kt_key == self; ++e) {
        if (op.nparts == key_op::MAX_PARTS) {
            op.nparts = 0;  // too many to list: fldcmp walks them
            return;
        }
        const KEY_ENTRY& ke = db_global.key_table[e];
        const FIELD_ENTRY* comp = db_global.field_table + ke.kt_field;
        op.parts[op.nparts++] = {comp, ke.kt_ptr, key_cmp_kind(comp)};
    }
    op.cmp_kind = KCMP_COMPOUND;
}

int keycmp(const char* key_val, const char* slot, const DB_ADDR* dba) {
    return cmp_entry(key_val, slot, dba);
}

void key_found(DB_ADDR* dba) {
    KEY_INFO* k = kop.curkey;
    copy_short(k->keyval, slot_buf() + key_data, kop.key_len);
    k->dba = slot_addr(slot_buf());
    set_positioned(k, KEY_ON);
    if (dba) *dba = k->dba;
}

int key_locpos(const char* key_val, DB_ADDR* dba) {
    KEY_INFO* k = kop.curkey;
    int st = locate(key_val, *dba, *dba != 0, leaf_use::find);
    if (st < 0) return st;
    if (st == 0) {
        std::memcpy(k->keyval, slot_buf() + key_data, static_cast<size_t>(kop.key_len));
        k->dba = slot_addr(slot_buf());
        if (!*dba) *dba = k->dba;
    } else {
        // Remember the place by the searched value itself: the neighbour
        // in the leaf may be the entry after the place or another field's.
        key_copy(kop.cfld, k->keyval, key_val);
        k->dba = *dba;
    }
    return st;
}

// Guarantees: no node is left held; on success the cursor stands (state 3)
// on the first or last entry of the current field, else it is off the end.
int key_boundary(int kind, DB_ADDR* dba) {
    KEY_INFO* k = kop.curkey;
    if (kind == 0) {
        k->state = KEY_UNPOS;
        return 0;
    }
    bool first = kind == 3;
    int level = 0, matched = -1;
    std::int64_t node = 1;
    for (;;) {
        if (level >= k->levels) return dberr_code(DBE_KEYERR, 424, "");
        char* pg;
        int st = get_node(node, &pg, 0, 424, 425);
        if (st) return st;
        int used = used_of(pg);
        k->node_path[level].node = node;
        if (used == 0) {
            k->state = KEY_OFFEND;
            return DBS_NOTFOUND;
        }
        int i;
        if (first)
            for (i = 0; i < used && slot_prefix(slot_at(pg, i)) < kop.prefix; ++i) {
            }
        else
            for (i = used - 1; i >= 0 && slot_prefix(slot_at(pg, i)) > kop.prefix; --i) {
            }
        k->node_path[level].slot = static_cast<std::int16_t>(i);
        if (i >= 0 && i < used && slot_prefix(slot_at(pg, i)) == kop.prefix) {
            take_slot(slot_at(pg, i));
            matched = level;
        }
        std::int64_t child = child_at(pg, first ? i : i + 1);
        if (child == NO_CHILD) break;
        if (child == 0) return dberr_code(DBE_KEYERR, 425, "");
        ++level;
        node = child;
    }
    if (matched < 0) {
        k->state = KEY_OFFEND;
        return DBS_NOTFOUND;
    }
    k->level = static_cast<std::int16_t>(matched);
    key_found(dba);
    k->state = KEY_REBUILD;
    return 0;
}

namespace {

// The entry at position p of the leaf pg of the cursor's path becomes the
// cursor's: state 1 when it is one of the current field's, else off the end.
inline __attribute__((always_inline)) int settle_at(KEY_INFO* k, const char* pg, int p,
                                                    DB_ADDR* dba) {
    const char* s = slot_at(pg, p);
    take_slot(s);
    if (slot_prefix(s) == kop.prefix) {
        // key_found, from the node's slot itself.
        copy_short(k->keyval, s + key_data, kop.key_len);
        k->dba = slot_addr(s);
        set_positioned(k, KEY_ON);
        if (dba) *dba = k->dba;
        return 0;
    }
    k->state = KEY_OFFEND;
    return DBS_NOTFOUND;
}

// key_scan from the cursor's state; `got`: the node the cursor stands in,
// already got (and counted) by the caller at its cache slot, or null.
int scan_step(int direction, DB_ADDR* dba, char* got) {
    KEY_INFO* k = kop.curkey;
    bool next = direction == 1;
    if (k->state == KEY_UNPOS || k->state == KEY_OFFEND) return key_boundary(next ? 3 : 4, dba);
    if (k->state == KEY_REBUILD) {
        int st = locate(k->keyval, k->dba, true);
        if (st < 0) return st;
        if (k->state == KEY_OFFEND) return DBS_NOTFOUND;
    }
    key_path_ent* path = k->node_path;
    int level = k->level;
    if (k->state == KEY_ON && next) ++path[level].slot;
    char* pg = got;
    bool regained = got != nullptr;
    int st = 0;
    if (!got && (st = get_path_node(k, level, &pg, &regained, 416, 417)) != 0) return st;
    int used = used_of(pg), p = path[level].slot;
    if (p < 0 || p > used) return dberr_code(DBE_KEYERR, 417, "");
    std::int64_t child = child_at(pg, p);
    if (child == NO_CHILD) {
        if (next) {
            while (p >= used) {
                if (level == 0) {
                    k->state = KEY_OFFEND;
                    return DBS_NOTFOUND;
                }
                --level;
                if ((st = get_node(path[level].node, &pg, 0, 418, 419)) != 0) return st;
                used = used_of(pg);
                p = path[level].slot;
            }
        } else {
            path[level].slot = static_cast<std::int16_t>(--p);
            while (p < 0) {
                if (level == 0) {
                    k->state = KEY_OFFEND;
                    return DBS_NOTFOUND;
                }
                --level;
                if ((st = get_node(path[level].node, &pg, 0, 420, 421)) != 0) return st;
                used = used_of(pg);
                p = path[level].slot - 1;
                path[level].slot = static_cast<std::int16_t>(p);
            }
        }
    } else {
        do {
            if (child == 0) return dberr_code(DBE_KEYERR, 422, "");
            if (++level >= k->levels) return dberr_code(DBE_KEYERR, 423, "");
            if ((st = get_node(child, &pg, 0, 422, 423)) != 0) return st;
            used = used_of(pg);
            path[level].node = child;
            path[level].slot = static_cast<std::int16_t>(next ? 0 : used);
            child = child_at(pg, next ? 0 : used);
        } while (child != NO_CHILD);
        p = next ? 0 : used - 1;
        path[level].slot = static_cast<std::int16_t>(p);
    }
    if (p >= used) return dberr_code(DBE_KEYERR, 419, "");
    // The node the cursor now stands in was the last page found, unless
    // the step stayed in the node it found at the cursor's slot.
    if (!regained || level != k->level) k->node_slot = dio_last_place().slot;
    k->level = static_cast<std::int16_t>(level);
    // A scan mostly reads each record it steps on, and the records of a
    // leaf lie anywhere in the data file: the record a few entries ahead is
    // asked for now, so that its fetch overlaps the steps before it (on
    // entering a leaf, the ones before that as well).
    if (child == NO_CHILD && next)
        for (int i = p == 0 ? 1 : p + SCAN_AHEAD; i <= p + SCAN_AHEAD && i < used; ++i)
            prefetch_entry(pg, i);
    return settle_at(k, pg, p, dba);
}

}  // namespace

// Guarantees: no node is left held; the cursor moves to the neighbouring
// entry of the same key field (state 1) or goes off the end (state -1, 2).
int key_scan(int direction, DB_ADDR* dba) {
    return direction == 1 ? key_scan_next(dba) : scan_step(direction, dba, nullptr);
}

int key_scan_next(DB_ADDR* dba) {
    KEY_INFO* k = kop.curkey;
    if (k->state != KEY_ON) return scan_step(1, dba, nullptr);
    key_path_ent& at = k->node_path[k->level];
    char* pg = dio_regain(at.node, k->node_slot);
    if (pg == nullptr) return scan_step(1, dba, nullptr);
    const int used = used_of(pg);
    if (used <= 0 || used > kop.max_slots) return scan_step(1, dba, nullptr);
    // The step of a forward scan inside the leaf it stood in, the leaf at
    // the cache slot it was in: no climb, no descent.
    const int p = at.slot + 1;
    if (p <= 0 || p >= used || child_at(pg, p) != NO_CHILD) return scan_step(1, dba, pg);
    at.slot = static_cast<std::int16_t>(p);
    if (p + SCAN_AHEAD < used) prefetch_entry(pg, p + SCAN_AHEAD);
    return settle_at(k, pg, p, dba);
}

int key_insert(int field, const char* key_val, DB_ADDR dba) {
    int st = key_init(field);
    if (st) return st;
    st = locate(key_val, dba, true, leaf_use::insert);
    if (st == 0) return dberr_code(DBE_SYSERR, 426, "");
    if (st < 0) return st;
    // Every node the splits need is taken first: a failure then changes
    // nothing, rather than leaving half a split.
    if ((st = reserve_nodes()) == 0) {
        st = expand(key_val, dba, NO_CHILD);
        release_reserve();
    }
    cursor_on(key_val, dba);
    key_reset(kop.keyfile);
    return st;
}

int key_delete(int field, const char* key_val, DB_ADDR dba) {
    int st = key_init(field);
    if (st) return st;
    st = locate(key_val, dba, true, leaf_use::remove);
    if (st) return st;
    st = delete_entry();
    cursor_on(key_val, dba);
    key_reset(kop.keyfile);
    return st;
}
