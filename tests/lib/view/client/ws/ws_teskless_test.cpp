// The lookup without the versioning file system against a view server of
// the test's own (the seams of the name cache and of the walk): the
// component walk, links, crossings between repositories and their limits,
// the saved-workspace list, and snapshot lookups on a workspace on disk,
// hostile answers included.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../view_env.h"

#include "ks/trace.h"
#include "tbs/status.h"
#include "view/view_cache.h"
#include "view/view_handle.h"
#include "view/view_teskless.h"
#include "view/view_ws.h"
#include "view/ws_objects.h"
#include "ws_test_util.h"

namespace {

// The fake view: two repositories, A mounted at /vobs/a and B at /vobs/b.
// An object's handle carries its number in its first word; a repository
// root's number is its root.
struct obj_t {
    std::uint32_t parent;
    std::string name;
    std::int32_t kind;  // 3 directory version, 8 version, 7 link
    std::string link;
    std::uint32_t state;  // the name state a failed lookup answers
};
constexpr std::uint32_t ROOT_A = 1, ROOT_B = 100;

std::map<std::uint32_t, obj_t>& objs() {
    static std::map<std::uint32_t, obj_t> m;
    return m;
}

tbs_uuid_t uuid_of(std::uint8_t n) {
    tbs_uuid_t u{};
    u.time_low[0] = n;
    u.node[5] = 0x42;
    return u;
}
const tbs_uuid_t REPLICA_A = uuid_of(0xa1), REPLICA_B = uuid_of(0xb1), HIDDEN = uuid_of(0x77);

view_fhandle_t fh_of(std::uint32_t n) {
    view_fhandle_t f{};
    f.uuid = uuid_of(0x5e);
    f.words[0] = n;
    return f;
}

std::vector<std::string>& asked() {
    static std::vector<std::string> v;
    return v;
}
std::vector<std::int32_t>& kinds_asked() {
    static std::vector<std::int32_t> v;
    return v;
}
int roots_asked = 0;
int links_read = 0;
bool long_name = false;
const char* hostile_name = nullptr;  // the server's spelling, when set

tbs_status_t find(const view_fhandle_t* dir, const char* name, std::uint32_t* n,
                  std::uint32_t* state) {
    asked().push_back(name);
    *state = 0;
    if (std::strcmp(name, "..") == 0) {  // the directory's parent, as a server answers
        const auto it = objs().find(dir->words[0]);
        if (it == objs().end() || it->second.parent == 0) return TBS_ST_ENOENT;
        *n = it->second.parent;
        return TBS_STATUS_OK;
    }
    for (const auto& [id, o] : objs()) {
        if (o.parent != dir->words[0] || o.name != name) continue;
        if (o.kind == 0) {  // known to the repository, not selected
            *state = o.state;
            return TBS_ST_ENOENT;
        }
        if (o.kind == -1) {  // not to be read by this user
            *state = o.state;
            return TBS_ST_EACCES;
        }
        *n = id;
        return TBS_STATUS_OK;
    }
    return TBS_ST_ENOENT;
}

void fill(std::uint32_t n, view_fhandle_t* fh, view_vstat_t* vs) {
    *fh = fh_of(n);
    *vs = view_vstat_t{};
    vs->kind = objs()[n].kind;
    vs->fstat.kind = vs->kind == 3 ? 2 : vs->kind == 7 ? 5 : 1;
    vs->oid = uuid_of(static_cast<std::uint8_t>(n));
    vs->uuid = n >= ROOT_B ? REPLICA_B : REPLICA_A;
}

tbs_status_t fake_lookup(view_handle, const view_fhandle_t* dir, const char* name,
                         std::int32_t kind, const char*, view_fhandle_t* fh, view_vstat_t* vs,
                         std::uint32_t* word, std::uint32_t*, bool_t*, tbs_timeval_t*) {
    kinds_asked().push_back(kind);
    std::uint32_t n = 0;
    const tbs_status_t st = find(dir, name, &n, word);
    if (st == TBS_STATUS_OK) fill(n, fh, vs);
    return st;
}

tbs_status_t fake_lookup_ext(view_handle, const view_fhandle_t* dir, const char* name,
                             view_fhandle_t* fh, view_vstat_t* vs, view_name_state_t* state,
                             std::uint32_t*, tbs_oid_t* oid, std::uint32_t size, char* buf,
                             tbs_uuid_t*, std::uint32_t*) {
    std::uint32_t n = 0;
    const tbs_status_t st = find(dir, name, &n, state);
    if (st != TBS_STATUS_OK) return st;
    fill(n, fh, vs);
    *state = 0x4;
    *oid = uuid_of(static_cast<std::uint8_t>(n + 1));
    // The server's own spelling of the name, or a hostile one too long.
    const std::string given = hostile_name != nullptr ? std::string(hostile_name)
                              : long_name             ? std::string(size + 10, 'x')
                                                      : std::string(name) + "_s";
    std::strncpy(buf, given.c_str(), size);
    return TBS_STATUS_OK;
}

tbs_status_t fake_readlink(view_handle, const view_fhandle_t* fh, std::uint32_t size, char* buf,
                           std::uint32_t*) {
    ++links_read;
    const obj_t& o = objs()[fh->words[0]];
    if (o.kind != 7 || o.link.size() >= size) return TBS_ST_EINVAL;
    std::memcpy(buf, o.link.c_str(), o.link.size() + 1);
    return TBS_STATUS_OK;
}

tbs_status_t fake_root(view_handle, const tbs_uuid_t* replica, view_fhandle_t* fh,
                       view_vstat_t* vs) {
    ++roots_asked;
    if (tbs_uuid_eq(replica, &REPLICA_A) != 0) {
        fill(ROOT_A, fh, vs);
        return TBS_STATUS_OK;
    }
    if (tbs_uuid_eq(replica, &REPLICA_B) != 0) {
        fill(ROOT_B, fh, vs);
        return TBS_STATUS_OK;
    }
    return TBS_ST_ESTALE;
}

tbs_status_t fake_tag(const tbs_uuid_t* replica, std::size_t size, char* tag) {
    const char* t = tbs_uuid_eq(replica, &REPLICA_A) != 0   ? "/vobs/a"
                    : tbs_uuid_eq(replica, &REPLICA_B) != 0 ? "/vobs/b"
                                                            : nullptr;
    if (t == nullptr) return TBS_ST_NOT_FOUND;
    std::strncpy(tag, t, size);
    return TBS_STATUS_OK;
}

tbs_status_t fake_getattr(view_handle, const view_fhandle_t* fh, view_vstat_t* vs) {
    if (objs().count(fh->words[0]) == 0) return TBS_ST_ESTALE;
    view_fhandle_t out{};
    fill(fh->words[0], &out, vs);
    return TBS_STATUS_OK;
}

bool zero_fh(const view_fhandle_t& f) {
    const view_fhandle_t z{};
    return std::memcmp(&f, &z, sizeof f) == 0;
}

std::vector<std::string>& prefixes_asked() {
    static std::vector<std::string> v;
    return v;
}

// As the repository library answers: the tag that is the longest prefix in
// whole components.
tbs_status_t fake_prefix(const char* pname, tbs_uuid_t* replica, int, char*, int, char*, int,
                         char*, int rem_size, char* rem) {
    prefixes_asked().push_back(pname);
    std::string p = pname;
    while (!p.empty() && p[0] == '/') p.erase(0, 1);
    for (const auto& [tag, r] : {std::pair{std::string("vobs/a"), REPLICA_A},
                                 std::pair{std::string("vobs/b"), REPLICA_B}}) {
        if (p.compare(0, tag.size(), tag) != 0) continue;
        if (p.size() != tag.size() && p[tag.size()] != '/') continue;
        std::string r_rest = p.substr(tag.size());
        while (!r_rest.empty() && r_rest[0] == '/') r_rest.erase(0, 1);
        *replica = r;
        std::strncpy(rem, r_rest.c_str(), static_cast<std::size_t>(rem_size));
        return TBS_STATUS_OK;
    }
    return TBS_ST_NOT_FOUND;
}

tbs_status_t fake_hidden(const tbs_uuid_t* replica, const tbs_oid_t* dir, const char* name,
                         tbs_oid_t* oid) {
    if (tbs_uuid_eq(replica, &REPLICA_A) == 0) return 1002;
    if (std::strcmp(name, "rhidden") == 0) {  // in A's root, the walk's start
        const tbs_oid_t r = uuid_of(ROOT_A);
        if (tbs_uuid_eq(dir, &r) == 0) return 1002;
        *oid = HIDDEN;
        return TBS_STATUS_OK;
    }
    if (std::strcmp(name, "hidden") != 0) return 1002;
    const tbs_oid_t d = uuid_of(2);  // the oid of d's version, as fill gives it
    EXPECT_EQ(tbs_uuid_eq(dir, &d), 1);
    *oid = HIDDEN;
    return TBS_STATUS_OK;
}

void add(std::uint32_t id, std::uint32_t parent, const char* name, std::int32_t kind,
         const char* link = "", std::uint32_t state = 0) {
    objs()[id] = obj_t{parent, name, kind, link, state};
}

// The view's name space:
//   A: d/ d/f d/e/ rel->d/f abs->/etc/passwd self->self up->../b/g
//      d/back->../d/f hidden (not selected) c0->c1->...->c120 ping->../b/pong
//   B: g pong->../a/ping
void build() {
    objs().clear();
    add(ROOT_A, 0, "", 3);
    add(ROOT_B, 0, "", 3);
    add(2, ROOT_A, "d", 3);
    add(3, 2, "f", 8);
    add(4, 2, "e", 3);
    add(5, ROOT_A, "rel", 7, "d/f");
    add(6, ROOT_A, "abs", 7, "/etc/passwd");
    add(7, ROOT_A, "self", 7, "self");
    add(8, ROOT_A, "up", 7, "../b/g");
    add(9, 2, "back", 7, "../d/f");
    add(10, 2, "hidden", 0, "", VIEW_NAME_NOT_SELECTED);
    add(11, ROOT_A, "ping", 7, "../b/pong");
    add(12, ROOT_A, "dlink", 7, "d");
    add(ROOT_B + 1, ROOT_B, "g", 8);
    add(ROOT_B + 2, ROOT_B, "pong", 7, "../a/ping");
    for (std::uint32_t i = 0; i <= 120; ++i)
        add(200 + i, ROOT_A, ("c" + std::to_string(i)).c_str(), 7,
            ("c" + std::to_string(i + 1)).c_str());
}

class Teskless : public ::testing::Test {
protected:
    void SetUp() override {
        build();
        asked().clear();
        prefixes_asked().clear();
        roots_asked = 0;
        links_read = 0;
        long_name = false;
        hostile_name = nullptr;
        view_clnt_cache_reset_for_test();
        view_clnt_cache_set_server_for_test(fake_lookup, fake_lookup_ext);
        view_teskless_set_server_for_test(fake_readlink, fake_root, fake_tag, fake_getattr);
        view_teskless_set_qib_for_test(fake_prefix, fake_hidden);
        ws_teskless_reset_for_test();
    }
    void TearDown() override {
        view_clnt_cache_set_server_for_test(nullptr, nullptr);
        view_teskless_set_server_for_test(nullptr, nullptr, nullptr, nullptr);
        view_teskless_set_qib_for_test(nullptr, nullptr);
        ws_teskless_reset_for_test();
    }
    // Walks pname from A's root (or start).
    tbs_status_t walk(const std::string& pname, int follow = 0, std::uint32_t start = ROOT_A) {
        fh_ = view_fhandle_t{};
        vs_ = view_vstat_t{};
        flags_ = 0;
        replica_ = tbs_uuid_t{};
        const view_fhandle_t root = fh_of(ROOT_A), from = fh_of(start);
        return view_lookup_pn(&vh_, &REPLICA_A, &root, &from, pname.c_str(), follow, &fh_, &vs_,
                              &replica_, &flags_);
    }
    view_handle_rec vh_{};  // no connection: the seams answer
    view_fhandle_t fh_{};
    view_vstat_t vs_{};
    std::uint32_t flags_ = 0;
    tbs_uuid_t replica_{};
};

TEST_F(Teskless, ComponentsDotsAndTheStartingDirectory) {
    struct row {
        const char* pname;
        std::uint32_t start;
        tbs_status_t st;
        std::uint32_t found;
        std::vector<std::string> asked;
    } rows[] = {
        {"d/f", ROOT_A, 0, 3, {"d", "f"}},
        {"//d///f", ROOT_A, 0, 3, {"d", "f"}},
        {"d/e/../f", ROOT_A, 0, 3, {"d", "e", "f"}},
        {"d/./f/", ROOT_A, 0, 3, {"d", "f"}},
        {"", ROOT_A, 0, ROOT_A, {}},
        {"f", 2, 0, 3, {"f"}},
        {".", 2, 0, 2, {}},
        {"e/..", 2, 0, 2, {"e"}},
        {"d/nothing", ROOT_A, TBS_ST_ENOENT, 0, {"d", "nothing"}},
        {"d/f/../f", ROOT_A, TBS_ST_ENOTDIR, 0, {"d", "f"}},
    };
    for (const row& r : rows) {
        asked().clear();
        const tbs_status_t st = walk(r.pname, 0, r.start);
        EXPECT_EQ(st, r.st) << r.pname;
        if (r.st == 0) {
            EXPECT_EQ(fh_.words[0], r.found) << r.pname;
        }
        EXPECT_EQ(asked(), r.asked) << r.pname;
    }
    ASSERT_EQ(walk(""), 0);
    EXPECT_NE(flags_ & VIEW_LPN_QIB_ROOT, 0u);
    EXPECT_EQ(tbs_uuid_eq(&replica_, &REPLICA_A), 1);
    ASSERT_EQ(walk("d"), 0);
    EXPECT_EQ(flags_ & VIEW_LPN_QIB_ROOT, 0u);
}

TEST_F(Teskless, LinksAreFollowedInsideTheView) {
    // In the middle: replaced by the target, walked from the link's directory.
    ASSERT_EQ(walk("dlink/f"), 0);
    EXPECT_EQ(fh_.words[0], 3u);
    ASSERT_EQ(walk("d/back"), 0);
    EXPECT_EQ(vs_.kind, 7);  // the last component is not followed unasked
    EXPECT_EQ(flags_ & VIEW_LPN_FOLLOWED, 0u);
    ASSERT_EQ(walk("d/back", 1), 0);
    EXPECT_EQ(fh_.words[0], 3u);
    EXPECT_NE(flags_ & VIEW_LPN_FOLLOWED, 0u);
    ASSERT_EQ(walk("rel", 1), 0);
    EXPECT_EQ(fh_.words[0], 3u);
    // An absolute target leads out of the view: no such name.
    EXPECT_EQ(walk("abs", 1), TBS_ST_ENOENT);
    EXPECT_EQ(walk("abs/x"), TBS_ST_ENOENT);
    ASSERT_EQ(walk("abs"), 0);
    EXPECT_EQ(vs_.kind, 7);
    // An empty text names nothing, in the middle or at the end.
    add(22, ROOT_A, "empty", 7, "");
    EXPECT_EQ(walk("empty", 1), TBS_ST_ENOENT);
    EXPECT_EQ(walk("empty/d/f"), TBS_ST_ENOENT);
    ASSERT_EQ(walk("empty"), 0);
    EXPECT_EQ(vs_.kind, 7);
}

TEST_F(Teskless, EndlessLinksAndLongPathnamesStop) {
    EXPECT_EQ(walk("self", 1), TBS_ST_ELOOP);
    EXPECT_EQ(walk("self/x"), TBS_ST_ELOOP);
    // A chain of 100 components is walked, the 101st is refused.
    ASSERT_EQ(walk("c1", 1), TBS_ST_ELOOP);
    build();
    add(299, ROOT_A, "c99", 8);  // c0 -> ... -> c99: 100 components
    EXPECT_EQ(walk("c0", 1), 0);
    EXPECT_EQ(fh_.words[0], 299u);
    add(299, ROOT_A, "c99", 7, "c100");
    add(300, ROOT_A, "c100", 8);
    EXPECT_EQ(walk("c0", 1), TBS_ST_ELOOP);
    // 1,024 bytes of pathname do not fit; a name of 256 bytes neither.
    EXPECT_EQ(walk(std::string(1024, 'a')), TBS_ST_ENAMETOOLONG);
    EXPECT_EQ(walk(std::string(256, 'a')), TBS_ST_ENAMETOOLONG);
    EXPECT_EQ(walk(std::string(255, 'a')), TBS_ST_ENOENT);
    // A link whose target and the rest overflow the buffer.
    add(13, ROOT_A, "wide", 7, std::string(1000, 'w').c_str());
    EXPECT_EQ(walk("wide/" + std::string(100, 'x')), TBS_ST_ENAMETOOLONG);
}

TEST_F(Teskless, TheVersionExtendedSuffixSelectsOtherwise) {
    // The suffixed name is looked up with the extended selection, every
    // later one with the plain kind; the suffix itself is never sent.
    add(18, 3, "main", 3);
    add(19, 18, "1", 8);
    asked().clear();
    kinds_asked().clear();
    ASSERT_EQ(walk("d/f@@/main/1"), 0);
    EXPECT_EQ(fh_.words[0], 19u);
    EXPECT_EQ(asked(), (std::vector<std::string>{"d", "f", "main", "1"}));
    EXPECT_EQ(kinds_asked(), (std::vector<std::int32_t>{0, 1, 0, 0}));
    // "..@@" at a repository root is a crossing as ".." is.
    ASSERT_EQ(walk("..@@/b/g"), 0);
    EXPECT_EQ(tbs_uuid_eq(&replica_, &REPLICA_B), 1);
}

TEST_F(Teskless, AHiddenNameGivesTheRepositorysElement) {
    EXPECT_EQ(walk("d/hidden"), TBS_ST_ENOENT);
    EXPECT_EQ(tbs_uuid_eq(&vs_.oid, &HIDDEN), 1);
    // In the starting directory itself, whose stat the caller did not give.
    add(26, ROOT_A, "rhidden", 0, "", VIEW_NAME_NOT_SELECTED);
    EXPECT_EQ(walk("rhidden"), TBS_ST_ENOENT);
    EXPECT_EQ(tbs_uuid_eq(&vs_.oid, &HIDDEN), 1);
    EXPECT_EQ(walk("d/nothing"), TBS_ST_ENOENT);
    const tbs_oid_t none{};
    EXPECT_EQ(tbs_uuid_eq(&vs_.oid, &none), 1);
}

TEST_F(Teskless, DotDotAtARepositoryRootCrossesToTheNext) {
    ASSERT_EQ(walk("../b/g"), 0);
    EXPECT_EQ(fh_.words[0], ROOT_B + 1);
    EXPECT_EQ(tbs_uuid_eq(&replica_, &REPLICA_B), 1);
    EXPECT_EQ(prefixes_asked(), std::vector<std::string>{"/vobs/b/g"});
    // Through a link, and back again into A.
    ASSERT_EQ(walk("up", 1), 0);
    EXPECT_EQ(fh_.words[0], ROOT_B + 1);
    ASSERT_EQ(walk("../b/../a/d/f"), 0);
    EXPECT_EQ(fh_.words[0], 3u);
    EXPECT_EQ(tbs_uuid_eq(&replica_, &REPLICA_A), 1);
    // From a directory below the root: the server's ".." reaches the root,
    // and the next ".." there crosses.
    asked().clear();
    ASSERT_EQ(walk("../../b/g", 0, 2), 0);
    EXPECT_EQ(fh_.words[0], ROOT_B + 1);
    EXPECT_EQ(asked(), (std::vector<std::string>{"..", "g"}));
    // The other repository's root itself: an empty remainder is ".".
    ASSERT_EQ(walk("../b"), 0);
    EXPECT_EQ(fh_.words[0], ROOT_B);
    EXPECT_NE(flags_ & VIEW_LPN_QIB_ROOT, 0u);
    // Above every repository: the prefix lookup's status, the oid cleared.
    EXPECT_EQ(walk(".."), TBS_ST_NOT_FOUND);
    EXPECT_EQ(walk("../../etc/passwd"), TBS_ST_NOT_FOUND);
    EXPECT_EQ(prefixes_asked().back(), "/etc/passwd");
}

TEST_F(Teskless, TwentyRepositoriesAtMost) {
    roots_asked = 0;
    EXPECT_EQ(walk("ping", 1), TBS_ST_ELOOP);
    EXPECT_EQ(roots_asked, VIEW_LOOKUP_MAX_QIBS - 1);
}

TEST_F(Teskless, TheExtendedLookupAnswersTheLastComponent) {
    view_fhandle_t fh{};
    view_vstat_t vs{};
    view_name_state_t state = 0;
    tbs_oid_t oid{};
    char name[16];
    view_lookup_out_t out{};
    out.fh = &fh;
    out.vstat = &vs;
    out.state = &state;
    out.oid = &oid;
    out.name_size = sizeof name;
    out.name = name;
    const view_fhandle_t root = fh_of(ROOT_A);
    ASSERT_EQ(view_lookup_pn_ext(&vh_, &REPLICA_A, &root, &root, "d/f", 0, &out), 0);
    EXPECT_EQ(fh.words[0], 3u);
    EXPECT_EQ(state, 4u);
    const tbs_oid_t want = uuid_of(4);
    EXPECT_EQ(tbs_uuid_eq(&oid, &want), 1);
    EXPECT_STREQ(name, "f_s");
    // A server's name longer than the caller's buffer is cut to it, never
    // written past it.
    long_name = true;
    view_clnt_cache_reset_for_test();
    view_clnt_cache_set_server_for_test(fake_lookup, fake_lookup_ext);
    std::memset(name, 'z', sizeof name);
    const tbs_status_t st = view_lookup_pn_ext(&vh_, &REPLICA_A, &root, &root, "d/f", 0, &out);
    EXPECT_TRUE(st == 0 || st == TBS_ST_ENAMETOOLONG) << st;
    EXPECT_LT(std::strlen(name), sizeof name);
    // A spelling that is a pathname or a step is refused and not given out.
    long_name = false;
    for (const char* hostile : {"../x", "a/b", "..", "."}) {
        hostile_name = hostile;
        view_clnt_cache_reset_for_test();
        view_clnt_cache_set_server_for_test(fake_lookup, fake_lookup_ext);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(view_lookup_pn_ext(&vh_, &REPLICA_A, &root, &root, "d/f", 0, &out),
                  TBS_ST_EINVAL)
            << hostile;
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("Refusing the name"),
                  std::string::npos);
        EXPECT_STREQ(name, "") << hostile;
    }
    // ".." answered as ".." when ".." was asked.
    hostile_name = "..";
    const view_fhandle_t d = fh_of(2);
    ASSERT_EQ(view_lookup_pn_ext(&vh_, &REPLICA_A, &root, &d, "..", 0, &out), 0);
    EXPECT_STREQ(name, "..");
}

