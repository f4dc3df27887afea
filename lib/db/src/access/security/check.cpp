// The permission decision on an object under its effective ACL, and the
// access-log entry of a refusal.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/frame/ident.h"
#include "base/frame/module.h"
#include "engine/engine.h"
#include "engine/key.h"
#include "ks/credutl_client.h"
#include "ks/strutl.h"
#include "objects/obj/obj.h"
#include "access/settings/settings.h"
#include "access/security/principal.h"
#include "access/security/security.h"
#include "tbs/log.h"
#include "objects/wkobj/wkobj.h"

namespace {

using S = db::schema80;

struct op_name {
    int op;
    const char* name;
};
// The operation kinds the access log names.
constexpr op_name op_names[] = {
    {8, "lock"},         {9, "unlock"},       {10, "checkout"},   {11, "mkelem"},
    {12, "mkbranch"},    {13, "checkin"},     {14, "rmelem"},     {15, "rmbranch"},
    {19, "mklabel"},     {20, "mkattr"},      {21, "mkhlink"},    {22, "mktrigger"},
    {23, "rmlabel"},     {24, "rmattr"},      {25, "rmhlink"},    {26, "rmtrigger"},
    {30, "protect"},     {33, "mkslink"},     {49, "chmaster"},   {55, "rmslink"},
    {120, "protectqib"}, {121, "mktask"},     {122, "rmtask"},    {123, "mkpolicy"},
    {124, "rmpolicy"},   {125, "mkrolemap"},  {126, "rmrolemap"}, {130, "modpolicy"},
    {131, "modrolemap"}, {132, "write_info"},
};

bool exempt_from_log(int op) {
    return op == DB_OP_NONE || op == DB_OP_VISIBLE || op == DB_OP_READ || op == DB_OP_SEARCH_DIR ||
           op == DB_OP_READ_ROLEMAP;
}

// Buffers of the access-log entry.
constexpr std::size_t log_text_size = 1024;
constexpr int op_text_size = 256;

// The client's text as the entry quotes it: control characters,
// backslashes and double quotes escaped, so that no client can end the
// entry's line or its quoted field early; cut to fit the buffer.
void escape_client_text(const std::string& text, char* out, std::size_t size) {
    std::size_t n = 0;
    for (const unsigned char c : text) {
        char esc[5];
        std::size_t len = 2;
        switch (c) {
        case '\n': std::memcpy(esc, "\\n", 2); break;
        case '\r': std::memcpy(esc, "\\r", 2); break;
        case '\t': std::memcpy(esc, "\\t", 2); break;
        case '\\': std::memcpy(esc, "\\\\", 2); break;
        case '"': std::memcpy(esc, "\\\"", 2); break;
        default:
            if (c < 0x20 || c == 0x7f) {
                std::snprintf(esc, sizeof esc, "\\x%02x", c);
                len = 4;
            } else {
                esc[0] = static_cast<char>(c);
                len = 1;
            }
        }
        if (n + len >= size) break;
        std::memcpy(out + n, esc, len);
        n += len;
    }
    out[n] = '\0';
}

// An identifier that stands for a person or group: not nobody, not
// don't-care, of a length a record can have.
bool names_someone(const credutl_sid_t& sid) {
    return sid.type != CREDUTL_SID_TYPE_NOBODY && sid.type != CREDUTL_SID_TYPE_DONTCARE &&
           sid.length >= 2 && sid.length <= CREDUTL_SID_SIZE;
}

// The stored owner identifier equals the caller's, byte for byte over the
// stored length.  Nobody and don't-care never make a caller owner: an
// object stored with a nobody owner is owned by no caller.
bool same_owner(const credutl_sid_t& stored, const credutl_sid_t& caller) {
    return names_someone(stored) && names_someone(caller) &&
           std::memcmp(&stored, &caller, stored.length) == 0;
}

// The effective ACL that governs an object: its own, else the default role
// map's.  A default role map without an effective ACL is a database fault.
tbs_dbid_t governing_eacl(db_handle* h, std::uint32_t link) {
    if (link != 0) return link;
    tbs_dbid_t rolemap = db__obj_lookup_wk_obj_80(h, DB_WK_DEFAULT_ROLEMAP);
    db::eng e(h);
    e.run([&] { return dt_keyfind(S::eff_acl::rolemap, &rolemap, e.task(), CURR_DB); });
    tbs_dbid_t eacl = 0;
    e.crread(S::eff_acl::dbid, &eacl);
    return eacl;
}

// Whether the caller is the owner user and in the owner group of the object
// whose record the decision read.
void ownership(db_handle* h, const S::object::record& obj, const credutl_whole_credentials_t* creds,
               bool* owner_user, bool* owner_group) {
    *owner_user = *owner_group = false;
    if (obj.mtype == QIB_MTYPE_QIB) {
        // The repository's owner is the one of its settings.
        credutl_sid_credentials_t owner{};
        owner.user_sid = CREDUTL_SID_NOBODY;
        owner.group_sid = CREDUTL_SID_NOBODY;
        db__qib_get_qib_owner_80(h, &owner);
        *owner_user =
            names_someone(owner.user_sid) && credutl_has_user(&owner.user_sid, creds) != 0;
        *owner_group =
            names_someone(owner.group_sid) && credutl_has_group_whole(&owner.group_sid, creds) != 0;
        return;
    }
    tbs_fstat_db_t fs{};
    if (db__obj_record_fstat_db_80(h, obj, &fs) == 0) return;  // no file status: no owner
    *owner_user = same_owner(fs.owner, creds->user_sid);
    *owner_group = same_owner(fs.group, creds->group_sid);
    for (std::int32_t i = 0; !*owner_group && i < creds->count; ++i)
        *owner_group = same_owner(fs.group, creds->groups[i]);
}

// The object kind whose entries judge an object: directory elements are
// judged by the entries of file elements.
qib_mtype_t judged_kind(qib_mtype_t mtype) {
    return mtype == QIB_MTYPE_DIR_ELEM ? QIB_MTYPE_FILE_ELEM : mtype;
}

// A long list of further groups probes each of them for its entry under the
// object's kind: those entries, read once in key order, serve every group
// of the list from memory, so that each costs the principal look-up alone.
// Only the first entry of a principal, the one with the smallest mask,
// counts.  An entry read in key order costs about a third of a key look-up,
// so the read stops after three principals per listed group (no dearer than
// the look-ups it saves); a principal not among them is looked up in the key.
class kind_entries {
public:
    static constexpr std::int32_t min_groups = 4;  // shorter lists probe the key
    static constexpr std::size_t per_group = 3;

