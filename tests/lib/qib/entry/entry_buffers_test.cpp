// The entries of branches, versions, symbolic links and types that fill a
// caller's buffer: a buffer that fits the text and its terminator gives the
// text; a shorter one gives the operation's own status and leaves the
// buffer as the operation leaves it, byte for byte (the version id
// string's 1084 after "String buffer too small."); the handle keeps no
// transaction either way.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "broker_env.h"
#include "db/db_meta.h"
#include "fixture/qib_builder.h"
#include "qib/branch.h"
#include "qib/map_cache.h"
#include "qib/nsdir.h"
#include "qib/qib_ob.h"
#include "qib/qib_type.h"
#include "qib/qib_ver.h"
#include "qib/qib_vtree.h"
#include "qib/ver.h"
#include "tbs/status.h"

namespace {

using qib_build::InfoTest;
using qib_build::tree;

class EntryBuffers : public InfoTest {};

using fill = std::function<tbs_status_t(int, char*)>;

// The buffer and status of one call, the buffer '#'-filled before it with
// one guard byte past the size given.
struct outcome {
    tbs_status_t status;
    std::vector<char> bytes;
};
outcome run(const fill& f, int size) {
    outcome o{0, std::vector<char>(static_cast<std::size_t>(size) + 1, '#')};
    o.status = f(size, o.bytes.data());
    return o;
}

fill qib_type_name_of(qibinfo* const& h, tbs_dbid_t type) {
    return [&h, type](int n, char* p) { return qib_type_get_name(h, type, n, p); };
}

TEST_P(EntryBuffers, AShortBufferIsTheOperationsAnswer) {
    const tree t = qib_build::standard_tree(b());
    const tbs_dbid_t text_t = b().type(13, "text_file");
    const tbs_dbid_t link = b().object(7);
    ASSERT_EQ(q->update([&](auto) { return db_slink_set_text(q->h, link, "../lib/x.h"); }), DB_OK);
    open_handle();

    struct row {
        const char* name;
        fill entry, inner;
        tbs_status_t short_status;  // the operation's, for the record
    };
    const std::vector<row> rows = {
        {"qib_branch_get_pname",
         [&](int n, char* p) { return qib_branch_get_pname(h, t.ab, n, p); },
         [&](int n, char* p) { return branch_get_pname(h, t.ab, n, p); }, TBS_ST_ERROR},
        {"qib_ver_get_idstr", [&](int n, char* p) { return qib_ver_get_idstr(h, t.abv, n, p); },
         [&](int n, char* p) { return ver_get_idstr(h, t.abv, n, p); }, TBS_ST_ENAMETOOLONG},
        {"qib_type_get_name", [&](int n, char* p) { return qib_type_get_name(h, text_t, n, p); },
         [&](int n, char* p) { return map_obj_get_name(h, text_t, n, p); }, TBS_ST_ENAMETOOLONG},
        {"qib_slink_get_text", [&](int n, char* p) { return qib_slink_get_text(h, link, n, p); },
         [&](int n, char* p) { return slink_get_text(h, link, n, p); }, TBS_ST_ERROR},
    };
    for (const row& r : rows) {
        const outcome whole = run(r.entry, 512);
        ASSERT_EQ(whole.status, TBS_STATUS_OK) << r.name;
        const std::string text = whole.bytes.data();
        ASSERT_GT(text.size(), 1u) << r.name;
        const int fits = static_cast<int>(text.size()) + 1;

        const outcome exact = run(r.entry, fits);
        EXPECT_EQ(exact.status, TBS_STATUS_OK) << r.name;
        EXPECT_EQ(std::string(exact.bytes.data()), text) << r.name;
        expect_clean();

        for (const int size : {fits - 1, 1}) {
            capture();
            const outcome got = run(r.entry, size);
            expect_clean();
            const outcome want = run(r.inner, size);
            (void)captured();
            EXPECT_EQ(got.status, r.short_status) << r.name << " size " << size;
            EXPECT_EQ(got.status, want.status) << r.name << " size " << size;
            EXPECT_EQ(got.bytes, want.bytes) << r.name << " size " << size;
            EXPECT_EQ(got.bytes.back(), '#') << r.name << " size " << size;
        }
    }
    EXPECT_NE(error_log().find("String buffer too small."), std::string::npos) << error_log();
}

// A type's name too long for the buffer is 1084 after "String buffer too
// small.", the buffer empty, whether the name comes from the name cache or
// from the database, inside the caller's transaction or not.
TEST_P(EntryBuffers, ATypeNameTooLongIs1084CachedOrNot) {
    const tbs_dbid_t text_t = b().type(13, "text_file");
    open_handle();
    const int fits = static_cast<int>(std::strlen("text_file")) + 1;
    struct way {
        const char* what;
        int cache;  // the name cache's action first
        bool warm;  // the name read once before
        bool in_trans;
    };
    const way ways[] = {
        {"no cache", QIB_CACHE_DISABLE, false, false},
        {"cold cache", QIB_CACHE_ENABLE, false, false},
        {"warm cache", QIB_CACHE_ENABLE, true, false},
        {"no cache, in a transaction", QIB_CACHE_DISABLE, false, true},
    };
    for (const way& w : ways) {
        ASSERT_EQ(map_all_cache_action(h, QIB_CACHE_FLUSH, 0), TBS_STATUS_OK) << w.what;
        ASSERT_EQ(map_all_cache_action(h, w.cache, 0), TBS_STATUS_OK) << w.what;
        if (w.warm) {
            ASSERT_EQ(run(qib_type_name_of(h, text_t), 64).status, TBS_STATUS_OK) << w.what;
        }
        if (w.in_trans) {
            ASSERT_EQ(qib_ob_start_trans(h, 0), TBS_STATUS_OK) << w.what;
        }
        const std::size_t logged = error_log().size();
        capture();
        const outcome got = run(qib_type_name_of(h, text_t), fits - 1);
        (void)captured();
        EXPECT_EQ(got.status, TBS_ST_ENAMETOOLONG) << w.what;
        EXPECT_EQ(got.bytes[0], '\0') << w.what;
        EXPECT_NE(error_log().substr(logged).find("String buffer too small."), std::string::npos)
            << w.what;
        if (w.in_trans) {
            // The caller's transaction is still there to end.
            EXPECT_EQ(h->level, 1) << w.what;
            ASSERT_EQ(qib_ob_end_trans(h), TBS_STATUS_OK) << w.what;
        }
        EXPECT_EQ(run(qib_type_name_of(h, text_t), fits).status, TBS_STATUS_OK) << w.what;
        expect_clean();
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, EntryBuffers, qib_build::levels, ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()
