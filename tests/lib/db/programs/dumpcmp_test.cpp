// dumpcmp as a user meets it: two hand-written dump file sets, the verdict
// it prints and its exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "load_fixture.h"
#include "program_run.h"

namespace {

using load_test::dump_set;
using load_test::oid_text;
using load_test::strings;

// A format-39 set of one object named `name` with the generation number;
// `padding` texts stored before the name give it another string id.
struct small_set {
    // Kept as text and pasted unchanged into the sequence-state record, so a case can write
    // ffffffff as easily as 2.
    std::string generation = "2";
    std::string name = "original";
    int padding = 0;
    bool sequence_state = true;
    std::string extra;  // further pass-1 records

    // Writes the pass-1 records in a fixed order: the header, the sequence state unless it is
    // switched off, the object that carries the name's string id, the extra records and the
    // closing [ 2 ]. The -reload cases count on this order: with the state present the object is
    // record #3, which is where a changed name is reported.
    dump_set make() const {
        strings s;
        for (int i = 0; i < padding; ++i) s.add("padding");
        const std::string id = strings::hex(s.add(name));
        std::string pass1 = "[ 1 27 50 ]\n";
        if (sequence_state) pass1 += "[ f " + generation + " 2 2 0 4 0 ]\n";
        // The extra text goes in before the closing record, so a set with one extra record has it
        // as #4, where the plain set already has [ 2 ].
        pass1 += "[ 4 1 " + oid_text(0x10) + " 18 " + id + " 0 ]\n" + extra + "[ 2 ]\n";
        return dump_set(pass1, "[ 2 ]\n", s, std::string("[ 2 ]\n"));
    }
};

// Runs the program in a scratch working directory of its own. The directory is a local, so it
// lasts until the run has returned its result.
db_test::program_result dumpcmp(const std::vector<std::string>& args) {
    db_test::scratch_dir cwd("dumpcmp");
    return db_test::run_program("dumpcmp", args, cwd.path);
}

// A row holds descriptions of sets, not sets on disk; the loop makes the two dump sets when it
// reaches the row. The printed text need only occur somewhere in the output.
struct compare_case {
    const char* what;
    small_set first;
    small_set second;
    int status;
    const char* printed;
};

// Without -reload the sets are compared whole: equal ones are equal, the
// generation number too must be the same.
TEST(Dumpcmp, EqualSetsAreEqual) {
    small_set other_ids;
    other_ids.padding = 2;
    auto gen = [](const char* g) {
        small_set s;
        s.generation = g;
        return s;
    };
    // The rows below take only the paths of these sets, so the sets are named locals that live
    // until the loop is done.
    const dump_set a = gen("2").make();
    const dump_set same = gen("2").make();
    const dump_set ids = other_ids.make();
    const dump_set higher = gen("3").make();
    struct row {
        const char* what;
        std::string second;
        int status;
        const char* printed;
    };
    const row rows[] = {
        {"the set itself", a.dir.path, 0, "The dump file sets are equal.\n"},
        {"a byte-identical copy", same.dir.path, 0, "The dump file sets are equal.\n"},
        {"the same strings under other ids", ids.dir.path, 0, "The dump file sets are equal.\n"},
        {"the generation one higher", higher.dir.path, 1,
         "(the generation numbers differ, 2 and 3: a set loaded and exported again is one higher; "
         "compare such sets with -reload)\nThe dump file sets differ.\n"},
    };
    for (const row& c : rows) {
        const auto r = dumpcmp({a.dir.path, c.second});
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.out << r.err;
        EXPECT_NE(r.out.find(c.printed), std::string::npos) << c.what << ": " << r.out;
        // The search is case-sensitive: it rules out the line that -reload prints, while the
        // lower-case "generation numbers differ" of the last row passes.
        EXPECT_EQ(r.out.find("Generation number"), std::string::npos) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
    }
}

TEST(Dumpcmp, WithReloadAcceptsOnlyTheGenerationOneHigher) {
    small_set renamed;
    renamed.name = "copy";
    renamed.generation = "3";
    small_set other_ids;
    other_ids.padding = 2;
    other_ids.generation = "3";
    // Its generation stays at 2, which has no effect: without the sequence-state record the number
    // is not written at all.
    small_set no_state;
    no_state.sequence_state = false;
    small_set one_more;
    one_more.generation = "3";
    one_more.extra = "[ e 15 " + oid_text(0x10) + " ]\n";
    auto gen = [](const char* g) {
        small_set s;
        s.generation = g;
        return s;
    };
    // With -reload the second number must be the first plus one: 2 then 3 passes, while 2 then 2,
    // 2 then 4 and 3 then 2 fail. From ffffffff to 0 fails too, so wrapping round does not count
    // as one higher.
    const compare_case rows[] = {
        {"one higher", gen("2"), gen("3"), 0, "Generation number 2, then 3: one higher"},
        {"past the top", gen("ffffffff"), gen("0"), 1,
         "generation number ffffffff in the first set: no load raises it"},
        {"the same strings under other ids", gen("2"), other_ids, 0,
         "The dump file sets are equal."},
        {"the same number", gen("2"), gen("2"), 1,
         "generation number 2 in the second set, 2 in the first: a load of the first set gives 3"},
        {"two higher", gen("2"), gen("4"), 1, "generation number 4 in the second set"},
        {"lower", gen("3"), gen("2"), 1, "generation number 2 in the second set, 3 in the first"},
        {"a name differs", gen("2"), renamed, 1, "record #3: [ 4 1 "},
        {"a record more", gen("2"), one_more, 1, "record #4: [ 2 ] <> [ e 15 "},
        {"no sequence state in the second", gen("2"), no_state, 1,
         "the second set has no sequence-state record"},
    };
    for (const compare_case& c : rows) {
        const dump_set a = c.first.make();
        const dump_set b = c.second.make();
        const auto r = dumpcmp({"-reload", a.dir.path, b.dir.path});
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.out << r.err;
        EXPECT_NE(r.out.find(c.printed), std::string::npos) << c.what << ": " << r.out;
        const char* verdict =
            c.status == 0 ? "The dump file sets are equal.\n" : "The dump file sets differ.\n";
        // Compares the tail of the output, not just a match anywhere, so the verdict has to be the
        // last thing printed.
        EXPECT_EQ(r.out.substr(r.out.size() - std::string(verdict).size()), verdict) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
    }
}

TEST(Dumpcmp, UsageAndMissingSetsExitTwo) {
    const dump_set a = small_set{}.make();
    // Exists but holds no files; the path with /none added below it is never created. The two rows
    // thus cover an empty directory as the second set and an absent one as the first.
    db_test::scratch_dir empty("noset");
    struct usage_case {
        const char* what;
        std::vector<std::string> args;
        std::string printed;
    };
    const usage_case rows[] = {
        {"no argument", {},
         "Usage: dumpcmp [-reload] first_dump_dir second_dump_dir\nCompares two dump file sets "
         "record by record"},
        {"one directory", {a.dir.path}, "Usage:"},
        {"-reload and one directory", {"-reload", a.dir.path}, "Usage:"},
        {"-reload after the directories", {a.dir.path, a.dir.path, "-reload"}, "Usage:"},
        {"three directories", {a.dir.path, a.dir.path, a.dir.path}, "Usage:"},
        {"an option", {"-v", a.dir.path, a.dir.path}, "Usage:"},
        {"a directory without a set",
         {a.dir.path, empty.path},
         "'" + empty.path + "' holds no dump file set: pass1_dump_file is missing"},
        {"a directory that does not exist",
         {empty.path + "/none", a.dir.path},
         "holds no dump file set"},
    };
    for (const usage_case& c : rows) {
        const auto r = dumpcmp(c.args);
        // Status 2 keeps a wrong call or an absent set apart from 1, which means that the sets
        // were compared and differ.
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_NE(r.err.find(c.printed), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.what;
    }
}

// A file of a set that is there but cannot be read is named with the
// system's reason, not compared as an empty one: two sets nobody may read
// are not called equal.
TEST(Dumpcmp, AFileThatCannotBeReadIsNamedWithTheReason) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the program as another user";
    struct unreadable_case {
        const char* file;
        // Reading a directory fails whoever tries it, so this row gets its error without relying
        // on permissions.
        bool directory;  // a directory in the file's name instead of a file kept from the user
        std::string printed;
    };
    const unreadable_case rows[] = {
        {"pass1_dump_file", false, "pass1_dump_file\": Permission denied"},
        {"pass2_dump_file", false, "pass2_dump_file\": Permission denied"},
        {"string_dump_file", false, "string_dump_file\": Permission denied"},
        {"pass3_dump_file", true, "pass3_dump_file\": Is a directory"},
    };
    for (const unreadable_case& c : rows) {
        SCOPED_TRACE(c.file);
        const dump_set a = small_set{}.make();
        const std::string path = a.dir.file(c.file);
        if (c.directory) {
            // The file has to go first, since mkdir fails on a name that is already taken.
            ASSERT_EQ(::unlink(path.c_str()), 0);
            ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        } else {
            // Leaves the file readable to its owner, the root user running the test, but not to
            // the user the program runs as.
            ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        }
        // The dumpcmp helper above has no parameter for the user, so the program is started
        // directly here.
        db_test::scratch_dir cwd("dumpcmp");
        const auto r =
            db_test::run_program("dumpcmp", {a.dir.path, a.dir.path}, cwd.path, {}, "", 65534);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.err.find("Cannot read \"" + path + "\": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.printed), std::string::npos) << r.err;
        // Both arguments name the same directory, so a program that took the unreadable file for
        // an empty one would find no difference and print the equal verdict.
        EXPECT_EQ(r.out.find("equal"), std::string::npos) << r.out;
    }
}

}  // namespace
