// View tags against the stand-in broker's registry, with the stand-in view
// server behind the views and a recording stand-in for the tesk device.
//
// Brokers:
//   a  127.0.0.1  the registry server; serves the dynamic view "dyn"
//   b  127.0.0.2  serves the snapshot view "snap"
//   c  127.0.0.3  a registry that answers every addition with 1026
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../../../brenx/client/broker_env.h"
#include "brenx/brenx_proto.h"
#include "qib/handle.h"
#include "qib/map_teskm.h"
#include "qib/map_testing.h"
#include "tbs/status.h"
#include "tbs/teskm.h"
#include "tbs/testing.h"
#include "tbs/uuid.h"
#include "tesk/tesk.h"
#include "tesk/testing.h"
#include "view/view_handle.h"
#include "view/view_ops.h"
#include "view/view_stg.h"
#include "view_stg_env.h"
#include "view/view_tag.h"
#include "view/view_tesk.h"

// Runs the view tag client calls against real broker processes with seeded registry files, and
// checks both their answers and what they leave behind. The suite seeds and starts the brokers
// once, so the tests share one registry and clean up the tags that others could trip over. Calls
// meant for tesk go through tesk_ioctl_hook into recording_ioctl, which takes its answers from the
// global dev and notes what it was sent; SetUp gives each test a fresh dev. The device counts as
// absent until a test calls with_device. The repository tests at the end add a mount route of
// their own, which the library calls by its global name.
BROKER_ENV_MAIN()

namespace {

// Distinct n below 256 give distinct uuids, since n goes into one byte. The tests rely on this to
// tell which definition a uuid was read from.
tbs_uuid_t uuid_n(int n) {
    tbs_uuid_t u{};
    u.time_low[0] = 0x7a;
    u.node[5] = static_cast<std::uint8_t>(n);
    return u;
}

std::string text(const tbs_uuid_t& u) {
    char buf[TBS_UUID_STR_SIZE];
    return tbs_uuid_to_str(&u, buf);
}

std::string stg_of(const char* name) {
    return broker_env::root_dir() + "/views/" + name;
}

// The entry texts of a database of the broker's registry, without handles.
std::vector<std::string> registry(const char* broker, const char* db) {
    std::ifstream f(broker_env::folder_of(broker) + "/registry/" + db);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("dtm ", 0) == 0) continue;
        const auto sp = line.find(' ');
        out.push_back(sp == std::string::npos ? line : line.substr(sp + 1));
    }
    return out;
}

// Looks in broker a alone and returns the first match. The ';' after the tag belongs to the match,
// so "t1" does not find an entry of "t10". An empty answer means there is no such entry.
std::string entry_of(const char* tag) {
    for (const std::string& e : registry("a", "view_tag"))
        if (e.rfind(std::string("-tag=") + tag + ";", 0) == 0) return e;
    return "";
}

// The key is given with its dash, as "-view_exid". In "-tag=t4;-view_exid=4;" the search finds
// "-view_exid=", skips its 11 characters and returns "4", the text up to the next ';'. A missing
// item and an empty one both give "", so a test that must tell them apart searches the entry
// itself.
std::string item(const std::string& entry, const char* key) {
    const std::string k = std::string(key) + "=";
    const auto at = entry.find(k);
    if (at == std::string::npos) return "";
    const auto end = entry.find(';', at);
    return entry.substr(at + k.size(), end - at - k.size());
}

using view_env::errors_of;

// ---- The recording device ------------------------------------------------------------------

struct str_copy {
    std::string text;
    std::uint32_t len = 0, size = 0;
};
// Copies the characters, since the pointers in the record belong to the caller and need not
// outlive the ioctl. A null buf leaves the text empty but still records len and size.
str_copy copy_of(const tesk_str_t& s) {
    str_copy c;
    if (s.buf != nullptr) c.text.assign(s.buf, s.len);
    c.len = s.len;
    c.size = s.size;
    return c;
}

// The registration record as the client lays it out (native pointers).
struct register_rec {
    tesk_str_t tag, global_path, global_path2, host, host_path;
    tbs_uuid_t uuid;
    unsigned char addr[32];
    std::uint8_t flags;
    std::uint8_t pad[3];
};

// One recorded registration or unregistration. An unregistration fills in a single string and
// leaves uuid, addr and byte at zero.
struct call_rec {
    std::uint32_t cmd = 0, flags = 0, info_len = 0;
    std::vector<str_copy> strings;
    tbs_uuid_t uuid{};
    brenx_sockaddr_t addr{};
    std::uint8_t byte = 0;
};

// Both the script for the device's answers and the log of what it was asked. Assigning device_t{}
// in the middle of a test clears the two together, so the next registration takes
// register_answers[0] again; viewtag_dir is emptied as well.
struct device_t {
    std::vector<call_rec> calls;
    std::vector<std::int32_t> register_answers;  // one per registration, then 0
    std::int32_t unregister_answer = 0;
    std::string viewtag_dir;
    // Extended status by pathname: kind and object number (others: 1002).
    std::vector<std::pair<std::string, std::pair<std::int32_t, std::uint32_t>>> objects;
    std::vector<std::string> xstat_names;
} dev;

