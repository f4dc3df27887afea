// What the dump and load programs share on their command lines.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ks/imsg.h"
#include "ks/mbutl.h"
#include "tbs/types.h"

// A first argument "-Ver", "-Version" or "-VerAll" in any letter case (under
// the locale's collation) asks for the version banner.
inline bool db_prog_version_option(const char* arg) {
    return strutl_stricoll(arg, "-Ver") == 0 || strutl_stricoll(arg, "-Version") == 0 ||
           strutl_stricoll(arg, "-VerAll") == 0;
}

// The schema version file of a database while a load runs: the database is
// marked as loading by it, and will not open until the load is whole.
inline constexpr const char* DB_PROG_SCHEMA_FILE_ASIDE = "qib_db_schema_version.loading";

// The longest database directory name the programs take: every file of the
// database must fit a path buffer of TBS_PNAME_SIZE bytes with its NUL, and
// the longest of them is the schema version file held aside.
inline constexpr std::size_t DB_PROG_DIR_NAME_MAX =
    TBS_PNAME_SIZE - 1 - (std::char_traits<char>::length(DB_PROG_SCHEMA_FILE_ASIDE) + 1);
static_assert(DB_PROG_DIR_NAME_MAX == 993, "the limit the README gives");

// A database directory name over the limit is refused, the limit named,
// before anything is touched: its files could not be opened by their names.
inline void db_prog_refuse_long_dir(const char* prog, const char* dir) {
    const std::size_t length = std::strlen(dir);
    if (length <= DB_PROG_DIR_NAME_MAX) return;
    const char* slash = std::strrchr(prog, '/');
    if (slash != nullptr) prog = slash + 1;
    std::fprintf(stderr,
                 "%s: Error: The database directory name is %zu bytes long; %s takes at most "
                 "%zu, so that every file of the database fits its path buffer.\n",
                 imsg_get_app_name(), length, prog, DB_PROG_DIR_NAME_MAX);
    std::exit(1);
}
