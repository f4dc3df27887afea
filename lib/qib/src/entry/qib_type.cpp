// The public entries on symbolic links and types, modules qib_slink and
// qib_type.

#include "entry/qib_entry.h"
#include "qib/map_cache.h"
#include "qib/nsdir.h"
#include "qib/qib_type.h"

// Passes public calls on symbolic links and types to the operations beneath, arguments unchanged
// and in the same order. Each call is written as an expression inside QIB_ENTRY_GUARDED, and the
// status that comes out is returned as it is. No argument is checked and no state is kept here:
// buffers, result pointers and scan cursors belong to the caller and go straight through.
tbs_status_t qib_slink_get_text(qibinfo* qibh, tbs_dbid_t slink, int size, char* buf) {
    return QIB_ENTRY_GUARDED(qibh, slink_get_text(qibh, slink, size, buf));
}

tbs_status_t qib_type_get_name(qibinfo* qibh, tbs_dbid_t type, int size, char* buf) {
    // The name comes from the general object call of the map layer, not from a type operation, so
    // this entry does not itself establish that the dbid is a type's.
    return QIB_ENTRY_GUARDED(qibh, map_obj_get_name(qibh, type, size, buf));
}

tbs_status_t qib_type_get_occurs(qibinfo* qibh, tbs_dbid_t type, qib_occurs_t* occurs) {
    return QIB_ENTRY_GUARDED(qibh, type_get_occurs(qibh, type, occurs));
}

tbs_status_t qib_type_get_mgr_name(qibinfo* qibh, tbs_dbid_t type, int size, char* buf) {
    return QIB_ENTRY_GUARDED(qibh, type_get_mgr_name(qibh, type, size, buf));
}

tbs_status_t qib_type_next_objs(qibinfo* qibh, tbs_dbid_t type, qib_cursor_h_t* cursor, int max,
                                tbs_dbid_t* objs, int* count) {
    // The scan's position lives in the caller's cursor, passed by address; the same variable has
    // to be handed in again to carry the scan on.
    return QIB_ENTRY_GUARDED(qibh, type_next_objs(qibh, type, cursor, max, objs, count));
}

tbs_status_t qib_type_get_supertype(qibinfo* qibh, tbs_dbid_t type, tbs_dbid_t* supertype) {
    return QIB_ENTRY_GUARDED(qibh, type_get_supertype(qibh, type, supertype));
}

tbs_status_t qib_type_next_supertypes(qibinfo* qibh, tbs_dbid_t type, qib_cursor_h_t* cursor,
                                      int max, tbs_dbid_t* supertypes, int* count) {
    return QIB_ENTRY_GUARDED(qibh,
                             type_next_supertypes(qibh, type, cursor, max, supertypes, count));
}

tbs_status_t qib_type_next_attr_types(qibinfo* qibh, tbs_dbid_t type, qib_cursor_h_t* cursor,
                                      int max, tbs_dbid_t* attr_types, int* count) {
    return QIB_ENTRY_GUARDED(qibh,
                             type_next_attr_types(qibh, type, cursor, max, attr_types, count));
}

tbs_status_t qib_type_lookup(qibinfo* qibh, qib_mtype_t mtype, const char* name,
                             int refuse_obsolete, tbs_dbid_t* type) {
    return QIB_ENTRY_GUARDED(qibh, type_lookup(qibh, mtype, name, refuse_obsolete, type));
}

tbs_status_t qib_type_find_mgr_name(qibinfo* qibh, tbs_dbid_t type, tbs_dbid_t* carrier, int size,
                                    char* buf) {
    return QIB_ENTRY_GUARDED(qibh, type_find_mgr_name(qibh, type, carrier, size, buf));
}

tbs_status_t qib_type_get_master_kind(qibinfo* qibh, tbs_dbid_t type, std::uint32_t* kind) {
    return QIB_ENTRY_GUARDED(qibh, type_get_master_kind(qibh, type, kind));
}

tbs_status_t qib_type_get_globalness(qibinfo* qibh, tbs_dbid_t type, std::uint32_t* globalness) {
    return QIB_ENTRY_GUARDED(qibh, type_get_globalness(qibh, type, globalness));
}

tbs_status_t qib_type_find_gtype(qibinfo* qibh, tbs_dbid_t type, qibinfo** gqibh,
                                 tbs_dbid_t* gtype) {
    // The answer is a pair: a dbid means something only within its qib, so gtype goes with the
    // handle stored in gqibh, not with the qibh passed in.
    return QIB_ENTRY_GUARDED(qibh, type_find_gtype(qibh, type, gqibh, gtype));
}
