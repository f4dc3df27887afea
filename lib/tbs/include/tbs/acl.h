// Access-control lists: identities, entries, permission sets, the two ACL
// flavours, their operations, storage form, permission checks and text forms.
//
// A name ACL (tbs_acl_h_t) holds identities by domain and account name, as an
// administrator writes them; it is compiled into security identifiers before
// a check.  A SID ACL (tbs_sid_acl_h_t) holds identities by sid and is the
// form that is stored, checked, sent and turned into file ACLs.  Both handles
// point at one record, tbs_acl_pvt_t; a SID ACL keeps its entries in the
// compiled list and has no name entries.
//
// Every text inside an identity is a guarded-heap copy owned by the identity,
// except the shared empty text (tbs_acl_empty_text) which the validity check
// stores for fields that do not apply and which is never released.  Absent
// (null) and empty are different values.
//
// Statuses: 0, 1001 reported failure, 1002 not found, 1062 out of memory,
// 1072 invalid argument, 1084 buffer too small.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "ks/credutl_cred.h"
#include "ks/credutl_name.h"
#include "ks/credutl_sid.h"
#include "ks/imsg.h"
#include "tbs/status.h"

struct imsg_list;
struct credutl_client_t;

// ---- Identity kinds and permission bits --------------------------------------

using tbs_acl_id_kind_t = std::int32_t;
inline constexpr tbs_acl_id_kind_t TBS_ACL_ID_KIND_NONE = 0;
inline constexpr tbs_acl_id_kind_t TBS_ACL_ID_KIND_USER = 1;
inline constexpr tbs_acl_id_kind_t TBS_ACL_ID_KIND_GROUP = 2;
inline constexpr tbs_acl_id_kind_t TBS_ACL_ID_KIND_DOMAIN = 3;
inline constexpr tbs_acl_id_kind_t TBS_ACL_ID_KIND_EVERYONE = 4;
inline constexpr tbs_acl_id_kind_t TBS_ACL_ID_KIND_OWNER_USER = 5;
inline constexpr tbs_acl_id_kind_t TBS_ACL_ID_KIND_OWNER_GROUP = 6;
inline constexpr tbs_acl_id_kind_t TBS_ACL_ID_KIND_ROLE = 7;

using tbs_acl_permission_set_t = std::uint32_t;
inline constexpr tbs_acl_permission_set_t TBS_ACL_PERM_DELETE = 0x00010000u;
inline constexpr tbs_acl_permission_set_t TBS_ACL_PERM_ACL_READ = 0x00020000u;
inline constexpr tbs_acl_permission_set_t TBS_ACL_PERM_ACL_WRITE = 0x00040000u;
inline constexpr tbs_acl_permission_set_t TBS_ACL_PERM_STANDARD = 0x007F0000u;
inline constexpr tbs_acl_permission_set_t TBS_ACL_PERM_RESERVED = 0x08000000u;
inline constexpr tbs_acl_permission_set_t TBS_ACL_PERM_GENERIC_FULL = 0x10000000u;
inline constexpr tbs_acl_permission_set_t TBS_ACL_PERM_GENERIC_EXECUTE = 0x20000000u;
inline constexpr tbs_acl_permission_set_t TBS_ACL_PERM_GENERIC_CHANGE = 0x40000000u;
inline constexpr tbs_acl_permission_set_t TBS_ACL_PERM_GENERIC_READ = 0x80000000u;
// What an entry may store: no generic and no reserved bit.
inline constexpr tbs_acl_permission_set_t TBS_ACL_PERM_STORABLE = 0x07FFFFFFu;

// One row of a permission-name table, in print order.
struct tbs_acl_perm_set_flag_t {
    const char* name;
    std::uint32_t mask;
};

// The 11 standard rows, in print order.
inline constexpr int TBS_ACL_STD_PERM_COUNT = 11;
extern const tbs_acl_perm_set_flag_t acl_perm_set_flags[TBS_ACL_STD_PERM_COUNT];
// Room of a combined table (the caller's rows, then the standard rows).
inline constexpr int TBS_ACL_MAX_PERM_ROWS = 64;

