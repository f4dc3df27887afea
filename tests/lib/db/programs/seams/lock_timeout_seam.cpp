// Linked into the test builds of dbexport and dbexport53 only: a test that
// spawns the program shortens its lock wait with VELKA_TEST_LOCK_TIMEOUT
// (seconds), which the shipped programs never read.
#include <cstdlib>

#include "base/trans/trans.h"

namespace {

[[maybe_unused]] const bool installed = [] {
    const char* v = std::getenv("VELKA_TEST_LOCK_TIMEOUT");
    char* end = nullptr;
    const long n = v != nullptr ? std::strtol(v, &end, 10) : -1;
    if (v != nullptr && end != v && *end == '\0' && n >= 0 && n < 3600)
        db_trans_set_lock_timeout_for_test(static_cast<int>(n));
    return true;
}();

}  // namespace
