// Roles: the role record (schema-80 record 73, schema-54 record 55) and the
// role map entries (74 / 56).
#include "activities/role/role.h"

#include <cstring>
#include <vector>

#include "activities/activity/activity.h"
#include "activities/activity/parent.h"
#include "base/frame/module.h"
#include "ks/stg.h"
#include "objects/obj/obj.h"
#include "objects/objlist/objlist.h"
#include "access/user/user.h"
#include "objects/wkobj/wkobj.h"

namespace {

// Layout of a role map entry (128 bytes): object dbid, role dbid, the
// string id of the member list beyond the inline bytes (0 when it fits), the
// member count and the first 102 bytes of the member list; compound key
// (object, role).  The member list is an array of 32-bit dbids in host
// order, roles marked with DB_ROLE_MEMBER_BIT.
template <class S>
using entry_rec = typename S::role_entry::record;
template <class S>
using entry_key = typename S::role_entry::object_role_key_value;

constexpr int inline_bytes = sizeof(entry_rec<db::schema80>::head);
static_assert(inline_bytes == 102, "102 inline bytes of the member list");

// Makes the object's entry for the role current; false when there is none.
template <class S>
bool find_entry(db::eng& e, tbs_dbid_t object, tbs_dbid_t role) {
    const entry_key<S> k{object, role};
    return e.keyfind(S::role_entry::object_role_key, &k);
}

// The stored member list of the current entry (bits as stored).
template <class S>
std::vector<tbs_dbid_t> stored_members(db_handle* h, const entry_rec<S>& r) {
    std::vector<tbs_dbid_t> out;
    if (r.count <= 0) return out;
    const int total = r.count * static_cast<int>(sizeof(tbs_dbid_t));
    db_str_buf buf;
    buf.p = db__str_get_ovf_str<S>(h, r.tail, total, r.head, inline_bytes);
    out.resize(static_cast<std::size_t>(r.count));
    std::memcpy(out.data(), buf.p, static_cast<std::size_t>(total));
    return out;
}

template <class S>
void drop_member(db_handle* h, tbs_dbid_t member) {
    if (member & DB_ROLE_MEMBER_BIT) {
        db__role_drop_ref<S>(h, member & ~DB_ROLE_MEMBER_BIT);
    } else {
        db__user_drop_ref<S>(h, member);
    }
}

// A growable array of dbids from the heap, handed out as the resolution's
// result.
class dbid_array {
public:
    dbid_array() {
        elems_ = static_cast<tbs_dbid_t*>(stg_array_create(STG_AREA_HEAP, sizeof(tbs_dbid_t), 4));
        if (elems_ == nullptr) DB_INTERNAL_ERROR();
    }
    ~dbid_array() { stg_array_free(elems_); }
    dbid_array(const dbid_array&) = delete;
    dbid_array& operator=(const dbid_array&) = delete;
    void add_unique(tbs_dbid_t d) {
        for (int i = 0; i < n_; ++i)
            if (elems_[i] == d) return;
        void* p = elems_;
        if (stg_array_store(&p, static_cast<std::uint32_t>(n_), &d) != 0) DB_INTERNAL_ERROR();
        elems_ = static_cast<tbs_dbid_t*>(p);
        ++n_;
    }
    int size() const { return n_; }
    tbs_dbid_t* release() {
        tbs_dbid_t* p = elems_;
        elems_ = nullptr;
        return p;
    }

private:
    tbs_dbid_t* elems_ = nullptr;
    int n_ = 0;
};

// The (object, role) pairs on the current way down of a resolution.
struct resolving {
    std::vector<entry_key<db::schema80>> path;
    bool on_path(tbs_dbid_t object, tbs_dbid_t role) const {
        for (const auto& p : path)
            if (p.object == object && p.role == role) return true;
        return false;
    }
};

// One step of the resolution: the users of the role at the object or at its
// nearest ancestor with an entry for the role.  false: no result.
template <class S>
bool get_users(db_handle* h, tbs_dbid_t object, tbs_dbid_t role, dbid_array& out, resolving& r) {
    if (object == 0) return false;
    // Roles that contain each other end here instead of recursing forever.
    if (r.on_path(object, role)) return false;
    db::eng e(h);
    tbs_dbid_t at = object;
    for (int tried = 1;; ++tried) {
        if (find_entry<S>(e, at, role)) break;
        tbs_dbid_t parent = 0;
        db__activity_get_parent_activity<S>(h, at, &parent);
        if (parent == 0) return false;
        // A chain deeper than the climb serves comes from the callers'
        // activities, not from broken records: refused, the process goes on.
        if (tried == DB_ROLE_MAX_CLIMB) db::refuse(h);
        at = parent;
    }
    entry_rec<S> rec{};
    e.recread(&rec);
    r.path.push_back({object, role});
    for (tbs_dbid_t m : stored_members<S>(h, rec)) {
        if (m & DB_ROLE_MEMBER_BIT) {
            if (!get_users<S>(h, at, m & ~DB_ROLE_MEMBER_BIT, out, r)) {
                r.path.pop_back();
                return false;
            }
        } else {
            out.add_unique(m);
        }
    }
    r.path.pop_back();
    return true;
}

}  // namespace

