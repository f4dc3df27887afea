// XDR of the broker protocol's messages.  The layout of each message is
// written above its routine; the building blocks are described in
// brenx_proto.h.
#include "brenx/brenx_proto.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "brenx/brenx_xdr_util.h"
#include "ks/credutl_xdr.h"
#include "ks/ez_xdr.h"
#include "ks/sysutl_host.h"
#include "tbs/xdr_common.h"

const char* const brenx_protocol_names[3] = {nullptr, "udp", "tcp"};

int brenx_protocol_socktype(int protocol) {
    switch (protocol) {
    case BRENX_PROTOCOL_UDP: return SOCK_DGRAM;
    case BRENX_PROTOCOL_TCP: return SOCK_STREAM;
    default: return 0;
    }
}

namespace {

// Whether a reply's body is coded: always when freeing (what was not
// decoded is null), else only after status 0.
bool has_body(const XDR* x, const brenx_hdr_reply_t& h) {
    return x->x_op == XDR_FREE || h.status == 0;
}

bool_t xdr_time32(XDR* x, std::int32_t* t) {
    return xdr_time_t(x, t);
}

bool_t xdr_u32(XDR* x, std::uint32_t* v) {
    return xdr_u_int(x, v);
}

bool_t xdr_path(XDR* x, char** path) {
    return xdr_ks_canon_pname_p_t(x, path);
}

bool_t entry_elem(XDR* x, void* p, void* form) {
    return xdr_clnt_entry_common_t(x, static_cast<clnt_entry_t*>(p),
                                   static_cast<int>(reinterpret_cast<std::intptr_t>(form)));
}

bool_t svr_entry_elem(XDR* x, void* p, void*) {
    return xdr_rgy_svr_entry_t(x, static_cast<rgy_svr_entry_t*>(p));
}

bool_t db_info_elem(XDR* x, void* p, void*) {
    return xdr_rgy_db_info_t(x, static_cast<rgy_db_info_t*>(p));
}

bool_t pattern_elem(XDR* x, void* p, void*) {
    return brenx_xdr_string(x, static_cast<char**>(p), BRENX_XDR_NO_MAX);
}

}  // namespace

// ---- Building blocks -----------------------------------------------------------

// time_t stamp; u_long call number.  The stamp is the handle's 32 bits, so a
// stamp above 2^31 travels as those bits.
bool_t xdr_brenx_hdr_req_t(XDR* xdrs, brenx_hdr_req_t* hdr) {
    return xdr_u32(xdrs, &hdr->stamp) && xdr_u32(xdrs, &hdr->call_num);
}

// u_long (not interpreted); int status.
bool_t xdr_brenx_hdr_reply_t(XDR* xdrs, brenx_hdr_reply_t* hdr) {
    return xdr_u32(xdrs, &hdr->reserved) && xdr_int(xdrs, &hdr->status);
}

// u_long program; u_long version; enum transport.
bool_t xdr_brenx_rpc_trait_t(XDR* xdrs, brenx_rpc_trait_t* trait) {
    return xdr_u32(xdrs, &trait->prog) && xdr_u32(xdrs, &trait->vers) &&
           xdr_int(xdrs, &trait->protocol);
}

// enum family (1 IPv4, 2 IPv6; others fail both ways); u_int port.
bool_t xdr_brenx_server_port_t(XDR* xdrs, brenx_server_port_t* port) {
    int family = 0;
    if (xdrs->x_op == XDR_ENCODE) {
        family = sysutl_sa_family_to_ks_addrfamily(port->family);
        if (family == KS_ADDRFAMILY_NONE) return FALSE;
    }
    if (!xdr_int(xdrs, &family) || !xdr_u32(xdrs, &port->port)) return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        port->family = sysutl_ks_addrfamily_to_sa_family(family);
        if (port->family == AF_UNSPEC) return FALSE;
    }
    return TRUE;
}

// u_int count; then min(count, 2) ports.  Decoding clears the entries that
// were not sent and keeps at most 2 in the count, so no reader walks past
// the two entries the record has room for.
bool_t xdr_brenx_server_port_list_t(XDR* xdrs, brenx_server_port_list_t* list) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    if (!xdr_u32(xdrs, &list->count)) return FALSE;
    const std::uint32_t n = list->count < 2 ? list->count : 2;
    if (xdrs->x_op == XDR_DECODE) {
        std::memset(list->ports, 0, sizeof list->ports);
        list->count = n;
    }
    for (std::uint32_t i = 0; i < n; ++i)
        if (!xdr_brenx_server_port_t(xdrs, &list->ports[i])) return FALSE;
    return TRUE;
}

// u_int address; u_short port; decodes as AF_INET.
bool_t xdr_brenx_sockaddr_in_t(XDR* xdrs, brenx_sockaddr_in_t* addr) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    return xdr_sockaddr_in(xdrs, addr);
}

// Ten optional strings: host name (at most 255), product, version, system
// name, system version, machine, registry host, region, reserved, options.
bool_t xdr_clnt_hostinfo_t(XDR* xdrs, clnt_hostinfo_t* info) {
    char** s = &info->host;
    if (!xdr_string_pointer(xdrs, &s[0], BRENX_HOSTNAME_MAX)) return FALSE;
    for (int i = 1; i < CLNT_HOSTINFO_STRINGS; ++i)
        if (!xdr_string_pointer(xdrs, &s[i], 0xFFFFFFFFu)) return FALSE;
    return TRUE;
}

