// The update log against lines written by hand: the header's padded
// keywords, quoted names, the object and unload lines, errors joined by "|",
// the preview and append forms, the observer it passes notifications on to,
// and a log that cannot be written (on /dev/full) warned about once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ks/imsg.h"
#include "tbs/status.h"
#include "tbs/uuid.h"
#include "view/ws_log.h"
#include "view/ws_obs.h"
#include "ws_test_util.h"

namespace {

// 4a1f03c2.7b1e11d4.8c21.00:01:80:6b:2e:9f and ...:a0 in the dotted form.
constexpr const char* kOldId = "4a1f03c2.7b1e11d4.8c21.00:01:80:6b:2e:9f";
// Differs from kOldId in the last byte alone, so a line that shows the wrong one of an object's
// two versions cannot pass.
constexpr const char* kNewId = "4a1f03c2.7b1e11d4.8c21.00:01:80:6b:2e:a0";

// The bytes stand in the order the dotted text shows them. Only the last one varies, so oid(0x9f)
// prints as kOldId and oid(0xa0) as kNewId.
tbs_oid_t oid(std::uint8_t last) {
    const std::uint8_t b[16] = {0x4a, 0x1f, 0x03, 0xc2, 0x7b, 0x1e, 0x11, 0xd4,
                                0x8c, 0x21, 0x00, 0x01, 0x80, 0x6b, 0x2e, last};
    tbs_oid_t o;
    std::memcpy(&o, b, sizeof o);
    return o;
}

// Both versions are set whatever the state, so it is the log, not the record, that decides which
// ids a line shows: a new object carries 0x9f here and its line still names only kNewId. Fields
// not set here, such as load_status and new_name, start as zero.
view_ws_wso_upd_info_t rec(std::uint32_t kind, std::int32_t state, std::int32_t action,
                           std::uint32_t flags = 0, std::int64_t size = 0) {
    view_ws_wso_upd_info_t u{};
    u.fstat.kind = kind;
    u.fstat.size = size;
    u.name_state = state;
    u.action = action;
    u.flags = flags;
    u.old_version = oid(0x9f);
    u.new_version = oid(0xa0);
    return u;
}

// Keeps blanks at the end of a line, which the expected texts count on. An empty file gives no
// lines, and so does one that cannot be opened.
std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> v;
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// Gives the file's text with its newlines, for checks where the last newline or the lack of
// further text matters.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The header of a new log written by hand; the start time is checked apart.
std::vector<std::string> header(const std::string& root, bool preview, bool upd, bool rename) {
    auto tf = [](bool b) { return std::string(b ? "TRUE" : "FALSE"); };
    return {
        "# Corvandel snapshot view update log",
        "# Update session parameters:",
        "# ",
        "FormatVersion:           4",
        "SnapshotView:            " + root,
        "@StartTime:",
        "UserID:                  alice@hostA",
        "ProcessID:               4242",
        "ConfigSpecSet:           TRUE",
        "PreviewOnly:             " + tf(preview),
        "PreserveQIBTimes:        FALSE",
        "UpdateHijackedFiles:     " + tf(upd),
        "RenameHijackedFiles:     " + tf(rename),
        "# ",
        preview ? "# Preview of actions required to update the view:"
                : "# Actions taken to update the view:",
        "# ",
    };
}

// Lines starting with "@" stand for a keyword with a date-time value.
void expect_lines(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    // The loop below indexes got by want's length, so a difference in length has to stop here. The
    // assertion leaves this helper only; the calling test runs on.
    ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (!want[i].empty() && want[i][0] == '@') {
            const std::string kw = want[i].substr(1);
            char head[32];
            // The keyword is padded to 24 characters and one blank follows, so values start at
            // offset 25: "StartTime:" has 10 characters and gets 15 blanks.
            std::snprintf(head, sizeof head, "%-24s ", kw.c_str());
            // rfind with position 0 can match only at the start of the line, so this is a
            // starts-with test.
            EXPECT_EQ(got[i].rfind(head, 0), 0u) << got[i];
            // Only the year and month digits are looked at, with or without a hyphen between them,
            // because the time itself changes from run to run.
            EXPECT_TRUE(std::regex_search(got[i].substr(25), std::regex("^[0-9]{4}-?[0-9]{2}")))
                << got[i];
        } else {
            EXPECT_EQ(got[i], want[i]) << "line " << i;
        }
    }
}

