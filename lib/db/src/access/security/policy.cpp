// Security policies (records 8 and 9, set 1), role maps (records 11 to 13,
// sets 2 and 3) and the effective ACLs computed from them (records 14 and
// 15).
#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/frame/module.h"
#include "ks/stg.h"
#include "objects/obj/obj.h"
#include "objects/objlist/objlist.h"
#include "access/security/principal.h"
#include "access/security/security.h"
#include "objects/wkobj/wkobj.h"

namespace {

using S = db::schema80;
// Layout of a policy ACL record (8 bytes): the policy object's dbid (key
// 9000), the object kind the ACL applies to; compound key 9002 (policy,
// object kind).  It owns its entries in set 1.
using acl_rec = S::policy_acl::record;
// Layout of a policy ACL entry (16 bytes): the principal's dbid (key 8000),
// a reserved word 0, the permission mask zero-extended to 64 bits.
using acl_entry_rec = S::policy_acl_entry::record;
// Layout of a role map record (4 bytes): the role map's dbid (key 11000);
// it owns its role bindings in set 3.
using rolemap_rec = S::rolemap::record;
// Layout of a role binding (4 bytes): the role's principal (key 12000); it
// owns the identities bound to the role in set 2.
using binding_rec = S::role_binding::record;
// Layout of a bound identity (4 bytes): the identity's principal (key 13000).
using bound_rec = S::bound_identity::record;
// Layout of an effective ACL record (16 bytes): its dbid (unique key 14000,
// what governed objects keep in their role-map link), the role map (key
// 14001), the policy it was computed from (0 none), the number of entries
// written; compound key 14004 (policy, role map).
using eacl_rec = S::eff_acl::record;
// Layout of an effective ACL entry (24 bytes): the effective ACL (key
// 15000), the principal, the object kind, a reserved word 0, the mask
// zero-extended to 64 bits; compound key 15005 (effective ACL, object kind,
// principal, mask).
using eacl_entry_rec = S::eff_acl_entry::record;

constexpr int acl_slots = DB_ACL_KIND_MAX + 1;

// Releases a policy or effective-ACL info on every way out unless handed
// over.
struct policy_info_guard {
    db_policy_info_t* info;
    ~policy_info_guard() {
        if (info != nullptr) db__security_policy_free_data_80(info);
    }
};
struct rolemap_info_guard {
    qib_rolemap_info_t* info;
    ~rolemap_info_guard() {
        if (info != nullptr) db__security_rolemap_free_data_80(info);
    }
};

qib_policy_obj_acl_t* new_acl_array(int n) {
    auto* a = static_cast<qib_policy_obj_acl_t*>(
        stg_malloc(sizeof(qib_policy_obj_acl_t) * static_cast<std::size_t>(n)));
    if (a == nullptr) DB_INTERNAL_ERROR();
    return a;
}

// The cooked entries of a raw ACL (none for an empty one).
std::uint32_t raw_count(const tbs_acl_pvt_t* raw) {
    return raw != nullptr && raw->cooked != nullptr ? raw->cooked->count : 0;
}
const tbs_acl_cooked_ent_t& raw_entry(const tbs_acl_pvt_t* raw, std::uint32_t i) {
    return raw->cooked->entries[i];
}

// ---- Effective ACLs -----------------------------------------------------------------------------

// The role map's effective ACL record made current and read; false when it
// has none.
bool find_eacl(db::eng& e, tbs_dbid_t rolemap, eacl_rec* rec) {
    if (!e.keyfind(S::eff_acl::rolemap, &rolemap)) return false;
    e.recread(rec);
    if (rec->rolemap != rolemap) DB_INTERNAL_ERROR();
    return true;
}

// The policy of the role map's effective ACL, 0 when it has none.
tbs_dbid_t current_policy(db_handle* h, tbs_dbid_t rolemap) {
    db::eng e(h);
    eacl_rec rec{};
    return find_eacl(e, rolemap, &rec) ? rec.policy : 0;
}

// The role maps whose effective ACL was computed from the policy.
std::vector<tbs_dbid_t> rolemaps_of_policy(db_handle* h, tbs_dbid_t policy) {
    std::vector<tbs_dbid_t> out;
    db::eng e(h);
    const S::eff_acl::policy_rolemap_key_value start{policy, 0};
    e.keyfind(S::eff_acl::policy_rolemap_key, &start);
    for (bool on = e.keynext(S::eff_acl::policy_rolemap_key); on;
         on = e.keynext(S::eff_acl::policy_rolemap_key)) {
        S::eff_acl::policy_rolemap_key_value k{};
        e.keyread(&k);
        if (k.policy != policy) break;
        out.push_back(k.rolemap);
    }
    return out;
}

}  // namespace

