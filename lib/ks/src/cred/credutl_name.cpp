// User and group entries with sids, qualified names and string credentials.
#include "ks/credutl_name.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "cred/credutl_cred_internal.h"
#include "ks/stg.h"
#include "ks/strutl.h"
#include "ks/sysutl_host.h"
#include "ks/sysutl_user.h"
#include "ks/zephthread.h"

using credutl_detail::fixed_count;
using credutl_detail::whole_count;

namespace {

// Looks up users and groups, returns them with sids and domain-qualified names, and converts
// credentials between ids or sids and name strings. A lookup strips the host's domain from a given
// name, asks the system database and copies the entry into a record kept per thread, one for users
// and one for groups. The next lookup of the same kind on that thread overwrites the record, so
// the converters copy a name before looking up another. String results are heap copies that the
// caller releases with the matching free function. In the converters, unresolved ids and names
// become the nobody value instead of an error.
constexpr const char* comment_text = "<credutl_fq_passwd unknown>";

// The calling thread's lookup results, carved from its scratch block's area.
struct passwd_slot {
    // The lookups return a pointer to this member, and its texts point at the arrays below;
    // copying rec alone still leaves the texts in this slot.
    credutl_passwd_sid_t rec;
    char user_name[CREDUTL_NAME_SIZE];
    char group_name[CREDUTL_NAME_SIZE];
    char home[CREDUTL_HOME_SIZE];
};

struct group_slot {
    credutl_group_sid_t rec;
    char name[CREDUTL_NAME_SIZE];
};

// Returns the slot kept in the thread's ks_tls field, making it on first use. It belongs to the
// thread's area, so callers must not free it. If the area cannot supply it, the field stays null
// and the next call tries again.
template <class Slot>
Slot* thread_slot(void* ks_tls::*field) {
    ks_tls* tls = ks_tls_get();
    if (tls->*field == nullptr) {
        void* p = stg_alloc(tls->area, sizeof(Slot));
        if (p == nullptr) return nullptr;
        std::memset(p, 0, sizeof(Slot));
        tls->*field = p;
    }
    return static_cast<Slot*>(tls->*field);
}

passwd_slot* pw_slot() {
    passwd_slot* s = thread_slot<passwd_slot>(&ks_tls::credutl_pw);
    if (s == nullptr) return nullptr;
    // Wipes the previous user, so a text left unfilled reads as empty. The pointers below must be
    // set again afterwards, as the wipe clears them too.
    std::memset(s, 0, sizeof *s);
    s->rec.user.name = s->user_name;
    s->rec.group.name = s->group_name;
    s->rec.home_dir = s->home;
    s->rec.comment = comment_text;
    return s;
}

// Group counterpart of pw_slot on a separate slot, so a group lookup leaves the thread's last user
// result intact. Even fill_passwd, which needs a group's name, does not go through this slot.
group_slot* gr_slot() {
    group_slot* s = thread_slot<group_slot>(&ks_tls::credutl_gr);
    if (s == nullptr) return nullptr;
    std::memset(s, 0, sizeof *s);
    s->rec.name = s->name;
    return s;
}

// The host's domain, empty when it has none.
std::string host_domain() {
    char buf[SYSUTL_DOMAIN_SIZE];
    if (sysutl_get_host_domain_name(buf, sizeof buf) != 0) return {};
    return buf;
}

// "domain/name" when the host has a domain, else the plain name; cut to fit.
void qualify(const char* name, char* out, std::size_t size) {
    // Domain corp and name ann give corp/ann, a form that plain_name takes apart again.
    const std::string domain = host_domain();
    if (domain.empty())
        strutl_cpy_buf(out, name, size);
    else
        strutl_concat(out, size, 3, domain.c_str(), "/", name);
}

// The plain name to look up under the domain rule, or false when the name
// names another domain (or the host has none).
bool plain_name(const char* name, std::string* out) {
    // The first slash or backslash ends the domain and a later one stays in the name: with host
    // domain corp, corp/a/b yields a/b.
    const char* sep = std::strpbrk(name, "/\\");
    if (sep == nullptr) {
        *out = name;
        return true;
    }
    const std::string domain = host_domain();
    const auto len = static_cast<std::size_t>(sep - name);
    // The lengths must agree because strncasecmp looks at no more than len characters: without
    // that test co/ann would match host domain corp on two letters. Case is ignored, so CORP/ann
    // passes.
    if (domain.empty() || len != domain.size() || strncasecmp(name, domain.c_str(), len) != 0)
        return false;
    *out = sep + 1;
    return true;
}

// The qualified name of a gid into out; false (out empty) without an entry.
bool group_name_of(gid_t gid, char* out, std::size_t size) {
    struct group grp;
    struct group* res = nullptr;
    char* buf = nullptr;
    out[0] = '\0';
    if (sysutl_getgrgid_r(gid, &grp, &buf, &res) != 0 || res == nullptr) return false;
    // The name lies in buf, so it is copied out before buf is freed.
    qualify(res->gr_name, out, size);
    stg_free(buf);
    return true;
}

// Copies a database entry into the thread's user slot, or returns null without a slot. Nothing in
// the result points into pw, which lets passwd_lookup free its buffer afterwards. The ids take the
// plain UNIX conversion, so an id equal to a reserved value still gets a UNIX sid, unlike in
// credutl_uid_to_sid.
credutl_passwd_sid_t* fill_passwd(const struct passwd& pw) {
    passwd_slot* s = pw_slot();
    if (s == nullptr) return nullptr;
    credutl_passwd_sid_t& r = s->rec;
    qualify(pw.pw_name, s->user_name, sizeof s->user_name);
    r.user.uid = static_cast<std::int32_t>(pw.pw_uid);
    credutl_unix_uid_to_sid(r.user.uid, &r.user.sid);
    r.group.gid = static_cast<std::int32_t>(pw.pw_gid);
    credutl_unix_gid_to_sid(r.group.gid, &r.group.sid);
    // A gid without a group entry does not fail the lookup: the name stays empty while gid and sid
    // are set.
    group_name_of(pw.pw_gid, s->group_name, sizeof s->group_name);
    strutl_cpy_buf(s->home, pw.pw_dir != nullptr ? pw.pw_dir : "", sizeof s->home);
    return &r;
}

credutl_group_sid_t* fill_group(const struct group& gr) {
    group_slot* s = gr_slot();
    if (s == nullptr) return nullptr;
    qualify(gr.gr_name, s->name, sizeof s->name);
    s->rec.gid = static_cast<std::int32_t>(gr.gr_gid);
    credutl_unix_gid_to_sid(s->rec.gid, &s->rec.sid);
    return &s->rec;
}

// Runs one reentrant lookup and turns its entry into the thread's record. An error code and a null
// res both come back as null, so callers cannot tell a failed lookup from an unknown user.
template <class Lookup>
credutl_passwd_sid_t* passwd_lookup(Lookup lookup) {
    struct passwd pw;
    struct passwd* res = nullptr;
    char* buf = nullptr;
    if (lookup(&pw, &buf, &res) != 0 || res == nullptr) return nullptr;
    credutl_passwd_sid_t* r = fill_passwd(*res);
    stg_free(buf);
    return r;
}

template <class Lookup>
credutl_group_sid_t* group_lookup(Lookup lookup) {
    struct group gr;
    struct group* res = nullptr;
    char* buf = nullptr;
    if (lookup(&gr, &buf, &res) != 0 || res == nullptr) return nullptr;
    credutl_group_sid_t* r = fill_group(*res);
    stg_free(buf);
    return r;
}

// ---- String credentials helpers --------------------------------------------

// Heap copies that all go together when one of them cannot be made.
class name_copies {
public:
    // Returns null without trying once an earlier copy has failed. A caller can thus fill a whole
    // record, test failed() once at the end and free what was made. The copies belong to the
    // record holding them, not to this object.
    char* copy(const char* text) {
        if (failed_) return nullptr;
        char* c = strdup(text);
        if (c == nullptr) failed_ = true;
        return c;
    }
    bool failed() const { return failed_; }

private:
    bool failed_ = false;
};

// The result may point into the thread's user slot and then lasts until the next user lookup.
const char* user_name_of(const credutl_passwd_sid_t* pw) {
    return pw != nullptr ? pw->user.name : CREDUTL_NOBODY_NAME;
}

const char* group_name_of_rec(const credutl_group_sid_t* gr) {
    return gr != nullptr ? gr->name : CREDUTL_NOBODY_NAME;
}

// The nobody id is answered without asking the database; an id without an entry ends with the same
// name.
const char* uid_name(std::int32_t uid) {
    return uid == CREDUTL_ID_NOBODY ? CREDUTL_NOBODY_NAME : user_name_of(credutl_getpwuid(uid));
}

const char* gid_name(std::int32_t gid) {
    return gid == CREDUTL_ID_NOBODY ? CREDUTL_NOBODY_NAME
                                    : group_name_of_rec(credutl_getgrgid(gid));
}

const char* user_sid_name(const credutl_sid_t& sid) {
    if (sid.type == CREDUTL_SID_TYPE_NOBODY) return CREDUTL_NOBODY_NAME;
    // A don't-care sid, a UNIX group sid and a uid without an entry come back as null here and so
    // get the nobody name.
    return user_name_of(credutl_getpwsid(&sid));
}

// Only a UNIX group sid with an entry has a name.
const char* group_sid_name(const credutl_sid_t& sid) {
    if (sid.type != CREDUTL_SID_TYPE_UNIX) return CREDUTL_NOBODY_NAME;
    return group_name_of_rec(credutl_getgrsid(&sid));
}

bool usable(const char* name) {
    return name != nullptr && name[0] != '\0';
}

// Reverse of uid_name: a null, empty, foreign-domain or unknown name gives the nobody id, with no
// sign of which it was.
std::int32_t name_uid(const char* name) {
    if (!usable(name)) return CREDUTL_ID_NOBODY;
    credutl_passwd_sid_t* pw = credutl_getpwnam(name);
    return pw != nullptr ? pw->user.uid : CREDUTL_ID_NOBODY;
}

std::int32_t name_gid(const char* name) {
    if (!usable(name)) return CREDUTL_ID_NOBODY;
    credutl_group_sid_t* gr = credutl_getgrnam(name);
    return gr != nullptr ? gr->gid : CREDUTL_ID_NOBODY;
}

// Returns the sid by value, so it outlives the slot it was read from.
credutl_sid_t name_usid(const char* name) {
    if (!usable(name)) return CREDUTL_SID_NOBODY;
    credutl_passwd_sid_t* pw = credutl_getpwnam(name);
    return pw != nullptr ? pw->user.sid : CREDUTL_SID_NOBODY;
}

credutl_sid_t name_gsid(const char* name) {
    if (!usable(name)) return CREDUTL_SID_NOBODY;
    credutl_group_sid_t* gr = credutl_getgrnam(name);
    return gr != nullptr ? gr->sid : CREDUTL_SID_NOBODY;
}

// Fills string credentials from three name sources; ENOMEM leaves it zero.
template <class GroupName>
int fill_string_credentials(const char* user, const char* group, int count, GroupName group_name,
                            credutl_string_credentials_t* out) {
    // Built locally and handed to out when complete. Texts that out held before are overwritten,
    // not freed; releasing them is up to the caller.
    credutl_string_credentials_t r{};
    name_copies c;
    r.user_name = c.copy(user);
    r.group_name = c.copy(group);
    // count must already be limited by fixed_count, as the callers do, because r.groups has a
    // fixed number of places.
    for (int i = 0; i < count; ++i) r.groups[i] = c.copy(group_name(i));
    // Set before the failure check, because the free function releases as many groups as count
    // says; with 0 here, group copies already made would leak.
    r.count = count;
    if (c.failed()) {
        credutl_free_string_credentials(&r);
        std::memset(out, 0, sizeof *out);
        return ENOMEM;
    }
    *out = r;
    return 0;
}

}  // namespace

