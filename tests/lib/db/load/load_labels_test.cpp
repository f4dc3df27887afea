// The loaders of the sequence state, configuration records, pools, label
// links, derived objects and per-view link counts: their reading halves on
// hand-written records (values, bounds with their first invalid values,
// checksums, container path names), and their applying halves on a new
// database through the public calls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/db_admin.h"
#include "db/db_meta.h"
#include "load/loaders/load_labels.h"
#include "load_apply_fixture.h"
#include "load_loaders_fixture.h"

namespace {

using load_apply::oid;
using load_loaders::hex;
using load_loaders::oid_of_text;
using load_loaders::one_record;
using load_loaders::same;
using load_test::strings;
using namespace db_load;

// Passed to one_record in every reading test here; the applying tests take their format from the
// test parameter instead.
constexpr int F35 = 35;

// The reading tests hand over a single record, yet it is reported as #2, so the count includes
// something ahead of it in the file. A refused record must end in this message, whatever more
// specific message came before it.
const char* const DECODE_FAILED = "Cannot read/decode dump record #2 in \"pass1_dump_file\"";

// A binary text: 0xfe 0x00 'A' encoded (1 1, 0xff, 0xbe); its checksum,
// rotating left by 5 and adding each byte, is 0x3f841.
const char BIN_TEXT[] = "\x01\x01\xff\xbe";
// Worked through: 0 rotated plus 0xfe is 0xfe; rotated by 5 it is 0x1fc0, and adding 0x00 changes
// nothing; rotated again it is 0x3f800, and adding 0x41 gives 0x3f841. The sum runs over the three
// decoded bytes, not over the four bytes of the text.
constexpr const char* BIN_SUM = "3f841";

// Builds the tail of a sequence record: pairs(2) gives " 0 7 1 7", a counter and a value each
// time. The leading space lets the result follow the count directly. Counter numbers wrap after 4,
// so 16 pairs name the same counters more than once, and the reader is expected to take that.
std::string pairs(int n) {
    std::string t;
    for (int i = 0; i < n; ++i) {
        t += " ";
        t += hex(static_cast<std::uint64_t>(i % 5));
        t += " 7";
    }
    return t;
}

}  // namespace

// A sequence record holds the generation, the number of pairs and then the pairs, all in hex
// without a prefix. The values are signed, so ffffffff reads as -1, while the generation is
// compared as unsigned.
TEST(LoadLabelsRead, SequenceState) {
    strings s;
    {
        one_record<seq_rec> o(F35, "[ f 10 0 ]", s, read_seq);
        ASSERT_EQ(o.result, 0) << o.output;
        EXPECT_EQ(o.rec.gen, 0x10u);
        EXPECT_EQ(o.rec.n, 0);
    }
    {
        one_record<seq_rec> o(F35, "[ f 2 2 2 7 4 ffffffff ]", s, read_seq);
        ASSERT_EQ(o.result, 0) << o.output;
        ASSERT_EQ(o.rec.n, 2);
        EXPECT_EQ(o.rec.counters[0], 2);
        EXPECT_EQ(o.rec.values[0], 7);
        EXPECT_EQ(o.rec.counters[1], 4);
        EXPECT_EQ(o.rec.values[1], -1);
    }
    // At most 16 counters; a count beyond the record's text; no count.
    struct bad {
        std::string record;
        int fails;
    };
    // The counts are hex: "10" is 16 and reads, "11" is 17 and is refused although all 17 pairs
    // are there. The bound is thus on the count itself, not only on the text left. "5" with a
    // single pair fails for the other reason, that the record ends too early.
    for (const bad& b : std::vector<bad>{{"[ f 2 10" + pairs(16) + " ]", 0},
                                         {"[ f 2 11" + pairs(17) + " ]", 1},
                                         {"[ f 2 ffffffff ]", 1},
                                         {"[ f 2 5 1 1 ]", 1},
                                         {"[ f 2 ]", 1}}) {
        SCOPED_TRACE(b.record);
        one_record<seq_rec> o(F35, b.record, s, read_seq);
        EXPECT_EQ(o.result, b.fails) << o.output;
        if (b.fails != 0) {
            EXPECT_NE(o.output.find(DECODE_FAILED), std::string::npos) << o.output;
        }
    }
}

