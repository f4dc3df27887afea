// Reading the dump records: headers and trailers, numbers, oids, strings
// and binary strings by index into the string dump file, and the failure
// messages that name the record and the file.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/core/err.h"
#include "base/core/msgs.h"
#include "ks/imsg.h"
#include "load/run/load.h"
#include "tbs/cmsg.h"

namespace {

// A field text is at most this long (an oid, a number, a field of an old
// writer); anything longer is no field of the format.
inline constexpr int TOKEN_MAX = 128;

// The string cache of the load.
inline constexpr int STRING_CACHE_BUCKETS = 4093;
inline constexpr std::uint32_t STRING_CACHE_BUDGET = 262144;

std::uint32_t index_key_hash(const void* key) {
    std::uint64_t v = 0;
    std::memcpy(&v, key, sizeof v);
    return static_cast<std::uint32_t>(v);
}

int index_key_eq(const void* a, const void* b) {
    return std::memcmp(a, b, sizeof(std::uint64_t)) == 0 ? 1 : 0;
}

[[noreturn]] void read_error(const char* name) {
    imsg_print_shared(IMSG_ERROR, "libdb", &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_READ_FILE,
                      name, imsg_strerror(errno != 0 ? errno : EIO));
    db__err_abort_call();
}

// The next character of the current file; a failing read is message 20.
// The pass files belong to the load's one thread: no stream locking.
int next_char(db_load_state* l) {
    int c = getc_unlocked(l->current);
    if (c == EOF && ferror_unlocked(l->current) != 0) read_error(dump_file_name(l));
    return c;
}

// Blank space as the C locale has it (the writer puts blanks and line
// feeds only).
bool is_blank(int c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Skips blank space; answers the first other character, consumed (EOF at
// the end of the file).
int first_nonblank(db_load_state* l) {
    int c = 0;
    while ((c = next_char(l)) != EOF && is_blank(c)) {
    }
    return c;
}

// Skips blank space; answers the first other character, left unread.
int skip_blank(db_load_state* l) {
    int c = first_nonblank(l);
    if (c != EOF) std::ungetc(c, l->current);
    return c;
}

bool ends_token(int c) {
    return c == EOF || is_blank(c) || c == '[' || c == ']';
}

// After a field text: the bracket that ended it is left for the next read;
// the blank that ended it is consumed (every read skips blank space first).
void end_token(db_load_state* l, int c) {
    if (c == '[' || c == ']') std::ungetc(c, l->current);
}

// One field text into buf (NUL-terminated): message 15 when there is none
// or it is longer than TOKEN_MAX.
void read_token(db_load_state* l, char (&buf)[TOKEN_MAX + 1], const char* src, int line) {
    int n = 0;
    int c = first_nonblank(l);
    for (; !ends_token(c); c = next_char(l)) {
        if (n == TOKEN_MAX) load_fail_malformed(l, src, line);
        buf[n++] = static_cast<char>(c);
    }
    end_token(l, c);
    if (n == 0) load_fail_malformed(l, src, line);
    buf[n] = '\0';
}

int hex_digit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A hex field converted as it is read: message 15 for no digits, a
// character that is none, or more than max_digits of them.
std::uint64_t read_hex(db_load_state* l, int max_digits, const char* src, int line) {
    std::uint64_t v = 0;
    int n = 0;
    int c = first_nonblank(l);
    for (; !ends_token(c); c = next_char(l)) {
        const int d = hex_digit(c);
        if (d < 0 || n == max_digits) load_fail_malformed(l, src, line);
        v = (v << 4) | static_cast<std::uint64_t>(d);
        ++n;
    }
    end_token(l, c);
    if (n == 0) load_fail_malformed(l, src, line);
    return v;
}

// The length of the text at an index (up to its NUL), read in chunks that
// are not kept; -1 when the file ends first.
long long text_length(db_load_state* l, std::uint64_t index) {
    strfile_handle* sf = l->strfile;
    sf->at_end = 0;
    sf->read_pos = STRFILE_BAD_SEEK;
    if (fseeko(sf->file, static_cast<off_t>(index), SEEK_SET) != 0) return -1;
    static char chunk[65536];
    long long n = 0;
    for (;;) {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, sf->file);
        if (got == 0) {
            if (std::ferror(sf->file)) read_error("string_dump_file");
            return -1;
        }
        if (const void* nul = std::memchr(chunk, '\0', got))
            return n + (static_cast<const char*>(nul) - chunk);
        n += static_cast<long long>(got);
    }
}

// Reads the text of a string into the string buffer: 1; or, for a text
// longer than the buffer, 2 with *text the text in the record area, at its
// own size (read once more after its length is known, so that a long text
// is held once, not in a buffer doubled past it and in a copy); 0 when the
// text has no end before the end of the file.
int fetch_text(db_load_state* l, std::uint64_t index, const char** text) {
    errno = 0;
    int rc = strfile_read(l->strfile, index, static_cast<int>(l->string_buffer.size()),
                          l->string_buffer.data());
    if (rc == 1) return 1;
    if (rc == -1) {
        if (std::ferror(l->strfile->file)) read_error("string_dump_file");
        return 0;
    }
    if (rc != 0) DB_INTERNAL_ERROR();
    const long long n = text_length(l, index);
    if (n < 0) return 0;
    if (n >= INT_MAX) load_fail_record(l, "A string of this record is 2 GiB long or longer.");
    char* p = static_cast<char*>(load_alloc(l, static_cast<std::size_t>(n) + 1));
    if (strfile_read(l->strfile, index, static_cast<int>(n) + 1, p) != 1) {
        if (std::ferror(l->strfile->file)) read_error("string_dump_file");
        return 0;
    }
    *text = p;
    return 2;
}

// The string at an index into the string buffer (the empty text for 0);
// a text longer than the buffer is answered in the record area instead
// (else null).
const char* rs_utl_noshared(db_load_state* l, std::uint64_t index, int line) {
    if (index == 0) {
        l->string_buffer[0] = '\0';
        return nullptr;
    }
    const char* text = nullptr;
    const int got = index >= l->strfile_size ? 0 : fetch_text(l, index, &text);
    if (got == 0) load_fail_malformed(l, "db__load", line);
    return got == 2 ? text : nullptr;
}

const char* rs_utl(db_load_state* l, std::uint64_t index, int line) {
    if (index == 0) {
        l->string_buffer[0] = '\0';
        return nullptr;
    }
    if (l->string_cache == nullptr) {
        l->string_cache = db__cache_alloc(STRING_CACHE_BUCKETS, STRING_CACHE_BUDGET, 1, 1,
                                          index_key_hash, index_key_eq, nullptr);
    }
    void* found = nullptr;
    if (db__cache_find_entry(l->string_cache, &index, &found) != 0) {
        const char* text = static_cast<const char*>(found);
        std::size_t n = std::strlen(text) + 1;
        std::memcpy(l->string_buffer.data(), text, n);
        return nullptr;
    }
    // A text longer than the buffer is not cached: it would push out many
    // short ones, and the cache would hold a second copy of it.
    if (const char* long_text = rs_utl_noshared(l, index, line)) return long_text;
    std::size_t n = std::strlen(l->string_buffer.data()) + 1;
    void** data = nullptr;
    db__cache_add_entry(l->string_cache, &index, sizeof index, static_cast<std::uint32_t>(n),
                        nullptr, &data);
    std::memcpy(*data, l->string_buffer.data(), n);
    return nullptr;
}

const char* copy_out(db_load_state* l) {
    std::size_t n = std::strlen(l->string_buffer.data()) + 1;
    char* p = static_cast<char*>(load_alloc(l, n));
    std::memcpy(p, l->string_buffer.data(), n);
    return p;
}

std::uint64_t current_size(const db_load_state* l) {
    if (l->current != nullptr && l->current == l->pass1) return l->pass1_size;
    if (l->current != nullptr && l->current == l->pass2) return l->pass2_size;
    if (l->current != nullptr && l->current == l->pass3) return l->pass3_size;
    DB_INTERNAL_ERROR();
}

}  // namespace

// ---- Failures ------------------------------------------------------------------------------

const char* dump_file_name(const db_load_state* l) {
    if (l->current != nullptr && l->current == l->pass1) return "pass1_dump_file";
    if (l->current != nullptr && l->current == l->pass2) return "pass2_dump_file";
    if (l->current != nullptr && l->current == l->pass3) return "pass3_dump_file";
    DB_INTERNAL_ERROR();
}

namespace {

// The line of the current file the reader stands on: one more than the
// line feeds before its position, read again from the start of the file.
// The record number when the position cannot be had (the file is a pipe).
long current_line(const db_load_state* l) {
    const off_t pos = ftello(l->current);
    if (pos < 0) return static_cast<long>(l->record_number);
    const int fd = fileno(l->current);
    long lines = 1;
    char buf[65536];
    for (off_t at = 0; at < pos;) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<off_t>(pos - at, static_cast<off_t>(sizeof buf)));
        const ssize_t n = ::pread(fd, buf, want, at);
        if (n <= 0) return static_cast<long>(l->record_number);
        for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n' ? 1 : 0;
        at += n;
    }
    return lines;
}

}  // namespace