// ---- Lookups ---------------------------------------------------------------

credutl_passwd_sid_t* credutl_getpwnam(const char* name) {
    std::string plain;
    // A name of another domain ends here without a database lookup; one of this host's domain is
    // looked up by its plain part.
    if (name == nullptr || !plain_name(name, &plain)) return nullptr;
    return passwd_lookup([&](struct passwd* pw, char** buf, struct passwd** res) {
        return sysutl_getpwnam_r(plain.c_str(), pw, buf, res);
    });
}

credutl_passwd_sid_t* credutl_getpwuid(std::int32_t uid) {
    return passwd_lookup([uid](struct passwd* pw, char** buf, struct passwd** res) {
        return sysutl_getpwuid_r(static_cast<uid_t>(uid), pw, buf, res);
    });
}

credutl_passwd_sid_t* credutl_getpwsid(const credutl_sid_t* sid) {
    const std::int32_t uid = credutl_sid_to_uid(sid);
    // Neither reserved id names a user to look up. A UNIX group sid ends here too, since
    // credutl_sid_to_uid turns it into the nobody id.
    if (uid == CREDUTL_ID_NOBODY || uid == CREDUTL_ID_DONTCARE) return nullptr;
    return credutl_getpwuid(uid);
}

credutl_group_sid_t* credutl_getgrnam(const char* name) {
    std::string plain;
    if (name == nullptr || !plain_name(name, &plain)) return nullptr;
    return group_lookup([&](struct group* gr, char** buf, struct group** res) {
        return sysutl_getgrnam_r(plain.c_str(), gr, buf, res);
    });
}

