// The repository that holds a pathname of the view namespace, from the tags
// the registry keeps for the qibs of the default region, module qib_tools.

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "brenx/rgy_binding.h"
#include "brenx/rgy_cursor.h"
#include "brenx/rgy_entry.h"
#include "entry/qib_entry.h"
#include "ks/strutl.h"
#include "qib/map.h"
#include "qib/qib_tools.h"
#include "tbs/status.h"

namespace {

using parts = std::vector<std::string_view>;

// The components of a pathname: runs of separators count as one, leading
// ones are dropped, "." names nothing and ".." takes back the component
// before it (nothing above the top), so no remainder climbs out of the qib
// it is given for.
parts components(std::string_view path) {
    parts out;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        const std::size_t start = i;
        while (i < path.size() && path[i] != '/') ++i;
        const std::string_view c = path.substr(start, i - start);
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            if (!out.empty()) out.pop_back();
            continue;
        }
        out.push_back(c);
    }
    return out;
}

// How many components of the path the tag covers, -1 when it is no prefix
// of the path in whole components.  A tag of no component covers nothing.
int covered(const parts& path, const char* tag) {
    const parts t = components(tag);
    if (t.empty() || t.size() > path.size()) return -1;
    for (std::size_t i = 0; i < t.size(); ++i)
        if (t[i] != path[i]) return -1;
    return static_cast<int>(t.size());
}

tbs_status_t copy(const std::string& text, int size, char* buf) {
    if (size <= 0 || buf == nullptr) return TBS_STATUS_OK;
    return strutl_cpy_buf(buf, text.c_str(), static_cast<std::size_t>(size)) == 0
               ? TBS_STATUS_OK
               : TBS_ST_ENAMETOOLONG;
}

void clear(int size, char* buf) {
    if (size > 0 && buf != nullptr) buf[0] = '\0';
}

// The tag entry chosen: its replica, host and global path.
struct choice {
    int depth = -1;
    tbs_uuid_t replica{};
    std::string host;
    std::string global_path;
};

}  // namespace

tbs_status_t qib_utl_lookup_qib_prefix(const char* pname, tbs_uuid_t* replica, int host_size,
                                       char* host, int local_size, char* local_path,
                                       int global_size, char* global_path, int rem_size,
                                       char* remainder) {
    qib_entry_trace_call(__func__);
    clear(host_size, host);
    clear(local_size, local_path);
    clear(global_size, global_path);
    clear(rem_size, remainder);
    if (replica != nullptr) *replica = tbs_uuid_t{};
    if (pname == nullptr || *pname == '\0') return TBS_ST_EINVAL;
    if (std::strlen(pname) >= sizeof(tbs_pname_t)) return TBS_ST_ENAMETOOLONG;
    const parts path = components(pname);

    const char* region = nullptr;
    tbs_status_t st = rgy_get_default_region(&region);
    if (st != TBS_STATUS_OK) return st;

    // The longest tag that covers the path; the first of equal ones.
    choice best;
    rgy_cursor* cursor = nullptr;
    rgy_entry* entries[MAP_RGY_BATCH];
    do {
        int count = 0;
        st = rgy_get_entry(RGY_DB_QIB_TAG, nullptr, region, &cursor, MAP_RGY_BATCH, entries,
                           &count);
        if (st != TBS_STATUS_OK) break;
        for (int i = 0; i < count; ++i) {
            const char* tag = nullptr;
            if (rgy_getstring_from_entry_const(entries[i], RGY_ITEM_TAG, &tag) == TBS_STATUS_OK) {
                const int depth = covered(path, tag);
                tbs_uuid_t uuid{};
                if (depth > best.depth &&
                    rgy_getuuid_from_entry(entries[i], RGY_ITEM_QIB_REPLICA, &uuid) ==
                        TBS_STATUS_OK) {
                    const char* text = nullptr;
                    best.depth = depth;
                    best.replica = uuid;
                    best.host = rgy_getstring_from_entry_const(entries[i], RGY_ITEM_HOSTNAME,
                                                               &text) == TBS_STATUS_OK
                                    ? text
                                    : "";
                    best.global_path = rgy_getstring_from_entry_const(
                                           entries[i], RGY_ITEM_GLOBAL_PATH, &text) ==
                                               TBS_STATUS_OK
                                           ? text
                                           : "";
                }
            }
            rgy_delete_entry(&entries[i]);
        }
    } while (cursor != nullptr);
    if (cursor != nullptr) rgy_close_cursor(&cursor);
    if (st != TBS_STATUS_OK) return st;
    if (best.depth < 0) return TBS_ST_NOT_FOUND;

    // The host-local storage path is the object registry's.
    if (local_size > 0 && local_path != nullptr) {
        st = rgy_getinfo_by_uuid(RGY_DB_QIB_OBJECT, nullptr, nullptr, RGY_ITEM_QIB_REPLICA,
                                 &best.replica, 0, nullptr, local_size, local_path, 0, nullptr, 0,
                                 nullptr);
        if (st != TBS_STATUS_OK) return st;
    }
    std::string rest;
    for (std::size_t i = static_cast<std::size_t>(best.depth); i < path.size(); ++i) {
        if (!rest.empty()) rest += '/';
        rest += path[i];
    }
    if ((st = copy(best.host, host_size, host)) != TBS_STATUS_OK ||
        (st = copy(best.global_path, global_size, global_path)) != TBS_STATUS_OK ||
        (st = copy(rest, rem_size, remainder)) != TBS_STATUS_OK) {
        clear(host_size, host);
        clear(local_size, local_path);
        clear(global_size, global_path);
        clear(rem_size, remainder);
        return st;
    }
    if (replica != nullptr) *replica = best.replica;
    return TBS_STATUS_OK;
}
