// Hyperlinks: id strings and the short-id lookup, texts, arrows, the other
// end's qib found with the caller's transaction suspended, the information
// record with its unavailable marks, the ends of lists of arrows resolved
// in batches, and display lines.
//
// A hyperlink joins a from object to a to object, possibly in other qibs;
// each qib that holds an end keeps an arrow record of it.  No operation
// here holds a transaction on two qibs at once: the caller's is suspended
// (all its levels ended) while another qib is read, then started again at
// its level.
#pragma once

#include <cstdint>

#include "ks/stg.h"
#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

inline constexpr const char* HLINK_SUBSYS = "qib/hlink";

// Limits of the id strings and lists.
inline constexpr int HLINK_TYPE_NAME_MAX = 255;      // type-name part of a short id
inline constexpr int HLINK_IDSTR_SIZE = 1024;        // id buffer of the display lines
inline constexpr int HLINK_ARROW_BATCH = 50;         // arrows per read transaction
inline constexpr std::uint32_t HLINK_LINE_FIRST = 256;  // first capacity of a display line

// Well-known objects read here.
inline constexpr int HLINK_WK_FROM_TEXT = 11;  // attribute type of the from-end text
inline constexpr int HLINK_WK_TO_TEXT = 12;    // attribute type of the to-end text

// Message indexes of the hyperlink table.
enum : int {
    HLINK_MSG_INVALID_ID = 0,       // "Invalid hyperlink identifier: "%s"."
    HLINK_MSG_ID_UNAVAILABLE = 5,   // "<hlink-id not available>"
    HLINK_MSG_OBJ_UNAVAILABLE = 6,  // "<object not available>"
    HLINK_MSG_COUNT = 36,
};
extern const imsg_msg_table _hlink_qib_msg_table;

// The hyperlink handle: one qib's arrow of a hyperlink.  A nil oid stands
// for an end that does not exist.
struct qib_hlinkh_t {
    qibinfo* qibh;       // the qib whose arrow was read
    tbs_dbid_t arrow;    // the arrow there
    tbs_dbid_t hltype;   // the hyperlink type's dbid there
    tbs_oid_t hlink_qib;
    tbs_oid_t hlink;
    tbs_oid_t from_qib;
    tbs_oid_t from;
    tbs_oid_t to_qib;
    tbs_oid_t to;
};

// Everything about one hyperlink, as far as its qibs can be reached.
struct qib_hlink_info_t {
    int hlink_unavail;
    qibinfo* hlink_qibh;
    tbs_dbid_t hlink;
    int arrow_missing;
    int from_unavail;
    qibinfo* from_qibh;
    tbs_dbid_t from_type;
    tbs_dbid_t from;
    char* from_text;
    qib_hlinkh_t* from_arrow;
    int to_unavail;
    qibinfo* to_qibh;
    tbs_dbid_t to_type;
    tbs_dbid_t to;
    char* to_text;
    qib_hlinkh_t* to_arrow;
};

// A mark older callers test next to a null handle; the resolution here
// leaves an unavailable end's handle null.
inline qibinfo* const HLINK_QIBH_UNAVAILABLE = reinterpret_cast<qibinfo*>(std::uintptr_t{1});

// ---- Ids, texts, arrows ----
tbs_status_t hlink_get_idstr(qibinfo* qibh, tbs_dbid_t hlink, int size, char* buf);
// "type@dbid" (anything after the dbid ignored); 1002 with none when there
// is no such hyperlink; an unreadable text is 1001 after message 0, or a
// quiet 1002.
tbs_status_t hlink_lookup_short_idstr(qibinfo* qibh, const char* text, int quiet,
                                      tbs_dbid_t* hlink);
// Splits a short id: false when it cannot be read (no "@", an empty or
// longer than 255-byte type name, a dbid that is no unsigned 32-bit
// decimal).  name has HLINK_TYPE_NAME_MAX + 1 bytes.
bool hlink_parse_short_idstr(const char* text, char* name, tbs_dbid_t* dbid);
tbs_status_t hlink_get_text(qibinfo* qibh, tbs_dbid_t hlink, stg_area area, int from_end,
                            char** text);
tbs_status_t hlink_hlinkh_get_arrow(qibinfo* qibh, tbs_dbid_t arrow, qib_hlinkh_t* out);
tbs_status_t hlink_oid_get_arrow(qibinfo* qibh, const tbs_oid_t* hlink, qib_hlinkh_t* out);
tbs_status_t hlink_find_arrow(qibinfo* qibh, const tbs_oid_t* hlink, tbs_dbid_t* arrow);
tbs_status_t hlink_qib_oid_to_qibh(qibinfo* qibh, const tbs_oid_t* qib_oid, int quiet,
                                   qibinfo** out, int* lookup_flag);
tbs_status_t hlink_hlinkh_get_hlink(qibinfo* qibh, tbs_dbid_t arrow, qibinfo** hlink_qibh,
                                    tbs_dbid_t* hlink);
tbs_status_t hlink_view_has_hlink(qibinfo* qibh, const tbs_uuid_t* view, int* flag);

// ---- Information and ends ----
tbs_status_t hlink_hlinkh_get_info(qibinfo* qibh, tbs_dbid_t arrow, stg_area area, int quiet,
                                   qib_hlink_info_t* info);
tbs_status_t hlink_get_info(qibinfo* qibh, tbs_dbid_t hlink, stg_area area, int quiet,
                            qib_hlink_info_t* info);
// Frees a record filled in the heap area.
void hlink_free_hlink_info(qib_hlink_info_t* info);
// end: 0 the from end, 1 the to end.
tbs_status_t hlink_hlinkh_get_one_obj(qibinfo* qibh, tbs_dbid_t arrow, int end, int tolerant,
                                      int quiet, qibinfo** end_qibh, tbs_dbid_t* obj,
                                      int* unavailable);
tbs_status_t hlink_hlinkhs_get_objs(qibinfo* qibh, const tbs_dbid_t* arrows, int count, int end,
                                    int tolerant, int quiet, qibinfo** qibhs, tbs_dbid_t* dbids,
                                    int* unavailable);
// Per arrow: the end object's dbid when it lies here (else 0), the end's
// qib oid and the end object's oid.
tbs_status_t hlink_hlinkh_get_arrows_objs(qibinfo* qibh, const tbs_dbid_t* arrows, int count,
                                          int end, tbs_dbid_t* objs, tbs_oid_t* qib_oids,
                                          tbs_oid_t* obj_oids);
// Per hyperlink oid: the end object's dbid in this qib from this qib's
// arrow (0 when it has none), the end object's oid and the hyperlink's.
tbs_status_t hlink_hlinkh_oids_get_objs(qibinfo* qibh, const tbs_oid_t* hlinks, int count, int end,
                                        tbs_dbid_t* objs, tbs_oid_t* end_oids,
                                        tbs_oid_t* hlink_oids);

// ---- Display lines ----
tbs_status_t hlink_fmt_info(const qib_hlink_info_t* info, const char* from_name,
                            const char* to_name, stg_area area, char** text);
tbs_status_t hlink_fmt_single_ended_info(const qib_hlink_info_t* info, int incoming,
                                         const char* name, stg_area area, char** text);
