// Process variables (schema 80: record 80, schema 54: record 62).
#include "activities/pvar/pvar.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "activities/activity/parent.h"
#include "base/frame/module.h"

namespace {

// Variable record (128 bytes): object dbid @0, name strid @8 (a shared
// NUL-terminated name; the record holds one reference), tail strid @16 (the
// value beyond its first 86 bytes, a shared string; 0 when the value fits),
// kind @24 (1 a plain value, 2 an object reference whose object name is the
// value), metatype word @28, value length without a NUL @32, the first 86
// bytes of the value @36.  Compound key (object, name strid).
template <class S>
using pvar_rec = typename S::pvar::record;

// Makes the variable current; false when the object has none of the name.
template <class S>
bool find_var(db::eng& e, tbs_dbid_t object, db_strid_t name) {
    typename S::pvar::name_key_value k{};
    k.object = object;
    k.name = name;
    return e.keyfind(S::pvar::name_key, &k);
}

// Deletes the current variable with its strings.
template <class S>
void delete_current(db_handle* h, db::eng& e) {
    pvar_rec<S> rec{};
    e.recread(&rec);
    e.disdel();
    db__str_delete_str<S>(h, rec.name);
    db__str_delete_str<S>(h, rec.tail);
}

template <class S>
char* value_of(db_handle* h, const pvar_rec<S>& rec) {
    return db__str_get_ovf_str<S>(h, rec.tail, rec.length, rec.head, DB_PVAR_INLINE);
}

// The object's variable of the name's string (0: a name never stored, which
// no object has) into the outputs; 0 when the object has none.
template <class S>
int read_var(db_handle* h, tbs_dbid_t object, db_strid_t name, std::int32_t* kind,
             std::int32_t* word, char** value) {
    if (name == 0) return 0;
    db::eng e(h);
    if (!find_var<S>(e, object, name)) return 0;
    pvar_rec<S> rec{};
    e.recread(&rec);
    *value = value_of<S>(h, rec);
    *kind = rec.pvar_kind;
    *word = rec.mtype;
    return 1;
}

}  // namespace

template <class S>
void db__process_delete_var(db_handle* h, tbs_dbid_t object, const char* name) {
    const db_strid_t n = db__str_find_ascii_str<S>(h, name);
    if (n == 0) return;
    db::eng e(h);
    if (find_var<S>(e, object, n)) delete_current<S>(h, e);
}

template <class S>
void db__process_set_var(db_handle* h, tbs_dbid_t object, const char* name, std::int32_t kind,
                         std::int32_t word, const char* value) {
    // A variable without a name could be neither read nor deleted by name.
    if (name == nullptr || name[0] == '\0') db::refuse(h);
    db__process_delete_var<S>(h, object, name);
    if (value == nullptr || value[0] == '\0') return;
    pvar_rec<S> rec{};
    rec.object = object;
    rec.name = db__str_store_ascii_str<S>(h, name);
    rec.pvar_kind = kind;
    rec.mtype = word;
    rec.length = static_cast<std::int32_t>(std::strlen(value));
    rec.tail = db__str_store_ovf_str<S>(h, value, rec.length, rec.head, DB_PVAR_INLINE);
    db::eng(h).fillnew(S::pvar::rec, &rec);
}

template <class S>
int db__process_get_var(db_handle* h, tbs_dbid_t object, const char* name, std::int32_t* kind,
                        std::int32_t* word, char** value) {
    *value = nullptr;
    *word = 0;
    return read_var<S>(h, object, db__str_find_ascii_str<S>(h, name), kind, word, value);
}

