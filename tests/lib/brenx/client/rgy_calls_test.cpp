// The registry, scheduling, listing, local-path and remote-build calls
// through the broker, against stand-in brokers whose registry and answers
// are seeded by each test.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "brenx/brenx_listing.h"
#include "brenx/brenx_rgy_calls.h"
#include "brenx/brenx_server_calls.h"
#include "brenx/rgy_binding.h"
#include "broker_env.h"
#include "ks/stg.h"
#include "ks/testing.h"
#include "tbs/status.h"
#include "tbs/uuid.h"

namespace {

// The three texts differ from one another, so a call that mixed up the database stamp and the
// server stamp would fail the comparisons.
constexpr const char* DTM_TEXT = "11111111.22223333.4455.66:77:88:99:aa:bb";
constexpr const char* SVR_TEXT = "0a0b0c0d.01020304.0506.07:08:09:0a:0b:0c";
constexpr const char* REPLICA_TEXT = "deadbeef.00010002.0304.05:06:07:08:09:0a";

tbs_uuid_t uuid_of(const char* text) {
    // Starts as zeros, so a text that does not parse fails the expectation with that text in the
    // message.
    tbs_uuid_t u{};
    EXPECT_EQ(tbs_str_to_uuid(text, &u), 0) << text;
    return u;
}

// A uuid whose first byte is the low byte of n, the others 0.
tbs_uuid_t small_uuid(std::uint32_t n) {
    tbs_uuid_t u{};
    // small_uuid(0x20005003) has first byte 3, so the consecutive program numbers used below get
    // distinct uuids; numbers 256 apart would get the same one.
    u.time_low[0] = static_cast<unsigned char>(n);
    return u;
}

bool same(const tbs_uuid_t& a, const tbs_uuid_t& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// An elist with its texts freed at the end.
struct elist {
    explicit elist(int n) : max(n), list(rgy_elist_alloc(n)) {}
    // Takes the allocated size and not the count a call returned, so a text left by a call that
    // failed part way is freed as well.
    ~elist() { rgy_elist_free(list, max); }
    std::vector<std::string> texts(int count) const {
        std::vector<std::string> t;
        for (int i = 0; i < count; ++i) t.push_back(list[i].text != nullptr ? list[i].text : "");
        return t;
    }
    int max;
    rgy_svr_entry_t* list;
};

// SetUp picks the name but does not start the broker, because most tests first write the files it
// is to serve. start() then fills h_, which TearDown gives back before it stops the broker.
class Calls : public ::testing::Test {
protected:
    void SetUp() override {
        BROKER_ENV_REQUIRE();
        name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    void TearDown() override {
        brenx_free_handle(h_);
        brenx_reset_handles_for_test();
        b.stop();
    }
    // Writes into the folder of the broker called name_, so after a change of name_ the files
    // belong to a new broker.
    bool seed(const std::string& rel, const std::string& text) {
        return broker_env::seed(name_, rel, text);
    }
    // Starts the broker and opens a handle to it.
    void start(const std::string& options = "") {
        // The options are lines of text that change how the broker behaves, such as lacking a
        // procedure or sending small pages.
        ASSERT_TRUE(b.start(name_, "", options));
        ASSERT_EQ(brenx_get_handle_prim_timeout("localhost", 0, &h_, 5, 0), 0);
    }
    // Reads a file from the broker's folder, which shows what the broker stored or was asked, as
    // opposed to what the client reported.
    std::string file(const std::string& rel) const {
        return broker_env::read_file(b.folder() + "/" + rel);
    }

    broker_env::broker b;
    brenx_handle* h_ = nullptr;
    std::string name_;
};

// Follows one database through reading, adding and removing. Additions are held to the database
// stamp and removals to the server stamp, so the same outdated id is refused for one and accepted
// for the other.
TEST_F(Calls, StampsGoInAndComeOut) {
    ASSERT_TRUE(seed("registry/server", std::string("svr_dtm ") + SVR_TEXT + "\n"));
    ASSERT_TRUE(seed("registry/qib_tag",
                     std::string("dtm ") + DTM_TEXT + "\n-tag=a;-region=r1;\n-tag=b;\n"));
    start();
    const tbs_uuid_t dtm = uuid_of(DTM_TEXT), svr = uuid_of(SVR_TEXT);
    rgy_id_t id{};
    ASSERT_EQ(brenx_rgy_get_id(h_, RGY_DB_QIB_TAG, 3, &id), 0);
    EXPECT_TRUE(same(id.dtm, dtm));
    EXPECT_TRUE(same(id.svr_dtm, svr));
    rgy_id_t d{};
    // u4 starts as a non-zero uuid so that the zeros expected below prove the call wrote it.
    tbs_uuid_t u3{}, u4 = small_uuid(9);
    ASSERT_EQ(brenx_rgy_get_dtm(h_, RGY_DB_QIB_TAG, 3, &d, &u3, &u4), 0);
    EXPECT_TRUE(same(d.dtm, dtm));
    EXPECT_TRUE(same(u4, tbs_uuid_t{}));
    // A lookup sends a stamp and a position and gets the server's back.
    rgy_id_t lid{};
    rgy_svr_cursor_h_t cursor = 0;
    elist e(5);
    int count = -1;
    ASSERT_EQ(brenx_rgy_findbystring_entry(h_, RGY_DB_QIB_TAG, 3, "", "-tag", "b", &lid, &cursor, 5,
                                           e.list, &count),
              0);
    ASSERT_EQ(count, 1);
    // Handles number the seeded entries from 1 in file order, so b is 2.
    EXPECT_EQ(e.list[0].handle, 2u);
    EXPECT_STREQ(e.list[0].text, "-tag=b;");
    EXPECT_TRUE(same(lid.dtm, dtm));
    // One entry came back for a batch of 5, so the list is at its end and the position is 0.
    EXPECT_EQ(cursor, 0u);
    // An addition with the current stamp moves the database stamp only.
    ASSERT_EQ(brenx_rgy_add_entry(h_, RGY_DB_QIB_TAG, 3, &id, "-tag=c;"), 0);
    rgy_id_t now{};
    ASSERT_EQ(brenx_rgy_get_id(h_, RGY_DB_QIB_TAG, 3, &now), 0);
    EXPECT_FALSE(same(now.dtm, dtm));
    EXPECT_TRUE(same(now.svr_dtm, svr));
    // id still holds the stamp from before the first addition, so the same call that just worked
    // is now refused.
    EXPECT_EQ(brenx_rgy_add_entry(h_, RGY_DB_QIB_TAG, 3, &id, "-tag=d;"), RGY_ST_MODIFIED);
    // Sent with the current stamp, so the refusal comes from the text, which lacks its closing
    // semicolon.
    EXPECT_EQ(brenx_rgy_add_entry(h_, RGY_DB_QIB_TAG, 3, &now, "-tag=d"), TBS_ST_EINVAL);
    // A removal names its entry by handle and is held to the server stamp.
    EXPECT_EQ(brenx_rgy_remove_entry(h_, RGY_DB_QIB_TAG, 3, &id, 1), 0);
    rgy_id_t wrong = now;
    // The reverse case: the server stamp is wrong, and the refusal leaves entry 2 in place for the
    // file check at the end.
    wrong.svr_dtm = dtm;
    EXPECT_EQ(brenx_rgy_remove_entry(h_, RGY_DB_QIB_TAG, 3, &wrong, 2), RGY_ST_MODIFIED);
    EXPECT_EQ(brenx_rgy_remove_entry(h_, RGY_DB_QIB_TAG, 3, &now, 99), TBS_ST_NOT_FOUND);
    // Databases are numbered from 0 and the last, "domains", is 11, so 12 is the first number out
    // of range.
    EXPECT_EQ(brenx_rgy_get_id(h_, 12, 3, &now), TBS_ST_EINVAL);
    // The database's file holds what is left.
    const std::string text = file("registry/qib_tag");
    // The first line holds the database stamp, which changed with the updates and is not known
    // beforehand, so it is cut off. The remaining entries keep their handles 2 and 3 after 1 is
    // removed.
    EXPECT_EQ(text.substr(text.find('\n') + 1), "2 -tag=b;\n3 -tag=c;\n");
}

TEST_F(Calls, LookupsOfEachKindInBatches) {
    const std::string replica = REPLICA_TEXT;
    // The entries get handles 1 to 5: two in r1 and three in r2, with attributes on 1 and 3 alone.
    // The counts expected below all follow from this.
    ASSERT_TRUE(seed("registry/qib_object",
                     "-qib_replica=" + replica +
                         ";-region=r1;-attributes=mode=sync,ro,owner=bob;\n"
                         "-qib_replica=00000000.00000000.0000.00:00:00:00:00:01;-region=r1;\n"
                         "-region=r2;-attributes=ro;\n"
                         "-region=r2;\n"
                         "-region=r2;-tag=last;\n"));
    start();
    rgy_id_t id{};
    int count = -1;
    // Goes back to the first position and sets the count to -1, so a count left over from an
    // earlier call cannot pass for a new answer.
    auto fresh = [&](rgy_svr_cursor_h_t* c) {
        *c = 0;
        count = -1;
    };
    rgy_svr_cursor_h_t cursor = 0;
    {
        elist e(5);
        const tbs_uuid_t key = uuid_of(REPLICA_TEXT);
        ASSERT_EQ(brenx_rgy_findbyuuid_entry(h_, RGY_DB_QIB_OBJECT, 3, "", "-qib_replica", &key,
                                             &id, &cursor, 5, e.list, &count),
                  0);
        EXPECT_EQ(count, 1);
        EXPECT_EQ(e.list[0].handle, 1u);
    }
    struct attr_case {
        const char* name;
        const char* value;
        int count;
    };
    // An empty value matches an attribute whatever it holds, so "ro" finds entries 1 and 3 and
    // "mode" finds entry 1. A given value is compared whole: "bo" does not find "bob".
    for (const attr_case& c : {attr_case{"owner", "bob", 1}, attr_case{"ro", "", 2},
                               attr_case{"owner", "bo", 0}, attr_case{"mode", "", 1}}) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        elist e(5);
        fresh(&cursor);
        ASSERT_EQ(brenx_rgy_findbyattr_entry(h_, RGY_DB_QIB_OBJECT, 3, nullptr, "-attributes",
                                             c.name, c.value, &id, &cursor, 5, e.list, &count),
                  0);
        EXPECT_EQ(count, c.count);
    }
    {
        elist e(5);
        fresh(&cursor);
        // An entry has to match both patterns. The first fits 3, 4 and 5 and the second 1 and 3,
        // which leaves 3.
        const char* patterns[] = {"*-region=r2;*", "*-attributes=*"};
        ASSERT_EQ(brenx_rgy_get_pattern_entry(h_, RGY_DB_QIB_OBJECT, 3, "", &id, &cursor, patterns,
                                              2, 5, e.list, &count),
                  0);
        ASSERT_EQ(count, 1);
        EXPECT_STREQ(e.list[0].text, "-region=r2;-attributes=ro;");
    }
    // All entries of a region, two at a time: the position names the last
    // entry of a full batch, and 0 comes back with the last, short one.
    fresh(&cursor);
    std::vector<std::uint32_t> handles;
    std::vector<rgy_svr_cursor_h_t> positions;
    // Two rounds are expected; the limit of 3 makes a position that never returns to 0 fail the
    // comparison instead of looping for ever.
    for (int batch = 0; batch < 3; ++batch) {
        elist e(2);
        ASSERT_EQ(
            brenx_rgy_get_entry(h_, RGY_DB_QIB_OBJECT, 3, "r2", &id, &cursor, 2, e.list, &count),
            0);
        for (int i = 0; i < count; ++i) handles.push_back(e.list[i].handle);
        positions.push_back(cursor);
        // As input 0 means the start, so going on here would list the region again.
        if (cursor == 0) break;
    }
    EXPECT_EQ(handles, (std::vector<std::uint32_t>{3, 4, 5}));
    // The first batch holds 3 and 4 and is full, so the position is 4; the second holds 5 alone
    // and ends with 0.
    EXPECT_EQ(positions, (std::vector<rgy_svr_cursor_h_t>{4, 0}));
    // One entry asked for: the reply's single-entry form.
    elist one(1);
    fresh(&cursor);
    ASSERT_EQ(brenx_rgy_get_entry(h_, RGY_DB_QIB_OBJECT, 3, "", &id, &cursor, 1, one.list, &count),
              0);
    EXPECT_EQ(count, 1);
    // A batch of one is full with one entry, so the position names entry 1 and is not 0.
    EXPECT_EQ(cursor, 1u);
    // Two batches of the region and this single entry make 3 calls of procedure 16; the lookups by
    // uuid, attribute and pattern are not counted under it.
    EXPECT_EQ(b.calls(16), 3);
}

TEST_F(Calls, AReplyWithMoreRecordsThanAskedForIsRefused) {
    ASSERT_TRUE(seed("registry/view_tag", "-tag=a;\n-tag=b;\n-tag=c;\n"));
    // The option makes the broker answer with more records than the 2 asked for, which would not
    // fit the caller's list.
    start("overfill\n");
    rgy_id_t id{};
    rgy_svr_cursor_h_t cursor = 0;
    elist e(2);
    int count = -1;
    EXPECT_EQ(brenx_rgy_get_entry(h_, RGY_DB_VIEW_TAG, 3, "", &id, &cursor, 2, e.list, &count),
              TBS_ST_ERROR);
    // The reply is refused whole: count, position and list stay as they were, with nothing half
    // copied for the caller to free.
    EXPECT_EQ(count, -1);
    EXPECT_EQ(cursor, 0u);
    EXPECT_EQ(e.list[0].text, nullptr);
    EXPECT_EQ(e.list[1].text, nullptr);
}

// At namespace scope because the allocator is a set of plain function pointers, with no way to
// hand failing_malloc a value.
std::size_t failing_size = 0;
void* failing_malloc(std::size_t n) {
    // Refuses requests of exactly this size and passes the others on, so one chosen copy fails
    // while the rest of the call works.
    return n == failing_size ? nullptr : std::malloc(n);
}

TEST_F(Calls, ACopyThatFailsPartWayKeepsWhatWasCopied) {
    // The text is 7 + 2990 + 1 = 2998 characters, so its copy asks for 2999 bytes with the
    // terminator. Such an odd, large size keeps other allocations from being hit by mistake.
    const std::string big = "-title=" + std::string(2990, 't') + ";";
    ASSERT_TRUE(seed("registry/view_tag", "-tag=a;\n" + big + "\n-tag=c;\n"));
    start();
    rgy_id_t id{};
    rgy_svr_cursor_h_t cursor = 0;
    elist e(3);
    int count = -1;
    failing_size = big.size() + 1;
    const stg_system_allocator failing = {failing_malloc, std::realloc, std::free};
    // Switched in after the broker is started and the list allocated, so the listing call alone
    // runs with it.
    stg_set_system_allocator(&failing);
    const tbs_status_t st =
        brenx_rgy_get_entry(h_, RGY_DB_VIEW_TAG, 3, "", &id, &cursor, 3, e.list, &count);
    // Put back before the results are checked, so that neither the checks nor the clean-up run
    // with the failing allocator.
    stg_set_system_allocator(nullptr);
    EXPECT_EQ(st, TBS_ST_ENOMEM);
    // The count is that of the reply, not of the texts copied, so after this status a caller must
    // expect null texts among the entries.
    EXPECT_EQ(count, 3);
    EXPECT_EQ(e.list[0].handle, 1u);
    EXPECT_STREQ(e.list[0].text, "-tag=a;");
    // The handle is stored before the text is copied, so the entry that failed has its handle but
    // no text, while the one after it was not touched.
    EXPECT_EQ(e.list[1].handle, 2u);
    EXPECT_EQ(e.list[1].text, nullptr);
    EXPECT_EQ(e.list[2].handle, 0u);
    EXPECT_EQ(e.list[2].text, nullptr);
}

TEST_F(Calls, FailedCallsAndOlderBrokers) {
    // Takes two procedures away from the broker: 76, which serves the pattern lookup, and 16,
    // which serves the plain listing.
    start("lack 76\nlack 16\n");
    rgy_id_t id{};
    rgy_svr_cursor_h_t cursor = 0;
    elist e(1);
    int count = -1;
    const char* patterns[] = {"*"};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(
        brenx_rgy_get_pattern_entry(h_, 0, 3, "", &id, &cursor, patterns, 1, 1, e.list, &count),
        TBS_ST_INCOMPATIBLE);
    // A missing pattern lookup is told by the status alone. The plain listing below ends in a
    // time-out instead and does write a message.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(brenx_rgy_get_entry(h_, 0, 3, "", &id, &cursor, 1, e.list, &count), TBS_ST_TIMEOUT);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("brenx_rgy_get_entry call failed"),
              std::string::npos);
    EXPECT_EQ(count, -1);
    // A broker whose host is no registry server.
    b.stop();
    brenx_free_handle(h_);
    h_ = nullptr;
    // The broker that follows has the same host name, so handles kept from the stopped one are
    // dropped first; otherwise the new start could be given one of them.
    brenx_reset_handles_for_test();
    // A new name gives the second broker a folder of its own, apart from the first one's files.
    name_ += "_not_registry";
    start("registry_status 1029\n");
    EXPECT_EQ(brenx_rgy_get_id(h_, 0, 3, &id), RGY_ST_NOT_REGISTRY_SERVER);
    EXPECT_EQ(brenx_rgy_get_entry(h_, 0, 3, "", &id, &cursor, 1, e.list, &count),
              RGY_ST_NOT_REGISTRY_SERVER);
    // The count has been -1 since the top of the test, so none of the failed calls wrote it.
    EXPECT_EQ(count, -1);
}

TEST_F(Calls, DatabaseListFitsTheCallersArrayOrIsRefused) {
    ASSERT_TRUE(seed("registry/regions", "-region=r1;\n-region=r2;\n"));
    start();
    rgy_db_info_t infos[RGY_DB_COUNT] = {};
    int count = -1;
    // An array one short is refused whole: the count stays -1 and no name is filled in, so there
    // is nothing to free after this call.
    EXPECT_EQ(brenx_rgy_get_db_list(h_, 3, 0, infos, RGY_DB_COUNT - 1, &count), TBS_ST_ERROR);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(infos[0].name, nullptr);
    ASSERT_EQ(brenx_rgy_get_db_list(h_, 3, 0, infos, RGY_DB_COUNT, &count), 0);
    ASSERT_EQ(count, RGY_DB_COUNT);
    EXPECT_STREQ(infos[0].name, "view_object");
    EXPECT_STREQ(infos[11].name, "domains");
    EXPECT_EQ(infos[RGY_DB_REGIONS].b, 2);
    // The names are allocated for the caller, who frees each of them; the array itself is the
    // caller's own.
    for (rgy_db_info_t& i : infos) stg_free(i.name);
}

TEST_F(Calls, AccessCheckBackupAndConfigurationChanges) {
    start();
    // No password file exists yet, which is reported differently from a wrong password. The file
    // is then written while the broker runs, and the next call already finds it.
    EXPECT_EQ(brenx_rgy_chk_access(h_, RGY_DB_QIB_TAG, 3, 0, "any"), TBS_ST_NOT_FOUND);
    ASSERT_TRUE(seed("password", "s3cret\n"));
    EXPECT_EQ(brenx_rgy_chk_access(h_, RGY_DB_QIB_TAG, 3, 0, "s3cret"), 0);
    // One character short of the password, so a comparison that stops at the shorter text would
    // let it pass.
    EXPECT_EQ(brenx_rgy_chk_access(h_, RGY_DB_QIB_TAG, 3, 0, "s3cre"), TBS_ST_EACCES);
    // Starts with a text so that the empty list expected first must have been written by the call.
    char buf[RGY_BACKUP_BUF_SIZE] = "unset";
    // The call takes the address of a pointer to the buffer, so the array needs a pointer variable
    // of its own.
    char* p = buf;
    ASSERT_EQ(brenx_rgy_get_backup(h_, 3, &p), 0);
    EXPECT_STREQ(buf, "");
    // A list of 512 characters has to come back whole, without being cut.
    const std::string list(512, 'b');
    ASSERT_EQ(brenx_rgy_set_backup(h_, 3, list.c_str()), 0);
    ASSERT_EQ(brenx_rgy_get_backup(h_, 3, &p), 0);
    EXPECT_EQ(std::string(buf), list);
    ASSERT_EQ(brenx_rgy_clnt_conf_change(h_, 3, 10, "regsrv2"), 0);
    // Change 13 makes the host stop answering as a registry server and change 12 makes it one
    // again, as the two get_id calls show.
    ASSERT_EQ(brenx_rgy_svr_conf_change(h_, 3, 13, ""), 0);
    rgy_id_t id{};
    EXPECT_EQ(brenx_rgy_get_id(h_, 0, 3, &id), RGY_ST_NOT_REGISTRY_SERVER);
    ASSERT_EQ(brenx_rgy_svr_conf_change(h_, 3, 12, ""), 0);
    EXPECT_EQ(brenx_rgy_get_id(h_, 0, 3, &id), 0);
    // The broker logs the changes in the order they came; an empty argument leaves a blank at the
    // end of its line.
    EXPECT_EQ(file("conf_changes"), "clnt 10 regsrv2\nsvr 13 \nsvr 12 \n");
}

// Registers a made-up server of this process with the broker.
void register_fake(brenx_handle* h, std::uint32_t prog, int family, std::uint16_t port,
                   const char* path) {
    brenx_socket_desc d{};
    // No socket is opened: the broker is given just the family and port, which is all the listing
    // tests look at.
    d.fd = -1;
    d.addr.sa.sa_family = static_cast<sa_family_t>(family);
    if (family == AF_INET)
        d.addr.in4.sin_port = htons(port);
    else
        d.addr.in6.sin6_port = htons(port);
    d.protocol = BRENX_PROTOCOL_TCP;
    const brenx_rpc_trait_t t{prog, 1, BRENX_PROTOCOL_TCP};
    // The uuid is derived from the program number, so a test can work out which uuid belongs to
    // which server without keeping it.
    const tbs_uuid_t u = small_uuid(prog);
    ASSERT_EQ(brenx_register_server(h, &t, &u, path, &d, 1), 0);
}

int chain_length(const llist_d* head) {
    int n = 0;
    // Stops at null as well as at the head, so a zeroed head that no call has touched counts as 0,
    // just like an emptied ring.
    for (const llist_d* p = head->next; p != nullptr && p != head; p = p->next) ++n;
    return n;
}

TEST_F(Calls, ListingAcrossPagesWithFilters) {
    // With 2 entries to a page the five servers come as 2, 2 and 1, hence the 3 calls of procedure
    // 73 expected below.
    start("page_entries 2\n");
    for (std::uint32_t i = 0; i < 5; ++i)
        register_fake(h_, 0x20005000 + i, i == 4 ? AF_INET6 : AF_INET,
                      static_cast<std::uint16_t>(1000 + i), ("/srv/" + std::to_string(i)).c_str());
    llist_d head{};
    ASSERT_EQ(brenx_list_matching_servers(h_, BRENX_MATCH_ANY, BRENX_MATCH_ANY, BRENX_MATCH_ANY,
                                          BRENX_MATCH_ANY, nullptr, BRENX_MATCH_ANY, nullptr,
                                          &head),
              0);
    ASSERT_EQ(chain_length(&head), 5);
    EXPECT_EQ(b.calls(73), 3);
    // The broker writes down the size asked for with each page, and it is the same for all three.
    EXPECT_EQ(file("list_asked"), "1088\n1088\n1088\n");
    std::vector<std::string> names;
    for (llist_d* p = head.next; p != &head; p = p->next)
        names.push_back(brenx_server_list_rec(static_cast<brenx_server_list_node*>(p->data))->name);
    EXPECT_EQ(names, (std::vector<std::string>{"/srv/0", "/srv/1", "/srv/2", "/srv/3", "/srv/4"}));
    // A connectable entry is at the broker's address of a family the server
    // listens on; this broker is reached over IPv4 only.
    stg_area area = stg_create_area(4096);
    auto* first = static_cast<brenx_server_list_node*>(head.next->data);
    brenx_server_conn_entry* c = brenx_get_server_entry(h_, first, area);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->addr.sa.sa_family, AF_INET);
    EXPECT_EQ(c->addr.in4.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(c->addr.in4.sin_port), 1000);
    EXPECT_EQ(c->prog, 0x20005000u);
    EXPECT_STREQ(c->name, "/srv/0");
    auto* last = static_cast<brenx_server_list_node*>(head.prev->data);
    // The last server is the IPv6 one, so there is no broker address to pair with its port and no
    // entry is made.
    EXPECT_EQ(brenx_get_server_entry(h_, last, area), nullptr);
    // The connectable entry was made in this area, so its fields are checked before the area goes.
    stg_delete_area(&area);
    brenx_destroy_server_entry_list(&head);
    // Destroying the list leaves the head empty and ready for use, and the filter loop relies on
    // that by passing the same head each time.
    EXPECT_EQ(chain_length(&head), 0);
    // Filters.
    struct filter_case {
        std::int64_t prog, port, pid;
        const char* name;
        int found;
    };
    const std::int64_t any = BRENX_MATCH_ANY;
    // All five servers were registered by this process, so its own pid finds 5 and the next number
    // none. Filters must hold together: program 0x20005002 has port 1002, so with port 1003
    // nothing is found.
    const filter_case cases[] = {
        {0x20005002, any, any, nullptr, 1}, {any, 1003, any, nullptr, 1},
        {any, any, ::getpid(), nullptr, 5}, {any, any, ::getpid() + 1, nullptr, 0},
        {any, any, any, "/srv/1", 1},       {0x20005002, 1003, any, nullptr, 0},
    };
    for (const filter_case& f : cases) {
        ASSERT_EQ(brenx_list_matching_servers(h_, f.prog, 1, BRENX_PROTOCOL_TCP, f.port, nullptr,
                                              f.pid, f.name, &head),
                  0);
        EXPECT_EQ(chain_length(&head), f.found);
        brenx_destroy_server_entry_list(&head);
    }
    // Gives the uuid register_fake made for /srv/3, whose first byte is 3.
    const tbs_uuid_t u3 = small_uuid(0x20005003);
    ASSERT_EQ(brenx_list_matching_servers(h_, any, any, any, any, &u3, any, nullptr, &head), 0);
    EXPECT_EQ(chain_length(&head), 1);
    brenx_destroy_server_entry_list(&head);
    // A null head leaves nowhere to put the list, so the call is refused.
    EXPECT_EQ(brenx_list_matching_servers(h_, any, any, any, any, nullptr, any, nullptr, nullptr),
              TBS_ST_ERROR);
    // A caller's page never asks for more than 8744 bytes.
    std::vector<char> big(20000);
    std::uint32_t next = 0, used = 0;
    int complete = 0;
    ASSERT_EQ(brenx_list_servers(h_, 0, 20000, big.data(), &next, &used, &complete), 0);
    const std::string asked = file("list_asked");
    // The log ends with the latest request; its last 6 characters are the line break before it,
    // the four digits and the line break after it. 20000 was asked for and 8744 sent.
    EXPECT_EQ(asked.substr(asked.size() - 6), "\n8744\n");
}