// The concrete bits each generic bit stands for on one kind of object.
struct tbs_acl_generic_map_t {
    std::uint32_t read;
    std::uint32_t change;
    std::uint32_t execute;
    std::uint32_t full;
};

struct tbs_acl_child_set_t {
    char* name;
    std::int32_t count;
    char** names;
};
struct tbs_acl_generic_child_map_t {
    tbs_acl_child_set_t read;
    tbs_acl_child_set_t change;
    tbs_acl_child_set_t execute;
    tbs_acl_child_set_t full;
};

// ---- Identities, entries, the ACL record -------------------------------------

struct tbs_acl_id_t {
    tbs_acl_id_kind_t kind;
    char* domain;
    char* name;
};

struct tbs_sid_acl_id_t {
    tbs_acl_id_kind_t kind;
    char* domain;
    char* name;
    credutl_sid_t sid;
};

struct tbs_acl_entry_t {
    tbs_acl_id_t id;
    tbs_acl_permission_set_t mask;
};

struct tbs_acl_cooked_ent_t {
    tbs_sid_acl_id_t id;
    tbs_acl_permission_set_t mask;
};

struct tbs_acl_cooked_info_t {
    std::uint32_t count;
    tbs_acl_cooked_ent_t* entries;  // heap stg_array
};

struct tbs_acl_pvt_t {
    std::uint32_t count;
    tbs_acl_entry_t* entries;  // heap stg_array; null in a SID ACL
    tbs_acl_cooked_info_t* cooked;
};

using tbs_acl_h_t = tbs_acl_pvt_t*;
using tbs_sid_acl_h_t = tbs_acl_pvt_t*;

// Storage-form records.
struct tbs_acl_stg_t {
    std::uint32_t format;  // 1
    std::uint32_t count;
    tbs_acl_entry_t* entries;
};
struct tbs_sid_acl_stg_t {
    std::uint32_t format;  // 1
    tbs_acl_cooked_info_t* cooked;
};
inline constexpr std::uint32_t TBS_ACL_STG_FORMAT = 1;

// The shared empty text; never released.
extern char tbs_acl_empty_text[1];

// The module's message table ("tbs_lib", "tbs_acl", set 4, 30 messages).
extern const imsg_msg_table _tbs_acl_tbs_msg_table;
enum {
    TBS_ACL_MSG_BAD_KIND = 0,
    TBS_ACL_MSG_BAD_KIND_STR = 1,
    TBS_ACL_MSG_BAD_PERM = 2,
    TBS_ACL_MSG_EMPTY_DOMAIN = 3,
    TBS_ACL_MSG_EMPTY_NAME = 4,
    TBS_ACL_MSG_DECODE = 5,
    TBS_ACL_MSG_EXCLUDED_PERM = 6,
    TBS_ACL_MSG_SYNTAX = 7,
    TBS_ACL_MSG_PARSE_ID = 8,
    TBS_ACL_MSG_PARSE_PERMS = 9,
    TBS_ACL_MSG_SET_ENTRY = 10,
    TBS_ACL_MSG_EMPTY_PERMS = 11,
    TBS_ACL_MSG_ENTRY_FORM = 12,
    TBS_ACL_MSG_MUST_BE_ROLE = 13,
    TBS_ACL_MSG_CIRCULAR = 14,
    TBS_ACL_MSG_SET_BINDING = 15,
    TBS_ACL_MSG_ROLE_UNDEFINED = 16,
    TBS_ACL_MSG_EMPTY_ACL = 17,
    TBS_ACL_MSG_EMPTY_ROLEMAP = 18,
    TBS_ACL_MSG_ENTRY_LINE = 19,
    TBS_ACL_MSG_INDENT_LINE = 20,
    TBS_ACL_MSG_INDENT2_LINE = 21,
    TBS_ACL_MSG_EMPTY_ROLE_NAME = 22,
    TBS_ACL_MSG_UNKNOWN_ID = 23,
    TBS_ACL_MSG_NO_ACCOUNT = 24,
    TBS_ACL_MSG_ROLEMAP_FORM = 25,
    TBS_ACL_MSG_PAIR = 26,
    TBS_ACL_MSG_PAD = 27,
    TBS_ACL_MSG_EMPTY_ACL_INDENT = 28,
    TBS_ACL_MSG_BAD_ROLE_NAME = 29,
    TBS_ACL_MSG_COUNT = 30,
};

