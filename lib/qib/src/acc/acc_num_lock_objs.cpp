// The lock-object list's count, a default until the lock checks own it.
#include "acc/acc_pending.h"

int acc_num_lock_objs = 0;