template <class S>
void db__role_create_obj(db_handle* h, tbs_dbid_t role) {
    const typename S::role::record rec{role, 0};
    db::eng(h).fillnew(S::role::rec, &rec);
}

template <class S>
int db__role_delete_obj(db_handle* h, tbs_dbid_t role) {
    db::eng e(h);
    e.find_dbid(S::role::dbid, role);
    std::int32_t count = 0;
    e.crread(S::role::refcount, &count);
    if (count != 0) return DB_REFERENCED;
    e.disdel();
    return DB_OK;
}

template <class S>
void db__role_next_objs(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                        tbs_dbid_t* out, int* count) {
    db__obj_require_kind(h, cursor, mtype, QIB_MTYPE_ROLE);
    db__obj_next_objs_util<S>(h, mtype, S::role::dbid, 0, cursor, batch, out, count);
}

template <class S>
void db__role_add_ref(db_handle* h, tbs_dbid_t role) {
    db::eng e(h);
    db::rewrite_field<std::int32_t>(e, S::role::dbid, role, S::role::refcount,
                                    [](std::int32_t n) { return n + 1; });
}

template <class S>
void db__role_drop_ref(db_handle* h, tbs_dbid_t role) {
    db::eng e(h);
    db::rewrite_field<std::int32_t>(e, S::role::dbid, role, S::role::refcount,
                                    db__obj_dropped_ref_count<S>);
}

template <class S>
void db__role_set_map(db_handle* h, tbs_dbid_t object, tbs_dbid_t role, const tbs_dbid_t* members,
                      int count) {
    if (count < 0 || (count > 0 && members == nullptr)) db::refuse(h);
    db::eng e(h);
    e.find_dbid(S::role::dbid, role);
    // Every member must be a user, group or role before anything changes.
    std::vector<tbs_dbid_t> list(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const qib_mtype_t m = db__obj_get_obj_mtype<S>(h, members[i]);
        if (m == QIB_MTYPE_USER) {
            list[static_cast<std::size_t>(i)] = members[i];
        } else if (m == QIB_MTYPE_ROLE) {
            list[static_cast<std::size_t>(i)] = members[i] | DB_ROLE_MEMBER_BIT;
        } else {
            db::refuse(h);
        }
    }
    db__role_delete_map<S>(h, object, role);
    for (int i = 0; i < count; ++i) {
        if (list[static_cast<std::size_t>(i)] & DB_ROLE_MEMBER_BIT) {
            db__role_add_ref<S>(h, members[i]);
        } else {
            db__user_add_ref<S>(h, members[i]);
        }
    }
    entry_rec<S> rec{};
    rec.object = object;
    rec.role = role;
    rec.count = count;
    if (count > 0)
        rec.tail = db__str_store_ovf_str<S>(
            h, list.data(), count * static_cast<int>(sizeof(tbs_dbid_t)), rec.head, inline_bytes);
    e.fillnew(S::role_entry::rec, &rec);
    db__role_add_ref<S>(h, role);
}

template <class S>
int db__role_get_map(db_handle* h, tbs_dbid_t object, tbs_dbid_t role, tbs_dbid_t** members,
                     int* count) {
    *members = nullptr;
    *count = 0;
    db::eng e(h);
    if (!find_entry<S>(e, object, role)) return 0;
    entry_rec<S> rec{};
    e.recread(&rec);
    if (rec.count > 0) {
        const int total = rec.count * static_cast<int>(sizeof(tbs_dbid_t));
        char* buf = db__str_get_ovf_str<S>(h, rec.tail, total, rec.head, inline_bytes);
        auto* list = reinterpret_cast<tbs_dbid_t*>(buf);
        for (int i = 0; i < rec.count; ++i) list[i] &= ~DB_ROLE_MEMBER_BIT;
        *members = list;
        *count = rec.count;
    }
    return 1;
}

void db__role_free_map_80(tbs_dbid_t* members) {
    char* p = reinterpret_cast<char*>(members);
    db__str_free_str_80(&p);
}
void db__role_free_map_54(tbs_dbid_t* members) {
    db__role_free_map_80(members);
}

template <class S>
void db__role_delete_map(db_handle* h, tbs_dbid_t object, tbs_dbid_t role) {
    db::eng e(h);
    const entry_key<S> start{object, role};
    for (;;) {
        if (!e.keyfind(S::role_entry::object_role_key, &start) &&
            !e.keynext(S::role_entry::object_role_key))
            return;
        entry_key<S> k{};
        e.keyread(&k);
        if (k.object != object || (role != 0 && k.role != role)) return;
        entry_rec<S> rec{};
        e.recread(&rec);
        const DB_ADDR at = e.crget();
        // Reading the list's tail makes its string current.
        const std::vector<tbs_dbid_t> members = stored_members<S>(h, rec);
        e.crset(at);
        e.disdel();
        for (tbs_dbid_t m : members) drop_member<S>(h, m);
        db__str_delete_str<S>(h, rec.tail);
        db__role_drop_ref<S>(h, rec.role);
    }
}

