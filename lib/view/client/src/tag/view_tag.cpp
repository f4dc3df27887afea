// View tags in the registry, their export ids, their activation in tesk and
// the names of non-shareable derived objects.
//
// Items of a "view_tag" entry written here, in this order:
//   -tag          the tag
//   -title        the comment, only when one is given
//   -hostname     the view server's host
//   -global_path  the view's global path
//   -region       the region
//   -view_uuid    the view uuid
//   -view_exid    the export id in decimal, only when one is assigned
#include "view/view_tag.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "brenx/rgy_binding.h"
#include "brenx/rgy_cursor.h"
#include "brenx/rgy_entry.h"
#include "brenx/rgy_update.h"
#include "ks/hostutl_where.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "qib/qib_ob.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"
#include "tbs/teskm.h"
#include "tesk/tesk.h"
#include "view/view_handle.h"
#include "view/view_msgs.h"
#include "view/view_ops.h"
#include "view/view_stg.h"
#include "view/view_tesk.h"

namespace {

// Only prints the failure and leaves the status alone, so a caller that must stop still has to
// return it itself.
void op_failed(const char* op, tbs_status_t st) {
    imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED, op,
               tbs_strerror(st));
}

// A null result means that no region was given and the default could not be read. No message is
// printed, and the null goes on to the registry calls as the region.
const char* region_or_default(const char* region) {
    if (region != nullptr) return region;
    const char* r = nullptr;
    return rgy_get_default_region(&r) == TBS_STATUS_OK ? r : nullptr;
}

// ---- The tag commands of tesk -------------------------------------------------------------

constexpr tbs_status_t TBS_ST_RGY_MODIFIED = 1026;  // "registry has been modified"

// The tag registered with tesk at the view server's addresses (at most the
// two of the block, each offered as IPv4-mapped IPv6 first); 1001 when the
// server has no address at all.
tbs_status_t teskm_register_tag(const char* tag, const char* global_path, const char* host,
                                const char* host_path, const tbs_uuid_t* uuid,
                                const brenx_addr_block_t& addrs, int option) {
    // The count is capped at two, so a block with five addresses offers its first two. The warning
    // loop in view_register_view_tag_ws uses the same cap and must change together with this one.
    const std::uint32_t n = addrs.count <= 2 ? addrs.count : 2;
    if (n == 0) return TBS_ST_ERROR;
    // The addresses are handed over below as raw bytes, so the element size here must match the
    // one tesk uses. With a different size, the second address would be read from the wrong
    // offset.
    static_assert(sizeof(brenx_sockaddr_t) == VIEW_TESK_SOCKADDR_SIZE);
    return view_teskm_register_tag(tag, global_path, host, host_path, uuid, n,
                                   reinterpret_cast<const unsigned char*>(addrs.addrs), option);
}

// ---- Registry --------------------------------------------------------------------------------

