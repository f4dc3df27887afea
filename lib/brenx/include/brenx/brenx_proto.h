// The location broker's RPC program (390512, version 3): request and reply
// headers, the procedure numbers and every message, with their XDR.
//
// Wire forms are RFC 4506: 4-byte big-endian units, strings and opaque data
// padded to 4 bytes.  A request starts with brenx_hdr_req_t, a reply with
// brenx_hdr_reply_t; a reply whose status is not 0 ends after its header
// (the contact reply's version and the remote-build reply's body excepted).
// Both the broker client and the stand-in broker code their messages with
// these routines; every routine serves encode, decode and free.
//
//   brenx_hdr_req_t            time_t stamp (the handle's 32 bits); u_long call number
//   brenx_hdr_reply_t          u_long (not interpreted); int status
//   brenx_rpc_trait_t          u_long program; u_long version; enum transport (1 udp, 2 tcp)
//   brenx_server_port_t        enum family (1 IPv4, 2 IPv6); u_int port
//   brenx_server_port_list_t   u_int count; min(count, 2) ports
//   brenx_sockaddr_in_t        u_int address; u_short port (as an XDR unit)
//   clnt_hostinfo_t            ten optional strings (bool, string); the host name at
//                              most 255 bytes
//   clnt_entry_t               address of either family; hostinfo; time_t; time_t
//   clnt_entry_v70_t           brenx_sockaddr_in_t; hostinfo; time_t; time_t
//   clnt_tz_date_t             seven u_long
//   clnt_tz_info_t             enum; u_long; time_t; time_t; string(64) x 2; two dates
//   brenx_sched_params_t       int; u_long
//
// Decoding allocates with malloc what a message points to; the free
// direction (or the client's free-results) releases it.  Counted arrays and
// strings grow while their bytes arrive, so a count or length is bounded by
// what the record really holds.
#pragma once

#include <netinet/in.h>
#include <rpc/xdr.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "brenx/rgy_entry.h"
#include "tbs/uuid.h"

inline constexpr std::uint32_t BRENX_PROG = 390512;
inline constexpr std::uint32_t BRENX_VERS = 3;
// Protocol versions of the contact call: this client's, and the older
// brokers' that get the version-5 message forms.
inline constexpr std::uint32_t BRENX_PROTOCOL_VERSION = 6;
inline constexpr std::uint32_t BRENX_PROTOCOL_VERSION_V70 = 5;

enum brenx_proc_t : std::uint32_t {
    BRENX_PROC_CONTACT = 1,
    BRENX_PROC_REGISTER_SERVER = 2,
    BRENX_PROC_FIND_SERVER_V70 = 3,
    BRENX_PROC_SERVER_IDLE = 4,
    BRENX_PROC_SERVER_BUSY = 5,
    BRENX_PROC_SCHED_INFO = 11,
    BRENX_PROC_RGY_GET_ID = 13,
    BRENX_PROC_RGY_FINDBYSTRING = 14,
    BRENX_PROC_RGY_FINDBYUUID = 15,
    BRENX_PROC_RGY_GET = 16,
    BRENX_PROC_RGY_ADD = 17,
    BRENX_PROC_RGY_REMOVE = 18,
    BRENX_PROC_SERVER_ALTERNATE_UUID = 19,
    BRENX_PROC_RGY_CHK_ACCESS = 20,
    BRENX_PROC_RGY_GET_DTM = 21,
    BRENX_PROC_LIST_SERVERS_V70 = 22,
    BRENX_PROC_GET_LOCAL_PATH = 23,
    BRENX_PROC_CLNT_LIST_LOOKUP_V70 = 24,
    BRENX_PROC_CLNT_LIST_GET_V70 = 26,
    BRENX_PROC_HOSTINFO = 27,
    BRENX_PROC_CLNT_LIST_REGISTER = 28,
    BRENX_PROC_RGY_GET_DB = 29,
    BRENX_PROC_RGY_CLNT_CONF = 30,
    BRENX_PROC_RGY_SVR_CONF = 31,
    BRENX_PROC_RGY_GET_BACKUP = 32,
    BRENX_PROC_RGY_SET_BACKUP = 33,
    BRENX_PROC_RGY_FINDBYATTR = 34,
    BRENX_PROC_REMOTE_BUILD_HI = 60,
    BRENX_PROC_TZ_INFO = 66,
    BRENX_PROC_TOGGLE_SERVER_RESTART = 67,
    BRENX_PROC_FIND_SERVER = 71,
    BRENX_PROC_LIST_SERVERS = 73,
    BRENX_PROC_CLNT_LIST_LOOKUP = 74,
    BRENX_PROC_CLNT_LIST_GET = 75,
    BRENX_PROC_RGY_GET_PATTERN = 76,
};

