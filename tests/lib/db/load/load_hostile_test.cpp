// Hostile dump file sets: the shipped example set edited record by record
// (a record removed, a record doubled, a creation event made another kind
// of event, a name made longer than its field, the object references of a
// record made the null oid or its own object), and the dump of a project
// repository with every change-management kind (its change-management
// records removed, doubled and made to name no object or the wrong one),
// each loaded into a new database.  A set may be refused, naming a record;
// a set that loads must come back: its database dumped, that dump loaded
// into another new database and dumped again, the two dumps equal.  No
// edit may end the process or leave a database that dumps a set the
// loader refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "db/db_dump.h"
#include "load_fixture.h"
#include "load_loaders_fixture.h"
#include "project_fixture.h"

namespace {

const char* const FILES[] = {"pass1_dump_file", "pass2_dump_file", "pass3_dump_file",
                             "string_dump_file"};

std::string shipped_file(const char* name) {
    return std::string(VELKA_TEST_DATA_DIR) + "/../../../examples/small-qib/dump/" + name;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size() - 1;
        out.push_back(text.substr(from, end - from + 1));
        from = end + 1;
    }
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l;
    return s;
}

// The fields of a record line ("[", its kind, ..., "]"), and the line they
// make again.
std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    for (std::size_t from = 0; from < line.size();) {
        const std::size_t stop = line.find_first_of(" \n", from);
        if (stop != from) words.push_back(line.substr(from, stop - from));
        from = stop + 1;
    }
    return words;
}

std::string line_of(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
    return line + "\n";
}

// One edited set: the shipped files with `file` replaced.
struct edit {
    std::string what;
    std::string file;
    std::string text;
    std::string strings;  // the string dump file, when the edit changes it
};

// The edits: for each kind of each pass file, its first and its last record
// removed and doubled (the header and the end records stay); each creation
// event of the first and the last object turned into another kind of
// event; an object's name made 256 bytes long.
std::vector<edit> edits(const std::map<std::string, std::string>& shipped) {
    std::vector<edit> out;
    for (const char* file : {"pass1_dump_file", "pass2_dump_file", "pass3_dump_file"}) {
        const std::vector<std::string> lines = lines_of(shipped.at(file));
        std::map<std::string, std::vector<std::size_t>> by_kind;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string kind = lines[i].substr(2, lines[i].find(' ', 2) - 2);
            if (kind == "1" || kind == "2") continue;
            by_kind[kind].push_back(i);
        }
        for (const auto& [kind, at] : by_kind) {
            std::set<std::size_t> picks{at.front(), at.back()};
            for (std::size_t i : picks) {
                std::vector<std::string> removed = lines, doubled = lines;
                removed.erase(removed.begin() + static_cast<long>(i));
                doubled.insert(doubled.begin() + static_cast<long>(i), lines[i]);
                const std::string where = std::string(file) + " record #" + std::to_string(i + 1);
                out.push_back({"without " + where, file, joined(removed), ""});
                out.push_back({"doubled " + where, file, joined(doubled), ""});
            }
        }
    }
    std::vector<std::string> p1 = lines_of(shipped.at("pass1_dump_file"));
    std::vector<std::size_t> creations;
    for (std::size_t i = 0; i < p1.size(); ++i) {
        char obj[64] = "", second[64] = "";
        unsigned number = 0, kind = 0;
        if (std::sscanf(p1[i].c_str(), "[ 50 %x %63s %63s %x", &number, obj, second, &kind) == 4 &&
            kind == 1)
            creations.push_back(i);
    }
    for (std::size_t i : {creations.front(), creations.back()}) {
        std::vector<std::string> rekinded = p1;
        std::string& l = rekinded[i];
        const std::size_t at = l.find(" 1 ", l.find(' ', l.find(' ', l.find(' ', 5) + 1) + 1));
        l.replace(at, 3, " 2 ");
        out.push_back({"creation event of pass1_dump_file record #" + std::to_string(i + 1) +
                           " made another kind",
                       "pass1_dump_file", joined(rekinded), ""});
    }
    // The names of the first two named objects: 256 bytes that differ in
    // their last one only.
    std::string strings = shipped.at("string_dump_file");
    int named = 0;
    for (std::string& l : p1) {
        unsigned dumped = 0, mtype = 0;
        char oid[64] = "";
        unsigned long long name = 0;
        if (named < 2 &&
            std::sscanf(l.c_str(), "[ 4 %x %63s %x %llx", &dumped, oid, &mtype, &name) == 4 &&
            name > 1) {
            const std::size_t id = strings.size();
            strings +=
                std::string(255, 'n') + static_cast<char>('0' + named) + std::string(1, '\0');
            char rec[160];
            std::snprintf(rec, sizeof rec, "[ 4 %x %s %x %zx 0 ]\n", dumped, oid, mtype, id);
            l = rec;
            ++named;
        }
    }
    out.push_back({"two object names of 256 bytes", "pass1_dump_file", joined(p1), strings});
    return out;
}

