// Public calls on derived objects (their records, names, storage and
// scans) and on their link counts in lock area 2.
#include <vector>

#include "base/frame/frame.h"
#include "db/db_meta.h"
#include "names/derived/derived.h"
#include "names/linkcount/linkcount.h"
#include "tbs/log.h"

namespace {

// Reaches derived objects and their link counts through one pattern: each entry point hands
// db::call or db::scan_call a call spec and a generic lambda, and the type of the lambda's
// argument s selects the schema's version of the record function. Object ids go in the braced
// list, while pointers and counts are checked inside the lambda before the record function runs.
// Scans keep their place in the caller's token, which the lambda sees as a cursor. The link count
// calls are keyed by oid and uuid instead of ids, and their specs name DB_AREA_DO_LINKS.
constexpr db::call_spec lc_update(const char* name) {
    return db::update_call(name, DB_AREA_DO_LINKS);
}
// Every link count call that only reads gets its spec here, so that it names the same area as the
// updates made through lc_update.
constexpr db::call_spec lc_read(const char* name) {
    return db::read_call(name, DB_AREA_DO_LINKS);
}

// Takes const void* so that it serves oids and view uuids alike. Only the pointer is looked at,
// not the value behind it. Callers use the pointer straight afterwards, so they rely on db::refuse
// not returning.
void require_oid(const db_handle* h, const void* p) {
    if (p == nullptr) db::refuse(h);
}

}  // namespace

int db_do_set_info(db_handle* h, tbs_dbid_t dobj, const tbs_dbid_t* dirs, const char* const* names,
                   int count, int storage_kind, tbs_dbid_t storage, tbs_dbid_t view,
                   tbs_dbid_t cr) {
    return db::call(h, db::update_call("db_do_set_info"), {dobj, storage, view, cr}, [&](auto s) {
        // The directory ids come as an array and cannot join the single ids in the braced list, so
        // they are checked here, before anything is handed to the record layer. An empty list or a
        // null array skips the check.
        if (count > 0 && dirs != nullptr) db__err_input_dbid_array(dirs, count);
        db__do_set_info<decltype(s)>(h, dobj, dirs, names, count, storage_kind, storage, view, cr);
        return DB_OK;
    });
}

int db_do_move(db_handle* h, tbs_dbid_t dobj, int storage_kind, tbs_dbid_t storage,
               tbs_dbid_t view) {
    return db::call(h, db::update_call("db_do_move"), {dobj, storage}, [&](auto s) {
        db__do_move_do<decltype(s)>(h, dobj, storage_kind, storage, view);
        return DB_OK;
    });
}

// The lists come back through dirs and names as pointers to arrays. The caller gives them back
// with db_do_free_info, which needs the same count.
int db_do_get_info(db_handle* h, tbs_dbid_t dobj, tbs_dbid_t** dirs, char*** names, int* count,
                   int* storage_kind, tbs_dbid_t* storage, tbs_dbid_t* view, tbs_dbid_t* cr) {
    return db::call(h, db::read_call("db_do_get_info"), {dobj}, [&](auto s) {
        db__do_get_info<decltype(s)>(h, dobj, dirs, names, count, storage_kind, storage, view, cr);
        return DB_OK;
    });
}

int db_do_free_info(db_handle* h, tbs_dbid_t* dirs, char** names, int count) {
    return db::call(h, db::plain_call("db_do_free_info"), {}, [&](auto s) {
        // Schema 80 has its own release routine and every other schema takes the 54 one. Lists
        // must therefore go back through a handle of the same schema as the one that filled them.
        if constexpr (decltype(s)::schema == 80)
            db__do_free_do_info_80(dirs, names, db::list_count(count));
        else
            db__do_free_do_info_54(dirs, names, db::list_count(count));
        return DB_OK;
    });
}

// The token carries the scan from one call to the next. Each step fills at most batch entries of
// dos and puts the number in *count.
int db_do_next_named_dos(db_handle* h, std::uint32_t* token, tbs_dbid_t dir_elem, const char* name,
                         int batch, tbs_dbid_t* dos, int* count) {
    return db::scan_call(h, db::read_call("db_do_next_named_dos"), token, batch, count, {dir_elem},
                         [&](auto s, db_cursor** c) {
                             db__do_next_named_dos<decltype(s)>(h, dir_elem, name, c, batch, dos,
                                                                count);
                         });
}

