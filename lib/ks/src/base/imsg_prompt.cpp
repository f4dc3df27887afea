// Prompts: the front end's routines, the prompt tool and the terminal forms.
#include "ks/imsg_prompt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "ks/imsg_hooks.h"
#include "ks/ks_product.h"
#include "ks/mbutl.h"
#include "ks/stg.h"
#include "ks/strutl.h"
#include "ks/testing.h"
#include "ks/zephthread.h"

namespace {

// Indexes of the "ks/imsg" table used here.
enum : int {
    MSG_DEFAULT_HEAD = 4,
    MSG_ACCEPT_DEFAULT = 5,
    MSG_AMBIGUOUS = 8,
    MSG_PLEASE_ANSWER = 9,
    MSG_YES = 10,
    MSG_NO = 11,
    MSG_ABORT = 12,
    MSG_PROCEED = 13,
};

// Front-end routines, under ks_product_crit.
imsg_prompt_procs front_procs{};
void* front_info = nullptr;
bool front_installed = false;

// getpass hands back a static buffer, so this lock covers the call, the copying and the erasing; a
// second thread's password would otherwise overwrite the first.
zephthread_mutex password_crit = ZEPHTHREAD_MUTEX_INITIALIZER;
std::FILE* test_input = nullptr;

std::FILE* input() {
    return test_input != nullptr ? test_input : stdin;
}
std::FILE* out() {
    return imsg_real_stderr();
}

// Holds ks_product_crit; release() lets the routine or the tool run without it.
class product_lock {
public:
    product_lock() { zephthread_mutex_lock(&ks_product_crit); }
    ~product_lock() { release(); }
    product_lock(const product_lock&) = delete;
    product_lock& operator=(const product_lock&) = delete;
    // May be called more than once: held_ records whether the mutex is still ours, so the
    // destructor does not unlock it again after choose() has let go.
    void release() {
        if (held_) zephthread_mutex_unlock(&ks_product_crit);
        held_ = false;
    }

private:
    bool held_ = true;
};

// How a prompt is asked.  Called holding the lock; for a front end's
// routine and for the tool the lock is released, which run without it.
enum class way { refuse, front, tool, terminal };

// The order decides: a daemon is refused first, an installed front end beats the tool, and the
// terminal is what remains. Routine and info are copied out under the lock, so a concurrent
// imsg_use_prompt_procs cannot pair one front end's routine with another's info. For refuse and
// terminal the lock is still held on return, and the caller's product_lock lets it go.
template <typename Fn>
way choose(product_lock& lock, Fn imsg_prompt_procs::*member, Fn* routine, void** info) {
    if (imsg_hook_am_daemon()) return way::refuse;
    // A front end may leave single routines null; such a prompt falls through to the tool or the
    // terminal although the others go to the front end.
    if (imsg_in_gui() && front_installed && front_procs.*member != nullptr) {
        *routine = front_procs.*member;
        *info = front_info;
        lock.release();
        return way::front;
    }
    if (ks_force_gui()) {
        lock.release();
        return way::tool;
    }
    return way::terminal;
}

// A null default stays null, so a caller of imsg_get_input can get IMSG_PROMPT_ANSWERED with a
// null answer.
char* heap_copy(const char* s) {
    return s != nullptr ? stg_strdup(s) : nullptr;
}

// Erases a string's bytes before it goes (answers may be passwords).
void wipe(std::string& s) {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}

void before_prompt() {
    if (imsg_interleave()) {
        std::fflush(imsg_real_stdout());
        std::fflush(out());
    }
}

void after_prompt() {
    std::fflush(out());
}

// One line with its newline (if it had one): 0, 1 at end of input with
// nothing read, -1 on a read error.
int read_line(std::string& line) {
    // fgets delivers at most 127 characters at a time, so a long line is joined from pieces: 300
    // characters and a newline arrive as 127, 127 and 47.
    line.clear();
    char buf[128];
    std::FILE* in = input();
    for (;;) {
        if (std::fgets(buf, sizeof buf, in) == nullptr) {
            // A signal may interrupt the read. The stream's error flag is sticky, so it is cleared
            // before trying again, and what was gathered in line is kept.
            if (std::ferror(in) && errno == EINTR) {
                std::clearerr(in);
                continue;
            }
            if (std::ferror(in)) return -1;
            return line.empty() ? 1 : 0;
        }
        line += buf;
        if (!line.empty() && line.back() == '\n') return 0;
    }
}

void chop_newline(std::string& s) {
    if (!s.empty() && s.back() == '\n') s.pop_back();
}

// ---- Choice words ----------------------------------------------------------

struct choice {
    int flag;
    int msg;
    // Fixed word for the tool's command line, whatever the catalogue says; word_of also falls back
    // on it when the catalogue gives no text.
    const char* tool_word;
};
const choice choices[] = {
    {IMSG_CHOICE_ABORT, MSG_ABORT, "abort"},
    {IMSG_CHOICE_PROCEED, MSG_PROCEED, "proceed"},
    {IMSG_CHOICE_YES, MSG_YES, "yes"},
    {IMSG_CHOICE_NO, MSG_NO, "no"},
};

std::string word_of(int flag) {
    for (const choice& c : choices)
        if (c.flag == flag) {
            const char* w = imsg_cat_extractmsg(&_imsg_ks_msg_table, c.msg);
            return w != nullptr ? w : c.tool_word;
        }
    return "";
}

// A mask with neither word offers both, and a default that is neither becomes abort if the mask
// has it, else proceed. Mask 0 and default 0 thus become abort|proceed and abort.
void normalise_proceed(int* mask, int* dflt) {
    if ((*mask & (IMSG_CHOICE_ABORT | IMSG_CHOICE_PROCEED)) == 0)
        *mask |= IMSG_CHOICE_ABORT | IMSG_CHOICE_PROCEED;
    if (*dflt != IMSG_CHOICE_ABORT && *dflt != IMSG_CHOICE_PROCEED)
        *dflt = (*mask & IMSG_CHOICE_ABORT) != 0 ? IMSG_CHOICE_ABORT : IMSG_CHOICE_PROCEED;
}

// Here an unusable default becomes the first of yes, no and abort that the mask offers: with a
// mask of no|abort it becomes no.
void normalise_yes_no(int* mask, int* dflt) {
    const int all = IMSG_CHOICE_ABORT | IMSG_CHOICE_YES | IMSG_CHOICE_NO;
    if ((*mask & all) == 0) *mask = all;
    if (*dflt != IMSG_CHOICE_ABORT && *dflt != IMSG_CHOICE_YES && *dflt != IMSG_CHOICE_NO) {
        if ((*mask & IMSG_CHOICE_YES) != 0)
            *dflt = IMSG_CHOICE_YES;
        else if ((*mask & IMSG_CHOICE_NO) != 0)
            *dflt = IMSG_CHOICE_NO;
        else
            *dflt = IMSG_CHOICE_ABORT;
    }
}

// The terminal form of both choice prompts; offered lists the words in order.
int ask_choice(const char* prompt, int mask, int dflt, const std::vector<int>& offered) {
    std::vector<int> allowed;
    for (int f : offered)
        if ((mask & f) != 0) allowed.push_back(f);
    for (;;) {
        before_prompt();
        std::fprintf(out(), "%s [%s] ", prompt, word_of(dflt).c_str());
        after_prompt();
        std::string line;
        // End of input and a read error both take the default, as does a blank line below;
        // otherwise a closed input would repeat the question forever.
        if (read_line(line) != 0) return dflt;
        chop_newline(line);
        std::size_t b = line.find_first_not_of(" \t");
        std::size_t e = line.find_last_not_of(" \t\r");
        if (b == std::string::npos) return dflt;
        std::string typed = line.substr(b, e - b + 1);
        char lower[128];
        strutl_cvt_case_string(typed.c_str(), 0, sizeof lower, lower);
        const std::size_t len = std::strlen(lower);
        int found = 0;
        int matches = 0;
        for (int f : allowed) {
            std::string w = word_of(f);
            // The beginning of a word is enough if only one allowed word has it. With abort, yes
            // and no on offer, "y" returns yes, while "yess" is longer than yes, matches nothing
            // and brings the question again.
            if (w.compare(0, len, lower) == 0 && len <= w.size()) {
                found = f;
                ++matches;
            }
        }
        if (matches == 1) return found;
        if (matches > 1) std::fputs(imsg_cat_extractmsg(&_imsg_ks_msg_table, MSG_AMBIGUOUS), out());
        std::fputs(imsg_cat_extractmsg(&_imsg_ks_msg_table, MSG_PLEASE_ANSWER), out());
        for (std::size_t i = 0; i < allowed.size(); ++i)
            std::fprintf(out(), "%s%s", i > 0 ? ", " : "", word_of(allowed[i]).c_str());
        std::fputs("\n", out());
    }
}

int* new_list() {
    // One int more than IMSG_PROMPT_LIST_MAX leaves room for the 0 that ends each list. A null
    // return means the allocation failed, and callers report no answer.
    auto* l = static_cast<int*>(stg_malloc(sizeof(int) * (IMSG_PROMPT_LIST_MAX + 1)));
    if (l != nullptr) l[0] = 0;
    return l;
}

// ---- The prompt tool -------------------------------------------------------

const char* type_word(int type) {
    if (type == 4 || type == 5) return "warning";
    if (type >= 6 && type <= 9) return "error";
    return "ok";
}

// The words come in the order of choices: a mask of no|abort gives "abort,no". A default, being
// one flag, gives a single word.
std::string word_list(int mask) {
    std::string s;
    for (const choice& c : choices) {
        if ((mask & c.flag) == 0) continue;
        if (!s.empty()) s += ',';
        s += c.tool_word;
    }
    return s;
}

// Reads the answer file whole, then overwrites and removes it: answers may
// be passwords and must not stay on disk.
bool take_outfile(const char* path, std::string* content) {
    bool opened = false;
    // O_NOFOLLOW makes the open fail when the path is a symbolic link, so the zeros written below
    // cannot land in the file it points to.
    int fd = open(path, O_RDWR | O_NOFOLLOW);
    if (fd >= 0) {
        opened = true;
        char buf[4096];
        ssize_t n;
        // With a null content the file is still read to its end but the text is dropped. An
        // interrupted read is repeated.
        while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0 && content != nullptr) content->append(buf, static_cast<std::size_t>(n));
        explicit_bzero(buf, sizeof buf);
        struct stat st;
        // Reading left the offset at the end, so without the seek the zeros would be appended
        // behind the answer instead of covering it. The fsync comes before the unlink because data
        // of a removed file may never be written out.
        if (fstat(fd, &st) == 0 && st.st_size > 0 && lseek(fd, 0, SEEK_SET) == 0) {
            char zeros[4096] = {};
            off_t left = st.st_size;
            while (left > 0) {
                const std::size_t chunk = left < static_cast<off_t>(sizeof zeros)
                                              ? static_cast<std::size_t>(left)
                                              : sizeof zeros;
                const ssize_t w = write(fd, zeros, chunk);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) break;
                left -= w;
            }
            (void)fsync(fd);
        }
        close(fd);
    }
    // Done even when the open failed, so that the temporary name goes in that case too.
    unlink(path);
    return opened;
}

