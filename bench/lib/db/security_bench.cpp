// Permission checks, credential-checked name lookups and effective-ACL
// regeneration through the object database, against the same work in
// SQLite, in one run.
//
// Checks: each one a call of db_obj_check_permission_whole in the public
// call frame (in one read transaction).  A caller (user 5000, primary group 6000) with 0, 8 or 32 further
// groups asks for a bit that only its last group holds (the primary group
// with no further groups), so every probe of the decision runs: Everyone,
// the owner entries (the objects belong to someone else), the user, the
// primary group and each further group.  1000 file elements are governed
// by a role map of their own and 1000 by the default role map; each
// effective ACL holds 35 file-element entries (Everyone, Owner-User, the
// primary group and the 32 groups).  SQLite: the same objects, principals
// and effective-ACL entries as tables keyed alike, and the decision as one
// query per object that returns the masks of every entry applying to the
// caller (the union is taken in C, as SQLite has no bitwise aggregate).
//
// Names: db_obj_get_name_cred (client credentials of the caller without
// further groups, interpreted on each call, and the bit its primary group
// holds) against db_obj_get_name over the same objects; SQLite: the
// decision's query and then the name's, against the name's alone.
//
// Regeneration: a policy of 45 object kinds with 20 entries each (10
// roles, 5 groups, 4 users, Everyone) used by 100 role maps that bind each
// role to one user; one run replaces the policy and rebuilds all 100
// effective ACLs (90,000 entries) in one committed transaction.  SQLite:
// the policy's entries replaced and the effective-ACL entries rebuilt by
// one INSERT ... SELECT over the policy entries and the bindings.
//
// After the runs a table gives operations per second and the object
// database's ratio to SQLite (above 1: the object database is faster).
//
//   lib_db_security_bench [--benchmark_filter=...]
//   (runs of each check pass: SEC_ITERATIONS, default 3; of the
//    regeneration: SEC_REGEN_ITERATIONS, default 2)
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/frame/frame.h"
#include "db/db_obj.h"
#include "db/db_security.h"
#include "db_bench.h"
#include "objects/obj/obj.h"
#include "access/security/security.h"
#include "tbs/rolemap.h"
#include "tbs/uuid.h"
#include "objects/wkobj/wkobj.h"

