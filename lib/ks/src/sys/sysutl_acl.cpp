// File ACLs in the POSIX-draft form over the file system's own kinds.
#include "ks/sysutl_acl.h"

#include <acl/libacl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <new>
#include <string>

#include "ks/imsg.h"
#include "ks/testing.h"
#include "ks/trace.h"

namespace {

constexpr std::uint32_t ACL_MAGIC = 0x9f929d83u;

// An entry handle and a permset handle both point at an entry; the kind keeps one from being
// passed where the other is expected.
enum obj_kind : int { OBJ_ACL = 0, OBJ_ENTRY = 1, OBJ_PERMSET = 2 };

using entry_list = std::list<sysutl_aclent_t>;

}  // namespace

// The object behind every handle of this interface.
struct sysutl_acl_obj {
    // checked() compares this before it believes the other fields.
    std::uint32_t magic = ACL_MAGIC;
    int kind = OBJ_ACL;
    // An ACL: its list and walk cursor.  A handle: the entry it points at.
    entry_list* list = nullptr;
    // Meaningful only while cursor_set is true. It stands on the entry last returned by
    // sysutl_acl_get_entry, not on the next one.
    entry_list::iterator cursor{};
    bool cursor_set = false;
    // Borrowed from a node of some ACL's list. A std::list doesn't move its nodes, so the pointer
    // survives adding entries and erasing other ones, but not erasing this entry or freeing the
    // ACL.
    sysutl_aclent_t* entry = nullptr;
};

