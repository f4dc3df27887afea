// The compiled file: written under a temporary name, forced and renamed;
// read back whole and checked before any rule is believed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cfs_spec.h"
#include "tbs/status.h"

namespace cfs_detail {

namespace {

// The three sizes mirror the layout drawn above encode: 8 + 4 + 4 + 16 bytes of head, five words
// opening each rule, one checksum word at the end. encode does not use them, so a layout change
// has to be made in encode, decode and here together, with a new FORMAT_VERSION.
constexpr char MAGIC[8] = {'V', 'K', 'C', 'F', 'S', 'P', 'E', 'C'};
constexpr std::uint32_t FORMAT_VERSION = 1;
constexpr std::size_t HEAD_SIZE = 32;
constexpr std::size_t RULE_HEAD_SIZE = 20;
constexpr std::size_t TAIL_SIZE = 4;

// Shifts fix the byte order whatever the host's: 0x01020304 goes out as 01 02 03 04.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_text(std::vector<std::uint8_t>& out, const std::string& s) {
    put32(out, static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

// Reads what put32 wrote. Each byte is widened before its shift, as a plain byte would promote to
// a signed int and one of 0x80 or more would not fit after 24 places. The caller must have made
// sure that four bytes are there.
std::uint32_t get32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

std::uint32_t checksum(const std::uint8_t* p, std::size_t n) {
    return static_cast<std::uint32_t>(::crc32(0L, p, static_cast<uInt>(n)));
}

}  // namespace

// The compiled file, every word a 4-byte unsigned big-endian integer:
//
//   offset  size  field
//        0     8  magic "VKCFSPEC"
//        8     4  format version (1)
//       12     4  rule count N (at most CFS_RULES_MAX)
//       16    16  view uuid, its 16 bytes as given to the parser
//       32        N rule records, in source order (a rule's position is its index):
//                   4  kind: 1 element, 2 default, 3 load
//                   4  source line
//                   4  selector kind: 0 none (load), 1 latest, 2 label, 3 version
//                   4  version number (version selectors; else 0)
//                   4  text count T, then T texts, each 4 bytes of length L
//                      (1 to CFS_PNAME_MAX) and L bytes without a NUL:
//                        element: pattern, then branch or label
//                        default: branch or label
//                        load:    its pathnames, in order
//      end     4  CRC-32 (the zlib polynomial) of every byte before it
std::vector<std::uint8_t> encode(const spec_data& s) {
    // A specification of one default rule whose word is "/main/dev" takes 32 + 20 + 4 + 9 + 4 = 69
    // bytes.
    std::vector<std::uint8_t> out(MAGIC, MAGIC + sizeof MAGIC);
    put32(out, FORMAT_VERSION);
    put32(out, static_cast<std::uint32_t>(s.rules.size()));
    const auto* u = reinterpret_cast<const std::uint8_t*>(&s.uuid);
    out.insert(out.end(), u, u + sizeof s.uuid);
    for (const auto& r : s.rules) {
        const cfs_rule_t& p = r->pub;
        put32(out, static_cast<std::uint32_t>(p.kind));
        put32(out, static_cast<std::uint32_t>(p.line));
        put32(out, static_cast<std::uint32_t>(p.sel_kind));
        put32(out, p.version);
        if (p.kind == CFS_RULE_LOAD) {
            put32(out, static_cast<std::uint32_t>(r->pnames.size()));
            for (const std::string& pn : r->pnames) put_text(out, pn);
        } else {
            const bool element = p.kind == CFS_RULE_ELEMENT;
            // These counts are the ones decode insists on for each kind, and the order pattern,
            // then word, is how it assigns them back.
            put32(out, element ? 2 : 1);
            if (element) put_text(out, r->pattern);
            put_text(out, r->word);
        }
    }
    // The checksum is worked out over the finished buffer before its own four bytes are appended,
    // so nothing may be added after this.
    put32(out, checksum(out.data(), out.size()));
    return out;
}

// Checks run from the outside in: magic, size, format, checksum, then the rules one by one. Rules
// are added to s as they pass, so after a refusal s may be partly filled and the caller must drop
// it; *reason then says why.
tbs_status_t decode(const std::uint8_t* bytes, std::size_t size, spec_data& s,
                    std::string* reason) {
    auto refuse = [&](const std::string& why) {
        *reason = why;
        return CFS_ST_SPEC_ERROR;
    };
    if (size < sizeof MAGIC || std::memcmp(bytes, MAGIC, sizeof MAGIC) != 0)
        return refuse("not a compiled configuration specification");
    // Makes the fixed-offset reads of the head valid and keeps size - TAIL_SIZE from wrapping
    // below zero.
    if (size < HEAD_SIZE + TAIL_SIZE)
        return refuse("truncated (" + std::to_string(size) + " bytes)");
    if (size > CFS_COMPILED_MAX)
        return refuse("larger than " + std::to_string(CFS_COMPILED_MAX) + " bytes");
    const std::uint32_t version = get32(bytes + 8);
    // Judged before the checksum, so that a file of another format is reported as such and with
    // its own status, not as damaged.
    if (version != FORMAT_VERSION) {
        *reason = "format " + std::to_string(version) + " (this compiler reads format " +
                  std::to_string(FORMAT_VERSION) + ")";
        return TBS_ST_INCOMPATIBLE;
    }
    const std::size_t body = size - TAIL_SIZE;
    if (checksum(bytes, body) != get32(bytes + body))
        return refuse("damaged or truncated (checksum mismatch)");
    const std::uint32_t count = get32(bytes + 12);
    if (count > static_cast<std::uint32_t>(CFS_RULES_MAX))
        return refuse("damaged (" + std::to_string(count) + " rules)");
    std::memcpy(&s.uuid, bytes + 16, sizeof s.uuid);
    std::size_t at = HEAD_SIZE;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::string where = "damaged (rule " + std::to_string(i + 1) + ": ";
        // at never passes body: it starts at 32, body is at least 32 by the size check, and each
        // advance is checked first. Comparing what is left, instead of adding to at, therefore
        // cannot wrap.
        if (body - at < RULE_HEAD_SIZE) return refuse(where + "cut short)");
        auto r = std::make_unique<rule_data>();
        cfs_rule_t& p = r->pub;
        p.kind = static_cast<std::int32_t>(get32(bytes + at));
        const std::uint32_t line = get32(bytes + at + 4);
        p.sel_kind = static_cast<std::int32_t>(get32(bytes + at + 8));
        p.version = get32(bytes + at + 12);
        const std::uint32_t texts = get32(bytes + at + 16);
        at += RULE_HEAD_SIZE;
        // Checked while still unsigned, since the public field is a signed 32-bit number.
        if (line == 0 || line > 0x7FFFFFFFu) return refuse(where + "bad line)");
        p.line = static_cast<std::int32_t>(line);
        // The exact number of texts for element and default rules. 0 means that no exact number
        // applies, and the count is only held between 1 and CFS_LINE_MAX.
        const std::uint32_t want = p.kind == CFS_RULE_ELEMENT   ? 2
                                   : p.kind == CFS_RULE_DEFAULT ? 1
                                                                : 0;
        if (want != 0 ? texts != want : texts == 0 || texts > CFS_LINE_MAX)
            return refuse(where + "bad text count)");
        std::vector<std::string> got;
        for (std::uint32_t t = 0; t < texts; ++t) {
            if (body - at < 4) return refuse(where + "cut short)");
            const std::uint32_t len = get32(bytes + at);
            at += 4;
            // The length is bounded before any bytes are copied, so a damaged word cannot cause a
            // huge allocation or a read into the checksum.
            if (len == 0 || len > CFS_PNAME_MAX || body - at < len)
                return refuse(where + "bad text length)");
            got.emplace_back(reinterpret_cast<const char*>(bytes + at), len);
            at += len;
        }
        // got[0] and got[1] exist because the text count was matched against the kind above.
        if (p.kind == CFS_RULE_ELEMENT) {
            r->pattern = got[0];
            r->word = got[1];
        } else if (p.kind == CFS_RULE_DEFAULT) {
            r->word = got[0];
        } else {
            r->pnames = std::move(got);
        }
        // Called once the texts are in place. The position is not stored in the file, so the index
        // is handed over; an empty answer means the rule is accepted.
        const std::string why = seal_rule(*r, static_cast<std::int32_t>(i));
        if (!why.empty()) return refuse(where + why + ")");
        if (i > 0 && p.line <= s.rules.back()->pub.line) return refuse(where + "out of order)");
        s.rules.push_back(std::move(r));
    }
    // The rules must end exactly where the checksum begins; in the 69-byte example at has to stop
    // at 65.
    if (at != body) return refuse("damaged (bytes after the last rule)");
    // This concerns the rules as a whole, so it waits until all of them are in.
    const std::string why = check_one_default(s);
    if (!why.empty()) return refuse("damaged (" + why + ")");
    return TBS_STATUS_OK;
}

// Returns 0 or an errno value. A file over the limit is no error here: reading stops once the text
// is longer than the limit, and the caller tells by the size, as decode does. After a read error
// out may hold a part.
int read_whole(const char* pname, std::size_t limit, std::string* out) {
    out->clear();
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO, which the
    // regular-file check then turns away.
    const int fd = ::open(pname, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    int e = 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        e = errno;
    } else if (!S_ISREG(st.st_mode)) {
        e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    } else {
        // To the end whatever the status said the size was, never more
        // than one byte past the limit.
        char buf[65536];
        while (out->size() <= limit) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) e = errno;
            if (n <= 0) break;
            out->append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return e;
}

}  // namespace cfs_detail

