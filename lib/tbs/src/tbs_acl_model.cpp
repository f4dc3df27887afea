// ACL records, identities, validity and matching.
#include <cstring>

#include "ks/envexp.h"
#include "ks/mbutl.h"
#include "ks/stg.h"
#include "tbs/acl.h"
#include "tbs/cmsg.h"
#include "tbs_acl_internal.h"

// Provides the storage, validation, comparison and copying of ACLs and their identities. One
// record type serves both forms: plain ACLs keep their identities in entries, SID ACLs in the
// cooked list, and the free routine handles either. Identity texts are heap copies, absent, or
// this shared empty text, which is recognised by its address and is not freed. Validation may
// point fields at it, so identity texts must be released through the helpers here. Failed
// allocations are reported and returned through one common routine.
char tbs_acl_empty_text[1] = {'\0'};

// The masks overlap, so one bit can belong to several rows: Delete, 0x00010000, also lies within
// StandardOther, 0x007F0000. SpecificOther, StandardOther, Reserved and GenericOther together
// cover all 32 bits.
const tbs_acl_perm_set_flag_t acl_perm_set_flags[TBS_ACL_STD_PERM_COUNT] = {
    {"SpecificOther", 0x0780FFFFu}, {"Delete", 0x00010000u},        {"AclRead", 0x00020000u},
    {"AclWrite", 0x00040000u},      {"StandardOther", 0x007F0000u}, {"Reserved", 0x08000000u},
    {"Full", 0x10000000u},          {"Execute", 0x20000000u},       {"Read", 0x80000000u},
    {"Change", 0x40000000u},        {"GenericOther", 0xF0000000u},
};

namespace {

// Indexed by message constant and parallel to acl_cat_numbers, so an entry must be added or moved
// in both. The conversions in each text must match the arguments passed where the message is
// printed.
const char* const acl_texts[TBS_ACL_MSG_COUNT] = {
    "Unrecognized ACL identity type (%d).\n",
    "Unrecognized ACL identity type \"%s\".\n",
    "Unrecognized ACL permission: \"%s\".\n",
    "ACL identity's domain must not be empty.\n",
    "ACL identity's name must not be empty.\n",
    "%s: Problem decoding (possibly corrupt) ACL at or around byte offset %d\n",
    "Excluded ACL permission specified: \"%s\".\n",
    "Syntax error on line %d.\n",
    "Problem parsing identity \"%s\" on line %d.\n",
    "Problem parsing permission set \"%s\" on line %d: %s.\n",
    "Unable to set ACL entry for line %d: %s.\n",
    "Empty permission set.\n",
    "Each ACL entry has the form:\n    identity_type:identity access_type\n",
    "Identity %s must be a role.\n",
    "Role: %s is circularly defined.\n",
    "Unable to set role-identity binding for line %d.\n",
    "The role name \"%s\" is not defined in the specified policy.\n",
    "# <empty acl>\n",
    "    # <empty rolemap>\n",
    "    %s %s\n",
    "    %s\n",
    "      %s\n",
    "ACL identity's role name must not be empty.\n",
    "Unknown ACL identity: %s%s%s.\n",
    "Unable to convert identity \"%s\" to an account/group name.\n",
    "Each rolemap entry has the form: \"Role:identity --> identity_type:identity\"\n",
    "%s %s\n",
    "%*s",
    "      # <empty acl>\n",
    "Invalid role name \"%s\".\n",
};

// Catalogue numbers have gaps and differ from array positions: the text at index 6 has number 8. A
// new message therefore needs its number set explicitly.
const std::int16_t acl_cat_numbers[TBS_ACL_MSG_COUNT] = {
    1,  2,  3,  4,  5,  6,  8,  9,  10, 11, 12, 15, 16, 21, 24,
    25, 26, 27, 28, 29, 30, 31, 32, 33, 35, 36, 37, 38, 39, 40,
};

// These kinds identify by kind alone, so validation requires no texts and matching compares none.
bool is_kind_without_fields(tbs_acl_id_kind_t k) {
    return k == TBS_ACL_ID_KIND_EVERYONE || k == TBS_ACL_ID_KIND_OWNER_USER ||
           k == TBS_ACL_ID_KIND_OWNER_GROUP;
}

// Validation treats absent and zero-length texts alike, unlike field_eq, which tells them apart.
bool empty(const char* s) {
    return s == nullptr || s[0] == '\0';
}

// Absent equals only absent; texts compare case-insensitively by collation.
bool field_eq(const char* a, const char* b) {
    // With at least one side absent, the pointers are equal only if both are null. Null against a
    // zero-length text is therefore a mismatch, and the collation call gets two real strings.
    if (a == nullptr || b == nullptr) return a == b;
    return strutl_stricoll(a, b) == 0;
}

// Taking the pointer by reference lets it be nulled here, so releasing the same field twice does
// no harm.
void release_text(char*& s) {
    if (s != nullptr && s != tbs_acl_empty_text) stg_free(s);
    s = nullptr;
}

// A copy owned by an identity: absent stays absent.
bool dup_text(const char* src, char** dst) {
    // *dst is overwritten without being released, so it must not own a text on entry. A false
    // return leaves it null.
    if (src == nullptr) {
        *dst = nullptr;
        return true;
    }
    *dst = stg_strdup(src);
    return *dst != nullptr;
}

// Replaces *dst by a copy of src unless they are equal byte for byte; the
// former text is released only after its replacement exists.
bool update_text(char** dst, const char* src) {
    if (src == nullptr) {
        release_text(*dst);
        return true;
    }
    // The test is exact, not case-insensitive, so a change from \"Sales\" to \"SALES\" still
    // replaces the text although the two match as identities.
    if (*dst != nullptr && std::strcmp(*dst, src) == 0) return true;
    char* copy = stg_strdup(src);
    // The old text is still in place here, so a failed update leaves the field usable.
    if (copy == nullptr) return false;
    release_text(*dst);
    *dst = copy;
    return true;
}

}  // namespace

