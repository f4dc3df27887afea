// Whether a lock on a listed object blocks the caller: one object's lock
// against its excepted users, the obsolete-lock rule of chmaster and the
// reference-count repair, the recovering replica that every lock blocks,
// the global types that local types stand for, and the report of a lock
// that blocks.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/query_frame.h"
#include "db/db.h"
#include "db/db_admin.h"
#include "ks/credutl_sid.h"
#include "ks/imsg.h"
#include "ks/stg.h"
#include "ks/sysutl_user.h"
#include "qib/acc_msgs.h"
#include "qib/branch.h"
#include "qib/caller.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/map_modes.h"
#include "qib/ob.h"
#include "qib/obj.h"
#include "qib/replica.h"
#include "qib/type.h"
#include "qib/utl.h"
#include "qib/utl_lock.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"

namespace {

constexpr qib_op_t OP_CHMASTER = 49;
constexpr int WK_THIS_REPLICA = 21;
constexpr qib_mtype_t MT_QIB = 1, MT_FILE_ELEM = 5, MT_BRANCH = 11, MT_POOL = 12;

// Kinds named by their name in messages.
bool named_kind(qib_mtype_t m) {
    // The metatypes whose object name acc_obj_refusal_name() looks up directly. Number 19 falls
    // between the ranges and is not one of them.
    return m == MT_POOL || (m >= 13 && m <= 18) || m == 20 || m == 24 || (m >= 27 && m <= 44);
}
// Kinds whose selector kind names them in messages.
bool selector_kind(qib_mtype_t m) {
    // Several selector kinds map to metatypes 28 and 33, so the metatype's own word could not tell
    // them apart.
    return m == 28 || m == 33 || (m >= 35 && m <= 42);
}

bool sid_is_someone(const credutl_sid_t& s) {
    // Both of these types stand for no definite identity, so neither may match an excepted user.
    return s.type != CREDUTL_SID_TYPE_NOBODY && s.type != CREDUTL_SID_TYPE_DONTCARE;
}

// Owns the lock information that obj_get_lock() fills and releases it on each way out of
// check_locked(). The held flag is set only after a successful read, so a failed one has nothing
// to release.
struct lock_record {
    qibinfo* qibh;
    qib_lock_info_t info{};
    bool held = false;
    ~lock_record() {
        if (held) ob_free_lock_info(qibh, &info);
    }
};

// Whether the object has a lock, asked first: reading the lock of an
// object without one is a failure that would abort the caller's
// transaction.
tbs_status_t has_lock(qibinfo* qibh, tbs_dbid_t obj, bool* locked) {
    *locked = false;
    qib_query::frame f(qibh, ACC_SUBSYS, "acc_check_locks_on_obj_genl", __FILE__);
    tbs_status_t st = f.start();
    if (st != TBS_STATUS_OK) return st;
    int any = 0;
    const int r = db_obj_check_locks(f.dbh(), &obj, 1, &any);
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    // The answer is stored only after the transaction has ended well; on a failure *locked stays
    // false.
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *locked = any != 0;
    return TBS_STATUS_OK;
}

// The check of an object known to have a lock.
tbs_status_t check_locked(qibinfo* qibh, tbs_dbid_t obj, int global, qib_op_t op,
                          const credutl_sid_credentials_t* sid, int quiet) {
    // The result is TBS_STATUS_OK when the lock doesn't stop this caller, ACC_ST_LOCKED when it
    // does, and another status when the check itself failed.
    lock_record lock{qibh};
    tbs_status_t st = obj_get_lock(qibh, obj, STG_AREA_HEAP, &lock.info);
    // The lock may have gone since it was asked for; the object then counts as unlocked.
    if (st == TBS_ST_NOT_FOUND) return TBS_STATUS_OK;
    if (st != TBS_STATUS_OK) return st;
    lock.held = true;
    int recovering = 0;
    // Asked before the exceptions, because in a recovering replica none of them holds: even a user
    // whom the lock excepts is blocked.
    if ((st = acc_check_recovering_lock(qibh, &recovering)) != TBS_STATUS_OK) return st;
    qib_mtype_t mtype = 0;
    if ((st = map_obj_get_mtype(qibh, obj, &mtype)) != TBS_STATUS_OK) return st;
    if (!recovering) {
        if (utl_lock_excludes_user(&lock.info, sid)) return TBS_STATUS_OK;
        // A nonzero flag marks an obsolete lock, which doesn't stop a change of mastership.
        if (op == OP_CHMASTER && lock.info.flag != 0) return TBS_STATUS_OK;
        // While reference counts are repaired, locks on metatypes 5 and 12 are passed over; locks
        // on other objects still block.
        if (map_is_fix_cntr_ign_locks(qibh) && (mtype == MT_FILE_ELEM || mtype == MT_POOL))
            return TBS_STATUS_OK;
    }
    // If the report fails, its status is returned in place of ACC_ST_LOCKED, so the caller sees a
    // failure and not a refusal.
    if (!quiet && (st = acc_report_lock_on_obj(qibh, obj, mtype, global, op, &lock.info,
                                               recovering)) != TBS_STATUS_OK)
        return st;
    return ACC_ST_LOCKED;
}

// A transaction open on qibh ended at every level while body runs on
// another qib, then started again at its level; the restart's failure
// wins over the body's status.
template <class F>
tbs_status_t with_trans_committed(qibinfo* qibh, qibinfo* other, F&& body) {
    int area = 0, intent = 0, level = 0, levels = 0;
    tbs_status_t st = map_get_curr_trans_info(qibh, &area, &intent, &level);
    if (st != TBS_STATUS_OK) return st;
    // Nothing needs ending when the body works on the same qib or no transaction is open here; the
    // body then runs as it is.
    if (other == qibh || level <= 0 || map_db_trans_in_progress(qibh) == 0) return body();
    if ((st = map_really_end_trans(qibh, &levels)) != TBS_STATUS_OK ||
        (st = map_set_half_trans_committed(qibh, 1)) != TBS_STATUS_OK)
        return st;
    // The status is kept and not returned at once, since the transaction has to be started again
    // even when the body failed.
    const tbs_status_t r = body();
    // All nested levels were ended together, so the restart goes back to the number that was
    // reported, say 3, and to the level noted earlier if that number is 0.
    st = map_restart_trans_at_level(qibh, area, intent, levels > 0 ? levels : level);
    return st != TBS_STATUS_OK ? st : r;
}

// The walk over the list: one read transaction of its own, the blocking
// objects recorded up to the limit.
struct walk {
    // With a limit of 0 the walk stops at the first blocking lock and lets the message be printed.
    // With a positive limit it prints nothing about locks, but records oids and counts them until
    // the limit is reached.
    qibinfo* qibh;
    qib_op_t op;
    const credutl_sid_credentials_t* sid;
    int limit;
    tbs_oid_t* oids;
    // Not null here: acc_check_locks_genl() puts a local variable in its place when the caller
    // gave none.
    int* count;
    db_handle* dbh = nullptr;
    // True while this walk's transaction is its own to abort. It is cleared before each end, so
    // fail() doesn't abort a transaction whose end was already tried.
    bool open = false;
    bool full = false;  // the limit was reached

