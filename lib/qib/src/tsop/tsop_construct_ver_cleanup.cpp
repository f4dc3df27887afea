// Cleartext construction, last step: the filled temporary container made
// permanent under its final name, or deleted.
//
// The record may come from a client (the repository program's clean-up
// procedure), so before anything is renamed or deleted it must describe a
// construction this qib could have prepared: the pool is the cleartext
// pool of the version's element, the version is one of this qib that the
// caller may read, the final leaf is the version's cleartext name (with a
// text-mode suffix or none), and the temporary leaf is a temporary name in
// the same two hash directories.  Anything else is 1072 and touches nothing.
#include <cctype>
#include <cstring>
#include <string>

#include "qib/elem.h"
#include "qib/map_cache.h"
#include "qib/obj.h"
#include "qib/pool.h"
#include "qib/tsop.h"
#include "tbs/status.h"
#include "tbs/text_mode_words.h"
#include "tsop/tsop_internal.h"
#include "qib/pool.h"

using namespace tsop_internal;

namespace {

constexpr const char* op = "tsop_construct_ver_cleanup";
constexpr int cltxt_pool_kind = 3;

bool given(const char* s) {
    return s != nullptr && s[0] != '\0';
}

bool is_version(qib_mtype_t m) {
    return m == 8 || m == 3 || m == 6;
}

// One or more decimal digits from *p on; *p moves past them.
bool digits(const char** p) {
    const char* s = *p;
    while (std::isdigit(static_cast<unsigned char>(**p)) != 0) ++*p;
    return *p != s;
}

// "tmp_<n>.<n>" or "tmp_<n>.<n>.<n>".
bool tmp_leaf_ok(const char* leaf) {
    if (std::strncmp(leaf, "tmp_", 4) != 0) return false;
    const char* p = leaf + 4;
    if (!digits(&p) || *p++ != '.' || !digits(&p)) return false;
    if (*p == '.') {
        ++p;
        if (!digits(&p)) return false;
    }
    return *p == '\0';
}

// The checks of the record; 0 when it is one this qib could have made.
tbs_status_t check_record(qibinfo* qibh, tbs_dbid_t pool, const tbs_oid_t* ver_oid, const char* tmp,
                          const char* final_name) {
    const auto refused = [](int line) { return bad_args(op, __FILE__, line, TBS_ST_EINVAL); };
    if (qibh == nullptr || ver_oid == nullptr) return refused(__LINE__);
    tbs_dbid_t ver = 0, elem = 0, elem_pool = 0;
    qib_mtype_t mtype = 0;
    if (map_obj_oid_to_dbid(qibh, ver_oid, &ver) != TBS_STATUS_OK || ver == 0 ||
        map_obj_get_mtype(qibh, ver, &mtype) != TBS_STATUS_OK || !is_version(mtype) ||
        map_ver_get_elem(qibh, ver, &elem) != TBS_STATUS_OK ||
        elem_get_pool(qibh, elem, cltxt_pool_kind, &elem_pool) != TBS_STATUS_OK ||
        elem_pool != pool)
        return refused(__LINE__);
    int readable = 0;
    if (obj_is_readable(qibh, ver, mtype, &readable) != TBS_STATUS_OK || readable == 0)
        return refused(__LINE__);
    char base[TSOP_PNAME_SIZE] = "";
    if (pool_gen_cltxt_container_pname(qibh, pool, ver_oid, nullptr, sizeof base, base) !=
        TBS_STATUS_OK)
        return refused(__LINE__);
    const std::size_t base_len = std::strlen(base);
    if (given(final_name)) {
        if (std::strncmp(final_name, base, base_len) != 0) return refused(__LINE__);
        const char* rest = final_name + base_len;
        tbs_text_mode_t mode = 0;
        if (rest[0] != '\0' &&
            (rest[0] != '.' || tbs_str_to_text_mode(rest + 1, &mode) != TBS_STATUS_OK))
            return refused(__LINE__);
    }
    if (given(tmp)) {
        // The two hash directories of the cleartext name, then the leaf.
        const char* slash = std::strrchr(base, '/');
        if (slash == nullptr) return refused(__LINE__);
        const std::size_t dir_len = static_cast<std::size_t>(slash - base) + 1;
        if (std::strncmp(tmp, base, dir_len) != 0 || !tmp_leaf_ok(tmp + dir_len))
            return refused(__LINE__);
    }
    return TBS_STATUS_OK;
}

void delete_tmp(qibinfo* qibh, tbs_dbid_t pool, const char* tmp) {
    if (given(tmp)) (void)pool_delete_container(qibh, pool, tmp);
}

}  // namespace

tbs_status_t tsop_construct_ver_cleanup(qibinfo* qibh, tbs_dbid_t cltxt_pool,
                                        const tbs_oid_t* ver_oid, const char* tmp_pname,
                                        const char* final_name) {
    called(op);
    if (!given(tmp_pname) && !given(final_name)) {
        // Nothing to rename or delete.
        return in_trans(qibh, op, __FILE__, __LINE__) ? TBS_ST_ERROR : TBS_STATUS_OK;
    }
    tbs_status_t st = check_record(qibh, cltxt_pool, ver_oid, tmp_pname, final_name);
    if (st != TBS_STATUS_OK) return st;
    if (in_trans(qibh, op, __FILE__, __LINE__)) {
        delete_tmp(qibh, cltxt_pool, tmp_pname);
        return TBS_ST_ERROR;
    }
    if (!given(final_name)) {
        delete_tmp(qibh, cltxt_pool, tmp_pname);
        return TBS_STATUS_OK;
    }
    if (!given(tmp_pname)) return TBS_STATUS_OK;
    st = pool_make_cltxt_container_permanent(qibh, cltxt_pool, ver_oid, tmp_pname, final_name);
    if (st == TBS_STATUS_OK) return TBS_STATUS_OK;
    // Another construction of the same cleartext finished first.
    if (st == TBS_ST_EEXIST) st = TBS_STATUS_OK;
    delete_tmp(qibh, cltxt_pool, tmp_pname);
    return st;
}
