// Product and host directories, presentation switches and the one-time
// system initialisation.
#include "ks/ks_product.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ks/envutl.h"
#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "ks/imsg_hooks.h"
#include "ks/imsg_prompt.h"
#include "ks/ks_msgs.h"
#include "ks/pfm.h"
#include "ks/stg.h"
#include "ks/strutl.h"
#include "ks/sysutl_procset.h"
#include "ks/testing.h"
#include "ks/zephthread.h"
#include "base/ks_hold.h"

namespace {

// Finds the product and host data directories, answers the presentation switches and does the
// one-time process set-up. A directory is searched for on first use, kept as a heap copy under
// ks_product_crit, and joined with names in a caller's buffer of KS_HOSTDATA_BUF bytes. Switches
// come from environment variables that are read once, while the setters write only to the
// environment. A setter therefore affects a later first query, not a value already read.
const char* const product_home_vars[] = {"CORVANDELHOME", "VELKAHOME"};
const char product_default[] = "/opt/merrowin/corvandel";
const char tool_subdir[] = "bin";
const char* const builtin_candidates[] = {"/var/adm/merrowin/corvandel", "/var/adm/velka"};
const char hostdata_var[] = "TOVIN_HOSTDATA_DIR";
const char config_subdir[] = "config";

// Borrowed, not copied: an array given to ks_product_reset_for_test must live as long as it is in
// use here.
const char* const* candidates = builtin_candidates;
int candidate_count = 2;

// Guarded by the zephthread critical section in ks_system_init, not by ks_product_crit.
bool system_initialized = false;
char* product_dir = nullptr;   // under ks_product_crit
char* hostdata_dir = nullptr;  // under ks_product_crit

using hold = ks_detail::hold;

// ---- Switches --------------------------------------------------------------

struct switch_state {
    const char* variable;
    bool empty_is_on;
    int read;  // read once; the fast path looks without the lock
    int value;
    char env[128];  // the name=value string handed to the environment
};

enum { SW_FORCE_GUI, SW_WEB_GUI, SW_CTE_DYNAMIC, SW_WEB_MIRRASK, SW_NO_BOLD, SW_COUNT };

// Entries are picked by the SW_ values, so their order must follow that enum.
switch_state switches[SW_COUNT] = {
    {"VELKA_FORCE_GUI", false, 0, 0, {}},   {"VELKA_WEB_GUI", false, 0, 0, {}},
    {"VELKA_CTE_DYNAMIC", false, 0, 0, {}}, {"VELKA_WEB_MIRRASK", false, 0, 0, {}},
    {"VELKA_NO_BOLD", true, 0, 0, {}},
};

int query(int which) {
    switch_state& s = switches[which];
    // The acquire load pairs with the release store below: a thread that sees read as 1 also sees
    // the finished value.
    if (__atomic_load_n(&s.read, __ATOMIC_ACQUIRE)) return s.value;
    hold lock(&ks_product_crit);
    // Tested again because another thread may have read the variable while this one waited for the
    // lock.
    if (!s.read) {
        char buf[256];
        const char* v = getenv_safe(s.variable, buf, sizeof buf, nullptr);
        int on = 0;
        if (v != nullptr) {
            if (v[0] == '\0') {
                on = s.empty_is_on ? 1 : 0;
            } else {
                // Only a value that starts with a digit is taken as a number. "0" and "00" are
                // off, "7" is on, and any other word is on, even "off".
                on = (v[0] < '0' || v[0] > '9' || std::atoi(v) != 0) ? 1 : 0;
            }
        }
        s.value = on;
        __atomic_store_n(&s.read, 1, __ATOMIC_RELEASE);
    }
    return s.value;
}

int set_switch(int which, int flag) {
    switch_state& s = switches[which];
    hold lock(&ks_product_crit);
    // Flag 0 writes an empty value, which query reads as off for the four switches that have
    // setters. VELKA_NO_BOLD, where empty means on, has none.
    std::snprintf(s.env, sizeof s.env, "%s=%s", s.variable, flag ? "1" : "");
    return putenv_safe(s.env) == 0 ? 0 : 1;
}

// ---- Directories -----------------------------------------------------------

const char* find_product_dir() {
    hold lock(&ks_product_crit);
    if (product_dir != nullptr) return product_dir;
    char buf[KS_HOSTDATA_BUF];
    const char* found = nullptr;
    // The first variable that is set wins, so CORVANDELHOME goes before VELKAHOME.
    for (const char* var : product_home_vars) {
        found = getenv_safe(var, buf, sizeof buf, nullptr);
        if (found != nullptr) break;
    }
    if (found == nullptr) found = product_default;
    product_dir = stg_strdup(found);
    if (product_dir == nullptr) {
        imsg_print(IMSG_WARNING, &_ks_ks_msg_table, KS_MSG_NO_STORAGE);
        // Used as found, for this call only.
        static thread_local char fallback[KS_HOSTDATA_BUF];
        // buf ends with this call, so the path moves to storage of the thread. product_dir stays
        // null, and the next call searches again.
        strutl_cpy_buf(fallback, found, sizeof fallback);
        return fallback;
    }
    return product_dir;
}

// dir, then "/" and each name given, cut at KS_HOSTDATA_BUF bytes; false
// when it was cut.
bool copy_with_names(char* buf, const char* dir, const char* name1, const char* name2) {
    // Each name is appended in place, with buf as both target and first source. "/opt/x" with
    // "bin" and "tool" becomes "/opt/x/bin/tool"; a null name is skipped along with its slash.
    int cut = strutl_cpy_buf(buf, dir, KS_HOSTDATA_BUF);
    if (name1 != nullptr) cut |= strutl_concat(buf, KS_HOSTDATA_BUF, 3, buf, "/", name1);
    if (name2 != nullptr) cut |= strutl_concat(buf, KS_HOSTDATA_BUF, 3, buf, "/", name2);
    return cut == 0;
}

// The host data directory into found (KS_HOSTDATA_BUF bytes): the one found
// before, else the first candidate that exists, else TOVIN_HOSTDATA_DIR when
// it names an existing path.  false when the installation has none.  The
// caller holds ks_product_crit.
bool find_hostdata_dir(char* found) {
    if (hostdata_dir != nullptr) {
        strutl_cpy_buf(found, hostdata_dir, KS_HOSTDATA_BUF);
        return true;
    }
    const char* dir = nullptr;
    // Candidates are tried in order and the first that exists wins; the environment variable is
    // looked at only when none does.
    for (int i = 0; i < candidate_count && dir == nullptr; ++i) {
        if (fileutl_exists(candidates[i], 0)) dir = candidates[i];
    }
    char env[KS_HOSTDATA_BUF];
    if (dir == nullptr) {
        const char* v = getenv_safe(hostdata_var, env, sizeof env, nullptr);
        if (v != nullptr && v[0] != '\0' && fileutl_exists(v, 0)) dir = v;
    }
    if (dir == nullptr) return false;
    // Copied out before the heap copy is tried, so the caller has its path even when stg_strdup
    // fails. hostdata_dir then stays null and the next call searches again.
    strutl_cpy_buf(found, dir, KS_HOSTDATA_BUF);
    hostdata_dir = stg_strdup(found);
    if (hostdata_dir == nullptr) {
        imsg_print(IMSG_WARNING, &_ks_ks_msg_table, KS_MSG_OPERATION, "stg_strdup",
                   imsg_strerror(errno));
    }
    return true;
}

[[noreturn]] void installation_broken() {
    imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_NOT_INSTALLED);
    for (int i = 0; i < candidate_count; ++i) {
        imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_NO_HOSTDATA_DIR, candidates[i]);
    }
    if (imsg_in_gui()) {
        // The front end shows the reason in a dialog that can only go on.
        const char* text = imsg_cat_extractmsg(&_ks_ks_msg_table, KS_MSG_APP_WILL_EXIT);
        imsg_prompt_proceed(6, text != nullptr ? text : "", IMSG_CHOICE_PROCEED,
                            IMSG_CHOICE_PROCEED);
    }
    pfm_exit(2);
    std::exit(2);  // pfm_exit returns in the process types that leave it to the caller
}

}  // namespace