// Current form: the address of either family; version-5 form: an IPv4
// address whose port is 0 (an IPv4-mapped address sends its IPv4 part, any
// other address 0.0.0.0).  Then the host information, the reserved time and
// the registry time.  Both forms decode an IPv4 address as IPv4-mapped.
bool_t xdr_clnt_entry_common_t(XDR* xdrs, clnt_entry_t* entry, int form) {
    if (xdrs->x_op != XDR_FREE) {
        auto* sa = reinterpret_cast<struct sockaddr*>(&entry->addr);
        if (form == 1) {
            struct sockaddr_in v4 {};
            v4.sin_family = AF_INET;
            if (xdrs->x_op == XDR_ENCODE && sysutl_is_addr_v4mapped(sa))
                sysutl_get_v4mapped_addr(sa, &v4.sin_addr);
            if (!xdr_sockaddr_in(xdrs, &v4)) return FALSE;
            if (xdrs->x_op == XDR_DECODE) {
                std::memset(&entry->addr, 0, sizeof entry->addr);
                auto* v6 = reinterpret_cast<struct sockaddr_in6*>(&entry->addr);
                v6->sin6_family = AF_INET6;
                sysutl_set_ipv4_as_ipv6mapped(&v4, v6);
            }
        } else {
            if (xdrs->x_op == XDR_DECODE) std::memset(&entry->addr, 0, sizeof entry->addr);
            if (!xdr_ks_sockaddr_storage_t(xdrs, &entry->addr)) return FALSE;
            if (xdrs->x_op == XDR_DECODE && entry->addr.ss_family == AF_INET) {
                struct sockaddr_in v4;
                std::memcpy(&v4, &entry->addr, sizeof v4);
                std::memset(&entry->addr, 0, sizeof entry->addr);
                auto* v6 = reinterpret_cast<struct sockaddr_in6*>(&entry->addr);
                v6->sin6_family = AF_INET6;
                sysutl_set_ipv4_as_ipv6mapped(&v4, v6);
            }
        }
    }
    return xdr_clnt_hostinfo_t(xdrs, &entry->info) && xdr_time32(xdrs, &entry->reserved_time) &&
           xdr_time32(xdrs, &entry->rgy_time);
}

bool_t xdr_clnt_entry_t(XDR* xdrs, clnt_entry_t* entry) {
    return xdr_clnt_entry_common_t(xdrs, entry, 0);
}

bool_t xdr_clnt_entry_v70_t(XDR* xdrs, clnt_entry_t* entry) {
    return xdr_clnt_entry_common_t(xdrs, entry, 1);
}

// Seven u_long: year - 1900, month, day, weekday, hour, minute, second.
bool_t xdr_clnt_tz_date_t(XDR* xdrs, clnt_tz_date_t* d) {
    return xdr_ks_uint32_t(xdrs, &d->year) && xdr_ks_uint32_t(xdrs, &d->month) &&
           xdr_ks_uint32_t(xdrs, &d->mday) && xdr_ks_uint32_t(xdrs, &d->wday) &&
           xdr_ks_uint32_t(xdrs, &d->hour) && xdr_ks_uint32_t(xdrs, &d->min) &&
           xdr_ks_uint32_t(xdrs, &d->sec);
}

// enum version; u_long flags; time_t offset; time_t bias; string(64)
// standard name; string(64) daylight name; standard and daylight
// transitions.  The names live in 64-byte buffers, so at most 63 characters
// are taken in (a longer name has no room for its terminator).
bool_t xdr_clnt_tz_info_t(XDR* xdrs, clnt_tz_info_t* info) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    return xdr_int(xdrs, &info->version) && xdr_ks_uint32_t(xdrs, &info->flags) &&
           xdr_time32(xdrs, &info->offset) && xdr_time32(xdrs, &info->bias) &&
           brenx_xdr_buf_string(xdrs, info->st_name, BRENX_TZ_NAME_SIZE) &&
           brenx_xdr_buf_string(xdrs, info->dt_name, BRENX_TZ_NAME_SIZE) &&
           xdr_clnt_tz_date_t(xdrs, &info->st_trans) && xdr_clnt_tz_date_t(xdrs, &info->dt_trans);
}

// int; u_long.
bool_t xdr_brenx_sched_params_t(XDR* xdrs, brenx_sched_params_t* p) {
    return xdr_int(xdrs, &p->a) && xdr_u32(xdrs, &p->b);
}

// ---- Broker handle and server messages -------------------------------------------

bool_t xdr_brenx_null_req_t(XDR* xdrs, brenx_null_req_t* req) {
    return xdr_brenx_hdr_req_t(xdrs, &req->hdr);
}

bool_t xdr_brenx_null_reply_t(XDR* xdrs, brenx_null_reply_t* reply) {
    return xdr_brenx_hdr_reply_t(xdrs, &reply->hdr);
}

