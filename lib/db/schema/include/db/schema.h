// The numbering of the qib database in its two schemas, 80 and 54: the
// record types, fields, keys and sets by name, the record structs handed to
// the engine and the structs of compound key values.
//
// Where it comes from.  lib/db/schema/qib_db_schema.cpp declares every record
// once (or once per schema where the layouts differ); at build time it gives
// the dictionary templates qib_db_80.dbd and qib_db_54.dbd (the product's
// server directory) and the two headers included below, one per schema, of
// plain declarations: struct schema80 and struct schema54.  Both are stored
// formats: no number, offset, width or key order of a released schema
// changes; a change is a new schema number with a conversion.
//
// What a schema struct holds (S is schema80 or schema54):
//   S::schema                      80 or 54
//   S::<record>::rec               engine record type, 10000 + n
//   S::<record>::<field>           engine field number, n x 1000 + i, for the
//                                  key, field and set calls (dt_keyfind,
//                                  dt_crread, dt_keystore ...)
//   S::<record>::<field>_sec/_usec the two members of a time group
//   S::<record>::<key>             a compound key's field number
//   S::<record>::record            the record struct: what dt_fillnew,
//                                  dt_recread and dt_recwrite take
//   S::<record>::<key>_value       the value of a compound key as the key
//                                  calls take and dt_keyread gives it; its
//                                  padding is never part of the value
//   S::sets::<set>                 engine set number, 20000 + n
//   S::lock_area1, S::lock_area2   the record types whose lock requests lock
//                                  each lock area's files
// The comment beside each number in the headers tells the field's kind,
// offset and key.  A record or field that one schema lacks is simply absent
// from its struct, so code that uses it does not compile for that schema.
//
// How a module uses it.  A record module is written once as templates over
// the schema struct and instantiated for both schemas; the _80 and _54 entry
// points are one-line wrappers:
//
//     template <class S>
//     int lock_set(db_handle* h, tbs_dbid_t obj, strid list, std::uint32_t flags) {
//         typename S::lock::record r{};
//         r.object = obj;
//         r.excl_list = list;
//         r.flags = flags;
//         return dt_fillnew(S::lock::rec, &r, task_of(h), CURR_DB);
//     }
//     int db__lock_set_lock_80(...) { return lock_set<schema80>(...); }
//     int db__lock_set_lock_54(...) { return lock_set<schema54>(...); }
//
// A compound key is searched with its value struct:
//
//     typename S::branch::sub_key_value k{parent, type, 0};
//     dt_keyfind(S::branch::sub_key, &k, task, CURR_DB);
//
// Where the layouts differ, `if constexpr (S::schema == 80)` picks the steps;
// names agree between the schemas wherever the meaning does (schema54::branch
// and schema80::branch have the same members; schema54::event has no usec).
// Records are written whole where a field is a component of a compound key:
// the engine refuses a one-field write of a component (branch type,
// activity user's state type).
#pragma once

#ifdef DB_SCHEMA53_BUILD
// The schema-53 build compiles the legacy half of every module against
// schema 53: schema 54's numbers and layouts with 4-byte addresses.
#include "db/schema/qib_db_53.h"
using schema54 = schema53;
#else
#include "db/schema/qib_db_54.h"
#endif
#include "db/schema/qib_db_80.h"