namespace {

// Both the size of each object set and the count that a pass must reach: a check pass succeeds
// when its grants add up to exactly this number, and the rates are computed from it.
constexpr int objects_per_set = 1000;
// wanted() and granting_gid() are written for these counts. A new count would get bit 0x400 from
// wanted(), which in the ACL belongs to the 32nd group, so check_entries() must change with it.
constexpr int group_counts[] = {0, 8, 32};
// Must not be smaller than the largest value in group_counts, or the last group of that caller
// would have no entry and its checks would be refused.
constexpr int max_groups = 32;
// OWN and DEFAULT index the arrays of both peers, and GOVERNANCES is their size, so it has to stay
// last.
enum governance { OWN, DEFAULT, GOVERNANCES };
const char* const governance_name[GOVERNANCES] = {"own_rolemap", "default_rolemap"};

// The ranges are kept apart: the further groups are 7000 to 7031, clear of the primary group 6000.
// The owner differs from the caller, so the owner entry is probed without granting anything.
constexpr int caller_uid = 5000, caller_gid = 6000, first_group = 7000, object_owner = 1;
// These bits are disjoint from the ones wanted() returns (0x100, 0x200, 0x400), so an entry that
// matches early cannot satisfy the request.
constexpr std::uint32_t everyone_bit = 0x1, owner_bit = 0x4, group_bit = 0x2;
// The bit the caller asks for: held by its primary group, or by group 8 or
// group 32 of its list.
std::uint32_t wanted(int groups) {
    return groups == 0 ? 0x100 : groups == 8 ? 0x200 : 0x400;
}
// The last group of the caller's list: 8 groups run from 7000 to 7007, so 7007 grants; with 32 it
// is 7031; with none it is the primary group 6000.
int granting_gid(int groups) {
    return groups == 0 ? caller_gid : first_group + groups - 1;
}

// One role map's ACL gets 45 * (10 + 5 + 4 + 1) = 900 entries, so 100 role maps give 90,000 per
// run.
constexpr int regen_kinds = 45, regen_roles = 10, regen_groups = 5, regen_users = 4,
              regen_rolemaps = 100;
// Entries of one role map's effective ACL: each role replaced by its one user.
constexpr int regen_entries_per_rebuild =
    regen_kinds * (regen_roles + regen_groups + regen_users + 1);

credutl_sid_t usid(int uid) {
    credutl_sid_t s{};
    credutl_unix_uid_to_sid(uid, &s);
    return s;
}
credutl_sid_t gsid(int gid) {
    credutl_sid_t s{};
    credutl_unix_gid_to_sid(gid, &s);
    return s;
}

// The caller with n further groups.
struct caller {
    // Backs whole.groups, which points into this vector's buffer. The vector has to be filled
    // before that pointer is taken and left unchanged afterwards.
    std::vector<credutl_sid_t> groups;
    credutl_whole_credentials_t whole{};
    explicit caller(int n) {
        for (int i = 0; i < n; ++i) groups.push_back(gsid(first_group + i));
        whole.user_sid = usid(caller_uid);
        whole.group_sid = gsid(caller_gid);
        whole.count = n;
        // An empty list is passed as a null pointer with count 0.
        whole.groups = groups.empty() ? nullptr : groups.data();
    }
};

// The entries of the checks' effective ACLs: (kind, sid or empty, mask).
struct plain_entry {
    tbs_acl_id_kind_t kind;
    credutl_sid_t sid;
    std::uint32_t mask;
};
// Both peers load their ACLs from this one list, 1 + 1 + 1 + 32 = 35 entries, so they decide over
// the same data.
std::vector<plain_entry> check_entries() {
    std::vector<plain_entry> es;
    // Everyone and Owner-User are recognised by their kind, so the SID here is a filler.
    es.push_back({TBS_ACL_ID_KIND_EVERYONE, CREDUTL_SID_NOBODY, everyone_bit});
    es.push_back({TBS_ACL_ID_KIND_OWNER_USER, CREDUTL_SID_NOBODY, owner_bit});
    es.push_back({TBS_ACL_ID_KIND_GROUP, gsid(caller_gid), wanted(0)});
    for (int i = 0; i < max_groups; ++i) {
        const int gid = first_group + i;
        // Group 7007 gets 0x200, group 7031 gets 0x400 and the other 30 get 0x2. A caller with 8
        // groups therefore collects 0x2 seven times before its last group supplies the bit.
        const std::uint32_t m = gid == granting_gid(8)    ? wanted(8)
                                : gid == granting_gid(32) ? wanted(32)
                                                          : group_bit;
        es.push_back({TBS_ACL_ID_KIND_GROUP, gsid(gid), m});
    }
    return es;
}

// The regeneration policy: per kind, role j (name "r<j>"), groups, users,
// Everyone.
struct regen_entry {
    tbs_acl_id_kind_t kind;
    int id;  // role number, gid or uid
    std::uint32_t mask;
};
// The salt is XORed into each mask. Role masks run from 0x10 to 0x2000, so a salt of 0x8000
// changes all 20 masks without colliding with them: role 0 goes from 0x10 to 0x8010.
std::vector<regen_entry> regen_policy_entries(std::uint32_t salt) {
    std::vector<regen_entry> es;
    for (int j = 0; j < regen_roles; ++j)
        es.push_back({TBS_ACL_ID_KIND_ROLE, j, (0x10u << j) ^ salt});
    for (int j = 0; j < regen_groups; ++j)
        es.push_back({TBS_ACL_ID_KIND_GROUP, 8000 + j, 0x3u ^ salt});
    for (int j = 0; j < regen_users; ++j)
        es.push_back({TBS_ACL_ID_KIND_USER, 8500 + j, 0x5u ^ salt});
    es.push_back({TBS_ACL_ID_KIND_EVERYONE, 0, 0x1u ^ salt});
    return es;
}
// The user bound to role j in role map r.
int bound_uid(int r, int j) {
    // Gives a different user for each pair: role map 3, role 7 is 20000 + 30 + 7 = 20037. No two
    // roles of a role map share a user, so expanding the roles merges no entries.
    return 20000 + r * regen_roles + j;
}
// The policy entries and the role map bindings both spell a role through this function; the match
// between them depends on equal names.
std::string role_name(int j) {
    return "r" + std::to_string(j);
}

// Common interface of the two databases, so that the same benchmark functions can drive either
// one. The governance argument picks which set of 1000 objects a pass walks.
class peer : public db_bench::peer_base {
public:
    // Checks every object of the set; false with err on failure.
    virtual bool check(governance g, int groups) = 0;
    // Reads the name of every object of the set, behind the decision when
    // checked.
    virtual bool name(governance g, bool checked) = 0;
    // Replaces the policy's entries with masks under the next salt, rebuilds the effective ACLs
    // that depend on it and commits before returning.
    virtual bool regenerate() = 0;

protected:
    // Alternates the regeneration policy's masks, so every run rewrites.
    std::uint32_t next_salt() { return salt_ ^= 0x8000u; }

private:
    // Starts at 0, so the regeneration done while building uses 0x8000, the next one 0, and so on.
    // Each peer keeps its own.
    std::uint32_t salt_ = 0;
};

// ---- The object database ---------------------------------------------------------------

class sid_acl_owner {
public:
    sid_acl_owner() { tbs_sid_acl_create(&h); }
    ~sid_acl_owner() { tbs_sid_acl_free(&h); }
    // The destructor frees the handle, so a copy would free it a second time.
    sid_acl_owner(const sid_acl_owner&) = delete;
    sid_acl_owner& operator=(const sid_acl_owner&) = delete;
    void add(tbs_acl_id_kind_t kind, const credutl_sid_t& sid, const char* name,
             std::uint32_t mask) {
        // The domain stays empty; an entry is identified by its kind together with either the name
        // (roles) or the SID (users and groups).
        tbs_sid_acl_id_t id{};
        id.kind = kind;
        id.domain = tbs_acl_empty_text;
        id.name = const_cast<char*>(name);
        id.sid = sid;
        if (tbs_sid_acl_set_entry(h, &id, mask) != 0) ok = false;
    }
    tbs_sid_acl_h_t h = nullptr;
    bool ok = true;
};

class qibdb_peer : public peer {
public:
    qibdb_peer() : q("-suppress_dsync\n"), h(q.h) {
        // An error from opening the database is kept, and nothing is built on a database that
        // failed to open.
        err = q.err;
        if (err.empty()) build();
    }

