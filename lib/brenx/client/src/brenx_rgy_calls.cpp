// Registry calls through a broker.
#include "brenx/brenx_rgy_calls.h"

#include <cstring>
#include <string>

#include "brenx/brenx_hostinfo.h"
#include "brenx/brenx_service.h"
#include "brenx_client_util.h"
#include "ks/rpc_msg.h"
#include "ks/stg.h"
#include "ks/strutl.h"
#include "tbs/status.h"

using brenx_client::null_reply_call;

namespace {

// Frees a reply when the scope ends, whether or not its call succeeded
// (a reply that failed to decode may hold what was decoded before).
class reply_free {
public:
    // The guard keeps only the pointers it is given, so the reply must outlive it: declare it
    // after the reply. Declared after brenx_lock_guard too, it is destroyed first, and the free
    // runs while the lock is still held.
    reply_free(brenx_handle* h, xdrproc_t x, void* reply) : h_(h), x_(x), reply_(reply) {}
    ~reply_free() { brenx_call_free(h_, x_, reply_); }
    reply_free(const reply_free&) = delete;
    reply_free& operator=(const reply_free&) = delete;

private:
    brenx_handle* h_;
    xdrproc_t x_;
    void* reply_;
};

// The result is a temporary. Callers take c_str() inside the call that uses it, which keeps the
// text alive until that call returns; storing the pointer for later would leave it dangling.
std::string failed_text(const char* call) {
    return std::string(call) + " call failed";
}

// A null text becomes an empty one, so a null and an empty argument give the same request. The
// cast only satisfies the char* fields of the requests: the result may be a literal or the
// caller's own string, so nothing may write through it.
char* text_arg(const char* s) {
    return const_cast<char*>(s != nullptr ? s : "");
}

// Sets the fields that the plain lookup and the three find requests share. The id and the cursor
// are copied by value and must not be null, while region is only borrowed and has to stay valid
// until the call is over. The hdr member is left as the caller initialised it.
void fill_head(brenx_registry_get_req_t* head, int db, int three, const char* region,
               const rgy_id_t* id, const rgy_svr_cursor_h_t* cursor, int max) {
    head->db = db;
    head->three = three;
    head->id = *id;
    head->region = text_arg(region);
    head->cursor = *cursor;
    head->max_wanted = max;
}

// The records of a lookup reply into the caller's elist.
tbs_status_t copy_records(const brenx_registry_get_reply_t& reply, rgy_id_t* id,
                          rgy_svr_cursor_h_t* cursor, int max, rgy_svr_entry_t* elist, int* count) {
    // Mode 1 carries its record through single and ignores count: a set pointer gives n = 1, a
    // null one n = 0. Other modes use the entries array with count as its length.
    const rgy_svr_entry_t* records = reply.mode == 1 ? reply.single : reply.entries;
    const std::uint32_t n = reply.mode == 1 ? (reply.single != nullptr ? 1u : 0u) : reply.count;
    // Checked before any output is written, so a reply that does not fit leaves id, cursor and
    // count as they were: with max 10 and n 12 the caller gets TBS_ST_ERROR and no partial list.
    // The max <= 0 test must come before the cast, since -1 would turn into a huge unsigned limit.
    // An empty reply passes even with a null elist.
    if (n > 0 && (max <= 0 || n > static_cast<std::uint32_t>(max) || elist == nullptr))
        return TBS_ST_ERROR;
    *id = reply.id;
    *cursor = reply.cursor;
    *count = static_cast<int>(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        elist[i].handle = records[i].handle;
        // The text has to be duplicated because lookup_call frees the reply as it returns. A
        // missing text is stored as an empty string, so a null here can only mean that the copy
        // failed.
        elist[i].text = stg_strdup(records[i].text != nullptr ? records[i].text : "");
        if (elist[i].text == nullptr) return TBS_ST_ENOMEM;
    }
    return TBS_STATUS_OK;
}

// The common path of the five lookups. hdr points at the header inside the request that req points
// at, so both must belong to the same object. id and cursor were already copied into the request
// by the caller, which lets the same variables receive the values from the reply.
tbs_status_t lookup_call(brenx_handle* h, rpcproc_t proc, const char* call, brenx_hdr_req_t* hdr,
                         xdrproc_t xreq, void* req, rgy_id_t* id, rgy_svr_cursor_h_t* cursor,
                         int max, rgy_svr_entry_t* elist, int* count, bool quiet_unavailable) {
    brenx_lock_guard lock;
    brenx_clnt_list_register(h);
    brenx_registry_get_reply_t reply{};
    const xdrproc_t xreply = ks_xdrproc(xdr_brenx_registry_get_reply_t);
    const enum clnt_stat cs = brenx_call(h, proc, hdr, xreq, req, xreply, &reply);
    // Set up before the first status check so that each return below frees the reply. The value of
    // copy_records is computed before the destructor runs, so the records are still there while
    // they are copied.
    reply_free freer(h, xreply, &reply);
    if (cs != RPC_SUCCESS) {
        // RPC_PROCUNAVAIL means the other side does not offer this procedure. With
        // quiet_unavailable the caller gets a status of its own for that and nothing is printed,
        // so it can turn to another lookup; other failures are still reported as TBS_ST_TIMEOUT.
        if (quiet_unavailable && cs == RPC_PROCUNAVAIL) return TBS_ST_INCOMPATIBLE;
        ks_clnt_perror(brenx_get_rpc_clnt(h), failed_text(call).c_str());
        return TBS_ST_TIMEOUT;
    }
    if (reply.hdr.status != TBS_STATUS_OK) return reply.hdr.status;
    return copy_records(reply, id, cursor, max, elist, count);
}

// A call whose reply has a body: the RPC and the reply status.
template <class Reply>
tbs_status_t body_call(brenx_handle* h, rpcproc_t proc, const char* call, brenx_hdr_req_t* hdr,
                       xdrproc_t xreq, void* req, xdrproc_t xreply, Reply* reply) {
    const enum clnt_stat cs = brenx_call(h, proc, hdr, xreq, req, xreply, reply);
    // Whatever the RPC error was, the caller sees TBS_ST_TIMEOUT; the actual cause appears only in
    // the printed message.
    if (cs != RPC_SUCCESS) {
        ks_clnt_perror(brenx_get_rpc_clnt(h), failed_text(call).c_str());
        return TBS_ST_TIMEOUT;
    }
    // The RPC went through, so this is the answer of the other side and may itself be an error.
    // The body counts only when it is TBS_STATUS_OK. Freeing the reply is left to the caller in
    // both cases.
    return reply->hdr.status;
}

// A call whose request is the header and two longs (the database and 3, or
// 3 and a selector) and whose reply has a body: take copies the body out of
// a reply of status 0 and gives the call's status.
template <class Reply, class Take>
tbs_status_t two_long_call(brenx_handle* h, rpcproc_t proc, const char* call, std::int32_t first,
                           std::int32_t second, bool_t (*xdr_reply)(XDR*, Reply*), Take take) {
    brenx_lock_guard lock;
    brenx_registry_db_req_t req{};
    // The field names fit only some callers: brenx_rgy_get_db_list passes its three as first and
    // its selector as second, so they travel in db and three. What matters is the position, not
    // the name.
    req.db = first;
    req.three = second;
    Reply reply{};
    // The typed parameter ties the decoder to Reply at compile time. After this conversion the
    // type is lost, and a mismatch between decoder and struct would no longer be noticed.
    const xdrproc_t xreply = ks_xdrproc(xdr_reply);
    const tbs_status_t st = body_call(
        h, proc, call, &req.hdr, ks_xdrproc(xdr_brenx_registry_get_id_req_t), &req, xreply, &reply);
    reply_free freer(h, xreply, &reply);
    // take runs while the reply is still alive, but freer releases it right afterwards. A take
    // function must therefore duplicate what a pointer in the reply leads to and not keep the
    // pointer.
    return st == TBS_STATUS_OK ? take(reply) : st;
}

// Serves the calls whose outcome is just a status. The lock is held until null_reply_call has
// returned, so callers must fill the request beforehand and need no lock of their own.
template <class Req>
tbs_status_t locked_null_call(brenx_handle* h, rpcproc_t proc, Req* req, xdrproc_t xreq,
                              const char* call) {
    brenx_lock_guard lock;
    return null_reply_call(h, proc, req, xreq, failed_text(call).c_str());
}

// The client and server configuration changes: 3, the code and a text.
tbs_status_t conf_call(brenx_handle* h, rpcproc_t proc,
                       bool_t (*xdr_req)(XDR*, brenx_registry_conf_req_t*), const char* call,
                       int three, int code, const char* text) {
    // Both configuration changes share this request struct and differ in the procedure and the
    // encoder, which have to be passed as a matching pair.
    brenx_registry_conf_req_t req{};
    req.three = three;
    req.code = code;
    req.text = text_arg(text);
    return locked_null_call(h, proc, &req, ks_xdrproc(xdr_req), call);
}

}  // namespace