// Runs the tool for one prompt.  Returns the wait status, or -1 when the
// tool could not be run (also when its temporary file could not be made).
// With content given and a clean exit, the answer file's text goes there.
int run_tool(const char* kind, const char* prompt, const std::vector<std::string>& extra,
             std::string* content) {
    char program[KS_HOSTDATA_BUF];
    char arg0[KS_HOSTDATA_BUF];
    ks_product_tool_dir(program, "mirrask");
    ks_product_tool_dir_quoted(arg0, "mirrask");
    char path[1024];
    // Only the name is wanted: the file is created with mode 0600, closed at once and handed to
    // the tool through -outfile.
    std::FILE* f = fileutl_tmpfile_ext_opt(nullptr, "mirrask", nullptr, path, sizeof path, 0, 0600);
    if (f == nullptr) return -1;
    std::fclose(f);
    std::vector<std::string> args = {arg0,       kind, "-prompt", prompt != nullptr ? prompt : "",
                                     "-outfile", path};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // The pointers refer into the strings of args, so args must be complete before this loop and
    // must outlive the run.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int status = imsg_run_prompt(program, argv.data());
    const bool clean = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // Runs after each outcome, so the file is overwritten and removed even if the tool failed, was
    // cancelled or was killed; only an exit status of 0 lets its text through.
    take_outfile(path, clean ? content : nullptr);
    return status;
}