    bool reporting() const { return limit > 0; }

    tbs_status_t fail(tbs_status_t st) {
        if (open) map_db_abort_trans(qibh, &dbh);
        open = false;
        return st;
    }
    // A blocking lock on dbid: with no limit the check ends with 1040 (the
    // transaction ended, since a refusal is no failure); with one, the oid
    // is recorded.
    tbs_status_t blocked(tbs_dbid_t dbid, bool* stop) {
        if (!reporting()) {
            *stop = true;
            // From here the transaction is given up whatever its end returns, so there is nothing
            // left to abort.
            open = false;
            const tbs_status_t st = map_db_end_trans(qibh, &dbh);
            return st != TBS_STATUS_OK ? st : ACC_ST_LOCKED;
        }
        // The oids are optional: with a null array the blocking locks are still counted.
        if (*count < limit && oids != nullptr) {
            const tbs_status_t st = map_obj_get_oid(qibh, dbid, &oids[*count]);
            if (st != TBS_STATUS_OK) {
                *stop = true;
                return fail(st);
            }
        }
        ++*count;
        // Tells run() to leave its loop. With a limit of 3 the third blocking lock sets it, after
        // its oid has gone into oids[2].
        if (*count >= limit) full = true;
        return TBS_STATUS_OK;
    }
    // The global type that the local type stands for, looked up with the
    // cache held: the look-up may commit, which would empty it.
    tbs_status_t global_of(tbs_dbid_t type, qibinfo** gqibh, tbs_dbid_t* gtype) {
        const int saved = acc_type_locked_count();
        const int flush = acc_get_flush_lock_cache();
        acc_set_flush_lock_cache(1);
        tbs_status_t st = type_find_gtype(qibh, type, gqibh, gtype);
        // Both settings are put back before the status is looked at, so a failed look-up leaves
        // them as they were.
        acc_set_flush_lock_cache(flush);
        acc_restore_type_locked_count(saved);
        // A privileged caller may go on when the global type can't be found; the null gqibh makes
        // run() pass over it. Others get the failure.
        if (st == TBS_ST_NOT_FOUND && qib_caller_current()->privileged) {
            *gqibh = nullptr;
            *gtype = 0;
            st = TBS_STATUS_OK;
        }
        return st;
    }
    // Checks each listed object twice over: its own lock first, then the lock of the global type
    // it stands for, if there is one. A failure on the way goes through fail(), which aborts the
    // transaction.
    tbs_status_t run() {
        if ((st_ = map_db_start_trans(qibh, DB_AREA_OBJECTS, DB_INTENT_READ, &dbh)) !=
            TBS_STATUS_OK)
            return st_;
        open = true;
        int n = 0;
        const tbs_dbid_t* listed = acc_lock_objs(&n);
        // Copied before the loop, whose calls can commit and add types, so the walk doesn't depend
        // on the array that acc_lock_objs() returned.
        const std::vector<tbs_dbid_t> objs(listed, listed + n);
        int any = 0;
        // One question for the whole list. If nothing in it is locked the questions for single
        // objects are skipped, but global types are still looked at.
        const int r = db_obj_check_locks(dbh, objs.data(), n, &any);
        if (r != DB_OK)
            return fail(map_db_report_error_trace(qibh, r, ACC_SUBSYS, __FILE__, __LINE__));
        bool stop = false;
        for (const tbs_dbid_t obj : objs) {
            if (any) {
                // Asked in this walk's transaction; only a locked object's
                // lock is read.
                int one = 0;
                const int r = db_obj_check_locks(dbh, &obj, 1, &one);
                if (r != DB_OK)
                    return fail(map_db_report_error_trace(qibh, r, ACC_SUBSYS, __FILE__, __LINE__));
                const tbs_status_t st =
                    one ? check_locked(qibh, obj, 0, op, sid, reporting() ? 1 : 0) : TBS_STATUS_OK;
                if (st == ACC_ST_LOCKED) {
                    const tbs_status_t bst = blocked(obj, &stop);
                    if (stop) return bst;
                    // Even at the limit the walk leaves through the end of the transaction below,
                    // not by an abort.
                    if (full) break;
                } else if (st != TBS_STATUS_OK) {
                    return fail(st);
                }
            }
            // Types recorded by acc_add_type_obj() further down are not looked up again.
            if (acc_type_is_locked_checked(obj)) continue;
            qibinfo* gqibh = nullptr;
            tbs_dbid_t gtype = 0;
            tbs_status_t st = global_of(obj, &gqibh, &gtype);
            if (st != TBS_STATUS_OK) return fail(st);
            if (gqibh == nullptr || gtype == 0) continue;
            // The global type may be in another qib, so this one's transaction is ended around the
            // check. The argument 1 makes a report use the texts for global types.
            st = with_trans_committed(qibh, gqibh, [&] {
                return acc_check_locks_on_obj_genl(gqibh, gtype, 1, op, sid, reporting() ? 1 : 0);
            });
            // The transaction may have been ended and started again, so the old handle must not be
            // used for the next object.
            if (map_get_dbh(qibh, 0, 0, &dbh) != TBS_STATUS_OK) dbh = nullptr;
            if (st == ACC_ST_LOCKED) {
                // The local type is what gets recorded, although the lock is on its global type:
                // the oid is then one that the caller's own qib knows.
                const tbs_status_t bst = blocked(obj, &stop);
                if (stop) return bst;
                if (full) break;
                // A blocking global type is not remembered: a later check in
                // the same transaction must be stopped again.
                continue;
            }
            if (st != TBS_STATUS_OK) return fail(st);
            // Reached only when the global type doesn't block, so that only passed types are
            // skipped later.
            if ((st = acc_add_type_obj(obj)) != TBS_STATUS_OK) return fail(st);
        }
        open = false;
        const tbs_status_t st = map_db_end_trans(qibh, &dbh);
        if (st != TBS_STATUS_OK) return st;
        // With a limit, ACC_ST_LOCKED means that *count is at least 1. Without one, a blocking
        // lock has already returned from inside the loop.
        return reporting() && *count > 0 ? ACC_ST_LOCKED : TBS_STATUS_OK;
    }
    tbs_status_t st_ = TBS_STATUS_OK;
};

}  // namespace

