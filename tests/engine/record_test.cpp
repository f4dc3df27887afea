// Records and slots: creating, reading, rewriting and deleting records,
// currency and scans, the slot layout, optional-key bits, group keys and
// the field comparison.

#include <cmath>
#include <cstring>
#include <memory>
#include <limits>

#include "dbstate.h"
#include "lmc.h"
#include "slot.h"
#include "record_fixture.h"
#include "stored_layout.h"

using namespace rectest;

namespace {

// Schema shared by the tests. The order of the calls in the constructor fixes the numbers: emp's
// five fields take positions 0 to 4 of the field table, log's n takes 5 and grp's four take 6 to
// 9. The expected values in FieldNumberChecks depend on this, so adding or moving a field means
// working them out again.
struct rec_schema {
    dbd::builder b{1024};
    int data, keys, names, sys, emp, name, id, age, badge, tag, log, n, grp, gkey, g1, g2, gtail;
    rec_schema() {
        data = b.file("t.d01", 'd');
        keys = b.file("t.k01", 'k');
        names = b.file("t.k02", 'k');
        // The system record occupies slot 1 of the data file, so the first record a test creates
        // gets slot 2.
        sys = b.system_record(data);
        emp = b.record("emp", data);
        // The name key has a key file of its own. That lets a test damage the name tree while the
        // id key, kept in the other file, still works.
        name = b.field(emp, "name", 'c', 16, {.key = 'd', .keyfile = names, .dims = {16, 0, 0}});
        id = b.field(emp, "id", 'i', 0, {.key = 'u', .keyfile = keys});
        age = b.field(emp, "age", 's');
        // Number 9 puts this key's stored bit in the second optional-key byte, while tag's number
        // 1 falls in the first, so the two together cover both bytes.
        badge = b.field(emp, "badge", 'i', 0, {.key = 'u', .keyfile = keys, .optkey = 9});
        tag = b.field(emp, "tag", 'i', 0, {.key = 'd', .keyfile = keys, .optkey = 1});
        log = b.record("log", data, true);
        n = b.field(log, "n", 'i');
        grp = b.record("grp", data);
        // The key spans the fields declared before end_group, here g1 and g2. gtail comes after it
        // and is no part of the key value.
        gkey = b.begin_group(grp, "gkey", 1, {.key = 'u', .keyfile = keys});
        g1 = b.field(grp, "g1", 'i');
        g2 = b.field(grp, "g2", 'c', 8, {.dims = {8, 0, 0}});
        b.end_group();
        gtail = b.field(grp, "gtail", 'i');
    }
};

class RecordTest : public ::testing::Test {
protected:
    rec_schema s;
    // Must stay declared after s: members are initialised in declaration order, and the fixture is
    // built from the schema's builder.
    db_fixture db{s.b};

