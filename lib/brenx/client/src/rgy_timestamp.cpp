// Registry timestamps, the password check, the database and backup lists.
#include "brenx/rgy_timestamp.h"

#include <unistd.h>

#include <cstring>

#include "brenx/brenx_rgy_calls.h"
#include "brenx/rgy_binding.h"
#include "brenx/rgy_cache.h"
#include "brenx_client_util.h"
#include "ks/imsg_format.h"
#include "ks/imsg_prompt.h"
#include "ks/rpc_clnt.h"
#include "ks/stg.h"
#include "tbs/status.h"

using brenx_client::rgy_bound;
using brenx_client::RGY_THREE;
using brenx_client::rgy_trouble;
using brenx_client::rgy_valid_db;

namespace {

// The database's state on the bound host.
struct state {
    // All three members have to match for the database to count as unchanged; see same_state.
    rgy_id_t id{};
    tbs_uuid_t u3{};
    tbs_uuid_t u4{};
};

tbs_status_t get_state(rgy_bound& b, int db, state* s) {
    // Both callers bind b for lookup on db first, and use the state just when the status is
    // TBS_STATUS_OK.
    return brenx_rgy_get_dtm(b.broker(), db, RGY_THREE, &s->id, &s->u3, &s->u4);
}

bool same_state(const rgy_timestamp& ts, const state& s) {
    return std::memcmp(&ts.id, &s.id, sizeof s.id) == 0 &&
           std::memcmp(&ts.u3, &s.u3, sizeof s.u3) == 0 &&
           std::memcmp(&ts.u4, &s.u4, sizeof s.u4) == 0;
}

// Erases the encoded request (and the reply) that the last call left in
// the RPC client's buffers.
void wipe_call_buffers(brenx_handle* h) {
    brenx_lock_guard lock;
    // The RPC client is reached through the handle, so the wipe has to come before the handle is
    // unbound. Without a client there is nothing to erase.
    CLIENT* clnt = brenx_get_rpc_clnt(h);
    if (clnt != nullptr) CLNT_CONTROL(clnt, KS_CLSET_WIPE_BUFFERS, nullptr);
}

// Asks for the password without echo into the caller's buffer; false when
// the prompt failed, answered nothing or more than the buffer holds.  The
// prompt's own copy is wiped before this returns.
bool prompt_password(char* password) {
    char prompt[128];
    imsg_snprintf(prompt, sizeof prompt, &_registry_brenx_msg_table, RGY_MSG_PASSWORD_PROMPT);
    char* typed = nullptr;
    const int rc = imsg_prompt_password(prompt, &typed);
    if (typed == nullptr) return false;
    const std::size_t len = std::strlen(typed);
    // The longest answer taken has RGY_PASSWORD_SIZE - 1 characters, which leaves room for the
    // terminator copied along with it.
    const bool ok = rc == IMSG_PROMPT_ANSWERED && len > 0 && len < RGY_PASSWORD_SIZE;
    if (ok) std::memcpy(password, typed, len + 1);
    // Unlike a memset just ahead of a free, explicit_bzero is not optimised away.
    explicit_bzero(typed, len);
    stg_free(typed);
    return ok;
}

// A call on the backup list of the registry host (with fail-over): bind
// failures unchanged, a failed call reported.
template <class Call>
tbs_status_t backup_call(int mode, Call call) {
    rgy_lock_guard lock;
    rgy_bound b;
    // Null asks for no particular host; the bind reports through tried which host it used, for the
    // message below.
    const char* tried = nullptr;
    tbs_status_t st = rgy_bind_handle_or_default(&tried, b.handle(), mode, RGY_DB_ALL);
    if (st != TBS_STATUS_OK) return st;
    st = call(b.broker());
    b.unbind();
    if (st == TBS_STATUS_OK) return st;
    rgy_trouble(tried, st);
    return TBS_ST_ERROR;
}

}  // namespace

