// Version records.
//
// Record (schema 80: 29, schema 54: 11; 32 bytes): dbid @0 (unique key),
// element @4, branch @8, number @12 (signed; -1 until appended), container
// @16, creation time @20 (seconds, microseconds: two signed 32-bit words),
// checked-out flag @28.  Branch-number key, ascending: (branch, number,
// dbid); the signed number puts a branch's checked-out versions (-1) ahead
// of its version 0, and versions on no branch share the prefix (0, -1).
#include "objects/version/version.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "objects/branch/branch.h"
#include "objects/checkout/checkout.h"
#include "objects/container/container.h"
#include "base/core/cursor.h"
#include "base/core/engine_call.h"
#include "base/core/err.h"
#include "base/core/handle.h"
#include "base/core/msgs.h"
#include "objects/dispatch/kinds.h"
#include "ks/imsg.h"
#include "objects/label/label.h"
#include "base/sys/sysrec.h"
#include "objects/obj/obj.h"
#include "objects/objlist/objlist.h"

namespace db::ver {

// Keeps one record per version and uses the key (branch, number, dbid) to number versions, find
// the latest or preceding one and list a branch in order. A version starts on no branch with
// number -1, may be flagged as checked out on a branch, and gets its number when it is appended
// there. The branch's counter and the version's number have to move together, so both are written
// in the same function. Writes go to the engine's current record, so a record is read or found
// again after calls that move that position. Walks keep their place in a cursor and close it at
// the end. The entry defined here starts empty and is called as the last step of an append.
constinit schema_op<void(db_handle*, tbs_dbid_t, tbs_dbid_t, tbs_dbid_t, std::int32_t)>
    attr_append_ver_to_bra{"attr_append_ver_to_bra", nullptr, nullptr};

}  // namespace db::ver

namespace {

// Sub-branches and labels read per batch while a version is deleted, and
// sub-branches per batch of the sprouted-branch walk.
constexpr int delete_batch = 16;
constexpr int sprouted_batch = 16;
// Labels per batch of the mod-master check.
constexpr int mod_master_batch = 32;

// Accepts the three version metatypes, which share this one record layout and these functions.
bool is_version_mtype(qib_mtype_t m) {
    return m == QIB_MTYPE_DIR_VERSION || m == QIB_MTYPE_DO_VERSION || m == QIB_MTYPE_VERSION;
}

// Cursor state of db__ver_next_bra_vers. It holds a key value rather than an engine position, so
// other engine calls between two batches cannot lose the place.
struct bra_vers_walk {
    tbs_dbid_t branch;
    std::int32_t num;  // the last (number, dbid) returned
    tbs_dbid_t dbid;
};

// Cursor state of db__ver_next_sprouted_bras. The version and its branch are looked up on the
// first call only; the position among the sub-branches is kept in the cursor's own sub-cursor.
struct sprouted_walk {
    tbs_dbid_t version;
    tbs_dbid_t branch;
    int started;  // the sub-branch walk (the sub-cursor) has begun
};

// Returns a copy and leaves the version's record current. A change to the copy reaches the
// database only through recwrite, with no other record made current in between.
template <class S>
typename S::version::record read_version(db::eng& e, tbs_dbid_t version) {
    return db::read_record<typename S::version::record>(e, S::version::dbid, version);
}

// The entry (branch, number) of the branch-number key, checked-out records
// included: its dbid with the key positioned on it and its record current,
// else 0.
template <class S>
tbs_dbid_t gen_num_to_dbid(db::eng& e, tbs_dbid_t branch, std::int32_t number) {
    // Dbid 0 sorts ahead of every real entry with this branch and number, so the search misses on
    // purpose and keynext lands on the first entry at or after it. Asked for (40, 3), it may land
    // on (40, 3, 912), which matches, or on (40, 5, 930), which means number 3 does not exist and
    // gives 0.
    typename S::version::branch_num_key_value at{branch, number, 0};
    if (e.keyfind(S::version::branch_num_key, &at)) DB_INTERNAL_ERROR();  // no dbid 0
    if (!e.keynext(S::version::branch_num_key)) return 0;
    typename S::version::branch_num_key_value k{};
    e.keyread(&k);
    return k.branch == branch && k.num == number ? k.dbid : 0;
}

// Strictly later: a time equal to the limit is not later, so a version created exactly at the
// as-of time still counts. Microseconds decide only when the seconds are equal.
bool later_than(const db_timeval& t, const tbs_timeval_t& limit) {
    if (t.sec != limit.tv_sec) return t.sec > limit.tv_sec;
    return t.usec > limit.tv_usec;
}

}  // namespace

