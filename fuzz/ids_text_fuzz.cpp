// Readers of the text forms of security identifiers and uuids: whatever a
// reader accepts must print and read back to the same value.
// fuzz-libs: tbs
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ks/credutl_sid.h"
#include "tbs/uuid.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "contract broken: %s: \"%s\"\n", what, text.c_str());
    std::abort();
}

void check_sid(const std::string& text) {
    // The record sits between guards: a write past its 34 bytes shows.
    struct {
        std::uint8_t before[16];
        credutl_sid_t sid;
        std::uint8_t after[16];
    } g;
    std::memset(&g, 0xA5, sizeof g);
    const int r = credutl_str_to_sid(text.c_str(), &g.sid);
    for (std::uint8_t b : g.before) {
        if (b != 0xA5) fail("sid reader wrote before the record", text);
    }
    for (std::uint8_t b : g.after) {
        if (b != 0xA5) fail("sid reader wrote past the record", text);
    }
    if (r != 0) return;
    char readable[CREDUTL_SID_STR_SIZE];
    char raw[CREDUTL_SID_STR_SIZE];
    credutl_sid_to_str(&g.sid, readable);
    credutl_sid_to_str_raw(&g.sid, raw);
    // The raw form is exact; the readable form names every nobody (don't
    // care) sid alike, so for those only the key is kept.
    credutl_sid_t back;
    if (credutl_str_to_sid(raw, &back) != 0 || !credutl_sid_eq(&back, &g.sid)) {
        fail("a sid's raw form does not read back", raw);
    }
    if (credutl_str_to_sid(readable, &back) != 0 || !credutl_sid_keycmp_fn(&back, &g.sid)) {
        if (g.sid.type <= CREDUTL_SID_TYPE_NT)
            fail("a sid's text form does not read back", readable);
    }
}

void check_uuid(const std::string& text) {
    tbs_uuid_t u;
    if (tbs_str_to_uuid(text.c_str(), &u) != 0) return;
    char dotted[TBS_UUID_STR_SIZE];
    char dense[TBS_UUID_DSTR_SIZE];
    tbs_uuid_to_str(&u, dotted);
    tbs_uuid_to_dstr(&u, dense);
    for (const char* form : {static_cast<const char*>(dotted), static_cast<const char*>(dense)}) {
        tbs_uuid_t back;
        if (tbs_str_to_uuid(form, &back) != 0 || !tbs_uuid_eq(&back, &u)) {
            fail("a uuid's text form does not read back", form);
        }
    }
    std::int32_t t;
    (void)tbs_uuid_to_time(&u, &t);
    (void)tbs_uuid_to_hash32(&u);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The readers take terminated texts: give them the part before any null.
    const std::string cut = text.substr(0, text.find('\0'));
    check_sid(cut);
    check_sid("SID:" + cut);
    check_uuid(cut);
    return 0;
}