TEST_F(Teskless, SavedWorkspacesOnePerView) {
    ws_handle_rec a{}, b{};
    std::strcpy(a.root, "/w/one");
    a.view_uuid = uuid_of(1);
    a.ws_oid = uuid_of(2);
    b = a;
    std::strcpy(b.root, "/w/two");
    ws_save_view(&a);
    ws_save_view(&b);  // the same view: the first record stays
    char root[8];
    tbs_oid_t oid{};
    ASSERT_EQ(ws_get_pname_by_view_uuid(&a.view_uuid, sizeof root, root, &oid), 0);
    EXPECT_STREQ(root, "/w/one");
    EXPECT_EQ(tbs_uuid_eq(&oid, &a.ws_oid), 1);
    EXPECT_EQ(ws_get_pname_by_view_uuid(&a.view_uuid, 6, root, &oid), TBS_ST_ENAMETOOLONG);
    const tbs_uuid_t other = uuid_of(9);
    EXPECT_EQ(ws_get_pname_by_view_uuid(&other, sizeof root, root, &oid), TBS_ST_NOT_FOUND);
}

// A workspace on disk for the fake view: <dir>/ws with vobs/a/d loaded.
class TesklessWs : public Teskless {
protected:
    void SetUp() override {
        Teskless::SetUp();
        root_ = s_.mk("ws");
        s_.mk("ws/vobs/a/d");
        s_.mk("ws/vobs/b");
        ws_test::write_marker(root_, "11111111111111111111111111111111",
                              "22222222222222222222222222222222");
        ASSERT_EQ(ws_get_handle(root_.c_str(), 1, &h_), 0);
        h_->vh = &vh_;
    }
    void TearDown() override {
        if (h_ != nullptr) ws_get_view_handle(h_, 1);
        ws_free_handle(&h_);
        Teskless::TearDown();
    }
    tbs_status_t look(const std::string& rel, std::uint32_t flags = 0) {
        fh_ = view_fhandle_t{};
        vs_ = view_vstat_t{};
        flags_ = 0;
        return ws_lookup_pn(h_, rel.c_str(), flags, &fh_, &vs_, &replica_, &flags_);
    }
    ws_test::scratch s_;
    std::string root_;
    ws_handle h_ = nullptr;
};

