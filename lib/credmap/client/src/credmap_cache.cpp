// The caches of the credential-mapping client, their set-up and their dump.
#include "credmap_cache.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "brenx/brenx_service.h"
#include "ks/envutl.h"
#include "ks/hash.h"
#include "ks/mbutl.h"
#include "ks/pfm.h"
#include "ks/pfm_signal.h"

namespace credmap_impl {

namespace {

// Remembers what credential-mapping servers answered, in hash tables with fixed-length keys and
// data. A caller turns a host name into a host_key once; the host, sid and id functions then build
// the full key on the stack, take credmap_mutex and go through lookup or enter, which copy plain
// bytes. The table pointers are the shared state: while they are null a look-up misses and an
// entry is dropped without a word, so credmap_setup has to come first. The dump runs that set-up
// itself and can also be hung on the process exit.
constexpr std::uint32_t SID_KEY_SIZE = CREDMAP_HOST_KEY_SIZE + CREDUTL_SID_SIZE;  // 100
constexpr std::uint32_t ID_KEY_SIZE = CREDMAP_HOST_KEY_SIZE + 2 + 4 + 4;          // 76
// 66 + 2 = 68, a multiple of four; the id fills bytes 68 to 71 and the is-group byte is at 72.
constexpr std::size_t ID_OFFSET = CREDMAP_HOST_KEY_SIZE + 2;
constexpr std::uint32_t HOST_DATA_SIZE = 8;
constexpr std::uint32_t ID_DATA_SIZE = 8;

hash_table* cmaphost_ht_h = nullptr;
hash_table* cmapsidltor_ht_h = nullptr;
hash_table* cmapsidrtol_ht_h = nullptr;
hash_table* cmaplsidtorid_ht_h = nullptr;
hash_table* cmapridtolsid_ht_h = nullptr;
pfm_exit_routine_t replaced_exit = nullptr;

using guard = brenx_mutex_guard;

// Works on every key layout here, since each begins with the host name. The cast to signed char
// gives bytes above 127 the same hash whether plain char is signed or not. For "ab": 97 after the
// first byte, then 97 + (12416 ^ 98) = 97 + 12514 = 12611.
std::uint32_t host_hash(const void* key) {
    const auto* p = static_cast<const char*>(key);
    std::uint32_t h = 0;
    for (int i = 0; i < CREDMAP_HOST_KEY_SIZE && p[i] != '\0'; ++i)
        h = h + ((h << 7) ^ static_cast<std::uint32_t>(
                                static_cast<std::int32_t>(static_cast<signed char>(p[i]))));
    return h;
}

// strcoll needs terminated strings; make_host_key guarantees this by leaving at least one zero
// byte in the 66.
bool same_host(const void* a, const void* b) {
    return std::strcoll(static_cast<const char*>(a), static_cast<const char*>(b)) == 0;
}

std::uint32_t sid_key_hash(const void* key) {
    return host_hash(key) +
           credutl_sid_hash_fn(static_cast<const char*>(key) + CREDMAP_HOST_KEY_SIZE);
}

int sid_key_cmp(const void* stored, const void* probe) {
    return same_host(stored, probe) &&
           credutl_sid_keycmp_fn(static_cast<const char*>(stored) + CREDMAP_HOST_KEY_SIZE,
                                 static_cast<const char*>(probe) + CREDMAP_HOST_KEY_SIZE);
}

int host_key_cmp(const void* stored, const void* probe) {
    return same_host(stored, probe) ? 1 : 0;
}

// The is-group byte stays out of the hash, so a uid and a gid of the same number on one host hash
// alike and only id_key_cmp tells them apart.
std::uint32_t id_key_hash(const void* key) {
    std::int32_t id = 0;
    std::memcpy(&id, static_cast<const char*>(key) + ID_OFFSET, sizeof id);
    return host_hash(key) + static_cast<std::uint32_t>(id);
}

// Five bytes are the four of the id and the is-group byte after it; the padding behind them is not
// compared.
int id_key_cmp(const void* stored, const void* probe) {
    return same_host(stored, probe) &&
           std::memcmp(static_cast<const char*>(stored) + ID_OFFSET,
                       static_cast<const char*>(probe) + ID_OFFSET, 5) == 0;
}

struct sid_key {
    char bytes[SID_KEY_SIZE];
    sid_key(const host_key& h, const credutl_sid_t& s) {
        std::memcpy(bytes, h.bytes, CREDMAP_HOST_KEY_SIZE);
        std::memcpy(bytes + CREDMAP_HOST_KEY_SIZE, &s, CREDUTL_SID_SIZE);
    }
};

hash_table* sid_table(table_id t) {
    return t == SID_LTOR ? cmapsidltor_ht_h : cmapsidrtol_ht_h;
}

// The caller holds credmap_mutex, because cell points into the table itself. The assertion keeps a
// record larger than the table's data slot from running over what follows it.
void enter(hash_table* t, const void* key, const void* data, std::size_t size) {
    if (t == nullptr) return;
    void* cell = nullptr;
    hash_flen_enter(t, key, nullptr, &cell);
    PFM_ASSERT(size <= t->data_bytes);
    std::memcpy(cell, data, size);
}

// On a miss data is left untouched, so callers must test the result before reading it. The caller
// holds credmap_mutex until the copy is done.
bool lookup(hash_table* t, const void* key, void* data, std::size_t size) {
    if (t == nullptr) return false;
    void* cell = nullptr;
    if (hash_flen_lookup(t, key, nullptr, &cell) != 1) return false;
    std::memcpy(data, cell, size);
    return true;
}

// ---- The dump ---------------------------------------------------------------------------

const char* sid_text(const void* sid, char* buf) {
    // Copying into a local record avoids relying on the alignment of sid bytes that sit inside a
    // key, at offset 66.
    credutl_sid_t s;
    std::memcpy(&s, sid, sizeof s);
    return credutl_sid_to_str(&s, buf);
}

// Calls line with the raw key and data bytes of each entry. A null table prints as empty. The
// caller holds credmap_mutex for the whole scan.
template <class Line>
void dump_table(const char* title, hash_table* t, Line line) {
    std::printf("%s\n", title);
    hash_scan* cursor = nullptr;
    const void* key = nullptr;
    void* data = nullptr;
    int n = 0;
    while (t != nullptr && hash_flen_next(t, &cursor, &key, &data) == 1) {
        line(static_cast<const char*>(key), static_cast<const char*>(data));
        ++n;
    }
    if (n == 0) std::printf("    Empty\n");
    std::printf("\n");
}

void dump_at_exit(int status) {
    credmap_dump_cache();
    if (replaced_exit != nullptr) replaced_exit(status);
}

}  // namespace

// A name of 65 bytes still fits with its terminator; one of 66 is refused rather than cut, as two
// long names could otherwise share a key. On false the key is not written.
bool make_host_key(const char* host, host_key* key) {
    if (host == nullptr || std::strlen(host) > CREDMAP_HOST_KEY_SIZE - 1) return false;
    std::memset(key->bytes, 0, sizeof key->bytes);
    strutl_cvt_case_string(host, 0, sizeof key->bytes, key->bytes);
    return true;
}

bool host_lookup(const host_key& key, host_value* value) {
    guard g(&credmap_mutex);
    unsigned char data[HOST_DATA_SIZE];
    if (!lookup(cmaphost_ht_h, key.bytes, data, sizeof data)) return false;
    value->flags = data[0];
    std::memcpy(&value->time, data + 4, 4);
    return true;
}

// The record is finished before the mutex is taken, so the lock covers only the table access.
void host_enter(const host_key& key, std::uint8_t flags) {
    unsigned char data[HOST_DATA_SIZE] = {flags, 0, 0, 0};
    const std::int32_t now = static_cast<std::int32_t>(std::time(nullptr));
    std::memcpy(data + 4, &now, 4);
    guard g(&credmap_mutex);
    enter(cmaphost_ht_h, key.bytes, data, sizeof data);
}

bool sid_lookup(table_id t, const host_key& key, const credutl_sid_t& sid, credutl_sid_t* value) {
    const sid_key k(key, sid);
    guard g(&credmap_mutex);
    return lookup(sid_table(t), k.bytes, value, sizeof *value);
}

void sid_enter(table_id t, const host_key& key, const credutl_sid_t& sid,
               const credutl_sid_t& value) {
    // Nobody and don't-care sids are skipped without a status, so a later sid_lookup for one
    // misses.
    if (sid.type < CREDUTL_SID_TYPE_UNIX) return;
    const sid_key k(key, sid);
    guard g(&credmap_mutex);
    enter(sid_table(t), k.bytes, &value, sizeof value);
}

bool id_lookup(const host_key& key, const credutl_sid_t& sid, id_value* value) {
    const sid_key k(key, sid);
    unsigned char data[ID_DATA_SIZE];
    {
        // The inner block frees the mutex as soon as the bytes are in the local buffer; decoding
        // them needs no lock.
        guard g(&credmap_mutex);
        if (!lookup(cmaplsidtorid_ht_h, k.bytes, data, sizeof data)) return false;
    }
    std::memcpy(&value->id, data, 4);
    value->is_group = data[4];
    return true;
}

void id_enter(const host_key& key, const credutl_sid_t& sid, id_value value) {
    if (sid.type < CREDUTL_SID_TYPE_UNIX) return;
    const sid_key k(key, sid);
    // Zeroing first gives the three padding bytes a defined value. Gid 501, for example, is stored
    // as 501 in bytes 0 to 3, 1 in byte 4 and zeros after it.
    unsigned char data[ID_DATA_SIZE] = {};
    std::memcpy(data, &value.id, 4);
    data[4] = value.is_group;
    guard g(&credmap_mutex);
    enter(cmaplsidtorid_ht_h, k.bytes, data, sizeof data);
}

}  // namespace credmap_impl

