// Event records: reads in both layouts, owners, id strings, the process's
// who-and-when and its default, comments.
#include "qib/event.h"

#include <sys/time.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/info_frame.h"
#include "db/db_meta.h"
#include "ks/strutl.h"
#include "ks/sysutl_host.h"
#include "ks/sysutl_user.h"
#include "qib/acc.h"
#include "qib/map_db.h"
#include "qib/map_perm.h"
#include "qib/ob.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"

using qib_info::read_frame;

namespace {

// Reads event records, turns event ids into text and back, merges comments, and builds the record
// of who acts and when. A record's area says who owns its five texts: null for the database layer,
// heap for blocks freed one by one, any other area for that area as a whole. event_realloc moves a
// record to a new owner and event_info_free goes by the same word, so area and text pointers must
// change together. A process-wide default, once set, replaces the current user in
// event_info_get_def_or_curr. event_get_info and event_lookup_idstr hand out a result only after
// their transaction has ended well.
constexpr const char* source = "lib/qib/src/event/event.cpp";

// Messages of "qib/event" (set 19).
enum : int { EVENT_MSG_INVALID_ID = 0, EVENT_MSG_COUNT = 1 };
// Both arrays are indexed by the enum above, so a new message needs an entry in each at the same
// position.
const char* const event_texts[EVENT_MSG_COUNT] = {"Invalid event identifier: \"%s\".\n"};
const std::int16_t event_numbers[EVENT_MSG_COUNT] = {1};
const imsg_msg_table event_table = {"qib_lib",       EVENT_SUBSYS, 19, EVENT_MSG_COUNT,
                                    event_texts, event_numbers};

// The shared empty text that empty texts of an area point at.
char shared_empty[1] = {'\0'};

// The process-wide default: a heap-owned record and whether it is set.
qib_event_info_t default_info{};
// default_info holds texts to be freed only while this is true.
bool default_set = false;

// Gives the addresses of the text fields, not the texts, so one loop can copy, replace or free
// them all. A text field left out here would be neither copied by event_realloc nor freed with the
// heap texts.
std::array<char**, 5> texts_of(qib_event_info_t* info) {
    return {&info->user, &info->group, &info->fullname, &info->host, &info->comment};
}

// Used where no read_frame exists yet to report through; the line is passed in so that the report
// points at the caller's check.
tbs_status_t invalid(const char* op, int line) {
    return qib_query::bad_args(EVENT_SUBSYS, op, source, line, TBS_ST_ERROR);
}

// Owner words that name a storage area texts may be copied into.
bool real_area(stg_area area) {
    // Null is no destination for a copy because it marks texts that event_info_free gives back to
    // the database layer.
    return area != STG_AREA_NULL && area != QIB_EVENT_AREA_DECODED;
}

// Frees heap-owned texts one by one (the shared empty text only forgotten).
void free_heap_texts(qib_event_info_t* info) {
    for (char** t : texts_of(info)) {
        // shared_empty is static storage, so handing it to stg_free would be an error. Setting
        // each pointer to null makes a second call on the same record harmless.
        if (*t != nullptr && *t != shared_empty) stg_free(*t);
        *t = nullptr;
    }
}

// Lifts the older record into the current layout. The text pointers are taken over, not
// duplicated, so both records refer to the same strings afterwards. The older time has whole
// seconds only, hence zero microseconds.
void from_legacy(const qib_event_legacy_info_t& l, qib_event_info_t* e) {
    e->area = l.area;
    e->kind = l.kind;
    e->time.tv_sec = l.time;
    e->time.tv_usec = 0;
    e->user = l.user;
    e->group = l.group;
    e->fullname = l.fullname;
    e->host = l.host;
    e->comment = l.comment;
    e->rel_obj = l.rel_obj;
    e->op = l.op;
}

// A copy of the text in the area, or null when there is none; *failed when
// a text could not be copied.
char* copy_into(stg_area area, const char* text, bool* failed) {
    // An absent text stays null and an empty one becomes shared_empty, so the two remain distinct
    // and neither can fail. The flag is only ever raised, which lets a caller make several copies
    // and test it once.
    if (text == nullptr) return nullptr;
    if (text[0] == '\0') return shared_empty;
    char* c = stg_area_strdup(area, text);
    if (c == nullptr) *failed = true;
    return c;
}

}  // namespace

// ---- Reads --------------------------------------------------------------------------------