// Records the database's state on the host that answered, which may differ from the one asked for.
// The caller owns the result and gives it back with rgy_destroy_timestamp. Once ts itself has been
// accepted, a failure leaves *ts null.
tbs_status_t rgy_create_timestamp(int db, const char* host, rgy_timestamp** ts) {
    if (ts == nullptr) return TBS_ST_EINVAL;
    *ts = nullptr;
    if (!rgy_valid_db(db)) return TBS_ST_EINVAL;
    state s;
    const char* tried = host;
    char* host_copy = nullptr;
    {
        rgy_lock_guard lock;
        rgy_bound b;
        tbs_status_t st = rgy_bind_handle_or_default(&tried, b.handle(), RGY_MODE_LOOKUP, db);
        if (st == TBS_STATUS_OK) st = get_state(b, db, &s);
        b.unbind();
        if (st != TBS_STATUS_OK) {
            rgy_trouble(tried != nullptr ? tried : host, st);
            return TBS_ST_ERROR;
        }
        // Copied while the registry lock is still held; the block ends right after and releases
        // it.
        host_copy = stg_strdup(tried);
    }
    auto* t = static_cast<rgy_timestamp*>(stg_malloc(sizeof(rgy_timestamp)));
    // One allocation may have succeeded where the other failed, so both are given back.
    if (t == nullptr || host_copy == nullptr) {
        stg_free(t);
        stg_free(host_copy);
        return TBS_ST_ENOMEM;
    }
    t->id = s.id;
    t->u3 = s.u3;
    t->u4 = s.u4;
    t->host = host_copy;
    *ts = t;
    return TBS_STATUS_OK;
}

// Compares the present state of the database with the one in ts and then moves ts on to the
// present state, so a second call with no change in between reports 0. After a failure neither ts
// nor *changed has been touched.
tbs_status_t rgy_check_timestamp(int db, const char* host, rgy_timestamp* ts, int* changed) {
    if (ts == nullptr || changed == nullptr || ts->host == nullptr || !rgy_valid_db(db))
        return TBS_ST_EINVAL;
    // The timestamp itself says which host to ask. The host argument is a cross-check that has to
    // match the recorded text exactly, case included.
    if (host != nullptr && std::strcmp(host, ts->host) != 0) return TBS_ST_EINVAL;
    rgy_lock_guard lock;
    rgy_bound b;
    state s;
    // Binds the recorded host with no fallback to a default, since the saved state describes that
    // host and says nothing about another.
    tbs_status_t st = rgy_bind_handle(ts->host, b.handle(), RGY_MODE_LOOKUP, db);
    if (st == TBS_STATUS_OK) st = get_state(b, db, &s);
    if (st != TBS_STATUS_OK) {
        b.unbind();
        rgy_trouble(ts->host, st);
        return TBS_ST_ERROR;
    }
    const bool differs = !same_state(*ts, s);
    // Cached answers for this database may predate the change. The flush takes the handle, so it
    // runs before the unbind.
    if (differs) rgy_rpc_flush_cache(b.handle(), db);
    b.unbind();
    *changed = differs ? 1 : 0;
    ts->id = s.id;
    ts->u3 = s.u3;
    ts->u4 = s.u4;
    return TBS_STATUS_OK;
}

tbs_status_t rgy_destroy_timestamp(rgy_timestamp** ts) {
    if (ts == nullptr || *ts == nullptr) return TBS_ST_EINVAL;
    stg_free((*ts)->host);
    stg_free(*ts);
    *ts = nullptr;
    return TBS_STATUS_OK;
}

