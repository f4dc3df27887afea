// Public calls on events, attribute values and link counts against the same
// rows in SQLite, in one run.
//
//   events   per item an event on one of 100 objects (db_event_create), 100
//            per update transaction; then every object's events
//            (db_obj_next_events) and the whole qib's (db_next_lh_events)
//            in one read transaction.  Items per second.
//   attrs    per item an integer value set on an object (db_obj_set_attr)
//            and read back (db_obj_get_attr).  Items per second.
//   links    per item a +1 on a derived object's count in a view
//            (db_do_lc_update, lock area 2); SQLite runs an UPSERT on the
//            per-view row and one on the total.  Items per second.
//
// SQLite: events (dbid, object, time, kind, user, comment) with an index on
// (object, time); attrs (object, type, value) primary key (object, type);
// counts (oid, view, n) primary key (oid, view).  WAL, synchronous=FULL.
//
//   lib_db_meta_calls_bench   (items: META_N, default 5000)
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "db/db_meta.h"
#include "db/db_obj.h"
#include "db_bench.h"

namespace {

// Both database peers do the same work here, picked by an op value: a peer builds its tables or
// objects once in its constructor, then run() does the writes in batches and checks what it can
// read back. The values also index op_name, so the two lists must keep the same order, and OPS,
// being last, gives their length. Setup trouble is left in err, while trouble during a run comes
// back through fail(). Data stays in the database between runs, so run() must cope with rows that
// are already there.
enum op { EVENTS, ATTRS, LINKS, OPS };
const char* const op_name[OPS] = {"events", "attrs", "links"};
// With both at 100, a full transaction touches each object exactly once in the events and attrs
// ops, as i % objects goes through 0 to 99.
constexpr int per_transaction = 100, objects = 100;

int items() {
    // Read once and kept, so both peers work on the same number of items.
    static const int n = db_bench::env_count("META_N", per_transaction, 5000);
    return n;
}

// Callers keep their numbers apart: objects and the attribute type count up from 1, derived
// objects start at 0x100000 and views at 0x200000.
tbs_oid_t oid_of(std::uint32_t i) {
    return db_bench::nth_oid(i);
}

class peer : public db_bench::peer_base {
public:
    virtual bool run(op o) = 0;
};

class qibdb_peer : public peer {
public:
    qibdb_peer() : q("") {
        // On failure objs_ stays empty, and run() would index into it, so a peer whose setup
        // failed must not be run.
        if (!begin_setup(q, &h)) return;
        for (int i = 0; i < objects; ++i) objs_.push_back(create(12));
        // Made after the 100 objects, so it takes number 101; its dbid is what the attrs op passes
        // as the type.
        atype_ = create(15);
        if (db_attr_type_set_info(h, atype_, 1, 0) != DB_OK) err = "attr type";
        if (db_end_trans(h) != DB_OK) err = "commit";
    }

