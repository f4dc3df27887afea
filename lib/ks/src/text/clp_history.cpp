// Command-line parser: the per-thread command text, the command stack and
// the host's command history log.
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "text/clp_internal.h"
#include "ks/credutl_sid.h"
#include "ks/fileutl.h"
#include "ks/imsg_hooks.h"
#include "ks/ks_product.h"
#include "ks/pfm.h"
#include "ks/strutl.h"
#include "ks/sysutl_user.h"
#include "ks/testing.h"
#include "ks/zephthread.h"
#include "base/ks_hold.h"

namespace {

// Keeps each thread's current command text and stack of command names, and appends lines to a
// history log when a switch file exists. The text and stack live in a block attached to the
// thread's ks_tls, so they need no lock. Logging a command first stores its text, which
// clp_get_command returns later, and only then looks at the switch. The collect functions write to
// the same log but remember the switch's answer for the process. The stack carries a generation
// number, so that a reader can tell cheaply whether its copy is out of date.
const char history_switch[] = "collect_history";
const char history_log[] = "corvandel_history";

// Looks for the file on each call; clp_log_cl_args therefore follows a change of the switch at
// once, unlike collect_on.
bool history_on() {
    char path[KS_HOSTDATA_BUF];
    ks_host_config_dir(path, history_switch);
    return fileutl_exists(path, 1) != 0;
}

// "YYYY:mm:dd:HH:MM:SS." of the local time and the milliseconds.
void time_stamp(char* buf, std::size_t size, int* millis) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t secs = tv.tv_sec;
    struct tm tm_local;
    localtime_r(&secs, &tm_local);
    std::strftime(buf, size, "%Y:%m:%d:%H:%M:%S.", &tm_local);
    *millis = static_cast<int>(tv.tv_usec / 1000);
}

// Appends one line to the log; silent when it cannot be opened.
void append_line(const char* line) {
    char path[KS_HOSTDATA_BUF];
    ks_hostdata_dir(path, "log", history_log);
    // Append mode puts each write at the end of the file, so processes sharing the log do not
    // overwrite one another.
    std::FILE* f = std::fopen(path, "a");
    if (f == nullptr) return;
    std::fputs(line, f);
    std::fclose(f);
}

// The user part of the process's user identifier text.
void user_text(char* buf, std::size_t size) {
    credutl_sid_t sid = sysutl_myusid();
    char text[CREDUTL_SID_STR_SIZE];
    credutl_sid_to_str(&sid, text);
    // Text such as "ab-1000" gives "1000"; text without a dash is kept whole.
    const char* dash = std::strchr(text, '-');
    strutl_cpy_buf(buf, dash != nullptr ? dash + 1 : text, size);
}

// clp_collectdatai and clp_collectdatas each test the switch file once per
// process, each under a mutex of its own, and keep their own answer.
struct collect_once {
    zephthread_mutex crit = ZEPHTHREAD_MUTEX_INITIALIZER;
    int known = 0;  // the answer is in value
    int value = 0;
};
collect_once collect_int;
collect_once collect_str;

bool collect_on(collect_once& c) {
    // The acquire load pairs with the release store below: a thread that sees known set also sees
    // the value written before it, and can skip the mutex.
    if (__atomic_load_n(&c.known, __ATOMIC_ACQUIRE)) return c.value != 0;
    ks_detail::hold lock(&c.crit);
    // Another thread may have found the answer while this one waited for the mutex.
    if (!c.known) {
        c.value = history_on() ? 1 : 0;
        __atomic_store_n(&c.known, 1, __ATOMIC_RELEASE);
    }
    return c.value != 0;
}

// Makes the next collect call look for the switch file again.
void collect_reset(collect_once& c) {
    ks_detail::hold lock(&c.crit);
    __atomic_store_n(&c.known, 0, __ATOMIC_RELEASE);
    c.value = 0;
}

