// The public entries on hyperlinks, module qib_hlink.  The entries on one
// hyperlink by its dbid report an end in a qib that cannot be opened; those
// on an arrow (a hyperlink handle) that give the whole record stay quiet
// about it, and those that give an end object report it.

#include "entry/qib_entry.h"
#include "qib/qib_vtree.h"

namespace {
// The two values of the operations' quiet argument. It stands among other plain ints in some
// calls, where a bare 0 or 1 would be easy to take for tolerant or end.
constexpr int REPORTED = 0;
constexpr int QUIET = 1;
}  // namespace

tbs_status_t qib_hlink_get_idstr(qibinfo* qibh, tbs_dbid_t hlink, int size, char* buf) {
    return QIB_ENTRY_GUARDED(qibh, hlink_get_idstr(qibh, hlink, size, buf));
}

tbs_status_t qib_hlink_get_info(qibinfo* qibh, tbs_dbid_t hlink, stg_area area,
                                qib_hlink_info_t* info) {
    return QIB_ENTRY_GUARDED(qibh, hlink_get_info(qibh, hlink, area, REPORTED, info));
}

// hlink_qibh is an output and may name another handle than qibh. The frame still ends transactions
// on qibh, because QIB_ENTRY_GUARDED works on its own copy of the handle passed in.
tbs_status_t qib_hlink_hlinkh_get_hlink(qibinfo* qibh, tbs_dbid_t arrow, qibinfo** hlink_qibh,
                                        tbs_dbid_t* hlink) {
    return QIB_ENTRY_GUARDED(qibh, hlink_hlinkh_get_hlink(qibh, arrow, hlink_qibh, hlink));
}

tbs_status_t qib_hlink_hlinkh_get_arrow(qibinfo* qibh, tbs_dbid_t arrow, qib_hlinkh_t* out) {
    return QIB_ENTRY_GUARDED(qibh, hlink_hlinkh_get_arrow(qibh, arrow, out));
}

tbs_status_t qib_hlink_hlinkh_get_info(qibinfo* qibh, tbs_dbid_t arrow, stg_area area,
                                       qib_hlink_info_t* info) {
    return QIB_ENTRY_GUARDED(qibh, hlink_hlinkh_get_info(qibh, arrow, area, QUIET, info));
}

// tolerant comes from the caller, while the REPORTED after it is fixed here; public callers cannot
// choose it.
tbs_status_t qib_hlink_hlinkh_get_one_obj(qibinfo* qibh, tbs_dbid_t arrow, int end, int tolerant,
                                          qibinfo** end_qibh, tbs_dbid_t* obj, int* unavailable) {
    return QIB_ENTRY_GUARDED(qibh, hlink_hlinkh_get_one_obj(qibh, arrow, end, tolerant, REPORTED,
                                                            end_qibh, obj, unavailable));
}

// One frame covers all count arrows. qibhs, dbids and unavailable are handed on as they came, with
// no clearing here, so after a failure their contents are whatever the operation left.
tbs_status_t qib_hlink_hlinkhs_get_objs(qibinfo* qibh, const tbs_dbid_t* arrows, int count,
                                        int end, int tolerant, qibinfo** qibhs, tbs_dbid_t* dbids,
                                        int* unavailable) {
    return QIB_ENTRY_GUARDED(qibh, hlink_hlinkhs_get_objs(qibh, arrows, count, end, tolerant,
                                                          REPORTED, qibhs, dbids, unavailable));
}

tbs_status_t qib_hlink_get_text(qibinfo* qibh, tbs_dbid_t hlink, stg_area area, int from_end,
                                char** text) {
    return QIB_ENTRY_GUARDED(qibh, hlink_get_text(qibh, hlink, area, from_end, text));
}

// With no handle in the arguments there is no transaction for a frame to abort, so the entry
// traces and calls; a raise passes straight to the caller's frame.
void qib_hlink_free_hlink_info(qib_hlink_info_t* info) {
    qib_entry_trace_call(__func__);
    hlink_free_hlink_info(info);
}

tbs_status_t qib_hlink_fmt_info(const qib_hlink_info_t* info, const char* from_name,
                                const char* to_name, stg_area area, char** text) {
    qib_entry_trace_call(__func__);
    return hlink_fmt_info(info, from_name, to_name, area, text);
}

// Takes one name where qib_hlink_fmt_info takes two, and incoming to tell the operation the
// direction.
tbs_status_t qib_hlink_fmt_single_ended_info(const qib_hlink_info_t* info, int incoming,
                                             const char* name, stg_area area, char** text) {
    qib_entry_trace_call(__func__);
    return hlink_fmt_single_ended_info(info, incoming, name, area, text);
}

tbs_status_t qib_hlink_view_has_hlink(qibinfo* qibh, const tbs_uuid_t* view, int* flag) {
    return QIB_ENTRY_GUARDED(qibh, hlink_view_has_hlink(qibh, view, flag));
}
