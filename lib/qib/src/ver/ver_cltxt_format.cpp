// Line-end conversion of cleartexts.
//
// The bytes go through in blocks of VER_CLTXT_BLOCK_SIZE: each block is
// converted in memory, in place where the text cannot grow, and written
// with one buffered write.  The one state that crosses a block's end is a
// carriage return at its last byte when carriage return and line feed
// pairs are being joined: whether it stays depends on the next block's
// first byte.
#include "qib/ver_cltxt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "ks/stg.h"
#include "ks/strutl.h"
#include "ks/trace.h"
#include "qib/map_msgs.h"
#include "qib/utl.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"
#include "utl/utl_internal.h"

namespace {

constexpr const char* ver_subsys = "qib/ver";
constexpr char cr = '\r';
constexpr char lf = '\n';

enum class transform {
    copy,        // bytes unchanged
    count_only,  // nothing written
    lf_to_crlf,
    lf_to_cr,
    cr_to_lf,
    drop_cr,
    crlf_to_lf,
};
enum class counting { none, lf, cr };

void trace_called(const char* routine) {
    if (imsg_get_desired_verbosity() >= 3 && imsg_should_trace(ver_subsys, 3) != 0)
        imsg_print_shared(IMSG_TRACE, ver_subsys, &_qib_qib_msg_table, QIB_MSG_CALLED, routine);
}

tbs_status_t invalid_args(const char* routine, int line) {
    return utl_invalid_args(ver_subsys, routine, __FILE__, line);
}

tbs_status_t too_small(int line) {
    return utl_too_small(ver_subsys, __FILE__, line);
}

// Sixteen bytes compared at a time: lines are short, and a search per line
// costs more than the count.  Each lane of the sum counts at most 255
// matches before the lanes are added up.
std::size_t count_byte(const char* p, std::size_t n, char c) {
    using lanes = unsigned char __attribute__((vector_size(16)));
    lanes needle;
    for (int l = 0; l < 16; ++l) needle[l] = static_cast<unsigned char>(c);
    std::size_t found = 0;
    std::size_t i = 0;
    while (n - i >= 16) {
        lanes sum{};
        const std::size_t rounds = (n - i) / 16 < 255 ? (n - i) / 16 : 255;
        for (std::size_t r = 0; r < rounds; ++r, i += 16) {
            lanes v;
            std::memcpy(&v, p + i, sizeof v);
            sum -= reinterpret_cast<lanes>(v == needle);  // a match is all ones
        }
        for (int l = 0; l < 16; ++l) found += sum[l];
    }
    for (; i < n; ++i) found += p[i] == c ? 1 : 0;
    return found;
}

// Replaces every byte from by to in place; the count replaced.
std::size_t replace_byte(char* p, std::size_t n, char from, char to) {
    std::size_t found = 0;
    char* end = p + n;
    while ((p = static_cast<char*>(std::memchr(p, from, static_cast<std::size_t>(end - p)))) !=
           nullptr) {
        *p++ = to;
        ++found;
    }
    return found;
}

// Removes every byte c in place; the new length.
std::size_t drop_byte(char* p, std::size_t n, char c) {
    char* end = p + n;
    char* hit = static_cast<char*>(std::memchr(p, c, n));
    if (hit == nullptr) return n;
    char* out = hit;
    const char* in = hit + 1;
    while (in < end) {
        const char* next =
            static_cast<const char*>(std::memchr(in, c, static_cast<std::size_t>(end - in)));
        const std::size_t len = static_cast<std::size_t>((next != nullptr ? next : end) - in);
        std::memmove(out, in, len);
        out += len;
        in += len + 1;
        if (next == nullptr) break;
    }
    return static_cast<std::size_t>(out - p);
}

class converter {
public:
    converter(transform t, counting c) : t_(t), c_(c) {}

    bool init() {
        in_.reset(new (std::nothrow) char[VER_CLTXT_BLOCK_SIZE]);
        if (t_ == transform::lf_to_crlf)
            out_.reset(new (std::nothrow) char[2 * VER_CLTXT_BLOCK_SIZE]);
        return in_ != nullptr && (t_ != transform::lf_to_crlf || out_ != nullptr);
    }

    // 0, or 1055 after a read or write error.
    tbs_status_t run(std::FILE* in, std::FILE* out) {
        if (t_ == transform::copy) {
            switch (copy_in_kernel(in, out)) {
            case copied::whole: return TBS_STATUS_OK;
            case copied::failed: return TBS_ST_EIO;
            case copied::not_here: break;
            }
        }
        for (;;) {
            const std::size_t n = std::fread(in_.get(), 1, VER_CLTXT_BLOCK_SIZE, in);
            if (n > 0 && !block(n, out)) return TBS_ST_EIO;
            if (n < VER_CLTXT_BLOCK_SIZE) {
                if (std::ferror(in) != 0 || std::feof(in) == 0) return TBS_ST_EIO;
                break;
            }
        }
        if (held_cr_ && !put(&cr, 1, out)) return TBS_ST_EIO;
        held_cr_ = false;
        return TBS_STATUS_OK;
    }