int exit_code(int status) {
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// An empty answer file counts as no answer even after a clean exit. The text is copied unchanged,
// with any newline the tool wrote, and content is erased whether or not there is an answer.
int text_answer(int status, std::string& content, char** answer) {
    int rc = IMSG_PROMPT_NO_ANSWER;
    if (exit_code(status) == 0 && !content.empty()) {
        *answer = stg_strdup(content.c_str());
        if (*answer != nullptr) rc = IMSG_PROMPT_ANSWERED;
    }
    wipe(content);
    return rc;
}

// Numbers of a list answer: every run of digits (items form), or the number
// at the start of each line (file-of-items form).
int list_answer(int status, const std::string& content, bool per_line, int** answer) {
    if (exit_code(status) != 0 || content.empty()) return IMSG_PROMPT_NO_ANSWER;
    int* l = new_list();
    if (l == nullptr) return IMSG_PROMPT_NO_ANSWER;
    int n = 0;
    const char* p = content.c_str();
    // In the items form "3, 12" gives 3, 12 and the closing 0. In the per-line form "2 disk 7\n5
    // tape" gives 2 and 5, because the 7 does not start its line. Numbers past
    // IMSG_PROMPT_LIST_MAX are dropped.
    while (*p != '\0' && n < IMSG_PROMPT_LIST_MAX) {
        if (per_line) {
            while (*p == ' ' || *p == '\t') ++p;
            if (*p >= '0' && *p <= '9') l[n++] = static_cast<int>(std::strtol(p, nullptr, 10));
            const char* nl = std::strchr(p, '\n');
            if (nl == nullptr) break;
            p = nl + 1;
        } else if (*p >= '0' && *p <= '9') {
            char* end;
            l[n++] = static_cast<int>(std::strtol(p, &end, 10));
            p = end;
        } else {
            ++p;
        }
    }
    l[n] = 0;
    *answer = l;
    return IMSG_PROMPT_ANSWERED;
}

// The choice comes back as the exit status, so no content is asked for; run_tool still creates and
// removes an answer file.
int choice_tool(const char* kind, int type, const char* prompt, int mask, int dflt) {
    const int status = run_tool(
        kind, prompt,
        {"-type", type_word(type), "-default", word_list(dflt), "-mask", word_list(mask)}, nullptr);
    return exit_code(status);
}

}  // namespace

