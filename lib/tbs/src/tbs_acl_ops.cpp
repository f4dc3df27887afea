// ACL operations: entries, copies, comparisons, compilation, storage form.
#include <rpc/xdr.h>

#include <cstring>

#include "ks/stg.h"
#include "ks/strutl.h"
#include "ks/sysutl_user.h"
#include "ks/trace.h"
#include "tbs/acl.h"
#include "tbs/cmsg.h"
#include "tbs/rolemap.h"
#include "tbs_acl_internal.h"

using namespace tbs_acl_detail;

namespace {

// Reduces the caller's mask in place to the bits that may be stored. A mask with none of them left
// is refused with a message, so the set functions never store an entry that grants nothing.
bool cut_mask(tbs_acl_permission_set_t* mask) {
    *mask &= TBS_ACL_PERM_STORABLE;
    if (*mask == 0) {
        imsg_print(IMSG_ERROR, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_EMPTY_PERMS);
        return false;
    }
    return true;
}

// Decides whether a compiled entry applies to the given credentials. Ownership comes in as
// ready-made flags because the entry alone cannot tell who owns the object.
bool sid_selected(const tbs_acl_cooked_ent_t& e, const credutl_sid_credentials_t* creds,
                  int is_owner, int in_owner_group, bool* bad) {
    *bad = false;
    switch (e.id.kind) {
    case TBS_ACL_ID_KIND_USER: return credutl_sid_eq(&e.id.sid, &creds->user_sid) != 0;
    case TBS_ACL_ID_KIND_GROUP: return credutl_has_group_sid(&e.id.sid, creds) != 0;
    // These kinds are not tested against the credentials here. The entry is kept, and whoever uses
    // the filtered ACL has to judge it.
    case TBS_ACL_ID_KIND_DOMAIN:
    case TBS_ACL_ID_KIND_EVERYONE:
    case TBS_ACL_ID_KIND_ROLE: return true;
    case TBS_ACL_ID_KIND_OWNER_USER: return is_owner != 0;
    case TBS_ACL_ID_KIND_OWNER_GROUP: return in_owner_group != 0;
    // A kind outside the list makes the caller give up the whole copy instead of dropping one
    // entry. TBS_ACL_ID_KIND_NONE, which tbs_acl_ent_to_cooked_ent gives to accounts it cannot
    // resolve, ends up here too.
    default: *bad = true; return false;
    }
}

}  // namespace

// ---- Entries of name ACLs ---------------------------------------------------

tbs_acl_entry_t* tbs_acl_find_entry(tbs_acl_h_t acl, const tbs_acl_id_t* id) {
    if (acl == nullptr) return nullptr;
    // The result points into the entries array, so use it before the next append or removal works
    // on that array.
    for (std::uint32_t i = 0; i < acl->count; ++i)
        if (tbs_acl_id_match(&acl->entries[i].id, id)) return &acl->entries[i];
    return nullptr;
}

// Adds an entry or, when the identity is already present, replaces its mask; the old bits are not
// merged in. This keeps identities unique within the ACL. The identity is not const because the
// validity check may blank fields in it.
tbs_status_t tbs_acl_set_entry(tbs_acl_h_t acl, tbs_acl_id_t* id, tbs_acl_permission_set_t mask) {
    if (tbs_status_t st = tbs_acl_utl_sanity_check_id(id); st != 0) return st;
    // The compiled form mirrors the entries, and tbs_acl_compile_acl keeps an existing one, so it
    // must go before any change. It is dropped even if the mask is then refused; the next
    // compilation rebuilds it.
    tbs_acl_free_cooked_p(&acl->cooked);
    if (!cut_mask(&mask)) return TBS_ST_EINVAL;
    if (tbs_acl_entry_t* e = tbs_acl_find_entry(acl, id)) {
        if (tbs_status_t st = tbs_acl_update_id(&e->id, id); st != 0) return st;
        e->mask = mask;
        return TBS_STATUS_OK;
    }
    if (!append_slot(acl->entries, acl->count)) return report_no_memory();
    // The new slot lies just past the counted entries. The count rises only after the identity has
    // been copied, so a failed copy leaves the visible list as it was.
    tbs_acl_entry_t* e = &acl->entries[acl->count];
    if (tbs_status_t st = tbs_acl_copy_id(id, &e->id); st != 0) return st;
    e->mask = mask;
    ++acl->count;
    return TBS_STATUS_OK;
}

