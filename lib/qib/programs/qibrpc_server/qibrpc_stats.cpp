// Statistics of qibrpc_server: per procedure the calls, their real and
// processor time, the longest call since the last statistics request; the
// callbacks that hand them, the database statistics and the connection list
// to the statistics service; and the table printed every minute in debug
// mode and once for each SIGHUP.

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/times.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "db/db_admin.h"
#include "db/db_stats.h"
#include "ks/imsg.h"
#include "qib/qibrpc_xdr.h"
#include "qibrpc_server.h"
#include "tbs/cmsg.h"

namespace {

constexpr int N_SLOTS = 87;  // procedure numbers 0 to 86; 86 also takes unknown ones

struct slot {
    const char* name = nullptr;
    int calls = 0;
    int rt_sec = 0;
    int rt_usec = 0;  // below 1,000,000
    int q_sec = 0;    // queue time is not measured: stays 0
    int q_usec = 0;
    int cpu = 0;  // clock ticks, user plus system
};
// Totals since the process began. qibrpc_c_call_exit_log2 adds to them, qibrpc_stats_cb sums them,
// and neither clears them. debug_print_stats gets its figures for an interval by subtracting
// last_printed, the copy made when a row was last printed.
slot disp_stats[N_SLOTS];
slot last_printed[N_SLOTS];

// One start record for the whole process: each log1 call overwrites it and the next log2 call
// reads it. Calls must therefore come in pairs and must not nest, or the outer call would be timed
// from the start of the inner one.
struct timeval start_time {};
struct tms start_cpu {};
// The longest call since the last statistics request; qibrpc_stats_cb sets it back to zero once it
// has been copied out.
struct timeval real_max {};
struct timeval queue_max {};  // stays 0
std::int64_t queue_total_elapsed[5] = {};

bool printed_once = false;
struct timeval last_print_time {};
struct tms last_print_cpu {};
void* last_break = nullptr;

// The pending print (the SIGHUP handler runs on a thread of its own).
std::atomic<rt_event*> ev_h{nullptr};
// Storage for the print a SIGHUP schedules. Its address also serves as the claim in ev_h while
// that print is pending.
rt_event hup_record{};

long ticks_per_second() {
    // Asked once and kept. If sysconf fails, 100 stands in, so dividing by this value never
    // divides by zero.
    static const long ticks = [] {
        const long t = sysconf(_SC_CLK_TCK);
        return t > 0 ? t : 100;
    }();
    return ticks;
}

// Gives gettimeofday the exact type of the clock's function pointer, whose second parameter is a
// plain void pointer.
int system_time_of_day(struct timeval* now, void*) {
    return gettimeofday(now, nullptr);
}
qibrpc_stats_clock_t stats_clock{system_time_of_day, times};

int cpu_ticks(const struct tms& t) {
    return static_cast<int>(t.tms_utime + t.tms_stime);
}

}  // namespace

void qibrpc_stats_set_clock(const qibrpc_stats_clock_t* clock) {
    // The system clocks are put back first, so a null clock, or a null member in one, also undoes
    // a replacement set earlier.
    stats_clock = {system_time_of_day, times};
    if (clock == nullptr) return;
    if (clock->time_of_day != nullptr) stats_clock.time_of_day = clock->time_of_day;
    if (clock->cpu_times != nullptr) stats_clock.cpu_times = clock->cpu_times;
}

void qibrpc_c_call_exit_log1(int, const char*, const void*, const void*) {
    stats_clock.time_of_day(&start_time, nullptr);
    stats_clock.cpu_times(&start_cpu);
}

