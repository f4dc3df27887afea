// Text forms of identities and permission sets, and ACLs as message lists.
#include <cstring>

#include "ks/imsg_format.h"
#include "ks/imsg_list.h"
#include "ks/mbutl.h"
#include "ks/strutl.h"
#include "ks/sysutl_user.h"
#include "ks/zephthread.h"
#include "tbs/acl.h"
#include "tbs/cmsg.h"
#include "tbs/tls.h"
#include "tbs_acl_internal.h"

using namespace tbs_acl_detail;

namespace {

// Size of the working buffers, terminator included: an input text may have at most 1023
// characters.
constexpr std::size_t WORK = 1024;

// Indexed directly by the kind's value, so the order has to follow the enum from NONE to ROLE. The
// same strings are matched when parsing, so a change here alters both what is written and what is
// accepted.
const char* const kind_names[] = {
    "<id-kind-none>", "User", "Group", "Domain", "Everyone", "Owner-User", "Owner-Group", "Role",
};

const char* text_or_empty(const char* s) {
    return s != nullptr ? s : "";
}

// Reports and returns the error in one step, so that a switch can end with it as its default.
tbs_status_t bad_kind(tbs_acl_id_kind_t kind) {
    imsg_print(IMSG_ERROR, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_BAD_KIND, kind);
    return TBS_ST_EINVAL;
}

// Copies the working text into the caller's buffer.
tbs_status_t deliver(const char* text, std::size_t size, char* buf) {
    // A text that doesn't fit is an error for the caller, not a shortened result, since a
    // shortened identity could be read as a different one.
    if (strutl_cpy_buf(buf, text, size) != 0) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_TOO_SMALL);
        return TBS_ST_ENAMETOOLONG;
    }
    return TBS_STATUS_OK;
}

// The qualifiers that name and sid identities write alike.
tbs_status_t common_qual(tbs_acl_id_kind_t kind, const char* name, char* work) {
    // The first three kinds have no qualifier and leave work untouched, so the caller must have
    // made it empty beforehand. Whatever the caller didn't handle itself and isn't listed here is
    // refused, which for sid identities includes DOMAIN.
    switch (kind) {
    case TBS_ACL_ID_KIND_EVERYONE:
    case TBS_ACL_ID_KIND_OWNER_USER:
    case TBS_ACL_ID_KIND_OWNER_GROUP: return TBS_STATUS_OK;
    case TBS_ACL_ID_KIND_ROLE:
        strutl_cpy_buf(work, text_or_empty(name), WORK);
        return TBS_STATUS_OK;
    default: return bad_kind(kind);
    }
}

// Writes the part after the colon for a name identity: domain "dom" and name "usr" give "dom/usr".
// Null texts count as empty, so a missing domain leaves "/usr".
tbs_status_t name_qual(const tbs_acl_id_t* id, char* work) {
    work[0] = '\0';
    switch (id->kind) {
    case TBS_ACL_ID_KIND_USER:
    case TBS_ACL_ID_KIND_GROUP:
        strutl_concat(work, WORK, 3, text_or_empty(id->domain), "/", text_or_empty(id->name));
        return TBS_STATUS_OK;
    case TBS_ACL_ID_KIND_DOMAIN:
        strutl_cpy_buf(work, text_or_empty(id->domain), WORK);
        return TBS_STATUS_OK;
    default: return common_qual(id->kind, id->name, work);
    }
}

