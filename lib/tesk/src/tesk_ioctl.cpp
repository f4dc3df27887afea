// Client of the versioning file system's control device.
#include "tesk/tesk.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "ks/envutl.h"
#include "ks/ks_product.h"
#include "ks/pfm.h"
#include "ks/strutl.h"
#include "ks/sysutl_procset.h"
#include "ks/trace.h"
#include "ks/zephthread.h"
#include "tbs/status.h"
#include "tesk/testing.h"

namespace {

const char* const tesk_texts[] = {
    ("The TESK file system is not installed or not loaded,\nor the 'viewroot' is not mounted or "
     "is inaccessible: %s.\n"),
    "%s called\n",
    "tesk_cmd called; cmd=%s (%d), pname=(%s, %s)\n",
    "tesk_mcb_cmd called; cmd=%s (%d), pname=(%s, %s)\n",
    "tesk_cmd called; cmd=%s (%d), pname=%s\n",
    "tesk_mcb_cmd called; cmd=%s (%d), pname=%s\n",
};
// Runs in step with tesk_texts: entry i is the number of text i, so a new text needs an entry here
// and a higher count in _tesk_tesk_msg_table.
const std::int16_t tesk_numbers[] = {1, 2, 3, 4, 5, 6};

// These are zero-based positions in tesk_texts, not the numbers in tesk_numbers: MSG_CMD is 4 and
// picks the fifth text, the one-path form numbered 5. The arguments passed with each must match
// that text's format.
enum : int {
    MSG_NOT_INSTALLED = 0,
    MSG_CALLED = 1,
    MSG_CMD = 4,
    MSG_MCB_CMD = 5,
};

constexpr std::size_t host_config_dir_size = 1024;

// Guards the handles and both count arrays below. It is not held while a command is issued.
zephthread_mutex tesk_ioctl_crit = ZEPHTHREAD_MUTEX_INITIALIZER;
// One record for each device, indexed by vrtype. Callers get the address of an element, and
// closing checks that address. Between locked sections fd is -1 exactly when the open count of
// that type is 0.
tesk_handle_t tesk_handle[2] = {{-1, DYVWROOT}, {-1, AUVWROOT}};
int tesk_open_count[2] = {0, 0};
// Failed opens in a row; a successful device open sets it back to 0, so a value of 1 marks the
// first failure of a run.
int tesk_open_fail_count[2] = {0, 0};

class crit_hold {
public:
    crit_hold() { zephthread_mutex_lock(&tesk_ioctl_crit); }
    ~crit_hold() { zephthread_mutex_unlock(&tesk_ioctl_crit); }
    crit_hold(const crit_hold&) = delete;
    crit_hold& operator=(const crit_hold&) = delete;
};

bool tracing() {
    return imsg_get_desired_verbosity() > 2 && imsg_should_trace("tesk", 3);
}

void trace_called(const char* op) {
    if (tracing()) imsg_print(IMSG_TRACE, &_tesk_tesk_msg_table, MSG_CALLED, op);
}

void trace_cmd(int msg, const tesk_mcb_t& mcb) {
    if (!tracing()) return;
    // A length of 0 means no path even when the pointer is set, so the text is not read in that
    // case.
    const char* path =
        mcb.pname.pname_len != 0 && mcb.pname.pname != nullptr ? mcb.pname.pname : "(null)";
    imsg_print(IMSG_TRACE, &_tesk_tesk_msg_table, msg, tesk_cmd_name(mcb.cmd),
               static_cast<int>(mcb.cmd), path);
}

// Only the exact value "TRUE" switches the client off; "true" or "1" does not.
bool no_tesk() {
    char buf[256];
    return getenv_safe("VELKA_NO_TESK", buf, sizeof buf, nullptr) != nullptr &&
           std::strcmp(buf, "TRUE") == 0;
}

// The system's ioctl is variadic and cannot be stored in a tesk_ioctl_fn directly, hence this
// three-argument form.
int system_ioctl(int fd, unsigned long request, void* arg) {
    return ioctl(fd, request, arg);
}

// A null handle goes out as descriptor -1, which the system's ioctl rejects with EBADF. The
// descriptor is read without the lock, so the caller must keep its own open reference until the
// command returns.
void issue(tesk_handle_t* handle, tesk_mcb_t* mcb, int* error) {
    int fd = handle != nullptr ? handle->fd : -1;
    int rc = tesk_ioctl_hook(fd, TESK_IOCTL_REQUEST, mcb);
    if (error != nullptr) *error = rc == -1 ? errno : rc;
}

// *device_failed (when given) tells whether the failure was the device's,
// counted in the run of failures; the VELKA_NO_TESK switch is not one.
tesk_handle_t* open_type(const char* op, int vrtype, tbs_status_t* status,
                         bool* device_failed = nullptr) {
    trace_called(op);
    if (device_failed != nullptr) *device_failed = false;
    // Tested before the counts, so the switch also refuses a device that is already open in this
    // process.
    if (no_tesk()) {
        *status = TBS_ST_NOT_OBJECT;
        return nullptr;
    }
    crit_hold lock;
    // The type indexes the arrays below and must be checked first.
    if (vrtype != DYVWROOT && vrtype != AUVWROOT) {
        *status = TBS_ST_NOT_OBJECT;
        return nullptr;
    }
    // The device is already open: the caller joins it by raising the count, and owes one close of
    // its own.
    if (tesk_open_count[vrtype] >= 1) {
        ZEPHTHREAD_ASSERT(tesk_handle[vrtype].fd != -1);
        ++tesk_open_count[vrtype];
        return &tesk_handle[vrtype];
    }
    // The device files lie in the host's cache directory, the product
    // layout's "cache" below the host data directory.
    char path[KS_HOSTDATA_BUF];
    ks_hostdata_dir(path, "cache", vrtype == DYVWROOT ? TESK_DYVWROOT_DEV : TESK_AUVWROOT_DEV);
    int fd = open(path, O_RDONLY);
    // A descriptor that cannot be made close-on-exec is given up and handled as a failed open, so
    // no child program inherits the device.
    if (fd >= 0 && sysutl_set_cloexec_file(fd, 1) != 0) {
        close(fd);
        fd = -1;
    }
    // The count stays 0 and the handle stays closed, so the next call tries the device again.
    if (fd < 0) {
        ++tesk_open_fail_count[vrtype];
        if (device_failed != nullptr) *device_failed = true;
        *status = TBS_ST_NOT_OBJECT;
        return nullptr;
    }
    tesk_open_fail_count[vrtype] = 0;
    ++tesk_open_count[vrtype];
    tesk_handle[vrtype].fd = fd;
    tesk_handle[vrtype].vrtype = vrtype;
    *status = 0;
    return &tesk_handle[vrtype];
}

// Takes the lock itself, so it is called after open_type has let go of it. It does not check the
// type.
int fail_count(int vrtype) {
    crit_hold lock;
    return tesk_open_fail_count[vrtype];
}

void report_not_installed(tbs_status_t status) {
    imsg_print(IMSG_ERROR, &_tesk_tesk_msg_table, MSG_NOT_INSTALLED, tbs_strerror(status));
}

// Per-thread block.
pthread_once_t tesk_tls_once = PTHREAD_ONCE_INIT;
pthread_key_t tesk_tls_key;
bool tesk_tls_key_made = false;
std::atomic<int> tesk_tls_made{0};

// Destructors of this library's own per-thread data; the list is empty, since
// the block's one buffer comes from its area, which goes with it.
using tesk_tls_dtor_t = void (*)(tesk_tls* block);
const tesk_tls_dtor_t tesk_tls_dtors[] = {nullptr};

// Runs at thread exit. The block goes last because its area holds the buffer that an earlier
// destructor might still need.
void tesk_tls_thread_destructor(void* value) {
    auto* block = static_cast<tesk_tls*>(value);
    for (const tesk_tls_dtor_t* d = tesk_tls_dtors; *d != nullptr; ++d) (*d)(block);
    zephthread_free_tls(block);
}

void tesk_tls_init_key() {
    if (zephthread_key_create(&tesk_tls_key, tesk_tls_thread_destructor) == 0)
        tesk_tls_key_made = true;
}

[[noreturn]] void tls_panic() {
    pfm_panic("tls_impl", 140);
}

}  // namespace

