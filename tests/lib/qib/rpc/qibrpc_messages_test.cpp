// The messages of program 390518 version 2, word by word: argument records
// typed from the message tables go through the dispatcher to the fake
// entries, which must see the fields in order, and the replies must be the
// words typed here.  Every vector also decodes and encodes again to the same
// bytes with the procedure's own routines.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qibrpc_fake.h"
#include "rpc/qibrpc_internal.h"

namespace {

using qibrpc_fake::bytes_of;
using qibrpc_fake::cat;
using qibrpc_fake::hex;
using qibrpc_fake::str8;
using qibrpc_fake::words;

// The fake oid 01..10 on the wire: time_low, time_hi << 16 | time_mid, the
// clock-sequence bytes with node bytes 0-1, node bytes 2-5.
const words OID = {0x01020304, 0x07080506, 0x090a0b0c, 0x0d0e0f10};
// A uuid whose first byte is 0xab (the fake calls it "uab").
const words UAB = {0xab000000, 0, 0, 0};
// A file status of zeros: four words, two empty sids, size low and high,
// the node, four timevals.
const words FSTAT0 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// The fake's checkout record for base dbid 7: reserved 1, branch 8, the
// view uuid, host "host", path "/v", checkout 9, predecessor 10, its number
// 4, master 12.
const words CKOUT7 = cat({{1, 8}, OID, str8("host"), str8("/v"), {9, 10, 4, 12}});
// A cleartext construction record: oid, flag, dbid 77, seven empty texts.
const words CLTXT77 = {0, 0, 0, 0, 0, 77, 0, 0, 0, 0, 0, 0, 0};

// The header word and the handle h0 with operation-group code 0.
const words H0 = {0, 0, 0};

struct message {
    std::uint32_t proc;
    words args;
    std::string calls;
    words reply;
};

class Messages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::uint32_t index = 99;
        ASSERT_TRUE(qibrpc_qibh_index(qibrpc_fake::handle(0), &index));
        ASSERT_EQ(index, 0u);
        ASSERT_TRUE(qibrpc_qibh_index(qibrpc_fake::handle(1), &index));
        ASSERT_EQ(index, 1u);
    }
    void SetUp() override {
        qibrpc_fake::install();
        qibrpc_hooks_t h{nullptr, nullptr, [](int) {}};
        qibrpc_set_hooks(&h);
    }

    // Decodes bytes with the routine into a zeroed record of the size and
    // encodes the record again.
    static std::string again(xdrproc_t proc, std::size_t size, const std::string& bytes) {
        std::vector<unsigned char> rec(size + 64, 0);
        std::string in = bytes;
        XDR d;
        xdrmem_create(&d, in.data(), static_cast<u_int>(in.size()), XDR_DECODE);
        const bool decoded = (*proc)(&d, rec.data()) != 0;
        const u_int used = XDR_GETPOS(&d);
        xdr_destroy(&d);
        std::string out;
        if (decoded && used == in.size()) {
            std::vector<char> buf(in.size() + 64);
            XDR e;
            xdrmem_create(&e, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
            if ((*proc)(&e, rec.data())) out.assign(buf.data(), XDR_GETPOS(&e));
            xdr_destroy(&e);
        } else {
            out = decoded ? "not all bytes used" : "did not decode";
        }
        XDR f{};
        f.x_op = XDR_FREE;
        (*proc)(&f, rec.data());
        return out;
    }

    static void check(const message& m) {
        SCOPED_TRACE("procedure " + std::to_string(m.proc));
        const qibrpc::proc_row& row = qibrpc::row(m.proc);
        const std::string args = bytes_of(m.args);
        EXPECT_EQ(hex(again(row.over, row.args_size, args)), hex(args)) << "argument record";
        qibrpc_fake::clear();
        qibrpc_outcome outcome = QIBRPC_UNSENDABLE;
        const std::string reply = qibrpc_fake::serve(m.proc, m.args, &outcome);
        ASSERT_EQ(outcome, QIBRPC_REPLIED);
        EXPECT_EQ(qibrpc_fake::joined(), m.calls);
        EXPECT_EQ(hex(reply), hex(bytes_of(m.reply)));
        EXPECT_EQ(hex(again(row.back, row.result_size, reply)), hex(reply)) << "result record";
    }
};

