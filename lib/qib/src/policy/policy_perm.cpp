// The per-kind permission tables (the names of the specific rights and the
// generic map), comparing policy records and the default ACL of each kind.
// The storage-pool server carries the same tables.
#include "ks/credutl_sid.h"
#include "ks/imsg.h"
#include "qib/map_priv.h"
#include "qib/policy.h"
#include "qib/utl.h"
#include "tbs/acl.h"
#include "tbs/cmsg.h"
#include "tbs/status.h"

const tbs_acl_perm_set_flag_t policy_perm_set_flags[POLICY_PERM_SET_COUNT] = {
    {"read-info", 0x4000},    {"read-name", 0x2000},     {"mod-props", 0x8000},
    {"chmaster", 0x800000},   {"lock", 0x4000000},       {"mod-attr", 0x1000000},
    {"mod-hlink", 0x2000000},
};
const tbs_acl_perm_set_flag_t rolemap_perm_set_flags[ROLEMAP_PERM_SET_COUNT] = {
    {"read-info", 0x4000},    {"read-name", 0x2000},     {"mod-props", 0x8000},
    {"chmaster", 0x800000},   {"lock", 0x4000000},       {"mod-attr", 0x1000000},
    {"mod-hlink", 0x2000000},
};
// The eight low rights here fill 0x1 to 0x80 without a gap, so together they make the 0xff seen in
// the full mask of element_generic_map. There is no read-name row, and that mask leaves out 0x2000
// to match.
const tbs_acl_perm_set_flag_t element_perm_set_flags[ELEMENT_PERM_SET_COUNT] = {
    {"read-info", 0x4000},     {"mod-props", 0x8000},  {"chmaster", 0x800000},
    {"mod-checkout", 0x1},     {"rmver", 0x8},         {"mod-branch", 0x4},
    {"mod-label", 0x10},       {"write-dir", 0x40},    {"lookup-dir", 0x80},
    {"lock", 0x4000000},       {"mod-task", 0x20},     {"mod-attr", 0x1000000},
    {"mod-hlink", 0x2000000},  {"mod-trig", 0x2},
};
const tbs_acl_perm_set_flag_t qibobj_perm_set_flags[QIBOBJ_PERM_SET_COUNT] = {
    {"read-info", 0x4000},  {"read-name", 0x2000}, {"mod-props", 0x8000},
    {"chmaster", 0x800000}, {"mkpolicy", 0x1},     {"mkrolemap", 0x2},
    {"rmelem", 0x4},        {"lock", 0x4000000},   {"mod-attr", 0x1000000},
    {"mod-hlink", 0x2000000},
};
// Read, write (change), execute, all (full).
const tbs_acl_generic_map_t policy_generic_map = {0x26000, 0x302e000, 0, 0x787e000};
const tbs_acl_generic_map_t rolemap_generic_map = {0x26000, 0x302e000, 0, 0x787e000};
// Change ends in 0xe7, which is 0xff without rmver (0x8) and mod-label (0x10); policy_default_acl
// adds those two back for the owning group. A new specific right has to be placed in these masks
// as well as in the name table.
const tbs_acl_generic_map_t element_generic_map = {0x24080, 0x302c0e7, 0, 0x787c0ff};
// Only the full mask carries the low bits 0x7 (mkpolicy, mkrolemap, rmelem); read and change hold
// none of them, so such a right has to be granted by itself, as QIBOBJ_EVERYONE_EXTRA does.
const tbs_acl_generic_map_t qibobj_generic_map = {0x26000, 0x302e000, 0, 0x787e007};
const std::uint32_t element_sysutl_acl_read_map = 0x4000;

namespace {

// The rights an element's owning group gets beyond the write rights:
// rmver and mod-label.
constexpr std::uint32_t ELEMENT_GROUP_EXTRA = 0x18;
// Everyone may remove elements from a qib by default (rmelem).
constexpr std::uint32_t QIBOBJ_EVERYONE_EXTRA = 0x4;

void op_failed(const char* call, tbs_status_t st) {
    imsg_print_shared(IMSG_ERROR, POLICY_SUBSYS, &_tbs_cmsg_tbs_msg_table,
                      TBS_MSG_OPERATION_FAILED, call, tbs_strerror(st));
}

}  // namespace

// Picks count, names and generic map together, so that they always belong to the same kind. Each
// out pointer may be null, and for an unknown kind none of them is written. The results point at
// the constant tables above, which the caller must not free.
tbs_status_t policy_get_app_perms(qib_mtype_t kind, int* count,
                                  const tbs_acl_perm_set_flag_t** table,
                                  const tbs_acl_generic_map_t** map) {
    int n = 0;
    const tbs_acl_perm_set_flag_t* t = nullptr;
    const tbs_acl_generic_map_t* g = nullptr;
    switch (kind) {
    case 1:
        n = QIBOBJ_PERM_SET_COUNT, t = qibobj_perm_set_flags, g = &qibobj_generic_map;
        break;
    case 2:
    case 5:
        n = ELEMENT_PERM_SET_COUNT, t = element_perm_set_flags, g = &element_generic_map;
        break;
    case 43:
        n = POLICY_PERM_SET_COUNT, t = policy_perm_set_flags, g = &policy_generic_map;
        break;
    case 44:
        n = ROLEMAP_PERM_SET_COUNT, t = rolemap_perm_set_flags, g = &rolemap_generic_map;
        break;
    default:
        return TBS_ST_NOT_FOUND;
    }
    if (count != nullptr) *count = n;
    if (table != nullptr) *table = t;
    if (map != nullptr) *map = g;
    return TBS_STATUS_OK;
}

