// Environment expansion, the name check and the separator and character
// translations.
#include "ks/envexp.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fileutl_tree.h"
#include "ks/stg.h"
#include "strutl_locale.h"

namespace {

// Checks how $NAME references are replaced from the environment, in one pass or repeatedly, which
// names strutl_is_ok_name accepts, and how separators and characters are translated. Expanded
// strings belong to the caller, so take() copies one, gives it back through stg_free and turns
// null into "<null>", which makes a failed expansion show in the comparison. The scoped_env
// objects have to stay alive while the expansion reads their variables. The translation tests hand
// in their own buffers and also check what is left there when nothing changes or space runs out.
std::string take(char* s) {
    std::string r = s != nullptr ? s : "<null>";
    stg_free(s);
    return r;
}

TEST(EnvExpand, OnePassTable) {
    scoped_env home("HOME", "/h");
    scoped_env x("X", nullptr);
    scoped_env digit("1A", nullptr);
    struct row {
        const char* in;
        const char* out;
        int found;
    };
    // The found flag says that a reference was seen, not that the variable had a value: $X is
    // unset and expands to nothing, yet gives 1. An escaped dollar sign gives 0, and a brace left
    // open still expands.
    const row rows[] = {
        {"$HOME/a", "/h/a", 1}, {"${HOME}b", "/hb", 1},
        {"$X-", "-", 1},        {"\\$HOME", "$HOME", 0},
        {"$", "$", 0},          {"a$/b", "a$/b", 0},
        {"${HOME", "/h", 1},    {"\\\\$HOME", "\\/h", 1},  // an escaped backslash, then a reference
        {"end\\", "end\\", 0},                             // a backslash at the end stays
        {"\\a", "a", 0},        {"$HOME_x", "", 1},        // the name runs over underscores
        {"$1A.", ".", 1},                                  // a name may start with a digit
        {"${}", "", 1},         {"", "", 0},
    };
    for (const row& r : rows) {
        // Preset to a value no row expects, so a call that never stores the flag fails.
        int found = -1;
        EXPECT_EQ(take(strutl_expand_evs_status(r.in, &found)), r.out) << r.in;
        EXPECT_EQ(found, r.found) << r.in;
    }
    EXPECT_EQ(take(strutl_expand_evs("$HOME$HOME")), "/h/h");
}

TEST(EnvExpand, ValuesAreNotScannedAgainInOnePass) {
    scoped_env a("A", "$B");
    scoped_env b("B", "x");
    int found = 0;
    EXPECT_EQ(take(strutl_expand_evs_status("$A", &found)), "$B");
    EXPECT_EQ(found, 1);
    // The second pass sees the $B that the first one produced.
    EXPECT_EQ(take(strutl_expand_evs_iterate("$A", 0)), "x");
}

TEST(EnvExpand, IterationLimits) {
    errno = 0;
    EXPECT_EQ(strutl_expand_evs_iterate("$A", -1), nullptr);
    EXPECT_EQ(errno, EINVAL);

    // V1 names V2, ..., each value naming the next variable.
    auto chain = [](int n) {
        // The variables last as long as the returned vector, so the caller must hold on to it
        // during the expansion.
        std::vector<std::unique_ptr<scoped_env>> vars;
        for (int i = 1; i <= n; ++i) {
            std::string name = "KSCHAIN" + std::to_string(i);
            // For n = 3 the values are $KSCHAIN2, $KSCHAIN3 and end, so each pass moves one link
            // along and n passes are needed.
            std::string value = i < n ? "$KSCHAIN" + std::to_string(i + 1) : "end";
            vars.push_back(std::make_unique<scoped_env>(name.c_str(), value.c_str()));
        }
        return vars;
    };
    {
        auto vars = chain(8);
        EXPECT_EQ(take(strutl_expand_evs_iterate("$KSCHAIN1", 0)), "end");
        // Cleared first, because an EINVAL left by an earlier call would satisfy the check below.
        errno = 0;
        EXPECT_EQ(strutl_expand_evs_iterate("$KSCHAIN1", 7), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
    {
        auto vars = chain(9);
        errno = 0;
        // Eight links resolve with a limit of 0 and nine do not, so 0 stands for a limit of eight
        // passes; an explicit 9 lifts it.
        EXPECT_EQ(strutl_expand_evs_iterate("$KSCHAIN1", 0), nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(take(strutl_expand_evs_iterate("$KSCHAIN1", 9)), "end");
    }
    // A text without references comes back as a copy.
    const char* plain = "no refs";
    char* r = strutl_expand_evs_iterate(plain, 0);
    ASSERT_NE(r, nullptr);
    // The result must be a separate string even when nothing was replaced, since the caller frees
    // it.
    EXPECT_NE(r, plain);
    EXPECT_EQ(take(r), "no refs");
}

TEST(NameCheck, AclRules) {
    struct row {
        const char* name;
        int ok;
    };
    const row rows[] = {
        {"build_1.0", 1}, {"a-b", 1},  {"-a", 0},  {"a b", 0},   {"a/b", 0},
        {"", 0},          {"a\tb", 0}, {"a@b", 0}, {"a\x01", 0}, {"_x", 1},
    };
    // The second argument lists characters barred from the first position, the third those allowed
    // besides letters and digits. So "a-b" passes and "-a" fails, although the dash is in both.
    for (const row& r : rows) EXPECT_EQ(strutl_is_ok_name(r.name, "-", "_-."), r.ok) << r.name;
    EXPECT_EQ(strutl_is_ok_name(nullptr, "-", "_-."), 0);
    EXPECT_EQ(strutl_is_ok_name("a.b", nullptr, nullptr), 0);  // "." only when allowed
    EXPECT_EQ(strutl_is_ok_name("-a", nullptr, "-"), 1);
}

TEST(NameCheck, MultibyteNames) {
    REQUIRE_UTF8_LOCALE(loc);
    EXPECT_EQ(strutl_is_ok_name("b\xc3\xa4r", "-", "_-."), 1);  // a letter of Latin-1
    EXPECT_EQ(strutl_is_ok_name("\xd9\xa3x", "-", "_-."), 1);   // an Arabic-Indic digit
    // The literal is split because b is a hexadecimal digit and would otherwise be read as part of
    // the last escape.
    EXPECT_EQ(strutl_is_ok_name("a\xe3\x80\x80"
                                "b",
                                "-", "_-."),
              0);                                                       // ideographic space
    EXPECT_EQ(strutl_is_ok_name("a\xff", "-", "_-."), 0);               // invalid sequence
    // The barred character takes two bytes.
    EXPECT_EQ(strutl_is_ok_name("\xc3\xa4x", "\xc3\xa4", nullptr), 0);  // barred first character
}

TEST(XlateSep, SeparateAndInPlace) {
    char dst[64] = "untouched";
    int changed = -1;
    EXPECT_EQ(strutl_xlate_pname_sep("a\\b\\c", "/\\", '/', dst, sizeof dst, &changed), 0);
    EXPECT_STREQ(dst, "a/b/c");
    EXPECT_EQ(changed, 1);

    std::strcpy(dst, "untouched");
    EXPECT_EQ(strutl_xlate_pname_sep("a/b/c", "/\\", '/', dst, sizeof dst, &changed), 0);
    // With nothing to translate, the destination is not filled in, so a caller has to go on using
    // the source when changed is 0.
    EXPECT_STREQ(dst, "untouched");
    EXPECT_EQ(changed, 0);

    char small[4];
    // The result needs six bytes with its terminator, and only four are there.
    EXPECT_EQ(strutl_xlate_pname_sep("a\\b\\c", "/\\", '/', small, sizeof small, &changed), 1);
    EXPECT_EQ(strutl_xlate_pname_sep("a\\b", "/\\", '/', small, 0, &changed), 1);

    char in_place[] = "x\\y/z";
    // When source and destination are the same buffer the length stays the same, and the size of 0
    // is not held against the call.
    EXPECT_EQ(strutl_xlate_pname_sep(in_place, "/\\", '/', in_place, 0, &changed), 0);
    EXPECT_STREQ(in_place, "x/y/z");
    EXPECT_EQ(changed, 1);
}

TEST(XlateChars, ReplacesByOffsetInSet) {
    const char* strings[] = {"&lt;", "&gt;", "&amp;"};
    char dst[64];
    // Each character found in the set is replaced by the string at the same index. The result
    // counts the bytes without the terminator: 1+4+1+4+5+1 = 16.
    EXPECT_EQ(strutl_xlate_chars_to_strings(dst, "a<b>&c", "<>&", strings, sizeof dst), 16);
    EXPECT_STREQ(dst, "a&lt;b&gt;&amp;c");
    char small[5];
    // "a&lt;" and its terminator need six bytes, one more than there is, so the output stops
    // before the replacement.
    EXPECT_EQ(strutl_xlate_chars_to_strings(small, "a<b", "<>&", strings, sizeof small), -1);
    EXPECT_STREQ(small, "a");  // what fitted, never part of a replacement
}

}  // namespace
