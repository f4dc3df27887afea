// Tracing selected by TRACE_VERBOSITY and TRACE_SUBSYS.
#include "ks/trace.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "ks/envutl.h"
#include "ks/imsg_hooks.h"
#include "ks/stg.h"
#include "ks/testing.h"
#include "ks/zephthread.h"
#include "base/ks_hold.h"

using ks_detail::hold;

namespace {

// Read without the lock on the fast path, written under ks_product_crit.
std::atomic<int> desired_verbosity{IMSG_VERBOSITY_UNREAD};

// Under ks_product_crit.  from_env: the list is our heap copy of TRACE_SUBSYS.
const char* desired_subsys = nullptr;
bool subsys_from_env = false;

// Call with ks_product_crit held. Only the copy made from TRACE_SUBSYS is freed; a list handed in
// by a caller is just dropped.
void forget_list() {
    if (subsys_from_env) stg_free(const_cast<char*>(desired_subsys));
    desired_subsys = nullptr;
    subsys_from_env = false;
}

// A whole element of the ":"-separated list.
bool list_names(const char* list, const char* name) {
    std::size_t n = std::strlen(name);
    // strstr finds an empty name at every position, so without this test the loop would step past
    // the end of the list.
    if (n == 0) return false;
    // In "imsg:stg" the name "stg" is found at offset 5, after a ':' and before the terminator, so
    // it matches; "st" is found there too, but 'g' follows it, so the search goes on and fails.
    for (const char* p = std::strstr(list, name); p != nullptr; p = std::strstr(p + 1, name)) {
        bool starts = p == list || p[-1] == ':';
        bool ends = p[n] == '\0' || p[n] == ':';
        if (starts && ends) return true;
    }
    return false;
}

}  // namespace

int imsg_get_verbosity_ev() {
    char buf[256];
    if (getenv_safe("TRACE_VERBOSITY", buf, sizeof buf, nullptr) == nullptr) return 0;
    int v = 0;
    // Leading digits are enough: "12abc" gives 12, while "abc" gives 0.
    if (std::sscanf(buf, "%d", &v) != 1) return 0;
    return v;
}

int imsg_should_trace(const char* subsys, int level) {
    int v = desired_verbosity.load(std::memory_order_acquire);
    // The unread marker must not compare below the level, or the environment would never be
    // consulted.
    if (v < level) return 0;
    hold lock(&ks_product_crit);
    if (v == IMSG_VERBOSITY_UNREAD) {
        if (desired_verbosity.load(std::memory_order_relaxed) == IMSG_VERBOSITY_UNREAD) {
            // The verbosity is stored first: the copy of the list below goes
            // through the heap, which asks this routine again.
            desired_verbosity.store(imsg_get_verbosity_ev(), std::memory_order_release);
            // A list set before the first read takes precedence, and TRACE_SUBSYS is then not
            // looked at.
            if (desired_subsys == nullptr) {
                char buf[1024];
                if (getenv_safe("TRACE_SUBSYS", buf, sizeof buf, nullptr) != nullptr) {
                    char* copy = stg_strdup(buf);
                    if (copy != nullptr && desired_subsys == nullptr) {
                        desired_subsys = copy;
                        subsys_from_env = true;
                    } else {
                        stg_free(copy);
                    }
                }
            }
        }
        // The value loaded on entry is still the unread marker here, so the level is tested
        // against the stored one.
        if (desired_verbosity.load(std::memory_order_relaxed) < level) return 0;
    }
    if (subsys == nullptr || desired_subsys == nullptr || desired_subsys[0] == '\0') return 0;
    if (std::strcmp(desired_subsys, "*") == 0) return 1;
    return list_names(desired_subsys, subsys) ? 1 : 0;
}

int imsg_get_desired_verbosity() {
    return desired_verbosity.load(std::memory_order_acquire);
}

int imsg_set_trace_verbosity(int level) {
    hold lock(&ks_product_crit);
    desired_verbosity.store(level, std::memory_order_release);
    return level;
}

void imsg_set_trace_subsys(const char* list) {
    hold lock(&ks_product_crit);
    forget_list();
    // The pointer is kept, not the text, so the caller's string must stay alive until another list
    // is set or the state is reset.
    desired_subsys = list;
}

void imsg_trace_reset_for_test() {
    hold lock(&ks_product_crit);
    forget_list();
    desired_verbosity.store(IMSG_VERBOSITY_UNREAD, std::memory_order_release);
}
