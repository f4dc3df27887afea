// Element snapshots: built in one read transaction into an area of their
// own, looked up by dbid, compared for a change of storage; and the test
// for large versions over a snapshot of the whole version tree.
#include "qib/elem_info.h"

#include <cstring>
#include <unordered_map>
#include <vector>

#include "common/info_frame.h"
#include "db/db_obj.h"
#include "qib/branch.h"
#include "qib/elem.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/map_perm.h"
#include "qib/ob.h"
#include "qib/obj.h"
#include "qib/ver.h"
#include "tbs/status.h"

// The look-ups of a snapshot: branches and versions share the dbid table.
struct elem_info_tables {
    // Values are untyped, so a reader has to know which kind of record a dbid stands for. The
    // builder also uses presence here as its "already added" mark.
    std::unordered_map<tbs_dbid_t, void*> dbids;
    // Holds branches alone, so that linking a version to its branch can never pick up a version
    // record.
    std::unordered_map<tbs_dbid_t, elem_info_branch_t*> branches;
    // Containers are kept apart from the shared table and are found only through
    // elem_info_get_cont.
    std::unordered_map<tbs_dbid_t, elem_info_cont_t*> conts;
};

namespace {

constexpr const char* source = "lib/qib/src/elem/elem_info.cpp";
constexpr int pname_size = 1024;

// Appends a pointer to a growable array of the snapshot's area.
template <class T>
tbs_status_t append(stg_area area, T*** list, int* count, T* item) {
    // The array is made on first use, which relies on the zeroed list pointers that new_record
    // leaves.
    if (*list == nullptr) {
        *list = static_cast<T**>(stg_array_create(area, sizeof(T*), 1));
        if (*list == nullptr) return TBS_ST_ENOMEM;
    }
    // The store works on a copy of the pointer and may change it, so it is written back only after
    // success. The count follows last and never covers a slot that was not stored.
    void* elems = *list;
    if (stg_array_store(&elems, static_cast<std::uint32_t>(*count), &item) != 0)
        return TBS_ST_ENOMEM;
    *list = static_cast<T**>(elems);
    ++*count;
    return TBS_STATUS_OK;
}

// Zeroes the memory instead of running a constructor, so T must be a plain record for which all
// zero bytes mean empty. Nothing is destroyed one by one either: the records go when the area is
// deleted.
template <class T>
T* new_record(stg_area area) {
    void* p = stg_alloc(area, sizeof(T));
    if (p != nullptr) std::memset(p, 0, sizeof(T));
    return static_cast<T*>(p);
}

// Every entry of one scan of the batch protocol.
template <class T, class Scan>
tbs_status_t collect(qibinfo* qibh, int batch, Scan&& scan, std::vector<T>* out) {
    qib_cursor_h_t cursor = nullptr;
    std::vector<T> buf(static_cast<std::size_t>(batch));
    do {
        int n = 0;
        const tbs_status_t st = scan(&cursor, batch, buf.data(), &n);
        if (st != TBS_STATUS_OK) {
            // A scan that fails midway can leave its cursor open, and no caller sees that cursor,
            // so it has to be closed here.
            if (cursor != nullptr) ob_cursor_close(qibh, &cursor);
            return st;
        }
        if (cursor == nullptr) break;
        out->insert(out->end(), buf.begin(), buf.begin() + n);
    } while (cursor != nullptr);
    return TBS_STATUS_OK;
}

// Fills a snapshot by mutual recursion: add_branch adds the branch's versions, and add_ver adds
// the sub-branches of each. A dbid already in the table is skipped, which removes duplicates and
// lets callers pass overlapping lists. Failures leave a partly filled snapshot that the owner must
// free.
class builder {
public:
    builder(elem_info_t* info, db_handle* dbh, int walk, int ckouts)
        : s_(info), dbh_(dbh), walk_(walk), ckouts_(ckouts) {}

