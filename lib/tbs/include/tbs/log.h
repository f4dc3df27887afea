// The host's error and access logs, the platform information and the oid
// routines.
//
// An internal error tells the user in one line that it was "detected and
// logged in" the host's "error_log", then appends a full entry there: a
// blank line, 67 asterisks, the date, host, process id and user, the source
// file and line, and the caller's message.  A denied access appends the
// caller's message alone to "access_log".  When a log cannot be opened or
// locked the entry goes to standard error instead.
#pragma once

#include <cstdint>
#include <cstdio>

#include "ks/imsg.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

inline constexpr const char* TBS_ERROR_LOG = "error_log";
inline constexpr const char* TBS_ACCESS_LOG = "access_log";

// lib names the reporting library (the subsystem of the shared print).  With
// log_out given, the error log is left open and its stream stored there; the
// caller ends the entry with imsg_end_log.
void tbs_log_int_error(const char* lib, const imsg_msg_table* table, int index, const char* file,
                       int line, std::FILE** log_out, ...);
void tbs_log_access_failure(const char* lib, const imsg_msg_table* table, int index, ...);

// The system name, "release version" and machine of this host, computed
// once; any place may be null.  1, or 0 when the system cannot tell.
int tbs_platform_info(const char** sysname, const char** release_version, const char** machine);

// Oids have the layout and text forms of uuids.
char* tbs_oid_to_str(const tbs_oid_t* oid, char* buf);
tbs_status_t tbs_str_to_oid(const char* text, tbs_oid_t* oid);
char* tbs_oid_to_dstr(const tbs_oid_t* oid, char* buf);
tbs_status_t tbs_dstr_to_oid(const char* text, tbs_oid_t* oid);
int tbs_oid_eq(const tbs_oid_t* a, const tbs_oid_t* b);
int tbs_oid_cmp(const tbs_oid_t* a, const tbs_oid_t* b);
std::uint32_t tbs_oid_to_hash32(const tbs_oid_t* oid);
void tbs_oid_to_uuid(const tbs_oid_t* oid, tbs_uuid_t* uuid);
void tbs_uuid_to_oid(const tbs_uuid_t* uuid, tbs_oid_t* oid);
// Reads one oid word (at most 50 characters) as text; see tbs_fscanf_uuid.
int tbs_fscanf_oid(std::FILE* file, int size, int line, char* buf);