    recbuf emp(const std::string& nm, int id, short age = 30, int badge = 0) {
        return db.buf(s.emp)
            .str(s.name, nm)
            .put<std::int32_t>(s.id, id)
            .put<std::int16_t>(s.age, age)
            .put<std::int32_t>(s.badge, badge);
    }
    // Creates an emp record and returns its address, which is the current record after a
    // successful create. The check is an EXPECT because an ASSERT cannot be used in a function
    // that returns a value; after a failure the address returned is whatever record was current.
    DB_ADDR add(const std::string& nm, int id, int badge = 0) {
        EXPECT_EQ(db.fillnew(s.emp, emp(nm, id, 30, badge)), 0);
        return db.current();
    }
    // The cached slot image of a record.
    const unsigned char* slot(DB_ADDR dba) {
        char* p = nullptr;
        EXPECT_EQ(dio_read(dba, &p, 0), 0);
        return reinterpret_cast<const unsigned char*>(p);
    }
};

// The second record has a new name but repeats id 1. Since name is an earlier field than id,
// looking up "bob" shows that no name entry was left behind when the id was refused, and the
// unchanged next slot shows that no space was taken.
TEST_F(RecordTest, DuplicateFillnewTakesNoSlot) {
    DB_ADDR first = add("ann", 1);
    std::int64_t next = db.next_slot(s.data);
    EXPECT_EQ(db.fillnew(s.emp, emp("bob", 1)), DBS_DUPLICATE);
    EXPECT_EQ(db.current(), first);
    EXPECT_EQ(db.next_slot(s.data), next);
    const char* bob = "bob";
    EXPECT_EQ(db.keyfind(s.name, bob), DBS_NOTFOUND);
    std::int32_t one = 1;
    ASSERT_EQ(db.keyfind(s.id, &one), 0);
    EXPECT_EQ(db.current(), first);
    EXPECT_EQ(db.check(), "");
}

TEST_F(RecordTest, FailedKeyInsertionLeavesNoSlotNorEntry) {
    add("ann", 1);
    // Break the name key file's root in the cache: the id entry goes in,
    // the name entry fails.
    char* root = nullptr;
    // dio_get takes a page number but no file, so the key file has to be chosen first. It is
    // chosen again after the create, which works on other files in between.
    dio_setdef(s.names);
    ASSERT_EQ(dio_get(1, &root, 0), 0);
    std::uint16_t used = get_be16(root + 4);
    // An impossible count makes the insertion into this page fail. The true value is kept in used
    // and put back before the lookups and the final check, which need a sound tree.
    put_be16(root + 4, 0x7FFF);
    EXPECT_EQ(db.fillnew(s.emp, emp("cy", 7)), DBE_KEYERR);
    dio_setdef(s.names);
    ASSERT_EQ(dio_get(1, &root, 0), 0);
    put_be16(root + 4, used);
    std::int32_t seven = 7;
    // The id entry had already been inserted when the name failed, so finding nothing here shows
    // that it was taken out again.
    EXPECT_EQ(db.keyfind(s.id, &seven), DBS_NOTFOUND);
    // Only ann is left of the type, and the freed slot is reused.
    ASSERT_EQ(dt_recfrst(s.b.record_number(s.emp), &db.task, 0), 0);
    EXPECT_EQ(dt_recnext(&db.task, 0), DBS_NOTFOUND);
    std::int64_t next = db.next_slot(s.data);
    DB_ADDR again = add("cy", 7);
    EXPECT_EQ(db.next_slot(s.data), next);
    // The failed create had advanced the next slot before giving its slot back. With the system
    // record in 1 and ann in 2, cy took 3 and left next at 4; the second attempt gets 3, which is
    // next - 1, and next stays 4.
    EXPECT_EQ(dba_slot(again), next - 1);
    EXPECT_EQ(db.check(), "");
}

TEST_F(RecordTest, DuplicateRecwriteChangesNothing) {
    DB_ADDR ann = add("ann", 1);
    add("bob", 2);
    // Creating bob made bob current, so ann has to be selected before the rewrite. The rewrite
    // then asks for id 2, which bob holds.
    ASSERT_EQ(db.set_current(ann), 0);
    recbuf before = db.read(s.emp);
    // The name (an earlier field) would change too.
    EXPECT_EQ(dt_recwrite(emp("zed", 2).data(), &db.task, 0), DBS_DUPLICATE);
    EXPECT_TRUE(db.read(s.emp) == before);
    const char* zed = "zed";
    EXPECT_EQ(db.keyfind(s.name, zed), DBS_NOTFOUND);
    // A proper rewrite moves both keys.
    ASSERT_EQ(db.set_current(ann), 0);
    ASSERT_EQ(dt_recwrite(emp("zed", 3).data(), &db.task, 0), 0);
    ASSERT_EQ(db.keyfind(s.name, zed), 0);
    EXPECT_EQ(db.current(), ann);
    std::int32_t one = 1;
    EXPECT_EQ(db.keyfind(s.id, &one), DBS_NOTFOUND);
    EXPECT_EQ(db.check(), "");
}

TEST_F(RecordTest, StringTailChangesStoreButKeepKeys) {
    DB_ADDR ann = add("ann", 1);
    recbuf r = emp("ann", 1);
    // "ann" and its terminator fill bytes 0 to 3 of the field, so the junk starts at byte 4, just
    // behind the string. The stored record changes while the key value, which ends at the
    // terminator, does not.
    std::strcpy(static_cast<char*>(r.data()) + s.b.field_offset(s.name) + 4, "junk");
    ASSERT_EQ(db.set_current(ann), 0);
    ASSERT_EQ(dt_recwrite(r.data(), &db.task, 0), 0);
    const char* nm = "ann";
    ASSERT_EQ(db.keyfind(s.name, nm), 0);
    EXPECT_EQ(db.check(), "");
    // Storing the value a field already holds does no key work: the key
    // call dt_keyread reports stays the name walk.
    ASSERT_EQ(db.keyfrst(s.name), 0);
    std::int32_t same = 1;
    ASSERT_EQ(dt_crwrite(s.b.field_number(s.id), &same, &db.task, 0), 0);
    char got[16] = {};
    ASSERT_EQ(dt_keyread(got, &db.task), 0);
    EXPECT_STREQ(got, "ann");
}

// A string field takes a value shorter than the field: only the bytes up to
// the terminator are read, and the key follows the new value.
TEST_F(RecordTest, ShortStringValueIsReadOnlyToItsTerminator) {
    DB_ADDR ann = add("ann", 1);
    ASSERT_EQ(db.set_current(ann), 0);
    // The buffer holds exactly "bob" and its terminator. Reading the full 16 bytes of the field
    // from it would run past the allocation, which a memory checker reports.
    auto val = std::make_unique<char[]>(4);
    std::memcpy(val.get(), "bob", 4);
    ASSERT_EQ(dt_crwrite(s.b.field_number(s.name), val.get(), &db.task, 0), 0);
    // The second write stores the value the field already holds, so the comparison with the stored
    // bytes must stop at the terminator as well.
    std::memcpy(val.get(), "bob", 4);
    ASSERT_EQ(dt_crwrite(s.b.field_number(s.name), val.get(), &db.task, 0), 0);
    const char* nm = "bob";
    ASSERT_EQ(db.keyfind(s.name, nm), 0);
    EXPECT_EQ(db.current(), ann);
    unsigned char got[16];
    // Filled with 0xff so that the zeros expected in bytes 3 to 15 can come only from the read,
    // not from the buffer's earlier content.
    std::memset(got, 0xff, sizeof got);
    ASSERT_EQ(dt_crread(s.b.field_number(s.name), got, &db.task, 0), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(got), "bob");
    for (int i = 3; i < 16; ++i) EXPECT_EQ(got[i], 0) << i;
    EXPECT_EQ(db.check(), "");
}

TEST_F(RecordTest, SlotLayoutIsBigEndianAroundHostData) {
    // The four bytes of the value all differ, so a swap of the byte order would show in the
    // comparison at the end.
    EXPECT_EQ(db.fillnew(s.log, db.buf(s.log).put<std::int32_t>(s.n, 0x01020304)), 0);
    DB_ADDR dba = db.current();
    EXPECT_EQ(dba, make_dba(0, 2));  // slot 1 holds the system record
    const unsigned char* p = slot(dba);
    EXPECT_EQ(get_be16(p), s.log);
    EXPECT_EQ(stored::addr_at(p + 2), stored::addr(0, 2));
    // Creation and update stamps: the file's counter.
    EXPECT_EQ(get_be32(p + stored::SLOT_CRTS), 1u);
    EXPECT_EQ(get_be32(p + stored::SLOT_UPTS), 1u);
    std::int32_t host = 0;
    // Unlike the header numbers above, field data is kept in the host's byte order and is copied
    // out without conversion. memcpy is used because the position in the slot need not be aligned
    // for an int.
    std::memcpy(&host, p + s.b.layout(s.log).data_offset + s.b.field_offset(s.n), 4);
    EXPECT_EQ(host, 0x01020304);
}

TEST_F(RecordTest, LockBitIsReportedNotFatal) {
    DB_ADDR ann = add("ann", 1);
    // The lock bit shares the header word with the record type. Writing the type together with
    // RLBMASK sets it, and writing the bare type further down clears it.
    ASSERT_EQ(dio_wrlb(ann, static_cast<std::int16_t>(s.emp | RLBMASK)), 0);
    ASSERT_EQ(db.set_current(ann), 0);
    rlb_status = 0;
    recbuf r = db.read(s.emp);
    EXPECT_EQ(rlb_status, DBS_LOCKED);
    EXPECT_EQ(r.get<std::int32_t>(s.id), 1);
    std::int32_t id = 0;
    // Reset before the call so that the status checked afterwards must have been set by dt_crread
    // and is not left over from the record read.
    rlb_status = 0;
    ASSERT_EQ(dt_crread(s.b.field_number(s.id), &id, &db.task, 0), 0);
    EXPECT_EQ(rlb_status, DBS_LOCKED);
    int type = 0;
    ASSERT_EQ(dt_crtype(&type, &db.task, 0), 0);
    // The type has to come back without the lock bit that is still set in the stored word.
    EXPECT_EQ(type, s.b.record_number(s.emp));
    ASSERT_EQ(dio_wrlb(ann, static_cast<std::int16_t>(s.emp)), 0);
    db.read(s.emp);
    EXPECT_EQ(rlb_status, DBS_UNLOCKED);
}

TEST_F(RecordTest, CurrentRecordCalls) {
    DB_ADDR ann = add("ann", 1);
    DB_ADDR bob = add("bob", 2);
    // Addresses that name no slot leave the current record alone.
    std::int64_t next = db.next_slot(s.data);
    // Three ways to miss: slot 0, as slots count from 1; the next slot, which is not yet
    // allocated; and file 3, as the schema's files are numbered 0 to 2.
    for (DB_ADDR bad : {make_dba(0, 0), make_dba(0, next), make_dba(3, 1)}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(db.set_current(bad), DBE_INVADDR);
        EXPECT_EQ(db.current(), bob);
    }
    EXPECT_EQ(dt_crset(nullptr, &db.task, 0), 0);
    DB_ADDR none = 0;
    ::testing::internal::CaptureStderr();
    // Having no current record is an ordinary answer here and prints nothing, whereas dt_recnext
    // without a record type, in the scan test, writes an error message.
    EXPECT_EQ(dt_crget(&none, &db.task, 0), DBE_NOCR);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    recbuf r = db.buf(s.emp);
    EXPECT_EQ(dt_recread(r.data(), &db.task, 0), DBE_NOCR);
    // A deleted record: -6 and no current record.
    ASSERT_EQ(db.set_current(ann), 0);
    ASSERT_EQ(dt_delete(&db.task, 0), 0);
    EXPECT_EQ(dt_crget(&none, &db.task, 0), DBE_NOCR);
    // Selecting the deleted slot is refused, and the refusal does not bring a current record back,
    // as the next call shows.
    EXPECT_EQ(db.set_current(ann), DBE_INVADDR);
    EXPECT_EQ(dt_crget(&none, &db.task, 0), DBE_NOCR);
    std::int32_t one = 1;
    EXPECT_EQ(db.keyfind(s.id, &one), DBS_NOTFOUND);
    EXPECT_EQ(db.check(), "");
}

TEST_F(RecordTest, ScansInSlotOrder) {
    int emp = s.b.record_number(s.emp);
    ASSERT_EQ(dt_off_opt(DBO_DELREUSE, &db.task), 0);  // new records go behind the scan
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(dt_recnext(&db.task, 0), DBE_NOCRTYPE);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "QXRDM0337E *** db_TARVO database error -46 - no current record type\n");
    EXPECT_EQ(dt_recfrst(emp, &db.task, 0), DBS_NOTFOUND);
    DB_ADDR a = add("a", 1);
    // A record of another type between a and b, which the scan over emp has to pass over.
    ASSERT_EQ(db.fillnew(s.log, db.buf(s.log)), 0);
    DB_ADDR b = add("b", 2);
    DB_ADDR c = add("c", 3);
    ASSERT_EQ(db.set_current(b), 0);
    ASSERT_EQ(dt_delete(&db.task, 0), 0);
    ASSERT_EQ(dt_recfrst(emp, &db.task, 0), 0);
    EXPECT_EQ(db.current(), a);
    ASSERT_EQ(dt_recnext(&db.task, 0), 0);
    EXPECT_EQ(db.current(), c);
    // Records made during the scan are reached.
    DB_ADDR d = add("d", 4);
    ASSERT_EQ(dt_recnext(&db.task, 0), 0);
    EXPECT_EQ(db.current(), d);
    EXPECT_EQ(dt_recnext(&db.task, 0), DBS_NOTFOUND);
    // Running off the end leaves the last record found as the current one.
    EXPECT_EQ(db.current(), d);
    // Record numbers: the last type, then the first number past the types
    // and the one below them.
    struct row {
        int number;
        int status;
    } rows[] = {
        {s.b.record_number(s.grp), DBS_NOTFOUND},
        {s.b.record_number(s.grp) + 1, DBE_INVREC},
        {RECMARK - 1, DBE_INVREC},
        {s.b.record_number(s.grp) + 100, DBE_INVREC},
    };
    for (const row& r : rows) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(dt_recfrst(r.number, &db.task, 0), r.status) << r.number;
        std::string err = testing::internal::GetCapturedStderr();
        // An unknown type must be reported with its message; a valid type without records just
        // returns not found, so its text is not checked.
        if (r.status == DBE_INVREC) {
            EXPECT_NE(err.find("QXRDM0402E"), std::string::npos) << err;
        }
    }
}

