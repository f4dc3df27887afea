// EZ-RPC encodings: wire forms, decode allocation, bounds and the free pass.
#include "ks/ez_xdr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "stdio_capture.h"
#include "xdr_test_util.h"

namespace {

using xdr_test::bytes;
using xdr_test::cat;
using xdr_test::text;
using xdr_test::words;

// Element routines of the three-argument form.
bool_t int_elem(XDR* x, void* p, void*) {
    // An int owns no memory, so the free pass has nothing to release through this routine.
    return xdr_int(x, static_cast<int*>(p));
}
bool_t string_elem(XDR* x, void* p, void*) {
    // The element is the pointer itself, so p is the address of a char* slot. Arrays using this
    // routine need sizeof(char*) as the element size, and the free pass can set the slot to null.
    return xdr_ez_wrapstring8(x, static_cast<char**>(p));
}

// A record with an allocated member, to watch the free pass.
struct item {
    int n;
    // Owned by the record: decoding into a null pointer allocates it, and the free pass releases
    // it and sets it to null. It must be null, or point at a usable buffer, before a decode.
    char* name;
};
// Encodes, decodes or frees one item, depending on the stream's operation. On the wire it is the
// number followed by the string, so {4, "ab"} is the words 4 and 2, then "ab" and two zero bytes.
// If the number fails, the name is not touched.
bool_t item_elem(XDR* x, void* p, void*) {
    auto* it = static_cast<item*>(p);
    return xdr_int(x, &it->n) && xdr_ez_wrapstring8(x, &it->name);
}

// Counts the calls of an element routine and fails at a given one.
struct failing {
    // Counts decode calls only, so a release pass that runs through the same routine does not move
    // it.
    int calls = 0;
    // Counted from 0, so 2 fails the third element. The default -1 matches no call.
    int fail_at = -1;
};
bool_t failing_item(XDR* x, void* p, void* extra) {
    auto* f = static_cast<failing*>(extra);
    // The failure comes before item_elem runs, so the failing element has nothing of its own to
    // release. On a free stream the operation test is false and the call goes on to item_elem,
    // which lets the names of earlier elements be released.
    if (x->x_op == XDR_DECODE && f->calls++ == f->fail_at) return FALSE;
    return item_elem(x, p, nullptr);
}

TEST(EzString8, WireForms) {
    struct Case {
        const char* what;
        const char* value;
        bytes wire;
    };
    // A string is a length word, its characters and zero bytes up to a multiple of four. "abcde"
    // takes 4 + 5 + 3 = 12 bytes, and "abcd" takes 8 with no padding. Null is sent as length -1,
    // which keeps it apart from the empty string with length 0.
    const Case cases[] = {
        {"null", nullptr, words({0xFFFFFFFF})},
        {"empty", "", words({0})},
        {"abcde", "abcde", cat({words({5}), text("abcde"), bytes(3, 0)})},
        {"four", "abcd", cat({words({4}), text("abcd")})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char* in = const_cast<char*>(c.value);
        bytes out;
        // A maximum of -1 means that there is no bound.
        ASSERT_TRUE(xdr_test::encode([&](XDR* x) { return xdr_ez_string8(x, &in, -1); }, &out));
        EXPECT_EQ(out, c.wire);
        // Starting from null asks the decoder to allocate. A non-null pointer would be taken as
        // the caller's buffer.
        char* back = nullptr;
        ASSERT_TRUE(xdr_test::decode(c.wire, [&](XDR* x) { return xdr_ez_string8(x, &back, -1); }));
        if (c.value == nullptr) {
            EXPECT_EQ(back, nullptr);
        } else {
            ASSERT_NE(back, nullptr);  // an empty string is allocated
            EXPECT_STREQ(back, c.value);
        }
        // This also runs for the null case, where freeing must succeed without releasing anything.
        EXPECT_TRUE(xdr_ez_free_string8(&back, -1));
        EXPECT_EQ(back, nullptr);
    }
}

TEST(EzString8, BoundsAndHostileLengths) {
    char s5[] = "abcde";
    char s6[] = "abcdef";
    char* p = s5;
    bytes out;
    EXPECT_TRUE(xdr_test::encode([&](XDR* x) { return xdr_ez_string8(x, &p, 5); }, &out));
    // The bound counts characters without the terminator, so five pass a maximum of 5 and six do
    // not.
    p = s6;
    EXPECT_FALSE(xdr_test::encode([&](XDR* x) { return xdr_ez_string8(x, &p, 5); }, &out));
    // Null has no length to measure, so it passes even a maximum of 0.
    p = nullptr;
    EXPECT_TRUE(xdr_test::encode([&](XDR* x) { return xdr_ez_string8(x, &p, 0); }, &out));

    struct Case {
        const char* what;
        bytes wire;
        int max;
        bool ok;
    };
    // The length is read as a signed number: 0xFFFFFFFF is -1, the null marker, while 0xFFFFFFFE
    // is -2 and has no meaning. Padding is part of the form, so five characters without their
    // three zero bytes fail even though the text is complete.
    const Case cases[] = {
        {"at bound", cat({words({5}), text("abcde"), bytes(3, 0)}), 5, true},
        {"over bound", cat({words({6}), text("abcdef"), bytes(2, 0)}), 5, false},
        {"null passes any bound", words({0xFFFFFFFF}), 0, true},
        {"below -1", words({0xFFFFFFFE}), -1, false},
        {"longer than the stream", cat({words({0x7FFFFFFF}), text("abcdefgh")}), -1, false},
        {"padding missing", cat({words({5}), text("abcde")}), -1, false},
        {"huge, empty stream", words({100000000}), -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char* back = nullptr;
        EXPECT_EQ(xdr_test::decode(c.wire, [&](XDR* x) { return xdr_ez_string8(x, &back, c.max); }),
                  c.ok);
        if (!c.ok) {
            // A failed decode must put the pointer back to null, so that the free below has
            // nothing to release.
            EXPECT_EQ(back, nullptr);
        }
        xdr_ez_free_string8(&back, c.max);
    }
}

TEST(EzHostile, HugeLengthsAndCountsCostOnlyWhatArrives) {
    if (!xdr_test::largest_allocation::available()) GTEST_SKIP() << "needs a sanitizer build";
    // Sixteen bytes follow each length word, so a decoder gets some real data before the stream
    // runs out.
    const bytes tail(16, 0x41);
    struct Case {
        const char* what;
        std::uint32_t word;
        bool_t (*decode)(XDR*);
    };
    // Several counts give a size just under 2^32 bytes, which a check of the total alone would
    // accept: 0x3FFFFFFF ints of 4 bytes are 0xFFFFFFFC, and 0x1FFFFFFF pointers of 8 bytes are
    // 0xFFFFFFF8. Such requests must fail because the data ends, without the full block having
    // been allocated first.
    const Case cases[] = {
        {"string8", 0x7FFFFFFF,
         [](XDR* x) {
             char* s = nullptr;
             const bool_t ok = xdr_ez_wrapstring8(x, &s);
             // After a failure the pointer should be null, which free accepts. The call matters
             // only if the decode unexpectedly succeeds.
             std::free(s);
             return ok;
         }},
        {"string16", 0x7FFFFFFF,
         [](XDR* x) {
             std::uint16_t* s = nullptr;
             const bool_t ok = xdr_ez_wrapstring16(x, &s);
             std::free(s);
             return ok;
         }},
        {"string32", 0x3FFFFFF0,
         [](XDR* x) {
             std::uint32_t* s = nullptr;
             const bool_t ok = xdr_ez_wrapstring32(x, &s);
             std::free(s);
             return ok;
         }},
        {"bytes", 0xFFFFFFF0,
         [](XDR* x) {
             char* b = nullptr;
             u_int n = 0;
             const bool_t ok = xdr_ez_bytes(x, &b, &n, EZ_XDR_NO_MAX_COUNT);
             std::free(b);
             return ok;
         }},
        {"array", 0x3FFFFFFF,
         [](XDR* x) {
             void* a = nullptr;
             u_int n = 0;
             return xdr_ez_array(x, &a, &n, EZ_XDR_NO_MAX_COUNT, sizeof(int), int_elem, nullptr);
         }},
        {"parray", 0x1FFFFFFF,
         [](XDR* x) {
             void** a = nullptr;
             u_int n = 0;
             return xdr_ez_parray(x, &a, &n, EZ_XDR_NO_MAX_COUNT, sizeof(int), int_elem, nullptr);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bytes wire = cat({words({c.word}), tail});
        // Constructed after the wire bytes, so that their own allocation falls outside the watch.
        xdr_test::largest_allocation watch;
        EXPECT_FALSE(xdr_test::decode(wire, c.decode));
        // The limit is 1 MiB, far above what 20 bytes of input need and far below any of the sizes
        // claimed.
        EXPECT_LT(watch.bytes(), 1u << 20);
    }
}

TEST(EzString8, DecodesIntoTheCallersBuffer) {
    char buf[8];
    // The fill makes a missing terminator visible: without one, an X would follow "abc".
    std::memset(buf, 'X', sizeof buf);
    // A non-null pointer selects the caller's buffer. The maximum of 7 leaves the eighth byte for
    // the terminator.
    char* p = buf;
    ASSERT_TRUE(xdr_test::decode(cat({words({3}), text("abc"), bytes(1, 0)}),
                                 [&](XDR* x) { return xdr_ez_string8(x, &p, 7); }));
    EXPECT_EQ(p, buf);
    EXPECT_STREQ(buf, "abc");
    // The null marker sets the pointer to null and leaves the buffer alone.
    ASSERT_TRUE(
        xdr_test::decode(words({0xFFFFFFFF}), [&](XDR* x) { return xdr_ez_string8(x, &p, 7); }));
    EXPECT_EQ(p, nullptr);
}

TEST(EzWideStrings, UnitsTravelAsWords) {
    // Each 16-bit unit is sent as a sign-extended word: 0x41 stays 0x41, but 0x8000 becomes
    // 0xFFFF8000 and 0xFFFF becomes 0xFFFFFFFF. Decoding must drop the upper half again to get the
    // same units back. The last 0 is the terminator, which is not sent.
    std::uint16_t s16[] = {0x41, 0xFFFF, 0x8000, 0};
    std::uint16_t* p16 = s16;
    bytes out;
    ASSERT_TRUE(xdr_test::encode([&](XDR* x) { return xdr_ez_wrapstring16(x, &p16); }, &out));
    const bytes wire16 = words({3, 0x41, 0xFFFFFFFF, 0xFFFF8000});
    EXPECT_EQ(out, wire16);
    std::uint16_t* back16 = nullptr;
    ASSERT_TRUE(xdr_test::decode(wire16, [&](XDR* x) { return xdr_ez_wrapstring16(x, &back16); }));
    ASSERT_NE(back16, nullptr);
    EXPECT_EQ(std::memcmp(back16, s16, sizeof s16), 0);  // terminator included
    xdr_ez_free_string16(&back16, -1);

    std::uint32_t s32[] = {0x10FFFF, 0x20, 0};
    std::uint32_t* p32 = s32;
    // The bound counts units, not bytes: two units pass a maximum of 2 and are refused at 1, when
    // encoding and when decoding.
    ASSERT_TRUE(xdr_test::encode([&](XDR* x) { return xdr_ez_string32(x, &p32, 2); }, &out));
    EXPECT_EQ(out, words({2, 0x10FFFF, 0x20}));
    EXPECT_FALSE(xdr_test::encode([&](XDR* x) { return xdr_ez_string32(x, &p32, 1); }, &out));
    std::uint32_t* back32 = nullptr;
    EXPECT_FALSE(xdr_test::decode(words({2, 0x10FFFF, 0x20}),
                                  [&](XDR* x) { return xdr_ez_string32(x, &back32, 1); }));
    // The length word promises fifty million units and one word follows, so the decode fails and
    // must leave the pointer null.
    EXPECT_FALSE(xdr_test::decode(words({50000000, 1}),
                                  [&](XDR* x) { return xdr_ez_wrapstring32(x, &back32); }));
    EXPECT_EQ(back32, nullptr);
    std::uint32_t* null32 = nullptr;
    ASSERT_TRUE(xdr_test::encode([&](XDR* x) { return xdr_ez_wrapstring32(x, &null32); }, &out));
    // A null wide string uses the same -1 marker as a null byte string.
    EXPECT_EQ(out, words({0xFFFFFFFF}));
}

TEST(EzArray, WireAndRoundTrip) {
    int values[] = {1, -2, 3};
    void* arr = values;
    u_int count = 3;
    bytes out;
    ASSERT_TRUE(xdr_test::encode(
        [&](XDR* x) { return xdr_ez_array(x, &arr, &count, 10, sizeof(int), int_elem, nullptr); },
        &out));
    // The count comes first, then one word for each element; -2 is sent as 0xFFFFFFFE.
    EXPECT_EQ(out, words({3, 1, 0xFFFFFFFE, 3}));

    // The same bytes as the platform's counted array.
    bytes platform;
    int* parr = values;
    u_int pcount = 3;
    ASSERT_TRUE(xdr_test::encode_mem(
        [&](XDR* x) {
            // The platform routine expects an xdrproc_t, which is not the type of xdr_int, hence
            // the cast.
            return xdr_array(x, reinterpret_cast<char**>(&parr), &pcount, 10, sizeof(int),
                             reinterpret_cast<xdrproc_t>(xdr_int));
        },
        &platform));
    EXPECT_EQ(out, platform);

    void* back = nullptr;
    u_int n = 0;
    ASSERT_TRUE(xdr_test::decode(out, [&](XDR* x) {
        return xdr_ez_array(x, &back, &n, 10, sizeof(int), int_elem, nullptr);
    }));
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(std::memcmp(back, values, sizeof values), 0);
    // Freeing takes the count, element size and element routine used for decoding, because each
    // element has to be visited before the block itself is released.
    EXPECT_TRUE(xdr_ez_free_array(&back, n, sizeof(int), int_elem, nullptr));
    EXPECT_EQ(back, nullptr);
}

TEST(EzArray, CountsAndBounds) {
    // A count of 0 leaves a null pointer null and a caller's block untouched.
    void* none = nullptr;
    // Starts at a value that is not 0, so the check below proves that the decoder stored the
    // count.
    u_int n = 99;
    ASSERT_TRUE(xdr_test::decode(words({0}), [&](XDR* x) {
        return xdr_ez_array(x, &none, &n, 10, sizeof(int), int_elem, nullptr);
    }));
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(n, 0u);
    int block[2] = {7, 8};
    void* mine = block;
    ASSERT_TRUE(xdr_test::decode(words({0}), [&](XDR* x) {
        return xdr_ez_array(x, &mine, &n, 10, sizeof(int), int_elem, nullptr);
    }));
    EXPECT_EQ(mine, block);
    EXPECT_EQ(block[0], 7);
    // Decoding into the caller's block.
    ASSERT_TRUE(xdr_test::decode(words({2, 5, 6}), [&](XDR* x) {
        return xdr_ez_array(x, &mine, &n, 10, sizeof(int), int_elem, nullptr);
    }));
    // One number checks both elements and their order: 5 * 10 + 6.
    EXPECT_EQ(block[0] * 10 + block[1], 56);

    struct Case {
        const char* what;
        bytes wire;
        u_int max;
        u_int elsize;
    };
    // The last two cases have sizes that do not fit in 32 bits. 0x100000 elements of 4096 bytes
    // are exactly 2^32, which would wrap to 0; 0x40000001 of them would wrap to 4096, the size of
    // a single element. The product must therefore be formed in a wider type or be checked before
    // multiplying.
    const Case cases[] = {
        {"above the maximum", words({3, 1, 2, 3}), 2, sizeof(int)},
        {"one element more than the stream holds", words({3, 1, 2}), EZ_XDR_NO_MAX_COUNT,
         sizeof(int)},
        {"more elements than the stream holds", words({1000000, 1, 2}), EZ_XDR_NO_MAX_COUNT,
         sizeof(int)},
        {"block of exactly 2^32 bytes", words({0x100000, 1}), EZ_XDR_NO_MAX_COUNT, 4096},
        {"block beyond 32 bits", words({0x40000001, 1}), EZ_XDR_NO_MAX_COUNT, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        void* back = nullptr;
        u_int count = 0;
        EXPECT_FALSE(xdr_test::decode(c.wire, [&](XDR* x) {
            return xdr_ez_array(x, &back, &count, c.max, c.elsize, int_elem, nullptr);
        }));
        EXPECT_EQ(back, nullptr);
    }
    // The block bound itself: 2^32 bytes are refused before anything is read,
    // one element less is tried (and then fails for want of data).
    for (u_int count : {0xFFFFFu, 0x100000u}) {
        // Both counts end in a failed decode, so the return value cannot tell them apart. The
        // message on standard error shows which check refused the request.
        stdio_capture err(2);
        void* back = nullptr;
        u_int n = 0;
        EXPECT_FALSE(xdr_test::decode(words({count, 1}), [&](XDR* x) {
            return xdr_ez_array(x, &back, &n, EZ_XDR_NO_MAX_COUNT, 4096, int_elem, nullptr);
        }));
        // 0xFFFFF elements of 4096 bytes are 0xFFFFF000, one element below the bound, so no memory
        // message may appear. 0x100000 elements reach the bound and must produce it.
        EXPECT_EQ(err.finish().find("Out of memory") != std::string::npos, count == 0x100000u)
            << count;
    }
    // Encoding above the maximum fails too; the free pass ignores it.
    int three[3] = {1, 2, 3};
    void* arr = three;
    u_int count = 3;
    bytes out;
    EXPECT_FALSE(xdr_test::encode(
        [&](XDR* x) { return xdr_ez_array(x, &arr, &count, 2, sizeof(int), int_elem, nullptr); },
        &out));
    // From the heap, because the free pass hands the block back to the allocator.
    void* heap = std::calloc(3, sizeof(int));
    XDR fx = xdr_test::free_stream();
    // Three elements against a maximum of 2: if the free pass applied the bound, the block would
    // never be released.
    EXPECT_TRUE(xdr_ez_array(&fx, &heap, &count, 2, sizeof(int), int_elem, nullptr));
    EXPECT_EQ(heap, nullptr);
}

TEST(EzArray, FailedElementReleasesWhatWasDecoded) {
    // Three items, each with an allocated name; the third fails.
    const bytes wire = cat({words({3}), words({1, 1}), text("a"), bytes(3, 0), words({2, 1}),
                            text("b"), bytes(3, 0), words({3, 1}), text("c"), bytes(3, 0)});
    // The calls are numbered 0 to 2, so 3 is never reached and serves as the successful case. With
    // 2, the names "a" and "b" and the item block already exist when the failure comes, and all of
    // them have to be released.
    for (int fail_at : {0, 1, 2, 3}) {
        SCOPED_TRACE(fail_at);
        failing f;
        f.fail_at = fail_at;
        void* back = nullptr;
        u_int count = 0;
        const bool ok = xdr_test::decode(wire, [&](XDR* x) {
            // The element size is that of the whole record, while the routine behind failing_item
            // allocates the names separately. Cleaning up therefore takes two steps, first the
            // names and then the block.
            return xdr_ez_array(x, &back, &count, 10, sizeof(item), failing_item, &f);
        });
        EXPECT_EQ(ok, fail_at == 3);
        if (ok) {
            ASSERT_EQ(count, 3u);
            EXPECT_STREQ(static_cast<item*>(back)[2].name, "c");
        } else {
            EXPECT_EQ(back, nullptr);  // nothing left behind (the leak checker agrees)
        }
        // Does nothing after a failure, when the pointer is null. After a success it releases the
        // three names and then the block. item_elem is enough here, since no failure is wanted.
        EXPECT_TRUE(xdr_ez_free_array(&back, count, sizeof(item), item_elem, nullptr));
    }
}

TEST(EzArray, StringsRoundTripAndFree) {
    // The three states a string slot can have: text, null and empty. They must still be distinct
    // after the round trip.
    const char* names[] = {"one", nullptr, ""};
    void* arr = names;
    u_int count = 3;
    bytes out;
    ASSERT_TRUE(xdr_test::encode(
        [&](XDR* x) {
            return xdr_ez_array(x, &arr, &count, 3, sizeof(char*), string_elem, nullptr);
        },
        &out));
    // The first 3 is the number of strings and the second is the length of "one", which takes one
    // byte of padding. The null and empty strings are a single word each.
    EXPECT_EQ(out, cat({words({3, 3}), text("one"), bytes(1, 0), words({0xFFFFFFFF, 0})}));
    void* back = nullptr;
    u_int n = 0;
    ASSERT_TRUE(xdr_test::decode(out, [&](XDR* x) {
        return xdr_ez_array(x, &back, &n, 3, sizeof(char*), string_elem, nullptr);
    }));
    auto** strs = static_cast<char**>(back);
    EXPECT_STREQ(strs[0], "one");
    EXPECT_EQ(strs[1], nullptr);
    EXPECT_STREQ(strs[2], "");
    // The element routine also meets the null slot, which must not stop the strings after it from
    // being released.
    EXPECT_TRUE(xdr_ez_free_array(&back, n, sizeof(char*), string_elem, nullptr));
}

TEST(EzPointer, OptionalForms) {
    int v = 9;
    void* present = &v;
    void* absent = nullptr;
    bytes out;
    ASSERT_TRUE(xdr_test::encode(
        [&](XDR* x) { return xdr_ez_pointer(x, &absent, sizeof(int), int_elem, nullptr); }, &out));
    // An absent object is a single 0 word. A present one is the word 1 followed by the object, so
    // 9 is sent as 1, 9.
    EXPECT_EQ(out, words({0}));
    ASSERT_TRUE(xdr_test::encode(
        [&](XDR* x) { return xdr_ez_pointer(x, &present, sizeof(int), int_elem, nullptr); }, &out));
    EXPECT_EQ(out, words({1, 9}));

    // The same bytes as the platform's optional object.
    int* pv = &v;
    bytes platform;
    ASSERT_TRUE(xdr_test::encode_mem(
        [&](XDR* x) {
            return xdr_pointer(x, reinterpret_cast<char**>(&pv), sizeof(int),
                               reinterpret_cast<xdrproc_t>(xdr_int));
        },
        &platform));
    EXPECT_EQ(out, platform);

    void* back = nullptr;
    ASSERT_TRUE(xdr_test::decode(
        out, [&](XDR* x) { return xdr_ez_pointer(x, &back, sizeof(int), int_elem, nullptr); }));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(*static_cast<int*>(back), 9);
    // Releases the object and clears the caller's pointer, so that a second free would find null.
    EXPECT_TRUE(xdr_ez_free_pointer(&back, sizeof(int), int_elem, nullptr));
    EXPECT_EQ(back, nullptr);

    // Outer pointer present, inner absent: 8 bytes.
    void* inner = nullptr;
    void** outer = &inner;
    ASSERT_TRUE(xdr_test::encode(
        [&](XDR* x) { return xdr_ez_ppointer(x, &outer, sizeof(int), int_elem, nullptr); }, &out));
    EXPECT_EQ(out, words({1, 0}));
    void** pback = nullptr;
    // The first 1 says that the inner pointer exists, the second that it points at an object, and
    // 4 is the object. Decoding has to create both the pointer cell and the int.
    ASSERT_TRUE(xdr_test::decode(words({1, 1, 4}), [&](XDR* x) {
        return xdr_ez_ppointer(x, &pback, sizeof(int), int_elem, nullptr);
    }));
    ASSERT_NE(pback, nullptr);
    EXPECT_EQ(*static_cast<int*>(*pback), 4);
    // The object must be released before the cell, because the cell holds the only pointer to it.
    EXPECT_TRUE(xdr_ez_free_ppointer(&pback, sizeof(int), int_elem, nullptr));
    EXPECT_EQ(pback, nullptr);

    // A referenced object is never absent and cannot be encoded from null.
    void* ref = nullptr;
    EXPECT_FALSE(xdr_test::encode(
        [&](XDR* x) { return xdr_ez_reference(x, &ref, sizeof(int), int_elem, nullptr); }, &out));
    EXPECT_FALSE(xdr_test::decode(words({}), [&](XDR* x) {
        return xdr_ez_reference(x, &ref, sizeof(int), int_elem, nullptr);
    }));
    // A reference has no flag word, so an empty stream fails on the object itself, and the pointer
    // must be null afterwards.
    EXPECT_EQ(ref, nullptr);
}

TEST(EzPointer, ArraysAndVectorsOfOptionalObjects) {
    int a = 1, c = 3;
    void* slots[] = {&a, nullptr, &c};
    void** arr = slots;
    u_int count = 3;
    bytes out;
    ASSERT_TRUE(xdr_test::encode(
        [&](XDR* x) { return xdr_ez_parray(x, &arr, &count, 5, sizeof(int), int_elem, nullptr); },
        &out));
    // After the count, each slot carries its own flag: 1 1 for the first, 0 alone for the empty
    // one and 1 3 for the last. The slots therefore differ in size on the wire.
    const bytes wire = words({3, 1, 1, 0, 1, 3});
    EXPECT_EQ(out, wire);
    // The vector form sends the same slots without a count, so the reader has to know the number.
    ASSERT_TRUE(xdr_test::encode(
        [&](XDR* x) { return xdr_ez_pvector(x, slots, 3, sizeof(int), int_elem, nullptr); }, &out));
    EXPECT_EQ(out, words({1, 1, 0, 1, 3}));

    void** back = nullptr;
    u_int n = 0;
    ASSERT_TRUE(xdr_test::decode(wire, [&](XDR* x) {
        return xdr_ez_parray(x, &back, &n, 5, sizeof(int), int_elem, nullptr);
    }));
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(*static_cast<int*>(back[0]), 1);
    EXPECT_EQ(back[1], nullptr);
    EXPECT_EQ(*static_cast<int*>(back[2]), 3);
    EXPECT_TRUE(xdr_ez_free_parray(&back, n, sizeof(int), int_elem, nullptr));
    EXPECT_EQ(back, nullptr);

    // A slot cut short: nothing is left behind.
    EXPECT_FALSE(xdr_test::decode(words({3, 1, 1, 1}), [&](XDR* x) {
        return xdr_ez_parray(x, &back, &n, 5, sizeof(int), int_elem, nullptr);
    }));
    // Slot 0 is complete (1, 1), then slot 1 has its flag and no value. The object of slot 0 and
    // the block of slots must both be released before the failure is returned.
    EXPECT_EQ(back, nullptr);
    EXPECT_FALSE(xdr_test::decode(words({2, 1}), [&](XDR* x) {
        return xdr_ez_parray(x, &back, &n, 1, sizeof(int), int_elem, nullptr);
    }));

    // Optional counted array.
    int vals[] = {4, 5};
    void* varr = vals;
    // The optional array takes the address of a pointer to the array pointer. A null cell would
    // mean that the whole array is absent.
    void** cell = &varr;
    u_int vcount = 2;
    ASSERT_TRUE(xdr_test::encode(
        [&](XDR* x) {
            return xdr_ez_p2array(x, &cell, &vcount, 2, sizeof(int), int_elem, nullptr);
        },
        &out));
    // Flag 1, then the counted array: 2, 4, 5.
    EXPECT_EQ(out, words({1, 2, 4, 5}));
    void** cback = nullptr;
    u_int cn = 0;
    ASSERT_TRUE(xdr_test::decode(out, [&](XDR* x) {
        return xdr_ez_p2array(x, &cback, &cn, 2, sizeof(int), int_elem, nullptr);
    }));
    ASSERT_NE(cback, nullptr);
    EXPECT_EQ(static_cast<int*>(*cback)[1], 5);
    EXPECT_TRUE(xdr_ez_free_p2array(&cback, cn, sizeof(int), int_elem, nullptr));
    EXPECT_EQ(cback, nullptr);
    EXPECT_FALSE(xdr_test::decode(words({1, 3, 1, 2, 3}), [&](XDR* x) {
        return xdr_ez_p2array(x, &cback, &cn, 2, sizeof(int), int_elem, nullptr);
    }));
    // The flag promises an array, but its count of 3 exceeds the maximum of 2. The cell made for
    // the flag must not remain after the array inside it is refused.
    EXPECT_EQ(cback, nullptr);
}

TEST(EzBytes, CountedAndOptional) {
    char three[] = {'x', 'y', 'z'};
    char* p = three;
    u_int len = 3;
    bytes out;
    ASSERT_TRUE(xdr_test::encode([&](XDR* x) { return xdr_ez_bytes(x, &p, &len, 10); }, &out));
    // Three bytes after the length word, then one zero byte to complete the word.
    const bytes wire = cat({words({3}), text("xyz"), bytes(1, 0)});
    EXPECT_EQ(out, wire);
    bytes platform;
    ASSERT_TRUE(
        xdr_test::encode_mem([&](XDR* x) { return xdr_bytes(x, &p, &len, 10); }, &platform));
    EXPECT_EQ(out, platform);

    char* back = nullptr;
    u_int n = 0;
    // The bytes come from xdr_ez_bytes and are read by xdr_ez_binary, so the two must share one
    // wire form. The maximum of exactly 3 shows that the bound is inclusive.
    ASSERT_TRUE(xdr_test::decode(wire, [&](XDR* x) { return xdr_ez_binary(x, &back, &n, 3); }));
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(std::memcmp(back, three, 3), 0);
    EXPECT_TRUE(xdr_ez_free_bytes(&back, &n, 3));
    EXPECT_EQ(back, nullptr);
    // Over the maximum, longer than the stream (by one byte, and by far), and
    // a zero length.
    EXPECT_FALSE(xdr_test::decode(wire, [&](XDR* x) { return xdr_ez_bytes(x, &back, &n, 2); }));
    // Five bytes are announced and only the four of the next word are there, the smallest possible
    // shortage for one word of data.
    EXPECT_FALSE(xdr_test::decode(
        words({5, 1}), [&](XDR* x) { return xdr_ez_bytes(x, &back, &n, EZ_XDR_NO_MAX_COUNT); }));
    EXPECT_EQ(back, nullptr);
    EXPECT_FALSE(xdr_test::decode(words({0x7FFFFFF0, 1}), [&](XDR* x) {
        return xdr_ez_bytes(x, &back, &n, EZ_XDR_NO_MAX_COUNT);
    }));
    EXPECT_EQ(back, nullptr);
    // A length of 0 leaves the caller's pointer and buffer alone and only sets the count.
    char keep[1] = {'k'};
    char* kp = keep;
    ASSERT_TRUE(xdr_test::decode(words({0}), [&](XDR* x) { return xdr_ez_bytes(x, &kp, &n, 2); }));
    EXPECT_EQ(kp, keep);
    EXPECT_EQ(n, 0u);

    char** cell = &p;
    ASSERT_TRUE(xdr_test::encode([&](XDR* x) { return xdr_ez_p2bytes(x, &cell, &len, 10); }, &out));
    // The optional form is the flag word followed by the unchanged counted form.
    EXPECT_EQ(out, cat({words({1}), wire}));
    char** cback = nullptr;
    ASSERT_TRUE(xdr_test::decode(out, [&](XDR* x) { return xdr_ez_p2bytes(x, &cback, &n, 10); }));
    ASSERT_NE(cback, nullptr);
    EXPECT_EQ(std::memcmp(*cback, three, 3), 0);
    EXPECT_TRUE(xdr_ez_free_p2bytes(&cback, &n, 10));
    EXPECT_EQ(cback, nullptr);

    char fixed[5] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(xdr_test::encode([&](XDR* x) { return xdr_ez_opaque(x, fixed, 5); }, &out));
    // Opaque data has a fixed size, so no length is sent; five bytes are padded to eight.
    EXPECT_EQ(out, (bytes{1, 2, 3, 4, 5, 0, 0, 0}));
}

TEST(EzFree, NullPointersReleaseNothing) {
    char* s = nullptr;
    void* arr = nullptr;
    void** parr = nullptr;
    void* obj = nullptr;
    void** pobj = nullptr;
    char* b = nullptr;
    char** pb = nullptr;
    // The counts stay at 5 although the pointers are null: freeing must look at the pointer first
    // and not walk five elements that do not exist.
    u_int n = 5;
    EXPECT_TRUE(xdr_ez_free_string8(&s, -1));
    EXPECT_TRUE(xdr_ez_free_array(&arr, 5, sizeof(int), int_elem, nullptr));
    EXPECT_TRUE(xdr_ez_free_parray(&parr, 5, sizeof(int), int_elem, nullptr));
    EXPECT_TRUE(xdr_ez_free_p2array(&parr, 5, sizeof(int), int_elem, nullptr));
    EXPECT_TRUE(xdr_ez_free_pointer(&obj, sizeof(int), int_elem, nullptr));
    EXPECT_TRUE(xdr_ez_free_ppointer(&pobj, sizeof(int), int_elem, nullptr));
    EXPECT_TRUE(xdr_ez_free_bytes(&b, &n, 5));
    EXPECT_TRUE(xdr_ez_free_p2bytes(&pb, &n, 5));
    EXPECT_TRUE(xdr_ez_free(nullptr, item_elem, nullptr));
    // A decoded record released as a whole.
    item it{};
    ASSERT_TRUE(xdr_test::decode(cat({words({4, 2}), text("ab"), bytes(2, 0)}),
                                 [&](XDR* x) { return item_elem(x, &it, nullptr); }));
    EXPECT_STREQ(it.name, "ab");
    // Only what the record owns is released. The record itself lives on the stack and must not be
    // freed.
    EXPECT_TRUE(xdr_ez_free(&it, item_elem, nullptr));
    EXPECT_EQ(it.name, nullptr);
}

TEST(EzVector, FixedCountNoCountOnTheWire) {
    int v[3] = {7, 8, 9};
    bytes out;
    ASSERT_TRUE(xdr_test::encode(
        [&](XDR* x) { return xdr_ez_vector(x, v, 3, sizeof(int), int_elem, nullptr); }, &out));
    EXPECT_EQ(out, words({7, 8, 9}));
    int back[3] = {};
    EXPECT_FALSE(xdr_test::decode(words({1, 2}), [&](XDR* x) {
        return xdr_ez_vector(x, back, 3, sizeof(int), int_elem, nullptr);
    }));
    // The stream ends at the third element, so the call fails, but the two already read stay in
    // place. The block belongs to the caller, so a failure does not release it as it does for a
    // counted array.
    EXPECT_EQ(back[1], 2);
}

}  // namespace
