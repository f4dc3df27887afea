// Credential records: a caller's user, primary group and supplementary
// groups, as UNIX ids or as sids, with a fixed array of 32 groups or with
// the whole group list; how they are built from the calling process, how the
// process takes them on, the conversions among them, group-list tests and
// the printed forms.
//
// Ids are 32-bit (-2 nobody, -1 don't care).  A fixed record never holds
// more than CREDUTL_MAX_GROUPS groups: every routine reads a fixed record's
// count clamped to 0 .. 32, and every routine that fills one cuts a longer
// list to 32 instead of failing or overrunning, so hosts whose users are in
// many groups never lose or corrupt a record.  The whole and full records
// carry any number of groups.
//
// Routines that return a status give 0 on success and 1 on failure (after
// their message); allocation failures also set errno to ENOMEM.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ks/credutl_sid.h"
#include "ks/imsg.h"

inline constexpr int CREDUTL_MAX_GROUPS = 32;

// UNIX credentials, fixed size.
struct credutl_credentials_t {
    std::int32_t uid;
    std::int32_t gid;    // primary group
    std::int32_t count;  // supplementary groups, 0 .. 32
    std::int32_t groups[CREDUTL_MAX_GROUPS];
};

// Sid credentials, fixed size.
struct credutl_sid_credentials_t {
    credutl_sid_t user_sid;
    credutl_sid_t group_sid;  // primary group
    std::int32_t count;       // 0 .. 32
    credutl_sid_t groups[CREDUTL_MAX_GROUPS];
};

// Sid credentials with the whole group list; the array (null for a count of
// 0) belongs to the record and goes with credutl_free_whole_credentials.
struct credutl_whole_credentials_t {
    credutl_sid_t user_sid;
    credutl_sid_t group_sid;
    std::int32_t count;
    credutl_sid_t* groups;
};

// UNIX credentials with the whole group list (the _wexa routines); freed with
// credutl_free_credentials_wexa.
struct credutl_full_credentials_t {
    std::int32_t uid;
    std::int32_t gid;
    std::int32_t count;
    std::int32_t* groups;
};

// When non-zero, sid-to-id conversions keep groups that became -2 (nobody);
// 0 at start and set by nothing in the system.
extern std::int32_t keep_nobody_groups;

// The credentials messages ("ks_lib", "credutl", set 18, 11 messages).
enum {
    CREDUTL_MSG_SETGROUPS_FAILED = 0,   // "setgroups failed: %s\n"
    CREDUTL_MSG_SETGID_FAILED = 1,      // "setgid %d failed: %s\n"
    CREDUTL_MSG_SETUID_FAILED = 2,      // "setuid %d failed: %s\n"
    CREDUTL_MSG_GETGROUPS_FAILED = 3,   // "getgroups failed: %s\n"
    CREDUTL_MSG_UNIX_CREDS = 4,         // "UID: %d GID: %d "
    CREDUTL_MSG_GROUPS = 5,             // "Groups: "
    CREDUTL_MSG_UNIX_GROUP = 6,         // "%d "
    CREDUTL_MSG_MACHNAME_TOO_LONG = 7,  // "Combined domain name ... Using bogus string \"%s\".\n"
    CREDUTL_MSG_SID_CREDS = 8,          // "UID: %s GID: %s "
    CREDUTL_MSG_SID_GROUP = 9,          // "%s "
    CREDUTL_MSG_NO_GROUP_LIST =
        10,  // "No group list for uid %ld, using gid=NOBODY and empty group list\n"
    CREDUTL_MSG_COUNT = 11,
};
extern const imsg_msg_table _credutl_ks_msg_table;

// ---- The calling process ---------------------------------------------------

// Effective uid and gid and at most 32 supplementary groups (without the
// primary group, sorted, no duplicates).  0, or 1 when the group list cannot
// be read.
int credutl_get_credentials(credutl_credentials_t* creds);
// The same with all supplementary groups (allocates the array).
int credutl_get_credentials_wexa(credutl_full_credentials_t* full);
void credutl_free_credentials_wexa(credutl_full_credentials_t* full);
// The effective uid (gid) as a UNIX sid, in a record of the calling thread
// that its next call overwrites.
const credutl_sid_t* credutl_getusid();
const credutl_sid_t* credutl_getgsid();
// The supplementary groups as UNIX group sids.  limit 0: writes nothing and
// returns the number of groups; below 0: all groups (the array must hold
// them); above 0: at most min(limit, 32).  The number written, or -1.
int credutl_getgroups(int limit, credutl_sid_t* sids);
// Effective sids and the groups through credutl_init_sid_credentials.
int credutl_get_sid_credentials(credutl_sid_credentials_t* sidcreds);
// Effective sids and the groups in the system's order without the first
// occurrence of the effective group: at most 32 groups, or all of them.
int credutl_get_whole_credentials(credutl_whole_credentials_t* whole);
int credutl_get_complete_whole_credentials(credutl_whole_credentials_t* whole);
// Takes the credentials on for good: groups (at most 32), real and effective
// gid, real and effective uid; stops at the first failure (1).
int credutl_set_credentials(const credutl_credentials_t* creds);
int credutl_set_credentials_wexa(const credutl_full_credentials_t* full);
// Groups, effective gid, effective uid; the real ids stay.  A count above 32
// is first cut to 32 in the record itself.
int credutl_set_effective_credentials(credutl_credentials_t* creds);

