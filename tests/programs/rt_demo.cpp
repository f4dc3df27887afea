// A small server-shaped program: initialises, runs timers and a pipe
// handler under the event loop, and ends with status 4 on SIGINT.
//
// Output on standard output, one line each:
//   "timer <n>"  for three timers, in the order they fire;
//   "pipe <text>" when the pipe handler reads what a timer wrote;
//   "ready"      once all of that happened (the loop keeps running);
//   "exit <status>" from the exit handler.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ks/date_token.h"
#include "ks/imsg.h"
#include "ks/ks_product.h"
#include "ks/pfm.h"
#include "ks/rt.h"
#include "ks/sysutl_procset.h"

namespace {

int pipe_fds[2] = {-1, -1};
int timers_fired = 0;

void say(const char* text) {
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void on_timer(void* arg) {
    char line[32];
    std::snprintf(line, sizeof line, "timer %s", static_cast<const char*>(arg));
    say(line);
    if (++timers_fired == 3) {
        const char text[] = "hello";
        if (::write(pipe_fds[1], text, sizeof text - 1) < 0) say("write failed");
    }
}

void on_pipe(int fd, void*) {
    char buf[64] = {};
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    if (n <= 0) return;
    char line[96];
    std::snprintf(line, sizeof line, "pipe %s", buf);
    say(line);
    say("ready");
}

void on_exit_status(int status, void*) {
    char line[32];
    std::snprintf(line, sizeof line, "exit %d", status);
    say(line);
}

}  // namespace

int main(int, char** argv) {
    ks_system_init();
    imsg_set_app_name(argv[0]);
    if (sysutl_pipe(1, pipe_fds) != 0) return 1;
    pfm_on_exit(on_exit_status, nullptr);
    if (rt_handle_fd(RT_FD_READ, on_pipe, pipe_fds[0], nullptr) != 1) return 1;

    // They fire by time, the two equal ones in the order they were
    // scheduled.  The absolute time is read after the relative timer is in,
    // so a slow machine cannot put the relative one last.
    struct timeval sooner = {0, 50000};
    rt_sched_rel(on_timer, const_cast<char*>("1"), &sooner);
    struct timeval now {};
    date_get_timeval(&now);
    struct timeval later = {now.tv_sec, now.tv_usec + 200000};
    if (later.tv_usec >= 1000000) {
        later.tv_sec += 1;
        later.tv_usec -= 1000000;
    }
    rt_sched_abs(on_timer, const_cast<char*>("2"), &later);
    rt_sched_abs(on_timer, const_cast<char*>("3"), &later);

    rt_run();  // only a signal ends it
    return 0;
}
