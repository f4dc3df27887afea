// Public calls on users, work entries, role maps and domains.
#include <vector>

#include "calls/common/list.h"
#include "base/frame/frame.h"
#include "db/db_ident.h"
#include "access/domain/domain.h"
#include "activities/role/role.h"
#include "access/user/user.h"
#include "activities/work/work.h"

// ---- Users -------------------------------------------------------------------------------------

int db_user_set_info(db_handle* h, tbs_dbid_t user, const qib_user_info_t* info) {
    // info->local holds entries with the id as one member, while the check below takes a plain
    // array of ids, so the ids are copied out first, in order and with duplicates kept.
    std::vector<tbs_dbid_t> domains;
    // A null info, a count of zero or less, or a null local leaves the list empty, and the call
    // then goes on with info as given.
    if (info != nullptr && info->n > 0 && info->local != nullptr) {
        for (int i = 0; i < info->n; ++i) domains.push_back(info->local[i].dbid);
    }
    return db::call(h, db::update_call("db_user_set_info"), {user}, [&](auto s) {
        // Stands before the write, so that an exception raised here leaves the user's record
        // untouched by this call. For an empty vector data() may be null, and the length passed is
        // 0.
        db__err_input_dbid_array(domains.data(), static_cast<int>(domains.size()));
        db__user_set_info<decltype(s)>(h, user, info);
        return DB_OK;
    });
}

int db_user_get_info(db_handle* h, tbs_dbid_t user, qib_user_info_t* info) {
    return db::call(h, db::read_call("db_user_get_info"), {user}, [&](auto s) {
        // The output is tested inside the frame, and db::refuse must not return: the read that
        // follows uses info without another test.
        if (info == nullptr) db::refuse(h);
        db__user_get_info<decltype(s)>(h, user, info);
        return DB_OK;
    });
}

int db_user_free_info(db_handle* h, qib_user_info_t* info) {
    return db::call(h, db::free_call("db_user_free_info"), {}, [&](auto s) {
        // Freeing nothing is a success, so a caller can free without testing first.
        if (info == nullptr) return DB_OK;
        // The handle is needed even for a free, because its schema decides which function releases
        // the memory. Use a handle of the same schema as the one that did the read.
        if constexpr (decltype(s)::schema == 80) {
            db__user_free_info_80(info);
        } else {
            db__user_free_info_54(info);
        }
        return DB_OK;
    });
}

int db_user_set_image(db_handle* h, tbs_dbid_t user, qib_image_kind_t kind, const void* bytes,
                      std::int32_t length) {
    return db::call(h, db::update_call("db_user_set_image"), {user}, [&](auto s) {
        db__user_set_image<decltype(s)>(h, user, kind, bytes, length);
        return DB_OK;
    });
}

int db_user_get_image(db_handle* h, tbs_dbid_t user, qib_image_kind_t* kind, char** bytes,
                      std::int32_t* length) {
    return db::call(h, db::read_call("db_user_get_image"), {user}, [&](auto s) {
        // Kind, bytes and length are only useful together, so a caller cannot leave one out.
        if (kind == nullptr || bytes == nullptr || length == nullptr) db::refuse(h);
        db__user_get_image<decltype(s)>(h, user, kind, bytes, length);
        return DB_OK;
    });
}

int db_user_free_image(db_handle* h, char* bytes) {
    return db::call(h, db::free_call("db_user_free_image"), {}, [&](auto s) {
        // A null pointer is not answered here, as db_user_free_info does, but handed to the free
        // function of the schema.
        if constexpr (decltype(s)::schema == 80) {
            db__user_free_image_80(bytes);
        } else {
            db__user_free_image_54(bytes);
        }
        return DB_OK;
    });
}

namespace {

// A lookup by login name or identity: 2 and 0 when no user has it.
template <class F>
int lookup_user(db_handle* h, const char* name, const char* text, tbs_dbid_t* user, F&& find) {
    // The input list is empty, so the domain that the callers capture in find is not announced to
    // the frame.
    return db::call(h, db::read_call(name), {}, [&](auto s) {
        // text is passed in only for this test. find has captured the same string on its own, so a
        // caller must give both the same pointer.
        if (text == nullptr || user == nullptr) db::refuse(h);
        *user = find(s);
        // On a miss the caller's variable has already been overwritten with 0; an earlier value
        // does not survive.
        return *user != 0 ? DB_OK : DB_NOT_FOUND;
    });
}

}  // namespace

int db_user_lookup_login_name(db_handle* h, tbs_dbid_t domain, const char* login,
                              tbs_dbid_t* user) {
    return lookup_user(h, "db_user_lookup_login_name", login, user, [&](auto s) {
        return db__user_lookup_login_name<decltype(s)>(h, domain, login);
    });
}

