// The registry role of a host and changes of the registry configuration.
//
// A host plays one of five roles, kept by name as one word in the host's
// "rgy_svr.conf" (no file: no role).  Only the first word is read back, so
// "not a server" reads as "not", which is no role either.
//
// A standby is promoted by telling its broker to start its registry service
// (code 12) and making it this host's registry host (code 10, a change of
// rgy_hosts.conf that keeps the previous file as rgy_hosts.conf.old).  A
// master that was promoted so can be demoted: its broker is told to stop
// being master (code 13), the new role is written and rgy_hosts.conf.old
// comes back as rgy_hosts.conf.  What a broker does on codes 12 and 13 is
// its own; the calls here send the codes and rely on the status.
#pragma once

#include "tbs/types.h"

enum rgy_svr_type_t : int {
    RGY_SVR_NONE = 0,  // "not a server"
    RGY_SVR_MASTER = 1,
    RGY_SVR_SLAVE = 2,
    RGY_SVR_BACKUP = 3,
    RGY_SVR_STANDBY = 4,
};
inline constexpr int RGY_SVR_TYPE_COUNT = 5;
inline constexpr int RGY_SVR_TYPE_SIZE = 32;  // a role word of at most 31 characters

// Configuration change codes.
inline constexpr int RGY_CONF_REGISTRY_HOST = 10;  // this host's registry host
inline constexpr int RGY_CONF_BACKUP_LIST = 11;    // this host's backup list
inline constexpr int RGY_CONF_START_SERVICE = 12;  // start a standby's registry service
inline constexpr int RGY_CONF_STOP_MASTER = 13;    // stop being master

struct rgy_svrtype_entry {
    const char* name;
    int number;
};
extern const rgy_svrtype_entry rgy_svrtype_table[RGY_SVR_TYPE_COUNT];

// The first word of rgy_svr.conf as a 32-byte block of the system heap
// (free), "" when the file is missing or empty; null when no memory.
// Message 11 when the file is there but cannot be opened, 12 when it holds
// no word.
char* rgy_get_svr_type_str();
// The role number of that word, 0 for a word not in the table.
int rgy_get_svr_type();
// Writes the role's name (message 16 on success); 1002 for a number not in
// the table (nothing written); the write's status after message 12.
tbs_status_t rgy_set_svr_type(int type);
// Replaces the file with the text; the status of a failed write after
// message 12.
tbs_status_t rgy_write_conf(const char* pathname, const char* text);

// Sends a server configuration change to the broker of the host: the
// call's status; 1002 when no broker handle to the host can be had.
tbs_status_t rgy_svr_conf_change(const char* host, int code);
// Code 10 makes the host this host's registry host, code 11 the list its
// backup list (null: ""); 1001 after message 77 for another code or a text
// of 64 characters or more; the write's status after message 77.
tbs_status_t rgy_clnt_conf_change(int code, const char* text);
// 0 when the host runs its registry service and is this host's registry
// host; the failed step's status (after message 99 when the service did
// not start).
tbs_status_t rgy_promote_standby_svr(const char* host);
// 0; 1052 after messages 93 and 96 when the host was not promoted here
// (no rgy_hosts.conf.old); 1001 after messages 93 and 95 when the role
// cannot be written.
tbs_status_t rgy_demote_master_svr(const char* host, int type);
// Changes this host's role: master only from standby (promotion, message
// 92 and 1001 otherwise); slave, backup or standby by writing the role, or
// from master by demotion (message 93 and 1001 when it fails); message 94
// and 1001 for any other number.
tbs_status_t rgy_change_server_type(int type);
