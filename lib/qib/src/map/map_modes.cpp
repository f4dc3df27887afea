// Handle modes, the repository-object facts the transaction starts refresh,
// the current domain, and the storage-server and file-transfer clients.
#include <sys/socket.h>

#include <cstring>

#include "brenx/brenx_hostinfo.h"
#include "ks/sysutl_host.h"
#include "map_internal.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/map_modes.h"
#include "tbs/log.h"
#include "tbs/status.h"

using namespace map_internal;

namespace {

// A missing pointer and an all-zero id both count as null, so callers need no separate pointer
// test.
bool null_oid(const tbs_oid_t* oid) {
    const tbs_oid_t none{};
    return oid == nullptr || tbs_uuid_eq(oid, &none);
}

// Reads the repository object's flags when the handle's kept facts must
// come from the database: a read that starts the outermost transaction
// refreshes them.
tbs_status_t read_repository_flags(qibinfo* qibh) {
    // With no repository object yet (dbid 0) the status is returned as it stands, OK included, and
    // no flags are read.
    tbs_dbid_t repository = 0;
    tbs_status_t st = map_get_wk_obj(qibh, 1, &repository);
    if (st != TBS_STATUS_OK || repository == 0) return st;
    // The value read is dropped. The read is made for its side effect, the transaction start that
    // brings the handle's kept facts up to date.
    std::uint32_t flags = 0;
    return map_obj_get_flags(qibh, repository, &flags);
}

// With a database handle already open a read would only nest and start no outermost transaction,
// so the kept facts are used as they are.
tbs_status_t refresh_if_closed(qibinfo* qibh) {
    return qibh->dbh == nullptr ? read_repository_flags(qibh) : TBS_STATUS_OK;
}

// Raises are held off so that none can land between the free and the clearing, which would leave
// the handle pointing at a freed client.
void forget_client(qibinfo* qibh) {
    inhibit held;
    qibsvr_free_handle(qibh->svr_client);
    qibh->svr_client = nullptr;
}

}  // namespace

// ---- Modes --------------------------------------------------------------------------------

tbs_status_t map_set_mkqib(qibinfo* qibh, int flag) {
    // Like the other flag setters here, it stores any nonzero flag as 1 and leaves the handle
    // untouched when the check fails.
    const tbs_status_t st = map_check_qibh(qibh);
    if (st == TBS_STATUS_OK) qibh->making_qib = flag ? 1 : 0;
    return st;
}

// There is no status to return, so a handle that fails the check reads as 0, the same as the mode
// being off.
int map_is_making_qib(qibinfo* qibh) {
    return map_check_qibh(qibh) == TBS_STATUS_OK ? qibh->making_qib : 0;
}

tbs_status_t map_set_replication(qibinfo* qibh, int flag) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st == TBS_STATUS_OK) qibh->replicated = flag ? 1 : 0;
    return st;
}

// Without an open database the facts are read afresh first. With one open the kept value is
// returned even if old, and an age above MAP_FLAGS_STALE_SECONDS only sets refresh_needed, leaving
// the refresh to a later transaction start.
tbs_status_t map_is_replicated(qibinfo* qibh, int* flag) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    *flag = 0;
    if (qibh->dbh != nullptr) {
        if (now() - qibh->flags_read_time > MAP_FLAGS_STALE_SECONDS) qibh->refresh_needed = 1;
    } else if ((st = read_repository_flags(qibh)) != TBS_STATUS_OK) {
        return st;
    }
    *flag = qibh->replicated;
    return TBS_STATUS_OK;
}

tbs_status_t map_is_replicated_ext(qibinfo* qibh, int* flag) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    *flag = 0;
    // Set before the read, whatever the age of the facts, so that a transaction started by that
    // read already finds the request.
    qibh->refresh_needed = 1;
    if ((st = read_repository_flags(qibh)) != TBS_STATUS_OK) return st;
    *flag = qibh->replicated;
    return TBS_STATUS_OK;
}