    tbs_status_t add_branch(tbs_dbid_t dbid) {
        if (s_->tables->dbids.count(dbid) != 0) return TBS_STATUS_OK;
        auto* b = new_record<elem_info_branch_t>(s_->area);
        if (b == nullptr) return TBS_ST_ENOMEM;
        b->dbid = dbid;
        tbs_status_t st = TBS_STATUS_OK;
        if ((s_->flags & ELEM_INFO_NO_BRANCH_OIDS) == 0 &&
            (st = map_obj_get_oid(s_->qibh, dbid, &b->oid)) != TBS_STATUS_OK)
            return st;
        // Registered before the walk below, so that meeting this branch again during the recursion
        // returns at once.
        s_->tables->dbids[dbid] = b;
        s_->tables->branches[dbid] = b;
        if ((st = append(s_->area, &s_->branches, &s_->num_branches, b)) != TBS_STATUS_OK)
            return st;
        // The dbids are gathered completely before any version is added, so no scan of this branch
        // stays open while the recursion starts scans of its own.
        if (walk_ != 0) {
            std::vector<tbs_dbid_t> vers;
            st = collect(s_->qibh, ELEM_INFO_VER_BATCH,
                         [&](qib_cursor_h_t* c, int max, tbs_dbid_t* out, int* n) {
                             return branch_next_vers(s_->qibh, dbid, c, max, out, n);
                         },
                         &vers);
            for (std::size_t i = 0; st == TBS_STATUS_OK && i < vers.size(); ++i)
                st = add_ver(vers[i]);
            if (st != TBS_STATUS_OK) return st;
        }
        if (ckouts_ != 0) {
            std::vector<qib_ckout_info_t> cks;
            // The scan covers the whole element, so each branch added reads all checkouts and
            // keeps its own. With checkouts on branches 10 and 11, adding branch 10 adds only the
            // first; a version the walk already found is skipped by add_ver.
            st = collect(s_->qibh, ELEM_INFO_CKOUT_BATCH,
                         [&](qib_cursor_h_t* c, int max, qib_ckout_info_t* out, int* n) {
                             return elem_next_ckouts(s_->qibh, s_->elem, c, max, out, n);
                         },
                         &cks);
            for (std::size_t i = 0; st == TBS_STATUS_OK && i < cks.size(); ++i)
                if (cks[i].branch == dbid) st = add_ver(cks[i].checkout);
        }
        return st;
    }

    tbs_status_t add_ver(tbs_dbid_t dbid) {
        if (s_->tables->dbids.count(dbid) != 0) return TBS_STATUS_OK;
        auto* v = new_record<elem_info_ver_t>(s_->area);
        if (v == nullptr) return TBS_ST_ENOMEM;
        v->dbid = dbid;
        tbs_status_t st = TBS_STATUS_OK;
        if ((s_->flags & ELEM_INFO_NO_VER_OIDS) == 0 &&
            (st = map_obj_get_oid(s_->qibh, dbid, &v->oid)) != TBS_STATUS_OK)
            return st;
        if ((s_->flags & ELEM_INFO_NO_VER_NUMS) == 0) {
            std::int32_t num = 0;
            const int r = db_ver_get_ver_num(dbh_, dbid, &num);
            // A version without a stored number keeps the 0 from new_record; only other database
            // errors end the build.
            if (r == DB_OK)
                v->num = static_cast<qib_ver_num_t>(num);
            else if (r != DB_NOT_FOUND)
                return db_failure(r);
        }
        if ((st = add_cont(v)) != TBS_STATUS_OK) return st;
        s_->tables->dbids[dbid] = v;
        if ((st = append(s_->area, &s_->vers, &s_->num_vers, v)) != TBS_STATUS_OK) return st;
        // Without a walk the version stands alone and its sub-branches are not followed.
        if (walk_ == 0) return TBS_STATUS_OK;
        std::vector<tbs_dbid_t> subs;
        st = collect(s_->qibh, ELEM_INFO_SUB_BRANCH_BATCH,
                     [&](qib_cursor_h_t* c, int max, tbs_dbid_t* out, int* n) {
                         return ver_next_sub_branches(s_->qibh, dbid, c, max, out, n);
                     },
                     &subs);
        for (std::size_t i = 0; st == TBS_STATUS_OK && i < subs.size(); ++i)
            st = add_branch(subs[i]);
        return st;
    }

    int db_result() const { return db_result_; }

private:
    // Keeps the database code beside the general error status, so that the function that owns the
    // frame can report the original code through fail_db.
    tbs_status_t db_failure(int r) {
        db_result_ = r;
        return TBS_ST_ERROR;
    }

    tbs_status_t add_cont(elem_info_ver_t* v) {
        tbs_dbid_t c = 0;
        const int r = db_ver_get_container(dbh_, v->dbid, &c);
        // A version without a container is valid; its cont pointer stays null and it appears in no
        // container's list.
        if (r == DB_NOT_FOUND || (r == DB_OK && c == 0)) return TBS_STATUS_OK;
        if (r != DB_OK) return db_failure(r);
        // Looking up by index inserts a null entry for a new container. The failure paths erase
        // it, so that no null record remains in the table; the reference must not be used after
        // the erase.
        elem_info_cont_t*& rec = s_->tables->conts[c];
        if (rec == nullptr) {
            char pname[pname_size] = "";
            const int pr = db_container_get_pname(dbh_, c, sizeof pname, pname);
            if (pr != DB_OK) {
                s_->tables->conts.erase(c);
                return db_failure(pr);
            }
            auto* made = new_record<elem_info_cont_t>(s_->area);
            if (made == nullptr || (made->pname = stg_area_strdup(s_->area, pname)) == nullptr) {
                s_->tables->conts.erase(c);
                return TBS_ST_ENOMEM;
            }
            made->dbid = c;
            rec = made;
            const tbs_status_t st = append(s_->area, &s_->conts, &s_->num_conts, made);
            if (st != TBS_STATUS_OK) return st;
        }
        // Links both ways: the version points to its container and the container lists the
        // version. Versions that share a container share one record, so its pathname is read once.
        v->cont = rec;
        return append(s_->area, &rec->vers, &rec->num_vers, v);
    }