int db_user_lookup_identity(db_handle* h, tbs_dbid_t domain, const char* identity,
                            tbs_dbid_t* user) {
    return lookup_user(h, "db_user_lookup_identity", identity, user, [&](auto s) {
        return db__user_lookup_identity<decltype(s)>(h, domain, identity);
    });
}

// ---- Work entries ------------------------------------------------------------------------------

int db_work_create_entry(db_handle* h, tbs_dbid_t target, tbs_dbid_t user, tbs_dbid_t view,
                         tbs_dbid_t* entry) {
    return db::call(h, db::update_call("db_work_create_entry"), {target, user, view}, [&](auto s) {
        using S = decltype(s);
        // The branch is taken at compile time, and the two schemas have different contracts: a
        // null entry is accepted on 80 and refused on the other.
        if constexpr (S::schema == 80) {
            // The entry is the view's association; the output is not used.
            db__work_create_entry<S>(h, target, user, view, nullptr);
        } else {
            // This test comes before the presence test, so a null output is refused whether or not
            // the objects exist.
            if (entry == nullptr) db::refuse(h);
            // Any object may be the target, but one that exists; so must
            // the user.
            db::require_present<S>(h, {target, user});
            // view is missing from the presence list above; it is passed on as given, after being
            // announced to the frame with the other two ids.
            db__work_create_entry<S>(h, target, user, view, entry);
        }
        return DB_OK;
    });
}

int db_work_delete_entry(db_handle* h, tbs_dbid_t entry) {
    return db::call(h, db::update_call("db_work_delete_entry"), {entry}, [&](auto s) {
        db__work_delete_entry<decltype(s)>(h, entry);
        return DB_OK;
    });
}

int db_work_get_entry(db_handle* h, tbs_dbid_t entry, tbs_dbid_t* target, tbs_dbid_t* user,
                      tbs_dbid_t* view) {
    return db::call(h, db::read_call("db_work_get_entry"), {entry}, [&](auto s) {
        // The entry is read as a whole, so all three outputs must be given.
        if (target == nullptr || user == nullptr || view == nullptr) db::refuse(h);
        db__work_get_entry<decltype(s)>(h, entry, target, user, view);
        return DB_OK;
    });
}

int db_work_next_entries(db_handle* h, tbs_dbid_t target, tbs_dbid_t user, tbs_dbid_t view,
                         std::uint32_t* token, int batch, tbs_dbid_t* entries, int* count) {
    // The lambda of a scan returns nothing; the status comes from scan_call. batch is the only
    // size handed along, so entries must have room for that many ids.
    return db::scan_call(h, db::read_call("db_work_next_entries"), token, batch, count,
                         {target, user, view}, [&](auto s, db_cursor** c) {
                             db__work_next_entries<decltype(s)>(h, target, user, view, c, batch,
                                                                entries, count);
                         });
}

// ---- Role maps ---------------------------------------------------------------------------------

int db_role_set_map(db_handle* h, tbs_dbid_t object, tbs_dbid_t role, std::int32_t count,
                    const tbs_dbid_t* members) {
    // Both ids are inputs of the frame, but only object goes through the presence test below.
    return db::call(h, db::update_call("db_role_set_map"), {object, role}, [&](auto s) {
        // A map of an object that does not exist would outlive every delete.
        db::require_present<decltype(s)>(h, {object});
        // The order turns round here: the public call takes count before members, the internal one
        // members before count.
        db__role_set_map<decltype(s)>(h, object, role, members, count);
        return DB_OK;
    });
}

namespace {

// A role read that hands back a new list: 2 with null and 0 when there is
// none.  get(schema tag, int* n) -> found.
template <class F>
int role_list(db_handle* h, const char* name, tbs_dbid_t object, tbs_dbid_t role, tbs_dbid_t** list,
              std::int32_t* count, F&& get) {
    return db::call(h, db::read_call(name), {object, role}, [&](auto s) {
        // list is needed here only for this test; get has captured the same pointer and fills it.
        if (list == nullptr || count == nullptr) db::refuse(h);
        // Starts at 0 so that a get which finds nothing and leaves n alone still gives the caller
        // a count of 0.
        int n = 0;
        const int found = get(s, &n);
        *count = n;
        // The count has been stored by now, so it is valid with DB_NOT_FOUND as well.
        return found != 0 ? DB_OK : DB_NOT_FOUND;
    });
}

// Frees a list a role read handed back with the free of the handle's schema.
int free_role_list(db_handle* h, const char* name, tbs_dbid_t* list, void (*free80)(tbs_dbid_t*),
                   void (*free54)(tbs_dbid_t*)) {
    // Both functions take the bare pointer, so one body serves the maps and the user lists. The
    // name is passed only to label the frame.
    return db::call(h, db::free_call(name), {}, [&](auto s) {
        (decltype(s)::schema == 80 ? free80 : free54)(list);
        return DB_OK;
    });
}

}  // namespace

