// The large-file entries on element types asking the type manager: the
// manager's flag file decides once the qib itself keeps large files.
#include <climits>
#include <fstream>

#include "broker_env.h"
#include "qib/qib_ob.h"
#include "tsop_fixture.h"

namespace {

class EntryLfs : public tsop_test::TsopTest {};

TEST_P(EntryLfs, TheManagersAnswerDecidesAnElementTypesLargeFiles) {
    op("rec", "construct_version", 0);
    tbs_fstat_db_t big{};
    big.size = std::int64_t{INT32_MAX} + 1;

    // A manager without large versions: no, with the message unless quiet.
    int yes = -1;
    EXPECT_EQ(qib_ob_eltype_supports_lfs(h, rec_t, &yes), TBS_STATUS_OK);
    EXPECT_EQ(yes, 0);
    capture();
    yes = -1;
    EXPECT_EQ(qib_ob_eltype_check_size_lfs(h, rec_t, &big, 0, &yes), TBS_STATUS_OK);
    EXPECT_EQ(yes, 0);
    EXPECT_NE(captured().find("must support large file versions"), std::string::npos);

    // The manager keeps large versions: yes, and the size passes.
    std::ofstream(mgrs + "/rec/large_versions") << "";
    yes = -1;
    EXPECT_EQ(qib_ob_eltype_supports_lfs(h, rec_t, &yes), TBS_STATUS_OK);
    EXPECT_EQ(yes, 1);
    // Inherited by a subtype that names no manager of its own.
    yes = -1;
    EXPECT_EQ(qib_ob_eltype_supports_lfs(h, sub_t, &yes), TBS_STATUS_OK);
    EXPECT_EQ(yes, 1);
    capture();
    yes = -1;
    EXPECT_EQ(qib_ob_eltype_check_size_lfs(h, rec_t, &big, 0, &yes), TBS_STATUS_OK);
    EXPECT_EQ(yes, 1);
    EXPECT_EQ(captured().find("large file"), std::string::npos);

    // A manager that is not installed: its status, and no.
    yes = -1;
    EXPECT_EQ(qib_ob_eltype_supports_lfs(h, wc_t, &yes), TBS_ST_ENOENT);
    EXPECT_EQ(yes, 0);
    yes = -1;
    EXPECT_EQ(qib_ob_eltype_check_size_lfs(h, wc_t, &big, 0, &yes), TBS_ST_ENOENT);
    EXPECT_EQ(yes, 0);
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Levels, EntryLfs, ::testing::Values(ob_test::level{DB_SCHEMA_80, 8}),
                         ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()