credutl_group_sid_t* credutl_getgrgid(std::int32_t gid) {
    return group_lookup([gid](struct group* gr, char** buf, struct group** res) {
        return sysutl_getgrgid_r(static_cast<gid_t>(gid), gr, buf, res);
    });
}

credutl_group_sid_t* credutl_getgrsid(const credutl_sid_t* sid) {
    // Tested first because credutl_sid_to_unix_gid asserts a UNIX type. A UNIX sid made from a uid
    // passes this test and is turned away by the nobody check below.
    if (sid->type != CREDUTL_SID_TYPE_UNIX) return nullptr;
    const std::int32_t gid = credutl_sid_to_unix_gid(sid);
    if (gid == CREDUTL_ID_NOBODY) return nullptr;
    return credutl_getgrgid(gid);
}

// ---- Qualified names -------------------------------------------------------

const char* credutl_get_domain() {
    // One buffer per thread: the returned text holds until the thread's next call and must not be
    // freed.
    static thread_local char buf[SYSUTL_DOMAIN_SIZE];
    if (sysutl_get_host_domain_name(buf, sizeof buf) != 0 || buf[0] == '\0')
        return CREDUTL_UNKNOWN_DOMAIN;
    return buf;
}

void credutl_crack_fq_name(const char* fq_name, char* domain, std::size_t domain_size, char* name,
                           std::size_t name_size) {
    std::string_view text(fq_name);
    const std::size_t sep = text.find_first_of("/\\");
    if (sep == std::string_view::npos) {
        strutl_cpy_buf(domain, CREDUTL_UNKNOWN_DOMAIN, domain_size);
        strutl_cpy_buf(name, fq_name, name_size);
        return;
    }
    // In corp/ann the separator is at 4, so four characters go to domain and the name starts at
    // offset 5. The domain is not compared with the host's, unlike in plain_name.
    strutl_ncpy_buf(domain, fq_name, sep, domain_size);
    strutl_cpy_buf(name, fq_name + sep + 1, name_size);
}

