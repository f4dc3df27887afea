// Decoders of the broker protocol's replies and requests, the server socket
// argument, the zone-file reader, registry entry texts, the registry
// property files and user region map of the registry client, and its
// attribute lists.
// fuzz-libs: brenx brenx_client
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "brenx/brenx_proto.h"
#include "brenx/brenx_server_init.h"
#include "brenx/clnt_tz.h"
#include "brenx/rgy_attr.h"
#include "brenx/rgy_entry.h"
#include "brenx/rgy_prop.h"
#include "ks/rpc_msg.h"
#include "ks/rt.h"
#include "ks/stg.h"

namespace {

// Decodes with the routine from a memory stream and frees what it made.
template <class T>
void decode(const std::uint8_t* data, std::size_t size, bool_t (*fn)(XDR*, T*)) {
    T* v = static_cast<T*>(std::calloc(1, sizeof(T)));
    XDR x;
    xdrmem_create(&x, const_cast<char*>(reinterpret_cast<const char*>(data)),
                  static_cast<u_int>(size), XDR_DECODE);
    fn(&x, v);
    xdr_free(ks_xdrproc(fn), reinterpret_cast<char*>(v));
    std::free(v);
}

void list_servers(const std::uint8_t* data, std::size_t size, bool v70) {
    brenx_list_servers_reply_t r{};
    r.buf_size = 2048;
    XDR x;
    xdrmem_create(&x, const_cast<char*>(reinterpret_cast<const char*>(data)),
                  static_cast<u_int>(size), XDR_DECODE);
    if (v70)
        xdr_brenx_list_servers_v70_reply_t(&x, &r);
    else
        xdr_brenx_list_servers_reply_t(&x, &r);
    if (r.bytes_used > r.buf_size) std::abort();
    xdr_free(ks_xdrproc(xdr_brenx_list_servers_reply_t), reinterpret_cast<char*>(&r));
}

void socket_arg(const std::uint8_t* data, std::size_t size) {
    std::string arg = "-S" + std::string(reinterpret_cast<const char*>(data), size);
    if (arg.find('\0') != std::string::npos) return;
    char* argv[] = {const_cast<char*>("server"), arg.data(), nullptr};
    int argc = 2, count = 0;
    brenx_socket_desc d[4];
    brenx_server_get_sockets(&argc, argv, d, 4, &count);
    if (count < 0 || count > 4) std::abort();
    rt_unhandle_fd(RT_FD_READ, std::atoi(arg.c_str() + 2));
}

std::string text_of(const std::uint8_t* data, std::size_t size) {
    std::string t(reinterpret_cast<const char*>(data), size);
    t.resize(std::strlen(t.c_str()));
    return t;
}

// An entry text expands, gathers back to the same text when it has no
// value that could not be written, and expands again to as many items.
void entry_text(const std::uint8_t* data, std::size_t size) {
    const std::string t = text_of(data, size);
    rgy_flex_entry items{};
    if (rgy_expand_flex_entry(t.c_str(), &items) != 0) {
        if (items.count != 0 || items.items != nullptr) std::abort();
        return;
    }
    char* gathered = nullptr;
    if (rgy_gather_flex_entry(&items, &gathered) == 0) {
        rgy_flex_entry again{};
        if (rgy_expand_flex_entry(gathered, &again) != 0 || again.count != items.count)
            std::abort();
        rgy_destroy_flex_entry(&again);
        stg_free(gathered);
    }
    rgy_destroy_flex_entry(&items);
}

// The two words of a property file into buffers of the sizes the first two
// bytes give: a word is written whole with its terminator or not at all.
void two_words(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return;
    const int s1 = data[0] % 70, s2 = data[1] % 70;
    const std::string t = text_of(data + 2, size - 2);
    char b1[70], b2[70];
    int l1 = -1, l2 = -1;
    if (registry_prop_scan_two_words(t.c_str(), nullptr, s1, s2, &l1, &l2, b1, b2) == 0 &&
        (l1 < 1 || l1 > s1 || l2 < 1 || l2 > s2 || std::strlen(b1) + 1 != static_cast<size_t>(l1) ||
         std::strlen(b2) + 1 != static_cast<size_t>(l2)))
        std::abort();
}

// A user region map read from memory for the user "alice" of the group
// "dom/staff"; the region never passes the result buffer.
void region_map(const std::uint8_t* data, std::size_t size) {
    std::FILE* f = fmemopen(const_cast<std::uint8_t*>(data), size, "r");
    if (f == nullptr) return;
    char region[16];
    std::memset(region, 'x', sizeof region);
    if (registry_prop_parse_user_region_map(f, "alice", "dom/staff", 8, region) == 0 &&
        (std::memchr(region, '\0', 8) == nullptr || region[8] != 'x'))
        std::abort();
    std::fclose(f);
}

// An attribute list searched for the name its first byte picks (a member
// of the list or not): a value found lies inside the list, ends there and
// is at most 1,023 characters.
void attr_list(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return;
    static const char* const names[] = {"owner", "ro", "mode", "color ", "", "a"};
    const char* name = names[data[0] % 6];
    std::string t = text_of(data + 1, size - 1);
    const std::size_t len = t.size();
    char* value = nullptr;
    const tbs_status_t st = rgy_find_attrval(t.data(), name, &value);
    if (st != 0 && value != nullptr) std::abort();
    if (value != nullptr &&
        (value < t.data() || value >= t.data() + len || std::strlen(value) > 1023))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t* d = data + 1;
    const std::size_t n = size - 1;
    switch (data[0] % 49) {
    // Replies.
    case 0: decode(d, n, xdr_brenx_contact_reply_t); break;
    case 1: decode(d, n, xdr_brenx_find_server_reply_t); break;
    case 2: decode(d, n, xdr_brenx_find_server_v70_reply_t); break;
    case 3: decode(d, n, xdr_brenx_hostinfo_reply_t); break;
    case 4: decode(d, n, xdr_brenx_clnt_list_get_reply_t); break;
    case 5: decode(d, n, xdr_brenx_clnt_list_get_v70_reply_t); break;
    case 6: decode(d, n, xdr_brenx_registry_get_reply_t); break;
    case 7: decode(d, n, xdr_brenx_registry_get_db_reply_t); break;
    case 8: decode(d, n, xdr_brenx_remote_build_hi_reply_t); break;
    case 9: decode(d, n, xdr_brenx_tz_info_reply_t); break;
    case 10: decode(d, n, xdr_brenx_clnt_list_lookup_reply_t); break;
    case 11: decode(d, n, xdr_brenx_clnt_list_lookup_v70_reply_t); break;
    case 12: decode(d, n, xdr_brenx_registry_get_id_reply_t); break;
    case 13: decode(d, n, xdr_brenx_registry_get_dtm_reply_t); break;
    case 14: decode(d, n, xdr_brenx_registry_get_backup_reply_t); break;
    case 15: decode(d, n, xdr_brenx_get_local_path_reply_t); break;
    case 16: decode(d, n, xdr_brenx_toggle_server_restart_reply_t); break;
    case 17: list_servers(d, n, false); break;
    case 18: list_servers(d, n, true); break;
    // Requests, as the stand-in broker decodes them.
    case 19: decode(d, n, xdr_brenx_register_server_req_t); break;
    case 20: decode(d, n, xdr_brenx_registry_get_pattern_req_t); break;
    case 21: decode(d, n, xdr_brenx_find_server_req_t); break;
    case 22: decode(d, n, xdr_brenx_server_idle_req_t); break;
    case 23: decode(d, n, xdr_brenx_server_busy_req_t); break;
    case 24: decode(d, n, xdr_brenx_sched_info_req_t); break;
    case 25: decode(d, n, xdr_brenx_toggle_server_restart_req_t); break;
    case 26: decode(d, n, xdr_brenx_get_local_path_req_t); break;
    case 27: decode(d, n, xdr_brenx_remote_build_hi_req_t); break;
    case 28: decode(d, n, xdr_brenx_clnt_list_register_req_t); break;
    case 29: decode(d, n, xdr_brenx_clnt_list_lookup_req_t); break;
    case 30: decode(d, n, xdr_brenx_clnt_list_get_req_t); break;
    case 31: decode(d, n, xdr_brenx_list_servers_req_t); break;
    case 32: decode(d, n, xdr_brenx_registry_get_req_t); break;
    case 33: decode(d, n, xdr_brenx_registry_findbystring_req_t); break;
    case 34: decode(d, n, xdr_brenx_registry_findbyattr_req_t); break;
    case 35: decode(d, n, xdr_brenx_registry_findbyuuid_req_t); break;
    case 36: decode(d, n, xdr_brenx_registry_add_req_t); break;
    case 37: decode(d, n, xdr_brenx_registry_remove_req_t); break;
    case 38: decode(d, n, xdr_brenx_registry_chk_access_req_t); break;
    case 39: decode(d, n, xdr_brenx_registry_clnt_conf_req_t); break;
    case 40: decode(d, n, xdr_brenx_registry_svr_conf_req_t); break;
    case 41: decode(d, n, xdr_brenx_registry_set_backup_req_t); break;
    case 42: decode(d, n, xdr_brenx_contact_req_t); break;
    // Texts.
    case 43: socket_arg(d, n); break;
    case 44: clnt_tz_check_zone_data(d, n); break;
    case 45: entry_text(d, n); break;
    case 46: two_words(d, n); break;
    case 47: region_map(d, n); break;
    case 48: attr_list(d, n); break;
    }
    return 0;
}