const char* acc_op_long_text(qib_op_t op) {
    const char* t = op == 0 ? nullptr : utl_op_to_long_str(op);
    // Operation 0, or one without a long text, is described by the general text for modifying the
    // qib.
    return t != nullptr ? t : _acc_qib_msg_table.default_texts[ACC_MSG_MODIFY_QIB];
}

tbs_status_t acc_obj_refusal_name(qibinfo* qibh, tbs_dbid_t obj, qib_mtype_t mtype, int size,
                                  char* buf) {
    // The buffer needs room for at least the terminator, which is written next.
    if (size <= 0) return TBS_ST_EINVAL;
    buf[0] = '\0';
    if (named_kind(mtype)) return map_obj_get_name(qibh, obj, size, buf);
    if (mtype == MT_BRANCH) return branch_get_pname(qibh, obj, size, buf);
    if (mtype == MT_QIB) {
        const char* q = map_get_any_qib_name(qibh);
        std::snprintf(buf, static_cast<std::size_t>(size), "%s", q != nullptr ? q : "");
    }
    // Metatypes with no case above, such as 5, succeed with an empty name, and the report then
    // uses a text without one.
    return TBS_STATUS_OK;
}

// Tells whether the caller is one of the users the lock excepts. Names are turned into identities
// and compared with the user's alone; the caller's groups play no part.
bool utl_lock_excludes_user(const qib_lock_info_t* lock, const credutl_sid_credentials_t* sid) {
    if (lock == nullptr || sid == nullptr || lock->names == nullptr) return false;
    // A caller without a verified identity is no one's exception.
    if (!sid_is_someone(sid->user_sid)) return false;
    for (std::int32_t i = 0; i < lock->n; ++i) {
        // A name that can't be resolved is passed over, so it excepts no one and the names after
        // it are still tried.
        credutl_sid_t user{};
        if (lock->names[i] == nullptr || sysutl_user_to_usid(lock->names[i], 1, &user) != 0)
            continue;
        if (credutl_sid_eq(&user, &sid->user_sid)) return true;
    }
    return false;
}