void load_fail_malformed(db_load_state* l, const char* /*src*/, int /*line*/) {
    // The place named is the dump file's, where the user can look; the
    // source position of the read that failed would tell the user nothing.
    const std::string path = l->dir + "/" + dump_file_name(l);
    imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_DUMP_RECORD_DECODE,
               static_cast<long>(l->record_number), dump_file_name(l),
               static_cast<int>(current_line(l)), path.c_str());
    db__err_abort_call();
}

const char* read_string_within(db_load_state* l, std::uint64_t index, std::size_t most,
                               const char* what) {
    const char* text = read_string(l, index);
    if (text != nullptr && std::strlen(text) > most) {
        char msg[200];
        std::snprintf(msg, sizeof msg,
                      "The %s of this record is %zu bytes long; a dump writes at most %zu.", what,
                      std::strlen(text), most);
        load_fail_record(l, msg);
    }
    return text;
}

void load_fail_record(db_load_state* l, const char* what) {
    load_fail_record_at(l, what, l->record_number, dump_file_name(l));
}

void load_fail_record_at(db_load_state*, const char* what, std::int32_t record, const char* file) {
    imsg_print(IMSG_ERROR, "%s\n", -1, what);
    imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_DUMP_RECORD_ERROR, static_cast<long>(record),
               file);
    db__err_abort_call();
}