// Users and groups are written by account name, looked up from the sid at the time of the call;
// the stored texts are not used for them. A sid without an account is an error, so such an entry
// has no text form.
tbs_status_t sid_qual(const tbs_sid_acl_id_t* id, char* work) {
    work[0] = '\0';
    switch (id->kind) {
    case TBS_ACL_ID_KIND_USER:
    case TBS_ACL_ID_KIND_GROUP: {
        int found = 0;
        const char* name = id->kind == TBS_ACL_ID_KIND_USER
                               ? sysutl_usid_to_user(&id->sid, SYSUTL_SID_QUALIFIED, &found)
                               : sysutl_gsid_to_group(&id->sid, SYSUTL_SID_QUALIFIED, &found);
        if (!found) {
            imsg_print(IMSG_ERROR, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_NO_ACCOUNT,
                       sysutl_usid_to_user(&id->sid, SYSUTL_SID_NAME, nullptr));
            return TBS_ST_ERROR;
        }
        strutl_cpy_buf(work, name, WORK);
        return TBS_STATUS_OK;
    }
    default: return common_qual(id->kind, id->name, work);
    }
}

// Joins kind and qualifier, as in "User:dom/usr". Kinds without a qualifier keep the colon, as in
// "Everyone:". The qual argument is name_qual or sid_qual, which is the only difference between
// the two identity types here.
template <typename Id, typename Qual>
tbs_status_t whole_text(const Id* id, std::size_t size, char* buf, Qual qual) {
    char work[WORK];
    // Has to come before kind_names is indexed: qual refuses kinds outside the known ones, so the
    // index below stays within the table.
    if (tbs_status_t st = qual(id, work); st != 0) return st;
    char whole[WORK];
    strutl_concat(whole, sizeof whole, 3, kind_names[id->kind], ":", work);
    return deliver(whole, size, buf);
}

// Splits "kind:qualifier" in a working copy; false when the text is too long
// to be an identity (a cut text would name another identity).
bool split(const char* text, char* work, char** qual) {
    if (text == nullptr) text = "";
    if (std::strlen(text) >= WORK) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_TOO_SMALL);
        return false;
    }
    std::strcpy(work, text);
    // Only the first colon divides, so "Group:a:b" has the qualifier "a:b". With no colon the
    // qualifier points at the terminator of work and reads as empty. It lives inside work and is
    // valid only as long as that buffer.
    char* colon = std::strchr(work, ':');
    if (colon != nullptr) {
        *colon = '\0';
        *qual = colon + 1;
    } else {
        *qual = work + std::strlen(work);
    }
    return true;
}

char* separator(char* s) {
    return std::strpbrk(s, "/\\");
}

}  // namespace

// Held by list_entries from its first entry to its last, so two listings never format at the same
// time.
zephthread_mutex tbs_acl_detail::fmt_interlock = ZEPHTHREAD_MUTEX_INITIALIZER;

// ---- Kinds -----------------------------------------------------------------

const char* tbs_acl_utl_id_kind_to_str(tbs_acl_id_kind_t kind) {
    // Known kinds return a constant string. Any other value falls through to a message text in the
    // buffer of the tbs_tls record, which is allocated on first use and then reused, so a later
    // unknown kind overwrites an earlier result. The caller frees neither.
    if (kind >= TBS_ACL_ID_KIND_NONE && kind <= TBS_ACL_ID_KIND_ROLE) return kind_names[kind];
    tbs_tls* tls = tbs_tls_get();
    if (tls->id_kind_buf == nullptr)
        tls->id_kind_buf = static_cast<char*>(stg_alloc(tls->area, TBS_TLS_ID_KIND_BUF_SIZE));
    char* buf = tls->id_kind_buf;
    imsg_snprintf(buf, TBS_TLS_ID_KIND_BUF_SIZE, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_BAD_KIND,
                  kind);
    return buf;
}

