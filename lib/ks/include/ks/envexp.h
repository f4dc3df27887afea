// Environment-variable expansion, the check of user-chosen names and the
// translation of separators and characters.  Character model and message
// table as in ks/strutl.h.
//
// References: "$NAME" (the longest run of alphanumerics and underscores) and
// "${NAME}" (to the next "}", or to the end without one).  A backslash makes
// the next character literal; an unset variable expands to nothing; a lone
// "$" stays.  The environment is read under environ_crit (ks/envutl.h).
#pragma once

#include <cstddef>

// A new heap string (stg_free) with every reference expanded once; null when
// memory runs out.
char* strutl_expand_evs(const char* s);
// The same; *found is 1 when the string held at least one reference.
char* strutl_expand_evs_status(const char* s, int* found);
// Expands until a pass finds no reference (levels 0 means 8).  Null with
// EINVAL for negative levels or nesting deeper than levels, ENOMEM when
// memory runs out.
char* strutl_expand_evs_iterate(const char* s, int levels);

// 1 when name is acceptable: not empty, not beginning with a character of
// barred_first, and each character a letter or digit (of any script) or a
// character of also_allowed.  Both sets may be null.
int strutl_is_ok_name(const char* name, const char* barred_first, const char* also_allowed);

// Replaces every character of s that is in set by new_sep.  The first time a
// change is needed and dst is not s itself, s is copied into dst and the
// work goes on there; when nothing changes dst is left untouched.  *changed
// tells which.  0, or 1 when dst is too small.
int strutl_xlate_pname_sep(const char* s, const char* set, char new_sep, char* dst,
                           std::size_t dst_size, int* changed);

// Copies s into dst replacing each character of set by strings[k], k being
// the character's byte offset in set.  The length of the result, or -1 when
// it does not fit dst_size bytes (dst then holds what fitted, terminated).
int strutl_xlate_chars_to_strings(char* dst, const char* s, const char* set,
                                  const char* const* strings, std::size_t dst_size);
