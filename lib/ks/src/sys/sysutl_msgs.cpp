// The operating-system layer's message table and lock.
#include "ks/sysutl_msgs.h"

#include <cstdint>

// Holds the message texts of the operating-system layer, the catalog number of each, and the table
// that ties them together for imsg_print. A message constant, a text and a number belong together
// by position, so the order matters. The lock defined here is shared with the host code, which
// takes it to fill the cached host name and to guard the test domain.
zephthread_mutex sysutl_crit = ZEPHTHREAD_MUTEX_INITIALIZER;

namespace {

// The conversions must match the arguments callers pass: the getgrouplist failure text takes two
// ints, the room offered and the number reported. The same socket text appears twice because TCP
// and UDP clients use separate message constants.
const char* const sysutl_texts[] = {
    "Can't exec \"%s\": %s\n",
    "Unable to change process signal mask: %s\n",
    "Unable to change signal set: %s\n",
    "Wait for child process failed: %s\n",
    "Child process exited unexpectedly.\n",
    "Child process aborted with signal %d\n",
    "Unknown user name: \"%s\".\n",
    "Unknown group name: \"%s\".\n",
    "Corvandel requires world read access to the device \"%s\" .\n",
    "Please reprotect \"%s\" to add world read access.\n",
    "%s\n",
    "accept failed: %s (sysutl_pipe)\n",
    "socket: %s (sysutl_pipe)\n",
    "bind: %s (sysutl_pipe)\n",
    "getsockname: %s (sysutl_pipe)\n",
    "connect failed: %s (sysutl_pipe)\n",
    "listen failed: %s (sysutl_pipe)\n",
    "Cannot determine currently installed system security level.\n",
    "sysutl_myloginname not implemented for Win32s\n",
    "sysutl_get_homedir not implemented for Win32s\n",
    "GUI applications cannot be run via the Web interface\n",
    "The '%s' operation failed.\n",
    "sysutl_myloginname is returning NULL\n\tOn a 64 bit HP11 system, this may be due to NIS "
    "mapping.\n\tPlease configure your system's nsswitch.conf file with a + account for NIS "
    "mapping.\n",
    "sysutl_get_homedir is returning NULL\n\tOn a 64 bit HP11 system, this may be due to NIS "
    "mapping.\n\tPlease configure your system's nsswitch.conf file with a + account for NIS "
    "mapping.\n",
    "sysutl_socket returned %d\n",
    "Connect failed.\n",
    "clnttcp_create returned NULL.\n",
    "sysutl_socket returned %d\n",
    "Socket operation failed.\n",
    "clntudp_create returned NULL.\n",
    "Running editor \"%s\" resulted in exit status: %d.\n",
    "Unable to create temporary file: %s.\n",
    "Unable to set interval timer using setitimer: %s\n",
    "Skipping NFS4 ACL entry with unrecognized domain '%s'\n",
    "Skipping NFS4 ACL entry with unrecognized user '%s'\n",
    "Skipping NFS4 ACL entry with unrecognized group '%s'\n",
    "Unable to prepare or create thread to wait for child: %s\n",
    "Unable to wait for thread to check child process: %s\n",
    "Internal error: improper use of sysutl_get_umask()\n",
    "Internal error: improper use of sysutl_set_umask()\n",
    "Corvandel configured to use getgrouplist() but it is not available\n",
    "getgrouplist() failure: ngroups=%d required=%d\n",
    "%s buffer overflow.\n",
};
// Catches a text added or removed without its constant, but not two texts in the wrong order.
static_assert(sizeof sysutl_texts / sizeof sysutl_texts[0] == SYSUTL_MSG_COUNT);

// Catalog numbers: 1 .. 33 for the first 33 texts; four numbers are skipped
// before the rest.
struct sysutl_numbers_t {
    std::int16_t v[SYSUTL_MSG_COUNT];
};
constexpr sysutl_numbers_t make_numbers() {
    sysutl_numbers_t n{};
    // Index 32 gets number 33 and index 33 gets 37, so numbers 34 to 36 stay unused. The last of
    // the 43 texts, at index 42, gets 46.
    for (int i = 0; i < SYSUTL_MSG_COUNT; ++i)
        n.v[i] = static_cast<std::int16_t>(i < 33 ? i + 1 : i + 4);
    return n;
}
// Worked out at compile time and kept for the life of the program, so the table below can point
// into it.
constexpr sysutl_numbers_t sysutl_numbers = make_numbers();

}  // namespace

const imsg_msg_table _sysutl_ks_msg_table = {
    "ks_lib", "ks/sysutl", 14, SYSUTL_MSG_COUNT, sysutl_texts, sysutl_numbers.v,
};
