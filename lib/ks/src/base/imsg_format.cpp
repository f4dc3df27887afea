// Message formatting into caller buffers, test tagging and the capture log.
#include "ks/imsg_format.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ks/envutl.h"
#include "ks/imsg_hooks.h"
#include "ks/pfm.h"
#include "ks/stg.h"
#include "ks/strutl.h"
#include "ks/testing.h"
#include "ks/trace.h"
#include "ks/zephthread.h"
#include "base/ks_hold.h"

using ks_detail::hold;

namespace {

// Indexes of the "ks/imsg" table used here.
constexpr int msg_null_message = 18;  // "IMSG Internal error (%s) - NULL Message.\n"
// Its format takes a string, a long and an int, so resolve() must pass its arguments with exactly
// those types.
constexpr int msg_bad_index = 19;     // "IMSG Internal error (%s) - tbl %ld, num %d.\n"
constexpr int msg_too_small = 103;    // "String buffer too small.\n"

// Also sizes the buffer that imsg_ate_init() reads environment values into.
constexpr std::size_t capture_name_size = 1024;

// Process-wide switches.  The started flags are process-wide on purpose: a
// message formatted by another thread during a tagged call is tagged too.
// The read-modify-write sequences run under ks_product_crit.
std::atomic<bool> tagging_enabled{false};
// Output is tagged only while both tagging flags are set: the enabled flag is the lasting switch,
// and this one marks that a taggable call is running.
std::atomic<bool> tagging_started{false};
std::atomic<bool> capture_enabled{false};
// Set for the life of a taggable_scope. Calls that go straight to core(), such as
// imsg_vsnprintf(), don't set it themselves.
std::atomic<bool> capture_started{false};
// Filled before capture_enabled becomes true, so code that sees the switch on under the lock finds
// a complete name.
char capture_name[capture_name_size];  // under ks_product_crit

// The tag texts, with their lengths.  Slot 0 is a placeholder never written.
struct tag {
    // Does not count the terminator, so append_tag() copies just the visible characters.
    std::size_t len;
    const char* text;
};
// The char_traits length works in a constant expression, so the table's lengths are computed at
// compile time.
constexpr tag make_tag(const char* t) {
    return {std::char_traits<char>::length(t), t};
}
// The order must match the enum below, whose values index this array.
constexpr tag imsg_ate_tags_normal[9] = {
    make_tag(""),         make_tag("TAG_ID:"),       make_tag(":END_ID\n"),
    make_tag("TAG_RAW:"), make_tag(":END_RAW\n"),    make_tag("TAG_VALUES:"),
    make_tag("!!"),       make_tag(":END_VALUES\n"), make_tag("<<<NULL STRING>>>"),
};
enum {
    tag_id = 1,
    tag_end_id,
    tag_raw,
    tag_end_raw,
    tag_values,
    tag_sep,
    tag_end_values,
    tag_null
};

void append_tag(std::string& out, int which) {
    out.append(imsg_ate_tags_normal[which].text, imsg_ate_tags_normal[which].len);
}

// Keeps a format or a string value on one line of the tagged record: a newline becomes the two
// characters backslash and n.
void append_escaped(std::string& out, const char* s) {
    for (; *s != '\0'; ++s) {
        switch (*s) {
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: out += *s;
        }
    }
}

// Formats one value with its own directive, with the star arguments the
// directive asks for.
template <typename T>
void append_value(std::string& out, const char* dir, int ws, int ps, int w, int p, T v) {
    // Star arguments go in the order printf reads them: width, precision, then the value. The
    // lambda runs twice with the same arguments, first to measure and then to write, which works
    // because the caller has already taken them from its va_list.
    auto run = [&](char* b, std::size_t n) {
        if (ws && ps) return std::snprintf(b, n, dir, w, p, v);
        if (ws || ps) return std::snprintf(b, n, dir, ws ? w : p, v);
        return std::snprintf(b, n, dir, v);
    };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = run(nullptr, 0);
    // Covers both a formatting error and an empty result. The caller has already written the
    // separator, so an empty value between two others shows as two separators in a row.
    if (n <= 0) return;
    std::vector<char> b(static_cast<std::size_t>(n) + 1);
    run(b.data(), b.size());
#pragma GCC diagnostic pop
    // Appends by count, so the terminator is left out and a zero byte produced by a "%c" directive
    // is kept.
    out.append(b.data(), static_cast<std::size_t>(n));
}

// The tagged record of a message.
std::string tagged_record(const imsg_msg_table* table, int index, const char* fmt, va_list ap) {
    std::string out;
    // A literal format has no table entry, so it is recorded as "no subsys" with catalog number
    // -1, and neither table array is read.
    const char* subsys = index == -1 || table == nullptr ? "no subsys" : table->subsys_name;
    int catnum = index == -1 || table == nullptr ? -1 : table->cat_nums[index];
    std::vector<char> head(32768);
    std::snprintf(head.data(), head.size(), "\n%s%s%s%d%s%d%s", imsg_ate_tags_normal[tag_id].text,
                  subsys, imsg_ate_tags_normal[tag_sep].text, index,
                  imsg_ate_tags_normal[tag_sep].text, catnum,
                  imsg_ate_tags_normal[tag_end_id].text);
    out += head.data();
    append_tag(out, tag_raw);
    append_escaped(out, fmt);
    append_tag(out, tag_end_raw);
    append_tag(out, tag_values);

    // The directive buffer holds the whole format, so a directive is never cut.
    std::vector<char> dir(std::strlen(fmt) + 1);
    int pos = 0, next = 0, kind = 0, ws = 0, ps = 0;
    bool first = true;
    while (strutl_find_printf_directive(fmt, pos, dir.size(), dir.data(), &next, &kind, &ws, &ps)) {
        pos = next;
        PFM_ASSERT(kind > strutl_printf_kind_null && kind < strutl_printf_kind_end_marker);
        // "%%" takes no argument. Skipping it here keeps the va_list in step and adds no
        // separator.
        if (kind == strutl_printf_kind_percent) continue;
        // Width, precision and value must leave the va_list in this order and with these types.
        // One wrong read would shift the values that follow.
        int w = ws ? va_arg(ap, int) : 0;
        int p = ps ? va_arg(ap, int) : 0;
        // Separators go between values, not after each: 1 and 2 are recorded as "1!!2".
        if (!first) append_tag(out, tag_sep);
        first = false;
        const char* d = dir.data();
        switch (kind) {
        case strutl_printf_kind_pointer:
            append_value(out, d, ws, ps, w, p, va_arg(ap, void*));
            break;
        case strutl_printf_kind_string:
            if (std::strchr(d, 'l') != nullptr) {
                // "%ls" takes a wide string: format it as one.
                const wchar_t* s = va_arg(ap, const wchar_t*);
                // A null pointer must not reach snprintf, where it is undefined for a string
                // directive. The marker replaces the whole value, so any width or precision is
                // ignored, although their star arguments have already been consumed.
                if (s == nullptr)
                    append_tag(out, tag_null);
                else
                    append_value(out, d, ws, ps, w, p, s);
            } else {
                const char* s = va_arg(ap, const char*);
                if (s == nullptr) {
                    append_tag(out, tag_null);
                } else {
                    std::string esc;
                    // Escaped before formatting, so a line break inside the value cannot split the
                    // record.
                    append_escaped(esc, s);
                    append_value(out, d, ws, ps, w, p, esc.c_str());
                }
            }
            break;
        case strutl_printf_kind_double:
            append_value(out, d, ws, ps, w, p, va_arg(ap, double));
            break;
        case strutl_printf_kind_int: append_value(out, d, ws, ps, w, p, va_arg(ap, int)); break;
        case strutl_printf_kind_uint:
            append_value(out, d, ws, ps, w, p, va_arg(ap, unsigned));
            break;
        case strutl_printf_kind_long: append_value(out, d, ws, ps, w, p, va_arg(ap, long)); break;
        case strutl_printf_kind_ulong:
            append_value(out, d, ws, ps, w, p, va_arg(ap, unsigned long));
            break;
        case strutl_printf_kind_longlong:
            append_value(out, d, ws, ps, w, p, va_arg(ap, long long));
            break;
        // Takes the kinds not listed above and reads them as unsigned long long.
        default: append_value(out, d, ws, ps, w, p, va_arg(ap, unsigned long long)); break;
        }
    }
    append_tag(out, tag_end_values);
    return out;
}

// Follows the snprintf convention and returns the full length even when the text is cut. With 10
// characters and size 8 it copies 7, puts the terminator at buf[7] and returns 10. Callers detect
// a cut by comparing the result with the size.
int write_out(char* buf, std::size_t size, const std::string& text) {
    if (size == 0) {
        // Size 0 means the caller gave no limit, so buf must have room for the whole text and its
        // terminator.
        std::memcpy(buf, text.c_str(), text.size() + 1);
    } else {
        std::size_t n = text.size() < size ? text.size() : size - 1;
        std::memcpy(buf, text.data(), n);
        buf[n] = '\0';
    }
    return static_cast<int>(text.size());
}

// Logs the table's default text, not the formatted message. The caller must pass a table and an
// index valid for its arrays, since neither is checked here.
void capture_line(const imsg_msg_table* table, int index) {
    hold lock(&ks_product_crit);
    // Checked again under the lock because format_resolved() read the switch without it, and a
    // reset may have cleared the name since.
    if (!capture_enabled.load()) return;
    // Opened and closed for each line, so nothing stays buffered between messages. If the open
    // fails the line is dropped and the formatting is unaffected.
    std::FILE* f = std::fopen(capture_name, "a+");
    if (f == nullptr) return;
    std::fprintf(f, "%s : %s : %d : %s\n", table->cat_name, table->subsys_name,
                 table->cat_nums[index], table->default_texts[index]);
    std::fclose(f);
}

// When the capture line is written: for every formatting, or only when the
// text fitted (callers that retry with a larger buffer would log twice).
enum class capture_when { always, fits };

// Steps 3 to 5 of the core, with the format already resolved.
int format_resolved(char* buf, std::size_t size, const imsg_msg_table* table, int index,
                    const char* fmt, va_list ap, capture_when when) {
    // The tagged record replaces the normal text entirely, and returning here means a tagged
    // message writes no capture line.
    if (tagging_enabled.load() && tagging_started.load())
        return write_out(buf, size, tagged_record(table, index, fmt, ap));
    // Only table messages can be logged, because capture_line() reads the table's arrays.
    bool capture =
        capture_enabled.load() && capture_started.load() && index != -1 && table != nullptr;
    // Written before formatting, so this mode logs the message even if the formatting then fails.
    if (capture && when == capture_when::always) capture_line(table, index);
    int r;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // A size of 0 selects the unbounded form, as in write_out(), so a caller with a real limit
    // must never let it reach 0.
    if (size > 0)
        r = strutl_vsnprintf(buf, size, fmt, ap);
    else
        r = std::vsprintf(buf, fmt, ap);
#pragma GCC diagnostic pop
    // The result must be below the size to leave room for the terminator: with size 64, a result
    // of 63 is logged and 64 is not.
    if (capture && when == capture_when::fits && r >= 0 &&
        (size == 0 || static_cast<std::size_t>(r) < size))
        capture_line(table, index);
    return r;
}

// The format of a message, or null after reporting a bad call.
const char* resolve(const imsg_msg_table* table, const char* literal, int index) {
    // Index -1 marks a literal format, which is returned as it is without consulting the table.
    if (index == -1) {
        if (literal == nullptr)
            imsg_print(IMSG_ERROR, &_imsg_ks_msg_table, msg_null_message, "vsprintf/NOMSG");
        return literal;
    }
    // Valid indexes run from 0 to count - 1. Checking here protects the array reads made later by
    // tagged_record() and capture_line().
    if (table == nullptr || index < 0 || index >= table->count) {
        // The table's address is printed as a number, and the cast to long matches the "%ld" in
        // the message.
        imsg_print(IMSG_ERROR, &_imsg_ks_msg_table, msg_bad_index, "vsprintf",
                   static_cast<long>(reinterpret_cast<std::intptr_t>(table)), index);
        return nullptr;
    }
    return imsg_cat_extractmsg(table, index);
}

int core(char* buf, std::size_t size, const imsg_msg_table* table, const char* literal, int index,
         va_list ap, capture_when when = capture_when::always) {
    // Runs before resolve(), which may fetch a catalog text or print an error.
    imsg_init();
    const char* fmt = resolve(table, literal, index);
    if (fmt == nullptr) return -1;
    // With index -1 the table pointer may really be a format string, so it is replaced by null
    // before code that would read it as a table.
    return format_resolved(buf, size, index == -1 ? nullptr : table, index, fmt, ap, when);
}

// With index -1 a table argument is the literal format itself.
const char* as_literal(const imsg_msg_table* table, int index) {
    // Undoes the cast made by a caller who passes a format through a table overload. For other
    // indexes it returns null and resolve() uses the table.
    return index == -1 ? reinterpret_cast<const char*>(table) : nullptr;
}

// Sets the started flags for one taggable formatting and puts them back.
class taggable_scope {
public:
    // Saves the tagging flags and then raises those the kind calls for. The lock covers only this
    // change, not the formatting that follows, so capture_line() can take it later.
    explicit taggable_scope(int kind) : kind_(kind) {
        hold lock(&ks_product_crit);
        was_enabled_ = tagging_enabled.load();
        was_started_ = tagging_started.load();
        // IMSG_TAG_IF_ENABLED only marks the call as started, so tagging still depends on the
        // lasting switch. IMSG_TAG_ALWAYS turns that switch on as well. Other kinds leave both
        // tagging flags alone.
        if (kind_ == IMSG_TAG_IF_ENABLED || kind_ == IMSG_TAG_ALWAYS) tagging_started = true;
        if (kind_ == IMSG_TAG_ALWAYS) tagging_enabled = true;
        capture_started = true;
    }
    ~taggable_scope() {
        hold lock(&ks_product_crit);
        capture_started = false;
        // Lowers a flag only if it was down at construction, so an inner scope does not end the
        // tagging of an outer one.
        if ((kind_ == IMSG_TAG_IF_ENABLED || kind_ == IMSG_TAG_ALWAYS) && !was_started_)
            tagging_started = false;
        if (kind_ == IMSG_TAG_ALWAYS && !was_enabled_) tagging_enabled = false;
    }
    // A copy would restore the flags a second time, from its own destructor.
    taggable_scope(const taggable_scope&) = delete;
    taggable_scope& operator=(const taggable_scope&) = delete;

private:
    int kind_;
    bool was_enabled_ = false;
    bool was_started_ = false;
};

int taggable(int kind, char* buf, std::size_t size, const imsg_msg_table* table,
             const char* literal, int index, va_list ap) {
    // Must outlive the call to core(), which reads the flags while formatting.
    taggable_scope scope(kind);
    return core(buf, size, table, literal, index, ap);
}

bool trace_imsg() {
    return imsg_should_trace("ks/imsg", 1) != 0;
}

int dynamic_len(char** result, int start_size, int max_size, const imsg_msg_table* table,
                const char* literal, int index, va_list ap) {
    *result = nullptr;
    // Rejects sizes that would give an empty loop or a zero-byte buffer. *result is already null,
    // so the caller has nothing to free.
    if (start_size <= 0 || max_size < start_size) {
        if (trace_imsg())
            std::fprintf(
                stderr,
                "ERROR im imsg_dynamic_len_vsnprintf(): passed max_size argument is greater "
                "than passed start_size argument, or start_size argument is less or equal "
                "to 0.\nmax_size = %d,\tstart_size = %d\n",
                max_size, start_size);
        return -1;
    }
    // A failed formatting retries one step larger; the step is at least one
    // byte, so equal start and maximum sizes cannot retry forever.
    double step = (max_size - start_size) / 5.0;
    // Sizes 100 and 600 give a step of 100. Sizes 10 and 12 would give 0.4, which is raised to 1.
    if (step < 1.0) step = 1.0;
    double size = start_size;
    // Placed outside the loop so that retries run under the same scope.
    taggable_scope scope(IMSG_TAG_IF_ENABLED);
    while (size <= max_size) {
        auto n = static_cast<std::uint32_t>(size);
        char* buf = static_cast<char*>(stg_malloc(n));
        if (buf == nullptr) {
            if (trace_imsg())
                std::fprintf(stderr,
                             "ERROR in imsg_dynamic_len_vsnprintf(): cannot allocate a string of "
                             "size %d\n",
                             static_cast<int>(n));
            return -1;
        }
        // Formatting consumes a va_list, so each attempt needs a fresh copy of ap.
        va_list aq;
        va_copy(aq, ap);
        // Logging only when the text fits gives one capture line however many attempts are made.
        int r = core(buf, n, table, literal, index, aq, capture_when::fits);
        va_end(aq);
        // The buffer passes to the caller here. It came from stg_malloc(), so it must be released
        // with stg_free(), as the failed attempts are below.
        if (r >= 0 && static_cast<std::uint32_t>(r) < n) {
            *result = buf;
            return r;
        }
        stg_free(buf);
        // A known length leads straight to the size needed: a result of 40 in a 16-byte buffer
        // gives 41 next. Since the result was at least n, the size always grows. A size above
        // max_size ends the loop and the call fails.
        size = r >= 0 ? static_cast<double>(r) + 1.0 : size + step;
    }
    if (trace_imsg())
        std::fprintf(stderr,
                     "Error, max buffer size %d passed to imsg_dynamic_len_vsnprintf() is not "
                     "sufficient to hold the string.\n",
                     max_size);
    return -1;
}

// Writes the prefix for the type, then the message right after it. The value returned on success
// is core()'s and does not count the prefix.
int snprintf_type(char* buf, std::size_t size, int type, const imsg_msg_table* table,
                  const char* literal, int index, va_list ap) {
    imsg_init();
    const char* prefix_fmt = imsg_prefix_format(type, 0);
    static thread_local char prefix[1024];
    int n;
    {
        // Held while the application name is fetched and copied into the prefix. The block ends
        // before core(), whose capture_line() takes the same lock.
        hold lock(&ks_product_crit);
        const char* app = imsg_get_app_name();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
        // A type without a prefix format is not an error: the prefix is empty and the message
        // starts at buf.
        if (prefix_fmt == nullptr) {
            n = 0;
            prefix[0] = '\0';
        } else if (type == IMSG_TRACE) {
            char stamp[64];
            imsg_trace_time(stamp, sizeof stamp);
            n = std::snprintf(prefix, sizeof prefix, prefix_fmt, stamp, app, "");
        } else {
            n = std::snprintf(prefix, sizeof prefix, prefix_fmt, app, "");
        }
#pragma GCC diagnostic pop
    }
    // The prefix must fit its own array and, when there is a limit, leave at least one byte of
    // buf. Nothing has been written to buf if this fails.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof prefix ||
        (size > 0 && static_cast<std::size_t>(n) >= size)) {
        imsg_print(IMSG_ERROR, &_imsg_ks_msg_table, msg_too_small);
        return -1;
    }
    // Copies the terminator too, so buf holds a valid string even if core() fails before writing.
    std::memcpy(buf, prefix, static_cast<std::size_t>(n) + 1);
    // The check above keeps a limited size at 1 or more here: size 20 with a 19-character prefix
    // leaves 1, room for the terminator alone. Reaching 0 would turn the call into an unbounded
    // one.
    return core(buf + n, size > 0 ? size - static_cast<std::size_t>(n) : 0, table, literal, index,
                ap);
}

}  // namespace

