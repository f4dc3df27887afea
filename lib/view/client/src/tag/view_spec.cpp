// Setting a view's configuration specification, and the load rules of a
// snapshot view.
//
// A change of the storage's pair, step by step (each file written under a
// unique name beside its target, forced, renamed, and the folder forced):
//   1. "config_spec"     -> "config_spec.bak"       (a copy)
//   2. ".compiled_spec"  -> ".compiled_spec.bak"    (a copy; an empty file
//                                                    when there was none)
//   3. the new source    -> "config_spec"           (setting a new one)
//   4. the compiled form -> ".compiled_spec"
//   5. ".compiled_spec.bak" removed: the change is in
//   6. "config_spec.bak" removed
// So ".compiled_spec.bak" marks a change under way: finding it, the next
// change first puts the old pair back from the backups (removing what had
// no backup), then drops the backups in the same order as 5 and 6.  A
// "config_spec.bak" alone is the tail of a finished change and goes.
#include "view/view_spec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cfs/cfs.h"
#include "ks/imsg.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"
#include "view/view_msgs.h"
#include "view/view_ns_ops.h"
#include "view/view_ops.h"
#include "view/view_stg.h"
#include "../stg/view_internal.h"

namespace {

view_spec_step_hook_t step_hook = nullptr;

tbs_status_t step(const char* name) {
    return step_hook != nullptr ? step_hook(name) : TBS_STATUS_OK;
}

constexpr const char* CONFIG_SPEC = "config_spec";
constexpr const char* COMPILED_SPEC = ".compiled_spec";
constexpr const char* CONFIG_SPEC_BAK = "config_spec.bak";
constexpr const char* COMPILED_SPEC_BAK = ".compiled_spec.bak";

void internal_error(const imsg_msg_table* table, int index, int line) {
    tbs_log_int_error(VIEW_SUBSYS, table, index, __FILE__, line, nullptr);
}

bool exists(const std::string& path) {
    struct stat sb {};
    return ::lstat(path.c_str(), &sb) == 0;
}

// The caller's new source may be a link: it is there when what the link
// names is.
bool source_exists(const std::string& path) {
    struct stat sb {};
    return ::stat(path.c_str(), &sb) == 0;
}

std::string dir_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void sync_dir(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Writes the text under a unique name beside target (created exclusively),
// forces it and renames it into place; on failure nothing new is left.
// 0 or the status of errno.
tbs_status_t replace_file(const std::string& target, const std::string& text, mode_t mode) {
    std::string tmp = target + ".XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) return tbs_errno2status(errno);
    bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, text.data(), text.size()) &&
              ::fsync(fd) == 0;
    int e = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        return tbs_errno2status(e);
    }
    sync_dir(dir_of(target));
    return TBS_STATUS_OK;
}

// A copy of from onto to as replace_file writes it, with from's mode.  The
// files of the storage are read without following a link; the caller's
// new source may be one.
tbs_status_t copy_file(const std::string& from, const std::string& to, bool follow = false) {
    struct stat sb {};
    if ((follow ? ::stat(from.c_str(), &sb) : ::lstat(from.c_str(), &sb)) != 0)
        return tbs_errno2status(errno);
    std::string text;
    const tbs_status_t st =
        view_detail::read_whole(from.c_str(), &text, follow ? 0 : O_NOFOLLOW);
    if (st != TBS_STATUS_OK) return st;
    return replace_file(to, text, sb.st_mode & 07777);
}

tbs_status_t copy_loudly(const std::string& from, const std::string& to, bool follow = false) {
    const tbs_status_t st = copy_file(from, to, follow);
    if (st != TBS_STATUS_OK)
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_COPY, from.c_str(),
                   to.c_str(), tbs_strerror(st));
    return st;
}

tbs_status_t remove_file(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return TBS_STATUS_OK;
    return tbs_errno2status(errno);
}

struct spec_paths {
    std::string src, compiled, src_bak, compiled_bak;
};

