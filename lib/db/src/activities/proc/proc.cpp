// Process definitions: the definition, library, rule, accelerator and
// action records (schema 80: 75 to 79, schema 54: 57 to 61) and the XDR
// strings they keep.
#include "activities/proc/proc.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/frame/module.h"
#include "ks/xdrstg.h"
#include "objects/obj/obj.h"
#include "activities/proc/proc_util.h"
#include "access/settings/settings.h"
#include "activities/role/role.h"
#include "activities/state/state.h"
#include "access/user/user.h"

namespace db::proc {

namespace {

// XDR encode into a new shared string.
template <class S, class T>
db_strid_t encode(db_handle* h, bool_t (*f)(XDR*, T*), const T* rec, std::uint32_t first_size) {
    XDR x{};
    // The first size is only where the stream starts; the length stored below is the position
    // reached after encoding, not this size.
    if (xdrstg_create(&x, first_size, XDR_ENCODE) != 0) DB_INTERNAL_ERROR();
    struct destroy {
        XDR* x;
        ~destroy() { xdrstg_destroy(x); }
    } d{&x};
    // XDR filters take a non-const pointer because one function serves encoding, decoding and
    // freeing; when encoding, the record is only read, so the cast changes nothing in it.
    if (!f(&x, const_cast<T*>(rec))) DB_INTERNAL_ERROR();
    const u_int len = XDR_GETPOS(&x);
    // The bytes still lie in the stream's own buffer here. The guard destroys the stream only
    // after the store has returned its id, so the buffer must not be released earlier by hand.
    return db__str_store_str<S>(h, xdrstg_buffer(&x), static_cast<int>(len));
}

// XDR decode of a string into the caller's zeroed record.
template <class S, class T>
void decode(db_handle* h, db_strid_t id, bool_t (*f)(XDR*, T*), T* rec) {
    // Decoding allocates where a pointer in the record is null and writes through it where it is
    // not. Leftover bytes would therefore be taken for addresses. Zeroing also lets a half-decoded
    // record be freed.
    std::memset(rec, 0, sizeof(T));
    db_str_buf buf;
    int len = 0;
    db__str_get_str<S>(h, id, &buf.p, &len);
    XDR x{};
    // The stream reads directly from buf, so buf has to stay in scope until the filter has
    // finished.
    xdrstg_create_decode_buf(&x, buf.p, static_cast<std::uint32_t>(len));
    if (!f(&x, rec)) {
        // A filter can fail after it has allocated some strings or arrays; these are released
        // before the error is raised, so the caller gets no partly filled record to clean up.
        xdr_free(reinterpret_cast<xdrproc_t>(f), reinterpret_cast<char*>(rec));
        DB_INTERNAL_ERROR();
    }
}

// Whether the record has an XDR encoding at all (a union arm outside its
// type's cases has none), tried in a scratch stream before anything is
// written.
template <class T>
bool encodes(bool_t (*f)(XDR*, T*), const T* rec) {
    XDR x{};
    if (xdrstg_create(&x, 1024, XDR_ENCODE) != 0) DB_INTERNAL_ERROR();
    // Only the result of the filter counts; the bytes are dropped with the stream, and no database
    // call is made.
    const bool ok = f(&x, const_cast<T*>(rec)) != 0;
    xdrstg_destroy(&x);
    return ok;
}

// Frees what the record's pointers lead to, never the record itself, so it fits records on the
// stack, in vectors and in calloc blocks alike. Null is ignored.
template <class T>
void xdr_release(bool_t (*f)(XDR*, T*), T* rec) {
    if (rec != nullptr) xdr_free(reinterpret_cast<xdrproc_t>(f), reinterpret_cast<char*>(rec));
}

}  // namespace

// ---- Principal and state lists ---------------------------------------------------------------

template <class S>
void check_principals(db_handle* h, const qib_procdef_user_filter_t& f) {
    for (std::uint32_t i = 0; i < f.n; ++i) {
        // An oid without an object is refused here, as caller input. store_principals meets the
        // same case with an internal error, so this check has to run first.
        const tbs_dbid_t d = db__obj_oid_to_dbid<S>(h, &f.oids[i]);
        if (d == 0) db::refuse(h);
        const qib_mtype_t m = db__obj_get_obj_mtype<S>(h, d);
        // Only users and roles may be listed: store_principals treats whatever is not a role as a
        // user and takes a user reference on it.
        if (m != QIB_MTYPE_USER && m != QIB_MTYPE_ROLE) db::refuse(h);
    }
}

// Turns a user filter into a string of 4-byte dbids and takes one reference per entry, duplicates
// included. A role is marked with DB_ROLE_MEMBER_BIT: user 5 and role 9 become {5, 9 |
// DB_ROLE_MEMBER_BIT}, 8 bytes. An empty filter has string id 0. delete_principals is the exact
// reverse.
template <class S>
db_strid_t store_principals(db_handle* h, const qib_procdef_user_filter_t& f) {
    if (f.n == 0) return 0;
    std::vector<tbs_dbid_t> list(f.n);
    for (std::uint32_t i = 0; i < f.n; ++i) {
        const tbs_dbid_t d = db__obj_oid_to_dbid<S>(h, &f.oids[i]);
        if (d == 0) DB_INTERNAL_ERROR();
        if (db__obj_get_obj_mtype<S>(h, d) == QIB_MTYPE_ROLE) {
            db__role_add_ref<S>(h, d);
            list[i] = d | DB_ROLE_MEMBER_BIT;
        } else {
            db__user_add_ref<S>(h, d);
            list[i] = d;
        }
    }
    return db__str_store_unshared_str<S>(h, list.data(), static_cast<int>(f.n * 4));
}

// Returns the entries as stored, with the role bit still set; a caller must mask it off before
// using a role's dbid. String id 0 gives an empty list.
template <class S>
std::vector<tbs_dbid_t> read_principals(db_handle* h, db_strid_t id) {
    std::vector<tbs_dbid_t> v;
    if (id == 0) return v;
    db_str_buf buf;
    int len = 0;
    db__str_get_str<S>(h, id, &buf.p, &len);
    v.resize(static_cast<std::size_t>(len) / 4);
    std::memcpy(v.data(), buf.p, v.size() * 4);
    return v;
}

// Drops one reference per stored entry, by the role bit, and then the string. The list is read in
// full before the loop starts, so the string may go last. For id 0 there are no entries and no
// reference is touched.
template <class S>
void delete_principals(db_handle* h, db_strid_t id) {
    for (tbs_dbid_t d : read_principals<S>(h, id)) {
        if (d & DB_ROLE_MEMBER_BIT) {
            db__role_drop_ref<S>(h, d & ~DB_ROLE_MEMBER_BIT);
        } else {
            db__user_drop_ref<S>(h, d);
        }
    }
    db__str_delete_str<S>(h, id);
}

// Rebuilds the state list that store_rule split between the record and an overflow string. The
// count in the record gives the length: 3 states are 12 bytes, and whatever does not fit
// states_head comes from states_tail.
template <class S>
std::vector<tbs_dbid_t> read_states(db_handle* h, const typename S::rule::record& r) {
    std::vector<tbs_dbid_t> v;
    if (r.nstates <= 0) return v;
    db_str_buf buf;
    buf.p = db__str_get_ovf_str<S>(h, r.states_tail, r.nstates * 4, r.states_head,
                                   static_cast<int>(sizeof r.states_head));
    v.resize(static_cast<std::size_t>(r.nstates));
    std::memcpy(v.data(), buf.p, v.size() * 4);
    return v;
}

// ---- Look-ups --------------------------------------------------------------------------------

template <class S>
bool find_def(db::eng& e, const tbs_uuid_t* uuid) {
    // The key holds only a hash, and different uuids can share one, so each entry with this hash
    // is checked against the full uuid in its record. The scan starts at the lowest string id for
    // the hash and ends at the first entry with another hash. On success the definition is left as
    // the current record of e, which callers rely on.
    const std::uint32_t hash = tbs_uuid_to_hash32(uuid);
    const typename S::procdef::hash_key_value at{hash, 0};
    e.keyfind(S::procdef::hash_key, &at);
    while (e.keynext(S::procdef::hash_key)) {
        typename S::procdef::hash_key_value k{};
        e.keyread(&k);
        if (k.uuid_hash != hash) return false;
        tbs_uuid_t stored{};
        e.crread(S::procdef::uuid, &stored);
        if (tbs_uuid_eq(&stored, uuid)) return true;
    }
    return false;
}

// The templates are defined in this source file only, so both schemas are instantiated explicitly
// for callers in other translation units.
template bool find_def<db::schema80>(db::eng&, const tbs_uuid_t*);
template bool find_def<db::schema54>(db::eng&, const tbs_uuid_t*);
template std::vector<tbs_dbid_t> read_principals<db::schema80>(db_handle*, db_strid_t);
template std::vector<tbs_dbid_t> read_principals<db::schema54>(db_handle*, db_strid_t);
template std::vector<tbs_dbid_t> read_states<db::schema80>(db_handle*,
                                                           const db::schema80::rule::record&);
template std::vector<tbs_dbid_t> read_states<db::schema54>(db_handle*,
                                                           const db::schema54::rule::record&);

}  // namespace db::proc

