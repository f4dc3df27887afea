// The db.conf reader and the statistics-line rewrite.
#include "base/conf/conf.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>

#include "base/core/msgs.h"
#include "ks/date_token.h"
#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "tbs/cmsg.h"
#include "tbs/product.h"
#include "tbs/types.h"

// Holds the process-wide tuning variables, fills them from db.conf, and can add or take out
// statistics lines in that file. get_config_options passes a time gate and a modification-time
// check, resets the variables to their defaults and hands each line to apply_line, which sets them
// directly. Enabling or disabling statistics changes only the file, through rewrite_file; the
// variables follow at a later read. The gate, the last modification time and the record of
// appended lines are statics that last as long as the process.
int db_transaction_timeout = DB_MIN_TRANSACTION_TIMEOUT;
int db_deadman_timeout = DB_DEFAULT_DEADMAN;
db_stats_settings db_stats_state{};
int suppress_str_file_dsync = 0;
std::string db_quorl_path;
int db_taf_sleep = 10;
int db_taf_retries = 50;

namespace {

// Positional, in the field order of db_stats_settings: both lock thresholds are 86400, the rpc
// threshold is 1000, the rest is 0. Moving a field in the struct means moving its value here.
constexpr db_stats_settings stats_defaults = {0, 0, 0, 0, 0, 0, 86400, 86400, 1000, 0};
constexpr int conf_recheck_seconds = 60;

std::time_t (*conf_clock)() = nullptr;
// Starts at 0 so that the first call gets through the gate.
std::time_t next_check = 0;
std::time_t read_mtime = 0;  // 0: not read
bool read_once = false;

std::time_t now_seconds() {
    if (conf_clock != nullptr) return conf_clock();
    struct timeval tv {};
    date_get_timeval(&tv);
    return tv.tv_sec;
}

// Repeats the initial values of the variables above. A new setting needs a line here too, or
// removing its key from the file would leave the old value standing.
void set_defaults() {
    db_transaction_timeout = DB_MIN_TRANSACTION_TIMEOUT;
    db_deadman_timeout = DB_DEFAULT_DEADMAN;
    db_stats_state = stats_defaults;
    suppress_str_file_dsync = 0;
    db_quorl_path.clear();
    db_taf_sleep = 10;
    db_taf_retries = 50;
}

// The error text comes from errno at the time of the call, so the open failures below report
// before they close anything.
void common_msg(int type, int index, const char* path) {
    imsg_print_shared(type, "libdb", &_tbs_cmsg_tbs_msg_table, index, path, imsg_strerror(errno));
}

std::string conf_path() {
    char buf[TBS_PNAME_SIZE];
    tbs_product_host_config_dir(buf, "db.conf");
    return buf;
}

// A number as "%d" reads it: white space, a sign, at least one digit; the
// rest of the text is ignored.  A number beyond the int range stands at the
// range's end.
bool parse_int(const std::string& text, int* out) {
    const char* p = text.c_str();
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
    const char* digits = p;
    if (*digits == '+' || *digits == '-') ++digits;
    // Without this test a text such as "abc" would come out of strtoll as 0, and "-timeout abc"
    // would be taken for a request to have no timeout.
    if (!std::isdigit(static_cast<unsigned char>(*digits))) return false;
    errno = 0;
    // strtoll itself stops at the ends of long long, so the clamps below also hold for longer
    // numbers: 99999999999 becomes 2147483647.
    long long v = std::strtoll(p, nullptr, 10);
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    *out = static_cast<int>(v);
    return true;
}

// For "  -timeout  300" the key is "-timeout" and the value is " 300", because just one
// white-space character is dropped after the key. parse_int skips the remaining space, but
// "-quorl_path" uses its value as it stands. When a key appears twice, the later line generally
// overrides the earlier one.
void apply_line(const std::string& line) {
    std::string::size_type at = 0;
    while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
    std::string::size_type key_end = at;
    while (key_end < line.size() && !std::isspace(static_cast<unsigned char>(line[key_end])))
        ++key_end;
    const std::string key = line.substr(at, key_end - at);
    const std::string value = key_end < line.size() ? line.substr(key_end + 1) : std::string();
    int n = 0;
    const bool has_number = parse_int(value, &n);
    if (key == "-timeout") {
        // 0 means no timeout, 100 is below the minimum and becomes 240 with a warning, and 300 is
        // taken as given.
        if (has_number && n == 0) {
            db_transaction_timeout = DB_TIMEOUT_NEVER;
        } else if (!has_number || n < DB_MIN_TRANSACTION_TIMEOUT) {
            imsg_print(IMSG_WARNING, &_db_db_msg_table, DB_MSG_CONF_TIMEOUT, value.c_str());
            db_transaction_timeout = DB_MIN_TRANSACTION_TIMEOUT;
        } else {
            db_transaction_timeout = n;
        }
    } else if (key == "-deadman") {
        if (has_number && n == 0) {
            // Unlike the transaction timeout there is no minimum here: 0 turns it off, 1 and above
            // are taken as given, and a negative or missing number falls back to 60 with a
            // warning.
            db_deadman_timeout = DB_TIMEOUT_NEVER;
        } else if (!has_number || n < 0) {
            imsg_print(IMSG_WARNING, &_db_db_msg_table, DB_MSG_CONF_DEADMAN, value.c_str());
            db_deadman_timeout = DB_DEFAULT_DEADMAN;
        } else {
            db_deadman_timeout = n;
        }
    } else if (key == "-collect") {
        db_stats_state.collect = 1;
        db_stats_state.collect_value = has_number ? n : 0;
    } else if (key == "-cache") {
        db_stats_state.cache = 1;
    } else if (key == "-retain") {
        db_stats_state.retain = 1;
    } else if (key == "-locks_held") {
        // Both lock keys turn on the same switch, but each sets only its own threshold; the other
        // keeps its value, 86400 after the defaults.
        db_stats_state.locks = 1;
        db_stats_state.lock_held_threshold = has_number ? n : 86400;
    } else if (key == "-locks_wait") {
        db_stats_state.locks = 1;
        db_stats_state.lock_wait_threshold = has_number ? n : 86400;
    } else if (key == "-rpc_time") {
        // A negative number is stored as well, but the switch goes off with it, so the threshold
        // must be read together with rpc_timing. A value of 0 is accepted and turns timing on.
        if (has_number) db_stats_state.rpc_threshold = n;
        if (has_number && n >= 0) {
            db_stats_state.rpc_timing = 1;
        } else {
            db_stats_state.rpc_timing = 0;
            imsg_print(IMSG_WARNING, &_db_db_msg_table, DB_MSG_CONF_RPC_TIME, value.c_str());
        }
    } else if (key == "-journal_file_limit") {
        // No number means no limit, while any number below the minimum is raised: 1000 and 0 both
        // become 5000000.
        db_stats_state.journal_limit =
            has_number ? (n < DB_MIN_JOURNAL_LIMIT ? DB_MIN_JOURNAL_LIMIT : n) : 0;
    } else if (key == "-suppress_dsync") {
        suppress_str_file_dsync = 1;
    } else if (key == "-quorl_path") {
        struct stat st {};
        // The path is accepted only if it exists and is a directory at the time of reading;
        // otherwise an earlier "-quorl_path" line is undone too.
        if (fileutl_stat(value.c_str(), 0, &st) != 0 || !S_ISDIR(st.st_mode)) {
            imsg_print(IMSG_WARNING, &_db_db_msg_table, DB_MSG_QUORL_PATH_INVALID);
            db_quorl_path.clear();
        } else {
            db_quorl_path = value;
        }
    } else if (key == "-taf_sleep") {
        db_taf_sleep = has_number ? n : 10;
    } else if (key == "-taf_retries") {
        db_taf_retries = has_number ? n : 50;
    } else {
        imsg_print(IMSG_WARNING, &_db_db_msg_table, DB_MSG_CONF_UNKNOWN, key.c_str());
    }
}

// One line without its newline; false at the end of the file.  Lines of
// any length are read whole.
bool read_line(std::FILE* f, std::string* line) {
    char* buf = nullptr;
    std::size_t cap = 0;
    ssize_t n = ::getline(&buf, &cap, f);
    if (n < 0) {
        // getline may have allocated the buffer even when it fails, so both ways out free it.
        std::free(buf);
        return false;
    }
    line->assign(buf, static_cast<std::size_t>(n));
    std::free(buf);
    // A last line without a newline is kept whole.
    if (!line->empty() && line->back() == '\n') line->pop_back();
    return true;
}

// ---- Statistics lines -----------------------------------------------------------

struct stats_key {
    const char* prefix;  // compared over its own length
    const char* line;    // what enabling appends
};
// The row number also indexes present, appended and now_appended in rewrite_file. When read back,
// "-locks_wait" carries no number and so gets the 86400 threshold, while "-locks_held 1" sets 1.
constexpr stats_key stats_keys[] = {
    {"-locks_wait", "-locks_wait\n"},
    {"-locks_held", "-locks_held 1\n"},
    {"-retain", "-retain\n"},
    {"-collect", "-collect -1\n"},
};
// Must match the number of rows above: a smaller count would skip rows, a larger one would read
// past the table.
constexpr int stats_key_count = 4;

bool stats_lines_on = false;
bool appended[stats_key_count] = {};

bool begins_with(const std::string& line, const char* prefix) {
    // compare cuts the count to the line's length, so a line shorter than the prefix, even an
    // empty one, is just unequal.
    return line.compare(0, std::strlen(prefix), prefix) == 0;
}

// Copies db.conf into db.conf.tmp, enabling: appending the absent
// statistics lines, disabling: leaving out the lines this process appended;
// then renames the copy over the file.  True when the file was replaced.
bool rewrite_file(bool enabling) {
    const std::string path = conf_path();
    const std::string tmp = path + ".tmp";
    if (tmp.size() >= TBS_PNAME_SIZE) {
        imsg_print_shared(IMSG_ERROR, "libdb", &_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_TOO_SMALL);
        return false;
    }
    std::FILE* in = std::fopen(path.c_str(), "r");
    // A missing file is no error: the copy loop is then skipped and the new file holds only the
    // appended lines.
    if (in == nullptr && errno != ENOENT) {
        common_msg(IMSG_ERROR, TBS_MSG_UNABLE_TO_OPEN_FILE, path.c_str());
        return false;
    }
    std::FILE* out = std::fopen(tmp.c_str(), "w");
    if (out == nullptr) {
        common_msg(IMSG_ERROR, TBS_MSG_UNABLE_TO_OPEN_FILE, tmp.c_str());
        if (in != nullptr) std::fclose(in);
        return false;
    }
    bool present[stats_key_count] = {};
    bool write_failed = false;
    std::string line;
    while (in != nullptr && read_line(in, &line)) {
        bool drop = false;
        for (int k = 0; k < stats_key_count; ++k) {
            if (!begins_with(line, stats_keys[k].prefix)) continue;
            present[k] = true;
            // If the file already had "-retain" when statistics were enabled, appended is false
            // for it and the line survives disabling.
            if (!enabling && appended[k]) drop = true;
        }
        if (drop) continue;
        // Puts back the newline that read_line removed. It also ends a last line that had none, so
        // that an appended key does not run into it.
        line += '\n';
        if (std::fputs(line.c_str(), out) == EOF) write_failed = true;
    }
    if (in != nullptr) std::fclose(in);
    bool now_appended[stats_key_count] = {};
    if (enabling) {
        for (int k = 0; k < stats_key_count; ++k) {
            if (present[k]) continue;
            if (std::fputs(stats_keys[k].line, out) == EOF) write_failed = true;
            now_appended[k] = true;
        }
    }
    // Output is buffered, so a full disk may show up only at the flush or the close. Both are
    // checked before the rename, and a failed copy never replaces the file.
    if (std::fflush(out) != 0 || std::ferror(out) != 0) write_failed = true;
    if (std::fclose(out) != 0) write_failed = true;
    if (write_failed) {
        common_msg(IMSG_ERROR, TBS_MSG_UNABLE_TO_WRITE_FILE, tmp.c_str());
        std::remove(tmp.c_str());
        return false;
    }
    if (fileutl_rename(tmp.c_str(), path.c_str()) != 0) {
        imsg_print_shared(IMSG_ERROR, "libdb", &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_REPLACE,
                          path.c_str(), tmp.c_str(), imsg_strerror(errno));
        return false;
    }
    // Recorded only once the file has been replaced, so that a failed rewrite leaves the earlier
    // record valid. After disabling, every flag is false.
    for (int k = 0; k < stats_key_count; ++k) appended[k] = enabling && now_appended[k];
    return true;
}

}  // namespace

