// The core, namespace, snapshot-load and freeze-state operations and the
// name cache against the stand-in view server answering from a table of
// replies ("lorvex_replies"), started by stand-in brokers in the test's
// own network.  The server logs every call and the words of every request
// it answers from the table.
//
// Sites (a broker each on a loopback address of its own, one view over TCP
// and UDP):
//   a  127.0.0.1  this host, the registry server; level 10
//   b  127.0.0.2  level 8
//   c  127.0.0.3  level 9
//   d  127.0.0.4  level 10, an automatic view
//   e  127.0.0.5  lacks the snapshot database and the specification
//   f  127.0.0.6  level 10, answers the exit request from its table
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <rpc/xdr.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../../../brenx/client/broker_env.h"
#include "tbs/status.h"
#include "view/view_cache.h"
#include "view/view_handle.h"
#include "view/view_ns_ops.h"
#include "view/view_ops.h"
#include "view/view_stg.h"
#include "view_stg_env.h"

BROKER_ENV_MAIN()

namespace {

// One row of the site table. The set-up writes options once, before the server starts, while
// base_replies goes out again with every table that set_replies writes.
struct site {
    const char* name;
    const char* addr;
    const char* options;
    const char* base_replies;  // always in the table
};

// Sites a and d have the same empty options. What sets d apart here is its reply for procedure 54,
// so that line has to survive each rewrite of the table. The order of the rows matters too, since
// uuid_n numbers the sites by their index.
const site sites[] = {
    {"a", "127.0.0.1", "", ""},
    {"b", "127.0.0.2", "level 8\n", ""},
    {"c", "127.0.0.3", "level 9\n", ""},
    {"d", "127.0.0.4", "", "54 00000000 00000001\n"},
    {"e", "127.0.0.5", "missing 68\nmissing 94\n", ""},
    {"f", "127.0.0.6", "", ""},
};
constexpr std::size_t SITES = std::size(sites);

// Gives a site a uuid that follows from its index alone, so the set-up and get() arrive at the
// same one without storing it. Index 0 ends in byte 1 and index 5 in byte 6.
tbs_uuid_t uuid_n(std::size_t n) {
    tbs_uuid_t u{};
    u.time_low[0] = 0x6e;
    u.node[5] = static_cast<std::uint8_t>(n + 1);
    return u;
}

// Callers have to pass a name from the table, because an unknown one falls through to 0, which is
// site a.
std::size_t index_of(const char* name) {
    for (std::size_t i = 0; i < SITES; ++i)
        if (std::strcmp(sites[i].name, name) == 0) return i;
    return 0;
}

// The directory that holds a site's options, reply table and request log. It is also the storage
// path that get() hands to the library.
std::string stg_of(const char* name) {
    return broker_env::root_dir() + "/views/" + name;
}

using words_t = std::vector<std::uint32_t>;

// The reply's words after its xid, from a record the library encodes (the
// layouts themselves are pinned by the hand-written vectors).
template <class T>
words_t reply_words(bool_t (*fn)(XDR*, T*), T* value) {
    // Encoding fails once a record outgrows this buffer, and the expectation below reports it. The
    // largest record made here carries a pathname of 1500 bytes.
    std::vector<char> buf(16384);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    // An XDR filter takes a pointer to non-const because the same function also decodes. Here it
    // only reads the value.
    EXPECT_TRUE(fn(&x, value));
    const u_int n = xdr_getpos(&x);
    xdr_destroy(&x);
    words_t out;
    // Starts at byte 4 to step over the xid. A record of 12 bytes thus gives two words, from
    // offsets 4 and 8.
    for (u_int at = 4; at + 4 <= n; at += 4) {
        std::uint32_t w = 0;
        // XDR words are big-endian. They are turned to host order so that they compare with plain
        // constants and print as hexadecimal numbers in the table.
        std::memcpy(&w, buf.data() + at, 4);
        out.push_back(ntohl(w));
    }
    return out;
}

// The site's table: its own lines and the test's.
void set_replies(const char* name, const std::map<std::uint32_t, words_t>& table) {
    // Builds the whole table afresh: the base lines first, then one line per procedure, with the
    // number in decimal and the words in hexadecimal. {107, {1052, 9}} becomes "107 0000041c
    // 00000009". A caller therefore names every reply it still needs, and an empty map leaves just
    // the base lines.
    std::ostringstream out;
    out << sites[index_of(name)].base_replies;
    for (const auto& [proc, ws] : table) {
        out << proc;
        // Room for a space, eight digits and the terminator, ten bytes in all.
        char buf[16];
        for (std::uint32_t w : ws) {
            std::snprintf(buf, sizeof buf, " %08x", w);
            out << buf;
        }
        out << "\n";
    }
    broker_env::write_file(stg_of(name) + "/lorvex_replies", out.str());
}

// Reads the request words logged for one procedure in the order of the log, so back() is the
// latest request. If the file cannot be opened the result is empty.
std::vector<words_t> requests(const char* name, std::uint32_t proc) {
    std::ifstream f(stg_of(name) + "/lorvex_requests");
    std::vector<words_t> out;
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::uint32_t p = 0;
        in >> p;
        // The number at the head of the line is decimal, while the words after it are parsed as
        // hexadecimal below.
        if (p != proc) continue;
        words_t w;
        std::string x;
        while (in >> x)
            w.push_back(static_cast<std::uint32_t>(std::strtoul(x.c_str(), nullptr, 16)));
        out.push_back(w);
    }
    return out;
}

