// Inside the repository RPC program: the procedure table, the stubs, the
// cursor settling and the per-request state shared by the dispatcher, the
// stubs and the encodings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "qib/qibrpc.h"
#include "tbs/status.h"

namespace qibrpc {

// The entry the member names; an entry nobody filled in answers 1001.
template <typename F, typename... Args>
tbs_status_t call(F qib_entries_t::*member, Args&&... args) {
    const F fn = qibrpc_entries()->*member;
    return fn != nullptr ? fn(std::forward<Args>(args)...) : TBS_ST_ERROR;
}

using stub_fn = void* (*)(void* args, void* result);

// Whether a decoded argument record can hold memory of its own (strings,
// optional values, credential arrays); the release pass is skipped for the
// records made of words alone.
template <typename A>
inline constexpr bool args_own_memory = true;
template <>
inline constexpr bool args_own_memory<qibrpc_a_none_t> = false;
template <>
inline constexpr bool args_own_memory<qibrpc_a_h_t> = false;
template <>
inline constexpr bool args_own_memory<qibrpc_a_dbid_t> = false;
template <>
inline constexpr bool args_own_memory<qibrpc_a_dbid2_t> = false;
template <>
inline constexpr bool args_own_memory<qibrpc_a_dbid_u32_t> = false;
template <>
inline constexpr bool args_own_memory<qibrpc_a_dbid_size_t> = false;
template <>
inline constexpr bool args_own_memory<qibrpc_a_dbid_int_t> = false;
template <>
inline constexpr bool args_own_memory<qibrpc_a_int_t> = false;
template <>
inline constexpr bool args_own_memory<qibrpc_a_int2_t> = false;
template <>
inline constexpr bool args_own_memory<qibrpc_a_sidcreds_t> = false;
template <>
inline constexpr bool args_own_memory<qibrpc_a_contact_t> = false;
template <>
inline constexpr bool args_own_memory<qibrpc_a_view_info_t> = false;
template <>
inline constexpr bool args_own_memory<qibrpc_a_dirents_t> = false;
template <>
inline constexpr bool args_own_memory<qibrpc_a_obj_dirents_t> = false;
template <>
inline constexpr bool args_own_memory<qibrpc_a_changed_t> = false;

// One row per procedure number; unserved rows have no stub.
struct proc_row {
    const char* in_text;   // "<name>() [IN]"
    const char* out_text;  // "<name>() [OUT]" (58, 81 and 82 under the entry's name)
    xdrproc_t over;
    xdrproc_t back;
    stub_fn stub;
    std::size_t args_size;
    std::size_t result_size;
    bool args_free;  // the decoded arguments need the release pass
    // Fills the result record with the refusal of a caller the open check
    // turns away (1063), without the stub.
    void (*refuse)(void* result);
};
extern const proc_row* const g_rows;  // QIBRPC_LAST_PROC + 1 rows
extern const proc_row g_no_row;
inline const proc_row& row(std::uint32_t procedure) {
    return procedure <= QIBRPC_LAST_PROC ? g_rows[procedure] : g_no_row;
}

// The connection of the request being served (null outside one, and for
// requests served without a transport).
extern const void* g_connection;

// The request's scan, as the entry left it: the cursor table takes the
// cursor (a new scan gets the lowest free slot, an ended one frees its
// slot) and the field gets the index the reply carries.  The room for a new
// slot was made when the argument decoded, so this cannot fail.
void cursor_settle(qibrpc_cursor_t* c);
// Forgets the remembered index of the request (its arguments were freed).
void cursor_forget_remembered();

// The contact type store of the connection being served.
void set_contact_type(const void* connection, std::uint32_t type);

// The served replica and the storage owner.
bool served_replica(tbs_uuid_t* replica, const char** path);
std::int32_t storage_owner();

// The hooks in force (defaults where none was given).
const qibrpc_hooks_t& hooks();

// Whether the request's caller may stop the server or skip the read checks
// of procedures 81 and 82: root of this host, or a caller on this host
// whom the kernel shows to be the storage owner.
bool caller_is_trusted();

// Procedure 58 for the calling connection: the served replica only, then
// the open check by contact type; *qibh is the handle to return (null when
// refused).
tbs_status_t register_for_client(const qibrpc_a_register_t* a, qibinfo** qibh);

}  // namespace qibrpc

// The handle table's room (for tests of its growth).
std::size_t qibrpc_known_qibhs_capacity();

// The server's own procedures 81 and 82: without the read check for a
// trusted caller, with it for any other.
tbs_status_t qib_rolemap_get_effective_acl_info_by_oid_npc(qibinfo* qibh, const tbs_oid_t* oid,
                                                           const qib_mtype_t* mtype,
                                                           qib_eacl_info_t* info,
                                                           tbs_timeval_t* time, tbs_oid_t* oid_out);
tbs_status_t qib_obj_get_rolemap_oid_npc(qibinfo* qibh, tbs_dbid_t obj, tbs_boolean_t flag,
                                         tbs_oid_t* oid);

// The stubs: one per procedure, given the decoded argument record and the
// zeroed result record, returning the result record.
#define QIBRPC_DECLARE_STUB(num, proc, xname, args_t, res_t) res_t* proc##_V2(args_t* a, res_t* r);
QIBRPC_PROCEDURES(QIBRPC_DECLARE_STUB)
#undef QIBRPC_DECLARE_STUB

// Hooks around every stub's entry call.
void qibrpc_c_call_exit_before(int procedure, const void* args, const void* result);
void qibrpc_c_call_exit_after(int procedure, const void* args, const void* result);
// After-reply hooks.
void qibrpc_c_call_postprocess(int procedure, const void* args, const void* result);
void qib_rolemap_get_effective_acl_info_srvrfreemem(int procedure, const void* args,
                                                    const void* result);