void collect_line(collect_once& once, const char* name, const char* text) {
    if (!collect_on(once)) return;
    char stamp[64];
    int millis = 0;
    time_stamp(stamp, sizeof stamp, &millis);
    std::string line(stamp);
    char head[64];
    std::snprintf(head, sizeof head, "%03u ", static_cast<unsigned>(millis));
    line += head;
    line += name;
    line += " '";
    line += text;
    line += "': \n";
    append_line(line.c_str());
}

// The message layer reports each new application name to the history while
// "ks/imsg" is traced.
void log_app_name(const char* name) {
    clp_log_cl_args(name, 0, nullptr, nullptr);
}
// The initialiser exists for its side effect, installing the hook during static initialisation;
// the comma expression then yields true.
const bool app_name_hooked = (imsg_hook_log_cl_args = log_app_name, true);

}  // namespace

// The block is created on a thread's first use, and zeroing it gives an empty command and an empty
// stack. Null means that no storage could be had, and each caller then does nothing or returns a
// fallback.
clp_tls* clp_tls_get() {
    ks_tls* block = ks_tls_get();
    if (block == nullptr) return nullptr;
    if (block->clp_cmd_stack == nullptr) {
        void* p = stg_alloc(block->area, sizeof(clp_tls));
        if (p == nullptr) return nullptr;
        std::memset(p, 0, sizeof(clp_tls));
        block->clp_cmd_stack = p;
    }
    return static_cast<clp_tls*>(block->clp_cmd_stack);
}

void clp_log_cl_args(const char* command, int argc, char* const* argv, const char* took) {
    clp_tls* t = clp_tls_get();
    if (t == nullptr) return;
    strutl_cpy_buf(t->command, command != nullptr ? command : "", sizeof t->command);
    std::size_t len = std::strlen(t->command);
    for (int i = 0; i < argc && argv != nullptr; ++i) {
        const std::size_t add = std::strlen(argv[i]) + 3;  // " '" and "'"
        // Stops at the first argument that does not fit instead of cutting it, and later, shorter
        // ones are left out as well. For "cmd" with "-a" the addition is 2 + 3 = 5, giving "cmd
        // '-a'" of length 8.
        if (len + add > static_cast<std::size_t>(CLP_MAX_COMMAND)) break;
        std::snprintf(t->command + len, sizeof t->command - len, " '%s'", argv[i]);
        len += add;
    }
    if (!history_on()) return;
    char stamp[64];
    int millis = 0;
    time_stamp(stamp, sizeof stamp, &millis);
    char user[CREDUTL_SID_STR_SIZE];
    user_text(user, sizeof user);
    // Sized for the longest user text and command together, with 64 bytes for the fixed words and
    // the process id.
    char part[CREDUTL_SID_STR_SIZE + CLP_MAX_COMMAND + 64];
    std::string line(stamp);
    std::snprintf(part, sizeof part, "%03d ", millis);
    line += part;
    std::snprintf(part, sizeof part, "(uid=%s) (pid=%d) %s ", user, static_cast<int>(getpid()),
                  t->command);
    line += part;
    char cwd[1024];
    if (getcwd(cwd, sizeof cwd) != nullptr) {
        line += "in ";
        line += cwd;
        line += ' ';
    }
    if (took != nullptr) {
        line += "took ";
        line += took;
        line += ' ';
    }
    line += '\n';
    append_line(line.c_str());
}

void clp_log_command(const char* command, const clp_handle* handle, const char* took) {
    clp_log_cl_args(command, handle->argc, handle->argv, took);
}

// The pointer leads into the thread's own block, so the next logged command on this thread changes
// the text behind it.
const char* clp_get_command() {
    clp_tls* t = clp_tls_get();
    if (t == nullptr) return "No command";
    if (t->command[0] == '\0') strutl_cpy_buf(t->command, "No command", sizeof t->command);
    return t->command;
}

void clp_get_starttime(struct timeval* start) {
    gettimeofday(start, nullptr);
}

