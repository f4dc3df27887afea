// Name checks of new objects and types, and the names generated to avoid a
// clash.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ks/envexp.h"
#include "ks/imsg.h"
#include "ks/strutl.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_msgs.h"
#include "qib/map_perm.h"
#include "qib/obj.h"
#include "qib/utl.h"
#include "qib/utl_msgs.h"
#include "tbs/log.h"
#include "tbs/status.h"
#include "utl/utl_internal.h"

namespace {

// Decides whether a name may be given to a new object and, if asked, finds a free one in its
// place. utl_check_obj_name first makes the checks that need only the arguments, then asks the
// repository through find_clash, and on a clash either reports it or tries numbered candidates
// through utl_check_obj_name_conflict in quiet mode. The functions only look names up; they
// neither create the object nor reserve the name. The separator kept in utl_switches is the only
// state that lasts between calls.
constexpr const char* check_routine = "utl_check_obj_name";

// The header writes the size as a plain 16, while the code here uses the constant; the two must
// agree.
static_assert(sizeof utl_switches.sep == UTL_NAME_SEP_SIZE);

// The separator of generated names, set up on its first use.
const char* name_separator() {
    bool& sep_ready = utl_switches.sep_ready;
    char (&sep)[UTL_NAME_SEP_SIZE] = utl_switches.sep;
    if (sep_ready) return sep;
    // Set before the value is examined, so an unusable setting is warned about once and later
    // calls quietly return the default.
    sep_ready = true;
    std::strcpy(sep, "_");
    const char* value = std::getenv("TOVIN_NAME_SEP");
    if (value == nullptr) return sep;
    // The length must stay below the buffer size to leave room for the terminator: 15 characters
    // fit, 16 do not. A refused value leaves the "_" copied above in force.
    if (std::strlen(value) < sizeof sep && strutl_is_ok_name(value, "", "@_-.,=") != 0) {
        std::strcpy(sep, value);
        return sep;
    }
    imsg_print(IMSG_WARNING, &_utl_qib_msg_table, UTL_MSG_BAD_NAME_SEP, value);
    return sep;
}

// By the metatype words in utl_msgs.cpp these are pools, the types, replicas and 27 to 44. The
// holes at 19, 21 to 23, 25 and 26 are view and derived objects, which are refused like the values
// up to 11.
bool accepted_mtype(qib_mtype_t m) {
    return m == 12 || (m >= 13 && m <= 18) || m == 20 || m == 24 || (m >= 27 && m <= 44);
}

bool cm_object(qib_mtype_t m) {
    return m >= 35 && m <= 42;
}

// A decimal integer in the width of the repository's integers, the whole
// text taken (as the library's conversion reads it: leading blanks and a
// sign allowed).
bool is_integer(const char* name) {
    // A number outside 32 bits does not count as an integer here: "2147483647" does, "2147483648"
    // does not.
    long value = 0;
    if (strutl_strtol(name, 10, &value) != 0) return false;
    return value >= INT32_MIN && value <= INT32_MAX;
}

// The clash of the name: 0 with *clash and the metatype that has it, or a
// failure.  The branch- and label-type cross clash is reported through
// *cross.
tbs_status_t find_clash(qibinfo* qibh, qib_mtype_t mtype, const char* name, int* clash,
                        qib_mtype_t* clash_mtype, tbs_dbid_t* existing, bool* cross) {
    *clash = 0;
    *cross = false;
    *existing = 0;
    // *clash_mtype is not preset like the other outputs, so callers may read it only when *clash
    // is nonzero.
    std::int32_t level = 0;
    tbs_status_t st = map_get_feature_level(qibh, &level);
    if (st != TBS_STATUS_OK) return st;
    // The metatype under which the name is looked up. At level 7 a project (37) is sought as 28
    // and a baseline (41) as 33; at level 6 both keep their own number.
    qib_mtype_t as = mtype;
    // From feature level 7 the change-management objects share the names of
    // the activities (the baselines those of the checkpoints).
    if (level >= 7 && cm_object(mtype)) as = mtype == 41 ? 33 : 28;
    tbs_dbid_t d = 0;
    st = map_obj_resolve_name(qibh, as, name, &d);
    if (st == TBS_STATUS_OK) {
        *clash = 1;
        *clash_mtype = as;
        *existing = d;
        return TBS_STATUS_OK;
    }
    // Not found is the good outcome here; any other status is a real failure and must not pass for
    // a free name.
    if (st != TBS_ST_NOT_FOUND) return st;
    // Branch types (14) and label types (20) must not share a name, so the other one is searched
    // too. This runs only after the first lookup found nothing, hence *cross means that the other
    // type alone holds the name.
    if (as == 14 || as == 20) {
        const qib_mtype_t other = as == 14 ? 20 : 14;
        st = map_obj_resolve_name(qibh, other, name, &d);
        if (st == TBS_STATUS_OK) {
            *clash = 1;
            *clash_mtype = other;
            *existing = d;
            *cross = true;
            return TBS_STATUS_OK;
        }
        if (st != TBS_ST_NOT_FOUND) return st;
    }
    return TBS_STATUS_OK;
}

// The error of a clash found (not quiet): 1001.
tbs_status_t report_clash(qibinfo* qibh, qib_mtype_t mtype, const char* name,
                          qib_mtype_t clash_mtype, tbs_dbid_t existing, bool cross) {
    if (cross) {
        imsg_print(IMSG_ERROR, &_utl_qib_msg_table,
                   mtype == 14 ? UTL_MSG_BRTYPE_IS_LBTYPE : UTL_MSG_LBTYPE_IS_BRTYPE, name);
        return TBS_ST_ERROR;
    }
    char shown[UTL_NAME_BUF_SIZE + UTL_WORD_BUF_SIZE];
    std::int32_t kind = 0;
    // From level 7 several kinds of object share one set of names, so the metatype does not tell
    // which kind holds this one. The object itself is asked, and if that fails the bare name is
    // shown, since the clash must be reported anyway.
    if ((clash_mtype == 28 || clash_mtype == 33 || cm_object(clash_mtype)) &&
        obj_get_selector_kind(qibh, existing, &kind) == TBS_STATUS_OK)
        utl_create_objsel(kind, name, nullptr, sizeof shown, shown);
    else
        strutl_cpy_buf(shown, name, sizeof shown);
    imsg_print(IMSG_ERROR, &_utl_qib_msg_table, UTL_MSG_NAME_EXISTS, shown);
    return TBS_ST_ERROR;
}

tbs_status_t too_small(int line) {
    // Takes the line as a parameter so that the log names the place of the failed check and not
    // this helper.
    return utl_too_small(UTL_SUBSYS, __FILE__, line);
}

}  // namespace

