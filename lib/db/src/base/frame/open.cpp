// The public open and close calls and the calls on the set of open handles.
#include <cstring>
#include <new>
#include <string>

#include "base/conf/conf.h"
#include "base/frame/ctrl.h"
#include "base/core/err.h"
#include "base/core/ext.h"
#include "base/frame/frame.h"
#include "base/core/handle.h"
#include "base/frame/ident.h"
#include "base/core/msgs.h"
#include "db/db_dump.h"
#include "engine/engine.h"
#include "ks/fileutl.h"
#include "ks/hostutl_where.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ks/trace.h"
#include "base/stats/stats.h"
#include "tbs/types.h"
#include "base/trans/trans.h"

namespace {

// One name for the call frame and for the start and end of the statistics entry, whichever public
// open was used.
constexpr const char* open_call = "open_db";

// Frees a handle that never became open (or was taken out of the table).
void discard(db_handle* h) {
    // The statistics are null when the open was refused before they were allocated, as after a
    // failed host check.
    if (h->stats != nullptr) {
        db__stats_pre_free(h->stats);
        db__stats_free(&h->stats);
    }
    delete h;
}

// Undoes a half-made open after a raise: the engine database and task, the
// table slot and the handle.
void discard_after_raise(db_handle* h) {
    // A null task means the engine was never entered. Otherwise the database is closed before its
    // task; a failure of either is printed and the cleanup goes on, so the handle is still freed.
    if (h->task.v != nullptr) {
        if (dt_close(&h->task) != 0) db__err_print_err_info(h);
        if (dt_closetask(&h->task) != 0) db__err_print_err_info(h);
        h->task = TASK{};
    }
    // Runs also for a handle whose open raised before it was entered in the table.
    db_known_dbs_remove(h);
    discard(h);
}

// The qib's feature-level rules for the client: 0, 12 refused, or the
// result of the read transaction.
int check_client_feature_level(db_handle* h) {
    int st = db_start_trans(h, DB_TRANS_READ, DB_AREA_OBJECTS);
    if (st != DB_OK) return st;
    int min_fl = 0;
    int enforcement = 0;
    st = db::ext::qib_get_min_client_fl(h, &min_fl);
    if (st == DB_OK) st = db::ext::qib_get_acl_enforcement(h, &enforcement);
    // The transaction is ended even when a read failed, so none stays open on the handle. The
    // read's error takes precedence over the error of the end.
    const int ended = db_end_trans(h);
    if (st != DB_OK) return st;
    if (ended != DB_OK) return ended;
    // The qib's minimum applies first, then the enforcement setting: 2 needs level 8 or higher, 3
    // needs level 10 or higher. A client at level 9 passes under 2 and is refused under 3.
    if (h->client_fl < min_fl || (enforcement == 2 && h->client_fl < 8) ||
        (enforcement == 3 && h->client_fl <= 9))
        return DB_FL_TOO_LOW;
    return DB_OK;
}

// Common body of the public opens. It settles the directory, checks the host if asked, opens the
// database, enters the handle in the table and then checks the client's level. *out stays null
// unless every step succeeds.
int open_db(const char* client, const char* dir, int intent, int no_trans, int cache_pages,
            int client_fl, int host_check, db_handle** out,
            const char* schema_file = DB_SCHEMA_VERSION_FILE) {
    db__conf_read_once();
    *out = nullptr;
    return db::call_no_handle(open_call, [&]() -> int {
        if (intent != DB_INTENT_READ && intent != DB_INTENT_UPDATE) DB_INTERNAL_ERROR();
        pfm_inhibit();
        // The nothrow form turns lack of memory into the internal error below instead of a C++
        // exception.
        auto* h = new (std::nothrow) db_handle{};
        if (h == nullptr) DB_INTERNAL_ERROR();
        h->magic = DB_HANDLE_MAGIC;
        int result = DB_FAILED;
        PFM_TRY {
            char host[64] = "";
            bool registered = false;
            if (host_check) {
                char storage[TBS_PNAME_SIZE];
                char leaf[TBS_PNAME_SIZE];
                // Splits dir into storage directory and last component, as /net/q/db into /net/q
                // and db. If the registry gives /local/q as the local path, the handle opens
                // /local/q/db.
                if (fileutl_strip_leaf(dir, sizeof storage, storage, sizeof leaf, leaf) != 0)
                    DB_INTERNAL_ERROR();
                char local_path[1024] = "";
                const int r = db_get_local_host_rgy_info(storage, host, local_path);
                if (r == 1) {
                    result = DB_FAILED;
                } else if (r == 2) {
                    // Not being registered is only a warning: the directory is used as given, and
                    // the host is judged by db_validate_hostname below.
                    imsg_print(IMSG_WARNING, &_db_db_msg_table, DB_MSG_NOT_IN_RGY,
                               client != nullptr ? client : "", dir);
                    h->db_dir = dir;
                    result = DB_OK;
                } else {
                    h->db_dir = std::string(local_path) + "/" + leaf;
                    registered = true;
                    result = DB_OK;
                }
            } else {
                h->db_dir = dir;
                result = DB_OK;
            }
            h->client_name = client != nullptr ? client : "";
            if (result == DB_OK && host_check) {
                // The two tests report success differently: fileutl_is_localhost must answer
                // exactly 1, db_validate_hostname anything not negative.
                const bool here =
                    registered ? fileutl_is_localhost(host) == 1
                               : db_validate_hostname(dir, h->client_name.c_str(), host) >= 0;
                if (!here) {
                    imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_WRONG_HOST, host);
                    result = DB_FAILED;
                }
            }
            if (result == DB_OK) {
                // Allocated and entered before the engine open, so that the open itself falls
                // within the statistics entry.
                h->stats = db__stats_alloc(h);
                db__stats_enter_call(h->stats, open_call);
                h->intent = intent;
                h->client_fl = client_fl;
                h->journalling = 1;
                result = db__ctrl_open_db(h->db_dir.c_str(), cache_pages, no_trans, h, schema_file);
            }
            if (result == DB_OK) {
                h->deadman_timer = nullptr;
                h->deadman_countdown = 0;
                // The public calls below take only handles of the table.
                db_known_dbs_enter(h);
                // Needs the handle in the table, because the check starts and ends a transaction
                // through public calls. Databases of older schemas skip it.
                if (h->schema_version >= DB_SCHEMA_80) {
                    result = check_client_feature_level(h);
                    if (result != DB_OK) {
                        // Keeps the refusal as the answer, whatever the close returns. db_close_db
                        // deletes the handle, so h is nulled to keep the code below from using it.
                        const int closing = result;
                        db_close_db(h);
                        h = nullptr;
                        result = closing;
                    }
                }
            } else {
                discard(h);
                h = nullptr;
            }
        }
        PFM_CATCH(status) {
            // h is null if the handle was already discarded or closed. The raise is then passed on
            // to the call frame.
            if (h != nullptr) discard_after_raise(h);
            pfm_raise(status);
        }
        PFM_END;
        pfm_enable();
        // Each failure without a raise leaves here with its handle already gone, before the steps
        // that need one.
        if (h == nullptr) return result;
        db__stats_end_call(h->stats, open_call);
        // Gives up the owner's ids taken for the open, since a switching process is root between
        // calls.
        db__ctrl_become_root(h);
        *out = h;
        return DB_OK;
    });
}

}  // namespace