TEST(LoadLabelsRead, ConfigurationRecordWithData) {
    strings s;
    // Texts do not stand in a record themselves. The record carries the hex index that s.add
    // returned, so the same s has to be given to the reader or the index leads nowhere.
    const std::string bin = hex(s.add(BIN_TEXT));
    // In order: dbid, oid count 1, sub count 0, the two words, pair count 1, then 0 where a view's
    // uuid text would stand. That 0 selects the data form, so format, length, text and checksum
    // follow. The lists come last, oids before pairs.
    const std::string rec =
        "[ 13 2000000d 1 0 11 22 1 0 1 3 " + bin + " " + BIN_SUM + " " + oid(15) + " 33 44 ]";
    one_record<cr_rec> o(F35, rec, s, read_cr);
    ASSERT_EQ(o.result, 0) << o.output;
    const cr_rec& r = o.rec;
    EXPECT_EQ(r.dumped_dbid, 0x2000000du);
    EXPECT_EQ(r.noids, 1);
    EXPECT_EQ(r.nsubs, 0);
    EXPECT_EQ(r.word1, 0x11u);
    EXPECT_EQ(r.word2, 0x22u);
    EXPECT_FALSE(r.has_view);
    EXPECT_EQ(r.data_format, 1);
    // The length has to be asserted before the bytes are compared, as memcmp would otherwise read
    // past a shorter buffer.
    ASSERT_EQ(r.data_len, 3u);
    // The literal is split because a hex escape takes in every hex digit after it: "\x00A" would
    // be the single byte 0x0a. memcmp is needed since a string comparison would stop at the zero
    // in the middle.
    EXPECT_EQ(std::memcmp(r.data,
                          "\xfe\x00"
                          "A",
                          3),
              0);
    EXPECT_TRUE(same(r.oids[0], obj_test::oid_of(15)));
    ASSERT_EQ(r.npairs, 1);
    EXPECT_EQ(r.pairs[0].hash1, 0x33u);
    EXPECT_EQ(r.pairs[0].hash2, 0x44u);
}

TEST(LoadLabelsRead, ConfigurationRecordOfAView) {
    strings s;
    const std::string u = hex(s.add("1.2.3.0405060708090a0b"));
    const std::string host = hex(s.add("hostv"));
    const std::string path = hex(s.add("/views/v"));
    // A nonzero text index after the pair count selects the view form: host and path follow, and
    // there is no format, length, text or checksum. Two oids and then one sub close the record, so
    // oid 17 must land in subs and not in oids.
    const std::string rec = "[ 13 5 2 1 0 0 0 " + u + " " + host + " " + path + " " + oid(15) +
                            " " + oid(16) + " " + oid(17) + " ]";
    one_record<cr_rec> o(F35, rec, s, read_cr);
    ASSERT_EQ(o.result, 0) << o.output;
    ASSERT_TRUE(o.rec.has_view);
    EXPECT_TRUE(same(o.rec.view.uuid, oid_of_text("1.2.3.0405060708090a0b")));
    EXPECT_STREQ(o.rec.view.host, "hostv");
    EXPECT_STREQ(o.rec.view.path, "/views/v");
    // A record has either a view or data; the view form leaves the data pointer null.
    EXPECT_EQ(o.rec.data, nullptr);
    ASSERT_EQ(o.rec.noids, 2);
    EXPECT_TRUE(same(o.rec.oids[1], obj_test::oid_of(16)));
    ASSERT_EQ(o.rec.nsubs, 1);
    EXPECT_TRUE(same(o.rec.subs[0], obj_test::oid_of(17)));
}

// The view of a configuration record with a host or storage path one byte
// longer than the dump's fields (255 and 1,023 bytes) does not read; at
// their widths it does.
TEST(LoadLabelsRead, AViewHostOrPathPastTheDumpsFieldsDoesNotRead) {
    // Each refused case has just one field over its limit, so the message shows which check fired.
    // The last case puts both fields at their widths together and shows that the limits themselves
    // are allowed.
    const struct {
        std::size_t host, path;
        const char* refusal;  // nullptr: reads
    } cases[] = {
        {256, 8, "The view host of this record is 256 bytes long; a dump writes at most 255."},
        {5, 1024,
         "The view storage path of this record is 1024 bytes long; a dump writes at most 1023."},
        {255, 1023, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal != nullptr ? c.refusal : "at the widths");
        strings s;
        const std::string u = hex(s.add("1.2.3.0405060708090a0b"));
        const std::string host = hex(s.add(std::string(c.host, 'h')));
        // The slash counts towards the length, so only c.path - 1 letters are added: 1024 gives a
        // slash and 1023 letters.
        const std::string path = hex(s.add(std::string("/").append(c.path - 1, 'p')));
        one_record<cr_rec> o(F35,
                             "[ 13 5 2 1 0 0 0 " + u + " " + host + " " + path + " " + oid(15) +
                                 " " + oid(16) + " " + oid(17) + " ]",
                             s, read_cr);
        if (c.refusal == nullptr) {
            EXPECT_EQ(o.result, 0) << o.output;
            continue;
        }
        EXPECT_EQ(o.result, 1);
        EXPECT_NE(o.output.find(c.refusal), std::string::npos) << o.output;
    }
}