tbs_status_t acc_check_recovering_lock(qibinfo* qibh, int* recovering) {
    *recovering = 0;
    int replicated = 0;
    tbs_status_t st = map_is_replicated(qibh, &replicated);
    // Without replicas there is no recovery to wait for: *recovering stays 0 and the status is OK.
    if (st != TBS_STATUS_OK || !replicated) return st;
    tbs_dbid_t self = 0;
    if ((st = map_get_wk_obj(qibh, WK_THIS_REPLICA, &self)) != TBS_STATUS_OK) return st;
    return replica_is_awaiting_recovery(qibh, self, recovering);
}

tbs_status_t acc_report_lock_on_obj(qibinfo* qibh, tbs_dbid_t obj, qib_mtype_t mtype, int global,
                                    qib_op_t op, const qib_lock_info_t* lock, int recovering) {
    char name[ACC_LOCK_NAME_MAX] = "";
    const tbs_status_t st = acc_obj_refusal_name(qibh, obj, mtype, sizeof name, name);
    if (st != TBS_STATUS_OK) return st;
    const bool have_name = name[0] != '\0';
    const char* what = acc_op_long_text(op);
    // Recovery blocks whatever the lock says, so this message names only the operation and leaves
    // out the object and the excepted users.
    if (recovering) {
        imsg_print(IMSG_ERROR, &_acc_qib_msg_table, ACC_MSG_LOCK_RECOVERING, what);
        return TBS_STATUS_OK;
    }
    const char* kind = nullptr;
    if (selector_kind(mtype)) {
        std::int32_t sel = 0;
        // A failure here is not passed on: kind stays null and the metatype's word is used below.
        if (obj_get_selector_kind(qibh, obj, &sel) == TBS_STATUS_OK && sel != 0)
            kind = utl_objsel_kind_to_str(sel);
    }
    if (kind == nullptr) kind = utl_mtype_to_str(mtype);
    if (kind == nullptr) kind = "?";
    const bool obsolete = lock != nullptr && lock->flag != 0;
    if (global) {
        const char* gq = map_get_any_qib_name(qibh);
        if (gq == nullptr) gq = "?";
        // Three choices pick one of eight texts: global or not, obsolete or not, named or not. The
        // print calls below must pass just the arguments of the chosen text; only the global ones
        // take the qib's name.
        const int index = obsolete ? (have_name ? ACC_MSG_LOCK_OBSOLETE_GLOBAL_NAMED
                                                : ACC_MSG_LOCK_OBSOLETE_GLOBAL)
                                   : (have_name ? ACC_MSG_LOCK_GLOBAL_NAMED : ACC_MSG_LOCK_GLOBAL);
        if (have_name)
            imsg_print(IMSG_ERROR, &_acc_qib_msg_table, index, kind, name, gq, what);
        else
            imsg_print(IMSG_ERROR, &_acc_qib_msg_table, index, kind, gq, what);
    } else {
        const int index = obsolete
                              ? (have_name ? ACC_MSG_LOCK_OBSOLETE_NAMED : ACC_MSG_LOCK_OBSOLETE)
                              : (have_name ? ACC_MSG_LOCK_NAMED : ACC_MSG_LOCK);
        if (have_name)
            imsg_print(IMSG_ERROR, &_acc_qib_msg_table, index, kind, name, what);
        else
            imsg_print(IMSG_ERROR, &_acc_qib_msg_table, index, kind, what);
    }
    if (lock != nullptr && lock->n > 0 && lock->names != nullptr) {
        std::string users;
        // Each name is added whole after a space, or the list ends. If the room were 10, "ann" and
        // "bob" would need 9 with the terminator and fit; "al" would then need 12 and be left out.
        for (std::int32_t i = 0; i < lock->n; ++i) {
            const char* u = lock->names[i] != nullptr ? lock->names[i] : "";
            // The text keeps its terminator within the room.
            if (users.size() + 1 + std::strlen(u) + 1 > static_cast<std::size_t>(ACC_LOCK_NAME_MAX))
                break;
            users += ' ';
            users += u;
        }
        if (!users.empty())
            imsg_print(IMSG_ERROR, &_acc_qib_msg_table, ACC_MSG_LOCK_EXCEPT_USERS, users.c_str());
    }
    return TBS_STATUS_OK;
}

