// Which policies and role maps name an identity: walks from the identity's
// principal record through the entries and bindings that name it.
#include <cstring>
#include <unordered_set>
#include <vector>

#include "base/frame/module.h"
#include "ks/stg.h"
#include "objects/obj/obj.h"
#include "access/security/principal.h"
#include "access/security/security.h"

namespace {

using S = db::schema80;

// The candidates of one query in key order, each once, kept when the
// credentials hold the mask on it (with the filter).
class candidates {
public:
    // With filter 0 the credentials are dropped here, so creds_ being null is the single sign for
    // "keep every candidate" and mask_ is then never read.
    candidates(db_handle* h, const credutl_whole_credentials_t* creds, std::uint32_t mask,
               int filter)
        : h_(h), creds_(filter != 0 ? creds : nullptr), mask_(mask) {}

    void offer(tbs_dbid_t dbid) {
        // The dbid is marked as seen before the permission check, so a refused one is not checked
        // again when it turns up later. Unfiltered offers of 7, 9, 7 keep 7, 9, in the order of
        // first arrival.
        if (!seen_.insert(dbid).second) return;
        if (creds_ != nullptr && !allowed(dbid)) return;
        kept_.push_back(dbid);
    }

    // The array handed out (none when empty).
    void hand_out(tbs_dbid_t** out, int* count) const {
        *out = nullptr;
        *count = static_cast<int>(kept_.size());
        // An empty result ends here with a null array and count 0, so no zero-sized block is ever
        // requested.
        if (kept_.empty()) return;
        *out = static_cast<tbs_dbid_t*>(stg_malloc(sizeof(tbs_dbid_t) * kept_.size()));
        if (*out == nullptr) DB_INTERNAL_ERROR();
        std::memcpy(*out, kept_.data(), sizeof(tbs_dbid_t) * kept_.size());
    }

private:
    // A candidate whose object is gone is no failure: it is left out.
    bool allowed(tbs_dbid_t dbid) {
        // The lookup uses its own db::eng, not the one with which query is stepping through a key
        // at this moment.
        db::eng e(h_);
        if (!e.keyfind(S::object::dbid, &dbid)) return false;
        std::uint32_t unused = 0;
        int verdict = 0;
        // DB_OP_READ is one of the kinds exempt from the access log, so candidates dropped by the
        // filter leave no entries there.
        check_acl_for_user_perm_80(h_, dbid, DB_OP_READ, creds_, 0, mask_, &unused, &verdict);
        return verdict != 0;
    }

    db_handle* h_;
    // Borrowed, not owned: the credentials must outlive this object. Null turns the filter off.
    const credutl_whole_credentials_t* creds_;
    std::uint32_t mask_;
    // Holds refused and vanished candidates too, whereas kept_ has only those to be handed out.
    std::unordered_set<tbs_dbid_t> seen_;
    std::vector<tbs_dbid_t> kept_;
};

// The next record whose key field holds the principal, or false at the end.
bool next_naming(db::eng& e, long key_field, tbs_dbid_t principal, bool first) {
    // The first call must position the key with keyfind before keynext can advance it. keynext
    // does not stop at the principal's last entry, hence the comparison below: with keys 5, 5, 8
    // and principal 5, two calls return true and the third reads 8 and returns false.
    bool on = first ? e.keyfind(key_field, &principal) : e.keynext(key_field);
    if (!on) return false;
    tbs_dbid_t key = 0;
    e.keyread(&key);
    return key == principal;
}

void query(db_handle* h, const tbs_sid_acl_id_t& id, const credutl_whole_credentials_t* creds,
           std::uint32_t mask, int filter, bool rolemaps, tbs_dbid_t** out, int* count) {
    *out = nullptr;
    *count = 0;
    // Records refer to an identity by the dbid of its principal record, so the identity is
    // resolved once and the walks compare dbids only. Without a principal nothing can name it, and
    // the outputs stay null and 0.
    const tbs_dbid_t principal = find_principal(h, query_principal_id(id));
    if (principal == 0) return;
    candidates found(h, creds, mask, filter);
    db::eng e(h);
    if (!rolemaps) {
        // Policy ACL entries of the principal, up to their policy ACL.
        for (bool on = next_naming(e, S::policy_acl_entry::principal, principal, true); on;
             on = next_naming(e, S::policy_acl_entry::principal, principal, false)) {
            // Moves from the entry to the owning policy ACL, whose policy field is then read as
            // the current record. The loop relies on keynext continuing from the key position
            // although the current record has changed.
            e.findco(S::sets::policy_acl_entries);
            tbs_dbid_t policy = 0;
            e.crread(S::policy_acl::policy, &policy);
            // A policy has one ACL record per object kind, so a principal named for three kinds
            // offers the same policy three times; candidates keeps it once.
            found.offer(policy);
        }
    } else if (id.kind == TBS_ACL_ID_KIND_ROLE) {
        // Bindings of the role, up to their role map.
        for (bool on = next_naming(e, S::role_binding::role, principal, true); on;
             on = next_naming(e, S::role_binding::role, principal, false)) {
            // A binding is owned directly by its role map, so one step up is enough for a role.
            e.findco(S::sets::role_bindings);
            tbs_dbid_t rolemap = 0;
            e.crread(S::rolemap::dbid, &rolemap);
            found.offer(rolemap);
        }
    } else {
        // Bound identities, up to their binding and its role map.
        for (bool on = next_naming(e, S::bound_identity::principal, principal, true); on;
             on = next_naming(e, S::bound_identity::principal, principal, false)) {
            // The order matters: the first step makes the owning binding current, and only from
            // there can the second reach the role map.
            e.findco(S::sets::bound_identities);
            e.findco(S::sets::role_bindings);
            tbs_dbid_t rolemap = 0;
            e.crread(S::rolemap::dbid, &rolemap);
            // An identity bound to two roles of one role map arrives here twice with the same dbid
            // and is kept once.
            found.offer(rolemap);
        }
    }
    // The outputs are filled only after the whole walk, so they stay null and 0 until then.
    found.hand_out(out, count);
}

// The query with a client's identity credentials, converted for it.
void query_client(db_handle* h, const tbs_sid_acl_id_t& id, const credutl_sid_credentials_t* creds,
                  std::uint32_t mask, int filter, bool rolemaps, tbs_dbid_t** out, int* count) {
    // Without credentials there is nothing to convert, and query then returns the full list even
    // if the filter flag is set.
    if (creds == nullptr) {
        query(h, id, nullptr, mask, filter, rolemaps, out, count);
        return;
    }
    // Must stay in scope until query returns, because candidates keeps the raw pointer from
    // whole.get() for its checks.
    const whole_credentials whole(h, creds);
    query(h, id, whole.get(), mask, filter, rolemaps, out, count);
}

}  // namespace

