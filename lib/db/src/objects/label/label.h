// Labels: a label type attached to a version.  One label record per
// attachment places the type on the version's element and branch (a label
// type is on at most one version of a branch) and gives it an order key
// among the labels of the version: each new label of a version gets a key
// below the others, so the newest comes first.
#pragma once

#include <cstdint>

#include "base/core/schema.h"
#include "tbs/types.h"

struct db_handle;
struct db_cursor;

DB_DECLARE_BUILDS(void, db__label_apply_label,
                  (db_handle * h, tbs_dbid_t label_type, tbs_dbid_t version))
// Removes the label type from the version's branch.
DB_DECLARE_BUILDS(void, db__label_remove_label,
                  (db_handle * h, tbs_dbid_t label_type, tbs_dbid_t version))
// The label types on a version in order-key order.
DB_DECLARE_BUILDS(void, db__label_next_ver_labels,
                  (db_handle * h, tbs_dbid_t version, db_cursor** cursor, int n, tbs_dbid_t* out,
                   int* count))
// The versions carrying a label type: in the whole qib (restriction 0), on
// one element (an element's dbid) or on one branch (a branch's dbid),
// checked-out versions left out when skip_checked_out is set.
DB_DECLARE_BUILDS(void, db__label_next_vers,
                  (db_handle * h, tbs_dbid_t label_type, tbs_dbid_t restriction,
                   int skip_checked_out, db_cursor** cursor, int n, tbs_dbid_t* out, int* count))
// Every (version, label type) pair of an element.
DB_DECLARE_BUILDS(void, db__label_next_elem_vers,
                  (db_handle * h, tbs_dbid_t elem, db_cursor** cursor, int n, tbs_dbid_t* versions,
                   tbs_dbid_t* label_types, int* count))
// Removes every label of the label type.
DB_DECLARE_BUILDS(void, db__label_delete_obj, (db_handle * h, tbs_dbid_t label_type))
