// The derived-object scans: by name in a directory element, all of a
// directory element, the reuse candidates among those with a name, and
// those named directly under a sub-path.
#include <algorithm>
#include <cstring>
#include <new>

#include "db/db_meta.h"
#include "do_internal.h"
#include "ks/fileutl.h"
#include "qib/limits.h"
#include "qib/map_db.h"
#include "qib/ob.h"
#include "tbs/status.h"

namespace {

// Lists the derived objects of a directory element in batches, with a cursor record that the
// caller keeps between calls. Three of the scans leave the cursor protocol to cursor_batch and
// differ only in the database call they make. do_next_dos_in_junk_dir runs the protocol itself,
// because it filters what the database returns and may need several database batches to fill one
// of the caller's. Each scan first requires its starting object to have the meta-type in
// DIR_ELEMENT.
constexpr const char* source = "lib/qib/src/do/do_scan.cpp";
constexpr qib_info::mtypes DIR_ELEMENT{2};

// A null name selects all objects of the directory element. do_next_dos_in_dir relies on that,
// while do_next_named_dos refuses null so that a missing name does not turn into a full scan.
tbs_status_t named(const char* op, qibinfo* qibh, tbs_dbid_t dir_elem, const char* name,
                   qib_cursor_h_t* cursor, int max, tbs_dbid_t* dos, int* count) {
    const int n_max = std::min(max, static_cast<int>(QIB_BATCH_MAX));
    return qib_info::cursor_batch(
        qibh, DO_SUBSYS, op, source, dir_elem, &DIR_ELEMENT, cursor, max, dos, count,
        [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
            return db_do_next_named_dos(dbh, token, dir_elem, name, n_max, dos, n);
        });
}

// A name directly under the sub-path (of length len): "<sub>/<leaf>"
// with no separator in the leaf; under the empty sub-path, a name with no
// separator after its first character.
bool directly_under(const char* name, const char* sub, std::size_t len) {
    // The search starts at the second character, so a leading separator does not count: "/a" is
    // taken, "/a/b" and "a/b" are not. The empty name is tested first because name + 1 would lie
    // past its terminator.
    if (len == 0) return name[0] == '\0' || fileutl_find_pname_sep_left(name + 1) == nullptr;
    // With the sub-path "/x", "/x/a" is taken, "/xy/a" fails because its third character is no
    // separator, and "/x/a/b" fails on the separator in its leaf. name[len] can be read because
    // the first len characters have just matched.
    if (std::strncmp(name, sub, len) != 0 || name[len] != '/') return false;
    return fileutl_find_pname_sep_left(name + len + 1) == nullptr;
}

// Frees the record, counts it off and clears the variable.
void drop(qibinfo* qibh, qib_cursor_h_t* cursor) {
    // The counterpart of map_new_open_cursor: a record that was counted on creation must be
    // counted off exactly once.
    delete *cursor;
    *cursor = nullptr;
    map_removed_open_cursor(qibh);
}

}  // namespace

tbs_status_t do_next_named_dos(qibinfo* qibh, tbs_dbid_t dir_elem, const char* name,
                               qib_cursor_h_t* cursor, int max, tbs_dbid_t* dos, int* count) {
    if (name == nullptr) {
        qib_info::called(DO_SUBSYS, "do_next_named_dos");
        if (count != nullptr) *count = 0;
        return qib_query::bad_args(DO_SUBSYS, "do_next_named_dos", source, __LINE__,
                                   TBS_ST_EINVAL);
    }
    return named("do_next_named_dos", qibh, dir_elem, name, cursor, max, dos, count);
}

tbs_status_t do_next_dos_in_dir(qibinfo* qibh, tbs_dbid_t dir_elem, qib_cursor_h_t* cursor,
                                int max, tbs_dbid_t* dos, int* count) {
    return named("do_next_dos_in_dir", qibh, dir_elem, nullptr, cursor, max, dos, count);
}

tbs_status_t do_next_named_hash_do(qibinfo* qibh, tbs_dbid_t dir_elem, const char* name,
                                   std::uint32_t word1, std::uint32_t word2,
                                   const tbs_cr_dep_hash_t* pairs, int npairs,
                                   qib_cursor_h_t* cursor, tbs_dbid_t* dobj) {
    if (name == nullptr || dobj == nullptr || npairs < 0 || (npairs > 0 && pairs == nullptr)) {
        qib_info::called(DO_SUBSYS, "do_next_named_hash_do");
        return qib_query::bad_args(DO_SUBSYS, "do_next_named_hash_do", source, __LINE__,
                                   TBS_ST_EINVAL);
    }
    // One candidate per call, the record released in the call in which the
    // database closes its cursor: the batch protocol with batches of one
    // that are never the last.
    int got = 0;
    const tbs_status_t st = qib_info::cursor_batch(
        qibh, DO_SUBSYS, "do_next_named_hash_do", source, dir_elem, &DIR_ELEMENT, cursor, 1, dobj,
        &got, [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
            tbs_dbid_t found = 0;
            const int r = db_next_shopping_dos(dbh, dir_elem, name, word1, word2, token, pairs,
                                               npairs, &found);
            // A token of 0 after the call means that the database has closed its cursor, so found
            // is not taken as a candidate even though the result is OK.
            if (r == DB_OK && *token != 0) {
                *dobj = found;
                *n = 1;
            } else {
                *n = 0;
            }
            return r;
        });
    // The lambda may have stored a candidate before a later step failed, so it is cleared here.
    if (st != TBS_STATUS_OK) *dobj = 0;
    return st;
}

