// Types as far as the object-information operations and the container
// names need them: a type by its meta-type and name, the type hierarchy,
// and the element types' managers as containers name them (a manager name
// and its short id of one to three base-36 digits).
#pragma once

#include <cstddef>

#include "qib/handle.h"
#include "tbs/types.h"

// The type of the meta-type with the name; 1002 when there is none (with
// the obsolete check, an obsolete type is refused).
tbs_status_t type_lookup(qibinfo* qibh, qib_mtype_t mtype, const char* name, int obsolete_check,
                         tbs_dbid_t* type);
// The type's first supertype, 0 when it has none.
tbs_status_t type_get_supertype(qibinfo* qibh, tbs_dbid_t type, tbs_dbid_t* supertype);
// Whether the candidate lies on the type's chain of supertypes.
tbs_status_t type_has_supertype(qibinfo* qibh, tbs_dbid_t type, tbs_dbid_t candidate, int* flag);
// The topmost supertype of the type (the type itself when it has none).
tbs_status_t type_get_root_type(qibinfo* qibh, tbs_dbid_t type, tbs_dbid_t* root);

// Managers that come with the system, by their one-digit id.
inline constexpr int TYPE_MGRID_TABLE_SIZE = 7;
// Characters of a manager id (a longer one is malformed).
inline constexpr std::size_t TYPE_MGRID_MAX = 3;

// The id of the manager name in a static 4-byte buffer ("" for a null or
// empty name); hash_only: the hashed id even for the table's names.
const char* utl_mgr_to_mgrid(const char* mgr, int hash_only);
// The same into the caller's buffer; 1001 for a null or empty name, 1084
// when it does not fit.
tbs_status_t utl_mgr_to_mgrid_buf(const char* mgr, int hash_only, std::size_t size, char* buf);
// The manager name of the id; 1001 when it names none (1002 when quiet).
tbs_status_t utl_mgrid_to_mgr(qibinfo* qibh, const char* mgrid, int skip_installed, int quiet,
                              std::size_t size, char* buf);
