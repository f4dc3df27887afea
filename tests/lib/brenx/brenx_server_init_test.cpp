// The socket argument, the run-time parameter file and port ranges, socket
// allocation, registry entry texts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "brenx/brenx_server_init.h"
#include "brenx/rgy_entry.h"
#include "ks/ks_product.h"
#include "ks/rt.h"
#include "ks/testing.h"
#include "tbs/status.h"

namespace {

// One row of the table below. In arg the letters L, A and B stand for descriptor numbers known
// only at run time: the read end of the lifeline pipe, a UDP socket and a TCP socket.
struct Case {
    const char* arg;
    tbs_status_t status;
    int count;      // sockets stored
    bool consumed;  // the argument was taken off
};
// Test names show the argument rather than the record's bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.arg;
}

class SocketArg : public ::testing::TestWithParam<Case> {};

// Puts real descriptor numbers into the row's argument, parses it and checks status, argc and
// stored sockets. A malformed argument is still consumed, while one that is no socket argument
// stays in argv.
TEST_P(SocketArg, Parses) {
    const Case& c = GetParam();
    // Real descriptors for the numbers used: 3 a lifeline pipe, the sockets.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const int s1 = ::socket(AF_INET, SOCK_DGRAM, 0), s2 = ::socket(AF_INET, SOCK_STREAM, 0);
    std::string arg = c.arg;
    auto sub = [&](const std::string& from, int fd) {
        // The digits put in hold none of the marker letters, so the search ends and a later marker
        // cannot hit an earlier replacement. Protocol names in the table are lower case for the
        // same reason.
        for (std::size_t at; (at = arg.find(from)) != std::string::npos;)
            arg.replace(at, from.size(), std::to_string(fd));
    };
    sub("L", p[0]);
    sub("A", s1);
    sub("B", s2);
    // arg.data() points into arg, so the substitutions, which may move its buffer, have to be done
    // by now.
    std::vector<char*> argv = {const_cast<char*>("server"), arg.data(), nullptr};
    int argc = 2;
    brenx_socket_desc d[2];
    int count = -1;
    EXPECT_EQ(brenx_server_get_sockets(&argc, argv.data(), d, 2, &count), c.status) << arg;
    EXPECT_EQ(argc, c.consumed ? 1 : 2) << arg;
    // For an argument left in place the table's count is only a filler, so it is not compared.
    if (c.consumed) {
        EXPECT_EQ(count, c.count) << arg;
    }
    // Sockets stored before an error stay counted: "-SL:A,udp:" fails on its empty second entry
    // with count 1. Rows that store a socket begin with A,udp, so d[0] can be checked alike for
    // them.
    if (c.count > 0) {
        EXPECT_EQ(d[0].fd, s1);
        EXPECT_EQ(d[0].protocol, BRENX_PROTOCOL_UDP);
    }
    // The read handler has to go before the pipe is closed, because the next case's pipe may get
    // the same descriptor number.
    if (c.consumed) rt_unhandle_fd(RT_FD_READ, p[0]);
    ::close(p[0]);
    ::close(p[1]);
    ::close(s1);
    ::close(s2);
}

INSTANTIATE_TEST_SUITE_P(Table, SocketArg,
                         ::testing::Values(Case{"-SL", 0, 0, true},
                                           Case{"-SL:A,udp:B,tcp", 0, 2, true},
                                           Case{"-SL:", TBS_ST_ERROR, 0, true},
                                           Case{"-Sx", TBS_ST_NOT_FOUND, 0, false},
                                           Case{"-q", TBS_ST_NOT_FOUND, 0, false},
                                           Case{"-SL:A,udp:", TBS_ST_ERROR, 1, true},
                                           Case{"-SL:A,sctp", TBS_ST_ERROR, 0, true},
                                           Case{"-SL:A,udpx", TBS_ST_ERROR, 0, true},
                                           Case{"-SL:A", TBS_ST_ERROR, 0, true},
                                           // More sockets than the caller has room for.
                                           Case{"-SL:A,udp:B,tcp:A,udp", TBS_ST_ERROR, 2, true},
                                           // A lifeline that is no open descriptor.
                                           Case{"-S999:A,udp", TBS_ST_ERROR, 0, true}));