    elem_info_t* s_;
    db_handle* dbh_;
    int walk_, ckouts_;
    int db_result_ = DB_OK;
};

// T must be the kind of record the dbid was added as, because the table does not tell them apart.
// A missing snapshot and an unknown dbid both give "not found", with the output set to null.
template <class T>
tbs_status_t lookup(const elem_info_t* info, tbs_dbid_t dbid, T** out) {
    if (out == nullptr) return TBS_ST_ERROR;
    *out = nullptr;
    if (info == nullptr || info->tables == nullptr) return TBS_ST_NOT_FOUND;
    const auto it = info->tables->dbids.find(dbid);
    if (it == info->tables->dbids.end()) return TBS_ST_NOT_FOUND;
    *out = static_cast<T*>(it->second);
    return TBS_STATUS_OK;
}

}  // namespace

tbs_status_t elem_get_elem_info_ckouts(qibinfo* qibh, tbs_dbid_t elem, int flags,
                                       const tbs_dbid_t* branches, int num_branches,
                                       const tbs_dbid_t* vers, int num_vers, int walk, int ckouts,
                                       elem_info_t** info) {
    qib_info::read_frame f(qibh, ELEM_SUBSYS, "elem_get_elem_info_ckouts", source);
    if (info == nullptr || (num_branches > 0 && branches == nullptr) ||
        (num_vers > 0 && vers == nullptr)) {
        qib_info::called(ELEM_SUBSYS, "elem_get_elem_info_ckouts");
        return f.bad_args(__LINE__);
    }
    *info = nullptr;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(elem, qib_info::ELEMENT, __LINE__)) != TBS_STATUS_OK) return st;
    stg_area area = stg_create_area(ELEM_INFO_AREA_CHUNK);
    elem_info_t* s = area != STG_AREA_NULL ? new_record<elem_info_t>(area) : nullptr;
    if (s == nullptr) {
        if (area != STG_AREA_NULL) stg_delete_area(&area);
        return f.fail(TBS_ST_ENOMEM, __LINE__);
    }
    s->area = area;
    // Allocated on the heap, not in the area, because the maps need their destructor run;
    // elem_info_free deletes them separately.
    s->tables = new elem_info_tables;
    s->qibh = qibh;
    s->elem = elem;
    s->flags = flags;
    builder b(s, f.dbh(), walk, ckouts);
    // The chain stops at the first failure, and the loops below test the same status, so nothing
    // more is read after an error.
    if ((st = map_obj_get_oid(qibh, elem, &s->elem_oid)) == TBS_STATUS_OK &&
        (st = map_obj_get_type(qibh, elem, &s->eltype)) == TBS_STATUS_OK &&
        (st = elem_get_pool(qibh, elem, 1, &s->src_pool)) == TBS_STATUS_OK)
        st = obj_get_fstat_db(qibh, elem, 0, &s->fstat);
    for (int i = 0; st == TBS_STATUS_OK && i < num_branches; ++i) st = b.add_branch(branches[i]);
    for (int i = 0; st == TBS_STATUS_OK && i < num_vers; ++i) st = b.add_ver(vers[i]);
    if (st == TBS_STATUS_OK && (flags & ELEM_INFO_NO_BRANCH_LINKS) == 0) {
        // Links are made after all branches and versions are in, because a version can be added
        // before its branch. A version whose branch is not part of the snapshot gets a null link.
        for (int i = 0; st == TBS_STATUS_OK && i < s->num_vers; ++i) {
            tbs_dbid_t br = 0;
            if ((st = map_ver_get_branch(qibh, s->vers[i]->dbid, &br)) != TBS_STATUS_OK) break;
            const auto it = s->tables->branches.find(br);
            s->vers[i]->branch = it != s->tables->branches.end() ? it->second : nullptr;
        }
    }
    if (st != TBS_STATUS_OK) {
        elem_info_free(&s);
        // The code is still readable after the snapshot is freed, because it lives in the builder
        // on the stack.
        if (b.db_result() != DB_OK) return f.fail_db(b.db_result(), __LINE__);
        return f.fail(st, __LINE__);
    }
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) {
        elem_info_free(&s);
        return st;
    }
    *info = s;
    return TBS_STATUS_OK;
}