// The id is written only when the call ends with TBS_STATUS_OK; on failure the caller's value
// stays.
tbs_status_t brenx_rgy_get_id(brenx_handle* h, int db, int three, rgy_id_t* id) {
    return two_long_call(h, BRENX_PROC_RGY_GET_ID, "brenx_rgy_get_id", db, three,
                         xdr_brenx_registry_get_id_reply_t,
                         [&](const brenx_registry_get_id_reply_t& r) {
                             *id = r.id;
                             return TBS_STATUS_OK;
                         });
}

// The three outputs are set together or not at all, and none may be null.
tbs_status_t brenx_rgy_get_dtm(brenx_handle* h, int db, int three, rgy_id_t* id, tbs_uuid_t* u3,
                               tbs_uuid_t* u4) {
    return two_long_call(h, BRENX_PROC_RGY_GET_DTM, "brenx_rgy_get_dtm", db, three,
                         xdr_brenx_registry_get_dtm_reply_t,
                         [&](const brenx_registry_get_dtm_reply_t& r) {
                             *id = r.id;
                             *u3 = r.u3;
                             *u4 = r.u4;
                             return TBS_STATUS_OK;
                         });
}

// id and cursor are both input and output: their values go into the request and are replaced from
// the reply on success. Calling again with the same variables thus sends what the last reply
// returned. Each must be initialised before the first call.
tbs_status_t brenx_rgy_get_entry(brenx_handle* h, int db, int three, const char* region,
                                 rgy_id_t* id, rgy_svr_cursor_h_t* cursor, int max,
                                 rgy_svr_entry_t* elist, int* count) {
    brenx_registry_get_req_t req{};
    fill_head(&req, db, three, region, id, cursor, max);
    return lookup_call(h, BRENX_PROC_RGY_GET, "brenx_rgy_get_entry", &req.hdr,
                       ks_xdrproc(xdr_brenx_registry_get_req_t), &req, id, cursor, max, elist,
                       count, false);
}

