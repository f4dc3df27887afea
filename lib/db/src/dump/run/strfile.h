// The string dump file: every text that the records of a dump file set
// refer to, each followed by its NUL, named in the records by the offset at
// which it starts.  Offset 0 holds a single NUL so that no text has id 0
// (0 means "no string" in a record).
//
// The dumper appends; the loader reads texts back by id.  One handle serves
// one side; on a handle that was read from, the next append first seeks back
// to the end of the file.
#pragma once

#include <cstdint>
#include <cstdio>

// The id strfile_write answers for a failed seek to the end.
inline constexpr std::uint64_t STRFILE_BAD_SEEK = ~std::uint64_t{0};

struct strfile_handle {
    std::FILE* file;
    std::uint64_t offset;  // where the next appended text starts
    int at_end;            // the stream is positioned at the end of the file
    // Where a read left the stream (STRFILE_BAD_SEEK: not known): a loader
    // reads the texts mostly in the order they were written, and the text
    // that starts there needs no seek.
    std::uint64_t read_pos = STRFILE_BAD_SEEK;
};

// Creates or empties the file, writes its NUL at offset 0: 1 with the handle,
// 0 when the file cannot be opened or the byte not written (nothing is left
// open then).
int strfile_start_dump(const char* path, strfile_handle** handle);
// The same on a stream the caller opened for reading and writing (the
// handle owns it from here on; it is closed when the byte cannot be
// written).
int strfile_start_dump_file(std::FILE* f, strfile_handle** handle);
// The offset at which the text starts; 0 after a short write (the offset
// stays), STRFILE_BAD_SEEK after a failed seek.
std::uint64_t strfile_write(strfile_handle* handle, const char* text);
// Opens the file for reading: 1 with the handle (offset 0, not at the end),
// 0 when it cannot be opened.
int strfile_start_load(const char* path, strfile_handle** handle);
// The same on a stream the caller opened for reading (the handle owns it).
void strfile_start_load_file(std::FILE* f, strfile_handle** handle);
// Reads the text at the id into the buffer of `size` bytes (at least 1):
// 1 when the text and its NUL fit; 0 when the buffer filled first (it then
// holds the first size - 1 bytes and a NUL); -1 when the seek fails or the
// file ends before a NUL.
int strfile_read(strfile_handle* handle, std::uint64_t id, int size, char* buffer);
// Closes the file, frees the handle and sets it to null.  Answers the
// close's own result (0, or nonzero when the close failed) for callers that
// must know whether the bytes reached the file.
int strfile_close_and_free(strfile_handle** handle);