tbs_status_t acc_check_locks_on_obj_genl(qibinfo* qibh, tbs_dbid_t obj, int global, qib_op_t op,
                                         const credutl_sid_credentials_t* sid, int quiet) {
    // The has_lock() question comes first because obj_get_lock() on an object without a lock would
    // abort the caller's transaction. An unlocked object returns OK here.
    bool locked = false;
    const tbs_status_t st = has_lock(qibh, obj, &locked);
    if (st != TBS_STATUS_OK || !locked) return st;
    return check_locked(qibh, obj, global, op, sid, quiet);
}

tbs_status_t acc_check_locks_on_obj(qibinfo* qibh, tbs_dbid_t obj, int global, qib_op_t op,
                                    const credutl_sid_credentials_t* sid) {
    return acc_check_locks_on_obj_genl(qibh, obj, global, op, sid, 0);
}

// Checks the objects that acc_lock_objs() lists. A limit of 0 asks for a plain yes or no with a
// message; a positive one collects up to that many blocking objects and requires count, while oids
// may be null.
tbs_status_t acc_check_locks_genl(qibinfo* qibh, qib_op_t op,
                                  const credutl_whole_credentials_t* creds, int limit,
                                  tbs_oid_t* oids, int* count) {
    if (limit > 0) {
        if (count == nullptr) {
            tbs_log_int_error(ACC_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_INVALID_ARGS, __FILE__,
                              __LINE__, nullptr, "acc_check_locks_genl");
            return TBS_ST_ERROR;
        }
        *count = 0;
    }
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // Replayed operations are not held up by locks, so the list isn't looked at.
    if (map_is_replaying(qibh)) return TBS_STATUS_OK;
    // Without credentials of its own, the check uses those of the current caller.
    if (creds == nullptr) creds = &qib_caller_current()->whole;
    credutl_sid_credentials_t sid{};
    credutl_init_sid_credentials(&creds->user_sid, &creds->group_sid, creds->count, creds->groups,
                                 &sid);
    int none = 0;
    // The walk keeps the address of sid and perhaps of none, so both locals must live until run()
    // returns. The values follow the order of the members; those left out take their defaults.
    walk w{qibh, op, &sid, limit, oids, count != nullptr ? count : &none};
    return w.run();
}

tbs_status_t acc_check_locks(qibinfo* qibh, qib_op_t op, const credutl_whole_credentials_t* creds) {
    // The limit of 0 ends the check at the first blocking lock, with its message printed.
    return acc_check_locks_genl(qibh, op, creds, 0, nullptr, nullptr);
}