using namespace db::proc;

// ---- String encodings --------------------------------------------------------------------------

template <class S>
db_strid_t db__proc_rule_to_strid(db_handle* h, const qib_procdef_rule_desc_t* rule) {
    // Encodes whatever the rule holds, actions included. store_rule therefore passes a copy
    // without them, since each action gets a string of its own.
    return encode<S>(h, xdr_qib_procdef_rule_desc_t, rule, 1024);
}
template <class S>
db_strid_t db__proc_action_to_strid(db_handle* h, const qib_procdef_action_t* action) {
    return encode<S>(h, xdr_qib_procdef_action_t, action, 1024);
}
// The whole record is encoded as given. db__process_set_procdef removes libraries and rules first,
// but leaves the states in, and db__process_delete_procdef later reads them back from this string.
template <class S>
db_strid_t db__proc_procdef_to_strid(db_handle* h, const qib_procdef_rec_t* def) {
    return encode<S>(h, xdr_qib_procdef_rec_t, def, XDRSTG_ENCODE_SIZE);
}
// The caller supplies the record, and its old content is overwritten with zeros, not freed.
// Release the result with db__proc_strid_to_rule_free.
template <class S>
void db__proc_strid_to_rule(db_handle* h, db_strid_t id, qib_procdef_rule_desc_t* rule) {
    decode<S>(h, id, xdr_qib_procdef_rule_desc_t, rule);
}
template <class S>
void db__proc_strid_to_action(db_handle* h, db_strid_t id, qib_procdef_action_t* action) {
    decode<S>(h, id, xdr_qib_procdef_action_t, action);
}
// Unlike the rule and action forms, this one allocates the record too, so the result must go to
// db__proc_strid_to_procdef_free, which frees both the content and the block.
template <class S>
void db__proc_strid_to_procdef(db_handle* h, db_strid_t id, qib_procdef_rec_t** def) {
    // The record is sized by the host's layout, not by a fixed 64 bytes.
    auto* rec = static_cast<qib_procdef_rec_t*>(std::calloc(1, sizeof(qib_procdef_rec_t)));
    if (rec == nullptr) DB_INTERNAL_ERROR();
    // Plain free is enough for this guard: a failed decode has already released the content, which
    // leaves just the block. *def is set only once decoding has succeeded.
    std::unique_ptr<qib_procdef_rec_t, decltype(&std::free)> hold(rec, &std::free);
    decode<S>(h, id, xdr_qib_procdef_rec_t, rec);
    *def = hold.release();
}
// Releases the content only; the struct stays with the caller.
void db__proc_strid_to_rule_free(qib_procdef_rule_desc_t* rule) {
    xdr_release(xdr_qib_procdef_rule_desc_t, rule);
}
void db__proc_strid_to_action_free(qib_procdef_action_t* action) {
    xdr_release(xdr_qib_procdef_action_t, action);
}
// The content goes first, because the pointers to it are inside the block freed afterwards.
void db__proc_strid_to_procdef_free(qib_procdef_rec_t* def) {
    if (def == nullptr) return;
    xdr_release(xdr_qib_procdef_rec_t, def);
    std::free(def);
}

