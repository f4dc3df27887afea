// Derived objects: information and names, id strings and the path names
// that carry them, the data's location and path, file status.
#include "qib/do.h"

#include <cstring>

#include "db/db_meta.h"
#include "db/db_obj.h"
#include "do_internal.h"
#include "ks/strutl.h"
#include "ks/envexp.h"
#include "qib/limits.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/obj.h"
#include "qib/pool.h"
#include "qib/utl.h"
#include "qib/ver.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"
#include "tbs/teskm.h"

using do_internal::DERIVED;
using qib_info::read_frame;

namespace {

// Answers queries about derived objects: names, oid, crh, data kind, whether data exists, and the
// file status of that data. The information calls share get_info, which reads everything it can in
// one read frame, ends it, and only then lets view_data_linked open a second one on the link area
// if a view holds the data. Name arrays leave either as the database's own blocks, to be given
// back through do_free_name_info, or as copies in the caller's area. do_lookup_idstr goes the
// opposite way, from text to dbid, and accepts a candidate only if one of its stored names
// matches.
constexpr const char* source = "lib/qib/src/do/do.cpp";

// The database's name arrays copied into the area: the dbids in one block,
// each name a text of its own.
tbs_status_t copy_names(stg_area area, const tbs_dbid_t* dirs, char* const* names, int count,
                        tbs_dbid_t** out_dirs, char*** out_names) {
    *out_dirs = nullptr;
    *out_names = nullptr;
    // With no names the result is OK with both arrays null and a count of 0, a combination that
    // free_names accepts as nothing to release.
    if (count <= 0) return TBS_STATUS_OK;
    const auto n = static_cast<std::uint32_t>(count);
    // On a failed allocation, here or in the loop, the outputs stay null, and the pieces already
    // obtained are left in the area.
    auto* d = static_cast<tbs_dbid_t*>(stg_alloc(area, n * sizeof(tbs_dbid_t)));
    auto* s = static_cast<char**>(stg_alloc(area, n * sizeof(char*)));
    if (d == nullptr || s == nullptr) return TBS_ST_ENOMEM;
    for (int i = 0; i < count; ++i) {
        d[i] = dirs[i];
        // A null name becomes an empty text, so each entry of the copy can be read as a string:
        // {"a", null} gives {"a", ""}.
        if ((s[i] = stg_area_strdup(area, names[i] != nullptr ? names[i] : "")) == nullptr)
            return TBS_ST_ENOMEM;
    }
    *out_dirs = d;
    *out_names = s;
    return TBS_STATUS_OK;
}

}  // namespace

