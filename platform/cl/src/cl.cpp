// Command-line reader of option strings: the option string becomes a
// table of flag descriptors of the command-line parser, which matches
// the arguments and hands out the operands; the reader adds the groups
// and the operands of options.

#include "cl/cl.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ks/clp.h"

// Reads a command line according to an option string. cl_parse_argv compiles that string into
// parallel tables, one entry per option, and hands the flag names to the clp parser, whose cursor
// moves through the arguments. cl_getopt turns the index it gets back into a letter, enforces the
// groups and fetches operands; cl_getarg then takes what remains from the same cursor. The done
// flag is set at the end of the options, on an error or by the first cl_getarg, and is not cleared
// again.
struct cl_args {
    std::vector<std::string> names;  // "-x" per option
    std::vector<clp_flag_desc> descs;
    std::vector<bool> takes_operand;
    std::vector<int> group;  // index of the option's group, -1 for none
    std::vector<int> used;   // per group: the option taken, -1 for none
    clp_handle* clp = nullptr;
    bool done = false;
};

namespace {

// For "a[ef]k:" the names are -a, -e, -f and -k, the groups -1, 0, 0 and -1, one used slot starts
// at -1, and only k takes an operand.
bool parse_options(const char* optstring, cl_args& a, const char** why) {
    int group = -1;
    int groups = 0;
    for (const char* p = optstring; *p != '\0'; ++p) {
        const char c = *p;
        if (c == '[') {
            if (group >= 0) return *why = "nested option group", false;
            group = groups++;
            continue;
        }
        if (c == ']') {
            if (group < 0) return *why = "unbalanced ']' in option string", false;
            group = -1;
            continue;
        }
        // A ':' that follows a letter is skipped further down, so one that arrives here has no
        // letter before it, as in ":a" or "a::".
        if (c == ':' || c == '-' || static_cast<unsigned char>(c) <= ' ' ||
            static_cast<unsigned char>(c) >= 0x7f)
            return *why = "bad option letter in option string", false;
        for (const std::string& n : a.names)
            if (n[1] == c) return *why = "option letter given twice in option string", false;
        if (static_cast<int>(a.names.size()) >= CL_MAX_OPTIONS)
            return *why = "too many options in option string", false;
        a.names.push_back(std::string("-") + c);
        a.takes_operand.push_back(p[1] == ':');
        a.group.push_back(group);
        if (p[1] == ':') ++p;
    }
    if (group >= 0) return *why = "unbalanced '[' in option string", false;
    a.used.assign(static_cast<std::size_t>(groups), -1);
    // The descriptors point into the strings of names, so they are built only once that vector has
    // stopped growing; a reallocation would leave the pointers dangling. The id of each is the
    // option's index in the tables.
    for (std::size_t i = 0; i < a.names.size(); ++i)
        a.descs.push_back({a.names[i].c_str(), static_cast<int>(i), CLP_REPEAT_FLAG});
    // The entry with a null name ends the table for the parser.
    a.descs.push_back({nullptr, 0, 0});
    return true;
}

int fail(cl_args* cl, int code, const char* reason, const char* arg, const char** why,
         const char** given) {
    // Makes errors final: the next cl_getopt returns 0, so a caller's loop cannot spin on the same
    // argument.
    cl->done = true;
    if (why != nullptr) *why = reason;
    if (given != nullptr) *given = arg;
    return code;
}

}  // namespace

int cl_parse_argv(int argc, char* const* argv, const char* optstring, cl_args** out,
                  const char** why) {
    const char* ignored = nullptr;
    if (why == nullptr) why = &ignored;
    if (out == nullptr || optstring == nullptr || argc < 0 || (argc > 0 && argv == nullptr)) {
        *why = "bad arguments";
        return 1;
    }
    *out = nullptr;
    auto a = std::make_unique<cl_args>();
    if (!parse_options(optstring, *a, why)) return 1;
    // The parser gets a pointer to the descriptor array, which stays in place when the unique_ptr
    // releases the object to the caller.
    a->clp = clp_create_hdl_using_argv(argc, const_cast<char**>(argv), a->descs.data(), nullptr);
    if (a->clp == nullptr) {
        *why = "out of memory";
        return 1;
    }
    *out = a.release();
    return 0;
}

int cl_getopt(cl_args* cl, const char** value, const char** why, const char** given) {
    if (value != nullptr) *value = nullptr;
    if (cl == nullptr || cl->done) return 0;
    // Taken before the parser moves its cursor, so that an error can show the argument as it was
    // written.
    const int at = cl->clp->cursor;
    const char* arg = at < cl->clp->argc ? cl->clp->argv[at] : nullptr;
    int index = -1;
    const int rc = clp_get_next_flag_value(cl->clp, 1, &index);
    if (rc == 2) {
        cl->done = true;
        return 0;
    }
    if (rc != 0 || index < 0) return fail(cl, CL_ERR_UNKNOWN, "unknown option", arg, why, given);
    const auto i = static_cast<std::size_t>(index);
    if (const int g = cl->group[i]; g >= 0) {
        int& used = cl->used[static_cast<std::size_t>(g)];
        // Repeating the same option is allowed. With "[ef]", -e -e passes, while -e -f fails at
        // the second one.
        if (used >= 0 && used != index) {
            // Left unread, as an unknown option is.
            clp_unget_arg(cl->clp);
            return fail(cl, CL_ERR_EXCLUSIVE, "option excluded by an earlier option", arg, why,
                        given);
        }
        used = index;
    }
    if (cl->takes_operand[i]) {
        const char* operand = nullptr;
        if (clp_get_next_arg(cl->clp, &operand) != 0)
            return fail(cl, CL_ERR_OPERAND, "option requires an argument", arg, why, given);
        if (value != nullptr) *value = operand;
    }
    // Accepted letters lie between '!' and '~', so the result is positive and cannot be mistaken
    // for the end or an error.
    return cl->names[i][1];
}

const char* cl_getarg(cl_args* cl) {
    if (cl == nullptr) return nullptr;
    if (!cl->done) {
        // Whatever options are left are passed over unread.
        cl->done = true;
    }
    const char* arg = nullptr;
    // Ending the options above matters because both functions advance one cursor; a later
    // cl_getopt would otherwise read operands as options.
    return clp_get_next_arg(cl->clp, &arg) == 0 ? arg : nullptr;
}

void cl_free(cl_args** cl) {
    if (cl == nullptr || *cl == nullptr) return;
    // The parser goes first, while the descriptors and names it was given still exist; cl_args has
    // no destructor that would release it.
    if ((*cl)->clp != nullptr) clp_destroy_hdl(&(*cl)->clp);
    delete *cl;
    *cl = nullptr;
}
