// Decoders of the broker protocol's replies and requests, the server socket
// argument and the zone-file reader.
// fuzz-libs: brenx
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "brenx/brenx_proto.h"
#include "brenx/brenx_server_init.h"
#include "brenx/clnt_tz.h"
#include "ks/rpc_msg.h"
#include "ks/rt.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t* d = data + 1;
    const std::size_t n = size - 1;
    switch (data[0] % 16) {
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
    case 10: decode(d, n, xdr_brenx_register_server_req_t); break;
    case 11: decode(d, n, xdr_brenx_registry_get_pattern_req_t); break;
    case 12: list_servers(d, n, false); break;
    case 13: list_servers(d, n, true); break;
    case 14: socket_arg(d, n); break;
    case 15: clnt_tz_check_zone_data(d, n); break;
    }
    return 0;
}
