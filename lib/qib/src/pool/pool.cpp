// Pools and container names: the pool getters in the read frame, the hash
// directories and leaves of containers, the recognition and splitting of
// source container names.
#include "qib/pool.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/query_frame.h"
#include "db/db_admin.h"
#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "ks/ks_msgs.h"
#include "ks/wildcard.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/ob.h"
#include "qib/obj.h"
#include "qib/type.h"
#include "qib/utl.h"
#include "tbs/log.h"
#include "tbs/status.h"
#include "utl/utl_internal.h"
#include "pool/pool_internal.h"

namespace {

constexpr const char* subsys = "qib/pool";
constexpr const char* source = "lib/qib/pool";
constexpr qib_mtype_t pool_mtype = 12;


// Binds the shared query frame to this file's subsystem and source names, so that the getters
// below give only the handle and the query's name.
class frame : public qib_query::frame {
public:
    frame(qibinfo* qibh, const char* query) : qib_query::frame(qibh, subsys, query, source) {}
};

using pool_int::copy_out;
using pool_int::join;
using pool_int::too_small;
using pool_int::unexpected;

tbs_status_t bad_args(const char* query, int line) {
    return qib_query::bad_args(subsys, query, __FILE__, line, TBS_ST_EINVAL);
}

// Gives a path relative to the pool's directory, such as "1a/7/leaf". A null leaf leaves the path
// ending in a slash.
std::string in_pool(const tbs_oid_t* oid, const char* leaf) {
    char l1[3], l2[3];
    pool_hash_dirs(oid, l1, l2);
    return std::string(l1) + "/" + l2 + "/" + (leaf != nullptr ? leaf : "");
}

bool given(const char* s) {
    return s != nullptr && *s != '\0';
}

// One per process, shared by its threads.
std::atomic<int> tmp_counter{0};

}  // namespace

namespace pool_int {

// The argument check of the read frame, made only while traced.
tbs_status_t check_pool(qibinfo* qibh, tbs_dbid_t pool, const char* query, int line) {
    if (!qib_query::tracing(subsys, 1)) return TBS_STATUS_OK;
    if (pool == 0) return qib_query::bad_args(subsys, query, __FILE__, line, TBS_ST_ERROR);
    qib_mtype_t m = 0;
    // Only a type that was read and differs from 12 is refused. When the type lookup itself fails
    // the check passes, and the query that follows has to report the trouble.
    if (map_obj_get_mtype(qibh, pool, &m) == TBS_STATUS_OK && m != pool_mtype)
        return qib_query::not_supported(subsys, query, m, __FILE__, line);
    return TBS_STATUS_OK;
}

// The pool's directory name built inside an open frame.
tbs_status_t pool_dir(qibinfo* qibh, tbs_dbid_t pool, int relative, std::string* out) {
    char name[POOL_LEAF_MAX + 1];
    tbs_status_t st = map_obj_get_name(qibh, pool, sizeof name, name);
    if (st != TBS_STATUS_OK) return st;
    std::int32_t kind = 0;
    if ((st = map_pool_get_poolkind(qibh, pool, &kind)) != TBS_STATUS_OK) return st;
    char path[POOL_PNAME_MAX];
    if ((st = map_get_pool_pname(qibh, kind, name, relative, sizeof path, path)) != TBS_STATUS_OK)
        return st;
    *out = path;
    return TBS_STATUS_OK;
}

}  // namespace pool_int

using pool_int::check_pool;
using pool_int::pool_dir;

// Both directory names come from one 32-bit hash of the oid, the second from the bits above the
// lowest six. They are hex without padding, so 5 gives "5" and not "05". The three-byte buffers
// hold two digits and the terminator, which limits POOL_HASH_DIRS to 256. Changing this formula
// would change the path worked out for an existing oid.
void pool_hash_dirs(const tbs_oid_t* oid, char level1[3], char level2[3]) {
    const std::uint32_t h = tbs_oid_to_hash32(oid);
    std::snprintf(level1, 3, "%x", static_cast<unsigned>(h % POOL_HASH_DIRS));
    std::snprintf(level2, 3, "%x", static_cast<unsigned>((h >> 6) % POOL_HASH_DIRS));
}

// Opens no frame of its own; the value comes straight from map_pool_get_poolkind. The result is
// set to 0 before the pool is checked, so a refused pool leaves 0 behind.
tbs_status_t pool_get_poolkind(qibinfo* qibh, tbs_dbid_t pool, std::int32_t* kind) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (kind == nullptr) return bad_args("pool_get_poolkind", __LINE__);
    *kind = 0;
    if ((st = check_pool(qibh, pool, "pool_get_poolkind", __LINE__)) != TBS_STATUS_OK) return st;
    return map_pool_get_poolkind(qibh, pool, kind);
}