// Opens with transactions, a cache_pages of 0 and the host check.
int db_open_db(const char* client, const char* dir, int intent, int client_fl, db_handle** out) {
    return open_db(client, dir, intent, 0, 0, client_fl, 1, out);
}

// Without the host check the directory is used as given, with no registry lookup.
int db_open_db_skip_host_check(const char* client, const char* dir, int intent, int client_fl,
                               db_handle** out) {
    return open_db(client, dir, intent, 0, 0, client_fl, 0, out);
}

// The caller gives no feature level; DB_FL_NO_TRANS stands in for it in the level check of
// open_db.
int db_open_db_no_trans(const char* client, const char* dir, int intent, int cache_pages,
                        int host_check, db_handle** out) {
    return open_db(client, dir, intent, 1, cache_pages, DB_FL_NO_TRANS, host_check, out);
}

int db_close_db(db_handle* h) {
    db::call_spec spec = db::free_call("db_close_db");
    // Tells the frame that the body deletes the handle.
    spec.closes_handle = true;
    return db::call(h, spec, {}, [&](auto) {
        // An open transaction is an internal error here, so callers end or abort it first, as
        // db_shut_all_dbs does.
        if (h->trans_kind != DB_TK_NONE) DB_INTERNAL_ERROR();
        pfm_inhibit();
        // The database is closed while the owner's ids are still in effect; only then does the
        // process return to root.
        db__ctrl_close_db(h);
        db__stats_pre_free(h->stats);
        db__ctrl_become_root(h);
        h->magic = 0;
        db_known_dbs_remove(h);
        // The statistics outlive the handle, so that the close can be counted and printed after
        // the delete.
        db_stats* saved = h->stats;
        delete h;
        pfm_enable();
        db__stats_end_call(saved, "db_close_db");
        db__stats_print(saved, 0);
        db__stats_free(&saved);
        return DB_OK;
    });
}

