// Public calls on directory versions (cataloging, look-up, entry lists,
// copies, parents) and on checkouts.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "objects/checkout/checkout.h"
#include "base/frame/frame.h"
#include "calls/common/object_input.h"
#include "db/db_meta.h"
#include "names/ns/ns.h"
#include "objects/obj/obj.h"
#include "objects/version/version.h"
#include "activities/view/view.h"

namespace {

// What the namespace operations take as broken invariants, refused here
// when it comes from a client: no name, "." or "..", a name longer than a
// dump writes, a directory version on no branch.
template <class S>
void require_on_branch(db_handle* h, tbs_dbid_t dir_ver) {
    tbs_dbid_t elem = 0;
    // Only the first result is wanted, and null pointers leave out the others. An elem of 0 is how
    // a version on no branch shows.
    db__ver_get_ver<S>(h, dir_ver, &elem, nullptr, nullptr, nullptr, nullptr);
    if (elem == 0) db::refuse(h);
}
template <class S>
void require_catalog_name(db_handle* h, tbs_dbid_t dir_ver, const char* name) {
    // The null test must stand first, as strcmp cannot take a null pointer. Whole names are
    // compared, so "..." and ".x" get through.
    if (name == nullptr || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        db::refuse(h);
    db::require_text_within(h, name, DB_DUMP_TEXT_MAX);
    // This test reads the version, so it comes after those that need only the name.
    require_on_branch<S>(h, dir_ver);
}

// Every entry of the source, in order (names copied).
template <class S>
std::vector<std::pair<std::string, tbs_dbid_t>> entries_of(db_handle* h, tbs_dbid_t dir_ver) {
    std::vector<std::pair<std::string, tbs_dbid_t>> all;
    // The names of one round lie in this buffer and the next round reuses it, which is why the
    // result list holds strings of its own.
    std::vector<char> names(4096);
    db_ns_entry batch[64];
    // The position to read on from; 0 begins with the first entry.
    std::int32_t start = 0;
    for (int done = 0; done == 0;) {
        int used = 0, count = 0;
        const int r = db__ns_get_nsdir_ver_entries<S>(h, dir_ver, 0, start, names.data(),
                                                      static_cast<int>(names.size()), &used, batch,
                                                      64, &count, &done);
        // The buffer is doubled and the same round read again. start has not moved and nothing
        // from this round was added to the list, so no entry is lost or doubled. The size goes
        // 4096, 8192, 16384 until the names fit.
        if (r == DB_TOO_SMALL) {
            names.resize(names.size() * 2);
            continue;
        }
        // If the names fit, 150 entries arrive in rounds of 64, 64 and 22. The string is built
        // here, before the buffer changes.
        for (int i = 0; i < count; ++i) all.emplace_back(batch[i].name, batch[i].object);
        // The number of the last entry becomes the new position. An empty round has no last entry,
        // hence the test.
        if (count > 0) start = batch[count - 1].entry_num;
    }
    return all;
}

// The checkout's fields and its view's texts, as db_ckout_get_info and
// db_ckout_get_view_info hand them out.
template <class S>
int read_ckout(db_handle* h, tbs_dbid_t ckout, tbs_dbid_t* branch, tbs_dbid_t* view, int* reserved,
               std::uint32_t* info, tbs_dbid_t* pred, std::int32_t* pred_num, tbs_uuid_t* uuid,
               int host_size, char* host, int path_size, char* path) {
    // Both buffers are checked first, so this function has not yet written to its outputs when one
    // of them is refused.
    db::require_buffer(h, host, host_size);
    db::require_buffer(h, path, path_size);
    tbs_dbid_t v = 0;
    db__ckout_get_ckout<S>(h, ckout, branch, pred, pred_num, &v, reserved, info);
    *view = v;
    // uuid is optional. The view read needs a place to write it in any case, so scratch takes it
    // for callers that pass null.
    tbs_uuid_t scratch{};
    // The status of the view read is the answer. The fields of the checkout were written before
    // it, so they are set whatever this status is.
    return db__view_get_view<S>(h, v, uuid != nullptr ? uuid : &scratch, host_size, host, path_size,
                                path);
}

}  // namespace

int db_nsdir_ver_catalog_obj(db_handle* h, tbs_dbid_t dir_ver, const char* name, tbs_dbid_t obj) {
    return db::call(h, db::update_call("db_nsdir_ver_catalog_obj"), {dir_ver, obj}, [&](auto s) {
        using S = decltype(s);
        // All checks on the name and the version are made before the entry is added.
        require_catalog_name<S>(h, dir_ver, name);
        db__ns_add_nsdir_ver_entry<S>(h, dir_ver, name, obj);
        return DB_OK;
    });
}

int db_nsdir_ver_uncatalog_obj(db_handle* h, tbs_dbid_t dir_ver, const char* name) {
    return db::call(h, db::update_call("db_nsdir_ver_uncatalog_obj"), {dir_ver}, [&](auto s) {
        if (name == nullptr) db::refuse(h);
        db__ns_delete_nsdir_ver_entry<decltype(s)>(h, dir_ver, name);
        return DB_OK;
    });
}

int db_nsdir_ver_lookup_entry(db_handle* h, tbs_dbid_t dir_ver, const char* name, tbs_dbid_t* obj) {
    return db::call(h, db::read_call("db_nsdir_ver_lookup_entry"), {dir_ver}, [&](auto s) {
        if (name == nullptr) db::refuse(h);
        // Without this look-up a directory version that does not exist could pass for one that
        // merely lacks the name.
        db::eng(h).find_dbid(decltype(s)::object::dbid, dir_ver);
        db__ns_lookup_nsdir_ver_entry<decltype(s)>(h, dir_ver, name, obj, nullptr);
        // Object 0 stands for a name that is not in the directory.
        return *obj != 0 ? DB_OK : DB_NOT_FOUND;
    });
}

int db_nsdir_ver_next_entries(db_handle* h, tbs_dbid_t dir_ver, tbs_dbid_t filter,
                              std::int32_t start, char* names, int size, int* used,
                              db_nsdir_entry_t* entries, int batch, int* count, int* done) {
    *count = 0;
    return db::call(h, db::read_call("db_nsdir_ver_next_entries"), {dir_ver, filter}, [&](auto s) {
        db::require_buffer(h, names, size);
        db::eng(h).find_dbid(decltype(s)::object::dbid, dir_ver);
        *used = 0;
        *done = 0;
        // An empty request ends here with count, used and done at 0. It also keeps a negative
        // batch from turning into a huge vector size in the cast below.
        if (batch < 1) return DB_OK;
        // The namespace layer fills an entry type of its own, so the batch lands here and is
        // converted for the caller afterwards.
        std::vector<db_ns_entry> got(static_cast<std::size_t>(batch));
        const int r = db__ns_get_nsdir_ver_entries<decltype(s)>(
            h, dir_ver, filter, start, names, size, used, got.data(), batch, count, done);
        // Guided by count alone, whatever r is. The name pointers are copied and not the
        // characters, so the caller must keep the names buffer as long as the entries are used.
        for (int i = 0; i < *count; ++i)
            entries[i] = {got[i].entry_num, got[i].object, got[i].name};
        return r;
    });
}

int db_nsdir_ver_copy(db_handle* h, tbs_dbid_t from, tbs_dbid_t to) {
    return db::call(h, db::update_call("db_nsdir_ver_copy"), {from, to}, [&](auto s) {
        using S = decltype(s);
        db::eng e(h);
        // Both versions are looked up even when they are the same one, so copying a missing
        // version onto itself still fails.
        e.find_dbid(S::object::dbid, from);
        e.find_dbid(S::object::dbid, to);
        // A version with entries would clash with its own names in the loop below, so a copy onto
        // itself is answered as done before that.
        if (from == to) return DB_OK;
        // Only the target is changed, so only the target has to be on a branch.
        require_on_branch<S>(h, to);
        // A name the target has already would stop the copy half done.
        for (const auto& [name, obj] : entries_of<S>(h, from)) {
            tbs_dbid_t there = 0;
            db__ns_lookup_nsdir_ver_entry<S>(h, to, name.c_str(), &there, nullptr);
            // The name alone decides, even if it stands for the same object in both. With a and b
            // in the source and b in the target, the call is refused at b, and a has not been
            // copied either.
            if (there != 0) db::refuse(h);
        }
        db__ns_copy_nsdir_ver<S>(h, from, to);
        return DB_OK;
    });
}

int db_obj_next_parent_nsdirs(db_handle* h, tbs_dbid_t obj, int elem_flag, std::uint32_t* token,
                              int batch, tbs_dbid_t* dirs, int* count) {
    // elem_flag is passed on as given, and the cursor keeps the position between batches.
    return db::scan_call(h, db::read_call("db_obj_next_parent_nsdirs"), token, batch, count, {obj},
                         [&](auto s, db_cursor** c) {
                             db__ns_next_parent_nsdirs<decltype(s)>(h, obj, elem_flag, c, batch,
                                                                    dirs, count);
                         });
}

int db_obj_next_parent_nsdir_vers_byelem(db_handle* h, tbs_dbid_t obj, tbs_dbid_t dir_elem,
                                         std::uint32_t* token, int batch, tbs_dbid_t* dir_vers,
                                         int* count) {
    // Unlike db_obj_next_parent_nsdirs this scan hands out directory versions, with dir_elem given
    // to the record layer beside the object.
    return db::scan_call(h, db::read_call("db_obj_next_parent_nsdir_vers_byelem"), token, batch,
                         count, {obj, dir_elem}, [&](auto s, db_cursor** c) {
                             db__ns_next_parent_nsdir_vers_byelem<decltype(s)>(
                                 h, obj, dir_elem, c, batch, dir_vers, count);
                         });
}

int db_ckout_create(db_handle* h, tbs_dbid_t version, tbs_dbid_t branch, std::int32_t pred_num,
                    tbs_dbid_t view, int reserved, std::uint32_t info, tbs_dbid_t* ckout) {
    return db::call(h, db::update_call("db_ckout_create"), {version, branch, view}, [&](auto s) {
        using S = decltype(s);
        // A reserved checkout takes the lock of the branch, so it is refused while the branch
        // already has a locking one. An unreserved checkout skips this search and can be made
        // beside it.
        if (reserved != 0 && db__ckout_find_locking_ckout<S>(h, branch) != 0) db::refuse(h);
        // The checkout has no dbid of its own: it goes by that of the version, which is what the
        // caller gets back and what db_ver_get_ckout relies on.
        db__ckout_store_ckout<S>(h, version, branch, pred_num, view, reserved, info);
        *ckout = version;
        return DB_OK;
    });
}

int db_ckout_set_info(db_handle* h, tbs_dbid_t ckout, int reserved, std::uint32_t info) {
    return db::call(h, db::update_call("db_ckout_set_info"), {ckout}, [&](auto s) {
        // Any nonzero value is brought to 1, so a reserved of 4 is stored as 1.
        db__ckout_set_info<decltype(s)>(h, ckout, reserved != 0 ? 1 : 0, info);
        return DB_OK;
    });
}

int db_ckout_delete(db_handle* h, tbs_dbid_t ckout) {
    return db::call(h, db::update_call("db_ckout_delete"), {ckout}, [&](auto s) {
        db__ckout_delete_ckout<decltype(s)>(h, ckout);
        return DB_OK;
    });
}

int db_ckout_get_info(db_handle* h, tbs_dbid_t ckout, tbs_dbid_t* ckout_out, tbs_dbid_t* branch,
                      tbs_dbid_t* view, int* reserved, std::uint32_t* info, tbs_dbid_t* pred,
                      std::int32_t* pred_num, tbs_dbid_t* master, tbs_uuid_t* view_uuid,
                      int host_size, char* host, int path_size, char* path) {
    return db::call(h, db::read_call("db_ckout_get_info"), {ckout}, [&](auto s) {
        using S = decltype(s);
        *master = db__obj_get_obj_master<S>(h, ckout);
        *ckout_out = ckout;
        // master and ckout_out are set by now, so they hold values even if one of the buffers is
        // refused in here.
        return read_ckout<S>(h, ckout, branch, view, reserved, info, pred, pred_num, view_uuid,
                             host_size, host, path_size, path);
    });
}

int db_ckout_get_view_info(db_handle* h, tbs_dbid_t branch, const tbs_uuid_t* view_uuid,
                           tbs_dbid_t* found, tbs_dbid_t* ckout, tbs_dbid_t* branch_out,
                           tbs_dbid_t* view, int* reserved, std::uint32_t* info, tbs_dbid_t* pred,
                           std::int32_t* pred_num, int host_size, char* host, int path_size,
                           char* path) {
    return db::call(h, db::read_call("db_ckout_get_view_info"), {branch}, [&](auto s) {
        using S = decltype(s);
        if (view_uuid == nullptr) db::refuse(h);
        // Looked up on its own, so a missing branch is not answered as a branch without a
        // checkout.
        db::eng(h).find_dbid(S::object::dbid, branch);
        *view = db__view_find_view<S>(h, view_uuid);
        *found = db__ckout_find_view_ckout<S>(h, branch, *view);
        // The view may exist without a checkout on this branch. It is set back to 0 so that
        // DB_NOT_FOUND comes with neither of the two; the outputs after it keep what the caller
        // had.
        if (*found == 0) {
            *view = 0;
            return DB_NOT_FOUND;
        }
        *ckout = *found;
        // The caller supplied the uuid, hence the null in its place. view is written once more,
        // this time from the checkout's record.
        return read_ckout<S>(h, *found, branch_out, view, reserved, info, pred, pred_num, nullptr,
                             host_size, host, path_size, path);
    });
}

int db_ckout_find(db_handle* h, tbs_dbid_t branch, tbs_dbid_t view, tbs_dbid_t* ckout) {
    return db::call(h, db::read_call("db_ckout_find"), {branch, view}, [&](auto s) {
        // A missing branch fails here, which leaves DB_NOT_FOUND for a branch that exists but has
        // no checkout for this view.
        db::eng(h).find_dbid(decltype(s)::object::dbid, branch);
        *ckout = db__ckout_find_view_ckout<decltype(s)>(h, branch, view);
        return *ckout != 0 ? DB_OK : DB_NOT_FOUND;
    });
}

int db_branch_get_locking_ckout(db_handle* h, tbs_dbid_t branch, tbs_dbid_t* ckout) {
    // The same search decides in db_ckout_create, so DB_NOT_FOUND here means that a reserved
    // checkout would not be refused there because of the lock.
    return db::call(h, db::read_call("db_branch_get_locking_ckout"), {branch}, [&](auto s) {
        db::eng(h).find_dbid(decltype(s)::object::dbid, branch);
        *ckout = db__ckout_find_locking_ckout<decltype(s)>(h, branch);
        return *ckout != 0 ? DB_OK : DB_NOT_FOUND;
    });
}

int db_next_ckouts(db_handle* h, tbs_dbid_t elem, tbs_dbid_t view, std::uint32_t* token, int batch,
                   tbs_dbid_t* ckouts, int* count) {
    // elem and view both go to the record layer, which selects by them; this call only passes on
    // the batch and the count.
    return db::scan_call(h, db::read_call("db_next_ckouts"), token, batch, count, {elem, view},
                         [&](auto s, db_cursor** c) {
                             db__ckout_next_ckouts<decltype(s)>(h, elem, view, c, batch, ckouts,
                                                                count);
                         });
}

int db_ver_get_ckout(db_handle* h, tbs_dbid_t version, tbs_dbid_t* ckout) {
    return db::call(h, db::read_call("db_ver_get_ckout"), {version}, [&](auto s) {
        // Whether a version is checked out is read from the version itself, so no checkout has to
        // be searched for.
        int checked_out = 0;
        db__ver_get_ver<decltype(s)>(h, version, nullptr, nullptr, nullptr, nullptr, &checked_out);
        // ckout keeps the caller's value here, unlike in db_ckout_find, which writes 0 when there
        // is none.
        if (checked_out == 0) return DB_NOT_FOUND;
        *ckout = version;
        return DB_OK;
    });
}
