// Knobs: the product's named, typed tunables, each with a built-in default
// and up to three more levels ("knoblets") that override it.
//
// Levels by knoblet kind:
//   0 default   the built-in value of the knob table; never written
//   1, 2 site   entries of the registry database site_config: "-name" holds
//               the knob's name and "-value" the value; a legacy entry with
//               only "-default_viewsize" stands for view_cache_size (written
//               beside the named one whenever view_cache_size is set)
//   3 host      a file named after the knob in "config" under the host data
//               directory (or in the subdirectory the knob names, with the
//               thread's TESK host configuration as a further level below
//               "teskconfig"): the value and a newline; only the first line
//               counts
//   4 user      computed from the user's profile by the knob's command
//               template; never written
// The effective value is that of the highest present level that has one
// (user, host, second site, site, default).  Values are exchanged as texts
// ("spellings"): booleans "TRUE" and "FALSE" (any case), integers decimal
// with an optional K, M or G suffix, strings as they are.
//
// Every operation returns a status (0, or the codes of tbs/status.h), holds
// brenx_knob_lock for its whole run (taken before the registry's locks), and
// reports its failures with the messages of the knob table (set 83 of
// "brenx_lib").  A registry host of null means this host's registry host; it
// matters only for the site levels.  Nothing is cached: every read consults
// the stores again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "brenx/brenx_service.h"
#include "ks/imsg.h"
#include "ks/zephthread.h"
#include "tbs/types.h"

inline constexpr int BRENX_KNOB_COUNT = 57;
inline constexpr int BRENX_KNOB_NAME_SIZE = 60;  // a name and its terminator
inline constexpr int BRENX_KNOBLET_KINDS = 5;
// Values read from the stores and the user template's result fit 1,024
// bytes with their terminator.
inline constexpr int BRENX_KNOB_VALUE_SIZE = 1024;

enum brenx_knob_type_t : std::int32_t {
    BRENX_KNOB_BOOLEAN = 0,
    BRENX_KNOB_INTEGER = 1,
    BRENX_KNOB_STRING = 2,
};

enum brenx_knoblet_kind_t : std::int32_t {
    BRENX_KNOBLET_DEFAULT = 0,
    BRENX_KNOBLET_SITE = 1,
    BRENX_KNOBLET_SITE2 = 2,
    BRENX_KNOBLET_HOST = 3,
    BRENX_KNOBLET_USER = 4,
};

// Integer range kinds.
enum : std::int32_t {
    BRENX_KNOB_RANGE_NONZERO = 1,
    BRENX_KNOB_RANGE_NONNEGATIVE = 2,
    BRENX_KNOB_RANGE_AT_LEAST = 3,
    BRENX_KNOB_RANGE_AT_MOST = 4,
    BRENX_KNOB_RANGE_BETWEEN = 5,
};
inline constexpr std::int32_t BRENX_KNOB_RANGE_ONE_OF = 1;  // string range kind

// Knob ids that callers in this system name.
enum : std::uint32_t {
    BRENX_KNOB_VIEW_CACHE_SIZE = 1,
    BRENX_KNOB_CHECKOUT_RESERVE_POLICY = 3,
    BRENX_KNOB_DENY_REMOTE_PRIVILEGED_USERS = 8,
    BRENX_KNOB_WNDX_QIB_IMPORT_RETRY_FREQUENCY = 12,
    BRENX_KNOB_TESK_LARGEINIT = 30,
    BRENX_KNOB_SERVER_GROUP_LIFETIME = 57,
};

// Recursive; every knob operation holds it.
extern zephthread_mutex brenx_knob_lock;

// "brenx_lib", subsystem "brenx/knob", set 83: the knob messages, names and
// descriptions.
extern const imsg_msg_table _brenx_knob_brenx_msg_table;
inline constexpr const char* BRENX_KNOB_SUBSYS = "brenx/knob";
enum {
    BRENX_KNOB_MSG_INVALID_SIZE = 0,
    BRENX_KNOB_MSG_BAD_ID = 1,
    BRENX_KNOB_MSG_NO_ID = 2,
    BRENX_KNOB_MSG_NO_NAME = 3,
    BRENX_KNOB_MSG_BAD_KNOBLET = 4,
    BRENX_KNOB_MSG_WRONG_TYPE = 5,
    BRENX_KNOB_MSG_NO_DEFAULT = 6,
    BRENX_KNOB_MSG_UNKNOWN_KIND = 7,
    BRENX_KNOB_MSG_BAD_VALUE = 8,
    BRENX_KNOB_MSG_BAD_TYPE = 9,
    BRENX_KNOB_MSG_NO_KNOBLET = 10,
    BRENX_KNOB_MSG_DEFAULT_UPDATE = 11,
    BRENX_KNOB_MSG_NO_TEMPLATE = 12,
    BRENX_KNOB_MSG_NONZERO = 13,
    BRENX_KNOB_MSG_NONNEGATIVE = 14,
    BRENX_KNOB_MSG_AT_LEAST = 15,
    BRENX_KNOB_MSG_AT_MOST = 16,
    BRENX_KNOB_MSG_BETWEEN = 17,
    BRENX_KNOB_MSG_ONE_OF = 18,
    BRENX_KNOB_MSG_DUPLICATES = 131,
    BRENX_KNOB_MSG_COUNT = 138,
};

