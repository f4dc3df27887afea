// Wire forms of the credential-mapping program against bytes written by
// hand, and the decoders' bounds.
#include <gtest/gtest.h>

#include <rpc/xdr.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "credmap/credmap_proto.h"
#include "ks/credutl_sid.h"
#include "ks/xdrstg.h"
#include "wire_bytes.h"

namespace {

using wire_bytes::bytes;
using wire_bytes::text;
using wire_bytes::words;
using wire_bytes::operator+;

// Checks the credential-mapping XDR routines in both directions: requests are encoded and compared
// with bytes built by words() and text(), and replies built the same way are decoded and compared
// by field. encode() runs a routine over a growable stream and copies out what was written,
// decode() runs it over a fixed memory stream and reports whether it succeeded, and release()
// frees what a decode allocated. Records to be decoded start zeroed, because the routines act on
// the pointers they find there. A failed decode is followed by release() where it can have stored
// something.
template <class T>
bytes encode(bool_t (*fn)(XDR*, T*), T* v) {
    XDR x;
    EXPECT_EQ(xdrstg_create(&x, 64, XDR_ENCODE), 0);
    EXPECT_TRUE(fn(&x, v));
    const auto* p = reinterpret_cast<const std::uint8_t*>(xdrstg_buffer(&x));
    // The position after encoding is the length of the message. The bytes are copied before the
    // stream is destroyed, since the buffer belongs to it.
    bytes out(p, p + XDR_GETPOS(&x));
    xdrstg_destroy(&x);
    return out;
}

// Decodes from the platform's memory stream, as the UDP client does.
template <class T>
bool decode(bool_t (*fn)(XDR*, T*), const bytes& b, T* v) {
    // xdrmem_create wants a writable char pointer even for decoding, so the const input is copied.
    std::vector<char> buf(b.begin(), b.end());
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
    const bool ok = fn(&x, v) != 0;
    // This ends the stream but does not free strings or lists the routine allocated; they stay
    // with *v until release().
    xdr_destroy(&x);
    return ok;
}

// Runs the routine again in XDR_FREE mode, which walks the record and frees what its pointers
// hold. It must be the routine that decoded the record, and pointers the decode did not reach must
// be null, hence the {} initialisers in the tests.
template <class T>
void release(bool_t (*fn)(XDR*, T*), T* v) {
    xdr_free(reinterpret_cast<xdrproc_t>(fn), reinterpret_cast<char*>(v));
}

// A UNIX sid on the wire: length 7, type 2, the id most significant byte
// first, the kind byte, padding.
bytes unix_sid(std::uint32_t id, std::uint8_t kind) {
    // The length counts 2 for the type, 4 for the id and 1 for the kind; a sid without an
    // identifier has length 2 and ends after its type. For example unix_sid(6000, 2) is 00000007
    // 00000002 00001770 02000000: the shift puts the kind in the first byte of the last word.
    return words({7, 2, id, std::uint32_t{kind} << 24});
}

// The stamp has its top bit set, so a conversion through a signed type that refused or changed it
// would show. Decoding uses seq 7 so that a skipped field is not mistaken for a zero one.
TEST(CredmapProto, ContactRequestIsTwelveBytesWithTheStampsThirtyTwoBits) {
    credmap_contact_req_t req{};
    req.hdr.stamp = 0x80000001u;  // above 2^31: sent as its 32 bits
    req.hdr.seq = 0;
    req.version = CREDMAP_CLIENT_VERSION;
    EXPECT_EQ(encode(xdr_credmap_contact_req_t, &req), words({0x80000001u, 0, 3}));
    credmap_contact_req_t back{};
    ASSERT_TRUE(decode(xdr_credmap_contact_req_t, words({0x80000001u, 7, 3}), &back));
    EXPECT_EQ(back.hdr.stamp, 0x80000001u);
    EXPECT_EQ(back.hdr.seq, 7u);
    EXPECT_EQ(back.version, 3u);
}

// The status, second word of the header, decides how much has to follow. With 1007 the eight
// header bytes are a complete message; with 0 both value and attributes are required, so the last
// message, which stops after the value, is rejected.
TEST(CredmapProto, ContactReplyCarriesValueAndAttributesAndMayEndAfterAFailedStatus) {
    credmap_contact_reply_t r{};
    ASSERT_TRUE(decode(xdr_credmap_contact_reply_t, words({9, 0, 1, 2}), &r));
    EXPECT_EQ(r.hdr.status, 0);
    EXPECT_EQ(r.value, 1u);
    EXPECT_EQ(r.attributes, CREDMAP_ATTR_NT_SIDS);
    credmap_contact_reply_t refused{};
    ASSERT_TRUE(decode(xdr_credmap_contact_reply_t, words({0, 1007}), &refused));
    EXPECT_EQ(refused.hdr.status, 1007);
    credmap_contact_reply_t short_ok{};
    EXPECT_FALSE(decode(xdr_credmap_contact_reply_t, words({0, 0, 1}), &short_ok));
}

TEST(CredmapProto, StringCredentialsToSidsRequestAndReply) {
    char u[] = "u", g[] = "g", g2[] = "staff";
    credmap_lookup_string_credentials_sid_req_t req{};
    req.hdr = {1, 2};
    req.attributes = CREDMAP_CLIENT_ATTRIBUTES;
    req.creds.user_name = u;
    req.creds.group_name = g;
    req.creds.count = 1;
    req.creds.groups[0] = g2;
    EXPECT_EQ(encode(xdr_credmap_lookup_string_credentials_sid_req_t, &req),
              words({1, 2, 1, 1, 0x75000000, 1, 0x67000000, 1, 5, 0x73746166, 0x66000000}));

    // After the header come the user sid, the group sid, the count and the groups. The kind byte
    // is 1 for a user and 2 for a group.
    const bytes reply = words({0, 0}) + unix_sid(5000, 1) + unix_sid(6000, 2) + words({1}) +
                        words({2, 0});  // one nobody group
    credmap_lookup_string_credentials_sid_reply_t r{};
    ASSERT_TRUE(decode(xdr_credmap_lookup_string_credentials_sid_reply_t, reply, &r));
    credutl_sid_t want_user = credutl_uid_to_sid(5000), want_group = credutl_gid_to_sid(6000);
    EXPECT_TRUE(credutl_sid_eq(&r.creds.user_sid, &want_user));
    EXPECT_TRUE(credutl_sid_eq(&r.creds.group_sid, &want_group));
    ASSERT_EQ(r.creds.count, 1);
    EXPECT_EQ(r.creds.groups[0].type, CREDUTL_SID_TYPE_NOBODY);
    // A refusal carries nothing after its header.
    credmap_lookup_string_credentials_sid_reply_t refused{};
    ASSERT_TRUE(
        decode(xdr_credmap_lookup_string_credentials_sid_reply_t, words({0, 1063}), &refused));
    EXPECT_EQ(refused.hdr.status, 1063);
    EXPECT_EQ(refused.creds.count, 0);
}

bytes entry(const char* name, std::uint32_t id, const bytes& sid) {
    return text(name) + words({id}) + sid;
}

// The reply holds a user entry, a group entry, then a count and that many further group entries.
// The group in head has no name and the id 0xfffffffe, which must come back as the signed value
// -2.
TEST(CredmapProto, UserSidCredentialsReplyAndAGroupCountTheRecordCannotHold) {
    const bytes head = words({0, 0}) + entry("al", 5000, unix_sid(5000, 1)) +
                       entry("", 0xfffffffeu, words({2, 0}));
    const bytes one_group = entry("g", 6000, unix_sid(6000, 2));
    credmap_lookup_user_sid_credentials_reply_t r{};
    ASSERT_TRUE(
        decode(xdr_credmap_lookup_user_sid_credentials_reply_t, head + words({1}) + one_group, &r));
    EXPECT_STREQ(r.user.name, "al");
    EXPECT_EQ(r.user.uid, 5000);
    EXPECT_EQ(r.group.gid, -2);
    ASSERT_EQ(r.count, 1u);
    EXPECT_STREQ(r.groups[0].name, "g");
    EXPECT_EQ(r.groups[0].gid, 6000);
    release(xdr_credmap_lookup_user_sid_credentials_reply_t, &r);
    EXPECT_EQ(r.groups, nullptr);

    // A count the bytes left cannot hold is refused before any storage is
    // taken for it; so is one more entry than were sent.
    for (std::uint32_t count : {0x40000000u, 2u}) {
        // 0x40000000 times a size divisible by four is 0 in 32 bits, so a check on such a product
        // would miss it. The count 2 differs: the 28 bytes left could hold two entries of the
        // smallest size, 12 bytes, so the decode fails for want of the second entry.
        credmap_lookup_user_sid_credentials_reply_t bad{};
        EXPECT_FALSE(decode(xdr_credmap_lookup_user_sid_credentials_reply_t,
                            head + words({count}) + one_group, &bad))
            << count;
        // The failed decode may already have stored the names from head, and those still have to
        // be freed.
        release(xdr_credmap_lookup_user_sid_credentials_reply_t, &bad);
        EXPECT_EQ(bad.groups, nullptr);
    }
    // Entries of the smallest wire size (an empty name, the id, a sid of
    // length 0): as many as the bytes left hold pass, one more does not.
    const bytes smallest = words({0, 6000, 0});
    for (std::uint32_t count : {3u, 4u}) {
        // Three entries take 3 x 12 = 36 bytes, just what is left after the count; four would need
        // 48. Count 3 guards against a limit computed from a larger entry, which would turn away a
        // valid reply.
        credmap_lookup_user_sid_credentials_reply_t r{};
        EXPECT_EQ(decode(xdr_credmap_lookup_user_sid_credentials_reply_t,
                         head + words({count}) + smallest + smallest + smallest, &r),
                  count == 3u)
            << count;
        release(xdr_credmap_lookup_user_sid_credentials_reply_t, &r);
    }
    // A growable stream reports its length too.
    XDR x;
    const bytes hostile = head + words({0x7fffffffu}) + one_group;
    xdrstg_create_decode_buf(&x, reinterpret_cast<const char*>(hostile.data()),
                             static_cast<std::uint32_t>(hostile.size()));
    credmap_lookup_user_sid_credentials_reply_t bad{};
    EXPECT_FALSE(xdr_credmap_lookup_user_sid_credentials_reply_t(&x, &bad));
    release(xdr_credmap_lookup_user_sid_credentials_reply_t, &bad);
    xdrstg_destroy(&x);
}

TEST(CredmapProto, EntryRepliesCarryABodyOnlyAfterStatusZero) {
    credmap_svr_getpw_reply_t none{};
    ASSERT_TRUE(decode(xdr_credmap_svr_getpw_reply_t, words({0, 1002}), &none));
    EXPECT_EQ(none.hdr.status, 1002);
    EXPECT_EQ(none.pw.user.name, nullptr);
    credmap_svr_getgr_reply_t gr{};
    ASSERT_TRUE(decode(xdr_credmap_svr_getgr_reply_t,
                       words({0, 0}) + entry("staff", 6000, unix_sid(6000, 2)), &gr));
    EXPECT_STREQ(gr.gr.name, "staff");
    release(xdr_credmap_svr_getgr_reply_t, &gr);
    // By uid: the id as its 32 bits.
    credmap_id_req_t req{};
    req.hdr = {5, 6};
    req.id = -2;
    EXPECT_EQ(encode(xdr_credmap_id_req_t, &req), words({5, 6, 0xfffffffeu}));
}

TEST(CredmapProto, AlwaysPresentBodiesAndBoundedNames) {
    // Procedures 3 and 4 answer the 140-byte credentials whatever the status.
    credmap_credentials_reply_t c{};
    // The body is uid, gid, count and 32 groups, 35 words or 140 bytes. It is present although the
    // status is 1002, after which a getpw reply ends at its header; a decoder that stopped early
    // would leave uid at 0.
    bytes body = words({0, 1002, 0xfffffffeu, 0xfffffffeu, 0});
    for (int i = 0; i < 32; ++i) body = body + words({0});
    ASSERT_TRUE(decode(xdr_credmap_credentials_reply_t, body, &c));
    EXPECT_EQ(c.hdr.status, 1002);
    EXPECT_EQ(c.creds.uid, -2);
    // A name of procedure 3 is at most 1,023 bytes; the others are not bound.
    std::string long_name(1024, 'n');
    credmap_name_req_t req{};
    req.name = long_name.data();
    XDR x;
    ASSERT_EQ(xdrstg_create(&x, 64, XDR_ENCODE), 0);
    // The name is one byte over the bound. The refusal comes from the routine and not from the
    // stream, since the unbounded routine encodes the same record into a new stream of the same
    // starting size next.
    EXPECT_FALSE(xdr_credmap_svr_get_credentials_req_t(&x, &req));
    xdrstg_destroy(&x);
    ASSERT_EQ(xdrstg_create(&x, 64, XDR_ENCODE), 0);
    EXPECT_TRUE(xdr_credmap_name_req_t(&x, &req));
    EXPECT_EQ(XDR_GETPOS(&x), 8u + 4u + 1024u);
    xdrstg_destroy(&x);
}

TEST(CredmapProto, EveryRequestAfterItsHeader) {
    char bob[] = "bob", al[] = "al", u[] = "u", staff[] = "staff";
    const bytes hdr = words({0x11, 0x22});
    // A row gives the procedure numbers with what follows the header, a function that encodes the
    // request, and the expected bytes. The lambdas run in the loop at the end, while the name
    // arrays they refer to still exist.
    struct {
        const char* what;
        std::function<bytes()> encoded;
        bytes want;
    } const cases[] = {
        {"2: nothing",
         [] {
             credmap_null_req_t r{{0x11, 0x22}};
             return encode(xdr_credmap_null_req_t, &r);
         },
         hdr},
        {"3: a name",
         [&] {
             credmap_name_req_t r{{0x11, 0x22}, bob};
             return encode(xdr_credmap_svr_get_credentials_req_t, &r);
         },
         hdr + words({3, 0x626f6200})},
        {"4: string credentials, a null group name sent empty",
         [&] {
             // group_name stays null and goes out as a length of 0, so the receiver cannot tell it
             // from an empty name. Procedure 24 below keeps the two apart.
             credmap_lookup_string_credentials_req_t r{};
             r.hdr = {0x11, 0x22};
             r.creds.user_name = u;
             r.creds.count = 1;
             r.creds.groups[0] = staff;
             return encode(xdr_credmap_lookup_string_credentials_req_t, &r);
         },
         hdr + words({1, 0x75000000, 0, 1, 5, 0x73746166, 0x66000000})},
        {"6 and 7: a name and an int",
         [&] {
             credmap_lookup_user_sid_req_t r{{0x11, 0x22}, al, -3};
             return encode(xdr_credmap_lookup_user_sid_req_t, &r);
         },
         hdr + words({2, 0x616c0000, 0xfffffffdu})},
        {"12, 13 and 16: a name",
         [&] {
             credmap_name_req_t r{{0x11, 0x22}, al};
             return encode(xdr_credmap_name_req_t, &r);
         },
         hdr + words({2, 0x616c0000})},
        {"15 and 18: a sid",
         [] {
             credmap_sid_req_t r{{0x11, 0x22}, credutl_gid_to_sid(6000)};
             return encode(xdr_credmap_sid_req_t, &r);
         },
         hdr + unix_sid(6000, 2)},
        {"21: client attributes, credentials of always 32 groups",
         [] {
             // The group array has a fixed size on the wire: after the one group in use come 31
             // zero words, 124 bytes, whatever the count says.
             credmap_lookup_credentials_req_t r{};
             r.hdr = {0x11, 0x22};
             r.attributes = CREDMAP_CLIENT_ATTRIBUTES;
             r.creds.uid = 5000;
             r.creds.gid = 6000;
             r.creds.count = 1;
             r.creds.groups[0] = 6001;
             return encode(xdr_credmap_lookup_credentials_req_t, &r);
         },
         hdr + words({1, 5000, 6000, 1, 6001}) + bytes(31 * 4, 0)},
        {"23: client attributes, sid credentials",
         [] {
             // Unlike the row above, just the counted groups are sent. The last words read as
             // nobody (2, 0), a count of 1, and don't care (2, 1).
             credmap_lookup_sid_credentials_req_t r{};
             r.hdr = {0x11, 0x22};
             r.attributes = CREDMAP_CLIENT_ATTRIBUTES;
             r.creds.user_sid = credutl_uid_to_sid(5000);
             r.creds.group_sid = CREDUTL_SID_NOBODY;
             r.creds.count = 1;
             r.creds.groups[0] = CREDUTL_SID_DONTCARE;
             return encode(xdr_credmap_lookup_sid_credentials_req_t, &r);
         },
         hdr + words({1}) + unix_sid(5000, 1) + words({2, 0, 1, 2, 1})},
        {"24: client attributes, EZ names (a null one as -1), a counted list",
         [&] {
             // The record points to the list here instead of containing it, so groups has to live
             // until encode returns. The null group name is sent as 0xffffffff with no text after
             // it.
             char* groups[] = {staff};
             credmap_lookup_whole_string_credentials_req_t r{};
             r.hdr = {0x11, 0x22};
             r.attributes = CREDMAP_CLIENT_ATTRIBUTES;
             r.creds = {u, nullptr, 1, groups};
             return encode(xdr_credmap_lookup_whole_string_credentials_req_t, &r);
         },
         hdr + words({1, 1, 0x75000000, 0xffffffffu, 1, 5, 0x73746166, 0x66000000})},
    };
    for (const auto& c : cases) EXPECT_EQ(c.encoded(), c.want) << c.what;
}

TEST(CredmapProto, RepliesOfNamesSidsAndEntries) {
    // 6 and 7: the text, at most 1,023 bytes.
    credmap_lookup_user_sid_reply_t t{};
    ASSERT_TRUE(decode(xdr_credmap_lookup_user_sid_reply_t, words({0, 1002}) + text("abc"), &t));
    EXPECT_EQ(t.hdr.status, 1002);
    EXPECT_STREQ(t.text, "abc");
    release(xdr_credmap_lookup_user_sid_reply_t, &t);
    for (std::size_t len : {1023u, 1024u}) {
        // Text of 1,023 bytes is padded to 1,024, so both messages carry the same number of bytes
        // after the length word. What refuses the second is the bound and not a lack of data.
        credmap_lookup_user_sid_reply_t r{};
        EXPECT_EQ(decode(xdr_credmap_lookup_user_sid_reply_t,
                         words({0, 0}) + text(std::string(len, 'x')), &r),
                  len == 1023u)
            << len;
        release(xdr_credmap_lookup_user_sid_reply_t, &r);
    }

    // 21 and 23: names, always present.
    credmap_string_credentials_reply_t n{};
    ASSERT_TRUE(decode(xdr_credmap_string_credentials_reply_t,
                       words({7, 0}) + text("al") + text("staff") + words({1}) + text("nobody"),
                       &n));
    EXPECT_STREQ(n.creds.user_name, "al");
    EXPECT_STREQ(n.creds.group_name, "staff");
    ASSERT_EQ(n.creds.count, 1);
    EXPECT_STREQ(n.creds.groups[0], "nobody");
    release(xdr_credmap_string_credentials_reply_t, &n);

    // 24: two sids and a counted list of sids, after status 0 only.
    credmap_lookup_whole_string_credentials_reply_t w{};
    ASSERT_TRUE(decode(xdr_credmap_lookup_whole_string_credentials_reply_t,
                       words({0, 0}) + unix_sid(5000, 1) + words({2, 0}) + words({2}) +
                           unix_sid(6000, 2) + words({2, 1}),
                       &w));
    const credutl_sid_t user = credutl_uid_to_sid(5000), group = credutl_gid_to_sid(6000);
    EXPECT_TRUE(credutl_sid_eq(&w.creds.user_sid, &user));
    EXPECT_EQ(w.creds.group_sid.type, CREDUTL_SID_TYPE_NOBODY);
    ASSERT_EQ(w.creds.count, 2);
    EXPECT_TRUE(credutl_sid_eq(&w.creds.groups[0], &group));
    EXPECT_EQ(w.creds.groups[1].type, CREDUTL_SID_TYPE_DONTCARE);
    release(xdr_credmap_lookup_whole_string_credentials_reply_t, &w);
    // Its group count: as many sids of the smallest wire size (a length of
    // 0) as the bytes left hold pass, one more does not, nor does a count
    // far beyond them.
    for (std::uint32_t count : {3u, 4u, 0x03c3c3c3u}) {
        // After the header come two nobody sids, the count and three zero words, which read as
        // three sids of length 0. With 12 bytes left, 3 fits and 4 would need 16.
        credmap_lookup_whole_string_credentials_reply_t r{};
        EXPECT_EQ(decode(xdr_credmap_lookup_whole_string_credentials_reply_t,
                         words({0, 0, 2, 0, 2, 0, count, 0, 0, 0}), &r),
                  count == 3u)
            << count;
        // A refused count must not stay in the record, or code walking the list by count would
        // read entries that were not decoded.
        EXPECT_EQ(r.creds.count, count == 3u ? 3 : 0);
        release(xdr_credmap_lookup_whole_string_credentials_reply_t, &r);
    }
    credmap_lookup_whole_string_credentials_reply_t refused{};
    ASSERT_TRUE(
        decode(xdr_credmap_lookup_whole_string_credentials_reply_t, words({0, 1063}), &refused));
    EXPECT_EQ(refused.creds.groups, nullptr);

    // 13 to 15: the user part, the group part, the further text and the home.
    credmap_svr_getpw_reply_t pw{};
    // User and group part are laid out as in entry(), name, id, sid. Their values differ, so
    // exchanged fields would be seen.
    ASSERT_TRUE(decode(xdr_credmap_svr_getpw_reply_t,
                       words({0, 0}) + text("al") + words({5000}) + unix_sid(5000, 1) +
                           text("staff") + words({6000}) + unix_sid(6000, 2) + text("c") +
                           text("/h/al"),
                       &pw));
    EXPECT_STREQ(pw.pw.user.name, "al");
    EXPECT_EQ(pw.pw.user.uid, 5000);
    EXPECT_TRUE(credutl_sid_eq(&pw.pw.user.sid, &user));
    EXPECT_STREQ(pw.pw.group.name, "staff");
    EXPECT_EQ(pw.pw.group.gid, 6000);
    EXPECT_STREQ(pw.pw.comment, "c");
    EXPECT_STREQ(pw.pw.home_dir, "/h/al");
    release(xdr_credmap_svr_getpw_reply_t, &pw);
}

}  // namespace