// Puts the old pair back from the backups of a change: a compiled backup
// that is empty stands for no compiled file, no source backup for no
// source.  Then the backups go, the compiled one first.  0, or the failure
// after messages 153 and 154 (the backups then stay for a person).
tbs_status_t restore_pair(const spec_paths& p) {
    tbs_status_t st = TBS_STATUS_OK;
    const char* failed_from = nullptr;
    const char* failed_to = nullptr;
    if ((st = step("restore config_spec")) != TBS_STATUS_OK) {
        failed_from = p.src_bak.c_str(), failed_to = p.src.c_str();
    } else if (exists(p.src_bak)) {
        st = copy_file(p.src_bak, p.src);
        if (st != TBS_STATUS_OK) failed_from = p.src_bak.c_str(), failed_to = p.src.c_str();
    } else {
        st = remove_file(p.src);
        if (st != TBS_STATUS_OK) failed_from = p.src_bak.c_str(), failed_to = p.src.c_str();
    }
    if (st == TBS_STATUS_OK) {
        struct stat sb {};
        st = step("restore .compiled_spec");
        if (st == TBS_STATUS_OK) {
            if (::stat(p.compiled_bak.c_str(), &sb) == 0 && sb.st_size == 0)
                st = remove_file(p.compiled);
            else
                st = copy_file(p.compiled_bak, p.compiled);
        }
        if (st != TBS_STATUS_OK)
            failed_from = p.compiled_bak.c_str(), failed_to = p.compiled.c_str();
    }
    if (st == TBS_STATUS_OK) st = remove_file(p.compiled_bak);
    if (st == TBS_STATUS_OK) st = remove_file(p.src_bak);
    if (st != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_SPEC_RESTORE,
                   failed_from != nullptr ? failed_from : p.compiled_bak.c_str(),
                   failed_to != nullptr ? failed_to : p.compiled.c_str(), tbs_strerror(st));
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_SPEC_UNRELIABLE);
    }
    return st;
}

// What a change that stopped half-way left: see the top of the file.
tbs_status_t repair_pair(const spec_paths& p) {
    if (exists(p.compiled_bak)) return restore_pair(p);
    if (exists(p.src_bak)) return remove_file(p.src_bak);
    return TBS_STATUS_OK;
}

bool make_paths(const char* stg, spec_paths* p) {
    const std::string base(stg);
    p->src = base + "/" + CONFIG_SPEC;
    p->compiled = base + "/" + COMPILED_SPEC;
    p->src_bak = base + "/" + CONFIG_SPEC_BAK;
    p->compiled_bak = base + "/" + COMPILED_SPEC_BAK;
    return p->compiled_bak.size() < VIEW_PNAME_SIZE;
}

// A uniquely named empty file in the temporary folder.
struct temp_file {
    std::string path;
    temp_file() = default;
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;
    ~temp_file() {
        if (!path.empty()) ::unlink(path.c_str());
    }
    tbs_status_t make() {
        const char* dir = std::getenv("TMPDIR");
        std::string name = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") +
                           "/view_spec.XXXXXX";
        const int fd = ::mkstemp(name.data());
        if (fd < 0) {
            const tbs_status_t st = tbs_errno2status(errno);
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_TEMPFILE, tbs_strerror(st));
            return st;
        }
        ::fchmod(fd, 0644);
        ::close(fd);
        path = name;
        return TBS_STATUS_OK;
    }
};

struct spec_holder {
    cfs_spec_h spec = nullptr;
    ~spec_holder() { cfs_free(&spec); }
};

// The pair of the reachable storage changed; source null: recompiling.
tbs_status_t change_pair(const spec_paths& p, const char* source, cfs_spec_h spec) {
    tbs_status_t st = repair_pair(p);
    if (st != TBS_STATUS_OK) return st;
    bool backed_up = false;
    if ((st = step("backup config_spec")) == TBS_STATUS_OK && exists(p.src)) {
        backed_up = true;
        st = copy_loudly(p.src, p.src_bak);
    }
    if (st == TBS_STATUS_OK && (st = step("backup .compiled_spec")) == TBS_STATUS_OK) {
        backed_up = true;
        if (exists(p.compiled)) {
            st = copy_loudly(p.compiled, p.compiled_bak);
        } else {
            st = replace_file(p.compiled_bak, "", 0644);
            if (st != TBS_STATUS_OK)
                imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_WRITE_FILE,
                           p.compiled_bak.c_str(), tbs_strerror(st));
        }
    }
    if (st == TBS_STATUS_OK && source != nullptr &&
        (st = step("copy config_spec")) == TBS_STATUS_OK)
        st = copy_loudly(source, p.src, true);
    if (st == TBS_STATUS_OK && (st = step("cfs_save_compiled")) == TBS_STATUS_OK) {
        st = cfs_save_compiled(spec, p.compiled.c_str());
        if (st != TBS_STATUS_OK)
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED_ARG,
                       "cfs_save_compiled", p.compiled.c_str(), tbs_strerror(st));
    }
    if (st == TBS_STATUS_OK && (st = step("remove .compiled_spec.bak")) == TBS_STATUS_OK)
        st = remove_file(p.compiled_bak);
    if (st == TBS_STATUS_OK) {
        // The change is in; a source backup left by a failure here is
        // removed by the next change.
        if (step("remove config_spec.bak") == TBS_STATUS_OK) remove_file(p.src_bak);
        return TBS_STATUS_OK;
    }
    if (backed_up && exists(p.compiled_bak)) restore_pair(p);
    else if (backed_up) remove_file(p.src_bak);
    return st;
}

