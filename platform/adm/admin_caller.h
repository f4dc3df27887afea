// Who the stand-in administration server takes a caller to be.
#pragma once

#include <cstdint>

#include "ks/rpc_svc.h"

// Whether a caller with the uid its credentials name, on a transport whose
// peer the kernel reported so (peer_status, one of the KS_PEER_ values, and
// peer_uid with KS_PEER_KNOWN), is root here.  Only a caller of this host
// whose socket the kernel says is root's is: an AUTH_UNIX claim of uid 0
// from another host (or one the kernel could not check) proves nothing.
inline bool admin_caller_is_root(int peer_status, std::int32_t peer_uid, std::int32_t uid) {
    return uid == 0 && peer_status == KS_PEER_KNOWN && peer_uid == 0;
}