TEST_F(TesklessWs, ViewObjectsAndViewPrivateFiles) {
    ASSERT_EQ(look("vobs/a/d/f"), 0);
    EXPECT_EQ(fh_.words[0], 3u);
    EXPECT_EQ(vs_.kind, 8);
    ASSERT_EQ(look("vobs/a/d/e/../f"), 0);
    EXPECT_EQ(fh_.words[0], 3u);
    ASSERT_EQ(look("vobs/b/g"), 0);
    EXPECT_EQ(tbs_uuid_eq(&replica_, &REPLICA_B), 1);
    // A file made by hand is view-private.
    ws_test::write_file(root_ + "/vobs/a/d/mine.txt", "mine\n");
    ASSERT_EQ(look("vobs/a/d/mine.txt"), 0);
    EXPECT_EQ(vs_.kind, VIEW_KIND_VIEW_PVT);
    EXPECT_EQ(tbs_uuid_eq(&vs_.oid, &WS_OID_WS_PVT), 1);
    EXPECT_EQ(vs_.fstat.kind, 1u);
    EXPECT_EQ(vs_.fstat.size, 5);
    EXPECT_EQ(vs_.time.tv_sec, 0);
    EXPECT_TRUE(zero_fh(fh_));
    EXPECT_NE(flags_ & VIEW_LPN_VIEW_PVT, 0u);
    EXPECT_EQ(look("vobs/a/d/mine.txt", WS_LOOKUP_VIEW_ONLY), TBS_ST_ENOENT);
    EXPECT_EQ(look("vobs/a/d/none"), TBS_ST_ENOENT);
    // A pathname no repository holds: the prefix lookup's status; one that
    // exists on disk outside every repository is no object of the view.
    EXPECT_EQ(look("elsewhere"), TBS_ST_NOT_FOUND);
    // A user's link in place of a loaded file is view-private.
    ASSERT_EQ(::symlink("mine.txt", (root_ + "/vobs/a/d/f").c_str()), 0);
    ASSERT_EQ(look("vobs/a/d/f"), 0);
    EXPECT_EQ(vs_.kind, VIEW_KIND_VIEW_PVT);
    EXPECT_EQ(vs_.fstat.kind, 5u);
}