tbs_status_t brenx_rgy_get_pattern_entry(brenx_handle* h, int db, int three, const char* region,
                                         rgy_id_t* id, rgy_svr_cursor_h_t* cursor,
                                         const char* const* patterns, int pattern_count, int max,
                                         rgy_svr_entry_t* elist, int* count) {
    // This request is a type of its own without the shared head, so fill_head cannot be used and a
    // change to the common fields must be repeated here.
    brenx_registry_get_pattern_req_t req{};
    req.db = db;
    req.three = three;
    req.id = *id;
    req.region = text_arg(region);
    req.cursor = *cursor;
    // A null array or a count of zero or less is sent as no patterns. Without the test, a count of
    // -1 would be cast to 4294967295, and a count of 5 with a null array would make the encoder
    // read through null.
    req.pattern_count =
        pattern_count > 0 && patterns != nullptr ? static_cast<std::uint32_t>(pattern_count) : 0;
    req.patterns = const_cast<char**>(patterns);
    // Taken from the corrected count and not from the parameter, so the two counts in the request
    // always agree.
    req.pattern_count_again = static_cast<std::int32_t>(req.pattern_count);
    req.max_wanted = max;
    // The final true makes this the one lookup that returns TBS_ST_INCOMPATIBLE, without a
    // message, when the procedure is unavailable.
    return lookup_call(h, BRENX_PROC_RGY_GET_PATTERN, "brenx_rgy_get_pattern_entry", &req.hdr,
                       ks_xdrproc(xdr_brenx_registry_get_pattern_req_t), &req, id, cursor, max,
                       elist, count, true);
}