// Counts on the log of a server that runs for the whole suite. A test that expects an absolute
// count relies on no other test calling that procedure at that site. Where this cannot be relied
// on, the count is taken before the call and compared afterwards.
int count_proc(const char* name, std::uint32_t proc) {
    return view_env::count_calls(stg_of(name), proc);
}

using view_env::errors_of;

// Puts the tag in two places so that it can be recognised from either end. In a request, tag 1
// shows as a first word of 0x01000000, from the uuid's first byte. In a decoded reply the tests
// look at words[0].
view_fhandle_t fh_of(std::uint8_t tag) {
    view_fhandle_t f{};
    f.uuid.time_low[0] = tag;
    f.words[0] = tag;
    return f;
}

// A found object's attributes.
view_getattr_reply_t found_attrs() {
    // The fields get different values, so one decoded into its neighbour's place does not pass for
    // the right one. What is not set stays zero, including the status, which makes the reply a
    // success.
    view_getattr_reply_t r{};
    r.vstat.kind = 3;
    r.vstat.oid.time_low[0] = 0x0e;
    r.vstat.uuid.time_low[0] = 0x0f;
    r.vstat.time = tbs_timeval_t{5, 6};
    r.vstat.oid2.time_low[0] = 0x1e;
    r.vstat.time2 = tbs_timeval_t{9, 9};
    r.state = 2;
    r.fh = fh_of(0x21);
    r.time = tbs_timeval_t{7, 8};
    r.flag = 1;
    r.uuid.time_low[0] = 0x33;
    r.word = 0x44;
    return r;
}

// Owns the six brokers for the whole suite and returns the client to a known state around each
// test. Handles from get() belong to the test, which frees them.
class ViewNsE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without a usable environment nothing is prepared, and the check in SetUp then has to
        // keep the tests from running.
        if (!broker_env::skip_reason().empty()) return;
        view_env::prepare_views();
        std::string tags, objects;
        for (std::size_t i = 0; i < SITES; ++i) {
            const std::string stg = stg_of(sites[i].name);
            // A fatal assertion inside a helper leaves just that helper. The wrapper carries the
            // failure out here, so no broker starts on half-made storage.
            ASSERT_NO_FATAL_FAILURE(view_env::make_storage(stg, uuid_n(i)));
            broker_env::write_file(stg + "/lorvex_options", sites[i].options);
            set_replies(sites[i].name, {});
            // The tag and object lines of the six sites are gathered first and written once to
            // site a, the registry server, before any broker starts.
            tags += view_env::tag_line(sites[i].name, uuid_n(i), sites[i].addr, stg);
            objects += view_env::object_line(uuid_n(i), sites[i].addr, stg);
        }
        broker_env::seed("a", "registry/view_tag", tags);
        broker_env::seed("a", "registry/view_object", objects);
        for (std::size_t i = 0; i < SITES; ++i) {
            brokers[i].capture_stderr = true;
            ASSERT_TRUE(view_env::start_lorvex(brokers[i], sites[i].name, sites[i].addr,
                                               stg_of(sites[i].name)))
                << sites[i].name;
        }
    }
    // Also runs when the set-up returned early, so stop() is called on brokers that may not have
    // been started.
    static void TearDownTestSuite() {
        for (broker_env::broker& b : brokers) b.stop();
    }
    void SetUp() override {
        BROKER_ENV_REQUIRE();
        // The shared handles and the name cache outlive a single test. Left in place, they would
        // answer without a call to the server and upset the counts.
        view_handle_reset_for_test();
        view_clnt_cache_reset_for_test();
        // Puts each table back to its base lines, so a reply set by one test cannot answer a call
        // of the next.
        for (const site& s : sites) set_replies(s.name, {});
    }
    void TearDown() override {
        view_handle_reset_for_test();
        view_clnt_cache_reset_for_test();
    }
    // Opens a handle by explicit configuration, over TCP unless tcp is 0. A failure is recorded
    // but does not stop the caller, so a test that goes on to look inside the handle asserts first
    // that it is not null.
    static view_handle get(const char* name, int tcp = 1) {
        const std::size_t i = index_of(name);
        const tbs_uuid_t u = uuid_n(i);
        const std::string stg = stg_of(name);
        view_handle h = nullptr;
        EXPECT_EQ(view_get_handle_config(stg.c_str(), sites[i].addr, stg.c_str(), &u, tcp, &h), 0)
            << name;
        return h;
    }
    static broker_env::broker brokers[SITES];
};
broker_env::broker ViewNsE2e::brokers[SITES];

// ---- The procedure by level and view kind --------------------------------------------------