// ---- the core and its plain forms ----------------------------------------

int imsg_vsnprintf(char* buf, std::size_t size, const imsg_msg_table* table, int index,
                   va_list ap) {
    // No taggable_scope here: this form does not start tagging, but is tagged if a taggable call
    // is running elsewhere at the time.
    return core(buf, size, table, as_literal(table, index), index, ap);
}

int imsg_vsnprintf(char* buf, std::size_t size, const char* format, int index, va_list ap) {
    return core(buf, size, nullptr, format, index, ap);
}

int imsg_vsprintf(char* buf, const imsg_msg_table* table, int index, va_list ap) {
    // Size 0 selects unbounded output, so the caller must supply a buffer large enough for the
    // result.
    return core(buf, 0, table, as_literal(table, index), index, ap);
}

int imsg_vsprintf(char* buf, const char* format, int index, va_list ap) {
    return core(buf, 0, nullptr, format, index, ap);
}

int imsg_sprintf(char* buf, const imsg_msg_table* table, int index, ...) {
    va_list ap;
    va_start(ap, index);
    int r = core(buf, 0, table, as_literal(table, index), index, ap);
    va_end(ap);
    return r;
}

int imsg_sprintf(char* buf, const char* format, int index, ...) {
    va_list ap;
    va_start(ap, index);
    int r = core(buf, 0, nullptr, format, index, ap);
    va_end(ap);
    return r;
}