void qibrpc_c_call_exit_log2(int procedure, const char* text, const void*, const void*) {
    struct tms cpu_now {};
    // Processor time is read before the time of day, the reverse of log1, so the processor
    // interval lies inside the real one.
    stats_clock.cpu_times(&cpu_now);
    struct timeval now {};
    stats_clock.time_of_day(&now, nullptr);
    struct timeval elapsed {
        now.tv_sec - start_time.tv_sec, now.tv_usec - start_time.tv_usec
    };
    // Borrows a second when the microseconds went negative: from 10.900000 to 12.100000 the raw
    // difference is 2 s and -800000 us, which becomes 1 s and 200000 us.
    if (elapsed.tv_usec < 0) {
        --elapsed.tv_sec;
        elapsed.tv_usec += 1000000;
    }
    if (elapsed.tv_sec > real_max.tv_sec ||
        (elapsed.tv_sec == real_max.tv_sec && elapsed.tv_usec > real_max.tv_usec))
        real_max = elapsed;
    slot* s = nullptr;
    // Procedures 0 to 85 have slots of their own. Negative numbers and those above 86 share slot
    // 86 with procedure 86 itself, which keeps its own text.
    if (procedure < 0 || procedure >= N_SLOTS - 1) {
        s = &disp_stats[N_SLOTS - 1];
        if (procedure != N_SLOTS - 1) text = "Unknown calls";
    } else {
        s = &disp_stats[procedure];
    }
    // The first call to reach a slot names it for good. Only the pointer is kept, so the text must
    // outlive the statistics.
    if (s->name == nullptr) s->name = text;
    s->rt_usec += static_cast<int>(elapsed.tv_usec);
    // The carry is taken before the microseconds are reduced: 700000 plus 500000 gives 1200000, so
    // one second moves up and 200000 stays.
    s->rt_sec += static_cast<int>(elapsed.tv_sec) + s->rt_usec / 1000000;
    s->rt_usec %= 1000000;
    s->cpu += cpu_ticks(cpu_now) - cpu_ticks(start_cpu);
    ++s->calls;
}

int qibrpc_stats_cb(stg_area area, std::uint32_t* count, std::uint32_t** words) {
    // Summed in 64 bits and cut to 32 only when the words are built, so the carry from
    // microseconds to seconds is exact.
    std::int64_t calls = 0, rt_sec = 0, rt_usec = 0, q_sec = 0, q_usec = 0, cpu = 0;
    for (const slot& s : disp_stats) {
        if (s.calls == 0) continue;
        calls += s.calls;
        rt_sec += s.rt_sec;
        rt_usec += s.rt_usec;
        q_sec += s.q_sec;
        q_usec += s.q_usec;
        cpu += s.cpu;
    }
    rt_sec += rt_usec / 1000000;
    rt_usec %= 1000000;
    q_sec += q_usec / 1000000;
    q_usec %= 1000000;
    // Fourteen pairs of a tag and its value, 28 words in all. Processor time goes out in clock
    // ticks, and the ticks per second travel in the pair after it so that the receiver can
    // convert.
    const std::uint32_t pairs[28] = {
        0,          QIBRPC_PROGRAM,
        0x80000000, static_cast<std::uint32_t>(q_usec),
        0x80000001, static_cast<std::uint32_t>(q_sec),
        0x80000004, static_cast<std::uint32_t>(queue_max.tv_usec),
        0x80000005, static_cast<std::uint32_t>(queue_max.tv_sec),
        2,          static_cast<std::uint32_t>(calls),
        41,         static_cast<std::uint32_t>(qibrpc_num_clients()),
        0x80000003, static_cast<std::uint32_t>(qibrpc_cur_smooth_busy()),
        5,          static_cast<std::uint32_t>(cpu),
        6,          static_cast<std::uint32_t>(ticks_per_second()),
        3,          static_cast<std::uint32_t>(rt_usec),
        4,          static_cast<std::uint32_t>(rt_sec),
        39,         static_cast<std::uint32_t>(real_max.tv_usec),
        40,         static_cast<std::uint32_t>(real_max.tv_sec),
    };
    auto* out = static_cast<std::uint32_t*>(stg_alloc(area, sizeof pairs));
    if (out == nullptr) {
        *count = 0;
        *words = nullptr;
        // An allocation failure is reported as an empty answer, not as an error. It returns before
        // the maxima are cleared, so the next request still gets them.
        return 0;
    }
    std::memcpy(out, pairs, sizeof pairs);
    *words = out;
    *count = 28;
    queue_max = {};
    real_max = {};
    return 0;
}