namespace {

// Null selects the host backend. It is a plain pointer without a lock, so set it before other
// threads use the interface.
const sysutl_acl_backend* g_backend = nullptr;

const sysutl_acl_backend* backend() {
    return g_backend != nullptr ? g_backend : sysutl_acl_host_backend();
}

bool trace_on() {
    return imsg_get_desired_verbosity() >= 3 && imsg_should_trace("ks", 3);
}

// Returns null when memory runs out, which callers report as ENOMEM; this C-style interface
// returns error codes.
sysutl_acl_obj* new_obj(int kind) {
    auto* o = new (std::nothrow) sysutl_acl_obj;
    if (o != nullptr) o->kind = kind;
    return o;
}

// A new ACL around a list built from entries: mask entries at the head,
// the others at the tail in order.
int make_acl(const std::vector<sysutl_aclent_t>& ents, sysutl_acl_t* out) {
    sysutl_acl_obj* acl = new_obj(OBJ_ACL);
    if (acl == nullptr) return ENOMEM;
    acl->list = new (std::nothrow) entry_list;
    if (acl->list == nullptr) {
        delete acl;
        return ENOMEM;
    }
    try {
        for (const sysutl_aclent_t& e : ents) {
            if (e.tag == SYSUTL_ACL_MASK)
                acl->list->push_front(e);
            else
                acl->list->push_back(e);
        }
    } catch (const std::bad_alloc&) {
        delete acl->list;
        delete acl;
        return ENOMEM;
    }
    *out = acl;
    return 0;
}

// A copy, so callers can sort it without disturbing the list, its cursor or the handles into it.
std::vector<sysutl_aclent_t> entries_of(const sysutl_acl_obj* acl) {
    return std::vector<sysutl_aclent_t>(acl->list->begin(), acl->list->end());
}

bool is_default(int tag) {
    return (tag & SYSUTL_ACL_DEFAULT) != 0;
}
int base_tag(int tag) {
    return tag & ~SYSUTL_ACL_DEFAULT;
}

// The sort of the system's ACL library: access entries before default
// entries; by tag (owner, named users, owning group, named groups, mask,
// other); named entries by id.  With calc_mask, each class's mask entry
// takes the union of its named users, owning group and named groups.
void sort_entries(std::vector<sysutl_aclent_t>& ents, bool calc_mask) {
    std::stable_sort(ents.begin(), ents.end(),
                     [](const sysutl_aclent_t& a, const sysutl_aclent_t& b) {
                         if (is_default(a.tag) != is_default(b.tag)) return !is_default(a.tag);
                         if (base_tag(a.tag) != base_tag(b.tag))
                             return base_tag(a.tag) < base_tag(b.tag);
                         return a.id < b.id;
                     });
    if (!calc_mask) return;
    // Access and default entries are computed apart, so permissions in one class never widen the
    // other's mask.
    for (bool def : {false, true}) {
        std::uint16_t perms = 0;
        for (const sysutl_aclent_t& e : ents) {
            if (is_default(e.tag) != def) continue;
            const int t = base_tag(e.tag);
            if (t == SYSUTL_ACL_USER || t == SYSUTL_ACL_GROUP_OBJ || t == SYSUTL_ACL_GROUP)
                perms = static_cast<std::uint16_t>(perms | (e.perm & 07));
        }
        for (sysutl_aclent_t& e : ents)
            if (is_default(e.tag) == def && base_tag(e.tag) == SYSUTL_ACL_MASK) e.perm = perms;
    }
}

// The check of the system's ACL library: per class one owner, owning group
// and other entry, at most one mask and one when there are named entries,
// no id named twice, no unknown tag.
bool check_entries(const std::vector<sysutl_aclent_t>& ents) {
    for (bool def : {false, true}) {
        int owner = 0, group = 0, other = 0, mask = 0, named = 0, any = 0;
        std::vector<std::int32_t> users, groups;
        for (const sysutl_aclent_t& e : ents) {
            if (is_default(e.tag) != def) continue;
            ++any;
            switch (base_tag(e.tag)) {
            case SYSUTL_ACL_USER_OBJ: ++owner; break;
            case SYSUTL_ACL_GROUP_OBJ: ++group; break;
            case SYSUTL_ACL_OTHER: ++other; break;
            case SYSUTL_ACL_MASK: ++mask; break;
            case SYSUTL_ACL_USER:
                ++named;
                users.push_back(e.id);
                break;
            case SYSUTL_ACL_GROUP:
                ++named;
                groups.push_back(e.id);
                break;
            default: return false;
            }
        }
        // The default class may be missing as a whole, but once it has one entry it needs the full
        // set. The access class has no such exemption.
        if (def && any == 0) continue;
        if (owner != 1 || group != 1 || other != 1 || mask > 1 || (named > 0 && mask != 1))
            return false;
        // Sorting brings equal ids together for adjacent_find. Users and groups have separate
        // lists because uid 100 and gid 100 may both appear.
        for (auto* ids : {&users, &groups}) {
            std::sort(ids->begin(), ids->end());
            if (std::adjacent_find(ids->begin(), ids->end()) != ids->end()) return false;
        }
    }
    return true;
}

// Returns null for a null, foreign or wrong-kind object. The magic is read through the pointer, so
// the object must still be allocated. Public functions that treat a null handle as a successful
// no-op test for it before calling this.
sysutl_acl_obj* checked(sysutl_acl_obj* o, int kind) {
    return o != nullptr && o->magic == ACL_MAGIC && o->kind == kind ? o : nullptr;
}

// The owner, group and other parts of a mode, as 4, 2, 1 bits.
int mode_part(mode_t mode, int shift) {
    return static_cast<int>((mode >> shift) & 07);
}

// ---- NFSv4 conversions -------------------------------------------------------

constexpr std::uint16_t ACE_OWNER = 0x1000, ACE_GROUP = 0x2000, ACE_EVERYONE = 0x4000,
                        ACE_IDENTIFIER_GROUP = 0x0040;
constexpr std::uint32_t ACE_READ_DATA = 0x1, ACE_WRITE_DATA = 0x2, ACE_APPEND_DATA = 0x4,
                        ACE_READ_NAMED_ATTRS = 0x8, ACE_EXECUTE = 0x20, ACE_READ_ATTRIBUTES = 0x80,
                        ACE_WRITE_ATTRIBUTES = 0x100, ACE_READ_ACL = 0x20000,
                        ACE_WRITE_ACL = 0x40000, ACE_SYNCHRONIZE = 0x100000;

// Appends one entry for each ACE of type 0 and skips the other types. An ACE that can't be mapped
// fails the whole conversion, and out may then hold the entries made so far.
int aces_to_entries(const std::vector<sysutl_ace_t>& aces, std::vector<sysutl_aclent_t>* out) {
    for (const sysutl_ace_t& a : aces) {
        if (a.type != 0) continue;
        int tag;
        // 0x7040 is the owner, group, everyone and identifier-group flags together. Other flags,
        // such as those for inheritance, are ignored. Two special identities at once, as in
        // 0x3000, match no case and give EINVAL.
        switch (a.flags & 0x7040) {
        case 0: tag = SYSUTL_ACL_USER; break;
        case ACE_IDENTIFIER_GROUP: tag = SYSUTL_ACL_GROUP; break;
        case ACE_OWNER: tag = SYSUTL_ACL_USER_OBJ; break;
        // The owning group is accepted with or without the identifier-group flag; entries_to_aces
        // writes it with the flag.
        case ACE_GROUP:
        case ACE_GROUP | ACE_IDENTIFIER_GROUP: tag = SYSUTL_ACL_GROUP_OBJ; break;
        case ACE_EVERYONE: tag = SYSUTL_ACL_OTHER; break;
        default:
            if (trace_on()) imsg_print(IMSG_TRACE, "can't convert flags=%x\n", -1, a.flags);
            return EINVAL;
        }
        std::uint16_t perm = 0;
        // Read needs both bits and write needs both of its own, so a partial grant is not reported
        // as the full permission. An access mask of 0x9 gives read, 0x1 alone gives nothing, and
        // 0x26 gives write and execute.
        if ((a.access_mask & (ACE_READ_DATA | ACE_READ_NAMED_ATTRS)) ==
            (ACE_READ_DATA | ACE_READ_NAMED_ATTRS))
            perm |= SYSUTL_ACL_READ;
        if ((a.access_mask & (ACE_WRITE_DATA | ACE_APPEND_DATA)) ==
            (ACE_WRITE_DATA | ACE_APPEND_DATA))
            perm |= SYSUTL_ACL_WRITE;
        if (a.access_mask & ACE_EXECUTE) perm |= SYSUTL_ACL_EXECUTE;
        out->push_back({tag, a.who, perm});
    }
    // NFSv4 ACLs have no mask, so one that limits nothing is added at the front, where make_acl
    // would also place it.
    out->insert(out->begin(), sysutl_aclent_t{SYSUTL_ACL_MASK, 0, 0777});
    return 0;
}

// The reverse of aces_to_entries. The switch compares whole tags, so an entry with the default bit
// reaches EINVAL. An empty result, as from an ACL with only a mask, is EINVAL too.
int entries_to_aces(const std::vector<sysutl_aclent_t>& ents, std::vector<sysutl_ace_t>* out) {
    for (const sysutl_aclent_t& e : ents) {
        if (e.tag == SYSUTL_ACL_MASK) continue;
        std::uint16_t flags;
        switch (e.tag) {
        case SYSUTL_ACL_USER_OBJ: flags = ACE_OWNER; break;
        case SYSUTL_ACL_USER: flags = 0; break;
        case SYSUTL_ACL_GROUP_OBJ: flags = ACE_GROUP | ACE_IDENTIFIER_GROUP; break;
        case SYSUTL_ACL_GROUP: flags = ACE_IDENTIFIER_GROUP; break;
        case SYSUTL_ACL_OTHER: flags = ACE_EVERYONE; break;
        default:
            if (trace_on()) imsg_print(IMSG_TRACE, "can't convert type=%x\n", -1, e.tag);
            return EINVAL;
        }
        // Granted to each identity whatever its permissions. An owner with rwx ends at 0x1601AF:
        // 0x120080 from this line, 0x2F for read, write and execute, and 0x40100 for the two
        // owner-only rights below.
        std::uint32_t mask = ACE_SYNCHRONIZE | ACE_READ_ACL | ACE_READ_ATTRIBUTES;
        if (e.perm & SYSUTL_ACL_READ) mask |= ACE_READ_DATA | ACE_READ_NAMED_ATTRS;
        if (e.perm & SYSUTL_ACL_WRITE) mask |= ACE_WRITE_DATA | ACE_APPEND_DATA;
        if (e.perm & SYSUTL_ACL_EXECUTE) mask |= ACE_EXECUTE;
        if (e.tag == SYSUTL_ACL_USER_OBJ) mask |= ACE_WRITE_ACL | ACE_WRITE_ATTRIBUTES;
        // Written as type 0, the only type aces_to_entries reads back.
        out->push_back({e.id, mask, flags, 0});
    }
    return out->empty() ? EINVAL : 0;
}

// Asks the backend for the kind first, since that decides which read call applies and whether a
// conversion is needed. *out is set only if every step succeeds.
int get_any(const sysutl_acl_target& t, sysutl_acl_t* out) {
    int kind = SYSUTL_ACL_KIND_NONE;
    if (int rc = backend()->kind(t, &kind); rc != 0) return rc;
    std::vector<sysutl_aclent_t> ents;
    if (kind == SYSUTL_ACL_KIND_POSIX) {
        if (int rc = backend()->get_aclent(t, &ents); rc != 0) return rc;
    } else if (kind == SYSUTL_ACL_KIND_NFS4) {
        std::vector<sysutl_ace_t> aces;
        if (int rc = backend()->get_ace(t, &aces); rc != 0) return rc;
        if (int rc = aces_to_entries(aces, &ents); rc != 0) return rc;
    } else {
        return ENOTSUP;
    }
    return make_acl(ents, out);
}

// A null ACL is a successful no-op and leaves the file as it is. The entries go to the backend as
// they stand, without sorting, mask calculation or a validity check here.
int set_any(const sysutl_acl_target& t, int type, sysutl_acl_t acl) {
    if (acl == nullptr) return 0;
    if (checked(acl, OBJ_ACL) == nullptr || acl->list == nullptr) return EINVAL;
    int kind = SYSUTL_ACL_KIND_NONE;
    if (int rc = backend()->kind(t, &kind); rc != 0) return rc;
    const std::vector<sysutl_aclent_t> ents = entries_of(acl);
    if (kind == SYSUTL_ACL_KIND_POSIX) return backend()->set_aclent(t, ents);
    if (kind == SYSUTL_ACL_KIND_NFS4) {
        // The type matters only for NFSv4. On a POSIX target the default bit of each entry decides
        // which ACL it goes to, and the type is not looked at.
        if (type != SYSUTL_ACL_TYPE_ACCESS) return EINVAL;
        std::vector<sysutl_ace_t> aces;
        if (int rc = entries_to_aces(ents, &aces); rc != 0) return rc;
        return backend()->set_ace(t, aces);
    }
    return ENOTSUP;
}

// ---- The host: POSIX ACLs through libacl --------------------------------------

struct acl_holder {
    acl_t acl = nullptr;
    ~acl_holder() {
        if (acl != nullptr) acl_free(acl);
    }
};

// The two names have the same value on Linux, so they could not be separate cases of one switch.
bool unsupported(int err) {
    return err == ENOTSUP || err == EOPNOTSUPP;
}

// Finds the kind by trying to read the access ACL. A file system without ACL support is an answer,
// not an error: the kind is NONE and the result 0. Other failures return errno. The path is used
// when there is one, otherwise the descriptor.
int host_kind(const sysutl_acl_target& t, int* kind) {
    acl_holder h;
    h.acl = t.path != nullptr ? acl_get_file(t.path, ACL_TYPE_ACCESS) : acl_get_fd(t.fd);
    if (h.acl == nullptr) {
        if (unsupported(errno)) {
            *kind = SYSUTL_ACL_KIND_NONE;
            return 0;
        }
        return errno;
    }
    *kind = SYSUTL_ACL_KIND_POSIX;
    return 0;
}

// Appends to out, so host_get can gather the access and default ACLs in one vector. The libacl tag
// value is used directly, with tag_bit set for default entries.
int read_libacl(acl_t acl, int tag_bit, std::vector<sysutl_aclent_t>* out) {
    acl_entry_t e;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &e) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        acl_permset_t ps;
        if (acl_get_tag_type(e, &tag) != 0 || acl_get_permset(e, &ps) != 0) return errno;
        // The id stays -1 for entries that name nobody; only named users and groups have a
        // qualifier to read.
        sysutl_aclent_t ent{static_cast<int>(tag) | tag_bit, -1, 0};
        if (tag == ACL_USER || tag == ACL_GROUP) {
            // libacl returns an allocated copy of the id, which has to be released with acl_free
            // once it has been read.
            void* q = acl_get_qualifier(e);
            if (q == nullptr) return errno;
            ent.id = static_cast<std::int32_t>(*static_cast<id_t*>(q));
            acl_free(q);
        }
        if (acl_get_perm(ps, ACL_READ) == 1) ent.perm |= SYSUTL_ACL_READ;
        if (acl_get_perm(ps, ACL_WRITE) == 1) ent.perm |= SYSUTL_ACL_WRITE;
        if (acl_get_perm(ps, ACL_EXECUTE) == 1) ent.perm |= SYSUTL_ACL_EXECUTE;
        out->push_back(ent);
    }
    return 0;
}

