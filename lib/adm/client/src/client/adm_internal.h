// What the modules of the administration client share.
#pragma once

#include "adm/adm_client.h"
#include "brenx/brenx_handle.h"

namespace adm_detail {

// A broker handle released at the end of its scope, a raise included.
struct broker_ref {
    brenx_handle* h = nullptr;
    broker_ref() = default;
    broker_ref(const broker_ref&) = delete;
    broker_ref& operator=(const broker_ref&) = delete;
    ~broker_ref() {
        if (h != nullptr) brenx_free_handle(h);
    }
};

// A TCP client for the first of the handle's addresses that accepts the
// connection (each tried with a socket of the runtime's own); null when
// none does.
CLIENT* connect_first(admin_rpc_handle_s* h);

}  // namespace adm_detail