// The lowest free export id of the host's tags, or the one the tag holds.
tbs_status_t choose_export_id(const char* tag, const char* host, const char* region,
                              const char* rgy_host, int remembered, int* out) {
    // Indexed directly by export id, hence the extra element; slot 0 stays unused because ids
    // start at 1.
    std::vector<bool> used(VIEW_EXPORT_ID_MAX + 1, false);
    int kept = 0;
    rgy_cursor* cursor = nullptr;
    rgy_entry* entries[VIEW_TAG_CURSOR_BATCH] = {};
    // The entries arrive in batches. The first call opens the cursor, later calls continue from
    // it, and the loop ends when a call leaves it null.
    for (;;) {
        int count = 0;
        const tbs_status_t st =
            rgy_findbystring_entry(RGY_DB_VIEW_TAG, rgy_host, region, RGY_ITEM_HOSTNAME, host,
                                   &cursor, VIEW_TAG_CURSOR_BATCH, entries, &count);
        if (st != TBS_STATUS_OK) {
            op_failed("rgy_findbystring_entry", st);
            if (cursor != nullptr) {
                // The cursor is still open after a failed search and has to be closed before
                // leaving. A failure to close is only printed, so the caller gets the status of
                // the search.
                const tbs_status_t cst = rgy_close_cursor(&cursor);
                if (cst != TBS_STATUS_OK) op_failed("rgy_close_cursor", cst);
            }
            return st;
        }
        for (int i = 0; i < count; ++i) {
            const char* exid = nullptr;
            const char* its_tag = nullptr;
            // Once the tag's own id is known the table no longer matters, so the remaining entries
            // are not parsed. The loop still runs on, to free them and to let the cursor finish.
            if (kept == 0 &&
                rgy_getstring_from_entry_const(entries[i], RGY_ITEM_VIEW_EXID, &exid) ==
                    TBS_STATUS_OK &&
                exid != nullptr) {
                char* end = nullptr;
                // strtol sets errno on overflow but does not clear it on success, so a stale value
                // would make a good number look bad.
                errno = 0;
                // Base 0 also accepts hexadecimal and octal text: "12" gives 12, "0x12" gives 18
                // and "012" gives 10. The ids written by this code are plain decimal without
                // leading zeros.
                const long id = std::strtol(exid, &end, 0);
                const bool number = errno == 0 && end != exid && *end == '\0';
                // The range check keeps the index inside the table. An entry whose id is not a
                // number, has trailing text or is out of range is treated as if it held no id.
                if (number && id >= 1 && id <= VIEW_EXPORT_ID_MAX) {
                    used[static_cast<std::size_t>(id)] = true;
                    if (rgy_getstring_from_entry_const(entries[i], RGY_ITEM_TAG, &its_tag) ==
                            TBS_STATUS_OK &&
                        its_tag != nullptr && std::strcmp(its_tag, tag) == 0)
                        kept = static_cast<int>(id);
                }
            }
            // Each entry is freed before the next search call fills the same array again. The exid
            // and its_tag pointers come from the entry and are not used after this.
            rgy_delete_entry(&entries[i]);
        }
        if (cursor == nullptr) break;
    }
    // A tag that already holds an id keeps it, so replacing the tag does not change its export id.
    if (kept != 0) {
        *out = kept;
        return TBS_STATUS_OK;
    }
    // The id the tag had before a replace removed its entry.
    if (remembered != 0 && !used[static_cast<std::size_t>(remembered)]) {
        *out = remembered;
        return TBS_STATUS_OK;
    }
    // With 1, 2 and 4 in use this gives 3. A remembered id 4 that is still free would already have
    // been returned above.
    for (int id = 1; id <= VIEW_EXPORT_ID_MAX; ++id)
        if (!used[static_cast<std::size_t>(id)]) {
            *out = id;
            return TBS_STATUS_OK;
        }
    imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_NO_FREE_EXPORT_ID, host);
    return TBS_ST_ERROR;
}

// Unregisters the tag from tesk first, then removes its registry entry. A tag that tesk does not
// know, or a host where tesk is not installed, does not stop the registry removal; any other tesk
// failure does, and the entry stays. Failures are printed here, so callers only pass the status
// on.
tbs_status_t remove_tag(const char* tag, const char* region, const char* rgy_host, int option) {
    tbs_status_t st = view_teskm_unregister_tag(tag, option);
    if (st == TBS_STATUS_OK || st == TBS_ST_NOT_FOUND || st == TBS_ST_NOT_OBJECT)
        st = rgy_remove_by_string(RGY_DB_VIEW_TAG, rgy_host, region, RGY_ITEM_TAG, tag);
    if (st != TBS_STATUS_OK)
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_REMOVE, tag,
                   tbs_strerror(st));
    return st;
}

// Prints the failure and returns it, so the caller can chain the items and stop at the first one
// that fails.
tbs_status_t set_string(rgy_entry* e, unsigned item, const char* value) {
    const tbs_status_t st = rgy_setstring_in_entry(e, item, value);
    if (st != TBS_STATUS_OK) op_failed("rgy_setstring_in_entry", st);
    return st;
}

}  // namespace