// ---- Running the tool ------------------------------------------------------

int imsg_run_prompt(const char* program, char* const* argv) {
    const pid_t pid = zephthread_fork(ZEPHTHREAD_FORK_EXEC);
    if (pid < 0) return -1;
    if (pid == 0) {
        // execv returns only when it failed. The parent then sees an ordinary exit with 255, which
        // text and list prompts read as no answer and choice prompts as abort.
        execv(program, argv);
        // No exit handlers of the parent may run in this copy of it.
        _exit(255);
    }
    int status = 0;
    for (;;) {
        // WUNTRACED also reports a tool that was merely stopped; that is no result, so the wait
        // goes on until it exits or is killed.
        const pid_t r = waitpid(pid, &status, WUNTRACED);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (WIFSTOPPED(status)) continue;
        return status;
    }
}

int imsg_mirrask_text(const char* prompt, const char* dflt, int multi_line, char** answer) {
    *answer = nullptr;
    std::vector<std::string> extra;
    if (multi_line) extra.emplace_back("-multi_line");
    if (dflt != nullptr) {
        extra.emplace_back("-default");
        extra.emplace_back(dflt);
    }
    std::string content;
    const int status = run_tool("text", prompt, extra, &content);
    return text_answer(status, content, answer);
}

int imsg_mirrask_password(const char* prompt, char** answer) {
    *answer = nullptr;
    std::string content;
    const int status = run_tool("password", prompt, {}, &content);
    return text_answer(status, content, answer);
}

int imsg_mirrask_file(const char* prompt, const char* dflt, const char* dir, const char* pattern,
                      char** answer) {
    *answer = nullptr;
    std::vector<std::string> extra;
    const std::pair<const char*, const char*> opts[] = {
        {"-pattern", pattern}, {"-default", dflt}, {"-directory", dir}};
    for (const auto& o : opts) {
        // An option without a value is left out, so a null default stays distinct from an empty
        // one.
        if (o.second == nullptr) continue;
        extra.emplace_back(o.first);
        extra.emplace_back(o.second);
    }
    std::string content;
    const int status = run_tool("file", prompt, extra, &content);
    return text_answer(status, content, answer);
}