// Transport indexes (brenx_protocol_in_t) and their names.
inline constexpr int BRENX_PROTOCOL_NONE = 0;
inline constexpr int BRENX_PROTOCOL_UDP = 1;
inline constexpr int BRENX_PROTOCOL_TCP = 2;
extern const char* const brenx_protocol_names[3];  // null, "udp", "tcp"
// The socket type of a transport index (SOCK_DGRAM, SOCK_STREAM; 0 for none).
int brenx_protocol_socktype(int protocol);

inline constexpr int BRENX_HOSTNAME_MAX = 255;
inline constexpr int BRENX_SHORT_HOSTNAME_MAX = 63;
inline constexpr int BRENX_SERVER_NAME_MAX = 64;
inline constexpr int BRENX_TZ_NAME_SIZE = 64;
inline constexpr std::uint32_t BRENX_LIST_SERVERS_MAX_BYTES = 8744;
inline constexpr std::uint32_t BRENX_LIST_SERVERS_END = 0xFFFFFFFFu;

// ---- Building blocks -----------------------------------------------------------

// A socket address of either family in 32 bytes.
union brenx_sockaddr_t {
    struct sockaddr sa;
    struct sockaddr_in in4;
    struct sockaddr_in6 in6;
    char bytes[32];
};
static_assert(sizeof(brenx_sockaddr_t) == 32);

// One or two addresses of a host (broker addresses, server addresses).
struct brenx_addr_block_t {
    std::uint32_t count;  // 0, 1 or 2
    brenx_sockaddr_t addrs[2];
};

struct brenx_hdr_req_t {
    std::uint32_t stamp;
    std::uint32_t call_num;
};
struct brenx_hdr_reply_t {
    std::uint32_t reserved;
    std::int32_t status;
};
struct brenx_rpc_trait_t {
    std::uint32_t prog;
    std::uint32_t vers;
    std::int32_t protocol;  // transport index
};
struct brenx_server_port_t {
    std::int32_t family;  // AF_INET or AF_INET6
    std::uint32_t port;   // host order
};
struct brenx_server_port_list_t {
    std::uint32_t count;  // at most 2 after decoding
    brenx_server_port_t ports[2];
};
using brenx_sockaddr_in_t = struct sockaddr_in;

struct clnt_hostinfo_t {
    char* host;
    char* product;
    char* version;
    char* os_name;
    char* os_version;
    char* machine;
    char* rgy_host;
    char* rgy_region;
    char* reserved;
    char* options;
};
inline constexpr int CLNT_HOSTINFO_STRINGS = 10;

struct clnt_entry_t {
    struct sockaddr_storage addr;  // IPv4 hosts as IPv4-mapped IPv6 addresses
    clnt_hostinfo_t info;
    std::int32_t reserved_time;
    std::int32_t rgy_time;
};
using clnt_entry_v70_t = clnt_entry_t;

struct clnt_tz_date_t {
    std::uint32_t year;  // year - 1900
    std::uint32_t month;
    std::uint32_t mday;
    std::uint32_t wday;
    std::uint32_t hour;
    std::uint32_t min;
    std::uint32_t sec;
};
struct clnt_tz_info_t {
    std::int32_t version;
    std::uint32_t flags;
    std::int32_t offset;
    std::int32_t bias;
    char st_name[BRENX_TZ_NAME_SIZE];
    char dt_name[BRENX_TZ_NAME_SIZE];
    clnt_tz_date_t st_trans;
    clnt_tz_date_t dt_trans;
};
static_assert(sizeof(clnt_tz_info_t) == 200);

struct brenx_sched_params_t {
    std::int32_t a;
    std::uint32_t b;
};