// Reads all objects of the directory element and keeps those with a name directly under sub_path.
// A call may return fewer than max, or even none, while more are still to come. The scan is over
// when *cursor is null after the call, not when the count is 0.
tbs_status_t do_next_dos_in_junk_dir(qibinfo* qibh, tbs_dbid_t dir_elem, const char* sub_path,
                                     qib_cursor_h_t* cursor, int max, tbs_dbid_t* dos,
                                     int* count) {
    constexpr const char* op = "do_next_dos_in_junk_dir";
    qib_info::called(DO_SUBSYS, op);
    if (sub_path == nullptr || cursor == nullptr || count == nullptr || max <= 0 ||
        dos == nullptr) {
        if (count != nullptr) *count = 0;
        return qib_query::bad_args(DO_SUBSYS, op, source, __LINE__, TBS_ST_EINVAL);
    }
    // The previous call delivered the last objects and marked the record. This call only releases
    // it and reports the end, without asking the database.
    if (*cursor != nullptr && (*cursor)->done) {
        drop(qibh, cursor);
        *count = 0;
        return TBS_STATUS_OK;
    }
    *count = 0;
    const bool fresh = *cursor == nullptr;
    tbs_status_t st =
        qib_info::check_obj(qibh, DO_SUBSYS, op, source, __LINE__, dir_elem, DIR_ELEMENT);
    if (st != TBS_STATUS_OK) return st;
    // The record is made only after the directory element has passed its check, so a refused first
    // call leaves *cursor null.
    if (fresh) {
        auto* rec = new (std::nothrow) qib_cursor_rec{0, 0};
        if (rec == nullptr) return TBS_ST_ENOMEM;
        // The record is counted before the caller can see it. If the counting fails it is freed
        // again and *cursor stays null.
        if ((st = map_new_open_cursor(qibh)) != TBS_STATUS_OK) {
            delete rec;
            return st;
        }
        *cursor = rec;
    }
    const std::size_t len = std::strlen(sub_path);
    int selected = 0;
    for (;;) {
        // Never asks for more than the room left in dos, so the array cannot overflow even if each
        // object is taken: with max 10 and 7 selected, want is at most 3. It is at least 1,
        // because the loop ends once selected reaches max.
        const int want = std::min(max - selected, DO_JUNK_BATCH);
        tbs_dbid_t batch[DO_JUNK_BATCH];
        // Each turn has a frame of its own; the position between turns is kept in the record's
        // db_cursor.
        qib_info::read_frame f(qibh, DO_SUBSYS, op, source);
        if ((st = f.start()) != TBS_STATUS_OK) return f.fail(st, __LINE__);
        int n = 0;
        const int r = db_do_next_named_dos(f.dbh(), &(*cursor)->db_cursor, dir_elem, nullptr, want,
                                           batch, &n);
        // A failure reports a count of 0, but the cursor record stays with the caller.
        if (r != DB_OK) {
            *count = 0;
            return f.fail_db(r, __LINE__);
        }
        // A cursor word of 0 means the database has closed its side. The objects of this batch are
        // still to be filtered, so the flag is only acted on after the loop.
        const bool closed = (*cursor)->db_cursor == 0;
        for (int i = 0; i < n; ++i) {
            tbs_dbid_t* dirs = nullptr;
            char** names = nullptr;
            int k = 0;
            // STG_AREA_HEAP is what lets free_names release the arrays below; names placed in
            // another area would be copies that do not belong to the database.
            if ((st = do_get_info(qibh, batch[i], STG_AREA_HEAP, &dirs, &names, &k, nullptr,
                                  nullptr, nullptr, nullptr, nullptr)) != TBS_STATUS_OK) {
                *count = 0;
                return f.fail(st, __LINE__);
            }
            bool take = false;
            // An object can have names in several directories. Only those in this directory
            // element are tested, and the first match is enough, so an object is stored once per
            // batch entry however many of its names fit.
            for (int j = 0; j < k && !take; ++j)
                take = dirs[j] == dir_elem && names[j] != nullptr &&
                       directly_under(names[j], sub_path, len);
            // The names are released before the object is stored, so taken and rejected objects
            // alike give their arrays back.
            if ((st = do_internal::free_names(qibh, "do_free_name_info", dirs, names, k)) !=
                TBS_STATUS_OK) {
                *count = 0;
                return f.fail(st, __LINE__);
            }
            if (take) dos[selected++] = batch[i];
        }
        if ((st = f.end(__LINE__)) != TBS_STATUS_OK) {
            *count = 0;
            return st;
        }
        // If the closing batch held objects, the record is kept and marked so that the next call
        // can report the end. If it was empty the record goes at once, and objects selected in
        // earlier turns are still returned.
        if (closed) {
            if (n > 0)
                (*cursor)->done = 1;
            else
                drop(qibh, cursor);
            break;
        }
        // A batch shorter than asked for ends the call with what has been selected so far. The
        // cursor is still open, so the next call carries on from there.
        if (selected >= max || n < want) break;
    }
    *count = selected;
    return TBS_STATUS_OK;
}
