// The schema-53 build of the object database: what it creates, lists and
// opens, its dictionary with 4-byte addresses, and the file status it keeps.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>

#include "base/core/handle.h"
#include "db/db.h"
#include "db/db_obj.h"
#include "db/schema.h"
#include "db/schema/layout.h"
#include "db_fixture.h"
#include "db_template.h"
#include "dbstate.h"
#include "ks/credutl_sid.h"
#include "objects/obj/obj.h"
#include "tbs/uuid.h"

namespace {

// With open false the database is left for the test to open, so the test can first change the
// files in its directory.
db_test::qib::options schema53(bool open = true) {
    db_test::qib::options o;
    o.schema = DB_SCHEMA_53;
    o.open = open;
    return o;
}

// Both the create and the open tests look for this text as a substring of the captured output, so
// whatever is printed around it does not matter.
std::string unsupported(int version) {
    return "Database schema version (" + std::to_string(version) +
           ") is not supported on this host";
}

TEST(Schema53Build, ListsAndWritesSchema53Alone) {
    db_test::environment env;
    int versions[4] = {};
    int supported = -1, count = -1, total = -1;
    // The -1 starting values are wrong answers, so the call has to write all three results. With
    // room for four versions, a count and a total of 1 show that the list was not cut short by the
    // array.
    ASSERT_EQ(db_get_schema_versions(nullptr, 53, &supported, 4, versions, &count, &total), DB_OK);
    EXPECT_EQ(supported, 1);
    EXPECT_EQ(total, 1);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(versions[0], 53);
    // Asking about a version this build lacks is a valid question: the call still returns DB_OK
    // and answers through supported.
    for (int other : {54, 80}) {
        ASSERT_EQ(db_get_schema_versions(nullptr, other, &supported, 4, versions, &count, &total),
                  DB_OK);
        EXPECT_EQ(supported, 0) << other;
    }
    int version = -1, this_build = -1;
    ASSERT_EQ(db_get_schema_version(nullptr, nullptr, &version, &this_build), DB_OK);
    EXPECT_EQ(this_build, 53);
}

TEST(Schema53Build, CreatesSchema53AndRefusesEveryOtherSchema) {
    db_test::environment env;
    struct row {
        int schema, result;
    };
    // 52 and 54 are the nearest neighbours of 53, so the rows pin both edges: anything below is
    // too old, anything above too new.
    for (const row& r : {row{52, DB_SCHEMA_TOO_OLD}, row{54, DB_SCHEMA_TOO_NEW},
                         row{80, DB_SCHEMA_TOO_NEW}, row{81, DB_SCHEMA_TOO_NEW}}) {
        // Each row gets its own directory, so the empty version file checked below can only be the
        // result of this refusal.
        db_test::scratch_dir dir("db53");
        db_test::output_capture cap;
        EXPECT_EQ(db_create_db_schema(nullptr, dir.path.c_str(), nullptr, r.schema), r.result);
        EXPECT_NE(cap.finish().find(unsupported(r.schema)), std::string::npos) << r.schema;
        EXPECT_EQ(db_test::slurp(dir.file("qib_db_schema_version")), "") << r.schema;
    }
    // DB_SCHEMA_NEWEST resolves to 53 in this build, so both rounds must leave the same version
    // file and the same dictionary as the product's own.
    for (int schema : {DB_SCHEMA_53, DB_SCHEMA_NEWEST}) {
        db_test::scratch_dir dir("db53");
        ASSERT_EQ(db_create_db_schema(nullptr, dir.path.c_str(), nullptr, schema), DB_OK);
        EXPECT_EQ(db_test::slurp(dir.file("qib_db_schema_version")), "53\n");
        EXPECT_EQ(db_test::slurp(dir.file("qib_db.dbd")),
                  db_test::slurp(env.product + "/etc/qib_db_53.dbd"));
    }
    // db_create_db takes no schema argument and must arrive at 53 by itself.
    db_test::scratch_dir dir("db53");
    ASSERT_EQ(db_create_db(nullptr, dir.path.c_str()), DB_OK);
    EXPECT_EQ(db_test::slurp(dir.file("qib_db_schema_version")), "53\n");
}

TEST(Schema53Build, OpensSchema53DatabasesOnly) {
    db_test::environment env;
    {
        // The inner scope destroys this database before the refused ones are tried, so the two
        // parts share nothing but the environment.
        db_test::qib q(env, schema53());
        ASSERT_NE(q.h, nullptr);
        EXPECT_EQ(q.h->schema_version, 53);
        EXPECT_EQ(q.check(), "");
    }
    struct row {
        const char* text;
        int result;
    };
    // These databases are set up as schema 53 and differ from an openable one only in the text of
    // the version file, so the refusal must come from that text.
    for (const row& r : {row{"54\n", DB_SCHEMA_TOO_NEW}, row{"80\n", DB_SCHEMA_TOO_NEW},
                         row{"52\n", DB_SCHEMA_TOO_OLD}}) {
        db_test::qib q(env, schema53(false));
        // This has to happen before q.open(), which is why the options leave the database
        // unopened.
        db_test::write_file(q.dir + "/qib_db_schema_version", r.text);
        db_test::output_capture cap;
        EXPECT_EQ(q.open(), r.result) << r.text;
        // std::stoi stops at the newline, so "54\n" gives 54 and the message expected names
        // version 54.
        EXPECT_NE(cap.finish().find(unsupported(std::stoi(r.text))), std::string::npos) << r.text;
        EXPECT_EQ(q.h, nullptr);
    }
}

// The three address fields of schema 54 take 4 bytes in schema 53, in the
// record structs and in the dictionary the 32-bit engine reads; string ids
// stay 8 bytes wide.
static_assert(schema54::schema == 53);
// The namespace is called schema54 here too, although its schema constant is 53. The comparison is
// of exact types, so a signed 4-byte field would fail as well; decltype does not evaluate
// record{}, so no record is built.
static_assert(std::is_same_v<decltype(schema54::rule::record{}.procdef), std::uint32_t>);
static_assert(std::is_same_v<decltype(schema54::action::record{}.procdef), std::uint32_t>);
static_assert(std::is_same_v<decltype(schema54::activity::record{}.schedule), std::uint32_t>);
// The record numbers less 10000 are the table indexes the dictionary tests use: rule is 59, so its
// first field is number 59000.
static_assert(schema54::rule::rec == 10059 && schema54::action::rec == 10061 &&
              schema54::activity::rec == 10047);

// The helpers read the global dictionary tables in db_global, so they are for use in test bodies,
// after SetUp has opened the schema-53 template. The ASSERT in SetUp keeps a body from running
// when that open fails.
class Schema53Dictionary : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(db.open("o"), 0); }
    db_test::template_db db{53};

    // A field number is the record index times 1000 plus the field's place in that record. For
    // 59002 the record is 59 and the entry is two past rt_fields, where that record's fields
    // begin. Nothing checks the range, so the number must name a field that exists.
    static const FIELD_ENTRY& field(int num) {
        const RECORD_ENTRY& r = db_global.record_table[num / 1000];
        return db_global.field_table[r.rt_fields + num % 1000];
    }
    // fd_ptr counts from the start of the stored record and rt_data is where its data begins, so
    // the difference can be compared with an offset in the record struct. This holds for data
    // fields; for a compound key fd_ptr is an index into key_table instead.
    static int offset(int num) {
        return static_cast<int>(field(num).fd_ptr - db_global.record_table[num / 1000].rt_data);
    }
};