bool_t xdr_brenx_hdr_req_t(XDR* xdrs, brenx_hdr_req_t* hdr);
bool_t xdr_brenx_hdr_reply_t(XDR* xdrs, brenx_hdr_reply_t* hdr);
bool_t xdr_brenx_rpc_trait_t(XDR* xdrs, brenx_rpc_trait_t* trait);
bool_t xdr_brenx_server_port_t(XDR* xdrs, brenx_server_port_t* port);
bool_t xdr_brenx_server_port_list_t(XDR* xdrs, brenx_server_port_list_t* list);
bool_t xdr_brenx_sockaddr_in_t(XDR* xdrs, brenx_sockaddr_in_t* addr);
bool_t xdr_clnt_hostinfo_t(XDR* xdrs, clnt_hostinfo_t* info);
// form 0 current, 1 version-5.
bool_t xdr_clnt_entry_common_t(XDR* xdrs, clnt_entry_t* entry, int form);
bool_t xdr_clnt_entry_t(XDR* xdrs, clnt_entry_t* entry);
bool_t xdr_clnt_entry_v70_t(XDR* xdrs, clnt_entry_t* entry);
bool_t xdr_clnt_tz_date_t(XDR* xdrs, clnt_tz_date_t* date);
bool_t xdr_clnt_tz_info_t(XDR* xdrs, clnt_tz_info_t* info);
bool_t xdr_brenx_sched_params_t(XDR* xdrs, brenx_sched_params_t* params);

// ---- Broker handle and server messages -------------------------------------------

struct brenx_null_req_t {
    brenx_hdr_req_t hdr;
};
struct brenx_null_reply_t {
    brenx_hdr_reply_t hdr;
};
struct brenx_contact_req_t {
    brenx_hdr_req_t hdr;
    std::uint32_t version;
};
struct brenx_contact_reply_t {
    brenx_hdr_reply_t hdr;
    std::uint32_t version;  // always present
};
struct brenx_register_server_req_t {
    brenx_hdr_req_t hdr;
    brenx_rpc_trait_t trait;
    tbs_uuid_t uuid;
    char* path;
    brenx_server_port_list_t ports;
    std::int32_t pid;
};
struct brenx_find_server_req_t {
    brenx_hdr_req_t hdr;
    brenx_rpc_trait_t trait;
    tbs_uuid_t uuid;
    char* path;
};
// When the time is not 0 the body ends after it.
struct brenx_find_server_reply_t {
    brenx_hdr_reply_t hdr;
    std::int32_t time;
    tbs_uuid_t uuid;
    char* path;
    brenx_server_port_list_t ports;
};
struct brenx_find_server_v70_reply_t {
    brenx_hdr_reply_t hdr;
    std::int32_t time;
    tbs_uuid_t uuid;
    char* path;
    brenx_sockaddr_in_t addr;  // only the port is used
};
struct brenx_server_idle_req_t {
    brenx_hdr_req_t hdr;
    std::int32_t pid;
    std::int32_t exiting;
};
struct brenx_server_busy_req_t {
    brenx_hdr_req_t hdr;
    std::int32_t pid;
    tbs_uuid_t uuid;
};
using brenx_server_alternate_uuid_req_t = brenx_server_busy_req_t;
struct brenx_sched_info_req_t {
    brenx_hdr_req_t hdr;
    std::int32_t pid;
    tbs_uuid_t uuid;
    brenx_sched_params_t params;
};
struct brenx_toggle_server_restart_req_t {
    brenx_hdr_req_t hdr;
    std::int32_t setting;
    char* name;  // at most 64
};
struct brenx_toggle_server_restart_reply_t {
    brenx_hdr_reply_t hdr;
    std::int32_t result;
};
struct brenx_get_local_path_req_t {
    brenx_hdr_req_t hdr;
    char* path;
    std::uint32_t value;
};
struct brenx_get_local_path_reply_t {
    brenx_hdr_reply_t hdr;
    char* path;
};
struct brenx_remote_build_hi_req_t {
    brenx_hdr_req_t hdr;
    char* name;  // at most 63
    std::uint32_t uid;
    std::uint32_t gid;
};
// The body travels whatever the status.
struct brenx_remote_build_hi_reply_t {
    brenx_hdr_reply_t hdr;
    std::int32_t i1;
    std::int32_t i2;
    std::int32_t time;
    std::int32_t i3;
    char* s1;
    char* s2;
    char* s3;
};
struct brenx_tz_info_req_t {
    brenx_hdr_req_t hdr;
    std::int32_t year;
};
struct brenx_tz_info_reply_t {
    brenx_hdr_reply_t hdr;
    clnt_tz_info_t info;
};

