// What the dump and load programs share on their command lines.
#pragma once

#include "ks/mbutl.h"

// A first argument "-Ver", "-Version" or "-VerAll" in any letter case (under
// the locale's collation) asks for the version banner.
inline bool db_prog_version_option(const char* arg) {
    return strutl_stricoll(arg, "-Ver") == 0 || strutl_stricoll(arg, "-Version") == 0 ||
           strutl_stricoll(arg, "-VerAll") == 0;
}
