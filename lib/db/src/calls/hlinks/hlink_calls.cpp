// Public calls on hyperlink types and arrows, and the inherited-hyperlink
// scan of a version.
#include <algorithm>
#include <cstring>

#include "hlinks/arrow/arrow.h"
#include "calls/common/text.h"
#include "calls/common/object_input.h"
#include "base/core/cursor.h"
#include "base/frame/frame.h"
#include "db/db_meta.h"
#include "objects/hltype/hltype.h"
#include "hlinks/inherit/inherit.h"

namespace {

// Position i of the caller's arrays for the ends of db_arrows_get_objs and
// db_arrows_oids_get_objs.
struct end_arrays {
    // objs[i] and end_oids[i] name the same far end in two ways: ends_of fills the oid only where
    // the far end came back without an object dbid.
    tbs_dbid_t* objs;
    tbs_dbid_t* types;
    tbs_oid_t* end_oids;
    tbs_oid_t* hlink_oids;
};

// The record layer gives a far end as its qib's oid; the callers want the
// end object's own oid, which the arrow's full information carries.
template <class S>
void far_end_oid(db_handle* h, tbs_dbid_t arrow, int from_end, tbs_oid_t* end_oid) {
    // A nonzero from_end picks from_oid and 0 picks to_oid. The same flag goes to
    // db__hlink_get_arrows_dbids in ends_of, so both must read it the same way.
    db_arrow_info_t info{};
    db__hlink_get_arrow<S>(h, arrow, &info);
    *end_oid = from_end != 0 ? info.from_oid : info.to_oid;
}

// The ends of the first `m` arrows (0 in `arrows` where a hyperlink has no
// arrow here, whose entry stays object 0 with nil oids).
template <class S>
void ends_of(db_handle* h, const tbs_dbid_t* arrows, int m, int from_end, const end_arrays& out) {
    for (int i = 0; i < m; ++i) {
        // These three are cleared before the zero test, so a skipped position does not keep old
        // values of the caller in them.
        out.objs[i] = 0;
        out.end_oids[i] = tbs_oid_t{};
        out.hlink_oids[i] = tbs_oid_t{};
        if (arrows[i] == 0) continue;
        tbs_oid_t far_qib{};
        int one = 0;
        // A list of one is read per round, which keeps each result at the position of its arrow
        // even when zeros lie between: {7, 0, 9} fills positions 0 and 2. far_qib and one only
        // receive results that are not used afterwards.
        db__hlink_get_arrows_dbids<S>(h, &arrows[i], 1, from_end, &out.objs[i], &out.types[i],
                                      &far_qib, &out.hlink_oids[i], &one);
        // Where an object dbid was found the end's oid stays nil. Only an end that came back as 0
        // costs this second read of the arrow.
        if (out.objs[i] == 0) far_end_oid<S>(h, arrows[i], from_end, &out.end_oids[i]);
    }
}

// The inherited list of a scan and the next entry to hand out.
struct inherited_scan {
    // head stays on the first entry for the whole scan, because the list is freed from there; at
    // moves on and is null once the entries are used up.
    db_inherited_hlink_t* head;
    db_inherited_hlink_t* at;
};
constexpr std::uint32_t inherited_tag = 0x1a4e1;

// Copied in and out of the cursor's words: the list pointers are never
// read through an alias of the words.
inherited_scan load(const db_cursor* c) {
    // The struct holds two plain pointers, so a byte copy is a full copy. The words in c->scan
    // must be at least sizeof st long.
    inherited_scan st{};
    std::memcpy(&st, c->scan, sizeof st);
    return st;
}
// The counterpart of load. A change to a loaded copy is lost unless it is stored back, as the scan
// does after moving at.
void store(db_cursor* c, const inherited_scan& st) {
    std::memcpy(c->scan, &st, sizeof st);
}

// Set as the close function of the cursor, so it gets no schema type from a caller and finds it
// again from the handle's schema version. Freeing starts at head and not at the current position,
// so entries already handed out are released too.
void close_inherited_hlinks_cursor(db_handle* h, db_cursor** cursor) {
    db_inherited_hlink_t* head = load(*cursor).head;
    db::by_schema(h->schema_version,
                  [&](auto s) { db__hlink_free_inherited_hlinks<decltype(s)>(h, &head); });
    // Cleared after the free, so that the cursor's words no longer point at released entries.
    store(*cursor, {nullptr, nullptr});
}

}  // namespace

int db_hlink_type_set_info(db_handle* h, tbs_dbid_t hltype, std::int32_t word1, const char* text1,
                           std::int32_t word2, const char* text2, std::int32_t word3) {
    // The lambda gets a value whose type stands for the handle's schema; only decltype(s) is used,
    // to pick the matching instance of the record layer. Code after a refusal relies on refuse not
    // coming back, here and in the calls below.
    return db::call(h, db::update_call("db_hlink_type_set_info"), {hltype}, [&](auto s) {
        // Both texts are checked before the update, so a second text that is too long does not
        // leave the first one already written.
        db::require_text_within(h, text1, DB_DUMP_TEXT_MAX);
        db::require_text_within(h, text2, DB_DUMP_TEXT_MAX);
        db__hlink_type_update_info<decltype(s)>(h, hltype, word1, text1, word2, text2, word3);
        return DB_OK;
    });
}

