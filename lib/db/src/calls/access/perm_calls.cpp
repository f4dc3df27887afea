// Public calls of the permission decision, secured creation, object role
// maps, the visible-object listing and the principal queries.
#include <cstring>

#include "calls/common/object_input.h"
#include "calls/common/token_call.h"
#include "base/frame/frame.h"
#include "base/core/misc.h"
#include "db/db_security.h"
#include "objects/obj/obj.h"
#include "objects/objlist/objlist.h"
#include "access/security/security.h"

// Answers permission questions, creates objects with a role map and lists what a credential gives
// access to. Each body runs as a lambda inside a frame, which supplies a schema tag that DB_BUILD
// takes along with the name of the implementation. The lambda tests its pointers first, then sid
// credentials where the call takes them, and only then starts the work. Results travel through
// output pointers, while the return value is a status alone. The four principal queries share one
// template, and their lists are released through a single free call.
int db_obj_get_permission(db_handle* h, tbs_dbid_t object, const credutl_sid_credentials_t* creds,
                          std::uint32_t* mask) {
    return db::call(h, db::read_call("db_obj_get_permission"), {object}, [&](auto s) {
        // Both pointers are tested before the credentials are examined, so a null creds never
        // reaches the sid test.
        if (creds == nullptr || mask == nullptr) db::refuse(h);
        db::require_sid_credentials(h, creds);
        DB_BUILD(s, db__obj_get_permission)(h, object, creds, mask);
        return DB_OK;
    });
}

int db_obj_get_permission_whole(db_handle* h, tbs_dbid_t object,
                                const credutl_whole_credentials_t* creds, std::uint32_t* mask) {
    // The form for whole credentials follows the sid form step by step but has no credentials test
    // beyond null.
    return db::call(h, db::read_call("db_obj_get_permission_whole"), {object}, [&](auto s) {
        if (creds == nullptr || mask == nullptr) db::refuse(h);
        DB_BUILD(s, db__obj_get_permission_whole)(h, object, creds, mask);
        return DB_OK;
    });
}

int db_obj_check_permission(db_handle* h, tbs_dbid_t object, std::uint32_t op,
                            const credutl_sid_credentials_t* creds, std::uint32_t required,
                            std::uint32_t* allowed) {
    return db::call(h, db::read_call("db_obj_check_permission"), {object}, [&](auto s) {
        if (creds == nullptr || allowed == nullptr) db::refuse(h);
        db::require_sid_credentials(h, creds);
        // The implementation writes an int while the public output is unsigned, hence the local.
        // The caller's variable is set only after the decision has returned normally.
        int verdict = 0;
        // The casts keep the bits: a required mask of 0x80000000 arrives as the lowest negative
        // int, so it has to be treated as a bit set and not compared by size.
        DB_BUILD(s, db__obj_check_permission)
        (h, object, static_cast<int>(op), creds, static_cast<int>(required), &verdict);
        *allowed = static_cast<std::uint32_t>(verdict);
        // DB_OK says that a decision was reached, not that access is granted. The caller has to
        // look at *allowed.
        return DB_OK;
    });
}

int db_obj_check_permission_whole(db_handle* h, tbs_dbid_t object, std::uint32_t op,
                                  const credutl_whole_credentials_t* creds, std::uint32_t required,
                                  std::uint32_t* allowed) {
    return db::call(h, db::read_call("db_obj_check_permission_whole"), {object}, [&](auto s) {
        if (creds == nullptr || allowed == nullptr) db::refuse(h);
        // As in the sid form, the decision goes through a local int and reaches the caller only
        // when the check returns.
        int verdict = 0;
        DB_BUILD(s, db__obj_check_permission_whole)
        (h, object, static_cast<int>(op), creds, static_cast<int>(required), &verdict);
        *allowed = static_cast<std::uint32_t>(verdict);
        return DB_OK;
    });
}

