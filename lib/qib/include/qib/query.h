// Version-selection queries as the object-information operations use them:
// the split of a version id string into branch path and leaf, the parse of
// a "{query}" leaf and its evaluation against an element.
#pragma once

#include "ks/stg.h"
#include "qib/handle.h"
#include "tbs/types.h"

struct query_pinfo;

// Query target kinds.
inline constexpr int QUERY_QKIND_ELEM = 1;
inline constexpr int QUERY_QKIND_BRANCHES = 2;
inline constexpr int QUERY_QKIND_VERSIONS = 3;
inline constexpr int QUERY_QKIND_ONE_VERSION = 4;

// Splits at the last "/" outside quotes and braces: the branch path (less
// the run of slashes before the leaf, but at least its first character)
// and the leaf; 1084 after "String buffer too small." when a part does not
// fit its buffer.
tbs_status_t query_strip_query(const char* idstr, int branch_size, char* branch, int leaf_size,
                               char* leaf);
// A parse record for the text; 1001 after "Invalid query: "%s"" when the
// text is no query.
tbs_status_t query_parse(const char* text, query_pinfo** pinfo);
// The objects of the element that the query selects, of the target kind,
// at most max (-1: no limit), in an array allocated in the area.
tbs_status_t query_eval(query_pinfo* pinfo, qibinfo* qibh, tbs_dbid_t elem, tbs_dbid_t start,
                        int qkind, int max, stg_area area, tbs_dbid_t** result, int* count);
// Frees the record and clears *pinfo.
tbs_status_t query_free(query_pinfo** pinfo);

struct query_op_cursor;
// The operators one per call, sorted by usage text with the locale's
// collation: name and usage text.  A null *cursor starts; the call after
// the last frees the cursor, clears *cursor and leaves the outputs alone.
tbs_status_t query_next_op(query_op_cursor** cursor, const char** name, const char** usage);