// Standard error while it lives.
struct capture_stderr {
    // The flush sends out what stdio still holds from before, so that it does not turn up in the
    // captured text.
    capture_stderr() {
        std::fflush(nullptr);
        ::testing::internal::CaptureStderr();
    }
    // Ends the capture, so it is called once for each object, and messages printed after it are
    // not in the text returned.
    std::string text() {
        std::fflush(nullptr);
        done = true;
        return ::testing::internal::GetCapturedStderr();
    }
    // googletest allows one capture of standard error at a time. Ending it here lets a test leave
    // its block early, or ignore the text, without blocking the next capture.
    ~capture_stderr() {
        if (!done) ::testing::internal::GetCapturedStderr();
    }
    // Set by text(), so that the destructor does not end the same capture twice.
    bool done = false;
};

// An observer behind the log that records what reaches it.
struct behind_t {
    // Slots a test leaves unset stay null. The test has to point obs.ctx at this record, since
    // of() finds the record through it.
    ws_load_observer obs{};
    std::vector<std::string> calls;
    // What a begin slot hands back through its answer argument; 1 asks the caller to stop.
    int answer = 0;
};

// A slot receives the address of the observer's ctx member, not its value, so one dereference
// gives the behind_t that the test stored there.
behind_t* of(void** ctx) {
    return static_cast<behind_t*>(*ctx);
}

// Each test gets a fresh fixture. The usual course is open(), ws_log_start(), objects through
// object(), then ws_log_end(), and only after that is the file read back. Tests that want the bare
// lines leave ws_log_start() out.
class WsLog : public ::testing::Test {
protected:
    void SetUp() override {
        // This name is part of the messages' prefix, so the expected texts contain "wslog:
        // Warning: " and "wslog: Error: ".
        imsg_set_app_name("wslog");
        dir = scratch.dir;
        // Only the name is made here. The test of appending to a missing file relies on nothing
        // having created it.
        path = dir + "/session.updt";
        std::memset(&handle, 0, sizeof handle);
        // The blank in the root is deliberate: the header has to put quotes round this value.
        std::snprintf(handle.root, sizeof handle.root, "%s", "/home/alice/my view");
    }

    // A fatal assertion cannot be used in a function that returns a value, so a failed open is
    // only recorded here, and the tests check the pointer again before using it.
    ws_load_observer* open(std::uint32_t prefs, ws_load_observer* next = nullptr) {
        ws_load_observer* o = ws_log_init_observer(path.c_str(), prefs, next);
        EXPECT_NE(o, nullptr);
        return o;
    }

    // One object's notifications as the update run makes them.
    void object(ws_load_observer* o, const char* name, const view_ws_wso_upd_info_t& u,
                bool adding = true) {
        // One answer variable serves all three calls. A failed assertion leaves this helper but
        // not the test that called it.
        int a = 0;
        ASSERT_EQ(o->load_obj_begin(&o->ctx, name, &a), TBS_STATUS_OK);
        if (adding) {
            ASSERT_EQ(o->load_obj_adding_wso(&o->ctx, name, &u, &a, nullptr, nullptr), 0);
        }
        ASSERT_EQ(o->load_obj_end(&o->ctx, name, &u, &a), TBS_STATUS_OK);
    }

    ws_test::scratch scratch;
    std::string dir, path;
    ws_handle_rec handle;
};

