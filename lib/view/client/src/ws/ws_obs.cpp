// The default load observer: progress lines and dots, per-scope and
// per-session counters and the session's summary; and the process-wide
// switch that silences every observer.
//
// The record is copied into the caller's buffer for each session, so two
// sessions in one process never share counters.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "ks/imsg.h"
#include "ks/imsg_hooks.h"
#include "ks/imsg_prompt.h"
#include "ks/pfm.h"
#include "ks/trace.h"
#include "qib/qib_ob.h"
#include "qib/qib_obj.h"
#include "qib/qib_tools.h"
#include "qib/qib_ver.h"
#include "tbs/cmsg.h"
#include "tbs/status.h"
#include "tbs/uuid.h"
#include "view/view_msgs.h"
#include "view/ws_obs.h"
#include "view/ws_objects.h"
#include "view/ws_xfer.h"
#include "ws_internal.h"

namespace {

using ws_detail::is_null;
using ws_detail::traced;

// The default observer's record.  Sized for this platform's pointers (the
// observer follows the counters); nothing outside the process sees it.
struct dflt_load_obsvr {
    // Set by dot and cleared by newline_first. While it is 1 the cursor stands after a dot, so a
    // full line printed without newline_first would run on from the dots.
    std::int32_t line_open;  // a progress dot was printed without a newline
    std::int32_t scope_objs;
    // Scope counters restart in the two scope-begin slots and session counters in begin_session;
    // the byte totals are kept raw and turned into KB when printed.
    std::uint64_t scope_bytes;
    std::int32_t scope_unreadable;
    std::int32_t sess_unreadable_scopes;
    std::int32_t sess_objs;
    std::int32_t sess_unreadable;
    std::uint64_t sess_bytes;
    // The part handed to callers. Its ctx points back to the start of this same record, which is
    // how the slots reach the counters.
    ws_load_observer obs;
};
static_assert(sizeof(dflt_load_obsvr) == WS_DFLT_LOAD_OBSVR_SIZE);
// Two 4-byte fields, one 8-byte, four 4-byte and one 8-byte make 4+4+8+16+8 = 40 with no padding.
// A field added or moved above obs breaks this check.
static_assert(offsetof(dflt_load_obsvr, obs) == 40);

constexpr int kPlain = IMSG_INFO_NP;
// Values compared with fstat.kind. A kind that is neither of them takes the branch that prints a
// pathname with its size.
constexpr std::uint32_t kDir = 2, kLink = 5;

// The slots receive the address of the ctx word, not its value, so one dereference gives the
// record that ws_init_default_observer stored there.
dflt_load_obsvr* self(void** ctx) {
    return static_cast<dflt_load_obsvr*>(*ctx);
}

// The newline-first rule: a line left open by progress dots is ended first.
void newline_first(dflt_load_obsvr* r) {
    if (r->line_open == 0) return;
    imsg_print(kPlain, &_tbs_cmsg_tbs_msg_table, TBS_MSG_FMT_NEWLINE);
    r->line_open = 0;
}

// Arguments go on by value to the message call, so strings are passed as c_str(). A temporary
// string in the caller's argument list lives until the whole call has returned.
template <class... A>
void line(dflt_load_obsvr* r, int type, int msg, A... args) {
    newline_first(r);
    imsg_print(type, &_view_view_msg_table, msg, args...);
}

// Leaves the line open on purpose so that further dots join it; the next call of line or
// newline_first ends it.
void dot(dflt_load_obsvr* r, int msg) {
    imsg_print(kPlain, &_view_view_msg_table, msg);
    r->line_open = 1;
}

// The text is copied into a string before buf goes out of scope, so the result stays valid after
// the return.
std::string oid_text(const tbs_oid_t& oid) {
    char buf[TBS_UUID_STR_SIZE];
    return tbs_uuid_to_str(&oid, buf);
}

// uint64_t is unsigned long on some platforms; the cast gives the message arguments one fixed
// type.
unsigned long long kb(std::uint64_t bytes) {
    return static_cast<unsigned long long>(ws_bytes_to_kb(bytes));
}

// ---- The slots ---------------------------------------------------------------------------

tbs_status_t begin_session(void** ctx, const view_bhandle_t*, int*) {
    dflt_load_obsvr* r = self(ctx);
    // The scope counters are left alone here because the scope-begin slots reset them.
    r->sess_unreadable_scopes = r->sess_objs = r->sess_unreadable = 0;
    r->sess_bytes = 0;
    return TBS_STATUS_OK;
}

tbs_status_t begin_session_auto(void** ctx, const view_bhandle_t* bh, std::uint32_t gen, int* a) {
    // Shares the counter reset with the plain form, then adds the generation number to the output.
    begin_session(ctx, bh, a);
    imsg_print(kPlain, &_view_view_msg_table, VIEW_MSG_OBS_GENERATION, gen);
    return TBS_STATUS_OK;
}

tbs_status_t end_session(void** ctx, const char*, int, int*) {
    dflt_load_obsvr* r = self(ctx);
    // The total is rounded once, so the scope lines need not add up to it. Two scopes of 600 bytes
    // each print 1 KB, while the session's 1200 bytes also print 1 KB.
    line(r, kPlain, VIEW_MSG_OBS_SUMMARY, r->sess_objs, r->sess_unreadable, kb(r->sess_bytes));
    // Skipped scopes are counted in load_scope_end and unreadable objects in load_obj_end; either
    // one alone is enough for the warning.
    if (r->sess_unreadable_scopes != 0 || r->sess_unreadable != 0)
        imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_OBS_UNREADABLE,
                   r->sess_unreadable_scopes, r->sess_unreadable);
    r->line_open = 0;
    return TBS_STATUS_OK;
}

