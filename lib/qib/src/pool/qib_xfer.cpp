// Container transfers through the file-transfer client, with the busy
// retries and the back-off.
#include "qib/qib_xfer.h"

#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fstat/fstat_cvt.h"
#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "qib/map_db.h"
#include "qib/map_modes.h"
#include "qib/map_msgs.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"
#include "zephfs/zephfs_proto.h"

// Moves container files between a local path and the storage directory through zephfs handles. The
// send and receive entries only choose flags and meet in qib_xfer_file, which checks the
// arguments, refuses an open transaction, gets or reuses a handle and repeats the transfer while
// the server answers busy. A caller may pass a cache slot: its handle is taken out before the
// transfer and a handle is put back only after success. The retry limit and the wait hook are
// process-wide and have no lock.
int qib_xfer_max_retry = QIB_XFER_MAX_RETRY;

namespace {

constexpr const char* XFER_SUBSYS = "qib/tsop";
const char* const texts[] = {
    "Unable to transfer a file: %s.\n",
};
const std::int16_t cat_nums[] = {18};
enum { MSG_CANNOT_TRANSFER = 0 };
const imsg_msg_table xfer_msgs = {"qib_lib", XFER_SUBSYS, 31, 1, texts, cat_nums};

qib_xfer_wait_fn wait_seam = nullptr;

// A hook set by a test replaces the wait altogether. Otherwise 3510 ms becomes 3 s and 510000 us,
// and a select cut short by a signal is called again; on Linux tv then holds just the time left.
void wait_ms(int ms) {
    if (wait_seam != nullptr) {
        wait_seam(ms);
        return;
    }
    struct timeval tv {ms / 1000, (ms % 1000) * 1000};
    while (::select(0, nullptr, nullptr, nullptr, &tv) < 0 && errno == EINTR) {
    }
}

// The file-transfer client is no part of the qib's transaction: reaching
// it with one open is the caller's fault, logged as an internal error.
bool in_transaction(qibinfo* qibh, const char* op, int line) {
    // The line comes from the caller, so the log entry points at the entry that was misused and
    // not at this helper.
    if (!map_db_trans_in_progress(qibh)) return false;
    tbs_log_int_error(XFER_SUBSYS, &_qib_qib_msg_table, QIB_MSG_OP_IN_TRANS, __FILE__, line,
                      nullptr, op);
    return true;
}

// One transfer with the handle.
tbs_status_t once(zephfs_handle* h, const char* stg_path, int send, const char* local,
                  const tbs_fstat_db_t& fs) {
    // Only a store hands over the local file's fstat data; for a receive, fs stays zeroed and
    // unused.
    return send ? zephfs_store_file(h, local, stg_path, &fs)
                : zephfs_retrieve_file(h, stg_path, local);
}

}  // namespace

void qib_xfer_set_wait_for_test(qib_xfer_wait_fn wait) {
    wait_seam = wait;
}

int qib_xfer_backoff_ms(int retry) {
    // Inside the table the jitter runs from -240 to +259 ms around the step's value. Past its end,
    // or for a negative retry, the wait is 3510 to 4509 ms, so the index never leaves the table.
    if (retry >= 0 && retry < QIB_XFER_BACKOFF_STEPS)
        return qib_xfer_backoff_table[retry] + (std::rand() % 500) - 240;
    return 3510 + std::rand() % 1000;
}

void qib_xfer_sleep(int retry) {
    wait_ms(qib_xfer_backoff_ms(retry));
}