tbs_status_t brenx_rgy_findbystring_entry(brenx_handle* h, int db, int three, const char* region,
                                          const char* item, const char* key, rgy_id_t* id,
                                          rgy_svr_cursor_h_t* cursor, int max,
                                          rgy_svr_entry_t* elist, int* count) {
    brenx_registry_findbystring_req_t req{};
    fill_head(&req.head, db, three, region, id, cursor, max);
    req.item = text_arg(item);
    req.key = text_arg(key);
    // The header sits inside head here, but the encoder needs the whole request, hence the two
    // different pointers into req.
    return lookup_call(h, BRENX_PROC_RGY_FINDBYSTRING, "brenx_rgy_findbystring_entry",
                       &req.head.hdr, ks_xdrproc(xdr_brenx_registry_findbystring_req_t), &req, id,
                       cursor, max, elist, count, false);
}

tbs_status_t brenx_rgy_findbyuuid_entry(brenx_handle* h, int db, int three, const char* region,
                                        const char* item, const tbs_uuid_t* key, rgy_id_t* id,
                                        rgy_svr_cursor_h_t* cursor, int max, rgy_svr_entry_t* elist,
                                        int* count) {
    brenx_registry_findbyuuid_req_t req{};
    fill_head(&req.head, db, three, region, id, cursor, max);
    req.item = text_arg(item);
    // Copied by value, so unlike the text arguments a null key is not tolerated.
    req.key = *key;
    return lookup_call(h, BRENX_PROC_RGY_FINDBYUUID, "brenx_rgy_findbyuuid_entry", &req.head.hdr,
                       ks_xdrproc(xdr_brenx_registry_findbyuuid_req_t), &req, id, cursor, max,
                       elist, count, false);
}

tbs_status_t brenx_rgy_findbyattr_entry(brenx_handle* h, int db, int three, const char* region,
                                        const char* item, const char* text1, const char* text2,
                                        rgy_id_t* id, rgy_svr_cursor_h_t* cursor, int max,
                                        rgy_svr_entry_t* elist, int* count) {
    brenx_registry_findbyattr_req_t req{};
    fill_head(&req.head, db, three, region, id, cursor, max);
    req.item = text_arg(item);
    req.text1 = text_arg(text1);
    req.text2 = text_arg(text2);
    return lookup_call(h, BRENX_PROC_RGY_FINDBYATTR, "brenx_rgy_findbyattr_entry", &req.head.hdr,
                       ks_xdrproc(xdr_brenx_registry_findbyattr_req_t), &req, id, cursor, max,
                       elist, count, false);
}

tbs_status_t brenx_rgy_add_entry(brenx_handle* h, int db, int three, const rgy_id_t* id,
                                 const char* text) {
    brenx_registry_add_req_t req{};
    req.db = db;
    req.three = three;
    req.id = *id;
    req.text = text_arg(text);
    return locked_null_call(h, BRENX_PROC_RGY_ADD, &req, ks_xdrproc(xdr_brenx_registry_add_req_t),
                            "brenx_rgy_add_entry");
}

// The lookups hand out a handle with each record in elist; entry_handle is sent as given, without
// any check on this side.
tbs_status_t brenx_rgy_remove_entry(brenx_handle* h, int db, int three, const rgy_id_t* id,
                                    std::uint32_t entry_handle) {
    brenx_registry_remove_req_t req{};
    req.db = db;
    req.three = three;
    req.id = *id;
    req.handle = entry_handle;
    return locked_null_call(h, BRENX_PROC_RGY_REMOVE, &req,
                            ks_xdrproc(xdr_brenx_registry_remove_req_t), "brenx_rgy_remove_entry");
}

