// The effective ACL: a policy whose Role entries are replaced by the
// identities bound to each role.
#include <cerrno>
#include <cstring>

#include "ks/hash.h"
#include "ks/mbutl.h"
#include "ks/pfm.h"
#include "ks/trace.h"
#include "tbs/rolemap.h"
#include "tbs_acl_internal.h"

using namespace tbs_acl_detail;

namespace {

// Builds a new SID ACL from a policy and a role map. Non-role policy entries are copied first,
// while role entries are only noted in a table that maps the role key to its policy index. Each
// binding in the map then looks up its role and gives that role's mask to the bound identities. A
// second table maps identity keys to output indexes, so an identity reached several ways ends up
// as one entry with the masks combined. Both tables live only for the duration of the build.
constexpr std::size_t KEY_SIZE = 256;

// User and group identities are keyed by their sid's text, the others by
// their identity text.  False when the identity has no key (its text form
// printed why).
bool identity_key(const tbs_sid_acl_id_t* id, char* key) {
    std::memset(key, 0, KEY_SIZE);
    if (id->kind == TBS_ACL_ID_KIND_USER || id->kind == TBS_ACL_ID_KIND_GROUP) {
        char sid[CREDUTL_SID_STR_SIZE];
        credutl_sid_to_str(&id->sid, sid);
        // At most 255 characters are copied into the zeroed buffer, so the last byte stays a
        // terminator.
        std::strncpy(key, sid, KEY_SIZE - 1);
        return true;
    }
    return tbs_sid_acl_utl_id_to_str(id, KEY_SIZE, key) == 0;
}

// Role keys go through a case conversion that identity keys do not, so the policy and the map must
// both build theirs here for the lookup to succeed.
bool role_key(const tbs_sid_acl_id_t* id, char* key) {
    char raw[KEY_SIZE];
    if (!identity_key(id, raw)) return false;
    std::memset(key, 0, KEY_SIZE);
    return strutl_cvt_case_string(raw, 0, KEY_SIZE, key) == 1;
}

// Owns the two lookup tables; the destructor deletes whichever were created, so a half-finished
// setup needs no extra cleanup.
struct tables_t {
    hash_table* roles = nullptr;
    hash_table* ids = nullptr;
    ~tables_t() {
        if (roles != nullptr) hash_delete_ht(&roles);
        if (ids != nullptr) hash_delete_ht(&ids);
    }
};

// Appends a copy of id with mask, or ORs mask into the entry already made
// for the same key.
tbs_status_t merge(tables_t& t, tbs_acl_cooked_info_t* out, const tbs_sid_acl_id_t* id,
                   tbs_acl_permission_set_t mask) {
    char key[KEY_SIZE];
    if (!identity_key(id, key)) return TBS_ST_ERROR;
    void* data = nullptr;
    // A return of 1 means the key was already present and data holds its output index. Otherwise
    // data is the new cell, which has to be filled below.
    if (hash_str_enter(t.ids, key, nullptr, &data) == 1) {
        std::uint32_t index;
        std::memcpy(&index, data, sizeof index);
        out->entries[index].mask |= mask;
        return TBS_STATUS_OK;
    }
    tbs_acl_cooked_ent_t* e = &out->entries[out->count];
    std::memset(e, 0, sizeof *e);
    e->id.kind = id->kind;
    e->id.sid = id->sid;
    if (!dup(id->name, &e->id.name) || !dup(id->domain, &e->id.domain)) {
        // The entry is not yet covered by count, so freeing the ACL would miss its texts. They are
        // released here, and the key is removed because its cell holds no index.
        tbs_sid_acl_free_id(&e->id);
        hash_str_free(t.ids, key, nullptr, nullptr);
        return report_no_memory();
    }
    e->mask = mask;
    // Counting the entry only once it is complete keeps every entry below count valid for the
    // cleanup code.
    const std::uint32_t index = out->count++;
    std::memcpy(data, &index, sizeof index);
    return TBS_STATUS_OK;
}

tbs_status_t generate(tbs_sid_acl_h_t policy, tbs_rolemap_acl_h_t map, tbs_acl_cooked_info_t* out,
                      tables_t& t) {
    const std::uint32_t n = tbs_sid_acl_num_entries(policy);
    for (std::uint32_t r = 0; r < n; ++r) {
        const tbs_acl_cooked_ent_t& e = policy->cooked->entries[r];
        if (e.id.kind == TBS_ACL_ID_KIND_ROLE) {
            char key[KEY_SIZE];
            if (!role_key(&e.id, key)) return TBS_ST_ERROR;
            void* data = nullptr;
            // The result is not needed: a new cell and an existing one are both overwritten with
            // r.
            hash_str_enter(t.roles, key, nullptr, &data);
            std::memcpy(data, &r, sizeof r);  // a later entry for the role wins
            continue;
        }
        if (tbs_status_t st = merge(t, out, &e.id, e.mask); st != 0) return st;
    }
    for (std::uint32_t i = 0; map != nullptr && i < map->count; ++i) {
        const tbs_acl_role_binding_t& b = map->bindings[i];
        char key[KEY_SIZE];
        if (!role_key(&b.role, key)) return TBS_ST_ERROR;
        void* data = nullptr;
        if (hash_str_lookup(t.roles, key, nullptr, &data) != 1) {
            if (imsg_get_desired_verbosity() >= 4 && imsg_should_trace("tbs_acl", 4) &&
                b.role.name != nullptr)
                imsg_print(IMSG_WARNING, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_ROLE_UNDEFINED,
                           b.role.name);
            continue;
        }
        std::uint32_t r;
        std::memcpy(&r, data, sizeof r);
        const tbs_acl_permission_set_t mask = policy->cooked->entries[r].mask;
        for (std::uint32_t j = 0; j < b.count; ++j)
            if (tbs_status_t st = merge(t, out, &b.ids[j], mask); st != 0) return st;
    }
    return TBS_STATUS_OK;
}

}  // namespace