    std::uint64_t lines() const { return lines_; }

private:
    enum class copied { whole, failed, not_here };

    // Unchanged bytes go from file to file inside the kernel when both
    // files allow it; neither stream has buffered anything yet.  Files that
    // do not (devices, some file systems) take the block loop.
    static copied copy_in_kernel(std::FILE* in, std::FILE* out) {
        const int from = ::fileno(in), to = ::fileno(out);
        bool first = true;
        for (;;) {
            const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, copy_chunk, 0);
            if (n == 0) return copied::whole;
            if (n < 0) {
                if (errno == EINTR) continue;
                return first ? copied::not_here : copied::failed;
            }
            first = false;
        }
    }
    static constexpr std::size_t copy_chunk = std::size_t{1} << 30;

    bool put(const char* p, std::size_t n, std::FILE* out) {
        return n == 0 || std::fwrite(p, 1, n, out) == n;
    }

    bool block(std::size_t n, std::FILE* out) {
        char* p = in_.get();
        if (c_ == counting::lf && t_ != transform::lf_to_crlf) lines_ += count_byte(p, n, lf);
        switch (t_) {
        case transform::copy: return put(p, n, out);
        case transform::count_only: return true;
        case transform::lf_to_cr: replace_byte(p, n, lf, cr); return put(p, n, out);
        case transform::cr_to_lf: {
            const std::size_t found = replace_byte(p, n, cr, lf);
            if (c_ == counting::cr) lines_ += found;
            return put(p, n, out);
        }
        case transform::drop_cr: return put(p, drop_byte(p, n, cr), out);
        case transform::crlf_to_lf: return crlf_block(p, n, out);
        case transform::lf_to_crlf: return crlf_expand(p, n, out);
        }
        return false;
    }

    // Each line feed preceded by a carriage return.
    bool crlf_expand(const char* p, std::size_t n, std::FILE* out) {
        char* o = out_.get();
        const char* end = p + n;
        while (p < end) {
            const char* next =
                static_cast<const char*>(std::memchr(p, lf, static_cast<std::size_t>(end - p)));
            const std::size_t len = static_cast<std::size_t>((next != nullptr ? next : end) - p);
            std::memcpy(o, p, len);
            o += len;
            if (next == nullptr) break;
            *o++ = cr;
            *o++ = lf;
            ++lines_;
            p = next + 1;
        }
        return put(out_.get(), static_cast<std::size_t>(o - out_.get()), out);
    }

    // Carriage return and line feed pairs joined to the line feed.
    bool crlf_block(char* p, std::size_t n, std::FILE* out) {
        if (held_cr_) {
            held_cr_ = false;
            if (p[0] != lf && !put(&cr, 1, out)) return false;
        }
        char* end = p + n;
        char* o = p;
        const char* in = p;
        while (in < end) {
            const char* hit =
                static_cast<const char*>(std::memchr(in, cr, static_cast<std::size_t>(end - in)));
            const std::size_t len = static_cast<std::size_t>((hit != nullptr ? hit : end) - in);
            if (o != in) std::memmove(o, in, len);
            o += len;
            if (hit == nullptr) break;
            if (hit + 1 == end) {
                held_cr_ = true;  // its fate is the next block's first byte
                break;
            }
            if (hit[1] != lf) *o++ = cr;
            in = hit + 1;
        }
        return put(p, static_cast<std::size_t>(o - p), out);
    }

    transform t_;
    counting c_;
    std::unique_ptr<char[]> in_;
    std::unique_ptr<char[]> out_;
    bool held_cr_ = false;
    std::uint64_t lines_ = 0;
};

transform format_transform(tbs_text_mode_t mode) {
    switch (mode) {
    case TBS_TEXT_MODE_LF_TO_CRLF: return transform::lf_to_crlf;
    case 2: return transform::lf_to_cr;
    case 3: return transform::crlf_to_lf;
    default: return transform::copy;
    }
}

void unformat_transform(tbs_text_mode_t mode, transform* t, counting* c) {
    switch (mode) {
    case TBS_TEXT_MODE_RAW:
        *t = transform::count_only;
        *c = counting::lf;
        return;
    case TBS_TEXT_MODE_LF_TO_CRLF:
        *t = transform::drop_cr;
        *c = counting::lf;
        return;
    case 2:
        *t = transform::cr_to_lf;
        *c = counting::cr;
        return;
    case 3:
        *t = transform::lf_to_crlf;
        *c = counting::lf;
        return;
    default:
        *t = transform::copy;
        *c = counting::none;
        return;
    }
}

// Opens the target for writing, created or truncated, never through a
// symbolic link planted at its name.  A target that is the source itself
// (the same name, or another link to the same file) is refused before
// anything is truncated: writing it would empty the text being read.
std::FILE* open_target(const char* path, std::FILE* source) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    struct stat src {}, tgt {};
    if (::fstat(::fileno(source), &src) != 0 || ::fstat(fd, &tgt) != 0 ||
        (src.st_dev == tgt.st_dev && src.st_ino == tgt.st_ino) ||
        (S_ISREG(tgt.st_mode) && ::ftruncate(fd, 0) != 0)) {
        ::close(fd);
        return nullptr;
    }
    std::FILE* f = ::fdopen(fd, "wb");
    if (f == nullptr) ::close(fd);
    return f;
}