int imsg_mirrask_list(const char* prompt, int count, int multiple, int** answer) {
    *answer = nullptr;
    std::string items;
    // Only the numbers are passed, not the item texts: a count of 3 gives "1,2,3". The numbers in
    // the answer are therefore positions starting at 1, and nothing past 100 is offered.
    for (int i = 1; i <= count && i <= 100; ++i) {
        if (i > 1) items += ',';
        items += std::to_string(i);
    }
    std::vector<std::string> extra = {"-items", items};
    if (multiple) extra.emplace_back("-choices");
    extra.emplace_back("-prefer_gui");
    std::string content;
    const int status = run_tool("list", prompt, extra, &content);
    return list_answer(status, content, false, answer);
}

int imsg_mirrask_txt_list(const char* prompt, const char* path, int multiple, int** answer) {
    *answer = nullptr;
    std::vector<std::string> extra = {"-dfile", path != nullptr ? path : ""};
    if (multiple) extra.emplace_back("-choices");
    extra.emplace_back("-prefer_gui");
    std::string content;
    const int status = run_tool("list", prompt, extra, &content);
    return list_answer(status, content, true, answer);
}

int imsg_mirrask_proceed(int type, const char* prompt, int mask, int dflt) {
    return choice_tool("proceed", type, prompt, mask, dflt) == 0 ? IMSG_CHOICE_PROCEED
                                                                 : IMSG_CHOICE_ABORT;
}

int imsg_mirrask_yes_no(int type, const char* prompt, int mask, int dflt) {
    // The default branch also takes -1 from a tool that did not run and 255 from a failed execv,
    // so neither is mistaken for yes or no.
    switch (choice_tool("yes_no", type, prompt, mask, dflt)) {
    case 0: return IMSG_CHOICE_YES;
    case 1: return IMSG_CHOICE_NO;
    default: return IMSG_CHOICE_ABORT;
    }
}

// ---- Terminal input --------------------------------------------------------

int imsg_get_input(const char* dflt, int multi_line, char** answer) {
    *answer = nullptr;
    std::string line;
    if (!multi_line) {
        // An empty line or the end of input takes the default; a read error does not, and gives no
        // answer.
        const int r = read_line(line);
        if (r < 0) return IMSG_PROMPT_NO_ANSWER;
        chop_newline(line);
        *answer = r == 1 || line.empty() ? heap_copy(dflt) : stg_strdup(line.c_str());
        wipe(line);
        return IMSG_PROMPT_ANSWERED;
    }
    std::string text;
    for (;;) {
        const int r = read_line(line);
        if (r < 0) {
            wipe(text);
            return IMSG_PROMPT_NO_ANSWER;
        }
        // A line holding just a dot ends the text without being part of it, as does the end of
        // input. The lines "a", "b" and "." give "a\nb\n".
        if (r == 1 || line == ".\n" || line == ".") break;
        text += line;
    }
    *answer = text.empty() ? heap_copy(dflt) : stg_strdup(text.c_str());
    wipe(text);
    return IMSG_PROMPT_ANSWERED;
}

// ---- Prompts ---------------------------------------------------------------

int imsg_prompt_text(const char* prompt, const char* dflt, int multi_line, char** answer) {
    *answer = nullptr;
    imsg_init();
    product_lock lock;
    decltype(imsg_prompt_procs::text) routine = nullptr;
    void* info = nullptr;
    switch (choose(lock, &imsg_prompt_procs::text, &routine, &info)) {
    case way::refuse: return IMSG_PROMPT_NO_ANSWER;
    case way::front: return routine(prompt, dflt, multi_line, answer, info);
    case way::tool: return imsg_mirrask_text(prompt, dflt, multi_line, answer);
    // The lock is still held from here on, so another thread's choose() waits until this answer is
    // in, and the test input cannot be swapped during the read.
    case way::terminal: break;
    }
    before_prompt();
    if (!multi_line) {
        std::fputs(prompt, out());
        if (dflt != nullptr) std::fprintf(out(), " [%s] ", dflt);
    } else if (dflt != nullptr) {
        std::fputs(imsg_cat_extractmsg(&_imsg_ks_msg_table, MSG_DEFAULT_HEAD), out());
        std::fprintf(out(), "%s\n", dflt);
        int len = static_cast<int>(std::strlen(prompt));
        // The accept-default message follows on the same line, so one trailing newline is cut:
        // "Address:\n" has 9 characters and 8 are printed.
        if (len > 0 && prompt[len - 1] == '\n') --len;
        std::fprintf(out(), "%.*s", len, prompt);
        std::fputs(imsg_cat_extractmsg(&_imsg_ks_msg_table, MSG_ACCEPT_DEFAULT), out());
    } else {
        std::fputs(prompt, out());
    }
    after_prompt();
    return imsg_get_input(dflt, multi_line, answer);
}

