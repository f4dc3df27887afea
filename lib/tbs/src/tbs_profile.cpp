// The user profile.
#include "tbs/profile.h"

#include <cstdio>
#include <cstring>

#include "ks/envutl.h"
#include "ks/imsg.h"
#include "ks/stg.h"
#include "ks/strutl.h"
#include "ks/sysutl_user.h"
#include "ks/zephthread.h"
#include "tbs/product.h"
#include "tbs/testing.h"

namespace {

// Buffers for read_piece need one byte more than this, for the closing null.
constexpr int LINE_MAX_CHARS = 254;
constexpr std::uint32_t FIRST_ROOM = 12;

// The texts are heap copies owned by the entry, and free_entries releases them.
struct entry {
    char* command;
    char* option;
    char* value;  // null: the line had none
};

// Also guards loaded. Where both locks are taken, profile_crit comes first and entries_lock
// second; the reverse order in new code could deadlock.
zephthread_mutex profile_crit = ZEPHTHREAD_MUTEX_INITIALIZER;  // loading
zephthread_rwlock entries_lock;                                // the entries
pthread_once_t entries_once = PTHREAD_ONCE_INIT;
int loaded = 0;
int entry_count = 0;
entry* entries = nullptr;  // heap growable array

void init_lock() {
    zephthread_rwlock_init(&entries_lock, ZEPHTHREAD_RWLOCK_INHIBIT);
}

void free_entries(entry* list, int count) {
    for (int i = 0; i < count; ++i) {
        stg_free(list[i].command);
        stg_free(list[i].option);
        // value is null for a line without one, so stg_free has to accept null.
        stg_free(list[i].value);
    }
    stg_array_free(list);
}

// The next piece of a line: at most 254 characters; a line end right after
// a full piece belongs to it.  False at the end of the file.
bool read_piece(std::FILE* f, char* buf) {
    int n = 0;
    int c;
    while ((c = std::fgetc(f)) != EOF) {
        if (c == '\n') break;
        buf[n++] = static_cast<char>(c);
        if (n == LINE_MAX_CHARS) {
            // Looks one character ahead. After exactly 254 characters the line end is swallowed,
            // or the next call would return a false empty line. Any other character is pushed
            // back: a 300-character line comes as pieces of 254 and 46.
            c = std::fgetc(f);
            if (c != '\n' && c != EOF) std::ungetc(c, f);
            break;
        }
    }
    buf[n] = '\0';
    // An empty line has n == 0 but ended in '\n', so it counts as a piece; only the end of the
    // file with nothing read gives false.
    return n > 0 || c != EOF;
}

bool profile_path(char* path, std::size_t size) {
    std::size_t need = 0;
    if (getenv_safe("CORVANDEL_PROFILE", path, size, &need) != nullptr) {
        // A name cut to fit would open some other file than the one named.
        return need <= size;
    }
    const char* user = sysutl_myloginname();
    if (user == nullptr || user[0] == '\0') return false;
    char home[1024];
    if (!sysutl_get_homedir(user, sizeof home, home) || home[0] == '\0') return false;
    strutl_concat(path, size, 2, home, "/.corvandel_profile");
    return true;
}

char* copy_or_null(const char* s) {
    return s != nullptr ? stg_strdup(s) : nullptr;
}

// Parses one line into the list; 0, 1 for a syntax error, -1 without memory.
int parse_line(char* line, entry** list, int* count) {
    // A '#' starts a comment wherever it stands, even inside a value.
    char* hash = std::strchr(line, '#');
    if (hash != nullptr) *hash = '\0';
    for (char* p = line; *p != '\0'; ++p)
        if (*p == '\t') *p = ' ';
    char* p = line;
    while (*p == ' ') ++p;
    if (*p == '\0') return 0;
    char* command = p;
    while (*p != '\0' && *p != ' ') ++p;
    if (*p == '\0') return 1;
    *p++ = '\0';
    while (*p == ' ') ++p;
    if (*p == '\0') return 1;
    char* option = p;
    while (*p != '\0' && *p != ' ') ++p;
    char* value = nullptr;
    if (*p != '\0') {
        *p++ = '\0';
        while (*p == ' ') ++p;
        if (*p != '\0') value = p;
    }
    // On success the list owns the three copies. If a copy or the store fails they are freed here,
    // and count is not raised.
    entry e{stg_strdup(command), stg_strdup(option), copy_or_null(value)};
    if (e.command == nullptr || e.option == nullptr || (value != nullptr && e.value == nullptr) ||
        stg_array_store(reinterpret_cast<void**>(list), static_cast<std::uint32_t>(*count), &e) !=
            0) {
        stg_free(e.command);
        stg_free(e.option);
        stg_free(e.value);
        return -1;
    }
    ++*count;
    return 0;
}

int read_locked() {
    // Returns the index of the last entry, so a loaded profile without entries gives -1, just as a
    // failure does. After a successful load the file is not read again.
    if (loaded) return entry_count - 1;
    char path[1024];
    if (!profile_path(path, sizeof path)) return -1;
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) return -1;
    auto* list = static_cast<entry*>(stg_array_create(STG_AREA_HEAP, sizeof(entry), FIRST_ROOM));
    if (list == nullptr) {
        std::fclose(f);
        return -1;
    }
    int count = 0;
    int line_no = 0;
    char buf[LINE_MAX_CHARS + 1];
    while (read_piece(f, buf)) {
        ++line_no;
        const int r = parse_line(buf, &list, &count);
        if (r == 0) continue;
        if (r == 1)
            imsg_print(IMSG_ERROR, &_tbs_tbs_msg_table, TBS_MSG3_PROFILE_SYNTAX, line_no, path);
        std::fclose(f);
        // One bad line discards the whole profile. loaded stays 0, so the next call reads the file
        // again and reports the error again.
        free_entries(list, count);
        return -1;
    }
    std::fclose(f);
    // The list is built privately and put in place under the write lock, so readers in find see
    // either no entries or the complete list.
    zephthread_rwlock_wrlock(&entries_lock);
    entries = list;
    entry_count = count;
    zephthread_rwlock_unlock(&entries_lock);
    loaded = 1;
    return count - 1;
}