// ---- Model (records, identities, validity, matching) --------------------------

tbs_status_t tbs_acl_create(tbs_acl_h_t* out);
tbs_status_t tbs_sid_acl_create(tbs_sid_acl_h_t* out);
void tbs_acl_free(tbs_acl_h_t* acl);
void tbs_sid_acl_free(tbs_sid_acl_h_t* acl);
void tbs_acl_free_cooked_p(tbs_acl_cooked_info_t** cooked);

std::uint32_t tbs_acl_num_entries(tbs_acl_h_t acl);
std::uint32_t tbs_sid_acl_num_entries(tbs_sid_acl_h_t acl);
tbs_acl_entry_t* tbs_acl_next_entry(tbs_acl_h_t acl, std::uint32_t* index);
tbs_acl_cooked_ent_t* tbs_sid_acl_next_entry(tbs_sid_acl_h_t acl, std::uint32_t* index);
std::uint32_t tbs_sid_acl_size(tbs_sid_acl_h_t acl);

tbs_status_t tbs_acl_utl_sanity_check_id(tbs_acl_id_t* id);
tbs_status_t tbs_sid_acl_utl_sanity_check_id(tbs_sid_acl_id_t* id);
tbs_status_t tbs_sid_acl_utl_sanity_check_role_id(tbs_sid_acl_id_t* id);

int tbs_sid_acl_id_match(const tbs_sid_acl_id_t* a, const tbs_sid_acl_id_t* b);
// The name matching rule (used to find the entry of a name identity).
int tbs_acl_id_match(const tbs_acl_id_t* a, const tbs_acl_id_t* b);

tbs_acl_id_t* tbs_acl_free_id(tbs_acl_id_t* id);
tbs_sid_acl_id_t* tbs_sid_acl_free_id(tbs_sid_acl_id_t* id);
tbs_status_t tbs_acl_copy_id(const tbs_acl_id_t* src, tbs_acl_id_t* dst);
tbs_status_t tbs_sid_acl_copy_id(const tbs_sid_acl_id_t* src, tbs_sid_acl_id_t* dst);
tbs_status_t tbs_acl_update_id(tbs_acl_id_t* dst, const tbs_acl_id_t* src);
tbs_status_t tbs_sid_acl_update_id(tbs_sid_acl_id_t* dst, const tbs_sid_acl_id_t* src);

// ---- Operations ------------------------------------------------------------

tbs_status_t tbs_acl_set_entry(tbs_acl_h_t acl, tbs_acl_id_t* id, tbs_acl_permission_set_t mask);
tbs_status_t tbs_acl_remove_entry(tbs_acl_h_t acl, const tbs_acl_id_t* id);
tbs_acl_entry_t* tbs_acl_find_entry(tbs_acl_h_t acl, const tbs_acl_id_t* id);

tbs_status_t tbs_sid_acl_set_entry(tbs_sid_acl_h_t acl, tbs_sid_acl_id_t* id,
                                   tbs_acl_permission_set_t mask);
tbs_status_t tbs_sid_acl_remove_entry(tbs_sid_acl_h_t acl, const tbs_sid_acl_id_t* id);
tbs_acl_cooked_ent_t* tbs_sid_acl_find_entry(tbs_sid_acl_h_t acl, const tbs_sid_acl_id_t* id);
tbs_acl_cooked_ent_t* tbs_acl_find_cooked_entry(tbs_acl_h_t acl, const tbs_sid_acl_id_t* id);
tbs_status_t tbs_sid_acl_replace_id(tbs_sid_acl_h_t acl, const tbs_sid_acl_id_t* old_id,
                                    const tbs_sid_acl_id_t* new_id);

