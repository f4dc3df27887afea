// Public calls on object records: creation and deletion, the fields of an
// object, oid and name look-ups and the listing of one type's objects.
#include "calls/common/list.h"
#include "calls/common/object_input.h"
#include "base/frame/frame.h"
#include "base/core/misc.h"
#include "base/core/msgs.h"
#include "db/db_obj.h"
#include "ks/imsg.h"
#include "objects/objlist/objlist.h"
#include "objects/obj/obj.h"
#include "base/sys/sysrec.h"
#include "base/trans/trans.h"

namespace {

// Info-word bits of this replica's object that allow modification by
// mastership on the qib object.
constexpr std::uint32_t DB_REPLICA_MASTERSHIP_BITS = 0x10000 | 0x100;

// The objects an object record is to name (its type, its master replica)
// are there: a missing one answers 8 before anything is stored.  0 names
// none.
template <class S>
void require_links(db_handle* h, std::initializer_list<tbs_dbid_t> links) {
    // Each dbid is looked up on its own as a list of one entry. For {type, 0} only the type is
    // looked up, so a caller may pass an optional link without testing it first.
    for (const tbs_dbid_t d : links)
        if (d != 0) db::require_objects<S>(h, &d, 0, 1);
}

// Shared by the oid look-up and by both forms of the dbid read. One read of the record fills all
// the answers, and the kind then passes through the compatibility mapping before the caller sees
// it.
template <class S>
void get_info(db_handle* h, tbs_dbid_t dbid, std::uint32_t* info, qib_mtype_t* mtype,
              tbs_dbid_t* type, tbs_oid_t* oid) {
    // The kind is read into a local because it must be converted before it is handed out, and
    // because the caller may pass a null mtype.
    qib_mtype_t stored = 0;
    db__obj_get_obj<S>(h, dbid, oid, &stored, nullptr, type, info);
    if (mtype != nullptr) *mtype = db__obj_compat_mtype_on_get(h, stored);
}

// Reads a name into the caller's buffer and judges the fit by the length reported, not by the
// text. The length must stay below size: with size 8, a length of 7 answers DB_OK and a length of
// 8 answers DB_FAILED.
template <class S>
int get_name(db_handle* h, tbs_dbid_t dbid, int size, char* buffer) {
    // The buffer is checked before the read, as the name is written straight into it.
    db::require_buffer(h, buffer, size);
    int length = 0;
    db__obj_get_obj_name<S>(h, dbid, buffer, size, &length);
    return length < size ? DB_OK : DB_FAILED;
}

}  // namespace

// Runs all its checks before the one call that stores anything, so a refused link, oid, kind or
// name leaves no record behind. The new dbid is written to the caller only once the create has
// returned.
int db_obj_create(db_handle* h, const tbs_oid_t* oid, qib_mtype_t mtype, const char* name,
                  tbs_dbid_t type, tbs_dbid_t master, const tbs_fstat_db_t* fstat,
                  tbs_dbid_t* dbid) {
    return db::call(h, db::update_call("db_obj_create"), {type, master}, [&](auto s) {
        using S = decltype(s);
        // Must come first: the kind conversion that follows is given the type's dbid, so the type
        // has to be known to exist by then.
        require_links<S>(h, {type, master});
        // The kind to be stored can differ from the one asked for. The checks for a creatable kind
        // and a free name, and the create itself, all take the converted kind, so the name is
        // tested under the kind that is recorded.
        const qib_mtype_t stored = db__obj_compat_mtype_on_create(h, mtype, type, 0);
        // The last argument is 0 as there is no object yet that could already own this oid;
        // db_obj_set_oid passes the object's own dbid there.
        db::require_free_oid<S>(h, oid, 0);
        db::require_creatable<S>(h, stored);
        db::require_text_within(h, name, DB_DUMP_NAME_MAX);
        // The name is tested for length first, then for being free. As with the oid, 0 says that
        // no existing object is being renamed.
        db::require_free_name<S>(h, stored, name, 0);
        *dbid = db__obj_create_obj<S>(h, oid, stored, name, type, master, fstat, 0);
        return DB_OK;
    });
}