TEST_F(Messages, OneDbidInOneValueOut) {
    const message cases[] = {
        {2, cat({H0, {7}}), "qib_branch_get_elem(h0,7)", {0, 1, 1007}},
        {4, cat({H0, {7}}), "qib_branch_get_parent_branch(h0,7)", {0, 1, 1007}},
        {12, cat({H0, {7}}), "qib_elem_get_main_branch(h0,7)", {0, 1, 1007}},
        {34, cat({H0, {7}}), "qib_obj_get_type(h0,7)", {0, 1, 1007}},
        {42, cat({H0, {7}}), "qib_ver_get_branch(h0,7)", {0, 1, 1007}},
        {66, cat({H0, {7}}), "qib_vermap_get_info(h0,7)", {0, 1, 1007}},
        {33, cat({H0, {7}}), "qib_obj_get_oid(h0,7)", cat({{0, 1}, OID})},
        {41, cat({H0, {7}}), "qib_type_get_occurs(h0,7)", {0, 1, 3}},
        {44, cat({H0, {7}}), "qib_ver_get_ver_num(h0,7)", {0, 1, 1007}},
        {57, cat({H0, {7}}), "qib_elem_is_text_file(h0,7)", {0, 1, 1}},
        {77, cat({H0, {7}}), "qib_obj_is_readable(h0,7)", {0, 1, 1}},
        {79, cat({H0, {7}}), "qib_nsdir_is_view_writable(h0,7)", {0, 1, 1}},
        {80, cat({H0, {7}}), "qib_nsdir_is_searchable(h0,7)", {0, 1, 1}},
        {69, cat({H0, {7}}), "qib_ver_get_ckout_info(h0,7)", cat({{0, 1}, CKOUT7})},
        // The second handle, under a header whose upper bits are set.
        {2, {0x100, 1, 0, 7}, "qib_branch_get_elem(h1,7)", {0, 1, 1007}},
    };
    for (const auto& m : cases) check(m);
}

TEST_F(Messages, ADbidAndASecondKeyIn) {
    const message cases[] = {
        {3, cat({H0, {7, 8}}), "qib_branch_get_label_ver(h0,7,8)", {0, 1, 1007}},
        {5, cat({H0, {7, 8}}), "qib_branch_get_sub_branch(h0,7,8)", {0, 1, 1007}},
        {6, cat({H0, {7, 3}}), "qib_branch_get_ver(h0,7,3)", {0, 1, 1007}},
        {10, cat({H0, {7}, str8("main")}), "qib_elem_get_branch(h0,7,'main')", {0, 1, 1007}},
        {13,
         cat({H0, {7}, str8("/main/3")}),
         "qib_elem_idstr_to_version(h0,7,'/main/3')",
         {0, 1, 1007}},
        {16, cat({H0, {7}, str8("")}), "qib_nsdir_lookup_obj(h0,7,'')", {0, 1, 1007}},
        // A string8 of -1 is no string at all.
        {16, cat({H0, {7, 0xffffffff}}), "qib_nsdir_lookup_obj(h0,7,nostr)", {0, 1, 1007}},
        {45, cat({H0, {7, 1}, UAB}), "qib_branch_get_ckout_ver(h0,7,uab)", {0, 1, 1007}},
        {45, cat({H0, {7, 0}}), "qib_branch_get_ckout_ver(h0,7,nouuid)", {0, 1, 1007}},
        {67, cat({H0, {7, 1}, UAB}), "qib_elem_get_ckout(h0,7,uab)", cat({{0, 1}, CKOUT7})},
        {70,
         cat({H0, {7, 1}}),
         "qib_obj_get_fstat_db(h0,7,1)",
         {0, 1, 1, 0644, 1, 0, 0, 0, 2, 1, 9, 0, 0, 0, 0, 0, 0, 0, 0}},
        {82, cat({H0, {7, 1}}), "obj_get_rolemap(h0,7,1,1,1) map_obj_get_oid(h0,81)",
         cat({{0, 1}, OID})},
    };
    for (const auto& m : cases) check(m);
}

TEST_F(Messages, AKeyOtherThanADbidIn) {
    const message cases[] = {
        {27, cat({H0, {5}}), "qib_ob_get_wk_obj(h0,5)", {0, 1, 1005}},
        {28, cat({H0, {1}, UAB}), "qib_ob_view_uuid_to_view(h0,uab)", {0, 1, 1001}},
        {38, cat({H0, {1}, OID}), "qib_obj_oid_to_dbid(h0,u01)", {0, 1, 1002}},
        {38, cat({H0, {0}}), "qib_obj_oid_to_dbid(h0,nouuid)", {0, 1, 1002}},
        {39, cat({H0, {2}, str8("x")}), "qib_obj_resolve(h0,2,'x')", {0, 1, 1003}},
        {64, cat({H0, {1}, UAB}), "qib_work_view_has_work(h0,uab)", {0, 1, 1}},
        {65, cat({H0, {0}}), "qib_hlink_view_has_hlink(h0,nouuid)", {0, 1, 1}},
        {78, cat({H0, {44}}), "qib_ob_is_enforcing_acls(h0,44)", {0, 1, 1}},
        // Credentials with empty sids and no groups.
        {84, cat({H0, {0, 0, 0}}), "qib_ob_check_qib_access(h0,sid0)", {0, 1, 1}},
        {86, cat({H0, {0, 0, 0}}), "qib_ob_check_qib_access_whole(h0,whole0)", {0, 1, 1}},
    };
    for (const auto& m : cases) check(m);
}

