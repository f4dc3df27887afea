// Plain-record copies of ACLs and role maps for stored records and dump
// files, and the folding of a SID ACL onto one user and one group.
#include <cstring>

#include "ks/stg.h"
#include "tbs/rolemap.h"
#include "tbs_acl_internal.h"

using namespace tbs_acl_detail;

namespace {

// The clearing matters to the copiers: pointers not yet filled stay null and counts stay 0, so a
// half-built record can go to the release functions.
template <typename T>
T* new_zeroed() {
    auto* p = static_cast<T*>(stg_malloc(sizeof(T)));
    if (p != nullptr) std::memset(p, 0, sizeof(T));
    return p;
}

// An array of exactly n cleared elements (capacity 0 for an empty source).
template <typename T>
T* new_array(std::uint32_t n) {
    // Callers read a null result as out of memory even when n is 0, so an empty source still has
    // to yield an array here.
    auto* a = static_cast<T*>(stg_array_create(STG_AREA_HEAP, sizeof(T), n));
    if (a != nullptr && n != 0) std::memset(a, 0, sizeof(T) * n);
    return a;
}

// The texts of an identity, owned by the copy: the shared empty text of a
// source becomes an empty text of the copy's own.
bool copy_texts(const char* domain, const char* name, char** d, char** n) {
    return dup(domain, d) && dup(name, n);
}

// Accepts a record whose copy stopped midway, since entries not reached are still all zero. The
// texts go first because they hang off the array.
void free_name_record(tbs_acl_pvt_t* rec) {
    for (std::uint32_t i = 0; rec->entries != nullptr && i < rec->count; ++i)
        tbs_acl_free_id(&rec->entries[i].id);
    stg_array_free(rec->entries);
    stg_free(rec);
}

// Deep copy of a name ACL; a null source gives a record with 0 entries. *out is written only on
// success, so a caller's pointer keeps its old value after a failure.
tbs_status_t copy_name(const tbs_acl_pvt_t* src, tbs_acl_pvt_t** out) {
    tbs_acl_pvt_t* rec = new_zeroed<tbs_acl_pvt_t>();
    if (rec == nullptr) return report_no_memory();
    const std::uint32_t n = src != nullptr ? src->count : 0;
    rec->entries = new_array<tbs_acl_entry_t>(n);
    if (rec->entries == nullptr) {
        stg_free(rec);
        return report_no_memory();
    }
    // Set before any entry is filled, so that free_name_record also visits the entry whose second
    // text could not be copied.
    rec->count = n;
    for (std::uint32_t i = 0; i < n; ++i) {
        const tbs_acl_entry_t& e = src->entries[i];
        tbs_acl_entry_t& d = rec->entries[i];
        d.mask = e.mask;
        d.id.kind = e.id.kind;
        if (!copy_texts(e.id.domain, e.id.name, &d.id.domain, &d.id.name)) {
            free_name_record(rec);
            return report_no_memory();
        }
    }
    *out = rec;
    return TBS_STATUS_OK;
}

// Copies the cooked entries of a SID ACL, with their texts and sids; the other fields of the
// record stay zero apart from count. A null source, or one with no cooked part, gives a cooked
// list of 0 entries.
tbs_status_t copy_sid(const tbs_acl_pvt_t* src, tbs_acl_pvt_t** out) {
    tbs_acl_pvt_t* rec = new_zeroed<tbs_acl_pvt_t>();
    if (rec == nullptr) return report_no_memory();
    const tbs_acl_cooked_info_t* from = src != nullptr ? src->cooked : nullptr;
    const std::uint32_t n = from != nullptr ? from->count : 0;
    rec->cooked = new_zeroed<tbs_acl_cooked_info_t>();
    // The second allocation runs only if the first succeeded, because its result is stored through
    // rec->cooked.
    if (rec->cooked == nullptr ||
        (rec->cooked->entries = new_array<tbs_acl_cooked_ent_t>(n)) == nullptr) {
        stg_free(rec->cooked);
        stg_free(rec);
        return report_no_memory();
    }
    // The outer count is taken from the source as it stands; the loop below and the release go by
    // cooked->count, which starts at 0 and grows with each entry.
    rec->count = src != nullptr ? src->count : 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const tbs_acl_cooked_ent_t& e = from->entries[i];
        tbs_acl_cooked_ent_t& d = rec->cooked->entries[i];
        d.mask = e.mask;
        d.id.kind = e.id.kind;
        d.id.sid = e.id.sid;
        const bool ok = copy_texts(e.id.domain, e.id.name, &d.id.domain, &d.id.name);
        ++rec->cooked->count;  // counted also when half copied, so the release finds it
        if (!ok) {
            tbs_acl_free_cooked_p(&rec->cooked);
            stg_free(rec);
            return report_no_memory();
        }
    }
    *out = rec;
    return TBS_STATUS_OK;
}

