// Version-extended names, derived-object ids, the workstation flags and the
// view roots.
#include "tbs/teskm.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ks/date_token.h"
#include "ks/envutl.h"
#include "ks/fileutl.h"
#include "ks/pfm.h"
#include "ks/strutl.h"
#include "ks/zephthread.h"
#include "tbs/status.h"
#include "tbs/testing.h"
#include "tesk/tesk.h"

namespace {

constexpr std::size_t out_size = TBS_PNAME_SIZE;
constexpr std::size_t leaf_size = 256;
constexpr std::size_t suffix_max = 127;

// tbs_get_vxsuffix and tbs_view_root_type call tbs_tesk_ws_flags while holding this mutex, and
// that locks it again if the flags are not known yet. The mutex type therefore has to allow
// relocking by its holder.
zephthread_mutex tbs_teskm_mutex = ZEPHTHREAD_MUTEX_INITIALIZER;

// Heap texts, published once; null until filled.
std::atomic<char*> vxsuffix{nullptr};
std::atomic<char*> version_prefix{nullptr};
// Indexed directly by view root type, so DYVWROOT and AUVWROOT must be 0 and 1 in some order.
std::atomic<char*> teskm_view_root[2] = {nullptr, nullptr};

// Guards the plain integer below it: ws_flags is written first and this is then stored with
// release order, so whoever loads true may read the flags without the mutex.
std::atomic<bool> ws_flags_known{false};
std::uint32_t ws_flags = 0;
std::atomic<bool> ws_dyn_flags_known{false};
std::uint32_t ws_dyn_flags = 0;

class teskm_hold {
public:
    teskm_hold() { zephthread_mutex_lock(&tbs_teskm_mutex); }
    ~teskm_hold() { zephthread_mutex_unlock(&tbs_teskm_mutex); }
    teskm_hold(const teskm_hold&) = delete;
    teskm_hold& operator=(const teskm_hold&) = delete;
};

// Closes an open view root when a raise passes.
class root_guard {
public:
    explicit root_guard(int vrtype) : vrtype_(vrtype) {}
    ~root_guard() { close(); }
    root_guard(const root_guard&) = delete;
    root_guard& operator=(const root_guard&) = delete;
    tesk_handle_t* handle = nullptr;
    // Clears the handle after closing, so the destructor does not close it a second time after an
    // explicit close.
    void close() {
        if (handle != nullptr) tesk_view_root_close_type(vrtype_, handle);
        handle = nullptr;
    }

private:
    int vrtype_;
};

bool env_true(const char* name) {
    char buf[256];
    // Only the exact text "TRUE" counts; "true" or "1" does not.
    return getenv_safe(name, buf, sizeof buf, nullptr) != nullptr && std::strcmp(buf, "TRUE") == 0;
}

const tesk_pname_t no_pname{};

// Asks one type's device for the suffix; true when it answered.
bool ask_vxsuffix(int vrtype, int silent, char* buf) {
    tbs_status_t st = 0;
    root_guard root(vrtype);
    root.handle = tesk_view_root_open_sil_type(vrtype, &st, silent);
    // The root failed to open, so there is nothing to close, and the caller goes on to the next
    // type.
    if (root.handle == nullptr) return false;
    tesk_vxsuffix_info_t info{};
    info.suffix = tesk_str_t{buf, 0, TESK_VXSUFFIX_SIZE};
    int err = 0;
    std::int32_t status = 0;
    tesk_cmd(root.handle, &err, &status, TESK_CMD_GET_VXSUFFIX, 0, &no_pname, &info, sizeof info);
    root.close();
    // Ends the text whatever the device wrote, so the caller can use string functions on it.
    buf[TESK_VXSUFFIX_SIZE - 1] = '\0';
    return err == 0 && status == 0;
}

const char* suffix_silent() {
    return tbs_get_vxsuffix(1);
}

bool ends_with(const char* text, std::size_t len, const char* suffix, std::size_t slen) {
    // An empty suffix never matches; without that test it would match the end of every text.
    return slen > 0 && len >= slen && std::memcmp(text + len - slen, suffix, slen) == 0;
}

}  // namespace

