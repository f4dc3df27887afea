// The payload operations over bytes typed by hand: encoding gives the bytes
// the payload's own wire form has and decodes back, damaged bytes fail
// clean with nothing left allocated, the version size of each operation
// that carries one (32-bit sizes widened, 64-bit sizes whole), and the
// event an entry hands out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../../tbs/xdr_records_fixture.h"
#include "broker_env.h"
#include "oplog/oplog_values.h"
#include "qib/oplog.h"
#include "tbs/status.h"

namespace {

using records_test::bytes;
using records_test::cat;
using records_test::uuid_words;
using records_test::words;

// A file status of size 4096 and a stored one of size 0x1_0000_0010 (its
// low then its high word), as the payload vectors type them.
const bytes kFstat = words(
    {1, 0100644, 1, 1001, 20, 4096, 77, 5, 0, 512, 8, 1700000000, 1, 1700000001, 2, 1700000002, 3});
const bytes kFstatDb = words({1, 0100600, 1, 9, 6, 1, 0x0a0b0c0d, 0, 0x10, 1, 3, 1600000000, 10,
                              1600000001, 11, 1600000002, 12, 1600000003, 13});

qib_oplog_ent_t entry_of(bytes& wire) {
    qib_oplog_ent_t e{};
    e.data = reinterpret_cast<char*>(wire.data());
    e.data_size = static_cast<std::uint32_t>(wire.size());
    return e;
}

TEST(OplogPayload, EncodingGivesTheWireFormAndDecodesBack) {
    const bytes wire = cat({words({172}), uuid_words(0x21), words({9}), kFstatDb, uuid_words(0x22)});
    qib_oplog_data_t in;
    ASSERT_TRUE(oplog_values::decode(wire, &in));
    char* out = nullptr;
    std::uint32_t len = 0;
    XDR* stream = nullptr;
    ASSERT_EQ(oplog_encode_data(&in, &out, &len, &stream), 0);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(bytes(out, out + len), wire);

    qib_oplog_data_t buf;
    qib_oplog_data_t* rec = nullptr;
    ASSERT_EQ(oplog_decode_data(out, len, &buf, &rec), 0);
    EXPECT_EQ(rec, &buf);
    EXPECT_EQ(rec->op, 172);
    EXPECT_EQ(rec->u.checkin.ver_fstat.size, 0x100000010LL);
    EXPECT_EQ(rec->u.checkin.ulong, 9u);
    EXPECT_EQ(oplog_decode_free(&rec), 0);
    EXPECT_EQ(rec, nullptr);
    EXPECT_EQ(oplog_encode_free(&stream), 0);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(oplog_encode_free(&stream), 0);  // a second release is harmless
    EXPECT_TRUE(oplog_values::release(&in));
}

TEST(OplogPayload, DamagedBytesFailCleanWithTheMessage) {
    // A checkin cut inside its file status; an unknown code; nothing at all.
    const bytes whole = cat({words({173}), uuid_words(1), words({9}), kFstatDb, uuid_words(2),
                             words({2, 2}), uuid_words(3), uuid_words(4), words({2})});
    const bytes cases[] = {bytes(whole.begin(), whole.begin() + 40), words({0x7fff}), bytes{}};
    for (const bytes& b : cases) {
        qib_oplog_data_t buf;
        qib_oplog_data_t* rec = &buf;
        ::testing::internal::CaptureStderr();
        const tbs_status_t st = oplog_decode_data(reinterpret_cast<const char*>(b.data()),
                                                  static_cast<std::uint32_t>(b.size()), &buf, &rec);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(st, TBS_ST_ERROR) << b.size();
        EXPECT_EQ(rec, nullptr);
        EXPECT_NE(err.find("xdr_qib_oplog_data_t (decode)"), std::string::npos) << err;
    }
}

TEST(OplogPayload, VersionSizeByOperation) {
    const bytes o = uuid_words(7);
    struct size_case {
        bytes wire;
        int flag;
        std::uint64_t size;
    };
    size_case cases[] = {
        // Branch creations: the version's file status is field 7.
        {cat({words({33}), o, o, kFstat, o, o, o, kFstat}), 1, 4096},
        {cat({words({139}), o, o, kFstat, o, o, o, kFstat, words({0})}), 1, 4096},
        {cat({words({170}), o, o, kFstatDb, o, o, o, kFstatDb, words({0})}), 1, 0x100000010ULL},
        {cat({words({218}), o, o, kFstatDb, o, o, o, kFstatDb, words({0, 0, 0})}), 1,
         0x100000010ULL},
        // Checkins: field 3.
        {cat({words({38}), o, words({9}), kFstat, o}), 1, 4096},
        {cat({words({39}), o, words({9}), kFstat, o, words({0, 0, 0})}), 1, 4096},
        {cat({words({172}), o, words({9}), kFstatDb, o}), 1, 0x100000010ULL},
        {cat({words({173}), o, words({9}), kFstatDb, o, words({0, 0, 0})}), 1, 0x100000010ULL},
    };
    for (size_case& c : cases) {
        qib_oplog_ent_t e = entry_of(c.wire);
        std::uint64_t size = 0;
        int flag = -1;
        ASSERT_EQ(oplog_get_ver_size(&e, &size, &flag), 0) << c.wire[3];
        EXPECT_EQ(flag, c.flag) << int(c.wire[3]);
        EXPECT_EQ(size, c.size) << int(c.wire[3]);
    }
    // An element creation carries no version size: the size is left alone.
    qib_oplog_data_t mk;
    oplog_values::gen g(3);
    oplog_values::fill(&mk, 31, g, {});
    bytes wire;
    ASSERT_TRUE(oplog_values::encode(&mk, &wire));
    EXPECT_TRUE(oplog_values::release(&mk));
    qib_oplog_ent_t e = entry_of(wire);
    std::uint64_t size = 55;
    int flag = -1;
    EXPECT_EQ(oplog_get_ver_size(&e, &size, &flag), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(size, 55u);
    // Bytes that do not decode give the decode's status.
    bytes bad = words({172, 1});
    e = entry_of(bad);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(oplog_get_ver_size(&e, &size, &flag), TBS_ST_ERROR);
    ::testing::internal::GetCapturedStderr();
}

TEST(OplogPayload, TheEventOfAnEntry) {
    qib_event_legacy_info_t ev{};
    ev.kind = 3;
    ev.time = 111;
    ev.user = const_cast<char*>("ann");
    ev.group = const_cast<char*>("dev");
    ev.fullname = const_cast<char*>("Ann");
    ev.host = const_cast<char*>("h1");
    ev.comment = const_cast<char*>("c");
    ev.rel_obj = 9;
    ev.op = 4;
    qib_oplog_ent_t with{};
    with.event_present = 1;
    with.event = &ev;
    with.op_time = 500;
    qib_event_info_t* got = nullptr;
    ASSERT_EQ(oplog_get_event(nullptr, &with, &got), 0);
    EXPECT_EQ(got->kind, 3);
    EXPECT_EQ(got->time.tv_sec, 111);
    EXPECT_EQ(got->time.tv_usec, 0);
    EXPECT_STREQ(got->user, "ann");
    EXPECT_EQ(got->rel_obj, 9u);
    EXPECT_EQ(got->op, 4);

    // Without an event: the process's own record, the entry's time, no
    // operation; the same record for the next such entry.
    qib_oplog_ent_t a{}, b{};
    a.op_time = 1000;
    b.op_time = 2000;
    qib_event_info_t* first = nullptr;
    qib_event_info_t* second = nullptr;
    ASSERT_EQ(oplog_get_event(nullptr, &a, &first), 0);
    EXPECT_EQ(first->time.tv_sec, 1000);
    ASSERT_EQ(oplog_get_event(nullptr, &b, &second), 0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(second->time.tv_sec, 2000);
    EXPECT_EQ(second->op, 0);
    // An event of kind 0 counts as none.
    ev.kind = 0;
    ASSERT_EQ(oplog_get_event(nullptr, &with, &got), 0);
    EXPECT_EQ(got, second);

    qib_oplog_ent_t odd{};
    odd.event_present = 2;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(oplog_get_event(nullptr, &odd, &got), TBS_ST_ERROR);
    ::testing::internal::GetCapturedStderr();
}

}  // namespace

BROKER_ENV_MAIN()
