// Hyperlink ids, texts and arrows, and the other end's qib handle.
#include "qib/hlink.h"

#include <cstdio>
#include <cstring>

#include "common/msg_numbers.h"
#include "db/db_meta.h"
#include "db/db_obj.h"
#include "hlink_internal.h"
#include "ks/imsg.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/obj.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"

using namespace hlink_internal;

namespace {

// Converts hyperlink ids to and from text, reads a hyperlink's texts and arrows, and finds the qib
// handle and dbid at the other end. The database reads run inside a read_trans, whose destructor
// aborts the level on any early return; a lookup that merely finds nothing calls end() instead, so
// an enclosing transaction survives. Arrows name hyperlinks by qib oid and object oid, so
// hlink_hlinkh_get_hlink first reads the arrow, then finds a handle for that qib, and last
// translates the oid there.
constexpr qib_mtype_t HLINK_MTYPE = 10;
// The type name in front of the at sign is resolved among objects of this mtype.
constexpr qib_mtype_t HLTYPE_MTYPE = 16;

std::array<const char*, HLINK_MSG_COUNT> texts() {
    std::array<const char*, HLINK_MSG_COUNT> t{};
    // Every slot starts as an empty string, so a message without a text of its own here is never a
    // null pointer.
    t.fill("");
    t[HLINK_MSG_INVALID_ID] = "Invalid hyperlink identifier: \"%s\".";
    t[HLINK_MSG_ID_UNAVAILABLE] = "<hlink-id not available>";
    t[HLINK_MSG_OBJ_UNAVAILABLE] = "<object not available>";
    return t;
}
// Both arrays have static storage because _hlink_qib_msg_table keeps pointers into them.
const std::array<const char*, HLINK_MSG_COUNT> hlink_texts = texts();
const std::array<std::int16_t, HLINK_MSG_COUNT> hlink_numbers =
    qib_query::catalog_numbers<HLINK_MSG_COUNT>();

// A read transaction of one operation: aborted when left without end().
class read_trans {
public:
    explicit read_trans(qibinfo* qibh) : qibh_(qibh) {}
    // The early returns in the functions below depend on this; after end() or fail_db() it does
    // nothing.
    ~read_trans() { abort(); }
    // A copy would end or abort the same level a second time.
    read_trans(const read_trans&) = delete;
    read_trans& operator=(const read_trans&) = delete;
    tbs_status_t start() {
        const tbs_status_t st = map_db_start_trans(qibh_, DB_AREA_OBJECTS, 1, &token_);
        // Set only on success, so a failed start leaves nothing to abort.
        open_ = st == TBS_STATUS_OK;
        return st;
    }
    tbs_status_t end() {
        if (!open_) return TBS_STATUS_OK;
        // Cleared before the call, so that a failing end is not followed by an abort from the
        // destructor.
        open_ = false;
        // The call takes the address of a handle, so it gets a local copy and token_ itself is not
        // changed.
        db_handle* dbh = token_;
        return map_db_end_trans(qibh_, &dbh);
    }
    void abort() {
        if (!open_) return;
        open_ = false;
        db_handle* dbh = token_;
        map_db_abort_trans(qibh_, &dbh);
    }
    // A database result other than 0: reported and traced, the level
    // aborted.
    tbs_status_t fail_db(int r, const char* /*op*/, int line) {
        // The error is reported while the level is still open; the abort comes after, and the
        // reported status is what the caller gets.
        const tbs_status_t st = map_db_report_error_trace(qibh_, r, HLINK_SUBSYS, "lib/qib/hlink", line);
        abort();
        return st;
    }
    db_handle* dbh() const { return dbh_of(qibh_); }

private:
    qibinfo* qibh_;
    // The start's database handle: the level's end and abort want it back
    // (it stays the handle's connection across a suspension).
    db_handle* token_ = nullptr;
    bool open_ = false;
};

// Fills a local record and copies it to out only when the database read succeeds. The status just
// says whether it worked; callers pass *db_result to fail_db to get the status they return.
tbs_status_t read_arrow(qibinfo* qibh, db_handle* dbh, tbs_dbid_t arrow, qib_hlinkh_t* out,
                        int* db_result) {
    qib_hlinkh_t h{};
    h.qibh = qibh;
    h.arrow = arrow;
    *db_result = db_arrow_get(dbh, arrow, &h.hltype, &h.hlink_qib, &h.hlink, &h.from_qib, &h.from,
                              &h.to_qib, &h.to);
    if (*db_result == DB_OK) *out = h;
    return *db_result == DB_OK ? TBS_STATUS_OK : TBS_ST_ERROR;
}

}  // namespace

