// Attribute values: kind names, text forms, the database form, copy, free,
// equality, ordering and the range and enumeration checks.
#include "qib/val.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "common/query_frame.h"
#include "db/db_meta.h"
#include "ks/date_token.h"
#include "ks/imsg_format.h"
#include "ks/strutl.h"
#include "qib/map_db.h"
#include "qib/val_testing.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"

namespace {

// Converts tagged attribute values between memory, text and the database's stored form, and
// compares and checks them. Text goes through text_of one way and val_str_to_value the other;
// numbers and times sit directly in the database record, while strings and opaque bytes are stored
// as separate values reached by a handle through the ops table. order_of and equal_of carry the
// comparisons, on which the range and enumeration checks are built. Results are put together in
// locals and mostly handed over only on success. Strings and opaque bytes own storage, so the
// caller has to release them in the way that fits where they were allocated.
constexpr const char* source = "lib/qib/val";

// Room for the text of an integer ("%ld" of a 32-bit value) and of a real
// ("%g": six significant digits, at most a three-digit exponent).
constexpr std::size_t integer_text_size = 16;
constexpr std::size_t real_text_size = 32;

const val_db_ops database_ops = {db_attr_create_value, db_attr_free_value, db_attr_get_value_size,
                                 db_attr_next_bytes};
// Process-wide table that each create, free, size and read of a stored value goes through, so
// swapping it redirects all of them at once.
const val_db_ops* ops = &database_ops;

void called(const char* name) {
    qib_query::called(VAL_SUBSYS, name);
}

// Logs and returns TBS_ST_ERROR in one expression, so a caller can return it directly. The line
// comes from the caller, so that the log points at the check that failed and not at this helper.
tbs_status_t bad_args(const char* name, int line) {
    tbs_log_int_error(VAL_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_INVALID_ARGS, source, line,
                      nullptr, name);
    return TBS_ST_ERROR;
}

tbs_status_t unexpected(int line) {
    tbs_log_int_error(VAL_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNEXPECTED, source, line,
                      nullptr);
    return TBS_ST_ERROR;
}

// A text of the table formatted bounded: a first pass into a small buffer
// tells the length, a second one fills a string of that size.
std::string catalog(int tag, int index, ...) {
    char small[128];
    va_list ap;
    va_start(ap, index);
    va_list again;
    // The first formatting pass uses up ap, so the second pass needs its own copy, taken before
    // that.
    va_copy(again, ap);
    const int n = imsg_vsnprintf_taggable(tag, small, sizeof small, &_val_qib_msg_table, index, ap);
    va_end(ap);
    std::string out;
    // The length excludes the NUL, so 127 characters still fit in the small buffer, while 128 take
    // the second pass.
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
        out.assign(small, static_cast<std::size_t>(n));
    } else if (n > 0) {
        out.assign(static_cast<std::size_t>(n) + 1, '\0');
        const int m =
            imsg_vsnprintf_taggable(tag, out.data(), out.size(), &_val_qib_msg_table, index, again);
        // Drops the extra place that held the NUL. A second pass that fails or reports more than
        // the first leaves an empty string.
        out.resize(m >= 0 && m <= n ? static_cast<std::size_t>(m) : 0);
    }
    va_end(again);
    return out;
}

void error(int index, const char* text) {
    imsg_print_shared(IMSG_ERROR, VAL_SUBSYS, &_val_qib_msg_table, index, text);
}