// Matches the text against the names used for writing. NONE is not among the candidates, so its
// name is refused like an unknown word, and so is a null text. *kind is written only on a match.
tbs_status_t tbs_acl_utl_id_kind_from_str(const char* text, int name_acl, tbs_acl_id_kind_t* kind) {
    if (text != nullptr) {
        static const tbs_acl_id_kind_t order[] = {
            TBS_ACL_ID_KIND_USER,        TBS_ACL_ID_KIND_GROUP,  TBS_ACL_ID_KIND_OWNER_USER,
            TBS_ACL_ID_KIND_OWNER_GROUP, TBS_ACL_ID_KIND_DOMAIN, TBS_ACL_ID_KIND_EVERYONE,
            TBS_ACL_ID_KIND_ROLE,
        };
        for (tbs_acl_id_kind_t k : order) {
            // Sid ACLs have no domain identities; with name_acl 0 the word "Domain" ends in the
            // error below.
            if (k == TBS_ACL_ID_KIND_DOMAIN && !name_acl) continue;
            if (strutl_stricoll(text, kind_names[k]) == 0) {
                *kind = k;
                return TBS_STATUS_OK;
            }
        }
    }
    imsg_print(IMSG_ERROR, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_BAD_KIND_STR, text_or_empty(text));
    return TBS_ST_EINVAL;
}

// ---- Identities to text -----------------------------------------------------

tbs_status_t tbs_acl_utl_id_qual_to_str(const tbs_acl_id_t* id, std::size_t size, char* buf) {
    // The text is built at full working size first, so a small caller buffer is noticed in deliver
    // instead of cutting the parts while they are joined.
    char work[WORK];
    if (tbs_status_t st = name_qual(id, work); st != 0) return st;
    return deliver(work, size, buf);
}

tbs_status_t tbs_sid_acl_utl_id_qual_to_str(const tbs_sid_acl_id_t* id, std::size_t size,
                                            char* buf) {
    char work[WORK];
    if (tbs_status_t st = sid_qual(id, work); st != 0) return st;
    return deliver(work, size, buf);
}

tbs_status_t tbs_acl_utl_id_to_str(const tbs_acl_id_t* id, std::size_t size, char* buf) {
    return whole_text(id, size, buf, name_qual);
}

tbs_status_t tbs_sid_acl_utl_id_to_str(const tbs_sid_acl_id_t* id, std::size_t size, char* buf) {
    return whole_text(id, size, buf, sid_qual);
}

// ---- Identities from text ---------------------------------------------------

tbs_status_t tbs_acl_utl_id_from_str(const char* text, tbs_acl_id_t* id) {
    *id = {};
    char work[WORK];
    char* qual = nullptr;
    // The identity has already been cleared, so after a text that is too long it holds no stale
    // pointers.
    if (!split(text, work, &qual)) return TBS_ST_ENAMETOOLONG;
    if (tbs_status_t st = tbs_acl_utl_id_kind_from_str(work, 1, &id->kind); st != 0) return st;
    const char* domain = "";
    const char* name = "";
    // A role has no domain: the qualifier is its name, and anything from a separator on is
    // dropped, so "Role:reader/x" gives the name "reader".
    if (id->kind == TBS_ACL_ID_KIND_ROLE) {
        if (char* sep = separator(qual)) *sep = '\0';
        name = qual;
    } else if (char* sep = separator(qual)) {
        *sep = '\0';
        domain = qual;
        name = sep + 1;
    } else {
        // This is the form name_qual writes for the Domain kind: "Domain:dom" gives domain "dom"
        // and an empty name.
        domain = qual;
    }
    // Both texts are duplicated, empty ones too, because they still point into the local buffer or
    // at literals, while the identity must own what tbs_acl_free_id releases.
    if (!dup(domain, &id->domain) || !dup(name, &id->name)) {
        tbs_acl_free_id(id);
        return report_no_memory();
    }
    return TBS_STATUS_OK;
}