const imsg_msg_table _hlink_qib_msg_table = {"qib_lib",          HLINK_SUBSYS,       40,
                                             HLINK_MSG_COUNT,    hlink_texts.data(),
                                             hlink_numbers.data()};

namespace hlink_internal {

// The counterpart of free_in: a heap copy has to be freed by its owner, while a copy in another
// area is left to that area.
char* copy_text(stg_area area, const char* text) {
    return area == STG_AREA_HEAP ? stg_strdup(text) : stg_area_strdup(area, text);
}
void free_in(stg_area area, void* block) {
    if (area == STG_AREA_HEAP && block != nullptr) stg_free(block);
}

}  // namespace hlink_internal

// Writes type name, dbid and mount path joined by at signs: a hyperlink of type "Merge" with dbid
// 42 in a qib mounted at "/qibs/a" becomes "Merge@42@/qibs/a".
tbs_status_t hlink_get_idstr(qibinfo* qibh, tbs_dbid_t hlink, int size, char* buf) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    qib_query::called(HLINK_SUBSYS, "hlink_get_idstr");
    if (hlink == 0 || buf == nullptr || size <= 0) return bad_args("hlink_get_idstr", __LINE__);
    qib_mtype_t m = 0;
    if ((st = map_obj_get_mtype(qibh, hlink, &m)) != TBS_STATUS_OK) return st;
    // Any object has a dbid, so the mtype is checked before the object is described as a
    // hyperlink.
    if (m != HLINK_MTYPE)
        return qib_query::not_supported(HLINK_SUBSYS, "hlink_get_idstr", m, __FILE__, __LINE__);
    tbs_dbid_t type = 0;
    char name[256];
    const char* path = nullptr;
    if ((st = map_obj_get_type(qibh, hlink, &type)) != TBS_STATUS_OK) return st;
    if ((st = map_obj_get_name(qibh, type, sizeof name, name)) != TBS_STATUS_OK) return st;
    if ((st = map_get_mount_dir_pname(qibh, 0, 1, &path)) != TBS_STATUS_OK) return st;
    const int n = std::snprintf(buf, static_cast<std::size_t>(size), "%s@%u@%s", name,
                                static_cast<unsigned>(hlink), path != nullptr ? path : "");
    // snprintf returns the length the full text needs without its terminator, so n equal to size
    // is already too long: the 16 characters of "Merge@42@/qibs/a" need a size of 17.
    if (n < 0 || n >= size) {
        // Emptied so that a cut-off id, which could name a different hyperlink, is never left
        // behind.
        buf[0] = '\0';
        tbs_log_int_error(HLINK_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_TOO_SMALL,
                          __FILE__, __LINE__, nullptr);
        return TBS_ST_ENAMETOOLONG;
    }
    return TBS_STATUS_OK;
}

