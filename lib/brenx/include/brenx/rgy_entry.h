// Registry entries and items: the registry databases and item names, the
// in-memory entry with its ordered item list, the entry text that travels to
// and from the registry server, and the XDR of the registry's message types.
//
// Entry text: key "=" value ";" per item, in item order, nothing between;
// at most 4095 characters.  A value never holds ";" or a newline (it may hold
// "=" and "-"); a key never holds "=".  When a key repeats, lookups use the
// last item with it.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>

#include "tbs/types.h"
#include "tbs/uuid.h"

inline constexpr std::uint32_t RGY_ENTRY_TAG = 0xdeadbeefu;
inline constexpr int RGY_DB_COUNT = 12;    // databases 0 .. 11
inline constexpr int RGY_DB_ALL = 12;      // all databases (binding and lists)
inline constexpr int RGY_ITEM_COUNT = 40;  // items 0 .. 39
inline constexpr int RGY_ENTRY_TEXT_MAX = 4095;
inline constexpr int RGY_VALUE_MAX = 1023;
inline constexpr int RGY_DB_INFO_NAME_MAX = 1023;

enum rgy_db_t : std::uint32_t {
    RGY_DB_VIEW_OBJECT = 0,
    RGY_DB_VIEW_TAG = 1,
    RGY_DB_QIB_OBJECT = 2,
    RGY_DB_QIB_TAG = 3,
    RGY_DB_REGIONS = 4,
    RGY_DB_BBASE_OBJECT = 5,
    RGY_DB_BBASE_TAG = 6,
    RGY_DB_SITE_CONFIG = 7,
    RGY_DB_STORAGE_PATH = 8,
    RGY_DB_DCT_DBS = 9,
    RGY_DB_YARO_SERVERS = 10,
    RGY_DB_DOMAINS = 11,
};

enum rgy_item_t : std::uint32_t {
    RGY_ITEM_ACL = 0,
    RGY_ITEM_DTM = 1,
    RGY_ITEM_GLOBAL_PATH = 2,
    RGY_ITEM_HOSTNAME = 3,
    RGY_ITEM_ID = 4,
    RGY_ITEM_LOCAL_PATH = 5,
    RGY_ITEM_MOUNT_ACCESS = 6,
    RGY_ITEM_MOUNT_OPTIONS = 7,
    RGY_ITEM_NAME = 8,
    RGY_ITEM_REGION = 9,
    RGY_ITEM_TAG = 10,
    RGY_ITEM_TITLE = 11,
    RGY_ITEM_VALUE = 12,
    RGY_ITEM_VERSION = 13,
    RGY_ITEM_VIEW_UUID = 14,
    RGY_ITEM_QIB_FAMILY = 15,
    RGY_ITEM_QIB_REPLICA = 16,
    RGY_ITEM_QIB_SET = 17,
    RGY_ITEM_ATTRIBUTES = 18,
    RGY_ITEM_VIEW_EXID = 19,
    RGY_ITEM_DEFAULT_VIEWSIZE = 20,
    RGY_ITEM_TYPE = 21,
    RGY_ITEM_PROJECT = 22,
    RGY_ITEM_OWNER = 23,
    RGY_ITEM_CONNECT_INFO1 = 24,
    RGY_ITEM_CONNECT_INFO2 = 25,
    RGY_ITEM_CONNECT_OPTIONS = 26,
    RGY_ITEM_DATABASE = 27,
    RGY_ITEM_DBSET = 28,
    RGY_ITEM_DOMAIN = 29,
    RGY_ITEM_DOMAIN_TYPE = 30,
    RGY_ITEM_DOMAIN_UUID = 31,
    RGY_ITEM_FAMILY = 32,
    RGY_ITEM_NDCS_URL = 33,
    RGY_ITEM_OS = 34,
    RGY_ITEM_REPLICA = 35,
    RGY_ITEM_RNP_URL = 36,
    RGY_ITEM_SERVER_UNIX = 37,
    RGY_ITEM_SERVER_WIN = 38,
    RGY_ITEM_WEBDAV_URL = 39,
};

