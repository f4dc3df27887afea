// The storage-pool RPC program (390514, version 3): its request and reply
// records and their XDR routines, written once for both ends.  The client
// (qib/qibsvr.h) encodes requests and decodes replies with them; the
// storage-pool server decodes requests and encodes replies with the same
// routines.
//
// Wire forms (XDR, big-endian 4-byte units; u, i are words, bool a word 0
// or 1, uuid four words as tbs/xdr_common.h codes it):
//
//   request header   i stamp, u sequence number, uuid (the replica the call is about)
//   reply header     u sequence number (the request's), i status
//   path             EZ 8-bit string: i length (-1 for none), bytes, padding;
//                    at most QIBSVR_PNAME_MAX bytes
//   optional text    bool present, then an XDR string (u length, bytes, padding)
//   credentials      sid, sid, i count (at most 32), count sids (ks/credutl_xdr.h)
//   effective ACL    i kind, SID ACL (bool none, then the entries: tbs/acl.h),
//                    u read-permission mapping
//   uint64           two words, the high one first
//   timeval          i seconds, i microseconds
//
// A reply marked "when 0" below codes its fields after the header only when
// the status is 0: the routine stops with success after a nonzero status.
//
//   proc  request after the header               reply after the header
//   1     u version                               u version, uuid (always)
//   2, 42 -                                       -
//   3     -                                       when 0: timeval
//   10    path from, path to                      -
//   11    path                                    -
//   12    path link text, path link name          -
//   14    optional text feature, i version        when 0: i answer, optional text
//   15    path                                    -
//   16    path replaced, path replacement         -
//   17    path                                    when 0: i preserving
//   19    i argument                              -
//   28    path, bool unique, credentials,         when 0: u length, path
//         u kind, u mode, u result size
//   29    path, credentials, u mode               -
//   30    path, credentials, u mode               when 0: u flags, optional text
//   31    -                                       when 0: credentials
//   34    path, u rights                          -
//   36    path temporary, path new, bool unique,  when 0: u length, path, uint64 size,
//         u reserved, u result size                       timeval time
//   37    the fields of 36, bool apply ACL,       as 36
//         credentials, u mode, effective ACL
//   38    path, credentials, u mode, eff. ACL     -
//   39    path, credentials, u mode, eff. ACL     when 0: u flags, i truncated, optional text
//   40    path, effective ACL                     when 0: i answer
//   41    credentials, u mode, effective ACL,     i index (always)
//         u count (at most 50), count paths
//
// Every routine takes the stream and the record and returns 1 on success,
// 0 on failure; the first failing field fails the routine.  Decoding into a
// zeroed record allocates the paths and texts (malloc); the free direction
// releases them.  A path longer than QIBSVR_PNAME_MAX bytes, a count of
// paths above 50 and credentials with more than 32 groups fail in both
// directions; a decoder never takes storage for more bytes than arrive.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>

#include "ks/credutl_cred.h"
#include "ks/credutl_sid.h"
#include "tbs/acl.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

inline constexpr std::uint32_t QIBSVR_PROGRAM = 390514;
inline constexpr std::uint32_t QIBSVR_VERSION = 3;

// Protocol versions a client and a server speak inside the program.
inline constexpr std::uint32_t QIBSVR_PROTOCOL_V4 = 4;
inline constexpr std::uint32_t QIBSVR_PROTOCOL_V5 = 5;