int db_hlink_type_get_info(db_handle* h, tbs_dbid_t hltype, std::int32_t* word1, int size1,
                           char* buffer1, std::int32_t* word2, int size2, char* buffer2,
                           std::int32_t* word3) {
    return db::call(h, db::read_call("db_hlink_type_get_info"), {hltype}, [&](auto s) {
        using S = decltype(s);
        db::require_buffer(h, buffer1, size1);
        db::require_buffer(h, buffer2, size2);
        // The record gives string ids and not characters; copy_text turns each id into text in the
        // caller's buffer.
        db_strid_t t1 = 0, t2 = 0;
        db__hlink_type_get_info<S>(h, hltype, word1, &t1, word2, &t2, word3);
        // Both copies are tried even when the first fails, so one short buffer does not cost the
        // caller the other text. If both fail, the status of the first is returned.
        const int r1 = db::copy_text<S>(h, t1, size1, buffer1);
        const int r2 = db::copy_text<S>(h, t2, size2, buffer2);
        return r1 != DB_OK ? r1 : r2;
    });
}

int db_arrow_create(db_handle* h, tbs_dbid_t hltype, const tbs_oid_t* hlink_qib,
                    const tbs_oid_t* hlink, const tbs_oid_t* from_qib, const tbs_oid_t* from,
                    const tbs_oid_t* to_qib, const tbs_oid_t* to, tbs_dbid_t* arrow) {
    return db::call(h, db::update_call("db_arrow_create"), {hltype}, [&](auto s) {
        // All six pointers are dereferenced just below, so a null has to be refused first.
        if (!hlink_qib || !hlink || !from_qib || !from || !to_qib || !to) db::refuse(h);
        // Filled by position, so the order must follow the fields of db_arrow_info_t: the type,
        // then the qib oid before the own oid for the link, the from end and the to end. The six
        // oids share one type, so a swap would compile unnoticed.
        const db_arrow_info_t info{hltype, *hlink_qib, *hlink, *from_qib, *from, *to_qib, *to};
        *arrow = db__hlink_create_arrow<decltype(s)>(h, &info);
        return DB_OK;
    });
}

int db_arrow_get(db_handle* h, tbs_dbid_t arrow, tbs_dbid_t* hltype, tbs_oid_t* hlink_qib,
                 tbs_oid_t* hlink, tbs_oid_t* from_qib, tbs_oid_t* from, tbs_oid_t* to_qib,
                 tbs_oid_t* to) {
    return db::call(h, db::read_call("db_arrow_get"), {arrow}, [&](auto s) {
        // Read into a local first, so the caller's variables are written only after the read has
        // come back.
        db_arrow_info_t info{};
        db__hlink_get_arrow<decltype(s)>(h, arrow, &info);
        *hltype = info.hltype_dbid;
        *hlink_qib = info.hlink_qib_oid;
        *hlink = info.hlink_oid;
        *from_qib = info.from_qib_oid;
        *from = info.from_oid;
        *to_qib = info.to_qib_oid;
        *to = info.to_oid;
        return DB_OK;
    });
}

int db_arrows_get_objs(db_handle* h, const tbs_dbid_t* arrows, int n, int from_end,
                       tbs_dbid_t* objs, tbs_dbid_t* types, tbs_oid_t* end_oids,
                       tbs_oid_t* hlink_oids, int* count) {
    *count = 0;
    return db::call(h, db::read_call("db_arrows_get_objs"), {}, [&](auto s) {
        using S = decltype(s);
        const int total = db::list_count(n);
        db__err_input_dbid_array(arrows, total);
        // With 70 arrows and a limit of 50, positions 0 to 49 are filled, arrows 50 to 69 are only
        // read, and count becomes 50. The caller has to ask again for the rest.
        const int m = std::min(total, DB_ARROW_READ_MAX);
        // Every arrow of the list must exist, also those past the fifty.
        for (int i = m; i < total; ++i) {
            db_arrow_info_t info{};
            db__hlink_get_arrow<S>(h, arrows[i], &info);
        }
        ends_of<S>(h, arrows, m, from_end, {objs, types, end_oids, hlink_oids});
        *count = m;
        return DB_OK;
    });
}