// Failure has two levels here: a record of the wrong size fails the ioctl itself with errno, while
// an unknown name is a successful ioctl whose mcb status says not found. The name is noted before
// the lookup, so tests also see names that have no object.
int answer_xstat(tesk_mcb_t* mcb) {
    if (mcb->info_len != sizeof(view_tesk_xstat_t)) return errno = EINVAL, -1;
    // Built from pointer and length, so the name is taken exactly as long as the client declared
    // it.
    const std::string name(mcb->pname.pname, mcb->pname.pname_len);
    dev.xstat_names.push_back(name);
    auto* rec = static_cast<view_tesk_xstat_t*>(mcb->info);
    mcb->status = TBS_ST_NOT_FOUND;
    for (const auto& [n, o] : dev.objects)
        if (n == name) {
            rec->vstat->kind = o.first;
            rec->vstat->fstat.node = o.second;
            mcb->status = 0;
        }
    return 0;
}

// Stands in for the ioctl on the tesk device. Queries for the view root directory and for extended
// status return early, so dev.calls holds just the commands 7 (register) and 8 (unregister), and
// tests can check its exact size. An unknown command or a wrong record size fails with EINVAL and
// is not recorded.
int recording_ioctl(int, unsigned long request, void* arg) {
    if (request != TESK_IOCTL_REQUEST) return errno = ENOTTY, -1;
    auto* mcb = static_cast<tesk_mcb_t*>(arg);
    call_rec c;
    c.cmd = mcb->cmd;
    c.flags = mcb->flags;
    c.info_len = mcb->info_len;
    if (mcb->cmd == TESK_CMD_GET_VIEWTAG_DIR) {
        auto* info = static_cast<tesk_viewtag_dir_info_t*>(mcb->info);
        std::snprintf(info->dir.buf, info->dir.size, "%s", dev.viewtag_dir.c_str());
        mcb->status = 0;
        return 0;
    }
    if (mcb->cmd == VIEW_TESK_XSTAT) return answer_xstat(mcb);
    if (mcb->cmd == 7) {
        if (mcb->info_len != sizeof(register_rec)) return errno = EINVAL, -1;
        const auto* r = static_cast<const register_rec*>(mcb->info);
        for (const tesk_str_t* s : {&r->tag, &r->global_path, &r->global_path2, &r->host,
                                    &r->host_path})
            c.strings.push_back(copy_of(*s));
        c.uuid = r->uuid;
        // An IPv4 or an IPv6 socket address fits in the 32 bytes; the family field tells the tests
        // which member of c.addr to read.
        std::memcpy(&c.addr, r->addr, 32);
        c.byte = r->flags;
        // Counts the registrations recorded so far to pick the answer for this one, so the count
        // must come before the push_back below. With answers {EEXIST, EEXIST, 0} and calls
        // register, register, unregister, register, the last finds n = 2 and gets 0; the
        // unregistration in between uses up no answer.
        std::size_t n = 0;
        for (const call_rec& k : dev.calls)
            if (k.cmd == 7) ++n;
        mcb->status = n < dev.register_answers.size() ? dev.register_answers[n] : 0;
    } else if (mcb->cmd == 8) {
        if (mcb->info_len != sizeof(tesk_str_t)) return errno = EINVAL, -1;
        c.strings.push_back(copy_of(*static_cast<const tesk_str_t*>(mcb->info)));
        mcb->status = dev.unregister_answer;
    } else {
        return errno = EINVAL, -1;
    }
    dev.calls.push_back(c);
    return 0;
}

// An empty file at this path is enough to make the device look present, because the requests go to
// the hook and not to a driver.
std::string device_path() {
    return broker_env::root_dir() + "/hostdata/cache/" + TESK_DYVWROOT_DEV;
}