// ---- taggable forms --------------------------------------------------------

int imsg_snprintf(char* buf, std::size_t size, const imsg_msg_table* table, int index, ...) {
    va_list ap;
    va_start(ap, index);
    // Tags only if the switch is on. The forms that take a kind let the caller choose instead.
    int r = taggable(IMSG_TAG_IF_ENABLED, buf, size, table, as_literal(table, index), index, ap);
    va_end(ap);
    return r;
}

int imsg_snprintf(char* buf, std::size_t size, const char* format, int index, ...) {
    va_list ap;
    va_start(ap, index);
    int r = taggable(IMSG_TAG_IF_ENABLED, buf, size, nullptr, format, index, ap);
    va_end(ap);
    return r;
}

int imsg_snprintf_taggable(int kind, char* buf, std::size_t size, const imsg_msg_table* table,
                           int index, ...) {
    va_list ap;
    va_start(ap, index);
    int r = taggable(kind, buf, size, table, as_literal(table, index), index, ap);
    va_end(ap);
    return r;
}

int imsg_snprintf_taggable(int kind, char* buf, std::size_t size, const char* format, int index,
                           ...) {
    va_list ap;
    va_start(ap, index);
    int r = taggable(kind, buf, size, nullptr, format, index, ap);
    va_end(ap);
    return r;
}

