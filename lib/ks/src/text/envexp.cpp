// Environment-variable expansion and the translation of separators and
// characters.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "ks/envexp.h"
#include "ks/envutl.h"
#include "ks/mbutl.h"
#include "ks/stg.h"
#include "ks/strutl.h"
#include "text/strutl_chars.h"

using strutl_detail::char_len;
using strutl_detail::mb_max;
using strutl_detail::set_index;

namespace {

// Appends the value of the variable name (nothing when it is unset).  The
// environment is read under its lock, which also holds raises back.
void append_value(std::string& out, const std::string& name) {
    evutl_lock_environ();
    // The destructor releases the lock on every exit, including when the append below throws
    // std::bad_alloc.
    struct unlock {
        ~unlock() { evutl_unlock_environ(); }
    } u;
    // getenv returns a pointer into the environment, so the value is copied while the lock is
    // still held.
    if (const char* v = std::getenv(name.c_str())) out += v;
}

// Leaves the character's byte length in *len, which expand_once uses to step through a name.
// Digits count even in first place, so "$1" is a reference.
bool name_char(const char* p, std::size_t mbmax, int* len) {
    if (*p == '_') {
        *len = 1;
        return true;
    }
    return strutl_test_char(p, static_cast<int>(mbmax), STRUTL_CHAR_ALNUM, len) != 0;
}

// One pass; throws std::bad_alloc when memory runs out.
std::string expand_once(const char* s, int* found) {
    const std::size_t mbmax = mb_max();
    std::string out;
    out.reserve(std::strlen(s) + 64);
    const char* p = s;
    while (*p != '\0') {
        if (*p == '\\') {
            // A backslash at the very end has nothing to escape and stays as it is; going on would
            // step past the terminator.
            if (p[1] == '\0') {
                out += '\\';
                ++p;
                continue;
            }
            // The backslash is dropped and the next character copied whole, so "\$A" yields "$A"
            // without setting *found.
            int n = char_len(p + 1, mbmax);
            out.append(p + 1, static_cast<std::size_t>(n));
            p += 1 + n;
            continue;
        }
        if (*p == '$') {
            int n = 0;
            if (p[1] == '{') {
                *found = 1;
                const char* start = p + 2;
                const char* close = start;
                while (*close != '\0' && *close != '}') close += char_len(close, mbmax);
                append_value(out, std::string(start, static_cast<std::size_t>(close - start)));
                // Without a closing brace the name runs to the end of the string, and p must stop
                // on the terminator rather than beyond it.
                p = *close == '}' ? close + 1 : close;
                continue;
            }
            if (p[1] != '\0' && name_char(p + 1, mbmax, &n)) {
                *found = 1;
                const char* start = p + 1;
                const char* end = start;
                while (*end != '\0' && name_char(end, mbmax, &n)) end += n;
                append_value(out, std::string(start, static_cast<std::size_t>(end - start)));
                p = end;
                continue;
            }
            // A dollar sign that starts no name is literal, as in "a$-b", and leaves *found alone.
            out += '$';
            ++p;
            continue;
        }
        int n = char_len(p, mbmax);
        out.append(p, static_cast<std::size_t>(n));
        p += n;
    }
    return out;
}

}  // namespace

char* strutl_expand_evs_status(const char* s, int* found) {
    int f = 0;
    char* r = nullptr;
    try {
        std::string out = expand_once(s != nullptr ? s : "", &f);
        // The copy outlives the local string, and the caller releases it with stg_free.
        r = stg_strdup(out.c_str());
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        r = nullptr;
    }
    if (found != nullptr) *found = f;
    return r;
}

char* strutl_expand_evs(const char* s) {
    return strutl_expand_evs_status(s, nullptr);
}

char* strutl_expand_evs_iterate(const char* s, int levels) {
    if (levels < 0) {
        errno = EINVAL;
        return nullptr;
    }
    if (levels == 0) levels = 8;
    char* cur = nullptr;  // the previous pass's result (never the caller's string)
    // One pass more than levels is run, because only a pass that finds nothing proves the
    // expansion complete. With levels 1 and A=x, "$A" becomes "x" in pass 0 and pass 1 returns it;
    // with A=$A both passes find a reference and the call fails with EINVAL.
    for (int pass = 0; pass <= levels; ++pass) {
        int found = 0;
        char* next = strutl_expand_evs_status(cur != nullptr ? cur : s, &found);
        // cur was the input of the pass just made, so it can be freed only now.
        stg_free(cur);
        if (next == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        if (!found) return next;
        cur = next;
    }
    // The pass after the first `levels` still found references.
    stg_free(cur);
    errno = EINVAL;
    return nullptr;
}

int strutl_xlate_pname_sep(const char* s, const char* set, char new_sep, char* dst,
                           std::size_t dst_size, int* changed) {
    int diff = 0;
    char* work = const_cast<char*>(s);
    int off = 0;
    int set_off = 0;
    int pos = 0;
    while (strutl_find_char_from(work, pos, set, &off, &set_off)) {
        if (work[off] != new_sep) {
            // The copy is put off until the first real change. If nothing changes, dst is left
            // unwritten, and *changed tells the caller so. Offsets found in s stay good in dst.
            if (!diff && dst != s) {
                if (dst_size == 0) return 1;
                if (strutl_cpy_buf(dst, s, dst_size) != 0) return 1;
                work = dst;
            }
            diff = 1;
            work[off] = new_sep;
        }
        pos = off + char_len(work + off, mb_max());
    }
    if (changed != nullptr) *changed = diff;
    return 0;
}

int strutl_xlate_chars_to_strings(char* dst, const char* s, const char* set,
                                  const char* const* strings, std::size_t dst_size) {
    const std::size_t mbmax = mb_max();
    std::size_t o = 0;
    auto put = [&](const char* b, std::size_t n) {
        // The extra byte keeps room for the terminator: with dst_size 4, "abc" just fits.
        if (o + n + 1 > dst_size) return false;
        std::memcpy(dst + o, b, n);
        o += n;
        return true;
    };
    bool fits = true;
    for (const char* p = s; *p != '\0' && fits;) {
        int n = char_len(p, mbmax);
        int k = set_index(set, p, n, mbmax);
        if (k >= 0) {
            // strings runs parallel to the characters of set; a null entry deletes the character.
            const char* rep = strings[k] != nullptr ? strings[k] : "";
            fits = put(rep, std::strlen(rep));
        } else {
            fits = put(p, static_cast<std::size_t>(n));
        }
        p += n;
    }
    // On overflow dst holds the whole pieces that fitted, terminated, and the result is -1.
    if (dst_size > 0) dst[o] = '\0';
    return fits ? static_cast<int>(o) : -1;
}