// header; u_long client version.
bool_t xdr_brenx_contact_req_t(XDR* xdrs, brenx_contact_req_t* req) {
    return xdr_brenx_hdr_req_t(xdrs, &req->hdr) && xdr_u32(xdrs, &req->version);
}

// header; u_long broker version, whatever the status.
bool_t xdr_brenx_contact_reply_t(XDR* xdrs, brenx_contact_reply_t* reply) {
    return xdr_brenx_hdr_reply_t(xdrs, &reply->hdr) && xdr_u32(xdrs, &reply->version);
}

// header; trait; uuid; path; port list; long process id.
bool_t xdr_brenx_register_server_req_t(XDR* xdrs, brenx_register_server_req_t* req) {
    return xdr_brenx_hdr_req_t(xdrs, &req->hdr) && xdr_brenx_rpc_trait_t(xdrs, &req->trait) &&
           xdr_tbs_uuid_t(xdrs, &req->uuid) && xdr_path(xdrs, &req->path) &&
           xdr_brenx_server_port_list_t(xdrs, &req->ports) && xdr_int(xdrs, &req->pid);
}

// header; trait; uuid; path.
bool_t xdr_brenx_find_server_req_t(XDR* xdrs, brenx_find_server_req_t* req) {
    return xdr_brenx_hdr_req_t(xdrs, &req->hdr) && xdr_brenx_rpc_trait_t(xdrs, &req->trait) &&
           xdr_tbs_uuid_t(xdrs, &req->uuid) && xdr_path(xdrs, &req->path);
}

// header; body: time_t (not 0: nothing follows); uuid; path; port list.
bool_t xdr_brenx_find_server_reply_t(XDR* xdrs, brenx_find_server_reply_t* reply) {
    if (!xdr_brenx_hdr_reply_t(xdrs, &reply->hdr)) return FALSE;
    if (!has_body(xdrs, reply->hdr)) return TRUE;
    if (!xdr_time32(xdrs, &reply->time)) return FALSE;
    if (reply->time != 0 && xdrs->x_op != XDR_FREE) {
        if (xdrs->x_op == XDR_DECODE) reply->ports.count = 0;
        return TRUE;
    }
    return xdr_tbs_uuid_t(xdrs, &reply->uuid) && xdr_path(xdrs, &reply->path) &&
           xdr_brenx_server_port_list_t(xdrs, &reply->ports);
}

// header; body: time_t (not 0: nothing follows); uuid; path; IPv4 address.
bool_t xdr_brenx_find_server_v70_reply_t(XDR* xdrs, brenx_find_server_v70_reply_t* reply) {
    if (!xdr_brenx_hdr_reply_t(xdrs, &reply->hdr)) return FALSE;
    if (!has_body(xdrs, reply->hdr)) return TRUE;
    if (!xdr_time32(xdrs, &reply->time)) return FALSE;
    if (reply->time != 0 && xdrs->x_op != XDR_FREE) return TRUE;
    return xdr_tbs_uuid_t(xdrs, &reply->uuid) && xdr_path(xdrs, &reply->path) &&
           xdr_brenx_sockaddr_in_t(xdrs, &reply->addr);
}

// header; long process id; int exiting.
bool_t xdr_brenx_server_idle_req_t(XDR* xdrs, brenx_server_idle_req_t* req) {
    return xdr_brenx_hdr_req_t(xdrs, &req->hdr) && xdr_int(xdrs, &req->pid) &&
           xdr_int(xdrs, &req->exiting);
}

// header; long process id; uuid.
bool_t xdr_brenx_server_busy_req_t(XDR* xdrs, brenx_server_busy_req_t* req) {
    return xdr_brenx_hdr_req_t(xdrs, &req->hdr) && xdr_int(xdrs, &req->pid) &&
           xdr_tbs_uuid_t(xdrs, &req->uuid);
}

bool_t xdr_brenx_server_alternate_uuid_req_t(XDR* xdrs, brenx_server_alternate_uuid_req_t* req) {
    return xdr_brenx_server_busy_req_t(xdrs, req);
}

// header; long process id; uuid; scheduling parameters.
bool_t xdr_brenx_sched_info_req_t(XDR* xdrs, brenx_sched_info_req_t* req) {
    return xdr_brenx_hdr_req_t(xdrs, &req->hdr) && xdr_int(xdrs, &req->pid) &&
           xdr_tbs_uuid_t(xdrs, &req->uuid) && xdr_brenx_sched_params_t(xdrs, &req->params);
}

// header; int setting; string(64) server name.
bool_t xdr_brenx_toggle_server_restart_req_t(XDR* xdrs, brenx_toggle_server_restart_req_t* req) {
    return xdr_brenx_hdr_req_t(xdrs, &req->hdr) && xdr_int(xdrs, &req->setting) &&
           brenx_xdr_string(xdrs, &req->name, BRENX_SERVER_NAME_MAX);
}

bool_t xdr_clnt_toggle_server_restart_t(XDR* xdrs, std::int32_t* result) {
    return xdr_int(xdrs, result);
}

// header; body: int result.
bool_t xdr_brenx_toggle_server_restart_reply_t(XDR* xdrs,
                                               brenx_toggle_server_restart_reply_t* reply) {
    if (!xdr_brenx_hdr_reply_t(xdrs, &reply->hdr)) return FALSE;
    return !has_body(xdrs, reply->hdr) || xdr_clnt_toggle_server_restart_t(xdrs, &reply->result);
}

