// Entry points of the engine that exist for its tests only.  Product code
// never calls or sets them.
#pragma once

// Commit sequence steps as numbered by trend (1..17).  A test may install a
// hook that is called on entry to each step (and with 100 + n inside the
// replay of an overflow file, n = 1..5); the hook may kill the process.
using trend_hook_fn = void (*)(int step);
extern trend_hook_fn trend_test_hook;
