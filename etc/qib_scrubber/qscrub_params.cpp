// qib_scrubber: the parameter file "qib_scrubber_params".
//
// Text lines of at most QSCRUB_PARAM_LINE_MAX characters, numbered from 1;
// words separated by blanks, tabs and newlines; empty lines and lines whose
// first word begins with "#" are skipped.  Three kinds of line:
//
//     event <operation> -keep_all <days> [-keep_last <days>]
//     oplog -keep <days>
//     export_sync -keep <days>
//
// where days is a decimal number (0 only with -debug) or "forever".

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ks/progress.h"
#include "qib/qib_tools.h"
#include "qscrub.h"
#include "tbs/cmsg.h"
#include "tbs/status.h"

namespace {

constexpr std::int32_t FOREVER = -1;

// The operations a parameter file may name.
const char* const allowed_words[] = {
    "MODIFY_DATA", "rmtype", "lock", "unlock", "rmelem", "rmbranch", "rmver", "rmname", "chtype",
    "mklabel", "mkattr", "mkhlink", "mktrigger", "rmlabel", "rmattr", "rmhlink", "rmtrigger",
    "chpool", "protect", "lnname", "modtype", "modpool", "rmpool", "rmreplica", "chreplica",
    "rnreplica", "chmaster", "exportsync", "importsync", "chepoch", "restorereplica", "guard",
    "unguard", "chactivity", "moddomain", "setwork", "mvactivity", "reconstruct",
    "modcheckpoint", "setpvar", "store_procdef", "rmactivity", "rmcheckpoint", "moduser",
    "unsetwork", "modview", "rmdomain", "rmuser", "rmrole", "rmstate",
    "raise_family_feature_level", "raise_replica_feature_level", "deliver_start",
    "deliver_complete", "deliver_cancel", "rebase_start", "rebase_complete", "rebase_cancel",
    "setactivity", "chstream", "rmstream", "chbl", "rmbl", "chproject", "rmproject", "rmcomp",
    "chfolder", "rmfolder", "modcomp", "setstream", "unsetstream", "rmtimeline", "protectqib",
    "rmpolicy", "rmrolemap", "setrolemap", "modpolicy", "modrolemap"};

bool op_allowed(qib_op_t op) {
    for (const char* w : allowed_words)
        if (qib_utl_str_to_op(w) == op) return true;
    return false;
}

std::int32_t cutoff_of(std::int32_t days, std::time_t now) {
    if (days == 0 || days == FOREVER) return 0;
    const std::int64_t c = static_cast<std::int64_t>(now) - static_cast<std::int64_t>(days) * QSCRUB_DAY;
    return c < 0 ? 0 : static_cast<std::int32_t>(c);
}

// One file's reading: its errors are printed as they are met, the first
// after an empty line and the file's header.
struct reader {
    const std::string& file;
    int errors = 0;

    template <typename... A>
    void error(int index, A... args) {
        if (errors++ == 0) {
            qscrub_blank_line();
            qscrub_msg(IMSG_ERROR, QSCRUB_MSG_PARAM_ERRORS, file.c_str());
        }
        qscrub_msg(IMSG_ERROR, index, args...);
    }
};

// A days value: true with the days, false (error 25 told) for a bad one.
bool parse_days(reader* r, int line, const std::string& word, std::int32_t* days) {
    if (word == "forever") {
        *days = FOREVER;
        return true;
    }
    bool ok = !word.empty() && word.size() <= 9;
    for (char c : word) ok = ok && c >= '0' && c <= '9';
    if (ok) *days = static_cast<std::int32_t>(std::strtol(word.c_str(), nullptr, 10));
    if (ok && *days == 0 && !g_args.debug) ok = false;
    if (!ok) r->error(QSCRUB_MSG_BAD_DAYS, line, word.c_str());
    return ok;
}

struct option_value {
    const char* name;
    bool seen = false;
    std::int32_t days = 0;
};

// The options of a line after its leading words: false when an error
// ended the line.
bool parse_options(reader* r, int line, const std::vector<std::string>& words, std::size_t from,
                   option_value* options, int n) {
    for (std::size_t i = from; i < words.size(); ++i) {
        option_value* o = nullptr;
        for (int k = 0; k < n; ++k)
            if (words[i] == options[k].name) o = &options[k];
        if (o == nullptr) {
            r->error(QSCRUB_MSG_BAD_OPTION, line, words[i].c_str());
            return false;
        }
        if (o->seen) {
            r->error(QSCRUB_MSG_DUP_OPTION, line, words[i].c_str());
            return false;
        }
        o->seen = true;
        if (i + 1 >= words.size()) {
            r->error(QSCRUB_MSG_DAYS_REQUIRED, line);
            return false;
        }
        if (!parse_days(r, line, words[++i], &o->days)) return false;
    }
    return true;
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                                   text[i] == '\r'))
            ++i;
        std::size_t j = i;
        while (j < text.size() && text[j] != ' ' && text[j] != '\t' && text[j] != '\n' &&
               text[j] != '\r')
            ++j;
        if (j > i) words.push_back(text.substr(i, j - i));
        i = j;
    }
    return words;
}