// A field number is the record's position times 1000 plus an offset from the record's first field,
// and the check is against the whole field table of ten. For emp, starting at 0, offset 9 still
// reaches gtail, while for grp, starting at 6, offset 4 gives 6 + 4 = 10 and is refused.
TEST_F(RecordTest, FieldNumberChecks) {
    int e = s.emp;  // record position
    struct row {
        long number;
        int status;
    } rows[] = {
        {e * 1000L + 1, 0},  // id
        {e * 1000L + 4, 0},  // tag, the type's last field
        {e * 1000L + 5, 0},  // past the type's fields, inside the database
        {e * 1000L + 9, 0},  // the database's last field
        {static_cast<long>(s.grp) * 1000L + 4, DBE_INVFLD},  // would run past the field table
        {e * 1000L + 10, DBE_INVFLD},                        // a field part equal to the count
        {static_cast<long>(s.grp + 1) * 1000L, DBE_INVFLD},  // a record part equal to the count
        {-1, DBE_INVFLD},
        {100 * 1000L, DBE_INVFLD},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.number);
        // Non-key fields pass the number check and fail as no key (-17).
        int st = dt_keyfind(r.number, nullptr, &db.task, 0);
        // Only refusal of the number is compared: a 0 in a row means "not DBE_INVFLD", since
        // accepted numbers may still return another status.
        EXPECT_EQ(st == DBE_INVFLD, r.status == DBE_INVFLD);
    }
}

