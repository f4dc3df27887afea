// Container information: the manager's answer read into one storage area,
// whole-copy containers read from their names, malformed answers refused,
// the answer file never left behind.
#include <cstring>

#include "broker_env.h"
#include "tsop_fixture.h"

namespace {

namespace fs = std::filesystem;
using tsop_test::oid_text;

// Adds to the shared fixture a manager that answers with a text the test chooses, and a check that
// the file carrying the answer was removed.
class ContInfo : public tsop_test::TsopTest {
protected:
    // The manager answers with the text (and exits with the status).
    void answer(const std::string& text, int exit_status = 0) {
        // The script gets the container's path as $1 and the answer file as $2, and copies the
        // prepared text from its own directory. op comes first because it creates that directory.
        // The copy is made before the exit, so a failing status can come with a complete answer.
        op("rec", "get_cont_info", exit_status, "cat \"$d/answer\" > \"$2\"");
        std::ofstream(mgrs + "/rec/answer", std::ios::binary) << text;
    }
    // The answer file of the last call, which must be gone.
    void expect_answer_file_gone() {
        // A fatal ASSERT leaves this helper alone, not the test that called it; it is here because
        // back() on an empty list would be undefined.
        const std::vector<std::string> c = calls("rec", "get_cont_info");
        ASSERT_FALSE(c.empty());
        const std::string last = c.back();
        // The answer file is the last argument, so its path is what follows the last '|' of the
        // logged line. With "get_cont_info|/x/cont|/t/file" that is "/t/file".
        const std::string file = last.substr(last.rfind('|') + 1);
        // Checking the name first keeps the next check honest: a wrongly cut path would not exist
        // either and would pass for a removed file.
        EXPECT_NE(file.find("tsop_get_cont_info."), std::string::npos) << file;
        EXPECT_FALSE(fs::exists(file)) << file;
    }
    std::string t(const tbs_oid_t& o) const { return oid_text(o); }
};

// One answer mixes the three kinds of record in no fixed order, with blanks or tabs between
// fields, NIL in place of ids and numbers, and extra fields at the end of a line, which are
// ignored.
TEST_P(ContInfo, TheManagersAnswerReadIntoOneArea) {
    answer("e " + t(rec_oid) + " NIL 5\n" + "b " + t(rv_oid) + " " + t(rv2_oid) +
           " NIL 1f NIL extra fields\n" + "v " + t(rv_oid) + " a " + t(ov_oid) + " ff\n" + "v\t" +
           t(rv2_oid) + "\tNIL NIL NIL\n" + "e " + t(ov_oid) + " " + t(wv_oid) + " NIL\n");
    tsop_cont_info_t* info = nullptr;
    ASSERT_EQ(tsop_get_cont_info(h, "rec", pools[1], "1/2/cont", &info), 0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(std::string(info->pname), stg + "/s/src/1/2/cont");
    // The answer file's name is not predicted, so just the start of the line is compared; rfind
    // with position 0 matches at the beginning or not at all.
    EXPECT_EQ(
        calls("rec", "get_cont_info")[0].rfind("get_cont_info|" + stg + "/s/src/1/2/cont|", 0), 0u);
    ASSERT_EQ(info->nversions, 2);
    const tsop_ver_info_t& v0 = *info->versions[0];
    EXPECT_TRUE(tbs_oid_eq(&v0.oid, &rv_oid));
    // The numbers are read as hexadecimal: "a" is 10 and "ff" is 255.
    EXPECT_EQ(v0.num2, 0xau);
    EXPECT_TRUE(tbs_oid_eq(&v0.oid3, &ov_oid));
    EXPECT_EQ(v0.num4, 0xffu);
    EXPECT_EQ(v0.flags, 0);
    const tsop_ver_info_t& v1 = *info->versions[1];
    EXPECT_TRUE(tbs_oid_eq(&v1.oid, &rv2_oid));
    const tbs_oid_t nil{};
    EXPECT_TRUE(tbs_oid_eq(&v1.oid3, &nil));
    EXPECT_EQ(v1.num2, 0u);
    EXPECT_EQ(v1.num4, 0u);
    // A NIL number reads as 0, the same as a written zero, so the flag is what tells the two
    // apart. The first version, with both numbers given, has no flag.
    EXPECT_EQ(v1.flags, TSOP_INFO_NIL);
    ASSERT_EQ(info->nbranches, 1);
    const tsop_branch_info_t& b = *info->branches[0];
    EXPECT_TRUE(tbs_oid_eq(&b.oid, &rv_oid));
    EXPECT_TRUE(tbs_oid_eq(&b.oid2, &rv2_oid));
    EXPECT_TRUE(tbs_oid_eq(&b.oid3, &nil));
    EXPECT_EQ(b.num4, 0x1fu);
    EXPECT_EQ(b.num5, 0u);
    EXPECT_EQ(b.flags, TSOP_INFO_NIL);
    // The later element line replaced the first.
    ASSERT_NE(info->elem, nullptr);
    EXPECT_TRUE(tbs_oid_eq(&info->elem->oid, &ov_oid));
    EXPECT_TRUE(tbs_oid_eq(&info->elem->oid2, &wv_oid));
    EXPECT_EQ(info->elem->flags, TSOP_INFO_NIL);
    expect_answer_file_gone();
    // Freeing through the pointer's address also clears it, so a second free of the same variable
    // finds null and succeeds, as does a null address.
    ASSERT_EQ(tsop_info_free(&info), 0);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(tsop_info_free(&info), 0);
    EXPECT_EQ(tsop_info_free(nullptr), 0);
}

// Enough records to outgrow a small first allocation; the last entry of each array is checked, so
// that growing is seen to keep the entries in order.
TEST_P(ContInfo, ManyVersionsGrowTheArrays) {
    std::string text;
    for (int i = 0; i < 450; ++i) text += "v " + t(rv_oid) + " " + std::to_string(i) + " NIL 0\n";
    for (int i = 0; i < 150; ++i)
        text += "b " + t(rv_oid) + " NIL NIL 0 " + std::to_string(i) + "\n";
    answer(text);
    tsop_cont_info_t* info = nullptr;
    ASSERT_EQ(tsop_get_cont_info(h, "rec", pools[1], "1/2/cont", &info), 0);
    ASSERT_EQ(info->nversions, 450);
    ASSERT_EQ(info->nbranches, 150);
    // std::to_string writes decimal digits but the reader takes them as hexadecimal, so the index
    // 449 comes back as 0x449, which is 1097.
    EXPECT_EQ(info->versions[449]->num2, 0x449u);
    EXPECT_EQ(info->branches[149]->num5, 0x149u);
    EXPECT_EQ(info->elem, nullptr);
    tsop_info_free(&info);
}

TEST_P(ContInfo, WholeCopyContainersAreReadFromTheirNames) {
    char dense[64] = "";
    tbs_oid_to_dstr(&rv_oid, dense);
    // A whole-copy container's name carries its version's id in the dense form between two dashes,
    // so the version can be told without asking a manager.
    const std::string leaf = std::string("1/2/2-") + dense + "-a1";
    // Exit status 101 is how a manager says that its containers are whole copies. It leaves no
    // answer, and the name is read instead.
    op("rec", "get_cont_info", 101);
    // whole_copy is not installed by this test, so its success shows that the name is known to
    // need no script, while rec has to be run to give 101. Both ways yield one version, with no
    // number and no branches.
    for (const char* mgr : {"whole_copy", "rec"}) {
        SCOPED_TRACE(mgr);
        tsop_cont_info_t* info = nullptr;
        ASSERT_EQ(tsop_get_cont_info(h, mgr, pools[1], leaf.c_str(), &info), 0);
        ASSERT_EQ(info->nversions, 1);
        EXPECT_TRUE(tbs_oid_eq(&info->versions[0]->oid, &rv_oid));
        EXPECT_EQ(info->versions[0]->num2, 0u);
        EXPECT_EQ(info->nbranches, 0);
        tsop_info_free(&info);
    }
    // Only the other manager ran.
    EXPECT_EQ(calls("rec", "get_cont_info").size(), 1u);
    expect_answer_file_gone();
    // A name that is no source container's.
    tsop_cont_info_t* info = nullptr;
    capture();
    EXPECT_EQ(tsop_get_cont_info(h, "whole_copy", pools[1], "1/2/plain", &info), TBS_ST_ERROR);
    captured();
    EXPECT_EQ(info, nullptr);
}

TEST_P(ContInfo, MalformedAnswersAndFailures) {
    const std::string v = "v " + t(rv_oid) + " 1 NIL 2\n";
    struct row {
        std::string answer;
        int exit_status;
        tbs_status_t want;
        std::string said;
    };
    // The run of x that fills this line becomes an extra field, which is ignored, so the record is
    // valid and its length alone decides. Filling to 1022 and adding the newline makes 1023 bytes.
    const std::string long_line = "v " + t(rv_oid) + " 1 NIL 2 ";
    // Valid branch and element records do not make an answer without a version. An empty or blank
    // line is a malformed record, not one to skip. A missing field, "zz" as a number, NIL as a
    // version's own id and an unknown letter are refused, each with its line number. Exit statuses
    // 1 and 9 fail although the answer is valid.
    const std::vector<row> rows = {
        {"b " + t(rv_oid) + " NIL NIL 1 2\ne " + t(rec_oid) + " NIL 1\n", 0, TBS_ST_ERROR,
         "(tsop_get_cont_info) No version info records."},
        {v + "\n" + v, 0, TBS_ST_ERROR, "Malformed \"<empty>\" container info record on line 2"},
        {v + "  \t \n", 0, TBS_ST_ERROR, "Malformed \"<empty>\" container info record on line 2"},
        {v + "x 1 2\n", 0, TBS_ST_ERROR,
         "Malformed \"<unrecognized>\" container info record on line 2"},
        {"v " + t(rv_oid) + " 1 NIL\n", 0, TBS_ST_ERROR,
         "Malformed \"v\" container info record on line 1"},
        {"v " + t(rv_oid) + " zz NIL 1\n", 0, TBS_ST_ERROR,
         "Malformed \"v\" container info record on line 1"},
        {"v NIL 1 NIL 1\n", 0, TBS_ST_ERROR, "Malformed \"v\" container info record on line 1"},
        {v + "b " + t(rv_oid) + " NIL NIL 1\n", 0, TBS_ST_ERROR,
         "Malformed \"b\" container info record on line 2"},
        {v + "e junk NIL 1\n", 0, TBS_ST_ERROR, "Malformed \"e\" container info record on line 2"},
        // 1023 bytes with the newline is a line; 1024 is none, and is never
        // read as two records.
        {long_line + std::string(1022 - long_line.size(), 'x') + "\n", 0, 0, ""},
        {long_line + std::string(1023 - long_line.size(), 'x') + "\n", 0, TBS_ST_ERROR,
         "container info record on line 1"},
        {v, 1, TBS_ST_ERROR, "Type manager \"rec\" failed get_cont_info operation."},
        {v, 9, TBS_ST_ERROR, "Unexpected value (9) returned by type manager \"rec\""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.said.empty() ? r.answer.substr(0, 40) : r.said);
        answer(r.answer, r.exit_status);
        tsop_cont_info_t* info = nullptr;
        capture();
        EXPECT_EQ(tsop_get_cont_info(h, "rec", pools[1], "1/2/cont", &info), r.want);
        const std::string said = captured();
        if (!r.said.empty()) {
            EXPECT_NE(said.find(r.said), std::string::npos) << said;
        }
        // A failure hands back no partly filled structure, so the caller has nothing to free; the
        // free below then just gets a null pointer.
        EXPECT_EQ(info == nullptr, r.want != 0);
        tsop_info_free(&info);
        expect_answer_file_gone();
    }
    // An answer put back as a link (to an endless device here) or as a
    // pipe is not read: no link followed, only a regular file read.
    for (const char* body : {"rm -f \"$2\"; ln -s /dev/zero \"$2\"",
                             "rm -f \"$2\"; mkfifo \"$2\""}) {
        // Opening a pipe that has no writer normally blocks, so if the answer were opened without
        // care this test would hang instead of failing.
        SCOPED_TRACE(body);
        op("rec", "get_cont_info", 0, body);
        tsop_cont_info_t* info = nullptr;
        capture();
        EXPECT_EQ(tsop_get_cont_info(h, "rec", pools[1], "1/2/cont", &info), TBS_ST_ERROR);
        EXPECT_NE(captured().find("Unable to open file"), std::string::npos);
        EXPECT_EQ(info, nullptr);
        // The check follows links, so a link to the device left behind would count as existing and
        // be caught.
        expect_answer_file_gone();
    }
    // A line far past the bound, with no newline, is refused as one line.
    tsop_cont_info_t* info = nullptr;
    answer(std::string(8 << 20, 'v'));
    capture();
    EXPECT_EQ(tsop_get_cont_info(h, "rec", pools[1], "1/2/cont", &info), TBS_ST_ERROR);
    EXPECT_NE(captured().find("Malformed \"<too long>\" container info record on line 1"),
              std::string::npos);
    // A container outside the pool, a transaction open, a manager not
    // installed: nothing run.
    op("rec", "get_cont_info", 0);
    // From the pool's directory s/src, two steps up reach the storage root, so this name would
    // lead outside the pool. It is an invalid argument, unlike the open transaction, which is a
    // plain error.
    EXPECT_EQ(tsop_get_cont_info(h, "rec", pools[1], "../../x", &info), TBS_ST_EINVAL);
    ASSERT_EQ(map_db_start_trans_ext(h, DB_AREA_OBJECTS, DB_INTENT_READ), 0);
    EXPECT_EQ(tsop_get_cont_info(h, "rec", pools[1], "1/2/cont", &info), TBS_ST_ERROR);
    EXPECT_EQ(map_db_end_trans_ext(h), 0);
    EXPECT_TRUE(calls("rec", "get_cont_info").empty());
    capture();
    // No directory was made for this manager, so the status says that it does not exist, and info
    // is still null after the three refusals.
    EXPECT_EQ(tsop_get_cont_info(h, "absent", pools[1], "1/2/cont", &info), TBS_ST_ENOENT);
    EXPECT_NE(captured().find("Unable to get container information."), std::string::npos);
    EXPECT_EQ(info, nullptr);
    expect_clean();
}

// Gives the ContInfo tests their parameter; without an instantiation their bodies would not run.
INSTANTIATE_TEST_SUITE_P(Levels, ContInfo, ::testing::Values(ob_test::level{DB_SCHEMA_80, 8}),
                         ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()