template <class S>
int db__process_inherited_get_var(db_handle* h, tbs_dbid_t object, const char* name,
                                  std::int32_t* kind, std::int32_t* word, char** value) {
    *value = nullptr;
    *word = 0;
    // The name's string once for every object of the climb.
    const db_strid_t n = db__str_find_ascii_str<S>(h, name);
    std::vector<tbs_dbid_t> climbed;
    while (object != 0) {
        if (read_var<S>(h, object, n, kind, word, value) != 0) return 1;
        climbed.push_back(object);
        db__activity_get_parent_activity<S>(h, object, &object);
        // Parent links that lead back would climb for ever.  Schema 80 shows
        // a root folder under itself when the well-known parent of root
        // folders is one: no object above has the variable.  A schema-54
        // chain cannot be set to loop; one that does is a broken store.
        if (std::find(climbed.begin(), climbed.end(), object) != climbed.end()) {
            if constexpr (S::schema == 80) return 0;
            DB_INTERNAL_ERROR();
        }
    }
    return 0;
}

template <class S>
void db__process_free_var(char** value) {
    db__str_free_str_80(value);
}

namespace {

// Scan state of the variable listing.
struct pvar_walk {
    tbs_dbid_t object;
    db_strid_t last;  // name strid of the variable handed out last, 0 at the start
};

}  // namespace

template <class S>
void db__process_next_vars(db_handle* h, tbs_dbid_t object, db_cursor** cursor, char** name,
                           std::int32_t* kind, std::int32_t* word, char** value) {
    *name = nullptr;
    *value = nullptr;
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, 0);
        db_cursor_state<pvar_walk>(*cursor) = {object, 0};
    }
    pvar_walk& w = db_cursor_state<pvar_walk>(*cursor);
    db::eng e(h);
    find_var<S>(e, w.object, w.last);
    pvar_rec<S> rec{};
    if (e.keynext(S::pvar::name_key)) e.recread(&rec);
    if (rec.object != w.object || rec.name == 0) {
        *kind = 0;
        *word = 0;
        db__cursor_close(h, cursor);
        return;
    }
    w.last = rec.name;
    db_str_buf n;
    db__str_get_ascii_str<S>(h, rec.name, &n.p);
    *value = value_of<S>(h, rec);
    *name = n.release();
    *kind = rec.pvar_kind;
    *word = rec.mtype;
}

template <class S>
void db__process_free_next_vars(char** name, char** value) {
    db__str_free_str_80(name);
    db__str_free_str_80(value);
}

template <class S>
void db__process_delete_var_all(db_handle* h, tbs_dbid_t object) {
    db::eng e(h);
    for (;;) {
        // From the object's first key each time: deleting moves the key's position.
        find_var<S>(e, object, 0);
        if (!e.keynext(S::pvar::name_key)) return;
        tbs_dbid_t owner = 0;
        e.crread(S::pvar::object, &owner);
        if (owner != object) return;
        delete_current<S>(h, e);
    }
}

DB_DEFINE_BUILDS(void, db__process_set_var,
                 (db_handle * h, tbs_dbid_t object, const char* name, std::int32_t kind,
                  std::int32_t word, const char* value),
                 (h, object, name, kind, word, value))
DB_DEFINE_BUILDS(int, db__process_get_var,
                 (db_handle * h, tbs_dbid_t object, const char* name, std::int32_t* kind,
                  std::int32_t* word, char** value),
                 (h, object, name, kind, word, value))
DB_DEFINE_BUILDS(int, db__process_inherited_get_var,
                 (db_handle * h, tbs_dbid_t object, const char* name, std::int32_t* kind,
                  std::int32_t* word, char** value),
                 (h, object, name, kind, word, value))
DB_DEFINE_BUILDS(void, db__process_free_var, (char** value), (value))
DB_DEFINE_BUILDS(void, db__process_next_vars,
                 (db_handle * h, tbs_dbid_t object, db_cursor** cursor, char** name,
                  std::int32_t* kind, std::int32_t* word, char** value),
                 (h, object, cursor, name, kind, word, value))
DB_DEFINE_BUILDS(void, db__process_free_next_vars, (char** name, char** value), (name, value))
DB_DEFINE_BUILDS(void, db__process_delete_var, (db_handle * h, tbs_dbid_t object, const char* name),
                 (h, object, name))
DB_DEFINE_BUILDS(void, db__process_delete_var_all, (db_handle * h, tbs_dbid_t object), (h, object))