// buf must hold KS_HOSTDATA_BUF bytes. A null name gives the directory alone, and a path that was
// cut is returned without a sign of it.
char* ks_product_dir(char* buf, const char* name) {
    copy_with_names(buf, find_product_dir(), name, nullptr);
    return buf;
}

char* ks_product_tool_dir(char* buf, const char* name) {
    copy_with_names(buf, find_product_dir(), tool_subdir, name);
    return buf;
}

char* ks_product_tool_dir_quoted(char* buf, const char* name) {
    return ks_product_tool_dir(buf, name);
}

char* ks_hostdata_dir(char* buf, const char* name1, const char* name2) {
    // A private copy lets the lock go before the names are joined, and a reset that frees
    // hostdata_dir cannot disturb the join.
    char found[KS_HOSTDATA_BUF];
    {
        hold lock(&ks_product_crit);
        if (!find_hostdata_dir(found)) installation_broken();
    }
    copy_with_names(buf, found, name1, name2);
    return buf;
}

char* ks_host_config_dir(char* buf, const char* name) {
    return ks_hostdata_dir(buf, config_subdir, name);
}

// Unlike ks_host_config_dir, this returns null instead of ending the process when there is no host
// data directory. After a null return, buf may hold a cut path.
char* ks_try_host_config_dir(char* buf, const char* name) {
    char found[KS_HOSTDATA_BUF];
    {
        hold lock(&ks_product_crit);
        if (!find_hostdata_dir(found)) return nullptr;
    }
    // A cut path would name some other file.
    return copy_with_names(buf, found, config_subdir, name) ? buf : nullptr;
}

