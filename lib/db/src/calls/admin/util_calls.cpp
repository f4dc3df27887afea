// The utility entries that the dump and load programs use to read and
// restore values no ordinary call exposes, and the RPC timing hooks.
#include "base/core/err.h"
#include "base/core/handle.h"
#include "base/core/misc.h"
#include "base/frame/frame.h"
#include "base/stats/stats.h"
#include "base/sys/seq.h"
#include "base/sys/sysrec.h"
#include "objects/branch/branch.h"
#include "objects/checkout/checkout.h"
#include "objects/version/version.h"
#include "objects/wkobj/wkobj.h"

namespace {

// At most this many request bytes are kept for the slow-request report.
constexpr std::size_t rpc_copy_bytes = 128;

// The utility entries hand on counters from a dump file (or one past a
// version a client renumbered): a value the counter cannot take is refused
// before anything is written, and the process goes on.
template <class S>
void set_counter_checked(db_handle* h, tbs_dbid_t branch, std::uint32_t number, int force) {
    if (number >= DB_BRA_NUM_LIMIT) db::refuse(h);
    if (force == 0) {
        std::int32_t counter = 0;
        db__bra_get_bra<S>(h, branch, nullptr, nullptr, nullptr, &counter);
        if (number < static_cast<std::uint32_t>(counter)) db::refuse(h);
    }
    db__bra_set_next_gen_num_force<S>(h, branch, number, force);
}

// The loader's checkouts come from a dump file: a second reserved checkout
// of a branch is refused there, not an internal error.
template <class S>
void store_loaded_ckout(db_handle* h, tbs_dbid_t version, tbs_dbid_t branch, std::int32_t pred_num,
                        tbs_dbid_t view, int reserved, std::uint32_t word) {
    if (reserved != 0 && db__ckout_find_locking_ckout<S>(h, branch) != 0) db::refuse(h);
    db__ckout_store_ckout<S>(h, version, branch, pred_num, view, reserved, word);
}

}  // namespace

int db_get_db_gen_num(db_handle* h, std::uint32_t* number) {
    return db::call(h, db::read_call("db_get_db_gen_num"), {}, [&](auto s) {
        *number = db__misc_get_db_gen_num<decltype(s)>(h);
        return DB_OK;
    });
}

int db_get_wk_obj(db_handle* h, int index, tbs_dbid_t* dbid) {
    return db::call(h, db::read_call("db_get_wk_obj"), {}, [&](auto s) {
        *dbid = db__obj_lookup_wk_obj<decltype(s)>(h, index);
        return *dbid != 0 ? DB_OK : DB_NOT_FOUND;
    });
}

int db_set_wk_obj(db_handle* h, int index, tbs_dbid_t dbid) {
    return db::call(h, db::update_call("db_set_wk_obj"), {dbid}, [&](auto s) {
        using S = decltype(s);
        if (dbid == 0) {
            db__obj_drop_wk_obj<S>(h, index);
        } else {
            db__obj_add_wk_obj<S>(h, index, dbid);
        }
        return DB_OK;
    });
}

int db_dl_utl_next_wk_obj(db_handle* h, db_cursor** cursor, int* index, tbs_dbid_t* dbid) {
    return db::call(h, db::read_call("db_dl_utl_next_wk_obj"), {}, [&](auto s) {
        db__obj_next_wk_obj<decltype(s)>(h, cursor, index, dbid);
        return DB_OK;
    });
}

int db_dl_utl_get_ver_ctime(db_handle* h, tbs_dbid_t version, tbs_timeval_t* ctime) {
    return db::call(h, db::read_call("db_dl_utl_get_ver_ctime"), {}, [&](auto s) {
        db__ver_get_ctime<decltype(s)>(h, version, ctime);
        return DB_OK;
    });
}

int db_dl_utl_set_ver_ctime(db_handle* h, tbs_dbid_t version, const tbs_timeval_t* ctime) {
    return db::call(h, db::update_call("db_dl_utl_set_ver_ctime"), {}, [&](auto s) {
        db__ver_set_ctime<decltype(s)>(h, version, ctime);
        return DB_OK;
    });
}