// Finds the suffix once and keeps it for later calls, so silent matters only until then. The text
// belongs to the cache and must not be freed by the caller.
const char* tbs_get_vxsuffix(int silent) {
    if (char* s = vxsuffix.load(std::memory_order_acquire)) return s;
    teskm_hold lock;
    if (char* s = vxsuffix.load(std::memory_order_relaxed)) return s;
    char* found = nullptr;
    if ((tbs_tesk_ws_flags() & TBS_WS_NO_VIEW_ROOT) == 0) {
        char buf[TESK_VXSUFFIX_SIZE];
        // The first type that answers wins; the second is asked only when the first fails.
        for (int vrtype : {DYVWROOT, AUVWROOT}) {
            buf[0] = '\0';
            if (ask_vxsuffix(vrtype, silent, buf)) {
                found = strdup(buf);
                break;
            }
        }
    }
    if (found != nullptr && std::strlen(found) > suffix_max) found[suffix_max] = '\0';
    // Reached when there is no view root, when neither type answered, or when the copy failed. The
    // default is cached like a found suffix, so the devices are not asked again.
    if (found == nullptr) found = strdup(TBS_DEFAULT_VXSUFFIX);
    PFM_ASSERT(found != nullptr);
    vxsuffix.store(found, std::memory_order_release);
    return found;
}

tbs_status_t tbs_version_ext_pname(char* out, const char* prefix, const char* tail) {
    return tbs_version_ext_pname_sil(out, prefix, tail, 0);
}

tbs_status_t tbs_version_ext_pname_sil(char* out, const char* prefix, const char* tail,
                                       int silent) {
    // Plain joining without separators: prefix "f", suffix "@@" and tail "/main/1" give
    // "f@@/main/1".
    strutl_concat(out, out_size, 3, prefix, tbs_get_vxsuffix(silent), tail);
    return 0;
}

tbs_status_t tbs_version_prefix_pname(char* out, const char* path, const char* tail) {
    return tbs_version_prefix_pname_sil(out, path, tail, 0);
}

// Puts "^" and the suffix in front of the last component as a directory of its own. With suffix
// "@@", path "/a/b" split into "/a" and "b" gives "/a/^@@/b" followed by tail.
tbs_status_t tbs_version_prefix_pname_sil(char* out, const char* path, const char* tail,
                                          int silent) {
    // Fetched before the mutex is taken below, and needed only when the prefix is not cached yet.
    const char* suffix = tbs_get_vxsuffix(silent);
    char* prefix = version_prefix.load(std::memory_order_acquire);
    if (prefix == nullptr) {
        teskm_hold lock;
        prefix = version_prefix.load(std::memory_order_relaxed);
        if (prefix == nullptr) {
            // Room for the "^", a suffix of up to TESK_VXSUFFIX_SIZE - 1 characters and the
            // closing null.
            char text[TESK_VXSUFFIX_SIZE + 2];
            std::snprintf(text, sizeof text, "^%s", suffix);
            prefix = strdup(text);
            PFM_ASSERT(prefix != nullptr);
            version_prefix.store(prefix, std::memory_order_release);
        }
    }
    // Without a path the result is the bare prefix and tail, for use relative to the current
    // directory.
    if (path == nullptr) {
        strutl_concat(out, out_size, 2, prefix, tail);
        return 0;
    }
    char dir[out_size], leaf[leaf_size];
    if (fileutl_strip_leaf(path, sizeof dir, dir, sizeof leaf, leaf) != 0) return TBS_ST_ERROR;
    std::size_t dlen = std::strlen(dir);
    // A directory that already ends in "/", such as the root, gets no second one.
    const char* dir_sep = dlen > 0 && dir[dlen - 1] != '/' ? "/" : "";
    const char* leaf_sep = leaf[0] != '\0' ? "/" : "";
    strutl_concat(out, out_size, 6, dir, dir_sep, prefix, leaf_sep, leaf, tail);
    return 0;
}

// Tests the whole name, then drops components from the right until a part ends in the suffix. With
// "@@", "dir/f@@/main/3" is cut down to "dir/f@@", seven characters long, and *index becomes 7 - 2
// = 5. When nothing is found *index is left alone.
int tbs_pname_contains_version_suffix_at_index(const char* path, int* index) {
    if (path == nullptr) return 0;
    const char* suffix = suffix_silent();
    std::size_t slen = std::strlen(suffix);
    char copy[out_size];
    strutl_cpy_buf(copy, path, sizeof copy);
    std::size_t len = std::strlen(copy);
    while (len > 0) {
        if (ends_with(copy, len, suffix, slen)) {
            if (index != nullptr) *index = static_cast<int>(len - slen);
            return 1;
        }
        char dir[out_size], leaf[leaf_size];
        if (fileutl_strip_leaf(copy, sizeof dir, dir, sizeof leaf, leaf) != 0) break;
        std::size_t dlen = std::strlen(dir);
        // Stops when the split no longer makes the name shorter, which would otherwise loop
        // forever at the top of a path.
        if (dlen == 0 || dlen >= len) break;
        std::memcpy(copy, dir, dlen + 1);
        len = dlen;
    }
    return 0;
}

