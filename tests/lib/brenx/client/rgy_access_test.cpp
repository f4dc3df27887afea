// The registry password check: answers and messages, the prompt, and what
// is left of the password afterwards: nothing in any output, log or trace,
// nor in this process's memory once the check returned.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "brenx/brenx_rgy_calls.h"
#include "brenx/rgy_timestamp.h"
#include "ks/imsg.h"
#include "ks/imsg_log.h"
#include "ks/imsg_prompt.h"
#include "ks/rpc_clnt.h"
#include "ks/stg.h"
#include "ks/trace.h"
#include "rgy_fixture.h"
#include "tbs/status.h"

namespace {

using namespace rgy_fixture;

constexpr const char* RIGHT = "right-pass";

// A front end that owns the message output and answers password prompts.
struct front_end {
    std::string out;              // every message, prefixes and all
    const char* typed = nullptr;  // the answer; null: the prompt fails
    char* (*make)() = nullptr;    // or the answer made afresh on the heap
    int asked = 0;
    std::string prompt;

    front_end() {
        imsg_prompt_procs procs{};
        procs.password = [](const char* p, char** answer, void* info) {
            auto* f = static_cast<front_end*>(info);
            f->asked += 1;
            f->prompt = p;
            *answer = f->make != nullptr    ? f->make()
                      : f->typed != nullptr ? stg_strdup(f->typed)
                                            : nullptr;
            return *answer != nullptr ? IMSG_PROMPT_ANSWERED : IMSG_PROMPT_NO_ANSWER;
        };
        imsg_use_prompt_procs(&procs, this);
        imsg_append_proc_t routines[IMSG_TYPE_COUNT];
        for (auto& r : routines)
            r = [](void* info, const char* text) { static_cast<front_end*>(info)->out += text; };
        imsg_set_redirect_procs(routines, IMSG_TYPE_COUNT, this);
    }
    ~front_end() {
        imsg_append_proc_t defaults[IMSG_TYPE_COUNT];
        for (auto& r : defaults) r = imsg_append_proc_default;
        imsg_set_redirect_procs(defaults, IMSG_TYPE_COUNT, nullptr);
        imsg_use_prompt_procs(nullptr, nullptr);
    }
    front_end(const front_end&) = delete;
    front_end& operator=(const front_end&) = delete;
};

constexpr const char* DENIED = "Access for privileged modification of the\n";
constexpr const char* DENIED2 = "registry was denied.\n";
constexpr const char* NO_PASSWORD = "The registry does not have a configured password.\n";

bool has(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

class Access : public Registry {
protected:
    void SetUp() override {
        Registry::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(seed("password", std::string(RIGHT) + "\n"));
    }
    int checks() const { return b.calls(P_CHK_ACCESS); }
};

TEST_F(Access, AnswersAndTheirMessages) {
    start();
    struct row {
        const char* what;
        const char* given;  // in the caller's buffer; "" prompts
        const char* typed;  // the prompt's answer (null: it fails)
        bool configured;    // the registry has a password
        tbs_status_t status;
        bool asks_server;
    };
    const std::string longest(RGY_PASSWORD_SIZE - 1, 'p');
    const std::string too_long(RGY_PASSWORD_SIZE, 'p');
    const row rows[] = {
        {"right", RIGHT, nullptr, true, 0, true},
        {"wrong", "wrong-pass", nullptr, true, TBS_ST_EACCES, true},
        {"none configured", "any", nullptr, false, TBS_ST_NOT_FOUND, true},
        {"typed right", "", RIGHT, true, 0, true},
        {"typed wrong", "", "nope", true, TBS_ST_EACCES, true},
        {"prompt fails", "", nullptr, true, TBS_ST_ERROR, false},
        {"typed nothing", "", "", true, TBS_ST_ERROR, false},
        {"typed 4,095 characters", "", longest.c_str(), true, TBS_ST_EACCES, true},
        {"typed 4,096 characters", "", too_long.c_str(), true, TBS_ST_ERROR, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.configured)
            ASSERT_TRUE(seed("password", std::string(RIGHT) + "\n"));
        else
            std::remove((b.folder() + "/password").c_str());
        const int before = checks();
        char buf[RGY_PASSWORD_SIZE];
        std::strcpy(buf, r.given);
        front_end f;
        f.typed = r.typed;
        EXPECT_EQ(rgy_chk_tag_priv(nullptr, buf), r.status);
        EXPECT_EQ(checks() - before, r.asks_server ? 1 : 0);
        EXPECT_EQ(f.asked, r.given[0] == '\0' ? 1 : 0);
        if (f.asked == 1) {
            EXPECT_EQ(f.prompt, "Registry password: ");
        }
        const bool refused = r.asks_server && r.status != 0;
        EXPECT_EQ(has(f.out, DENIED) && has(f.out, DENIED2), refused) << f.out;
        EXPECT_EQ(has(f.out, NO_PASSWORD), r.status == TBS_ST_NOT_FOUND) << f.out;
        if (!refused) {
            EXPECT_EQ(f.out, "");
        }
        // A typed answer that was taken is the caller's now; one refused
        // never touched the buffer.
        if (r.given[0] == '\0') {
            EXPECT_EQ(std::string(buf), r.asks_server ? r.typed : "");
        }
    }
    // The access check refuses what the request cannot carry, without a call.
    const int before = checks();
    EXPECT_EQ(rgy_chk_access(RGY_DB_QIB_TAG, nullptr, too_long.c_str()), TBS_ST_EINVAL);
    EXPECT_EQ(rgy_chk_access(RGY_DB_QIB_TAG, nullptr, longest.c_str()), TBS_ST_EACCES);
    EXPECT_EQ(checks() - before, 1);
}

TEST_F(Access, WithoutATerminalThePromptFailsBeforeAnyCall) {
    start();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A session of its own has no controlling terminal; input is empty.
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 2);
        char buf[RGY_PASSWORD_SIZE] = "";
        const tbs_status_t st = rgy_chk_tag_priv(nullptr, buf);
        ::_exit(st == TBS_ST_ERROR && buf[0] == '\0' ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(checks(), 0);
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST_F(Access, NoOutputLogOrTraceHoldsThePassword) {
    b.capture_stderr = true;
    ASSERT_TRUE(b.start(name_, "", "", {"TRACE_VERBOSITY=99", "TRACE_SUBSYS=*"}));
    const std::string dir = broker_env::root_dir() + "/" + name_ + "_out";
    ASSERT_EQ(std::filesystem::create_directory(dir), true);
    const std::string log = broker_env::root_dir() + "/hostdata/log/" + name_ + "_log";
    const char* typed = "typed-Zq7wK3";
    const char* given = "given-Pm4xR8";
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The typed password comes through standard input, as it does with
        // no terminal; everything printed goes to files.
        ::setsid();
        int in[2];
        if (::pipe(in) != 0) ::_exit(2);
        const std::string line = std::string(typed) + "\n";
        if (::write(in[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            ::_exit(2);
        ::close(in[1]);
        ::dup2(in[0], 0);
        ::dup2(::open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        ::dup2(::open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        imsg_set_trace_verbosity(99);
        imsg_set_trace_subsys("*");
        int bad = 0;
        char buf[RGY_PASSWORD_SIZE] = "";
        bad += rgy_chk_tag_priv("localhost", buf) != TBS_ST_EACCES;
        // A lookup too, so that there is a trace to look through.
        rgy_cursor* cursor = nullptr;
        rgy_entry* e[1] = {};
        int n = 0;
        rgy_findbystring_entry(RGY_DB_QIB_TAG, nullptr, nullptr, RGY_ITEM_TAG, "x", &cursor, 1, e,
                               &n);
        rgy_close_cursor_loudly(&cursor);
        // And with a program log open.
        imsg_start_log(log.c_str(), 0, 1);
        std::strcpy(buf, given);
        bad += rgy_chk_tag_priv(nullptr, buf) != TBS_ST_EACCES;
        bad += rgy_chk_access(RGY_DB_QIB_TAG, nullptr, RIGHT) != 0;
        imsg_end_log();
        std::fflush(nullptr);
        ::_exit(bad);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    b.stop();
    EXPECT_EQ(checks(), 3);
    // What there is to look through is there.
    const std::string err = slurp(dir + "/err");
    EXPECT_TRUE(has(err, DENIED)) << err;
    EXPECT_TRUE(has(err, ">>> ")) << err;  // traced
    EXPECT_TRUE(has(slurp(log), "registry was denied")) << slurp(log);
    EXPECT_FALSE(slurp(b.folder() + "/stderr").empty() && slurp(b.folder() + "/calls").empty());
    // No file of this test's tree holds a password, but the brokers' own.
    int looked = 0;
    for (const auto& f : std::filesystem::recursive_directory_iterator(broker_env::root_dir())) {
        if (!f.is_regular_file() || f.path().filename() == "password") continue;
        const std::string text = slurp(f.path());
        looked += 1;
        for (const char* secret : {typed, given, RIGHT})
            EXPECT_FALSE(has(text, secret)) << f.path() << " holds " << secret;
    }
    EXPECT_GT(looked, 5);
}

// ---- What stays in memory --------------------------------------------------------

// The secret is kept masked, so that only the copies made of it hold it.
constexpr unsigned char MASK = 0x5a;
std::vector<unsigned char>& masked() {
    static std::vector<unsigned char> m;
    return m;
}

char* unmasked_on_heap() {
    const std::vector<unsigned char>& m = masked();
    auto* p = static_cast<char*>(stg_malloc(static_cast<std::uint32_t>(m.size() + 1)));
    for (std::size_t i = 0; i < m.size(); ++i) p[i] = static_cast<char>(m[i] ^ MASK);
    p[m.size()] = '\0';
    return p;
}

// Whether the secret is anywhere in this process's writable memory.
bool secret_in_memory() {
    const std::vector<unsigned char>& m = masked();
    std::ifstream maps("/proc/self/maps");
    const int mem = ::open("/proc/self/mem", O_RDONLY);
    if (mem < 0) return true;  // cannot look: count as found
    std::vector<unsigned char> buf((1u << 20) + m.size());
    const unsigned char first = static_cast<unsigned char>(m[0] ^ MASK);
    std::string line;
    bool found = false;
    while (!found && std::getline(maps, line)) {
        unsigned long lo = 0, hi = 0;
        char perms[8] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %7s", &lo, &hi, perms) != 3) continue;
        if (perms[0] != 'r' || perms[1] != 'w' || hi - lo > (64ul << 20)) continue;
        for (unsigned long at = lo; at < hi && !found; at += (1u << 20)) {
            const std::size_t want = std::min<unsigned long>(buf.size(), hi - at);
            const ssize_t got = ::pread(mem, buf.data(), want, static_cast<off_t>(at));
            if (got <= 0) break;
            const std::size_t len = static_cast<std::size_t>(got);
            for (std::size_t i = 0; i + m.size() <= len && !found; ++i) {
                if (buf[i] != first) continue;
                std::size_t k = 1;
                while (k < m.size() && (buf[i + k] ^ MASK) == m[k]) ++k;
                found = k == m.size();
            }
        }
    }
    ::close(mem);
    // What was read stays in this buffer: it must not be found next time.
    explicit_bzero(buf.data(), buf.size());
    return found;
}

void make_secret() {
    std::mt19937 gen{std::random_device{}()};
    const char* digits = "abcdefghijklmnopqrstuvwxyz0123456789";
    masked().clear();
    for (int i = 0; i < 24; ++i)
        masked().push_back(static_cast<unsigned char>(digits[gen() % 36] ^ MASK));
}

TEST_F(Access, TheRequestStaysInTheClientsBuffersUntilWiped) {
    start();
    for (int protocol : {BRENX_PROTOCOL_UDP, BRENX_PROTOCOL_TCP}) {
        SCOPED_TRACE(protocol);
        make_secret();
        brenx_handle* h = nullptr;
        ASSERT_EQ(brenx_get_handle_proto("localhost", protocol, &h), 0);
        char* pw = unmasked_on_heap();
        EXPECT_EQ(brenx_rgy_chk_access(h, RGY_DB_QIB_TAG, 3, 0, pw), TBS_ST_EACCES);
        explicit_bzero(pw, std::strlen(pw));
        stg_free(pw);
        EXPECT_TRUE(secret_in_memory());  // the encoded request
        CLIENT* clnt = brenx_get_rpc_clnt(h);
        ASSERT_NE(clnt, nullptr);
        EXPECT_TRUE(CLNT_CONTROL(clnt, KS_CLSET_WIPE_BUFFERS, nullptr));
        EXPECT_FALSE(secret_in_memory());
        // The handle still works.
        EXPECT_EQ(brenx_rgy_chk_access(h, RGY_DB_QIB_TAG, 3, 0, RIGHT), 0);
        EXPECT_EQ(brenx_rgy_chk_access(h, RGY_DB_QIB_TAG, 3, 0, "x"), TBS_ST_EACCES);
        brenx_free_handle(h);
    }
}

TEST_F(Access, NoCopyOutlivesTheCheck) {
    start();
    make_secret();
    char buf[RGY_PASSWORD_SIZE] = "";
    {
        front_end f;
        f.make = unmasked_on_heap;
        EXPECT_EQ(rgy_chk_tag_priv(nullptr, buf), TBS_ST_EACCES);
        EXPECT_EQ(f.asked, 1);
    }
    EXPECT_EQ(checks(), 1);
    // The caller's buffer holds it (and shows that the search finds it).
    EXPECT_TRUE(secret_in_memory());
    explicit_bzero(buf, sizeof buf);
    EXPECT_FALSE(secret_in_memory());
}

}  // namespace

BROKER_ENV_MAIN()