TEST_F(RecordTest, OptionalKeys) {
    DB_ADDR ann = add("ann", 1, 77);
    // Both records carry badge 77 although the key is unique. This works because creating a record
    // makes no entry for an optional key; the clash appears only when dt_keystore is called for
    // the second one.
    DB_ADDR bob = add("bob", 2, 77);
    long badge = s.b.field_number(s.badge);
    std::int32_t v = 77;
    // Optional keys start absent.
    EXPECT_EQ(db.keyfind(s.badge, &v), DBS_NOTFOUND);
    ASSERT_EQ(db.set_current(ann), 0);
    EXPECT_EQ(dt_keyexist(badge, &db.task, 0), DBS_NOTFOUND);
    ASSERT_EQ(dt_keystore(badge, &db.task, 0), 0);
    // Optional key 9: bit 0x80 of the second optional-key byte.
    EXPECT_EQ(slot(ann)[SLOT_OPTKEYS + 1], 0x80);
    EXPECT_EQ(slot(ann)[SLOT_OPTKEYS], 0);
    ASSERT_EQ(dt_keystore(badge, &db.task, 0), 0);  // already stored: nothing added
    EXPECT_EQ(dt_keyexist(badge, &db.task, 0), 0);
    EXPECT_EQ(db.check(), "");
    // The same unique value for bob: 3, bit stays clear.
    ASSERT_EQ(db.set_current(bob), 0);
    EXPECT_EQ(dt_keystore(badge, &db.task, 0), DBS_DUPLICATE);
    EXPECT_EQ(slot(bob)[SLOT_OPTKEYS + 1], 0);
    // A refused dt_keystore must not move the current record to ann, the holder of the value; the
    // tag key stored next depends on bob still being current.
    EXPECT_EQ(db.current(), bob);
    // Optional key 1 (with duplicates) is bit 0x80 of the first byte.
    ASSERT_EQ(dt_keystore(s.b.field_number(s.tag), &db.task, 0), 0);
    EXPECT_EQ(slot(bob)[SLOT_OPTKEYS], 0x80);
    // Rewriting a stored optional key moves its entry.
    ASSERT_EQ(db.set_current(ann), 0);
    std::int32_t v2 = 78;
    ASSERT_EQ(dt_crwrite(badge, &v2, &db.task, 0), 0);
    EXPECT_EQ(db.keyfind(s.badge, &v), DBS_NOTFOUND);
    // This lookup also makes ann current, which the dt_keydel below relies on.
    ASSERT_EQ(db.keyfind(s.badge, &v2), 0);
    EXPECT_EQ(db.current(), ann);
    ASSERT_EQ(dt_keydel(badge, &db.task, 0), 0);
    EXPECT_EQ(dt_keyexist(badge, &db.task, 0), DBS_NOTFOUND);
    EXPECT_EQ(dt_keydel(badge, &db.task, 0), DBS_NOTFOUND);
    EXPECT_EQ(db.keyfind(s.badge, &v2), DBS_NOTFOUND);
    EXPECT_EQ(db.check(), "");
    // Errors.
    ASSERT_EQ(db.set_current(ann), 0);
    EXPECT_EQ(dt_keystore(s.b.field_number(s.id), &db.task, 0), DBE_NOTOPTKEY);
    // n is a field of log, while the current record is an emp.
    EXPECT_EQ(dt_keystore(s.b.field_number(s.n), &db.task, 0), DBE_BADFIELD);
    ASSERT_EQ(dt_crset(nullptr, &db.task, 0), 0);
    EXPECT_EQ(dt_keydel(badge, &db.task, 0), DBE_NOCR);
    EXPECT_EQ(dt_keystore(badge, &db.task, 0), DBE_NOCR);
}

