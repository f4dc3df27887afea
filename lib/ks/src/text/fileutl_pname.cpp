// Path names as text: splitting, folding, relative and absolute forms,
// comparisons, search-list lookups and suffix pattern lists.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "text/fileutl_chars.h"
#include "ks/fileutl.h"
#include "ks/pfm.h"
#include "ks/wildcard.h"

using fileutl_detail::find_byte;
using fileutl_detail::find_last_byte;
using fileutl_detail::put;
using fileutl_detail::stepper;

// Takes path names apart and puts them together as text, and finds files through ":"-separated
// search lists. scan_leaf locates the last component in one pass, and the splitting functions, the
// link reader and the pattern lookup all cut by what it reports. Relative names are made by
// folding the base and climbing it until is_pn_prefix finds it above the path. The lookups build
// one candidate for each list entry and ask the system about it; together with the link reader
// they are the only code here that touches the file system. Failures return a code or null, except
// in fileutl_make_rel_pn, which falls back to the path itself.
int fileutl_detail::put(char* dst, std::size_t size, const char* src, std::size_t n) {
    if (n + 1 > size) {
        errno = ENAMETOOLONG;
        return 1;
    }
    std::memmove(dst, src, n);
    dst[n] = '\0';
    return 0;
}

namespace {

// Where the last component of a path lies.
struct leaf_info {
    std::size_t content_end = 0;  // end of the path without trailing separators
    std::size_t leaf_start = 0;   // start of the last component
    std::size_t dir_end = 0;      // start of the separator run before the leaf
    bool has_content = false;     // some character is not a separator
    bool has_sep_before = false;  // a separator precedes the leaf
};

// Every component found overwrites the fields of the one before, so the last one stays. For
// "/usr/lib//" the result is leaf_start 5, dir_end 4 and content_end 8; the final run changes
// nothing because no component follows it.
leaf_info scan_leaf(const stepper& st, const char* path) {
    leaf_info li;
    std::size_t run_start = 0;
    bool in_run = false;
    for (std::size_t i = 0; path[i] != '\0';) {
        int n = st.len(path + i);
        if (path[i] == '/') {
            if (!in_run) {
                in_run = true;
                run_start = i;
            }
        } else {
            // A component starts after a separator run or at the very first character; otherwise
            // this is the middle of one.
            if (in_run || !li.has_content) {
                if (in_run) {
                    li.dir_end = run_start;
                    li.has_sep_before = true;
                } else {
                    li.has_sep_before = false;
                }
                li.leaf_start = i;
            }
            in_run = false;
            li.has_content = true;
            // Moves with each character that is not a separator, which leaves trailing separators
            // outside.
            li.content_end = i + static_cast<std::size_t>(n);
        }
        i += static_cast<std::size_t>(n);
    }
    return li;
}

// Cuts trailing separators off s (a string of separators only stays).
void strip_trailing(const stepper& st, std::string& s) {
    leaf_info li = scan_leaf(st, s.c_str());
    if (li.has_content) s.resize(li.content_end);
}

}  // namespace

// ---------------------------------------------------------------- folding

