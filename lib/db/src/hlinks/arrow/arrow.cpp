// Hyperlink arrows: the harrow (schema-80 record 52, schema-54 record 34)
// and the oarrow (record 53, 54: 35), their dbids, creation, look-ups,
// reads, deletion and listings.
#include "hlinks/arrow/arrow.h"

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "objects/branch/branch.h"
#include "base/frame/module.h"
#include "engine/dbstatus.h"
#include "objects/obj/obj.h"
#include "objects/obj/obj_steps.h"
#include "objects/objlist/objlist.h"
#include "tbs/log.h"

namespace {

// Layout of the harrow record (48 bytes):
//   0  dbid  hyperlink object dbid, also the arrow dbid (unique key)
//   4  dbid  hobj: the end in this qib
//   8  dbid  oobj when the other end is in this qib too, else 0
//  12  oid   qib of the oobj end when it is elsewhere, else nil
//  28  oid   oid of the oobj end when it is elsewhere, else nil
//  44  byte  1 when hobj is the from end, 0 when it is the to end; 3 bytes padding
// keys (hobj, from, dbid) always and (oobj, from, dbid) while oobj is not 0.
template <class S>
using harrow_rec = typename S::harrow::record;

// Layout of the oarrow record (68 bytes):
//   0  dbid    arrow dbid (optional key, stored for a generated dbid only)
//   4  dbid    hyperlink type
//   8  oid     hyperlink oid
//  24  uint32  hash dbid of the hyperlink oid (key with duplicates)
//  28  dbid    oobj: the end in this qib
//  32  oid     qib of the hobj end (the hyperlink's qib)
//  48  oid     oid of the hobj end
//  64  byte    1 when the hyperlink's qib is the from end's; 3 bytes padding
// key (oobj, from, dbid).
template <class S>
using oarrow_rec = typename S::oarrow::record;

// The value of the three (end, from flag, dbid) keys: 12 bytes, the flag a
// byte at offset 4.  Every one of them has this layout.
struct end_key {
    tbs_dbid_t end;
    signed char from;
    tbs_dbid_t dbid;
};
template <class V>
constexpr bool is_end_key = sizeof(V) == sizeof(end_key) && offsetof(V, from) == 4 &&
                            offsetof(V, dbid) == 8;
static_assert(is_end_key<db::schema80::harrow::hobj_key_value> &&
              is_end_key<db::schema80::harrow::oobj_key_value> &&
              is_end_key<db::schema80::oarrow::oobj_key_value> &&
              is_end_key<db::schema54::harrow::hobj_key_value> &&
              is_end_key<db::schema54::harrow::oobj_key_value> &&
              is_end_key<db::schema54::oarrow::oobj_key_value>);

enum class kind { harrow, oarrow };

// Scan states.  The listings of an object and of a type keep their phase
// in the outer cursor and run each phase's scan on the sub-cursor.
struct obj_walk {
    tbs_dbid_t obj;
    tbs_dbid_t hltype;
    std::int32_t direction;
    std::int32_t phase;
};
struct type_walk {
    tbs_dbid_t hltype;
    std::int32_t phase;
};
// Position of a phase: the last (end, flag, dbid) key entry read.
struct phase_walk {
    end_key at;
};

constexpr std::uint32_t walk_tag = 10;

bool same(const tbs_oid_t& a, const tbs_oid_t& b) {
    return tbs_oid_eq(&a, &b) != 0;
}

template <class S>
tbs_oid_t this_qib(db_handle* h) {
    tbs_oid_t q{};
    db__misc_get_qib_obj_oid<S>(h, &q);
    return q;
}

template <class S>
tbs_oid_t oid_of(db_handle* h, tbs_dbid_t dbid) {
    tbs_oid_t oid{};
    db__obj_dbid_to_oid<S>(h, dbid, &oid);
    return oid;
}

// A dbid that can name no arrow, or a missing one: the dbid-miss path (the
// call answers 8 when it was one of its input dbids).
[[noreturn]] void arrow_missing(db_handle* h, tbs_dbid_t arrow, db::srcloc at) {
    db_status = DBS_NOTFOUND;
    db__err_check_dbid_err(h, arrow, at.file_name(), static_cast<int>(at.line()));
    db__err_abort_call();
}

// Makes the record of an arrow dbid current and tells its kind.
template <class S>
kind find_arrow(db_handle* h, tbs_dbid_t arrow, db::srcloc at = db::srcloc::current()) {
    db::eng e(h);
    switch (arrow & DB_ARROW_KIND_MASK) {
    case DB_ARROW_HARROW: e.find_dbid(S::harrow::dbid, arrow, at); return kind::harrow;
    case DB_ARROW_GENERATED: e.find_dbid(S::oarrow::dbid, arrow, at); return kind::oarrow;
    case DB_ARROW_HASHED:
        for (bool on = e.keyfind(S::oarrow::hash_dbid, &arrow, at); on;
             on = e.keynext(S::oarrow::hash_dbid, at)) {
            oarrow_rec<S> rec{};
            e.recread(&rec, at);
            if (rec.hash_dbid != arrow) break;
            if (rec.dbid == arrow) return kind::oarrow;
        }
        arrow_missing(h, arrow, at);
    default: arrow_missing(h, arrow, at);
    }
}

template <class S>
harrow_rec<S> read_harrow(db::eng& e) {
    harrow_rec<S> rec{};
    e.recread(&rec);
    return rec;
}

template <class S>
oarrow_rec<S> read_oarrow(db::eng& e) {
    oarrow_rec<S> rec{};
    e.recread(&rec);
    return rec;
}

// The hyperlink object of a harrow: its oid and type.
template <class S>
void hlink_of(db_handle* h, tbs_dbid_t hlink, tbs_oid_t* oid, tbs_dbid_t* type) {
    qib_mtype_t mtype = 0;
    db__obj_get_obj<S>(h, hlink, oid, &mtype, nullptr, type, nullptr);
    DB_ASSERT(mtype == QIB_MTYPE_HLINK);
}

// The first oarrow of the hyperlink oid, 0 if none.
template <class S>
tbs_dbid_t find_oarrow_by_hlink_oid(db_handle* h, const tbs_oid_t* hlink_oid) {
    const std::uint32_t hash = db__hlink_hash_oarrow_hlink_oid(hlink_oid);
    db::eng e(h);
    for (bool on = e.keyfind(S::oarrow::hash_dbid, &hash); on;
         on = e.keynext(S::oarrow::hash_dbid)) {
        const oarrow_rec<S> rec = read_oarrow<S>(e);
        if (rec.hash_dbid != hash) break;
        if (same(rec.hlink, *hlink_oid)) return rec.dbid;
    }
    return 0;
}

// ---- Creation ------------------------------------------------------------------------------

// Arrow info the caller gave that does not fit this qib.
void require(db_handle* h, bool fits) {
    if (!fits) db::refuse(h);
}

// Versions and branches may carry a lock that keeps hyperlinks off them.
template <class S>
void require_end_unlocked(db_handle* h, tbs_dbid_t end) {
    if (end == 0) return;
    switch (db__obj_get_obj_mtype<S>(h, end)) {
    case QIB_MTYPE_DIR_VERSION:
    case QIB_MTYPE_DO_VERSION:
    case QIB_MTYPE_VERSION:
    case QIB_MTYPE_BRANCH: break;
    default: return;
    }
    require(h, db__bra_sprout_locked<S>(h, end) == 0);
}

template <class S>
tbs_dbid_t create_harrow(db_handle* h, tbs_dbid_t hlink, const db_arrow_info_t* info) {
    const tbs_oid_t q = this_qib<S>(h);
    require(h, same(info->hlink_qib_oid, q));
    // Both ends here: the from end is hobj.
    const bool from_is_hobj = same(info->from_qib_oid, q);
    require(h, from_is_hobj || same(info->to_qib_oid, q));
    const tbs_oid_t& hobj_oid = from_is_hobj ? info->from_oid : info->to_oid;
    const tbs_oid_t& oobj_qib = from_is_hobj ? info->to_qib_oid : info->from_qib_oid;
    const tbs_oid_t& oobj_oid = from_is_hobj ? info->to_oid : info->from_oid;

    harrow_rec<S> rec{};
    rec.dbid = hlink;
    rec.hobj = db__obj_oid_to_dbid<S>(h, &hobj_oid);
    require(h, rec.hobj != 0);
    if (same(oobj_qib, q)) {
        rec.oobj = db__obj_oid_to_dbid<S>(h, &oobj_oid);
        require(h, rec.oobj != 0);
    } else {
        rec.oobj_qib = oobj_qib;
        rec.oobj_oid = oobj_oid;
    }
    rec.from = from_is_hobj ? 1 : 0;
    db::eng e(h);
    // A second arrow for the hyperlink.
    require(h, e.fillnew_unique(S::harrow::rec, &rec));
    if (rec.oobj != 0) e.keystore(S::harrow::oobj_key);
    return hlink;
}

template <class S>
tbs_dbid_t create_oarrow(db_handle* h, const db_arrow_info_t* info) {
    const tbs_oid_t q = this_qib<S>(h);
    require(h, !same(info->hlink_qib_oid, q));
    const bool from_is_hobj = same(info->hlink_qib_oid, info->from_qib_oid);
    const tbs_oid_t& hobj_qib = from_is_hobj ? info->from_qib_oid : info->to_qib_oid;
    const tbs_oid_t& hobj_oid = from_is_hobj ? info->from_oid : info->to_oid;
    const tbs_oid_t& oobj_qib = from_is_hobj ? info->to_qib_oid : info->from_qib_oid;
    const tbs_oid_t& oobj_oid = from_is_hobj ? info->to_oid : info->from_oid;
    require(h, same(hobj_qib, info->hlink_qib_oid));
    require(h, same(oobj_qib, q));

    oarrow_rec<S> rec{};
    rec.oobj = db__obj_oid_to_dbid<S>(h, &oobj_oid);
    require(h, rec.oobj != 0);
    // One oarrow per hyperlink: a second one could never be found by oid.
    require(h, find_oarrow_by_hlink_oid<S>(h, &info->hlink_oid) == 0);
    rec.hash_dbid = db__hlink_hash_oarrow_hlink_oid(&info->hlink_oid);
    db::eng e(h);
    const bool hash_taken = e.keyfind(S::oarrow::hash_dbid, &rec.hash_dbid);
    rec.dbid = hash_taken ? db__misc_gen_dbid<S>(h) : rec.hash_dbid;
    rec.hltype = info->hltype_dbid;
    rec.hlink = info->hlink_oid;
    rec.hobj_qib = hobj_qib;
    rec.hobj_oid = hobj_oid;
    rec.from = from_is_hobj ? 1 : 0;
    e.fillnew(S::oarrow::rec, &rec);
    if (hash_taken) e.keystore(S::oarrow::dbid);
    return rec.dbid;
}

// ---- One end of the current arrow ---------------------------------------------------------

struct end_out {
    tbs_dbid_t* dbid;
    tbs_dbid_t* type;
    tbs_oid_t* qib_oid;
    tbs_oid_t* oid;
};

template <class S>
void fetch_obj_info_from_harrow(db_handle* h, int from_end, const end_out& o) {
    db::eng e(h);
    const harrow_rec<S> rec = read_harrow<S>(e);
    tbs_oid_t hlink_oid{};
    hlink_of<S>(h, rec.dbid, &hlink_oid, o.type);
    const bool want_hobj = (from_end != 0) == (rec.from != 0);
    if (want_hobj) {
        *o.dbid = rec.hobj;
    } else if (rec.oobj != 0) {
        *o.dbid = rec.oobj;
    } else {
        *o.qib_oid = rec.oobj_qib;
        *o.oid = hlink_oid;
    }
}

template <class S>
void fetch_obj_info_from_oarrow(db_handle* h, int from_end, const end_out& o) {
    db::eng e(h);
    const oarrow_rec<S> rec = read_oarrow<S>(e);
    *o.type = rec.hltype;
    const bool want_hobj = (from_end != 0) == (rec.from != 0);
    if (want_hobj) {
        *o.qib_oid = rec.hobj_qib;
        *o.oid = rec.hlink;
    } else {
        *o.dbid = rec.oobj;
    }
}

template <class S>
void fetch_obj_or_arrow_info(db_handle* h, kind k, int from_end, const end_out& o) {
    if (k == kind::harrow)
        fetch_obj_info_from_harrow<S>(h, from_end, o);
    else
        fetch_obj_info_from_oarrow<S>(h, from_end, o);
}

end_out position(int i, tbs_dbid_t* dbids, tbs_dbid_t* types, tbs_oid_t* qib_oids,
                 tbs_oid_t* oids) {
    return {dbids + i, types + i, qib_oids + i, oids + i};
}

// ---- Listings --------------------------------------------------------------------------------

// Whether the entry an arrow key call settled on is of the type: a harrow
// by its hyperlink object's type, an oarrow by the type it stores.
template <class S>
bool harrow_of_type(db::eng& e, tbs_dbid_t arrow, tbs_dbid_t type) {
    return db__obj_get_obj_type<S>(e.handle(), arrow) == type;
}
template <class S>
bool oarrow_of_type(db::eng& e, tbs_dbid_t, tbs_dbid_t type) {
    tbs_dbid_t stored = 0;
    e.crread(S::oarrow::hltype, &stored);
    return stored == type;
}
using type_test = bool (*)(db::eng& e, tbs_dbid_t arrow, tbs_dbid_t type);

// One batch of the entries (obj, flag, *) of an (end, flag, dbid) key from
// the inner cursor's position, of the type (0: any).  With a type and a
// positive step limit the scan returns with *more set (the cursor open)
// once it has stepped that many entries and met one of another type.
template <class S>
void next_obj_entries(db_handle* h, long key, type_test of_type, tbs_dbid_t obj, int flag,
                      tbs_dbid_t type, db_cursor** inner, int batch, int step_limit,
                      tbs_dbid_t* out, int* count, bool* more) {
    *more = false;
    if (*inner == nullptr) {
        *inner = db__cursor_create(h, walk_tag);
        db_cursor_state<phase_walk>(*inner).at = {obj, static_cast<signed char>(flag), 0};
    }
    phase_walk& w = db_cursor_state<phase_walk>(*inner);
    db::eng e(h);
    e.keyfind(key, &w.at);  // a miss is the start, or a deleted entry
    *count = 0;
    if (batch <= 0) return;
    for (int stepped = 1; e.keynext(key); ++stepped) {
        end_key k{};
        e.keyread(&k);
        if (k.end != obj || k.from != flag) break;
        w.at = k;
        if (type == 0 || of_type(e, k.dbid, type)) {
            out[(*count)++] = k.dbid;
            if (*count >= batch) return;
        } else if (step_limit > 0 && stepped >= step_limit) {
            *more = true;
            return;
        }
    }
    db__cursor_close(h, inner);
}

// One call's share of every entry of an arrow key, of the type (0: any):
// at most max(batch, 128) steps from the inner cursor's position.  Pos is
// the key's value: a dbid or an (end, flag, dbid) entry.
template <class S, class Pos>
void next_type_entries(db_handle* h, long key, type_test of_type, tbs_dbid_t type,
                       db_cursor** inner, int batch, tbs_dbid_t* out, int* count) {
    if (*inner == nullptr) {
        *inner = db__cursor_create(h, walk_tag);
        db_cursor_state<phase_walk>(*inner) = {};
    }
    phase_walk& w = db_cursor_state<phase_walk>(*inner);
    Pos& at = [&]() -> Pos& {
        if constexpr (std::is_same_v<Pos, end_key>)
            return w.at;
        else
            return w.at.dbid;
    }();
    db::eng e(h);
    e.keyfind(key, &at);
    *count = 0;
    const int steps = std::max(batch, DB_ARROW_TYPE_STEPS);
    for (int step = 0; step < steps && *count < batch; ++step) {
        if (!e.keynext(key)) {
            db__cursor_close(h, inner);
            return;
        }
        e.keyread(&at);
        const tbs_dbid_t arrow = w.at.dbid;
        if (type == 0 || of_type(e, arrow, type)) out[(*count)++] = arrow;
    }
}

}  // namespace

