// The file-transfer RPC programs 390527 (shared) and 390528 (unshared),
// version 1, over TCP: their procedures and records, as the client library
// and the server speak them.
//
// XDR, 4-byte items: a request header {time_t stamp as a 4-byte int, u_long
// transfer id}, a reply header {u_long transfer id echoed, int status};
// paths are EZ-RPC string8 texts of at most ZEPHFS_PNAME_MAX bytes; file
// statuses are tbs_fstat_db_t as xdr_tbs_fstat_db_t codes them.
//
//   contact req     hdr, u_long client version, uuid expected
//   contact reply   hdr, u_long server version (3), and when that is not 1:
//                   u_int mode (1 shared, 3 unshared)
//   retrieve req    hdr, string8 path
//   retrieve reply  hdr, and when the status is 0: the file's tbs_fstat_db_t
//   store req       hdr, string8 path, the file's tbs_fstat_db_t
//   store reply     hdr
//   get fstat req   hdr, int flag, string8 path
//   get fstat reply hdr, and when the status is 0: tbs_fstat_db_t
//   null req/reply  hdr
//
// After a retrieve or store reply of status 0 the file's bytes follow on the
// same connection (zephfs_sockutl.h); the connection carries RPC again once
// the transfer ended well.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>

#include "tbs/types.h"
#include "tbs/uuid.h"

inline constexpr std::uint32_t ZEPHFS_PROGRAM_SHARED = 390527;
inline constexpr std::uint32_t ZEPHFS_PROGRAM_UNSHARED = 390528;
inline constexpr std::uint32_t ZEPHFS_VERSION = 1;

// The protocol version both ends speak in a contact.
inline constexpr std::uint32_t ZEPHFS_PROTOCOL = 3;
inline constexpr std::uint32_t ZEPHFS_MODE_SHARED = 1;
inline constexpr std::uint32_t ZEPHFS_MODE_UNSHARED = 3;

inline constexpr std::uint32_t ZEPHFS_PROC_NULL = 0;
inline constexpr std::uint32_t ZEPHFS_PROC_CONTACT = 1;
inline constexpr std::uint32_t ZEPHFS_PROC_EXIT = 2;
inline constexpr std::uint32_t ZEPHFS_PROC_RETRIEVE = 6;  // "send file to client"
inline constexpr std::uint32_t ZEPHFS_PROC_STORE = 7;     // "retrieve file from client"
inline constexpr std::uint32_t ZEPHFS_PROC_GET_FSTAT = 8;

// Statuses of the programs beside the common ones.
inline constexpr tbs_status_t ZEPHFS_ST_BUSY = 1033;  // "success, with exception": try again
inline constexpr tbs_status_t ZEPHFS_ST_WRONG_QIB = 1017;   // another qib's storage
inline constexpr tbs_status_t ZEPHFS_ST_WRONG_VIEW = 1018;  // another view's storage

// Longest path a request carries (a 1024-byte buffer with its NUL).
inline constexpr int ZEPHFS_PNAME_MAX = 1023;

struct zephfs_hdr_req_t {
    std::int32_t stamp;
    std::uint32_t xfer_id;
};
struct zephfs_hdr_reply_t {
    std::uint32_t xfer_id;
    tbs_status_t status;
};
struct zephfs_null_req_t {
    zephfs_hdr_req_t hdr;
};
struct zephfs_null_reply_t {
    zephfs_hdr_reply_t hdr;
};
struct zephfs_contact_req_t {
    zephfs_hdr_req_t hdr;
    std::uint32_t version;
    tbs_uuid_t uuid;
};
struct zephfs_contact_reply_t {
    zephfs_hdr_reply_t hdr;
    std::uint32_t version;
    std::uint32_t mode;
};
struct zephfs_retrieve_req_t {
    zephfs_hdr_req_t hdr;
    char* path;
};
struct zephfs_retrieve_reply_t {
    zephfs_hdr_reply_t hdr;
    tbs_fstat_db_t fstat;
};
struct zephfs_store_req_t {
    zephfs_hdr_req_t hdr;
    char* path;
    tbs_fstat_db_t fstat;
};
using zephfs_store_reply_t = zephfs_null_reply_t;
struct zephfs_get_fstat_req_t {
    zephfs_hdr_req_t hdr;
    std::int32_t flag;
    char* path;
};
struct zephfs_get_fstat_reply_t {
    zephfs_hdr_reply_t hdr;
    tbs_fstat_db_t fstat;
};

bool_t xdr_zephfs_hdr_req_t(XDR* xdrs, zephfs_hdr_req_t* hdr);
bool_t xdr_zephfs_hdr_reply_t(XDR* xdrs, zephfs_hdr_reply_t* hdr);
bool_t xdr_zephfs_null_req_t(XDR* xdrs, zephfs_null_req_t* req);
bool_t xdr_zephfs_null_reply_t(XDR* xdrs, zephfs_null_reply_t* reply);
bool_t xdr_zephfs_contact_req_t(XDR* xdrs, zephfs_contact_req_t* req);
bool_t xdr_zephfs_contact_reply_t(XDR* xdrs, zephfs_contact_reply_t* reply);
bool_t xdr_zephfs_retrieve_req_t(XDR* xdrs, zephfs_retrieve_req_t* req);
bool_t xdr_zephfs_retrieve_reply_t(XDR* xdrs, zephfs_retrieve_reply_t* reply);
bool_t xdr_zephfs_store_req_t(XDR* xdrs, zephfs_store_req_t* req);
bool_t xdr_zephfs_store_reply_t(XDR* xdrs, zephfs_store_reply_t* reply);
bool_t xdr_zephfs_get_fstat_req_t(XDR* xdrs, zephfs_get_fstat_req_t* req);
bool_t xdr_zephfs_get_fstat_reply_t(XDR* xdrs, zephfs_get_fstat_reply_t* reply);
