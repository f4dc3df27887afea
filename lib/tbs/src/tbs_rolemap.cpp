// Role maps: bindings of identities to roles.
#include <cstring>
#include <vector>

#include "ks/stg.h"
#include "tbs/rolemap.h"
#include "tbs_acl_internal.h"

using namespace tbs_acl_detail;

// *out is null on every failure, so the caller can pass it to tbs_rolemap_acl_free in any case.
tbs_status_t tbs_rolemap_acl_create(tbs_rolemap_acl_h_t* out) {
    *out = nullptr;
    auto* map = static_cast<tbs_rolemap_acl_pvt_t*>(stg_malloc(sizeof(tbs_rolemap_acl_pvt_t)));
    if (map == nullptr) return report_no_memory();
    map->count = 0;
    map->bindings = static_cast<tbs_acl_role_binding_t*>(
        stg_array_create(STG_AREA_HEAP, sizeof(tbs_acl_role_binding_t), 1));
    if (map->bindings == nullptr) {
        stg_free(map);
        return report_no_memory();
    }
    *out = map;
    return TBS_STATUS_OK;
}

// Frees what the binding holds but not the binding itself, which is a slot in the map's array. The
// caller then drops the slot or the whole array.
tbs_acl_role_binding_t* tbs_rolemap_acl_role_binding_free(tbs_acl_role_binding_t* b) {
    tbs_sid_acl_free_id(&b->role);
    for (std::uint32_t i = 0; i < b->count; ++i) tbs_sid_acl_free_id(&b->ids[i]);
    stg_array_free(b->ids);
    b->ids = nullptr;
    b->count = 0;
    return b;
}

// Accepts a null handle or an empty one, and clears the caller's handle so that a second call does
// nothing.
void tbs_rolemap_acl_free(tbs_rolemap_acl_h_t* handle) {
    if (handle == nullptr || *handle == nullptr) return;
    tbs_rolemap_acl_pvt_t* map = *handle;
    *handle = nullptr;
    for (std::uint32_t i = 0; i < map->count; ++i)
        tbs_rolemap_acl_role_binding_free(&map->bindings[i]);
    stg_array_free(map->bindings);
    stg_free(map);
}

std::uint32_t tbs_rolemap_acl_num_role_bindings(tbs_rolemap_acl_h_t map) {
    return map == nullptr ? 0 : map->count;
}

// Steps through the bindings: the caller starts *index at 0 and calls until null comes back. The
// result points into the map's own array, so it should not be kept across an add or a remove.
tbs_acl_role_binding_t* tbs_rolemap_acl_next_role_binding(tbs_rolemap_acl_h_t map,
                                                          std::uint32_t* index) {
    if (map == nullptr || *index >= map->count) return nullptr;
    return &map->bindings[(*index)++];
}

std::uint32_t tbs_rolemap_acl_num_role_binding_ids(const tbs_acl_role_binding_t* b) {
    return b == nullptr ? 0 : b->count;
}

// Returns the first match. tbs_rolemap_acl_add_role_binding looks here before it makes a binding,
// so a map built through it has one binding per role.
tbs_acl_role_binding_t* tbs_rolemap_acl_find_role_binding(tbs_rolemap_acl_h_t map,
                                                          const tbs_sid_acl_id_t* role) {
    if (map == nullptr) return nullptr;
    for (std::uint32_t i = 0; i < map->count; ++i)
        if (tbs_sid_acl_id_match(&map->bindings[i].role, role)) return &map->bindings[i];
    return nullptr;
}

tbs_sid_acl_id_t* tbs_rolemap_acl_find_binding_id(tbs_acl_role_binding_t* b,
                                                  const tbs_sid_acl_id_t* id) {
    if (b == nullptr) return nullptr;
    for (std::uint32_t i = 0; i < b->count; ++i)
        if (tbs_sid_acl_id_match(&b->ids[i], id)) return &b->ids[i];
    return nullptr;
}