    bool check(governance g, int groups) override {
        // Built once per pass, outside the loop, so the cost of making SIDs is not repeated for
        // each object.
        const caller c(groups);
        const std::uint32_t mask = wanted(groups);
        int granted = 0;
        int r = DB_OK;
        for (tbs_dbid_t obj : objects_[g]) {
            std::uint32_t v = 0;
            r = db_obj_check_permission_whole(h, obj, 0, &c.whole, mask, &v);
            if (r != DB_OK) break;
            // Each granted check adds its result, so a full pass sums to 1000.
            granted += static_cast<int>(v);
        }
        // Reached after a failed call too, because the loop breaks instead of returning; the
        // transaction is not left open for the next pass.
        db_end_trans(h);
        if (r != DB_OK) return fail("check");
        // A refusal is reported as a failure although the call itself succeeded: a wrong decision
        // would otherwise be timed as if it were valid work.
        return granted == objects_per_set ? true : fail("a check was refused");
    }

    bool name(governance g, bool checked) override {
        const caller c(0);
        // Holds the user and the primary group and no group list. That is enough here, since
        // wanted(0) is 0x100, the bit of the primary group's entry.
        credutl_sid_credentials_t sid{};
        sid.user_sid = c.whole.user_sid;
        sid.group_sid = c.whole.group_sid;
        char buf[64];
        int r = DB_OK;
        for (tbs_dbid_t obj : objects_[g]) {
            // Both variants walk the same objects into the same buffer, so the difference between
            // their rates is the cost of the credentials and the decision.
            r = checked ? db_obj_get_name_cred(h, obj, 0, sizeof buf, &sid, wanted(0), buf)
                        : db_obj_get_name(h, obj, sizeof buf, buf);
            if (r != DB_OK) break;
        }
        db_end_trans(h);
        return r == DB_OK ? true : fail(checked ? "name_cred" : "name");
    }

    bool regenerate() override {
        const std::uint32_t salt = next_salt();
        // The ACLs sit behind unique_ptr because their owner can be neither copied nor moved. They
        // must outlive the update below, as pairs holds their raw handles.
        std::vector<std::unique_ptr<sid_acl_owner>> acls;
        std::vector<qib_policy_obj_acl_t> pairs;
        std::vector<std::string> names;
        // All names are made before the first c_str() is taken. Growing the vector later could
        // move the strings and leave those pointers dangling.
        for (int j = 0; j < regen_roles; ++j) names.push_back(role_name(j));
        for (int k = 0; k < regen_kinds; ++k) {
            acls.push_back(std::make_unique<sid_acl_owner>());
            // Each of the 45 kinds gets its own ACL object with the same 20 entries.
            for (const regen_entry& e : regen_policy_entries(salt)) {
                if (e.kind == TBS_ACL_ID_KIND_ROLE)
                    acls.back()->add(e.kind, CREDUTL_SID_DONTCARE,
                                     names[static_cast<std::size_t>(e.id)].c_str(), e.mask);
                else if (e.kind == TBS_ACL_ID_KIND_GROUP)
                    acls.back()->add(e.kind, gsid(e.id), "", e.mask);
                else if (e.kind == TBS_ACL_ID_KIND_USER)
                    acls.back()->add(e.kind, usid(e.id), "", e.mask);
                else
                    acls.back()->add(e.kind, CREDUTL_SID_NOBODY, "", e.mask);
            }
            pairs.push_back({k, acls.back()->h});
        }
        // Points into pairs, so it is set up after the last push_back, when the buffer can no
        // longer move.
        const db_policy_info_t info{pairs.data(), static_cast<std::uint32_t>(pairs.size())};
        // The commit lies inside update(), so its cost is part of each timed regeneration.
        return update([&] {
            std::uint32_t regenerated = 0;
            tbs_dbid_t failed = 0;
            db__security_policy_set_info_80(h, regen_policy_, &info, &regenerated, &failed);
        })
                   ? true
                   : fail("regenerate");
    }

private:
    template <class F>
    bool update(F&& body) {
        // Runs the body as one update transaction: start, body inside a call frame, then commit.
        // The result is true only when the commit succeeded as well.
        if (db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS) != DB_OK) return false;
        // The body hands back no status, and the lambda returns DB_OK, so any other value in r
        // comes from db::call itself and leads to the abort.
        const int r = db::call(h, db::update_call("bench_build"), {}, [&](auto) {
            body();
            return DB_OK;
        });
        if (r != DB_OK) {
            db_abort_trans(h);
            return false;
        }
        return db_end_trans(h) == DB_OK;
    }
    tbs_dbid_t create(qib_mtype_t mtype) { return objects.create(mtype); }
    // The map may be null, for a role map without bindings. The caller keeps the handle and frees
    // it after this returns.
    void set_rolemap(tbs_dbid_t rm, tbs_dbid_t policy, tbs_rolemap_acl_h_t map) {
        const qib_rolemap_info_t info{policy, map};
        std::uint32_t regenerated = 0;
        db__security_rolemap_set_info_80(h, rm, &info, &regenerated);
    }
    // Creates everything in one transaction, in dependency order: policies before the role maps
    // that refer to them, and role maps before the objects associated with them. The regeneration
    // policy is left without entries here and is filled by the first regenerate().
    void build() {
        const bool ok = update([&] {
            const tbs_dbid_t qib = create(QIB_MTYPE_QIB);
            db__obj_add_wk_obj_80(h, DB_WK_QIB, qib);
            sid_acl_owner acl;
            for (const plain_entry& e : check_entries()) acl.add(e.kind, e.sid, "", e.mask);
            // The check policy covers one object kind, file elements. Both policies are set from
            // this same pair, so the two governances have equal entries and differ in how an
            // object reaches its role map.
            qib_policy_obj_acl_t pair{QIB_MTYPE_FILE_ELEM, acl.h};
            const db_policy_info_t info{&pair, 1};
            tbs_dbid_t policies[GOVERNANCES], rolemaps[GOVERNANCES];
            for (int g = 0; g < GOVERNANCES; ++g) {
                policies[g] = create(QIB_MTYPE_POLICY);
                std::uint32_t regenerated = 0;
                tbs_dbid_t failed = 0;
                db__security_policy_set_info_80(h, policies[g], &info, &regenerated, &failed);
                rolemaps[g] = create(QIB_MTYPE_ROLEMAP);
                // No map is needed, as the check entries contain no roles to replace.
                set_rolemap(rolemaps[g], policies[g], nullptr);
            }
            // Objects of the DEFAULT set get no association of their own below, so they depend on
            // this registration.
            db__obj_add_wk_obj_80(h, DB_WK_DEFAULT_ROLEMAP, rolemaps[DEFAULT]);
            tbs_fstat_db_t fs{};
            fs.kind = 1;
            // User 1 and group 1 are neither the caller's user nor one of its groups, so ownership
            // gives the caller no rights.
            fs.owner = usid(object_owner);
            fs.group = gsid(object_owner);
            for (int g = 0; g < GOVERNANCES; ++g) {
                for (int i = 0; i < objects_per_set; ++i) {
                    const tbs_dbid_t obj = create(QIB_MTYPE_FILE_ELEM);
                    db__obj_store_fstat_db_80(h, obj, &fs);
                    // This is the one difference between the two sets of objects.
                    if (g == OWN) db__obj_assoc_rolemap_80(h, obj, rolemaps[OWN]);
                    objects_[g].push_back(obj);
                }
            }
            // The regeneration's role maps, each binding every role to a user.
            regen_policy_ = create(QIB_MTYPE_POLICY);
            for (int r = 0; r < regen_rolemaps; ++r) {
                tbs_rolemap_acl_h_t map = nullptr;
                tbs_rolemap_acl_create(&map);
                for (int j = 0; j < regen_roles; ++j) {
                    const std::string name = role_name(j);
                    tbs_sid_acl_id_t role{};
                    role.kind = TBS_ACL_ID_KIND_ROLE;
                    role.domain = tbs_acl_empty_text;
                    role.name = const_cast<char*>(name.c_str());
                    tbs_sid_acl_id_t id{};
                    id.kind = TBS_ACL_ID_KIND_USER;
                    id.domain = tbs_acl_empty_text;
                    id.name = tbs_acl_empty_text;
                    id.sid = usid(bound_uid(r, j));
                    // Role map 2, role 3 binds the name "r3" to user 20000 + 20 + 3 = 20023.
                    tbs_rolemap_acl_add_role_binding(map, &role, &id);
                }
                // Attached while the policy is still empty, so that the regeneration after the
                // build finds 100 role maps to rebuild.
                set_rolemap(create(QIB_MTYPE_ROLEMAP), regen_policy_, map);
                tbs_rolemap_acl_free(&map);
            }
        });
        if (!ok) err = "build";
        // Runs after the build has committed, in a transaction of its own. The timed runs then
        // replace existing effective ACLs instead of creating them for the first time.
        if (err.empty() && !regenerate()) err = "first regeneration";
    }