int tbs_pname_contains_version_suffix(const char* path) {
    return tbs_pname_contains_version_suffix_at_index(path, nullptr);
}

// Shortens the caller's text in place, and only when the suffix is at the very end: "f@@" becomes
// "f", while "f@@/main" stays as it is.
char* tbs_strip_ver_ext_chars(char* text) {
    if (text == nullptr || text[0] == '\0') return text;
    const char* suffix = suffix_silent();
    std::size_t slen = std::strlen(suffix);
    std::size_t len = std::strlen(text);
    if (ends_with(text, len, suffix, slen)) text[len - slen] = '\0';
    return text;
}

// Builds the part that tbs_decode_do_pname reads back: a date token, a dot and the number. out
// must hold TBS_PNAME_SIZE bytes, and the int argument is not used.
tbs_status_t tbs_format_do_idstr(char* out, int, const tbs_fstat_db_t* fstat,
                                 unsigned long number) {
    if (out == nullptr || fstat == nullptr) return TBS_ST_ERROR;
    const char* token = date_fmt_token_short_date_time(static_cast<time_t>(fstat->times[2].tv_sec));
    if (token == nullptr) return TBS_ST_ERROR;
    int n = std::snprintf(out, out_size, "%s.%lu", token, number);
    return n < 0 ? TBS_ST_ERROR : 0;
}

// Takes apart a name made of a base, the suffix and an id. With suffix "@@",
// "f@@20240101.120000.42" gives *suffix_pos 1 and *number 42. The outputs are written only when
// the whole name is accepted.
tbs_status_t tbs_decode_do_pname(const char* name, int* suffix_pos, unsigned long* number) {
    if (name == nullptr) return TBS_ST_ERROR;
    const char* suffix = suffix_silent();
    std::size_t slen = std::strlen(suffix);
    const char* last = nullptr;
    // Keeps the last occurrence, so a base name that itself contains the suffix is still split at
    // the right place.
    for (const char* p = std::strstr(name, suffix); p != nullptr; p = std::strstr(p + 1, suffix))
        last = p;
    if (last == nullptr || slen == 0) return TBS_ST_ERROR;
    const char* id = last + slen;
    // A "/" after the suffix means a path into something below it, not a derived-object id.
    if (std::strchr(id, '/') != nullptr) return TBS_ST_ERROR;
    // The last dot is used because the date token may contain dots of its own.
    const char* dot = std::strrchr(id, '.');
    if (dot == nullptr || dot[1] == '\0') return TBS_ST_ERROR;
    unsigned long value = 0;
    if (strutl_strtoul(dot + 1, 0, &value) != 0) return TBS_ST_ERROR;
    if (suffix_pos != nullptr) *suffix_pos = static_cast<int>(last - name);
    if (number != nullptr) *number = value;
    return 0;
}

std::uint32_t tbs_tesk_ws_flags() {
    if (ws_flags_known.load(std::memory_order_acquire)) return ws_flags;
    teskm_hold lock;
    if (ws_flags_known.load(std::memory_order_relaxed)) return ws_flags;
    // Starts from "no view root" and clears that bit as soon as either type opens, so one working
    // type is enough.
    std::uint32_t flags = TBS_WS_NO_VIEW_ROOT;
    for (int vrtype : {DYVWROOT, AUVWROOT}) {
        tbs_status_t st = 0;
        tesk_handle_t* h = tesk_view_root_open_type(vrtype, &st);
        if (h != nullptr) {
            tesk_view_root_close_type(vrtype, h);
            flags &= ~TBS_WS_NO_VIEW_ROOT;
            break;
        }
    }
    // Read together with the probe and cached with it, so changing the variable later in the
    // process has no effect.
    if (env_true("VELKA_NO_WS")) flags |= TBS_WS_NO_WS;
    ws_flags = flags;
    ws_flags_known.store(true, std::memory_order_release);
    return flags;
}