// Leaves out QIB_VTYPE_NONE, and needs the kinds from integer to opaque to stay consecutive.
bool known_kind(qib_vtype_t k) {
    return k >= QIB_VTYPE_INT && k <= QIB_VTYPE_OPAQUE;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The text of a value as a string; false for a kind without one.
bool text_of(const qib_value_t& v, bool quote, std::string* out) {
    switch (v.kind) {
    case QIB_VTYPE_INT: {
        char b[integer_text_size];
        imsg_snprintf_taggable(IMSG_TAG_NEVER, b, sizeof b, "%ld", -1, static_cast<long>(v.v.i));
        *out = b;
        return true;
    }
    case QIB_VTYPE_REAL: {
        char b[real_text_size];
        imsg_snprintf_taggable(IMSG_TAG_NEVER, b, sizeof b, "%g", -1, v.v.r);
        *out = b;
        return true;
    }
    case QIB_VTYPE_TIME: {
        // The seconds are held in a signed field but read as unsigned, so a stored -1 means
        // 4294967295 and dates past January 2038 keep their meaning. A null result from the
        // formatter becomes an empty text.
        const char* d =
            date_fmt_token_date_time(static_cast<time_t>(static_cast<std::uint32_t>(v.v.t.tv_sec)));
        *out = d != nullptr ? d : "";
        return true;
    }
    case QIB_VTYPE_STRING: {
        // A null string reads as an empty one, so with quote set it gives two quote marks and
        // nothing between them.
        const char* s = v.v.s != nullptr ? v.v.s : "";
        if (quote) {
            out->reserve(std::strlen(s) + 2);
            out->assign(1, '"');
            out->append(s);
            out->push_back('"');
        } else {
            out->assign(s);
        }
        return true;
    }
    case QIB_VTYPE_OPAQUE: {
        static const char digits[] = "0123456789abcdef";
        out->clear();
        out->reserve(static_cast<std::size_t>(v.v.o.count) * 2);
        // Each byte gives two lower-case digits, high half first, so the bytes 31 and 160 become
        // 1fa0. A null pointer gives an empty text whatever the count says.
        for (std::uint32_t i = 0; i < v.v.o.count && v.v.o.bytes != nullptr; ++i) {
            out->push_back(digits[v.v.o.bytes[i] >> 4]);
            out->push_back(digits[v.v.o.bytes[i] & 0xf]);
        }
        return true;
    }
    default: return false;
    }
}

// The order of two values of one known kind other than opaque.
int order_of(const qib_value_t& a, const qib_value_t& b) {
    switch (a.kind) {
    case QIB_VTYPE_INT: return a.v.i < b.v.i ? -1 : a.v.i > b.v.i ? 1 : 0;
    case QIB_VTYPE_REAL:
        // An unordered pair (a NaN) orders above.
        return a.v.r < b.v.r ? -1 : a.v.r == b.v.r ? 0 : 1;
    case QIB_VTYPE_TIME: {
        const auto x = static_cast<std::uint32_t>(a.v.t.tv_sec);
        const auto y = static_cast<std::uint32_t>(b.v.t.tv_sec);
        return x < y ? -1 : x > y ? 1 : 0;
    }
    // Strings are ordered by the collation of the current locale, not by byte value, and only the
    // sign of the result has a meaning. A null string counts as empty.
    default: return std::strcoll(a.v.s != nullptr ? a.v.s : "", b.v.s != nullptr ? b.v.s : "");
    }
}

// Equality of two values of one kind; false with *st for a kind without it.
bool equal_of(const qib_value_t& a, const qib_value_t& b, int line, tbs_status_t* st) {
    *st = TBS_STATUS_OK;
    if (a.kind == QIB_VTYPE_OPAQUE) {
        // Opaque values are compared byte for byte and do not go through order_of, which would
        // read them as strings. Two empty ones are equal without their pointers being looked at.
        if (a.v.o.count != b.v.o.count) return false;
        return a.v.o.count == 0 || (a.v.o.bytes != nullptr && b.v.o.bytes != nullptr &&
                                    std::memcmp(a.v.o.bytes, b.v.o.bytes, a.v.o.count) == 0);
    }
    if (!known_kind(a.kind)) {
        *st = unexpected(line);
        return false;
    }
    // Equality of the other kinds is a zero from order_of. A NaN therefore equals nothing, itself
    // included, and strings are equal when strcoll says so.
    return order_of(a, b) == 0;
}

// The quoted text of a bound or value made as val_value_to_str makes it.
tbs_status_t quoted_text(const qib_value_t& v, bool quote, std::string* out) {
    if (!text_of(v, quote, out)) return unexpected(__LINE__);
    return TBS_STATUS_OK;
}

tbs_status_t range_text(const qib_value_t* low, int low_strict, const qib_value_t* high,
                        int high_strict, std::string* out) {
    // At least one bound is needed, since there is no text for a range open on both sides.
    if (low == nullptr && high == nullptr) return bad_args("val_range_to_str", __LINE__);
    out->clear();
    std::string bound;
    tbs_status_t st = TBS_STATUS_OK;
    if (low != nullptr) {
        // The bound is turned into text first and then set into a message chosen by its
        // strictness; with both bounds, the low part, the joining text and the high part follow
        // one another.
        if ((st = quoted_text(*low, true, &bound)) != TBS_STATUS_OK) return st;
        *out = catalog(IMSG_TAG_IF_ENABLED, low_strict ? VAL_MSG_LOW_STRICT : VAL_MSG_LOW,
                       bound.c_str());
    }
    if (high != nullptr) {
        if ((st = quoted_text(*high, true, &bound)) != TBS_STATUS_OK) return st;
        if (low != nullptr) *out += catalog(IMSG_TAG_IF_ENABLED, VAL_MSG_AND);
        *out += catalog(IMSG_TAG_IF_ENABLED, high_strict ? VAL_MSG_HIGH_STRICT : VAL_MSG_HIGH,
                        bound.c_str());
    }
    return TBS_STATUS_OK;
}

// The bytes of a bytes value in a heap block of the stored size plus one
// (NUL after them); the size is added in 64 bits, so no stored size can wrap
// the block below what the read may fill.
tbs_status_t read_bytes(qibinfo* qibh, std::uint32_t handle, bool string, char** block,
                        std::uint32_t* count) {
    *block = nullptr;
    *count = 0;
    db_handle* dbh = nullptr;
    tbs_status_t st = map_get_dbh(qibh, 1, 0, &dbh);
    if (st != TBS_STATUS_OK) return st;
    int size = 0;
    int r = ops->get_value_size(dbh, handle, &size);
    if (r != DB_OK) return map_db_report_error(qibh, r);
    if (size < 0) return unexpected(__LINE__);
    const std::uint64_t room = static_cast<std::uint64_t>(size) + 1;
    if (room > UINT32_MAX) return unexpected(__LINE__);
    auto* b = static_cast<char*>(stg_malloc(static_cast<std::uint32_t>(room)));
    if (b == nullptr) return TBS_ST_ERROR;  // the heap has said so
    // The read asks for one byte more than the reported size, so that a value longer than reported
    // can show up as a mismatch below. A size of 2147483647 would make that 2147483648, which an
    // int cannot hold, hence the cap.
    const int most = room > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(room);
    int copied = 0;
    r = ops->next_bytes(dbh, handle, 0, most, b, &copied);
    if (r != DB_OK) {
        stg_free(b);
        return map_db_report_error(qibh, r);
    }
    // The stored size must be what came, and a string ends in its NUL.
    if (copied != size || (string && (size == 0 || b[size - 1] != '\0'))) {
        // The block still belongs to this function here, so each failure after the allocation has
        // to free it before returning.
        stg_free(b);
        return unexpected(__LINE__);
    }
    // This NUL lies outside the count. A stored string "ab" has size 3 with its own NUL and sits
    // in a block of 4 bytes.
    b[size] = '\0';
    *block = b;
    *count = static_cast<std::uint32_t>(size);
    return TBS_STATUS_OK;
}

}  // namespace