int host_get(const sysutl_acl_target& t, std::vector<sysutl_aclent_t>* out) {
    acl_holder access;
    access.acl = t.path != nullptr ? acl_get_file(t.path, ACL_TYPE_ACCESS) : acl_get_fd(t.fd);
    if (access.acl == nullptr) return unsupported(errno) ? ENOTSUP : errno;
    if (int rc = read_libacl(access.acl, 0, out); rc != 0) return rc;
    // A default ACL can be fetched only by path, so reading through a descriptor yields access
    // entries alone. Failure to fetch one is taken as having none.
    if (t.path != nullptr) {
        acl_holder def;
        def.acl = acl_get_file(t.path, ACL_TYPE_DEFAULT);  // fails with EACCES on a plain file
        if (def.acl != nullptr) {
            if (int rc = read_libacl(def.acl, SYSUTL_ACL_DEFAULT, out); rc != 0) return rc;
        }
    }
    return 0;
}

int build_libacl(const std::vector<sysutl_aclent_t>& ents, bool defaults, acl_holder* h) {
    // The count is an upper bound, as entries of the other class are skipped below.
    h->acl = acl_init(static_cast<int>(ents.size()));
    if (h->acl == nullptr) return errno;
    for (const sysutl_aclent_t& e : ents) {
        if (is_default(e.tag) != defaults) continue;
        acl_entry_t ae;
        acl_permset_t ps;
        // Takes the address of the ACL because libacl may reallocate it to make room, and the
        // holder must then free the new one.
        if (acl_create_entry(&h->acl, &ae) != 0) return errno;
        if (acl_set_tag_type(ae, static_cast<acl_tag_t>(base_tag(e.tag))) != 0) return errno;
        if (base_tag(e.tag) == SYSUTL_ACL_USER || base_tag(e.tag) == SYSUTL_ACL_GROUP) {
            id_t id = static_cast<id_t>(e.id);
            if (acl_set_qualifier(ae, &id) != 0) return errno;
        }
        if (acl_get_permset(ae, &ps) != 0 || acl_clear_perms(ps) != 0) return errno;
        if ((e.perm & SYSUTL_ACL_READ) && acl_add_perm(ps, ACL_READ) != 0) return errno;
        if ((e.perm & SYSUTL_ACL_WRITE) && acl_add_perm(ps, ACL_WRITE) != 0) return errno;
        if ((e.perm & SYSUTL_ACL_EXECUTE) && acl_add_perm(ps, ACL_EXECUTE) != 0) return errno;
    }
    return 0;
}

