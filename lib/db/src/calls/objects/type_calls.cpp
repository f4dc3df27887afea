// Public calls on containers (the pathnames of the files that hold version
// data) and on type records (info words, type manager, supertypes,
// attached attribute types).
#include "calls/common/list.h"
#include "calls/common/object_input.h"
#include "calls/common/text.h"
#include "objects/container/container.h"
#include "base/frame/frame.h"
#include "db/db_obj.h"
#include "ks/strutl.h"
#include "strings/str/str.h"
#include "objects/type/type.h"
#include "objects/version/version.h"

// The calls in this file share one shape: db::call gets the handle, a read or update spec carrying
// the call's name, and the dbids that come in, then runs the lambda with a schema tag whose type
// picks the template instance of the internal function. The input list is empty here because a
// pathname comes in and a dbid goes out.
int db_container_create(db_handle* h, const char* pname, tbs_dbid_t* container) {
    return db::call(h, db::update_call("db_container_create"), {}, [&](auto s) {
        // Both pathname checks run before the store, so a refused name is never handed to the
        // container code.
        db::require_text_within(h, pname, DB_DUMP_TEXT_MAX);
        db::require_pool_relative_pname(h, pname);
        *container = db__container_store_container<decltype(s)>(h, pname);
        return DB_OK;
    });
}

int db_container_set_pname(db_handle* h, tbs_dbid_t container, const char* pname) {
    return db::call(h, db::update_call("db_container_set_pname"), {container}, [&](auto s) {
        // A new pathname must pass the same two checks as in db_container_create, so a rename
        // cannot bring in a name that creation would refuse.
        db::require_text_within(h, pname, DB_DUMP_TEXT_MAX);
        db::require_pool_relative_pname(h, pname);
        db__container_update_pname<decltype(s)>(h, container, pname);
        return DB_OK;
    });
}

int db_container_get_pname(db_handle* h, tbs_dbid_t container, int size, char* buffer) {
    return db::call(h, db::read_call("db_container_get_pname"), {container}, [&](auto s) {
        using S = decltype(s);
        db::require_buffer(h, buffer, size);
        // The container yields a string id, not text; copy_text turns the id into characters in
        // the caller's buffer, which was checked before this read.
        return db::copy_text<S>(h, db__container_get_pname<S>(h, container), size, buffer);
    });
}

int db_container_lookup(db_handle* h, const char* pname, tbs_dbid_t* container) {
    return db::call(h, db::read_call("db_container_lookup"), {}, [&](auto s) {
        *container = db__container_lookup_container<decltype(s)>(h, pname);
        // An unknown pathname is an ordinary answer: *container is set to 0 and the result is
        // DB_NOT_FOUND.
        return *container != 0 ? DB_OK : DB_NOT_FOUND;
    });
}

int db_ver_set_container(db_handle* h, tbs_dbid_t version, tbs_dbid_t container) {
    return db::call(h, db::update_call("db_ver_set_container"), {version, container}, [&](auto s) {
        db__ver_set_container<decltype(s)>(h, version, container);
        return DB_OK;
    });
}

int db_ver_get_container(db_handle* h, tbs_dbid_t version, tbs_dbid_t* container) {
    return db::call(h, db::read_call("db_ver_get_container"), {version}, [&](auto s) {
        // db__ver_get_ver has one out pointer per value, beginning with element, branch, version
        // number and container; null marks a value that is not wanted. Swapping positions would
        // compile wherever the types agree.
        db__ver_get_ver<decltype(s)>(h, version, nullptr, nullptr, nullptr, container, nullptr);
        return *container != 0 ? DB_OK : DB_NOT_FOUND;
    });
}

int db_type_set_info(db_handle* h, tbs_dbid_t type, std::int32_t info1, std::int32_t info2,
                     const char* mgr_name) {
    return db::call(h, db::update_call("db_type_set_info"), {type}, [&](auto s) {
        // The manager name has the same length bound as a container's pathname and is checked
        // before the info words are stored with it.
        db::require_text_within(h, mgr_name, DB_DUMP_TEXT_MAX);
        db__type_set_info<decltype(s)>(h, type, info1, info2, mgr_name);
        return DB_OK;
    });
}

int db_type_get_info(db_handle* h, tbs_dbid_t type, std::int32_t* info1, std::int32_t* info2,
                     int size, char* buffer) {
    return db::call(h, db::read_call("db_type_get_info"), {type}, [&](auto s) {
        using S = decltype(s);
        db::require_buffer(h, buffer, size);
        // The manager name comes back as a string id beside the two info words, and copy_text then
        // writes it out for the caller.
        db_strid_t mgr = 0;
        db__type_get_info<S>(h, type, info1, info2, &mgr);
        return db::copy_text<S>(h, mgr, size, buffer);
    });
}

int db_type_set_supertypes(db_handle* h, tbs_dbid_t type, const tbs_dbid_t* supertypes, int n) {
    // Only type is listed as an input of db::call; the supertypes are a list of varying length, so
    // the body checks them itself.
    return db::call(h, db::update_call("db_type_set_supertypes"), {type}, [&](auto s) {
        using S = decltype(s);
        // The steps build on each other: the count is settled first, then the array is checked
        // against it, then its entries are looked up. From here on total is used and not n.
        const int total = db::list_count(n);
        db__err_input_dbid_array(supertypes, total);
        // No link to a type that is not there.
        db::require_objects<S>(h, supertypes, 0, total);
        db__type_set_supertypes<S>(h, type, supertypes, total);
        return DB_OK;
    });
}

int db_type_next_supertypes(db_handle* h, tbs_dbid_t type, std::uint32_t* token, int batch,
                            tbs_dbid_t* supertypes, int* count) {
    // The lambda gets the address of the scan's cursor, so the internal function can create it on
    // the first call, move it along, and close it at the end.
    return db::scan_call(h, db::read_call("db_type_next_supertypes"), token, batch, count, {type},
                         [&](auto s, db_cursor** c) {
                             db__type_next_supertypes<decltype(s)>(h, type, c, batch, supertypes,
                                                                   count);
                         });
}

int db_type_add_attr_type(db_handle* h, tbs_dbid_t type, tbs_dbid_t attr_type) {
    return db::call(h, db::update_call("db_type_add_attr_type"), {type, attr_type}, [&](auto s) {
        using S = decltype(s);
        // The single dbid is passed as a list of one to share the existence check that
        // db_type_set_supertypes uses. Dropping an attribute type makes no such check here.
        db::require_objects<S>(h, &attr_type, 0, 1);
        db__type_add_atype<S>(h, type, attr_type);
        return DB_OK;
    });
}

int db_type_drop_attr_type(db_handle* h, tbs_dbid_t type, tbs_dbid_t attr_type) {
    return db::call(h, db::update_call("db_type_drop_attr_type"), {type, attr_type}, [&](auto s) {
        db__type_drop_atype<decltype(s)>(h, type, attr_type);
        return DB_OK;
    });
}