// Fields not set here stay zero: no element, branch or container, time 0 and flag 0. The version
// is therefore keyed under (0, -1, dbid) until it is checked out or appended.
template <class S>
void db__ver_create_obj(db_handle* h, tbs_dbid_t version) {
    typename S::version::record rec{};
    rec.dbid = version;
    rec.num = DB_VER_UNNUMBERED;
    db::eng(h).fillnew(S::version::rec, &rec);
}

// Takes the number from the branch's counter and raises the counter by one: with the counter at 3,
// the version becomes number 3 and the counter 4. The container and the checked-out flag are
// carried over from the record as read; this function does not clear the flag.
template <class S>
void db__ver_append_ver_to_bra(db_handle* h, tbs_dbid_t version, tbs_dbid_t branch,
                               const tbs_timeval_t* ctime) {
    db::eng e(h);
    // One read of the branch: its record stays current for the counter write.
    const auto bra = db::read_record<typename S::branch::record>(e, S::branch::dbid, branch);
    const tbs_dbid_t elem = bra.elem;
    if (elem == 0) db::refuse(h);  // a branch not yet sprouted takes no versions
    const std::int32_t number = bra.next_num;
    // The latest-version search starts above the largest number, so
    // INT_MAX is never handed out (nor a number below 0).
    if (number < 0 || number == INT_MAX) db::refuse(h);
    const std::int32_t next = number + 1;
    // Has to come before read_version below, which makes the version's record current in place of
    // the branch's.
    e.crwrite(S::branch::next_num, &next);
    auto rec = read_version<S>(e, version);
    rec.elem = elem;
    rec.branch = branch;
    rec.num = number;
    rec.ctime = ctime != nullptr ? db_timeval{ctime->tv_sec, ctime->tv_usec} : db_timeval{};
    e.recwrite(&rec);
    // Called after the record is written, because the receiver is promised the element, branch and
    // number that the record now holds.
    db::ver::attr_append_ver_to_bra(h, version, elem, branch, number);
}

// Walks the branch from its highest number down and stops at the first version that is not checked
// out and not later than as_of. With versions 0, 1 and 2 created at 10, 20 and 30 and as_of 25,
// version 2 is passed over, *is_latest becomes 0 and version 1 is returned. The order is by
// number, not by time. If nothing qualifies, the result and *number are both 0, so test the dbid
// and not the number.
template <class S>
tbs_dbid_t db__ver_get_latest_bra_ver_modified(db_handle* h, tbs_dbid_t branch,
                                               const tbs_timeval_t* as_of, int* is_latest,
                                               std::int32_t* number) {
    db::eng e(h);
    // Above every entry of the branch: no dbid reaches 0xffffffff.
    typename S::version::branch_num_key_value at{branch, INT_MAX, 0xffffffffu};
    if (e.keyfind(S::version::branch_num_key, &at)) DB_INTERNAL_ERROR();
    int latest = 1;
    tbs_dbid_t found = 0;
    std::int32_t found_num = 0;
    while (e.keyprev(S::version::branch_num_key)) {
        typename S::version::branch_num_key_value k{};
        e.keyread(&k);
        // The key holds all branches one after another, so a different branch means this one is
        // exhausted.
        if (k.branch != branch) break;
        typename S::version::record rec{};
        e.recread(&rec);
        // A checked-out version is skipped without clearing latest: only a version passed over for
        // its time makes the answer not the latest.
        if (rec.checked_out != 0) continue;
        if (as_of != nullptr && later_than(rec.ctime, *as_of)) {
            latest = 0;
            continue;
        }
        found = rec.dbid;
        found_num = rec.num;
        break;
    }
    if (is_latest != nullptr) *is_latest = latest;
    if (number != nullptr) *number = found_num;
    return found;
}

