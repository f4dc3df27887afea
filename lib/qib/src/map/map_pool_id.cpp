// Storage inventories and pool identity files.
#include "qib/map_pool_id.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fstat/fstat.h"
#include "ks/fileutl.h"
#include "ks/sysutl_host.h"
#include "map_internal.h"
#include "poolmap/poolmap.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/ob.h"
#include "qib/pool.h"
#include "qib/utl.h"
#include "tbs/log.h"
#include "tbs/status.h"

using namespace map_internal;

namespace {

// Lists what lies in a qib's storage and reads and writes the one-line identity text kept with a
// pool. The inventories gather entries from directories, from the pool mappings or from the qib's
// own pool objects, copy them into arrays in the caller's area, and set the output pointers once
// the arrays are complete. Names of pool objects come from one paged walk, which both the storage
// directory's inventory and the plain list of pool names use. The inventory of one pool kind joins
// mapped pools with those found on disk, then reads the identity of each pool that is present. The
// writer puts the identity fields in the order the reader demands, so the two must change
// together.
constexpr const char* pool_id_leaf = "pool_id";
constexpr int pool_meta_type = 12;
// Kinds of the entries of the pool kinds' directories that are pools.
constexpr std::int32_t kind_cleartext_pool = 6;
constexpr std::int32_t kind_do_pool = 7;
constexpr std::int32_t kind_source_pool = 8;
// This kind and the next are given for a name's prefix alone, after no recognised leaf name has
// matched; neither value is in recognised_items.
constexpr std::int32_t kind_setup_log = 21;
constexpr std::int32_t kind_db_like = 14;
// The storage items recognised by name, in the order they are tried.
constexpr int recognised_items[] = {1, 3, 4, 5, 12, 9, 10, 13, 15, 19, 16, 17, 18, 11, 22, 25, 27};

// A growable array of T in the caller's area.
template <class T>
class area_array {
public:
    // Nothing is allocated before the first push, so an inventory with no entries hands out a null
    // pointer and a count of 0. There is no destructor: the array outlives this object and passes
    // to the caller through data(), so a failure path has to call release() itself.
    explicit area_array(stg_area area) : area_(area) {}
    bool push(const T& v) {
        if (elems_ == nullptr) {
            elems_ = static_cast<T*>(stg_array_create(area_, sizeof(T), 16));
            if (elems_ == nullptr) return false;
        }
        void* e = elems_;
        // The store gets the address of the pointer and can change it, so the pointer is read back
        // afterwards. A data() value taken before a push must not be used after it. A failed store
        // leaves n_ as it was, so the new element is not counted.
        if (stg_array_store(&e, static_cast<std::uint32_t>(n_), &v) != 0) return false;
        elems_ = static_cast<T*>(e);
        ++n_;
        return true;
    }
    T* data() const { return elems_; }
    int size() const { return n_; }
    // An array in an area goes with the area; one on the heap is freed.
    void release() {
        // Frees the array alone. Strings or blocks its elements point to have to be freed first,
        // while data() still gives access to them.
        if (elems_ != nullptr && area_ == STG_AREA_HEAP) stg_array_free(elems_);
        elems_ = nullptr;
        n_ = 0;
    }

private:
    stg_area area_;
    T* elems_ = nullptr;
    int n_ = 0;
};

// The entries of a directory (not "." or ".."); false with errno when it
// cannot be opened.
bool list_dir(const std::string& dir, std::vector<std::string>* names) {
    DIR* d = ::opendir(dir.c_str());
    // Returns at once so that errno from opendir reaches the caller, which puts it in the message.
    // Names are appended, so the caller passes an empty vector when it wants this directory alone.
    if (d == nullptr) return false;
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names->emplace_back(e->d_name);
    }
    ::closedir(d);
    return true;
}

void cannot_open_dir(const std::string& dir, int err) {
    imsg_print_shared(IMSG_ERROR, MAP_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_OPEN_DIR,
                      dir.c_str(), imsg_strerror(err));
}