tbs_status_t tbs_rolemap_acl_generate_effective_acl(tbs_sid_acl_h_t policy, tbs_rolemap_acl_h_t map,
                                                    tbs_sid_acl_h_t* out) {
    // Upper bound for the output, so merge can append without growing the array. With user A and
    // role R in the policy, and R bound to A and B, it is 1 + 2 = 3, though merging leaves two
    // entries. A then has its own mask ORed with R's.
    std::uint32_t capacity = 0;
    const std::uint32_t n = tbs_sid_acl_num_entries(policy);
    for (std::uint32_t r = 0; r < n; ++r)
        if (policy->cooked->entries[r].id.kind != TBS_ACL_ID_KIND_ROLE) ++capacity;
    for (std::uint32_t i = 0; map != nullptr && i < map->count; ++i)
        capacity += map->bindings[i].count;

    auto* acl = static_cast<tbs_acl_pvt_t*>(stg_malloc(sizeof(tbs_acl_pvt_t)));
    if (acl == nullptr) return report_no_memory();
    acl->count = 0;
    acl->entries = nullptr;
    acl->cooked = new_cooked(capacity);
    if (acl->cooked == nullptr) {
        stg_free(acl);
        return report_no_memory();
    }

    tbs_status_t st = TBS_STATUS_OK;
    {
        // Declared outside the try block so that the tables are still released when a hash call
        // raises partway through.
        tables_t t;
        PFM_TRY {
            t.roles = hash_str_create(capacity, 4, 1);
            t.ids = hash_str_create(capacity, 4, 1);
            if (t.roles == nullptr || t.ids == nullptr)
                st = report_no_memory();
            else
                st = generate(policy, map, acl->cooked, t);
        }
        PFM_CATCH(raised) {
            // A hash cell could not be allocated.
            st = raised == ENOMEM ? report_no_memory() : TBS_ST_ERROR;
        }
        PFM_END;
    }
    if (st != 0) {
        // Frees the identities merged so far along with the record; *out is left untouched on
        // failure.
        tbs_sid_acl_free(&acl);
        return st;
    }
    *out = acl;
    return TBS_STATUS_OK;
}
