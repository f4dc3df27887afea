// What hangs on an object, on qibs of both schemas: attributes, hyperlink
// arrows and trigger types through the object cursor protocol, the single
// lookups and searches over them, the directories that name an object and
// its events.  The attribute-type, event, hyperlink and access operations
// the queries call are stand-ins reading the same database, written from
// what the queries rely on.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/db_admin.h"
#include "db/db_meta.h"
#include "db/db_obj.h"
#include "ks/trace.h"
#include "ob/ob_fixture.h"
#include "qib/attype.h"
#include "qib/event.h"
#include "qib/hlink.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/ob.h"
#include "qib/obj.h"
#include "qib/val.h"
#include "tbs/status.h"

// ---- Stand-ins of the later modules -----------------------------------------------------

namespace {

// Filled by the attype fixture method and emptied in SetUp. A type missing here makes
// attype_get_vtype fail, so a test can leave a type out, or erase it for a while, to make the
// conversion of a stored value fail.
std::map<tbs_dbid_t, qib_vtype_t> vtypes;  // the attribute types' value kinds
std::set<tbs_dbid_t> unreadable;           // objects the caller may not read
// Set in SetUp before any arrow is made. The arrow helper records it as the qib of the to end when
// its to argument is 0, and end_of recognises it by comparing all its bytes, so it must differ
// from the oid of the qib under test.
tbs_oid_t other_qib_oid{};                 // a qib no handle reaches
// Only records with heap strings are counted; strings in an area go when the area is deleted and
// need no balance. Tests that look up events end by expecting 0 here, which shows that each heap
// record was released or moved.
int event_infos = 0;                       // records filled and not yet freed
// Raised once per call to hlink_hlinkhs_get_objs, whatever the number of arrows or the outcome, so
// a test can tell how many batches were resolved.
int hlink_objs_calls = 0;
// SetUp does not empty this set, so a test that fills it must clear it before it ends, or arrows
// with the same dbids in a later test would lose their hyperlinks.
std::set<tbs_dbid_t> null_hlinks;  // arrows whose hyperlink is reported as 0
// The ends of every arrow whose hyperlink info was filled, in turn.
std::vector<std::pair<tbs_dbid_t, tbs_dbid_t>> info_ends;

// A read transaction of the stand-in's own, nested in any the query holds.
struct reading {
    // A start that fails leaves dbh null. The constructor cannot report it any other way, so each
    // user tests dbh before its first database call.
    explicit reading(qibinfo* qibh) : qibh(qibh) {
        if (map_db_start_trans(qibh, DB_AREA_OBJECTS, DB_INTENT_READ, &dbh) != 0) dbh = nullptr;
    }
    // Ends the transaction on every way out of the enclosing function, early error returns
    // included. A start that failed has nothing to end.
    ~reading() {
        if (dbh != nullptr) map_db_end_trans(qibh, &dbh);
    }
    qibinfo* qibh;
    db_handle* dbh = nullptr;
};

// Null stays null, so absent strings survive a copy. A heap copy belongs to the caller and goes
// back through stg_free; a copy in an area lives as long as that area.
char* copy(stg_area area, const char* s) {
    if (s == nullptr) return nullptr;
    return area == STG_AREA_HEAP ? stg_strdup(s) : stg_area_strdup(area, s);
}

// The end of an arrow: the handle of its qib and its dbid there.
void end_of(qibinfo* qibh, const tbs_oid_t& qib, const tbs_oid_t& obj, int tolerance,
            qibinfo** end_qibh, tbs_dbid_t* end) {
    *end_qibh = nullptr;
    *end = 0;
    // Decided before any transaction is opened. With tolerance 0 the end stays a null handle and
    // dbid 0; with tolerance set the handle becomes HLINK_QIBH_UNAVAILABLE while the dbid is still
    // 0. Callers therefore have to look at the handle, as the dbid is the same in both cases.
    if (std::memcmp(&qib, &other_qib_oid, sizeof qib) == 0) {
        if (tolerance) *end_qibh = HLINK_QIBH_UNAVAILABLE;
        return;
    }
    reading r(qibh);
    db_handle* dbh = r.dbh;
    tbs_dbid_t d = 0;
    // An oid the database does not know gives the same answer as a failed transaction: the null
    // handle and dbid 0 set at the top. Only a successful lookup writes both outputs together.
    if (dbh != nullptr && db_obj_oid_to_dbid(dbh, &obj, &d) == DB_OK) {
        *end_qibh = qibh;
        *end = d;
    }
}

}  // namespace

// On failure the output is left as it was, so the caller must go by the status and not by the
// kind.
tbs_status_t attype_get_vtype(qibinfo*, tbs_dbid_t attype, qib_vtype_t* kind) {
    const auto it = vtypes.find(attype);
    if (it == vtypes.end()) return TBS_ST_ERROR;
    *kind = it->second;
    return 0;
}

// Answers from the unreadable set alone and reports success even for a refused object: the refusal
// is in the flag, not in the status. The meta-type plays no part.
tbs_status_t obj_is_readable(qibinfo*, tbs_dbid_t dbid, qib_mtype_t, int* flag) {
    *flag = unreadable.count(dbid) == 0 ? 1 : 0;
    return 0;
}

// Reads the record in a transaction of its own and hands out copies of its strings. The plain
// fields come over with the structure assignment; each string pointer is then replaced by a copy
// in the asked area, because the database's own strings do not outlive the db_event_free below.
tbs_status_t event_get_info(qibinfo* qibh, tbs_dbid_t event, stg_area area,
                            qib_event_info_t* info) {
    reading r(qibh);
    db_handle* dbh = r.dbh;
    qib_event_info_t rec{};
    if (dbh == nullptr || db_event_get_info(dbh, event, &rec) != DB_OK) return TBS_ST_ERROR;
    *info = rec;
    // Stored after the whole-record assignment, which would otherwise overwrite it.
    // event_info_free reads this field to decide whether the strings are its to free.
    info->area = area;
    info->user = copy(area, rec.user);
    info->group = copy(area, rec.group);
    info->fullname = copy(area, rec.fullname);
    info->host = copy(area, rec.host);
    info->comment = copy(area, rec.comment);
    // Must come after the five copies, which read from rec, and before the reading object ends the
    // transaction, since the call needs the handle.
    db_event_free(dbh, &rec);
    if (area == STG_AREA_HEAP) ++event_infos;
    return 0;
}

// Frees the strings only when the record says they are on the heap; for an area it just forgets
// them. Clearing the whole record afterwards leaves no pointer to released memory in it.
tbs_status_t event_info_free(qibinfo*, qib_event_info_t* info) {
    if (info->area == STG_AREA_HEAP) {
        for (char* s : {info->user, info->group, info->fullname, info->host, info->comment})
            stg_free(s);
        --event_infos;
    }
    *info = qib_event_info_t{};
    return 0;
}

// Moves a record's strings to another area. The copies are built in a separate record, so the old
// strings stay reachable through info until they are released.
tbs_status_t event_realloc(qibinfo* qibh, qib_event_info_t* info, stg_area area, int free_old) {
    qib_event_info_t moved = *info;
    moved.area = area;
    for (char** s : {&moved.user, &moved.group, &moved.fullname, &moved.host, &moved.comment})
        *s = copy(area, *s);
    // The order matters twice: the old strings are read by the copies above, so they are freed
    // only now, and event_info_free clears *info, so the moved record is stored after it.
    if (free_old) event_info_free(qibh, info);
    *info = moved;
    return 0;
}