tbs_status_t tbs_acl_copy(tbs_acl_h_t src, tbs_acl_h_t* out);
tbs_status_t tbs_sid_acl_copy(tbs_sid_acl_h_t src, tbs_sid_acl_h_t* out);
// owner: two consecutive sids, the owner's user sid then its group sid.
tbs_status_t tbs_sid_acl_filter(tbs_sid_acl_h_t src, const credutl_sid_credentials_t* creds,
                                const credutl_sid_t owner[2], tbs_sid_acl_h_t* out);
tbs_status_t tbs_acl_copy_cooked_p(const tbs_acl_cooked_info_t* src,
                                   const credutl_sid_credentials_t* creds, int is_owner,
                                   int in_owner_group, tbs_acl_cooked_info_t** dst);

int tbs_acl_cmp_acl(const tbs_acl_h_t* a, const tbs_acl_h_t* b);
int tbs_sid_acl_cmp_acl(const tbs_sid_acl_h_t* a, const tbs_sid_acl_h_t* b);

tbs_status_t tbs_acl_compile_acl(tbs_acl_h_t acl);
tbs_status_t tbs_acl_ent_to_cooked_ent(const tbs_acl_entry_t* ent, tbs_acl_cooked_ent_t* cooked);
// The sid of the account "domain/name" (the name alone for an empty or null
// domain): 0; 1001 when there is no such account; 1084 after message 45 of
// the common table when the account text is longer than 1023 characters.
// On failure the sid is CREDUTL_SID_NOBODY.
tbs_status_t tbs_acl_user_to_usid(const char* domain, const char* name, credutl_sid_t* sid);
tbs_status_t tbs_acl_group_to_gsid(const char* domain, const char* name, credutl_sid_t* sid);

// Storage form.  The buffer is a guarded-heap block (stg_free).
tbs_status_t tbs_acl_encode(tbs_acl_h_t acl, std::uint32_t* len, char** buf);
tbs_status_t tbs_sid_acl_encode(tbs_sid_acl_h_t acl, std::uint32_t* len, char** buf);
tbs_status_t tbs_acl_decode(std::uint32_t len, const char* buf, tbs_acl_h_t* out);
tbs_status_t tbs_sid_acl_decode(std::uint32_t len, const char* buf, tbs_sid_acl_h_t* out);

// ---- Permission checks -----------------------------------------------------

int tbs_acl_add_and_check_perms(tbs_acl_permission_set_t requested,
                                tbs_acl_permission_set_t granted,
                                tbs_acl_permission_set_t* allowed);
int tbs_acl_add_and_check_perms_cooked(tbs_acl_h_t acl, tbs_acl_permission_set_t requested,
                                       const tbs_sid_acl_id_t* id,
                                       tbs_acl_permission_set_t* allowed);
int tbs_acl_add_and_check_perms_id(tbs_acl_h_t acl, tbs_acl_permission_set_t requested,
                                   const tbs_acl_id_t* id, tbs_acl_permission_set_t* allowed);

tbs_status_t tbs_sid_acl_check_permission_creds(tbs_sid_acl_h_t acl,
                                                tbs_acl_permission_set_t requested,
                                                const credutl_whole_credentials_t* creds,
                                                const credutl_sid_t* owner_sid,
                                                const credutl_sid_t* owner_group_sid, int* verdict);
tbs_status_t tbs_acl_check_permission_creds(tbs_acl_h_t acl, tbs_acl_permission_set_t requested,
                                            const char* domain,
                                            const credutl_sid_credentials_t* creds, int is_owner,
                                            int in_owner_group, int* verdict);
// The checks of an RPC caller: the caller is cracked into credentials
// (credutl_crack_client); a failed cracking or conversion is the result and
// no verdict is set.
tbs_status_t tbs_sid_acl_check_permission(tbs_sid_acl_h_t acl, tbs_acl_permission_set_t requested,
                                          const credutl_client_t* client,
                                          const credutl_sid_t* owner_sid,
                                          const credutl_sid_t* owner_group_sid, int* verdict);
tbs_status_t tbs_acl_check_permission(tbs_acl_h_t acl, tbs_acl_permission_set_t requested,
                                      const credutl_client_t* client, int is_owner,
                                      int in_owner_group, int* verdict);