std::uint32_t db__hlink_hash_oarrow_hlink_oid(const tbs_oid_t* hlink_oid) {
    const std::uint32_t hash =
        (tbs_oid_to_hash32(hlink_oid) & ~DB_ARROW_KIND_MASK) | DB_ARROW_HASHED;
    DB_ASSERT(hash != TBS_DBID_NULL);
    return hash;
}

// ---- Creation, look-up, reads, deletion -------------------------------------------------------

template <class S>
tbs_dbid_t db__hlink_create_arrow(db_handle* h, const db_arrow_info_t* info) {
    require(h, info != nullptr);
    const tbs_dbid_t from = db__obj_oid_to_dbid<S>(h, &info->from_oid);
    const tbs_dbid_t to = db__obj_oid_to_dbid<S>(h, &info->to_oid);
    require_end_unlocked<S>(h, from);
    require_end_unlocked<S>(h, to);
    const tbs_dbid_t hlink = db__obj_oid_to_dbid<S>(h, &info->hlink_oid);
    if (hlink == 0) return create_oarrow<S>(h, info);
    require(h, db__obj_get_obj_mtype<S>(h, hlink) == QIB_MTYPE_HLINK);
    require(h, find_oarrow_by_hlink_oid<S>(h, &info->hlink_oid) == 0);
    return create_harrow<S>(h, hlink, info);
}

