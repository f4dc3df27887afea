// Callers against operations where each caller is a real client: program
// 390518 version 2 served by the dispatcher on a loopback listener over a
// real qib, and each caller a child process of its own user and groups
// calling it with AUTH_UNIX (or no) credentials.  The dispatcher decides who
// the caller is from what the kernel says of the connection, so a child
// claiming root or the qib owner's uid is nobody, and so is one without
// credentials.
//
// The procedures: 24 (the qib's generation number), 77 (is the object
// readable), 84 and 86 (may these credentials read the qib) through the
// library's own entries, each after the dispatcher's open check; and procedure 2, whose entry this test replaces by one of the
// operation checks, chosen by the dbid sent, run for the request's caller.
// Its reply carries the check's status; the lines the check printed are
// kept on the server side for the table.
//
// Needs root (to become the callers) and the name-service stand-in (the
// callers are users of its fake database).
#include <gtest/gtest.h>

#include <rpc/rpc.h>
#include <rpc/auth_unix.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "../../ks/id_fixture.h"
#include "acc/acc_callers.h"
#include "broker_env.h"
#include "db_fixture.h"
#include "db/db_obj.h"
#include "db/db_qib.h"
#include "fixture/qib_builder.h"
#include "ks/credutl_client.h"
#include "ks/credutl_sid.h"
#include "ks/credutl_xdr.h"
#include "ks/rpc_svc.h"
#include "map/map_fixture.h"
#include "ob/ob_fixture.h"
#include "qib/acc.h"
#include "qib/caller.h"
#include "qib/handle.h"
#include "qib/qib_ob.h"
#include "qib/qib_obj.h"
#include "qib/qibrpc.h"
#include "qib/utl_lock.h"
#include "rpc/qibrpc_child.h"
#include "tbs/status.h"