const imsg_msg_table _tbs_acl_tbs_msg_table = {
    "tbs_lib", "tbs_acl", 4, TBS_ACL_MSG_COUNT, acl_texts, acl_cat_numbers,
};

namespace tbs_acl_detail {

// Returns the status it reports, so that callers can print and leave in one statement.
tbs_status_t report_no_memory() {
    imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED, "tbs_acl",
               tbs_strerror(TBS_ST_ENOMEM));
    return TBS_ST_ENOMEM;
}

void release(char*& s) {
    release_text(s);
}
bool dup(const char* src, char** dst) {
    return dup_text(src, dst);
}

// Returns null with nothing left allocated if either allocation fails. A capacity of 0 is raised
// to 1, so an empty list still has a real array behind it.
tbs_acl_cooked_info_t* new_cooked(std::uint32_t capacity) {
    auto* info = static_cast<tbs_acl_cooked_info_t*>(stg_malloc(sizeof(tbs_acl_cooked_info_t)));
    if (info == nullptr) return nullptr;
    info->count = 0;
    info->entries = static_cast<tbs_acl_cooked_ent_t*>(
        stg_array_create(STG_AREA_HEAP, sizeof(tbs_acl_cooked_ent_t), capacity < 1 ? 1 : capacity));
    if (info->entries == nullptr) {
        stg_free(info);
        return nullptr;
    }
    return info;
}

}  // namespace tbs_acl_detail

using namespace tbs_acl_detail;

// ---- Records ---------------------------------------------------------------

tbs_status_t tbs_acl_create(tbs_acl_h_t* out) {
    *out = nullptr;
    auto* acl = static_cast<tbs_acl_pvt_t*>(stg_malloc(sizeof(tbs_acl_pvt_t)));
    if (acl == nullptr) return report_no_memory();
    acl->count = 0;
    // A null cooked list marks that there is no SID form; the SID accessors treat such a record as
    // empty.
    acl->cooked = nullptr;
    acl->entries =
        static_cast<tbs_acl_entry_t*>(stg_array_create(STG_AREA_HEAP, sizeof(tbs_acl_entry_t), 1));
    if (acl->entries == nullptr) {
        stg_free(acl);
        return report_no_memory();
    }
    *out = acl;
    return TBS_STATUS_OK;
}

tbs_status_t tbs_sid_acl_create(tbs_sid_acl_h_t* out) {
    *out = nullptr;
    auto* acl = static_cast<tbs_acl_pvt_t*>(stg_malloc(sizeof(tbs_acl_pvt_t)));
    if (acl == nullptr) return report_no_memory();
    acl->count = 0;
    // The plain list stays null and its count 0, so loops over it do nothing for a SID ACL.
    acl->entries = nullptr;
    acl->cooked = new_cooked(1);
    if (acl->cooked == nullptr) {
        stg_free(acl);
        return report_no_memory();
    }
    *out = acl;
    return TBS_STATUS_OK;
}

