// Credential records: building, taking on, converting, testing, printing.
#include "ks/credutl_cred.h"

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "cred/credutl_cred_internal.h"
#include "ks/imsg_format.h"
#include "ks/ks_msgs.h"
#include "ks/stg.h"

// Moves a caller's identity between the process and four record shapes: integer ids or sids, each
// with a fixed group array inside the record or a separately allocated one. Getters read the
// effective ids and group list and pass them through the builders or convert them directly;
// setters apply groups, then gid, then uid. Fixed arrays are bounded by fixed_count, while
// allocated ones go through whole_count and a null check, and their owner must release them with
// the matching free function. The flag defined here is shared state: while it is zero, conversions
// from sids to integer ids drop supplementary groups that map to nobody.
std::int32_t keep_nobody_groups = 0;

namespace credutl_detail {

// Bounds a stored count before it is used to index a record's built-in array, so a corrupt or
// negative count cannot lead outside it. With a maximum of 32, -3 gives 0 and 40 gives 32.
int fixed_count(std::int32_t count) {
    return std::clamp(count, 0, CREDUTL_MAX_GROUPS);
}

// Counts for allocated arrays have no upper bound here, because the array is as long as its owner
// made it; only negative values are turned into 0.
int whole_count(std::int32_t count) {
    return count < 0 ? 0 : count;
}

// Returns null both for a count of 0 and for failure, so callers deal with the empty case before
// they treat null as an error. elsize must not be 0, since it is a divisor.
void* alloc_array(std::size_t count, std::size_t elsize) {
    if (count == 0) return nullptr;
    // stg_malloc is given a 32-bit size, so the product must fit. With 4-byte elements the largest
    // count is 1073741823; one more would make 4294967296 bytes, which the cast would turn into 0.
    if (count > std::numeric_limits<std::uint32_t>::max() / elsize) {
        errno = ENOMEM;
        return nullptr;
    }
    return stg_malloc(static_cast<std::uint32_t>(count * elsize));
}

// Asks the system for the number of groups, then fetches them into a vector of that size. On
// failure it prints the error, empties the vector and returns false, so a caller that carries on
// sees no groups.
bool read_process_groups(std::vector<gid_t>* out) {
    for (;;) {
        int n = getgroups(0, nullptr);
        if (n < 0) break;
        out->assign(static_cast<std::size_t>(n), 0);
        int got = getgroups(n, out->data());
        if (got >= 0) {
            // The list may also have shrunk between the calls; cutting to the returned number
            // removes the zero entries left at the end.
            out->resize(static_cast<std::size_t>(got));
            return true;
        }
        // The list grew between the two calls: ask again.
        if (errno != EINVAL) break;
    }
    // Both failing calls leave the loop by break, so errno still holds the reason when the message
    // is built.
    imsg_print(IMSG_ERROR, &_credutl_ks_msg_table, CREDUTL_MSG_GETGROUPS_FAILED,
               imsg_strerror(errno));
    out->clear();
    return false;
}

}  // namespace credutl_detail

using credutl_detail::alloc_array;
using credutl_detail::fixed_count;
using credutl_detail::whole_count;