enum qibsvr_proc_t : std::uint32_t {
    QIBSVR_PROC_NULL = 0,
    QIBSVR_PROC_CONTACT = 1,
    QIBSVR_PROC_EXIT = 2,
    QIBSVR_PROC_GET_TIME = 3,
    QIBSVR_PROC_RENAME_CONTAINER = 10,
    QIBSVR_PROC_FSYNC_CONTAINER = 11,
    QIBSVR_PROC_SYMLINK = 12,
    QIBSVR_PROC_FEATURE_CHECK = 14,
    QIBSVR_PROC_REMOVE_CONTAINER = 15,
    QIBSVR_PROC_REPLACE_CONTAINER = 16,
    QIBSVR_PROC_PRESERVING_CONTAINER = 17,
    QIBSVR_PROC_SETUP = 19,
    QIBSVR_PROC_CREATE_CONTAINER = 28,
    QIBSVR_PROC_PROTECT_CONTAINER_V8 = 29,
    QIBSVR_PROC_CHECK_CONTAINER_PROTECTIONS_V8 = 30,
    QIBSVR_PROC_GET_QIB_OWNER = 31,
    QIBSVR_PROC_REMOVE_CONTAINER_RIGHTS = 34,
    QIBSVR_PROC_MAKE_CONTAINER_PERMANENT_V8 = 36,
    QIBSVR_PROC_MAKE_CONTAINER_PERMANENT = 37,
    QIBSVR_PROC_PROTECT_CONTAINER = 38,
    QIBSVR_PROC_CHECK_CONTAINER_PROTECTIONS = 39,
    QIBSVR_PROC_CHECK_FS_ACLS = 40,
    QIBSVR_PROC_PROTECT_CONTAINER_LIST = 41,
    QIBSVR_PROC_LOCK_SERVER = 42,
};
// Procedure numbers the program's table covers (0 to 42).
inline constexpr std::uint32_t QIBSVR_PROC_COUNT = 43;

// Bytes of a path on the wire (a longer one fails to code).
inline constexpr int QIBSVR_PNAME_MAX = 4096;
// Bytes of an optional text on the wire (feature names and answers, reports).
inline constexpr u_int QIBSVR_TEXT_MAX = 65536;
// Paths of one protect-list request.
inline constexpr u_int QIBSVR_PROTECT_LIST_MAX = 50;

// Container kinds of a create request.
inline constexpr std::uint32_t QIBSVR_CONTAINER_FILE = 1;
inline constexpr std::uint32_t QIBSVR_CONTAINER_DIR = 2;

// Statuses of the program that have no name elsewhere.
inline constexpr tbs_status_t QIBSVR_ST_SUCCESS_WITH_EXCEPTION = 1033;
inline constexpr tbs_status_t QIBSVR_ST_LOCK_RELEASED = 1035;
inline constexpr tbs_status_t QIBSVR_ST_ACL_REFUSED = 1112;
inline constexpr tbs_status_t QIBSVR_ST_TOO_BIG_FOR_UDP = 1113;

// Flags of a protection check's reply.
inline constexpr std::uint32_t QIBSVR_CHECK_MISSING = 1;
inline constexpr std::uint32_t QIBSVR_CHECK_MISPROTECTED = 2;

// ---- Headers and the effective ACL ------------------------------------------------

struct qibsvr_hdr_req_t {
    std::int32_t stamp;     // the client handle's stamp
    std::uint32_t seq;      // one per call on a handle
    tbs_uuid_t uuid;        // the replica uuid of the qib
};
struct qibsvr_hdr_reply_t {
    std::uint32_t seq;      // the request's, echoed
    tbs_status_t status;
};

struct qib_eacl_obj_acl_t {
    qib_mtype_t kind;       // meta-type of the object the ACL belongs to
    tbs_sid_acl_h_t acl;
};
struct qib_eacl_obj_mappable_t {
    qib_eacl_obj_acl_t obj_acl;
    tbs_acl_permission_set_t read_map;
};
// No ACL: every field zero.
inline constexpr qib_eacl_obj_mappable_t qib_eacl_obj_mappable_t_NULL{{0, nullptr}, 0};
// True when the record stands for no ACL.
inline bool qib_eacl_obj_is_null(const qib_eacl_obj_mappable_t* e) {
    return e == nullptr ||
           (e->obj_acl.kind == 0 && e->obj_acl.acl == nullptr && e->read_map == 0);
}

// ---- Requests and replies --------------------------------------------------------------

struct qibsvr_null_req_t {
    qibsvr_hdr_req_t hdr;
};
struct qibsvr_null_reply_t {
    qibsvr_hdr_reply_t hdr;
};

struct qibsvr_contact_req_t {
    qibsvr_hdr_req_t hdr;
    std::uint32_t version;
};
struct qibsvr_contact_reply_t {
    qibsvr_hdr_reply_t hdr;
    std::uint32_t version;
    tbs_uuid_t replica_uuid;
};