// ---- Definitions ---------------------------------------------------------------------------------

namespace {

// Records the uuid in the first free process-instance slot of the
// project-repository instance record (schema 80), in the slot order the
// activities over the jov kinds read them by kind.
void populate_procdef_uuid_cache_80(db_handle* h, const tbs_uuid_t* uuid) {
    // The instance record has to be in place before the read below, which treats a missing one as
    // an internal error.
    db__qib_find_pqib_instance_80(h);
    using P = db::schema80::project_instance;
    db::eng e(h);
    if (!e.recfrst(P::rec)) DB_INTERNAL_ERROR();
    P::record r{};
    e.recread(&r);
    // The order of this array decides which slot is filled: with uuid_activity and uuid_folder
    // taken, the next definition goes to uuid_project. Changing the order changes which kind a
    // uuid is found under.
    tbs_uuid_t* order[] = {&r.uuid_activity, &r.uuid_folder,       &r.uuid_project,
                           &r.uuid_stream,   &r.uuid_spare,        &r.uuid_component,
                           &r.uuid_timeline, &r.uuid_legacy_folder};
    const tbs_uuid_t null_uuid{};
    for (tbs_uuid_t* slot : order) {
        // A null uuid marks a free slot. When all eight are taken the loop ends without a write,
        // and that is not an error.
        if (tbs_uuid_eq(slot, &null_uuid)) {
            *slot = *uuid;
            // The slot pointer leads into r, so writing back the whole record stores the new uuid
            // and keeps the other slots as read.
            e.recwrite(&r);
            return;
        }
    }
}

// Everything the definition names must exist before anything is written.
template <class S>
void check_definition(db_handle* h, const qib_procdef_rec_t* def) {
    // A declared state takes a reference on its state record.
    for (std::uint32_t i = 0; i < def->n_states; ++i) {
        // The object must exist and be a state, because db__process_set_procdef later calls
        // db__state_add_ref on each of these without checking again.
        const tbs_dbid_t d = db__obj_oid_to_dbid<S>(h, &def->states[i].oid);
        if (d == 0 || db__obj_get_obj_mtype<S>(h, d) != QIB_MTYPE_STATE) db::refuse(h);
    }
    // What the client hands over arrives decoded, but a caller in this
    // process can pass values no encoding has.
    qib_procdef_rec_t bare = *def;
    // The copy is shallow and is tested in the same form in which it will be stored. Clearing the
    // pointers in the copy leaves the caller's record alone, and nothing needs freeing.
    bare.n_libraries = 0;
    bare.libraries = nullptr;
    bare.n_rules = 0;
    bare.rules = nullptr;
    if (!encodes(xdr_qib_procdef_rec_t, &bare)) db::refuse(h);
    for (std::uint32_t k = 0; k < def->n_rules; ++k) {
        const qib_procdef_rule_desc_t& r = def->rules[k];
        // Here the rule is tested with its actions still attached, so one trial covers both the
        // rule string and the action strings that store_rule writes separately.
        if (!encodes(xdr_qib_procdef_rule_desc_t, &r)) db::refuse(h);
        // States in a rule's filter need only exist. No reference is taken on them, unlike the
        // states the definition declares.
        for (std::uint32_t i = 0; i < r.wac.states.n; ++i)
            if (db__obj_oid_to_dbid<S>(h, &r.wac.states.oids[i]) == 0) db::refuse(h);
        check_principals<S>(h, r.access.users);
        for (std::uint32_t m = 0; m < r.n_actions; ++m) check_principals<S>(h, r.actions[m].users);
    }
}

// Writes one rule: its record, one accelerator per operation pair, and one record per action.
// Accelerators hang on the rule by a set, while actions are tied to it by the definition's address
// and the rule index k. check_definition must have passed, as oids are resolved here without a
// refusal.
template <class S>
void store_rule(db_handle* h, DB_ADDR def_at, const tbs_uuid_t* uuid, std::uint32_t hash,
                std::uint32_t k, const qib_procdef_rule_desc_t& rule) {
    db::eng e(h);
    // The actions are left out of the rule string because each is stored in its own record;
    // read_rules joins them again.
    qib_procdef_rule_desc_t bare = rule;
    bare.n_actions = 0;
    bare.actions = nullptr;
    typename S::rule::record r{};
    r.procdef = def_at;
    r.uuid = *uuid;
    r.rule_str = db__proc_rule_to_strid<S>(h, &bare);
    const qib_procdef_state_filter_t& sf = rule.wac.states;
    std::vector<tbs_dbid_t> states(sf.n);
    for (std::uint32_t i = 0; i < sf.n; ++i) states[i] = db__obj_oid_to_dbid<S>(h, &sf.oids[i]);
    r.nstates = static_cast<std::int32_t>(sf.n);
    r.state_filter = sf.type;
    // As much of the list as fits goes into states_head and the rest into the overflow string.
    // Without states, both keep the zeros from the initialiser.
    if (sf.n > 0)
        r.states_tail =
            db__str_store_ovf_str<S>(h, states.data(), static_cast<int>(sf.n * 4), r.states_head,
                                     static_cast<int>(sizeof r.states_head));
    // An accelerator has room for one state. A filter of {7} gives 7, while {7, 9} and an empty
    // filter both give 0, so 0 does not mean that the rule has no state filter.
    const tbs_dbid_t only_state = sf.n == 1 ? states[0] : 0;
    r.users = store_principals<S>(h, rule.access.users);
    r.user_filter = rule.access.users.type;
    r.index = k;
    e.fillnew(S::rule::rec, &r);
    // Noted now, because each accelerator stored below becomes the current record in turn.
    const DB_ADDR rule_at = e.crget();
    const qib_procdef_op_filter_t& ops = rule.wac.ops;
    for (std::uint32_t i = 0; i < ops.n_ops; ++i) {
        const qib_procdef_op_pair_t& p = ops.ops[i];
        typename S::op_accel::record a{};
        a.uuid_hash = static_cast<std::int32_t>(hash);
        a.index = static_cast<std::int32_t>(k);
        a.state = only_state;
        a.cond_word = static_cast<std::int32_t>(rule.wac.value);
        a.op = p.op;
        // The pair is a union of an object type and an object class. The number alone does not
        // tell which it is, so is_mtype has to be stored with it.
        a.value = p.mtype.is_mtype ? p.mtype.u.mtype : static_cast<std::int32_t>(p.mtype.u.mclass);
        a.is_mtype = p.mtype.is_mtype ? 1 : 0;
        // The rule must be made current and set as owner again on every pass, or the new
        // accelerator would be connected with the wrong record current.
        e.crset(rule_at);
        e.setor(S::sets::rule_accels);
        e.fillnew(S::op_accel::rec, &a);
        e.connect(S::sets::rule_accels);
    }
    for (std::uint32_t m = 0; m < rule.n_actions; ++m) {
        const qib_procdef_action_t& act = rule.actions[m];
        typename S::action::record a{};
        a.procdef = def_at;
        a.action_str = db__proc_action_to_strid<S>(h, &act);
        a.users = store_principals<S>(h, act.users);
        // The pair (rule_index, index) places the action. read_rules expects index to run from 0
        // without gaps within each rule, which the loop counter guarantees.
        a.rule_index = static_cast<std::int32_t>(k);
        a.index = m;
        a.action_type = act.type;
        a.user_filter = act.users.type;
        e.fillnew(S::action::rec, &a);
    }
}

// Positions on the first entry of a compound key not below `at`; false at
// the end of the key.
bool seek(db::eng& e, long key, const void* at) {
    // On a miss, keynext moves on to the next higher entry. That entry may belong to another
    // definition, so callers must compare the leading key fields before using it.
    return e.keyfind(key, at) || e.keynext(key);
}

// The rules of the definition, each with its actions, in index order.
template <class S>
void read_rules(db_handle* h, DB_ADDR def_at, qib_procdef_rec_t* def) {
    db::eng e(h);
    std::vector<qib_procdef_rule_desc_t> rules;
    // Owns the decoded rules until they are handed to def, so an early exit frees their content.
    struct release {
        std::vector<qib_procdef_rule_desc_t>* v;
        ~release() {
            for (auto& r : *v) xdr_release(xdr_qib_procdef_rule_desc_t, &r);
        }
    } guard{&rules};
    for (std::uint32_t k = 0;; ++k) {
        // Every rule is sought afresh by its full key, because the action loop below uses the same
        // engine and moves its position.
        const typename S::rule::index_key_value at{static_cast<typename S::address>(def_at), k};
        if (!seek(e, S::rule::index_key, &at)) break;
        typename S::rule::index_key_value key{};
        e.keyread(&key);
        // The first entry of another definition marks the end. With 2 rules, the search for index
        // 2 lands there or runs off the key.
        if (key.procdef != def_at) break;
        if (key.index != k) DB_INTERNAL_ERROR();  // indexes run 0 to n-1
        typename S::rule::record r{};
        e.recread(&r);
        rules.emplace_back();
        db__proc_strid_to_rule<S>(h, r.rule_str, &rules.back());
        // Decoded actions not yet handed to their rule go with a failed read.
        struct actions {
            std::vector<qib_procdef_action_t> v;
            ~actions() {
                for (auto& a : v) xdr_release(xdr_qib_procdef_action_t, &a);
            }
        } acts;
        for (std::uint32_t m = 0;; ++m) {
            const typename S::action::index_key_value aat{static_cast<typename S::address>(def_at),
                                                          static_cast<std::int32_t>(k), m};
            if (!seek(e, S::action::index_key, &aat)) break;
            typename S::action::index_key_value ak{};
            e.keyread(&ak);
            // An entry of the next rule or of another definition ends this rule's actions; a rule
            // without actions stops here at m = 0.
            if (ak.procdef != def_at || ak.rule_index != static_cast<std::int32_t>(k)) break;
            if (ak.index != m) DB_INTERNAL_ERROR();
            typename S::action::record a{};
            e.recread(&a);
            acts.v.emplace_back();
            db__proc_strid_to_action<S>(h, a.action_str, &acts.v.back());
        }
        if (!acts.v.empty()) {
            // The array must come from calloc, since it becomes part of an XDR record and xdr_free
            // releases arrays with free.
            auto* block = static_cast<qib_procdef_action_t*>(
                std::calloc(acts.v.size(), sizeof(qib_procdef_action_t)));
            if (block == nullptr) DB_INTERNAL_ERROR();
            std::memcpy(block, acts.v.data(), acts.v.size() * sizeof(qib_procdef_action_t));
            rules.back().actions = block;
            rules.back().n_actions = static_cast<std::uint32_t>(acts.v.size());
            // The copy moved the inner pointers to the block, which the rule now owns. Clearing
            // the vector keeps the destructor of acts from freeing them a second time.
            acts.v.clear();
        }
    }
    // Without rules def is left alone: its string was stored with no rules, so the decoded count
    // is already 0.
    if (rules.empty()) return;
    auto* block = static_cast<qib_procdef_rule_desc_t*>(
        std::calloc(rules.size(), sizeof(qib_procdef_rule_desc_t)));
    if (block == nullptr) DB_INTERNAL_ERROR();
    std::memcpy(block, rules.data(), rules.size() * sizeof(qib_procdef_rule_desc_t));
    def->rules = block;
    def->n_rules = static_cast<std::uint32_t>(rules.size());
    // Same handover as for the actions: def owns the content now, so the guard must find an empty
    // vector.
    rules.clear();
}

// The libraries of the current definition record in set order.
template <class S>
std::vector<qib_procdef_subr_library_t> read_libraries(db_handle* h, DB_ADDR def_at,
                                                       const std::int32_t* kind) {
    db::eng e(h);
    e.crset(def_at);
    e.setor(S::sets::procdef_libraries);
    // The member count is compared with the number of records walked, so a broken set is reported
    // instead of returning a short list.
    const std::int32_t n = e.members(S::sets::procdef_libraries);
    // The names read so far go with a failed walk.
    struct names {
        std::vector<qib_procdef_subr_library_t> v;
        ~names() {
            for (auto& l : v) std::free(l.name);
        }
    } libs;
    std::int32_t seen = 0;
    for (bool on = e.findfm(S::sets::procdef_libraries); on;
         on = e.findnm(S::sets::procdef_libraries)) {
        ++seen;
        typename S::subr_library::record r{};
        e.recread(&r);
        // A null kind takes every library. The skip comes after the count on purpose: with 3
        // libraries and 1 of the kind, seen must still reach 3.
        if (kind != nullptr && r.lib_kind != *kind) continue;
        char* name = nullptr;
        if (r.name != 0) {
            db_str_buf b;
            db__str_get_ascii_str<S>(h, r.name, &b.p);
            // The name is copied to the C heap because its owners release it with free, directly
            // or through xdr_free.
            name = strdup(b.p);
            if (name == nullptr) DB_INTERNAL_ERROR();
        }
        libs.v.push_back({r.lib_kind, name});
    }
    if (seen != n) DB_INTERNAL_ERROR();
    // Leaves the vector in libs empty, so its destructor frees no names; from here on the caller
    // owns them.
    return std::exchange(libs.v, {});
}

// Address 0 stands for not found. On success the definition is also the current record, so callers
// can read it at once.
template <class S>
DB_ADDR find_def_or(db::eng& e, const tbs_uuid_t* uuid) {
    return find_def<S>(e, uuid) ? e.crget() : DB_ADDR{0};
}

}  // namespace

