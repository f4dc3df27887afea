// Public calls of the file-system view of a qib: stored file status, the
// listing of all objects of a metatype, and what a view needs of an object
// in one call.
#include "objects/branch/branch.h"
#include "objects/checkout/checkout.h"
#include "calls/common/element.h"
#include "base/frame/frame.h"
#include "base/core/misc.h"
#include "db/db_obj.h"
#include "objects/obj/obj.h"
#include "objects/objlist/objlist.h"
#include "objects/version/version.h"

int db_obj_set_fstat_db(db_handle* h, tbs_dbid_t dbid, const tbs_fstat_db_t* fstat) {
    return db::call(h, db::update_call("db_obj_set_fstat"), {dbid}, [&](auto s) {
        db__obj_store_fstat_db<decltype(s)>(h, dbid, fstat);
        return DB_OK;
    });
}

// The record operation answers whether a stored status was found: zero becomes DB_NOT_FOUND,
// anything else DB_OK.
int db_obj_get_fstat_db(db_handle* h, tbs_dbid_t dbid, tbs_fstat_db_t* fstat) {
    return db::call(h, db::read_call("db_obj_get_fstat_db"), {dbid}, [&](auto s) {
        return db__obj_get_fstat_db<decltype(s)>(h, dbid, fstat) != 0 ? DB_OK : DB_NOT_FOUND;
    });
}

// Lists one batch of dbids of the given metatype. The token carries the position from one call to
// the next, and the dbid list is empty since there is no owner object.
int db_next_objs(db_handle* h, qib_mtype_t mtype, std::uint32_t* token, int batch,
                 tbs_dbid_t* dbids, int* count) {
    return db::scan_call(
        h, db::read_call("db_next_objs"), token, batch, count, {}, [&](auto s, db_cursor** c) {
            db__obj_next_objs_compat<decltype(s)>(h, mtype, c, batch, dbids, count);
        });
}

int db_obj_get_view_info(db_handle* h, tbs_dbid_t dbid, int fstat_flag, tbs_dbid_t view,
                         tbs_oid_t* oid, qib_mtype_t* mtype, tbs_dbid_t* elem,
                         tbs_fstat_db_t* fstat, tbs_fstat_db_t* elem_fstat, int* checked_out) {
    return db::call(h, db::read_call("db_obj_get_view_info"), {dbid, view}, [&](auto s) {
        using S = decltype(s);
        // With fstat_flag 0 the cheaper read is used, and neither `fstat` nor `elem_fstat` is
        // written, so the caller must not read them then.
        if (fstat_flag != 0) {
            db__obj_get_obj_plus_fstat<S>(h, dbid, oid, mtype, nullptr, nullptr, nullptr, fstat);
        } else {
            db__obj_get_obj<S>(h, dbid, oid, mtype, nullptr, nullptr, nullptr);
        }
        *elem = db::element_of<S>(h, dbid, *mtype);
        // An object that is its own element has its status already, so it is copied instead of
        // read again. An object without an element (0) leaves `elem_fstat` unwritten.
        if (fstat_flag != 0 && *elem != 0) {
            if (*elem == dbid) {
                *elem_fstat = *fstat;
            } else {
                db__obj_get_fstat_db<S>(h, *elem, elem_fstat);
            }
        }
        *checked_out = 0;
        // Checkouts are looked up just for directory and file elements and a nonzero view. In
        // every other case the answer stays 0.
        if ((*mtype == QIB_MTYPE_DIR_ELEM || *mtype == QIB_MTYPE_FILE_ELEM) && view != 0) {
            db_scoped_cursor walk(h);
            tbs_dbid_t found = 0;
            int n = 0;
            // Asks for one checkout at a time, since one is enough for the answer. A step can
            // bring no entry while the cursor is still open, so n == 0 alone does not end the
            // walk: it goes on until an entry turns up or the cursor is null.
            do {
                db__ckout_next_ckouts<S>(h, *elem, view, &walk.c, 1, &found, &n);
            } while (n == 0 && walk.c != nullptr);
            *checked_out = n != 0 ? 1 : 0;
        }
        return DB_OK;
    });
}