template <class S>
tbs_dbid_t db__hlink_find_arrow(db_handle* h, const tbs_oid_t* hlink_oid) {
    const tbs_dbid_t hlink = db__obj_oid_to_dbid<S>(h, hlink_oid);
    if (hlink == 0) return find_oarrow_by_hlink_oid<S>(h, hlink_oid);
    return db::eng(h).keyfind(S::harrow::dbid, &hlink) ? hlink : 0;
}

template <class S>
void db__hlink_get_arrow(db_handle* h, tbs_dbid_t arrow, db_arrow_info_t* info) {
    const kind k = find_arrow<S>(h, arrow);
    db::eng e(h);
    // Read while current: the look-ups below move the engine's currency.
    const harrow_rec<S> harrow = k == kind::harrow ? read_harrow<S>(e) : harrow_rec<S>{};
    const oarrow_rec<S> oarrow = k == kind::oarrow ? read_oarrow<S>(e) : oarrow_rec<S>{};
    const tbs_oid_t q = this_qib<S>(h);
    tbs_oid_t hobj_qib{}, hobj_oid{}, oobj_qib{}, oobj_oid{};
    bool from_is_hobj = false;
    if (k == kind::harrow) {
        const harrow_rec<S>& rec = harrow;
        hlink_of<S>(h, arrow, &info->hlink_oid, &info->hltype_dbid);
        info->hlink_qib_oid = q;
        hobj_qib = q;
        hobj_oid = oid_of<S>(h, rec.hobj);
        if (rec.oobj != 0) {
            oobj_qib = q;
            oobj_oid = oid_of<S>(h, rec.oobj);
        } else {
            oobj_qib = rec.oobj_qib;
            oobj_oid = rec.oobj_oid;
        }
        from_is_hobj = rec.from != 0;
    } else {
        const oarrow_rec<S>& rec = oarrow;
        info->hltype_dbid = rec.hltype;
        info->hlink_oid = rec.hlink;
        info->hlink_qib_oid = rec.hobj_qib;
        hobj_qib = rec.hobj_qib;
        hobj_oid = rec.hobj_oid;
        oobj_qib = q;
        oobj_oid = oid_of<S>(h, rec.oobj);
        from_is_hobj = rec.from != 0;
    }
    info->from_qib_oid = from_is_hobj ? hobj_qib : oobj_qib;
    info->from_oid = from_is_hobj ? hobj_oid : oobj_oid;
    info->to_qib_oid = from_is_hobj ? oobj_qib : hobj_qib;
    info->to_oid = from_is_hobj ? oobj_oid : hobj_oid;
}