void load_require_schema_80(db_load_state* l, int kind) {
    if (l->target_schema >= 80) return;
    char what[128];
    std::snprintf(what, sizeof what,
                  "A dump record of kind %d cannot be loaded into a schema %d database.", kind,
                  l->target_schema);
    load_fail_record(l, what);
}

void really_check(db_load_state* l, int result, const char* src, int line) {
    if (result == 0) return;
    imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_UNEXPECTED_FROM_LIB_AT, result, src, line);
    imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_DUMP_RECORD_ERROR,
               static_cast<long>(l->record_number), dump_file_name(l));
    db__err_abort_call();
}

// ---- Records -------------------------------------------------------------------------------

int read_dump_rec_hdr(db_load_state* l, int* kind) {
    int c = first_nonblank(l);
    if (c == EOF) return 0;
    ++l->record_number;
    if (c != '[') load_fail_malformed(l, "db__load", __LINE__);
    *kind = static_cast<int>(read_hex(l, 8, "db__load", __LINE__));
    return 1;
}

bool load_at_end(db_load_state* l) {
    return skip_blank(l) == EOF;
}

void read_dump_rec_trlr_only(db_load_state* l) {
    if (first_nonblank(l) != ']') load_fail_malformed(l, "db__load", __LINE__);
}

void load_skip_fields(db_load_state* l) {
    int c = 0;
    while ((c = next_char(l)) != ']') {
        if (c == EOF || c == '[') load_fail_malformed(l, "db__load", __LINE__);
    }
    std::ungetc(c, l->current);
}