namespace {

// Types up to and including CREDUTL_SID_TYPE_DONTCARE name nobody in particular. User tests answer
// no for them, and the sid record builder leaves them out.
bool sid_is_real(const credutl_sid_t& s) {
    return s.type > CREDUTL_SID_TYPE_DONTCARE;
}

// The supplementary gids other than gid, sorted unsigned, without duplicates.
std::vector<std::int32_t> clean_gids(std::int32_t gid, int ngroups, const std::int32_t* gids) {
    // With gid 5 and input 7, 5, -2, 7, 3 the result is 3, 7, -2: 5 is dropped as the primary
    // group, one 7 goes as a duplicate, and -2 sorts last because it reads as 4294967294 unsigned.
    std::vector<std::int32_t> v;
    for (int i = 0; i < ngroups; ++i)
        if (gids[i] != gid) v.push_back(gids[i]);
    std::sort(v.begin(), v.end(), [](std::int32_t a, std::int32_t b) {
        return static_cast<std::uint32_t>(a) < static_cast<std::uint32_t>(b);
    });
    // std::unique removes only neighbouring duplicates, so it has to follow the sort.
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

std::vector<std::int32_t> as_ids(const std::vector<gid_t>& gids) {
    std::vector<std::int32_t> v(gids.size());
    std::transform(gids.begin(), gids.end(), v.begin(),
                   [](gid_t g) { return static_cast<std::int32_t>(g); });
    return v;
}

// Records hold ids as signed 32-bit values, so a large system id appears negative: 4294967294 is
// stored as -2. Casting back to uid_t in set_ids restores it.
std::int32_t effective_uid() {
    return static_cast<std::int32_t>(geteuid());
}
std::int32_t effective_gid() {
    return static_cast<std::int32_t>(getegid());
}

// Group sid to gid as the sid-to-id conversions read it.
std::int32_t group_sid_to_id(const credutl_sid_t& s) {
    // A don't-care sid keeps its own id value and so is not filtered out as nobody in
    // sids_to_gids; other types that are not Unix become nobody.
    if (s.type == CREDUTL_SID_TYPE_DONTCARE) return CREDUTL_ID_DONTCARE;
    if (s.type == CREDUTL_SID_TYPE_UNIX) return credutl_sid_to_unix_gid(&s);
    return CREDUTL_ID_NOBODY;
}

// Converts group sids, dropping nobody entries unless asked to keep them.
std::vector<std::int32_t> sids_to_gids(const credutl_sid_t* sids, int count) {
    // The result can be shorter than count, so callers must take the new count from the vector and
    // not from the source record.
    std::vector<std::int32_t> v;
    for (int i = 0; i < count; ++i) {
        std::int32_t id = group_sid_to_id(sids[i]);
        if (id != CREDUTL_ID_NOBODY || keep_nobody_groups != 0) v.push_back(id);
    }
    return v;
}

// Whole credentials of the process with at most `limit` groups (-1: all).
int process_whole_credentials(int limit, credutl_whole_credentials_t* whole) {
    // Zeroing first means that each failure path returns 1 with an empty record that owns no
    // array.
    std::memset(whole, 0, sizeof *whole);
    std::vector<gid_t> gids;
    if (!credutl_detail::read_process_groups(&gids)) return 1;
    // The cut comes before the primary group is taken out. With 40 groups, a limit of 32 and the
    // effective gid among the first 32, 31 supplementary groups remain.
    if (limit >= 0 && gids.size() > static_cast<std::size_t>(limit)) gids.resize(limit);
    const credutl_sid_t egid = credutl_gid_to_sid(effective_gid());
    std::vector<credutl_sid_t> sids;
    bool dropped = false;
    for (gid_t g : gids) {
        credutl_sid_t s = credutl_gid_to_sid(static_cast<std::int32_t>(g));
        // Only the first entry equal to the effective group is left out; the flag lets later equal
        // entries through. The others keep the order the system gave.
        if (!dropped && credutl_sid_eq(&s, &egid)) {
            dropped = true;
            continue;
        }
        sids.push_back(s);
    }
    whole->user_sid = credutl_uid_to_sid(effective_uid());
    whole->group_sid = egid;
    if (!sids.empty()) {
        auto* arr = static_cast<credutl_sid_t*>(alloc_array(sids.size(), sizeof(credutl_sid_t)));
        if (arr == nullptr) {
            imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_NO_STORAGE);
            std::memset(whole, 0, sizeof *whole);
            return 1;
        }
        std::copy(sids.begin(), sids.end(), arr);
        whole->groups = arr;
        whole->count = static_cast<std::int32_t>(sids.size());
    }
    return 0;
}

// Replaces the whole supplementary list of the process; a count of 0 clears it. The setters call
// this before set_ids, because a process that has given up its privileged uid can normally no
// longer change its groups.
int set_groups(int count, const std::int32_t* groups) {
    std::vector<gid_t> g(groups, groups + count);
    if (setgroups(g.size(), g.data()) != 0) {
        imsg_print(IMSG_ERROR, &_credutl_ks_msg_table, CREDUTL_MSG_SETGROUPS_FAILED,
                   imsg_strerror(errno));
        return 1;
    }
    return 0;
}

// The gid goes first for the same reason: once the uid has changed, the right to change the gid
// may be gone. A return of 1 can therefore mean that the groups and gid have already changed while
// the uid has not.
int set_ids(std::int32_t uid, std::int32_t gid, bool real_too) {
    const auto g = static_cast<gid_t>(gid);
    const auto u = static_cast<uid_t>(uid);
    if ((real_too ? setregid(g, g) : setegid(g)) != 0) {
        imsg_print(IMSG_ERROR, &_credutl_ks_msg_table, CREDUTL_MSG_SETGID_FAILED, gid,
                   imsg_strerror(errno));
        return 1;
    }
    if ((real_too ? setreuid(u, u) : seteuid(u)) != 0) {
        imsg_print(IMSG_ERROR, &_credutl_ks_msg_table, CREDUTL_MSG_SETUID_FAILED, uid,
                   imsg_strerror(errno));
        return 1;
    }
    return 0;
}

// Plain linear search with the primary group tested first, so the list need not be sorted. That
// matters because adding and removing groups does not keep the order.
bool in_sids(const credutl_sid_t* sid, const credutl_sid_t& group, const credutl_sid_t* groups,
             int count) {
    if (credutl_sid_eq(sid, &group)) return true;
    for (int i = 0; i < count; ++i)
        if (credutl_sid_eq(sid, &groups[i])) return true;
    return false;
}

// The type test keeps two don't-care sids from counting as the same user.
bool user_matches(const credutl_sid_t* sid, const credutl_sid_t& user) {
    return sid_is_real(*sid) && credutl_sid_eq(sid, &user);
}

// Appends a formatted piece when it fits with the terminator.
bool append(char* buf, std::size_t size, std::size_t* len, const char* piece) {
    std::size_t n = std::strlen(piece);
    // len leaves out the terminator, hence the extra 1. With size 10 and len 6 a piece of 3
    // characters fits exactly; one of 4 is refused and the buffer stays as it was.
    if (*len + n + 1 > size) return false;
    // Copying n + 1 bytes brings the terminator along, so the text is complete after each
    // successful append.
    std::memcpy(buf + *len, piece, n + 1);
    *len += n;
    return true;
}

// Ends a text that ran out of room with "+" as its last visible character.
void end_with_plus(char* buf, std::size_t size, std::size_t len) {
    if (size < 2) {
        if (size == 1) buf[0] = '\0';
        return;
    }
    // With size 8 and len 7 the plus goes to index 6 and the terminator to 7. An empty text is
    // treated as length 1 so that there is a place for the plus.
    std::size_t at = std::min(len, size - 1);
    if (at == 0) at = 1;
    buf[at - 1] = '+';
    buf[at] = '\0';
}

char* sid_creds_to_str(const credutl_sid_t& user, const credutl_sid_t& group,
                       const credutl_sid_t* groups, int count, std::size_t size, char* buf) {
    // Must come first: with a size of 0, the size - 1 used below would wrap to a huge value, and
    // there is no room even for a terminator.
    if (size == 0) return buf;
    char u[CREDUTL_SID_STR_SIZE];
    char g[CREDUTL_SID_STR_SIZE];
    char piece[CREDUTL_SID_STR_SIZE + 2];
    buf[0] = '\0';
    int n = imsg_snprintf_taggable(IMSG_TAG_NEVER, buf, size, &_credutl_ks_msg_table,
                                   CREDUTL_MSG_SID_CREDS, credutl_sid_to_str(&user, u),
                                   credutl_sid_to_str(&group, g));
    if (n < 0 || static_cast<std::size_t>(n) >= size - 1) {
        end_with_plus(buf, size, size - 1);
        return buf;
    }
    std::size_t len = static_cast<std::size_t>(n);
    if (count <= 0) return buf;
    imsg_snprintf_taggable(IMSG_TAG_NEVER, piece, sizeof piece, &_credutl_ks_msg_table,
                           CREDUTL_MSG_GROUPS);
    if (!append(buf, size, &len, piece)) {
        end_with_plus(buf, size, len);
        return buf;
    }
    for (int i = 0; i < count; ++i) {
        // The buffer g can be used again here because the primary group's text has already been
        // formatted into buf.
        imsg_snprintf_taggable(IMSG_TAG_NEVER, piece, sizeof piece, &_credutl_ks_msg_table,
                               CREDUTL_MSG_SID_GROUP, credutl_sid_to_str(&groups[i], g));
        if (append(buf, size, &len, piece)) continue;
        // A group is printed whole or not at all. With size 20, len 15 and a 6-character piece, 22
        // bytes would be needed, so "+ " is added instead using 18; if even that does not fit, the
        // last character is overwritten.
        if (!append(buf, size, &len, "+ ")) end_with_plus(buf, size, len);
        break;
    }
    return buf;
}

}  // namespace