// Each binding owns its role texts and its id list, so these are released before the array that
// holds them. Bindings not yet reached by copy_bindings are all zero.
void free_bindings(tbs_rolemap_acl_pvt_t* rec) {
    for (std::uint32_t i = 0; rec->bindings != nullptr && i < rec->count; ++i)
        tbs_rolemap_acl_role_binding_free(&rec->bindings[i]);
    stg_array_free(rec->bindings);
    stg_free(rec);
}

// Copies role bindings two levels deep: the roles, and under each role its ids. As with the ACL
// copies, a null source gives 0 bindings and *out is set only on success.
tbs_status_t copy_bindings(const tbs_rolemap_acl_pvt_t* src, tbs_rolemap_acl_pvt_t** out) {
    tbs_rolemap_acl_pvt_t* rec = new_zeroed<tbs_rolemap_acl_pvt_t>();
    if (rec == nullptr) return report_no_memory();
    const std::uint32_t n = src != nullptr ? src->count : 0;
    rec->bindings = new_array<tbs_acl_role_binding_t>(n);
    if (rec->bindings == nullptr) {
        stg_free(rec);
        return report_no_memory();
    }
    rec->count = n;
    for (std::uint32_t i = 0; i < n; ++i) {
        const tbs_acl_role_binding_t& b = src->bindings[i];
        tbs_acl_role_binding_t& d = rec->bindings[i];
        d.role.kind = b.role.kind;  // the role's sid stays all zero
        bool ok = copy_texts(b.role.domain, b.role.name, &d.role.domain, &d.role.name);
        // If the role texts failed, no id array is made: d.ids stays null and d.count stays 0,
        // which is the state free_bindings then meets.
        if (ok) ok = (d.ids = new_array<tbs_sid_acl_id_t>(b.count)) != nullptr;
        for (std::uint32_t j = 0; ok && j < b.count; ++j) {
            d.ids[j].kind = b.ids[j].kind;
            d.ids[j].sid = b.ids[j].sid;
            ok = copy_texts(b.ids[j].domain, b.ids[j].name, &d.ids[j].domain, &d.ids[j].name);
            // Raised even when this id's texts failed, so the release covers it. With three ids
            // and a failure at j = 1, d.count is 2 and ids 0 and 1 are released.
            d.count = j + 1;
        }
        if (!ok) {
            free_bindings(rec);
            return report_no_memory();
        }
        d.count = b.count;
    }
    *out = rec;
    return TBS_STATUS_OK;
}

}  // namespace

// Handle and record are the same struct, so setting and getting are one deep copy in opposite
// directions. The caller keeps ownership of rec, and later changes to either side don't reach the
// other.
tbs_status_t tbs_acl_set_acl(tbs_acl_h_t* out, const tbs_acl_pvt_t* rec) {
    return copy_name(rec, out);
}
tbs_status_t tbs_acl_get_acl(tbs_acl_h_t acl, tbs_acl_pvt_t** out) {
    return copy_name(acl, out);
}

// The caller's pointer is cleared before the release, so a second call with the same variable does
// nothing.
void tbs_acl_free_acl(tbs_acl_pvt_t** rec) {
    if (rec == nullptr || *rec == nullptr) return;
    tbs_acl_pvt_t* r = *rec;
    *rec = nullptr;
    free_name_record(r);
}

