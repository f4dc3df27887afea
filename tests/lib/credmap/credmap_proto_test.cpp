// Wire forms of the credential-mapping program against bytes written by
// hand, and the decoders' bounds.
#include <gtest/gtest.h>

#include <rpc/xdr.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "credmap/credmap_proto.h"
#include "ks/credutl_sid.h"
#include "ks/xdrstg.h"

namespace {

using bytes = std::vector<std::uint8_t>;

bytes words(std::initializer_list<std::uint32_t> ws) {
    bytes b;
    for (std::uint32_t w : ws)
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(w >> s));
    return b;
}

bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

template <class T>
bytes encode(bool_t (*fn)(XDR*, T*), T* v) {
    XDR x;
    EXPECT_EQ(xdrstg_create(&x, 64, XDR_ENCODE), 0);
    EXPECT_TRUE(fn(&x, v));
    const auto* p = reinterpret_cast<const std::uint8_t*>(xdrstg_buffer(&x));
    bytes out(p, p + XDR_GETPOS(&x));
    xdrstg_destroy(&x);
    return out;
}

// Decodes from the platform's memory stream, as the UDP client does.
template <class T>
bool decode(bool_t (*fn)(XDR*, T*), const bytes& b, T* v) {
    std::vector<char> buf(b.begin(), b.end());
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
    const bool ok = fn(&x, v) != 0;
    xdr_destroy(&x);
    return ok;
}

template <class T>
void release(bool_t (*fn)(XDR*, T*), T* v) {
    xdr_free(reinterpret_cast<xdrproc_t>(fn), reinterpret_cast<char*>(v));
}

// A UNIX sid on the wire: length 7, type 2, the id most significant byte
// first, the kind byte, padding.
bytes unix_sid(std::uint32_t id, std::uint8_t kind) {
    return words({7, 2, id, std::uint32_t{kind} << 24});
}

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
    bytes b = words({static_cast<std::uint32_t>(std::strlen(name))});
    std::uint32_t w = 0;
    int n = 0;
    for (const char* p = name; *p != '\0'; ++p) {
        w |= std::uint32_t{static_cast<unsigned char>(*p)} << (24 - 8 * n);
        if (++n == 4) {
            b = b + words({w});
            w = 0;
            n = 0;
        }
    }
    if (n != 0) b = b + words({w});
    return b + words({id}) + sid;
}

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
        credmap_lookup_user_sid_credentials_reply_t bad{};
        EXPECT_FALSE(decode(xdr_credmap_lookup_user_sid_credentials_reply_t,
                            head + words({count}) + one_group, &bad))
            << count;
        release(xdr_credmap_lookup_user_sid_credentials_reply_t, &bad);
        EXPECT_EQ(bad.groups, nullptr);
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
    EXPECT_FALSE(xdr_credmap_svr_get_credentials_req_t(&x, &req));
    xdrstg_destroy(&x);
    ASSERT_EQ(xdrstg_create(&x, 64, XDR_ENCODE), 0);
    EXPECT_TRUE(xdr_credmap_name_req_t(&x, &req));
    EXPECT_EQ(XDR_GETPOS(&x), 8u + 4u + 1024u);
    xdrstg_destroy(&x);
}

}  // namespace