// ---- The calling process ---------------------------------------------------

int credutl_get_credentials(credutl_credentials_t* creds) {
    // When the groups cannot be read, the record is still filled with the effective uid and gid
    // and no groups, and the return value of 1 tells the caller that the list is missing.
    std::vector<gid_t> gids;
    bool ok = credutl_detail::read_process_groups(&gids);
    std::vector<std::int32_t> ids = as_ids(gids);
    credutl_init_credentials(effective_uid(), effective_gid(), static_cast<int>(ids.size()),
                             ids.data(), creds);
    return ok ? 0 : 1;
}

int credutl_get_credentials_wexa(credutl_full_credentials_t* full) {
    // Unlike the fixed form, a failed group read leaves this record all zero, without the ids. An
    // array already held by the record is not freed here, so release it before reusing the record.
    std::memset(full, 0, sizeof *full);
    std::vector<gid_t> gids;
    if (!credutl_detail::read_process_groups(&gids)) return 1;
    std::vector<std::int32_t> ids = as_ids(gids);
    return credutl_init_credentials_wexa(effective_uid(), effective_gid(),
                                         static_cast<int>(ids.size()), ids.data(), full);
}

// Releases only the group array; uid and gid stay. Resetting the pointer and count makes later
// readers of the record see an empty list and not the released storage.
void credutl_free_credentials_wexa(credutl_full_credentials_t* full) {
    stg_free(full->groups);
    full->groups = nullptr;
    full->count = 0;
}