tbs_status_t tbs_acl_remove_entry(tbs_acl_h_t acl, const tbs_acl_id_t* id) {
    // A null ACL also ends as "not found", since the search returns null for it before anything is
    // dereferenced.
    tbs_acl_entry_t* e = tbs_acl_find_entry(acl, id);
    if (e == nullptr) return TBS_ST_NOT_FOUND;
    tbs_acl_free_cooked_p(&acl->cooked);
    // The identity's texts are released first, because remove_at is given only the array, the
    // count and the index and the entry cannot be reached afterwards.
    tbs_acl_free_id(&e->id);
    remove_at(acl->entries, acl->count, static_cast<std::uint32_t>(e - acl->entries));
    return TBS_STATUS_OK;
}

// ---- Entries of SID ACLs ----------------------------------------------------

namespace {

// Shared search for both kinds of ACL, as a SID ACL keeps its entries in the same structure that a
// name ACL uses for its compiled form. A missing list counts as empty.
tbs_acl_cooked_ent_t* find_cooked(const tbs_acl_cooked_info_t* info, const tbs_sid_acl_id_t* id) {
    if (info == nullptr) return nullptr;
    for (std::uint32_t i = 0; i < info->count; ++i)
        if (tbs_sid_acl_id_match(&info->entries[i].id, id)) return &info->entries[i];
    return nullptr;
}

}  // namespace

tbs_acl_cooked_ent_t* tbs_sid_acl_find_entry(tbs_sid_acl_h_t acl, const tbs_sid_acl_id_t* id) {
    return acl == nullptr ? nullptr : find_cooked(acl->cooked, id);
}

// Looks only at the compiled form, so a name ACL that has not been compiled since its last change
// yields null even if a matching name entry exists.
tbs_acl_cooked_ent_t* tbs_acl_find_cooked_entry(tbs_acl_h_t acl, const tbs_sid_acl_id_t* id) {
    return acl == nullptr ? nullptr : find_cooked(acl->cooked, id);
}

// The counterpart of tbs_acl_set_entry for SID ACLs, with the same replace-or-append rule. Here
// the cooked list is the ACL's only data and not a derived form, so it is changed in place and not
// discarded.
tbs_status_t tbs_sid_acl_set_entry(tbs_sid_acl_h_t acl, tbs_sid_acl_id_t* id,
                                   tbs_acl_permission_set_t mask) {
    if (tbs_status_t st = tbs_sid_acl_utl_sanity_check_id(id); st != 0) return st;
    if (!cut_mask(&mask)) return TBS_ST_EINVAL;
    // The list may be missing on a handle that has had no entries yet. It is made on first use,
    // with room for one.
    if (acl->cooked == nullptr && (acl->cooked = new_cooked(1)) == nullptr)
        return report_no_memory();
    tbs_acl_cooked_info_t* info = acl->cooked;
    if (tbs_acl_cooked_ent_t* e = find_cooked(info, id)) {
        if (tbs_status_t st = tbs_sid_acl_update_id(&e->id, id); st != 0) return st;
        e->mask = mask;
        return TBS_STATUS_OK;
    }
    if (!append_slot(info->entries, info->count)) return report_no_memory();
    tbs_acl_cooked_ent_t* e = &info->entries[info->count];
    if (tbs_status_t st = tbs_sid_acl_copy_id(id, &e->id); st != 0) return st;
    e->mask = mask;
    // Counted last, so that a failed identity copy never exposes a half-filled entry.
    ++info->count;
    return TBS_STATUS_OK;
}

tbs_status_t tbs_sid_acl_remove_entry(tbs_sid_acl_h_t acl, const tbs_sid_acl_id_t* id) {
    tbs_acl_cooked_ent_t* e = tbs_sid_acl_find_entry(acl, id);
    if (e == nullptr) return TBS_ST_NOT_FOUND;
    tbs_sid_acl_free_id(&e->id);
    // The cooked list needs no null check of its own: the search could only have found an entry
    // inside it.
    remove_at(acl->cooked->entries, acl->cooked->count,
              static_cast<std::uint32_t>(e - acl->cooked->entries));
    return TBS_STATUS_OK;
}