// Writes the access ACL first, then the default ACL if there are default entries and a path.
// Without default entries, a default ACL already on the directory stays in place; through a
// descriptor, default entries are not written.
int host_set(const sysutl_acl_target& t, const std::vector<sysutl_aclent_t>& ents) {
    acl_holder access;
    if (int rc = build_libacl(ents, false, &access); rc != 0) return rc;
    const int rc = t.path != nullptr ? acl_set_file(t.path, ACL_TYPE_ACCESS, access.acl)
                                     : acl_set_fd(t.fd, access.acl);
    if (rc != 0) return unsupported(errno) ? ENOTSUP : errno;
    const bool has_defaults = std::any_of(
        ents.begin(), ents.end(), [](const sysutl_aclent_t& e) { return is_default(e.tag); });
    if (has_defaults && t.path != nullptr) {
        acl_holder def;
        if (int brc = build_libacl(ents, true, &def); brc != 0) return brc;
        if (acl_set_file(t.path, ACL_TYPE_DEFAULT, def.acl) != 0) return errno;
    }
    return 0;
}

// This and its counterpart below complete the backend table. host_kind never reports NFSv4, so
// get_any and set_any don't reach them through the host.
int host_no_ace(const sysutl_acl_target&, std::vector<sysutl_ace_t>*) {
    return ENOTSUP;
}
int host_no_ace_set(const sysutl_acl_target&, const std::vector<sysutl_ace_t>&) {
    return ENOTSUP;
}

const sysutl_acl_backend host = {host_kind, host_get, host_set, host_no_ace, host_no_ace_set};

// ---- Text --------------------------------------------------------------------

const char* tag_word(int tag) {
    switch (base_tag(tag)) {
    case SYSUTL_ACL_USER_OBJ:
    case SYSUTL_ACL_USER: return "user";
    case SYSUTL_ACL_GROUP_OBJ:
    case SYSUTL_ACL_GROUP: return "group";
    case SYSUTL_ACL_MASK: return "mask";
    case SYSUTL_ACL_OTHER: return "other";
    default: return nullptr;
    }
}

// The three places are fixed: "r-x" gives read and execute, while "xr-" and "rx" are refused. On
// failure *perm may hold the bits read so far.
bool parse_perm(const std::string& s, std::uint16_t* perm) {
    *perm = 0;
    if (s.size() != 3) return false;
    const char want[] = {'r', 'w', 'x'};
    const std::uint16_t bits[] = {SYSUTL_ACL_READ, SYSUTL_ACL_WRITE, SYSUTL_ACL_EXECUTE};
    for (int i = 0; i < 3; ++i) {
        if (s[i] == want[i])
            *perm |= bits[i];
        else if (s[i] != '-')
            return false;
    }
    return true;
}

