// Lock-manager client calls of the engine and the settings calls dt_lockmgr
// and dt_setkey.
#include "lmc.h"

#include <cstring>

#include "dbcall.h"
#include "dbint.h"
#include "lm.h"
#include "slot.h"

namespace {

bool in_use() {
    return db_global.db_lockmgr != 0;
}
lm_handle* handle() {
    return db_global.lk.lm_handle;
}

// A lock-manager failure goes through dberr and is returned; one on tables
// that were set up anew since the task logged in to them (lm_login_lost)
// is DBE_LMSYNC, reported by the new login (lm_relogin).
int result(int st) {
    if (st == 0) return 0;
    if (handle() && lm_login_lost(handle())) {
        db_global.lk.lost = 1;
        return db_status = DBE_LMSYNC;
    }
    return dberr(st < 0 ? st : DBE_SHMLM);
}

// Calls that need a login: without one there is no lock manager to ask,
// unless the last one was lost and a new one is due.
int no_login() {
    if (db_global.lk.lost) return db_status = DBE_LMSYNC;
    return dberr(DBE_NOLOCKMGR);
}

// A call that answers 0 at once when the task runs without the lock manager.
template <class F>
int when_in_use(F call) {
    if (!in_use()) return 0;
    if (!handle()) return no_login();
    return result(call(handle()));
}

// The calls that carry the task on: a lost login is replaced before the
// failure is returned, so that the task's next call works.  `again`: the
// call changes nothing that the new login lacks; it is made once more.
template <class F>
int carried_on(F call, bool again) {
    int st = call();
    if (st != DBE_LMSYNC) return st;
    st = lm_relogin();
    if (st == DBE_LMSYNC && again) return call();
    return st;
}

}  // namespace

bool lmc_login_lost() {
    if (!in_use()) return false;
    if (db_global.lk.lost) return true;
    return handle() && lm_login_lost(handle());
}

int lmc_login(const char* lockmgr, const char* userid, int* user_slot) {
    if (!in_use()) return 0;
    lm_login_info info{};
    info.quorl_path = lockmgr;
    info.user_id = userid;
    info.maxusers = db_global.tx.lm_maxusers;
    info.maxqueue = db_global.tx.lm_maxqueue;
    info.taf_fd = db_global.tx.taf_fd;
    info.taf_time = db_global.tx.taf_time;
    int slot = shm_login(&db_global.lk.lm_handle, info);
    if (slot < 0) return dberr(DBE_SYSERR);
    *user_slot = slot;
    return 0;
}

int lmc_logout(int user) {
    if (!handle()) return 0;
    // Tables that are gone hold nothing of this login to log out.
    int st = lm_login_lost(handle()) ? 0 : l_closeuser(handle(), user);
    int st2 = shm_close_lockmgr(&db_global.lk.lm_handle);
    db_global.lk.lm_handle = nullptr;
    if (st == 0 && st2 != 0) st = DBE_SYSERR;
    return result(st);
}

int lmc_dbopen(int user, unsigned char* req, std::size_t, unsigned char* reply,
               std::size_t reply_size) {
    return when_in_use([&](lm_handle* h) { return l_dbopen(h, user, req, reply, reply_size); });
}

int lmc_dbclose(int user, unsigned char* req, std::size_t) {
    return when_in_use([&](lm_handle* h) { return l_dbclose(h, user, req); });
}

int lmc_lock(int user, unsigned char* req, std::size_t, unsigned char* reply,
             std::size_t reply_size) {
    return carried_on(
        [&] {
            if (!handle()) return no_login();
            return result(l_lock(handle(), user, req, reply, reply_size));
        },
        false);
}

int lmc_free(int user, unsigned char* req, std::size_t) {
    return carried_on(
        [&] {
            if (!handle()) return no_login();
            return result(l_freelock(handle(), user, req));
        },
        false);
}

int lmc_trcommit(int user, const char* path) {
    return carried_on(
        [&] { return when_in_use([&](lm_handle* h) { return l_trcommit(h, user, path); }); },
        false);
}

int lmc_trend(int user) {
    return when_in_use([&](lm_handle* h) { return l_trend(h, user); });
}

// The user slot may change with a new login: these take the task's own.
int lmc_settime(int, int seconds) {
    return carried_on(
        [&] {
            return when_in_use(
                [&](lm_handle* h) { return l_settime(h, db_global.lk.lm_user, seconds); });
        },
        true);
}

