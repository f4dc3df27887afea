// Role maps: which identities play which role, and the effective ACL of a
// policy under a role map.
//
// Bindings and their identities are kept in insertion order and searched
// linearly; a removed element is replaced by the last one.  Every comparison
// of identities uses the sid matching rule (tbs_sid_acl_id_match).  A role
// map has no lock: the caller serialises all use of one map.
#pragma once

#include <cstdint>

#include "tbs/acl.h"

struct tbs_acl_role_binding_t {
    tbs_sid_acl_id_t role;  // kind Role; domain the empty text
    std::uint32_t count;
    tbs_sid_acl_id_t* ids;  // heap stg_array
};

struct tbs_rolemap_acl_pvt_t {
    std::uint32_t count;
    tbs_acl_role_binding_t* bindings;  // heap stg_array
};

// The plain record handed out and taken in by the record copies.
using tbs_rolemap_acl_bindings_t = tbs_rolemap_acl_pvt_t;
using tbs_rolemap_acl_h_t = tbs_rolemap_acl_pvt_t*;

tbs_status_t tbs_rolemap_acl_create(tbs_rolemap_acl_h_t* out);
void tbs_rolemap_acl_free(tbs_rolemap_acl_h_t* map);
tbs_acl_role_binding_t* tbs_rolemap_acl_role_binding_free(tbs_acl_role_binding_t* binding);

std::uint32_t tbs_rolemap_acl_num_role_bindings(tbs_rolemap_acl_h_t map);
tbs_acl_role_binding_t* tbs_rolemap_acl_next_role_binding(tbs_rolemap_acl_h_t map,
                                                          std::uint32_t* index);
std::uint32_t tbs_rolemap_acl_num_role_binding_ids(const tbs_acl_role_binding_t* binding);

tbs_acl_role_binding_t* tbs_rolemap_acl_find_role_binding(tbs_rolemap_acl_h_t map,
                                                          const tbs_sid_acl_id_t* role);
tbs_sid_acl_id_t* tbs_rolemap_acl_find_binding_id(tbs_acl_role_binding_t* binding,
                                                  const tbs_sid_acl_id_t* id);

// 1 when id is the role itself or is bound under it, directly or through
// nested roles.  Ends also on a stored map that holds a cycle.
int tbs_acl_id_in_role(tbs_rolemap_acl_h_t map, const tbs_sid_acl_id_t* role,
                       const tbs_sid_acl_id_t* id);

tbs_status_t tbs_rolemap_acl_add_role_binding(tbs_rolemap_acl_h_t map, const tbs_sid_acl_id_t* role,
                                              const tbs_sid_acl_id_t* id);
tbs_status_t tbs_rolemap_acl_remove_role_binding(tbs_rolemap_acl_h_t map,
                                                 const tbs_sid_acl_id_t* role,
                                                 const tbs_sid_acl_id_t* id);
tbs_status_t tbs_rolemap_acl_replace_role_binding(tbs_rolemap_acl_h_t map,
                                                  const tbs_sid_acl_id_t* role,
                                                  const tbs_sid_acl_id_t* old_id,
                                                  const tbs_sid_acl_id_t* new_id);

tbs_status_t tbs_rolemap_acl_copy(tbs_rolemap_acl_h_t src, tbs_rolemap_acl_h_t* out);
// sids: the user's sid, then the group's.
tbs_status_t tbs_rolemap_acl_replace_sid_ids(tbs_rolemap_acl_h_t map, const credutl_sid_t sids[2],
                                             tbs_rolemap_acl_h_t* out);

// Comparison and search (the handles of the comparison by address).
int tbs_rolemap_acl_cmp(const tbs_rolemap_acl_h_t* a, const tbs_rolemap_acl_h_t* b);
int tbs_rolemap_contains_id(tbs_rolemap_acl_h_t map, const tbs_sid_acl_id_t* id);

// The policy with every Role entry replaced by the identities bound to it.
tbs_status_t tbs_rolemap_acl_generate_effective_acl(tbs_sid_acl_h_t policy, tbs_rolemap_acl_h_t map,
                                                    tbs_sid_acl_h_t* out);

// ---- Plain-record copies, text forms --------------------------------------

tbs_status_t tbs_rolemap_acl_set_bindings(tbs_rolemap_acl_h_t* out,
                                          const tbs_rolemap_acl_bindings_t* rec);
tbs_status_t tbs_rolemap_acl_get_bindings(tbs_rolemap_acl_h_t map,
                                          tbs_rolemap_acl_bindings_t** out);
void tbs_rolemap_acl_bindings_free(tbs_rolemap_acl_bindings_t** rec);

tbs_status_t tbs_rolemap_acl_utl_print(tbs_rolemap_acl_h_t map);
tbs_status_t tbs_rolemap_acl_utl_output(tbs_rolemap_acl_h_t map, std::FILE* stream);
tbs_status_t tbs_rolemap_acl_utl_parse(const char* path, tbs_rolemap_acl_h_t* out);
