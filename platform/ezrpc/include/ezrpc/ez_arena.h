// The RPC toolkit's per-request result arena and its process flags.
//
// A server stub takes the buffers of its result record from the arena of
// the request being served; they stay valid until the dispatcher has sent
// the reply and releases them all at once (ez_freeM, then ez_freeAM with
// the procedure number).  A buffer is zero-filled and aligned for any
// scalar.  Its release routine runs on it at ez_freeM: ez_free for a buffer
// that needs nothing but its memory back, another routine for one whose
// contents hold something more (the memory itself always goes with the
// arena, so such a routine must not free the buffer).
//
// The arena keeps its first chunk between requests, so a request whose
// buffers fit in it allocates nothing.  One thread (the one serving
// requests) uses it; nothing is locked.
#pragma once

#include <cstddef>

using ez_release_fn = void (*)(void*);

// The release routine of plain buffers.
void ez_free(void* buffer);

// A zero-filled buffer of size bytes (size 0 gives a valid one-byte
// buffer); null only when memory is exhausted.
void* ez_mallocM(std::size_t size, ez_release_fn release);
// Runs the release routines of the request's buffers, newest first, and
// takes their memory back.
void ez_freeM();
// The per-procedure release after ez_freeM; the arena needs nothing more.
void ez_freeAM(int procedure);

// Bytes the arena holds now (its kept chunk included); for tests.
std::size_t ez_arena_bytes();

// 1 while a dispatcher serves a request, else 0.
extern int ez_isprocessing;
// Nonzero after a reply: the server stops.
extern int ez_shutdown;
