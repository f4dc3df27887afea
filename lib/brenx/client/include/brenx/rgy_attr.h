// Attribute lists, the text of the "-attributes" item: members separated by
// ",", each a name, "=" and a value, or a name alone.  A name runs to the
// first "=", ";" or "," (blanks before "=" belong to it, so "color = red"
// names "color "); blanks after "=" are skipped and the value runs to the
// first ";" or "," (blanks after it belong to it).  Names and values are at
// most 1,023 characters: a longer one never matches.
#pragma once

#include "tbs/types.h"

inline constexpr int RGY_ATTR_PART_MAX = 1023;

// Finds the member named name (exactly) in the list, which it changes in
// place: the list is cut at each "," passed and after the member's value
// (or name).  0 with *value pointing at the value inside the list, or null
// when the member has none; 1002 when no member has the name; 1072 for a
// null name or out pointer (a null list has no members).
tbs_status_t rgy_find_attrval(char* list, const char* name, char** value);