TEST_F(Schema53Dictionary, AddressFieldsAreFourBytes) {
    struct row {
        int field, offset, len;
    };
    // rule: procdef @0, uuid @4, rule_str @24; action: procdef @0, action_str
    // @8; activity: schedule after the flags word @84.
    for (const row& r : {row{59000, 0, 4}, row{59001, 4, 16}, row{59002, 24, 8}, row{61000, 0, 4},
                         row{61001, 8, 8}, row{47014, 88, 4}, row{47008, 48, 8}}) {
        SCOPED_TRACE(r.field);
        // The neighbours show that the narrow address really moves what follows. After a 4-byte
        // procdef the uuid starts at 4 and ends at 20, and the 8-byte rule_str is then aligned up
        // to 24; action_str likewise goes from 4 up to 8.
        EXPECT_EQ(offset(r.field), r.offset);
        EXPECT_EQ(field(r.field).fd_len, r.len);
    }
    EXPECT_EQ(field(59000).fd_type, 'd');
    EXPECT_EQ(field(47014).fd_type, 'd');
    // The compound keys over an address: rule (procdef, index) and action
    // (procdef, rule index, index).
    EXPECT_EQ(field(schema54::rule::index_key).fd_len, 8);
    // The widths are plain sums: 4 for the address and 4 for each index, so 4 + 4 = 8 for the rule
    // key and 4 + 4 + 4 = 12 for the action key.
    EXPECT_EQ(field(schema54::action::index_key).fd_len, 12);
}

