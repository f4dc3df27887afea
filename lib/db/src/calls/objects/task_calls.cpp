// Public calls on the pending object types of a load and on tasks with
// their links to objects.
#include <vector>

#include "base/core/engine_call.h"
#include "base/frame/frame.h"
#include "db/db_admin.h"
#include "objects/objlist/objlist.h"
#include "objects/task/task.h"

namespace {

// Builds the internal record around the caller's text without copying it. The record is therefore
// good only while the caller's entry keeps that text, and releasing its name releases the
// caller's.
db_task_info_t to_record(const qib_task_info_t& t) {
    return {t.dbid, static_cast<std::int32_t>(t.type), t.text};
}

// An entry named by name and type needs its name.
void require_task_name(const db_handle* h, const qib_task_info_t& t) {
    // A dbid takes precedence: {12, null text} passes, and so does {0, "x"}, but {0, null text}
    // identifies nothing and is refused.
    if (t.dbid == 0 && t.text == nullptr) db::refuse(h);
}

// Serves both public free calls and the clean-up in task_infos. A null array does nothing, nor
// does a count of 0 or less. Only the names are released; dbid and type stay in the entries.
template <class S>
void free_infos(int count, qib_task_info_t* tasks) {
    if (tasks == nullptr) return;
    for (int i = 0; i < count; ++i) {
        db_task_info_t info = to_record(tasks[i]);
        db__task_free_task<S>(&info);
        // The release acted on a temporary record, so the caller's own pointer must be cleared
        // here.
        tasks[i].text = nullptr;
    }
}

// One batch of task dbids through `next`, then each task read into the
// caller's infos.  A read that fails part way frees the names read so far:
// the caller frees nothing after a failure.
template <class S, class F>
void task_infos(db_handle* h, int batch, qib_task_info_t* out, int* count, F&& next) {
    if (out == nullptr) db::refuse(h);
    // Room for a full batch, as next is told to fetch up to that many dbids. They are kept apart
    // from the caller's entries, which are filled one by one below.
    std::vector<tbs_dbid_t> dbids(static_cast<std::size_t>(batch));
    int n = 0;
    next(dbids.data(), &n);
    // Releases the names already handed out if a later read leaves this function early. The
    // destructor runs on every way out, so the count of entries read decides whether it does
    // anything.
    struct partial {
        qib_task_info_t* out;
        int read = 0;
        ~partial() { free_infos<S>(read, out); }
    } names{out};
    for (int i = 0; i < n; ++i) {
        db_task_info_t info{};
        db__task_get_task<S>(h, dbids[static_cast<std::size_t>(i)], &info);
        out[i] = {info.dbid, static_cast<qib_task_type_t>(info.kind), info.name};
        // Raised only after the entry is filled, so the clean-up touches completed entries alone.
        // If five tasks are found and the read at i = 2 fails, read is 2 and entries 0 and 1 are
        // released.
        names.read = i + 1;
    }
    // All reads succeeded, so the names now belong to the caller. Without this reset the
    // destructor would release them on the normal way out too.
    names.read = 0;
    *count = n;
}

// Runs body(schema80 tag) on schema 80; a schema-54 qib has no tasks:
// refused.  The body is generic so that nothing of it is built for 54.
template <class S, class F>
auto schema80_only(db_handle* h, F&& body) -> decltype(body(db::schema80{})) {
    // Chosen at compile time, as the body calls functions that are built for schema 80. The return
    // type is taken from the body's schema 80 form, so both branches share one signature.
    if constexpr (S::schema == 80) {
        return body(db::schema80{});
    } else {
        db::refuse(h);
    }
}

}  // namespace

// Works on oids throughout, so no dbid is passed to the call. Each schema has its own function for
// the store, picked at compile time from the tag.
int db_obj_type_set_type(db_handle* h, const tbs_oid_t* object, const tbs_oid_t* type) {
    return db::call(h, db::update_call("db_obj_type_set_type"), {}, [&](auto s) {
        if (object == nullptr || type == nullptr) db::refuse(h);
        if constexpr (decltype(s)::schema == 80) {
            db__obj_type_set_type_80(h, object, type);
        } else {
            db__obj_type_set_type_54(h, object, type);
        }
        return DB_OK;
    });
}

