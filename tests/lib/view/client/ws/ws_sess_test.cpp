// Load scopes without a server: pathnames expanded against the load rules,
// and the order of load-scope records.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tbs/status.h"
#include "view/ws_sess.h"

namespace {

// Checks load-scope expansion and record ordering on plain in-memory data. expand() hands the call
// mutable copies of the strings and turns the returned C array back into a vector, so each case in
// the table compares contents and order at once. scope() builds the records for the comparison
// test, which checks pairs in both directions.
std::vector<std::string> expand(std::vector<std::string> rules, std::vector<std::string> pnames,
                                int* expanded) {
    std::vector<char*> r, p;
    for (auto& s : rules) r.push_back(s.data());
    for (auto& s : pnames) p.push_back(s.data());
    // Neither start value can pass for an answer: an empty result is accepted only if the call
    // itself stores null and 0.
    char** out = reinterpret_cast<char**>(1);
    int n = -1;
    EXPECT_EQ(ws_expand_scopes(r.data(), static_cast<int>(r.size()), p.data(),
                               static_cast<int>(p.size()), &out, &n, expanded),
              TBS_STATUS_OK);
    // The strings are copied before the array is freed; null with n 0 gives an empty range.
    std::vector<std::string> v(out, out + n);
    if (n == 0) {
        EXPECT_EQ(out, nullptr);
    }
    ws_free_expand_scopes(out, n);
    return v;
}

TEST(WsScopes, ExpansionGivesTheRulesBelowEachPathnameOrThePathnameItself) {
    const std::vector<std::string> rules = {"/vob/src/lib", "/vob/src/tools", "/vob/doc",
                                            "/vob/srcx"};
    struct expand_case {
        std::vector<std::string> pnames;
        std::vector<std::string> want;
        int expanded;
    };
    const std::vector<expand_case> cases = {
        {{"/vob/src"}, {"/vob/src/lib", "/vob/src/tools"}, 1},  // "/vob/srcx" is not below
        {{"/vob/doc"}, {"/vob/doc"}, 1},                        // equal to a rule
        {{"/vob/src/lib/a.c"}, {"/vob/src/lib/a.c"}, 0},        // below a rule: itself
        {{"/other", "/vob/doc"}, {"/other", "/vob/doc"}, 1},    // in order
        {{"/"}, rules, 1},
        {{}, {}, 0},
    };
    for (const expand_case& c : cases) {
        SCOPED_TRACE(c.pnames.empty() ? "(none)" : c.pnames[0]);
        // -1 equals neither 0 nor 1, so a flag left unset fails the case.
        int expanded = -1;
        EXPECT_EQ(expand(rules, c.pnames, &expanded), c.want);
        EXPECT_EQ(expanded, c.expanded);
    }
}

view_frz_load_scope_info_t scope(const char* name, std::uint8_t oid_byte) {
    view_frz_load_scope_info_t s{};
    std::snprintf(s.name, sizeof s.name, "%s", name);
    s.uuid1.node[5] = oid_byte;
    return s;
}

TEST(WsScopes, RecordsOrderByPathnameThenOid) {
    // b has the lowest oid byte yet must sort last, so the pathname decides first. a_win (1) must
    // precede a (2), though compared raw, "\" (0x5c) would sort after "/" (0x2f).
    const auto a = scope("/vob/a", 2), a_win = scope("\\vob\\a", 1), b = scope("/vob/b", 0);
    EXPECT_LT(ws_load_scope_info_cmp(&a, &b), 0);
    EXPECT_GT(ws_load_scope_info_cmp(&b, &a), 0);
    // Separators are made "/" before comparing; the oids decide then.
    EXPECT_GT(ws_load_scope_info_cmp(&a, &a_win), 0);
    EXPECT_LT(ws_load_scope_info_cmp(&a_win, &a), 0);
    EXPECT_EQ(ws_load_scope_info_cmp(&a, &a), 0);
}

}  // namespace
