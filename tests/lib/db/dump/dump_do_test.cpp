// The location of a derived object in a pool container is read through a
// 1024-byte buffer: a path of 1023 bytes is dumped whole, one of 1024 fails
// the step (result 14 reported as a failing call) and the set stays without
// its end records.
#include <gtest/gtest.h>

#include <string>

#include "objects/container/container.h"
#include "db_fixture.h"
#include "names/derived/derived.h"
#include "dump_fixture.h"
#include "hlinks/event/event.h"
#include "objects/obj/obj.h"
#include "obj_fixture.h"
#include "objects/wkobj/wkobj.h"

namespace {

class DumpDoLocation : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Schemas, DumpDoLocation, ::testing::Values(DB_SCHEMA_80, DB_SCHEMA_54),
                         obj_test::schema_name);

// A qib with one derived object in a container of the path.
void build(db_test::qib& q, const std::string& pname) {
    ASSERT_EQ(q.update([&](auto s) {
        using S = decltype(s);
        const tbs_oid_t qoid = obj_test::oid_of(1), doid = obj_test::oid_of(2),
                        dir_oid = obj_test::oid_of(3);
        tbs_dbid_t qib = db__obj_create_obj<S>(q.h, &qoid, 1, "qib", 0, 0, nullptr, 0);
        db__obj_add_wk_obj<S>(q.h, 1, qib);
        tbs_dbid_t dir = db__obj_create_obj<S>(q.h, &dir_oid, 2, "src", 0, 0, nullptr, 0);
        tbs_dbid_t dobj = db__obj_create_obj<S>(q.h, &doid, 9, "x.o", 0, 0, nullptr, 0);
        tbs_dbid_t container = db__container_store_container<S>(q.h, pname.c_str());
        const tbs_dbid_t dirs[] = {dir};
        const char* const names[] = {"x.o"};
        db__do_set_info<S>(q.h, dobj, dirs, names, 1, 1, container, 0, 0);
    }),
              0);
}

}  // namespace

TEST_P(DumpDoLocation, APathOf1023BytesIsWrittenWhole) {
    db_test::environment env;
    db_test::qib q(env, GetParam());
    const std::string path = "/" + std::string(1022, 'p');
    build(q, path);
    dump_test::dumped d = dump_test::dump(q);
    // Kind 18: object; location kind 1; location follows; the path; pool;
    // one name.
    EXPECT_EQ(dump_test::records(d.pass2, d.strings, 18, {3, 7}),
              std::vector<std::string>{dump_test::cat(
                  {"10000002.0.1000.8000000000000002", "1", "1", "=" + path, dump_test::NULL_OID,
                   "1", "10000003.0.1000.8000000000000003", "=x.o"})});
    EXPECT_EQ(q.check(), "");
}

TEST_P(DumpDoLocation, APathOf1024BytesFailsTheStep) {
    db_test::environment env;
    db_test::qib q(env, GetParam());
    build(q, "/" + std::string(1023, 'p'));
    db_test::scratch_dir out("dumpdolong");
    std::uint32_t token = 0;
    ASSERT_EQ(db_dump_open(q.h, out.path.c_str(), 0, &token), 0);
    int done = 0, failed = 0;
    db_test::output_capture cap;
    for (int i = 0; i < 100 && done == 0 && failed == 0; ++i) {
        char text[1024];
        int sw = 0;
        failed = db_dump_more(q.h, token, sizeof text, text, &sw, &done);
    }
    std::string said = cap.finish();
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(done, 0);
    EXPECT_NE(said.find("Unexpected error from database library (14)"), std::string::npos) << said;
    db_dump_close(q.h, &token);
    if (q.h->trans_kind != DB_TK_NONE) {
        db_end_trans(q.h);
    }
    EXPECT_EQ(db_test::slurp(out.file("pass2_dump_file")).find("[ 2 ]"), std::string::npos);
}
