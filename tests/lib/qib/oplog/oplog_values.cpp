// Values for the payload records: one routine per record, made from the
// record table, filling each field by its kind.
#include "oplog/oplog_values.h"

#include <cstdlib>
#include <cstring>

#include "../../ks/xdr_test_util.h"

namespace oplog_values {
namespace {

// Bundles the generator and the options so that every filler has the same shape, (pointer, ctx&),
// which the table macros below rely on. The generator is held by reference: each draw moves the
// one shared sequence on, so adding, removing or reordering a draw changes every later value for
// the same seed.
struct ctx {
    gen& g;
    const options& opt;
};

// Gives 0 to 3 items, so empty arrays turn up often and nested records stay small.
std::uint32_t count(ctx& c) {
    return c.g.below(4);
}

template <typename T>
T* alloc(std::size_t n) {
    // Zeroed memory matters: it ends texts and leaves pointers that are not yet filled null.
    // Asking for at least one item avoids calloc(0), whose result may be null or not.
    return static_cast<T*>(std::calloc(n == 0 ? 1 : n, sizeof(T)));
}

// n items made by f, none for 0 (as a decode leaves them).
template <typename T, typename F>
T* array(std::uint32_t n, F f) {
    if (n == 0) return nullptr;
    T* a = alloc<T>(n);
    for (std::uint32_t i = 0; i < n; ++i) f(&a[i]);
    return a;
}

// One zeroed item, then filled by f. It serves optional records, where a non-null pointer means
// present.
template <typename T, typename F>
T* make(F f) {
    T* p = alloc<T>(1);
    f(p);
    return p;
}

// ---- Field kinds -----------------------------------------------------------

char* new_text(ctx& c, bool may_be_absent = true, bool may_be_empty = true) {
    // One text in six is absent, but the draw happens only when both switches allow it. The same
    // seed therefore gives different payloads with absent_texts on and off.
    if (may_be_absent && c.opt.absent_texts && c.g.below(6) == 0) return nullptr;
    // Lengths run from 0 to 12, or from 1 to 13 when an empty text is not allowed; either range
    // meets every remainder modulo 4, and so every amount of XDR padding.
    const std::uint32_t len = (may_be_empty ? 0 : 1) + c.g.below(13);
    char* s = alloc<char>(len + 1);
    for (std::uint32_t i = 0; i < len; ++i) s[i] = static_cast<char>('a' + c.g.below(26));
    return s;
}

void fill_oid(tbs_oid_t* o, ctx& c) {
    // Views the id as its 16 raw bytes, whatever its members are, and spends one draw on each
    // byte.
    for (auto& b : reinterpret_cast<std::uint8_t(&)[16]>(*o))
        b = static_cast<std::uint8_t>(c.g.next());
}
void fill_uuid(tbs_uuid_t* u, ctx& c) {
    fill_oid(u, c);
}
void fill_text(char** t, ctx& c) {
    *t = new_text(c);
}
void fill_boolean(tbs_boolean_t* b, ctx& c) {
    *b = static_cast<tbs_boolean_t>(c.g.below(2));
}
void fill_int(std::int32_t* v, ctx& c) {
    *v = static_cast<std::int32_t>(c.g.next());
}
void fill_unsigned(std::uint32_t* v, ctx& c) {
    *v = c.g.next();
}
// An unsigned long of the records is held in 32 bits and travels as one word, so a single draw
// covers it.
void fill_ulong(std::uint32_t* v, ctx& c) {
    *v = c.g.next();
}
void fill_time(std::int32_t* v, ctx& c) {
    *v = static_cast<std::int32_t>(c.g.next());
}
void fill_timeval(tbs_timeval_t* t, ctx& c) {
    t->tv_sec = static_cast<std::int32_t>(c.g.next());
    // Microseconds stay within 0 to 999999, while the seconds above may be any 32-bit value,
    // negative ones included.
    t->tv_usec = static_cast<std::int32_t>(c.g.below(1000000));
}
void fill_fstat(tbs_fstat_t* f, ctx& c) {
    // Fills the status as a plain run of 32-bit words, which holds only while the record consists
    // of such fields.
    auto* w = reinterpret_cast<std::uint32_t*>(f);
    for (std::size_t i = 0; i < sizeof *f / 4; ++i) w[i] = c.g.next();
}
// The lengths the standard description lists: empty, a type only, four and
// thirty-two value bytes.
void fill_sid(credutl_sid_t* s, ctx& c) {
    // The length counts two bytes for the type plus the value bytes: 6 means a type and four value
    // bytes, 2 a type alone.
    static constexpr std::uint8_t lengths[] = {0, 2, 6, 34};
    std::memset(s, 0, sizeof *s);
    s->length = lengths[c.g.below(4)];
    // An empty sid keeps the zeroed type and value, since nothing but its length travels.
    if (s->length == 0) return;
    // Below 100 the type is positive as a signed byte too, so widening it to a word with its sign
    // does not change it.
    s->type = static_cast<std::uint8_t>(c.g.below(100));
    for (int i = 0; i < s->length - 2; ++i) s->value[i] = static_cast<std::uint8_t>(c.g.next());
}
void fill_fstat_db(tbs_fstat_db_t* f, ctx& c) {
    f->kind = c.g.below(6);
    f->mode = c.g.next();
    f->nlink = c.g.next();
    f->word4 = c.g.next();
    fill_sid(&f->owner, c);
    fill_sid(&f->group, c);
    // Two draws make up the 64-bit size, so its high word is exercised as well as its low one.
    f->size = static_cast<std::int64_t>((std::uint64_t{c.g.next()} << 32) | c.g.next());
    f->node = c.g.next();
    for (auto& t : f->times) fill_timeval(&t, c);
}

// ---- Enumerations, 32-bit values and records of the common types -----------

void fill_t(std::int32_t* v, ctx& c) {
    *v = static_cast<std::int32_t>(c.g.below(64)) - 8;
}
// Chosen by overload for unsigned 32-bit members and covers the full range. The signed overload
// above stays within -8 to 55, so enumerations also meet negative and unlisted values.
void fill_t(std::uint32_t* v, ctx& c) {
    *v = c.g.next();
}

void fill_t(qib_value_t* v, ctx& c) {
    // The kind is drawn from 1 to 5 and decides which union member is filled. The two must agree,
    // because the kind is all that tells a reader which member is live.
    v->kind = static_cast<qib_vtype_t>(1 + c.g.below(5));
    switch (v->kind) {
    case QIB_VTYPE_INT: v->v.i = static_cast<std::int32_t>(c.g.next()); break;
    // Dividing by 7 usually leaves a fraction that fills the low bits of the double, and the
    // result is always finite.
    case QIB_VTYPE_REAL: v->v.r = static_cast<double>(c.g.next()) / 7.0; break;
    case QIB_VTYPE_TIME: fill_timeval(&v->v.t, c); break;
    case QIB_VTYPE_STRING: v->v.s = new_text(c); break;
    default:
        // The count is stored before the array is built from it; 0 leaves the pointer null.
        v->v.o.count = c.g.below(6);
        v->v.o.bytes = array<tbs_byte_t>(
            v->v.o.count, [&](tbs_byte_t* b) { *b = static_cast<tbs_byte_t>(c.g.next()); });
        break;
    }
}

void fill_t(qib_attype_vinfo_t* v, ctx& c) {
    // Present half the time. Each call draws afresh, so the value and the low and high bounds are
    // present or absent independently.
    auto opt_value = [&]() -> qib_value_t* {
        if (c.g.below(2) == 0) return nullptr;
        return make<qib_value_t>([&](qib_value_t* x) { fill_t(x, c); });
    };
    v->n = static_cast<std::int32_t>(count(c));
    // This kind is drawn apart from the kinds inside the values, so they need not match.
    v->kind = static_cast<qib_vtype_t>(c.g.below(6));
    v->value = opt_value();
    v->low = opt_value();
    v->low_flag = static_cast<tbs_boolean_t>(c.g.below(2));
    v->high = opt_value();
    v->high_flag = static_cast<tbs_boolean_t>(c.g.below(2));
    v->values =
        array<qib_value_t>(static_cast<std::uint32_t>(v->n), [&](qib_value_t* x) { fill_t(x, c); });
}

void fill_t(qib_replica_info_v2_t* r, ctx& c) {
    r->name = new_text(c);
}
void fill_t(qib_replica_info_t* r, ctx& c) {
    r->name = new_text(c);
    fill_time(&r->time, c);
}

// The count is stored first and then sizes the oid array. Both the access part of a rule and its
// actions use this filter.
void fill_t(qib_procdef_user_filter_t* f, ctx& c) {
    f->type = static_cast<qib_procdef_user_filter_type_t>(c.g.below(4));
    f->n = count(c);
    f->oids = array<tbs_oid_t>(f->n, [&](tbs_oid_t* o) { fill_oid(o, c); });
}

void fill_t(qib_procdef_item_expr_cell_t* cell, ctx& c) {
    // The type selects the union member to fill; a type without a case of its own goes to the
    // default arm, so one member is filled for every draw.
    cell->type = static_cast<qib_procdef_item_cell_type_t>(c.g.below(6));
    switch (cell->type) {
    case QIB_PROCDEF_CELL_ITEM:
        cell->u.item.type = static_cast<qib_procdef_item_type_t>(c.g.below(9));
        cell->u.item.mtype = static_cast<qib_mtype_t>(c.g.below(50));
        cell->u.item.name = new_text(c);
        break;
    case QIB_PROCDEF_CELL_BOOL_OP: cell->u.bool_op = static_cast<std::int32_t>(c.g.below(3)); break;
    case QIB_PROCDEF_CELL_STRING: cell->u.text = new_text(c); break;
    case QIB_PROCDEF_CELL_MTYPE: cell->u.mtype = static_cast<qib_mtype_t>(c.g.below(50)); break;
    case QIB_PROCDEF_CELL_STRINGS:
        cell->u.strings.text1 = new_text(c);
        cell->u.strings.text2 = new_text(c);
        break;
    default:
        cell->u.orig_act.op = static_cast<std::int32_t>(c.g.below(20));
        cell->u.orig_act.flags = c.g.next();
        break;
    }
}

// Builds the whole nested definition. At every level the count is set before the array that reads
// it, and an inner array is made inside its item's lambda, so each item owns its own allocations.
void fill_t(qib_procdef_rec_t* p, ctx& c) {
    p->value1 = c.g.next();
    fill_uuid(&p->uuid, c);
    p->name = new_text(c);
    p->text = new_text(c);
    p->n_pvars = count(c);
    p->pvars = array<qib_procdef_pvar_decl_t>(p->n_pvars, [&](qib_procdef_pvar_decl_t* v) {
        v->name = new_text(c);
        v->type = static_cast<std::int32_t>(c.g.below(5));
        v->mtype = static_cast<qib_mtype_t>(c.g.below(50));
        v->text1 = new_text(c);
        v->text2 = new_text(c);
        v->value = c.g.next();
    });
    p->n_states = count(c);
    p->states = array<qib_procdef_state_decl_t>(p->n_states, [&](qib_procdef_state_decl_t* s) {
        s->name = new_text(c);
        fill_oid(&s->oid, c);
        s->value1 = c.g.next();
        s->value2 = c.g.next();
        s->n = count(c);
        s->oids = array<tbs_oid_t>(s->n, [&](tbs_oid_t* o) { fill_oid(o, c); });
    });
    p->value2 = c.g.next();
    p->n_libraries = count(c);
    p->libraries =
        array<qib_procdef_subr_library_t>(p->n_libraries, [&](qib_procdef_subr_library_t* l) {
            l->kind = static_cast<std::int32_t>(c.g.below(3));
            l->name = new_text(c);
        });
    // At most two rules, because each one carries operations, cells, states, users and actions,
    // which multiply quickly.
    p->n_rules = c.g.below(3);
    p->rules = array<qib_procdef_rule_desc_t>(p->n_rules, [&](qib_procdef_rule_desc_t* r) {
        r->name = new_text(c);
        r->text1 = new_text(c);
        r->text2 = new_text(c);
        r->wac.value = c.g.next();
        r->wac.ops.n_ops = count(c);
        r->wac.ops.ops =
            array<qib_procdef_op_pair_t>(r->wac.ops.n_ops, [&](qib_procdef_op_pair_t* o) {
                o->op = static_cast<std::int32_t>(c.g.below(40));
                o->mtype.is_mtype = static_cast<tbs_boolean_t>(c.g.below(2));
                // The flag does not choose the member written here: the value goes in through
                // mclass either way.
                o->mtype.u.mclass = c.g.below(50);
            });
        r->wac.ops.n_cells = count(c);
        r->wac.ops.cells = array<qib_procdef_item_expr_cell_t>(
            r->wac.ops.n_cells, [&](qib_procdef_item_expr_cell_t* x) { fill_t(x, c); });
        r->wac.states.type = static_cast<std::int32_t>(c.g.below(3));
        r->wac.states.n = count(c);
        r->wac.states.oids =
            array<tbs_oid_t>(r->wac.states.n, [&](tbs_oid_t* o) { fill_oid(o, c); });
        r->access.name = new_text(c);
        fill_t(&r->access.users, c);
        r->n_actions = count(c);
        r->actions = array<qib_procdef_action_t>(r->n_actions, [&](qib_procdef_action_t* a) {
            a->name = new_text(c);
            a->text = new_text(c);
            a->type = static_cast<std::int32_t>(c.g.below(4));
            fill_t(&a->users, c);
            a->exec = static_cast<std::int32_t>(c.g.below(3));
            a->command = new_text(c);
        });
    });
}

// ACLs and role maps are built from their wire forms through their own
// decoders, which make the records the way the ACL library keeps them.
void put(bytes* b, std::uint32_t w) {
    // Most significant byte first, as XDR orders a word: 0x0a0b0c0d becomes 0a 0b 0c 0d.
    for (int s = 24; s >= 0; s -= 8) b->push_back(static_cast<std::uint8_t>(w >> s));
}
void put_text(bytes* b, ctx& c) {
    // Identities need names: the ACL library refuses an empty role name.
    char* t = new_text(c, false, false);
    const std::size_t n = std::strlen(t);
    put(b, static_cast<std::uint32_t>(n));
    b->insert(b->end(), t, t + n);
    // Pads with zeros to a multiple of four: 5 characters get 3 bytes, and 8 get none because the
    // outer modulo turns 4 into 0.
    b->resize(b->size() + (4 - n % 4) % 4, 0);
    // The text was only a source for the bytes copied above, so it is released here and not by the
    // XDR free pass.
    std::free(t);
}
// An identity as an entry's encoder writes it: only a domain identity has
// its domain, only a role its name; the others travel absent.
void put_identity(bytes* b, ctx& c, tbs_acl_id_kind_t kind) {
    // The order on the wire is the kind, the domain text, the name text, then the sid. 0xFFFFFFFF
    // is length -1, the mark of an absent text.
    put(b, static_cast<std::uint32_t>(kind));
    if (kind == TBS_ACL_ID_KIND_DOMAIN)
        put_text(b, c);
    else
        put(b, 0xFFFFFFFFu);
    if (kind == TBS_ACL_ID_KIND_ROLE)
        put_text(b, c);
    else
        put(b, 0xFFFFFFFFu);
    credutl_sid_t sid;
    fill_sid(&sid, c);
    put(b, sid.length);
    // An empty sid has no type word. Going on would also make length - 2 negative in the lines
    // below.
    if (sid.length == 0) return;
    // The one-byte type travels as a sign-extended word.
    put(b, static_cast<std::uint32_t>(static_cast<std::int8_t>(sid.type)));
    b->insert(b->end(), sid.value, sid.value + sid.length - 2);
    // The lengths fill_sid draws leave 0, 4 or 32 value bytes, which need no padding; the step
    // counts once another length is added there.
    b->resize(b->size() + (4 - (sid.length - 2) % 4) % 4, 0);
}

template <typename T, typename R>
void decode_into(const bytes& wire, T* out, R routine) {
    // The bytes were built in this file, so a refusal means the builder and the decoder disagree
    // on the format. Aborting keeps a test from running on a half-made record.
    if (!xdr_test::decode(wire, [&](XDR* x) { return routine(x, out); })) std::abort();
}

void fill_t(tbs_sid_acl_h_t* acl, ctx& c) {
    static constexpr tbs_acl_id_kind_t kinds[] = {TBS_ACL_ID_KIND_USER, TBS_ACL_ID_KIND_GROUP,
                                                  TBS_ACL_ID_KIND_DOMAIN, TBS_ACL_ID_KIND_ROLE};
    bytes wire;
    const bool none = c.g.below(4) == 0;
    // The first word is 1 for no ACL and 0 when one follows, the reverse of the role map's flag
    // below.
    put(&wire, none ? 1 : 0);
    if (!none) {
        // Entries hold identities with absent texts, so with absent_texts off the ACL is present
        // but empty.
        const std::uint32_t n = c.opt.absent_texts ? count(c) : 0;
        put(&wire, n);
        for (std::uint32_t i = 0; i < n; ++i) {
            put_identity(&wire, c, kinds[c.g.below(4)]);
            // Ranges from 1 to TBS_ACL_PERM_STORABLE inclusive, so an entry never has an empty
            // permission word.
            put(&wire, 1 + c.g.below(TBS_ACL_PERM_STORABLE));
        }
    }
    decode_into(wire, acl, xdr_tbs_sid_acl_h_t);
}

void fill_t(tbs_rolemap_acl_h_t* map, ctx& c) {
    bytes wire;
    const bool present = c.g.below(4) != 0;
    put(&wire, present ? 1 : 0);
    if (present) {
        const std::uint32_t n = c.opt.absent_texts ? c.g.below(3) : 0;
        put(&wire, n);
        // The count goes out twice, once as the map's field and once as the array's own length,
        // and the two must agree. An empty map is thus the words 1, 0, 0.
        put(&wire, n);
        for (std::uint32_t i = 0; i < n; ++i) {
            put_identity(&wire, c, TBS_ACL_ID_KIND_ROLE);
            const std::uint32_t k = c.g.below(3);
            // Each binding repeats the pattern: the role, its user count twice, then that many
            // users.
            put(&wire, k);
            put(&wire, k);
            for (std::uint32_t j = 0; j < k; ++j) put_identity(&wire, c, TBS_ACL_ID_KIND_USER);
        }
    }
    decode_into(wire, map, xdr_tbs_rolemap_acl_h_t);
}

// ---- The table's records -------------------------------------------------------

#define QSUB(type) [[maybe_unused]] void fill_t(type##_t* r, ctx& c) {
#define QSUBEND(type) }
// Each record of the table becomes one more fill_t overload, with r and c as the names the field
// macros below expect.
#define QREC(name) void fill_t(qib_oplog_##name##_t* r, ctx& c) {
#define QEND(name) }
// Pastes the kind into a routine name, so QF(oid, m) calls fill_oid. A new kind in the table needs
// a fill_ routine here.
#define QF(kind, m) fill_##kind(&r->m, c);
// The member's own type picks the overload; the type argument is not used.
#define QT(type, m) fill_t(&r->m, c);
// Absent one time in three, otherwise a single allocated record.
#define QOPT(type, m)                                                                              \
    r->m = c.g.below(3) == 0 ? nullptr : make<type>([&](type* e) { fill_t(e, c); });
#define QN(m) r->m = static_cast<std::int32_t>(count(c));
#define QNU(m) r->m = count(c);
// Reads the count already stored in the record, so the table must list a count before its arrays;
// a count still zero would give a null array. Several arrays can name the same count, as the oids
// and texts of a derived-object checkin do.
#define QARR(kind, m, n)                                                                           \
    r->m = array<QIB_OPLOG_KIND_##kind>(static_cast<std::uint32_t>(r->n),                          \
                                        [&](QIB_OPLOG_KIND_##kind* e) { fill_##kind(e, c); });
#define QARR_T(type, m, n)                                                                         \
    r->m = array<type>(static_cast<std::uint32_t>(r->n), [&](type* e) { fill_t(e, c); });
// Plain int arrays take any 32-bit value, negative ones included.
#define QINTS(m, n)                                                                                \
    r->m = array<std::int32_t>(static_cast<std::uint32_t>(r->n),                                   \
                               [&](std::int32_t* e) { fill_int(e, c); });
#include "qib/oplog_records.inc"
#include "qib/oplog_undef.inc"

}  // namespace

void fill(qib_oplog_data_t* data, qib_oplog_op_t op, gen& g, const options& opt) {
    ctx c{g, opt};
    // Clears the whole union first, so that whatever the chosen arm leaves unset is zero and the
    // free pass meets no stray pointers.
    std::memset(static_cast<void*>(data), 0, sizeof *data);
    data->op = op;
    switch (op) {
// One case per code of the table. The arm's type selects the fill_t overload, so codes that share
// a record, such as the type removals, share its filler.
#define QOP(code, name, text, revision, arm)                                                       \
    case code:                                                                                     \
        fill_t(&data->u.arm, c);                                                                   \
        break;
#include "qib/oplog_ops.inc"
#undef QOP
    // A code without a record is a mistake in the calling test, and there is no payload to build
    // for it.
    default: std::abort();
    }
}

bool encode(qib_oplog_data_t* data, bytes* out) {
    return xdr_test::encode([&](XDR* x) { return xdr_qib_oplog_data_t(x, data); }, out, 1024);
}

bool decode(const bytes& in, qib_oplog_data_t* data, bool own_stream, u_int* used) {
    // The helper takes used before own_stream, the opposite of this function's own order.
    return xdr_test::decode(
        in, [&](XDR* x) { return xdr_qib_oplog_data_t(x, data); }, used, own_stream);
}

bool release(qib_oplog_data_t* data) {
    XDR x{};
    // Only the operation is set: a free pass walks the record and neither reads nor writes stream
    // bytes, so no buffer is attached.
    x.x_op = XDR_FREE;
    return xdr_qib_oplog_data_t(&x, data) != 0;
}

}  // namespace oplog_values
