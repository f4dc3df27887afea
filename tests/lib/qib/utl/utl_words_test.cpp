// The words of the repository library's codes: every table from the data
// file utl_words.tsv (typed from the vocabulary's tables), the parsers'
// orders, the fallbacks, condition items, durations, policy ACL kinds, and
// the words of a message catalog in use.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "db_fixture.h"
#include "ks/imsg.h"
#include "ks/testing.h"
#include "qib/utl.h"
#include "qib/utl_msgs.h"

#include "tsv_rows.h"

namespace {

using tsv_rows::row;

std::vector<row> load_rows() {
    return tsv_rows::load(VELKA_TEST_DATA_DIR "/utl/utl_words.tsv", "utl_words.tsv");
}

using word_fn = std::function<const char*(std::int32_t)>;
using code_fn = std::function<std::int32_t(std::int32_t)>;
using parse_fn = std::function<std::int32_t(const char*)>;

// Conversions from a code to a word, keyed by the name in a data row's conversion field. The map
// is a static returned by reference, so the find() and end() of two separate calls belong to one
// map and may be compared. An entry added here needs a row in the data file, or the coverage loop
// of the row test fails.
const std::map<std::string, word_fn>& words() {
    static const std::map<std::string, word_fn> m = {
        {"utl_mtype_to_str", utl_mtype_to_str},
        {"utl_objsel_kind_to_str", utl_objsel_kind_to_str},
        {"utl_property_to_str", utl_property_to_str},
        {"utl_stg_item_to_str", utl_stg_item_to_str},
        {"utl_evkind_to_str", utl_evkind_to_str},
        {"utl_poolkind_to_str", utl_poolkind_to_str},
        {"utl_poolkind_to_name", utl_poolkind_to_name},
        {"utl_occurs_to_str", utl_occurs_to_str},
        {"utl_globalness_to_str", utl_globalness_to_str},
        {"utl_mergetype_to_str", utl_mergetype_to_str},
        {"utl_trkind_to_str", utl_trkind_to_str},
        {"utl_traction_kind_to_str", utl_traction_kind_to_str},
        {"utl_master_kind_to_str", utl_master_kind_to_str},
        {"utl_replica_preserve_to_str", utl_replica_preserve_to_str},
        {"utl_process_strerror", utl_process_strerror},
        {"utl_procdef_op_to_str", utl_procdef_op_to_str},
        {"utl_mtype_class_to_str", utl_mtype_class_to_str},
        {"utl_namegen_rule_to_str", utl_namegen_rule_to_str},
        {"utl_sched_priority_to_str", utl_sched_priority_to_str},
        {"utl_acl_enforced_to_str", utl_acl_enforced_to_str},
        {"utl_policy_acl_type_to_str", utl_policy_acl_type_to_str},
    };
    return m;
}

const std::map<std::string, code_fn>& codes() {
    static const std::map<std::string, code_fn> m = {
        {"utl_mtype_to_objsel_kind", utl_mtype_to_objsel_kind},
        {"utl_objsel_kind_to_mtype", utl_objsel_kind_to_mtype},
    };
    return m;
}

// Conversions from a word to a code, where 0 means that the word was refused. utl_str_to_property
// is left out and has a branch of its own in the row test; utl_str_to_pvar_type takes a second
// argument and has a test of its own.
const std::map<std::string, parse_fn>& parsers() {
    static const std::map<std::string, parse_fn> m = {
        {"utl_str_to_mtype", utl_str_to_mtype},
        {"utl_str_to_objsel_kind", utl_str_to_objsel_kind},
        {"utl_str_to_procdef_action_type", utl_str_to_procdef_action_type},
        {"utl_str_to_procdef_exec_type", utl_str_to_procdef_exec_type},
        {"utl_str_to_procdef_op", utl_str_to_procdef_op},
        {"utl_str_to_mtype_class", utl_str_to_mtype_class},
        {"utl_str_to_sched_priority", utl_str_to_sched_priority},
        {"utl_str_to_policy_acl_type", utl_str_to_policy_acl_type},
    };
    return m;
}

TEST(UtlWords, EveryRowOfTheDataFile) {
    const std::vector<row> rows = load_rows();
    // A lower bound, so that a cut data file stops the test here instead of letting the loop pass
    // with little checked.
    ASSERT_GT(rows.size(), 500u);
    std::map<std::string, int> seen;
    for (const row& r : rows) {
        SCOPED_TRACE("utl_words.tsv:" + std::to_string(r.line) + " " + r.conversion);
        ++seen[r.conversion];
        if (auto w = words().find(r.conversion); w != words().end()) {
            const char* got = w->second(std::stoi(r.key));
            // Fatal, because building a std::string from a null pointer is undefined.
            // utl_policy_acl_type_to_str returns null for a metatype without a word, so such a
            // code can't have a row here.
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(std::string(got), r.value) << "code " << r.key;
        } else if (auto c = codes().find(r.conversion); c != codes().end()) {
            EXPECT_EQ(c->second(std::stoi(r.key)), std::stoi(r.value)) << "code " << r.key;
        } else if (auto p = parsers().find(r.conversion); p != parsers().end()) {
            EXPECT_EQ(p->second(r.key.c_str()), std::stoi(r.value)) << "word " << r.key;
        } else if (r.conversion == "utl_str_to_property") {
            EXPECT_EQ(utl_str_to_property(r.key.c_str()), std::stoi(r.value));
        } else {
            ADD_FAILURE() << "no such conversion";
        }
    }
    // Every conversion of the tables has its rows.
    for (const auto& [name, fn] : words()) EXPECT_GT(seen[name], 0) << name;
    for (const auto& [name, fn] : parsers()) EXPECT_GT(seen[name], 0) << name;
}

// Each parser's candidates, in the data file's order, are all its words:
// a word outside them and every word of the conversions that the parser
// does not list parse to 0.
TEST(UtlWords, ParsersAcceptTheirWordsOnly) {
    std::map<std::string, std::vector<row>> by_parser;
    for (const row& r : load_rows())
        if (parsers().count(r.conversion) != 0) by_parser[r.conversion].push_back(r);
    // The counts are exact: a row added for one of these four parsers needs a new number here.
    EXPECT_EQ(by_parser["utl_str_to_mtype"].size(), 39u);
    EXPECT_EQ(by_parser["utl_str_to_objsel_kind"].size(), 42u);
    EXPECT_EQ(by_parser["utl_str_to_procdef_op"].size(), 26u);
    EXPECT_EQ(by_parser["utl_str_to_sched_priority"].size(), 10u);
    struct refused {
        parse_fn parse;
        const char* text;
    };
    // Near misses: a word in another case, with a trailing blank or cut short, the texts printed
    // for a code without a word, and empty or null input. A parser that compared prefixes would
    // take "file" for "file element".
    const refused cases[] = {
        {utl_str_to_mtype, "File element"},
        {utl_str_to_mtype, "file element "},
        {utl_str_to_mtype, "file"},
        {utl_str_to_mtype, "**unknown meta type (99)**"},
        {utl_str_to_mtype, ""},
        {utl_str_to_mtype, nullptr},
        {utl_str_to_objsel_kind, "**null object selector kind**"},
        {utl_str_to_objsel_kind, "**unknown object selector kind (1)**"},
        {utl_str_to_objsel_kind, "BRTYPE"},
        {utl_str_to_objsel_kind, "br"},
        {utl_str_to_procdef_op, "**null procdef op**"},
        {utl_str_to_procdef_op, "unknown_procdef_op_27"},
        {utl_str_to_mtype_class, "null"},
        {utl_str_to_sched_priority, "none"},
        {utl_str_to_sched_priority, "unknown_priority_value_5"},
        {utl_str_to_policy_acl_type, "Element"},
        {utl_str_to_procdef_exec_type, "python"},
        {utl_str_to_procdef_action_type, "postop"},
        {utl_str_to_property, "**null property**"},
        {utl_str_to_property, "Name"},
        {utl_str_to_property, "name "},
        {utl_str_to_property, nullptr},
    };
    for (const refused& c : cases)
        EXPECT_EQ(c.parse(c.text), 0) << (c.text != nullptr ? c.text : "(null)");
}

// Printing and parsing are not inverse where codes share a word. Metatype 21 prints "view private
// object", which parses to 19, and 37 prints "project", which parses to 28. Code that has to keep
// a metatype must carry the number, not the word.
TEST(UtlWords, SharedWordsParseToTheFirstCodeInTheOrder) {
    for (int m : {19, 21, 23}) EXPECT_STREQ(utl_mtype_to_str(m), "view private object");
    EXPECT_EQ(utl_str_to_mtype("view private object"), 19);
    EXPECT_EQ(utl_str_to_mtype("derived object"), 9);
    EXPECT_EQ(utl_str_to_mtype("activity"), 28);
    EXPECT_EQ(utl_str_to_mtype("baseline"), 33);
    // The words of metatypes 37, 39 and 35 name the activity metatype.
    EXPECT_STREQ(utl_mtype_to_str(37), "project");
    EXPECT_STREQ(utl_mtype_to_str(39), "stream");
    EXPECT_STREQ(utl_mtype_to_str(35), "component");
    for (const char* w : {"project", "stream", "component"}) EXPECT_EQ(utl_str_to_mtype(w), 28);
    EXPECT_STREQ(utl_mtype_to_str(4), "tree element");
    // A metatype can have a word and still no selector kind, which gives 0. ConditionItems uses
    // the same metatype 4 to get the null selector text.
    EXPECT_EQ(utl_mtype_to_objsel_kind(4), 0);
    EXPECT_EQ(utl_str_to_property("name"), 53);
}

// The result is 0 for a refused word, 1 for "none" and 2 when a metatype was found, so a caller
// can tell "none" from a bad word although the metatype is 0 for both.
TEST(UtlWords, ProcessVariableTypes) {
    struct c {
        const char* text;
        int result;
        qib_mtype_t mtype;
    };
    const c cases[] = {
        {"none", 1, 0}, {"brtype", 2, 14}, {"stream", 2, 28}, {"felem", 2, 5},    {"login", 0, 0},
        {"oid", 0, 0},  {"wko", 0, 0},     {"None", 0, 0},    {"nonsense", 0, 0}, {"", 0, 0},
    };
    for (const c& k : cases) {
        // Preset to a value that no case expects, so the check below proves that the output is
        // written for refused words too.
        qib_mtype_t m = 77;
        EXPECT_EQ(utl_str_to_pvar_type(k.text, &m), k.result) << k.text;
        EXPECT_EQ(m, k.mtype) << k.text;
    }
    EXPECT_EQ(utl_str_to_pvar_type(nullptr, nullptr), 0);
}

// The next call of a conversion overwrites its buffer: after the call for 8, the pointer got for 5
// reads "version". A caller that needs two words of one conversion must copy the first, while
// words of these two conversions can be held side by side.
TEST(UtlWords, ResultBuffersAreTheConversionsOwn) {
    const char* a = utl_mtype_to_str(5);
    const char* b = utl_mtype_to_str(8);
    EXPECT_EQ(a, b);  // the same buffer, overwritten
    EXPECT_STREQ(a, "version");
    EXPECT_NE(static_cast<const void*>(utl_objsel_kind_to_str(8)),
              static_cast<const void*>(utl_mtype_to_str(8)));
}

// The kind chooses the form around the name. For kind 1 the metatype is shown as its selector
// kind: 14 becomes brtype, while 4 has none and prints the null text. Kind 8 compares the whole
// name, so "invoked_by_process" has its own form and one more character sends it to %misc.
TEST(UtlWords, ConditionItems) {
    struct c {
        std::int32_t kind;
        qib_mtype_t mtype;
        const char* name;
        const char* shown;
    };
    const c cases[] = {
        {0, 0, "x", "** null %condition item type **"},
        {1, 14, "main", "%control_object(brtype:main)"},
        {1, 4, "t", "%control_object(**null object selector kind**:t)"},
        {2, 0, "v", "%op_arg(%pvar,v)"},
        {3, 0, "p", "%op_arg(%property,p)"},
        {4, 0, "s", "%op_arg(%from_state,s)"},
        {5, 0, "s", "%op_arg(%to_state,s)"},
        {6, 0, "t", "%op_ag(%from_sttype,t)"},
        {7, 0, "t", "%op_arg(%to_sttype,t)"},
        {8, 0, "invoked_by_process", "%invoked_by_process()"},
        {8, 0, "invoked_by_process2", "%misc(invoked_by_process2)"},
        {8, 0, nullptr, "%misc()"},
        {9, 0, "x", "** unknown %condition item type **"},
        {-1, 0, "x", "** unknown %condition item type **"},
    };
    for (const c& k : cases) {
        const utl_item_sel_t item{k.kind, k.mtype, k.name};
        EXPECT_STREQ(utl_item_sel_to_str(&item), k.shown) << k.kind;
    }
    EXPECT_STREQ(utl_item_sel_to_str(nullptr), "** unknown %condition item type **");
    // A name longer than the buffer is cut at it, never written past it.
    const std::string long_name(3000, 'n');
    // Uncut, the text would have 14 + 3000 + 1 = 3015 characters. The last byte of the buffer is
    // the terminator, hence the size of one less; what is lost is the end, the closing parenthesis
    // included.
    const utl_item_sel_t item{2, 0, long_name.c_str()};
    const std::string shown = utl_item_sel_to_str(&item);
    EXPECT_EQ(shown.size(), UTL_WORD_BUF_SIZE - 1);
    EXPECT_EQ(shown.rfind("%op_arg(%pvar,nnn", 0), 0u);
}

TEST(UtlWords, PolicyAclKindWithoutAWordIsAnError) {
    // A metatype can have a word elsewhere and none here: 4 is "tree element" in utl_mtype_to_str,
    // yet the message calls it unknown. The result is null besides the printed error, so a caller
    // has to test it before using it as a string.
    for (qib_mtype_t m : {0, 4, 7, 9, 42, 45}) {
        db_test::output_capture out;
        EXPECT_EQ(utl_policy_acl_type_to_str(m), nullptr) << m;
        const std::string err = out.finish();
        EXPECT_NE(err.find("Error: **unknown meta type (" + std::to_string(m) + ")**"),
                  std::string::npos)
            << err;
    }
}

// The cases fit a test against the mask 0x1f1: one of bit 0 and bits 4 to 8 is enough, and further
// bits do not matter, as in 0x80000101. The other bits do not count even together: 0x0e and
// 0xfffffe00 give 0.
TEST(UtlWords, TypeOperationSets) {
    const std::uint32_t yes[] = {0x1, 0x10, 0x20, 0x40, 0x80, 0x100, 0x1ff, 0x80000101};
    const std::uint32_t no[] = {0, 0x2, 0x4, 0x8, 0x200, 0xfffffe00, 0x0e};
    for (std::uint32_t s : yes) EXPECT_EQ(utl_is_type_op_type(&s), 1) << std::hex << s;
    for (std::uint32_t s : no) EXPECT_EQ(utl_is_type_op_type(&s), 0) << std::hex << s;
    EXPECT_EQ(utl_is_type_op_type(nullptr), 0);
}

// A day is 28800 seconds, or eight hours, so 1.5 days are 43200. The result is held to the range
// of a 32-bit unsigned count: 149130.81 days would be 4294967328 seconds and give 4294967295. In
// C++ converting an out-of-range double or a NaN to an integer is undefined, so these inputs have
// to be caught before the conversion.
TEST(UtlWords, Durations) {
    struct c {
        double days;
        std::uint32_t seconds;
    };
    const c cases[] = {
        {1.5, 43200},
        {1.0, 28800},
        {0.0, 0},
        {0.99999, 28799},        // truncated toward zero
        {80000.0, 2304000000u},  // past 2^31: the full unsigned value
        {149130.0, 4294944000u},
        {149130.81, 4294967295u},  // the first product past the count's range
        {1e300, 4294967295u},
        {-0.5, 0},
        {-1e300, 0},
        {std::numeric_limits<double>::infinity(), 4294967295u},
        {-std::numeric_limits<double>::infinity(), 0},
        {std::nan(""), 0},
    };
    for (const c& k : cases) EXPECT_EQ(utl_days_to_duration(k.days), k.seconds) << k.days;
    EXPECT_DOUBLE_EQ(utl_duration_to_days(14400), 0.5);
    EXPECT_DOUBLE_EQ(utl_duration_to_days(0), 0.0);
    EXPECT_DOUBLE_EQ(utl_duration_to_days(4294967295u), 4294967295.0 / 28800.0);
}

// A match returns 0 and a pointer into the list itself, not a copy, so the entry lives no longer
// than the list. Without a match the status is 1002.
TEST(UtlWords, PolicyAclEntries) {
    qib_policy_info_t list{};
    list.n = 3;
    list.acls[0].mtype = 1;
    list.acls[1].mtype = 5;
    list.acls[2].mtype = 43;
    list.acls[3].mtype = 44;  // beyond the count
    const qib_policy_obj_acl_t* entry = nullptr;
    EXPECT_EQ(utl_get_obj_acl_from_policy_info(2, &list, &entry), 0);
    EXPECT_EQ(entry, &list.acls[1]);  // a directory element has the file element's ACL
    EXPECT_EQ(utl_get_obj_acl_from_policy_info(43, &list, &entry), 0);
    EXPECT_EQ(entry, &list.acls[2]);
    entry = nullptr;
    EXPECT_EQ(utl_get_obj_acl_from_policy_info(44, &list, &entry), 1002);
    EXPECT_EQ(entry, nullptr);
    EXPECT_EQ(utl_get_obj_acl_from_policy_info(3, &list, &entry), 1002);
    // A count past the slots reads the slots only; a negative one none.
    list.n = 1000;
    EXPECT_EQ(utl_get_obj_acl_from_policy_info(44, &list, &entry), 0);
    EXPECT_EQ(entry, &list.acls[3]);
    list.n = -1;
    EXPECT_EQ(utl_get_obj_acl_from_policy_info(1, &list, &entry), 1002);
    EXPECT_EQ(utl_get_obj_acl_from_policy_info(1, nullptr, &entry), 1002);
}

// The words of a message catalog in use are what the conversions print and
// what the parsers accept, the property lookup included once it is made.
class UtlCatalog : public ::testing::Test {
protected:
    // mkdtemp writes the directory's name over the X characters, so it needs a writable array. The
    // name is copied to dir_ because the array ends with this method.
    void SetUp() override {
        char tmpl[] = "/tmp/utl_cat_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // The variable goes first, so that what is loaded after the resets finds no catalog; otherwise
    // the translated words could reach later tests in this process.
    void TearDown() override {
        unsetenv("NLSPATH");
        imsg_reset_for_test();
        utl_reset_for_test();
        EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
    std::string dir_;
};

TEST_F(UtlCatalog, TranslatedWordsPrintAndParse) {
    // Catalog numbers are the indexes plus one.
    const int brtype = UTL_MSG_OBJSEL + 8 + 1;
    const int name = UTL_MSG_PROPERTY + 53 + 1;
    const int unknown = UTL_MSG_MTYPE_UNKNOWN + 1;
    // The stream is a temporary, closed at the end of this statement, so the text is written
    // before gencat reads it. The translated unknown text keeps its %ld, through which the code is
    // printed.
    std::ofstream(dir_ + "/qib_lib.msg") << "$set 33\n"
                                         << unknown << " **type inconnu (%ld)**\n"
                                         << brtype << " typebr\n"
                                         << name << " nom\n";
    ASSERT_EQ(std::system(("gencat '" + dir_ + "/qib_lib.cat' '" + dir_ + "/qib_lib.msg'").c_str()),
              0);
    setenv("NLSPATH", (dir_ + "/%N.cat").c_str(), 1);
    // Both resets must follow the new NLSPATH: the messages have to be read from this catalog, and
    // a property lookup made from the earlier words has to be made again.
    imsg_reset_for_test();
    utl_reset_for_test();
    EXPECT_STREQ(utl_objsel_kind_to_str(8), "typebr");
    EXPECT_EQ(utl_str_to_objsel_kind("typebr"), 8);
    // A translation replaces the default word and is not added beside it, so the default is
    // refused from then on.
    EXPECT_EQ(utl_str_to_objsel_kind("brtype"), 0);
    EXPECT_STREQ(utl_mtype_to_str(99), "**type inconnu (99)**");
    EXPECT_STREQ(utl_mtype_to_str(8), "version");  // not in the catalog: the default
    EXPECT_EQ(utl_str_to_property("nom"), 53);
    EXPECT_EQ(utl_str_to_property("name"), 0);
    EXPECT_EQ(utl_str_to_property("owner"), 58);
}

}  // namespace
