// The fake users, groups and hosts the identity tests run against (see
// nss_wrap_main.h).
//
//   velka_me      the calling process's real uid and gid ("velka_megrp")
//   velka_alice   5001, group velka_staff 6001, comment "Alice Liddell,Room 12,555"
//   velka_bob     5002, group velka_bob 6002, comment "& Builder & Co"
//   100           a user called "100": uid 5100
//   velka_many    5003, group velka_staff, member of the 40 groups velka_g01..40 (7001..7040)
//   velka_orphan  5004, primary gid 6999 that has no group entry
//   velka_long    5005, a comment of 3,000 characters (needs a bigger buffer)
//   velka_huge    5006, a comment of 200,000 characters (never fits)
//   velka_hash    5007, password field set by the tests (set_stored_hash)
//   group "200"   gid 7200
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "nss_wrap_main.h"

namespace id_fixture {

inline constexpr int many_groups = 40;

inline nss_wrap::fixture make() {
    const std::string uid = std::to_string(getuid());
    const std::string gid = std::to_string(getgid());
    nss_wrap::fixture fx;
    fx.passwd = "velka_me:x:" + uid + ":" + gid + ":Velka Me,,,:/home/velka_me:/bin/sh\n" +
                "velka_alice:x:5001:6001:Alice Liddell,Room 12,555:/home/velka_alice:/bin/sh\n"
                "velka_bob:x:5002:6002:& Builder & Co:/home/velka_bob:/bin/sh\n"
                "100:x:5100:6001::/home/100:/bin/sh\n"
                "velka_many:x:5003:6001:Many Groups:/home/velka_many:/bin/sh\n"
                "velka_orphan:x:5004:6999::/home/velka_orphan:/bin/sh\n"
                "velka_long:x:5005:6001:" +
                std::string(3000, 'l') + ":/home/velka_long:/bin/sh\n" +
                "velka_huge:x:5006:6001:" + std::string(200000, 'h') +
                ":/home/velka_huge:/bin/sh\n" +
                "velka_hash:x:5007:6001::/home/velka_hash:/bin/sh\n";
    fx.group = "velka_megrp:x:" + gid + ":velka_me\n" +
               "velka_staff:x:6001:velka_alice\n"
               "velka_bob:x:6002:\n"
               "200:x:7200:\n";
    for (int i = 1; i <= many_groups; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "velka_g%02d:x:%d:velka_many\n", i, 7000 + i);
        fx.group += line;
    }
    fx.hosts = "127.0.0.1 localhost\n"
               "10.0.0.1 thishost.example.com thishost\n"
               "10.0.0.2 server.example.com server server-alias\n"
               "10.0.0.3 other.example.com other\n"
               "fd00::5 v6only.example.com v6only\n";
    fx.hostname = "thishost";
    return fx;
}

inline std::filesystem::path passwd_path() {
    return std::filesystem::path(nss_wrap::fixture_dir()) / "passwd";
}

inline std::string read_passwd() {
    std::ifstream in(passwd_path());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces the first occurrence of from by to in the fake passwd file; a new
// file, so the stand-in sees the change at once.  False when from is absent.
inline bool replace_passwd(const std::string& from, const std::string& to) {
    const std::filesystem::path p = passwd_path();
    std::string text = read_passwd();
    const std::size_t at = text.find(from);
    if (at == std::string::npos) return false;
    text.replace(at, from.size(), to);
    const std::filesystem::path tmp = p.string() + ".new";
    std::ofstream(tmp) << text;
    std::filesystem::rename(tmp, p);
    return true;
}

// Sets the password field of velka_hash.
inline bool set_stored_hash(const std::string& hash) {
    const std::string text = read_passwd();
    const std::string head = "velka_hash:";
    const std::size_t at = text.find(head);
    if (at == std::string::npos) return false;
    const std::size_t end = text.find(':', at + head.size());
    return replace_passwd(text.substr(at, end - at + 1), head + hash + ":");
}

}  // namespace id_fixture

#define ID_FIXTURE_MAIN()                                                                          \
    int main(int argc, char** argv) {                                                              \
        const int rc = nss_wrap::run_wrapped(argc, argv, id_fixture::make());                      \
        if (rc >= 0) return rc;                                                                    \
        testing::InitGoogleTest(&argc, argv);                                                      \
        return RUN_ALL_TESTS();                                                                    \
    }