// A repository lookup answering a remainder as long as the pathname it
// was given.
tbs_status_t whole_prefix(const char* pname, tbs_uuid_t* replica, int, char*, int, char*, int,
                          char*, int rem_size, char* rem) {
    *replica = REPLICA_A;
    std::strncpy(rem, pname, static_cast<std::size_t>(rem_size));
    return TBS_STATUS_OK;
}

TEST_F(TesklessWs, ARemainderNotShorterThanThePathnameIsRefused) {
    view_teskless_set_qib_for_test(whole_prefix, nullptr);
    EXPECT_EQ(look("vobs/a/d/f"), TBS_ST_EINVAL);
    EXPECT_TRUE(asked().empty());
}

TEST_F(TesklessWs, RealPathnamesFollowTheViewsLinks) {
    char real[WS_PNAME_SIZE];
    ASSERT_EQ(ws_lookup_realpath(h_, "vobs/a/dlink/f", 0, sizeof real, real), 0);
    EXPECT_EQ(std::string(real), root_ + "/vobs/a/d/f");
    ASSERT_EQ(ws_lookup_realpath(h_, "vobs/a/up", 1, sizeof real, real), 0);
    EXPECT_EQ(std::string(real), root_ + "/vobs/b/g");
    ASSERT_EQ(ws_lookup_realpath(h_, "vobs/a/d/e/..", 0, sizeof real, real), 0);
    EXPECT_EQ(std::string(real), root_ + "/vobs/a/d");
    ASSERT_EQ(ws_lookup_realpath(h_, "vobs/a", 0, sizeof real, real), 0);
    EXPECT_EQ(std::string(real), root_ + "/vobs/a");
    ws_test::write_file(root_ + "/vobs/a/d/mine", "m");
    ASSERT_EQ(ws_lookup_realpath(h_, "vobs/a/d/mine", 0, sizeof real, real), 0);
    EXPECT_EQ(std::string(real), root_ + "/vobs/a/d/mine");
    EXPECT_EQ(ws_lookup_realpath(h_, "vobs/a/dlink/f", 0, root_.size() + 4, real),
              TBS_ST_ENAMETOOLONG);
}