using namespace credmap_impl;

void credmap_setup() {
    brenx_mutex_guard g(&credmap_mutex);
    // The host table stands for all the tables: tested and made under the mutex, they are created
    // together by whichever thread comes first. A table added here also belongs in the list of
    // credmap_reset_caches_for_test.
    if (cmaphost_ht_h != nullptr) return;
    cmaphost_ht_h = hash_flen_create_with_fns(CREDMAP_HOST_CACHE_SIZE, HOST_DATA_SIZE, 1,
                                              CREDMAP_HOST_KEY_SIZE, host_hash, host_key_cmp);
    cmapsidltor_ht_h = hash_flen_create_with_fns(CREDMAP_SID_CACHE_SIZE, CREDUTL_SID_SIZE, 1,
                                                 SID_KEY_SIZE, sid_key_hash, sid_key_cmp);
    cmapsidrtol_ht_h = hash_flen_create_with_fns(CREDMAP_SID_CACHE_SIZE, CREDUTL_SID_SIZE, 1,
                                                 SID_KEY_SIZE, sid_key_hash, sid_key_cmp);
    // Shares the sid key functions with the two sid tables because its key has the same 100-byte
    // layout; only the data differs.
    cmaplsidtorid_ht_h = hash_flen_create_with_fns(CREDMAP_SID_CACHE_SIZE, ID_DATA_SIZE, 1,
                                                   SID_KEY_SIZE, sid_key_hash, sid_key_cmp);
    cmapridtolsid_ht_h = hash_flen_create_with_fns(CREDMAP_SID_CACHE_SIZE, CREDUTL_SID_SIZE, 1,
                                                   ID_KEY_SIZE, id_key_hash, id_key_cmp);
    char value[8];
    // The variable is read only when this call makes the tables, so a change made afterwards goes
    // unnoticed while they exist.
    if (getenv_safe("CORVANDEL_CREDMAP_DUMP", value, sizeof value, nullptr) != nullptr &&
        value[0] != '\0')
        replaced_exit = pfm_set_exit(dump_at_exit);
}

