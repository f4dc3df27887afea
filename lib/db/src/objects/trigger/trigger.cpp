// Trigger-type records and attachments.
//
// Trigger-type record, schema 80 (57; 72 bytes): dbid @0 (unique key), the
// operation-kind set @4 (8 words), all flag @36, trigger kind @40, object
// kind @44, strids of the text list @48, of the restriction list @56 and of
// the action list @64.  Key (all flag, dbid).  Schema 54 (39; 56 bytes):
// dbid @0, a 4-word set @4, all flag @20, trigger kind @24, object kind
// @28, the three lists @32, @40, @48; the same key.  A new record is zero
// but its dbid.
//
// The lists are shared strings of the string store (0 for an empty list),
// their numbers in the host's byte order:
//   text list         8 bytes per text: the strid of the text, a shared string
//   restriction list  8 bytes per entry: int32 metatype, int32 dbid
//   action list       16 bytes per action: int32 action kind, 4 bytes 0,
//                     the strid of the action's text
// The record holds one reference on each list and on each text named in
// its lists.
//
// Attachment record (58 / 40; 12 bytes): object @0, trigger type @4,
// attachment kind @8.  Keys (object, kind, trigger type) and (trigger type,
// kind, object), both with duplicates.
#include "objects/trigger/trigger.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>

#include "base/core/key_seek.h"
#include "base/frame/module.h"
#include "ks/stg.h"
#include "objects/obj/obj.h"
#include "objects/obj/obj_steps.h"
#include "objects/objlist/objlist.h"

namespace {

template <class S>
using trtype_rec = typename S::trtype::record;

// Attachments removed per batch while a trigger type is deleted, and
// trigger types examined per batch by the candidate query.
constexpr int batch_size = 32;

constexpr std::uint32_t attach_tag = 0x58003;
constexpr std::uint32_t all_flag_tag = 0x57008;
constexpr std::uint32_t candidates_tag = 0x57001;

constexpr int text_entry = 8;
constexpr int restriction_entry = 8;
constexpr int action_entry_size = 16;

struct action_entry {
    std::int32_t kind;
    std::uint32_t unused;
    db_strid_t text;
};
static_assert(sizeof(action_entry) == action_entry_size);
static_assert(sizeof(qib_trtype_restriction_t) == restriction_entry);

struct attach_walk {
    tbs_dbid_t from;  // the object or the trigger type the walk lists for
    std::int32_t kind;
    tbs_dbid_t last;  // the last trigger type or object handed out, 0 at the start
    DB_ADDR dba;
};

struct all_flag_walk {
    tbs_dbid_t last;
    DB_ADDR dba;
};

struct candidates_walk {
    tbs_dbid_t obj;
    std::uint32_t opset[8];
    std::int32_t phase;  // 0 attached trigger types, 1 those with the all flag
};

// A block of the guarded heap, freed on every way out of a scope unless
// released.
class heap_block {
public:
    explicit heap_block(std::size_t size) {
        if (size > 0) {
            p_ = stg_malloc(static_cast<std::uint32_t>(size));
            if (p_ == nullptr) DB_INTERNAL_ERROR();
        }
    }
    ~heap_block() { stg_free(p_); }
    heap_block(const heap_block&) = delete;
    heap_block& operator=(const heap_block&) = delete;
    template <class T>
    T* as() const {
        return static_cast<T*>(p_);
    }
    void* release() {
        void* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    void* p_ = nullptr;
};

// Counts the caller may hand over: an array of count entries of the
// largest list entry must fit a string's int length.
bool valid_list(int count, const void* entries) {
    return count >= 0 && count <= INT_MAX / action_entry_size && (count == 0 || entries != nullptr);
}

template <class S>
trtype_rec<S> read_trtype(db::eng& e, tbs_dbid_t trtype) {
    return db::read_record<trtype_rec<S>>(e, S::trtype::dbid, trtype);
}

template <class S>
constexpr int stored_words = static_cast<int>(sizeof(trtype_rec<S>{}.opset) /
                                              sizeof(std::uint32_t));

// Frees what a partly filled information structure holds.
class info_guard {
public:
    explicit info_guard(qib_trtype_info_t* info) : info_(info) {}
    ~info_guard() {
        if (info_ != nullptr) db__trigger_free_info_80(info_);
    }
    info_guard(const info_guard&) = delete;
    info_guard& operator=(const info_guard&) = delete;
    void release() { info_ = nullptr; }

private:
    qib_trtype_info_t* info_;
};

// Removes one attachment; false when there is none.
template <class S>
bool remove_attachment(db::eng& e, tbs_dbid_t obj, tbs_dbid_t trtype, std::int32_t kind) {
    const typename S::trtype_attach::object_key_value at{obj, kind, trtype};
    if (!e.keyfind(S::trtype_attach::object_key, &at)) return false;
    e.disdel();
    return true;
}

// One batch of an attachment listing on the key (object or trigger type
// first, then the kind, then the other end).
template <class S, class Key>
void next_attached(db_handle* h, long key_field, tbs_dbid_t from, std::int32_t kind,
                   db_cursor** cursor, int n, tbs_dbid_t* out, int* count) {
    *count = 0;
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, attach_tag);
        db_cursor_state<attach_walk>(*cursor) = {from, kind, 0, 0};
    }
    attach_walk& w = db_cursor_state<attach_walk>(*cursor);
    db::eng e(h);
    const bool on = db::seek_after(e, key_field, Key{w.from, w.kind, w.last}, w.dba);
    db::walk_batch(h, e, key_field, on, cursor, n, count, [&] {
        Key k{};
        e.keyread(&k);
        const auto [first, entry_kind, other] = k;
        if (first != w.from || entry_kind != w.kind) return db::visit::stop;
        w.last = other;
        w.dba = e.crget();
        out[(*count)++] = other;
        return db::visit::take;
    });
}

