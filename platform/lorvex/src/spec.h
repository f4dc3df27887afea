// The view's configuration specification as the view server keeps it.
#pragma once

#include <cstdint>

#include "ks/rpc_svc.h"

namespace lorvex {

// Reload (30, 84), fetch (94) and store (95); false for another procedure.
bool serve_spec(std::uint32_t proc, ks_svcxprt* xprt);

}  // namespace lorvex
