// The registry's names of a qib: replicas and tags, hosts and paths, the
// names kept in the handle and the printable name of messages.
#include <cstring>
#include <string>

#include "brenx/rgy_binding.h"
#include "brenx/rgy_cursor.h"
#include "brenx/rgy_entry.h"
#include "ks/hostutl_where.h"
#include "ks/strutl.h"
#include "map_internal.h"
#include "qib/map.h"
#include "qib/map_teskm.h"
#include "tbs/status.h"

using namespace map_internal;

namespace {

// One registry walk keyed by a uuid, batch by batch; each batch's entries go
// to visit (which may stop the walk by returning false) and are deleted
// after it.  0, or the status of the failing batch.
template <class F>
tbs_status_t walk_by_uuid(int db, const char* rgy_host, const char* region, int item,
                          const tbs_uuid_t* key, F&& visit) {
    // A null cursor starts the walk. Each call receives its address, and the walk is over when a
    // batch leaves it null.
    rgy_cursor* cursor = nullptr;
    rgy_entry* entries[MAP_RGY_BATCH];
    bool go_on = true;
    tbs_status_t st = TBS_STATUS_OK;
    do {
        int count = 0;
        st = rgy_findbyuuid_entry(db, rgy_host, region, item, key, &cursor, MAP_RGY_BATCH,
                                  entries, &count);
        if (st != TBS_STATUS_OK) break;
        for (int i = 0; i < count; ++i) {
            // After visit has asked to stop, the rest of the batch is still deleted, just not
            // visited. If the second of five entries stops the walk, entries three to five go
            // straight to rgy_delete_entry.
            if (go_on) go_on = visit(entries[i]);
            rgy_delete_entry(&entries[i]);
        }
    } while (go_on && cursor != nullptr);
    // An early stop or a failing batch can leave the cursor open, while a walk that ran to its end
    // has none left to close.
    if (cursor != nullptr) rgy_close_cursor(&cursor);
    return st;
}

tbs_status_t default_region(int quiet, const char** region) {
    const tbs_status_t st = rgy_get_default_region(region);
    if (st != TBS_STATUS_OK && !quiet) error(MAP_MSG_RGY_NO_REGION, tbs_strerror(st));
    return st;
}

// Picks the path this host uses; without a host-local path there is nothing
// to pick.
tbs_status_t pick(const char* host, const char* local_path, char* gpath, std::size_t size) {
    if (local_path == nullptr || *local_path == '\0') return TBS_STATUS_OK;
    return fileutl_pick_path(host, local_path, gpath, size) == 0 ? TBS_STATUS_OK
                                                                 : TBS_ST_ENAMETOOLONG;
}

// What a family walk has found so far. total counts tags, not replicas, so a single replica with
// two tags already gives 2.
struct family_choice {
    tbs_uuid_t replica{};
    int total = 0;
    bool chosen = false;
};

// The replica choice of a qib family: the first replica whose tags in the
// region read completely fills the buffers given; later replicas add their
// tag counts until two are counted.  stop_status: a failure that stopped
// taking entries.
tbs_status_t choose_replica(const tbs_uuid_t* family, const char* region, int quiet, int tag_len,
                            char* tag, int host_len, char* host, char* local_path,
                            int gpath_len, char* gpath, family_choice* c) {
    // The visitor returns false both when it fails and when it has counted enough. This flag tells
    // the two apart after the walk.
    bool stopped = false;
    const tbs_status_t st = walk_by_uuid(
        RGY_DB_QIB_OBJECT, nullptr, nullptr, RGY_ITEM_QIB_FAMILY, family, [&](rgy_entry* e) {
            tbs_uuid_t replica{};
            tbs_status_t s = rgy_getuuid_from_entry(e, RGY_ITEM_QIB_REPLICA, &replica);
            if (s != TBS_STATUS_OK) {
                if (!quiet) map_show_error_and_uuid(&_map_qib_msg_table, MAP_MSG_RGY_FAMILY_REPLICA,
                                                    family, s);
                stopped = true;
                return false;
            }
            int count = 0;
            if (!c->chosen) {
                s = map_get_replica_taginfo(&replica, region, quiet, tag_len, tag, host_len,
                                            host, gpath_len, gpath, &count);
                // A replica without a readable tag in this region is passed over, and the next one
                // gets its chance.
                if (s == TBS_ST_NOT_FOUND) return true;
                if (s != TBS_STATUS_OK) {
                    stopped = true;
                    return false;
                }
                // The tag, host and global path buffers are already filled at this point. If the
                // local path cannot be read, the replica is still not chosen and a later one
                // overwrites them, so c->chosen tells whether a choice stands, not the buffers.
                if (local_path != nullptr &&
                    !map_get_string_from_entry(e, RGY_ITEM_LOCAL_PATH, TBS_PNAME_SIZE - 1,
                                               local_path, &_map_qib_msg_table,
                                               MAP_MSG_RGY_FAMILY_LOCAL_PATH, family, quiet))
                    return true;
                c->chosen = true;
                c->replica = replica;
                c->total = count;
            } else {
                // Zero lengths and null buffers make this a pure count. The status can be ignored
                // because count is 0 when nothing was found.
                map_get_replica_taginfo(&replica, region, quiet, 0, nullptr, 0, nullptr, 0,
                                        nullptr, &count);
                c->total += count;
            }
            // Two is enough to know that the choice is not unique. One tag on each of two replicas
            // stops at the second; a first replica with three tags stops at once with a total of
            // 3.
            return c->total < 2;
        });
    if (st != TBS_STATUS_OK) {
        if (!quiet) map_show_error_and_uuid(&_map_qib_msg_table, MAP_MSG_RGY_OBJ_FAMILY, family, st);
        return st;
    }
    // The value 1 is private to this file. Callers must turn it into a real status before they
    // return.
    if (stopped) return c->chosen ? 1 : TBS_ST_NOT_FOUND;  // 1: stopped after a choice
    return c->total == 0 ? TBS_ST_NOT_FOUND : TBS_STATUS_OK;
}

}  // namespace

