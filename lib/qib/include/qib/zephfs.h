// The file-transfer client as the handle layer uses it: the platform's
// client library.
#pragma once

#include "zephfs/zephfs.h"