// header; path; u_long.
bool_t xdr_brenx_get_local_path_req_t(XDR* xdrs, brenx_get_local_path_req_t* req) {
    return xdr_brenx_hdr_req_t(xdrs, &req->hdr) && xdr_path(xdrs, &req->path) &&
           xdr_u32(xdrs, &req->value);
}

// header; body: path.
bool_t xdr_brenx_get_local_path_reply_t(XDR* xdrs, brenx_get_local_path_reply_t* reply) {
    if (!xdr_brenx_hdr_reply_t(xdrs, &reply->hdr)) return FALSE;
    return !has_body(xdrs, reply->hdr) || xdr_path(xdrs, &reply->path);
}

// header; string(63) name; u_long user id; u_long group id.
bool_t xdr_brenx_remote_build_hi_req_t(XDR* xdrs, brenx_remote_build_hi_req_t* req) {
    return xdr_brenx_hdr_req_t(xdrs, &req->hdr) &&
           brenx_xdr_string(xdrs, &req->name, BRENX_SHORT_HOSTNAME_MAX) &&
           xdr_u32(xdrs, &req->uid) && xdr_u32(xdrs, &req->gid);
}

// header; always: int; int; time_t; int; three strings without bound.
bool_t xdr_brenx_remote_build_hi_reply_t(XDR* xdrs, brenx_remote_build_hi_reply_t* reply) {
    return xdr_brenx_hdr_reply_t(xdrs, &reply->hdr) && xdr_int(xdrs, &reply->i1) &&
           xdr_int(xdrs, &reply->i2) && xdr_time32(xdrs, &reply->time) &&
           xdr_int(xdrs, &reply->i3) && brenx_xdr_string(xdrs, &reply->s1, BRENX_XDR_NO_MAX) &&
           brenx_xdr_string(xdrs, &reply->s2, BRENX_XDR_NO_MAX) &&
           brenx_xdr_string(xdrs, &reply->s3, BRENX_XDR_NO_MAX);
}

// header; int year.
bool_t xdr_brenx_tz_info_req_t(XDR* xdrs, brenx_tz_info_req_t* req) {
    return xdr_brenx_hdr_req_t(xdrs, &req->hdr) && xdr_int(xdrs, &req->year);
}

// header; body: the time-zone record.
bool_t xdr_brenx_tz_info_reply_t(XDR* xdrs, brenx_tz_info_reply_t* reply) {
    if (!xdr_brenx_hdr_reply_t(xdrs, &reply->hdr)) return FALSE;
    return !has_body(xdrs, reply->hdr) || xdr_clnt_tz_info_t(xdrs, &reply->info);
}

// ---- Host information and client list messages ---------------------------------

bool_t xdr_brenx_hostinfo_req_t(XDR* xdrs, brenx_hostinfo_req_t* req) {
    return xdr_brenx_null_req_t(xdrs, req);
}

// header; body: host information.
bool_t xdr_brenx_hostinfo_reply_t(XDR* xdrs, brenx_hostinfo_reply_t* reply) {
    if (!xdr_brenx_hdr_reply_t(xdrs, &reply->hdr)) return FALSE;
    return !has_body(xdrs, reply->hdr) || xdr_clnt_hostinfo_t(xdrs, &reply->info);
}

// header; host information of the registering host.
bool_t xdr_brenx_clnt_list_register_req_t(XDR* xdrs, brenx_clnt_list_register_req_t* req) {
    return xdr_brenx_hdr_req_t(xdrs, &req->hdr) && xdr_clnt_hostinfo_t(xdrs, &req->info);
}

bool_t xdr_brenx_clnt_list_register_reply_t(XDR* xdrs, brenx_clnt_list_register_reply_t* reply) {
    return xdr_brenx_null_reply_t(xdrs, reply);
}

// header; string(63) host name.
bool_t xdr_brenx_clnt_list_lookup_req_t(XDR* xdrs, brenx_clnt_list_lookup_req_t* req) {
    return xdr_brenx_hdr_req_t(xdrs, &req->hdr) &&
           brenx_xdr_string(xdrs, &req->host, BRENX_SHORT_HOSTNAME_MAX);
}

// header; body: one client-list entry of the form.
bool_t xdr_brenx_clnt_list_lookup_reply_common_t(XDR* xdrs, brenx_clnt_list_lookup_reply_t* reply,
                                                 int form) {
    if (!xdr_brenx_hdr_reply_t(xdrs, &reply->hdr)) return FALSE;
    return !has_body(xdrs, reply->hdr) || xdr_clnt_entry_common_t(xdrs, &reply->entry, form);
}

bool_t xdr_brenx_clnt_list_lookup_reply_t(XDR* xdrs, brenx_clnt_list_lookup_reply_t* reply) {
    return xdr_brenx_clnt_list_lookup_reply_common_t(xdrs, reply, 0);
}

bool_t xdr_brenx_clnt_list_lookup_v70_reply_t(XDR* xdrs, brenx_clnt_list_lookup_reply_t* reply) {
    return xdr_brenx_clnt_list_lookup_reply_common_t(xdrs, reply, 1);
}