int imsg_vsnprintf_taggable(int kind, char* buf, std::size_t size, const imsg_msg_table* table,
                            int index, va_list ap) {
    return taggable(kind, buf, size, table, as_literal(table, index), index, ap);
}

int imsg_vsnprintf_taggable(int kind, char* buf, std::size_t size, const char* format, int index,
                            va_list ap) {
    return taggable(kind, buf, size, nullptr, format, index, ap);
}

// ---- dynamic length ----------------------------------------------------------

int imsg_dynamic_len_snprintf(char** result, int start_size, int max_size,
                              const imsg_msg_table* table, int index, ...) {
    va_list ap;
    va_start(ap, index);
    // dynamic_len() works on copies of ap, so the list is still unused when va_end closes it.
    int r = dynamic_len(result, start_size, max_size, table, as_literal(table, index), index, ap);
    va_end(ap);
    return r;
}

int imsg_dynamic_len_snprintf(char** result, int start_size, int max_size, const char* format,
                              int index, ...) {
    va_list ap;
    va_start(ap, index);
    int r = dynamic_len(result, start_size, max_size, nullptr, format, index, ap);
    va_end(ap);
    return r;
}

int imsg_dynamic_len_vsnprintf(char** result, int start_size, int max_size,
                               const imsg_msg_table* table, int index, va_list ap) {
    return dynamic_len(result, start_size, max_size, table, as_literal(table, index), index, ap);
}