// Moves the permissions of one identity to another. If the new identity already has an entry, the
// two are merged, so identities stay unique.
tbs_status_t tbs_sid_acl_replace_id(tbs_sid_acl_h_t acl, const tbs_sid_acl_id_t* old_id,
                                    const tbs_sid_acl_id_t* new_id) {
    tbs_sid_acl_id_t checked = *new_id;  // shallow: the check may blank fields
    if (tbs_status_t st = tbs_sid_acl_utl_sanity_check_id(&checked); st != 0) return st;
    // Replacing an identity by itself succeeds without looking into the ACL, even when the ACL has
    // no such entry.
    if (tbs_sid_acl_id_match(old_id, &checked)) return TBS_STATUS_OK;
    tbs_acl_cooked_ent_t* old_e = tbs_sid_acl_find_entry(acl, old_id);
    if (old_e == nullptr) return TBS_ST_NOT_FOUND;
    tbs_acl_cooked_ent_t* new_e = tbs_sid_acl_find_entry(acl, &checked);
    if (new_e == nullptr) {
        // The entry keeps its mask and takes the new identity whole: the kind
        // may change, so every field is replaced.
        tbs_sid_acl_id_t copy{};
        // The copy is made before the old identity is freed, so running out of memory leaves the
        // entry intact.
        if (tbs_status_t st = tbs_sid_acl_copy_id(&checked, &copy); st != 0) return st;
        tbs_sid_acl_free_id(&old_e->id);
        old_e->id = copy;
        return TBS_STATUS_OK;
    }
    // Permissions add up: an old mask of 0x1 and a new one of 0x6 give 0x7. This is done before
    // the removal, because closing the gap may shift the entry that new_e points to.
    new_e->mask |= old_e->mask;
    tbs_sid_acl_free_id(&old_e->id);
    remove_at(acl->cooked->entries, acl->cooked->count,
              static_cast<std::uint32_t>(old_e - acl->cooked->entries));
    return TBS_STATUS_OK;
}

// ---- Copies ------------------------------------------------------------------

tbs_status_t tbs_acl_copy(tbs_acl_h_t src, tbs_acl_h_t* out) {
    // Builds the copy entry by entry through tbs_acl_set_entry, so each identity is checked and
    // each mask cut again. A null source gives an empty ACL, and the compiled form is not carried
    // over.
    tbs_acl_h_t acl = nullptr;
    if (tbs_status_t st = tbs_acl_create(&acl); st != 0) {
        *out = nullptr;
        return st;
    }
    for (std::uint32_t i = 0; src != nullptr && i < src->count; ++i) {
        // The validity check may blank fields of the identity it is given, so
        // it works on a shallow copy and the source stays as it is.
        tbs_acl_id_t id = src->entries[i].id;
        tbs_status_t st = tbs_acl_set_entry(acl, &id, src->entries[i].mask);
        if (st != 0) {
            // One refused entry fails the whole copy; the caller gets null instead of a shortened
            // ACL.
            tbs_acl_free(&acl);
            *out = nullptr;
            return st;
        }
    }
    *out = acl;
    return TBS_STATUS_OK;
}