namespace {

// Scan state of the entry listing: the object filter and the last pair.
struct entry_walk {
    tbs_dbid_t filter;
    tbs_dbid_t object;
    tbs_dbid_t role;
};

}  // namespace

template <class S>
void db__role_next_map_entries(db_handle* h, tbs_dbid_t object, db_cursor** cursor, int batch,
                               tbs_dbid_t* objects, tbs_dbid_t* roles, int* count) {
    *count = 0;
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, 0);
        db_cursor_state<entry_walk>(*cursor) = {object, object, 0};
    }
    entry_walk& w = db_cursor_state<entry_walk>(*cursor);
    db::eng e(h);
    const entry_key<S> at{w.object, w.role};
    e.keyfind(S::role_entry::object_role_key, &at);
    while (*count < batch) {
        if (!e.keynext(S::role_entry::object_role_key)) break;
        entry_key<S> k{};
        e.keyread(&k);
        if (w.filter != 0 && k.object != w.filter) break;
        objects[*count] = k.object;
        roles[*count] = k.role;
        ++*count;
        w.object = k.object;
        w.role = k.role;
    }
    if (*count < batch) db__cursor_close(h, cursor);
}

template <class S>
int db__role_get_users(db_handle* h, tbs_dbid_t object, tbs_dbid_t role, tbs_dbid_t** users,
                       int* count) {
    *users = nullptr;
    *count = 0;
    dbid_array out;
    resolving r;
    if (!get_users<S>(h, object, role, out, r)) {
        const tbs_dbid_t fallback = db__obj_lookup_wk_obj<S>(h, DB_WK_ACTIVITY_USERS_ROLE);
        if (fallback == 0 || role != fallback) return 0;
        // The activity's own users stand in for this role.
        qib_activity_info_t info{};
        db__activity_get_info<S>(h, object, DB_ACT_USERS, &info, nullptr, nullptr);
        for (std::int32_t i = 0; i < info.n; ++i) out.add_unique(info.dbids[i]);
        db__activity_free_info_80(&info);
    }
    *count = out.size();
    *users = out.release();
    return 1;
}

void db__role_free_users_80(tbs_dbid_t* users) {
    stg_array_free(users);
}
void db__role_free_users_54(tbs_dbid_t* users) {
    db__role_free_users_80(users);
}

DB_DEFINE_BUILDS(void, db__role_create_obj, (db_handle * h, tbs_dbid_t role), (h, role))
DB_DEFINE_BUILDS(int, db__role_delete_obj, (db_handle * h, tbs_dbid_t role), (h, role))
DB_DEFINE_BUILDS(void, db__role_next_objs,
                 (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int batch, tbs_dbid_t* out,
                  int* count),
                 (h, mtype, cursor, batch, out, count))
DB_DEFINE_BUILDS(void, db__role_add_ref, (db_handle * h, tbs_dbid_t role), (h, role))
DB_DEFINE_BUILDS(void, db__role_drop_ref, (db_handle * h, tbs_dbid_t role), (h, role))
DB_DEFINE_BUILDS(void, db__role_set_map,
                 (db_handle * h, tbs_dbid_t object, tbs_dbid_t role, const tbs_dbid_t* members,
                  int count),
                 (h, object, role, members, count))
DB_DEFINE_BUILDS(int, db__role_get_map,
                 (db_handle * h, tbs_dbid_t object, tbs_dbid_t role, tbs_dbid_t** members,
                  int* count),
                 (h, object, role, members, count))
DB_DEFINE_BUILDS(void, db__role_delete_map, (db_handle * h, tbs_dbid_t object, tbs_dbid_t role),
                 (h, object, role))
DB_DEFINE_BUILDS(void, db__role_next_map_entries,
                 (db_handle * h, tbs_dbid_t object, db_cursor** cursor, int batch,
                  tbs_dbid_t* objects, tbs_dbid_t* roles, int* count),
                 (h, object, cursor, batch, objects, roles, count))
DB_DEFINE_BUILDS(int, db__role_get_users,
                 (db_handle * h, tbs_dbid_t object, tbs_dbid_t role, tbs_dbid_t** users,
                  int* count),
                 (h, object, role, users, count))

namespace {

// The kind of roles in both schemas; a role still referred to is not
// deleted (15).
DB_REGISTER_KIND(db::schema80, QIB_MTYPE_ROLE, db::kind_create<db__role_create_obj_80>,
                 db::kind_delete<db__role_delete_obj_80>, db__role_next_objs_80);
DB_REGISTER_KIND(db::schema54, QIB_MTYPE_ROLE, db::kind_create<db__role_create_obj_54>,
                 db::kind_delete<db__role_delete_obj_54>, db__role_next_objs_54);

}  // namespace
