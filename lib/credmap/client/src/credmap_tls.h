// The credential-mapping client's block of each thread: the texts of the
// last password and group entries a server gave, and the system entries of
// the client's own name look-ups (each look-up releases the last one's
// strings first).
#pragma once

#include <grp.h>
#include <pwd.h>

#include <cstdint>

#include "credmap/credmap_clnt.h"

inline constexpr int CREDMAP_TLS_TEXT = 1024;

struct credmap_tls_t {
    void* area;  // the block's own storage area
    char user_name[CREDMAP_TLS_TEXT];
    char group_name[CREDMAP_TLS_TEXT];
    char comment[CREDMAP_TLS_TEXT];
    char home_dir[CREDMAP_TLS_TEXT];
    char gr_name[CREDMAP_TLS_TEXT];
    struct passwd pw;
    char* pw_buf;
    struct group gr;
    char* gr_buf;
};

namespace credmap_impl {

// The system entries, in the calling thread's block; null when none.
struct passwd* getpwnam(const char* name);
struct passwd* getpwuid(std::int32_t uid);
struct group* getgrnam(const char* name);
struct group* getgrgid(std::int32_t gid);

}  // namespace credmap_impl