struct qibsvr_get_time_reply_t {
    qibsvr_hdr_reply_t hdr;
    tbs_timeval_t time;
};

struct qibsvr_rename_container_req_t {
    qibsvr_hdr_req_t hdr;
    char* from;
    char* to;
};
struct qibsvr_fsync_container_req_t {
    qibsvr_hdr_req_t hdr;
    char* path;
};
struct qibsvr_symlink_req_t {
    qibsvr_hdr_req_t hdr;
    char* text;
    char* path;
};

struct qibsvr_feature_check_req_t {
    qibsvr_hdr_req_t hdr;
    char* name;             // optional
    std::int32_t version;
};
struct qibsvr_feature_check_reply_t {
    qibsvr_hdr_reply_t hdr;
    std::int32_t answer;
    char* text;             // optional
};

struct qibsvr_remove_container_req_t {
    qibsvr_hdr_req_t hdr;
    char* path;
};
struct qibsvr_replace_container_req_t {
    qibsvr_hdr_req_t hdr;
    char* replaced;
    char* replacement;      // may be none or empty
};
struct qibsvr_preserving_container_req_t {
    qibsvr_hdr_req_t hdr;
    char* path;
};
struct qibsvr_preserving_container_reply_t {
    qibsvr_hdr_reply_t hdr;
    std::int32_t preserving;
};

struct qibsvr_setup_req_t {
    qibsvr_hdr_req_t hdr;
    std::int32_t arg;
};

struct qibsvr_create_container_req_t {
    qibsvr_hdr_req_t hdr;
    char* path;
    bool_t unique;
    credutl_sid_credentials_t owner;
    std::uint32_t kind;     // QIBSVR_CONTAINER_FILE or _DIR
    std::uint32_t mode;
    std::uint32_t size;     // of the caller's result buffer
};
struct qibsvr_create_container_reply_t {
    qibsvr_hdr_reply_t hdr;
    std::uint32_t length;
    char* path;
};

struct qibsvr_protect_container_v8_req_t {
    qibsvr_hdr_req_t hdr;
    char* path;
    credutl_sid_credentials_t owner;
    std::uint32_t mode;
};
struct qibsvr_check_container_protections_v8_req_t {
    qibsvr_hdr_req_t hdr;
    char* path;
    credutl_sid_credentials_t owner;
    std::uint32_t mode;
};
struct qibsvr_check_container_protections_v8_reply_t {
    qibsvr_hdr_reply_t hdr;
    std::uint32_t flags;
    char* report;           // optional
};

struct qibsvr_get_qib_owner_reply_t {
    qibsvr_hdr_reply_t hdr;
    credutl_sid_credentials_t owner;
};

struct qibsvr_remove_container_rights_req_t {
    qibsvr_hdr_req_t hdr;
    char* path;
    std::uint32_t rights;
};

struct qibsvr_make_container_permanent_v8_req_t {
    qibsvr_hdr_req_t hdr;
    char* tmp_path;
    char* new_path;
    bool_t unique;
    std::uint32_t reserved;
    std::uint32_t size;
};
struct qibsvr_make_container_permanent_req_t {
    qibsvr_hdr_req_t hdr;
    char* tmp_path;
    char* new_path;
    bool_t unique;
    std::uint32_t reserved;
    std::uint32_t size;
    bool_t apply_acl;
    credutl_sid_credentials_t owner;
    std::uint32_t mode;
    qib_eacl_obj_mappable_t eacl;
};
struct qibsvr_make_container_permanent_reply_t {
    qibsvr_hdr_reply_t hdr;
    std::uint32_t length;
    char* path;
    std::uint64_t size;
    tbs_timeval_t time;
};

