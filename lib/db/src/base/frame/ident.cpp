// Finding the repository owner and taking its ids; the verified privileged
// caller.
#include "base/frame/ident.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/core/handle.h"
#include "base/frame/frame.h"
#include "base/core/msgs.h"
#include "ks/credutl_client.h"
#include "ks/credutl_sid.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ks/srvident.h"
#include "tbs/cmsg.h"
#include "tbs/types.h"

namespace {

// The identity reader says nothing of identity files the caller may not
// read: the file refused and the system's reason are named here.
void report_identity_refused(const std::string& storage) {
    // Reached only after server_get_ids answered EACCES. Opening the directory tells the two cases
    // apart: if it opens, the uid file is named with EACCES; if not, the directory itself is named
    // with the errno of that open.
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

int db__ctrl_set_effective_ids_from_db_dir(const char* dir, int* uid_out, int* gid_out) {
    // The parent is reached through the path itself: /stg/q/db becomes /stg/q/db/.. and is left
    // for the system to resolve. dir must not be null, since a string is built from it.
    std::string storage = std::string(dir) + "/..";
    // A length equal to TBS_PNAME_SIZE is refused too, because the terminating null needs a place;
    // the longest path accepted is one character shorter.
    if (storage.size() >= TBS_PNAME_SIZE) {
        imsg_print_shared(IMSG_ERROR, "libdb", &_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_TOO_SMALL);
        return 1;
    }
    credutl_sid_credentials_t ids{};
    const int read = server_get_ids(storage.c_str(), &ids);
    // Only EACCES gets its message here; any other failure goes straight to the return of 1.
    if (read == EACCES) report_identity_refused(storage);
    if (read != 0) return 1;
    int uid = credutl_sid_to_uid(&ids.user_sid);
    int gid = credutl_sid_to_gid(&ids.group_sid);
    // A process without privilege cannot switch, so its effective uid must already be the owner's.
    // A privileged one takes the owner's ids, except when the owner is uid 0, where no switch is
    // made.
    if (!credutl_is_privileged()) {
        if (static_cast<int>(geteuid()) != uid) {
            imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_NOT_OWNER);
            return 1;
        }
    } else if (uid != 0) {
        if (db__ctrl_take_owner_ids(uid, gid) != 0) return 1;
    }
    // Written only on success; after a return of 1 the caller's variables are untouched.
    if (uid_out != nullptr) *uid_out = uid;
    if (gid_out != nullptr) *gid_out = gid;
    return 0;
}

int db_set_effective_ids_from_db_dir(const char* dir) {
    return db__ctrl_set_effective_ids_from_db_dir(dir, nullptr, nullptr);
}

// ---- The verified privileged caller ----------------------------------------------------------

int db_verify_privileged_client(db_handle* h, const credutl_client_t* client, int* privileged) {
    return db::call(h, db::free_call("db_verify_privileged_client"), {}, [&](auto) {
        int verdict = 0;
        // A failed check clears the handle's flag, so an earlier positive verdict does not outlive
        // it, and leaves *privileged unwritten.
        if (client == nullptr || credutl_client_is_privileged(client, &verdict) != 0) {
            h->privileged_caller = 0;
            return DB_FAILED;
        }
        // A nonzero verdict is stored as 1, so the flag holds just 0 or 1.
        h->privileged_caller = verdict != 0 ? 1 : 0;
        if (privileged != nullptr) *privileged = h->privileged_caller;
        return DB_OK;
    });
}

int db_verify_privileged_process(db_handle* h, int* privileged) {
    // Tested before the frame takes the qib owner's ids: between calls a
    // switching process is root again.
    const int verdict = credutl_is_privileged() != 0 ? 1 : 0;
    return db::call(h, db::free_call("db_verify_privileged_process"), {}, [&](auto) {
        // Replaces whatever verdict the handle held. The result is DB_OK for an unprivileged
        // process as well; the answer is in the flag and *privileged.
        h->privileged_caller = verdict;
        if (privileged != nullptr) *privileged = h->privileged_caller;
        return DB_OK;
    });
}