std::int32_t item_kind(const char* name) {
    for (int item : recognised_items) {
        const char* leaf = nullptr;
        // An item whose leaf name cannot be had is passed over, and the search goes on with the
        // next. The match is on the whole name, and the first item that matches wins.
        if (map_get_stg_item_leaf_name(item, &leaf) == TBS_STATUS_OK && leaf != nullptr &&
            std::strcmp(leaf, name) == 0)
            return item;
    }
    // Prefix tests, so "setup_log.1" gives 21 and "db2" gives 14 unless an exact leaf name took
    // them above. They must stay after the loop, or a recognised name that begins with "db" would
    // lose its own kind. Any other name gives 0.
    if (std::strncmp(name, "setup_log", 9) == 0) return kind_setup_log;
    if (std::strncmp(name, "db", 2) == 0) return kind_db_like;
    return 0;
}

// The relative names of every pool of the qib, or of those of the kinds.
// *listing_failed when the walk of the pools failed.
tbs_status_t pool_names(qibinfo* qibh, int nkinds, const std::int32_t* kinds,
                        std::vector<std::string>* names, bool* listing_failed) {
    *listing_failed = false;
    // A null cursor starts the walk, and a null cursor after a call ends it. In between, each
    // early return has to close the cursor.
    qib_cursor_h_t cursor = nullptr;
    tbs_dbid_t batch[MAP_POOL_BATCH];
    do {
        int n = 0;
        if (ob_next_objs(qibh, pool_meta_type, &cursor, MAP_POOL_BATCH, batch, &n) !=
            TBS_STATUS_OK) {
            // Names from earlier batches stay in the vector. The flag tells the caller that the
            // walk itself broke off; a failed lookup on a single pool returns its own status and
            // leaves the flag false.
            ob_cursor_close(qibh, &cursor);
            *listing_failed = true;
            return TBS_ST_ERROR;
        }
        // When the cursor comes back null, n and batch from that call are not looked at.
        if (cursor == nullptr) break;
        for (int i = 0; i < n; ++i) {
            tbs_status_t st = TBS_STATUS_OK;
            // With nkinds 0 no pool's kind is read and kinds may be null.
            if (nkinds > 0) {
                std::int32_t kind = 0;
                if ((st = map_pool_get_poolkind(qibh, batch[i], &kind)) != TBS_STATUS_OK) {
                    ob_cursor_close(qibh, &cursor);
                    return st;
                }
                bool wanted = false;
                // Being an "or" over the whole list, a kind given twice still yields the pool
                // once.
                for (int k = 0; k < nkinds; ++k) wanted = wanted || kinds[k] == kind;
                if (!wanted) continue;
            }
            char buf[TBS_PNAME_SIZE] = {};
            if ((st = pool_get_pname(qibh, batch[i], 1, sizeof buf, buf)) != TBS_STATUS_OK) {
                ob_cursor_close(qibh, &cursor);
                return st;
            }
            names->emplace_back(buf);
        }
    } while (cursor != nullptr);
    return TBS_STATUS_OK;
}

// Reads one line into line (at most max characters kept, the rest of the
// line consumed); false at the end of the file or on a read error.
bool read_line(std::FILE* f, std::string* line, std::size_t max) {
    line->clear();
    int c = 0;
    bool any = false;
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') return true;
        if (line->size() < max) line->push_back(static_cast<char>(c));
    }
    // A last line without a newline still counts, because at least one character was read. An
    // empty rest of the file gives false, and so does a read error, even after some characters;
    // the caller tells the two apart with ferror.
    return any && !std::ferror(f);
}

// A field "key=value": the value when the word has that key and a value
// of at most MAP_POOL_ID_FIELD_MAX characters.
bool field(const std::string& word, const char* key, std::string* value, bool* too_long) {
    const std::size_t n = std::strlen(key);
    // For the key "poolkind", n is 8, so "poolkind=c" has its '=' at index 8 and the value "c".
    // "poolkind=" is accepted with an empty value, while "poolkind" and "poolkinds=c" are refused.
    if (word.compare(0, n, key) != 0 || word.size() <= n || word[n] != '=') return false;
    *value = word.substr(n + 1);
    *too_long = value->size() > static_cast<std::size_t>(MAP_POOL_ID_FIELD_MAX);
    // An overlong value still counts as a field that is present, so the caller can report that
    // field as bad instead of calling the line incomplete.
    return true;
}

}  // namespace