// Stores a new definition, never replacing one. All checks run before the first write, so a
// refusal leaves nothing behind. Then come the definition record, the state references, the
// libraries and the rules, the last two needing the address of the first.
template <class S>
void db__process_set_procdef(db_handle* h, const tbs_uuid_t* uuid, tbs_dbid_t version,
                             const qib_procdef_rec_t* def) {
    if (uuid == nullptr || def == nullptr) db::refuse(h);
    check_definition<S>(h, def);
    db::eng e(h);
    // A uuid stored twice comes from the client: refused before anything is
    // written, the server goes on.
    if (find_def<S>(e, uuid)) db::refuse(h);
    // The owner finds its definition through the owner key, so it may have
    // only one: a second one is the client's mistake, refused the same way.
    if (version != 0 && e.keyfind(S::procdef::version, &version)) db::refuse(h);
    if constexpr (S::schema == 80) populate_procdef_uuid_cache_80(h, uuid);
    const std::uint32_t hash = tbs_uuid_to_hash32(uuid);
    // Libraries and rules have records of their own, so the definition string is made without
    // them. The declared states stay in it.
    qib_procdef_rec_t bare = *def;
    bare.n_libraries = 0;
    bare.libraries = nullptr;
    bare.n_rules = 0;
    bare.rules = nullptr;
    typename S::procdef::record r{};
    r.uuid = *uuid;
    r.uuid_hash = hash;
    r.version = version;
    r.def = db__proc_procdef_to_strid<S>(h, &bare);
    r.first_word = static_cast<std::int32_t>(def->value1);
    // The owning version counts as the first reference; a definition stored without an owner
    // starts at 0.
    r.refcount = version != 0 ? 1 : 0;
    e.fillnew(S::procdef::rec, &r);
    // The owner key is entered by hand and only for a real owner. Definitions without one
    // therefore cannot be found through it and do not collide on version 0.
    if (version != 0) e.keystore(S::procdef::version);
    const DB_ADDR def_at = e.crget();
    // One reference per list entry, even if a state appears twice; deletion walks the same stored
    // list and drops the same number.
    for (std::uint32_t i = 0; i < def->n_states; ++i)
        db__state_add_ref<S>(h, db__obj_oid_to_dbid<S>(h, &def->states[i].oid));
    for (std::uint32_t i = 0; i < def->n_libraries; ++i) {
        const typename S::subr_library::record lib{
            def->libraries[i].kind, db__str_store_ascii_str<S>(h, def->libraries[i].name)};
        // The library stored on the previous pass is now the current record, so the definition is
        // made the set owner again each time.
        e.crset(def_at);
        e.setor(S::sets::procdef_libraries);
        e.fillnew(S::subr_library::rec, &lib);
        e.connect(S::sets::procdef_libraries);
    }
    for (std::uint32_t k = 0; k < def->n_rules; ++k)
        store_rule<S>(h, def_at, uuid, hash, k, def->rules[k]);
}

