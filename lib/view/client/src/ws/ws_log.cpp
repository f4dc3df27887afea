// The update log: its observer in front of the handle's, its message
// routines, and the writing of its lines.
//
// Write errors are remembered as they happen (the first errno kept) and the
// stream is checked again when it is flushed and closed, so a log cut short
// by a full disk is reported once, by name, instead of looking complete.
#include "view/ws_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <new>
#include <string>

#include "ks/date_token.h"
#include "ks/imsg.h"
#include "ks/imsg_hooks.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "view/view_msgs.h"
#include "view/ws_objects.h"
#include "ws_internal.h"

namespace {

constexpr std::uint32_t kModified = 0x4;           // MODIFIED_WSO: hijacked
constexpr std::uint32_t kNoCheckout = 0x400;       // NOCHECKOUT_MOD_WSO
constexpr std::uint32_t kQibSlink = 0x800;         // ISA_QIB_SLINK
constexpr std::uint32_t kPrevNoCheckout = 0x1000;  // PREV_NOCHECKOUT_MOD_WSO
constexpr std::int32_t kActionNone = 0;
constexpr std::uint32_t kDirKind = 2;

// The log context: one per process.
struct log_obsvr {
    // Non-null exactly while a log is open; ours() and the check against a second log both rest on
    // it.
    std::FILE* stream = nullptr;
    std::string pname;
    // The observer that notifications are handed on to, or null if there is none.
    ws_load_observer* next = nullptr;
    std::uint32_t load_prefs = 0;
    std::uint64_t bytes_copied = 0;
    // 1 from load_obj_begin to load_obj_end. It decides whether a message is held for the object's
    // line or written at once.
    int in_obj = 0;
    int write_errno = 0;  // the first failed write's errno, 0 while all went well
    bool write_failed = false;
    // The message routines in force before the log was opened, with their argument. Messages are
    // forwarded to them while the log is open, and ws_log_end puts them back.
    void* saved_info = nullptr;
    imsg_append_proc_t saved[IMSG_TYPE_COUNT] = {};
    ws_load_observer obs{};
};

log_obsvr g_log;
// The warnings and errors of the object being loaded.
std::string g_errtext;

// Looks at the preferences stored when the log was opened, so it tells something only after
// ws_log_init_observer has succeeded. An appended log gets neither the parameter lines nor the
// closing status lines.
bool appending() {
    return (g_log.load_prefs & WS_PREF_APPEND_LOG) != 0;
}

// Takes errno as it stands, so it must be called straight after the operation it judges. Later
// failures are ignored, because they usually follow from the first.
void note_write(int rc) {
    if (rc >= 0 || g_log.write_failed) return;
    g_log.write_failed = true;
    g_log.write_errno = errno;
}

void put(const std::string& s) {
    if (g_log.stream == nullptr) return;
    // A short count is a failure too: a full disk may take part of a line.
    const std::size_t n = std::fwrite(s.data(), 1, s.size(), g_log.stream);
    note_write(n == s.size() ? 0 : -1);
}

void comment(const char* text) {
    put(std::string("# ") + (text != nullptr ? text : "") + "\n");
}

void comment_msg(int msg) {
    comment(imsg_cat_extractmsg(&_view_view_msg_table, msg));
}

// Writes the keyword padded to a fixed width, then each value after one blank. An empty value
// still gets its blank, so the values "a", "" and "b" come out as "a", two blanks and "b".
void keyword_line(const char* kw, std::initializer_list<std::string> values) {
    char head[64];
    std::snprintf(head, sizeof head, "%-*s", WS_LOG_KEYWORD_WIDTH, kw);
    std::string s = head;
    for (const std::string& v : values) {
        s += ' ';
        s += v;
    }
    s += '\n';
    put(s);
}

// A name written as it is, or quoted when it holds a blank or a tab; cut
// short (and reported) when it does not fit its buffer.
std::string token(const char* text, std::size_t size = WS_LOG_TOKEN_SIZE) {
    std::string s = text != nullptr ? text : "";
    if (s.find_first_of(" \t") != std::string::npos) s = "\"" + s + "\"";
    // The size counts a terminating NUL and the quotes count as part of the text: the three
    // characters of a b need five with quotes, so a size of at least six.
    if (s.size() >= size) {
        s.resize(size - 1);
        tbs_log_int_error("view/ws", &_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_TOO_SMALL,
                          "lib/view/client/ws_log", __LINE__, nullptr);
    }
    return s;
}

const char* yes_no(bool b) {
    return b ? "TRUE" : "FALSE";
}

// An identity that cannot be worked out is written as an empty value, so the line is still logged.
std::string idstr(const tbs_uuid_t& replica, const tbs_oid_t& oid) {
    char buf[WS_LOG_TOKEN_SIZE];
    if (ws_get_idstr(&replica, &oid, sizeof buf, buf) != TBS_STATUS_OK) buf[0] = '\0';
    return token(buf);
}

// ---- The collected error text ---------------------------------------------------------

void add_errtext(const char* text) {
    try {
        // The scan begins at the last old character, because a line break that ended the earlier
        // text now has text after it. With "x\n" held and "y\n" added, it starts at index 1 and
        // makes "x|y\n"; the final break stays until more text arrives.
        const std::size_t start = g_errtext.empty() ? 0 : g_errtext.size() - 1;
        g_errtext += text;
        // Every line break followed by more text becomes "|".
        for (std::size_t i = start; i + 1 < g_errtext.size(); ++i)
            if (g_errtext[i] == '\n') g_errtext[i] = '|';
    } catch (const std::bad_alloc&) {
        // No room: the text is dropped.
    }
}

// Drops the one line break at the end so that the text fits in quotes on a single log line. The
// collected text itself is left for clear_errtext.
std::string get_errtext() {
    std::string s = g_errtext;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

void clear_errtext() {
    g_errtext.clear();  // keeps the buffer
}

// Stands in for the process's message routines while a log is open. Warnings and errors are
// collected for the log, and then the message goes on to the routine that was there before, so the
// user still sees it.
void ws_log_imsg(int type, void* info, const char* text) {
    log_obsvr* r = static_cast<log_obsvr*>(info);
    if (type >= IMSG_WARNING && type <= IMSG_ERROR_NP && text != nullptr) {
        add_errtext(text);
        // Outside an object there is no later line to carry the text, so it is written now. Inside
        // one it waits for obj_lines, which puts it beside the object's name if the load fails.
        if (r->in_obj == 0) {
            keyword_line("NonfileError:", {"\"" + get_errtext() + "\""});
            clear_errtext();
        }
    }
    imsg_append_proc_t proc = r->saved[type];
    // No earlier routine was set for this type, so the message library's default prints it.
    if (proc == nullptr) proc = imsg_append_proc_default;
    proc(r->saved_info, text);
}

// The routine's signature does not tell the message type, so there is one instance per type with
// the number built in.
template <int T>
void log_cb(void* info, const char* text) {
    ws_log_imsg(T, info, text);
}

// The position in this table must equal the template argument, since the table is indexed by
// message type. If IMSG_TYPE_COUNT grows, entries must be added here, or the new types get null
// routines.
const imsg_append_proc_t kLogProcs[IMSG_TYPE_COUNT] = {
    log_cb<0>, log_cb<1>, log_cb<2>, log_cb<3>, log_cb<4>,  log_cb<5>,
    log_cb<6>, log_cb<7>, log_cb<8>, log_cb<9>, log_cb<10>,
};

// ---- The observer ---------------------------------------------------------------------

log_obsvr* self(void** ctx) {
    // An observer's routines receive the address of its ctx field, which ws_log_init_observer
    // points at the log context.
    return static_cast<log_obsvr*>(*ctx);
}

// Hands a notification on to the same slot of the next observer.
template <class F, class... A>
tbs_status_t pass(log_obsvr* r, F ws_load_observer::*slot, int* answer, A... args) {
    ws_load_observer* n = r->next;
    // With no next observer, or none interested in this notification, the answer is 0 and the load
    // goes on.
    if (n == nullptr || n->*slot == nullptr) {
        *answer = 0;
        return TBS_STATUS_OK;
    }
    // answer appears twice in the calls to pass: once for the default above, and once among args
    // in the place where the next observer's routine expects it.
    return (n->*slot)(&n->ctx, args...);
}

// Chooses the log lines for one loaded object from its update record. An object that needed no
// action and is neither checked out nor hijacked leaves no line.
void obj_lines(const char* pname, const view_ws_wso_upd_info_t* upd) {
    const std::string name = token(pname);
    // A failed object gets only an Error line, and only if some text was collected. The text is
    // then cleared so that it is not charged to the next object.
    if (upd->load_status != 0) {
        if (!g_errtext.empty()) keyword_line("Error:", {name, "\"" + get_errtext() + "\""});
        clear_errtext();
        return;
    }
    const std::string link = (upd->flags & kQibSlink) != 0 ? "SYMLINK" : "";
    const std::string old_id = idstr(upd->old_replica, upd->old_version);
    // Directories are mentioned only when checked out; creating or updating one is not logged.
    if (upd->fstat.kind == kDirKind) {
        if (upd->name_state == WS_NS_CHECKEDOUT) keyword_line("CheckedOut:", {name, old_id, link});
        return;
    }
    // When the version is unchanged the old identity text is used again, which saves a second
    // lookup.
    const bool same = std::memcmp(&upd->old_version, &upd->new_version, sizeof(tbs_oid_t)) == 0;
    const std::string new_id = same ? old_id : idstr(upd->new_replica, upd->new_version);
    const bool hijacked = (upd->flags & kModified) != 0;
    if (upd->action != kActionNone) {
        // A hijacked file that is acted on gets two lines: this one for what became of the user's
        // copy, and the New or Updated line below for the version loaded.
        if (hijacked) {
            if ((g_log.load_prefs & WS_PREF_WSFILE_NRENAME_MOD) != 0)
                keyword_line("HijackedDeleted:", {name, old_id, new_id, link});
            else
                keyword_line(
                    "HijackedRenamed:",
                    {name, old_id, new_id, token(upd->new_name, WS_LOG_LEAF_TOKEN_SIZE), link});
        }
        // In these two name states there was no earlier object to name, so the line carries only
        // the new identity.
        if (upd->name_state == WS_NS_EMPTY || upd->name_state == WS_NS_NO_WSO)
            keyword_line("New:", {name, new_id, link});
        else
            keyword_line("Updated:", {name, old_id, new_id, hijacked ? "HIJACKED" : "", link});
        return;
    }
    if (upd->name_state == WS_NS_CHECKEDOUT) {
        keyword_line("CheckedOut:", {name, old_id, link});
    } else if (hijacked) {
        keyword_line("HijackedPreserved:",
                     {name, old_id, new_id, (upd->flags & kNoCheckout) != 0 ? "NOCHECKOUT" : "",
                      (upd->flags & kPrevNoCheckout) != 0 ? "NOBASE" : "", link});
    }
}

// Logs what happened to an object that the load no longer selects. States other than
// WS_UNVISITED_OOS and WS_UNVISITED_UNKNOWN write nothing.
void unload_lines(const ws_unvisited_wso_t* w) {
    const std::string name =
        token(ws_detail::join(w->dir != nullptr ? w->dir : "", w->leaf != nullptr ? w->leaf : "")
                  .c_str());
    if (w->eval_state == WS_UNVISITED_OOS) {
        const std::uint32_t p = g_log.load_prefs;
        const bool upd_rename =
            (p & WS_PREF_WSFILE_UPD_MOD) != 0 && (p & WS_PREF_WSFILE_NRENAME_MOD) == 0;
        // One sign of a rename is enough: the preferences, the removal action, or a new name
        // already recorded. When only the first two hold, the new name may be unknown and is
        // written empty.
        if (upd_rename || w->remove_action == 1 || w->renamed[0] != '\0') {
            std::string new_leaf;
            if (w->renamed[0] != '\0') {
                const char* slash = std::strrchr(w->renamed, '/');
                new_leaf = token(slash != nullptr ? slash + 1 : w->renamed);
            }
            keyword_line("UnloadRenamed:", {name, new_leaf});
            // A renamed file is also listed as hijacked, with a pair of quotes in the place of the
            // new version, as none replaces it. Without known attributes the object is treated as
            // a file.
            if (!(w->has_fstat != 0 && w->fstat.kind == kDirKind))
                keyword_line("HijackedRenamed:",
                             {name, idstr(w->server.replica, w->server.version), "\"\"", new_leaf});
        } else if (w->remove_action == 0) {
            keyword_line("UnloadPreserved:", {name});
        } else {
            keyword_line("UnloadDeleted:", {name});
        }
    } else if (w->eval_state == WS_UNVISITED_UNKNOWN) {
        keyword_line("UnloadUnavailable:", {name});
    }
}

tbs_status_t ws_log_load_scope_begin(void** ctx, const view_frz_load_scope_info_t* scope,
                                     int* answer) {
    return pass(self(ctx), &ws_load_observer::load_scope_begin, answer, scope, answer);
}

tbs_status_t ws_log_load_obj_begin(void** ctx, const char* pname, int* answer) {
    log_obsvr* r = self(ctx);
    // From here until load_obj_end, warnings and errors are collected for this object.
    r->in_obj = 1;
    return pass(r, &ws_load_observer::load_obj_begin, answer, pname, answer);
}

tbs_status_t ws_log_load_obj_adding_wso(void** ctx, const char* pname,
                                        const view_ws_wso_upd_info_t* upd, int* answer, void* a,
                                        void* b) {
    log_obsvr* r = self(ctx);
    // Directories do not count as copied bytes, and the test for a positive size keeps the cast
    // from turning a negative one into a huge sum.
    if (upd->fstat.kind != kDirKind && upd->fstat.size > 0)
        r->bytes_copied += static_cast<std::uint64_t>(upd->fstat.size);
    return pass(r, &ws_load_observer::load_obj_adding_wso, answer, pname, upd, answer, a, b);
}

tbs_status_t ws_log_load_dir_ents_begin(void** ctx, const char* pname, int* answer, void* a,
                                        const view_fhandle_t* fh, void* b) {
    return pass(self(ctx), &ws_load_observer::load_dir_ents_begin, answer, pname, answer, a, fh, b);
}

tbs_status_t ws_log_load_dir_ents_end(void** ctx, const char* pname, int* answer) {
    return pass(self(ctx), &ws_load_observer::load_dir_ents_end, answer, pname, answer);
}

tbs_status_t ws_log_load_obj_end(void** ctx, const char* pname, const view_ws_wso_upd_info_t* upd,
                                 int* answer) {
    log_obsvr* r = self(ctx);
    // Cleared before the next observer is called, so a message it causes counts as one outside an
    // object.
    r->in_obj = 0;
    obj_lines(pname, upd);
    return pass(r, &ws_load_observer::load_obj_end, answer, pname, upd, answer);
}

tbs_status_t ws_log_load_scope_end(void** ctx, const view_frz_load_scope_info_t* scope, int skipped,
                                   int* answer) {
    return pass(self(ctx), &ws_load_observer::load_scope_end, answer, scope, skipped, answer);
}

tbs_status_t ws_log_removed_scopes(void** ctx, char* const* rules, int count, int* answer) {
    return pass(self(ctx), &ws_load_observer::removed_scopes, answer, rules, count, answer);
}

tbs_status_t ws_log_begin_unvisited_wsos(void** ctx, int* answer) {
    return pass(self(ctx), &ws_load_observer::begin_unvisited_wsos, answer, answer);
}

tbs_status_t ws_log_unvisited_wso(void** ctx, const ws_unvisited_wso_t* wso, int* answer) {
    unload_lines(wso);
    return pass(self(ctx), &ws_load_observer::unvisited_wso, answer, wso, answer);
}

tbs_status_t ws_log_end_session(void** ctx, const char* log_pname, int web_view, int* answer) {
    return pass(self(ctx), &ws_load_observer::end_session, answer, log_pname, web_view, answer);
}

// Lets the public routines be called with another observer, with null, or after the log has ended;
// they then do nothing and return success.
bool ours(ws_load_observer* obs) {
    return obs == &g_log.obs && g_log.stream != nullptr;
}

std::string now_token() {
    const char* t = date_fmt_token_date_time(std::time(nullptr));
    return token(t != nullptr ? t : "");
}

}  // namespace

// The buffer is both input and output: it arrives holding the directory and leaves holding the
// whole pathname. With "/tmp" and the prefix "update." the result is "/tmp/update.", the time and
// the suffix. An empty buffer gives a name without a directory.
tbs_status_t ws_log_make_def_pname(const char* prefix, std::size_t size, char* buffer) {
    std::string s = buffer != nullptr ? buffer : "";
    if (!s.empty() && s.back() != '/') s += '/';
    if (prefix != nullptr) s += prefix;
    const char* t = date_fmt_token_date_time_pname(std::time(nullptr));
    if (t != nullptr) s += t;
    s += WS_LOG_SUFFIX;
    // The extra one is for the NUL. On failure the buffer still holds the directory, because the
    // name is built in a separate string.
    if (buffer == nullptr || s.size() + 1 > size) return TBS_ST_ENAMETOOLONG;
    std::memcpy(buffer, s.c_str(), s.size() + 1);
    return TBS_STATUS_OK;
}

// Opens the log and puts its observer in front of next. Failures are printed and give null, with
// no routines changed. After success ws_log_end must be called, as it alone closes the file and
// restores the message routines.
ws_load_observer* ws_log_init_observer(const char* log_pname, std::uint32_t load_prefs,
                                       ws_load_observer* next) {
    const bool append = (load_prefs & WS_PREF_APPEND_LOG) != 0;
    const char* path = log_pname != nullptr ? log_pname : "";
    // One log per process: a second would save the first one's routines as
    // the ones to hand messages on to, and every message would loop.
    if (g_log.stream != nullptr) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_OPEN_FILE, path,
                   ws_detail::errtext(EBUSY));
        return nullptr;
    }
    struct stat sb {};
    // Appending continues a log whose parameter lines are already written, so a missing file is
    // refused here before open could create an empty one.
    if (append && ::stat(path, &sb) != 0) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_LOG_NO_APPEND, path);
        return nullptr;
    }
    // A link planted at the log's name is not followed.
    const int fd = ::open(
        path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC), 0666);
    std::FILE* f = fd >= 0 ? ::fdopen(fd, append ? "a" : "w") : nullptr;
    if (f == nullptr) {
        // errno is saved first because close may change it. The descriptor is closed by hand since
        // a failed fdopen does not take it over.
        const int e = errno;
        if (fd >= 0) ::close(fd);
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_OPEN_FILE, path,
                   ws_detail::errtext(e));
        return nullptr;
    }
    g_log.stream = f;
    g_log.pname = path;
    g_log.next = next;
    g_log.load_prefs = load_prefs;
    g_log.bytes_copied = 0;
    g_log.in_obj = 0;
    g_log.write_failed = false;
    g_log.write_errno = 0;
    // The current routines must be fetched before ours are set; otherwise ws_log_imsg would
    // forward each message to itself. The context is filled in beforehand because messages may
    // arrive as soon as the redirection is in place.
    imsg_get_redirect_procs(IMSG_TYPE_COUNT, g_log.saved, &g_log.saved_info);
    imsg_set_redirect_procs(kLogProcs, IMSG_TYPE_COUNT, &g_log);

    ws_load_observer& o = g_log.obs;
    // Clears what an earlier log in this process left in the observer before its slots are filled.
    o = ws_load_observer{};
    o.ctx = &g_log;
    o.load_scope_begin = ws_log_load_scope_begin;
    o.load_obj_begin = ws_log_load_obj_begin;
    o.load_obj_adding_wso = ws_log_load_obj_adding_wso;
    o.load_dir_ents_begin = ws_log_load_dir_ents_begin;
    o.load_dir_ents_end = ws_log_load_dir_ents_end;
    o.load_obj_end = ws_log_load_obj_end;
    o.load_scope_end = ws_log_load_scope_end;
    o.removed_scopes = ws_log_removed_scopes;
    o.begin_unvisited_wsos = ws_log_begin_unvisited_wsos;
    o.unvisited_wso = ws_log_unvisited_wso;
    o.end_session = ws_log_end_session;
    return &o;
}