int map_get_string_from_entry(const rgy_entry* entry, int item, int length, char* buf,
                              const imsg_msg_table* table, int index, const tbs_uuid_t* uuid,
                              int quiet) {
    // A field nobody asked for counts as read and leaves buf alone. Callers rely on this to switch
    // off single fields by passing a length of 0.
    if (length <= 0 || buf == nullptr) return 1;
    const tbs_status_t st =
        rgy_getstring_from_entry(entry, static_cast<unsigned>(item), length, buf);
    if (st == TBS_STATUS_OK) return 1;
    if (!quiet) map_show_error_and_uuid(table, index, uuid, st);
    return 0;
}

void map_show_error_and_uuid(const imsg_msg_table* table, int index, const tbs_uuid_t* uuid,
                             tbs_status_t status) {
    const id_text u(uuid);
    imsg_print(IMSG_ERROR, table, index, u.c_str(), tbs_strerror(status));
}

// The first entry whose requested strings all read fills the buffers, and later entries are only
// counted. Entries skipped before it are not counted: with three entries and an unreadable host in
// the first, the buffers come from the second and *count ends at 2.
tbs_status_t map_get_replica_taginfo(const tbs_uuid_t* replica_uuid, const char* region,
                                     int quiet, int tag_len, char* tag, int host_len,
                                     char* host, int gpath_len, char* gpath, int* count) {
    *count = 0;
    bool read = false;
    const tbs_status_t st = walk_by_uuid(
        RGY_DB_QIB_TAG, nullptr, region, RGY_ITEM_QIB_REPLICA, replica_uuid, [&](rgy_entry* e) {
            if (read) {
                ++*count;
                return true;
            }
            // Read into scratch buffers, so that an entry skipped halfway
            // leaves the caller's as they were.
            std::string t(tag_len > 0 ? tag_len : 0, '\0');
            // One scratch string per field, sized like the caller's buffer, or empty when the
            // length is zero or negative.
            std::string h(host_len > 0 ? host_len : 0, '\0');
            std::string g(gpath_len > 0 ? gpath_len : 0, '\0');
            // A null buffer turns its length into 0, so that field cannot cause the entry to be
            // skipped.
            if (!map_get_string_from_entry(e, RGY_ITEM_TAG, tag != nullptr ? tag_len : 0,
                                           t.data(), &_map_qib_msg_table, MAP_MSG_RGY_TAG_MOUNT,
                                           replica_uuid, quiet) ||
                !map_get_string_from_entry(e, RGY_ITEM_HOSTNAME, host != nullptr ? host_len : 0,
                                           h.data(), &_map_qib_msg_table, MAP_MSG_RGY_TAG_HOST,
                                           replica_uuid, quiet) ||
                !map_get_string_from_entry(e, RGY_ITEM_GLOBAL_PATH,
                                           gpath != nullptr ? gpath_len : 0, g.data(),
                                           &_map_qib_msg_table, MAP_MSG_RGY_TAG_GPATH,
                                           replica_uuid, quiet))
                return true;
            // The whole scratch buffer is copied, not just the text, so each caller's buffer must
            // really have the length it states.
            if (tag != nullptr && tag_len > 0) std::memcpy(tag, t.data(), t.size());
            if (host != nullptr && host_len > 0) std::memcpy(host, h.data(), h.size());
            if (gpath != nullptr && gpath_len > 0) std::memcpy(gpath, g.data(), g.size());
            read = true;
            ++*count;
            // The walk goes on after the buffers are filled, because the count needs the remaining
            // entries.
            return true;
        });
    if (st != TBS_STATUS_OK && !quiet)
        map_show_error_and_uuid(&_map_qib_msg_table, MAP_MSG_RGY_OBJ_REPLICA, replica_uuid, st);
    // One entry read is enough for success. If a later batch fails, the error is printed unless
    // quiet, yet the result stays TBS_STATUS_OK with the count reached so far.
    return read ? TBS_STATUS_OK : TBS_ST_NOT_FOUND;
}