TEST(SocketArgFew, FewerThanTwoArgumentsLeaveTheCountAlone) {
    char* argv[] = {const_cast<char*>("server"), nullptr};
    int argc = 1, count = 7;
    brenx_socket_desc d[1];
    EXPECT_EQ(brenx_server_get_sockets(&argc, argv, d, 1, &count), TBS_ST_NOT_FOUND);
    // 7 is a sentinel: NOT_FOUND must not be taken to mean that count was set to 0.
    EXPECT_EQ(count, 7);
}

// A product tree of its own with the parameter file.
class Params : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/brenx_params.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ::mkdir((dir + "/config").c_str(), 0755);
        ::mkdir((dir + "/config/services").c_str(), 0755);
        ::setenv("CORVANDELHOME", dir.c_str(), 1);
        // Both resets follow the setting of CORVANDELHOME, so that nothing kept from an earlier
        // test hides this tree.
        ks_product_reset_for_test(nullptr, 0);
        brenx_reset_port_ranges_for_test();
        ::unsetenv("CORVANDEL_MIN_PORT");
        ::unsetenv("CORVANDEL_MAX_PORT");
    }
    void TearDown() override {
        const std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        brenx_reset_port_ranges_for_test();
    }
    // Replaces the whole file. The temporary stream closes at the end of the statement, so the
    // text is on disk before the next lookup reads it.
    void write(const std::string& text) {
        std::ofstream(dir + "/config/services/brenx_rt_params.conf") << text;
    }
    std::string dir;
};

TEST_F(Params, KeysValuesCommentsAndTheLastLine) {
    char probe[1024];
    ks_product_dir(probe, nullptr);
    // Where the product directory does not follow CORVANDELHOME, the file written here would not
    // be the one read, so the test can only be skipped.
    if (dir != probe) GTEST_SKIP() << "the product directory is fixed here: " << probe;
    int v = -1;
    EXPECT_EQ(brenx_get_rt_param(BRENX_RT_IDLE_SLOPE, &v), TBS_ST_ENOENT);  // no file
    // Covers a commented-out key, a value after "=" or after a blank, a trailing comment, a key
    // without a value and a last line without newline.
    write("# IDLE_SLOPE 5\nTCP_RCV_BUF_SZ = -65536 # big\nIDLE_SLOPE=\nWNDXSHP_STRICT 1");
    EXPECT_EQ(brenx_get_rt_param(BRENX_RT_TCP_RCV_BUF_SZ, &v), TBS_STATUS_OK);
    EXPECT_EQ(v, 65536);  // the minus sign is skipped
    // Were the commented line read, this would give 5. A key present without a number gives ERROR
    // and sets 0, unlike an absent key, which gives ENOENT.
    EXPECT_EQ(brenx_get_rt_param(BRENX_RT_IDLE_SLOPE, &v), TBS_ST_ERROR);  // no number
    EXPECT_EQ(v, 0);
    EXPECT_EQ(brenx_get_rt_param(BRENX_RT_WNDXSHP_STRICT, &v), TBS_STATUS_OK);  // no newline
    EXPECT_EQ(v, 1);
    EXPECT_EQ(brenx_get_rt_param(BRENX_RT_UDP_RCV_BUF_SZ, &v), TBS_ST_ENOENT);
    EXPECT_EQ(brenx_get_rt_param(13, &v), TBS_ST_ERROR);
}