TEST_F(RecordTest, GroupKeyFollowsItsMembers) {
    // gtail has the same value in every record, so the group key has to tell the records apart by
    // g1 and g2 alone.
    auto grp = [&](int g1, const char* g2) {
        return db.buf(s.grp).put<std::int32_t>(s.g1, g1).str(s.g2, g2).put<std::int32_t>(s.gtail,
                                                                                         5);
    };
    ASSERT_EQ(db.fillnew(s.grp, grp(1, "one")), 0);
    DB_ADDR one = db.current();
    ASSERT_EQ(db.fillnew(s.grp, grp(2, "two")), 0);
    // The group value is the members' bytes.
    recbuf key = grp(1, "one");
    // The lookup value is taken from inside a filled record buffer at the group's offset, so its
    // layout matches the stored members exactly.
    const char* kv = static_cast<const char*>(key.data()) + s.b.field_offset(s.gkey);
    ASSERT_EQ(db.keyfind(s.gkey, kv), 0);
    EXPECT_EQ(db.current(), one);
    // Writing one member moves the group's entry.
    std::int32_t nine = 9;
    // The write names g1, which is no key by itself, yet the entry of the group around it has to
    // be replaced. The record written is the one the lookup above made current.
    ASSERT_EQ(dt_crwrite(s.b.field_number(s.g1), &nine, &db.task, 0), 0);
    EXPECT_EQ(db.keyfind(s.gkey, kv), DBS_NOTFOUND);
    recbuf moved = grp(9, "one");
    ASSERT_EQ(db.keyfind(s.gkey, static_cast<const char*>(moved.data()) + s.b.field_offset(s.gkey)),
              0);
    EXPECT_EQ(db.current(), one);
    EXPECT_EQ(db.check(), "");
    // A whole-group write that would duplicate the other record's group: 3.
    recbuf dup = grp(2, "two");
    // The current record now holds 9 and "one"; writing 2 and "two" over the whole group would
    // collide with the second record.
    EXPECT_EQ(dt_crwrite(s.b.field_number(s.gkey),
                         static_cast<const char*>(dup.data()) + s.b.field_offset(s.gkey), &db.task,
                         0),
              DBS_DUPLICATE);
    EXPECT_EQ(db.check(), "");
}