// Unlike the setters here, which answer DB_OK once their store returns, this hands back the status
// of the delete itself.
int db_obj_delete(db_handle* h, tbs_dbid_t dbid) {
    return db::call(h, db::update_call("db_obj_delete"), {dbid}, [&](auto s) {
        using S = decltype(s);
        // A blocked checkpoint is refused by the delete itself (message 89,
        // the transaction aborted, 12).
        return db__obj_delete_obj<S>(h, dbid);
    });
}

// Renames an object after testing the new name under the object's present kind. The order is read,
// check, store, so a name that is refused leaves the old one in place.
int db_obj_set_name(db_handle* h, tbs_dbid_t dbid, const char* name) {
    return db::call(h, db::update_call("db_obj_set_name"), {dbid}, [&](auto s) {
        using S = decltype(s);
        qib_mtype_t mtype = 0;
        // Only the kind is wanted, so every other output is null. It is the stored kind, without
        // the mapping used for callers, because the name check works on stored kinds, as it does
        // in db_obj_create.
        db__obj_get_obj<S>(h, dbid, nullptr, &mtype, nullptr, nullptr, nullptr);
        db::require_text_within(h, name, DB_DUMP_NAME_MAX);
        // The object's own dbid goes along so that the check can tell this object from another one
        // that holds the name.
        db::require_free_name<S>(h, mtype, name, dbid);
        db__obj_update_obj_name<S>(h, dbid, name);
        return DB_OK;
    });
}

// A type of 0 passes the link check unread and is handed on as 0. Any other type has to exist
// before the record is changed.
int db_obj_set_type(db_handle* h, tbs_dbid_t dbid, tbs_dbid_t type) {
    return db::call(h, db::update_call("db_obj_set_type"), {dbid, type}, [&](auto s) {
        require_links<decltype(s)>(h, {type});
        db__obj_set_type<decltype(s)>(h, dbid, type);
        return DB_OK;
    });
}

// The token belongs to scan_call alone: the body sees only the cursor it supplies, and fills dbids
// and count for one batch. The other scans in these calls have the same shape.
int db_type_next_objs(db_handle* h, tbs_dbid_t type, std::uint32_t* token, int batch,
                      tbs_dbid_t* dbids, int* count) {
    return db::scan_call(h, db::read_call("db_type_next_objs"), token, batch, count, {type},
                         [&](auto s, db_cursor** c) {
                             db__obj_next_typed_objs<decltype(s)>(h, type, c, batch, dbids, count);
                         });
}

int db_obj_set_oid(db_handle* h, tbs_dbid_t dbid, const tbs_oid_t* oid) {
    return db::call(h, db::update_call("db_obj_set_oid"), {dbid}, [&](auto s) {
        // Passes the object's own dbid, where a create passes 0, so that the check knows which
        // object the oid is meant for. It has to precede the update, which stores the oid.
        db::require_free_oid<decltype(s)>(h, oid, dbid);
        db__obj_update_obj_oid<decltype(s)>(h, dbid, oid);
        return DB_OK;
    });
}

int db_obj_oid_to_dbid(db_handle* h, const tbs_oid_t* oid, tbs_dbid_t* dbid) {
    return db::call(h, db::read_call("db_obj_oid_to_dbid"), {}, [&](auto s) {
        *dbid = db__obj_oid_to_dbid<decltype(s)>(h, oid);
        // The look-up answers 0 for an unknown oid, and that 0 has already been written to the
        // caller's dbid when DB_NOT_FOUND is returned.
        return *dbid != 0 ? DB_OK : DB_NOT_FOUND;
    });
}

