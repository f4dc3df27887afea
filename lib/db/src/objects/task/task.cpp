// Tasks and task links (schema 80: records 82 and 83; schema 54 has none).
#include "objects/task/task.h"

#include <algorithm>
#include <cstring>

#include "base/frame/module.h"
#include "engine/dbstatus.h"
#include "ks/stg.h"
#include "objects/obj/obj.h"
#include "objects/objlist/objlist.h"

namespace {

using S80 = db::schema80;
using task_rec = S80::task::record;
using link_rec = S80::task_link::record;

// Entries read per call by the listings that filter, when the batch is smaller.
constexpr int ELEM_SCAN_MIN = 256;
constexpr int TASK_SCAN_MIN = 128;
// Tasks unlinked per step when all links of an object go.
constexpr int REMOVE_BATCH = 32;

// Task record (24 bytes): own dbid @0 (unique key, from the non-object dbid
// sequence), name strid @8 (a shared NUL-terminated name; key with
// duplicates), kind @16, link count @20.
template <class S>
tbs_dbid_t create_task(db_handle* h, db_task_info_t* info) {
    task_rec rec{};
    rec.dbid = db__misc_gen_dbid<S>(h);
    rec.name = db__str_store_ascii_str<S>(h, info->name);
    rec.task_kind = info->kind;
    rec.refcount = 0;
    db::eng(h).fillnew(S::task::rec, &rec);
    info->dbid = rec.dbid;
    return rec.dbid;
}

// The link of the pair made current; false when there is none.
bool find_link(db::eng& e, tbs_dbid_t object, tbs_dbid_t task) {
    const S80::task_link::object_key_value k{object, task};
    return e.keyfind(S80::task_link::object_key, &k);
}

// Drops one link from the task's count; the last one deletes the task.
void drop_task_ref(db_handle* h, tbs_dbid_t task) {
    db::eng e(h);
    const task_rec rec = db::read_record<task_rec>(e, S80::task::dbid, task);
    const std::int32_t n = rec.refcount - 1;
    if (n < 0) DB_INTERNAL_ERROR();
    if (n > 0) {
        e.crwrite(S80::task::refcount, &n);
        return;
    }
    e.disdel();
    db__str_delete_str<S80>(h, rec.name);
}

// Scan state of the tasks of an object and of the objects of a task.
struct link_walk {
    tbs_dbid_t from;    // the object, or the task
    std::int32_t kind;  // tasks of an object: the kind kept, 0 any
    tbs_dbid_t last;    // the last task (object) handed out
};

// Scan state of the versions of an element: the last key (object, task)
// read and the last version handed out.
struct elem_walk {
    tbs_dbid_t elem;
    tbs_dbid_t last_object, last_task;
    tbs_dbid_t last_out;
};

// Scan state of the task listing; the pattern is the scan's own copy.
struct task_walk {
    std::int32_t kind;
    tbs_dbid_t last;
    char* pattern;
};

void close_task_walk(db_handle*, db_cursor** cursor) {
    stg_free(db_cursor_state<task_walk>(*cursor).pattern);
}

// The walk of key (from, x) from (from, last): f(x) for each entry of `from`
// until the batch is full (f answers whether it kept x).
template <class Key, class F>
void link_entries(db_handle* h, long key, db_cursor** cursor, int batch, int* count, F&& f) {
    link_walk& w = db_cursor_state<link_walk>(*cursor);
    db::eng e(h);
    const Key at{w.from, w.last};
    e.keyfind(key, &at);
    while (*count < batch) {
        Key k{};
        if (!e.keynext(key)) break;
        e.keyread(&k);
        const auto& [from, x] = k;
        if (from != w.from) break;
        if (f(e, x)) w.last = x;
    }
    if (*count < batch) db__cursor_close(h, cursor);
}

}  // namespace

template <class S>
tbs_dbid_t db__task_create_task(db_handle* h, db_task_info_t* info) {
    return create_task<S>(h, info);
}

template <class S>
tbs_dbid_t db__task_find_task(db_handle* h, int create, db_task_info_t* info) {
    tbs_dbid_t found = 0;
    db_strid_t name = db__str_find_ascii_str<S>(h, info->name);
    if (name != 0) {
        db::eng e(h);
        for (bool on = e.keyfind(S::task::name, &name); on; on = e.keynext(S::task::name)) {
            task_rec rec{};
            e.recread(&rec);
            if (rec.name != name) break;
            if (rec.task_kind == info->kind) {
                found = rec.dbid;
                break;
            }
        }
    }
    if (found == 0 && create != 0) return create_task<S>(h, info);
    info->dbid = found;
    return found;
}