template <class S>
void db__hlink_get_arrows_dbids(db_handle* h, const tbs_dbid_t* arrows, int n, int from_end,
                                tbs_dbid_t* dbids, tbs_dbid_t* types, tbs_oid_t* qib_oids,
                                tbs_oid_t* oids, int* count) {
    const int m = std::min(n, DB_ARROW_READ_MAX);
    for (int i = 0; i < m; ++i) {
        const kind k = find_arrow<S>(h, arrows[i]);
        fetch_obj_or_arrow_info<S>(h, k, from_end, position(i, dbids, types, qib_oids, oids));
    }
    *count = m;
}

template <class S>
void db__hlink_oids_get_objs(db_handle* h, const tbs_oid_t* hlink_oids, int n, int from_end,
                             tbs_dbid_t* dbids, tbs_dbid_t* types, tbs_oid_t* qib_oids,
                             tbs_oid_t* oids, int* count) {
    const int m = std::min(n, DB_ARROW_READ_MAX);
    for (int i = 0; i < m; ++i) {
        const tbs_dbid_t arrow = db__hlink_find_arrow<S>(h, &hlink_oids[i]);
        if (arrow == 0) {
            dbids[i] = 0;
            qib_oids[i] = tbs_oid_t{};
            oids[i] = tbs_oid_t{};
            continue;
        }
        const kind k = find_arrow<S>(h, arrow);
        fetch_obj_or_arrow_info<S>(h, k, from_end, position(i, dbids, types, qib_oids, oids));
    }
    *count = m;
}

