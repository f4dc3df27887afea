// Wire forms of the shared credential, address and scalar types, byte for
// byte, and the cursor handles with their connections.
#include "ks/credutl_xdr.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/un.h>

#include <cstring>
#include <string>

#include "xdr_test_util.h"

namespace {

using xdr_test::bytes;
using xdr_test::cat;
using xdr_test::text;
using xdr_test::words;

// A failed encode is recorded without stopping the test, and the comparison at the caller then
// works on whatever bytes were produced.
template <typename T, typename R>
bytes enc(R routine, T* v) {
    bytes out;
    EXPECT_TRUE(xdr_test::encode([&](XDR* x) { return routine(x, v); }, &out));
    return out;
}

// Returns the outcome instead of checking it, since many tests expect a refusal. Whatever the
// routine allocated stays in v, even after a failure, and has to go through release.
template <typename T, typename R>
bool dec(const bytes& in, R routine, T* v) {
    return xdr_test::decode(in, [&](XDR* x) { return routine(x, v); });
}

// Runs the same routine over a stream in free mode, which is how XDR gives back what a decode
// allocated. The result carries nothing of use here.
template <typename T, typename R>
void release(R routine, T* v) {
    XDR x = xdr_test::free_stream();
    routine(&x, v);
}

// XDR items fill whole four-byte units, so "staff" takes five bytes and three zeros.
bytes padded(const std::string& s) {
    bytes b = text(s);
    while (b.size() % 4 != 0) b.push_back(0);
    return b;
}
// The length word counts the characters without the padding: "ab" is sent as 2 and then 'a', 'b',
// 0, 0.
bytes xstr(const std::string& s) {
    return cat({words({static_cast<std::uint32_t>(s.size())}), padded(s)});
}

const bytes nobody_sid = words({2, 0});
// Builds the expected user sid by hand, without the code under test: length 7, type 2, the id with
// its high byte first, kind 1 and three bytes of padding, 16 bytes in all.
bytes uid_sid(std::uint32_t uid) {
    return cat(
        {words({7, 2}),
         bytes{static_cast<std::uint8_t>(uid >> 24), static_cast<std::uint8_t>(uid >> 16),
               static_cast<std::uint8_t>(uid >> 8), static_cast<std::uint8_t>(uid), 1, 0, 0, 0}});
}

// ---- Sids and credential records ---------------------------------------------

TEST(CredXdr, SidSizes) {
    credutl_sid_t s = CREDUTL_SID_NOBODY;
    EXPECT_EQ(enc(xdr_credutl_sid_t, &s), nobody_sid);
    s = credutl_uid_to_sid(0x01020304);
    EXPECT_EQ(enc(xdr_credutl_sid_t, &s), uid_sid(0x01020304));
    EXPECT_EQ(enc(xdr_credutl_sid_t, &s).size(), 16u);
    credutl_sid_t empty{};
    EXPECT_EQ(enc(xdr_credutl_sid_t, &empty), words({0}));
    for (std::uint32_t bad : {1u, 35u, 0x80000000u}) {
        credutl_sid_t d;
        EXPECT_FALSE(dec(cat({words({bad, 2}), bytes(40, 0)}), xdr_credutl_sid_t, &d)) << bad;
    }
}

// The group array is sent in full whatever the count says: uid, gid, count and 32 groups are 35
// words, or 140 bytes.
TEST(CredXdr, CredentialsAlwaysCarry32Groups) {
    credutl_credentials_t c{};
    c.uid = 5001;
    c.gid = -2;
    c.count = 3;
    c.groups[0] = 10;
    c.groups[1] = 11;
    c.groups[2] = 12;
    const bytes b = enc(xdr_credutl_credentials_t, &c);
    ASSERT_EQ(b.size(), 140u);
    EXPECT_EQ(bytes(b.begin(), b.begin() + 24), words({5001, 0xFFFFFFFEu, 3, 10, 11, 12}));
    credutl_credentials_t d;
    std::memset(&d, 0x77, sizeof d);
    ASSERT_TRUE(dec(b, xdr_credutl_credentials_t, &d));
    EXPECT_EQ(d.gid, -2);
    EXPECT_EQ(d.count, 3);
    // The record was filled with 0x77 before decoding, so a zero here shows that the unused slots
    // are also set from the wire.
    EXPECT_EQ(d.groups[31], 0);
}

TEST(CredXdr, SidCredentialsCountIsBounded) {
    credutl_sid_credentials_t s{};
    s.user_sid = credutl_uid_to_sid(7);
    s.group_sid = CREDUTL_SID_NOBODY;
    s.count = 1;
    s.groups[0] = CREDUTL_SID_NOBODY;
    // Here only the counted groups are sent, unlike the fixed array of the numeric credentials.
    EXPECT_EQ(enc(xdr_credutl_sid_credentials_t, &s),
              cat({uid_sid(7), nobody_sid, words({1}), nobody_sid}));
    for (std::uint32_t n : {33u, 0xFFFFFFFFu}) {
        credutl_sid_credentials_t d;
        bytes in = cat({nobody_sid, nobody_sid, words({n})});
        // With 34 sids supplied there is enough data for 33 groups, so that row can fail only on
        // the bound.
        for (int i = 0; i < 34; ++i) in = cat({in, nobody_sid});
        EXPECT_FALSE(dec(in, xdr_credutl_sid_credentials_t, &d)) << n;
        // The refused count must not stay in the record, where later code could use it to walk
        // past the array.
        EXPECT_EQ(d.count, 0);
    }
}

TEST(CredXdr, WholeCredentialsRoundTripAnyCount) {
    credutl_whole_credentials_t w{};
    w.user_sid = credutl_uid_to_sid(1);
    w.group_sid = credutl_gid_to_sid(2);
    credutl_sid_t g[40];
    for (int i = 0; i < 40; ++i) g[i] = credutl_gid_to_sid(7000 + i);
    // The encoder only reads this local array; w is never released, while the decoded d owns its
    // groups.
    w.groups = g;
    w.count = 40;
    const bytes b = enc(xdr_credutl_whole_credentials_t, &w);
    // Two 16-byte sids, the count word and 40 groups of 16 bytes make 676 bytes.
    EXPECT_EQ(b.size(), 16u + 16u + 4u + 40u * 16u);
    credutl_whole_credentials_t d;
    ASSERT_TRUE(dec(b, xdr_credutl_whole_credentials_t, &d));
    ASSERT_EQ(d.count, 40);
    EXPECT_EQ(credutl_compare_whole_credentials(&w, &d), 1);
    release(xdr_credutl_whole_credentials_t, &d);
    // The free pass also clears the pointer, so the record does not keep an address that is no
    // longer valid.
    EXPECT_EQ(d.groups, nullptr);
    // A count larger than what arrives fails, from one group more than the
    // record holds on, and without a large allocation.
    bytes one_more = b;
    // The sids take bytes 0 to 31 and the count bytes 32 to 35, so this changes its lowest byte
    // from 40 to 41 while only 40 groups follow.
    one_more[35] = 41;  // the count word after the two sids
    credutl_whole_credentials_t e;
    EXPECT_FALSE(dec(one_more, xdr_credutl_whole_credentials_t, &e));
    release(xdr_credutl_whole_credentials_t, &e);
    EXPECT_FALSE(dec(cat({nobody_sid, nobody_sid, words({0x7FFFFFF0u})}),
                     xdr_credutl_whole_credentials_t, &e));
    release(xdr_credutl_whole_credentials_t, &e);
}

TEST(CredXdr, StringCredentials) {
    credutl_string_credentials_t s{};
    s.user_name = nullptr;  // sent as ""
    s.group_name = const_cast<char*>("staff");
    s.count = 1;
    s.groups[0] = const_cast<char*>("g1");
    const bytes b = enc(xdr_credutl_string_credentials_t, &s);
    EXPECT_EQ(b, cat({words({0}), xstr("staff"), words({1}), xstr("g1")}));
    credutl_string_credentials_t d;
    ASSERT_TRUE(dec(b, xdr_credutl_string_credentials_t, &d));
    // The null name does not survive the trip: it was sent as an empty string and comes back as
    // one.
    EXPECT_STREQ(d.user_name, "");
    EXPECT_STREQ(d.groups[0], "g1");
    release(xdr_credutl_string_credentials_t, &d);
    EXPECT_EQ(d.user_name, nullptr);

    // Counts out of 0..32 fail in both directions; names are bounded.
    s.count = 33;
    bytes out;
    // Only the first group was ever set and the array has 32 slots, so the encoder has to refuse
    // the count before it touches the groups.
    EXPECT_FALSE(
        xdr_test::encode([&](XDR* x) { return xdr_credutl_string_credentials_t(x, &s); }, &out));
    for (std::uint32_t n : {33u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(
            dec(cat({xstr("u"), xstr("g"), words({n})}), xdr_credutl_string_credentials_t, &d));
        release(xdr_credutl_string_credentials_t, &d);
    }
    // The count and the group name are valid here, leaving the 1024-byte user name as the cause of
    // failure.
    EXPECT_FALSE(dec(cat({xstr(std::string(1024, 'u')), xstr("g"), words({0})}),
                     xdr_credutl_string_credentials_t, &d));
    release(xdr_credutl_string_credentials_t, &d);
    // A record claiming one group more than it holds fails half-way and
    // leaves only what arrived for the free pass.
    EXPECT_FALSE(dec(cat({xstr("u"), xstr("g"), words({2}), xstr("a")}),
                     xdr_credutl_string_credentials_t, &d));
    // The message claimed two groups but only "a" arrived. The count must match what was stored,
    // because the free pass below goes by the record.
    EXPECT_EQ(d.count, 1);
    release(xdr_credutl_string_credentials_t, &d);
}

// In this form a null name is sent as a length of 0xFFFFFFFF, which keeps it distinct from an
// empty string; the fixed-size string credentials have no such marker.
TEST(CredXdr, WholeStringCredentialsKeepNull) {
    credutl_whole_string_credentials_t w{};
    w.group_name = const_cast<char*>("g");
    char* gs[] = {const_cast<char*>("a"), const_cast<char*>("bc")};
    w.groups = gs;
    w.count = 2;
    const bytes b = enc(xdr_credutl_whole_string_credentials_t, &w);
    EXPECT_EQ(b, cat({words({0xFFFFFFFFu}), xstr("g"), words({2}), xstr("a"), xstr("bc")}));
    credutl_whole_string_credentials_t d;
    ASSERT_TRUE(dec(b, xdr_credutl_whole_string_credentials_t, &d));
    EXPECT_EQ(d.user_name, nullptr);
    ASSERT_EQ(d.count, 2);
    EXPECT_STREQ(d.groups[1], "bc");
    release(xdr_credutl_whole_string_credentials_t, &d);
    // One group more than the record holds.
    EXPECT_FALSE(dec(cat({words({0xFFFFFFFFu}), xstr("g"), words({3}), xstr("a"), xstr("bc")}),
                     xdr_credutl_whole_string_credentials_t, &d));
    // Two of the three claimed groups arrived before the failure, and this gives back what they
    // took.
    release(xdr_credutl_whole_string_credentials_t, &d);
}

TEST(CredXdr, Entries) {
    credutl_passwd_sid_t p{};
    p.user.name = const_cast<char*>("alice");
    p.user.uid = 5001;
    p.user.sid = credutl_uid_to_sid(5001);
    p.group.name = nullptr;
    p.group.gid = 6001;
    p.group.sid = CREDUTL_SID_NOBODY;
    p.comment = "<credutl_fq_passwd unknown>";
    p.home_dir = const_cast<char*>("/home/a");
    const bytes b = enc(xdr_credutl_passwd_sid_t, &p);
    // The user comes first as name, uid and sid, then the group in the same order, then the
    // comment and home directory. The pair 0, 6001 is the null group name, sent as an empty
    // string, followed by the gid.
    EXPECT_EQ(b, cat({xstr("alice"), words({5001}), uid_sid(5001), words({0, 6001}), nobody_sid,
                      xstr("<credutl_fq_passwd unknown>"), xstr("/home/a")}));
    credutl_passwd_sid_t d;
    ASSERT_TRUE(dec(b, xdr_credutl_passwd_sid_t, &d));
    EXPECT_STREQ(d.user.name, "alice");
    EXPECT_STREQ(d.group.name, "");
    EXPECT_STREQ(d.comment, "<credutl_fq_passwd unknown>");
    release(xdr_credutl_passwd_sid_t, &d);
    EXPECT_EQ(d.home_dir, nullptr);
}

// ---- Caller records ----------------------------------------------------------------

TEST(CredXdr, CallerRecords) {
    credutl_auth_corvandel_t a{};
    // Kind 0 sends just the domain and host; kind 1, set below, adds the string credentials.
    a.kind = 0;
    std::strcpy(a.domain, "eng");
    std::strcpy(a.host, "hosta");
    EXPECT_EQ(enc(xdr_credutl_auth_corvandel_t, &a), cat({words({0}), xstr("eng"), xstr("hosta")}));

    a.kind = 1;
    a.strcreds.user_name = const_cast<char*>("eng/root");
    a.strcreds.group_name = const_cast<char*>("root");
    credutl_client_t c{CREDUTL_AUTH_FAMILY_CORVANDEL, &a, nullptr};
    const bytes b = enc(xdr_credutl_client_t, &c);
    // The two leading words are the family and the kind, and the last word is the group count of
    // zero. The transport pointer is not sent.
    EXPECT_EQ(b, cat({words({1, 1}), xstr("eng"), xstr("hosta"), xstr("eng/root"), xstr("root"),
                      words({0})}));
    credutl_client_t d{};
    // A pointer has meaning only in the process that made it, so the decoder must clear this one
    // instead of leaving it for the caller to follow.
    d.xprt = reinterpret_cast<const ks_svcxprt*>(&a);  // must not survive a decode
    ASSERT_TRUE(dec(b, xdr_credutl_client_t, &d));
    ASSERT_NE(d.auth, nullptr);
    EXPECT_EQ(d.xprt, nullptr);
    auto* da = static_cast<credutl_auth_corvandel_t*>(d.auth);
    EXPECT_STREQ(da->host, "hosta");
    EXPECT_STREQ(da->strcreds.user_name, "eng/root");
    release(xdr_credutl_client_t, &d);
    EXPECT_EQ(d.auth, nullptr);

    // Other families and kinds fail; a host name over 255 bytes fails.
    credutl_client_t e{};
    // Both strings are well formed, so the refusal comes from family 2; the next message has a
    // good family and an unknown kind, 2.
    EXPECT_FALSE(dec(cat({words({2, 0}), xstr("d"), xstr("h")}), xdr_credutl_client_t, &e));
    release(xdr_credutl_client_t, &e);
    EXPECT_FALSE(dec(cat({words({1, 2}), xstr("d"), xstr("h")}), xdr_credutl_client_t, &e));
    release(xdr_credutl_client_t, &e);
    EXPECT_FALSE(dec(cat({words({1, 0}), xstr("d"), xstr(std::string(256, 'h'))}),
                     xdr_credutl_client_t, &e));
    release(xdr_credutl_client_t, &e);

    // A record of the caller's that a bad message fails to fill before its
    // string credentials: the free pass leaves what the record held alone.
    static char not_ours[] = "not from the heap";
    credutl_auth_corvandel_t held{};
    held.strcreds.user_name = not_ours;
    held.strcreds.group_name = not_ours;
    // The pointer is already set, so the decoder fills this record instead of allocating one.
    credutl_auth_corvandel_t* hp = &held;
    EXPECT_FALSE(dec(cat({words({1, 1}), xstr(std::string(300, 'd'))}),
                     xdr_credutl_auth_corvandel_p_t, &hp));
    // The message said kind 1 but failed at the 300-byte domain, before any credentials were
    // decoded. Had kind stayed 1, the free pass would treat the old name pointers as its own and
    // free a static array.
    EXPECT_EQ(held.kind, 0);
    // The record is on the stack, so it is released through the plain routine; the pointer routine
    // would give back the record itself too.
    release(xdr_credutl_auth_corvandel_t, &held);
    EXPECT_EQ(held.strcreds.user_name, not_ours);

    // Starting from null makes the decoder allocate the record. In this form the first word says
    // whether a record follows, and the second is its kind.
    credutl_auth_corvandel_t* p = nullptr;
    ASSERT_TRUE(
        dec(cat({words({1, 0}), xstr("d"), xstr("h")}), xdr_credutl_auth_corvandel_p_t, &p));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->domain, "d");
    release(xdr_credutl_auth_corvandel_p_t, &p);
    EXPECT_EQ(p, nullptr);
    // A first word of 0 means no record, and the pointer stays null.
    ASSERT_TRUE(dec(words({0}), xdr_credutl_auth_corvandel_p_t, &p));
    EXPECT_EQ(p, nullptr);
}

// ---- Addresses and scalars ------------------------------------------------------------

TEST(CredXdr, Addresses) {
    struct sockaddr_storage ss {};
    auto* v4 = reinterpret_cast<struct sockaddr_in*>(&ss);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(2049);
    inet_pton(AF_INET, "10.0.0.1", &v4->sin_addr);
    const bytes b4 = enc(xdr_ks_sockaddr_storage_t, &ss);
    EXPECT_EQ(b4, words({1, 0x0A000001u, 2049}));
    struct sockaddr_storage d {};
    // The fill shows whether the decoder clears the parts the wire does not carry, such as
    // sin_zero, checked below.
    std::memset(&d, 0x55, sizeof d);
    ASSERT_TRUE(dec(b4, xdr_ks_sockaddr_storage_t, &d));
    auto* d4 = reinterpret_cast<struct sockaddr_in*>(&d);
    EXPECT_EQ(d4->sin_family, AF_INET);
    EXPECT_EQ(ntohs(d4->sin_port), 2049);
    EXPECT_EQ(d4->sin_zero[0], 0);

    auto* v6 = reinterpret_cast<struct sockaddr_in6*>(&ss);
    // The storage still holds the IPv4 address, which would leave stray bytes in the longer IPv6
    // structure.
    std::memset(&ss, 0, sizeof ss);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(111);
    inet_pton(AF_INET6, "fd00::5", &v6->sin6_addr);
    const bytes b6 = enc(xdr_ks_sockaddr_storage_t, &ss);
    // Each of the 16 address bytes takes a word of its own, so the address is 64 bytes between the
    // tag and the port; its first word is 0xFD.
    ASSERT_EQ(b6.size(), 4u + 64u + 4u);
    EXPECT_EQ(bytes(b6.begin(), b6.begin() + 8), words({2, 0xFD}));
    EXPECT_EQ(bytes(b6.end() - 4, b6.end()), words({111}));
    ASSERT_TRUE(dec(b6, xdr_ks_sockaddr_storage_t, &d));
    EXPECT_EQ(
        std::memcmp(&reinterpret_cast<struct sockaddr_in6*>(&d)->sin6_addr, &v6->sin6_addr, 16), 0);

    ss.ss_family = AF_UNIX;
    bytes out;
    EXPECT_FALSE(xdr_test::encode([&](XDR* x) { return xdr_ks_sockaddr_storage_t(x, &ss); }, &out));
    // Tags other than 1 and 2 are refused, just as a Unix socket address has no form to be sent
    // in.
    EXPECT_FALSE(dec(words({3, 0, 0}), xdr_ks_sockaddr_storage_t, &d));
}

TEST(CredXdr, Scalars) {
    ks_char_t c = static_cast<char>(-1);
    // A char is widened with its sign to a full word, so -1 becomes all ones. On decoding only the
    // low byte counts: 0x1FE gives 0xFE.
    EXPECT_EQ(enc(xdr_ks_char_t, &c), words({0xFFFFFFFFu}));
    ASSERT_TRUE(dec(words({0x1FE}), xdr_ks_char_t, &c));
    EXPECT_EQ(static_cast<unsigned char>(c), 0xFEu);
    ks_int64_t h = -2;
    EXPECT_EQ(enc(xdr_ks_int64_t, &h), words({0xFFFFFFFFu, 0xFFFFFFFEu}));
    ks_uint64_t u = 0x0102030405060708ull;
    EXPECT_EQ(enc(xdr_ks_uint64_t, &u), words({0x01020304u, 0x05060708u}));
    ks_byte_t by = 0xAB;
    // This type is unsigned, so 0xAB is sent without the sign extension seen for ks_char_t.
    EXPECT_EQ(enc(xdr_ks_byte_t, &by), words({0xAB}));
    std::int32_t uid = -2;
    EXPECT_EQ(enc(xdr_credutl_uid_t, &uid), words({0xFFFFFFFEu}));

    stg_area area = STG_AREA_HEAP;
    // A storage area belongs to one process, so 0 is sent in its place, and the decode below
    // yields the null area whatever word arrives.
    EXPECT_EQ(enc(xdr_stg_area_rpc_ptr_t, &area), words({0}));
    ASSERT_TRUE(dec(words({0x12345678}), xdr_stg_area_rpc_ptr_t, &area));
    EXPECT_EQ(area, STG_AREA_NULL);

    strutl_flag_item_t f{"ro", 4};
    EXPECT_EQ(enc(xdr_strutl_flag_item_t, &f), cat({xstr("ro"), words({4})}));
}

TEST(CredXdr, StringPointersAndPaths) {
    // The limit is bound into the routine so that it fits the helpers, which pass just the stream
    // and the value.
    auto sp = [](u_int max) {
        return [max](XDR* x, char** s) { return xdr_string_pointer(x, s, max); };
    };
    char* s = nullptr;
    EXPECT_EQ(enc(sp(8), &s), words({0}));
    s = const_cast<char*>("ab");
    // A word of 1 announces the string and then comes its ordinary form; a null pointer is a
    // single 0.
    EXPECT_EQ(enc(sp(8), &s), cat({words({1}), xstr("ab")}));
    char* d = nullptr;
    ASSERT_TRUE(dec(cat({words({1}), xstr("ab")}), sp(8), &d));
    EXPECT_STREQ(d, "ab");
    release(sp(8), &d);
    // Nine characters are one more than the limit of 8 allows.
    EXPECT_FALSE(dec(cat({words({1}), xstr("abcdefghi")}), sp(8), &d));
    release(sp(8), &d);

    const char* cp = nullptr;
    // A null path is marked by a length of all ones, as in the whole string credentials, not by a
    // leading flag word.
    EXPECT_EQ(enc(xdr_ks_canon_pname_c_p_t, &cp), words({0xFFFFFFFFu}));
    // By value the path lands in the caller's buffer, which a long name
    // must not overrun.
    char buf[KS_CANON_PNAME_BUF];
    // The routine receives a bare pointer and cannot see the buffer's size, so a caller must
    // always supply KS_CANON_PNAME_BUF bytes.
    auto byval = [](XDR* x, char* p) { return xdr_ks_canon_pname_t(x, p); };
    ASSERT_TRUE(xdr_test::decode(xstr("/vobs/a"), [&](XDR* x) { return byval(x, buf); }));
    EXPECT_STREQ(buf, "/vobs/a");
    EXPECT_FALSE(
        xdr_test::decode(xstr(std::string(1500, 'p')), [&](XDR* x) { return byval(x, buf); }));
}

// ---- Cursor handles --------------------------------------------------------------------

class Cursors : public ::testing::Test {
protected:
    void TearDown() override {
        // The routine creates the table on behalf of the test, which then owns it. The entries are
        // freed first because their address is held in the table.
        if (table != nullptr) {
            stg_free(table->entries);
            stg_free(table);
        }
        // The current connection is kept outside the fixture and points at a local variable of the
        // test that just ended, so it must not stay set.
        xdr_ks_generic_cursor_set_connection(nullptr);
    }
    // Encodes a reply carrying cursor; returns the handle sent.
    std::uint32_t reply(void* cursor) {
        bytes out;
        EXPECT_TRUE(xdr_test::encode(
            [&](XDR* x) { return xdr_ks_generic_cursor_t(x, &cursor, &slot, &table, &count, &mu); },
            &out));
        // A reply ends the handling of one request, so no entry may remain selected for the next.
        EXPECT_EQ(slot, 0u);
        // A handle is one word with its high byte first. Output of any other size gives all ones,
        // which no test expects as a handle.
        return out.size() == 4 ? (std::uint32_t{out[0]} << 24 | std::uint32_t{out[1]} << 16 |
                                  std::uint32_t{out[2]} << 8 | out[3])
                               : 0xFFFFFFFFu;
    }
    // Decodes a request carrying handle h.
    bool request(std::uint32_t h, void** cursor) {
        // A successful request leaves the number of its entry in slot, and the next reply acts on
        // that entry. Tests therefore have to keep request and reply in pairs.
        return xdr_test::decode(words({h}), [&](XDR* x) {
            return xdr_ks_generic_cursor_t(x, cursor, &slot, &table, &count, &mu);
        });
    }
    zephthread_mutex mu = ZEPHTHREAD_MUTEX_INITIALIZER;
    ks_generic_cursor_table* table = nullptr;
    std::uint32_t count = 0;
    // Zero means that no entry is selected, in which case a reply with a cursor takes a free entry
    // or a new one.
    std::uint32_t slot = 0;
    // Only the addresses matter: they stand in for three different cursors.
    int a = 0, b = 0, c = 0;
};

TEST_F(Cursors, HandlesAreReusedAndBounded) {
    int conn = 0;
    xdr_ks_generic_cursor_set_connection(&conn);
    EXPECT_EQ(reply(&a), 1u);
    EXPECT_EQ(reply(&b), 2u);
    void* got = nullptr;
    ASSERT_TRUE(request(1, &got));
    EXPECT_EQ(got, &a);
    EXPECT_EQ(slot, 1u);
    EXPECT_EQ(reply(nullptr), 0u);  // the cursor ended: entry 1 is freed
    EXPECT_EQ(reply(&c), 1u);
    for (int i = 0; i < 6; ++i) reply(&a);  // grows past the first room
    // Handles 1 to 8 are now in use, entries 1 and 2 from before and six new ones. The count is
    // one higher because handle 0 means no cursor.
    EXPECT_EQ(count, 9u);
    ASSERT_TRUE(request(8, &got));
    EXPECT_EQ(got, &a);
    EXPECT_EQ(reply(got), 8u);  // a cursor that goes on keeps its entry; the slot resets
    // Handle 9 equals the count and is the first one out of range; 70000 lies far beyond it.
    EXPECT_FALSE(request(9, &got));
    EXPECT_EQ(slot, 0u);
    EXPECT_FALSE(request(70000, &got));
    // Handle 0 is a valid request that carries no cursor, so it succeeds and sets the pointer to
    // null.
    ASSERT_TRUE(request(0, &got));
    EXPECT_EQ(got, nullptr);
}

TEST_F(Cursors, AnotherConnectionsHandleFailsAndCannotBeReplaced) {
    int one = 0, two = 0;
    xdr_ks_generic_cursor_set_connection(&one);
    ASSERT_EQ(reply(&a), 1u);
    xdr_ks_generic_cursor_set_connection(&two);
    void* got = &b;
    EXPECT_FALSE(request(1, &got));
    // If the refused request had left entry 1 selected, the reply below would overwrite a cursor
    // that belongs to the other connection.
    EXPECT_EQ(slot, 0u);
    // The reply to that failed request takes a new entry and leaves entry 1.
    EXPECT_EQ(reply(&b), 2u);
    xdr_ks_generic_cursor_set_connection(&one);
    ASSERT_TRUE(request(1, &got));
    EXPECT_EQ(got, &a);
    EXPECT_EQ(reply(got), 1u);
    // When a connection goes, its entries go with it.
    int released = 0;
    // The counter is reached through a static pointer because the callback captures nothing; a
    // lambda that captured the local variable could not convert to a plain function pointer.
    static int* counter;
    counter = &released;
    // Only entry 2 belongs to this connection, so one entry is dropped and the callback runs once
    // for its cursor.
    EXPECT_EQ(xdr_ks_generic_cursor_forget(table, count, &mu, &two, [](void*) { ++*counter; }), 1u);
    EXPECT_EQ(released, 1);
    xdr_ks_generic_cursor_set_connection(&two);
    // The handle is dead even for the connection identity that created it.
    EXPECT_FALSE(request(2, &got));
}

}  // namespace
