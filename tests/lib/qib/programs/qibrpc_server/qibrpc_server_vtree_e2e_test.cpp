// qibrpc_server as a real process answering the procedures on elements,
// branches and directories of the example qib as their public entries do
// in this process.

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "map/map_fixture.h"
#include "qib/map_db.h"
#include "qib/qib_ob.h"
#include "qib/qib_obj.h"
#include "qib/qib_tools.h"
#include "qib/qib_type.h"
#include "qib/qib_ver.h"
#include "qib/qib_vtree.h"
#include "server_env.h"
#include "tbs/status.h"

namespace {

using namespace server_test;
using qibrpc_raw::client;

// Checks qibrpc_server by answering each question twice, first through the library's entries in
// this process and then over raw calls to a server process. Each test starts the broker, opens the
// replica as h, stores the statuses and values the entries give, and closes h before serve_by_hand
// starts the server. It then sends the same arguments by procedure number with handle 0 and
// compares the words of the reply with what was stored. Scans are drained on both sides, and
// directory scans are brought to a common dir_scan form first. Statuses are compared as unsigned
// words because a reply is a list of 32-bit words.
std::uint32_t word_of(tbs_status_t st) {
    return static_cast<std::uint32_t>(st);
}

// The served example: a server started by hand, a client that has made
// contact and opened the qib as handle 0 (serve_by_hand).
using VtreeServer = ServerTest;

// Refused arguments matter here as much as good ones: a version number of 100000 and a file passed
// as a directory must give the same status over the wire as they do in process.
TEST_F(VtreeServer, ElementBranchAndDirectoryProceduresAnswerAsTheirEntries) {
    start_broker(false);
    qibinfo* h = nullptr;
    ASSERT_EQ(qib_ob_register_replica(&q->replica, nullptr, nullptr, nullptr, 1, &h), 0);
    tbs_dbid_t dir = 0, file = 0;
    // Takes the lowest dbid of type 2 and of type 5 among 1 to 3999 and stops once both are found.
    // Ids for which no type can be read are skipped, so gaps in the numbering do no harm.
    for (tbs_dbid_t d = 1; d < 4000 && (dir == 0 || file == 0); ++d) {
        qib_mtype_t m = 0;
        if (qib_obj_get_mtype(h, d, &m) != 0) continue;
        if (m == 2 && dir == 0) dir = d;
        if (m == 5 && file == 0) file = d;
    }
    ASSERT_NE(dir, 0u);
    ASSERT_NE(file, 0u);
    tbs_dbid_t main = 0, elem_back = 0, ver0 = 0, by_id = 0, none = 77;
    // The branch is looked up from the element and the element from the branch, so the replies to
    // procedures 12 and 2 can later be held against the same two ids.
    ASSERT_EQ(qib_elem_get_main_branch(h, dir, &main), 0);
    ASSERT_EQ(qib_branch_get_elem(h, main, &elem_back), 0);
    ASSERT_EQ(elem_back, dir);
    ASSERT_EQ(qib_branch_get_ver(h, main, 0, &ver0), 0);
    ASSERT_EQ(qib_elem_idstr_to_version(h, dir, "/main/0", &by_id), 0);
    EXPECT_EQ(by_id, ver0);
    // Only the status is kept for comparison. It is not asserted here, since the server has to
    // give whatever status the entry gives.
    const tbs_status_t none_st = qib_branch_get_ver(h, main, 100000, &none);
    int dir_searchable = -1, file_searchable = -1;
    ASSERT_EQ(qib_nsdir_is_searchable(h, dir, &dir_searchable), 0);
    // file_searchable starts at -1, so finding 0 after the error shows that the entry wrote its
    // result even though it failed. The server's reply must therefore carry a value beside the
    // error status.
    const tbs_status_t file_st = qib_nsdir_is_searchable(h, file, &file_searchable);
    ASSERT_EQ(file_st, TBS_ST_ERROR);
    ASSERT_EQ(file_searchable, 0);
    std::vector<tbs_dbid_t> vers;
    qib_cursor_h_t cursor = nullptr;
    // A null cursor both starts the scan and marks its end, so it is tested after the call and not
    // before. The guard stops a cursor that never becomes null from looping forever.
    for (int guard = 0; guard < 64; ++guard) {
        tbs_dbid_t one = 0;
        int n = 0;
        ASSERT_EQ(qib_branch_next_vers(h, main, &cursor, 1, &one, &n), 0);
        if (n == 1) vers.push_back(one);
        if (cursor == nullptr) break;
    }
    // An empty list would let the comparison at the end of the test pass without proving anything.
    ASSERT_FALSE(vers.empty());
    map_db_close_qib(&h);

    process p;
    client c;
    ASSERT_NO_FATAL_FAILURE(serve_by_hand(&p, &c));
    words reply;
    ASSERT_EQ(c.call(12, with_handle(0, {dir}), &reply), RPC_SUCCESS);
    // A single-value reply is the status, a 1 saying that the value is present, and the value.
    EXPECT_EQ(reply, (words{0, 1, main}));
    ASSERT_EQ(c.call(2, with_handle(0, {main}), &reply), RPC_SUCCESS);
    EXPECT_EQ(reply, (words{0, 1, dir}));
    ASSERT_EQ(c.call(6, with_handle(0, {main, 0}), &reply), RPC_SUCCESS);
    EXPECT_EQ(reply, (words{0, 1, ver0}));
    ASSERT_EQ(c.call(6, with_handle(0, {main, 100000}), &reply), RPC_SUCCESS);
    // The value of a failed lookup is not compared, but the reply must still have its full length
    // of status, presence word and value.
    ASSERT_EQ(reply.size(), 3u);
    EXPECT_EQ(reply[0], word_of(none_st));
    ASSERT_EQ(c.call(13, with_handle(0, qibrpc_raw::cat({{dir}, qibrpc_raw::str8("/main/0")})),
                     &reply),
              RPC_SUCCESS);
    EXPECT_EQ(reply, (words{0, 1, ver0}));
    ASSERT_EQ(c.call(80, with_handle(0, {dir}), &reply), RPC_SUCCESS);
    EXPECT_EQ(reply, (words{0, 1, static_cast<std::uint32_t>(dir_searchable)}));
    ASSERT_EQ(c.call(80, with_handle(0, {file}), &reply), RPC_SUCCESS);
    // Unlike the lookup of version 100000, this failure has a defined value, so the whole reply is
    // compared: the error status, the presence word and 0.
    EXPECT_EQ(reply, (words{word_of(file_st), 1, 0}));
    // The versions of the main branch one at a time: n, status, cursor,
    // maximum, count, the items.
    std::vector<tbs_dbid_t> there;
    std::uint32_t cur = 0;
    for (int guard = 0; guard < 64; ++guard) {
        // The fields after the branch are a presence word, the cursor from the previous reply (0
        // to begin) and the maximum of one item. In the reply, n and the cursor each have a
        // presence word before them, which puts the status at 2, the cursor at 4, the count at 6
        // and the first item at 7.
        ASSERT_EQ(c.call(8, with_handle(0, {main, 1, cur, 1}), &reply), RPC_SUCCESS);
        ASSERT_GE(reply.size(), 7u);
        ASSERT_EQ(reply[2], 0u);
        // The second condition keeps a count larger than the reply from reading past its end.
        for (std::uint32_t i = 0; i < reply[6] && 7 + i < reply.size(); ++i)
            there.push_back(reply[7 + i]);
        cur = reply[4];
        if (cur == 0) break;
    }
    EXPECT_EQ(there, vers);
    // None of them missing.
    const std::string log = broker_env::read_file(q->host + "/log/error_log");
    EXPECT_EQ(log.find("is not available in this server"), std::string::npos) << log;
}

// The example's objects by meta-type word and name.
struct example_objs {
    std::map<std::pair<std::string, std::string>, tbs_dbid_t> by;
    // Returns 0 for an unknown pair. No stored object can have that id because find_objects starts
    // at 1, so callers can test for 0.
    tbs_dbid_t get(const std::string& word, const std::string& name) const {
        auto it = by.find({word, name});
        return it == by.end() ? 0 : it->second;
    }
};
example_objs find_objects(qibinfo* h) {
    example_objs o;
    for (tbs_dbid_t d = 1; d < 4000; ++d) {
        qib_mtype_t m = 0;
        if (qib_obj_get_mtype(h, d, &m) != 0) continue;
        char name[256] = "";
        // An object whose name cannot be read is still recorded, under an empty name, and whatever
        // the failed call left in the buffer is dropped.
        if (qib_obj_get_name(h, d, sizeof name, name) != 0) name[0] = '\0';
        // emplace leaves an existing key alone, so when two objects share type and name the one
        // with the lower dbid is kept.
        o.by.emplace(std::make_pair(std::string(qib_utl_mtype_to_str(m)), std::string(name)), d);
    }
    return o;
}

// What a scan entry answers, all of it: the items in order and the status
// that ended it.
struct scan_result {
    tbs_status_t status = 0;
    std::vector<tbs_dbid_t> items;
};
// Runs next until it fails, the cursor comes back null or 64 calls are made. next must ask for one
// item a call, as the buffer has only two places. Items read before a failure are kept along with
// the failing status.
template <typename F>
scan_result scan_in_process(qibinfo* h, F next) {
    scan_result r;
    qib_cursor_h_t cursor = nullptr;
    for (int guard = 0; guard < 64; ++guard) {
        tbs_dbid_t one[2] = {0, 0};
        int n = 0;
        r.status = next(&cursor, one, &n);
        if (r.status != 0) break;
        for (int i = 0; i < n; ++i) r.items.push_back(one[i]);
        if (cursor == nullptr) break;
    }
    // The cursor is still set here when the scan failed midway or the guard ran out. It is closed
    // through h, so a scan has to finish before h is closed.
    if (cursor != nullptr) qib_ob_cursor_close(h, &cursor);
    return r;
}

// A directory scan's answer: its status, entries and last place.
struct dir_entry {
    std::uint32_t offset;
    tbs_dbid_t dbid;
    std::string name;
    bool operator==(const dir_entry&) const = default;
};
struct dir_scan {
    tbs_status_t status = -1;
    std::vector<dir_entry> entries;
    int last = -1;
    // Compares status, last place and every entry in order, so one EXPECT_EQ covers a whole
    // directory scan.
    bool operator==(const dir_scan&) const = default;
};
// googletest uses this to print both scans when a comparison fails.
std::ostream& operator<<(std::ostream& os, const dir_scan& d) {
    os << "status " << d.status << " last " << d.last;
    for (const dir_entry& e : d.entries) os << " [" << e.offset << " " << e.dbid << " " << e.name << "]";
    return os;
}
dir_scan decode_dir_scan(const words& w, bool chars) {
    dir_scan d;
    std::size_t at = 0;
    // Past the end of the reply this gives 0xFFFFFFFF instead of reading out of bounds. That value
    // is not 1, so a presence word missing from a short reply reads as absent.
    auto next = [&]() { return at < w.size() ? w[at++] : 0xFFFFFFFFu; };
    next();  // the buffer size
    // An optional word is sent as 1 and then its value. Any other first word means absent, and no
    // value word is consumed after it.
    const std::uint32_t n = next() == 1 ? next() : 0;
    next();  // the maximum
    d.status = static_cast<tbs_status_t>(next());
    std::string names;
    if (chars) {
        const std::uint32_t len = next();
        for (std::uint32_t i = 0; i < len && at < w.size(); ++i) names.push_back(static_cast<char>(next()));
    } else {
        names = qibrpc_raw::text_at(w, &at);
    }
    const std::uint32_t count = next();
    // The array's count must agree with n. If not, the scan is returned without entries and with
    // last at -1, which cannot equal the expected scans because those have entries.
    if (count != n) return d;
    for (std::uint32_t i = 0; i < count && at + 3 <= w.size(); ++i) {
        dir_entry e;
        e.offset = next();
        e.dbid = next();
        const std::uint32_t off = next();
        // All names lie in one block, each ended by a zero byte, and an entry holds the offset of
        // its own. With the block "a", 0, "bc", 0, offset 2 gives "bc". An offset outside the
        // block gives "?", so the comparison fails without a bad read.
        e.name = off < names.size() ? std::string(names.c_str() + off) : "?";
        d.entries.push_back(e);
    }
    if (next() == 1) d.last = static_cast<int>(next());
    return d;
}

// The procedures of the version tree, the directories, the links, the
// version maps and the work of views that the first test does not reach,
// each against its entry in this process on the same arguments: the status
// word always, the value when the status is 0.  Scans run one item a call
// to their end.
TEST_F(VtreeServer, TheOtherVersionTreeDirectoryAndWorkProceduresAnswerAsTheirEntries) {
    start_broker(false);
    qibinfo* h = nullptr;
    ASSERT_EQ(qib_ob_register_replica(&q->replica, nullptr, nullptr, nullptr, 1, &h), 0);
    const example_objs o = find_objects(h);
    const tbs_dbid_t src = o.get("directory element", "src");
    const tbs_dbid_t file = o.get("file element", "hello.c");
    const tbs_dbid_t rel1 = o.get("label type", "REL1");
    const tbs_dbid_t dev_t = o.get("branch type", "dev");
    // get answers 0 for an object the example lacks, so these stop the test before such an id is
    // passed on.
    ASSERT_NE(src, 0u);
    ASSERT_NE(file, 0u);
    ASSERT_NE(rel1, 0u);
    ASSERT_NE(dev_t, 0u);
    tbs_dbid_t main = 0, dev = 0, main1 = 0, src2 = 0;
    ASSERT_EQ(qib_elem_get_main_branch(h, file, &main), 0);
    ASSERT_EQ(qib_elem_get_branch(h, file, "/main/dev", &dev), 0);
    ASSERT_EQ(qib_elem_idstr_to_version(h, file, "/main/1", &main1), 0);
    // Despite its name, src2 is version /main/1 of the directory src. The directory lookups and
    // scans below take this version, not the element.
    ASSERT_EQ(qib_elem_idstr_to_version(h, src, "/main/1", &src2), 0);
    const tbs_uuid_t view = map_test::uuid_n(0x3131);

    // One row per procedure call: its number, its fields, and the entry's
    // status and value here.
    struct row {
        std::uint32_t proc;
        words fields;
        tbs_status_t st;
        std::uint32_t value;
    };
    std::vector<row> rows;
    // The call runs at once, while h is open, and only its result is stored. The rows can
    // therefore be replayed after h is closed. word_row does the same for entries that write an
    // int.
    auto dbid_row = [&](std::uint32_t proc, words fields, auto call) {
        tbs_dbid_t v = 0;
        const tbs_status_t st = call(&v);
        rows.push_back({proc, std::move(fields), st, v});
    };
    auto word_row = [&](std::uint32_t proc, words fields, auto call) {
        int v = 0;
        const tbs_status_t st = call(&v);
        rows.push_back({proc, std::move(fields), st, static_cast<std::uint32_t>(v)});
    };
    // The leading 1 marks the view id as present, and the words of the id follow.
    const words view_words = qibrpc_raw::cat({{1}, uuid_words(view)});
    // Output is captured from here to quiet.finish(), whose result is discarded, because many of
    // the calls ask for things that do not exist.
    db_test::output_capture quiet;
    // Many rows come in pairs that put one question to two objects or names, such as the parent of
    // dev and the parent of main. Neither outcome is asserted here; the stored status decides what
    // the server must answer.
    dbid_row(3, {main, rel1}, [&](tbs_dbid_t* v) { return qib_branch_get_label_ver(h, main, rel1, v); });
    dbid_row(3, {dev, rel1}, [&](tbs_dbid_t* v) { return qib_branch_get_label_ver(h, dev, rel1, v); });
    dbid_row(4, {dev}, [&](tbs_dbid_t* v) { return qib_branch_get_parent_branch(h, dev, v); });
    dbid_row(4, {main}, [&](tbs_dbid_t* v) { return qib_branch_get_parent_branch(h, main, v); });
    dbid_row(5, {main, dev_t}, [&](tbs_dbid_t* v) { return qib_branch_get_sub_branch(h, main, dev_t, v); });
    dbid_row(5, {dev, dev_t}, [&](tbs_dbid_t* v) { return qib_branch_get_sub_branch(h, dev, dev_t, v); });
    dbid_row(10, qibrpc_raw::cat({{file}, qibrpc_raw::str8("/main/dev")}),
             [&](tbs_dbid_t* v) { return qib_elem_get_branch(h, file, "/main/dev", v); });
    dbid_row(10, qibrpc_raw::cat({{file}, qibrpc_raw::str8("/main/none")}),
             [&](tbs_dbid_t* v) { return qib_elem_get_branch(h, file, "/main/none", v); });
    dbid_row(16, qibrpc_raw::cat({{src2}, qibrpc_raw::str8("hello.c")}),
             [&](tbs_dbid_t* v) { return qib_nsdir_lookup_obj(h, src2, "hello.c", v); });
    dbid_row(16, qibrpc_raw::cat({{src2}, qibrpc_raw::str8("nothing.c")}),
             [&](tbs_dbid_t* v) { return qib_nsdir_lookup_obj(h, src2, "nothing.c", v); });
    dbid_row(45, qibrpc_raw::cat({{main}, view_words}),
             [&](tbs_dbid_t* v) { return qib_branch_get_ckout_ver(h, main, &view, v); });
    dbid_row(66, {main1}, [&](tbs_dbid_t* v) { return qib_vermap_get_info(h, main1, v); });
    dbid_row(66, {rel1}, [&](tbs_dbid_t* v) { return qib_vermap_get_info(h, rel1, v); });
    word_row(57, {file}, [&](int* v) { return qib_elem_is_text_file(h, file, v); });
    word_row(57, {src}, [&](int* v) { return qib_elem_is_text_file(h, src, v); });
    word_row(79, {src}, [&](int* v) { return qib_nsdir_is_view_writable(h, src, v); });
    word_row(79, {file}, [&](int* v) { return qib_nsdir_is_view_writable(h, file, v); });
    word_row(64, view_words, [&](int* v) { return qib_work_view_has_work(h, &view, v); });
    word_row(65, view_words, [&](int* v) { return qib_hlink_view_has_hlink(h, &view, v); });
    // An oid no derived object has.
    {
        const tbs_oid_t none = map_test::uuid_n(0x3132);
        const tbs_status_t st = qib_do_oid_update_ref(h, &none, &view, 1);
        // The fields follow the entry's arguments: the oid and the view, each marked present, then
        // the count of 1. The value 0 is only a filler, as the replay loop checks just the status
        // for procedure 9.
        rows.push_back({9, qibrpc_raw::cat({{1}, uuid_words(none), view_words, {1}}), st, 0});
    }
    // The checkout record of an element in a view that has none.
    qib_ckout_info_t ck{};
    const tbs_status_t ckout_st = qib_elem_get_ckout(h, file, &view, &ck);
    // Version at a time: the version and the time flag.
    const tbs_timeval_t when{1700000000 + 3600, 0};
    tbs_dbid_t at_ver = 0;
    int at_flag = -1;
    const tbs_status_t at_st =
        qib_elem_idstr_time_to_version(h, file, "/main/2", &when, &at_ver, &at_flag);
    // A symbolic link's text of what is none, and the cleartext's name.
    char text[256] = "";
    const tbs_status_t slink_st = qib_slink_get_text(h, file, sizeof text, text);
    char cltxt[1024] = "";
    int exists = -1;
    // The null pointer and the two zeros are sent later as three 0 words. The buffer size has to
    // stay equal to the 1024 in that request, because the reply repeats the size.
    const tbs_status_t cltxt_st =
        qib_ver_construct_cltxt_pname(h, main1, nullptr, 0, 0, sizeof cltxt, cltxt, &exists);
    // The preparation of a construction, as a client asks it (relative
    // path, no suffix).
    char prep[1024] = "";
    qib_cltxt_info_t prep_rec{};
    const tbs_status_t prep_st =
        qib_ver_construct_cltxt_prep_suf(h, main1, nullptr, 0, 1, "", sizeof prep, prep, &prep_rec);
    // The scans.
    const scan_result subs = scan_in_process(h, [&](qib_cursor_h_t* c, tbs_dbid_t* b, int* n) {
        return qib_branch_next_sub_branches(h, main, c, 1, b, n);
    });
    const scan_result labels = scan_in_process(h, [&](qib_cursor_h_t* c, tbs_dbid_t* b, int* n) {
        return qib_ver_next_labels(h, main1, c, 1, b, n);
    });
    scan_result label_vers;  // version and label type, in pairs
    {
        // This entry fills two arrays a call, so scan_in_process does not fit. Each version is
        // stored directly before its label type, the order in which the scan lambda below rebuilds
        // the pairs.
        qib_cursor_h_t cursor = nullptr;
        for (int guard = 0; guard < 64; ++guard) {
            tbs_dbid_t v = 0, l = 0;
            int n = 0;
            label_vers.status = qib_elem_next_label_vers(h, file, &cursor, 1, &v, &l, &n);
            if (label_vers.status != 0) break;
            if (n == 1) {
                label_vers.items.push_back(v);
                label_vers.items.push_back(l);
            }
            if (cursor == nullptr) break;
        }
        if (cursor != nullptr) qib_ob_cursor_close(h, &cursor);
    }
    int ckouts = 0;
    tbs_status_t ckouts_st = 0;
    {
        qib_cursor_h_t cursor = nullptr;
        for (int guard = 0; guard < 64; ++guard) {
            qib_ckout_info_t one{};
            int n = 0;
            ckouts_st = qib_elem_next_ckouts(h, file, &cursor, 1, &one, &n);
            if (ckouts_st != 0) break;
            // Only the number of checkouts is kept; the records themselves are not compared.
            ckouts += n;
            if (cursor == nullptr) break;
        }
        if (cursor != nullptr) qib_ob_cursor_close(h, &cursor);
    }
    // The directory version's entries, and those naming the file.
    dir_scan entries_here, named_here;
    {
        char names[256] = "";
        tbs_dirent_t e[8] = {};
        int n = -1, end = -1;
        entries_here.status = qib_nsdir_next_entries(h, src2, 0, names, sizeof names, e, 8, &n, &end);
        for (int i = 0; i < n; ++i) entries_here.entries.push_back({e[i].offset, e[i].dbid, e[i].name});
        entries_here.last = end;
        // The names and e buffers are used again by the next call, which is why the first scan has
        // already been turned into dir_entry records. Resetting n to -1 also means that a call
        // leaving it untouched adds no entries.
        n = end = -1;
        named_here.status =
            qib_nsdir_obj_next_entries(h, src2, file, 0, names, sizeof names, e, 8, &n, &end);
        for (int i = 0; i < n; ++i) named_here.entries.push_back({e[i].offset, e[i].dbid, e[i].name});
        named_here.last = end;
    }
    (void)quiet.finish();
    ASSERT_EQ(entries_here.status, 0);
    // These checks make sure the later comparisons have something to compare: empty scans on both
    // sides would agree without showing that the server returned any item.
    ASSERT_FALSE(entries_here.entries.empty());
    ASSERT_EQ(named_here.status, 0);
    ASSERT_EQ(named_here.entries.size(), 1u);
    ASSERT_EQ(subs.items, std::vector<tbs_dbid_t>{dev});
    ASSERT_FALSE(labels.items.empty());
    ASSERT_FALSE(label_vers.items.empty());
    ASSERT_EQ(at_st, 0);
    map_db_close_qib(&h);

    process p;
    client c;
    ASSERT_NO_FATAL_FAILURE(serve_by_hand(&p, &c));
    words reply;
    for (const row& r : rows) {
        ASSERT_EQ(c.call(r.proc, with_handle(0, r.fields), &reply), RPC_SUCCESS) << r.proc;
        ASSERT_GE(reply.size(), 1u) << r.proc;
        EXPECT_EQ(reply[0], word_of(r.st)) << r.proc;
        // A failed call is held to its status alone. For a success the whole reply must match: a
        // row with status 0 and value 25 expects the words 0, 1, 25.
        if (r.st != 0 || r.proc == 9) continue;
        EXPECT_EQ(reply, (words{0, 1, r.value})) << r.proc;
    }
    ASSERT_EQ(c.call(67, with_handle(0, qibrpc_raw::cat({{file}, view_words})), &reply),
              RPC_SUCCESS);
    ASSERT_GE(reply.size(), 1u);
    EXPECT_EQ(reply[0], word_of(ckout_st));
    // Status, then the version and the flag, each present.
    ASSERT_EQ(c.call(47, with_handle(0, qibrpc_raw::cat({{file}, qibrpc_raw::str8("/main/2"),
                                                         {1, static_cast<std::uint32_t>(when.tv_sec),
                                                          0}})),
                     &reply),
              RPC_SUCCESS);
    ASSERT_GE(reply.size(), 1u);
    EXPECT_EQ(reply[0], word_of(at_st));
    // The size of the reply is fixed here too, because the vectors are compared whole.
    if (at_st == 0) {
        EXPECT_EQ(reply, (words{0, 1, at_ver, 1, static_cast<std::uint32_t>(at_flag)}));
    }
    // Caller-sized texts: the status, the size as asked, the text.
    ASSERT_EQ(c.call(40, with_handle(0, {file, 256}), &reply), RPC_SUCCESS);
    ASSERT_GE(reply.size(), 1u);
    EXPECT_EQ(reply[0], word_of(slink_st));
    ASSERT_EQ(c.call(73, with_handle(0, {main1, 0, 0, 0, 1024}), &reply), RPC_SUCCESS);
    ASSERT_GE(reply.size(), 1u);
    EXPECT_EQ(reply[0], word_of(cltxt_st));
    if (cltxt_st == 0) {
        // Skips the status and the size. text_at moves at past the text, so at then points to the
        // presence word of the exists flag, and the size check below shows that nothing follows
        // the flag.
        std::size_t at = 2;
        EXPECT_EQ(reply[1], 1024u);
        EXPECT_EQ(qibrpc_raw::text_at(reply, &at), std::string(cltxt));
        ASSERT_EQ(reply.size(), at + 2);
        EXPECT_EQ(reply[at], 1u);
        EXPECT_EQ(reply[at + 1], static_cast<std::uint32_t>(exists));
    }
    ASSERT_EQ(c.call(55, with_handle(0, qibrpc_raw::cat({{main1, 0, 0, 1}, qibrpc_raw::str8(""),
                                                         {1024}})),
                     &reply),
              RPC_SUCCESS);
    ASSERT_GE(reply.size(), 1u);
    EXPECT_EQ(reply[0], word_of(prep_st));
    if (prep_st == 0) {
        // Only the text is compared after the status; prep_rec is filled in process but not
        // checked against the reply.
        std::size_t at = 2;
        EXPECT_EQ(qibrpc_raw::text_at(reply, &at), std::string(prep));
    }
    // Scans one item a call: n, status, cursor, maximum, count, items (two
    // arrays of the count for procedure 15).
    auto scan = [&](std::uint32_t proc, tbs_dbid_t obj, std::size_t arrays) {
        // The lambda returns a value, so it uses EXPECT and plain breaks: googletest's ASSERT
        // macros work only in functions returning void. A reply that is too short ends the scan
        // with items missing, which the callers' comparisons catch.
        scan_result r;
        std::uint32_t cur = 0;
        for (int guard = 0; guard < 64; ++guard) {
            EXPECT_EQ(c.call(proc, with_handle(0, {obj, 1, cur, 1}), &reply), RPC_SUCCESS);
            if (reply.size() < 7) break;
            r.status = static_cast<tbs_status_t>(reply[2]);
            if (r.status != 0) break;
            const std::uint32_t n = reply[6];
            // Each array after the first has a count word of its own before it. With two arrays
            // and n of 1 the reply needs 7 + 2 * 2 - 1 = 10 words: the version at 7, the second
            // count at 8 and the label type at 9.
            if (reply.size() < 7 + arrays * (n + 1) - 1) break;
            for (std::uint32_t i = 0; i < n; ++i) {
                r.items.push_back(reply[7 + i]);
                if (arrays == 2) r.items.push_back(reply[7 + n + 1 + i]);
            }
            cur = reply[4];
            if (cur == 0) break;
        }
        return r;
    };
    const scan_result got_subs = scan(7, main, 1);
    EXPECT_EQ(got_subs.status, subs.status);
    EXPECT_EQ(got_subs.items, subs.items);
    const scan_result got_labels = scan(48, main1, 1);
    EXPECT_EQ(got_labels.status, labels.status);
    EXPECT_EQ(got_labels.items, labels.items);
    const scan_result got_label_vers = scan(15, file, 2);
    EXPECT_EQ(got_label_vers.status, label_vers.status);
    EXPECT_EQ(got_label_vers.items, label_vers.items);
    // This is a single call with a maximum of one, while ckouts is the total of a full scan, so
    // the counts can agree only while the file has at most one checkout.
    ASSERT_EQ(c.call(68, with_handle(0, {file, 1, 0, 1}), &reply), RPC_SUCCESS);
    ASSERT_GE(reply.size(), 7u);
    EXPECT_EQ(reply[2], word_of(ckouts_st));
    EXPECT_EQ(static_cast<int>(reply[6]), ckouts);
    // Directory scans: the buffer size, n, the maximum, the status, the
    // names (17: counted bytes; 18: a counted array of one character a
    // word), the entries (place, object, name's offset), the last place.
    ASSERT_EQ(c.call(17, with_handle(0, {src2, 0, 256, 8}), &reply), RPC_SUCCESS);
    // The flag tells how the names are packed: false for the counted bytes of procedure 17, true
    // for procedure 18 with one character in each word.
    EXPECT_EQ(decode_dir_scan(reply, false), entries_here);
    ASSERT_EQ(c.call(18, with_handle(0, {src2, file, 0, 256, 8}), &reply), RPC_SUCCESS);
    EXPECT_EQ(decode_dir_scan(reply, true), named_here);
    const std::string log = broker_env::read_file(q->host + "/log/error_log");
    EXPECT_EQ(log.find("is not available in this server"), std::string::npos) << log;
}

}  // namespace

BROKER_ENV_MAIN()