// One batch of the trigger types with the all flag, in dbid order.
template <class S>
void next_all_flag(db_handle* h, db_cursor** cursor, int n, tbs_dbid_t* out, int* count) {
    *count = 0;
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, all_flag_tag);
        db_cursor_state<all_flag_walk>(*cursor) = {0, 0};
    }
    all_flag_walk& w = db_cursor_state<all_flag_walk>(*cursor);
    db::eng e(h);
    using key = typename S::trtype::all_key_value;
    const bool on = db::seek_after(e, S::trtype::all_key, key{1, w.last}, w.dba);
    db::walk_batch(h, e, S::trtype::all_key, on, cursor, n, count, [&] {
        key k{};
        e.keyread(&k);
        if (k.all != 1) return db::visit::stop;
        w.last = k.dbid;
        w.dba = e.crget();
        out[(*count)++] = k.dbid;
        return db::visit::take;
    });
}

// Whether the trigger type's stored set shares a bit with the set.
template <class S>
bool fires_for(db::eng& e, tbs_dbid_t trtype, const std::uint32_t* opset) {
    const trtype_rec<S> rec = read_trtype<S>(e, trtype);
    for (int i = 0; i < stored_words<S>; ++i) {
        if ((rec.opset[i] & opset[i]) != 0) return true;
    }
    return false;
}

// The strids of a list string, entry by entry: visit(bytes of the entry).
template <class S, class Visit>
void for_each_entry(db_handle* h, db_strid_t list, int entry_size, Visit&& visit) {
    if (list == 0) return;
    db::str_buffer buf;
    int length = 0;
    db__str_get_str<S>(h, list, &buf.p, &length);
    for (int off = 0; off + entry_size <= length; off += entry_size) visit(buf.p + off);
}

db_strid_t strid_at(const char* p) {
    db_strid_t id = 0;
    std::memcpy(&id, p, sizeof id);
    return id;
}

}  // namespace

// ---- The record and its information --------------------------------------------------------

template <class S>
void db__trigger_create_obj(db_handle* h, tbs_dbid_t trtype) {
    trtype_rec<S> rec{};
    rec.dbid = trtype;
    db::eng(h).fillnew(S::trtype::rec, &rec);
}