void read_first(db_load_state* l) {
    int kind = 0;
    if (read_dump_rec_hdr(l, &kind) == 0) {
        imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_DUMP_EOF, dump_file_name(l));
        db__err_abort_call();
    }
    if (kind != DK_HEADER) {
        imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_DUMP_RECORD_KIND,
                   static_cast<long>(l->record_number), dump_file_name(l), kind);
        db__err_abort_call();
    }
    l->dump_format = static_cast<std::int32_t>(RD_X(l));
    l->dumped_schema = static_cast<std::int32_t>(RD_X(l));
    read_dump_rec_trlr_only(l);
    l->record_area.empty();
    static constexpr std::int32_t formats[] = {DB_DUMP_FORMAT_53, DB_DUMP_FORMAT_54,
                                               DB_DUMP_FORMAT_FL7, DB_DUMP_FORMAT_FL8};
    bool known = false;
    for (std::int32_t f : formats) known = known || f == l->dump_format;
    if (!known) {
        imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_DUMP_FORMAT,
                   static_cast<long>(l->dump_format));
        db__err_abort_call();
    }
    if (l->dump_format > DB_DUMP_FORMAT_54 && l->target_schema < 80) {
        imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_DUMP_SCHEMA_INVALID, l->target_schema,
                   l->dump_format);
        db__err_abort_call();
    }
}

// ---- Fields --------------------------------------------------------------------------------

std::uint32_t load_read_x(db_load_state* l, const char* src, int line) {
    return static_cast<std::uint32_t>(read_hex(l, 8, src, line));
}

std::int32_t load_read_lx(db_load_state* l, const char* src, int line) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(read_hex(l, 8, src, line)));
}

std::uint64_t load_read_llx(db_load_state* l, const char* src, int line) {
    return read_hex(l, 16, src, line);
}

std::int32_t load_read_d(db_load_state* l, const char* src, int line) {
    char buf[TOKEN_MAX + 1];
    read_token(l, buf, src, line);
    const char* p = buf;
    bool neg = *p == '-';
    if (neg) ++p;
    std::size_t n = std::strlen(p);
    if (n == 0 || n > 10) load_fail_malformed(l, src, line);
    std::int64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') load_fail_malformed(l, src, line);
        v = v * 10 + (p[i] - '0');
    }
    if (neg) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) load_fail_malformed(l, src, line);
    return static_cast<std::int32_t>(v);
}

double load_parse_real(db_load_state* l, const char* text, const char* src, int line) {
    // from_chars reads the C locale's form whatever the process locale is.
    const char* end = text + std::strlen(text);
    double v = 0;
    auto [p, ec] = std::from_chars(text, end, v, std::chars_format::general);
    if (ec != std::errc() || p != end || p == text) load_fail_malformed(l, src, line);
    return v;
}

double load_read_real(db_load_state* l, const char* src, int line) {
    char buf[TOKEN_MAX + 1];
    read_token(l, buf, src, line);
    return load_parse_real(l, buf, src, line);
}

const char* load_read_token(db_load_state* l, const char* src, int line) {
    char buf[TOKEN_MAX + 1];
    read_token(l, buf, src, line);
    std::size_t n = std::strlen(buf) + 1;
    char* p = static_cast<char*>(load_alloc(l, n));
    std::memcpy(p, buf, n);
    return p;
}

namespace {

// The dump oid "%x.%x.%x." and sixteen hex digits (the first word, the two
// half-words, the last eight bytes), one character at a time: c is the
// first, next() gives the one after (EOF past the end of the source).
// True with the uuid when ends(c) holds for the character after the
// digits, which c then is.
template <class Next, class Ends>
bool parse_oid_chars(int& c, Next&& next, Ends&& ends, tbs_uuid_t* u) {
    static constexpr int widths[] = {8, 4, 4};
    std::uint32_t part[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        int n = 0;
        for (; c != '.'; c = next(), ++n) {
            const int d = hex_digit(c);
            if (d < 0 || n == widths[i]) return false;
            part[i] = (part[i] << 4) | static_cast<std::uint32_t>(d);
        }
        if (n == 0) return false;
        c = next();
    }
    std::uint8_t bytes[8];
    for (std::uint8_t& b : bytes) {
        const int hi = hex_digit(c);
        if (hi < 0) return false;
        const int lo = hex_digit(c = next());
        if (lo < 0) return false;
        b = static_cast<std::uint8_t>((hi << 4) | lo);
        c = next();
    }
    if (!ends(c)) return false;
    tbs_uuid_set_time_low(u, part[0]);
    u->time_mid[0] = static_cast<std::uint8_t>(part[1] >> 8);
    u->time_mid[1] = static_cast<std::uint8_t>(part[1]);
    u->time_hi_and_version[0] = static_cast<std::uint8_t>(part[2] >> 8);
    u->time_hi_and_version[1] = static_cast<std::uint8_t>(part[2]);
    u->clock_seq_hi_and_reserved = bytes[0];
    u->clock_seq_low = bytes[1];
    std::memcpy(u->node, bytes + 2, 6);
    return true;
}

}  // namespace