// Loads the set in dir into a new database: 0 or 1, what was printed in
// *out; when it loaded, the database is dumped into `dump`.
int load_and_dump(db_test::environment& env, const std::string& dir, const std::string& dump,
                  std::string* out) {
    load_loaders::target t(env, DB_SCHEMA_80);
    const int rc = load_loaders::load_all(t.q.h, dir, DB_SCHEMA_80, out);
    if (rc != 0) return rc;
    t.q.close();
    EXPECT_EQ(t.q.open(), DB_OK);
    EXPECT_EQ(t.q.check(), "");
    load_loaders::dump(t.q.h, dump);
    return 0;
}

// Loads every edited set: a refusal must name a record; a set that loads
// must come back through its own dump.  Counts the refused and the loaded.
// The unedited set goes round first: an edited set whose dump is the
// unedited one's needs no second load.
void load_every_edit(const std::map<std::string, std::string>& shipped,
                     const std::vector<edit>& all, int* refused, int* loaded) {
    db_test::environment env;
    auto write_set = [&](const edit& e) {
        load_test::strings s;
        s.bytes = e.strings.empty() ? shipped.at("string_dump_file") : e.strings;
        auto file = [&](const char* name) { return e.file == name ? e.text : shipped.at(name); };
        return std::make_unique<load_test::dump_set>(
            file("pass1_dump_file"), file("pass2_dump_file"), s, file("pass3_dump_file"));
    };
    db_test::scratch_dir d0("hostile"), d1("hostile");
    {
        std::string out;
        ASSERT_EQ(load_and_dump(env, write_set({})->dir.path, d0.path, &out), 0) << out;
        ASSERT_EQ(load_and_dump(env, d0.path, d1.path, &out), 0) << out;
        ASSERT_EQ(load_loaders::differences(d0.path, d1.path), "");
    }
    for (const edit& e : all) {
        SCOPED_TRACE(e.what);
        const auto set = write_set(e);
        db_test::scratch_dir d2("hostile"), d3("hostile");
        std::string out;
        if (load_and_dump(env, set->dir.path, d2.path, &out) != 0) {
            // A refusal names the record it stopped at.
            EXPECT_NE(out.find("dump record #"), std::string::npos) << out;
            ++*refused;
            continue;
        }
        ++*loaded;
        if (load_loaders::differences(d0.path, d2.path).empty()) continue;
        std::string out2;
        if (load_and_dump(env, d2.path, d3.path, &out2) != 0) {
            ADD_FAILURE() << "the dump of a loaded set is refused:\n" << out2;
            continue;
        }
        EXPECT_EQ(load_loaders::differences(d2.path, d3.path), "");
    }
}