tbs_status_t qib_xfer_file(qibinfo* qibh, const char* stg_path, int send, int nowait,
                           int unshared, const credutl_sid_credentials_t* creds, std::size_t size,
                           char* local, zephfs_handle** cache) {
    // A send needs a named local file. For a receive an empty name is valid and asks for a
    // temporary file, whose name is written into local; size is the room in that buffer and so may
    // not be 0.
    if (qibh == nullptr || stg_path == nullptr || *stg_path == '\0' || local == nullptr ||
        (send && *local == '\0') || (!send && size == 0))
        return TBS_ST_EINVAL;
    if (in_transaction(qibh, send ? "qib_xfer_sendfile" : "qib_xfer_recvfile", __LINE__))
        return TBS_ST_ERROR;
    // The limit counts repeats, not attempts: with 3 retries the transfer runs up to 4 times.
    const int retries = nowait ? QIB_XFER_NOWAIT_RETRY : qib_xfer_max_retry;
    tbs_fstat_db_t fs{};
    bool made_tmp = false;
    if (send) {
        int err = 0;
        // Done before any handle is fetched, so an unreadable source file costs no contact and
        // leaves the caller's cache slot as it was.
        if (tbs_get_fstat_db(local, TBS_FSTAT_FOLLOW, &fs, &err) != 0) {
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_ACCESS, local,
                       imsg_strerror(err));
            return tbs_errno2status(err);
        }
    } else if (*local == '\0') {
        // Creating the file reserves its name; the stream is closed at once because the transfer
        // opens the file by path.
        std::FILE* fp = fileutl_tmpfile_ext_binary(nullptr, QIB_XFER_TMP_PREFIX, nullptr, local,
                                                   size);
        if (fp == nullptr) {
            // errno is saved first, since the message call below may change it.
            const int err = errno;
            local[0] = '\0';
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_CREATE_FILE,
                       "TEMP<qibxfer>", imsg_strerror(err));
            return TBS_ST_ERROR;
        }
        std::fclose(fp);
        made_tmp = true;
    }
    zephfs_handle* h = nullptr;
    // The slot is emptied whether or not the old handle still answers. From here h is the sole
    // owner, so a failed transfer can free it without leaving a dangling pointer with the caller.
    if (cache != nullptr && *cache != nullptr) {
        if (zephfs_contact(*cache) == TBS_STATUS_OK) {
            h = *cache;
        } else {
            zephfs_free_handle(*cache);
        }
        *cache = nullptr;
    }
    tbs_status_t st = TBS_STATUS_OK;
    if (h == nullptr) st = map_get_zephfsh(qibh, unshared, &h);
    if (st == TBS_STATUS_OK && creds != nullptr) st = zephfs_handle_set_credentials(h, creds);
    if (st == TBS_STATUS_OK) {
        st = once(h, stg_path, send, local, fs);
        // Only a busy answer is repeated; any other status ends the loop. The nowait entries pause
        // for a fixed time, the others back off further with the retry number.
        for (int retry = 0; st == ZEPHFS_ST_BUSY && retry < retries; ++retry) {
            if (nowait)
                wait_ms(QIB_XFER_NOWAIT_WAIT_MS);
            else
                qib_xfer_sleep(retry);
            st = once(h, stg_path, send, local, fs);
        }
        // Busy to the last attempt is reported to the caller as a time-out.
        if (st == ZEPHFS_ST_BUSY) st = TBS_ST_TIMEOUT;
    }
    if (st == TBS_STATUS_OK) {
        if (cache != nullptr)
            *cache = h;
        else
            zephfs_free_handle(h);
        return TBS_STATUS_OK;
    }
    zephfs_free_handle(h);
    // No server is no failure to tell: the caller may reach the file itself.
    if (st != TBS_ST_NOT_FOUND)
        imsg_print(IMSG_ERROR, &xfer_msgs, MSG_CANNOT_TRANSFER, tbs_strerror(st));
    // Only a file made here is removed; one named by the caller stays. Clearing the name lets the
    // same buffer ask for a new temporary file on the next call.
    if (made_tmp) {
        ::unlink(local);
        local[0] = '\0';
    }
    return st;
}

tbs_status_t qib_xfer_recvfile(qibinfo* qibh, const char* stg_path, std::size_t size, char* local,
                               zephfs_handle** cache) {
    return qib_xfer_file(qibh, stg_path, 0, 0, 0, nullptr, size, local, cache);
}

tbs_status_t qib_xfer_recvfile_nowait(qibinfo* qibh, const char* stg_path, std::size_t size,
                                      char* local, const credutl_sid_credentials_t* creds,
                                      zephfs_handle** cache) {
    return qib_xfer_file(qibh, stg_path, 0, 1, 0, creds, size, local, cache);
}

tbs_status_t qib_xfer_recvfile_unshared(qibinfo* qibh, const char* stg_path, std::size_t size,
                                        char* local, zephfs_handle** cache) {
    return qib_xfer_file(qibh, stg_path, 0, 0, 1, nullptr, size, local, cache);
}

namespace {

tbs_status_t send_file(qibinfo* qibh, const char* local, const char* stg_path, int nowait,
                       int unshared, const credutl_sid_credentials_t* creds,
                       zephfs_handle** cache) {
    // Checked here because strlen below runs before qib_xfer_file can test the pointer.
    if (local == nullptr) return TBS_ST_EINVAL;
    // Sending only reads the path.
    return qib_xfer_file(qibh, stg_path, 1, nowait, unshared, creds, std::strlen(local) + 1,
                         const_cast<char*>(local), cache);
}

}  // namespace

tbs_status_t qib_xfer_sendfile(qibinfo* qibh, const char* local, const char* stg_path,
                               zephfs_handle** cache) {
    return send_file(qibh, local, stg_path, 0, 0, nullptr, cache);
}

tbs_status_t qib_xfer_sendfile_unshared(qibinfo* qibh, const char* local, const char* stg_path,
                                        zephfs_handle** cache) {
    return send_file(qibh, local, stg_path, 0, 1, nullptr, cache);
}

tbs_status_t qib_xfer_sendfile_nowait(qibinfo* qibh, const char* local, const char* stg_path,
                                      const credutl_sid_credentials_t* creds,
                                      zephfs_handle** cache) {
    return send_file(qibh, local, stg_path, 1, 0, creds, cache);
}

tbs_status_t qib_xfer_get_fstat(qibinfo* qibh, const char* stg_path, int flag,
                                tbs_fstat_db_t* fstat) {
    if (qibh == nullptr || stg_path == nullptr || *stg_path == '\0' || fstat == nullptr)
        return TBS_ST_EINVAL;
    if (in_transaction(qibh, "qib_xfer_get_fstat", __LINE__)) return TBS_ST_ERROR;
    zephfs_handle* h = nullptr;
    tbs_status_t st = map_get_zephfsh(qibh, 0, &h);
    if (st != TBS_STATUS_OK) return st;
    // One attempt with a handle of its own: a busy answer goes straight back to the caller, and
    // the handle is freed on either outcome.
    st = zephfs_get_fstat(h, stg_path, flag, fstat);
    zephfs_free_handle(h);
    return st;
}
