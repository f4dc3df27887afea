// Container records.
//
// Record (both schemas, 24 bytes): dbid @0 (unique key), 4 bytes of
// padding, pathname string id @8 (key, one record per pathname), reference
// count @16 (signed, never below 0).
#include "objects/container/container.h"

#include "base/core/engine_call.h"
#include "base/core/err.h"
#include "objects/obj/obj.h"

#include <string_view>

// Keeps reference-counted records of container pathnames, and tests whether a pathname stays below
// the pools. A new record starts at count 0 and its users add their references; dropping the last
// one deletes the record and then releases its string. The record holds only a string id, so
// storing, renaming and deleting must each keep the string store in step with it.
bool db__container_pname_is_pool_relative(const char* pname) {
    if (pname == nullptr) return false;
    const std::string_view p(pname);
    if (p.empty() || p.front() == '/') return false;
    std::size_t start = 0;
    // The bound is inclusive so that an empty last component gets its round: "a/" reaches start 2
    // with size 2. In "a/../b" the second component runs from 2 to 4 and is "..", which fails the
    // test; "a..b" is a single component and passes.
    while (start <= p.size()) {
        std::size_t end = p.find('/', start);
        if (end == std::string_view::npos) end = p.size();
        if (p.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

template <class S>
tbs_dbid_t db__container_store_container(db_handle* h, const char* pname) {
    const tbs_dbid_t dbid = db__misc_gen_dbid<S>(h);
    typename S::container::record rec{};
    rec.dbid = dbid;
    rec.path = db__str_store_ascii_str<S>(h, pname);
    rec.refcount = 0;
    db::eng(h).fillnew(S::container::rec, &rec);
    return dbid;
}

template <class S>
db_strid_t db__container_get_pname(db_handle* h, tbs_dbid_t container) {
    db::eng e(h);
    e.find_dbid(S::container::dbid, container);
    db_strid_t path = 0;
    e.crread(S::container::path, &path);
    return path;
}

template <class S>
void db__container_update_pname(db_handle* h, tbs_dbid_t container, const char* pname) {
    // The new string first: a pathname that is both old and new keeps its
    // string alive through the release of the old one.
    const db_strid_t path = db__str_store_ascii_str<S>(h, pname);
    db::eng e(h);
    e.find_dbid(S::container::dbid, container);
    db_strid_t old = 0;
    e.crread(S::container::path, &old);
    db__str_delete_str<S>(h, old);
    // Found again because the string calls work through the same handle and may move the current
    // record, which recread and recwrite act on.
    e.find_dbid(S::container::dbid, container);
    typename S::container::record rec{};
    e.recread(&rec);
    rec.path = path;
    e.recwrite(&rec);
}

template <class S>
tbs_dbid_t db__container_lookup_container(db_handle* h, const char* pname) {
    db_strid_t path = db__str_find_ascii_str<S>(h, pname);
    // Without a stored string no container can have the pathname. A string that exists but has no
    // container gives 0 at the key search below.
    if (path == 0) return 0;
    db::eng e(h);
    if (!e.keyfind(S::container::path, &path)) return 0;
    tbs_dbid_t dbid = 0;
    e.crread(S::container::dbid, &dbid);
    return dbid;
}

template <class S>
void db__container_add_ref(db_handle* h, tbs_dbid_t container) {
    db::eng e(h);
    db::rewrite_field<std::int32_t>(e, S::container::dbid, container, S::container::refcount,
                                    [](std::int32_t n) { return n + 1; });
}

template <class S>
void db__container_drop_ref(db_handle* h, tbs_dbid_t container) {
    db::eng e(h);
    e.find_dbid(S::container::dbid, container);
    std::int32_t count = 0;
    e.crread(S::container::refcount, &count);
    // Checked before anything is written: a stored 2 becomes 1 and is written back, 1 becomes 0
    // and goes on to the deletion, and 0 becomes -1 and stops here.
    if (--count < 0) DB_INTERNAL_ERROR();
    if (count > 0) {
        e.crwrite(S::container::refcount, &count);
        return;
    }
    e.find_dbid(S::container::dbid, container);
    db_strid_t path = 0;
    // The id must be read before disdel, since the string is released only afterwards.
    e.crread(S::container::path, &path);
    e.disdel();
    db__str_delete_str<S>(h, path);
}

DB_DEFINE_BUILDS(tbs_dbid_t, db__container_store_container, (db_handle * h, const char* pname),
                 (h, pname))
DB_DEFINE_BUILDS(db_strid_t, db__container_get_pname, (db_handle * h, tbs_dbid_t container),
                 (h, container))
DB_DEFINE_BUILDS(void, db__container_update_pname,
                 (db_handle * h, tbs_dbid_t container, const char* pname), (h, container, pname))
DB_DEFINE_BUILDS(tbs_dbid_t, db__container_lookup_container, (db_handle * h, const char* pname),
                 (h, pname))
DB_DEFINE_BUILDS(void, db__container_add_ref, (db_handle * h, tbs_dbid_t container), (h, container))
DB_DEFINE_BUILDS(void, db__container_drop_ref, (db_handle * h, tbs_dbid_t container),
                 (h, container))