// Appends the source entries to *dst, creating the list if there is none. With null credentials
// each entry is taken; otherwise only those that sid_selected accepts. On failure the whole
// destination is freed, including entries it held before the call.
tbs_status_t tbs_acl_copy_cooked_p(const tbs_acl_cooked_info_t* src,
                                   const credutl_sid_credentials_t* creds, int is_owner,
                                   int in_owner_group, tbs_acl_cooked_info_t** dst) {
    if (src == nullptr) {
        tbs_acl_free_cooked_p(dst);
        return TBS_STATUS_OK;
    }
    // An empty source leaves *dst as it is, which may be null, whereas a null source clears it.
    // sid_copy fills in the missing list afterwards.
    if (src->count == 0) return TBS_STATUS_OK;
    if (*dst == nullptr && (*dst = new_cooked(src->count)) == nullptr) return report_no_memory();
    tbs_acl_cooked_info_t* info = *dst;
    for (std::uint32_t i = 0; i < src->count; ++i) {
        const tbs_acl_cooked_ent_t& e = src->entries[i];
        if (creds != nullptr) {
            bool bad = false;
            bool take = sid_selected(e, creds, is_owner, in_owner_group, &bad);
            if (bad) {
                tbs_acl_free_cooked_p(dst);
                return TBS_ST_ERROR;
            }
            if (!take) continue;
        }
        if (!append_slot(info->entries, info->count)) {
            tbs_acl_free_cooked_p(dst);
            return report_no_memory();
        }
        tbs_acl_cooked_ent_t* d = &info->entries[info->count];
        if (tbs_status_t st = tbs_sid_acl_copy_id(&e.id, &d->id); st != 0) {
            tbs_acl_free_cooked_p(dst);
            return st;
        }
        d->mask = e.mask;
        // Raised only for a complete entry, so the cleanup on a failed identity copy does not
        // count the unfinished slot.
        ++info->count;
    }
    return TBS_STATUS_OK;
}

namespace {

// Common body of the plain and the filtered copy. It sets *out only on success, which is why both
// callers set it to null first.
tbs_status_t sid_copy(tbs_sid_acl_h_t src, const credutl_sid_credentials_t* creds, int is_owner,
                      int in_owner_group, tbs_sid_acl_h_t* out) {
    tbs_sid_acl_h_t acl = nullptr;
    if (tbs_status_t st = tbs_sid_acl_create(&acl); st != 0) return st;
    tbs_status_t st = tbs_acl_copy_cooked_p(src != nullptr ? src->cooked : nullptr, creds, is_owner,
                                            in_owner_group, &acl->cooked);
    if (st != 0) {
        tbs_sid_acl_free(&acl);
        return st;
    }
    // A null or empty source may leave no list behind. One is created so that the result has a
    // list even without entries.
    if (acl->cooked == nullptr && (acl->cooked = new_cooked(1)) == nullptr) {
        tbs_sid_acl_free(&acl);
        return report_no_memory();
    }
    *out = acl;
    return TBS_STATUS_OK;
}

}  // namespace

tbs_status_t tbs_sid_acl_copy(tbs_sid_acl_h_t src, tbs_sid_acl_h_t* out) {
    *out = nullptr;
    return sid_copy(src, nullptr, 0, 0, out);
}

tbs_status_t tbs_sid_acl_filter(tbs_sid_acl_h_t src, const credutl_sid_credentials_t* creds,
                                const credutl_sid_t owner[2], tbs_sid_acl_h_t* out) {
    *out = nullptr;
    // Element 0 of owner is compared as the user and element 1 as the group. Both tests are made
    // once here, as their results hold for each entry. The credentials are dereferenced, so they
    // must not be null.
    const int is_owner = credutl_sid_eq(&creds->user_sid, &owner[0]);
    const int in_group = credutl_has_group_sid(&owner[1], creds);
    return sid_copy(src, creds, is_owner, in_group, out);
}

// ---- Comparisons ----------------------------------------------------------------

int tbs_acl_cmp_acl(const tbs_acl_h_t* pa, const tbs_acl_h_t* pb) {
    // The comparisons answer 1 for a match and 0 otherwise. A null pointer and a pointer to a null
    // handle are treated alike: two absent ACLs match, while an absent and an empty one do not.
    tbs_acl_h_t a = pa != nullptr ? *pa : nullptr;
    tbs_acl_h_t b = pb != nullptr ? *pb : nullptr;
    if (a == nullptr || b == nullptr) return a == b ? 1 : 0;
    if (a->count != b->count) return 0;
    for (std::uint32_t i = 0; i < a->count; ++i) {
        // Entries are looked up by identity, so their order does not matter.
        const tbs_acl_entry_t* e = tbs_acl_find_entry(b, &a->entries[i].id);
        if (e == nullptr || (a->entries[i].mask & ~e->mask) != 0) return 0;
    }
    return 1;
}