// A whole session in one file: header, scopes, object lines, comments and end block, in the order
// of the calls.
TEST_F(WsLog, SessionWritesHeaderScopesObjectsAndEndBlock) {
    ws_load_observer* o = open(WS_PREF_WSFILE_UPD_MOD);
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(ws_log_start(o, &handle, "alice@hostA", "4242", 1, 0), TBS_STATUS_OK);
    // The first scope is written bare and the second in quotes, because it has a blank.
    char s1[] = "src", s2[] = "doc/user guide";
    char* scopes[] = {s1, s2};
    ASSERT_EQ(ws_log_add_scopes(o, scopes, 2), TBS_STATUS_OK);

    object(o, "src", rec(2, WS_NS_EMPTY, 1, 0, 4096));  // a directory: no line, no bytes
    object(o, "src/a.c", rec(1, WS_NS_NO_WSO, 1, 0, 1000));
    // Flag 0x4 brings the word HIJACKED. With a new name set the object gets two lines, first
    // where the old file went and then the update. Its 234 bytes and the 1000 of src/a.c make the
    // 1234 of BytesCopied; the directory's 4096 are left out.
    auto hij = rec(1, WS_NS_OLD_VERSION, 1, 0x4, 234);
    std::snprintf(hij.new_name, sizeof hij.new_name, "%s", "b.c.keep");
    object(o, "src/b.c", hij);
    // Quote marks in a name without blanks are written as they are, with no quoting round them.
    // The two blanks before SYMLINK in the expected line surround the empty place where HIJACKED
    // would stand.
    object(o, "src/\"quoted\"", rec(5, WS_NS_OLD_VERSION, 3, 0x800));
    object(o, "doc/user guide/intro", rec(1, WS_NS_SAME_VERSION, 0));  // nothing to say
    ASSERT_EQ(ws_log_add_comment(o, "a note"), TBS_STATUS_OK);
    // A null comment gives a bare "# " line, which is why two of them come before the status
    // heading instead of one.
    ASSERT_EQ(ws_log_add_comment(o, nullptr), TBS_STATUS_OK);
    ASSERT_EQ(ws_log_end(o, 1), TBS_STATUS_OK);

    // The preferences hold the update flag without the no-rename flag, so both the update and the
    // rename keywords are TRUE.
    auto want = header("\"/home/alice/my view\"", false, true, true);
    const std::vector<std::string> rest = {
        "UpdatePname:             src",
        "UpdatePname:             \"doc/user guide\"",
        std::string("New:                     src/a.c ") + kNewId + " ",
        std::string("HijackedRenamed:         src/b.c ") + kOldId + " " + kNewId + " b.c.keep ",
        std::string("Updated:                 src/b.c ") + kOldId + " " + kNewId + " HIJACKED ",
        std::string("Updated:                 src/\"quoted\" ") + kOldId + " " + kNewId +
            "  SYMLINK",
        "# a note",
        "# ",
        "# ",
        "# Update session status:",
        "# ",
        "@EndTime:",
        "BytesCopied:             1234",
        "CancelledByUser:         TRUE",
    };
    want.insert(want.end(), rest.begin(), rest.end());
    expect_lines(lines_of(path), want);
}

// The first half runs a preview session without objects, the second reopens the same file for
// appending.
TEST_F(WsLog, PreviewSaysSoAndAppendGetsOnlyItsCommentBlock) {
    ws_load_observer* o =
        open(WS_PREF_WSFILE_EVAL_ONLY | WS_PREF_WSFILE_UPD_MOD | WS_PREF_WSFILE_NRENAME_MOD);
    ASSERT_NE(o, nullptr);
    ws_log_start(o, &handle, "alice@hostA", "4242", 1, 0);
    ws_log_end(o, 0);
    // WS_PREF_WSFILE_NRENAME_MOD turns the rename keyword to FALSE while the update keyword stays
    // TRUE.
    auto want = header("\"/home/alice/my view\"", true, true, false);
    for (const char* l : {"# ", "# Update session status:", "# ", "@EndTime:"}) want.push_back(l);
    want.push_back("BytesCopied:             0");
    want.push_back("CancelledByUser:         FALSE");
    expect_lines(lines_of(path), want);

    // Appending keeps what is there and adds no scopes and no end block.
    const std::string before = slurp(path);
    o = open(WS_PREF_APPEND_LOG);
    ASSERT_NE(o, nullptr);
    // In append mode this writes the three lines of the "Post-update operations" block where a new
    // log gets its header, so the user and process given here appear nowhere.
    ws_log_start(o, &handle, "alice@hostA", "4242", 1, 0);
    char s1[] = "src";
    char* scopes[] = {s1};
    ws_log_add_scopes(o, scopes, 1);
    object(o, "src/a.c", rec(1, WS_NS_EMPTY, 1));
    ws_log_end(o, 1);
    // Compares the whole text: the old part has to be unchanged, and nothing may follow the
    // object's line although the session ends with the cancelled argument set to 1.
    EXPECT_EQ(slurp(path),
              before + "# \n# Post-update operations:\n# \nNew:                     src/a.c " +
                  kNewId + " \n");
}