char* fileutl_remove_embedded_dots(const char* src, char* out, std::size_t size) {
    stepper st;
    std::size_t o = 0;
    // Counts the text without its terminator. The text may fill all size bytes and the terminator
    // then goes into out[size], so the buffer needs size + 1 bytes; fileutl_make_rel_pn passes one
    // less than its buffer holds.
    auto room = [&](std::size_t n) { return o + n <= size; };
    const char* p = src;
    while (*p != '\0') {
        if (*p != '/') {
            int n = st.char_len(p);
            if (!room(static_cast<std::size_t>(n))) return nullptr;
            std::memcpy(out + o, p, static_cast<std::size_t>(n));
            o += static_cast<std::size_t>(n);
            p += n;
            continue;
        }
        if (!room(1)) return nullptr;
        out[o++] = '/';
        ++p;
        int dots = 0;
        // The dots are copied first and judged after, since names such as ".x" and "..." begin the
        // same way and have to stay.
        while (*p == '.') {
            if (!room(1)) return nullptr;
            out[o++] = '.';
            ++p;
            ++dots;
        }
        // Only a component made of nothing but dots can be special, so any other character after
        // them leaves the copy as it is.
        if (*p != '/' && *p != '\0') continue;
        if (dots == 1) {
            o -= 2;  // the "/." disappears
        } else if (dots == 2) {
            // out ends with "/.."; p1 is its "/", p0 the separator before the
            // parent component.
            std::size_t p1 = o - 3;
            // In "/a/b/.." p1 is 5 and the separator before "b" is at 2, so the output is cut to
            // "/a". Without a separator before the parent, as in "a/.." or "/..", the text stays.
            long p0 = find_last_byte(st, out, p1, '/');
            if (p0 >= 0) {
                std::string_view parent(out + p0 + 1, p1 - static_cast<std::size_t>(p0) - 1);
                // A ".." that was kept is no parent to cancel: "x/../.." keeps both.
                if (parent != "..") o = static_cast<std::size_t>(p0);
            }
        }
    }
    // Everything was folded away, as in "/a/..", or src was empty; both give "/".
    if (o == 0) {
        if (size < 1) return nullptr;
        out[o++] = '/';
    }
    out[o] = '\0';
    return out;
}

// ---------------------------------------------------------------- prefixes

const char* is_pn_prefix(const char* prefix, const char* path) {
    // Returns what follows the prefix in path, without leading separators, or null when prefix is
    // not above path or equal to it. Equal paths give "". A run of separators matches a run of
    // another length, so "/a" before "/a//b" gives "b", while "/a" before "/ab" gives null.
    stepper st;
    const char* p = prefix;
    const char* s = path;
    bool last_was_sep = false;
    while (*p != '\0' && *s != '\0') {
        int n = st.char_len(p);
        int m = st.char_len(s);
        if (n != m || std::memcmp(p, s, static_cast<std::size_t>(n)) != 0) break;
        if (*p == '/') {
            while (*p == '/') ++p;
            while (*s == '/') ++s;
            last_was_sep = true;
        } else {
            p += n;
            s += n;
            last_was_sep = false;
        }
    }
    if (*p == '\0') {
        // An empty prefix ends up here at once and fits an absolute or empty path only, which is
        // how fileutl_make_rel_pn writes the root.
        if (*s == '\0') return s;
        if (*s == '/') {
            while (*s == '/') ++s;
            return s;
        }
        // The prefix ended inside a component, unless it ended with a
        // separator (whose run in the path was skipped already).
        return last_was_sep ? s : nullptr;
    }
    // The path ended first. The prefix still fits if only separators are left of it, as with "/a/"
    // and "/a".
    if (*s == '\0') {
        while (*p == '/') ++p;
        if (*p == '\0') return s;
    }
    return nullptr;
}

// ---------------------------------------------------------------- relative and absolute