// Every record and key value struct of the build has the dictionary's
// layout: sizes, field offsets and widths, component offsets.
TEST_F(Schema53Dictionary, StructsHaveTheDictionaryLayout) {
    const db_schema_layout& l = db_schema53_layout;
    EXPECT_EQ(l.schema, 53);
    // These are ASSERTs because the loop uses one index for both the layout and the dictionary's
    // record table; a wrong count must stop the test before it reads past either.
    ASSERT_EQ(l.nrecords, schema54::nrecords);
    ASSERT_EQ(l.nrecords, 64);
    for (int r = 0; r < l.nrecords; ++r) {
        SCOPED_TRACE("record " + std::to_string(r));
        const db_record_layout& rl = l.records[r];
        const RECORD_ENTRY& re = db_global.record_table[r];
        // A record with a negative field total is left out, since no sum of fields and keys could
        // equal it.
        if (re.rt_fdtot < 0) continue;
        // rt_len includes what precedes the data in a stored record, while the struct covers the
        // data alone, hence the subtraction.
        EXPECT_EQ(rl.size, re.rt_len - re.rt_data);
        // The dictionary counts compound keys among a record's fields, so a field or key missing
        // from the layout shows up here even though the loops below would not visit it.
        EXPECT_EQ(rl.nfields + rl.nkeys, re.rt_fdtot);
        for (int i = 0; i < rl.nfields; ++i) {
            const db_field_layout& fl = rl.fields[i];
            // The dictionary entry is found by the layout's own field number, not by position, so
            // a field listed under the wrong number fails here.
            EXPECT_EQ(fl.offset, offset(fl.field)) << fl.field;
            EXPECT_EQ(fl.size, field(fl.field).fd_len) << fl.field;
        }
        for (int k = 0; k < rl.nkeys; ++k) {
            const db_key_layout& kl = rl.keys[k];
            const FIELD_ENTRY& f = field(kl.field);
            // Fatal, because only for type 'k' is fd_ptr an index into key_table; for another type
            // the loop below would read unrelated entries.
            ASSERT_EQ(f.fd_type, 'k') << kl.field;
            // The struct may be larger than the key through trailing padding, so only a lower
            // bound holds here, while the component offsets must match exactly.
            EXPECT_GE(kl.size, f.fd_len) << kl.field;
            for (int j = 0; j < kl.ncomps; ++j)
                EXPECT_EQ(kl.offsets[j], db_global.key_table[f.fd_ptr + j].kt_ptr) << kl.field;
        }
    }
}

// ---- File status --------------------------------------------------------------------------------

tbs_fstat_db_t unix_fstat(std::int32_t uid, std::int32_t gid) {
    // The baseline that a schema-53 database accepts. The value initialization matters: word4 and
    // the first time must stay zero, as the rows that set them are refused. The third and fourth
    // times differ from each other, so a swap would be noticed.
    tbs_fstat_db_t fs{};
    fs.kind = 1;
    fs.mode = 0100644;
    fs.nlink = 1;
    fs.owner = credutl_uid_to_sid(uid);
    fs.group = credutl_gid_to_sid(gid);
    fs.size = 1234;
    fs.times[2] = {1700000000, 5};
    fs.times[3] = {1700000100, 6};
    return fs;
}

// Compares member by member because a memcmp would also compare padding bytes, whose values are
// not defined; identities go through credutl_sid_eq.
bool same_fstat(const tbs_fstat_db_t& a, const tbs_fstat_db_t& b) {
    return a.kind == b.kind && a.mode == b.mode && a.nlink == b.nlink && a.word4 == b.word4 &&
           credutl_sid_eq(&a.owner, &b.owner) && credutl_sid_eq(&a.group, &b.group) &&
           a.size == b.size && a.times[0].tv_sec == b.times[0].tv_sec &&
           a.times[2].tv_sec == b.times[2].tv_sec && a.times[2].tv_usec == b.times[2].tv_usec &&
           a.times[3].tv_sec == b.times[3].tv_sec && a.times[3].tv_usec == b.times[3].tv_usec;
}

