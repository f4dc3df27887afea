// Public calls on configuration records: creation, data, derived objects,
// look-ups, reads and the deletion of stranded records and of a view's.
#include <ctime>

#include "base/frame/frame.h"
#include "names/cr/cr.h"
#include "db/db_meta.h"

int db_cr_create(db_handle* h, tbs_dbid_t view, const tbs_cr_compressed_t* data,
                 const tbs_oid_t* oids, int noids, const tbs_dbid_t* subs, int nsubs,
                 std::uint32_t word1, std::uint32_t word2, const tbs_cr_dep_hash_t* pairs,
                 int npairs, tbs_dbid_t* cr) {
    return db::call(h, db::update_call("db_cr_create"), {view}, [&](auto s) {
        const int ns = db::list_count(nsubs), np = db::list_count(npairs);
        // The tests use the values from list_count, so subs or pairs may be null when its own
        // count is 0.
        if ((ns > 0 && subs == nullptr) || (np > 0 && pairs == nullptr)) db::refuse(h);
        // The view is checked through the list given to db::call; the subs come as an array and
        // need this check of their own.
        db__err_input_dbid_array(subs, ns);
        // The time is read from the clock here and is not supplied by the caller.
        const auto now = static_cast<std::int32_t>(std::time(nullptr));
        // The record layer's own status is returned, where the other calls mostly answer DB_OK. It
        // takes each count ahead of its array, the reverse of the public order.
        return db__cr_create_cr<decltype(s)>(h, view, now, data, noids, oids, ns, subs, word1,
                                             word2, np, pairs, cr);
    });
}

int db_cr_set_data(db_handle* h, tbs_dbid_t cr, tbs_dbid_t view, const tbs_cr_compressed_t* data) {
    return db::call(h, db::update_call("db_cr_set_data"), {cr, view}, [&](auto s) {
        db__cr_set_cr_data<decltype(s)>(h, cr, view, data);
        return DB_OK;
    });
}

int db_cr_add_do(db_handle* h, tbs_dbid_t cr, const tbs_oid_t* dobj) {
    return db::call(h, db::update_call("db_cr_add_do"), {cr}, [&](auto s) {
        if (dobj == nullptr) db::refuse(h);
        db__cr_add_do<decltype(s)>(h, cr, dobj);
        return DB_OK;
    });
}

int db_cr_lookup_by_do(db_handle* h, const tbs_oid_t* dobj, tbs_dbid_t* cr) {
    return db::call(h, db::read_call("db_cr_lookup_by_do"), {}, [&](auto s) {
        if (dobj == nullptr) db::refuse(h);
        *cr = db__cr_find_do_cr<decltype(s)>(h, dobj);
        // A cr of 0 means that no record was found for the derived object; it is written either
        // way.
        return *cr != 0 ? DB_OK : DB_NOT_FOUND;
    });
}

int db_cr_lookup_by_dos(db_handle* h, int n, const tbs_oid_t* const* dobjs, tbs_dbid_t* crs,
                        int* count) {
    return db::call(h, db::read_call("db_cr_lookup_by_dos"), {}, [&](auto s) {
        const int total = db::list_count(n);
        *count = 0;
        // All results are cleared before the list is examined, so a refusal leaves no old values:
        // with three objects and the second one null, crs holds three zeros and count is 0.
        for (int i = 0; i < total; ++i) crs[i] = 0;
        // One null refuses the whole list before a single look-up is made.
        for (int i = 0; i < total; ++i)
            if (dobjs[i] == nullptr) db::refuse(h);
        db__cr_find_dos_crs<decltype(s)>(h, total, dobjs, crs, count);
        return DB_OK;
    });
}

int db_cr_get(db_handle* h, tbs_dbid_t cr, tbs_dbid_t* view, tbs_cr_compressed_t** data,
              tbs_oid_t** oids, int* noids, tbs_dbid_t** subs, int* nsubs, std::uint32_t* word1,
              std::uint32_t* word2, tbs_cr_dep_hash_t** pairs, int* npairs) {
    return db::call(h, db::read_call("db_cr_get"), {cr}, [&](auto s) {
        // data, oids, subs and pairs come back as separate blocks, to be released together through
        // db_cr_free on a handle of the same schema.
        db__cr_get_cr<decltype(s)>(h, cr, view, data, oids, noids, subs, nsubs, word1, word2, pairs,
                                   npairs);
        return DB_OK;
    });
}

int db_cr_free(db_handle* h, tbs_cr_compressed_t* data, tbs_oid_t* oids, int /*noids*/,
               tbs_dbid_t* subs, int /*nsubs*/, tbs_cr_dep_hash_t* pairs, int /*npairs*/) {
    return db::call(h, db::plain_call("db_cr_free"), {}, [&](auto s) {
        // The release functions are named by schema and are not templates over S, so the choice is
        // made here: 80 takes the first, and whatever else the handle has takes the second.
        if constexpr (decltype(s)::schema == 80)
            db__cr_free_cr_80(data, oids, subs, pairs);
        else
            db__cr_free_cr_54(data, oids, subs, pairs);
        return DB_OK;
    });
}

int db_cr_delete_strands(db_handle* h, tbs_dbid_t view, std::int32_t smallest_age, int largest,
                         int* deleted, int* left) {
    return db::call(h, db::update_call("db_cr_delete_strands"), {}, [&](auto s) {
        *deleted = 0;
        // deleted starts from 0 for this call, while left is not set here and gets its value from
        // the record layer alone.
        db__cr_delete_stranded_crs<decltype(s)>(h, view, smallest_age, largest, deleted, left);
        return DB_OK;
    });
}

int db_cr_remove_by_view(db_handle* h, tbs_dbid_t view, std::uint32_t* token, int* deleted) {
    // scan_call wants a batch and a count, but this scan hands out no array. A batch of 1 and this
    // throwaway variable fill the two places, and progress is reported through deleted.
    int unused = 0;
    *deleted = 0;
    // deleted goes back to 0 on each call, so it covers one step and not the whole scan: steps
    // that remove 10, 10 and 4 records report those numbers, and the caller adds them up to 24.
    return db::scan_call(h, db::update_call("db_cr_remove_by_view"), token, 1, &unused, {},
                         [&](auto s, db_cursor** c) {
                             // View 0 would name every record that holds data in place of a view.
                             if (view == 0) db::refuse(h);
                             // The cursor carries the position from one step to the next, so the
                             // caller repeats the call with the same token.
                             db__cr_remove_by_view<decltype(s)>(h, view, c, deleted);
                         });
}
