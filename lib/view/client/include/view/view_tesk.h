// The view client's commands to the versioning file system, and the
// cleartext handles.
//
// Where the versioning file system is loaded, the client asks it about
// pathnames in views, tells it about view tags, changes its caches, reads
// its statistics, invalidates what it caches and sets the view of the
// calling process: one command block through its control device each
// (tesk/tesk.h).  Where it is absent or refuses, lookups fall back to the
// snapshot-view code and invalidations to the view server and the client
// name cache.
//
// A cleartext handle names a local file holding an object's contents: the
// file itself when it lies on disk, else a copy fetched through the view
// server, which the release removes unless it was retained.
//
// Argument records are laid out as the file system reads them; pointer
// fields are native pointers, so the sizes named below are those of the
// 32-bit hosts the device was made for.
#pragma once

#include <dirent.h>

#include <cstdint>

#include "tbs/status.h"
#include "tbs/types.h"
#include "tbs/uuid.h"
#include "tesk/tesk.h"
#include "view/view_handle.h"
#include "view/view_proto.h"

// ---- Commands --------------------------------------------------------------------------

enum : std::uint32_t {
    VIEW_TESK_GET_VIEWINFO = 1,
    VIEW_TESK_XSTAT = 2,
    VIEW_TESK_GET_VFH = 4,
    VIEW_TESK_IOINVAL = 5,
    VIEW_TESK_MKVIEWTAG = 7,
    VIEW_TESK_RMVIEWTAG = 8,
    VIEW_TESK_CHANGE_MTYPE = 12,
    VIEW_TESK_GET_CACHE_ENB = 21,
    VIEW_TESK_SET_CACHE_ENB = 22,
    VIEW_TESK_FLUSH_CACHE = 23,
    VIEW_TESK_GET_STATS = 31,
    VIEW_TESK_SETPROCVIEW = 32,
    VIEW_TESK_GET_PROCVIEWINFO = 33,
    VIEW_TESK_SET_XATTR = 35,
    VIEW_TESK_RMALLVIEWTAGS = 38,
    VIEW_TESK_EXPORTVIEWTAG = 43,
    VIEW_TESK_UNEXPORTVIEWTAG = 44,
    VIEW_TESK_ZERO_STATS = 45,
    VIEW_TESK_GET_CACHE_USAGE = 46,
    VIEW_TESK_SET_CACHE_SIZES = 47,
    VIEW_TESK_GET_VIEW_STATS = 50,
    VIEW_TESK_GET_VIEWTAG_EXPORT = 54,
    VIEW_TESK_GET_CACHE_SIZES = 57,
    VIEW_TESK_COMPUTE_CACHE_DEFAULTS = 60,
    VIEW_TESK_MKVIEWTAG_EXT = 62,
};

// Block flags.
inline constexpr std::uint32_t VIEW_TESK_NOFOLLOW = 0x1;  // do not follow a final link
inline constexpr std::uint32_t VIEW_TESK_OPTION = 0x2;    // the caller's option

// Returned in the extended status's flags: the pathname is in no view.
inline constexpr std::uint32_t VIEW_TESK_XSTAT_NOT_VIEW = 0x8;

// Invalidation selectors and kinds of command 5.
inline constexpr std::uint32_t VIEW_TESK_INVAL_BY_OID = 1;
inline constexpr std::uint32_t VIEW_TESK_INVAL_OTHER = 2;
enum : std::uint32_t {
    VIEW_TESK_INVAL_NAME = 1,
    VIEW_TESK_INVAL_OBJ = 2,
    VIEW_TESK_INVAL_VIEW = 3,
    VIEW_TESK_INVAL_QIB = 4,
    VIEW_TESK_INVAL_OBJ5 = 5,
    VIEW_TESK_INVAL_OBJ6 = 6,
    VIEW_TESK_INVAL_OBJ7 = 7,
};

// The cache-enable bits, in the order of the six state words.
inline constexpr std::uint32_t VIEW_TESK_CACHE_BITS[6] = {0x1, 0x80, 0x20, 0x2, 0x10, 0x8};
inline constexpr std::uint32_t VIEW_TESK_CACHE_ON = 1;
inline constexpr std::uint32_t VIEW_TESK_CACHE_OFF = 2;

inline constexpr std::uint32_t VIEW_TESK_SOCKADDR_SIZE = 32;
inline constexpr std::uint32_t VIEW_TESK_HOST_SIZE = 64;  // the remembered view host