TEST_F(Calls, AStuckCursorEndsTheListing) {
    // The option keeps the list position from moving on, so a client that trusted it would ask for
    // the same page for ever.
    start("stuck_list\n");
    register_fake(h_, 0x20005100, AF_INET, 2000, "/srv/a");
    register_fake(h_, 0x20005101, AF_INET, 2001, "/srv/b");
    llist_d head{};
    const std::int64_t any = BRENX_MATCH_ANY;
    EXPECT_EQ(brenx_list_matching_servers(h_, any, any, any, any, nullptr, any, nullptr, &head),
              TBS_ST_ERROR);
    // Entries from pages already read are not handed over with the error, so the caller has
    // nothing to destroy.
    EXPECT_EQ(chain_length(&head), 0);
}

TEST_F(Calls, AVersionFiveBrokerListsIPv4Ports) {
    start("version 5\n");
    EXPECT_EQ(brenx_get_server_protocol_version(h_), 5);
    register_fake(h_, 0x20005200, AF_INET, 3000, "/srv/v5");
    llist_d head{};
    const std::int64_t any = BRENX_MATCH_ANY;
    ASSERT_EQ(brenx_list_matching_servers(h_, any, any, any, 3000, nullptr, any, nullptr, &head),
              0);
    ASSERT_EQ(chain_length(&head), 1);
    // The older broker's answer is turned into the same record type, with its one IPv4 port, so
    // callers need not know which version replied.
    const brenx_server_rec_t* r =
        brenx_server_list_rec(static_cast<brenx_server_list_node*>(head.next->data));
    EXPECT_EQ(r->port_count, 1u);
    EXPECT_EQ(r->family0, static_cast<std::uint32_t>(AF_INET));
    brenx_destroy_server_entry_list(&head);
    // The version decides which procedure is called: 22 is used, and 73 is not even tried.
    EXPECT_EQ(b.calls(22), 1);
    EXPECT_EQ(b.calls(73), 0);
}