int ks_force_gui() {
    return query(SW_FORCE_GUI);
}
int ks_web_gui() {
    return query(SW_WEB_GUI);
}
int ks_cte_dynamic() {
    return query(SW_CTE_DYNAMIC);
}
int ks_web_mirrask() {
    return query(SW_WEB_MIRRASK);
}
int ks_no_bold() {
    return query(SW_NO_BOLD);
}
int ks_set_force_gui(int flag) {
    return set_switch(SW_FORCE_GUI, flag);
}
int ks_set_web_gui(int flag) {
    return set_switch(SW_WEB_GUI, flag);
}
int ks_set_cte_dynamic(int flag) {
    return set_switch(SW_CTE_DYNAMIC, flag);
}
int ks_set_web_mirrask(int flag) {
    return set_switch(SW_WEB_MIRRASK, flag);
}

// Stores nothing and hands the argument back, as ks_set_connected does.
int ks_disable_long_path(int value) {
    return value;
}
int ks_connected() {
    return 1;
}
int ks_set_connected(int value) {
    return value;
}

// Frees the kept directories, so no pointer from find_product_dir may still be in use. The
// switches are read afresh at their next query, and a null list brings the built-in candidates
// back.
void ks_product_reset_for_test(const char* const* hostdata_candidates, int count) {
    hold lock(&ks_product_crit);
    stg_free(product_dir);
    product_dir = nullptr;
    stg_free(hostdata_dir);
    hostdata_dir = nullptr;
    for (switch_state& s : switches) s.read = 0;
    if (hostdata_candidates != nullptr) {
        candidates = hostdata_candidates;
        candidate_count = count;
    } else {
        candidates = builtin_candidates;
        candidate_count = 2;
    }
}

// ---- System initialisation -------------------------------------------------

int ks_system_init() {
    // The thread layer has to be up before its critical section can be entered. The umask step
    // runs on each call; the block behind system_initialized runs once, and only the call that ran
    // it returns 1.
    zephthread_init();
    zephthread_enter_critical_section();
    sysutl_umask_init();
    int did = 0;
    if (!system_initialized) {
        pfm_init();
        const char* current = std::setlocale(LC_ALL, nullptr);
        // The environment's locale is taken only while the process is still in the "C" locale it
        // starts with, so a locale the program has already chosen is kept.
        if (current != nullptr && std::strcmp(current, "C") == 0) std::setlocale(LC_ALL, "");
        sysutl_get_max_fds();
        system_initialized = true;
        did = 1;
    }
    zephthread_leave_critical_section();
    PFM_ASSERT(zephthread_try_attach_lib() == 0);
    return did;
}