template <class S>
void db__hlink_delete_arrow(db_handle* h, tbs_dbid_t arrow) {
    find_arrow<S>(h, arrow);
    db::eng(h).disdel();
}

template <class S>
void db__hlink_delete_obj(db_handle* h, tbs_dbid_t hlink) {
    const tbs_oid_t oid = oid_of<S>(h, hlink);
    // Its arrow goes first; a caller who asks otherwise is refused before
    // anything of the object changes.
    if (db__hlink_find_arrow<S>(h, &oid) != 0) db::refuse(h);
}

// ---- Listings ------------------------------------------------------------------------------------

template <class S>
void db__hlink_next_obj_batch_arrows(db_handle* h, tbs_dbid_t obj, int direction, tbs_dbid_t hltype,
                                     db_cursor** cursor, int batch, int step_limit, tbs_dbid_t* out,
                                     int* count) {
    if (*cursor == nullptr) {
        if (direction != 0 && direction != 1) db::refuse(h);
        *cursor = db__cursor_create(h, walk_tag);
        db_cursor_state<obj_walk>(*cursor) = {obj, hltype, direction, 0};
    }
    obj_walk& w = db_cursor_state<obj_walk>(*cursor);
    db_cursor** inner = &(*cursor)->sub;
    // A flag is stated from the hobj end: the oobj end searches the other value.
    const int flag = w.direction;
    const int opposite = w.direction == 0 ? 1 : 0;
    *count = 0;
    while (*count < batch) {
        const int room = std::min(batch - *count, DB_ARROW_SCAN_BATCH);
        int got = 0;
        bool more = false;
        switch (w.phase) {
        case 0:
            next_obj_entries<S>(h, S::harrow::hobj_key, harrow_of_type<S>, w.obj, flag, w.hltype,
                                inner, room, step_limit, out + *count, &got, &more);
            break;
        case 1:
            next_obj_entries<S>(h, S::harrow::oobj_key, harrow_of_type<S>, w.obj, opposite,
                                w.hltype, inner, room, step_limit, out + *count, &got, &more);
            break;
        case 2:  // no step limit here: the stored type costs no further read
            next_obj_entries<S>(h, S::oarrow::oobj_key, oarrow_of_type<S>, w.obj, opposite,
                                w.hltype, inner, room, 0, out + *count, &got, &more);
            break;
        default: DB_INTERNAL_ERROR();
        }
        *count += got;
        if (*inner == nullptr && ++w.phase == 3) break;
        if (more) break;
    }
    if (w.phase == 3) db__cursor_close(h, cursor);
}