void clp_exit_log_args(int argc, char* const* argv, const struct timeval* start) {
    const char* app = imsg_get_app_name();
    // Other applications leave no exit line. Two names must match in full, the third only in its
    // first seven characters.
    if (std::strcmp(app, "pelquor") != 0 && std::strcmp(app, "wenbrok") != 0 &&
        std::strncmp(app, "dravnot", 7) != 0)
        return;
    std::string name(app);
    struct timeval now;
    gettimeofday(&now, nullptr);
    // A negative microsecond part corrects the whole seconds: from 10.9 to 12.1 gives 2 - 0.8 =
    // 1.2.
    const float took = static_cast<float>(now.tv_sec - start->tv_sec) +
                       static_cast<float>(now.tv_usec - start->tv_usec) * 0.000001f;
    char text[64];
    std::snprintf(text, sizeof text, " %f s", static_cast<double>(took));
    clp_log_cl_args(name.c_str(), argc, argv, text);
}

void clp_exit_log_command(const clp_handle* handle, const struct timeval* start) {
    clp_exit_log_args(handle->argc, handle->argv, start);
}

const char* clp_collectdatai(const char* name, int number) {
    char text[1024];
    // The name is cut at 1000 characters so that the number, padded to 20, still fits: 1000 + 1 +
    // 20 and the terminator are within 1024. A zero number is left out.
    if (number != 0)
        std::snprintf(text, sizeof text, "%.1000s %20d", name, number);
    else
        strutl_cpy_buf(text, name, sizeof text);
    collect_line(collect_int, name, text);
    return name;
}

const char* clp_collectdatas(const char* name, const char* text) {
    collect_line(collect_str, name, text != nullptr ? text : "");
    return name;
}

// Nothing needs releasing, as the log is opened and closed for each line.
void clp_collectdata_cleanup() {}

void clp_collectdata_reset_for_test() {
    collect_reset(collect_int);
    collect_reset(collect_str);
}

const char* clp_push_cmd(const char* name) {
    clp_tls* t = clp_tls_get();
    if (t == nullptr) return name;
    // depth also counts pushes that find the stack full, so that clp_pop_cmd can pair them. The
    // name is stored as a pointer and must stay valid until it is popped.
    ++t->depth;
    if (t->stack_count < CLP_MAX_STACK) {
        t->stack[t->stack_count++] = name;
        ++t->generation;
    }
    return name;
}

void clp_pop_cmd() {
    clp_tls* t = clp_tls_get();
    if (t == nullptr) return;
    // A depth above CLP_MAX_STACK means the matching push was not stored, so the stack and its
    // generation stay as they are.
    if (t->depth <= CLP_MAX_STACK && t->stack_count > 0) {
        --t->stack_count;
        ++t->generation;
    }
    --t->depth;
}

// Returns null when the caller's generation is current, so a first call should pass a value that
// cannot match, such as -1. Otherwise it updates that number and returns the names joined as
// "a:b:", rebuilding the text only if the stack has changed since.
const char* clp_get_cmd_stack(int* generation) {
    clp_tls* t = clp_tls_get();
    if (t == nullptr) return nullptr;
    if (*generation == t->generation) return nullptr;
    if (t->text_generation != t->generation || t->generation == 0) {
        std::size_t ptr = 0;
        for (int i = 0; i < t->stack_count; ++i) {
            const char* n = t->stack[i];
            const std::size_t len = std::strlen(n);
            // The 1 is for the colon, and refusing equality keeps a byte for the terminator.
            if (ptr + len + 1 >= static_cast<std::size_t>(CLP_MAX_STACK_STRING))
                pfm_assert_fail("ptr < CLP_MAX_STACK_STRING", __FILE__, __LINE__);
            std::memcpy(t->stack_text + ptr, n, len);
            ptr += len;
            t->stack_text[ptr++] = ':';
        }
        t->stack_text[ptr] = '\0';
        t->text_generation = t->generation;
    }
    *generation = t->generation;
    return t->stack_text;
}
