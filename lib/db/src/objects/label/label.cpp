// Label records.
//
// Record (schema 80: 50, schema 54: 32; 20 bytes): label type @0, element
// @4, branch @8, version @12, order key @16 (signed).  Keys: type key
// (label type, element, branch), unique, so a label type is on at most one
// version of a branch; order key (element, version, order), the order
// compared signed (0x80000000 lowest, 0x7fffffff highest).
#include "objects/label/label.h"

#include <climits>

#include "objects/branch/branch.h"
#include "base/core/cursor.h"
#include "base/core/engine_call.h"
#include "base/core/err.h"
#include "base/core/handle.h"
#include "base/core/key_seek.h"
#include "engine/dbstatus.h"
#include "engine/engine.h"
#include "engine/record.h"
#include "ks/imsg.h"
#include "ks/trace.h"
#include "base/sys/seq.h"
#include "objects/elem/elem.h"
#include "objects/obj/obj.h"
#include "objects/version/version.h"

namespace {

// Versions taken per scan while a label type's labels are removed.
constexpr int delete_batch = 32;
// Below this family feature level, without the label switch, order keys
// come from sequence counter 1.
constexpr std::int32_t ordered_keys_level = 9;

// The walks of the order key resume after the last entry's value and
// record address: labels of one version may share an order key (keys from
// the sequence counter and from the version's own keys can meet when the
// label switch differs between transactions).
struct ver_labels_walk {
    tbs_dbid_t elem;
    tbs_dbid_t version;
    std::int32_t order;  // the last order returned
    DB_ADDR dba;         // and its record's address; 0 before the first
};

enum class scope : std::int32_t { qib, elem, branch };

struct vers_walk {
    tbs_dbid_t label_type;
    scope within;
    int skip_checked_out;
    tbs_dbid_t elem;  // the restriction's element and branch
    tbs_dbid_t branch;
    tbs_dbid_t last_elem;  // the last (element, branch) examined
    tbs_dbid_t last_branch;
    int started;
};

struct elem_vers_walk {
    tbs_dbid_t elem;
    tbs_dbid_t version;  // the last (version, order) returned
    std::int32_t order;
    DB_ADDR dba;  // and its record's address; 0 before the first
};

unsigned hex(std::int32_t v) {
    return static_cast<unsigned>(v);
}

bool tracing() {
    return imsg_get_desired_verbosity() >= 4 && imsg_should_trace("libdb", 4);
}

// The order key of a new label of the version: one below the version's
// lowest key (-1 for the first); once the keys have reached 0x80000000,
// one below its lowest positive key (0x7fffffff for the first).
template <class S>
std::int32_t next_order(db::eng& e, tbs_dbid_t elem, tbs_dbid_t version) {
    const bool tr = tracing();
    auto trace = [&](int type, const char* format, auto... args) {
        if (tr) imsg_print(type, format, -1, args...);
    };
    using key = typename S::label::order_key_value;
    trace(IMSG_OK, "look for key: el %d v %d order %08x\n", elem, version, hex(INT_MIN));
    std::int32_t fallback = -1;
    key at{elem, version, INT_MIN};
    if (!e.keyfind(S::label::order_key, &at)) {
        trace(IMSG_OK, "no initial key @%08x (good)\n", hex(INT_MIN));
    } else {
        trace(IMSG_TRACE, "ver %d el %d : initial key %08x found, indicates underflow\n", version,
              elem, hex(INT_MIN));
        fallback = INT_MAX;
        trace(IMSG_TRACE, "look for key: el %d v %d order %08x\n", elem, version, hex(0));
        key revised{elem, version, 0};
        if (!e.keyfind(S::label::order_key, &revised))
            trace(IMSG_TRACE, "no revised initial key @%08x\n", hex(0));
    }
    if (!e.keynext(S::label::order_key)) {
        trace(IMSG_TRACE, "no more keys, using initial order %08x\n", hex(fallback));
        return fallback;
    }
    key k{};
    e.keyread(&k);
    trace(IMSG_TRACE, "next key: el %d v %d order %08x\n", k.elem, k.version, hex(k.order));
    if (k.elem != elem || k.version != version) {
        trace(IMSG_TRACE, "other keys, but not on this ver (%d, %d): use initial key order %08x\n",
              k.version, version, hex(fallback));
        return fallback;
    }
    const std::int32_t order = k.order - 1;
    trace(IMSG_OK, "new key: %08x\n", hex(order));
    return order;
}

}  // namespace