TEST_F(Calls, LocalPathsFitTheCallersBuffer) {
    // Each line maps a path prefix to a local one. The target of /edge is a slash and 1021
    // letters, 1022 characters, so the tail of the path asked for decides whether the result fits.
    ASSERT_TRUE(seed("local_paths", "/net/a /local/a\n/long /" + std::string(1100, 'x') +
                                        "\n"
                                        "/edge /" +
                                        std::string(1021, 'e') + "\n/tmp /local/tmp\n"));
    start();
    char buf[BRENX_LOCAL_PATH_SIZE];
    ASSERT_EQ(brenx_get_local_path("localhost", "/net/a/b", 7, buf), 0);
    EXPECT_STREQ(buf, "/local/a/b");
    // A path under none of the prefixes comes back unchanged and with success.
    ASSERT_EQ(brenx_get_local_path("localhost", "/other", 7, buf), 0);
    EXPECT_STREQ(buf, "/other");
    // 1,023 characters fit, 1,024 do not.
    ASSERT_EQ(brenx_get_local_path("localhost", "/edge/", 7, buf), 0);
    // The 1022 characters of the target and the slash make 1023, which leaves room for the
    // terminator. /edge/x would make 1024.
    EXPECT_EQ(std::strlen(buf), 1023u);
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(brenx_get_local_path("localhost", "/edge/x", 7, buf), TBS_ST_ERROR);
    // The buffer still holds the filler, so a result that is too long is refused without writing a
    // shortened path.
    EXPECT_EQ(buf[0], 'z');
    EXPECT_EQ(brenx_get_local_path("localhost", "/long/x", 7, buf), TBS_ST_ERROR);
    // Without a host, the host that holds the path.
    ASSERT_EQ(brenx_get_local_path(nullptr, "/tmp", 7, buf), 0);
    EXPECT_STREQ(buf, "/local/tmp");
}