    // The order of these members matters: h is read from q, and objects is made from h, and
    // members are initialised in declaration order.
    db_bench::qib_db q;
    db_handle* h;
    db_bench::object_maker objects{h};
    std::vector<tbs_dbid_t> objects_[GOVERNANCES];
    tbs_dbid_t regen_policy_ = 0;
};

// ---- SQLite -------------------------------------------------------------------------------

class sqlite_peer : public peer {
public:
    // Tables come first, then the statements, which cannot be prepared without them, then the
    // data, which is loaded through those statements.
    sqlite_peer() : sq("security.db") {
        sq.exec("PRAGMA journal_mode=WAL");
        // With a write-ahead log, NORMAL syncs at checkpoints and not at each commit, so a
        // committed regeneration does not wait for a sync of its own.
        sq.exec("PRAGMA synchronous=NORMAL");
        // The UNIQUE constraint makes INSERT OR IGNORE skip a known identity, and its index serves
        // the lookup by kind and ident.
        sq.exec("CREATE TABLE principals (dbid INTEGER PRIMARY KEY, kind INTEGER NOT NULL, ident "
                "BLOB NOT NULL, UNIQUE (kind, ident))");
        // An eacl of 0 means that the object has none of its own and uses the one in settings.
        sq.exec("CREATE TABLE objects (dbid INTEGER PRIMARY KEY, mtype INTEGER NOT NULL, eacl "
                "INTEGER NOT NULL, owner BLOB NOT NULL, grp BLOB NOT NULL, name TEXT NOT NULL "
                "DEFAULT '')");
        sq.exec("CREATE TABLE settings (default_eacl INTEGER NOT NULL)");
        // The rows are stored in key order, so the entries of one ACL and object kind lie together
        // and are read as one range. The mask is part of the key: one principal can have several
        // rows with different masks.
        sq.exec("CREATE TABLE eacl_entries (eacl INTEGER NOT NULL, kind INTEGER NOT NULL, "
                "principal INTEGER NOT NULL, mask INTEGER NOT NULL, PRIMARY KEY (eacl, kind, "
                "principal, mask)) WITHOUT ROWID");
        // Lists the ACLs that regeneration owns. The check ACLs 1 and 2 get no row here, so a
        // regeneration leaves them alone.
        sq.exec("CREATE TABLE eacls (eacl INTEGER PRIMARY KEY, rolemap INTEGER NOT NULL, policy "
                "INTEGER NOT NULL)");
        sq.exec("CREATE INDEX eacls_policy ON eacls (policy, rolemap)");
        sq.exec("CREATE TABLE policy_entries (policy INTEGER NOT NULL, kind INTEGER NOT NULL, "
                "principal INTEGER NOT NULL, mask INTEGER NOT NULL)");
        sq.exec("CREATE INDEX policy_entries_policy ON policy_entries (policy, kind)");
        // Both role and member are principals' dbids, not names or SIDs.
        sq.exec("CREATE TABLE bindings (rolemap INTEGER NOT NULL, role INTEGER NOT NULL, member "
                "INTEGER NOT NULL)");
        sq.exec("CREATE INDEX bindings_rolemap ON bindings (rolemap, role)");
        // The caller's identities per group count: its user, primary group
        // and further groups.
        sq.exec("CREATE TABLE caller (cfg INTEGER NOT NULL, kind INTEGER NOT NULL, ident BLOB NOT "
                "NULL, PRIMARY KEY (cfg, kind, ident)) WITHOUT ROWID");
        sq.prepare(&principal_, "INSERT OR IGNORE INTO principals (kind, ident) VALUES (?, ?)");
        sq.prepare(&principal_id_, "SELECT dbid FROM principals WHERE kind = ? AND ident = ?");
        // Returns one row per applying entry: 2 for the caller without further groups (Everyone
        // and the primary group), 10 with 8 groups, 34 with 32. The kind numbers written in the
        // text must equal the TBS_ACL_ID_KIND values that principal() stores.
        sq.prepare(&check_,
                   "SELECT e.mask FROM objects o "
                   "JOIN eacl_entries e ON e.eacl = (CASE WHEN o.eacl <> 0 THEN o.eacl ELSE "
                   "(SELECT default_eacl FROM settings) END) "
                   "AND e.kind = (CASE o.mtype WHEN 2 THEN 5 ELSE o.mtype END) "
                   "JOIN principals p ON p.dbid = e.principal "
                   "WHERE o.dbid = ?1 AND (p.kind = 4 "
                   "OR (p.kind = 5 AND o.owner = ?2) "
                   "OR (p.kind = 6 AND o.grp IN (SELECT ident FROM caller WHERE cfg = ?3 AND "
                   "kind = 2)) "
                   "OR (p.kind, p.ident) IN (SELECT kind, ident FROM caller WHERE cfg = ?3))");
        sq.prepare(&name_, "SELECT name FROM objects WHERE dbid = ?");
        sq.prepare(&drop_policy_, "DELETE FROM policy_entries WHERE policy = ?");
        sq.prepare(&add_policy_entry_, "INSERT INTO policy_entries VALUES (?, ?, ?, ?)");
        sq.prepare(&drop_eacls_,
                   "DELETE FROM eacl_entries WHERE eacl IN (SELECT eacl FROM eacls WHERE policy = "
                   "?)");
        // The first half copies entries whose principal is not a role (45 * 10 = 450 per ACL); the
        // second replaces each role by its bound members (another 450). A role without a binding
        // yields no row. The 7 must equal TBS_ACL_ID_KIND_ROLE.
        sq.prepare(&rebuild_,
                   "INSERT OR IGNORE INTO eacl_entries "
                   "SELECT a.eacl, pe.kind, pe.principal, pe.mask FROM eacls a "
                   "JOIN policy_entries pe ON pe.policy = a.policy "
                   "JOIN principals p ON p.dbid = pe.principal WHERE a.policy = ?1 AND p.kind <> 7 "
                   "UNION ALL "
                   "SELECT a.eacl, pe.kind, b.member, pe.mask FROM eacls a "
                   "JOIN policy_entries pe ON pe.policy = a.policy "
                   "JOIN bindings b ON b.rolemap = a.rolemap AND b.role = pe.principal "
                   "WHERE a.policy = ?1");
        if (sq.err.empty()) build();
        err = sq.err;
    }