class ViewTagE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Nothing is seeded or started where the environment cannot run brokers; SetUp then deals
        // with each test through BROKER_ENV_REQUIRE.
        if (!broker_env::skip_reason().empty()) return;
        view_env::prepare_views();
        ::mkdir((broker_env::root_dir() + "/hostdata/cache").c_str(), 0755);
        // n serves twice: it makes the view's uuid and, less one, picks the broker that serves it.
        // So "dyn" has uuid_n(1) and runs on brokers[0], "snap" has uuid_n(2) and runs on
        // brokers[1].
        struct view {
            const char* tag;
            const char* broker;
            const char* addr;
            int n;
            int snapshot;
        } views[] = {{"dyn", "a", "127.0.0.1", 1, 0}, {"snap", "b", "127.0.0.2", 2, 1}};
        std::string tags, objects;
        for (const view& v : views) {
            const std::string stg = stg_of(v.tag);
            ASSERT_NO_FATAL_FAILURE(view_env::make_storage(stg, uuid_n(v.n), v.snapshot));
            tags += std::string("-tag=") + v.tag + ";-hostname=" + v.addr + ";-global_path=" +
                    stg + ";-region=r1;-view_uuid=" + text(uuid_n(v.n)) + ";\n";
            objects += view_env::object_line(uuid_n(v.n), v.addr, stg);
        }
        // Host h1's tags hold the export ids 1, 2 and 4 (one in hexadecimal);
        // another host's tag holds 3.
        tags += "-tag=t1;-hostname=h1;-global_path=/g/t1;-region=r1;-view_uuid=" +
                text(uuid_n(11)) + ";-view_exid=1;\n";
        tags += "-tag=t2;-hostname=h1;-global_path=/g/t2;-region=r1;-view_uuid=" +
                text(uuid_n(12)) + ";-view_exid=0x2;\n";
        tags += "-tag=t4;-hostname=h1;-global_path=/g/t4;-region=r1;-view_uuid=" +
                text(uuid_n(14)) + ";-view_exid=4;\n";
        tags += "-tag=o3;-hostname=h2;-global_path=/g/o3;-region=r1;-view_uuid=" +
                text(uuid_n(13)) + ";-view_exid=3;\n";
        // The registry files are written before the brokers start, so the brokers find the entries
        // in place when they come up.
        broker_env::seed("a", "registry/view_tag", tags);
        broker_env::seed("a", "registry/view_object", objects);
        for (const view& v : views)
            ASSERT_TRUE(view_env::start_lorvex(brokers[v.n - 1], v.broker, v.addr, stg_of(v.tag)))
                << v.broker;
        broker_env::seed("c", "hostinfo", "host 127.0.0.3\nos_name Linux\nos_version 6\n");
        // The limit of 1000 refusals is far above the number of attempts a client makes, so the
        // broker does not begin to accept additions during the test.
        ASSERT_TRUE(brokers[2].start("c", "", "reject_adds 1000\n", {}, {"127.0.0.3"}));
        // Host hx's tags hold every export id but 4095, and ids that are no
        // export id (0, 4096, a word).
        std::string full;
        // Leaves 4095 as the one free number from 1 to 4095. The entries with 0 and 4096 sit just
        // outside that range and show that such values neither count as taken nor are handed out.
        for (int id = 0; id <= 4096; ++id) {
            if (id == 4095) continue;
            full += "-tag=x" + std::to_string(id) + ";-hostname=hx;-global_path=/g/x;-region=r1;"
                    "-view_uuid=" + text(uuid_n(30)) + ";-view_exid=" + std::to_string(id) + ";\n";
        }
        full += "-tag=xw;-hostname=hx;-global_path=/g/x;-region=r1;-view_uuid=" +
                text(uuid_n(30)) + ";-view_exid=12a;\n";
        broker_env::seed("d", "registry/view_tag", full);
        broker_env::seed("d", "hostinfo", "host 127.0.0.4\nos_name Linux\nos_version 6\n");
        ASSERT_TRUE(brokers[3].start("d", "", "", {}, {"127.0.0.4"}));
        // The snapshot view says so when asked.
        view_handle h = nullptr;
        const tbs_uuid_t u = uuid_n(2);
        const std::string stg = stg_of("snap");
        ASSERT_EQ(view_get_handle_config(stg.c_str(), "127.0.0.2", stg.c_str(), &u, 1, &h), 0);
        ASSERT_EQ(view_setprop(h, VIEW_PROP_WS_VIEW, 1), 0);
        view_free_handle(h);
        // Clears the library's handle state, so the tests do not start with what this setup left
        // in it.
        view_handle_reset_for_test();
    }
    static void TearDownTestSuite() {
        for (broker_env::broker& b : brokers) b.stop();
    }
    // The device file is removed before tbs_teskm_reset_for_test, and with_device likewise creates
    // it before the reset. Keep that order, so that after the reset the library meets the file as
    // the test wants it.
    void SetUp() override {
        BROKER_ENV_REQUIRE();
        dev = device_t{};
        dev.viewtag_dir = broker_env::root_dir() + "/viewroot";
        saved_ = tesk_ioctl_hook;
        tesk_ioctl_hook = recording_ioctl;
        ::unlink(device_path().c_str());
        tbs_teskm_reset_for_test();
    }
    // Google Test also runs this after a failed assertion, so the previous hook comes back and no
    // device file is left for the next test.
    void TearDown() override {
        tesk_ioctl_hook = saved_;
        ::unlink(device_path().c_str());
        tbs_teskm_reset_for_test();
        view_handle_reset_for_test();
    }
    static void with_device() {
        broker_env::write_file(device_path(), "");
        tbs_teskm_reset_for_test();
    }
    static broker_env::broker brokers[4];
    tesk_ioctl_fn saved_ = nullptr;
};
broker_env::broker ViewTagE2e::brokers[4];

