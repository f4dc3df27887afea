// Public calls of the evil-twin search and the name, resolution and
// file-status reads behind a permission test.
#include <type_traits>

#include "calls/common/token_call.h"
#include "base/frame/frame.h"
#include "base/core/misc.h"
#include "db/db_security.h"
#include "names/ns/ns.h"
#include "objects/objlist/objlist.h"

// Runs the evil-twin search and the credential-tested reads by name, by object and of file status,
// each against the storage schema of the handle. The public functions hold almost no logic: they
// pass a call name, an input list and a pair of implementations, one for schema 80 and one for 54,
// to a shared template. The template enters db::call, tests pointers and credentials inside the
// lambda, and picks the implementation by the schema tag. Sid and whole credentials share the
// templates, and only require_creds treats them differently.
int db_ns_find_evil_twins(db_handle* h, tbs_dbid_t elem, qib_mtype_t mtype, std::uint32_t* token,
                          tbs_boolean_t any_mtype, tbs_dbid_t* out_elem, tbs_dbid_t* ver_a,
                          tbs_dbid_t* ver_b, tbs_dbid_t* obj_a, tbs_dbid_t* obj_b) {
    // The token goes only to token_call; the lambda sees the db_cursor it is given and passes that
    // to the search.
    return db::token_call(h, db::read_call("db_ns_find_evil_twins"), token, {},
                          [&](auto s, db_cursor** c) {
                              // All five outputs are required, because the search is handed them
                              // unconditionally. One null pointer refuses the call before the
                              // search begins.
                              if (out_elem == nullptr || ver_a == nullptr || ver_b == nullptr ||
                                  obj_a == nullptr || obj_b == nullptr)
                                  db::refuse(h);
                              DB_BUILD(s, db__ns_find_evil_twins)
                              (h, elem, mtype, c, any_mtype, out_elem, ver_a, ver_b, obj_a, obj_b);
                              return DB_OK;
                          });
}

namespace {

// The credential forms' common bounds.
template <class Creds>
void require_creds(const db_handle* h, const Creds* creds) {
    // The null test has to stand ahead of the sid test, which is handed the pointer itself.
    if (creds == nullptr) db::refuse(h);
    // Resolved at compile time: the whole form gets the null test alone, and the sid check is not
    // even instantiated for its type.
    if constexpr (std::is_same_v<Creds, credutl_sid_credentials_t>)
        db::require_sid_credentials(h, creds);
}

// A name lookup of any of the four forms: 0, 17 refused, 1 when the name
// did not fit the buffer.
template <class Creds, class Read80, class Read54>
int name_cred(db_handle* h, const db::call_spec& spec, std::initializer_list<tbs_dbid_t> inputs,
              tbs_dbid_t object, tbs_dbid_t perm_object, std::int32_t size, const Creds* creds,
              std::uint32_t required, char* buffer, Read80 read80, Read54 read54) {
    // The caller chooses both the frame (spec) and the ids the frame is told about (inputs), so
    // the plain and quick reads can share this body.
    return db::call(h, spec, inputs, [&](auto s) {
        db::require_buffer(h, buffer, size);
        require_creds(h, creds);
        int length = 0;
        // Both functions appear in the expression whatever the schema is, so the 80 and 54
        // versions must keep compatible signatures. Changing the parameters of one alone breaks
        // the build.
        const int r = (decltype(s)::schema == 80 ? read80 : read54)(
            h, object, perm_object, creds, static_cast<int>(required), buffer, size, &length);
        // Any other status goes back unchanged; length is judged only after a successful read.
        if (r != DB_OK) return r;
        // A name fits only when its length is below size, which keeps one byte over for the
        // terminator. With size 8, length 7 gives DB_OK and length 8 gives DB_FAILED.
        return length >= size ? DB_FAILED : DB_OK;
    });
}

}  // namespace

// The plain read passes an empty input list, so neither object nor perm_object is announced to the
// frame.
int db_obj_get_name_cred(db_handle* h, tbs_dbid_t object, tbs_dbid_t perm_object, std::int32_t size,
                         const credutl_sid_credentials_t* creds, std::uint32_t required,
                         char* buffer) {
    return name_cred(h, db::read_call("db_obj_get_name_cred"), {}, object, perm_object, size, creds,
                     required, buffer, db__obj_get_obj_name_cred_80, db__obj_get_obj_name_cred_54);
}

int db_obj_get_name_whole_cred(db_handle* h, tbs_dbid_t object, tbs_dbid_t perm_object,
                               std::int32_t size, const credutl_whole_credentials_t* creds,
                               std::uint32_t required, char* buffer) {
    return name_cred(h, db::read_call("db_obj_get_name_whole_cred"), {}, object, perm_object, size,
                     creds, required, buffer, db__obj_get_obj_name_whole_cred_80,
                     db__obj_get_obj_name_whole_cred_54);
}