TEST_F(Params, PortRanges) {
    char probe[1024];
    ks_product_dir(probe, nullptr);
    if (dir != probe) GTEST_SKIP() << "the product directory is fixed here: " << probe;
    std::uint16_t lo = 0, hi = 0;
    int strict = -1;
    // Values out of bounds are clamped, not refused: 900 becomes 1026 and 70000 becomes 65535 for
    // the range, while the single ports 80 and 70000 become 1024 and 65534.
    write("WNDXSHP_MIN_PORT 900\nWNDXSHP_MAX_PORT 70000\nZEPHADM_SVR_PORT 80\n"
          "WNDXADM_SVR_PORT 70000\n");
    ASSERT_EQ(brenx_bindport_has_port_range(390520, &lo, &hi, &strict), 1);
    EXPECT_EQ(lo, 1026);
    EXPECT_EQ(hi, 65535);
    EXPECT_EQ(strict, 0);
    ASSERT_EQ(brenx_bindport_has_port_range(390523, &lo, &hi, &strict), 1);
    EXPECT_EQ(lo, 1024);
    EXPECT_EQ(hi, 1024);
    ASSERT_EQ(brenx_bindport_has_port_range(390529, &lo, &hi, &strict), 1);
    EXPECT_EQ(lo, 65534);
    EXPECT_EQ(brenx_bindport_has_port_range(390518, &lo, &hi, &strict), 0);

    // The ranges are kept once worked out, so each rewrite of the file needs a reset before it
    // counts.
    brenx_reset_port_ranges_for_test();
    write("WNDXSHP_MIN_PORT 5000\nWNDXSHP_MAX_PORT 5000\n");
    // A minimum equal to the maximum counts as no range, although a single-port key above yields
    // lo equal to hi.
    EXPECT_EQ(brenx_bindport_has_port_range(390520, &lo, &hi, &strict), 0);

    brenx_reset_port_ranges_for_test();
    write("WNDXSHP_MIN_PORT 5000\n");
    ::setenv("CORVANDEL_MIN_PORT", "6000", 1);
    ::setenv("CORVANDEL_MAX_PORT", "6010", 1);
    // The file gives only a minimum, so the pair from the environment decides: 6000 to 6010, with
    // strict 1 where the file's own range gave 0.
    ASSERT_EQ(brenx_bindport_has_port_range(390520, &lo, &hi, &strict), 1);
    EXPECT_EQ(lo, 6000);
    EXPECT_EQ(hi, 6010);
    EXPECT_EQ(strict, 1);
}

TEST(AllocSockets, BothFamiliesShareNothingButWork) {
    ::unsetenv("TOVIN_IP_VERSION");
    brenx_socket_desc d[2];
    int n = 0;
    ASSERT_EQ(brenx_alloc_sockets(BRENX_PROTOCOL_TCP, 0, 1, d, &n), TBS_STATUS_OK);
    // One socket is enough, since a host may lack one of the two address families; d has room for
    // both.
    ASSERT_GE(n, 1);
    for (int i = 0; i < n; ++i) EXPECT_EQ(d[i].protocol, BRENX_PROTOCOL_TCP);
    brenx_server_port_list_t l;
    EXPECT_EQ(brenx_port_list_from_socket_vec(d, n, &l), TBS_STATUS_OK);
    EXPECT_EQ(l.count, static_cast<std::uint32_t>(n));
    for (int i = 0; i < n; ++i) ::close(d[i].fd);
    ::setenv("TOVIN_IP_VERSION", "4", 1);
    ASSERT_EQ(brenx_alloc_sockets(BRENX_PROTOCOL_UDP, 0, 1, d, &n), TBS_STATUS_OK);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(d[0].addr.sa.sa_family, AF_INET);
    ::close(d[0].fd);
    ::unsetenv("TOVIN_IP_VERSION");
    brenx_socket_desc three[3];
    // The array is never filled in, so the refusal has to come from the count of three alone.
    EXPECT_EQ(brenx_port_list_from_socket_vec(three, 3, &l), TBS_ST_ERROR);
}

// ---- Registry entries -------------------------------------------------------------

