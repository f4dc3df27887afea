// Type-manager names and the short ids that container names carry: the
// seven managers of the system by their place in the table, every other
// name by a hash; ids back to names through the qib's element types and
// the host's installation; the check of a new manager's name against the
// ids already used in the qib.
#include <cstdio>
#include <cstring>
#include <string>

#include "common/query_frame.h"
#include "ks/imsg.h"
#include "qib/limits.h"
#include "qib/ob.h"
#include "qib/type.h"
#include "qib/utl_msgs.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"
#include "tbs/typemgr.h"
#include "type_internal.h"

const char* const mgrid_table[TYPE_MGRID_TABLE_SIZE] = {
    "text_file_delta", "z_text_file_delta", "whole_copy",  "z_whole_copy",
    "directory",       "binary_delta",      "tree_manager"};

namespace {

constexpr const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
using type_internal::source;

// Element types a scan reads per batch.
constexpr int eltype_batch = 16;

char id_buf[TYPE_MGRID_MAX + 1];

void internal(int index, int line, const char* arg = nullptr) {
    tbs_log_int_error(UTL_SUBSYS, &_tbs_cmsg_tbs_msg_table, index, source, line, nullptr, arg);
}

// The id into out (TYPE_MGRID_MAX + 1 bytes); false for a null or empty
// name.  The hash takes each byte as a signed 8-bit value and computes in
// 32 bits, so that every host gives a name the same id: the ids name
// containers on disk.
bool make_id(const char* name, int hash_only, char* out) {
    if (name == nullptr || name[0] == '\0') return false;
    if (!hash_only) {
        for (int i = 0; i < TYPE_MGRID_TABLE_SIZE; ++i) {
            if (std::strcmp(name, mgrid_table[i]) == 0) {
                out[0] = digits[i];
                out[1] = '\0';
                return true;
            }
        }
    }
    std::uint32_t h = 0;
    for (const char* p = name; *p != '\0'; ++p) {
        const auto c = static_cast<std::int8_t>(*p);
        h = h + ((h << 7) ^ static_cast<std::uint32_t>(static_cast<std::int32_t>(c)));
    }
    const int n = name[0] == '_' ? 2 : 3;
    for (int i = n - 1; i >= 0; --i) {
        out[i] = digits[h % 36];
        h /= 36;
    }
    out[n] = '\0';
    return true;
}

tbs_status_t copy_out(const char* text, std::size_t size, char* buf, int line) {
    if (size < 1 || buf == nullptr || std::strlen(text) >= size) {
        internal(TBS_MSG_BUFFER_TOO_SMALL, line);
        return TBS_ST_ENAMETOOLONG;
    }
    std::strcpy(buf, text);
    return TBS_STATUS_OK;
}

void print(int type, const char* format, const char* a = nullptr, const char* b = nullptr,
           const char* c = nullptr) {
    imsg_print_shared(type, UTL_SUBSYS, format, -1, a, b, c);
}

constexpr const char* unable_to_map = "Unable to map manager id to manager name.\n";
constexpr const char* no_match = "No match found for manager id '%s'.\n";

// The qib's element types, one(type, &stop) each.
template <class One>
tbs_status_t scan_eltypes(qibinfo* qibh, One one) {
    return type_internal::scan_objs<eltype_batch>(qibh, 13, one);
}

// The installed list, released on every path (a raise included).
struct mgr_list {
    int count = 0;
    char** names = nullptr;
    ~mgr_list() { tbs_mgr_free_mgr_list(&count, &names); }
};

}  // namespace

// ---- Name to id ---------------------------------------------------------------------------

const char* utl_mgr_to_mgrid(const char* name, int hash_only) {
    if (!make_id(name, hash_only, id_buf)) {
        internal(TBS_MSG_INVALID_ARGS, __LINE__, "utl_mgr_to_mgrid_buf");
        id_buf[0] = '\0';
    }
    return id_buf;
}