// The result lives in per-thread storage: threads do not disturb each other, but the next call in
// the same thread overwrites it. Copy it if it must outlast that call or the thread.
const credutl_sid_t* credutl_getusid() {
    static thread_local credutl_sid_t sid;
    credutl_unix_uid_to_sid(effective_uid(), &sid);
    return &sid;
}

const credutl_sid_t* credutl_getgsid() {
    static thread_local credutl_sid_t sid;
    credutl_unix_gid_to_sid(effective_gid(), &sid);
    return &sid;
}

// A limit of 0 only returns the number of groups and leaves sids untouched. A positive limit is
// also capped at CREDUTL_MAX_GROUPS, so 40 groups with a limit of 50 and a maximum of 32 give 32.
// A negative limit writes them all, and sids must have room for that.
int credutl_getgroups(int limit, credutl_sid_t* sids) {
    std::vector<gid_t> gids;
    if (!credutl_detail::read_process_groups(&gids)) return -1;
    if (limit == 0) return static_cast<int>(gids.size());
    std::size_t n = gids.size();
    if (limit > 0)
        n = std::min(
            {n, static_cast<std::size_t>(limit), static_cast<std::size_t>(CREDUTL_MAX_GROUPS)});
    for (std::size_t i = 0; i < n; ++i)
        credutl_unix_gid_to_sid(static_cast<std::int32_t>(gids[i]), &sids[i]);
    return static_cast<int>(n);
}

int credutl_get_sid_credentials(credutl_sid_credentials_t* sidcreds) {
    // All groups go in: the 32 kept are then counted after the primary group
    // and the duplicates are gone.
    std::vector<gid_t> gids;
    // As in credutl_get_credentials, a failed read still yields a record with user and primary
    // group, and only the return value shows the loss.
    bool ok = credutl_detail::read_process_groups(&gids);
    std::vector<credutl_sid_t> sids(gids.size());
    for (std::size_t i = 0; i < gids.size(); ++i)
        credutl_unix_gid_to_sid(static_cast<std::int32_t>(gids[i]), &sids[i]);
    const credutl_sid_t user = credutl_uid_to_sid(effective_uid());
    const credutl_sid_t group = credutl_gid_to_sid(effective_gid());
    credutl_init_sid_credentials(&user, &group, static_cast<int>(sids.size()), sids.data(),
                                 sidcreds);
    return ok ? 0 : 1;
}

int credutl_get_whole_credentials(credutl_whole_credentials_t* whole) {
    return process_whole_credentials(CREDUTL_MAX_GROUPS, whole);
}

int credutl_get_complete_whole_credentials(credutl_whole_credentials_t* whole) {
    return process_whole_credentials(-1, whole);
}