void val_set_db_ops_for_test(const val_db_ops* test_ops) {
    // Passing null puts the real database operations back. The table is not copied, so it must
    // outlive its use here.
    ops = test_ops != nullptr ? test_ops : &database_ops;
}

// ---- Kind names -------------------------------------------------------------------------------

char* val_vtype_to_str(qib_vtype_t kind, int size, char* buf) {
    const std::string name =
        kind >= QIB_VTYPE_NONE && kind <= QIB_VTYPE_OPAQUE
            ? catalog(IMSG_TAG_IF_ENABLED, VAL_MSG_VTYPE_NULL + kind)
            : catalog(IMSG_TAG_IF_ENABLED, VAL_MSG_UNKNOWN_VTYPE, static_cast<long>(kind));
    // The size has to cover the NUL as well: a name of 7 characters needs 8. A name that does not
    // fit is refused and never cut short.
    if (buf == nullptr || size <= 0 || name.size() + 1 > static_cast<std::size_t>(size)) {
        tbs_log_int_error(VAL_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_TOO_SMALL, source,
                          __LINE__, nullptr);
        return nullptr;
    }
    std::memcpy(buf, name.c_str(), name.size() + 1);
    return buf;
}

tbs_status_t val_str_to_vtype(const char* name, qib_vtype_t* kind) {
    if (kind == nullptr) return bad_args("val_str_to_vtype", __LINE__);
    // A missing name selects the string kind and is not an error.
    if (name == nullptr) {
        *kind = QIB_VTYPE_STRING;
        return TBS_STATUS_OK;
    }
    // Starts at the integer kind, so the name of QIB_VTYPE_NONE is not accepted. The match is
    // exact, including case, against the message table's names, which are fetched with
    // IMSG_TAG_NEVER so that no tag gets into the comparison.
    for (qib_vtype_t k = QIB_VTYPE_INT; k <= QIB_VTYPE_OPAQUE; ++k) {
        if (catalog(IMSG_TAG_NEVER, VAL_MSG_VTYPE_NULL + k) == name) {
            *kind = k;
            return TBS_STATUS_OK;
        }
    }
    error(VAL_MSG_UNRECOGNIZED_VTYPE, name);
    return TBS_ST_ERROR;
}