namespace do_internal {

// Runs in a read transaction of its own on the link area; get_info calls it only after ending its
// own frame.
tbs_status_t view_data_linked(qibinfo* qibh, const tbs_oid_t* oid, const char* op, int* linked) {
    read_frame f(qibh, DO_SUBSYS, op, source);
    *linked = 0;
    tbs_status_t st = f.start(DB_AREA_DO_LINKS);
    if (st != TBS_STATUS_OK) return f.fail(st, __LINE__);
    std::int32_t total = 0;
    const int r = db_do_lc_get(f.dbh(), oid, &total);
    // A missing count record is an answer, not a failure: total stays 0, the frame ends normally
    // and the flag comes out as 0.
    if (r != DB_OK && r != DB_NOT_FOUND) return f.fail_db(r, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *linked = r == DB_OK && total > 0 ? 1 : 0;
    return TBS_STATUS_OK;
}

// The arrays count as a pair: both present with a count of 0 or more, or both null with a count of
// 0. One null on its own, or null arrays with a count of 3, is refused before the database is
// asked. The handle comes from map_get_dbh and not from a frame, so it serves do_lookup_idstr,
// which has ended its frame by then, as well as the junk scan, which still has one open.
tbs_status_t free_names(qibinfo* qibh, const char* op, tbs_dbid_t* dirs, char** names,
                        int count) {
    // A derived object without names may come with its arrays and count 0:
    // they are released like any other.
    const bool both = dirs != nullptr && names != nullptr;
    const bool none = dirs == nullptr && names == nullptr;
    if (count < 0 || (!both && !none) || (none && count != 0))
        return qib_query::bad_args(DO_SUBSYS, op, source, __LINE__, TBS_ST_ERROR);
    // Nothing to release, so no handle is asked for either.
    if (none) return TBS_STATUS_OK;
    db_handle* dbh = nullptr;
    const tbs_status_t st = map_get_dbh(qibh, 1, 0, &dbh);
    if (st != TBS_STATUS_OK) return st;
    const int r = db_do_free_info(dbh, dirs, names, count);
    return r == DB_OK ? TBS_STATUS_OK : map_db_report_error(qibh, r);
}

}  // namespace do_internal

// ---- Information ------------------------------------------------------------------

namespace {

// Each output is optional, but dirs, names and count go together. Database results go to locals
// first and reach the caller at the very end. After a failure past the argument check, the name
// outputs are therefore null, null and 0, and the other outputs are as the caller left them.
tbs_status_t get_info(qibinfo* qibh, tbs_dbid_t dobj, stg_area area, tbs_dbid_t** dirs,
                      char*** names, int* count, tbs_oid_t* oid, tbs_dbid_t* crh, int* kind,
                      int* has_data, tbs_dbid_t* pool) {
    read_frame f(qibh, DO_SUBSYS, "do_get_info", source);
    const bool want_names = dirs != nullptr;
    // The three name pointers must be all given or all null, and names need an area to live in.
    // STG_AREA_NULL passes only when no names are wanted, as in the call from
    // do_oid_get_fstat_if_data.
    if ((dirs == nullptr) != (names == nullptr) || (dirs == nullptr) != (count == nullptr) ||
        (want_names && area == STG_AREA_NULL)) {
        qib_info::called(DO_SUBSYS, "do_get_info");
        return f.bad_args(__LINE__);
    }
    if (want_names) {
        *dirs = nullptr;
        *names = nullptr;
        *count = 0;
    }
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(dobj, DERIVED, __LINE__)) != TBS_STATUS_OK) return st;
    tbs_dbid_t* db_dirs = nullptr;
    char** db_names = nullptr;
    int n = 0, k = 0;
    tbs_dbid_t location = 0, p = 0, cr = 0;
    // The has-data flag needs the kind even if the caller did not ask for it, because the kind
    // decides whether the location or the link count gives the answer.
    const bool want_kind = kind != nullptr || has_data != nullptr;
    int r = db_do_get_info(f.dbh(), dobj, want_names ? &db_dirs : nullptr,
                           want_names ? &db_names : nullptr, want_names ? &n : nullptr,
                           want_kind ? &k : nullptr, has_data != nullptr ? &location : nullptr,
                           pool != nullptr ? &p : nullptr, crh != nullptr ? &cr : nullptr);
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    tbs_dbid_t* out_dirs = db_dirs;
    char** out_names = db_names;
    // For STG_AREA_HEAP the database's arrays are handed to the caller as they are. For another
    // area they are copied, and the originals are released at once whether or not the copy worked,
    // so db_dirs and db_names must not be used after this block in that case. A failed copy is
    // reported ahead of a failed release.
    if (want_names && area != STG_AREA_HEAP) {
        st = copy_names(area, db_dirs, db_names, n, &out_dirs, &out_names);
        r = db_do_free_info(f.dbh(), db_dirs, db_names, n);
        if (st != TBS_STATUS_OK) return f.fail(st, __LINE__);
        if (r != DB_OK) return f.fail_db(r, __LINE__);
    }
    // From here the names are the caller's: a failure still releases the
    // database's.
    auto drop = [&] {
        // Only the heap case still has something to release here, since the other areas gave the
        // originals back above. The result is ignored so that the caller sees the failure that led
        // here.
        if (want_names && area == STG_AREA_HEAP) do_internal::free_names(qibh, "do_get_info", db_dirs, db_names, n);
    };
    tbs_oid_t o{};
    // The link count is looked up by oid, so a view-held object needs its oid even when the caller
    // wants none.
    const bool view_held = has_data != nullptr && k == 0;
    if (oid != nullptr || view_held) {
        if ((st = map_obj_get_oid(qibh, dobj, &o)) != TBS_STATUS_OK) {
            drop();
            return f.fail(st, __LINE__);
        }
    }
    // This frame has to end before the flag is worked out, because view_data_linked starts a
    // transaction on a different area.
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) {
        drop();
        return st;
    }
    int flag = 0;
    if (has_data != nullptr) {
        // For kind 1 a nonzero location means there is data; otherwise the link total decides.
        // Kind 1 with location 0 gives 0, and kind 0 with a link total of 2 gives 1.
        if (k == 1) {
            flag = location != 0 ? 1 : 0;
        } else if ((st = do_internal::view_data_linked(qibh, &o, "do_get_info", &flag)) !=
                   TBS_STATUS_OK) {
            drop();
            return st;
        }
    }
    // No step can fail from here on, so the caller gets either all the outputs it asked for or an
    // error.
    if (want_names) {
        *dirs = out_dirs;
        *names = out_names;
        *count = n;
    }
    if (oid != nullptr) *oid = o;
    if (crh != nullptr) *crh = cr;
    if (kind != nullptr) *kind = k;
    if (has_data != nullptr) *has_data = flag;
    if (pool != nullptr) *pool = p;
    return TBS_STATUS_OK;
}

}  // namespace