tbs_status_t map_set_replay(qibinfo* qibh, int flag, const tbs_oid_t* exporter) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    qibh->replaying = flag ? 1 : 0;
    // A null exporter clears the kept id. From then on map_get_exporter_oid fails and
    // map_set_repair can match only a null id.
    qibh->exporter_replica = exporter != nullptr ? *exporter : tbs_oid_t{};
    return TBS_STATUS_OK;
}

int map_is_replaying(qibinfo* qibh) {
    return map_check_qibh(qibh) == TBS_STATUS_OK ? qibh->replaying : 0;
}

tbs_status_t map_get_exporter_oid(qibinfo* qibh, tbs_oid_t* oid) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    *oid = qibh->exporter_replica;
    // The id has already been copied out at this point, so on the error return the caller's oid
    // holds the null id.
    if (null_oid(oid)) {
        tbs_int_error(__FILE__, __LINE__, TBS_MSG_UNEXPECTED);
        return TBS_ST_ERROR;
    }
    return TBS_STATUS_OK;
}

tbs_status_t map_set_repair(qibinfo* qibh, int flag, const tbs_oid_t* replica) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // The replica must equal the exporter kept by map_set_replay, so that call has to come first.
    // The test applies to turning repair off as well as on, and a refused call leaves the mode as
    // it was.
    if (replica == nullptr || !tbs_uuid_eq(replica, &qibh->exporter_replica)) {
        int_error(__FILE__, __LINE__, MAP_MSG_ORIGINATOR_MISMATCH);
        return TBS_ST_ERROR;
    }
    qibh->repairing = flag ? 1 : 0;
    return TBS_STATUS_OK;
}

int map_is_repairing(qibinfo* qibh) {
    return map_check_qibh(qibh) == TBS_STATUS_OK ? qibh->repairing : 0;
}

tbs_status_t map_set_fix_cntr_ign_locks(qibinfo* qibh, int flag) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st == TBS_STATUS_OK) qibh->fix_ignore_locks = flag ? 1 : 0;
    return st;
}

int map_is_fix_cntr_ign_locks(qibinfo* qibh) {
    return map_check_qibh(qibh) == TBS_STATUS_OK ? qibh->fix_ignore_locks : 0;
}

// The handle comes back in every case, even when the check fails and nothing is stored, so the
// result says nothing about success.
qibinfo* map_set_qibrpc_identity(qibinfo* qibh, std::int32_t identity) {
    if (map_check_qibh(qibh) == TBS_STATUS_OK) qibh->server_identity = identity;
    return qibh;
}

tbs_status_t map_get_qibrpc_identity(qibinfo* qibh, std::int32_t* identity) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    *identity = qibh->server_identity;
    // An identity of 0 means none was set. The caller's variable has received that 0 by the time
    // the error is returned.
    if (qibh->server_identity == 0) {
        int_error(__FILE__, __LINE__, MAP_MSG_NO_QIBRPC_IDENTITY);
        return TBS_ST_ERROR;
    }
    return TBS_STATUS_OK;
}

tbs_status_t map_raise_feature_level(qibinfo* qibh, std::int32_t level) {
    const tbs_status_t st = map_check_qibh(qibh);
    // The level is stored as given, without comparing it with the one already there.
    if (st == TBS_STATUS_OK) qibh->feature_level = level;
    return st;
}

// A failed handle check and a failed refresh both read as 0, so 0 does not prove that the feature
// is off.
int map_is_pc_line_count(qibinfo* qibh) {
    if (map_check_qibh(qibh) != TBS_STATUS_OK) return 0;
    if (refresh_if_closed(qibh) != TBS_STATUS_OK) return 0;
    return qibh->pc_line_count;
}

tbs_status_t map_is_pqib(qibinfo* qibh, int* flag) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    *flag = 0;
    if ((st = refresh_if_closed(qibh)) != TBS_STATUS_OK) return st;
    *flag = qibh->process_qib_flags[0];
    return TBS_STATUS_OK;
}

tbs_status_t map_set_qib_type(qibinfo* qibh, int kind) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // The kind is spread over two flags: 0 gives 0,0, 1 gives 1,0 and 2 gives 1,1. Any other kind
    // changes nothing and still returns OK. map_get_qib_type does the reverse.
    if (kind >= 0 && kind <= 2) {
        qibh->process_qib_flags[0] = kind >= 1 ? 1 : 0;
        qibh->process_qib_flags[1] = kind == 2 ? 1 : 0;
    }
    return TBS_STATUS_OK;
}

