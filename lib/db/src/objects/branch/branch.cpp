// Branch records.
//
// Record (schema 80: 28, schema 54: 10; 24 bytes): dbid @0 (unique key),
// branch type @4, element @8, parent @12, sprout version @16, next-number
// counter @20 (int32).  Compound keys, ascending: sub-branch key (parent,
// type, dbid) and branch-type key (type, element, dbid).
#include "objects/branch/branch.h"

#include <vector>

#include "objects/checkout/checkout.h"
#include "base/core/cursor.h"
#include "base/core/engine_call.h"
#include "base/core/err.h"
#include "objects/dispatch/kinds.h"
#include "base/sys/objlock.h"
#include "objects/obj/obj.h"
#include "objects/obj/obj_steps.h"
#include "objects/objlist/objlist.h"
#include "objects/version/version.h"

namespace {

// Checkouts and versions read per batch while a branch is deleted.
constexpr int delete_batch = 32;

// Position of a sub-branch scan, kept in the cursor's state between calls. The parent stays fixed,
// while type and dbid move forward with each branch handed out, so the next call can seek straight
// back to that key.
struct sub_walk {
    tbs_dbid_t parent;
    tbs_dbid_t type;  // the last (type, dbid) returned
    tbs_dbid_t dbid;
};

// Position of a scan by type. The type, elem and elem_given fields hold the filter and stay fixed;
// the last two move. A separate elem_given is needed because last_elem also changes when no
// element was asked for.
struct named_walk {
    tbs_dbid_t type;
    tbs_dbid_t elem;
    int elem_given;
    tbs_dbid_t last_elem;  // the last (element, dbid) returned
    tbs_dbid_t last_dbid;
};

// Returns a copy of the record and leaves the engine on it. A later recwrite on the same engine
// takes no key, so the branch to be changed must be the last one read.
template <class S>
typename S::branch::record read_branch(db::eng& e, tbs_dbid_t branch) {
    return db::read_record<typename S::branch::record>(e, S::branch::dbid, branch);
}

// Moves the counter forward only, unless forced. With 7 stored, 8 is written, 7 returns without a
// write and 6 is an internal error; forced, 6 is written too.
template <class S>
void write_counter(db_handle* h, tbs_dbid_t branch, std::uint32_t number, bool force) {
    // The upper limit holds for forced writes as well, and is tested before the record is looked
    // up.
    if (number >= DB_BRA_NUM_LIMIT) DB_INTERNAL_ERROR();
    db::eng e(h);
    e.find_dbid(S::branch::dbid, branch);
    std::int32_t counter = 0;
    e.crread(S::branch::next_num, &counter);
    if (!force) {
        // The comparison is unsigned: a stored -1 would count as 4294967295 and refuse every
        // unforced number.
        if (number < static_cast<std::uint32_t>(counter)) DB_INTERNAL_ERROR();
        if (number == static_cast<std::uint32_t>(counter)) return;
    }
    const auto value = static_cast<std::int32_t>(number);
    e.crwrite(S::branch::next_num, &value);
}

}  // namespace

// Creates the branch with type 0. Giving it a type later through db__bra_set_type moves both
// compound keys, which db__bra_create_typed avoids.
template <class S>
void db__bra_create_obj(db_handle* h, tbs_dbid_t branch) {
    db__bra_create_typed<S>(h, branch, 0);
}

template <class S>
void db__bra_create_typed(db_handle* h, tbs_dbid_t branch, tbs_dbid_t type) {
    // The type is a component of both compound keys: stored at once, the
    // keys go in where they stay instead of being moved by a rewrite.
    typename S::branch::record rec{};
    // All other fields stay 0 from the initializer, so until db__bra_sprout_bra runs the branch is
    // filed under parent 0 and element 0.
    rec.dbid = branch;
    rec.type = type;
    db::eng(h).fillnew(S::branch::rec, &rec);
}

template <class S>
void db__bra_set_type(db_handle* h, tbs_dbid_t branch, tbs_dbid_t type) {
    // The type is a component of both compound keys: the record is
    // rewritten whole.
    db::eng e(h);
    auto rec = read_branch<S>(e, branch);
    if (rec.type == type) return;  // a new branch of type 0, or no change: no keys to move
    rec.type = type;
    e.recwrite(&rec);
}

