// What the handle layer's sources share: the clock and timers behind their
// seams, message helpers, raise-inhibited blocks and the handle's strings.
#pragma once

#include <cstring>

#include <sys/time.h>

#include <cstdint>

#include "db/db.h"
#include "ks/credutl_cred.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ks/rt.h"
#include "ks/trace.h"
#include "qib/handle.h"
#include "qib/map_msgs.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"

namespace map_internal {

// The clock of the time rules, in seconds.
std::int32_t now();
// The timers of the idle close and the operation groups.
rt_event* sched_rel(rt_callback_t callback, void* arg, const struct timeval* interval);
rt_event* sched_seconds(rt_callback_t callback, void* arg, int seconds);
int unsched(rt_event* event);

// Raises held off for a scope.
class inhibit {
public:
    inhibit() { pfm_inhibit(); }
    ~inhibit() { pfm_enable(); }
    inhibit(const inhibit&) = delete;
    inhibit& operator=(const inhibit&) = delete;
};

inline bool tracing(int level, const char* subsys = MAP_SUBSYS) {
    return imsg_get_desired_verbosity() >= level && imsg_should_trace(subsys, level) != 0;
}

template <class... A>
void error(int index, A... args) {
    imsg_print(IMSG_ERROR, &_map_qib_msg_table, index, args...);
}
template <class... A>
void warning(int index, A... args) {
    imsg_print(IMSG_WARNING, &_map_qib_msg_table, index, args...);
}
// An internal error of the map table, logged to the host's error log.
template <class... A>
void int_error(const char* file, int line, int index, A... args) {
    tbs_log_int_error(MAP_SUBSYS, &_map_qib_msg_table, index, file, line, nullptr, args...);
}
// An internal error of the common types' table.
template <class... A>
void tbs_int_error(const char* file, int line, int index, A... args) {
    tbs_log_int_error(MAP_SUBSYS, &_tbs_cmsg_tbs_msg_table, index, file, line, nullptr, args...);
}
// A line without arguments goes out as a "%s" argument: it is never a
// format of its own.
template <class... A>
void trace(int level, const char* format, A... args) {
    if (!tracing(level)) return;
    if constexpr (sizeof...(A) == 0)
        imsg_print_shared(IMSG_TRACE, MAP_SUBSYS, "%s", -1, format);
    else
        imsg_print_shared(IMSG_TRACE, MAP_SUBSYS, format, -1, args...);
}

// A trace naming the qib: the name, which may take the control device and
// the registry to find, is worked out only when the line is traced.
void trace_named(int level, const char* format, qibinfo* qibh);

// Replaces a handle's string by a copy of value (null clears it); false
// when the copy could not be made (the old string stays).  The caller holds
// raises off.
bool set_string(char** field, const char* value);
// Whether two strings are equal, null equal only to null.
bool same_string(const char* a, const char* b);

// The text forms of ids, each in a buffer of its own per call site.
struct id_text {
    char buf[48];
    explicit id_text(const tbs_uuid_t* id);
    const char* c_str() const { return buf; }
};

// The entry trace "%s called" of a getter.
void called(const char* getter);
// The internal error "Invalid input arguments to "%s"." naming the getter;
// 1001.
tbs_status_t bad_args(const char* getter);

// A read transaction of a getter (area 1, intent 1, nested in any the
// caller holds), with the failure tail: the traces, a database result
// mapped and reported, the getter's own level aborted while it is open.
class read_txn {
public:
    read_txn(qibinfo* qibh, const char* getter, const char* file)
        : qibh_(qibh), getter_(getter), file_(file) {}
    ~read_txn();
    read_txn(const read_txn&) = delete;
    read_txn& operator=(const read_txn&) = delete;
    tbs_status_t start(int line);
    db_handle* dbh() const { return dbh_; }
    bool open() const { return dbh_ != nullptr; }
    tbs_status_t end(int line);
    // The failure tail for a database result (db_result >= 0) or a status.
    tbs_status_t tail(tbs_status_t st, int db_result, int line);
    // Aborts the level without the tail.
    void abort();

private:
    qibinfo* qibh_;
    const char* getter_;
    const char* file_;
    db_handle* dbh_ = nullptr;
};

// Whether ACLs apply to the current caller's reads of objects of the
// meta-type: they govern it and the caller is neither the privileged local
// user in ACL recovery mode, nor working on a replaying handle, nor the
// repository server itself outside a request.
tbs_status_t acls_apply(qibinfo* qibh, qib_mtype_t mtype, bool* apply);

// The current caller's whole credentials (owned by the caller record): a
// request's caller without credentials is the nobody identity; the process
// whose own could not be had is a failure (1001).
tbs_status_t caller_whole(credutl_whole_credentials_t* whole);
// Whether the caller works on this host and the qib's storage is here.
bool caller_and_qib_local(qibinfo* qibh);

// A permission-checked read in the whole-credential form while the
// database takes it, else (or once it refused, result 12, which stops the
// form for good on the handle) in the security-identifier form.
template <class Whole, class Sid>
int cred_read(qibinfo* qibh, const credutl_whole_credentials_t* whole, Whole whole_read,
              Sid sid_read) {
    int r = 12;
    if (qibh->wcred_support) {
        r = whole_read(whole);
        if (r == 12) qibh->wcred_support = 0;
    }
    if (r == 12) {
        credutl_sid_credentials_t sid{};
        const credutl_sid_credentials_t* p = nullptr;
        if (whole != nullptr) {
            credutl_whole_credentials_to_sid(whole, 1, &sid);
            p = &sid;
        }
        r = sid_read(p);
    }
    return r;
}

// Saves into a slot cache: every slot moves down by one, the last one
// falling out (released first), and the new entry goes first.
template <class Slot, std::size_t N>
void push_slot(Slot (&slots)[N], const Slot& entry, void (*release)(Slot*) = nullptr) {
    inhibit held;
    if (release != nullptr) release(&slots[N - 1]);
    std::memmove(&slots[1], &slots[0], sizeof slots - sizeof slots[0]);
    slots[0] = entry;
}

}  // namespace map_internal

// Cache fields of a new handle, and their release when it is freed.
void map_cache_init_handle(qibinfo* qibh);
void map_cache_free_handle(qibinfo* qibh);
// Process-wide state of the caches and the connection, as at start.
void map_cache_reset_process_state();
void map_db_reset_process_state();
void map_trans_reset_process_state();
// The idle close of the handle's database, 60 seconds ahead when it is on.
void map_db_arm_idle_close(qibinfo* qibh);
void map_db_disarm_idle_close(qibinfo* qibh);
