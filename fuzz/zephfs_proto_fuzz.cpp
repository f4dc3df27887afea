// The file-transfer program's records, both ends (a record that decodes
// must encode, decode again and encode to the same bytes), and the
// receiving end of the transfer stream fed with the input: it must end
// without a fault, leave nothing beside its target, and when it answers 0
// hold exactly the bytes that followed the stream's synchronisation words.
// fuzz-libs: zephfs
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz_xdr_util.h"
#include "zephfs/zephfs_proto.h"
#include "zephfs/zephfs_sockutl.h"

namespace {

std::string& folder() {
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/zephfs_proto_fuzz.XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) fuzz::fail("no folder");
        dir = tmpl;
    }
    return dir;
}

// The first two bytes: the size the receiver expects; the rest: the stream.
void stream(const fuzz::input& in) {
    if (in.size < 2 || in.size > 60000) return;
    const std::uint64_t expected = (std::uint64_t{in.data[0]} << 8) | in.data[1];
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) fuzz::fail("socketpair");
    const std::size_t n = in.size - 2;
    if (n > 0 && ::write(sv[1], in.data + 2, n) != static_cast<ssize_t>(n)) fuzz::fail("write");
    ::shutdown(sv[1], SHUT_WR);
    const std::string target = folder() + "/target";
    ::unlink(target.c_str());
    zephfs_sockutl_xfer* x = nullptr;
    if (zephfs_sockutl_xfer_allocate(sv[0], target.c_str(), 0, 0, ZEPHFS_XFER_RECEIVE, expected,
                                     0644, 0, &x) != 0)
        fuzz::fail("allocate");
    std::uint64_t bytes = 0;
    const tbs_status_t st = zephfs_sockutl_xfer_run(x, 1000, &bytes);
    zephfs_sockutl_xfer_free(x);
    ::close(sv[0]);
    ::close(sv[1]);
    struct stat sb {};
    const bool there = ::stat(target.c_str(), &sb) == 0;
    if (st != 0) {
        if (there) fuzz::fail("a refused stream left a file");
    } else {
        if (!there || static_cast<std::uint64_t>(sb.st_size) != expected)
            fuzz::fail("an accepted stream left no file of its size");
        std::ifstream f(target, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        if (n < 12 + expected ||
            std::memcmp(s.str().data(), in.data + 2 + 12, static_cast<std::size_t>(expected)) != 0)
            fuzz::fail("the file is not the stream's bytes");
    }
    // Nothing but the target beside it.
    DIR* d = ::opendir(folder().c_str());
    if (d == nullptr) fuzz::fail("opendir");
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && name != "target")
            fuzz::fail("a temporary file was left");
    }
    ::closedir(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input in;
    if (!fuzz::split(data, size, &in)) return 0;
    switch (in.choice % 13) {
    case 0: fuzz::check(in, xdr_zephfs_null_req_t); break;
    case 1: fuzz::check(in, xdr_zephfs_contact_req_t); break;
    case 2: fuzz::check(in, xdr_zephfs_retrieve_req_t); break;
    case 3: fuzz::check(in, xdr_zephfs_store_req_t); break;
    case 4: fuzz::check(in, xdr_zephfs_get_fstat_req_t); break;
    case 5: fuzz::check(in, xdr_zephfs_null_reply_t); break;
    case 6: fuzz::check(in, xdr_zephfs_contact_reply_t); break;
    case 7: fuzz::check(in, xdr_zephfs_retrieve_reply_t); break;
    case 8: fuzz::check(in, xdr_zephfs_store_reply_t); break;
    case 9: fuzz::check(in, xdr_zephfs_get_fstat_reply_t); break;
    case 10: fuzz::check(in, xdr_zephfs_hdr_req_t); break;
    case 11: fuzz::check(in, xdr_zephfs_hdr_reply_t); break;
    default: stream(in); break;
    }
    return 0;
}