tbs_status_t load_scope_begin(void** ctx, const view_frz_load_scope_info_t* scope, int*) {
    dflt_load_obsvr* r = self(ctx);
    // The counts must start from zero for each scope, since load_scope_end prints them as that
    // scope's own figures.
    r->scope_objs = r->scope_unreadable = 0;
    r->scope_bytes = 0;
    if (traced(1)) line(r, IMSG_TRACE, VIEW_MSG_OBS_LOADING_SCOPE, scope->name);
    return TBS_STATUS_OK;
}

tbs_status_t load_scope_begin_auto(void** ctx, const char* pname,
                                   const view_frz_load_scope_info_t* cur, const tbs_oid_t* family,
                                   int* a) {
    dflt_load_obsvr* r = self(ctx);
    // Same reset as load_scope_begin; this form also prints the scope's oid and the family's.
    r->scope_objs = r->scope_unreadable = 0;
    r->scope_bytes = 0;
    if (traced(1)) line(r, IMSG_TRACE, VIEW_MSG_OBS_LOADING_SCOPE, pname);
    (void)a;
    imsg_print(kPlain, &_view_view_msg_table, VIEW_MSG_OBS_SCOPE_OID, oid_text(cur->uuid1).c_str());
    imsg_print(kPlain, &_view_view_msg_table, VIEW_MSG_OBS_QIB_FAMILY, oid_text(*family).c_str());
    return TBS_STATUS_OK;
}

tbs_status_t load_scope_end(void** ctx, const view_frz_load_scope_info_t* scope, int skipped,
                            int*) {
    dflt_load_obsvr* r = self(ctx);
    newline_first(r);
    if (skipped != 0) {
        // A skipped scope counts once for the session. Its object figures are not printed, and the
        // reason shown is the fixed text for TBS_ST_EACCES.
        ++r->sess_unreadable_scopes;
        imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_OBS_SCOPE_UNREADABLE, scope->name,
                   tbs_strerror(TBS_ST_EACCES));
        return TBS_STATUS_OK;
    }
    imsg_print(kPlain, &_view_view_msg_table, VIEW_MSG_OBS_DONE_SCOPE, scope->name, r->scope_objs,
               kb(r->scope_bytes), r->scope_unreadable);
    return TBS_STATUS_OK;
}

// Prints and counts nothing; it only sets the answer to 0, the same value removed_scopes gives
// when the user agrees to go on.
tbs_status_t load_obj_begin(void**, const char*, int* answer) {
    *answer = 0;
    return TBS_STATUS_OK;
}

