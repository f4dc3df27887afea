// The view server program's headers and records against bytes written by
// hand.
#include <gtest/gtest.h>
#include <rpc/xdr.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../../../credmap/wire_bytes.h"
#include "../../../xdr_wire.h"
#include "ks/credutl_xdr.h"
#include "tbs/acl.h"
#include "tbs/xdr_common.h"
#include "view/view_proto.h"

namespace {

using wire_bytes::bytes;
using wire_bytes::words;
using wire_bytes::operator+;

// A uuid whose first byte and last byte are set: on the wire the words
// first << 24, 0, 0, 0x30.
tbs_uuid_t uuid_of(std::uint8_t first) {
    // Zeroed first, so that the bytes between the two that are set compare equal in the 16-byte
    // memcmp checks further down.
    tbs_uuid_t u{};
    u.time_low[0] = first;
    u.node[5] = 0x30;
    return u;
}
// The wire form of uuid_of, put together without the encoder so that the two can disagree: 0xab
// gives the words 0xab000000, 0, 0, 0x30. The cast comes before the shift because a std::uint8_t
// would otherwise be promoted to a signed int, which 0xab << 24 does not fit.
bytes uuid_bytes(std::uint8_t first) {
    return words({static_cast<std::uint32_t>(first) << 24, 0, 0, 0x30});
}

using xdr_wire::decode;
using xdr_wire::encode;
using xdr_wire::release;

// The one header the request tests share. Its fields hold different values, so two fields sent in
// the wrong order show up as different bytes. header_bytes() spells out the same values and has to
// change with it.
view_hdr_req_t header() {
    view_hdr_req_t h{};
    h.time = 0x11223344;
    h.xid = 7;
    h.view = uuid_of(0xab);
    h.bhandle = view_bhandle_t{{5, 9}};
    return h;
}
// Two words, four for the uuid and two for the handle: 8 words, 32 bytes. Tests that patch a byte
// of a request count their offsets from that length.
bytes header_bytes() {
    return words({0x11223344, 7}) + uuid_bytes(0xab) + words({5, 9});
}
// A reply header is two words, so a reply's own fields begin at byte 8.
bytes reply_header(std::uint32_t xid, std::uint32_t status) {
    return words({xid, status});
}

// Checks size, bytes and the way back separately. The record decoded into starts out zeroed, and
// the memcmp covers the whole record, so a field the decoder skipped would differ from header().
TEST(ViewXdr, RequestHeaderIs32BytesInItsOrder) {
    view_null_req_t r{header()};
    const bytes b = encode(xdr_view_null_req_t, &r);
    EXPECT_EQ(b.size(), 32u);
    EXPECT_EQ(b, header_bytes());
    view_null_req_t back{};
    ASSERT_TRUE(decode(xdr_view_null_req_t, b, &back));
    EXPECT_EQ(std::memcmp(&back, &r, sizeof r), 0);
}

// Status 1007 is not zero, yet the level and uuid are still on the wire and are decoded. This is
// unlike the derived objects reply further down, which ends after its header when the status is
// not zero.
TEST(ViewXdr, ContactCarriesItsItemsWhateverTheStatus) {
    view_contact_req_t q{header(), VIEW_CLIENT_LEVEL};
    EXPECT_EQ(encode(xdr_view_contact_req_t, &q), header_bytes() + words({10}));
    view_contact_reply_t r{};
    ASSERT_TRUE(decode(xdr_view_contact_reply_t, reply_header(3, 1007) + words({9}) + uuid_bytes(0x42),
                       &r));
    EXPECT_EQ(r.hdr.status, 1007);
    EXPECT_EQ(r.level, 9u);
    const tbs_uuid_t want = uuid_of(0x42);
    EXPECT_EQ(std::memcmp(&r.view, &want, 16), 0);
    // Without the level and uuid the reply is short.
    EXPECT_FALSE(decode(xdr_view_contact_reply_t, reply_header(3, 1007), &r));
}

// The short form leaves out oid2 (16 bytes) and time2 (two words, 8 bytes), together the 24 bytes
// of the name. As both lie at the end of the full form, the short one is a plain prefix of it,
// which the next checks rely on.
TEST(ViewXdr, LevelEightStatIsWidenedAndShorterBy24) {
    view_vstat_t v{};
    v.kind = 3;
    v.oid = uuid_of(1);
    v.uuid = uuid_of(2);
    v.time = tbs_timeval_t{100, 200};
    v.oid2 = uuid_of(3);
    v.time2 = tbs_timeval_t{300, 400};
    const bytes full = encode(xdr_view_vstat_t, &v);
    const bytes v8 = encode(xdr_view_vstat_v8_t, &v);
    EXPECT_EQ(full.size(), v8.size() + 24);
    EXPECT_EQ(bytes(full.begin(), full.begin() + static_cast<long>(v8.size())), v8);
    // The tail by itself: uuid 3 and then 300, 400, so the fields missing from the short form are
    // just these two, in this order.
    EXPECT_EQ(bytes(full.end() - 24, full.end()), uuid_bytes(3) + words({300, 400}));
    // Decoding the short form into a record holding other values: the
    // fields it lacks are the null oid and zero.
    view_vstat_t back = v;
    // The record goes in with oid2 and time2 already set to 3 and 300, 400. Zeros afterwards can
    // therefore only come from the decoder writing them, not from a fresh record.
    ASSERT_TRUE(decode(xdr_view_vstat_v8_t, v8, &back));
    const tbs_oid_t null_oid{};
    EXPECT_EQ(std::memcmp(&back.oid2, &null_oid, 16), 0);
    EXPECT_EQ(back.time2.tv_sec, 0);
    EXPECT_EQ(back.time2.tv_usec, 0);
    EXPECT_EQ(back.time.tv_sec, 100);
}

// A sid's expected bytes come from its own XDR routine, so the tests that use this check where a
// sid is placed and which one is sent, not how it is laid out. The copy is there because the
// routine takes a pointer it may write through.
bytes sid_bytes(const credutl_sid_t& s) {
    credutl_sid_t copy = s;
    return encode(xdr_credutl_sid_t, &copy);
}

// Bit 0x4 of the mask lets the owner through and bit 0x8 the group. A sid whose bit is clear still
// takes its place on the wire, as CREDUTL_SID_DONTCARE, so the fields after it keep their order.
TEST(ViewXdr, SetAttributesSendsOnlyTheMaskedSidsAndTheSizeLowWordFirst) {
    credutl_sid_t owner{};
    owner.length = 4;
    owner.type = 1;
    owner.value[0] = 0x77;
    credutl_sid_t group = owner;
    group.value[0] = 0x66;
    struct row {
        std::uint32_t mask;
        bool owner_sent, group_sent;
    };
    // The four combinations of the two bits: owner only, neither, both, group only. The record
    // holds both real sids in each round, so a DONTCARE on the wire is due to the mask alone.
    for (const row& c : {row{0x4, true, false}, row{0x0, false, false}, row{0xc, true, true},
                         row{0x8, false, true}}) {
        view_set_attr_t a{};
        a.mask = c.mask;
        a.word2 = 0x10;
        a.word3 = 0x20;
        a.owner = owner;
        a.group = group;
        // 4294967298 is 2^32 + 2, so the words sent are 2 and then 1. XDR's own 64-bit integers
        // put the high word first, which would give 1, 2; a size cut to 32 bits would come back as
        // 2.
        a.size = 4294967298ull;  // high word 1, low word 2
        a.time1 = tbs_timeval_t{5, 6};
        a.time2 = tbs_timeval_t{7, 8};
        const bytes want = words({c.mask, 0x10, 0x20}) +
                           sid_bytes(c.owner_sent ? owner : CREDUTL_SID_DONTCARE) +
                           sid_bytes(c.group_sent ? group : CREDUTL_SID_DONTCARE) +
                           words({2, 1, 5, 6, 7, 8});
        EXPECT_EQ(encode(xdr_view_set_attr_t, &a), want) << c.mask;
        view_set_attr_t back{};
        // Decoding does not look at the mask again: whatever sid stands on the wire lands in the
        // record, DONTCARE included.
        ASSERT_TRUE(decode(xdr_view_set_attr_t, want, &back));
        EXPECT_EQ(back.size, 4294967298ull);
        // Both sids as received.
        EXPECT_EQ(sid_bytes(back.group), sid_bytes(c.group_sent ? group : CREDUTL_SID_DONTCARE));
    }
}

// An optional record is passed as a pointer to a pointer. Null is sent as the single false word
// that XDR uses for absent data, with nothing after it. The position is checked before the bytes,
// since the buffer starts out uninitialised and only the first 4 bytes are written.
TEST(ViewXdr, AbsentWorkspaceObjectInformationIsOneZeroWord) {
    view_ws_wso_info_t* none = nullptr;
    XDR x;
    char buf[16];
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    ASSERT_TRUE(xdr_view_ws_wso_info_p_t(&x, &none));
    EXPECT_EQ(xdr_getpos(&x), 4u);
    EXPECT_EQ(std::memcmp(buf, "\0\0\0\0", 4), 0);
    xdr_destroy(&x);
}

// The request has a count field and then an array that carries its own count, hence the words 3,
// 3. The body is 8 bytes of counts and 3 times 16 bytes of uuids, 56 in all.
TEST(ViewXdr, DerivedObjectsFoundSendsTheCountTwice) {
    tbs_uuid_t u[3] = {uuid_of(1), uuid_of(2), uuid_of(3)};
    view_dos_found_req_t q{header(), 3, u};
    const bytes body = words({3, 3}) + uuid_bytes(1) + uuid_bytes(2) + uuid_bytes(3);
    EXPECT_EQ(body.size(), 8u + 48u);
    EXPECT_EQ(encode(xdr_view_dos_found_req_t, &q), header_bytes() + body);
    view_dos_found_req_t back{};
    ASSERT_TRUE(decode(xdr_view_dos_found_req_t, header_bytes() + body, &back));
    EXPECT_EQ(back.n, 3u);
    EXPECT_EQ(std::memcmp(&back.uuids[2], &u[2], 16), 0);
    // The uuids pointer was null before decoding, so the array belongs to the decoded record and
    // has to be released with it. The encoded request q points at the local array u and is not
    // released.
    release(xdr_view_dos_found_req_t, &back);
    // The second copy of the count disagrees.
    view_dos_found_req_t bad{};
    // The array is complete for its own count of 2, with two uuids following, so only the
    // disagreement with the leading 3 can make this fail.
    EXPECT_FALSE(decode(xdr_view_dos_found_req_t,
                        header_bytes() + words({3, 2}) + uuid_bytes(1) + uuid_bytes(2), &bad));
    // Released after a failure too, because a decoder may have allocated an array before it met
    // the fault.
    release(xdr_view_dos_found_req_t, &bad);
}

// The caller sets cap to the number of objects it asked about before decoding. The reply has to
// hold exactly that many answers, not merely fit.
TEST(ViewXdr, DerivedObjectsFoundReplyMustAnswerEveryObjectAsked) {
    const bytes two = reply_header(1, 0) + words({2, 2, 10, 11});
    view_dos_found_reply_t r{};
    r.cap = 2;
    ASSERT_TRUE(decode(xdr_view_dos_found_reply_t, two, &r));
    EXPECT_EQ(r.found[1], 11);
    release(xdr_view_dos_found_reply_t, &r);
    // The reply has two answers: with cap 1 it has too many, with cap 3 too few, and both are
    // refused.
    for (std::uint32_t cap : {1u, 3u}) {
        view_dos_found_reply_t other{};
        other.cap = cap;
        EXPECT_FALSE(decode(xdr_view_dos_found_reply_t, two, &other)) << cap;
        release(xdr_view_dos_found_reply_t, &other);
    }
}

// The body in order: the count 2, then three arrays that each repeat it (uuids 1 and 2, words 5
// and 6, words 7 and 8), then the word 9 and a signed value, where 0xfffffffe reads as -2.
TEST(ViewXdr, GetDerivedObjectsReplyRepeatsItsCountAndKeepsToTheCallersRoom) {
    const bytes body = words({2, 2}) + uuid_bytes(1) + uuid_bytes(2) + words({2, 5, 6, 2, 7, 8, 9}) +
                       words({0xfffffffe});
    view_get_dos_reply_t r{};
    r.cap = 2;
    ASSERT_TRUE(decode(xdr_view_get_dos_reply_t, reply_header(4, 0) + body, &r));
    EXPECT_EQ(r.n, 2u);
    EXPECT_EQ(r.words1[1], 6u);
    EXPECT_EQ(r.words2[0], 7u);
    EXPECT_EQ(r.word, 9u);
    EXPECT_EQ(r.value, -2);
    release(xdr_view_get_dos_reply_t, &r);
    // Release also resets the pointer, so the record holds no stale address afterwards.
    EXPECT_EQ(r.uuids, nullptr);
    // One entry more than the caller holds.
    view_get_dos_reply_t small{};
    small.cap = 1;
    // Here cap is an upper limit: two entries do not fit in a room for one, and the decode fails
    // instead of cutting the list short.
    EXPECT_FALSE(decode(xdr_view_get_dos_reply_t, reply_header(4, 0) + body, &small));
    release(xdr_view_get_dos_reply_t, &small);
    // A third copy of the count that disagrees.
    bytes odd = body;
    // Byte 55 of the body: 8 bytes of counts, 32 of uuids and 12 of the first word array bring us
    // to the count at 52, and + 3 picks its low byte, as XDR words are big-endian. This turns the
    // 2 into a 3.
    odd[8 + 32 + 12 + 3] = 3;
    view_get_dos_reply_t bad{};
    // Room for 8, so the refusal cannot be put down to cap.
    bad.cap = 8;
    EXPECT_FALSE(decode(xdr_view_get_dos_reply_t, reply_header(4, 0) + odd, &bad));
    release(xdr_view_get_dos_reply_t, &bad);
    // A nonzero status ends the reply after the header.
    view_get_dos_reply_t failed{};
    failed.cap = 2;
    // The decode itself succeeds with 8 bytes, since a failed call is a valid reply. Callers have
    // to look at hdr.status before using the arrays, which stay null.
    ASSERT_TRUE(decode(xdr_view_get_dos_reply_t, reply_header(4, 1052), &failed));
    EXPECT_EQ(failed.hdr.status, 1052);
    EXPECT_EQ(failed.uuids, nullptr);
}

// The counts are chosen so that byte sizes worked out in 32 bits would wrap: 0xffffffff uuids of
// 16 bytes come to 0xfffffff0, and 0x40000000 entries of 4 bytes come to 0. The decoders must fail
// here because the bytes are not there.
TEST(ViewXdr, ClaimedCountsBeyondTheBytesSentFail) {
    // Four billion uuids claimed, one sent.
    view_uuids_reply_t r{};
    EXPECT_FALSE(decode(xdr_view_uuids_reply_t, reply_header(1, 0) + words({0xffffffff}) + uuid_bytes(1),
                        &r));
    release(xdr_view_uuids_reply_t, &r);
    view_dos_to_unshareable_req_t q{};
    EXPECT_FALSE(decode(xdr_view_dos_to_unshareable_req_t,
                        header_bytes() + words({0x40000000, 0x40000000, 1}), &q));
    release(xdr_view_dos_to_unshareable_req_t, &q);
}

// The session is sent as a word after the header. When decoding, that word may be absent, and the
// first word of the header's handle then takes its place.
TEST(ViewXdr, BuildSessionFreeHeaderAndWord) {
    view_bld_session_free_req_t q{header(), 7};
    q.hdr.bhandle.words[0] = 7;
    EXPECT_EQ(encode(xdr_view_bld_session_free_req_t, &q),
              words({0x11223344, 7}) + uuid_bytes(0xab) + words({7, 9}) + words({7}));
    view_bld_session_flags_req_t f{header(), tbs_timeval_t{1, 2}, 0x80};
    EXPECT_EQ(encode(xdr_view_bld_session_flags_req_t, &f), header_bytes() + words({1, 2, 0x80}));
    // A request without the word names the session in its header.
    view_bld_session_free_req_t back{};
    // The bytes are those of header(), whose handle is 5, 9, so the session comes out as 5. The 7
    // given to q above plays no part here.
    ASSERT_TRUE(decode(xdr_view_bld_session_free_req_t, header_bytes(), &back));
    EXPECT_EQ(back.session, 5u);
}

// The size a caller gives counts the terminating null: 8 bytes take the 7 characters of "/a/b/cd"
// but not the 8 of "/a/b/cde". A refused pathname must not be partly copied, so the buffer is
// refilled with a known text before the second try.
TEST(ViewXdr, CanonicalPathnameLongerThanItsBufferFailsAndLeavesIt) {
    char buf[8];
    std::strcpy(buf, "keep");
    view_readlink_reply_t r{};
    r.pname = buf;
    r.size = sizeof buf;
    const bytes seven = reply_header(1, 0) + words({3}) + wire_bytes::text("/a/b/cd");
    ASSERT_TRUE(decode(xdr_view_readlink_reply_t, seven, &r));
    EXPECT_STREQ(buf, "/a/b/cd");
    EXPECT_EQ(r.word, 3u);
    std::strcpy(buf, "keep");
    const bytes eight = reply_header(1, 0) + words({3}) + wire_bytes::text("/a/b/cde");
    EXPECT_FALSE(decode(xdr_view_readlink_reply_t, eight, &r));
    EXPECT_STREQ(buf, "keep");
    // The update information's 1024-byte field takes 1023 bytes, not 1024.
    view_ws_wso_upd_info_t u{};
    const std::string p1023(1023, 'p');
    u.pname[0] = 'x';
    bytes tail = words({0}) + wire_bytes::text("n") + words({0});
    // Builds one record around the pathname p, so that the two decodes below differ only in its
    // length. The status bytes come from the XDR routine for u.fstat; the lambda holds u by
    // reference and reads it at the time of each call.
    auto record = [&](const std::string& p) {
        return words({1, 2}) + encode(xdr_tbs_fstat_db_t, &u.fstat) + words({3, 4}) + uuid_bytes(1) +
               wire_bytes::text(p) + uuid_bytes(2) + uuid_bytes(3) + uuid_bytes(4) + uuid_bytes(5) +
               wire_bytes::text("n") + words({0xffffffff});
    };
    ASSERT_TRUE(decode(xdr_view_ws_wso_upd_info_compat_t, record(p1023), &u));
    EXPECT_EQ(std::string(u.pname), p1023);
    EXPECT_EQ(u.load_status, -1);
    // A short known text, so that a field the failed decode had begun to fill would no longer read
    // "x".
    u.pname[0] = 'x';
    u.pname[1] = '\0';
    EXPECT_FALSE(decode(xdr_view_ws_wso_upd_info_compat_t, record(p1023 + "q"), &u));
    EXPECT_STREQ(u.pname, "x");
    (void)tail;
}

// The count is in words, not pairs: 6 announces three pairs, and the last word sits at index 5.
TEST(ViewXdr, StatisticsAreWordPairs) {
    view_statistics_reply_t r{};
    ASSERT_TRUE(decode(xdr_view_statistics_reply_t, reply_header(1, 0) + words({6, 1, 2, 3, 4, 5, 6}),
                       &r));
    EXPECT_EQ(r.values.count, 6u);
    EXPECT_EQ(r.values.words[5], 6u);
    release(xdr_view_statistics_reply_t, &r);
}

// Status 1052 does not suppress the value 9. A property request sends the property's number after
// the header, 14 for VIEW_PROP_AUTOMATIC, and a set request adds the new value behind it.
TEST(ViewXdr, PropertyAndTextModeCarryTheirWordWhateverTheStatus) {
    view_u_int_any_reply_t r{};
    ASSERT_TRUE(decode(xdr_view_u_int_any_reply_t, reply_header(1, 1052) + words({9}), &r));
    EXPECT_EQ(r.value, 9u);
    view_getprop_req_t q{header(), VIEW_PROP_AUTOMATIC};
    EXPECT_EQ(encode(xdr_view_getprop_req_t, &q), header_bytes() + words({14}));
    view_setprop_req_t s{header(), 9, 0x100};
    EXPECT_EQ(encode(xdr_view_setprop_req_t, &s), header_bytes() + words({9, 0x100}));
}

// Each buffer has its own size, terminator included. The 5 characters of "hostx" just fill the 6
// bytes of host, and the 6 of "hostxy" are one too many, which must leave host as it was.
TEST(ViewXdr, QibPathReplyKeepsToTheCallersBuffers) {
    char host[6] = "h", path[16] = "p";
    view_qib_get_path_reply_t r{};
    r.host = host;
    r.path = path;
    r.host_size = sizeof host;
    r.path_size = sizeof path;
    ASSERT_TRUE(decode(xdr_view_qib_get_path_reply_t,
                       reply_header(1, 0) + wire_bytes::text("hostx") + wire_bytes::text("/q/x"), &r));
    EXPECT_STREQ(host, "hostx");
    EXPECT_STREQ(path, "/q/x");
    std::strcpy(host, "h");
    EXPECT_FALSE(decode(xdr_view_qib_get_path_reply_t,
                        reply_header(1, 0) + wire_bytes::text("hostxy") + wire_bytes::text("/q"), &r));
    EXPECT_STREQ(host, "h");
}

TEST(ViewXdr, InventoryEntriesLieInTheBufferAndStopWhenTheNextDoesNotFit) {
    // One entry on the wire: the name, a word, two uuids, the state word 4 and a third uuid. The
    // tag numbers the word and uuids, so entries 1 and 5 share no uuid.
    auto entry = [](const std::string& name, std::uint8_t tag) {
        return wire_bytes::text(name) + words({tag}) + uuid_bytes(tag) + uuid_bytes(tag + 1) +
               words({4}) + uuid_bytes(tag + 2);
    };
    // A zero word where the next name's length would stand closes the list, and the 1 after it is
    // the end flag.
    const bytes list = reply_header(1, 0) + entry("abc", 1) + entry("defgh", 5) + words({0, 1});
    // The decoded records are read in place as view_inventory_entry_t, so the buffer has to be
    // aligned for that type.
    alignas(8) char buf[200];
    view_inventory_reply_t r{};
    r.buf = buf;
    r.size = sizeof buf;
    ASSERT_TRUE(decode(xdr_view_inventory_reply_t, list, &r));
    // Each record takes its name length plus 64, rounded down to a multiple of 4: 3 + 64 = 67
    // gives 64, and 5 + 64 = 69 gives 68. The sum is 132 of the 200 bytes, and the second record
    // starts at 64.
    EXPECT_EQ(r.used, ((3u + 64) & ~3u) + ((5u + 64) & ~3u));
    EXPECT_EQ(r.last_offset, 64u);
    EXPECT_TRUE(r.end);
    auto* e = reinterpret_cast<view_inventory_entry_t*>(buf + 64);
    EXPECT_EQ(e->name_len, 5u);
    EXPECT_STREQ(e->name, "defgh");
    EXPECT_EQ(e->state, 4u);
    // The buffer's records go out as they came.
    EXPECT_EQ(encode(xdr_view_inventory_reply_t, &r), list);
    // Room for the first only: end stays false.
    view_inventory_reply_t small{};
    small.buf = buf;
    // The first record uses 64 of the 100 bytes, and the 36 left are too few for the 68 of the
    // second. This is a success with a partial list, not a failure; the end flag on the wire is 1,
    // but end stays false because not everything was delivered.
    small.size = 100;
    XDR x;
    // A copy, because xdrmem_create wants a writable char pointer and list is const.
    std::vector<char> raw(list.begin(), list.end());
    xdrmem_create(&x, raw.data(), static_cast<u_int>(raw.size()), XDR_DECODE);
    ASSERT_TRUE(xdr_view_inventory_reply_t(&x, &small));
    xdr_destroy(&x);
    EXPECT_EQ(small.used, 64u);
    EXPECT_FALSE(small.end);
    // A reply that breaks off in its second entry, or whose name is longer
    // than a name: a decode failure, and the buffer and the framing as
    // they were.
    const bytes cut(list.begin(), list.begin() + static_cast<long>(list.size()) - 20);
    const bytes long_name = reply_header(1, 0) + entry(std::string(256, 'n'), 1) + words({0, 1});
    for (const bytes& bad : {cut, long_name}) {
        // A fill pattern and a last_offset of 7 make any write show, even that of the complete
        // first entry.
        std::memset(buf, '#', sizeof buf);
        view_inventory_reply_t kept{};
        kept.buf = buf;
        kept.size = sizeof buf;
        kept.last_offset = 7;
        EXPECT_FALSE(decode(xdr_view_inventory_reply_t, bad, &kept));
        EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '#'));
        EXPECT_EQ(kept.last_offset, 7u);
    }
}

