// Test support of the handle layer.
#include "map_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "brenx/brenx_handle.h"
#include "brenx/brenx_service.h"
#include "brenx/rgy_binding.h"
#include "brenx/rgy_cache.h"
#include "brenx/rgy_prop.h"
#include "db/db_obj.h"
#include "db/db_security.h"
#include "security_fixture.h"
#include "tbs/testing.h"
#include "tesk/testing.h"

namespace map_test {

// Builds the ACLs in memory first, then writes all records in one q.update call. The callback
// returns 1 to 4 for the step that failed, so a failed expectation at the end shows how far it
// got.
secured secure_qib(db_test::qib& q, const tbs_oid_t& qib_oid,
                   const std::vector<std::pair<qib_mtype_t, acl_entries>>& acls) {
    secured out;
    // Owns the ACLs. The pairs below carry only their raw handles, so this vector has to live
    // until the update has finished.
    std::vector<std::unique_ptr<sec_test::sid_acl>> held;
    std::vector<qib_policy_obj_acl_t> pairs;
    for (const auto& [mtype, es] : acls) {
        sec_test::entries e;
        for (auto [uid, bits] : es) e.push_back({sec_test::user(uid), bits});
        held.push_back(std::make_unique<sec_test::sid_acl>(e));
        pairs.push_back({mtype, held.back()->h});
    }
    const int r = q.update([&](auto) {
        // Static, so the number keeps rising over calls and two qibs secured in one process get
        // different object ids. The first call uses 0x7001 for the policy and 0x7002 for the role
        // map.
        static unsigned serial = 0x7000;
        auto make = [&](qib_mtype_t m, const char* name, tbs_dbid_t* d) {
            const tbs_oid_t oid = uuid_n(++serial);
            return db_obj_create(q.h, &oid, m, name, 0, 0, nullptr, d);
        };
        // The chain stops at the first failing create. The repository object takes the caller's
        // oid, while the other two get generated ones.
        if (db_obj_create(q.h, &qib_oid, 1, "qib", 0, 0, nullptr, &out.repository) != 0 ||
            make(43, "policy", &out.policy) != 0 ||
            make(44, "default", &out.rolemap) != 0)
            return 1;
        if (db_set_wk_obj(q.h, 1, out.repository) != 0) return 2;
        // With no ACLs requested, the policy gets a null list and a count of 0.
        db_policy_info_t info{pairs.empty() ? nullptr : pairs.data(),
                              static_cast<std::uint32_t>(pairs.size())};
        std::uint32_t regenerated = 0;
        tbs_dbid_t failed = 0;
        if (db_policy_set_info(q.h, out.policy, &info, &regenerated, &failed) != 0) return 3;
        // The role map's own ACL has no entries, but the object must exist until
        // db_rolemap_set_info has read its handle.
        sec_test::rolemap_acl none({});
        const qib_rolemap_info_t ri{out.policy, none.h};
        if (db_rolemap_set_info(q.h, out.rolemap, &ri, &regenerated) != 0) return 4;
        // The role map becomes well-known only after its policy is bound, and the result of this
        // last step is the result of the whole update.
        return db_set_wk_obj(q.h, 81, out.rolemap);
    });
    // An EXPECT, because an ASSERT cannot be used in a function that returns a value. After a
    // failure the caller still gets the ids, some of them possibly 0.
    EXPECT_EQ(r, DB_OK);
    return out;
}

qib_caller_t caller_of(int uid, int gid, int privileged, int local) {
    qib_caller_t c{};
    c.whole.user_sid = credutl_uid_to_sid(uid);
    c.whole.group_sid = credutl_gid_to_sid(gid);
    c.privileged = privileged;
    c.local = local;
    // Only a local caller has a kernel uid; a remote one carries -1, even though its SID is still
    // built from uid.
    c.kernel_uid = local ? uid : -1;
    return c;
}

// In whole seconds. SetUp puts it back to this value, so a timer set for 60 seconds right after
// SetUp is due at 1000060.
std::int32_t clock_now = 1000000;
std::vector<fake_timer> timers;
std::map<std::string, mounted> mounts_by_oid;
std::map<std::string, std::string> mounts_by_uuid;
std::map<std::string, std::vector<std::pair<std::string, std::string>>> device_poolmaps;
// Counts each request that reaches the fake device, including those it answers with an error.
int device_calls = 0;

namespace {

std::int64_t sub_us = 0;  // microseconds past clock_now, moved by fire_due_timers

std::int32_t fake_clock() {
    return clock_now;
}

// Takes the place of the scheduler: the event is only noted with its due time, and nothing runs
// until a test moves the clock and calls fire_due_timers.
rt_event* fake_sched_rel(rt_callback_t callback, void* arg, const struct timeval* interval) {
    auto* e = new rt_event{};
    e->callback = callback;
    e->arg = arg;
    // Set by hand, because no real scheduler ever handles this event.
    e->mark = RT_EVENT_SCHEDULED;
    timers.push_back({e, now_us() + std::int64_t{interval->tv_sec} * 1000000 + interval->tv_usec});
    return e;
}

// Returns 1 when the event was pending and 0 when it is not in the list. A callback that cancels
// its own event gets 0, since fire_due_timers has already taken it out, and so the event is not
// deleted twice.
int fake_unsched(rt_event* event) {
    for (auto it = timers.begin(); it != timers.end(); ++it) {
        if (it->event == event) {
            delete it->event;
            timers.erase(it);
            return 1;
        }
    }
    return 0;
}

const map_timer_ops fake_timers = {fake_sched_rel, fake_unsched};

// Oids and uuids share one layout and are turned into the same text form, which is the key of the
// mount and pool map tables.
std::string id_key(const void* id) {
    return text(*static_cast<const tbs_uuid_t*>(id));
}

// Answers two commands from the tables in memory and, like the real call, reports failure as -1
// with errno set. A known command whose argument has the wrong size matches neither branch and
// ends in EINVAL.
int fake_ioctl(int /*fd*/, unsigned long /*request*/, void* arg) {
    auto* mcb = static_cast<tesk_mcb_t*>(arg);
    ++device_calls;
    if (mcb->cmd == TESK_CMD_GET_QIBINFO && mcb->info_len == sizeof(teskm_mount_dir_req_t)) {
        auto* req = static_cast<teskm_mount_dir_req_t*>(mcb->info);
        const std::string key = id_key(req->id);
        std::string dir;
        if (req->selector == TESKM_BY_QIB_OID) {
            auto it = mounts_by_oid.find(key);
            if (it == mounts_by_oid.end()) {
                errno = ENOENT;
                return -1;
            }
            dir = it->second.mount_dir;
            // The flag is handed out only for a lookup by oid; a lookup by replica uuid leaves the
            // field as the caller set it.
            req->flag = it->second.flag;
        } else {
            auto it = mounts_by_uuid.find(key);
            if (it == mounts_by_uuid.end()) {
                errno = ENOENT;
                return -1;
            }
            dir = it->second;
        }
        // The extra byte is for the terminator: "/vobs/a" has 7 characters and needs a buffer of
        // at least 8.
        if (dir.size() + 1 > req->buf_len) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::memcpy(req->buf, dir.c_str(), dir.size() + 1);
        return 0;
    }
    if (mcb->cmd == TESK_CMD_GET_POOLMAPS && mcb->info_len == sizeof(teskm_poolmap_req_t)) {
        auto* req = static_cast<teskm_poolmap_req_t*>(mcb->info);
        auto it = device_poolmaps.find(id_key(&req->replica_uuid));
        if (it == device_poolmaps.end()) {
            errno = ENOENT;
            return -1;
        }
        std::uint32_t n = 0;
        for (const auto& [src, dst] : it->second) {
            // On entry count is the room the caller has, and on return it is the number filled in.
            // With three maps and room for two, the first two are written and count stays 2.
            if (n >= req->count) break;
            std::strncpy(req->sources[n].buf, src.c_str(), req->sources[n].size - 1);
            std::strncpy(req->targets[n].buf, dst.c_str(), req->targets[n].size - 1);
            ++n;
        }
        req->count = n;
        return 0;
    }
    errno = EINVAL;
    return -1;
}

bool write(const std::string& path, const std::string& text) {
    return broker_env::write_file(path, text);
}

}  // namespace

tbs_uuid_t uuid_n(unsigned n) {
    // Everything except the first word is constant, so two of these uuids are equal exactly when
    // their n is.
    tbs_uuid_t u = {{0, 0, 0, 0}, {0x11, 0x22}, {0x10, 0x33}, 0x84, 0x55, {6, 5, 4, 3, 2, 1}};
    tbs_uuid_set_time_low(&u, n);
    return u;
}

std::string text(const tbs_uuid_t& u) {
    char buf[TBS_UUID_STR_SIZE];
    // Returned as a std::string, so the text is copied before the local buffer goes away.
    return tbs_uuid_to_str(&u, buf);
}

std::int64_t now_us() {
    // Widened before multiplying: 1000000 seconds are 10^12 microseconds, far beyond 32 bits.
    return std::int64_t{clock_now} * 1000000 + sub_us;
}

int fire_due_timers() {
    int fired = 0;
    // The list is searched afresh after each callback, because a callback may schedule or cancel
    // timers and so invalidate iterators. The clock stands still meanwhile, so a callback that
    // rescheduled itself with no delay would keep this loop running.
    for (;;) {
        auto due = timers.end();
        for (auto it = timers.begin(); it != timers.end(); ++it)
            if (it->due_us <= now_us() && (due == timers.end() || it->due_us < due->due_us))
                due = it;
        if (due == timers.end()) return fired;
        rt_event* e = due->event;
        // Removed before the callback runs, so that a cancel from inside it cannot find the event.
        // The event itself is deleted only after the callback has returned.
        timers.erase(due);
        e->callback(e->arg);
        delete e;
        ++fired;
    }
}

void MapTest::SetUp() {
    BROKER_ENV_REQUIRE();
    test_name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    env = std::make_unique<db_test::environment>();
    // The broker of this host, reached on its well-known port, serves the
    // registry; the product has a broker, so this is no client-only host.
    write(env->hostdata + "/" + BRENX_WK_CONFIG_FILE, "");
    write(env->hostdata + "/config/" + RGY_HOSTS_CONF, "localhost\n");
    write(env->hostdata + "/config/" + RGY_REGION_CONF, "r1\n");
    ::symlink((broker_env::bin_dir() + "/brenx_server").c_str(),
              (env->product + "/etc/brenx_server").c_str());
    // Bindings, caches and broker handles belong to the process, so whatever an earlier test left
    // is dropped before this one starts.
    rgy_reset_bindings_for_test();
    rgy_cache_reset_for_test();
    registry_prop_reset_for_test();
    brenx_reset_handles_for_test();
    // Every registry read reaches the broker, so the tests count them.
    rgy_cache_action(0);
    tbs_teskm_reset_for_test();
    map_reset_for_test();
    clock_now = 1000000;
    sub_us = 0;
    timers.clear();
    // From here on the handle layer reads clock_now and schedules into timers, so time passes only
    // when a test moves it.
    map_set_clock_for_test(fake_clock);
    map_set_timers_for_test(&fake_timers);
    mounts_by_oid.clear();
    mounts_by_uuid.clear();
    device_poolmaps.clear();
    device_calls = 0;
    // Kept so that TearDown can put back whatever hook was installed before.
    saved_ioctl_ = tesk_ioctl_hook;
    tesk_ioctl_hook = fake_ioctl;
}

void MapTest::TearDown() {
    // A test skipped before env was made has nothing to undo.
    if (!env) return;
    out_.reset();
    // Done while the fake timers are still installed, so a cancel made by the reset ends in
    // fake_unsched. Events still listed afterwards are deleted by the next line.
    map_reset_for_test();
    for (fake_timer& t : timers) delete t.event;
    timers.clear();
    tesk_ioctl_hook = saved_ioctl_;
    tbs_teskm_reset_for_test();
    rgy_reset_bindings_for_test();
    brenx_reset_handles_for_test();
    rgy_cache_reset_for_test();
    // The broker is stopped only after bindings and handles are dropped, and the environment with
    // its files goes last.
    broker_.stop();
    env.reset();
}

// Writes one line per entry in the form -key=value; and starts the broker only once both files are
// seeded. The assertions return from this function alone, so the calling test carries on after a
// failure here.
void MapTest::start_registry(const std::vector<replica_entry>& replicas,
                             const std::vector<tag_entry>& tags) {
    std::string objects, tag_lines;
    for (const replica_entry& r : replicas)
        objects += "-qib_replica=" + text(r.replica) + ";-qib_family=" + text(r.family) +
                   ";-hostname=" + r.host + ";-local_path=" + r.local_path + ";\n";
    for (const tag_entry& t : tags) {
        tag_lines += "-tag=" + t.tag + ";-qib_replica=" + text(t.replica) + ";-hostname=" +
                     t.host + ";-global_path=" + t.global_path + ";-region=" + t.region + ";";
        // The field is left out altogether when there are no options, instead of being written
        // with an empty value.
        if (!t.mount_options.empty()) tag_lines += "-mount_options=" + t.mount_options + ";";
        tag_lines += "\n";
    }
    ASSERT_TRUE(broker_env::seed(test_name, "registry/qib_object", objects));
    ASSERT_TRUE(broker_env::seed(test_name, "registry/qib_tag", tag_lines));
    ASSERT_TRUE(broker_.start(test_name, registry_servers));
}

void MapTest::install_device() {
    const std::string cache = env->hostdata + "/cache";
    ::mkdir(cache.c_str(), 0755);
    // An empty ordinary file will do, since the requests made on it are answered by fake_ioctl.
    write(cache + "/" + TESK_DYVWROOT_DEV, "");
    tbs_teskm_reset_for_test();
}

std::string MapTest::captured() {
    // Without a running capture the answer is empty. That includes a second call in a row, because
    // the first one ends the capture.
    if (!out_) return "";
    std::string text = out_->finish();
    out_.reset();
    return text;
}

}  // namespace map_test
