// small_qib_gen: builds the small example repository of examples/small-qib.
//
//     small_qib_gen [-without part]... db_dir_pname
//
// Creates a new schema-80 database in db_dir_pname (a directory inside a
// qib storage directory, as dbingest takes it) and fills it through the
// public database calls with a small repository at feature level 8: the
// repository object and its own replica, an element type and two branch
// types, a directory element and a file element with branches and
// versions, two label types applied to versions, two hyperlinks, and a
// creation event for every object; and, as parts that "-without" leaves
// out, "security": a security policy with a role map bound to both
// elements, and "users": a domain with a user and a group.
//
// Every oid, time and text is fixed, so two runs build the same database
// and their dumps are equal byte for byte.  Exit status 0 when the
// repository was built, 1 after any failure (the failing call and its
// result are printed).
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/db_ident.h"
#include "db/db_meta.h"
#include "db/db_obj.h"
#include "db/db_security.h"
#include "ks/credutl_sid.h"
#include "ks/imsg.h"
#include "ks/ks_product.h"
#include "tbs/acl.h"
#include "tbs/rolemap.h"
#include "tbs/uuid.h"

namespace {

// Metatypes of the objects the example holds.
constexpr qib_mtype_t MT_QIB = 1;
constexpr qib_mtype_t MT_DIR_ELEM = 2;
constexpr qib_mtype_t MT_DIR_VERSION = 3;
constexpr qib_mtype_t MT_FILE_ELEM = 5;
constexpr qib_mtype_t MT_VERSION = 8;
constexpr qib_mtype_t MT_HLINK = 10;
constexpr qib_mtype_t MT_BRANCH = 11;
constexpr qib_mtype_t MT_ELEM_TYPE = 13;
constexpr qib_mtype_t MT_BRANCH_TYPE = 14;
constexpr qib_mtype_t MT_ATTR_TYPE = 15;
constexpr qib_mtype_t MT_HLINK_TYPE = 16;
constexpr qib_mtype_t MT_LABEL_TYPE = 20;
constexpr qib_mtype_t MT_REPLICA = 24;
constexpr qib_mtype_t MT_USER = 32;
constexpr qib_mtype_t MT_DOMAIN = 34;
constexpr qib_mtype_t MT_POLICY = 43;
constexpr qib_mtype_t MT_ROLEMAP = 44;

// Well-known indexes: the repository object, its own replica and the
// attribute type whose value on the repository object is its feature level.
constexpr int WK_QIB = 1;
constexpr int WK_LOCAL_REPLICA = 21;
constexpr int WK_FEATURE_LEVEL = 70;
constexpr std::int32_t FEATURE_LEVEL = 8;

constexpr std::int32_t ATTR_KIND_INT = 1;
constexpr qib_evkind_t EVENT_CREATE = 1;
constexpr qib_op_t EVENT_OP = 3;
constexpr std::uint32_t FSTAT_REGULAR = 1;
constexpr std::uint32_t FSTAT_DIRECTORY = 2;

// The time of the first event (14 November 2023, 22:13:20 UTC); event n
// stands n minutes later, so the event history keeps the creation order.
constexpr std::int32_t T0 = 1700000000;

// The oid of example object n: "51ab00nn.0.1000.80000000000000nn" in the
// dump's text form.
tbs_oid_t oid_of(std::uint32_t n) {
    tbs_oid_t o{};
    tbs_uuid_set_time_low(&o, 0x51ab0000u + n);
    tbs_uuid_set_time_hi_and_version(&o, 0x1000);
    o.clock_seq_hi_and_reserved = 0x80;
    o.node[5] = static_cast<std::uint8_t>(n);
    return o;
}

[[noreturn]] void fail(const char* what, int result) {
    std::fprintf(stderr, "small_qib_gen: %s failed with result %d\n", what, result);
    std::exit(1);
}

void check(const char* what, int result) {
    if (result != DB_OK) fail(what, result);
}

#define CHECK(call) check(#call, (call))

// The example under construction: the open handle, the own replica that
// masters every object made after it, and the clock of the creation events.
class builder {
public:
    explicit builder(db_handle* h) : h_(h) {}

