// Which version the view selects for an element: the configuration
// specification in the storage's "config_spec" (the language of
// platform/cfs), compiled again whenever the file changes; a view without
// one selects the main branch's latest version of every element.  The rule
// is the one the compiler picks for the element's pathname below the view's
// root; the element's pathname is found upward from the element through the
// directories that catalog it in their selected versions.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cfs/cfs.h"
#include "lorvex.h"
#include "qib/qib_obj.h"
#include "qib/qib_ob.h"
#include "qib/qib_vtree.h"
#include "qibview.h"
#include "view/view_ns_proto.h"

namespace lorvex {

namespace {

constexpr qib_mtype_t MT_LBTYPE = 20;

struct spec_cache_t {
    cfs_spec_h spec = nullptr;
    bool present = false;
    tbs_status_t status = TBS_STATUS_OK;
    struct timespec mtime {};
    off_t size = -1;
    ino_t ino = 0;
} cache;

// The specification as the file now has it (null with status 0: none).
cfs_spec_h current_spec(tbs_status_t* st) {
    const std::string path = stg_file("config_spec");
    struct stat sb {};
    std::string text;
    const bool present = read_stg_text(path, &text, &sb);
    const bool same = present == cache.present &&
                      (!present || (sb.st_mtim.tv_sec == cache.mtime.tv_sec &&
                                    sb.st_mtim.tv_nsec == cache.mtime.tv_nsec &&
                                    sb.st_size == cache.size && sb.st_ino == cache.ino));
    if (!same) {
        cfs_free(&cache.spec);
        cache.present = present;
        cache.status = TBS_STATUS_OK;
        if (present) {
            cache.mtime = sb.st_mtim;
            cache.size = sb.st_size;
            cache.ino = sb.st_ino;
            cache.status = cfs_parse_text(text.data(), text.size(), "config_spec", &view_uuid,
                                          &cache.spec, nullptr);
        }
    }
    *st = cache.status;
    return cache.spec;
}

tbs_status_t by_rule(qibinfo* h, tbs_dbid_t elem, const cfs_rule_t* rule, tbs_dbid_t* ver) {
    tbs_dbid_t branch = 0;
    tbs_status_t st = TBS_STATUS_OK;
    switch (rule->sel_kind) {
    case CFS_SEL_LATEST:
        st = qib_elem_get_branch(h, elem, rule->branch, &branch);
        if (st == TBS_STATUS_OK) st = qib_branch_get_latest_ver(h, branch, ver);
        break;
    case CFS_SEL_LABEL: {
        tbs_dbid_t lbtype = 0;
        st = qib_obj_resolve(h, MT_LBTYPE, rule->label, &lbtype);
        if (st == TBS_STATUS_OK) st = qib_elem_get_label_ver(h, elem, lbtype, ver);
        break;
    }
    case CFS_SEL_VERSION: {
        const std::string id = std::string(rule->branch) + "/" + std::to_string(rule->version);
        st = qib_elem_idstr_to_version(h, elem, id.c_str(), ver);
        break;
    }
    default: st = VIEW_ST_NO_VERSION;
    }
    // A rule that names what the element lacks selects nothing.
    return st == TBS_ST_NOT_FOUND ? VIEW_ST_NO_VERSION : st;
}

// The name the directory version gives the object, empty if none.
std::string name_in(qibinfo* h, tbs_dbid_t dir_ver, tbs_dbid_t obj) {
    char names[VIEW_NAME_SIZE * 2] = "";
    tbs_dirent_t e[1] = {};
    int n = 0, end = 0;
    if (qib_nsdir_obj_next_entries(h, dir_ver, obj, 0, names, sizeof names, e, 1, &n, &end) !=
            TBS_STATUS_OK ||
        n < 1)
        return "";
    return e[0].name;
}

}  // namespace

tbs_status_t select_version_at(qibinfo* h, tbs_dbid_t elem, const std::string& path,
                               tbs_dbid_t* ver) {
    *ver = 0;
    tbs_status_t st = TBS_STATUS_OK;
    cfs_spec_h spec = current_spec(&st);
    if (st != TBS_STATUS_OK) return st;
    if (spec == nullptr) {
        tbs_dbid_t main = 0;
        st = qib_elem_get_main_branch(h, elem, &main);
        return st != TBS_STATUS_OK ? st : qib_branch_get_latest_ver(h, main, ver);
    }
    const cfs_rule_t* rule = cfs_select_rule(spec, path.empty() ? "." : path.c_str());
    return rule == nullptr ? VIEW_ST_NO_VERSION : by_rule(h, elem, rule, ver);
}

tbs_status_t load_rules(std::vector<std::string>* pnames) {
    pnames->clear();
    tbs_status_t st = TBS_STATUS_OK;
    cfs_spec_h spec = current_spec(&st);
    if (st != TBS_STATUS_OK || spec == nullptr) return st;
    cfs_cursor_h cursor = nullptr;
    const cfs_rule_t* rule = nullptr;
    while ((st = cfs_next_scope_rule(spec, &cursor, &rule)) == TBS_STATUS_OK && rule != nullptr)
        for (const list_node* l = rule->pnames != nullptr ? rule->pnames->first : nullptr; l != nullptr;
             l = l->next)
            pnames->push_back(static_cast<const char*>(l->data));
    cfs_cursor_close(&cursor);
    return st;
}

std::string spec_digest() {
    std::string bytes;
    if (!read_stg_text(stg_file("config_spec"), &bytes)) return "none";
    // 64-bit FNV-1a over the bytes.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    char text[20];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

tbs_status_t path_of(qibinfo* h, tbs_dbid_t root, tbs_dbid_t obj, int depth, std::string* path) {
    if (obj == root) {
        path->clear();
        return TBS_STATUS_OK;
    }
    if (depth >= LORVEX_PATH_DEPTH_MAX) return TBS_ST_ELOOP;
    qib_cursor_h_t cursor = nullptr;
    tbs_status_t found = TBS_ST_ESTALE;
    for (int guard = 0; guard < 4096 && found != TBS_STATUS_OK; ++guard) {
        tbs_dbid_t parents[16];
        int n = 0;
        if (qib_obj_next_parent_nsdirs(h, obj, 1, &cursor, 16, parents, &n) != TBS_STATUS_OK)
            break;
        for (int i = 0; i < n && found != TBS_STATUS_OK; ++i) {
            std::string above;
            tbs_dbid_t pver = 0;
            if (path_of(h, root, parents[i], depth + 1, &above) != TBS_STATUS_OK ||
                select_version_at(h, parents[i], above, &pver) != TBS_STATUS_OK)
                continue;
            const std::string name = name_in(h, pver, obj);
            if (name.empty()) continue;
            *path = above.empty() ? name : above + "/" + name;
            found = TBS_STATUS_OK;
        }
        if (cursor == nullptr) break;
    }
    if (cursor != nullptr) qib_ob_cursor_close(h, &cursor);
    return found;
}

}  // namespace lorvex
