// System records: counters of the lock areas, the control record and the
// first free extent of the strings file.
#include "base/sys/sysrec.h"

#include "base/core/engine_call.h"
#include "base/core/err.h"
#include "engine/engine.h"
#include "engine/record.h"
#include "engine/set.h"

namespace {

// The counter record of an area: area 1 record 0, area 2 record 1.
template <class S>
int counter_record(int area) {
    // Area numbers other than these two raise an internal error, which also covers the callers
    // that pass their area through unchecked.
    if (area == DB_AREA_OBJECTS) return S::area1_counter::rec;
    if (area == DB_AREA_DO_LINKS) return S::area2_counter::rec;
    DB_INTERNAL_ERROR();
}

template <class S>
typename S::area1_counter::record read_counter(db::eng& e, int area) {
    // The two counter records have one layout.
    static_assert(sizeof(typename S::area1_counter::record) ==
                  sizeof(typename S::area2_counter::record));
    // Either area's record is read through the area 1 type, which holds only while both layouts
    // agree; the assertion above compares just their sizes.
    typename S::area1_counter::record rec{};
    // A missing system record is a damaged database: status 2 is an error here.
    e.run([&] { return dt_recfrst(counter_record<S>(area), e.task(), CURR_DB); });
    // The record found stays current, so db__misc_gen_tid and db__misc_access_area_lock can write
    // it back directly.
    e.recread(&rec);
    return rec;
}

// Reads one 32-bit field of the control record into *value, or with set
// writes *value into it.
template <class S>
void access_control_field(db_handle* h, long field, int set, std::uint32_t* value) {
    db::eng e(h);
    db::find_control<S>(e);
    if (set) {
        // Only this one field is written. The rest of the control record, the sequence counters
        // among it, is not touched.
        e.crwrite(field, value);
    } else {
        e.crread(field, value);
    }
}

}  // namespace

template <class S>
void db__ctrl_sd_create_db(db_handle* h) {
    db::eng e(h);
    const typename S::area1_counter::record counter1{1, 0, 0};
    const typename S::area2_counter::record counter2{1, 0, 0};
    e.fillnew(S::area1_counter::rec, &counter1);
    e.fillnew(S::area2_counter::rec, &counter2);
    // The five zeros are the sequence counters, so the first number taken from each is 1.
    const typename S::control::record control{2, 0, 0, {0, 0, 0, 0, 0}, 0};
    e.fillnew(S::control::rec, &control);
    // Must follow directly on the control record's creation, while that record is current. Without
    // this membership db::find_control, which looks for the first member of the set, would not
    // find it.
    e.connect(S::sets::ctrl);
    // A new strings file starts as a single free extent that spans it whole.
    const typename S::str_free::record whole_file{0x7fffffffffffffffULL, 0};
    e.fillnew(S::str_free::rec, &whole_file);
}

template <class S>
std::uint32_t db__misc_get_db_gen_num(db_handle* h) {
    db::eng e(h);
    db::find_control<S>(e);
    std::uint32_t n = 0;
    // Reads the one field instead of the whole control record.
    e.crread(S::control::gen_num, &n);
    return n;
}

template <class S>
void db__misc_set_db_gen_num(db_handle* h, std::uint32_t number) {
    db::eng e(h);
    db::find_control<S>(e);
    e.crwrite(S::control::gen_num, &number);
}

template <class S>
void db__misc_access_this_replica_dbid(db_handle* h, int set, tbs_dbid_t* value) {
    access_control_field<S>(h, S::control::this_replica, set, value);
}

template <class S>
void db__misc_access_replicated_flag(db_handle* h, int set, std::uint32_t* value) {
    access_control_field<S>(h, S::control::replicated, set, value);
}

template <class S>
std::uint32_t db__misc_gen_tid(db_handle* h, int area, std::uint32_t* lock_flag) {
    db::eng e(h);
    auto rec = read_counter<S>(e, area);
    // The caller gets the value from before the increment: a stored 41 is returned and 42 is
    // written. The count is unsigned and wraps from 0xffffffff to 0.
    const std::uint32_t tid = rec.next_tid;
    ++rec.next_tid;
    e.recwrite(&rec);
    *lock_flag = rec.lock_flag;
    // The lock flag comes from the same read as the id, which saves db__trans_start a second one.
    // The increment belongs to the caller's engine transaction, so aborting that gives the id
    // back.
    return tid;
}

template <class S>
std::uint32_t db__misc_next_tid(db_handle* h, int area) {
    db::eng e(h);
    // Nothing is consumed: the same id is answered until db__misc_gen_tid takes it.
    return read_counter<S>(e, area).next_tid;
}

template <class S>
void db__misc_access_area_lock(db_handle* h, int area, int set, std::uint32_t* value) {
    db::eng e(h);
    // The whole record is read even for a write, so that the next transaction id goes back
    // unchanged beside the new flag.
    auto rec = read_counter<S>(e, area);
    if (set) {
        rec.lock_flag = *value;
        e.recwrite(&rec);
    } else {
        *value = rec.lock_flag;
    }
}

DB_DEFINE_BUILDS(void, db__ctrl_sd_create_db, (db_handle * h), (h))
DB_DEFINE_BUILDS(std::uint32_t, db__misc_get_db_gen_num, (db_handle * h), (h))
DB_DEFINE_BUILDS(void, db__misc_set_db_gen_num, (db_handle * h, std::uint32_t number), (h, number))
DB_DEFINE_BUILDS(void, db__misc_access_this_replica_dbid,
                 (db_handle * h, int set, tbs_dbid_t* value), (h, set, value))
DB_DEFINE_BUILDS(void, db__misc_access_replicated_flag,
                 (db_handle * h, int set, std::uint32_t* value), (h, set, value))
DB_DEFINE_BUILDS(std::uint32_t, db__misc_gen_tid,
                 (db_handle * h, int area, std::uint32_t* lock_flag), (h, area, lock_flag))
DB_DEFINE_BUILDS(std::uint32_t, db__misc_next_tid, (db_handle * h, int area), (h, area))
DB_DEFINE_BUILDS(void, db__misc_access_area_lock,
                 (db_handle * h, int area, int set, std::uint32_t* value), (h, area, set, value))
