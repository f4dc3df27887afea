// XDR of the repository records: one record of each family to its exact
// bytes and back, the unions' refused arms, the counted arrays whose counts
// must agree, and the bounds of fixed buffers and nesting.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tbs/xdr_procdef.h"
#include "tbs/xdr_records.h"
#include "xdr_records_fixture.h"

using records_test::bytes;
using records_test::cat;
using records_test::decode_fails;
using records_test::make_uuid;
using records_test::round_trip;
using records_test::s8;
using records_test::uuid_words;
using records_test::words;

namespace {

// Returns a heap copy that the caller must free. It also yields the plain char* that the records'
// text fields take, which a string literal does not convert to.
char* dup(const char* s) {
    return strdup(s);
}

// ---- Objects and metadata --------------------------------------------------

TEST(XdrRecords, EventInfoSendsNoArea) {
    qib_event_info_t ev{};
    // The address is made up and points at nothing. The expected bytes begin with the word 0, so a
    // coder that followed or sent this pointer would fail here.
    ev.area = reinterpret_cast<stg_area>(std::uintptr_t{0x1234});
    ev.kind = 7;
    ev.time = {100, 200};
    ev.user = const_cast<char*>("u");
    ev.group = const_cast<char*>("g");
    ev.fullname = nullptr;
    ev.host = const_cast<char*>("host");
    ev.comment = const_cast<char*>("");
    ev.rel_obj = 42;
    ev.op = 3;
    const bytes want = cat({words({0, 7, 100, 200}), s8("u"), s8("g"), s8(nullptr), s8("host"),
                            s8(""), words({42, 3})});
    round_trip(xdr_qib_event_info_t, &ev, want);
    // The _s entry point has to give the same bytes as the _t one, so that either name can be used
    // for the record.
    bytes alias;
    ASSERT_TRUE(xdr_test::encode([&](XDR* x) { return xdr_qib_event_info_s(x, &ev); }, &alias));
    EXPECT_EQ(alias, want);

    // Decode gives the record the decoder's owner word, whatever word arrives.
    bytes other = want;
    // XDR words are big-endian, so byte 3 is the low byte of the first word: the owner word turns
    // from 0 into 9 and every other field stays as it was.
    other[3] = 9;
    qib_event_info_t back{};
    // The field starts with a value of its own, so the check below shows that decoding overwrote
    // it and did not just leave it alone.
    back.area = reinterpret_cast<stg_area>(std::uintptr_t{0x99});
    ASSERT_TRUE(xdr_test::decode(other, [&](XDR* x) { return xdr_qib_event_info_t(x, &back); }));
    EXPECT_EQ(back.area, QIB_EVENT_AREA_DECODED);
    EXPECT_STREQ(back.host, "host");
    // Sent on again, a decoded record writes the word 0 like any other.
    bytes again;
    ASSERT_TRUE(xdr_test::encode([&](XDR* x) { return xdr_qib_event_info_t(x, &back); }, &again));
    EXPECT_EQ(again, want);
    // The texts in back were allocated while decoding, so the same coder run over a free stream
    // has to release them. ev must not go this way, because its texts are literals.
    XDR f = xdr_test::free_stream();
    xdr_qib_event_info_t(&f, &back);

    // The legacy layout: the same owner word, the time in whole seconds.
    const bytes legacy_wire = cat({words({5, 7, 100}), s8("u"), s8(nullptr), s8(nullptr),
                                   s8(nullptr), s8("c"), words({42, 3})});
    // The wire above starts with the owner word 5 and has one time word, 100, where the other
    // layout has two, 100 and 200.
    qib_event_legacy_info_t lback{};
    ASSERT_TRUE(xdr_test::decode(
        legacy_wire, [&](XDR* x) { return xdr_qib_event_legacy_info_t(x, &lback); }));
    EXPECT_EQ(lback.area, QIB_EVENT_AREA_DECODED);
    EXPECT_EQ(lback.time, 100);
    EXPECT_STREQ(lback.comment, "c");
    bytes lagain;
    ASSERT_TRUE(xdr_test::encode(
        [&](XDR* x) { return xdr_qib_event_legacy_info_t(x, &lback); }, &lagain));
    bytes lwant = legacy_wire;
    // Decoding and encoding again changes the owner word alone: its low byte goes from 5 to 0, and
    // the remaining bytes must come out as they came in.
    lwant[3] = 0;
    EXPECT_EQ(lagain, lwant);
    XDR lf = xdr_test::free_stream();
    xdr_qib_event_legacy_info_t(&lf, &lback);

    qib_event_legacy_long_info_t lg{};
    // Each number from 1 to 9 is used once and the two uuids differ, so two fields coded in the
    // wrong order would change the bytes. There is no owner word in this layout: event comes
    // first, and each oid follows the words it belongs with.
    lg.event = 1;
    lg.order_key = 2;
    lg.kind = 3;
    lg.time = 4;
    lg.obj = 5;
    lg.obj_oid = make_uuid(0x10);
    lg.mtype = 6;
    lg.elem = 7;
    lg.elem_oid = make_uuid(0x20);
    lg.rel_obj = 8;
    lg.op = 9;
    round_trip(xdr_qib_event_legacy_long_info_t, &lg,
               cat({words({1, 2, 3, 4, 5}), uuid_words(0x10), words({6, 7}), uuid_words(0x20),
                    words({8, 9})}));
}

TEST(XdrRecords, CheckoutTextsLiveInTheRecord) {
    qib_ckout_info_t ck{};
    ck.reserved = 1;
    ck.branch = 2;
    ck.view_uuid = make_uuid(0x30);
    // The two texts are arrays inside the record, not pointers, so they are copied in. On the wire
    // they have the same form as pointer texts.
    std::strcpy(ck.view_host, "host");
    std::strcpy(ck.view_path, "/views/v.vws");
    ck.checkout = 3;
    ck.pred = 4;
    // All bits set is the largest value the word can hold; it must pass through unchanged and not
    // be taken for a negative or missing number.
    ck.pred_num = 0xFFFFFFFFu;
    ck.master = 5;
    const bytes want = cat({words({1, 2}), uuid_words(0x30), s8("host"), s8("/views/v.vws"),
                            words({3, 4, 0xFFFFFFFFu, 5})});
    round_trip(xdr_qib_ckout_info_t, &ck, want);

    // 255 characters fit the name buffer; 256 do not.
    for (std::size_t n : {255u, 256u}) {
        // With its terminating NUL the shorter name takes 256 bytes and the longer one 257.
        // Encoding could not make the longer case from a record, so the wire is built by hand.
        const std::string host(n, 'h');
        const bytes wire =
            cat({words({1, 2}), uuid_words(0x30), s8(host.c_str()), s8("/p"), words({3, 4, 5, 6})});
        qib_ckout_info_t back{};
        const bool ok =
            xdr_test::decode(wire, [&](XDR* x) { return xdr_qib_ckout_info_s(x, &back); });
        EXPECT_EQ(ok, n == 255) << n;
        // After a refused decode the contents of the record are not looked at, only the result is.
        if (ok) {
            EXPECT_EQ(std::strlen(back.view_host), 255u);
        }
    }
}

TEST(XdrRecords, AttributeValuesByKind) {
    qib_value_t v{};
    v.kind = QIB_VTYPE_OPAQUE;
    tbs_byte_t raw[3] = {0xAA, 0x01, 0xFF};
    // The wire has the kind 5, then the count 3 twice, once for the member and once for the array.
    // Each byte then takes a whole word of its own, unlike the packed bytes of an oplog entry.
    v.v.o = {raw, 3};
    round_trip(xdr_qib_value_t, &v, words({5, 3, 3, 0xAA, 0x01, 0xFF}));

    v = {};
    v.kind = QIB_VTYPE_REAL;
    v.v.r = 1.5;
    // A double goes as its eight IEEE bytes, high word first: 1.5 has the exponent field 0x3FF and
    // the top fraction bit set, which gives 0x3FF80000 and then 0.
    round_trip(xdr_qib_value_t, &v, words({2, 0x3FF80000u, 0}));
    // Only the arm chosen by kind is written, so what the earlier value left in the union does not
    // show. -2 goes out in two's complement as 0xFFFFFFFE.
    v.kind = QIB_VTYPE_INT;
    v.v.i = -2;
    round_trip(xdr_qib_value_t, &v, words({1, 0xFFFFFFFEu}));
    v.kind = QIB_VTYPE_TIME;
    v.v.t = {10, 20};
    round_trip(xdr_qib_value_t, &v, words({3, 10, 20}));
    v.kind = QIB_VTYPE_STRING;
    v.v.s = const_cast<char*>("abcde");
    round_trip(xdr_qib_value_t, &v, cat({words({4}), s8("abcde")}));

    // 6 is one past the opaque kind, 5. With no arm to choose, the coder has to fail and not send
    // a bare kind that the other side could not read.
    v.kind = 6;
    bytes out;
    EXPECT_FALSE(xdr_test::encode([&](XDR* x) { return xdr_qib_value_t(x, &v); }, &out));
    // Two more words follow the unknown kind, so the input does not end right after it and the
    // kind itself is what gets refused.
    EXPECT_TRUE(decode_fails<qib_value_t>(xdr_qib_value_t, words({6, 0, 0})));
    // The byte count twice: a disagreement is refused.
    EXPECT_TRUE(decode_fails<qib_value_t>(xdr_qib_value_t, words({5, 3, 2, 1, 2})));
}

TEST(XdrRecords, AttributeTypeValueInfoWritesItsCountFirst) {
    qib_value_t low{QIB_VTYPE_INT, {}};
    low.v.i = 1;
    qib_value_t vals[2] = {{QIB_VTYPE_INT, {}}, {QIB_VTYPE_INT, {}}};
    vals[0].v.i = 5;
    vals[1].v.i = 6;
    qib_attype_vinfo_t vi{};
    vi.kind = QIB_VTYPE_INT;
    vi.value = nullptr;
    vi.low = &low;
    vi.low_flag = 1;
    vi.high = nullptr;
    vi.high_flag = 0;
    vi.values = vals;
    // n is set last but travels first. The 14 words read: n 2, kind 1, no value 0, low present 1
    // with kind 1 and value 1, low_flag 1, no high 0, high_flag 0, array count 2, then the pairs 1
    // 5 and 1 6.
    vi.n = 2;
    round_trip(xdr_qib_attype_vinfo_t, &vi, words({2, 1, 0, 1, 1, 1, 1, 0, 0, 2, 1, 5, 1, 6}));
    // Every field is on the wire and the array count at the end is 0, so the leading count of all
    // ones is the one thing wrong with this input.
    EXPECT_TRUE(decode_fails<qib_attype_vinfo_t>(xdr_qib_attype_vinfo_s,
                                                 words({-1u, 1, 0, 0, 0, 0, 0, 0})));
}

TEST(XdrRecords, TriggerTypeCountsTwice) {
    qib_trtype_action_t act{2, const_cast<char*>("echo")};
    char* names[1] = {const_cast<char*>("n")};
    qib_trtype_restriction_t res[2] = {{4, 40}, {5, 50}};
    qib_trtype_legacy_info_t tt{};
    tt.flag1 = 1;
    tt.flag2 = 0;
    tt.kind = 3;
    tt.obj_kind = 4;
    // The legacy record has four operation words, while the other record further down has eight.
    // The rest of the layout is the same in both.
    tt.ops = {{1, 2, 3, 4}};
    tt.n_actions = 1;
    tt.actions = &act;
    tt.n_names = 1;
    tt.names = names;
    tt.n_restrictions = 2;
    tt.restrictions = res;
    // Each list is sent as its member count, the array's own count and then the items: 1 1 for the
    // action of kind 2 with its text, 1 1 for the name, 2 2 for the restrictions 4 40 and 5 50.
    round_trip(xdr_qib_trtype_legacy_info_t, &tt,
               cat({words({1, 0, 3, 4, 1, 2, 3, 4, 1, 1, 2}), s8("echo"), words({1, 1}), s8("n"),
                    words({2, 2, 4, 40, 5, 50})}));

    // An all-zero record still writes both counts of its three lists, which are the six zeros
    // after the operation words.
    qib_trtype_info_t full{};
    full.ops = {{1, 2, 3, 4, 5, 6, 7, 8}};
    round_trip(xdr_qib_trtype_info_t, &full,
               words({0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0}));
}

TEST(XdrRecords, PolicyHasFourSlotsAndNullAclsAreOneWord) {
    qib_policy_info_t p{};
    // n does not limit what is sent: it is 2 here, yet all four slots go out, 10 to 13. The word 1
    // after each of them stands for the null list.
    p.n = 2;
    for (int i = 0; i < QIB_POLICY_ACLS; ++i) p.acls[i] = {10 + i, nullptr};
    round_trip(xdr_qib_policy_info_t, &p, words({2, 10, 1, 11, 1, 12, 1, 13, 1}));
    qib_eacl_info_t e{};
    round_trip(xdr_qib_eacl_info_t, &e, words({0, 0, 1, 0, 1, 0, 1, 0, 1}));
    // A null pointer is the word 0 in this record, while a null access list in the slots above is
    // the word 1. The two forms must not be mixed up.
    qib_rolemap_info_t rm{7, nullptr};
    round_trip(xdr_qib_rolemap_info_t, &rm, words({7, 0}));
}

TEST(XdrRecords, PoolsLocksNamesScheduling) {
    qib_pool_info_t pool{QIB_POOLKIND_DO, 1, 2, 3, const_cast<char*>("/pool")};
    round_trip(xdr_qib_pool_info_t, &pool, cat({words({2, 1, 2, 3}), s8("/pool")}));
    char* locked[2] = {const_cast<char*>("a"), const_cast<char*>("bb")};
    qib_lock_info_t lock{2, locked, 1};
    round_trip(xdr_qib_lock_info_t, &lock, cat({words({2, 2}), s8("a"), s8("bb"), words({1})}));
    qib_actype_info_t at{1, const_cast<char*>("ACT"), 9, 3, nullptr};
    round_trip(xdr_qib_actype_info_t, &at,
               cat({words({1}), s8("ACT"), words({9, 3}), s8(nullptr)}));
    qib_sched_info_t sc{1, 2, 3, 4, 5, 6, 7};
    round_trip(xdr_qib_sched_info_t, &sc, words({1, 2, 3, 4, 5, 6, 7}));
    // The texts are buffers inside this record, so it is made on the heap to keep its size off the
    // stack. The braces zero it, which makes the texts left unset empty and not null.
    qib_cltxt_info_t* cl = new qib_cltxt_info_t{};
    cl->ver_oid = make_uuid(1);
    cl->relative = 1;
    cl->cltxt_pool = 2;
    std::strcpy(cl->mgr_name, "n");
    // Seven texts follow the two words, and mgr_name is the fifth of them.
    bytes want = cat(
        {uuid_words(1), words({1, 2}), s8(""), s8(""), s8(""), s8(""), s8("n"), s8(""), s8("")});
    round_trip(xdr_qib_cltxt_info_t, cl, want);
    delete cl;
}

// ---- Change management, users, replication ---------------------------------

TEST(XdrRecords, ActivityAndUserRecords) {
    tbs_dbid_t ids[2] = {8, 9};
    qib_activity_info_t act{};
    act.name = const_cast<char*>("fix");
    act.dbid1 = 1;
    act.dbid2 = 2;
    act.uuid = make_uuid(0x40);
    // The schedule is part of the activity and not a pointer, so its seven words stand in the
    // middle of the record with no presence word before them.
    act.sched = {1, 2, 3, 4, 5, 6, 7};
    act.n = 2;
    act.dbids = ids;
    act.dbid3 = 3;
    act.dbid4 = 4;
    act.text1 = nullptr;
    act.text2 = const_cast<char*>("t");
    act.flags = 0x10;
    round_trip(xdr_qib_activity_info_t, &act,
               cat({s8("fix"), words({1, 2}), uuid_words(0x40), words({1, 2, 3, 4, 5, 6, 7}),
                    words({2, 2, 8, 9, 3, 4}), s8(nullptr), s8("t"), words({0x10})}));

    qib_local_user_data_t local[2] = {{5, const_cast<char*>("a"), const_cast<char*>("b")},
                                      {6, const_cast<char*>("c"), nullptr}};
    qib_user_info_t user{const_cast<char*>("alice"), const_cast<char*>("Alice"), 2, local};
    // The count 2 is sent twice and then both entries follow in full, each as a word and two
    // texts. The second entry ends in a null text, which must keep its place.
    round_trip(xdr_qib_user_info_t, &user,
               cat({s8("alice"), s8("Alice"), words({2, 2, 5}), s8("a"), s8("b"), words({6}),
                    s8("c"), s8(nullptr)}));
    // The member says 2, the array 3.
    EXPECT_TRUE(decode_fails<qib_user_info_t>(
        xdr_qib_user_info_s, cat({s8("a"), s8("b"), words({2, 3, 5}), s8("a"), s8("b"), words({6}),
                                  s8("c"), s8("d"), words({7}), s8("e"), s8("f")})));

    qib_checkpoint_info_t cp{1, const_cast<char*>("x"), 2, const_cast<char*>("y")};
    round_trip(xdr_qib_checkpoint_info_t, &cp, cat({words({1}), s8("x"), words({2}), s8("y")}));
    qib_filter_entry_t fe[1] = {{3, 30}};
    qib_rptype_info_t rp{4, 1, fe};
    round_trip(xdr_qib_rptype_info_t, &rp, words({4, 1, 1, 3, 30}));
    qib_evil_twin_info_t et{2, 1};
    round_trip(xdr_qib_evil_twin_info_t, &et, words({2, 1}));
}

TEST(XdrRecords, OplogEntryWithAndWithoutParts) {
    qib_oplog_ent_t ent{};
    ent.op = 5;
    ent.replica = make_uuid(0x10);
    ent.oplog_id = 77;
    ent.op_time = 1000;
    ent.event_present = 0;
    ent.event = nullptr;
    char data[5] = {1, 2, 3, 4, 5};
    // The size goes out twice, then the bytes packed four to a word. Five bytes fill one word and
    // a quarter, so three zero bytes pad them to 0x05000000.
    ent.data_size = 5;
    ent.data = data;
    ent.entry_time = 1001;
    ent.order = 3;
    ent.data_version = make_uuid(0x20);
    ent.cr = nullptr;
    // The last word here is the member event_present. The pointer event has a presence word of its
    // own after it, so an entry without an event shows two zeros in a row.
    const bytes head = cat({words({5}), uuid_words(0x10), words({77, 1000, 0})});
    round_trip(xdr_qib_oplog_ent_t, &ent,
               cat({head, words({0}), words({5, 5, 0x01020304, 0x05000000, 1001, 3}),
                    uuid_words(0x20), words({0})}));

    // An event and a configuration record with one sub-record of each kind.
    qib_event_legacy_info_t ev{};
    ev.kind = 1;
    ev.time = 2;
    char cbytes[2] = {9, 9};
    tbs_cr_compressed_t env{1, 2, cbytes};
    tbs_oid_t oids[1] = {make_uuid(0x30)};
    tbs_cr_dep_hash_t hashes[1] = {{0xA, 0xB}};
    // A zeroed record is still nine words long: no envelope, two counts of oids, two plain words,
    // two counts of hashes and two counts of sub-records.
    qib_oplog_cr_t inner{};
    qib_oplog_subcr_t subs[2];
    // The kind decides which arm of u is coded, so both are set together. Kind 1 holds its oid in
    // place, while kind 2 points to another record and has a presence word first.
    subs[0].kind = QIB_OPLOG_SUBCR_OID;
    subs[0].u.oid = make_uuid(0x50);
    subs[1].kind = QIB_OPLOG_SUBCR_CR;
    subs[1].u.cr = &inner;
    qib_oplog_cr_t cr{&env, 1, oids, 6, 7, 1, hashes, 2, subs};
    ent.event_present = 1;
    ent.event = &ev;
    ent.cr = &cr;
    const bytes ev_wire = cat({words({0, 1, 2}), s8(nullptr), s8(nullptr), s8(nullptr), s8(nullptr),
                               s8(nullptr), words({0, 0})});
    const bytes cr_wire = cat({words({1, 1, 2, 2, 0x09090000}), words({1, 1}), uuid_words(0x30),
                               words({6, 7, 1, 1, 0xA, 0xB, 2, 2, 1}), uuid_words(0x50),
                               words({2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0})});
    const bytes head1 = cat({words({5}), uuid_words(0x10), words({77, 1000, 1})});
    round_trip(xdr_qib_oplog_ent_s, &ent,
               cat({head1, words({1}), ev_wire, words({5, 5, 0x01020304, 0x05000000, 1001, 3}),
                    uuid_words(0x20), words({1}), cr_wire}));

    // Data size 8 with 9 bytes on the wire.
    const bytes bad = cat({head, words({0, 8, 9, 0, 0, 0, 1001, 3}), uuid_words(0x20), words({0})});
    // Three words hold the nine bytes with their padding, so the fields after them are where the
    // decoder expects them. The input is complete, and only the two sizes disagree.
    EXPECT_TRUE(decode_fails<qib_oplog_ent_t>(xdr_qib_oplog_ent_t, bad));

    // A sub-record of kind 3 fails both ways.
    qib_oplog_subcr_t s3{};
    s3.kind = 3;
    bytes out;
    EXPECT_FALSE(xdr_test::encode([&](XDR* x) { return xdr_qib_oplog_subcr_t(x, &s3); }, &out));
    EXPECT_TRUE(decode_fails<qib_oplog_subcr_t>(xdr_qib_oplog_subcr_t, words({3, 0, 0, 0, 0})));
}

TEST(XdrRecords, NestedSubRecordsAreBoundedOnDecode) {
    // Each level: no envelope, no oids, two words, no hashes, one sub-record
    // of kind 2 that is present; the innermost has no sub-records.
    auto nested = [](int levels) {
        // The levels can simply be joined end to end, because the sub-records are the last field
        // of a record: an inner record starts where its parent stops, and nothing has to be closed
        // afterwards.
        bytes out;
        for (int i = 0; i < levels; ++i) {
            const bytes level = words({0, 0, 0, 1, 2, 0, 0, 1, 1, 2, 1});
            out.insert(out.end(), level.begin(), level.end());
        }
        const bytes last = words({0, 0, 0, 1, 2, 0, 0, 0, 0});
        out.insert(out.end(), last.begin(), last.end());
        return out;
    };
    // 64 records deep decode; 65 do not.
    qib_oplog_cr_t back{};
    // The innermost record is added to the count, so 63 levels make 64 records and 64 levels make
    // 65.
    EXPECT_TRUE(xdr_test::decode(nested(63), [&](XDR* x) { return xdr_qib_oplog_cr_t(x, &back); }));
    XDR f = xdr_test::free_stream();
    xdr_qib_oplog_cr_t(&f, &back);
    EXPECT_TRUE(decode_fails<qib_oplog_cr_t>(xdr_qib_oplog_cr_t, nested(64)));
    // A very deep input has to be refused at the same bound, before the recursion can use up the
    // stack.
    EXPECT_TRUE(decode_fails<qib_oplog_cr_t>(xdr_qib_oplog_cr_t, nested(5000)));
}

TEST(XdrRecords, BlockersHoldAtMostTenOids) {
    qib_obj_rfm_blockers_t b{};
    b.flag = 1;
    for (int i = 0; i < QIB_RFM_BLOCKINGS; ++i) b.blocking[i] = i;
    b.n = 2;
    b.oids[0] = make_uuid(1);
    b.oids[1] = make_uuid(2);
    // The flag comes first, then the eight blocking words 0 to 7, which have no count because
    // their number is fixed. Only the oids are counted, twice.
    round_trip(xdr_qib_obj_rfm_blockers_t, &b,
               cat({words({1, 0, 1, 2, 3, 4, 5, 6, 7, 2, 2}), uuid_words(1), uuid_words(2)}));
    for (std::uint32_t n : {10u, 11u}) {
        // Both counts agree and all n oids follow, so for 11 the size of the record's array is the
        // one reason to refuse.
        bytes wire = words({0, 0, 0, 0, 0, 0, 0, 0, 0, n, n});
        for (std::uint32_t i = 0; i < n; ++i) {
            const bytes u = uuid_words(static_cast<std::uint8_t>(i));
            wire.insert(wire.end(), u.begin(), u.end());
        }
        qib_obj_rfm_blockers_t back{};
        const bool ok =
            xdr_test::decode(wire, [&](XDR* x) { return xdr_qib_obj_rfm_blockers_s(x, &back); });
        EXPECT_EQ(ok, n == 10) << n;
        // This holds for the refused input too: n must not be left at 11, or a loop over oids
        // would run past the array.
        EXPECT_LE(back.n, QIB_RFM_BLOCKER_OIDS);
    }
}

// ---- Process definitions ---------------------------------------------------

TEST(XdrProcdef, UnionsRefuseUnknownArms) {
    EXPECT_TRUE(
        decode_fails<qib_procdef_mtype_desc_t>(xdr_qib_procdef_mtype_desc_t, words({2, 5})));
    qib_procdef_mtype_desc_t d{0, {}};
    // The top bit alone shows that the class goes through as an unsigned word and is not changed
    // on its way.
    d.u.mclass = 0x80000000u;
    round_trip(xdr__qib_procdef_mtype_desc_t, &d, words({0, 0x80000000u}));

    qib_procdef_item_expr_cell_t cell{};
    // 6 is one past the highest cell type used here, 5. As with the attribute values, it must fail
    // in both directions.
    cell.type = 6;
    bytes out;
    EXPECT_FALSE(
        xdr_test::encode([&](XDR* x) { return xdr_qib_procdef_item_expr_cell_t(x, &cell); }, &out));
    EXPECT_TRUE(decode_fails<qib_procdef_item_expr_cell_t>(xdr_qib_procdef_item_expr_cell_t,
                                                           words({6, 0, 0})));
    cell.type = QIB_PROCDEF_CELL_STRINGS;
    cell.u.strings = {const_cast<char*>("ab"), const_cast<char*>("c")};
    round_trip(xdr_qib_procdef_item_expr_cell_t, &cell, cat({words({4}), s8("ab"), s8("c")}));
}

TEST(XdrProcdef, WholeDefinition) {
    qib_procdef_op_pair_t op{3, {1, {}}};
    // Braces would set the first member of the union, so the arm for kind 1 is set by name.
    op.mtype.u.mtype = 9;
    qib_procdef_item_expr_cell_t cells[2]{};
    cells[0].type = QIB_PROCDEF_CELL_ITEM;
    cells[0].u.item = {1, 2, const_cast<char*>("i")};
    cells[1].type = QIB_PROCDEF_CELL_ORIG_ACT;
    cells[1].u.orig_act = {4, 5};
    tbs_oid_t st_oids[1] = {make_uuid(0x60)};
    qib_procdef_rule_desc_t rule{};
    rule.name = const_cast<char*>("r");
    rule.text1 = nullptr;
    rule.text2 = const_cast<char*>("");
    // The three parts of wac follow each other on the wire: the word 7, then the counted
    // operations 1 1 and cells 2 2, then the word 2 with its counted oids 1 1. Each cell starts
    // with its type, 0 for the item and 5 for the last one.
    rule.wac = {7, {1, &op, 2, cells}, {2, 1, st_oids}};
    rule.access = {const_cast<char*>("acc"), {1, 0, nullptr}};
    rule.n_actions = 0;
    rule.actions = nullptr;
    const bytes rule_wire =
        cat({s8("r"), s8(nullptr), s8(""), words({7}), words({1, 1, 3, 1, 9}),
             words({2, 2, 0, 1, 2}), s8("i"), words({5, 4, 5}), words({2, 1, 1}), uuid_words(0x60),
             s8("acc"), words({1, 0, 0}), words({0, 0})});
    // The rule is checked alone before it is placed in the whole definition below, so a mismatch
    // there that does not show here lies outside the rule.
    round_trip(xdr_qib_procdef_rule_desc_t, &rule, rule_wire);

    qib_procdef_pvar_decl_t pv{const_cast<char*>("v"), 1, 2, nullptr, const_cast<char*>("d"), 3};
    tbs_oid_t oids[1] = {make_uuid(0x70)};
    qib_procdef_state_decl_t sd{const_cast<char*>("s"), make_uuid(0x80), 4, 5, 1, oids};
    qib_procdef_subr_library_t lib{6, const_cast<char*>("lib")};
    qib_procdef_rec_t rec{};
    rec.value1 = 1;
    rec.uuid = make_uuid(0x90);
    rec.name = const_cast<char*>("proc");
    rec.text = nullptr;
    rec.n_pvars = 1;
    rec.pvars = &pv;
    rec.n_states = 1;
    rec.states = &sd;
    rec.value2 = 2;
    rec.n_libraries = 1;
    rec.libraries = &lib;
    rec.n_rules = 1;
    rec.rules = &rule;
    // The order on the wire is that of the fields, with value2 between the states and the
    // libraries. Each of the four lists starts with its count twice, and rule_wire closes the
    // record unchanged.
    round_trip(xdr_qib_procdef_rec_t, &rec, cat({words({1}),       uuid_words(0x90),
                                                 s8("proc"),       s8(nullptr),
                                                 words({1, 1}),    s8("v"),
                                                 words({1, 2}),    s8(nullptr),
                                                 s8("d"),          words({3}),
                                                 words({1, 1}),    s8("s"),
                                                 uuid_words(0x80), words({4, 5, 1, 1}),
                                                 uuid_words(0x70), words({2}),
                                                 words({1, 1, 6}), s8("lib"),
                                                 words({1, 1}),    rule_wire}));

    // The texts are heap copies that stay with the test: the round trip must not release them,
    // since they are freed below.
    qib_procdef_action_t act{dup("a"), nullptr, 1, {2, 0, nullptr}, 3, dup("cmd")};
    round_trip(xdr__qib_procdef_action_t, &act,
               cat({s8("a"), s8(nullptr), words({1, 2, 0, 0, 3}), s8("cmd")}));
    free(act.name);
    free(act.command);
}

}  // namespace
