// The credential-mapping program (390521, version 1): request and reply
// headers, procedure numbers and every message, with their XDR.  Both the
// client and the stand-in server code their messages with these routines;
// every routine serves encode, decode and free.
//
// Wire forms are RFC 4506 (4-byte big-endian units).  Records are those of
// ks/credutl_xdr.h; "string" is a standard XDR string (u_int length, bytes,
// padding), "string 1023" one of at most 1,023 bytes.
//
//   credmap_hdr_req_t     time_t stamp (its 32 bits, as an XDR long); u_long sequence
//   credmap_hdr_reply_t   u_long (not interpreted); int status
//
//   proc  request after the header           reply after the header
//    1    u_long client version (3)          u_long value; u_int server attributes
//    2    -                                  -
//    3    string 1023 name                   credentials (always present)
//    4    string credentials                 credentials (always present)
//    6,7  string 1023 name; int              string 1023 (always present)
//   12    string user name                   status 0 only: user entry, group entry,
//                                            u_int count, count x group entry
//   13    string user name                   status 0 only: password entry
//   14    u_long uid                         as 13
//   15    sid                                as 13
//   16    string group name                  status 0 only: group entry
//   17    u_long gid                         as 16
//   18    sid                                as 16
//   21    u_int client attributes; credentials         string credentials (always)
//   22    u_int client attributes; string credentials  status 0 only: sid credentials
//   23    u_int client attributes; sid credentials     string credentials (always)
//   24    u_int client attributes; whole string creds  status 0 only: whole credentials
//
// Decoding allocates with malloc what a message points to; the free
// direction (or the client's free-results) releases it.  Strings grow while
// their bytes arrive, and the group counts of the replies of procedures 12
// and 24 are refused when the record cannot hold that many entries, so
// nothing a peer claims costs more than what it really sends.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>

#include "ks/credutl_cred.h"
#include "ks/credutl_name.h"
#include "ks/credutl_sid.h"

inline constexpr std::uint32_t CREDMAP_PROG = 390521;
inline constexpr std::uint32_t CREDMAP_VERS = 1;
// The version the client announces in its contact call.
inline constexpr std::uint32_t CREDMAP_CLIENT_VERSION = 3;
// The client attributes sent with procedures 21 to 24 (my_clnt_attrib).
inline constexpr std::uint32_t CREDMAP_CLIENT_ATTRIBUTES = 1;
// Server attribute bit: the server maps NT sids.
inline constexpr std::uint32_t CREDMAP_ATTR_NT_SIDS = 2;
inline constexpr int CREDMAP_NAME_MAX = 1023;

enum credmap_proc_t : std::uint32_t {
    CREDMAP_PROC_CONTACT = 1,
    CREDMAP_PROC_EXIT = 2,
    CREDMAP_PROC_SVR_GET_CREDENTIALS = 3,
    CREDMAP_PROC_LOOKUP_STRING_CREDENTIALS = 4,
    CREDMAP_PROC_LOOKUP_USER_SID = 6,
    CREDMAP_PROC_LOOKUP_DOMAIN_SID = 7,
    CREDMAP_PROC_LOOKUP_USER_SID_CREDENTIALS = 12,
    CREDMAP_PROC_SVR_GETPWNAM = 13,
    CREDMAP_PROC_SVR_GETPWUID = 14,
    CREDMAP_PROC_SVR_GETPWSID = 15,
    CREDMAP_PROC_SVR_GETGRNAM = 16,
    CREDMAP_PROC_SVR_GETGRGID = 17,
    CREDMAP_PROC_SVR_GETGRSID = 18,
    CREDMAP_PROC_LOOKUP_CREDENTIALS = 21,
    CREDMAP_PROC_LOOKUP_STRING_CREDENTIALS_SID = 22,
    CREDMAP_PROC_LOOKUP_SID_CREDENTIALS = 23,
    CREDMAP_PROC_LOOKUP_WHOLE_STRING_CREDENTIALS = 24,
};