// Returns 1 only if the version has a lock and that lock carries the no-sprout flag; an unlocked
// version gives 0 whatever the flags word holds.
template <class S>
int db__bra_sprout_locked(db_handle* h, tbs_dbid_t version) {
    db_lock_info_t info{};
    std::uint32_t flags = 0;
    const int locked = db__lock_get_lock_info<S>(h, version, &info, &flags);
    // The lock info is released on both outcomes; the flags were delivered in a separate word, so
    // they can still be tested afterwards.
    db__lock_free_lock_info<S>(h, &info);
    return locked && (flags & DB_LOCK_NO_SPROUT) != 0 ? 1 : 0;
}

// Places a branch in the tree. With version 0 the parent is the element itself: parent 40 gives
// elem 40, parent 40, sprout 0. Otherwise the parent is a branch whose element is inherited:
// parent 41 on element 40 with version 50 gives elem 40, parent 41, sprout 50.
template <class S>
void db__bra_sprout_bra(db_handle* h, tbs_dbid_t branch, tbs_dbid_t parent, tbs_dbid_t version) {
    db::eng e(h);
    tbs_dbid_t elem = parent;
    if (version != 0) {
        elem = read_branch<S>(e, parent).elem;
        if (db__bra_sprout_locked<S>(h, version)) DB_INTERNAL_ERROR();
    }
    // Read after the parent's record, so that the engine stands on the new branch when recwrite
    // runs.
    auto rec = read_branch<S>(e, branch);
    rec.elem = elem;
    rec.parent = parent;
    rec.sprout = version;
    // Element and parent are components of the compound keys, so the record is rewritten whole, as
    // in db__bra_set_type.
    e.recwrite(&rec);
}

template <class S>
void db__bra_get_bra(db_handle* h, tbs_dbid_t branch, tbs_dbid_t* elem, tbs_dbid_t* parent,
                     tbs_dbid_t* sprout, std::int32_t* next_num) {
    db::eng e(h);
    const auto rec = read_branch<S>(e, branch);
    if (elem != nullptr) *elem = rec.elem;
    if (parent != nullptr) *parent = rec.parent;
    if (sprout != nullptr) *sprout = rec.sprout;
    if (next_num != nullptr) *next_num = rec.next_num;
}

template <class S>
void db__bra_set_next_gen_num(db_handle* h, tbs_dbid_t branch, std::uint32_t number) {
    write_counter<S>(h, branch, number, false);
}

// With force 0 this behaves exactly like db__bra_set_next_gen_num; any other value lets the
// counter go back.
template <class S>
void db__bra_set_next_gen_num_force(db_handle* h, tbs_dbid_t branch, std::uint32_t number,
                                    int force) {
    write_counter<S>(h, branch, number, force != 0);
}

// Finds the lowest dbid among the parent's branches of this type, or 0. It seeks to (parent, type,
// 0), just before the wanted run, and steps once: with keys (40, 7, 12) and (40, 7, 15), parent 40
// and type 7 give 12.
template <class S>
tbs_dbid_t db__bra_lookup_sub_bra(db_handle* h, tbs_dbid_t parent, tbs_dbid_t type) {
    db::eng e(h);
    typename S::branch::sub_key_value at{parent, type, 0};
    if (e.keyfind(S::branch::sub_key, &at)) DB_INTERNAL_ERROR();  // no branch has dbid 0
    if (!e.keynext(S::branch::sub_key)) return 0;
    typename S::branch::sub_key_value found{};
    e.keyread(&found);
    // The step may land on another type or parent when the run is empty, so both are checked
    // before the dbid is used.
    return found.parent == parent && found.type == type ? found.dbid : 0;
}

