// The host's error and access logs, the platform information and oids.
#include "tbs/log.h"

#include <sys/utsname.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <string>

#include "ks/imsg_log.h"
#include "ks/pfm.h"
#include "ks/zephthread.h"
#include "tbs/cmsg.h"
#include "tbs/product.h"

namespace {

// Heap copies made by strdup. Once platform_known is set they are neither freed nor changed here,
// so the pointers handed to callers stay valid.
struct platform_texts {
    char* sysname = nullptr;
    char* release_version = nullptr;
    char* machine = nullptr;
};

zephthread_mutex platform_info_crit = ZEPHTHREAD_MUTEX_INITIALIZER;
// Set with release order after all three texts are in place, so a reader that loads true with
// acquire order may use platform without the mutex.
std::atomic<bool> platform_known{false};
platform_texts platform;

void log_path(char* buf, const char* name) {
    tbs_product_log_dir(buf, name);
}

}  // namespace

// The first message goes out before the log is started and names its path; the location line and
// the caller's own message follow once it is started. The variable arguments belong to the message
// at index in table.
void tbs_log_int_error(const char* lib, const imsg_msg_table* table, int index, const char* file,
                       int line, std::FILE** log_out, ...) {
    char path[TBS_PNAME_SIZE];
    log_path(path, TBS_ERROR_LOG);
    imsg_print_shared(IMSG_ERROR, lib, &_tbs_cmsg_tbs_msg_table, TBS_MSG_INTERNAL_ERROR_LOGGED,
                      path);
    // pfm_inhibit and pfm_enable bracket the whole entry and have to stay paired, so no return may
    // be put between them.
    pfm_inhibit();
    std::FILE* log = imsg_start_log(path, 0, 1);
    if (log_out != nullptr) *log_out = log;
    // The entry's location line never carries a prefix, also in a daemon,
    // where ok messages are prefixed.
    imsg_print(IMSG_OK_NP, &_tbs_cmsg_tbs_msg_table, TBS_MSG_INTERNAL_ERROR_AT,
               file != nullptr ? file : "", line);
    va_list ap;
    va_start(ap, log_out);
    imsg_print_sharedv(IMSG_ERROR, lib, table, index, ap);
    va_end(ap);
    // With log_out given, the log stays started so that the caller can add to the entry, and
    // ending it falls to the caller.
    if (log_out == nullptr) imsg_end_log();
    pfm_enable();
}

// Writes just the caller's message, with no notice of the path and no location line, and ends the
// log itself.
void tbs_log_access_failure(const char* lib, const imsg_msg_table* table, int index, ...) {
    char path[TBS_PNAME_SIZE];
    log_path(path, TBS_ACCESS_LOG);
    pfm_inhibit();
    imsg_start_log(path, 0, 0);
    va_list ap;
    va_start(ap, index);
    imsg_print_sharedv(IMSG_ERROR, lib, table, index, ap);
    va_end(ap);
    imsg_end_log();
    pfm_enable();
}

int tbs_platform_info(const char** sysname, const char** release_version, const char** machine) {
    if (!platform_known.load(std::memory_order_acquire)) {
        zephthread_mutex_lock(&platform_info_crit);
        // Another thread may have filled the texts while this one waited. Relaxed order is enough
        // here because the mutex already orders the two threads.
        if (!platform_known.load(std::memory_order_relaxed)) {
            utsname u{};
            if (uname(&u) != 0) {
                zephthread_mutex_unlock(&platform_info_crit);
                return 0;
            }
            // Release "5.4" and version "#1 SMP" give "5.4 #1 SMP"; a longer text is cut to 255
            // characters.
            std::string rv = std::string(u.release) + " " + u.version;
            if (rv.size() > 255) rv.resize(255);
            platform.sysname = strdup(u.sysname);
            platform.release_version = strdup(rv.c_str());
            platform.machine = strdup(u.machine);
            if (platform.sysname == nullptr || platform.release_version == nullptr ||
                platform.machine == nullptr) {
                std::free(platform.sysname);
                std::free(platform.release_version);
                std::free(platform.machine);
                // Clears the freed pointers. platform_known stays false, so the next call tries
                // again from the start.
                platform = platform_texts{};
                zephthread_mutex_unlock(&platform_info_crit);
                return 0;
            }
            platform_known.store(true, std::memory_order_release);
        }
        zephthread_mutex_unlock(&platform_info_crit);
    }
    if (sysname != nullptr) *sysname = platform.sysname;
    if (release_version != nullptr) *release_version = platform.release_version;
    if (machine != nullptr) *machine = platform.machine;
    return 1;
}

char* tbs_oid_to_str(const tbs_oid_t* oid, char* buf) {
    return tbs_uuid_to_str(oid, buf);
}
tbs_status_t tbs_str_to_oid(const char* text, tbs_oid_t* oid) {
    return tbs_str_to_uuid(text, oid);
}
char* tbs_oid_to_dstr(const tbs_oid_t* oid, char* buf) {
    return tbs_uuid_to_dstr(oid, buf);
}
tbs_status_t tbs_dstr_to_oid(const char* text, tbs_oid_t* oid) {
    return tbs_dstr_to_uuid(text, oid);
}
int tbs_oid_eq(const tbs_oid_t* a, const tbs_oid_t* b) {
    return tbs_uuid_eq(a, b);
}
int tbs_oid_cmp(const tbs_oid_t* a, const tbs_oid_t* b) {
    return tbs_uuid_cmp(a, b);
}
std::uint32_t tbs_oid_to_hash32(const tbs_oid_t* oid) {
    return tbs_uuid_to_hash32(oid);
}
// A plain byte copy, which needs both types to have the same size and layout.
void tbs_oid_to_uuid(const tbs_oid_t* oid, tbs_uuid_t* uuid) {
    std::memcpy(uuid, oid, sizeof *uuid);
}
void tbs_uuid_to_oid(const tbs_uuid_t* uuid, tbs_oid_t* oid) {
    std::memcpy(oid, uuid, sizeof *oid);
}
int tbs_fscanf_oid(std::FILE* file, int size, int line, char* buf) {
    return tbs_fscanf_uuid(file, size, line, buf);
}