namespace {

// Users and groups of the fake user database (id_fixture.h).
constexpr uid_t qowner_uid = 5001;  // velka_alice, group velka_staff
constexpr gid_t staff_gid = 6001;
constexpr uid_t eowner_uid = 5002;  // velka_bob
constexpr gid_t bob_gid = 6002;
constexpr uid_t member_uid = 5003;  // velka_many, member of velka_g01
constexpr gid_t egroup_gid = 7001;  // the element's group
constexpr uid_t other_uid = 5007;   // velka_hash

// One caller: the process it runs as, and what it claims (-1: AUTH_NONE).
struct caller {
    const char* name;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    int claimed_uid;
    gid_t claimed_gid;
};
const caller callers[] = {
    {"root", 0, 0, {}, 0, 0},
    {"qib owner", qowner_uid, staff_gid, {}, static_cast<int>(qowner_uid), staff_gid},
    {"element owner", eowner_uid, bob_gid, {}, static_cast<int>(eowner_uid), bob_gid},
    {"element group member",
     member_uid,
     staff_gid,
     {egroup_gid},
     static_cast<int>(member_uid),
     staff_gid},
    {"other user", other_uid, staff_gid, {}, static_cast<int>(other_uid), staff_gid},
    {"other user claiming uid 0", other_uid, staff_gid, {}, 0, 0},
    {"other user claiming the qib owner's uid",
     other_uid,
     staff_gid,
     {},
     static_cast<int>(qowner_uid),
     staff_gid},
    {"qib owner without credentials", qowner_uid, staff_gid, {}, -1, 0},
};
constexpr std::size_t n_callers = sizeof callers / sizeof callers[0];

// Root of the host, as main found it before the brokers' namespaces (where
// a user namespace would make anyone uid 0 who cannot become the callers).
bool host_root = false;

// ---- The client side (in a child) ------------------------------------------------

// One call: procedure 24 (handle only), 77 or 2 (handle and a dbid), or 84
// and 86 (handle and the sid or whole credentials of a user and group).
struct rpc {
    std::uint32_t proc;
    std::uint32_t dbid = 0;
    int creds_uid = -1;
    int creds_gid = -1;
};

// The arguments: the header word, the handle's index, the operation group
// (one call), then the dbid or the credentials.
struct args_rec {
    std::uint32_t index;
    const rpc* r;
};
bool_t put_args(XDR* x, args_rec* a) {
    u_int header = 0, group = 2;
    if (!xdr_u_int(x, &header) || !xdr_u_int(x, &a->index) || !xdr_u_int(x, &group)) return 0;
    if (a->r->proc == 24) return 1;
    if (a->r->proc == 86) {
        credutl_whole_credentials_t w{};
        w.user_sid = credutl_uid_to_sid(a->r->creds_uid);
        w.group_sid = credutl_gid_to_sid(a->r->creds_gid);
        return xdr_credutl_whole_credentials_t(x, &w);
    }
    if (a->r->proc != 84) {
        u_int dbid = a->r->dbid;
        return xdr_u_int(x, &dbid);
    }
    credutl_sid_credentials_t c{};
    c.user_sid = credutl_uid_to_sid(a->r->creds_uid);
    c.group_sid = credutl_gid_to_sid(a->r->creds_gid);
    return xdr_credutl_sid_credentials_t(x, &c);
}
// The replies: the status, then an optional word.
struct reply_rec {
    u_int status, present, value;
};
bool_t get_reply(XDR* x, reply_rec* r) {
    if (!xdr_u_int(x, &r->status) || !xdr_u_int(x, &r->present)) return 0;
    return r->present != 0 ? xdr_u_int(x, &r->value) : 1;
}

// "<status>" or "<status>:<value>", or "rpc <failure>".
std::string call(CLIENT* cl, std::uint32_t index, const rpc& r) {
    args_rec a{index, &r};
    reply_rec got{};
    const struct timeval five = {5, 0};
    const enum clnt_stat st =
        clnt_call(cl, r.proc, reinterpret_cast<xdrproc_t>(put_args), reinterpret_cast<char*>(&a),
                  reinterpret_cast<xdrproc_t>(get_reply), reinterpret_cast<char*>(&got), five);
    if (st != RPC_SUCCESS) return "rpc " + std::to_string(static_cast<int>(st));
    return std::to_string(got.status) + (got.present != 0 ? ":" + std::to_string(got.value) : "");
}

CLIENT* client(u_short port, const caller& c) {
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = RPC_ANYSOCK;
    CLIENT* cl = clnttcp_create(&a, QIBRPC_PROGRAM, QIBRPC_VERSION, &fd, 0, 0);
    if (cl == nullptr) return nullptr;
    if (c.claimed_uid >= 0) {
        char mach[512];
        credutl_mk_authunix_machname(mach, sizeof mach);
        auth_destroy(cl->cl_auth);
        std::vector<gid_t> g = c.groups;
        g.insert(g.begin(), c.claimed_gid);
        cl->cl_auth = authunix_create(mach, static_cast<uid_t>(c.claimed_uid), c.claimed_gid,
                                      static_cast<int>(g.size()), g.data());
    }
    return cl;
}

// ---- The server side ------------------------------------------------------------------

// The operations procedure 2 runs in this test, by the dbid sent; *value
// (the reply's word) starts as that dbid.
struct served_op {
    const char* name;
    std::function<tbs_status_t(qibinfo*, tbs_dbid_t* value)> check;
};
std::vector<served_op>* ops = nullptr;
// What each operation printed, in the order served.
std::vector<std::string> printed;

tbs_status_t run_op(qibinfo* qibh, tbs_dbid_t which, tbs_dbid_t* out) {
    *out = which;
    if (ops == nullptr || which >= ops->size()) return TBS_ST_ERROR;
    db_test::output_capture cap;
    const tbs_status_t st = (*ops)[which].check(qibh, out);
    printed.push_back(cap.finish());
    return st;
}
tbs_status_t is_readable(qibinfo* qibh, tbs_dbid_t obj, tbs_boolean_t* flag) {
    int yes = 0;
    const tbs_status_t st = qib_obj_is_readable(qibh, obj, &yes);
    *flag = yes;
    return st;
}
tbs_status_t check_qib_access(qibinfo* qibh, credutl_sid_credentials_t creds, tbs_boolean_t* flag) {
    int yes = 0;
    const tbs_status_t st = qib_ob_check_qib_access(qibh, creds, &yes);
    *flag = yes;
    return st;
}
tbs_status_t check_qib_access_whole(qibinfo* qibh, credutl_whole_credentials_t creds,
                                    tbs_boolean_t* flag) {
    int yes = 0;
    const tbs_status_t st = qib_ob_check_qib_access_whole(qibh, creds, &yes);
    *flag = yes;
    return st;
}

// The dispatcher on a loopback listener, the library's entries (and the
// test's procedure 2) behind it, for one handle.
class served {
public:
    void start(qibinfo* h) {
        entries_ = qib_entries_t{};
        entries_.qib_branch_get_elem = run_op;
        entries_.qib_ob_get_gen_num = qib_ob_get_gen_num;
        entries_.qib_obj_is_readable = is_readable;
        entries_.qib_ob_check_qib_access = check_qib_access;
        entries_.qib_ob_check_qib_access_whole = check_qib_access_whole;
        qibrpc_set_entries(&entries_);
        qibrpc_set_open_check(nullptr);
        ASSERT_TRUE(qibrpc_qibh_index(h, &index_));
        listener_ = ks_svctcp_create(-1, 0, 0);
        ASSERT_NE(listener_, nullptr);
        ASSERT_EQ(ks_svc_register(listener_, QIBRPC_PROGRAM, QIBRPC_VERSION, qibrpc_2, 0), 1);
    }
    ~served() {
        if (listener_ != nullptr) {
            ks_svc_unregister(QIBRPC_PROGRAM, QIBRPC_VERSION);
            KS_SVC_DESTROY(listener_);
        }
        ops = nullptr;
    }