// Each record differs from a readable one in one respect, so a failure points to one check. The
// true length is 3 and the true sum 3f841; lengths 4 and 2 keep the right sum, which means the
// length has to be checked separately from it.
TEST(LoadLabelsRead, ConfigurationRecordsThatDoNotRead) {
    strings s;
    const std::string bin = hex(s.add(BIN_TEXT));
    // Three numbers alone are not enough: the uuid that reads in the other tests has a fourth part
    // of sixteen hex digits.
    const std::string u = hex(s.add("1.2.3"));
    const std::string host = hex(s.add("h"));
    const std::string o15 = " " + oid(15);
    const std::vector<std::string> records = {
        // The checksum of other bytes.
        "[ 13 1 1 0 0 0 0 0 1 3 " + bin + " 3f842" + o15 + " ]",
        // A length the text does not decode to.
        "[ 13 1 1 0 0 0 0 0 1 4 " + bin + " " + BIN_SUM + o15 + " ]",
        "[ 13 1 1 0 0 0 0 0 1 2 " + bin + " " + BIN_SUM + o15 + " ]",
        // A view uuid that is no oid text.
        "[ 13 1 1 0 0 0 0 " + u + " " + host + " " + host + o15 + " ]",
        // Counts the record cannot hold.
        "[ 13 1 1 0 0 0 ffffffff 0 1 3 " + bin + " " + BIN_SUM + o15 + " ]",
        "[ 13 1 1 80000000 0 0 0 0 1 3 " + bin + " " + BIN_SUM + o15 + " ]",
        "[ 13 1 ffffffff 0 0 0 0 0 1 3 " + bin + " " + BIN_SUM + o15 + " ]",
    };
    // The count cases put ffffffff and 80000000 in the pair, sub and oid counts in turn. As signed
    // 32-bit numbers these are negative, so a test for "too many" on a signed count would let them
    // through. They have to be refused before the count is used to size or walk a list.
    for (const std::string& rec : records) {
        SCOPED_TRACE(rec);
        one_record<cr_rec> o(F35, rec, s, read_cr);
        EXPECT_EQ(o.result, 1);
        EXPECT_NE(o.output.find(DECODE_FAILED), std::string::npos) << o.output;
    }
}

TEST(LoadLabelsRead, PoolsAndLinkCounts) {
    strings s;
    const std::string alert = hex(s.add("alert"));
    {
        // The pool's oid comes first, then the kind, three hex values and a text index. The values
        // are compared with hex constants because 400 in the record means 0x400, not four hundred.
        one_record<pool_rec> o(F35, "[ 28 " + oid(16) + " 2 400 200 30 " + alert + " ]", s,
                               read_pool);
        ASSERT_EQ(o.result, 0) << o.output;
        EXPECT_TRUE(same(o.rec.pool, obj_test::oid_of(16)));
        EXPECT_EQ(o.rec.info.kind, 2);
        EXPECT_EQ(o.rec.info.value1, 0x400);
        EXPECT_EQ(o.rec.info.value2, 0x200);
        EXPECT_EQ(o.rec.info.value3, 0x30);
        EXPECT_STREQ(o.rec.info.text, "alert");
    }
    {
        // Text index 0 stands for no text and must give a null pointer, not an empty string.
        one_record<pool_rec> o(F35, "[ 28 " + oid(16) + " 1 0 0 0 0 ]", s, read_pool);
        ASSERT_EQ(o.result, 0) << o.output;
        EXPECT_EQ(o.rec.info.text, nullptr);
    }
    {
        // The derived object's oid comes first and the view's second. The two differ here, so a
        // reader that swapped them would fail on the view.
        one_record<lc_rec> o(F35, "[ 1b " + oid(13) + " " + oid(20) + " 3 ]", s,
                             read_view_do_link_count);
        ASSERT_EQ(o.result, 0) << o.output;
        EXPECT_TRUE(same(o.rec.view, obj_test::oid_of(20)));
        EXPECT_EQ(o.rec.count, 3);
    }
}

