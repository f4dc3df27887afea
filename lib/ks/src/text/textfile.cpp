// Whole text files as strings.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "ks/fileutl.h"
#include "ks/ks_msgs.h"
#include "ks/pfm.h"
#include "ks/strutl.h"
#include "ks/textfile.h"

namespace {

// Reads a text file or an open stream into one null-terminated string, and writes such a string to
// a file. strutl_read asks for the file's size first and then has strutl_read_fp fill a fixed
// buffer slightly larger than that. Given size 0, strutl_read_fp instead enlarges its buffer in
// steps until the stream ends. A failed read gives null and a failed write gives 1.
constexpr std::uint32_t GROW_STEP = 8192;

// Holds raises back for a scope.
class inhibited {
public:
    inhibited() { pfm_inhibit(); }
    ~inhibited() { pfm_enable(); }
    inhibited(const inhibited&) = delete;
    inhibited& operator=(const inhibited&) = delete;
};

void report_open(int silent, const char* path, int err) {
    if (!silent)
        imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_UNABLE_TO_OPEN, path, imsg_strerror(err));
    // Set last, because printing the message may overwrite errno.
    errno = err;
}

void free_if_heap(stg_area area, char* buf) {
    // Only heap blocks are given back one at a time; a block from another area stays with that
    // area.
    if (area == STG_AREA_HEAP) stg_free(buf);
}

}  // namespace

char* strutl_read_fp(stg_area area, std::size_t size, std::FILE* fp, int silent, int* grew) {
    if (grew != nullptr) *grew = 0;
    const bool growable = size == 0;
    std::size_t cap = growable ? GROW_STEP : size;
    // fgets takes its size as an int and the allocator a 32-bit count, so 2^31 - 1 bytes is the
    // ceiling.
    if (cap > 0x7fffffffu) {
        errno = EFBIG;
        return nullptr;
    }
    auto* buf = static_cast<char*>(stg_alloc(area, static_cast<std::uint32_t>(cap)));
    if (buf == nullptr) {
        if (!silent) imsg_print(IMSG_ERROR, &_strutl_ks_msg_table, STRUTL_MSG_NO_MEMORY);
        errno = ENOMEM;
        return nullptr;
    }
    // With size 1 the inner loop never reads, and this empty string is what gets returned.
    buf[0] = '\0';
    std::size_t len = 0;
    for (;;) {
        // fgets needs room for a byte and the null. Each call starts on the null left by the one
        // before, so the pieces join up.
        while (cap - len > 1) {
            if (std::fgets(buf + len, static_cast<int>(cap - len), fp) == nullptr) {
                if (std::ferror(fp)) {
                    int e = errno;
                    if (!silent)
                        imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_OPERATION, "read",
                                   imsg_strerror(e));
                    free_if_heap(area, buf);
                    errno = e;
                    return nullptr;
                }
                buf[len] = '\0';
                return buf;
            }
            len += std::strlen(buf + len);
        }
        // Full before the end of the stream.
        if (!growable) {
            // A fixed buffer counts as full once only the null's byte is left; the text read so
            // far is still returned.
            if (grew != nullptr) *grew = 1;
            return buf;
        }
        std::size_t ncap = cap + GROW_STEP;
        if (ncap > 0x7fffffffu) {
            free_if_heap(area, buf);
            errno = EFBIG;
            return nullptr;
        }
        if (area == STG_AREA_HEAP) {
            auto* nb = static_cast<char*>(stg_realloc(buf, static_cast<std::uint32_t>(ncap)));
            if (nb == nullptr) {
                if (!silent) imsg_print(IMSG_WARNING, &_strutl_ks_msg_table, STRUTL_MSG_NO_MEMORY);
                stg_free(buf);
                errno = ENOMEM;
                return nullptr;
            }
            buf = nb;
        } else {
            auto* nb = static_cast<char*>(stg_alloc(area, static_cast<std::uint32_t>(ncap)));
            if (nb == nullptr) {
                if (!silent) imsg_print(IMSG_ERROR, &_strutl_ks_msg_table, STRUTL_MSG_NO_MEMORY);
                errno = ENOMEM;
                return nullptr;
            }
            // len is cap - 1 here, so the first step copies 8191 bytes and the null.
            std::memcpy(nb, buf, len + 1);
            buf = nb;
        }
        cap = ncap;
    }
}

char* strutl_read(stg_area area, const char* path, int /*mode*/, int silent, int missing_is_empty) {
    struct stat st {};
    if (fileutl_stat(path, 1, &st) != 0) {
        int e = errno;
        if (missing_is_empty && e == ENOENT) {
            char* empty = static_cast<char*>(stg_alloc(area, 1));
            if (empty != nullptr) empty[0] = '\0';
            return empty;
        }
        report_open(silent, path, e);
        return nullptr;
    }
    if (fileutl_chk_large_file_overflow(static_cast<std::int64_t>(st.st_size), path) != 0) {
        errno = EFBIG;  // after the message
        return nullptr;
    }
    char* text = nullptr;
    int grew = 0;
    {
        inhibited in;
        std::FILE* fp = std::fopen(path, "r");
        if (fp == nullptr) {
            report_open(silent, path, errno);
            return nullptr;
        }
        // The two extra bytes let the end of the file be seen. A 10-byte file gets 12 bytes: after
        // ten are read two remain, so fgets runs once more and finds the end. If the file has 11
        // bytes by now, one remains and grew is set.
        text = strutl_read_fp(area, static_cast<std::size_t>(st.st_size) + 2, fp, silent, &grew);
        int e = errno;
        std::fclose(fp);
        errno = e;
    }
    // A file that shrank in the meantime is returned at its shorter length; one that grew is
    // refused rather than returned cut off.
    if (text != nullptr && grew) {
        free_if_heap(area, text);
        if (!silent) imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_CHANGED_SIZE, path);
        errno = EFBIG;
        return nullptr;
    }
    return text;
}

int strutl_write(const char* text, const char* path, int /*mode*/, int silent) {
    // Null text leaves the file untouched, while an empty string truncates it.
    if (text == nullptr) return 0;
    inhibited in;
    std::FILE* fp = std::fopen(path, "w");
    if (fp == nullptr) {
        report_open(silent, path, errno);
        return 1;
    }
    auto fail = [&](int e) {
        if (!silent)
            imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_OPERATION_PATH, "write", path,
                       imsg_strerror(e));
        errno = e;
        return 1;
    };
    std::size_t n = std::strlen(text);
    if (n > 0 && std::fwrite(text, 1, n, fp) != n) {
        // Taken before fclose, which may replace errno.
        int e = errno;
        std::fclose(fp);
        return fail(e);
    }
    // Buffered bytes that cannot be written show up only when closing.
    if (std::fclose(fp) != 0) return fail(errno);
    return 0;
}