// The reply has a word, a count and then records of 44 bytes: a word, two uuids and two signed
// words. Unlike the inventory, a list larger than cap is refused whole, not shortened.
TEST(ViewXdr, EventsComeAsCountedRecordsWithinTheCallersRoom) {
    view_events_get_qib_req_t q{header(), uuid_of(7), 0x21, 3};
    EXPECT_EQ(encode(xdr_view_events_get_qib_req_t, &q), header_bytes() + uuid_bytes(7) + words({0x21, 3}));
    const bytes two = reply_header(2, 0) + words({5, 2}) + words({0x10}) + uuid_bytes(1) + uuid_bytes(2) +
                      words({3, 4}) + words({0x11}) + uuid_bytes(5) + uuid_bytes(6) + words({7, 0xffffffff});
    view_events_get_qib_reply_t r{};
    r.cap = 2;
    ASSERT_TRUE(decode(xdr_view_events_get_qib_reply_t, two, &r));
    EXPECT_EQ(r.word, 5u);
    ASSERT_EQ(r.count, 2u);
    EXPECT_EQ(r.events[1].word, 0x11u);
    EXPECT_EQ(r.events[0].enum2, 4);
    EXPECT_EQ(r.events[1].enum2, -1);
    const tbs_uuid_t six = uuid_of(6);
    EXPECT_EQ(std::memcmp(&r.events[1].uuid2, &six, 16), 0);
    release(xdr_view_events_get_qib_reply_t, &r);
    view_events_get_qib_reply_t small{};
    small.cap = 1;
    EXPECT_FALSE(decode(xdr_view_events_get_qib_reply_t, two, &small));
    release(xdr_view_events_get_qib_reply_t, &small);
}