// Folds the records of all database handles into one. The return value is 0 on every path; a
// failure or a lack of records shows only as a count of 0.
int qibrpc_stats_db_cb(stg_area area, std::uint32_t* count, svrstats_db_stats_t** records) {
    *count = 0;
    *records = nullptr;
    std::uint32_t n = 0;
    db_handle_stats_t* all = nullptr;
    if (db_stats_get_all_stats(area, &n, &all) != 0) {
        imsg_print(IMSG_ERROR, &_qibrpc_qib_msg_table, QIBRPC_MSG_DB_STATS);
        return 0;
    }
    if (n == 0 || all == nullptr) return 0;
    auto* merged = static_cast<svrstats_db_stats_t*>(stg_alloc(area, sizeof(svrstats_db_stats_t)));
    if (merged == nullptr) return 0;
    // The combine calls below add to what the record holds, so it has to start from zero.
    std::memset(merged, 0, sizeof *merged);
    std::memcpy(merged->db_path, all[0].db_path, sizeof merged->db_path);
    std::memcpy(merged->client, all[0].client, sizeof merged->client);
    // The copies take whole fixed-size fields, which may arrive without a terminator, so one is
    // forced into the last byte.
    merged->db_path[sizeof merged->db_path - 1] = '\0';
    merged->client[sizeof merged->client - 1] = '\0';
    merged->clock_ticks = static_cast<std::int32_t>(ticks_per_second());
    std::memcpy(merged->queue_totals, queue_total_elapsed, sizeof merged->queue_totals);
    for (std::uint32_t i = 0; i < n; ++i) {
        // Every database of the process is the served qib's: a record of
        // another would not belong in its figures.
        if (std::strncmp(all[i].db_path, all[0].db_path, sizeof all[i].db_path) != 0) continue;
        num_stats_combine_i(&merged->cpu, &all[i].cpu);
        num_stats_combine_d(&merged->elapsed, &all[i].elapsed);
        for (int k = 0; k < 6; ++k) num_stats_combine_d(&merged->waits[k], &all[i].locks[k]);
    }
    *records = merged;
    *count = 1;
    return 0;
}

int qibrpc_clients_cb(stg_area area, std::uint32_t* count, svrstats_client_t** entries) {
    *count = 0;
    *entries = nullptr;
    // The count of clients sizes the array and also limits the loop, which stops after that many
    // watched descriptors.
    const int room = qibrpc_num_clients();
    if (room <= 0) return 0;
    auto* out = static_cast<svrstats_client_t*>(
        stg_alloc(area, static_cast<std::uint32_t>(sizeof(svrstats_client_t) * room)));
    if (out == nullptr) return 0;
    int visited = 0;
    std::uint32_t filled = 0;
    for (int fd = 0; fd < KS_SVC_FDSET_SIZE && visited < room; ++fd) {
        if (!ks_fd_isset(&ks_svc_fdset, fd) && !ks_fd_isset(&ks_svc_wrfdset, fd)) continue;
        // Counted before the address lookups, so a descriptor that fails still uses up its place.
        // The number filled can never pass the number visited, and so never passes the room
        // allocated.
        ++visited;
        svrstats_client_t& e = out[filled];
        std::memset(&e, 0, sizeof e);
        socklen_t peer_len = sizeof e.peer;
        socklen_t local_len = sizeof e.local;
        if (::getpeername(fd, reinterpret_cast<struct sockaddr*>(e.peer), &peer_len) != 0 ||
            ::getsockname(fd, reinterpret_cast<struct sockaddr*>(e.local), &local_len) != 0) {
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED,
                       "getpeername/getsockname", imsg_strerror(errno));
            // The entry number is not advanced, so the next descriptor clears and reuses this
            // entry.
            continue;
        }
        e.uuid = tbs_uuid_t{};
        e.name = "";
        e.kind = 1;
        ++filled;
    }
    *entries = out;
    *count = filled;
    return 0;
}

const svrstats_callbacks_t qibrpc_stats_callbacks = {SVRSTATS_CALLBACKS_VERSION,
                                                     qibrpc_stats_cb,
                                                     qibrpc_stats_db_cb,
                                                     qibrpc_clients_cb,
                                                     qibrpc_dispatch_cb,
                                                     nullptr,
                                                     nullptr};

