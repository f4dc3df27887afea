// Containers: one record per pathname, reference counts and the pathname
// string's life, in both schemas.
#include <gtest/gtest.h>

#include <string>

#include "objects/container/container.h"
#include "strings/str/str.h"
#include "vtree_fixture.h"

namespace {

// Checks that a container record and its pathname string live and die together, in both schemas.
// The tests store a container, move its reference count or rename it, and compare the number of
// container and string records before and after. The pname helper reads the name back through the
// string module, so each check covers the link between the two records as well as the look-up by
// name.
class Containers : public vt_test::tree_test {
protected:
    template <class S>
    std::string pname(tbs_dbid_t c) {
        char* text = nullptr;
        db__str_get_ascii_str<S>(q.h, db__container_get_pname<S>(q.h, c), &text);
        // The text is copied first, because the buffer belongs to the string module's caller only
        // until it is freed on the next line.
        std::string r = text;
        db__str_free_str_80(&text);
        return r;
    }
};

TEST_P(Containers, TheLastReferenceTakesRecordAndPathname) {
    txn([&](auto s) {
        using S = decltype(s);
        // Counted before the container exists, so the same count at the end proves that its string
        // was deleted.
        const int strings = records(S::str::rec);
        const tbs_dbid_t c = db__container_store_container<S>(q.h, "s/12/0a/ver_1");
        EXPECT_GE(c, 0x20000001u) << "a dbid of a record that is no object";
        EXPECT_EQ(pname<S>(c), "s/12/0a/ver_1");
        EXPECT_EQ(db__container_lookup_container<S>(q.h, "s/12/0a/ver_1"), c);
        // A new container starts at 0 references. Two adds make 2, the first drop leaves 1 and the
        // record stays, and the second reaches 0 and deletes it.
        db__container_add_ref<S>(q.h, c);
        db__container_add_ref<S>(q.h, c);
        db__container_drop_ref<S>(q.h, c);
        EXPECT_EQ(db__container_lookup_container<S>(q.h, "s/12/0a/ver_1"), c);
        db__container_drop_ref<S>(q.h, c);
        EXPECT_EQ(db__container_lookup_container<S>(q.h, "s/12/0a/ver_1"), 0u);
        EXPECT_EQ(records(S::container::rec), 0);
        EXPECT_EQ(records(S::str::rec), strings) << "the pathname string went too";
        // A pathname no string has.
        EXPECT_EQ(db__container_lookup_container<S>(q.h, "never stored"), 0u);
        // A pathname string that is no container's.
        db__str_store_ascii_str<S>(q.h, "some name");
        // The string exists here, so the look-up has to tell a container's pathname from any other
        // string.
        EXPECT_EQ(db__container_lookup_container<S>(q.h, "some name"), 0u);
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(Containers, RenamingKeepsASharedString) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t c = db__container_store_container<S>(q.h, "s/1");
        const int strings = records(S::str::rec);
        // The container is the string's only holder, so dropping the old name before taking the
        // new one could delete the very string being set.
        db__container_update_pname<S>(q.h, c, "s/1");  // its own name
        EXPECT_EQ(pname<S>(c), "s/1");
        EXPECT_EQ(records(S::str::rec), strings);
        db__container_update_pname<S>(q.h, c, "s/2");
        EXPECT_EQ(pname<S>(c), "s/2");
        EXPECT_EQ(db__container_lookup_container<S>(q.h, "s/2"), c);
        EXPECT_EQ(db__container_lookup_container<S>(q.h, "s/1"), 0u);
        // One string came and one went, so the count is unchanged.
        EXPECT_EQ(records(S::str::rec), strings) << "the old name's string went";
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(Containers, DroppingBelowZeroIsAnInternalError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tbs_dbid_t c = 0;
    txn([&](auto s) { c = db__container_store_container<decltype(s)>(q.h, "s/x"); });
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    // A freshly stored container has no references, so the first drop would already take it below
    // zero.
    EXPECT_DEATH(
        q.call(db::call_kind::update, [&](auto s) { db__container_drop_ref<decltype(s)>(q.h, c); }),
        "Internal error in \"lib/db/src/objects/container/container.cpp\"");
    db_abort_trans(q.h);
}

INSTANTIATE_TEST_SUITE_P(Schemas, Containers, vt_test::schemas, vt_test::schema_name);

}  // namespace