// Each refused open returns null, and the tests after it show that nothing was created, changed or
// taken over by the attempt.
TEST_F(WsLog, AppendToAMissingFileOrAnUnopenableOneGivesNoLog) {
    std::string err;
    {
        capture_stderr cap;
        EXPECT_EQ(ws_log_init_observer(path.c_str(), WS_PREF_APPEND_LOG, nullptr), nullptr);
        err = cap.text();
    }
    EXPECT_NE(err.find("\"" + path + "\" does not exist for appending."), std::string::npos) << err;
    // The refused append must not have created the file.
    EXPECT_EQ(::access(path.c_str(), F_OK), -1);
    // The parent directories do not exist, so the file cannot be created. The check below stops at
    // the colon because the system's reason follows it.
    const std::string bad = dir + "/no/such/dir.updt";
    {
        capture_stderr cap;
        EXPECT_EQ(ws_log_init_observer(bad.c_str(), 0, nullptr), nullptr);
        err = cap.text();
    }
    EXPECT_NE(err.find("Unable to open file \"" + bad + "\": "), std::string::npos) << err;
    // A link planted at the log's name is not followed.
    const std::string target = dir + "/target", link = dir + "/link.updt";
    { std::ofstream(target) << "keep\n"; }
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    {
        // The text is not asked for; the capture only keeps the expected message out of the test's
        // output.
        capture_stderr cap;
        EXPECT_EQ(ws_log_init_observer(link.c_str(), 0, nullptr), nullptr);
    }
    // The open was refused before the link's target could be emptied.
    EXPECT_EQ(slurp(target), "keep\n");
    // One log at a time: a second open is refused and the first goes on.
    ws_load_observer* first = open(0);
    ASSERT_NE(first, nullptr);
    {
        capture_stderr cap;
        // The error about the second log is itself a message printed while the first log is open,
        // so it ends up in the first log.
        EXPECT_EQ(ws_log_init_observer((dir + "/second.updt").c_str(), 0, nullptr), nullptr);
        // Shows that the first log still receives messages after the refusal.
        imsg_print(IMSG_WARNING_NP, "still one\n", -1);
        err = cap.text();
    }
    EXPECT_NE(err.find("still one\n"), std::string::npos) << err;
    ws_log_end(first, 0);
    const std::string text = slurp(path);
    // ws_log_start was not called, so there is no header and the error line begins the file. The
    // message is wrapped in quotes and the quotes inside it stay as they are.
    EXPECT_EQ(text.rfind("NonfileError:            \"wslog: Error: Unable to open file \"" + dir +
                             "/second.updt\": ",
                         0),
              0u)
        << text;
    // An _NP message has no program prefix, and its final newline is dropped in the log.
    EXPECT_NE(text.find("\nNonfileError:            \"still one\"\n"), std::string::npos) << text;
}

// One object's load, by the first rule that applies.
struct obj_case {
    const char* what;
    // Added to WS_PREF_APPEND_LOG when the case is run.
    std::uint32_t prefs;
    view_ws_wso_upd_info_t upd;
    // The complete lines expected in the file; an empty list means that the object leaves no line.
    std::vector<std::string> want;
};

TEST_F(WsLog, ObjectLinesFollowTheFirstRuleThatApplies) {
    // The kind is 1, a plain file, so the word SYMLINK in this case comes from flag 0x800 and not
    // from the kind.
    auto same = rec(1, WS_NS_CHECKEDOUT, 0, 0x800);
    same.new_version = same.old_version;
    // A status other than zero keeps the "New:" line away, and with no message collected there is
    // no error line either.
    auto failed = rec(1, WS_NS_NO_WSO, 1);
    failed.load_status = 1063;
    const std::string o = kOldId, n = kNewId;
    // The first two cases show the order: a checked-out directory gets its line, though
    // directories are otherwise passed over. Trailing blanks matter, since an empty field keeps
    // its separator: the preserved line has three fields after the ids, so with all of them empty
    // it ends in three blanks, and with NOCHECKOUT and NOBASE filled it ends in one.
    const std::vector<obj_case> cases = {
        {"checked-out directory",
         0,
         rec(2, WS_NS_CHECKEDOUT, 0),
         {"CheckedOut:              x " + o + " "}},
        {"updated directory", 0, rec(2, WS_NS_OLD_VERSION, 1), {}},
        {"hijacked deleted",
         WS_PREF_WSFILE_NRENAME_MOD,
         rec(1, WS_NS_MODIFIED, 1, 0x4),
         {"HijackedDeleted:         x " + o + " " + n + " ",
          "Updated:                 x " + o + " " + n + " HIJACKED "}},
        {"checked-out link, same version",
         0,
         same,
         {"CheckedOut:              x " + o + " SYMLINK"}},
        {"hijacked preserved",
         0,
         rec(1, WS_NS_MODIFIED, 0, 0x4 | 0x400 | 0x1000),
         {"HijackedPreserved:       x " + o + " " + n + " NOCHECKOUT NOBASE "}},
        {"hijacked preserved, base known",
         0,
         rec(1, WS_NS_MODIFIED, 0, 0x4),
         {"HijackedPreserved:       x " + o + " " + n + "   "}},
        {"kept, not hijacked", 0, rec(1, WS_NS_PRIVATE, 0), {}},
        {"failed without messages", 0, failed, {}},
    };
    for (const obj_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Appended to an empty log without its comment block: the lines alone.
        std::ofstream(path, std::ios::trunc).close();
        // Appending refuses a missing file, so the empty one has to be there first. Truncating it
        // also removes the lines of the case before.
        ws_load_observer* obs = open(c.prefs | WS_PREF_APPEND_LOG);
        ASSERT_NE(obs, nullptr);
        object(obs, "x", c.upd);
        // Each case has to end its log, because the next open is refused while one is still open.
        ws_log_end(obs, 0);
        EXPECT_EQ(lines_of(path), c.want);
    }
}