int tbs_sid_acl_cmp_acl(const tbs_sid_acl_h_t* pa, const tbs_sid_acl_h_t* pb) {
    tbs_sid_acl_h_t a = pa != nullptr ? *pa : nullptr;
    tbs_sid_acl_h_t b = pb != nullptr ? *pb : nullptr;
    if (a == nullptr || b == nullptr) return a == b ? 1 : 0;
    // Entries are counted through the helper because a SID ACL may lack its cooked list. With n
    // above zero the list exists and can be indexed.
    const std::uint32_t n = tbs_sid_acl_num_entries(a);
    if (n != tbs_sid_acl_num_entries(b)) return 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const tbs_acl_cooked_ent_t& ea = a->cooked->entries[i];
        const tbs_acl_cooked_ent_t* eb = find_cooked(b->cooked, &ea.id);
        if (eb == nullptr || (ea.mask & ~eb->mask) != 0) return 0;
    }
    return 1;
}

int tbs_rolemap_acl_cmp(const tbs_rolemap_acl_h_t* pa, const tbs_rolemap_acl_h_t* pb) {
    tbs_rolemap_acl_h_t a = pa != nullptr ? *pa : nullptr;
    tbs_rolemap_acl_h_t b = pb != nullptr ? *pb : nullptr;
    if (a == nullptr || b == nullptr) return a == b ? 1 : 0;
    if (a->count != b->count) return 0;
    for (std::uint32_t i = 0; i < a->count; ++i) {
        tbs_acl_role_binding_t* ba = &a->bindings[i];
        tbs_acl_role_binding_t* bb = tbs_rolemap_acl_find_role_binding(b, &ba->role);
        // Equal counts together with the lookups below make a one-way search enough, provided no
        // identity is listed twice under a role.
        if (bb == nullptr || bb->count != ba->count) return 0;
        for (std::uint32_t j = 0; j < ba->count; ++j)
            if (tbs_rolemap_acl_find_binding_id(bb, &ba->ids[j]) == nullptr) return 0;
    }
    return 1;
}

// Searches the identities bound to the roles and not the roles themselves; an identity used only
// as a role gives 0.
int tbs_rolemap_contains_id(tbs_rolemap_acl_h_t map, const tbs_sid_acl_id_t* id) {
    if (map == nullptr) return 0;
    for (std::uint32_t i = 0; i < map->count; ++i)
        if (tbs_rolemap_acl_find_binding_id(&map->bindings[i], id) != nullptr) return 1;
    return 0;
}

// ---- Compilation -------------------------------------------------------------

namespace {

// Joins domain and name into one account text, such as "d/n" for "d" and "n", or just the name
// when there is no domain, and looks up its SID. On each failure *sid becomes the nobody SID, so
// the caller never sees a stale value.
tbs_status_t account_to_sid(const char* domain, const char* name, bool user, credutl_sid_t* sid) {
    char account[1024];
    const int cut =
        domain != nullptr && domain[0] != '\0'
            ? strutl_concat(account, sizeof account, 3, domain, "/", name != nullptr ? name : "")
            : strutl_cpy_buf(account, name != nullptr ? name : "", sizeof account);
    // The text and its terminator must fit 1024 bytes. A domain of 600 and a name of 500
    // characters need 1102 and are refused.
    if (cut != 0) {
        // A cut account text would name some other account: refused as the
        // identity texts are.
        *sid = CREDUTL_SID_NOBODY;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_TOO_SMALL);
        return TBS_ST_ENAMETOOLONG;
    }
    const int rc =
        user ? sysutl_user_to_usid(account, 1, sid) : sysutl_group_to_gsid(account, 1, sid);
    if (rc == 0) return TBS_STATUS_OK;
    *sid = CREDUTL_SID_NOBODY;
    // An unknown account is reported only while tracing, since compilation treats it as an
    // ordinary case and goes on.
    if (imsg_get_desired_verbosity() >= 1 && imsg_should_trace("tbs_acl", 1))
        imsg_print(IMSG_TRACE,
                   user ? "Unable to convert \"%s\",\"%s\" to user SID.\n"
                        : "Unable to convert \"%s\",\"%s\" to group SID.\n",
                   -1, domain != nullptr ? domain : "", name != nullptr ? name : "");
    return TBS_ST_ERROR;
}

}  // namespace