tbs_status_t tbs_sid_acl_set_acl(tbs_sid_acl_h_t* out, const tbs_acl_pvt_t* rec) {
    return copy_sid(rec, out);
}
tbs_status_t tbs_sid_acl_get_acl(tbs_sid_acl_h_t acl, tbs_acl_pvt_t** out) {
    return copy_sid(acl, out);
}

// Needs its own release because the entries of this record sit under cooked, which
// tbs_acl_free_acl doesn't look at.
void tbs_sid_acl_free_acl(tbs_acl_pvt_t** rec) {
    if (rec == nullptr || *rec == nullptr) return;
    tbs_acl_pvt_t* r = *rec;
    *rec = nullptr;
    tbs_acl_free_cooked_p(&r->cooked);
    stg_free(r);
}

tbs_status_t tbs_rolemap_acl_set_bindings(tbs_rolemap_acl_h_t* out,
                                          const tbs_rolemap_acl_bindings_t* rec) {
    return copy_bindings(rec, out);
}
tbs_status_t tbs_rolemap_acl_get_bindings(tbs_rolemap_acl_h_t map,
                                          tbs_rolemap_acl_bindings_t** out) {
    return copy_bindings(map, out);
}

void tbs_rolemap_acl_bindings_free(tbs_rolemap_acl_bindings_t** rec) {
    if (rec == nullptr || *rec == nullptr) return;
    tbs_rolemap_acl_pvt_t* r = *rec;
    *rec = nullptr;
    free_bindings(r);
}

// Builds a new ACL in which the user entries become one entry for sids[0] and the group entries
// one for sids[1]; other kinds are carried over with their masks. User masks 0x1 and 0x4 end up as
// one entry with 0x5. The source entries are not changed.
tbs_status_t tbs_sid_acl_replace_sid_ids(tbs_sid_acl_h_t acl, const credutl_sid_t sids[2],
                                         tbs_sid_acl_h_t* out) {
    if (tbs_status_t st = tbs_sid_acl_create(out); st != 0) return st;
    tbs_acl_permission_set_t user_mask = 0, group_mask = 0;
    // Kept apart from the masks so that a user or group entry with mask 0 still counts as present,
    // while a source with no such entry gets none added.
    bool had_user = false, had_group = false;
    tbs_status_t st = TBS_STATUS_OK;
    const std::uint32_t n = tbs_sid_acl_num_entries(acl);
    for (std::uint32_t i = 0; i < n && st == 0; ++i) {
        const tbs_acl_cooked_ent_t& e = acl->cooked->entries[i];
        if (e.id.kind == TBS_ACL_ID_KIND_USER) {
            user_mask |= e.mask;
            had_user = true;
        } else if (e.id.kind == TBS_ACL_ID_KIND_GROUP) {
            group_mask |= e.mask;
            had_group = true;
        } else {
            tbs_sid_acl_id_t id = e.id;  // shallow: the check may blank fields
            st = tbs_sid_acl_set_entry(*out, &id, e.mask);
        }
    }
    // Folded entries can be set only after the loop, when the masks of all user and group entries
    // have been joined.
    if (st == 0 && had_user) {
        tbs_sid_acl_id_t u{TBS_ACL_ID_KIND_USER, tbs_acl_empty_text, tbs_acl_empty_text, sids[0]};
        st = tbs_sid_acl_set_entry(*out, &u, user_mask);
    }
    if (st == 0 && had_group) {
        tbs_sid_acl_id_t g{TBS_ACL_ID_KIND_GROUP, tbs_acl_empty_text, tbs_acl_empty_text, sids[1]};
        st = tbs_sid_acl_set_entry(*out, &g, group_mask);
    }
    // One exit for failures after the create: the partly filled ACL is released, so the caller
    // gets either a complete result or an error.
    if (st != 0) tbs_sid_acl_free(out);
    return st;
}