tbs_status_t map_rgy_getinfo_from_family_uuid(const tbs_uuid_t* family, const char* region,
                                              int quiet, tbs_uuid_t* replica_uuid, char* tag,
                                              char* host, char* local_path, char* gpath,
                                              int* several) {
    family_choice c;
    // No lengths come in from the caller, so its buffers must have these sizes: TBS_PNAME_SIZE
    // bytes for tag and gpath, and 256 for host where one is given.
    const tbs_status_t st = choose_replica(family, region, quiet, TBS_PNAME_SIZE, tag,
                                           host != nullptr ? 256 : 0, host, local_path,
                                           TBS_PNAME_SIZE, gpath, &c);
    // Set before the status is looked at, so that the caller also learns the replica when the walk
    // stopped after a choice. On that path *several is not written.
    if (c.chosen) *replica_uuid = c.replica;
    if (st == 1) return TBS_STATUS_OK;  // stopped after a choice: nothing picked
    if (st != TBS_STATUS_OK) return st;
    if (pick(host, local_path, gpath, TBS_PNAME_SIZE) != TBS_STATUS_OK) return TBS_ST_ENAMETOOLONG;
    // More than one may mean several tags of one replica or tags on different replicas.
    if (several != nullptr) *several = c.total > 1 ? 1 : 0;
    return TBS_STATUS_OK;
}

tbs_status_t map_rgy_getinfo_from_uuid_long(const tbs_uuid_t* replica_uuid, int quiet,
                                            int host_len, char* host, int mode, int local_len,
                                            char* local_path, int gpath_len, char* gpath,
                                            int gpath_required, const char* rgy_host,
                                            const char* region) {
    char own_host[TBS_HOSTNAME_SIZE];
    tbs_pname_t own_local;
    // The host and local path are needed below to pick the global path, so local buffers stand in
    // for any the caller left out.
    if (host == nullptr || host_len <= 0) {
        host = own_host;
        host_len = sizeof own_host;
    }
    if (local_path == nullptr || local_len <= 0) {
        local_path = own_local;
        local_len = sizeof own_local;
    }
    host[0] = '\0';
    local_path[0] = '\0';
    // First lookup: the object entry, asked without a region, supplies the host and the local
    // path. The tag entry further down is looked up by region and supplies the global path.
    tbs_status_t st =
        rgy_getinfo_by_uuid(RGY_DB_QIB_OBJECT, rgy_host, nullptr, RGY_ITEM_QIB_REPLICA,
                            replica_uuid, host_len, host, local_len, local_path, 0, nullptr, 0,
                            nullptr);
    if (st != TBS_STATUS_OK) {
        if (!quiet)
            map_show_error_and_uuid(&_map_qib_msg_table, MAP_MSG_RGY_OBJ_REPLICA, replica_uuid,
                                    st);
        return st;
    }
    tbs_pname_t own_gpath;
    if (gpath == nullptr || gpath_len <= 0) {
        // In mode 1, a caller that neither wants nor requires the global path is done after the
        // object entry and needs no default region or tag entry. Any other combination goes on
        // with a local buffer, so a missing tag entry then fails the call.
        if (!gpath_required && mode == 1) return TBS_STATUS_OK;
        gpath = own_gpath;
        gpath_len = sizeof own_gpath;
    }
    gpath[0] = '\0';
    // The default region is looked up only when the caller named none.
    if (region == nullptr) {
        st = default_region(quiet, &region);
        if (st != TBS_STATUS_OK) return st;
    }
    // In mode 1 the host length is 0, which keeps the host of the object entry. Otherwise the host
    // is requested again, into the same buffer, from the tag entry.
    st = rgy_getinfo_by_uuid(RGY_DB_QIB_TAG, rgy_host, region, RGY_ITEM_QIB_REPLICA, replica_uuid,
                             mode == 1 ? 0 : host_len, host, 0, nullptr, gpath_len, gpath, 0,
                             nullptr);
    if (st != TBS_STATUS_OK) {
        if (!quiet)
            map_show_error_and_uuid(&_map_qib_msg_table, MAP_MSG_RGY_TAG_REPLICA, replica_uuid,
                                    st);
        return st;
    }
    // The global path just read may be replaced by the one this host uses, and a result that does
    // not fit gives TBS_ST_ENAMETOOLONG.
    return pick(host, local_path, gpath, static_cast<std::size_t>(gpath_len));
}