bool_t xdr_brenx_null_req_t(XDR* xdrs, brenx_null_req_t* req);
bool_t xdr_brenx_null_reply_t(XDR* xdrs, brenx_null_reply_t* reply);
bool_t xdr_brenx_contact_req_t(XDR* xdrs, brenx_contact_req_t* req);
bool_t xdr_brenx_contact_reply_t(XDR* xdrs, brenx_contact_reply_t* reply);
bool_t xdr_brenx_register_server_req_t(XDR* xdrs, brenx_register_server_req_t* req);
bool_t xdr_brenx_find_server_req_t(XDR* xdrs, brenx_find_server_req_t* req);
bool_t xdr_brenx_find_server_reply_t(XDR* xdrs, brenx_find_server_reply_t* reply);
bool_t xdr_brenx_find_server_v70_reply_t(XDR* xdrs, brenx_find_server_v70_reply_t* reply);
bool_t xdr_brenx_server_idle_req_t(XDR* xdrs, brenx_server_idle_req_t* req);
bool_t xdr_brenx_server_busy_req_t(XDR* xdrs, brenx_server_busy_req_t* req);
bool_t xdr_brenx_server_alternate_uuid_req_t(XDR* xdrs, brenx_server_alternate_uuid_req_t* req);
bool_t xdr_brenx_sched_info_req_t(XDR* xdrs, brenx_sched_info_req_t* req);
bool_t xdr_brenx_toggle_server_restart_req_t(XDR* xdrs, brenx_toggle_server_restart_req_t* req);
bool_t xdr_clnt_toggle_server_restart_t(XDR* xdrs, std::int32_t* result);
bool_t xdr_brenx_toggle_server_restart_reply_t(XDR* xdrs,
                                               brenx_toggle_server_restart_reply_t* reply);
bool_t xdr_brenx_get_local_path_req_t(XDR* xdrs, brenx_get_local_path_req_t* req);
bool_t xdr_brenx_get_local_path_reply_t(XDR* xdrs, brenx_get_local_path_reply_t* reply);
bool_t xdr_brenx_remote_build_hi_req_t(XDR* xdrs, brenx_remote_build_hi_req_t* req);
bool_t xdr_brenx_remote_build_hi_reply_t(XDR* xdrs, brenx_remote_build_hi_reply_t* reply);
bool_t xdr_brenx_tz_info_req_t(XDR* xdrs, brenx_tz_info_req_t* req);
bool_t xdr_brenx_tz_info_reply_t(XDR* xdrs, brenx_tz_info_reply_t* reply);

// ---- Host information and client list messages ---------------------------------

using brenx_hostinfo_req_t = brenx_null_req_t;
struct brenx_hostinfo_reply_t {
    brenx_hdr_reply_t hdr;
    clnt_hostinfo_t info;
};
struct brenx_clnt_list_register_req_t {
    brenx_hdr_req_t hdr;
    clnt_hostinfo_t info;
};
using brenx_clnt_list_register_reply_t = brenx_null_reply_t;
struct brenx_clnt_list_lookup_req_t {
    brenx_hdr_req_t hdr;
    char* host;  // at most 63
};
struct brenx_clnt_list_lookup_reply_t {
    brenx_hdr_reply_t hdr;
    clnt_entry_t entry;
};
using brenx_clnt_list_lookup_v70_reply_t = brenx_clnt_list_lookup_reply_t;
struct brenx_clnt_list_get_req_t {
    brenx_hdr_req_t hdr;
    std::int32_t selector;
    std::uint32_t max_entries;
    std::int32_t cursor;
};
// The entry count travels twice: before the array and as the array's own
// count; a reply whose two counts differ fails to decode.
struct brenx_clnt_list_get_reply_t {
    brenx_hdr_reply_t hdr;
    std::int32_t next_cursor;
    std::int32_t done;
    std::uint32_t count;
    clnt_entry_t* entries;
};
using brenx_clnt_list_get_v70_reply_t = brenx_clnt_list_get_reply_t;

