/*
 * Runs option strings and argument lists through the command-line reader and compares the outcome
 * with literal lists. The helper read turns one whole parse into a vector of strings, making its
 * calls in a fixed order: parse, options until a result that is not positive, operands, free. One
 * comparison thus covers values, error codes and leftover operands together. The last test also
 * calls the reader directly with null arguments.
 */
#include "cl/cl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A letter followed by ':' takes a value, and letters within one pair of brackets exclude each
// other: -p rules out -k, while -r and -w sit in separate groups and combine.
constexpr const char* SCRUB_OPTIONS = "ad[r:][w:][efo][k:p:][ny]";

// The arguments as the reader hands them out: "-x" or "-x=value" per
// option, "!<code>:<why>:<given>" for an error, then "@operand" each.
std::vector<std::string> read(std::vector<std::string> args, const char* options = SCRUB_OPTIONS) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    cl_args* cl = nullptr;
    const char* why = nullptr;
    std::vector<std::string> out;
    // A refused option string yields a single "parse:" entry, which keeps it distinct from the "!"
    // entry of a bad argument.
    if (cl_parse_argv(static_cast<int>(argv.size()), argv.data(), options, &cl, &why) != 0)
        return {std::string("parse:") + why};
    int opt;
    const char* value = nullptr;
    const char* given = nullptr;
    while ((opt = cl_getopt(cl, &value, &why, &given)) > 0)
        out.push_back(std::string("-") + static_cast<char>(opt) +
                      (value != nullptr ? std::string("=") + value : ""));
    // Operands are still read after an error, so an unknown "-z" appears again as "@-z".
    if (opt < 0) out.push_back("!" + std::to_string(opt) + ":" + why + ":" + given);
    while (const char* arg = cl_getarg(cl)) out.push_back(std::string("@") + arg);
    cl_free(&cl);
    EXPECT_EQ(cl, nullptr);
    return out;
}

using V = std::vector<std::string>;

TEST(ClTest, OptionsOperandsAndTheirEnd) {
    EXPECT_EQ(read({}), V{});
    EXPECT_EQ(read({"-a", "-d"}), (V{"-a", "-d"}));
    // The first operand ends the options, so -f becomes an operand here instead of conflicting
    // with -e.
    EXPECT_EQ(read({"-r", "12", "-w", "x", "-e", "/q/a", "-f"}),
              (V{"-r=12", "-w=x", "-e", "@/q/a", "@-f"}));
    // The operand of an option is taken whatever it looks like.
    EXPECT_EQ(read({"-p", "-a", "-a"}), (V{"-p=-a", "-a"}));
    EXPECT_EQ(read({"-f", "--", "-a", "x"}), (V{"-f", "@-a", "@x"}));
    // A repeated option, and the same member of a group again.
    EXPECT_EQ(read({"-p", "a", "-p", "b", "-e", "-e"}), (V{"-p=a", "-p=b", "-e", "-e"}));
}

TEST(ClTest, ErrorsNameTheArgument) {
    EXPECT_EQ(read({"-a", "-z", "-d"}), (V{"-a", "!-1:unknown option:-z", "@-z", "@-d"}));
    // Letters cannot be bundled: "-ef" is unknown although -e and -f both exist.
    EXPECT_EQ(read({"-ef"}), (V{"!-1:unknown option:-ef", "@-ef"}));
    EXPECT_EQ(read({"-"}), (V{"!-1:unknown option:-", "@-"}));
    // A missing value uses up the option, so no operand follows, unlike the other errors.
    EXPECT_EQ(read({"-a", "-r"}), (V{"-a", "!-2:option requires an argument:-r"}));
    EXPECT_EQ(read({"-e", "-o"}),
              (V{"-e", "!-3:option excluded by an earlier option:-o", "@-o"}));
    EXPECT_EQ(read({"-p", "x", "-k", "do"}),
              (V{"-p=x", "!-3:option excluded by an earlier option:-k", "@-k", "@do"}));
    // Options of different groups go together.
    EXPECT_EQ(read({"-n", "-f", "-k", "do"}), (V{"-n", "-f", "-k=do"}));
}

TEST(ClTest, BadOptionStrings) {
    const struct {
        const char* options;
        const char* why;
    } cases[] = {
        {"a[b", "parse:unbalanced '[' in option string"},
        {"a]b", "parse:unbalanced ']' in option string"},
        {"[a[b]]", "parse:nested option group"},
        {"a:a", "parse:option letter given twice in option string"},
        {":a", "parse:bad option letter in option string"},
        {"a b", "parse:bad option letter in option string"},
    };
    for (const auto& c : cases) EXPECT_EQ(read({"-a"}, c.options), V{c.why}) << c.options;
    EXPECT_EQ(read({"-b", "1", "x"}, "ab:"), (V{"-b=1", "@x"}));
    cl_args* cl = nullptr;
    EXPECT_NE(cl_parse_argv(0, nullptr, nullptr, &cl, nullptr), 0);
    EXPECT_EQ(cl_getopt(nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(cl_getarg(nullptr), nullptr);
}

}  // namespace