// The fragment is a pointer in the reply: decoding allocates it even when it holds no ACL, so
// callers test frag->acl for absence, not frag. Words 10 to 12 are the cursor and 13, 14 the time;
// release frees the fragment and sets it back to null.
TEST(ViewXdr, RoleMapAclRequestAndReplyInTheirOrder) {
    view_eacl_rolemap_req_t q{header(), uuid_of(1), uuid_of(2), view_eacl_cursor_t{{3, 4}, 5}};
    EXPECT_EQ(encode(xdr_view_eacl_rolemap_req_t, &q),
              header_bytes() + uuid_bytes(1) + uuid_bytes(2) + words({3, 4, 5}));
    tbs_sid_acl_fragment_t frag{};  // no ACL: one word
    const bytes none = encode(xdr_tbs_sid_acl_fragment_t, &frag);
    EXPECT_EQ(none, words({1}));
    const bytes reply = reply_header(6, 0) + none +
                        words({10, 11, 12}) + words({13, 14}) + uuid_bytes(3);
    view_eacl_rolemap_reply_t r{};
    ASSERT_TRUE(decode(xdr_view_eacl_rolemap_reply_t, reply, &r));
    ASSERT_NE(r.frag, nullptr);
    EXPECT_EQ(r.frag->acl, nullptr);
    EXPECT_EQ(r.cursor.time.tv_sec, 10);
    EXPECT_EQ(r.cursor.word, 12u);
    EXPECT_EQ(r.time.tv_usec, 14);
    const tbs_uuid_t three = uuid_of(3);
    EXPECT_EQ(std::memcmp(&r.uuid, &three, 16), 0);
    release(xdr_view_eacl_rolemap_reply_t, &r);
    EXPECT_EQ(r.frag, nullptr);
}

