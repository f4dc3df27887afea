// The record writers of the dump for policies and role maps: the kinds that
// load/loaders/load_security.cpp reads back. Each comment gives the record's fields in order after
// "[ kind".
#include "dump/recs/dump_recs.h"

#include "base/core/err.h"
#include "dump/recs/recs_common.h"

using namespace db_dump_recs;

namespace {

// An identity of a policy ACL or a role binding: kind; identity text (the
// raw security identifier text of a user, group, owner-user or owner-group,
// the name of everyone or a role); domain.  Other kinds cannot be dumped.
void write_acl_identity(db_dump_state* d, const tbs_sid_acl_id_t& id) {
    write_int(d, id.kind);
    switch (id.kind) {
    case TBS_ACL_ID_KIND_USER:
    case TBS_ACL_ID_KIND_GROUP:
    case TBS_ACL_ID_KIND_OWNER_USER:
    case TBS_ACL_ID_KIND_OWNER_GROUP: {
        char sid[CREDUTL_SID_STR_SIZE];
        write_string(d, credutl_sid_to_str_raw(&id.sid, sid));
        break;
    }
    case TBS_ACL_ID_KIND_EVERYONE:
    case TBS_ACL_ID_KIND_ROLE: write_string(d, id.name); break;
    default: DB_INTERNAL_ERROR();
    }
    write_string(d, id.domain);
}

}  // namespace

// Kind 65: policy; n x (object kind; m x (identity; permission mask)).
void write_policy(db_dump_state* d, const tbs_oid_t& policy, const db_policy_info_t& info) {
    start_dump_rec(d, DK_POLICY);
    write_oid(d, &policy);
    write_uint(d, info.count);
    for (std::uint32_t i = 0; i < info.count; ++i) {
        tbs_acl_pvt_t* acl = nullptr;
        if (tbs_sid_acl_get_acl(info.entries[i].acl, &acl) != 0) DB_INTERNAL_ERROR();
        struct release_acl {
            tbs_acl_pvt_t** acl;
            ~release_acl() { tbs_sid_acl_free_acl(acl); }
        } rel_acl{&acl};
        std::uint32_t m = acl->cooked != nullptr ? acl->cooked->count : 0;
        write_int(d, info.entries[i].mtype);
        write_uint(d, m);
        for (std::uint32_t k = 0; k < m; ++k) {
            const tbs_acl_cooked_ent_t& e = acl->cooked->entries[k];
            write_acl_identity(d, e.id);
            write_uint(d, e.mask);
        }
    }
    end_dump_rec(d);
}

// Kind 66 (pass 2): role map; policy; n x (role kind; role name; role
// domain; m x identity).
void write_rolemap(db_dump_state* d, const tbs_oid_t& rolemap, tbs_dbid_t policy,
                   const tbs_rolemap_acl_bindings_t* bindings) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_ROLEMAP);
    write_oid(d, &rolemap);
    write_oid_for_dbid(d, policy);
    std::uint32_t n = bindings != nullptr ? bindings->count : 0;
    write_uint(d, n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const tbs_acl_role_binding_t& b = bindings->bindings[i];
        write_int(d, b.role.kind);
        write_string(d, b.role.name);
        write_string(d, b.role.domain);
        write_uint(d, b.count);
        for (std::uint32_t k = 0; k < b.count; ++k) write_acl_identity(d, b.ids[k]);
    }
    end_dump_rec(d);
}
