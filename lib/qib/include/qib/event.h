// Event records: an event read by its dbid in the layout of the qib's
// feature level, the object it belongs to, id strings both ways, the
// who-and-when of a new event (from the calling process or from a
// process-wide default), texts moved into a storage area, records freed
// by who owns their texts, and combined comments.
//
// Owner word (the record's area): STG_AREA_NULL, the database (freed with
// db_event_free); STG_AREA_HEAP, the heap (each text freed on its own);
// QIB_EVENT_AREA_DECODED, the XDR decoder (its free pass frees them); any
// other value, the storage area that holds the texts (freed with it).
// Empty texts moved into an area point at one shared empty text, which is
// never freed.
//
// Operations trace "%s called" at level 3 of "qib/event"; those that read
// the database run in a read transaction of their own on area 1.
#pragma once

#include <cstdint>

#include "ks/stg.h"
#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

inline constexpr const char* EVENT_SUBSYS = "qib/event";

// The scratch buffer of an event id string.
inline constexpr int EVENT_IDSTR_SIZE = 256;

// Modes of event_combine_comments.
inline constexpr int EVENT_COMMENT_APPEND = 1;
inline constexpr int EVENT_COMMENT_INSERT = 2;
inline constexpr int EVENT_COMMENT_REPLACE = 3;

// The event (area 1: the database's texts, owner 0, freed with
// event_info_free; another area: copies there).  Not-found is reported:
// printed, 1002.
tbs_status_t event_get_info(qibinfo* qibh, tbs_dbid_t event, stg_area area, qib_event_info_t* info);
// The object the event belongs to and that object's element (0: none).
tbs_status_t event_get_obj(qibinfo* qibh, tbs_dbid_t event, tbs_dbid_t* obj, tbs_dbid_t* elem);
// The event's id string, its dbid in decimal; 1084 after "String buffer
// too small." when it does not fit.  No database access.
tbs_status_t event_get_idstr(qibinfo* qibh, tbs_dbid_t event, int size, char* buf);
// The dbid of an existing event named by the id string: 1002 with 0 when
// there is none (0, a number above 32 bits, an unknown dbid), and for a
// text without a number when quiet; otherwise 1001 after "Invalid event
// identifier".
tbs_status_t event_lookup_idstr(qibinfo* qibh, const char* idstr, int quiet, tbs_dbid_t* event);

// The calling process's user, group, full name and host, and the time
// (the storage host's with a qib handle, else this host's); texts in the
// area, which becomes the owner.
tbs_status_t event_info_get_curr(qibinfo* qibh, stg_area area, qib_event_info_t* info);
// Replaces the process-wide default (a null user name is 1001).
tbs_status_t event_info_set_default(const char* user, const char* group, const char* fullname,
                                    const char* host, std::int32_t time);
tbs_status_t event_info_clear_default();
// 1002 when no default is set; with a qib handle the caller must pass
// acc_check_setevent.  Copies in the area.
tbs_status_t event_info_get_default(qibinfo* qibh, stg_area area, qib_event_info_t* info);
// The default when one is set, else the calling process's.
tbs_status_t event_info_get_def_or_curr(qibinfo* qibh, stg_area area, qib_event_info_t* info);

// Copies of the five texts in the area (the shared empty text for empty
// ones); with free_old the old texts are freed by the old owner first.
// Area 0 (or the decoder's word) is 1001 with nothing changed.
tbs_status_t event_realloc(qibinfo* qibh, qib_event_info_t* info, stg_area area, int free_old);
// Frees the texts by the owner word, which stays as it was.
tbs_status_t event_info_free(qibinfo* qibh, qib_event_info_t* info);
// The comment that results from changing an old comment with a new one
// (1 append, 2 insert before, 3 replace), built in the area, one trailing
// newline removed; none when it comes out empty.
tbs_status_t event_combine_comments(const char* old_comment, const char* new_comment, int mode,
                                    stg_area area, char** combined);

// How an id string reads, without a database: the outcome and the dbid.
enum class event_idstr_read {
    none,      // no number at its start
    number,    // a dbid (0 included)
    too_big,   // a number that names no 32-bit dbid
};
event_idstr_read event_read_idstr(const char* idstr, tbs_dbid_t* dbid);
