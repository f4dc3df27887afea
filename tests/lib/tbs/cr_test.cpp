// Configuration records: format choice, wire layout of both formats, the
// compressed envelope in both directions, deep copy and the frees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "xdr_records_fixture.h"
#include "ks/compress.h"
#include "ks/stg.h"
#include "tbs/cr.h"
#include "tbs/status.h"

using records_test::make_uuid;
using records_test::s8;
using records_test::uuid_words;
using xdr_test::bytes;
using xdr_test::cat;
using xdr_test::words;

namespace {

// Allocates n pointer slots without clearing them, so the caller has to fill each one before the
// record is encoded or freed.
template <typename T>
T** heap_array(std::uint32_t n) {
    return static_cast<T**>(stg_malloc(n * sizeof(T*)));
}
// Zeroed so that members the caller leaves out read as null or 0 and not as leftover memory.
template <typename T>
T* heap_record() {
    auto* r = static_cast<T*>(stg_malloc(sizeof(T)));
    std::memset(r, 0, sizeof(T));
    return r;
}

// A record of heap blocks with every member set, one element per array
// (two strings in the first), released with tbs_cr_free_cr_stg.
struct heap_cr {
    tbs_cr_t cr{};
    // Strings, arrays and records come from stg calls because the destructor releases them through
    // tbs_cr_free_cr_stg; a literal stored here would reach that free. Each n_ member must equal
    // the number of slots filled in its array.
    heap_cr() {
        cr.time = 1000;
        cr.uid = 501;
        cr.gid = 20;
        cr.user = stg_strdup("alice");
        cr.group = stg_strdup("staff");
        cr.host = stg_strdup("build1");
        cr.platform = stg_strdup("x86_64");
        cr.dir = nullptr;  // a null string travels as -1
        cr.oid = make_uuid(0x10);
        cr.view_uuid = make_uuid(0x40);
        cr.view_text = stg_strdup("h:/v");
        cr.timeval = {1000, 5};
        cr.tool = stg_strdup("make");
        cr.flags = 3;
        cr.n_lines = 2;
        cr.lines = heap_array<char>(2);
        cr.lines[0] = stg_strdup("cc -c a.c");
        // An empty string beside the null dir: both must survive a trip with the difference
        // intact.
        cr.lines[1] = stg_strdup("");
        cr.n_teskm_predefs = 1;
        cr.teskm_predefs = heap_array<tbs_cr_teskm_predef_t>(1);
        cr.teskm_predefs[0] = heap_record<tbs_cr_teskm_predef_t>();
        cr.teskm_predefs[0]->name = stg_strdup("p");
        cr.teskm_predefs[0]->path = stg_strdup("/p");
        cr.teskm_predefs[0]->value = 7;
        cr.n_fs_predefs = 1;
        cr.fs_predefs = heap_array<tbs_cr_fs_predef_t>(1);
        auto* fs = cr.fs_predefs[0] = heap_record<tbs_cr_fs_predef_t>();
        fs->name = stg_strdup("f");
        fs->path = stg_strdup("/usr/include/f.h");
        // Sixteen bits are enough for the flags here and in teskm_objs, and the size below stays
        // under 2^31, so the untouched record selects format 5.
        fs->result_obj_flags = 0x1234;
        fs->ftype = 1;
        fs->byte = 2;
        fs->size = 4096;
        fs->value = 9;
        fs->time1 = 11;
        fs->time2 = 12;
        cr.n_texts = 0;
        cr.n_qib_descs = 1;
        cr.qib_descs = heap_array<tbs_cr_qib_desc_t>(1);
        cr.qib_descs[0] = heap_record<tbs_cr_qib_desc_t>();
        cr.qib_descs[0]->name = stg_strdup("/vobs/src");
        cr.qib_descs[0]->oid1 = make_uuid(0x20);
        cr.qib_descs[0]->oid2 = make_uuid(0x30);
        cr.n_teskm_objs = 1;
        cr.teskm_objs = heap_array<tbs_cr_teskm_obj_desc_t>(1);
        auto* o = cr.teskm_objs[0] = heap_record<tbs_cr_teskm_obj_desc_t>();
        o->oid1 = make_uuid(0x50);
        o->time = 77;
        o->oid2 = make_uuid(0x60);
        o->value1 = 0xABCD;
        o->result_obj_flags = 0x00FF;
        o->ftype = 3;
        o->mtype = 4;
        o->value2 = 0x1111;
        o->oid3 = make_uuid(0x70);
        o->name = stg_strdup("a.c");
        cr.n_slinktexts = 1;
        cr.slinktexts = heap_array<tbs_cr_slinktext_rec_t>(1);
        cr.slinktexts[0] = heap_record<tbs_cr_slinktext_rec_t>();
        cr.slinktexts[0]->text = stg_strdup("../lib");
        cr.slinktexts[0]->value = 2;
    }
    ~heap_cr() { tbs_cr_free_cr_stg(&cr); }
    // A copy would hold the same pointers, and both destructors would free them.
    heap_cr(const heap_cr&) = delete;
    heap_cr& operator=(const heap_cr&) = delete;
};

// The wire form of heap_cr in the given format.
bytes expected_wire(int format) {
    const bool wide = format == 6;
    const bytes fs_size = wide ? words({0, 4096}) : words({4096});
    const bytes fs_flags = words({0x1234});
    // Each array is announced by its n_ member and then by the array's own count, hence {2, 2} for
    // lines and {0, 0} for the empty texts. Records carry one more word per element, 1 for
    // present, which makes {1, 1, 1} for a single-element array. Strings have no such word,
    // because s8 expresses null itself.
    return cat({words({static_cast<std::uint32_t>(format), 1000, 501, 20}),
                s8("alice"),
                s8("staff"),
                s8("build1"),
                s8("x86_64"),
                s8(nullptr),
                uuid_words(0x10),
                uuid_words(0x40),
                s8("h:/v"),
                words({1000, 5}),
                s8("make"),
                words({3}),
                words({2, 2}),
                s8("cc -c a.c"),
                s8(""),
                words({1, 1, 1}),
                s8("p"),
                s8("/p"),
                words({7}),
                words({1, 1, 1}),
                s8("f"),
                s8("/usr/include/f.h"),
                fs_flags,
                words({1, 2}),
                fs_size,
                words({9, 11, 12}),
                words({0, 0}),
                words({1, 1, 1}),
                s8("/vobs/src"),
                uuid_words(0x20),
                uuid_words(0x30),
                words({1, 1, 1}),
                uuid_words(0x50),
                words({77}),
                uuid_words(0x60),
                words({0xABCD, 0x00FF, 3, 4, 0x1111}),
                uuid_words(0x70),
                s8("a.c"),
                words({1, 1, 1}),
                s8("../lib"),
                words({2})});
}

// cr is not const because encoding stores the chosen format in cr->format_version, which the tests
// read afterwards.
bool encode_cr(tbs_cr_t* cr, bytes* out) {
    return xdr_test::encode([&](XDR* x) { return xdr_tbs_cr_t(x, cr); }, out);
}

// Both records must have at least one element in each array whose slot 0 is read, as heap_cr has.
// The ASSERTs on the counts stop the helper before a mismatched array is indexed, but they return
// only from this function and the calling test runs on.
void expect_same(const tbs_cr_t& a, const tbs_cr_t& b) {
    const auto str_eq = [](const char* x, const char* y) {
        if (x == nullptr || y == nullptr) return x == y;
        return std::strcmp(x, y) == 0;
    };
    EXPECT_EQ(a.time, b.time);
    EXPECT_EQ(a.uid, b.uid);
    EXPECT_EQ(a.gid, b.gid);
    EXPECT_TRUE(str_eq(a.user, b.user));
    EXPECT_TRUE(str_eq(a.group, b.group));
    EXPECT_TRUE(str_eq(a.host, b.host));
    EXPECT_TRUE(str_eq(a.platform, b.platform));
    EXPECT_TRUE(str_eq(a.dir, b.dir));
    EXPECT_TRUE(str_eq(a.view_text, b.view_text));
    EXPECT_TRUE(str_eq(a.tool, b.tool));
    EXPECT_EQ(std::memcmp(&a.oid, &b.oid, 16), 0);
    EXPECT_EQ(std::memcmp(&a.view_uuid, &b.view_uuid, 16), 0);
    EXPECT_EQ(a.timeval.tv_usec, b.timeval.tv_usec);
    EXPECT_EQ(a.flags, b.flags);
    ASSERT_EQ(a.n_lines, b.n_lines);
    for (std::uint32_t i = 0; i < a.n_lines; ++i) EXPECT_TRUE(str_eq(a.lines[i], b.lines[i]));
    ASSERT_EQ(a.n_texts, b.n_texts);
    ASSERT_EQ(a.n_teskm_predefs, b.n_teskm_predefs);
    EXPECT_TRUE(str_eq(a.teskm_predefs[0]->path, b.teskm_predefs[0]->path));
    EXPECT_EQ(a.teskm_predefs[0]->value, b.teskm_predefs[0]->value);
    ASSERT_EQ(a.n_fs_predefs, b.n_fs_predefs);
    EXPECT_TRUE(str_eq(a.fs_predefs[0]->path, b.fs_predefs[0]->path));
    EXPECT_EQ(a.fs_predefs[0]->size, b.fs_predefs[0]->size);
    EXPECT_EQ(a.fs_predefs[0]->result_obj_flags, b.fs_predefs[0]->result_obj_flags);
    EXPECT_EQ(a.fs_predefs[0]->time2, b.fs_predefs[0]->time2);
    ASSERT_EQ(a.n_qib_descs, b.n_qib_descs);
    EXPECT_TRUE(str_eq(a.qib_descs[0]->name, b.qib_descs[0]->name));
    EXPECT_EQ(std::memcmp(&a.qib_descs[0]->oid2, &b.qib_descs[0]->oid2, 16), 0);
    ASSERT_EQ(a.n_teskm_objs, b.n_teskm_objs);
    EXPECT_TRUE(str_eq(a.teskm_objs[0]->name, b.teskm_objs[0]->name));
    EXPECT_EQ(a.teskm_objs[0]->value2, b.teskm_objs[0]->value2);
    EXPECT_EQ(std::memcmp(&a.teskm_objs[0]->oid3, &b.teskm_objs[0]->oid3, 16), 0);
    ASSERT_EQ(a.n_slinktexts, b.n_slinktexts);
    EXPECT_TRUE(str_eq(a.slinktexts[0]->text, b.slinktexts[0]->text));
}

TEST(CrFormat, FiveUnlessAnInputNeedsMore) {
    heap_cr h;
    EXPECT_EQ(tbs_cr_get_fmt_vers(&h.cr), 5);
    // 2^31 - 1 is the largest size a signed 32-bit word holds; one more byte needs the 64-bit size
    // of format 6.
    h.cr.fs_predefs[0]->size = 2147483647;
    EXPECT_EQ(tbs_cr_get_fmt_vers(&h.cr), 5);
    h.cr.fs_predefs[0]->size = 2147483648LL;
    EXPECT_EQ(tbs_cr_get_fmt_vers(&h.cr), 6);
    // Flags wider than format 5 carries take format 6 rather than being cut.
    h.cr.fs_predefs[0]->size = 1;
    // With the size back at 1, the flags alone decide: 0x10000 is the first value that needs a
    // seventeenth bit.
    h.cr.teskm_objs[0]->result_obj_flags = 0x10000;
    EXPECT_EQ(tbs_cr_get_fmt_vers(&h.cr), 6);

    for (int f : {3, 4, 5, 6, 7}) {
        h.cr.format_version = f;
        // This check reads the stored format_version, while tbs_cr_get_fmt_vers works from the
        // contents. Format 4 passes here, yet RefusedStreams shows the decoder rejecting a format
        // 4 stream of this record.
        EXPECT_EQ(tbs_cr_is_supported_fmt(&h.cr), f >= 4 && f <= 6) << f;
    }
}

TEST(CrXdr, BothFormatsByteForByteAndBack) {
    for (int format : {5, 6}) {
        heap_cr h;
        if (format == 6) h.cr.fs_predefs[0]->size = std::int64_t{1} << 31;
        bytes wire;
        ASSERT_TRUE(encode_cr(&h.cr, &wire));
        EXPECT_EQ(h.cr.format_version, format);
        bytes want = expected_wire(format);
        if (format == 6) {
            // The size 2^31 in two words, high first.
            const bytes big = words({0, 0x80000000u});
            const bytes small = words({0, 4096});
            // expected_wire holds heap_cr's 4096, so that pair is located and overwritten in
            // place. Both patterns are eight bytes, which leaves the offsets of all later members
            // unchanged.
            auto at = std::search(want.begin(), want.end(), small.begin(), small.end());
            ASSERT_NE(at, want.end());
            std::copy(big.begin(), big.end(), at);
        }
        EXPECT_EQ(wire, want) << "format " << format;

        // Null members tell an XDR decoder to allocate, so the record starts zeroed; what it
        // allocates is released with the _xdr free and not the _stg one.
        tbs_cr_t back{};
        ASSERT_TRUE(xdr_test::decode(wire, [&](XDR* x) { return xdr_tbs_cr_t(x, &back); }));
        expect_same(h.cr, back);
        tbs_cr_free_cr_xdr(&back);
    }
}

TEST(CrXdr, FormatFiveCutsTheSizeToThirtyTwoBitsAndSignExtends) {
    // A format-5 stream whose size word has its top bit set decodes as a
    // negative 64-bit size, as the 32-bit offset form says.
    bytes wire = expected_wire(5);
    const bytes small = words({4096});
    const bytes flags = words({0x1234, 1, 2});
    // The three words before the size (flags, ftype and byte) mark the spot; at + 12 steps over
    // them to the size word. 0xFFFFFFFE then has to read as -2 and not as 4294967294.
    auto at = std::search(wire.begin(), wire.end(), flags.begin(), flags.end());
    ASSERT_NE(at, wire.end());
    const bytes neg = words({0xFFFFFFFEu});
    std::copy(neg.begin(), neg.end(), at + 12);
    tbs_cr_t back{};
    ASSERT_TRUE(xdr_test::decode(wire, [&](XDR* x) { return xdr_tbs_cr_t(x, &back); }));
    EXPECT_EQ(back.fs_predefs[0]->size, -2);
    tbs_cr_free_cr_xdr(&back);
}

TEST(CrXdr, OptionalMemberRecords) {
    tbs_cr_qib_desc_t d{const_cast<char*>("/vobs/x"), make_uuid(1), make_uuid(2)};
    tbs_cr_qib_desc_t* p = &d;
    // The _p_t routine takes the address of a pointer and writes 1 before the record, or a lone 0
    // for null. The slinktext and dep_hash routines below take the record itself and write no such
    // word.
    records_test::round_trip(xdr_tbs_cr_qib_desc_p_t, &p,
                             cat({words({1}), s8("/vobs/x"), uuid_words(1), uuid_words(2)}));
    p = nullptr;
    records_test::round_trip(xdr_tbs_cr_qib_desc_p_t, &p, words({0}));
    tbs_cr_slinktext_rec_t l{const_cast<char*>("x"), 4};
    records_test::round_trip(xdr__tbs_cr_slinktext_rec_t, &l, cat({s8("x"), words({4})}));
    tbs_cr_dep_hash_t h{5, 6};
    records_test::round_trip(xdr_tbs_cr_dep_hash_t, &h, words({5, 6}));
}

TEST(CrXdr, RefusedStreams) {
    struct bad {
        const char* what;
        bytes wire;
    };
    bytes f4 = expected_wire(5);
    // XDR words are big-endian, so byte 3 is the low byte of the leading format word: 5 becomes 4.
    f4[3] = 4;
    bytes mismatch = expected_wire(5);
    // The line count member says 2, the array's own count 1.
    const bytes counts = words({2, 2});
    auto at = std::search(mismatch.begin(), mismatch.end(), counts.begin(), counts.end());
    // Seven bytes past the start of {2, 2} is the low byte of the second word, so the pair becomes
    // {2, 1}.
    mismatch[at - mismatch.begin() + 7] = 1;
    bytes truncated = expected_wire(6);
    // Drops the last word, the slinktext value, so decoding fails after almost the whole record
    // has been built.
    truncated.resize(truncated.size() - 4);
    const bad cases[] = {
        {"format 4 fails at the inputs outside the file system", f4},
        {"counts disagree", mismatch},
        {"truncated", truncated},
    };
    for (const auto& c : cases) {
        // A fresh zeroed record for each case, because the free after a failed decode walks
        // whatever was filled in and needs null elsewhere.
        tbs_cr_t back{};
        EXPECT_FALSE(xdr_test::decode(c.wire, [&](XDR* x) { return xdr_tbs_cr_t(x, &back); }))
            << c.what;
        tbs_cr_free_cr_xdr(&back);  // the leak checker sees what stays behind
    }
}

TEST(CrCompressed, RoundTripThroughTheEnvelope) {
    heap_cr h;
    tbs_cr_compressed_t* env = nullptr;
    ASSERT_EQ(tbs_cr_to_compressed(&h.cr, &env), 0);
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(env->format_version, TBS_CR_COMPRESSED_CURR_FORMAT);

    // The envelope's bytes are the compressed XDR encoding.
    std::uint32_t len = 0;
    void* plain = compress_uncompress(env->size, env->bytes, &len);
    ASSERT_NE(plain, nullptr);
    const auto* p = static_cast<const std::uint8_t*>(plain);
    EXPECT_EQ(bytes(p, p + len), expected_wire(5));
    stg_free(plain);

    tbs_cr_t back;
    std::memset(&back, 0xA5, sizeof back);  // cleared by the decoder
    ASSERT_EQ(tbs_cr_compressed_to_cr(env, &back), 0);
    expect_same(h.cr, back);
    EXPECT_EQ(back.format_version, 5);
    tbs_cr_free_cr_xdr(&back);

    tbs_cr_compressed_t* copy = nullptr;
    ASSERT_EQ(tbs_cr_vx_to_cr_compressed(env, &copy), 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->bytes, env->bytes);
    ASSERT_EQ(copy->size, env->size);
    EXPECT_EQ(std::memcmp(copy->bytes, env->bytes, env->size), 0);
    tbs_cr_free_compressed_stg(copy);

    // The envelope itself on the wire: format, size, counted bytes.
    bytes wire;
    ASSERT_TRUE(xdr_test::encode([&](XDR* x) { return xdr_tbs_cr_compressed_t(x, env); }, &wire));
    bytes want = words({1, env->size, env->size});
    want.insert(want.end(), env->bytes, env->bytes + env->size);
    // XDR pads counted bytes with zeros to a multiple of four. The outer % 4 handles sizes already
    // aligned: 10 bytes get 2 more, 12 get none.
    want.resize(want.size() + (4 - env->size % 4) % 4, 0);
    EXPECT_EQ(wire, want);
    tbs_cr_free_compressed_stg(env);
}

TEST(CrCompressed, RefusedEnvelopes) {
    heap_cr h;
    tbs_cr_compressed_t* env = nullptr;
    ASSERT_EQ(tbs_cr_to_compressed(&h.cr, &env), 0);

    env->format_version = 2;
    tbs_cr_t back{};
    EXPECT_EQ(tbs_cr_compressed_to_cr(env, &back), TBS_ST_ERROR);
    tbs_cr_compressed_t* copy = nullptr;
    EXPECT_EQ(tbs_cr_vx_to_cr_compressed(env, &copy), TBS_ST_ERROR);
    EXPECT_EQ(copy, nullptr);
    // Restored so that the next refusal comes from the bytes and not from the version check.
    env->format_version = 1;

    // A stream that does not expand.
    env->bytes[0] = 2;
    EXPECT_EQ(tbs_cr_compressed_to_cr(env, &back), TBS_ST_ERROR);
    tbs_cr_free_compressed_stg(env);

    // Content that expands but is no record.
    const char junk[] = "not a record";
    std::uint32_t n = 0;
    tbs_cr_compressed_t fake{1, 0, nullptr};
    // sizeof counts the closing nul, so 13 bytes are compressed. fake lives on the stack and only
    // its bytes are allocated, which is why stg_free releases them directly.
    fake.bytes = static_cast<char*>(compress_compress(sizeof junk, junk, &n));
    fake.size = n;
    EXPECT_EQ(tbs_cr_compressed_to_cr(&fake, &back), TBS_ST_ERROR);
    tbs_cr_free_cr_xdr(&back);
    stg_free(fake.bytes);

    // Received envelopes whose byte count exceeds their size are refused.
    const bytes wire = cat({words({1, 3, 4}), words({0x01020304})});
    tbs_cr_compressed_t got{};
    EXPECT_FALSE(xdr_test::decode(wire, [&](XDR* x) { return xdr_tbs_cr_compressed_t(x, &got); }));
    EXPECT_EQ(got.bytes, nullptr);
}

TEST(CrCopy, DeepCopyOutlivesTheSource) {
    // The copy draws its memory from this area, so it needs no record free; deleting the area ends
    // it in one step.
    stg_area area = stg_create_area(1000);
    tbs_cr_t copy{};
    {
        // h is destroyed at the closing brace, which frees each block the copy could wrongly
        // share.
        heap_cr h;
        ASSERT_EQ(tbs_cr_copy_cr(&h.cr, area, &copy), 0);
        expect_same(h.cr, copy);
        // Addresses are compared at each level (a string, an array, its element and a string
        // within a record), as a shallow copy would already pass expect_same.
        EXPECT_NE(copy.user, h.cr.user);
        EXPECT_NE(copy.lines, h.cr.lines);
        EXPECT_NE(copy.lines[0], h.cr.lines[0]);
        EXPECT_NE(copy.fs_predefs[0], h.cr.fs_predefs[0]);
        EXPECT_NE(copy.fs_predefs[0]->path, h.cr.fs_predefs[0]->path);
        EXPECT_EQ(copy.dir, nullptr);
        EXPECT_EQ(copy.texts, nullptr);
    }
    // The source is gone (and was scrubbed when traced); the copy stands.
    EXPECT_STREQ(copy.user, "alice");
    EXPECT_STREQ(copy.lines[0], "cc -c a.c");
    EXPECT_STREQ(copy.teskm_objs[0]->name, "a.c");
    EXPECT_STREQ(copy.slinktexts[0]->text, "../lib");
    EXPECT_EQ(copy.fs_predefs[0]->size, 4096);
    stg_delete_area(&area);
}

}  // namespace