// Messages printed between an object's begin and end are held back and go into one error line if
// its load fails; outside an object they are written at once.
TEST_F(WsLog, WarningsAreJoinedIntoTheFailedObjectsErrorLine) {
    ws_load_observer* o = open(0);
    ASSERT_NE(o, nullptr);
    std::string err;
    {
        capture_stderr cap;
        int a = 0;
        o->load_obj_begin(&o->ctx, "dir/a b", &a);
        // IMSG_WARNING puts "wslog: Warning: " before the text and the _NP kind below does not, so
        // the two join to "wslog: Warning: first|second".
        imsg_print(IMSG_WARNING, "first\n", -1);
        imsg_print(IMSG_ERROR_NP, "second", -1);
        auto u = rec(1, WS_NS_NO_WSO, 1);
        // The status other than zero is what makes the end call write the error line.
        u.load_status = 1001;
        o->load_obj_end(&o->ctx, "dir/a b", &u, &a);
        // Outside any object a message is written at once.
        imsg_print(IMSG_ERROR_NP, "lost\nconnection\n", -1);
        // Informational messages do not go into the log, so this one has no line below.
        imsg_print(IMSG_INFO_NP, "not an error\n", -1);
        // Text collected while an object loads well waits for the next line.
        o->load_obj_begin(&o->ctx, "ok", &a);
        imsg_print(IMSG_WARNING_NP, "kept\n", -1);
        auto ok = rec(1, WS_NS_SAME_VERSION, 0);
        // With a status of zero the end call writes no error line but does not drop "kept" either.
        // The next message, outside an object, takes it along as "kept|later".
        o->load_obj_end(&o->ctx, "ok", &ok, &a);
        imsg_print(IMSG_WARNING_NP, "later\n", -1);
        err = cap.text();
        ws_log_end(o, 0);
    }
    auto got = lines_of(path);
    ASSERT_GE(got.size(), 3u);
    std::vector<std::string> mid;
    for (const std::string& l : got)
        if (l.rfind("Error:", 0) == 0 || l.rfind("NonfileError:", 0) == 0) mid.push_back(l);
    // The newline inside "lost\nconnection" becomes "|" just as the joint between two messages
    // does, and final newlines leave nothing behind.
    EXPECT_EQ(mid, (std::vector<std::string>{
                       "Error:                   \"dir/a b\" \"wslog: Warning: first|second\"",
                       "NonfileError:            \"lost|connection\"",
                       "NonfileError:            \"kept|later\"",
                   }));
    // Every message still reached its usual destination.
    EXPECT_NE(err.find("wslog: Warning: first\n"), std::string::npos) << err;
    EXPECT_NE(err.find("second"), std::string::npos) << err;
    EXPECT_NE(err.find("lost\nconnection\n"), std::string::npos) << err;
}

