// What the access checks' own files share.
#pragma once

#include "ks/credutl_cred.h"

namespace acc_internal {

// Whether the credentials are a nobody caller's (AUTH_NONE, credentials
// that could not be cracked, a nobody or don't-care user): such a caller
// is in no class and owns nothing.
bool caller_is_nobody(const credutl_whole_credentials_t* creds);

}  // namespace acc_internal