// Prints the change since the last print, then arms the next one. The first print has no interval
// to report, so it prints no table and only records the starting point.
void debug_print_stats(void*) {
    struct timeval now {};
    stats_clock.time_of_day(&now, nullptr);
    struct tms cpu_now {};
    stats_clock.cpu_times(&cpu_now);
    const float per_tick = 1.0f / static_cast<float>(ticks_per_second());
    bool store = true;
    if (printed_once) {
        const float e = static_cast<float>(now.tv_sec - last_print_time.tv_sec) +
                        static_cast<float>(now.tv_usec - last_print_time.tv_usec) * 0.000001f;
        if (e == 0.0f) {
            // No time has passed on the clock, so rates would divide by zero. The old starting
            // point is kept, and the interval goes on to the next print.
            store = false;
        } else {
            std::printf("%-40scalls--q/call-cpu/call-rt/call--%%rt\n", qibrpc_server_name);
            int total_n = 0;
            float total_q = 0, total_c = 0, total_r = 0;
            for (int i = 0; i < N_SLOTS; ++i) {
                const slot& s = disp_stats[i];
                slot& p = last_printed[i];
                // Skips procedures without new calls, which also keeps the divisions by n below
                // from dividing by zero.
                if (s.calls == p.calls) continue;
                const int n = s.calls - p.calls;
                const float q = static_cast<float>(s.q_sec - p.q_sec) +
                                static_cast<float>(s.q_usec - p.q_usec) * 0.000001f;
                const float r = static_cast<float>(s.rt_sec - p.rt_sec) +
                                static_cast<float>(s.rt_usec - p.rt_usec) * 0.000001f;
                const float c = static_cast<float>(s.cpu - p.cpu) * per_tick;
                // Queue, processor and real time are averages per call; the last column is the
                // share of the interval spent in the procedure. Calls taking 3 s together in a 60
                // s interval show 5%.
                std::printf("%-40s %4d %7.3f %7.3f %7.3f %3.0f%%\n",
                            s.name != nullptr ? s.name : "", n, q / n, c / n, r / n, r / e * 100);
                total_n += n;
                total_q += q;
                total_c += c;
                total_r += r;
                p = s;
            }
            // Processor time of the whole process over the interval. What the measured calls do
            // not account for is printed as miss-cpu: 2.0 s used with 1.5 s in calls leaves 0.5.
            const float proc =
                static_cast<float>(cpu_ticks(cpu_now) - cpu_ticks(last_print_cpu)) * per_tick;
            std::printf("Totals for %25.1fsecs %4d %7.3f %7.3f %7.3f %3.0f%%, load %3.0f%%, "
                        "miss-cpu %7.3f \n",
                        e, total_n, total_q, total_c, total_r, total_r / e * 100, proc / e * 100,
                        proc - total_c);
        }
    }
    if (store) {
        last_print_time = now;
        last_print_cpu = cpu_now;
        printed_once = true;
        void* brk = sbrk(0);
        // The program break is printed only when it has moved since the last print, which makes
        // growth of the heap stand out.
        if (brk != last_break) {
            std::printf("%s\tsbrk = %p\n", qibrpc_server_name, brk);
            last_break = brk;
        }
        const long busy = qibrpc_cur_smooth_busy();
        // Prints hundred-thousandths as a number with two decimals: a busy value of 123456 comes
        // out as 1.23.
        std::printf("%s: %d clients, busy %3ld.%02ld\n", qibrpc_server_name, qibrpc_num_clients(),
                    busy / 100000, (busy / 1000) % 100);
        std::printf("(cur_busy %d)\n", qibrpc_cur_smooth_busy());
        std::fflush(stdout);
    }
    // In debug mode this keeps ev_h occupied by the next timed print, so a SIGHUP arriving
    // meanwhile schedules nothing. Otherwise it clears the claim and lets the next signal schedule
    // a print.
    ev_h.store(debug != 0 ? rt_sched(debug_print_stats, nullptr, QIBRPC_DEBUG_STATS_SECONDS)
                          : nullptr);
}

void sig_hup_catcher(int) {
    // Claimed before it is scheduled, so that two signals schedule one print
    // and the print, which clears the claim, never runs before it is made.
    rt_event* none = nullptr;
    if (!ev_h.compare_exchange_strong(none, &hup_record)) return;
    // The handler prints nothing itself; it hands the work to the runtime with no delay. If that
    // fails the claim is given back, or every later SIGHUP would be ignored.
    if (rt_sched_int(debug_print_stats, nullptr, 0, &hup_record, sizeof hup_record) == nullptr)
        ev_h.store(nullptr);
}