template <class S>
void db__trigger_set_info(db_handle* h, tbs_dbid_t trtype, const qib_trtype_info_t* info) {
    if (!valid_list(info->n_names, info->names) || !valid_list(info->n_actions, info->actions) ||
        !valid_list(info->n_restrictions, info->restrictions))
        db::refuse(h);
    db::eng e(h);
    read_trtype<S>(e, trtype);  // the dbid-miss path before anything changes
    delete_info<S>(h, trtype);

    trtype_rec<S> rec{};
    rec.dbid = trtype;
    rec.all = info->flag1;
    rec.tr_kind = info->kind;
    rec.obj_kind = info->obj_kind;
    {
        heap_block texts(static_cast<std::size_t>(info->n_names) * text_entry);
        for (int i = 0; i < info->n_names; ++i) {
            const db_strid_t id = db__str_store_ascii_str<S>(h, info->names[i]);
            std::memcpy(texts.as<char>() + static_cast<std::size_t>(i) * text_entry, &id,
                        sizeof id);
        }
        rec.texts = db__str_store_str<S>(h, texts.as<char>(), info->n_names * text_entry);
    }
    // Schema 54 keeps the first four words.
    std::memcpy(rec.opset, info->ops.w, sizeof rec.opset);
    rec.restrictions =
        db__str_store_str<S>(h, info->restrictions, info->n_restrictions * restriction_entry);
    {
        heap_block actions(static_cast<std::size_t>(info->n_actions) * action_entry_size);
        for (int i = 0; i < info->n_actions; ++i) {
            const action_entry a{info->actions[i].kind, 0,
                                 db__str_store_ascii_str<S>(h, info->actions[i].text)};
            std::memcpy(actions.as<char>() + static_cast<std::size_t>(i) * action_entry_size, &a,
                        sizeof a);
        }
        rec.actions =
            db__str_store_str<S>(h, actions.as<char>(), info->n_actions * action_entry_size);
    }
    e.find_dbid(S::trtype::dbid, trtype);
    e.recwrite(&rec);
}

template <class S>
void db__trigger_get_info(db_handle* h, tbs_dbid_t trtype, qib_trtype_info_t* info) {
    db::eng e(h);
    const trtype_rec<S> rec = read_trtype<S>(e, trtype);
    qib_trtype_info_t out{};
    info_guard guard(&out);
    out.flag1 = rec.all;
    out.flag2 = 0;
    out.kind = rec.tr_kind;
    out.obj_kind = rec.obj_kind;
    // Schema 54 stores four words; the others read back 0.
    std::memcpy(out.ops.w, rec.opset, sizeof rec.opset);

    {
        db::str_buffer list;
        int length = 0;
        db__str_get_str<S>(h, rec.texts, &list.p, &length);
        const int n = length / text_entry;
        heap_block names(static_cast<std::size_t>(n) * sizeof(char*));
        out.names = static_cast<char**>(names.release());
        for (; out.n_names < n; ++out.n_names) {
            db__str_get_ascii_str<S>(
                h, strid_at(list.p + static_cast<std::size_t>(out.n_names) * text_entry),
                &out.names[out.n_names]);
        }
    }
    {
        db::str_buffer list;
        int length = 0;
        db__str_get_str<S>(h, rec.restrictions, &list.p, &length);
        // The array is the string's own buffer.
        if (length / restriction_entry > 0) {
            out.n_restrictions = length / restriction_entry;
            out.restrictions = reinterpret_cast<qib_trtype_restriction_t*>(list.p);
            list.p = nullptr;
        }
    }
    {
        db::str_buffer list;
        int length = 0;
        db__str_get_str<S>(h, rec.actions, &list.p, &length);
        const int n = length / action_entry_size;
        heap_block actions(static_cast<std::size_t>(n) * sizeof(qib_trtype_action_t));
        out.actions = static_cast<qib_trtype_action_t*>(actions.release());
        for (; out.n_actions < n; ++out.n_actions) {
            action_entry a{};
            std::memcpy(&a, list.p + static_cast<std::size_t>(out.n_actions) * action_entry_size,
                        sizeof a);
            qib_trtype_action_t& to = out.actions[out.n_actions];
            to.kind = a.kind;
            to.text = nullptr;
            db__str_get_ascii_str<S>(h, a.text, &to.text);
        }
    }
    guard.release();
    *info = out;
}

void db__trigger_free_info_80(qib_trtype_info_t* info) {
    for (int i = 0; i < info->n_names; ++i) db__str_free_str_80(&info->names[i]);
    stg_free(info->names);
    info->names = nullptr;
    info->n_names = 0;
    char* restrictions = reinterpret_cast<char*>(info->restrictions);
    db__str_free_str_80(&restrictions);
    info->restrictions = nullptr;
    info->n_restrictions = 0;
    for (int i = 0; i < info->n_actions; ++i) db__str_free_str_80(&info->actions[i].text);
    stg_free(info->actions);
    info->actions = nullptr;
    info->n_actions = 0;
}
void db__trigger_free_info_54(qib_trtype_info_t* info) {
    db__trigger_free_info_80(info);
}