// header; int selector; u_int most entries wanted; int resume cursor.
bool_t xdr_brenx_clnt_list_get_req_t(XDR* xdrs, brenx_clnt_list_get_req_t* req) {
    return xdr_brenx_hdr_req_t(xdrs, &req->hdr) && xdr_int(xdrs, &req->selector) &&
           xdr_u32(xdrs, &req->max_entries) && xdr_int(xdrs, &req->cursor);
}

// header; body: int next cursor; int done; u_int count; EZ counted array of
// entries (the count again).
bool_t xdr_brenx_clnt_list_get_reply_common_t(XDR* xdrs, brenx_clnt_list_get_reply_t* reply,
                                              int form) {
    if (!xdr_brenx_hdr_reply_t(xdrs, &reply->hdr)) return FALSE;
    if (!has_body(xdrs, reply->hdr)) return TRUE;
    if (!xdr_int(xdrs, &reply->next_cursor) || !xdr_int(xdrs, &reply->done) ||
        !xdr_u32(xdrs, &reply->count))
        return FALSE;
    u_int n = reply->count;
    void* arr = reply->entries;
    const bool_t ok = xdr_ez_array(xdrs, &arr, &n, EZ_XDR_NO_MAX_COUNT, sizeof(clnt_entry_t),
                                   entry_elem, reinterpret_cast<void*>(std::intptr_t{form}));
    reply->entries = static_cast<clnt_entry_t*>(arr);
    if (xdrs->x_op == XDR_FREE) reply->count = 0;
    if (xdrs->x_op == XDR_DECODE && n != reply->count) {
        // The two counts disagree: the reply is refused, and the free pass
        // that follows must walk the entries actually decoded.
        reply->count = n;
        return FALSE;
    }
    return ok;
}

bool_t xdr_brenx_clnt_list_get_reply_t(XDR* xdrs, brenx_clnt_list_get_reply_t* reply) {
    return xdr_brenx_clnt_list_get_reply_common_t(xdrs, reply, 0);
}

bool_t xdr_brenx_clnt_list_get_v70_reply_t(XDR* xdrs, brenx_clnt_list_get_reply_t* reply) {
    return xdr_brenx_clnt_list_get_reply_common_t(xdrs, reply, 1);
}

// ---- List-servers messages ---------------------------------------------------------

// header; u_long resume cursor; u_long most reply bytes wanted.
bool_t xdr_brenx_list_servers_req_t(XDR* xdrs, brenx_list_servers_req_t* req) {
    return xdr_brenx_hdr_req_t(xdrs, &req->hdr) && xdr_u32(xdrs, &req->cursor) &&
           xdr_u32(xdrs, &req->max_bytes);
}

