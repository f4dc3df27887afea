// The element an object belongs to, as the public calls report it.
#pragma once

#include "objects/branch/branch.h"
#include "objects/obj/obj.h"
#include "objects/version/version.h"

namespace db {

// By the object's metatype: an element itself, a version's or a branch's
// element, else 0.
template <class S>
tbs_dbid_t element_of(db_handle* h, tbs_dbid_t dbid, qib_mtype_t mtype) {
    tbs_dbid_t elem = 0;
    switch (mtype) {
    case QIB_MTYPE_DIR_ELEM:
    case QIB_MTYPE_FILE_ELEM: return dbid;
    case QIB_MTYPE_DIR_VERSION:
    case QIB_MTYPE_DO_VERSION:
    case QIB_MTYPE_VERSION:
        db__ver_get_ver<S>(h, dbid, &elem, nullptr, nullptr, nullptr, nullptr);
        return elem;
    case QIB_MTYPE_BRANCH:
        db__bra_get_bra<S>(h, dbid, &elem, nullptr, nullptr, nullptr);
        return elem;
    default: return 0;
    }
}

}  // namespace db