int db_obj_create_with_security(db_handle* h, const tbs_oid_t* oid, qib_mtype_t mtype,
                                const char* name, tbs_dbid_t type, tbs_dbid_t master,
                                const tbs_fstat_db_t* fstat, tbs_dbid_t rolemap,
                                tbs_dbid_t* object) {
    // The three ids are announced to the frame. The oid is not a dbid and gets its own test
    // further down.
    return db::call(
        h, db::update_call("db_obj_create_with_security"), {type, master, rolemap}, [&](auto s) {
            using S = decltype(s);
            // name may be null or empty, and then the lookup below is skipped, so any number of
            // unnamed objects can be created. fstat is passed on without a test.
            if (oid == nullptr || object == nullptr) db::refuse(h);
            // A taken name comes first, on either schema.
            if (name != nullptr && name[0] != '\0' &&
                db__obj_resolve_obj_name<S>(h, mtype, name, 0) != 0)
                return DB_PERMISSION_DENIED;
            // These tests must stay ahead of the create call, so that a refused request has
            // created nothing. Their order decides which error a caller sees: a taken name wins
            // over a used oid, and a used oid over a kind that cannot be created.
            db::require_text_within(h, name, DB_DUMP_NAME_MAX);
            db::require_free_oid<S>(h, oid, 0);
            db::require_creatable<S>(h, mtype);
            *object = DB_BUILD(s, db__obj_create_obj_with_security)(h, oid, mtype, name, type,
                                                                    master, fstat, 0, rolemap);
            // *object is set only on this path; the early return for a taken name leaves the
            // caller's variable as it was.
            return DB_OK;
        });
}

int db_obj_assoc_rolemap(db_handle* h, tbs_dbid_t object, tbs_dbid_t rolemap) {
    return db::call(h, db::update_call("db_obj_assoc_rolemap"), {object, rolemap}, [&](auto s) {
        DB_BUILD(s, db__obj_assoc_rolemap)(h, object, rolemap);
        return DB_OK;
    });
}

int db_obj_get_rolemap(db_handle* h, tbs_dbid_t object, tbs_dbid_t* rolemap) {
    return db::call(h, db::read_call("db_obj_get_rolemap"), {object}, [&](auto s) {
        if (rolemap == nullptr) db::refuse(h);
        *rolemap = DB_BUILD(s, db__obj_get_rolemap)(h, object);
        // The id is stored as it comes and the answer is DB_OK even when it is 0, unlike the
        // lookups that turn a zero id into DB_NOT_FOUND.
        return DB_OK;
    });
}

int db_next_objs_visible(db_handle* h, qib_mtype_t mtype, std::uint32_t* token, std::int32_t max,
                         const credutl_sid_credentials_t* creds, std::uint32_t required,
                         tbs_dbid_t* objects, std::uint32_t* count) {
    // token, objects and count are left to id_listing, which gives the lambda a cursor and an int
    // to count in. max goes to both, to the frame and to the implementation.
    return db::id_listing(h, db::read_call("db_next_objs_visible"), token, max, objects, count, {},
                          false, [&](auto s, db_cursor** c, int* n) {
                              // creds is the one pointer that id_listing is not given, so it is
                              // tested here.
                              if (creds == nullptr) db::refuse(h);
                              db::require_sid_credentials(h, creds);
                              DB_BUILD(s, db__obj_next_objs_visible)
                              (h, mtype, c, max, creds, static_cast<int>(required), objects, n);
                          });
}

int db_next_objs_visible_whole(db_handle* h, qib_mtype_t mtype, std::uint32_t* token,
                               std::int32_t max, const credutl_whole_credentials_t* creds,
                               std::uint32_t required, tbs_dbid_t* objects, std::uint32_t* count) {
    return db::id_listing(h, db::read_call("db_next_objs_visible_whole"), token, max, objects,
                          count, {}, false, [&](auto s, db_cursor** c, int* n) {
                              // Whole credentials are tested for null only; the listing is
                              // otherwise the same as the sid form.
                              if (creds == nullptr) db::refuse(h);
                              DB_BUILD(s, db__obj_next_objs_visible_whole)
                              (h, mtype, c, max, creds, static_cast<int>(required), objects, n);
                          });
}

int db_obj_set_default_rolemap(db_handle* h, qib_mtype_t mtype, std::uint32_t* token,
                               std::uint32_t* count) {
    // Cleared before the frame is entered, so the caller reads 0 even when the call ends before
    // the lambda runs. A null count is merely skipped here and refused inside.
    if (count != nullptr) *count = 0;
    return db::token_call(h, db::update_call("db_obj_set_default_rolemap"), token, {},
                          [&](auto s, db_cursor** c) {
                              if (count == nullptr) db::refuse(h);
                              // Counts in a local, so an exception in the update leaves the caller
                              // with the 0 set above and not a partial number.
                              int n = 0;
                              DB_BUILD(s, db__obj_set_default_rolemap)(h, mtype, c, &n);
                              *count = static_cast<std::uint32_t>(n);
                              // The count and the status are separate: zero objects changed is
                              // still DB_OK.
                              return DB_OK;
                          });
}

