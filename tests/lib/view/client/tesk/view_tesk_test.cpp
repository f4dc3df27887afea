// The view client's commands to the versioning file system against a
// recording stand-in for its control device, which checks every block and
// answers as a loaded file system would; and the fallbacks where it is
// absent or refuses.
#include "view/view_tesk.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../../../ks/host_dir_fixture.h"
#include "tbs/teskm.h"
#include "tbs/testing.h"
#include "tesk/tesk.h"
#include "tesk/testing.h"

namespace {

// One block as the device saw it, with copies of what its pointers named.
struct seen_block {
    // A shallow copy: its pointers are good only while the library's call runs, so later checks
    // read pname and info below instead.
    tesk_mcb_t mcb{};
    std::string pname;
    // The record's bytes as sent, taken before the answer writes to them. Pointers inside the
    // record are copied as pointers, not as the text they name.
    std::vector<unsigned char> info;
};

// What fake_ioctl has seen and how it is to reply. Tests set answer, run a view call, then look at
// blocks; those making several calls clear blocks in between, or count on, as with blocks[1] or
// blocks.back().
struct recorder {
    std::vector<seen_block> blocks;
    // The answer to a command: fills the record in place and gives the
    // block's status; -1 with err for a failed system call.
    std::function<int(tesk_mcb_t*, int* err)> answer;
    // How many of the coming commands fail with EINTR before one gets through. The two questions
    // the library asks for itself are answered earlier in fake_ioctl and do not use it up.
    int eintr_left = 0;
};
// fake_ioctl is a plain function with no context argument, so its state lives at file level and
// SetUp has to put it back for each test.
recorder rec;

// The directory the device names as the home of the view tags. The library keeps the answer, so a
// test that changes this after a command has run must call tbs_teskm_reset_for_test first.
std::string view_root = "/view";
// The system error of the view-tag directory's command, 0 for none.
int viewtag_dir_errno = 0;

// Stands where the ioctl system call would be. The library's own two questions are answered first
// and leave no block; then come pending interruptions, then the recording, then the test's answer.
// A failed system call is -1 with errno, whereas a refusal by the file system is a return of 0
// with the code in the block's status.
int fake_ioctl(int fd, unsigned long request, void* arg) {
    EXPECT_GE(fd, 0);
    EXPECT_EQ(request, TESK_IOCTL_REQUEST);
    auto* mcb = static_cast<tesk_mcb_t*>(arg);
    // What the library itself asks once per process.
    if (mcb->cmd == TESK_CMD_GET_VIEWTAG_DIR) {
        if (viewtag_dir_errno != 0) {
            errno = viewtag_dir_errno;
            return -1;
        }
        auto* info = static_cast<tesk_viewtag_dir_info_t*>(mcb->info);
        std::strcpy(info->dir.buf, view_root.c_str());
        return 0;
    }
    // The suffix given here is what the view-info test relies on: a tag answered as "v1@@" must
    // reach the caller as "v1".
    if (mcb->cmd == TESK_CMD_GET_VXSUFFIX) {
        auto* info = static_cast<tesk_vxsuffix_info_t*>(mcb->info);
        std::strcpy(info->suffix.buf, "@@");
        return 0;
    }
    // Checked ahead of the recording, so an interrupted attempt leaves no trace and a test counts
    // just the send that got through.
    if (rec.eintr_left > 0) {
        --rec.eintr_left;
        errno = EINTR;
        return -1;
    }
    seen_block b;
    b.mcb = *mcb;
    // Pointer words are native: the text and the record are where they say.
    if (mcb->pname.pname_len != 0) {
        EXPECT_NE(mcb->pname.pname, nullptr);
        // Copied by length, not up to a terminator, so a wrong pname_len shows up in the text a
        // test compares.
        b.pname.assign(mcb->pname.pname, mcb->pname.pname_len);
        // The size counts the terminator and the length does not: "/view/v1" is sent with length 8
        // and size 9.
        EXPECT_EQ(mcb->pname.pname_size, mcb->pname.pname_len + 1);
        EXPECT_EQ(mcb->pname.pname[mcb->pname.pname_len], '\0');
        // The block has a second pathname, which must repeat the first one: same pointer, same
        // length, same size.
        EXPECT_EQ(mcb->pname.pname2, mcb->pname.pname);
        EXPECT_EQ(mcb->pname.pname2_len, mcb->pname.pname_len);
        EXPECT_EQ(mcb->pname.pname2_size, mcb->pname.pname_size);
    }
    if (mcb->info_len != 0) {
        EXPECT_NE(mcb->info, nullptr);
        auto* p = static_cast<unsigned char*>(mcb->info);
        b.info.assign(p, p + mcb->info_len);
    } else {
        // A command without a record must say so twice, with length 0 and a null pointer.
        EXPECT_EQ(mcb->info, nullptr);
    }
    // Recorded before the answer runs, so info keeps the values sent, and commands that are then
    // refused are counted too.
    rec.blocks.push_back(b);
    int err = 0;
    // With no answer set the command succeeds and its record stays as the library sent it.
    const int status = rec.answer ? rec.answer(mcb, &err) : 0;
    // An answer of -1 must also have set err, or the library would see a failed call with errno 0.
    if (status == -1) {
        errno = err;
        return -1;
    }
    mcb->status = status;
    return 0;
}

// The snapshot-view lookup the fallbacks ask, recording its calls.
int ws_calls = 0;
// Chooses the lookup's reply: 0 is a snapshot view found, other values are handed back as its
// failure.
tbs_status_t ws_answer_status = TBS_ST_ENOENT;
// On success it writes 9 into the handle and 3 into the status kind, marks the tests look for to
// tell that the result came from here. Both pointers must then be valid; the two uuids are left
// untouched.
tbs_status_t fake_ws_lookup(const char*, int, view_fhandle_t* fh, view_vstat_t* vstat,
                            tbs_uuid_t*, tbs_uuid_t*) {
    ++ws_calls;
    if (ws_answer_status == 0) {
        fh->words[0] = 9;
        vstat->kind = 3;
    }
    return ws_answer_status;
}

// Routes the library's device calls to fake_ioctl and its snapshot-view lookups to fake_ws_lookup,
// on top of the directories the base class provides. The device counts as absent until a test
// calls with_device, which is how the fallback tests get their condition.
class ViewTesk : public ProductDirsTest {
protected:
    // The base goes first because it prepares the directories. The globals are then set back,
    // since they outlive a test, and finally the state the library holds is dropped so that it
    // asks again under the new settings.
    void SetUp() override {
        ProductDirsTest::SetUp();
        saved_ = tesk_ioctl_hook;
        tesk_ioctl_hook = fake_ioctl;
        rec = recorder{};
        ws_calls = 0;
        ws_answer_status = TBS_ST_ENOENT;
        view_root = "/view";
        viewtag_dir_errno = 0;
        view_tesk_reset_for_test();
        // Set after the reset, so nothing the reset clears can take the fake lookup away again.
        view_tesk_set_ws_lookup_for_test(fake_ws_lookup);
        tbs_teskm_reset_for_test();
    }
    // Undoes SetUp from the top down, the base last, so the hook and the held state are gone
    // before the directories are given up.
    void TearDown() override {
        tesk_ioctl_hook = saved_;
        view_tesk_reset_for_test();
        tbs_teskm_reset_for_test();
        // Setting a current view puts this variable into the environment of the process, where the
        // next test would find it.
        unsetenv("CORVANDEL_ROOT");
        ProductDirsTest::TearDown();
    }
    // An ordinary empty file is enough as the device: it gives the library something to open, and
    // the commands on it go to fake_ioctl.
    void with_device() { touch(host_ + "/cache/" + TESK_DYVWROOT_DEV); }
    template <class T>
    static T record_of(const seen_block& b) {
        // Copied out with memcpy because a byte vector need not be aligned for T. A record of the
        // wrong size fails the check, and the smaller of the two sizes bounds the copy, leaving
        // the rest of t zero.
        T t{};
        EXPECT_EQ(b.info.size(), sizeof t);
        std::memcpy(&t, b.info.data(), std::min(sizeof t, b.info.size()));
        return t;
    }
    // Keeps a null pointer, "(null)", apart from an empty text, "". It reads through the pointer
    // the library sent, so the text named there must still exist when a test calls this.
    static std::string text_of(const tesk_str_t& s) {
        return s.buf != nullptr ? std::string(s.buf, s.len) : std::string("(null)");
    }

private:
    tesk_ioctl_fn saved_ = nullptr;
};

// The two switches are separate bits: 1 for not following a link, which the lget forms add, and 2
// for the option. An lget call with option 1 therefore sends 3.
TEST_F(ViewTesk, FileHandleLookupsSendTheFollowAndOptionFlags) {
    with_device();
    struct row {
        bool nofollow;
        int option;
        std::uint32_t flags;
    } rows[] = {{true, 0, 1}, {false, 0, 0}, {true, 1, 3}, {false, 1, 2}};
    // Marks one word of the handle in place, to show that what the file system writes into the
    // record reaches the caller's fh.
    rec.answer = [](tesk_mcb_t* m, int*) {
        static_cast<view_fhandle_t*>(m->info)->words[2] = 77;
        return 0;
    };
    for (const row& r : rows) {
        rec.blocks.clear();
        view_fhandle_t fh{};
        const std::string path = "/view/v1/src/a.c";
        ASSERT_EQ(r.nofollow ? view_lget_fhandle(path.c_str(), r.option, &fh)
                             : view_get_fhandle(path.c_str(), r.option, &fh),
                  0);
        ASSERT_EQ(rec.blocks.size(), 1u);
        const seen_block& b = rec.blocks[0];
        EXPECT_EQ(b.mcb.cmd, VIEW_TESK_GET_VFH);
        EXPECT_EQ(b.mcb.flags, r.flags) << r.nofollow << " " << r.option;
        EXPECT_EQ(b.pname, path);
        EXPECT_EQ(b.mcb.info_len, sizeof(view_fhandle_t));
        // The handle is a record of fixed size shared with the file system, so padding or an added
        // field must not change its 36 bytes.
        EXPECT_EQ(sizeof(view_fhandle_t), 36u);
        EXPECT_EQ(fh.words[2], 77u);
    }
    // The extended status and the object identities send the same flags.
    for (const row& r : rows) {
        rec.blocks.clear();
        view_vstat_t v{};
        rec.answer = [](tesk_mcb_t* m, int*) {
            // The status is reached through a pointer in the record while the object identity lies
            // in the record itself; both have to arrive at the caller.
            auto* x = static_cast<view_tesk_xstat_t*>(m->info);
            x->vstat->kind = 3;
            x->oid.time_low[0] = 5;
            return 0;
        };
        tbs_oid_t oid{};
        ASSERT_EQ(r.nofollow ? view_lget_xstat("/view/v1/x", r.option, &v, &oid, nullptr, nullptr,
                                               nullptr)
                             : view_get_xstat("/view/v1/x", r.option, &v, &oid, nullptr, nullptr,
                                              nullptr),
                  0);
        ASSERT_EQ(rec.blocks.size(), 1u);
        EXPECT_EQ(rec.blocks[0].mcb.cmd, VIEW_TESK_XSTAT);
        EXPECT_EQ(rec.blocks[0].mcb.flags, r.flags);
        EXPECT_EQ(v.kind, 3);
        EXPECT_EQ(oid.time_low[0], 5);
        EXPECT_EQ(ws_calls, 0) << "a view object needs no snapshot view";
    }
}

TEST_F(ViewTesk, AnInterruptedSendIsRepeated) {
    with_device();
    // Two attempts fail with EINTR and the third is answered, so one block is recorded although
    // the device was called three times.
    rec.eintr_left = 2;
    std::int32_t id = 0;
    rec.answer = [](tesk_mcb_t* m, int*) {
        static_cast<view_tesk_tag_id_t*>(m->info)->id = 12;
        return 0;
    };
    EXPECT_EQ(view_teskm_get_tag_exportid("t", 0, &id), 0);
    EXPECT_EQ(id, 12);
    EXPECT_EQ(rec.blocks.size(), 1u);
}

TEST_F(ViewTesk, ExtendedStatusFallsBackToTheSnapshotViewOnlyWhereItMust) {
    // Without the device, with snapshot-view fallbacks forbidden.
    setenv("VELKA_NO_WS", "TRUE", 1);
    // The flags are worked out once and kept, so the variable set above takes effect only after
    // this reset.
    tbs_teskm_reset_for_test();
    // The conditions the rest of the test stands on: no view root because there is no device, and
    // no snapshot views because of the variable.
    ASSERT_NE(tbs_tesk_ws_flags() & TBS_WS_NO_VIEW_ROOT, 0u);
    ASSERT_NE(tbs_tesk_ws_flags() & TBS_WS_NO_WS, 0u);
    const std::string file = root_ + "/plain";
    touch(file, "hello");
    view_vstat_t v{};
    // 99 here and 1 in the identity below are filler; finding 0 afterwards proves the call wrote
    // both and did not just leave them.
    v.kind = 99;
    tbs_oid_t oid{};
    oid.time_low[0] = 1;
    // The pathname exists on disk, so the plain file status answers it and the lookup is not
    // consulted.
    ASSERT_EQ(view_get_xstat(file.c_str(), 0, &v, &oid, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(ws_calls, 0);
    EXPECT_EQ(v.kind, 0);
    EXPECT_EQ(v.fstat.kind, 1u);
    // The five bytes of "hello".
    EXPECT_EQ(v.fstat.size, 5);
    EXPECT_EQ(oid.time_low[0], 0) << "null oids";
    // Not on disk: the snapshot view is still asked, and its 1052 stands.
    EXPECT_EQ(view_get_xstat((root_ + "/none").c_str(), 0, &v, nullptr, nullptr, nullptr, nullptr),
              TBS_ST_ENOENT);
    EXPECT_EQ(ws_calls, 1);
    // Another refusal leaves the file status's own failure.
    ws_answer_status = TBS_ST_NOT_OBJECT;
    EXPECT_EQ(view_get_xstat((root_ + "/none").c_str(), 0, &v, nullptr, nullptr, nullptr, nullptr),
              TBS_ST_ENOENT);
    EXPECT_EQ(ws_calls, 2);
    // A snapshot-view answer replaces the failure.
    ws_answer_status = 0;
    EXPECT_EQ(view_get_xstat((root_ + "/none").c_str(), 0, &v, nullptr, nullptr, nullptr, nullptr),
              0);
    // 3 is the mark fake_ws_lookup leaves, so the status came from the snapshot view and not from
    // the disk.
    EXPECT_EQ(v.kind, 3);
    // No device at all: no block was ever sent.
    EXPECT_TRUE(rec.blocks.empty());
}

TEST_F(ViewTesk, ExtendedStatusOfAPathnameInNoViewIs1003) {
    with_device();
    ws_answer_status = TBS_ST_NOT_OBJECT;  // in no workspace either
    rec.answer = [](tesk_mcb_t* m, int*) {
        // The command itself succeeds here; it is this flag in the record, not the status, that
        // says the pathname lies in no view.
        static_cast<view_tesk_xstat_t*>(m->info)->flags = VIEW_TESK_XSTAT_NOT_VIEW;
        return 0;
    };
    view_vstat_t v{};
    EXPECT_EQ(view_get_xstat("/tmp", 0, &v, nullptr, nullptr, nullptr, nullptr),
              TBS_ST_NOT_OBJECT);
    // The file system refused, so the snapshot view was asked.
    EXPECT_EQ(ws_calls, 1);
    rec.answer = [](tesk_mcb_t*, int* err) {
        *err = ENOTTY;
        return -1;
    };
    // The snapshot view still says it is no object of its own, and that does not replace the
    // device's failure: ENOTTY comes out as 1011.
    EXPECT_EQ(view_get_xstat("/tmp", 0, &v, nullptr, nullptr, nullptr, nullptr), 1011);
    // A 1052 of the snapshot view is the result.
    ws_answer_status = TBS_ST_ENOENT;
    // The device still fails with ENOTTY, so the change from 1011 comes from the lookup's answer
    // alone.
    EXPECT_EQ(view_get_xstat("/tmp", 0, &v, nullptr, nullptr, nullptr, nullptr), TBS_ST_ENOENT);
}

TEST_F(ViewTesk, InvalidationsCarryTheirSelectorAndKindAndTheViewRoot) {
    with_device();
    tbs_uuid_t qib{};
    // The two identities get different marks, 0x11 and 0x22, so that one sent in the other's place
    // would be noticed.
    qib.time_low[0] = 0x11;
    tbs_oid_t obj{};
    obj.time_low[0] = 0x22;
    // One call with the record it should produce. The three has_ columns say which parts are
    // filled; a part the call does not take must go out as zeros or as an empty name.
    struct row {
        const char* what;
        std::function<tbs_status_t(int*)> call;
        std::uint32_t selector, kind;
        bool has_qib, has_oid, has_name;
    };
    // The numbers after each call are selector and kind. In the view_inval_obj rows the kind
    // follows from the meta-type: 14 and 27 give 5, 124 and 130 give 7, 126 and 131 give 6, and 5
    // gives 2.
    const std::vector<row> rows = {
        {"name oid", [&](int* f) { return view_inval_name_oid("v1", &qib, &obj, "a.c", f); }, 1, 1,
         true, true, true},
        {"name", [&](int* f) { return view_inval_name("v1", &qib, &obj, "a.c", f); }, 2, 1, true,
         true, true},
        {"view", [&](int* f) { return view_inval_view("v1", f); }, 2, 3, false, false, false},
        {"qib", [&](int* f) { return view_teskm_inval_qib("v1", &qib, f); }, 2, 4, true, false,
         false},
        {"obj oid", [&](int* f) { return view_teskm_inval_obj_oid("v1", &qib, &obj, f); }, 1, 2,
         true, true, false},
        {"obj 14", [&](int* f) { return view_inval_obj("v1", &qib, &obj, 14, f); }, 2, 5, true,
         true, false},
        {"obj 27", [&](int* f) { return view_inval_obj("v1", &qib, &obj, 27, f); }, 2, 5, true,
         true, false},
        {"obj 124", [&](int* f) { return view_inval_obj("v1", &qib, &obj, 124, f); }, 2, 7, true,
         true, false},
        {"obj 130", [&](int* f) { return view_inval_obj("v1", &qib, &obj, 130, f); }, 2, 7, true,
         true, false},
        {"obj 126", [&](int* f) { return view_inval_obj("v1", &qib, &obj, 126, f); }, 2, 6, true,
         true, false},
        {"obj 131", [&](int* f) { return view_inval_obj("v1", &qib, &obj, 131, f); }, 2, 6, true,
         true, false},
        {"obj 5", [&](int* f) { return view_inval_obj("v1", &qib, &obj, 5, f); }, 2, 2, true, true,
         false},
    };
    for (const row& r : rows) {
        rec.blocks.clear();
        // Starts at 7 so that the 0 checked below must have been written by the call.
        int flag = 7;
        ASSERT_EQ(r.call(&flag), 0) << r.what;
        EXPECT_EQ(flag, 0) << r.what;
        ASSERT_EQ(rec.blocks.size(), 1u) << r.what;
        const seen_block& b = rec.blocks[0];
        EXPECT_EQ(b.mcb.cmd, VIEW_TESK_IOINVAL);
        // The tag alone is passed in; the library puts the view root in front of it, "/view" and
        // "v1" making "/view/v1".
        EXPECT_EQ(b.pname, "/view/v1") << r.what;
        const auto inval = record_of<view_tesk_inval_t>(b);
        EXPECT_EQ(inval.selector, r.selector) << r.what;
        EXPECT_EQ(inval.kind, r.kind) << r.what;
        EXPECT_EQ(inval.qib.time_low[0], r.has_qib ? 0x11 : 0) << r.what;
        EXPECT_EQ(inval.oid.time_low[0], r.has_oid ? 0x22 : 0) << r.what;
        // 3 is the length of "a.c" without its terminator.
        EXPECT_EQ(inval.name.len, r.has_name ? 3u : 0u) << r.what;
    }
    // What the view server is told instead, by meta-type.
    struct kinds {
        std::int32_t mtype;
        std::uint32_t tesk;
        std::int32_t server;
    } table[] = {{126, 6, 5}, {131, 6, 5}, {124, 7, 6}, {130, 7, 6},
                 {14, 5, 3},  {27, 5, 3},  {5, 2, 3},   {2, 2, 3}};
    // The two numberings differ and must not be mixed up: for meta-type 126 the file system gets 6
    // and the server 5, for 14 it is 5 and 3, and for 5 it is 2 and 3.
    for (const kinds& k : table) {
        EXPECT_EQ(view_tesk_obj_inval_kind(k.mtype), k.tesk) << k.mtype;
        EXPECT_EQ(view_tesk_obj_server_kind(k.mtype), k.server) << k.mtype;
    }
}

TEST_F(ViewTesk, ARefusedInvalidationFallsBackUnlessFallbacksAreForbidden) {
    with_device();
    rec.answer = [](tesk_mcb_t*, int*) { return TBS_ST_INCOMPATIBLE; };
    // No view server can be reached for the tag (no registry): the file
    // system's failure is the result.
    int flag = 5;
    EXPECT_EQ(view_inval_view("nosuchtag", &flag), TBS_ST_INCOMPATIBLE);
    // The flag is cleared from 5 on the failing path too, so callers do not read an old value
    // after a refusal.
    EXPECT_EQ(flag, 0);
    setenv("VELKA_NO_WS", "TRUE", 1);
    // Needed for the variable to be read again; without it the second call would run under the
    // flags kept from the first.
    tbs_teskm_reset_for_test();
    EXPECT_EQ(view_inval_view("nosuchtag", &flag), TBS_ST_INCOMPATIBLE);
}

TEST_F(ViewTesk, ExportIdsAndTagCommands) {
    with_device();
    // The file system leaves the id at -1: the tag has none.
    rec.answer = [](tesk_mcb_t*, int*) { return 0; };
    std::int32_t id = 5;
    // Success with the id still -1 counts as not found, and the caller's own variable keeps its 5.
    EXPECT_EQ(view_teskm_get_tag_exportid("v1", 0, &id), TBS_ST_NOT_FOUND);
    EXPECT_EQ(id, 5);
    ASSERT_EQ(rec.blocks.size(), 1u);
    auto sent = record_of<view_tesk_tag_id_t>(rec.blocks[0]);
    // The library puts -1 in before sending; that is what lets it tell an id given by the file
    // system from none given.
    EXPECT_EQ(sent.id, -1);
    EXPECT_EQ(rec.blocks[0].mcb.cmd, VIEW_TESK_GET_VIEWTAG_EXPORT);
    EXPECT_EQ(rec.blocks[0].mcb.flags, 0u);
    // No such tag: 1052 becomes 1002 for every tag command.
    rec.answer = [](tesk_mcb_t*, int*) { return TBS_ST_ENOENT; };
    // The option argument is 1 this time, so the flag has to be in the block even though the
    // command is refused.
    EXPECT_EQ(view_teskm_get_tag_exportid("v1", 1, &id), TBS_ST_NOT_FOUND);
    EXPECT_EQ(rec.blocks.back().mcb.flags, VIEW_TESK_OPTION);
    EXPECT_EQ(view_teskm_unregister_tag("v1", 0), TBS_ST_NOT_FOUND);
    EXPECT_EQ(view_teskm_unregister_alltags(), TBS_ST_NOT_FOUND);
    EXPECT_EQ(view_teskm_export_tag("v1", 3, 0), TBS_ST_NOT_FOUND);
    EXPECT_EQ(view_teskm_unexport_tag("v1", 0), TBS_ST_NOT_FOUND);
    rec.answer = [](tesk_mcb_t*, int*) { return 0; };
    rec.blocks.clear();
    EXPECT_EQ(view_teskm_export_tag("v1", 3, 1), 0);
    // Read from block 0 because the blocks were cleared before the export: the id 3 and the tag
    // "v1", of length 2, travel together in one record.
    sent = record_of<view_tesk_tag_id_t>(rec.blocks[0]);
    EXPECT_EQ(rec.blocks[0].mcb.cmd, VIEW_TESK_EXPORTVIEWTAG);
    EXPECT_EQ(rec.blocks[0].mcb.flags, VIEW_TESK_OPTION);
    EXPECT_EQ(sent.id, 3);
    EXPECT_EQ(sent.tag.len, 2u);
    EXPECT_EQ(view_teskm_unregister_alltags(), 0);
    EXPECT_EQ(rec.blocks.back().mcb.cmd, VIEW_TESK_RMALLVIEWTAGS);
    // Removing all tags names none, so no record goes with it.
    EXPECT_EQ(rec.blocks.back().mcb.info_len, 0u);
}

TEST_F(ViewTesk, CacheStatesReadAndWriteTheEnableWord) {
    with_device();
    // Together 0x431. In the states read from it 1 means on and 2 means off; 0x400 belongs to none
    // of the six and has to survive each write.
    std::uint32_t word = 0x1 | 0x20 | 0x10 | 0x400;  // and a bit the states do not name
    // Acts as a small store: a read hands out word and a write replaces it, so the test can check
    // what is left after a change.
    rec.answer = [&word](tesk_mcb_t* m, int*) {
        auto* w = static_cast<std::uint32_t*>(m->info);
        if (m->cmd == VIEW_TESK_GET_CACHE_ENB) *w = word;
        if (m->cmd == VIEW_TESK_SET_CACHE_ENB) word = *w;
        return 0;
    };
    std::uint32_t states[6] = {};
    ASSERT_EQ(view_teskm_get_cache_states(states), 0);
    const std::uint32_t want[6] = {1, 2, 1, 2, 1, 2};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(states[i], want[i]) << i;
    // All states 0: the word goes back unchanged.
    const std::uint32_t none[6] = {};
    rec.blocks.clear();
    ASSERT_EQ(view_teskm_set_cache_states(none), 0);
    // Setting is a read followed by a write, since bits that are not to change have to be known
    // first. The write is therefore block 1.
    ASSERT_EQ(rec.blocks.size(), 2u);
    EXPECT_EQ(rec.blocks[1].mcb.cmd, VIEW_TESK_SET_CACHE_ENB);
    EXPECT_EQ(record_of<std::uint32_t>(rec.blocks[1]), 0x1u | 0x20 | 0x10 | 0x400);
    // On, off and other values.
    const std::uint32_t change[6] = {2, 1, 0, 1, 7, 2};
    ASSERT_EQ(view_teskm_set_cache_states(change), 0);
    EXPECT_EQ(word, 0x80u | 0x20 | 0x2 | 0x10 | 0x400);
}

TEST_F(ViewTesk, CacheStatesWithoutTheirWordsAreRefusedAndSendNothing) {
    with_device();
    // The null pointer is turned down before a block is built, although the device is there and
    // would have answered.
    EXPECT_EQ(view_teskm_get_cache_states(nullptr), TBS_ST_EINVAL);
    EXPECT_EQ(view_teskm_set_cache_states(nullptr), TBS_ST_EINVAL);
    EXPECT_TRUE(rec.blocks.empty());
}

TEST_F(ViewTesk, StatisticsAndCacheSizes) {
    with_device();
    std::vector<std::uint32_t> cmds;
    rec.answer = [](tesk_mcb_t*, int*) { return 0; };
    view_tesk_stats_t stats{};
    view_tesk_cache_usage_t usage{};
    ASSERT_EQ(view_teskm_get_statistics(1, &stats, &usage), 0);
    for (const auto& b : rec.blocks) cmds.push_back(b.mcb.cmd);
    // One statistics call is three commands, sent in this order, as both output records were asked
    // for with option 1.
    EXPECT_EQ(cmds, (std::vector<std::uint32_t>{31, 45, 46}));
    EXPECT_EQ(rec.blocks[0].mcb.info_len, 192u);
    EXPECT_EQ(rec.blocks[2].mcb.info_len, 128u);
    rec.blocks.clear();
    view_tesk_cache_sizes_t sizes{};
    // With this bit in word 1 the new sizes are preceded by a flush, whose one-word record is 2.
    // With 0x1, tried further down, the sizes go out alone.
    sizes.words[1] = 0x4;
    ASSERT_EQ(view_teskm_set_cache_sizes(&sizes), 0);
    ASSERT_EQ(rec.blocks.size(), 2u);
    EXPECT_EQ(rec.blocks[0].mcb.cmd, VIEW_TESK_FLUSH_CACHE);
    EXPECT_EQ(record_of<std::uint32_t>(rec.blocks[0]), 2u);
    EXPECT_EQ(rec.blocks[1].mcb.cmd, VIEW_TESK_SET_CACHE_SIZES);
    rec.blocks.clear();
    sizes.words[1] = 0x1;
    ASSERT_EQ(view_teskm_set_cache_sizes(&sizes), 0);
    EXPECT_EQ(rec.blocks.size(), 1u) << "no flush without bits 1-3";
    rec.blocks.clear();
    view_tesk_cache_sizes_t d{};
    // Filler from the caller, which must not reach the file system: the record is sent with 7 in
    // word 0, 0 in word 1 and all bits set in word 18.
    d.words[1] = 9;
    ASSERT_EQ(view_teskm_get_cache_defaults(&d), 0);
    const auto sent = record_of<view_tesk_cache_sizes_t>(rec.blocks[0]);
    EXPECT_EQ(rec.blocks[0].mcb.cmd, 60u);
    EXPECT_EQ(sent.words[0], 7u);
    EXPECT_EQ(sent.words[1], 0u);
    EXPECT_EQ(sent.words[18], 0xFFFFFFFFu);
}

TEST_F(ViewTesk, TheCurrentViewIsSetWithTheWorkingDirectoryKept) {
    with_device();
    const std::string dir = root_ + "/work";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    // Kept so that the test can return at its end; the working directory belongs to the whole
    // process, not to this test.
    char before[1024];
    ASSERT_NE(::getcwd(before, sizeof before), nullptr);
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    rec.answer = [](tesk_mcb_t*, int*) { return 0; };
    // The library has to come back to where the process stood after setting the view, which the
    // comparison with dir below checks.
    EXPECT_EQ(view_set_current_view_chdir("v1"), 0);
    ASSERT_EQ(rec.blocks.size(), 1u);
    EXPECT_EQ(rec.blocks[0].mcb.cmd, VIEW_TESK_SETPROCVIEW);
    EXPECT_EQ(text_of(record_of<tesk_str_t>(rec.blocks[0])), "v1");
    char now[1024];
    ASSERT_NE(::getcwd(now, sizeof now), nullptr);
    // getcwd gives a path with links resolved, so this holds as long as root_ contains no symbolic
    // link.
    EXPECT_EQ(std::string(now), dir);
    ASSERT_NE(std::getenv("CORVANDEL_ROOT"), nullptr);
    EXPECT_STREQ(std::getenv("CORVANDEL_ROOT"), "/view/v1");
    // No view: an empty tag, and the variable goes.
    EXPECT_EQ(view_set_current_view_chdir(nullptr), 0);
    // The tag must be empty, not null: text_of would give "(null)" for a missing pointer. The
    // blocks were not cleared, so this second command is block 1.
    EXPECT_EQ(text_of(record_of<tesk_str_t>(rec.blocks[1])), "");
    EXPECT_EQ(std::getenv("CORVANDEL_ROOT"), nullptr);
    // A tag the file system does not know: 1002, and nothing changes.
    rec.answer = [](tesk_mcb_t*, int*) { return TBS_ST_ENOENT; };
    EXPECT_EQ(view_set_current_view_chdir("v2"), TBS_ST_NOT_FOUND);
    EXPECT_EQ(std::getenv("CORVANDEL_ROOT"), nullptr);
    // The view of the process.
    rec.answer = [](tesk_mcb_t* m, int*) {
        auto* info = static_cast<view_tesk_view_info_t*>(m->info);
        // The caller gave no buffer for the host, and the file system has to see that as a null
        // pointer.
        EXPECT_EQ(info->host.buf, nullptr);
        std::strcpy(info->tag.buf, "v1");
        info->uuid.time_low[0] = 0x44;
        return 0;
    };
    char tag[64] = "";
    tbs_uuid_t u{};
    EXPECT_EQ(view_current_view_info(tag, sizeof tag, nullptr, 0, nullptr, 0, nullptr, 0, &u), 0);
    EXPECT_STREQ(tag, "v1");
    EXPECT_EQ(u.time_low[0], 0x44);
    EXPECT_EQ(rec.blocks.back().mcb.cmd, VIEW_TESK_GET_PROCVIEWINFO);
    // The question is about the process, so no pathname goes with it.
    EXPECT_EQ(rec.blocks.back().mcb.pname.pname_len, 0u);
    rec.answer = [](tesk_mcb_t*, int*) { return TBS_ST_ENOENT; };
    // Here the file system's 1052 means the process has no view and becomes 1003, unlike the tag
    // commands, which turn it into 1002.
    EXPECT_EQ(view_current_view_info(tag, sizeof tag, nullptr, 0, nullptr, 0, nullptr, 0, &u),
              TBS_ST_NOT_OBJECT);
    // Leaves the work directory before TearDown, so that later tests do not start in a directory
    // belonging to this one.
    ASSERT_EQ(::chdir(before), 0);
}

TEST_F(ViewTesk, AViewRootThatCannotBeFoundFailsTheCurrentViewAndKeepsTheWorkingDirectory) {
    // The device does not name its view-tag directory.
    with_device();
    // The library's question for the view root now fails with EIO, before a command for the tag
    // can be sent.
    viewtag_dir_errno = EIO;
    const std::string dir = root_ + "/work";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    char before[1024];
    ASSERT_NE(::getcwd(before, sizeof before), nullptr);
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(view_set_current_view_chdir("v1"), TBS_ST_ERROR);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("Couldn't set view tag v1: "), std::string::npos) << said;
    EXPECT_EQ(std::getenv("CORVANDEL_ROOT"), nullptr);
    char now[1024];
    ASSERT_NE(::getcwd(now, sizeof now), nullptr);
    EXPECT_EQ(std::string(now), dir);
    // fake_ioctl does not record the question for the view root, so an empty list means the view
    // was not set at all.
    EXPECT_TRUE(rec.blocks.empty());
    ASSERT_EQ(::chdir(before), 0);
}

TEST_F(ViewTesk, ViewInfoStripsTheSuffixAndTheRepositoryFormAddsTheViewRoot) {
    with_device();
    // Two commands are told apart: the view of a pathname comes with the suffix, the view of the
    // process without it.
    rec.answer = [](tesk_mcb_t* m, int*) {
        auto* info = static_cast<view_tesk_view_info_t*>(m->info);
        if (m->cmd == VIEW_TESK_GET_VIEWINFO) std::strcpy(info->tag.buf, "v1@@");
        if (m->cmd == VIEW_TESK_GET_PROCVIEWINFO) std::strcpy(info->tag.buf, "cur");
        return 0;
    };
    char tag[64] = "";
    // Starts at 9, so the 0 below shows the call wrote it when the file system, not the snapshot
    // view, gave the answer.
    int ws = 9;
    EXPECT_EQ(view_get_view_info_ws("/view/v1/x", 1, tag, sizeof tag, nullptr, 0, nullptr, 0,
                                    nullptr, 0, nullptr, &ws),
              0);
    EXPECT_STREQ(tag, "v1");
    EXPECT_EQ(ws, 0);
    EXPECT_EQ(rec.blocks.back().mcb.flags, VIEW_TESK_OPTION);
    char out[1024];
    // An absolute pathname gets the view root and the process's tag in front: "/view", "cur" and
    // the given text. Its "@@" part is not taken for a tag suffix.
    EXPECT_EQ(view_get_vwextpn_from_qibextpn("/qibs/small/a.c@@/main/1", out), 0);
    EXPECT_STREQ(out, "/view/cur/qibs/small/a.c@@/main/1");
    // A relative pathname comes back as it is, since the view root can stand only before an
    // absolute one.
    EXPECT_EQ(view_get_vwextpn_from_qibextpn("rel/a.c", out), 0);
    EXPECT_STREQ(out, "rel/a.c");
    rec.answer = [](tesk_mcb_t*, int*) { return TBS_ST_ENOENT; };
    // Without a view for the process the pathname is also returned unchanged, and that counts as
    // success.
    EXPECT_EQ(view_get_vwextpn_from_qibextpn("/a", out), 0);
    EXPECT_STREQ(out, "/a");
}

TEST_F(ViewTesk, ViewTextsTheFileSystemFillsToTheBrimComeBackTerminated) {
    with_device();
    // Every byte of every buffer written, no terminator left.
    rec.answer = [](tesk_mcb_t* m, int*) {
        auto* info = static_cast<view_tesk_view_info_t*>(m->info);
        for (tesk_str_t* s : {&info->tag, &info->global_path, &info->host, &info->local_path})
            if (s->buf != nullptr) std::memset(s->buf, 'x', s->size);
        return 0;
    };
    // Four different sizes, so an exchange of two buffers or their lengths would show. The longest
    // texts that fit are 7, 8, 9 and 10 characters.
    char tag[8], gpath[9], host[10], lpath[11];
    for (bool current : {false, true}) {
        SCOPED_TRACE(current ? "the process's view" : "the view of a pathname");
        const tbs_status_t st =
            current ? view_current_view_info(tag, sizeof tag, gpath, sizeof gpath, host,
                                             sizeof host, lpath, sizeof lpath, nullptr)
                    : view_get_view_info("/view/v1/x", 0, tag, sizeof tag, gpath, sizeof gpath,
                                         host, sizeof host, lpath, sizeof lpath, nullptr);
        ASSERT_EQ(st, 0);
        // strnlen stops at the end of the buffer, so a missing terminator gives 8 and a failed
        // check, not a read past the array.
        EXPECT_EQ(std::string(tag, strnlen(tag, sizeof tag)), std::string(7, 'x'));
        EXPECT_EQ(strnlen(gpath, sizeof gpath), 8u);
        EXPECT_EQ(strnlen(host, sizeof host), 9u);
        EXPECT_EQ(strnlen(lpath, sizeof lpath), 10u);
    }
}

TEST_F(ViewTesk, TagRegistrationOffersAnIpv4AddressMappedFirst) {
    with_device();
    // The list is an array of slots of fixed size, whatever the family, so the second address
    // starts one whole slot in.
    unsigned char addrs[2 * VIEW_TESK_SOCKADDR_SIZE] = {};
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(4321);
    in.sin_addr.s_addr = htonl(0x7f000001);
    std::memcpy(addrs, &in, sizeof in);
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    six.sin6_port = htons(99);
    std::memcpy(addrs + VIEW_TESK_SOCKADDR_SIZE, &six, sizeof six);
    // The file system takes only the address itself.
    rec.answer = [](tesk_mcb_t* m, int*) {
        // The address field is plain bytes, so the family is copied out. Refusing all but AF_INET
        // turns down the mapped form and forces the library on to the plain one.
        auto* r = static_cast<view_tesk_mkviewtag_t*>(m->info);
        sa_family_t f = 0;
        std::memcpy(&f, r->addr, sizeof f);
        return f == AF_INET ? 0 : TBS_ST_EINVAL;
    };
    tbs_uuid_t u{};
    u.time_low[0] = 3;
    ASSERT_EQ(view_teskm_register_tag("v1", "/stg/v1", "hosta", "/h/v1", &u, 2, addrs, 1), 0);
    // Mapped form refused, plain form taken: the first success ends the list, so the IPv6 address
    // in the second slot is not offered.
    ASSERT_EQ(rec.blocks.size(), 2u);
    const auto first = record_of<view_tesk_mkviewtag_t>(rec.blocks[0]);
    sockaddr_in6 mapped{};
    std::memcpy(&mapped, first.addr, sizeof mapped);
    EXPECT_EQ(mapped.sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(mapped.sin6_port), 4321);
    // The IPv4 address in its IPv6-mapped form: ten zero bytes, two of 0xff, then 0x7f000001 in
    // network order. The port is carried over too.
    const unsigned char want[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    EXPECT_EQ(std::memcmp(mapped.sin6_addr.s6_addr, want, 16), 0);
    EXPECT_EQ(rec.blocks[0].mcb.cmd, VIEW_TESK_MKVIEWTAG);
    EXPECT_EQ(rec.blocks[0].mcb.flags, VIEW_TESK_OPTION);
    EXPECT_EQ(first.flag & 0x80, 0);
    EXPECT_EQ(first.uuid.time_low[0], 3);
    EXPECT_EQ(text_of(first.global_path2), "/stg/v1");
    const auto second = record_of<view_tesk_mkviewtag_t>(rec.blocks[1]);
    sockaddr_in plain{};
    std::memcpy(&plain, second.addr, sizeof plain);
    EXPECT_EQ(plain.sin_family, AF_INET);
    EXPECT_EQ(ntohs(plain.sin_port), 4321);
    // Every address refused: the last failure; the extended form is 62.
    rec.blocks.clear();
    rec.answer = [](tesk_mcb_t*, int*) { return TBS_ST_EACCES; };
    EXPECT_EQ(view_teskm_register_tag_ex("v1", "/g", "h", "/hp", "/x", &u, 2, addrs, 0),
              TBS_ST_EACCES);
    // Two tries for the IPv4 address, mapped and plain, and one for the IPv6 address.
    ASSERT_EQ(rec.blocks.size(), 3u);
    EXPECT_EQ(rec.blocks[0].mcb.cmd, VIEW_TESK_MKVIEWTAG_EXT);
    EXPECT_EQ(text_of(record_of<view_tesk_mkviewtag_ext_t>(rec.blocks[0]).extra_path), "/x");
    // An address of another family cannot be copied; no list sends nothing.
    unsigned char bad[VIEW_TESK_SOCKADDR_SIZE] = {};
    EXPECT_EQ(view_teskm_register_tag("v1", "/g", "h", "/hp", &u, 1, bad, 0), TBS_ST_ERROR);
    rec.blocks.clear();
    // The count decides, not the pointer: addrs is valid here, yet 0 addresses is an invalid
    // argument.
    EXPECT_EQ(view_teskm_register_tag("v1", "/g", "h", "/hp", &u, 0, addrs, 0), TBS_ST_EINVAL);
    EXPECT_TRUE(rec.blocks.empty());
}

TEST_F(ViewTesk, WithoutTheDeviceTheViewRootDoesNotOpen) {
    tbs_teskm_reset_for_test();
    EXPECT_NE(tbs_tesk_ws_flags() & TBS_WS_NO_VIEW_ROOT, 0u);
    tesk_mcb_t mcb{};
    mcb.cmd = VIEW_TESK_ZERO_STATS;
    // The command has nowhere to go, so the result is 1003 with no system call made.
    EXPECT_EQ(view_teskm_ioctl(&mcb), TBS_ST_NOT_OBJECT);
    char tag[64];
    tbs_uuid_t u{};
    EXPECT_EQ(view_current_view_info(tag, sizeof tag, nullptr, 0, nullptr, 0, nullptr, 0, &u),
              TBS_ST_NOT_OBJECT);
    // The file handle asks the snapshot view, whose empty handle is 1003.
    view_fhandle_t fh{};
    ws_answer_status = 0;
    // With no device the handle comes from fake_ws_lookup, shown by its mark 9. When that finds
    // nothing, as further down, its own status is the result.
    EXPECT_EQ(view_get_fhandle("/x", 0, &fh), 0);
    EXPECT_EQ(fh.words[0], 9u);
    ws_answer_status = TBS_ST_ENOENT;
    EXPECT_EQ(view_get_fhandle("/x", 0, &fh), TBS_ST_ENOENT);
    EXPECT_TRUE(rec.blocks.empty());
}

TEST_F(ViewTesk, ObjectCommandsSendTheirRecordsAndFlags) {
    with_device();
    rec.answer = [](tesk_mcb_t*, int*) { return 0; };
    // One call with the command, flags and words it should send; words lists the whole record in
    // units of four bytes.
    struct row {
        const char* what;
        std::function<tbs_status_t()> call;
        std::uint32_t cmd, flags;
        std::vector<std::uint32_t> words;
    };
    // Option 1 adds flag 2, but option 2 adds nothing, so a nonzero option is not enough. The
    // audited command has flag 1 of its own, which makes 3 with the option.
    const std::vector<row> rows = {
        {"mtype", [] { return view_teskm_change_mtype("/view/v1/a", 7, 0); }, 12, 0, {7}},
        {"mtype option", [] { return view_teskm_change_mtype("/view/v1/a", 7, 1); }, 12, 2, {7}},
        {"mtype option 2", [] { return view_teskm_change_mtype("/view/v1/a", 7, 2); }, 12, 0, {7}},
        {"audited", [] { return view_teskm_set_audited_obj("/view/v1/a", 0); }, 35, 1,
         {2, 0x80000000u}},
        {"audited option", [] { return view_teskm_set_audited_obj("/view/v1/a", 1); }, 35, 3,
         {2, 0x80000000u}},
    };
    for (const row& r : rows) {
        rec.blocks.clear();
        ASSERT_EQ(r.call(), 0) << r.what;
        ASSERT_EQ(rec.blocks.size(), 1u) << r.what;
        const seen_block& b = rec.blocks[0];
        EXPECT_EQ(b.mcb.cmd, r.cmd) << r.what;
        EXPECT_EQ(b.mcb.flags, r.flags) << r.what;
        EXPECT_EQ(b.pname, "/view/v1/a") << r.what;
        // The exact size is checked first, so the loop below cannot run past the record and an
        // extra word is noticed.
        ASSERT_EQ(b.info.size(), r.words.size() * 4) << r.what;
        for (std::size_t i = 0; i < r.words.size(); ++i) {
            std::uint32_t w = 0;
            std::memcpy(&w, b.info.data() + 4 * i, 4);
            EXPECT_EQ(w, r.words[i]) << r.what << " word " << i;
        }
    }
    // A view's statistics carry its tag.
    rec.blocks.clear();
    view_tesk_view_stats_t vs{};
    ASSERT_EQ(view_tesk_get_view_statistics("v1", &vs), 0);
    EXPECT_EQ(rec.blocks[0].mcb.cmd, 50u);
    EXPECT_EQ(text_of(record_of<view_tesk_view_stats_t>(rec.blocks[0]).tag), "v1");
    // The repository-extended form converts first: the view of the process
    // then the command on the view-extended pathname.
    rec.blocks.clear();
    rec.answer = [](tesk_mcb_t* m, int*) {
        if (m->cmd == VIEW_TESK_GET_PROCVIEWINFO)
            std::strcpy(static_cast<view_tesk_view_info_t*>(m->info)->tag.buf, "cur");
        return 0;
    };
    ASSERT_EQ(view_teskm_change_mtype_qibextpn("/q/a.c", 4, 0), 0);
    // Block 0 asks for the process's view, and its tag "cur" goes into the pathname of block 1.
    ASSERT_EQ(rec.blocks.size(), 2u);
    EXPECT_EQ(rec.blocks[1].pname, "/view/cur/q/a.c");
}

// A callback for the scan: data is the vector to fill. 0 lets the scan go on; the second path
// answers 42, a value no directory read would give, to stop it.
int collect(const char* path, void* data) {
    auto* seen = static_cast<std::vector<std::string>*>(data);
    seen->push_back(path);
    return seen->size() == 2 ? 42 : 0;
}

TEST_F(ViewTesk, TheRegisteredViewsAreTheDirectoriesUnderTheViewRoot) {
    with_device();
    // The trailing slash is deliberate: the paths handed to the callback must still have a single
    // slash, which the search for "//" checks.
    view_root = root_ + "/vroot/";
    for (const char* d : {"/vroot", "/vroot/a", "/vroot/b", "/vroot/c"})
        ASSERT_EQ(::mkdir((root_ + d).c_str(), 0755), 0);
    // A plain file next to the tags, which the scan has to pass over.
    touch(root_ + "/vroot/file");
    std::vector<std::string> seen;
    // The walk stops at the first nonzero answer, which is the result.
    EXPECT_EQ(view_tesk_scan_registered_views(collect, &seen), 42);
    ASSERT_EQ(seen.size(), 2u);
    // A directory is read in no fixed order, so which two of a, b and c were seen is left open and
    // just the form of the paths is checked.
    for (const std::string& p : seen) {
        EXPECT_EQ(p.rfind(root_ + "/vroot/", 0), 0u) << p;
        EXPECT_EQ(p.find("//"), std::string::npos) << p;
        EXPECT_NE(p, root_ + "/vroot/file");
    }
    // A view root that cannot be read: its error.
    tbs_teskm_reset_for_test();
    view_root = root_ + "/missing";
    seen.clear();
    EXPECT_EQ(view_tesk_scan_registered_views(collect, &seen), TBS_ST_ENOENT);
    EXPECT_TRUE(seen.empty());
}

}  // namespace
// A read of the view root that fails part way is its error, not the end of
// the views.
struct dirent* failing_readdir(DIR* dir) {
    // Counts across calls and tests, so a test must first call this with a null pointer, which
    // sets it to 0 and reads nothing.
    static int calls = 0;
    if (dir == nullptr) return calls = 0, nullptr;
    // The first two reads are real and the third fails. readdir returns null at the end of a
    // directory too, so errno is all that tells the two apart.
    if (++calls > 2) return errno = EIO, nullptr;
    return ::readdir(dir);
}

TEST_F(ViewTesk, AReadOfTheViewRootThatFailsMidScanIsItsError) {
    with_device();
    view_root = root_ + "/vroot";
    // Four tags, so entries are still unread when the third read fails, and the failure cannot be
    // mistaken for the end.
    for (const char* d : {"/vroot", "/vroot/a", "/vroot/b", "/vroot/c", "/vroot/d"})
        ASSERT_EQ(::mkdir((root_ + d).c_str(), 0755), 0);
    failing_readdir(nullptr);
    view_tesk_set_readdir_hook_for_test(failing_readdir);
    std::vector<std::string> seen;
    const tbs_status_t st =
        view_tesk_scan_registered_views([](const char*, void*) { return 0; }, &seen);
    // Passing null brings the system's own read back, for the scan below and for later tests.
    view_tesk_set_readdir_hook_for_test(nullptr);
    EXPECT_EQ(st, tbs_errno2status(EIO));
    EXPECT_NE(st, 0);
    // The whole folder again with the system's read.
    EXPECT_EQ(view_tesk_scan_registered_views(collect, &seen), 42);
}