TEST_F(Messages, TheHandleAloneIn) {
    const message cases[] = {
        {51, H0, "qib_ob_start_op_group(h0)", {0}},
        {52, H0, "qib_ob_stop_op_group(h0)", {0}},
        {53, H0, "qib_ob_stop_op_group_next(h0)", {0}},
        {23, H0, "qib_ob_gen_oid(h0)", cat({{0, 1}, OID})},
        {24, H0, "qib_ob_get_gen_num(h0)", {0, 1, 42}},
        {25, H0, "qib_ob_get_root_nsdir_elem(h0)", {0, 1, 1004}},
        {26, H0, "qib_ob_get_time(h0)", {0, 1, 1700000000, 250000}},
        {59, H0, "qib_ob_is_replicated(h0)", {0, 1, 1}},
        {63, H0, "qib_ob_is_pc_line_count(h0)", {0, 1, 1}},
        // The owner's record: outer boolean 1, inner 1, empty sids, no groups.
        {74, H0, "qib_ob_get_qib_owner_sid(h0)", {0, 1, 1, 0, 0, 0}},
    };
    for (const auto& m : cases) check(m);
}

TEST_F(Messages, AnOwnerThatCannotBeGivenAnswersAnEmptyInnerPointer) {
    qibrpc_fake::set_status(1002);
    check({74, H0, "qib_ob_get_qib_owner_sid(h0)", {1002, 1, 0}});
}

TEST_F(Messages, CallerSizedTexts) {
    const message cases[] = {
        {32, cat({H0, {7, 100}}), "qib_obj_get_name(h0,7,100)", cat({{0, 100}, str8("name7")})},
        // Size 0: a one-byte buffer, an empty text.
        {32, cat({H0, {7, 0}}), "qib_obj_get_name(h0,7,0)", {0, 0, 0}},
        // Past the cap the entry gets the cap and the reply echoes the request.
        {32, cat({H0, {7, 70000}}), "qib_obj_get_name(h0,7,65536)",
         cat({{0, 70000}, str8("name7")})},
        {40, cat({H0, {9, 10}}), "qib_slink_get_text(h0,9,10)", cat({{0, 10}, str8("link")})},
        {49, cat({H0, {7, 1}, OID, {8, 1, 64}}), "qib_obj_get_data_pname(h0,7,u01,8,1,64)",
         cat({{0, 64}, str8("/p")})},
        {73, cat({H0, {7, 0, 8, 2, 64}}), "qib_ver_construct_cltxt_pname(h0,7,nouuid,8,2,64)",
         cat({{0, 64}, str8("/c"), {1, 1}})},
        {55, cat({H0, {7, 0, 8, 1}, str8("insert_cr"), {64}}),
         "qib_ver_construct_cltxt_prep_suf(h0,7,nouuid,8,1,'insert_cr',64)",
         cat({{0, 64}, str8("/t"), {1}, CLTXT77})},
        {54, cat({H0, {1}, CLTXT77, {64}}), "qib_ver_construct_cltxt_cleanup(h0,info77,64)",
         cat({{0, 64}, str8("/f")})},
        // A text the entry cuts at the size it was given.
        {32, cat({H0, {1234, 5}}), "qib_obj_get_name(h0,1234,5)", cat({{0, 5}, str8("name1")})},
    };
    for (const auto& m : cases) check(m);
}