template <class S>
tbs_dbid_t db__ver_get_latest_bra_ver(db_handle* h, tbs_dbid_t branch, const tbs_timeval_t* as_of,
                                      int* is_latest) {
    return db__ver_get_latest_bra_ver_modified<S>(h, branch, as_of, is_latest, nullptr);
}

template <class S>
tbs_dbid_t db__ver_gen_num_to_dbid(db_handle* h, tbs_dbid_t branch, std::int32_t number) {
    db::eng e(h);
    const tbs_dbid_t dbid = gen_num_to_dbid<S>(e, branch, number);
    if (dbid == 0) return 0;
    std::int32_t flagged = 0;
    // Reads from the record that gen_num_to_dbid left current, so no other engine call may come
    // between the two.
    e.crread(S::version::checked_out, &flagged);
    return flagged != 0 ? 0 : dbid;
}

// The cases are tested in order: checked out, on no branch, number 0, then a step back in the key.
// The checked-out test must come first, since such a version has number -1 and its predecessor is
// held by its checkout, not by the key order.
template <class S>
void db__ver_get_pred_ver(db_handle* h, tbs_dbid_t version, tbs_dbid_t* pred, int* checked_out,
                          int* same_branch) {
    db::eng e(h);
    const auto rec = read_version<S>(e, version);
    *same_branch = 1;
    *checked_out = rec.checked_out != 0 ? 1 : 0;
    if (rec.checked_out != 0) {
        db__ckout_get_ckout<S>(h, version, nullptr, pred, nullptr, nullptr, nullptr, nullptr);
        return;
    }
    if (rec.branch == 0) {
        // A new version is on no branch: nothing precedes it.
        *pred = 0;
        *same_branch = 0;
        return;
    }
    // Used when nothing lower is left on the branch: the predecessor is then the version the
    // branch was sprouted from, which lies on another branch.
    auto sprout = [&] {
        db__bra_get_bra<S>(h, rec.branch, nullptr, nullptr, pred, nullptr);
        *same_branch = 0;
    };
    if (rec.num == 0) return sprout();
    // The version's own full key, so the search must hit; a miss means that key and record
    // disagree. The entry before it is the next lower number still present: with 0, 1 and 4 on the
    // branch, the predecessor of 4 is 1. If 0 and 1 are gone, the step back meets a checked-out
    // entry (-1) or another branch, and the sprout version is used.
    typename S::version::branch_num_key_value at{rec.branch, rec.num, version};
    if (!e.keyfind(S::version::branch_num_key, &at)) DB_INTERNAL_ERROR();
    if (e.keyprev(S::version::branch_num_key)) {
        typename S::version::branch_num_key_value k{};
        e.keyread(&k);
        // Numbers deleted in between are passed over.
        if (k.branch == rec.branch && k.num >= 0) {
            *pred = k.dbid;
            return;
        }
    }
    sprout();
}

// Sets the element along with the branch so that the two agree; branch 0 clears both. The number
// is left as it is, and any nonzero flag is stored as 1.
template <class S>
void db__ver_flag_ckout_ver(db_handle* h, tbs_dbid_t version, tbs_dbid_t branch, int flag) {
    tbs_dbid_t elem = 0;
    // Done before the version is read, so that nothing moves the current record between
    // read_version and recwrite.
    if (branch != 0) db__bra_get_bra<S>(h, branch, &elem, nullptr, nullptr, nullptr);
    db::eng e(h);
    auto rec = read_version<S>(e, version);
    rec.elem = elem;
    rec.branch = branch;
    rec.checked_out = flag != 0 ? 1 : 0;
    e.recwrite(&rec);
}

