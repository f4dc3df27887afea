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
         [&](int n, char* p) { return map_obj_get_name(h, text_t, n, p); }, TBS_ST_ERROR},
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

INSTANTIATE_TEST_SUITE_P(Levels, EntryBuffers, qib_build::levels, ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()