// Parses a sid identity. Users and groups are resolved to a sid during the call, so the result
// depends on the accounts known then; only a role keeps a text.
tbs_status_t tbs_sid_acl_utl_id_from_str(const char* text, tbs_sid_acl_id_t* id) {
    *id = {};
    char work[WORK];
    char* qual = nullptr;
    if (!split(text, work, &qual)) return TBS_ST_ENAMETOOLONG;
    if (tbs_status_t st = tbs_acl_utl_id_kind_from_str(work, 0, &id->kind); st != 0) return st;
    if (id->kind == TBS_ACL_ID_KIND_ROLE) {
        if (char* sep = separator(qual)) *sep = '\0';
        // The role's name is a copy owned by the identity. Its domain stays null and its sid all
        // zero from the clearing at the top.
        return dup(qual, &id->name) ? TBS_STATUS_OK : report_no_memory();
    }
    // Without a separator the qualifier is the account name and the domain is empty: "User:usr"
    // looks up "usr" with domain "". With one, "User:dom/usr" looks up "usr" in "dom".
    const char* domain = "";
    const char* name = qual;
    if (char* sep = separator(qual)) {
        *sep = '\0';
        domain = qual;
        name = sep + 1;
    }
    tbs_status_t st = TBS_STATUS_OK;
    if (id->kind == TBS_ACL_ID_KIND_USER || id->kind == TBS_ACL_ID_KIND_GROUP) {
        st = id->kind == TBS_ACL_ID_KIND_USER ? tbs_acl_user_to_usid(domain, name, &id->sid)
                                              : tbs_acl_group_to_gsid(domain, name, &id->sid);
        if (st != 0)
            imsg_print(IMSG_ERROR, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_UNKNOWN_ID, domain, "/",
                       name);
    } else {
        // Everyone and the owner kinds stand for no single account, so they get a fixed sid and
        // their qualifier is ignored.
        id->sid = CREDUTL_SID_NOBODY;
    }
    // Shared constants, not allocations, and set after a failed lookup as well. The parsed domain
    // and name can't be kept, as they point into work, which ends with this call.
    id->domain = tbs_acl_empty_text;
    id->name = tbs_acl_empty_text;
    return st;
}

// ---- Permission sets --------------------------------------------------------------

void tbs_acl_utl_decanonicalize_perms(const tbs_acl_generic_map_t* map,
                                      tbs_acl_permission_set_t* mask) {
    const struct {
        tbs_acl_permission_set_t bit;
        std::uint32_t concrete;
    } order[] = {
        {TBS_ACL_PERM_GENERIC_FULL, map->full},
        {TBS_ACL_PERM_GENERIC_CHANGE, map->change},
        {TBS_ACL_PERM_GENERIC_READ, map->read},
        {TBS_ACL_PERM_GENERIC_EXECUTE, map->execute},
    };
    for (const auto& g : order)
        if (*mask & g.bit) *mask = (*mask & ~g.bit) | g.concrete;
}

// Puts the caller's rows first and the standard rows after them, and returns the number of rows
// written. The combined array must have room for TBS_ACL_MAX_PERM_ROWS rows.
int tbs_acl_utl_compute_allowed_flags(const tbs_acl_perm_set_flag_t* table, int count,
                                      tbs_acl_perm_set_flag_t* combined) {
    // Out-of-range counts are clamped without an error: a negative count leaves just the 11
    // standard rows, and a count of 60 keeps the first 53, so that 53 + 11 fills the 64 exactly.
    if (count < 0) count = 0;
    // The combined table has room for 64 rows, 11 of them standard.
    if (count > TBS_ACL_MAX_PERM_ROWS - TBS_ACL_STD_PERM_COUNT)
        count = TBS_ACL_MAX_PERM_ROWS - TBS_ACL_STD_PERM_COUNT;
    for (int i = 0; i < count; ++i) combined[i] = table[i];
    for (int i = 0; i < TBS_ACL_STD_PERM_COUNT; ++i) combined[count + i] = acl_perm_set_flags[i];
    return count + TBS_ACL_STD_PERM_COUNT;
}