// On h1 the ids 1, 2 and 4 are taken, so 3 is the lowest free one; the 3 held by o3 does not count
// because it belongs to h2. The argument before the uuid is the flag that asks for an export id. A
// null region comes out as r1 in the entry.
TEST_F(ViewTagE2e, NewTagTakesTheLowestFreeExportIdOfItsHost) {
    const tbs_uuid_t u = uuid_n(20);
    ASSERT_EQ(view_create_view_tag_uuid("new3", nullptr, "a comment", "h1", "/g/new3", nullptr,
                                        nullptr, 0, 0, 1, &u),
              0);
    // The items in their order, as the registry holds them.
    EXPECT_EQ(entry_of("new3"), "-tag=new3;-title=a comment;-hostname=h1;-global_path=/g/new3;"
                                "-region=r1;-view_uuid=" + text(u) + ";-view_exid=3;");
    // The next one on h1 skips 1 to 4; without the flag no id is written.
    ASSERT_EQ(view_create_view_tag_uuid("new5", nullptr, nullptr, "h1", "/g/new5", "r1", nullptr,
                                        0, 0, 1, &u),
              0);
    EXPECT_EQ(item(entry_of("new5"), "-view_exid"), "5");
    EXPECT_EQ(item(entry_of("new5"), "-title"), "");
    ASSERT_EQ(view_create_view_tag_uuid("noid", nullptr, nullptr, "h1", "/g/noid", nullptr,
                                        nullptr, 0, 0, 0, &u),
              0);
    // Searches the whole entry rather than using item, which could not tell a missing id from an
    // empty one.
    EXPECT_EQ(entry_of("noid").find("-view_exid"), std::string::npos);
    // Without a uuid it is read from the storage's definition file.
    ASSERT_EQ(view_create_view_tag("fromstg", stg_of("dyn").c_str(), nullptr, "h3", "/g/fs",
                                   nullptr, nullptr, 0, 0, 0),
              0);
    EXPECT_EQ(item(entry_of("fromstg"), "-view_uuid"), text(uuid_n(1)));
    EXPECT_NE(view_create_view_tag("nostg", (broker_env::root_dir() + "/none").c_str(), nullptr,
                                   "h3", "/g/ns", nullptr, nullptr, 0, 0, 0),
              0);
    EXPECT_EQ(entry_of("nostg"), "");
    // The registry outlives the test. ReplaceKeepsTheTagsExportIdAndPlainCreateRefuses needs 3 to
    // be free on h1 again, or it could not show that the tag keeps its 4 by choice.
    for (const char* t : {"new3", "new5", "noid", "fromstg"})
        EXPECT_EQ(view_rm_view_tag(t, nullptr, nullptr, 0), 0);
    EXPECT_EQ(entry_of("new3"), "");
}

TEST_F(ViewTagE2e, AHostWhoseExportIdsAreAllTakenGetsNoMore) {
    const tbs_uuid_t u = uuid_n(24);
    ASSERT_EQ(view_create_view_tag_uuid("last", nullptr, nullptr, "hx", "/g/last", "r1",
                                        "127.0.0.4", 0, 0, 1, &u),
              0);
    // entry_of reads broker a, so the entries of d are searched by hand here.
    std::string last;
    for (const std::string& e : registry("d", "view_tag"))
        if (e.rfind("-tag=last;", 0) == 0) last = e;
    EXPECT_EQ(item(last, "-view_exid"), "4095");
    // "last" has just taken 4095, so this request finds no number left. It must fail with its
    // message and leave no entry, rather than write one without an id.
    const std::string err = errors_of([&] {
        EXPECT_EQ(view_create_view_tag_uuid("over", nullptr, nullptr, "hx", "/g/over", "r1",
                                            "127.0.0.4", 0, 0, 1, &u),
                  TBS_ST_ERROR);
    });
    EXPECT_NE(err.find("Host 'hx' has no free view export ID numbers\n"), std::string::npos)
        << err;
    for (const std::string& e : registry("d", "view_tag"))
        EXPECT_NE(e.rfind("-tag=over;", 0), 0u);
}

TEST_F(ViewTagE2e, ReplaceKeepsTheTagsExportIdAndPlainCreateRefuses) {
    const tbs_uuid_t u = uuid_n(21);
    std::string err = errors_of([&] {
        EXPECT_EQ(view_create_view_tag_uuid("t4", nullptr, nullptr, "h1", "/g/t4b", nullptr,
                                            nullptr, 0, 0, 1, &u),
                  TBS_ST_EEXIST);
    });
    EXPECT_NE(err.find("View tag registry entry for tag 't4' already exists."), std::string::npos)
        << err;
    // The refused creation must leave the old entry as it was, not just report the error.
    EXPECT_EQ(item(entry_of("t4"), "-global_path"), "/g/t4");
    // 3 is free, but the tag keeps its 4; tesk is absent (1003), the old
    // entry goes all the same.
    ASSERT_EQ(view_create_view_tag_uuid("t4", nullptr, nullptr, "h1", "/g/t4b", nullptr, nullptr,
                                        1, 0, 1, &u),
              0);
    // Counts the entries because entry_of stops at the first match and would hide an old entry
    // left beside the new one.
    int n = 0;
    for (const std::string& e : registry("a", "view_tag"))
        if (e.rfind("-tag=t4;", 0) == 0) ++n;
    EXPECT_EQ(n, 1);
    EXPECT_EQ(item(entry_of("t4"), "-global_path"), "/g/t4b");
    EXPECT_EQ(item(entry_of("t4"), "-view_exid"), "4");
    EXPECT_EQ(item(entry_of("t4"), "-view_uuid"), text(u));
}