char* fileutl_make_rel_pn(char* out, std::size_t out_size, const char* path, const char* base,
                          int equal_dot, int clean_fallback, int climb_limit) {
    stepper st;
    // The answer when no relative name can be made: the path itself, cut to the buffer at a
    // character boundary. Callers therefore get out back in every case; with out_size 0 nothing is
    // written.
    auto fallback = [&]() {
        std::string p = path;
        if (clean_fallback) strip_trailing(st, p);
        if (out_size > 0) {
            std::size_t n = std::min(p.size(), out_size - 1);
            // Never cut inside a character.
            std::size_t cut = 0;
            while (cut < n) {
                std::size_t l = static_cast<std::size_t>(st.char_len(p.c_str() + cut));
                if (cut + l > n) break;
                cut += l;
            }
            std::memcpy(out, p.data(), cut);
            out[cut] = '\0';
        }
        return out;
    };
    auto result = [&](const std::string& r) {
        if (put(out, out_size, r.data(), r.size()) != 0) return fallback();
        return out;
    };
    if (path == nullptr || base == nullptr) return fallback();
    if (std::strlen(path) >= FILEUTL_PNAME_MAX || std::strlen(base) >= FILEUTL_PNAME_MAX)
        return fallback();
    std::string p = path;
    std::string b = base;
    // Trailing separators go (a path of separators only becomes empty).
    auto drop_trailing = [&](std::string& s) {
        leaf_info li = scan_leaf(st, s.c_str());
        s.resize(li.has_content ? li.content_end : 0);
    };
    // Only the base has its dots folded below; the path is compared as given, apart from its
    // trailing separators.
    drop_trailing(p);
    drop_trailing(b);
    char folded[FILEUTL_PNAME_MAX];
    if (fileutl_remove_embedded_dots(b.c_str(), folded, FILEUTL_PNAME_MAX - 1) == nullptr)
        return fallback();
    // The root is written as the empty string, the form that climbing also ends in.
    if (std::strcmp(folded, "/") == 0) folded[0] = '\0';

    // The path lies at or below the base, so no ".." is needed.
    if (const char* rem = is_pn_prefix(folded, p.c_str())) {
        if (*rem != '\0') return result(rem);
        return equal_dot ? result(".") : fallback();
    }
    std::string r;
    // Each turn cuts one component off the base and adds one "..". For path "/a/c/x" and base
    // "/a/b" the first cut leaves "/a", the rest is "c/x" and the result is "../c/x". A
    // climb_limit of 0 allows only paths at or below the base.
    for (int climbs = 0; climbs < climb_limit;) {
        long sep = find_last_byte(st, folded, std::strlen(folded), '/');
        // No separator is left, so the base is used up without reaching a common parent.
        if (sep < 0) break;
        std::size_t cut = static_cast<std::size_t>(sep);
        while (cut > 0 && folded[cut - 1] == '/') --cut;
        folded[cut] = '\0';
        ++climbs;
        r += climbs == 1 ? ".." : "/..";
        if (const char* rem = is_pn_prefix(folded, p.c_str())) {
            if (*rem != '\0') {
                r += '/';
                r += rem;
            }
            // An empty rest means the path is itself a parent of the base: "/a" seen from "/a/b/c"
            // gives "../..".
            return result(r);
        }
    }
    return fallback();
}