struct qibsvr_protect_container_req_t {
    qibsvr_hdr_req_t hdr;
    char* path;
    credutl_sid_credentials_t owner;
    std::uint32_t mode;
    qib_eacl_obj_mappable_t eacl;
};
struct qibsvr_check_container_protections_req_t {
    qibsvr_hdr_req_t hdr;
    char* path;
    credutl_sid_credentials_t owner;
    std::uint32_t mode;
    qib_eacl_obj_mappable_t eacl;
};
struct qibsvr_check_container_protections_reply_t {
    qibsvr_hdr_reply_t hdr;
    std::uint32_t flags;
    std::int32_t truncated;
    char* report;           // optional
};

struct qibsvr_check_fs_acls_req_t {
    qibsvr_hdr_req_t hdr;
    char* path;
    qib_eacl_obj_mappable_t eacl;
};
struct qibsvr_check_fs_acls_reply_t {
    qibsvr_hdr_reply_t hdr;
    std::int32_t answer;
};

struct qibsvr_protect_container_list_req_t {
    qibsvr_hdr_req_t hdr;
    credutl_sid_credentials_t owner;
    std::uint32_t mode;
    qib_eacl_obj_mappable_t eacl;
    std::uint32_t count;    // at most QIBSVR_PROTECT_LIST_MAX
    char** paths;
};
struct qibsvr_protect_container_list_reply_t {
    qibsvr_hdr_reply_t hdr;
    std::int32_t index;     // of the path that failed
};

// Records of the program that no procedure of version 3 carries.
struct qibsvr_protect_stg_as_client_req_t {
    qibsvr_hdr_req_t hdr;
    credutl_sid_t user;
    credutl_sid_t group;
    std::uint32_t flags;
};
struct qibsvr_protect_stg_as_client_reply_t {
    qibsvr_hdr_reply_t hdr;
    char text[256];         // when 0: at most 255 characters
};
using qibsvr_unprotect_stg_as_client_req_t = qibsvr_protect_stg_as_client_req_t;
using qibsvr_unprotect_stg_as_client_reply_t = qibsvr_protect_stg_as_client_reply_t;
struct qibsvr_create_do_container_req_t {
    std::int32_t stamp;
    std::uint32_t seq;
    tbs_uuid_t uuid;
    tbs_uuid_t do_uuid;
    std::uint32_t flags;
    char* path;
    std::uint32_t mode;
};
struct qibsvr_create_do_container_reply_t {
    qibsvr_hdr_reply_t hdr;
    char* path;
    tbs_fstat_t fstat;
};

// ---- Routines ---------------------------------------------------------------------------

bool_t xdr_qibsvr_pname(XDR* xdrs, char** path);
bool_t xdr_qibsvr_hdr_req_t(XDR* xdrs, qibsvr_hdr_req_t* hdr);
bool_t xdr_qibsvr_hdr_reply_t(XDR* xdrs, qibsvr_hdr_reply_t* hdr);
bool_t xdr_qib_eacl_obj_acl_t(XDR* xdrs, qib_eacl_obj_acl_t* acl);
bool_t xdr_qib_eacl_obj_mappable_t(XDR* xdrs, qib_eacl_obj_mappable_t* eacl);

bool_t xdr_qibsvr_null_req_t(XDR* xdrs, qibsvr_null_req_t* req);
bool_t xdr_qibsvr_null_reply_t(XDR* xdrs, qibsvr_null_reply_t* reply);
bool_t xdr_qibsvr_contact_req_t(XDR* xdrs, qibsvr_contact_req_t* req);
bool_t xdr_qibsvr_contact_reply_t(XDR* xdrs, qibsvr_contact_reply_t* reply);
bool_t xdr_qibsvr_get_time_reply_t(XDR* xdrs, qibsvr_get_time_reply_t* reply);
bool_t xdr_qibsvr_rename_container_req_t(XDR* xdrs, qibsvr_rename_container_req_t* req);
bool_t xdr_qibsvr_fsync_container_req_t(XDR* xdrs, qibsvr_fsync_container_req_t* req);
bool_t xdr_qibsvr_symlink_req_t(XDR* xdrs, qibsvr_symlink_req_t* req);
bool_t xdr_qibsvr_feature_check_req_t(XDR* xdrs, qibsvr_feature_check_req_t* req);
bool_t xdr_qibsvr_feature_check_reply_t(XDR* xdrs, qibsvr_feature_check_reply_t* reply);
bool_t xdr_qibsvr_remove_container_req_t(XDR* xdrs, qibsvr_remove_container_req_t* req);
bool_t xdr_qibsvr_replace_container_req_t(XDR* xdrs, qibsvr_replace_container_req_t* req);
bool_t xdr_qibsvr_preserving_container_req_t(XDR* xdrs, qibsvr_preserving_container_req_t* req);
bool_t xdr_qibsvr_preserving_container_reply_t(XDR* xdrs,
                                               qibsvr_preserving_container_reply_t* reply);