// Commands 1 and 33 (64 bytes): the tag, global-path, host and local-path
// buffers ({buffer, 0, size}, a null buffer where none is wanted), then the
// view uuid the file system fills.
struct view_tesk_view_info_t {
    tesk_str_t tag, global_path, host, local_path;
    tbs_uuid_t uuid;
};

// Command 2 (88 bytes): the caller's attribute record, filled; the rest
// output words: the returned flags, the object oid and the second oid, the
// view uuid, a word and the replica uuid.
struct view_tesk_xstat_t {
    view_vstat_t* vstat;
    std::uint32_t flags;
    tbs_oid_t oid;
    tbs_oid_t oid2;
    tbs_uuid_t view_uuid;
    std::uint32_t word;
    tbs_uuid_t replica;
    std::uint32_t spare[3];
};

// Command 5 (52 bytes).
struct view_tesk_inval_t {
    std::uint32_t selector;
    tbs_uuid_t qib;
    std::uint32_t kind;
    tbs_oid_t oid;
    tesk_str_t name;
};

// Commands 7 (112 bytes) and 62 (124): five strings (tag, global path twice,
// host, host path; 62 a sixth, the extra path), the view uuid, the server's
// socket address and a flag byte whose top bit is cleared.
struct view_tesk_mkviewtag_t {
    tesk_str_t tag, global_path, global_path2, host, host_path;
    tbs_uuid_t uuid;
    unsigned char addr[VIEW_TESK_SOCKADDR_SIZE];
    unsigned char flag;
};
struct view_tesk_mkviewtag_ext_t {
    tesk_str_t tag, global_path, global_path2, host, host_path, extra_path;
    tbs_uuid_t uuid;
    unsigned char addr[VIEW_TESK_SOCKADDR_SIZE];
    unsigned char flag;
};

// Commands 43 and 54 (16 bytes): a tag and an export id.
struct view_tesk_tag_id_t {
    tesk_str_t tag;
    std::int32_t id;
};

// The file system's own records, passed through whole.
struct view_tesk_stats_t {
    std::uint32_t words[48];  // 192 bytes
};
struct view_tesk_cache_usage_t {
    std::uint32_t words[32];  // 128 bytes
};
struct view_tesk_cache_sizes_t {
    std::uint32_t words[24];  // 96 bytes; word 0 the record's version (7)
};
inline constexpr std::uint32_t VIEW_TESK_CACHE_SIZES_VERSION = 7;
struct view_tesk_view_stats_t {
    tesk_str_t tag;
    std::uint32_t words[51];  // 216 bytes in all
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(view_tesk_view_info_t) == 64);
static_assert(sizeof(view_tesk_xstat_t) == 88);
static_assert(sizeof(view_tesk_inval_t) == 52);
static_assert(sizeof(view_tesk_mkviewtag_t) == 112);
static_assert(sizeof(view_tesk_mkviewtag_ext_t) == 124);
static_assert(sizeof(view_tesk_tag_id_t) == 16);
static_assert(sizeof(view_tesk_view_stats_t) == 216);
#endif
static_assert(sizeof(view_tesk_stats_t) == 192);
static_assert(sizeof(view_tesk_cache_usage_t) == 128);
static_assert(sizeof(view_tesk_cache_sizes_t) == 96);

// One block through the control device: the view root opened, the block
// issued again while interrupted, the view root closed.  The open's status
// when it does not open, the system error's status when the call failed,
// else the block's status word.
tbs_status_t view_teskm_ioctl(tesk_mcb_t* mcb);

// ---- Statistics and caches ---------------------------------------------------------------

tbs_status_t view_teskm_get_statistics(int zero_after, view_tesk_stats_t* stats,
                                       view_tesk_cache_usage_t* usage);
tbs_status_t view_tesk_get_view_statistics(const char* tag, view_tesk_view_stats_t* rec);
tbs_status_t view_teskm_set_cache_sizes(view_tesk_cache_sizes_t* sizes);
tbs_status_t view_teskm_get_cache_sizes(view_tesk_cache_sizes_t* sizes);
tbs_status_t view_teskm_get_cache_defaults(view_tesk_cache_sizes_t* sizes);
tbs_status_t view_teskm_compute_cache_sizes(view_tesk_cache_sizes_t* sizes);
tbs_status_t view_teskm_get_cache_states(std::uint32_t states[6]);
tbs_status_t view_teskm_set_cache_states(const std::uint32_t states[6]);

// ---- Objects by pathname -------------------------------------------------------------------