// Joins rel to dir and resolves "." and ".." by text alone, without looking at links. An absolute
// rel is copied unchanged, dots included, and a null or empty rel gives dir without its trailing
// separators. Returns null with errno set on failure.
char* fileutl_make_abs_pn(char* out, std::size_t out_size, const char* rel, const char* dir) {
    stepper st;
    if (rel != nullptr && rel[0] == '/') {
        if (put(out, out_size, rel, std::strlen(rel)) != 0) return nullptr;
        return out;
    }
    if (dir == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    std::string w = dir;
    // The number of leading bytes that no ".." may remove: the "/" of an absolute directory,
    // nothing for a relative one.
    const std::size_t root = (!w.empty() && w[0] == '/') ? 1 : 0;
    // A trailing separator of the directory would make ".." cut it instead
    // of the last component.
    auto trim = [&]() {
        while (w.size() > root && w.back() == '/') w.pop_back();
    };
    trim();
    if (rel != nullptr) {
        const char* c = rel;
        while (*c != '\0') {
            long sep = find_byte(st, c, '/');
            std::size_t n = sep < 0 ? std::strlen(c) : static_cast<std::size_t>(sep);
            std::string_view comp(c, n);
            c += n;
            if (*c == '/') ++c;
            // Empty components come from doubled or trailing separators and mean no more than ".".
            if (comp.empty() || comp == ".") continue;
            if (comp == "..") {
                // From "/a/b" a ".." leaves "/a". A relative directory without a separator, such
                // as "a", has no parent in the text, so the call fails.
                long last = find_last_byte(st, w.c_str(), w.size(), '/');
                if (last < 0) {
                    errno = EINVAL;
                    return nullptr;
                }
                // In "/a" the separator is at 0 and the larger value, 1, keeps the "/"; a ".." at
                // the root stays at the root.
                w.resize(std::max(static_cast<std::size_t>(last), root));
                trim();
                continue;
            }
            if (w.empty() || w.back() != '/') w += '/';
            w.append(comp);
        }
    }
    if (put(out, out_size, w.data(), w.size()) != 0) return nullptr;
    return out;
}

// The first character is dropped unseen, so path has to be absolute: "/usr/lib" gives "/" and
// "usr/lib". The sizes are asserted and not reported, and rest needs room for the path without its
// first character plus the terminator.
void fileutl_root_split(const char* path, char* root, std::size_t root_path_size, char* rest,
                        std::size_t rel_path_size) {
    std::size_t path_len = std::strlen(path);
    PFM_ASSERT(root_path_size >= 1 + 1);
    PFM_ASSERT(rel_path_size >= (path_len - 1) + 1);
    root[0] = '/';
    root[1] = '\0';
    const char* r = path_len > 0 ? path + 1 : path;
    std::memcpy(rest, r, std::strlen(r) + 1);
}

// ---------------------------------------------------------------- splitting

int fileutl_strip_leaf(const char* path, std::size_t dir_size, char* dir, std::size_t leaf_size,
                       char* leaf) {
    // Trailing separators belong to neither part: "/a/b/" gives "/a" and "b". A plain "b" has an
    // empty directory. Returns 1 if either part does not fit, and dir may be written by then.
    stepper st;
    leaf_info li = scan_leaf(st, path);
    if (!li.has_content) {
        // Empty, or separators only: the first character is the directory.
        std::size_t n = path[0] != '\0' ? 1 : 0;
        if (put(dir, dir_size, path, n) != 0) return 1;
        return put(leaf, leaf_size, "", 0);
    }
    std::size_t dn = 0;
    // A run that starts at 0 is the root, and one "/" of it is kept so that "/b" does not look
    // like a relative name.
    if (li.has_sep_before) dn = li.dir_end == 0 ? 1 : li.dir_end;
    if (put(dir, dir_size, path, dn) != 0) return 1;
    return put(leaf, leaf_size, path + li.leaf_start, li.content_end - li.leaf_start);
}

int fileutl_strip_suffix(const char* path, std::size_t base_size, char* base,
                         std::size_t suffix_size, char* suffix) {
    // The suffix begins at the last dot of the last component and keeps that dot: "/d.x/a.tar.gz"
    // gives "/d.x/a.tar" and ".gz". Dots in directories do not count.
    stepper st;
    leaf_info li = scan_leaf(st, path);
    if (!li.has_content) {
        std::size_t n = path[0] != '\0' ? 1 : 0;
        if (put(base, base_size, path, n) != 0) return 1;
        return put(suffix, suffix_size, "", 0);
    }
    long dot = -1;
    for (std::size_t i = li.leaf_start; i < li.content_end;
         i += static_cast<std::size_t>(st.len(path + i)))
        if (path[i] == '.') dot = static_cast<long>(i);
    if (dot < 0) {
        // Without a dot the whole path is the base, less its trailing separators.
        if (put(base, base_size, path, li.content_end) != 0) return 1;
        return put(suffix, suffix_size, "", 0);
    }
    std::size_t d = static_cast<std::size_t>(dot);
    if (put(base, base_size, path, d) != 0) return 1;
    return put(suffix, suffix_size, path + d, li.content_end - d);
}

int fileutl_strip_hostname(const char* path, std::size_t host_size, char* host,
                           std::size_t path_size, char* path_out) {
    // Splits "host:/a" into "host" and "/a". A colon counts only before the first separator and
    // not in first place, so "./a:b" and ":x" come back whole with an empty host.
    stepper st;
    for (const char* p = path; *p != '\0'; p += st.len(p)) {
        if (*p == '/') break;
        if (*p == ':') {
            if (p == path) break;
            std::size_t hn = static_cast<std::size_t>(p - path);
            if (put(host, host_size, path, hn) != 0) return 1;
            return put(path_out, path_size, p + 1, std::strlen(p + 1));
        }
    }
    if (put(host, host_size, "", 0) != 0) return 1;
    return put(path_out, path_size, path, std::strlen(path));
}

char* fileutl_find_pname_sep_left(const char* path) {
    stepper st;
    long i = find_byte(st, path, '/');
    return i < 0 ? nullptr : const_cast<char*>(path + i);
}

void fileutl_strip_pname_sep(char* path) {
    stepper st;
    leaf_info li = scan_leaf(st, path);
    // A path of separators only is left as it is, so "/" stays the root.
    if (li.has_content) path[li.content_end] = '\0';
}

char* fileutl_match_trailing_sep(const char* path) {
    stepper st;
    const char* last = nullptr;
    // Walks from the front because the last byte alone could be part of a multibyte character. For
    // "a//" the result is the second separator.
    for (const char* p = path; *p != '\0'; p += st.len(p)) last = p;
    return (last != nullptr && *last == '/') ? const_cast<char*>(last) : nullptr;
}

int fileutl_ends_with_slash_dot(const char* path, int len) {
    std::size_t n = len < 0 ? std::strlen(path) : static_cast<std::size_t>(len);
    // A negative len means the whole string. The length must exceed 2, so "a/." counts but "/."
    // alone does not.
    return (n > 2 && path[n - 1] == '.' && path[n - 2] == '/') ? 1 : 0;
}

int fileutl_pname_equal(const char* a, const char* b) {
    // Compares the bytes without folding, so "/a" and "/a/" are different.
    return std::strcmp(a, b) == 0 ? 1 : 0;
}

int fileutl_pname_equal_or_parent(const char* parent, const char* path) {
    std::size_t n = std::strlen(parent);
    if (std::strncmp(parent, path, n) != 0) return 0;
    // The match must end where a component ends: "/a" is a parent of "/a/b" but not of "/ab".
    if (path[n] == '\0' || path[n] == '/') return 1;
    // "/" (or "/a/") is the parent of what begins with it.
    return (n > 0 && parent[n - 1] == '/') ? 1 : 0;
}

// Returns the index of the first entry that is equal to path or above it, or -1. Null entries are
// skipped but keep their place in the numbering.
int fileutl_pname_scoped_by_list(const char* const* list, int count, const char* path) {
    for (int i = 0; i < count; ++i)
        if (list[i] != nullptr && fileutl_pname_equal_or_parent(list[i], path)) return i;
    return -1;
}

// ---------------------------------------------------------------- symbolic links

int fileutl_resolve_symlink(const char* path, std::size_t out_size, char* out) {
    // Follows a single link: if the target is itself a link, that is left to the caller. Returns 0
    // with an empty out when path is no link, and 1 with errno set on failure.
    struct stat sb {};
    if (lstat(path, &sb) != 0) return 1;
    if (!S_ISLNK(sb.st_mode)) {
        if (out_size > 0) out[0] = '\0';
        return 0;
    }
    char target[FILEUTL_PNAME_MAX];
    ssize_t n = readlink(path, target, sizeof target);
    if (n < 0) return 1;
    // A filled buffer may hold a shortened target and has no room for the terminator.
    if (static_cast<std::size_t>(n) >= sizeof target) {
        errno = ENAMETOOLONG;
        return 1;
    }
    target[n] = '\0';
    stepper st;
    leaf_info li = scan_leaf(st, path);
    if (target[0] == '/' || !li.has_sep_before)
        return put(out, out_size, target, static_cast<std::size_t>(n));
    // A relative target counts from the link's directory, so "/a/l" pointing to "b/c" gives
    // "/a/b/c".
    std::size_t dn = li.dir_end == 0 ? 1 : li.dir_end;
    std::string r(path, dn);
    if (r.back() != '/') r += '/';
    r += target;
    return put(out, out_size, r.data(), r.size());
}

// ---------------------------------------------------------------- search lists

namespace {

// Calls fn(entry, index) for each ":"-separated entry of list; stops when fn
// returns true.
template <typename Fn>
void for_each_entry(const char* list, Fn fn) {
    int index = 0;
    const char* p = list;
    for (;;) {
        // "a::b" yields three entries with an empty one in the middle, and an empty list yields a
        // single empty entry, so fn is called at least once.
        const char* c = std::strchr(p, ':');
        std::string_view entry(p, c != nullptr ? static_cast<std::size_t>(c - p) : std::strlen(p));
        if (fn(entry, index)) return;
        if (c == nullptr) return;
        p = c + 1;
        ++index;
    }
}

int count_entries(const char* list) {
    int n = 0;
    for_each_entry(list, [&](std::string_view, int) {
        ++n;
        return false;
    });
    return n;
}

// entry + "/" + name; an empty entry stands for the current directory.
std::string candidate(std::string_view entry, const char* name) {
    std::string c(entry);
    // No separator is added after an empty entry, as "/name" would look in the root and not in the
    // current directory.
    if (!c.empty() && c.back() != '/') c += '/';
    c += name;
    return c;
}

bool accessible(const std::string& path, int mode) {
    // With FILEUTL_ACCESS_NONE the path passes without being looked at.
    return mode == FILEUTL_ACCESS_NONE || access(path.c_str(), mode) == 0;
}

}  // namespace

// Tries the path as given and then with each entry of ext_list, in order. Returns 0 when found, 1
// when the path or the result is too long and 2 when nothing is accessible. Extensions are added
// as written, so "f" with the list ".so:.a" tries "f", "f.so" and "f.a".
int fileutl_resolve_pathname_by_ext(const char* path, int mode, const char* ext_list,
                                    std::size_t out_size, char* out) {
    std::size_t len = std::strlen(path);
    if (len >= FILEUTL_PNAME_MAX) {
        errno = ENAMETOOLONG;
        return 1;
    }
    if (access(path, mode) == 0) return put(out, out_size, path, len);
    if (ext_list == nullptr) return 2;
    int rc = 2;
    for_each_entry(ext_list, [&](std::string_view ext, int) {
        std::string c(path);
        c.append(ext);
        if (c.size() >= FILEUTL_PNAME_MAX) {
            errno = ENAMETOOLONG;
            // Only this extension is passed over; a shorter one later may still fit.
            return false;
        }
        if (access(c.c_str(), mode) != 0) return false;
        // The first hit ends the search even if it does not fit into out; rc is then 1.
        rc = put(out, out_size, c.data(), c.size());
        return true;
    });
    return rc;
}

// Tries the entries in order from index first and takes the first that leads to a file, trying all
// extensions in one entry before the next. Returns 0 or 2. A caller can go on to later matches by
// passing the last index_out plus 1 as first.
int fileutl_resolve_pathname_index_with_ext(const char* search_list, const char* name, int first,
                                            int mode, const char* ext_list, std::size_t out_size,
                                            char* out, int* index_out) {
    if (search_list == nullptr || name == nullptr) return 2;
    // Indexes start at 0, so a list of two entries has nothing left for a first of 2.
    if (first < 0 || count_entries(search_list) <= first) return 2;
    int rc = 2;
    for_each_entry(search_list, [&](std::string_view entry, int index) {
        if (index < first) return false;
        std::string c = candidate(entry, name);
        if (c.size() >= FILEUTL_PNAME_MAX) {
            errno = ENAMETOOLONG;
            return false;
        }
        if (fileutl_resolve_pathname_by_ext(c.c_str(), mode, ext_list, out_size, out) != 0)
            return false;  // not found, or found but too long for the output
        if (index_out != nullptr) *index_out = index;
        rc = 0;
        return true;
    });
    return rc;
}

int fileutl_resolve_pathname_index(const char* search_list, const char* name, int first, int mode,
                                   std::size_t out_size, char* out, int* index_out) {
    return fileutl_resolve_pathname_index_with_ext(search_list, name, first, mode, nullptr,
                                                   out_size, out, index_out);
}

int fileutl_resolve_pathname(const char* search_list, const char* name, int mode,
                             std::size_t out_size, char* out) {
    return fileutl_resolve_pathname_index_with_ext(search_list, name, 0, mode, nullptr, out_size,
                                                   out, nullptr);
}

namespace {

// The matches copied into the area as one NULL-terminated array; null when
// memory runs out (heap strings made so far are freed).
char** copy_matches(stg_area area, const std::vector<std::string>& matches) {
    std::vector<char*> made;
    auto undo = [&]() {
        // Only heap strings are given back one by one; those from another area are left to it.
        if (area == STG_AREA_HEAP)
            for (char* s : made) stg_free(s);
        return nullptr;
    };
    for (const std::string& m : matches) {
        char* s = stg_area_strdup(area, m.c_str());
        if (s == nullptr) return undo();
        made.push_back(s);
    }
    auto bytes = static_cast<std::uint32_t>((made.size() + 1) * sizeof(char*));
    auto** arr = static_cast<char**>(stg_alloc(area, bytes));
    if (arr == nullptr) return undo();
    std::copy(made.begin(), made.end(), arr);
    arr[made.size()] = nullptr;
    return arr;
}

}  // namespace

// Collects every match in the first entry, from index first on, that has any; later entries are
// not mixed in. Returns 0 with the array, 1 with errno set for a bad pattern or lack of memory,
// and 2 when nothing matches. The array pointer stays null unless the result is 0.
int fileutl_resolve_pattern_index(const char* search_list, const char* pattern, int first, int mode,
                                  stg_area area, int sort, char*** result, int* index_out) {
    *result = nullptr;
    char compiled[512];
    int is_pattern = 0;
    if (wild_compile_pattern(pattern, sizeof compiled, compiled, &is_pattern) < 0) {
        errno = EINVAL;
        return 1;
    }
    auto matches = [&](const char* leaf) {
        // Text without wildcards is compared directly and must be the whole name.
        return is_pattern ? wild_match(compiled, leaf, 1) != 0 : std::strcmp(leaf, pattern) == 0;
    };
    if (search_list == nullptr || first < 0 || count_entries(search_list) <= first) return 2;

    int rc = 2;
    for_each_entry(search_list, [&](std::string_view entry_sv, int index) {
        if (index < first) return false;
        std::string entry(entry_sv);
        std::vector<std::string> found;
        struct stat sb {};
        // An empty entry is opened as ".", but the candidates are built from the entry itself, so
        // the names come back without "./" in front.
        const std::string dir = entry.empty() ? std::string(".") : entry;
        // A list entry may be a regular file. Its own last component is then matched, and the
        // result is the entry as written.
        if (stat(dir.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) {
            stepper st;
            leaf_info li = scan_leaf(st, entry.c_str());
            std::string leaf(entry, li.leaf_start, li.content_end - li.leaf_start);
            if (matches(leaf.c_str()) && accessible(entry, mode)) found.push_back(entry);
        } else if (DIR* d = opendir(dir.c_str())) {
            while (struct dirent* de = readdir(d)) {
                if (!matches(de->d_name)) continue;
                std::string c = candidate(entry, de->d_name);
                if (c.size() >= FILEUTL_PNAME_MAX) continue;
                if (accessible(c, mode)) found.push_back(std::move(c));
            }
            closedir(d);
        }
        if (found.empty()) return false;
        if (sort)
            std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
                // Sorts by the locale's collation; without sort the order is whatever readdir
                // gives.
                return std::strcoll(a.c_str(), b.c_str()) < 0;
            });
        char** arr = copy_matches(area, found);
        if (arr == nullptr) {
            errno = ENOMEM;
            rc = 1;
            // Ends the search, so that an entry whose matches could not be copied is not hidden by
            // a result from a later one.
            return true;
        }
        *result = arr;
        if (index_out != nullptr) *index_out = index;
        rc = 0;
        return true;
    });
    return rc;
}