// Reads the arrow and turns its three oid pairs (hyperlink, from, to) into handles and dbids. It
// passes tolerance 0, so an end in the unreachable qib comes back as a null handle with dbid 0 and
// not as the unavailable marker.
tbs_status_t hlink_hlinkh_get_info(qibinfo* qibh, tbs_dbid_t arrow, stg_area, int,
                                   qib_hlink_info_t* info) {
    *info = qib_hlink_info_t{};
    reading r(qibh);
    db_handle* dbh = r.dbh;
    tbs_dbid_t type = 0;
    tbs_oid_t hq, hl, fq, fr, tq, to;
    if (dbh == nullptr || db_arrow_get(dbh, arrow, &type, &hq, &hl, &fq, &fr, &tq, &to) != DB_OK)
        return TBS_ST_ERROR;
    end_of(qibh, hq, hl, 0, &info->hlink_qibh, &info->hlink);
    end_of(qibh, fq, fr, 0, &info->from_qibh, &info->from);
    end_of(qibh, tq, to, 0, &info->to_qibh, &info->to);
    // Only the dbid of the hyperlink is dropped. Both ends stay resolved, so the arrow still
    // matches a search by its ends and the searcher has to notice the 0 itself.
    if (null_hlinks.count(arrow) != 0) info->hlink = 0;
    // Recorded for each successful call, matching arrow or not, so the list shows which arrows a
    // search looked at and in which order.
    info_ends.emplace_back(info->from, info->to);
    return 0;
}

void hlink_free_hlink_info(qib_hlink_info_t* info) {
    *info = qib_hlink_info_t{};
}

// Resolves one end per arrow: the to end for direction 1, the from end for any other value. Entry
// i of both output arrays belongs to arrows[i]. The first arrow that cannot be read fails the
// whole call, with the earlier entries already written.
tbs_status_t hlink_hlinkhs_get_objs(qibinfo* qibh, const tbs_dbid_t* arrows, int count,
                                    int direction, int tolerance, int, qibinfo** qibhs,
                                    tbs_dbid_t* dbids, int* unavailable) {
    ++hlink_objs_calls;
    reading r(qibh);
    db_handle* dbh = r.dbh;
    if (dbh == nullptr) return TBS_ST_ERROR;
    for (int i = 0; i < count; ++i) {
        tbs_dbid_t type = 0;
        tbs_oid_t hq, hl, fq, fr, tq, to;
        if (db_arrow_get(dbh, arrows[i], &type, &hq, &hl, &fq, &fr, &tq, &to) != DB_OK)
            return TBS_ST_ERROR;
        if (direction == 1)
            end_of(qibh, tq, to, tolerance, &qibhs[i], &dbids[i]);
        else
            end_of(qibh, fq, fr, tolerance, &qibhs[i], &dbids[i]);
        // The flag is only raised, never lowered, so the caller has to clear it before the call.
        // With tolerance 0 end_of does not produce the marker and the flag stays as it was.
        if (qibhs[i] == HLINK_QIBH_UNAVAILABLE) *unavailable = 1;
    }
    return 0;
}

namespace {

using namespace ob_test;

// Fixture for the object queries. A test first builds its data through q inside an update, using
// the helpers here, then calls open_handle and queries through h. The helpers go through q->h and
// so need q's transaction open. They check with EXPECT because gtest's ASSERT macros cannot be
// used in a function that returns a value.
class ObjMeta : public QibTest {
protected:
    void SetUp() override {
        QibTest::SetUp();
        vtypes.clear();
        unreadable.clear();
        event_infos = 0;
        hlink_objs_calls = 0;
        other_qib_oid = map_test::uuid_n(0x900);
        make_repository();
    }
    // Some tests switch tracing on, and the traced queries refuse input that the untraced ones
    // answer. Resetting both settings here keeps that from changing the outcome of the tests that
    // follow.
    void TearDown() override {
        imsg_set_trace_verbosity(0);
        imsg_set_trace_subsys("");
        QibTest::TearDown();
    }

