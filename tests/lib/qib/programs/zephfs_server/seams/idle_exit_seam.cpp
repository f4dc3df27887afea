// Linked into the test build of zephfs_server only: a test shortens its idle
// exit with VELKA_TEST_ZEPHFS_IDLE_EXIT (seconds, below the shipped value),
// which the shipped program never reads.
#include <cstdlib>

#include "zephfs_server.h"

namespace {

[[maybe_unused]] const bool installed = [] {
    const char* v = std::getenv("VELKA_TEST_ZEPHFS_IDLE_EXIT");
    char* end = nullptr;
    const long n = v != nullptr ? std::strtol(v, &end, 10) : -1;
    if (v != nullptr && end != v && *end == '\0' && n > 0 && n < ZEPHFS_IDLE_EXIT_SECONDS)
        zephfs_idle_exit_seconds = static_cast<int>(n);
    return true;
}();

}  // namespace