// Writes the tag's entry, and starts over when the registry changed in the meantime. Each pass
// chooses the export id, creates an entry, checks for an existing tag, fills in the items and adds
// the entry. With replace set, an existing tag is removed first. The tag is not activated in tesk
// here.
tbs_status_t view_create_view_tag_uuid(const char* tag, const char* stg, const char* comment,
                                       const char* host, const char* global_path,
                                       const char* region, const char* rgy_host, int replace,
                                       int option, int assign_exid, const tbs_uuid_t* uuid) {
    if (tag == nullptr || *tag == '\0' || host == nullptr || global_path == nullptr)
        return TBS_ST_EINVAL;
    region = region_or_default(region);
    tbs_uuid_t view_uuid{};
    if (uuid != nullptr) view_uuid = *uuid;
    const tbs_uuid_t nil{};
    // A missing uuid and a nil one are treated alike: the uuid is then read from the view storage,
    // so stg is required. With a real uuid, stg is not looked at and may be null.
    if (tbs_uuid_eq(&view_uuid, &nil) != 0) {
        if (stg == nullptr) return TBS_ST_EINVAL;
        const tbs_status_t st = view_get_uuid_from_pname(stg, &view_uuid);
        if (st != TBS_STATUS_OK) return st;
    }
    // These two values outlive a pass: whether this call has already removed the old tag, and
    // which export id was chosen.
    bool replaced = false;
    int remembered = 0;
    tbs_status_t st = TBS_STATUS_OK;
    for (int attempt = 0; attempt < VIEW_TAG_ADD_ATTEMPTS; ++attempt) {
        int exid = 0;
        if (assign_exid != 0) {
            st = choose_export_id(tag, host, region, rgy_host, remembered, &exid);
            if (st != TBS_STATUS_OK) return st;
            // If this pass removes the old entry and its add is then refused, the next pass finds
            // no entry that shows the tag's id. Remembering it lets the tag get the same id back,
            // unless another tag has taken it by then.
            remembered = exid;
        }
        rgy_entry* entry = nullptr;
        // Created before the lookup of the tag, so that a registry change between the lookup and
        // the add is reported as modified and leads to another pass.
        st = rgy_create_entry(RGY_DB_VIEW_TAG, rgy_host, &entry);
        if (st != TBS_STATUS_OK) {
            op_failed("rgy_create_entry", st);
            return st;
        }
        // Only the status of the lookup matters; the tag copied in here is not read.
        char existing[VIEW_PNAME_SIZE];
        int several = 0;
        const tbs_status_t found =
            rgy_getstring_by_string(RGY_DB_VIEW_TAG, rgy_host, region, RGY_ITEM_TAG, tag,
                                    RGY_ITEM_TAG, sizeof existing, existing, &several);
        if (found == TBS_STATUS_OK) {
            // The old tag is removed at most once per call. If the tag is found again on a later
            // pass, somebody else has created it since, and it is refused even with replace set.
            if (replace == 0 || replaced) {
                rgy_delete_entry(&entry);
                imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_TAG_EXISTS, tag);
                return TBS_ST_EEXIST;
            }
            replaced = true;
            st = remove_tag(tag, region, rgy_host, option);
            // remove_tag has already printed the reason, so only the unused entry is left to free.
            if (st != TBS_STATUS_OK) {
                rgy_delete_entry(&entry);
                return st;
            }
            // The removal moved the registry's stamp: a new entry is needed.
            rgy_delete_entry(&entry);
            st = rgy_create_entry(RGY_DB_VIEW_TAG, rgy_host, &entry);
            if (st != TBS_STATUS_OK) {
                op_failed("rgy_create_entry", st);
                return st;
            }
        }
        // Each item is set only while the status is still good, so the first failure skips the
        // rest as well as the add and is what the caller gets.
        st = set_string(entry, RGY_ITEM_TAG, tag);
        if (st == TBS_STATUS_OK && comment != nullptr)
            st = set_string(entry, RGY_ITEM_TITLE, comment);
        if (st == TBS_STATUS_OK) st = set_string(entry, RGY_ITEM_HOSTNAME, host);
        if (st == TBS_STATUS_OK) st = set_string(entry, RGY_ITEM_GLOBAL_PATH, global_path);
        // The region item is written even when no region is known, whereas the title and the
        // export id are left out when there is none.
        if (st == TBS_STATUS_OK) st = set_string(entry, RGY_ITEM_REGION, region != nullptr ? region : "");
        if (st == TBS_STATUS_OK) {
            st = rgy_setuuid_in_entry(entry, RGY_ITEM_VIEW_UUID, &view_uuid);
            if (st != TBS_STATUS_OK) op_failed("rgy_setuuid_in_entry", st);
        }
        // Zero means that no id was asked for; assigned ids start at 1.
        if (st == TBS_STATUS_OK && exid != 0)
            st = set_string(entry, RGY_ITEM_VIEW_EXID, std::to_string(exid).c_str());
        if (st == TBS_STATUS_OK) {
            st = rgy_add_entry(RGY_DB_VIEW_TAG, entry);
            // A modified registry is not printed as a failure, because the loop answers it with a
            // new pass.
            if (st != TBS_STATUS_OK && st != TBS_ST_RGY_MODIFIED) op_failed("rgy_add_entry", st);
        }
        // The local entry is freed whether or not the add worked. Its status is kept apart so that
        // a failed delete cannot hide the result of the add.
        const tbs_status_t dst = rgy_delete_entry(&entry);
        if (dst != TBS_STATUS_OK) op_failed("rgy_delete_entry", dst);
        // Everything except a modified registry is final, success included.
        if (st != TBS_ST_RGY_MODIFIED) return st;
    }
    // Reached when the passes are used up; the caller then gets the modified status of the last
    // add.
    return st;
}