// ---- The storage directory's inventory ------------------------------------------------------

tbs_status_t map_get_stg_info(qibinfo* qibh, stg_area area, char*** names, int* count,
                              std::int32_t** kinds) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("map_get_stg_info");
    if (names == nullptr || count == nullptr || kinds == nullptr) return bad_args("map_get_stg_info");
    *names = nullptr;
    *count = 0;
    *kinds = nullptr;
    const char* stg = nullptr;
    // A handle without a real global path has no storage directory to list, so it is answered like
    // a bad argument.
    if (qibh->global_path == nullptr || std::strcmp(qibh->global_path, MAP_NO_GPATH) == 0 ||
        map_get_stg_pname(qibh, &stg) != TBS_STATUS_OK || stg == nullptr)
        return bad_args("map_get_stg_info");
    const std::string root = stg;
    // The two arrays run in step: element i of the names and element i of the kinds describe the
    // same entry. Entries of the storage directory come first, then those of "c", "d" and "s".
    area_array<char*> out_names(area);
    area_array<std::int32_t> out_kinds(area);
    const auto add = [&](const std::string& name, std::int32_t kind) {
        char* copy = stg_area_strdup(area, name.c_str());
        if (copy == nullptr || !out_names.push(copy) || !out_kinds.push(kind)) {
            if (copy != nullptr && area == STG_AREA_HEAP) stg_free(copy);
            return false;
        }
        return true;
    };
    const auto fail = [&](tbs_status_t status) {
        if (area == STG_AREA_HEAP)
            for (int i = 0; i < out_names.size(); ++i) stg_free(out_names.data()[i]);
        out_names.release();
        out_kinds.release();
        return status;
    };
    std::vector<std::string> entries;
    if (!list_dir(root, &entries)) {
        cannot_open_dir(root, errno);
        return TBS_ST_ERROR;
    }
    for (const std::string& e : entries)
        if (!add(e, item_kind(e.c_str()))) return fail(TBS_ST_ENOMEM);
    // The qib's pools as the database knows them; without that list every
    // subdirectory of a pool kind counts as a pool.
    std::vector<std::string> pools;
    bool listing_failed = false;
    // A partial list is dropped rather than used. If the walk failed, listing_failed is set and
    // the loop below takes each entry as a pool; if a pool's name could not be read, the flag
    // stays false and, with the list empty, the entries below get kind 0.
    if (pool_names(qibh, 0, nullptr, &pools, &listing_failed) != TBS_STATUS_OK) pools.clear();
    const struct {
        const char* letter;
        std::int32_t kind;
    } kind_dirs[] = {{"c", kind_cleartext_pool}, {"d", kind_do_pool}, {"s", kind_source_pool}};
    for (const auto& k : kind_dirs) {
        const std::string dir = root + "/" + k.letter;
        std::vector<std::string> below;
        // All three directories have to open; one that is missing fails the whole call, not just
        // its own part.
        if (!list_dir(dir, &below)) {
            cannot_open_dir(dir, errno);
            return fail(TBS_ST_ERROR);
        }
        for (const std::string& e : below) {
            const std::string rel = std::string(k.letter) + "/" + e;
            // Starting from listing_failed makes the comparison irrelevant when there is no list.
            // Otherwise an entry "d7" in "d" becomes "d/d7" and gets kind 7 if the pool list holds
            // that name, or 0 if it does not.
            bool pool = listing_failed;
            for (const std::string& p : pools) pool = pool || p == rel;
            if (!add(rel, pool ? k.kind : 0)) return fail(TBS_ST_ENOMEM);
        }
    }
    *names = out_names.data();
    *kinds = out_kinds.data();
    *count = out_names.size();
    return TBS_STATUS_OK;
}