    bool check(governance g, int groups) override {
        // One transaction around the pass spares each query from opening and closing its own.
        if (!sq.exec("BEGIN")) return fail("begin");
        int granted = 0;
        for (int i = 0; i < objects_per_set; ++i) {
            const int v = decide(object_of(g, i), groups);
            // A negative result is a failed query; a refusal is 0 and shows up in the sum after
            // the loop.
            if (v < 0) return fail("check");
            granted += v;
        }
        if (!sq.exec("COMMIT")) return fail("commit");
        return granted == objects_per_set ? true : fail("a check was refused");
    }

    bool name(governance g, bool checked) override {
        if (!sq.exec("BEGIN")) return fail("begin");
        for (int i = 0; i < objects_per_set; ++i) {
            // Anything but 1 stops the pass, so an error and a refusal both end here and no name
            // is read without a grant.
            if (checked && decide(object_of(g, i), 0) != 1) return fail("name_cred");
            sqlite3_bind_int64(name_, 1, object_of(g, i));
            if (sqlite3_step(name_) != SQLITE_ROW) return fail("name");
            char buf[64];
            const unsigned char* text = sqlite3_column_text(name_, 0);
            // The text belongs to the statement and is gone after the reset, so it is copied
            // first, cut to 63 characters if longer.
            std::snprintf(buf, sizeof buf, "%s",
                          text != nullptr ? reinterpret_cast<const char*>(text) : "");
            // The single step leaves the statement on its row, and a new object id cannot be bound
            // until it is reset.
            sqlite3_reset(name_);
        }
        if (!sq.exec("COMMIT")) return fail("commit");
        return true;
    }