// Entered through update_call although it hands a value back, because the entry is removed as it
// is read. A repeated call can therefore not count on the same answer.
int db_obj_type_get_and_rm_type(db_handle* h, const tbs_oid_t* object, tbs_oid_t* type) {
    return db::call(h, db::update_call("db_obj_type_get_and_rm_type"), {}, [&](auto s) {
        if (object == nullptr || type == nullptr) db::refuse(h);
        if constexpr (decltype(s)::schema == 80) {
            db__obj_type_get_and_rm_type_80(h, object, type);
        } else {
            db__obj_type_get_and_rm_type_54(h, object, type);
        }
        return DB_OK;
    });
}

// Links a list of tasks to an object in a fixed order: check every entry, drop the old links if
// asked, then find and link each task. Tasks given by name get their dbid written back into the
// caller's entry.
int db_obj_tasks_associate(db_handle* h, tbs_dbid_t obj, int remove_first, int count,
                           qib_task_info_t* tasks) {
    return db::call(h, db::update_call("db_obj_tasks_associate"), {obj}, [&](auto s) {
        return schema80_only<decltype(s)>(h, [&](auto s80) -> int {
            using S = decltype(s80);
            const int n = db::list_count(count);
            if (n > 0 && tasks == nullptr) db::refuse(h);
            // Run over the whole list first, so an entry without dbid and name is refused before
            // the links of earlier entries are made.
            for (int i = 0; i < n; ++i) require_task_name(h, tasks[i]);
            // Every task given by dbid must exist before any link goes or
            // comes: one that does not fails the call (message 103) with
            // nothing changed.
            db::eng e(h);
            for (int i = 0; i < n; ++i) {
                if (tasks[i].dbid != 0) e.find_dbid(S::task::dbid, tasks[i].dbid);
            }
            // Stands after the checks, so that a bad entry does not cost the object its old links,
            // and before the linking, so that the new links are not removed again.
            if (remove_first != 0) db__task_remove_all_from_obj<S>(h, obj);
            for (int i = 0; i < n; ++i) {
                if (tasks[i].dbid == 0) {
                    db_task_info_t info = to_record(tasks[i]);
                    // The 1 sets this look-up apart from those that pass 0: its result is linked
                    // without a test for 0, while the others test it. An entry {0, "x"} that comes
                    // back as 12 is linked as 12.
                    tasks[i].dbid = db__task_find_task<S>(h, 1, &info);
                }
                db__task_link_object<S>(h, obj, tasks[i].dbid);
            }
            return DB_OK;
        });
    });
}

int db_obj_task_remove(db_handle* h, tbs_dbid_t obj, int all, qib_task_info_t* task) {
    return db::call(h, db::update_call("db_obj_task_remove"), {obj}, [&](auto s) {
        return schema80_only<decltype(s)>(h, [&](auto s80) -> int {
            using S = decltype(s80);
            // When all links are to go, task is not looked at and may be null; the checks on it
            // follow only for a single removal.
            if (all != 0) {
                db__task_remove_all_from_obj<S>(h, obj);
                return DB_OK;
            }
            if (task == nullptr) db::refuse(h);
            require_task_name(h, *task);
            if (task->dbid == 0) {
                db_task_info_t info = to_record(*task);
                // The dbid found is written into the caller's entry, and stays 0 if no task has
                // that name and type.
                task->dbid = db__task_find_task<S>(h, 0, &info);
            }
            // A name without a task has no link to remove, so the call answers DB_OK instead of
            // reporting it missing.
            if (task->dbid != 0) db__task_unlink_object<S>(h, obj, task->dbid);
            return DB_OK;
        });
    });
}