tbs_status_t do_get_info(qibinfo* qibh, tbs_dbid_t dobj, stg_area area, tbs_dbid_t** dirs,
                         char*** names, int* count, tbs_oid_t* oid, tbs_dbid_t* crh, int* kind,
                         int* has_data, tbs_dbid_t* pool) {
    return get_info(qibh, dobj, area, dirs, names, count, oid, crh, kind, has_data, pool);
}

tbs_status_t do_get_names(qibinfo* qibh, tbs_dbid_t dobj, stg_area area, tbs_dbid_t** dirs,
                          char*** names, int* count) {
    qib_info::called(DO_SUBSYS, "do_get_names");
    // get_info would take three null pointers as a request without names and succeed, so they have
    // to be refused here.
    if (dirs == nullptr || names == nullptr || count == nullptr)
        return qib_query::bad_args(DO_SUBSYS, "do_get_names", source, __LINE__, TBS_ST_ERROR);
    return get_info(qibh, dobj, area, dirs, names, count, nullptr, nullptr, nullptr, nullptr,
                    nullptr);
}

tbs_status_t do_free_name_info(qibinfo* qibh, tbs_dbid_t* dirs, char** names, int count) {
    qib_info::called(DO_SUBSYS, "do_free_name_info");
    return do_internal::free_names(qibh, "do_free_name_info", dirs, names, count);
}

// ---- Id strings and path names ----------------------------------------------------------

namespace {

// "/" and "\" both read as "/"; false when the text and its terminator do
// not fit the buffer.
bool normalized(const char* text, std::size_t len, char (&out)[DO_TEXT_SIZE]) {
    // The longest text that fits has DO_TEXT_SIZE - 1 characters, as the terminator needs a place
    // too.
    if (len + 1 > sizeof out) return false;
    std::memcpy(out, text, len);
    // The terminator is set by hand because text may run on past len: do_lookup_idstr passes only
    // the leading part of a longer path name.
    out[len] = '\0';
    int changed = 0;
    // The separators are replaced in place, with out as both source and target; a return of 0 is
    // success.
    return strutl_xlate_pname_sep(out, "/\\", '/', out, sizeof out, &changed) == 0;
}

}  // namespace