tbs_status_t map_get_qib_type(qibinfo* qibh, int* kind) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    *kind = 0;
    if ((st = refresh_if_closed(qibh)) != TBS_STATUS_OK) return st;
    // The second flag counts only when the first is set, so flags 0,1 would read as kind 0.
    if (qibh->process_qib_flags[0]) *kind = qibh->process_qib_flags[1] ? 2 : 1;
    return TBS_STATUS_OK;
}

// The handle keeps one name and dbid pair. A null name, no kept name or a different name gives
// TBS_ST_NOT_FOUND with the dbid set to 0.
tbs_status_t map_get_curr_domain_dbid(qibinfo* qibh, const char* name, tbs_dbid_t* dbid) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    *dbid = 0;
    if (qibh->domain_name == nullptr || name == nullptr ||
        std::strcmp(qibh->domain_name, name) != 0)
        return TBS_ST_NOT_FOUND;
    *dbid = qibh->domain_dbid;
    return TBS_STATUS_OK;
}

tbs_status_t map_set_curr_domain_dbid(qibinfo* qibh, const char* name, tbs_dbid_t dbid) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    inhibit held;
    // The name goes first because its copy can fail: the old name then stays with its old dbid,
    // and the pair never mixes two domains. The raise hold above is what set_string asks of its
    // caller.
    if (!set_string(&qibh->domain_name, name)) return TBS_ST_ENOMEM;
    qibh->domain_dbid = dbid;
    return TBS_STATUS_OK;
}

// ---- The storage-server client ------------------------------------------------------------

tbs_status_t map_get_qibsvrh(qibinfo* qibh, qibsvr_handle** client) {
    return map_get_qibsvrh_proto(qibh, QIBSVR_PROTO_ANY, 0, client);
}

// Returns the handle's one kept client, replacing it when it has an error, speaks the wrong
// protocol, fails its contact call or cannot be locked. The client stays owned by the handle, and
// a later call may free it.
tbs_status_t map_get_qibsvrh_proto(qibinfo* qibh, int transport, int locked,
                                   qibsvr_handle** client) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    *client = nullptr;
    // Refused before raises are held off, so this return needs no matching pfm_enable.
    if (locked && transport != QIBSVR_PROTO_TCP) return bad_args("map_get_qibsvrh_proto");
    // A locked client is made and locked with raises held off throughout.
    if (locked) pfm_inhibit();
    if (qibsvr_handle* kept = qibh->svr_client) {
        // QIBSVR_PROTO_ANY accepts a kept client of whatever protocol, while a request for TCP
        // drops one that speaks another.
        if (qibsvr_geterror(kept) != TBS_STATUS_OK ||
            (transport != QIBSVR_PROTO_ANY && qibsvr_get_protocol(kept) != transport)) {
            forget_client(qibh);
        } else if (now() - qibh->svr_contact_time >= MAP_QIBSVR_CONTACT_SECONDS) {
            if (qibsvr_contact_call(kept) == TBS_STATUS_OK)
                qibh->svr_contact_time = now();
            else
                forget_client(qibh);
        }
    }
    // A kept client that cannot be locked is dropped rather than reported, so the code below makes
    // a new one through the locked form.
    if (locked && qibh->svr_client != nullptr &&
        qibsvr_lock_server(qibh->svr_client) != TBS_STATUS_OK)
        forget_client(qibh);
    if (qibh->svr_client == nullptr) {
        const char* host = nullptr;
        const char* path = nullptr;
        qibsvr_handle* made = nullptr;
        st = map_get_fsname(qibh, &host, &path);
        if (st == TBS_STATUS_OK)
            st = locked ? qibsvr_get_handle_locked(host, path, &qibh->replica_uuid, &made)
                        : qibsvr_get_handle(host, path, &qibh->replica_uuid,
                                            transport == QIBSVR_PROTO_TCP, &made);
        if (st == TBS_STATUS_OK) {
            inhibit held;
            qibh->svr_client = made;
            qibh->svr_contact_time = now();
        }
    }
    // Success and failure both pass through here. A return added between the inhibit and this line
    // would leave raises held off for a locked request.
    if (locked) pfm_enable();
    if (st != TBS_STATUS_OK) return st;
    *client = qibh->svr_client;
    return TBS_STATUS_OK;
}