    // An object with oid n, mastered by the own replica once it exists.
    tbs_dbid_t object(std::uint32_t n, qib_mtype_t mtype, const char* name, tbs_dbid_t type = 0,
                      const tbs_fstat_db_t* fstat = nullptr) {
        const tbs_oid_t oid = oid_of(n);
        tbs_dbid_t dbid = 0;
        CHECK(db_obj_create(h_, &oid, mtype, name, type, replica_, fstat, &dbid));
        return dbid;
    }

    // The creation event of an object (elem: the element a branch or
    // version belongs to, else 0), one minute after the one before.
    void created(tbs_dbid_t obj, tbs_dbid_t elem, const char* comment) {
        qib_event_info_t ev{};
        ev.kind = EVENT_CREATE;
        ev.time = {T0 + 60 * minute_++, 0};
        ev.user = const_cast<char*>("ann");
        ev.group = const_cast<char*>("dev");
        ev.fullname = const_cast<char*>("Ann Example");
        ev.host = const_cast<char*>("build-host");
        ev.comment = const_cast<char*>(comment);
        ev.op = EVENT_OP;
        tbs_dbid_t event = 0;
        CHECK(db_event_create(h_, obj, elem, &ev, &event));
    }

    // A file status of the kind, its times at the present event.
    tbs_fstat_db_t fstat(std::uint32_t kind, std::uint32_t mode, std::int64_t size) const {
        tbs_fstat_db_t fs{};
        fs.kind = kind;
        fs.mode = mode;
        fs.nlink = 1;
        fs.owner = credutl_uid_to_sid(1000);
        fs.group = credutl_gid_to_sid(1000);
        fs.size = size;
        const tbs_timeval_t now{T0 + 60 * minute_, 0};
        fs.times[0] = now;
        fs.times[2] = now;
        fs.times[3] = now;
        return fs;
    }

    // A version appended to a branch with the time of its creation event.
    tbs_dbid_t version(std::uint32_t n, qib_mtype_t mtype, tbs_dbid_t branch, tbs_dbid_t elem,
                       std::int64_t size, const char* comment) {
        const tbs_fstat_db_t fs = fstat(mtype == MT_DIR_VERSION ? FSTAT_DIRECTORY : FSTAT_REGULAR,
                                        mtype == MT_DIR_VERSION ? 0755 : 0644, size);
        tbs_dbid_t v = object(n, mtype, "", 0, &fs);
        const tbs_timeval_t ctime{T0 + 60 * minute_, 0};
        CHECK(db_branch_add_ver(h_, branch, v, &ctime));
        created(v, elem, comment);
        return v;
    }