TEST_F(TesklessWs, NothingOutsideTheRootIsRead) {
    const std::string outside = s_.dir + "/outside";
    ws_test::write_file(outside, "secret");
    // The caller's ".." stays beneath the root.
    EXPECT_EQ(look("../outside"), TBS_ST_NOT_FOUND);
    EXPECT_EQ(prefixes_asked().back(), "/../outside");
    // A link planted in the workspace that leads out is not followed out.
    ASSERT_EQ(::symlink(s_.dir.c_str(), (root_ + "/vobs/a/d/out").c_str()), 0);
    ASSERT_EQ(::symlink("../../../../outside", (root_ + "/vobs/a/d/up").c_str()), 0);
    EXPECT_EQ(look("vobs/a/d/out/outside"), TBS_ST_ENOENT);
    EXPECT_EQ(look("vobs/a/d/out/outside", WS_LOOKUP_FOLLOW), TBS_ST_ENOENT);
    EXPECT_EQ(look("vobs/a/d/up", WS_LOOKUP_FOLLOW), TBS_ST_ENOENT);
    ASSERT_EQ(look("vobs/a/d/up"), 0);  // the link itself is the user's
    EXPECT_EQ(vs_.fstat.kind, 5u);
    // An absolute link is taken inside the workspace when followed.
    ws_test::write_file(root_ + "/inside", "x");
    ASSERT_EQ(::symlink("/inside", (root_ + "/vobs/a/d/abs").c_str()), 0);
    ASSERT_EQ(look("vobs/a/d/abs", WS_LOOKUP_FOLLOW), 0);
    EXPECT_EQ(vs_.fstat.kind, 1u);
    EXPECT_EQ(vs_.fstat.size, 1);
    // A pathname that climbs above the root through a directory of the
    // user's is not taken back into the workspace.
    s_.mk("ws/vobs/a/d/mydir");
    ws_test::write_file(root_ + "/x", "x");
    const std::string climbs = "vobs/a/d/mydir/../../../../../x";
    EXPECT_EQ(look(climbs, WS_LOOKUP_FOLLOW), TBS_ST_ENOENT);
    char real[WS_PNAME_SIZE];
    EXPECT_EQ(ws_lookup_realpath(h_, climbs.c_str(), 1, sizeof real, real), TBS_ST_ENOENT);
    // The server's link texts never reach the disk: an absolute one is no
    // name, one that climbs leaves every repository.
    EXPECT_EQ(look("vobs/a/abs", WS_LOOKUP_FOLLOW), TBS_ST_ENOENT);
    add(14, ROOT_A, "climb", 7, "../../../../outside");
    EXPECT_EQ(look("vobs/a/climb", WS_LOOKUP_FOLLOW), TBS_ST_NOT_FOUND);
    EXPECT_EQ(ws_test::read_file(outside), "secret");
}