// Gives the target path of each pool mapping, with 0 for its kind, in the same two parallel arrays
// as map_get_stg_info. It does not itself test whether a target exists.
tbs_status_t map_get_remotepool_stg_info(qibinfo* qibh, stg_area area, char*** names, int* count,
                                         std::int32_t** kinds) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("map_get_remotepool_stg_info");
    if (names == nullptr || count == nullptr || kinds == nullptr)
        return bad_args("map_get_remotepool_stg_info");
    *names = nullptr;
    *count = 0;
    *kinds = nullptr;
    map_poolmap_rec_t maps{};
    if ((st = map_get_poolmaps(qibh, &maps)) != TBS_STATUS_OK) return st;
    area_array<char*> out_names(area);
    area_array<std::int32_t> out_kinds(area);
    for (std::int32_t i = 0; i < maps.count; ++i) {
        char* copy = stg_area_strdup(area, maps.targets[i].path);
        if (copy == nullptr || !out_names.push(copy) || !out_kinds.push(0)) {
            if (area == STG_AREA_HEAP) {
                stg_free(copy);
                for (int j = 0; j < out_names.size(); ++j) stg_free(out_names.data()[j]);
            }
            out_names.release();
            out_kinds.release();
            return TBS_ST_ENOMEM;
        }
    }
    *names = out_names.data();
    *kinds = out_kinds.data();
    *count = out_names.size();
    return TBS_STATUS_OK;
}

// ---- "pool_id" ------------------------------------------------------------------------------

tbs_status_t map_get_pool_stg_id_info(qibinfo* qibh, const char* pool_dir,
                                      map_pool_stg_id_info_t* info, tbs_status_t* file_status) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("map_get_pool_stg_id_info");
    if (pool_dir == nullptr || info == nullptr || file_status == nullptr)
        return bad_args("map_get_pool_stg_id_info");
    *info = map_pool_stg_id_info_t{};
    char joined[TBS_PNAME_SIZE];
    if ((st = utl_concat_pname(pool_dir, pool_id_leaf, sizeof joined, joined)) != TBS_STATUS_OK)
        return st;
    const std::string path = joined;
    sysutl_nfs_flush(path.c_str());
    std::FILE* f = std::fopen(path.c_str(), "r");
    // Failing to open is not a failure of the call: the result is TBS_STATUS_OK, the reason goes
    // to *file_status and *info stays cleared. map_get_pool_stg_info relies on this to accept a
    // pool that has no identity yet. Failures further down return their status directly and leave
    // *file_status unset, so a caller looks at the return value first.
    if (f == nullptr) {
        *file_status = tbs_errno2status(errno);
        return TBS_STATUS_OK;
    }
    // The file is closed whatever happens below, a raise included.
    struct closer {
        std::FILE* f;
        ~closer() { std::fclose(f); }
    } close_it{f};
    std::string line;
    for (;;) {
        // Cleared before each read so that a value found after a failure comes from that read; EIO
        // stands in when the read set none.
        errno = 0;
        if (!read_line(f, &line, MAP_POOL_ID_LINE_MAX)) {
            if (std::ferror(f)) {
                const int err = errno != 0 ? errno : EIO;
                error(MAP_MSG_POOL_ID_READ, path.c_str(), imsg_strerror(err));
                return tbs_errno2status(err);
            }
            error(MAP_MSG_POOL_ID_EOF, path.c_str());
            return TBS_ST_ERROR;
        }
        // Lines that begin with '#' are skipped. An empty line is not: it ends the search and then
        // fails the test for four fields.
        if (line.empty() || line[0] != '#') break;
    }
    std::vector<std::string> words;
    // Splits at runs of blanks and tabs, so two blanks between fields make no empty word, and
    // trailing blanks add none because j then equals i. Other characters, a carriage return
    // included, stay part of the word.
    for (std::size_t i = 0; i < line.size();) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
        if (j > i) words.push_back(line.substr(i, j - i));
        i = j;
    }
    std::string kind, pool_oid, replica, qib_oid;
    bool long_kind = false, long_pool = false, long_replica = false, long_qib = false;
    // The four fields must be the first four words, in this order; further words are ignored. A
    // missing key, a changed order or a word without '=' all end in the same message.
    if (words.size() < 4 || !field(words[0], "poolkind", &kind, &long_kind) ||
        !field(words[1], "pool_oid", &pool_oid, &long_pool) ||
        !field(words[2], "replica_uuid", &replica, &long_replica) ||
        !field(words[3], "qib_oid", &qib_oid, &long_qib)) {
        error(MAP_MSG_POOL_ID_INSUFFICIENT, path.c_str());
        return TBS_ST_ERROR;
    }
    // Filled field by field and copied to *info after the last one converts, so a bad line leaves
    // the caller's record cleared rather than half set.
    map_pool_stg_id_info_t got{};
    int k = 0;
    if (long_kind || map_pool_id_poolkind_from_str(kind.c_str(), &k) != TBS_STATUS_OK) {
        error(MAP_MSG_POOL_ID_KIND, kind.c_str(), path.c_str());
        return TBS_ST_ERROR;
    }
    got.kind = k;
    if (long_pool || (st = tbs_str_to_oid(pool_oid.c_str(), &got.pool_oid)) != TBS_STATUS_OK) {
        error(MAP_MSG_POOL_ID_POOL_OID, pool_oid.c_str(), path.c_str());
        // An overlong value is not passed to the converter, so st still holds TBS_STATUS_OK from
        // the step before; returning it would report success. The same holds for the two fields
        // below.
        return long_pool ? TBS_ST_ERROR : st;
    }
    if (long_replica ||
        (st = tbs_str_to_uuid(replica.c_str(), &got.replica_uuid)) != TBS_STATUS_OK) {
        error(MAP_MSG_POOL_ID_REPLICA, replica.c_str(), path.c_str());
        return long_replica ? TBS_ST_ERROR : st;
    }
    if (long_qib || (st = tbs_str_to_oid(qib_oid.c_str(), &got.qib_oid)) != TBS_STATUS_OK) {
        error(MAP_MSG_POOL_ID_QIB_OID, qib_oid.c_str(), path.c_str());
        return long_qib ? TBS_ST_ERROR : st;
    }
    *info = got;
    *file_status = TBS_STATUS_OK;
    return TBS_STATUS_OK;
}

