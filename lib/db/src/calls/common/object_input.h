// The oid and the name a client gives an object, checked at the public
// calls: a nil oid, an oid or a name that another object has, or a second
// repository object is the client's mistake.  The object module takes these
// for broken invariants of its callers and would end the process; the calls
// refuse them instead (message 87, result 1) before anything is written.
#pragma once

#include <cstddef>
#include <cstring>

#include "base/core/err.h"
#include "db/db_limits.h"
#include "objects/container/container.h"
#include "objects/obj/obj.h"

namespace db {

// The oid is given, not nil, and no object but `self` (0: none) has it.
template <class S>
void require_free_oid(db_handle* h, const tbs_oid_t* oid, tbs_dbid_t self) {
    static const tbs_oid_t nil{};
    if (oid == nullptr || std::memcmp(oid, &nil, sizeof nil) == 0) refuse(h);
    const tbs_dbid_t holder = db__obj_oid_to_dbid<S>(h, oid);
    if (holder != 0 && holder != self) refuse(h);
}

// No object of the metatype but `self` (0: none) bears the name.
template <class S>
void require_free_name(db_handle* h, qib_mtype_t mtype, const char* name, tbs_dbid_t self) {
    if (name == nullptr || name[0] == '\0') return;
    const tbs_dbid_t holder = db__obj_resolve_obj_name<S>(h, mtype, name, 0);
    if (holder != 0 && holder != self) refuse(h);
}

// A new object of the metatype may be made: a repository has one
// repository object.
template <class S>
void require_creatable(db_handle* h, qib_mtype_t mtype) {
    if (mtype == QIB_MTYPE_QIB && db__obj_scan_qib_obj<S>(h) != 0) refuse(h);
}

// A text of at most `most` bytes (db/db_limits.h): a dump writes it into a
// field of that width (some read through buffers of most + 1 bytes), so a
// longer one would fail the export or be cut by it.  Null passes (the
// callers that store none take it as empty).
inline void require_text_within(db_handle* h, const char* text, std::size_t most) {
    if (text != nullptr && ::strnlen(text, most + 1) > most) refuse(h);
}

// A container pathname the pools hold (see
// db__container_pname_is_pool_relative): an absolute one or one with ".."
// would be stored but refused by the load of the database's own export.
inline void require_pool_relative_pname(db_handle* h, const char* pname) {
    if (!db__container_pname_is_pool_relative(pname)) refuse(h);
}

}  // namespace db