tbs_dbid_t get_eacl_dbid_from_rolemap_dbid_80(db_handle* h, tbs_dbid_t rolemap);
void remove_effective_acl_80(db_handle* h, tbs_dbid_t rolemap);
tbs_dbid_t generate_effective_acl_80(db_handle* h, tbs_dbid_t policy, tbs_dbid_t rolemap,
                                     tbs_dbid_t eacl, std::uint32_t* regenerated);

namespace {

// A policy's ACLs as its reads hand them out, read once for every effective
// ACL rebuilt from it.
class policy_acls {
public:
    policy_acls(db_handle* h, tbs_dbid_t policy) {
        db_scoped_cursor walk(h);
        do {
            if (db__security_policy_get_info_80(h, policy, &walk.c, &parts_.emplace_back().info,
                                                DB_POLICY_MAX_ACLS) != DB_OK)
                DB_INTERNAL_ERROR();
        } while (walk.c != nullptr);
    }
    template <class F>
    void each(F&& f) const {
        for (const part& p : parts_) {
            for (std::uint32_t i = 0; i < p.info.count; ++i) f(p.info.entries[i]);
        }
    }

private:
    struct part {
        db_policy_info_t info{};
        part() = default;
        part(const part&) = delete;
        part& operator=(const part&) = delete;
        ~part() { db__security_policy_free_data_80(&info); }
    };
    std::deque<part> parts_;
};

tbs_dbid_t generate_effective_acl(db_handle* h, const policy_acls& acls, tbs_dbid_t policy,
                                  tbs_dbid_t rolemap, tbs_dbid_t eacl, std::uint32_t* regenerated);

}  // namespace

tbs_dbid_t get_eacl_dbid_from_rolemap_dbid_80(db_handle* h, tbs_dbid_t rolemap) {
    db::eng e(h);
    eacl_rec rec{};
    return find_eacl(e, rolemap, &rec) ? rec.dbid : 0;
}

void remove_effective_acl_80(db_handle* h, tbs_dbid_t rolemap) {
    db::eng e(h);
    eacl_rec rec{};
    if (!find_eacl(e, rolemap, &rec)) return;
    e.disdel();
    while (e.keyfind(S::eff_acl_entry::eff_acl, &rec.dbid)) {
        eacl_entry_rec entry{};
        e.recread(&entry);
        e.disdel();
        unlink_principal_80(h, entry.principal);
    }
}

tbs_dbid_t generate_effective_acl_80(db_handle* h, tbs_dbid_t policy, tbs_dbid_t rolemap,
                                     tbs_dbid_t eacl, std::uint32_t* regenerated) {
    return generate_effective_acl(h, policy_acls(h, policy), policy, rolemap, eacl, regenerated);
}

namespace {

// Orders identities (kind, bytes) alike whether their bytes are owned or
// viewed, so that a look-up copies nothing.
struct identity_less {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        if (a.first != b.first) return a.first < b.first;
        return std::string_view(a.second) < std::string_view(b.second);
    }
};