template <class S>
void db__ver_get_ver(db_handle* h, tbs_dbid_t version, tbs_dbid_t* elem, tbs_dbid_t* branch,
                     std::int32_t* number, tbs_dbid_t* container, int* checked_out) {
    db::eng e(h);
    const auto rec = read_version<S>(e, version);
    if (elem != nullptr) *elem = rec.elem;
    if (branch != nullptr) *branch = rec.branch;
    if (number != nullptr) *number = rec.num;
    if (container != nullptr) *container = rec.container;
    if (checked_out != nullptr) *checked_out = rec.checked_out != 0 ? 1 : 0;
}

template <class S>
void db__ver_get_ctime(db_handle* h, tbs_dbid_t version, tbs_timeval_t* ctime) {
    db::eng e(h);
    const auto rec = read_version<S>(e, version);
    ctime->tv_sec = rec.ctime.sec;
    ctime->tv_usec = rec.ctime.usec;
}

// The new time takes effect in later as-of searches, which compare this field; number and key
// order do not change.
template <class S>
void db__ver_set_ctime(db_handle* h, tbs_dbid_t version, const tbs_timeval_t* ctime) {
    db::eng e(h);
    auto rec = read_version<S>(e, version);
    rec.ctime = {ctime->tv_sec, ctime->tv_usec};
    e.recwrite(&rec);
}

template <class S>
void db__ver_set_container(db_handle* h, tbs_dbid_t version, tbs_dbid_t container) {
    db::eng e(h);
    e.find_dbid(S::version::dbid, version);
    tbs_dbid_t old = 0;
    e.crread(S::version::container, &old);
    // Setting the same container again changes nothing, so neither reference is touched.
    if (old == container) return;
    // Written while the version's record is still current; the reference calls below work on
    // containers and may move that position.
    e.crwrite(S::version::container, &container);
    if (old != 0) db__container_drop_ref<S>(h, old);
    if (container != 0) db__container_add_ref<S>(h, container);
}

// Moves the latest version to a higher number and the counter just past it. With the latest
// version at 5 and the counter at 6, a request for 9 gives version 9 and counter 10, a request for
// 5 returns at once, and a request for 4 is refused. Numbers skipped this way stay unused, and the
// walks and the predecessor search step over such gaps.
template <class S>
void db__ver_set_gen_num(db_handle* h, tbs_dbid_t version, std::int32_t number) {
    db::eng e(h);
    auto rec = read_version<S>(e, version);
    // Only the latest version of a branch, not checked out, takes a number,
    // and never one below the branch's counter: a request that breaks this
    // is refused before anything is written.
    if (rec.checked_out != 0) db::refuse(h);
    if (number == rec.num) return;
    if (db__ver_get_latest_bra_ver<S>(h, rec.branch, nullptr, nullptr) != version) db::refuse(h);
    e.find_dbid(S::branch::dbid, rec.branch);
    std::int32_t counter = 0;
    e.crread(S::branch::next_num, &counter);
    if (counter > number) db::refuse(h);
    // The counter becomes number + 1, which must stay a number.
    if (number == INT_MAX) db::refuse(h);
    const std::int32_t next = number + 1;
    e.crwrite(S::branch::next_num, &next);
    // Read again because the latest-version search and the branch lookup moved the current record;
    // recwrite would otherwise not write to this version.
    rec = read_version<S>(e, version);
    rec.num = number;
    e.recwrite(&rec);
}

