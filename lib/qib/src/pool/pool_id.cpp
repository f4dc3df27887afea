// The refresh of a pool's identity file "pool_id": the file there read and
// compared with the pool object, a new one written beside it through the
// storage server (or the file-transfer service when the storage lies
// elsewhere), flushed, write-protected and renamed into place, the old one
// kept aside until the new one has its name.
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ks/fileutl.h"
#include "ks/pfm.h"
#include "pool/pool_internal.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_modes.h"
#include "qib/map_pool_id.h"
#include "qib/map_priv.h"
#include "qib/qib_xfer.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"

using namespace pool_int;

namespace {

constexpr const char* ID_FILE = "pool_id";
constexpr const char* ID_NEW = "pool_id.tmp";

// A local folder of the refresh's own for a fetched "pool_id", removed with
// what it holds.
struct local_dir {
    std::string path;
    // An empty path means no folder was made, so nothing is removed. The file goes first because
    // rmdir takes only an empty directory.
    ~local_dir() {
        if (path.empty()) return;
        ::unlink((path + "/" + ID_FILE).c_str());
        ::rmdir(path.c_str());
    }
};

struct local_file {
    std::string path;
    ~local_file() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

// The path is stored in d only once mkdtemp has made the folder, so after a failure the destructor
// of d finds it empty and touches nothing. mkdtemp writes the final name over the six X's in tmpl
// itself.
tbs_status_t make_local_dir(local_dir* d) {
    char tmp[1024];
    std::size_t len = 0;
    if (fileutl_get_tmpdir(nullptr, tmp, sizeof tmp, &len) != 0) return TBS_ST_ENAMETOOLONG;
    std::string tmpl = join(tmp, "qibxferXXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) {
        // errno is saved at once, since the printing that follows may change it before it is
        // turned into a status.
        const int e = errno;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_CREATE_FILE,
                   "TEMP<qibxfer>", std::strerror(e));
        return tbs_errno2status(e);
    }
    d->path = tmpl;
    return TBS_STATUS_OK;
}

}  // namespace

