// Container transfers: one whole file copied between a local path and a
// storage path of a qib through its file-transfer server, retried while the
// server is busy, with a randomised back-off.
//
// A caller may keep one file-transfer handle between transfers in a cache
// slot it passes in: a cached handle is tested and reused, or replaced by a
// new one; it stays in the slot after success and is freed (the slot
// cleared) after a failure.  Every call returns 1072 when the qib handle,
// the storage path or the local path is missing, and 1001 while a
// transaction is open on the qib handle.
#pragma once

#include <cstddef>

#include "ks/credutl_cred.h"
#include "qib/handle.h"
#include "qib/zephfs.h"
#include "tbs/types.h"

// Busy answers retried, process-wide (22 at start).
extern int qib_xfer_max_retry;
inline constexpr int QIB_XFER_MAX_RETRY = 22;
// In no-wait mode: retries and the wait before each.
inline constexpr int QIB_XFER_NOWAIT_RETRY = 60;
inline constexpr int QIB_XFER_NOWAIT_WAIT_MS = 500;
// Back-off table (milliseconds) of retry indexes 0 to 9; from index 10 on
// 3510 + (rand() mod 1000).
inline constexpr int QIB_XFER_BACKOFF_STEPS = 10;
inline constexpr int qib_xfer_backoff_table[QIB_XFER_BACKOFF_STEPS] = {250,  500,  500,  1000, 1000,
                                                                      1000, 1000, 2000, 2000, 2000};
// The prefix of the temporary files a receive into an empty path makes.
inline constexpr const char* QIB_XFER_TMP_PREFIX = "qibxfer";

// Storage file to local file; with local[0] empty, a new temporary file in
// the temporary directory whose name is written into local (size bytes).
tbs_status_t qib_xfer_recvfile(qibinfo* qibh, const char* stg_path, std::size_t size, char* local,
                               zephfs_handle** cache);
// The same with short waits (60 retries of half a second) and the given
// credentials.
tbs_status_t qib_xfer_recvfile_nowait(qibinfo* qibh, const char* stg_path, std::size_t size,
                                      char* local, const credutl_sid_credentials_t* creds,
                                      zephfs_handle** cache);
// The same over an unshared handle.
tbs_status_t qib_xfer_recvfile_unshared(qibinfo* qibh, const char* stg_path, std::size_t size,
                                        char* local, zephfs_handle** cache);
// Local file to storage file.
tbs_status_t qib_xfer_sendfile(qibinfo* qibh, const char* local, const char* stg_path,
                               zephfs_handle** cache);
tbs_status_t qib_xfer_sendfile_unshared(qibinfo* qibh, const char* local, const char* stg_path,
                                        zephfs_handle** cache);
tbs_status_t qib_xfer_sendfile_nowait(qibinfo* qibh, const char* local, const char* stg_path,
                                      const credutl_sid_credentials_t* creds,
                                      zephfs_handle** cache);
// The storage file's status (1052 when it does not exist), flag as the
// file-transfer client takes it.
tbs_status_t qib_xfer_get_fstat(qibinfo* qibh, const char* stg_path, int flag,
                                tbs_fstat_db_t* fstat);
// The common routine: send or receive, no-wait mode, unshared handle.
tbs_status_t qib_xfer_file(qibinfo* qibh, const char* stg_path, int send, int nowait,
                           int unshared, const credutl_sid_credentials_t* creds, std::size_t size,
                           char* local, zephfs_handle** cache);

// The wait before retry index i, in milliseconds: table[i] + (rand() mod
// 500) - 240 below 10, else 3510 + (rand() mod 1000).
int qib_xfer_backoff_ms(int retry);
// Waits the back-off of the retry index.
void qib_xfer_sleep(int retry);

// The clock seam of the waits: called with each wait's milliseconds instead
// of waiting (null: the real wait).
using qib_xfer_wait_fn = void (*)(int ms);
void qib_xfer_set_wait_for_test(qib_xfer_wait_fn wait);
