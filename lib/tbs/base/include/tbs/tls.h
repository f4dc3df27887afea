// Per-thread storage of the common-types library.
//
// The texts that tbs_ functions return (a status text, an identity-kind
// text) live in buffers of the calling thread's own block, so callers in
// different threads never share a result buffer.  The block and every
// buffer made from its area go when the thread ends.
#pragma once

#include <cstdint>

#include "ks/stg.h"

struct tbs_tls {
    stg_area area;      // the block's storage area; keep first
    char* id_kind_buf;  // identity-kind text (100 bytes), ACL text forms
    char* status_buf;   // status text (512 bytes), tbs_strerror
};

inline constexpr std::uint32_t TBS_TLS_ID_KIND_BUF_SIZE = 100;
inline constexpr std::uint32_t TBS_TLS_STATUS_BUF_SIZE = 512;

// The calling thread's block, made on first use; a failure to make it is a
// panic.
tbs_tls* tbs_tls_get();
// 1 once any thread's block was made, else 0.
int tbs_initialized();