// Link record (12 bytes): task @0, object @4, the object's element @8 when
// the object is a directory version, derived-object version or version,
// else 0.  Compound keys (object, task), (task, object) and, stored only for
// a nonzero element, (element, object, task).
template <class S>
void db__task_link_object(db_handle* h, tbs_dbid_t object, tbs_dbid_t task) {
    db::eng e(h);
    if (find_link(e, object, task)) return;
    tbs_dbid_t elem = 0;
    const qib_mtype_t mtype = db__obj_get_obj_mtype<S>(h, object);
    if (mtype == QIB_MTYPE_DIR_VERSION || mtype == QIB_MTYPE_DO_VERSION ||
        mtype == QIB_MTYPE_VERSION) {
        e.find_dbid(S::version::dbid, object);
        e.crread(S::version::elem, &elem);
    }
    // The count first: a task dbid without a task record fails the call
    // before any link is stored.
    db::rewrite_field<std::int32_t>(e, S::task::dbid, task, S::task::refcount,
                                    [](std::int32_t n) { return n + 1; });
    const link_rec rec{task, object, elem};
    e.fillnew(S::task_link::rec, &rec);
    if (elem != 0) e.keystore(S::task_link::elem_key);
}

template <class S>
void db__task_unlink_object(db_handle* h, tbs_dbid_t object, tbs_dbid_t task) {
    db::eng e(h);
    if (!find_link(e, object, task)) return;
    e.disdel();
    drop_task_ref(h, task);
}

template <class S>
void db__task_find_tasks_by_obj(db_handle* h, tbs_dbid_t object, std::int32_t kind,
                                db_cursor** cursor, int batch, tbs_dbid_t* out, int* count) {
    *count = 0;
    if (batch <= 0) return;
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, 0);
        db_cursor_state<link_walk>(*cursor) = {object, kind, 0};
    }
    const std::int32_t want = db_cursor_state<link_walk>(*cursor).kind;
    link_entries<typename S::task_link::object_key_value>(
        h, S::task_link::object_key, cursor, batch, count, [&](db::eng& e, tbs_dbid_t task) {
            if (want != 0) {
                std::int32_t k = 0;
                e.find_dbid(S::task::dbid, task);
                e.crread(S::task::task_kind, &k);
                // Back to the link for the next step of the key.
                find_link(e, db_cursor_state<link_walk>(*cursor).from, task);
                if (k != want) return false;
            }
            out[(*count)++] = task;
            return true;
        });
}

template <class S>
void db__task_find_objs_by_task(db_handle* h, tbs_dbid_t task, db_cursor** cursor, int batch,
                                tbs_dbid_t* out, int* count) {
    *count = 0;
    if (batch <= 0) return;
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, 0);
        db_cursor_state<link_walk>(*cursor) = {task, 0, 0};
    }
    link_entries<typename S::task_link::task_key_value>(h, S::task_link::task_key, cursor, batch,
                                                        count, [&](db::eng&, tbs_dbid_t object) {
                                                            out[(*count)++] = object;
                                                            return true;
                                                        });
}

template <class S>
void db__task_remove_all_from_obj(db_handle* h, tbs_dbid_t object) {
    tbs_dbid_t tasks[REMOVE_BATCH];
    db_scoped_cursor walk(h);  // closed also when an unlink fails
    do {
        int n = 0;
        db__task_find_tasks_by_obj<S>(h, object, 0, &walk.c, REMOVE_BATCH, tasks, &n);
        for (int i = 0; i < n; ++i) db__task_unlink_object<S>(h, object, tasks[i]);
    } while (walk.c != nullptr);
}

template <class S>
void db__task_find_vers_by_elem(db_handle* h, tbs_dbid_t elem, db_cursor** cursor, int batch,
                                tbs_dbid_t* out, int* count) {
    using L = typename S::task_link;
    *count = 0;
    if (batch <= 0) return;
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, 0);
        db_cursor_state<elem_walk>(*cursor) = {elem, 0, 0, 0};
    }
    elem_walk& w = db_cursor_state<elem_walk>(*cursor);
    db::eng e(h);
    const typename L::elem_key_value at{w.elem, w.last_object, w.last_task};
    e.keyfind(L::elem_key, &at);
    const int limit = std::max(batch, ELEM_SCAN_MIN);
    for (int read = 0; *count < batch && read < limit; ++read) {
        typename L::elem_key_value k{};
        if (!e.keynext(L::elem_key)) {
            db__cursor_close(h, cursor);
            return;
        }
        e.keyread(&k);
        if (k.elem != w.elem) {
            db__cursor_close(h, cursor);
            return;
        }
        w.last_object = k.object;
        w.last_task = k.task;
        if (k.object == w.last_out) continue;  // the version's further tasks
        out[(*count)++] = k.object;
        w.last_out = k.object;
    }
}

