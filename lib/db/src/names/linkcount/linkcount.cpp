// Link-count records of derived objects (lock area 2).
//
// Link-count record (schema 80: 46, schema 54: 28; 24 bytes): the oid @0,
// its hash @16 (key, duplicates), the total @20 (signed, never negative).
// Per-view record (schema 80: 47, schema 54: 29; 44 bytes): the oid @0, its
// hash @16, the view uuid @20, its hash @36, the count in that view @40 (1
// or more).  Keys, compound, both hashes compared unsigned, duplicates
// allowed: object-view key (oid hash, view hash) and view-object key (view
// hash, oid hash).  Entries of equal key values follow one another in the
// order of their records' addresses, by which the scans resume.
#include "names/linkcount/linkcount.h"

#include <cstring>

#include "base/core/key_seek.h"
#include "base/frame/module.h"
#include "ks/imsg.h"
#include "tbs/log.h"

namespace {

template <class S>
using lc_rec = typename S::link_count::record;
template <class S>
using view_rec = typename S::view_link_count::record;

// Scan state: the key value and address of the last record examined, and
// the scan's fixed arguments.
struct lc_walk {
    DB_ADDR addr;
    std::uint32_t key_a;  // the key value: the oid hash, or the two hashes
    std::uint32_t key_b;
    std::int32_t limit;
    std::int32_t spare;
    tbs_uuid_t arg;        // the oid or the view of the scan
    tbs_uuid_t last_view;  // the scan of all views: the last view returned
};

// A key value of either per-view key: the walked hash first.
struct two_hashes {
    std::uint32_t first;
    std::uint32_t second;
};

std::int32_t oid_hash(const tbs_oid_t* oid) {
    return static_cast<std::int32_t>(tbs_oid_to_hash32(oid));
}

// The link-count record of the oid, current and read into r.
template <class S>
bool find_lc(db::eng& e, const tbs_oid_t* oid, lc_rec<S>* r) {
    const std::int32_t hash = oid_hash(oid);
    for (bool on = e.keyfind(S::link_count::oid_hash, &hash); on;
         on = e.keynext(S::link_count::oid_hash)) {
        e.recread(r);
        if (r->oid_hash != hash) return false;
        if (tbs_oid_eq(&r->oid, oid) != 0) return true;
    }
    return false;
}

// The per-view record of the oid in the view, current and read into r.
template <class S>
bool find_view_lc(db::eng& e, const tbs_oid_t* oid, const tbs_uuid_t* view, view_rec<S>* r) {
    const typename S::view_link_count::object_view_key_value at{tbs_oid_to_hash32(oid),
                                                                tbs_uuid_to_hash32(view)};
    for (bool on = e.keyfind(S::view_link_count::object_view_key, &at); on;
         on = e.keynext(S::view_link_count::object_view_key)) {
        e.recread(r);
        if (r->oid_hash != at.oid_hash || r->view_hash != at.view_hash) return false;
        if (tbs_oid_eq(&r->oid, oid) != 0 && tbs_uuid_eq(&r->view, view) != 0) return true;
    }
    return false;
}

// A new link-count record {oid, hash, 0}; the null oid names no derived
// object.
template <class S>
void create_do_lc(db::eng& e, const tbs_oid_t* oid, lc_rec<S>* r) {
    const tbs_oid_t null{};
    if (tbs_oid_eq(oid, &null) != 0) db::refuse(e.handle());
    *r = lc_rec<S>{*oid, oid_hash(oid), 0};
    e.fillnew(S::link_count::rec, r);
}

lc_walk& open_walk(db_handle* h, db_cursor** cursor) {
    *cursor = db__cursor_create(h, 0);
    lc_walk& w = db_cursor_state<lc_walk>(*cursor);
    w = lc_walk{};
    return w;
}

// The walk of the per-view records of one hash on one of the two keys:
// take(record) decides on each record of the hash and appends it.
template <class S, class Take>
void walk_view_hash(db_handle* h, long key, std::uint32_t hash, db_cursor** cursor, int n,
                    const tbs_uuid_t* arg, int* number, Take&& take) {
    using value = two_hashes;
    static_assert(sizeof(value) == sizeof(typename S::view_link_count::object_view_key_value) &&
                  sizeof(value) == sizeof(typename S::view_link_count::view_object_key_value));
    *number = 0;
    if (n < 1) return;
    const bool first = *cursor == nullptr;
    lc_walk& w = first ? open_walk(h, cursor) : db_cursor_state<lc_walk>(*cursor);
    if (first) w.arg = *arg;
    db::eng e(h);
    const value from = first ? value{hash, 0} : value{w.key_a, w.key_b};
    bool on = db::seek_after(e, key, from, first ? 0 : w.addr);
    while (on) {
        value k{};
        e.keyread(&k);
        if (k.first != from.first) break;
        view_rec<S> r{};
        e.recread(&r);
        w.key_a = k.first;
        w.key_b = k.second;
        w.addr = e.crget();
        if (take(w, r) && ++*number == n) return;
        on = e.keynext(key);
    }
    db__cursor_close(h, cursor);
}

}  // namespace

