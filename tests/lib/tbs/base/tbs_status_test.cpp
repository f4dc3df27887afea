// Status codes: texts, errno mappings and per-thread text buffers.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ks/imsg.h"
#include "tbs/cmsg.h"
#include "tbs/status.h"
#include "tbs/tls.h"

namespace {

// The expected wording comes from imsg_strerror at run time, so no system message is spelled out
// in these tests.
std::string sys_text(int err) {
    return imsg_strerror(err);
}

// The system errors that have codes, by name.
struct pair {
    int err;
    tbs_status_t status;
};
// Both directions are asserted for each row, so an errno and a status may each appear here just
// once. Statuses that share an errno belong in StatusToErrnoFolds: 1053 also turns into EIO, but
// EIO turns back into 1055.
const pair kErrnoCodes[] = {
    {EPERM, 1051},  {ENOENT, 1052},       {EIO, 1055},          {ENXIO, 1056},     {ENOMEM, 1062},
    {EACCES, 1063}, {EEXIST, 1067},       {EXDEV, 1068},        {ENODEV, 1069},    {ENOTDIR, 1070},
    {EISDIR, 1071}, {EINVAL, 1072},       {EFBIG, 1077},        {ENOSPC, 1078},    {EROFS, 1080},
    {EMLINK, 1081}, {ELOOP, 1083},        {ENAMETOOLONG, 1084}, {ENOTEMPTY, 1085}, {ESTALE, 1087},
    {EBUSY, 1088},  {EPFNOSUPPORT, 1089}, {ECANCELED, 1046},
};

TEST(TbsStatus, ErrnoCodesMapBothWaysByName) {
    for (const auto& p : kErrnoCodes) {
        SCOPED_TRACE(p.status);
        EXPECT_EQ(tbs_errno2status(p.err), p.status);
        EXPECT_EQ(tbs_status2errno(p.status), p.err);
    }
    // Everything else becomes the general failure.
    for (int err : {0, EAGAIN, EINTR, ETIMEDOUT, 9999, -1}) {
        SCOPED_TRACE(err);
        // Zero is in the list, so a caller must test for success before converting: errno 0 yields
        // 1001, not status 0.
        EXPECT_EQ(tbs_errno2status(err), 1001);
    }
}

// This direction loses information: 1012 gives ENOENT, and ENOENT converts back to 1052. Small
// values such as 35 and 999 pass through unchanged, as does -5, while -1 and the unrecognized 1000
// become EIO.
TEST(TbsStatus, StatusToErrnoFolds) {
    const pair cases[] = {
        {0, 0},         {ENOENT, 1012}, {ENOENT, 1014}, {ESTALE, 1013}, {ESTALE, 1016},
        {ESTALE, 1017}, {EROFS, 1020},  {EROFS, 1022},  {EIO, 1023},    {EIO, 1024},
        {EIO, 1025},    {EIO, 1031},    {ENOMEM, 1102}, {EINVAL, 1104}, {ENOSPC, 1107},
        {EIO, -1},      {35, 35},       {-5, -5},       {999, 999},     {EIO, 1000},
        {EIO, 1003},    {EIO, 100001},  {EIO, 1053},    {EIO, 1090},    {EIO, 1001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(tbs_status2errno(c.status), c.err);
    }
}

TEST(TbsStatus, TextsOfTheSystemsCodes) {
    struct Case {
        tbs_status_t status;
        const char* text;
    };
    // Texts must match to the last character, including the line break that ends 1043. The last
    // four rows are gaps beside or between known codes, where the number is formatted into the
    // message.
    const Case cases[] = {
        {1001, "error detected by Corvandel subsystem"},
        {1002, "Corvandel object not found"},
        {1014, "no version selected by the view's configuration rules"},
        {1036,
         "view storage directory or control files unavailable --\nadditional information may be "
         "present in the view server host's view log"},
        {1043,
         "The feature level of the QIB family is not high enough to permit this operation.\n"},
        {1046, "the operation was canceled while in progress"},
        {1050, "database updated but a file system operation failed"},
        {1113, "Access control list too long to send in RPC over UDP transport"},
        {100001, "cannot login to the server"},
        {100015, "Deliver from project integration stream not allowed"},
        {100023, "unable to encode character"},
        {1000, "Unrecognized status \"1000\" (from a newer server?)"},
        {1090, "Unrecognized status \"1090\" (from a newer server?)"},
        {1021, "Unrecognized status \"1021\" (from a newer server?)"},
        {100016, "Unrecognized status \"100016\" (from a newer server?)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_STREQ(tbs_strerror(c.status), c.text);
    }
}

TEST(TbsStatus, SystemErrorCodesUseTheSystemsTexts) {
    // Several codes can share a system text: 1053 and 1082 both read as EIO. A plain errno such as
    // EINTR is accepted as a status and gets its own text, and -1 reads as EIO.
    const pair cases[] = {
        {ENOENT, 1052}, {EIO, 1053}, {EBUSY, 1088},  {ELOOP, 1083},        {EIO, 1082},
        {0, 0},         {EIO, -1},   {EINTR, EINTR}, {EPFNOSUPPORT, 1089},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(std::string(tbs_strerror(c.status)), sys_text(c.err));
    }
}

TEST(TbsStatus, EveryTextedCodeHasItsOwnNonEmptyText) {
    const tbs_status_t ranges[][2] = {
        {1001, 1050}, {1101, 1113}, {100001, 100015}, {100022, 100023}};
    const std::string unrecognized = "Unrecognized status";
    int texts = 0;
    for (const auto& r : ranges) {
        // Both ends are included, so 50 + 13 + 15 + 2 = 80 codes are visited. With 76 texts
        // expected, four fall back to the unrecognized form, 1021 among them.
        for (tbs_status_t s = r[0]; s <= r[1]; ++s) {
            const std::string t = tbs_strerror(s);
            EXPECT_FALSE(t.empty()) << s;
            if (t.rfind(unrecognized, 0) != 0) ++texts;
        }
    }
    // 76 codes carry texts of their own.
    EXPECT_EQ(texts, 76);
}

TEST(TbsStatus, TextsArePerThread) {
    const char* mine = tbs_strerror(1002);
    std::string theirs;
    const char* their_buf = nullptr;
    std::thread t([&] {
        their_buf = tbs_strerror(1003);
        // Copied while the thread is alive, because its buffer goes away with it. After the join
        // their_buf is compared as an address and not read through.
        theirs = their_buf;
    });
    t.join();
    EXPECT_NE(mine, their_buf);
    EXPECT_STREQ(mine, "Corvandel object not found");
    EXPECT_EQ(theirs, "not a Corvandel object");
    EXPECT_EQ(tbs_initialized(), 1);
}

TEST(TbsStatus, ConcurrentCallersNeverSeeEachOthersTexts) {
    const tbs_status_t codes[] = {1001, 1002, 1003, 1004, 1000, 100001};
    std::vector<std::thread> threads;
    // One slot per thread, sized before any thread starts, so the increments need no lock and the
    // vector never reallocates under them.
    std::vector<int> mismatches(std::size(codes), 0);
    for (std::size_t i = 0; i < std::size(codes); ++i) {
        // The index is captured by value because the loop changes it while earlier threads run.
        threads.emplace_back([&, i] {
            const std::string expect = tbs_strerror(codes[i]);
            for (int k = 0; k < 2000; ++k) {
                if (expect != tbs_strerror(codes[i])) ++mismatches[i];
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

TEST(TbsStatus, ThreadBlockIsFreshOnANewThread) {
    tbs_tls* a = nullptr;
    char* a_buf = nullptr;
    std::thread([&] {
        a = tbs_tls_get();
        // Called for its side effect: it gives this thread's block a status_buf.
        tbs_strerror(1001);
        a_buf = a->status_buf;
        EXPECT_EQ(tbs_tls_get(), a);
    }).join();
    EXPECT_NE(a_buf, nullptr);
    std::thread([&] {
        // The block of the ended thread went with it; this one starts empty.
        tbs_tls* b = tbs_tls_get();
        // The new block is judged by its contents and not its address, since memory of the ended
        // thread may be reused at the same place.
        EXPECT_EQ(b->status_buf, nullptr);
        EXPECT_EQ(b->id_kind_buf, nullptr);
    }).join();
}

TEST(TbsStatus, CommonTableLayout) {
    EXPECT_STREQ(_tbs_cmsg_tbs_msg_table.cat_name, "tbs_lib");
    EXPECT_STREQ(_tbs_cmsg_tbs_msg_table.subsys_name, "tbs");
    EXPECT_EQ(_tbs_cmsg_tbs_msg_table.set_num, 1);
    EXPECT_EQ(_tbs_cmsg_tbs_msg_table.count, 178);
    EXPECT_STREQ(_tbs_cmsg_tbs_msg_table.default_texts[TBS_MSG_OPERATION_FAILED],
                 "Operation \"%s\" failed: %s.\n");
    // The TBS_MSG_ constants index the table's arrays; the catalog number is a separate value
    // looked up through cat_nums.
    EXPECT_EQ(_tbs_cmsg_tbs_msg_table.cat_nums[TBS_MSG_INTERNAL_ERROR_LOGGED], 34);
    EXPECT_EQ(_tbs_cmsg_tbs_msg_table.cat_nums[TBS_MSG_INTERNAL_ERROR_AT], 35);
    EXPECT_EQ(_tbs_cmsg_tbs_msg_table.cat_nums[TBS_MSG_UNRECOGNIZED_STATUS], 110);
    // Catalog numbers are unique.
    std::set<int> seen;
    for (int i = 0; i < _tbs_cmsg_tbs_msg_table.count; ++i) {
        EXPECT_TRUE(seen.insert(_tbs_cmsg_tbs_msg_table.cat_nums[i]).second) << i;
    }
}

}  // namespace