tbs_status_t tbs_acl_check_permission_screds(tbs_acl_h_t acl, tbs_acl_permission_set_t requested,
                                             const char* domain,
                                             const credutl_string_credentials_t* screds,
                                             int is_owner, int in_owner_group, int* verdict);

void tbs_acl_trace_check_permission_screds(tbs_acl_permission_set_t requested,
                                           tbs_acl_permission_set_t allowed, int verdict,
                                           const char* domain,
                                           const credutl_string_credentials_t* screds);
void tbs_acl_trace_check_permission_wscreds(tbs_acl_permission_set_t requested,
                                            tbs_acl_permission_set_t allowed, int verdict,
                                            const char* domain,
                                            const credutl_whole_string_credentials_t* wscreds);
void tbs_acl_trace_check_permission_creds(tbs_acl_permission_set_t requested,
                                          tbs_acl_permission_set_t allowed, int verdict,
                                          const char* domain,
                                          const credutl_sid_credentials_t* creds);
void tbs_acl_trace_check_permission_wcreds(tbs_acl_permission_set_t requested,
                                           tbs_acl_permission_set_t allowed, int verdict,
                                           const char* domain,
                                           const credutl_whole_credentials_t* creds);

// ---- Text forms ------------------------------------------------------------

const char* tbs_acl_utl_id_kind_to_str(tbs_acl_id_kind_t kind);
tbs_status_t tbs_acl_utl_id_kind_from_str(const char* text, int name_acl, tbs_acl_id_kind_t* kind);

tbs_status_t tbs_acl_utl_id_qual_to_str(const tbs_acl_id_t* id, std::size_t size, char* buf);
tbs_status_t tbs_sid_acl_utl_id_qual_to_str(const tbs_sid_acl_id_t* id, std::size_t size,
                                            char* buf);
tbs_status_t tbs_acl_utl_id_to_str(const tbs_acl_id_t* id, std::size_t size, char* buf);
tbs_status_t tbs_sid_acl_utl_id_to_str(const tbs_sid_acl_id_t* id, std::size_t size, char* buf);

tbs_status_t tbs_acl_utl_id_from_str(const char* text, tbs_acl_id_t* id);
tbs_status_t tbs_sid_acl_utl_id_from_str(const char* text, tbs_sid_acl_id_t* id);

const char* tbs_acl_utl_perm_set_to_str(tbs_acl_permission_set_t mask,
                                        const tbs_acl_perm_set_flag_t* table, int count,
                                        const tbs_acl_generic_map_t* map);
tbs_status_t tbs_acl_utl_perm_set_from_str(const char* text, const tbs_acl_perm_set_flag_t* table,
                                           int count, const tbs_acl_generic_map_t* map,
                                           tbs_acl_permission_set_t* mask);
tbs_status_t tbs_acl_utl_perm_set_from_combined_strings(const char* added, const char* removed,
                                                        const tbs_acl_perm_set_flag_t* table,
                                                        int count, const tbs_acl_generic_map_t* map,
                                                        tbs_acl_permission_set_t* mask);
void tbs_acl_utl_decanonicalize_perms(const tbs_acl_generic_map_t* map,
                                      tbs_acl_permission_set_t* mask);
int tbs_acl_utl_compute_allowed_flags(const tbs_acl_perm_set_flag_t* table, int count,
                                      tbs_acl_perm_set_flag_t* combined);
int tbs_acl_utl_perm_is_allowed(const char* name, const tbs_acl_perm_set_flag_t* table, int count,
                                int* index);
tbs_status_t tbs_acl_utl_parse_and_add_or_remove_perms(const tbs_acl_generic_map_t* map,
                                                       const char* text, int add,
                                                       const tbs_acl_perm_set_flag_t* combined,
                                                       int count, tbs_acl_permission_set_t* mask);

tbs_status_t tbs_acl_to_imsg_list(tbs_acl_h_t acl, const tbs_acl_perm_set_flag_t* table, int count,
                                  const tbs_acl_generic_map_t* map, imsg_list* list);
tbs_status_t tbs_sid_acl_to_imsg_list(tbs_sid_acl_h_t acl, const tbs_acl_perm_set_flag_t* table,
                                      int count, const tbs_acl_generic_map_t* map, imsg_list* list);