// Accepts a null pointer or an already freed list, and clears the caller's pointer before the
// memory goes. Only the first count entries own texts, which is why builders raise count after an
// entry is complete.
void tbs_acl_free_cooked_p(tbs_acl_cooked_info_t** cooked) {
    if (cooked == nullptr || *cooked == nullptr) return;
    tbs_acl_cooked_info_t* info = *cooked;
    *cooked = nullptr;
    for (std::uint32_t i = 0; i < info->count; ++i) tbs_sid_acl_free_id(&info->entries[i].id);
    stg_array_free(info->entries);
    stg_free(info);
}

// Frees both lists, whichever of them the record uses, and nulls the handle so that a second call
// returns at once.
void tbs_acl_free(tbs_acl_h_t* handle) {
    if (handle == nullptr || *handle == nullptr) return;
    tbs_acl_pvt_t* acl = *handle;
    *handle = nullptr;
    for (std::uint32_t i = 0; i < acl->count; ++i) tbs_acl_free_id(&acl->entries[i].id);
    stg_array_free(acl->entries);
    tbs_acl_free_cooked_p(&acl->cooked);
    stg_free(acl);
}

void tbs_sid_acl_free(tbs_sid_acl_h_t* handle) {
    tbs_acl_free(handle);
}

std::uint32_t tbs_acl_num_entries(tbs_acl_h_t acl) {
    return acl == nullptr ? 0 : acl->count;
}

// Counts the cooked list and gives 0 when the ACL or that list is absent. Callers rely on this to
// index cooked->entries below the count without a null test of their own.
std::uint32_t tbs_sid_acl_num_entries(tbs_sid_acl_h_t acl) {
    return acl == nullptr || acl->cooked == nullptr ? 0 : acl->cooked->count;
}

// Cursor iteration: the caller starts *index at 0 and calls until null is returned, at which point
// the index no longer moves. The result points into the ACL's own array, so growing the array or
// removing entries can invalidate it.
tbs_acl_entry_t* tbs_acl_next_entry(tbs_acl_h_t acl, std::uint32_t* index) {
    if (acl == nullptr || *index >= acl->count) return nullptr;
    return &acl->entries[(*index)++];
}

tbs_acl_cooked_ent_t* tbs_sid_acl_next_entry(tbs_sid_acl_h_t acl, std::uint32_t* index) {
    if (acl == nullptr || acl->cooked == nullptr || *index >= acl->cooked->count) return nullptr;
    return &acl->cooked->entries[(*index)++];
}

// Sums text lengths plus a fixed amount per entry, over both lists. A cooked entry with domain
// \"abc\" and name \"de\" counts 3 + 2 + 42 = 47, and a plain one 3 + 2 + 8 = 13.
std::uint32_t tbs_sid_acl_size(tbs_sid_acl_h_t acl) {
    if (acl == nullptr) return 0;
    auto len = [](const char* s) -> std::uint32_t {
        return s == nullptr ? 0 : static_cast<std::uint32_t>(std::strlen(s));
    };
    std::uint32_t size = 0;
    if (acl->cooked != nullptr)
        for (std::uint32_t i = 0; i < acl->cooked->count; ++i)
            size +=
                len(acl->cooked->entries[i].id.domain) + len(acl->cooked->entries[i].id.name) + 42;
    for (std::uint32_t i = 0; i < acl->count; ++i)
        size += len(acl->entries[i].id.domain) + len(acl->entries[i].id.name) + 8;
    return size;
}

// ---- Validity --------------------------------------------------------------