TEST_F(Messages, OtherSingleShotProcedures) {
    int exits = 0;
    static int* exit_count;
    exit_count = &exits;
    qibrpc_hooks_t h{nullptr, nullptr, [](int status) { *exit_count += status == 0 ? 1 : 100; }};
    qibrpc_set_hooks(&h);
    const message cases[] = {
        {1, {0, 7}, "", {0, 1, 7}},
        {1, {0, 4}, "", {0, 1, 4}},
        // Another type is kept and answered with type 7 and 1007.
        {1, {0, 3}, "", {1007, 1, 7}},
        {9, cat({H0, {1}, OID, {0, 5}}), "qib_do_oid_update_ref(h0,u01,nouuid,5)", {0}},
        {19,
         cat({H0, {3, 1}}),
         "qib_ob_all_cache_action(h0,3,1) qib_ob_fstat_cache_action(h0,2)",
         {0}},
        // 20 closes as 75 does and keeps the handle.
        {20, {0, 1, 0, 0}, "qib_ob_close_resources(h0)", {0}},
        {20, {0, 0}, "qib_ob_close_resources(null)", {0}},
        {75, {0, 1, 1, 0}, "qib_ob_close_resources(h1)", {0}},
        {75, {0, 0}, "qib_ob_close_resources(null)", {0}},
        {21, cat({H0, {0}}), "qib_ob_cursor_close(h0,nocursor)", {0, 1, 0}},
        {22, cat({H0, {1}}), "qib_ob_enable_idle_timeout(h0,1)", {0}},
        {47,
         cat({H0, {7}, str8("/main/2"), {1, 5, 0}}),
         "qib_elem_idstr_time_to_version(h0,7,'/main/2',t5)",
         {0, 1, 1007, 1, 1}},
        {47,
         cat({H0, {7}, str8("x"), {0}}),
         "qib_elem_idstr_time_to_version(h0,7,'x',notime)",
         {0, 1, 1007, 1, 1}},
        {71, cat({H0, {7, 1, 3, 2}}), "qib_obj_get_view_info(h0,7,1,3,2)",
         cat({{0, 1}, OID, {1, 5, 1, 1007, 1}, FSTAT0, {1, 1}})},
        {72, cat({H0, {1}, OID, {1, 3, 2}}), "qib_obj_get_view_info_by_oid(h0,u01,1,3,2)",
         cat({{0, 1, 1005, 1, 5, 1, 1006, 1}, FSTAT0, {1, 1}})},
        // The ACLs are freed after the reply; a null ACL travels as "none" 1.
        {81, cat({H0, {1}, OID, {1, 44}}),
         "map_obj_oid_to_dbid(h0,u01) rolemap_get_effective_acl_info(h0,500,'nocreds',44,0,1) "
         "qib_rolemap_effective_acl_free_info(1)",
         cat({{0, 1, 1, 44, 1, 0, 1, 0, 1, 0, 1, 1, 3, 4, 1}, OID})},
        {76, {}, "", {0}},
    };
    for (const auto& m : cases) check(m);
    EXPECT_EQ(exits, 1);  // procedure 76 alone asked the loop to stop
}

TEST_F(Messages, CursorBatches) {
    // The fake scans give items 1, 2, 3 and end with an empty batch.
    const message cases[] = {
        // A new scan with room 2: the first two items, cursor slot 1.
        {7,
         cat({H0, {7, 1, 0, 2}}),
         "qib_branch_next_sub_branches(h0,7,new,2)",
         {1, 2, 0, 1, 1, 2, 2, 1, 2}},
        // Sent back: the last item, still slot 1.
        {7,
         cat({H0, {7, 1, 1, 2}}),
         "qib_branch_next_sub_branches(h0,7,scan,2)",
         {1, 1, 0, 1, 1, 2, 1, 3}},
        // The end: no items, cursor 0, the count place left at 0.
        {7,
         cat({H0, {7, 1, 1, 2}}),
         "qib_branch_next_sub_branches(h0,7,scan,2)",
         {1, 0, 0, 1, 0, 2, 0}},
        // Room 0: nothing yet, the scan goes on in slot 1 until closed.
        {8, cat({H0, {9, 1, 0, 0}}), "qib_branch_next_vers(h0,9,new,0)", {1, 0, 0, 1, 1, 0, 0}},
        {21, cat({H0, {1, 1}}), "qib_ob_cursor_close(h0,scan)", {0, 1, 0}},
        // Slot 1 is free again for the next new scan.
        {48,
         cat({H0, {4, 1, 0, 5}}),
         "qib_ver_next_labels(h0,4,new,5)",
         {1, 3, 0, 1, 1, 5, 3, 1, 2, 3}},
        {48, cat({H0, {4, 1, 1, 5}}), "qib_ver_next_labels(h0,4,scan,5)", {1, 0, 0, 1, 0, 5, 0}},
        // Two arrays of the same count.
        {15,
         cat({H0, {3, 1, 0, 4}}),
         "qib_elem_next_label_vers(h0,3,new,4)",
         {1, 3, 0, 1, 1, 4, 3, 1, 2, 3, 3, 101, 102, 103}},
        {15,
         cat({H0, {3, 1, 1, 4}}),
         "qib_elem_next_label_vers(h0,3,scan,4)",
         {1, 0, 0, 1, 0, 4, 0, 0}},
        {37,
         cat({H0, {6, 1, 1, 0, 8}}),
         "qib_obj_next_parent_nsdirs(h0,6,1,new,8)",
         {1, 3, 0, 1, 1, 8, 3, 1, 2, 3}},
        {37,
         cat({H0, {6, 1, 1, 1, 8}}),
         "qib_obj_next_parent_nsdirs(h0,6,1,scan,8)",
         {1, 0, 0, 1, 0, 8, 0}},
        {85,
         cat({H0, {6, 2, 1, 0, 8}}),
         "qib_obj_next_parent_nsdir_vers_byelem(h0,6,2,new,8)",
         {1, 3, 0, 1, 1, 8, 3, 1, 2, 3}},
        {85,
         cat({H0, {6, 2, 1, 1, 8}}),
         "qib_obj_next_parent_nsdir_vers_byelem(h0,6,2,scan,8)",
         {1, 0, 0, 1, 0, 8, 0}},
        // Checkout records (the fake's base is ten times the item).
        {68, cat({H0, {6, 1, 0, 1}}), "qib_elem_next_ckouts(h0,6,new,1)",
         cat({{1, 1, 0, 1, 1, 1, 1, 1, 11}, OID, str8("host"), str8("/v"), {12, 13, 4, 15}})},
        {21, cat({H0, {1, 1}}), "qib_ob_cursor_close(h0,scan)", {0, 1, 0}},
        // No cursor sent: none in the reply.
        {7,
         cat({H0, {7, 0, 2}}),
         "qib_branch_next_sub_branches(h0,7,nocursor,2)",
         {1, 0, 1072, 0, 2, 0}},
    };
    for (const auto& m : cases) check(m);
    EXPECT_EQ(qibrpc_open_cursors(), 0u);
    EXPECT_EQ(qibrpc_fake::open_scans(), 0);
}