// The four schema 80 entry points differ in two ways only: the flag that picks policies (false) or
// role maps (true), and whether the credentials come ready for query or pass through query_client
// first.
void db__security_principal_get_policies_whole_80(db_handle* h, tbs_sid_acl_id_t id,
                                                  const credutl_whole_credentials_t* creds,
                                                  std::uint32_t mask, int filter, tbs_dbid_t** out,
                                                  int* count) {
    query(h, id, creds, mask, filter, false, out, count);
}
// Schema 54 has no principal, entry or binding records to walk, so its build refuses instead of
// reporting an empty list.
DB_DEFINE_REFUSED_54(void, db__security_principal_get_policies_whole,
                     (db_handle * h, tbs_sid_acl_id_t, const credutl_whole_credentials_t*,
                      std::uint32_t, int, tbs_dbid_t**, int*))

void db__security_principal_get_rolemaps_whole_80(db_handle* h, tbs_sid_acl_id_t id,
                                                  const credutl_whole_credentials_t* creds,
                                                  std::uint32_t mask, int filter, tbs_dbid_t** out,
                                                  int* count) {
    query(h, id, creds, mask, filter, true, out, count);
}
DB_DEFINE_REFUSED_54(void, db__security_principal_get_rolemaps_whole,
                     (db_handle * h, tbs_sid_acl_id_t, const credutl_whole_credentials_t*,
                      std::uint32_t, int, tbs_dbid_t**, int*))

void db__security_principal_get_policies_80(db_handle* h, tbs_sid_acl_id_t id,
                                            const credutl_sid_credentials_t* creds,
                                            std::uint32_t mask, int filter, tbs_dbid_t** out,
                                            int* count) {
    query_client(h, id, creds, mask, filter, false, out, count);
}
DB_DEFINE_REFUSED_54(void, db__security_principal_get_policies,
                     (db_handle * h, tbs_sid_acl_id_t, const credutl_sid_credentials_t*,
                      std::uint32_t, int, tbs_dbid_t**, int*))

void db__security_principal_get_rolemaps_80(db_handle* h, tbs_sid_acl_id_t id,
                                            const credutl_sid_credentials_t* creds,
                                            std::uint32_t mask, int filter, tbs_dbid_t** out,
                                            int* count) {
    query_client(h, id, creds, mask, filter, true, out, count);
}
DB_DEFINE_REFUSED_54(void, db__security_principal_get_rolemaps,
                     (db_handle * h, tbs_sid_acl_id_t, const credutl_sid_credentials_t*,
                      std::uint32_t, int, tbs_dbid_t**, int*))

void db__security_principal_free_list_80(tbs_dbid_t* list) {
    // Pairs with the stg_malloc in hand_out; arrays from all four queries are released this way.
    stg_free(list);
}
// Unlike the schema 54 queries this one does not refuse, since it only frees memory and reads no
// record.
void db__security_principal_free_list_54(tbs_dbid_t* list) {
    stg_free(list);
}