    // The caller's replies to the calls, made in a child of its own user
    // and groups on one connection while this thread serves; " | " between.
    std::string as(const caller& c, const std::vector<rpc>& calls) {
        const u_short port = listener_->xp_port;
        const std::uint32_t at = index_;
        return qibrpc_test::in_child(c.uid, c.gid, c.groups, [&] {
            CLIENT* cl = client(port, c);
            if (cl == nullptr) return std::string("no client");
            std::string out;
            for (const rpc& r : calls) out += (out.empty() ? "" : " | ") + call(cl, at, r);
            auth_destroy(cl->cl_auth);
            clnt_destroy(cl);
            return out;
        });
    }

private:
    qib_entries_t entries_{};
    ks_svcxprt* listener_ = nullptr;
    std::uint32_t index_ = 0;
};

bool can_act_as_callers() {
    return host_root && nss_wrap::wrapped();
}
constexpr const char* cannot_act = "needs root and the fake user database to act as other users";

class AccRequests : public qib_build::InfoTest {
protected:
    void SetUp() override {
        InfoTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!can_act_as_callers()) GTEST_SKIP() << cannot_act;
        unsetenv("TOVIN_ACL_RECOVERY_MODE");
        acc_empty_lock_objs();
        acc_set_flush_lock_cache(1);
        acc_clear_type_locked();
        main_t = b().brtype("main");
        elem = b().element(main_t, 5, "f.c", 0, &main);
        v0 = b().version(main, 100);
        // A version labelled with a locked label type.
        labelled = b().version(main, 200);
        locked_lb = b().lbtype("REL1");
        b().label(locked_lb, labelled);
        suid = b().element(main_t, 5, "s.c", 0, &suid_main);
        locked = b().element(main_t, 5, "l.c", 0, &locked_main);
        const tbs_fstat_db_t efs =
            acc_callers::owned(static_cast<int>(eowner_uid), static_cast<int>(egroup_gid));
        const tbs_fstat_db_t sfs = acc_callers::owned(static_cast<int>(eowner_uid),
                                                      static_cast<int>(egroup_gid), 0644 | 0x800);
        ASSERT_EQ(q->update([&](auto) {
            if (db_obj_set_fstat_db(q->h, suid, &sfs) != 0) return 1;
            if (db_obj_set_fstat_db(q->h, locked, &efs) != 0) return 1;
            // Locked for everybody but the group member, named as the
            // user database knows him.
            std::string name = "velka_many";
            char* names[] = {name.data()};
            const qib_lock_info_t lock{1, names, 0};
            if (db_obj_set_lock(q->h, locked, &lock, 0) != 0) return 1;
            const qib_lock_info_t everybody{0, nullptr, 0};
            if (db_obj_set_lock(q->h, locked_lb, &everybody, 0) != 0) return 1;
            return db_obj_set_fstat_db(q->h, elem, &efs);
        }),
                  DB_OK);
        open_handle();
        h->owner_sid.user_sid = credutl_uid_to_sid(static_cast<int>(qowner_uid));
        h->owner_sid.group_sid = credutl_gid_to_sid(static_cast<int>(staff_gid));
        server.start(h);
    }

    void TearDown() override {
        acc_empty_lock_objs();
        acc_clear_type_locked();
        InfoTest::TearDown();
    }