// Lists an object's tasks of one type, a batch at a time. The entries carry names that belong to
// the caller afterwards and go back through db_obj_free_tasks.
int db_obj_get_tasks(db_handle* h, tbs_dbid_t obj, qib_task_type_t type, std::uint32_t* token,
                     int batch, qib_task_info_t* tasks, int* count) {
    return db::scan_call(
        h, db::read_call("db_obj_get_tasks"), token, batch, count, {obj},
        [&](auto s, db_cursor** c) {
            schema80_only<decltype(s)>(h, [&](auto s80) {
                using S = decltype(s80);
                db__err_input_dbids({obj});
                // The inner function fetches only dbids, into a buffer that task_infos owns;
                // task_infos then reads each task into the caller's array and sets the count.
                task_infos<S>(h, batch, tasks, count, [&](tbs_dbid_t* out, int* n) {
                    db__task_find_tasks_by_obj<S>(h, obj, static_cast<std::int32_t>(type), c, batch,
                                                  out, n);
                });
            });
        });
}

int db_obj_free_tasks(db_handle* h, int count, qib_task_info_t* tasks) {
    return db::call(h, db::free_call("db_obj_free_tasks"), {}, [&](auto s) {
        // Not wrapped in schema80_only, unlike the calls that read or link tasks, so releasing an
        // array is not refused on a schema 54 qib.
        free_infos<decltype(s)>(count, tasks);
        return DB_OK;
    });
}

// Lists the objects linked to one task, given by dbid or by name and type. The dbid found is kept
// in the caller's entry, so the next batch with the same entry skips the search by name.
int db_task_get_objs(db_handle* h, qib_task_info_t* task, std::uint32_t* token, int batch,
                     tbs_dbid_t* objs, int* count) {
    return db::scan_call(
        h, db::read_call("db_task_get_objs"), token, batch, count, {}, [&](auto s, db_cursor** c) {
            schema80_only<decltype(s)>(h, [&](auto s80) {
                using S = decltype(s80);
                if (task == nullptr) db::refuse(h);
                require_task_name(h, *task);
                if (task->dbid == 0) {
                    db_task_info_t info = to_record(*task);
                    task->dbid = db__task_find_task<S>(h, 0, &info);
                }
                if (task->dbid == 0) {
                    // An unknown name is not an error here. Closing the cursor ends the scan, and
                    // returning avoids a search for objects by dbid 0.
                    db__cursor_close(h, c);
                    return;
                }
                db__task_find_objs_by_task<S>(h, task->dbid, c, batch, objs, count);
            });
        });
}

int db_task_find_vers_by_elem(db_handle* h, tbs_dbid_t elem, std::uint32_t* token, int batch,
                              tbs_dbid_t* versions, int* count) {
    return db::scan_call(h, db::read_call("db_task_find_vers_by_elem"), token, batch, count, {elem},
                         [&](auto s, db_cursor** c) {
                             schema80_only<decltype(s)>(h, [&](auto s80) {
                                 db__err_input_dbids({elem});
                                 db__task_find_vers_by_elem<decltype(s80)>(h, elem, c, batch,
                                                                           versions, count);
                             });
                         });
}

int db_task_next_tasks(db_handle* h, qib_task_type_t type, const char* pattern,
                       std::uint32_t* token, int batch, qib_task_info_t* tasks, int* count) {
    return db::scan_call(h, db::read_call("db_task_next_tasks"), token, batch, count, {},
                         [&](auto s, db_cursor** c) {
                             schema80_only<decltype(s)>(h, [&](auto s80) {
                                 using S = decltype(s80);
                                 // Shares task_infos with db_obj_get_tasks; only the source of the
                                 // dbids differs, here the type and the pattern. The names
                                 // obtained have to be released in the same way.
                                 task_infos<S>(
                                     h, batch, tasks, count, [&](tbs_dbid_t* out, int* n) {
                                         db__task_next_tasks<S>(h, static_cast<std::int32_t>(type),
                                                                pattern, c, batch, out, n);
                                     });
                             });
                         });
}

// Does the same work as db_obj_free_tasks under its own call name, so an array from either listing
// can be released by either call.
int db_task_free_tasks(db_handle* h, int count, qib_task_info_t* tasks) {
    return db::call(h, db::free_call("db_task_free_tasks"), {}, [&](auto s) {
        free_infos<decltype(s)>(count, tasks);
        return DB_OK;
    });
}