tbs_status_t map_rgy_getinfo_from_uuid(const tbs_uuid_t* replica_uuid, int quiet, int host_len,
                                       char* host, int local_len, char* local_path,
                                       int gpath_len, char* gpath) {
    // Mode 0 with the global path required means that both the object and the tag entry must be
    // found.
    return map_rgy_getinfo_from_uuid_long(replica_uuid, quiet, host_len, host, 0, local_len,
                                          local_path, gpath_len, gpath, 1, nullptr, nullptr);
}

tbs_status_t map_get_default_qibtag_by_oid(const tbs_oid_t* qib_oid, int quiet, int tag_len,
                                           char* tag) {
    const char* region = nullptr;
    tbs_status_t st = rgy_get_default_region(&region);
    if (st != TBS_STATUS_OK) {
        error(MAP_MSG_RGY_NO_REGION, tbs_strerror(st));
        return st;
    }
    tbs_uuid_t family{};
    tbs_oid_to_uuid(qib_oid, &family);
    // The global path is read but not returned. Asking for it makes choose_replica pass over tag
    // entries whose global path cannot be read.
    tbs_pname_t gpath = "";
    family_choice c;
    st = choose_replica(&family, region, quiet, tag_len, tag, 0, nullptr, nullptr,
                        sizeof gpath, gpath, &c);
    // The walk stopped after a choice, so tag is already filled and the private 1 becomes success.
    if (st == 1) return TBS_STATUS_OK;
    if (st == TBS_ST_NOT_FOUND && !quiet) {
        const id_text oid(qib_oid);
        error(MAP_MSG_NO_REPLICA_IN_RGY, oid.c_str());
    }
    return st;
}

tbs_status_t map_get_default_qibtag_by_stgpname(const char* stg_pname, int quiet, int tag_len,
                                                char* tag) {
    tbs_oid_t oid{};
    // The oid comes from the storage at stg_pname, not from the registry. It is then turned into
    // the family uuid that keys the registry walk.
    tbs_status_t st = map_read_qib_oid(stg_pname, 1, &oid);
    if (st != TBS_STATUS_OK) return st;
    const char* region = nullptr;
    st = rgy_get_default_region(&region);
    if (st != TBS_STATUS_OK) {
        error(MAP_MSG_RGY_NO_REGION, tbs_strerror(st));
        return st;
    }
    tbs_uuid_t family{};
    tbs_oid_to_uuid(&oid, &family);
    tbs_uuid_t replica{};
    tbs_pname_t own_tag = "", gpath = "";
    int several = 0;
    // The tag goes into a buffer of full size first, because this call takes no length and may
    // write TBS_PNAME_SIZE bytes. The copy below then respects tag_len.
    st = map_rgy_getinfo_from_family_uuid(&family, region, quiet, &replica, own_tag, nullptr,
                                          nullptr, gpath, &several);
    if (st == TBS_ST_NOT_FOUND && !quiet) {
        const id_text text(&oid);
        error(MAP_MSG_NO_REPLICA_IN_RGY, text.c_str());
    }
    if (st != TBS_STATUS_OK) return st;
    // A tag_len of zero or less is reported like a tag that does not fit.
    if (tag_len <= 0 || strutl_cpy_buf(tag, own_tag, static_cast<std::size_t>(tag_len)) != 0)
        return TBS_ST_ENAMETOOLONG;
    return TBS_STATUS_OK;
}

