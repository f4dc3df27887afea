// Manager names and their short ids, in a source of their own so that a
// program replacing the type queries keeps them.  The table's managers and the hashed
// ids of any name are answered here; an id that only the qib's element
// types or the installed managers can resolve is not yet searched for and
// fails with 1001 after an internal error naming the call.
#include "qib/type.h"

#include <cstdint>
#include <cstring>

#include "ks/imsg.h"
#include "qib/unavailable.h"
#include "tbs/log.h"
#include "tbs/status.h"
#include "utl/utl_internal.h"

namespace {

constexpr const char* subsys = "qib/type";

const char* const mgrid_table[TYPE_MGRID_TABLE_SIZE] = {
    "text_file_delta", "z_text_file_delta", "whole_copy", "z_whole_copy",
    "directory",       "binary_delta",      "tree_manager"};
constexpr const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// Ids name containers on disk on every host: each byte is taken as a signed
// 8-bit value and the sum kept in 32 bits, whatever the host's char.
std::uint32_t mgr_hash(const char* name) {
    std::uint32_t h = 0;
    for (const char* p = name; *p != '\0'; ++p) {
        const auto c = static_cast<std::uint32_t>(static_cast<std::int32_t>(
            static_cast<std::int8_t>(*p)));
        h = h + ((h << 7) ^ c);
    }
    return h;
}

// The id into out (4 bytes); false for a null or empty name.
bool make_id(const char* mgr, int hash_only, char out[TYPE_MGRID_MAX + 1]) {
    out[0] = '\0';
    if (mgr == nullptr || *mgr == '\0') return false;
    if (hash_only == 0)
        for (int i = 0; i < TYPE_MGRID_TABLE_SIZE; ++i)
            if (std::strcmp(mgr, mgrid_table[i]) == 0) {
                out[0] = digits[i];
                out[1] = '\0';
                return true;
            }
    std::uint32_t h = mgr_hash(mgr);
    const int n = mgr[0] == '_' ? 2 : 3;
    for (int i = n - 1; i >= 0; --i) {
        out[i] = digits[h % 36];
        h /= 36;
    }
    out[n] = '\0';
    return true;
}

}  // namespace

const char* utl_mgr_to_mgrid(const char* mgr, int hash_only) {
    static char id[TYPE_MGRID_MAX + 1];
    if (!make_id(mgr, hash_only, id))
        utl_invalid_args(subsys, "utl_mgr_to_mgrid_buf", __FILE__, __LINE__);
    return id;
}

tbs_status_t utl_mgr_to_mgrid_buf(const char* mgr, int hash_only, std::size_t size, char* buf) {
    char id[TYPE_MGRID_MAX + 1];
    if (!make_id(mgr, hash_only, id)) {
        utl_invalid_args(subsys, "utl_mgr_to_mgrid_buf", __FILE__, __LINE__);
        return TBS_ST_ERROR;
    }
    if (buf == nullptr || std::strlen(id) + 1 > size) return utl_too_small(subsys, __FILE__, __LINE__);
    std::memcpy(buf, id, std::strlen(id) + 1);
    return TBS_STATUS_OK;
}

tbs_status_t utl_mgrid_to_mgr(qibinfo*, const char* mgrid, int, int quiet, std::size_t size,
                              char* buf) {
    if (mgrid != nullptr && std::strlen(mgrid) == 1) {
        const char* d = std::strchr(digits, mgrid[0]);
        if (d != nullptr && mgrid[0] != '\0' && d - digits < TYPE_MGRID_TABLE_SIZE) {
            const char* name = mgrid_table[d - digits];
            if (buf == nullptr || std::strlen(name) + 1 > size)
                return utl_too_small(subsys, __FILE__, __LINE__);
            std::memcpy(buf, name, std::strlen(name) + 1);
            return TBS_STATUS_OK;
        }
        if (d != nullptr && mgrid[0] != '\0' && quiet != 0) return TBS_ST_NOT_FOUND;
    }
    return qib_unavailable(subsys, "utl_mgrid_to_mgr", __FILE__, __LINE__);
}