// ---- Text forms ---------------------------------------------------------------------------------

tbs_status_t val_value_to_str(const qib_value_t* value, int quote, stg_area area, char** text) {
    if (value == nullptr || text == nullptr || area == STG_AREA_NULL)
        return bad_args("val_value_to_str", __LINE__);
    std::string s;
    if (!text_of(*value, quote != 0, &s)) return unexpected(__LINE__);
    // The text is copied into the caller's area, because the local string ends with this function.
    // On failure *text keeps its old value.
    char* copy = stg_area_strdup(area, s.c_str());
    if (copy == nullptr) return TBS_ST_ERROR;  // the storage layer has said so
    *text = copy;
    return TBS_STATUS_OK;
}

tbs_status_t val_str_to_value(qib_vtype_t kind, const char* text, stg_area area,
                              qib_value_t* value) {
    if (value == nullptr) return bad_args("val_str_to_value", __LINE__);
    *value = qib_value_t{};
    // The value is cleared and given its kind before the text is looked at, so after a parse error
    // it holds the kind with an empty content.
    value->kind = kind;
    if (text == nullptr || area == STG_AREA_NULL) return bad_args("val_str_to_value", __LINE__);
    switch (kind) {
    case QIB_VTYPE_INT: {
        long n = 0;
        // A long can be wider than 32 bits, so the range is checked before narrowing: 2147483648
        // is refused and does not wrap to a negative number.
        if (strutl_strtol(text, 0, &n) != 0 || n < INT32_MIN || n > INT32_MAX) {
            error(VAL_MSG_BAD_INTEGER, text);
            return TBS_ST_ERROR;
        }
        value->v.i = static_cast<std::int32_t>(n);
        return TBS_STATUS_OK;
    }
    case QIB_VTYPE_REAL: {
        double d = 0;
        if (strutl_strtod(text, &d) != 0) {
            error(VAL_MSG_BAD_REAL, text);
            return TBS_ST_ERROR;
        }
        value->v.r = d;
        return TBS_STATUS_OK;
    }
    case QIB_VTYPE_TIME: {
        // Seconds since 1970 in 32 unsigned bits: a date outside them
        // has no value.
        time_t t = 0;
        if (date_str_to_time(text, &t) != 0 || t < 0 ||
            static_cast<std::uint64_t>(t) > UINT32_MAX) {
            error(VAL_MSG_BAD_TIME, text);
            return TBS_ST_ERROR;
        }
        // Keeps the bit pattern: 4294967295 is stored as -1, and text_of and order_of turn it back
        // by reading the field as unsigned.
        value->v.t.tv_sec = static_cast<std::int32_t>(static_cast<std::uint32_t>(t));
        value->v.t.tv_usec = 0;
        return TBS_STATUS_OK;
    }
    case QIB_VTYPE_STRING: {
        char* s = nullptr;
        if (strutl_cstr_to_str(text, 1, &s) != 0) {
            error(VAL_MSG_BAD_STRING, text);
            return TBS_ST_ERROR;
        }
        // Always a heap block, whatever the area: callers free a parsed
        // string with val_free_value, which could not release a block of
        // an area.
        value->v.s = s;
        return TBS_STATUS_OK;
    }
    case QIB_VTYPE_OPAQUE: {
        const std::size_t len = std::strlen(text);
        if (len == 0) {
            error(VAL_MSG_BAD_OPAQUE, text);
            return TBS_ST_ERROR;
        }
        // Two digits make one byte, rounded up, so a text of 3 characters gets room for 2 bytes.
        // Newlines in the text only make the real count smaller.
        const std::size_t room = (len + 1) / 2;
        void* block = len < static_cast<std::size_t>(INT_MAX)
                          ? stg_alloc(area, static_cast<std::uint32_t>(room))
                          : nullptr;
        if (block == nullptr) {
            // The message takes an int, so the reported size is capped at INT_MAX.
            imsg_print_shared(IMSG_ERROR, VAL_SUBSYS, &_val_qib_msg_table, VAL_MSG_NO_BUFFER,
                              static_cast<int>(len / 2 > INT_MAX ? INT_MAX : len / 2));
            return TBS_ST_ERROR;
        }
        auto* bytes = static_cast<tbs_byte_t*>(block);
        std::uint32_t count = 0;
        if (val_convert_opaque(text, static_cast<int>(len), bytes, &count) != TBS_STATUS_OK) {
            // Only a heap block can be given back by itself; one taken from another area is left
            // to that area.
            if (area == STG_AREA_HEAP) stg_free(block);
            return TBS_ST_ERROR;
        }
        value->v.o.bytes = bytes;
        value->v.o.count = count;
        return TBS_STATUS_OK;
    }
    default: return unexpected(__LINE__);
    }
}