tbs_status_t load_obj_adding_wso(void** ctx, const char* pname, const view_ws_wso_upd_info_t* upd,
                                 int*, void*, void*) {
    dflt_load_obsvr* r = self(ctx);
    const std::uint32_t kind = upd->fstat.kind;
    const auto bytes = static_cast<unsigned long long>(upd->fstat.size);
    // Directories add no bytes. Scope and session totals grow together here, while the object
    // counts are raised in load_obj_end.
    if (kind != kDir) {
        r->scope_bytes += static_cast<std::uint64_t>(upd->fstat.size);
        r->sess_bytes += static_cast<std::uint64_t>(upd->fstat.size);
    }
    // Any state but "same version" gets a line by kind: directory, link with its target, or file
    // with its size.
    if (upd->name_state != WS_NS_SAME_VERSION) {
        if (kind == kDir)
            line(r, kPlain, VIEW_MSG_OBS_MAKING_DIR, pname);
        else if (kind == kLink)
            line(r, kPlain, VIEW_MSG_OBS_MAKING_SLINK, pname, upd->pname);
        else
            line(r, kPlain, VIEW_MSG_OBS_LOADING_OBJ, pname, bytes);
    } else if (kind != kDir) {
        // An entry whose version is unchanged can still be acted on. An update of the time alone
        // gets its own message, tested before the kind so that it also covers links. Unchanged
        // directories print nothing.
        if (upd->action == WS_UPD_SET_MTIME)
            line(r, kPlain, VIEW_MSG_OBS_CHANGING_MTIME, pname);
        else if (kind == kLink)
            line(r, kPlain, VIEW_MSG_OBS_MAKING_SLINK, pname, upd->pname);
        else
            line(r, kPlain, VIEW_MSG_OBS_LOADING_OBJ, pname, bytes);
    }
    // The rename is a second line after the one above, and it is left out when new_name is empty.
    if (upd->action == WS_UPD_RENAME && upd->new_name[0] != '\0')
        line(r, kPlain, VIEW_MSG_OBS_RENAMING, upd->new_name);
    return TBS_STATUS_OK;
}

tbs_status_t load_obj_end(void** ctx, const char* pname, const view_ws_wso_upd_info_t* upd, int*) {
    dflt_load_obsvr* r = self(ctx);
    if (upd->load_status != TBS_STATUS_OK) {
        // Only a refused access on a replica that enforces ACLs counts as unreadable. Another
        // failure leaves these counters as they are, and in both cases the object is not counted
        // as loaded.
        if (upd->load_status == TBS_ST_EACCES && ws_detail::enforces_acls(upd->replica)) {
            ++r->scope_unreadable;
            ++r->sess_unreadable;
        }
        return TBS_STATUS_OK;
    }
    // Directories count as objects here, although they add nothing to the byte totals.
    ++r->scope_objs;
    ++r->sess_objs;
    if (upd->action != WS_UPD_NONE) return TBS_STATUS_OK;  // reported when it was written
    switch (upd->name_state) {
    case WS_NS_DISALLOWED_OBJ: line(r, kPlain, VIEW_MSG_OBS_DISALLOWED, pname); break;
    case WS_NS_PRIVATE: case WS_NS_VER_MODIFIED: case WS_NS_MODIFIED: {
        // A directory in one of these states is counted above but gets no line.
        if (upd->fstat.kind == kDir) break;
        const std::uint32_t both = WS_WSO_NOCHECKOUT_MOD_WSO | WS_WSO_PREV_NOCHECKOUT_MOD_WSO;
        // No base version can be named when old_version is null or when both flags are set; one
        // flag alone still leads to the message that names the base.
        if (is_null(upd->old_version) || (upd->flags & both) == both) {
            line(r, kPlain, VIEW_MSG_OBS_KEEP_HIJACKED_NOBASE, pname);
            break;
        }
        // Held in a local because the message call is given a pointer into it.
        const std::string base = ws_detail::idstr(upd->old_replica, upd->old_version);
        line(r, kPlain, VIEW_MSG_OBS_KEEP_HIJACKED, pname, base.c_str());
        break;
    }
    case WS_NS_SAME_VERSION:
        // With tracing on, an unchanged object gets a full line with its name; otherwise a single
        // dot, so a long run of unchanged objects stays short on the screen.
        if (traced(1))
            line(r, kPlain, VIEW_MSG_OBS_UP_TO_DATE, pname);
        else
            dot(r, VIEW_MSG_OBS_DOT);
        break;
    case WS_NS_CHECKEDOUT:
        if (traced(1))
            line(r, kPlain, VIEW_MSG_OBS_CHECKEDOUT, pname);
        else
            dot(r, VIEW_MSG_OBS_CHECKEDOUT_DOT);
        break;
    default: line(r, kPlain, VIEW_MSG_OBS_KEEPING, pname); break;
    }
    return TBS_STATUS_OK;
}

tbs_status_t load_dir_ents_begin(void** ctx, const char* pname, int*, void*, const view_fhandle_t*,
                                 void*) {
    line(self(ctx), kPlain, VIEW_MSG_OBS_PROCESSING_DIR, pname);
    return TBS_STATUS_OK;
}

tbs_status_t load_dir_ents_end(void** ctx, const char* pname, int*) {
    line(self(ctx), kPlain, VIEW_MSG_OBS_END_DIR, pname);
    return TBS_STATUS_OK;
}

