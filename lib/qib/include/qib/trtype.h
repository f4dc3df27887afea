// Trigger types (meta-type 17): their info record in the layout of the
// current feature levels (the read in qib/typeinfo.h converts the legacy
// layout of qibs below feature level 7), the comparison of two records, the
// objects a trigger type is attached to and whether it is attached
// anywhere.  Reads and scans run in read transactions of their own; the
// type is checked in every build (1001).
#pragma once

#include <cstdint>

#include "qib/entries.h"
#include "qib/handle.h"
#include "qib/typeinfo.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

inline constexpr const char* TRTYPE_SUBSYS = "qib/trtype";

// Flag of the trigger type's object that becomes the record's second flag.
inline constexpr std::uint32_t TRTYPE_FLAG_SECOND = 0x20;
// First feature level whose qibs keep the current layout.
inline constexpr std::int32_t TRTYPE_CURRENT_LAYOUT_LEVEL = 7;

// 1 when the two records are equal: flags, kinds, the 32 bytes of the
// operation vectors, and the actions (kind and text), strings and
// restrictions pairwise in order; else 0.
bool trtype_cmp_info(const qib_trtype_info_t* a, const qib_trtype_info_t* b);

// The objects the trigger type is attached to with the attachment kind (0
// or 1).
tbs_status_t trtype_next_objs(qibinfo* qibh, tbs_dbid_t trtype, std::int32_t kind,
                              qib_cursor_h_t* cursor, int max, tbs_dbid_t* objs, int* count);
// 1 in *flag when the trigger type is attached to an object with either
// kind; no cursor stays open.
tbs_status_t trtype_triggers_exist(qibinfo* qibh, tbs_dbid_t trtype, int* flag);