int imsg_dynamic_len_vsnprintf(char** result, int start_size, int max_size, const char* format,
                               int index, va_list ap) {
    return dynamic_len(result, start_size, max_size, nullptr, format, index, ap);
}

// ---- typed -----------------------------------------------------------------

int imsg_snprintf_type(char* buf, std::size_t size, int type, const imsg_msg_table* table,
                       int index, ...) {
    va_list ap;
    va_start(ap, index);
    int r = snprintf_type(buf, size, type, table, as_literal(table, index), index, ap);
    va_end(ap);
    return r;
}

int imsg_snprintf_type(char* buf, std::size_t size, int type, const char* format, int index, ...) {
    va_list ap;
    va_start(ap, index);
    int r = snprintf_type(buf, size, type, nullptr, format, index, ap);
    va_end(ap);
    return r;
}

// ---- switches --------------------------------------------------------------

int imsg_ate_tagging_is_enabled() {
    // Reports the lasting switch alone, not whether a taggable call is in progress. During an
    // IMSG_TAG_ALWAYS call it also returns 1.
    hold lock(&ks_product_crit);
    return tagging_enabled.load() ? 1 : 0;
}

void imsg_ate_enable_tagging() {
    hold lock(&ks_product_crit);
    tagging_enabled = true;
}