int db_role_get_map(db_handle* h, tbs_dbid_t object, tbs_dbid_t role, tbs_dbid_t** members,
                    std::int32_t* count) {
    return role_list(h, "db_role_get_map", object, role, members, count, [&](auto s, int* n) {
        return db__role_get_map<decltype(s)>(h, object, role, members, n);
    });
}

// The count is accepted but unnamed, since releasing the list needs nothing but its pointer.
int db_role_free_map(db_handle* h, tbs_dbid_t* members, std::int32_t /*count*/) {
    return free_role_list(h, "db_role_free_map", members, db__role_free_map_80,
                          db__role_free_map_54);
}

int db_role_delete_map(db_handle* h, tbs_dbid_t object, tbs_dbid_t role) {
    // Has no presence test, unlike db_role_set_map, and answers DB_OK once the delete step
    // returns, without reporting whether there was a map.
    return db::call(h, db::update_call("db_role_delete_map"), {object, role}, [&](auto s) {
        db__role_delete_map<decltype(s)>(h, object, role);
        return DB_OK;
    });
}

int db_role_next_map_entries(db_handle* h, tbs_dbid_t object, std::uint32_t* token, int batch,
                             tbs_dbid_t* objects, tbs_dbid_t* roles, int* count) {
    // objects and roles are filled side by side under one count, so each needs room for batch ids.
    return db::scan_call(h, db::read_call("db_role_next_map_entries"), token, batch, count,
                         {object}, [&](auto s, db_cursor** c) {
                             db__role_next_map_entries<decltype(s)>(h, object, c, batch, objects,
                                                                    roles, count);
                         });
}

int db_role_get_users(db_handle* h, tbs_dbid_t object, tbs_dbid_t role, tbs_dbid_t** users,
                      std::int32_t* count) {
    return role_list(h, "db_role_get_users", object, role, users, count, [&](auto s, int* n) {
        return db__role_get_users<decltype(s)>(h, object, role, users, n);
    });
}

// Lists from db_role_get_users belong here and not in db_role_free_map, because each kind has its
// own pair of free functions.
int db_role_free_users(db_handle* h, tbs_dbid_t* users, std::int32_t /*count*/) {
    return free_role_list(h, "db_role_free_users", users, db__role_free_users_80,
                          db__role_free_users_54);
}

// ---- Domains -----------------------------------------------------------------------------------

int db_domain_set_info(db_handle* h, tbs_dbid_t domain, const qib_domain_info_t* info) {
    return db::call(h, db::update_call("db_domain_set_info"), {domain}, [&](auto s) {
        // A null name is refused, an empty one is not. info has to be tested first, as the second
        // half of the condition reads through it.
        if (info == nullptr || info->name == nullptr) db::refuse(h);
        // The internal struct only borrows the caller's string for the length of this call; no
        // copy is made here.
        const db_domain_info_t d{info->name};
        db__domain_set_info<decltype(s)>(h, domain, &d);
        return DB_OK;
    });
}

int db_domain_get_info(db_handle* h, tbs_dbid_t domain, qib_domain_info_t* info) {
    return db::call(h, db::read_call("db_domain_get_info"), {domain}, [&](auto s) {
        if (info == nullptr) db::refuse(h);
        // Starts with a null name, so a read that sets nothing hands null to the caller rather
        // than a stray pointer.
        db_domain_info_t d{nullptr};
        db__domain_get_info<decltype(s)>(h, domain, &d);
        // The pointer itself is handed over, not a copy of the text. The caller keeps it until
        // db_domain_free_info.
        info->name = d.name;
        return DB_OK;
    });
}

int db_domain_free_info(db_handle* h, qib_domain_info_t* info) {
    return db::call(h, db::free_call("db_domain_free_info"), {}, [&](auto s) {
        if (info == nullptr) return DB_OK;
        // Rebuilds the internal struct around the caller's pointer, because the free works on that
        // type and not on the public one.
        db_domain_info_t d{info->name};
        db__domain_free_info<decltype(s)>(h, &d);
        // Copies back whatever the free left in the struct, so the caller's field follows the
        // internal one.
        info->name = d.name;
        return DB_OK;
    });
}
