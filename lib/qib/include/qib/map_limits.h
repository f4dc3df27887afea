// Caps of the handle layer that bound what a client's calls can make it
// hold: they are the repository layer's caps (QIB_CACHE_MAX_ENTRIES).
#pragma once

#include "qib/limits.h"
