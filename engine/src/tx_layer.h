// The calls the files layer makes into the transaction and lock layer
// (tasks, overflow file, activity file, journal, lock-manager client,
// recovery, key list).  That layer is built; this header only gathers its
// headers for the files layer's sources.
#pragma once

#include "engine/lock.h"
#include "engine/trans.h"
#include "lm.h"
#include "lmc.h"
#include "lock_task.h"
#include "overflow.h"
#include "recover.h"
#include "taf.h"
#include "task.h"
#include "tjf.h"
#include "tx_state.h"
