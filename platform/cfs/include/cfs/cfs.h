// The configuration-specification compiler: a view's rules, written in the
// language of platform/cfs/README.md, compiled into a specification that is
// saved to a file, loaded back and walked rule by rule.
//
// A specification holds its rules in source order; each rule has its
// position (0-based among all rules) and its source line.  Element rules
// and the default rule select versions; load rules ("load <pathname>...")
// are the scope rules of a snapshot view, each with its list of pathnames.
//
// Walks: a cursor starts null and is made by the first cfs_next_rule or
// cfs_next_scope_rule call; each call gives the next rule, or a null rule at
// the end (status 0 both times).  One cursor walks with one of the two
// calls and over one specification.  A cursor keeps what it walks alive, so
// cfs_free before cfs_cursor_close is safe; rules read through a cursor stay
// valid until both are gone.
//
// Statuses: 0; CFS_ST_SPEC_ERROR (1025) for a syntax error of a source or a
// damaged compiled file; 1007 for a compiled file of another format; 1072
// for a bad argument; errno statuses of the file system.  Errors are told
// on standard error naming the file (and line), unless the caller takes the
// error record of cfs_parse.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ks/list.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

struct cfs_spec;
struct cfs_cursor;
using cfs_spec_h = cfs_spec*;
using cfs_cursor_h = cfs_cursor*;

// "error in the view's configuration rules".
inline constexpr tbs_status_t CFS_ST_SPEC_ERROR = 1025;

// Limits of a source and of a compiled file.
inline constexpr std::size_t CFS_SOURCE_MAX = 4u << 20;     // bytes of a source
inline constexpr std::size_t CFS_LINE_MAX = 4096;           // bytes of a line, its end excluded
inline constexpr std::size_t CFS_PNAME_MAX = 1023;          // pattern, branch, pathname
inline constexpr std::size_t CFS_LABEL_MAX = 255;           // label name
inline constexpr int CFS_PATTERN_WILD_MAX = 16;             // "*" "?" "[...]" "..." of a pattern
inline constexpr std::int32_t CFS_RULES_MAX = 65536;        // rules of a specification
inline constexpr std::size_t CFS_COMPILED_MAX = 16u << 20;  // bytes of a compiled file
inline constexpr std::size_t CFS_REASON_MAX = 256;          // error reason, its NUL included

enum cfs_rule_kind : std::int32_t {
    CFS_RULE_ELEMENT = 1,  // element <pattern> <selector>
    CFS_RULE_DEFAULT = 2,  // default <selector>
    CFS_RULE_LOAD = 3,     // load <pathname>...
};

enum cfs_sel_kind : std::int32_t {
    CFS_SEL_NONE = 0,     // load rules
    CFS_SEL_LATEST = 1,   // latest <branch>: the branch's latest version
    CFS_SEL_LABEL = 2,    // label <name>
    CFS_SEL_VERSION = 3,  // version <branch>/<number>
};

struct cfs_rule_t {
    std::int32_t kind;      // cfs_rule_kind
    std::int32_t position;  // index among all rules, from 0
    std::int32_t line;      // source line, from 1
    std::int32_t sel_kind;  // cfs_sel_kind
    const char* pattern;    // element rules; else null
    const char* branch;     // latest and version selectors ("/main/dev"); else null
    const char* label;      // label selectors; else null
    std::uint32_t version;  // version selectors: the number on the branch
    list_t* pnames;         // load rules: the pathnames (data: const char*), in order; else null
};

// Where a source is wrong: line 0 for the file as a whole (unreadable, too
// large), else its 1-based line.
struct cfs_error_t {
    std::int32_t line;
    char reason[CFS_REASON_MAX];
};

// Compiles the source file for the view.  err null: an error is printed
// as "<pname>:<line>: <reason>"; else it is filled and nothing is printed.
// On failure *spec is null.
tbs_status_t cfs_parse(const char* pname, const tbs_uuid_t* view_uuid, cfs_spec_h* spec,
                       cfs_error_t* err);
// The same over a text in memory (len bytes; NULs are errors).  name, when
// not null, is the name an error is printed under.
tbs_status_t cfs_parse_text(const char* text, std::size_t len, const char* name,
                            const tbs_uuid_t* view_uuid, cfs_spec_h* spec, cfs_error_t* err);

// Writes the compiled form to pname: under a temporary name beside it,
// forced, then renamed into place; nothing is left under either name on
// failure but what was there before.
tbs_status_t cfs_save_compiled(cfs_spec_h spec, const char* pname);
// Reads a compiled file back; a damaged, truncated or foreign file is
// refused with its reason printed.  On failure *spec is null.
tbs_status_t cfs_load_compiled(const char* pname, cfs_spec_h* spec);

// Every rule in order.
tbs_status_t cfs_next_rule(cfs_spec_h spec, cfs_cursor_h* cursor, const cfs_rule_t** rule);
// The load rules in order.
tbs_status_t cfs_next_scope_rule(cfs_spec_h spec, cfs_cursor_h* cursor, const cfs_rule_t** rule);
// Closes and nulls the cursor (a null cursor is ignored).
void cfs_cursor_close(cfs_cursor_h* cursor);
// Frees and nulls the specification (a null one is ignored).
void cfs_free(cfs_spec_h* spec);

// The view the specification was compiled for; the number of its rules.
const tbs_uuid_t* cfs_view_uuid(cfs_spec_h spec);
std::int32_t cfs_rule_count(cfs_spec_h spec);

// 1 when an element pattern matches a pathname of the view (both relative
// to the view root; a leading "/" is ignored): a pattern without "/"
// matches the last component at any depth, any other the whole pathname;
// "*" "?" "[...]" within a component and "..." as a component for any
// number of levels.  0 otherwise, also for an invalid pattern or a
// pathname longer than CFS_PNAME_MAX.
int cfs_pattern_match(const char* pattern, const char* pname);
// The rule that selects the element's version: the first element rule
// whose pattern matches, else the default rule, else null (also for a
// pathname longer than CFS_PNAME_MAX).
const cfs_rule_t* cfs_select_rule(cfs_spec_h spec, const char* pname);