int imsg_prompt_password(const char* prompt, char** answer) {
    *answer = nullptr;
    imsg_init();
    product_lock lock;
    decltype(imsg_prompt_procs::password) routine = nullptr;
    void* info = nullptr;
    switch (choose(lock, &imsg_prompt_procs::password, &routine, &info)) {
    case way::refuse: return IMSG_PROMPT_NO_ANSWER;
    case way::front: return routine(prompt, answer, info);
    case way::tool: return imsg_mirrask_password(prompt, answer);
    case way::terminal: break;
    }
    lock.release();  // passwords are read under a lock of their own
    zephthread_mutex_lock(&password_crit);
    // getpass prints the prompt and turns echo off by itself, which is why neither before_prompt
    // nor input() is used; a stream set for tests has no effect here.
    char* typed = getpass(prompt);
    if (typed != nullptr) {
        *answer = stg_strdup(typed);
        explicit_bzero(typed, std::strlen(typed));
    }
    zephthread_mutex_unlock(&password_crit);
    return *answer != nullptr ? IMSG_PROMPT_ANSWERED : IMSG_PROMPT_NO_ANSWER;
}

int imsg_prompt_file(const char* prompt, const char* dflt, const char* dir, const char* pattern,
                     char** answer) {
    *answer = nullptr;
    imsg_init();
    product_lock lock;
    decltype(imsg_prompt_procs::file) routine = nullptr;
    void* info = nullptr;
    switch (choose(lock, &imsg_prompt_procs::file, &routine, &info)) {
    case way::refuse: return IMSG_PROMPT_NO_ANSWER;
    case way::front: return routine(prompt, dflt, dir, pattern, answer, info);
    case way::tool: return imsg_mirrask_file(prompt, dflt, dir, pattern, answer);
    case way::terminal: break;
    }
    before_prompt();
    std::fputs(prompt, out());
    if (dflt != nullptr) std::fprintf(out(), " [%s]", dflt);
    std::fputs(" ", out());
    after_prompt();
    return imsg_get_input(dflt, 0, answer);
}

int imsg_prompt_list(const char* prompt, const char* const* items, int ignored, int multiple,
                     int** answer) {
    *answer = nullptr;
    int count = 0;
    while (items != nullptr && items[count] != nullptr) ++count;
    imsg_init();
    product_lock lock;
    decltype(imsg_prompt_procs::list) routine = nullptr;
    void* info = nullptr;
    switch (choose(lock, &imsg_prompt_procs::list, &routine, &info)) {
    case way::refuse: return IMSG_PROMPT_NO_ANSWER;
    case way::front: return routine(prompt, items, ignored, multiple, answer, info);
    case way::tool: return imsg_mirrask_list(prompt, count, multiple, answer);
    case way::terminal: break;
    }
    for (;;) {
        before_prompt();
        std::fprintf(out(), "%s\n\n", prompt);
        for (int i = 0; i < count; ++i) std::fprintf(out(), "%d)\t%s\n", i + 1, items[i]);
        std::fprintf(out(), "\nEnter a value from 1-%d, 0 to Cancel: \n", count);
        after_prompt();
        std::string line;
        if (read_line(line) != 0) return IMSG_PROMPT_NO_ANSWER;
        const char* p = line.c_str();
        char* end;
        errno = 0;
        const long first = std::strtol(p, &end, 10);
        // A typed 0 cancels even when more follows, as in "0 3". The test on end keeps text
        // without a number, for which strtol also returns 0, from counting as a cancel.
        if (end != p && first == 0) return IMSG_PROMPT_NO_ANSWER;
        std::vector<int> nums;
        bool ok = end != p && first >= 1 && first <= count;
        if (ok) nums.push_back(static_cast<int>(first));
        if (ok && multiple) {
            // One character after each number is skipped as separator, and strtol skips blanks, so
            // "1,3" and "1, 3" both give 1 and 3. A dash is just a separator: "2-4" picks 2 and 4,
            // not the range.
            p = *end != '\0' ? end + 1 : end;
            for (;;) {
                const long v = std::strtol(p, &end, 10);
                if (end == p) break;
                // A negative number ends the line and drops all but the first choice: "2 4 -1"
                // gives 2 alone. Zero or a number above count refuses the whole line instead.
                if (v < 0) {
                    nums.resize(1);
                    break;
                }
                if (v < 1 || v > count) {
                    ok = false;
                    break;
                }
                // Numbers past the limit are still checked against count but not stored, so nums
                // and the closing 0 fit the block from new_list.
                if (static_cast<int>(nums.size()) < IMSG_PROMPT_LIST_MAX)
                    nums.push_back(static_cast<int>(v));
                p = *end != '\0' ? end + 1 : end;
            }
        }
        if (!ok) {
            std::fputs("\n\n", out());
            continue;
        }
        int* l = new_list();
        if (l == nullptr) return IMSG_PROMPT_NO_ANSWER;
        for (std::size_t i = 0; i < nums.size(); ++i) l[i] = nums[i];
        l[nums.size()] = 0;
        *answer = l;
        return IMSG_PROMPT_ANSWERED;
    }
}

