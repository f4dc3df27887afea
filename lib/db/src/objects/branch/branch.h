// Branches: the lines of development of an element.  Each branch object has
// one branch record holding its type, its element, its parent (the parent
// branch of a sub-branch, the element itself for a main branch), the
// version it sprouted from (0 for a main branch) and the number the next
// version appended to it receives.
//
// Iterators take a cursor (null on the first call), a maximum n, an out
// array and an out count; the cursor is closed (null) when a call returns
// fewer than n dbids.
#pragma once

#include <cstdint>

#include "base/core/schema.h"
#include "tbs/types.h"

struct db_handle;
struct db_cursor;

// Counter values the setters accept lie below this.
inline constexpr std::uint32_t DB_BRA_NUM_LIMIT = 0x8000000;
// Lock flag of a version no branch may sprout from.
inline constexpr std::uint32_t DB_LOCK_NO_SPROUT = 0x1000000;

DB_DECLARE_BUILDS(void, db__bra_create_obj, (db_handle * h, tbs_dbid_t branch))
DB_DECLARE_BUILDS(void, db__bra_create_typed,
                  (db_handle * h, tbs_dbid_t branch, tbs_dbid_t type))
DB_DECLARE_BUILDS(void, db__bra_set_type, (db_handle * h, tbs_dbid_t branch, tbs_dbid_t type))
// 1 when the version's lock forbids sprouting branches from it, else 0.
DB_DECLARE_BUILDS(int, db__bra_sprout_locked, (db_handle * h, tbs_dbid_t version))
// parent: the parent branch, or the element for a main branch (version 0).
// A version locked against sprouting is an internal error (the public call
// refuses it first).
DB_DECLARE_BUILDS(void, db__bra_sprout_bra,
                  (db_handle * h, tbs_dbid_t branch, tbs_dbid_t parent, tbs_dbid_t version))
// Any out pointer may be null.
DB_DECLARE_BUILDS(void, db__bra_get_bra,
                  (db_handle * h, tbs_dbid_t branch, tbs_dbid_t* elem, tbs_dbid_t* parent,
                   tbs_dbid_t* sprout, std::int32_t* next_num))
// Raises the counter; lowering it is an internal error.
DB_DECLARE_BUILDS(void, db__bra_set_next_gen_num,
                  (db_handle * h, tbs_dbid_t branch, std::uint32_t number))
// With force the counter is set to the number, also downwards.
DB_DECLARE_BUILDS(void, db__bra_set_next_gen_num_force,
                  (db_handle * h, tbs_dbid_t branch, std::uint32_t number, int force))
// The parent's sub-branch of the type with the lowest dbid, 0 if none.
DB_DECLARE_BUILDS(tbs_dbid_t, db__bra_lookup_sub_bra,
                  (db_handle * h, tbs_dbid_t parent, tbs_dbid_t type))
// Sub-branches of a parent in (type, dbid) order; of an element, its main
// branch.
DB_DECLARE_BUILDS(void, db__bra_next_sub_bras,
                  (db_handle * h, tbs_dbid_t parent, db_cursor** cursor, int n, tbs_dbid_t* out,
                   int* count))
// Branches of a type in (element, dbid) order, only those of one element
// when elem is not 0.
DB_DECLARE_BUILDS(void, db__bra_next_named_bras,
                  (db_handle * h, tbs_dbid_t type, tbs_dbid_t elem, db_cursor** cursor, int n,
                   tbs_dbid_t* out, int* count))
// Deletes the branch's checkout versions and versions (each with the
// branches sprouted from it), then the branch record.
DB_DECLARE_BUILDS(void, db__bra_delete_obj, (db_handle * h, tbs_dbid_t branch))
// All branch objects in dbid order; the metatype must be 11.
DB_DECLARE_BUILDS(void, db__bra_next_objs,
                  (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int n, tbs_dbid_t* out,
                   int* count))
