// The namespace, snapshot-load and freeze-state records against bytes
// written by hand: the packed listings, the replies with a word whatever
// the status, the level-8 widening and the bounds of the caller's buffers.
#include <gtest/gtest.h>
#include <rpc/xdr.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../../../credmap/wire_bytes.h"
#include "../../../xdr_wire.h"
#include "view/view_ns_proto.h"

namespace {

using wire_bytes::bytes;
using wire_bytes::text;
using wire_bytes::words;
using wire_bytes::operator+;
using xdr_wire::decode;
using xdr_wire::encode;

// Decodes without asking for every byte to be used (a listing that stops
// early leaves the rest of the reply unread).
template <class T>
bool decode_prefix(bool_t (*fn)(XDR*, T*), const bytes& b, T* value) {
    // xdrmem_create takes a writable char pointer, so the constant input is copied first. The
    // result is only the filter's own verdict: unread bytes after the point where it stopped do
    // not turn success into failure.
    XDR x;
    std::vector<char> buf(b.begin(), b.end());
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
    const bool ok = fn(&x, value) != 0;
    xdr_destroy(&x);
    return ok;
}

// A readdir entry on the wire: name, file id, offset, the ignored int.
bytes entry(const std::string& name, std::uint32_t fileid, std::uint32_t offset) {
    // A one-byte name makes an entry of 20 bytes: the length word, the name padded to four bytes,
    // and three words. The next entry's name length follows directly, so a 0 word in that place is
    // what ends a listing.
    return text(name) + words({fileid, offset, 0});
}

// The second word is the status, and 0 means that a body follows. The lookup test below reads its
// 1052 back from the same position.
const bytes ok_header = words({7, 0});

// A record is 12 bytes of fixed fields, the name and its terminator, rounded up to four. A 1-byte
// name gives 14, so 16; a 4-byte name gives 17, so 20; a 5-byte name gives 18, so 20.
TEST(ViewNsXdr, PackedReaddirRecordsFollowTheirLengthRule) {
    // Names of 1, 4 and 5 bytes: records of 16, 20 and 20 bytes.
    const bytes wire = ok_header + entry("a", 11, 100) + entry("abcd", 12, 200) +
                       entry("abcde", 13, 300) + words({0, 1});
    // The buffer starts out filled with a non-zero byte, so the string comparisons below hold only
    // if the decoder writes each name's terminator itself.
    std::vector<char> buf(256, '\x55');
    view_readdir_reply_t r{};
    // The wire does not say which of the three record layouts is wanted. The caller sets the kind,
    // the buffer and its size before decoding.
    r.kind = VIEW_READDIR_KIND;
    r.size = static_cast<std::uint32_t>(buf.size());
    r.buf = buf.data();
    ASSERT_TRUE(decode(xdr_view_readdir_reply_t, wire, &r));
    EXPECT_EQ(r.used, 16u + 20u + 20u);
    // This is the place in the buffer where the last record starts (16 + 20), not the directory
    // offset 300 that the last entry carries.
    EXPECT_EQ(r.last_offset, 36u);
    EXPECT_TRUE(r.end);
    const auto* first = reinterpret_cast<const view_readdir_rec_t*>(buf.data());
    EXPECT_EQ(first->fileid, 11u);
    EXPECT_EQ(first->offset, 100);
    EXPECT_EQ(first->reclen, 16u);
    EXPECT_EQ(first->namelen, 1u);
    EXPECT_STREQ(first->name, "a");
    // Each record is found by adding up the lengths before it: the second at 16, the third at 16 +
    // 20 = 36.
    const auto* second = reinterpret_cast<const view_readdir_rec_t*>(buf.data() + 16);
    EXPECT_EQ(second->reclen, 20u);
    EXPECT_STREQ(second->name, "abcd");
    const auto* third = reinterpret_cast<const view_readdir_rec_t*>(buf.data() + 36);
    EXPECT_EQ(third->fileid, 13u);
    EXPECT_EQ(third->reclen, 20u);
    EXPECT_STREQ(third->name, "abcde");
}

// The extended sizes fit 58 bytes ahead of the name plus the name and a terminator, rounded up to
// four: 1 gives 60, 2 gives 61 and so 64, 6 gives 65 and so 68. In a plus record the text length
// adds to the second part only, so (10, 5) is 76 cut to 72 plus 451 cut to 448.
TEST(ViewNsXdr, RecordSizesOfTheThreeListings) {
    struct row {
        std::uint32_t kind, namelen, textlen, size;
    } rows[] = {
        {VIEW_READDIR_KIND, 1, 0, 16},
        {VIEW_READDIR_KIND, 3, 0, 16},
        {VIEW_READDIR_KIND, 4, 0, 20},
        {VIEW_READDIR_KIND, 255, 0, 268},
        {VIEW_READDIR_EXT_KIND, 1, 0, 60},
        {VIEW_READDIR_EXT_KIND, 2, 0, 64},
        {VIEW_READDIR_EXT_KIND, 6, 0, 68},
        // name length plus 66, then the string length plus 446, each with
        // the three low bits cleared
        {VIEW_READDIR_PLUS_KIND, 1, 0, 64 + 440},
        {VIEW_READDIR_PLUS_KIND, 10, 5, 72 + 448},
        {VIEW_READDIR_PLUS_KIND, 255, 2, 320 + 448},
    };
    for (const row& r : rows)
        EXPECT_EQ(view_readdir_rec_size(r.kind, r.namelen, r.textlen), r.size)
            << r.kind << " " << r.namelen;
    // The extended part of a plus record sits on an 8-byte bound.
    EXPECT_EQ(view_readdir_rec_size(VIEW_READDIR_PLUS_KIND, 1, 0) % 8, 0u);
    // The second part is worked out again from the struct's own offset of text, one terminator and
    // rounding up to eight. A changed struct layout therefore shows here even if the numbers in
    // the table still agree with the function.
    EXPECT_EQ(view_readdir_rec_size(VIEW_READDIR_PLUS_KIND, 1, 0),
              64u + ((offsetof(view_readdir_plus_rec_t, text) + 1 + 7) & ~std::size_t{7}));
}

// A plus record's tail (the two view stats, uuid, word and second string)
// begins right after its extended part: name length plus 66, low bits
// cleared (64 for a one-byte name), and the record ends where its size
// says; decoded into a buffer of exactly that size.
TEST(ViewNsXdr, APlusRecordsTailFollowsItsExtendedPart) {
    // 64 for the extended part and 3 + 446 = 449 cut to 448 for the tail make 512 bytes.
    const std::uint32_t room = view_readdir_rec_size(VIEW_READDIR_PLUS_KIND, 1, 3);
    std::vector<char> packed(room, '\0');
    view_readdir_ext_rec_t head{};
    head.fileid = 7;
    head.namelen = 1;
    // Only the fields ahead of the name are copied from the struct; the name is put in by hand,
    // and its terminator is already there from the zero fill.
    std::memcpy(packed.data(), &head, offsetof(view_readdir_ext_rec_t, name));
    packed[offsetof(view_readdir_ext_rec_t, name)] = 'a';
    view_readdir_plus_rec_t tail{};
    tail.word = 0x01020304;
    tail.len = 3;
    // The tail goes at 64 because 1 + 66 = 67 with the low three bits cleared is 64. The encoder
    // has to find it there by the same rule, or the word and text on the wire come out wrong.
    std::memcpy(packed.data() + 64, &tail, offsetof(view_readdir_plus_rec_t, text));
    std::memcpy(packed.data() + 64 + offsetof(view_readdir_plus_rec_t, text), "xyz", 3);
    view_readdir_reply_t out{};
    out.kind = VIEW_READDIR_PLUS_KIND;
    out.end = TRUE;
    out.used = room;
    out.size = room;
    out.buf = packed.data();
    const bytes wire = encode(xdr_view_readdir_reply_t, &out);
    // The buffer has no spare byte, so a decoder that reckoned the record even slightly larger
    // would find no room for it. The fill differs from the packed source, so matching values can
    // only come from decoding.
    std::vector<char> buf(room, '\x55');
    view_readdir_reply_t back{};
    back.kind = VIEW_READDIR_PLUS_KIND;
    back.size = room;
    back.buf = buf.data();
    ASSERT_TRUE(decode(xdr_view_readdir_reply_t, wire, &back));
    EXPECT_EQ(back.used, room);
    EXPECT_TRUE(back.end);
    const auto* got = reinterpret_cast<const view_readdir_plus_rec_t*>(buf.data() + 64);
    EXPECT_EQ(got->word, 0x01020304u);
    EXPECT_EQ(got->len, 3u);
    EXPECT_EQ(std::string(got->text, 3), "xyz");
    EXPECT_EQ(reinterpret_cast<const view_readdir_ext_rec_t*>(buf.data())->fileid, 7u);
}

TEST(ViewNsXdr, AnEntryThatDoesNotFitStopsWithEndFalseAndTheLastOffset) {
    const bytes wire =
        ok_header + entry("a", 1, 10) + entry("b", 2, 20) + entry("c", 3, 30) + words({0, 1});
    // Room for two 16-byte records and a part of the third.
    std::vector<char> buf(40, '\0');
    view_readdir_reply_t r{};
    r.kind = VIEW_READDIR_KIND;
    r.size = 40;
    r.buf = buf.data();
    // The third record would end at 48, past the 40 bytes of room, yet this is a success and not
    // an error. Decoding stops before the wire's final flag of 1 is reached, so end stays false
    // and the caller can tell that more entries remain. The last offset is 16, the start of the
    // record for "b".
    ASSERT_TRUE(decode_prefix(xdr_view_readdir_reply_t, wire, &r));
    EXPECT_EQ(r.used, 32u);
    EXPECT_EQ(r.last_offset, 16u);
    EXPECT_FALSE(r.end);
    EXPECT_STREQ(reinterpret_cast<const view_readdir_rec_t*>(buf.data() + 16)->name, "b");
}

TEST(ViewNsXdr, AnEmptyListingIsTheEndMarkerAndFlag) {
    view_readdir_reply_t r{};
    char buf[64];
    r.kind = VIEW_READDIR_EXT_KIND;
    r.size = sizeof buf;
    r.buf = buf;
    ASSERT_TRUE(decode(xdr_view_readdir_reply_t, ok_header + words({0, 1}), &r));
    EXPECT_EQ(r.used, 0u);
    EXPECT_TRUE(r.end);
    // A refused listing carries nothing after the header.
    view_readdir_reply_t refused{};
    // No buffer is set and the size is 0, so the decoder must return on the status before it looks
    // at either.
    refused.kind = VIEW_READDIR_KIND;
    ASSERT_TRUE(decode(xdr_view_readdir_reply_t, words({7, 1052}), &refused));
}

TEST(ViewNsXdr, MalformedListingsFailAndLeaveTheBufferAlone) {
    // This entry is valid by itself. In the second and third cases it comes before the damage, so
    // a decoder that stored records as it went would leave it in the buffer.
    const bytes good = entry("a", 1, 10);
    const std::vector<bytes> bad = {
        ok_header + text(std::string(256, 'n')) + words({1, 2, 0, 0, 1}),  // name too long
        ok_header + good,                                                  // no end marker
        ok_header + good + text("bb"),                                     // broken off
    };
    // The 256-byte name is one more than the longest in the size table. Its record would still fit
    // the 512 bytes here, so the refusal comes from the limit on names and not from lack of room.
    for (const bytes& wire : bad) {
        std::vector<char> buf(512, '\x55');
        view_readdir_reply_t r{};
        r.kind = VIEW_READDIR_KIND;
        r.size = static_cast<std::uint32_t>(buf.size());
        r.buf = buf.data();
        EXPECT_FALSE(decode_prefix(xdr_view_readdir_reply_t, wire, &r));
        EXPECT_EQ(buf, std::vector<char>(512, '\x55'));
    }
}

TEST(ViewNsXdr, ExtendedEntriesPackTheirItems) {
    // The order is name, file id 5, offset 6, a 0, state 7, word 8, the first uuid with its number
    // 3, the second with its number 6, then the end marker and a false flag. No field check reads
    // the 0 after the offset, but the re-encoding at the end must produce it again.
    const bytes wire = ok_header + text("xy") + words({5, 6, 0, 7, 8}) +
                       words({0x01000000, 0, 0, 2}) + words({3}) + words({0x04000000, 0, 0, 5}) +
                       words({6}) + words({0, 0});
    char buf[128];
    view_readdir_reply_t r{};
    r.kind = VIEW_READDIR_EXT_KIND;
    r.size = sizeof buf;
    r.buf = buf;
    ASSERT_TRUE(decode(xdr_view_readdir_reply_t, wire, &r));
    EXPECT_EQ(r.used, 64u);
    // Here false comes from the wire's own flag after the end marker, not from a lack of room as
    // in the test of the entry that does not fit.
    EXPECT_FALSE(r.end);
    const auto* e = reinterpret_cast<const view_readdir_ext_rec_t*>(buf);
    EXPECT_EQ(e->fileid, 5u);
    EXPECT_EQ(e->offset, 6);
    EXPECT_EQ(e->state, 7u);
    EXPECT_EQ(e->word, 8u);
    // Uuids travel as bytes, so the wire word 0x01000000 puts 1 in the first byte whatever the
    // host's byte order.
    EXPECT_EQ(e->uuid1.time_low[0], 1);
    EXPECT_EQ(e->enum1, 3);
    EXPECT_EQ(e->uuid2.time_low[0], 4);
    EXPECT_EQ(e->enum2, 6);
    EXPECT_EQ(e->namelen, 2u);
    EXPECT_STREQ(e->name, "xy");
    // Back to the same bytes.
    EXPECT_EQ(encode(xdr_view_readdir_reply_t, &r), wire);
}

TEST(ViewNsXdr, TheEncoderStopsBefore8744Bytes) {
    // 600 entries of a 1-byte name take 20 bytes each on the wire.
    std::vector<char> buf(600 * 16);
    // The encoder works from packed records, so each one needs its reclen and namelen set; the
    // offsets stay 0 from the vector.
    for (int i = 0; i < 600; ++i) {
        auto* rec = reinterpret_cast<view_readdir_rec_t*>(buf.data() + i * 16);
        rec->fileid = static_cast<std::uint32_t>(i);
        rec->reclen = 16;
        rec->namelen = 1;
        rec->name[0] = 'n';
        rec->name[1] = '\0';
    }
    view_readdir_reply_t r{};
    r.kind = VIEW_READDIR_KIND;
    r.used = static_cast<std::uint32_t>(buf.size());
    r.size = r.used;
    r.buf = buf.data();
    r.end = TRUE;
    // The limit covers the entries alone: 437 of them take 8740 bytes, and one more would reach
    // 8760. The 8 header bytes and the 8 closing bytes come on top, 8756 in all.
    const bytes b = encode(xdr_view_readdir_reply_t, &r);
    // 8744 / 20 = 437 entries, the header, the marker and a false flag.
    EXPECT_EQ(b.size(), 8u + 437u * 20u + 8u);
    // The reply claims end is TRUE, but 163 of the 600 entries were left out, so the flag must go
    // out as false or the reader would take the listing as complete.
    EXPECT_EQ(bytes(b.end() - 8, b.end()), words({0, 0}));
}

TEST(ViewNsXdr, LookupReplyCarriesItsWordWhateverTheStatus) {
    view_lookup_reply_t r{};
    // A decoder that returned at the non-zero status, as the listing's does, would leave the third
    // word unread.
    ASSERT_TRUE(decode(xdr_view_lookup_reply_t, words({3, 1052, 99}), &r));
    EXPECT_EQ(r.hdr.status, 1052);
    EXPECT_EQ(r.word, 99u);
}

TEST(ViewNsXdr, GetattrRefusedStillCarriesTheNameState) {
    view_getattr_reply_t r{};
    ASSERT_TRUE(decode(xdr_view_getattr_reply_t, words({3, 1063, 42}), &r));
    EXPECT_EQ(r.state, 42u);
    view_getattr_reply_t v8{};
    // The level-8 reply ends at the status when refused; trying to read a name state here would
    // run past the end of the input.
    ASSERT_TRUE(decode(xdr_view_getattr_v8_reply_t, words({3, 1063}), &v8));
}

TEST(ViewNsXdr, FrzReaddirTakesNoMoreEntriesThanTheCallerHolds) {
    const bytes one = words({1, 2, 3, 4}) + text("e");
    // The three words ahead of the entries are the offset 9, the count 2 and a 0. The same bytes
    // are refused with a cap of 1 and taken with a cap of 2.
    const bytes wire = ok_header + words({9, 2, 0}) + one + one;
    view_frz_readdir_reply_t r{};
    r.cap = 1;
    EXPECT_FALSE(decode(xdr_view_frz_readdir_reply_t, wire, &r));
    EXPECT_EQ(r.entries, nullptr);
    view_frz_readdir_reply_t fits{};
    fits.cap = 2;
    ASSERT_TRUE(decode(xdr_view_frz_readdir_reply_t, wire, &fits));
    EXPECT_EQ(fits.count, 2u);
    EXPECT_EQ(fits.offset, 9u);
    EXPECT_STREQ(fits.entries[1].name, "e");
    // The decoder allocated the entries, so they have to be released through the same filter.
    xdr_wire::release(xdr_view_frz_readdir_reply_t, &fits);
    // A count merely claimed is refused before anything is allocated.
    view_frz_readdir_reply_t claimed{};
    // The cap lies above the claimed 1000, so it cannot be what refuses this reply; the bytes that
    // follow hold just one entry.
    claimed.cap = 1024;
    EXPECT_FALSE(
        decode(xdr_view_frz_readdir_reply_t, ok_header + words({9, 1000, 0}) + one, &claimed));
}

TEST(ViewNsXdr, GpathPathnamesMustFitTheCallersBuffers) {
    const bytes wire = ok_header + words({1}) + text("/a/b") + words({2}) + text("/cdefgh");
    // The second buffer is filled exactly: "/cdefgh" is 7 characters and its terminator takes the
    // eighth byte.
    char b1[8] = "keep", b2[8] = "keep";
    view_gpath_reply_t r{};
    r.pname1 = b1;
    r.size1 = sizeof b1;
    r.pname2 = b2;
    r.size2 = sizeof b2;
    ASSERT_TRUE(decode(xdr_view_gpath_reply_t, wire, &r));
    EXPECT_STREQ(b1, "/a/b");
    EXPECT_STREQ(b2, "/cdefgh");
    char s1[8] = "keep", s2[4] = "kep";
    view_gpath_reply_t small{};
    small.pname1 = s1;
    small.size1 = sizeof s1;
    small.pname2 = s2;
    small.size2 = sizeof s2;
    EXPECT_FALSE(decode(xdr_view_gpath_reply_t, wire, &small));
    // "/a/b" would fit the first buffer, yet it stays as it was because the second pathname does
    // not fit. Neither buffer may be written until both pathnames have been checked.
    EXPECT_STREQ(s1, "keep");
    EXPECT_STREQ(s2, "kep");
}

TEST(ViewNsXdr, LoadRequestSendsTheReplicaFirstOnlyInTheV9plusForm) {
    view_ws_load_one_object_req_t q{};
    q.replica.time_low[0] = 0xee;
    q.pname = const_cast<char*>("/d");
    std::strcpy(q.name, "n");
    q.flags = 3;
    q.time = 4;
    const bytes plain = encode(xdr_view_ws_load_one_object_req_t, &q);
    const bytes v9 = encode(xdr_view_ws_load_one_object_v9plus_req_t, &q);
    ASSERT_EQ(v9.size(), plain.size() + 16);
    // The request header takes 32 bytes, so the replica's 16 bytes start at index 32, ahead of the
    // file handle.
    EXPECT_EQ(v9[32], 0xee);
    // header, file handle (36), "/d", "n", flags, time, no information, oid
    const bytes tail = text("/d") + text("n") + words({3, 4, 0}) + words({0, 0, 0, 0});
    EXPECT_EQ(bytes(plain.begin() + 32 + 36, plain.end()), tail);
}

// ---- Requests -------------------------------------------------------------------------------

view_hdr_req_t header() {
    // The fields get values that differ from each other, so that swapped fields change the bytes.
    // The byte string below is the same header written by hand and has to be kept in step with
    // this function.
    view_hdr_req_t h{};
    h.time = 0x11223344;
    h.xid = 7;
    h.view.time_low[0] = 0xab;
    h.bhandle = view_bhandle_t{{5, 9}};
    return h;
}
const bytes header_bytes = words({0x11223344, 7, 0xab000000, 0, 0, 0, 5, 9});

// The same holds here: four words of uuid, whose first byte 0xfe leads its word, then the words 1
// to 5, 36 bytes in all.
view_fhandle_t handle() {
    view_fhandle_t f{};
    f.uuid.time_low[0] = 0xfe;
    for (std::uint32_t i = 0; i < 5; ++i) f.words[i] = i + 1;
    return f;
}
const bytes handle_bytes = words({0xfe000000, 0, 0, 0, 1, 2, 3, 4, 5});

// Encodes the request and decodes it back to the same bytes.
template <class T>
void pinned(bool_t (*fn)(XDR*, T*), T* value, const bytes& want) {
    // The decoded struct is compared by encoding it again, since its pointers cannot equal those
    // of the original. It starts zeroed, so no stray pointer is taken for a buffer, and release
    // frees what decoding allocated.
    const bytes got = encode(fn, value);
    EXPECT_EQ(got, want);
    T back{};
    ASSERT_TRUE(decode(fn, want, &back));
    EXPECT_EQ(encode(fn, &back), want);
    xdr_wire::release(fn, &back);
}

TEST(ViewNsXdr, NamespaceRequestsInTheirWireOrder) {
    // The null pointer at the end goes out as the word 0xffffffff.
    view_lookup_req_t lookup{header(), handle(), "ab", 3, nullptr};
    pinned(xdr_view_lookup_req_t, &lookup,
           header_bytes + handle_bytes + text("ab") + words({3, 0xffffffff}));
    view_lookup_ext_req_t ext{header(), handle(), const_cast<char*>("x"), 7, 1};
    pinned(xdr_view_lookup_ext_req_t, &ext,
           header_bytes + handle_bytes + text("x") + words({7, 1}));
    view_readdir_ext_req_t rd{header(), handle(), 5, 0, "", 9, 8744};
    pinned(xdr_view_readdir_ext_req_t, &rd,
           header_bytes + handle_bytes + words({5, 0, 0, 9, 8744}));
    view_invalidate_req_t inval{};
    inval.hdr = header();
    inval.kind = 2;
    inval.uuid1.time_low[0] = 1;
    // The last byte of the uuid ends up as the low byte of its fourth word, hence the 2 that
    // closes the nine words.
    inval.uuid2.node[5] = 2;
    std::strcpy(inval.name, "n");
    pinned(xdr_view_invalidate_req_t, &inval,
           header_bytes + words({2, 0x01000000, 0, 0, 0, 0, 0, 0, 2}) + text("n"));
    view_gpath_req_t gp{header(), handle(), 0, 1024, 1024};
    pinned(xdr_view_gpath_req_t, &gp, header_bytes + handle_bytes + words({0, 1024, 1024}));
    // This filter takes the white-out request's struct; pinned compiles only if the filter and the
    // value have the same type.
    view_white_out_req_t unwhite{};
    unwhite.hdr = header();
    unwhite.dir.dir = handle();
    std::strcpy(unwhite.dir.name, "w");
    pinned(xdr_view_valid_time_get_req_t, &unwhite, header_bytes + handle_bytes + text("w"));
}

TEST(ViewNsXdr, LoadAndFreezeRequestsInTheirWireOrder) {
    view_ws_begin_load_session_req_t begin{header(), 0x10, "one", "", 6};
    pinned(xdr_view_ws_begin_load_session_v9plus_req_t, &begin,
           header_bytes + words({0x10}) + text("one") + words({0, 6}));
    view_ws_invalidate_object_req_t unload{};
    unload.hdr = header();
    unload.flags = 1;
    unload.session = 4;
    unload.pname = const_cast<char*>("/x");
    pinned(xdr_view_ws_unload_one_object_ext_req_t, &unload,
           header_bytes + words({1, 4}) + text("/x"));
    // The null here becomes a single 0 word, unlike the null in the lookup request, which is sent
    // as 0xffffffff.
    view_ws_is_modified_wso_ext_req_t modified{header(), const_cast<char*>("/y"), nullptr};
    pinned(xdr_view_ws_is_modified_wso_ext_req_t, &modified,
           header_bytes + text("/y") + words({0}));
    // The list goes out as its count 2 followed by the strings, between the 77 and the closing 3.
    char* scopes[] = {const_cast<char*>("/a"), const_cast<char*>("/bc")};
    view_ws_get_unvisited_wsos_req_t unvisited{header(), 77, {2, scopes}, 3};
    pinned(xdr_view_ws_get_unvisited_wsos_req_t, &unvisited,
           header_bytes + words({77, 2}) + text("/a") + text("/bc") + words({3}));
    // Members left at zero still take their place on the wire: eight zero words stand between "/s"
    // and "r", and word1 with its 8 comes after the name although it is set first.
    view_frz_set_load_scope_req_t scope{};
    scope.hdr = header();
    scope.replica.time_low[0] = 0x0a;
    std::strcpy(scope.pname, "/s");
    scope.info.word1 = 8;
    std::strcpy(scope.info.name, "r");
    pinned(xdr_view_frz_set_load_scope_req_t, &scope,
           header_bytes + words({0x0a000000, 0, 0, 0}) + text("/s") + words({0, 0, 0, 0}) +
               words({0, 0, 0, 0}) + text("r") + words({8, 0}) + words({0, 0, 0, 0}));
    view_frz_readdir_req_t frz{header(), handle(), 3, 1024};
    pinned(xdr_view_frz_readdir_req_t, &frz, header_bytes + handle_bytes + words({3, 1024}));
}

}  // namespace
