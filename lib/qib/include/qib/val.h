// Attribute values: the names of the value kinds, the text form of a value
// both ways, the database form the object database stores (a string or an
// opaque value there is a bytes value named by a handle), copying and
// freeing, equality and ordering, and the range and enumeration checks an
// attribute type applies to a new value.
//
// Ownership.  A value's string or bytes are either a heap block (freed by
// val_free_value) or a block of a storage area the caller named (freed with
// the area, never by val_free_value).  Every operation that allocates takes
// the area; STG_AREA_HEAP stands for the heap.
//
// Statuses: 0, 1001 for every reported error and internal error, 1084 for a
// range text that does not fit, the mapped database status of a failed
// database call.  None of these opens a transaction: the database forms are
// made inside the caller's transaction on the qib handle.
#pragma once

#include <cstdint>

#include "db/db_attr_value.h"
#include "ks/imsg.h"
#include "ks/stg.h"
#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

inline constexpr const char* VAL_SUBSYS = "qib/val";

// The messages of "qib/val" (0-based indexes; catalog numbers are the
// indexes plus one).
extern const imsg_msg_table _val_qib_msg_table;
enum : int {
    VAL_MSG_VTYPE_NULL = 0,  // names of the kinds 0 to 5 at their own index
    VAL_MSG_VTYPE_OPAQUE = 5,
    VAL_MSG_UNRECOGNIZED_VTYPE = 6,
    VAL_MSG_UNKNOWN_VTYPE = 7,
    VAL_MSG_BAD_INTEGER = 8,
    VAL_MSG_BAD_REAL = 9,
    VAL_MSG_BAD_TIME = 10,
    VAL_MSG_BAD_STRING = 11,
    VAL_MSG_LOW_STRICT = 12,
    VAL_MSG_LOW = 13,
    VAL_MSG_HIGH_STRICT = 14,
    VAL_MSG_HIGH = 15,
    VAL_MSG_AND = 16,
    VAL_MSG_NOT_IN_RANGE = 17,
    VAL_MSG_NOT_IN_ENUMS = 18,
    VAL_MSG_BAD_OPAQUE = 19,
    VAL_MSG_OPAQUE_UNORDERED = 20,
    VAL_MSG_NO_BUFFER = 21,
    VAL_MSG_COUNT = 22,
};

// The value kind that only exists as a name.
inline constexpr qib_vtype_t QIB_VTYPE_NONE = 0;

// ---- Kind names ---------------------------------------------------------------------------

// The kind's name in the buffer (another kind: "**unknown vtype value (%ld)**");
// null after the internal error "String buffer too small." when it does
// not fit.
char* val_vtype_to_str(qib_vtype_t kind, int size, char* buf);
// Exact names of the kinds 1 to 5; a null name is string.  1001 with the
// error "Unrecognized value type" otherwise.
tbs_status_t val_str_to_vtype(const char* name, qib_vtype_t* kind);

// ---- Text forms ---------------------------------------------------------------------------

// Integer in decimal, real as "%g", time as the date utilities' date and
// time, string as it is (with quote, between double quotes, nothing
// escaped), opaque as two lowercase hex digits a byte.  The text is
// allocated in the area.
tbs_status_t val_value_to_str(const qib_value_t* value, int quote, stg_area area, char** text);
// Parses the text as a value of the kind: integers as strtol with base 0
// within a signed 32-bit integer, reals as strtod, times with the date
// parser, strings as a double-quoted literal with C escapes, opaque values
// as hex digit pairs.  Opaque bytes are taken from the area; a string is a
// heap block whatever the area, freed with val_free_value (or stg_free).  A
// failure prints its error and leaves the value with its kind set and no
// contents; 1001.
tbs_status_t val_str_to_value(qib_vtype_t kind, const char* text, stg_area area,
                              qib_value_t* value);
// Hex digit pairs (a newline where a pair would start is skipped) of the
// first length characters into bytes, which has room for (length + 1) / 2;
// 1001 with the error showing the rest of the text from the bad digit.
tbs_status_t val_convert_opaque(const char* hex, int length, tbs_byte_t* bytes,
                                std::uint32_t* count);

// ---- The database form ----------------------------------------------------------------------

// A string (with its NUL) or opaque value becomes a bytes value of the
// object database; the output is written only on success.
tbs_status_t val_value_to_dbvalue(qibinfo* qibh, const qib_value_t* value, db_attr_value_t* dbv);
// Frees the bytes value, if any, and clears its handle.
tbs_status_t val_free_dbvalue(qibinfo* qibh, db_attr_value_t* dbv);
// The value of the kind the caller says; strings and opaque bytes read into
// a heap block.  A stored size the bytes do not bear out is the internal
// error "Unexpected error." and 1001; the output is written only on success.
tbs_status_t val_dbvalue_to_value(qibinfo* qibh, qib_vtype_t kind, const db_attr_value_t* dbv,
                                  qib_value_t* value);

// ---- Copy, free, compare ----------------------------------------------------------------------

// The record copied, its string or bytes duplicated in the area; 1062 (the
// output untouched) when they cannot be had.
tbs_status_t val_copy_value(const qib_value_t* src, stg_area area, qib_value_t* out);
// Frees a heap string or byte block and clears its pointer.
tbs_status_t val_free_value(qib_value_t* value);
// Both present and of one kind, else the internal error naming the call.
// Equal when the order is 0 (strings under the collation); opaque values
// when their bytes are.
tbs_status_t val_eq_value(const qib_value_t* a, const qib_value_t* b, int* equal);
// Negative, 0 or positive as a is below, equal to or above b: integers
// signed, reals with an unordered pair above, times by their seconds
// unsigned, strings by strcoll (its result as it is); opaque values are not
// ordered (1001, "Can't compare opaque values.").
tbs_status_t val_cmp_value(const qib_value_t* a, const qib_value_t* b, int* order);
// Two absent values are equal; one absent, other kinds or a failed
// comparison unequal.
int val_quickcmp_value(const qib_value_t* a, const qib_value_t* b);

// ---- Ranges and enumerations ------------------------------------------------------------------

// "> low", ">= low", "< high", "<= high" or both joined by " and ", the
// bounds quoted; either bound may be null, not both.  1084 when it does not
// fit the buffer.
tbs_status_t val_range_to_str(const qib_value_t* low, int low_strict, const qib_value_t* high,
                              int high_strict, int size, char* buf);
// 0 inside the range; outside the error "Value "%s" is not in range (%s)."
// and 1001.
tbs_status_t val_check_in_range(const qib_value_t* low, int low_strict, const qib_value_t* high,
                                int high_strict, const qib_value_t* value);
// 0 when one of the values equals it; otherwise the error "Value "%s" is
// not a legal enumerated value." and 1001.
tbs_status_t val_check_in_enums(const qib_value_t* values, int count, const qib_value_t* value);