TEST_F(TesklessWs, TheWorkspacesEntriesAreTraced) {
    imsg_set_trace_verbosity(3);
    imsg_set_trace_subsys("view/ws");
    ::testing::internal::CaptureStderr();
    ws_handle h = nullptr;
    EXPECT_EQ(ws_get_handle(root_.c_str(), 1, &h), 0);
    int absent = 0;
    tbs_fstat_db_t fs{};
    h->web_view = ws_cached_prop{1, 0};
    EXPECT_EQ(ws_get_wso_info(h, "vobs", &absent, &fs), 0);
    ws_free_handle(&h);
    const std::string err = ::testing::internal::GetCapturedStderr();
    imsg_set_trace_subsys("");
    imsg_set_trace_verbosity(0);
    for (const char* op : {"ws_get_handle", "ws_get_wso_info", "ws_free_handle"})
        EXPECT_NE(err.find(std::string(op) + " called\n"), std::string::npos) << op << err;
}

TEST_F(TesklessWs, OpeningAWorkspaceSavesIt) {
    char root[WS_PNAME_SIZE];
    tbs_oid_t oid{};
    ASSERT_EQ(ws_get_pname_by_view_uuid(ws_get_view_uuid(h_), sizeof root, root, &oid), 0);
    EXPECT_EQ(root, root_);
    EXPECT_EQ(tbs_uuid_eq(&oid, ws_get_ws_oid(h_)), 1);
}

// ---- Loaded objects looked up in the view ------------------------------------------

bool is_link_to(const std::string& path, const std::string& text) {
    char buf[256];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n >= 0 && std::string(buf, static_cast<std::size_t>(n)) == text;
}

