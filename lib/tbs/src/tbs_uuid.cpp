// Uuids: text forms, hash, time and ordering.
#include <cstring>

#include "tbs/status.h"
#include "tbs/uuid.h"

namespace {

// Distance from the Gregorian calendar epoch, from which version 1 uuids count, to the Unix epoch,
// in steps of 100 nanoseconds.
constexpr std::uint64_t kGregorianToUnix = 0x01B21DD213814000ull;  // 100 ns units
constexpr std::int64_t kTicksPerSecond = 10'000'000;

// Shared by both text forms. The format must take one unsigned int, two shorts and eight bytes in
// that order. buf is returned so that a call can stand directly as an argument of a print call.
char* format_uuid(const tbs_uuid_t* u, char* buf, int size, const char* format) {
    if (u == nullptr) {
        // This text holds no hex digits at its start, so tbs_str_to_uuid answers TBS_ST_ERROR when
        // given it back.
        std::snprintf(buf, static_cast<std::size_t>(size), "(NULL)");
        return buf;
    }
    std::snprintf(buf, static_cast<std::size_t>(size), format, tbs_uuid_time_low(u),
                  tbs_uuid_time_mid(u), tbs_uuid_time_hi_and_version(u),
                  u->clock_seq_hi_and_reserved, u->clock_seq_low, u->node[0], u->node[1],
                  u->node[2], u->node[3], u->node[4], u->node[5]);
    return buf;
}

}  // namespace

char* tbs_uuid_to_str(const tbs_uuid_t* uuid, char* buf) {
    // Gives text such as 12345678.9abc1def.8001.02:03:04:05:06:07. buf must hold TBS_UUID_STR_SIZE
    // bytes, as no size is passed in.
    return format_uuid(uuid, buf, TBS_UUID_STR_SIZE,
                       "%08x.%04hx%04hx.%02x%02x.%02x:%02x:%02x:%02x:%02x:%02x");
}

char* tbs_uuid_to_dstr(const tbs_uuid_t* uuid, char* buf) {
    return format_uuid(uuid, buf, TBS_UUID_DSTR_SIZE,
                       "%08x%04hx%04hx%02x%02x%02x%02x%02x%02x%02x%02x");
}

tbs_status_t tbs_str_to_uuid(const char* text, tbs_uuid_t* uuid) {
    unsigned int time_low = 0;
    unsigned short time_mid = 0, time_hi = 0, clock_seq = 0;
    unsigned short node[6] = {};
    // A plain 32-digit string stops here at the first dot with n = 1, and is then scanned again
    // from its start by the second format.
    int n = std::sscanf(text, "%08x.%04hx%04hx.%04hx.%02hx:%02hx:%02hx:%02hx:%02hx:%02hx",
                        &time_low, &time_mid, &time_hi, &clock_seq, &node[0], &node[1], &node[2],
                        &node[3], &node[4], &node[5]);
    if (n != 10) {
        n = std::sscanf(text, "%08x%04hx%04hx%04hx%02hx%02hx%02hx%02hx%02hx%02hx", &time_low,
                        &time_mid, &time_hi, &clock_seq, &node[0], &node[1], &node[2], &node[3],
                        &node[4], &node[5]);
    }
    // The uuid is first written after this test, so failed parsing leaves the caller's value as it
    // was.
    if (n != 10) return TBS_ST_ERROR;
    tbs_uuid_set_time_low(uuid, time_low);
    tbs_uuid_set_time_mid(uuid, time_mid);
    tbs_uuid_set_time_hi_and_version(uuid, time_hi);
    // Both clock bytes were scanned as one number: 0x8001 gives 0x80 here and 0x01 below.
    uuid->clock_seq_hi_and_reserved = static_cast<std::uint8_t>(clock_seq >> 8);
    uuid->clock_seq_low = static_cast<std::uint8_t>(clock_seq);
    for (int i = 0; i < 6; ++i) uuid->node[i] = static_cast<std::uint8_t>(node[i]);
    return 0;
}