bool_t xdr_brenx_hostinfo_req_t(XDR* xdrs, brenx_hostinfo_req_t* req);
bool_t xdr_brenx_hostinfo_reply_t(XDR* xdrs, brenx_hostinfo_reply_t* reply);
bool_t xdr_brenx_clnt_list_register_req_t(XDR* xdrs, brenx_clnt_list_register_req_t* req);
bool_t xdr_brenx_clnt_list_register_reply_t(XDR* xdrs, brenx_clnt_list_register_reply_t* reply);
bool_t xdr_brenx_clnt_list_lookup_req_t(XDR* xdrs, brenx_clnt_list_lookup_req_t* req);
bool_t xdr_brenx_clnt_list_lookup_reply_common_t(XDR* xdrs, brenx_clnt_list_lookup_reply_t* reply,
                                                 int form);
bool_t xdr_brenx_clnt_list_lookup_reply_t(XDR* xdrs, brenx_clnt_list_lookup_reply_t* reply);
bool_t xdr_brenx_clnt_list_lookup_v70_reply_t(XDR* xdrs, brenx_clnt_list_lookup_reply_t* reply);
bool_t xdr_brenx_clnt_list_get_req_t(XDR* xdrs, brenx_clnt_list_get_req_t* req);
bool_t xdr_brenx_clnt_list_get_reply_common_t(XDR* xdrs, brenx_clnt_list_get_reply_t* reply,
                                              int form);
bool_t xdr_brenx_clnt_list_get_reply_t(XDR* xdrs, brenx_clnt_list_get_reply_t* reply);
bool_t xdr_brenx_clnt_list_get_v70_reply_t(XDR* xdrs, brenx_clnt_list_get_reply_t* reply);

// ---- List-servers messages ---------------------------------------------------------

struct brenx_list_servers_req_t {
    brenx_hdr_req_t hdr;
    std::uint32_t cursor;
    std::uint32_t max_bytes;  // never above 8744
};

// One server on the sender's side.
struct brenx_server_entry_t {
    const char* name;
    std::uint32_t cursor;
    brenx_rpc_trait_t trait;
    brenx_server_port_list_t ports;
    tbs_uuid_t uuid;
    std::int32_t state;
    std::int32_t pid;
};

// One decoded server in the receiver's buffer: 62 fixed bytes, the name and
// a NUL, the whole rounded up to 4 bytes.  A record with name length 0 ends
// the list when at least 64 bytes were left after the last one.
struct brenx_server_rec_t {
    std::uint32_t cursor;
    std::uint32_t prog;
    std::uint32_t vers;
    std::uint32_t protocol;
    std::uint32_t port_count;
    std::uint32_t family0;
    std::uint32_t port0;
    std::uint32_t family1;
    std::uint32_t port1;
    tbs_uuid_t uuid;
    std::uint32_t state;
    std::int32_t pid;
    std::uint16_t name_len;
    char name[2];  // name_len bytes and a NUL
};
static_assert(offsetof(brenx_server_rec_t, name) == 62);
inline constexpr std::uint32_t BRENX_SERVER_REC_FIXED = 62;
// The bytes a record of a name of name_len bytes takes.
inline std::uint32_t brenx_server_rec_size(std::uint32_t name_len) {
    return (BRENX_SERVER_REC_FIXED + name_len + 1 + 3) & ~3u;
}

// Encoding sends entries[0 .. count) while they fit the byte limit
// (max_bytes, at most 8744), then the end mark and complete (false when an
// entry was held back).  Decoding packs records into buf (buf_size bytes;
// allocated with that size when buf is null) and fills last_cursor,
// bytes_used and complete; a record that does not fit ends the decoding with
// complete false.  Free releases buf.
struct brenx_list_servers_reply_t {
    brenx_hdr_reply_t hdr;
    // sender
    const brenx_server_entry_t* entries;
    std::uint32_t count;
    std::uint32_t max_bytes;
    // receiver
    char* buf;
    std::uint32_t buf_size;
    std::uint32_t last_cursor;
    std::uint32_t bytes_used;
    // both
    std::int32_t complete;
};
using brenx_list_servers_v70_reply_t = brenx_list_servers_reply_t;