// Splits "Merge@42@/qibs/a" into "Merge" and 42 and ignores whatever follows the digits, so the
// path is optional and not compared. name needs room for HLINK_TYPE_NAME_MAX characters and a
// terminator; it may have been written even when false is returned, while dbid is set only on
// true.
bool hlink_parse_short_idstr(const char* text, char* name, tbs_dbid_t* dbid) {
    if (text == nullptr) return false;
    const char* at = std::strchr(text, '@');
    // Refuses a text with no at sign, an empty name as in "@42", and a name that would overrun the
    // caller's buffer.
    if (at == nullptr || at == text || at - text > HLINK_TYPE_NAME_MAX) return false;
    std::memcpy(name, text, static_cast<std::size_t>(at - text));
    name[at - text] = '\0';
    const char* p = at + 1;
    // A digit must follow the at sign directly; blanks and signs are refused, unlike in
    // event_read_idstr.
    if (*p < '0' || *p > '9') return false;
    std::uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + static_cast<std::uint64_t>(*p - '0');
        // Tested after each digit, so v is below 2^32 before the next multiplication and cannot
        // wrap. Such a number makes the whole text invalid, not merely unknown.
        if (v > 0xffffffffULL) return false;
    }
    *dbid = static_cast<tbs_dbid_t>(v);
    return true;
}

// Looks up the object by its dbid and then demands that its type is the one named in the text. The
// quiet argument turns a malformed text into plain not found; otherwise a message is printed and
// an error returned.
tbs_status_t hlink_lookup_short_idstr(qibinfo* qibh, const char* text, int quiet,
                                      tbs_dbid_t* hlink) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    qib_query::called(HLINK_SUBSYS, "hlink_lookup_short_idstr");
    if (text == nullptr || hlink == nullptr) return bad_args("hlink_lookup_short_idstr", __LINE__);
    *hlink = 0;
    char name[HLINK_TYPE_NAME_MAX + 1];
    tbs_dbid_t dbid = 0;
    if (!hlink_parse_short_idstr(text, name, &dbid)) {
        if (quiet != 0) return TBS_ST_NOT_FOUND;
        imsg_print_shared(IMSG_ERROR, HLINK_SUBSYS, &_hlink_qib_msg_table, HLINK_MSG_INVALID_ID,
                          text);
        return TBS_ST_ERROR;
    }
    // "Merge@0" parses, but 0 is no object, so no transaction is started for it.
    if (dbid == 0) return TBS_ST_NOT_FOUND;
    read_trans t(qibh);
    if ((st = t.start()) != TBS_STATUS_OK) return st;
    // No such hyperlink is no failure: the level ends normally, so that a
    // caller's transaction around the lookup stays open.
    auto not_found = [&t] {
        const tbs_status_t e = t.end();
        return e != TBS_STATUS_OK ? e : TBS_ST_NOT_FOUND;
    };
    qib_mtype_t m = 0;
    const int r = db_obj_get_mtype(t.dbh(), dbid, &m);
    if (r == DB_NO_SUCH_DBID) return not_found();
    if (r != DB_OK) return t.fail_db(r, "hlink_lookup_idstr", __LINE__);
    // An existing object of another mtype counts as no hyperlink, without an error.
    if (m != HLINK_MTYPE) return not_found();
    tbs_dbid_t type = 0, own = 0;
    st = map_obj_resolve_name(qibh, HLTYPE_MTYPE, name, &type);
    if (st == TBS_ST_NOT_FOUND) return not_found();
    // Returning here without end() leaves the abort to the destructor of t.
    if (st != TBS_STATUS_OK) return st;
    if ((st = map_obj_get_type(qibh, dbid, &own)) != TBS_STATUS_OK) return st;
    if ((st = t.end()) != TBS_STATUS_OK) return st;
    // "Merge@42" must not find object 42 when its type is a different one; the output then stays
    // 0.
    if (own != type) return TBS_ST_NOT_FOUND;
    *hlink = dbid;
    return TBS_STATUS_OK;
}