tbs_status_t view_teskm_change_mtype(const char* pname, std::int32_t mtype, int option);
tbs_status_t view_teskm_set_audited_obj(const char* pname, int option);
tbs_status_t view_get_fhandle(const char* pname, int option, view_fhandle_t* fh);
tbs_status_t view_lget_fhandle(const char* pname, int option, view_fhandle_t* fh);
tbs_status_t view_get_oids(const char* pname, int option, tbs_oid_t* oid, tbs_oid_t* oid2,
                           std::int32_t* kind);
tbs_status_t view_lget_oids(const char* pname, int option, tbs_oid_t* oid, tbs_oid_t* oid2,
                            std::int32_t* kind);
// Outputs may be null: the attributes, the object oid, the view uuid, a word
// and the replica uuid.
tbs_status_t view_get_xstat(const char* pname, int option, view_vstat_t* vstat, tbs_oid_t* oid,
                            tbs_uuid_t* view_uuid, std::uint32_t* word, tbs_uuid_t* replica);
tbs_status_t view_lget_xstat(const char* pname, int option, view_vstat_t* vstat, tbs_oid_t* oid,
                             tbs_uuid_t* view_uuid, std::uint32_t* word, tbs_uuid_t* replica);
tbs_status_t view_get_xstat_credmap(const char* pname, int option, view_vstat_t* vstat,
                                    tbs_oid_t* oid, tbs_uuid_t* view_uuid, std::uint32_t* word,
                                    tbs_uuid_t* replica);
tbs_status_t view_lget_xstat_credmap(const char* pname, int option, view_vstat_t* vstat,
                                     tbs_oid_t* oid, tbs_uuid_t* view_uuid, std::uint32_t* word,
                                     tbs_uuid_t* replica);

// The repository-extended forms: the pathname made a view-extended one
// first.
tbs_status_t view_get_vwextpn_from_qibextpn(const char* pname, char* out);  // 1024 bytes
tbs_status_t view_teskm_change_mtype_qibextpn(const char* pname, std::int32_t mtype, int option);
tbs_status_t view_teskm_set_audited_obj_qibextpn(const char* pname, int option);
tbs_status_t view_get_fhandle_qibextpn(const char* pname, int option, view_fhandle_t* fh);
tbs_status_t view_lget_fhandle_qibextpn(const char* pname, int option, view_fhandle_t* fh);
tbs_status_t view_get_xstat_qibextpn(const char* pname, int option, view_vstat_t* vstat,
                                     tbs_oid_t* oid, tbs_uuid_t* view_uuid, std::uint32_t* word,
                                     tbs_uuid_t* replica);
tbs_status_t view_lget_xstat_qibextpn(const char* pname, int option, view_vstat_t* vstat,
                                      tbs_oid_t* oid, tbs_uuid_t* view_uuid, std::uint32_t* word,
                                      tbs_uuid_t* replica);

// ---- Views -------------------------------------------------------------------------------

// Buffers may be null (size 0); ws_flag (the _ws form) tells whether the
// snapshot-view code answered.
tbs_status_t view_get_view_info(const char* pname, int option, char* tag, std::uint32_t tag_size,
                                char* global_path, std::uint32_t global_size, char* host,
                                std::uint32_t host_size, char* local_path,
                                std::uint32_t local_size, tbs_uuid_t* uuid);
tbs_status_t view_get_view_info_ws(const char* pname, int option, char* tag,
                                   std::uint32_t tag_size, char* global_path,
                                   std::uint32_t global_size, char* host, std::uint32_t host_size,
                                   char* local_path, std::uint32_t local_size, tbs_uuid_t* uuid,
                                   int* ws_flag);
tbs_status_t view_cdview_view_info(char* tag, std::uint32_t tag_size, char* global_path,
                                   std::uint32_t global_size, char* host, std::uint32_t host_size,
                                   char* local_path, std::uint32_t local_size, tbs_uuid_t* uuid);
tbs_status_t view_current_view_info(char* tag, std::uint32_t tag_size, char* global_path,
                                    std::uint32_t global_size, char* host, std::uint32_t host_size,
                                    char* local_path, std::uint32_t local_size, tbs_uuid_t* uuid);
// tag null or empty: no view.
tbs_status_t view_teskm_set_current_view(const char* tag);
tbs_status_t view_set_current_view(const char* tag);
tbs_status_t view_set_current_view_chdir(const char* tag);

// ---- View tags ----------------------------------------------------------------------------