    bool regenerate() override {
        const std::uint32_t salt = next_salt();
        // The order inside this transaction is fixed: the new policy entries must be in place
        // before the rebuild reads them, and the old ACL entries must be gone before it inserts.
        if (!sq.exec("BEGIN")) return fail("begin");
        sqlite3_bind_int(drop_policy_, 1, regen_policy);
        if (sqlite3_step(drop_policy_) != SQLITE_DONE) return fail("drop policy");
        sqlite3_reset(drop_policy_);
        for (int k = 0; k < regen_kinds; ++k) {
            for (const regen_entry& e : regen_policy_entries(salt)) {
                sqlite3_bind_int(add_policy_entry_, 1, regen_policy);
                sqlite3_bind_int(add_policy_entry_, 2, k);
                // Looks the principal up through two other statements, so the values already bound
                // here are not disturbed. These lookups are part of the timed work.
                sqlite3_bind_int64(add_policy_entry_, 3, principal_of(e));
                sqlite3_bind_int64(add_policy_entry_, 4, e.mask);
                if (sqlite3_step(add_policy_entry_) != SQLITE_DONE) return fail("policy entry");
                sqlite3_reset(add_policy_entry_);
            }
        }
        // Without this the old rows would survive next to the new ones, because a changed mask
        // makes a different key: 0x10 would remain beside 0x8010.
        sqlite3_bind_int(drop_eacls_, 1, regen_policy);
        if (sqlite3_step(drop_eacls_) != SQLITE_DONE) return fail("drop effective ACLs");
        sqlite3_reset(drop_eacls_);
        sqlite3_bind_int(rebuild_, 1, regen_policy);
        if (sqlite3_step(rebuild_) != SQLITE_DONE) return fail("rebuild");
        sqlite3_reset(rebuild_);
        if (!sq.exec("COMMIT")) return fail("commit");
        return true;
    }

private:
    // Ties the entries in policy_entries to the rows in eacls; build() stores the same number with
    // each of the 100 role maps.
    static constexpr int regen_policy = 3;
    // OWN objects are numbered from 1000000 and DEFAULT objects from 2000000, so the sets cannot
    // overlap.
    static sqlite3_int64 object_of(int g, int i) { return (g + 1) * 1000000LL + i; }

    // 1 when the caller with that many groups holds its bit on the object, 0
    // when not, -1 on failure.
    int decide(sqlite3_int64 obj, int groups) {
        const credutl_sid_t user = usid(caller_uid);
        const std::uint32_t mask = wanted(groups);
        sqlite3_bind_int64(check_, 1, obj);
        // The blob is the first length bytes of the SID structure. The same form is used wherever
        // a SID is stored, and the comparison in the query relies on that.
        sqlite3_bind_blob(check_, 2, &user, user.length, SQLITE_TRANSIENT);
        // The group count doubles as the key of the caller's rows, so it must be one of
        // group_counts.
        sqlite3_bind_int(check_, 3, groups);
        std::uint32_t acc = 0;
        int rc;
        while ((rc = sqlite3_step(check_)) == SQLITE_ROW)
            acc |= static_cast<std::uint32_t>(sqlite3_column_int64(check_, 0));
        // Done before rc is examined, so the statement can be used again after a failure as well.
        sqlite3_reset(check_);
        if (rc != SQLITE_DONE) return -1;
        // The whole mask has to be present. With 8 groups the rows give 0x1 | 0x100 | 0x2 | 0x200
        // = 0x303, which contains the wanted 0x200.
        return (acc & mask) == mask ? 1 : 0;
    }

    // The principal of an identity, made when missing.
    sqlite3_int64 principal(tbs_acl_id_kind_t kind, const void* bytes, int length) {
        // Insert, then select: when the identity already exists the insert does nothing and yields
        // no row id, so the id has to be read back in either case.
        sqlite3_bind_int(principal_, 1, kind);
        sqlite3_bind_blob(principal_, 2, bytes, length, SQLITE_TRANSIENT);
        if (sqlite3_step(principal_) != SQLITE_DONE) sq.err = "principal";
        sqlite3_reset(principal_);
        sqlite3_bind_int(principal_id_, 1, kind);
        sqlite3_bind_blob(principal_id_, 2, bytes, length, SQLITE_TRANSIENT);
        // Stays 0 when the lookup finds no row.
        sqlite3_int64 id = 0;
        if (sqlite3_step(principal_id_) == SQLITE_ROW) id = sqlite3_column_int64(principal_id_, 0);
        sqlite3_reset(principal_id_);
        return id;
    }
    sqlite3_int64 principal_of(const plain_entry& e) {
        // Everyone has no identity bytes. A zero length with a non-null pointer binds an empty
        // blob, while a null pointer would bind NULL, which the ident column does not allow.
        if (e.kind == TBS_ACL_ID_KIND_EVERYONE) return principal(e.kind, "", 0);
        return principal(e.kind, &e.sid, e.sid.length);
    }
    sqlite3_int64 principal_of(const regen_entry& e) {
        if (e.kind == TBS_ACL_ID_KIND_ROLE) {
            // A role is identified by the bytes of its name, just as build() does for the
            // bindings, so both resolve to the same dbid and the rebuild can join them.
            const std::string n = role_name(e.id);
            return principal(e.kind, n.data(), static_cast<int>(n.size()));
        }
        if (e.kind == TBS_ACL_ID_KIND_EVERYONE) return principal(e.kind, "", 0);
        const credutl_sid_t s = e.kind == TBS_ACL_ID_KIND_GROUP ? gsid(e.id) : usid(e.id);
        return principal(e.kind, &s, s.length);
    }