const imsg_msg_table _tesk_tesk_msg_table = {"tesk_lib", "tesk", 1, 6, tesk_texts, tesk_numbers};

// The position is the command number, so retired and foreign commands keep their slots:
// GET_VXSUFFIX must stay at 20. The null at 65 ends the list.
const char* const tesk_cmd_names[TESK_CMD_COUNT + 1] = {
    "(invalid)",
    "GET_VIEWINFO",
    "XSTAT",
    "GET_CLRNAME",
    "GET_VFH",
    "IOINVAL",
    "REVALIDATE",
    "MKVIEWTAG",
    "RMVIEWTAG",
    "GET_VIEWADDR",
    "GET_QIBINFO",
    "GET_VIEWTAG_DIR",
    "CHANGE_MTYPE",
    "GET_AFILE",
    "SET_AFILE",
    "GET_PROCF",
    "SET_PROCF",
    "START_AUDIT",
    "STOP_AUDIT",
    "SYNC_AUDIT",
    "GET_VXSUFFIX",
    "GET_CACHE_ENB",
    "SET_CACHE_ENB",
    "FLUSH_CACHE",
    "READ_DNC",
    "GET_RCSID",
    "GET_SCCSID",
    "GET_LOGINFO",
    "SET_LOGINFO",
    "GET_BH",
    "SET_BH",
    "GET_STATS",
    "SETPROCVIEW",
    "GET_PROCVIEWINFO",
    "GET_XATTR",
    "SET_XATTR",
    "MOUNT",
    "UNMOUNT",
    "RMALLVIEWTAGS",
    "UNMOUNTALL",
    "GET_POOLMAPS",
    "VDM",
    "ABORT",
    "EXPORTVIEWTAG",
    "UNEXPORTVIEWTAG",
    "ZERO_STATS",
    "GET_CACHE_USAGE",
    "SET_CACHE_SIZES",
    "AUDIT_MARKER",
    "IOD_NULL",
    "GET_VIEW_STATS",
    "ZERO_VIEW_STATS",
    "SIDHOST_CREDMAPPING",
    "DELETE_SIDHOST_CREDMAPPING",
    "GET_VIEWTAG_EXPORT",
    "(RETIRED)",
    "SET_QIBRT_VFSMNT",
    "GET_CACHE_SIZES",
    "(WIN32_ONLY)",
    "(WIN32_ONLY)",
    "COMPUTE_CACHE_DEFAULTS(WIN32_ONLY)",
    "(WIN32_ONLY)",
    "ENABLE_PVIEW_STATS",
    "DISABLE_PVIEW_STATS",
    "LPC_MESSAGE",
    nullptr,
};