// Reads the record into a local copy inside a frame and hands it over only once its text lies in
// the area the caller asked for. With STG_AREA_HEAP the database's own text is passed on as it is,
// and pool_free_info is its counterpart.
tbs_status_t pool_get_info(qibinfo* qibh, tbs_dbid_t pool, stg_area area, qib_pool_info_t* info) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    qib_query::called(subsys, "pool_get_info");
    if (info == nullptr) return bad_args("pool_get_info", __LINE__);
    *info = qib_pool_info_t{};
    if ((st = check_pool(qibh, pool, "pool_get_info", __LINE__)) != TBS_STATUS_OK) return st;
    frame f(qibh, "pool_get_info");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    qib_pool_info_t got{};
    const int r = db_pool_get_info(f.dbh(), pool, &got);
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    if (area != STG_AREA_HEAP && got.text != nullptr) {
        char* copy = stg_area_strdup(area, got.text);
        // The text has been copied by now, so the database's one is released before the copy is
        // tested; that way it is freed whether or not the copy succeeded.
        db_pool_free_info(f.dbh(), &got);
        if (copy == nullptr) return f.fail(TBS_ST_ENOMEM, __LINE__);
        got.text = copy;
    }
    *info = got;
    return f.end(__LINE__);
}

// Needs a database handle because the release goes through db_pool_free_info, the same call that
// pool_get_info uses for text it has replaced.
tbs_status_t pool_free_info(qibinfo* qibh, qib_pool_info_t* info) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (info == nullptr) return bad_args("pool_free_info", __LINE__);
    db_handle* dbh = nullptr;
    if ((st = map_get_dbh(qibh, 1, 0, &dbh)) != TBS_STATUS_OK) return st;
    const int r = db_pool_free_info(dbh, info);
    return r == DB_OK ? TBS_STATUS_OK : map_db_report_error(qibh, r);
}

// Resolves a pool name to its id inside a frame. With check_obsolete set, an obsolete pool is
// reported by name and refused; without it, the id is returned with no look at that state.
tbs_status_t pool_lookup(qibinfo* qibh, const char* name, int check_obsolete, tbs_dbid_t* pool) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    qib_query::called(subsys, "pool_lookup");
    if (name == nullptr || pool == nullptr) return bad_args("pool_lookup", __LINE__);
    *pool = 0;
    frame f(qibh, "pool_lookup");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    st = map_obj_resolve_name(qibh, pool_mtype, name, pool);
    // An unknown name is an ordinary answer, so the frame is ended normally instead of failed. An
    // error from ending it takes precedence over TBS_ST_NOT_FOUND.
    if (st == TBS_ST_NOT_FOUND) {
        const tbs_status_t end = f.end(__LINE__);
        return end != TBS_STATUS_OK ? end : TBS_ST_NOT_FOUND;
    }
    if (st != TBS_STATUS_OK) return f.fail(st, __LINE__);
    if (check_obsolete != 0) {
        int obsolete = 0;
        if ((st = obj_get_obsolete(qibh, *pool, &obsolete)) != TBS_STATUS_OK)
            return f.fail(st, __LINE__);
        if (obsolete != 0) {
            f.abort();
            imsg_print(IMSG_ERROR, &_pool_qib_msg_table, POOL_MSG_OBSOLETE, name);
            return TBS_ST_ERROR;
        }
    }
    return f.end(__LINE__);
}