int credutl_string_eq(const char* a, const char* b) {
    if (a == b) return 1;
    // A null stands for the login name. If that is unavailable, the answer is 0; two nulls were
    // already equal above.
    if (a == nullptr || b == nullptr) {
        const char* login = sysutl_myloginname();
        if (login == nullptr) return 0;
        if (a == nullptr) a = login;
        if (b == nullptr) b = login;
    }
    if (strcasecmp(a, b) == 0) return 1;
    // From here the parts after the first separator decide. Both calls write dom and nothing reads
    // it, so corp/ann equals ANN.
    char dom[CREDUTL_FQ_NAME_MAX + 1];
    char na[CREDUTL_FQ_NAME_MAX + 1];
    char nb[CREDUTL_FQ_NAME_MAX + 1];
    credutl_crack_fq_name(a, dom, sizeof dom, na, sizeof na);
    credutl_crack_fq_name(b, dom, sizeof dom, nb, sizeof nb);
    return strcasecmp(na, nb) == 0 ? 1 : 0;
}

// ---- String credentials ----------------------------------------------------

int credutl_credentials_to_string_credentials(const credutl_credentials_t* creds,
                                              credutl_string_credentials_t* strcreds) {
    // The lookups share one per-thread record: each name is copied before
    // the next lookup.
    const credutl_credentials_t c = *creds;
    const std::string user = uid_name(c.uid);
    const std::string group = gid_name(c.gid);
    std::string groups[CREDUTL_MAX_GROUPS];
    // Limits the count to the record's range, so the loop stays inside both group arrays.
    const int n = fixed_count(c.count);
    for (int i = 0; i < n; ++i) groups[i] = gid_name(c.groups[i]);
    return fill_string_credentials(
        user.c_str(), group.c_str(), n, [&](int i) { return groups[i].c_str(); }, strcreds);
}

