// Canned answers from the storage's table, and the dropped connection.
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "lorvex.h"

#include "tbs/xdr_common.h"

namespace lorvex {

namespace {

// Reads the table afresh for each request, so an edit takes effect without a restart. A line "120
// 0 1f" answers procedure 120 with the words 0 and 31.
std::map<std::uint32_t, std::vector<std::uint32_t>> read_replies() {
    std::map<std::uint32_t, std::vector<std::uint32_t>> out;
    std::string text;
    read_stg_text(stg_file("lorvex_replies"), &text);
    std::istringstream f(text);
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::uint32_t proc = 0;
        // The procedure number is decimal. Lines without one are skipped, and the first line for a
        // procedure wins.
        if (!(in >> proc) || out.count(proc) != 0) continue;
        std::vector<std::uint32_t> words;
        // Read as text because the words are hexadecimal, with or without 0x.
        std::string w;
        while (in >> w) words.push_back(static_cast<std::uint32_t>(std::strtoul(w.c_str(), nullptr, 16)));
        out[proc] = words;
    }
    return out;
}

// A request taken as its header and the words that follow it.
struct raw_req_t {
    view_hdr_req_t hdr;
    std::vector<std::uint32_t>* words;
};
bool_t xdr_raw_req(XDR* x, raw_req_t* r) {
    // Must come first: when freeing, xdr_u_int succeeds without reading, so the loop below would
    // never end.
    if (x->x_op == XDR_FREE) return TRUE;
    if (!xdr_view_hdr_req_t(x, &r->hdr)) return FALSE;
    // Running out of words ends the loop and is no failure, so a body of any length is accepted.
    std::uint32_t w = 0;
    while (xdr_u_int(x, &w)) r->words->push_back(w);
    return TRUE;
}

struct raw_reply_t {
    xid_t xid;
    const std::vector<std::uint32_t>* words;
};
// Only the xid is added; the table's words must supply all that follows it, the status included.
bool_t xdr_raw_reply(XDR* x, raw_reply_t* r) {
    if (!xdr_xid_t(x, &r->xid)) return FALSE;
    for (std::uint32_t w : *r->words)
        if (!xdr_u_int(x, &w)) return FALSE;
    return TRUE;
}

void log_request(std::uint32_t proc, const std::vector<std::uint32_t>& words) {
    std::string line = std::to_string(proc);
    char buf[16];
    for (std::uint32_t w : words) {
        std::snprintf(buf, sizeof buf, " %08x", w);
        line += buf;
    }
    line += "\n";
    // O_NOFOLLOW refuses a symbolic link in the file's place; the request is then answered but not
    // recorded.
    const int fd = ::open(stg_file("lorvex_requests").c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (::write(fd, line.data(), line.size()) < 0) std::perror("lorvex: lorvex_requests");
    ::close(fd);
}

}  // namespace


bool serve_canned(std::uint32_t proc, ks_svcxprt* xprt) {
    const auto replies = read_replies();
    const auto it = replies.find(proc);
    // Decided before the arguments are read, so another handler can still decode them.
    if (it == replies.end()) return false;
    std::vector<std::uint32_t> words;
    raw_req_t req{};
    req.words = &words;
    if (!KS_SVC_GETARGS(xprt, ks_xdrproc(xdr_raw_req), reinterpret_cast<char*>(&req))) {
        ks_svcerr_decode(xprt);
        return true;
    }
    log_call(proc, &req.hdr);
    log_request(proc, words);
    // Points into replies, which must live until the reply is sent.
    raw_reply_t reply{req.hdr.xid, &it->second};
    ks_svc_sendreply(xprt, ks_xdrproc(xdr_raw_reply), &reply);
    return true;
}

// Drops the connection with a reset: without linger the socket closes
// with a reset when /dev/null takes its descriptor; the transport then
// reads an end of file and goes the usual way.
void reset_connection(ks_svcxprt* xprt) {
    struct linger l {1, 0};
    ::setsockopt(xprt->xp_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    // dup2 keeps the descriptor number occupied, so the transport cannot hit an unrelated file.
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) return;
    ::dup2(null_fd, xprt->xp_fd);
    ::close(null_fd);
}

}  // namespace lorvex
