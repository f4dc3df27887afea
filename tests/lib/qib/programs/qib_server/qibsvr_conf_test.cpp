// "qib_server.conf": settings read by bounded lines (the key up to the
// first "=", spaces kept; the first word of the value), a line longer than
// a reader takes ignored whole; setup making the file once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "db_fixture.h"
#include "qib_server.h"

namespace {

TEST(QibsvrConf, SettingsAndTheirBounds) {
    db_test::environment env;
    char t[] = "/tmp/qibsvr_conf.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    const std::string path = std::string(t) + "/qib_server.conf";
    const std::string longer(600, 'x');
    std::ofstream(path) << "# comment\n"
                        << "DeferredSourceContainerDeletion=YES extra words\n"
                        << "Spaced = 10\n"
                        << "ZephfsBufferSize=" << longer << "\n"
                        << "Long=" << longer << "=1\n"
                        << "Long=short\n"
                        << "Empty=\n";
    char v[16];
    ASSERT_TRUE(qibsvr_conf_get(path.c_str(), "deferredsourcecontainerdeletion", v, sizeof v));
    EXPECT_STREQ(v, "YES");
    // The space before "=" belongs to the key.
    EXPECT_FALSE(qibsvr_conf_get(path.c_str(), "Spaced", v, sizeof v));
    ASSERT_TRUE(qibsvr_conf_get(path.c_str(), "Spaced ", v, sizeof v));
    EXPECT_STREQ(v, "10");
    // Over-long lines are ignored whole; a word longer than the caller's
    // buffer is cut to it.
    EXPECT_FALSE(qibsvr_conf_get(path.c_str(), "ZephfsBufferSize", v, sizeof v));
    ASSERT_TRUE(qibsvr_conf_get(path.c_str(), "Long", v, sizeof v));
    EXPECT_STREQ(v, "short");
    EXPECT_FALSE(qibsvr_conf_get(path.c_str(), "Empty", v, sizeof v));
    EXPECT_FALSE(qibsvr_conf_get((std::string(t) + "/none").c_str(), "Long", v, sizeof v));
    // A line of 511 characters is read, one of 512 is not; the last line
    // counts without its newline.
    const std::string edge = std::string(t) + "/edge.conf";
    std::ofstream(edge) << "A=" << std::string(508, 'a') << "1\n"
                        << "B=" << std::string(509, 'b') << "2\n"
                        << "C=last";
    char w[600];
    ASSERT_TRUE(qibsvr_conf_get(edge.c_str(), "A", w, sizeof w));
    EXPECT_EQ(std::string(w), std::string(508, 'a') + "1");
    EXPECT_FALSE(qibsvr_conf_get(edge.c_str(), "B", w, sizeof w));
    ASSERT_TRUE(qibsvr_conf_get(edge.c_str(), "C", w, sizeof w));
    EXPECT_STREQ(w, "last");

    // Setup in a storage directory without the file: the internal default,
    // once; an existing file is left as it is.
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(t), 0);
    ::unlink("qib_server.conf");
    ::unsetenv("TOVIN_HOSTDATA_DIR");
    ::unsetenv("CORVANDELHOME");
    EXPECT_EQ(qibsvr_setup(), 0);
    std::string text, line;
    std::ifstream in("qib_server.conf");
    while (std::getline(in, line)) text += line + "\n";
    EXPECT_EQ(text, "DeferredSourceContainerDeletion=no\n");
    std::ofstream("qib_server.conf") << "Mine=1\n";
    EXPECT_EQ(qibsvr_setup(), 0);
    ASSERT_TRUE(qibsvr_conf_get("qib_server.conf", "Mine", v, sizeof v));
    // No temporary copy is left behind.
    const std::string tmp = "qib_server.conf.tmp." + std::to_string(::getpid());
    EXPECT_NE(::access(tmp.c_str(), F_OK), 0);
    ASSERT_EQ(::chdir(cwd), 0);
    std::system((std::string("rm -rf ") + t).c_str());
}

}  // namespace