tbs_status_t event_get_info(qibinfo* qibh, tbs_dbid_t event, stg_area area,
                            qib_event_info_t* info) {
    read_frame f(qibh, EVENT_SUBSYS, "event_get_info", source);
    // Null is accepted as an area here, unlike in the functions that test real_area: it means the
    // texts may stay with the database layer.
    if (info == nullptr || area == QIB_EVENT_AREA_DECODED) {
        qib_info::called(EVENT_SUBSYS, "event_get_info");
        return f.bad_args(__LINE__);
    }
    *info = qib_event_info_t{};
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    std::int32_t fl = 0;
    if ((st = map_get_feature_level(qibh, &fl)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    qib_event_info_t got{};
    int r = DB_OK;
    // Level 7 is the first to store the current layout; at level 6 and below the older record is
    // read and converted.
    if (fl >= 7) {
        r = db_event_get_info(f.dbh(), event, &got);
    } else {
        qib_event_legacy_info_t legacy{};
        r = db_event_legacy_get_info(f.dbh(), event, &legacy);
        if (r == DB_OK) from_legacy(legacy, &got);
    }
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    // from_legacy copied the area word from the stored record. It is overwritten because the texts
    // now belong to the database layer, and event_info_free chooses db_event_free by this value.
    got.area = STG_AREA_NULL;
    // For a null or heap request the database's own texts are handed out, still marked null, so
    // the caller has to release them with event_info_free and a valid handle.
    if (area != STG_AREA_NULL && area != STG_AREA_HEAP) {
        // The last argument gives the database texts back once the copies exist. When a copy
        // fails, got still holds the old texts, which is why they are freed on the next line.
        if ((st = event_realloc(qibh, &got, area, 1)) != TBS_STATUS_OK) {
            event_info_free(qibh, &got);
            return f.fail(st, __LINE__);
        }
    }
    // Ending comes before the result is stored, so a failed end leaves the caller with the zeroed
    // record and nothing to free.
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) {
        event_info_free(qibh, &got);
        return st;
    }
    *info = got;
    return TBS_STATUS_OK;
}

tbs_status_t event_get_obj(qibinfo* qibh, tbs_dbid_t event, tbs_dbid_t* obj, tbs_dbid_t* elem) {
    read_frame f(qibh, EVENT_SUBSYS, "event_get_obj", source);
    if (obj == nullptr || elem == nullptr) {
        qib_info::called(EVENT_SUBSYS, "event_get_obj");
        return f.bad_args(__LINE__);
    }
    *obj = 0;
    *elem = 0;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    // Read into locals so that a failed call leaves both outputs at 0.
    tbs_dbid_t o = 0, e = 0;
    if ((st = f.reported(db_event_get_obj(f.dbh(), event, &o, &e), __LINE__)) == TBS_STATUS_OK) {
        *obj = o;
        *elem = e;
    }
    return st;
}

// ---- Id strings -----------------------------------------------------------------------------

tbs_status_t event_get_idstr(qibinfo*, tbs_dbid_t event, int size, char* buf) {
    qib_info::called(EVENT_SUBSYS, "event_get_idstr");
    // A null buffer passes only together with size 0; whether the text fits is then left to
    // strutl_cpy_buf.
    if (size < 0 || (size > 0 && buf == nullptr)) return invalid("event_get_idstr", __LINE__);
    char scratch[EVENT_IDSTR_SIZE];
    // The cast makes the argument match the format whatever the width of tbs_dbid_t.
    std::snprintf(scratch, sizeof scratch, "%lu", static_cast<unsigned long>(event));
    if (strutl_cpy_buf(buf, scratch, static_cast<std::size_t>(size)) != 0) {
        tbs_log_int_error(EVENT_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_TOO_SMALL, source,
                          __LINE__, nullptr);
        return TBS_ST_ENAMETOOLONG;
    }
    return TBS_STATUS_OK;
}

// Sorts a text into no number, a number too large for a dbid, or a number. " 12abc" gives 12,
// "abc" gives none, "4294967296" and "-5" give too_big, and "-0" gives the number 0. The output is
// 0 unless a number is returned.
event_idstr_read event_read_idstr(const char* idstr, tbs_dbid_t* dbid) {
    *dbid = 0;
    if (idstr == nullptr) return event_idstr_read::none;
    // As "%lu" reads: blanks, a sign, digits, the rest ignored.
    const char* p = idstr;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    // The increment skips either sign, while only a minus is remembered.
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (!std::isdigit(static_cast<unsigned char>(*p))) return event_idstr_read::none;
    std::uint64_t v = 0;
    bool big = false;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        v = v * 10 + static_cast<std::uint64_t>(*p - '0');
        if (v > 0xffffffffULL) big = true;
        // The loop goes on over the remaining digits, so v is put back to 4294967296 each time;
        // ten times that plus a digit still fits in 64 bits.
        if (big) v = 0xffffffffULL + 1;  // keep it past 32 bits without wrapping
    }
    // "%lu" negates what it read: "-n" is a number above 32 bits unless n
    // is 0, never truncated into another dbid.
    if (big || (negative && v != 0)) return event_idstr_read::too_big;
    *dbid = static_cast<tbs_dbid_t>(v);
    return event_idstr_read::number;
}