// ---- Names kept in the handle ----------------------------------------------------

void map_fill_in_pnames(qibinfo* qibh, const char* mount_dir, const char* global_path,
                        const char* host, const char* local_path) {
    if (map_check_qibh(qibh) != TBS_STATUS_OK) return;
    inhibit held;
    bool changed = false;
    // Returns true only when the field really took a new value. A null value means "keep what is
    // there", an equal one changes nothing, and after a failed set_string the caches below are
    // left alone.
    auto store = [&](char** field, const char* value) {
        if (value == nullptr || same_string(*field, value)) return false;
        if (!set_string(field, value)) return false;
        changed = true;
        return true;
    };
    store(&qibh->mount_dir, mount_dir);
    store(&qibh->global_path, global_path);
    // Locality and the zephfs address belong to the host, so a new host name makes both unknown
    // again and map_is_local_qib tests afresh.
    if (store(&qibh->host_name, host)) {
        qibh->locality_known = 0;
        qibh->is_local = 0;
        qibh->zephfs_known = 0;
        std::memset(qibh->zephfs_addr, 0, sizeof qibh->zephfs_addr);
        qibh->zephfs_time = 0;
    }
    store(&qibh->local_path, local_path);
    // A change of any of the four names drops the stored pool directories in slots 1 to 3. The
    // pointers are nulled so that the freed strings are neither used nor freed again.
    if (changed) {
        for (int k = 1; k <= 3; ++k) {
            stg_free(qibh->pool_dir[k]);
            qibh->pool_dir[k] = nullptr;
        }
    }
}

tbs_status_t map_get_tag(qibinfo* qibh, int quiet, const char** tag) {
    *tag = nullptr;
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // Once stored, the tag is returned without asking the registry. The pointer belongs to the
    // handle and must not be freed by the caller.
    if (qibh->tag != nullptr) {
        *tag = qibh->tag;
        return TBS_STATUS_OK;
    }
    tbs_uuid_t replica{};
    if (map_get_replica_uuid(qibh, &replica) != TBS_STATUS_OK) return TBS_ST_ERROR;
    const char* region = nullptr;
    st = rgy_get_default_region(&region);
    if (st != TBS_STATUS_OK) {
        if (!quiet) {
            error(MAP_MSG_RGY_NO_REGION, tbs_strerror(st));
            error(MAP_MSG_NO_TAG);
        }
        // Failures of the region and tag lookups are folded into TBS_ST_ERROR, so the registry's
        // own status does not reach the caller.
        return TBS_ST_ERROR;
    }
    tbs_pname_t buf = "";
    st = rgy_getstring_by_uuid(RGY_DB_QIB_TAG, nullptr, region, RGY_ITEM_QIB_REPLICA, &replica,
                               RGY_ITEM_TAG, sizeof buf, buf, nullptr);
    if (st != TBS_STATUS_OK) {
        if (!quiet) error(MAP_MSG_NO_TAG);
        return TBS_ST_ERROR;
    }
    inhibit held;
    // The caller gets the handle's copy, since buf ends with this function.
    if (!set_string(&qibh->tag, buf)) return TBS_ST_ENOMEM;
    *tag = qibh->tag;
    return TBS_STATUS_OK;
}

// Tries the directory kept in the handle, then a lookup by replica uuid, whose result is kept, and
// last the tag if accept_tag is set. With accept_tag, *path may therefore be a tag and not a
// directory, and it is not stored as mount_dir.
tbs_status_t map_get_mount_dir_pname(qibinfo* qibh, int quiet, int accept_tag,
                                     const char** path) {
    *path = nullptr;
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (qibh->mount_dir != nullptr) {
        *path = qibh->mount_dir;
        return TBS_STATUS_OK;
    }
    tbs_pname_t buf = "";
    if (teskm_replica_uuid_to_mount_dir_pname(&qibh->replica_uuid, sizeof buf, buf) ==
        TBS_STATUS_OK) {
        inhibit held;
        if (!set_string(&qibh->mount_dir, buf)) return TBS_ST_ENOMEM;
        *path = qibh->mount_dir;
        return TBS_STATUS_OK;
    }
    if (accept_tag) return map_get_tag(qibh, quiet, path);
    if (!quiet) error(MAP_MSG_NO_MOUNT_PNAME);
    return TBS_ST_ERROR;
}