bool load_parse_oid_text(const char* text, tbs_uuid_t* u) {
    const char* p = text;
    const auto at = [&] { return *p == '\0' ? EOF : static_cast<unsigned char>(*p); };
    int c = at();
    return parse_oid_chars(
        c,
        [&] {
            if (*p != '\0') ++p;
            return at();
        },
        [](int end) { return end == EOF; }, u);
}

void load_oid_from_text(db_load_state* l, const char* text, tbs_uuid_t* u, const char* src,
                        int line) {
    if (text == nullptr || !load_parse_oid_text(text, u)) load_fail_malformed(l, src, line);
}

// Parsed as it is read: the field's text is not copied first.
void load_read_uuid(db_load_state* l, tbs_uuid_t* u, const char* src, int line) {
    int c = first_nonblank(l);
    if (!parse_oid_chars(
            c, [&] { return next_char(l); }, ends_token, u))
        load_fail_malformed(l, src, line);
    end_token(l, c);
}

void load_read_oid(db_load_state* l, tbs_oid_t* oid, const char* src, int line) {
    load_read_uuid(l, oid, src, line);
}

std::uint32_t load_check_count(db_load_state* l, std::uint32_t n, std::uint32_t min_text,
                               std::uint32_t limit, const char* src, int line) {
    if (limit != 0 && n > limit) load_fail_malformed(l, src, line);
    off_t pos = ftello(l->current);
    std::uint64_t size = current_size(l);
    std::uint64_t left = pos < 0 || static_cast<std::uint64_t>(pos) > size
                             ? 0
                             : size - static_cast<std::uint64_t>(pos);
    if (static_cast<std::uint64_t>(n) * min_text > left) load_fail_malformed(l, src, line);
    return n;
}

// ---- Strings -------------------------------------------------------------------------------

const char* read_string(db_load_state* l, std::uint64_t index) {
    if (index == 0) return nullptr;
    if (const char* long_text = rs_utl(l, index, __LINE__)) return long_text;
    return copy_out(l);
}

const char* read_string_noshared(db_load_state* l, std::uint64_t index) {
    if (index == 0) return nullptr;
    if (const char* long_text = rs_utl_noshared(l, index, __LINE__)) return long_text;
    return copy_out(l);
}

const unsigned char* read_binary_string(db_load_state* l, std::uint64_t index,
                                        std::uint32_t expected, std::uint32_t* out_len) {
    *out_len = 0;
    if (index == 0) {
        if (expected != 0) load_fail_malformed(l, "db__load", __LINE__);
        return nullptr;
    }
    // A length the file cannot hold is refused before anything is read.
    if (index >= l->strfile_size || expected > l->strfile_size - index)
        load_fail_malformed(l, "db__load", __LINE__);
    const char* long_text = rs_utl_noshared(l, index, __LINE__);
    const char* chars = long_text != nullptr ? long_text : l->string_buffer.data();
    const auto* text = reinterpret_cast<const unsigned char*>(chars);
    std::size_t len = std::strlen(chars);
    // Every byte takes one or two bytes of text: more bytes than text is no
    // binary string of this length.
    if (expected > len) load_fail_malformed(l, "db__load", __LINE__);
    std::size_t room = expected != 0 ? expected : len;
    auto* out = static_cast<unsigned char*>(load_alloc(l, room));
    std::size_t n = 0;
    for (std::size_t i = 0; i < len; ++i) {
        unsigned char b = text[i];
        unsigned char v = 0;
        if (b == 1) {
            if (i + 1 == len) load_fail_malformed(l, "db__load", __LINE__);
            unsigned char e = text[++i];
            if (e == 2)
                v = 255;
            else if (e == 1)
                v = 254;
            else
                load_fail_malformed(l, "db__load", __LINE__);
        } else {
            v = static_cast<unsigned char>(255 - b);
        }
        if (n == room) load_fail_malformed(l, "db__load", __LINE__);
        out[n++] = v;
    }
    if (expected != 0 && n != expected) load_fail_malformed(l, "db__load", __LINE__);
    *out_len = static_cast<std::uint32_t>(n);
    return out;
}