// Fetches one of the hyperlink's two texts, chosen by from_end, as an attribute value placed in
// the given area. *text is written only on success, so not found leaves it as the caller had it.
tbs_status_t hlink_get_text(qibinfo* qibh, tbs_dbid_t hlink, stg_area area, int from_end,
                            char** text) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    qib_query::called(HLINK_SUBSYS, "hlink_get_text");
    if (hlink == 0 || text == nullptr || area == STG_AREA_NULL)
        return bad_args("hlink_get_text", __LINE__);
    read_trans t(qibh);
    if ((st = t.start()) != TBS_STATUS_OK) return st;
    tbs_dbid_t attype = 0;
    if ((st = map_get_wk_obj(qibh, from_end != 0 ? HLINK_WK_FROM_TEXT : HLINK_WK_TO_TEXT,
                             &attype)) != TBS_STATUS_OK)
        return st;
    qib_value_t v{};
    // A qib without the text's attribute type has no such text.
    st = attype == 0 ? TBS_ST_NOT_FOUND : obj_get_attr(qibh, hlink, attype, area, &v);
    // Covers both a qib that lacks the attribute type and a hyperlink that carries no such
    // attribute.
    if (st == TBS_ST_NOT_FOUND) {
        const tbs_status_t e = t.end();
        return e != TBS_STATUS_OK ? e : TBS_ST_NOT_FOUND;
    }
    if (st != TBS_STATUS_OK) return st;
    if ((st = t.end()) != TBS_STATUS_OK) return st;
    *text = v.v.s;
    return TBS_STATUS_OK;
}

// out is filled before the transaction ends, so the returned status and not the record tells
// whether the read succeeded.
tbs_status_t hlink_hlinkh_get_arrow(qibinfo* qibh, tbs_dbid_t arrow, qib_hlinkh_t* out) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (arrow == 0 || out == nullptr) return bad_args("hlink_hlinkh_get_arrow", __LINE__);
    read_trans t(qibh);
    if ((st = t.start()) != TBS_STATUS_OK) return st;
    int r = 0;
    if (read_arrow(qibh, t.dbh(), arrow, out, &r) != TBS_STATUS_OK)
        return t.fail_db(r, "hlink_hlinkh_get_arrow", __LINE__);
    return t.end();
}

// Finds the arrow for a hyperlink's oid and reads it within a single transaction. Having no arrow
// ends normally as not found; failing to read the arrow just found is an error.
tbs_status_t hlink_oid_get_arrow(qibinfo* qibh, const tbs_oid_t* hlink, qib_hlinkh_t* out) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (hlink == nullptr || out == nullptr) return bad_args("hlink_oid_get_arrow", __LINE__);
    read_trans t(qibh);
    if ((st = t.start()) != TBS_STATUS_OK) return st;
    tbs_dbid_t arrow = 0;
    int r = db_hlink_find_arrow(t.dbh(), hlink, &arrow);
    if (r == DB_NOT_FOUND) {
        const tbs_status_t e = t.end();
        return e != TBS_STATUS_OK ? e : TBS_ST_NOT_FOUND;
    }
    if (r != DB_OK) return t.fail_db(r, "hlink_oid_get_arrow", __LINE__);
    if (read_arrow(qibh, t.dbh(), arrow, out, &r) != TBS_STATUS_OK)
        return t.fail_db(r, "hlink_oid_get_arrow", __LINE__);
    return t.end();
}

// Does the first half of hlink_oid_get_arrow, for callers that need the arrow's dbid and not its
// ends.
tbs_status_t hlink_find_arrow(qibinfo* qibh, const tbs_oid_t* hlink, tbs_dbid_t* arrow) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (hlink == nullptr || arrow == nullptr) return bad_args("hlink_find_arrow", __LINE__);
    read_trans t(qibh);
    if ((st = t.start()) != TBS_STATUS_OK) return st;
    const int r = db_hlink_find_arrow(t.dbh(), hlink, arrow);
    if (r == DB_NOT_FOUND) {
        const tbs_status_t e = t.end();
        return e != TBS_STATUS_OK ? e : TBS_ST_NOT_FOUND;
    }
    if (r != DB_OK) return t.fail_db(r, "hlink_find_arrow", __LINE__);
    return t.end();
}