// ---- XDR of the pieces of the storage form ----------------------------------
// Decoded texts are guarded-heap copies, released by the free pass.

bool_t xdr_tbs_acl_id_kind_t(XDR* xdrs, tbs_acl_id_kind_t* kind);
bool_t xdr_tbs_acl_id_kind(XDR* xdrs, tbs_acl_id_kind_t* kind);
bool_t xdr_tbs_acl_permission_set_t(XDR* xdrs, tbs_acl_permission_set_t* mask);
bool_t xdr_tbs_acl_id(XDR* xdrs, tbs_acl_id_t* id);
bool_t xdr_tbs_acl_id_t(XDR* xdrs, tbs_acl_id_t* id);
bool_t xdr_tbs_acl_entry(XDR* xdrs, tbs_acl_entry_t* ent);
bool_t xdr_tbs_acl_entry_t(XDR* xdrs, tbs_acl_entry_t* ent);
bool_t xdr_tbs_sid_acl_id(XDR* xdrs, tbs_sid_acl_id_t* id);
bool_t xdr_tbs_sid_acl_id_t(XDR* xdrs, tbs_sid_acl_id_t* id);
bool_t xdr_tbs_acl_cooked_ent_t(XDR* xdrs, tbs_acl_cooked_ent_t* ent);
bool_t xdr_tbs_acl_cooked_info_t(XDR* xdrs, tbs_acl_cooked_info_t* info);
bool_t xdr_tbs_acl_stg_t(XDR* xdrs, tbs_acl_stg_t* stg);
bool_t xdr_tbs_sid_acl_stg_t(XDR* xdrs, tbs_sid_acl_stg_t* stg);

// ---- XDR of whole ACLs, role maps and permission vocabularies ---------------

struct tbs_rolemap_acl_pvt_t;
struct tbs_acl_role_binding_t;

// One fragment of a SID ACL sent in pieces of at most 50 entries.  The
// caller keeps the record between the calls of one transfer: cursor starts
// at 0; the sender's cursor returns to 0 after the last fragment; the
// receiver advances it by the entries received.  total is what the first
// fragment declared; every later one must repeat it.
struct tbs_sid_acl_fragment_t {
    tbs_sid_acl_h_t acl;
    std::uint32_t cursor;
    std::uint32_t total;
};
inline constexpr std::uint32_t TBS_ACL_FRAGMENT_ENTRIES = 50;
// Most entries one SID ACL may declare on the wire.
inline constexpr std::uint32_t TBS_ACL_MAX_WIRE_ENTRIES = 1u << 20;

bool_t xdr_tbs_sid_acl_h_t(XDR* xdrs, tbs_sid_acl_h_t* acl);
bool_t xdr_tbs_sid_acl_fragment_t(XDR* xdrs, tbs_sid_acl_fragment_t* frag);
bool_t xdr_tbs_acl_pvt_t(XDR* xdrs, tbs_acl_pvt_t* acl);
bool_t xdr_tbs_acl_h_t(XDR* xdrs, tbs_acl_h_t* acl);
bool_t xdr_tbs_acl_role_binding(XDR* xdrs, tbs_acl_role_binding_t* b);
bool_t xdr_tbs_acl_role_binding_t(XDR* xdrs, tbs_acl_role_binding_t* b);
bool_t xdr_tbs_rolemap_acl_pvt_t(XDR* xdrs, tbs_rolemap_acl_pvt_t* map);
bool_t xdr_tbs_rolemap_acl_h_t(XDR* xdrs, tbs_rolemap_acl_pvt_t** map);
bool_t xdr_tbs_rolemap_acl_bindings_t(XDR* xdrs, tbs_rolemap_acl_pvt_t* map);
bool_t xdr_tbs_acl_child_set(XDR* xdrs, tbs_acl_child_set_t* set);
bool_t xdr_tbs_acl_child_set_t(XDR* xdrs, tbs_acl_child_set_t* set);
bool_t xdr_tbs_acl_generic_child_map(XDR* xdrs, tbs_acl_generic_child_map_t* map);
bool_t xdr_tbs_acl_generic_child_map_t(XDR* xdrs, tbs_acl_generic_child_map_t* map);
bool_t xdr_tbs_acl_generic_map(XDR* xdrs, tbs_acl_generic_map_t* map);
bool_t xdr_tbs_acl_generic_map_t(XDR* xdrs, tbs_acl_generic_map_t* map);
// Hooks of the stub conventions: they do nothing and return their argument.
void* tbs_acl_xdr_makeprocs(void* arg);
void* tbs_acl_xdr_freeprocs(void* arg);