TEST_F(ViewTagE2e, ARegistryChangingOnEveryAddGivesUpAfterTenAttempts) {
    const tbs_uuid_t u = uuid_n(22);
    // Compares the broker's count of add calls before and after, so calls from elsewhere in the
    // suite do not matter. The client must give up after VIEW_TAG_ADD_ATTEMPTS additions and pass
    // on the broker's own 1026.
    const int before = brokers[2].calls(BRENX_PROC_RGY_ADD);
    EXPECT_EQ(view_create_view_tag_uuid("busy", nullptr, nullptr, "h9", "/g/busy", "r1",
                                        "127.0.0.3", 0, 0, 1, &u),
              1026);
    EXPECT_EQ(brokers[2].calls(BRENX_PROC_RGY_ADD) - before, VIEW_TAG_ADD_ATTEMPTS);
    EXPECT_TRUE(registry("c", "view_tag").empty());
}

TEST_F(ViewTagE2e, RemovingATagTeskDoesNotKnowStillRemovesItsEntry) {
    const tbs_uuid_t u = uuid_n(23);
    ASSERT_EQ(view_create_view_tag_uuid("gone", nullptr, nullptr, "h3", "/g/gone", nullptr,
                                        nullptr, 0, 0, 0, &u),
              0);
    // The device appears after the creation, so the log holds the removal alone.
    with_device();
    dev.unregister_answer = TBS_ST_ENOENT;  // tesk's "no such tag"
    EXPECT_EQ(view_rm_view_tag("gone", nullptr, nullptr, 1), 0);
    ASSERT_EQ(dev.calls.size(), 1u);
    EXPECT_EQ(dev.calls[0].cmd, 8u);
    EXPECT_EQ(dev.calls[0].flags, 2u);  // the option
    ASSERT_EQ(dev.calls[0].strings.size(), 1u);
    EXPECT_EQ(dev.calls[0].strings[0].text, "gone");
    // "gone" has four characters and a terminator, hence len 4 and size 5.
    EXPECT_EQ(dev.calls[0].strings[0].len, 4u);
    EXPECT_EQ(dev.calls[0].strings[0].size, 5u);
    EXPECT_EQ(entry_of("gone"), "");
    // Another refusal of tesk keeps the entry and is told.
    ASSERT_EQ(view_create_view_tag_uuid("kept", nullptr, nullptr, "h3", "/g/kept", nullptr,
                                        nullptr, 0, 0, 0, &u),
              0);
    dev.unregister_answer = TBS_ST_EBUSY;
    const std::string err = errors_of(
        [&] { EXPECT_EQ(view_rm_view_tag("kept", nullptr, nullptr, 0), TBS_ST_EBUSY); });
    EXPECT_NE(err.find("Unable to remove \"kept\""), std::string::npos) << err;
    EXPECT_NE(entry_of("kept"), "");
    dev.unregister_answer = 0;
    EXPECT_EQ(view_rm_view_tag("kept", nullptr, nullptr, 0), 0);
    // The entry is already gone after the successful removal above, so a second one reports not
    // found instead of succeeding quietly.
    EXPECT_EQ(view_rm_view_tag("kept", nullptr, nullptr, 0), TBS_ST_NOT_FOUND);
}

TEST_F(ViewTagE2e, ReadingATag) {
    tbs_uuid_t u{};
    char host[64], host_path[1024], global[1024], local[1024];
    // Each buffer is passed with its size in front, in the order host, host path, global path,
    // local path. A size of 0 with a null pointer means the caller does not want that item.
    ASSERT_EQ(view_rgy_getinfo_ex("dyn", nullptr, nullptr, &u, sizeof host, host,
                                  sizeof host_path, host_path, sizeof global, global,
                                  sizeof local, local),
              0);
    EXPECT_EQ(text(u), text(uuid_n(1)));
    EXPECT_STREQ(host, "127.0.0.1");
    EXPECT_EQ(std::string(host_path), stg_of("dyn"));
    EXPECT_EQ(std::string(global), stg_of("dyn"));
    EXPECT_EQ(std::string(local), stg_of("dyn"));
    // Buffers not given are skipped; a buffer too small fails.
    EXPECT_EQ(view_rgy_getinfo_ex("dyn", "r1", nullptr, nullptr, 0, nullptr, 0, nullptr, 0,
                                  nullptr, 0, nullptr),
              0);
    // Four bytes cannot hold the storage path, and the call must fail rather than return a
    // shortened path.
    char tiny[4];
    EXPECT_NE(view_rgy_getinfo_ex("dyn", nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr,
                                  sizeof tiny, tiny, 0, nullptr),
              0);
    EXPECT_EQ(view_rgy_getinfo_ex("nosuch", nullptr, nullptr, &u, sizeof host, host, 0, nullptr,
                                  0, nullptr, 0, nullptr),
              TBS_ST_NOT_FOUND);
    char path[1024];
    ASSERT_EQ(view_tag_get_path("t1", sizeof path, path), 0);
    EXPECT_STREQ(path, "/g/t1");
}

TEST_F(ViewTagE2e, ASnapshotViewIsNotActivated) {
    // With the device present, the refusal can come just from the kind of view and not from a
    // missing tesk.
    with_device();
    std::string err = errors_of([] { EXPECT_EQ(view_register_view_tag("snap", 0), TBS_ST_ERROR); });
    EXPECT_NE(err.find("You cannot use a snapshot view with the TESK."), std::string::npos) << err;
    int snapshot = 0;
    // The _ws form reports the same status but tells the caller through the flag and prints
    // nothing, leaving the message to the caller.
    err = errors_of(
        [&] { EXPECT_EQ(view_register_view_tag_ws("snap", 0, &snapshot), TBS_ST_ERROR); });
    EXPECT_EQ(snapshot, 1);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(dev.calls.empty());
}