int credutl_sid_credentials_to_string_credentials(const credutl_sid_credentials_t* sidcreds,
                                                  credutl_string_credentials_t* strcreds) {
    const credutl_sid_credentials_t& s = *sidcreds;
    const std::string user = user_sid_name(s.user_sid);
    const std::string group = group_sid_name(s.group_sid);
    std::string groups[CREDUTL_MAX_GROUPS];
    const int n = fixed_count(s.count);
    // A sid without a name keeps its place in the list as the nobody name, so positions still
    // match the source.
    for (int i = 0; i < n; ++i) groups[i] = group_sid_name(s.groups[i]);
    return fill_string_credentials(
        user.c_str(), group.c_str(), n, [&](int i) { return groups[i].c_str(); }, strcreds);
}

int credutl_whole_credentials_to_whole_string_credentials(
    const credutl_whole_credentials_t* whole, credutl_whole_string_credentials_t* wstrcreds) {
    // A null list counts as empty whatever count says, so the loop does not read through it.
    const int n = whole->groups == nullptr ? 0 : whole_count(whole->count);
    credutl_whole_string_credentials_t r{};
    name_copies c;
    // The copy is finished before the next lookup starts, so names can be taken straight from the
    // thread's slot without interim strings.
    r.user_name = c.copy(user_sid_name(whole->user_sid));
    r.group_name = c.copy(group_sid_name(whole->group_sid));
    if (n > 0) {
        r.groups = static_cast<char**>(std::calloc(static_cast<std::size_t>(n), sizeof(char*)));
        if (r.groups == nullptr) {
            // groups is null and count still 0 here, so this releases the two names alone.
            credutl_free_whole_string_credentials(&r);
            std::memset(wstrcreds, 0, sizeof *wstrcreds);
            return ENOMEM;
        }
        // Set before the copies can fail, so the cleanup below walks the whole list.
        r.count = n;
        for (int i = 0; i < n; ++i) r.groups[i] = c.copy(group_sid_name(whole->groups[i]));
    }
    if (c.failed()) {
        credutl_free_whole_string_credentials(&r);
        std::memset(wstrcreds, 0, sizeof *wstrcreds);
        return ENOMEM;
    }
    *wstrcreds = r;
    return 0;
}