tbs_status_t utl_mgr_to_mgrid_buf(const char* name, int hash_only, std::size_t size, char* buf) {
    char id[TYPE_MGRID_MAX + 1];
    if (!make_id(name, hash_only, id)) {
        internal(TBS_MSG_INVALID_ARGS, __LINE__, "utl_mgr_to_mgrid_buf");
        return TBS_ST_ERROR;
    }
    return copy_out(id, size, buf, __LINE__);
}

// ---- Installed managers -------------------------------------------------------------------

tbs_status_t utl_lookup_installed_mgr(const char* id, int hash_only, std::size_t size, char* buf) {
    qib_query::called(UTL_SUBSYS, "utl_lookup_installed_mgr");
    if (id == nullptr || size < 1 || buf == nullptr)
        return qib_query::bad_args(UTL_SUBSYS, "utl_lookup_installed_mgr", source, __LINE__,
                                   TBS_ST_EINVAL);
    mgr_list list;
    const tbs_status_t st = tbs_mgr_get_mgr_list(1, &list.count, &list.names);
    if (st != TBS_STATUS_OK) return st;
    char got[TYPE_MGRID_MAX + 1];
    for (int i = 0; i < list.count; ++i) {
        if (make_id(list.names[i], hash_only, got) && std::strcmp(got, id) == 0)
            return copy_out(list.names[i], size, buf, __LINE__);
    }
    return TBS_ST_NOT_FOUND;
}

// ---- Id to name ---------------------------------------------------------------------------

tbs_status_t utl_mgrid_to_mgr(qibinfo* qibh, const char* id, int skip_installed, int quiet,
                              std::size_t size, char* buf) {
    qib_query::called(UTL_SUBSYS, "utl_mgrid_to_mgr");
    if (id == nullptr || size < 1 || buf == nullptr)
        return qib_query::bad_args(UTL_SUBSYS, "utl_mgrid_to_mgr", source, __LINE__,
                                   TBS_ST_EINVAL);
    const auto unmapped = [&] {
        if (!quiet) print(IMSG_ERROR, unable_to_map);
    };
    const auto no_such = [&] {
        if (quiet) return TBS_ST_NOT_FOUND;
        print(IMSG_ERROR, no_match, id);
        print(IMSG_ERROR, unable_to_map);
        return TBS_ST_ERROR;
    };
    const std::size_t len = std::strlen(id);
    if (len > TYPE_MGRID_MAX) {
        print(IMSG_ERROR, "Malformed manager id string '%s'.\n", id);
        unmapped();
        return TBS_ST_ERROR;
    }
    if (len == 1) {
        const char* at = std::strchr(digits, id[0]);
        if (at == nullptr) {
            print(IMSG_ERROR, "Malformed manager id string '%s'.\n", id);
            unmapped();
            return TBS_ST_ERROR;
        }
        const long value = at - digits;
        if (value < TYPE_MGRID_TABLE_SIZE) return copy_out(mgrid_table[value], size, buf, __LINE__);
        return no_such();
    }
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // The manager-name reads take a buffer size of the handle layer's kind.
    const int name_size = size > static_cast<std::size_t>(QIB_TEXT_MAX)
                              ? static_cast<int>(QIB_TEXT_MAX)
                              : static_cast<int>(size);
    for (int hash_only = 0; hash_only <= 1; ++hash_only) {
        tbs_status_t found = TBS_ST_NOT_FOUND;
        st = scan_eltypes(qibh, [&](tbs_dbid_t type, bool* stop) {
            tbs_dbid_t carrier = 0;
            const tbs_status_t r = type_find_mgr_name(qibh, type, &carrier, name_size, buf);
            if (r == TBS_ST_NOT_FOUND) return TBS_STATUS_OK;
            char got[TYPE_MGRID_MAX + 1] = "";
            // A failed read leaves no name, whose id is the empty one.
            if (r == TBS_STATUS_OK && !make_id(buf, hash_only, got)) got[0] = '\0';
            if (std::strcmp(got, id) == 0) {
                found = r;
                *stop = true;
            }
            return TBS_STATUS_OK;
        });
        if (st != TBS_STATUS_OK) {
            unmapped();
            return st;
        }
        if (found != TBS_ST_NOT_FOUND) {
            if (found != TBS_STATUS_OK) unmapped();
            return found;
        }
        if (!skip_installed) {
            st = utl_lookup_installed_mgr(id, hash_only, size, buf);
            if (st == TBS_STATUS_OK) return TBS_STATUS_OK;
            if (st != TBS_ST_NOT_FOUND) {
                unmapped();
                return st;
            }
        }
    }
    buf[0] = '\0';
    return no_such();
}