// ---- Building records ------------------------------------------------------

// Stores uid and gid and the gids other than gid, sorted unsigned, without
// duplicates; a list that still holds more than 32 keeps its 32 smallest.
void credutl_init_credentials(std::int32_t uid, std::int32_t gid, int ngroups,
                              const std::int32_t* gids, credutl_credentials_t* creds);
// The same without a limit, into a new array.
int credutl_init_credentials_wexa(std::int32_t uid, std::int32_t gid, int ngroups,
                                  const std::int32_t* gids, credutl_full_credentials_t* full);
// Copies the sids; collects, in order and at most 32, the given sids that are
// not equal to the group sid and are not nobody or don't-care sids; sorts
// them in sid order and drops duplicates.
void credutl_init_sid_credentials(const credutl_sid_t* user_sid, const credutl_sid_t* group_sid,
                                  int count, const credutl_sid_t* sids,
                                  credutl_sid_credentials_t* sidcreds);

// ---- Conversions (targets are written whole) -------------------------------

int credutl_credentials_to_sid_credentials(const credutl_credentials_t* creds,
                                           credutl_sid_credentials_t* sidcreds);
int credutl_full_credentials_to_whole_credentials(const credutl_full_credentials_t* full,
                                                  credutl_whole_credentials_t* whole);
// Group sids: don't care gives -1, a UNIX group sid its gid, anything else -2;
// entries of -2 are dropped unless keep_nobody_groups is set.  Always 0.
int credutl_sid_credentials_to_credentials(const credutl_sid_credentials_t* sidcreds,
                                           credutl_credentials_t* creds);
int credutl_whole_credentials_to_wexa(const credutl_whole_credentials_t* whole,
                                      credutl_full_credentials_t* full);
// More than 32 groups: 1 (target untouched) unless allow_cut, which keeps the
// first 32.
int credutl_whole_credentials_to_sid(const credutl_whole_credentials_t* whole, int allow_cut,
                                     credutl_sid_credentials_t* sidcreds);
int credutl_sid_credentials_to_whole(const credutl_sid_credentials_t* sidcreds,
                                     credutl_whole_credentials_t* whole);
int credutl_copy_whole_credentials(const credutl_whole_credentials_t* source,
                                   credutl_whole_credentials_t* target);
// 1 when counts, user and group sids (key equality) and the group arrays
// (byte for byte, same order) are equal.
int credutl_compare_whole_credentials(const credutl_whole_credentials_t* a,
                                      const credutl_whole_credentials_t* b);
void credutl_free_whole_credentials(credutl_whole_credentials_t* whole);

// ---- Group lists -----------------------------------------------------------

int credutl_has_group(std::int32_t gid, const credutl_credentials_t* creds);
int credutl_has_group_sid(const credutl_sid_t* sid, const credutl_sid_credentials_t* sidcreds);
int credutl_has_group_whole(const credutl_sid_t* sid, const credutl_whole_credentials_t* whole);
// Nobody and don't-care sids never match; an NT sid may also match a group.
int credutl_has_user_sid(const credutl_sid_t* sid, const credutl_sid_credentials_t* sidcreds);
int credutl_has_user(const credutl_sid_t* sid, const credutl_whole_credentials_t* whole);
// Appends (no duplicate test); 1 when the list is full.
int credutl_add_group_sid_to_group_list(credutl_sid_credentials_t* sidcreds,
                                        const credutl_sid_t* sid);
// Removes the first equal entry by moving the last one into its place.
int credutl_remove_group_sid_from_group_list(credutl_sid_credentials_t* sidcreds,
                                             const credutl_sid_t* sid);

// ---- Printed forms ---------------------------------------------------------

// Room for the longest printed UNIX credentials (32 groups), terminator
// included.
inline constexpr std::size_t CREDUTL_CREDENTIALS_STR_SIZE = 512;
inline constexpr std::size_t CREDUTL_SID_CREDENTIALS_STR_SIZE = 1024;
// "UID: %d GID: %d " and "Groups: %d %d ..." into a buffer of
// CREDUTL_CREDENTIALS_STR_SIZE bytes; returns buf.
char* credutl_credentials_to_str(const credutl_credentials_t* creds, char* buf);
// "UID: %s GID: %s Groups: %s ..." with the readable sid forms; a text that
// does not fit ends with "+" and never passes the buffer.  The first takes a
// buffer of CREDUTL_SID_CREDENTIALS_STR_SIZE bytes.  Both return buf.
char* credutl_sid_credentials_to_str(const credutl_sid_credentials_t* sidcreds, char* buf);
char* credutl_whole_credentials_to_str(const credutl_whole_credentials_t* whole, std::size_t size,
                                       char* buf);