TEST_F(RecordTest, MakenewTakesKeysFromTheKeyList) {
    std::int32_t id = 41;
    const char* nm = "kim";
    ASSERT_EQ(dt_setkey(s.b.field_number(s.id), &id, &db.task, 0), 0);
    // The key list holds only id so far and name is missing. badge and tag are keys too but
    // optional, so they are not asked for. The id set here survives the failure, as the later
    // create uses it without setting it again.
    EXPECT_EQ(dt_makenew(s.b.record_number(s.emp), &db.task, 0), DBE_KEYREQD);
    ASSERT_EQ(dt_setkey(s.b.field_number(s.name), nm, &db.task, 0), 0);
    ASSERT_EQ(dt_makenew(s.b.record_number(s.emp), &db.task, 0), 0);
    DB_ADDR kim = db.current();
    recbuf r = db.read(s.emp);
    EXPECT_EQ(r.str(s.name), "kim");
    EXPECT_EQ(r.get<std::int32_t>(s.id), 41);
    EXPECT_EQ(r.get<std::int16_t>(s.age), 0);
    ASSERT_EQ(db.keyfind(s.id, &id), 0);
    EXPECT_EQ(db.current(), kim);
    // The key list is not used up by a create: the same call again finds id 41 in it and fails as
    // a duplicate, not for want of a key.
    EXPECT_EQ(dt_makenew(s.b.record_number(s.emp), &db.task, 0), DBS_DUPLICATE);
    EXPECT_EQ(db.check(), "");
}