    bool run(op o) override {
        const int n = items();
        // The inner loop advances i, so this one has no step of its own. 250 items would give
        // transactions of 100, 100 and 50.
        for (int i = 0; i < n;) {
            // One run holds a single kind of op, so one lock area serves the whole transaction.
            const int area = o == LINKS ? DB_AREA_DO_LINKS : DB_AREA_OBJECTS;
            if (db_start_trans(h, DB_TRANS_UPDATE, area) != DB_OK) return fail("start");
            for (int k = 0; k < per_transaction && i < n; ++k, ++i) {
                const tbs_dbid_t obj = objs_[static_cast<std::size_t>(i % objects)];
                if (o == EVENTS) {
                    qib_event_info_t info{};
                    info.kind = 1;
                    // Times rise with i: at 5000 items, object 3 gets events at 1003, 1103 and so
                    // on up to 5903.
                    info.time = {1000 + i, 0};
                    info.user = const_cast<char*>("builder");
                    info.comment = const_cast<char*>("made");
                    tbs_dbid_t e = 0;
                    if (db_event_create(h, obj, 0, &info, &e) != DB_OK) return fail("event");
                } else if (o == ATTRS) {
                    db_attr_value_t v{};
                    v.integer = i;
                    db_attr_value_t got{};
                    // The read comes before the commit, so it must see the transaction's own
                    // write. An object's value changes on each visit (object 3 gets 3, then 103),
                    // so a stale value fails the comparison.
                    if (db_obj_set_attr(h, obj, atype_, &v) != DB_OK ||
                        db_obj_get_attr(h, obj, atype_, &got) != DB_OK || got.integer != i)
                        return fail("attr");
                } else {
                    // 1000 and 7 share no factor, so a pair of object and view comes back only
                    // after 7000 items. A run of 5000 touches 5000 different pairs, five for each
                    // derived object.
                    const tbs_oid_t d = oid_of(0x100000u + static_cast<std::uint32_t>(i % 1000));
                    const tbs_uuid_t view = oid_of(0x200000u + static_cast<std::uint32_t>(i % 7));
                    if (db_do_lc_update(h, &d, &view, 1) != DB_OK) return fail("link count");
                }
            }
            if (db_end_trans(h) != DB_OK) return fail("commit");
        }
        if (o != EVENTS) return true;
        std::vector<tbs_dbid_t> out(64);
        std::vector<qib_event_long_info_t> longs(64);
        int total = 0, count = 0;
        for (tbs_dbid_t obj : objs_) {
            std::uint32_t token = 0;
            // The token starts at 0 for each object and carries the position from one call to the
            // next; its return to 0 ends the scan. Up to 64 events come per call, matching the
            // size of the buffers.
            do {
                if (db_obj_next_events(h, obj, 1, &token, 64, out.data(), &count) != DB_OK)
                    return fail("object scan");
                total += count;
            } while (token != 0);
        }
        // This scan is walked only for its cost: its counts are not added to total, which would
        // otherwise hold events twice.
        std::uint32_t token = 0;
        do {
            if (db_next_lh_events(h, &token, 64, longs.data(), &count) != DB_OK)
                return fail("qib scan");
        } while (token != 0);
        db_end_trans(h);
        // Not an equality, because events from an earlier run on the same database are found too.
        return total >= n ? true : fail("events missing");
    }

private:
    tbs_dbid_t create(qib_mtype_t m) {
        // The counter is raised first, so no two objects of a peer share an oid. A failure is only
        // noted in err, and the constructor carries on.
        const tbs_oid_t o = oid_of(++oids_);
        tbs_dbid_t d = 0;
        if (db_obj_create(h, &o, m, "", 0, 0, nullptr, &d) != DB_OK) err = "db_obj_create";
        return d;
    }
    db_bench::qib_db q;
    db_handle* h = nullptr;
    std::vector<tbs_dbid_t> objs_;
    tbs_dbid_t atype_ = 0;
    std::uint32_t oids_ = 0;
};

class sqlite_peer : public peer {
public:
    sqlite_peer() : sq("meta.db") {
        sq.exec("PRAGMA journal_mode=WAL");
        sq.exec("PRAGMA synchronous=FULL");
        sq.exec("CREATE TABLE events (dbid INTEGER PRIMARY KEY, object INTEGER NOT NULL, time "
                "INTEGER NOT NULL, kind INTEGER NOT NULL, user TEXT, comment TEXT)");
        // Lets the per-object query read its rows already in time order. The query over all events
        // names no object, so it has to sort.
        sq.exec("CREATE INDEX events_object ON events (object, time)");
        sq.exec("CREATE TABLE attrs (object INTEGER NOT NULL, type INTEGER NOT NULL, value "
                "INTEGER NOT NULL, PRIMARY KEY (object, type))");
        sq.exec("CREATE TABLE counts (oid BLOB NOT NULL, view BLOB NOT NULL, n INTEGER NOT NULL, "
                "PRIMARY KEY (oid, view))");
        // The statements are prepared after the tables exist, since SQLite resolves table names
        // while preparing.
        sq.prepare(&add_event_, "INSERT INTO events VALUES (NULL, ?, ?, 1, 'builder', 'made')");
        sq.prepare(&obj_events_, "SELECT dbid FROM events WHERE object = ? ORDER BY time DESC");
        sq.prepare(&all_events_, "SELECT dbid, object, time FROM events ORDER BY time DESC");
        sq.prepare(&set_attr_, "INSERT OR REPLACE INTO attrs VALUES (?, 15, ?)");
        sq.prepare(&get_attr_, "SELECT value FROM attrs WHERE object = ? AND type = 15");
        // The first +1 for a pair inserts a row with n = 1; later ones hit the primary key and
        // raise n instead.
        sq.prepare(&count_, "INSERT INTO counts VALUES (?, ?, 1) ON CONFLICT (oid, view) DO "
                            "UPDATE SET n = n + 1");
        // The calls above are not checked one by one; their error is picked up here.
        err = sq.err;
    }

