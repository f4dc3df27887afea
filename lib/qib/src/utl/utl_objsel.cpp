// Object selectors, path joins, view identities, view tags and uuids through
// the registry, and unique tags.
#include <sys/time.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include "brenx/rgy_binding.h"
#include "brenx/rgy_cursor.h"
#include "ks/date_token.h"
#include "ks/imsg.h"
#include "ks/strutl.h"
#include "qib/utl.h"
#include "qib/utl_msgs.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"
#include "utl/utl_internal.h"

namespace {

// Turns selectors, paths and view identities into text in the caller's buffers, and back where a
// parser exists. The functions stand alone but for the small helpers here, which log a bad
// argument or a short buffer and hand back the matching status. The two view lookups first ask the
// registry for its default region and then search the view records by tag or by uuid. The one
// piece of state is the clock pointer, which starts at this system clock, can be swapped for a
// test, and is read only when a unique tag is made.
void system_clock(struct timeval* now) {
    date_get_timeval(now);
}
utl_clock_fn clock_fn = system_clock;

// The line comes from the caller, because __LINE__ taken here would log this helper instead of the
// check that failed.
tbs_status_t invalid_args(const char* routine, int line) {
    return utl_invalid_args(UTL_SUBSYS, routine, __FILE__, line);
}

tbs_status_t too_small(int line) {
    return utl_too_small(UTL_SUBSYS, __FILE__, line);
}

// The default region of the registry; 1001 after the error of that index.
tbs_status_t default_region(int error, const char** region) {
    // The registry's own status survives only as text in the printed message; the callers see
    // TBS_ST_ERROR and return it as it is.
    const tbs_status_t st = rgy_get_default_region(region);
    if (st == TBS_STATUS_OK) return st;
    imsg_print(IMSG_ERROR, &_utl_qib_msg_table, error, tbs_strerror(st));
    return TBS_ST_ERROR;
}

// The registry takes the buffer size as an int. A larger size is cut to INT_MAX, since a plain
// cast could turn it negative; understating the size only leaves part of the buffer unused.
int rgy_size(std::size_t size) {
    return size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

bool given(const char* text) {
    return text != nullptr && *text != '\0';
}

}  // namespace

tbs_status_t utl_invalid_args(const char* subsys, const char* routine, const char* file, int line) {
    tbs_log_int_error(subsys, &_tbs_cmsg_tbs_msg_table, TBS_MSG_INVALID_ARGS, file, line, nullptr,
                      routine);
    return TBS_ST_EINVAL;
}

tbs_status_t utl_too_small(const char* subsys, const char* file, int line) {
    tbs_log_int_error(subsys, &_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_TOO_SMALL, file, line,
                      nullptr);
    return TBS_ST_ENAMETOOLONG;
}

// A null clock puts the system clock back, so clock_fn can be called without a null test.
void utl_set_clock_for_test(utl_clock_fn clock) {
    clock_fn = clock != nullptr ? clock : system_clock;
}

// The outputs are written only after both lengths have been checked, so a failed call leaves kind,
// name and qib as they were. For an ordinary kind "REL1@/q" gives the name "REL1" and the qib
// "/q"; for a hyperlink "T@12@/q" gives the whole text as the name and "/q" as the qib.
tbs_status_t utl_parse_objsel(const char* text, std::int32_t default_kind, std::int32_t* kind,
                              std::size_t name_size, char* name, std::size_t qib_size, char* qib) {
    if (text == nullptr || kind == nullptr || name == nullptr || qib == nullptr)
        return invalid_args("utl_parse_objsel", __LINE__);
    std::int32_t k = default_kind;
    const char* rest = text;
    if (const char* colon = std::strchr(text, ':'); colon != nullptr) {
        char prefix[UTL_OBJSEL_KIND_MAX + 1];
        std::size_t len = static_cast<std::size_t>(colon - text);
        // The cut keeps the copy and its terminator inside prefix, however far into the text the
        // first colon stands.
        if (len > UTL_OBJSEL_KIND_MAX) len = UTL_OBJSEL_KIND_MAX;
        std::memcpy(prefix, text, len);
        prefix[len] = '\0';
        // A prefix that is no keyword (a drive letter, say) stays in the name.
        if (const std::int32_t found = utl_str_to_objsel_kind(prefix); found != 0) {
            k = found;
            rest = colon + 1;
        }
    }
    const std::size_t rest_len = std::strlen(rest);
    std::size_t name_len = rest_len;
    const char* qib_text = "";
    // For these three kinds an "@" is an ordinary character: the name keeps the whole rest and qib
    // comes back empty.
    if (k != UTL_OBJSEL_NONE && k != 1 && k != UTL_OBJSEL_QIB) {
        const char* at = std::strchr(rest, '@');
        // A hyperlink's name is "type@dbid@qib": its qib follows the second
        // "@", and the name keeps the whole text.
        if (k == UTL_OBJSEL_HLINK && at != nullptr) at = std::strchr(at + 1, '@');
        if (at != nullptr) {
            if (k != UTL_OBJSEL_HLINK) name_len = static_cast<std::size_t>(at - rest);
            qib_text = at + 1;
        }
    }
    const std::size_t qib_len = std::strlen(qib_text);
    // The comparison is >= because the terminator needs a byte too: a name of 4 characters needs a
    // name_size of at least 5.
    if (name_len >= name_size || qib_len >= qib_size) return TBS_ST_ENAMETOOLONG;
    std::memcpy(name, rest, name_len);
    name[name_len] = '\0';
    std::memcpy(qib, qib_text, qib_len + 1);
    *kind = k;
    return TBS_STATUS_OK;
}

void utl_create_objsel(std::int32_t kind, const char* name, const char* qib, std::size_t size,
                       char* buf) {
    if (buf == nullptr || size == 0) return;
    const bool prefix = kind != UTL_OBJSEL_NONE;
    // A selector of kind UTL_OBJSEL_QIB gets no "@" part even when qib is given, which matches
    // utl_parse_objsel, where that kind is not split at "@".
    const bool suffix = qib != nullptr && kind != UTL_OBJSEL_QIB;
    strutl_concat(buf, size, 5, prefix ? utl_objsel_kind_to_str(kind) : nullptr,
                  prefix ? ":" : nullptr, name, suffix ? "@" : nullptr, suffix ? qib : nullptr);
}

tbs_status_t utl_concat_pname(const char* dir, const char* leaf, std::size_t size, char* buf) {
    if (dir == nullptr || leaf == nullptr || buf == nullptr)
        return invalid_args("utl_concat_pname", __LINE__);
    if (strutl_concat(buf, size, 3, dir, "/", leaf) != 0) return too_small(__LINE__);
    return TBS_STATUS_OK;
}

// The first identity present wins: the tag, then host:path, then the path alone, then a uuid that
// is not null. Empty strings count as absent, and a host without a path is passed over. With
// nothing usable the result is an empty string and the status is still OK.
tbs_status_t utl_view_info_to_view_id(const char* tag, const char* host, const char* path,
                                      const tbs_uuid_t* uuid, std::size_t size, char* buf) {
    if (buf == nullptr) return invalid_args("utl_view_info_to_view_id", __LINE__);
    char host_path[UTL_VIEW_ID_HOST_PATH_MAX + 1];
    char uuid_text[TBS_UUID_STR_SIZE];
    const tbs_uuid_t null_uuid{};
    const char* id = "";
    if (given(tag)) {
        id = tag;
    } else if (given(host) && given(path)) {
        strutl_concat(host_path, sizeof host_path, 3, host, ":", path);
        id = host_path;
    } else if (given(path)) {
        id = path;
    } else if (uuid != nullptr && tbs_uuid_eq(uuid, &null_uuid) == 0) {
        id = tbs_uuid_to_str(uuid, uuid_text);
    }
    if (strutl_cpy_buf(buf, id, size) != 0) return too_small(__LINE__);
    return TBS_STATUS_OK;
}

tbs_status_t utl_view_tag_to_viewuuid(const char* tag, tbs_uuid_t* uuid) {
    if (tag == nullptr || uuid == nullptr)
        return invalid_args("utl_view_tag_to_viewuuid", __LINE__);
    const char* region = nullptr;
    tbs_status_t st = default_region(UTL_MSG_NO_RGY_REGION, &region);
    if (st != TBS_STATUS_OK) return st;
    int several = 0;
    st = rgy_getuuid_by_string(UTL_RGY_VIEW_DB, nullptr, region, UTL_RGY_VIEW_TAG_ITEM, tag,
                               UTL_RGY_VIEW_UUID_ITEM, uuid, &several);
    // Whatever the registry's reason, the user is told that the tag has no uuid and the caller
    // gets TBS_ST_ERROR.
    if (st != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_utl_qib_msg_table, UTL_MSG_NO_VIEW_UUID, tag);
        return TBS_ST_ERROR;
    }
    return TBS_STATUS_OK;
}

