// A client of the repository RPC program for tests and for trying a
// server by hand.
//
//   qibrpc_client [-p port] <replica_uuid> <storage_path> [call...]
//
// Without -p the server is found through this host's broker (which starts
// it when it lists it).  It sends the contact call (type 7) and procedure
// 58 for the replica and path, then every call given: a procedure by
// number or name, optionally ",g<code>" for the operation-group code, then
// ":"-separated words after the handle (decimal or 0x hexadecimal; s=<text>
// for a string8).  Procedures 1, 58 and 76 are sent without the handle.
// One line per call: "<procedure> <RPC status>: <reply words in hex>".
// Exit status 0 when every call was answered, 1 otherwise, 2 for usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "qib/qibrpc_xdr.h"
#include "qibrpc_raw_client.h"

namespace {

using qibrpc_raw::words;

int usage() {
    std::fprintf(stderr, "usage: qibrpc_client [-p port] <replica_uuid> <storage_path> "
                         "[proc[,g<code>][:word...]...]\n");
    return 2;
}

// The procedure number of a number or a name; -1 for neither.
long procedure_of(const std::string& word) {
    char* end = nullptr;
    const long n = std::strtol(word.c_str(), &end, 0);
    if (!word.empty() && *end == '\0') return n;
#define QIBRPC_NAME(num, proc, xname, A, R)                                                        \
    if (word == #proc) return num;
    QIBRPC_PROCEDURES(QIBRPC_NAME)
#undef QIBRPC_NAME
    return -1;
}

void print(long proc, enum clnt_stat st, const words& reply) {
    std::printf("%ld %s:", proc, st == RPC_SUCCESS ? "ok" : clnt_sperrno(st));
    for (std::uint32_t w : reply) std::printf(" %x", w);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    int i = 1;
    long port = -1;
    if (i + 1 < argc && std::strcmp(argv[i], "-p") == 0) {
        port = std::strtol(argv[i + 1], nullptr, 10);
        if (port <= 0 || port > 65535) return usage();
        i += 2;
    }
    if (argc - i < 2) return usage();
    tbs_uuid_t replica{};
    if (tbs_str_to_uuid(argv[i], &replica) != 0) {
        std::fprintf(stderr, "qibrpc_client: not a uuid: %s\n", argv[i]);
        return 2;
    }
    const char* path = argv[i + 1];
    i += 2;
    struct sockaddr_in addr {};
    if (port > 0) {
        addr = qibrpc_raw::loopback(static_cast<std::uint16_t>(port));
    } else if (!qibrpc_raw::find_server(replica, path, &addr)) {
        std::fprintf(stderr, "qibrpc_client: no server of %s found through the broker\n",
                     argv[i - 2]);
        return 1;
    }
    qibrpc_raw::client c;
    if (!c.connect(addr)) {
        std::fprintf(stderr, "qibrpc_client: cannot connect to port %u\n", ntohs(addr.sin_port));
        return 1;
    }
    int failed = 0;
    words reply;
    enum clnt_stat st = c.call(1, {0, 7}, &reply);
    print(1, st, reply);
    failed |= st != RPC_SUCCESS;
    st = c.call(58,
                qibrpc_raw::cat({{0, 1},
                                 qibrpc_raw::uuid_words(replica),
                                 {0},
                                 qibrpc_raw::str8("localhost"),
                                 qibrpc_raw::str8(path),
                                 {1}}),
                &reply);
    print(58, st, reply);
    if (st != RPC_SUCCESS || reply.size() != 3) return 1;
    const std::uint32_t index = reply[2];
    for (; i < argc; ++i) {
        std::string spec = argv[i];
        std::string head = spec.substr(0, spec.find(':'));
        std::uint32_t group = 0;
        if (const auto g = head.find(",g"); g != std::string::npos) {
            group = static_cast<std::uint32_t>(std::strtoul(head.c_str() + g + 2, nullptr, 0));
            head.resize(g);
        }
        const long proc = procedure_of(head);
        if (proc < 0) {
            std::fprintf(stderr, "qibrpc_client: no such procedure: %s\n", head.c_str());
            return 2;
        }
        words args;
        if (proc != 1 && proc != 58 && proc != 76) args = {0, index, group};
        std::istringstream fields(
            spec.find(':') == std::string::npos ? "" : spec.substr(spec.find(':') + 1));
        for (std::string w; std::getline(fields, w, ':');) {
            if (w.rfind("s=", 0) == 0) {
                const words s = qibrpc_raw::str8(w.substr(2));
                args.insert(args.end(), s.begin(), s.end());
            } else {
                args.push_back(static_cast<std::uint32_t>(std::strtoul(w.c_str(), nullptr, 0)));
            }
        }
        st = c.call(static_cast<std::uint32_t>(proc), args, &reply);
        print(proc, st, reply);
        failed |= st != RPC_SUCCESS;
    }
    return failed != 0 ? 1 : 0;
}