// With force 0 a file naming another pool ends the refresh with TBS_ST_ERROR; otherwise it is
// replaced. quiet drops only the message about that mismatch, never the status. The call is
// refused inside a transaction, because the renames and deletes made here would not be undone with
// it.
tbs_status_t pool_refresh_id_info(qibinfo* qibh, tbs_dbid_t pool, int force, int quiet) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (in_transaction(qibh, "pool_refresh_id_info", __LINE__)) return TBS_ST_ERROR;
    int remote = 0;
    if ((st = map_use_zephfs(qibh, &remote)) != TBS_STATUS_OK) return st;

    // The file there, and what it says.
    std::string id_path;  // storage-relative (remote) or full (local)
    st = remote != 0 ? stg_path(qibh, pool, ID_FILE, &id_path)
                     : full_path(qibh, pool, ID_FILE, &id_path);
    if (st != TBS_STATUS_OK) return st;
    bool existed = false;
    {
        // Declared in this inner block so that the fetched copy and its folder are gone, on an
        // early return too, before the new file is begun.
        local_dir fetched;
        std::string read_dir;
        if (remote != 0) {
            tbs_fstat_db_t fs{};
            st = qib_xfer_get_fstat(qibh, id_path.c_str(), 0, &fs);
            // TBS_ST_ENOENT is an ordinary answer here: it leaves existed false, and the
            // comparison below is skipped.
            if (st != TBS_STATUS_OK && st != TBS_ST_ENOENT) return st;
            existed = st == TBS_STATUS_OK;
            if (existed) {
                if ((st = make_local_dir(&fetched)) != TBS_STATUS_OK) return st;
                std::string local = fetched.path + "/" + ID_FILE;
                char buf[1024];
                std::snprintf(buf, sizeof buf, "%s", local.c_str());
                if ((st = qib_xfer_recvfile(qibh, id_path.c_str(), sizeof buf, buf, nullptr)) !=
                    TBS_STATUS_OK)
                    return st;
                read_dir = fetched.path;
            }
        } else {
            existed = ::access(id_path.c_str(), F_OK) == 0;
            // map_get_pool_stg_id_info is given the directory and not the file, so the leaf is cut
            // off: "/s/p/pool_id" gives "/s/p".
            read_dir = id_path.substr(0, id_path.rfind('/'));
        }
        if (existed) {
            map_pool_stg_id_info_t info{};
            tbs_status_t opened = TBS_STATUS_OK;
            if ((st = map_get_pool_stg_id_info(qibh, read_dir.c_str(), &info, &opened)) !=
                TBS_STATUS_OK)
                return st;
            // The second status is checked apart from the call's own, and it ends the refresh even
            // with force set.
            if (opened != TBS_STATUS_OK) return opened;
            tbs_oid_t oid{};
            if ((st = map_obj_get_oid(qibh, pool, &oid)) != TBS_STATUS_OK) return st;
            if (tbs_oid_eq(&oid, &info.pool_oid) == 0) {
                if (quiet == 0)
                    imsg_print(force != 0 ? IMSG_WARNING : IMSG_ERROR, &_pool_qib_msg_table,
                               POOL_MSG_ID_INCORRECT, id_path.c_str());
                if (force == 0) return TBS_ST_ERROR;
            }
        }
    }

    // The new file beside it, owned by the qib's owner.
    credutl_sid_credentials_t owner{};
    if ((st = map_get_qib_owner(qibh, &owner)) != TBS_STATUS_OK) return st;
    tbs_fstat_db_t fstat{};
    fstat.kind = 1;
    fstat.mode = 0444;
    fstat.owner = owner.user_sid;
    fstat.group = owner.group_sid;
    // Receives the leaf name of the container created; every later step uses this name and not
    // ID_NEW.
    char made[POOL_LEAF_MAX];
    if ((st = pool_create_container_db(qibh, pool, ID_NEW, 1, &fstat, sizeof made, made)) !=
        TBS_STATUS_OK)
        return st;
    // From here on each failure must leave through this, so that the new container is deleted. The
    // result of the delete is ignored and the caller gets the status that caused the failure.
    const auto fail = [&](tbs_status_t why) {
        pool_delete_container(qibh, pool, made);
        return why;
    };
    if (remote != 0) {
        local_file local;
        char name[1024] = "";
        std::FILE* fp = fileutl_tmpfile_ext_binary(nullptr, "qibxfer", nullptr, name, sizeof name);
        if (fp == nullptr) {
            const int e = errno;
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_CREATE_FILE,
                       "TEMP<qibxfer>", std::strerror(e));
            return fail(tbs_errno2status(e));
        }
        // Only the name is needed: the stream is closed before map_set_pool_stg_id_info is given
        // that name, and local then unlinks the file on every way out.
        std::fclose(fp);
        local.path = name;
        std::string to;
        // The chain stops at the first failure with its status in st: write the contents locally,
        // find the storage path, then send.
        if ((st = map_set_pool_stg_id_info(qibh, pool, name)) != TBS_STATUS_OK ||
            (st = stg_path(qibh, pool, made, &to)) != TBS_STATUS_OK ||
            (st = qib_xfer_sendfile(qibh, name, to.c_str(), nullptr)) != TBS_STATUS_OK)
            return fail(st);
    } else {
        std::string to;
        if ((st = full_path(qibh, pool, made, &to)) != TBS_STATUS_OK ||
            (st = map_set_pool_stg_id_info(qibh, pool, to.c_str())) != TBS_STATUS_OK)
            return fail(st);
    }
    // Done before any rename, so that the name "pool_id" is given only to a file already flushed
    // and protected.
    if ((st = pool_fsync_container(qibh, pool, made)) != TBS_STATUS_OK ||
        (st = pool_reprotect_container(qibh, pool, made)) != TBS_STATUS_OK)
        return fail(st);

    // Into place; the old file kept aside until the new one has its name.
    struct held {
        held() { pfm_inhibit(); }
        ~held() { pfm_enable(); }
    } hold;
    if (!existed) {
        if ((st = pool_rename_container(qibh, pool, made, ID_FILE)) != TBS_STATUS_OK)
            return fail(st);
        return TBS_STATUS_OK;
    }
    std::string saved;
    // Starting from TBS_ST_EEXIST lets the loop begin, and only that status makes it try again.
    // Process 4321 tries "pool_id.4321.1", then "pool_id.4321.2"; when all POOL_ID_SAVED_NAMES
    // names are taken, the status is still TBS_ST_EEXIST and is returned below.
    st = TBS_ST_EEXIST;
    for (int n = 1; n <= POOL_ID_SAVED_NAMES && st == TBS_ST_EEXIST; ++n) {
        saved = std::string(ID_FILE) + "." + std::to_string(::getpid()) + "." + std::to_string(n);
        st = pool_rename_container(qibh, pool, ID_FILE, saved.c_str());
    }
    if (st != TBS_STATUS_OK) return fail(st);
    if ((st = pool_rename_container(qibh, pool, made, ID_FILE)) != TBS_STATUS_OK) {
        // The status of the restoring rename is not put in st, so the caller still sees why the
        // new file could not take its name. If restoring fails as well, the old file stays under
        // the saved name.
        if (pool_rename_container(qibh, pool, saved.c_str(), ID_FILE) != TBS_STATUS_OK)
            imsg_print(IMSG_WARNING, &_pool_qib_msg_table, POOL_MSG_CANNOT_RESTORE_ID);
        return fail(st);
    }
    // The new file is in place by now, so a failure to delete the old one does not change the
    // result.
    pool_delete_container(qibh, pool, saved.c_str());
    return TBS_STATUS_OK;
}
