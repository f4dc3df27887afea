// Whole text files as strings.
#include "ks/textfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "fileutl_tree.h"
#include "ks/stg.h"
#include "stdio_capture.h"

namespace {

// Writes and reads scratch files, temporary streams and two special files, and checks the text,
// the return codes, errno and the messages. Writing returns 0 or 1, reading a string or null. A
// string read onto the heap is freed with stg_free, while one read into an area goes when the area
// is deleted. Tests that look at messages capture both output streams and join them, so they do
// not fix which of the two carries the text.
TEST(TextFile, WriteThenReadBack) {
    scratch_tree t;
    const std::string p = t.path("f.txt");
    const std::string text = "line one\nline two\n\nlast without end";
    EXPECT_EQ(strutl_write(text.c_str(), p.c_str(), 0, 0), 0);
    char* r = strutl_read(STG_AREA_HEAP, p.c_str(), 1, 0, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r), text);
    stg_free(r);

    // Truncated by a shorter text; read into an area.
    EXPECT_EQ(strutl_write("x", p.c_str(), 1, 0), 0);
    stg_area a = stg_create_area(256);
    char* s = strutl_read(a, p.c_str(), 0, 0, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "x");
    stg_delete_area(&a);

    // A null text writes nothing.
    EXPECT_EQ(strutl_write(nullptr, t.path("none").c_str(), 0, 0), 0);
    EXPECT_FALSE(t.exists("none"));
}

TEST(TextFile, MissingFiles) {
    scratch_tree t;
    const std::string p = t.path("missing");
    {
        stdio_capture_both cap;
        // With the last argument 1 a missing file reads as an empty string, silently; it is still
        // a heap block that the caller frees.
        char* r = strutl_read(STG_AREA_HEAP, p.c_str(), 0, 0, 1);
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r, "");
        stg_free(r);
        EXPECT_EQ(cap.out.finish() + cap.err.finish(), "");
    }
    {
        stdio_capture_both cap;
        // Cleared first, so that the ENOENT checked below must come from this call.
        errno = 0;
        EXPECT_EQ(strutl_read(STG_AREA_HEAP, p.c_str(), 0, 0, 0), nullptr);
        EXPECT_EQ(errno, ENOENT);
        std::string all = cap.out.finish() + cap.err.finish();
        EXPECT_NE(all.find("Unable to open " + p), std::string::npos) << all;
    }
    {
        stdio_capture_both cap;
        // The fourth argument silences the message but not the failure: the result is still null.
        EXPECT_EQ(strutl_read(STG_AREA_HEAP, p.c_str(), 0, 1, 0), nullptr);
        EXPECT_EQ(cap.out.finish() + cap.err.finish(), "");
    }
    // Writing into a directory that does not exist fails and says so.
    stdio_capture_both cap;
    EXPECT_EQ(strutl_write("x", t.path("no/such").c_str(), 0, 0), 1);
    std::string all = cap.out.finish() + cap.err.finish();
    EXPECT_NE(all.find("Unable to open"), std::string::npos) << all;
}

TEST(TextFile, WriteFailureIsReported) {
    // This device opens normally and then fails each write with ENOSPC, so the test reaches the
    // error handling that comes after a successful open.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    stdio_capture_both cap;
    errno = 0;
    EXPECT_EQ(strutl_write("some text", "/dev/full", 0, 0), 1);
    EXPECT_EQ(errno, ENOSPC);
    std::string all = cap.out.finish() + cap.err.finish();
    EXPECT_NE(all.find("Operation write, /dev/full"), std::string::npos) << all;
}

// A stream of n bytes in lines of 99 characters and a line end.
std::FILE* stream_of(std::size_t n, std::string* text) {
    std::FILE* f = std::tmpfile();
    text->clear();
    for (std::size_t i = 0; i < n; ++i)
        text->push_back(i % 100 == 99 ? '\n' : static_cast<char>('a' + i % 26));
    std::fwrite(text->data(), 1, text->size(), f);
    // The stream stands at its end after the writing, and C also demands a repositioning between
    // writing and reading the same stream.
    std::rewind(f);
    return f;
}

TEST(TextFile, ReadStreamGrows) {
    std::string text;
    std::FILE* f = stream_of(20000, &text);
    int grew = -1;
    // Size 0 sets no limit, so all 20000 bytes arrive and the flag is set to 0, replacing the -1.
    char* r = strutl_read_fp(STG_AREA_HEAP, 0, f, 0, &grew);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r), text);
    EXPECT_EQ(grew, 0);
    stg_free(r);

    // The same into an area: the text is copied into each larger block.
    std::rewind(f);
    stg_area a = stg_create_area(1024);
    r = strutl_read_fp(a, 0, f, 0, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r), text);
    stg_delete_area(&a);
    std::fclose(f);
}

TEST(TextFile, FixedSizeTellsWhenTheStreamHeldMore) {
    std::string text;
    std::FILE* f = stream_of(500, &text);
    int grew = 0;
    // The size counts the terminating null: 100 gives 99 characters, here the first line without
    // its line end. The other 401 bytes remain unread, which sets the flag to 1.
    char* r = strutl_read_fp(STG_AREA_HEAP, 100, f, 0, &grew);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(grew, 1);
    EXPECT_EQ(std::string(r), text.substr(0, 99));
    stg_free(r);
    std::rewind(f);
    // Room for the 500 bytes and the null, so nothing is left over and the flag goes from 1 back
    // to 0.
    r = strutl_read_fp(STG_AREA_HEAP, 502, f, 0, &grew);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(grew, 0);
    EXPECT_EQ(std::string(r), text);
    stg_free(r);
    std::fclose(f);
}

TEST(TextFile, FileThatGrowsWhileReadFails) {
    // A FIFO-free stand-in for a growing file: /proc files report size 0
    // and hold more.
    if (access("/proc/self/status", R_OK) != 0) GTEST_SKIP() << "no /proc";
    stdio_capture_both cap;
    errno = 0;
    // The size taken beforehand is 0, so the bytes then found count as growth, and the caller gets
    // null with EFBIG instead of part of the text.
    EXPECT_EQ(strutl_read(STG_AREA_HEAP, "/proc/self/status", 0, 0, 0), nullptr);
    EXPECT_EQ(errno, EFBIG);
    std::string all = cap.out.finish() + cap.err.finish();
    EXPECT_NE(all.find("changed size during read"), std::string::npos) << all;
}

}  // namespace