// Frees the strings and then the array with stg_free, the way copy_matches undoes a heap result,
// so it suits results made with STG_AREA_HEAP.
void fileutl_resolve_pattern_free(char** result) {
    if (result == nullptr) return;
    for (char** p = result; *p != nullptr; ++p) stg_free(*p);
    stg_free(result);
}

// ---------------------------------------------------------------- suffix pattern lists

namespace {

int count_seps(const stepper& st, const char* s) {
    int n = 0;
    for (const char* p = s; *p != '\0'; p += st.len(p))
        if (*p == '/') ++n;
    return n;
}

// name without its first `skip` components and their separators.
const char* tail_after(const stepper& st, const char* name, int skip) {
    const char* p = name;
    while (skip > 0 && *p != '\0') {
        if (*p == '/') --skip;
        p += st.len(p);
    }
    return p;
}

// Compares the pattern with as many trailing components of name as it has itself. For "b/%.o" and
// "a/b/c.o" the pattern has one separator and the name two, so one component is skipped and
// "b/c.o" is tested. exact is set only on a match: 1 for plain text, 0 when "%" took part.
bool patt_matches(const stepper& st, const char* pat, const char* name, int name_seps, int* exact) {
    int k = count_seps(st, pat);
    // A pattern with more components than the name cannot fit.
    if (k > name_seps) return false;
    std::string_view tail = tail_after(st, name, name_seps - k);
    long pct = find_byte(st, pat, '%');
    if (pct < 0) {
        if (tail != pat) return false;
        *exact = 1;
        return true;
    }
    std::string_view head(pat, static_cast<std::size_t>(pct));
    std::string_view after(pat + pct + 1);
    // "%" has to be in the pattern's last component. All separators are then in the part before
    // it, so what "%" stands for never contains one.
    if (after.find('/') != std::string_view::npos) return false;
    if (tail.size() < head.size() || tail.size() < after.size()) return false;
    if (tail.substr(0, head.size()) != head) return false;
    if (tail.substr(tail.size() - after.size()) != after) return false;
    *exact = 0;
    return true;
}

}  // namespace

