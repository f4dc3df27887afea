// Linked into the test build of dbingest only: VELKA_TEST_DBINGEST_KILL_AT
// names a point of the creation ("created", "opened") at which the program
// stops itself by SIGKILL, as a crash would stop it.  The shipped program
// has no such switch.
#include <csignal>
#include <cstdlib>
#include <cstring>

extern void (*dbingest_test_point)(const char* point);

namespace {

void kill_at(const char* point) {
    const char* at = std::getenv("VELKA_TEST_DBINGEST_KILL_AT");
    if (at != nullptr && std::strcmp(at, point) == 0) std::raise(SIGKILL);
}

[[maybe_unused]] const bool installed = [] {
    dbingest_test_point = kill_at;
    return true;
}();

}  // namespace