// Command 65 is turned away too, because its slot holds the closing null, which must not reach a
// %s in a trace.
const char* tesk_cmd_name(std::uint32_t cmd) {
    if (cmd < 1 || cmd >= static_cast<std::uint32_t>(TESK_CMD_COUNT)) return "(invalid)";
    return tesk_cmd_names[cmd];
}

// Read without a lock on each command, so change it only while no other thread issues one.
tesk_ioctl_fn tesk_ioctl_hook = system_ioctl;

tesk_handle_t* tesk_view_root_open_type(int vrtype, tbs_status_t* status) {
    return open_type("tesk_view_root_open_type", vrtype, status);
}

tesk_handle_t* tesk_view_root_open(tbs_status_t* status) {
    return open_type("tesk_view_root_open", DYVWROOT, status);
}

tesk_handle_t* tesk_view_root_open_sil_type(int vrtype, tbs_status_t* status, int silent) {
    bool device_failed = false;
    tesk_handle_t* h = open_type("tesk_view_root_open_sil_type", vrtype, status, &device_failed);
    // Three failed opens in a row count 1, 2, 3 and only the first is reported; silent failures
    // advance the count as well. device_failed is tested first because it is set only for a valid
    // type, which fail_count relies on.
    if (h == nullptr && !silent && device_failed && fail_count(vrtype) == 1)
        report_not_installed(*status);
    return h;
}

tesk_handle_t* tesk_view_root_open_sil(tbs_status_t* status, int silent) {
    return tesk_view_root_open_sil_type(DYVWROOT, status, silent);
}

// Tries the dynamic-view device first and the other only if that fails. When both fail, one
// message at most is printed, if either device has just begun its run of failures; its text comes
// from the status of the second attempt.
tesk_handle_t* tesk_view_root_open_any(tbs_status_t* status, int silent) {
    bool dy_failed = false, au_failed = false;
    tesk_handle_t* h = open_type("tesk_view_root_open_any", DYVWROOT, status, &dy_failed);
    if (h == nullptr) h = open_type("tesk_view_root_open_any", AUVWROOT, status, &au_failed);
    if (h == nullptr && !silent &&
        ((dy_failed && fail_count(DYVWROOT) == 1) || (au_failed && fail_count(AUVWROOT) == 1)))
        report_not_installed(*status);
    return h;
}

tesk_handle_t* tesk_view_root_open_no_inherit_type(int vrtype, tbs_status_t* status) {
    // Every descriptor of the device is opened close-on-exec.
    return open_type("tesk_view_root_open_no_inherit_type", vrtype, status);
}

tesk_handle_t* tesk_view_root_open_no_inherit(tbs_status_t* status) {
    return open_type("tesk_view_root_open_no_inherit", DYVWROOT, status);
}

