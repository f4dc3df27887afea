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

#include "broker_env.h"
#include "tbs/uuid.h"
#include "view/view_ns_ops.h"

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

}  // namespace lorvex_test