TEST(LoadLabelsRead, DerivedObjectLocations) {
    strings s;
    const std::string pname = hex(s.add("d/ab/cd/x.o"));
    const std::string u = hex(s.add("1.2.3.0405060708090a0b"));
    const std::string host = hex(s.add("hostv"));
    const std::string path = hex(s.add("/views/v"));
    const std::string name = hex(s.add("x.o"));
    // The common tail of the three records below: one entry with its directory oid and name, and
    // the closing bracket. Since it follows the location and the pool oid, a reader that took too
    // many or too few location fields would misread it.
    const std::string entry = " 1 " + oid(12) + " " + name + " ]";
    {
        // The two flags after the oid are the container kind and whether a location follows. With
        // 1 1 the location is a single path text.
        one_record<do_rec> o(F35, "[ 12 " + oid(13) + " 1 1 " + pname + " " + oid(16) + entry, s,
                             read_do);
        ASSERT_EQ(o.result, 0) << o.output;
        EXPECT_EQ(o.rec.container, 1);
        EXPECT_EQ(o.rec.located, 1);
        EXPECT_STREQ(o.rec.pname, "d/ab/cd/x.o");
        EXPECT_TRUE(same(o.rec.pool, obj_test::oid_of(16)));
        ASSERT_EQ(o.rec.n, 1);
        EXPECT_TRUE(same(o.rec.objs[0], obj_test::oid_of(12)));
        EXPECT_STREQ(o.rec.names[0], "x.o");
    }
    {
        // With 0 1 the location is a view, so three texts take the place of the one path. The pool
        // oid still follows and is the null oid here.
        const std::string rec = "[ 12 " + oid(13) + " 0 1 " + u + " " + host + " " + path +
                                " 0.0.0.0000000000000000" + entry;
        one_record<do_rec> o(F35, rec, s, read_do);
        ASSERT_EQ(o.result, 0) << o.output;
        EXPECT_EQ(o.rec.container, 0);
        EXPECT_TRUE(same(o.rec.view.uuid, oid_of_text("1.2.3.0405060708090a0b")));
        EXPECT_STREQ(o.rec.view.path, "/views/v");
        EXPECT_EQ(o.rec.pname, nullptr);
    }
    {
        // Without a location nothing follows the flag, whatever the kind.
        one_record<do_rec> o(F35, "[ 12 " + oid(13) + " 1 0 " + oid(16) + entry, s, read_do);
        ASSERT_EQ(o.result, 0) << o.output;
        EXPECT_EQ(o.rec.located, 0);
        EXPECT_EQ(o.rec.pname, nullptr);
    }
}

// Paths are judged by component. "d/..x/x.." reads because no component is exactly "..", while
// "d/.." is refused for ending in one. "d/../../x.o" shows that a leading component does not
// excuse later ones. An absolute path, an empty one and a missing one are refused as well.
TEST(LoadLabelsRead, ContainerPathsStayUnderThePools) {
    struct path_case {
        const char* path;  // null: string index 0
        int fails;
    };
    for (const path_case& c : std::vector<path_case>{{"d/x.o", 0},
                                                     {"d/..x/x..", 0},
                                                     {"/d/x.o", 1},
                                                     {"../x.o", 1},
                                                     {"d/../../x.o", 1},
                                                     {"d/..", 1},
                                                     {"", 1},
                                                     {nullptr, 1}}) {
        SCOPED_TRACE(c.path != nullptr ? c.path : "(index 0)");
        strings s;
        const std::string index = c.path != nullptr ? hex(s.add(c.path)) : "0";
        const std::string name = hex(s.add("x.o"));
        one_record<do_rec> o(F35,
                             "[ 12 " + oid(13) + " 1 1 " + index + " " + oid(16) + " 1 " + oid(12) +
                                 " " + name + " ]",
                             s, read_do);
        EXPECT_EQ(o.result, c.fails) << o.output;
        if (c.fails != 0) {
            EXPECT_NE(o.output.find(DECODE_FAILED), std::string::npos) << o.output;
        }
    }
}

TEST(LoadLabelsRead, DerivedObjectEntryCounts) {
    strings s;
    const std::string name = hex(s.add("x.o"));
    // One entry follows whatever the count says. The first two are negative when taken as int; 3
    // is a plausible count that needs two more entries than the record has.
    for (const char* count : {"80000000", "ffffffff", "3"}) {
        SCOPED_TRACE(count);
        one_record<do_rec> o(F35,
                             "[ 12 " + oid(13) + " 0 0 " + oid(16) + " " + count + " " + oid(12) +
                                 " " + name + " ]",
                             s, read_do);
        EXPECT_EQ(o.result, 1);
        EXPECT_NE(o.output.find(DECODE_FAILED), std::string::npos) << o.output;
    }
}

namespace {

// Runs the applying tests once per schema number. Every test gets a new environment and target,
// but several loads inside one test go into the same database, so later loads see what earlier
// ones left.
class LoadLabelsApply : public ::testing::TestWithParam<int> {
protected:
    // Must be declared before t: members are built in declaration order, and t takes env in its
    // initializer. They are destroyed in reverse, so env outlives the target.
    db_test::environment env;
    load_apply::target t{env, GetParam()};