// The state stamps of one registry database on its server.
struct rgy_id_t {
    tbs_uuid_t dtm;      // database change stamp
    tbs_uuid_t svr_dtm;  // server change stamp
};
using rgy_svr_cursor_h_t = std::uint32_t;  // 0: from the start / no more
struct rgy_svr_entry_t {
    std::uint32_t handle;
    char* text;  // at most 4095 characters
};
struct rgy_db_info_t {
    std::int32_t a;
    char* name;  // at most 1023 characters, heap
    tbs_uuid_t u1;
    tbs_uuid_t u2;
    std::int32_t b;
};

struct rgy_item {
    char* key;    // heap, an item name with its "-"
    char* value;  // heap
};
struct rgy_flex_entry {
    std::int32_t count;
    rgy_item* items;  // a growable heap array (stg_array), null when none
};
struct rgy_entry {
    std::uint32_t tag;  // RGY_ENTRY_TAG while valid
    char* host;         // heap copy of the registry host's name
    rgy_id_t id;
    std::uint32_t svr_handle;
    rgy_flex_entry items;
};

const char* registry_db_name(unsigned db);
const char* registry_item_name(unsigned item);
const char* rgy_get_keystr(unsigned item);

tbs_status_t rgy_getstring_from_entry_const(const rgy_entry* entry, unsigned item,
                                            const char** value);
tbs_status_t rgy_getstring_from_entry(const rgy_entry* entry, unsigned item, int bufsize,
                                      char* buf);
tbs_status_t rgy_getuuid_from_entry(const rgy_entry* entry, unsigned item, tbs_uuid_t* uuid);
tbs_status_t rgy_getuuid_from_entry_fast(const rgy_entry* entry, unsigned item, tbs_uuid_t* uuid);
tbs_status_t rgy_setstring_in_entry(rgy_entry* entry, unsigned item, const char* value);
tbs_status_t rgy_setuuid_in_entry(rgy_entry* entry, unsigned item, const tbs_uuid_t* uuid);
tbs_status_t rgy_get_item_from_entry(const rgy_entry* entry, int position, int keysize, char* key,
                                     int valuesize, char* value);
tbs_status_t rgy_delete_entry(rgy_entry** entry);
rgy_item* rgy_find_item(const rgy_flex_entry* items, const char* key);
tbs_status_t rgy_validate_string(const char* text);
tbs_status_t rgy_expand_flex_entry(const char* text, rgy_flex_entry* items);
tbs_status_t rgy_gather_flex_entry(const rgy_flex_entry* items, char** text);
void rgy_destroy_flex_entry(rgy_flex_entry* items);
// An entry from a server record; on failure *entry is null.
tbs_status_t rgy_process_entry(const char* host, const rgy_id_t* id, const rgy_svr_entry_t* record,
                               rgy_entry** entry);

// An elist: count zeroed records on the heap (stg_malloc), null when out of
// memory or for a count outside 1 .. RGY_ELIST_MAX.  Its texts are heap
// blocks too (stg_strdup); the free releases the texts of the first count
// records (null ones skipped) and the array.
inline constexpr int RGY_ELIST_MAX = 1 << 20;
rgy_svr_entry_t* rgy_elist_alloc(int count);
void rgy_elist_free(rgy_svr_entry_t* list, int count);

bool_t xdr_rgy_id_t(XDR* xdrs, rgy_id_t* id);
bool_t xdr_rgy_svr_cursor_h_t(XDR* xdrs, rgy_svr_cursor_h_t* cursor);
bool_t xdr_rgy_svr_entry_t(XDR* xdrs, rgy_svr_entry_t* entry);
bool_t xdr_rgy_db_info_t(XDR* xdrs, rgy_db_info_t* info);