tbs_dbid_t generate_effective_acl(db_handle* h, const policy_acls& acls, tbs_dbid_t policy,
                                  tbs_dbid_t rolemap, tbs_dbid_t eacl, std::uint32_t* regenerated) {
    // A rebuild under the previous dbid rewrites the previous entries in
    // place, in their order, where most stay as they were; the rest are
    // added or deleted.
    std::vector<DB_ADDR> previous;
    DB_ADDR previous_eacl = 0;
    {
        db::eng e(h);
        eacl_rec old{};
        if (eacl != 0 && find_eacl(e, rolemap, &old) && old.dbid == eacl) {
            previous_eacl = e.crget();
            for (bool on = e.keyfind(S::eff_acl_entry::eff_acl, &eacl); on;
                 on = e.keynext(S::eff_acl_entry::eff_acl)) {
                tbs_dbid_t of = 0;
                e.keyread(&of);
                if (of != eacl) break;
                previous.push_back(e.crget());
            }
        } else {
            remove_effective_acl_80(h, rolemap);
        }
    }
    qib_rolemap_info_t map{};
    rolemap_info_guard map_guard{&map};
    {
        db_scoped_cursor c(h);
        db__security_rolemap_get_info_80(h, rolemap, &c.c, &map, -1);
    }
    // Objects that keep the previous dbid stay governed by the new entries.
    if (eacl == 0) eacl = db__misc_gen_dbid_80(h);
    db::eng e(h);
    std::int32_t written = 0;
    // Each principal is linked once on its first entry; the references of
    // its further entries, less those of the previous entries replaced, are
    // settled on its count at the end.
    std::map<std::pair<int, std::string>, tbs_dbid_t, identity_less> links;
    std::map<tbs_dbid_t, std::int32_t> moved;
    std::size_t reused = 0;
    acls.each([&](const qib_policy_obj_acl_t& acl) {
        owned_sid_acl effective;
        if (tbs_rolemap_acl_generate_effective_acl(acl.acl, map.rolemap, effective.out()) != 0)
            DB_INTERNAL_ERROR();
        owned_raw_acl raw;
        if (tbs_sid_acl_get_acl(effective.get(), raw.out()) != 0) DB_INTERNAL_ERROR();
        // One record per entry as the computation returns them.
        for (std::uint32_t j = 0; j < raw_count(raw.get()); ++j) {
            const tbs_acl_cooked_ent_t& ent = raw_entry(raw.get(), j);
            principal_id p{};
            if (!storable_principal_id(ent.id, &p)) DB_INTERNAL_ERROR();
            eacl_entry_rec rec{};
            rec.eff_acl = eacl;
            // The identity's bytes are copied once, for its first entry.
            const std::pair<int, std::string_view> id{
                p.kind, p.bytes != nullptr ? std::string_view(static_cast<const char*>(p.bytes),
                                                              static_cast<std::size_t>(p.length))
                                           : std::string_view()};
            auto at = links.find(id);
            if (at == links.end())
                at = links
                         .emplace(std::pair<int, std::string>(id.first, id.second),
                                  link_principal(h, p))
                         .first;
            else
                ++moved[at->second];
            rec.principal = at->second;
            rec.obj_kind = acl.mtype;
            rec.mask = ent.mask;
            if (reused < previous.size()) {
                e.crset(previous[reused++]);
                eacl_entry_rec old{};
                e.recread(&old);
                --moved[old.principal];
                if (old.principal != rec.principal || old.obj_kind != rec.obj_kind ||
                    old.mask != rec.mask || old.eff_acl != rec.eff_acl)
                    e.recwrite(&rec);
            } else {
                e.fillnew(S::eff_acl_entry::rec, &rec);
            }
            ++written;
        }
    });
    for (; reused < previous.size(); ++reused) {
        e.crset(previous[reused]);
        eacl_entry_rec old{};
        e.recread(&old);
        e.disdel();
        --moved[old.principal];
    }
    for (const auto& [principal, delta] : moved) adjust_principal_refs_80(h, principal, delta);
    const eacl_rec rec{eacl, rolemap, policy, written};
    if (previous_eacl != 0) {
        e.crset(previous_eacl);
        e.recwrite(&rec);
    } else {
        e.fillnew(S::eff_acl::rec, &rec);
    }
    *regenerated = 1;
    return eacl;
}

}  // namespace

namespace {

// ---- Policies -----------------------------------------------------------------------------------

// Deletes every member of the set owned by the record at owner, unlinking
// the principal each one names.
template <class Rec>
void delete_members(db_handle* h, DB_ADDR owner, int set, tbs_dbid_t Rec::*principal) {
    db::eng e(h);
    for (;;) {
        e.crset(owner);
        e.setor(set);
        if (!e.findfm(set)) break;
        Rec member{};
        e.recread(&member);
        e.disdel();
        unlink_principal_80(h, member.*principal);
    }
}

void delete_policy_records(db_handle* h, tbs_dbid_t policy) {
    db::eng e(h);
    while (e.keyfind(S::policy_acl::policy, &policy)) {
        const DB_ADDR acl = e.crget();
        delete_members(h, acl, S::sets::policy_acl_entries, &acl_entry_rec::principal);
        e.crset(acl);
        e.disdel();
    }
}

// Scan state of a policy read: the policy and the last object kind handed out.
struct policy_walk {
    tbs_dbid_t policy;
    std::int32_t last_kind;
};

// Scan state of the role-map listing of a policy.
struct policy_rolemaps_walk {
    tbs_dbid_t policy;
    tbs_dbid_t last_rolemap;
};

// ---- Role maps -------------------------------------------------------------------------------------

void delete_rolemap_records(db_handle* h, tbs_dbid_t rolemap) {
    db::eng e(h);
    if (e.keyfind(S::rolemap::dbid, &rolemap)) {
        const DB_ADDR map = e.crget();
        for (;;) {
            e.crset(map);
            e.setor(S::sets::role_bindings);
            if (!e.findfm(S::sets::role_bindings)) break;
            binding_rec binding{};
            e.recread(&binding);
            const DB_ADDR b = e.crget();
            delete_members(h, b, S::sets::bound_identities, &bound_rec::principal);
            e.crset(b);
            e.disdel();
            unlink_principal_80(h, binding.role);
        }
        e.crset(map);
        e.disdel();
    }
    remove_effective_acl_80(h, rolemap);
}

// Scan state of a role map read: whether a binding was handed out, and
// the role and record address of the last one (a role may be bound twice).
struct rolemap_walk {
    tbs_dbid_t rolemap;
    tbs_dbid_t last_role;
    std::int32_t started;
    DB_ADDR last_dba;
};

// Scan state of the objects of an effective ACL.
struct eacl_objs_walk {
    std::uint32_t eacl;
    qib_mtype_t filter;
    qib_mtype_t last_mtype;
    tbs_dbid_t last_dbid;
};

}  // namespace