// The change-management records of kinds `kinds` in a set: each record
// removed (every object has its own), the first and the last of each kind
// doubled, and each object reference of the first after the record's own
// object made the null oid and the oid of the record's own object.
std::vector<edit> cm_edits(const std::map<std::string, std::string>& set,
                           const std::set<unsigned>& kinds) {
    std::vector<edit> out;
    const std::string nil = load_test::oid_text(0);
    for (const char* file : {"pass1_dump_file", "pass2_dump_file"}) {
        const std::vector<std::string> lines = lines_of(set.at(file));
        std::map<unsigned, std::vector<std::size_t>> by_kind;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            unsigned kind = 0;
            if (std::sscanf(lines[i].c_str(), "[ %x", &kind) == 1 && kinds.count(kind) != 0)
                by_kind[kind].push_back(i);
        }
        for (const auto& [kind, at] : by_kind) {
            for (std::size_t i : at) {
                const std::string& line = lines[i];
                const std::string where = std::string(file) + " record #" + std::to_string(i + 1) +
                                          " (kind " + std::to_string(kind) + ")";
                std::vector<std::string> removed = lines;
                removed.erase(removed.begin() + static_cast<long>(i));
                out.push_back({"without " + where, file, joined(removed), ""});
                if (i != at.front() && i != at.back()) continue;
                std::vector<std::string> doubled = lines;
                doubled.insert(doubled.begin() + static_cast<long>(i), line);
                out.push_back({"doubled " + where, file, joined(doubled), ""});
                // "[ kind own ...": the fields with where each starts.
                std::vector<std::pair<std::size_t, std::string>> fields;
                for (std::size_t from = 0; from < line.size();) {
                    const std::size_t stop = line.find_first_of(" \n", from);
                    if (stop != from) fields.emplace_back(from, line.substr(from, stop - from));
                    from = stop + 1;
                }
                for (std::size_t k = 3; i == at.front() && k < fields.size(); ++k) {
                    const auto& [pos, field] = fields[k];
                    if (std::count(field.begin(), field.end(), '.') != 3) continue;
                    for (const std::string& other : {nil, fields[2].second}) {
                        if (other == field) continue;
                        std::vector<std::string> repointed = lines;
                        repointed[i].replace(pos, field.size(), other);
                        out.push_back({where + " naming " +
                                           (other == nil ? "the null oid" : "its own object") +
                                           " in field " + std::to_string(k - 1),
                                       file, joined(repointed), ""});
                    }
                }
            }
        }
    }
    return out;
}

// Each field of the first record of each kind whose value is where a text
// of the string file starts (a text's index, mostly) pointed at a new text
// of n bytes, longer than any field a dump reads texts into.
std::vector<edit> long_text_edits(const std::map<std::string, std::string>& set, std::size_t n) {
    std::vector<edit> out;
    const std::string& strings = set.at("string_dump_file");
    std::set<unsigned long long> starts;
    for (std::size_t i = 1; i < strings.size(); ++i)
        if (strings[i - 1] == '\0') starts.insert(i);
    for (const char* file : {"pass1_dump_file", "pass2_dump_file", "pass3_dump_file"}) {
        const std::vector<std::string> lines = lines_of(set.at(file));
        std::set<std::string> seen;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::vector<std::string> words = words_of(lines[i]);
            if (words.size() < 3 || !seen.insert(words[1]).second) continue;
            for (std::size_t k = 2; k < words.size(); ++k) {
                char* end = nullptr;
                const unsigned long long v = std::strtoull(words[k].c_str(), &end, 16);
                if (*end != 0 || starts.count(v) == 0) continue;
                edit e;
                e.file = file;
                e.strings = strings + std::string(n, 'x') + std::string(1, '\0');
                std::vector<std::string> w = words;
                char id[24];
                std::snprintf(id, sizeof id, "%zx", strings.size());
                w[k] = id;
                std::vector<std::string> ls = lines;
                ls[i] = line_of(w);
                e.text = joined(ls);
                e.what = std::string(file) + " record #" + std::to_string(i + 1) + " (kind " + words[1] +
                         ") with a long text in field " + std::to_string(k - 1);
                out.push_back(e);
            }
        }
    }
    return out;
}
// The dump of the project repository at a feature level, file by file.
std::map<std::string, std::string> project_set(int level) {
    std::map<std::string, std::string> set;
    db_test::environment env;
    db_test::qib src(env);
    const load_loaders::fixture f = load_loaders::build(src.h);
    load_project::build_project(src.h, f, level);
    db_test::scratch_dir d("project");
    load_loaders::dump(src.h, d.path);
    for (const char* name : FILES) set[name] = db_test::slurp(d.file(name));
    return set;
}

