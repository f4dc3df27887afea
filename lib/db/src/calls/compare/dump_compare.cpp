// Comparison of two dump file sets record by record.
//
// The field layout of each kind is a small text: x a number field, o an oid
// or uuid, s a string id (str, ustr, bin or val), d a dumped dbid, n a
// count, (...) a group repeated by the oldest count of its level not yet
// used; k a count whose group [...] comes after those of the n counts; c an
// expression cell of a process rule (its kind says its fields); ? the
// location of a derived object (kind 18: one path, or a view's three
// strings, only when announced by the field before); v a view or its data
// (kind 19: three strings, or the string id 0 and the data's kind, length,
// bytes and checksum); g the generation number.
#include "db/db_dump_compare.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>

namespace {

const std::map<int, std::string>& layouts() {
    static const std::map<int, std::string> m = {
        {1, "xx"},
        {2, ""},
        {3, "doox ssss x s ox"},
        {4, "doxsx"},
        {6, "oxoox"},
        {7, "ooxsx xx"},
        {8, "dooxssoxx"},
        {9, "oso"},
        {10, "os"},
        {11, "oxxxs"},
        {14, "xo"},
        {15, "gn(xx)"},
        {17, "oo"},
        {18, "oxx?on(os)"},
        {19, "dnnxxnv(o)(o)(xx)"},
        {26, "oo"},
        {27, "oox"},
        {28, "on(o)"},
        {29, "on(o)"},
        {30, "oxsx"},
        {31, "oxn(s)"},
        {32, "oxxsxs"},
        {33, "ooxs"},
        {35, "oxsxsx"},
        {36, "osssooo"},
        {38, "on(o)"},
        {40, "oxxxxs"},
        {41, "oxxx xxxx nnn(s)(xo)(xs)"},
        {42, "oox"},
        {43, "oxn(s)"},
        {44, "o"},
        {45, "x"},
        {46, "ox"},
        {47, "oon(xo)"},
        {48, "osxn(ox)"},
        {49, "oxxxxson(d)"},
        {50, "oo"},
        {53, "oxsxos"},
        {54, "osooxxxxxxx n(o) oossoxxx n(xxo)"},
        {55, "ossxxsn(oss)"},
        {56, "oosss"},
        {58, "oon(o)"},
        {59, "os"},
        {60, "oxn(ox)"},
        {61, "oosxsn(ox)"},
        {62, "oox xssnnxnno (sxxssx)(osxxn(o))(xs)(ssk xnn (xxx)(c) xn(o) sxn(o) [ssxxsxn(o)])"},
        {63, "osxxs"},
        {64, "oss"},
        {65, "on(xn(xssx))"},
        {66, "oon(xssn(xss))"},
        {67, "oo"},
        {68, "xxssn(s)xx"},
        {69, "oo"},
        {70, "on(xo)"},
        {71, "osooxn(xxo)"},
        {72, "ooxssn(ox)"},
        {73, "oon(xxo)"},
        {74, "ooxsxooo"},
        {75, "oox"},
        {76, "oooooooooo"},
        {77, "sssoo"},
        {78, "oxxx xxxxxxxx nnn(s)(xo)(xs)"},
        {79, "oxs"},
        {80, "doox ssss xx s ox"},
    };
    return m;
}

// Kind 5 by format: numeric ids and a 32-bit size in format 34.
const char* FSTAT_34 = "oxxx xxxxxxx x xxxxxx";
const char* FSTAT = "oxxxx ssx x xxxxxxxx";

// The string dump file of a set, read where a record's id points and only
// there: a set's ids and sizes say nothing of how much is read.  A text of
// more than TEXT_SHOWN bytes stands in the comparison as its first bytes,
// its length and a checksum of the whole, so that no text is held whole.
struct strings_file {
    static constexpr std::size_t TEXT_SHOWN = 4096;
    std::shared_ptr<std::FILE> file;
    std::uint64_t size = 0;
    bool present = false;