template <class S>
void db__hlink_next_obj_arrows(db_handle* h, tbs_dbid_t obj, int direction, tbs_dbid_t hltype,
                               db_cursor** cursor, int batch, tbs_dbid_t* out, int* count) {
    db__hlink_next_obj_batch_arrows<S>(h, obj, direction, hltype, cursor, batch, 0, out, count);
}

template <class S>
void db__hlink_type_next_arrows(db_handle* h, tbs_dbid_t hltype, db_cursor** cursor, int batch,
                                tbs_dbid_t* out, int* count) {
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, walk_tag);
        db_cursor_state<type_walk>(*cursor) = {hltype, 0};
    }
    type_walk& w = db_cursor_state<type_walk>(*cursor);
    db_cursor** inner = &(*cursor)->sub;
    *count = 0;
    if (batch <= 0) return;
    switch (w.phase) {
    case 0:
        next_type_entries<S, tbs_dbid_t>(h, S::harrow::dbid, harrow_of_type<S>, w.hltype, inner,
                                         batch, out, count);
        break;
    case 1:
        next_type_entries<S, end_key>(h, S::oarrow::oobj_key, oarrow_of_type<S>, w.hltype, inner,
                                      batch, out, count);
        break;
    default: DB_INTERNAL_ERROR();
    }
    if (*inner == nullptr && ++w.phase == 2) db__cursor_close(h, cursor);
}