    kind_entries(db_handle* h, tbs_dbid_t eacl, qib_mtype_t obj_kind, std::int32_t groups) {
        const std::size_t limit = per_group * static_cast<std::size_t>(groups);
        const S::eff_acl_entry::entry_key_value start{eacl, obj_kind, 0, 0};
        db::eng e(h);
        bool on = e.keyfind(S::eff_acl_entry::entry_key, &start) ||
                  e.keynext(S::eff_acl_entry::entry_key);
        for (; on; on = e.keynext(S::eff_acl_entry::entry_key)) {
            S::eff_acl_entry::entry_key_value v{};
            e.keyread(&v);
            if (v.eff_acl != eacl || v.obj_kind != obj_kind) break;
            if (!first_.empty() && first_.back().principal == v.principal) continue;
            if (first_.size() == limit) {
                complete_ = false;
                break;
            }
            first_.push_back({v.principal, static_cast<std::uint32_t>(v.mask)});
        }
        std::sort(first_.begin(), first_.end(),
                  [](const entry& a, const entry& b) { return a.principal < b.principal; });
    }
    // The principal's mask: true with *mask when its entry was read, false
    // with *known when the kind has none for it (*known false: look it up).
    bool find(tbs_dbid_t principal, std::uint32_t* mask, bool* known) const {
        const auto at =
            std::lower_bound(first_.begin(), first_.end(), principal,
                             [](const entry& a, tbs_dbid_t p) { return a.principal < p; });
        if (at != first_.end() && at->principal == principal) {
            *mask = at->mask;
            return true;
        }
        *known = complete_;
        return false;
    }

private:
    struct entry {
        tbs_dbid_t principal;
        std::uint32_t mask;
    };
    std::vector<entry> first_;
    bool complete_ = true;
};

// The probes of one decision, in order; in check mode the first grant ends
// them.
class probes {
public:
    probes(db_handle* h, tbs_dbid_t eacl, qib_mtype_t mtype, std::uint32_t mask, bool collect)
        : h_(h), eacl_(eacl), mtype_(mtype), mask_(mask), collect_(collect) {}
    // True when the decision is made.
    bool probe(const principal_id& p) {
        if (add_and_check_permissions_for_object_80(h_, eacl_, mtype_, p.kind, p.bytes, p.length,
                                                    mask_, &acc_) != 0)
            granted_ = true;
        return granted_ && !collect_;
    }
    // The same for each group of a list, in order.
    bool probe_groups(const credutl_sid_t* groups, std::int32_t count) {
        if (count < kind_entries::min_groups) {
            for (std::int32_t i = 0; i < count; ++i)
                if (probe(sid_principal_id(TBS_ACL_ID_KIND_GROUP, groups[i]))) return true;
            return false;
        }
        const kind_entries entries(h_, eacl_, judged_kind(mtype_), count);
        for (std::int32_t i = 0; i < count; ++i) {
            const principal_id p = sid_principal_id(TBS_ACL_ID_KIND_GROUP, groups[i]);
            const tbs_dbid_t principal = find_principal_80(h_, p.kind, p.bytes, p.length);
            if (principal == 0) continue;
            std::uint32_t entry_mask = 0;
            bool known = true;
            if (entries.find(principal, &entry_mask, &known)) {
                if (tbs_acl_add_and_check_perms(mask_, entry_mask, &acc_) != 0) granted_ = true;
            } else if (!known &&
                       add_and_check_permissions_for_object_80(h_, eacl_, mtype_, p.kind, p.bytes,
                                                               p.length, mask_, &acc_) != 0) {
                granted_ = true;
            }
            if (granted_ && !collect_) return true;
        }
        return false;
    }
    bool granted() const { return granted_; }
    std::uint32_t accumulated() const { return acc_; }

private:
    db_handle* h_;
    tbs_dbid_t eacl_;
    qib_mtype_t mtype_;
    std::uint32_t mask_;
    bool collect_;
    bool granted_ = false;
    std::uint32_t acc_ = 0;
};

}  // namespace