// Looks up a list in one call. An unknown oid does not fail it: its slot gets 0 and the answer is
// still DB_OK, so the caller must test each slot. Three oids with the second unknown give {a, 0,
// c} and a count of 3.
int db_obj_oids_to_dbids(db_handle* h, const tbs_oid_t* oids, int n, tbs_dbid_t* dbids,
                         int* count) {
    *count = 0;
    return db::call(h, db::read_call("db_obj_oid_to_dbid"), {}, [&](auto s) {
        // The loop and the reported count both use this one figure. The count was set to 0 before
        // the call began and is raised only after the last look-up, so a call that fails part way
        // reports none.
        const int total = db::list_count(n);
        for (int i = 0; i < total; ++i) dbids[i] = db__obj_oid_to_dbid<decltype(s)>(h, &oids[i]);
        *count = total;
        return DB_OK;
    });
}

// Joins two steps in one call: the oid is turned into a dbid, then the record is read by that
// dbid. No oid is asked back from get_info, since the caller supplied it.
int db_obj_oid_get_info(db_handle* h, const tbs_oid_t* oid, tbs_dbid_t* dbid, std::uint32_t* info,
                        qib_mtype_t* mtype, tbs_dbid_t* type) {
    return db::call(h, db::read_call("db_obj_oid_get_info"), {}, [&](auto s) {
        using S = decltype(s);
        *dbid = db__obj_oid_to_dbid<S>(h, oid);
        // Leaves before the record is read: dbid is 0 by now, and info, mtype and type keep what
        // the caller had in them.
        if (*dbid == 0) return DB_NOT_FOUND;
        get_info<S>(h, *dbid, info, mtype, type, nullptr);
        return DB_OK;
    });
}

int db_obj_get_oid(db_handle* h, tbs_dbid_t dbid, tbs_oid_t* oid) {
    return db::call(h, db::read_call("db_obj_get_oid"), {dbid}, [&](auto s) {
        db__obj_dbid_to_oid<decltype(s)>(h, dbid, oid);
        return DB_OK;
    });
}

// The name is searched under the kind exactly as the caller gave it; the mapping only decides the
// flag. A kind that maps to itself gives 1, and one that maps to another kind gives 0.
int db_obj_resolve_name(db_handle* h, qib_mtype_t mtype, const char* name, tbs_dbid_t* dbid) {
    return db::call(h, db::read_call("db_obj_resolve_name"), {}, [&](auto s) {
        // Asked for an older common kind: the split kinds match too; asked
        // for a split kind: that kind only.
        const int compat = db__obj_compat_mtype_on_resolve(h, mtype) == mtype ? 1 : 0;
        *dbid = db__obj_resolve_obj_name<decltype(s)>(h, mtype, name, compat);
        return *dbid != 0 ? DB_OK : DB_NOT_FOUND;
    });
}

int db_obj_get_name(db_handle* h, tbs_dbid_t dbid, int size, char* buffer) {
    return db::call(h, db::read_call("db_obj_get_name"), {dbid},
                    [&](auto s) { return get_name<decltype(s)>(h, dbid, size, buffer); });
}

// Does the same work as db_obj_get_name, down to the rule on the buffer size, but enters through
// quick_call instead of read_call. A change to get_name therefore reaches both.
int db_obj_get_name_quick(db_handle* h, tbs_dbid_t dbid, int size, char* buffer) {
    return db::call(h, db::quick_call("db_obj_get_name_quick"), {dbid},
                    [&](auto s) { return get_name<decltype(s)>(h, dbid, size, buffer); });
}

// The stored kind passes through the same mapping as in get_info, so a caller gets the same answer
// from either call.
int db_obj_get_mtype(db_handle* h, tbs_dbid_t dbid, qib_mtype_t* mtype) {
    return db::call(h, db::read_call("db_obj_get_mtype"), {dbid}, [&](auto s) {
        *mtype = db__obj_compat_mtype_on_get(h, db__obj_get_obj_mtype<decltype(s)>(h, dbid));
        return DB_OK;
    });
}

// The kind is handed on as given. The conversion that db_obj_create applies to a new object's kind
// is not applied here.
int db_obj_set_mtype(db_handle* h, tbs_dbid_t dbid, qib_mtype_t mtype) {
    return db::call(h, db::update_call("db_obj_set_mtype"), {dbid}, [&](auto s) {
        db__obj_set_obj_mtype<decltype(s)>(h, dbid, mtype);
        return DB_OK;
    });
}

