// The message table of the operating-system layer ("ks_lib", subsystem
// "ks/sysutl", set 14, 43 messages) and its lock.
//
// Users and groups, password checks, subprocesses, hosts and sockets, process
// settings, file ACLs and group lists all print from this one table.  Several
// texts are carried in the catalog for other platforms and printed by no
// module here; they keep their indexes so the catalog numbers stay valid.
#pragma once

#include "ks/imsg.h"
#include "ks/zephthread.h"

enum {
    SYSUTL_MSG_CANT_EXEC = 0,             // "Can't exec \"%s\": %s\n"
    SYSUTL_MSG_SIGMASK = 1,               // "Unable to change process signal mask: %s\n"
    SYSUTL_MSG_SIGSET = 2,                // "Unable to change signal set: %s\n"
    SYSUTL_MSG_WAIT_FAILED = 3,           // "Wait for child process failed: %s\n"
    SYSUTL_MSG_CHILD_EXITED = 4,          // "Child process exited unexpectedly.\n"
    SYSUTL_MSG_CHILD_SIGNAL = 5,          // "Child process aborted with signal %d\n"
    SYSUTL_MSG_UNKNOWN_USER = 6,          // "Unknown user name: \"%s\".\n"
    SYSUTL_MSG_UNKNOWN_GROUP = 7,         // "Unknown group name: \"%s\".\n"
    SYSUTL_MSG_SOCKET_RETURNED = 24,      // "sysutl_socket returned %d\n"
    SYSUTL_MSG_CONNECT_FAILED = 25,       // "Connect failed.\n"
    SYSUTL_MSG_CLNTTCP_NULL = 26,         // "clnttcp_create returned NULL.\n"
    SYSUTL_MSG_SOCKET_RETURNED_UDP = 27,  // "sysutl_socket returned %d\n"
    SYSUTL_MSG_SOCKET_FAILED = 28,        // "Socket operation failed.\n"
    SYSUTL_MSG_CLNTUDP_NULL = 29,         // "clntudp_create returned NULL.\n"
    SYSUTL_MSG_EDITOR_STATUS = 30,        // "Running editor \"%s\" resulted in exit status: %d.\n"
    SYSUTL_MSG_TEMP_FILE = 31,            // "Unable to create temporary file: %s.\n"
    SYSUTL_MSG_WAIT_THREAD_START =
        36,  // "Unable to prepare or create thread to wait for child: %s\n"
    SYSUTL_MSG_WAIT_THREAD_JOIN = 37,  // "Unable to wait for thread to check child process: %s\n"
    SYSUTL_MSG_UMASK_GET_MISUSE = 38,  // "Internal error: improper use of sysutl_get_umask()\n"
    SYSUTL_MSG_UMASK_SET_MISUSE = 39,  // "Internal error: improper use of sysutl_set_umask()\n"
    SYSUTL_MSG_NO_GETGROUPLIST =
        40,  // "... configured to use getgrouplist() but it is not available\n"
    SYSUTL_MSG_GETGROUPLIST_FAILED = 41,  // "getgrouplist() failure: ngroups=%d required=%d\n"
    SYSUTL_MSG_BUFFER_OVERFLOW = 42,      // "%s buffer overflow.\n"
    SYSUTL_MSG_COUNT = 43,
};

extern const imsg_msg_table _sysutl_ks_msg_table;

// The operating-system layer's lock (inhibiting kind): guards the values it
// computes once per process (host name, shell information, descriptor limit).
extern zephthread_mutex sysutl_crit;