// The answer is the returned status alone: TBS_STATUS_OK or the reason for refusal or failure. A
// null password is sent as an empty one.
tbs_status_t brenx_rgy_chk_access(brenx_handle* h, int db, int three, std::int32_t uid,
                                  const char* password) {
    brenx_registry_chk_access_req_t req{};
    req.db = db;
    req.three = three;
    req.uid = uid;
    req.password = text_arg(password);
    return locked_null_call(h, BRENX_PROC_RGY_CHK_ACCESS, &req,
                            ks_xdrproc(xdr_brenx_registry_chk_access_req_t),
                            "brenx_rgy_chk_access");
}

tbs_status_t brenx_rgy_get_db_list(brenx_handle* h, int three, int selector, rgy_db_info_t* infos,
                                   int capacity, int* count) {
    return two_long_call(
        h, BRENX_PROC_RGY_GET_DB, "brenx_rgy_get_db_list", three, selector,
        xdr_brenx_registry_get_db_reply_t, [&](const brenx_registry_get_db_reply_t& r) {
            // The list is delivered whole or not at all: capacity 4 with 5 databases gives
            // TBS_ST_ERROR and leaves infos and count alone. An empty list succeeds even when
            // infos is null.
            if (r.count > 0 && (infos == nullptr || capacity <= 0 ||
                                r.count > static_cast<std::uint32_t>(capacity)))
                return TBS_ST_ERROR;
            for (std::uint32_t i = 0; i < r.count; ++i) {
                // The struct copy also brings over the reply's name pointer, which dies with the
                // reply. The next assignment must replace it.
                infos[i] = r.infos[i];
                // A name that cannot be copied stays null; the list is still good.
                infos[i].name = r.infos[i].name != nullptr ? stg_strdup(r.infos[i].name) : nullptr;
            }
            *count = static_cast<int>(r.count);
            return TBS_STATUS_OK;
        });
}

tbs_status_t brenx_rgy_clnt_conf_change(brenx_handle* h, int three, int code, const char* text) {
    return conf_call(h, BRENX_PROC_RGY_CLNT_CONF, xdr_brenx_registry_clnt_conf_req_t,
                     "brenx_rgy_clnt_conf_change", three, code, text);
}

tbs_status_t brenx_rgy_svr_conf_change(brenx_handle* h, int three, int code, const char* text) {
    return conf_call(h, BRENX_PROC_RGY_SVR_CONF, xdr_brenx_registry_svr_conf_req_t,
                     "brenx_rgy_svr_conf_change", three, code, text);
}

tbs_status_t brenx_rgy_get_backup(brenx_handle* h, int three, char** buf) {
    // buf leads to a buffer the caller already owns; the text is written into it and the pointer
    // itself does not change. The buffer must hold RGY_BACKUP_BUF_SIZE bytes, as that is the size
    // handed to the copy.
    if (buf == nullptr || *buf == nullptr) return TBS_ST_EINVAL;
    brenx_lock_guard lock;
    brenx_registry_get_backup_req_t req{};
    req.three = three;
    brenx_registry_get_backup_reply_t reply{};
    const xdrproc_t xreply = ks_xdrproc(xdr_brenx_registry_get_backup_reply_t);
    const tbs_status_t st =
        body_call(h, BRENX_PROC_RGY_GET_BACKUP, "brenx_rgy_get_backup", &req.hdr,
                  ks_xdrproc(xdr_brenx_registry_get_backup_req_t), &req, xreply, &reply);
    reply_free freer(h, xreply, &reply);
    // Must happen before freer goes out of scope. On failure the buffer keeps its old content, and
    // a reply without text yields an empty string.
    if (st == TBS_STATUS_OK) strutl_cpy_buf(*buf, text_arg(reply.text), RGY_BACKUP_BUF_SIZE);
    return st;
}

tbs_status_t brenx_rgy_set_backup(brenx_handle* h, int three, const char* text) {
    brenx_registry_set_backup_req_t req{};
    req.three = three;
    req.text = text_arg(text);
    return locked_null_call(h, BRENX_PROC_RGY_SET_BACKUP, &req,
                            ks_xdrproc(xdr_brenx_registry_set_backup_req_t),
                            "brenx_rgy_set_backup");
}
