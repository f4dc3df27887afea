// Linked into the test build of qibrpc_server only: a test that starts the
// program by hand shortens its start-up time-out with
// VELKA_TEST_QIBRPC_CONNECT_TIMEOUT (seconds, below the shipped value),
// which the shipped program never reads.
#include <cstdlib>

#include "qibrpc_server.h"

namespace {

[[maybe_unused]] const bool installed = [] {
    const char* v = std::getenv("VELKA_TEST_QIBRPC_CONNECT_TIMEOUT");
    char* end = nullptr;
    const long n = v != nullptr ? std::strtol(v, &end, 10) : -1;
    if (v != nullptr && end != v && *end == '\0' && n > 0 && n < QIBRPC_CONNECT_TIMEOUT_SECONDS)
        qibrpc_connect_timeout_seconds = static_cast<int>(n);
    return true;
}();

}  // namespace