bool is_dir(const std::string& path) {
    struct stat sb {};
    return ::lstat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

TEST_F(TesklessWs, DirectoryPathsReproduceTheViewsLinks) {
    h_->uses_slinks = ws_cached_prop{1, 1};
    ASSERT_EQ(ws_mk_wso_path(h_, "vobs/a/dlink/e"), 0);
    EXPECT_TRUE(is_link_to(root_ + "/vobs/a/dlink", "d"));
    EXPECT_TRUE(is_dir(root_ + "/vobs/a/d/e"));
    // Made again: the link and the directories are taken as they are.
    ASSERT_EQ(::rmdir((root_ + "/vobs/a/d/e").c_str()), 0);
    ASSERT_EQ(ws_mk_wso_path(h_, "vobs/a/dlink/e"), 0);
    EXPECT_TRUE(is_dir(root_ + "/vobs/a/d/e"));
    // A name the view does not hold is skipped.
    EXPECT_EQ(ws_mk_wso_path(h_, "vobs/a/nothing"), 0);
    EXPECT_FALSE(is_dir(root_ + "/vobs/a/nothing"));
    // Link texts that lead out of the workspace make nothing.
    add(15, ROOT_A, "evil", 7, "../../../../../etc");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ws_mk_wso_path(h_, "vobs/a/evil"), TBS_ST_EINVAL);
    EXPECT_EQ(ws_mk_wso_path(h_, "vobs/a/abs"), TBS_ST_EINVAL);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unable to prepare symlink target template for \"vobs/a/evil\""),
              std::string::npos)
        << err;
    struct stat sb {};
    EXPECT_NE(::lstat((root_ + "/vobs/a/evil").c_str(), &sb), 0);
    EXPECT_NE(::lstat((root_ + "/vobs/a/abs").c_str(), &sb), 0);
    // A text that stays inside by its letters but climbs out through a
    // link made before ("up" is "..", so up/../../../.. leaves the root).
    add(20, 4, "up", 7, "..");
    add(21, 4, "esc", 7, "up/../../../../outside");
    ASSERT_EQ(ws_mk_wso_path(h_, "vobs/a/d/e/up"), 0);
    EXPECT_TRUE(is_link_to(root_ + "/vobs/a/d/e/up", ".."));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ws_mk_wso_path(h_, "vobs/a/d/e/esc"), TBS_ST_EINVAL);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Refusing the link text"),
              std::string::npos);
    EXPECT_NE(::lstat((root_ + "/vobs/a/d/e/esc").c_str(), &sb), 0);
    // A directory of the caller's that climbs is refused too.
    EXPECT_NE(ws_mk_wso_path(h_, "../x"), 0);
}

TEST_F(TesklessWs, ObjectsOnDiskAndTheirDirectoryAndLeaf) {
    h_->web_view = ws_cached_prop{1, 0};
    ws_test::write_file(root_ + "/vobs/a/d/f", "12345");
    int absent = 0;
    tbs_fstat_db_t fs{};
    ASSERT_EQ(ws_get_wso_info(h_, "vobs/a/d/f", &absent, &fs), 0);
    EXPECT_EQ(absent, 0);
    EXPECT_EQ(fs.kind, 1u);
    EXPECT_EQ(fs.size, 5);
    ASSERT_EQ(ws_get_wso_info(h_, "vobs/a/d/none", &absent, &fs), 0);
    EXPECT_EQ(absent, 1);
    ASSERT_EQ(ws_get_wso_info(h_, "../outside", &absent, &fs), TBS_ST_EXDEV);
    h_->web_view = ws_cached_prop{1, 1};
    ASSERT_EQ(ws_get_wso_info(h_, "vobs/a/d/f", &absent, &fs), 0);
    EXPECT_EQ(absent, 1);

    char dir[64], leaf[16];
    view_fhandle_t fh{};
    ASSERT_EQ(ws_pname_to_dir_item(h_, "vobs/a/d/f", &fh, sizeof dir, dir, sizeof leaf, leaf), 0);
    EXPECT_STREQ(dir, "vobs/a/d");
    EXPECT_STREQ(leaf, "f");
    EXPECT_EQ(fh.words[0], 3u);
    // Trailing separators name the same file: its directory and leaf.
    for (const char* given : {"vobs/a/d/f/", "vobs/a/d//f//"}) {
        ASSERT_EQ(ws_pname_to_dir_item(h_, given, &fh, sizeof dir, dir, sizeof leaf, leaf), 0);
        EXPECT_STREQ(leaf, "f") << given;
        EXPECT_EQ(std::string(dir).find_last_not_of('/'), std::string(dir).size() - 1) << dir;
    }
    ASSERT_EQ(ws_pname_to_dir_item(h_, "vobs/a/d", &fh, sizeof dir, dir, sizeof leaf, leaf), 0);
    EXPECT_STREQ(dir, "vobs/a/d");
    EXPECT_STREQ(leaf, "");
    EXPECT_EQ(fh.words[0], 2u);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ws_pname_to_dir_item(h_, "/vobs/a/d", &fh, sizeof dir, dir, sizeof leaf, leaf),
              TBS_ST_ERROR);
    EXPECT_EQ(ws_pname_to_dir_item(h_, "vobs/a/d/none", &fh, sizeof dir, dir, sizeof leaf, leaf),
              TBS_ST_ENOENT);
    // No permission, told by the name state: returned without a message.
    add(27, 2, "locked", -1, "", WS_NAME_STATE_SILENT_EACCES);
    std::uint32_t ns = 0;
    EXPECT_EQ(ws_pname_to_dir_item_ext(h_, "vobs/a/d/locked", &fh, &ns, sizeof dir, dir,
                                       sizeof leaf, leaf),
              TBS_ST_EACCES);
    EXPECT_EQ(ns, WS_NAME_STATE_SILENT_EACCES);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("locked"), std::string::npos) << err;
    EXPECT_NE(err.find("Not a relative pathname: \"/vobs/a/d\"."), std::string::npos) << err;
    EXPECT_NE(err.find("Unable to lookup \"vobs/a/d/none\""), std::string::npos) << err;

    tbs_uuid_t replica{};
    view_fhandle_t root{};
    ASSERT_EQ(ws_qib_root_from_scope_pname(h_, "vobs/b/g", &replica, &root), 0);
    EXPECT_EQ(tbs_uuid_eq(&replica, &REPLICA_B), 1);
    EXPECT_EQ(root.words[0], ROOT_B);
}

std::int32_t mtype_of_oid(const tbs_uuid_t*, const tbs_oid_t* oid, std::int32_t* m) {
    *m = oid->time_low[0] == 8 ? 8 : oid->time_low[0] == 3 ? 3 : 7;
    return oid->time_low[0] == 0xee ? 1002 : 0;
}
tbs_status_t idstr_of(const tbs_uuid_t*, const tbs_oid_t* oid, std::size_t size, char* out) {
    std::snprintf(out, size, "/main/%d", oid->time_low[0]);
    return 0;
}
const char* text_of(std::int32_t m) {
    return m == 7 ? "symbolic link" : nullptr;
}

