// Per-thread block of the common-types library.
#include <pthread.h>

#include <atomic>

#include "ks/pfm.h"
#include "ks/zephthread.h"
#include "tbs/tls.h"

namespace {

pthread_once_t tbs_tls_once = PTHREAD_ONCE_INIT;
pthread_key_t tbs_tls_key;
bool tbs_tls_key_made = false;
std::atomic<int> tbs_tls_made{0};

// Destructors of the library's own per-thread data, run before the block
// goes; the list is empty, since every buffer of the block comes from its
// area, which goes with it.
using tbs_tls_dtor_t = void (*)(tbs_tls* block);
const tbs_tls_dtor_t tbs_tls_dtors[] = {nullptr};

void tbs_tls_thread_destructor(void* value) {
    auto* block = static_cast<tbs_tls*>(value);
    for (const tbs_tls_dtor_t* d = tbs_tls_dtors; *d != nullptr; ++d) (*d)(block);
    zephthread_free_tls(block);
}

void tbs_tls_init_tls_key() {
    if (tbs_tls_key_made) return;
    if (zephthread_key_create(&tbs_tls_key, tbs_tls_thread_destructor) == 0) {
        tbs_tls_key_made = true;
    }
}

// The source name and line that a failure to make the block reports.
[[noreturn]] void tls_panic() {
    pfm_panic("tls_impl", 140);
}

}  // namespace

tbs_tls* tbs_tls_get() {
    zephthread_once(&tbs_tls_once, tbs_tls_init_tls_key);
    if (!tbs_tls_key_made) tls_panic();
    if (auto* block = static_cast<tbs_tls*>(zephthread_get_tls(tbs_tls_key))) return block;
    auto* block = static_cast<tbs_tls*>(zephthread_alloc_tls(sizeof(tbs_tls)));
    if (block == nullptr) tls_panic();
    if (zephthread_set_tls(tbs_tls_key, block) != 0) {
        zephthread_free_tls(block);
        tls_panic();
    }
    tbs_tls_made.store(1, std::memory_order_relaxed);
    return block;
}

int tbs_initialized() {
    return tbs_tls_made.load(std::memory_order_relaxed);
}