TEST_F(ViewNsE2e, GetattrTakesTheProcedureOfTheServersLevelAndWidensLevel8) {
    // One set of attributes encoded in three layouts. What differs in the results is then due to
    // the reply form alone.
    view_getattr_reply_t r = found_attrs();
    const words_t v8 = reply_words(xdr_view_getattr_v8_reply_t, &r);
    const words_t later = reply_words(xdr_view_getattr_reply_t, &r);
    const words_t v9plus = reply_words(xdr_view_getattr_v9plus_reply_t, &r);
    // Level 8 uses 22, a plain view of level 9 or 10 uses 108, and the automatic view of level 10
    // uses 131. The table holds a reply for the expected procedure only, besides the base lines.
    struct row {
        const char* site;
        std::uint32_t proc;
        const words_t* reply;
    } rows[] = {{"b", 22, &v8}, {"c", 108, &later}, {"a", 108, &later}, {"d", 131, &v9plus}};
    for (const row& w : rows) {
        set_replies(w.site, {{w.proc, *w.reply}});
        view_handle h = get(w.site);
        ASSERT_NE(h, nullptr);
        const int before = count_proc(w.site, w.proc);
        const view_fhandle_t fh = fh_of(0x10);
        view_fhandle_t out{};
        view_vstat_t vs{};
        // Filled with a value that no reply carries. The zeros expected for level 8 can then come
        // only from the library clearing the fields, not from their having been left alone.
        std::memset(static_cast<void*>(&vs), 0xee, sizeof vs);
        view_name_state_t state = 0;
        bool_t flag = 0;
        tbs_uuid_t uuid{};
        std::uint32_t word = 0;
        ASSERT_EQ(view_getattr(h, &fh, &out, &vs, &state, &flag, &uuid, &word), 0) << w.site;
        EXPECT_EQ(count_proc(w.site, w.proc), before + 1) << w.site;
        EXPECT_EQ(out.words[0], 0x21u);
        EXPECT_EQ(vs.oid.time_low[0], 0x0e);
        EXPECT_EQ(flag, 1);
        if (w.proc == 22) {
            // The level-8 form ends after its first time value.
            EXPECT_EQ(vs.oid2.time_low[0], 0);
            EXPECT_EQ(vs.time2.tv_sec, 0);
            EXPECT_EQ(vs.time2.tv_usec, 0);
        } else {
            EXPECT_EQ(vs.oid2.time_low[0], 0x1e);
            EXPECT_EQ(state, 2u);
        }
        // Only the form of procedure 131 carries this uuid and word. The other calls succeed and
        // leave them zero.
        EXPECT_EQ(uuid.time_low[0], w.proc == 131 ? 0x33 : 0);
        EXPECT_EQ(word, w.proc == 131 ? 0x44u : 0u);
        // The request carried the file handle (nine words).
        const auto sent = requests(w.site, w.proc);
        // back() on an empty vector is undefined, so the test has to end here if nothing was
        // logged.
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().size(), 9u);
        view_free_handle(h);
    }
}

TEST_F(ViewNsE2e, ACreatedFilesPathnameOfAnyLengthDoesNotFailTheCreate) {
    // The caller is not handed the pathname, so its length is no bound.
    for (std::size_t len : {std::size_t{5}, std::size_t{1023}, std::size_t{1500}}) {
        std::string path(len, 'p');
        view_create_reply_t r{};
        r.fh = fh_of(0x31);
        r.vstat.kind = 4;
        r.mod.flag = 1;
        r.word = 0x99;
        // The reply only borrows the pointer, so path has to live until the record is encoded.
        // data() ends in a null byte, which the string encoding needs.
        r.pname = path.data();
        set_replies("a", {{110, reply_words(xdr_view_create_reply_t, &r)}});
        view_handle h = get("a");
        ASSERT_NE(h, nullptr);
        view_dir_arg_t dir{};
        dir.dir = fh_of(1);
        std::strcpy(dir.name, "new");
        const view_set_attr_t attr{};
        const tbs_timeval_t tv{};
        view_fhandle_t fh{};
        view_vstat_t vs{};
        view_dir_mod_t mod{};
        std::uint32_t word = 0;
        // The outputs are checked at each length, so a long pathname may neither fail the call nor
        // disturb the fields around it.
        ASSERT_EQ(view_create(h, &dir, &attr, 0, &tv, &fh, &vs, &mod, &word), 0) << len;
        EXPECT_EQ(fh.words[0], 0x31u);
        EXPECT_EQ(vs.kind, 4);
        EXPECT_EQ(mod.flag, 1);
        EXPECT_EQ(word, 0x99u);
        view_free_handle(h);
    }
}

TEST_F(ViewNsE2e, LookupAndLoadFollowTheLevelAndTheViewKind) {
    view_lookup_reply_t lr{};
    lr.word = 3;
    // The same lookup goes out as 100 at level 8 and as 107 at level 9, each with its own reply
    // layout. The null outputs in the calls below are fields the caller does not want.
    set_replies("b", {{100, reply_words(xdr_view_lookup_v8_reply_t, &lr)}});
    view_ws_load_one_object_reply_t loaded{};
    loaded.info.flags = 0x61;
    std::strcpy(loaded.info.pname, "/loaded");
    loaded.fh = fh_of(0x22);
    set_replies("c", {{107, reply_words(xdr_view_lookup_reply_t, &lr)},
                      {92, reply_words(xdr_view_ws_load_one_object_reply_t, &loaded)}});
    view_handle b = get("b");
    view_handle c = get("c");
    const view_fhandle_t dir = fh_of(1);
    std::uint32_t word = 0;
    EXPECT_EQ(
        view_lookup(b, &dir, "n", 0, nullptr, nullptr, nullptr, &word, nullptr, nullptr, nullptr),
        0);
    EXPECT_EQ(word, 3u);
    EXPECT_EQ(count_proc("b", 100), 1);
    EXPECT_EQ(
        view_lookup(c, &dir, "n", 0, nullptr, nullptr, nullptr, &word, nullptr, nullptr, nullptr),
        0);
    EXPECT_EQ(count_proc("c", 107), 1);
    // A level-9 server that is no automatic view gets 92 without the replica.
    tbs_uuid_t replica{};
    // Marked so that it would stand out in the request. If the replica were sent first, the first
    // word would be 0x99000000 and not the directory's 0x01000000.
    replica.time_low[0] = 0x99;
    view_ws_wso_upd_info_t upd{};
    upd.word = 0x77;  // item 17: not in the level-8 reply, kept
    view_fhandle_t fh{};
    EXPECT_EQ(
        view_ws_load_one_object(c, &replica, &dir, "/d", "leaf", 0, 0, nullptr, nullptr, &upd, &fh),
        0);
    EXPECT_EQ(upd.flags, 0x61u);
    EXPECT_STREQ(upd.pname, "/loaded");
    EXPECT_EQ(upd.word, 0x77u);
    EXPECT_EQ(fh.words[0], 0x22u);
    const auto sent = requests("c", 92);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0], 0x01000000u);  // the directory's handle comes first
    // The load call must not have tried 125 before 92. The server would have logged it, whatever
    // the outcome.
    EXPECT_EQ(count_proc("c", 125), 0);
    view_free_handle(b);
    view_free_handle(c);
}