int imsg_prompt_txt_list(const char* prompt, const char* path, int multiple, int** answer) {
    *answer = nullptr;
    if (ks_force_gui() || ks_cte_dynamic())
        return imsg_mirrask_txt_list(prompt, path, multiple, answer);
    return IMSG_PROMPT_ANSWERED;
}

namespace {

// The two choice prompts differ in their routine, their tool form and the
// words they offer.
using choice_routine = int (*)(int, const char*, int, int, void*);

int choice_prompt(choice_routine imsg_prompt_procs::*member,
                  int (*tool)(int, const char*, int, int), const std::vector<int>& offered,
                  int type, const char* prompt, int mask, int dflt) {
    product_lock lock;
    choice_routine routine = nullptr;
    void* info = nullptr;
    switch (choose(lock, member, &routine, &info)) {
    // These prompts return a choice, not a status, so a refusal has to appear as abort.
    case way::refuse: return IMSG_CHOICE_ABORT;
    case way::front: return routine(type, prompt, mask, dflt, info);
    case way::tool: return tool(type, prompt, mask, dflt);
    case way::terminal: break;
    }
    return ask_choice(prompt, mask, dflt, offered);
}

}  // namespace

int imsg_prompt_proceed(int type, const char* prompt, int mask, int dflt) {
    imsg_init();
    // Done before the way is chosen, so a front end, the tool and the terminal all see the same
    // mask and default.
    normalise_proceed(&mask, &dflt);
    return choice_prompt(&imsg_prompt_procs::proceed, imsg_mirrask_proceed,
                         {IMSG_CHOICE_ABORT, IMSG_CHOICE_PROCEED}, type, prompt, mask, dflt);
}

int imsg_prompt_yes_no(int type, const char* prompt, int mask, int dflt) {
    imsg_init();
    normalise_yes_no(&mask, &dflt);
    return choice_prompt(&imsg_prompt_procs::yes_no, imsg_mirrask_yes_no,
                         {IMSG_CHOICE_ABORT, IMSG_CHOICE_YES, IMSG_CHOICE_NO}, type, prompt, mask,
                         dflt);
}

void imsg_use_prompt_procs(const imsg_prompt_procs* procs, void* info) {
    product_lock lock;
    // The table is copied, but info is kept as a pointer and must stay valid. Leaving either
    // argument null removes the front end. A prompt already under way holds copies of the old
    // routine and info and goes on using them.
    if (procs != nullptr && info != nullptr) {
        front_procs = *procs;
        front_info = info;
        front_installed = true;
    } else {
        front_procs = imsg_prompt_procs{};
        front_info = nullptr;
        front_installed = false;
    }
}

void imsg_prompt_set_input_for_test(std::FILE* in) {
    product_lock lock;
    test_input = in;
}
