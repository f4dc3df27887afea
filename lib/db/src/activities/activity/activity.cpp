// Activities: the schema-80 builds go to the jov kinds, the schema-54
// builds to the legacy activity records.
#include "activities/activity/activity.h"

#include "activities/activity/legacy.h"
#include "activities/activity/parent.h"
#include "activities/activity/jov_kinds.h"
#include "base/frame/module.h"
#include "ks/stg.h"
#include <algorithm>
#include <vector>
#include "objects/obj/obj.h"
#include "objects/objlist/objlist.h"

// Puts one set of activity operations in front of two record stores and picks the store at compile
// time from S::schema, so a build instantiates only its own branch. Operations on one activity
// hand their arguments on to db::jov_kinds or db::legacy, while enumeration goes through the
// shared object-list helper. The common-ancestor test does its own work here: it climbs parent by
// parent through parent_and_flags, the one step that depends on the store. What the info and
// timeline getters allocate goes back through the matching free functions. The macros at the end
// turn the templates into the concrete _80 and _54 functions, which are then registered as the
// handlers of the metatype.
template <class S>
void db__activity_create_obj(db_handle* h, tbs_dbid_t dbid) {
    if constexpr (S::schema == 80) {
        db::jov_kinds::create(h, dbid);
    } else {
        db::legacy::create<S>(h, dbid);
    }
}

template <class S>
void db__activity_delete_obj(db_handle* h, tbs_dbid_t dbid) {
    if constexpr (S::schema == 80) {
        db::jov_kinds::remove(h, dbid);
    } else {
        db::legacy::remove<S>(h, dbid);
    }
}

template <class S>
void db__activity_next_objs(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                            tbs_dbid_t* out, int* count) {
    // The metatype and cursor are checked before the helper goes on with the enumeration.
    db__obj_require_kind(h, cursor, mtype, QIB_MTYPE_CG_ACTIVITY);
    db__obj_next_objs_util<S>(h, mtype, S::activity::dbid, 0, cursor, batch, out, count);
}

template <class S>
void db__activity_get_info(db_handle* h, tbs_dbid_t dbid, std::uint32_t mask,
                           qib_activity_info_t* info, std::int32_t* dtsm,
                           std::uint32_t* cset_count) {
    if constexpr (S::schema == 80) {
        db::jov_kinds::get_info(h, dbid, mask, info, dtsm, cset_count);
    } else {
        db::legacy::get_info<S>(h, dbid, mask, info, dtsm, cset_count);
    }
}

// Releases the three strings and the dbid array but not the struct itself, which stays the
// caller's. Null is accepted. The array pointer and count are reset together, so no count is left
// describing a freed array.
void db__activity_free_info_80(qib_activity_info_t* info) {
    if (info == nullptr) return;
    db__str_free_str_80(&info->name);
    db__str_free_str_80(&info->text1);
    db__str_free_str_80(&info->text2);
    stg_free(info->dbids);
    info->dbids = nullptr;
    info->n = 0;
}
void db__activity_free_info_54(qib_activity_info_t* info) {
    db__activity_free_info_80(info);
}

template <class S>
void db__activity_set_info(db_handle* h, tbs_dbid_t dbid, std::uint32_t mask,
                           const qib_activity_info_t* info) {
    if constexpr (S::schema == 80) {
        db::jov_kinds::set_info(h, dbid, mask, info);
    } else {
        db::legacy::set_info<S>(h, dbid, mask, info);
    }
}

// Only the legacy schema does anything here. In schema 80 the body is empty, so now keeps whatever
// the caller had in it.
template <class S>
void db__activity_touch(db_handle* h, tbs_dbid_t dbid, std::int32_t* now) {
    if constexpr (S::schema == DB_SCHEMA_LEGACY) db::legacy::touch<S>(h, dbid, now);
}

template <class S>
void db__activity_set_dtsm(db_handle* h, tbs_dbid_t dbid, std::int32_t time) {
    if constexpr (S::schema == DB_SCHEMA_LEGACY) db::legacy::set_dtsm<S>(h, dbid, time);
}

template <class S>
void db__activity_access_cset_count(db_handle* h, tbs_dbid_t dbid, int write,
                                    std::uint32_t* count) {
    // Tested ahead of the branch so that both builds refuse a null count in the same way, for
    // reading as well as writing.
    if (count == nullptr) db::refuse(h);
    if constexpr (S::schema == 80) {
        db::jov_kinds::access_cset_count(h, dbid, write, count);
    } else {
        db::legacy::access_cset_count<S>(h, dbid, write, count);
    }
}

