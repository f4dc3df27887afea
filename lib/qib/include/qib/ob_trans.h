// An operation run while a transaction is open on each of several qibs,
// then every transaction committed, or, when anything fails, those not yet
// committed aborted; a write run that ends with some qibs committed and
// others aborted is reported as an inconsistency.  The one operation of the
// library that holds transactions on several qibs at once.
#pragma once

#include "qib/handle.h"
#include "tbs/types.h"

// The operation: the word given to ob_trans in, a status out.
using ob_trans_op_t = tbs_status_t (*)(void* word);

// n handles (n may be 0); update: 0 read, else write intent.  0 when the
// operation answered 0 and every transaction committed; otherwise the first
// failing status or the operation's own.  A raise passes on to the caller
// after the clean-up, with the handles' update-transaction counters reset
// to 0.
tbs_status_t ob_trans(qibinfo* const* qibhs, int n, int update, ob_trans_op_t op, void* word);