    served server;
    tbs_dbid_t main_t = 0, elem = 0, main = 0, v0 = 0, suid = 0, suid_main = 0, locked = 0,
               locked_main = 0, labelled = 0, locked_lb = 0;
};

// A column of the table: a check, who passes (one letter per caller, in the
// order of callers[]: y passes, n refused with 1001, l held by a lock with
// 1040), the line a refusal
// prints, and the one caller (an index, or -1) whose refusal prints
// another line.
struct column {
    served_op op;
    const char* passes;
    const char* refusal;
    int other_refusal_by = -1;
    const char* other_refusal = nullptr;
};

const char* status_of(char letter) {
    return letter == 'y' ? "0" : letter == 'l' ? "1040" : "1001";
}

// Runs the columns through procedure 2 for every caller, after procedures
// 24 and 77; checks the replies and the lines each refusal printed.
void run_table(served& server, const std::vector<column>& columns, const std::string& first,
               const std::vector<rpc>& before) {
    std::vector<served_op> served_ops;
    for (const column& c : columns) served_ops.push_back(c.op);
    ops = &served_ops;
    std::vector<rpc> calls = before;
    for (std::size_t k = 0; k < columns.size(); ++k)
        calls.push_back({2, static_cast<std::uint32_t>(k)});
    for (std::size_t i = 0; i < n_callers; ++i) {
        const caller& c = callers[i];
        SCOPED_TRACE(c.name);
        printed.clear();
        std::string want = first;
        for (std::size_t k = 0; k < columns.size(); ++k)
            want += std::string(" | ") + status_of(columns[k].passes[i]) + ":" + std::to_string(k);
        EXPECT_EQ(server.as(c, calls), want);
        ASSERT_EQ(printed.size(), columns.size());
        for (std::size_t k = 0; k < columns.size(); ++k) {
            const column& col = columns[k];
            if (col.passes[i] == 'y') {
                EXPECT_EQ(printed[k], "") << col.op.name;
                continue;
            }
            const char* line =
                static_cast<int>(i) == col.other_refusal_by ? col.other_refusal : col.refusal;
            EXPECT_NE(printed[k].find(line), std::string::npos)
                << col.op.name << ": " << printed[k];
        }
        EXPECT_FALSE(qib_caller_in_request());
    }
    ops = nullptr;
}

// Below enforcement 2 everybody opens the qib and reads the element; the
// caller classes decide each operation.
TEST_P(AccRequests, CallersAgainstOperations) {
    const credutl_sid_t staff = credutl_gid_to_sid(static_cast<int>(staff_gid));
    const std::vector<column> columns = {
        {{"rmqib", [](qibinfo* q, tbs_dbid_t*) { return acc_check_simple(38, q); }},
         "yynnnnnn",
         "Must be one of: QIB owner, root"},
        {{"reconstruct", [](qibinfo* q, tbs_dbid_t*) { return acc_check_simple(70, q); }},
         "yynnnnnn",
         "Must be one of: QIB owner, root"},
        {{"setevent", [](qibinfo* q, tbs_dbid_t*) { return acc_check_setevent(q); }},
         "yynnnnnn",
         "No permission to update QIB with artificial identity and date."},
        {{"rmelem", [&](qibinfo* q, tbs_dbid_t*) { return acc_check_rmelem(q, elem); }},
         "yyynnnnn",
         "Must be one of: element owner, QIB owner, root"},
        {{"rmver", [&](qibinfo* q, tbs_dbid_t*) { return acc_check_rmver(q, elem, v0); }},
         "yyynnnnn",
         "Must be one of: object creator, element owner, QIB owner, root"},
        // The label type's lock holds everybody but the qib owner and root,
        // before any caller class is asked.
        {{"rmver labelled with a locked type",
          [&](qibinfo* q, tbs_dbid_t*) { return acc_check_rmver(q, elem, labelled); }},
         "yyllllll",
         "Only QIB owner or privileged user may remove a version labeled with an instance of a "
         "locked type."},
        {{"checkout",
          [&](qibinfo* q, tbs_dbid_t*) { return acc_check_checkout(q, elem, main, 1, 0); }},
         "yyyynnnn",
         "Must be one of: member of element group, element owner, QIB owner, root"},
        // Set-uid on the element: its group no longer checks out, and every
        // refusal says why.
        {{"checkout set-uid element",
          [&](qibinfo* q, tbs_dbid_t*) { return acc_check_checkout(q, suid, suid_main, 1, 0); }},
         "yyynnnnn",
         "Permissions are more restricted because of set-ID on element."},
        {{"protect",
          [&](qibinfo* q, tbs_dbid_t*) { return acc_check_protect(q, elem, nullptr, 0); }},
         "yyynnnnn",
         "Must be one of: object owner, QIB owner, root"},
        // A new group: the element owner is no member of the qib's group.
        {{"protect changing group",
          [&](qibinfo* q, tbs_dbid_t*) { return acc_check_protect(q, elem, &staff, 1); }},
         "yynnnnnn",
         "Must be one of: object owner, QIB owner, root",
         2,
         "Must be a member of new group."},
        {{"lock element",
          [&](qibinfo* q, tbs_dbid_t*) { return acc_check_lock_unlock(8, q, elem, 1); }},
         "yyynnnnn",
         "Must be one of: element owner, QIB owner, root"},
        // Locked but for the group member: root and the owners are held too.
        {{"checkout locked element",
          [&](qibinfo* q, tbs_dbid_t*) {
              return acc_check_checkout(q, locked, locked_main, 1, 0);
          }},
         "lllyllll",
         "Lock on file element prevents operation \"checkout\"."},
        {{"lock qib",
          [&](qibinfo* q, tbs_dbid_t*) { return acc_check_lock_unlock(8, q, repository, 1); }},
         "yynnnnnn",
         "Must be one of: QIB owner, root"},
    };
    std::uint32_t gen = 0;
    ASSERT_EQ(qib_ob_get_gen_num(h, &gen), 0);
    run_table(server, columns, "0:" + std::to_string(gen) + " | 0:1",
              {{24}, {77, static_cast<std::uint32_t>(elem)}});
    EXPECT_EQ(h->level, 0);
}