tbs_status_t tell_server(view_handle h, int automatic, int changed, bool reachable,
                         const char* src, const char* compiled) {
    tbs_status_t st = TBS_STATUS_OK;
    if (automatic != 0) {
        view_frz_state_t state = 0;
        st = view_frz_get_freeze_state(h, &state);
        if (st != TBS_STATUS_OK) return st;
        // A view that has loaded anything is frozen: its change runs in a
        // build session of its own.
        if (state != 0 && changed != 0) {
            const tbs_timeval_t now{};
            view_build_session_t session = 0;
            st = view_bld_session_flags(h, &now, 4, &session);
            if (st != TBS_STATUS_OK) return st;
            view_bhandle_t bh{};
            bh.words[0] = session;
            view_set_bhandle(h, &bh);
        }
    }
    if (!reachable)
        st = view_set_config_spec(h, src, compiled, changed != 0 ? 0 : 1);
    else if (changed != 0)
        st = view_reload_spec(h);
    else
        st = view_reload_spec_ext(h, 1);
    if (st != TBS_STATUS_OK) {
        imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_SPEC_NOT_LOADED);
        imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_RESTART_SERVER);
    }
    return st;
}

tbs_status_t view_set_spec_int(view_handle h, const char* pname, int changed) {
    if (h == nullptr) return TBS_ST_EINVAL;
    if (view_is_restricted_handle(h) != 0) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_RESTRICTED_HANDLE);
        return TBS_ST_ERROR;
    }
    int automatic = 0;
    tbs_status_t st = view_ws_is_automatic_view(h, &automatic);
    if (st != TBS_STATUS_OK) return st;
    const char* stg = view_get_path(h);
    if (stg == nullptr) return TBS_ST_ERROR;
    const tbs_uuid_t uuid = view_get_uuid(h);
    spec_holder spec;
    if (std::strcmp(stg, VIEW_NO_GPATH) != 0) {
        spec_paths p;
        if (!make_paths(stg, &p)) {
            internal_error(&_view_view_msg_table, VIEW_MSG_UNEXPECTED, __LINE__);
            return TBS_ST_ERROR;
        }
        // A change that stopped half-way is put right before the source is
        // read.
        st = repair_pair(p);
        if (st != TBS_STATUS_OK) return st;
        const std::string source = pname != nullptr ? pname : p.src;
        if (pname != nullptr ? !source_exists(source) : !exists(source)) {
            st = tbs_errno2status(errno);
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_ACCESS,
                       source.c_str(), tbs_strerror(st));
            return st;
        }
        st = cfs_parse(source.c_str(), &uuid, &spec.spec, nullptr);
        if (st != TBS_STATUS_OK) return st;
        st = change_pair(p, pname, spec.spec);
        cfs_free(&spec.spec);
        if (st != TBS_STATUS_OK) return st;
        return tell_server(h, automatic, changed, true, nullptr, nullptr);
    }
    // The storage is the view server's alone: the texts travel to it.
    temp_file fetched, compiled;
    if (pname == nullptr) {
        if ((st = fetched.make()) != TBS_STATUS_OK) return st;
        st = view_get_config_spec(h, fetched.path.c_str(), nullptr);
        if (st != TBS_STATUS_OK) return st;
    } else if (!source_exists(pname)) {
        st = tbs_errno2status(errno);
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_ACCESS, pname,
                   tbs_strerror(st));
        return st;
    }
    const char* source = pname != nullptr ? pname : fetched.path.c_str();
    st = cfs_parse(source, &uuid, &spec.spec, nullptr);
    if (st != TBS_STATUS_OK) return st;
    if ((st = compiled.make()) != TBS_STATUS_OK) return st;
    st = cfs_save_compiled(spec.spec, compiled.path.c_str());
    if (st != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED_ARG,
                   "cfs_save_compiled", compiled.path.c_str(), tbs_strerror(st));
        return st;
    }
    cfs_free(&spec.spec);
    return tell_server(h, automatic, changed, false, source, compiled.path.c_str());
}

// A load rule's line: its first word, after blanks and tabs, is "load"
// followed by a blank, a tab or the end of the line.
bool is_load_line(const std::string& line) {
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (line.compare(i, 4, "load") != 0) return false;
    i += 4;
    return i == line.size() || line[i] == ' ' || line[i] == '\t' || line[i] == '\n' ||
           line[i] == '\r';
}