// Writes the opening lines, once, after ws_log_init_observer and before the load begins. They
// record the settings the later lines were made under.
tbs_status_t ws_log_start(ws_load_observer* obs, ws_handle h, const char* user_text,
                          const char* process_text, int cspec_set, int preserve_times) {
    if (!ours(obs)) return TBS_STATUS_OK;
    // The parameters already stand at the top of the file, so an appended part is set off by a
    // heading only.
    if (appending()) {
        comment("");
        comment_msg(VIEW_MSG_LOG_POST_UPDATE);
        comment("");
        return TBS_STATUS_OK;
    }
    const std::uint32_t p = g_log.load_prefs;
    const bool upd_mod = (p & WS_PREF_WSFILE_UPD_MOD) != 0;
    const bool preview = (p & WS_PREF_WSFILE_EVAL_ONLY) != 0;
    comment_msg(VIEW_MSG_LOG_TITLE);
    comment_msg(VIEW_MSG_LOG_PARAMS);
    comment("");
    keyword_line("FormatVersion:", {std::to_string(WS_LOG_FORMAT_VERSION)});
    keyword_line("SnapshotView:", {token(h != nullptr ? ws_get_pname(h) : "")});
    keyword_line("StartTime:", {now_token()});
    keyword_line("UserID:", {token(user_text)});
    keyword_line("ProcessID:", {token(process_text)});
    keyword_line("ConfigSpecSet:", {yes_no(cspec_set != 0)});
    keyword_line("PreviewOnly:", {yes_no(preview)});
    keyword_line("PreserveQIBTimes:", {yes_no(preserve_times != 0)});
    keyword_line("UpdateHijackedFiles:", {yes_no(upd_mod)});
    // TRUE only if hijacked files are updated at all. With updating off, both this line and the
    // one above say FALSE.
    keyword_line("RenameHijackedFiles:",
                 {yes_no(upd_mod && (p & WS_PREF_WSFILE_NRENAME_MOD) == 0)});
    comment("");
    comment_msg(preview ? VIEW_MSG_LOG_PREVIEW : VIEW_MSG_LOG_ACTIONS);
    comment("");
    return TBS_STATUS_OK;
}