TEST_F(Messages, DirectoryEntries) {
    const message cases[] = {
        // The used part of the names: "a", "bc" and their zeros; each entry
        // with its two words and its name's offset.
        {17,
         cat({H0, {7, 4, 100, 10}}),
         "qib_nsdir_next_entries(h0,7,4,100,10)",
         {100, 1, 2, 10, 0, 5, 0x61006263, 0, 2, 10, 20, 0, 11, 21, 2, 1, 9}},
        // No entries: a name buffer of length 0.
        {17,
         cat({H0, {7, 4, 100, 1}}),
         "qib_nsdir_next_entries(h0,7,4,100,1)",
         {100, 1, 0, 1, 0, 0, 0, 1, 9}},
        // Procedure 18 sends the whole buffer, a unit per byte.
        {18,
         cat({H0, {7, 8, 4, 3, 10}}),
         "qib_nsdir_obj_next_entries(h0,7,8,4,3,10)",
         {3, 1, 1, 10, 0, 3, 'x', 0, 0, 1, 12, 22, 0, 1, 8}},
        {18,
         cat({H0, {7, 8, 4, 2, 0}}),
         "qib_nsdir_obj_next_entries(h0,7,8,4,2,0)",
         {2, 1, 0, 0, 0, 2, 0, 0, 0, 1, 8}},
        // A buffer past the cap: the capped buffer, zero-filled, the size echoed.
        {18, cat({H0, {7, 8, 4, 70000, 0}}), "qib_nsdir_obj_next_entries(h0,7,8,4,65536,0)",
         cat({{70000, 1, 0, 0, 0, 65536}, words(65536, 0), {0, 1, 8}})},
    };
    for (const auto& m : cases) check(m);
}

TEST_F(Messages, ChangeHistory) {
    // An event: dbid 7, order key 6, kind 0, the time, object, its oid,
    // meta-type, element, its oid, related object, operation.
    const message cases[] = {
        {83, cat({H0, {1, 5, 4}}), "qib_ob_what_changed(h0,1,5,4)", {1,   1, 0, 4, 1, 7, 6, 0,
                                                                     100, 5, 0, 0, 0, 0, 0, 0,
                                                                     0,   0, 0, 0, 0, 0, 0}},
        // The legacy record has the time in whole seconds.
        {56,
         cat({H0, {0, 5, 4}}),
         "qib_ob_what_changed_legacy(h0,0,5,4)",
         {1, 1, 0, 4, 1, 7, 6, 0, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {83, cat({H0, {0, 0, 0}}), "qib_ob_what_changed(h0,0,0,0)", {1, 0, 0, 0, 0}},
    };
    for (const auto& m : cases) check(m);
}

}  // namespace