// Nothing sets this back to zero, so the expected count of 1 relies on one test alone installing
// the hook, and on one call reaching it.
int registered = 0;
tbs_status_t fake_register(const tbs_uuid_t*) {
    ++registered;
    return 0;
}
// Writes within the caller's size and always terminates. The four letters later show in the
// request as length 4 and the word 0x72746167.
tbs_status_t fake_tag(const tbs_uuid_t*, std::uint32_t size, char* tag) {
    std::snprintf(tag, size, "%s", "rtag");
    return 0;
}

TEST_F(ViewNsE2e, ReplicaRootSendsTheTagOfAnAutomaticViewsReplica) {
    view_getattr_reply_t r = found_attrs();
    const words_t reply = reply_words(xdr_view_getattr_reply_t, &r);
    set_replies("d", {{124, reply}});
    // A refusal with a body: the status 1063 and then the name state 5. The test expects that
    // state although the call fails.
    set_replies("a", {{105, words_t{1063, 5}}});
    view_handle d = get("d");
    view_handle a = get("a");
    tbs_uuid_t replica{};
    replica.time_low[0] = 0x71;
    view_fhandle_t fh{};
    view_vstat_t vs{}, vs2{};
    view_name_state_t state = 0;
    // Without the repository's calls an automatic view cannot say its tag.
    view_set_replica_hooks(nullptr, nullptr);
    EXPECT_EQ(
        view_replica_root(d, &replica, nullptr, "n", "/p", 0, nullptr, &fh, &vs, &vs2, &state),
        TBS_ST_ERROR);
    // The call failed before anything was sent, because the tag is part of the request.
    EXPECT_EQ(count_proc("d", 124), 0);
    view_set_replica_hooks(fake_register, fake_tag);
    ASSERT_EQ(
        view_replica_root(d, &replica, nullptr, "n", "/p", 0, nullptr, &fh, &vs, &vs2, &state), 0);
    EXPECT_EQ(registered, 1);
    EXPECT_EQ(fh.words[0], 0x21u);
    // replica, uuid, "n", "/p", "rtag", kind, the null pathname
    const words_t want = {0x71000000, 0,          0, 0,          0, 0,          0, 0,
                          1,          0x6e000000, 2, 0x2f700000, 4, 0x72746167, 0, 0xffffffff};
    // XDR sends a string as its length and then its bytes padded to a multiple of four, so "/p" is
    // 2 and 0x2f700000. Each uuid takes four words, and the second is zero because a null pointer
    // was passed for it.
    EXPECT_EQ(requests("d", 124).back(), want);
    // Refused, the name state still comes back; no tag for a plain view.
    EXPECT_EQ(
        view_replica_root(a, &replica, nullptr, "n", "/p", 0, nullptr, &fh, &vs, &vs2, &state),
        TBS_ST_EACCES);
    EXPECT_EQ(state, 5u);
    EXPECT_EQ(requests("a", 105).back().size(), 14u);  // no second pathname
    // Still 1 from the automatic view, so the call on the plain view did not use the hook.
    EXPECT_EQ(registered, 1);
    // The hooks are global to the process, so they are cleared before the next test.
    view_set_replica_hooks(nullptr, nullptr);
    view_free_handle(d);
    view_free_handle(a);
}

TEST_F(ViewNsE2e, LoadStatusesThatStayQuietAndThoseThatPrint) {
    view_handle h = get("a");
    ASSERT_NE(h, nullptr);
    const view_fhandle_t dir = fh_of(1);
    // Status 1052 stays silent for both calls and 1014 for the object call. Status 1063 prints,
    // unless the object call is given its quiet flag. The symbolic link call has no such flag.
    struct row {
        std::uint32_t status;
        int quiet_flag;
        bool slink;
        bool prints;
    } rows[] = {
        {1052, 0, false, false}, {1014, 0, false, false}, {1063, 0, false, true},
        {1063, 1, false, false}, {1063, 0, true, true},   {1052, 0, true, false},
    };
    for (const row& r : rows) {
        // The reply is a status without a body. Both procedures get it, so the table suits
        // whichever of the two calls the row makes.
        set_replies("a", {{92, words_t{r.status}}, {93, words_t{r.status}}});
        view_ws_wso_upd_info_t upd{};
        // A marker that has to survive, since a failed load leaves the caller's structure as it
        // was.
        upd.flags = 0x5a;
        tbs_status_t st = 0;
        const std::string err = errors_of([&] {
            const view_fhandle_t link = fh_of(2);
            st = r.slink
                     ? view_ws_load_one_slink(h, nullptr, &dir, "/d", "leaf", &link, "second", 0, 0,
                                              nullptr, nullptr, &upd, nullptr)
                     : view_ws_load_one_object_ext(h, nullptr, &dir, "/d", "leaf", 0, 0, nullptr,
                                                   nullptr, r.quiet_flag, &upd, nullptr);
        });
        EXPECT_EQ(st, static_cast<tbs_status_t>(r.status));
        EXPECT_EQ(upd.flags, 0x5au);
        if (r.prints) {
            // The message names the object that was asked for. For a link this is the last name
            // passed, "second", and not "leaf".
            EXPECT_NE(err.find(std::string("Unable to load \"") + (r.slink ? "second" : "leaf")),
                      std::string::npos)
                << err;
            EXPECT_NE(err.find("Additional information may be available in the view log on host "
                               "\"127.0.0.1\""),
                      std::string::npos)
                << err;
        } else {
            EXPECT_EQ(err, "") << r.status;
        }
    }
    view_free_handle(h);
}