// Lists the parent's branches by type, then dbid, in batches of up to n. Parent and start position
// are taken only when the cursor is null; later calls go by the cursor's state.
template <class S>
void db__bra_next_sub_bras(db_handle* h, tbs_dbid_t parent, db_cursor** cursor, int n,
                           tbs_dbid_t* out, int* count) {
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, 0);
        db_cursor_state<sub_walk>(*cursor) = {parent, 0, 0};
    }
    sub_walk& walk = db_cursor_state<sub_walk>(*cursor);
    *count = 0;
    // Nothing is read and the cursor stays open at its position, even if it was created just
    // above.
    if (n <= 0) return;
    db::eng e(h);
    typename S::branch::sub_key_value at{walk.parent, walk.type, walk.dbid};
    // The batch's engine calls under one inhibit.
    e.grouped([&] {
        e.keyfind(S::branch::sub_key, &at);  // the last one returned, or where it was
        while (*count < n) {
            if (!e.keynext(S::branch::sub_key)) break;
            typename S::branch::sub_key_value k{};
            e.keyread(&k);
            if (k.parent != walk.parent) break;
            walk.type = k.type;
            walk.dbid = k.dbid;
            out[(*count)++] = k.dbid;
        }
    });
    // A short batch means the run has ended. If exactly n were left, the cursor stays open and the
    // next call returns 0 branches and closes it.
    if (*count < n) db__cursor_close(h, cursor);
}

// Lists branches of one type by element, then dbid. Element 0 means all elements; otherwise only
// that element's branches are returned.
template <class S>
void db__bra_next_named_bras(db_handle* h, tbs_dbid_t type, tbs_dbid_t elem, db_cursor** cursor,
                             int n, tbs_dbid_t* out, int* count) {
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, 0);
        // Starting last_elem at the requested element makes the first seek (type, elem, 0), so the
        // branches of lower elements are skipped without being read.
        db_cursor_state<named_walk>(*cursor) = {type, elem, elem != 0 ? 1 : 0, elem, 0};
    }
    named_walk& walk = db_cursor_state<named_walk>(*cursor);
    *count = 0;
    if (n <= 0) return;
    db::eng e(h);
    typename S::branch::type_key_value at{walk.type, walk.last_elem, walk.last_dbid};
    e.keyfind(S::branch::type_key, &at);
    while (*count < n) {
        if (!e.keynext(S::branch::type_key)) break;
        typename S::branch::type_key_value k{};
        e.keyread(&k);
        // The key sorts by type, then element, so the first mismatch ends the run and nothing
        // further on can match.
        if (k.type != walk.type || (walk.elem_given && k.elem != walk.elem)) break;
        walk.last_elem = k.elem;
        walk.last_dbid = k.dbid;
        out[(*count)++] = k.dbid;
    }
    if (*count < n) db__cursor_close(h, cursor);
}

// Deletes the branch with its versions and checkouts. The whole list is gathered before the first
// deletion, so neither scan runs over records that are being removed; the branch record goes last.
template <class S>
void db__bra_delete_obj(db_handle* h, tbs_dbid_t branch) {
    db::eng e(h);
    const tbs_dbid_t elem = read_branch<S>(e, branch).elem;
    std::vector<tbs_dbid_t> doomed;
    tbs_dbid_t batch[delete_batch];
    int got = 0;
    // The element's checkouts on this branch: their versions are numbered
    // on no branch, so the branch walk below does not see them.
    db_cursor* c = nullptr;
    do {
        // This lists the element's checkouts on all its branches, hence the test of each one's
        // branch below.
        db__ckout_next_ckouts<S>(h, elem, 0, &c, delete_batch, batch, &got);
        for (int i = 0; i < got; ++i) {
            tbs_dbid_t on = 0;
            int flagged = 0;
            db__ver_get_ver<S>(h, batch[i], nullptr, &on, nullptr, nullptr, &flagged);
            // A version from the checkout list that is not flagged as checked out means
            // inconsistent records, and stops the deletion before anything has been removed.
            if (!flagged) DB_INTERNAL_ERROR();
            if (on == branch) doomed.push_back(batch[i]);
        }
    } while (c != nullptr);
    // The first loop ends only with a null cursor, so the same variable starts a fresh scan here.
    do {
        db__ver_next_bra_vers<S>(h, branch, &c, delete_batch, batch, &got);
        doomed.insert(doomed.end(), batch, batch + got);
    } while (c != nullptr);
    // Each version takes the branches sprouted from it, and so on down.
    for (tbs_dbid_t v : doomed) {
        if (db__obj_delete_obj<S>(h, v) != 0) DB_INTERNAL_ERROR();
    }
    // The record was read before the deletions; it is looked up again because disdel takes no key
    // and acts on the engine's current record.
    e.find_dbid(S::branch::dbid, branch);
    e.disdel();
}

