// PAM checks and the password check, with the PAM stand-in library (its
// own service files and a password table) and with a host where PAM cannot
// be loaded, so the stored hash decides.
#include "ks/ks_pam.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "id_fixture.h"
#include "ks/sysutl_user.h"
#include "ks/testing.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* pam_stand_in = "libpam_wrapper.so";
constexpr const char* module_dir = "/usr/lib/x86_64-linux-gnu/pam_wrapper";
constexpr const char* succeed_if_module = "/usr/lib/x86_64-linux-gnu/security/pam_succeed_if.so";

// Hashes of "right horse" and "pw" made with the system's crypt.
constexpr const char* sha512_hash =
    "$6$ee.A92XamaVeICGB$ucPpS2cT2RzdYAu5lVrv6QilVGR1HtriWeNy22X/welQJzaVDHV7ENMvSmRSZFZtG5Rc"
    "I2q8ybBar5oN6VSjt/";
constexpr const char* yescrypt_hash =
    "$y$j9T$Ns0aQ7ZqJ8rX4hKmBvL1e/$xuFzUPLwg552Kdo4syI98faodpDAjVstcv.svs17/y9";
constexpr const char* des_hash = "ab2CdNnlmtgyA";
constexpr const char* sha512_pw =
    "$6$GNDwikSn4xNBoOi0$5958wWsrui3eetXBYcJelPYR/Me/xHq4C2zwPwQ8XXCHdhSBOq66S/teNjZ4y20p6SZz"
    "Dhn7G4lToBQjnaaFV/";

class PamStandIn : public ::testing::Test {
protected:
    void SetUp() override {
        NSS_WRAP_REQUIRED();
        if (!fs::exists(fs::path(module_dir) / "pam_matrix.so"))
            GTEST_SKIP() << "needs libpam-wrapper";
        dir_ = fs::path(nss_wrap::fixture_dir()) / "pam";
        fs::create_directories(dir_ / "services");
        std::ofstream(dir_ / "passdb") << "velka_alice:wonderland:corvandel\n"
                                          "velka_bob:builder:corvandel\n";
        setenv("PAM_WRAPPER", "1", 1);
        setenv("PAM_WRAPPER_SERVICE_DIR", (dir_ / "services").c_str(), 1);
        if (!fs::exists(succeed_if_module)) GTEST_SKIP() << "needs pam_succeed_if.so";
        service();
        ks_pam_set_library_for_test(pam_stand_in);
    }
    void TearDown() override {
        ks_pam_set_library_for_test(nullptr);
        unsetenv("PAM_WRAPPER");
        unsetenv("PAM_WRAPPER_SERVICE_DIR");
    }
    // One service file for the whole run (the stand-in reads it once):
    // passwords from the table, and an account step that refuses velka_bob
    // as an expired account would be refused.
    void service() {
        if (fs::exists(dir_ / "services" / KS_PAM_SERVICE)) return;
        const std::string matrix =
            std::string(module_dir) + "/pam_matrix.so passdb=" + (dir_ / "passdb").string();
        std::ofstream(dir_ / "services" / KS_PAM_SERVICE)
            << "auth required " << matrix << "\n"
            << "account required " << matrix << "\n"
            << "account required " << succeed_if_module << " user notin velka_bob\n";
    }
    fs::path dir_;
};

TEST_F(PamStandIn, AcceptsTheRightPasswordOnly) {
    EXPECT_EQ(ks_pam_check("velka_alice", "wonderland"), KS_PAM_ACCEPTED);
    EXPECT_EQ(ks_pam_authenticate("velka_alice", "wonderland"), 1);
    EXPECT_EQ(ks_pam_check("velka_alice", "looking-glass"), KS_PAM_REFUSED);
    EXPECT_EQ(ks_pam_check("no_such_user", "wonderland"), KS_PAM_REFUSED);
    EXPECT_EQ(sysutl_check_password("velka_alice", "wonderland"), 1);
    EXPECT_EQ(sysutl_check_password("velka_alice", ""), 0);
    EXPECT_EQ(sysutl_check_password("velka_alice", nullptr), 0);
}

TEST_F(PamStandIn, AccountRefusalBeatsARightPassword) {
    EXPECT_EQ(ks_pam_check("velka_bob", "builder"), KS_PAM_REFUSED);
    // PAM said no: the stored hash is never asked, even when it matches.
    ASSERT_TRUE(id_fixture::replace_passwd("velka_bob:x:", "velka_bob:ab2CdNnlmtgyA:"));
    EXPECT_EQ(sysutl_check_password("velka_bob", "right horse"), 0);
    ASSERT_TRUE(id_fixture::replace_passwd("velka_bob:ab2CdNnlmtgyA:", "velka_bob:x:"));
}