// ---- A new manager's name -----------------------------------------------------------------

namespace {

// Whether the candidate's id clashes with a different manager of the qib's
// element types (the message printed when print is set).  A manager name
// that cannot be read fails the check: a clash it hides would give two
// managers one container id.
tbs_status_t clashes(qibinfo* qibh, const char* candidate, bool print_clash, bool* clash) {
    *clash = false;
    char id[TYPE_MGRID_MAX + 1];
    make_id(candidate, 0, id);
    return scan_eltypes(qibh, [&](tbs_dbid_t type, bool* stop) {
        char name[TYPE_NAME_MAX];
        const tbs_status_t r = type_get_mgr_name(qibh, type, sizeof name, name);
        if (r == TBS_ST_NOT_FOUND) return TBS_STATUS_OK;
        if (r != TBS_STATUS_OK) return r;
        if (std::strcmp(name, candidate) == 0) {
            *stop = true;
            return TBS_STATUS_OK;
        }
        char other[TYPE_MGRID_MAX + 1];
        if (make_id(name, 0, other) && std::strcmp(other, id) == 0) {
            if (print_clash)
                print(IMSG_ERROR,
                      "The new type manager name '%s''s manager id ('%s') conflicts with the "
                      "existing manager '%s'.\n",
                      candidate, id, name);
            *clash = *stop = true;
        }
        return TBS_STATUS_OK;
    });
}

}  // namespace

tbs_status_t utl_check_mgr_name(qibinfo* qibh, const char* name, int rename, std::size_t size,
                                char* buf) {
    qib_query::called(UTL_SUBSYS, "utl_check_mgr_name");
    if (size < 1 || buf == nullptr)
        return qib_query::bad_args(UTL_SUBSYS, "utl_check_mgr_name", source, __LINE__,
                                   TBS_ST_EINVAL);
    if (name == nullptr || name[0] == '\0') {
        buf[0] = '\0';
        return TBS_STATUS_OK;
    }
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    bool clash = false;
    if ((st = clashes(qibh, name, true, &clash)) != TBS_STATUS_OK) return st;
    if (!clash) return copy_out(name, size, buf, __LINE__);
    if (!rename) {
        print(IMSG_ERROR_NP, "Pick a new name for this new manager and try again.\n");
        return TBS_ST_ERROR;
    }
    for (int i = 1; i <= TYPE_MGR_RENAME_MAX; ++i) {
        const std::string candidate = std::string(name) + "." + std::to_string(i);
        if (candidate.size() > static_cast<std::size_t>(TYPE_NAME_MAX - 1)) {
            internal(TBS_MSG_BUFFER_TOO_SMALL, __LINE__);
            return TBS_ST_ENAMETOOLONG;
        }
        if ((st = clashes(qibh, candidate.c_str(), false, &clash)) != TBS_STATUS_OK) return st;
        if (clash) continue;
        print(IMSG_WARNING_NP, "The new type manager is now known as '%s'.\n", candidate.c_str());
        print(IMSG_WARNING_NP,
              "Subsequent type manager operations for this manager WILL fail until you install a "
              "type manager with this name.\n");
        return copy_out(candidate.c_str(), size, buf, __LINE__);
    }
    internal(TBS_MSG_UNEXPECTED, __LINE__);
    return TBS_ST_ERROR;
}