// A number is tried before a name, so "1000" means id 1000 even if an account has that name. Text
// that is not wholly a number, or is above 0x7FFFFFFF, is looked up as a name instead.
bool parse_id(const std::string& q, bool user, std::int32_t* id) {
    if (q.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(q.c_str(), &end, 10);
    if (errno == 0 && *end == '\0' && v >= 0 && v <= 0x7FFFFFFF) {
        *id = static_cast<std::int32_t>(v);
        return true;
    }
    if (user) {
        // The record lies in storage the C library reuses, so only the id is copied out and the
        // pointer is not kept.
        const struct passwd* pw = getpwnam(q.c_str());
        if (pw == nullptr) return false;
        *id = static_cast<std::int32_t>(pw->pw_uid);
    } else {
        const struct group* gr = getgrnam(q.c_str());
        if (gr == nullptr) return false;
        *id = static_cast<std::int32_t>(gr->gr_gid);
    }
    return true;
}

// One entry of the text form: [default:]tag:qualifier:perms.
bool parse_entry(std::string item, sysutl_aclent_t* e) {
    int flag = 0;
    if (item.rfind("default:", 0) == 0) {
        flag = SYSUTL_ACL_DEFAULT;
        item.erase(0, 8);
    }
    const std::size_t c1 = item.find(':');
    const std::size_t c2 = c1 == std::string::npos ? std::string::npos : item.find(':', c1 + 1);
    if (c2 == std::string::npos || item.find(':', c2 + 1) != std::string::npos) return false;
    const std::string word = item.substr(0, c1), qual = item.substr(c1 + 1, c2 - c1 - 1);
    if (!parse_perm(item.substr(c2 + 1), &e->perm)) return false;
    e->id = -1;
    if (word == "user" || word == "group") {
        const bool user = word == "user";
        // An empty qualifier means the owner or owning group; with one, the entry names a user or
        // group. Mask and other accept no qualifier.
        if (qual.empty()) {
            e->tag = user ? SYSUTL_ACL_USER_OBJ : SYSUTL_ACL_GROUP_OBJ;
        } else {
            e->tag = user ? SYSUTL_ACL_USER : SYSUTL_ACL_GROUP;
            if (!parse_id(qual, user, &e->id)) return false;
        }
    } else if ((word == "mask" || word == "other") && qual.empty()) {
        e->tag = word == "mask" ? SYSUTL_ACL_MASK : SYSUTL_ACL_OTHER;
    } else {
        return false;
    }
    e->tag |= flag;
    return true;
}

}  // namespace

// ---- Interface ----------------------------------------------------------------

const sysutl_acl_backend* sysutl_acl_host_backend() {
    return &host;
}
// The table is not copied, so it must outlive its use. Null returns to the host backend.
void sysutl_acl_set_backend(const sysutl_acl_backend* b) {
    g_backend = b;
}

// The count hint is ignored because the list grows as needed. The ACL starts with an empty mask,
// which gives sysutl_acl_calc_mask its first entry to write to.
int sysutl_acl_init(int, sysutl_acl_t* acl) {
    return make_acl({{SYSUTL_ACL_MASK, 0, 0}}, acl);
}

// Takes ACLs, entry handles and permset handles. Only an ACL owns a list; freeing a handle leaves
// its entry in the ACL. The caller's pointer is cleared first, so a second call with the same
// variable does nothing.
int sysutl_acl_free(sysutl_acl_obj** obj) {
    if (obj == nullptr || *obj == nullptr) return 0;
    sysutl_acl_obj* o = *obj;
    *obj = nullptr;
    if (o->magic != ACL_MAGIC) return EINVAL;
    if (o->kind == OBJ_ACL) delete o->list;
    o->magic = 0;
    delete o;
    return 0;
}

// For text from sysutl_acl_to_text, which allocates it with malloc.
int sysutl_acl_free(char** text) {
    if (text == nullptr || *text == nullptr) return 0;
    std::free(*text);
    *text = nullptr;
    return 0;
}

int sysutl_acl_create_entry(sysutl_acl_t* place, sysutl_acl_entry_t* entry) {
    if (place == nullptr || *place == nullptr) return 0;
    sysutl_acl_obj* acl = checked(*place, OBJ_ACL);
    if (acl == nullptr || acl->list == nullptr) return EINVAL;
    // The handle is allocated before the list grows, so running out of memory at either step
    // leaves the ACL unchanged.
    sysutl_acl_obj* h = new_obj(OBJ_ENTRY);
    if (h == nullptr) return ENOMEM;
    try {
        // The entry begins with tag, id and permissions all zero. The tag has to be set before the
        // qualifier, because sysutl_acl_set_qualifier decides by the tag how to read the sid.
        acl->list->push_back({0, 0, 0});
    } catch (const std::bad_alloc&) {
        delete h;
        return ENOMEM;
    }
    h->entry = &acl->list->back();
    *entry = h;
    return 0;
}

// Searches by address, not by content, so equal entries are not confused and an entry of another
// ACL gives EINVAL. The handle is emptied but must still be freed. Other handles to the same
// entry, permsets included, must not be used afterwards.
int sysutl_acl_delete_entry(sysutl_acl_t acl, sysutl_acl_entry_t entry) {
    if (acl == nullptr || entry == nullptr) return 0;
    if (checked(acl, OBJ_ACL) == nullptr || acl->list == nullptr ||
        checked(entry, OBJ_ENTRY) == nullptr || entry->entry == nullptr)
        return EINVAL;
    for (auto it = acl->list->begin(); it != acl->list->end(); ++it) {
        if (&*it != entry->entry) continue;
        // A cursor on the erased node would be invalid. After this, a walk has to restart with
        // which 0; asking for the next entry gives EINVAL.
        if (acl->cursor_set && acl->cursor == it) acl->cursor_set = false;
        acl->list->erase(it);
        entry->entry = nullptr;
        return 0;
    }
    return EINVAL;
}