// Goes through the version's labels and stops at the first whose type has the mod-master flag and
// a master other than this replica. With the handle's check turned off it returns 0 without
// reading anything.
template <class S>
int db__ver_check_mod_master(db_handle* h, tbs_dbid_t version) {
    if (h->mod_master_check == 0) return 0;
    // This replica's dbid is read once and then kept on the handle, so later checks on the same
    // handle skip the lookup.
    if (h->replica_known == 0) {
        db__misc_access_this_replica_dbid<S>(h, 0, &h->replica_dbid);
        h->replica_known = 1;
    }
    db_cursor* c = nullptr;
    tbs_dbid_t types[mod_master_batch];
    int got = 0;
    do {
        db__label_next_ver_labels<S>(h, version, &c, mod_master_batch, types, &got);
        for (int i = 0; i < got; ++i) {
            std::uint32_t info = 0;
            db__obj_get_obj<S>(h, types[i], nullptr, nullptr, nullptr, nullptr, &info);
            if ((info & DB_OBJ_INFO_MOD_MASTER) != 0 &&
                db__obj_get_obj_master<S>(h, types[i]) != h->replica_dbid) {
                // The label walk closes its cursor only when it reaches the end, so leaving early
                // has to close it here.
                db__cursor_close(h, &c);
                return 1;
            }
        }
    } while (c != nullptr);
    return 0;
}

// Removes what depends on the version before the record itself: sprouted branches, labels,
// checkout, container reference, then the record. The earlier steps look things up by this
// version's dbid, so the record must go last.
template <class S>
void db__ver_delete_obj(db_handle* h, tbs_dbid_t version) {
    if (h->mod_master_check != 0 && db__ver_check_mod_master<S>(h, version) != 0) {
        // Only a verified privileged synchronisation client may remove a
        // version another replica has locked.
        const bool sync = h->client_name.find("sync") != std::string::npos;
        if (!sync || h->privileged_caller == 0) {
            imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_MODMASTER_LOCKED,
                       h->client_name.c_str());
            db__err_abort_call();
        }
    }
    tbs_dbid_t branch = 0;
    db__ver_get_ver<S>(h, version, nullptr, &branch, nullptr, nullptr, nullptr);
    tbs_dbid_t batch[delete_batch];
    int got = 0;
    db_cursor* c = nullptr;
    if (branch != 0) {
        // Collected in full before any is deleted, so the deletions do not change the list of
        // sub-branches while the cursor is still walking it.
        std::vector<tbs_dbid_t> sprouted;
        do {
            db__bra_next_sub_bras<S>(h, branch, &c, delete_batch, batch, &got);
            for (int i = 0; i < got; ++i) {
                tbs_dbid_t from = 0;
                db__bra_get_bra<S>(h, batch[i], nullptr, nullptr, &from, nullptr);
                // The walk lists every sub-branch of the version's branch, including those
                // sprouted from its other versions, which must stay.
                if (from == version) sprouted.push_back(batch[i]);
            }
        } while (c != nullptr);
        for (tbs_dbid_t b : sprouted) {
            if (db__obj_delete_obj<S>(h, b) != 0) DB_INTERNAL_ERROR();
        }
    }
    // The cursor is null here, whether the branch loop ran to its end or was skipped, so the label
    // walk starts fresh with the same variable.
    do {
        db__label_next_ver_labels<S>(h, version, &c, delete_batch, batch, &got);
        for (int i = 0; i < got; ++i) db__label_remove_label<S>(h, batch[i], version);
    } while (c != nullptr);
    db::eng e(h);
    // Read only now, after the branch and label removals. The copy stays valid for both tests
    // below, even when the checkout or container call moves the current record.
    const auto rec = read_version<S>(e, version);
    if (rec.checked_out != 0) db__ckout_delete_ckout<S>(h, version);
    if (rec.container != 0) db__container_drop_ref<S>(h, rec.container);
    // The checkout and container calls may have left another record current, and disdel deletes
    // whatever is current, so the version is found again first.
    e.find_dbid(S::version::dbid, version);
    e.disdel();
}