tbs_status_t val_convert_opaque(const char* hex, int length, tbs_byte_t* bytes,
                                std::uint32_t* count) {
    // A length of 0 is accepted with null pointers and gives a count of 0. Otherwise bytes must
    // have room for length / 2 bytes, as nothing here checks its size.
    if (count == nullptr || (length > 0 && (hex == nullptr || bytes == nullptr)))
        return bad_args("val_convert_opaque", __LINE__);
    *count = 0;
    // The rest of the text from a position, as far as the length (and a
    // NUL) goes.
    const auto rest = [&](int from) {
        std::string r;
        for (int i = from; i < length && hex[i] != '\0'; ++i) r.push_back(hex[i]);
        return r;
    };
    std::uint32_t n = 0;
    for (int i = 0; i < length;) {
        // A newline is skipped only where a new pair may begin. The digits 1f, a newline and a0
        // give two bytes, but a newline between the 1 and the f is an error.
        if (hex[i] == '\n') {
            ++i;
            continue;
        }
        const int high = hex_digit(hex[i]);
        if (high < 0) {
            error(VAL_MSG_BAD_OPAQUE, rest(i).c_str());
            return TBS_ST_ERROR;
        }
        // With an odd number of digits the last one has no partner, and the bound on i keeps the
        // read inside the given length.
        const int low = i + 1 < length ? hex_digit(hex[i + 1]) : -1;
        if (low < 0) {
            // The message shows the text from the bad second digit on: for 1g2 it shows g2. The
            // count stays 0 on failure, although earlier pairs may already be in bytes.
            error(VAL_MSG_BAD_OPAQUE, rest(i + 1).c_str());
            return TBS_ST_ERROR;
        }
        // The first digit is the high half, so a5 becomes 10 * 16 + 5 = 165.
        bytes[n++] = static_cast<tbs_byte_t>(high << 4 | low);
        i += 2;
    }
    *count = n;
    return TBS_STATUS_OK;
}

// ---- The database form ----------------------------------------------------------------------