// Puts the definition together from its string, its library set and its rule and action records.
// The caller frees the result with the matching free function. If the uuid is unknown, neither
// output is written.
template <class S>
int db__process_get_procdef(db_handle* h, const tbs_uuid_t* uuid, tbs_dbid_t* version,
                            qib_procdef_rec_t** def) {
    db::eng e(h);
    const DB_ADDR def_at = find_def_or<S>(e, uuid);
    if (def_at == 0) return DB_NOT_FOUND;
    typename S::procdef::record r{};
    e.recread(&r);
    qib_procdef_rec_t* out = nullptr;
    db__proc_strid_to_procdef<S>(h, r.def, &out);
    // From here on the partly built definition is freed with everything attached to it if a later
    // step fails.
    std::unique_ptr<qib_procdef_rec_t, void (*)(qib_procdef_rec_t*)> hold(
        out, db__proc_strid_to_procdef_free);
    std::vector<qib_procdef_subr_library_t> libs = read_libraries<S>(h, def_at, nullptr);
    if (!libs.empty()) {
        out->libraries = static_cast<qib_procdef_subr_library_t*>(
            std::calloc(libs.size(), sizeof(qib_procdef_subr_library_t)));
        if (out->libraries == nullptr) DB_INTERNAL_ERROR();
        // Copies the name pointers, not the names; out owns them from now on, and the vector frees
        // only its own storage.
        std::memcpy(out->libraries, libs.data(), libs.size() * sizeof libs[0]);
        out->n_libraries = static_cast<std::uint32_t>(libs.size());
    }
    read_rules<S>(h, def_at, out);
    if (version != nullptr) *version = r.version;
    *def = hold.release();
    return DB_OK;
}

