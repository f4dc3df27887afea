// The count of the process-wide lock-object list, which the operation
// checks set to 0 before they collect; kept here until the lock checks that
// own the list land.
#include "qib/acc.h"

int acc_num_lock_objs = 0;
