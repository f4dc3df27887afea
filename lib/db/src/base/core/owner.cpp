// Switching the calling thread to the repository owner's effective ids and
// back.
#include "base/core/owner.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/core/handle.h"
#include "db/db.h"
#include "ks/credutl_client.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "tbs/cmsg.h"

int db_dynamic_effective_ids_switch_enabled = 0;
gid_t db_saved_root_gid = 0;

namespace {

// The switches change the calling thread's effective ids only.  The C
// library's seteuid and setegid change every thread of the process, which
// it does by signalling each other thread and waiting for it: four of them
// on every public call would cost more than the call.  The calls of a handle
// run on one thread, and what they create or open is checked against that
// thread's ids, so the other threads (signal, sync helpers) may stay root.
// -1 asks the kernel for no change, so it is refused here as the C
// library's calls refuse it.
int set_thread_egid(gid_t gid) {
    if (gid == static_cast<gid_t>(-1)) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(
        ::syscall(SYS_setresgid, static_cast<gid_t>(-1), gid, static_cast<gid_t>(-1)));
}
int set_thread_euid(uid_t uid) {
    if (uid == static_cast<uid_t>(-1)) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(
        ::syscall(SYS_setresuid, static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)));
}

void op_failed(const char* what) {
    imsg_print_shared(IMSG_ERROR, "libdb", &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED, what,
                      imsg_strerror(errno));
}

}  // namespace

int db__ctrl_take_owner_ids(int uid, int gid) {
    if (set_thread_egid(static_cast<gid_t>(gid)) != 0) {
        op_failed("setegid to qib_owner");
        return 1;
    }
    if (set_thread_euid(static_cast<uid_t>(uid)) != 0) {
        op_failed("seteuid to qib_owner");
        // Do not stay half switched.
        int saved = errno;
        if (set_thread_egid(db_saved_root_gid) != 0) { /* reported by the next switch */
        }
        errno = saved;
        return 1;
    }
    return 0;
}

void db_enable_dynamic_effective_ids_switch() {
    if (!credutl_is_root()) return;
    db_saved_root_gid = getegid();
    db_dynamic_effective_ids_switch_enabled = 1;
}

int db__ctrl_become_qib_owner(db_handle* h) {
    if (h->owner_uid == 0) return 0;
    if (getuid() != 0) pfm_assert_fail("getuid() == DB_UNIX_ROOT_UID", __FILE__, __LINE__);
    return db__ctrl_take_owner_ids(h->owner_uid, h->owner_gid);
}

int db__ctrl_return_to_root() {
    if (set_thread_euid(0) != 0) {
        op_failed("seteuid to root");
        return 1;
    }
    if (set_thread_egid(db_saved_root_gid) != 0) {
        op_failed("setegid to root");
        return 1;
    }
    return 0;
}

int db__ctrl_become_root(db_handle* h) {
    if (h->owner_uid == 0) return 0;
    return db__ctrl_return_to_root();
}