tbs_status_t val_value_to_dbvalue(qibinfo* qibh, const qib_value_t* value, db_attr_value_t* dbv) {
    called("val_value_to_dbvalue");
    if (value == nullptr || dbv == nullptr) return bad_args("val_value_to_dbvalue", __LINE__);
    // Starts zeroed, so kinds without a stored value leave the handle at 0, which val_free_dbvalue
    // takes as nothing to free. The caller's record is written only on success.
    db_attr_value_t out{};
    const void* bytes = nullptr;
    std::uint64_t length = 0;
    switch (value->kind) {
    case QIB_VTYPE_INT: out.integer = value->v.i; break;
    case QIB_VTYPE_REAL: out.real = value->v.r; break;
    case QIB_VTYPE_TIME:
        out.time[0] = static_cast<std::uint32_t>(value->v.t.tv_sec);
        out.time[1] = static_cast<std::uint32_t>(value->v.t.tv_usec);
        break;
    case QIB_VTYPE_STRING:
        if (value->v.s == nullptr) return unexpected(__LINE__);
        bytes = value->v.s;
        // The NUL has to be stored because read_bytes refuses a string without one. An empty
        // string is thus stored as 1 byte, never as 0.
        length = std::strlen(value->v.s) + 1;  // with its NUL
        break;
    case QIB_VTYPE_OPAQUE:
        // An opaque value with no bytes may have a null pointer; only a count without bytes is
        // refused.
        if (value->v.o.count > 0 && value->v.o.bytes == nullptr) return unexpected(__LINE__);
        bytes = value->v.o.bytes;
        length = value->v.o.count;
        break;
    default: return unexpected(__LINE__);
    }
    // Only these two kinds need the database; integers, reals and times are converted without
    // asking for a handle.
    if (value->kind == QIB_VTYPE_STRING || value->kind == QIB_VTYPE_OPAQUE) {
        if (length > static_cast<std::uint64_t>(INT_MAX)) return unexpected(__LINE__);
        db_handle* dbh = nullptr;
        const tbs_status_t st = map_get_dbh(qibh, 1, 0, &dbh);
        if (st != TBS_STATUS_OK) return st;
        // The new value lives in the database under the handle put into out.bytes, and stays there
        // until it is released with val_free_dbvalue.
        const int r = ops->create_value(dbh, bytes, static_cast<int>(length), &out.bytes);
        if (r != DB_OK) return map_db_report_error(qibh, r);
    }
    *dbv = out;
    return TBS_STATUS_OK;
}

tbs_status_t val_free_dbvalue(qibinfo* qibh, db_attr_value_t* dbv) {
    called("val_free_dbvalue");
    if (dbv == nullptr) return bad_args("val_free_dbvalue", __LINE__);
    if (dbv->bytes == 0) return TBS_STATUS_OK;
    db_handle* dbh = nullptr;
    const tbs_status_t st = map_get_dbh(qibh, 1, 0, &dbh);
    if (st != TBS_STATUS_OK) return st;
    const int r = ops->free_value(dbh, dbv->bytes);
    if (r != DB_OK) return map_db_report_error(qibh, r);
    // The handle is cleared only after the database has freed the value, so a second call does
    // nothing, while a failed one leaves the handle in place.
    dbv->bytes = 0;
    return TBS_STATUS_OK;
}

tbs_status_t val_dbvalue_to_value(qibinfo* qibh, qib_vtype_t kind, const db_attr_value_t* dbv,
                                  qib_value_t* value) {
    called("val_dbvalue_to_value");
    if (dbv == nullptr || value == nullptr) return bad_args("val_dbvalue_to_value", __LINE__);
    // Built aside, so a failed read leaves the caller's value as it was. For strings and opaque
    // bytes the result owns a heap block, to be released with val_free_value.
    qib_value_t out{};
    out.kind = kind;
    switch (kind) {
    case QIB_VTYPE_INT: out.v.i = dbv->integer; break;
    case QIB_VTYPE_REAL: out.v.r = dbv->real; break;
    case QIB_VTYPE_TIME:
        out.v.t.tv_sec = static_cast<std::int32_t>(dbv->time[0]);
        out.v.t.tv_usec = static_cast<std::int32_t>(dbv->time[1]);
        break;
    case QIB_VTYPE_STRING:
    case QIB_VTYPE_OPAQUE: {
        char* block = nullptr;
        std::uint32_t count = 0;
        const tbs_status_t st =
            read_bytes(qibh, dbv->bytes, kind == QIB_VTYPE_STRING, &block, &count);
        if (st != TBS_STATUS_OK) return st;
        if (kind == QIB_VTYPE_STRING) {
            out.v.s = block;
        } else {
            out.v.o.bytes = reinterpret_cast<tbs_byte_t*>(block);
            out.v.o.count = count;
        }
        break;
    }
    default: return unexpected(__LINE__);
    }
    *value = out;
    return TBS_STATUS_OK;
}