    // Returns 0 when all records went in and 1 when the load stopped. Pass out to look at the
    // messages; without it they are not handed back.
    int load(const std::string& records, const strings& s, std::string* out = nullptr) {
        return load_apply::load_text(t, GetParam(), records, s, out);
    }
};

const char* const CALL_FAILED = "Unexpected error from database library";
// Ends at the number sign so that a test can append the record number and file name where these
// matter. It marks a failure while applying, as against DECODE_FAILED for one while reading.
const char* const RECORD_FAILED = "Error while processing dump record #";

}  // namespace

TEST_P(LoadLabelsApply, SequenceStateIsOneGenerationOn) {
    db_handle* h = t.q.h;
    strings s;
    std::uint32_t before = 0;
    // The loads below go through the same target, so each group of direct reads is closed with
    // db_end_trans before the next load starts.
    ASSERT_EQ(db_get_db_gen_num(h, &before), DB_OK);
    int counters[16] = {};
    std::int32_t values[16] = {};
    int n = 0;
    ASSERT_EQ(db_dl_utl_get_seq_state(h, 16, counters, values, &n), DB_OK);
    ASSERT_EQ(db_end_trans(h), DB_OK);
    // Count 0 leaves the counters as the database was made.
    ASSERT_EQ(load("[ f 10 0 ]\n", s), 0);
    std::uint32_t gen = 0;
    ASSERT_EQ(db_get_db_gen_num(h, &gen), DB_OK);
    // The stored generation is the dumped one plus one: 0x10 becomes 0x11.
    EXPECT_EQ(gen, 0x11u);
    int c2[16] = {};
    std::int32_t v2[16] = {};
    ASSERT_EQ(db_dl_utl_get_seq_state(h, 16, c2, v2, &n), DB_OK);
    EXPECT_EQ(std::vector<std::int32_t>(v2, v2 + n), std::vector<std::int32_t>(values, values + n));
    ASSERT_EQ(db_end_trans(h), DB_OK);

    ASSERT_EQ(load("[ f 7fffffff 2 2 30 4 9 ]\n", s), 0);
    ASSERT_EQ(db_get_db_gen_num(h, &gen), DB_OK);
    // 0x7fffffff plus one passes the signed range, so the generation has to be handled as unsigned
    // from the record to the database.
    EXPECT_EQ(gen, 0x80000000u);
    ASSERT_EQ(db_dl_utl_get_seq_state(h, 16, c2, v2, &n), DB_OK);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(c2[0], 2);
    EXPECT_EQ(v2[0], 0x30);
    EXPECT_EQ(c2[1], 4);
    EXPECT_EQ(v2[1], 9);
    ASSERT_EQ(db_end_trans(h), DB_OK);

    // A generation that cannot go one higher; a counter the database has
    // not; a counter taken backwards.
    for (const char* rec : {"[ f ffffffff 0 ]\n", "[ f 1 1 5 1 ]\n", "[ f 1 1 2 2f ]\n"}) {
        SCOPED_TRACE(rec);
        std::string out;
        // ffffffff would wrap to 0 when raised by one. Counter 2 already stands at 0x30 from the
        // load above, so 2f is one step back; this case depends on that earlier load.
        EXPECT_EQ(load(rec, s, &out), 1);
        EXPECT_NE(out.find(RECORD_FAILED), std::string::npos) << out;
    }
    // Nothing is undone: the last record's generation went in before its
    // counters were refused.
    ASSERT_EQ(db_get_db_gen_num(h, &gen), DB_OK);
    // The last record carried generation 1, stored as 2. It replaced 0x80000000, so a lower
    // generation is accepted even though a lower counter value is not.
    EXPECT_EQ(gen, 2u);
    ASSERT_EQ(db_end_trans(h), DB_OK);
}

