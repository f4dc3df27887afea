// One stub and one wrapper per procedure of the administration program,
// and the free calls of the results that pass to the caller.
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "adm/adm_client.h"
#include "adm/err_routine.h"
#include "credmap/credmap_map.h"
#include "ks/imsg.h"
#include "ks/trace.h"
#include "tbs/status.h"

namespace {

// The stub of a procedure: refuses a null client, makes the call and
// prints a failure under the procedure's name.
enum clnt_stat stub(const char* name, const char* label, u_long proc, xdrproc_t xreq, void* req,
                    CLIENT* clnt, xdrproc_t xrep, void* rep, struct timeval timeout) {
    // The message is printed through the process's current client if there is one, or with perror
    // if not. RPC_FAILED then takes the same path through send as a failed call, so a null client
    // ends in the error routine's status.
    if (clnt == nullptr) {
        admin_clnt_perror(nullptr, (std::string(name) + ":Client Handle=(nil)!").c_str());
        return RPC_FAILED;
    }
    const enum clnt_stat st =
        clnt_call(clnt, proc, xreq, static_cast<char*>(req), xrep, static_cast<char*>(rep), timeout);
    // The failure is printed here for each attempt, so a call that is retried several times prints
    // several lines.
    if (st != RPC_SUCCESS) admin_clnt_perror(clnt, label);
    return st;
}

// A null handle is passed on as a null client, which stub refuses. Wrappers can therefore build
// their request without testing the handle first.
CLIENT* client_of(admin_server_handle_t h) {
    return h != nullptr ? h->clnt : nullptr;
}

// Selects who judges a failed call. A is admin_c_stub_register_exit_error, which always returns -1
// and so allows one attempt. E is err_routine, whose return value decides whether the call is sent
// again.
enum class routine { A, E };

// Sends the call until it succeeds or the error routine stops it.  true:
// the reply is decoded and the caller copies from it and finishes it; false:
// *status holds the error routine's status and the reply is released.
template <class Req, class Rep>
bool send(enum clnt_stat (*stubfn)(Req*, CLIENT*, Rep*, struct timeval),
          bool_t (*xrep)(XDR*, Rep*), u_long proc, routine r, CLIENT* clnt, Req* req, Rep* rep,
          tbs_status_t* status) {
    // Callers may set buffer limits in the reply before sending, such as cap1 and cap2 in get_two.
    // Keeping the initial reply lets a retry start with the same limits; clearing it to zeros
    // would lose them.
    const Rep fresh = *rep;
    // Called once per request and outside the loop, so the retries of one request belong to one
    // beginning.
    if (r == routine::E) err_routine_begin();
    for (;;) {
        // The time-out is read afresh on each attempt, so a change made by admin_change_timeout
        // between attempts applies to the next one.
        const enum clnt_stat st = stubfn(req, clnt, rep, admin_timeout);
        // Success means only that a reply arrived and was decoded. The server's own verdict is in
        // rep->status, which finish returns.
        if (st == RPC_SUCCESS) return true;
        // A reply that broke off may hold part of what it decoded.
        admin_free_result(clnt, reinterpret_cast<xdrproc_t>(xrep), rep);
        *rep = fresh;
        // The value the caller gets if the error routine stops the call without storing a status.
        tbs_status_t result = TBS_ST_ERROR;
        const int rc = r == routine::E
                           ? err_routine(clnt, proc, st, &result, sizeof result)
                           : admin_c_stub_register_exit_error(clnt, st, &result, sizeof result);
        // Only -1 ends the loop; any other return value sends the same request again.
        if (rc == -1) {
            *status = result;
            return false;
        }
    }
}

// The reply's status, after the decoded reply is released.
template <class Rep>
tbs_status_t finish(CLIENT* clnt, bool_t (*xrep)(XDR*, Rep*), Rep* rep) {
    // Taken before the release, so the result does not depend on what the free pass leaves in the
    // reply. Anything the caller wants from the reply must have been copied or detached by then.
    const tbs_status_t st = rep->status;
    admin_free_result(clnt, reinterpret_cast<xdrproc_t>(xrep), rep);
    return st;
}

// An absent value leaves the caller's variable as it was, so a caller who needs to tell the
// difference must initialise it before the call.
template <class T>
void put(T* out, const adm_opt<T>& o) {
    if (out != nullptr && o.present) *out = o.value;
}

// The second member tells the server side whether the caller had a handle at all; the handle
// itself is not sent.
adm_req_head_t head_of(admin_server_handle_t h) {
    return adm_req_head_t{0, h != nullptr ? TRUE : FALSE};
}

// Times travel as 32-bit values. 2147483647 passes, while 2147483648 is refused by the callers
// with TBS_ST_EINVAL instead of wrapping to a negative time.
bool time_fits(time_t t) {
    return t >= INT32_MIN && t <= INT32_MAX;
}

// Sizes travel as 32-bit values. Where size_t is wider, 4294967296 would be cut to 0, so the
// callers refuse it before casting.
bool size_fits(std::size_t n) {
    return n <= UINT32_MAX;
}

// The request structs hold plain char pointers. The text is not duplicated, so it must stay valid
// until the wrapper returns.
char* text_arg(const char* s) {
    return const_cast<char*>(s);
}

// A counted text into the caller's buffer: the length the server gave (or
// the text's own count), never more than the text holds.
void put_chars(const adm_opt<std::uint32_t>& length, const adm_chars_t& text, std::size_t* len_out,
               char* buf) {
    const std::uint32_t n = length.present ? length.value : text.count;
    // The length is delivered even when there is no buffer, so a caller can pass a null buf and
    // still learn it.
    if (len_out != nullptr) *len_out = n;
    // The bytes are copied without a terminator. A caller who wants a C string has to add one from
    // the returned length.
    if (buf != nullptr && n > 0) std::memcpy(buf, text.text, n);
}

// Keeps the two empty cases apart: a null buffer gives -1, while a real buffer of size 0 gives 0.
std::int64_t cap_for(const char* buf, std::size_t size) {
    return buf == nullptr ? -1 : static_cast<std::int64_t>(size);
}

// Both conditions must hold, the general verbosity above 2 and tracing for this subsystem. The
// verbosity is tested first, so the second call is skipped in quiet runs.
bool tracing_free() {
    return imsg_get_desired_verbosity() > 2 && imsg_should_trace(ADM_SUBSYS, 3) != 0;
}

}  // namespace

