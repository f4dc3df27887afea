// The dumpers of objects by metatype and the walks of the dump steps, built
// for both schemas (S is the handle's schema struct).
#pragma once

#include "dump/run/dump.h"

// All records of an object whose creation the event walk met.
template <class S>
void dump_action_create(db_dump_state* d, tbs_dbid_t obj, qib_mtype_t mtype);
// Kinds 4, 26, 50, 69, 63 and 79 of the object.
template <class S>
void dump_obj(db_dump_state* d, tbs_dbid_t obj);
// Kind 5 when the object has a file status.
template <class S>
void dump_fstat(db_dump_state* d, tbs_dbid_t obj);
// Kind 15.
template <class S>
void dump_seq(db_dump_state* d);
// Kind 18 (and its configuration record) of a derived object or a
// derived-object version.
template <class S>
void dump_do(db_dump_state* d, tbs_dbid_t obj, int from_version);
// Kind 19 once per configuration record, those it refers to first; its oid.
template <class S>
tbs_oid_t dump_cr(db_dump_state* d, tbs_dbid_t cr);
// The oid of an object, false when no object has the dbid.
template <class S>
bool dump_obj_oid(db_dump_state* d, tbs_dbid_t dbid, tbs_oid_t* oid);