int db_dl_utl_get_seq_state(db_handle* h, int capacity, int* counters, std::int32_t* values,
                            int* count) {
    return db::call(h, db::read_call("db_dl_utl_get_seq_state"), {}, [&](auto s) {
        using S = decltype(s);
        const int carried[] = {DB_SEQ_OPLOG_ID, DB_SEQ_SPARE};
        for (int i = 0; i < 2 && i < capacity; ++i) {
            counters[i] = carried[i];
            values[i] = db__seq_get_seq_state<S>(h, carried[i]);
        }
        *count = 2;
        return DB_OK;
    });
}

int db_dl_utl_set_seq_state(db_handle* h, const int* counters, const std::int32_t* values,
                            int count) {
    return db::call(h, db::update_call("db_dl_utl_set_seq_state"), {}, [&](auto s) {
        using S = decltype(s);
        // The counters and values come from a dump file: refuse what the
        // counters cannot take before anything is written, each value
        // against what the entries before it leave in its counter.
        std::int32_t after[DB_SEQ_COUNT];
        for (int c = 0; c < DB_SEQ_COUNT; ++c) after[c] = db__seq_get_seq_state<S>(h, c);
        for (int i = 0; i < count; ++i) {
            if (counters[i] < 0 || counters[i] >= DB_SEQ_COUNT || values[i] < after[counters[i]])
                db::refuse(h);
            after[counters[i]] = values[i];
        }
        for (int i = 0; i < count; ++i) db__seq_set_seq_state<S>(h, counters[i], values[i], 0);
        return DB_OK;
    });
}

int db_dl_utl_set_db_gen_num(db_handle* h, std::uint32_t number) {
    return db::call(h, db::update_call("db_dl_utl_set_db_gen_num"), {}, [&](auto s) {
        db__misc_set_db_gen_num<decltype(s)>(h, number);
        return DB_OK;
    });
}

int db_dl_utl_ckout_create(db_handle* h, tbs_dbid_t version, tbs_dbid_t branch,
                           std::int32_t pred_num, tbs_dbid_t view, int reserved,
                           std::uint32_t word) {
    return db::call(
        h, db::update_call("db_dl_utl_ckout_create"), {version, branch, view}, [&](auto s) {
            store_loaded_ckout<decltype(s)>(h, version, branch, pred_num, view, reserved, word);
            return DB_OK;
        });
}

int db_dl_utl_set_next_ver_num(db_handle* h, tbs_dbid_t branch, std::uint32_t number) {
    return db::call(h, db::update_call("db_dl_utl_set_next_ver_num"), {}, [&](auto s) {
        set_counter_checked<decltype(s)>(h, branch, number, 0);
        return DB_OK;
    });
}

int db_dl_utl_set_force_write(db_handle* h, int on) {
    return db::call(h, db::free_call("db_dl_utl_set_force_write"), {},
                    [&](auto) { return db__misc_set_force_write(h, on); });
}

int db_vtr_utl_reset_next_gen_num(db_handle* h, tbs_dbid_t branch) {
    return db::call(h, db::update_call("db_vtr_utl_reset_next_gen_num"), {}, [&](auto s) {
        using S = decltype(s);
        std::int32_t number = 0;
        const tbs_dbid_t latest =
            db__ver_get_latest_bra_ver_modified<S>(h, branch, nullptr, nullptr, &number);
        // One past the latest version; a branch without versions starts at 0.
        const std::uint32_t next = latest != 0 ? static_cast<std::uint32_t>(number) + 1 : 0;
        set_counter_checked<S>(h, branch, next, 1);
        return DB_OK;
    });
}

void db_start_handle_rpc() {
    db__stats_rpc_start();
}

void db_end_handle_rpc(int procedure, const void* client) {
    db__stats_rpc_end(procedure, client);
}

void db_stats_rpc_copy_Sover(int procedure, const void* request, std::size_t size) {
    // Never past the end of the caller's record.
    const std::size_t kept = size < rpc_copy_bytes ? size : rpc_copy_bytes;
    db__stats_rpc_copy_Sover(procedure, request, static_cast<int>(kept));
}
