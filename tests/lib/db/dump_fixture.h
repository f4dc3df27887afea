// Test support of the dump: a whole dump of a test qib stepped as the
// dumper program steps it, and the records of one kind read back from a
// pass file with their string fields spelled out.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "db/db_dump.h"
#include "db_fixture.h"

namespace dump_test {

// The records of one kind in a pass file, string fields (by index among
// the record's fields) as "=text".
inline std::vector<std::string> records(const std::string& pass, const std::string& strings,
                                        int kind, const std::vector<int>& str_fields) {
    std::vector<std::string> out;
    std::istringstream in(pass);
    std::string line;
    char head[16];
    std::snprintf(head, sizeof head, "[ %x ", kind);
    while (std::getline(in, line)) {
        if (line.rfind(head, 0) != 0) continue;
        std::istringstream f(line.substr(std::strlen(head)));
        std::string tok, text;
        for (int i = 0; f >> tok && tok != "]"; ++i) {
            bool is_str = false;
            for (int s : str_fields) is_str |= s == i;
            if (is_str && tok != "0") {
                std::size_t at = std::stoull(tok, nullptr, 16);
                tok = at < strings.size() ? std::string("=").append(strings.c_str() + at)
                                          : std::string("=<no string ").append(tok).append(">");
            }
            text += (text.empty() ? "" : " ") + tok;
        }
        out.push_back(text);
    }
    return out;
}

// A whole dump of the qib into the directory, stepped as the dumper
// program steps it; every step must succeed.
inline void dump_into(db_test::qib& q, const std::string& dir, int mkreplica = 0) {
    std::uint32_t token = 0;
    ASSERT_EQ(db_dump_open(q.h, dir.c_str(), mkreplica, &token), 0);
    int done = 0;
    for (int i = 0; i < 100 && done == 0; ++i) {
        char text[1024];
        int sw = 0;
        ASSERT_EQ(db_dump_more(q.h, token, sizeof text, text, &sw, &done), 0);
        if (sw != 0) {
            ASSERT_EQ(db_end_trans(q.h), 0);
        }
    }
    EXPECT_EQ(done, 1);
    EXPECT_EQ(db_dump_close(q.h, &token), 0);
    if (q.h->trans_kind != DB_TK_NONE) {
        EXPECT_EQ(db_end_trans(q.h), 0);
    }
}

struct dumped {
    std::string pass1, pass2, pass3, strings;
};

// The files of a whole dump of the qib (pass 3 empty when the format has
// none).
inline dumped dump(db_test::qib& q, int mkreplica = 0) {
    db_test::scratch_dir out("dumpfix");
    dumped r;
    dump_into(q, out.path, mkreplica);
    r.pass1 = db_test::slurp(out.file("pass1_dump_file"));
    r.pass2 = db_test::slurp(out.file("pass2_dump_file"));
    if (std::FILE* f = std::fopen(out.file("pass3_dump_file").c_str(), "r")) {
        std::fclose(f);
        r.pass3 = db_test::slurp(out.file("pass3_dump_file"));
    }
    r.strings = db_test::slurp(out.file("string_dump_file"));
    return r;
}

inline const char* const NULL_OID = "0.0.0.0000000000000000";

// Fields joined by single blanks.
inline std::string cat(std::initializer_list<std::string> parts) {
    std::string s;
    for (const std::string& p : parts) s += (s.empty() ? "" : " ") + p;
    return s;
}

}  // namespace dump_test
