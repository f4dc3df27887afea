// The procedures whose body belongs to the server: the contact call, the
// exit request, opening a qib for a client (procedure 58) and the two reads
// that may skip the permission check (81 and 82).

#include <cstring>
#include <string_view>

#include "ezrpc/ez_arena.h"
#include "qibrpc_internal.h"
#include "tbs/status.h"

namespace {

using E = qib_entries_t;
using qibrpc::call;

// A storage path as given, without trailing slashes.
std::string_view trimmed(const char* path) {
    std::string_view p(path);
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    return p;
}

// The replica the client names must be the one this server serves.
tbs_status_t check_served(const qibrpc_a_register_t* a) {
    if (a->replica == nullptr) return TBS_ST_EINVAL;
    tbs_uuid_t served{};
    const char* path = nullptr;
    if (!qibrpc::served_replica(&served, &path)) return TBS_ST_EACCES;
    if (std::memcmp(a->replica, &served, sizeof served) != 0) return TBS_ST_EACCES;
    if (a->path == nullptr || trimmed(a->path) != trimmed(path)) return TBS_ST_EACCES;
    return 0;
}

// Whether a client of the contact type may use the qib as its ACL
// enforcement, feature level and minimum client feature level stand.
bool passes_levels(qibinfo* qibh, std::uint32_t type) {
    std::int32_t level = 0;
    if (call(&E::qib_ob_get_acl_enforcement, qibh, &level) != 0) return false;
    if (level == 2 ? type != 6 : level != 0 && level != 1) return false;
    std::int32_t feature = 0;
    if (call(&E::qib_ob_get_feature_level, qibh, &feature) != 0) return false;
    if (feature < 7) return true;
    std::int32_t min_client = 0;
    if (call(&E::qib_ob_get_min_client_flevel, qibh, &min_client) != 0) return false;
    switch (type) {
    case 4: return min_client < 6;
    case 5: return min_client < 8;
    case 6: return min_client < 9;
    default: return false;
    }
}

}  // namespace

bool qibrpc::caller_is_trusted() {
    const qib_caller_t* c = qib_caller_current();
    if (c->privileged != 0) return true;
    return c->local != 0 && c->nobody == 0 && c->kernel_uid >= 0 &&
           c->kernel_uid == qibrpc::storage_owner();
}

tbs_status_t qibrpc_contact_call(std::uint32_t type, std::uint32_t* answer) {
    qibrpc::set_contact_type(qibrpc::g_connection, type);
    if (type >= QIBRPC_CONTACT_OLDEST && type <= QIBRPC_CONTACT_CURRENT) {
        *answer = type;
        return 0;
    }
    *answer = QIBRPC_CONTACT_CURRENT;
    return TBS_ST_INCOMPATIBLE;
}

std::int32_t qibrpc_exit() {
    ez_shutdown = 1;
    return 0;
}

tbs_status_t qibrpc::register_for_client(const qibrpc_a_register_t* a, qibinfo** qibh) {
    *qibh = nullptr;
    // Another replica, or none named: nothing is registered.
    if (const tbs_status_t st = check_served(a); st != 0) return st;

    call(&E::map_set_server);
    qibinfo* opened = nullptr;
    const tbs_status_t st =
        call(&E::qib_ob_register_replica, a->replica, a->oid, a->host, a->path, a->quiet, &opened);
    if (st == 0 && opened != nullptr) {
        call(&E::qib_ob_fstat_cache_action, opened, 2);
        if (const auto fn = qibrpc_entries()->qib_ob_enable_idle_timeout; fn != nullptr)
            fn(opened, 0);
    }

    const std::uint32_t type = qibrpc_connection_contact_type(qibrpc::g_connection);
    if (type == QIBRPC_CONTACT_CURRENT) {
        *qibh = st == 0 ? opened : nullptr;
        return st;
    }
    // The handle opened for a refused client stays registered in the
    // process but is not handed out.
    if (type < QIBRPC_CONTACT_OLDEST || type > 6 || st != 0 || opened == nullptr ||
        !passes_levels(opened, type))
        return TBS_ST_INCOMPATIBLE;
    *qibh = opened;
    return 0;
}

tbs_status_t qib_rolemap_get_effective_acl_info_by_oid_npc(qibinfo* qibh, const tbs_oid_t* oid,
                                                           const qib_mtype_t* mtype,
                                                           qib_eacl_info_t* info,
                                                           tbs_timeval_t* time,
                                                           tbs_oid_t* oid_out) {
    tbs_dbid_t obj = 0;
    if (const tbs_status_t st = call(&E::map_obj_oid_to_dbid, qibh, oid, &obj); st != 0) return st;
    const std::int32_t nocheck = qibrpc::caller_is_trusted() ? 1 : 0;
    return call(&E::rolemap_get_effective_acl_info, qibh, obj, nullptr, mtype, 0, nocheck, info,
                time, oid_out);
}

tbs_status_t qib_obj_get_rolemap_oid_npc(qibinfo* qibh, tbs_dbid_t obj, tbs_boolean_t flag,
                                         tbs_oid_t* oid) {
    const std::int32_t nocheck = qibrpc::caller_is_trusted() ? 1 : 0;
    tbs_dbid_t rolemap = 0;
    if (const tbs_status_t st = call(&E::obj_get_rolemap, qibh, obj, nocheck, flag, 1, &rolemap);
        st != 0)
        return st;
    return call(&E::map_obj_get_oid, qibh, rolemap, oid);
}