// Index of the first matching entry and the option's position, or -1.
int find(const char* command, const char* const* options, int count, const char** value) {
    // Loads the profile on first use. tbs_read_profile has released profile_crit by the time the
    // read lock is taken.
    if (count <= 0 || tbs_read_profile() < 0) return -1;
    int found = -1;
    zephthread_rwlock_rdlock(&entries_lock);
    for (int i = 0; i < entry_count && found < 0; ++i) {
        const entry& e = entries[i];
        // "*" in the file stands for any command. File order decides, not option order: with lines
        // "ci -b" and "* -a", command "ci" and options {"-a", "-b"}, the first line matches and
        // the result is 1.
        if (std::strcmp(e.command, command) != 0 && std::strcmp(e.command, "*") != 0) continue;
        for (int k = 0; k < count; ++k) {
            if (std::strcmp(e.option, options[k]) == 0) {
                // The pointer leads into the stored entry and is not a copy, so the caller must
                // not free it. It is null for an entry without a value, and *value is left alone
                // when nothing matches.
                if (value != nullptr) *value = e.value;
                found = k;
                break;
            }
        }
    }
    zephthread_rwlock_unlock(&entries_lock);
    return found;
}

}  // namespace

int tbs_read_profile() {
    pthread_once(&entries_once, init_lock);
    zephthread_mutex_lock(&profile_crit);
    const int r = read_locked();
    zephthread_mutex_unlock(&profile_crit);
    return r;
}

int tbs_check_profile(const char* command, const char* option, const char** value) {
    const char* options[] = {option};
    // With a single option find can answer only 0 or -1, which become 1 and 0.
    return find(command, options, 1, value) == 0 ? 1 : 0;
}

int tbs_multi_check_profile(const char* command, const char* const* options, int count,
                            const char** value) {
    return find(command, options, count, value);
}

// Frees the entries, so values handed out earlier must no longer be used. The next lookup loads
// the profile afresh.
void tbs_profile_reset_for_test() {
    pthread_once(&entries_once, init_lock);
    zephthread_mutex_lock(&profile_crit);
    zephthread_rwlock_wrlock(&entries_lock);
    if (entries != nullptr) free_entries(entries, entry_count);
    entries = nullptr;
    entry_count = 0;
    loaded = 0;
    zephthread_rwlock_unlock(&entries_lock);
    zephthread_mutex_unlock(&profile_crit);
}