int db_obj_get_type(db_handle* h, tbs_dbid_t dbid, tbs_dbid_t* type) {
    return db::call(h, db::read_call("db_obj_get_type"), {dbid}, [&](auto s) {
        *type = db__obj_get_obj_type<decltype(s)>(h, dbid);
        return DB_OK;
    });
}

// Setting the info word is a plain store except in one case: turning on DB_OBJ_INFO_MOD_MASTER for
// the qib object also needs this replica's own info word to allow it.
int db_obj_set_info(db_handle* h, tbs_dbid_t dbid, std::uint32_t info) {
    return db::call(h, db::update_call("db_obj_set_info"), {dbid}, [&](auto s) {
        using S = decltype(s);
        qib_mtype_t stored = 0;
        // The kind decides whether the replica test applies, so it is read first. Objects of other
        // kinds, and words without the master bit, go straight to the store.
        db__obj_get_obj<S>(h, dbid, nullptr, &stored, nullptr, nullptr, nullptr);
        if (stored == QIB_MTYPE_QIB && (info & DB_OBJ_INFO_MOD_MASTER) != 0) {
            tbs_dbid_t replica = 0;
            // The replica's dbid has to be found before its info word can be read; that word is
            // kept apart from info, which is the caller's new value.
            db__misc_access_this_replica_dbid<S>(h, 0, &replica);
            std::uint32_t replica_info = 0;
            db__obj_get_obj<S>(h, replica, nullptr, nullptr, nullptr, nullptr, &replica_info);
            // Either bit is enough, as the mask is 0x10100: an info word of 0x100 leaves 0x100 and
            // passes, while 0x1 leaves 0 and answers DB_REFUSED with nothing stored.
            if ((replica_info & DB_REPLICA_MASTERSHIP_BITS) == 0) return DB_REFUSED;
        }
        db__obj_set_obj_info<S>(h, dbid, info);
        return DB_OK;
    });
}

// A null mtype is allowed, as get_info tests for it; the other pointers are passed down untested.
int db_obj_get_info(db_handle* h, tbs_dbid_t dbid, std::uint32_t* info, qib_mtype_t* mtype,
                    tbs_dbid_t* type, tbs_oid_t* oid) {
    return db::call(h, db::read_call("db_obj_get_info"), {dbid}, [&](auto s) {
        get_info<decltype(s)>(h, dbid, info, mtype, type, oid);
        return DB_OK;
    });
}

// Shares get_info with db_obj_get_info, so both give the same fields with the same mapped kind;
// only the kind of call they enter through differs.
int db_obj_get_info_quick(db_handle* h, tbs_dbid_t dbid, std::uint32_t* info, qib_mtype_t* mtype,
                          tbs_dbid_t* type, tbs_oid_t* oid) {
    return db::call(h, db::quick_call("db_obj_get_info_quick"), {dbid}, [&](auto s) {
        get_info<decltype(s)>(h, dbid, info, mtype, type, oid);
        return DB_OK;
    });
}

// A master of 0 names none and skips the look-up, as on creation. Any other value must name an
// existing object before it is stored.
int db_obj_set_master(db_handle* h, tbs_dbid_t dbid, tbs_dbid_t master) {
    return db::call(h, db::update_call("db_obj_set_master"), {dbid, master}, [&](auto s) {
        require_links<decltype(s)>(h, {master});
        db__obj_set_obj_master<decltype(s)>(h, dbid, master);
        return DB_OK;
    });
}

int db_obj_get_master(db_handle* h, tbs_dbid_t dbid, tbs_dbid_t* master) {
    return db::call(h, db::read_call("db_obj_get_master"), {dbid}, [&](auto s) {
        *master = db__obj_get_obj_master<decltype(s)>(h, dbid);
        return DB_OK;
    });
}