const char* tbs_acl_utl_perm_set_to_str(tbs_acl_permission_set_t mask,
                                        const tbs_acl_perm_set_flag_t* table, int count,
                                        const tbs_acl_generic_map_t* map) {
    // The order of these rows matters, because a fold removes the bits it used. With full 0xF and
    // read 0x1, the mask 0xF folds to GENERIC_FULL and nothing is left for read. Were read tried
    // first, it would take 0x1, and the remaining 0xE would no longer match full.
    const struct {
        std::uint32_t concrete;
        tbs_acl_permission_set_t bit;
    } folds[] = {
        {map->full, TBS_ACL_PERM_GENERIC_FULL},
        {map->change, TBS_ACL_PERM_GENERIC_CHANGE},
        {map->read, TBS_ACL_PERM_GENERIC_READ},
        {map->execute, TBS_ACL_PERM_GENERIC_EXECUTE},
    };
    // A fold needs every concrete bit to be present. The test for 0 is required because an unset
    // map value would otherwise match any mask and add its generic name.
    for (const auto& f : folds)
        if (f.concrete != 0 && (mask & f.concrete) == f.concrete)
            mask = (mask & ~f.concrete) | f.bit;
    tbs_acl_perm_set_flag_t combined[TBS_ACL_MAX_PERM_ROWS];
    const int n = tbs_acl_utl_compute_allowed_flags(table, count, combined);
    strutl_flag_item_t items[TBS_ACL_MAX_PERM_ROWS];
    for (int i = 0; i < n; ++i) items[i] = {combined[i].name, combined[i].mask};
    return strutl_flags_to_str(mask, ",", items, n);
}

// Returns 1 and sets *index for the first row with this name, otherwise 0 with *index untouched.
// As the caller's rows precede the standard ones in a combined table, they win when names are
// equal.
int tbs_acl_utl_perm_is_allowed(const char* name, const tbs_acl_perm_set_flag_t* table, int count,
                                int* index) {
    if (name == nullptr || name[0] == '\0' || count < 1) return 0;
    for (int i = 0; i < count; ++i) {
        if (table[i].name != nullptr && strutl_stricoll(name, table[i].name) == 0) {
            *index = i;
            return 1;
        }
    }
    return 0;
}

tbs_status_t tbs_acl_utl_parse_and_add_or_remove_perms(const tbs_acl_generic_map_t* map,
                                                       const char* text, int add,
                                                       const tbs_acl_perm_set_flag_t* combined,
                                                       int count, tbs_acl_permission_set_t* mask) {
    // Nothing to apply: the mask stays exactly as it was, with any generic bits still unexpanded.
    if (text == nullptr || text[0] == '\0') return TBS_STATUS_OK;
    // A cut text would silently lose the names past the cut (for a removal,
    // leaving permissions granted that were meant to go).
    if (std::strlen(text) >= WORK) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_TOO_SMALL);
        return TBS_ST_ENAMETOOLONG;
    }
    char work[WORK];
    std::strcpy(work, text);
    // Mask and named bits must both be concrete for a removal to work. With full 0xF, removing 0x2
    // from GENERIC_FULL has to start from 0xF to give 0xD; on the unexpanded mask the removal
    // would clear nothing.
    tbs_acl_utl_decanonicalize_perms(map, mask);
    for (char* tok = strutl_tokenize(work, ","); tok != nullptr;
         tok = strutl_tokenize(nullptr, ",")) {
        // Empty pieces, as between the commas of "a,,b", are passed over and not reported as
        // unknown names.
        if (tok[0] == '\0') continue;
        int row = 0;
        // The first unknown name ends the parse, but names before it have already changed *mask. A
        // caller that needs all or nothing must pass a temporary.
        if (!tbs_acl_utl_perm_is_allowed(tok, combined, count, &row)) {
            imsg_print(IMSG_ERROR, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_BAD_PERM, tok);
            return TBS_ST_EINVAL;
        }
        tbs_acl_permission_set_t bits = combined[row].mask;
        tbs_acl_utl_decanonicalize_perms(map, &bits);
        if (add)
            *mask |= bits;
        else
            *mask &= ~bits;
    }
    return TBS_STATUS_OK;
}