// Which 0 starts a walk and 1 moves it on. The end is reported as 0 with a null *entry, so callers
// must test the pointer as well as the result. Each handle returned is new and must be freed.
int sysutl_acl_get_entry(sysutl_acl_t acl, int which, sysutl_acl_entry_t* entry) {
    *entry = nullptr;
    if (acl == nullptr) return 0;
    if (checked(acl, OBJ_ACL) == nullptr || acl->list == nullptr) return EINVAL;
    if (acl->list->empty()) {
        acl->cursor_set = false;
        return 0;
    }
    if (which == 0) {
        acl->cursor = acl->list->begin();
        acl->cursor_set = true;
    } else if (which == 1) {
        if (!acl->cursor_set) return EINVAL;
        auto next = std::next(acl->cursor);
        // The cursor stays on the last entry, so asking again gives null again, or the new entry
        // if one has been appended meanwhile.
        if (next == acl->list->end()) return 0;
        acl->cursor = next;
    } else {
        return EINVAL;
    }
    sysutl_acl_obj* h = new_obj(OBJ_ENTRY);
    if (h == nullptr) return ENOMEM;
    h->entry = &*acl->cursor;
    *entry = h;
    return 0;
}

namespace {

// The entry of a handle; rc receives EINVAL for a broken handle.
sysutl_aclent_t* entry_of(sysutl_acl_obj* h, int* rc) {
    *rc = 0;
    if (h == nullptr) return nullptr;
    if (checked(h, OBJ_ENTRY) == nullptr || h->entry == nullptr) {
        *rc = EINVAL;
        return nullptr;
    }
    return h->entry;
}

// The same contract as entry_of, for permset handles.
sysutl_aclent_t* perms_of(sysutl_acl_obj* h, int* rc) {
    *rc = 0;
    if (h == nullptr) return nullptr;
    if (checked(h, OBJ_PERMSET) == nullptr || h->entry == nullptr) {
        *rc = EINVAL;
        return nullptr;
    }
    return h->entry;
}

}  // namespace

int sysutl_acl_get_tag_type(sysutl_acl_entry_t entry, int* tag) {
    int rc;
    sysutl_aclent_t* e = entry_of(entry, &rc);
    if (e == nullptr) return rc;
    // Compares the whole tag, so an entry with the default bit is reported as 0, like one whose
    // tag is not set.
    switch (e->tag) {
    case SYSUTL_ACL_USER_OBJ:
    case SYSUTL_ACL_USER:
    case SYSUTL_ACL_GROUP_OBJ:
    case SYSUTL_ACL_GROUP:
    case SYSUTL_ACL_MASK:
    case SYSUTL_ACL_OTHER: *tag = e->tag; break;
    default: *tag = 0;
    }
    return 0;
}

// Default tags are refused here; in this interface they come from text or from a file. Changing
// the tag keeps the id and permissions.
int sysutl_acl_set_tag_type(sysutl_acl_entry_t entry, int tag) {
    int rc;
    sysutl_aclent_t* e = entry_of(entry, &rc);
    if (e == nullptr) return rc;
    switch (tag) {
    case SYSUTL_ACL_USER_OBJ:
    case SYSUTL_ACL_USER:
    case SYSUTL_ACL_GROUP_OBJ:
    case SYSUTL_ACL_GROUP:
    case SYSUTL_ACL_MASK:
    case SYSUTL_ACL_OTHER: e->tag = tag; return 0;
    default: return EINVAL;
    }
}

// Only named entries yield an id; the others, default ones among them, give the nobody sid with a
// result of 0.
int sysutl_acl_get_qualifier(sysutl_acl_entry_t entry, credutl_sid_t* sid) {
    int rc;
    sysutl_aclent_t* e = entry_of(entry, &rc);
    if (e == nullptr) return rc;
    if (sid == nullptr) return EINVAL;
    if (e->tag == SYSUTL_ACL_USER)
        credutl_unix_uid_to_sid(e->id, sid);
    else if (e->tag == SYSUTL_ACL_GROUP)
        credutl_unix_gid_to_sid(e->id, sid);
    else
        *sid = CREDUTL_SID_NOBODY;
    return 0;
}

int sysutl_acl_set_qualifier(sysutl_acl_entry_t entry, const credutl_sid_t* sid) {
    int rc;
    sysutl_aclent_t* e = entry_of(entry, &rc);
    if (e == nullptr) return rc;
    if (sid == nullptr || sid->type != CREDUTL_SID_TYPE_UNIX) return EINVAL;
    // Owner and owning-group entries name no id, so the call succeeds without storing anything.
    // Mask, other and untagged entries are refused below.
    if (e->tag == SYSUTL_ACL_USER_OBJ || e->tag == SYSUTL_ACL_GROUP_OBJ) return 0;
    std::int32_t id;
    if (e->tag == SYSUTL_ACL_USER)
        id = credutl_sid_to_uid(sid);
    else if (e->tag == SYSUTL_ACL_GROUP)
        id = credutl_sid_to_gid(sid);
    else
        return EINVAL;
    if (id == CREDUTL_ID_NOBODY) return EINVAL;
    e->id = id;
    return 0;
}

// The permset is a live view of the entry, not a copy: sysutl_acl_add_perm and its siblings change
// the ACL at once, with no sysutl_acl_set_permset needed. The caller frees the handle.
int sysutl_acl_get_permset(sysutl_acl_entry_t entry, sysutl_acl_permset_t* permset) {
    int rc;
    sysutl_aclent_t* e = entry_of(entry, &rc);
    if (e == nullptr) return rc;
    sysutl_acl_obj* h = new_obj(OBJ_PERMSET);
    if (h == nullptr) return ENOMEM;
    h->entry = e;
    *permset = h;
    return 0;
}

