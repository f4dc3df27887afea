// Attribute types (meta-type 15): the value kind, the value information
// (default, range or enumeration), the scans over the objects that carry an
// attribute of a type and over the types it is attached to, the check of a
// new value, the conversion of texts into value information and the
// attribute type that records feature levels.  The value information's
// read, free and comparison are declared in qib/typeinfo.h.
//
// The single reads and the scans run in a read transaction of their own
// (nested in any the caller holds) with the frames of the object-
// information modules: the type argument is checked in every build (a null
// dbid "Invalid input arguments" and 1001, another meta-type "Operation
// not supported" and 1001), and a database result of not-found is a
// reported failure (1002, the transaction aborted).  Scans follow the batch
// protocol of qib/ob.h.
#pragma once

#include "ks/imsg.h"
#include "ks/stg.h"
#include "qib/entries.h"
#include "qib/handle.h"
#include "qib/typeinfo.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

inline constexpr const char* ATTYPE_SUBSYS = "qib/attype";

// Messages of "qib/attype" (0-based indexes; catalog numbers are the
// indexes plus one).
extern const imsg_msg_table _attype_qib_msg_table;
enum : int {
    ATTYPE_MSG_RANGE_NOT_ALLOWED = 1,
    ATTYPE_MSG_COUNT = 2,
};

// Allowed values read per database batch.
inline constexpr int ATTYPE_ENUM_BATCH = 8;
// Most allowed values one text conversion or one read takes: a larger
// enumeration is refused (1072 for the conversion, 1001 for the read)
// rather than sized from the caller's count.
inline constexpr int ATTYPE_ENUMS_MAX = 65536;
// Well-known index of the feature-level attribute type and its name.
inline constexpr int ATTYPE_WK_FEATURE_LEVEL = 70;
inline constexpr const char* ATTYPE_FEATURE_LEVEL_NAME = "FeatureLevel";

// The value kind of the attribute type (0 after a failure).
tbs_status_t attype_get_vtype(qibinfo* qibh, tbs_dbid_t attype, qib_vtype_t* kind);

// 0 when the value satisfies the type's constraint; outside the range the
// error "Value "%s" is not in range (%s).", not among the allowed values
// "Value "%s" is not a legal enumerated value.", each 1001, the
// transaction ended (a caller's transaction around the check stays open).
// A null value is "Invalid input arguments" and 1001.
tbs_status_t attype_check_value(qibinfo* qibh, tbs_dbid_t attype, const qib_value_t* value);

// Value information from texts, no transaction: the kind's name (null:
// string), the default, the bounds with their exclusive flags (kinds 1 to
// 3 only: a bound for a string or opaque type is the error "Range not
// allowed for value type %s." and 1001) and count enumeration texts; the
// values and the array made in the area.  A failed conversion returns its
// status after its message; on a failure with the heap as area nothing
// stays allocated, and the output is written only on success.  A null
// output, a negative count, a count above ATTYPE_ENUMS_MAX or a null text
// among those counted is "Invalid input arguments" and 1072.
tbs_status_t attype_strs_to_vinfo(const char* vtype, const char* dflt, const char* lower,
                                  int lower_excl, const char* upper, int upper_excl,
                                  const char* const* enums, int count, stg_area area,
                                  qib_attype_vinfo_t* info);

// ---- Scans ------------------------------------------------------------------------------------

// The objects that carry an attribute of the type, within the scope (an
// element of meta-type 2 or 5, or a branch; 0: the whole qib).
tbs_status_t attype_next_objs(qibinfo* qibh, tbs_dbid_t attype, tbs_dbid_t scope,
                              qib_cursor_h_t* cursor, int max, tbs_dbid_t* objs, int* count);
// Those whose attribute of the type has the value; the flag goes to the
// database scan, which leaves out checked-out versions when it is set.
tbs_status_t attype_val_next_objs(qibinfo* qibh, tbs_dbid_t attype, const qib_value_t* value,
                                  tbs_dbid_t scope, int flag, qib_cursor_h_t* cursor, int max,
                                  tbs_dbid_t* objs, int* count);
// The types the attribute type is attached to.
tbs_status_t attype_next_types(qibinfo* qibh, tbs_dbid_t attype, qib_cursor_h_t* cursor, int max,
                               tbs_dbid_t* types, int* count);
// 1 in *flag when some object carries an attribute of the type; no cursor
// stays open.
tbs_status_t attype_attrs_exist(qibinfo* qibh, tbs_dbid_t attype, int* flag);

// The attribute type that records feature levels: well-known object 70,
// else the attribute type named "FeatureLevel"; 1002 when neither exists.
// No transaction of its own.
tbs_status_t attype_lookup_feature_level_attype(qibinfo* qibh, tbs_dbid_t* attype);
