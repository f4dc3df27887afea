// Element types (meta-type 13): the element meta-type their elements get,
// their merge type and the attribute types their elements may carry.  The
// record read and the merge type are declared in qib/typeinfo.h.  Each
// runs in a read transaction of its own (nested in any the caller holds);
// a null dbid or an object of another meta-type is refused in every build
// (1001), and a database result of not-found is a reported failure (1002).
#pragma once

#include <cstdint>

#include "ks/imsg.h"
#include "qib/handle.h"
#include "qib/typeinfo.h"
#include "tbs/types.h"

inline constexpr const char* ELTYPE_SUBSYS = "qib/eltype";

// Messages of "qib/eltype" (0-based indexes; catalog numbers are the
// indexes plus one).
extern const imsg_msg_table _eltype_qib_msg_table;
enum : int {
    ELTYPE_MSG_ATTR_NOT_ALLOWED = 1,
    ELTYPE_MSG_COUNT = 2,
};

// Flag of an element type's object that eltype_get_info reports.
inline constexpr std::uint32_t ELTYPE_FLAG_INFO = 0x10;
// Attached attribute types read per batch of eltype_check_attype.
inline constexpr int ELTYPE_ATTYPE_BATCH = 8;

// The element meta-type (2 directory, 4 tree, 5 file element) of the
// elements of the type; 0 after a failure.
tbs_status_t eltype_get_elem_mtype(qibinfo* qibh, tbs_dbid_t eltype, std::int32_t* mtype);
// 0 when the attribute type is attached to the element type; otherwise the
// error "Attribute of type "%s" is not allowed on element of type "%s"."
// and 1001.  No cursor stays open.
tbs_status_t eltype_check_attype(qibinfo* qibh, tbs_dbid_t eltype, tbs_dbid_t attype);