void credmap_dump_cache() {
    // Has to precede the guard, since credmap_setup takes credmap_mutex itself.
    credmap_setup();
    brenx_mutex_guard g(&credmap_mutex);
    // Two buffers, because a sid pair is printed by one call that needs both texts at once.
    char a[CREDUTL_SID_STR_SIZE], b[CREDUTL_SID_STR_SIZE];
    std::printf(
        "\n----------------------- Credmap Table Dump ------------------------------------\n");
    dump_table("Same domain", cmaphost_ht_h, [](const char* key, const char* data) {
        std::int32_t t = 0;
        std::memcpy(&t, data + 4, 4);
        const unsigned flags = static_cast<unsigned char>(data[0]);
        // Flags of 1 print "is NT and is NOT in my domain", flags of 2 "is NOT NT and is in my
        // domain".
        std::printf("    %s is %sNT and is %sin my domain (0x%08x)\n", key,
                    (flags & CREDMAP_HOST_WINDOWS) != 0 ? "" : "NOT ",
                    (flags & CREDMAP_HOST_IN_DOMAIN) != 0 ? "" : "NOT ", static_cast<unsigned>(t));
    });
    // The host name is printed beside the remote sid: after the arrow when the key holds the local
    // sid, before it when the key holds the remote one.
    const auto sid_pairs = [&](const char* title, hash_table* t, bool local_key) {
        dump_table(title, t, [&](const char* key, const char* data) {
            const char* ks = sid_text(key + CREDMAP_HOST_KEY_SIZE, a);
            const char* vs = sid_text(data, b);
            if (local_key)
                std::printf("    %s -> %s:%s\n", ks, key, vs);
            else
                std::printf("    %s:%s -> %s\n", key, ks, vs);
        });
    };
    sid_pairs("Credmap SID loc->rmt", cmapsidltor_ht_h, true);
    sid_pairs("Credmap SID rmt->loc", cmapsidrtol_ht_h, false);
    dump_table("Credmap l SID->Posix", cmaplsidtorid_ht_h, [&](const char* key, const char* data) {
        std::int32_t id = 0;
        std::memcpy(&id, data, 4);
        std::printf("    %s -> %s:%s-%d (0x%x)\n", sid_text(key + CREDMAP_HOST_KEY_SIZE, a), key,
                    data[4] != 0 ? "GID" : "UID", static_cast<int>(id), static_cast<unsigned>(id));
    });
    dump_table("Credmap r Posix->SID", cmapridtolsid_ht_h, [&](const char* key, const char* data) {
        std::int32_t id = 0;
        // Here the id is part of the key, not of the data as in the table before, so it is read at
        // offset 68.
        std::memcpy(&id, key + ID_OFFSET, 4);
        std::printf("    %s:%s-%d (0x%x) -> %s\n", key, key[ID_OFFSET + 4] != 0 ? "GID" : "UID",
                    static_cast<int>(id), static_cast<unsigned>(id), sid_text(data, a));
    });
    std::fflush(stdout);
}

// Passes the address of each pointer, as credmap_setup makes new tables only once the host table's
// pointer is null again.
void credmap_reset_caches_for_test() {
    brenx_mutex_guard g(&credmap_mutex);
    for (hash_table** t : {&cmaphost_ht_h, &cmapsidltor_ht_h, &cmapsidrtol_ht_h,
                           &cmaplsidtorid_ht_h, &cmapridtolsid_ht_h})
        hash_delete_ht(t);
}
