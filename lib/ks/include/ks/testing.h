// Entry points that only tests (and benchmarks) call: resets of the state a
// process keeps once found, stand-ins for the system services the library
// calls, and a look at internal figures.  Programs never include this.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

// ---- Messages, terminal, prompts and logs ------------------------------------

// Forgets the message layer's lazy initialisation, the catalog cache
// (closing its catalogs), the flags and the routines, as at process start.
void imsg_reset_for_test();

// The capture file name in use (empty when capture is off), and a reset to
// the state before imsg_ate_init.
const char* imsg_ate_capture_file();
void imsg_ate_reset_for_test();

// Tracing back to the state at process start (environment unread, no list).
void imsg_trace_reset_for_test();

// Sets the terminal attribute strings directly (null entries absent) as if a
// terminal had been set up; a null array forgets the terminal.
void imsg_term_set_for_test(const char* const strings[6]);
// Sets the attribute strings as the terminal set-up chooses them, from a
// stand-in for the terminfo lookup (null: no such capability).
void imsg_term_load_for_test(const char* (*lookup)(const char* capability));

// Prompts read terminal answers from in (null: standard input again).
void imsg_prompt_set_input_for_test(std::FILE* in);

// Moves the logging daemon's reopen time to now plus secs.
void imsg_daemon_set_reopen_in_for_test(long secs);

// ---- Storage -----------------------------------------------------------------

// The system allocator behind the heap (lets a test make it fail).  Null
// restores malloc, realloc and free.  The routines must accept the blocks of
// malloc, since blocks made before the switch stay alive.
struct stg_system_allocator {
    void* (*malloc_fn)(std::size_t);
    void* (*realloc_fn)(void*, std::size_t);
    void (*free_fn)(void*);
};
void stg_set_system_allocator(const stg_system_allocator* allocator);

// ---- Product and host directories --------------------------------------------

// Forgets the directories and switches found so far, and replaces the
// built-in host data directory candidates (null restores them).
void ks_product_reset_for_test(const char* const* hostdata_candidates, int count);

// ---- Command line ------------------------------------------------------------

// Forgets the once-per-process answer of clp_collectdata*.
void clp_collectdata_reset_for_test();

// ---- Files and hosts ---------------------------------------------------------

// Forgets the default temporary directory and the name counters, so the
// next call chooses again (and reads TMPDIR again).
void fileutl_tmp_reset_for_test();
// Sets the name counters (the next names take the values after them; -1
// seeds them again).
void fileutl_tmp_set_counters_for_test(int file, int dir);

// Reloads the automount prefix from the given file (null: the host
// configuration file) at the next use.
void fileutl_autoprefix_reset_for_test(const char* file);

// Reads the mount table from another file in the same format (null: the
// system's).  The current table is dropped when no walk holds it.
void fileutl_mnt_set_table_path(const char* path);

// The alternate host names file to read instead of the host configuration
// file (null: back to that), with the "file exists" flag set again.
void fileutl_set_alt_hostname_file_for_test(const char* path);

// ---- System, users and groups ------------------------------------------------

// The host's domain answers with this instead of the system's (null: the
// system's again; "" or "(none)": no domain).
void sysutl_set_host_domain_for_test(const char* domain);

// Forgets the shell information.
void sysutl_shell_info_reset_for_test();

// Replaces the address found for getgrouplist (null: "not available");
// sysutl_getgrouplist_reset_for_test looks it up again on the next call.
using sysutl_getgrouplist_fn = int (*)(const char*, gid_t, gid_t*, int*);
void sysutl_getgrouplist_set_for_test(sysutl_getgrouplist_fn fn);
void sysutl_getgrouplist_reset_for_test();

// The PAM library to load instead of the system's (null restores
// "libpam.so", then "libpam.so.0").  The name is copied.
void ks_pam_set_library_for_test(const char* name);

// ---- Credentials -------------------------------------------------------------

// The clock of the group cache (null: the time of day).
using credutl_clock_fn = void (*)(struct timeval* now);
void credutl_set_group_cache_clock_for_test(credutl_clock_fn fn);

// ---- File ACLs: the backend behind the sysutl_acl_ calls -------------------

// One POSIX-draft entry as the file system holds it.
struct sysutl_aclent_t {
    int tag;
    std::int32_t id;
    std::uint16_t perm;
};

// One NFSv4-style entry.
struct sysutl_ace_t {
    std::int32_t who;
    std::uint32_t access_mask;
    std::uint16_t flags;
    std::uint16_t type;  // 0 allow
};

// The file a backend call works on: a path, or (path null) a descriptor.
struct sysutl_acl_target {
    const char* path;
    int fd;
};

inline constexpr int SYSUTL_ACL_KIND_NONE = 0;
inline constexpr int SYSUTL_ACL_KIND_POSIX = 1;
inline constexpr int SYSUTL_ACL_KIND_NFS4 = 2;

struct sysutl_acl_backend {
    // The file's kind (SYSUTL_ACL_KIND_*), or an errno value.
    int (*kind)(const sysutl_acl_target& t, int* kind);
    // 0 or an errno value; ENOTSUP when the entries cannot be counted.
    int (*get_aclent)(const sysutl_acl_target& t, std::vector<sysutl_aclent_t>* out);
    int (*set_aclent)(const sysutl_acl_target& t, const std::vector<sysutl_aclent_t>& in);
    int (*get_ace)(const sysutl_acl_target& t, std::vector<sysutl_ace_t>* out);
    int (*set_ace)(const sysutl_acl_target& t, const std::vector<sysutl_ace_t>& in);
};

// The host's backend.
const sysutl_acl_backend* sysutl_acl_host_backend();
// Replaces the backend (null restores the host's).
void sysutl_acl_set_backend(const sysutl_acl_backend* backend);