// ---- Copy, free, compare ----------------------------------------------------------------------

tbs_status_t val_copy_value(const qib_value_t* src, stg_area area, qib_value_t* out) {
    called("val_copy_value");
    if (src == nullptr || out == nullptr || area == STG_AREA_NULL)
        return bad_args("val_copy_value", __LINE__);
    // The plain copy is complete for numbers and times. For the other kinds it still shares the
    // source's pointer, which is replaced below.
    qib_value_t copy = *src;
    if (src->kind == QIB_VTYPE_STRING && src->v.s != nullptr) {
        if ((copy.v.s = stg_area_strdup(area, src->v.s)) == nullptr) return TBS_ST_ENOMEM;
    } else if (src->kind == QIB_VTYPE_OPAQUE) {
        // The shared pointer is dropped first, so an opaque value without bytes never leaves the
        // copy pointing at the source's block.
        copy.v.o.bytes = nullptr;
        if (src->v.o.count > 0 && src->v.o.bytes != nullptr) {
            void* block = stg_alloc(area, src->v.o.count);
            if (block == nullptr) return TBS_ST_ENOMEM;
            std::memcpy(block, src->v.o.bytes, src->v.o.count);
            copy.v.o.bytes = static_cast<tbs_byte_t*>(block);
        }
    }
    *out = copy;
    return TBS_STATUS_OK;
}

tbs_status_t val_free_value(qib_value_t* value) {
    called("val_free_value");
    if (value == nullptr) return bad_args("val_free_value", __LINE__);
    // Only the content is released, not the qib_value_t itself. The content must be a heap block,
    // as val_dbvalue_to_value and parsed strings give, or a copy made in the heap area.
    switch (value->kind) {
    case QIB_VTYPE_STRING:
        stg_free(value->v.s);
        value->v.s = nullptr;
        return TBS_STATUS_OK;
    case QIB_VTYPE_OPAQUE:
        stg_free(value->v.o.bytes);
        value->v.o.bytes = nullptr;
        return TBS_STATUS_OK;
    case QIB_VTYPE_INT:
    case QIB_VTYPE_REAL:
    case QIB_VTYPE_TIME: return TBS_STATUS_OK;
    default: return unexpected(__LINE__);
    }
}

tbs_status_t val_eq_value(const qib_value_t* a, const qib_value_t* b, int* equal) {
    called("val_eq_value");
    // Values of different kinds are a caller's error here, not merely unequal; val_quickcmp_value
    // is the one that accepts mixed kinds.
    if (a == nullptr || b == nullptr || equal == nullptr || a->kind != b->kind)
        return bad_args("val_eq_value", __LINE__);
    tbs_status_t st = TBS_STATUS_OK;
    const bool eq = equal_of(*a, *b, __LINE__, &st);
    if (st != TBS_STATUS_OK) return st;
    *equal = eq ? 1 : 0;
    return TBS_STATUS_OK;
}

tbs_status_t val_cmp_value(const qib_value_t* a, const qib_value_t* b, int* order) {
    called("val_cmp_value");
    if (a == nullptr || b == nullptr || order == nullptr || a->kind != b->kind)
        return bad_args("val_cmp_value", __LINE__);
    // Opaque values can be tested for equality but have no order, so a range over them ends with
    // this message.
    if (a->kind == QIB_VTYPE_OPAQUE) {
        imsg_print_shared(IMSG_ERROR, VAL_SUBSYS, &_val_qib_msg_table, VAL_MSG_OPAQUE_UNORDERED);
        return TBS_ST_ERROR;
    }
    if (!known_kind(a->kind)) return unexpected(__LINE__);
    *order = order_of(*a, *b);
    return TBS_STATUS_OK;
}