// addrs: count socket addresses of 32 bytes each (sockaddr_in or
// sockaddr_in6 at their head).
tbs_status_t view_teskm_register_tag(const char* tag, const char* global_path, const char* host,
                                     const char* host_path, const tbs_uuid_t* uuid,
                                     std::uint32_t count, const unsigned char* addrs, int option);
tbs_status_t view_teskm_register_tag_ex(const char* tag, const char* global_path,
                                        const char* host, const char* host_path,
                                        const char* extra_path, const tbs_uuid_t* uuid,
                                        std::uint32_t count, const unsigned char* addrs,
                                        int option);
tbs_status_t view_teskm_unregister_tag(const char* tag, int option);
tbs_status_t view_teskm_unregister_alltags();
tbs_status_t view_teskm_export_tag(const char* tag, std::int32_t id, int option);
tbs_status_t view_teskm_unexport_tag(const char* tag, int option);
tbs_status_t view_teskm_get_tag_exportid(const char* tag, int option, std::int32_t* id);
using view_tesk_scan_fn = int (*)(const char* pname, void* data);
tbs_status_t view_tesk_scan_registered_views(view_tesk_scan_fn fn, void* data);
// Tests only: the read of the view root's entries (null: the system's).
using view_tesk_readdir_fn = struct dirent* (*)(DIR* dir);
void view_tesk_set_readdir_hook_for_test(view_tesk_readdir_fn fn);

// ---- Invalidations ------------------------------------------------------------------------

// ws_flag (when given) is cleared, then set when the view server was told
// of a snapshot view.
tbs_status_t view_inval_name_oid(const char* tag, const tbs_uuid_t* qib, const tbs_oid_t* dir,
                                 const char* name, int* ws_flag);
tbs_status_t view_inval_name(const char* tag, const tbs_uuid_t* qib, const tbs_oid_t* dir,
                             const char* name, int* ws_flag);
tbs_status_t view_inval_view(const char* tag, int* ws_flag);
tbs_status_t view_teskm_inval_qib(const char* tag, const tbs_uuid_t* qib, int* ws_flag);
tbs_status_t view_teskm_inval_obj_oid(const char* tag, const tbs_uuid_t* qib, const tbs_oid_t* obj,
                                      int* ws_flag);
tbs_status_t view_inval_obj(const char* tag, const tbs_uuid_t* qib, const tbs_oid_t* obj,
                            std::int32_t mtype, int* ws_flag);
// The client name cache only, by object.
tbs_status_t view_inval_set_ws_version(view_handle h, const tbs_oid_t* qib, const tbs_oid_t* obj);

// The kinds command 5 and the view server's invalidation take for an
// object of a meta-type.
std::uint32_t view_tesk_obj_inval_kind(std::int32_t mtype);
std::int32_t view_tesk_obj_server_kind(std::int32_t mtype);

// ---- Snapshot-view lookup used by the fallbacks ------------------------------------------

// The lookup of an absolute pathname in the snapshot view that holds it
// (view_ws_lookup_pn, view/view_teskless.h): its file handle, attributes,
// replica and view uuid, or a status.
using view_tesk_ws_lookup_fn = tbs_status_t (*)(const char* pname, int follow,
                                                view_fhandle_t* fh, view_vstat_t* vstat,
                                                tbs_uuid_t* replica, tbs_uuid_t* view_uuid);
// Null puts view_ws_lookup_pn back.
void view_tesk_set_ws_lookup_for_test(view_tesk_ws_lookup_fn fn);
// Forgets the remembered view of the identity mapping.
void view_tesk_reset_for_test();

// ---- Cleartext handles --------------------------------------------------------------------

struct view_cltxt_handle_rec {
    char* pname;        // an allocated copy
    int from_view;      // 0: an existing local file; 1: obtained through the view server
    int remove;         // 1: a temporary copy that the release removes
};
using view_cltxt_handle_t = view_cltxt_handle_rec*;

inline constexpr const char* VIEW_CLTXT_TMP_PREFIX = "teskless";

tbs_status_t view_cltxt_get_handle(const char* pname, view_cltxt_handle_t* out);
tbs_status_t view_cltxt_get_handle_from_fh(view_handle h, const view_fhandle_t* fh,
                                           view_cltxt_handle_t* out);
tbs_status_t view_cltxt_get_handle_from_fh_int(view_handle h, const view_fhandle_t* fh,
                                               view_cltxt_handle_t* out);
tbs_status_t view_cltxt_get_pname(view_cltxt_handle_t h, int* from_view, const char** pname);
void view_cltxt_free_handle(view_cltxt_handle_t* h);
void view_cltxt_retain_cltxt(view_cltxt_handle_t* h);
