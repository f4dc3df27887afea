// Loaders of the security policies (kind 65, pass 1) and role maps (kind
// 66, pass 2).  Both exist only in dumps of feature level 8, which load only
// into schema 80.
//
// An identity stands in both records as
//
//     kind first-string second-string
//
// where user, group and owner identities (kinds 1, 2, 5, 6) carry the text
// of their security identifier first and everyone and role identities
// (kinds 4, 7) their name; the second string is the domain.  A domain
// identity (kind 3) or an unknown kind never stands in a dump.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "db/db_security.h"
#include "base/core/err.h"
#include "ks/credutl_sid.h"
#include "ks/stg.h"
#include "load/run/load.h"
#include "tbs/acl.h"
#include "tbs/rolemap.h"

namespace {

// Reads kind, first and second string of an identity into id (its texts in
// the record area).
void read_identity(db_load_state* l, tbs_sid_acl_id_t& id) {
    id.kind = static_cast<tbs_acl_id_kind_t>(RD_X(l));
    const char* first = read_string(l, RD_LLX(l));
    id.domain = const_cast<char*>(read_string(l, RD_LLX(l)));
    switch (id.kind) {
    case TBS_ACL_ID_KIND_USER:
    case TBS_ACL_ID_KIND_GROUP:
    case TBS_ACL_ID_KIND_OWNER_USER:
    case TBS_ACL_ID_KIND_OWNER_GROUP:
        if (first == nullptr || credutl_str_to_sid(first, &id.sid) != 0) LOAD_MALFORMED(l);
        break;
    case TBS_ACL_ID_KIND_EVERYONE:
    case TBS_ACL_ID_KIND_ROLE: id.name = const_cast<char*>(first); break;
    default: {
        char what[96];
        std::snprintf(what, sizeof what, "Unexpected identity kind %d in an access list.",
                      static_cast<int>(id.kind));
        load_fail_record(l, what);
    }
    }
}

// ---- Kind 65: policy; n x (metatype; m x (identity; permission mask)) ------------------------

struct policy_rec {
    tbs_oid_t policy{};
    std::uint32_t count = 0;
    qib_mtype_t* mtypes = nullptr;
    tbs_acl_cooked_info_t* acls = nullptr;  // one list per metatype
};

void read_policy(db_load_state* l, policy_rec& r) {
    load_require_schema_80(l, DK_POLICY);
    RD_OID(l, &r.policy);
    r.count = LOAD_COUNT(l, RD_X(l), 0);
    r.mtypes = load_alloc_array<qib_mtype_t>(l, r.count);
    r.acls = load_alloc_array<tbs_acl_cooked_info_t>(l, r.count);
    for (std::uint32_t i = 0; i < r.count; ++i) {
        r.mtypes[i] = static_cast<qib_mtype_t>(RD_X(l));
        tbs_acl_cooked_info_t& acl = r.acls[i];
        acl.count = LOAD_COUNT(l, RD_X(l), 0);
        acl.entries = load_alloc_array<tbs_acl_cooked_ent_t>(l, acl.count);
        for (std::uint32_t k = 0; k < acl.count; ++k) {
            tbs_acl_cooked_ent_t& e = acl.entries[k];
            e = tbs_acl_cooked_ent_t{};
            read_identity(l, e.id);
            e.mask = RD_X(l);
        }
    }
}

void apply_policy(db_load_state* l, const policy_rec& r) {
    db_policy_info_t info{};
    info.count = r.count;
    // The entry array and the handles are released by the call that frees a
    // policy's data (the array is a heap block), also when a step fails.
    if (r.count > UINT32_MAX / sizeof(qib_policy_obj_acl_t)) LOAD_MALFORMED(l);
    const auto bytes =
        static_cast<std::uint32_t>(sizeof(qib_policy_obj_acl_t) * (r.count == 0 ? 1 : r.count));
    info.entries = static_cast<qib_policy_obj_acl_t*>(stg_malloc(bytes));
    if (info.entries == nullptr) DB_INTERNAL_ERROR();
    std::memset(info.entries, 0, bytes);
    struct release {
        db_load_state* l;
        db_policy_info_t* info;
        ~release() { db_policy_free_data(l->h, info); }
    } rel{l, &info};
    for (std::uint32_t i = 0; i < r.count; ++i) {
        info.entries[i] = qib_policy_obj_acl_t{r.mtypes[i], nullptr};
        // A SID ACL keeps no name entries (its count is theirs, 0): its
        // entries are the cooked ones.  A count of the cooked entries here
        // would make the release walk a name array that does not exist.
        tbs_acl_pvt_t list{};
        list.count = 0;
        list.cooked = &r.acls[i];
        if (tbs_sid_acl_set_acl(&info.entries[i].acl, &list) != 0) {
            load_fail_record(l, "A policy's access list could not be built.");
        }
    }
    const tbs_dbid_t policy = oid_to_dbid(l, &r.policy);
    std::uint32_t regenerated = 0;
    tbs_dbid_t failed = 0;
    LOAD_CHECK(l, db_policy_set_info(l->h, policy, &info, &regenerated, &failed));
}

DB_REGISTER_LOADER(DK_POLICY, policy_rec, read_policy, apply_policy);

// ---- Kind 66: role map; policy; n x (role kind; name; domain; m x identity) ------------------

struct rolemap_rec {
    tbs_oid_t rolemap{};
    tbs_oid_t policy{};
    tbs_rolemap_acl_bindings_t bindings{};
};

void read_rolemap(db_load_state* l, rolemap_rec& r) {
    load_require_schema_80(l, DK_ROLEMAP);
    RD_OID(l, &r.rolemap);
    RD_OID(l, &r.policy);
    r.bindings.count = LOAD_COUNT(l, RD_X(l), 0);
    r.bindings.bindings = load_alloc_array<tbs_acl_role_binding_t>(l, r.bindings.count);
    for (std::uint32_t i = 0; i < r.bindings.count; ++i) {
        tbs_acl_role_binding_t& b = r.bindings.bindings[i];
        b = tbs_acl_role_binding_t{};
        // The role identity is taken as it stands, without a security
        // identifier.
        b.role.kind = static_cast<tbs_acl_id_kind_t>(RD_X(l));
        b.role.name = const_cast<char*>(read_string(l, RD_LLX(l)));
        b.role.domain = const_cast<char*>(read_string(l, RD_LLX(l)));
        b.count = LOAD_COUNT(l, RD_X(l), 0);
        b.ids = load_alloc_array<tbs_sid_acl_id_t>(l, b.count);
        for (std::uint32_t k = 0; k < b.count; ++k) {
            b.ids[k] = tbs_sid_acl_id_t{};
            read_identity(l, b.ids[k]);
        }
    }
}

void apply_rolemap(db_load_state* l, const rolemap_rec& r) {
    qib_rolemap_info_t info{};
    if (tbs_rolemap_acl_set_bindings(&info.rolemap, &r.bindings) != 0) {
        load_fail_record(l, "A role map's bindings could not be built.");
    }
    struct release {
        tbs_rolemap_acl_h_t* map;
        ~release() { tbs_rolemap_acl_free(map); }
    } rel{&info.rolemap};
    const tbs_dbid_t rolemap = oid_to_dbid(l, &r.rolemap);
    info.policy = oid_to_dbid(l, &r.policy);
    std::uint32_t regenerated = 0;
    LOAD_CHECK(l, db_rolemap_set_info(l->h, rolemap, &info, &regenerated));
}

DB_REGISTER_LOADER(DK_ROLEMAP, rolemap_rec, read_rolemap, apply_rolemap);

}  // namespace
