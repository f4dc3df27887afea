// Message lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ks/imsg_list.h"
#include "ks/stg.h"
#include "ks/testing.h"
#include "stdio_capture.h"

namespace {

// The texts and the numbers are parallel arrays: index 0 is "line %d" with number 1, index 1 is
// "%s" with number 2. Adding or removing an entry means changing both arrays and the table below.
const char* const texts[] = {"line %d\n", "%s"};
const std::int16_t nums[] = {1, 2};
const imsg_msg_table table = {"no_such_catalog", "test", 1, 2, texts, nums};

void* no_malloc(std::size_t) {
    return nullptr;
}
void* no_realloc(void*, std::size_t) {
    return nullptr;
}
// Only obtaining memory fails; releasing still works, so blocks obtained earlier can be given
// back.
const stg_system_allocator exhausted{no_malloc, no_realloc, std::free};

}  // namespace

// A death test runs its statement in a child process, so the failing allocator does not stay
// installed here. The second list is created beforehand with working memory; only then is growth,
// 600 characters against a capacity of 512, the step that fails.
TEST(ImsgList, ExhaustedHeapIsAnAssertionNamingTheBuffer) {
    // Out of memory is an assertion that names the buffer which could not be had.
    EXPECT_DEATH(
        {
            stg_set_system_allocator(&exhausted);
            imsg_list list;
            imsg_list_create(&list);
        },
        "PFM_ASSERT:\\(imsg_list_p->one_msg_buf != NULL\\) failed");
    imsg_list list;
    imsg_list_create(&list);
    EXPECT_DEATH(
        {
            stg_set_system_allocator(&exhausted);
            std::string big(600, 'x');
            imsg_list_add_str(&list, big.c_str());
        },
        "PFM_ASSERT:\\(imsg_list_p->list_buf != NULL\\) failed");
    imsg_list_destroy(&list);
}

TEST(ImsgList, CollectsGrowsAndResets) {
    imsg_list list;
    imsg_list_create(&list);
    EXPECT_EQ(list.list_cap, 512u);
    EXPECT_STREQ(imsg_list_get_buf(&list), "");
    imsg_list_add_msg(&list, &table, 0, 1);
    imsg_list_add_str(&list, nullptr);
    imsg_list_add_str(&list, "");
    imsg_list_add_msg(&list, "%s-%d\n", -1, "lit", 2);
    EXPECT_STREQ(imsg_list_get_buf(&list), "line 1\nlit-2\n");

    // A text past the capacity grows the buffer by whole quanta.
    std::string big(1200, 'x');
    imsg_list_add_str(&list, big.c_str());
    // 13 + 1200 characters and a terminator need 1214 bytes. Two quanta give 1024, so three are
    // taken.
    EXPECT_EQ(list.list_cap, 512u * 3);
    EXPECT_EQ(static_cast<std::size_t>(list.list_len), 13 + big.size());

    // A message longer than the message buffer is formatted again into a larger one.
    std::string huge(20000, 'y');
    imsg_list_add_msg(&list, &table, 1, huge.c_str());
    EXPECT_EQ(std::string(imsg_list_get_buf(&list)).substr(13 + big.size()), huge);

    imsg_list_reset(&list);
    EXPECT_EQ(list.list_cap, 512u);
    EXPECT_EQ(list.list_len, 0);
    EXPECT_STREQ(imsg_list_get_buf(&list), "");
    imsg_list_destroy(&list);
    EXPECT_EQ(list.list_buf, nullptr);
    EXPECT_EQ(imsg_list_destroy(nullptr), nullptr);
}

TEST(ImsgList, PrintsOnceAsOneMessage) {
    imsg_list list;
    // A kind of 9 is stored as 2, so the argument is not kept as given.
    imsg_list_create_taggable(9, &list);
    EXPECT_EQ(list.tagging_kind, 2);
    imsg_list_add_str(&list, "a\n");
    imsg_list_add_str(&list, "b\n");
    imsg_set_app_name("lister");
    stdio_capture out(1);
    // The _NP type adds no prefix, so "lister" must not appear. Printing leaves the list filled,
    // and the later imsg_list_fprint writes the same four characters again.
    imsg_list_print(&list, IMSG_OK_NP);
    EXPECT_EQ(out.finish(), "a\nb\n");
    std::FILE* f = std::tmpfile();
    ASSERT_EQ(imsg_list_fprint(&list, f), 0);
    std::rewind(f);
    char buf[16] = {};
    ASSERT_EQ(std::fread(buf, 1, sizeof buf - 1, f), 4u);
    EXPECT_STREQ(buf, "a\nb\n");
    std::fclose(f);
    imsg_list_destroy(&list);
}
