/*
 * Gives each thread its own block for system user and group entries, so look-ups in different
 * threads do not overwrite each other. The first use in the process makes the key, and the first
 * use in a thread makes its block. The four look-ups fill that block, and a destructor releases it
 * when the thread ends.
 */
#include "credmap_tls.h"

#include <pthread.h>

#include "ks/pfm.h"
#include "ks/stg.h"
#include "ks/sysutl_user.h"
#include "ks/zephthread.h"

namespace {

pthread_once_t tls_once = PTHREAD_ONCE_INIT;
pthread_key_t tls_key;
int tls_made = 0;

void release_entries(credmap_tls_t* t) {
    stg_free(t->pw_buf);
    t->pw_buf = nullptr;
    stg_free(t->gr_buf);
    t->gr_buf = nullptr;
}

void thread_ends(void* block) {
    // The entry strings go first, because the pointers to them lie in the block freed next.
    release_entries(static_cast<credmap_tls_t*>(block));
    zephthread_free_tls(block);
}

void make_key() {
    if (zephthread_key_create(&tls_key, thread_ends) != 0) pfm_panic("tls_impl", 140);
}

}  // namespace

credmap_tls_t* credmap_tls_get() {
    zephthread_once(&tls_once, make_key);
    void* block = zephthread_get_tls(tls_key);
    if (block != nullptr) return static_cast<credmap_tls_t*>(block);
    block = zephthread_alloc_tls(sizeof(credmap_tls_t));
    if (block == nullptr || zephthread_set_tls(tls_key, block) != 0) pfm_panic("tls_impl", 140);
    // Set for the whole process once any thread has a block, so credmap_initialized says nothing
    // about the calling thread.
    __atomic_store_n(&tls_made, 1, __ATOMIC_RELEASE);
    return static_cast<credmap_tls_t*>(block);
}

int credmap_initialized() {
    return __atomic_load_n(&tls_made, __ATOMIC_ACQUIRE);
}

namespace credmap_impl {

namespace {

// One reentrant system look-up into the thread's record, the strings of the
// last one released first.
template <class Entry, class Key, class Lookup>
Entry* look_up(Entry* record, char** buf, Key key, Lookup lookup) {
    // Name and id look-ups share one buffer per kind, so getpwuid also ends the life of getpwnam's
    // last result. The pointer is cleared so that a look-up that stores no new buffer cannot lead
    // to a second free.
    stg_free(*buf);
    *buf = nullptr;
    Entry* result = nullptr;
    return lookup(key, record, buf, &result) == 0 ? result : nullptr;
}

}  // namespace

struct passwd* getpwnam(const char* name) {
    credmap_tls_t* t = credmap_tls_get();
    return look_up(&t->pw, &t->pw_buf, name, sysutl_getpwnam_r);
}

struct passwd* getpwuid(std::int32_t uid) {
    credmap_tls_t* t = credmap_tls_get();
    return look_up(&t->pw, &t->pw_buf, static_cast<uid_t>(uid), sysutl_getpwuid_r);
}

struct group* getgrnam(const char* name) {
    credmap_tls_t* t = credmap_tls_get();
    return look_up(&t->gr, &t->gr_buf, name, sysutl_getgrnam_r);
}

struct group* getgrgid(std::int32_t gid) {
    credmap_tls_t* t = credmap_tls_get();
    return look_up(&t->gr, &t->gr_buf, static_cast<gid_t>(gid), sysutl_getgrgid_r);
}

}  // namespace credmap_impl