bool_t xdr_brenx_list_servers_req_t(XDR* xdrs, brenx_list_servers_req_t* req);
// form 1 current, 0 version-5.
bool_t xdr_brenx_list_servers_reply_common_t(XDR* xdrs, brenx_list_servers_reply_t* reply,
                                             int form);
bool_t xdr_brenx_list_servers_reply_t(XDR* xdrs, brenx_list_servers_reply_t* reply);
bool_t xdr_brenx_list_servers_v70_reply_t(XDR* xdrs, brenx_list_servers_reply_t* reply);

// ---- Registry messages -------------------------------------------------------------

inline constexpr int BRENX_RGY_REGION_MAX = 32;
inline constexpr int BRENX_RGY_ITEM_MAX = 31;
inline constexpr int BRENX_RGY_KEY_MAX = 1023;
inline constexpr int BRENX_RGY_CONF_MAX = 512;
inline constexpr std::int32_t BRENX_RGY_FIXED = 3;  // the value every caller sends

struct brenx_registry_db_req_t {  // get id, get dtm, get db list
    brenx_hdr_req_t hdr;
    std::int32_t db;
    std::int32_t three;
};
using brenx_registry_get_id_req_t = brenx_registry_db_req_t;
using brenx_registry_get_dtm_req_t = brenx_registry_db_req_t;
using brenx_registry_get_db_req_t = brenx_registry_db_req_t;
struct brenx_registry_get_id_reply_t {
    brenx_hdr_reply_t hdr;
    std::int32_t unused;
    rgy_id_t id;
};
struct brenx_registry_get_dtm_reply_t {
    brenx_hdr_reply_t hdr;
    std::int32_t unused;
    rgy_id_t id;
    tbs_uuid_t u3;
    tbs_uuid_t u4;
};
struct brenx_registry_get_db_reply_t {
    brenx_hdr_reply_t hdr;
    std::int32_t unused;
    std::uint32_t count;
    rgy_db_info_t* infos;
};
// The lookups share their head; each adds its own key fields.
struct brenx_registry_get_req_t {
    brenx_hdr_req_t hdr;
    std::int32_t db;
    std::int32_t three;
    rgy_id_t id;
    char* region;  // at most 32
    rgy_svr_cursor_h_t cursor;
    std::int32_t max_wanted;
};
struct brenx_registry_findbystring_req_t {
    brenx_registry_get_req_t head;
    char* item;  // at most 31
    char* key;   // at most 1023
};
struct brenx_registry_findbyattr_req_t {
    brenx_registry_get_req_t head;
    char* item;
    char* text1;
    char* text2;
};
struct brenx_registry_findbyuuid_req_t {
    brenx_registry_get_req_t head;
    char* item;
    tbs_uuid_t key;
};
// The head without max_wanted, then the patterns, their count again and
// the most entries wanted.
struct brenx_registry_get_pattern_req_t {
    brenx_hdr_req_t hdr;
    std::int32_t db;
    std::int32_t three;
    rgy_id_t id;
    char* region;
    rgy_svr_cursor_h_t cursor;
    std::uint32_t pattern_count;
    char** patterns;
    std::int32_t pattern_count_again;
    std::int32_t max_wanted;
};
// Mode 1: one optional entry and a long; otherwise a counted array.
struct brenx_registry_get_reply_t {
    brenx_hdr_reply_t hdr;
    std::int32_t mode;
    rgy_id_t id;
    rgy_svr_cursor_h_t cursor;
    rgy_svr_entry_t* single;  // mode 1, may be null
    std::int32_t single_extra;
    std::uint32_t count;  // other modes
    rgy_svr_entry_t* entries;
};
struct brenx_registry_add_req_t {
    brenx_hdr_req_t hdr;
    std::int32_t db;
    std::int32_t three;
    rgy_id_t id;
    char* text;  // at most 4095
};
struct brenx_registry_remove_req_t {
    brenx_hdr_req_t hdr;
    std::int32_t db;
    std::int32_t three;
    rgy_id_t id;
    rgy_svr_cursor_h_t handle;
};
struct brenx_registry_chk_access_req_t {
    brenx_hdr_req_t hdr;
    std::int32_t db;
    std::int32_t three;
    std::int32_t uid;
    char* password;  // at most 4095
};
struct brenx_registry_conf_req_t {  // client and server configuration changes
    brenx_hdr_req_t hdr;
    std::int32_t three;
    std::int32_t code;
    char* text;  // at most 512 (client) or 31 (server)
};
using brenx_registry_clnt_conf_req_t = brenx_registry_conf_req_t;
using brenx_registry_svr_conf_req_t = brenx_registry_conf_req_t;
struct brenx_registry_get_backup_req_t {
    brenx_hdr_req_t hdr;
    std::int32_t three;
};
struct brenx_registry_get_backup_reply_t {
    brenx_hdr_reply_t hdr;
    char* text;  // at most 512
};
struct brenx_registry_set_backup_req_t {
    brenx_hdr_req_t hdr;
    std::int32_t three;
    char* text;  // at most 512
};
using brenx_registry_add_reply_t = brenx_null_reply_t;
using brenx_registry_remove_reply_t = brenx_null_reply_t;
using brenx_registry_chk_access_reply_t = brenx_null_reply_t;
using brenx_registry_clnt_conf_reply_t = brenx_null_reply_t;
using brenx_registry_svr_conf_reply_t = brenx_null_reply_t;
using brenx_registry_set_backup_reply_t = brenx_null_reply_t;