TEST(RgyEntry, ExpandAndGather) {
    rgy_flex_entry l{};
    ASSERT_EQ(rgy_expand_flex_entry("-tag=a;-region=b;", &l), TBS_STATUS_OK);
    ASSERT_EQ(l.count, 2);
    EXPECT_STREQ(l.items[0].key, "-tag");
    EXPECT_STREQ(l.items[1].value, "b");
    // The gathered text is the caller's to release with free, apart from the list, which has its
    // own destroy call.
    char* text = nullptr;
    ASSERT_EQ(rgy_gather_flex_entry(&l, &text), TBS_STATUS_OK);
    EXPECT_STREQ(text, "-tag=a;-region=b;");
    std::free(text);
    rgy_destroy_flex_entry(&l);
    // The first "=" splits key from value, so later "=" and "-" belong to the value. An empty
    // value is fine as long as ";" ends the item.
    ASSERT_EQ(rgy_expand_flex_entry("-a=;-b=x=-y;", &l), TBS_STATUS_OK);
    EXPECT_STREQ(l.items[0].value, "");
    EXPECT_STREQ(l.items[1].value, "x=-y");
    rgy_destroy_flex_entry(&l);
    ASSERT_EQ(rgy_expand_flex_entry("", &l), TBS_STATUS_OK);
    EXPECT_EQ(l.count, 0);
    rgy_destroy_flex_entry(&l);
    // Each text lacks the closing ";". A failed expansion leaves count 0 and items null, so there
    // is nothing to destroy.
    for (const char* bad : {"-tag=a", "-tag", "-tag="}) {
        EXPECT_EQ(rgy_expand_flex_entry(bad, &l), TBS_ST_EINVAL) << bad;
        EXPECT_EQ(l.count, 0);
        EXPECT_EQ(l.items, nullptr);
    }
}

TEST(RgyEntry, ItemsOfAnEntry) {
    // The text is a string literal behind a const_cast, so processing the entry must not write to
    // it.
    rgy_svr_entry_t rec{7, const_cast<char*>("-name=x;-name=y;")};
    rgy_id_t id{};
    rgy_entry* e = nullptr;
    ASSERT_EQ(rgy_process_entry("host", &id, &rec, &e), TBS_STATUS_OK);
    const char* v = nullptr;
    ASSERT_EQ(rgy_getstring_from_entry_const(e, RGY_ITEM_NAME, &v), TBS_STATUS_OK);
    // With a duplicate key the last item wins, for reading and for setting: "z" replaces the "y"
    // in items[1].
    EXPECT_STREQ(v, "y");
    EXPECT_EQ(rgy_setstring_in_entry(e, RGY_ITEM_NAME, "z"), TBS_STATUS_OK);
    EXPECT_STREQ(e->items.items[1].value, "z");
    EXPECT_EQ(rgy_getstring_from_entry_const(e, 40, &v), TBS_ST_NOT_FOUND);
    char buf[2];
    // The size includes the terminator: "z" needs 2 bytes, so 1 is refused rather than cut short.
    EXPECT_EQ(rgy_getstring_from_entry(e, RGY_ITEM_NAME, 1, buf), TBS_ST_EINVAL);
    EXPECT_EQ(rgy_getstring_from_entry(e, RGY_ITEM_NAME, 2, buf), TBS_STATUS_OK);
    // A value may have 1023 characters, 1024 with its terminator; one more is refused.
    std::string big(1023, 'v');
    EXPECT_EQ(rgy_setstring_in_entry(e, RGY_ITEM_TAG, big.c_str()), TBS_STATUS_OK);
    big += 'v';
    EXPECT_EQ(rgy_setstring_in_entry(e, RGY_ITEM_TAG, big.c_str()), TBS_ST_EINVAL);
    // ";" would end the item early in the gathered text, so a value may not contain it, nor a
    // newline.
    EXPECT_EQ(rgy_setstring_in_entry(e, RGY_ITEM_TAG, "a;b"), TBS_ST_EINVAL);
    EXPECT_EQ(rgy_setstring_in_entry(e, RGY_ITEM_TAG, "a\nb"), TBS_ST_EINVAL);
    // Each value passes the limit for one value, but 4 times 1000 on top of the 1023-character tag
    // takes the gathered text over its own limit.
    for (int i = 0; i < 4; ++i)
        rgy_setstring_in_entry(e, RGY_ITEM_ACL + i, std::string(1000, 'q').c_str());
    char* text = nullptr;
    EXPECT_EQ(rgy_gather_flex_entry(&e->items, &text), TBS_ST_ERROR);  // over 4095
    EXPECT_EQ(rgy_delete_entry(&e), TBS_STATUS_OK);
    EXPECT_EQ(e, nullptr);
    EXPECT_STREQ(registry_db_name(12), "");
    // Numbers without a name give an empty string, not null. Item 39 is still named and 40 is not,
    // the same bound that gave NOT_FOUND above.
    EXPECT_STREQ(registry_item_name(40), "");
    EXPECT_STREQ(registry_item_name(39), "-webdav_url");
}

}  // namespace