    bool run(op o) override {
        const int n = items();
        // Stands in the view column for the row that holds an oid's total over its views. It is
        // static, so the pointer bound to it stays valid.
        static const tbs_uuid_t total_view{};
        for (int i = 0; i < n;) {
            if (!sq.exec("BEGIN")) return fail("begin");
            for (int k = 0; k < per_transaction && i < n; ++k, ++i) {
                const int obj = i % objects;
                if (o == EVENTS) {
                    sqlite3_bind_int(add_event_, 1, obj);
                    sqlite3_bind_int(add_event_, 2, 1000 + i);
                    if (!done(add_event_)) return fail("event");
                } else if (o == ATTRS) {
                    sqlite3_bind_int(set_attr_, 1, obj);
                    sqlite3_bind_int(set_attr_, 2, i);
                    if (!done(set_attr_)) return fail("attr");
                    sqlite3_bind_int(get_attr_, 1, obj);
                    // The column may be read only after SQLITE_ROW and before the reset. The reset
                    // comes ahead of the failure check because a statement still on a row refuses
                    // new bindings.
                    const bool ok = sqlite3_step(get_attr_) == SQLITE_ROW &&
                                    sqlite3_column_int(get_attr_, 0) == i;
                    sqlite3_reset(get_attr_);
                    if (!ok) return fail("attr read");
                } else {
                    const tbs_oid_t d = oid_of(0x100000u + static_cast<std::uint32_t>(i % 1000));
                    const tbs_uuid_t view = oid_of(0x200000u + static_cast<std::uint32_t>(i % 7));
                    // Two upserts per item, so 5000 items cost 10000 statements.
                    for (const tbs_uuid_t* v : {&view, &total_view}) {
                        // SQLITE_STATIC makes SQLite keep the pointer without copying. That holds
                        // here because d and view outlive the step, and both parameters are bound
                        // anew before the next one.
                        sqlite3_bind_blob(count_, 1, &d, sizeof d, SQLITE_STATIC);
                        sqlite3_bind_blob(count_, 2, v, sizeof *v, SQLITE_STATIC);
                        if (!done(count_)) return fail("upsert");
                    }
                }
            }
            if (!sq.exec("COMMIT")) return fail("commit");
        }
        if (o != EVENTS) return true;
        // One transaction around both scans gives them the same snapshot and spares a separate one
        // per query.
        if (!sq.exec("BEGIN")) return fail("begin");
        int total = 0;
        for (int obj = 0; obj < objects; ++obj) {
            sqlite3_bind_int(obj_events_, 1, obj);
            while (sqlite3_step(obj_events_) == SQLITE_ROW) ++total;
            sqlite3_reset(obj_events_);
        }
        while (sqlite3_step(all_events_) == SQLITE_ROW) {
        }
        sqlite3_reset(all_events_);
        if (!sq.exec("COMMIT")) return fail("commit");
        return total >= n ? true : fail("events missing");
    }

private:
    // For statements that return no rows. The reset runs on failure too, so the statement can be
    // bound again; it does not clear the old bindings.
    bool done(sqlite3_stmt* s) {
        const bool ok = sqlite3_step(s) == SQLITE_DONE;
        sqlite3_reset(s);
        return ok;
    }
    db_bench::sqlite_db sq;
    sqlite3_stmt *add_event_ = nullptr, *obj_events_ = nullptr, *all_events_ = nullptr,
                 *set_attr_ = nullptr, *get_attr_ = nullptr, *count_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    return db_bench::items_main<op, peer, qibdb_peer, sqlite_peer>(argc, argv, op_name, items);
}