namespace {

// One server entry on the wire: u_int name length n; n bytes of name and
// padding; u_long cursor; trait; the port list (current form) or an IPv4
// address carrying the first IPv4 port (version-5 form); uuid; enum state;
// long process id.
bool encode_server_entry(XDR* x, const brenx_server_entry_t& e, int form) {
    char* name = const_cast<char*>(e.name != nullptr ? e.name : "");
    u_int len = static_cast<u_int>(std::strlen(name));
    std::uint32_t cursor = e.cursor;
    brenx_rpc_trait_t trait = e.trait;
    tbs_uuid_t uuid = e.uuid;
    std::int32_t state = e.state, pid = e.pid;
    if (!xdr_u32(x, &len) || !xdr_opaque(x, name, len) || !xdr_u32(x, &cursor) ||
        !xdr_brenx_rpc_trait_t(x, &trait))
        return false;
    if (form == 1) {
        brenx_server_port_list_t ports = e.ports;
        if (!xdr_brenx_server_port_list_t(x, &ports)) return false;
    } else {
        struct sockaddr_in v4 {};
        v4.sin_family = AF_INET;
        for (std::uint32_t i = 0; i < e.ports.count && i < 2; ++i)
            if (e.ports.ports[i].family == AF_INET) {
                v4.sin_port = htons(static_cast<u_short>(e.ports.ports[i].port));
                break;
            }
        if (!xdr_sockaddr_in(x, &v4)) return false;
    }
    return xdr_tbs_uuid_t(x, &uuid) && xdr_int(x, &state) && xdr_int(x, &pid);
}

bool_t encode_list_servers(XDR* x, brenx_list_servers_reply_t* r, int form) {
    std::uint32_t limit = r->max_bytes;
    if (limit == 0 || limit > BRENX_LIST_SERVERS_MAX_BYTES) limit = BRENX_LIST_SERVERS_MAX_BYTES;
    const u_int start = xdr_getpos(x);
    bool_t complete = r->complete != 0;
    for (std::uint32_t i = 0; i < r->count; ++i) {
        const brenx_server_entry_t& e = r->entries[i];
        const std::uint32_t len = e.name != nullptr ? std::strlen(e.name) : 0;
        const std::uint32_t used = xdr_getpos(x) - start;
        if (used + ((len + 63) & ~3u) > limit) {
            complete = FALSE;
            break;
        }
        if (!encode_server_entry(x, e, form)) return FALSE;
    }
    std::uint32_t end = BRENX_LIST_SERVERS_END;
    return xdr_u32(x, &end) && xdr_bool(x, &complete);
}

bool_t decode_list_servers(XDR* x, brenx_list_servers_reply_t* r, int form) {
    if (r->buf == nullptr) {
        if (r->buf_size == 0) return FALSE;
        r->buf = static_cast<char*>(std::calloc(1, r->buf_size));
        if (r->buf == nullptr) return FALSE;
    }
    r->bytes_used = 0;
    r->complete = 0;
    std::uint32_t off = 0;
    for (;;) {
        u_int len = 0;
        if (!xdr_u32(x, &len)) return FALSE;
        if (len == BRENX_LIST_SERVERS_END) {
            bool_t complete = FALSE;
            if (!xdr_bool(x, &complete)) return FALSE;
            r->complete = complete;
            break;
        }
        const std::uint64_t need = (std::uint64_t{BRENX_SERVER_REC_FIXED} + len + 1 + 3) & ~3ull;
        if (len > 0xFFFFu || off + need > r->buf_size) {
            // The record does not fit: keep what was decoded, the list is
            // not complete.
            r->complete = 0;
            break;
        }
        brenx_server_rec_t rec{};
        char* name = r->buf + off + BRENX_SERVER_REC_FIXED;
        if (!xdr_opaque(x, name, len)) return FALSE;
        name[len] = '\0';
        brenx_rpc_trait_t trait{};
        if (!xdr_u32(x, &rec.cursor) || !xdr_brenx_rpc_trait_t(x, &trait)) return FALSE;
        rec.prog = trait.prog;
        rec.vers = trait.vers;
        rec.protocol = static_cast<std::uint32_t>(trait.protocol);
        brenx_server_port_list_t ports{};
        if (form == 1) {
            if (!xdr_brenx_server_port_list_t(x, &ports)) return FALSE;
        } else {
            struct sockaddr_in v4 {};
            if (!xdr_sockaddr_in(x, &v4)) return FALSE;
            ports.count = 1;
            ports.ports[0] = brenx_server_port_t{AF_INET, ntohs(v4.sin_port)};
        }
        rec.port_count = ports.count;
        rec.family0 = static_cast<std::uint32_t>(ports.ports[0].family);
        rec.port0 = ports.ports[0].port;
        rec.family1 = static_cast<std::uint32_t>(ports.ports[1].family);
        rec.port1 = ports.ports[1].port;
        std::int32_t state = 0;
        if (!xdr_tbs_uuid_t(x, &rec.uuid) || !xdr_int(x, &state) || !xdr_int(x, &rec.pid))
            return FALSE;
        rec.state = static_cast<std::uint32_t>(state);
        rec.name_len = static_cast<std::uint16_t>(len);
        std::memcpy(r->buf + off, &rec, BRENX_SERVER_REC_FIXED);
        off += static_cast<std::uint32_t>(need);
        r->last_cursor = rec.cursor;
    }
    r->bytes_used = off;
    if (r->buf_size - off >= 64) {
        brenx_server_rec_t end{};
        std::memcpy(r->buf + off, &end, BRENX_SERVER_REC_FIXED);
    }
    return TRUE;
}

}  // namespace

// header; body: entries, u_int 0xFFFFFFFF, bool complete.
bool_t xdr_brenx_list_servers_reply_common_t(XDR* xdrs, brenx_list_servers_reply_t* reply,
                                             int form) {
    if (!xdr_brenx_hdr_reply_t(xdrs, &reply->hdr)) return FALSE;
    switch (xdrs->x_op) {
    case XDR_FREE:
        std::free(reply->buf);
        reply->buf = nullptr;
        return TRUE;
    case XDR_ENCODE: return reply->hdr.status != 0 || encode_list_servers(xdrs, reply, form);
    case XDR_DECODE: return reply->hdr.status != 0 || decode_list_servers(xdrs, reply, form);
    }
    return FALSE;
}

bool_t xdr_brenx_list_servers_reply_t(XDR* xdrs, brenx_list_servers_reply_t* reply) {
    return xdr_brenx_list_servers_reply_common_t(xdrs, reply, 1);
}

bool_t xdr_brenx_list_servers_v70_reply_t(XDR* xdrs, brenx_list_servers_reply_t* reply) {
    return xdr_brenx_list_servers_reply_common_t(xdrs, reply, 0);
}

// ---- Registry messages -------------------------------------------------------------

// header; long database; long 3.
bool_t xdr_brenx_registry_get_id_req_t(XDR* xdrs, brenx_registry_db_req_t* req) {
    return xdr_brenx_hdr_req_t(xdrs, &req->hdr) && xdr_int(xdrs, &req->db) &&
           xdr_int(xdrs, &req->three);
}

bool_t xdr_brenx_registry_get_dtm_req_t(XDR* xdrs, brenx_registry_db_req_t* req) {
    return xdr_brenx_registry_get_id_req_t(xdrs, req);
}

bool_t xdr_brenx_registry_get_db_req_t(XDR* xdrs, brenx_registry_db_req_t* req) {
    return xdr_brenx_registry_get_id_req_t(xdrs, req);
}