TEST_F(ViewTagE2e, WithoutTeskActivationWarnsThatItIsNotInstalled) {
    const std::string err =
        errors_of([] { EXPECT_EQ(view_register_view_tag("dyn", 0), TBS_ST_NOT_OBJECT); });
    EXPECT_NE(err.find("Warning: The view cannot be started because the TESK is not installed."),
              std::string::npos)
        << err;
    EXPECT_TRUE(dev.calls.empty());
    // The tag is looked up before the device matters: an unknown tag gives not found even though
    // tesk is absent here too.
    EXPECT_EQ(view_register_view_tag("nosuch", 0), TBS_ST_NOT_FOUND);
}

TEST_F(ViewTagE2e, ActivationOffersTheAddressMappedToIpv6FirstThenAsItIs) {
    with_device();
    // The first answer refuses the address family, which makes the client try its second form; the
    // 0 then ends the attempts after two calls. The option 1 passed below must arrive as flag 2 in
    // both.
    dev.register_answers = {TBS_ST_EPFNOSUPPORT, 0};
    ASSERT_EQ(view_register_view_tag("dyn", 1), 0);
    ASSERT_EQ(dev.calls.size(), 2u);
    for (const call_rec& c : dev.calls) {
        EXPECT_EQ(c.cmd, 7u);
        EXPECT_EQ(c.flags, 2u);
        ASSERT_EQ(c.strings.size(), 5u);
        EXPECT_EQ(c.strings[0].text, "dyn");
        EXPECT_EQ(c.strings[0].size, 4u);
        EXPECT_EQ(c.strings[1].text, stg_of("dyn"));
        EXPECT_EQ(c.strings[2].text, stg_of("dyn"));
        EXPECT_EQ(c.strings[3].text, "127.0.0.1");
        EXPECT_EQ(c.strings[4].text, stg_of("dyn"));
        EXPECT_EQ(text(c.uuid), text(uuid_n(1)));
        EXPECT_EQ(c.byte & 0x80, 0);
    }
    const brenx_sockaddr_t& v6 = dev.calls[0].addr;
    const brenx_sockaddr_t& v4 = dev.calls[1].addr;
    ASSERT_EQ(v6.sa.sa_family, AF_INET6);
    ASSERT_EQ(v4.sa.sa_family, AF_INET);
    const unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    EXPECT_EQ(std::memcmp(&v6.in6.sin6_addr, mapped, 16), 0);
    EXPECT_EQ(v6.in6.sin6_port, v4.in4.sin_port);
    EXPECT_NE(v4.in4.sin_port, 0);
    EXPECT_EQ(v4.in4.sin_addr.s_addr, htonl(0x7f000001));

    // Every form refused for the family: the warning and the address.
    dev = device_t{};
    dev.register_answers = {TBS_ST_EPFNOSUPPORT, TBS_ST_EPFNOSUPPORT};
    std::string err = errors_of(
        [] { EXPECT_EQ(view_register_view_tag("dyn", 0), TBS_ST_EPFNOSUPPORT); });
    EXPECT_NE(err.find("Unable to activate dynamic view \"dyn\":\nCannot access host "
                       "\"127.0.0.1\" using any known network address."),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("\nUnusable address: 127.0.0.1\n"), std::string::npos) << err;
    EXPECT_EQ(dev.calls[0].flags, 0u);

    // Registered already: unregistered and registered once more.
    dev = device_t{};
    // Both address forms are answered with "exists", after which the client unregisters the tag
    // and starts over with the IPv6 form. That makes four calls: 7, 7, 8, 7, the last one answered
    // with 0.
    dev.register_answers = {TBS_ST_EEXIST, TBS_ST_EEXIST, 0};
    EXPECT_EQ(view_register_view_tag("dyn", 0), 0);
    ASSERT_EQ(dev.calls.size(), 4u);
    EXPECT_EQ(dev.calls[2].cmd, 8u);
    EXPECT_EQ(dev.calls[3].cmd, 7u);
    EXPECT_EQ(dev.calls[3].addr.sa.sa_family, AF_INET6);

    // The second registration failing is told as such, with its own status.
    for (std::int32_t second : {TBS_ST_EEXIST, TBS_ST_EPFNOSUPPORT}) {
        dev = device_t{};
        dev.register_answers = {TBS_ST_EEXIST, TBS_ST_EEXIST, second, second};
        err = errors_of([&] { EXPECT_EQ(view_register_view_tag("dyn", 0), second); });
        EXPECT_EQ(dev.calls.size(), 5u);
        EXPECT_NE(err.find("Unable to create directory \"dyn\""), std::string::npos) << err;
        EXPECT_EQ(err.find("Unusable address"), std::string::npos) << err;
    }
}