void parse_line(reader* r, qscrub_qib_t* rec, int line, const std::vector<std::string>& words,
                bool* export_given) {
    const std::string& kind = words[0];
    if (kind == "event") {
        if (words.size() < 2) {
            r->error(QSCRUB_MSG_BAD_OP, line, "");
            return;
        }
        const qib_op_t op = qib_utl_str_to_op(words[1].c_str());
        if (op <= 0 || op >= QSCRUB_OP_COUNT) {
            r->error(QSCRUB_MSG_BAD_OP, line, words[1].c_str());
            return;
        }
        if (!op_allowed(op)) {
            r->error(QSCRUB_MSG_UNSUPPORTED_OP, line, words[1].c_str());
            return;
        }
        qscrub_event_entry& e = rec->events[op];
        if (e.named) {
            r->error(QSCRUB_MSG_DUP_OP, line, words[1].c_str());
            return;
        }
        option_value opts[2] = {{"-keep_all"}, {"-keep_last"}};
        if (!parse_options(r, line, words, 2, opts, 2)) return;
        if (!opts[0].seen && !g_args.debug) {
            r->error(QSCRUB_MSG_KEEP_ALL_REQUIRED, line);
            return;
        }
        if (opts[1].seen && opts[1].days != FOREVER &&
            (opts[0].days == FOREVER || opts[1].days < opts[0].days)) {
            r->error(QSCRUB_MSG_KEEP_LAST_LOW, line);
            return;
        }
        e.named = true;
        e.keep_all_days = opts[0].days;
        e.keep_last_days = opts[1].days;
        return;
    }
    if (kind == "oplog" || kind == "export_sync") {
        option_value opt[1] = {{"-keep"}};
        if (!parse_options(r, line, words, 1, opt, 1)) return;
        if (!opt[0].seen) {
            r->error(QSCRUB_MSG_KEEP_REQUIRED, line);
            return;
        }
        if (kind == "oplog") {
            rec->oplog_days = opt[0].days;
        } else {
            rec->export_days = opt[0].days;
            *export_given = true;
        }
        return;
    }
    r->error(QSCRUB_MSG_BAD_KEYWORD, line, kind.c_str());
}

tbs_status_t errno_failure(int msg, const std::string& file, int err) {
    ks_progress_clear();
    imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, msg, file.c_str(), imsg_strerror(err));
    return tbs_errno2status(err);
}

}  // namespace

tbs_status_t qscrub_read_params(qscrub_qib_t* rec, const char* default_file) {
    // The qib's own file when it can be read there, else the default copy.
    std::string file = rec->stg_pname + "/qib_scrubber_params";
    if (::access(file.c_str(), R_OK) != 0) {
        file = default_file;
        if (::access(file.c_str(), R_OK) != 0)
            return errno_failure(TBS_MSG_UNABLE_TO_ACCESS, file, errno);
    }
    // The qib's owner writes its storage directory, and the scrubber runs
    // privileged: a link there is not followed (its target's lines would
    // show in the errors), and only a regular file is read (a fifo would
    // hold the run).
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno_failure(TBS_MSG_UNABLE_TO_OPEN_FILE, file, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(fd);
        return errno_failure(TBS_MSG_UNABLE_TO_OPEN_FILE, file, err);
    }
    std::FILE* f = ::fdopen(fd, "r");
    if (f == nullptr) {
        const int err = errno;
        ::close(fd);
        return errno_failure(TBS_MSG_UNABLE_TO_OPEN_FILE, file, err);
    }
    reader r{file};
    bool export_given = false;
    std::string text;
    int line = 0;
    int c = 0;
    bool read_failed = false;
    for (;;) {
        text.clear();
        // A line longer than the limit goes on as the next line: cut short,
        // its last words could read as a shorter rule ("-keep_all 3650" as
        // "-keep_all 3"); read on, its rest is an error of its own.
        while (static_cast<int>(text.size()) < QSCRUB_PARAM_LINE_MAX &&
               (c = std::fgetc(f)) != EOF && c != '\n')
            text.push_back(static_cast<char>(c));
        if (c != EOF && c != '\n') {
            // A line of just the limit ends at its newline.
            const int next = std::fgetc(f);
            if (next == '\n' || next == EOF)
                c = next;
            else
                std::ungetc(next, f);
        }
        if (c == EOF && std::ferror(f)) {
            read_failed = true;
            break;
        }
        if (c == EOF && text.empty()) break;
        ++line;
        const std::vector<std::string> words = split(text);
        if (!words.empty() && words[0][0] != '#') parse_line(&r, rec, line, words, &export_given);
        if (c == EOF) break;
    }
    const int read_errno = errno;
    if (read_failed) {
        std::fclose(f);
        return errno_failure(TBS_MSG_UNABLE_TO_READ_FILE, file, read_errno);
    }
    if (std::fclose(f) != 0) return errno_failure(TBS_MSG_UNABLE_TO_CLOSE_FILE, file, errno);
    if (r.errors > 0) {
        qscrub_blank_line();
        return TBS_ST_ERROR;
    }
    if (!export_given) rec->export_days = rec->oplog_days;

    rec->params_time = std::time(nullptr);
    for (qscrub_event_entry& e : rec->events) {
        e.keep_all_cutoff = cutoff_of(e.keep_all_days, rec->params_time);
        e.keep_last_cutoff = cutoff_of(e.keep_last_days, rec->params_time);
    }
    rec->oplog_cutoff = cutoff_of(rec->oplog_days, rec->params_time);
    rec->export_cutoff = cutoff_of(rec->export_days, rec->params_time);
    if (g_args.debug) {
        std::printf("qibs_scrubber paramerters are:\n");
        for (int op = 0; op < QSCRUB_OP_COUNT; ++op) {
            const qscrub_event_entry& e = rec->events[op];
            if (!e.named) continue;
            const char* word = qib_utl_op_to_str(op);
            std::printf("event %s  %s %d  %s %d\n", word != nullptr ? word : "", "-keep_all",
                        e.keep_all_days, "-keep_last", e.keep_last_days);
        }
        std::fflush(stdout);
    }
    qscrub_msg(IMSG_INFO, QSCRUB_MSG_USING_PARAMS, file.c_str());
    return TBS_STATUS_OK;
}