// Hands out one object per call: the scan runs with a batch of 1, and the caller gets a single id
// instead of an array and a count.
int db_next_shopping_dos(db_handle* h, tbs_dbid_t dir_elem, const char* name, std::uint32_t word1,
                         std::uint32_t word2, std::uint32_t* token, const tbs_cr_dep_hash_t* pairs,
                         int npairs, tbs_dbid_t* dobj) {
    int count = 0;
    tbs_dbid_t found = 0;
    const int r =
        db::scan_call(h, db::read_call("db_next_shopping_dos"), token, 1, &count, {dir_elem},
                      [&](auto s, db_cursor** c) {
                          const int n = db::list_count(npairs);
                          // The name is needed on every step, not just the first. A null pairs is
                          // accepted as long as there are no pairs.
                          if (name == nullptr || (n > 0 && pairs == nullptr)) db::refuse(h);
                          db__do_next_shopping_dos<decltype(s)>(h, dir_elem, name, word1, word2, c,
                                                                pairs, n, 1, &found, &count);
                      });
    // *dobj is written only when the step succeeded and gave an object. At the end of the scan it
    // keeps its old value, so callers must go by the return code.
    if (r == DB_OK && count == 1) *dobj = found;
    return r;
}

int db_view_next_dos(db_handle* h, tbs_dbid_t view, std::uint32_t* token, int batch,
                     tbs_dbid_t* dos, int* count) {
    return db::scan_call(h, db::read_call("db_view_next_dos"), token, batch, count, {view},
                         [&](auto s, db_cursor** c) {
                             // The storage scan does the work, with the view as its key and 0 as
                             // the argument after it.
                             db__do_next_storage_dos<decltype(s)>(h, view, 0, c, batch, dos, count);
                         });
}

// Works in two passes: the record layer fills a flat array with three words per oid, then each
// finished entry is completed with a storage kind from its object's record. Only the first *done
// entries are written.
int db_do_containers(db_handle* h, const tbs_oid_t* oids, int n, db_do_container_t* entries,
                     int size, char* buffer, int* used, int* done) {
    return db::call(h, db::read_call("db_do_containers"), {}, [&](auto s) {
        using S = decltype(s);
        db::require_buffer(h, buffer, size);
        const int total = db::list_count(n);
        // Three words per oid and three to spare, so two oids give 9 words and none still give 3,
        // which keeps words.data() usable for an empty list. The cast comes first so that the
        // product is not computed in int.
        std::vector<tbs_dbid_t> words(static_cast<std::size_t>(total) * 3 + 3);
        db__do_containers<S>(h, oids, total, words.data(), size, buffer, used, done);
        // The record layer gives the container; the callers want the
        // storage kind, which the derived object's record holds.
        for (int i = 0; i < *done; ++i) {
            db_do_container_t& e = entries[i];
            // The middle word is dropped and a 0 put in its place until the record is read. Entry
            // 1, for instance, takes words[3] and words[5].
            e = {words[3 * i], 0, words[3 * i + 2]};
            // An entry with dobj 0 has no record to read and keeps storage kind 0. For the others,
            // the null arguments leave out every output but the kind.
            if (e.dobj != 0)
                db__do_get_info<S>(h, e.dobj, nullptr, nullptr, nullptr, &e.storage_kind, nullptr,
                                   nullptr, nullptr);
        }
        return DB_OK;
    });
}

// ---- Link counts -------------------------------------------------------------------------------

int db_do_lc_create(db_handle* h, const tbs_oid_t* dobj) {
    // The object is named by oid and not by database id, so the braced list is empty and the
    // pointer is checked by hand.
    return db::call(h, lc_update("db_do_lc_create"), {}, [&](auto s) {
        require_oid(h, dobj);
        db__do_create_link_count<decltype(s)>(h, dobj);
        return DB_OK;
    });
}

int db_do_lc_delete(db_handle* h, const tbs_oid_t* dobj) {
    return db::call(h, lc_update("db_do_lc_delete"), {}, [&](auto s) {
        require_oid(h, dobj);
        // The record function returns zero when it had nothing to delete, and the caller sees that
        // as DB_NOT_FOUND.
        return db__do_delete_link_count<decltype(s)>(h, dobj) != 0 ? DB_OK : DB_NOT_FOUND;
    });
}

int db_do_lc_update(db_handle* h, const tbs_oid_t* dobj, const tbs_uuid_t* view, int change) {
    return db::call(h, lc_update("db_do_lc_update"), {}, [&](auto s) {
        require_oid(h, dobj);
        require_oid(h, view);
        return db__do_update_link_count<decltype(s)>(h, dobj, view, change) != 0 ? DB_OK
                                                                                 : DB_NOT_FOUND;
    });
}