// Two uuid arrays share count_a, and the count stands before each of them on the wire. Here both
// point at the same array a, which is enough as the encoder only reads them.
TEST(ViewXdr, SavingAConfigurationRecordSendsTheFirstCountTwice) {
    tbs_uuid_t a[2] = {uuid_of(1), uuid_of(2)};
    tbs_uuid_t b[1] = {uuid_of(3)};
    tbs_cr_compressed_t cr{};
    view_cr_save_req_t q{};
    q.hdr = header();
    q.count_a = 2;
    q.uuids_a1 = a;
    q.uuids_a2 = a;
    q.count_b = 1;
    q.uuids_b = b;
    q.cr = &cr;
    const bytes want = header_bytes() + words({2}) + uuid_bytes(1) + uuid_bytes(2) + words({2}) +
                       uuid_bytes(1) + uuid_bytes(2) + words({1}) + uuid_bytes(3) +
                       encode(xdr_tbs_cr_compressed_t, &cr);
    EXPECT_EQ(encode(xdr_view_cr_save_req_t, &q), want);
    view_cr_save_req_t back{};
    ASSERT_TRUE(decode(xdr_view_cr_save_req_t, want, &back));
    EXPECT_EQ(back.count_a, 2u);
    EXPECT_EQ(std::memcmp(&back.uuids_a2[1], &a[1], 16), 0);
    EXPECT_NE(back.cr, nullptr);
    release(xdr_view_cr_save_req_t, &back);
    // The second copy of the first count disagrees.
    bytes other = want;
    // Byte 71 is the low byte of the second count: 32 of header, 4 of first count and 32 of two
    // uuids, then + 3. The 2 becomes a 1 while the first count still says 2.
    other[32 + 4 + 32 + 3] = 1;
    view_cr_save_req_t bad{};
    EXPECT_FALSE(decode(xdr_view_cr_save_req_t, other, &bad));
    release(xdr_view_cr_save_req_t, &bad);
}

}  // namespace
