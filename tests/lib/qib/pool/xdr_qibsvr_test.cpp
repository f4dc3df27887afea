// The storage-pool program's records against bytes typed by hand from the
// wire table, both directions; the bounds of paths, path lists and groups.
#include <rpc/rpc.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ks/credutl_sid.h"
#include "ks/credutl_xdr.h"
#include "qib/xdr_qibsvr.h"

namespace {

using bytes = std::vector<unsigned char>;

// Returns the routine's verdict instead of asserting it, so tests can expect refusals too. The
// default room exceeds what the records here need, so an expected failure comes from a bound and
// not from a full buffer.
template <class T>
bool encode(bool_t (*proc)(XDR*, T*), T* v, bytes* out, std::size_t room = 65536) {
    std::vector<char> buf(room);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    const bool ok = proc(&x, v) != 0;
    // Replaces what *out held, even after a failure, so one buffer can serve several encodes;
    // after a refused one it holds whatever was written up to that point.
    out->assign(buf.begin(), buf.begin() + XDR_GETPOS(&x));
    xdr_destroy(&x);
    return ok;
}

// Decodes into a zeroed record; *used: the bytes read.
template <class T>
bool decode(bool_t (*proc)(XDR*, T*), const bytes& in, T* v, std::size_t* used = nullptr) {
    // Null pointers tell the XDR decoders to allocate. Zeroing also lets the tests check that a
    // pointer is still null after a refused decode.
    std::memset(static_cast<void*>(v), 0, sizeof *v);
    std::vector<char> buf(in.begin(), in.end());
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
    const bool ok = proc(&x, v) != 0;
    if (used != nullptr) *used = XDR_GETPOS(&x);
    xdr_destroy(&x);
    return ok;
}

// xdr_free runs the same routine in its freeing mode. It releases what the decoder allocated
// inside the record, not the record itself, so use it on decoded records and not on those whose
// pointers refer to literals or local arrays.
template <class T>
void release(bool_t (*proc)(XDR*, T*), T* v) {
    xdr_free(reinterpret_cast<xdrproc_t>(proc), reinterpret_cast<char*>(v));
}

// Appends the most significant byte first, whatever the host's byte order: 1067 is 0x042b and
// becomes 00 00 04 2b.
void word(bytes* b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b->push_back(static_cast<unsigned char>(v >> s));
}

// An 8-bit string: length, bytes, zero padding.
void text(bytes* b, const std::string& s) {
    // The padding below is measured on the whole buffer, which works because the buffer holds
    // whole words before each call. "s/a" gives 00 00 00 03, its three bytes and one zero.
    word(b, static_cast<std::uint32_t>(s.size()));
    b->insert(b->end(), s.begin(), s.end());
    while (b->size() % 4 != 0) b->push_back(0);
}

// The request header of the vectors: stamp 0x01020304, sequence 7, the
// uuid with time_low 0a0b0c0d, time_mid 1122, time_hi 3344, then 8 bytes.
qibsvr_hdr_req_t hdr_req() {
    qibsvr_hdr_req_t h{};
    h.stamp = 0x01020304;
    h.seq = 7;
    tbs_uuid_set_time_low(&h.uuid, 0x0a0b0c0d);
    tbs_uuid_set_time_mid(&h.uuid, 0x1122);
    tbs_uuid_set_time_hi_and_version(&h.uuid, 0x3344);
    h.uuid.clock_seq_hi_and_reserved = 0x80;
    h.uuid.clock_seq_low = 0x01;
    // The node bytes run from 0xa0 to 0xa5 and are typed again in the tail of hdr_req_bytes, so
    // the two functions must be changed together.
    for (int i = 0; i < 6; ++i) h.uuid.node[i] = static_cast<std::uint8_t>(0xa0 + i);
    return h;
}

// The uuid's four words as the wire carries them: time_low, then
// time_hi_and_version ahead of time_mid, then the eight bytes.
bytes hdr_req_bytes() {
    // Builds 24 bytes: stamp, sequence and the 16 of the uuid. Tests that need the uuid alone skip
    // the first 8.
    bytes b;
    word(&b, 0x01020304);
    word(&b, 7);
    word(&b, 0x0a0b0c0d);
    word(&b, 0x33441122);
    const unsigned char tail[] = {0x80, 0x01, 0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5};
    b.insert(b.end(), std::begin(tail), std::end(tail));
    return b;
}

TEST(XdrQibsvr, RequestHeaderAndContactAsTyped) {
    qibsvr_contact_req_t req{hdr_req(), 5};
    bytes got;
    ASSERT_TRUE(encode(xdr_qibsvr_contact_req_t, &req, &got));
    bytes want = hdr_req_bytes();
    word(&want, 5);
    EXPECT_EQ(got, want);
    qibsvr_contact_req_t back;
    std::size_t used = 0;
    // Decodes the typed bytes rather than the encoder's output, so a mistake shared by both
    // directions cannot hide.
    ASSERT_TRUE(decode(xdr_qibsvr_contact_req_t, want, &back, &used));
    EXPECT_EQ(used, want.size());
    EXPECT_EQ(back.hdr.stamp, req.hdr.stamp);
    EXPECT_EQ(back.hdr.seq, 7u);
    EXPECT_TRUE(tbs_uuid_eq(&back.hdr.uuid, &req.hdr.uuid));
    EXPECT_EQ(back.version, 5u);
}

// The contact reply carries the version and uuid whatever the status: a
// client of another version learns the one the server speaks.
TEST(XdrQibsvr, ContactReplyKeepsVersionAndUuidWithAFailure) {
    qibsvr_contact_reply_t r{};
    r.hdr = {9, 1007};
    r.version = 4;
    r.replica_uuid = hdr_req().uuid;
    bytes got;
    ASSERT_TRUE(encode(xdr_qibsvr_contact_reply_t, &r, &got));
    bytes want;
    word(&want, 9);
    word(&want, 1007);
    word(&want, 4);
    const bytes h = hdr_req_bytes();
    // Skipping 8 bytes drops the stamp and the sequence and leaves the uuid's 16.
    want.insert(want.end(), h.begin() + 8, h.end());
    EXPECT_EQ(got, want);
    qibsvr_contact_reply_t back;
    ASSERT_TRUE(decode(xdr_qibsvr_contact_reply_t, want, &back));
    EXPECT_EQ(back.version, 4u);
    EXPECT_TRUE(tbs_uuid_eq(&back.replica_uuid, &r.replica_uuid));
}

// Replies coded "when 0": a failed create is the 8-byte header alone.
TEST(XdrQibsvr, FailedRepliesAreTheHeaderAlone) {
    qibsvr_create_container_reply_t c{};
    c.hdr = {3, 1067};
    // The path is set although the status is a failure, to show that the encoder leaves it out.
    c.path = const_cast<char*>("never sent");
    bytes got;
    ASSERT_TRUE(encode(xdr_qibsvr_create_container_reply_t, &c, &got));
    EXPECT_EQ(got, (bytes{0, 0, 0, 3, 0, 0, 0x04, 0x2b}));
    qibsvr_create_container_reply_t back;
    std::size_t used = 0;
    ASSERT_TRUE(decode(xdr_qibsvr_create_container_reply_t, got, &back, &used));
    EXPECT_EQ(used, 8u);
    EXPECT_EQ(back.hdr.status, 1067);
    // The decoder stopped after the header, so the path is still null from the zeroing and there
    // is nothing to release.
    EXPECT_EQ(back.path, nullptr);

    // The other replies with a body follow the same rule: two words, sequence and status, and no
    // more.
    qibsvr_make_container_permanent_reply_t m{};
    m.hdr = {4, 1112};
    ASSERT_TRUE(encode(xdr_qibsvr_make_container_permanent_reply_t, &m, &got));
    EXPECT_EQ(got.size(), 8u);
    qibsvr_get_time_reply_t t{};
    t.hdr = {5, 1001};
    ASSERT_TRUE(encode(xdr_qibsvr_get_time_reply_t, &t, &got));
    EXPECT_EQ(got.size(), 8u);
}

TEST(XdrQibsvr, CreateAndPermanentRepliesAsTyped) {
    qibsvr_create_container_reply_t c{};
    c.hdr = {3, 0};
    // The length is a word of its own, ahead of the length that the string carries. Both are 9
    // here, and the string is then padded to 12 bytes.
    c.length = 9;
    c.path = const_cast<char*>("s/p/15/3d");
    bytes want;
    word(&want, 3);
    word(&want, 0);
    word(&want, 9);
    text(&want, "s/p/15/3d");
    bytes got;
    ASSERT_TRUE(encode(xdr_qibsvr_create_container_reply_t, &c, &got));
    EXPECT_EQ(got, want);
    qibsvr_create_container_reply_t cb;
    ASSERT_TRUE(decode(xdr_qibsvr_create_container_reply_t, want, &cb));
    EXPECT_STREQ(cb.path, "s/p/15/3d");
    release(xdr_qibsvr_create_container_reply_t, &cb);
    // Freeing also resets the pointer to null, so a second release would find nothing to free.
    EXPECT_EQ(cb.path, nullptr);

    // The size is a uint64, high word first; the time two words.
    qibsvr_make_container_permanent_reply_t m{};
    m.hdr = {4, 0};
    m.length = 1;
    m.path = const_cast<char*>("x");
    m.size = 0x0000000500000006ull;
    m.time = {0x5a000000, 999999};
    // word and text append, so the expected bytes must be emptied before the next record is typed.
    want.clear();
    word(&want, 4);
    word(&want, 0);
    word(&want, 1);
    text(&want, "x");
    word(&want, 5);
    word(&want, 6);
    word(&want, 0x5a000000);
    word(&want, 999999);
    ASSERT_TRUE(encode(xdr_qibsvr_make_container_permanent_reply_t, &m, &got));
    EXPECT_EQ(got, want);
    qibsvr_make_container_permanent_reply_t mb;
    ASSERT_TRUE(decode(xdr_qibsvr_make_container_permanent_reply_t, want, &mb));
    EXPECT_EQ(mb.size, m.size);
    EXPECT_EQ(mb.time.tv_sec, 0x5a000000);
    EXPECT_EQ(mb.time.tv_usec, 999999);
    release(xdr_qibsvr_make_container_permanent_reply_t, &mb);
}

TEST(XdrQibsvr, PathsAndOptionalTextsAsTyped) {
    qibsvr_rename_container_req_t r{hdr_req(), const_cast<char*>("s/a"),
                                    const_cast<char*>("s/bcde")};
    // The two paths have lengths 3 and 6, so one is padded with one zero and the other with two.
    bytes want = hdr_req_bytes();
    text(&want, "s/a");
    text(&want, "s/bcde");
    bytes got;
    ASSERT_TRUE(encode(xdr_qibsvr_rename_container_req_t, &r, &got));
    EXPECT_EQ(got, want);

    // A replacement that is none travels as length -1.
    qibsvr_replace_container_req_t p{hdr_req(), const_cast<char*>("s/a"), nullptr};
    want = hdr_req_bytes();
    text(&want, "s/a");
    word(&want, 0xffffffff);
    ASSERT_TRUE(encode(xdr_qibsvr_replace_container_req_t, &p, &got));
    EXPECT_EQ(got, want);
    qibsvr_replace_container_req_t pb;
    ASSERT_TRUE(decode(xdr_qibsvr_replace_container_req_t, want, &pb));
    // The length 0xffffffff comes back as a null pointer, so a missing replacement stays missing
    // after the round trip.
    EXPECT_EQ(pb.replacement, nullptr);
    release(xdr_qibsvr_replace_container_req_t, &pb);

    // A feature name is a bool and a string; the answer's text likewise.
    qibsvr_feature_check_req_t f{hdr_req(), const_cast<char*>("acl"), 2};
    want = hdr_req_bytes();
    word(&want, 1);
    text(&want, "acl");
    word(&want, 2);
    ASSERT_TRUE(encode(xdr_qibsvr_feature_check_req_t, &f, &got));
    EXPECT_EQ(got, want);
    // The text is left null by the braces, so the record ends with the boolean 0 and no string
    // follows; a present one, as in the request above, is the boolean 1 and then the string.
    qibsvr_feature_check_reply_t fr{};
    fr.hdr = {1, 0};
    fr.answer = 3;
    want.clear();
    word(&want, 1);
    word(&want, 0);
    word(&want, 3);
    word(&want, 0);
    ASSERT_TRUE(encode(xdr_qibsvr_feature_check_reply_t, &fr, &got));
    EXPECT_EQ(got, want);
}

TEST(XdrQibsvr, CheckProtectionsReplyAndListReplyAsTyped) {
    // Two words of 1 follow the flags in the expected bytes: the first is the truncated field, the
    // second says that a report is present.
    qibsvr_check_container_protections_reply_t c{};
    c.hdr = {2, 0};
    c.flags = 2;
    c.truncated = 1;
    c.report = const_cast<char*>("mode");
    bytes want;
    word(&want, 2);
    word(&want, 0);
    word(&want, 2);
    word(&want, 1);
    word(&want, 1);
    text(&want, "mode");
    bytes got;
    ASSERT_TRUE(encode(xdr_qibsvr_check_container_protections_reply_t, &c, &got));
    EXPECT_EQ(got, want);
    // The list reply's index travels whatever the status.
    qibsvr_protect_container_list_reply_t l{{6, 1112}, 4};
    ASSERT_TRUE(encode(xdr_qibsvr_protect_container_list_reply_t, &l, &got));
    // 1112 is 0x0458. The record is 12 bytes, and the index 4 is there in spite of the failure.
    EXPECT_EQ(got, (bytes{0, 0, 0, 6, 0, 0, 0x04, 0x58, 0, 0, 0, 4}));
}

// The bounds: a path over 4,096 bytes, or longer than the bytes that
// follow, fails before anything is taken for it.
TEST(XdrQibsvr, PathBounds) {
    // The bound is inclusive: a path of exactly QIBSVR_PNAME_MAX bytes passes in both directions,
    // and one byte more is refused by the encoder as well as the decoder.
    const std::string max(QIBSVR_PNAME_MAX, 'p');
    const std::string over(QIBSVR_PNAME_MAX + 1, 'p');
    qibsvr_fsync_container_req_t r{hdr_req(), const_cast<char*>(max.c_str())};
    bytes got;
    EXPECT_TRUE(encode(xdr_qibsvr_fsync_container_req_t, &r, &got));
    qibsvr_fsync_container_req_t back;
    ASSERT_TRUE(decode(xdr_qibsvr_fsync_container_req_t, got, &back));
    EXPECT_EQ(std::strlen(back.path), max.size());
    release(xdr_qibsvr_fsync_container_req_t, &back);
    r.path = const_cast<char*>(over.c_str());
    EXPECT_FALSE(encode(xdr_qibsvr_fsync_container_req_t, &r, &got));

    // The length claims one byte more than the bound, and the body is complete: 4,097 bytes and 3
    // of padding make 4,100. The refusal therefore comes from the bound and not from missing
    // input.
    bytes hostile = hdr_req_bytes();
    word(&hostile, QIBSVR_PNAME_MAX + 1);
    hostile.insert(hostile.end(), QIBSVR_PNAME_MAX + 4, 'p');
    EXPECT_FALSE(decode(xdr_qibsvr_fsync_container_req_t, hostile, &back));
    EXPECT_EQ(back.path, nullptr);
    // The opposite case: 400 is well within the bound, but only 20 bytes follow.
    bytes short_of = hdr_req_bytes();
    word(&short_of, 400);
    short_of.insert(short_of.end(), 20, 'p');
    EXPECT_FALSE(decode(xdr_qibsvr_fsync_container_req_t, short_of, &back));
    EXPECT_EQ(back.path, nullptr);
}

// Fifty paths are the most a list may carry. The test checks the limit in the encoder first, then
// in the decoder with a count altered by hand.
TEST(XdrQibsvr, ProtectListOfFiftyAndFiftyOne) {
    std::vector<std::string> names;
    for (int i = 0; i < 51; ++i) names.push_back("s/p/" + std::to_string(i));
    // The pointers are taken after names has its final size. Growing the vector could move the
    // strings, and short ones keep their characters inside the object, so earlier pointers would
    // dangle.
    std::vector<char*> paths;
    for (auto& n : names) paths.push_back(n.data());
    qibsvr_protect_container_list_req_t req{};
    req.hdr = hdr_req();
    req.mode = 0444;
    req.count = 50;
    req.paths = paths.data();
    bytes got;
    ASSERT_TRUE(encode(xdr_qibsvr_protect_container_list_req_t, &req, &got));
    qibsvr_protect_container_list_req_t back;
    std::size_t used = 0;
    ASSERT_TRUE(decode(xdr_qibsvr_protect_container_list_req_t, got, &back, &used));
    EXPECT_EQ(used, got.size());
    ASSERT_EQ(back.count, 50u);
    EXPECT_STREQ(back.paths[49], "s/p/49");
    // Releases the fifty decoded strings and the array that held them; the request's own paths
    // still belong to names.
    release(xdr_qibsvr_protect_container_list_req_t, &back);
    EXPECT_EQ(back.paths, nullptr);

    // All 51 paths exist, so the refusal is about the count and not about a missing entry.
    req.count = 51;
    EXPECT_FALSE(encode(xdr_qibsvr_protect_container_list_req_t, &req, &got));
    // The count 51 typed into the 50-path bytes: refused before the paths.
    req.count = 50;
    ASSERT_TRUE(encode(xdr_qibsvr_protect_container_list_req_t, &req, &got));
    // The same header and mode with no paths. This encoding ends with the count word, so its size
    // less 4 is where the count sits in the longer record too.
    qibsvr_protect_container_list_req_t probe{};
    probe.hdr = hdr_req();
    probe.mode = 0444;
    bytes head;
    ASSERT_TRUE(encode(xdr_qibsvr_protect_container_list_req_t, &probe, &head));
    const std::size_t count_at = head.size() - 4;
    // The count is big-endian, so its low byte is the fourth: 50 becomes 51 and the other bytes
    // stay as they were.
    got[count_at + 3] = 51;
    EXPECT_FALSE(decode(xdr_qibsvr_protect_container_list_req_t, got, &back));
    EXPECT_EQ(back.paths, nullptr);
}

TEST(XdrQibsvr, OwnerWithThirtyThreeGroupsFailsToDecode) {
    qibsvr_get_qib_owner_reply_t r{};
    r.hdr = {1, 0};
    r.owner.user_sid = credutl_uid_to_sid(500);
    r.owner.group_sid = credutl_gid_to_sid(500);
    // 32 further groups still pass in both directions, here with group ids 600 to 631.
    r.owner.count = 32;
    for (int i = 0; i < 32; ++i) r.owner.groups[i] = credutl_gid_to_sid(600 + i);
    bytes got;
    ASSERT_TRUE(encode(xdr_qibsvr_get_qib_owner_reply_t, &r, &got));
    qibsvr_get_qib_owner_reply_t back;
    ASSERT_TRUE(decode(xdr_qibsvr_get_qib_owner_reply_t, got, &back));
    EXPECT_EQ(back.owner.count, 32);
    // The count word sits after the header and the two sids.
    qibsvr_get_qib_owner_reply_t none = r;
    // Without groups the record ends at its count word, which gives the word's offset in the full
    // record, as with the path list above.
    none.owner.count = 0;
    bytes head;
    ASSERT_TRUE(encode(xdr_qibsvr_get_qib_owner_reply_t, &none, &head));
    const std::size_t count_at = head.size() - 4;
    // Changes the low byte of the count from 32 to 33.
    got[count_at + 3] = 33;
    // One more sid, as a sender of 33 groups would add.
    got.insert(got.end(), got.end() - (got.size() - head.size()) / 32, got.end());
    EXPECT_FALSE(decode(xdr_qibsvr_get_qib_owner_reply_t, got, &back));
}

// Times are one word: a stamp beyond 32 bits cannot be made, and the
// decoder reads it back as the same signed word.
TEST(XdrQibsvr, NegativeStampRoundTrips) {
    qibsvr_null_req_t r{hdr_req()};
    r.hdr.stamp = -5;
    bytes got;
    ASSERT_TRUE(encode(xdr_qibsvr_null_req_t, &r, &got));
    // The null request is its header alone: two words and the 16 bytes of the uuid. The stamp -5
    // is 0xfffffffb in two's complement.
    EXPECT_EQ(got.size(), 24u);
    EXPECT_EQ((bytes(got.begin(), got.begin() + 4)), (bytes{0xff, 0xff, 0xff, 0xfb}));
    qibsvr_null_req_t back;
    ASSERT_TRUE(decode(xdr_qibsvr_null_req_t, got, &back));
    EXPECT_EQ(back.hdr.stamp, -5);
}

// The requests that carry owner credentials and an effective ACL, typed by
// hand: empty sids are a zero length word each, no ACL is the boolean 1.
void owner_and_no_acl(bytes* b, std::uint32_t mode) {
    // Appends the owner part and the mode that follows it, for requests where the two are
    // adjacent. The create request has its kind between them and is typed out in full.
    word(b, 0);  // user sid: length 0
    word(b, 0);  // group sid: length 0
    word(b, 0);  // no further groups
    word(b, mode);
}
// Here 1 means absent, the reverse of the optional texts, where 1 announces a string. The read map
// follows even when there is no ACL.
void no_acl(bytes* b, std::uint32_t kind, std::uint32_t read_map) {
    word(b, kind);
    word(b, 1);  // no ACL
    word(b, read_map);
}

TEST(XdrQibsvr, RequestsWithOwnerAndAclAsTyped) {
    // The braces leave both sids empty and the group count at 0, which gives the three zero words
    // expected after the unique flag.
    qibsvr_create_container_req_t c{};
    c.hdr = hdr_req();
    c.path = const_cast<char*>("s/p/15/3d/tmp_9.1");
    c.unique = TRUE;
    c.kind = 2;
    c.mode = 0640;
    c.size = 1024;
    bytes want = hdr_req_bytes();
    text(&want, "s/p/15/3d/tmp_9.1");
    word(&want, 1);
    word(&want, 0);
    word(&want, 0);
    word(&want, 0);
    // The kind comes before the mode, and the size closes the record. The three values differ, so
    // a wrong order would not match.
    word(&want, 2);
    word(&want, 0640);
    word(&want, 1024);
    bytes got;
    ASSERT_TRUE(encode(xdr_qibsvr_create_container_req_t, &c, &got));
    EXPECT_EQ(got, want);
    qibsvr_create_container_req_t cb;
    ASSERT_TRUE(decode(xdr_qibsvr_create_container_req_t, want, &cb));
    EXPECT_STREQ(cb.path, c.path);
    EXPECT_EQ(cb.kind, 2u);
    EXPECT_EQ(cb.mode, 0640u);
    EXPECT_EQ(cb.size, 1024u);
    release(xdr_qibsvr_create_container_req_t, &cb);

    qibsvr_make_container_permanent_req_t m{};
    m.hdr = hdr_req();
    m.tmp_path = const_cast<char*>("t");
    m.new_path = const_cast<char*>("nn");
    m.unique = FALSE;
    m.reserved = 0;
    m.size = 256;
    m.apply_acl = TRUE;
    m.mode = 0444;
    // Only the kind and the read map are set, to different values; the rest of the ACL stays
    // zeroed and is encoded as no ACL.
    m.eacl.obj_acl.kind = 12;
    m.eacl.read_map = 5;
    want = hdr_req_bytes();
    text(&want, "t");
    text(&want, "nn");
    // In order: unique, reserved, size and apply_acl. The owner, the mode and the ACL come after
    // them.
    word(&want, 0);
    word(&want, 0);
    word(&want, 256);
    word(&want, 1);
    owner_and_no_acl(&want, 0444);
    no_acl(&want, 12, 5);
    ASSERT_TRUE(encode(xdr_qibsvr_make_container_permanent_req_t, &m, &got));
    EXPECT_EQ(got, want);
    qibsvr_make_container_permanent_req_t mb;
    ASSERT_TRUE(decode(xdr_qibsvr_make_container_permanent_req_t, want, &mb));
    EXPECT_STREQ(mb.new_path, "nn");
    EXPECT_EQ(mb.size, 256u);
    EXPECT_EQ(mb.apply_acl, TRUE);
    EXPECT_EQ(mb.mode, 0444u);
    EXPECT_EQ(mb.eacl.obj_acl.kind, 12);
    EXPECT_EQ(mb.eacl.read_map, 5u);
    release(xdr_qibsvr_make_container_permanent_req_t, &mb);

    char* two[] = {const_cast<char*>("a"), const_cast<char*>("bcde")};
    qibsvr_protect_container_list_req_t l{};
    l.hdr = hdr_req();
    l.mode = 0400;
    l.eacl.obj_acl.kind = 12;
    l.count = 2;
    l.paths = two;
    // The count and the paths close this record, behind the owner, the mode and the ACL. The
    // fifty-path test relies on that order to find the count word.
    want = hdr_req_bytes();
    owner_and_no_acl(&want, 0400);
    no_acl(&want, 12, 0);
    word(&want, 2);
    text(&want, "a");
    text(&want, "bcde");
    ASSERT_TRUE(encode(xdr_qibsvr_protect_container_list_req_t, &l, &got));
    EXPECT_EQ(got, want);
    qibsvr_protect_container_list_req_t lb;
    ASSERT_TRUE(decode(xdr_qibsvr_protect_container_list_req_t, want, &lb));
    ASSERT_EQ(lb.count, 2u);
    EXPECT_STREQ(lb.paths[1], "bcde");
    // Frees the decoded copy; l points at the local array two and must not be released.
    release(xdr_qibsvr_protect_container_list_req_t, &lb);
}

}  // namespace