template <class S>
void db__ver_next_bra_vers(db_handle* h, tbs_dbid_t branch, db_cursor** cursor, int n,
                           tbs_dbid_t* out, int* count) {
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, 0);
        // Number -2 sorts below every entry of the branch, even the checked-out ones at -1, so the
        // first batch starts at the branch's beginning.
        db_cursor_state<bra_vers_walk>(*cursor) = {branch, -2, 0};
    }
    bra_vers_walk& walk = db_cursor_state<bra_vers_walk>(*cursor);
    *count = 0;
    if (n <= 0) return;
    db::eng e(h);
    typename S::version::branch_num_key_value at{walk.branch, walk.num, walk.dbid};
    // The batch's engine calls under one inhibit.
    e.grouped([&] {
        // The result is not needed: whether the last returned key is still there or has been
        // deleted since, keynext goes on to the first entry after it.
        e.keyfind(S::version::branch_num_key, &at);
        while (*count < n) {
            if (!e.keynext(S::version::branch_num_key)) break;
            typename S::version::branch_num_key_value k{};
            e.keyread(&k);
            if (k.branch != walk.branch) break;
            std::int32_t flagged = 0;
            e.crread(S::version::checked_out, &flagged);
            if (flagged != 0) continue;
            // Saved only for versions handed out. Checked-out entries passed before the first one
            // are simply passed again if the walk resumes from its start.
            walk.num = k.num;
            walk.dbid = k.dbid;
            out[(*count)++] = k.dbid;
        }
    });
    // A short batch means the end. A batch that is exactly full leaves the cursor open: four
    // versions read two at a time come as 2, 2 and then 0, and only the last call closes it.
    if (*count < n) db__cursor_close(h, cursor);
}

// Reads the sub-branches of the version's branch and keeps those whose sprout version is this one.
// Since many may be filtered out, it goes on reading until n are found or the sub-branches run
// out.
template <class S>
void db__ver_next_sprouted_bras(db_handle* h, tbs_dbid_t version, db_cursor** cursor, int n,
                                tbs_dbid_t* out, int* count) {
    if (*cursor == nullptr) {
        tbs_dbid_t branch = 0;
        db__ver_get_ver<S>(h, version, nullptr, &branch, nullptr, nullptr, nullptr);
        *cursor = db__cursor_create(h, 0);
        db_cursor_state<sprouted_walk>(*cursor) = {version, branch, 0};
    }
    db_cursor* c = *cursor;
    sprouted_walk& walk = db_cursor_state<sprouted_walk>(c);
    *count = 0;
    if (n <= 0) return;
    // A version on no branch has sprouted nothing.
    bool ended = walk.branch == 0;
    while (!ended && *count < n) {
        // Never more than the room left, so nothing is read twice or lost.
        tbs_dbid_t batch[sprouted_batch];
        int got = 0;
        // The limit matters because every branch read might match: with n 20 and 3 found so far,
        // 17 places are left and 16 are asked for; with 10 found, only 10 are.
        db__bra_next_sub_bras<S>(h, walk.branch, &c->sub, std::min(sprouted_batch, n - *count),
                                 batch, &got);
        walk.started = 1;
        for (int i = 0; i < got; ++i) {
            tbs_dbid_t from = 0;
            db__bra_get_bra<S>(h, batch[i], nullptr, nullptr, &from, nullptr);
            if (from == walk.version) out[(*count)++] = batch[i];
        }
        // The sub-walk sets its cursor to null at its end. If it is still open when out is full,
        // this cursor stays open too, and the next call may return none.
        ended = c->sub == nullptr;
    }
    if (ended) db__cursor_close(h, cursor);
}

template <class S>
void db__ver_next_objs(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int n, tbs_dbid_t* out,
                       int* count) {
    // Checked on the first call only; once a cursor exists, the metatype argument is no longer
    // tested here.
    if (*cursor == nullptr && !is_version_mtype(mtype)) db::refuse(h);
    db__obj_next_objs_util<S>(h, mtype, S::version::dbid, 1, cursor, n, out, count);
}

// These lines provide the per-schema forms of the templates above, such as the _80 and _54
// functions that the registrations below name. A changed signature must be changed here and in the
// header alike.
DB_DEFINE_BUILDS(void, db__ver_create_obj, (db_handle * h, tbs_dbid_t version), (h, version))
DB_DEFINE_BUILDS(void, db__ver_append_ver_to_bra,
                 (db_handle * h, tbs_dbid_t version, tbs_dbid_t branch, const tbs_timeval_t* ctime),
                 (h, version, branch, ctime))