// Passes no uuid, so stg must name the view storage from which it is read.
tbs_status_t view_create_view_tag(const char* tag, const char* stg, const char* comment,
                                  const char* host, const char* global_path, const char* region,
                                  const char* rgy_host, int replace, int option, int assign_exid) {
    return view_create_view_tag_uuid(tag, stg, comment, host, global_path, region, rgy_host,
                                     replace, option, assign_exid, nullptr);
}

tbs_status_t view_rm_view_tag(const char* tag, const char* region, const char* rgy_host,
                              int option) {
    if (tag == nullptr || *tag == '\0') return TBS_ST_EINVAL;
    return remove_tag(tag, region_or_default(region), rgy_host, option);
}

// Looks only in the default region and names no registry host; size is the full size of buf.
tbs_status_t view_tag_get_path(const char* tag, int size, char* buf) {
    if (tag == nullptr || buf == nullptr || size <= 0) return TBS_ST_EINVAL;
    int several = 0;
    return rgy_getstring_by_string(RGY_DB_VIEW_TAG, nullptr, region_or_default(nullptr),
                                   RGY_ITEM_TAG, tag, RGY_ITEM_GLOBAL_PATH, size, buf, &several);
}

// Reads the host, global path and uuid from the tag's entry, then the host-local path from the
// view object with that uuid, and finally adapts the paths for use from this host. An output that
// is null or has size 0 is skipped. On failure, some buffers may already have been filled.
tbs_status_t view_rgy_getinfo_ex(const char* tag, const char* region, const char* rgy_host,
                                 tbs_uuid_t* uuid, int host_size, char* host, int host_path_size,
                                 char* host_path, int global_size, char* global, int local_size,
                                 char* local) {
    if (tag == nullptr) return TBS_ST_EINVAL;
    region = region_or_default(region);
    rgy_cursor* cursor = nullptr;
    rgy_entry* entry = nullptr;
    int count = 0;
    tbs_status_t st = rgy_findbystring_entry(RGY_DB_VIEW_TAG, rgy_host, region, RGY_ITEM_TAG, tag,
                                             &cursor, 1, &entry, &count);
    // Only one match is wanted, so the cursor is closed at once, before the status is checked,
    // which covers the failing case too.
    if (cursor != nullptr) rgy_close_cursor(&cursor);
    if (st != TBS_STATUS_OK) return st;
    // A search without a match can still succeed, so the count has to be checked separately.
    if (count == 0 || entry == nullptr) return TBS_ST_NOT_FOUND;
    tbs_uuid_t u{};
    if (host != nullptr && host_size > 0)
        st = rgy_getstring_from_entry(entry, RGY_ITEM_HOSTNAME, host_size, host);
    if (st == TBS_STATUS_OK && global != nullptr && global_size > 0)
        st = rgy_getstring_from_entry(entry, RGY_ITEM_GLOBAL_PATH, global_size, global);
    if (st == TBS_STATUS_OK && local != nullptr && local_size > 0)
        st = rgy_getstring_from_entry(entry, RGY_ITEM_GLOBAL_PATH, local_size, local);
    if (st == TBS_STATUS_OK) st = rgy_getuuid_from_entry(entry, RGY_ITEM_VIEW_UUID, &u);
    // Freed before the status check, so that a failed read releases the entry as well. The values
    // needed later have been copied out by now.
    rgy_delete_entry(&entry);
    if (st != TBS_STATUS_OK) return st;
    if (uuid != nullptr) *uuid = u;
    if (host_path != nullptr && host_path_size > 0) {
        int several = 0;
        // The object is looked up by uuid, not by tag, which is why the uuid is read even when the
        // caller did not ask for it.
        st = rgy_getstring_by_uuid(RGY_DB_VIEW_OBJECT, rgy_host, nullptr, RGY_ITEM_VIEW_UUID, &u,
                                   RGY_ITEM_LOCAL_PATH, host_path_size, host_path, &several);
        if (st != TBS_STATUS_OK) return st;
    }
    // The paths to use from this host.
    if (global != nullptr && global_size > 0) {
        // The input is copied because global is also the output buffer. Without a host path, the
        // registry's global path is the starting point.
        std::string picked_from = host_path != nullptr && host_path_size > 0 ? host_path : global;
        if (fileutl_pick_path(host, picked_from.c_str(), global,
                              static_cast<std::size_t>(global_size)) != 0)
            return TBS_ST_ENAMETOOLONG;
        // The local path is derived from the global path just picked, not from the registry's
        // text. If the caller asks for local without global, this step is skipped and local keeps
        // the registry's global path.
        if (local != nullptr && local_size > 0) {
            const std::string g = global;
            if (fileutl_pick_path(nullptr, g.c_str(), local, static_cast<std::size_t>(local_size)) !=
                0)
                return TBS_ST_ENAMETOOLONG;
        }
    }
    return TBS_STATUS_OK;
}