// A schema-53 database keeps only what its dumps carry: anything more is
// refused at the door (message 87, result 1) and nothing is stored.
TEST(Schema53FileStatus, OnlyWhatTheDumpCarriesIsStored) {
    // A minimal NT identity for the two rows that need one. It is handed to every change function
    // as an argument, because a lambda that captured it could not convert to the plain function
    // pointer in row.
    credutl_sid_t nt{};
    nt.length = 6;
    nt.type = CREDUTL_SID_TYPE_NT;
    nt.value[0] = 1;
    struct row {
        const char* what;
        void (*change)(tbs_fstat_db_t&, const credutl_sid_t&);
        bool stored;
    };
    const row rows[] = {
        {"numeric owner and group", [](tbs_fstat_db_t&, const credutl_sid_t&) {}, true},
        {"nobody owner and group",
         [](tbs_fstat_db_t& f, const credutl_sid_t&) {
             f.owner = CREDUTL_SID_NOBODY;
             f.group = CREDUTL_SID_NOBODY;
         },
         true},
        {"root owner",
         [](tbs_fstat_db_t& f, const credutl_sid_t&) { f.owner = credutl_uid_to_sid(0); }, true},
        {"largest 32-bit size",
         [](tbs_fstat_db_t& f, const credutl_sid_t&) { f.size = 0xffffffffLL; }, true},
        {"size of 2^32", [](tbs_fstat_db_t& f, const credutl_sid_t&) { f.size = 0x100000000LL; },
         false},
        {"negative size", [](tbs_fstat_db_t& f, const credutl_sid_t&) { f.size = -1; }, false},
        {"fourth word", [](tbs_fstat_db_t& f, const credutl_sid_t&) { f.word4 = 1; }, false},
        {"first time seconds",
         [](tbs_fstat_db_t& f, const credutl_sid_t&) { f.times[0].tv_sec = 1; }, false},
        {"first time microseconds",
         [](tbs_fstat_db_t& f, const credutl_sid_t&) { f.times[0].tv_usec = 1; }, false},
        {"NT owner", [](tbs_fstat_db_t& f, const credutl_sid_t& n) { f.owner = n; }, false},
        {"NT group", [](tbs_fstat_db_t& f, const credutl_sid_t& n) { f.group = n; }, false},
        {"don't-care owner",
         [](tbs_fstat_db_t& f, const credutl_sid_t&) { f.owner = CREDUTL_SID_DONTCARE; }, false},
        {"group identity as owner",
         [](tbs_fstat_db_t& f, const credutl_sid_t&) { f.owner = credutl_gid_to_sid(20); }, false},
        {"user identity as group",
         [](tbs_fstat_db_t& f, const credutl_sid_t&) { f.group = credutl_uid_to_sid(20); }, false},
        // UNIX:UID--2 would come back from a dump as nobody, -1 as don't care.
        {"UNIX owner -2",
         [](tbs_fstat_db_t& f, const credutl_sid_t&) { credutl_unix_uid_to_sid(-2, &f.owner); },
         false},
        {"UNIX group -1",
         [](tbs_fstat_db_t& f, const credutl_sid_t&) { credutl_unix_gid_to_sid(-1, &f.group); },
         false},
    };
    db_test::environment env;
    db_test::qib q(env, schema53());
    ASSERT_NE(q.h, nullptr);
    std::uint8_t next = 1;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Every row starts from a fresh baseline, so a refusal can be put down to that row's
        // single change.
        tbs_fstat_db_t fs = unix_fstat(1001, 20);
        r.change(fs, nt);
        tbs_oid_t oid{};
        // The first byte tells the rows apart and the second, set to 1 further down, tells the
        // row's two objects apart.
        oid.time_low[0] = next++;
        tbs_dbid_t created = 0, plain = 0;
        db_test::output_capture cap;
        ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
        // Both ways of giving a status are tried: at creation here, and below on an object created
        // without one. The results are kept and compared once the transaction and the capture have
        // ended.
        const int create = db_obj_create(q.h, &oid, QIB_MTYPE_FILE_ELEM, "", 0, 0, &fs, &created);
        oid.time_low[1] = 1;
        ASSERT_EQ(db_obj_create(q.h, &oid, QIB_MTYPE_FILE_ELEM, "", 0, 0, nullptr, &plain), DB_OK);
        const int set = db_obj_set_fstat_db(q.h, plain, &fs);
        // The commit must succeed for refused rows too: a refusal fails the one call and leaves
        // the transaction usable.
        ASSERT_EQ(db_end_trans(q.h), DB_OK);
        const std::string printed = cap.finish();
        EXPECT_EQ(create, r.stored ? DB_OK : DB_FAILED);
        EXPECT_EQ(set, r.stored ? DB_OK : DB_FAILED);
        // Comparing two truth values checks both directions: the message must appear for a refused
        // row and must be absent for a stored one.
        EXPECT_EQ(printed.find("Invalid RPC sent for current schema") != std::string::npos,
                  !r.stored)
            << printed;
        tbs_fstat_db_t back{};
        // The object made without a status exists in either case; 2 is the answer when it still
        // has none.
        EXPECT_EQ(db_obj_get_fstat_db(q.h, plain, &back), r.stored ? DB_OK : 2);
        if (r.stored) {
            EXPECT_TRUE(same_fstat(back, fs));
            tbs_fstat_db_t first{};
            ASSERT_EQ(db_obj_get_fstat_db(q.h, created, &first), DB_OK);
            EXPECT_TRUE(same_fstat(first, fs));
        } else {
            // A refused creation hands back no dbid, so the zero set before the call remains.
            EXPECT_EQ(created, 0u);
        }
        // The reads ran in an implicit read transaction.
        ASSERT_EQ(db_end_trans(q.h), DB_OK);
    }
    // One check after all the rows, so that traces left by any refused call would show.
    EXPECT_EQ(q.check(), "");
}

}  // namespace