tbs_status_t ws_log_add_scopes(ws_load_observer* obs, char* const* scopes, int count) {
    if (!ours(obs) || appending() || scopes == nullptr) return TBS_STATUS_OK;
    for (int i = 0; i < count; ++i) keyword_line("UpdatePname:", {token(scopes[i])});
    return TBS_STATUS_OK;
}

tbs_status_t ws_log_add_comment(ws_load_observer* obs, const char* text) {
    if (ours(obs)) comment(text);
    return TBS_STATUS_OK;
}

// Writes the closing lines, closes the file and restores the message routines. It returns success
// even when writing failed; the warning is the only sign of that.
tbs_status_t ws_log_end(ws_load_observer* obs, int cancelled) {
    if (!ours(obs)) return TBS_STATUS_OK;
    if (!appending()) {
        comment("");
        comment_msg(VIEW_MSG_LOG_STATUS);
        comment("");
        keyword_line("EndTime:", {now_token()});
        keyword_line("BytesCopied:", {std::to_string(g_log.bytes_copied)});
        keyword_line("CancelledByUser:", {yes_no(cancelled != 0)});
    }
    // Buffered lines reach the disk only now, so a failure may first show here. The stream's error
    // mark is tested as well, for writes that failed before this flush.
    note_write(std::fflush(g_log.stream) == 0 && std::ferror(g_log.stream) == 0 ? 0 : -1);
    note_write(std::fclose(g_log.stream) == 0 ? 0 : -1);
    // Set before the routines are restored: from here on put drops its text and a new log may be
    // opened.
    g_log.stream = nullptr;
    imsg_set_redirect_procs(g_log.saved, IMSG_TYPE_COUNT, g_log.saved_info);
    if (g_log.write_failed) {
        // After the routines are back, so the warning is not copied into the
        // log it is about.
        const int e = g_log.write_errno != 0 ? g_log.write_errno : EIO;
        imsg_print(IMSG_WARNING, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_WRITE_FILE,
                   g_log.pname.c_str(), ws_detail::errtext(e));
    }
    return TBS_STATUS_OK;
}