template <class S>
void db__bra_next_objs(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int n, tbs_dbid_t* out,
                       int* count) {
    // The metatype comes from the caller on the first call.
    db__obj_require_kind(h, cursor, mtype, QIB_MTYPE_BRANCH);
    db__obj_next_objs_util<S>(h, QIB_MTYPE_BRANCH, S::branch::dbid, 0, cursor, n, out, count);
}

// These definitions provide the _80 and _54 functions that the registrations below refer to, so a
// new entry point needs its line here for both schemas.
DB_DEFINE_BUILDS(void, db__bra_create_obj, (db_handle * h, tbs_dbid_t branch), (h, branch))
DB_DEFINE_BUILDS(void, db__bra_create_typed,
                 (db_handle * h, tbs_dbid_t branch, tbs_dbid_t type), (h, branch, type))
DB_DEFINE_BUILDS(void, db__bra_set_type, (db_handle * h, tbs_dbid_t branch, tbs_dbid_t type),
                 (h, branch, type))
DB_DEFINE_BUILDS(int, db__bra_sprout_locked, (db_handle * h, tbs_dbid_t version), (h, version))
DB_DEFINE_BUILDS(void, db__bra_sprout_bra,
                 (db_handle * h, tbs_dbid_t branch, tbs_dbid_t parent, tbs_dbid_t version),
                 (h, branch, parent, version))
DB_DEFINE_BUILDS(void, db__bra_get_bra,
                 (db_handle * h, tbs_dbid_t branch, tbs_dbid_t* elem, tbs_dbid_t* parent,
                  tbs_dbid_t* sprout, std::int32_t* next_num),
                 (h, branch, elem, parent, sprout, next_num))
DB_DEFINE_BUILDS(void, db__bra_set_next_gen_num,
                 (db_handle * h, tbs_dbid_t branch, std::uint32_t number), (h, branch, number))
DB_DEFINE_BUILDS(void, db__bra_set_next_gen_num_force,
                 (db_handle * h, tbs_dbid_t branch, std::uint32_t number, int force),
                 (h, branch, number, force))
DB_DEFINE_BUILDS(tbs_dbid_t, db__bra_lookup_sub_bra,
                 (db_handle * h, tbs_dbid_t parent, tbs_dbid_t type), (h, parent, type))
DB_DEFINE_BUILDS(void, db__bra_next_sub_bras,
                 (db_handle * h, tbs_dbid_t parent, db_cursor** cursor, int n, tbs_dbid_t* out,
                  int* count),
                 (h, parent, cursor, n, out, count))
DB_DEFINE_BUILDS(void, db__bra_next_named_bras,
                 (db_handle * h, tbs_dbid_t type, tbs_dbid_t elem, db_cursor** cursor, int n,
                  tbs_dbid_t* out, int* count),
                 (h, type, elem, cursor, n, out, count))
DB_DEFINE_BUILDS(void, db__bra_delete_obj, (db_handle * h, tbs_dbid_t branch), (h, branch))
DB_DEFINE_BUILDS(void, db__bra_next_objs,
                 (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int n, tbs_dbid_t* out,
                  int* count),
                 (h, mtype, cursor, n, out, count))

// ---- The object dispatch and the utility entries ----------------------------------------------

DB_REGISTER_KIND(db::schema80, QIB_MTYPE_BRANCH, db::kind_create<db__bra_create_obj_80>,
                 db::kind_delete_always<db__bra_delete_obj_80>, db__bra_next_objs_80);
// Creation through the dispatch uses the untyped form, so such a branch starts with type 0.
DB_REGISTER_KIND(db::schema54, QIB_MTYPE_BRANCH, db::kind_create<db__bra_create_obj_54>,
                 db::kind_delete_always<db__bra_delete_obj_54>, db__bra_next_objs_54);
DB_REGISTER_OP(db::obj_step::bra_set_type, db__bra_set_type_80, db__bra_set_type_54);
DB_REGISTER_OP(db::obj_step::bra_create_typed, db__bra_create_typed_80, db__bra_create_typed_54);
