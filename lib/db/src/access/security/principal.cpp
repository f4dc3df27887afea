// Principal records (record 10): each distinct identity of the policies,
// role maps and effective ACLs once, with a reference count.
#include <cstring>

#include "base/frame/module.h"
#include "ks/credutl_client.h"
#include "objects/obj/obj.h"
#include "access/security/principal.h"

namespace {

using S = db::schema80;

// Room for identity bytes compared without a heap copy.
constexpr int inline_compare = 256;

// Everyone is one principal, stored and found under the empty name.
constexpr char empty_name[] = "";

// Whether the stored string holds the bytes.
bool same_bytes(db_handle* h, db_strid_t stored, const void* bytes, int length) {
    if (length == 0) return true;
    if (length <= inline_compare) {
        char buf[inline_compare];
        int n = 0;
        db__str_get_str_no_alloc_80(h, stored, length, buf, &n);
        return n == length && std::memcmp(buf, bytes, static_cast<std::size_t>(length)) == 0;
    }
    char* copy = nullptr;
    int n = 0;
    db__str_get_str_80(h, stored, &copy, &n);
    const bool same =
        n == length && std::memcmp(copy, bytes, static_cast<std::size_t>(length)) == 0;
    db__str_free_str_80(&copy);
    return same;
}

std::int32_t hash_of(const void* bytes, int length) {
    return static_cast<std::int32_t>(db__misc_hash(bytes, length));
}

void everyone_as_empty_name(int kind, const void** bytes, int* length) {
    if (kind == TBS_ACL_ID_KIND_EVERYONE) {
        *bytes = empty_name;
        *length = 0;
    }
}

bool sid_length_ok(const credutl_sid_t& sid) {
    return sid.length >= 2 && sid.length <= CREDUTL_SID_SIZE;
}

// The ACL model keys a role by its text "Role:<name>" in 256 bytes when it
// computes an effective ACL; a role with a longer name could be stored but
// no effective ACL naming it could ever be built.
constexpr std::size_t role_name_max = 256 - sizeof("Role:");

}  // namespace

// ---- Identity keys -----------------------------------------------------------------------------

bool storable_principal_id(const tbs_sid_acl_id_t& id, principal_id* out) {
    switch (id.kind) {
    case TBS_ACL_ID_KIND_USER:
    case TBS_ACL_ID_KIND_GROUP:
        if (!sid_length_ok(id.sid)) return false;
        *out = {id.kind, &id.sid, id.sid.length};
        return true;
    case TBS_ACL_ID_KIND_EVERYONE:
    case TBS_ACL_ID_KIND_OWNER_USER:
    case TBS_ACL_ID_KIND_OWNER_GROUP: *out = fixed_principal_id(id.kind); return true;
    case TBS_ACL_ID_KIND_ROLE: {
        const char* name = id.name != nullptr ? id.name : empty_name;
        const std::size_t length = std::strlen(name);
        if (length > role_name_max) return false;
        *out = {id.kind, name, static_cast<int>(length)};
        return true;
    }
    default: return false;
    }
}

principal_id query_principal_id(const tbs_sid_acl_id_t& id) {
    principal_id p{};
    if (!storable_principal_id(id, &p)) p = {id.kind, nullptr, 0};
    return p;
}

principal_id sid_principal_id(tbs_acl_id_kind_t kind, const credutl_sid_t& sid) {
    if (!sid_length_ok(sid)) return {kind, nullptr, 0};
    return {kind, &sid, sid.length};
}

principal_id fixed_principal_id(tbs_acl_id_kind_t kind) {
    // Owner entries stand for whoever owns the object: one principal each,
    // under the nobody identifier, whatever identifier an entry carried.
    if (kind == TBS_ACL_ID_KIND_OWNER_USER || kind == TBS_ACL_ID_KIND_OWNER_GROUP)
        return {kind, &CREDUTL_SID_NOBODY, CREDUTL_SID_NOBODY.length};
    return {kind, empty_name, 0};
}

// ---- Principal records ---------------------------------------------------------------------------

tbs_dbid_t find_principal_80(db_handle* h, int kind, const void* bytes, int length) {
    everyone_as_empty_name(kind, &bytes, &length);
    if (bytes == nullptr) return 0;
    const std::int32_t hash = hash_of(bytes, length);
    const S::principal::kind_hash_key_value k{kind, hash, 0};
    db::eng e(h);
    // An exact hit has the kind and hash; past a miss the key entry tells,
    // without the record, whether the walk has left them (an identity that
    // no policy names costs no record read).
    bool exact = e.keyfind(S::principal::kind_hash_key, &k);
    for (bool on = exact || e.keynext(S::principal::kind_hash_key); on;
         on = e.keynext(S::principal::kind_hash_key), exact = false) {
        if (!exact) {
            S::principal::kind_hash_key_value v{};
            e.keyread(&v);
            if (v.id_kind != kind || v.hash != hash) return 0;
        }
        principal_rec rec{};
        e.recread(&rec);
        if (rec.id_kind != kind || rec.hash != hash) return 0;
        if (rec.length == length && same_bytes(h, rec.ident, bytes, length)) return rec.dbid;
    }
    return 0;
}

