// The credential body of an AUTH_UNIX authentication, decoded for a test.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ks/rpc_msg.h"

namespace auth_body {

// Turns the encoded credential of an AUTH back into plain values a test can compare. body_of
// refuses a null or differently flavored AUTH, decodes the body, and copies name and groups into
// unix_cred before xdr_free releases the decoder's storage.
struct unix_cred {
    std::string machine;
    std::uint32_t uid = 0, gid = 0;
    std::vector<std::uint32_t> groups;
};

inline bool body_of(AUTH* auth, unix_cred* out) {
    if (auth == nullptr || auth->ah_cred.oa_flavor != AUTH_UNIX) return false;
    XDR x;
    xdrmem_create(&x, auth->ah_cred.oa_base, auth->ah_cred.oa_length, XDR_DECODE);
    struct authunix_parms p {};
    if (!xdr_ks_authunix_parms(&x, &p)) return false;
    out->machine = p.aup_machname;
    out->uid = p.aup_uid;
    out->gid = p.aup_gid;
    out->groups.assign(p.aup_gids, p.aup_gids + p.aup_len);
    xdr_free(ks_xdrproc(xdr_ks_authunix_parms), reinterpret_cast<char*>(&p));
    return true;
}

}  // namespace auth_body