template <class S>
void db__do_create_link_count(db_handle* h, const tbs_oid_t* oid) {
    db::eng e(h);
    lc_rec<S> r{};
    if (find_lc<S>(e, oid, &r)) {
        if (r.total != 0) db::refuse(h);  // the derived object has links already
        return;
    }
    create_do_lc<S>(e, oid, &r);
}

template <class S>
int db__do_delete_link_count(db_handle* h, const tbs_oid_t* oid) {
    db::eng e(h);
    lc_rec<S> r{};
    if (!find_lc<S>(e, oid, &r)) return 0;
    e.disdel();
    const typename S::view_link_count::object_view_key_value from{tbs_oid_to_hash32(oid), 0};
    for (bool on = db::seek_after(e, S::view_link_count::object_view_key, from, 0); on;
         on = e.keynext(S::view_link_count::object_view_key)) {
        view_rec<S> v{};
        e.recread(&v);
        if (v.oid_hash != from.oid_hash) break;
        if (tbs_oid_eq(&v.oid, oid) != 0) e.disdel();
    }
    return 1;
}

template <class S>
int db__do_update_link_count(db_handle* h, const tbs_oid_t* oid, const tbs_uuid_t* view,
                             int delta) {
    if (delta != 1 && delta != -1) db::refuse(h);
    db::eng e(h);
    lc_rec<S> lc{};
    if (!find_lc<S>(e, oid, &lc)) {
        if (delta < 0) return 0;
        create_do_lc<S>(e, oid, &lc);
    }
    const DB_ADDR lc_addr = e.crget();
    view_rec<S> v{};
    if (!find_view_lc<S>(e, oid, view, &v)) {
        const tbs_uuid_t null_view{};
        if (delta < 0) {
            // A reference of an unknown view is taken from the null view.
            if (tbs_uuid_eq(view, &null_view) != 0) return 1;
            return db__do_update_link_count<S>(h, oid, &null_view, -1);
        }
        v = view_rec<S>{*oid, tbs_oid_to_hash32(oid), *view, tbs_uuid_to_hash32(view), 0};
        e.fillnew(S::view_link_count::rec, &v);
    }
    const std::int32_t count = v.count + delta;
    if (count < 0) DB_INTERNAL_ERROR();
    if (count > 0) {
        e.crwrite(S::view_link_count::count, &count);
    } else {
        e.disdel();
    }
    const std::int32_t total = lc.total + delta;
    if (total < 0) {
        char text[TBS_UUID_STR_SIZE];
        imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_DO_LINK_NEGATIVE,
                   tbs_oid_to_str(oid, text), total);
        db__err_abort_call();
    }
    e.crset(lc_addr);
    e.crwrite(S::link_count::total, &total);
    return 1;
}

template <class S>
int db__do_get_link_count(db_handle* h, const tbs_oid_t* oid, std::int32_t* total) {
    db::eng e(h);
    lc_rec<S> r{};
    if (!find_lc<S>(e, oid, &r)) return 0;
    *total = r.total;
    return 1;
}

template <class S>
int db__do_link_count_view(db_handle* h, const tbs_oid_t* oid, const tbs_uuid_t* view,
                           std::int32_t* count) {
    db::eng e(h);
    view_rec<S> r{};
    if (!find_view_lc<S>(e, oid, view, &r)) {
        *count = 0;
        return 0;
    }
    *count = r.count;
    return 1;
}

template <class S>
void db__do_next_link_counts(db_handle* h, std::int32_t limit, db_cursor** cursor, int n,
                             tbs_oid_t* oids, std::int32_t* counts, int* number) {
    *number = 0;
    if (n < 1) return;
    const bool first = *cursor == nullptr;
    lc_walk& w = first ? open_walk(h, cursor) : db_cursor_state<lc_walk>(*cursor);
    if (first) w.limit = limit;
    db::eng e(h);
    const long key = S::link_count::oid_hash;
    const auto saved = static_cast<std::int32_t>(w.key_a);
    bool on = first ? e.keyfrst(key) : db::seek_after(e, key, saved, w.addr);
    while (on) {
        lc_rec<S> r{};
        e.recread(&r);
        w.key_a = static_cast<std::uint32_t>(r.oid_hash);
        w.addr = e.crget();
        if (w.limit < 0 || r.total <= w.limit) {
            oids[*number] = r.oid;
            counts[*number] = r.total;
            if (++*number == n) return;
        }
        on = e.keynext(key);
    }
    db__cursor_close(h, cursor);
}