// Asks about the DYVWROOT type alone, whereas tbs_tesk_ws_flags is content with either. A host
// where just the other type opens thus has a view root but still gets TBS_WS_NO_DYN_VIEW.
std::uint32_t tbs_tesk_ws_dyn_flags() {
    if (ws_dyn_flags_known.load(std::memory_order_acquire)) return ws_dyn_flags;
    teskm_hold lock;
    if (ws_dyn_flags_known.load(std::memory_order_relaxed)) return ws_dyn_flags;
    std::uint32_t flags = 0;
    tbs_status_t st = 0;
    tesk_handle_t* h = tesk_view_root_open_type(DYVWROOT, &st);
    if (h != nullptr)
        tesk_view_root_close_type(DYVWROOT, h);
    else
        flags |= TBS_WS_NO_DYN_VIEW;
    ws_dyn_flags = flags;
    ws_dyn_flags_known.store(true, std::memory_order_release);
    return flags;
}

tbs_status_t tbs_view_root_type(int vrtype, char* out, const char* tail) {
    bool valid_type = (vrtype == DYVWROOT) || (vrtype == AUVWROOT);
    if (!valid_type)
        pfm_assert_fail("(vrtype == DYVWROOT) || (vrtype == AUVWROOT)", __FILE__, __LINE__);
    tbs_status_t status = 0;
    // Only a found root is cached. After a failure the slot stays null and the next call asks the
    // device again.
    char* root = teskm_view_root[vrtype].load(std::memory_order_acquire);
    if (root == nullptr) {
        teskm_hold lock;
        root = teskm_view_root[vrtype].load(std::memory_order_relaxed);
        if (root == nullptr) {
            char* found = nullptr;
            if (tbs_tesk_ws_flags() & TBS_WS_NO_VIEW_ROOT) {
                // The empty text is a cached answer too: with tail "x" the result is then "/x",
                // and without a tail it is TBS_ST_ERROR.
                found = strdup("");
            } else {
                root_guard guard(vrtype);
                guard.handle = tesk_view_root_open_sil_type(vrtype, &status, 1);
                if (guard.handle != nullptr) {
                    char buf[TESK_VIEWTAG_DIR_SIZE] = "";
                    tesk_viewtag_dir_info_t info{};
                    info.dir = tesk_str_t{buf, 0, TESK_VIEWTAG_DIR_SIZE};
                    int err = 0;
                    std::int32_t cmd_status = 0;
                    do {
                        // Repeated while a signal interrupts the command, so an EINTR is not taken
                        // for a missing root.
                        tesk_cmd(guard.handle, &err, &cmd_status, TESK_CMD_GET_VIEWTAG_DIR, 0,
                                 &no_pname, &info, sizeof info);
                    } while (err == EINTR);
                    guard.close();
                    buf[TESK_VIEWTAG_DIR_SIZE - 1] = '\0';
                    if (err != 0)
                        status = TBS_ST_NOT_FOUND;
                    else
                        found = strdup(buf);
                }
            }
            if (found != nullptr) {
                status = 0;
                teskm_view_root[vrtype].store(found, std::memory_order_release);
            } else if (status == 0) {
                status = TBS_ST_ENOMEM;
            }
            root = found;
        }
    }
    if (status != 0) return status;
    if (tail != nullptr && tail[0] != '\0') {
        strutl_concat(out, out_size, 3, root, "/", tail);
        return 0;
    }
    if (root[0] == '\0') return TBS_ST_ERROR;
    strutl_cpy_buf(out, root, out_size);
    return 0;
}

tbs_status_t tbs_view_root(char* out, const char* tail) {
    return tbs_view_root_type(DYVWROOT, out, tail);
}

// Frees the cached texts, so pointers returned earlier, such as the suffix, must not be used
// afterwards, and no other thread may be in these functions.
void tbs_teskm_reset_for_test() {
    teskm_hold lock;
    std::free(vxsuffix.exchange(nullptr));
    std::free(version_prefix.exchange(nullptr));
    for (auto& r : teskm_view_root) std::free(r.exchange(nullptr));
    // Also forgets the flags, so the next call probes the view roots and reads the environment
    // again.
    ws_flags_known.store(false);
    ws_dyn_flags_known.store(false);
    ws_flags = ws_dyn_flags = 0;
}