TEST_P(LoadLabelsApply, PoolsAndLabels) {
    db_handle* h = t.q.h;
    // The last argument is the number by which records name the object through oid(n); the
    // returned dbid is what the database calls use. The objects must exist before the load, since
    // these records only refer to them.
    const tbs_dbid_t pool = t.make(QIB_MTYPE_POOL, "pool", 16);
    const tbs_dbid_t lt = t.make(14, "REL1", 9);
    const tbs_dbid_t elem = t.make(QIB_MTYPE_FILE_ELEM, "f", 3);
    const tbs_dbid_t br = t.make(QIB_MTYPE_BRANCH, "", 6);
    const tbs_dbid_t ver = t.make(QIB_MTYPE_VERSION, "", 7);
    // The version has to join a branch before the label link is loaded, or the link would be
    // refused like the one to the loose version further down.
    t.update([&] {
        EXPECT_EQ(db_elem_sprout_main_branch(h, elem, br), DB_OK);
        const tbs_timeval_t tv{0x60000000, 1};
        EXPECT_EQ(db_branch_add_ver(h, br, ver, &tv), DB_OK);
    });
    strings s;
    const std::string alert = hex(s.add("alert me"));
    ASSERT_EQ(load("[ 28 " + oid(16) + " 2 400 200 30 " + alert + " ]\n[ 11 " + oid(9) + " " +
                       oid(7) + " ]\n",
                   s),
              0);
    qib_pool_info_t info{};
    ASSERT_EQ(db_pool_get_info(h, pool, &info), DB_OK);
    EXPECT_EQ(info.kind, 2);
    EXPECT_EQ(info.value1, 0x400);
    EXPECT_EQ(info.value2, 0x200);
    EXPECT_EQ(info.value3, 0x30);
    EXPECT_STREQ(info.text, "alert me");
    // The text in info is released here, so its comparison has to come first. The other fields are
    // plain numbers.
    EXPECT_EQ(db_pool_free_info(h, &info), DB_OK);
    std::uint32_t token = 0;
    tbs_dbid_t labels[4] = {};
    int n = 0;
    ASSERT_EQ(db_ver_next_labels(h, ver, &token, 4, labels, &n), DB_OK);
    ASSERT_EQ(n, 1);
    // The record named the label type by oid, label first and version second; the version now
    // lists the dbid of that same type.
    EXPECT_EQ(labels[0], lt);
    ASSERT_EQ(db_end_trans(h), DB_OK);

    // A version that joined no branch takes no label.
    const tbs_dbid_t loose = t.make(QIB_MTYPE_VERSION, "", 8);
    // Made like ver but never added to a branch, which is the only difference that matters for the
    // refusal.
    ASSERT_NE(loose, 0u);
    std::string loose_out;
    EXPECT_EQ(load("[ 11 " + oid(9) + " " + oid(8) + " ]\n", s, &loose_out), 1);
    EXPECT_NE(loose_out.find("A label link names a version on no branch"), std::string::npos)
        << loose_out;
    EXPECT_NE(loose_out.find(std::string(RECORD_FAILED) + "2 in \"pass1_dump_file\""),
              std::string::npos)
        << loose_out;

    // A link naming the null oid, or an object of another metatype (the
    // label type itself), as its version: refused naming the record.
    for (const std::string& not_a_version : {std::string(load_test::oid_text(0)), oid(9)}) {
        SCOPED_TRACE(not_a_version);
        std::string none_out;
        EXPECT_EQ(load("[ 11 " + oid(9) + " " + not_a_version + " ]\n", s, &none_out), 1);
        EXPECT_NE(none_out.find("A label link names no version"), std::string::npos) << none_out;
        EXPECT_NE(none_out.find(std::string(RECORD_FAILED) + "2 in \"pass1_dump_file\""),
                  std::string::npos)
            << none_out;
    }

    // A label type the new database does not have.
    std::string out;
    // Here the version is good and the label type is unknown. This ends in the database library
    // message instead of one of the loader's own, unlike the bad versions above.
    EXPECT_EQ(load("[ 11 " + oid(99) + " " + oid(7) + " ]\n", s, &out), 1);
    EXPECT_NE(out.find(CALL_FAILED), std::string::npos) << out;
    EXPECT_NE(out.find(std::string(RECORD_FAILED) + "2 in \"pass1_dump_file\""), std::string::npos)
        << out;
}

// Also covers the TEST_P cases that follow it: the suite is expanded when the tests are registered
// at run time, not at this point in the source.
INSTANTIATE_TEST_SUITE_P(Schemas, LoadLabelsApply, ::testing::Values(DB_SCHEMA_80, DB_SCHEMA_54));