// ---- Stubs ---------------------------------------------------------------------------------

#define ADM_STUB(wrapper, proc, number, req_t, reply_t)                                            \
    enum clnt_stat wrapper##_V1(req_t* req, CLIENT* clnt, reply_t* rep, struct timeval timeout) {  \
        return stub(#wrapper, #proc "_V1", number,                                                 \
                    reinterpret_cast<xdrproc_t>(xdr_##proc##_V1_over), req, clnt,                  \
                    reinterpret_cast<xdrproc_t>(xdr_##proc##_V1_back), rep, timeout);              \
    }

// The first name gives the stub and the null-client message, the second the XDR routines and the
// label printed on failure. They differ for adm_stg_view_create_remote and
// adm_stg_view_delete_remote. The number given here is the one sent to the server; the ADM_PROC
// constant in a wrapper goes to send, which hands it to err_routine, so the two must agree.
ADM_STUB(admin_contact_call, admin_contact_call, 1, adm_contact_req_t, adm_contact_reply_t)
ADM_STUB(adm_log_open_session_if, adm_log_open_session_if, 2, adm_log_open_session_req_t,
         adm_log_open_session_reply_t)
ADM_STUB(adm_log_close_session_if, adm_log_close_session_if, 3, adm_long_req_t, adm_status_reply_t)
ADM_STUB(adm_log_get_if, adm_log_get_if, 4, adm_log_get_req_t, adm_log_get_reply_t)
ADM_STUB(adm_log_list_if, adm_log_list_if, 5, adm_head_req_t, adm_log_list_reply_t)
ADM_STUB(adm_log_position_if, adm_log_position_if, 6, adm_log_position_req_t, adm_status_reply_t)
ADM_STUB(adm_rgy_prep_backup, adm_rgy_prep_backup, 0x14, adm_two_strings_req_t, adm_status_reply_t)
ADM_STUB(adm_rgy_undo_prep, adm_rgy_undo_prep, 0x15, adm_u_long_req_t, adm_status_reply_t)
ADM_STUB(adm_view_get_info, adm_view_get_info, 0x16, adm_view_get_info_req_t,
         adm_view_get_info_reply_t)
ADM_STUB(adm_view_vrfy_stg_path, adm_view_vrfy_stg_path, 0x17, adm_view_vrfy_stg_path_req_t,
         adm_view_vrfy_stg_path_reply_t)
ADM_STUB(adm_qib_ob_vrfy_stg_path, adm_qib_ob_vrfy_stg_path, 0x18, adm_qib_ob_vrfy_stg_path_req_t,
         adm_qib_ob_vrfy_stg_path_reply_t)
ADM_STUB(adm_vrfy_hostname_r, adm_vrfy_hostname_r, 0x19, adm_two_strings_req_t,
         adm_vrfy_hostname_r_reply_t)
ADM_STUB(adm_rinfo_list, adm_rinfo_list, 0x1a, adm_rinfo_list_req_t, adm_rinfo_list_reply_t)
ADM_STUB(adm_rinfo_open, adm_rinfo_open, 0x1b, adm_rinfo_open_req_t, adm_rinfo_open_reply_t)
ADM_STUB(adm_rinfo_get, adm_rinfo_get, 0x1c, adm_rinfo_get_req_t, adm_rinfo_get_reply_t)
ADM_STUB(adm_rinfo_close, adm_rinfo_close, 0x1d, adm_rinfo_close_req_t, adm_status_reply_t)
ADM_STUB(adm_prop_get_region_names_if, adm_prop_get_region_names_if, 0x1e, adm_prop_get_two_req_t,
         adm_prop_get_two_reply_t)
ADM_STUB(adm_prop_set_region_names_if, adm_prop_set_region_names_if, 0x1f, adm_prop_set_two_req_t,
         adm_status_reply_t)
ADM_STUB(adm_prop_get_registry_hostnames_if, adm_prop_get_registry_hostnames_if, 0x20,
         adm_prop_get_two_req_t, adm_prop_get_two_reply_t)
ADM_STUB(adm_prop_set_registry_hostnames_if, adm_prop_set_registry_hostnames_if, 0x21,
         adm_prop_set_two_req_t, adm_status_reply_t)
ADM_STUB(adm_prop_get_executables_directory_if, adm_prop_get_executables_directory_if, 0x22,
         adm_prop_get_one_req_t, adm_prop_get_one_reply_t)
ADM_STUB(adm_prop_get_automount_prefix_if, adm_prop_get_automount_prefix_if, 0x25,
         adm_prop_get_one_req_t, adm_prop_get_one_reply_t)
ADM_STUB(adm_prop_get_alternate_hostnames_if, adm_prop_get_alternate_hostnames_if, 0x26,
         adm_prop_get_one_req_t, adm_prop_get_one_reply_t)
ADM_STUB(adm_prop_get_product_versions_if, adm_prop_get_product_versions_if, 0x27,
         adm_prop_get_one_req_t, adm_prop_get_one_reply_t)
ADM_STUB(adm_prop_get_product_components_if, adm_prop_get_product_components_if, 0x28,
         adm_prop_get_one_req_t, adm_prop_get_one_reply_t)
ADM_STUB(adm_prop_check_admin_access_if, adm_prop_check_admin_access_if, 0x2b, adm_u_long_req_t,
         adm_status_reply_t)
ADM_STUB(adm_stg_view_create_remote, adm_stg_view_create_if, 0x2c, adm_stg_view_create_req_t,
         adm_stg_view_create_reply_t)
ADM_STUB(adm_stg_view_delete_remote, adm_stg_view_delete_if, 0x2d, adm_stg_view_delete_req_t,
         adm_status_reply_t)
ADM_STUB(adm_prop_get_tesk_settings_if, adm_prop_get_tesk_settings_if, 0x2f, adm_head_req_t,
         adm_prop_get_tesk_settings_reply_t)
ADM_STUB(adm_prop_set_tesk_settings_if, adm_prop_set_tesk_settings_if, 0x30,
         adm_prop_set_tesk_settings_req_t, adm_status_reply_t)
ADM_STUB(adm_stg_hostname_create_if, adm_stg_hostname_create_if, 0x33, adm_two_strings_req_t,
         adm_status_reply_t)

#undef ADM_STUB

// A call whose reply is the status alone.
#define ADM_STATUS_CALL(wrapper, proc, number, r, req)                                              \
    do {                                                                                           \
        CLIENT* clnt = client_of(h);                                                               \
        adm_status_reply_t rep{};                                                                  \
        tbs_status_t st = TBS_STATUS_OK;                                                           \
        if (!send(wrapper##_V1, xdr_##proc##_V1_back, number, routine::r, clnt, &req, &rep, &st))  \
            return st;                                                                             \
        return finish(clnt, xdr_##proc##_V1_back, &rep);                                          \
    } while (0)

// ---- Wrappers ------------------------------------------------------------------------------

tbs_status_t admin_contact_call(std::uint32_t value, std::uint32_t* out, CLIENT* clnt) {
    // This wrapper takes a CLIENT directly and has no handle. A null client is refused by stub; it
    // is not replaced by the process's current one.
    adm_contact_req_t req{0, value};
    adm_contact_reply_t rep{};
    tbs_status_t st = TBS_STATUS_OK;
    if (!send(admin_contact_call_V1, xdr_admin_contact_call_V1_back, ADM_PROC_CONTACT, routine::A,
              clnt, &req, &rep, &st))
        return st;
    // Copied before finish, which releases the decoded reply.
    put(out, rep.value);
    return finish(clnt, xdr_admin_contact_call_V1_back, &rep);
}

tbs_status_t adm_log_open_session_if(admin_server_handle_t h, const char* log,
                                     adm_log_type_t* type, adm_log_session_handle_t* session) {
    CLIENT* clnt = client_of(h);
    adm_log_open_session_req_t req{head_of(h), text_arg(log)};
    adm_log_open_session_reply_t rep{};
    tbs_status_t st = TBS_STATUS_OK;
    if (!send(adm_log_open_session_if_V1, xdr_adm_log_open_session_if_V1_back,
              ADM_PROC_LOG_OPEN_SESSION, routine::E, clnt, &req, &rep, &st))
        return st;
    // Outputs are filled from whatever the reply carries, before and regardless of the server's
    // status. A caller must check the returned status before trusting them.
    put(type, rep.type);
    put(session, rep.session);
    return finish(clnt, xdr_adm_log_open_session_if_V1_back, &rep);
}

tbs_status_t adm_log_close_session_if(admin_server_handle_t h, adm_log_session_handle_t session) {
    adm_long_req_t req{head_of(h), session};
    // The macro uses the local names h and req and returns from the function on every path, so
    // nothing may follow it.
    ADM_STATUS_CALL(adm_log_close_session_if, adm_log_close_session_if, ADM_PROC_LOG_CLOSE_SESSION,
                    E, req);
}

namespace {

// A list reply's count and array to the caller, who then owns the array.
template <class T>
void hand_over(adm_list<T>& l, int* n, T** items) {
    // The count is reported even when the caller passes no place for the array. In that case the
    // array stays in the reply and finish frees it.
    const int count = static_cast<int>(l.count);
    if (n != nullptr) *n = count;
    if (items != nullptr) {
        *items = l.items;
        // The list is emptied so that the free pass in finish does not release the array the
        // caller now owns.
        l.items = nullptr;
        l.count = 0;
        l.present = FALSE;
    }
}

}  // namespace

// On success the caller releases the entries with adm_log_get_free, passing the same n that was
// returned here.
tbs_status_t adm_log_get_if(admin_server_handle_t h, adm_log_session_handle_t session, int count,
                            adm_log_direction_t direction, int* n, adm_log_entry_t** entries) {
    CLIENT* clnt = client_of(h);
    adm_log_get_req_t req{head_of(h), session, count, direction};
    adm_log_get_reply_t rep{};
    tbs_status_t st = TBS_STATUS_OK;
    if (!send(adm_log_get_if_V1, xdr_adm_log_get_if_V1_back, ADM_PROC_LOG_GET, routine::E, clnt,
              &req, &rep, &st))
        return st;
    hand_over(rep.entries, n, entries);
    return finish(clnt, xdr_adm_log_get_if_V1_back, &rep);
}

// The array is released with adm_log_list_free and the count returned here.
tbs_status_t adm_log_list_if(admin_server_handle_t h, int* n, adm_log_t** logs) {
    CLIENT* clnt = client_of(h);
    adm_head_req_t req{head_of(h)};
    adm_log_list_reply_t rep{};
    tbs_status_t st = TBS_STATUS_OK;
    if (!send(adm_log_list_if_V1, xdr_adm_log_list_if_V1_back, ADM_PROC_LOG_LIST, routine::E, clnt,
              &req, &rep, &st))
        return st;
    hand_over(rep.logs, n, logs);
    return finish(clnt, xdr_adm_log_list_if_V1_back, &rep);
}

tbs_status_t adm_log_position_if(admin_server_handle_t h, adm_log_session_handle_t session,
                                 adm_log_location_t location, time_t when) {
    // Checked before the request is built, since the cast below would otherwise change the time
    // without notice.
    if (!time_fits(when)) return TBS_ST_EINVAL;
    adm_log_position_req_t req{head_of(h), session, location, static_cast<adm_time32_t>(when)};
    ADM_STATUS_CALL(adm_log_position_if, adm_log_position_if, ADM_PROC_LOG_POSITION, E, req);
}

// The two strings are sent in the order given, in the same request type that adm_vrfy_hostname_r
// and adm_stg_hostname_create_if use.
tbs_status_t adm_rgy_prep_backup(admin_server_handle_t h, const char* text1, const char* text2) {
    adm_two_strings_req_t req{head_of(h), text_arg(text1), text_arg(text2)};
    ADM_STATUS_CALL(adm_rgy_prep_backup, adm_rgy_prep_backup, ADM_PROC_RGY_PREP_BACKUP, E, req);
}

tbs_status_t adm_rgy_undo_prep(admin_server_handle_t h, std::uint32_t value) {
    adm_u_long_req_t req{head_of(h), value};
    ADM_STATUS_CALL(adm_rgy_undo_prep, adm_rgy_undo_prep, ADM_PROC_RGY_UNDO_PREP, E, req);
}

// Combines plain values, which are copied, with credentials and an access array, which change
// owner. The caller releases those two with adm_view_get_info_free. An output absent from the
// reply is left untouched, so zero creds and access beforehand if they will be freed
// unconditionally.
tbs_status_t adm_view_get_info(admin_server_handle_t h, const char* host, const char* path,
                               tbs_uuid_t* uuid, credutl_string_credentials_t* creds,
                               tbs_fmode_t* mode, view_access_info_vec_t* access,
                               tbs_text_mode_t* text_mode, view_info_flags_t* flags) {
    CLIENT* clnt = client_of(h);
    adm_view_get_info_req_t req{head_of(h), text_arg(host), text_arg(path)};
    adm_view_get_info_reply_t rep{};
    tbs_status_t st = TBS_STATUS_OK;
    if (!send(adm_view_get_info_V1, xdr_adm_view_get_info_V1_back, ADM_PROC_VIEW_GET_INFO,
              routine::A, clnt, &req, &rep, &st))
        return st;
    put(uuid, rep.uuid);
    put(mode, rep.mode);
    put(text_mode, rep.text_mode);
    put(flags, rep.flags);
    // The credentials' texts and the access array go to the caller.
    if (creds != nullptr && rep.creds.present) {
        *creds = rep.creds.value;
        // The struct copy took over the pointers. Clearing the reply's side leaves one owner;
        // otherwise finish would free strings that the caller now holds.
        std::memset(&rep.creds.value, 0, sizeof rep.creds.value);
        rep.creds.present = FALSE;
    }
    if (access != nullptr && rep.access.present) {
        *access = rep.access.value;
        // The same transfer for the access array. If the caller passed null, the array stays in
        // the reply and is freed by finish.
        std::memset(&rep.access.value, 0, sizeof rep.access.value);
        rep.access.present = FALSE;
    }
    return finish(clnt, xdr_adm_view_get_info_V1_back, &rep);
}

tbs_status_t adm_view_vrfy_stg_path(admin_server_handle_t h, const char* host, const char* path,
                                    const tbs_uuid_t* expected, view_stg_path_status_t* verdict,
                                    tbs_uuid_t* found) {
    CLIENT* clnt = client_of(h);
    adm_view_vrfy_stg_path_req_t req{head_of(h), text_arg(host), text_arg(path), {}};
    // A null expected leaves the member marked absent, which is different from sending a zero
    // UUID.
    if (expected != nullptr) req.uuid = {TRUE, *expected};
    adm_view_vrfy_stg_path_reply_t rep{};
    tbs_status_t st = TBS_STATUS_OK;
    if (!send(adm_view_vrfy_stg_path_V1, xdr_adm_view_vrfy_stg_path_V1_back,
              ADM_PROC_VIEW_VRFY_STG_PATH, routine::A, clnt, &req, &rep, &st))
        return st;
    // Written out instead of using put, because the reply's member has another type than
    // view_stg_path_status_t and needs the cast.
    if (verdict != nullptr && rep.verdict.present)
        *verdict = static_cast<view_stg_path_status_t>(rep.verdict.value);
    put(found, rep.uuid);
    return finish(clnt, xdr_adm_view_vrfy_stg_path_V1_back, &rep);
}

tbs_status_t adm_qib_ob_vrfy_stg_path(admin_server_handle_t h, const char* host, const char* path,
                                      const tbs_oid_t* oid, const tbs_uuid_t* uuid,
                                      qib_stg_path_status_t* verdict, tbs_oid_t* found_oid,
                                      tbs_uuid_t* found_uuid) {
    CLIENT* clnt = client_of(h);
    adm_qib_ob_vrfy_stg_path_req_t req{head_of(h), text_arg(host), text_arg(path), {}, {}};
    // The object and the UUID are independent: either, both or neither may be sent, and a null
    // pointer leaves its member absent.
    if (oid != nullptr) req.oid = {TRUE, *oid};
    if (uuid != nullptr) req.uuid = {TRUE, *uuid};
    adm_qib_ob_vrfy_stg_path_reply_t rep{};
    tbs_status_t st = TBS_STATUS_OK;
    if (!send(adm_qib_ob_vrfy_stg_path_V1, xdr_adm_qib_ob_vrfy_stg_path_V1_back,
              ADM_PROC_QIB_OB_VRFY_STG_PATH, routine::A, clnt, &req, &rep, &st))
        return st;
    put(verdict, rep.verdict);
    put(found_oid, rep.oid);
    put(found_uuid, rep.uuid);
    return finish(clnt, xdr_adm_qib_ob_vrfy_stg_path_V1_back, &rep);
}

tbs_status_t adm_vrfy_hostname_r(admin_server_handle_t h, const char* text1, const char* text2,
                                 adm_hostname_status_t* verdict) {
    CLIENT* clnt = client_of(h);
    adm_two_strings_req_t req{head_of(h), text_arg(text1), text_arg(text2)};
    adm_vrfy_hostname_r_reply_t rep{};
    tbs_status_t st = TBS_STATUS_OK;
    // Uses routine A, so a failed connection is reported after a single attempt.
    if (!send(adm_vrfy_hostname_r_V1, xdr_adm_vrfy_hostname_r_V1_back, ADM_PROC_VRFY_HOSTNAME_R,
              routine::A, clnt, &req, &rep, &st))
        return st;
    put(verdict, rep.verdict);
    return finish(clnt, xdr_adm_vrfy_hostname_r_V1_back, &rep);
}

tbs_status_t adm_rinfo_list(admin_server_handle_t h, const char* path, const tbs_uuid_t* kind,
                            const tbs_uuid_t* view, int* n, adm_time32_t** times) {
    CLIENT* clnt = client_of(h);
    // Here a null kind or view is sent as a zero UUID. The request has no absent state for them,
    // unlike the optional members in adm_view_vrfy_stg_path.
    adm_rinfo_list_req_t req{head_of(h), text_arg(path), kind != nullptr ? *kind : tbs_uuid_t{},
                             view != nullptr ? *view : tbs_uuid_t{}};
    adm_rinfo_list_reply_t rep{};
    tbs_status_t st = TBS_STATUS_OK;
    if (!send(adm_rinfo_list_V1, xdr_adm_rinfo_list_V1_back, ADM_PROC_RINFO_LIST, routine::A, clnt,
              &req, &rep, &st))
        return st;
    // The caller gets the array of times and releases it with adm_rinfo_list_free.
    hand_over(rep.times, n, times);
    return finish(clnt, xdr_adm_rinfo_list_V1_back, &rep);
}

tbs_status_t adm_rinfo_open(admin_server_handle_t h, const char* path, const tbs_uuid_t* kind,
                            const tbs_uuid_t* view, time_t when, adm_rinfo_remote_h_t* handle) {
    // Refused before any call is made, so *handle is untouched when the time does not fit.
    if (!time_fits(when)) return TBS_ST_EINVAL;
    CLIENT* clnt = client_of(h);
    adm_rinfo_open_req_t req{head_of(h), text_arg(path), kind != nullptr ? *kind : tbs_uuid_t{},
                             view != nullptr ? *view : tbs_uuid_t{},
                             static_cast<adm_time32_t>(when)};
    adm_rinfo_open_reply_t rep{};
    tbs_status_t st = TBS_STATUS_OK;
    if (!send(adm_rinfo_open_V1, xdr_adm_rinfo_open_V1_back, ADM_PROC_RINFO_OPEN, routine::A, clnt,
              &req, &rep, &st))
        return st;
    // The handle returned is what adm_rinfo_get and adm_rinfo_close take. If the reply lacks it,
    // the caller's variable keeps its old value.
    put(handle, rep.handle);
    return finish(clnt, xdr_adm_rinfo_open_V1_back, &rep);
}

tbs_status_t adm_rinfo_get(admin_server_handle_t h, adm_rinfo_remote_h_t handle, int count,
                           int* n, adm_rinfo_record_t** records) {
    CLIENT* clnt = client_of(h);
    adm_rinfo_get_req_t req{head_of(h), handle, count};
    adm_rinfo_get_reply_t rep{};
    tbs_status_t st = TBS_STATUS_OK;
    if (!send(adm_rinfo_get_V1, xdr_adm_rinfo_get_V1_back, ADM_PROC_RINFO_GET, routine::A, clnt,
              &req, &rep, &st))
        return st;
    // The records pass to the caller, who releases them with adm_rinfo_get_free. The number
    // returned in n, not the count asked for, is the one to pass there.
    hand_over(rep.records, n, records);
    return finish(clnt, xdr_adm_rinfo_get_V1_back, &rep);
}

tbs_status_t adm_rinfo_close(admin_server_handle_t h, adm_rinfo_remote_h_t handle) {
    adm_rinfo_close_req_t req{head_of(h), handle};
    ADM_STATUS_CALL(adm_rinfo_close, adm_rinfo_close, ADM_PROC_RINFO_CLOSE, A, req);
}

namespace {

using get_two_stub = enum clnt_stat (*)(adm_prop_get_two_req_t*, CLIENT*,
                                        adm_prop_get_two_reply_t*, struct timeval);
using get_two_back = bool_t (*)(XDR*, adm_prop_get_two_reply_t*);

// Common body of the calls that read two texts. The caller's sizes go to the server as 32-bit
// values and also limit the decoding on this side.
tbs_status_t get_two(get_two_stub stubfn, get_two_back back, u_long proc,
                     admin_server_handle_t h, std::size_t size1, std::size_t size2,
                     std::size_t* bound1, std::size_t* bound2, std::size_t* length1,
                     std::size_t* length2, char* buf1, char* buf2) {
    if (!size_fits(size1) || !size_fits(size2)) return TBS_ST_EINVAL;
    CLIENT* clnt = client_of(h);
    adm_prop_get_two_req_t req{head_of(h), static_cast<std::uint32_t>(size1),
                               static_cast<std::uint32_t>(size2)};
    adm_prop_get_two_reply_t rep{};
    // Set before send, because the limits must be in the reply when the decoder runs. send
    // restores them before each retry.
    rep.cap1 = cap_for(buf1, size1);
    rep.cap2 = cap_for(buf2, size2);
    tbs_status_t st = TBS_STATUS_OK;
    if (!send(stubfn, back, proc, routine::E, clnt, &req, &rep, &st)) return st;
    // The bounds are plain members and are written whenever a reply arrives, while the lengths
    // depend on what the reply marks as present.
    if (bound1 != nullptr) *bound1 = rep.bound1;
    if (bound2 != nullptr) *bound2 = rep.bound2;
    // Each text is handled on its own, so a caller may pass a null buffer for one and still
    // receive the other.
    put_chars(rep.length1, rep.text1, length1, buf1);
    put_chars(rep.length2, rep.text2, length2, buf2);
    return finish(clnt, back, &rep);
}

using set_two_stub = enum clnt_stat (*)(adm_prop_set_two_req_t*, CLIENT*, adm_status_reply_t*,
                                        struct timeval);

// Common body of the calls that write two texts. Lengths come from the caller and are not
// measured, so the texts need no terminator and may contain zero bytes.
tbs_status_t set_two(set_two_stub stubfn, bool_t (*back)(XDR*, adm_status_reply_t*), u_long proc,
                     admin_server_handle_t h, std::size_t length1, std::size_t length2,
                     const char* text1, const char* text2) {
    // A null text is accepted only with length 0; a positive length without a text would make the
    // encoder read from a null pointer.
    if (!size_fits(length1) || !size_fits(length2) || (length1 > 0 && text1 == nullptr) ||
        (length2 > 0 && text2 == nullptr))
        return TBS_ST_EINVAL;
    CLIENT* clnt = client_of(h);
    const auto n1 = static_cast<std::uint32_t>(length1);
    const auto n2 = static_cast<std::uint32_t>(length2);
    // Each length is sent twice, once on its own and once as the count of its text. For a
    // five-byte first text the request holds n1 = 5 and the pair {5, text1}; both come from the
    // same variable and cannot disagree.
    adm_prop_set_two_req_t req{head_of(h), n1, n2, {n1, text_arg(text1)}, {n2, text_arg(text2)}};
    adm_status_reply_t rep{};
    tbs_status_t st = TBS_STATUS_OK;
    if (!send(stubfn, back, proc, routine::E, clnt, &req, &rep, &st)) return st;
    return finish(clnt, back, &rep);
}

using get_one_stub = enum clnt_stat (*)(adm_prop_get_one_req_t*, CLIENT*,
                                        adm_prop_get_one_reply_t*, struct timeval);

// The one-text form of get_two, with the same rules for size, buffer limit and outputs.
tbs_status_t get_one(get_one_stub stubfn, bool_t (*back)(XDR*, adm_prop_get_one_reply_t*),
                     u_long proc, admin_server_handle_t h, std::size_t size, std::size_t* bound,
                     std::size_t* length, char* buf) {
    if (!size_fits(size)) return TBS_ST_EINVAL;
    CLIENT* clnt = client_of(h);
    adm_prop_get_one_req_t req{head_of(h), static_cast<std::uint32_t>(size)};
    adm_prop_get_one_reply_t rep{};
    // A null buf is marked with -1, which lets the call be made for the bound and length alone.
    rep.cap = cap_for(buf, size);
    tbs_status_t st = TBS_STATUS_OK;
    if (!send(stubfn, back, proc, routine::E, clnt, &req, &rep, &st)) return st;
    if (bound != nullptr) *bound = rep.bound;
    put_chars(rep.length, rep.text, length, buf);
    return finish(clnt, back, &rep);
}

}  // namespace

tbs_status_t adm_prop_get_region_names_if(admin_server_handle_t h, std::size_t size1,
                                          std::size_t size2, std::size_t* bound1,
                                          std::size_t* bound2, std::size_t* length1,
                                          std::size_t* length2, char* buf1, char* buf2) {
    // The stub, its decoder and the procedure constant must belong to the same procedure; the
    // types do not catch a mix-up, because the hostname call uses the same ones.
    return get_two(adm_prop_get_region_names_if_V1, xdr_adm_prop_get_region_names_if_V1_back,
                   ADM_PROC_PROP_GET_REGION_NAMES, h, size1, size2, bound1, bound2, length1,
                   length2, buf1, buf2);
}

tbs_status_t adm_prop_set_region_names_if(admin_server_handle_t h, std::size_t length1,
                                          std::size_t length2, const char* text1,
                                          const char* text2) {
    // The lengths precede the texts in the argument list, and each length pairs with the text of
    // the same number.
    return set_two(adm_prop_set_region_names_if_V1, xdr_adm_prop_set_region_names_if_V1_back,
                   ADM_PROC_PROP_SET_REGION_NAMES, h, length1, length2, text1, text2);
}

tbs_status_t adm_prop_get_registry_hostnames_if(admin_server_handle_t h, std::size_t size1,
                                                std::size_t size2, std::size_t* bound1,
                                                std::size_t* bound2, std::size_t* length1,
                                                std::size_t* length2, char* buf1, char* buf2) {
    return get_two(adm_prop_get_registry_hostnames_if_V1,
                   xdr_adm_prop_get_registry_hostnames_if_V1_back,
                   ADM_PROC_PROP_GET_REGISTRY_HOSTNAMES, h, size1, size2, bound1, bound2, length1,
                   length2, buf1, buf2);
}

tbs_status_t adm_prop_set_registry_hostnames_if(admin_server_handle_t h, std::size_t length1,
                                                std::size_t length2, const char* text1,
                                                const char* text2) {
    return set_two(adm_prop_set_registry_hostnames_if_V1,
                   xdr_adm_prop_set_registry_hostnames_if_V1_back,
                   ADM_PROC_PROP_SET_REGISTRY_HOSTNAMES, h, length1, length2, text1, text2);
}

// The names of the stub and the decoder are pasted from the wrapper's own name, so this form suits
// only procedures whose ADM_STUB line uses one name for both.
#define ADM_GET_ONE(wrapper, number)                                                               \
    tbs_status_t wrapper(admin_server_handle_t h, std::size_t size, std::size_t* bound,            \
                         std::size_t* length, char* buf) {                                         \
        return get_one(wrapper##_V1, xdr_##wrapper##_V1_back, number, h, size, bound, length,      \
                       buf);                                                                       \
    }

// Each line defines one public function. A procedure added here also needs its ADM_STUB line with
// the matching number.
ADM_GET_ONE(adm_prop_get_executables_directory_if, ADM_PROC_PROP_GET_EXECUTABLES_DIRECTORY)
ADM_GET_ONE(adm_prop_get_automount_prefix_if, ADM_PROC_PROP_GET_AUTOMOUNT_PREFIX)
ADM_GET_ONE(adm_prop_get_alternate_hostnames_if, ADM_PROC_PROP_GET_ALTERNATE_HOSTNAMES)
ADM_GET_ONE(adm_prop_get_product_versions_if, ADM_PROC_PROP_GET_PRODUCT_VERSIONS)
ADM_GET_ONE(adm_prop_get_product_components_if, ADM_PROC_PROP_GET_PRODUCT_COMPONENTS)

#undef ADM_GET_ONE

tbs_status_t adm_prop_check_admin_access_if(admin_server_handle_t h, std::uint32_t value) {
    // The value goes out unchanged, and the answer is only the returned status.
    adm_u_long_req_t req{head_of(h), value};
    ADM_STATUS_CALL(adm_prop_check_admin_access_if, adm_prop_check_admin_access_if,
                    ADM_PROC_PROP_CHECK_ADMIN_ACCESS, E, req);
}

tbs_status_t adm_stg_view_create_remote(admin_server_handle_t h, const tbs_uuid_t* uuid1,
                                        const char* text1, const credutl_sid_credentials_t* creds,
                                        const tbs_uuid_t* uuid2, const char* text2,
                                        tbs_fmode_t mode, const char* text3, std::size_t size,
                                        std::size_t* out_size, char* buf) {
    // Tested first, because the size is later cut to 32 bits for the request.
    if (!size_fits(size)) return TBS_ST_EINVAL;
    CLIENT* clnt = client_of(h);
    // Starts out zeroed, so a UUID that the caller leaves null stays marked absent.
    adm_stg_view_create_req_t req{};
    req.head = head_of(h);
    if (uuid1 != nullptr) req.uuid1 = {TRUE, *uuid1};
    req.text1 = text_arg(text1);
    // Sent as given, without mapping. adm_stg_view_create_if is the front end that first turns
    // local credentials into remote ones.
    req.creds = const_cast<credutl_sid_credentials_t*>(creds);
    if (uuid2 != nullptr) req.uuid2 = {TRUE, *uuid2};
    req.text2 = text_arg(text2);
    req.mode = mode;
    req.text3 = text_arg(text3);
    req.size = static_cast<std::uint32_t>(size);
    adm_stg_view_create_reply_t rep{};
    // Gives the decoder the buffer's size before the call, as in get_two.
    rep.cap = cap_for(buf, size);
    tbs_status_t st = TBS_STATUS_OK;
    if (!send(adm_stg_view_create_remote_V1, xdr_adm_stg_view_create_if_V1_back,
              ADM_PROC_STG_VIEW_CREATE, routine::A, clnt, &req, &rep, &st))
        return st;
    // This is the size the server reported, not the length of the text copied below.
    if (out_size != nullptr) *out_size = rep.size;
    if (buf != nullptr) {
        // The decoder held the text to the buffer's size.
        const char* text = rep.text != nullptr ? rep.text : "";
        // The terminator is copied as well, unlike in put_chars, so buf holds a C string.
        std::memcpy(buf, text, std::strlen(text) + 1);
    }
    return finish(clnt, xdr_adm_stg_view_create_if_V1_back, &rep);
}

tbs_status_t adm_stg_view_delete_remote(admin_server_handle_t h,
                                        const credutl_sid_credentials_t* creds,
                                        const tbs_uuid_t* uuid, const char* path) {
    // The empty braces leave the UUID absent until the next statement fills it in.
    adm_stg_view_delete_req_t req{head_of(h), const_cast<credutl_sid_credentials_t*>(creds), {},
                                  text_arg(path)};
    if (uuid != nullptr) req.uuid = {TRUE, *uuid};
    // The stub carries the remote name while the XDR routines carry the _if name, which is why
    // this macro takes two names.
    ADM_STATUS_CALL(adm_stg_view_delete_remote, adm_stg_view_delete_if, ADM_PROC_STG_VIEW_DELETE, A,
                    req);
}

tbs_status_t adm_prop_get_tesk_settings_if(admin_server_handle_t h, std::uint32_t* word,
                                           adm_prop_tesk_settings_t* settings) {
    CLIENT* clnt = client_of(h);
    adm_head_req_t req{head_of(h)};
    adm_prop_get_tesk_settings_reply_t rep{};
    tbs_status_t st = TBS_STATUS_OK;
    if (!send(adm_prop_get_tesk_settings_if_V1, xdr_adm_prop_get_tesk_settings_if_V1_back,
              ADM_PROC_PROP_GET_TESK_SETTINGS, routine::E, clnt, &req, &rep, &st))
        return st;
    // The word and the settings are optional separately; one may arrive while the other leaves its
    // output unchanged.
    put(word, rep.word);
    put(settings, rep.settings);
    return finish(clnt, xdr_adm_prop_get_tesk_settings_if_V1_back, &rep);
}

tbs_status_t adm_prop_set_tesk_settings_if(admin_server_handle_t h, std::uint32_t word,
                                           const adm_prop_tesk_settings_t* settings) {
    adm_prop_set_tesk_settings_req_t req{head_of(h), word, {}};
    // With null settings only the word is sent and the settings are marked absent.
    if (settings != nullptr) req.settings = {TRUE, *settings};
    ADM_STATUS_CALL(adm_prop_set_tesk_settings_if, adm_prop_set_tesk_settings_if,
                    ADM_PROC_PROP_SET_TESK_SETTINGS, E, req);
}

tbs_status_t adm_stg_hostname_create_if(admin_server_handle_t h, const char* text1,
                                        const char* text2) {
    adm_two_strings_req_t req{head_of(h), text_arg(text1), text_arg(text2)};
    // Runs under routine A, so it is not repeated after a failure whose outcome on the server is
    // unknown.
    ADM_STATUS_CALL(adm_stg_hostname_create_if, adm_stg_hostname_create_if,
                    ADM_PROC_STG_HOSTNAME_CREATE, A, req);
}

#undef ADM_STATUS_CALL

// ---- Credential front ends -----------------------------------------------------------------

tbs_status_t adm_stg_view_create_if(admin_server_handle_t h, const tbs_uuid_t* uuid1,
                                    const char* text1, const credutl_sid_credentials_t* local,
                                    const tbs_uuid_t* uuid2, const char* text2, tbs_fmode_t mode,
                                    const char* text3, std::size_t size, std::size_t* out_size,
                                    char* buf) {
    // A handle is required here, as h->host is read to map the credentials. In the plain wrappers
    // a null handle gets as far as stub instead.
    if (h == nullptr || local == nullptr) return TBS_ST_EINVAL;
    credutl_sid_credentials_t remote{};
    // The mapping happens before anything is sent; if it fails, its status is returned and the
    // server is not contacted.
    const tbs_status_t st = credmap_local_to_remote_with_check(local, h->host, &remote);
    if (st != TBS_STATUS_OK) return st;
    // remote lives on this stack frame, which is enough because the call is complete when the
    // wrapper returns.
    return adm_stg_view_create_remote(h, uuid1, text1, &remote, uuid2, text2, mode, text3, size,
                                      out_size, buf);
}

tbs_status_t adm_stg_view_delete_if(admin_server_handle_t h,
                                    const credutl_sid_credentials_t* local, const tbs_uuid_t* uuid,
                                    const char* path) {
    // The same precondition as for creating: the handle supplies the host name for the mapping.
    if (h == nullptr || local == nullptr) return TBS_ST_EINVAL;
    credutl_sid_credentials_t remote{};
    const tbs_status_t st = credmap_local_to_remote_with_check(local, h->host, &remote);
    if (st != TBS_STATUS_OK) return st;
    // Only the mapped credentials go to the server; the local ones serve as the input of the
    // mapping.
    return adm_stg_view_delete_remote(h, &remote, uuid, path);
}

// ---- Free calls ----------------------------------------------------------------------------

namespace {

void trace_entering(const char* name) {
    // The tests run before the message is formatted, so a free call costs little when tracing is
    // off.
    if (tracing_free())
        imsg_print(IMSG_TRACE, &_adm_adm_msg_table, ADM_MSG_ENTERING, name);
}

// Runs the reply routine's free pass over a reply that holds the caller's
// list, so that its array and strings are released as they were decoded.
template <class Rep, class T>
tbs_status_t free_list(admin_server_handle_t h, bool_t (*back)(XDR*, Rep*),
                       adm_list<T> Rep::*list, int n, T** items) {
    // A null array has nothing to release and counts as success, so freeing the same variable
    // twice does no harm.
    if (items == nullptr || *items == nullptr) return TBS_STATUS_OK;
    Rep rep{};
    adm_list<T>& l = rep.*list;
    // The reply is rebuilt as the decoder would have left it, since the free pass follows these
    // members. n must be the number that came with the array.
    l.n = {TRUE, n};
    l.present = TRUE;
    // A negative n becomes 0 instead of a huge unsigned count: 3 gives 3, while -1 gives 0 and not
    // 4294967295.
    l.count = n < 0 ? 0 : static_cast<std::uint32_t>(n);
    l.items = *items;
    *items = nullptr;
    // A null handle still works: admin_free_result then uses the process's current client, or
    // xdr_free when there is none.
    admin_free_result(client_of(h), reinterpret_cast<xdrproc_t>(back), &rep);
    return TBS_STATUS_OK;
}

}  // namespace

tbs_status_t adm_view_get_info_free(admin_server_handle_t h, credutl_string_credentials_t* creds,
                                    view_access_info_vec_t* access) {
    trace_entering("adm_view_get_info_free");
    adm_view_get_info_reply_t rep{};
    if (creds != nullptr) {
        // The caller's pointers move into a temporary reply marked as present, and the caller's
        // struct is zeroed, so a second call finds no pointers left to free.
        rep.creds = {TRUE, *creds};
        std::memset(creds, 0, sizeof *creds);
    }
    if (access != nullptr) {
        // Handled apart from the credentials, so a caller may release either one and pass null for
        // the other.
        rep.access = {TRUE, *access};
        std::memset(access, 0, sizeof *access);
    }
    // Reached even when both arguments are null; the reply then has nothing marked present.
    admin_free_result(client_of(h), reinterpret_cast<xdrproc_t>(xdr_adm_view_get_info_V1_back),
                      &rep);
    return TBS_STATUS_OK;
}

tbs_status_t adm_rinfo_list_free(admin_server_handle_t h, int n, adm_time32_t** times) {
    trace_entering("adm_rinfo_list_free");
    // The member pointer tells free_list which list of the reply to fill, so the decoder and the
    // member must come from the same procedure.
    return free_list(h, xdr_adm_rinfo_list_V1_back, &adm_rinfo_list_reply_t::times, n, times);
}

tbs_status_t adm_rinfo_get_free(admin_server_handle_t h, int n, adm_rinfo_record_t** records) {
    trace_entering("adm_rinfo_get_free");
    // The decoder is the one adm_rinfo_get used, so records are released by the same routine that
    // allocated them.
    return free_list(h, xdr_adm_rinfo_get_V1_back, &adm_rinfo_get_reply_t::records, n, records);
}

tbs_status_t adm_log_get_free(admin_server_handle_t h, int n, adm_log_entry_t** entries) {
    // The two log calls go straight to free_list and write no trace line, unlike the free calls
    // above.
    return free_list(h, xdr_adm_log_get_if_V1_back, &adm_log_get_reply_t::entries, n, entries);
}

tbs_status_t adm_log_list_free(admin_server_handle_t h, int n, adm_log_t** logs) {
    // Sets *logs to null on return, as free_list does for each list it is given.
    return free_list(h, xdr_adm_log_list_if_V1_back, &adm_log_list_reply_t::logs, n, logs);
}