template <class S>
void delete_info(db_handle* h, tbs_dbid_t trtype) {
    db::eng e(h);
    const trtype_rec<S> rec = read_trtype<S>(e, trtype);
    for_each_entry<S>(h, rec.texts, text_entry,
                      [&](const char* p) { db__str_delete_str<S>(h, strid_at(p)); });
    db__str_delete_str<S>(h, rec.texts);
    db__str_delete_str<S>(h, rec.restrictions);
    for_each_entry<S>(h, rec.actions, action_entry_size, [&](const char* p) {
        db__str_delete_str<S>(h, strid_at(p + offsetof(action_entry, text)));
    });
    db__str_delete_str<S>(h, rec.actions);
}

template <class S>
void db__trigger_delete_obj(db_handle* h, tbs_dbid_t trtype) {
    db::eng e(h);
    for (std::int32_t kind : {DB_TRIGGER_INHERITED, DB_TRIGGER_ATTACHED}) {
        db_scoped_cursor walk(h);
        do {
            tbs_dbid_t objs[batch_size];
            int count = 0;
            db__trigger_next_trtype_objs<S>(h, trtype, kind, &walk.c, batch_size, objs, &count);
            for (int i = 0; i < count; ++i) {
                if (!remove_attachment<S>(e, objs[i], trtype, kind)) DB_INTERNAL_ERROR();
            }
        } while (walk.c != nullptr);
    }
    delete_info<S>(h, trtype);
    e.find_dbid(S::trtype::dbid, trtype);
    e.disdel();
}

// ---- Attachments ------------------------------------------------------------------------------

template <class S>
void db__trigger_add_obj_trtype(db_handle* h, tbs_dbid_t obj, tbs_dbid_t trtype,
                                std::int32_t kind) {
    // Another kind would outlive its object: deletion removes kinds 0 and 1.
    if (kind != DB_TRIGGER_INHERITED && kind != DB_TRIGGER_ATTACHED) db::refuse(h);
    const typename S::trtype_attach::record rec{obj, trtype, kind};
    db::eng(h).fillnew(S::trtype_attach::rec, &rec);
}

template <class S>
void db__trigger_drop_obj_trtype(db_handle* h, tbs_dbid_t obj, tbs_dbid_t trtype,
                                 std::int32_t kind) {
    db::eng e(h);
    if (!remove_attachment<S>(e, obj, trtype, kind)) db::refuse(h);  // no such attachment
}

template <class S>
void db__trigger_next_obj_trtypes(db_handle* h, tbs_dbid_t obj, std::int32_t kind,
                                  db_cursor** cursor, int n, tbs_dbid_t* out, int* count) {
    next_attached<S, typename S::trtype_attach::object_key_value>(h, S::trtype_attach::object_key,
                                                                  obj, kind, cursor, n, out, count);
}

template <class S>
void db__trigger_next_trtype_objs(db_handle* h, tbs_dbid_t trtype, std::int32_t kind,
                                  db_cursor** cursor, int n, tbs_dbid_t* out, int* count) {
    next_attached<S, typename S::trtype_attach::trtype_key_value>(
        h, S::trtype_attach::trtype_key, trtype, kind, cursor, n, out, count);
}

template <class S>
void db__trigger_next_candidates(db_handle* h, tbs_dbid_t obj, const std::uint32_t* opset,
                                 db_cursor** cursor, int n, tbs_dbid_t* out, int* count) {
    *count = 0;
    db_scoped_cursor fresh(h);
    if (*cursor == nullptr) {
        fresh.c = db__cursor_create(h, candidates_tag);
        candidates_walk& w = db_cursor_state<candidates_walk>(fresh.c);
        w.obj = obj;
        std::memcpy(w.opset, opset, sizeof w.opset);
        w.phase = 0;
    }
    db_cursor* outer = *cursor != nullptr ? *cursor : fresh.c;
    candidates_walk& w = db_cursor_state<candidates_walk>(outer);
    db::eng e(h);
    while (*count < n) {
        tbs_dbid_t taken[batch_size];
        int got = 0;
        const int b = std::min(n - *count, batch_size);
        if (w.phase == 0) {
            db__trigger_next_obj_trtypes<S>(h, w.obj, DB_TRIGGER_ATTACHED, &outer->sub, b, taken,
                                            &got);
        } else if (w.phase == 1) {
            next_all_flag<S>(h, &outer->sub, b, taken, &got);
        } else {
            DB_INTERNAL_ERROR();
        }
        for (int i = 0; i < got; ++i) {
            if (fires_for<S>(e, taken[i], w.opset)) out[(*count)++] = taken[i];
        }
        if (outer->sub != nullptr) continue;
        if (w.phase == 0) {
            w.phase = 1;
            continue;
        }
        // The listing ended.
        if (fresh.c == nullptr) db__cursor_close(h, cursor);
        return;
    }
    if (fresh.c != nullptr) {
        *cursor = fresh.c;
        fresh.c = nullptr;
    }
}

