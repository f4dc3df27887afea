// The types of a qib: read queries on a type object (where its instances
// may occur, its type-manager name, its instances, supertypes, subtypes and
// root, the trigger types that name an object, its attribute types), the
// lookup of a type by meta-type and name, master kind and globalness; the
// search for an element type's type manager along its supertypes, the
// global definition behind a local copy of a global type, the comparison of
// two type definitions (possibly in two qibs); the short ids of type
// managers that container names carry.
//
// Queries trace "%s called" at level 3 of "qib/type" and run in a read
// transaction of their own, nested in any the caller holds.  Their argument
// checks (a type given, of a type meta-type) run only while "qib/type" is
// traced at level 1, unless a comment says "always"; a failed check is an
// internal error and 1001.  Database results are mapped naming the qib and
// a failure aborts the query's own level.
//
// Every walk up a supertype chain stops after QIB_LINK_WALK_MAX steps: a
// damaged hierarchy that holds a cycle is the internal error
// "Unexpected error." and 1001, not a loop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ks/stg.h"
#include "qib/entries.h"
#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

inline constexpr const char* TYPE_SUBSYS = "qib/type";

// Flags of a type object.
inline constexpr std::uint32_t TYPE_FLAG_SHARED = 0x80;        // shared mastership
inline constexpr std::uint32_t TYPE_FLAG_GLOBAL = 0x4000;      // a global type
inline constexpr std::uint32_t TYPE_FLAG_LOCAL_COPY = 0x8000;  // a local copy of one

// Master kinds.
inline constexpr std::uint32_t TYPE_MASTER_NA = 0;
inline constexpr std::uint32_t TYPE_MASTER_SHARED = 1;
inline constexpr std::uint32_t TYPE_MASTER_UNSHARED = 2;

// Globalness.
inline constexpr std::uint32_t TYPE_ORDINARY = 0;
inline constexpr std::uint32_t TYPE_GLOBAL = 1;
inline constexpr std::uint32_t TYPE_LOCAL_COPY = 2;

// Text buffers of type and manager names.
inline constexpr int TYPE_NAME_MAX = 256;

// The well-known hyperlink type from a local copy to its global definition.
inline constexpr int TYPE_WK_GLOBAL_HLTYPE = 24;

// The eleven meta-types of type objects.
bool type_is_type_mtype(qib_mtype_t mtype);
// Those whose types carry a master kind: 15, 16, 20, 27, 29.
bool type_is_master_kind_mtype(qib_mtype_t mtype);

// ---- One type ------------------------------------------------------------------------

tbs_status_t type_get_occurs(qibinfo* qibh, tbs_dbid_t type, qib_occurs_t* occurs);
// 1002 (the transaction ended normally) when the type has no manager name.
tbs_status_t type_get_mgr_name(qibinfo* qibh, tbs_dbid_t type, int size, char* buf);
// Batch scans under the library's cursor protocol (qib/ob.h).
tbs_status_t type_next_objs(qibinfo* qibh, tbs_dbid_t type, qib_cursor_h_t* cursor, int max,
                            tbs_dbid_t* objs, int* count);
tbs_status_t type_objs_exist(qibinfo* qibh, tbs_dbid_t type, int* flag);
// 0 in *supertype for none; a second recorded supertype is 1001.
tbs_status_t type_get_supertype(qibinfo* qibh, tbs_dbid_t type, tbs_dbid_t* supertype);
tbs_status_t type_next_supertypes(qibinfo* qibh, tbs_dbid_t type, qib_cursor_h_t* cursor, int max,
                                  tbs_dbid_t* supertypes, int* count);
// Every direct and indirect subtype once, in scan order, in a growable
// array (qib/ks stg_array) of the area; *array null on failure.  Meta-type
// checked always.
tbs_status_t type_get_subtypes(qibinfo* qibh, tbs_dbid_t type, stg_area area, int* count,
                               tbs_dbid_t** array);
// Null arguments are 1072.
tbs_status_t type_get_root_type(qibinfo* qibh, tbs_dbid_t type, tbs_dbid_t* root);
// Direct subtypes only.  Meta-type checked always.
tbs_status_t type_has_subtype(qibinfo* qibh, tbs_dbid_t type, int* flag);
// Whether candidate is above type in its chain (type itself does not
// count).  No transaction of its own.
tbs_status_t type_has_supertype(qibinfo* qibh, tbs_dbid_t type, tbs_dbid_t candidate, int* flag);
// Whether a trigger type's restrictions name the object.  Meta-type checked
// always.
tbs_status_t type_refd_by_trtype(qibinfo* qibh, tbs_dbid_t obj, int* flag);
tbs_status_t type_next_attr_types(qibinfo* qibh, tbs_dbid_t type, qib_cursor_h_t* cursor, int max,
                                  tbs_dbid_t* attr_types, int* count);
