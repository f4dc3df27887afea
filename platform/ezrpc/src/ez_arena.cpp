// The result arena: buffers carved from chunks, all released together.

#include "ezrpc/ez_arena.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

// Hands out buffers by moving an offset through the newest chunk and takes them all back at once.
// ez_mallocM adds a chunk when the head lacks room and notes the release routines that have to
// run; ez_freeM runs those and keeps at most one chunk. All calls share the_arena.
int ez_isprocessing = 0;
int ez_shutdown = 0;

namespace {

constexpr std::size_t chunk_size = 16 * 1024;
constexpr std::size_t align = alignof(std::max_align_t);

struct chunk {
    chunk* next;
    std::size_t size;  // bytes after the header
    std::size_t used;
};
// Rounded up so that the first buffer starts aligned: with align 16 and a chunk of 24 bytes the
// header takes 32.
constexpr std::size_t header = (sizeof(chunk) + align - 1) / align * align;

struct pending {
    void* buffer;
    ez_release_fn release;
};

struct arena {
    chunk* head = nullptr;  // newest first; the last one is kept
    std::size_t bytes = 0;
    std::vector<pending> releases;
};
arena the_arena;

char* body(chunk* c) {
    return reinterpret_cast<char*>(c) + header;
}

chunk* new_chunk(std::size_t size) {
    void* p = std::malloc(header + size);
    if (p == nullptr) return nullptr;
    auto* c = static_cast<chunk*>(p);
    c->next = nullptr;
    c->size = size;
    c->used = 0;
    the_arena.bytes += header + size;
    return c;
}

}  // namespace

void ez_free(void*) {}

void* ez_mallocM(std::size_t size, ez_release_fn release) {
    if (size == 0) size = 1;
    const std::size_t need = (size + align - 1) / align * align;
    // Rounding up a size near the maximum wraps round to a small number, which is refused here.
    if (need < size) return nullptr;
    arena& a = the_arena;
    if (a.head == nullptr || a.head->size - a.head->used < need) {
        chunk* c = new_chunk(need > chunk_size ? need : chunk_size);
        if (c == nullptr) return nullptr;
        c->next = a.head;
        a.head = c;
    }
    if (release != nullptr && release != ez_free) {
        try {
            // Recorded before any space is taken, so a failed push_back leaves used as it was; the
            // address is filled in below.
            a.releases.push_back({nullptr, release});
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    char* p = body(a.head) + a.head->used;
    a.head->used += need;
    std::memset(p, 0, size);
    if (release != nullptr && release != ez_free) a.releases.back().buffer = p;
    return p;
}

void ez_freeM() {
    arena& a = the_arena;
    for (auto it = a.releases.rbegin(); it != a.releases.rend(); ++it) it->release(it->buffer);
    a.releases.clear();
    // Keep the oldest chunk for the next request; free the others.
    while (a.head != nullptr && a.head->next != nullptr) {
        chunk* next = a.head->next;
        a.bytes -= header + a.head->size;
        std::free(a.head);
        a.head = next;
    }
    if (a.head != nullptr) {
        // A first buffer above 16 KiB made an oversized chunk; keeping it would tie that memory up
        // between requests.
        if (a.head->size > chunk_size) {
            a.bytes -= header + a.head->size;
            std::free(a.head);
            a.head = nullptr;
        } else {
            a.head->used = 0;
        }
    }
}

void ez_freeAM(int) {}

std::size_t ez_arena_bytes() {
    return the_arena.bytes;
}