namespace {

void tell(const char* pname, const std::string& why) {
    std::fprintf(stderr, "cfs: \"%s\": %s\n", pname, why.c_str());
}

// A write may take only part of the bytes, so each round goes on from done. On false errno is set.
bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes leaves errno alone; without a value here the caller could store 0
            // and take the failure for success.
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The folder of a pathname, forced after the rename so the new name lasts.
void force_folder(const char* pname) {
    std::string dir = pname;
    const std::size_t slash = dir.rfind('/');
    // "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failures are passed over: the rename has already happened and the file is in place.
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

tbs_status_t cfs_save_compiled(cfs_spec_h spec, const char* pname) {
    const cfs_detail::spec_data* s = cfs_detail::data_of(spec);
    if (s == nullptr || pname == nullptr || pname[0] == '\0') return TBS_ST_EINVAL;
    const std::vector<std::uint8_t> bytes = cfs_detail::encode(*s);
    // mkostemp creates the name exclusively: nothing planted is followed.
    std::string tmp = std::string(pname) + ".tmpXXXXXX";
    // The X's are replaced in place, so tmp holds the real name for the rename or unlink below.
    // Lying beside pname keeps both on one file system, which rename needs.
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        // Kept at once, as the printing that follows may change errno.
        const int e = errno;
        tell(pname, "cannot create a temporary file beside it: " + std::string(std::strerror(e)));
        return tbs_errno2status(e);
    }
    // As an ordinary new file, not the temporary's owner-only mode.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    int e = 0;
    // The first failing step stops the rest and leaves its errno. The bytes are forced before the
    // rename so that pname does not come to name contents not yet on disk. A umask of 022 gives
    // mode 0644.
    if (::fchmod(fd, 0666 & ~mask) != 0 || !write_all(fd, bytes) || ::fsync(fd) != 0) e = errno;
    // close can report a late write error, but it must not replace an earlier one.
    if (::close(fd) != 0 && e == 0) e = errno;
    // Reached with a complete file only; until it succeeds, whatever pname named before is
    // untouched.
    if (e == 0 && ::rename(tmp.c_str(), pname) != 0) e = errno;
    if (e != 0) {
        ::unlink(tmp.c_str());
        tell(pname, "cannot write: " + std::string(std::strerror(e)));
        return tbs_errno2status(e);
    }
    force_folder(pname);
    return TBS_STATUS_OK;
}

tbs_status_t cfs_load_compiled(const char* pname, cfs_spec_h* spec) {
    // Nulled before any check, so every failing return leaves the caller with a null handle.
    if (spec != nullptr) *spec = nullptr;
    if (pname == nullptr || spec == nullptr) return TBS_ST_EINVAL;
    std::string bytes;
    const int e = cfs_detail::read_whole(pname, CFS_COMPILED_MAX, &bytes);
    if (e != 0) {
        tell(pname, "cannot read: " + std::string(std::strerror(e)));
        return tbs_errno2status(e);
    }
    auto data = std::make_shared<cfs_detail::spec_data>();
    std::string why;
    const tbs_status_t st = cfs_detail::decode(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                               bytes.size(), *data, &why);
    // The partly filled data goes with its shared pointer; no handle has been made from it yet.
    if (st != TBS_STATUS_OK) {
        tell(pname, why);
        return st;
    }
    *spec = cfs_detail::make_handle(std::move(data));
    return TBS_STATUS_OK;
}