// The mode matters only to the legacy records; schema 80 ignores it. A zero activity answers 0 in
// schema 54 without a look at the records, while schema 80 passes it on.
template <class S>
void db__activity_is_anc_activity(db_handle* h, tbs_dbid_t ancestor, tbs_dbid_t activity, int mode,
                                  int* result) {
    if constexpr (S::schema == 80) {
        *result = db::jov_kinds::is_anc(h, ancestor, activity);
    } else {
        *result = activity == 0 ? 0 : db::legacy::is_anc<S>(h, ancestor, activity, mode);
    }
}

namespace {

// The parent and flags of an activity, of the legacy record in schema 54 and
// of the jov kinds in schema 80.
template <class S>
void parent_and_flags(db_handle* h, tbs_dbid_t dbid, tbs_dbid_t* parent,
                      qib_activity_info_flag_t* flags) {
    if constexpr (S::schema == 80) {
        db::jov_kinds::parent_and_flags(h, dbid, parent, flags);
    } else {
        db::legacy::parent_and_flags<S>(h, dbid, parent, flags);
    }
}

}  // namespace

// Answers 1 when the two ways up meet before an isolated activity blocks them. The first loop
// collects the second activity's way, the other climbs from the first activity and looks for a
// parent in that collection. With 5 and 7 both under 3, none of them isolated and 3 at the top,
// seen becomes {7, 3}; climbing from 5 finds parent 3 there, so the result is 1. If 5 is isolated
// the result is 0. A zero dbid on either side also gives 0.
template <class S>
void db__activity_has_same_non_iso_anc(db_handle* h, tbs_dbid_t first, tbs_dbid_t second,
                                       int* result) {
    *result = 0;
    // The second activity's way up to its first isolated activity.
    std::vector<tbs_dbid_t> seen;
    // Only saves early reallocations; longer ways still fit.
    seen.reserve(10);
    // Schema 80: a way up that comes back to an object it passed (a root
    // folder shown under itself) ends there, as at the top.  A schema-54
    // chain cannot be set to loop: one that does is a broken store, which
    // the bound reports.
    const auto passed = [](const std::vector<tbs_dbid_t>& v, tbs_dbid_t d) {
        return S::schema == 80 && std::find(v.begin(), v.end(), d) != v.end();
    };
    tbs_dbid_t cur = second;
    for (int steps = 0; cur != 0 && !passed(seen, cur); ++steps) {
        // Steps count from 0, so DB_ACT_MAX_CHAIN + 1 activities can be visited before the error
        // is raised.
        if (steps > DB_ACT_MAX_CHAIN) DB_INTERNAL_ERROR();
        // Covers equal arguments and a first activity lying on the second's way. It comes before
        // any flag of this activity is read, so an isolated first activity still counts here.
        if (cur == first) {
            *result = 1;
            return;
        }
        // Stored before the isolation test, so the isolated activity that ends the way is itself a
        // possible meeting point; those above it are not.
        seen.push_back(cur);
        tbs_dbid_t parent = 0;
        qib_activity_info_flag_t flags = 0;
        parent_and_flags<S>(h, cur, &parent, &flags);
        if (flags & DB_ACT_FLAG_ISOLATED) break;
        cur = parent;
    }
    // The first activity's way up, while it is not isolated.
    std::vector<tbs_dbid_t> climbed;
    cur = first;
    for (int steps = 0; cur != 0 && !passed(climbed, cur); ++steps) {
        if (steps > DB_ACT_MAX_CHAIN) DB_INTERNAL_ERROR();
        climbed.push_back(cur);
        tbs_dbid_t parent = 0;
        qib_activity_info_flag_t flags = 0;
        parent_and_flags<S>(h, cur, &parent, &flags);
        // An isolated activity on this side ends the search with 0 before its parent is compared,
        // so nothing above it can match.
        if (flags & DB_ACT_FLAG_ISOLATED) return;
        // Comparing the parent is enough, because the first activity itself was already held
        // against the second's way in the loop above. The parent's own flags have not been read
        // yet, so an isolated parent can still match.
        for (tbs_dbid_t s : seen)
            if (parent != 0 && s == parent) {
                *result = 1;
                return;
            }
        cur = parent;
    }
}