// ---- fldcmp ------------------------------------------------------------------------

FIELD_ENTRY field(char type, int len, int dim0 = 0, int dim1 = 0, bool uns = false) {
    // Members not set here stay zero, so a description with no dimensions stands for a single
    // value.
    FIELD_ENTRY f{};
    f.fd_key = 'n';
    f.fd_type = type;
    f.fd_len = static_cast<std::int16_t>(len);
    f.fd_dim[0] = static_cast<std::int16_t>(dim0);
    f.fd_dim[1] = static_cast<std::int16_t>(dim1);
    f.fd_flags = uns ? FD_UNSIGNED : 0;
    return f;
}

template <class T>
std::vector<char> bytes(std::initializer_list<T> vals) {
    // Lays the values end to end in host byte order, the form in which fldcmp gets field data.
    std::vector<char> out(sizeof(T) * vals.size());
    size_t i = 0;
    for (T v : vals) std::memcpy(out.data() + sizeof(T) * i++, &v, sizeof v);
    return out;
}

// Reduces a comparison result to -1, 0 or 1, so that the tests depend on its sign and not on its
// size.
int sign(int v) {
    return (v > 0) - (v < 0);
}

TEST_F(RecordTest, FieldComparisonByType) {
    // NaN compares false with every number and with itself, so plain less-than tests would call it
    // equal to anything. The rows ask for a fixed order instead: NaN after all numbers and equal
    // to another NaN.
    double nan = std::numeric_limits<double>::quiet_NaN();
    float fnan = std::numeric_limits<float>::quiet_NaN();
    struct row {
        const char* what;
        FIELD_ENTRY f;
        std::vector<char> a, b;
        int expect;
    } rows[] = {
        {"signed char", field('c', 1), {'\x80'}, {'\x01'}, -1},
        {"unsigned char", field('c', 1, 0, 0, true), {'\x80'}, {'\x01'}, 1},
        {"string stops at the terminator",
         field('c', 6, 6),
         {'a', 'b', 0, 'x', 0, 0},
         {'a', 'b', 0, 'y', 0, 0},
         0},
        {"string", field('c', 6, 6), {'a', 'b', 0, 0, 0, 0}, {'a', 'b', 'c', 0, 0, 0}, -1},
        {"high bytes sort after low", field('c', 2, 2), {'\xe9', 0}, {'z', 0}, 1},
        {"byte array: whole length", field('c', 4, 2, 2), {'a', 0, 'x', 0}, {'a', 0, 'y', 0}, -1},
        {"short", field('s', 2), bytes<std::int16_t>({-1}), bytes<std::int16_t>({1}), -1},
        {"unsigned short", field('s', 2, 0, 0, true), bytes<std::int16_t>({-1}),
         bytes<std::int16_t>({1}), 1},
        {"int", field('i', 4), bytes<std::int32_t>({-70000}), bytes<std::int32_t>({3}), -1},
        {"long", field('l', 4, 0, 0, true), bytes<std::int32_t>({-1}), bytes<std::int32_t>({3}), 1},
        {"int array: first difference", field('i', 12, 3), bytes<std::int32_t>({1, 9, 0}),
         bytes<std::int32_t>({1, 2, 5}), 1},
        {"float", field('f', 4), bytes<float>({-2.5f}), bytes<float>({1.0f}), -1},
        {"double", field('F', 8), bytes<double>({2.0}), bytes<double>({2.0}), 0},
        {"NaN after numbers", field('F', 8), bytes<double>({nan}), bytes<double>({1e300}), 1},
        {"NaN equals NaN", field('f', 4), bytes<float>({fnan}), bytes<float>({fnan}), 0},
        {"address: file first", field('d', 8), bytes<DB_ADDR>({make_dba(0, 9)}),
         bytes<DB_ADDR>({make_dba(1, 1)}), -1},
        {"address: slot", field('d', 8), bytes<DB_ADDR>({make_dba(1, 9)}),
         bytes<DB_ADDR>({make_dba(1, 1)}), 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(sign(fldcmp(&r.f, r.a.data(), r.b.data())), r.expect);
        // Swapping the arguments must flip the sign, which a sort order needs; equal values stay 0
        // either way.
        EXPECT_EQ(sign(fldcmp(&r.f, r.b.data(), r.a.data())), -r.expect);
    }
}

// fldcmp is given just the field and two values, so the character table and the case option set
// through db.task reach it by shared state. The lambda refers to f, so changing its length below
// affects later comparisons.
TEST_F(RecordTest, CountryTableCollation) {
    FIELD_ENTRY f = field('c', 8, 8);
    auto cmp = [&](const char* a, const char* b) {
        char x[8] = {}, y[8] = {};
        std::strncpy(x, a, 8);
        std::strncpy(y, b, 8);
        return sign(fldcmp(&f, x, y));
    };
    // 0xDF sorts as "ss"; 'e' with sub-sort 1 sorts after plain 'e' only
    // when nothing else decides.
    ASSERT_EQ(dt_mapchar(0xDF, 0xDF, "ss", 0, &db.task), 0);
    ASSERT_EQ(dt_mapchar(0xE9, 0xE9, "e", 1, &db.task), 0);
    // A sort string of three characters is refused; the two-character one above is accepted.
    EXPECT_EQ(dt_mapchar('x', 'x', "abc", 0, &db.task), DBE_CTBSORT);
    EXPECT_EQ(cmp("\xdf", "ss"), 0);
    EXPECT_EQ(cmp("a\xdf", "ass"), 0);
    // Compared as "ss" against "st", the second character decides. Two lines down, e against f
    // decides at once and the sub-sort is not consulted.
    EXPECT_EQ(cmp("\xdf", "st"), -1);
    EXPECT_EQ(cmp("\xe9", "e"), 1);
    EXPECT_EQ(cmp("\xe9", "f"), -1);
    EXPECT_EQ(cmp("", "a"), -1);
    EXPECT_EQ(cmp("ab", "abc"), -1);
    // A two-character sort at the field's end reads nothing beyond it.
    f.fd_len = 1;
    // With a length of 1 the left side still expands to "ss" while the right side ends after one
    // "s", so the left sorts after it.
    EXPECT_EQ(cmp("\xdf", "s"), 1);
    f.fd_len = 8;
    // Case-insensitive collation.
    ASSERT_EQ(dt_on_opt(DBO_IGNORECASE, &db.task), 0);
    EXPECT_EQ(cmp("Abc", "aBC"), 0);
    ASSERT_EQ(dt_off_opt(DBO_IGNORECASE, &db.task), 0);
    // With the option off again case counts: 'A' is 0x41 and 'a' is 0x61, so the first character
    // decides.
    EXPECT_EQ(cmp("Abc", "aBC"), -1);
}

}  // namespace
