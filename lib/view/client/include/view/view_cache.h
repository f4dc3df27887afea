// The client name cache: answers of the view server's lookups (negative
// ones too) kept in memory, keyed by view, build session, directory and
// name.  It is coarse: the whole cache is emptied once its lifetime has
// run out or it is full, or when a caller invalidates it.  Off until a
// caller switches it on; TOVIN_VCNC_NOCACHE forbids it.  One thread at a
// time; the tables change with raises held back.
#pragma once

#include <cstdint>

#include "view/view_handle.h"
#include "view/view_ns_proto.h"

// Actions (vcc_action_names).
enum : int {
    VCC_ACTION_NULL = 0,
    VCC_ACTION_ON = 1,
    VCC_ACTION_OFF = 2,
    VCC_ACTION_INVALIDATE = 3,
    VCC_ACTION_DUMP_STATS = 4,
    VCC_ACTION_PUSH_ON = 5,
    VCC_ACTION_PUSH_OFF = 6,
    VCC_ACTION_POP = 7,
};

// Lifetime (seconds) and entry limit when the environment names none.
inline constexpr long VCC_NAME_DEFAULT_TIMEOUT = 8;
inline constexpr long VCC_NAME_DEFAULT_ENTRY_LIMIT = 200;

// Invalidation kinds of view_clnt_cache_all_inval.
enum : int {
    VCC_INVAL_VIEW = 1,
    VCC_INVAL_QIB = 2,
    VCC_INVAL_OBJ = 3,
    VCC_INVAL_NAME = 4,
};

// The sixteen counters, in the order the statistics print them.
struct vcc_name_stats_t {
    long hits, misses, nm_invals, ob_invals, vb_invals, vw_invals, wh_invals, flen_dup, flen_new,
        str_dup, str_new, fhoid_dup, fhoid_new, data_mismatch, sz_inits, tout_inits;
};

tbs_status_t view_clnt_cache_name_action(int action);
tbs_status_t view_clnt_cache_all_action(int action);

tbs_status_t view_clnt_cache_name_lookup(view_handle h, const view_fhandle_t* dir, const char* name,
                                         std::int32_t kind, const char* pname, view_fhandle_t* fh,
                                         view_vstat_t* vstat, std::uint32_t* word,
                                         std::uint32_t* ulong, bool_t* flag, tbs_timeval_t* time);
tbs_status_t view_clnt_cache_name_lookup_ext(view_handle h, const view_fhandle_t* dir,
                                             const char* name, view_fhandle_t* fh,
                                             view_vstat_t* vstat, view_name_state_t* flags,
                                             std::uint32_t* extra, tbs_oid_t* oid,
                                             std::uint32_t name_size, char* name_buf);

tbs_status_t view_clnt_cache_name_inval_name(view_handle h, const tbs_oid_t* qib,
                                             const tbs_oid_t* dir, const char* name);
tbs_status_t view_clnt_cache_name_inval_obj(view_handle h, const tbs_oid_t* qib,
                                            const tbs_oid_t* obj);
tbs_status_t view_clnt_cache_name_inval_view(view_handle h);
tbs_status_t view_clnt_cache_name_inval_qib(view_handle h);
tbs_status_t view_clnt_cache_all_inval(view_handle h, int kind, const tbs_oid_t* qib,
                                       const tbs_oid_t* obj, const char* name);

// ---- For tests and benchmarks -----------------------------------------------------------

struct vcc_name_state_t {
    int enabled;
    int init_pending;
    long timeout;
    std::int64_t reinit_time;
    long entry_limit;
    long entry_count;
    int stack_depth;
    vcc_name_stats_t stats;
};
void view_clnt_cache_state(vcc_name_state_t* out);
// The cache's clock in seconds (null: the time of day).
void view_clnt_cache_set_clock_for_test(std::int64_t (*now)());
// Everything back to its state at start.
void view_clnt_cache_reset_for_test();
// The server's lookups the cache asks on a miss (null: view_lookup and
// view_lookup_ext).
using vcc_lookup_fn = tbs_status_t (*)(view_handle, const view_fhandle_t*, const char*,
                                       std::int32_t, const char*, view_fhandle_t*, view_vstat_t*,
                                       std::uint32_t*, std::uint32_t*, bool_t*, tbs_timeval_t*);
using vcc_lookup_ext_fn = tbs_status_t (*)(view_handle, const view_fhandle_t*, const char*,
                                           view_fhandle_t*, view_vstat_t*, view_name_state_t*,
                                           std::uint32_t*, tbs_oid_t*, std::uint32_t, char*,
                                           tbs_uuid_t*, std::uint32_t*);
void view_clnt_cache_set_server_for_test(vcc_lookup_fn lookup, vcc_lookup_ext_fn lookup_ext);