// ---- Policies ---------------------------------------------------------------------------------------

// A new policy has no records until its first set_info; schema 54, which
// keeps none, creates and deletes policy objects without them.
void db__security_policy_create_obj_80(db_handle*, tbs_dbid_t) {}
void db__security_policy_create_obj_54(db_handle*, tbs_dbid_t) {}

void db__security_policy_delete_obj_80(db_handle* h, tbs_dbid_t policy) {
    delete_policy_records(h, policy);
}
void db__security_policy_delete_obj_54(db_handle*, tbs_dbid_t) {}

void db__security_policy_set_info_80(db_handle* h, tbs_dbid_t policy, const db_policy_info_t* info,
                                     std::uint32_t* regenerated, tbs_dbid_t* failed_rolemap) {
    if (info == nullptr || (info->count > 0 && info->entries == nullptr)) db::refuse(h);
    db::eng e(h);
    e.find_dbid(S::object::dbid, policy);
    // Everything the info asks for must be storable before anything changes:
    // one ACL per object kind 0..44, identities of the kinds a policy holds.
    std::deque<owned_raw_acl> raws;
    std::set<qib_mtype_t> kinds;
    for (std::uint32_t i = 0; i < info->count; ++i) {
        const qib_mtype_t kind = info->entries[i].mtype;
        if (kind < 0 || kind > DB_ACL_KIND_MAX || !kinds.insert(kind).second) db::refuse(h);
        owned_raw_acl& raw = raws.emplace_back();
        if (tbs_sid_acl_get_acl(info->entries[i].acl, raw.out()) != 0) DB_INTERNAL_ERROR();
        for (std::uint32_t j = 0; j < raw_count(raw.get()); ++j) {
            principal_id p{};
            if (!storable_principal_id(raw_entry(raw.get(), j).id, &p)) db::refuse(h);
        }
    }

    delete_policy_records(h, policy);
    *regenerated = 1;
    *failed_rolemap = 0;
    for (std::uint32_t i = 0; i < info->count; ++i) {
        const acl_rec acl{policy, info->entries[i].mtype};
        e.fillnew(S::policy_acl::rec, &acl);
        const DB_ADDR owner = e.crget();
        const tbs_acl_pvt_t* raw = raws[i].get();
        for (std::uint32_t j = 0; j < raw_count(raw); ++j) {
            principal_id p{};
            storable_principal_id(raw_entry(raw, j).id, &p);
            acl_entry_rec entry{};
            entry.principal = link_principal(h, p);
            entry.mask = raw_entry(raw, j).mask;
            e.crset(owner);
            e.setor(S::sets::policy_acl_entries);
            e.fillnew(S::policy_acl_entry::rec, &entry);
            e.connect(S::sets::policy_acl_entries);
        }
    }
    // Every role map computed from the policy follows it, under its own dbid.
    const std::vector<tbs_dbid_t> rolemaps = rolemaps_of_policy(h, policy);
    if (rolemaps.empty()) return;
    const policy_acls acls(h, policy);
    for (tbs_dbid_t rolemap : rolemaps) {
        std::uint32_t done = 0;
        generate_effective_acl(h, acls, policy, rolemap,
                               get_eacl_dbid_from_rolemap_dbid_80(h, rolemap), &done);
        if (done == 0 && *regenerated != 0) {
            *regenerated = 0;
            *failed_rolemap = rolemap;
        }
    }
}
DB_DEFINE_REFUSED_54(void, db__security_policy_set_info,
                     (db_handle * h, tbs_dbid_t, const db_policy_info_t*, std::uint32_t*,
                      tbs_dbid_t*))