// The first matching pattern in list order wins, even if a later one would match exactly. Returns
// 1 with the node in match_cursor_p; on 0 that is null and exact keeps its old value. Nodes
// without data are skipped.
int fileutl_patt_list_matched_cell(list_t* patterns, const char* name, list_node** match_cursor_p,
                                   int* exact) {
    PFM_ASSERT(name != NULL);
    PFM_ASSERT(exact != NULL);
    PFM_ASSERT(match_cursor_p != NULL);
    *match_cursor_p = nullptr;
    if (patterns == nullptr) return 0;
    stepper st;
    int n = count_seps(st, name);
    void* data = nullptr;
    for (list_node* node = list_next(patterns, nullptr, &data); node != nullptr;
         node = list_next(patterns, node, &data)) {
        const char* pat = static_cast<const char*>(data);
        if (pat == nullptr) continue;
        if (patt_matches(st, pat, name, n, exact)) {
            *match_cursor_p = node;
            return 1;
        }
    }
    return 0;
}

int fileutl_patt_list_match(list_t* patterns, const char* name, int* exact) {
    PFM_ASSERT(name != NULL);
    PFM_ASSERT(exact != NULL);
    list_node* cell = nullptr;
    return fileutl_patt_list_matched_cell(patterns, name, &cell, exact);
}