struct credmap_hdr_req_t {
    std::uint32_t stamp;  // the time_t's 32 bits
    std::uint32_t seq;
};
struct credmap_hdr_reply_t {
    std::uint32_t reserved;
    std::int32_t status;
};

struct credmap_contact_req_t {
    credmap_hdr_req_t hdr;
    std::uint32_t version;
};
struct credmap_contact_reply_t {
    credmap_hdr_reply_t hdr;
    std::uint32_t value;
    std::uint32_t attributes;
};
struct credmap_null_req_t {
    credmap_hdr_req_t hdr;
};
struct credmap_null_reply_t {
    credmap_hdr_reply_t hdr;
};

// Procedures 3 (bounded name), 12, 13 and 16 (unbounded name).
struct credmap_name_req_t {
    credmap_hdr_req_t hdr;
    char* name;
};
using credmap_svr_get_credentials_req_t = credmap_name_req_t;
using credmap_lookup_user_sid_credentials_req_t = credmap_name_req_t;
using credmap_svr_getpwnam_req_t = credmap_name_req_t;
using credmap_svr_getgrnam_req_t = credmap_name_req_t;

struct credmap_credentials_reply_t {
    credmap_hdr_reply_t hdr;
    credutl_credentials_t creds;
};
using credmap_svr_get_credentials_reply_t = credmap_credentials_reply_t;
using credmap_lookup_string_credentials_reply_t = credmap_credentials_reply_t;

struct credmap_lookup_string_credentials_req_t {
    credmap_hdr_req_t hdr;
    credutl_string_credentials_t creds;
};

struct credmap_lookup_user_sid_req_t {
    credmap_hdr_req_t hdr;
    char* name;
    std::int32_t flag;
};
using credmap_lookup_domain_sid_req_t = credmap_lookup_user_sid_req_t;
struct credmap_lookup_user_sid_reply_t {
    credmap_hdr_reply_t hdr;
    char* text;
};
using credmap_lookup_domain_sid_reply_t = credmap_lookup_user_sid_reply_t;

struct credmap_lookup_user_sid_credentials_reply_t {
    credmap_hdr_reply_t hdr;
    credutl_user_sid_t user;
    credutl_group_sid_t group;
    std::uint32_t count;
    credutl_group_sid_t* groups;
};

// Procedures 14 and 17.
struct credmap_id_req_t {
    credmap_hdr_req_t hdr;
    std::int32_t id;  // sent as its 32 bits
};
using credmap_svr_getpwuid_req_t = credmap_id_req_t;
using credmap_svr_getgrgid_req_t = credmap_id_req_t;
// Procedures 15 and 18.
struct credmap_sid_req_t {
    credmap_hdr_req_t hdr;
    credutl_sid_t sid;
};
using credmap_svr_getpwsid_req_t = credmap_sid_req_t;
using credmap_svr_getgrsid_req_t = credmap_sid_req_t;

struct credmap_svr_getpw_reply_t {
    credmap_hdr_reply_t hdr;
    credutl_passwd_sid_t pw;
};
using credmap_svr_getpwnam_reply_t = credmap_svr_getpw_reply_t;
struct credmap_svr_getgr_reply_t {
    credmap_hdr_reply_t hdr;
    credutl_group_sid_t gr;
};
using credmap_svr_getgrnam_reply_t = credmap_svr_getgr_reply_t;

struct credmap_lookup_credentials_req_t {
    credmap_hdr_req_t hdr;
    std::uint32_t attributes;
    credutl_credentials_t creds;
};
struct credmap_string_credentials_reply_t {
    credmap_hdr_reply_t hdr;
    credutl_string_credentials_t creds;
};
using credmap_lookup_credentials_reply_t = credmap_string_credentials_reply_t;
using credmap_lookup_sid_credentials_reply_t = credmap_string_credentials_reply_t;

struct credmap_lookup_string_credentials_sid_req_t {
    credmap_hdr_req_t hdr;
    std::uint32_t attributes;
    credutl_string_credentials_t creds;
};
struct credmap_lookup_string_credentials_sid_reply_t {
    credmap_hdr_reply_t hdr;
    credutl_sid_credentials_t creds;
};

