// Inherited hyperlinks and the merge test, over the arrows of the arrow
// module and the version tree.
#include "hlinks/inherit/inherit.h"

#include <memory>

#include "hlinks/arrow/arrow.h"
#include "objects/branch/branch.h"
#include "base/frame/module.h"
#include "ks/hash.h"
#include "ks/pfm.h"
#include "ks/stg.h"
#include "objects/obj/obj.h"
#include "objects/objlist/objlist.h"
#include "objects/version/version.h"

namespace {

// The list under construction: freed when the search fails part way.
template <class S>
class node_list {
public:
    explicit node_list(db_handle* h) : h_(h) {}
    // Frees whatever chain is still held; after release() the head is null and nothing happens.
    ~node_list() {
        if (head != nullptr) db__hlink_free_inherited_hlinks<S>(h_, &head);
    }
    // A copy would hold the same chain and free it a second time.
    node_list(const node_list&) = delete;
    node_list& operator=(const node_list&) = delete;
    // Hands the chain to the caller, who frees it with db__hlink_free_inherited_hlinks. Clearing
    // the head keeps the destructor off it.
    db_inherited_hlink_t* release() {
        db_inherited_hlink_t* n = head;
        head = nullptr;
        return n;
    }
    db_inherited_hlink_t* head = nullptr;

private:
    db_handle* h_;
};

// The hyperlink type -> last node taken for it, of the nearest-only search.
class type_table {
public:
    type_table() : t_(hash_int_create(64, sizeof(db_inherited_hlink_t*))) {
        if (t_ == nullptr) DB_INTERNAL_ERROR();
    }
    ~type_table() { hash_delete_ht(&t_); }
    type_table(const type_table&) = delete;
    type_table& operator=(const type_table&) = delete;
    // The node slot of the type; *fresh when the type was not present.
    db_inherited_hlink_t** slot(tbs_dbid_t type, bool* fresh) {
        // Filled with the address of the slot inside the table, so what the caller writes through
        // the returned pointer is seen by the next lookup of that type.
        void* data = nullptr;
        const int present = hash_int_enter(t_, static_cast<long>(type), nullptr, &data);
        // A negative result is a failed entry, 0 a new type, anything else a type already present.
        if (present < 0 || data == nullptr) DB_INTERNAL_ERROR();
        *fresh = present == 0;
        return static_cast<db_inherited_hlink_t**>(data);
    }

private:
    hash_table* t_;
};

// Every arrow of the object in one direction and of the type, in batches of
// `batch`, reading again as long as a read came back full.
template <class S, class F>
void each_arrow(db_handle* h, tbs_dbid_t obj, int direction, tbs_dbid_t type, int batch, F&& take) {
    db_scoped_cursor walk(h);
    // Sized for DB_INHERIT_BATCH, so the batch argument must not exceed it.
    tbs_dbid_t arrows[DB_INHERIT_BATCH];
    int got = 0;
    do {
        db__hlink_next_obj_batch_arrows<S>(h, obj, direction, type, &walk.c, batch, 0, arrows,
                                           &got);
        // The callback runs while the cursor is open between reads.
        for (int i = 0; i < got; ++i) take(arrows[i]);
    } while (got == batch && walk.c != nullptr);
}

}  // namespace

// Walks from the version through its predecessors and puts a node in front of the list for each
// arrow taken, so the farthest version comes first in the result.
template <class S>
db_inherited_hlink_t* db__hlink_get_inherited_hlinks(db_handle* h, tbs_dbid_t version,
                                                     tbs_dbid_t stop, tbs_dbid_t hltype,
                                                     int nearest_only) {
    node_list<S> list(h);
    std::unique_ptr<type_table> table;
    // The table is needed just when several types compete. With one type given, the walk can
    // simply end at the first version that has an arrow.
    if (nearest_only != 0 && hltype == 0) table = std::make_unique<type_table>();
    tbs_dbid_t w = version;
    // The depth counts steps back: 0 for the starting version, 1 for its predecessor.
    for (std::int32_t depth = 0;; ++depth) {
        for (int direction : {1, 0}) {
            each_arrow<S>(h, w, direction, hltype, DB_INHERIT_BATCH, [&](tbs_dbid_t arrow) {
                db_arrow_info_t info{};
                db__hlink_get_arrow<S>(h, arrow, &info);
                db_inherited_hlink_t** last = nullptr;
                if (table != nullptr) {
                    bool fresh = false;
                    // Arrows of one type on the same version are all kept. If type 5 has two
                    // arrows at depth 0 and one at depth 2, the first two pass because the last
                    // node's version is still w, and the third is dropped.
                    last = table->slot(info.hltype_dbid, &fresh);
                    // A type met on a nearer version hides its older arrows.
                    if (!fresh && (*last == nullptr || (*last)->version != w)) return;
                }
                auto* node =
                    static_cast<db_inherited_hlink_t*>(stg_malloc(sizeof(db_inherited_hlink_t)));
                if (node == nullptr) DB_INTERNAL_ERROR();
                *node = {w, info.hltype_dbid, info.hlink_oid, depth, list.head};
                // Linked in at once, so a later failure frees this node with the rest.
                list.head = node;
                if (last != nullptr) *last = node;
            });
        }
        // Tested after both directions, so the nearest version contributes all its arrows of the
        // type.
        if (hltype != 0 && nearest_only != 0 && list.head != nullptr) break;
        // Tested after the arrows are collected, so the stop version is included. If it is not on
        // the path, the walk runs on until there is no predecessor.
        if (w == stop) break;
        tbs_dbid_t pred = 0;
        int checked_out = 0, same_branch = 0;
        db__ver_get_pred_ver<S>(h, w, &pred, &checked_out, &same_branch);
        if (pred == 0) break;
        w = pred;
    }
    return list.release();
}