    void build() {
        // One transaction for the whole load avoids a commit per row.
        sq.exec("BEGIN");
        sqlite3_stmt* add_object = nullptr;
        sqlite3_stmt* add_entry = nullptr;
        sqlite3_stmt* add_caller = nullptr;
        sqlite3_stmt* add_eacl = nullptr;
        sqlite3_stmt* add_binding = nullptr;
        sq.prepare(&add_object, "INSERT INTO objects VALUES (?, 5, ?, ?, ?, '')");
        // The fixed 5 is the object kind, the same as the mtype given to the objects above; the
        // check query joins on it.
        sq.prepare(&add_entry, "INSERT OR IGNORE INTO eacl_entries VALUES (?, 5, ?, ?)");
        sq.prepare(&add_caller, "INSERT OR IGNORE INTO caller VALUES (?, ?, ?)");
        sq.prepare(&add_eacl, "INSERT INTO eacls VALUES (?, ?, ?)");
        sq.prepare(&add_binding, "INSERT INTO bindings VALUES (?, ?, ?)");
        // Effective ACLs 1 (own) and 2 (default) with the checks' entries.
        for (int eacl : {1, 2}) {
            for (const plain_entry& e : check_entries()) {
                sqlite3_bind_int(add_entry, 1, eacl);
                sqlite3_bind_int64(add_entry, 2, principal_of(e));
                sqlite3_bind_int64(add_entry, 3, e.mask);
                if (sqlite3_step(add_entry) != SQLITE_DONE) sq.err = "entry";
                sqlite3_reset(add_entry);
            }
        }
        // A single row, since the check query reads it as a scalar. It directs objects with eacl 0
        // to ACL 2.
        sq.exec("INSERT INTO settings VALUES (2)");
        const credutl_sid_t owner = usid(object_owner), grp = gsid(object_owner);
        for (int g = 0; g < GOVERNANCES; ++g) {
            for (int i = 0; i < objects_per_set; ++i) {
                sqlite3_bind_int64(add_object, 1, object_of(g, i));
                sqlite3_bind_int(add_object, 2, g == OWN ? 1 : 0);
                // SQLITE_STATIC makes SQLite use the variable in place. That holds here because
                // owner and grp outlive the loops; the temporaries elsewhere are bound as
                // TRANSIENT and copied.
                sqlite3_bind_blob(add_object, 3, &owner, owner.length, SQLITE_STATIC);
                sqlite3_bind_blob(add_object, 4, &grp, grp.length, SQLITE_STATIC);
                if (sqlite3_step(add_object) != SQLITE_DONE) sq.err = "object";
                sqlite3_reset(add_object);
            }
        }
        // Stores 2, 10 and 34 identities for the three callers, under the group count as cfg.
        for (int n : group_counts) {
            const caller c(n);
            auto add = [&](tbs_acl_id_kind_t kind, const credutl_sid_t& s) {
                sqlite3_bind_int(add_caller, 1, n);
                sqlite3_bind_int(add_caller, 2, kind);
                sqlite3_bind_blob(add_caller, 3, &s, s.length, SQLITE_TRANSIENT);
                if (sqlite3_step(add_caller) != SQLITE_DONE) sq.err = "caller";
                sqlite3_reset(add_caller);
            };
            add(TBS_ACL_ID_KIND_USER, c.whole.user_sid);
            add(TBS_ACL_ID_KIND_GROUP, c.whole.group_sid);
            for (const credutl_sid_t& s : c.groups) add(TBS_ACL_ID_KIND_GROUP, s);
        }
        // The regeneration's role maps and their bindings.
        for (int r = 0; r < regen_rolemaps; ++r) {
            // ACLs 100 to 199 belong to role maps 1000 to 1099, clear of the check ACLs 1 and 2.
            sqlite3_bind_int(add_eacl, 1, 100 + r);
            sqlite3_bind_int(add_eacl, 2, 1000 + r);
            sqlite3_bind_int(add_eacl, 3, regen_policy);
            if (sqlite3_step(add_eacl) != SQLITE_DONE) sq.err = "eacl";
            sqlite3_reset(add_eacl);
            for (int j = 0; j < regen_roles; ++j) {
                const std::string n = role_name(j);
                const credutl_sid_t u = usid(bound_uid(r, j));
                sqlite3_bind_int(add_binding, 1, 1000 + r);
                sqlite3_bind_int64(
                    add_binding, 2,
                    principal(TBS_ACL_ID_KIND_ROLE, n.data(), static_cast<int>(n.size())));
                sqlite3_bind_int64(add_binding, 3, principal(TBS_ACL_ID_KIND_USER, &u, u.length));
                if (sqlite3_step(add_binding) != SQLITE_DONE) sq.err = "binding";
                sqlite3_reset(add_binding);
            }
        }
        sq.exec("COMMIT");
        // Run once the objects, callers and bindings are loaded, so the query planner has real row
        // counts for ordering the joins.
        sq.exec("ANALYZE");
        // regenerate() leaves its message in err, which the constructor overwrites with sq.err
        // afterwards, so the message is carried over here.
        if (sq.err.empty() && !regenerate()) sq.err = err;
    }