// Uses the same pair of implementations as db_obj_get_name_cred. The differences are the
// quick_call frame and object in the input list; perm_object is still not listed.
int db_obj_get_name_cred_quick(db_handle* h, tbs_dbid_t object, tbs_dbid_t perm_object,
                               std::int32_t size, const credutl_sid_credentials_t* creds,
                               std::uint32_t required, char* buffer) {
    return name_cred(h, db::quick_call("db_obj_get_name_cred_quick"), {object}, object, perm_object,
                     size, creds, required, buffer, db__obj_get_obj_name_cred_80,
                     db__obj_get_obj_name_cred_54);
}

// The quick form for whole credentials: object is listed as an input, and the credentials get no
// test beyond the one for null.
int db_obj_get_name_whole_cred_quick(db_handle* h, tbs_dbid_t object, tbs_dbid_t perm_object,
                                     std::int32_t size, const credutl_whole_credentials_t* creds,
                                     std::uint32_t required, char* buffer) {
    return name_cred(h, db::quick_call("db_obj_get_name_whole_cred_quick"), {object}, object,
                     perm_object, size, creds, required, buffer, db__obj_get_obj_name_whole_cred_80,
                     db__obj_get_obj_name_whole_cred_54);
}

namespace {

template <class Creds, class Resolve80, class Resolve54>
int resolve_cred(db_handle* h, const char* name_of_call, qib_mtype_t mtype, const char* name,
                 const Creds* creds, std::uint32_t required, tbs_dbid_t* dbid, Resolve80 resolve80,
                 Resolve54 resolve54) {
    return db::call(h, db::read_call(name_of_call), {}, [&](auto s) {
        // Only a null name is refused here; an empty one goes on to the resolver.
        if (name == nullptr || dbid == nullptr) db::refuse(h);
        require_creds(h, creds);
        // Asked for an older common kind: the split kinds match too.
        const int compat = db__obj_compat_mtype_on_resolve(h, mtype) == mtype ? 1 : 0;
        // compat is 1 when the mapping gives mtype back unchanged, and 0 when it turns mtype into
        // another kind.
        const int r = (decltype(s)::schema == 80 ? resolve80 : resolve54)(
            h, mtype, name, creds, static_cast<int>(required), compat, dbid);
        if (r != DB_OK) return r;
        // The resolver reports a miss as DB_OK with a zero id, which is turned into DB_NOT_FOUND
        // here. *dbid is read only after DB_OK, so a resolver must have written it by then.
        return *dbid != 0 ? DB_OK : DB_NOT_FOUND;
    });
}

template <class Creds, class Read80, class Read54>
int fstat_cred(db_handle* h, const char* name_of_call, tbs_dbid_t object, tbs_dbid_t perm_object,
               const Creds* creds, std::uint32_t required, tbs_fstat_db_t* fstat, Read80 read80,
               Read54 read54) {
    // object is listed as an input, while perm_object reaches the implementation without being
    // listed.
    return db::call(h, db::read_call(name_of_call), {object}, [&](auto s) {
        if (fstat == nullptr) db::refuse(h);
        require_creds(h, creds);
        // The status of the implementation is the answer of the call; nothing is translated here,
        // unlike the zero id in resolve_cred.
        return (decltype(s)::schema == 80 ? read80 : read54)(h, object, perm_object, creds,
                                                             static_cast<int>(required), fstat);
    });
}

}  // namespace

int db_obj_resolve_name_cred(db_handle* h, qib_mtype_t mtype, const char* name,
                             const credutl_sid_credentials_t* creds, std::uint32_t required,
                             tbs_dbid_t* dbid) {
    return resolve_cred(h, "db_obj_resolve_name_cred", mtype, name, creds, required, dbid,
                        db__obj_resolve_obj_name_cred_80, db__obj_resolve_obj_name_cred_54);
}

int db_obj_resolve_name_whole_cred(db_handle* h, qib_mtype_t mtype, const char* name,
                                   const credutl_whole_credentials_t* creds, std::uint32_t required,
                                   tbs_dbid_t* dbid) {
    return resolve_cred(h, "db_obj_resolve_name_whole_cred", mtype, name, creds, required, dbid,
                        db__obj_resolve_obj_name_whole_cred_80,
                        db__obj_resolve_obj_name_whole_cred_54);
}

int db_obj_get_fstat_db_cred(db_handle* h, tbs_dbid_t object, tbs_dbid_t perm_object,
                             const credutl_sid_credentials_t* creds, std::uint32_t required,
                             tbs_fstat_db_t* fstat) {
    return fstat_cred(h, "db_obj_get_fstat_db_cred", object, perm_object, creds, required, fstat,
                      db__obj_get_fstat_db_cred_80, db__obj_get_fstat_db_cred_54);
}

int db_obj_get_fstat_db_whole_cred(db_handle* h, tbs_dbid_t object, tbs_dbid_t perm_object,
                                   const credutl_whole_credentials_t* creds, std::uint32_t required,
                                   tbs_fstat_db_t* fstat) {
    return fstat_cred(h, "db_obj_get_fstat_db_whole_cred", object, perm_object, creds, required,
                      fstat, db__obj_get_fstat_db_whole_cred_80,
                      db__obj_get_fstat_db_whole_cred_54);
}