// Splits the text into a name and a dbid, then checks that the dbid exists, has a derived
// meta-type and carries that name. TBS_ST_NOT_FOUND with name_len set means the text has the right
// form but no object matches it. A name_len of -1 means that the text holds no usable dbid or that
// a later step failed.
tbs_status_t do_lookup_idstr(qibinfo* qibh, const char* pname, tbs_dbid_t* dobj, int* name_len) {
    qib_info::called(DO_SUBSYS, "do_lookup_idstr");
    if (name_len == nullptr || pname == nullptr)
        return qib_query::bad_args(DO_SUBSYS, "do_lookup_idstr", source, __LINE__, TBS_ST_ERROR);
    *name_len = -1;
    if (dobj != nullptr) *dobj = 0;
    int at = 0;
    unsigned long number = 0;
    // A dbid past 32 bits names no object: never a truncated one.
    if (tbs_decode_do_pname(pname, &at, &number) != TBS_STATUS_OK || number == 0 ||
        number > UINT32_MAX)
        return TBS_ST_NOT_FOUND;
    *name_len = at;
    // Without dobj the call only takes the text apart: success then says nothing about whether the
    // object exists.
    if (dobj == nullptr) return TBS_STATUS_OK;
    const auto candidate = static_cast<tbs_dbid_t>(number);
    int exists = 0;
    tbs_status_t st = obj_exists(qibh, candidate, &exists);
    if (st != TBS_STATUS_OK) {
        *name_len = -1;
        return st;
    }
    qib_mtype_t m = 0;
    // A failure to read the meta-type is answered as not found too, and name_len stays set.
    if (!exists || map_obj_get_mtype(qibh, candidate, &m) != TBS_STATUS_OK || !DERIVED.has(m))
        return TBS_ST_NOT_FOUND;
    read_frame f(qibh, DO_SUBSYS, "do_lookup_idstr", source);
    if ((st = f.start()) != TBS_STATUS_OK) {
        *name_len = -1;
        return f.fail(st, __LINE__);
    }
    tbs_dbid_t* dirs = nullptr;
    char** names = nullptr;
    int n = 0;
    const int r = db_do_get_info(f.dbh(), candidate, &dirs, &names, &n, nullptr, nullptr, nullptr,
                                 nullptr);
    if (r != DB_OK) {
        *name_len = -1;
        return f.fail_db(r, __LINE__);
    }
    // The names were already obtained when the frame fails to end, so they are released here; the
    // result of that release is ignored in favour of the first failure.
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) {
        do_internal::free_names(qibh, "do_free_name_info", dirs, names, n);
        *name_len = -1;
        return st;
    }
    char want[DO_TEXT_SIZE];
    // Only the first at characters, the part before the id, are compared. If they do not fit the
    // buffer the loop is skipped, and the code still goes on to release the names.
    const bool usable = normalized(pname, static_cast<std::size_t>(at), want);
    bool found = false;
    for (int i = 0; usable && !found && i < n; ++i) {
        char have[DO_TEXT_SIZE];
        // A stored name that is null or too long is passed over, so the remaining names can still
        // match.
        if (names[i] == nullptr || !normalized(names[i], std::strlen(names[i]), have)) continue;
        // Both sides have had their separators made equal, so a stored "src\a.o" matches a
        // requested "src/a.o".
        found = std::strcmp(have, want) == 0;
    }
    // Released before found is looked at, so that a match and a miss both give the arrays back.
    st = do_internal::free_names(qibh, "do_free_name_info", dirs, names, n);
    if (st != TBS_STATUS_OK) {
        *name_len = -1;
        return st;
    }
    if (!found) return TBS_ST_NOT_FOUND;
    *dobj = candidate;
    return TBS_STATUS_OK;
}

// ---- Data ---------------------------------------------------------------------------

namespace do_internal {

// Asks the database for three fields only, with nulls for the rest. The meta-type is not checked
// here; do_get_data does that before it calls.
tbs_status_t locn_info(qibinfo* qibh, int* kind, tbs_dbid_t dobj, tbs_dbid_t* pool,
                       tbs_dbid_t* location) {
    read_frame f(qibh, DO_SUBSYS, "do_get_locn_info", source);
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    return f.reported(db_do_get_info(f.dbh(), dobj, nullptr, nullptr, nullptr, kind, location, pool,
                                     nullptr),
                      __LINE__);
}

}  // namespace do_internal