tbs_status_t tesk_view_root_close_type(int vrtype, tesk_handle_t* handle) {
    trace_called("tesk_view_root_close_type");
    crit_hold lock;
    // The type is checked before it is used as an index. Comparing addresses refuses null, a copy
    // of the record and the handle of the other type.
    if ((vrtype != DYVWROOT && vrtype != AUVWROOT) || handle != &tesk_handle[vrtype])
        return TBS_ST_EINVAL;
    // A close without an open of its own would take the count below zero
    // and close a descriptor other callers still use.
    if (tesk_open_count[vrtype] <= 0) return TBS_ST_EINVAL;
    // After two opens the first close only lowers the count to 1; the second brings it to 0 and
    // closes the descriptor.
    if (--tesk_open_count[vrtype] == 0) {
        ZEPHTHREAD_ASSERT(tesk_handle[vrtype].fd != -1);
        close(tesk_handle[vrtype].fd);
        tesk_handle[vrtype].fd = -1;
    }
    return 0;
}

tbs_status_t tesk_view_root_close(tesk_handle_t* handle) {
    return tesk_view_root_close_type(DYVWROOT, handle);
}

tbs_status_t tesk_view_root_close_any(tesk_handle_t* handle) {
    if (handle == nullptr) return TBS_ST_EINVAL;
    // The type comes from the handle itself, so the pointer must be readable; the address check
    // then follows in tesk_view_root_close_type.
    return tesk_view_root_close_type(handle->vrtype, handle);
}

void tesk_cmd(tesk_handle_t* handle, int* error, std::int32_t* status, std::uint32_t cmd,
              std::uint32_t flags, const tesk_pname_t* pname, void* info, std::uint32_t info_len) {
    // Zeroed first, so a null pname sends a request with no path. Only pointers are copied: the
    // path texts and the info record remain the caller's and must last until the call returns.
    tesk_mcb_t mcb{};
    mcb.cmd = cmd;
    mcb.flags = flags;
    if (pname != nullptr) mcb.pname = *pname;
    mcb.info_len = info_len;
    mcb.info = info;
    mcb.status = 0;
    trace_cmd(MSG_CMD, mcb);
    issue(handle, &mcb, error);
    // If the ioctl fails before the block is written, this is still the 0 set above, so look at
    // *error before trusting it.
    if (status != nullptr) *status = mcb.status;
}

// The block is sent as it stands, with no field filled in or reset here, and must not be null.
void tesk_mcb_cmd(tesk_handle_t* handle, tesk_mcb_t* mcb, int* error) {
    trace_cmd(MSG_MCB_CMD, *mcb);
    issue(handle, mcb, error);
}

int tesk_set_host_config_dir(const char* name) {
    tesk_tls* t = tesk_tls_get();
    if (t->host_config_dir == nullptr) {
        // Made once per thread and reused by later calls; it lasts as long as the thread's block.
        t->host_config_dir = static_cast<char*>(stg_alloc(t->area, host_config_dir_size));
        if (t->host_config_dir == nullptr) return 0;
        t->host_config_dir[0] = '\0';
    }
    if (name == nullptr)
        t->host_config_dir[0] = '\0';
    else
        strutl_concat(t->host_config_dir, host_config_dir_size, 2, "zone/", name);
    return 0;
}

// The result points into the thread's own buffer, so a later tesk_set_host_config_dir on this
// thread changes the text under it. Before the first set it is an empty text.
const char* tesk_get_host_config_dir() {
    tesk_tls* t = tesk_tls_get();
    return t->host_config_dir != nullptr ? t->host_config_dir : "";
}

// Never returns null: a failure to make the key, the block or its slot ends in a panic, which is
// why callers do not check. The key is made once for the process, the block on each thread's first
// call.
tesk_tls* tesk_tls_get() {
    zephthread_once(&tesk_tls_once, tesk_tls_init_key);
    if (!tesk_tls_key_made) tls_panic();
    if (auto* block = static_cast<tesk_tls*>(zephthread_get_tls(tesk_tls_key))) return block;
    auto* block = static_cast<tesk_tls*>(zephthread_alloc_tls(sizeof(tesk_tls)));
    if (block == nullptr) tls_panic();
    if (zephthread_set_tls(tesk_tls_key, block) != 0) {
        zephthread_free_tls(block);
        tls_panic();
    }
    // Relaxed order is enough, as the flag publishes no other data.
    tesk_tls_made.store(1, std::memory_order_relaxed);
    return block;
}

// Tells whether some thread has made its block, not whether the calling thread has. Opening a
// device does not set it.
int tesk_initialized() {
    return tesk_tls_made.load(std::memory_order_relaxed);
}

int tesk_open_count_for_test(int vrtype) {
    crit_hold lock;
    // The type is checked before it indexes the array, so another value gives -1.
    return vrtype == DYVWROOT || vrtype == AUVWROOT ? tesk_open_count[vrtype] : -1;
}

int tesk_open_fail_count_for_test(int vrtype) {
    crit_hold lock;
    return vrtype == DYVWROOT || vrtype == AUVWROOT ? tesk_open_fail_count[vrtype] : -1;
}