int add_and_check_permissions_for_object_80(db_handle* h, tbs_dbid_t eacl, qib_mtype_t mtype,
                                            int kind, const void* bytes, int length,
                                            std::uint32_t mask, std::uint32_t* acc) {
    const qib_mtype_t obj_kind = judged_kind(mtype);
    const tbs_dbid_t principal = find_principal_80(h, kind, bytes, length);
    if (principal == 0) return 0;
    // Of the entries of one kind and principal only the first in key order,
    // the one with the smallest mask, counts.
    const S::eff_acl_entry::entry_key_value start{eacl, obj_kind, principal, 0};
    db::eng e(h);
    if (!e.keyfind(S::eff_acl_entry::entry_key, &start) && !e.keynext(S::eff_acl_entry::entry_key))
        return 0;
    S::eff_acl_entry::entry_key_value v{};
    e.keyread(&v);
    if (v.eff_acl != eacl || v.obj_kind != obj_kind || v.principal != principal) return 0;
    return tbs_acl_add_and_check_perms(mask, static_cast<std::uint32_t>(v.mask), acc);
}

char* qib_op_to_str_80(int op, char* buf, int size) {
    if (size <= 0) return buf;
    for (const op_name& n : op_names) {
        if (n.op == op) {
            strutl_cpy_buf(buf, n.name, static_cast<std::size_t>(size));
            return buf;
        }
    }
    strutl_snprintf(buf, static_cast<std::size_t>(size), "op_kind(%d)", op);
    return buf;
}

void print_acl_error_log_80(db_handle* h, tbs_dbid_t obj, int op) {
    if (exempt_from_log(op)) return;
    char client[log_text_size];
    escape_client_text(h->client_name, client, sizeof client);
    char storage[log_text_size];
    strutl_cpy_buf(storage, h->db_dir.c_str(), sizeof storage);
    if (char* slash = std::strrchr(storage, '/')) *slash = '\0';
    char op_text[op_text_size];
    qib_op_to_str_80(op, op_text, sizeof op_text);
    tbs_oid_t oid{};
    db__obj_dbid_to_oid_80(h, obj, &oid);
    char oid_text[TBS_UUID_STR_SIZE];
    tbs_oid_to_str(&oid, oid_text);
    // The host's access log belongs to root.  A failed switch is reported
    // by the switch; the entry is written all the same.
    db__ctrl_become_root(h);
    tbs_log_access_failure("libdb", &_db_db_msg_table, DB_MSG_PERMISSION_DENIED, oid_text, op_text,
                           storage, client);
    // Nothing may go on as root: without the owner's identity the call fails.
    if (db__ctrl_become_qib_owner(h) != 0) db__err_abort_call();
}