TEST_F(Teskless, IdentificationStrings) {
    ws_qib_hooks hooks{mtype_of_oid, idstr_of, text_of};
    ws_set_qib_for_test(&hooks);
    // A version's id string; another meta-type's text and the oid; the oid
    // alone where the repository cannot say or no replica is given.
    struct row {
        std::uint8_t oid;
        bool replica;
        const char* prefix;  // null: the version's id string
    } rows[] = {
        {8, true, nullptr}, {3, true, nullptr}, {7, true, "symbolic link "},
        {0xee, true, ""},   {8, false, ""},
    };
    for (const row& r : rows) {
        const tbs_oid_t oid = uuid_of(r.oid);
        char out[128];
        ASSERT_EQ(ws_get_idstr(r.replica ? &REPLICA_A : nullptr, &oid, sizeof out, out), 0);
        char text[TBS_UUID_STR_SIZE];
        tbs_uuid_to_str(&oid, text);
        const std::string want = r.prefix == nullptr ? "/main/" + std::to_string(r.oid)
                                                     : std::string(r.prefix) + text;
        EXPECT_EQ(std::string(out), want) << int(r.oid);
    }
    const tbs_oid_t none{};
    char out[8] = "x";
    ASSERT_EQ(ws_get_idstr(&REPLICA_A, &none, sizeof out, out), 0);
    EXPECT_STREQ(out, "");
    const tbs_oid_t v = uuid_of(8);
    char tiny[4];
    EXPECT_EQ(ws_get_idstr(&REPLICA_A, &v, sizeof tiny, tiny), TBS_ST_ENAMETOOLONG);
    ws_set_qib_for_test(nullptr);
}

TEST_F(TesklessWs, LinksToDirectoriesAndTheirCycles) {
    h_->uses_slinks = ws_cached_prop{1, 1};
    const view_fhandle_t root = fh_of(ROOT_A), d = fh_of(2);
    ws_slink_res_t r{};
    // To a file.
    ASSERT_EQ(ws_resolve_slink(h_, &REPLICA_A, &d, "/vobs/a/d", "back", &r), 0);
    EXPECT_EQ(r.is_dir, 0);
    EXPECT_EQ(r.isa_slink, 0);
    EXPECT_EQ(r.fh.words[0], 3u);
    EXPECT_STREQ(r.target, "/vobs/a/d/f");
    // To a directory, no cycle; then one with a link being walked below it.
    ASSERT_EQ(ws_resolve_slink(h_, &REPLICA_A, &root, "/vobs/a", "dlink", &r), 0);
    EXPECT_EQ(r.is_dir, 1);
    EXPECT_EQ(r.is_cycle, 0);
    EXPECT_STREQ(r.target, "/vobs/a/d");
    ws_push_active_dir_slink(h_, "/vobs/a/d/e/x");
    ASSERT_EQ(ws_resolve_slink(h_, &REPLICA_A, &root, "/vobs/a", "dlink", &r), 0);
    EXPECT_EQ(r.is_cycle, 1);
    ws_reset_active_dir_slinks(h_);
    // A link to its own directory's parent holds itself.
    add(16, 2, "toparent", 7, "..");
    ASSERT_EQ(ws_resolve_slink(h_, &REPLICA_A, &d, "/vobs/a/d", "toparent", &r), 0);
    EXPECT_EQ(r.is_cycle, 1);
    EXPECT_STREQ(r.target, "/vobs/a");
    // A text through another link: the target is where the walk ends,
    // not what the letters say ("deep/.." is d, "deep" being d/e).
    add(23, ROOT_A, "deep", 7, "d/e");
    add(24, ROOT_A, "via", 7, "deep/..");
    ASSERT_EQ(ws_resolve_slink(h_, &REPLICA_A, &root, "/vobs/a", "via", &r), 0);
    EXPECT_STREQ(r.target, "/vobs/a/d");
    EXPECT_EQ(r.is_dir, 1);
    EXPECT_EQ(r.is_cycle, 0);
    // Into the other repository.
    add(25, ROOT_A, "tob", 7, "../b");
    ASSERT_EQ(ws_resolve_slink(h_, &REPLICA_A, &root, "/vobs/a", "tob", &r), 0);
    EXPECT_STREQ(r.target, "/vobs/b");
    // Where links are not reproduced a cycle is an error.
    h_->uses_slinks = ws_cached_prop{1, 0};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ws_resolve_slink(h_, &REPLICA_A, &d, "/vobs/a/d", "toparent", &r), TBS_ST_ELOOP);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "Symbolic Link cycle detected for \"/vobs/a/d/toparent\"."),
              std::string::npos);
    // A link to nothing in the view is loaded as a link.
    add(17, 2, "dangling", 7, "nowhere");
    ASSERT_EQ(ws_resolve_slink(h_, &REPLICA_A, &d, "/vobs/a/d", "dangling", &r), 0);
    EXPECT_EQ(r.isa_slink, 1);
    EXPECT_STREQ(r.target, "nowhere");
    // An endless link, and a name that is no link.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ws_resolve_slink(h_, &REPLICA_A, &root, "/vobs/a", "self", &r), TBS_ST_ELOOP);
    EXPECT_EQ(ws_resolve_slink(h_, &REPLICA_A, &root, "/vobs/a", "d", &r), TBS_ST_ERROR);
    const tbs_uuid_t unknown = uuid_of(0x33);
    EXPECT_EQ(ws_resolve_slink(h_, &unknown, &root, "/vobs/a", "d", &r), TBS_ST_ESTALE);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unable to resolve QIB symlink \"self\""), std::string::npos) << err;
    EXPECT_NE(err.find("Unable to get QIB root fhandle"), std::string::npos) << err;
}

}  // namespace