tbs_status_t tbs_dstr_to_uuid(const char* text, tbs_uuid_t* uuid) {
    return tbs_str_to_uuid(text, uuid);
}

std::uint32_t tbs_uuid_to_hash32(const tbs_uuid_t* u) {
    const std::uint32_t tl = tbs_uuid_time_low(u);
    // Sums wrap modulo 2^32. The shift by 26 pushes the top two bits of clock_seq_hi_and_reserved
    // out of the word, so 0x80 there adds nothing.
    const std::uint32_t s = std::uint32_t{tbs_uuid_time_mid(u)} + tbs_uuid_time_hi_and_version(u) +
                            u->clock_seq_low + (std::uint32_t{u->clock_seq_hi_and_reserved} << 26) +
                            (std::uint32_t{u->node[5]} << 20) + (std::uint32_t{u->node[4]} << 16) +
                            (std::uint32_t{u->node[3]} << 12) + (std::uint32_t{u->node[2]} << 8) +
                            (std::uint32_t{u->node[1]} << 4) + u->node[0];
    return (tl >> 2) + (tl >> 22) + s * 0x1FFFFFFDu;
}

tbs_status_t tbs_uuid_to_time(const tbs_uuid_t* u, std::int32_t* time) {
    const std::uint16_t thv = tbs_uuid_time_hi_and_version(u);
    // Just version 1 uuids of the standard variant hold a timestamp; for others *time stays
    // untouched.
    if ((u->clock_seq_hi_and_reserved & 0xC0) != 0x80 || (thv & 0xF000) != 0x1000) {
        return TBS_ST_NOT_FOUND;
    }
    const std::uint64_t ts = (std::uint64_t{thv & 0x0FFFu} << 48) |
                             (std::uint64_t{tbs_uuid_time_mid(u)} << 32) | tbs_uuid_time_low(u);
    // A timestamp before 1970 wraps in the unsigned subtraction and turns negative through the
    // cast. An excess of 15,000,000 ticks gives 1 second.
    const auto since_1970 = static_cast<std::int64_t>(ts - kGregorianToUnix);
    *time = static_cast<std::int32_t>(since_1970 / kTicksPerSecond);
    return 0;
}

int tbs_uuid_eq(const tbs_uuid_t* a, const tbs_uuid_t* b) {
    // A differing time_low settles most unequal pairs early.
    if (std::memcmp(a->time_low, b->time_low, sizeof a->time_low) != 0) return 0;
    return std::memcmp(a, b, sizeof *a) == 0 ? 1 : 0;
}

int tbs_uuid_cmp(const tbs_uuid_t* a, const tbs_uuid_t* b) {
    // The version nibble is masked off so that time decides: 0x1001 sorts after 0x4000, because
    // 0x001 exceeds 0x000.
    const unsigned hi_a = tbs_uuid_time_hi_and_version(a) & 0x0FFFu;
    const unsigned hi_b = tbs_uuid_time_hi_and_version(b) & 0x0FFFu;
    if (hi_a != hi_b) return hi_a < hi_b ? -1 : 1;
    const unsigned mid_a = tbs_uuid_time_mid(a), mid_b = tbs_uuid_time_mid(b);
    if (mid_a != mid_b) return mid_a < mid_b ? -1 : 1;
    const std::uint32_t low_a = tbs_uuid_time_low(a), low_b = tbs_uuid_time_low(b);
    if (low_a != low_b) return low_a < low_b ? -1 : 1;
    // With equal timestamps the raw bytes decide, version included, so 0 comes back for identical
    // uuids alone, in agreement with tbs_uuid_eq.
    const int c = std::memcmp(a, b, sizeof *a);
    return (c > 0) - (c < 0);
}

int tbs_fscanf_uuid(std::FILE* file, int size, int line, char* buf) {
    if (size > 0) buf[0] = '\0';
    // %50s can store 50 characters and a terminator, so 51 is the smallest size accepted.
    if (size <= 50) return 0;
    // The line end in the format skips a whole run of white space, blank lines included.
    return std::fscanf(file, line != 0 ? "%50s\n" : "%50s", buf);
}
