// Hostile dump file sets: the shipped example set edited record by record
// (a record removed, a record doubled, a creation event made another kind
// of event, a name made longer than its field) and loaded into a new
// database.  A set may be refused, naming a record; a set that loads must
// come back: its database dumped, that dump loaded into another new
// database and dumped again, the two dumps equal.  No edit may end the
// process or leave a database that dumps a set the loader refuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/db_dump.h"
#include "load_fixture.h"
#include "load_loaders_fixture.h"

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
            strings += std::string(255, 'n') + static_cast<char>('0' + named) + std::string(1, '\0');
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

TEST(LoadHostile, EverySetThatLoadsComesBackThroughItsOwnDump) {
    std::map<std::string, std::string> shipped;
    for (const char* f : FILES) shipped[f] = db_test::slurp(shipped_file(f));
    ASSERT_FALSE(shipped["pass1_dump_file"].empty());
    db_test::environment env;
    int refused = 0, loaded = 0;
    for (const edit& e : edits(shipped)) {
        SCOPED_TRACE(e.what);
        load_test::strings s;
        s.bytes = e.strings.empty() ? shipped["string_dump_file"] : e.strings;
        const std::string p1 = e.file == "pass1_dump_file" ? e.text : shipped["pass1_dump_file"];
        const std::string p2 = e.file == "pass2_dump_file" ? e.text : shipped["pass2_dump_file"];
        const std::string p3 = e.file == "pass3_dump_file" ? e.text : shipped["pass3_dump_file"];
        load_test::dump_set set(p1, p2, s, p3);
        db_test::scratch_dir d2("hostile"), d3("hostile");
        std::string out;
        if (load_and_dump(env, set.dir.path, d2.path, &out) != 0) {
            // A refusal names the record it stopped at.
            EXPECT_NE(out.find("dump record #"), std::string::npos) << out;
            ++refused;
            continue;
        }
        ++loaded;
        std::string out2;
        ASSERT_EQ(load_and_dump(env, d2.path, d3.path, &out2), 0)
            << "the dump of a loaded set is refused:\n"
            << out2;
        EXPECT_EQ(load_loaders::differences(d2.path, d3.path), "");
    }
    // The edits that break what a dump needs are refused; the others load.
    EXPECT_GT(refused, 10);
    EXPECT_GT(loaded, 10);
}

}  // namespace