void imsg_ate_disable_tagging() {
    hold lock(&ks_product_crit);
    tagging_enabled = false;
}

// Reads both settings from the environment. It only turns switches on: an absent or different
// value leaves the current state as it was.
void imsg_ate_init() {
    hold lock(&ks_product_crit);
    char value[capture_name_size];
    if (getenv_safe("CORVANDEL_ENABLE_ATE_MESSAGES", value, sizeof value, nullptr) != nullptr &&
        strutl_stricoll(value, "True") == 0)
        tagging_enabled = true;

    std::size_t len = 0;
    if (getenv_safe("CORVANDEL_IMSG_CAPTURE_LOG", value, sizeof value, &len) == nullptr ||
        value[0] == '\0')
        return;
    // A value too long for the name is refused: cutting it would make the
    // log land in some other file.
    if (len > sizeof value) return;
    // The process id keeps logs apart when several processes share the setting: "cap" in process
    // 4321 becomes "cap.4321".
    int n = std::snprintf(capture_name, sizeof capture_name, "%s.%d", value,
                          static_cast<int>(getpid()));
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof capture_name) {
        // snprintf may have left a cut name behind. Clearing it and returning before the switch is
        // set keeps capture from using it.
        capture_name[0] = '\0';
        return;
    }
    // Set even if the open below fails, so capture_line() tries the file again for each message.
    capture_enabled = true;
    std::FILE* f = std::fopen(capture_name, "a+");
    if (f == nullptr) return;
    std::fputs("## library : subsys : msg ID : msg text\n", f);
    std::fclose(f);
}

// For callers that have already resolved the format. It bypasses core(), so format must not be
// null and index must be -1 or valid for the table.
int imsg_format_print_text(char* buf, std::size_t size, const imsg_msg_table* table, int index,
                           const char* format, va_list ap) {
    taggable_scope scope(IMSG_TAG_IF_ENABLED);
    return format_resolved(buf, size, index == -1 ? nullptr : table, index, format, ap,
                           capture_when::fits);
}

const char* imsg_ate_capture_file() {
    hold lock(&ks_product_crit);
    // Returns the shared array itself, not a copy, so a later init or reset changes the text the
    // caller sees.
    return capture_enabled.load() ? capture_name : "";
}

// Puts the flags and the name back to their start-up values. Log files already written stay on
// disk.
void imsg_ate_reset_for_test() {
    hold lock(&ks_product_crit);
    tagging_enabled = false;
    tagging_started = false;
    capture_enabled = false;
    capture_started = false;
    capture_name[0] = '\0';
}
