// What the utl module's sources share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qib/handle.h"

// Formats the text of the utl table with that index and the arguments into
// the buffer, cut to its size (nothing for a null or empty buffer).
void utl_format(char* buf, std::size_t size, int index, ...);

// The qib's feature level as the handle keeps it (the handle layer's getter).
tbs_status_t map_get_feature_level(qibinfo* qibh, std::int32_t* level);
