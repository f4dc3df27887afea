// The comparison of dump file sets: string ids resolved, dumped dbids and
// the order within a file ignored on request, the first differences named.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "db/db_dump_compare.h"
#include "load_fixture.h"

namespace {

using load_test::dump_set;
using load_test::oid_text;
using load_test::strings;

// A set with one object named `name` (dumped dbid `dbid`) and a version
// path, its strings laid out after `pad` filler texts.
struct small_set {
    strings s;
    std::unique_ptr<dump_set> set;
    small_set(const std::string& name, int dbid, int pad, bool swap = false,
              const std::string& path = "a/b") {
        for (int i = 0; i < pad; ++i) s.add("filler");
        const std::string n = strings::hex(s.add(name));
        const std::string p = strings::hex(s.add(path));
        char d[16];
        std::snprintf(d, sizeof d, "%x", dbid);
        std::string obj1 = std::string("[ 4 ") + d + " " + oid_text(1) + " 2 " + n + " 0 ]\n";
        std::string obj2 = "[ 4 9 " + oid_text(2) + " 2 0 0 ]\n";
        std::string ver = "[ 7 " + oid_text(3) + " " + oid_text(4) + " 1 " + p + " 0 5 6 ]\n";
        set = std::make_unique<dump_set>(
            "[ 1 26 50 ]\n" + (swap ? obj2 + obj1 : obj1 + obj2) + ver + "[ 2 ]\n", "[ 2 ]\n", s);
    }
    std::string dir() const { return set->dir.path; }
};

TEST(LoadCompareTest, StringIdsResolveAndOptionsIgnoreWhatALoadChanges) {
    small_set a("main.c", 0x10, 0);
    small_set b("main.c", 0x10, 3);  // the same texts at other ids
    EXPECT_EQ(db_dump_compare(a.dir(), b.dir()), "");

    small_set renamed("main.h", 0x10, 0);
    std::string diff = db_dump_compare(a.dir(), renamed.dir());
    EXPECT_NE(diff.find("pass1_dump_file: record #2"), std::string::npos) << diff;
    EXPECT_NE(diff.find("\"main.c\""), std::string::npos) << diff;
    EXPECT_NE(diff.find("\"main.h\""), std::string::npos) << diff;

    small_set moved("main.c", 0x10, 0, false, "a/c");
    diff = db_dump_compare(a.dir(), moved.dir());
    EXPECT_NE(diff.find("pass1_dump_file: record #4"), std::string::npos) << diff;

    small_set renumbered("main.c", 0x22, 0);
    EXPECT_NE(db_dump_compare(a.dir(), renumbered.dir()), "");
    db_dump_compare_options o;
    o.ignore_dbids = true;
    EXPECT_EQ(db_dump_compare(a.dir(), renumbered.dir(), o), "");

    small_set swapped("main.c", 0x10, 0, true);
    diff = db_dump_compare(a.dir(), swapped.dir());
    EXPECT_NE(diff.find("record #2"), std::string::npos) << diff;
    EXPECT_NE(diff.find("record #3"), std::string::npos) << diff;
    o.ignore_order = true;
    EXPECT_EQ(db_dump_compare(a.dir(), swapped.dir(), o), "");

    dump_set gen1("[ 1 26 50 ]\n[ f 2 1 4 5 ]\n[ 2 ]\n", "[ 2 ]\n");
    dump_set gen2("[ 1 26 50 ]\n[ f 3 1 4 5 ]\n[ 2 ]\n", "[ 2 ]\n");
    dump_set counters("[ 1 26 50 ]\n[ f 3 1 4 6 ]\n[ 2 ]\n", "[ 2 ]\n");
    db_dump_compare_options g;
    EXPECT_NE(db_dump_compare(gen1.dir.path, gen2.dir.path, g), "");
    g.ignore_generation = true;
    EXPECT_EQ(db_dump_compare(gen1.dir.path, gen2.dir.path, g), "");
    EXPECT_NE(db_dump_compare(gen1.dir.path, counters.dir.path, g), "");
    diff = db_dump_compare(a.dir(), renamed.dir(), o);
    EXPECT_NE(diff.find("record #2 of the first set only"), std::string::npos) << diff;
    EXPECT_NE(diff.find("record #2 of the second set only"), std::string::npos) << diff;
}

// A process definition with one of each part, its texts at other ids
// after `pad` fillers.
std::unique_ptr<dump_set> procdef_set(int pad, const std::string& action) {
    strings s;
    for (int i = 0; i < pad; ++i) s.add("filler");
    auto t = [&](const std::string& text) {
        return std::string(" ").append(strings::hex(s.add(text)));
    };
    const std::string O = " " + oid_text(1);
    std::string r = "[ 3e" + O + O + " 1";
    r += " 2" + t("def") + t("second") + " 1 1 0 1 1" + O;  // counts: 1 var, 1 state, 1 lib, 1 rule
    r += t("var") + " 1 2" + t("v1") + t("v2") + " 0";      // the variable
    r += O + t("state") + " 1 2 1" + O;                     // the state with one oid
    r += " 3" + t("library");                               // the library
    r += t("rule") + t("rule2") + " 1 7 1 2";               // a=1, p=1, c=2
    r += " 1 0 4";                                          // the operation pair
    r += " 0 1 2" + t("item") + " 4" + t("left") + t("right");  // two cells
    r += " 1 1" + O + t("access") + " 2 0";                     // state filter, user filter
    r += t("act") + t("act2") + " 1 2" + t(action) + " 0 1" + O + " ]\n";
    return std::make_unique<dump_set>("[ 1 26 50 ]\n" + r + "[ 2 ]\n", "[ 2 ]\n", s);
}

TEST(LoadCompareTest, ProcessDefinitionsCompareByTheirTexts) {
    auto a = procdef_set(0, "run it");
    auto b = procdef_set(5, "run it");
    auto c = procdef_set(0, "run that");
    EXPECT_EQ(db_dump_compare(a->dir.path, b->dir.path), "");
    std::string diff = db_dump_compare(a->dir.path, c->dir.path);
    EXPECT_NE(diff.find("\"run that\""), std::string::npos) << diff;
    std::vector<std::string> r = db_dump_compare_records(a->dir.path, "pass1_dump_file");
    ASSERT_EQ(r.size(), 3u);
    EXPECT_NE(r[1].find("\"library\""), std::string::npos) << r[1];
}

TEST(LoadCompareTest, RecordsInTheComparisonsForm) {
    strings s;
    const std::string t = strings::hex(s.add("x\"y"));
    // Counts with their groups; a zero count; a string id beyond the file;
    // a record the layout does not fit is kept as it stands.
    dump_set set("[ 1 26 50 ]\n[ 2b " + oid_text(1) + " 1 1 " + t + " ]\n[ 2b " + oid_text(1) +
                     " 1 0 ]\n[ 2b " + oid_text(1) + " 1 2 " + t + " ]\n[ a " + oid_text(2) +
                     " ff ]\n[ 2 ]\n",
                 "[ 2 ]\n", s);
    db_dump_compare_options o;
    std::vector<std::string> r = db_dump_compare_records(set.dir.path, "pass1_dump_file", o);
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[1], "[ 2b " + oid_text(1) + " 1 1 \"x\\\"y\" ]");
    EXPECT_EQ(r[2], "[ 2b " + oid_text(1) + " 1 0 ]");
    EXPECT_EQ(r[3], "[ 2b " + oid_text(1) + " 1 2 " + t + " ]");  // one text short
    EXPECT_EQ(r[4], "[ a " + oid_text(2) + " <id ff beyond the strings> ]");
    EXPECT_TRUE(db_dump_compare_records(set.dir.path, "pass3_dump_file", o).empty());
}