namespace {

// A principal query: *count 0 first; query(schema tag, int* n) fills the list.
template <class F>
int principal_query(db_handle* h, const char* name, tbs_dbid_t** list, std::uint32_t* count,
                    F&& query) {
    // Gives a failed query a defined count of 0. *list gets no such start value, so it should be
    // used only after DB_OK.
    if (count != nullptr) *count = 0;
    return db::call(h, db::read_call(name), {}, [&](auto s) {
        // query writes through its own captured copy of list; the parameter serves only for this
        // test.
        if (list == nullptr || count == nullptr) db::refuse(h);
        int n = 0;
        query(s, &n);
        *count = static_cast<std::uint32_t>(n);
        // An empty result is a success with a count of 0, not DB_NOT_FOUND as in a lookup.
        return DB_OK;
    });
}

}  // namespace

int db_security_principal_get_policies(db_handle* h, tbs_sid_acl_id_t id,
                                       const credutl_sid_credentials_t* creds,
                                       std::uint32_t required, std::uint32_t filter,
                                       tbs_dbid_t** list, std::uint32_t* count) {
    return principal_query(h, "db_security_principal_get_policies", list, count,
                           [&](auto s, int* n) {
                               // The sid test sits in the query because principal_query never sees
                               // the credentials. It runs after the output pointers have been
                               // tested.
                               db::require_sid_credentials(h, creds);
                               // required stays unsigned here and only filter is cast, whereas the
                               // permission checks above cast required to int.
                               DB_BUILD(s, db__security_principal_get_policies)
                               (h, id, creds, required, static_cast<int>(filter), list, n);
                           });
}

int db_security_principal_get_policies_whole(db_handle* h, tbs_sid_acl_id_t id,
                                             const credutl_whole_credentials_t* creds,
                                             std::uint32_t required, std::uint32_t filter,
                                             tbs_dbid_t** list, std::uint32_t* count) {
    return principal_query(h, "db_security_principal_get_policies_whole", list, count,
                           [&](auto s, int* n) {
                               DB_BUILD(s, db__security_principal_get_policies_whole)
                               (h, id, creds, required, static_cast<int>(filter), list, n);
                           });
}

int db_security_principal_get_rolemaps(db_handle* h, tbs_sid_acl_id_t id,
                                       const credutl_sid_credentials_t* creds,
                                       std::uint32_t required, std::uint32_t filter,
                                       tbs_dbid_t** list, std::uint32_t* count) {
    // The input list inside principal_query is empty, since id is an ACL id and not a dbid.
    return principal_query(h, "db_security_principal_get_rolemaps", list, count,
                           [&](auto s, int* n) {
                               db::require_sid_credentials(h, creds);
                               DB_BUILD(s, db__security_principal_get_rolemaps)
                               (h, id, creds, required, static_cast<int>(filter), list, n);
                           });
}

int db_security_principal_get_rolemaps_whole(db_handle* h, tbs_sid_acl_id_t id,
                                             const credutl_whole_credentials_t* creds,
                                             std::uint32_t required, std::uint32_t filter,
                                             tbs_dbid_t** list, std::uint32_t* count) {
    return principal_query(h, "db_security_principal_get_rolemaps_whole", list, count,
                           [&](auto s, int* n) {
                               DB_BUILD(s, db__security_principal_get_rolemaps_whole)
                               (h, id, creds, required, static_cast<int>(filter), list, n);
                           });
}

int db_security_principal_free_list(db_handle* h, tbs_dbid_t* list) {
    return db::call(h, db::free_call("db_security_principal_free_list"), {}, [&](auto s) {
        // Null is accepted and does nothing. The schema tag selects the release, so a list must go
        // back through a handle of the schema that produced it.
        if (list != nullptr) DB_BUILD(s, db__security_principal_free_list)(list);
        return DB_OK;
    });
}