template <class S>
void db__trigger_next_objs(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int n,
                           tbs_dbid_t* out, int* count) {
    db__obj_require_kind(h, cursor, mtype, QIB_MTYPE_TRIGGER_TYPE);
    db__obj_next_objs_util<S>(h, QIB_MTYPE_TRIGGER_TYPE, S::trtype::dbid, 0, cursor, n, out, count);
}

DB_DEFINE_BUILDS(void, db__trigger_create_obj, (db_handle * h, tbs_dbid_t trtype), (h, trtype))
DB_DEFINE_BUILDS(void, db__trigger_set_info,
                 (db_handle * h, tbs_dbid_t trtype, const qib_trtype_info_t* info),
                 (h, trtype, info))
DB_DEFINE_BUILDS(void, db__trigger_get_info,
                 (db_handle * h, tbs_dbid_t trtype, qib_trtype_info_t* info), (h, trtype, info))
DB_DEFINE_BUILDS(void, delete_info, (db_handle * h, tbs_dbid_t trtype), (h, trtype))
DB_DEFINE_BUILDS(void, db__trigger_delete_obj, (db_handle * h, tbs_dbid_t trtype), (h, trtype))
DB_DEFINE_BUILDS(void, db__trigger_add_obj_trtype,
                 (db_handle * h, tbs_dbid_t obj, tbs_dbid_t trtype, std::int32_t kind),
                 (h, obj, trtype, kind))
DB_DEFINE_BUILDS(void, db__trigger_drop_obj_trtype,
                 (db_handle * h, tbs_dbid_t obj, tbs_dbid_t trtype, std::int32_t kind),
                 (h, obj, trtype, kind))
DB_DEFINE_BUILDS(void, db__trigger_next_obj_trtypes,
                 (db_handle * h, tbs_dbid_t obj, std::int32_t kind, db_cursor** cursor, int n,
                  tbs_dbid_t* out, int* count),
                 (h, obj, kind, cursor, n, out, count))
DB_DEFINE_BUILDS(void, db__trigger_next_trtype_objs,
                 (db_handle * h, tbs_dbid_t trtype, std::int32_t kind, db_cursor** cursor, int n,
                  tbs_dbid_t* out, int* count),
                 (h, trtype, kind, cursor, n, out, count))
DB_DEFINE_BUILDS(void, db__trigger_next_candidates,
                 (db_handle * h, tbs_dbid_t obj, const std::uint32_t* opset, db_cursor** cursor,
                  int n, tbs_dbid_t* out, int* count),
                 (h, obj, opset, cursor, n, out, count))
DB_DEFINE_BUILDS(void, db__trigger_next_objs,
                 (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int n, tbs_dbid_t* out,
                  int* count),
                 (h, mtype, cursor, n, out, count))

namespace {

// The object-deletion steps take the attachment kind as int.
template <class S>
void next_obj_trtypes_step(db_handle* h, tbs_dbid_t obj, int kind, db_cursor** cursor, int n,
                           tbs_dbid_t* out, int* count) {
    db__trigger_next_obj_trtypes<S>(h, obj, kind, cursor, n, out, count);
}
template <class S>
void drop_obj_trtype_step(db_handle* h, tbs_dbid_t obj, tbs_dbid_t trtype, int kind) {
    db__trigger_drop_obj_trtype<S>(h, obj, trtype, kind);
}

}  // namespace

DB_REGISTER_OP(db::obj_step::trigger_next_obj_trtypes, next_obj_trtypes_step<db::schema80>,
               next_obj_trtypes_step<db::schema54>);
DB_REGISTER_OP(db::obj_step::trigger_drop_obj_trtype, drop_obj_trtype_step<db::schema80>,
               drop_obj_trtype_step<db::schema54>);
