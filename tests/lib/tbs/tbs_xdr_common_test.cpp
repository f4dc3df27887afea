// XDR of the common types: byte-exact wire forms, decode bounds, free pass.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../ks/xdr_test_util.h"
#include "tbs/xdr_common.h"

namespace {

using xdr_test::bytes;
using xdr_test::cat;
using xdr_test::text;
using xdr_test::words;

// Returns the wire bytes that fn produces. A first_size of 0 leaves no room in the first block,
// which sends a routine down its word-by-word path. A failure is recorded with EXPECT because
// ASSERT cannot be used in a function that returns a value.
template <typename F>
bytes enc(F&& fn, std::uint32_t first_size = 8192) {
    bytes out;
    EXPECT_TRUE(xdr_test::encode(fn, &out, first_size));
    return out;
}

tbs_uuid_t sample_uuid() {
    tbs_uuid_t u;
    tbs_str_to_uuid("4a1f03c2.7b1e11d4.8c21.00:01:80:6b:2e:9f", &u);
    return u;
}

TEST(TbsXdrUuid, FourWordsWithTimeHiAheadOfTimeMid) {
    tbs_uuid_t u{};
    tbs_uuid_set_time_mid(&u, 1);
    tbs_uuid_set_time_hi_and_version(&u, 2);
    // The second word carries time_hi in its upper half and time_mid in its lower half: 2 and 1
    // give 2 * 65536 + 1.
    EXPECT_EQ(enc([&](XDR* x) { return xdr_tbs_uuid_t(x, &u); }), words({0, 2 * 65536 + 1, 0, 0}));

    tbs_uuid_t s = sample_uuid();
    // Only the second word differs from the order of the text form: 7b1e11d4 goes out as 11d47b1e.
    const bytes wire = words({0x4a1f03c2, 0x11d47b1e, 0x8c210001, 0x806b2e9f});
    // The in-line path (room in the block) and the word path (none) agree.
    EXPECT_EQ(enc([&](XDR* x) { return xdr_tbs_oid_t(x, &s); }), wire);
    EXPECT_EQ(enc([&](XDR* x) { return xdr_tbs_uuid_t(x, &s); }, 0), wire);
    for (bool own : {false, true}) {
        tbs_uuid_t back{};
        ASSERT_TRUE(xdr_test::decode(
            wire, [&](XDR* x) { return xdr_tbs_uuid_t(x, &back); }, nullptr, own));
        EXPECT_EQ(tbs_uuid_eq(&back, &s), 1);
    }
    tbs_uuid_t back{};
    // The stream ends before the fourth word, so the decoder has to fail rather than return a
    // partly filled uuid.
    EXPECT_FALSE(
        xdr_test::decode(words({1, 2, 3}), [&](XDR* x) { return xdr_tbs_uuid_t(x, &back); }));
}

TEST(TbsXdrFstat, SeventeenWordsInMemberOrder) {
    tbs_fstat_t f{};
    std::uint32_t* w = &f.kind;
    // The eleven words from kind onwards get distinct values, so two swapped members would show on
    // the wire.
    for (std::uint32_t i = 0; i < 11; ++i) w[i] = i + 1;
    // A negative time checks that the sign survives: -1 goes out as 0xFFFFFFFF.
    f.atime = {-1, 2};
    f.mtime = {3, 4};
    f.ctime = {5, 6};
    const bytes wire = words({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xFFFFFFFF, 2, 3, 4, 5, 6});
    EXPECT_EQ(enc([&](XDR* x) { return xdr_tbs_fstat_t(x, &f); }), wire);
    EXPECT_EQ(enc([&](XDR* x) { return xdr_tbs_fstat_t(x, &f); }, 0), wire);
    tbs_fstat_t back{};
    u_int used = 0;
    ASSERT_TRUE(xdr_test::decode(
        wire, [&](XDR* x) { return xdr_tbs_fstat_t(x, &back); }, &used));
    // 17 words of 4 bytes; the decoder must take exactly the record and leave what follows to the
    // next one.
    EXPECT_EQ(used, 68u);
    EXPECT_EQ(std::memcmp(&back, &f, sizeof f), 0);
    XDR fx = xdr_test::free_stream();
    // The record owns no memory, so the free pass has nothing to release and only has to succeed.
    EXPECT_TRUE(xdr_tbs_fstat_t(&fx, &back));
}

TEST(TbsXdrFstat, DatabaseFormSendsTheSizeLowWordFirst) {
    struct Case {
        std::int64_t size;
        std::uint32_t low, high;
    };
    // The 64-bit size is cut into two words, low one first. 2^32 + 2 gives low 2 and high 1, and
    // the sign of a negative size travels in the high word.
    const Case cases[] = {
        {(std::int64_t{1} << 32) + 2, 2, 1},
        {-1, 0xFFFFFFFF, 0xFFFFFFFF},
        {INT64_MIN, 0, 0x80000000},
        {0x7FFFFFFF, 0x7FFFFFFF, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        tbs_fstat_db_t f{};
        f.kind = 1;
        f.mode = 0644;
        f.nlink = 3;
        f.word4 = 4;
        credutl_unix_uid_to_sid(1234, &f.owner);
        f.group = CREDUTL_SID_NOBODY;
        f.size = c.size;
        f.node = 99;
        for (int i = 0; i < 4; ++i) f.times[i] = {100 + i, i};
        // The sids vary in length: the owner takes four words, with uid 1234 visible as
        // 0x000004d2, and the group takes two. The size, node and times that follow therefore have
        // no fixed offset in the record.
        const bytes wire =
            cat({words({1, 0644, 3, 4}), words({7, 2, 0x000004d2, 0x01000000}), words({2, 0}),
                 words({c.low, c.high, 99}), words({100, 0, 101, 1, 102, 2, 103, 3})});
        EXPECT_EQ(enc([&](XDR* x) { return xdr_tbs_fstat_db_t(x, &f); }), wire);
        tbs_fstat_db_t back;
        // The filling makes sure that the values compared below were written by the decoder and
        // are not left over from zeroed memory.
        std::memset(&back, 0x33, sizeof back);
        ASSERT_TRUE(xdr_test::decode(wire, [&](XDR* x) { return xdr_tbs_fstat_db_t(x, &back); }));
        EXPECT_EQ(back.size, c.size);
        EXPECT_EQ(credutl_sid_eq(&back.owner, &f.owner), 1);
        EXPECT_EQ(credutl_sid_eq(&back.group, &f.group), 1);
        EXPECT_EQ(back.node, 99u);
        EXPECT_EQ(back.times[3].tv_sec, 103);
    }
    // A bad sid inside the record fails the record.
    tbs_fstat_db_t back{};
    EXPECT_FALSE(xdr_test::decode(cat({words({1, 2, 3, 4}), words({40, 2})}),
                                  [&](XDR* x) { return xdr_tbs_fstat_db_t(x, &back); }));
}

TEST(TbsXdrScalars, WireForms) {
    std::int32_t t = -1;
    std::uint32_t size = 0xFEDCBA98;
    tbs_timeval_t tv = {1700000000, 999999};
    tbs_byte_t byte = 0xFF;
    struct in_addr addr;
    inet_pton(AF_INET, "10.1.2.3", &addr);
    EXPECT_EQ(enc([&](XDR* x) { return xdr_time_t(x, &t); }), words({0xFFFFFFFF}));
    EXPECT_EQ(enc([&](XDR* x) { return xdr_size_t(x, &size); }), words({0xFEDCBA98}));
    EXPECT_EQ(enc([&](XDR* x) { return xdr_timeval(x, &tv); }), words({1700000000, 999999}));
    // A single byte still takes a whole word, and 0xFF is not sign-extended to 0xFFFFFFFF.
    EXPECT_EQ(enc([&](XDR* x) { return xdr_tbs_byte_t(x, &byte); }), words({0xFF}));
    // The address is already held in network order, so its bytes go out as they are and must not
    // be swapped again.
    EXPECT_EQ(enc([&](XDR* x) { return xdr_in_addr(x, &addr); }), (bytes{10, 1, 2, 3}));
    // This request has no content: nothing is written, and the null argument is accepted.
    EXPECT_EQ(enc([&](XDR* x) { return xdr_server_exit_req(x, nullptr); }), bytes{});

    struct in_addr back {};
    ASSERT_TRUE(
        xdr_test::decode(bytes{192, 168, 0, 9}, [&](XDR* x) { return xdr_in_addr(x, &back); }));
    char s[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &back, s, sizeof s), "192.168.0.9");
}

TEST(TbsXdrScalars, NullProcedureArgumentNeedsLowByteZero) {
    // Only the lowest eight bits count: 256 is 0x100 and passes although it is not zero, while
    // 0x1FF ends in 0xFF and is refused.
    const std::pair<std::uint32_t, bool> cases[] = {
        {256u, true}, {0u, true}, {1u, false}, {0x1FFu, false}, {0xFFFFFF00u, true}};
    for (auto [value, ok] : cases) {
        SCOPED_TRACE(value);
        std::int32_t v = 0;
        EXPECT_EQ(xdr_test::decode(words({value}),
                                   [&](XDR* x) { return xdr_tbs_program_null_V1_over(x, &v); }),
                  ok);
    }
}

TEST(TbsXdrText, FixedBuffersAreBounded) {
    struct Case {
        bool_t (*routine)(XDR*, char*);
        std::size_t size;
    };
    // Each routine is paired with the size of its buffer, terminator included. The routines take
    // no size argument, so each relies on the caller having provided that much room.
    const Case cases[] = {
        {xdr_tbs_hostname_t, TBS_HOSTNAME_SIZE},
        {xdr_tbs_name_t, TBS_NAME_SIZE},
        {xdr_tbs_pname_t, TBS_PNAME_SIZE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // The longest text that leaves a byte for the terminator; over is one character longer and
        // has to be refused in both directions.
        std::string fits(c.size - 1, 'n');
        std::string over(c.size, 'o');
        std::vector<char> buf(fits.begin(), fits.end());
        buf.push_back('\0');
        const bytes wire = enc([&](XDR* x) { return c.routine(x, buf.data()); });
        // The same bytes as the platform's string routine.
        char* sp = buf.data();
        bytes platform;
        // xdr_string takes the address of a char pointer, hence the separate variable, and ~0u
        // lifts its length limit.
        ASSERT_TRUE(
            xdr_test::encode_mem([&](XDR* x) { return xdr_string(x, &sp, ~0u); }, &platform));
        EXPECT_EQ(wire, platform);

        // Filled with x, so the terminator that ends the comparison below must come from the
        // decoder.
        std::vector<char> back(c.size, 'x');
        ASSERT_TRUE(xdr_test::decode(wire, [&](XDR* x) { return c.routine(x, back.data()); }));
        EXPECT_EQ(std::string(back.data()), fits);

        std::vector<char> obuf(over.begin(), over.end());
        obuf.push_back('\0');
        bytes out;
        EXPECT_FALSE(xdr_test::encode([&](XDR* x) { return c.routine(x, obuf.data()); }, &out));
        // The announced length equals the buffer size, which is the smallest one that leaves no
        // room for the terminator.
        const bytes over_wire = cat({words({static_cast<std::uint32_t>(c.size)}), text(over)});
        EXPECT_FALSE(
            xdr_test::decode(over_wire, [&](XDR* x) { return c.routine(x, back.data()); }));
        // Free does nothing to the caller's buffer.
        XDR fx = xdr_test::free_stream();
        EXPECT_TRUE(c.routine(&fx, back.data()));
    }
}

TEST(TbsXdrText, StringsOfKnownCapacityAndAllocatedStrings) {
    // The length does not count the padding: five characters are followed by three zero bytes to
    // reach a multiple of four.
    const bytes wire = cat({words({5}), text("hello"), bytes(3, 0)});
    char small[5];
    // The capacity includes the terminator, so "hello" needs 6 and is refused at 5.
    EXPECT_FALSE(xdr_test::decode(wire, [&](XDR* x) { return xdr_tbs_string_t(x, small, 5); }));
    char fits[6];
    ASSERT_TRUE(xdr_test::decode(wire, [&](XDR* x) { return xdr_tbs_string_t(x, fits, 6); }));
    EXPECT_STREQ(fits, "hello");
    // A capacity of 0 does not hold back encoding: the text goes out in full.
    EXPECT_EQ(enc([&](XDR* x) { return xdr_tbs_string_t(x, fits, 0); }), wire);

    // Starting from null makes the decoder allocate the string. The caller then owns it and gives
    // it back through the free pass, which also resets the pointer.
    char* p = nullptr;
    ASSERT_TRUE(xdr_test::decode(wire, [&](XDR* x) { return xdr_tbs_string_p_t(x, &p); }));
    EXPECT_STREQ(p, "hello");
    EXPECT_EQ(enc([&](XDR* x) { return xdr_tbs_string_p_t(x, &p); }), wire);
    XDR fx = xdr_test::free_stream();
    EXPECT_TRUE(xdr_tbs_string_p_t(&fx, &p));
    EXPECT_EQ(p, nullptr);
    // A length far beyond the stream is refused without taking its size.
    EXPECT_FALSE(xdr_test::decode(cat({words({0xFFFFFFF0}), text("abcd")}),
                                  [&](XDR* x) { return xdr_tbs_string_p_t(x, &p); }));
    EXPECT_EQ(p, nullptr);
    bytes out;
    // A null pointer is not sent as an empty string; encoding it fails.
    EXPECT_FALSE(xdr_test::encode([&](XDR* x) { return xdr_tbs_string_p_t(x, &p); }, &out));
}

TEST(TbsXdrDirent, EntryNameGoesIntoItsBuffer) {
    char name[TBS_NAME_SIZE] = "lost+found";
    tbs_dirent_t e{3, 17, name};
    // On the wire the name follows the two numbers as a counted string: length 10 and two bytes of
    // padding.
    const bytes wire = cat({words({3, 17, 10}), text("lost+found"), bytes(2, 0)});
    EXPECT_EQ(enc([&](XDR* x) { return xdr_tbs_dirent_t(x, &e); }), wire);
    char into[TBS_NAME_SIZE];
    // The name must point to a buffer of TBS_NAME_SIZE before decoding, because the routine writes
    // into it and does not allocate one. A null name is refused further down.
    tbs_dirent_t back{0, 0, into};
    ASSERT_TRUE(xdr_test::decode(wire, [&](XDR* x) { return xdr_tbs_dirent_t(x, &back); }));
    EXPECT_EQ(back.offset, 3u);
    EXPECT_EQ(back.dbid, 17u);
    EXPECT_STREQ(into, "lost+found");
    tbs_dirent_t nowhere{0, 0, nullptr};
    EXPECT_FALSE(xdr_test::decode(wire, [&](XDR* x) { return xdr_tbs_dirent_t(x, &nowhere); }));
    const bytes long_name = cat({words({3, 17, 256}), bytes(256, 'a')});
    EXPECT_FALSE(xdr_test::decode(long_name, [&](XDR* x) { return xdr_tbs_dirent_t(x, &back); }));
}

TEST(TbsXdrDirent, ArrayCarriesNameOffsets) {
    // The names lie one after another with their terminators, so they start at offsets 0, 2 and 5.
    char names[] = "a\0bb\0ccc";
    tbs_dirent_t entries[3] = {{3, 10, names}, {4, 11, names + 2}, {7, 12, names + 5}};
    tbs_dirent_t* arr = entries;
    u_int count = 3;
    // The count comes first, then offset, dbid and name offset for each entry. The characters of
    // the names are not part of these bytes, so the name buffer has to reach the receiver
    // separately.
    const bytes wire = words({3, 3, 10, 0, 4, 11, 2, 7, 12, 5});
    EXPECT_EQ(
        enc([&](XDR* x) { return xdr_tbs_dirent_array(x, &arr, names, sizeof names, &count, 3); }),
        wire);

    // A different buffer shows that each name pointer is rebuilt as the receiver's own base plus
    // the offset: entry 1 points to other + 2. Only addresses are compared, so the buffer may stay
    // empty.
    char other[sizeof names] = {};
    tbs_dirent_t* back = nullptr;
    u_int n = 0;
    ASSERT_TRUE(xdr_test::decode(
        wire, [&](XDR* x) { return xdr_tbs_dirent_array(x, &back, other, sizeof other, &n, 3); }));
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(back[1].offset, 4u);
    EXPECT_EQ(back[1].dbid, 11u);
    EXPECT_EQ(back[1].name, other + 2);
    EXPECT_EQ(back[2].name, other + 5);
    XDR fx = xdr_test::free_stream();
    // The free pass releases the array that decoding allocated and clears the pointer, while the
    // name buffer stays with the caller.
    EXPECT_TRUE(xdr_tbs_dirent_array(&fx, &back, other, sizeof other, &n, 3));
    EXPECT_EQ(back, nullptr);

    // Count of 0: nothing allocated.
    ASSERT_TRUE(xdr_test::decode(words({0}), [&](XDR* x) {
        return xdr_tbs_dirent_array(x, &back, other, sizeof other, &n, 3);
    }));
    EXPECT_EQ(back, nullptr);
}

TEST(TbsXdrDirent, ArrayRefusals) {
    char names[8] = {};
    struct Case {
        const char* what;
        bytes wire;
        u_int max;
    };
    // The name buffer has 8 bytes, so offsets 0 to 7 are valid and 8 is the first one refused. The
    // last two rows lift the maximum, which leaves the end of the stream as the only thing that
    // stops them.
    const Case cases[] = {
        {"count above the maximum", words({3, 3, 10, 0, 4, 11, 2, 7, 12, 5}), 2},
        {"name offset at the end of the buffer", words({1, 3, 10, 8}), 3},
        {"name offset far outside", words({1, 3, 10, 0x7FFFFFFF}), 3},
        {"one entry more than arrives", words({2, 3, 10, 0}), 0xFFFFFFFF},
        {"entries missing", words({1000000, 3, 10, 0}), 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tbs_dirent_t* back = nullptr;
        u_int n = 0;
        EXPECT_FALSE(xdr_test::decode(c.wire, [&](XDR* x) {
            return xdr_tbs_dirent_array(x, &back, names, sizeof names, &n, c.max);
        }));
        // A failed decode leaves no array behind, not even when some entries had already been
        // read.
        EXPECT_EQ(back, nullptr);
    }
    // Encoding above the maximum or with a name outside the buffer fails;
    // the free pass succeeds above the maximum.
    tbs_dirent_t entries[2] = {{3, 10, names}, {4, 11, names + 1}};
    tbs_dirent_t* arr = entries;
    u_int count = 2;
    bytes out;
    // Two entries against a maximum of 1: the limit holds for the sender as well as for the
    // receiver.
    EXPECT_FALSE(xdr_test::encode(
        [&](XDR* x) { return xdr_tbs_dirent_array(x, &arr, names, sizeof names, &count, 1); },
        &out));
    char elsewhere[4] = "zz";
    // A name is sent as its distance from the start of names, so a pointer into another array has
    // no valid offset.
    entries[1].name = elsewhere;
    EXPECT_FALSE(xdr_test::encode(
        [&](XDR* x) { return xdr_tbs_dirent_array(x, &arr, names, sizeof names, &count, 2); },
        &out));
    // The array comes from calloc because the free pass releases it. A count of 2 above the
    // maximum of 1 must not prevent that, or the memory would leak.
    auto* heap = static_cast<tbs_dirent_t*>(std::calloc(2, sizeof(tbs_dirent_t)));
    XDR fx = xdr_test::free_stream();
    EXPECT_TRUE(xdr_tbs_dirent_array(&fx, &heap, names, sizeof names, &count, 1));
    EXPECT_EQ(heap, nullptr);
}

TEST(TbsXdrHostile, HugeLengthsAndCountsCostOnlyWhatArrives) {
    // The allocation sizes can only be observed in a sanitizer build; elsewhere the test is
    // skipped rather than passed without checking anything.
    if (!xdr_test::largest_allocation::available()) GTEST_SKIP() << "needs a sanitizer build";
    char names[16] = {};
    {
        // Each block has its own watcher, so the two decodes are measured separately.
        xdr_test::largest_allocation watch;
        char* p = nullptr;
        // The length announces almost 4 GiB but only 16 bytes follow. Staying below 1 MiB shows
        // that memory is not taken on the strength of the length alone.
        EXPECT_FALSE(xdr_test::decode(cat({words({0xFFFFFFF0}), bytes(16, 'a')}),
                                      [&](XDR* x) { return xdr_tbs_string_p_t(x, &p); }));
        EXPECT_LT(watch.bytes(), 1u << 20);
    }
    {
        xdr_test::largest_allocation watch;
        tbs_dirent_t* arr = nullptr;
        u_int n = 0;
        // More than 268 million entries are announced and one arrives. The maximum is wide open,
        // so the count check cannot be what keeps the allocation small.
        EXPECT_FALSE(xdr_test::decode(words({0x10000000, 1, 2, 0}), [&](XDR* x) {
            return xdr_tbs_dirent_array(x, &arr, names, sizeof names, &n, 0xFFFFFFFF);
        }));
        EXPECT_LT(watch.bytes(), 1u << 20);
    }
}

}  // namespace