// Puts the pool's relative directory in front of rel_path. The output is emptied before the first
// check, so an early failure leaves an empty string. Messages name the query pool_get_pname.
tbs_status_t pool_get_container_pname(qibinfo* qibh, tbs_dbid_t pool, const char* rel_path,
                                      int size, char* buf) {
    if (buf != nullptr && size > 0) buf[0] = '\0';
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    qib_query::called(subsys, "pool_get_pname");
    if (rel_path == nullptr) return bad_args("pool_get_pname", __LINE__);
    if ((st = check_pool(qibh, pool, "pool_get_pname", __LINE__)) != TBS_STATUS_OK) return st;
    frame f(qibh, "pool_get_pname");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    std::string dir;
    if ((st = pool_dir(qibh, pool, 1, &dir)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    // The frame is closed before the name is put together, since joining and copying need nothing
    // more from the database.
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    return copy_out(join(dir, rel_path), size, buf);
}

// Returns the hashed path inside the pool, for example "1a/7/tmp_5.1", without the pool's own
// directory. Only with make_dirs set are qibh and pool used, and the two hash directories are then
// created first, so a container can be made at that path straight away.
tbs_status_t pool_gen_pname_in_pool(qibinfo* qibh, tbs_dbid_t pool, const tbs_oid_t* oid,
                                    const char* leaf, int make_dirs, int size, char* buf) {
    if (buf != nullptr && size > 0) buf[0] = '\0';
    if (oid == nullptr || leaf == nullptr) return bad_args("pool_gen_pname_in_pool", __LINE__);
    if (make_dirs != 0) {
        tbs_status_t st = map_check_qibh(qibh);
        if (st != TBS_STATUS_OK) return st;
        const char* stg = nullptr;
        if ((st = map_get_stg_pname(qibh, &stg)) != TBS_STATUS_OK) return st;
        char rel[POOL_PNAME_MAX];
        if ((st = pool_get_pname(qibh, pool, 1, sizeof rel, rel)) != TBS_STATUS_OK) return st;
        char full[POOL_PNAME_MAX];
        if ((st = pool_get_pname(qibh, pool, 0, sizeof full, full)) != TBS_STATUS_OK) return st;
        std::string at_stg = join(stg, rel);
        std::string shown = full;
        char l1[3], l2[3];
        pool_hash_dirs(oid, l1, l2);
        // The first level must exist before the second, which lies inside it. Two spellings of the
        // directory grow side by side: at_stg starts from the storage root and shown from the
        // pool's full name, and ob_stg_mkdir takes both.
        for (const char* level : {l1, l2}) {
            at_stg = join(at_stg, level);
            shown = join(shown, level);
            if (at_stg.size() >= POOL_PNAME_MAX) return too_small(__LINE__);
            if ((st = ob_stg_mkdir(qibh, shown.c_str(), at_stg.c_str(), 1)) != TBS_STATUS_OK)
                return st;
        }
    }
    return copy_out(in_pool(oid, leaf), size, buf);
}

// Joins prefix, oid digits and suffix without adding separators, so a caller that wants "12-"
// before the digits passes the dash itself. A null prefix or suffix counts as empty.
tbs_status_t pool_gen_perm_container_leafname(const char* prefix, const tbs_oid_t* oid,
                                              const char* suffix, int size, char* buf) {
    if (buf != nullptr && size > 0) buf[0] = '\0';
    if (oid == nullptr) return bad_args("pool_gen_perm_container_leafname", __LINE__);
    char dense[64];
    tbs_oid_to_dstr(oid, dense);
    return copy_out(std::string(prefix != nullptr ? prefix : "") + dense +
                        (suffix != nullptr ? suffix : ""),
                    size, buf);
}

// Hashes the version's oid, so the path can be worked out again from version and suffix alone. The
// leaf is the oid's digits, followed by a dot and the suffix when that is neither null nor empty.
tbs_status_t pool_gen_cltxt_container_pname(qibinfo*, tbs_dbid_t, const tbs_oid_t* version,
                                            const char* suffix, int size, char* buf) {
    if (buf != nullptr && size > 0) buf[0] = '\0';
    if (version == nullptr) return bad_args("pool_gen_cltxt_container_pname", __LINE__);
    char dense[64];
    tbs_oid_to_dstr(version, dense);
    std::string leaf = dense;
    if (given(suffix)) leaf += std::string(".") + suffix;
    if (leaf.size() > POOL_LEAF_MAX) return too_small(__LINE__);
    return copy_out(in_pool(version, leaf.c_str()), size, buf);
}

tbs_status_t pool_get_related_source_container_dir(qibinfo*, tbs_dbid_t, const tbs_oid_t* oid,
                                                   int size, char* buf) {
    if (buf != nullptr && size > 0) buf[0] = '\0';
    if (oid == nullptr) return bad_args("pool_get_related_source_container_dir", __LINE__);
    // The leaf "junk" is there only to be cut off again: "1a/7/junk" becomes "1a/7". No such file
    // is created or looked for.
    std::string path = in_pool(oid, "junk");
    const std::size_t slash = path.rfind('/');
    path = slash == std::string::npos ? "." : path.substr(0, slash);
    return copy_out(path, size, buf);
}

// Splits a leaf of the form id-digits or id-digits-tag. With "12-", 32 digits and "-ab3", d1 is 2
// and d2 is 35, which gives id "12", the digits from position 3 to 34, and tag "ab3". Outputs are
// filled in step by step, so they count only when the status is TBS_STATUS_OK.
tbs_status_t pool_crack_source_cont_pname(qibinfo* qibh, const char* path, int mgr_size,
                                          char* mgr, tbs_oid_t* oid, int tag_size, char* tag) {
    if (path == nullptr || oid == nullptr) return bad_args("pool_crack_source_cont_pname", __LINE__);
    char dir[POOL_PNAME_MAX], leaf[POOL_LEAF_MAX + 1];
    if (fileutl_strip_leaf(path, sizeof dir, dir, sizeof leaf, leaf) != 0) return unexpected(__LINE__);
    const std::string l = leaf;
    const std::size_t d1 = l.find('-');
    if (d1 == std::string::npos) return unexpected(__LINE__);
    const std::size_t d2 = l.find('-', d1 + 1);
    const std::string id = l.substr(0, d1);
    const std::string dense = l.substr(d1 + 1, d2 == std::string::npos ? std::string::npos
                                                                         : d2 - d1 - 1);
    tbs_status_t st = utl_mgrid_to_mgr(qibh, id.c_str(), 0, 0,
                                       mgr_size > 0 ? static_cast<std::size_t>(mgr_size) : 0, mgr);
    if (st != TBS_STATUS_OK) {
        imsg_print(IMSG_OK, &_pool_qib_msg_table, POOL_MSG_NO_MANAGER);
        return st;
    }
    // The length is checked before converting, so that a leaf with too few or too many digits is
    // refused.
    if (dense.size() != 32 || tbs_dstr_to_oid(dense.c_str(), oid) != TBS_STATUS_OK)
        return unexpected(__LINE__);
    // A caller that gives no tag buffer accepts names with or without a tag. One that gives a
    // buffer requires the second dash, and a tag that does not fit with its terminator is an
    // error, not cut short.
    if (tag != nullptr && tag_size > 0) {
        if (d2 == std::string::npos) return unexpected(__LINE__);
        const std::string t = l.substr(d2 + 1);
        if (t.size() + 1 > static_cast<std::size_t>(tag_size)) return unexpected(__LINE__);
        std::memcpy(tag, t.c_str(), t.size() + 1);
    }
    return TBS_STATUS_OK;
}

// Judges the name alone and does not look at the file. A name that matches nothing still returns
// TBS_STATUS_OK, with both flags 0.
tbs_status_t pool_check_source_container_pname(const char* path, int* is_source,
                                               int* is_permanent) {
    if (path == nullptr || is_source == nullptr || is_permanent == nullptr)
        return bad_args("pool_check_source_container_pname", __LINE__);
    *is_source = *is_permanent = 0;
    // Compiled once per process, whichever thread comes first.
    struct patterns {
        char tmp_pat[64], perm_pat[128];
        bool ok;
        patterns() {
            ok = wild_compile_pattern(".../tmp_*", sizeof tmp_pat, tmp_pat, nullptr) >= 0 &&
                 wild_compile_pattern(".../?*-????????????????????????????????*-??*",
                                      sizeof perm_pat, perm_pat, nullptr) >= 0;
        }
    };
    // A function-local static is initialised once even when several threads arrive together. A
    // failed compilation is remembered in ok, so each later call fails as well.
    static const patterns compiled;
    if (!compiled.ok) return unexpected(__LINE__);
    const char* tmp_pat = compiled.tmp_pat;
    const char* perm_pat = compiled.perm_pat;
    // The temporary form is tested first and returns at once, so such a name counts as source but
    // not as permanent, even if it would match the other pattern too.
    if (wild_match(tmp_pat, path, 1) != 0) {
        *is_source = 1;
        return TBS_STATUS_OK;
    }
    if (wild_match(perm_pat, path, 1) != 0 || std::strcmp(path, POOL_BOGUS_RELOCATE_NAME) == 0) {
        *is_source = *is_permanent = 1;
    }
    return TBS_STATUS_OK;
}

// Gives "tmp_", the process id, a dot and the counter; in process 812 the first name is
// "tmp_812.1". Numbers come round again after the wrap, so the name alone does not prove that no
// such file exists.
tbs_status_t pool_gen_tmp_container_leafname(int size, char* buf) {
    // Increased by one, back to 0 when it would reach the wrap; each caller
    // gets a number of its own.
    int n = tmp_counter.load(std::memory_order_relaxed), next;
    // When another thread has changed the counter, the failed exchange loads the new value into n
    // and next is worked out afresh. Relaxed order is enough because no other data depends on the
    // counter.
    do {
        next = n + 1 >= POOL_TMP_COUNTER_WRAP ? 0 : n + 1;
    } while (!tmp_counter.compare_exchange_weak(n, next, std::memory_order_relaxed));
    return copy_out("tmp_" + std::to_string(::getpid()) + "." + std::to_string(next), size, buf);
}