bool_t xdr_qibsvr_setup_req_t(XDR* xdrs, qibsvr_setup_req_t* req);
bool_t xdr_qibsvr_create_container_req_t(XDR* xdrs, qibsvr_create_container_req_t* req);
bool_t xdr_qibsvr_create_container_reply_t(XDR* xdrs, qibsvr_create_container_reply_t* reply);
bool_t xdr_qibsvr_protect_container_v8_req_t(XDR* xdrs, qibsvr_protect_container_v8_req_t* req);
bool_t xdr_qibsvr_check_container_protections_v8_req_t(
    XDR* xdrs, qibsvr_check_container_protections_v8_req_t* req);
bool_t xdr_qibsvr_check_container_protections_v8_reply_t(
    XDR* xdrs, qibsvr_check_container_protections_v8_reply_t* reply);
bool_t xdr_qibsvr_get_qib_owner_reply_t(XDR* xdrs, qibsvr_get_qib_owner_reply_t* reply);
bool_t xdr_qibsvr_remove_container_rights_req_t(XDR* xdrs,
                                                qibsvr_remove_container_rights_req_t* req);
bool_t xdr_qibsvr_make_container_permanent_v8_req_t(
    XDR* xdrs, qibsvr_make_container_permanent_v8_req_t* req);
bool_t xdr_qibsvr_make_container_permanent_req_t(XDR* xdrs,
                                                 qibsvr_make_container_permanent_req_t* req);
bool_t xdr_qibsvr_make_container_permanent_reply_t(XDR* xdrs,
                                                   qibsvr_make_container_permanent_reply_t* reply);
bool_t xdr_qibsvr_protect_container_req_t(XDR* xdrs, qibsvr_protect_container_req_t* req);
bool_t xdr_qibsvr_check_container_protections_req_t(
    XDR* xdrs, qibsvr_check_container_protections_req_t* req);
bool_t xdr_qibsvr_check_container_protections_reply_t(
    XDR* xdrs, qibsvr_check_container_protections_reply_t* reply);
bool_t xdr_qibsvr_check_fs_acls_req_t(XDR* xdrs, qibsvr_check_fs_acls_req_t* req);
bool_t xdr_qibsvr_check_fs_acls_reply_t(XDR* xdrs, qibsvr_check_fs_acls_reply_t* reply);
bool_t xdr_qibsvr_protect_container_list_req_t(XDR* xdrs,
                                               qibsvr_protect_container_list_req_t* req);
bool_t xdr_qibsvr_protect_container_list_reply_t(XDR* xdrs,
                                                 qibsvr_protect_container_list_reply_t* reply);
bool_t xdr_qibsvr_protect_stg_as_client_req_t(XDR* xdrs, qibsvr_protect_stg_as_client_req_t* req);
bool_t xdr_qibsvr_protect_stg_as_client_reply_t(XDR* xdrs,
                                                qibsvr_protect_stg_as_client_reply_t* reply);
bool_t xdr_qibsvr_unprotect_stg_as_client_req_t(XDR* xdrs,
                                                qibsvr_unprotect_stg_as_client_req_t* req);
bool_t xdr_qibsvr_unprotect_stg_as_client_reply_t(XDR* xdrs,
                                                  qibsvr_unprotect_stg_as_client_reply_t* reply);
bool_t xdr_qibsvr_create_do_container_req_t(XDR* xdrs, qibsvr_create_do_container_req_t* req);
bool_t xdr_qibsvr_create_do_container_reply_t(XDR* xdrs,
                                              qibsvr_create_do_container_reply_t* reply);
