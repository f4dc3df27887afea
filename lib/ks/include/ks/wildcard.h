// Wildcard patterns: compile, match and expand against the file system; and
// the warning lines ks_warn and ks_warnx.
//
// Syntax: "*" any run of characters (in path mode not "/"), "?" exactly one
// character ("/" included), "[...]" one character of a set of characters and
// ranges x-y (a "-" first or last is ordinary, no negation, no nesting),
// "..." as a whole component any number of directory levels, "\" makes the
// next character ordinary, and in glob words a leading "~" or "~user" stands
// for a home directory.  Characters are taken whole in multibyte locales.
//
// Compiled form: a NUL-terminated byte string in which 0x01 introduces an
// element: 0x01 0x01 a literal 0x01, 0x01 0x02 "*", 0x01 0x03 "?", 0x01 0x04
// the set's characters 0x01 a set, 0x01 0x05 "..."; other bytes stand for
// themselves.
#pragma once

#include <cstddef>

inline constexpr int WILD_SYNTAX_ERROR = -1;
inline constexpr int WILD_NO_ROOM = -3;    // memory, a buffer or the directory list ran out
inline constexpr int WILD_NO_HOME = -4;    // a home directory cannot be found
inline constexpr int WILD_BAD_START = -5;  // the starting directory cannot be read
inline constexpr int WILD_NO_MATCH = -6;   // a word with wildcards matched nothing

// Bytes written including the NUL; -1 for a syntax error, -3 when the buffer
// is too small (four bytes at its end stay free).  *is_pattern (may be null)
// is set when the pattern holds "*", "?", a set or "...".
int wild_compile_pattern(const char* pattern, std::size_t size, char* buf, int* is_pattern);
// 1 when name matches the compiled pattern, else 0.
int wild_match(const char* compiled, const char* name, int path_mode);
// True when the compiled pattern is exactly "*".
int wild_is_any_pat(const char* compiled);
// True when text holds "[", "?", "*", "~" or "..."; false for null.
int wild_contains_wildcard_symbols(const char* text);

// Expand the words of text (split at blanks, tabs and line ends outside
// quotes; wild_glob_single takes the text as one word).  Absolute words start
// from root (null: "/"), the others from base (null: ".").  *result: a heap
// string (stg_free) of the words and matches joined by single blanks, each
// match quoted for re-reading; null on failure.  0 or a WILD_ code.
int wild_glob(const char* text, const char* base, char** result);
int wild_glob_single(const char* text, const char* base, char** result);
int wild_glob_ext(const char* text, const char* base, const char* root, int split, char** result);

// A warning line on standard error: the formatted text, ":", the system's
// text for the errno current on entry and a line end.  errno is kept.
void ks_warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The formatted text and a line end.  errno is kept.
void ks_warnx(const char* format, ...) __attribute__((format(printf, 1, 2)));