tbs_status_t rgy_chk_access(int db, const char* host, const char* password) {
    if (!rgy_valid_db(db)) return TBS_ST_EINVAL;
    if (password == nullptr) password = "";
    if (std::strlen(password) >= static_cast<std::size_t>(RGY_PASSWORD_SIZE)) return TBS_ST_EINVAL;
    rgy_lock_guard lock;
    rgy_bound b;
    const char* tried = host;
    tbs_status_t st = rgy_bind_handle_or_default(&tried, b.handle(), RGY_MODE_UPDATE, db);
    if (st != TBS_STATUS_OK) return st;
    st = brenx_rgy_chk_access(b.broker(), db, RGY_THREE, static_cast<std::int32_t>(::geteuid()),
                              password);
    // Runs whether or not the call succeeded, because the password was encoded into the request
    // either way.
    wipe_call_buffers(b.broker());
    b.unbind();
    // These two failures are answers to the question asked, so they go back as they are and
    // without a message. Other failures of the call are reported and become TBS_ST_ERROR.
    if (st == TBS_STATUS_OK || st == TBS_ST_NOT_FOUND || st == TBS_ST_EACCES) return st;
    rgy_trouble(tried, st);
    return TBS_ST_ERROR;
}

// The password goes both ways: an empty text makes this prompt, and the typed answer stays in the
// caller's buffer on return. The buffer therefore needs RGY_PASSWORD_SIZE bytes even when it comes
// in empty.
tbs_status_t rgy_chk_tag_priv(const char* host, char* password) {
    if (password == nullptr) return TBS_ST_EINVAL;
    if (password[0] == '\0' && !prompt_password(password)) return TBS_ST_ERROR;
    const tbs_status_t st = rgy_chk_access(RGY_DB_QIB_TAG, host, password);
    if (st != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_registry_brenx_msg_table, RGY_MSG_ACCESS_DENIED);
        imsg_print(IMSG_ERROR_NP, &_registry_brenx_msg_table, RGY_MSG_ACCESS_DENIED2);
        // The two lines above are printed for each kind of failure, this one just when the status
        // is TBS_ST_NOT_FOUND.
        if (st == TBS_ST_NOT_FOUND)
            imsg_print(IMSG_ERROR_NP, &_registry_brenx_msg_table, RGY_MSG_NO_PASSWORD);
    }
    return st;
}

tbs_status_t rgy_get_db_list(const char* host, int selector, rgy_db_info_t* infos, int* count) {
    if (infos == nullptr || count == nullptr) return TBS_ST_EINVAL;
    rgy_lock_guard lock;
    rgy_bound b;
    const char* tried = host;
    const tbs_status_t st =
        rgy_bind_handle_or_default(&tried, b.handle(), RGY_MODE_LOOKUP, RGY_DB_ALL);
    if (st != TBS_STATUS_OK) {
        rgy_trouble(tried != nullptr ? tried : host, st);
        return TBS_ST_ERROR;
    }
    // The array has to hold RGY_DB_COUNT elements, the limit passed here. A failure of this call
    // goes back unchanged, while a failed bind became TBS_ST_ERROR above.
    return brenx_rgy_get_db_list(b.broker(), RGY_THREE, selector, infos, RGY_DB_COUNT, count);
}

tbs_status_t rgy_get_current_backup(char** buf) {
    // The pointer in *buf goes on to the registry call, so the caller has to set it beforehand.
    if (buf == nullptr || *buf == nullptr) return TBS_ST_EINVAL;
    return backup_call(RGY_MODE_LOOKUP,
                       [&](brenx_handle* h) { return brenx_rgy_get_backup(h, RGY_THREE, buf); });
}

tbs_status_t rgy_set_current_backup(const char* list) {
    if (list == nullptr) list = "";
    // A list of exactly RGY_BACKUP_LIST_MAX characters still passes, so the limit does not count
    // the terminator. A null list has become empty text.
    if (std::strlen(list) > static_cast<std::size_t>(RGY_BACKUP_LIST_MAX)) return TBS_ST_EINVAL;
    // An update of the registry as a whole drops every cache of its host.
    return backup_call(RGY_MODE_UPDATE,
                       [&](brenx_handle* h) { return brenx_rgy_set_backup(h, RGY_THREE, list); });
}