// Gives a handle for the qib with this oid. qibh may be null, in which case there is no own qib to
// compare with and the lookup is done at once.
tbs_status_t hlink_qib_oid_to_qibh(qibinfo* qibh, const tbs_oid_t* qib_oid, int quiet,
                                   qibinfo** out, int* lookup_flag) {
    if (qib_oid == nullptr || out == nullptr) return bad_args("hlink_qib_oid_to_qibh", __LINE__);
    *out = nullptr;
    int unique = 0;
    if (qibh != nullptr) {
        tbs_oid_t own{};
        const tbs_status_t st = map_get_qib_oid(qibh, &own);
        if (st != TBS_STATUS_OK) return st;
        // When the oid is the caller's own, its handle is returned directly and no lookup takes
        // place.
        if (same(own, *qib_oid)) {
            *out = qibh;
            return TBS_STATUS_OK;
        }
    }
    const tbs_status_t st =
        suspended(qibh, [&] { return map_qib_oid_to_qibh(qib_oid, quiet, out, &unique); });
    if (lookup_flag != nullptr) *lookup_flag = unique;
    // Makes null the answer for every failure, whatever the lookup stored before it failed.
    if (st != TBS_STATUS_OK) *out = nullptr;
    return st;
}

// Returns a handle and a dbid that belong together: the dbid holds only in that qib and not
// necessarily in qibh. Both outputs are set after the last step, so a failure leaves them
// untouched.
tbs_status_t hlink_hlinkh_get_hlink(qibinfo* qibh, tbs_dbid_t arrow, qibinfo** hlink_qibh,
                                    tbs_dbid_t* hlink) {
    if (hlink_qibh == nullptr || hlink == nullptr) return bad_args("hlink_hlinkh_get_hlink", __LINE__);
    qib_hlinkh_t a{};
    tbs_status_t st = hlink_hlinkh_get_arrow(qibh, arrow, &a);
    if (st != TBS_STATUS_OK) return st;
    qibinfo* q = nullptr;
    if ((st = hlink_qib_oid_to_qibh(qibh, &a.hlink_qib, 0, &q, nullptr)) != TBS_STATUS_OK)
        return st;
    tbs_dbid_t d = 0;
    // Read in the hyperlink's qib with the caller's transaction suspended.
    if ((st = on(qibh, q, [&] { return map_obj_oid_to_dbid(q, &a.hlink, &d); })) !=
        TBS_STATUS_OK)
        return st;
    *hlink_qibh = q;
    *hlink = d;
    return TBS_STATUS_OK;
}

// Turns the view's uuid into an oid and then a dbid, and asks whether that object has a hyperlink.
// An unknown view gives not found with the flag at 0.
tbs_status_t hlink_view_has_hlink(qibinfo* qibh, const tbs_uuid_t* view, int* flag) {
    qib_query::called(HLINK_SUBSYS, "hlink_view_has_hlink");
    if (qibh == nullptr || flag == nullptr || view == nullptr)
        return bad_args("hlink_view_has_hlink", __LINE__);
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    *flag = 0;
    tbs_oid_t oid{};
    tbs_uuid_to_oid(view, &oid);
    read_trans t(qibh);
    if ((st = t.start()) != TBS_STATUS_OK) return st;
    tbs_dbid_t dbid = 0;
    st = map_obj_oid_to_dbid(qibh, &oid, &dbid);
    if (st == TBS_ST_NOT_FOUND) {
        const tbs_status_t e = t.end();
        return e != TBS_STATUS_OK ? e : TBS_ST_NOT_FOUND;
    }
    if (st != TBS_STATUS_OK) return st;
    int f = 0;
    if ((st = obj_has_hlink(qibh, dbid, 0, 1, &f)) != TBS_STATUS_OK) return st;
    // The second query differs only in its selector, and it is skipped once the first has found a
    // hyperlink.
    if (f == 0 && (st = obj_has_hlink(qibh, dbid, 0, 0, &f)) != TBS_STATUS_OK) return st;
    // The flag is stored after the transaction has ended, so it stays 0 if ending fails.
    if ((st = t.end()) != TBS_STATUS_OK) return st;
    *flag = f;
    return TBS_STATUS_OK;
}