    db_bench::sqlite_db sq;
    sqlite3_stmt* principal_ = nullptr;
    sqlite3_stmt* principal_id_ = nullptr;
    sqlite3_stmt* check_ = nullptr;
    sqlite3_stmt* name_ = nullptr;
    sqlite3_stmt* drop_policy_ = nullptr;
    sqlite3_stmt* add_policy_entry_ = nullptr;
    sqlite3_stmt* drop_eacls_ = nullptr;
    sqlite3_stmt* rebuild_ = nullptr;
};

// ---- Runs ----------------------------------------------------------------------------------

db_bench::peer_set<peer, qibdb_peer, sqlite_peer>& peers() {
    static db_bench::peer_set<peer, qibdb_peer, sqlite_peer> p;
    return p;
}

// Operations per second by peer and test ("<governance>_<n>groups" or "regenerate").
std::map<std::string, std::map<std::string, double>>& results() {
    // Kept apart from the peers, so the rates are still there when the peers are cleared before
    // the table is printed.
    static std::map<std::string, std::map<std::string, double>> r;
    return r;
}

// Used both to register a run and to look its rate up for the table, so the two cannot drift
// apart.
std::string check_name(int g, int groups) {
    return std::string(governance_name[g]) + "_" + std::to_string(groups) + "groups";
}

// The slash separates group and test, as in the other run names. The numbers are plain text and
// have to be edited when the regen constants change.
constexpr const char* regen_name = "regenerate/45kinds_20entries_100rolemaps";

std::string name_name(int g, bool checked) {
    return std::string(governance_name[g]) + (checked ? "_name_cred" : "_name");
}

void BM_Check(benchmark::State& state, std::string who, int g, int groups) {
    peer* p = peers().get(who);
    // One pass untimed, so that both peers start with their pages cached.
    if (p->err.empty()) p->check(static_cast<governance>(g), groups);
    // One run counts as 1000 operations, so the rate is per object and not per pass.
    db_bench::measure(state, p, "ops_per_s", objects_per_set,
                      [&](peer* q) { return q->check(static_cast<governance>(g), groups); });
}

void BM_Name(benchmark::State& state, std::string who, int g, bool checked) {
    peer* p = peers().get(who);
    if (p->err.empty()) p->name(static_cast<governance>(g), checked);
    db_bench::measure(state, p, "ops_per_s", objects_per_set,
                      [&](peer* q) { return q->name(static_cast<governance>(g), checked); });
}

void BM_Regenerate(benchmark::State& state, std::string who) {
    // Counts one operation per run, a full rebuild of the 100 ACLs. No untimed pass is needed
    // here, as building a peer already performs one regeneration.
    db_bench::measure(state, peers().get(who), "ops_per_s", 1,
                      [](peer* q) { return q->regenerate(); });
}

class table_reporter : public db_bench::rate_reporter {
public:
    table_reporter() : rate_reporter("ops_per_s") {}

protected:
    void record(const std::string& who, const std::string& group, const std::string& what,
                double rate) override {
        // Rebuilds the key that print_table() looks up, for example "check/own_rolemap_8groups". A
        // later rate for the same key replaces the earlier one.
        results()[who][group + "/" + what] = rate;
    }
};

void print_table() {
    auto& r = results();
    std::vector<std::string> names;
    // The names are produced in the order of registration, which sets the order of the table's
    // lines.
    for (int g = 0; g < GOVERNANCES; ++g)
        for (int n : group_counts) names.push_back("check/" + check_name(g, n));
    for (int g = 0; g < GOVERNANCES; ++g)
        for (bool checked : {false, true}) names.push_back("name/" + name_name(g, checked));
    names.push_back(regen_name);
    db_bench::print_table(
        db_bench::text(
            "Permission checks and name lookups per second over %d objects (every probe runs) and "
            "effective-ACL rebuilds per second (%d role maps, %d entries each rebuild); ratio: "
            "object "
            "database / SQLite",
            objects_per_set, regen_rolemaps, regen_entries_per_rebuild * regen_rolemaps),
        {.first = "test", .first_width = 36, .precision = 1}, static_cast<int>(names.size()),
        [&](int k) { return names[static_cast<std::size_t>(k)]; },
        [&](const char* who, int k) {
            const std::string& n = names[static_cast<std::size_t>(k)];
            // A run that was filtered out has no rate and is shown as 0. Testing with count()
            // first keeps the lookup from adding empty entries to the map.
            return r.count(who) && r[who].count(n) ? r[who][n] : 0.0;
        });
}

void register_all() {
    const int checks = db_bench::env_iterations("SEC_ITERATIONS", 3);
    const int regens = db_bench::env_iterations("SEC_REGEN_ITERATIONS", 2);
    // These names select the peer and are also the first key in results(), so they must match what
    // peers().get() accepts.
    for (const char* who : {"qibdb", "sqlite"}) {
        for (int g = 0; g < GOVERNANCES; ++g)
            for (int n : group_counts)
                db_bench::add_run(std::string("BM_") + who + "/check/" + check_name(g, n), checks,
                                  BM_Check, std::string(who), g, n);
        for (int g = 0; g < GOVERNANCES; ++g)
            for (bool checked : {false, true})
                db_bench::add_run(std::string("BM_") + who + "/name/" + name_name(g, checked),
                                  checks, BM_Name, std::string(who), g, checked);
        db_bench::add_run(std::string("BM_") + who + "/" + regen_name, regens, BM_Regenerate,
                          std::string(who));
    }
}

}  // namespace

int main(int argc, char** argv) {
    return db_bench::run_main<table_reporter>(argc, argv, register_all, [] {
        // The peers are released before the table is printed; it needs the recorded rates and no
        // open database.
        peers().clear();
        print_table();
    });
}
