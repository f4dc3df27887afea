// What the process-definition store and the rule search share.  Internal
// to the process module.
#pragma once

#include <vector>

#include "base/core/engine_call.h"
#include "strings/str/str.h"
#include "tbs/types.h"
#include "tbs/xdr_procdef.h"

struct db_handle;

namespace db::proc {

// Makes the definition record with the uuid current; false when none has it.
template <class S>
bool find_def(db::eng& e, const tbs_uuid_t* uuid);
// A stored principal list (roles marked with the role member bit).
template <class S>
std::vector<tbs_dbid_t> read_principals(db_handle* h, db_strid_t id);
// The listed states of a rule record.
template <class S>
std::vector<tbs_dbid_t> read_states(db_handle* h, const typename S::rule::record& r);

}  // namespace db::proc