// Changes real and effective ids together, so this is a full switch of identity, unlike
// credutl_set_effective_credentials.
int credutl_set_credentials(const credutl_credentials_t* creds) {
    if (set_groups(fixed_count(creds->count), creds->groups) != 0) return 1;
    return set_ids(creds->uid, creds->gid, true);
}

int credutl_set_credentials_wexa(const credutl_full_credentials_t* full) {
    // A null array counts as no groups whatever the count says. The count is not cut to
    // CREDUTL_MAX_GROUPS, so the system's own limit decides whether setgroups accepts a long list.
    const int n = full->groups == nullptr ? 0 : whole_count(full->count);
    if (set_groups(n, full->groups) != 0) return 1;
    return set_ids(full->uid, full->gid, true);
}

int credutl_set_effective_credentials(credutl_credentials_t* creds) {
    // The lowered count is written back, so the caller's record afterwards shows the number of
    // groups applied. The real uid and gid are left alone.
    if (creds->count > CREDUTL_MAX_GROUPS) creds->count = CREDUTL_MAX_GROUPS;
    if (set_groups(fixed_count(creds->count), creds->groups) != 0) return 1;
    return set_ids(creds->uid, creds->gid, false);
}

// ---- Building records ------------------------------------------------------

void credutl_init_credentials(std::int32_t uid, std::int32_t gid, int ngroups,
                              const std::int32_t* gids, credutl_credentials_t* creds) {
    // The list is built before the record is cleared, so gids may point into creds->groups. Since
    // sorting precedes the cut, the groups kept are the lowest by unsigned value.
    std::vector<std::int32_t> v = clean_gids(gid, std::max(ngroups, 0), gids);
    if (v.size() > static_cast<std::size_t>(CREDUTL_MAX_GROUPS)) v.resize(CREDUTL_MAX_GROUPS);
    std::memset(creds->groups, 0, sizeof creds->groups);
    creds->uid = uid;
    creds->gid = gid;
    std::copy(v.begin(), v.end(), creds->groups);
    creds->count = static_cast<std::int32_t>(v.size());
}

int credutl_init_credentials_wexa(std::int32_t uid, std::int32_t gid, int ngroups,
                                  const std::int32_t* gids, credutl_full_credentials_t* full) {
    std::memset(full, 0, sizeof *full);
    full->uid = uid;
    full->gid = gid;
    if (ngroups <= 0) return 0;
    // Room is made for ngroups entries although cleaning may leave fewer; the rest stays zero.
    // Even if every gid is dropped and count is 0, the array exists and must be freed.
    auto* arr = static_cast<std::int32_t*>(alloc_array(ngroups, sizeof(std::int32_t)));
    // The record already holds uid and gid at this point, with a null array and a count of 0.
    if (arr == nullptr) return 1;
    std::vector<std::int32_t> v = clean_gids(gid, ngroups, gids);
    std::memset(arr, 0, static_cast<std::size_t>(ngroups) * sizeof *arr);
    std::copy(v.begin(), v.end(), arr);
    full->groups = arr;
    full->count = static_cast<std::int32_t>(v.size());
    return 0;
}

void credutl_init_sid_credentials(const credutl_sid_t* user_sid, const credutl_sid_t* group_sid,
                                  int count, const credutl_sid_t* sids,
                                  credutl_sid_credentials_t* sidcreds) {
    // Copies first: the sids may live in the target itself.
    const credutl_sid_t user = *user_sid;
    const credutl_sid_t group = *group_sid;
    std::vector<credutl_sid_t> kept;
    for (int i = 0; i < count && kept.size() < static_cast<std::size_t>(CREDUTL_MAX_GROUPS); ++i) {
        const credutl_sid_t& s = sids[i];
        // Primary and unreal sids are skipped before they count towards the maximum. The cut
        // itself follows input order, because sorting comes afterwards.
        if (&s == group_sid || credutl_sid_eq(&s, &group) || !sid_is_real(s)) continue;
        kept.push_back(s);
    }
    std::sort(kept.begin(), kept.end(), [](const credutl_sid_t& a, const credutl_sid_t& b) {
        return credutl_sid_sort_cmp(&a, &b) < 0;
    });
    sidcreds->user_sid = user;
    sidcreds->group_sid = group;
    std::memset(sidcreds->groups, 0, sizeof sidcreds->groups);
    int n = 0;
    for (const credutl_sid_t& s : kept) {
        // Sorting has put equal sids side by side, so comparing with the last one written is
        // enough to drop duplicates.
        if (n > 0 && credutl_sid_eq(&s, &sidcreds->groups[n - 1])) continue;
        sidcreds->groups[n++] = s;
    }
    sidcreds->count = n;
}

