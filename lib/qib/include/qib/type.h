// Types as far as the object-information operations need them: a type by
// its meta-type and name, and the type hierarchy.
#pragma once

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