TEST_F(WsLog, UnloadLines) {
    struct unload_case {
        const char* what;
        std::uint32_t prefs;
        int state, action;
        // The full pathname the object was moved to; the lines show only its last part.
        const char* renamed;
        // Chooses kind 2 over 1 in the record's file status.
        bool is_dir;
        std::vector<std::string> want;
    };
    const std::string o = kOldId;
    // A renamed file gets a second line with its old version and "" for the new one, while a
    // directory gets the unload line alone. Action 2 depends on the preferences: with the update
    // flag alone it is logged as a rename with an empty name, and adding the no-rename flag turns
    // it into a deletion. Action 3 is a deletion without either flag.
    const std::vector<unload_case> cases = {
        {"renamed hijacked file",
         0,
         1,
         1,
         "/ws/d/f.unloaded",
         false,
         {"UnloadRenamed:           d/f f.unloaded",
          "HijackedRenamed:         d/f " + o + " \"\" f.unloaded"}},
        {"renamed directory",
         0,
         1,
         1,
         "/ws/d/f.unloaded",
         true,
         {"UnloadRenamed:           d/f f.unloaded"}},
        {"update-hijacked mode, no rename",
         WS_PREF_WSFILE_UPD_MOD,
         1,
         2,
         "",
         false,
         {"UnloadRenamed:           d/f ", "HijackedRenamed:         d/f " + o + " \"\" "}},
        {"no-rename mode removes",
         WS_PREF_WSFILE_UPD_MOD | WS_PREF_WSFILE_NRENAME_MOD,
         1,
         2,
         "",
         false,
         {"UnloadDeleted:           d/f"}},
        {"already removed", 0, 1, 3, "", false, {"UnloadDeleted:           d/f"}},
        {"preserved", 0, 1, 0, "", false, {"UnloadPreserved:         d/f"}},
        {"unknown", 0, 2, 0, "", false, {"UnloadUnavailable:       d/f"}},
        {"ignored", 0, 3, 0, "", false, {}},
    };
    for (const unload_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(path, std::ios::trunc).close();
        ws_load_observer* obs = open(c.prefs | WS_PREF_APPEND_LOG);
        ASSERT_NE(obs, nullptr);
        // Directory and leaf are given apart and joined in the log as "d/f".
        char d[] = "d", f[] = "f";
        ws_unvisited_wso_t w{};
        w.dir = d;
        w.leaf = f;
        w.server.version = oid(0x9f);
        w.eval_state = c.state;
        w.remove_action = c.action;
        std::snprintf(w.renamed, sizeof w.renamed, "%s", c.renamed);
        // Marks the file status as filled in, so that the kind set below counts.
        w.has_fstat = 1;
        w.fstat.kind = c.is_dir ? 2 : 1;
        int a = 0;
        obs->unvisited_wso(&obs->ctx, &w, &a);
        ws_log_end(obs, 0);
        auto got = lines_of(path);
        EXPECT_EQ(got, c.want);
    }
}

// The log sits in front of a second observer and passes calls, answers and statuses through.
TEST_F(WsLog, NotificationsGoOnToTheObserverBehind) {
    behind_t b;
    b.obs.ctx = &b;
    // The slots are plain function pointers, so these lambdas cannot capture b and reach it
    // through ctx instead.
    b.obs.load_obj_begin = [](void** ctx, const char* p, int* answer) {
        of(ctx)->calls.push_back(std::string("begin ") + p);
        *answer = of(ctx)->answer;
        return TBS_STATUS_OK;
    };
    b.obs.load_obj_end = [](void** ctx, const char* p, const view_ws_wso_upd_info_t*, int*) {
        of(ctx)->calls.push_back(std::string("end ") + p);
        // An unusual status, so that the check below can tell it came from here and not from the
        // log.
        return tbs_status_t{1063};
    };
    b.obs.end_session = [](void** ctx, const char* log, int web, int*) {
        of(ctx)->calls.push_back(std::string("session ") + log + " " + std::to_string(web));
        return TBS_STATUS_OK;
    };
    ws_load_observer* o = open(0, &b.obs);
    ASSERT_NE(o, nullptr);
    // The begin-session slot stays empty while the log is in front.
    EXPECT_EQ(o->begin_session, nullptr);
    EXPECT_EQ(o->load_obj_end_ext, nullptr);
    // Neither 0 nor 1, so the check below shows that the answer was really written.
    int a = 5;
    b.answer = 1;
    EXPECT_EQ(o->load_obj_begin(&o->ctx, "p", &a), TBS_STATUS_OK);
    EXPECT_EQ(a, 1);  // "stop" comes back
    auto u = rec(1, WS_NS_SAME_VERSION, 0);
    EXPECT_EQ(o->load_obj_end(&o->ctx, "p", &u, &a), 1063);
    a = 5;
    EXPECT_EQ(o->load_dir_ents_end(&o->ctx, "d", &a), TBS_STATUS_OK);
    EXPECT_EQ(a, 0);  // no slot behind: go on
    EXPECT_EQ(o->end_session(&o->ctx, "L", 1, &a), TBS_STATUS_OK);
    ws_log_end(o, 0);
    // ws_log_end adds no entry: the observer behind hears of the session's end through the
    // end_session slot only.
    EXPECT_EQ(b.calls, (std::vector<std::string>{"begin p", "end p", "session L 1"}));
}