int db_shut_all_dbs() {
    int result = DB_OK;
    for (std::size_t i = 0; i < db_known_dbs.size() && result == DB_OK; ++i) {
        db_handle* h = db_known_dbs[i];
        if (h == nullptr) continue;
        // The abort must come first, because db_close_db does not accept an open transaction. If
        // it fails, this handle stays open and the loop ends, leaving the later ones open too.
        if (h->trans_kind != DB_TK_NONE) result = db_abort_trans(h);
        if (result == DB_OK) result = db_close_db(h);
    }
    db_this_call = "No Call";
    db_debug_string[0] = '\0';
    return result;
}

int db_detach_from_qib(const void* /*unused*/, const char* storage_dir) {
    tbs_uuid_t uuid{};
    // The storage directory is turned into a replica uuid and that into the registry's local path,
    // which the open handles are compared with. A failed lookup returns its own result and closes
    // nothing.
    if (db__ctrl_get_replica_uuid_file(storage_dir, &uuid) != 0) return DB_FAILED;
    char host[64] = "";
    char local_path[1024] = "";
    const int found = db__rgy_lookup_replica(uuid, host, local_path);
    if (found != 0) return found;
    const bool tracing = imsg_get_desired_verbosity() >= 4 && imsg_should_trace("libdb", 4);
    int result = DB_OK;
    for (std::size_t i = 0; i < db_known_dbs.size() && result == DB_OK; ++i) {
        db_handle* h = db_known_dbs[i];
        if (h == nullptr) continue;
        const std::string storage = db_storage_dir_of(h->db_dir);
        // The comparison is textual. It can match handles opened through the registry because
        // open_db built their directory from the same local path.
        if (storage == local_path) {
            if (tracing)
                imsg_print(IMSG_TRACE, "db_server closing db handle for qib %s\n", -1,
                           storage.c_str());
            if (h->trans_kind != DB_TK_NONE) result = db_abort_trans(h);
            if (result == DB_OK) result = db_close_db(h);
        } else if (tracing) {
            imsg_print(IMSG_TRACE, "db_server ignoring db handle for qib %s\n", -1,
                       storage.c_str());
        }
    }
    db_this_call = "No Call";
    db_debug_string[0] = '\0';
    return result;
}

int db_client_version(db_handle* h, int version) {
    return db::call(h, db::free_call("db_client_version"), {}, [&](auto) {
        // Version 0 is stored as 2; other values are kept, so 3 stays 3.
        h->client_version = version == 0 ? 2 : version;
        return DB_OK;
    });
}

int db_set_intent(db_handle* h, int intent) {
    return db::call(h, db::free_call("db_set_intent"), {}, [&](auto) {
        // The intent may change only between transactions; an unknown intent or an open
        // transaction is an internal error.
        if ((intent != DB_INTENT_READ && intent != DB_INTENT_UPDATE) || h->trans_kind != DB_TK_NONE)
            DB_INTERNAL_ERROR();
        h->intent = intent;
        return DB_OK;
    });
}

// Opens without transactions or host check and with the caller's schema file. The null client
// becomes an empty name on the handle.
int db_load_open_db(const char* dir, const char* schema_file, int intent, int cache_pages,
                    db_handle** out) {
    return open_db(nullptr, dir, intent, 1, cache_pages, DB_FL_NO_TRANS, 0, out, schema_file);
}