int db__security_policy_get_info_80(db_handle* h, tbs_dbid_t policy, db_cursor** cursor,
                                    db_policy_info_t* info, int batch) {
    // The result has room for the batch: the caller's size is bounded by
    // the object kinds there are.
    if (batch == -1 || batch > DB_POLICY_MAX_ACLS) {
        batch = DB_POLICY_MAX_ACLS;
    } else if (batch <= 0) {
        db::refuse(h);
    }
    *info = db_policy_info_t{};
    db_policy_info_t got{new_acl_array(batch), 0};
    policy_info_guard guard{&got};
    db::eng e(h);
    bool on = false;
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, 0);
        db_cursor_state<policy_walk>(*cursor) = {policy, 0};
        const S::policy_acl::policy_kind_key_value k{policy, 0};
        on = e.keyfind(S::policy_acl::policy_kind_key, &k) ||
             e.keynext(S::policy_acl::policy_kind_key);
    } else {
        const policy_walk& w = db_cursor_state<policy_walk>(*cursor);
        const S::policy_acl::policy_kind_key_value k{w.policy, w.last_kind};
        if (!e.keyfind(S::policy_acl::policy_kind_key, &k)) {
            db__cursor_close(h, cursor);
            return DB_NO_SUCH_DBID;
        }
        on = e.keynext(S::policy_acl::policy_kind_key);
    }
    policy_walk& w = db_cursor_state<policy_walk>(*cursor);
    for (; on && static_cast<int>(got.count) < batch;
         on = e.keynext(S::policy_acl::policy_kind_key)) {
        acl_rec acl{};
        e.recread(&acl);
        if (acl.policy != w.policy) break;
        e.setor(S::sets::policy_acl_entries);
        const std::int32_t members = e.members(S::sets::policy_acl_entries);
        raw_acl raw;
        for (bool m = e.findfm(S::sets::policy_acl_entries); m;
             m = e.findnm(S::sets::policy_acl_entries)) {
            acl_entry_rec entry{};
            e.recread(&entry);
            raw.add(h, entry.principal, static_cast<std::uint32_t>(entry.mask));
        }
        if (raw.size() != static_cast<std::size_t>(members)) DB_INTERNAL_ERROR();
        got.entries[got.count++] = {acl.obj_kind, raw.make()};
        w.last_kind = acl.obj_kind;
    }
    if (static_cast<int>(got.count) < batch) db__cursor_close(h, cursor);
    *info = got;
    guard.info = nullptr;
    return DB_OK;
}
DB_DEFINE_REFUSED_54(int, db__security_policy_get_info,
                     (db_handle * h, tbs_dbid_t, db_cursor**, db_policy_info_t*, int))

void db__security_policy_free_data_80(db_policy_info_t* info) {
    for (std::uint32_t i = 0; info->entries != nullptr && i < info->count; ++i)
        tbs_sid_acl_free(&info->entries[i].acl);
    stg_free(info->entries);
    info->entries = nullptr;
    info->count = 0;
}
void db__security_policy_free_data_54(db_policy_info_t* info) {
    db__security_policy_free_data_80(info);
}

void db__security_policy_get_rolemaps_80(db_handle* h, tbs_dbid_t policy, db_cursor** cursor,
                                         int batch, tbs_dbid_t* out, int* count) {
    if (batch < 1) db::refuse(h);
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, 0);
        db_cursor_state<policy_rolemaps_walk>(*cursor) = {policy, 0};
    }
    policy_rolemaps_walk& w = db_cursor_state<policy_rolemaps_walk>(*cursor);
    db::eng e(h);
    const S::eff_acl::policy_rolemap_key_value k{w.policy, w.last_rolemap};
    e.keyfind(S::eff_acl::policy_rolemap_key, &k);
    bool on = e.keynext(S::eff_acl::policy_rolemap_key);
    *count = 0;
    while (*count < batch) {
        S::eff_acl::policy_rolemap_key_value v{};
        if (on) e.keyread(&v);
        if (!on || v.policy != w.policy) {
            db__cursor_close(h, cursor);
            return;
        }
        out[(*count)++] = v.rolemap;
        w.last_rolemap = v.rolemap;
        on = e.keynext(S::eff_acl::policy_rolemap_key);
    }
}
DB_DEFINE_REFUSED_54(void, db__security_policy_get_rolemaps,
                     (db_handle * h, tbs_dbid_t, db_cursor**, int, tbs_dbid_t*, int*))

// ---- Role maps ---------------------------------------------------------------------------------------

// Likewise for role maps.
void db__security_rolemap_create_obj_80(db_handle*, tbs_dbid_t) {}
void db__security_rolemap_create_obj_54(db_handle*, tbs_dbid_t) {}

void db__security_rolemap_delete_obj_80(db_handle* h, tbs_dbid_t rolemap) {
    delete_rolemap_records(h, rolemap);
}
void db__security_rolemap_delete_obj_54(db_handle*, tbs_dbid_t) {}