void get_config_options() {
    const std::time_t now = now_seconds();
    if (now < next_check) return;
    // Set before the file is looked at, so a missing or unreadable file also waits its turn: after
    // a check at 1000 the next is at 1060, and a call at 1059 returns at once.
    next_check = now + conf_recheck_seconds;
    const std::string path = conf_path();
    struct stat st {};
    if (fileutl_stat(path.c_str(), 1, &st) != 0) {
        // Defaults are put back once, when a file that had been read disappears; later checks find
        // read_mtime at 0 and leave the variables alone.
        if (read_mtime != 0) {
            set_defaults();
            read_mtime = 0;
        }
        return;
    }
    if (st.st_mtime == read_mtime) return;
    // This is the time from before the read, so an edit during the read that moves the file to a
    // later second is noticed at a later check.
    read_mtime = st.st_mtime;
    set_defaults();
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        common_msg(IMSG_ERROR, TBS_MSG_UNABLE_TO_READ_FILE, path.c_str());
    } else {
        std::string line;
        while (read_line(f, &line)) apply_line(line);
        if (std::fclose(f) != 0)
            common_msg(IMSG_WARNING, TBS_MSG_UNABLE_TO_CLOSE_FILE, path.c_str());
    }
    // parse_int and the file calls can leave errno set; after a read the caller finds it cleared.
    errno = 0;
}

void db__conf_read_once() {
    if (read_once) return;
    // Set before the read, so the one attempt counts whatever its outcome. Later changes are seen
    // only through get_config_options.
    read_once = true;
    get_config_options();
}

void db_enable_statistics() {
    // A second rewrite would find the lines present, mark none as appended, and so forget which
    // ones disabling has to remove.
    if (stats_lines_on) return;
    if (rewrite_file(true)) stats_lines_on = true;
}

void db_disable_statistics() {
    if (!stats_lines_on) return;
    // When the rewrite fails the flag stays on, and a later call tries again.
    if (rewrite_file(false)) stats_lines_on = false;
}

void db_conf_set_clock_for_test(std::time_t (*now)()) {
    conf_clock = now;
}

// Leaves a test clock installed and does not touch the file: lines appended before stay there but
// no longer count as this process's own.
void db_conf_reset_for_test() {
    set_defaults();
    next_check = 0;
    read_mtime = 0;
    read_once = false;
    stats_lines_on = false;
    for (bool& a : appended) a = false;
}
