// The public entries on role maps, symbolic links and types.  Each runs
// one operation of the repository layer in the entry frame (see qib_ob.h);
// the two free entries are plain calls.  The role-map reads check that the
// caller may read the role map (1063 otherwise), the effective ACLs that it
// may read the role map's policy as well.
#pragma once

#include <cstdint>

#include "ks/credutl_cred.h"
#include "qib/handle.h"
#include "qib/rolemap.h"
#include "qib/type.h"
#include "tbs/types.h"

// ---- Role maps -------------------------------------------------------------------------

tbs_status_t qib_rolemap_get_info(qibinfo* qibh, tbs_dbid_t rolemap, qib_rolemap_info_t* info);
// creds null: the caller's own.  The caller frees the record with
// qib_rolemap_effective_acl_free_info.
tbs_status_t qib_rolemap_get_effective_acl_info(qibinfo* qibh, tbs_dbid_t rolemap,
                                                const credutl_whole_credentials_t* creds,
                                                const qib_mtype_t* mtype, std::int32_t option,
                                                qib_eacl_info_t* info);
void qib_rolemap_free_info(qib_rolemap_info_t* info);
void qib_rolemap_effective_acl_free_info(qib_eacl_info_t* info);
// The objects the role map governs (selector 0: of every meta-type).
tbs_status_t qib_rolemap_next_objs(qibinfo* qibh, tbs_dbid_t rolemap, qib_mtype_t selector,
                                   qib_cursor_h_t* cursor, int max, tbs_dbid_t* objs, int* count);
tbs_status_t qib_rolemap_get_policy(qibinfo* qibh, tbs_dbid_t rolemap, tbs_dbid_t* policy);
tbs_status_t qib_rolemap_warn_if_modifying_qib_acl(qibinfo* qibh, tbs_dbid_t rolemap,
                                                   const qib_rolemap_info_t* info,
                                                   tbs_dbid_t policy);
tbs_status_t qib_rolemap_warn_if_protecting_qib_acl(qibinfo* qibh, tbs_dbid_t obj,
                                                    tbs_dbid_t rolemap);

// ---- Symbolic links --------------------------------------------------------------------

tbs_status_t qib_slink_get_text(qibinfo* qibh, tbs_dbid_t slink, int size, char* buf);

// ---- Types -----------------------------------------------------------------------------

tbs_status_t qib_type_get_name(qibinfo* qibh, tbs_dbid_t type, int size, char* buf);
tbs_status_t qib_type_get_occurs(qibinfo* qibh, tbs_dbid_t type, qib_occurs_t* occurs);
tbs_status_t qib_type_get_mgr_name(qibinfo* qibh, tbs_dbid_t type, int size, char* buf);
tbs_status_t qib_type_next_objs(qibinfo* qibh, tbs_dbid_t type, qib_cursor_h_t* cursor, int max,
                                tbs_dbid_t* objs, int* count);
tbs_status_t qib_type_get_supertype(qibinfo* qibh, tbs_dbid_t type, tbs_dbid_t* supertype);
tbs_status_t qib_type_next_supertypes(qibinfo* qibh, tbs_dbid_t type, qib_cursor_h_t* cursor,
                                      int max, tbs_dbid_t* supertypes, int* count);
tbs_status_t qib_type_next_attr_types(qibinfo* qibh, tbs_dbid_t type, qib_cursor_h_t* cursor,
                                      int max, tbs_dbid_t* attr_types, int* count);
tbs_status_t qib_type_lookup(qibinfo* qibh, qib_mtype_t mtype, const char* name,
                             int refuse_obsolete, tbs_dbid_t* type);
tbs_status_t qib_type_find_mgr_name(qibinfo* qibh, tbs_dbid_t type, tbs_dbid_t* carrier, int size,
                                    char* buf);
tbs_status_t qib_type_get_master_kind(qibinfo* qibh, tbs_dbid_t type, std::uint32_t* kind);
// 0 an ordinary type, 1 a global type, 2 a local copy of one.
tbs_status_t qib_type_get_globalness(qibinfo* qibh, tbs_dbid_t type, std::uint32_t* globalness);
tbs_status_t qib_type_find_gtype(qibinfo* qibh, tbs_dbid_t type, qibinfo** gqibh,
                                 tbs_dbid_t* gtype);