// "boolean", "integer", "string", or "??unknown??".
const char* brenx_knob_type_spelling(std::int32_t type);

// ---- Lookup and iteration ------------------------------------------------------------

// Pointers into the table, valid for the life of the process.
tbs_status_t brenx_knob_name(std::uint32_t id, const char** name);
tbs_status_t brenx_knob_description(std::uint32_t id, const char** text);
// Names compare ignoring case; 1002 (id 0, no message) when none matches.
tbs_status_t brenx_knob_id_by_name(const char* name, std::uint32_t* id);
// The same, and 1002 also when the knob's slot of that kind is absent (the
// id then stays as it was).
tbs_status_t brenx_knob_id_by_name_and_knoblet(const char* name, int kind, std::uint32_t* id);
tbs_status_t brenx_knob_type(std::uint32_t id, std::int32_t* type);
// The id at the table position (0 for the end record) and position + 1, or
// 0 at the end; start at 0 and feed back what comes back.
int brenx_knob_next(int position, std::uint32_t* id);
// As brenx_knob_next, skipping knobs whose slot of the kind is absent; 0
// with id 0 at the end.
int brenx_knob_next_with_knoblet(int kind, int position, std::uint32_t* id);

// ---- Effective values ----------------------------------------------------------------

tbs_status_t brenx_knob_get_boolean(std::uint32_t id, const char* rgy_host, int* value);
tbs_status_t brenx_knob_get_integer(std::uint32_t id, const char* rgy_host, std::int32_t* value);
// Into the caller's buffer of size bytes; a longer value is refused (1072).
tbs_status_t brenx_knob_get_string(std::uint32_t id, const char* rgy_host, std::size_t size,
                                   char* buf);
tbs_status_t brenx_knob_get_value_spelling(std::uint32_t id, const char* rgy_host, std::size_t size,
                                           char* buf);

// ---- One level -----------------------------------------------------------------------
// *found is 1 when the level gave a value, else 0 (status 0 when it simply
// has none).

tbs_status_t brenx_knoblet_get_boolean(std::uint32_t id, int kind, const char* rgy_host, int* found,
                                       int* value);
tbs_status_t brenx_knoblet_get_integer(std::uint32_t id, int kind, const char* rgy_host, int* found,
                                       std::int32_t* value);
tbs_status_t brenx_knoblet_get_string(std::uint32_t id, int kind, const char* rgy_host, int* found,
                                      std::size_t size, char* buf);
tbs_status_t brenx_knoblet_get_value_spelling(std::uint32_t id, int kind, const char* rgy_host,
                                              int* found, std::size_t size, char* buf);

tbs_status_t brenx_knoblet_set_boolean(std::uint32_t id, int kind, const char* rgy_host, int flag);
tbs_status_t brenx_knoblet_set_integer(std::uint32_t id, int kind, const char* rgy_host,
                                       std::int32_t value);
tbs_status_t brenx_knoblet_set_string(std::uint32_t id, int kind, const char* rgy_host,
                                      const char* text);
// Checks the text as a value of the knob's type and stores it as given.
tbs_status_t brenx_knoblet_set_value_from_spelling(std::uint32_t id, int kind, const char* rgy_host,
                                                   const char* text);
tbs_status_t brenx_knoblet_unset_value(std::uint32_t id, int kind, const char* rgy_host);

// The host level back to the site or default value; there is no stored
// install default (1002).
tbs_status_t adm_host_knoblet_set_install_default(std::uint32_t id, const char* rgy_host);
tbs_status_t adm_host_knoblet_get_install_default_boolean(std::uint32_t id, const char* rgy_host,
                                                          int* value);
tbs_status_t adm_host_knoblet_get_install_default_integer(std::uint32_t id, const char* rgy_host,
                                                          std::int32_t* value);

// ---- Range checks --------------------------------------------------------------------

tbs_status_t brenx_knob_range_check_boolean(std::uint32_t id);
tbs_status_t brenx_knob_range_check_integer(std::uint32_t id, std::int32_t value);
tbs_status_t brenx_knob_range_check_string(std::uint32_t id, const char* text);

// Holds brenx_knob_lock for a scope.
class brenx_knob_guard : public brenx_mutex_guard {
public:
    brenx_knob_guard() : brenx_mutex_guard(&brenx_knob_lock) {}
};
