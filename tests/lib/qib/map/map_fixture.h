// Tests of the handle layer: a product and host layout of the test's own
// (db_test::environment), the stand-in broker as this host's registry, seeded
// with the test's qibs, a clock and timers that the test moves, and a
// stand-in for the versioning file system's control device with a mount
// table in memory.
//
// Test programs that use it start brokers, so they have BROKER_ENV_MAIN().
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "broker_env.h"
#include "db_fixture.h"
#include "qib/caller.h"
#include "qib/handle.h"
#include "qib/map.h"
#include "qib/map_db.h"
#include "qib/map_teskm.h"
#include "qib/map_testing.h"
#include "tbs/uuid.h"
#include "tesk/testing.h"

namespace map_test {

// A uuid whose first word is n, the rest fixed.
tbs_uuid_t uuid_n(unsigned n);
std::string text(const tbs_uuid_t& u);

// The clock the handle layer reads.
extern std::int32_t clock_now;

// Timers the handle layer scheduled, fired by the test.
struct fake_timer {
    rt_event* event;
    std::int64_t due_us;  // on the fake clock, in microseconds
};
extern std::vector<fake_timer> timers;
// Runs, in order, every timer due by the clock; the count run.
int fire_due_timers();
std::int64_t now_us();

// The control device's answers: mount directories by qib oid and by replica
// uuid (with the flag the lookup by oid hands out), and pool maps by replica.
struct mounted {
    std::string mount_dir;
    std::uint32_t flag = 0;
};
extern std::map<std::string, mounted> mounts_by_oid;
extern std::map<std::string, std::string> mounts_by_uuid;
extern std::map<std::string, std::vector<std::pair<std::string, std::string>>> device_poolmaps;
extern int device_calls;

// One registry entry each.
struct replica_entry {
    tbs_uuid_t replica;
    tbs_oid_t family;
    std::string host = "localhost";
    std::string local_path;
};
struct tag_entry {
    tbs_uuid_t replica;
    std::string tag;
    std::string host = "localhost";
    std::string global_path;
    std::string region = "r1";
    std::string mount_options;
};

inline tag_entry tagged(const tbs_uuid_t& replica, const std::string& tag,
                        const std::string& global_path, const std::string& region = "r1",
                        const std::string& mount_options = "") {
    tag_entry t;
    t.replica = replica;
    t.tag = tag;
    t.global_path = global_path;
    t.region = region;
    t.mount_options = mount_options;
    return t;
}

// The access-control records of a schema-80 qib, made through the object
// database's public calls on the open handle q: the repository object
// (well-known 1), a policy with one ACL per listed meta-type of
// (uid, permission bits) entries, and the default role map (well-known 81)
// bound to it, so that it governs every object.
struct secured {
    tbs_dbid_t repository = 0;
    tbs_dbid_t policy = 0;
    tbs_dbid_t rolemap = 0;
};
using acl_entries = std::vector<std::pair<int, std::uint32_t>>;  // uid, bits
// The repository object takes the qib's oid, as the handle checks it.
secured secure_qib(db_test::qib& q, const tbs_oid_t& qib_oid,
                   const std::vector<std::pair<qib_mtype_t, acl_entries>>& acls);

// A caller record as the dispatcher fills it, for a user and group.
qib_caller_t caller_of(int uid, int gid, int privileged = 0, int local = 1);

class MapTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Seeds the registry and starts the broker (once per test).
    void start_registry(const std::vector<replica_entry>& replicas,
                        const std::vector<tag_entry>& tags);
    // Calls of the broker procedure so far.
    int broker_calls(unsigned proc) const { return broker_.calls(proc); }
    // The device file, so that the control device opens.
    void install_device();

    // What the code under test printed and logged.
    void capture() { out_ = std::make_unique<db_test::output_capture>(); }
    std::string captured();
    std::string error_log() const { return db_test::slurp(env->error_log()); }

    std::unique_ptr<db_test::environment> env;
    std::string test_name;
    // The servers the registry's broker may start, in its "servers" form
    // (none unless a test names some before start_registry).
    std::string registry_servers;

private:
    broker_env::broker broker_;
    std::unique_ptr<db_test::output_capture> out_;
    tesk_ioctl_fn saved_ioctl_ = nullptr;
};

// Broker procedures counted.
enum : unsigned {
    P_FINDBYSTRING = 14,
    P_FINDBYUUID = 15,
};

}  // namespace map_test