// Looks the tag up, opens a handle to get the view server's addresses, checks that the view can be
// reached from here, and then registers it with tesk. A snapshot view is not registered: the
// result is an error, and a caller that passed snapshot recognises the case by the 1 stored there.
tbs_status_t view_register_view_tag_ws(const char* tag, int option, int* snapshot) {
    if (tag == nullptr || *tag == '\0') return TBS_ST_EINVAL;
    if (snapshot != nullptr) *snapshot = 0;
    tbs_uuid_t uuid{};
    char host[VIEW_HOSTNAME_SIZE] = {};
    char global[VIEW_PNAME_SIZE] = {};
    char host_path[VIEW_PNAME_SIZE] = {};
    tbs_status_t st = view_rgy_getinfo(tag, &uuid, sizeof host, host, sizeof global, global,
                                       sizeof host_path, host_path);
    view_handle h = nullptr;
    if (st == TBS_STATUS_OK) st = view_get_handle_config(global, host, host_path, &uuid, 0, &h);
    if (st != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_CANT_SET_TAG, tag,
                   tbs_strerror(st));
        return st;
    }
    // Taken by value, because the handle is freed before the registration and the warning loop use
    // the addresses.
    const brenx_addr_block_t addrs = h->vsh->conn.addrs;
    int is_ws = 0;
    st = view_ws_is_ws_view(h, &is_ws);
    if (st != TBS_STATUS_OK) {
        op_failed("view_ws_is_ws_view", st);
        view_free_handle(h);
        return st;
    }
    struct stat sb {};
    // The global path must be reachable from this host. The exception is a snapshot view recorded
    // as having no global path, where there is nothing to check.
    if (!(is_ws != 0 && std::strcmp(global, VIEW_NO_GPATH) == 0) && ::stat(global, &sb) != 0) {
        // errno is converted before any other call can change it.
        st = tbs_errno2status(errno);
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_ACCESS, global,
                   tbs_strerror(st));
        view_free_handle(h);
        return st;
    }
    if (is_ws != 0) {
        view_free_handle(h);
        // A caller that passed snapshot gets the flag and no message, so it can handle the case in
        // its own way; otherwise the reason is printed.
        if (snapshot != nullptr) {
            *snapshot = 1;
        } else {
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_SNAPSHOT_NO_TESK);
        }
        return TBS_ST_ERROR;
    }
    view_free_handle(h);
    st = teskm_register_tag(tag, global, host, host_path, &uuid, addrs, option);
    bool again = false;
    // Tried once only. The status of the unregister is not used, since the second registration
    // shows whether the way is clear.
    if (st == TBS_ST_EEXIST) {
        // A registration left from before: drop it and register afresh.
        view_teskm_unregister_tag(tag, option);
        st = teskm_register_tag(tag, global, host, host_path, &uuid, addrs, option);
        again = true;
    }
    if (st == TBS_STATUS_OK) return st;
    // The second registration's failure, whatever it is, is told as the
    // tag's directory not made, with its own status.
    if (!again && st == TBS_ST_NOT_OBJECT) {
        // Only a warning is printed, but the status is still returned, so the caller can tell that
        // the tag is not active.
        imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_TESK_NOT_INSTALLED);
        return st;
    }
    if (!again && st == TBS_ST_EPFNOSUPPORT) {
        imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_TESK_NO_IPV6, tag, host);
        const std::uint32_t n = addrs.count <= 2 ? addrs.count : 2;
        for (std::uint32_t i = 0; i < n; ++i) {
            // The buffer is large enough for both address forms. The question mark remains for an
            // address that is neither IPv4 nor IPv6.
            char text[INET6_ADDRSTRLEN] = "?";
            const brenx_sockaddr_t& a = addrs.addrs[i];
            if (a.sa.sa_family == AF_INET)
                ::inet_ntop(AF_INET, &a.in4.sin_addr, text, sizeof text);
            else if (a.sa.sa_family == AF_INET6)
                ::inet_ntop(AF_INET6, &a.in6.sin6_addr, text, sizeof text);
            imsg_print(IMSG_WARNING + 1, &_view_view_msg_table, VIEW_MSG_UNUSABLE_ADDRESS, text);
        }
        return st;
    }
    imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_CREATE_DIR, tag,
               tbs_strerror(st));
    return st;
}