TEST_F(ViewNsE2e, AServerWithoutTheSnapshotDatabaseSaysSo) {
    // Site e's options declare procedures 68 and 94 missing. The two calls below meet that case
    // and report it with different statuses.
    view_handle h = get("e");
    ASSERT_NE(h, nullptr);
    tbs_status_t st = 0;
    const std::string err = errors_of([&] { st = view_ws_create_db(h); });
    EXPECT_EQ(st, TBS_ST_TIMEOUT);
    EXPECT_NE(err.find("doesn't support snapshot views: wrong version of Corvandel."),
              std::string::npos)
        << err;
    // The specific message takes the place of the general one, so the user does not see both.
    EXPECT_EQ(err.find("call failed"), std::string::npos) << err;
    view_free_handle(h);
    // The specification procedure missing is 1007.
    view_handle again = get("e");
    const std::string spec = broker_env::root_dir() + "/spec_out";
    // The output is captured and dropped, because only the status matters here.
    errors_of([&] { st = view_get_config_spec(again, spec.c_str(), nullptr); });
    EXPECT_EQ(st, TBS_ST_INCOMPATIBLE);
    view_free_handle(again);
}

// Reads the whole file at once. One that is missing or empty gives an empty string, so a
// comparison with real text fails as it should.
std::string file_text(const std::string& path) {
    std::ifstream f(path);
    std::stringstream out;
    out << f.rdbuf();
    return out.str();
}

TEST_F(ViewNsE2e, TheConfigurationSpecificationGoesToAndFromFiles) {
    view_get_config_spec_reply_t spec{};
    // The reply structure holds plain char pointers because decoding writes through them. Encoding
    // only reads, so string literals can stand here.
    spec.text1 = const_cast<char*>("element * LATEST\n");
    spec.text2 = const_cast<char*>("compiled");
    set_replies("a",
                {{94, reply_words(xdr_view_get_config_spec_reply_t, &spec)}, {95, words_t{0}}});
    view_handle h = get("a");
    const std::string dir = broker_env::root_dir() + "/spec";
    ::mkdir(dir.c_str(), 0755);
    const std::string text = dir + "/config_spec", compiled = dir + "/compiled";
    ASSERT_EQ(view_get_config_spec(h, text.c_str(), compiled.c_str()), 0);
    EXPECT_EQ(file_text(text), "element * LATEST\n");
    EXPECT_EQ(file_text(compiled), "compiled");
    // Asking for a file for the compiled form puts a 1 in the request.
    EXPECT_EQ(requests("a", 94).back(), words_t{1});  // the compiled form asked for
    struct stat st {};
    ASSERT_EQ(::stat(text.c_str(), &st), 0);
    // Passes if the group or others may read the file, so one of the two bits is enough.
    EXPECT_NE(st.st_mode & 0044, 0u);
    ASSERT_EQ(view_set_config_spec(h, text.c_str(), compiled.c_str(), 3), 0);
    EXPECT_EQ(count_proc("a", 95), 1);
    // A file that cannot be read is its errno's status, nothing sent.
    EXPECT_EQ(view_set_config_spec(h, (dir + "/none").c_str(), compiled.c_str(), 3), TBS_ST_ENOENT);
    // Still one call from before: the file is read first, and a failure there ends the operation.
    EXPECT_EQ(count_proc("a", 95), 1);
    view_free_handle(h);
}

