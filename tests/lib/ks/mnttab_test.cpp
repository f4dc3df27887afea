// The mount table cache, over table files written by the tests.
#include "ks/fileutl_mnt.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fileutl_tree.h"
#include "ks/testing.h"

namespace {

class MntTab : public ::testing::Test {
protected:
    void TearDown() override { fileutl_mnt_set_table_path(nullptr); }

    // Writes the table and dates it `age` seconds back, so a copy read now
    // is not filled in the second of its change.
    void write_table(const std::string& text, int age) {
        path_ = tree_.path("mountinfo");
        std::FILE* f = std::fopen(path_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
        struct timeval tv[2]{};
        tv[0].tv_sec = tv[1].tv_sec = std::time(nullptr) - age;
        ASSERT_EQ(utimes(path_.c_str(), tv), 0);
        fileutl_mnt_set_table_path(path_.c_str());
    }

    static std::vector<const fileutl_mntent*> entries(fileutl_mnt_handle* h) {
        std::vector<const fileutl_mntent*> v;
        while (const fileutl_mntent* e = fileutl_getmntent(h)) v.push_back(e);
        return v;
    }

    scratch_tree tree_;
    std::string path_;
};

const char* const table_a = "22 1 0:21 / /proc rw,relatime - proc proc rw\n"
                            "28 1 8:1 / / rw,relatime - ext4 /dev/vda rw\n"
                            "30 28 0:40 / /view/x rw - tesk tesk=viewsrv:/store rw,dev=2c\n"
                            "31 28 0:41 / /ign rw - ignore none rw\n"
                            "32 28 0:42 / /opt-ign rw,ignore - tmpfs tmpfs rw\n"
                            "33 28 bad / /with\\040blank rw - nfs host:/export rw,vers=3\n";

TEST_F(MntTab, FieldsOfEntries) {
    write_table(table_a, 10);
    fileutl_mnt_handle* h = fileutl_setmntent();
    ASSERT_NE(h, nullptr);
    auto v = entries(h);
    ASSERT_EQ(v.size(), 4u);  // the two "ignore" entries are skipped
    EXPECT_STREQ(v[0]->mnt_mountp, "/proc");
    EXPECT_STREQ(v[1]->mnt_special, "/dev/vda");
    EXPECT_EQ(v[1]->mnt_dev, static_cast<std::int64_t>(makedev(8, 1)));
    EXPECT_STREQ(v[2]->mnt_special, "viewsrv:/store");  // without "tesk="
    EXPECT_STREQ(v[2]->mnt_fstype, "tesk");
    EXPECT_EQ(v[2]->mnt_dev, 44);
    EXPECT_STREQ(v[3]->mnt_mountp, "/with blank");
    EXPECT_EQ(v[3]->mnt_dev, -1);
    ASSERT_NE(fileutl_hasmntopt(v[3], "vers="), nullptr);
    EXPECT_STREQ(fileutl_hasmntopt(v[3], "vers="), "vers=3");
    EXPECT_EQ(fileutl_hasmntopt(v[3], "soft"), nullptr);
    EXPECT_EQ(fileutl_getmntent(h), nullptr);
    fileutl_endmntent(h);
}

TEST_F(MntTab, OpenWalksKeepTheirCopy) {
    write_table(table_a, 20);
    fileutl_mnt_handle* h1 = fileutl_setmntent();
    fileutl_mnt_handle* h2 = fileutl_setmntent();
    ASSERT_NE(h1, nullptr);
    ASSERT_NE(h2, nullptr);
    // One shared copy: the same entry records.
    EXPECT_EQ(fileutl_getmntent(h1), fileutl_getmntent(h2));
    EXPECT_EQ(fileutl_flushmntent(), -1);  // walks are open on it

    write_table("40 1 0:50 / /new rw - nfs h:/n rw\n", 5);
    // Setting the path again retires the current copy; the walks on it
    // keep it alive.
    fileutl_mnt_handle* h3 = fileutl_setmntent();
    ASSERT_NE(h3, nullptr);
    auto v3 = entries(h3);
    ASSERT_EQ(v3.size(), 1u);
    EXPECT_STREQ(v3[0]->mnt_mountp, "/new");
    // The old walks still see the old entries.
    auto v1 = entries(h1);
    ASSERT_EQ(v1.size(), 3u);
    EXPECT_STREQ(v1[0]->mnt_mountp, "/");
    fileutl_endmntent(h1);
    fileutl_endmntent(h2);  // frees the old copy (the sanitizer sees leaks)
    fileutl_endmntent(h3);
    EXPECT_EQ(fileutl_flushmntent(), 0);
}

TEST_F(MntTab, ChangedFileIsReadAgain) {
    write_table(table_a, 30);
    fileutl_mnt_handle* h1 = fileutl_setmntent();
    ASSERT_NE(h1, nullptr);
    const fileutl_mntent* first = fileutl_getmntent(h1);
    fileutl_endmntent(h1);

    // Unchanged: the next walk reuses the copy.
    fileutl_mnt_handle* h2 = fileutl_setmntent();
    EXPECT_EQ(fileutl_getmntent(h2), first);
    fileutl_endmntent(h2);

    // Same path, new contents and time: read again.
    std::FILE* f = std::fopen(path_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("41 1 0:51 / /other rw - nfs4 h:/o rw\n", f);
    std::fclose(f);
    struct timeval tv[2]{};
    tv[0].tv_sec = tv[1].tv_sec = std::time(nullptr) - 3;
    ASSERT_EQ(utimes(path_.c_str(), tv), 0);
    fileutl_mnt_handle* h3 = fileutl_setmntent();
    ASSERT_NE(h3, nullptr);
    const fileutl_mntent* e = fileutl_getmntent(h3);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->mnt_mountp, "/other");
    fileutl_endmntent(h3);
}

TEST_F(MntTab, UnreadableTableGivesNoWalk) {
    fileutl_mnt_set_table_path(tree_.path("missing").c_str());
    EXPECT_EQ(fileutl_setmntent(), nullptr);
    EXPECT_EQ(fileutl_getmntent(nullptr), nullptr);
}

TEST_F(MntTab, SystemTableHasTheRoot) {
    fileutl_mnt_set_table_path(nullptr);
    fileutl_mnt_handle* h = fileutl_setmntent();
    ASSERT_NE(h, nullptr);
    bool root = false;
    while (const fileutl_mntent* e = fileutl_getmntent(h))
        if (std::string(e->mnt_mountp) == "/") root = true;
    fileutl_endmntent(h);
    EXPECT_TRUE(root);
}

}  // namespace