tbs_status_t view_register_view_tag(const char* tag, int option) {
    return view_register_view_tag_ws(tag, option, nullptr);
}

// Judges by the file system alone: the tag is active when its directory under the view root
// exists. The registry is not asked, and any failure counts as not active.
int view_is_active(const char* tag) {
    if (tag == nullptr || *tag == '\0') return 0;
    char root[VIEW_PNAME_SIZE];
    if (tbs_view_root(root, tag) != TBS_STATUS_OK) return 0;
    struct stat sb {};
    return ::stat(root, &sb) == 0 && S_ISDIR(sb.st_mode) ? 1 : 0;
}

// Splits an extended name into the plain name and the number behind it. The decoder gives the
// length of the plain part in pos, and a number below the minimum means the name is not of this
// kind. With out null it is a pure test and size is ignored.
int view_looks_like_nshareable_do_ext_name(const char* name, std::size_t size, char* out) {
    if (name == nullptr) return 0;
    int pos = 0;
    unsigned long number = 0;
    if (tbs_decode_do_pname(name, &pos, &number) != TBS_STATUS_OK) return 0;
    if (number < VIEW_NSHAREABLE_DO_MIN) return 0;
    if (out != nullptr) {
        const std::size_t n = static_cast<std::size_t>(pos);
        // Room is needed for the terminator: a plain part of 5 characters needs a size of 6. A
        // buffer that is too small gives 0, the same answer as for a name of another kind.
        if (n + 1 > size) return 0;
        std::memcpy(out, name, n);
        out[n] = '\0';
    }
    return 1;
}