// ---- Conversions -----------------------------------------------------------

int credutl_credentials_to_sid_credentials(const credutl_credentials_t* creds,
                                           credutl_sid_credentials_t* sidcreds) {
    // Working from a copy allows source and target to share storage, since the target is cleared
    // before the groups are read.
    const credutl_credentials_t c = *creds;
    std::memset(sidcreds, 0, sizeof *sidcreds);
    sidcreds->user_sid = credutl_uid_to_sid(c.uid);
    sidcreds->group_sid = credutl_gid_to_sid(c.gid);
    const int n = fixed_count(c.count);
    // Groups are converted one for one, in place and order; unlike the init functions, nothing is
    // sorted or dropped.
    for (int i = 0; i < n; ++i) sidcreds->groups[i] = credutl_gid_to_sid(c.groups[i]);
    sidcreds->count = n;
    return 0;
}

int credutl_full_credentials_to_whole_credentials(const credutl_full_credentials_t* full,
                                                  credutl_whole_credentials_t* whole) {
    std::memset(whole, 0, sizeof *whole);
    whole->user_sid = credutl_uid_to_sid(full->uid);
    whole->group_sid = credutl_gid_to_sid(full->gid);
    const int n = full->groups == nullptr ? 0 : whole_count(full->count);
    if (n == 0) return 0;
    auto* arr = static_cast<credutl_sid_t*>(alloc_array(n, sizeof(credutl_sid_t)));
    // On failure the user and group sids are already set and the list is empty; the caller learns
    // of it only by the return value.
    if (arr == nullptr) return 1;
    for (int i = 0; i < n; ++i) arr[i] = credutl_gid_to_sid(full->groups[i]);
    whole->groups = arr;
    whole->count = n;
    return 0;
}

int credutl_sid_credentials_to_credentials(const credutl_sid_credentials_t* sidcreds,
                                           credutl_credentials_t* creds) {
    // All values are taken from the source before the target is cleared. The vector holds at most
    // CREDUTL_MAX_GROUPS ids, so the copy below fits.
    std::vector<std::int32_t> v = sids_to_gids(sidcreds->groups, fixed_count(sidcreds->count));
    const std::int32_t uid = credutl_sid_to_uid(&sidcreds->user_sid);
    const std::int32_t gid = credutl_sid_to_gid(&sidcreds->group_sid);
    std::memset(creds, 0, sizeof *creds);
    creds->uid = uid;
    creds->gid = gid;
    std::copy(v.begin(), v.end(), creds->groups);
    creds->count = static_cast<std::int32_t>(v.size());
    return 0;
}

int credutl_whole_credentials_to_wexa(const credutl_whole_credentials_t* whole,
                                      credutl_full_credentials_t* full) {
    const int n = whole->groups == nullptr ? 0 : whole_count(whole->count);
    std::vector<std::int32_t> v = sids_to_gids(whole->groups, n);
    std::memset(full, 0, sizeof *full);
    full->uid = credutl_sid_to_uid(&whole->user_sid);
    full->gid = credutl_sid_to_gid(&whole->group_sid);
    if (n == 0) return 0;
    // Sized by the source count, not by the ids that survive. With 5 groups of which 2 are dropped
    // as nobody, count is 3 and the last two entries are zero.
    auto* arr = static_cast<std::int32_t*>(alloc_array(n, sizeof(std::int32_t)));
    if (arr == nullptr) return 1;
    std::memset(arr, 0, static_cast<std::size_t>(n) * sizeof *arr);
    std::copy(v.begin(), v.end(), arr);
    full->groups = arr;
    full->count = static_cast<std::int32_t>(v.size());
    return 0;
}