void db__security_rolemap_set_info_80(db_handle* h, tbs_dbid_t rolemap,
                                      const qib_rolemap_info_t* info, std::uint32_t* regenerated) {
    if (info == nullptr) db::refuse(h);
    db::eng e(h);
    e.find_dbid(S::object::dbid, rolemap);
    const tbs_dbid_t eacl = get_eacl_dbid_from_rolemap_dbid_80(h, rolemap);
    const tbs_dbid_t policy = info->policy != 0 ? info->policy : current_policy(h, rolemap);
    owned_bindings bindings;
    if (tbs_rolemap_acl_get_bindings(info->rolemap, bindings.out()) != 0) DB_INTERNAL_ERROR();
    const tbs_rolemap_acl_pvt_t* b = bindings.get();
    // Every role must be a Role and every bound identity storable before
    // anything changes.
    for (std::uint32_t i = 0; i < b->count; ++i) {
        principal_id p{};
        if (b->bindings[i].role.kind != TBS_ACL_ID_KIND_ROLE ||
            !storable_principal_id(b->bindings[i].role, &p))
            db::refuse(h);
        for (std::uint32_t j = 0; j < b->bindings[i].count; ++j)
            if (!storable_principal_id(b->bindings[i].ids[j], &p)) db::refuse(h);
    }

    delete_rolemap_records(h, rolemap);
    const rolemap_rec map{rolemap};
    e.fillnew(S::rolemap::rec, &map);
    const DB_ADDR map_addr = e.crget();
    for (std::uint32_t i = 0; i < b->count; ++i) {
        const tbs_acl_role_binding_t& rb = b->bindings[i];
        principal_id p{};
        storable_principal_id(rb.role, &p);
        const binding_rec binding{link_principal(h, p)};
        e.crset(map_addr);
        e.setor(S::sets::role_bindings);
        e.fillnew(S::role_binding::rec, &binding);
        e.connect(S::sets::role_bindings);
        const DB_ADDR binding_addr = e.crget();
        for (std::uint32_t j = 0; j < rb.count; ++j) {
            storable_principal_id(rb.ids[j], &p);
            const bound_rec bound{link_principal(h, p)};
            e.crset(binding_addr);
            e.setor(S::sets::bound_identities);
            e.fillnew(S::bound_identity::rec, &bound);
            e.connect(S::sets::bound_identities);
        }
    }
    generate_effective_acl_80(h, policy, rolemap, eacl, regenerated);
}
DB_DEFINE_REFUSED_54(void, db__security_rolemap_set_info,
                     (db_handle * h, tbs_dbid_t, const qib_rolemap_info_t*, std::uint32_t*))

void db__security_rolemap_set_policy_80(db_handle* h, tbs_dbid_t rolemap, tbs_dbid_t policy,
                                        std::uint32_t* regenerated) {
    db::eng(h).find_dbid(S::object::dbid, rolemap);
    const tbs_dbid_t eacl = get_eacl_dbid_from_rolemap_dbid_80(h, rolemap);
    remove_effective_acl_80(h, rolemap);
    generate_effective_acl_80(h, policy, rolemap, eacl, regenerated);
}
DB_DEFINE_REFUSED_54(void, db__security_rolemap_set_policy,
                     (db_handle * h, tbs_dbid_t, tbs_dbid_t, std::uint32_t*))

int db__security_rolemap_get_info_80(db_handle* h, tbs_dbid_t rolemap, db_cursor** cursor,
                                     qib_rolemap_info_t* info, int batch) {
    if (batch < -1) db::refuse(h);
    info->rolemap = nullptr;
    info->policy = current_policy(h, rolemap);
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, 0);
        db_cursor_state<rolemap_walk>(*cursor) = {rolemap, 0, 0, 0};
    }
    if (batch == 0) {
        db__cursor_close(h, cursor);
        return DB_OK;
    }
    rolemap_walk& w = db_cursor_state<rolemap_walk>(*cursor);
    db::eng e(h);
    e.find_dbid(S::rolemap::dbid, w.rolemap);
    e.setor(S::sets::role_bindings);
    bool on = e.findfm(S::sets::role_bindings);
    if (w.started != 0) {
        bool found = false;
        while (on && !found) {
            binding_rec binding{};
            e.recread(&binding);
            found = binding.role == w.last_role && e.crget() == w.last_dba;
            on = e.findnm(S::sets::role_bindings);
        }
        if (!found) {
            db__cursor_close(h, cursor);
            return DB_NO_SUCH_DBID;
        }
    }

    std::deque<std::string> names;
    std::vector<tbs_acl_role_binding_t> out;
    std::deque<std::vector<tbs_sid_acl_id_t>> ids;
    while (on && (batch == -1 || static_cast<int>(out.size()) < batch)) {
        binding_rec binding{};
        e.recread(&binding);
        const DB_ADDR b = e.crget();
        tbs_acl_role_binding_t& rb = out.emplace_back();
        identity_of_principal(h, binding.role, &rb.role, &names);
        e.crset(b);
        e.setor(S::sets::bound_identities);
        const std::int32_t members = e.members(S::sets::bound_identities);
        std::vector<tbs_sid_acl_id_t>& bound_ids = ids.emplace_back();
        for (bool m = e.findfm(S::sets::bound_identities); m;
             m = e.findnm(S::sets::bound_identities)) {
            bound_rec bound{};
            e.recread(&bound);
            identity_of_principal(h, bound.principal, &bound_ids.emplace_back(), &names);
        }
        if (bound_ids.size() != static_cast<std::size_t>(members)) DB_INTERNAL_ERROR();
        rb.count = static_cast<std::uint32_t>(bound_ids.size());
        rb.ids = bound_ids.data();
        w.last_role = binding.role;
        w.last_dba = b;
        w.started = 1;
        // The bindings' set still stands on this binding.
        e.crset(b);
        e.setmr(S::sets::role_bindings);
        on = e.findnm(S::sets::role_bindings);
    }
    if (batch == -1 || static_cast<int>(out.size()) < batch || !on) db__cursor_close(h, cursor);
    const tbs_rolemap_acl_bindings_t rec{static_cast<std::uint32_t>(out.size()), out.data()};
    if (tbs_rolemap_acl_set_bindings(&info->rolemap, &rec) != 0) DB_INTERNAL_ERROR();
    return DB_OK;
}
DB_DEFINE_REFUSED_54(int, db__security_rolemap_get_info,
                     (db_handle * h, tbs_dbid_t, db_cursor**, qib_rolemap_info_t*, int))