// Copies the permission bits across, so the two entries stay independent afterwards; they may
// belong to different ACLs.
int sysutl_acl_set_permset(sysutl_acl_entry_t entry, sysutl_acl_permset_t permset) {
    int rc;
    sysutl_aclent_t* e = entry_of(entry, &rc);
    if (e == nullptr) return rc;
    sysutl_aclent_t* p = perms_of(permset, &rc);
    if (p == nullptr) return rc;
    e->perm = p->perm;
    return 0;
}

int sysutl_acl_add_perm(sysutl_acl_permset_t permset, int bits) {
    int rc;
    sysutl_aclent_t* p = perms_of(permset, &rc);
    if (p == nullptr) return rc;
    // Bits beyond the lowest three are dropped, so nothing but read, write and execute can be
    // added.
    p->perm = static_cast<std::uint16_t>(p->perm | (bits & 07));
    return 0;
}

int sysutl_acl_delete_perm(sysutl_acl_permset_t permset, int bits) {
    int rc;
    sysutl_aclent_t* p = perms_of(permset, &rc);
    if (p == nullptr) return rc;
    p->perm = static_cast<std::uint16_t>(p->perm & ~(bits & 07));
    return 0;
}

int sysutl_acl_clear_perms(sysutl_acl_permset_t permset) {
    int rc;
    sysutl_aclent_t* p = perms_of(permset, &rc);
    if (p == nullptr) return rc;
    p->perm = 0;
    return 0;
}

int sysutl_acl_check_perm(sysutl_acl_permset_t permset, int perm, int* answer) {
    int rc;
    sysutl_aclent_t* p = perms_of(permset, &rc);
    if (p == nullptr) return rc;
    // Takes exactly one permission; a combination such as read and write together is EINVAL with
    // an answer of 0.
    if (perm != SYSUTL_ACL_READ && perm != SYSUTL_ACL_WRITE && perm != SYSUTL_ACL_EXECUTE) {
        *answer = 0;
        return EINVAL;
    }
    *answer = (p->perm & perm) != 0 ? 1 : 0;
    return 0;
}

// Computes on a sorted copy and writes back one entry, so the list keeps its order and existing
// handles stay good. Only the access mask is stored; a default mask keeps its value. This relies
// on the mask being first in the list, as make_acl arranges it.
int sysutl_acl_calc_mask(sysutl_acl_t* place) {
    if (place == nullptr || *place == nullptr) return 0;
    sysutl_acl_obj* acl = checked(*place, OBJ_ACL);
    if (acl == nullptr || acl->list == nullptr) return EINVAL;
    std::vector<sysutl_aclent_t> ents = entries_of(acl);
    sort_entries(ents, true);
    auto mask = std::find_if(ents.begin(), ents.end(),
                             [](const sysutl_aclent_t& e) { return e.tag == SYSUTL_ACL_MASK; });
    if (mask != ents.end() && !acl->list->empty()) acl->list->front() = *mask;
    return 0;
}

// A null ACL is answered with 0, not reported as an error. Invalid contents also come as an
// answer; EINVAL is for a broken handle or a missing answer pointer.
int sysutl_acl_valid(sysutl_acl_t acl, int* answer) {
    if (answer == nullptr) return EINVAL;
    if (acl == nullptr) {
        *answer = 0;
        return 0;
    }
    if (checked(acl, OBJ_ACL) == nullptr || acl->list == nullptr) return EINVAL;
    *answer = check_entries(entries_of(acl)) ? 1 : 0;
    return 0;
}

// Applies a mode-style change to the access entries. Removing 022 turns an owning group with rw-
// into r-- and leaves the owner alone, since its digit is 0.
int sysutl_acl_modify_perms(sysutl_acl_t* place, mode_t remove, mode_t add) {
    if (place == nullptr || *place == nullptr) return 0;
    sysutl_acl_obj* acl = checked(*place, OBJ_ACL);
    if (acl == nullptr || acl->list == nullptr) return EINVAL;
    if (trace_on()) {
        imsg_print(IMSG_TRACE, "sysutl_acl_modify_perms: remove %0o is now %0o, %0o, %0o\n", -1,
                   static_cast<unsigned>(remove), mode_part(remove, 6), mode_part(remove, 3),
                   mode_part(remove, 0));
        imsg_print(IMSG_TRACE, "sysutl_acl_modify_perms: add %0o is now %0o, %0o, %0o\n", -1,
                   static_cast<unsigned>(add), mode_part(add, 6), mode_part(add, 3),
                   mode_part(add, 0));
    }
    for (sysutl_aclent_t& e : *acl->list) {
        int shift;
        switch (e.tag) {
        case SYSUTL_ACL_USER_OBJ: shift = 6; break;
        // Named users take the group digit, not the owner's: in a POSIX ACL they belong to the
        // group class that the mask limits.
        case SYSUTL_ACL_USER:
        case SYSUTL_ACL_GROUP_OBJ:
        case SYSUTL_ACL_GROUP: shift = 3; break;
        case SYSUTL_ACL_OTHER: shift = 0; break;
        // Masks and default entries are skipped; the access mask is derived again at the end from
        // the changed entries.
        default: continue;
        }
        // Removal comes before addition, so a bit in both modes ends up set.
        e.perm = static_cast<std::uint16_t>(e.perm & ~mode_part(remove, shift));
        e.perm = static_cast<std::uint16_t>(e.perm | mode_part(add, shift));
    }
    return sysutl_acl_calc_mask(place);
}