tbs_status_t removed_scopes(void** ctx, char* const* rules, int count, int* answer) {
    *answer = 0;
    // Returns before the prompt, so a load that eliminates no scopes does not stop to ask the
    // user.
    if (count == 0) return TBS_STATUS_OK;
    dflt_load_obsvr* r = self(ctx);
    // line ends any open dots first; the rules below can then be printed directly.
    line(r, IMSG_WARNING, VIEW_MSG_OBS_ELIMINATED, count);
    for (int i = 0; i < count; ++i)
        imsg_print(IMSG_WARNING_NP, &_view_view_msg_table, VIEW_MSG_OBS_ELIMINATED_RULE, rules[i]);
    const char* question = imsg_cat_extractmsg(&_view_view_msg_table, VIEW_MSG_OBS_CONTINUE);
    // IMSG_CHOICE_NO is passed as the default. Any result other than an explicit yes sets the
    // answer to 1.
    const int yes = imsg_prompt_yes_no(IMSG_WARNING, question, IMSG_CHOICE_YES | IMSG_CHOICE_NO,
                                       IMSG_CHOICE_NO);
    if (yes != IMSG_CHOICE_YES) *answer = 1;
    return TBS_STATUS_OK;
}

tbs_status_t begin_unvisited_wsos(void** ctx, int*) {
    if (traced(1)) line(self(ctx), kPlain, VIEW_MSG_OBS_UNLOAD_PHASE);
    return TBS_STATUS_OK;
}

tbs_status_t unvisited_wso(void** ctx, const ws_unvisited_wso_t* u, int*) {
    dflt_load_obsvr* r = self(ctx);
    newline_first(r);
    // Null parts become empty strings because both go into the message as text arguments.
    const char* dir = u->dir != nullptr ? u->dir : "";
    const char* leaf = u->leaf != nullptr ? u->leaf : "";
    const auto print = [&](int msg) { imsg_print(kPlain, &_view_view_msg_table, msg, dir, '/', leaf); };
    switch (u->eval_state) {
    case WS_UNVISITED_OOS:
        // A non-empty renamed means the object was moved aside. A checkout is tested first, then a
        // directory, and fstat is looked at only when has_fstat says it was filled; what remains
        // is reported as hijacked.
        if (u->renamed[0] != '\0') {
            const int msg = u->checkedout != 0 ? VIEW_MSG_OBS_UNLOADED_CKOUT
                            : (u->has_fstat != 0 && u->fstat.kind == kDir)
                                ? VIEW_MSG_OBS_UNLOADED_DIR
                                : VIEW_MSG_OBS_UNLOADED_HIJACKED;
            // The record keeps the pathname it was moved aside to; the
            // line names its new leaf.
            const char* slash = std::strrchr(u->renamed, '/');
            // For a renamed value of "/v/src/a.c.x" the line shows "a.c.x"; a value without a
            // slash is shown whole.
            imsg_print(kPlain, &_view_view_msg_table, msg, dir, '/', leaf,
                       slash != nullptr ? slash + 1 : u->renamed);
        } else {
            // Not moved aside: the remove action decides whether the line says the object was
            // unloaded or kept.
            print(u->remove_action != WS_REMOVE_NONE ? VIEW_MSG_OBS_UNLOADED
                                                     : VIEW_MSG_OBS_UNLOADED_KEPT);
        }
        break;
    case WS_UNVISITED_UNKNOWN: print(VIEW_MSG_OBS_UNVISITED_KEEP); break;
    case WS_UNVISITED_IGNORE: print(VIEW_MSG_OBS_UNVISITED_IGNORE); break;
    default: print(VIEW_MSG_OBS_UNVISITED_BAD); break;
    }
    r->line_open = 0;
    return TBS_STATUS_OK;
}

tbs_status_t qib_begin(void** ctx, const tbs_uuid_t* replica, const tbs_oid_t* family, int*) {
    // Tested before anything else, so without tracing neither uuid is turned into text.
    if (!traced(1)) return TBS_STATUS_OK;
    dflt_load_obsvr* r = self(ctx);
    line(r, kPlain, VIEW_MSG_OBS_QIB_REPLICA, oid_text(*replica).c_str());
    imsg_print(kPlain, &_view_view_msg_table, VIEW_MSG_OBS_QIB_FAMILY, oid_text(*family).c_str());
    return TBS_STATUS_OK;
}

tbs_status_t qib_end(void** ctx, int*) {
    line(self(ctx), kPlain, VIEW_MSG_OBS_END_QIB);
    return TBS_STATUS_OK;
}