DB_DEFINE_BUILDS(tbs_dbid_t, db__ver_get_latest_bra_ver,
                 (db_handle * h, tbs_dbid_t branch, const tbs_timeval_t* as_of, int* is_latest),
                 (h, branch, as_of, is_latest))
DB_DEFINE_BUILDS(tbs_dbid_t, db__ver_get_latest_bra_ver_modified,
                 (db_handle * h, tbs_dbid_t branch, const tbs_timeval_t* as_of, int* is_latest,
                  std::int32_t* number),
                 (h, branch, as_of, is_latest, number))
DB_DEFINE_BUILDS(tbs_dbid_t, db__ver_gen_num_to_dbid,
                 (db_handle * h, tbs_dbid_t branch, std::int32_t number), (h, branch, number))
DB_DEFINE_BUILDS(void, db__ver_get_pred_ver,
                 (db_handle * h, tbs_dbid_t version, tbs_dbid_t* pred, int* checked_out,
                  int* same_branch),
                 (h, version, pred, checked_out, same_branch))
DB_DEFINE_BUILDS(void, db__ver_flag_ckout_ver,
                 (db_handle * h, tbs_dbid_t version, tbs_dbid_t branch, int flag),
                 (h, version, branch, flag))
DB_DEFINE_BUILDS(void, db__ver_get_ver,
                 (db_handle * h, tbs_dbid_t version, tbs_dbid_t* elem, tbs_dbid_t* branch,
                  std::int32_t* number, tbs_dbid_t* container, int* checked_out),
                 (h, version, elem, branch, number, container, checked_out))
DB_DEFINE_BUILDS(void, db__ver_get_ctime, (db_handle * h, tbs_dbid_t version, tbs_timeval_t* ctime),
                 (h, version, ctime))
DB_DEFINE_BUILDS(void, db__ver_set_ctime,
                 (db_handle * h, tbs_dbid_t version, const tbs_timeval_t* ctime),
                 (h, version, ctime))
DB_DEFINE_BUILDS(void, db__ver_set_container,
                 (db_handle * h, tbs_dbid_t version, tbs_dbid_t container), (h, version, container))
DB_DEFINE_BUILDS(void, db__ver_set_gen_num,
                 (db_handle * h, tbs_dbid_t version, std::int32_t number), (h, version, number))
DB_DEFINE_BUILDS(int, db__ver_check_mod_master, (db_handle * h, tbs_dbid_t version), (h, version))
DB_DEFINE_BUILDS(void, db__ver_delete_obj, (db_handle * h, tbs_dbid_t version), (h, version))
DB_DEFINE_BUILDS(void, db__ver_next_bra_vers,
                 (db_handle * h, tbs_dbid_t branch, db_cursor** cursor, int n, tbs_dbid_t* out,
                  int* count),
                 (h, branch, cursor, n, out, count))
DB_DEFINE_BUILDS(void, db__ver_next_sprouted_bras,
                 (db_handle * h, tbs_dbid_t version, db_cursor** cursor, int n, tbs_dbid_t* out,
                  int* count),
                 (h, version, cursor, n, out, count))
DB_DEFINE_BUILDS(void, db__ver_next_objs,
                 (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int n, tbs_dbid_t* out,
                  int* count),
                 (h, mtype, cursor, n, out, count))

// ---- The object dispatch ---------------------------------------------------------------------

DB_REGISTER_KIND(db::schema80, QIB_MTYPE_VERSION, db::kind_create<db__ver_create_obj_80>,
                 db::kind_delete_always<db__ver_delete_obj_80>, db__ver_next_objs_80);
// Each schema is registered with functions built for its own record layout, so a change to the
// create, delete or listing entry has to be made for both.
DB_REGISTER_KIND(db::schema54, QIB_MTYPE_VERSION, db::kind_create<db__ver_create_obj_54>,
                 db::kind_delete_always<db__ver_delete_obj_54>, db__ver_next_objs_54);