namespace {

tbs_status_t check_kind(tbs_acl_id_kind_t kind) {
    // The range test relies on User being the lowest kind value and Role the highest; a kind added
    // outside that range would be rejected.
    if (kind < TBS_ACL_ID_KIND_USER || kind > TBS_ACL_ID_KIND_ROLE) {
        imsg_print(IMSG_ERROR, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_BAD_KIND, kind);
        return TBS_ST_EINVAL;
    }
    return TBS_STATUS_OK;
}

// Fields that do not apply become the shared empty text.  The former text
// is not released: the identity may be the caller's own record holding texts
// it did not take from the heap; callers pass a shallow copy when the texts
// are owned.
void blank_fields(tbs_acl_id_kind_t kind, char** domain, char** name, bool sid_rules) {
    auto blank = [](char** f) { *f = tbs_acl_empty_text; };
    switch (kind) {
    case TBS_ACL_ID_KIND_USER:
    case TBS_ACL_ID_KIND_GROUP:
        // Under SID rules users and groups are identified by their SID, so their texts are blanked
        // as well; otherwise both texts are kept for checking.
        if (sid_rules) {
            blank(domain);
            blank(name);
        }
        break;
    case TBS_ACL_ID_KIND_DOMAIN: blank(name); break;
    case TBS_ACL_ID_KIND_ROLE: blank(domain); break;
    // Everyone and the owner kinds arrive here. Values outside the range do not, because callers
    // run check_kind first.
    default:
        blank(domain);
        blank(name);
        break;
    }
}

}  // namespace

// Checks a plain identity and normalises it in place, so the record may change even when an error
// is returned. Users and groups need both a domain and a name, a domain needs only its domain and
// a role only its name. A name supplied with a domain identity is blanked, not rejected.
tbs_status_t tbs_acl_utl_sanity_check_id(tbs_acl_id_t* id) {
    if (id == nullptr) {
        imsg_print(IMSG_ERROR, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_BAD_KIND_STR, "NULL");
        return TBS_ST_EINVAL;
    }
    // The kind must be known before blank_fields runs, since its default branch would wipe both
    // texts of an unknown kind.
    if (tbs_status_t st = check_kind(id->kind); st != 0) return st;
    blank_fields(id->kind, &id->domain, &id->name, false);
    const bool no_domain = is_kind_without_fields(id->kind) || id->kind == TBS_ACL_ID_KIND_ROLE;
    if (!no_domain && empty(id->domain)) {
        imsg_print(IMSG_ERROR, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_EMPTY_DOMAIN);
        return TBS_ST_ERROR;
    }
    const bool no_name = is_kind_without_fields(id->kind) || id->kind == TBS_ACL_ID_KIND_DOMAIN;
    if (!no_name && empty(id->name)) {
        imsg_print(IMSG_ERROR, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_EMPTY_NAME);
        return TBS_ST_ERROR;
    }
    return TBS_STATUS_OK;
}

// Differs from the plain check in that users and groups pass without any text, and their SID is
// not examined here. Domains still need a domain, and roles a name of acceptable form. Fields are
// normalised in place here too.
tbs_status_t tbs_sid_acl_utl_sanity_check_id(tbs_sid_acl_id_t* id) {
    if (id == nullptr) {
        imsg_print(IMSG_ERROR, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_BAD_KIND_STR, "NULL");
        return TBS_ST_EINVAL;
    }
    if (tbs_status_t st = check_kind(id->kind); st != 0) return st;
    blank_fields(id->kind, &id->domain, &id->name, true);
    if (id->kind == TBS_ACL_ID_KIND_DOMAIN && empty(id->domain)) {
        imsg_print(IMSG_ERROR, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_EMPTY_DOMAIN);
        return TBS_ST_ERROR;
    }
    if (id->kind == TBS_ACL_ID_KIND_ROLE) {
        // Tested ahead of the form check so that a missing name gets its own message and the name
        // check receives a real string.
        if (empty(id->name)) {
            imsg_print(IMSG_ERROR, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_EMPTY_ROLE_NAME);
            return TBS_ST_ERROR;
        }
        if (!strutl_is_ok_name(id->name, "-", "_-.")) {
            imsg_print(IMSG_ERROR, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_BAD_ROLE_NAME, id->name);
            return TBS_ST_ERROR;
        }
    }
    return TBS_STATUS_OK;
}

tbs_status_t tbs_sid_acl_utl_sanity_check_role_id(tbs_sid_acl_id_t* id) {
    if (id == nullptr) {
        imsg_print(IMSG_ERROR, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_BAD_KIND_STR, "NULL");
        return TBS_ST_EINVAL;
    }
    // The kind is tested before the general check, so an identity of another kind is reported as
    // not being a role and its fields are left unchanged.
    if (id->kind != TBS_ACL_ID_KIND_ROLE) {
        imsg_print(IMSG_ERROR, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_MUST_BE_ROLE,
                   id->name != nullptr ? id->name : "");
        return TBS_ST_EINVAL;
    }
    return tbs_sid_acl_utl_sanity_check_id(id);
}