// The string file is read where the records point and nowhere else, and a
// long text is never held whole: a string file made sparse to 1 TiB
// compares in little memory, and texts past the shown length compare by
// length and checksum (equal when equal, named when they differ in their
// last byte).
TEST(LoadCompareTest, StringsAreReadWhereRecordsPointInBoundedMemory) {
    const std::string long_a(100000, 'l'), long_b = long_a.substr(0, 99999) + "m";
    small_set a(long_a, 0x10, 0), same(long_a, 0x10, 2), other(long_b, 0x10, 0);
    EXPECT_EQ(db_dump_compare(a.dir(), same.dir()), "");
    const std::string diff = db_dump_compare(a.dir(), other.dir());
    EXPECT_NE(diff.find("...<100000 bytes, checksum "), std::string::npos) << diff;
    EXPECT_LT(diff.size(), 40000u) << "no text is shown whole";
    small_set sparse("main.c", 0x10, 0), plain("main.c", 0x10, 0);
    ASSERT_EQ(::truncate((sparse.dir() + "/string_dump_file").c_str(), 1LL << 40), 0);
    struct rusage before {};
    ::getrusage(RUSAGE_SELF, &before);
    EXPECT_EQ(db_dump_compare(plain.dir(), sparse.dir()), "");
    struct rusage after {};
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64L * 1024) << "KiB";
}

}  // namespace