// Resolves names to ids and returns 0 even when some are unknown, which become the nobody id in
// place. Three groups with an unknown second one give count 3 and nobody in groups[1].
int credutl_string_credentials_to_credentials(const credutl_string_credentials_t* strcreds,
                                              credutl_credentials_t* creds) {
    credutl_credentials_t r{};
    r.uid = name_uid(strcreds->user_name);
    r.gid = name_gid(strcreds->group_name);
    const int n = fixed_count(strcreds->count);
    for (int i = 0; i < n; ++i) r.groups[i] = name_gid(strcreds->groups[i]);
    r.count = n;
    *creds = r;
    return 0;
}

int credutl_string_credentials_to_sid_credentials(const credutl_string_credentials_t* strcreds,
                                                  credutl_sid_credentials_t* sidcreds) {
    // The names go by way of numeric ids, held in a local so that sidcreds is left to the second
    // conversion.
    credutl_credentials_t creds;
    int rc = credutl_string_credentials_to_credentials(strcreds, &creds);
    if (rc != 0) return rc;
    return credutl_credentials_to_sid_credentials(&creds, sidcreds);
}

int credutl_whole_string_credentials_to_whole_credentials(
    const credutl_whole_string_credentials_t* wstrcreds, credutl_whole_credentials_t* whole) {
    const int n = wstrcreds->groups == nullptr ? 0 : whole_count(wstrcreds->count);
    credutl_whole_credentials_t r{};
    r.user_sid = name_usid(wstrcreds->user_name);
    r.group_sid = name_gsid(wstrcreds->group_name);
    if (n > 0) {
        // On success the array passes to the whole record, to be released with stg_free; r.groups
        // and r.count are set together once it is filled.
        auto* arr = static_cast<credutl_sid_t*>(
            credutl_detail::alloc_array(static_cast<std::size_t>(n), sizeof(credutl_sid_t)));
        if (arr == nullptr) {
            std::memset(whole, 0, sizeof *whole);
            return ENOMEM;
        }
        for (int i = 0; i < n; ++i) arr[i] = name_gsid(wstrcreds->groups[i]);
        r.groups = arr;
        r.count = n;
    }
    *whole = r;
    return 0;
}

int credutl_copy_string_credentials(const credutl_string_credentials_t* source,
                                    credutl_string_credentials_t* target) {
    const int n = fixed_count(source->count);
    // strdup cannot take null, so a missing text is copied as an empty one.
    auto text = [](const char* s) { return s != nullptr ? s : ""; };
    return fill_string_credentials(
        text(source->user_name), text(source->group_name), n,
        [&](int i) { return text(source->groups[i]); }, target);
}

void credutl_free_string_credentials(credutl_string_credentials_t* strcreds) {
    // The texts may come from strdup or from an XDR decode (malloc): the
    // heap's free takes both.
    stg_free(strcreds->user_name);
    stg_free(strcreds->group_name);
    const int n = fixed_count(strcreds->count);
    for (int i = 0; i < n; ++i) stg_free(strcreds->groups[i]);
    // Drops the freed pointers and the count, so a second call finds none of them to release
    // again.
    std::memset(strcreds, 0, sizeof *strcreds);
}

void credutl_free_whole_string_credentials(credutl_whole_string_credentials_t* wstrcreds) {
    stg_free(wstrcreds->user_name);
    stg_free(wstrcreds->group_name);
    // Without a list, count is ignored, matching how the converters read such a record.
    if (wstrcreds->groups != nullptr) {
        for (int i = 0; i < whole_count(wstrcreds->count); ++i) stg_free(wstrcreds->groups[i]);
        stg_free(wstrcreds->groups);
    }
    std::memset(wstrcreds, 0, sizeof *wstrcreds);
}