// ---- Matching --------------------------------------------------------------

int tbs_acl_id_match(const tbs_acl_id_t* a, const tbs_acl_id_t* b) {
    if (a->kind != b->kind) return 0;
    if (is_kind_without_fields(a->kind)) return 1;
    return field_eq(a->domain, b->domain) && field_eq(a->name, b->name) ? 1 : 0;
}

// Compares only what identifies each kind, so leftover texts in other fields cannot cause a
// mismatch. Two users with the same SID match even if their names differ.
int tbs_sid_acl_id_match(const tbs_sid_acl_id_t* a, const tbs_sid_acl_id_t* b) {
    if (a->kind != b->kind) return 0;
    switch (a->kind) {
    case TBS_ACL_ID_KIND_EVERYONE:
    case TBS_ACL_ID_KIND_OWNER_USER:
    case TBS_ACL_ID_KIND_OWNER_GROUP: return 1;
    case TBS_ACL_ID_KIND_DOMAIN: return field_eq(a->domain, b->domain) ? 1 : 0;
    case TBS_ACL_ID_KIND_ROLE: return field_eq(a->name, b->name) ? 1 : 0;
    case TBS_ACL_ID_KIND_USER:
    case TBS_ACL_ID_KIND_GROUP: return credutl_sid_eq(&a->sid, &b->sid);
    default: return 0;
    }
}

// ---- Identity copies -------------------------------------------------------

tbs_acl_id_t* tbs_acl_free_id(tbs_acl_id_t* id) {
    // Frees the texts, not the record itself, and leaves both pointers null. The record can then
    // be reused or released by its owner.
    release_text(id->domain);
    release_text(id->name);
    return id;
}

tbs_sid_acl_id_t* tbs_sid_acl_free_id(tbs_sid_acl_id_t* id) {
    release_text(id->domain);
    release_text(id->name);
    return id;
}

tbs_status_t tbs_acl_copy_id(const tbs_acl_id_t* src, tbs_acl_id_t* dst) {
    // The destination must already hold valid or null pointers, because its old texts are released
    // first. For the same reason src must be a different record, or its texts would be gone before
    // they are copied.
    tbs_acl_free_id(dst);
    dst->kind = src->kind;
    if (!dup_text(src->domain, &dst->domain) || !dup_text(src->name, &dst->name)) {
        // If the domain was copied but the name was not, this drops the domain again, so the
        // caller never receives half an identity.
        tbs_acl_free_id(dst);
        return report_no_memory();
    }
    return TBS_STATUS_OK;
}

tbs_status_t tbs_sid_acl_copy_id(const tbs_sid_acl_id_t* src, tbs_sid_acl_id_t* dst) {
    tbs_sid_acl_free_id(dst);
    dst->kind = src->kind;
    dst->sid = src->sid;
    if (!dup_text(src->domain, &dst->domain) || !dup_text(src->name, &dst->name)) {
        tbs_sid_acl_free_id(dst);
        return report_no_memory();
    }
    return TBS_STATUS_OK;
}

// Changes the texts but not the kind, so both identities should already have the same kind. If the
// name cannot be copied, the domain may already be the new one; both fields remain validly owned.
tbs_status_t tbs_acl_update_id(tbs_acl_id_t* dst, const tbs_acl_id_t* src) {
    if (!update_text(&dst->domain, src->domain) || !update_text(&dst->name, src->name))
        return report_no_memory();
    return TBS_STATUS_OK;
}

// Refreshes only the text that identifies the destination's kind. User and group texts are left
// alone, and the SID is copied for every kind once the text updates have succeeded.
tbs_status_t tbs_sid_acl_update_id(tbs_sid_acl_id_t* dst, const tbs_sid_acl_id_t* src) {
    if (dst->kind == TBS_ACL_ID_KIND_DOMAIN && !update_text(&dst->domain, src->domain))
        return report_no_memory();
    if (dst->kind == TBS_ACL_ID_KIND_ROLE && !update_text(&dst->name, src->name))
        return report_no_memory();
    dst->sid = src->sid;
    return TBS_STATUS_OK;
}