// Writes the line that map_get_pool_stg_id_info reads. Here path names the file itself, whereas
// the reader takes the pool's directory and adds the leaf name. Kind and oid are looked up for the
// pool; the replica and qib identities come from the handle. Every lookup is done before a file is
// created, so a failed one leaves nothing on disk.
tbs_status_t map_set_pool_stg_id_info(qibinfo* qibh, tbs_dbid_t pool, const char* path) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("map_set_pool_stg_id_info");
    if (pool == 0 || path == nullptr || *path == '\0') return bad_args("map_set_pool_stg_id_info");
    std::int32_t kind = 0;
    if ((st = map_pool_get_poolkind(qibh, pool, &kind)) != TBS_STATUS_OK) return st;
    const char* letter = nullptr;
    if (map_pool_id_poolkind_to_str(kind, &letter) != TBS_STATUS_OK) {
        tbs_int_error(__FILE__, __LINE__, TBS_MSG_UNEXPECTED);
        return TBS_ST_ERROR;
    }
    tbs_oid_t pool_oid{};
    if ((st = map_obj_get_oid(qibh, pool, &pool_oid)) != TBS_STATUS_OK) return st;
    char pool_text[48], replica_text[48], qib_text[48];
    tbs_oid_to_str(&pool_oid, pool_text);
    tbs_uuid_to_str(&qibh->replica_uuid, replica_text);
    tbs_oid_to_str(&qibh->qib_oid, qib_text);
    // The reader keeps at most MAP_POOL_ID_LINE_MAX characters of a line; the two extra bytes are
    // for the newline and the terminating NUL.
    char line[MAP_POOL_ID_LINE_MAX + 2];
    const int n = std::snprintf(line, sizeof line, "poolkind=%s pool_oid=%s replica_uuid=%s qib_oid=%s\n",
                                letter, pool_text, replica_text, qib_text);
    // A new file beside the target, created exclusively, takes the name
    // once whole: a link planted under the name is replaced, never followed.
    std::string tmp = std::string(path) + ".XXXXXX";
    // mkstemp writes the chosen name back into tmp, which rename and unlink need later. The name
    // lies in the target's directory, so the rename stays within one file system and swaps the
    // file in one step.
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) {
        // Saved first, because the message call may change errno before the status is made from
        // it.
        const int err = errno;
        imsg_print_shared(IMSG_ERROR, MAP_SUBSYS, &_tbs_cmsg_tbs_msg_table,
                          TBS_MSG_UNABLE_TO_OPEN_FILE, path, imsg_strerror(err));
        return tbs_errno2status(err);
    }
    int err = 0;
    // mkstemp creates the file with mode 0600, so it is opened to other readers here, whatever the
    // umask. n leaves out the terminating NUL. The fsync has to come before the rename, or the
    // name could point to content that has not reached the disk. A short write need not set errno,
    // hence EIO.
    if (::fchmod(fd, 0644) != 0 || ::write(fd, line, static_cast<std::size_t>(n)) != n ||
        ::fsync(fd) != 0)
        err = errno != 0 ? errno : EIO;
    // Closes whatever happened above, and keeps the earlier error if there was one. An error from
    // close counts too, since it can report a write that failed late.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(tmp.c_str(), path) != 0) err = errno;
    // Up to the rename the target has not been touched, so after a failure an earlier file keeps
    // its content and just the temporary one is removed.
    if (err != 0) {
        ::unlink(tmp.c_str());
        imsg_print_shared(IMSG_ERROR, MAP_SUBSYS, &_tbs_cmsg_tbs_msg_table,
                          TBS_MSG_UNABLE_TO_WRITE_FILE, path, imsg_strerror(err));
        return tbs_errno2status(err);
    }
    return TBS_STATUS_OK;
}

