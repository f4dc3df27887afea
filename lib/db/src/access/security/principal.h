// Inside the access-control module: principal records, the identity forms
// they are stored and found under, the conversions of identities to and
// from them, and owners of the heap records of the ACL model.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/core/schema.h"
#include "ks/credutl_cred.h"
#include "tbs/acl.h"
#include "tbs/rolemap.h"
#include "tbs/types.h"

struct db_handle;

using principal_rec = db::schema80::principal::record;

// The bytes a principal is stored and found under.
struct principal_id {
    tbs_acl_id_kind_t kind;
    const void* bytes;  // null: no principal can match
    int length;
};

// The key of an identity given to be stored (an ACL entry or a binding):
// User and Group by their identifier, Owner-User and Owner-Group by the
// nobody identifier, Everyone by the empty name, Role by its name.  False
// for what cannot be stored: Domain, kinds outside 1..7, identifiers whose
// length byte is outside 2..34.
bool storable_principal_id(const tbs_sid_acl_id_t& id, principal_id* out);
// The key of an identity asked about: as above, but kinds that cannot be
// stored give a key under which no principal is found.
principal_id query_principal_id(const tbs_sid_acl_id_t& id);
// The key of a caller's identifier probed as User or Group; a malformed
// identifier matches nothing.
principal_id sid_principal_id(tbs_acl_id_kind_t kind, const credutl_sid_t& sid);
// The key of Everyone, Owner-User and Owner-Group.
principal_id fixed_principal_id(tbs_acl_id_kind_t kind);

// The principal's dbid, 0 when none (also for null identity bytes).
tbs_dbid_t find_principal_80(db_handle* h, int kind, const void* bytes, int length);
// A new principal with reference count 1.
tbs_dbid_t create_principal_80(db_handle* h, int kind, const void* bytes, int length);
// The found principal after one more reference, or a new one.
tbs_dbid_t link_principal_80(db_handle* h, int kind, const void* bytes, int length);
// One reference less; the last one deletes the record and its strings.  A
// dbid without a record changes nothing.
void unlink_principal_80(db_handle* h, tbs_dbid_t principal);
// The reference count moved by delta; a count brought to zero or below
// deletes the record as the last unlink does.
void adjust_principal_refs_80(db_handle* h, tbs_dbid_t principal, std::int32_t delta);
void get_principal_by_dbid_80(db_handle* h, tbs_dbid_t principal, principal_rec* rec);

inline tbs_dbid_t find_principal(db_handle* h, const principal_id& p) {
    return find_principal_80(h, p.kind, p.bytes, p.length);
}
inline tbs_dbid_t link_principal(db_handle* h, const principal_id& p) {
    return link_principal_80(h, p.kind, p.bytes, p.length);
}

// ACL entries read back from principal records, in the raw form of the ACL
// model ({count, cooked entries}), with texts of their own until the SID
// ACL is made from them.
class raw_acl {
public:
    // The principal's identity: User, Group, Owner-User and Owner-Group
    // with their identifier and no name, Everyone and Role with their name
    // and the don't-care identifier.  A stored kind that cannot be stored
    // is an internal error.
    void add(db_handle* h, tbs_dbid_t principal, std::uint32_t mask);
    std::size_t size() const { return entries_.size(); }
    // A new SID ACL holding copies of the entries.
    tbs_sid_acl_h_t make() const;

private:
    std::vector<tbs_acl_cooked_ent_t> entries_;
    std::deque<std::string> names_;
};

// The identity of a principal, its texts kept in names (which must outlive
// the identity).
void identity_of_principal(db_handle* h, tbs_dbid_t principal, tbs_sid_acl_id_t* id,
                           std::deque<std::string>* names);

// Owners of the heap records of the ACL model.
template <class T, void (*Free)(T**)>
class tbs_owned {
public:
    tbs_owned() = default;
    explicit tbs_owned(T* p) : p_(p) {}
    ~tbs_owned() {
        if (p_ != nullptr) Free(&p_);
    }
    tbs_owned(const tbs_owned&) = delete;
    tbs_owned& operator=(const tbs_owned&) = delete;
    T** out() { return &p_; }
    T* get() const { return p_; }
    T* release() {
        T* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    T* p_ = nullptr;
};
using owned_sid_acl = tbs_owned<tbs_acl_pvt_t, tbs_sid_acl_free>;
using owned_raw_acl = tbs_owned<tbs_acl_pvt_t, tbs_sid_acl_free_acl>;
using owned_rolemap = tbs_owned<tbs_rolemap_acl_pvt_t, tbs_rolemap_acl_free>;
using owned_bindings = tbs_owned<tbs_rolemap_acl_pvt_t, tbs_rolemap_acl_bindings_free>;

// One probe of the decision: the entry of the identity in the effective
// ACL for the object's kind ORed into *acc; 1 when *acc then covers the mask.
int add_and_check_permissions_for_object_80(db_handle* h, tbs_dbid_t eacl, qib_mtype_t mtype,
                                            int kind, const void* bytes, int length,
                                            std::uint32_t mask, std::uint32_t* acc);
// The access-log entry of a refusal, unless the operation kind is exempt.
void print_acl_error_log_80(db_handle* h, tbs_dbid_t obj, int op);
// The decision of the permission checks (collect: every probe runs and
// *out_mask gets the union of the masks found).
void check_acl_for_user_perm_80(db_handle* h, tbs_dbid_t obj, int op,
                                const credutl_whole_credentials_t* creds, int collect,
                                std::uint32_t mask, std::uint32_t* out_mask, int* verdict);

// Whole credentials of a client's identity credentials for a scope.
class whole_credentials {
public:
    whole_credentials(db_handle* h, const credutl_sid_credentials_t* creds);
    ~whole_credentials();
    whole_credentials(const whole_credentials&) = delete;
    whole_credentials& operator=(const whole_credentials&) = delete;
    const credutl_whole_credentials_t* get() const { return &whole_; }

private:
    credutl_whole_credentials_t whole_{};
};
