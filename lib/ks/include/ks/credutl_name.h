// User and group names with their sids, domain-qualified names, and the
// name-based credentials (string credentials).
//
// Names handed out here are qualified with the host's NIS default domain
// ("domain/name") when the host has one, plain otherwise.  A name given in
// may carry a domain before its first "/" or "\"; it is then found only when
// that domain is the host's (compared ignoring case), by the part after the
// separator.
//
// The lookups return a record of the calling thread that its next lookup of
// the same family (passwd, group) overwrites; copy what must last longer.
// The name "nobody" stands for every identity without a name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ks/credutl_cred.h"
#include "ks/credutl_sid.h"

inline constexpr std::size_t CREDUTL_NAME_SIZE = 256;
inline constexpr std::size_t CREDUTL_HOME_SIZE = 1024;
// Longest qualified name credutl_crack_fq_name takes.
inline constexpr std::size_t CREDUTL_FQ_NAME_MAX = 1023;

struct credutl_user_sid_t {
    char* name;  // qualified; a CREDUTL_NAME_SIZE buffer in the lookup results
    std::int32_t uid;
    credutl_sid_t sid;  // UNIX user form
};

struct credutl_group_sid_t {
    char* name;
    std::int32_t gid;
    credutl_sid_t sid;  // UNIX group form
};

struct credutl_passwd_sid_t {
    credutl_user_sid_t user;
    credutl_group_sid_t group;  // primary group; empty name when it has no entry
    const char* comment;        // always "<credutl_fq_passwd unknown>"
    char* home_dir;             // a CREDUTL_HOME_SIZE buffer in the lookup results
};

// Names, fixed size.  Every text is a separate heap copy owned by the record.
struct credutl_string_credentials_t {
    char* user_name;
    char* group_name;
    std::int32_t count;  // 0 .. 32
    char* groups[CREDUTL_MAX_GROUPS];
};

// Names, any number of groups; groups is a heap array of count texts.
struct credutl_whole_string_credentials_t {
    char* user_name;
    char* group_name;
    std::int32_t count;
    char** groups;
};

inline constexpr const char* CREDUTL_NOBODY_NAME = "nobody";
inline constexpr const char* CREDUTL_UNKNOWN_DOMAIN = "<unknown>";

// ---- Lookups (null when there is no entry) ---------------------------------

credutl_passwd_sid_t* credutl_getpwnam(const char* name);
credutl_passwd_sid_t* credutl_getpwuid(std::int32_t uid);
// Null for a sid without a uid (nobody, don't care, groups, NT).
credutl_passwd_sid_t* credutl_getpwsid(const credutl_sid_t* sid);
credutl_group_sid_t* credutl_getgrnam(const char* name);
credutl_group_sid_t* credutl_getgrgid(std::int32_t gid);
credutl_group_sid_t* credutl_getgrsid(const credutl_sid_t* sid);

// ---- Qualified names -------------------------------------------------------

// The host's domain, or "<unknown>"; a buffer of the calling thread.
const char* credutl_get_domain();
// Splits at the first "/" or "\": the text before is the domain, the text
// after the name; without a separator the domain is "<unknown>" and the name
// the whole text.  Both copies are cut to their buffers and terminated.
void credutl_crack_fq_name(const char* fq_name, char* domain, std::size_t domain_size, char* name,
                           std::size_t name_size);
// Whether two user names denote the same user: equal ignoring case, or equal
// name parts ignoring case (the domains play no part).  A null name stands
// for the login name of the process's real user.
int credutl_string_eq(const char* a, const char* b);

// ---- String credentials ----------------------------------------------------
// Conversions fill the whole target; they return 0, or ENOMEM (target all
// zero) when heap storage runs out.

int credutl_credentials_to_string_credentials(const credutl_credentials_t* creds,
                                              credutl_string_credentials_t* strcreds);
int credutl_sid_credentials_to_string_credentials(const credutl_sid_credentials_t* sidcreds,
                                                  credutl_string_credentials_t* strcreds);
int credutl_whole_credentials_to_whole_string_credentials(
    const credutl_whole_credentials_t* whole, credutl_whole_string_credentials_t* wstrcreds);
// Names without an entry (or naming another domain) give -2; no group is
// dropped.
int credutl_string_credentials_to_credentials(const credutl_string_credentials_t* strcreds,
                                              credutl_credentials_t* creds);
int credutl_string_credentials_to_sid_credentials(const credutl_string_credentials_t* strcreds,
                                                  credutl_sid_credentials_t* sidcreds);
// Names without an entry give the nobody sid.
int credutl_whole_string_credentials_to_whole_credentials(
    const credutl_whole_string_credentials_t* wstrcreds, credutl_whole_credentials_t* whole);
int credutl_copy_string_credentials(const credutl_string_credentials_t* source,
                                    credutl_string_credentials_t* target);
// Free every text (and the array); the record is all zero afterwards, so a
// second call does nothing.
void credutl_free_string_credentials(credutl_string_credentials_t* strcreds);
void credutl_free_whole_string_credentials(credutl_whole_string_credentials_t* wstrcreds);