    db_handle* h() const { return h_; }
    void set_replica(tbs_dbid_t replica) { replica_ = replica; }

private:
    db_handle* h_;
    tbs_dbid_t replica_ = 0;
    int minute_ = 0;
};

// The repository object, its own replica and the feature level.
tbs_dbid_t build_repository(builder& b) {
    db_handle* h = b.h();
    const tbs_dbid_t replica = b.object(2, MT_REPLICA, "original");
    CHECK(db_set_wk_obj(h, WK_LOCAL_REPLICA, replica));
    CHECK(db_obj_set_master(h, replica, replica));
    b.set_replica(replica);
    const tbs_dbid_t qib = b.object(1, MT_QIB, "small-qib");
    CHECK(db_set_wk_obj(h, WK_QIB, qib));
    b.created(qib, 0, "a small example repository");
    b.created(replica, 0, "its own replica");

    const tbs_dbid_t fl = b.object(3, MT_ATTR_TYPE, "FeatureLevel");
    CHECK(db_set_wk_obj(h, WK_FEATURE_LEVEL, fl));
    CHECK(db_attr_type_set_info(h, fl, ATTR_KIND_INT, 0));
    b.created(fl, 0, nullptr);
    db_attr_value_t level{};
    level.integer = FEATURE_LEVEL;
    CHECK(db_obj_set_attr(h, qib, fl, &level));
    return qib;
}

struct tree {
    tbs_dbid_t src = 0;         // the directory element
    tbs_dbid_t hello = 0;       // the file element
    tbs_dbid_t src_v1 = 0;      // the directory version that holds hello.c
    tbs_dbid_t main_v[3] = {};  // hello.c's versions on /main
    tbs_dbid_t dev_v[2] = {};   // hello.c's versions on /main/dev
};

// The element type, the branch types, a directory and a file element with
// their version trees.
tree build_version_trees(builder& b) {
    db_handle* h = b.h();
    tree t;
    const tbs_dbid_t text_file = b.object(4, MT_ELEM_TYPE, "text_file");
    CHECK(db_type_set_info(h, text_file, 0, 0, "text_file_delta"));
    b.created(text_file, 0, "element type of text files");
    const tbs_dbid_t directory = b.object(5, MT_ELEM_TYPE, "directory");
    CHECK(db_type_set_info(h, directory, 0, 0, "directory"));
    b.created(directory, 0, "element type of directories");
    const tbs_dbid_t main_type = b.object(6, MT_BRANCH_TYPE, "main");
    b.created(main_type, 0, "the main branch type");
    const tbs_dbid_t dev_type = b.object(7, MT_BRANCH_TYPE, "dev");
    b.created(dev_type, 0, "a development branch type");

    // src: the main branch with an empty version 0 and version 1 holding hello.c.
    const tbs_fstat_db_t src_fs = b.fstat(FSTAT_DIRECTORY, 0755, 0);
    t.src = b.object(8, MT_DIR_ELEM, "src", directory, &src_fs);
    b.created(t.src, 0, "directory element src");
    const tbs_dbid_t src_main = b.object(9, MT_BRANCH, "", main_type);
    CHECK(db_elem_sprout_main_branch(h, t.src, src_main));
    b.created(src_main, t.src, nullptr);
    b.version(10, MT_DIR_VERSION, src_main, t.src, 0, nullptr);

    // hello.c: three versions on /main, two on /main/dev sprouted from 1.
    const tbs_fstat_db_t hello_fs = b.fstat(FSTAT_REGULAR, 0644, 0);
    t.hello = b.object(11, MT_FILE_ELEM, "hello.c", text_file, &hello_fs);
    b.created(t.hello, 0, "file element hello.c");
    const tbs_dbid_t hello_main = b.object(12, MT_BRANCH, "", main_type);
    CHECK(db_elem_sprout_main_branch(h, t.hello, hello_main));
    b.created(hello_main, t.hello, nullptr);
    t.main_v[0] = b.version(13, MT_VERSION, hello_main, t.hello, 0, nullptr);
    t.main_v[1] = b.version(14, MT_VERSION, hello_main, t.hello, 74, "first greeting");
    t.src_v1 = b.version(15, MT_DIR_VERSION, src_main, t.src, 0, "added hello.c");
    CHECK(db_nsdir_ver_catalog_obj(h, t.src_v1, "hello.c", t.hello));
    const tbs_dbid_t hello_dev = b.object(16, MT_BRANCH, "", dev_type);
    CHECK(db_ver_sprout_branch(h, t.main_v[1], hello_dev));
    b.created(hello_dev, t.hello, "branch for the farewell");
    t.dev_v[0] = b.version(17, MT_VERSION, hello_dev, t.hello, 74, nullptr);
    t.dev_v[1] = b.version(18, MT_VERSION, hello_dev, t.hello, 121, "says goodbye too");
    t.main_v[2] = b.version(19, MT_VERSION, hello_main, t.hello, 121, "merged from dev");
    return t;
}

// Two label types: REL1 on the first release's versions, REL2 on the merge.
void build_labels(builder& b, const tree& t) {
    db_handle* h = b.h();
    const tbs_dbid_t rel1 = b.object(20, MT_LABEL_TYPE, "REL1");
    b.created(rel1, 0, "first release");
    CHECK(db_label_apply(h, rel1, t.main_v[1]));
    CHECK(db_label_apply(h, rel1, t.src_v1));
    const tbs_dbid_t rel2 = b.object(21, MT_LABEL_TYPE, "REL2");
    b.created(rel2, 0, "second release");
    CHECK(db_label_apply(h, rel2, t.main_v[2]));
}

// A hyperlink of a type from one object to another, both in this repository.
void hyperlink(builder& b, std::uint32_t n, tbs_dbid_t hltype, std::uint32_t from,
               std::uint32_t to) {
    const tbs_dbid_t link = b.object(n, MT_HLINK, "", hltype);
    const tbs_oid_t qib = oid_of(1), hlink = oid_of(n), from_oid = oid_of(from),
                    to_oid = oid_of(to);
    tbs_dbid_t arrow = 0;
    CHECK(db_arrow_create(b.h(), hltype, &qib, &hlink, &qib, &from_oid, &qib, &to_oid, &arrow));
    b.created(link, 0, nullptr);
}

// The merge of /main/dev/1 into /main/2, and hello.c depending on src.
void build_hyperlinks(builder& b) {
    db_handle* h = b.h();
    const tbs_dbid_t merge = b.object(22, MT_HLINK_TYPE, "Merge");
    CHECK(db_hlink_type_set_info(h, merge, 0, "merged from", 0, "", 0));
    b.created(merge, 0, "hyperlink type of merges");
    const tbs_dbid_t depends = b.object(23, MT_HLINK_TYPE, "DependsOn");
    CHECK(db_hlink_type_set_info(h, depends, 0, "depends on", 0, "build order", 0));
    b.created(depends, 0, nullptr);
    hyperlink(b, 24, merge, 18, 19);
    hyperlink(b, 25, depends, 11, 8);
}

// An identity of an access list or role binding.
tbs_sid_acl_id_t identity(tbs_acl_id_kind_t kind, const credutl_sid_t& sid, const char* name) {
    tbs_sid_acl_id_t id{};
    id.kind = kind;
    id.domain = tbs_acl_empty_text;
    id.name = const_cast<char*>(name);
    id.sid = sid;
    return id;
}

tbs_sid_acl_id_t role(const char* name) {
    return identity(TBS_ACL_ID_KIND_ROLE, CREDUTL_SID_DONTCARE, name);
}

// A policy granting the roles "developer" (read, change, read the access
// list) and "reader" (read) on elements, and the owner everything storable;
// a role map of the policy binding developers to user 1000 and group 1000
// and readers to everyone; both elements governed by the role map.
void build_security(builder& b, const tree& t) {
    db_handle* h = b.h();
    constexpr std::uint32_t READ = 0x1;
    constexpr std::uint32_t CHANGE = 0x2;
    const tbs_dbid_t policy = b.object(26, MT_POLICY, "elements-policy");
    b.created(policy, 0, "who may do what to elements");
    const tbs_dbid_t rolemap = b.object(27, MT_ROLEMAP, "project-roles");
    b.created(rolemap, 0, "the project's developers and readers");

    struct entry {
        tbs_sid_acl_id_t id;
        std::uint32_t mask;
    };
    const entry entries[] = {
        {identity(TBS_ACL_ID_KIND_OWNER_USER, CREDUTL_SID_NOBODY, ""), TBS_ACL_PERM_STORABLE},
        {role("developer"), READ | CHANGE | TBS_ACL_PERM_ACL_READ},
        {role("reader"), READ},
    };
    const qib_mtype_t kinds[] = {MT_DIR_ELEM, MT_FILE_ELEM};
    std::vector<tbs_sid_acl_h_t> acls;
    std::vector<qib_policy_obj_acl_t> per_kind;
    for (qib_mtype_t kind : kinds) {
        tbs_sid_acl_h_t acl = nullptr;
        CHECK(static_cast<int>(tbs_sid_acl_create(&acl)));
        for (entry e : entries) CHECK(static_cast<int>(tbs_sid_acl_set_entry(acl, &e.id, e.mask)));
        acls.push_back(acl);
        per_kind.push_back(qib_policy_obj_acl_t{kind, acl});
    }
    const db_policy_info_t info{per_kind.data(), static_cast<std::uint32_t>(per_kind.size())};
    std::uint32_t regenerated = 0;
    tbs_dbid_t failed = 0;
    CHECK(db_policy_set_info(h, policy, &info, &regenerated, &failed));
    for (tbs_sid_acl_h_t& acl : acls) tbs_sid_acl_free(&acl);

    tbs_rolemap_acl_h_t map = nullptr;
    CHECK(static_cast<int>(tbs_rolemap_acl_create(&map)));
    const tbs_sid_acl_id_t developer = role("developer"), reader = role("reader");
    const tbs_sid_acl_id_t bound[] = {
        identity(TBS_ACL_ID_KIND_USER, credutl_uid_to_sid(1000), ""),
        identity(TBS_ACL_ID_KIND_GROUP, credutl_gid_to_sid(1000), ""),
    };
    for (const tbs_sid_acl_id_t& id : bound) {
        CHECK(static_cast<int>(tbs_rolemap_acl_add_role_binding(map, &developer, &id)));
    }
    const tbs_sid_acl_id_t everyone = identity(TBS_ACL_ID_KIND_EVERYONE, CREDUTL_SID_NOBODY, "");
    CHECK(static_cast<int>(tbs_rolemap_acl_add_role_binding(map, &reader, &everyone)));
    const qib_rolemap_info_t rm{policy, map};
    CHECK(db_rolemap_set_info(h, rolemap, &rm, &regenerated));
    tbs_rolemap_acl_free(&map);

    CHECK(db_obj_assoc_rolemap(h, t.src, rolemap));
    CHECK(db_obj_assoc_rolemap(h, t.hello, rolemap));
}

// A domain "example" with the user "ann" (login "ann") and the group "dev".
void build_users(builder& b) {
    db_handle* h = b.h();
    const tbs_dbid_t domain = b.object(28, MT_DOMAIN, "example");
    qib_domain_info_t di{const_cast<char*>("example.org")};
    CHECK(db_domain_set_info(h, domain, &di));
    b.created(domain, 0, "the example's user domain");
    const tbs_dbid_t ann = b.object(29, MT_USER, "ann");
    qib_local_user_data_t login{domain, const_cast<char*>("ann"), const_cast<char*>("")};
    qib_user_info_t ui{const_cast<char*>("Ann Example"), const_cast<char*>(""), 1, &login};
    CHECK(db_user_set_info(h, ann, &ui));
    b.created(ann, 0, "a developer");
    const tbs_dbid_t dev = b.object(30, MT_USER, "dev");
    qib_user_info_t gi{const_cast<char*>("Developers"), const_cast<char*>(""), 0, nullptr};
    CHECK(db_user_set_info(h, dev, &gi));
    b.created(dev, 0, "the developers' group");
}

// The parts "-without" may leave out.
struct part {
    const char* name;
    bool wanted;
};

[[noreturn]] void usage(const char* prog) {
    std::fprintf(stderr, "Usage: %s [-without security|users]... db_dir_pname\n", prog);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    ks_system_init();
    imsg_set_app_name(argv[0]);
    std::setlocale(LC_ALL, "");
    part security{"security", true}, users{"users", true};
    int i = 1;
    for (; i + 1 < argc && std::strcmp(argv[i], "-without") == 0; i += 2) {
        bool known = false;
        for (part* p : {&security, &users}) {
            if (std::strcmp(argv[i + 1], p->name) == 0) {
                p->wanted = false;
                known = true;
            }
        }
        if (!known) usage(argv[0]);
    }
    if (i + 1 != argc || argv[i][0] == '-') usage(argv[0]);
    const char* dir = argv[i];
    CHECK(db_set_effective_ids_from_db_dir(dir));
    CHECK(db_create_db_schema(nullptr, dir, nullptr, DB_SCHEMA_80));
    db_handle* h = nullptr;
    CHECK(db_open_db_no_trans(nullptr, dir, DB_INTENT_UPDATE, 512, 0, &h));

    CHECK(db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS));
    builder b(h);
    build_repository(b);
    const tree t = build_version_trees(b);
    build_labels(b, t);
    build_hyperlinks(b);
    if (security.wanted) build_security(b, t);
    if (users.wanted) build_users(b);
    CHECK(db_end_trans(h));
    CHECK(db_close_db(h));
    std::printf("small_qib_gen: the example repository is in %s\n", dir);
    return 0;
}