tbs_status_t utl_check_obj_name_conflict(qibinfo* qibh, qib_mtype_t mtype, const char* name,
                                         int quiet, int* clash) {
    if (name == nullptr || clash == nullptr)
        return utl_invalid_args(UTL_SUBSYS, "utl_check_obj_name_conflict", __FILE__, __LINE__);
    qib_mtype_t m = 0;
    tbs_dbid_t existing = 0;
    bool cross = false;
    const tbs_status_t st = find_clash(qibh, mtype, name, clash, &m, &existing, &cross);
    // In quiet mode a clash returns TBS_STATUS_OK and shows only in *clash, so a quiet caller has
    // to test both. Otherwise a clash is printed and returned as TBS_ST_ERROR, with *clash still
    // set.
    if (st != TBS_STATUS_OK || *clash == 0 || quiet) return st;
    return report_clash(qibh, mtype, name, m, existing, cross);
}

tbs_status_t utl_check_obj_name(qibinfo* qibh, qib_mtype_t mtype, const char* name,
                                tbs_dbid_t naming_obj, int generate, std::uint32_t check_flags,
                                std::size_t size, char* buf) {
    if (!accepted_mtype(mtype)) {
        tbs_log_int_error(UTL_SUBSYS, &_qib_qib_msg_table, QIB_MSG_OP_NOT_SUPPORTED, __FILE__,
                          __LINE__, nullptr, check_routine, utl_mtype_to_str(mtype));
        return TBS_ST_ERROR;
    }
    // A buffer is required with a naming object. Without one it is optional, but a caller that
    // sets generate needs it to learn which name was chosen.
    if (name == nullptr || (naming_obj != 0 && (size == 0 || buf == nullptr)))
        return utl_invalid_args(UTL_SUBSYS, check_routine, __FILE__, __LINE__);
    const std::size_t len = std::strlen(name);
    if (len == 0) {
        imsg_print(IMSG_ERROR, &_utl_qib_msg_table, UTL_MSG_NAME_MISSING);
        return TBS_ST_ERROR;
    }
    if (len > UTL_NAME_MAX) {
        imsg_print(IMSG_ERROR, &_utl_qib_msg_table, UTL_MSG_NAME_TOO_LONG,
                   static_cast<int>(UTL_NAME_MAX), name);
        return TBS_ST_ERROR;
    }
    // With a naming object these checks of characters, dots and integers are skipped. Without one,
    // the dot names and integers are refused whatever check_flags says.
    if (naming_obj == 0) {
        const bool bad_chars = (check_flags & UTL_CHECK_NAME_CHARS) != 0 &&
                               strutl_is_ok_name(name, "-", "_-.") == 0;
        if (bad_chars || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
            std::strcmp(name, "...") == 0) {
            imsg_print(IMSG_ERROR, &_utl_qib_msg_table, UTL_MSG_NAME_INVALID, name);
            return TBS_ST_ERROR;
        }
        if (is_integer(name)) {
            imsg_print(IMSG_ERROR, &_utl_qib_msg_table, UTL_MSG_NAME_INTEGER, name);
            return TBS_ST_ERROR;
        }
    }
    const bool may_generate = naming_obj != 0 || generate != 0;
    int clash = 0;
    qib_mtype_t clash_mtype = 0;
    tbs_dbid_t existing = 0;
    bool cross = false;
    tbs_status_t st = find_clash(qibh, mtype, name, &clash, &clash_mtype, &existing, &cross);
    if (st != TBS_STATUS_OK) return st;
    std::string result = name;
    // Without a clash the name is kept as it is; even a naming object adds its prefix only when
    // the name is taken.
    if (clash != 0) {
        if (!may_generate) return report_clash(qibh, mtype, name, clash_mtype, existing, cross);
        // The first free candidate of the counter 0, 1, 2, ...
        auto first_free = [&](auto candidate_of, unsigned long first) -> tbs_status_t {
            for (unsigned long n = first;; ++n) {
                std::string candidate = candidate_of(n);
                // This bound ends the search, as the candidates grow with the counter.
                if (candidate.size() > UTL_NAME_MAX) return too_small(__LINE__);
                tbs_status_t r =
                    utl_check_obj_name_conflict(qibh, mtype, candidate.c_str(), 1, &clash);
                if (r != TBS_STATUS_OK) return r;
                if (clash == 0) {
                    result = std::move(candidate);
                    return TBS_STATUS_OK;
                }
            }
        };
        // Counting starts at 1 because the bare name is known to be taken: with REL and REL.1 in
        // use the result is REL.2. No warning is printed for this form, unlike the one below.
        if (naming_obj == 0) {
            // name.1, name.2, ...
            st = first_free(
                [&](unsigned long n) { return std::string(name) + "." + std::to_string(n); }, 1);
            if (st != TBS_STATUS_OK) return st;
        } else {
            // <naming object><counter><separator><name>: siteB_REL, then
            // siteB.1_REL, siteB.2_REL, ...
            char owner[UTL_NAME_BUF_SIZE];
            if ((st = map_obj_get_name(qibh, naming_obj, sizeof owner, owner)) != TBS_STATUS_OK)
                return st;
            const std::string separator = name_separator();
            st = first_free(
                [&](unsigned long n) {
                    std::string candidate = owner;
                    if (n != 0) {
                        candidate += '.';
                        candidate += std::to_string(n);
                    }
                    candidate += separator;
                    candidate += name;
                    return candidate;
                },
                0);
            if (st != TBS_STATUS_OK) return st;
            imsg_print(IMSG_WARNING, &_utl_qib_msg_table, UTL_MSG_NAME_GENERATED, result.c_str(),
                       utl_mtype_to_str(mtype));
        }
    }
    if (buf != nullptr && size != 0) {
        // The size includes the terminator: REL.1 has 5 characters and needs a buffer of 6. A
        // shorter buffer is an error, and the name is never cut.
        if (result.size() >= size) return too_small(__LINE__);
        std::memcpy(buf, result.c_str(), result.size() + 1);
    }
    return TBS_STATUS_OK;
}