// Gives 1 for equal and 0 for different, the reverse of strcmp. Two null pointers are equal, and a
// failed comparison counts as different.
int val_quickcmp_value(const qib_value_t* a, const qib_value_t* b) {
    if (a == nullptr || b == nullptr) return a == b ? 1 : 0;
    if (a->kind != b->kind) return 0;
    int equal = 0;
    return val_eq_value(a, b, &equal) == TBS_STATUS_OK && equal ? 1 : 0;
}

// ---- Ranges and enumerations ------------------------------------------------------------------

tbs_status_t val_range_to_str(const qib_value_t* low, int low_strict, const qib_value_t* high,
                              int high_strict, int size, char* buf) {
    std::string text;
    const tbs_status_t st = range_text(low, low_strict, high, high_strict, &text);
    if (st != TBS_STATUS_OK) return st;
    // The NUL must fit too. A text that is too long leaves the buffer untouched and has its own
    // status, unlike the other failures here.
    if (buf == nullptr || size <= 0 || text.size() + 1 > static_cast<std::size_t>(size)) {
        tbs_log_int_error(VAL_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_TOO_SMALL, source,
                          __LINE__, nullptr);
        return TBS_ST_ENAMETOOLONG;
    }
    std::memcpy(buf, text.c_str(), text.size() + 1);
    return TBS_STATUS_OK;
}

tbs_status_t val_check_in_range(const qib_value_t* low, int low_strict, const qib_value_t* high,
                                int high_strict, const qib_value_t* value) {
    called("val_check_in_range");
    if (value == nullptr) return bad_args("val_check_in_range", __LINE__);
    tbs_status_t st = TBS_STATUS_OK;
    int order = 0;
    // With neither bound given the value is accepted, so range_text below is reached only when
    // there is at least one bound to describe.
    bool inside = true;
    if (low != nullptr) {
        if ((st = val_cmp_value(low, value, &order)) != TBS_STATUS_OK) return st;
        // For a strict low bound of 5 the value 5 gives order 0 and is outside; without the
        // strictness it is inside. A NaN compares as above on either side and so fails at
        // whichever bound is given.
        inside = order < 0 || (order == 0 && !low_strict);
    }
    // The high bound is looked at only when the low one holds, so a high bound of the wrong kind
    // goes unreported for a value already below the range.
    if (inside && high != nullptr) {
        if ((st = val_cmp_value(value, high, &order)) != TBS_STATUS_OK) return st;
        inside = order < 0 || (order == 0 && !high_strict);
    }
    if (inside) return TBS_STATUS_OK;
    std::string range, text;
    if ((st = range_text(low, low_strict, high, high_strict, &range)) != TBS_STATUS_OK) return st;
    if ((st = quoted_text(*value, true, &text)) != TBS_STATUS_OK) return st;
    imsg_print_shared(IMSG_ERROR, VAL_SUBSYS, &_val_qib_msg_table, VAL_MSG_NOT_IN_RANGE,
                      text.c_str(), range.c_str());
    return TBS_ST_ERROR;
}

tbs_status_t val_check_in_enums(const qib_value_t* values, int count, const qib_value_t* value) {
    called("val_check_in_enums");
    if (value == nullptr || count < 0 || (count > 0 && values == nullptr))
        return bad_args("val_check_in_enums", __LINE__);
    // Stops at the first match: the value 3 against 1, 3, 5 takes two comparisons. An entry of
    // another kind met before a match ends the check with an error, and an empty list accepts no
    // value.
    for (int i = 0; i < count; ++i) {
        int equal = 0;
        const tbs_status_t st = val_eq_value(&values[i], value, &equal);
        if (st != TBS_STATUS_OK) return st;
        if (equal) return TBS_STATUS_OK;
    }
    std::string text;
    // The text goes into the message unquoted, unlike the one for a range.
    const tbs_status_t st = quoted_text(*value, false, &text);
    if (st != TBS_STATUS_OK) return st;
    error(VAL_MSG_NOT_IN_ENUMS, text.c_str());
    return TBS_ST_ERROR;
}