// The directory to look in comes from the device's answer to the view root query, dev.viewtag_dir,
// and not from the registry.
TEST_F(ViewTagE2e, ATagIsActiveWhenItsDirectoryUnderTheViewRootExists) {
    with_device();
    ::mkdir(dev.viewtag_dir.c_str(), 0755);
    EXPECT_EQ(view_is_active("dyn"), 0);
    ::mkdir((dev.viewtag_dir + "/dyn").c_str(), 0755);
    EXPECT_EQ(view_is_active("dyn"), 1);
    // An empty tag would name the view root itself, which exists at this point, so it must be
    // turned down explicitly.
    EXPECT_EQ(view_is_active(""), 0);
    ::rmdir((dev.viewtag_dir + "/dyn").c_str());
}

// Needs no broker, hence no fixture. A name counts when the number after its last dot has the top
// bit of 32 set: 2147483648 is 0x80000000 and passes, 2147483647 is 0x7fffffff and does not.
// Decimal and hexadecimal are both read, and a name that does not count leaves the output
// untouched.
TEST(ViewTagNames, NonShareableDerivedObjectNames) {
    struct {
        const char* name;
        int result;
        const char* base;
    } cases[] = {
        {"lib.a@@12-Mar.14:05.2147483648", 1, "lib.a"},
        {"lib.a@@12-Mar.14:05.0x80000001", 1, "lib.a"},
        {"lib.a@@12-Mar.14:05.2147483647", 0, ""},
        {"lib.a", 0, ""},
        {"lib.a@@12-Mar.14:05", 0, ""},
    };
    for (const auto& c : cases) {
        char out[64] = "";
        EXPECT_EQ(view_looks_like_nshareable_do_ext_name(c.name, sizeof out, out), c.result)
            << c.name;
        EXPECT_STREQ(out, c.base) << c.name;
    }
    // "lib.a" needs six bytes with its terminator. With five the answer is 0, as for a name that
    // is not of this form.
    char small[5];
    EXPECT_EQ(view_looks_like_nshareable_do_ext_name("lib.a@@d.0x80000000", sizeof small, small),
              0);
    view_vstat_t attrs{};
    attrs.kind = VIEW_KIND_DERIVED_OBJECT;
    // The number in the name must equal the object number in the attributes; having the top bit
    // set is not enough, as the second check shows.
    attrs.fstat.node = 0x80000002u;
    EXPECT_EQ(view_nshareable_do_ext_name_is_this_file("x@@d.0x80000002", &attrs), 1);
    EXPECT_EQ(view_nshareable_do_ext_name_is_this_file("x@@d.0x80000003", &attrs), 0);
}

}  // namespace
// The mount route of this host names one repository, mounted at
// "/view/v/vobs/q"; the library registers it under these names.
const tbs_uuid_t kReplica = uuid_n(0x51);
const tbs_oid_t kQibOid = uuid_n(0x52);
// Filled by teskm_mount_pname_to_qib_info at the end, before it decides on its answer, so refused
// names are listed too.
std::vector<std::string> mount_names;
tbs_status_t allow_open(qibinfo*, int, int* allowed) {
    *allowed = 1;
    return TBS_STATUS_OK;
}