// /dev/full can be opened, but writes to it fail for want of space, so the trouble shows only once
// buffered text goes out.
TEST_F(WsLog, ALogThatCannotBeWrittenIsWarnedAboutOnce) {
    ws_load_observer* o = ws_log_init_observer("/dev/full", 0, nullptr);
    ASSERT_NE(o, nullptr);
    std::string err;
    {
        capture_stderr cap;
        ws_log_start(o, &handle, "alice@hostA", "4242", 1, 0);
        // Enough lines to fill the stream's buffer more than once.
        for (int i = 0; i < 2000; ++i)
            object(o, ("src/file" + std::to_string(i)).c_str(), rec(1, WS_NS_EMPTY, 1, 0, 1));
        EXPECT_EQ(ws_log_end(o, 0), TBS_STATUS_OK);  // the session goes on
        err = cap.text();
    }
    const std::string want = "Unable to write file \"/dev/full\": ";
    const std::size_t at = err.find(want);
    ASSERT_NE(at, std::string::npos) << err;
    // Searching on from just past the first warning must find no second one, though the buffer
    // fails to empty many times over.
    EXPECT_EQ(err.find(want, at + 1), std::string::npos) << "warned more than once: " << err;
    EXPECT_NE(err.find("wslog: Warning: "), std::string::npos) << err;

    // A log written whole says nothing.
    o = open(0);
    // A new log can be opened now, so ending the failed one also gave up its place as the single
    // open log.
    ASSERT_NE(o, nullptr);
    {
        capture_stderr cap;
        ws_log_start(o, &handle, "alice@hostA", "4242", 1, 0);
        ws_log_end(o, 0);
        err = cap.text();
    }
    EXPECT_EQ(err, "");
}

TEST_F(WsLog, DefaultPathname) {
    // Asks for some digits, then further stamp characters, with ".updt" at the very end; the exact
    // time is not checked.
    const std::regex stamp("[0-9]{2,4}[-0-9A-Za-z_.]*\\.updt$");
    struct pname_case {
        const char* dir;
        const char* prefix;
        const char* start;
    };
    // A slash is added after the directory only if it lacks one. With an empty directory and a
    // null prefix, only the stamp and suffix are checked.
    for (const pname_case& c :
         {pname_case{"/tmp/logs", "update.", "/tmp/logs/update."},
          pname_case{"/tmp/logs/", "update.", "/tmp/logs/update."}, pname_case{"", nullptr, ""}}) {
        char buf[256];
        // The buffer is input and output at once: it goes in holding the directory and comes back
        // holding the whole pathname.
        std::snprintf(buf, sizeof buf, "%s", c.dir);
        ASSERT_EQ(ws_log_make_def_pname(c.prefix, sizeof buf, buf), TBS_STATUS_OK);
        const std::string got = buf;
        EXPECT_EQ(got.rfind(c.start, 0), 0u) << got;
        EXPECT_TRUE(std::regex_search(got.substr(std::strlen(c.start)), stamp)) << got;
    }
    // The first size too small fails and leaves the buffer alone.
    char buf[256] = "/tmp";
    ASSERT_EQ(ws_log_make_def_pname("p", sizeof buf, buf), TBS_STATUS_OK);
    // strlen leaves out the ending null byte, so a size of len is one byte short and len + 1 just
    // fits. This relies on both names having stamps of equal length.
    const std::size_t len = std::strlen(buf);
    std::snprintf(buf, sizeof buf, "%s", "/tmp");
    EXPECT_EQ(ws_log_make_def_pname("p", len, buf), TBS_ST_ENAMETOOLONG);
    // Since the failed call left the directory in place, the next call can use the buffer without
    // filling it again.
    EXPECT_STREQ(buf, "/tmp");
    EXPECT_EQ(ws_log_make_def_pname("p", len + 1, buf), TBS_STATUS_OK);
}

}  // namespace