tbs_status_t do_get_locn_info(qibinfo* qibh, tbs_dbid_t dobj, int* kind, tbs_dbid_t* pool,
                              tbs_dbid_t* location) {
    if (kind == nullptr || pool == nullptr || location == nullptr || dobj == 0) {
        qib_info::called(DO_SUBSYS, "do_get_locn_info");
        return qib_query::bad_args(DO_SUBSYS, "do_get_locn_info", source, __LINE__, TBS_ST_ERROR);
    }
    return do_internal::locn_info(qibh, kind, dobj, pool, location);
}

// May answer fewer oids than asked: n is cut to QIB_BATCH_MAX, and the database reports in done
// how many it handled. The caller has to compare *count with n and ask again for the oids from
// *count on.
tbs_status_t do_oids_get_containers(qibinfo* qibh, const tbs_oid_t* oids, int n,
                                    qib_do_container_info_t* records, int size, char* names,
                                    int* count) {
    read_frame f(qibh, DO_SUBSYS, "do_oids_get_containers", source);
    if (count == nullptr || n < 0 || (n > 0 && (oids == nullptr || records == nullptr)) ||
        names == nullptr || size <= 0) {
        qib_info::called(DO_SUBSYS, "do_oids_get_containers");
        if (count != nullptr) *count = 0;
        return f.bad_args(__LINE__);
    }
    *count = 0;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    const int n_max = std::min(n, static_cast<int>(QIB_BATCH_MAX));
    // The extra element keeps the array non-empty when n is 0, so that data() points at a real
    // record.
    std::vector<db_do_container_t> got(static_cast<std::size_t>(n_max) + 1);
    int used = 0, done = 0;
    const int r = db_do_containers(f.dbh(), oids, n_max, got.data(),
                                   std::min(size, static_cast<int>(QIB_TEXT_MAX)), names, &used,
                                   &done);
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    // The records are filled in only after the frame has ended well; until then *count stays 0.
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    for (int i = 0; i < done; ++i) {
        // Any storage kind other than 0 is reported as 1.
        const db_do_container_t& e = got[static_cast<std::size_t>(i)];
        // The database's record names the pool in its third word.
        records[i] = qib_do_container_info_t{e.dobj, e.storage_kind != 0 ? 1 : 0, e.view};
    }
    *count = done;
    return TBS_STATUS_OK;
}

// Uses get_info for the flag alone, then reads the status in a second frame. fstat is meaningful
// only when the call returns OK and *has_data is 1.
tbs_status_t do_oid_get_fstat_if_data(qibinfo* qibh, const tbs_oid_t* oid, int* has_data,
                                      tbs_fstat_db_t* fstat) {
    qib_info::called(DO_SUBSYS, "do_oid_get_fstat_if_data");
    if (oid == nullptr || has_data == nullptr || fstat == nullptr)
        return qib_query::bad_args(DO_SUBSYS, "do_oid_get_fstat_if_data", source, __LINE__,
                                   TBS_ST_ERROR);
    *has_data = 0;
    tbs_dbid_t dobj = 0;
    tbs_status_t st = map_obj_oid_to_dbid(qibh, oid, &dobj);
    if (st != TBS_STATUS_OK) return st;
    // The map can answer OK with dbid 0, which stands for no object and is turned into not found
    // here.
    if (dobj == 0) return TBS_ST_NOT_FOUND;
    int flag = 0;
    if ((st = get_info(qibh, dobj, STG_AREA_NULL, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, &flag, nullptr)) != TBS_STATUS_OK)
        return st;
    *has_data = flag;
    // No data is a normal outcome: the status is OK and fstat is left untouched.
    if (!flag) return TBS_STATUS_OK;
    // *has_data is already 1 here, so after a failure below it is the returned status that shows
    // fstat cannot be used.
    read_frame f(qibh, DO_SUBSYS, "do_oid_get_fstat_if_data", source);
    if ((st = f.start()) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    if ((st = obj_get_fstat_db(qibh, dobj, TBS_TEXT_MODE_RAW, fstat)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    return f.end(__LINE__);
}