template <class S>
void db__hlink_free_inherited_hlinks(db_handle* /*h*/, db_inherited_hlink_t** head) {
    // Asynchronous faults are held off while the chain is half freed and the head still points at
    // it. The matching enable must be reached, so no early return belongs in between.
    pfm_inhibit();
    for (db_inherited_hlink_t* n = *head; n != nullptr;) {
        // Read before the node is freed, as its memory is gone afterwards.
        db_inherited_hlink_t* next = n->next;
        stg_free(n);
        n = next;
    }
    *head = nullptr;
    pfm_enable();
}

// Answers 1 if the branch's latest version has a merge arrow to the target branch, if both are the
// same branch, or if the target grew out of that latest version. The arrow is set in the first
// case and stays 0 in the others.
template <class S>
int db__hlink_find_merge(db_handle* h, tbs_dbid_t merge_type, tbs_dbid_t branch, tbs_dbid_t target,
                         tbs_dbid_t* arrow) {
    *arrow = 0;
    const tbs_dbid_t latest = db__ver_get_latest_bra_ver<S>(h, branch, nullptr, nullptr);
    if (latest == 0) return 0;

    bool hit = false;
    bool have_checked_in = false;
    std::uint32_t best = 0;
    each_arrow<S>(h, latest, 1, merge_type, DB_MERGE_BATCH, [&](tbs_dbid_t a) {
        db_arrow_info_t info{};
        db__hlink_get_arrow<S>(h, a, &info);
        const tbs_dbid_t to = db__obj_oid_to_dbid<S>(h, &info.to_oid);
        // An arrow whose far end has no dbid here cannot be placed on a branch and is passed over.
        if (to == 0) return;
        // The far end must be a version before it is read as one below.
        switch (db__obj_get_obj_mtype<S>(h, to)) {
        case QIB_MTYPE_VERSION:
        case QIB_MTYPE_DO_VERSION:
        case QIB_MTYPE_DIR_VERSION: break;
        default: return;
        }
        tbs_dbid_t on = 0;
        std::int32_t number = 0;
        int checked_out = 0;
        db__ver_get_ver<S>(h, to, nullptr, &on, &number, nullptr, &checked_out);
        if (on != target) return;
        const bool checked_in = checked_out == 0;
        // Any arrow serves until a checked-in version is met; after that, just a checked-in one
        // with a higher number replaces it. Checked-out 7, checked-in 3, checked-in 5, checked-out
        // 8 leaves the arrow to 5.
        if (have_checked_in && !(checked_in && static_cast<std::uint32_t>(number) > best)) return;
        *arrow = a;
        hit = true;
        if (checked_in) {
            best = static_cast<std::uint32_t>(number);
            have_checked_in = true;
        }
    });
    if (hit) return 1;
    if (branch == target) return 1;

    // Did the target grow out of the latest version?  Walk up its parents
    // until the branch whose parent is B; a main branch ends the walk.
    for (tbs_dbid_t b = target;;) {
        tbs_dbid_t parent = 0, sprout = 0;
        db__bra_get_bra<S>(h, b, nullptr, &parent, &sprout, nullptr);
        if (sprout == 0) return 0;
        // Only a sprout from the latest version counts. If the latest is 12, a branch sprouted
        // from 12 answers 1 and one sprouted from 9 answers 0.
        if (parent == branch) return sprout == latest ? 1 : 0;
        b = parent;
    }
}

DB_DEFINE_BUILDS(db_inherited_hlink_t*, db__hlink_get_inherited_hlinks,
                 (db_handle * h, tbs_dbid_t version, tbs_dbid_t stop, tbs_dbid_t hltype,
                  int nearest_only),
                 (h, version, stop, hltype, nearest_only))
DB_DEFINE_BUILDS(void, db__hlink_free_inherited_hlinks,
                 (db_handle * h, db_inherited_hlink_t** head), (h, head))
DB_DEFINE_BUILDS(int, db__hlink_find_merge,
                 (db_handle * h, tbs_dbid_t merge_type, tbs_dbid_t branch, tbs_dbid_t target,
                  tbs_dbid_t* arrow),
                 (h, merge_type, branch, target, arrow))