void db__security_rolemap_free_data_80(qib_rolemap_info_t* info) {
    if (info->rolemap != nullptr) tbs_rolemap_acl_free(&info->rolemap);
}
void db__security_rolemap_free_data_54(qib_rolemap_info_t* info) {
    db__security_rolemap_free_data_80(info);
}

// ---- Effective ACLs ---------------------------------------------------------------------------------

tbs_dbid_t db__security_rolemap_get_eacl_80(db_handle* h, tbs_dbid_t rolemap) {
    return get_eacl_dbid_from_rolemap_dbid_80(h, rolemap);
}
DB_DEFINE_REFUSED_54(tbs_dbid_t, db__security_rolemap_get_eacl, (db_handle * h, tbs_dbid_t))

int db__security_effective_acl_get_info_whole_80(db_handle* h, tbs_dbid_t rolemap,
                                                 db_cursor** cursor, db_policy_info_t* info,
                                                 int /*unused*/,
                                                 const db_eacl_query_whole_t* query) {
    if (cursor != nullptr && *cursor != nullptr) db::refuse(h);
    *info = db_policy_info_t{};
    if (rolemap == 0) rolemap = db__obj_lookup_wk_obj_80(h, DB_WK_DEFAULT_ROLEMAP);
    db::eng e(h);
    eacl_rec eacl{};
    if (!find_eacl(e, rolemap, &eacl)) return DB_NO_SUCH_DBID;

    const credutl_whole_credentials_t* creds = query != nullptr ? query->credentials : nullptr;
    const bool by_kind = query != nullptr && query->mtype != nullptr;
    const bool by_mask = query != nullptr && query->mask != nullptr;
    // Directory elements share the entries of file elements.
    if (by_kind && *query->mtype == QIB_MTYPE_DIR_ELEM) *query->mtype = QIB_MTYPE_FILE_ELEM;
    const qib_mtype_t kind = by_kind ? *query->mtype : 0;
    const std::uint64_t mask = by_mask ? *query->mask : 0;
    // The principals that apply to the credentials: their user, primary
    // group and groups, and the owner entries (kept whether or not the
    // caller owns anything).
    std::vector<tbs_dbid_t> applies;
    if (creds != nullptr) {
        std::vector<principal_id> ids = {sid_principal_id(TBS_ACL_ID_KIND_USER, creds->user_sid),
                                         sid_principal_id(TBS_ACL_ID_KIND_GROUP, creds->group_sid),
                                         fixed_principal_id(TBS_ACL_ID_KIND_OWNER_USER),
                                         fixed_principal_id(TBS_ACL_ID_KIND_OWNER_GROUP)};
        for (std::int32_t i = 0; creds->groups != nullptr && i < creds->count; ++i)
            ids.push_back(sid_principal_id(TBS_ACL_ID_KIND_GROUP, creds->groups[i]));
        for (const principal_id& p : ids)
            if (tbs_dbid_t d = find_principal(h, p); d != 0) applies.push_back(d);
    }

    std::array<raw_acl, acl_slots> acls;
    const S::eff_acl_entry::entry_key_value start{eacl.dbid, kind, 0, mask};
    bool on =
        e.keyfind(S::eff_acl_entry::entry_key, &start) || e.keynext(S::eff_acl_entry::entry_key);
    for (; on; on = e.keynext(S::eff_acl_entry::entry_key)) {
        S::eff_acl_entry::entry_key_value v{};
        e.keyread(&v);
        if (v.eff_acl != eacl.dbid || (by_kind && v.obj_kind > kind)) break;
        if (by_kind && v.obj_kind != kind) continue;
        if (by_mask && v.mask != mask) continue;
        if (creds != nullptr &&
            std::find(applies.begin(), applies.end(), v.principal) == applies.end())
            continue;
        if (v.obj_kind < 0 || v.obj_kind > DB_ACL_KIND_MAX) DB_INTERNAL_ERROR();
        acls[static_cast<std::size_t>(v.obj_kind)].add(h, v.principal,
                                                       static_cast<std::uint32_t>(v.mask));
    }

    db_policy_info_t got{new_acl_array(acl_slots), 0};
    policy_info_guard guard{&got};
    for (qib_mtype_t k = 0; k < acl_slots; ++k) {
        if (acls[static_cast<std::size_t>(k)].size() == 0) continue;
        got.entries[got.count++] = {k, acls[static_cast<std::size_t>(k)].make()};
    }
    *info = got;
    guard.info = nullptr;
    return DB_OK;
}
DB_DEFINE_REFUSED_54(int, db__security_effective_acl_get_info_whole,
                     (db_handle * h, tbs_dbid_t, db_cursor**, db_policy_info_t*, int,
                      const db_eacl_query_whole_t*))

