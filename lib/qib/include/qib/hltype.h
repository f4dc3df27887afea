// Hyperlink types (meta-type 16): the hyperlinks of a type and whether
// there are any.  The occurrence settings are read with hltype_get_occurs
// (qib/typeinfo.h).  The scan follows the batch protocol of qib/ob.h in a
// read transaction per batch; the type is checked in every build.
#pragma once

#include "qib/entries.h"
#include "qib/handle.h"
#include "qib/typeinfo.h"
#include "tbs/types.h"

inline constexpr const char* HLTYPE_SUBSYS = "qib/hltype";

tbs_status_t hltype_next_hlinks(qibinfo* qibh, tbs_dbid_t hltype, qib_cursor_h_t* cursor, int max,
                                tbs_dbid_t* hlinks, int* count);
// 1 in *flag when the type has a hyperlink; no cursor stays open.
tbs_status_t hltype_hlinks_exist(qibinfo* qibh, tbs_dbid_t hltype, int* flag);