// The working copy without its load rules, every other line kept with its
// line end.
tbs_status_t drop_load_rules(const std::string& path) {
    std::string text;
    if (view_detail::read_whole(path.c_str(), &text, O_NOFOLLOW) != TBS_STATUS_OK)
        return TBS_ST_ERROR;
    std::string kept;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t nl = text.find('\n', at);
        const std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
        const std::string line = text.substr(at, end - at);
        if (!is_load_line(line)) kept += line;
        at = end;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        const tbs_status_t st = tbs_errno2status(errno);
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_OPEN_FILE,
                   path.c_str(), tbs_strerror(st));
        return st;
    }
    const bool ok = write_all(fd, kept.data(), kept.size());
    const int e = errno;
    ::close(fd);
    if (!ok) {
        const tbs_status_t st = tbs_errno2status(e);
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_WRITE_FILE,
                   path.c_str(), tbs_strerror(st));
        return st;
    }
    return TBS_STATUS_OK;
}

// An existing load rule before an ordinary rule: the load rules cannot be
// taken out as a block.
tbs_status_t check_rule_order(const std::string& compiled_copy) {
    cfs_spec_h spec = nullptr;
    tbs_status_t st = cfs_load_compiled(compiled_copy.c_str(), &spec);
    if (st != TBS_STATUS_OK) return st;
    std::int32_t last_ordinary = -1, first_load = -1;
    cfs_cursor_h cursor = nullptr;
    const cfs_rule_t* rule = nullptr;
    while ((st = cfs_next_rule(spec, &cursor, &rule)) == TBS_STATUS_OK && rule != nullptr) {
        if (rule->kind == CFS_RULE_LOAD) {
            if (first_load < 0) first_load = rule->position;
        } else {
            last_ordinary = rule->position;
        }
    }
    cfs_cursor_close(&cursor);
    cfs_free(&spec);
    if (st != TBS_STATUS_OK) return st;
    if (first_load >= 0 && first_load < last_ordinary) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_LOAD_RULE_FIRST);
        return TBS_ST_ERROR;
    }
    return TBS_STATUS_OK;
}

tbs_status_t working_copy(const std::string& from, temp_file* to) {
    tbs_status_t st = to->make();
    if (st != TBS_STATUS_OK) return st;
    std::string text;
    st = view_detail::read_whole(from.c_str(), &text, O_NOFOLLOW);
    if (st == TBS_STATUS_OK) st = replace_file(to->path, text, 0644);
    if (st != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_COPY, from.c_str(),
                   to->path.c_str(), tbs_strerror(st));
    }
    return st;
}

tbs_status_t append_load_rules(const std::string& path, int count, const char* const* pnames) {
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        const tbs_status_t st = tbs_errno2status(errno);
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_OPEN_FILE,
                   path.c_str(), tbs_strerror(st));
        return st;
    }
    struct guard {
        int fd;
        ~guard() {
            if (fd >= 0) ::close(fd);
        }
    } g{fd};
    struct stat sb {};
    if (::fstat(fd, &sb) == 0 && sb.st_size > 0) {
        char last = '\n';
        if (::pread(fd, &last, 1, sb.st_size - 1) == 1 && last != '\n' &&
            !write_all(fd, "\n", 1)) {
            const tbs_status_t st = tbs_errno2status(errno);
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_SPEC_APPEND_EOL,
                       tbs_strerror(st));
            return st;
        }
    }
    for (int i = 0; i < count; ++i) {
        const char* p = pnames[i];
        std::string name = p;
        bool quoted = false;
        if (p[0] != '"' && p[0] != '\'' && name.find_first_of(" \t") != std::string::npos) {
            name = "\"" + name + "\"";
            quoted = true;
        }
        const std::string line = "load " + name + "\n";
        if ((quoted && name.size() > VIEW_SPEC_PNAME_MAX) || line.size() > VIEW_SPEC_LOAD_LINE_MAX) {
            internal_error(&_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_TOO_SMALL, __LINE__);
            return TBS_ST_ENAMETOOLONG;
        }
        if (!write_all(fd, line.data(), line.size())) {
            const tbs_status_t st = tbs_errno2status(errno);
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_WRITE_FILE,
                       path.c_str(), tbs_strerror(st));
            return st;
        }
    }
    g.fd = -1;
    if (::close(fd) != 0) {
        const tbs_status_t st = tbs_errno2status(errno);
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_CLOSE_FILE,
                   path.c_str(), tbs_strerror(st));
        return st;
    }
    return TBS_STATUS_OK;
}