// The kinds the edits of a set touched.
std::set<std::string> kinds_edited(const std::vector<edit>& all) {
    std::set<std::string> kinds;
    for (const edit& e : all) {
        const std::size_t at = e.what.find("(kind ");
        kinds.insert(e.what.substr(at, e.what.find(')', at) - at + 1));
    }
    return kinds;
}

TEST(LoadHostile, EverySetThatLoadsComesBackThroughItsOwnDump) {
    std::map<std::string, std::string> shipped;
    for (const char* f : FILES) shipped[f] = db_test::slurp(shipped_file(f));
    ASSERT_FALSE(shipped["pass1_dump_file"].empty());
    // And the object references of the first record of each kind made the
    // null oid and the record's own object.
    std::vector<edit> all = edits(shipped);
    std::set<unsigned> kinds;
    for (unsigned k = 3; k <= 0x50; ++k) kinds.insert(k);  // every kind
    for (edit& e : cm_edits(shipped, kinds))
        if (e.what.find(" naming ") != std::string::npos) all.push_back(std::move(e));
    int refused = 0, loaded = 0;
    load_every_edit(shipped, all, &refused, &loaded);
    // The edits that break what a dump needs are refused; the others load.
    EXPECT_GT(refused, 10);
    EXPECT_GT(loaded, 10);
}

// The project repository's set at a feature level, its records of `kinds`
// edited: every kind met, some edits refused and some loaded.
void edit_project_set(int level, const std::set<unsigned>& kinds) {
    const std::map<std::string, std::string> set = project_set(level);
    const std::vector<edit> all = cm_edits(set, kinds);
    EXPECT_EQ(kinds_edited(all).size(), kinds.size());
    int refused = 0, loaded = 0;
    load_every_edit(set, all, &refused, &loaded);
    EXPECT_GT(refused, 5);
    EXPECT_GT(loaded, 5);
}

// A project repository at feature level 7 dumps a set of format 38 with
// every change-management kind: folders (67), components (70), activities
// (71), baselines (72), timelines (73), streams (74), projects (75), the
// project record (76), the view's association (77, pass 1) and tasks (79).
TEST(LoadHostile, ChangeManagementRecordsOfAFormat38Set) {
    edit_project_set(7, {0x43, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x4b, 0x4c, 0x4d, 0x4f});
}

// The same set's activity types of each kind (53) and the well-known
// records (14, pass 1) that bind them.
TEST(LoadHostile, ActivityTypesAndWellKnownRecordsOfAFormat38Set) {
    edit_project_set(7, {0x0e, 0x35});
}

// Each change-management object of the format-38 set without the record of
// its own kind is refused, naming that kind, though the records of other
// objects (a baseline naming its component, an activity its stream) still
// name it.
TEST(LoadHostile, AChangeManagementObjectWithoutItsOwnRecordIsRefused) {
    const std::map<std::string, std::string> set = project_set(7);
    const std::vector<std::string> pass2 = lines_of(set.at("pass2_dump_file"));
    db_test::environment env;
    for (unsigned kind : {0x43u, 0x46u, 0x47u, 0x48u, 0x49u, 0x4au, 0x4bu}) {
        SCOPED_TRACE(kind);
        char start[16];
        std::snprintf(start, sizeof start, "[ %x ", kind);
        auto at = std::find_if(pass2.begin(), pass2.end(),
                               [&](const std::string& l) { return l.rfind(start, 0) == 0; });
        ASSERT_NE(at, pass2.end());
        std::vector<std::string> removed = pass2;
        removed.erase(removed.begin() + (at - pass2.begin()));
        load_test::strings s;
        s.bytes = set.at("string_dump_file");
        load_test::dump_set edited(set.at("pass1_dump_file"), joined(removed), s,
                                   set.at("pass3_dump_file"));
        db_test::scratch_dir d("hostile");
        std::string out;
        EXPECT_NE(load_and_dump(env, edited.dir.path, d.path, &out), 0);
        EXPECT_NE(out.find(" record (kind " + std::to_string(kind) + ")."), std::string::npos)
            << out;
        EXPECT_NE(out.find("dump record #"), std::string::npos) << out;
    }
}

