// Per-thread buffers of the string utilities, kept in the string utilities'
// field of the base-runtime scratch block and allocated at first use from the
// block's storage area.  Each result handed out in one of them stays valid
// until the same thread calls the same operation again.
#pragma once

#include <cstring>

#include "ks/pfm.h"
#include "ks/stg.h"
#include "ks/zephthread.h"

namespace strutl_tls {

struct block {
    char* token_pos;       // strutl_tokenize: where the next token starts
    char u32_buf[33];      // strutl_u32tostr
    char flags_buf[1024];  // strutl_flags_to_str
    char mb_char_buf[6];   // strutl_mb_char_from_str: one character and a null
};

// The calling thread's block, zero-filled at first use.
inline block& get() {
    ks_tls* t = ks_tls_get();
    if (t->strutl_bufs == nullptr) {
        void* b = stg_alloc_nr(t->area, sizeof(block));
        if (b == nullptr) PFM_PANIC();
        std::memset(b, 0, sizeof(block));
        t->strutl_bufs = b;
    }
    return *static_cast<block*>(t->strutl_bufs);
}

}  // namespace strutl_tls
