// Switching to the repository owner and back.
#include "base/frame/ident.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/core/handle.h"
#include "base/core/msgs.h"
#include "ks/credutl_client.h"
#include "ks/credutl_sid.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ks/srvident.h"
#include "tbs/cmsg.h"
#include "tbs/types.h"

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

// Effective gid, then uid; 0, or 1 after message 46.
int take_owner_ids(int uid, int gid) {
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

// The identity reader says nothing of identity files the caller may not
// read: the file refused and the system's reason are named here.
void report_identity_refused(const std::string& storage) {
    const std::string dir = storage + "/.identity";
    std::string path = dir + "/uid";
    int err = EACCES;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        path = dir;
        err = errno;
    } else {
        ::close(fd);
    }
    imsg_print_shared(IMSG_ERROR, "libdb", &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_ACCESS,
                      path.c_str(), imsg_strerror(err));
}

}  // namespace

void db_enable_dynamic_effective_ids_switch() {
    if (!credutl_is_root()) return;
    db_saved_root_gid = getegid();
    db_dynamic_effective_ids_switch_enabled = 1;
}

int db__ctrl_set_effective_ids_from_db_dir(const char* dir, int* uid_out, int* gid_out) {
    std::string storage = std::string(dir) + "/..";
    if (storage.size() >= TBS_PNAME_SIZE) {
        imsg_print_shared(IMSG_ERROR, "libdb", &_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_TOO_SMALL);
        return 1;
    }
    credutl_sid_credentials_t ids{};
    const int read = server_get_ids(storage.c_str(), &ids);
    if (read == EACCES) report_identity_refused(storage);
    if (read != 0) return 1;
    int uid = credutl_sid_to_uid(&ids.user_sid);
    int gid = credutl_sid_to_gid(&ids.group_sid);
    if (!credutl_is_privileged()) {
        if (static_cast<int>(geteuid()) != uid) {
            imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_NOT_OWNER);
            return 1;
        }
    } else if (uid != 0) {
        if (take_owner_ids(uid, gid) != 0) return 1;
    }
    if (uid_out != nullptr) *uid_out = uid;
    if (gid_out != nullptr) *gid_out = gid;
    return 0;
}

int db_set_effective_ids_from_db_dir(const char* dir) {
    return db__ctrl_set_effective_ids_from_db_dir(dir, nullptr, nullptr);
}

int db__ctrl_become_qib_owner(db_handle* h) {
    if (h->owner_uid == 0) return 0;
    if (getuid() != 0) pfm_assert_fail("getuid() == DB_UNIX_ROOT_UID", __FILE__, __LINE__);
    return take_owner_ids(h->owner_uid, h->owner_gid);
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