TEST(PamConversation, AnswersPromptsAndRefusesOtherMessages) {
    const char* data[2] = {"s3cret", "velka_alice"};
    struct pam_message hidden {
        PAM_PROMPT_ECHO_OFF, "Password: "
    };
    struct pam_message echoed {
        PAM_PROMPT_ECHO_ON, "Login: "
    };
    struct pam_message info {
        PAM_TEXT_INFO, "Welcome"
    };
    struct pam_message error {
        PAM_ERROR_MSG, "Bad"
    };
    const struct pam_message* both[] = {&echoed, &hidden};
    struct pam_response* resp = nullptr;
    ASSERT_EQ(PAM_conv(2, both, &resp, data), PAM_SUCCESS);
    EXPECT_STREQ(resp[0].resp, "velka_alice");
    EXPECT_STREQ(resp[1].resp, "s3cret");
    std::free(resp[0].resp);
    std::free(resp[1].resp);
    std::free(resp);
    for (const struct pam_message* m : {&info, &error}) {
        const struct pam_message* one[] = {&hidden, m};
        resp = nullptr;
        EXPECT_EQ(PAM_conv(2, one, &resp, data), PAM_CONV_ERR);
        EXPECT_EQ(resp, nullptr);
    }
    EXPECT_EQ(PAM_conv(1, both, &resp, nullptr), PAM_SYSTEM_ERR);
    EXPECT_EQ(PAM_conv(0, both, &resp, data), PAM_CONV_ERR);
}

// With no loadable PAM library the stored hash decides.
class LocalPassword : public ::testing::Test {
protected:
    void SetUp() override {
        NSS_WRAP_REQUIRED();
        // A user the fake passwd file holds is unknown to the host's shadow
        // file; that file must be readable to tell "no entry" from a failure.
        if (access("/etc/shadow", R_OK) != 0 && access("/etc/shadow", F_OK) == 0)
            GTEST_SKIP() << "the shadow database is not readable here";
        ks_pam_set_library_for_test("libvelka_no_such_pam.so");
    }
    void TearDown() override { ks_pam_set_library_for_test(nullptr); }
};

TEST_F(LocalPassword, ModernHashesAreChecked) {
    EXPECT_EQ(ks_pam_check("velka_alice", "x"), KS_PAM_UNAVAILABLE);
    EXPECT_EQ(ks_pam_authenticate("velka_alice", "x"), 0);
    for (const char* hash : {yescrypt_hash, sha512_hash, des_hash}) {
        SCOPED_TRACE(hash);
        ASSERT_TRUE(id_fixture::set_stored_hash(hash));
        EXPECT_EQ(sysutl_check_password("velka_hash", "right horse"), 1);
        EXPECT_EQ(sysutl_check_password("velka_hash", "wrong horse"), 0);
        EXPECT_EQ(sysutl_check_password("velka_hash", ""), 0);
        EXPECT_EQ(sysutl_check_password("velka_hash", nullptr), 0);
    }
}

TEST_F(LocalPassword, EmptyAndLockedHashesNeverMatch) {
    const std::string hash = sha512_pw;
    ASSERT_TRUE(id_fixture::set_stored_hash(hash));
    ASSERT_EQ(sysutl_check_password("velka_hash", "pw"), 1);
    struct row {
        std::string stored;
        const char* password;
    } rows[] = {
        {"", ""},           {"", "anything"}, {"!", ""},  {"*", ""},
        {"!" + hash, "pw"}, {"*LK*", "pw"},   {"x", "x"}, {"ab", "ab"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE("stored \"" + r.stored + "\"");
        ASSERT_TRUE(id_fixture::set_stored_hash(r.stored));
        EXPECT_EQ(sysutl_check_password("velka_hash", r.password), 0);
    }
}

TEST_F(LocalPassword, UsersFromThePasswordEntry) {
    // The fake passwd entries hold "x": no usable hash, so every check fails.
    EXPECT_EQ(sysutl_check_password("velka_alice", "wonderland"), 0);
    EXPECT_EQ(sysutl_check_password("no_such_user", ""), 0);
    EXPECT_EQ(sysutl_check_password(nullptr, ""), 0);
}

}  // namespace

ID_FIXTURE_MAIN()