// The kind is tested before the pointer, so a null mapping can be used to ask whether the kind has
// one. On TBS_ST_NOT_FOUND the caller's value stays as it was.
tbs_status_t policy_get_sysutl_acl_read_mapping(qib_mtype_t kind, std::uint32_t* mapping) {
    if (kind != 2 && kind != 5) return TBS_ST_NOT_FOUND;
    if (mapping != nullptr) *mapping = element_sysutl_acl_read_map;
    return TBS_STATUS_OK;
}

// Returns 1 for equal and 0 for different; two null records are equal, and one null record differs
// from anything else. The ACLs are paired by mtype through utl_get_obj_acl_from_policy_info, so
// their order in the two records does not matter.
int policy_cmp_info(const qib_policy_info_t* a, const qib_policy_info_t* b) {
    if (a == nullptr || b == nullptr) return a == b ? 1 : 0;
    if (a->n != b->n) return 0;
    // The raw counts are compared first; this clamp then bounds the loop, so a count of -1 walks
    // nothing and one above QIB_POLICY_ACLS stops at that limit.
    const int n = a->n < 0 ? 0 : a->n > QIB_POLICY_ACLS ? QIB_POLICY_ACLS : a->n;
    for (int i = 0; i < n; ++i) {
        const qib_policy_obj_acl_t* other = nullptr;
        if (utl_get_obj_acl_from_policy_info(a->acls[i].mtype, b, &other) != TBS_STATUS_OK)
            return 0;
        // A missing ACL equals only another missing ACL; the pair reaches the ACL comparison only
        // when both are there.
        if ((a->acls[i].acl == nullptr) != (other->acl == nullptr)) return 0;
        if (a->acls[i].acl != nullptr && !tbs_sid_acl_cmp_acl(&a->acls[i].acl, &other->acl))
            return 0;
    }
    return 1;
}

// Builds a two-entry ACL for the kind. On success the caller owns the handle; on failure it stays
// null, because the new ACL is handed over only after both entries are set.
tbs_status_t policy_default_acl(qibinfo* qibh, qib_mtype_t kind, tbs_sid_acl_h_t* acl) {
    if (acl == nullptr) return TBS_ST_EINVAL;
    *acl = nullptr;
    const tbs_acl_generic_map_t* g = nullptr;
    // Doubles as the check of the kind: an unsupported one leaves here with TBS_ST_NOT_FOUND,
    // before the owner is looked up and without a message.
    tbs_status_t st = policy_get_app_perms(kind, nullptr, nullptr, &g);
    if (st != TBS_STATUS_OK) return st;
    credutl_sid_credentials_t owner{};
    if (map_get_qib_owner(qibh, &owner) != TBS_STATUS_OK) {
        op_failed("credutl_get_sid_credentials", TBS_ST_ERROR);
        return TBS_ST_ERROR;
    }
    tbs_sid_acl_h_t made = nullptr;
    if ((st = tbs_sid_acl_create(&made)) != TBS_STATUS_OK) {
        op_failed("tbs_sid_acl_create", st);
        return st;
    }
    static char empty[] = "";
    struct entry {
        tbs_acl_id_kind_t kind;
        credutl_sid_t sid;
        std::uint32_t mask;
    };
    entry e[2]{};
    switch (kind) {
    case 1:
        // For a qib, everyone gets 0x26000 | 0x4 = 0x26004, that is read plus rmelem, while full
        // rights go to the qib's owner by SID.
        e[0] = {TBS_ACL_ID_KIND_EVERYONE, CREDUTL_SID_NOBODY, g->read | QIBOBJ_EVERYONE_EXTRA};
        e[1] = {TBS_ACL_ID_KIND_USER, owner.user_sid, g->full};
        break;
    case 2:
    case 5:
        e[0] = {TBS_ACL_ID_KIND_OWNER_USER, CREDUTL_SID_NOBODY, g->full};
        // The group's mask works out as 0x302c0e7 | 0x18 = 0x302c0ff, so all the low element
        // rights are in it, but chmaster and lock are not.
        e[1] = {TBS_ACL_ID_KIND_OWNER_GROUP, CREDUTL_SID_NOBODY, g->change | ELEMENT_GROUP_EXTRA};
        break;
    // Only kinds 43 and 44 can arrive here, since policy_get_app_perms has already turned away the
    // rest. A kind added there would silently get these entries too.
    default:  // policies and role maps
        e[0] = {TBS_ACL_ID_KIND_OWNER_USER, CREDUTL_SID_NOBODY, g->full};
        e[1] = {TBS_ACL_ID_KIND_EVERYONE, CREDUTL_SID_NOBODY, g->read};
        break;
    }
    for (const entry& x : e) {
        tbs_sid_acl_id_t id{};
        id.kind = x.kind;
        id.domain = empty;
        id.name = empty;
        id.sid = x.sid;
        if ((st = tbs_sid_acl_set_entry(made, &id, x.mask)) != TBS_STATUS_OK) {
            // The half-built ACL has not been handed out yet, so it must be freed here or it would
            // leak.
            tbs_sid_acl_free(&made);
            op_failed("tbs_sid_acl_set_entry", st);
            return st;
        }
    }
    *acl = made;
    return TBS_STATUS_OK;
}