template <class S>
void db__do_next_link_count_views(db_handle* h, const tbs_oid_t* oid, db_cursor** cursor, int n,
                                  tbs_uuid_t* views, std::int32_t* counts, int* number) {
    const std::uint32_t hash = *cursor == nullptr ? tbs_oid_to_hash32(oid) : 0;
    walk_view_hash<S>(h, S::view_link_count::object_view_key, hash, cursor, n, oid, number,
                      [&](const lc_walk& w, const view_rec<S>& r) {
                          if (tbs_oid_eq(&r.oid, &w.arg) == 0) return false;
                          views[*number] = r.view;
                          counts[*number] = r.count;
                          return true;
                      });
}

template <class S>
void db__do_next_view_link_counts(db_handle* h, const tbs_uuid_t* view, db_cursor** cursor, int n,
                                  tbs_oid_t* oids, std::int32_t* counts, int* number) {
    const std::uint32_t hash = *cursor == nullptr ? tbs_uuid_to_hash32(view) : 0;
    walk_view_hash<S>(h, S::view_link_count::view_object_key, hash, cursor, n, view, number,
                      [&](const lc_walk& w, const view_rec<S>& r) {
                          if (tbs_uuid_eq(&r.view, &w.arg) == 0) return false;
                          oids[*number] = r.oid;
                          counts[*number] = r.count;
                          return true;
                      });
}

template <class S>
void db__do_all_next_link_count_views(db_handle* h, db_cursor** cursor, int n, tbs_uuid_t* views,
                                      int* number) {
    using value = typename S::view_link_count::view_object_key_value;
    *number = 0;
    if (n < 1) return;
    const bool first = *cursor == nullptr;
    lc_walk& w = first ? open_walk(h, cursor) : db_cursor_state<lc_walk>(*cursor);
    db::eng e(h);
    const long key = S::view_link_count::view_object_key;
    const value saved{w.key_a, w.key_b};
    bool on = first ? e.keyfrst(key) : db::seek_after(e, key, saved, w.addr);
    for (int examined = 0; on; on = e.keynext(key)) {
        value k{};
        e.keyread(&k);
        view_rec<S> r{};
        e.recread(&r);
        w.key_a = k.view_hash;
        w.key_b = k.oid_hash;
        w.addr = e.crget();
        if (tbs_uuid_eq(&r.view, &w.last_view) == 0) {
            w.last_view = r.view;
            views[*number] = r.view;
            if (++*number == n) return;
        }
        if (++examined == DB_LC_VIEW_STEPS) return;  // the budget: the caller calls again
    }
    db__cursor_close(h, cursor);
}

DB_DEFINE_BUILDS(void, db__do_create_link_count, (db_handle * h, const tbs_oid_t* oid), (h, oid))
DB_DEFINE_BUILDS(int, db__do_delete_link_count, (db_handle * h, const tbs_oid_t* oid), (h, oid))
DB_DEFINE_BUILDS(int, db__do_update_link_count,
                 (db_handle * h, const tbs_oid_t* oid, const tbs_uuid_t* view, int delta),
                 (h, oid, view, delta))
DB_DEFINE_BUILDS(int, db__do_get_link_count,
                 (db_handle * h, const tbs_oid_t* oid, std::int32_t* total), (h, oid, total))
DB_DEFINE_BUILDS(int, db__do_link_count_view,
                 (db_handle * h, const tbs_oid_t* oid, const tbs_uuid_t* view, std::int32_t* count),
                 (h, oid, view, count))
DB_DEFINE_BUILDS(void, db__do_next_link_counts,
                 (db_handle * h, std::int32_t limit, db_cursor** cursor, int n, tbs_oid_t* oids,
                  std::int32_t* counts, int* number),
                 (h, limit, cursor, n, oids, counts, number))
DB_DEFINE_BUILDS(void, db__do_next_link_count_views,
                 (db_handle * h, const tbs_oid_t* oid, db_cursor** cursor, int n, tbs_uuid_t* views,
                  std::int32_t* counts, int* number),
                 (h, oid, cursor, n, views, counts, number))
DB_DEFINE_BUILDS(void, db__do_all_next_link_count_views,
                 (db_handle * h, db_cursor** cursor, int n, tbs_uuid_t* views, int* number),
                 (h, cursor, n, views, number))
DB_DEFINE_BUILDS(void, db__do_next_view_link_counts,
                 (db_handle * h, const tbs_uuid_t* view, db_cursor** cursor, int n, tbs_oid_t* oids,
                  std::int32_t* counts, int* number),
                 (h, view, cursor, n, oids, counts, number))