// ---- A pool kind's inventory -------------------------------------------------------------

tbs_status_t map_get_pool_stg_info(qibinfo* qibh, stg_area area, int kind, int* count,
                                   map_pool_stg_info_t** items) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("map_get_pool_stg_info");
    if (count == nullptr || items == nullptr) return bad_args("map_get_pool_stg_info");
    *count = 0;
    *items = nullptr;
    const char* p = nullptr;
    if ((st = map_get_pool_dir_pname(qibh, kind, 1, &p)) != TBS_STATUS_OK) return st;
    // Copied because p is set again below for the absolute directory. Sources of mappings are
    // compared with the relative form, the scan uses the absolute one.
    const std::string rel_dir = p;
    struct found {
        std::string name, path;
        int mapped;
    };
    std::vector<found> all;
    map_poolmap_rec_t maps{};
    if ((st = map_get_poolmaps(qibh, &maps)) != TBS_STATUS_OK) return st;
    for (std::int32_t i = 0; i < maps.count; ++i) {
        const char* source = maps.sources[i].path;
        if (source == nullptr || fileutl_pname_equal_or_parent(rel_dir.c_str(), source) == 0)
            continue;
        // Trailing slashes are cut so that "c/p1/" and "c/p1" give the same name; the size test
        // keeps a lone "/".
        std::string name = source;
        while (name.size() > 1 && name.back() == '/') name.pop_back();
        all.push_back({name, maps.targets[i].path != nullptr ? maps.targets[i].path : "", 1});
    }
    if ((st = map_get_pool_dir_pname(qibh, kind, 0, &p)) != TBS_STATUS_OK) return st;
    const std::string abs_dir = p;
    const char* stg = nullptr;
    if ((st = map_get_stg_pname(qibh, &stg)) != TBS_STATUS_OK) return st;
    const std::string root = stg;
    fileutl_scan* scan = nullptr;
    st = fileutl_scan_tree_begin(abs_dir.c_str(), FILEUTL_SCAN_BELOW, &scan);
    // The call that sets done delivers no entry, so buf is not used after it. If the scan could
    // not begin, the body is skipped and st carries the reason to the check below.
    for (int done = 0; st == TBS_STATUS_OK && !done;) {
        char buf[TBS_PNAME_SIZE];
        st = fileutl_scan_tree_next(scan, sizeof buf, buf, &done);
        if (st != TBS_STATUS_OK || done) break;
        std::string full = buf;
        // The slash is part of the comparison: with root "/q/stg", "/q/stg/d/d7" becomes "d/d7",
        // while "/q/stg2/d7" is no match and keeps its full path as name.
        std::string name = full.compare(0, root.size() + 1, root + "/") == 0
                               ? full.substr(root.size() + 1)
                               : full;
        all.push_back({name, full, 0});
    }
    fileutl_scan_tree_end(scan);
    if (st != TBS_STATUS_OK) {
        // A scan that broke off gives no partial inventory. The precise reason goes into the
        // message; the caller gets the general error.
        error(MAP_MSG_POOLKIND_DIR_READ, abs_dir.c_str(), tbs_strerror(st));
        return TBS_ST_ERROR;
    }
    area_array<map_pool_stg_info_t> out(area);
    std::vector<void*> owned;  // heap blocks to free on failure
    const auto fail = [&](tbs_status_t status) {
        if (area == STG_AREA_HEAP)
            for (void* b : owned) stg_free(b);
        out.release();
        return status;
    };
    for (const found& f : all) {
        map_pool_stg_info_t item{};
        item.mapped = f.mapped;
        item.name = stg_area_strdup(area, f.name.c_str());
        item.path = stg_area_strdup(area, f.path.c_str());
        // Both copies are recorded before they are tested, so when one allocation fails the other
        // is still freed.
        owned.push_back(item.name);
        owned.push_back(item.path);
        if (item.name == nullptr || item.path == nullptr) return fail(TBS_ST_ENOMEM);
        // A pool whose path cannot be reached stays in the list with the reason as its status, and
        // the rest of the inventory goes on.
        if (::access(f.path.c_str(), F_OK) != 0) {
            item.status = tbs_errno2status(errno);
        } else {
            map_pool_stg_id_info_t id{};
            tbs_status_t file_status = TBS_STATUS_OK;
            // An identity that opens but cannot be read or parsed fails the whole inventory,
            // unlike one that cannot be opened, which affects its own item alone.
            if ((st = map_get_pool_stg_id_info(qibh, f.path.c_str(), &id, &file_status)) !=
                TBS_STATUS_OK)
                return fail(st);
            // A pool directory without an identity file counts as good; its null id tells it apart
            // from one whose identity was read.
            if (file_status == TBS_ST_ENOENT) {
                item.status = TBS_STATUS_OK;
            } else if (file_status != TBS_STATUS_OK) {
                item.status = file_status;
            } else {
                // id is local to this pass of the loop, so the item needs a copy in the caller's
                // area.
                auto* copy = static_cast<map_pool_stg_id_info_t*>(stg_alloc(area, sizeof id));
                owned.push_back(copy);
                if (copy == nullptr) return fail(TBS_ST_ENOMEM);
                *copy = id;
                item.id = copy;
            }
        }
        if (!out.push(item)) return fail(TBS_ST_ENOMEM);
    }
    *items = out.data();
    *count = out.size();
    return TBS_STATUS_OK;
}