// The decoded record has the same layout in both schemas, so both functions share one release.
void db__process_free_procdef_80(qib_procdef_rec_t* def) {
    db__proc_strid_to_procdef_free(def);
}
void db__process_free_procdef_54(qib_procdef_rec_t* def) {
    db__proc_strid_to_procdef_free(def);
}

// Removes the definition with all that db__process_set_procdef wrote for it, and gives back its
// references. A null pointer or null uuid counts as done. The reference count is not consulted, so
// that decision rests with the caller.
template <class S>
int db__process_delete_procdef(db_handle* h, const tbs_uuid_t* uuid) {
    const tbs_uuid_t null_uuid{};
    if (uuid == nullptr || tbs_uuid_eq(uuid, &null_uuid)) return DB_OK;
    db::eng e(h);
    const DB_ADDR def_at = find_def_or<S>(e, uuid);
    if (def_at == 0) return DB_NOT_FOUND;
    // Libraries.
    for (;;) {
        // Deleting a member loses the current record, so each pass starts again from the
        // definition and takes the first library left, until the set is empty.
        e.crset(def_at);
        e.setor(S::sets::procdef_libraries);
        if (!e.findfm(S::sets::procdef_libraries)) break;
        typename S::subr_library::record lib{};
        // The record is read before it is deleted, because its string id is needed afterwards.
        e.recread(&lib);
        e.disdel();
        db__str_delete_str<S>(h, lib.name);
    }
    e.crset(def_at);
    typename S::procdef::record r{};
    e.recread(&r);
    // Rules and their accelerators, then the actions; their keys start with
    // the definition's address, so they go before the record.
    for (;;) {
        // Always seeks index 0: once a rule is deleted, the lowest one left comes up, so rules 0,
        // 1 and 2 are met on three passes and the fourth ends the loop.
        const typename S::rule::index_key_value at{static_cast<typename S::address>(def_at), 0};
        if (!seek(e, S::rule::index_key, &at)) break;
        typename S::rule::index_key_value k{};
        e.keyread(&k);
        if (k.procdef != def_at) break;
        const DB_ADDR rule_at = e.crget();
        typename S::rule::record rule{};
        e.recread(&rule);
        e.setor(S::sets::rule_accels);
        while (e.findfm(S::sets::rule_accels)) e.disdel();
        // The walk over the accelerators moved the current record, so the rule is selected again
        // before it is deleted.
        e.crset(rule_at);
        e.disdel();
        db__str_delete_str<S>(h, rule.rule_str);
        delete_principals<S>(h, rule.users);
        // Only the overflow part needs deleting; the head went with the record. No state
        // references are dropped, as store_rule took none for the filter.
        db__str_delete_str<S>(h, rule.states_tail);
    }
    for (;;) {
        // The two zeros are rule index and action index, so this finds the lowest action left
        // under any rule of the definition.
        const typename S::action::index_key_value at{static_cast<typename S::address>(def_at), 0,
                                                     0};
        if (!seek(e, S::action::index_key, &at)) break;
        typename S::action::index_key_value k{};
        e.keyread(&k);
        if (k.procdef != def_at) break;
        typename S::action::record a{};
        e.recread(&a);
        e.disdel();
        db__str_delete_str<S>(h, a.action_str);
        delete_principals<S>(h, a.users);
    }
    e.crset(def_at);
    e.disdel();
    // The declared states are known only from the definition string, so it is decoded before it is
    // deleted below. r was read earlier and still holds its id.
    qib_procdef_rec_t* stored = nullptr;
    db__proc_strid_to_procdef<S>(h, r.def, &stored);
    std::unique_ptr<qib_procdef_rec_t, void (*)(qib_procdef_rec_t*)> hold(
        stored, db__proc_strid_to_procdef_free);
    for (std::uint32_t i = 0; i < stored->n_states; ++i) {
        const tbs_dbid_t s = db__obj_oid_to_dbid<S>(h, &stored->states[i].oid);
        // The reference taken at storing should have kept the state, so a missing one is an
        // internal error and not a refusal.
        if (s == 0) DB_INTERNAL_ERROR();
        db__state_drop_ref<S>(h, s);
    }
    db__str_delete_str<S>(h, r.def);
    return DB_OK;
}