// Runs in two passes, one that checks every entry and one that applies them. With changes of +1
// and 2, the 2 is refused before the +1 has touched a count.
int db_do_lc_update_batch(db_handle* h, const tbs_oid_t* dobjs, const tbs_uuid_t* view,
                          const int* changes, int n) {
    return db::call(h, lc_update("db_do_lc_update_batch"), {}, [&](auto s) {
        const int total = db::list_count(n);
        require_oid(h, view);
        // Null arrays are accepted for an empty batch, but the view is required even then.
        if (total > 0 && (dobjs == nullptr || changes == nullptr)) db::refuse(h);
        // What an entry would be refused for is refused before the first
        // entry is applied: a change other than +1 or -1, a +1 that would
        // make the null oid's record.
        const tbs_oid_t nil{};
        for (int i = 0; i < total; ++i) {
            // A -1 on the null oid passes this check, since only a +1 could make a record for it.
            if ((changes[i] != 1 && changes[i] != -1) ||
                (changes[i] == 1 && tbs_oid_eq(&dobjs[i], &nil) != 0))
                db::refuse(h);
        }
        int result = DB_OK;
        for (int i = 0; i < total; ++i) {
            // A miss does not stop the loop. If the second of three entries is not found, the
            // first and third are still applied and the call returns DB_NOT_FOUND.
            if (db__do_update_link_count<decltype(s)>(h, &dobjs[i], view, changes[i]) == 0)
                result = DB_NOT_FOUND;
        }
        return result;
    });
}

int db_do_lc_get(db_handle* h, const tbs_oid_t* dobj, std::int32_t* total) {
    return db::call(h, lc_read("db_do_lc_get"), {}, [&](auto s) {
        require_oid(h, dobj);
        return db__do_get_link_count<decltype(s)>(h, dobj, total) != 0 ? DB_OK : DB_NOT_FOUND;
    });
}

// Reads one count, for the one object and view given, and repeats it in every slot. With n of 3
// and a count of 2, counts receives 2, 2, 2 and *number is 3.
int db_do_get_view_link_counts(db_handle* h, const tbs_uuid_t* view, const tbs_oid_t* dobj, int n,
                               std::int32_t* counts, int* number) {
    return db::call(h, lc_read("db_do_get_view_link_counts"), {}, [&](auto s) {
        require_oid(h, dobj);
        require_oid(h, view);
        const int total = db::list_count(n);
        // Starts at 0, which is what goes out if the lookup leaves it alone. This call has no
        // DB_NOT_FOUND of its own.
        std::int32_t count = 0;
        db__do_link_count_view<decltype(s)>(h, dobj, view, &count);
        *number = total;
        for (int i = 0; i < total; ++i) counts[i] = count;
        return DB_OK;
    });
}

int db_do_lc_all_next_views(db_handle* h, std::uint32_t* token, int batch, tbs_uuid_t* views,
                            int* count) {
    return db::scan_call(
        h, lc_read("db_do_lc_all_next_views"), token, batch, count, {}, [&](auto s, db_cursor** c) {
            db__do_all_next_link_count_views<decltype(s)>(h, c, batch, views, count);
        });
}

int db_do_lc_next_views(db_handle* h, const tbs_oid_t* dobj, std::uint32_t* token, int batch,
                        tbs_uuid_t* views, std::int32_t* counts, int* count) {
    return db::scan_call(
        h, lc_read("db_do_lc_next_views"), token, batch, count, {}, [&](auto s, db_cursor** c) {
            // A null cursor means the scan is just starting, and only then must the oid be there.
            // Later steps go on from the cursor, so the caller may pass null.
            if (*c == nullptr) require_oid(h, dobj);
            db__do_next_link_count_views<decltype(s)>(h, dobj, c, batch, views, counts, count);
        });
}

int db_do_lc_next_link_counts(db_handle* h, std::int32_t largest, std::uint32_t* token, int batch,
                              tbs_oid_t* dobjs, std::int32_t* totals, int* count) {
    return db::scan_call(h, lc_read("db_do_lc_next_link_counts"), token, batch, count, {},
                         [&](auto s, db_cursor** c) {
                             db__do_next_link_counts<decltype(s)>(h, largest, c, batch, dobjs,
                                                                  totals, count);
                         });
}

int db_do_lc_next_view_link_counts(db_handle* h, const tbs_uuid_t* view, std::uint32_t* token,
                                   int batch, tbs_oid_t* dobjs, std::int32_t* counts, int* count) {
    return db::scan_call(h, lc_read("db_do_lc_next_view_link_counts"), token, batch, count, {},
                         [&](auto s, db_cursor** c) {
                             // As in db_do_lc_next_views, the key is demanded on the first step
                             // only.
                             if (*c == nullptr) require_oid(h, view);
                             db__do_next_view_link_counts<decltype(s)>(h, view, c, batch, dobjs,
                                                                       counts, count);
                         });
}
