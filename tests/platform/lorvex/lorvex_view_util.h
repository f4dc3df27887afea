// What the stand-in view server's tests share: the view they serve, text
// of a uuid, a file's bytes, a directory's listing through the view client
// and the view's specification replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <rpc/xdr.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../../lib/view/client/view_stg_env.h"
#include "broker_env.h"
#include "server_env.h"
#include "view/view_cache.h"
#include "view/view_handle.h"
#include "view/view_stg.h"
#include "zephfs/zephfs.h"
#include "tbs/uuid.h"
#include "view/view_ns_ops.h"
#include "view/view_ns_proto.h"

namespace lorvex_test {

inline tbs_uuid_t the_view() {
    tbs_uuid_t u{};
    u.time_low[0] = 0x7a;
    u.node[5] = 0x61;
    return u;
}

inline std::string text(const tbs_uuid_t& u) {
    char buf[TBS_UUID_STR_SIZE];
    return tbs_uuid_to_str(&u, buf);
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The names a view listing hands back, a small buffer at a time so that
// the offsets carry the listing on.
inline std::vector<std::pair<std::string, std::uint32_t>> view_entries(view_handle vh,
                                                                       const view_fhandle_t& dir) {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    std::uint32_t offset = 0;
    for (int guard = 0; guard < 1000; ++guard) {
        char buf[200];
        std::uint32_t last = 0, used = 0;
        bool_t end = FALSE;
        const tbs_status_t st = view_readdir(vh, &dir, offset, sizeof buf, buf, &last, &used, &end);
        EXPECT_EQ(st, 0);
        if (st != 0) break;
        std::uint32_t at = 0;
        while (at < used) {
            view_readdir_rec_t rec{};
            std::memcpy(&rec, buf + at, offsetof(view_readdir_rec_t, name));
            out.emplace_back(std::string(buf + at + offsetof(view_readdir_rec_t, name), rec.namelen),
                             rec.fileid);
            offset = static_cast<std::uint32_t>(rec.offset);
            EXPECT_GT(rec.reclen, 0u);
            if (rec.reclen == 0) return out;
            at += rec.reclen;
        }
        if (end) break;
        EXPECT_GT(used, 0u) << "a listing that neither ends nor moves on";
        if (used == 0) break;
    }
    return out;
}

// The view's specification, replaced whole (a new file under the name).
inline void set_spec(const std::string& stg, const std::string& text) {
    const std::string tmp = stg + "/config_spec.new";
    broker_env::write_file(tmp, text);
    ASSERT_EQ(::rename(tmp.c_str(), (stg + "/config_spec").c_str()), 0);
}

// The view storage stg made for the_view(), the registry of the broker's
// folder naming it and the qib, and the broker started listing lorvex for
// the view and, beside it, the qib's storage-pool server and file-transfer
// server (through which the tests read the cleartexts the view names).
inline void serve_view(const std::string& folder, const std::string& stg,
                       const server_test::layout& q, broker_env::broker* broker) {
    ::mkdir((broker_env::root_dir() + "/views").c_str(), 0755);
    ASSERT_NO_FATAL_FAILURE(view_env::make_storage(stg, the_view()));
    broker_env::seed(folder, "registry/view_tag",
                     view_env::tag_line(folder, the_view(), "127.0.0.1", stg));
    broker_env::seed(folder, "registry/view_object",
                     view_env::object_line(the_view(), "127.0.0.1", stg));
    const std::string r = server_test::uuid_text(q.replica);
    broker_env::seed(folder, "registry/qib_object",
                     "-qib_replica=" + r + ";-qib_family=" + server_test::uuid_text(q.qib_oid) +
                         ";-hostname=localhost;-local_path=" + q.stg + ";\n");
    broker_env::seed(folder, "registry/qib_tag",
                     "-tag=small;-qib_replica=" + r + ";-hostname=localhost;-global_path=" + q.stg +
                         ";-region=r1;\n");
    const std::string pools = q.bin + "/qib_server " + q.stg + "\n";
    const std::string files = q.bin + "/zephfs_server -d 1 " + q.stg + "\n";
    broker->capture_stderr = true;
    ASSERT_TRUE(view_env::start_lorvex(*broker, folder, "127.0.0.1", stg,
                                       "390514 3 udp " + pools + "390514 3 tcp " + pools +
                                           "390527 1 tcp " + files));
}

// A handle of the view with the client's caches fresh, and its release
// (with the qib's error log and the broker's output after a failure).
inline void open_view(const std::string& stg, view_handle* vh) {
    view_handle_reset_for_test();
    view_clnt_cache_reset_for_test();
    const tbs_uuid_t u = the_view();
    ASSERT_EQ(view_get_handle_config(stg.c_str(), "127.0.0.1", stg.c_str(), &u, 1, vh), 0);
}
inline void close_view(bool failed, const server_test::layout& q, broker_env::broker& broker,
                       view_handle* vh) {
    if (failed)
        std::fprintf(stderr, "error log:\n%s\nbroker:\n%s\n",
                     broker_env::read_file(q.host + "/log/error_log").c_str(),
                     broker_env::read_file(broker.folder() + "/stderr").c_str());
    if (*vh != nullptr) view_free_handle(*vh);
    *vh = nullptr;
    view_handle_reset_for_test();
    view_clnt_cache_reset_for_test();
}

// The server ended by the exit request and the handle made again: the
// broker starts another server at the next call.
inline void restart_view(const std::string& stg, view_handle* vh) {
    ASSERT_EQ(lorvex_exit(*vh), 0);
    view_free_handle(*vh);
    view_handle_reset_for_test();
    view_clnt_cache_reset_for_test();
    const tbs_uuid_t u = the_view();
    *vh = nullptr;
    for (int i = 0; i < 100 && *vh == nullptr; ++i) {
        ::testing::internal::CaptureStderr();
        if (view_get_handle_config(stg.c_str(), "127.0.0.1", stg.c_str(), &u, 1, vh) != 0)
            *vh = nullptr;
        ::testing::internal::GetCapturedStderr();
        if (*vh == nullptr) ::usleep(30000);
    }
    ASSERT_NE(*vh, nullptr);
}

// A cleartext's bytes over the qib's file-transfer server, by the full
// pathname the view gave, which must lie below the qib's storage.
inline std::string fetch(zephfs_handle* zh, const server_test::layout& q,
                         const std::string& full) {
    const std::string top = q.stg + "/";
    if (full.compare(0, top.size(), top) != 0) {
        ADD_FAILURE() << full << " is not below " << q.stg;
        return {};
    }
    const std::string local = broker_env::root_dir() + "/fetched";
    ::unlink(local.c_str());
    const tbs_status_t st = zephfs_retrieve_file(zh, full.c_str() + top.size(), local.c_str());
    if (st != 0) {
        ADD_FAILURE() << "retrieve of " << full << ": " << st;
        return {};
    }
    return slurp(local);
}

// One line of the stand-in's table of canned replies: the procedure and
// the reply's XDR words after the first, in hexadecimal.
template <class T>
std::string reply_line(std::uint32_t proc, bool_t (*fn)(XDR*, T*), T* value) {
    std::vector<char> buf(4096);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    EXPECT_TRUE(fn(&x, value));
    const u_int n = xdr_getpos(&x);
    xdr_destroy(&x);
    std::ostringstream line;
    line << proc;
    for (u_int at = 4; at + 4 <= n; at += 4) {
        std::uint32_t w = 0;
        std::memcpy(&w, buf.data() + at, 4);
        char hex[16];
        std::snprintf(hex, sizeof hex, " %08x", ntohl(w));
        line << hex;
    }
    return line.str() + "\n";
}

// The view's root with its stat as the canned answer to every replica-root
// request (procedure 105), which the stand-in does not serve itself.
inline std::string replica_root_line(view_handle vh) {
    view_getattr_reply_t r{};
    view_fhandle_t out{};
    view_name_state_t state = 0;
    bool_t flag = FALSE;
    view_fhandle_t root{};
    root.uuid = the_view();
    EXPECT_EQ(view_getattr(vh, &root, &out, &r.vstat, &state, &flag, nullptr, nullptr), 0);
    r.fh = root;
    return reply_line(105, xdr_view_getattr_reply_t, &r);
}

// The global pathname of every object (procedure 15) answered as pname.
inline std::string gpath_line(const std::string& pname) {
    view_gpath_reply_t g{};
    g.pname1 = const_cast<char*>(pname.c_str());
    g.pname2 = const_cast<char*>("");
    return reply_line(15, xdr_view_gpath_reply_t, &g);
}

}  // namespace lorvex_test