int credutl_whole_credentials_to_sid(const credutl_whole_credentials_t* whole, int allow_cut,
                                     credutl_sid_credentials_t* sidcreds) {
    const int n = whole->groups == nullptr ? 0 : whole_count(whole->count);
    // Without allow_cut, a list that is too long is refused and the target stays untouched.
    // Otherwise the first CREDUTL_MAX_GROUPS entries are kept in source order.
    if (n > CREDUTL_MAX_GROUPS && allow_cut == 0) return 1;
    const int kept = std::min(n, CREDUTL_MAX_GROUPS);
    credutl_sid_credentials_t out{};
    out.user_sid = whole->user_sid;
    out.group_sid = whole->group_sid;
    std::copy(whole->groups, whole->groups + kept, out.groups);
    out.count = kept;
    *sidcreds = out;
    return 0;
}

int credutl_sid_credentials_to_whole(const credutl_sid_credentials_t* sidcreds,
                                     credutl_whole_credentials_t* whole) {
    const credutl_sid_credentials_t& s = *sidcreds;
    const int n = fixed_count(s.count);
    // The result is assembled aside and assigned last, so the target gets either the complete
    // record or, when storage runs out, all zeros.
    credutl_whole_credentials_t out{};
    out.user_sid = s.user_sid;
    out.group_sid = s.group_sid;
    if (n > 0) {
        auto* arr = static_cast<credutl_sid_t*>(alloc_array(n, sizeof(credutl_sid_t)));
        if (arr == nullptr) {
            std::memset(whole, 0, sizeof *whole);
            return 1;
        }
        std::copy(s.groups, s.groups + n, arr);
        out.groups = arr;
        out.count = n;
    }
    *whole = out;
    return 0;
}

int credutl_copy_whole_credentials(const credutl_whole_credentials_t* source,
                                   credutl_whole_credentials_t* target) {
    const int n = source->groups == nullptr ? 0 : whole_count(source->count);
    credutl_whole_credentials_t out = *source;
    // The struct copy also took the source's pointer. Clearing it makes sure that the target gets
    // its own array or none, so both records can be freed separately.
    out.groups = nullptr;
    out.count = n;
    if (n > 0) {
        auto* arr = static_cast<credutl_sid_t*>(alloc_array(n, sizeof(credutl_sid_t)));
        if (arr == nullptr) {
            std::memset(target, 0, sizeof *target);
            return 1;
        }
        std::copy(source->groups, source->groups + n, arr);
        out.groups = arr;
    }
    *target = out;
    return 0;
}

// Returns 1 for equal and 0 for different, the reverse of memcmp. Group lists are compared byte
// for byte in order, so the same groups in another order count as different.
int credutl_compare_whole_credentials(const credutl_whole_credentials_t* a,
                                      const credutl_whole_credentials_t* b) {
    if (a->count != b->count) return 0;
    if (!credutl_sid_keycmp_fn(&a->user_sid, &b->user_sid)) return 0;
    if (!credutl_sid_keycmp_fn(&a->group_sid, &b->group_sid)) return 0;
    const int n = whole_count(a->count);
    if (n == 0) return 1;
    // Reached only with a positive count: two missing arrays are equal, one missing array is not.
    if (a->groups == nullptr || b->groups == nullptr) return a->groups == b->groups;
    return std::memcmp(a->groups, b->groups, static_cast<std::size_t>(n) * sizeof(credutl_sid_t)) ==
                   0
               ? 1
               : 0;
}

void credutl_free_whole_credentials(credutl_whole_credentials_t* whole) {
    stg_free(whole->groups);
    whole->groups = nullptr;
    whole->count = 0;
}

// ---- Group lists -----------------------------------------------------------

int credutl_has_group(std::int32_t gid, const credutl_credentials_t* creds) {
    if (gid == creds->gid) return 1;
    const int n = fixed_count(creds->count);
    return std::find(creds->groups, creds->groups + n, gid) != creds->groups + n ? 1 : 0;
}

int credutl_has_group_sid(const credutl_sid_t* sid, const credutl_sid_credentials_t* sidcreds) {
    return in_sids(sid, sidcreds->group_sid, sidcreds->groups, fixed_count(sidcreds->count)) ? 1
                                                                                             : 0;
}

int credutl_has_group_whole(const credutl_sid_t* sid, const credutl_whole_credentials_t* whole) {
    const int n = whole->groups == nullptr ? 0 : whole_count(whole->count);
    return in_sids(sid, whole->group_sid, whole->groups, n) ? 1 : 0;
}