tbs_status_t map_qibsvr_exit(qibinfo* qibh) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // The exit request needs a client to travel through, so one is made when none is kept. It is
    // dropped again right after the request.
    if (qibh->svr_client == nullptr) {
        const char* host = nullptr;
        const char* path = nullptr;
        if ((st = map_get_fsname(qibh, &host, &path)) != TBS_STATUS_OK) return st;
        qibsvr_handle* made = nullptr;
        if ((st = qibsvr_get_handle(host, path, &qibh->replica_uuid, 0, &made)) != TBS_STATUS_OK) {
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED,
                       "qibsvr_get_handle", tbs_strerror(st));
            return st;
        }
        inhibit held;
        qibh->svr_client = made;
        qibh->svr_contact_time = now();
    }
    qibsvr_exit(qibh->svr_client);
    forget_client(qibh);
    return TBS_STATUS_OK;
}

tbs_status_t map_qibsvr_free_handle(qibinfo* qibh) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    forget_client(qibh);
    return TBS_STATUS_OK;
}

// ---- The file-transfer service -------------------------------------------------------------

namespace {

const struct sockaddr* kept_addr(const qibinfo* qibh) {
    return reinterpret_cast<const struct sockaddr*>(qibh->zephfs_addr);
}

// The port of the kept address; 0 when none is kept.
int kept_port(const qibinfo* qibh) {
    // Bytes 2 and 3 hold the port with the high byte first: 0x1B and 0x59 give 27 * 256 + 89 =
    // 7001.
    return (qibh->zephfs_addr[2] << 8) | qibh->zephfs_addr[3];
}

// Covers both answers, available or not. At exactly MAP_ZEPHFS_RETEST_SECONDS the result is
// already stale.
bool test_is_fresh(const qibinfo* qibh) {
    return qibh->zephfs_known && now() - qibh->zephfs_time < MAP_ZEPHFS_RETEST_SECONDS;
}

}  // namespace

// Tries the kept address first and falls back to a lookup by host, refreshing the kept address,
// flags and time on the way. The caller owns the client it gets; map_has_zephfs, for one, frees
// its own.
tbs_status_t get_zephfsh(qibinfo* qibh, int test_only, int use_option, zephfs_handle** client) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    *client = nullptr;
    const char* host = nullptr;
    const char* path = nullptr;
    if ((st = map_get_fsname(qibh, &host, &path)) != TBS_STATUS_OK) return st;
    zephfs_handle* c = nullptr;
    // This branch depends on attribute flags kept from an earlier client, and leaves the kept
    // address and test time alone.
    if (use_option && (qibh->zephfs_flags & ZEPHFS_ATTR_FLAGS2)) {
        if ((st = zephfs_get_handle_flags(host, &qibh->replica_uuid, path, 2, test_only, &c)) !=
            TBS_STATUS_OK)
            return st;
        *client = c;
        return TBS_STATUS_OK;
    }
    if (kept_port(qibh) != 0 && now() - qibh->zephfs_time < MAP_ZEPHFS_RETEST_SECONDS &&
        zephfs_get_handle_addr(kept_addr(qibh), &c) == TBS_STATUS_OK) {
        inhibit held;
        // Each successful reuse restarts the period, so an address in steady use is not looked up
        // again.
        qibh->zephfs_time = now();
        zephfs_get_attribute(c, &qibh->zephfs_flags);
        *client = c;
        return TBS_STATUS_OK;
    }
    {
        inhibit held;
        // Cleared before the new attempt, so if that fails the port reads as 0 and the next call
        // does not retry the old address.
        std::memset(qibh->zephfs_addr, 0, sizeof qibh->zephfs_addr);
        qibh->zephfs_time = 0;
    }
    if ((st = zephfs_get_handle_flags(host, &qibh->replica_uuid, path, 0, test_only, &c)) !=
        TBS_STATUS_OK)
        return st;
    inhibit held;
    zephfs_get_attribute(c, &qibh->zephfs_flags);
    // The address is fetched into an aligned local buffer and copied only on success. Otherwise
    // the kept one stays zeroed, and the next call goes by host again.
    alignas(struct sockaddr) std::uint8_t addr[sizeof qibh->zephfs_addr] = {};
    if (zephfs_get_addr(c, reinterpret_cast<struct sockaddr*>(addr)) == TBS_STATUS_OK)
        sysutl_copy_sockaddr(reinterpret_cast<struct sockaddr*>(qibh->zephfs_addr),
                             reinterpret_cast<const struct sockaddr*>(addr));
    qibh->zephfs_time = now();
    *client = c;
    return TBS_STATUS_OK;
}