TEST_P(LoadLabelsApply, ConfigurationRecordsViewsAndDerivedObjects) {
    db_handle* h = t.q.h;
    const tbs_dbid_t dir = t.make(QIB_MTYPE_DIR_ELEM, "src", 12);
    const tbs_dbid_t do1 = t.make(QIB_MTYPE_DERIVED_OBJ, "x.o", 13);
    const tbs_dbid_t do2 = t.make(QIB_MTYPE_DERIVED_OBJ, "y.o", 14);
    const tbs_dbid_t do3 = t.make(QIB_MTYPE_DERIVED_OBJ, "z.o", 15);
    const tbs_dbid_t pool = t.make(QIB_MTYPE_POOL, "pool", 16);
    strings s;
    const std::string bin = hex(s.add(BIN_TEXT));
    const std::string u = hex(s.add("1.2.3.0405060708090a0b"));
    const std::string host = hex(s.add("hostv"));
    const std::string path = hex(s.add("/views/v"));
    const std::string pname = hex(s.add("d/ab/x.o"));
    const std::string name = hex(s.add("x.o"));
    // Record A with data for x.o and y.o; record B of a view for z.o,
    // referring to A by its first oid.  Then x.o and y.o in one pool
    // container (made by the first, found by the second) and z.o in the
    // view named again (found, not made twice).
    const std::string records =
        "[ 13 100 2 0 11 22 1 0 1 3 " + bin + " " + BIN_SUM + " " + oid(13) + " " + oid(14) +
        " 33 44 ]\n" + "[ 13 101 1 1 55 66 0 " + u + " " + host + " " + path + " " + oid(15) + " " +
        oid(13) + " ]\n" + "[ 12 " + oid(13) + " 1 1 " + pname + " " + oid(16) + " 1 " + oid(12) +
        " " + name + " ]\n" + "[ 12 " + oid(14) + " 1 1 " + pname + " " + oid(16) + " 1 " +
        oid(12) + " " + name + " ]\n" + "[ 12 " + oid(15) + " 0 1 " + u + " " + host + " " + path +
        " 0.0.0.0000000000000000 1 " + oid(12) + " " + name + " ]\n" + "[ 1b " + oid(15) +
        " 1.2.3.0405060708090a0b 3 ]\n";
    std::string out;
    // The order of the records matters. Record A must be in before B can refer to it, both
    // configuration records before the derived objects that need them, and the view before the
    // link count that names it by uuid.
    ASSERT_EQ(load(records, s, &out), 0) << out;

    const tbs_oid_t o13 = obj_test::oid_of(13), o15 = obj_test::oid_of(15);
    tbs_dbid_t cra = 0, crb = 0;
    // The dbids 100 and 101 in the dump are not expected to survive, so the new records are found
    // through one of the derived objects they belong to.
    ASSERT_EQ(db_cr_lookup_by_do(h, &o13, &cra), DB_OK);
    ASSERT_EQ(db_cr_lookup_by_do(h, &o15, &crb), DB_OK);
    tbs_dbid_t view = 0;
    tbs_cr_compressed_t* data = nullptr;
    tbs_oid_t* oids = nullptr;
    tbs_dbid_t* subs = nullptr;
    tbs_cr_dep_hash_t* deps = nullptr;
    int noids = 0, nsubs = 0, ndeps = 0;
    std::uint32_t w1 = 0, w2 = 0;
    ASSERT_EQ(
        db_cr_get(h, cra, &view, &data, &oids, &noids, &subs, &nsubs, &w1, &w2, &deps, &ndeps),
        DB_OK);
    // Record A has data and no view, which the database reports as dbid 0.
    EXPECT_EQ(view, 0u);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->format_version, 1);
    ASSERT_EQ(data->size, 3u);
    EXPECT_EQ(std::memcmp(data->bytes,
                          "\xfe\x00"
                          "A",
                          3),
              0);
    EXPECT_EQ(noids, 2);
    EXPECT_EQ(nsubs, 0);
    EXPECT_EQ(w1, 0x11u);
    EXPECT_EQ(w2, 0x22u);
    ASSERT_EQ(ndeps, 1);
    EXPECT_EQ(deps[0].hash1, 0x33u);
    // Everything db_cr_get handed out is released with the counts it came with, before the same
    // variables are filled again for record B.
    EXPECT_EQ(db_cr_free(h, data, oids, noids, subs, nsubs, deps, ndeps), DB_OK);
    ASSERT_EQ(
        db_cr_get(h, crb, &view, &data, &oids, &noids, &subs, &nsubs, &w1, &w2, &deps, &ndeps),
        DB_OK);
    tbs_dbid_t view_found = 0;
    const tbs_uuid_t vu = oid_of_text("1.2.3.0405060708090a0b");
    ASSERT_EQ(db_view_find(h, &vu, &view_found), DB_OK);
    EXPECT_EQ(view, view_found);
    // The variable was non-null after record A, so null here comes from the second call and not
    // from the initial value.
    EXPECT_EQ(data, nullptr);
    ASSERT_EQ(nsubs, 1);
    // Record B named A by the oid of x.o; what is stored is A's new dbid, so the loader resolved
    // the reference while applying.
    EXPECT_EQ(subs[0], cra);
    EXPECT_EQ(w1, 0x55u);
    EXPECT_EQ(db_cr_free(h, data, oids, noids, subs, nsubs, deps, ndeps), DB_OK);
    std::uint32_t token = 0;
    tbs_dbid_t views[4] = {};
    int nviews = 0;
    ASSERT_EQ(db_next_views(h, nullptr, nullptr, &token, 4, views, &nviews), DB_OK);
    // Record B, the location of z.o and the link count all name this view, and there is room for
    // four, so a second copy would show.
    EXPECT_EQ(nviews, 1);

    // What each object must report. The storage dbid means a container for kind 1 and a view for
    // kind 0, so in_container decides which one to compare with; view is used only for z.o.
    struct do_want {
        tbs_dbid_t dobj;
        int kind;
        bool in_container;
        tbs_dbid_t view, pool, cr;
    };
    tbs_dbid_t container = 0;
    ASSERT_EQ(db_container_lookup(h, "d/ab/x.o", &container), DB_OK);
    for (const do_want& w :
         {do_want{do1, 1, true, 0, pool, cra}, do_want{do2, 1, true, 0, pool, cra},
          do_want{do3, 0, false, view_found, 0, crb}}) {
        tbs_dbid_t* dirs = nullptr;
        char** names = nullptr;
        int count = 0, kind = -1;
        tbs_dbid_t storage = 0, p = 0, c = 0;
        ASSERT_EQ(db_do_get_info(h, w.dobj, &dirs, &names, &count, &kind, &storage, &p, &c), DB_OK);
        EXPECT_EQ(kind, w.kind);
        // x.o and y.o gave the same path, so both must report the one container found by that
        // path.
        EXPECT_EQ(storage, w.in_container ? container : w.view);
        EXPECT_EQ(p, w.pool);
        EXPECT_EQ(c, w.cr);
        ASSERT_EQ(count, 1);
        EXPECT_EQ(dirs[0], dir);
        EXPECT_STREQ(names[0], "x.o");
        EXPECT_EQ(db_do_free_info(h, dirs, names, count), DB_OK);
    }
    ASSERT_EQ(db_end_trans(h), DB_OK);
    // Three increments: a total of 3, all of them in the view.
    std::int32_t total = 0;
    // The total and the count within the view are read separately, since an increment recorded
    // without its view would raise only the first.
    ASSERT_EQ(db_do_lc_get(h, &o15, &total), DB_OK);
    EXPECT_EQ(total, 3);
    std::int32_t in_view = 0;
    int number = 0;
    ASSERT_EQ(db_do_get_view_link_counts(h, &vu, &o15, 1, &in_view, &number), DB_OK);
    EXPECT_EQ(in_view, 3);
    ASSERT_EQ(db_end_trans(h), DB_OK);
}