int lmc_checkpoint(int) {
    return carried_on(
        [&] {
            return when_in_use(
                [&](lm_handle* h) { return l_force_chkpoint(h, db_global.lk.lm_user); });
        },
        true);
}

// A duty of the old tables (a recovery, a check, a checkpoint) ended with
// them: there is nothing to report to the new ones.
int lmc_recovered(int user) {
    return carried_on(
        [&] { return when_in_use([&](lm_handle* h) { return l_recovered(h, user); }); }, false);
}

int lmc_recovery_failed(int user) {
    return carried_on([&] { return when_in_use([&](lm_handle* h) { return l_recfail(h, user); }); },
                      false);
}

int dt_lockmgr(const char* name, int maxusers, int maxqueue, TASK* task) {
    DB_ENTER(NO_DB, task);
    if (db_global.db_open != 0) return dberr_code(DBE_DBOPEN, 399, "");
    if (name == nullptr) return dberr_code(DBE_INVPTR, 399, "");
    // A cut path would name another lock file, and two processes on one
    // database would then lock through different tables: refuse it.
    if (std::strlen(name) > PATHLEN - 1)
        return dberr_code(DBE_NAMELEN, 536, "filename %s is longer than %d characters", name,
                          PATHLEN - 1);
    std::memset(db_global.lockmgrn, 0, sizeof db_global.lockmgrn);
    std::memcpy(db_global.lockmgrn, name, std::strlen(name));
    db_global.tx.lm_maxusers = maxusers == 0 ? LM_DEFAULT_USERS : maxusers;
    db_global.tx.lm_maxqueue = maxqueue == 0 ? LM_DEFAULT_QUEUE : maxqueue;
    return db_status;
}

int dt_lockmgr(const char* name, int maxusers, int /*maxfiles*/, int maxqueue, TASK* task) {
    return dt_lockmgr(name, maxusers, maxqueue, task);
}

int dt_setkey(long field, const void* value, TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    int rec = 0, fld = 0;
    RECORD_ENTRY* rec_ptr = nullptr;
    FIELD_ENTRY* fld_ptr = nullptr;
    if (int st = nfld_check(field, &rec, &fld, &rec_ptr, &fld_ptr); st != 0) return st;
    if (fld_ptr->fd_key == NOKEY) return dberr_code(DBE_NOTKEY, 393, "");
    if (value == nullptr) return dberr_code(DBE_INVPTR, 393, "");
    llist* list = &db_global.sk_list;
    SK_ENTRY* entry = nullptr;
    ll_access(list);
    for (void** cell = ll_next(list); cell != nullptr; cell = ll_next(list)) {
        auto* e = static_cast<SK_ENTRY*>(*cell);
        if (e->sk_fld == fld) {
            entry = e;
            break;
        }
    }
    std::size_t len = static_cast<std::size_t>(fld_ptr->fd_len);
    if (entry == nullptr) {
        entry = static_cast<SK_ENTRY*>(d_calloc(1, sizeof(SK_ENTRY)));
        if (entry == nullptr) return dberr_code(DBE_NOMEMORY, 394, "");
        entry->sk_fld = static_cast<std::int16_t>(fld);
        entry->sk_val = static_cast<char*>(d_calloc(len + 1, 1));
        if (entry->sk_val == nullptr) {
            d_free(&entry);
            return dberr_code(DBE_NOMEMORY, 395, "");
        }
        if (int st = ll_prepend(list, entry); st != 0) {
            d_free(&entry->sk_val);
            d_free(&entry);
            return st;
        }
    }
    char* dst = entry->sk_val;
    const char* src = static_cast<const char*>(value);
    std::memset(dst, 0, len + 1);
    if (fld_ptr->fd_type == 'c' && fld_ptr->fd_dim[1] == 0) {
        if (fld_ptr->fd_dim[0] == 0)
            dst[0] = src[0];
        else
            std::memcpy(dst, src, strnlen(src, len));
    } else {
        std::memcpy(dst, src, len);
    }
    return db_status;
}

int sk_free() {
    llist* list = &db_global.sk_list;
    ll_access(list);
    for (void** cell = ll_next(list); cell != nullptr; cell = ll_next(list)) {
        auto* e = static_cast<SK_ENTRY*>(*cell);
        d_free(&e->sk_val);
        d_free(&e);
    }
    ll_free(list);
    return 0;
}