int db_arrows_oids_get_objs(db_handle* h, const tbs_oid_t* hlinks, int n, int from_end,
                            tbs_dbid_t* objs, tbs_dbid_t* types, tbs_oid_t* end_oids,
                            tbs_oid_t* hlink_oids, int* count) {
    *count = 0;
    return db::call(h, db::read_call("db_arrows_oids_get_objs"), {}, [&](auto s) {
        using S = decltype(s);
        // Oids past the limit are dropped without a look-up, unlike the arrows in
        // db_arrows_get_objs, since an oid that has no arrow is not an error in this call.
        const int m = std::min(db::list_count(n), DB_ARROW_READ_MAX);
        tbs_dbid_t found[DB_ARROW_READ_MAX];
        // A hyperlink without an arrow gives 0 here. It still takes up its position, so count
        // stays m and result i belongs to hlinks[i].
        for (int i = 0; i < m; ++i) found[i] = db__hlink_find_arrow<S>(h, &hlinks[i]);
        ends_of<S>(h, found, m, from_end, {objs, types, end_oids, hlink_oids});
        *count = m;
        return DB_OK;
    });
}

int db_obj_next_arrows(db_handle* h, tbs_dbid_t obj, int direction, tbs_dbid_t hltype,
                       std::uint32_t* token, int batch, tbs_dbid_t* arrows, int* count) {
    // scan_call links the caller's token with the cursor c, through which the record layer goes on
    // where the previous batch ended.
    return db::scan_call(h, db::read_call("db_obj_next_arrows"), token, batch, count, {obj, hltype},
                         [&](auto s, db_cursor** c) {
                             db__hlink_next_obj_arrows<decltype(s)>(h, obj, direction, hltype, c,
                                                                    batch, arrows, count);
                         });
}

int db_obj_next_batch_arrows(db_handle* h, tbs_dbid_t obj, int direction, tbs_dbid_t hltype,
                             std::uint32_t* token, int batch, int record_limit, tbs_dbid_t* arrows,
                             int* count) {
    // Works as db_obj_next_arrows does, with record_limit passed on to the record layer as a
    // second bound beside batch.
    return db::scan_call(h, db::read_call("db_obj_next_batch_arrows"), token, batch, count,
                         {obj, hltype}, [&](auto s, db_cursor** c) {
                             db__hlink_next_obj_batch_arrows<decltype(s)>(
                                 h, obj, direction, hltype, c, batch, record_limit, arrows, count);
                         });
}

int db_hlink_find_arrow(db_handle* h, const tbs_oid_t* hlink, tbs_dbid_t* arrow) {
    return db::call(h, db::read_call("db_hlink_find_arrow"), {}, [&](auto s) {
        *arrow = db__hlink_find_arrow<decltype(s)>(h, hlink);
        // Dbid 0 stands for no arrow, so the status follows from the value, and arrow is written
        // in both cases.
        return *arrow != 0 ? DB_OK : DB_NOT_FOUND;
    });
}

int db_hlink_type_next_arrows(db_handle* h, tbs_dbid_t hltype, std::uint32_t* token, int batch,
                              tbs_dbid_t* arrows, int* count) {
    return db::scan_call(h, db::read_call("db_hlink_type_next_arrows"), token, batch, count,
                         {hltype}, [&](auto s, db_cursor** c) {
                             db__hlink_type_next_arrows<decltype(s)>(h, hltype, c, batch, arrows,
                                                                     count);
                         });
}

int db_arrow_delete(db_handle* h, tbs_dbid_t arrow) {
    return db::call(h, db::update_call("db_arrow_delete"), {arrow}, [&](auto s) {
        db__hlink_delete_arrow<decltype(s)>(h, arrow);
        return DB_OK;
    });
}

int db_ver_next_inherited_hlinks(db_handle* h, tbs_dbid_t version, tbs_dbid_t stop,
                                 tbs_dbid_t hltype, int nearest_only, std::uint32_t* token,
                                 int batch, db_inherited_hlink_entry_t* entries, int* count) {
    return db::scan_call(
        h, db::read_call("db_ver_next_inherited_hlinks"), token, batch, count,
        {version, stop, hltype}, [&](auto s, db_cursor** c) {
            // A null cursor marks the first call of a scan. The whole list is built then and later
            // calls only walk it, so version, stop, hltype and nearest_only shape the result on
            // the first call alone.
            if (*c == nullptr) {
                db_inherited_hlink_t* head = db__hlink_get_inherited_hlinks<decltype(s)>(
                    h, version, stop, hltype, nearest_only);
                // The cursor owns the list from here on, also when it is empty.
                *c = db__cursor_create(h, inherited_tag);
                (*c)->close = close_inherited_hlinks_cursor;
                // For an empty list both pointers are null; with a batch of at least 1 the loop
                // then hands out nothing and the cursor is closed within the same call.
                store(*c, {head, head});
            }
            inherited_scan st = load(*c);
            int n = 0;
            for (; n < batch && st.at != nullptr; ++n, st.at = st.at->next)
                entries[n] = {st.at->version, st.at->hltype, st.at->hlink, st.at->depth};
            // The moved position must be back in the cursor before the call ends, or the next call
            // would hand out the same entries again.
            store(*c, st);
            *count = n;
            // A short batch ends the scan. Five entries with a batch of 2 come as 2, 2 and 1, and
            // the third call closes the cursor; four come as 2, 2 and 0, because a full batch does
            // not show that the list is used up.
            if (n < batch) db__cursor_close(h, c);
        });
}