tbs_status_t tbs_acl_utl_perm_set_from_str(const char* text, const tbs_acl_perm_set_flag_t* table,
                                           int count, const tbs_acl_generic_map_t* map,
                                           tbs_acl_permission_set_t* mask) {
    tbs_acl_perm_set_flag_t combined[TBS_ACL_MAX_PERM_ROWS];
    const int n = tbs_acl_utl_compute_allowed_flags(table, count, combined);
    // Collected in a local so that *mask keeps its old value if a name is unknown. A null or empty
    // text succeeds with 0.
    tbs_acl_permission_set_t result = 0;
    tbs_status_t st = tbs_acl_utl_parse_and_add_or_remove_perms(map, text, 1, combined, n, &result);
    if (st == 0) *mask = result;
    return st;
}

// Additions are applied before removals, so a permission named in both strings ends up removed.
// *mask is written directly: after an error it holds whatever had been applied by then, not its
// former value.
tbs_status_t tbs_acl_utl_perm_set_from_combined_strings(const char* added, const char* removed,
                                                        const tbs_acl_perm_set_flag_t* table,
                                                        int count, const tbs_acl_generic_map_t* map,
                                                        tbs_acl_permission_set_t* mask) {
    *mask = 0;
    tbs_acl_perm_set_flag_t combined[TBS_ACL_MAX_PERM_ROWS];
    const int n = tbs_acl_utl_compute_allowed_flags(table, count, combined);
    if (tbs_status_t st =
            tbs_acl_utl_parse_and_add_or_remove_perms(map, added, 1, combined, n, mask);
        st != 0)
        return st;
    return tbs_acl_utl_parse_and_add_or_remove_perms(map, removed, 0, combined, n, mask);
}

// ---- ACLs as message lists ------------------------------------------------------

namespace {

// Shared by name and sid ACLs; to_str supplies the identity text for the entry type. Adds one line
// per entry and stops at the first identity that can't be written, leaving the lines already added
// in the list.
template <typename Entry, typename ToStr>
tbs_status_t list_entries(const Entry* entries, std::uint32_t n,
                          const tbs_acl_perm_set_flag_t* table, int count,
                          const tbs_acl_generic_map_t* map, imsg_list* list, ToStr to_str) {
    zephthread_mutex_lock(&fmt_interlock);
    tbs_status_t st = TBS_STATUS_OK;
    // Errors end the loop through st and not by a return, so the unlock below is always reached.
    for (std::uint32_t i = 0; i < n && st == 0; ++i) {
        char idtext[WORK];
        st = to_str(&entries[i].id, sizeof idtext, idtext);
        if (st == 0)
            imsg_list_add_msg(list, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_ENTRY_LINE, idtext,
                              tbs_acl_utl_perm_set_to_str(entries[i].mask, table, count, map));
    }
    zephthread_mutex_unlock(&fmt_interlock);
    return st;
}

}  // namespace

tbs_status_t tbs_acl_to_imsg_list(tbs_acl_h_t acl, const tbs_acl_perm_set_flag_t* table, int count,
                                  const tbs_acl_generic_map_t* map, imsg_list* list) {
    // A null ACL counts as an empty one: no lines are added and the call succeeds.
    if (acl == nullptr) return TBS_STATUS_OK;
    return list_entries(acl->entries, acl->count, table, count, map, list, tbs_acl_utl_id_to_str);
}

tbs_status_t tbs_sid_acl_to_imsg_list(tbs_sid_acl_h_t acl, const tbs_acl_perm_set_flag_t* table,
                                      int count, const tbs_acl_generic_map_t* map,
                                      imsg_list* list) {
    // The lines come from the cooked entries, so an ACL without them is listed as empty, just like
    // a null one.
    if (acl == nullptr || acl->cooked == nullptr) return TBS_STATUS_OK;
    return list_entries(acl->cooked->entries, acl->cooked->count, table, count, map, list,
                        tbs_sid_acl_utl_id_to_str);
}