tbs_status_t utl_view_uuid_to_tag(const tbs_uuid_t* uuid, void* /*ignored*/, std::size_t size,
                                  char* buf) {
    if (uuid == nullptr || buf == nullptr || size == 0)
        return invalid_args("utl_view_uuid_to_tag", __LINE__);
    const char* region = nullptr;
    tbs_status_t st = default_region(UTL_MSG_NO_NETWORK_REGION, &region);
    if (st != TBS_STATUS_OK) return st;
    int several = 0;
    st = rgy_getstring_by_uuid(UTL_RGY_VIEW_DB, nullptr, region, UTL_RGY_VIEW_UUID_ITEM, uuid,
                               UTL_RGY_VIEW_TAG_ITEM, rgy_size(size), buf, &several);
    // A view without a tag in this region is not treated as a failure: the buffer receives a
    // message text in place of the tag and the status is OK. Other registry failures go back to
    // the caller unchanged and unprinted.
    if (st == TBS_ST_NOT_FOUND) {
        utl_format(buf, size, UTL_MSG_NO_TAG_IN_REGION);
        return TBS_STATUS_OK;
    }
    return st;
}

// The tag is a dash and two base-36 digits taken from the clock. At 100 seconds and 500000
// microseconds the step is 7, so ticks is 1607 with offset 0; modulo 1296 that leaves 311, whose
// digits are 8 and 23. Calls within one step get different tags only through different offsets.
tbs_status_t utl_make_unique_tag(int offset, std::size_t size, char* buf) {
    if (buf == nullptr) return invalid_args("utl_make_unique_tag", __LINE__);
    struct timeval now {};
    clock_fn(&now);
    // Sixteen steps a second from bits 16 to 19 of the microseconds: a tag
    // stays the same for 65536 microseconds and comes back after 81 seconds.
    const std::int64_t ticks = static_cast<std::int64_t>(now.tv_sec) * 16 +
                               ((static_cast<std::int64_t>(now.tv_usec) >> 16) & 0xf) + offset;
    // A negative offset can make ticks negative, and the C++ remainder keeps that sign. Adding the
    // modulus and reducing again brings the result to 0 or above: -1 becomes 1295, the last tag,
    // instead of a huge unsigned number.
    const std::int64_t r = ((ticks % UTL_UNIQUE_TAGS) + UTL_UNIQUE_TAGS) % UTL_UNIQUE_TAGS;
    char tag[4] = {'-', '0', '0', '\0'};
    std::memcpy(tag + 1, strutl_u32tostr(static_cast<std::uint32_t>(r), 36, 2), 2);
    if (size == 0) return too_small(__LINE__);
    if (strutl_cpy_buf(buf, tag, size) != 0) return too_small(__LINE__);
    return TBS_STATUS_OK;
}