void check_acl_for_user_perm_80(db_handle* h, tbs_dbid_t obj, int op,
                                const credutl_whole_credentials_t* creds, int collect,
                                std::uint32_t mask, std::uint32_t* out_mask, int* verdict) {
    if (creds == nullptr || creds->count < 0 || (creds->count > 0 && creds->groups == nullptr))
        db::refuse(h);
    *verdict = 0;
    db::eng e(h);
    const S::object::record rec = db::read_record<S::object::record>(e, S::object::dbid, obj);
    probes p(h, governing_eacl(h, rec.rolemap_link), rec.mtype, mask, collect != 0);
    [&] {
        if (p.probe(fixed_principal_id(TBS_ACL_ID_KIND_EVERYONE))) return;
        bool owner_user = false, owner_group = false;
        ownership(h, rec, creds, &owner_user, &owner_group);
        if (owner_user && p.probe(fixed_principal_id(TBS_ACL_ID_KIND_OWNER_USER))) return;
        if (owner_group && p.probe(fixed_principal_id(TBS_ACL_ID_KIND_OWNER_GROUP))) return;
        if (p.probe(sid_principal_id(TBS_ACL_ID_KIND_USER, creds->user_sid))) return;
        if (p.probe(sid_principal_id(TBS_ACL_ID_KIND_GROUP, creds->group_sid))) return;
        p.probe_groups(creds->groups, creds->count);
    }();
    *verdict = p.granted() ? 1 : 0;
    if (collect != 0) *out_mask = p.accumulated();
    if (*verdict == 0) print_acl_error_log_80(h, obj, op);
}

// ---- The four checks --------------------------------------------------------------------------------

void db__obj_check_permission_whole_80(db_handle* h, tbs_dbid_t obj, int op,
                                       const credutl_whole_credentials_t* creds, int mask,
                                       int* verdict) {
    std::uint32_t unused = 0;
    check_acl_for_user_perm_80(h, obj, op, creds, 0, static_cast<std::uint32_t>(mask), &unused,
                               verdict);
}
DB_DEFINE_REFUSED_54(void, db__obj_check_permission_whole,
                     (db_handle * h, tbs_dbid_t, int, const credutl_whole_credentials_t*, int,
                      int*))

void db__obj_check_permission_80(db_handle* h, tbs_dbid_t obj, int op,
                                 const credutl_sid_credentials_t* creds, int mask, int* verdict) {
    const whole_credentials whole(h, creds);
    db__obj_check_permission_whole_80(h, obj, op, whole.get(), mask, verdict);
}
DB_DEFINE_REFUSED_54(void, db__obj_check_permission,
                     (db_handle * h, tbs_dbid_t, int, const credutl_sid_credentials_t*, int, int*))

void db__obj_get_permission_whole_80(db_handle* h, tbs_dbid_t obj,
                                     const credutl_whole_credentials_t* creds,
                                     std::uint32_t* mask) {
    int verdict = 0;
    *mask = 0;
    check_acl_for_user_perm_80(h, obj, DB_OP_READ, creds, 1, 0, mask, &verdict);
}
DB_DEFINE_REFUSED_54(void, db__obj_get_permission_whole,
                     (db_handle * h, tbs_dbid_t, const credutl_whole_credentials_t*,
                      std::uint32_t*))

void db__obj_get_permission_80(db_handle* h, tbs_dbid_t obj, const credutl_sid_credentials_t* creds,
                               std::uint32_t* mask) {
    const whole_credentials whole(h, creds);
    db__obj_get_permission_whole_80(h, obj, whole.get(), mask);
}
DB_DEFINE_REFUSED_54(void, db__obj_get_permission,
                     (db_handle * h, tbs_dbid_t, const credutl_sid_credentials_t*, std::uint32_t*))

// ---- Entries of the object layer ------------------------------------------------------------------------

namespace {

// The name of an operation kind for callers that keep no buffer.
const char* op_text_of(int op) {
    thread_local char buf[op_text_size];
    return qib_op_to_str_80(op, buf, sizeof buf);
}

DB_REGISTER_OP(db::ext::obj_check_permission, db__obj_check_permission_80,
               db__obj_check_permission_54);
DB_REGISTER_OP(db::ext::obj_check_permission_whole, db__obj_check_permission_whole_80,
               db__obj_check_permission_whole_54);
DB_REGISTER_SLOT(db::ext::qib_op_to_str, op_text_of);

}  // namespace