// Lists the relative names of the qib's pools, limited to the given kinds when nkinds is above 0.
// A lookup that fails on one pool returns its status and no names.
tbs_status_t map_get_all_pools_pnames(qibinfo* qibh, stg_area area, int nkinds,
                                      const std::int32_t* kinds, int* count, char*** names) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("map_get_all_pools_pnames");
    if (count == nullptr || names == nullptr || nkinds < 0 || (nkinds > 0 && kinds == nullptr))
        return bad_args("map_get_all_pools_pnames");
    *count = 0;
    *names = nullptr;
    std::vector<std::string> found;
    bool listing_failed = false;
    const tbs_status_t walked = pool_names(qibh, nkinds, kinds, &found, &listing_failed);
    if (walked != TBS_STATUS_OK && !listing_failed) return walked;
    // A walk that failed gives what it found so far, and 1001.
    area_array<char*> out(area);
    for (const std::string& n : found) {
        char* copy = stg_area_strdup(area, n.c_str());
        // A copy that could not be pushed is not in out yet, so on the heap it is freed apart from
        // the ones already stored.
        if (copy == nullptr || !out.push(copy)) {
            if (area == STG_AREA_HEAP) {
                stg_free(copy);
                for (int j = 0; j < out.size(); ++j) stg_free(out.data()[j]);
            }
            out.release();
            return TBS_ST_ENOMEM;
        }
    }
    *names = out.data();
    *count = out.size();
    // An error here still comes with the names found so far, so a caller using the heap has to
    // free them in that case too.
    return listing_failed ? TBS_ST_ERROR : TBS_STATUS_OK;
}