// header; body: long; uuid; uuid.
bool_t xdr_brenx_registry_get_id_reply_t(XDR* xdrs, brenx_registry_get_id_reply_t* reply) {
    if (!xdr_brenx_hdr_reply_t(xdrs, &reply->hdr)) return FALSE;
    return !has_body(xdrs, reply->hdr) ||
           (xdr_int(xdrs, &reply->unused) && xdr_rgy_id_t(xdrs, &reply->id));
}

// header; body: long; four uuids.
bool_t xdr_brenx_registry_get_dtm_reply_t(XDR* xdrs, brenx_registry_get_dtm_reply_t* reply) {
    if (!xdr_brenx_hdr_reply_t(xdrs, &reply->hdr)) return FALSE;
    return !has_body(xdrs, reply->hdr) ||
           (xdr_int(xdrs, &reply->unused) && xdr_rgy_id_t(xdrs, &reply->id) &&
            xdr_tbs_uuid_t(xdrs, &reply->u3) && xdr_tbs_uuid_t(xdrs, &reply->u4));
}

// header; body: long; counted array of database records.
bool_t xdr_brenx_registry_get_db_reply_t(XDR* xdrs, brenx_registry_get_db_reply_t* reply) {
    if (!xdr_brenx_hdr_reply_t(xdrs, &reply->hdr)) return FALSE;
    if (!has_body(xdrs, reply->hdr)) return TRUE;
    if (!xdr_int(xdrs, &reply->unused)) return FALSE;
    void* arr = reply->infos;
    const bool_t ok = xdr_ez_array(xdrs, &arr, &reply->count, EZ_XDR_NO_MAX_COUNT,
                                   sizeof(rgy_db_info_t), db_info_elem, nullptr);
    reply->infos = static_cast<rgy_db_info_t*>(arr);
    return ok;
}

namespace {

// long database; long 3; registry id; string(32) region; server cursor.
bool_t lookup_head(XDR* x, brenx_hdr_req_t* hdr, std::int32_t* db, std::int32_t* three,
                   rgy_id_t* id, char** region, rgy_svr_cursor_h_t* cursor) {
    return xdr_brenx_hdr_req_t(x, hdr) && xdr_int(x, db) && xdr_int(x, three) &&
           xdr_rgy_id_t(x, id) && brenx_xdr_string(x, region, BRENX_RGY_REGION_MAX) &&
           xdr_rgy_svr_cursor_h_t(x, cursor);
}

bool_t get_head(XDR* x, brenx_registry_get_req_t* h) {
    return lookup_head(x, &h->hdr, &h->db, &h->three, &h->id, &h->region, &h->cursor) &&
           xdr_int(x, &h->max_wanted);
}

}  // namespace

// header; long; long; id; string(32); cursor; long.
bool_t xdr_brenx_registry_get_req_t(XDR* xdrs, brenx_registry_get_req_t* req) {
    return get_head(xdrs, req);
}

// ... then string(31) item; string(1023) key.
bool_t xdr_brenx_registry_findbystring_req_t(XDR* xdrs, brenx_registry_findbystring_req_t* req) {
    return get_head(xdrs, &req->head) && brenx_xdr_string(xdrs, &req->item, BRENX_RGY_ITEM_MAX) &&
           brenx_xdr_string(xdrs, &req->key, BRENX_RGY_KEY_MAX);
}

// ... then string(31) item; string(1023); string(1023).
bool_t xdr_brenx_registry_findbyattr_req_t(XDR* xdrs, brenx_registry_findbyattr_req_t* req) {
    return get_head(xdrs, &req->head) && brenx_xdr_string(xdrs, &req->item, BRENX_RGY_ITEM_MAX) &&
           brenx_xdr_string(xdrs, &req->text1, BRENX_RGY_KEY_MAX) &&
           brenx_xdr_string(xdrs, &req->text2, BRENX_RGY_KEY_MAX);
}

// ... then string(31) item; uuid.
bool_t xdr_brenx_registry_findbyuuid_req_t(XDR* xdrs, brenx_registry_findbyuuid_req_t* req) {
    return get_head(xdrs, &req->head) && brenx_xdr_string(xdrs, &req->item, BRENX_RGY_ITEM_MAX) &&
           xdr_tbs_uuid_t(xdrs, &req->key);
}

// header; long; long; id; string(32); cursor; counted array of strings; int
// (the count again); long.
bool_t xdr_brenx_registry_get_pattern_req_t(XDR* xdrs, brenx_registry_get_pattern_req_t* req) {
    if (!lookup_head(xdrs, &req->hdr, &req->db, &req->three, &req->id, &req->region, &req->cursor))
        return FALSE;
    void* arr = req->patterns;
    const bool_t ok = xdr_ez_array(xdrs, &arr, &req->pattern_count, EZ_XDR_NO_MAX_COUNT,
                                   sizeof(char*), pattern_elem, nullptr);
    req->patterns = static_cast<char**>(arr);
    return ok && xdr_int(xdrs, &req->pattern_count_again) && xdr_int(xdrs, &req->max_wanted);
}

