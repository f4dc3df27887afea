// The caller's user object: a default answering 1001 until the access
// checks map callers to users.
#include "qib/acc.h"
#include "qib/unavailable.h"

tbs_status_t acc_caller_user(qibinfo*, tbs_dbid_t* user) {
    if (user != nullptr) *user = 0;
    return qib_unavailable("qib/acc", "acc_caller_user", __FILE__, __LINE__);
}