tbs_status_t elem_get_elem_info(qibinfo* qibh, tbs_dbid_t elem, int flags,
                                const tbs_dbid_t* branches, int num_branches,
                                const tbs_dbid_t* vers, int num_vers, int walk,
                                elem_info_t** info) {
    return elem_get_elem_info_ckouts(qibh, elem, flags, branches, num_branches, vers, num_vers,
                                     walk, 0, info);
}

// The snapshot record lies inside its own area, so the area handle is copied out and the tables
// are deleted before the area goes. Pointers obtained from the look-ups end with it. Null and
// already freed snapshots are accepted.
tbs_status_t elem_info_free(elem_info_t** info) {
    if (info == nullptr || *info == nullptr) return TBS_STATUS_OK;
    delete (*info)->tables;
    stg_area area = (*info)->area;
    *info = nullptr;
    stg_delete_area(&area);
    return TBS_STATUS_OK;
}

tbs_status_t elem_info_get_branch(const elem_info_t* info, tbs_dbid_t dbid,
                                  elem_info_branch_t** branch) {
    return lookup(info, dbid, branch);
}

tbs_status_t elem_info_get_ver(const elem_info_t* info, tbs_dbid_t dbid, elem_info_ver_t** ver) {
    return lookup(info, dbid, ver);
}

tbs_status_t elem_info_get_cont(const elem_info_t* info, tbs_dbid_t dbid, elem_info_cont_t** cont) {
    if (cont == nullptr) return TBS_ST_ERROR;
    *cont = nullptr;
    if (info == nullptr || info->tables == nullptr) return TBS_ST_NOT_FOUND;
    const auto it = info->tables->conts.find(dbid);
    if (it == info->tables->conts.end()) return TBS_ST_NOT_FOUND;
    *cont = it->second;
    return TBS_STATUS_OK;
}

// Containers are compared by position, so order counts: 5, 6 against 6, 5 reports a difference
// although the sets are equal. Neither snapshot may be null.
int elem_info_diff_stg(const elem_info_t* a, const elem_info_t* b) {
    if (a->eltype != b->eltype || a->src_pool != b->src_pool || a->num_conts != b->num_conts)
        return 1;
    for (int i = 0; i < a->num_conts; ++i)
        if (a->conts[i]->dbid != b->conts[i]->dbid ||
            std::strcmp(a->conts[i]->pname, b->conts[i]->pname) != 0)
            return 1;
    return 0;
}

tbs_status_t elem_has_large_versions(qibinfo* qibh, tbs_dbid_t elem, int* flag) {
    qib_info::read_frame f(qibh, ELEM_SUBSYS, "elem_has_large_versions", source);
    if (flag == nullptr) {
        qib_info::called(ELEM_SUBSYS, "elem_has_large_versions");
        return f.bad_args(__LINE__);
    }
    *flag = 0;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(elem, qib_info::ELEMENT, __LINE__)) != TBS_STATUS_OK) return st;
    tbs_dbid_t main = 0;
    const int r = db_elem_get_main_branch(f.dbh(), elem, &main);
    // An element without a main branch has no version tree to walk, so the answer is success with
    // the flag at 0.
    if (r == DB_NOT_FOUND) return f.end(__LINE__);
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    elem_info_t* s = nullptr;
    constexpr int all_flags = ELEM_INFO_NO_BRANCH_OIDS | ELEM_INFO_NO_BRANCH_LINKS |
                              ELEM_INFO_NO_VER_OIDS | ELEM_INFO_NO_VER_NUMS;
    // Starting from the main branch with walk set reaches the whole tree. The flags leave out
    // oids, numbers and branch links, since only the version dbids are used below.
    if ((st = elem_get_elem_info(qibh, elem, all_flags, &main, 1, nullptr, 0, 1, &s)) !=
        TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) {
        elem_info_free(&s);
        return st;
    }
    int large = 0;
    for (int i = 0; st == TBS_STATUS_OK && large == 0 && i < s->num_vers; ++i) {
        tbs_fstat_db_t fs{};
        // A version without a stored file status has no data to be large.
        st = map_obj_get_fstat_db(qibh, s->vers[i]->dbid, &fs);
        if (st == TBS_ST_NOT_FOUND) {
            st = TBS_STATUS_OK;
            continue;
        }
        // A size equal to the limit already counts as large, and the first such version ends the
        // loop.
        if (st == TBS_STATUS_OK && fs.size >= ELEM_LARGE_VERSION_SIZE) large = 1;
    }
    elem_info_free(&s);
    if (st == TBS_STATUS_OK) *flag = large;
    return st;
}
