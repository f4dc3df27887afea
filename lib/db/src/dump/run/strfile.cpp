/*
 * Appends NUL-terminated texts to one stdio stream and reads them back by byte offset. The handle
 * tracks the append offset and where the stream stands, so sequential appends and in-order reads
 * skip seeking. Appending and reading each invalidate the other's position, which forces a seek on
 * every switch between them.
 */
#include "dump/run/strfile.h"

#include <cstring>

int strfile_start_dump(const char* path, strfile_handle** handle) {
    *handle = nullptr;
    std::FILE* f = std::fopen(path, "w+");
    if (f == nullptr) return 0;
    return strfile_start_dump_file(f, handle);
}

int strfile_start_dump_file(std::FILE* f, strfile_handle** handle) {
    *handle = nullptr;
    if (std::fputc('\0', f) == EOF) {
        std::fclose(f);
        return 0;
    }
    *handle = new strfile_handle{f, 1, 1};
    return 1;
}

std::uint64_t strfile_write(strfile_handle* handle, const char* text) {
    // Forces the next read to seek, which stdio also requires between writing and reading on one
    // stream.
    handle->read_pos = STRFILE_BAD_SEEK;
    if (handle->at_end == 0) {
        if (fseeko(handle->file, 0, SEEK_END) != 0) return STRFILE_BAD_SEEK;
        handle->at_end = 1;
    }
    std::size_t n = std::strlen(text) + 1;
    if (fwrite_unlocked(text, 1, n, handle->file) != n) return 0;
    std::uint64_t id = handle->offset;
    // Counts the NUL: "abc" written at offset 1 moves the next id to 5.
    handle->offset += n;
    return id;
}

int strfile_start_load(const char* path, strfile_handle** handle) {
    *handle = nullptr;
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) return 0;
    strfile_start_load_file(f, handle);
    return 1;
}

void strfile_start_load_file(std::FILE* f, strfile_handle** handle) {
    *handle = new strfile_handle{f, 0, 0};
}

int strfile_read(strfile_handle* handle, std::uint64_t id, int size, char* buffer) {
    handle->at_end = 0;
    if (handle->read_pos != id) {
        // Forgotten before the seek, so a failure leaves no stale position to match later.
        handle->read_pos = STRFILE_BAD_SEEK;
        if (fseeko(handle->file, static_cast<off_t>(id), SEEK_SET) != 0) return -1;
    }
    // The handle is one thread's: no stream locking per byte.
    std::FILE* f = handle->file;
    for (int i = 0; i < size - 1; ++i) {
        int c = getc_unlocked(f);
        if (c == EOF) {
            buffer[i] = '\0';
            handle->read_pos = STRFILE_BAD_SEEK;
            return -1;
        }
        buffer[i] = static_cast<char>(c);
        if (c == '\0') {
            handle->read_pos = id + static_cast<std::uint64_t>(i) + 1;
            return 1;
        }
    }
    buffer[size - 1] = '\0';
    // The buffer is full: the text fits exactly when its NUL comes next.
    int c = getc_unlocked(f);
    if (c == EOF) {
        handle->read_pos = STRFILE_BAD_SEEK;
        return -1;
    }
    // The byte after the full buffer is consumed too: id 1 with size 4 leaves the stream at 5.
    handle->read_pos = id + static_cast<std::uint64_t>(size);
    return c == '\0' ? 1 : 0;
}

int strfile_close_and_free(strfile_handle** handle) {
    if (*handle == nullptr) return 0;
    // Closing flushes buffered bytes, so a write error may first show here; the handle is freed
    // regardless.
    int rc = std::fclose((*handle)->file);
    delete *handle;
    *handle = nullptr;
    return rc;
}
