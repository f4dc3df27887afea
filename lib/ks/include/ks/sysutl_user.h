// Users, groups and security identifiers on the operating-system side, and
// the password check.
//
// Repository data names users and groups by sids; people and the system use
// names and numeric ids.  These routines turn names into sids and back, give
// the calling process's own sids and names, find home directories and wrap
// the system's reentrant password and group lookups.
//
// Each repeated lookup is remembered in a one-entry cache of the calling
// thread (replaced on a miss, never shared between threads).  Returned names
// belong to those caches: they stay valid on the calling thread until its
// next call of the same routine.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include <cstddef>

#include "ks/credutl_sid.h"

// ---- The calling process ---------------------------------------------------

// The UNIX sid of the real uid (gid).
credutl_sid_t sysutl_myusid();
credutl_sid_t sysutl_mygsid();

// ---- Names to sids ---------------------------------------------------------
// Each takes a name (or a sid's text form, which is the answer itself) and
// returns 0 with the sid, or ENOENT after "Unknown user name" / "Unknown
// group name" unless quiet.  A name may carry the host's domain ("dom/name").

// A user's sid; a name with no entry that is an unsigned decimal number is
// taken as that uid.
int sysutl_user_to_usid(const char* name, int quiet, credutl_sid_t* sid);
// The primary group sid of a user (no numeric fallback).
int sysutl_user_to_gsid(const char* name, int quiet, credutl_sid_t* sid);
// A group's sid; an unsigned decimal number is always taken as that gid,
// before any lookup.
int sysutl_group_to_gsid(const char* name, int quiet, credutl_sid_t* sid);

// ---- Sids to names ---------------------------------------------------------

// How a UNIX sid is resolved.
inline constexpr int SYSUTL_SID_NAME = 1;       // the plain name (also 3, 5, 7)
inline constexpr int SYSUTL_SID_QUALIFIED = 2;  // domain-qualified name (also 6)
inline constexpr int SYSUTL_SID_FULLNAME = 4;   // the user's full name (users only)

// The name in the thread's 256-byte result buffer; the sid's text form (and
// *found 0) when it cannot be resolved.  Nobody and don't-care sids give
// their text with *found 1.  found may be null.
const char* sysutl_usid_to_user(const credutl_sid_t* sid, int mode, int* found);
const char* sysutl_gsid_to_group(const credutl_sid_t* sid, int mode, int* found);

// ---- Names of the calling process ------------------------------------------

// The login name of the real user, or null.
const char* sysutl_myloginname();
// The name of the effective group, or its number in decimal.
const char* sysutl_mygroupname();
// The user's full name from the comment field (up to its first ",", the
// first "&" replaced by the user name), or null.
const char* sysutl_user_to_fullname(const char* user);
// The calling user's full name, else the login name, else null.
const char* sysutl_myfullname();
// 1 with the user's home directory in buf (cut to fit), 0 when the user has
// no entry.
int sysutl_get_homedir(const char* user, std::size_t size, char* buf);

// ---- Reentrant system lookups ----------------------------------------------
// Each clears *buf and *result, looks the entry up with growing heap buffers
// (the recommended size, then at least 65,536 bytes, then twice that) and
// returns 0: *result is the entry (its strings live in *buf, which the caller
// frees with stg_free) or null when there is no entry.  Otherwise the
// lookup's error value after "%s buffer overflow.", or ENOMEM.

int sysutl_getpwnam_r(const char* name, struct passwd* pwd, char** buf, struct passwd** result);
int sysutl_getpwuid_r(uid_t uid, struct passwd* pwd, char** buf, struct passwd** result);
int sysutl_getgrnam_r(const char* name, struct group* grp, char** buf, struct group** result);
int sysutl_getgrgid_r(gid_t gid, struct group* grp, char** buf, struct group** result);
// The login name the system reports, in a new heap string (stg_free); 0 or
// the error value.
int sysutl_getlogin_r(char** name);

// ---- Password check --------------------------------------------------------

// 1 when the password is the user's password on this host.  PAM decides
// whenever it can be used; only a host without a usable PAM library compares
// against the shadow (or password) entry.  Empty and locked hashes never
// match.
int sysutl_check_password(const char* user, const char* password);

// Frees the calling thread's name caches (run when a thread ends).
void sysutl_tls_destructor(void* block);