template <class S>
void db__label_apply_label(db_handle* h, tbs_dbid_t label_type, tbs_dbid_t version) {
    tbs_dbid_t elem = 0, branch = 0;
    db__ver_get_ver<S>(h, version, &elem, &branch, nullptr, nullptr, nullptr);
    // A version on no branch (or of no element) takes no label: the caller
    // asked for what cannot be, and nothing is written.
    if (elem == 0 || branch == 0) db::refuse(h);
    db::eng e(h);
    std::int32_t order = 0;
    if (h->label_switch == 0 && h->family_fl < ordered_keys_level) {
        order = -db__seq_gen_seq_num<S>(h, DB_SEQ_ORDER);
    } else {
        order = next_order<S>(e, elem, version);
    }
    const typename S::label::record rec{label_type, elem, branch, version, order};
    const int st =
        e.run([&] { return dt_fillnew(S::label::rec, &rec, e.task(), CURR_DB); }, {DBS_DUPLICATE});
    if (st != 0) {
        imsg_print(IMSG_ERROR, "dt_fillnew failed for label: %d version: %d key: @%08x\n", -1,
                   label_type, version, hex(order));
        db_status = st;
        db::engine_error(h);
    }
}

template <class S>
void db__label_remove_label(db_handle* h, tbs_dbid_t label_type, tbs_dbid_t version) {
    tbs_dbid_t elem = 0, branch = 0;
    db__ver_get_ver<S>(h, version, &elem, &branch, nullptr, nullptr, nullptr);
    db::eng e(h);
    typename S::label::type_key_value at{label_type, elem, branch};
    if (!e.keyfind(S::label::type_key, &at)) {
        db_status = DBS_NOTFOUND;
        db::engine_error(h);
    }
    e.disdel();
}

template <class S>
void db__label_next_ver_labels(db_handle* h, tbs_dbid_t version, db_cursor** cursor, int n,
                               tbs_dbid_t* out, int* count) {
    if (*cursor == nullptr) {
        tbs_dbid_t elem = 0;
        db__ver_get_ver<S>(h, version, &elem, nullptr, nullptr, nullptr, nullptr);
        *cursor = db__cursor_create(h, 0);
        db_cursor_state<ver_labels_walk>(*cursor) = {elem, version, INT_MIN, 0};
    }
    ver_labels_walk& walk = db_cursor_state<ver_labels_walk>(*cursor);
    *count = 0;
    if (n <= 0) return;
    db::eng e(h);
    // A label at exactly the lowest key is the first of the version.
    const typename S::label::order_key_value at{walk.elem, walk.version, walk.order};
    for (bool on = db::seek_after(e, S::label::order_key, at, walk.dba); on && *count < n;
         on = *count < n && e.keynext(S::label::order_key)) {
        typename S::label::order_key_value k{};
        e.keyread(&k);
        if (k.elem != walk.elem || k.version != walk.version) break;
        tbs_dbid_t label_type = 0;
        e.crread(S::label::label_type, &label_type);
        walk.order = k.order;
        walk.dba = e.crget();
        out[(*count)++] = label_type;
    }
    if (*count < n) db__cursor_close(h, cursor);
}