struct credmap_lookup_sid_credentials_req_t {
    credmap_hdr_req_t hdr;
    std::uint32_t attributes;
    credutl_sid_credentials_t creds;
};

struct credmap_lookup_whole_string_credentials_req_t {
    credmap_hdr_req_t hdr;
    std::uint32_t attributes;
    credutl_whole_string_credentials_t creds;
};
struct credmap_lookup_whole_string_credentials_reply_t {
    credmap_hdr_reply_t hdr;
    credutl_whole_credentials_t creds;
};

bool_t xdr_credmap_hdr_req_t(XDR* xdrs, credmap_hdr_req_t* hdr);
bool_t xdr_credmap_hdr_reply_t(XDR* xdrs, credmap_hdr_reply_t* hdr);

bool_t xdr_credmap_contact_req_t(XDR* xdrs, credmap_contact_req_t* req);
bool_t xdr_credmap_contact_reply_t(XDR* xdrs, credmap_contact_reply_t* reply);
bool_t xdr_credmap_null_req_t(XDR* xdrs, credmap_null_req_t* req);
bool_t xdr_credmap_null_reply_t(XDR* xdrs, credmap_null_reply_t* reply);
// Procedure 3: the name of at most 1,023 bytes.
bool_t xdr_credmap_svr_get_credentials_req_t(XDR* xdrs, credmap_name_req_t* req);
// Procedures 12, 13 and 16: a name of any length.
bool_t xdr_credmap_name_req_t(XDR* xdrs, credmap_name_req_t* req);
bool_t xdr_credmap_credentials_reply_t(XDR* xdrs, credmap_credentials_reply_t* reply);
bool_t xdr_credmap_lookup_string_credentials_req_t(XDR* xdrs,
                                                   credmap_lookup_string_credentials_req_t* req);
bool_t xdr_credmap_lookup_user_sid_req_t(XDR* xdrs, credmap_lookup_user_sid_req_t* req);
bool_t xdr_credmap_lookup_user_sid_reply_t(XDR* xdrs, credmap_lookup_user_sid_reply_t* reply);
bool_t
xdr_credmap_lookup_user_sid_credentials_reply_t(XDR* xdrs,
                                                credmap_lookup_user_sid_credentials_reply_t* reply);
bool_t xdr_credmap_id_req_t(XDR* xdrs, credmap_id_req_t* req);
bool_t xdr_credmap_sid_req_t(XDR* xdrs, credmap_sid_req_t* req);
bool_t xdr_credmap_svr_getpw_reply_t(XDR* xdrs, credmap_svr_getpw_reply_t* reply);
bool_t xdr_credmap_svr_getgr_reply_t(XDR* xdrs, credmap_svr_getgr_reply_t* reply);
bool_t xdr_credmap_lookup_credentials_req_t(XDR* xdrs, credmap_lookup_credentials_req_t* req);
bool_t xdr_credmap_string_credentials_reply_t(XDR* xdrs, credmap_string_credentials_reply_t* reply);
bool_t
xdr_credmap_lookup_string_credentials_sid_req_t(XDR* xdrs,
                                                credmap_lookup_string_credentials_sid_req_t* req);
bool_t xdr_credmap_lookup_string_credentials_sid_reply_t(
    XDR* xdrs, credmap_lookup_string_credentials_sid_reply_t* reply);
bool_t xdr_credmap_lookup_sid_credentials_req_t(XDR* xdrs,
                                                credmap_lookup_sid_credentials_req_t* req);
bool_t xdr_credmap_lookup_whole_string_credentials_req_t(
    XDR* xdrs, credmap_lookup_whole_string_credentials_req_t* req);
bool_t xdr_credmap_lookup_whole_string_credentials_reply_t(
    XDR* xdrs, credmap_lookup_whole_string_credentials_reply_t* reply);

// The bytes a decode stream still holds (memory streams), or -1 when the
// stream cannot tell (record streams).
long credmap_xdr_bytes_left(XDR* xdrs);