// 1002 and *type 0 when no type of the meta-type has the name; with
// refuse_obsolete an obsolete type is the error "Type is obsolete" and 1001.
// A meta-type that is not a type's is 1001 (always).
tbs_status_t type_lookup(qibinfo* qibh, qib_mtype_t mtype, const char* name, int refuse_obsolete,
                         tbs_dbid_t* type);
// Any object: 0 for meta-types without a master kind.
tbs_status_t type_get_master_kind(qibinfo* qibh, tbs_dbid_t type, std::uint32_t* kind);
tbs_status_t type_get_globalness(qibinfo* qibh, tbs_dbid_t type, std::uint32_t* globalness);

// ---- Managers, global types, comparison ------------------------------------------------

// The manager of the element type or of the first supertype (depth first)
// that has one, and the type that carries it; 1002 when none in the chain.
tbs_status_t type_find_mgr_name(qibinfo* qibh, tbs_dbid_t type, tbs_dbid_t* carrier, int size,
                                char* buf);
// The inner step, inside the caller's transaction on dbh; *db_result the
// database result behind a failure (0 otherwise).
tbs_status_t type_find_r_mgr(qibinfo* qibh, db_handle* dbh, tbs_dbid_t type, tbs_dbid_t* carrier,
                             int size, char* buf, int* db_result);
// The global definition of a local copy: its qib's handle and type; both
// null with 0 for a type that is no local copy.  1002 when none can be
// found, 1001 for two different ones.
tbs_status_t type_find_gtype(qibinfo* qibh, tbs_dbid_t type, qibinfo** gqibh, tbs_dbid_t* gtype);

// A type's definition standing in for a second type in a comparison.
struct qib_type_desc_t {
    char name[TYPE_NAME_MAX];
    qib_mtype_t mtype;
    std::int32_t unused;
    qib_occurs_t occurs;   // for a hyperlink type its second occurs word
    qib_occurs_t occurs1;  // a hyperlink type's first occurs word
    tbs_dbid_t supertype;
    std::int32_t eltype_flag;  // flag 0x10 of an element type
    std::int32_t eltype_info;
    char mgr_name[TYPE_NAME_MAX];
    tbs_dbid_t mergetype;
    qib_attype_vinfo_t vinfo;
    std::uint32_t master_kind;
};

// *same 1 when the definitions agree (type B, or the description when type
// B is 0).  Each read opens its own transaction.
tbs_status_t type_compare_type_data(qibinfo* qiba, tbs_dbid_t typea, qibinfo* qibb,
                                    tbs_dbid_t typeb, const qib_type_desc_t* desc, int* same);

// ---- Manager names and short ids --------------------------------------------------------

// The seven managers with one-digit ids, by id.
inline constexpr int TYPE_MGRID_TABLE_SIZE = 7;
extern const char* const mgrid_table[TYPE_MGRID_TABLE_SIZE];
// Characters of a manager id (a longer one is malformed).
inline constexpr std::size_t TYPE_MGRID_MAX = 3;
// Suffixes ".1" .. ".100" tried for a new manager whose id clashes.
inline constexpr int TYPE_MGR_RENAME_MAX = 100;

// The id of a manager name in a static buffer the next call overwrites; ""
// for a null or empty name.
const char* utl_mgr_to_mgrid(const char* name, int hash_only);
tbs_status_t utl_mgr_to_mgrid_buf(const char* name, int hash_only, std::size_t size, char* buf);
// The manager a qib's element types (or, unless skip_installed, the
// installation) know under the id.
tbs_status_t utl_mgrid_to_mgr(qibinfo* qibh, const char* id, int skip_installed, int quiet,
                              std::size_t size, char* buf);
// The first installed manager whose id (hash-only or not) is the id; 1002
// when none.
tbs_status_t utl_lookup_installed_mgr(const char* id, int hash_only, std::size_t size, char* buf);
// The name a new manager is to take: its own, or with rename a suffixed one
// when its id clashes with a different manager of the qib's element types.
tbs_status_t utl_check_mgr_name(qibinfo* qibh, const char* name, int rename, std::size_t size,
                                char* buf);