TEST_F(Calls, LocalPathOfAnOlderBroker) {
    start("lack 23\n");
    char buf[BRENX_LOCAL_PATH_SIZE];
    ::testing::internal::CaptureStderr();
    // The status is the one the pattern lookup gives for a missing procedure, but this call also
    // writes a message.
    EXPECT_EQ(brenx_get_local_path("localhost", "/x", 0, buf), TBS_ST_INCOMPATIBLE);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("brenx_get_local_path call failed"),
              std::string::npos);
}

TEST_F(Calls, RemoteBuildHelloFillsEveryOutput) {
    // The file holds one line for each text output, in the order of the arguments; the middle one,
    // at 40 characters, is the one meant to overflow later.
    ASSERT_TRUE(seed("remote_build", "first text\n" + std::string(40, 's') + "\nthird\n"));
    start();
    int i1 = 0, i2 = 0, i3 = 0;
    time_t t = 0;
    // 40 characters need 41 bytes with the terminator, so small is one byte short for the middle
    // text and big has room to spare.
    char a[64], c[64], small[40];
    char big[64];
    ASSERT_EQ(brenx_remote_build_request_hi(h_, "builder", 501, 20, &i1, &i2, &t, &i3, a, sizeof a,
                                            big, sizeof big, c, sizeof c),
              0);
    // The two ids come back as they were sent, and the third number is the broker's own process
    // id, so it can be checked against b.pid().
    EXPECT_EQ(i1, 501);
    EXPECT_EQ(i2, 20);
    EXPECT_EQ(i3, b.pid());
    EXPECT_GT(t, 0);
    EXPECT_STREQ(a, "first text");
    EXPECT_EQ(std::string(big), std::string(40, 's'));
    EXPECT_STREQ(c, "third");
    // A text one character longer than its buffer holds is refused alone.
    std::memset(a, 'z', sizeof a);
    EXPECT_EQ(brenx_remote_build_request_hi(h_, "builder", 501, 20, &i1, &i2, &t, &i3, a, sizeof a,
                                            small, sizeof small, c, sizeof c),
              TBS_ST_ERROR);
    // The output that did not fit is set to an empty string, while a, overwritten just before, is
    // filled again. The error therefore does not mean that the other outputs are unset.
    EXPECT_STREQ(small, "");
    EXPECT_STREQ(a, "first text");
    EXPECT_STREQ(c, "third");
}

TEST_F(Calls, SchedulingReportWithItsOwnHandle) {
    start();
    const tbs_uuid_t u = uuid_of(REPLICA_TEXT);
    const brenx_sched_params_t params{3, 42};
    // Passing no handle makes the call get one for itself; the report must still reach this
    // broker.
    ASSERT_EQ(brenx_sched_info(nullptr, &u, &params), 0);
    EXPECT_EQ(file("sched"), std::to_string(::getpid()) + " " + REPLICA_TEXT + " 3 42\n");
    // The handle made for the call was given back.
    EXPECT_EQ(brenx_handle_refcount_for_test(h_), 1);
}

}  // namespace

BROKER_ENV_MAIN()