namespace {

// Climbs from id to the roles it is bound under.  A binding whose role was
// climbed to already is not climbed again: that answer was no, and a map
// read from storage may hold a cycle, which would otherwise never end.
bool in_role(tbs_rolemap_acl_h_t map, const tbs_sid_acl_id_t* role, const tbs_sid_acl_id_t* id,
             std::vector<bool>& climbed) {
    // Each step asks whether the identity reached so far is the wanted role. If role A holds role
    // B and B holds user u, the climb for u goes to B, finds B bound under A, and then matches A.
    if (tbs_sid_acl_id_match(id, role)) return true;
    for (std::uint32_t i = 0; i < map->count; ++i) {
        const tbs_acl_role_binding_t& b = map->bindings[i];
        for (std::uint32_t j = 0; j < b.count; ++j) {
            if (!tbs_sid_acl_id_match(&b.ids[j], id)) continue;
            // Leaves only this binding's identities; the outer loop goes on, as the identity may
            // be bound under other roles too.
            if (climbed[i]) break;
            // Marked before the climb, not after, so a cycle that leads back to this binding finds
            // it marked. Each binding is climbed at most once, which bounds the recursion by the
            // number of bindings.
            climbed[i] = true;
            if (in_role(map, role, &b.role, climbed)) return true;
            break;
        }
    }
    return false;
}

// The role, checked, in a shallow copy (the caller's record is never
// changed; the check may point fields at the shared empty text).
tbs_status_t checked_role(const tbs_sid_acl_id_t* role, tbs_sid_acl_id_t* out) {
    if (role == nullptr) return tbs_sid_acl_utl_sanity_check_role_id(nullptr);
    *out = *role;
    return tbs_sid_acl_utl_sanity_check_role_id(out);
}

// Binding id under role closes a loop if role already lies within id, hence the swapped arguments.
// If A holds B, adding A under B asks whether B is in A, gets yes and is refused. Binding a role
// under itself is refused as well, because an identity is always in itself.
bool circular(tbs_rolemap_acl_h_t map, const tbs_sid_acl_id_t* role, const tbs_sid_acl_id_t* id) {
    if (id->kind != TBS_ACL_ID_KIND_ROLE || !tbs_acl_id_in_role(map, id, role)) return false;
    imsg_print(IMSG_ERROR, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_CIRCULAR,
               role->name != nullptr ? role->name : "");
    return true;
}

}  // namespace

int tbs_acl_id_in_role(tbs_rolemap_acl_h_t map, const tbs_sid_acl_id_t* role,
                       const tbs_sid_acl_id_t* id) {
    if (tbs_sid_acl_id_match(id, role)) return 1;
    // Without a map an identity is in no role but itself, which the line above has answered.
    if (map == nullptr) return 0;
    // One mark per binding, by its index, so the map must not change during the climb.
    std::vector<bool> climbed(map->count, false);
    return in_role(map, role, id, climbed) ? 1 : 0;
}

// Binds id under role, making the binding when the role has none yet. The map takes copies, so the
// caller keeps its own records. Adding an identity already bound succeeds and changes nothing.
tbs_status_t tbs_rolemap_acl_add_role_binding(tbs_rolemap_acl_h_t map, const tbs_sid_acl_id_t* role,
                                              const tbs_sid_acl_id_t* id) {
    tbs_sid_acl_id_t r;
    if (tbs_status_t st = checked_role(role, &r); st != 0) return st;
    tbs_acl_role_binding_t* b = tbs_rolemap_acl_find_role_binding(map, &r);
    if (b != nullptr) {
        if (tbs_rolemap_acl_find_binding_id(b, id) != nullptr) return TBS_STATUS_OK;
        if (circular(map, &r, id)) return TBS_ST_EINVAL;
        if (!append_slot(b->ids, b->count)) return report_no_memory();
        // The copy goes into the slot just past the end, and the count rises only when it
        // succeeds, so a failed copy never becomes part of the binding.
        if (tbs_status_t st = tbs_sid_acl_copy_id(id, &b->ids[b->count]); st != 0) return st;
        ++b->count;
        return TBS_STATUS_OK;
    }
    if (circular(map, &r, id)) return TBS_ST_EINVAL;
    if (!append_slot(map->bindings, map->count)) return report_no_memory();
    b = &map->bindings[map->count];
    b->ids = static_cast<tbs_sid_acl_id_t*>(
        stg_array_create(STG_AREA_HEAP, sizeof(tbs_sid_acl_id_t), 1));
    if (b->ids == nullptr) return report_no_memory();
    // Zeroed so that the first identity starts as an empty record before it is copied into.
    std::memset(b->ids, 0, sizeof(tbs_sid_acl_id_t));
    tbs_status_t st = tbs_sid_acl_copy_id(&r, &b->role);
    if (st == 0) st = tbs_sid_acl_copy_id(id, &b->ids[0]);
    if (st != 0) {
        tbs_rolemap_acl_role_binding_free(b);
        return st;
    }
    // Both counts are raised last: until here the new binding is outside map->count and no search
    // can see it.
    b->count = 1;
    ++map->count;
    return TBS_STATUS_OK;
}

tbs_status_t tbs_rolemap_acl_remove_role_binding(tbs_rolemap_acl_h_t map,
                                                 const tbs_sid_acl_id_t* role,
                                                 const tbs_sid_acl_id_t* id) {
    tbs_acl_role_binding_t* b = tbs_rolemap_acl_find_role_binding(map, role);
    if (b == nullptr) return TBS_ST_NOT_FOUND;
    tbs_sid_acl_id_t* j = tbs_rolemap_acl_find_binding_id(b, id);
    if (j == nullptr) return TBS_ST_NOT_FOUND;
    tbs_sid_acl_free_id(j);
    remove_at(b->ids, b->count, static_cast<std::uint32_t>(j - b->ids));
    // A binding without identities is not kept. Removing the only identity of a role therefore
    // removes the role from the map, and a later search for it finds nothing.
    if (b->count == 0) {
        tbs_rolemap_acl_role_binding_free(b);
        // The free above emptied the binding but left its slot, so b still gives the index to
        // remove.
        remove_at(map->bindings, map->count, static_cast<std::uint32_t>(b - map->bindings));
    }
    return TBS_STATUS_OK;
}