TEST_F(ViewNsE2e, LoadScopePathnamesUpTo1023Bytes) {
    set_replies("a", {{129, words_t{0}}});
    view_handle h = get("a");
    // The two sides of the limit, which counts bytes without the terminator.
    const std::string fits(1023, 'p'), too_long(1024, 'p');
    EXPECT_EQ(view_frz_set_load_scope(h, nullptr, fits.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(count_proc("a", 129), 1);
    const auto sent = requests("a", 129);
    ASSERT_EQ(sent.size(), 1u);
    // A null uuid is sent as four zero words, at indexes 0 to 3, so the string's length is at
    // index 4.
    EXPECT_EQ(sent[0][4], 1023u);  // after the null replica uuid
    EXPECT_EQ(view_frz_set_load_scope(h, nullptr, too_long.c_str(), nullptr, nullptr),
              TBS_ST_EINVAL);
    // The longer pathname is refused by the client, and the server never sees it.
    EXPECT_EQ(count_proc("a", 129), 1);
    view_free_handle(h);
}

TEST_F(ViewNsE2e, WinkInOfAnObjectNotFoundSendsNoWink) {
    // Procedure 123 would succeed if it were called, so the zero count below shows the client's
    // own decision to stop after 1052.
    set_replies("a", {{120, words_t{1052}}, {123, words_t{0}}});
    view_handle h = get("a");
    const view_fhandle_t dir = fh_of(1);
    tbs_oid_t oid{};
    oid.time_low[0] = 0x42;
    EXPECT_EQ(view_wink_in(h, &dir, "do", &oid), 1052);
    EXPECT_EQ(count_proc("a", 120), 1);
    EXPECT_EQ(count_proc("a", 123), 0);
    view_free_handle(h);
}

TEST_F(ViewNsE2e, ExitUnhooksTheSharedHandleWhileAHandleIsHeld) {
    // The server answers the exit from its table and stays: what is seen
    // is the client's side alone.
    set_replies("f", {{VIEW_PROC_LORVEX_EXIT, words_t{0}}});
    view_handle h = get("f");
    ASSERT_NE(h, nullptr);
    // Kept for comparison only. As h still holds the old shared handle, its memory cannot be
    // reused, and a different pointer later does mean a new one.
    view_shared_handle* old = h->vsh;
    // Taken after the first handle was made, so the one contact that may be added belongs to the
    // second.
    const int contacts = count_proc("f", VIEW_PROC_CONTACT);
    EXPECT_EQ(lorvex_exit(h), 0);
    EXPECT_EQ(count_proc("f", VIEW_PROC_LORVEX_EXIT), 1);
    view_handle again = get("f");
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again->vsh, old);
    // A new contact shows that the second handle was not served from the shared one that the exit
    // took out.
    EXPECT_EQ(count_proc("f", VIEW_PROC_CONTACT), contacts + 1);
    // The old shared handle lives on with the reference of h alone, and freeing h below gives that
    // up.
    EXPECT_EQ(h->vsh->refcount, 1);
    view_free_handle(h);
    view_free_handle(again);
}

TEST_F(ViewNsE2e, ListingsOverUdpAskForAtMost8744Bytes) {
    // An empty listing: status 0, no entries, and 1 for the end of the directory. Procedure 10
    // belongs to view_readdir and 14 to view_readdir_ext.
    set_replies("a", {{10, words_t{0, 0, 1}}, {14, words_t{0, 0, 1}}});
    view_handle udp = get("a", 0);
    view_handle tcp = get("a", 1);
    ASSERT_NE(udp, nullptr);
    ASSERT_NE(tcp, nullptr);
    const view_fhandle_t dir = fh_of(1);
    // As large as the largest size asked for below.
    std::vector<char> buf(10000);
    std::uint32_t last = 0, used = 0;
    bool_t end = 0;
    struct row {
        view_handle h;
        std::uint32_t asked, sent;
    } rows[] = {{udp, 10000, 8744}, {udp, 4096, 4096}, {tcp, 10000, 10000}};
    // The last word of either request is the byte count. UDP cuts 10000 to 8744 but passes 4096
    // unchanged, and TCP sends 10000 as asked.
    for (const row& r : rows) {
        ASSERT_EQ(view_readdir_ext(r.h, &dir, 0, "", 0, r.asked, &last, &used, &end, buf.data()),
                  0);
        EXPECT_TRUE(end);
        EXPECT_EQ(used, 0u);
        EXPECT_EQ(requests("a", 14).back().back(), r.sent);
        ASSERT_EQ(view_readdir(r.h, &dir, 0, r.asked, buf.data(), &last, &used, &end), 0);
        EXPECT_TRUE(end);
        EXPECT_EQ(requests("a", 10).back().back(), r.sent);
    }
    // Entries with attributes: TCP only, from level 10.
    EXPECT_EQ(view_readdir_plus(udp, &dir, 0, "", 0, 100, &last, &used, &end, buf.data()),
              TBS_ST_EPFNOSUPPORT);
    view_free_handle(udp);
    view_free_handle(tcp);
    // Site c is level 9 and the handle uses TCP, so it is the level that rules the call out. The
    // count shows that nothing was sent.
    view_handle old = get("c");
    EXPECT_EQ(view_readdir_plus(old, &dir, 0, "", 0, 100, &last, &used, &end, buf.data()),
              TBS_ST_INCOMPATIBLE);
    EXPECT_EQ(count_proc("c", 135), 0);
    view_free_handle(old);
}

TEST_F(ViewNsE2e, AListingThatStopsEarlyLeavesTheConnectionSound) {
    // Three entries of one-byte names; the caller has room for one.
    const words_t entry = {1, 0x61000000, 7, 8, 0};
    words_t reply = {0};
    for (int i = 0; i < 3; ++i) reply.insert(reply.end(), entry.begin(), entry.end());
    // The 0 ends the list and the 1 says that the directory ends there. The caller stops before
    // this point and must not report that end.
    reply.insert(reply.end(), {0, 1});
    set_replies("a", {{10, reply}, {70, words_t{0, 2}}});
    for (int tcp : {1, 0}) {
        view_handle h = get("a", tcp);
        ASSERT_NE(h, nullptr);
        const view_fhandle_t dir = fh_of(1);
        // An entry with a one-byte name takes 16 bytes in the caller's buffer. The first fits in
        // 20, while a second would need 32.
        std::vector<char> buf(20, '\0');
        // The outputs start at values the call has to change: last goes from 9 to 0, the final
        // word of the entry taken, and end goes from 1 to false.
        std::uint32_t last = 9, used = 0;
        bool_t end = 1;
        ASSERT_EQ(view_readdir(h, &dir, 0, static_cast<std::uint32_t>(buf.size()), buf.data(),
                               &last, &used, &end),
                  0);
        EXPECT_EQ(used, 16u);
        EXPECT_EQ(last, 0u);
        EXPECT_FALSE(end);
        EXPECT_EQ(requests("a", 10).back().back(), 20u);
        // The next call on the connection reads its own reply.
        view_frz_state_t state = 0;
        // Over TCP, words left unread from the listing would be taken for the start of this reply.
        // The expected state 2 shows that the rest was skipped.
        EXPECT_EQ(view_frz_get_freeze_state(h, &state), 0);
        EXPECT_EQ(state, 2);
        view_free_handle(h);
    }
}

TEST_F(ViewNsE2e, LookupExtAsksForTheOidOnlyWhenGivenOne) {
    view_lookup_ext_reply_t r{};
    r.fh = fh_of(0x21);
    r.oid.time_low[0] = 0x55;
    std::strcpy(r.name, "found");
    set_replies("a", {{121, reply_words(xdr_view_lookup_ext_reply_t, &r)}});
    view_handle h = get("a");
    const view_fhandle_t dir = fh_of(1);
    char name[16] = {};
    view_fhandle_t fh{};
    view_vstat_t vs{};
    view_name_state_t state = 0;
    ASSERT_EQ(view_lookup_ext(h, &dir, "x", &fh, &vs, &state, nullptr, nullptr, sizeof name, name,
                              nullptr, nullptr),
              0);
    // The last word of the request says whether the oid is wanted. It is 0 for the null pointer
    // here and 1 in the next call.
    EXPECT_EQ(requests("a", 121).back().back(), 0u);
    EXPECT_STREQ(name, "found");
    tbs_oid_t oid{};
    ASSERT_EQ(view_lookup_ext(h, &dir, "x", &fh, &vs, &state, nullptr, &oid, sizeof name, name,
                              nullptr, nullptr),
              0);
    EXPECT_EQ(requests("a", 121).back().back(), 1u);
    EXPECT_EQ(oid.time_low[0], 0x55);
    // A name longer than the caller's buffer is no answer.
    char small[4] = "old";
    tbs_status_t st = 0;
    const std::string err = errors_of([&] {
        // "found" needs six bytes with its terminator and the buffer has four. The name is not cut
        // short: the whole reply is treated as undecodable, and "old" stays.
        st = view_lookup_ext(h, &dir, "x", &fh, &vs, &state, nullptr, nullptr, sizeof small, small,
                             nullptr, nullptr);
    });
    EXPECT_EQ(st, TBS_ST_TIMEOUT);
    EXPECT_NE(err.find("view_LOOKUP_EXT call failed"), std::string::npos) << err;
    EXPECT_STREQ(small, "old");
    // A buffer of no length takes no name.
    char none[4] = "old";
    // With size 0 the same reply is accepted and the name is dropped, so the size decides here,
    // not the pointer.
    ASSERT_EQ(view_lookup_ext(h, &dir, "x", &fh, &vs, &state, nullptr, nullptr, 0, none, nullptr,
                              nullptr),
              0);
    EXPECT_STREQ(none, "old");
    view_free_handle(h);
}

TEST_F(ViewNsE2e, AMalformedReplyIs1004WithTheRpcErrorAndTheBuffersUntouched) {
    view_handle h = get("a");
    const view_fhandle_t dir = fh_of(1);
    struct row {
        std::uint32_t proc;
        words_t reply;
    } rows[] = {
        {108, words_t{0, 1, 2}},                 // attributes broken off
        {128, words_t{0, 9, 3, 0, 1, 2, 3, 4}},  // three entries claimed, fewer sent
        {15, words_t{0, 1, 2000}},               // a pathname longer than the buffer
    };
    for (const row& r : rows) {
        set_replies("a", {{r.proc, r.reply}});
        view_vstat_t vs{};
        // Values for the call to leave alone. They show that a reply is decoded to its end before
        // anything is copied out to the caller.
        vs.kind = 77;
        // Room for four, so the three entries claimed would fit. The failure therefore comes from
        // the reply breaking off and not from the limit.
        std::vector<view_dirent_t> entries(4);
        entries[0].word = 77;
        char p1[32] = "keep", p2[32] = "keep";
        tbs_status_t st = 0;
        const std::string err = errors_of([&] {
            std::uint32_t off = 0, count = 0;
            std::int32_t value = 0;
            if (r.proc == 108)
                st = view_getattr(h, &dir, nullptr, &vs, nullptr, nullptr, nullptr, nullptr);
            else if (r.proc == 128)
                st = view_frz_readdir(h, &dir, 0, 1024, 4, &off, &count, &value, entries.data());
            else
                st = view_gpath(h, &dir, 0, sizeof p1, p1, sizeof p2, p2);
        });
        EXPECT_EQ(st, TBS_ST_TIMEOUT) << r.proc;
        EXPECT_NE(err.find("call failed"), std::string::npos) << err;
        EXPECT_EQ(vs.kind, 77);
        EXPECT_EQ(entries[0].word, 77u);
        EXPECT_STREQ(p1, "keep");
    }
    // More entries than the caller holds.
    set_replies("a",
                {{128, words_t{0, 9, 2, 0, 1, 2, 3, 4, 1, 0x65000000, 1, 2, 3, 4, 1, 0x65000000}}});
    // The reply holds two entries of six words each: four numbers, then the length 1 and the
    // letter "e". With room for one it fails as a whole, and with room for two the same reply
    // succeeds.
    std::vector<view_dirent_t> one(1);
    std::uint32_t off = 0, count = 0;
    std::int32_t value = 0;
    tbs_status_t st = 0;
    errors_of(
        [&] { st = view_frz_readdir(h, &dir, 0, 1024, 1, &off, &count, &value, one.data()); });
    EXPECT_EQ(st, TBS_ST_TIMEOUT);
    std::vector<view_dirent_t> two(2);
    ASSERT_EQ(view_frz_readdir(h, &dir, 0, 1024, 2, &off, &count, &value, two.data()), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_STREQ(two[1].name, "e");
    // None: nothing copied.
    set_replies("a", {{128, words_t{0, 9, 0, 0}}});
    // With a count of zero the call succeeds and the old contents of the array stay, so callers
    // have to go by the count.
    two[0].word = 55;
    ASSERT_EQ(view_frz_readdir(h, &dir, 0, 1024, 2, &off, &count, &value, two.data()), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(two[0].word, 55u);
    view_free_handle(h);
}

TEST_F(ViewNsE2e, FreezeStateMessages) {
    // Three replies for three calls: two refusals without a body, 1063 and 1001, and one success
    // that carries the state 4.
    set_replies("a", {{74, words_t{1063}}, {134, words_t{1001}}, {70, words_t{0, 4}}});
    view_handle h = get("a");
    int ok = 0;
    std::string err = errors_of([&] { EXPECT_EQ(view_frz_ok_to_set_spec(h, &ok), 1063); });
    // Status 1063 brings only the pointer to the log, without the line that names the operation.
    // The failure of view_frz_get_gen below does print that line.
    EXPECT_EQ(err.find("Operation"), std::string::npos) << err;
    EXPECT_NE(err.find("Additional information"), std::string::npos) << err;
    err = errors_of(
        [&] { EXPECT_EQ(view_frz_get_gen(h, nullptr, nullptr, nullptr, nullptr), TBS_ST_ERROR); });
    EXPECT_NE(err.find("Operation \"view_frz_get_gen\" failed"), std::string::npos) << err;
    view_frz_state_t state = 0;
    EXPECT_EQ(view_frz_get_freeze_state(h, &state), 0);
    EXPECT_EQ(state, 4);
    set_replies("a", {{134, words_t{0, 1, 2, 3, 4, 5}}});
    // The five values in the reply still have to decode, even though the caller passes null for
    // each output.
    EXPECT_EQ(view_frz_get_gen(h, nullptr, nullptr, nullptr, nullptr), 0);
    view_free_handle(h);
}

TEST_F(ViewNsE2e, TheNameCacheSparesThePeersLookups) {
    view_lookup_reply_t found{};
    found.fh = fh_of(0x21);
    found.vstat.oid.time_low[0] = 3;
    set_replies("a", {{107, reply_words(xdr_view_lookup_reply_t, &found)}});
    view_handle h = get("a");
    const view_fhandle_t dir = fh_of(1);
    ASSERT_EQ(view_clnt_cache_all_action(VCC_ACTION_ON), 0);
    view_fhandle_t fh{};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(view_clnt_cache_name_lookup(h, &dir, "n", 0, nullptr, &fh, nullptr, nullptr,
                                              nullptr, nullptr, nullptr),
                  0);
    EXPECT_EQ(fh.words[0], 0x21u);
    // Three lookups and one request: the first filled the cache and the other two were answered
    // from it.
    EXPECT_EQ(count_proc("a", 107), 1);
    // From here the server says not found, with the word 9. That answer is cached as well, so two
    // lookups of "gone" add one request and the count goes to 2.
    set_replies("a", {{107, words_t{1052, 9}}});
    std::uint32_t word = 0;
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(view_clnt_cache_name_lookup(h, &dir, "gone", 0, nullptr, &fh, nullptr, &word,
                                              nullptr, nullptr, nullptr),
                  1052);
    EXPECT_EQ(word, 9u);
    EXPECT_EQ(count_proc("a", 107), 2);
    // A reply that does not decode is no answer to keep.
    set_replies("a", {{107, words_t{0, 4, 1}}});
    view_fhandle_t kept = fh_of(0x31);
    errors_of([&] {
        EXPECT_EQ(view_clnt_cache_name_lookup(h, &dir, "broken", 0, nullptr, &kept, nullptr,
                                              nullptr, nullptr, nullptr, nullptr),
                  TBS_ST_TIMEOUT);
    });
    // The failed lookup left the caller's handle alone.
    EXPECT_EQ(kept.words[0], 0x31u);
    set_replies("a", {{107, reply_words(xdr_view_lookup_reply_t, &found)}});
    EXPECT_EQ(view_clnt_cache_name_lookup(h, &dir, "broken", 0, nullptr, &kept, nullptr, nullptr,
                                          nullptr, nullptr, nullptr),
              0);
    // The broken reply was the third request. As it was not kept, the same name goes to the server
    // again and makes the fourth.
    EXPECT_EQ(count_proc("a", 107), 4);
    ASSERT_EQ(view_clnt_cache_all_action(VCC_ACTION_OFF), 0);
    // The name "gone" was cached while the cache was on. With it off the lookup goes to the server
    // and makes the fifth request, and only that count matters here.
    view_clnt_cache_name_lookup(h, &dir, "gone", 0, nullptr, &fh, nullptr, &word, nullptr, nullptr,
                                nullptr);
    EXPECT_EQ(count_proc("a", 107), 5);
    view_free_handle(h);
}

TEST(ViewCltxtTimeout, ReadAndBounded) {
    // Values from 1 up are taken and capped at 1200, so 5000 gives 1200. An unset variable, zero,
    // a negative number, or text that is not wholly a number gives the default of 600; "12x" is
    // not read as 12.
    struct row {
        const char* value;
        int seconds;
    } rows[] = {{nullptr, 600}, {"5000", 1200}, {"1200", 1200}, {"30", 30},
                {"0", 600},     {"-3", 600},    {"abc", 600},   {"12x", 600}};
    for (const row& r : rows) {
        if (r.value == nullptr)
            ::unsetenv("CORVANDEL_VIEW_CLTXT_TIMEOUT");
        else
            ::setenv("CORVANDEL_VIEW_CLTXT_TIMEOUT", r.value, 1);
        // The rows run in one process and expect different results, so the variable has to be read
        // again on each call and not remembered from the first.
        EXPECT_EQ(view_cltxt_timeout(), r.seconds) << (r.value != nullptr ? r.value : "unset");
    }
    ::unsetenv("CORVANDEL_VIEW_CLTXT_TIMEOUT");
}

}  // namespace