template <class S>
int db__process_add_procdef_ref(db_handle* h, const tbs_uuid_t* uuid) {
    db::eng e(h);
    // find_def leaves the definition current, which is what the field read and write below act on.
    if (!find_def<S>(e, uuid)) return DB_NOT_FOUND;
    std::int32_t n = 0;
    e.crread(S::procdef::refcount, &n);
    ++n;
    e.crwrite(S::procdef::refcount, &n);
    return DB_OK;
}

// Lowers the count and reports the new value; the definition itself is not deleted here even at
// the lowest count. A null uuid reports 0 and succeeds. If the uuid is unknown, *count is not
// written.
template <class S>
int db__process_rm_procdef_ref(db_handle* h, const tbs_uuid_t* uuid, int clear_version,
                               std::int32_t* count) {
    const tbs_uuid_t null_uuid{};
    if (uuid == nullptr || tbs_uuid_eq(uuid, &null_uuid)) {
        *count = 0;
        return DB_OK;
    }
    db::eng e(h);
    if (!find_def<S>(e, uuid)) return DB_NOT_FOUND;
    typename S::procdef::record r{};
    e.recread(&r);
    // Schema 80 never lets the count fall below 1; schema 54 counts down
    // to 0 and stays there.
    if constexpr (S::schema == 80) {
        // So 3 becomes 2, and 1 stays 1, but a stored 0 is raised to 1.
        r.refcount = r.refcount > 1 ? r.refcount - 1 : 1;
    } else {
        r.refcount = r.refcount > 0 ? r.refcount - 1 : 0;
    }
    if (clear_version && r.version != 0) {
        // The key entry is removed while the stored record still carries the old owner. With the
        // entry gone, db__process_set_procdef can accept a new definition for that version.
        e.keydel(S::procdef::version);
        r.version = 0;
    }
    e.recwrite(&r);
    *count = r.refcount;
    return DB_OK;
}

template <class S>
int db__process_get_procdef_ref_cnt(db_handle* h, const tbs_uuid_t* uuid, std::int32_t* count) {
    db::eng e(h);
    if (!find_def<S>(e, uuid)) return DB_NOT_FOUND;
    e.crread(S::procdef::refcount, count);
    return DB_OK;
}

// Stores the count as given, without the lower limits of db__process_rm_procdef_ref, and a count
// of 0 deletes nothing.
template <class S>
int db__process_set_procdef_ref_cnt(db_handle* h, const tbs_uuid_t* uuid, std::int32_t count) {
    db::eng e(h);
    if (!find_def<S>(e, uuid)) return DB_NOT_FOUND;
    e.crwrite(S::procdef::refcount, &count);
    return DB_OK;
}

// Finds only definitions that have an owner, as others are not in this key. There is no not-found
// result to test: a miss is handled inside find_dbid.
template <class S>
void db__process_get_procdef_ver_uuid(db_handle* h, tbs_dbid_t version, tbs_uuid_t* uuid) {
    db::eng e(h);
    e.find_dbid(S::procdef::version, version);
    e.crread(S::procdef::uuid, uuid);
}

template <class S>
int db__process_find_subr_libs(db_handle* h, const tbs_uuid_t* uuid, std::int32_t kind, int* count,
                               qib_procdef_subr_library_t** libs) {
    *count = 0;
    *libs = nullptr;
    db::eng e(h);
    const DB_ADDR def_at = find_def_or<S>(e, uuid);
    if (def_at == 0) return DB_NOT_FOUND;
    // Works without another crset because find_def_or left the definition current.
    e.setor(S::sets::procdef_libraries);
    const std::int32_t members = e.members(S::sets::procdef_libraries);
    std::vector<qib_procdef_subr_library_t> v = read_libraries<S>(h, def_at, &kind);
    // A definition without libraries succeeds with a null list. With 3 libraries and none of the
    // kind, the caller gets a block for 3 and a count of 0, which still has to be freed.
    if (members == 0) return DB_OK;
    // Room for every library, also when none is of the kind.
    auto* block = static_cast<qib_procdef_subr_library_t*>(
        std::calloc(static_cast<std::size_t>(members), sizeof(qib_procdef_subr_library_t)));
    if (block == nullptr) DB_INTERNAL_ERROR();
    // The name pointers move into the block, and the caller releases them with the free function
    // below.
    if (!v.empty()) std::memcpy(block, v.data(), v.size() * sizeof v[0]);
    *libs = block;
    *count = static_cast<int>(v.size());
    return DB_OK;
}

// The count must be the one returned with the list: names are freed up to it, and entries past it
// are zero. A null list is ignored.
void db__process_free_subr_libs_80(int count, qib_procdef_subr_library_t* libs) {
    if (libs == nullptr) return;
    for (int i = 0; i < count; ++i) std::free(libs[i].name);
    std::free(libs);
}
void db__process_free_subr_libs_54(int count, qib_procdef_subr_library_t* libs) {
    db__process_free_subr_libs_80(count, libs);
}

namespace {

// Scan state of the definition listing: the key position handed out last.
struct def_walk {
    // Hash and string id together form the key value, and the record address tells apart entries
    // that share it.
    std::uint32_t hash;
    db_strid_t def;
    DB_ADDR at;  // the record handed out last
};

}  // namespace