// Compares the number in the name with the node number of the object found. If the plain name now
// belongs to a different object, the numbers differ and the name does not match.
int view_nshareable_do_ext_name_is_this_file(const char* name, const view_vstat_t* attrs) {
    if (name == nullptr || attrs == nullptr) return 0;
    // Callers must check the kind first, as view_resolve_nshareable_do does; any other kind is
    // logged as an internal error.
    if (attrs->kind != VIEW_KIND_DERIVED_OBJECT) {
        tbs_log_int_error(VIEW_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNEXPECTED, __FILE__,
                          __LINE__, nullptr);
        return 0;
    }
    int pos = 0;
    unsigned long number = 0;
    if (tbs_decode_do_pname(name, &pos, &number) != TBS_STATUS_OK) return 0;
    return number == attrs->fstat.node ? 1 : 0;
}

// Accepts a plain or an extended name and returns the plain one. For an extended name, the object
// found must also carry the number in the name. The out buffer and attrs are written only after
// every check has passed, and on failure a given qibh holds null.
tbs_status_t view_resolve_nshareable_do(const char* name, int follow, std::size_t size, char* out,
                                        qibinfo** qibh, view_vstat_t* attrs) {
    if (qibh != nullptr) *qibh = nullptr;
    if (name == nullptr || *name == '\0' || out == nullptr || size == 0) return TBS_ST_EINVAL;
    const std::size_t len = std::strlen(name);
    // The plain part is never longer than the name, so a buffer of this size is enough. The string
    // keeps this full size afterwards, so the length of the result has to be measured with strlen.
    std::string base(len + 1, '\0');
    const bool extended =
        view_looks_like_nshareable_do_ext_name(name, base.size(), base.data()) != 0;
    const char* answer = extended ? base.c_str() : name;
    qibinfo* q = nullptr;
    if (const tbs_status_t st = qib_ob_mount_pname_to_qibh(answer, &q); st != TBS_STATUS_OK)
        return st;
    view_vstat_t v{};
    // The plain name is the object itself, never what a link of that name
    // points at.
    const tbs_status_t st =
        extended && follow != 0
            ? view_get_xstat(answer, 0, &v, nullptr, nullptr, nullptr, nullptr)
            : view_lget_xstat(answer, 0, &v, nullptr, nullptr, nullptr, nullptr);
    if (st != TBS_STATUS_OK) return st;
    // Something that exists but is not a derived object is reported as not found. This check must
    // come before the next one, which expects a derived object.
    if (v.kind != VIEW_KIND_DERIVED_OBJECT) return TBS_ST_NOT_FOUND;
    if (extended && view_nshareable_do_ext_name_is_this_file(name, &v) == 0)
        return TBS_ST_NOT_FOUND;
    const std::size_t n = std::strlen(answer);
    if (n + 1 > size) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_TOO_SMALL);
        return TBS_ST_ERROR;
    }
    std::memcpy(out, answer, n + 1);
    if (qibh != nullptr) *qibh = q;
    if (attrs != nullptr) *attrs = v;
    return TBS_STATUS_OK;
}