template <class S>
void db__hlink_next_objs(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                         tbs_dbid_t* out, int* count) {
    db__obj_require_kind(h, cursor, mtype, QIB_MTYPE_HLINK);
    db__obj_next_objs_util<S>(h, mtype, S::harrow::dbid, 0, cursor, batch, out, count);
}

DB_DEFINE_BUILDS(tbs_dbid_t, db__hlink_create_arrow, (db_handle * h, const db_arrow_info_t* info),
                 (h, info))
DB_DEFINE_BUILDS(tbs_dbid_t, db__hlink_find_arrow, (db_handle * h, const tbs_oid_t* hlink_oid),
                 (h, hlink_oid))
DB_DEFINE_BUILDS(void, db__hlink_get_arrow,
                 (db_handle * h, tbs_dbid_t arrow, db_arrow_info_t* info), (h, arrow, info))
DB_DEFINE_BUILDS(void, db__hlink_get_arrows_dbids,
                 (db_handle * h, const tbs_dbid_t* arrows, int n, int from_end, tbs_dbid_t* dbids,
                  tbs_dbid_t* types, tbs_oid_t* qib_oids, tbs_oid_t* oids, int* count),
                 (h, arrows, n, from_end, dbids, types, qib_oids, oids, count))
DB_DEFINE_BUILDS(void, db__hlink_oids_get_objs,
                 (db_handle * h, const tbs_oid_t* hlink_oids, int n, int from_end,
                  tbs_dbid_t* dbids, tbs_dbid_t* types, tbs_oid_t* qib_oids, tbs_oid_t* oids,
                  int* count),
                 (h, hlink_oids, n, from_end, dbids, types, qib_oids, oids, count))
DB_DEFINE_BUILDS(void, db__hlink_delete_arrow, (db_handle * h, tbs_dbid_t arrow), (h, arrow))
DB_DEFINE_BUILDS(void, db__hlink_next_obj_batch_arrows,
                 (db_handle * h, tbs_dbid_t obj, int direction, tbs_dbid_t hltype,
                  db_cursor** cursor, int batch, int step_limit, tbs_dbid_t* out, int* count),
                 (h, obj, direction, hltype, cursor, batch, step_limit, out, count))
DB_DEFINE_BUILDS(void, db__hlink_next_obj_arrows,
                 (db_handle * h, tbs_dbid_t obj, int direction, tbs_dbid_t hltype,
                  db_cursor** cursor, int batch, tbs_dbid_t* out, int* count),
                 (h, obj, direction, hltype, cursor, batch, out, count))
DB_DEFINE_BUILDS(void, db__hlink_type_next_arrows,
                 (db_handle * h, tbs_dbid_t hltype, db_cursor** cursor, int batch, tbs_dbid_t* out,
                  int* count),
                 (h, hltype, cursor, batch, out, count))
DB_DEFINE_BUILDS(void, db__hlink_next_objs,
                 (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int batch, tbs_dbid_t* out,
                  int* count),
                 (h, mtype, cursor, batch, out, count))
DB_DEFINE_BUILDS(void, db__hlink_delete_obj, (db_handle * h, tbs_dbid_t hlink), (h, hlink))

namespace {

// Hyperlink objects have no kind records of their own: deleting one only
// checks that its arrow went first.
DB_REGISTER_KIND(db::schema80, QIB_MTYPE_HLINK, nullptr,
                 db::kind_delete_always<db__hlink_delete_obj_80>, db__hlink_next_objs_80);
DB_REGISTER_KIND(db::schema54, QIB_MTYPE_HLINK, nullptr,
                 db::kind_delete_always<db__hlink_delete_obj_54>, db__hlink_next_objs_54);

DB_REGISTER_OP(db::obj_step::hlink_next_obj_arrows, db__hlink_next_obj_arrows_80,
               db__hlink_next_obj_arrows_54);

}  // namespace