int credutl_has_user_sid(const credutl_sid_t* sid, const credutl_sid_credentials_t* sidcreds) {
    if (!sid_is_real(*sid)) return 0;
    if (user_matches(sid, sidcreds->user_sid)) return 1;
    // A sid of NT type that is not the user is also looked up among the groups, primary one
    // included; a Unix sid has to match the user itself.
    return sid->type == CREDUTL_SID_TYPE_NT ? credutl_has_group_sid(sid, sidcreds) : 0;
}

int credutl_has_user(const credutl_sid_t* sid, const credutl_whole_credentials_t* whole) {
    if (!sid_is_real(*sid)) return 0;
    if (user_matches(sid, whole->user_sid)) return 1;
    return sid->type == CREDUTL_SID_TYPE_NT ? credutl_has_group_whole(sid, whole) : 0;
}

int credutl_add_group_sid_to_group_list(credutl_sid_credentials_t* sidcreds,
                                        const credutl_sid_t* sid) {
    // Appends at the end without looking for duplicates or restoring the sort order. A full list
    // returns 1 and is left unchanged.
    const int n = fixed_count(sidcreds->count);
    if (n >= CREDUTL_MAX_GROUPS) return 1;
    sidcreds->groups[n] = *sid;
    sidcreds->count = n + 1;
    return 0;
}

int credutl_remove_group_sid_from_group_list(credutl_sid_credentials_t* sidcreds,
                                             const credutl_sid_t* sid) {
    const int n = fixed_count(sidcreds->count);
    for (int i = 0; i < n; ++i) {
        if (!credutl_sid_eq(sid, &sidcreds->groups[i])) continue;
        // The last entry fills the gap, so order is not kept: removing B from A, B, C, D gives A,
        // D, C. Only the first match goes, and an absent sid also returns 0.
        sidcreds->groups[i] = sidcreds->groups[n - 1];
        // Clears the vacated slot, keeping unused entries zero as the builders leave them. If the
        // match was the last entry itself, this is what erases it.
        std::memset(&sidcreds->groups[n - 1], 0, sizeof(credutl_sid_t));
        sidcreds->count = n - 1;
        break;
    }
    return 0;
}

// ---- Printed forms ---------------------------------------------------------

char* credutl_credentials_to_str(const credutl_credentials_t* creds, char* buf) {
    // The size is not passed in, so buf must hold at least CREDUTL_CREDENTIALS_STR_SIZE bytes.
    const std::size_t size = CREDUTL_CREDENTIALS_STR_SIZE;
    char piece[32];
    int n = imsg_snprintf_taggable(IMSG_TAG_NEVER, buf, size, &_credutl_ks_msg_table,
                                   CREDUTL_MSG_UNIX_CREDS, creds->uid, creds->gid);
    // Keeps len inside the buffer even if the formatter reports more characters than fit, since
    // append writes at that offset.
    std::size_t len = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), size - 1);
    const int count = fixed_count(creds->count);
    if (count == 0) return buf;
    imsg_snprintf_taggable(IMSG_TAG_NEVER, piece, sizeof piece, &_credutl_ks_msg_table,
                           CREDUTL_MSG_GROUPS);
    if (!append(buf, size, &len, piece)) return buf;
    for (int i = 0; i < count; ++i) {
        imsg_snprintf_taggable(IMSG_TAG_NEVER, piece, sizeof piece, &_credutl_ks_msg_table,
                               CREDUTL_MSG_UNIX_GROUP, creds->groups[i]);
        // Stops at the first group that does not fit, with no plus sign, unlike the sid forms; the
        // text up to there remains terminated.
        if (!append(buf, size, &len, piece)) break;
    }
    return buf;
}

char* credutl_sid_credentials_to_str(const credutl_sid_credentials_t* sidcreds, char* buf) {
    return sid_creds_to_str(sidcreds->user_sid, sidcreds->group_sid, sidcreds->groups,
                            fixed_count(sidcreds->count), CREDUTL_SID_CREDENTIALS_STR_SIZE, buf);
}

char* credutl_whole_credentials_to_str(const credutl_whole_credentials_t* whole, std::size_t size,
                                       char* buf) {
    // This form takes the size from the caller, as the number of groups has no fixed maximum; a
    // list that does not fit ends with a plus.
    const int n = whole->groups == nullptr ? 0 : whole_count(whole->count);
    return sid_creds_to_str(whole->user_sid, whole->group_sid, whole->groups, n, size, buf);
}