template <class S>
void db__activity_set_timeline(db_handle* h, tbs_dbid_t dbid, int count,
                               const qib_timeline_t* entries) {
    if constexpr (S::schema == 80) {
        db::jov_kinds::set_timeline(h, dbid, count, entries);
    } else {
        db::legacy::set_timeline<S>(h, dbid, count, entries);
    }
}

template <class S>
void db__activity_get_timeline(db_handle* h, tbs_dbid_t dbid, int* count,
                               qib_timeline_t** entries) {
    if constexpr (S::schema == 80) {
        db::jov_kinds::get_timeline(h, dbid, count, entries);
    } else {
        db::legacy::get_timeline<S>(h, dbid, count, entries);
    }
}

// Frees the array as one block; nothing inside the entries is released separately.
void db__activity_free_timeline_80(qib_timeline_t* entries) {
    stg_free(entries);
}
void db__activity_free_timeline_54(qib_timeline_t* entries) {
    stg_free(entries);
}

// The last argument of each macro forwards the parameters by name, so a changed signature has to
// be changed in the template, the parameter list and the forwarded names together. The free
// functions are absent because they are written out by hand for both schemas.
DB_DEFINE_BUILDS(void, db__activity_create_obj, (db_handle * h, tbs_dbid_t dbid), (h, dbid))
DB_DEFINE_BUILDS(void, db__activity_delete_obj, (db_handle * h, tbs_dbid_t dbid), (h, dbid))
DB_DEFINE_BUILDS(void, db__activity_next_objs,
                 (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int batch, tbs_dbid_t* out,
                  int* count),
                 (h, mtype, cursor, batch, out, count))
DB_DEFINE_BUILDS(void, db__activity_get_info,
                 (db_handle * h, tbs_dbid_t dbid, std::uint32_t mask, qib_activity_info_t* info,
                  std::int32_t* dtsm, std::uint32_t* cset_count),
                 (h, dbid, mask, info, dtsm, cset_count))
DB_DEFINE_BUILDS(void, db__activity_set_info,
                 (db_handle * h, tbs_dbid_t dbid, std::uint32_t mask,
                  const qib_activity_info_t* info),
                 (h, dbid, mask, info))
DB_DEFINE_BUILDS(void, db__activity_touch, (db_handle * h, tbs_dbid_t dbid, std::int32_t* now),
                 (h, dbid, now))
DB_DEFINE_BUILDS(void, db__activity_set_dtsm, (db_handle * h, tbs_dbid_t dbid, std::int32_t time),
                 (h, dbid, time))
DB_DEFINE_BUILDS(void, db__activity_access_cset_count,
                 (db_handle * h, tbs_dbid_t dbid, int write, std::uint32_t* count),
                 (h, dbid, write, count))
DB_DEFINE_BUILDS(void, db__activity_is_anc_activity,
                 (db_handle * h, tbs_dbid_t ancestor, tbs_dbid_t activity, int mode, int* result),
                 (h, ancestor, activity, mode, result))
DB_DEFINE_BUILDS(void, db__activity_has_same_non_iso_anc,
                 (db_handle * h, tbs_dbid_t first, tbs_dbid_t second, int* result),
                 (h, first, second, result))
DB_DEFINE_BUILDS(void, db__activity_set_timeline,
                 (db_handle * h, tbs_dbid_t dbid, int count, const qib_timeline_t* entries),
                 (h, dbid, count, entries))
DB_DEFINE_BUILDS(void, db__activity_get_timeline,
                 (db_handle * h, tbs_dbid_t dbid, int* count, qib_timeline_t** entries),
                 (h, dbid, count, entries))

namespace {

// The kind of metatype 28 in both schemas.
DB_REGISTER_KIND(db::schema80, QIB_MTYPE_CG_ACTIVITY, db::kind_create<db__activity_create_obj_80>,
                 db::kind_delete_always<db__activity_delete_obj_80>, db__activity_next_objs_80);
// The delete function returns nothing, hence kind_delete_always, where users, whose delete can
// report that they are still referred to, register with kind_delete.
DB_REGISTER_KIND(db::schema54, QIB_MTYPE_CG_ACTIVITY, db::kind_create<db__activity_create_obj_54>,
                 db::kind_delete_always<db__activity_delete_obj_54>, db__activity_next_objs_54);

}  // namespace
