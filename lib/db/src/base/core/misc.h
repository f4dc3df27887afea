// Small operations the whole object database shares: the byte-string hash,
// copying and ordering of oids and uuids, the engine's journalling switch of
// a handle and the mapping of object metatypes between the schema-80 split
// change-management kinds and the kinds older clients and schema 54 know.
#pragma once

#include <cstdint>

#include "db/db_obj.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

struct db_handle;

// h = 0, then for every byte h = rotate-left(h, 5) + byte; 0 for length < 1.
std::uint32_t db__misc_hash(const void* bytes, int length);
tbs_oid_t* db__misc_assign_oid(tbs_oid_t* dst, const tbs_oid_t* src);
tbs_uuid_t* db__misc_assign_uuid(tbs_uuid_t* dst, const tbs_uuid_t* src);
// The four 32-bit words of the oids in order, each read in the oid's own
// (big-endian) byte order and compared unsigned: -1, 0 or 1.
int db__misc_compare_db_oids(const tbs_oid_t* a, const tbs_oid_t* b);
// Engine journalling (option 0x100) on or off for the handle's task.
int db__misc_set_force_write(db_handle* h, int on);

// The metatype to hand out for a stored one: unchanged when the qib's and
// the client's feature levels are both 7 or more, else the split kinds as
// their older common kinds.
qib_mtype_t db__obj_compat_mtype_on_get(const db_handle* h, qib_mtype_t stored);
// The metatype to store for a new object: schema 80 stores 33 as 41 and an
// activity (28) as the split kind its type's well-known index names
// (type_index 0: looked up from the type dbid).  An activity type that names
// no split kind is refused (message 87, result 1).
qib_mtype_t db__obj_compat_mtype_on_create(db_handle* h, qib_mtype_t mtype, tbs_dbid_t type,
                                           int type_index);
// The metatype to search for: schema 80 searches the split kinds under their
// common kinds.
qib_mtype_t db__obj_compat_mtype_on_resolve(const db_handle* h, qib_mtype_t mtype);