    // An object made inside q's open transaction, with its oid.
    tbs_dbid_t obj(qib_mtype_t mtype, const char* name = nullptr, tbs_dbid_t type = 0,
                   tbs_dbid_t elem = 0, tbs_oid_t* oid_out = nullptr) {
        tbs_dbid_t d = 0;
        // Each object takes the next serial number for its oid, so objects of one test get
        // distinct oids and end_of can resolve them without ambiguity.
        const tbs_oid_t oid = map_test::uuid_n(++serial);
        EXPECT_EQ(db_obj_create(q->h, &oid, mtype, name, type, elem, nullptr, &d), DB_OK);
        if (oid_out != nullptr) *oid_out = oid;
        return d;
    }
    // An attribute type of the value kind, known to the stand-in unless
    // hidden.
    tbs_dbid_t attype(const char* name, qib_vtype_t kind, bool hidden = false) {
        const tbs_dbid_t d = obj(15, name);
        EXPECT_EQ(db_attr_type_set_info(q->h, d, kind, 0), DB_OK);
        if (!hidden) vtypes[d] = kind;
        return d;
    }
    tbs_oid_t oid_of(tbs_dbid_t d) {
        tbs_oid_t o{};
        EXPECT_EQ(db_obj_get_oid(q->h, d, &o), DB_OK);
        return o;
    }
    // An arrow of the type from one object of q to another of q (or to an
    // object of the unreachable qib when to is 0).
    tbs_dbid_t arrow(tbs_dbid_t hltype, tbs_dbid_t from, tbs_dbid_t to) {
        const tbs_oid_t f = oid_of(from);
        // For to equal to 0 a fresh oid is used that belongs to no object here, paired below with
        // the unreachable qib. The arrow itself is still stored in q and is listed by scans like
        // any other.
        const tbs_oid_t t = to != 0 ? oid_of(to) : map_test::uuid_n(++serial);
        const tbs_oid_t& tq = to != 0 ? qib_oid : other_qib_oid;
        // Every arrow gets a new hyperlink object of its own, so two arrows of one type between
        // the same ends still lead to different hyperlinks.
        const tbs_oid_t hl = oid_of(obj(10, nullptr, hltype));
        tbs_dbid_t a = 0;
        EXPECT_EQ(db_arrow_create(q->h, hltype, &qib_oid, &hl, &qib_oid, &f, &tq, &t, &a), DB_OK);
        return a;
    }
    // Goes from the arrow to the oid of its hyperlink and from there to the dbid. It reads the
    // database directly, not through the queries under test, so its answer can serve as the
    // expected value.
    tbs_dbid_t hlink_of(tbs_dbid_t a) {
        tbs_dbid_t type = 0, d = 0;
        tbs_oid_t hq, hl, fq, fr, tq, to;
        EXPECT_EQ(db_arrow_get(q->h, a, &type, &hq, &hl, &fq, &fr, &tq, &to), DB_OK);
        EXPECT_EQ(db_obj_oid_to_dbid(q->h, &hl, &d), DB_OK);
        return d;
    }
    // A database value of an integer or a string.
    db_attr_value_t int_dbv(std::int32_t i) {
        db_attr_value_t v{};
        v.integer = i;
        return v;
    }
    db_attr_value_t str_dbv(const char* s) {
        db_attr_value_t v{};
        // The length includes the terminating null byte, so that the stored bytes read back as a C
        // string: \"Ann\" is stored as 4 bytes.
        EXPECT_EQ(db_attr_create_value(q->h, s, static_cast<int>(std::strlen(s)) + 1, &v.bytes),
                  DB_OK);
        return v;
    }
    tbs_dbid_t event(tbs_dbid_t o, qib_evkind_t kind, std::int32_t sec, std::int32_t usec,
                     const char* user = "ann", qib_op_t op = 0, tbs_dbid_t rel = 0,
                     tbs_dbid_t elem = 0) {
        qib_event_info_t ev{};
        ev.kind = kind;
        ev.time = {sec, usec};
        // The record's fields are plain char pointers, while the strings here are literals or the
        // caller's constants. The cast is sound only as long as db_event_create does no more than
        // read them.
        ev.user = const_cast<char*>(user);
        ev.group = const_cast<char*>("staff");
        ev.comment = const_cast<char*>("");
        ev.op = op;
        ev.rel_obj = rel;
        tbs_dbid_t e = 0;
        EXPECT_EQ(db_event_create(q->h, o, elem, &ev, &e), DB_OK);
        return e;
    }
    void trace_obj() {
        imsg_set_trace_verbosity(1);
        imsg_set_trace_subsys("qib/obj");
    }
};

// Every batch of a scan until the variable comes back null: the counts of
// the calls that returned entries, a last 0 for the call that ended it.
template <class Call>
std::vector<int> batches(qib_cursor_h_t* cursor, Call call) {
    // Drives one scan to its end and keeps the shape of its batches. Three entries at a maximum of
    // 2 give {2, 1, 0}; at a maximum of 3 they give {3, 0}, because a full batch does not tell
    // that nothing follows and one more call is needed.
    std::vector<int> counts;
    do {
        // Starts at -1 so that a call which returns entries but forgets its count shows up in the
        // list and is not mistaken for an empty batch.
        int n = -1;
        EXPECT_EQ(call(cursor, &n), 0);
        // The count is ignored once the cursor variable is null: the call that ends a scan may
        // leave the count of the batch before it, and recording that would look like a repeated
        // batch.
        counts.push_back(*cursor != nullptr ? n : 0);
        // Stops a scan whose cursor never becomes null, so that a broken end condition shows as a
        // wrong list of counts and not as a test that hangs.
        if (counts.size() > 100) break;
    } while (*cursor != nullptr);
    return counts;
}

TEST_P(ObjMeta, AttributesThroughTheCursorProtocol) {
    tbs_dbid_t file = 0, empty = 0, at_int = 0, at_str = 0, at_more = 0;
    ASSERT_EQ(q->update([&](auto) {
        file = obj(5, "f.c");
        empty = obj(5, "g.c");
        at_int = attype("Size", QIB_VTYPE_INT);
        at_str = attype("Owner", QIB_VTYPE_STRING);
        at_more = attype("Note", QIB_VTYPE_STRING);
        const db_attr_value_t a = int_dbv(42), b = str_dbv("Ann Smith"), c = str_dbv("three");
        if (db_obj_set_attr(q->h, file, at_int, &a) != 0) return 1;
        if (db_obj_set_attr(q->h, file, at_str, &b) != 0) return 1;
        return db_obj_set_attr(q->h, file, at_more, &c);
    }),
              DB_OK);
    open_handle();

    // Batches of 2 and of 3 over three attributes; of 3 on an empty object.
    struct row {
        tbs_dbid_t o;
        int max;
        std::vector<int> want;
    };
    // The rows cover a last batch that is short, one that is exactly full, a maximum far above the
    // three attributes, and an object with none, where the first call already ends the scan.
    const row rows[] = {
        {file, 2, {2, 1, 0}}, {file, 3, {3, 0}}, {file, 100, {3, 0}}, {empty, 3, {0}}};
    for (const row& r : rows) {
        stg_area area = stg_create_area(256);
        qib_cursor_h_t cursor = nullptr;
        std::map<tbs_dbid_t, std::string> seen;
        const auto got = batches(&cursor, [&](qib_cursor_h_t* c, int* n) {
            tbs_dbid_t types[100];
            qib_value_t values[100];
            const tbs_status_t st = obj_next_attrs(h, r.o, area, c, r.max, types, values, n);
            // The arrays are read only while the cursor is open, as the ending call brings no
            // entries. The cursor variable, not the count, is what says whether there is something
            // to read.
            if (*c != nullptr)
                for (int i = 0; i < *n; ++i) {
                    char* t = nullptr;
                    EXPECT_EQ(val_value_to_str(&values[i], 0, STG_AREA_HEAP, &t), 0);
                    seen[types[i]] = t;
                    stg_free(t);
                }
            // Checked inside the scan: the handle counts one open cursor from the first batch on
            // and none as soon as the variable is null, with no close by the caller.
            EXPECT_EQ(h->open_cursors, *c != nullptr ? 1 : 0);
            return st;
        });
        EXPECT_EQ(got, r.want) << r.max;
        EXPECT_EQ(cursor, nullptr);
        if (r.o == file) {
            EXPECT_EQ(seen, (std::map<tbs_dbid_t, std::string>{
                                {at_int, "42"}, {at_str, "Ann Smith"}, {at_more, "three"}}));
        }
        // The strings of the values lie in this area and go with it, so no value is freed singly
        // here, unlike in the heap case below.
        stg_delete_area(&area);
    }
    // The heap: every string is the caller's to free.
    qib_cursor_h_t cursor = nullptr;
    tbs_dbid_t types[4];
    qib_value_t values[4];
    int n = 0;
    ASSERT_EQ(obj_next_attrs(h, file, STG_AREA_HEAP, &cursor, 4, types, values, &n), 0);
    ASSERT_EQ(n, 3);
    for (int i = 0; i < n; ++i) val_free_value(&values[i]);
    // Three attributes at a maximum of 4 do not end the scan: the variable is still set after a
    // short batch. A caller that stops here has to close the cursor itself.
    ASSERT_EQ(ob_cursor_close(h, &cursor), 0);
    // A value that cannot be converted fails the batch: the heap copies
    // made before it and the database values after it are freed (the
    // sanitizer build's leak checker holds the test to it), the count is
    // 0 and the cursor stays for the caller to close.
    for (tbs_dbid_t bad : {at_str, at_more}) {
        const qib_vtype_t kind = vtypes[bad];
        // The kind is taken away only for this pass and put back at the end, so that exactly one
        // type is bad each time. Using two different types puts the failure at different places in
        // the batch.
        vtypes.erase(bad);
        n = 7;
        EXPECT_EQ(obj_next_attrs(h, file, STG_AREA_HEAP, &cursor, 4, types, values, &n),
                  TBS_ST_ERROR);
        EXPECT_EQ(n, 0);
        EXPECT_NE(cursor, nullptr);
        EXPECT_EQ(h->open_cursors, 1);
        ASSERT_EQ(ob_cursor_close(h, &cursor), 0);
        vtypes[bad] = kind;
    }
    EXPECT_EQ(h->open_cursors, 0);
    EXPECT_EQ(h->level, 0);
}

TEST_P(ObjMeta, SingleAttributeLookups) {
    tbs_dbid_t file = 0, at_int = 0, at_str = 0, at_none = 0, untyped = 0;
    ASSERT_EQ(q->update([&](auto) {
        file = obj(5, "f.c");
        at_int = attype("Size", QIB_VTYPE_INT);
        at_str = attype("Owner", QIB_VTYPE_STRING);
        at_none = attype("Unset", QIB_VTYPE_INT);
        untyped = attype("NoKind", QIB_VTYPE_INT, true);
        const db_attr_value_t a = int_dbv(42), b = str_dbv("Ann"), c = int_dbv(1);
        if (db_obj_set_attr(q->h, file, at_int, &a) != 0) return 1;
        if (db_obj_set_attr(q->h, file, untyped, &c) != 0) return 1;
        return db_obj_set_attr(q->h, file, at_str, &b);
    }),
              DB_OK);
    open_handle();
    qib_value_t v{};
    ASSERT_EQ(obj_get_attr(h, file, at_str, STG_AREA_HEAP, &v), 0);
    EXPECT_EQ(v.kind, QIB_VTYPE_STRING);
    EXPECT_STREQ(v.v.s, "Ann");
    val_free_value(&v);
    ASSERT_EQ(obj_get_attr(h, file, at_int, STG_AREA_HEAP, &v), 0);
    EXPECT_EQ(v.v.i, 42);
    capture();
    EXPECT_EQ(obj_get_attr(h, file, at_none, STG_AREA_HEAP, &v), TBS_ST_NOT_FOUND);
    EXPECT_EQ(v.kind, 0);  // cleared
    // A kind that cannot be had: the failure, nothing left on the heap (the
    // leak check of the sanitizers would say).
    EXPECT_EQ(obj_get_attr(h, file, untyped, STG_AREA_HEAP, &v), TBS_ST_ERROR);
    EXPECT_EQ(obj_get_attr(h, file, at_int, STG_AREA_NULL, &v), TBS_ST_EINVAL);
    EXPECT_EQ(obj_get_attr(h, 0, at_int, STG_AREA_HEAP, &v), TBS_ST_EINVAL);
    EXPECT_EQ(obj_get_attr(h, file, at_int, STG_AREA_HEAP, nullptr), TBS_ST_EINVAL);
    captured();

    int flag = 9;
    ASSERT_EQ(obj_has_attr(h, file, at_str, &flag), 0);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(obj_has_attr(h, file, at_none, &flag), 0);
    EXPECT_EQ(flag, 0);
    qib_value_t ann{};
    ann.kind = QIB_VTYPE_STRING;
    ann.v.s = const_cast<char*>("Ann");
    qib_value_t bob = ann;
    bob.v.s = const_cast<char*>("Bob");
    ASSERT_EQ(obj_has_attr_value(h, file, at_str, &ann, &flag), 0);
    EXPECT_EQ(flag, 1);
    // Set to a value that is neither answer before the call, so that a 0 read afterwards was
    // written by the call and is not left from an earlier one.
    flag = 9;
    ASSERT_EQ(obj_has_attr_value(h, file, at_str, &bob, &flag), 0);
    EXPECT_EQ(flag, 0);
    flag = 9;
    // No value at all counts as \"not this value\": the call succeeds with flag 0, where
    // obj_get_attr on the same type reports TBS_ST_NOT_FOUND.
    ASSERT_EQ(obj_has_attr_value(h, file, at_none, &ann, &flag), 0);
    EXPECT_EQ(flag, 0);
    // Each names itself when refused.
    capture();
    EXPECT_EQ(obj_has_attr_value(h, file, at_str, &ann, nullptr), TBS_ST_EINVAL);
    EXPECT_EQ(obj_has_attr(h, file, at_str, nullptr), TBS_ST_EINVAL);
    captured();
    EXPECT_NE(error_log().find("Invalid input arguments to \"obj_has_attr_value\"."),
              std::string::npos);
    EXPECT_NE(error_log().find("Invalid input arguments to \"obj_has_attr\"."), std::string::npos);
    EXPECT_EQ(h->level, 0);
}

TEST_P(ObjMeta, HyperlinkScansAndLookups) {
    tbs_dbid_t ht = 0, ht2 = 0, at = 0, a = 0, b = 0, c = 0, lonely = 0;
    std::vector<tbs_dbid_t> from_a, into_c;
    ASSERT_EQ(q->update([&](auto) {
        ht = obj(16, "refers");
        ht2 = obj(16, "depends");
        at = obj(15, "Size");
        a = obj(5, "a.c");
        b = obj(5, "b.c");
        c = obj(5, "c.c");
        lonely = obj(5, "d.c");
        from_a.push_back(arrow(ht, a, b));
        from_a.push_back(arrow(ht, a, c));
        from_a.push_back(arrow(ht2, a, c));
        // The second and third arrows both lead from a to c but have different types, so a scan
        // arriving at c for every type has to return both.
        into_c = {from_a[1], from_a[2]};
        return 0;
    }),
              DB_OK);
    open_handle();

    // Leaving a, of every type, in batches of 2: 2, 1, end.
    struct row {
        tbs_dbid_t o, type;
        int direction, max;
        std::vector<int> want;
        std::set<tbs_dbid_t> arrows;
    };
    // Type 0 stands for every type; direction 1 lists arrows leaving the object and 0 those
    // arriving. The arrows of a are split over two types, so the first three rows also show that
    // the type filter acts before the batches are cut: for ht at a maximum of 2 the counts are {2,
    // 0}.
    const row rows[] = {
        {a, 0, 1, 2, {2, 1, 0}, {from_a.begin(), from_a.end()}},
        {a, ht, 1, 2, {2, 0}, {from_a[0], from_a[1]}},
        {a, ht2, 1, 5, {1, 0}, {from_a[2]}},
        {a, 0, 0, 5, {0}, {}},
        {c, 0, 0, 1, {1, 1, 0}, {into_c.begin(), into_c.end()}},
        {lonely, 0, 1, 5, {0}, {}},
    };
    for (const row& r : rows) {
        std::set<tbs_dbid_t> seen;
        qib_cursor_h_t cursor = nullptr;
        EXPECT_EQ(batches(&cursor,
                          [&](qib_cursor_h_t* cur, int* n) {
                              tbs_dbid_t got[8];
                              const tbs_status_t st =
                                  obj_next_hlinks(h, r.o, r.type, r.direction, cur, r.max, got, n);
                              if (*cur != nullptr) seen.insert(got, got + *n);
                              return st;
                          }),
                  r.want)
            << r.o << " " << r.type << " " << r.direction;
        EXPECT_EQ(seen, r.arrows);
    }
    // The bounded form: the same arrows whatever the bound.
    std::set<tbs_dbid_t> seen;
    qib_cursor_h_t cursor = nullptr;
    // The batch counts are dropped on purpose: only the set of arrows has to be the same under a
    // bound, not the way it is divided over the calls.
    batches(&cursor, [&](qib_cursor_h_t* cur, int* n) {
        tbs_dbid_t got[8];
        const tbs_status_t st = obj_next_batch_hlinks(h, a, ht, 1, 1, cur, 8, got, n);
        if (*cur != nullptr) seen.insert(got, got + *n);
        return st;
    });
    EXPECT_EQ(seen, (std::set<tbs_dbid_t>{from_a[0], from_a[1]}));

    int flag = 9;
    ASSERT_EQ(obj_has_hlink(h, a, ht2, 1, &flag), 0);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(obj_has_hlink(h, a, 0, 0, &flag), 0);
    EXPECT_EQ(flag, 0);
    ASSERT_EQ(obj_has_hlink(h, lonely, 0, 1, &flag), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(h->open_cursors, 0);

    qibinfo* hq = nullptr;
    tbs_dbid_t hl = 9;
    // hlink_of reads through q->h, so q is opened for this one read and closed again before the
    // queries on h go on.
    ASSERT_EQ(q->open(), DB_OK);
    tbs_dbid_t want_hl = 0;
    ASSERT_EQ(q->read([&](auto) {
        want_hl = hlink_of(from_a[1]);
        return 0;
    }),
              DB_OK);
    q->close();
    ASSERT_EQ(obj_find_hlink(h, a, h, c, ht, &hq, &hl), 0);
    EXPECT_EQ(hq, h);
    EXPECT_EQ(hl, want_hl);
    capture();
    // b has an arrow arriving from a but none leaving, so the search by ends fails. The output
    // still held want_hl from the call before, and must be cleared to 0.
    EXPECT_EQ(obj_find_hlink(h, b, h, c, ht, &hq, &hl), TBS_ST_NOT_FOUND);
    EXPECT_EQ(hl, 0u);
    // An attribute type in place of the hyperlink type, whatever the tracing.
    EXPECT_EQ(obj_find_hlink(h, a, h, c, at, &hq, &hl), TBS_ST_EINVAL);
    // Type 0 is refused here, although the scans and obj_has_hlink accept it as every type: a
    // search by ends needs a definite hyperlink type.
    EXPECT_EQ(obj_find_hlink(h, a, h, c, 0, &hq, &hl), TBS_ST_EINVAL);
    captured();
    EXPECT_NE(error_log().find("Invalid input arguments to \"obj_find_hlink\"."),
              std::string::npos);
    // While traced a scan refuses a type of another meta-type with 1001;
    // untraced the database answers.
    tbs_dbid_t got[4];
    int n = 7;
    cursor = nullptr;
    // An attribute type has no arrows, so untraced the scan is simply empty and ends in its first
    // call.
    ASSERT_EQ(obj_next_hlinks(h, a, at, 1, &cursor, 4, got, &n), 0);
    EXPECT_EQ(cursor, nullptr);
    trace_obj();
    capture();
    n = 7;
    EXPECT_EQ(obj_next_hlinks(h, a, at, 1, &cursor, 4, got, &n), TBS_ST_ERROR);
    EXPECT_EQ(n, 0);
    captured();
    EXPECT_EQ(cursor, nullptr);  // nothing was opened
    EXPECT_EQ(h->open_cursors, 0);
    EXPECT_EQ(h->level, 0);
}

TEST_P(ObjMeta, OtherEndsAtMost128ACallAndTheUnreachableMarked) {
    tbs_dbid_t ht = 0, a = 0;
    std::vector<tbs_dbid_t> ends;
    ASSERT_EQ(q->update([&](auto) {
        ht = obj(16, "refers");
        a = obj(5, "a.c");
        // With the unreachable one added below, 131 arrows leave a. At 128 a call that makes
        // batches of 128 and 3, so both the cap and a short remainder are seen although the caller
        // offers room for 500.
        for (int i = 0; i < 130; ++i) {
            ends.push_back(obj(5));
            arrow(ht, a, ends.back());
        }
        arrow(ht, a, 0);  // into the qib no handle reaches
        return 0;
    }),
              DB_OK);
    open_handle();
    for (int tolerance : {0, 1}) {
        std::vector<qibinfo*> qibhs(500);
        std::vector<tbs_dbid_t> dbids(500);
        std::vector<int> nf(500);
        std::set<tbs_dbid_t> seen;
        int marked = 0, missing = 0;
        qib_cursor_h_t cursor = nullptr;
        const auto got = batches(&cursor, [&](qib_cursor_h_t* c, int* n) {
            const tbs_status_t st = obj_next_hlink_objs_genl(
                h, a, ht, 1, tolerance, 0, c, 500, qibhs.data(), dbids.data(), nf.data(), n);
            if (*c != nullptr)
                for (int i = 0; i < *n; ++i) {
                    // The unreachable arrow must show up once in either mode, in different ways:
                    // with tolerance its handle is the marker and nf is 0; without it nf is set
                    // and the handle is null. This is why marked is expected to equal tolerance
                    // and missing to equal 1 - tolerance.
                    if (qibhs[i] == HLINK_QIBH_UNAVAILABLE) ++marked;
                    if (nf[i] != 0) {
                        ++missing;
                        EXPECT_EQ(qibhs[i], nullptr);
                    } else if (qibhs[i] == h) {
                        seen.insert(dbids[i]);
                    }
                }
            return st;
        });
        EXPECT_EQ(got, (std::vector<int>{128, 3, 0})) << tolerance;
        EXPECT_EQ(seen, (std::set<tbs_dbid_t>{ends.begin(), ends.end()}));
        EXPECT_EQ(marked, tolerance);
        EXPECT_EQ(missing, 1 - tolerance);
    }
    // The plain form: no tolerance, the same batches; the end call resolves
    // nothing.
    hlink_objs_calls = 0;
    qibinfo* qibhs[200];
    tbs_dbid_t dbids[200];
    int nf[200];
    qib_cursor_h_t cursor = nullptr;
    EXPECT_EQ(batches(&cursor,
                      [&](qib_cursor_h_t* c, int* n) {
                          return obj_next_hlink_objs(h, a, ht, 1, c, 200, qibhs, dbids, nf, n);
                      }),
              (std::vector<int>{128, 3, 0}));
    // The scan takes three calls but only two of them have arrows to resolve, so a third
    // resolution would mean that the ending call did needless work.
    EXPECT_EQ(hlink_objs_calls, 2);
    // An object without arrows: count 0 and the variable null at once; the
    // call that ends a scan marked done leaves the count of the last batch.
    int n = 99;
    ASSERT_EQ(obj_next_hlink_objs(h, a, ht, 0, &cursor, 200, qibhs, dbids, nf, &n), 0);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(n, 0);
    ASSERT_EQ(obj_next_hlink_objs(h, a, ht, 1, &cursor, 500, qibhs, dbids, nf, &n), 0);
    ASSERT_EQ(obj_next_hlink_objs(h, a, ht, 1, &cursor, 500, qibhs, dbids, nf, &n), 0);
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(n, 3);
    // Only the null cursor tells the end here: n keeps the 3 of the previous batch. A caller that
    // loops on the count alone would handle those three entries twice.
    ASSERT_EQ(obj_next_hlink_objs(h, a, ht, 1, &cursor, 500, qibhs, dbids, nf, &n), 0);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(h->open_cursors, 0);
}

TEST_P(ObjMeta, WellKnownHyperlinks) {
    tbs_dbid_t merge = 0, v1 = 0, v2 = 0, v3 = 0, lbtype = 0, hl = 0;
    ASSERT_EQ(q->update([&](auto) {
        merge = obj(16, "Merge");
        // Registers the type under the number 13, which the searches below pass in place of a
        // type. Without this step they would have no type to look for.
        if (db_set_wk_obj(q->h, 13, merge) != 0) return 1;
        v1 = obj(8);
        v2 = obj(8);
        v3 = obj(8);
        lbtype = obj(20, "REL1");
        // v2 has many merges arriving, v1 few leaving: either side.
        hl = hlink_of(arrow(merge, v1, v2));
        // v2 now has 1 + 5 = 6 merges arriving, while v1 will have two leaving, so the two sides
        // differ in size and the search has a reason to prefer one.
        for (int i = 0; i < 5; ++i) arrow(merge, obj(8), v2);
        arrow(merge, v1, v3);
        return 0;
    }),
              DB_OK);
    open_handle();
    qibinfo* hq = nullptr;
    tbs_dbid_t found = 0;
    ASSERT_EQ(obj_find_wk_hlink(h, v1, h, v2, 13, &hq, &found), 0);
    EXPECT_EQ(hq, h);
    EXPECT_EQ(found, hl);
    // The same two ends in reverse order: an arrow has a direction, and the merge from v1 to v2
    // must not answer for v2 to v1.
    EXPECT_EQ(obj_find_wk_hlink(h, v2, h, v1, 13, &hq, &found), TBS_ST_NOT_FOUND);
    EXPECT_EQ(obj_find_wk_hlink(h, v3, h, v2, 13, &hq, &found), TBS_ST_NOT_FOUND);
    EXPECT_EQ(obj_find_wk_hlink(h, v2, h, v3, 13, &hq, &found), TBS_ST_NOT_FOUND);
    capture();
    // These numbers are refused as input, with TBS_ST_EINVAL. That is a different answer from a
    // valid number whose type the qib lacks, which gives TBS_ST_NOT_FOUND.
    for (qib_wkobj_t bad : {0, 21, 12, 77})
        EXPECT_EQ(obj_find_wk_hlink(h, v1, h, v2, bad, &hq, &found), TBS_ST_EINVAL) << bad;
    captured();
    EXPECT_EQ(h->open_cursors, 0);
    EXPECT_EQ(h->level, 0);
}

// Which side a well-known search reads, told by the arrows whose info it
// fills: the side arriving at the to object while its first batch holds
// at most 3 arrows or a batch leaving the from object holds more, else the
// side leaving the from object.  The match is made last, so that the
// database lists other arrows of a side before it.
TEST_P(ObjMeta, AWellKnownSearchReadsTheSideWithFewerArrows) {
    tbs_dbid_t few_to = 0, few_from = 0, many_to = 0, busy_from = 0, lean_to = 0, lean_from = 0;
    tbs_dbid_t hl_few = 0, hl_many = 0, hl_lean = 0;
    ASSERT_EQ(q->update([&](auto) {
        const tbs_dbid_t merge = obj(16, "Merge");
        if (db_set_wk_obj(q->h, 13, merge) != 0) return 1;
        // 3 arriving, 2 leaving: the arriving side.
        few_to = obj(8);
        few_from = obj(8);
        // Two arrows here and the match below make 3 arriving, exactly the limit, so the arriving
        // side is taken although only two arrows leave few_from.
        for (int i = 0; i < 2; ++i) arrow(merge, obj(8), few_to);
        arrow(merge, few_from, obj(8));
        hl_few = hlink_of(arrow(merge, few_from, few_to));
        // 4 arriving, 5 leaving: the leaving side is read first, then the
        // arriving one, which is smaller.
        many_to = obj(8);
        busy_from = obj(8);
        // Three and the match make 4 arriving, one above the limit, which sends the search to the
        // leaving side. There 4 and the match make 5, also above 3, so it turns back to the
        // arriving side.
        for (int i = 0; i < 3; ++i) arrow(merge, obj(8), many_to);
        for (int i = 0; i < 4; ++i) arrow(merge, busy_from, obj(8));
        hl_many = hlink_of(arrow(merge, busy_from, many_to));
        // 4 arriving, 4 leaving: the leaving side.
        lean_to = obj(8);
        lean_from = obj(8);
        for (int i = 0; i < 3; ++i) arrow(merge, obj(8), lean_to);
        for (int i = 0; i < 3; ++i) arrow(merge, lean_from, obj(8));
        hl_lean = hlink_of(arrow(merge, lean_from, lean_to));
        return 0;
    }),
              DB_OK);
    open_handle();
    struct row {
        tbs_dbid_t from, to, hl;
        bool arriving;  // the side searched
    };
    const row rows[] = {{few_from, few_to, hl_few, true},
                        {busy_from, many_to, hl_many, true},
                        {lean_from, lean_to, hl_lean, false}};
    for (const row& r : rows) {
        // The list grows over all searches, so it is emptied for each row; otherwise the arrows of
        // the previous row would fail the check on the ends.
        info_ends.clear();
        qibinfo* hq = nullptr;
        tbs_dbid_t found = 0;
        ASSERT_EQ(obj_find_wk_hlink(h, r.from, h, r.to, 13, &hq, &found), 0);
        EXPECT_EQ(found, r.hl);
        // The match has both the right from and the right to, so on its own it would satisfy
        // either check below. Only a second arrow of the side shows which side was read.
        EXPECT_GT(info_ends.size(), 1u);  // another arrow of the side before the match
        for (const auto& [from, to] : info_ends)
            EXPECT_TRUE(r.arriving ? to == r.to : from == r.from) << from << " -> " << to;
    }
    EXPECT_EQ(h->open_cursors, 0);
    EXPECT_EQ(h->level, 0);
}

// A matching arrow without its hyperlink is passed over, wherever the
// scan meets it.
TEST_P(ObjMeta, AHyperlinkSearchPassesOverAnArrowWithoutItsHyperlink) {
    tbs_dbid_t ht = 0, x = 0, y = 0, a1 = 0, a2 = 0;
    ASSERT_EQ(q->update([&](auto) {
        ht = obj(16, "refers");
        x = obj(8);
        y = obj(8);
        a1 = arrow(ht, x, y);
        a2 = arrow(ht, x, y);
        return 0;
    }),
              DB_OK);
    std::map<tbs_dbid_t, tbs_dbid_t> hlink;
    ASSERT_EQ(q->read([&](auto) {
        hlink[a1] = hlink_of(a1);
        hlink[a2] = hlink_of(a2);
        return 0;
    }),
              DB_OK);
    open_handle();
    // The order in which the database lists the two arrows is not assumed. By nulling each in
    // turn, one of the passes meets the arrow without a hyperlink first, where a search that stops
    // at the first match would fail.
    for (const auto& [nulled, other] : {std::pair{a1, a2}, {a2, a1}}) {
        null_hlinks = {nulled};
        qibinfo* hq = nullptr;
        tbs_dbid_t found = 0;
        ASSERT_EQ(obj_find_hlink(h, x, h, y, ht, &hq, &found), 0);
        EXPECT_EQ(found, hlink[other]);
        EXPECT_NE(found, 0u);
    }
    // With both hyperlinks gone there is nothing to pass on to: the search must report
    // TBS_ST_NOT_FOUND and not succeed with dbid 0.
    null_hlinks = {a1, a2};
    qibinfo* hq = nullptr;
    tbs_dbid_t found = 0;
    EXPECT_EQ(obj_find_hlink(h, x, h, y, ht, &hq, &found), TBS_ST_NOT_FOUND);
    null_hlinks.clear();
    EXPECT_EQ(h->open_cursors, 0);
    EXPECT_EQ(h->level, 0);
}

TEST_P(ObjMeta, AQibWithoutTheWellKnownTypeHasNoHyperlinkOfIt) {
    tbs_dbid_t refers = 0, v1 = 0, v2 = 0, v3 = 0;
    ASSERT_EQ(q->update([&](auto) {
        refers = obj(16, "refers");
        v1 = obj(8);
        v2 = obj(8);
        v3 = obj(8);
        arrow(refers, v1, v2);  // no merge type: only another hyperlink
        arrow(refers, v1, v3);
        // v2 has 1 + 5 = 6 arrows arriving and v3 only one, while two leave v1, so the searches
        // below start from differently sized sides. All the arrows are of the type refers, so
        // returning any of them would be an error.
        for (int i = 0; i < 5; ++i) arrow(refers, obj(8), v2);
        return 0;
    }),
              DB_OK);
    open_handle();
    qibinfo* hq = nullptr;
    // A leftover value, so that the 0 expected after the failed search proves that the output was
    // cleared.
    tbs_dbid_t found = 7;
    EXPECT_EQ(obj_find_wk_hlink(h, v1, h, v2, 13, &hq, &found), TBS_ST_NOT_FOUND);
    EXPECT_EQ(found, 0u);
    EXPECT_EQ(hq, nullptr);
    // The same where the arrows arriving are few enough to search there.
    EXPECT_EQ(obj_find_wk_hlink(h, v1, h, v3, 13, &hq, &found), TBS_ST_NOT_FOUND);
    EXPECT_EQ(h->open_cursors, 0);
    EXPECT_EQ(h->level, 0);
}

TEST_P(ObjMeta, Triggers) {
    tbs_dbid_t file = 0, empty = 0;
    std::vector<tbs_dbid_t> pre, post;
    ASSERT_EQ(q->update([&](auto) {
        file = obj(5, "f.c");
        empty = obj(5, "g.c");
        // Six types on list 0 and one on list 1 of the same object. The scan of list 0 must return
        // the six in batches of 3 and must not mix in the other.
        for (int i = 0; i < 6; ++i) {
            pre.push_back(obj(17));
            if (db_obj_add_trtype(q->h, file, pre.back(), 0) != 0) return 1;
        }
        post.push_back(obj(17));
        return db_obj_add_trtype(q->h, file, post.back(), 1);
    }),
              DB_OK);
    open_handle();
    std::set<tbs_dbid_t> seen;
    qib_cursor_h_t cursor = nullptr;
    EXPECT_EQ(batches(&cursor,
                      [&](qib_cursor_h_t* c, int* n) {
                          tbs_dbid_t got[3];
                          const tbs_status_t st = obj_next_triggers(h, file, 0, c, 3, got, n);
                          if (*c != nullptr) seen.insert(got, got + *n);
                          return st;
                      }),
              (std::vector<int>{3, 3, 0}));
    EXPECT_EQ(seen, (std::set<tbs_dbid_t>{pre.begin(), pre.end()}));
    int flag = 9;
    ASSERT_EQ(obj_has_trigger(h, file, pre[5], 0, &flag), 0);  // in the second batch of 4
    EXPECT_EQ(flag, 1);
    // The type is attached to this object, but on list 1. Asking for it on list 0 has to answer 0,
    // so the list is part of the question.
    ASSERT_EQ(obj_has_trigger(h, file, post[0], 0, &flag), 0);
    EXPECT_EQ(flag, 0);
    ASSERT_EQ(obj_has_trigger(h, file, post[0], 1, &flag), 0);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(obj_has_trigger(h, empty, post[0], 1, &flag), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(h->open_cursors, 0);
    EXPECT_EQ(h->level, 0);
}

TEST_P(ObjMeta, ParentsOfAnElementUnderTwoNames) {
    tbs_dbid_t dir = 0, dv1 = 0, dv2 = 0, file = 0, other_dir = 0, ver = 0, slink = 0;
    ASSERT_EQ(q->update([&](auto) {
        const tbs_dbid_t bt = obj(13, "main");
        dir = obj(2, "src");
        const tbs_dbid_t br = obj(11, "", bt, dir);
        if (db_elem_sprout_main_branch(q->h, dir, br) != 0) return 1;
        dv1 = obj(3, "", 0, dir);
        dv2 = obj(3, "", 0, dir);
        const tbs_timeval_t t1{100, 0}, t2{200, 0};
        if (db_branch_add_ver(q->h, br, dv1, &t1) != 0) return 1;
        if (db_branch_add_ver(q->h, br, dv2, &t2) != 0) return 1;
        other_dir = obj(2, "doc");
        const tbs_dbid_t br2 = obj(11, "", bt, other_dir);
        if (db_elem_sprout_main_branch(q->h, other_dir, br2) != 0) return 1;
        const tbs_dbid_t odv = obj(3, "", 0, other_dir);
        if (db_branch_add_ver(q->h, br2, odv, &t1) != 0) return 1;
        file = obj(5, "f.c");
        ver = obj(8, "", 0, file);
        // The file ends up with four entries: f.c in dv1 and dv2, g.c in dv2, and f.c in a version
        // of the other directory. That is two directories and, under dir, two versions, one of
        // which names it twice.
        for (tbs_dbid_t dv : {dv1, dv2})
            if (db_nsdir_ver_catalog_obj(q->h, dv, "f.c", file) != 0) return 1;
        if (db_nsdir_ver_catalog_obj(q->h, dv2, "g.c", file) != 0) return 1;
        slink = obj(7, "ln");
        if (db_nsdir_ver_catalog_obj(q->h, dv1, "ln", slink) != 0) return 1;
        return db_nsdir_ver_catalog_obj(q->h, odv, "f.c", file);
    }),
              DB_OK);
    open_handle();
    // A multiset, so that a directory returned twice is noticed. Batches of one entry also make
    // the scan suppress repeats across calls and not just within one batch.
    std::multiset<tbs_dbid_t> elems;
    qib_cursor_h_t cursor = nullptr;
    batches(&cursor, [&](qib_cursor_h_t* c, int* n) {
        tbs_dbid_t got[1];
        const tbs_status_t st = obj_next_parent_nsdirs(h, file, 1, c, 1, got, n);
        if (*c != nullptr) elems.insert(got, got + *n);
        return st;
    });
    EXPECT_EQ(elems, (std::multiset<tbs_dbid_t>{dir, other_dir}));  // each once
    std::multiset<tbs_dbid_t> vers;
    batches(&cursor, [&](qib_cursor_h_t* c, int* n) {
        tbs_dbid_t got[8];
        const tbs_status_t st = obj_next_parent_nsdir_vers_byelem(h, file, dir, c, 8, got, n);
        if (*c != nullptr) vers.insert(got, got + *n);
        return st;
    });
    // Repeats are allowed here, as dv2 names the file both as f.c and as g.c. Only the distinct
    // versions are compared.
    std::set<tbs_dbid_t> distinct(vers.begin(), vers.end());
    EXPECT_EQ(distinct, (std::set<tbs_dbid_t>{dv1, dv2}));
    // A version: the database answers untraced, 1001 traced.
    tbs_dbid_t got[4];
    int n = 7;
    ASSERT_EQ(obj_next_parent_nsdirs(h, ver, 1, &cursor, 4, got, &n), 0);
    EXPECT_EQ(cursor, nullptr);
    trace_obj();
    capture();
    n = 7;
    EXPECT_EQ(obj_next_parent_nsdirs(h, ver, 1, &cursor, 4, got, &n), TBS_ST_ERROR);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(obj_next_parent_nsdir_vers_byelem(h, 0, dir, &cursor, 4, got, &n), TBS_ST_ERROR);
    captured();
    // Elements and symbolic links pass the traced test.
    for (const auto& [named, want] : {std::pair<tbs_dbid_t, std::size_t>{slink, 1}, {file, 2}}) {
        std::set<tbs_dbid_t> found;
        batches(&cursor, [&](qib_cursor_h_t* c, int* m) {
            const tbs_status_t st = obj_next_parent_nsdirs(h, named, 1, c, 4, got, m);
            if (*c != nullptr) found.insert(got, got + *m);
            return st;
        });
        EXPECT_EQ(found.size(), want) << named;
        EXPECT_EQ(found.count(dir), 1u) << named;
    }
    EXPECT_NE(error_log().find("not supported"), std::string::npos);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(h->open_cursors, 0);
    EXPECT_EQ(h->level, 0);
}

TEST_P(ObjMeta, EventsAtTheirFeatureLevelAndTheCapOf1024) {
    tbs_dbid_t file = 0, empty = 0;
    std::map<tbs_dbid_t, int> made;  // each event's place in time
    ASSERT_EQ(q->update([&](auto) {
        file = obj(5, "f.c");
        empty = obj(5, "g.c");
        // One event per second in rising order, so newest first and oldest first are well defined.
        // The count 1030 is 1024 + 6, just enough to need a second call at the cap, and each event
        // has its own microseconds.
        for (int i = 0; i < 1030; ++i)
            made[event(file, i == 0 ? 1 : 6, 1700000000 + i, 250 + i, "ann", 12, empty, file)] = i;
        return 0;
    }),
              DB_OK);
    open_handle();
    // Handles, newest first, in the caller's batches.
    std::vector<tbs_dbid_t> handles;
    qib_cursor_h_t cursor = nullptr;
    EXPECT_EQ(batches(&cursor,
                      [&](qib_cursor_h_t* c, int* n) {
                          tbs_dbid_t got[600];
                          const tbs_status_t st = obj_next_evenths(h, file, 1, c, 600, got, n);
                          if (*c != nullptr) handles.insert(handles.end(), got, got + *n);
                          return st;
                      }),
              (std::vector<int>{600, 430, 0}));
    EXPECT_EQ(handles.size(), 1030u);
    // Records: at most 1024 a call whatever the caller asks.
    std::vector<qib_event_info_t> infos(5000);
    stg_area area = stg_create_area(4096);
    std::vector<std::int32_t> secs;
    EXPECT_EQ(batches(&cursor,
                      [&](qib_cursor_h_t* c, int* n) {
                          const tbs_status_t st =
                              obj_next_events(h, file, 0, area, c, 5000, infos.data(), n);
                          // Each batch overwrites infos from the start, so the times are collected
                          // inside the call. Reading the array after the scan would show only what
                          // the last batches left.
                          if (*c != nullptr)
                              for (int i = 0; i < *n; ++i) secs.push_back(infos[i].time.tv_sec);
                          return st;
                      }),
              (std::vector<int>{1024, 6, 0}));
    ASSERT_EQ(secs.size(), 1030u);
    EXPECT_EQ(secs.front(), 1700000000);  // oldest first
    EXPECT_EQ(secs.back(), 1700001029);
    EXPECT_STREQ(infos[0].user, "ann");
    // The user string compared just above lies in this area, so the area may be deleted only after
    // that check.
    stg_delete_area(&area);
    // Long records, with the element looked up (the last option 1): the
    // legacy layout below feature level 7 keeps no microseconds.
    std::vector<qib_event_long_info_t> longs(40);
    int n = 0;
    ASSERT_EQ(obj_next_long_events(h, file, 5, 0, 0, 1, &cursor, 40, longs.data(), &n), 0);
    ASSERT_EQ(n, 40);
    std::set<std::int32_t> usecs;
    tbs_oid_t file_oid{};
    ASSERT_EQ(map_obj_get_oid(h, file, &file_oid), 0);
    for (int i = 0; i < n; ++i) {
        const qib_event_long_info_t& e = longs[static_cast<std::size_t>(i)];
        usecs.insert(e.time.tv_usec);
        // Every field as the event was made, whichever layout carried it.
        ASSERT_EQ(made.count(e.event), 1u) << e.event;
        // The lookup by operator[] is preceded by the count check because it would add a missing
        // event with the value 0 and compare the record with the first event. The place found
        // gives the expected second: event 5 was made at 1700000005.
        const int at = made[e.event];
        EXPECT_EQ(e.kind, at == 0 ? 1 : 6);
        EXPECT_EQ(e.time.tv_sec, 1700000000 + at);
        EXPECT_EQ(e.obj, file);
        EXPECT_EQ(std::memcmp(&e.obj_oid, &file_oid, sizeof file_oid), 0);
        EXPECT_EQ(e.mtype, 5);
        EXPECT_EQ(e.elem, file);
        EXPECT_EQ(std::memcmp(&e.elem_oid, &file_oid, sizeof file_oid), 0);
        EXPECT_EQ(e.rel_obj, empty);
        EXPECT_EQ(e.op, 12);
    }
    // Forty events made with different microseconds must show more than one value where the times
    // are kept. Under the other settings each one reads 0, so the set holds that single value.
    if (fl() >= 7 && s80())
        EXPECT_GT(usecs.size(), 1u);  // the database's own times
    else
        EXPECT_EQ(usecs, (std::set<std::int32_t>{0}));
    // Only 40 of the 1030 events were fetched, so the scan is still open and has to be closed
    // before the variable is used again.
    ASSERT_EQ(ob_cursor_close(h, &cursor), 0);
    // An object without events ends at the first call.
    EXPECT_EQ(batches(&cursor,
                      [&](qib_cursor_h_t* c, int* m) {
                          return obj_next_events(h, empty, 1, STG_AREA_HEAP, c, 10, infos.data(),
                                                 m);
                      }),
              (std::vector<int>{0}));
    EXPECT_EQ(event_infos, 0);
    EXPECT_EQ(h->open_cursors, 0);
    EXPECT_EQ(h->level, 0);
}

TEST_P(ObjMeta, FindingOneEvent) {
    tbs_dbid_t file = 0, secret = 0, rel = 0, created = 0, md_old = 0, md_new = 0, ckd = 0;
    ASSERT_EQ(q->update([&](auto) {
        file = obj(5, "f.c");
        secret = obj(5, "s.c");
        rel = obj(20, "REL1");
        created = event(file, 1, 100, 0, "creator");
        // Twenty events at seconds 200 to 219, so the newest of this kind is the one at 219, and a
        // search for the create event has many later events to get past.
        for (int i = 0; i < 20; ++i) event(file, 6, 200 + i, 0);
        md_old = event(file, 7, 300, 0, "old", 12, rel);
        md_new = event(file, 7, 301, 0, "new", 12, rel);
        // Newer than md_new but of another operation, so a search that takes the newest event of
        // the kind without comparing the operation would return this one.
        event(file, 7, 302, 0, "other", 13, rel);
        event(secret, 1, 100, 0, "creator");
        ckd = obj(5, "c.c");
        // The two kinds alternate and each occurs twice. Oldest and newest differ for both, so the
        // direction of the search can be read from the user name alone.
        event(ckd, 3, 400, 0, "first out");
        event(ckd, 5, 401, 0, "first lock");
        event(ckd, 3, 402, 0, "second out");
        event(ckd, 5, 403, 0, "second lock");
        return 0;
    }),
              DB_OK);
    open_handle();
    (void)md_old;
    tbs_dbid_t e = 0;
    qib_event_info_t info{};
    ASSERT_EQ(obj_find_event(h, file, 1, STG_AREA_HEAP, &e, &info), 0);
    EXPECT_EQ(e, created);
    EXPECT_STREQ(info.user, "creator");
    EXPECT_EQ(info.kind, 1);
    event_info_free(h, &info);
    // Into an area of the caller's: the heap copies are gone.
    stg_area area = stg_create_area(512);
    ASSERT_EQ(obj_find_event(h, file, 6, area, &e, &info), 0);
    EXPECT_EQ(info.time.tv_sec, 219);  // the newest modify
    EXPECT_STREQ(info.group, "staff");
    stg_delete_area(&area);
    // No outputs at all still finds it.
    EXPECT_EQ(obj_find_event(h, file, 1, STG_AREA_NULL, nullptr, nullptr), 0);
    e = 9;
    EXPECT_EQ(obj_find_event(h, file, 3, STG_AREA_HEAP, &e, &info), TBS_ST_NOT_FOUND);
    EXPECT_EQ(e, 0u);
    // Checkouts are looked for from the oldest on, other kinds from the
    // newest.
    for (const auto& [kind, user] :
         {std::pair<qib_evkind_t, const char*>{3, "first out"}, {5, "second lock"}}) {
        ASSERT_EQ(obj_find_event(h, ckd, kind, STG_AREA_HEAP, nullptr, &info), 0);
        EXPECT_STREQ(info.user, user);
        event_info_free(h, &info);
    }
    // An object the caller may not read has no create event to show.
    unreadable.insert(secret);
    // The create event of this object exists in the database, made above. The refusal therefore
    // comes from the readability check, and it looks the same as a missing event.
    EXPECT_EQ(obj_find_event(h, secret, 1, STG_AREA_HEAP, &e, &info), TBS_ST_NOT_FOUND);
    capture();
    EXPECT_EQ(obj_find_event(h, file, 1, STG_AREA_NULL, &e, &info), TBS_ST_ERROR);
    EXPECT_EQ(obj_find_md_event(h, file, 12, rel, STG_AREA_NULL, &e, &info), TBS_ST_ERROR);
    captured();
    // The newest event of the operation and the dbid.
    ASSERT_EQ(obj_find_md_event(h, file, 12, rel, STG_AREA_HEAP, &e, &info), 0);
    EXPECT_EQ(e, md_new);
    EXPECT_STREQ(info.user, "new");
    event_info_free(h, &info);
    EXPECT_EQ(obj_find_md_event(h, file, 12, file, STG_AREA_HEAP, &e, nullptr), TBS_ST_NOT_FOUND);
    // Covers the heap records handed out and freed above as well as those a search fills for
    // events it then rejects or moves into an area.
    EXPECT_EQ(event_infos, 0);
    EXPECT_EQ(h->open_cursors, 0);
    EXPECT_EQ(h->level, 0);
}

TEST_P(ObjMeta, BadInputWritesNothingAndLeavesNoCursor) {
    tbs_dbid_t file = 0;
    ASSERT_EQ(q->update([&](auto) {
        file = obj(5, "f.c");
        return 0;
    }),
              DB_OK);
    open_handle();
    // A known filler in each entry, so that a call that writes to the array before refusing its
    // input, or on an empty scan, is caught by the checks on ids[0].
    tbs_dbid_t ids[4] = {5, 5, 5, 5};
    qib_value_t values[4];
    qib_event_info_t infos[4];
    int n = 7;
    qib_cursor_h_t cursor = nullptr;
    capture();
    // Each call here has one bad argument: object 0, a null area, no cursor variable, a maximum of
    // 0, no output array or no count. The null handle is the odd one, as obj_next_attrs answers it
    // with TBS_ST_ERROR and not TBS_ST_EINVAL.
    EXPECT_EQ(obj_next_attrs(h, 0, STG_AREA_HEAP, &cursor, 4, ids, values, &n), TBS_ST_EINVAL);
    EXPECT_EQ(obj_next_attrs(h, file, STG_AREA_NULL, &cursor, 4, ids, values, &n), TBS_ST_EINVAL);
    EXPECT_EQ(obj_next_hlinks(h, file, 0, 1, nullptr, 4, ids, &n), TBS_ST_EINVAL);
    EXPECT_EQ(obj_next_triggers(h, file, 0, &cursor, 0, ids, &n), TBS_ST_EINVAL);
    EXPECT_EQ(obj_next_evenths(h, file, 0, &cursor, 4, nullptr, &n), TBS_ST_EINVAL);
    EXPECT_EQ(obj_next_events(h, file, 0, STG_AREA_HEAP, &cursor, 4, infos, nullptr),
              TBS_ST_EINVAL);
    EXPECT_EQ(obj_has_hlink(h, 0, 0, 1, &n), TBS_ST_EINVAL);
    EXPECT_EQ(obj_next_attrs(nullptr, file, STG_AREA_HEAP, &cursor, 4, ids, values, &n),
              TBS_ST_ERROR);
    captured();
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(ids[0], 5u);
    // An unknown dbid: the database knows nothing of it, so no trigger, no
    // attribute (1002, the value cleared) and a scan that ends at once.
    int flag = 9;
    EXPECT_EQ(obj_has_trigger(h, 99999, 1, 0, &flag), 0);
    EXPECT_EQ(flag, 0);
    qib_value_t v{};
    // Filled in beforehand so that the kind 0 expected after the failed lookup shows the value was
    // cleared and not merely left alone.
    v.kind = QIB_VTYPE_INT;
    v.v.i = 5;
    EXPECT_EQ(obj_get_attr(h, 99999, file, STG_AREA_HEAP, &v), TBS_ST_NOT_FOUND);
    EXPECT_EQ(v.kind, 0);
    n = 7;
    EXPECT_EQ(obj_next_evenths(h, 99999, 0, &cursor, 4, ids, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(ids[0], 5u);
    EXPECT_EQ(h->open_cursors, 0);
    EXPECT_EQ(h->level, 0);
}

// Runs every ObjMeta test on three qibs. The pair with feature level 6 on the older schema is the
// one that takes the branch without microseconds in the event test; the two on the newer schema
// take the other.
INSTANTIATE_TEST_SUITE_P(Levels, ObjMeta,
                         ::testing::Values(level{DB_SCHEMA_80, 8}, level{DB_SCHEMA_80, 7},
                                           level{DB_SCHEMA_54, 6}),
                         level_name);

}  // namespace

BROKER_ENV_MAIN()
