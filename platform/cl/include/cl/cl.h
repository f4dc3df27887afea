// Command-line reader of option strings.
//
// An option string names single-letter options; a letter followed by ':'
// takes an operand (the next argument); the letters between '[' and ']'
// form a group of which a command line may use one (the same one may come
// again).  "ad[r:][w:][efo][k:p:][ny]" takes -a, -d, -r n, -w n, one of -e,
// -f and -o, one of -k list and -p list, one of -n and -y.
//
//     cl_args* cl = nullptr;
//     const char* why = nullptr;
//     if (cl_parse_argv(argc - 1, argv + 1, "ab:", &cl, &why) != 0) ...
//     int opt;
//     const char *value, *given;
//     while ((opt = cl_getopt(cl, &value, &why, &given)) > 0) ...
//     if (opt < 0) ... why, given ...
//     while (const char* arg = cl_getarg(cl)) ...
//     cl_free(&cl);
//
// Options come before the operands: the first argument that does not
// begin with '-', or "--", ends them.  Options are not bundled ("-ef" is
// no option).
#pragma once

struct cl_args;

inline constexpr int CL_MAX_OPTIONS = 64;  // letters of one option string

inline constexpr int CL_ERR_UNKNOWN = -1;    // no such option
inline constexpr int CL_ERR_OPERAND = -2;    // its operand is missing
inline constexpr int CL_ERR_EXCLUSIVE = -3;  // another of its group came first

// 0, or nonzero with *why saying what is wrong with the option string (the
// arguments are only read later, by cl_getopt).  argv is kept, not copied.
int cl_parse_argv(int argc, char* const* argv, const char* optstring, cl_args** out,
                  const char** why);
// The next option's letter with *value its operand (null when it takes
// none); 0 when the options are done; a CL_ERR_ value with *why the
// reason and *given the argument as written.  After an error the options
// stay done.
int cl_getopt(cl_args* cl, const char** value, const char** why, const char** given);
// The next operand, null when none is left.  Called before the options
// are done, it ends them: the arguments not read yet are operands.
const char* cl_getarg(cl_args* cl);
void cl_free(cl_args** cl);