int map_has_zephfs(qibinfo* qibh) {
    if (map_check_qibh(qibh) != TBS_STATUS_OK) return 0;
    if (test_is_fresh(qibh)) return qibh->zephfs_available;
    zephfs_handle* c = nullptr;
    // The client is made only to test the service and is freed at once; what lasts is the answer
    // and its time.
    const tbs_status_t st = get_zephfsh(qibh, 1, 0, &c);
    if (c != nullptr) zephfs_free_handle(c);
    inhibit held;
    qibh->zephfs_known = 1;
    qibh->zephfs_available = st == TBS_STATUS_OK ? 1 : 0;
    // On success get_zephfsh has set the time itself. On failure it may have zeroed it, so it is
    // set here; otherwise the negative answer would never count as fresh and each call would test
    // again.
    if (st != TBS_STATUS_OK) qibh->zephfs_time = now();
    return qibh->zephfs_available;
}

tbs_status_t map_get_zephfsh(qibinfo* qibh, int use_option, zephfs_handle** client) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    *client = nullptr;
    // The answer may be a kept one. A recent failure therefore returns TBS_ST_NOT_FOUND without
    // another attempt, and a kept success can still be followed by an error from the call below.
    const int available = map_has_zephfs(qibh);
    if (!available) return TBS_ST_NOT_FOUND;
    return get_zephfsh(qibh, 0, use_option, client);
}

// An OK status with use at 0 means the data is to be reached without the service. An error means
// that neither way was found.
tbs_status_t map_use_zephfs(qibinfo* qibh, int* use) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    *use = 0;
    // Container data of a qib stored on this host is reached directly.
    if (map_is_local_qib(qibh)) return TBS_STATUS_OK;
    if (map_has_zephfs(qibh)) {
        *use = 1;
        return TBS_STATUS_OK;
    }
    const char* host = nullptr;
    const char* path = nullptr;
    if ((st = map_get_fsname(qibh, &host, &path)) != TBS_STATUS_OK) return st;
    // Only a qib with a real global path can do without the service; with none, or with
    // MAP_NO_GPATH, control drops to the error at the end.
    if (qibh->global_path != nullptr && std::strcmp(qibh->global_path, MAP_NO_GPATH) != 0) {
        const char* sysname = nullptr;
        const char* release = nullptr;
        const char* machine = nullptr;
        // The platform query answers 1 when it could tell, 0 when not.
        if (tbs_platform_info(&sysname, &release, &machine) == 0 || sysname == nullptr) {
            error(MAP_MSG_NO_PLATFORM_INFO);
            return TBS_ST_ERROR;
        }
        // Seven characters are compared, so any system name beginning with "Windows" matches.
        if (std::strncmp(sysname, "Windows", 7) == 0) return TBS_STATUS_OK;
        int hetero = 0;
        if ((st = brenx_is_hetero_server(host, &hetero)) != TBS_STATUS_OK) {
            error(MAP_MSG_NO_ZEPHFS, host, path);
            return st;
        }
        // A server that is not heterogeneous needs no file-transfer service, so use stays 0. A
        // heterogeneous one falls through to the error.
        if (!hetero) return TBS_STATUS_OK;
    }
    error(MAP_MSG_NO_ZEPHFS, host, path);
    return TBS_ST_ERROR;
}