// Enforcement 3 shuts this release's clients out: the dispatcher's open
// check refuses every caller, root included, and no stub runs.
TEST_P(AccRequests, AnOpenCheckRefusalStopsEveryProcedure) {
    std::vector<served_op> served_ops = {
        {"rmqib", [](qibinfo* q, tbs_dbid_t*) { return acc_check_simple(38, q); }}};
    ops = &served_ops;
    change([&] { return db_qib_set_acl_enforcement(q->h, 3); });
    const std::vector<rpc> calls = {{24}, {77, static_cast<std::uint32_t>(elem)}, {2, 0}};
    for (const caller& c : {callers[0], callers[1], callers[4], callers[7]}) {
        SCOPED_TRACE(c.name);
        printed.clear();
        EXPECT_EQ(server.as(c, calls), "1063 | 1063 | 1063");
        EXPECT_TRUE(printed.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, AccRequests,
                         ::testing::Values(ob_test::level{DB_SCHEMA_80, 8},
                                           ob_test::level{DB_SCHEMA_80, 7}),
                         ob_test::level_name);

// Under ACLs (enforcement 2): the qib object's ACL lets root, the qib
// owner, the element owner and the group member open it; the file
// elements' ACL lets the element owner read and the group member see.
class AccAclRequests : public ob_test::QibTest {
protected:
    void SetUp() override {
        QibTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!can_act_as_callers()) GTEST_SKIP() << cannot_act;
        unsetenv("TOVIN_ACL_RECOVERY_MODE");
        const tbs_fstat_db_t efs =
            acc_callers::owned(static_cast<int>(eowner_uid), static_cast<int>(egroup_gid));
        file = make(5, "f.c", &efs);
        const int q_uid = static_cast<int>(qowner_uid), e_uid = static_cast<int>(eowner_uid),
                  m_uid = static_cast<int>(member_uid);
        const map_test::secured sec = map_test::secure_qib(
            *q, qib_oid,
            {{1, {{0, 0x6000}, {q_uid, 0x6000}, {e_uid, 0x6000}, {m_uid, 0x6000}}},
             {5, {{e_uid, 0x6000}, {m_uid, 0x2000}}}});
        repository = sec.repository;
        ASSERT_EQ(q->update([&](auto) { return db_qib_set_acl_enforcement(q->h, 2); }), DB_OK);
        open_handle();
        h->owner_sid.user_sid = credutl_uid_to_sid(q_uid);
        h->owner_sid.group_sid = credutl_gid_to_sid(static_cast<int>(staff_gid));
        server.start(h);
    }

    served server;
    tbs_dbid_t file = 0;
};

// Each caller: open (24), read the element (77), see it (visibility, the
// answer as the reply's word), and ask whether credentials given in the
// request may read the qib (84, 86).  The callers come one after another on
// the same handle, so no caller is answered from the one before: root and
// the qib owner are refused the element before its owner reads it, and the
// group member is refused after.
TEST_P(AccAclRequests, OpenReadSeeAndTheQibAccessOfCredentials) {
    std::vector<served_op> served_ops = {{"see", [&](qibinfo* q, tbs_dbid_t* value) {
                                              int yes = 0;
                                              const tbs_status_t st =
                                                  acc_check_obj_visibility(q, file, 0, 0, &yes);
                                              *value = static_cast<tbs_dbid_t>(yes);
                                              return st;
                                          }}};
    ops = &served_ops;
    std::uint32_t gen = 0;
    ASSERT_EQ(qib_ob_get_gen_num(h, &gen), 0);
    const std::string g = "0:" + std::to_string(gen);
    const int q_uid = static_cast<int>(qowner_uid), q_gid = static_cast<int>(staff_gid);
    const int o_uid = static_cast<int>(other_uid);
    // One row per caller of callers[]: 24, 77, see; 84 with the qib
    // owner's credentials, with the other user's, with the caller's own;
    // 86 with the qib owner's whole credentials.  Another's credentials
    // are answered for root alone.
    const char* refused = "1063 | 1063 | 1063 | 1063 | 1063 | 1063 | 1063";
    const std::string rows[] = {
        g + " | 0:0 | 0:0 | 0:1 | 0:0 | 0:1 | 0:1",           // root: by the qib's ACL only
        g + " | 0:0 | 0:0 | 0:1 | 1063:0 | 0:1 | 0:1",        // qib owner
        g + " | 0:1 | 0:1 | 1063:0 | 1063:0 | 0:1 | 1063:0",  // element owner: reads
        g + " | 0:0 | 0:1 | 1063:0 | 1063:0 | 0:1 | 1063:0",  // group member: sees only
        refused,                                              // other user: not in the qib's ACL
        refused,                                              // claiming uid 0: nobody
        refused,                                              // claiming the qib owner: nobody
        refused,                                              // without credentials: nobody
    };
    for (std::size_t i = 0; i < n_callers; ++i) {
        const caller& c = callers[i];
        SCOPED_TRACE(c.name);
        const int own_uid = c.claimed_uid >= 0 ? c.claimed_uid : static_cast<int>(c.uid);
        const std::vector<rpc> calls = {{24},
                                        {77, static_cast<std::uint32_t>(file)},
                                        {2, 0},
                                        {84, 0, q_uid, q_gid},
                                        {84, 0, o_uid, q_gid},
                                        {84, 0, own_uid, static_cast<int>(c.claimed_gid)},
                                        {86, 0, q_uid, q_gid}};
        printed.clear();
        EXPECT_EQ(server.as(c, calls), rows[i]);
        // The refusal of the element's name, for those who open but may
        // not see it (elements give bit 0x2000 no name of their own).
        if (i <= 1) {
            ASSERT_EQ(printed.size(), 1u);
            for (const char* line :
                 {"No permission to perform operation \"read name\".\n",
                  "ACL on \"element\" kind does not grant you \"SpecificOther\" permission.\n"})
                EXPECT_NE(printed[0].find(line), std::string::npos) << printed[0];
        } else if (i <= 3) {
            EXPECT_EQ(printed, std::vector<std::string>{""});
        }
        EXPECT_FALSE(qib_caller_in_request());
    }
    ops = nullptr;
    EXPECT_EQ(h->level, 0);
}

INSTANTIATE_TEST_SUITE_P(Acls, AccAclRequests, ::testing::Values(ob_test::level{DB_SCHEMA_80, 8}),
                         ob_test::level_name);

}  // namespace

// The fake user database first (the program runs itself again under the
// stand-in), on the brokers' host "localhost"; then the brokers' private
// network.
int main(int argc, char** argv) {
    nss_wrap::fixture fx = id_fixture::make();
    fx.hosts = "127.0.0.1 localhost\n";
    fx.hostname = "localhost";
    const int rc = nss_wrap::run_wrapped(argc, argv, fx);
    if (rc >= 0) return rc;
    host_root = geteuid() == 0;
    broker_env::enter();
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    broker_env::remove_tree(broker_env::root_dir());
    return result;
}