    void open(const std::string& path) {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        present = f != nullptr;
        if (f == nullptr) return;
        file.reset(f, std::fclose);
        struct stat st {};
        if (::fstat(fileno(f), &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
    }

    std::string text(const std::string& token) const {
        char* end = nullptr;
        unsigned long long id = std::strtoull(token.c_str(), &end, 16);
        if (end == token.c_str() || *end != '\0') return "<not an id " + token + ">";
        if (id == 0) return "0";
        if (!file || id >= size) return "<id " + token + " beyond the strings>";
        std::FILE* f = file.get();
        if (fseeko(f, static_cast<off_t>(id), SEEK_SET) != 0)
            return "<id " + token + " beyond the strings>";
        std::string shown;
        std::uint64_t length = 0, sum = 0xcbf29ce484222325ull;  // FNV-1a over the whole text
        char chunk[65536];
        bool ended = false;
        while (!ended) {
            const std::size_t got = std::fread(chunk, 1, sizeof chunk, f);
            if (got == 0) return "<id " + token + " without an end>";
            std::size_t n = got;
            if (const void* nul = std::memchr(chunk, '\0', got)) {
                n = static_cast<std::size_t>(static_cast<const char*>(nul) - chunk);
                ended = true;
            }
            for (std::size_t i = 0; i < n; ++i) {
                sum = (sum ^ static_cast<unsigned char>(chunk[i])) * 0x100000001b3ull;
                if (shown.size() < TEXT_SHOWN) shown += chunk[i];
            }
            length += n;
        }
        std::string q = "\"";
        for (unsigned char c : shown) {
            if (c == '"' || c == '\\') {
                q += '\\';
                q += static_cast<char>(c);
            } else if (c < 0x20 || c >= 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                q += buf;
            } else {
                q += static_cast<char>(c);
            }
        }
        q += "\"";
        if (length > TEXT_SHOWN) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "...<%llu bytes, checksum %016llx>",
                          static_cast<unsigned long long>(length),
                          static_cast<unsigned long long>(sum));
            q += buf;
        }
        return q;
    }
};

std::string slurp(const std::string& path, bool* present) {
    std::ifstream f(path, std::ios::binary);
    *present = static_cast<bool>(f);
    if (!f) return "";
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// One record's field texts after its kind.
struct raw_record {
    int kind = -1;
    std::vector<std::string> fields;
    std::string text;  // as it stands, for a record that does not read
};

std::vector<raw_record> split_records(const std::string& text) {
    std::vector<raw_record> out;
    std::istringstream in(text);
    std::string tok;
    raw_record cur;
    bool open = false;
    while (in >> tok) {
        if (!open) {
            cur = raw_record{};
            if (tok != "[") {
                cur.text = tok;
                out.push_back(cur);  // garbage outside a record
                continue;
            }
            open = true;
            if (!(in >> tok)) break;
            char* end = nullptr;
            long k = std::strtol(tok.c_str(), &end, 16);
            cur.kind = *end == '\0' ? static_cast<int>(k) : -1;
            cur.text = "[ " + tok;
            continue;
        }
        if (tok == "]") {
            cur.text += " ]";
            out.push_back(cur);
            open = false;
            continue;
        }
        cur.fields.push_back(tok);
        cur.text += " " + tok;
    }
    if (open) {
        cur.kind = -1;
        cur.text += " <cut>";
        out.push_back(cur);
    }
    return out;
}

class normaliser {
public:
    normaliser(const raw_record& r, const strings_file& s, const db_dump_compare_options& o)
        : r_(r), s_(s), o_(o) {}

    // The normal form, or false when the layout does not fit.
    bool run(const std::string& layout, std::string* out) {
        pos_ = 0;
        std::size_t at = 0;
        std::deque<long> counts;
        if (!group(layout, &at, counts) || pos_ != r_.fields.size()) return false;
        *out = out_;
        return true;
    }

private:
    bool take(std::string* t) {
        if (pos_ >= r_.fields.size()) return false;
        *t = r_.fields[pos_++];
        return true;
    }
    bool number(long* v) {
        std::string t;
        if (!take(&t)) return false;
        char* end = nullptr;
        *v = static_cast<long>(std::strtoul(t.c_str(), &end, 16));
        out_ += ' ';
        out_ += t;
        return *end == '\0' && !t.empty();
    }
    bool field(char c) {
        std::string t;
        if (!take(&t)) return false;
        // Appended piece by piece: a joined temporary costs a copy and
        // draws a false overlap warning from the optimiser.
        out_ += ' ';
        if (c == 's') {
            out_ += s_.text(t);
        } else if ((c == 'd' && o_.ignore_dbids) || (c == 'g' && o_.ignore_generation)) {
            out_ += '*';
        } else {
            out_ += t;
        }
        return true;
    }
    // The last two numbers written before the location of kind 18.
    bool location() {
        long kind = std::strtol(r_.fields[1].c_str(), nullptr, 16);
        long announced = std::strtol(r_.fields[2].c_str(), nullptr, 16);
        if (announced == 0) return true;
        int n = kind != 0 ? 1 : 3;
        for (int i = 0; i < n; ++i) {
            if (!field('s')) return false;
        }
        return true;
    }
    // An expression cell of a process rule: its kind, then by kind an item
    // selector, an operator, a text, a metatype, two texts or an action.
    bool cell() {
        long kind = 0;
        if (!number(&kind)) return false;
        static const char* const by_kind[] = {"xxs", "x", "s", "x", "ss", "xx"};
        if (kind < 0 || kind > 5) return false;
        for (const char* f = by_kind[kind]; *f != '\0'; ++f) {
            if (!field(*f)) return false;
        }
        return true;
    }
    bool view_or_none() {
        if (pos_ >= r_.fields.size()) return false;
        if (r_.fields[pos_] == "0") {
            return field('x') && field('x') && field('x') && field('s') && field('x');
        }
        return field('s') && field('s') && field('s');
    }
    // Runs the layout from *at up to its ')' or end.
    bool group(const std::string& layout, std::size_t* at, std::deque<long>& counts) {
        std::deque<long> late;
        while (*at < layout.size()) {
            const char c = layout[(*at)++];
            switch (c) {
            case ' ': break;
            case ')':
            case ']': return true;
            case 'n':
            case 'k': {
                long v = 0;
                if (!number(&v)) return false;
                (c == 'n' ? counts : late).push_back(v);
                break;
            }
            case 'c':
                if (!cell()) return false;
                break;
            case '(':
            case '[': {
                std::deque<long>& from = c == '(' ? counts : late;
                if (from.empty()) return false;
                long n = from.front();
                from.pop_front();
                const std::size_t start = *at;
                std::size_t end = start;
                if (n <= 0 || n > static_cast<long>(r_.fields.size())) {
                    if (n != 0) return false;
                    skip_group(layout, &end);
                } else {
                    for (long i = 0; i < n; ++i) {
                        end = start;
                        std::deque<long> inner;
                        if (!group(layout, &end, inner)) return false;
                    }
                }
                *at = end;
                break;
            }
            case '?':
                if (!location()) return false;
                break;
            case 'v':
                if (!view_or_none()) return false;
                break;
            default:
                if (!field(c)) return false;
            }
        }
        return true;
    }
    static void skip_group(const std::string& layout, std::size_t* at) {
        int depth = 1;
        while (*at < layout.size() && depth > 0) {
            const char c = layout[(*at)++];
            depth += c == '(' || c == '[' ? 1 : c == ')' || c == ']' ? -1 : 0;
        }
    }

    const raw_record& r_;
    const strings_file& s_;
    const db_dump_compare_options& o_;
    std::size_t pos_ = 0;
    std::string out_;
};

std::vector<std::string> normal_records(const std::string& dir, const char* file,
                                        const strings_file& s, int format,
                                        const db_dump_compare_options& o) {
    bool present = false;
    std::string text = slurp(dir + "/" + file, &present);
    std::vector<std::string> out;
    for (const raw_record& r : split_records(text)) {
        std::string layout;
        if (r.kind == 5) {
            layout = format == 34 ? FSTAT_34 : FSTAT;
        } else if (auto it = layouts().find(r.kind); it != layouts().end()) {
            layout = it->second;
        } else {
            out.push_back(r.text);
            continue;
        }
        std::string n;
        normaliser nm(r, s, o);
        char head[32];
        std::snprintf(head, sizeof head, "[ %x", static_cast<unsigned>(r.kind));
        out.push_back(nm.run(layout, &n) ? head + n + " ]" : r.text);
    }
    return out;
}

struct set_view {
    strings_file strings;
    int format = 0;
};

set_view open_set(const std::string& dir) {
    set_view v;
    v.strings.open(dir + "/string_dump_file");
    bool present = false;
    std::string p1 = slurp(dir + "/pass1_dump_file", &present);
    std::vector<raw_record> recs = split_records(p1.substr(0, p1.find('\n')));
    if (!recs.empty() && recs[0].kind == 1 && !recs[0].fields.empty())
        v.format = static_cast<int>(std::strtol(recs[0].fields[0].c_str(), nullptr, 16));
    return v;
}

void differ(std::string* out, int* found, const char* file, const std::string& what) {
    ++*found;
    *out += std::string(file) + ": " + what + "\n";
}

}  // namespace

std::vector<std::string> db_dump_compare_records(const std::string& dir, const char* file,
                                                 const db_dump_compare_options& options) {
    set_view v = open_set(dir);
    return normal_records(dir, file, v.strings, v.format, options);
}

std::string db_dump_compare(const std::string& dir_a, const std::string& dir_b,
                            const db_dump_compare_options& options) {
    set_view a = open_set(dir_a);
    set_view b = open_set(dir_b);
    std::string out;
    int found = 0;
    const int most = std::max(1, options.max_differences);
    static const char* files[] = {"pass1_dump_file", "pass2_dump_file", "pass3_dump_file"};
    for (const char* file : files) {
        std::vector<std::string> ra = normal_records(dir_a, file, a.strings, a.format, options);
        std::vector<std::string> rb = normal_records(dir_b, file, b.strings, b.format, options);
        if (options.ignore_order) {
            // Records of one side missing from the other, with their numbers.
            std::multimap<std::string, std::size_t> ma;
            std::multimap<std::string, std::size_t> mb;
            for (std::size_t i = 0; i < ra.size(); ++i) ma.emplace(ra[i], i + 1);
            for (std::size_t i = 0; i < rb.size(); ++i) mb.emplace(rb[i], i + 1);
            for (std::size_t i = 0; i < ra.size() && found < most; ++i) {
                auto it = mb.find(ra[i]);
                if (it != mb.end()) {
                    mb.erase(it);
                    continue;
                }
                differ(&out, &found, file,
                       "record #" + std::to_string(i + 1) + " of the first set only: " + ra[i]);
            }
            std::vector<std::pair<std::size_t, std::string>> left;
            for (const auto& [rec, n] : mb) left.emplace_back(n, rec);
            std::sort(left.begin(), left.end());
            for (const auto& [n, rec] : left) {
                if (found >= most) break;
                differ(&out, &found, file,
                       "record #" + std::to_string(n) + " of the second set only: " + rec);
            }
        } else {
            const std::size_t n = std::max(ra.size(), rb.size());
            for (std::size_t i = 0; i < n && found < most; ++i) {
                const std::string* x = i < ra.size() ? &ra[i] : nullptr;
                const std::string* y = i < rb.size() ? &rb[i] : nullptr;
                if (x != nullptr && y != nullptr && *x == *y) continue;
                differ(&out, &found, file,
                       "record #" + std::to_string(i + 1) + ": " + (x ? *x : "<none>") + " <> " +
                           (y ? *y : "<none>"));
            }
        }
        if (found >= most) break;
    }
    return out;
}