// header; body: long mode; id; u_long cursor; mode 1: bool, entry, long;
// other modes: counted array of entries.
bool_t xdr_brenx_registry_get_reply_t(XDR* xdrs, brenx_registry_get_reply_t* reply) {
    if (!xdr_brenx_hdr_reply_t(xdrs, &reply->hdr)) return FALSE;
    if (!has_body(xdrs, reply->hdr)) return TRUE;
    if (!xdr_int(xdrs, &reply->mode) || !xdr_rgy_id_t(xdrs, &reply->id) ||
        !xdr_rgy_svr_cursor_h_t(xdrs, &reply->cursor))
        return FALSE;
    if (xdrs->x_op == XDR_FREE) {
        xdr_ez_pointer(xdrs, reinterpret_cast<void**>(&reply->single), sizeof(rgy_svr_entry_t),
                       svr_entry_elem, nullptr);
        void* arr = reply->entries;
        xdr_ez_array(xdrs, &arr, &reply->count, EZ_XDR_NO_MAX_COUNT, sizeof(rgy_svr_entry_t),
                     svr_entry_elem, nullptr);
        reply->entries = nullptr;
        return TRUE;
    }
    if (reply->mode == 1)
        return xdr_ez_pointer(xdrs, reinterpret_cast<void**>(&reply->single),
                              sizeof(rgy_svr_entry_t), svr_entry_elem, nullptr) &&
               xdr_int(xdrs, &reply->single_extra);
    void* arr = reply->entries;
    const bool_t ok = xdr_ez_array(xdrs, &arr, &reply->count, EZ_XDR_NO_MAX_COUNT,
                                   sizeof(rgy_svr_entry_t), svr_entry_elem, nullptr);
    reply->entries = static_cast<rgy_svr_entry_t*>(arr);
    return ok;
}

// header; long; long; id; string(4095) entry text.
bool_t xdr_brenx_registry_add_req_t(XDR* xdrs, brenx_registry_add_req_t* req) {
    return xdr_brenx_hdr_req_t(xdrs, &req->hdr) && xdr_int(xdrs, &req->db) &&
           xdr_int(xdrs, &req->three) && xdr_rgy_id_t(xdrs, &req->id) &&
           brenx_xdr_string(xdrs, &req->text, RGY_ENTRY_TEXT_MAX);
}

// header; long; long; uuid; uuid; entry handle.
bool_t xdr_brenx_registry_remove_req_t(XDR* xdrs, brenx_registry_remove_req_t* req) {
    return xdr_brenx_hdr_req_t(xdrs, &req->hdr) && xdr_int(xdrs, &req->db) &&
           xdr_int(xdrs, &req->three) && xdr_rgy_id_t(xdrs, &req->id) &&
           xdr_rgy_svr_cursor_h_t(xdrs, &req->handle);
}

// header; long; long; long user id; string(4095) password.
bool_t xdr_brenx_registry_chk_access_req_t(XDR* xdrs, brenx_registry_chk_access_req_t* req) {
    return xdr_brenx_hdr_req_t(xdrs, &req->hdr) && xdr_int(xdrs, &req->db) &&
           xdr_int(xdrs, &req->three) && xdr_int(xdrs, &req->uid) &&
           brenx_xdr_string(xdrs, &req->password, RGY_ENTRY_TEXT_MAX);
}

// header; long 3; long code; string(512).
bool_t xdr_brenx_registry_clnt_conf_req_t(XDR* xdrs, brenx_registry_conf_req_t* req) {
    return xdr_brenx_hdr_req_t(xdrs, &req->hdr) && xdr_int(xdrs, &req->three) &&
           xdr_int(xdrs, &req->code) && brenx_xdr_string(xdrs, &req->text, BRENX_RGY_CONF_MAX);
}

// header; long 3; long code; string(31).
bool_t xdr_brenx_registry_svr_conf_req_t(XDR* xdrs, brenx_registry_conf_req_t* req) {
    return xdr_brenx_hdr_req_t(xdrs, &req->hdr) && xdr_int(xdrs, &req->three) &&
           xdr_int(xdrs, &req->code) && brenx_xdr_string(xdrs, &req->text, BRENX_RGY_ITEM_MAX);
}

// header; long 3.
bool_t xdr_brenx_registry_get_backup_req_t(XDR* xdrs, brenx_registry_get_backup_req_t* req) {
    return xdr_brenx_hdr_req_t(xdrs, &req->hdr) && xdr_int(xdrs, &req->three);
}

// header; body: string(512).
bool_t xdr_brenx_registry_get_backup_reply_t(XDR* xdrs, brenx_registry_get_backup_reply_t* reply) {
    if (!xdr_brenx_hdr_reply_t(xdrs, &reply->hdr)) return FALSE;
    return !has_body(xdrs, reply->hdr) || brenx_xdr_string(xdrs, &reply->text, BRENX_RGY_CONF_MAX);
}

// header; long 3; string(512).
bool_t xdr_brenx_registry_set_backup_req_t(XDR* xdrs, brenx_registry_set_backup_req_t* req) {
    return xdr_brenx_hdr_req_t(xdrs, &req->hdr) && xdr_int(xdrs, &req->three) &&
           brenx_xdr_string(xdrs, &req->text, BRENX_RGY_CONF_MAX);
}