// ---- Plain-record copies (stored records and dump files) --------------------
// Each copy owns all of its memory; nothing is checked.  Release what a get
// or set made with the matching free.

tbs_status_t tbs_acl_set_acl(tbs_acl_h_t* out, const tbs_acl_pvt_t* rec);
tbs_status_t tbs_acl_get_acl(tbs_acl_h_t acl, tbs_acl_pvt_t** out);
void tbs_acl_free_acl(tbs_acl_pvt_t** rec);
tbs_status_t tbs_sid_acl_set_acl(tbs_sid_acl_h_t* out, const tbs_acl_pvt_t* rec);
tbs_status_t tbs_sid_acl_get_acl(tbs_sid_acl_h_t acl, tbs_acl_pvt_t** out);
void tbs_sid_acl_free_acl(tbs_acl_pvt_t** rec);
// User entries folded into one for sids[0], group entries into one for sids[1].
tbs_status_t tbs_sid_acl_replace_sid_ids(tbs_sid_acl_h_t acl, const credutl_sid_t sids[2],
                                         tbs_sid_acl_h_t* out);

// ---- Printing and parsing whole ACLs ----------------------------------------

tbs_status_t tbs_acl_utl_print(tbs_acl_h_t acl, const tbs_acl_perm_set_flag_t* table, int count,
                               const tbs_acl_generic_map_t* map);
tbs_status_t tbs_sid_acl_utl_print(tbs_sid_acl_h_t acl, const tbs_acl_perm_set_flag_t* table,
                                   int count, const tbs_acl_generic_map_t* map);
tbs_status_t tbs_sid_acl_utl_print_indent(tbs_sid_acl_h_t acl, const tbs_acl_perm_set_flag_t* table,
                                          int count, const tbs_acl_generic_map_t* map, int indent);
tbs_status_t tbs_sid_acl_utl_print_genl(tbs_sid_acl_h_t acl, const tbs_acl_perm_set_flag_t* table,
                                        int count, const tbs_acl_generic_map_t* map, int indent);
tbs_status_t tbs_sid_acl_utl_output(std::FILE* stream, tbs_sid_acl_h_t acl,
                                    const tbs_acl_perm_set_flag_t* table, int count,
                                    const tbs_acl_generic_map_t* map);
tbs_status_t tbs_acl_utl_parse(const char* path, const tbs_acl_perm_set_flag_t* table, int count,
                               const tbs_acl_generic_map_t* map, tbs_acl_h_t* out);
tbs_status_t tbs_sid_acl_utl_parse(const char* path, const tbs_acl_perm_set_flag_t* table,
                                   int count, const tbs_acl_generic_map_t* map,
                                   tbs_sid_acl_h_t* out);
tbs_status_t tbs_sid_acl_utl_parse_str(char* line, int line_no,
                                       const tbs_acl_perm_set_flag_t* table, int count,
                                       const tbs_acl_generic_map_t* map, tbs_sid_acl_h_t* acl);

tbs_status_t tbs_acl_utl_create_child_set(const char* name, std::uint32_t mask,
                                          const tbs_acl_perm_set_flag_t* table, int count,
                                          tbs_acl_child_set_t* out);
tbs_status_t tbs_acl_utl_get_generic_child_map(const tbs_acl_generic_map_t* map,
                                               const tbs_acl_perm_set_flag_t* table, int count,
                                               tbs_acl_generic_child_map_t* out);
void tbs_acl_free_child_set(tbs_acl_child_set_t* set);
void tbs_acl_free_generic_child_map(tbs_acl_generic_child_map_t* map);