// Texts one byte longer than the fields a dump reads them into (a view's
// host and storage path in a view association record, 77, and a directory
// entry's name, 9): refused naming the record, since the database would
// hold what its dump cannot write; at the fields' widths the set loads and
// comes back.
TEST(LoadHostile, TextsLongerThanTheDumpsFieldsAreRefused) {
    const std::map<std::string, std::string> set = project_set(7);
    struct text_edit {
        const char* file;
        const char* kind;
        std::size_t field;  // the string index among the fields after the kind
        std::size_t length;
    };
    struct edit_case {
        const char* what;
        std::vector<text_edit> texts;
        const char* refusal;  // nullptr: loads
    };
    const edit_case cases[] = {
        {"view host of 256 bytes", {{"pass1_dump_file", "4d", 1, 256}},
         "The view host of this record is 256 bytes long"},
        {"view storage path of 1024 bytes", {{"pass1_dump_file", "4d", 2, 1024}},
         "The view storage path of this record is 1024 bytes long"},
        {"directory entry name of 1024 bytes", {{"pass2_dump_file", "9", 1, 1024}},
         "The directory entry name of this record is 1024 bytes long"},
        {"each at its field's width",
         {{"pass1_dump_file", "4d", 1, 255},
          {"pass1_dump_file", "4d", 2, 1023},
          {"pass2_dump_file", "9", 1, 1023}},
         nullptr},
    };
    db_test::environment env;
    for (const edit_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, std::string> edited = set;
        std::string number;  // the edited record's number in its file
        for (const text_edit& t : c.texts) {
            std::vector<std::string> lines = lines_of(edited.at(t.file));
            const std::string start = std::string("[ ") + t.kind + " ";
            auto at = std::find_if(lines.begin(), lines.end(),
                                   [&](const std::string& l) { return l.rfind(start, 0) == 0; });
            ASSERT_NE(at, lines.end());
            std::vector<std::string> words = words_of(*at);
            std::string& strings = edited.at("string_dump_file");
            char id[24];
            std::snprintf(id, sizeof id, "%zx", strings.size());
            strings += (t.field == 2 ? "/" + std::string(t.length - 1, 'p')
                                     : std::string(t.length, 'x')) +
                       '\0';
            words.at(2 + t.field) = id;
            *at = line_of(words);
            edited[t.file] = joined(lines);
            number = "dump record #" + std::to_string(at - lines.begin() + 1) + " in \"" + t.file;
        }
        load_test::strings s;
        s.bytes = edited.at("string_dump_file");
        load_test::dump_set e(edited.at("pass1_dump_file"), edited.at("pass2_dump_file"), s,
                              edited.at("pass3_dump_file"));
        db_test::scratch_dir d1("hostile"), d2("hostile");
        std::string out;
        const int rc = load_and_dump(env, e.dir.path, d1.path, &out);
        if (c.refusal != nullptr) {
            EXPECT_NE(rc, 0);
            EXPECT_NE(out.find(c.refusal), std::string::npos) << out;
            EXPECT_NE(out.find(number), std::string::npos) << out;
            continue;
        }
        ASSERT_EQ(rc, 0) << out;
        ASSERT_EQ(load_and_dump(env, d1.path, d2.path, &out), 0) << out;
        EXPECT_EQ(load_loaders::differences(d1.path, d2.path), "");
    }
}

// Every text of the first record of each kind of the format-38 set made
// 5,000 bytes long.
TEST(LoadHostile, LongTextsOfAFormat38Set) {
    const std::map<std::string, std::string> set = project_set(7);
    const std::vector<edit> all = long_text_edits(set, 5000);
    EXPECT_GT(all.size(), 50u);
    int refused = 0, loaded = 0;
    load_every_edit(set, all, &refused, &loaded);
    EXPECT_GT(refused, 10);
    EXPECT_GT(loaded, 10);
}

// At feature level 6 the same repository dumps a set of format 35: its
// change-management objects are activities (54) and checkpoints (61), and
// the view's associations work-table entries (56, pass 1).
TEST(LoadHostile, ChangeManagementRecordsOfAFormat35Set) {
    edit_project_set(6, {0x36, 0x38, 0x3d});
}

}  // namespace