tbs_status_t tbs_acl_user_to_usid(const char* domain, const char* name, credutl_sid_t* sid) {
    return account_to_sid(domain, name, true, sid);
}

tbs_status_t tbs_acl_group_to_gsid(const char* domain, const char* name, credutl_sid_t* sid) {
    return account_to_sid(domain, name, false, sid);
}

// Expects a zeroed target: only the fields that the kind needs are filled in. Domain entries carry
// just the domain and role entries just the name.
tbs_status_t tbs_acl_ent_to_cooked_ent(const tbs_acl_entry_t* ent, tbs_acl_cooked_ent_t* c) {
    c->id.kind = ent->id.kind;
    c->mask = ent->mask;
    c->id.sid = CREDUTL_SID_NOBODY;
    switch (ent->id.kind) {
    case TBS_ACL_ID_KIND_USER:
    case TBS_ACL_ID_KIND_GROUP: {
        const bool user = ent->id.kind == TBS_ACL_ID_KIND_USER;
        // An account that cannot be resolved is still a success here. The entry stays with kind
        // NONE and the nobody SID, so it keeps its place in the list without standing for a real
        // account.
        if (account_to_sid(ent->id.domain, ent->id.name, user, &c->id.sid) != 0)
            c->id.kind = TBS_ACL_ID_KIND_NONE;
        return TBS_STATUS_OK;
    }
    case TBS_ACL_ID_KIND_DOMAIN:
        return dup(ent->id.domain, &c->id.domain) ? TBS_STATUS_OK : report_no_memory();
    case TBS_ACL_ID_KIND_EVERYONE:
    case TBS_ACL_ID_KIND_OWNER_USER:
    case TBS_ACL_ID_KIND_OWNER_GROUP: return TBS_STATUS_OK;
    case TBS_ACL_ID_KIND_ROLE:
        return dup(ent->id.name, &c->id.name) ? TBS_STATUS_OK : report_no_memory();
    default: c->id.kind = TBS_ACL_ID_KIND_NONE; return TBS_STATUS_OK;
    }
}

tbs_status_t tbs_acl_compile_acl(tbs_acl_h_t acl) {
    // An existing compiled form is current, because setting or removing an entry discards it. Code
    // that changes the entries in any other way must discard it as well.
    if (acl->cooked != nullptr) return TBS_STATUS_OK;
    tbs_acl_cooked_info_t* info = new_cooked(acl->count);
    if (info == nullptr) return report_no_memory();
    // Clearing covers the fields the conversion leaves unset, which are later copied or freed. At
    // least one entry is cleared, even for an empty ACL.
    std::memset(info->entries, 0, sizeof(tbs_acl_cooked_ent_t) * (acl->count < 1 ? 1 : acl->count));
    info->count = acl->count;
    for (std::uint32_t i = 0; i < acl->count; ++i)
        (void)tbs_acl_ent_to_cooked_ent(&acl->entries[i], &info->entries[i]);
    // Attached only once it is filled. Compiled entry i belongs to name entry i, since no entry is
    // skipped.
    acl->cooked = info;
    return TBS_STATUS_OK;
}

// ---- Storage form --------------------------------------------------------------