bool_t xdr_brenx_registry_get_id_req_t(XDR* xdrs, brenx_registry_db_req_t* req);
bool_t xdr_brenx_registry_get_dtm_req_t(XDR* xdrs, brenx_registry_db_req_t* req);
bool_t xdr_brenx_registry_get_db_req_t(XDR* xdrs, brenx_registry_db_req_t* req);
bool_t xdr_brenx_registry_get_id_reply_t(XDR* xdrs, brenx_registry_get_id_reply_t* reply);
bool_t xdr_brenx_registry_get_dtm_reply_t(XDR* xdrs, brenx_registry_get_dtm_reply_t* reply);
bool_t xdr_brenx_registry_get_db_reply_t(XDR* xdrs, brenx_registry_get_db_reply_t* reply);
bool_t xdr_brenx_registry_get_req_t(XDR* xdrs, brenx_registry_get_req_t* req);
bool_t xdr_brenx_registry_findbystring_req_t(XDR* xdrs, brenx_registry_findbystring_req_t* req);
bool_t xdr_brenx_registry_findbyattr_req_t(XDR* xdrs, brenx_registry_findbyattr_req_t* req);
bool_t xdr_brenx_registry_findbyuuid_req_t(XDR* xdrs, brenx_registry_findbyuuid_req_t* req);
bool_t xdr_brenx_registry_get_pattern_req_t(XDR* xdrs, brenx_registry_get_pattern_req_t* req);
bool_t xdr_brenx_registry_get_reply_t(XDR* xdrs, brenx_registry_get_reply_t* reply);
bool_t xdr_brenx_registry_add_req_t(XDR* xdrs, brenx_registry_add_req_t* req);
bool_t xdr_brenx_registry_remove_req_t(XDR* xdrs, brenx_registry_remove_req_t* req);
bool_t xdr_brenx_registry_chk_access_req_t(XDR* xdrs, brenx_registry_chk_access_req_t* req);
bool_t xdr_brenx_registry_clnt_conf_req_t(XDR* xdrs, brenx_registry_conf_req_t* req);
bool_t xdr_brenx_registry_svr_conf_req_t(XDR* xdrs, brenx_registry_conf_req_t* req);
bool_t xdr_brenx_registry_get_backup_req_t(XDR* xdrs, brenx_registry_get_backup_req_t* req);
bool_t xdr_brenx_registry_get_backup_reply_t(XDR* xdrs, brenx_registry_get_backup_reply_t* reply);
bool_t xdr_brenx_registry_set_backup_req_t(XDR* xdrs, brenx_registry_set_backup_req_t* req);
