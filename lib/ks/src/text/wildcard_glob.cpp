// Expanding wildcard words against the file system, and the warning lines.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "text/fileutl_chars.h"
#include "text/fileutl_seam.h"
#include "ks/fileutl.h"
#include "ks/stg.h"
#include "ks/wildcard.h"

namespace {

// Expands the wildcard words of a text into matching paths, joined by blanks in one allocated
// string, and prints warning lines. wild_glob_ext splits the text, replaces a leading "~" and
// passes words with wildcards to one expander, which appends to a shared list; other words are
// passed through. The expander cuts a word into components and walks the directories, with walk,
// dots and below calling each other or themselves for deeper levels. A failure at any depth is
// thrown as a glob_failure and becomes wild_glob_ext's return code, so one bad word discards the
// results of all.
constexpr std::size_t MAX_LIST = 4095;
constexpr std::size_t PATH_LIMIT = 1024;
// A pattern byte compiles to at most two bytes, so a component of 1024 bytes needs up to 2048; the
// compiler itself keeps five more back.
constexpr std::size_t COMPILED = 2 * PATH_LIMIT + 8;

// Ends the expansion of a text with a WILD_ code.
struct glob_failure {
    int code;
};

[[noreturn]] void fail(int code) {
    // May only be called below the try block in wild_glob_ext, which turns the code into a return
    // value.
    throw glob_failure{code};
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

std::vector<std::string> split_words(const char* text, bool split) {
    std::vector<std::string> words;
    if (!split) {
        // Unsplit text is one word, blanks and quotes included; empty text gives no word at all.
        if (text[0] != '\0') words.emplace_back(text);
        return words;
    }
    fileutl_detail::stepper st;
    std::string cur;
    bool have = false;
    char quote = 0;
    for (const char* p = text; *p != '\0';) {
        int n = st.char_len(p);
        // Blanks end a word only outside quotes, and runs of them produce no empty words. The
        // quote characters stay in the word, so a "b c" d gives three words, the middle one still
        // quoted. A quote left open takes in the rest of the text.
        if (quote == 0 && is_blank(*p)) {
            if (have) words.push_back(cur);
            cur.clear();
            have = false;
            ++p;
            continue;
        }
        if (n == 1 && (*p == '\'' || *p == '"')) {
            if (quote == 0)
                quote = *p;
            else if (quote == *p)
                quote = 0;
        }
        cur.append(p, static_cast<std::size_t>(n));
        have = true;
        p += n;
    }
    if (have) words.push_back(cur);
    return words;
}

// A path made safe for reading again as a word.
std::string quoted(const std::string& path) {
    std::string r;
    bool blank = false;
    for (char c : path) {
        if (c == '"') r += '\\';
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') blank = true;
        r += c;
    }
    return blank ? "\"" + r + "\"" : r;
}

struct component {
    std::string text;
    bool dots = false;     // the "..." element
    bool wild = false;     // holds wildcards
    std::string compiled;  // compiled form when wild
};

class expander {
public:
    explicit expander(std::vector<std::string>& out) : out_(out) {}

    void word(const std::string& w, const std::string& start) {
        comps_.clear();
        trailing_slash_ = !w.empty() && w.back() == '/';
        fileutl_detail::stepper st;
        std::size_t i = 0;
        while (i <= w.size()) {
            std::size_t j = i;
            while (j < w.size() && w[j] != '/')
                j += static_cast<std::size_t>(st.char_len(w.c_str() + j));
            // Skips the empty pieces around slashes, so "a//b" and "/a/b" both come out as a and
            // b.
            if (j > i) {
                component c;
                c.text = w.substr(i, j - i);
                c.dots = c.text == "...";
                if (!c.dots) {
                    char buf[COMPILED];
                    int pat = 0;
                    int rc = wild_compile_pattern(c.text.c_str(), sizeof buf, buf, &pat);
                    if (rc == WILD_SYNTAX_ERROR) fail(WILD_SYNTAX_ERROR);
                    if (rc < 0) fail(WILD_NO_ROOM);
                    c.wild = pat != 0;
                    c.compiled.assign(buf, static_cast<std::size_t>(rc));
                }
                comps_.push_back(std::move(c));
            }
            i = j + 1;
        }
        added_ = 0;
        listed_ = false;
        walk(start, 0);
        // Counted per word, as out_ already holds the results of earlier words.
        if (added_ == 0) fail(WILD_NO_MATCH);
    }

private:
    static std::string join(const std::string& cur, const std::string& name) {
        std::string r;
        if (cur == ".")
            r = name;
        else if (cur == "/")
            r = "/" + name;
        else
            r = cur + "/" + name;
        // Paths are held to 1023 bytes; a longer one ends the whole expansion instead of being
        // skipped. Dropping the "." above makes results read "a" and not "./a".
        if (r.size() >= PATH_LIMIT) fail(WILD_NO_ROOM);
        return r;
    }

    void add(const std::string& path) {
        out_.push_back(quoted(trailing_slash_ ? path + "/" : path));
        ++added_;
    }

    // The names of a directory, sorted by byte value; false when it cannot
    // be read (the starting directory failing ends the expansion).
    bool list(const std::string& dir, std::vector<std::string>& names) {
        const bool first = !listed_;
        listed_ = true;
        DIR* d = opendir(dir.c_str());
        if (d == nullptr) {
            if (first) fail(WILD_BAD_START);
            return false;
        }
        // Closes the directory also when the limit below throws. It is closed on return too, so
        // recursion never holds more than one open.
        struct closer {
            DIR* d;
            ~closer() { closedir(d); }
        } c{d};
        while (struct dirent* e = readdir(d)) {
            if (names.size() >= MAX_LIST) fail(WILD_NO_ROOM);
            names.emplace_back(e->d_name);
        }
        std::sort(names.begin(), names.end());
        return true;
    }

    static bool is_dir(const std::string& p, bool follow) {
        struct stat sb {};
        return fileutl_stat(p.c_str(), follow ? 1 : 0, &sb) == 0 && S_ISDIR(sb.st_mode);
    }

    static bool exists(const std::string& p) {
        struct stat sb {};
        // lstat looks at the link itself, so a link whose target is gone still counts as existing.
        return lstat(p.c_str(), &sb) == 0;
    }

    // The word's components from index i on, below the path cur.
    void walk(std::string cur, std::size_t i) {
        while (i < comps_.size() && !comps_[i].dots && !comps_[i].wild) {
            cur = join(cur, comps_[i].text);
            ++i;
        }
        if (i == comps_.size()) {
            // A fully literal path was never seen in a listing, so it has to be checked here.
            if (exists(cur) && (!trailing_slash_ || is_dir(cur, true))) add(cur);
            return;
        }
        // The reference stays valid through the recursion, because comps_ changes only in word.
        const component& c = comps_[i];
        std::vector<std::string> names;
        if (c.dots) {
            dots(cur, i);
            return;
        }
        if (!list(cur, names)) return;
        const bool last = i + 1 == comps_.size();
        // Names starting with a dot need a pattern whose own text starts with one: ".*" finds
        // them, "*" and "[.]*" do not.
        const bool dot_ok = c.text[0] == '.';
        for (const std::string& n : names) {
            if (n[0] == '.' && !dot_ok) continue;
            if (!wild_match(c.compiled.c_str(), n.c_str(), 1)) continue;
            std::string p = join(cur, n);
            if (last) {
                if (!trailing_slash_ || is_dir(p, true)) add(p);
            } else if (is_dir(p, true)) {
                walk(p, i + 1);
            }
        }
    }

    // A "..." component at index i below cur.
    void dots(const std::string& cur, std::size_t i) {
        const bool last = i + 1 == comps_.size();
        if (last) {
            if (!exists(cur)) return;
            // At the end of a word "..." stands for directories only: "src/..." gives "src", then
            // those below it, each parent before its children.
            add(cur);
            below(cur);
            return;
        }
        // Makes ".../x" try x in cur itself before any deeper directory.
        walk(cur, i + 1);  // zero levels
        std::vector<std::string> names;
        if (!list(cur, names)) return;
        for (const std::string& n : names) {
            // Going into "." would repeat the same directory until the path limit ended the
            // expansion. Other dot names are entered.
            if (n == "." || n == "..") continue;
            std::string p = join(cur, n);
            if (is_dir(p, false))
                dots(p, i);
            else if (is_dir(p, true))
                walk(p, i + 1);  // a link: not followed further down
        }
    }

    // Every directory below cur, symbolic links not followed.
    void below(const std::string& cur) {
        std::vector<std::string> names;
        if (!list(cur, names)) return;
        for (const std::string& n : names) {
            if (n == "." || n == "..") continue;
            std::string p = join(cur, n);
            if (is_dir(p, false)) {
                add(p);
                below(p);
            }
        }
    }

    std::vector<std::string>& out_;
    std::vector<component> comps_;
    bool trailing_slash_ = false;
    bool listed_ = false;
    std::size_t added_ = 0;
};

// "~" or "~user" at the start of the word replaced by the home directory.
std::string expand_tilde(const std::string& w) {
    if (w.empty() || w[0] != '~') return w;
    std::size_t slash = w.find('/');
    // For "~user/x" the slash is at 5 and the four characters after the "~" are the name. For
    // "~/x" the name is empty and null is passed instead.
    std::string user = w.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home;
    if (fileutl_seam::home_dir(user.empty() ? nullptr : user.c_str(), home) != 0)
        fail(WILD_NO_HOME);
    return slash == std::string::npos ? home : home + w.substr(slash);
}

// Cuts the word at slashes as expander::word does. Compiling also finds errors, so a word such as
// "a]" fails here although it holds no wildcard. It stops at the first wildcard; later components
// are checked when the word is expanded.
bool has_wildcards(const std::string& w) {
    char buf[COMPILED];
    fileutl_detail::stepper st;
    std::size_t i = 0;
    while (i < w.size()) {
        std::size_t j = i;
        while (j < w.size() && w[j] != '/')
            j += static_cast<std::size_t>(st.char_len(w.c_str() + j));
        std::string c = w.substr(i, j - i);
        if (c == "...") return true;
        int pat = 0;
        int rc = wild_compile_pattern(c.c_str(), sizeof buf, buf, &pat);
        if (rc == WILD_SYNTAX_ERROR) fail(WILD_SYNTAX_ERROR);
        if (rc < 0) fail(WILD_NO_ROOM);
        if (pat) return true;
        i = j + 1;
    }
    return false;
}

}  // namespace

int wild_glob_ext(const char* text, const char* base, const char* root, int split, char** result) {
    *result = nullptr;
    if (text == nullptr) text = "";
    try {
        std::vector<std::string> out;
        expander ex(out);
        for (const std::string& raw : split_words(text, split != 0)) {
            // A word that opens with a quote is passed on as it stands, quotes included, with
            // neither "~" nor wildcards expanded.
            if (raw[0] == '\'' || raw[0] == '"') {
                out.push_back(raw);
                continue;
            }
            std::string w = expand_tilde(raw);
            if (!has_wildcards(w)) {
                out.push_back(w);
                continue;
            }
            std::string start;
            if (w[0] == '/')
                start = root != nullptr && root[0] != '\0' ? root : "/";
            else
                start = base != nullptr && base[0] != '\0' ? base : ".";
            ex.word(w, start);
        }
        std::string joined;
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (i > 0) joined += ' ';
            joined += out[i];
        }
        if (joined.size() >= 0x7fffffffu) return WILD_NO_ROOM;
        *result = stg_strdup(joined.c_str());
        return *result != nullptr ? 0 : WILD_NO_ROOM;
    } catch (const glob_failure& f) {
        return f.code;
    } catch (const std::bad_alloc&) {
        return WILD_NO_ROOM;
    }
}

int wild_glob(const char* text, const char* base, char** result) {
    return wild_glob_ext(text, base, nullptr, 1, result);
}

int wild_glob_single(const char* text, const char* base, char** result) {
    return wild_glob_ext(text, base, nullptr, 0, result);
}

namespace {

void warn_line(const char* format, va_list ap, const int* err) {
    // Uses up ap, so a caller may only pass it to va_end afterwards.
    std::vfprintf(stderr, format, ap);
    if (err != nullptr) std::fprintf(stderr, ":%s", std::strerror(*err));
    std::fputc('\n', stderr);
}

}  // namespace

void ks_warn(const char* format, ...) {
    // Saved before printing, which may change errno; the message then names the caller's error,
    // and the caller finds errno as it was.
    const int saved = errno;
    va_list ap;
    va_start(ap, format);
    warn_line(format, ap, &saved);
    va_end(ap);
    errno = saved;
}

void ks_warnx(const char* format, ...) {
    const int saved = errno;
    va_list ap;
    va_start(ap, format);
    warn_line(format, ap, nullptr);
    va_end(ap);
    errno = saved;
}