int db__security_effective_acl_get_info_80(db_handle* h, tbs_dbid_t rolemap, db_cursor** cursor,
                                           db_policy_info_t* info, int unused,
                                           const db_eacl_query_t* query) {
    if (query == nullptr || query->credentials == nullptr) {
        const db_eacl_query_whole_t all{nullptr, query != nullptr ? query->mtype : nullptr,
                                        query != nullptr ? query->mask : nullptr};
        return db__security_effective_acl_get_info_whole_80(h, rolemap, cursor, info, unused, &all);
    }
    const whole_credentials whole(h, query->credentials);
    const db_eacl_query_whole_t q{whole.get(), query->mtype, query->mask};
    return db__security_effective_acl_get_info_whole_80(h, rolemap, cursor, info, unused, &q);
}
DB_DEFINE_REFUSED_54(int, db__security_effective_acl_get_info,
                     (db_handle * h, tbs_dbid_t, db_cursor**, db_policy_info_t*, int,
                      const db_eacl_query_t*))

void db__security_effective_acl_free_data_80(db_policy_info_t* info) {
    db__security_policy_free_data_80(info);
}
void db__security_effective_acl_free_data_54(db_policy_info_t* info) {
    db__security_policy_free_data_80(info);
}

void db__security_rolemap_next_objs_80(db_handle* h, tbs_dbid_t eacl, qib_mtype_t mtype,
                                       db_cursor** cursor, int batch, tbs_dbid_t* out, int* count) {
    if (batch < 1) db::refuse(h);
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, 0);
        db_cursor_state<eacl_objs_walk>(*cursor) = {eacl, mtype, mtype, 0};
    }
    eacl_objs_walk& w = db_cursor_state<eacl_objs_walk>(*cursor);
    db::eng e(h);
    const S::object::rolemap_key_value k{w.eacl, w.last_mtype, w.last_dbid};
    e.keyfind(S::object::rolemap_key, &k);
    bool on = e.keynext(S::object::rolemap_key);
    *count = 0;
    while (*count < batch) {
        S::object::rolemap_key_value v{};
        if (on) e.keyread(&v);
        if (!on || v.rolemap_link != w.eacl || (w.filter != 0 && v.mtype != w.filter)) {
            db__cursor_close(h, cursor);
            return;
        }
        out[(*count)++] = v.dbid;
        w.last_mtype = v.mtype;
        w.last_dbid = v.dbid;
        on = e.keynext(S::object::rolemap_key);
    }
}
DB_DEFINE_REFUSED_54(void, db__security_rolemap_next_objs,
                     (db_handle * h, tbs_dbid_t, qib_mtype_t, db_cursor**, int, tbs_dbid_t*, int*))

// ---- Entries of the object layer ------------------------------------------------------------------------

namespace {

DB_REGISTER_OP(db::ext::security_policy_create_obj, db__security_policy_create_obj_80,
               db__security_policy_create_obj_54);
DB_REGISTER_OP(db::ext::security_policy_delete_obj, db__security_policy_delete_obj_80,
               db__security_policy_delete_obj_54);
DB_REGISTER_OP(db::ext::security_rolemap_create_obj, db__security_rolemap_create_obj_80,
               db__security_rolemap_create_obj_54);
DB_REGISTER_OP(db::ext::security_rolemap_delete_obj, db__security_rolemap_delete_obj_80,
               db__security_rolemap_delete_obj_54);

}  // namespace