tbs_status_t format_paths(const char* storage, const char* source, const char* target,
                          const qib_cltxt_info_t* record, char* src_path, char* tgt_path) {
    if (source[0] == '/') {
        if (strutl_cpy_buf(src_path, source, VER_CLTXT_PNAME_SIZE) != 0) return too_small(__LINE__);
    } else {
        const tbs_status_t st = utl_concat_pname(storage, source, VER_CLTXT_PNAME_SIZE, src_path);
        if (st != TBS_STATUS_OK) return st;
    }
    if (target[0] != '\0') {
        if (strutl_cpy_buf(tgt_path, target, VER_CLTXT_PNAME_SIZE) != 0) return too_small(__LINE__);
        return TBS_STATUS_OK;
    }
    tbs_status_t st =
        utl_concat_pname(storage, record->cltxt_pool_pname, VER_CLTXT_PNAME_SIZE, tgt_path);
    if (st == TBS_STATUS_OK && record->tmp_cont_pname[0] != '\0')
        st = utl_concat_pname(tgt_path, record->tmp_cont_pname, VER_CLTXT_PNAME_SIZE, tgt_path);
    return st;
}

}  // namespace

tbs_status_t ver_format_cltxt(const char* storage, const char* source, const char* target,
                              tbs_text_mode_t mode, qib_cltxt_info_t* record) {
    trace_called("ver_format_cltxt");
    const auto fail = [record](tbs_status_t st) {
        // The clean-up of the construction then deletes the temporary
        // container instead of making it permanent.
        if (record != nullptr) record->cltxt_cont_pname[0] = '\0';
        return st;
    };
    if (source == nullptr || (source[0] != '/' && storage == nullptr) ||
        ((target == nullptr || target[0] == '\0') && (record == nullptr || storage == nullptr)))
        return fail(invalid_args("ver_format_cltxt", __LINE__));
    if (target == nullptr) target = "";
    char src_path[VER_CLTXT_PNAME_SIZE];
    char tgt_path[VER_CLTXT_PNAME_SIZE];
    tbs_status_t st = format_paths(storage, source, target, record, src_path, tgt_path);
    if (st != TBS_STATUS_OK) return fail(st);

    converter conv(format_transform(mode), counting::none);
    if (!conv.init()) return fail(TBS_ST_ERROR);
    // The source first: a source that cannot be read leaves the target as
    // it was.
    std::FILE* in = std::fopen(src_path, "rb");
    if (in == nullptr) return fail(TBS_ST_NOT_FOUND);
    std::FILE* out = open_target(tgt_path, in);
    if (out == nullptr) {
        std::fclose(in);
        return fail(TBS_ST_NOT_FOUND);
    }
    st = conv.run(in, out);
    if (std::fclose(out) != 0 && st == TBS_STATUS_OK) st = TBS_ST_EIO;
    std::fclose(in);
    return st == TBS_STATUS_OK ? st : fail(st);
}

tbs_status_t ver_unformat_cltxt(const char* pathname, tbs_text_mode_t mode, std::uint64_t* lines,
                                char** converted) {
    trace_called("ver_unformat_cltxt");
    if (converted != nullptr) *converted = nullptr;
    if (lines != nullptr) *lines = 0;
    if (pathname == nullptr || lines == nullptr || converted == nullptr)
        return invalid_args("ver_unformat_cltxt", __LINE__);
    transform t = transform::copy;
    counting c = counting::none;
    unformat_transform(mode, &t, &c);
    converter conv(t, c);
    if (!conv.init()) return TBS_ST_ERROR;

    std::FILE* in = std::fopen(pathname, "rb");
    if (in == nullptr) return TBS_ST_NOT_FOUND;
    char* name = nullptr;
    std::FILE* out = nullptr;
    if (t != transform::count_only) {
        name = static_cast<char*>(stg_malloc(VER_CLTXT_PNAME_SIZE));
        if (name == nullptr) {
            std::fclose(in);
            return TBS_ST_ERROR;
        }
        out = fileutl_tmpfile_ext_binary(nullptr, nullptr, nullptr, name, VER_CLTXT_PNAME_SIZE);
        if (out == nullptr) {
            stg_free(name);
            std::fclose(in);
            return TBS_ST_NOT_FOUND;
        }
    }
    tbs_status_t st = conv.run(in, out);
    if (out != nullptr && std::fclose(out) != 0 && st == TBS_STATUS_OK) st = TBS_ST_EIO;
    std::fclose(in);
    if (st != TBS_STATUS_OK) {
        // The half-made copy goes: the caller gets it only whole.
        if (name != nullptr) {
            ::unlink(name);
            stg_free(name);
        }
        return st;
    }
    *lines = conv.lines();
    *converted = name;
    return TBS_STATUS_OK;
}