// Finds the event an id text names by reading its record. The quiet argument matters only for text
// that holds no number: not found without a message when set, a printed message and an error
// otherwise. A number that matches no event is never reported as an error.
tbs_status_t event_lookup_idstr(qibinfo* qibh, const char* idstr, int quiet, tbs_dbid_t* event) {
    qib_info::called(EVENT_SUBSYS, "event_lookup_idstr");
    if (event == nullptr) return invalid("event_lookup_idstr", __LINE__);
    *event = 0;
    std::int32_t fl = 0;
    // Asked before the text is parsed, so trouble with the handle is returned even when the text
    // is bad too.
    tbs_status_t st = map_get_feature_level(qibh, &fl);
    if (st != TBS_STATUS_OK) return st;
    tbs_dbid_t dbid = 0;
    switch (event_read_idstr(idstr, &dbid)) {
    case event_idstr_read::none:
        if (quiet) return TBS_ST_NOT_FOUND;
        imsg_print(IMSG_ERROR, &event_table, EVENT_MSG_INVALID_ID, idstr != nullptr ? idstr : "");
        return TBS_ST_ERROR;
    // No dbid can be that large, so the event cannot exist and the database need not be asked.
    case event_idstr_read::too_big: return TBS_ST_NOT_FOUND;
    case event_idstr_read::number: break;
    }
    // 0 stands for no event throughout, and would be indistinguishable from the cleared output.
    if (dbid == 0) return TBS_ST_NOT_FOUND;
    read_frame f(qibh, EVENT_SUBSYS, "event_lookup_idstr", source);
    if ((st = f.start()) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    int r = DB_OK;
    if (fl >= 7) {
        // The record is read only to see whether it exists, and its texts go straight back to the
        // database layer with the free call that matches its layout.
        qib_event_info_t scratch{};
        r = db_event_get_info(f.dbh(), dbid, &scratch);
        if (r == DB_OK) db_event_free(f.dbh(), &scratch);
    } else {
        qib_event_legacy_info_t scratch{};
        r = db_event_legacy_get_info(f.dbh(), dbid, &scratch);
        if (r == DB_OK) db_event_legacy_free(f.dbh(), &scratch);
    }
    if (r == DB_NO_SUCH_DBID) {
        // A missing event is an ordinary answer, so the transaction is ended rather than failed.
        if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
        return TBS_ST_NOT_FOUND;
    }
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *event = dbid;
    return TBS_STATUS_OK;
}

// ---- Who and when ---------------------------------------------------------------------------

tbs_status_t event_info_get_curr(qibinfo* qibh, stg_area area, qib_event_info_t* info) {
    // Describes the caller of the process: user, group, full name, host and time; the comment
    // stays null. When a copy or the time fails, info keeps the texts made so far with its area
    // set, so event_info_free can still release them.
    qib_info::called(EVENT_SUBSYS, "event_info_get_curr");
    if (info == nullptr || !real_area(area)) return invalid("event_info_get_curr", __LINE__);
    *info = qib_event_info_t{};
    info->area = area;
    bool failed = false;
    const char* user = sysutl_myloginname();
    // Without a login name the user id is translated instead, and the result counts only if found
    // is set; otherwise the user stays null. The group below follows the same pattern.
    if (user == nullptr) {
        const credutl_sid_t sid = sysutl_myusid();
        int found = 0;
        const char* name = sysutl_usid_to_user(&sid, SYSUTL_SID_NAME, &found);
        if (found) user = name;
    }
    info->user = copy_into(area, user, &failed);
    const char* group = sysutl_mygroupname();
    if (group == nullptr) {
        const credutl_sid_t sid = sysutl_mygsid();
        int found = 0;
        const char* name = sysutl_gsid_to_group(&sid, SYSUTL_SID_NAME, &found);
        if (found) group = name;
    }
    info->group = copy_into(area, group, &failed);
    info->fullname = copy_into(area, sysutl_myfullname(), &failed);
    info->host = copy_into(area, sysutl_myhostname(), &failed);
    if (failed) return TBS_ST_ENOMEM;
    // With a handle the time is taken from ob_get_time, so it can fail; without one the local
    // clock is used.
    if (qibh != nullptr) {
        struct timeval now {};
        const tbs_status_t st = ob_get_time(qibh, &now);
        if (st != TBS_STATUS_OK) return st;
        info->time.tv_sec = static_cast<std::int32_t>(now.tv_sec);
        info->time.tv_usec = static_cast<std::int32_t>(now.tv_usec);
    } else {
        struct timeval now {};
        gettimeofday(&now, nullptr);
        info->time.tv_sec = static_cast<std::int32_t>(now.tv_sec);
        info->time.tv_usec = static_cast<std::int32_t>(now.tv_usec);
    }
    return TBS_STATUS_OK;
}

// Replaces the process-wide default. The user is required, the other texts may be null, and the
// time has whole seconds only.
tbs_status_t event_info_set_default(const char* user, const char* group, const char* fullname,
                                    const char* host, std::int32_t time) {
    qib_info::called(EVENT_SUBSYS, "event_info_set_default");
    if (user == nullptr) return invalid("event_info_set_default", __LINE__);
    qib_event_info_t fresh{};
    fresh.area = STG_AREA_HEAP;
    fresh.time.tv_sec = time;
    bool failed = false;
    // Unlike copy_into, this gives an empty text a heap block of its own, which free_heap_texts
    // then frees like any other.
    auto dup = [&](const char* text) -> char* {
        if (text == nullptr) return nullptr;
        char* c = stg_strdup(text);
        if (c == nullptr) failed = true;
        return c;
    };
    fresh.user = dup(user);
    fresh.group = dup(group);
    fresh.fullname = dup(fullname);
    fresh.host = dup(host);
    if (failed) {
        free_heap_texts(&fresh);
        return TBS_ST_ENOMEM;
    }
    // The old default goes only after every copy has succeeded, so running out of memory leaves it
    // in force.
    event_info_clear_default();
    // Ownership of the heap texts passes to default_info with this assignment, so fresh must not
    // be freed afterwards.
    default_info = fresh;
    default_set = true;
    return TBS_STATUS_OK;
}

// May be called with no default set; it then just resets the record again.
tbs_status_t event_info_clear_default() {
    qib_info::called(EVENT_SUBSYS, "event_info_clear_default");
    if (default_set) free_heap_texts(&default_info);
    default_info = qib_event_info_t{};
    default_set = false;
    return TBS_STATUS_OK;
}

namespace {

// Gives out a copy of the default. The permission check needs a qib and is skipped without a
// handle.
tbs_status_t get_default(qibinfo* qibh, stg_area area, qib_event_info_t* info) {
    if (!default_set) return TBS_ST_NOT_FOUND;
    tbs_status_t st = TBS_STATUS_OK;
    if (qibh != nullptr && (st = acc_check_setevent(qibh)) != TBS_STATUS_OK) return st;
    qib_event_info_t copy = default_info;
    // copy still shares its texts with default_info, so the old ones must not be freed here:
    // free_old is 0, and the call swaps in fresh copies. On failure info is left untouched.
    if ((st = event_realloc(qibh, &copy, area, 0)) != TBS_STATUS_OK) return st;
    *info = copy;
    return TBS_STATUS_OK;
}

}  // namespace

tbs_status_t event_info_get_default(qibinfo* qibh, stg_area area, qib_event_info_t* info) {
    qib_info::called(EVENT_SUBSYS, "event_info_get_default");
    if (info == nullptr || !real_area(area)) return invalid("event_info_get_default", __LINE__);
    return get_default(qibh, area, info);
}

// A default that is set decides the outcome: if acc_check_setevent refuses it, that status is
// returned, with no falling back to the current user.
tbs_status_t event_info_get_def_or_curr(qibinfo* qibh, stg_area area, qib_event_info_t* info) {
    if (info == nullptr || !real_area(area)) {
        qib_info::called(EVENT_SUBSYS, "event_info_get_def_or_curr");
        return invalid("event_info_get_def_or_curr", __LINE__);
    }
    if (default_set) {
        qib_info::called(EVENT_SUBSYS, "event_info_get_default");
        return get_default(qibh, area, info);
    }
    return event_info_get_curr(qibh, area, info);
}

// ---- Owners ---------------------------------------------------------------------------------

tbs_status_t event_realloc(qibinfo* qibh, qib_event_info_t* info, stg_area area, int free_old) {
    // Copies all texts first, then releases the old ones if asked, and only then changes the
    // record. If a copy fails, the record is exactly as it was.
    qib_info::called(EVENT_SUBSYS, "event_realloc");
    if (info == nullptr || !real_area(area)) return invalid("event_realloc", __LINE__);
    std::array<char*, 5> copies{};
    bool failed = false;
    // These are addresses of the fields in info, so they stay usable after event_info_free has set
    // the texts themselves to null.
    const auto old = texts_of(info);
    for (std::size_t i = 0; i < old.size(); ++i) copies[i] = copy_into(area, *old[i], &failed);
    if (failed) {
        // Heap copies are given back; an area keeps its blocks until it goes.
        if (area == STG_AREA_HEAP)
            for (char* c : copies)
                if (c != nullptr && c != shared_empty) stg_free(c);
        return TBS_ST_ENOMEM;
    }
    if (free_old) {
        // info->area must still name the old owner at this point, since it decides how the old
        // texts are released.
        const tbs_status_t st = event_info_free(qibh, info);
        if (st != TBS_STATUS_OK) {
            if (area == STG_AREA_HEAP)
                for (char* c : copies)
                    if (c != nullptr && c != shared_empty) stg_free(c);
            return st;
        }
    }
    info->area = area;
    for (std::size_t i = 0; i < old.size(); ++i) *old[i] = copies[i];
    return TBS_STATUS_OK;
}

// Releases the texts according to the area word. Null needs a working qibh to reach the database
// layer, heap needs none, and for other areas nothing is done and the pointers stay, as the area
// owns the blocks.
tbs_status_t event_info_free(qibinfo* qibh, qib_event_info_t* info) {
    qib_info::called(EVENT_SUBSYS, "event_info_free");
    if (info == nullptr) return invalid("event_info_free", __LINE__);
    if (info->area == STG_AREA_NULL) {
        db_handle* dbh = nullptr;
        tbs_status_t st = map_get_dbh(qibh, 1, 0, &dbh);
        if (st != TBS_STATUS_OK) return st;
        const int r = db_event_free(dbh, info);
        if (r != DB_OK) return map_db_report_error(qibh, r);
        for (char** t : texts_of(info)) *t = nullptr;
        return TBS_STATUS_OK;
    }
    if (info->area == STG_AREA_HEAP) free_heap_texts(info);
    return TBS_STATUS_OK;
}

// ---- Comments -------------------------------------------------------------------------------

tbs_status_t event_combine_comments(const char* old_comment, const char* new_comment, int mode,
                                    stg_area area, char** combined) {
    // The range test relies on append being the lowest mode and replace the highest; with that,
    // the default case below is reached for replace.
    if (mode < EVENT_COMMENT_APPEND || mode > EVENT_COMMENT_REPLACE || !real_area(area) ||
        combined == nullptr)
        return invalid("event_combine_comments", __LINE__);
    *combined = nullptr;
    const char* o = old_comment != nullptr ? old_comment : "";
    const char* n = new_comment != nullptr ? new_comment : "";
    auto ends_in_newline = [](const char* s) {
        const std::size_t len = std::strlen(s);
        return len > 0 && s[len - 1] == '\n';
    };
    // first, separator, second: one of them may be empty.
    const char* first = "";
    // Stays empty for replace, so the old comment drops out and no separator is added.
    const char* second = "";
    switch (mode) {
    case EVENT_COMMENT_APPEND:
        first = o;
        second = n;
        break;
    case EVENT_COMMENT_INSERT:
        first = n;
        second = o;
        break;
    default: first = n; break;
    }
    // A newline is put in only between two non-empty parts and only if the first does not bring
    // one: "a" and "b" give "a\nb", and so do "a\n" and "b".
    const char* sep = first[0] != '\0' && second[0] != '\0' && !ends_in_newline(first) ? "\n" : "";
    char* text = strutl_concat_area(area, 3, first, sep, second);
    if (text == nullptr) return TBS_ST_ENOMEM;
    const std::size_t len = std::strlen(text);
    // Just one trailing newline is dropped: "a\n\n" becomes "a\n", and a lone "\n" becomes empty.
    if (len > 0 && text[len - 1] == '\n') text[len - 1] = '\0';
    // An empty outcome is success with *combined left null, so callers must expect null along with
    // an OK status.
    if (text[0] == '\0') {
        if (area == STG_AREA_HEAP) stg_free(text);
        return TBS_STATUS_OK;
    }
    *combined = text;
    return TBS_STATUS_OK;
}
