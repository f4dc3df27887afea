// The recording fake of the repository library's entries.

#include "qibrpc_fake.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "ks/xdrstg.h"

namespace qibrpc_fake {
namespace {

// Stands in for the repository library under the dispatcher: each fake entry writes its name and
// arguments as a line of text, then answers with made-up values that a test can recognise in the
// reply. A test calls install() to hand over the table and reset the settings, adjusts them with
// the set_ functions, sends a request through serve(), and reads what ran from calls() or
// joined(). Settings, recorded lines and the last caller seen are globals shared by the entries,
// so one test's leftovers reach the next unless install() runs first.
char handle_storage[8][16];
std::vector<std::string> g_calls;
tbs_status_t g_status = 0;
std::int32_t g_acl = 0, g_feature = 8, g_min_client = 0;
tbs_status_t g_register_status = 0;
int g_register_handle = 0;
// A scan hands out the numbers 1 to this total. It is read afresh on each batch, so changing it
// also changes where scans already open will end.
std::int32_t g_scan_total = 3;
// Goes up when scan() creates a scan and down wherever one is deleted. install() leaves it alone,
// so a scan that nobody closed still shows in a later test.
int g_open_scans = 0;
bool g_overfill = false;
// Overwritten by each recorded call, so after a request it describes the caller as the last
// recorded entry saw it.
seen_caller g_caller{};
bool g_open_refuse = false;
tbs_status_t g_open_status = 0;
// Kept apart from g_calls so that joined() is still empty when the open check ran but no entry
// did. clear() does not touch it; install() empties it.
std::vector<std::string> g_open_checks;

// The permission and the status are set independently. With refuse false and status 1001 this says
// "allowed" and fails at once, which lets a test show that a failed decision counts as a refusal.
tbs_status_t fake_open_check(qibinfo* h, int, int* allowed) {
    g_open_checks.push_back(handle_name(h));
    *allowed = g_open_refuse ? 0 : 1;
    return g_open_status;
}

// What an opaque cursor really points to here. next is the number the following batch starts with,
// and done means the last items are out but the cursor is still held, so one more call has to end
// it.
struct fake_scan {
    std::int32_t next;
    bool done;
};

// These overloads give rec() the text for each kind of argument. A new one must stand above rec():
// for plain integers and character pointers the template finds only the overloads declared before
// it.
std::string name_of(const qibinfo* h) {
    return handle_name(h);
}
// Tells a missing cell ("nocell") from a cell that holds a null handle ("null").
std::string name_of(qibinfo** cell) {
    return cell == nullptr ? "nocell" : handle_name(*cell);
}
std::string name_of(std::uint32_t v) {
    return std::to_string(v);
}
std::string name_of(std::int32_t v) {
    return std::to_string(v);
}
// The quotes keep an empty string, shown as '', apart from a null pointer, shown as nostr.
std::string name_of(const char* s) {
    return s == nullptr ? "nostr" : std::string("'").append(s).append("'");
}
// Shows just the first byte, enough to tell test ids apart: a uuid starting with 0xab becomes
// "uab". Object ids are printed through this overload too, so a missing one also reads "nouuid".
std::string name_of(const tbs_uuid_t* u) {
    if (u == nullptr) return "nouuid";
    char buf[8];
    std::snprintf(buf, sizeof buf, "u%02x", u->time_low[0]);
    return buf;
}
std::string name_of(const tbs_timeval_t* t) {
    return t == nullptr ? "notime" : "t" + std::to_string(t->tv_sec);
}
std::string name_of(const qib_cltxt_info_t* c) {
    return c == nullptr ? "noinfo" : "info" + std::to_string(c->cltxt_pool);
}
std::string name_of(const credutl_sid_credentials_t& c) {
    return "sid" + std::to_string(c.count);
}
std::string name_of(const credutl_whole_credentials_t& c) {
    return "whole" + std::to_string(c.count);
}
// Prints the state and not the address, so expected texts stay the same from run to run. Entries
// must record before they call scan(), which may set or null the cursor.
std::string name_of(qib_cursor_h_t* c) {
    if (c == nullptr) return "nocursor";
    return *c == nullptr ? "new" : "scan";
}

// Builds one line per call, with the arguments joined by commas from left to right: a handle 0,
// the id 7 and the string a give name(h0,7,'a'). The fold over the comma operator guarantees that
// order, and the first flag leaves out the leading comma.
template <typename... A>
void rec(const char* name, const A&... args) {
    std::string line = name;
    line += "(";
    bool first = true;
    ((line += (first ? "" : ","), line += name_of(args), first = false), ...);
    line += ")";
    g_calls.push_back(line);
    // The caller is copied while the entry is running, because the dispatcher's record describes
    // it only during the request and tests look at it after the reply.
    const qib_caller_t* c = qib_caller_current();
    g_caller = {c->in_request,        c->privileged, c->local,
                c->kernel_uid,        c->nobody,     credutl_sid_to_uid(&c->whole.user_sid),
                handle_name(c->qibh), c->group_code};
}

// The batch protocol of the library's scans.
tbs_status_t scan(qib_cursor_h_t* cursor, std::int32_t room, std::int32_t* count,
                  std::int32_t* out_first) {
    // An entry given no cursor cell fails here, before the cell is read and before a scan is
    // created.
    if (cursor == nullptr) return 1072;
    auto* s = reinterpret_cast<fake_scan*>(*cursor);
    // The previous batch handed out the last items, so this call just ends the scan: it frees it,
    // nulls the cursor and returns 0 whatever g_status says. The count is not written, so it must
    // arrive as zero, since the entries fill their arrays by it afterwards.
    if (s != nullptr && s->done) {
        delete s;
        --g_open_scans;
        *cursor = nullptr;
        return 0;
    }
    // A null cursor starts a new scan at item 1. The cursor is stored before any items are
    // counted, so even a reply that cannot be sent leaves a scan its holder can close.
    if (s == nullptr) {
        s = new fake_scan{1, false};
        ++g_open_scans;
        *cursor = reinterpret_cast<qib_cursor_h_t>(s);
    }
    // With a total of 3 and room for 2, the first call counts 2 from item 1, the second counts 1
    // from item 3, and a third ends the scan. Room 0 counts nothing and keeps the scan open while
    // items remain. Overfill changes just the reported count, to room + 1; the position moves by n
    // as usual.
    std::int32_t n = 0;
    while (n < room && s->next <= g_scan_total) ++n, ++s->next;
    *count = g_overfill ? room + 1 : n;
    *out_first = s->next - n;
    // The items have run out. If this batch carried some, the cursor stays set and the next call
    // ends the scan; if it carried none, as with a total of 0, the scan is freed now and the
    // caller gets a null cursor in the same reply.
    if (s->next > g_scan_total) {
        if (n > 0) {
            s->done = true;
        } else {
            delete s;
            --g_open_scans;
            *cursor = nullptr;
        }
    }
    // A failing status does not undo the batch: the count is stored and the scan has moved on.
    return g_status;
}
// Writes consecutive ids, so first 3 and n 2 give 3, 4. A count of zero writes nothing.
void fill_dbids(tbs_dbid_t* out, std::int32_t first, std::int32_t n) {
    for (std::int32_t i = 0; i < n; ++i) out[i] = static_cast<tbs_dbid_t>(first + i);
}

// Each id gets its own offset from base, so fields swapped in a reply stand out: base 10 gives
// branch 11, checkout 12, pred 13 and master 15. Clearing the whole record first keeps leftover
// bytes out of the reply.
void fill_ckout(qib_ckout_info_t* c, tbs_dbid_t base) {
    std::memset(c, 0, sizeof *c);
    c->reserved = 1;
    c->branch = base + 1;
    c->view_uuid = oid();
    std::strcpy(c->view_host, "host");
    std::strcpy(c->view_path, "/v");
    c->checkout = base + 2;
    c->pred = base + 3;
    c->pred_num = 4;
    c->master = base + 5;
}

// The entries are lambdas that capture nothing, so whatever steers them has to live in the globals
// above. The table starts zeroed, which leaves an entry not assigned here null.
qib_entries_t make() {
    qib_entries_t e{};
// The answer is the argument plus 1000, so id 7 comes back as 1007 and cannot be mistaken for an
// echo of the request. The value is stored even when g_status is a failure. Using the member's
// name for the recorded text keeps the two from drifting apart.
#define ONE_DBID(name)                                                                             \
    e.name = [](qibinfo* h, tbs_dbid_t d, tbs_dbid_t* out) {                                       \
        rec(#name, h, d);                                                                          \
        *out = d + 1000;                                                                           \
        return g_status;                                                                           \
    };
    ONE_DBID(qib_branch_get_elem)
    ONE_DBID(qib_branch_get_parent_branch)
    ONE_DBID(qib_elem_get_main_branch)
    ONE_DBID(qib_obj_get_type)
    ONE_DBID(qib_ver_get_branch)
    ONE_DBID(qib_vermap_get_info)
#undef ONE_DBID
    e.qib_obj_get_oid = [](qibinfo* h, tbs_dbid_t d, tbs_oid_t* out) {
        rec("qib_obj_get_oid", h, d);
        *out = oid();
        return g_status;
    };
    e.qib_type_get_occurs = [](qibinfo* h, tbs_dbid_t d, qib_occurs_t* out) {
        rec("qib_type_get_occurs", h, d);
        *out = 3;
        return g_status;
    };
    e.qib_ver_get_ver_num = [](qibinfo* h, tbs_dbid_t d, qib_ver_num_t* out) {
        rec("qib_ver_get_ver_num", h, d);
        *out = d + 1000;
        return g_status;
    };
// The answer is 1 because a place that no entry filled reads as 0 in the reply.
#define ONE_FLAG(name)                                                                             \
    e.name = [](qibinfo* h, tbs_dbid_t d, tbs_boolean_t* out) {                                    \
        rec(#name, h, d);                                                                          \
        *out = 1;                                                                                  \
        return g_status;                                                                           \
    };
    ONE_FLAG(qib_elem_is_text_file)
    ONE_FLAG(qib_obj_is_readable)
    ONE_FLAG(qib_nsdir_is_view_writable)
    ONE_FLAG(qib_nsdir_is_searchable)
#undef ONE_FLAG
    e.qib_ver_get_ckout_info = [](qibinfo* h, tbs_dbid_t d, qib_ckout_info_t* out) {
        rec("qib_ver_get_ckout_info", h, d);
        fill_ckout(out, d);
        return g_status;
    };
// The result depends on the first id alone; the second can be checked only in the recorded text.
#define TWO_DBID(name)                                                                             \
    e.name = [](qibinfo* h, tbs_dbid_t d, tbs_dbid_t d2, tbs_dbid_t* out) {                        \
        rec(#name, h, d, d2);                                                                      \
        *out = d + 1000;                                                                           \
        return g_status;                                                                           \
    };
    TWO_DBID(qib_branch_get_label_ver)
    TWO_DBID(qib_branch_get_sub_branch)
    TWO_DBID(qib_branch_get_ver)
#undef TWO_DBID
#define DBID_STR(name)                                                                             \
    e.name = [](qibinfo* h, tbs_dbid_t d, const char* s, tbs_dbid_t* out) {                        \
        rec(#name, h, d, s);                                                                       \
        *out = d + 1000;                                                                           \
        return g_status;                                                                           \
    };
    DBID_STR(qib_elem_get_branch)
    DBID_STR(qib_elem_idstr_to_version)
    DBID_STR(qib_nsdir_lookup_obj)
#undef DBID_STR
    e.qib_branch_get_ckout_ver = [](qibinfo* h, tbs_dbid_t d, const tbs_uuid_t* v,
                                    tbs_dbid_t* out) {
        rec("qib_branch_get_ckout_ver", h, d, v);
        *out = d + 1000;
        return g_status;
    };
    e.qib_elem_get_ckout = [](qibinfo* h, tbs_dbid_t d, const tbs_uuid_t* v,
                              qib_ckout_info_t* out) {
        rec("qib_elem_get_ckout", h, d, v);
        fill_ckout(out, d);
        return g_status;
    };
    e.qib_obj_get_fstat_db = [](qibinfo* h, tbs_dbid_t d, tbs_text_mode_t m, tbs_fstat_db_t* f) {
        rec("qib_obj_get_fstat_db", h, d, m);
        std::memset(f, 0, sizeof *f);
        f->kind = 1;
        f->mode = 0644;
        f->nlink = 1;
        // Needs more than 32 bits: the high word is 1 and the low word 2, so a size that is cut
        // short or has its halves swapped on the way out is noticed.
        f->size = 0x100000002LL;
        f->node = 9;
        return g_status;
    };
    e.qib_ob_get_wk_obj = [](qibinfo* h, qib_wkobj_t w, tbs_dbid_t* out) {
        rec("qib_ob_get_wk_obj", h, w);
        *out = static_cast<tbs_dbid_t>(w) + 1000;
        return g_status;
    };
    // There is no numeric id to derive an answer from here, so this entry and the similar ones
    // below return fixed numbers from 1001 up, each different, which shows whose result reached
    // the reply.
    e.qib_ob_view_uuid_to_view = [](qibinfo* h, const tbs_uuid_t* v, qib_view_info_h_t* out) {
        rec("qib_ob_view_uuid_to_view", h, v);
        *out = 1001;
        return g_status;
    };
    e.qib_obj_oid_to_dbid = [](qibinfo* h, const tbs_oid_t* o, tbs_dbid_t* out) {
        rec("qib_obj_oid_to_dbid", h, o);
        *out = 1002;
        return g_status;
    };
    e.qib_obj_resolve = [](qibinfo* h, qib_mtype_t m, const char* s, tbs_dbid_t* out) {
        rec("qib_obj_resolve", h, m, s);
        *out = 1003;
        return g_status;
    };
    e.qib_work_view_has_work = [](qibinfo* h, const tbs_uuid_t* v, tbs_boolean_t* out) {
        rec("qib_work_view_has_work", h, v);
        *out = 1;
        return g_status;
    };
    e.qib_hlink_view_has_hlink = [](qibinfo* h, const tbs_uuid_t* v, tbs_boolean_t* out) {
        rec("qib_hlink_view_has_hlink", h, v);
        *out = 1;
        return g_status;
    };
    e.qib_ob_is_enforcing_acls = [](qibinfo* h, qib_mtype_t m, tbs_boolean_t* out) {
        rec("qib_ob_is_enforcing_acls", h, m);
        *out = 1;
        return g_status;
    };
    e.qib_ob_check_qib_access = [](qibinfo* h, credutl_sid_credentials_t c, tbs_boolean_t* out) {
        rec("qib_ob_check_qib_access", h, c);
        *out = 1;
        return g_status;
    };
    e.qib_ob_check_qib_access_whole = [](qibinfo* h, credutl_whole_credentials_t c,
                                         tbs_boolean_t* out) {
        rec("qib_ob_check_qib_access_whole", h, c);
        *out = 1;
        return g_status;
    };
// There is nothing to return but the status, so what counts is the place of these calls in the
// recorded order. They fail along with the other entries when g_status is set, which lets a test
// check that the operation group is still stopped after a failure.
#define HANDLE_ONLY(name)                                                                          \
    e.name = [](qibinfo* h) {                                                                      \
        rec(#name, h);                                                                             \
        return g_status;                                                                           \
    };
    HANDLE_ONLY(qib_ob_start_op_group)
    HANDLE_ONLY(qib_ob_stop_op_group)
    HANDLE_ONLY(qib_ob_stop_op_group_next)
#undef HANDLE_ONLY
    e.qib_ob_gen_oid = [](qibinfo* h, tbs_oid_t* out) {
        rec("qib_ob_gen_oid", h);
        *out = oid();
        return g_status;
    };
    e.qib_ob_get_gen_num = [](qibinfo* h, qib_gen_num_t* out) {
        rec("qib_ob_get_gen_num", h);
        *out = 42;
        return g_status;
    };
    e.qib_ob_get_root_nsdir_elem = [](qibinfo* h, tbs_dbid_t* out) {
        rec("qib_ob_get_root_nsdir_elem", h);
        *out = 1004;
        return g_status;
    };
    e.qib_ob_get_time = [](qibinfo* h, tbs_timeval_t* out) {
        rec("qib_ob_get_time", h);
        *out = {1700000000, 250000};
        return g_status;
    };
    e.qib_ob_is_replicated = [](qibinfo* h, tbs_boolean_t* out) {
        rec("qib_ob_is_replicated", h);
        *out = 1;
        return g_status;
    };
    e.qib_ob_is_pc_line_count = [](qibinfo* h, tbs_boolean_t* out) {
        rec("qib_ob_is_pc_line_count", h);
        *out = 1;
        return g_status;
    };
    e.qib_ob_get_qib_owner_sid = [](qibinfo* h, credutl_sid_credentials_t** out) {
        // Static, so the pointer handed out is still good when the reply is encoded after this
        // call. It is one shared record and must not be freed.
        static credutl_sid_credentials_t owner{};
        rec("qib_ob_get_qib_owner_sid", h);
        *out = g_status == 0 ? &owner : nullptr;
        return g_status;
    };
    e.qib_obj_get_name = [](qibinfo* h, tbs_dbid_t d, std::uint32_t size, char* buf) {
        rec("qib_obj_get_name", h, d, size);
        // The size does not count the terminating zero, so the buffer must hold size + 1 bytes.
        // Longer text is cut: size 3 turns "name7" into "nam".
        std::snprintf(buf, size + 1, "name%u", d);
        return g_status;
    };
    e.qib_slink_get_text = [](qibinfo* h, tbs_dbid_t d, std::uint32_t size, char* buf) {
        rec("qib_slink_get_text", h, d, size);
        std::snprintf(buf, size + 1, "link");
        return g_status;
    };
    e.qib_obj_get_data_pname = [](qibinfo* h, tbs_dbid_t d, const tbs_oid_t* o, tbs_dbid_t d2,
                                  tbs_boolean_t f, std::uint32_t size, char* buf) {
        rec("qib_obj_get_data_pname", h, d, o, d2, f, size);
        std::snprintf(buf, size + 1, "/p");
        return g_status;
    };
    e.qib_ver_construct_cltxt_pname = [](qibinfo* h, tbs_dbid_t d, const tbs_oid_t* o,
                                         tbs_dbid_t d2, tbs_text_mode_t m, std::uint32_t size,
                                         char* buf, tbs_boolean_t* exists) {
        rec("qib_ver_construct_cltxt_pname", h, d, o, d2, m, size);
        std::snprintf(buf, size + 1, "/c");
        *exists = 1;
        return g_status;
    };
    e.qib_ver_construct_cltxt_prep_suf = [](qibinfo* h, tbs_dbid_t d, const tbs_oid_t* o,
                                            tbs_dbid_t d2, tbs_boolean_t f, const char* suf,
                                            std::uint32_t size, char* buf, qib_cltxt_info_t* info) {
        rec("qib_ver_construct_cltxt_prep_suf", h, d, o, d2, f, suf, size);
        std::snprintf(buf, size + 1, "/t");
        std::memset(info, 0, sizeof *info);
        // A mark to follow through a round trip: when a client passes this record back to the
        // cleanup entry, that call is recorded with info77.
        info->cltxt_pool = 77;
        return g_status;
    };
    e.qib_ver_construct_cltxt_cleanup = [](qibinfo* h, const qib_cltxt_info_t* info,
                                           std::uint32_t size, char* buf) {
        rec("qib_ver_construct_cltxt_cleanup", h, info, size);
        std::snprintf(buf, size + 1, "/f");
        return g_status;
    };
    e.qib_do_oid_update_ref = [](qibinfo* h, const tbs_oid_t* o, const tbs_uuid_t* v,
                                 std::int32_t i) {
        rec("qib_do_oid_update_ref", h, o, v, i);
        return g_status;
    };
    e.qib_ob_all_cache_action = [](qibinfo* h, qib_cache_actn_t a, tbs_boolean_t f) {
        rec("qib_ob_all_cache_action", h, a, f);
        return g_status;
    };
    e.qib_ob_destroy_handle = [](qibinfo** cell) {
        // Recorded before the cell is nulled, otherwise the text would read "null" instead of the
        // handle being destroyed.
        rec("qib_ob_destroy_handle", cell);
        *cell = nullptr;
        return g_status;
    };
    e.qib_ob_close_resources = [](qibinfo** cell) {
        rec("qib_ob_close_resources", cell);
        return g_status;
    };
    e.qib_ob_cursor_close = [](qibinfo* h, qib_cursor_h_t* c) {
        rec("qib_ob_cursor_close", h, c);
        // Nulling the cursor after the delete means a second close adds a line to the record but
        // does not lower the scan count again. The scan is freed even if g_status then reports a
        // failure.
        if (c != nullptr && *c != nullptr) {
            delete reinterpret_cast<fake_scan*>(*c);
            --g_open_scans;
            *c = nullptr;
        }
        return g_status;
    };
    e.qib_ob_enable_idle_timeout = [](qibinfo* h, tbs_boolean_t on) {
        rec("qib_ob_enable_idle_timeout", h, on);
    };
    e.qib_elem_idstr_time_to_version = [](qibinfo* h, tbs_dbid_t d, const char* s,
                                          const tbs_timeval_t* t, tbs_dbid_t* v, tbs_boolean_t* f) {
        rec("qib_elem_idstr_time_to_version", h, d, s, t);
        *v = d + 1000;
        *f = 1;
        return g_status;
    };
    e.qib_ob_register_replica = [](const tbs_uuid_t* r, const tbs_oid_t* o, const char* host,
                                   const char* path, tbs_boolean_t quiet, qibinfo** out) {
        // Registration has its own status, so it can fail while the other entries succeed. The
        // handle is null on failure; otherwise it is the one chosen with set_register().
        rec("qib_ob_register_replica", r, o, host, path, quiet);
        *out = g_register_status == 0 ? handle(g_register_handle) : nullptr;
        return g_register_status;
    };
    e.qib_obj_get_view_info = [](qibinfo* h, tbs_dbid_t d, tbs_boolean_t f, qib_view_info_h_t v,
                                 tbs_text_mode_t m, tbs_oid_t* o, qib_mtype_t* mt, tbs_dbid_t* d2,
                                 tbs_fstat_db_t* fs, tbs_boolean_t* f2) {
        rec("qib_obj_get_view_info", h, d, f, v, m);
        *o = oid();
        *mt = 5;
        *d2 = d + 1000;
        std::memset(fs, 0, sizeof *fs);
        *f2 = 1;
        return g_status;
    };
    e.qib_obj_get_view_info_by_oid =
        [](qibinfo* h, const tbs_oid_t* o, tbs_boolean_t f, qib_view_info_h_t v, tbs_text_mode_t m,
           tbs_dbid_t* d, qib_mtype_t* mt, tbs_dbid_t* d2, tbs_fstat_db_t* fs, tbs_boolean_t* f2) {
            rec("qib_obj_get_view_info_by_oid", h, o, f, v, m);
            *d = 1005;
            *mt = 5;
            *d2 = 1006;
            std::memset(fs, 0, sizeof *fs);
            *f2 = 1;
            return g_status;
        };
// An overfilled count is larger than the array's room, so the fill is skipped then and just the
// count is wrong. Otherwise the ids continue from batch to batch, because scan() reports the first
// number of each.
#define SCAN(name)                                                                                 \
    e.name = [](qibinfo* h, tbs_dbid_t d, qib_cursor_h_t* c, std::int32_t max, tbs_dbid_t* out,    \
                std::int32_t* count) {                                                             \
        rec(#name, h, d, c, max);                                                                  \
        std::int32_t first = 0;                                                                    \
        const tbs_status_t st = scan(c, max, count, &first);                                       \
        if (!g_overfill) fill_dbids(out, first, *count);                                           \
        return st;                                                                                 \
    };
    SCAN(qib_branch_next_sub_branches)
    SCAN(qib_branch_next_vers)
    SCAN(qib_ver_next_labels)
#undef SCAN
    e.qib_elem_next_label_vers = [](qibinfo* h, tbs_dbid_t d, qib_cursor_h_t* c, std::int32_t max,
                                    tbs_dbid_t* a, tbs_dbid_t* b, std::int32_t* count) {
        rec("qib_elem_next_label_vers", h, d, c, max);
        std::int32_t first = 0;
        const tbs_status_t st = scan(c, max, count, &first);
        fill_dbids(a, first, *count);
        // The second array runs 100 ahead of the first, so items 1 and 2 pair with 101 and 102 and
        // a swap of the two arrays is visible.
        fill_dbids(b, first + 100, *count);
        return st;
    };
    e.qib_obj_next_parent_nsdirs = [](qibinfo* h, tbs_dbid_t d, tbs_boolean_t f, qib_cursor_h_t* c,
                                      std::int32_t max, tbs_dbid_t* out, std::int32_t* count) {
        rec("qib_obj_next_parent_nsdirs", h, d, f, c, max);
        std::int32_t first = 0;
        const tbs_status_t st = scan(c, max, count, &first);
        fill_dbids(out, first, *count);
        return st;
    };
    e.qib_obj_next_parent_nsdir_vers_byelem = [](qibinfo* h, tbs_dbid_t d, tbs_dbid_t d2,
                                                 qib_cursor_h_t* c, std::int32_t max,
                                                 tbs_dbid_t* out, std::int32_t* count) {
        rec("qib_obj_next_parent_nsdir_vers_byelem", h, d, d2, c, max);
        std::int32_t first = 0;
        const tbs_status_t st = scan(c, max, count, &first);
        fill_dbids(out, first, *count);
        return st;
    };
    e.qib_elem_next_ckouts = [](qibinfo* h, tbs_dbid_t d, qib_cursor_h_t* c, std::int32_t max,
                                qib_ckout_info_t* out, std::int32_t* count) {
        rec("qib_elem_next_ckouts", h, d, c, max);
        std::int32_t first = 0;
        const tbs_status_t st = scan(c, max, count, &first);
        // Bases ten apart keep the ids of neighbouring records from overlapping: item 1 uses 11 to
        // 15, item 2 uses 21 to 25.
        for (std::int32_t i = 0; i < *count; ++i)
            fill_ckout(&out[i], static_cast<tbs_dbid_t>(first + i) * 10);
        return st;
    };
    // Directory scans: two entries "a" and "bc" when there is room.
    e.qib_nsdir_next_entries = [](qibinfo* h, tbs_dbid_t d, std::uint32_t pos,
                                  std::uint32_t names_size, std::int32_t max, char* names,
                                  tbs_dirent_t* entries, std::int32_t* count, std::int32_t* last) {
        rec("qib_nsdir_next_entries", h, d, pos, names_size, max);
        *count = 0;
        // Both names with their terminators take 2 + 3 = 5 bytes. With less room in either buffer
        // the count stays 0, though the last position is still reported. The entries point into
        // the caller's names buffer, so that must outlive them.
        if (max >= 2 && names_size >= 5) {
            std::memcpy(names, "a\0bc\0", 5);
            entries[0] = {10, 20, names};
            entries[1] = {11, 21, names + 2};
            *count = 2;
        }
        *last = 9;
        return g_status;
    };
    e.qib_nsdir_obj_next_entries = [](qibinfo* h, tbs_dbid_t d, tbs_dbid_t obj, std::uint32_t pos,
                                      std::uint32_t names_size, std::int32_t max, char* names,
                                      tbs_dirent_t* entries, std::int32_t* count,
                                      std::int32_t* last) {
        rec("qib_nsdir_obj_next_entries", h, d, obj, pos, names_size, max);
        *count = 0;
        if (max >= 1 && names_size >= 2) {
            // Writes the letter alone; the terminator is the zero already in the caller's buffer,
            // which must therefore arrive cleared.
            names[0] = 'x';
            entries[0] = {12, 22, names};
            *count = 1;
        }
        *last = 8;
        return g_status;
    };
    e.qib_ob_what_changed = [](qibinfo* h, tbs_boolean_t back, qib_event_order_key_t key,
                               std::int32_t max, qib_event_long_info_t* out, std::int32_t* count) {
        rec("qib_ob_what_changed", h, back, key, max);
        *count = max > 0 ? 1 : 0;
        if (max > 0) {
            std::memset(&out[0], 0, sizeof out[0]);
            out[0].event = 7;
            // The key comes back one higher, which shows that the requested key reached the entry:
            // 0 is answered with 1. The record is cleared first, so fields not set here are sent
            // as zeros.
            out[0].order_key = key + 1;
            out[0].time = {100, 5};
        }
        return g_status;
    };
    e.qib_ob_what_changed_legacy = [](qibinfo* h, tbs_boolean_t back, qib_event_order_key_t key,
                                      std::int32_t max, qib_event_legacy_long_info_t* out,
                                      std::int32_t* count) {
        rec("qib_ob_what_changed_legacy", h, back, key, max);
        *count = max > 0 ? 1 : 0;
        if (max > 0) {
            std::memset(&out[0], 0, sizeof out[0]);
            out[0].event = 7;
            out[0].order_key = key + 1;
            // The legacy record holds its time as a single number, where the newer one above takes
            // a pair.
            out[0].time = 100;
        }
        return g_status;
    };
    e.map_set_server = [] {
        rec("map_set_server");
        return 0;
    };
    e.qib_ob_fstat_cache_action = [](qibinfo* h, qib_cache_actn_t a) {
        rec("qib_ob_fstat_cache_action", h, a);
        return 0;
    };
    // The three level queries are not recorded, so the expected texts for opening a replica list
    // just the other calls. A negative level makes this one fail with 1001, which is how a test
    // plays an enforcement level that cannot be read.
    e.qib_ob_get_acl_enforcement = [](qibinfo*, std::int32_t* level) {
        *level = g_acl;
        return g_acl < 0 ? 1001 : 0;
    };
    e.qib_ob_get_feature_level = [](qibinfo*, std::int32_t* level) {
        *level = g_feature;
        return 0;
    };
    e.qib_ob_get_min_client_flevel = [](qibinfo*, std::int32_t* level) {
        *level = g_min_client;
        return 0;
    };
    e.map_obj_oid_to_dbid = [](qibinfo* h, const tbs_oid_t* o, tbs_dbid_t* out) {
        rec("map_obj_oid_to_dbid", h, o);
        *out = 500;
        return g_status;
    };
    e.map_obj_get_oid = [](qibinfo* h, tbs_dbid_t d, tbs_oid_t* out) {
        rec("map_obj_get_oid", h, d);
        *out = oid();
        return 0;
    };
    e.rolemap_get_effective_acl_info =
        [](qibinfo* h, tbs_dbid_t d, const credutl_whole_credentials_t* c, const qib_mtype_t* m,
           std::int32_t option, std::int32_t nocheck, qib_eacl_info_t* info, tbs_timeval_t* t,
           tbs_oid_t* o) {
            // Credentials and type have no name_of overload, so they are reduced to a word and a
            // number; a null type shows as -1.
            rec("rolemap_get_effective_acl_info", h, d, c == nullptr ? "nocreds" : "creds",
                m == nullptr ? -1 : *m, option, nocheck);
            std::memset(info, 0, sizeof *info);
            info->n = 1;
            info->acls[0].mtype = 44;
            *t = {3, 4};
            *o = oid();
            // The status follows the nocheck argument and not g_status: a checked call is refused
            // with 1063, one that skips the check succeeds. The results are filled in either way.
            // obj_get_rolemap below decides in the same manner.
            return nocheck == 0 ? 1063 : 0;
        };
    e.obj_get_rolemap = [](qibinfo* h, tbs_dbid_t d, std::int32_t nocheck, tbs_boolean_t f,
                           std::int32_t dflt, tbs_dbid_t* out) {
        rec("obj_get_rolemap", h, d, nocheck, f, dflt);
        *out = 81;
        return nocheck == 0 ? 1063 : 0;
    };
    e.qib_rolemap_effective_acl_free_info = [](qib_eacl_info_t* info) {
        // There is nothing to free, as the fake fills the record in place. The recorded count
        // shows that the release was called and with which record.
        rec("qib_rolemap_effective_acl_free_info", static_cast<std::int32_t>(info->n));
    };
    return e;
}

}  // namespace

// n must be 0 to 7. The address serves as an identity and the bytes behind it are not read here;
// being static, the same number gives the same handle for the whole run.
qibinfo* handle(int n) {
    return reinterpret_cast<qibinfo*>(handle_storage[n]);
}

std::string handle_name(const qibinfo* h) {
    if (h == nullptr) return "null";
    for (int i = 0; i < 8; ++i)
        if (h == handle(i)) return "h" + std::to_string(i);
    return "h?";
}

// Call this before each test, and again after a test has put in another table. The table is
// static, so it is built once and its address stays good after the return. The last caller seen
// and the count of open scans are not reset.
void install() {
    static const qib_entries_t e = make();
    qibrpc_set_entries(&e);
    qibrpc_set_open_check(fake_open_check);
    g_open_refuse = false;
    g_open_status = 0;
    g_open_checks.clear();
    clear();
    g_status = 0;
    g_acl = 0;
    g_feature = 8;
    g_min_client = 0;
    g_register_status = 0;
    g_register_handle = 0;
    g_scan_total = 3;
    g_overfill = false;
}

std::vector<std::string>& calls() {
    return g_calls;
}
// Drops the recorded lines and leaves the settings in force, so a test can set up first and then
// look at one request alone.
void clear() {
    g_calls.clear();
}
// An empty result means that no recording entry ran; the level queries and the open check do not
// show here.
std::string joined() {
    std::string s;
    for (const auto& c : g_calls) s += (s.empty() ? "" : " ") + c;
    return s;
}
// Stays in force until it is changed or install() runs. Registration, the level queries and the
// entries that return a fixed 0 do not follow it.
void set_status(tbs_status_t st) {
    g_status = st;
}
void set_levels(std::int32_t acl, std::int32_t feature, std::int32_t min_client) {
    g_acl = acl;
    g_feature = feature;
    g_min_client = min_client;
}
// The handle number must be 0 to 7 and matters only while the status is 0.
void set_register(tbs_status_t st, int handle_number) {
    g_register_status = st;
    g_register_handle = handle_number;
}
void set_open_check(bool refuse, tbs_status_t st) {
    g_open_refuse = refuse;
    g_open_status = st;
}
const std::vector<std::string>& open_checks() {
    return g_open_checks;
}
void set_scan_total(std::int32_t total) {
    g_scan_total = total;
}
int open_scans() {
    return g_open_scans;
}
void set_overfill(bool on) {
    g_overfill = on;
}
const seen_caller& last_caller() {
    return g_caller;
}

// Sixteen different bytes, 1 to 16, so that a shifted or reordered id cannot compare equal.
tbs_oid_t oid() {
    tbs_oid_t o;
    auto* p = reinterpret_cast<std::uint8_t*>(&o);
    for (int i = 0; i < 16; ++i) p[i] = static_cast<std::uint8_t>(i + 1);
    return o;
}

std::string bytes_of(const words& w) {
    std::string b;
    for (std::uint32_t v : w) {
        const std::uint32_t n = htonl(v);
        b.append(reinterpret_cast<const char*>(&n), 4);
    }
    return b;
}
words words_of(const std::string& bytes) {
    words w;
    // One to three bytes left over at the end are dropped. The copy through memcpy avoids reading
    // a word from an address that may not be aligned for it.
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        std::uint32_t n;
        std::memcpy(&n, bytes.data() + i, 4);
        w.push_back(ntohl(n));
    }
    return w;
}
// An XDR string: a length word, then the bytes packed high end first and padded with zeros to a
// full word. "host" gives 4, 0x686f7374, and an empty string gives the single word 0. The cast to
// unsigned keeps a byte of 0x80 or more from spilling into the bytes beside it.
words str8(const std::string& s) {
    words w{static_cast<std::uint32_t>(s.size())};
    for (std::size_t i = 0; i < s.size(); i += 4) {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k)
            v = (v << 8) | (i + k < s.size() ? static_cast<std::uint8_t>(s[i + k]) : 0u);
        w.push_back(v);
    }
    return w;
}
words cat(std::initializer_list<words> parts) {
    words w;
    for (const auto& p : parts) w.insert(w.end(), p.begin(), p.end());
    return w;
}
std::string hex(const std::string& bytes) {
    std::string s;
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0 && i % 4 == 0) s += ' ';
        // Without the unsigned cast a byte of 0x80 or more would print as a negative number, too
        // long for the two digits and terminator that buf is sized for.
        std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(bytes[i]));
        s += buf;
    }
    return s;
}

// Runs one request through the dispatcher with memory in place of a connection. The decoder reads
// straight from in, which must stay alive and unchanged until the call is over. The 256 is a
// starting size and not a cap, as replies of several thousand words come back through here.
std::string serve(std::uint32_t procedure, const words& args, qibrpc_outcome* outcome) {
    std::string in = bytes_of(args);
    XDR x_in;
    xdrmem_create(&x_in, in.data(), static_cast<u_int>(in.size()), XDR_DECODE);
    XDR x_out;
    xdrstg_create(&x_out, 256, XDR_ENCODE);
    const qibrpc_outcome o = qibrpc_2_serve(procedure, &x_in, &x_out);
    std::string out;
    // Copied before the stream is destroyed, and by length, because a reply is full of zero bytes.
    // For any other outcome the result stays empty, so callers that care should ask for the
    // outcome as well.
    if (o == QIBRPC_REPLIED) out.assign(xdrstg_buffer(&x_out), XDR_GETPOS(&x_out));
    xdrstg_destroy(&x_out);
    xdr_destroy(&x_in);
    if (outcome != nullptr) *outcome = o;
    return out;
}

}  // namespace qibrpc_fake