tbs_status_t view_modify_scopes(view_handle h, int count, const char* const* pnames,
                                int replace) {
    if (h == nullptr || count < 0 || (count > 0 && pnames == nullptr)) return TBS_ST_EINVAL;
    // Each pathname is one line of the source: a line end inside it would
    // write rules of its own into the view's specification.
    for (int i = 0; i < count; ++i) {
        if (pnames[i] == nullptr || *pnames[i] == '\0' ||
            std::strpbrk(pnames[i], "\n\r") != nullptr) {
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_INVALID_ARGS,
                       replace != 0 ? "view_replace_scopes" : "view_add_scopes");
            return TBS_ST_EINVAL;
        }
    }
    if (view_is_restricted_handle(h) != 0) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_RESTRICTED_HANDLE);
        return TBS_ST_ERROR;
    }
    const char* stg = view_get_path(h);
    if (stg == nullptr) return TBS_ST_ERROR;
    temp_file src, compiled;
    tbs_status_t st = TBS_STATUS_OK;
    if (std::strcmp(stg, VIEW_NO_GPATH) != 0) {
        spec_paths p;
        if (!make_paths(stg, &p)) {
            internal_error(&_view_view_msg_table, VIEW_MSG_UNEXPECTED, __LINE__);
            return TBS_ST_ENAMETOOLONG;
        }
        // A change that stopped half-way is put right before it is read.
        if ((st = repair_pair(p)) != TBS_STATUS_OK) return st;
        if ((st = working_copy(p.src, &src)) != TBS_STATUS_OK) return st;
        if (replace != 0 && (st = working_copy(p.compiled, &compiled)) != TBS_STATUS_OK)
            return st;
    } else {
        if ((st = src.make()) != TBS_STATUS_OK) return st;
        if (replace != 0 && (st = compiled.make()) != TBS_STATUS_OK) return st;
        st = view_get_config_spec(h, src.path.c_str(),
                                  replace != 0 ? compiled.path.c_str() : nullptr);
        if (st != TBS_STATUS_OK) return st;
        // The compiled form is bytes that do not survive the trip as a
        // text: the rules are read from the source instead.
        if (replace != 0) {
            const tbs_uuid_t uuid = view_get_uuid(h);
            spec_holder spec;
            st = cfs_parse(src.path.c_str(), &uuid, &spec.spec, nullptr);
            if (st == TBS_STATUS_OK) st = cfs_save_compiled(spec.spec, compiled.path.c_str());
            if (st != TBS_STATUS_OK) return st;
        }
    }
    if (replace != 0) {
        if ((st = check_rule_order(compiled.path)) != TBS_STATUS_OK) return st;
        if ((st = drop_load_rules(src.path)) != TBS_STATUS_OK) return st;
    }
    if ((st = append_load_rules(src.path, count, pnames)) != TBS_STATUS_OK) return st;
    return view_set_spec_int(h, src.path.c_str(), 0);
}

}  // namespace

tbs_status_t view_set_spec(view_handle h, const char* pname) {
    return view_set_spec_int(h, pname, 1);
}

tbs_status_t view_set_spec_unchanged(view_handle h, const char* pname) {
    return view_set_spec_int(h, pname, 0);
}

tbs_status_t view_add_scopes(view_handle h, int count, const char* const* pnames) {
    return view_modify_scopes(h, count, pnames, 0);
}

tbs_status_t view_replace_scopes(view_handle h, int count, const char* const* pnames) {
    return view_modify_scopes(h, count, pnames, 1);
}

tbs_status_t view_get_spec_pname(view_handle h, char* buf) {
    if (h == nullptr || buf == nullptr) return TBS_ST_EINVAL;
    if (view_is_restricted_handle(h) != 0) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_RESTRICTED_HANDLE);
        return TBS_ST_ERROR;
    }
    const char* stg = view_get_path(h);
    if (stg == nullptr || std::strcmp(stg, VIEW_NO_GPATH) == 0) return TBS_ST_NOT_FOUND;
    const std::string path = std::string(stg) + "/" + CONFIG_SPEC;
    if (path.size() >= VIEW_PNAME_SIZE) {
        internal_error(&_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_TOO_SMALL, __LINE__);
        return TBS_ST_ENAMETOOLONG;
    }
    std::memcpy(buf, path.c_str(), path.size() + 1);
    return TBS_STATUS_OK;
}

void view_spec_set_step_hook_for_test(view_spec_step_hook_t hook) {
    step_hook = hook;
}