TEST_F(ViewTagE2e, NonShareableDerivedObjectsResolveThroughTheirRepository) {
    with_device();
    // The repository is nothing but the answers of the mount route, so the check made on opening
    // it is replaced by one that agrees. The hook is global and TearDown does not clear it; the
    // last line of the test does.
    map_set_open_check_for_test(allow_open);
    // The object under "other" has the right kind and number, so its case can fail just for want
    // of a repository.
    dev.objects = {{"/view/v/vobs/q/lib.a", {VIEW_KIND_DERIVED_OBJECT, 0x80000002u}},
                   {"/view/v/vobs/q/a.c", {1, 7}},
                   {"/view/v/vobs/other/lib.a", {VIEW_KIND_DERIVED_OBJECT, 0x80000002u}}};
    struct {
        const char* name;
        tbs_status_t st;
        const char* answer;
        const char* asked;  // the name the repository and the status were asked for
    } cases[] = {
        {"/view/v/vobs/q/lib.a@@12-Mar.14:05.0x80000002", 0, "/view/v/vobs/q/lib.a",
         "/view/v/vobs/q/lib.a"},
        {"/view/v/vobs/q/lib.a", 0, "/view/v/vobs/q/lib.a", "/view/v/vobs/q/lib.a"},
        // Another object number, a plain file, an unknown name.
        {"/view/v/vobs/q/lib.a@@12-Mar.14:05.0x80000003", TBS_ST_NOT_FOUND, "",
         "/view/v/vobs/q/lib.a"},
        {"/view/v/vobs/q/a.c", TBS_ST_NOT_FOUND, "", "/view/v/vobs/q/a.c"},
        {"/view/v/vobs/q/lost.o", TBS_ST_NOT_FOUND, "", "/view/v/vobs/q/lost.o"},
        // A shareable number is a plain name: the whole name is asked for.
        {"/view/v/vobs/q/lib.a@@12-Mar.14:05.0x7fffffff", TBS_ST_NOT_FOUND, "",
         "/view/v/vobs/q/lib.a@@12-Mar.14:05.0x7fffffff"},
        // No repository: its status, and no status asked.
        {"/view/v/vobs/other/lib.a@@d.0x80000002", TBS_ST_NOT_OBJECT, "", nullptr},
    };
    for (const auto& c : cases) {
        dev.xstat_names.clear();
        mount_names.clear();
        char out[128] = "";
        // Starts as a pointer that is not null, so the check after a failed call proves that the
        // function sets it to null itself.
        qibinfo* q = reinterpret_cast<qibinfo*>(0x1);
        view_vstat_t attrs{};
        EXPECT_EQ(view_resolve_nshareable_do(c.name, 0, sizeof out, out, &q, &attrs), c.st)
            << c.name;
        EXPECT_STREQ(out, c.answer) << c.name;
        if (c.st == 0) {
            ASSERT_NE(q, nullptr) << c.name;
            EXPECT_EQ(std::memcmp(&q->replica_uuid, &kReplica, sizeof kReplica), 0) << c.name;
            EXPECT_EQ(std::memcmp(&q->qib_oid, &kQibOid, sizeof kQibOid), 0) << c.name;
            EXPECT_STREQ(q->local_path, "/stg/q.qbs") << c.name;
        } else {
            EXPECT_EQ(q, nullptr) << c.name;
        }
        // Exactly one question to the mount route per call, also in the failing cases. The name
        // asked for lacks the "@@" part when the number marks a non-shareable object, and is the
        // whole name otherwise.
        ASSERT_EQ(mount_names.size(), 1u) << c.name;
        EXPECT_EQ(mount_names[0], c.asked != nullptr ? c.asked : "/view/v/vobs/other/lib.a");
        if (c.asked != nullptr) {
            ASSERT_EQ(dev.xstat_names.size(), 1u) << c.name;
            EXPECT_EQ(dev.xstat_names[0], c.asked) << c.name;
        } else {
            EXPECT_TRUE(dev.xstat_names.empty()) << c.name;
        }
        if (c.st == 0) {
            EXPECT_EQ(attrs.kind, VIEW_KIND_DERIVED_OBJECT);
            EXPECT_EQ(attrs.fstat.node, 0x80000002u);
        }
    }
    // An answer that does not fit: 1001 and message 45; its first size
    // that fits is the answer's length and one.
    const char* ext = "/view/v/vobs/q/lib.a@@12-Mar.14:05.0x80000002";
    // The answer has 20 characters, so fits is 21. With 20 bytes there is no room for the
    // terminator and the call must fail. Both calls also show that the repository and attribute
    // pointers may be null.
    const std::size_t fits = std::strlen("/view/v/vobs/q/lib.a") + 1;
    char out[128];
    const std::string err = errors_of([&] {
        EXPECT_EQ(view_resolve_nshareable_do(ext, 0, fits - 1, out, nullptr, nullptr),
                  TBS_ST_ERROR);
    });
    EXPECT_NE(err.find("String buffer too small."), std::string::npos) << err;
    EXPECT_EQ(view_resolve_nshareable_do(ext, 1, fits, out, nullptr, nullptr), 0);
    EXPECT_STREQ(out, "/view/v/vobs/q/lib.a");
    // Bad input asks nothing.
    mount_names.clear();
    // The two calls above added names to both lists, so they are emptied before checking that bad
    // input is turned down ahead of any question.
    dev.xstat_names.clear();
    view_vstat_t attrs{};
    EXPECT_EQ(view_resolve_nshareable_do(nullptr, 0, sizeof out, out, nullptr, &attrs),
              TBS_ST_EINVAL);
    EXPECT_EQ(view_resolve_nshareable_do("", 0, sizeof out, out, nullptr, &attrs), TBS_ST_EINVAL);
    EXPECT_EQ(view_resolve_nshareable_do(ext, 0, sizeof out, nullptr, nullptr, &attrs),
              TBS_ST_EINVAL);
    EXPECT_EQ(view_resolve_nshareable_do(ext, 0, 0, out, nullptr, &attrs), TBS_ST_EINVAL);
    EXPECT_TRUE(mount_names.empty());
    EXPECT_TRUE(dev.xstat_names.empty());
    map_set_open_check_for_test(nullptr);
}


// This host's mount route (the platform's answers no repository).
tbs_status_t teskm_mount_pname_to_qib_info(const char* mount_dir, tbs_uuid_t* replica_uuid,
                                           tbs_oid_t* qib_oid, int gpath_len, char* gpath,
                                           int host_len, char* host, int local_len,
                                           char* local_path) {
    mount_names.push_back(mount_dir);
    // The slash at the end of the prefix keeps a neighbour such as "/view/v/vobs/q2/x" from
    // matching. On refusal the output arguments are left untouched.
    if (std::string(mount_dir).rfind("/view/v/vobs/q/", 0) != 0) return TBS_ST_NOT_OBJECT;
    *replica_uuid = kReplica;
    *qib_oid = kQibOid;
    std::snprintf(gpath, gpath_len, "%s", "/net/a/stg/q.qbs");
    std::snprintf(host, host_len, "%s", "a");
    std::snprintf(local_path, local_len, "%s", "/stg/q.qbs");
    return TBS_STATUS_OK;
}