// Hands out the definitions in hash key order, up to batch per call, and keeps its place in the
// cursor between calls. versions may be null. A call that returns fewer than batch has reached the
// end and closes the cursor.
template <class S>
void db__process_next_procdef(db_handle* h, db_cursor** cursor, int batch, tbs_uuid_t* uuids,
                              tbs_dbid_t* versions, int* count) {
    *count = 0;
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, 0);
        // The lowest possible position, so the first call starts at the beginning of the key.
        db_cursor_state<def_walk>(*cursor) = {0, 0, 0};
    }
    def_walk& w = db_cursor_state<def_walk>(*cursor);
    db::eng e(h);
    // Two definitions of one hash and one body (the string store keeps equal
    // bodies once) share a key value: resume after the record, not the value.
    using key_value = typename S::procdef::hash_key_value;  // padded: compared by field
    const long key = S::procdef::hash_key;
    const key_value at{w.hash, w.def};
    bool on = true;
    // The last value is still in the key: step over the entries already handed out. If records 10,
    // 20 and 30 share the value and 20 was the last, the loop passes 10 and 20 and stops at 30.
    // This relies on equal values being ordered by address.
    if (e.keyfind(key, &at)) {
        for (;;) {
            key_value k{};
            e.keyread(&k);
            if (k.uuid_hash != at.uuid_hash || k.def != at.def || e.crget() > w.at) break;
            if (!(on = e.keynext(key))) break;
        }
    } else {
        // Either the first call or the last definition has been deleted since; the next higher
        // value is then the right place to go on.
        on = e.keynext(key);
    }
    // The count is tested before keynext, so the key does not move past an entry that no longer
    // fits the batch.
    for (; on && *count < batch; on = *count < batch && e.keynext(key)) {
        typename S::procdef::record r{};
        e.recread(&r);
        uuids[*count] = r.uuid;
        if (versions != nullptr) versions[*count] = r.version;
        ++*count;
        // Saved after each entry, so the cursor always names the last one handed out, whichever
        // way the loop ends.
        w = {r.uuid_hash, r.def, e.crget()};
    }
    // A full batch leaves the cursor open even if nothing follows: 4 definitions in batches of 2
    // take a third call, which returns 0 and closes it.
    if (*count < batch) db__cursor_close(h, cursor);
}

// The lines below create the per-schema entry points for the templates above, so a changed
// parameter list must be changed here as well. The free functions are not listed, being written
// out by hand for each schema.
#define DB_PROC_BUILDS(ret, name, params, args) DB_DEFINE_BUILDS(ret, name, params, args)
DB_PROC_BUILDS(db_strid_t, db__proc_rule_to_strid,
               (db_handle * h, const qib_procdef_rule_desc_t* rule), (h, rule))
DB_PROC_BUILDS(db_strid_t, db__proc_action_to_strid,
               (db_handle * h, const qib_procdef_action_t* action), (h, action))
DB_PROC_BUILDS(db_strid_t, db__proc_procdef_to_strid, (db_handle * h, const qib_procdef_rec_t* def),
               (h, def))
DB_PROC_BUILDS(void, db__proc_strid_to_rule,
               (db_handle * h, db_strid_t id, qib_procdef_rule_desc_t* rule), (h, id, rule))
DB_PROC_BUILDS(void, db__proc_strid_to_action,
               (db_handle * h, db_strid_t id, qib_procdef_action_t* action), (h, id, action))
DB_PROC_BUILDS(void, db__proc_strid_to_procdef,
               (db_handle * h, db_strid_t id, qib_procdef_rec_t** def), (h, id, def))
DB_PROC_BUILDS(void, db__process_set_procdef,
               (db_handle * h, const tbs_uuid_t* uuid, tbs_dbid_t version,
                const qib_procdef_rec_t* def),
               (h, uuid, version, def))
DB_PROC_BUILDS(int, db__process_get_procdef,
               (db_handle * h, const tbs_uuid_t* uuid, tbs_dbid_t* version,
                qib_procdef_rec_t** def),
               (h, uuid, version, def))
DB_PROC_BUILDS(int, db__process_delete_procdef, (db_handle * h, const tbs_uuid_t* uuid), (h, uuid))
DB_PROC_BUILDS(int, db__process_add_procdef_ref, (db_handle * h, const tbs_uuid_t* uuid), (h, uuid))
DB_PROC_BUILDS(int, db__process_rm_procdef_ref,
               (db_handle * h, const tbs_uuid_t* uuid, int clear_version, std::int32_t* count),
               (h, uuid, clear_version, count))
DB_PROC_BUILDS(int, db__process_get_procdef_ref_cnt,
               (db_handle * h, const tbs_uuid_t* uuid, std::int32_t* count), (h, uuid, count))
DB_PROC_BUILDS(int, db__process_set_procdef_ref_cnt,
               (db_handle * h, const tbs_uuid_t* uuid, std::int32_t count), (h, uuid, count))
DB_PROC_BUILDS(void, db__process_get_procdef_ver_uuid,
               (db_handle * h, tbs_dbid_t version, tbs_uuid_t* uuid), (h, version, uuid))
DB_PROC_BUILDS(int, db__process_find_subr_libs,
               (db_handle * h, const tbs_uuid_t* uuid, std::int32_t kind, int* count,
                qib_procdef_subr_library_t** libs),
               (h, uuid, kind, count, libs))
DB_PROC_BUILDS(void, db__process_next_procdef,
               (db_handle * h, db_cursor** cursor, int batch, tbs_uuid_t* uuids,
                tbs_dbid_t* versions, int* count),
               (h, cursor, batch, uuids, versions, count))
#undef DB_PROC_BUILDS