// Layout of a principal record (48 bytes): its dbid (unique key 10000, from
// the sequence of dbids that are no objects), identity kind, hash of the
// identity bytes, a reserved word 0 (the three form the compound key
// 10009), the string id of the identity bytes (0 when empty), a second
// string id (0 when created, released with the record), the length of the
// identity bytes, a reserved word 0 and the reference count.
tbs_dbid_t create_principal_80(db_handle* h, int kind, const void* bytes, int length) {
    everyone_as_empty_name(kind, &bytes, &length);
    principal_rec rec{};
    rec.dbid = db__misc_gen_dbid_80(h);
    rec.id_kind = kind;
    rec.hash = hash_of(bytes, length);
    rec.ident = db__str_store_str_80(h, bytes, length);
    rec.length = length;
    rec.refcount = 1;
    db::eng(h).fillnew(S::principal::rec, &rec);
    return rec.dbid;
}

tbs_dbid_t link_principal_80(db_handle* h, int kind, const void* bytes, int length) {
    const tbs_dbid_t found = find_principal_80(h, kind, bytes, length);
    if (found == 0) return create_principal_80(h, kind, bytes, length);
    db::eng e(h);
    db::rewrite_field<std::int32_t>(e, S::principal::dbid, found, S::principal::refcount,
                                    [](std::int32_t n) { return n + 1; });
    return found;
}

void unlink_principal_80(db_handle* h, tbs_dbid_t principal) {
    adjust_principal_refs_80(h, principal, -1);
}

void adjust_principal_refs_80(db_handle* h, tbs_dbid_t principal, std::int32_t delta) {
    if (delta == 0) return;
    db::eng e(h);
    if (!e.keyfind(S::principal::dbid, &principal)) return;
    principal_rec rec{};
    e.recread(&rec);
    if (delta < 0 &&
        static_cast<std::uint32_t>(rec.refcount) <= static_cast<std::uint32_t>(-delta)) {
        e.disdel();
        db__str_delete_str_80(h, rec.ident);
        db__str_delete_str_80(h, rec.second);
        return;
    }
    const std::int32_t count = rec.refcount + delta;
    e.crwrite(S::principal::refcount, &count);
}

void get_principal_by_dbid_80(db_handle* h, tbs_dbid_t principal, principal_rec* rec) {
    db::eng e(h);
    *rec = db::read_record<principal_rec>(e, S::principal::dbid, principal);
}

// ---- Identities read back ------------------------------------------------------------------------

void identity_of_principal(db_handle* h, tbs_dbid_t principal, tbs_sid_acl_id_t* id,
                           std::deque<std::string>* names) {
    principal_rec rec{};
    get_principal_by_dbid_80(h, principal, &rec);
    *id = tbs_sid_acl_id_t{};
    id->kind = rec.id_kind;
    id->domain = tbs_acl_empty_text;
    id->name = tbs_acl_empty_text;
    switch (rec.id_kind) {
    case TBS_ACL_ID_KIND_USER:
    case TBS_ACL_ID_KIND_GROUP:
    case TBS_ACL_ID_KIND_OWNER_USER:
    case TBS_ACL_ID_KIND_OWNER_GROUP: {
        int n = 0;
        db__str_get_str_no_alloc_80(h, rec.ident, CREDUTL_SID_SIZE, &id->sid, &n);
        break;
    }
    case TBS_ACL_ID_KIND_EVERYONE:
    case TBS_ACL_ID_KIND_ROLE: {
        id->sid = CREDUTL_SID_DONTCARE;
        char* text = nullptr;
        db__str_get_ascii_str_80(h, rec.ident, &text);
        names->emplace_back(text != nullptr ? text : "");
        db__str_free_str_80(&text);
        id->name = names->back().data();
        break;
    }
    default: DB_INTERNAL_ERROR();  // only storable kinds are ever stored
    }
}

void raw_acl::add(db_handle* h, tbs_dbid_t principal, std::uint32_t mask) {
    tbs_acl_cooked_ent_t& e = entries_.emplace_back();
    identity_of_principal(h, principal, &e.id, &names_);
    e.mask = mask;
}

tbs_sid_acl_h_t raw_acl::make() const {
    tbs_acl_cooked_info_t cooked{static_cast<std::uint32_t>(entries_.size()),
                                 const_cast<tbs_acl_cooked_ent_t*>(entries_.data())};
    // A SID ACL keeps no name entries: its entries are the cooked ones.
    const tbs_acl_pvt_t raw{0, nullptr, &cooked};
    tbs_sid_acl_h_t acl = nullptr;
    if (tbs_sid_acl_set_acl(&acl, &raw) != 0) DB_INTERNAL_ERROR();
    return acl;
}

// ---- Credentials --------------------------------------------------------------------------------

whole_credentials::whole_credentials(db_handle* h, const credutl_sid_credentials_t* creds) {
    if (creds == nullptr) db::refuse(h);
    if (credutl_interpret_client_sid_credentials(creds, &whole_) != 0) db__err_abort_call();
}

whole_credentials::~whole_credentials() {
    credutl_free_whole_credentials(&whole_);
}