// Entries are separated by commas or newlines, and blank items are skipped, so a trailing comma
// does no harm. One bad entry refuses the whole text, as does a text with no entries. Only the
// syntax is checked here; sysutl_acl_valid checks the set as a whole.
int sysutl_acl_from_text(const char* text, sysutl_acl_t* out) {
    if (text == nullptr) return EINVAL;
    std::vector<sysutl_aclent_t> ents;
    std::string all(text);
    std::size_t start = 0;
    while (start <= all.size()) {
        std::size_t end = all.find_first_of(",\n", start);
        if (end == std::string::npos) end = all.size();
        std::string item = all.substr(start, end - start);
        // For an item of blanks alone the search finds nothing and the erase removes it all. The
        // next line then adds 1 to npos, which wraps to 0 and is harmless on an empty string.
        item.erase(0, item.find_first_not_of(" \t"));
        item.erase(item.find_last_not_of(" \t") + 1);
        if (!item.empty()) {
            sysutl_aclent_t e{};
            if (!parse_entry(item, &e)) return EINVAL;
            ents.push_back(e);
        }
        start = end + 1;
    }
    if (ents.empty()) return EINVAL;
    return make_acl(ents, out);
}

// Writes the entries in list order, which puts the access mask of a newly made ACL first. Ids are
// written as numbers, so no account lookup is needed and sysutl_acl_from_text can read them back.
// uid 1000 with read and write becomes "user:1000:rw-".
int sysutl_acl_to_text(sysutl_acl_t acl, ssize_t* len, char** text) {
    if (acl == nullptr) return 0;
    if (checked(acl, OBJ_ACL) == nullptr || acl->list == nullptr) return EINVAL;
    std::string out;
    for (const sysutl_aclent_t& e : *acl->list) {
        const char* word = tag_word(e.tag);
        // An entry with no recognised tag, such as one just created, fails the whole call before
        // any text is allocated.
        if (word == nullptr) return EINVAL;
        if (!out.empty()) out += ',';
        if (is_default(e.tag)) out += "default:";
        out += word;
        out += ':';
        if (base_tag(e.tag) == SYSUTL_ACL_USER || base_tag(e.tag) == SYSUTL_ACL_GROUP)
            out += std::to_string(e.id);
        out += ':';
        out += (e.perm & SYSUTL_ACL_READ) ? 'r' : '-';
        out += (e.perm & SYSUTL_ACL_WRITE) ? 'w' : '-';
        out += (e.perm & SYSUTL_ACL_EXECUTE) ? 'x' : '-';
    }
    char* buf = static_cast<char*>(std::malloc(out.size() + 1));
    if (buf == nullptr) return ENOMEM;
    std::memcpy(buf, out.c_str(), out.size() + 1);
    // The length leaves out the terminating zero, which is in the buffer.
    if (len != nullptr) *len = static_cast<ssize_t>(out.size());
    *text = buf;
    return 0;
}

int sysutl_acl_size() {
    return ENOSYS;
}

int sysutl_acl_get_fd(int fd, sysutl_acl_t* acl) {
    return get_any({nullptr, fd}, acl);
}
// The type argument is ignored: the result holds the access entries and any default entries
// together, told apart by the default bit.
int sysutl_acl_get_file(const char* path, int, sysutl_acl_t* acl) {
    return get_any({path, -1}, acl);
}
int sysutl_acl_set_fd(int fd, sysutl_acl_t acl) {
    return set_any({nullptr, fd}, SYSUTL_ACL_TYPE_ACCESS, acl);
}
int sysutl_acl_set_file(const char* path, int type, sysutl_acl_t acl) {
    return set_any({path, -1}, type, acl);
}

// Returns a new ACL and leaves the given one as it was. The masks in the copy are recalculated,
// and make_acl then moves the access mask to the head, ahead of the sorted entries.
int sysutl_acl_sort(sysutl_acl_t acl, sysutl_acl_t* sorted) {
    if (acl == nullptr) return 0;
    if (checked(acl, OBJ_ACL) == nullptr || acl->list == nullptr) return EINVAL;
    std::vector<sysutl_aclent_t> ents = entries_of(acl);
    sort_entries(ents, true);
    return make_acl(ents, sorted);
}

// Compares sorted copies with recalculated masks, so neither entry order nor a stale mask makes
// two ACLs differ. Two nulls are equal; a null and an ACL are not.
int sysutl_acl_eq(sysutl_acl_t a, sysutl_acl_t b, int* answer) {
    *answer = 0;
    if (a == nullptr && b == nullptr) {
        *answer = 1;
        return 0;
    }
    if (a == nullptr || b == nullptr) return 0;
    if (checked(a, OBJ_ACL) == nullptr || a->list == nullptr || checked(b, OBJ_ACL) == nullptr ||
        b->list == nullptr)
        return EINVAL;
    std::vector<sysutl_aclent_t> x = entries_of(a), y = entries_of(b);
    sort_entries(x, true);
    sort_entries(y, true);
    if (x.size() != y.size()) return 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i].tag != y[i].tag || x[i].perm != y[i].perm) return 0;
        // Ids count only for named entries. Elsewhere they are filler that depends on the source:
        // a mask has 0 from sysutl_acl_init but -1 when parsed from text.
        const int t = base_tag(x[i].tag);
        if ((t == SYSUTL_ACL_USER || t == SYSUTL_ACL_GROUP) && x[i].id != y[i].id) return 0;
    }
    *answer = 1;
    return 0;
}

// Compares the current permissions of the two entries, not the handles, so permsets from different
// ACLs can be equal.
int sysutl_acl_permset_eq(sysutl_acl_permset_t a, sysutl_acl_permset_t b, int* answer) {
    *answer = 0;
    if (a == nullptr && b == nullptr) {
        *answer = 1;
        return 0;
    }
    if (a == nullptr || b == nullptr) return 0;
    int rc;
    sysutl_aclent_t* pa = perms_of(a, &rc);
    if (pa == nullptr) return rc;
    sysutl_aclent_t* pb = perms_of(b, &rc);
    if (pb == nullptr) return rc;
    *answer = pa->perm == pb->perm ? 1 : 0;
    return 0;
}