TEST_P(LoadLabelsApply, ConfigurationRecordAndDerivedObjectStops) {
    t.make(QIB_MTYPE_DIR_ELEM, "src", 12);
    t.make(QIB_MTYPE_DERIVED_OBJ, "x.o", 13);
    strings s;
    const std::string bin = hex(s.add(BIN_TEXT));
    const std::string name = hex(s.add("x.o"));
    struct stop {
        std::string record;
        std::vector<std::string> messages;
    };
    // Only objects 12 and 13 exist in this test. The last case relies on the two before it leaving
    // no configuration record for object 13, so keep that in mind when adding or moving cases.
    const std::vector<stop> stops = {
        // Data of a format the compressed form does not take.
        {"[ 13 1 1 0 0 0 0 0 2 3 " + bin + " " + BIN_SUM + " " + oid(13) + " ]",
         {"Cannot compress config rec data", DECODE_FAILED}},
        // A referenced record that was not loaded before.
        {"[ 13 1 1 1 0 0 0 0 1 3 " + bin + " " + BIN_SUM + " " + oid(13) + " " + oid(14) + " ]",
         {CALL_FAILED, RECORD_FAILED}},
        // A derived object without its configuration record.
        {"[ 12 " + oid(13) + " 0 0 0.0.0.0000000000000000 1 " + oid(12) + " " + name + " ]",
         {CALL_FAILED, RECORD_FAILED}},
    };
    for (const stop& st : stops) {
        SCOPED_TRACE(st.record);
        std::string out;
        EXPECT_EQ(load(st.record + "\n", s, &out), 1);
        std::size_t at = 0;
        for (const std::string& m : st.messages) {
            // Each search starts where the last message was found, which checks the order as well
            // as the presence. After a miss the position is npos, so the remaining messages of
            // that case fail too.
            at = out.find(m, at);
            EXPECT_NE(at, std::string::npos) << m << "\n" << out;
        }
    }
}