template <class S>
void db__label_next_vers(db_handle* h, tbs_dbid_t label_type, tbs_dbid_t restriction,
                         int skip_checked_out, db_cursor** cursor, int n, tbs_dbid_t* out,
                         int* count) {
    if (*cursor == nullptr) {
        vers_walk w{label_type, scope::qib, skip_checked_out, 0, 0, 0, 0, 0};
        if (restriction != 0) {
            const qib_mtype_t m = db__obj_get_obj_mtype<S>(h, restriction);
            if (db_mtype_is_elem(m)) {
                w.within = scope::elem;
                w.elem = restriction;
            } else if (m == QIB_MTYPE_BRANCH) {
                w.within = scope::branch;
                db__bra_get_bra<S>(h, restriction, &w.elem, nullptr, nullptr, nullptr);
                w.branch = restriction;
            } else {
                db::refuse(h);  // no element and no branch
            }
        }
        w.last_elem = w.elem;
        w.last_branch = w.branch;
        *cursor = db__cursor_create(h, 0);
        db_cursor_state<vers_walk>(*cursor) = w;
    }
    vers_walk& walk = db_cursor_state<vers_walk>(*cursor);
    *count = 0;
    if (n <= 0) return;
    db::eng e(h);
    typename S::label::type_key_value at{walk.label_type, walk.last_elem, walk.last_branch};
    // The one label of a branch restriction is where the walk starts.
    bool on_entry = e.keyfind(S::label::type_key, &at) && !walk.started;
    while (*count < n) {
        if (!on_entry && !e.keynext(S::label::type_key)) break;
        on_entry = false;
        typename S::label::type_key_value k{};
        e.keyread(&k);
        if (k.label_type != walk.label_type) break;
        if (walk.within != scope::qib && k.elem != walk.elem) break;
        if (walk.within == scope::branch && k.branch != walk.branch) break;
        tbs_dbid_t version = 0;
        e.crread(S::label::version, &version);
        walk.last_elem = k.elem;
        walk.last_branch = k.branch;
        walk.started = 1;
        if (walk.skip_checked_out) {
            int flagged = 0;
            db__ver_get_ver<S>(h, version, nullptr, nullptr, nullptr, nullptr, &flagged);
            if (flagged) continue;
        }
        out[(*count)++] = version;
    }
    if (*count < n) db__cursor_close(h, cursor);
}

template <class S>
void db__label_next_elem_vers(db_handle* h, tbs_dbid_t elem, db_cursor** cursor, int n,
                              tbs_dbid_t* versions, tbs_dbid_t* label_types, int* count) {
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, 0);
        db_cursor_state<elem_vers_walk>(*cursor) = {elem, 0, INT_MIN + 1, 0};
    }
    elem_vers_walk& walk = db_cursor_state<elem_vers_walk>(*cursor);
    *count = 0;
    if (n <= 0) return;
    db::eng e(h);
    const typename S::label::order_key_value at{walk.elem, walk.version, walk.order};
    for (bool on = db::seek_after(e, S::label::order_key, at, walk.dba); on && *count < n;
         on = *count < n && e.keynext(S::label::order_key)) {
        typename S::label::order_key_value k{};
        e.keyread(&k);
        if (k.elem != walk.elem) break;
        tbs_dbid_t label_type = 0;
        e.crread(S::label::label_type, &label_type);
        walk.version = k.version;
        walk.order = k.order;
        walk.dba = e.crget();
        versions[*count] = k.version;
        label_types[(*count)++] = label_type;
    }
    if (*count < n) db__cursor_close(h, cursor);
}

template <class S>
void db__label_delete_obj(db_handle* h, tbs_dbid_t label_type) {
    tbs_dbid_t batch[delete_batch];
    int got = 0;
    do {
        db_cursor* c = nullptr;
        db__label_next_vers<S>(h, label_type, 0, 0, &c, delete_batch, batch, &got);
        db__cursor_close(h, &c);
        for (int i = 0; i < got; ++i) db__label_remove_label<S>(h, label_type, batch[i]);
    } while (got == delete_batch);
}

DB_DEFINE_BUILDS(void, db__label_apply_label,
                 (db_handle * h, tbs_dbid_t label_type, tbs_dbid_t version),
                 (h, label_type, version))
DB_DEFINE_BUILDS(void, db__label_remove_label,
                 (db_handle * h, tbs_dbid_t label_type, tbs_dbid_t version),
                 (h, label_type, version))
DB_DEFINE_BUILDS(void, db__label_next_ver_labels,
                 (db_handle * h, tbs_dbid_t version, db_cursor** cursor, int n, tbs_dbid_t* out,
                  int* count),
                 (h, version, cursor, n, out, count))
DB_DEFINE_BUILDS(void, db__label_next_vers,
                 (db_handle * h, tbs_dbid_t label_type, tbs_dbid_t restriction,
                  int skip_checked_out, db_cursor** cursor, int n, tbs_dbid_t* out, int* count),
                 (h, label_type, restriction, skip_checked_out, cursor, n, out, count))
DB_DEFINE_BUILDS(void, db__label_next_elem_vers,
                 (db_handle * h, tbs_dbid_t elem, db_cursor** cursor, int n, tbs_dbid_t* versions,
                  tbs_dbid_t* label_types, int* count),
                 (h, elem, cursor, n, versions, label_types, count))
DB_DEFINE_BUILDS(void, db__label_delete_obj, (db_handle * h, tbs_dbid_t label_type),
                 (h, label_type))