namespace {

// The two overloads let the templates below choose the XDR routine by the type of the storage
// record.
bool_t stg_xdr(XDR* xdrs, tbs_acl_stg_t* stg) {
    return xdr_tbs_acl_stg_t(xdrs, stg);
}
bool_t stg_xdr(XDR* xdrs, tbs_sid_acl_stg_t* stg) {
    return xdr_tbs_sid_acl_stg_t(xdrs, stg);
}

// Encodes into a block of the size the caller worked out. On success the caller owns *buf, which
// came from stg_malloc, and *len is the number of bytes written and not the block size.
template <typename Stg>
tbs_status_t encode_stg(Stg* stg, std::uint32_t block, std::uint32_t* len, char** buf) {
    char* mem = static_cast<char*>(stg_malloc(block));
    if (mem == nullptr) return report_no_memory();
    XDR xdrs;
    xdrmem_create(&xdrs, mem, block, XDR_ENCODE);
    bool ok;
    ok = stg_xdr(&xdrs, stg) != 0;
    const std::uint32_t pos = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    // An encoding that does not fit the block fails in the XDR routine and is reported as lack of
    // memory; *len and *buf stay untouched.
    if (!ok) {
        stg_free(mem);
        return report_no_memory();
    }
    *len = pos;
    *buf = mem;
    return TBS_STATUS_OK;
}

// The record must be zeroed beforehand, because XDR decoding allocates where it finds a null
// pointer. After success the caller has to release the record with free_stg.
template <typename Stg>
bool decode_stg(std::uint32_t len, const char* buf, Stg* stg, const char* who) {
    XDR xdrs;
    xdrmem_create(&xdrs, const_cast<char*>(buf), len, XDR_DECODE);
    bool ok;
    ok = stg_xdr(&xdrs, stg) != 0;
    // The position is read before the stream is destroyed; the message uses it to show how far
    // decoding got.
    const int pos = static_cast<int>(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    if (!ok) {
        imsg_print(IMSG_ERROR, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_DECODE, who, pos);
        XDR fr;
        // A failed decoding may already have allocated parts of the record, so a pass in free mode
        // releases them. That mode needs no buffer.
        xdrmem_create(&fr, nullptr, 0, XDR_FREE);
        stg_xdr(&fr, stg);
    }
    return ok;
}

template <typename Stg>
void free_stg(Stg* stg) {
    XDR fr;
    xdrmem_create(&fr, nullptr, 0, XDR_FREE);
    stg_xdr(&fr, stg);
}

}  // namespace

tbs_status_t tbs_acl_encode(tbs_acl_h_t acl, std::uint32_t* len, char** buf) {
    // The record borrows the ACL's own entries for the encoding, so it must not go to free_stg,
    // which would free them under the ACL.
    tbs_acl_stg_t stg{TBS_ACL_STG_FORMAT, tbs_acl_num_entries(acl),
                      acl != nullptr ? acl->entries : nullptr};
    // The block grows with the entries: two of them give 2 * 528 + 140 = 1196 bytes.
    return encode_stg(&stg, stg.count * 528u + 140u, len, buf);
}

tbs_status_t tbs_sid_acl_encode(tbs_sid_acl_h_t acl, std::uint32_t* len, char** buf) {
    tbs_sid_acl_stg_t stg{TBS_ACL_STG_FORMAT, acl != nullptr ? acl->cooked : nullptr};
    return encode_stg(&stg, tbs_sid_acl_num_entries(acl) * 632u + 140u, len, buf);
}

tbs_status_t tbs_acl_decode(std::uint32_t len, const char* buf, tbs_acl_h_t* out) {
    tbs_acl_stg_t stg{};
    if (!decode_stg(len, buf, &stg, "tbs_acl_decode")) return TBS_ST_ERROR;
    // A temporary ACL on the stack borrows the decoded entries so that tbs_acl_copy can check them
    // and build an ACL with memory of its own. The decoded record is then released whether or not
    // the copy succeeded.
    tbs_acl_pvt_t view{stg.count, stg.entries, nullptr};
    tbs_acl_h_t copy = nullptr;
    tbs_status_t st = tbs_acl_copy(&view, &copy);
    free_stg(&stg);
    if (st == 0) *out = copy;
    return st;
}

tbs_status_t tbs_sid_acl_decode(std::uint32_t len, const char* buf, tbs_sid_acl_h_t* out) {
    tbs_sid_acl_stg_t stg{};
    if (!decode_stg(len, buf, &stg, "tbs_sid_acl_decode")) return TBS_ST_ERROR;
    // For a SID ACL the decoded list goes into the third member, the cooked list, which is where
    // tbs_sid_acl_copy reads it.
    tbs_acl_pvt_t view{0, nullptr, stg.cooked};
    tbs_sid_acl_h_t copy = nullptr;
    tbs_status_t st = tbs_sid_acl_copy(&view, &copy);
    free_stg(&stg);
    if (st == 0) *out = copy;
    return st;
}