template <class S>
void db__task_next_tasks(db_handle* h, std::int32_t kind, const char* pattern, db_cursor** cursor,
                         int batch, tbs_dbid_t* out, int* count) {
    *count = 0;
    if (batch <= 0) return;
    if (*cursor == nullptr) {
        char* copy = nullptr;
        if (pattern != nullptr) {
            copy = static_cast<char*>(stg_malloc(std::strlen(pattern) + 1));
            if (copy == nullptr) DB_INTERNAL_ERROR();
            std::strcpy(copy, pattern);
        }
        *cursor = db__cursor_create(h, 0);
        (*cursor)->close = close_task_walk;
        db_cursor_state<task_walk>(*cursor) = {kind, 0, copy};
    }
    task_walk& w = db_cursor_state<task_walk>(*cursor);
    db::eng e(h);
    e.keyfind(S::task::dbid, &w.last);
    const int limit = std::max(batch, TASK_SCAN_MIN);
    for (int read = 0; *count < batch && read < limit; ++read) {
        if (!e.keynext(S::task::dbid)) {
            db__cursor_close(h, cursor);
            return;
        }
        task_rec rec{};
        e.recread(&rec);
        w.last = rec.dbid;
        if (w.kind != 0 && rec.task_kind != w.kind) continue;
        if (w.pattern != nullptr) {
            db_str_buf name;
            db__str_get_ascii_str<S>(h, rec.name, &name.p);
            // Back on the task key, which reading the name may have left.
            e.keyfind(S::task::dbid, &w.last);
            if (std::strstr(name.p, w.pattern) == nullptr) continue;
        }
        out[(*count)++] = rec.dbid;
    }
}

template <class S>
void db__task_get_task(db_handle* h, tbs_dbid_t task, db_task_info_t* info) {
    db::eng e(h);
    // A dbid without a task record is an engine failure here, never an
    // input-dbid miss.
    if (!e.keyfind(S::task::dbid, &task)) {
        db_status = DBS_NOTFOUND;
        db::engine_error(h);
    }
    task_rec rec{};
    e.recread(&rec);
    db__str_get_ascii_str<S>(h, rec.name, &info->name);
    info->dbid = rec.dbid;
    info->kind = rec.task_kind;
}

template <class S>
void db__task_free_task(db_task_info_t* info) {
    db__str_free_str_80(&info->name);
}

namespace {

// The schema-54 build of every task operation: refused.
template <class R, class... A>
R refused(db_handle* h, A...) {
    db::refuse(h);
}

}  // namespace

#define DB_TASK_BUILDS(ret, name, params, args)                                                    \
    template ret name<::db::schema80> params;                                                      \
    ret name##_80 params {                                                                         \
        return name<::db::schema80> args;                                                          \
    }                                                                                              \
    ret name##_54 params {                                                                         \
        return refused<ret> args;                                                                  \
    }

DB_TASK_BUILDS(tbs_dbid_t, db__task_create_task, (db_handle * h, db_task_info_t* info), (h, info))
DB_TASK_BUILDS(tbs_dbid_t, db__task_find_task, (db_handle * h, int create, db_task_info_t* info),
               (h, create, info))
DB_TASK_BUILDS(void, db__task_link_object, (db_handle * h, tbs_dbid_t object, tbs_dbid_t task),
               (h, object, task))
DB_TASK_BUILDS(void, db__task_unlink_object, (db_handle * h, tbs_dbid_t object, tbs_dbid_t task),
               (h, object, task))
DB_TASK_BUILDS(void, db__task_remove_all_from_obj, (db_handle * h, tbs_dbid_t object), (h, object))
DB_TASK_BUILDS(void, db__task_find_tasks_by_obj,
               (db_handle * h, tbs_dbid_t object, std::int32_t kind, db_cursor** cursor, int batch,
                tbs_dbid_t* out, int* count),
               (h, object, kind, cursor, batch, out, count))
DB_TASK_BUILDS(void, db__task_find_objs_by_task,
               (db_handle * h, tbs_dbid_t task, db_cursor** cursor, int batch, tbs_dbid_t* out,
                int* count),
               (h, task, cursor, batch, out, count))
DB_TASK_BUILDS(void, db__task_find_vers_by_elem,
               (db_handle * h, tbs_dbid_t elem, db_cursor** cursor, int batch, tbs_dbid_t* out,
                int* count),
               (h, elem, cursor, batch, out, count))
DB_TASK_BUILDS(void, db__task_next_tasks,
               (db_handle * h, std::int32_t kind, const char* pattern, db_cursor** cursor,
                int batch, tbs_dbid_t* out, int* count),
               (h, kind, pattern, cursor, batch, out, count))
DB_TASK_BUILDS(void, db__task_get_task, (db_handle * h, tbs_dbid_t task, db_task_info_t* info),
               (h, task, info))
DB_DEFINE_BUILDS(void, db__task_free_task, (db_task_info_t * info), (info))

namespace {

// The object layer's deletion removes the object's task links.
DB_REGISTER_OP(db::ext::task_remove_all_from_obj, db__task_remove_all_from_obj_80, nullptr);

}  // namespace
