// qibrpc_server as a real process answering the one-value procedures on
// branches, elements, versions, version maps, types, directories, work and
// hyperlinks of the example qib as their public entries do in this
// process: the same status, and the same value when the call succeeds;
// their scans give the same items.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "programs/qibrpc_server/server_env.h"
#include "qib/map_db.h"
#include "qib/qib_ob.h"
#include "qib/qib_obj.h"
#include "qib/qib_type.h"
#include "qib/qib_ver.h"
#include "qib/qib_vtree.h"
#include "tbs/status.h"

namespace {

using namespace server_test;
using qibrpc_raw::client;

// One call and its expected answer. The fields leave out the handle because with_handle puts it in
// front when the call is sent, and the expected pair is taken from the public entry before the
// server process is started.
struct row {
    std::uint32_t proc;
    words fields;         // after the handle
    tbs_status_t status;  // the entry's in this process
    std::uint32_t value;  // its out-value, when the status is 0
    const char* what;
};

// The entry runs at once, while the row is being built, so the handle must still be open. The
// value starts at zero and is narrowed to the one 32-bit word a reply carries, so an int of -1 is
// expected as 0xffffffff.
template <typename T, typename F>
row one(std::uint32_t proc, words fields, const char* what, F entry) {
    T value{};
    const tbs_status_t st = entry(&value);
    return {proc, std::move(fields), st, static_cast<std::uint32_t>(value), what};
}

TEST_F(ServerTest, OneValueProceduresAnswerAsTheirEntries) {
    start_broker(false);
    qibinfo* h = nullptr;
    // This handle lives in the test's own process and serves only to work out the expected
    // answers; it is closed before the server is started.
    ASSERT_EQ(qib_ob_register_replica(&q->replica, nullptr, nullptr, nullptr, 1, &h), 0);
    const std::vector<tbs_dbid_t> first = first_objects(h, {2, 5});
    const tbs_dbid_t dir = first[0], file = first[1];
    // Everything below is derived from these two ids, so a zero for either ends the test here.
    ASSERT_NE(dir, 0u);
    ASSERT_NE(file, 0u);
    tbs_dbid_t dmain = 0, fmain = 0, dver0 = 0, fver0 = 0, brtype = 0, eltype = 0;
    ASSERT_EQ(qib_elem_get_main_branch(h, dir, &dmain), 0);
    ASSERT_EQ(qib_elem_get_main_branch(h, file, &fmain), 0);
    ASSERT_EQ(qib_branch_get_ver(h, dmain, 0, &dver0), 0);
    ASSERT_EQ(qib_branch_get_ver(h, fmain, 0, &fver0), 0);
    ASSERT_EQ(qib_obj_get_type(h, fmain, &brtype), 0);
    ASSERT_EQ(qib_obj_get_type(h, file, &eltype), 0);
    tbs_uuid_t view{};
    // A made-up view id, so the questions about checkouts, work and hyperlinks concern a view that
    // has none in the example.
    std::memset(&view, 0x5a, sizeof view);
    // The leading 1 is the presence word that says a view id follows.
    const words uuid = qibrpc_raw::cat({{1}, uuid_words(view)});
    using qibrpc_raw::cat;
    using qibrpc_raw::str8;

    std::vector<row> rows;
    rows.push_back(one<tbs_dbid_t>(4, {fmain}, "parent of a main branch", [&](tbs_dbid_t* o) {
        return qib_branch_get_parent_branch(h, fmain, o);
    }));
    // The element type's id stands where a label type's is expected. Whatever status the entry
    // gives for it is recorded, and the server must give the same.
    rows.push_back(
        one<tbs_dbid_t>(3, {fmain, eltype}, "label version of no label type", [&](tbs_dbid_t* o) {
            return qib_branch_get_label_ver(h, fmain, eltype, o);
        }));
    rows.push_back(one<tbs_dbid_t>(
        5, {fmain, brtype}, "sub-branch of the branch's own type",
        [&](tbs_dbid_t* o) { return qib_branch_get_sub_branch(h, fmain, brtype, o); }));
    rows.push_back(
        one<tbs_dbid_t>(10, cat({{file}, str8("/main")}), "branch by path name",
                        [&](tbs_dbid_t* o) { return qib_elem_get_branch(h, file, "/main", o); }));
    rows.push_back(one<tbs_dbid_t>(
        16, cat({{dver0}, str8("no such name")}), "name not in it",
        [&](tbs_dbid_t* o) { return qib_nsdir_lookup_obj(h, dver0, "no such name", o); }));
    // The entry fills a qib_occurs_t, so the value is read into one and then copied to the 32-bit
    // word the row compares.
    rows.push_back(
        one<std::int32_t>(41, {eltype}, "occurrence of the element type", [&](std::int32_t* o) {
            qib_occurs_t v{};
            const tbs_status_t st = qib_type_get_occurs(h, eltype, &v);
            *o = static_cast<std::int32_t>(v);
            return st;
        }));
    rows.push_back(one<tbs_dbid_t>(42, {fver0}, "branch of a version",
                                   [&](tbs_dbid_t* o) { return qib_ver_get_branch(h, fver0, o); }));
    // The second id is an element and not a version, which puts the same procedure through a wrong
    // kind of object.
    for (const tbs_dbid_t v : {fver0, file})
        rows.push_back(
            one<qib_ver_num_t>(44, {v}, "number of a version, or of no version",
                               [&](qib_ver_num_t* o) { return qib_ver_get_ver_num(h, v, o); }));
    rows.push_back(
        one<tbs_dbid_t>(45, cat({{fmain}, uuid}), "checkout in a view of none", [&](tbs_dbid_t* o) {
            return qib_branch_get_ckout_ver(h, fmain, &view, o);
        }));
    for (const tbs_dbid_t e : {file, dir})
        rows.push_back(one<int>(57, {e}, "text file or not",
                                [&](int* o) { return qib_elem_is_text_file(h, e, o); }));
    rows.push_back(one<int>(64, uuid, "work of a view",
                            [&](int* o) { return qib_work_view_has_work(h, &view, o); }));
    rows.push_back(one<int>(65, uuid, "hyperlinks of a view",
                            [&](int* o) { return qib_hlink_view_has_hlink(h, &view, o); }));
    rows.push_back(
        one<tbs_dbid_t>(66, {eltype}, "version map of no label type",
                        [&](tbs_dbid_t* o) { return qib_vermap_get_info(h, eltype, o); }));
    // The ids are a directory element, a version of it and a file element, so that the procedure
    // is compared on three kinds of argument.
    for (const tbs_dbid_t d : {dir, dver0, file})
        rows.push_back(one<int>(79, {d}, "view-writable directory or not",
                                [&](int* o) { return qib_nsdir_is_view_writable(h, d, o); }));
    // Scans one item a call: the sub-branches of the main branch and the
    // labels of its first version.
    using next_fn = tbs_status_t (*)(qibinfo*, tbs_dbid_t, qib_cursor_h_t*, int, tbs_dbid_t*, int*);
    // The items are collected in process first and later compared with the server's as whole
    // lists, so order and duplicates count too.
    struct scan {
        std::uint32_t proc;
        tbs_dbid_t of;
        std::vector<tbs_dbid_t> items;
    };
    // A branch with sub-branches and a version with labels of the example.
    tbs_dbid_t sprouting = dmain, labelled = fver0;
    // Asks for a single item and then gives the scan up, so a cursor that is still open has to be
    // closed here. A failing scan counts as having none.
    auto has_some = [&](next_fn next, tbs_dbid_t of) {
        qib_cursor_h_t cursor = nullptr;
        tbs_dbid_t item = 0;
        int n = 0;
        const bool some = next(h, of, &cursor, 1, &item, &n) == 0 && n > 0;
        if (cursor != nullptr) qib_ob_cursor_close(h, &cursor);
        return some;
    };
    bool found_branch = false, found_version = false;
    // Tries the ids from 1 to 3999 and stops as soon as both kinds are found. If one is not found,
    // the defaults set above stay, and the check for empty lists below decides whether they will
    // do.
    for (tbs_dbid_t d = 1; d < 4000 && !(found_branch && found_version); ++d) {
        qib_mtype_t m = 0;
        // Ids that name no object fail here and are passed over.
        if (qib_obj_get_mtype(h, d, &m) != 0) continue;
        // The meta-type is looked at first, so that each scan is tried only on the kind of object
        // it takes.
        if (m == 11 && !found_branch && has_some(qib_branch_next_sub_branches, d)) {
            sprouting = d;
            found_branch = true;
        }
        if ((m == 3 || m == 6) && !found_version && has_some(qib_ver_next_labels, d)) {
            labelled = d;
            found_version = true;
        }
    }
    std::vector<scan> scans = {{7, sprouting, {}}, {48, labelled, {}}, {8, fmain, {}}};
    // Paired with scans by index: procedure 7 with the sub-branches, 48 with the labels, 8 with
    // the versions. A change to one list needs the same change in the other.
    const next_fn nexts[] = {qib_branch_next_sub_branches, qib_ver_next_labels,
                             qib_branch_next_vers};
    for (std::size_t i = 0; i < scans.size(); ++i) {
        qib_cursor_h_t cursor = nullptr;
        // The bound keeps a cursor that never becomes null from hanging the test. At one item a
        // call, 64 calls must be enough for the whole scan, or the cursor check after the loop
        // fails.
        for (int guard = 0; guard < 64; ++guard) {
            tbs_dbid_t item = 0;
            int n = 0;
            ASSERT_EQ(nexts[i](h, scans[i].of, &cursor, 1, &item, &n), 0) << scans[i].proc;
            // A call may succeed without an item, for instance the one that ends the scan, so the
            // count is checked before the item is kept.
            if (n == 1) scans[i].items.push_back(item);
            if (cursor == nullptr) break;
        }
        ASSERT_EQ(cursor, nullptr) << scans[i].proc;
    }
    // Two empty lists would compare equal and prove nothing.
    for (const scan& sc : scans) ASSERT_FALSE(sc.items.empty()) << sc.proc;
    // A version id string as of a time (and of now, no time sent): the
    // version and the time flag.
    struct as_of {
        words fields;
        tbs_status_t status;
        tbs_dbid_t ver;
        int flag;
    };
    std::vector<as_of> times;
    // Each string is asked twice, with and without a time, which makes six cases; the last string
    // has a version number far beyond what the example is likely to hold.
    for (const std::string idstr : {"/main/0", "/main/LATEST", "/main/99999"}) {
        for (const bool timed : {true, false}) {
            const tbs_timeval_t when{0x7fffffff, 0};
            // With a time the words are 1, the seconds and the microseconds; without one a single
            // 0 says that none follows.
            as_of a{cat({{file}, str8(idstr), timed ? words{1, 0x7fffffffu, 0} : words{0}}), 0, 0,
                    0};
            a.status = qib_elem_idstr_time_to_version(h, file, idstr.c_str(),
                                                      timed ? &when : nullptr, &a.ver, &a.flag);
            times.push_back(std::move(a));
        }
    }
    map_db_close_qib(&h);
    // Both kinds of answer are among them.
    int failed = 0;
    for (const row& r : rows) failed += r.status != TBS_STATUS_OK ? 1 : 0;
    // With only successes the failure statuses would go uncompared, and with only failures no
    // value would be checked at all.
    ASSERT_GT(failed, 0);
    ASSERT_LT(failed, static_cast<int>(rows.size()));

    process p;
    client c;
    // A fatal failure inside the helper ends only the helper, so it is checked here before the
    // client is used.
    ASSERT_NO_FATAL_FAILURE(serve_by_hand(&p, &c));
    for (const row& r : rows) {
        words reply;
        ASSERT_EQ(c.call(r.proc, with_handle(0, r.fields), &reply), RPC_SUCCESS) << r.proc;
        // A status, a presence word and a value come back even when the call failed; in that case
        // the value word is not compared.
        ASSERT_EQ(reply.size(), 3u) << r.proc << " " << r.what;
        EXPECT_EQ(reply[0], static_cast<std::uint32_t>(r.status)) << r.proc << " " << r.what;
        EXPECT_EQ(reply[1], 1u) << r.proc << " " << r.what;
        if (r.status == TBS_STATUS_OK) {
            EXPECT_EQ(reply[2], r.value) << r.proc << " " << r.what;
        }
    }
    // n, status, cursor, maximum, count, the items.
    for (const scan& sc : scans) {
        // The scan is repeated through the server. Cursor word 0 starts it, the cursor in reply[4]
        // goes into the next call, and 0 coming back ends it.
        std::vector<tbs_dbid_t> there;
        std::uint32_t cur = 0;
        for (int guard = 0; guard < 64; ++guard) {
            words reply;
            ASSERT_EQ(c.call(sc.proc, with_handle(0, {sc.of, 1, cur, 1}), &reply), RPC_SUCCESS);
            ASSERT_GE(reply.size(), 7u) << sc.proc;
            ASSERT_EQ(reply[2], 0u) << sc.proc;
            // The count in reply[6] comes from the server, so the loop is also bounded by the
            // words that really arrived.
            for (std::uint32_t i = 0; i < reply[6] && 7 + i < reply.size(); ++i)
                there.push_back(reply[7 + i]);
            cur = reply[4];
            if (cur == 0) break;
        }
        // A cursor other than 0 here means that the 64 calls ran out before the scan ended.
        EXPECT_EQ(cur, 0u) << sc.proc;
        EXPECT_EQ(there, sc.items) << sc.proc;
    }
    // status, the version, the flag, each after its presence word.
    for (const as_of& a : times) {
        words reply;
        ASSERT_EQ(c.call(47, with_handle(0, a.fields), &reply), RPC_SUCCESS);
        ASSERT_EQ(reply.size(), 5u);
        EXPECT_EQ(reply[0], static_cast<std::uint32_t>(a.status));
        if (a.status == TBS_STATUS_OK) {
            EXPECT_EQ(reply[2], a.ver);
            EXPECT_EQ(reply[4], static_cast<std::uint32_t>(a.flag));
        }
    }
    const std::string log = broker_env::read_file(q->host + "/log/error_log");
    // A refused procedure could still match a row that expects a failure, if the two statuses were
    // equal. The log tells the cases apart.
    EXPECT_EQ(log.find("is not available in this server"), std::string::npos) << log;
}

}  // namespace

BROKER_ENV_MAIN()