// A constant pattern that ws_init_default_observer copies. The initializers are positional, so
// their order must follow the members of ws_load_observer. ctx is null here, since the address of
// the record is known only once a buffer is given.
const dflt_load_obsvr default_record = {
    0, 0, 0, 0, 0, 0, 0, 0,
    ws_load_observer{
        nullptr,
        load_scope_begin,      // 1
        load_obj_begin,        // 2
        load_obj_adding_wso,   // 3
        load_dir_ents_begin,   // 4
        load_dir_ents_end,     // 5
        load_obj_end,          // 6
        load_scope_end,        // 7
        removed_scopes,        // 8
        begin_unvisited_wsos,  // 9
        unvisited_wso,         // 10
        nullptr,               // 11
        nullptr,               // 12
        begin_session,         // 13
        end_session,           // 14
        nullptr,               // 15
        nullptr,               // 16
        begin_session_auto,    // 17
        load_scope_begin_auto, // 18
        qib_begin,             // 19
        qib_end,               // 20
    },
};

// Two flags, because "off" and "not looked up yet" must be told apart; on has a meaning only once
// read is true.
struct squelch_t {
    bool read = false;
    bool on = false;
};
squelch_t squelch;

}  // namespace

namespace ws_detail {

// Both tests must pass: a verbosity of zero turns tracing off whatever the level set for the
// subsystem.
bool traced(int level) {
    return imsg_get_desired_verbosity() > 0 && imsg_should_trace(WS_TRACE_SUBSYS, level) != 0;
}

// Compares all the bytes with a zero-initialized uuid, so a uuid counts as null only if every byte
// is zero.
bool is_null(const tbs_uuid_t& u) {
    static const tbs_uuid_t null{};
    return std::memcmp(&u, &null, sizeof u) == 0;
}

std::string idstr(const tbs_uuid_t& replica, const tbs_oid_t& oid) {
    char buf[WS_PNAME_SIZE];
    // If no id string can be made, the plain text of the oid is returned, so the caller still has
    // something to print.
    if (ws_get_idstr(&replica, &oid, sizeof buf, buf) != TBS_STATUS_OK) return oid_text(oid);
    return buf;
}

// Answers false whenever enforcement cannot be established: null replica, no qib, no ACL support
// or a failed query. load_obj_end then leaves the object out of the unreadable counts.
bool enforces_acls(const tbs_uuid_t& replica) {
    if (is_null(replica)) return false;
    qibinfo* q = nullptr;
    if (ws_get_qib(&replica, 0, &q) != TBS_STATUS_OK) return false;
    int yes = 0;
    tbs_status_t st = qib_ob_supports_acls(q, &yes);
    if (st != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED,
                   "qib_ob_supports_acls", tbs_strerror(st));
        return false;
    }
    if (yes == 0) return false;
    std::int32_t level = 0;
    if ((st = qib_ob_get_acl_enforcement(q, &level)) != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED,
                   "qib_ob_get_acl_enforcement", tbs_strerror(st));
        return false;
    }
    // Levels 0 and 1 do not count as enforcement; 2 and above do.
    return level >= 2;
}

}  // namespace ws_detail

ws_load_observer* ws_init_default_observer(void* buffer) {
    // Checks null and alignment but cannot check the length. The caller must supply at least
    // WS_DFLT_LOAD_OBSVR_SIZE bytes and keep them for as long as the observer is used.
    PFM_ASSERT(buffer != nullptr &&
               reinterpret_cast<std::uintptr_t>(buffer) % alignof(dflt_load_obsvr) == 0);
    auto* r = new (buffer) dflt_load_obsvr(default_record);
    // Points at the record inside the caller's buffer. The buffer must therefore stay where it is:
    // a bytewise copy elsewhere would go on updating the counters of the first one.
    r->obs.ctx = r;
    return &r->obs;
}

int ws_observer_squelched() {
    if (!squelch.read) {
        const char* v = std::getenv("TOVIN_WS_SQUELCH_OBSERVER");
        // Only the exact text "TRUE" silences the observers; "true" or "1" does not. The result is
        // cached, so a later change of the variable is not seen until the reset below.
        squelch.on = v != nullptr && std::strcmp(v, "TRUE") == 0;
        squelch.read = true;
    }
    return squelch.on ? 1 : 0;
}

void ws_reset_observer_squelch_for_test() {
    squelch = squelch_t{};
}

std::uint64_t ws_bytes_to_kb(std::uint64_t bytes) {
    // Rounds to the nearest KB, halves upward: 511 bytes give 0, 512 give 1, and 1536 give (1536 +
    // 512) / 1024 = 2.
    return (bytes + 512) / 1024;
}