tbs_status_t map_get_stg_pname(qibinfo* qibh, const char** path) {
    *path = nullptr;
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // Only the handle is consulted: without a stored global path this fails and does not turn to
    // the registry.
    if (qibh->global_path == nullptr) {
        error(MAP_MSG_NO_STG_PNAME);
        return TBS_ST_ERROR;
    }
    *path = qibh->global_path;
    return TBS_STATUS_OK;
}

tbs_status_t map_get_fsname(qibinfo* qibh, const char** host, const char** local_path) {
    *host = nullptr;
    *local_path = nullptr;
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // The registry is asked only when no host name is stored, and then supplies both names. The
    // call uses mode 0 with the global path required, so the replica needs a tag entry as well.
    if (qibh->host_name == nullptr) {
        char h[TBS_HOSTNAME_SIZE] = "";
        tbs_pname_t l = "";
        st = map_rgy_getinfo_from_uuid_long(&qibh->replica_uuid, 0, sizeof h, h, 0, sizeof l, l,
                                            0, nullptr, 1, nullptr, nullptr);
        if (st != TBS_STATUS_OK) return st;
        inhibit held;
        if (!set_string(&qibh->host_name, h) || !set_string(&qibh->local_path, l))
            return TBS_ST_ENOMEM;
    }
    // A handle can hold a host without a local path, for example after map_fill_in_pnames was
    // given only a host. No lookup is made then, and the call fails.
    if (qibh->host_name == nullptr || qibh->local_path == nullptr) return TBS_ST_ERROR;
    *host = qibh->host_name;
    *local_path = qibh->local_path;
    return TBS_STATUS_OK;
}

int map_is_local_qib(qibinfo* qibh) {
    if (map_check_qibh(qibh) != TBS_STATUS_OK) return 0;
    // The answer is kept until map_fill_in_pnames stores a different host name.
    if (qibh->locality_known) return qibh->is_local;
    const char* host = nullptr;
    const char* local = nullptr;
    // A failed name lookup answers 0 but is not remembered, so the next call tries again.
    if (map_get_fsname(qibh, &host, &local) != TBS_STATUS_OK || host == nullptr) return 0;
    inhibit held;
    // Only a result of exactly 1 counts as local; anything else is stored as 0.
    qibh->is_local = fileutl_is_localhost(host) == 1 ? 1 : 0;
    qibh->locality_known = 1;
    return qibh->is_local;
}

// Tries the names in turn: mount directory, tag, global path, host with local path, replica uuid,
// and finally "?". The last two composed forms live in one static buffer that the next such call
// overwrites, while the others point into the handle, so the text should be used at once and never
// freed.
const char* map_get_any_qib_name(qibinfo* qibh) {
    static tbs_pname_t name;
    if (map_check_qibh(qibh) != TBS_STATUS_OK) return "?";
    if (qibh->mount_dir != nullptr) return qibh->mount_dir;
    tbs_pname_t mount = "";
    if (teskm_replica_uuid_to_mount_dir_pname(&qibh->replica_uuid, sizeof mount, mount) ==
        TBS_STATUS_OK) {
        inhibit held;
        // If the directory was found but cannot be stored, the search goes on with the tag,
        // because mount itself ends with this block.
        if (set_string(&qibh->mount_dir, mount)) return qibh->mount_dir;
    }
    const char* tag = nullptr;
    // Asked quietly: this name is used inside messages, and a missing tag just leads to the next
    // choice.
    if (map_get_tag(qibh, 1, &tag) == TBS_STATUS_OK && tag != nullptr) return tag;
    // A global path equal to MAP_NO_GPATH is passed over like a missing one.
    if (qibh->global_path != nullptr && std::strcmp(qibh->global_path, MAP_NO_GPATH) != 0)
        return qibh->global_path;
    if (qibh->local_path != nullptr) {
        // Host h1 and local path /st/a give "h1:/st/a"; without a host the local path stands
        // alone.
        if (qibh->host_name != nullptr)
            strutl_concat(name, sizeof name, 3, qibh->host_name, ":", qibh->local_path);
        else
            strutl_cpy_buf(name, qibh->local_path, sizeof name);
        return name;
    }
    const tbs_uuid_t null_id{};
    // The uuid is printed only if both the qib's oid and the replica uuid are set, so an unfilled
    // handle yields "?" and not a row of zeros.
    if (!tbs_uuid_eq(&qibh->qib_oid, &null_id) && !tbs_uuid_eq(&qibh->replica_uuid, &null_id)) {
        tbs_uuid_to_str(&qibh->replica_uuid, name);
        return name;
    }
    return "?";
}