tbs_status_t tbs_rolemap_acl_replace_role_binding(tbs_rolemap_acl_h_t map,
                                                  const tbs_sid_acl_id_t* role,
                                                  const tbs_sid_acl_id_t* old_id,
                                                  const tbs_sid_acl_id_t* new_id) {
    tbs_sid_acl_id_t r;
    if (tbs_status_t st = checked_role(role, &r); st != 0) return st;
    // Equal identities succeed before any lookup, even when old_id is not bound at all.
    if (tbs_sid_acl_id_match(old_id, new_id)) return TBS_STATUS_OK;
    tbs_acl_role_binding_t* b = tbs_rolemap_acl_find_role_binding(map, &r);
    if (b == nullptr) return TBS_ST_NOT_FOUND;
    tbs_sid_acl_id_t* j = tbs_rolemap_acl_find_binding_id(b, old_id);
    if (j == nullptr) return TBS_ST_NOT_FOUND;
    // If new_id is already bound under this role, writing it over the old one would list it twice,
    // so the old one is just removed and the count falls by one.
    if (tbs_rolemap_acl_find_binding_id(b, new_id) != nullptr) {
        tbs_sid_acl_free_id(j);
        remove_at(b->ids, b->count, static_cast<std::uint32_t>(j - b->ids));
        return TBS_STATUS_OK;
    }
    if (circular(map, &r, new_id)) return TBS_ST_EINVAL;
    // The copy is made first so that a failure leaves the old identity.
    tbs_sid_acl_id_t copy{};
    if (tbs_status_t st = tbs_sid_acl_copy_id(new_id, &copy); st != 0) return st;
    tbs_sid_acl_free_id(j);
    *j = copy;
    return TBS_STATUS_OK;
}

namespace {

// Binds every identity of every binding of src into a new map, each identity
// given to pick first: pick answers the identity to bind, or null to skip.
template <typename Pick>
tbs_status_t rebuild(tbs_rolemap_acl_h_t src, tbs_rolemap_acl_h_t* out, Pick pick) {
    tbs_rolemap_acl_h_t map = nullptr;
    if (tbs_status_t st = tbs_rolemap_acl_create(&map); st != 0) {
        *out = nullptr;
        return st;
    }
    for (std::uint32_t i = 0; src != nullptr && i < src->count; ++i) {
        const tbs_acl_role_binding_t& b = src->bindings[i];
        pick.start_binding();
        for (std::uint32_t j = 0; j < b.count; ++j) {
            const tbs_sid_acl_id_t* id = pick(b.ids[j]);
            if (id == nullptr) continue;
            if (tbs_status_t st = tbs_rolemap_acl_add_role_binding(map, &b.role, id); st != 0) {
                tbs_rolemap_acl_free(&map);
                *out = nullptr;
                return st;
            }
        }
    }
    *out = map;
    return TBS_STATUS_OK;
}

struct pick_all {
    void start_binding() {}
    const tbs_sid_acl_id_t* operator()(const tbs_sid_acl_id_t& id) const { return &id; }
};

// Puts one fixed user and one fixed group in place of those in the source, at most once per
// binding. A binding with users u1 and u2, group g1 and role r yields user, nothing, group and r.
// A binding that had no user gets none.
struct pick_replacing {
    tbs_sid_acl_id_t user, group;
    bool user_done = false, group_done = false;
    // Called before each binding; without it only the first binding with a user would receive the
    // new one.
    void start_binding() { user_done = group_done = false; }
    const tbs_sid_acl_id_t* operator()(const tbs_sid_acl_id_t& id) {
        if (id.kind == TBS_ACL_ID_KIND_USER) {
            if (user_done) return nullptr;
            user_done = true;
            return &user;
        }
        if (id.kind == TBS_ACL_ID_KIND_GROUP) {
            if (group_done) return nullptr;
            group_done = true;
            return &group;
        }
        return &id;
    }
};

}  // namespace

tbs_status_t tbs_rolemap_acl_copy(tbs_rolemap_acl_h_t src, tbs_rolemap_acl_h_t* out) {
    return rebuild(src, out, pick_all{});
}

tbs_status_t tbs_rolemap_acl_replace_sid_ids(tbs_rolemap_acl_h_t map, const credutl_sid_t sids[2],
                                             tbs_rolemap_acl_h_t* out) {
    // sids[0] is the user's and sids[1] the group's. The name texts are the shared empty text,
    // which this code does not own or free.
    pick_replacing pick{{TBS_ACL_ID_KIND_USER, tbs_acl_empty_text, tbs_acl_empty_text, sids[0]},
                        {TBS_ACL_ID_KIND_GROUP, tbs_acl_empty_text, tbs_acl_empty_text, sids[1]}};
    return rebuild(map, out, pick);
}
