// The access information file and the administration data files of a view
// storage directory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ks/credutl_cred.h"
#include "ks/date_token.h"
#include "ks/imsg.h"
#include "ks/srvident.h"
#include "ks/stg.h"
#include "tbs/cmsg.h"
#include "tbs/status.h"
#include "view/fileutl_protect.h"
#include "view/view_access.h"
#include "view/view_msgs.h"
#include "view_internal.h"
#include "view/view_stg.h"

// Reads and writes the access records of a storage directory and creates, opens, lists and prunes
// its time-named data files. Access records live in a caller-owned vector: loading parses each
// line and passes it to the update function, which replaces or adds by key, and storing writes the
// whole vector to a temporary file that is renamed over the old one. Data files have no index:
// their names are their creation times in seconds, so listing, finding the newest and scrubbing
// all start from a scan of the directory. Creation and scrubbing share one replaceable clock, and
// the data file calls other than freeing a list first check the kind.
const tbs_uuid_t VIEW_RINFO_VIEW_SPACE = {
    {0x81, 0x3c, 0x2c, 0x0c}, {0x4e, 0x51}, {0x11, 0xd2}, 0x92, 0x8c, {0x00, 0xc0, 0x4f, 0x8e, 0xce, 0x30}};

namespace {

using view_detail::errtext;

std::string access_file_of(const char* stg) {
    return std::string(stg) + "/" + ".access_info";
}

// The whole string must be one decimal number that fits 32 bits; *out is left alone on failure.
bool parse_int(const std::string& s, std::int32_t* out) {
    if (s.empty()) return false;
    // strtol reports overflow through errno only, so a stale value has to be cleared first. Where
    // long has 64 bits, 2147483648 converts without error and is refused by the range test below.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<std::int32_t>(v);
    return true;
}

bool parse_u32(const std::string& s, int base, std::uint32_t* out) {
    // strtoul accepts a minus sign and wraps the value, so "-1" would come back as a huge number
    // if it were not refused here.
    if (s.empty() || s[0] == '-') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long v = std::strtoul(s.c_str(), &end, base);
    if (errno != 0 || *end != '\0' || v > 0xffffffffUL) return false;
    *out = static_cast<std::uint32_t>(v);
    return true;
}

bool parse_hex(const std::string& s, std::uint32_t* out) {
    // The prefix is required and something must follow it: "0x1f" gives 31, while "1f" and "0x"
    // are refused.
    return s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') &&
           parse_u32(s.substr(2), 16, out);
}

// The words of a line: the first n words, and the rest of the line after
// them (blanks around it removed).
std::vector<std::string> words_of(const std::string& line, std::size_t n, std::string* rest) {
    std::vector<std::string> out;
    std::size_t p = 0;
    while (out.size() < n) {
        p = line.find_first_not_of(" \t", p);
        if (p == std::string::npos) break;
        // A word that runs to the end of the line has no blank after it; the minimum turns npos
        // into the line's length, so that p stays a usable position.
        const std::size_t e = std::min(line.find_first_of(" \t", p), line.size());
        out.push_back(line.substr(p, e - p));
        p = e;
    }
    if (rest != nullptr) {
        // When the line ran out of words p is npos or the line's length, and the rest is empty.
        // With n = 2, "a b  c d " gives the words a and b and the rest "c d"; blanks inside the
        // rest are kept.
        const std::size_t r = p < line.size() ? line.find_first_not_of(" \t", p) : std::string::npos;
        *rest = r == std::string::npos ? "" : line.substr(r);
        while (!rest->empty() && (rest->back() == ' ' || rest->back() == '\t')) rest->pop_back();
    }
    return out;
}

// Accepts the one kind defined above and prints the message for anything else, so callers just
// return. A null kind is reported with an empty text.
bool known_kind(const tbs_uuid_t* kind) {
    if (kind != nullptr && tbs_uuid_eq(kind, &VIEW_RINFO_VIEW_SPACE) != 0) return true;
    char text[TBS_UUID_STR_SIZE] = "";
    if (kind != nullptr) tbs_uuid_to_str(kind, text);
    imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_RINFO_KIND, text);
    return false;
}

time_t system_clock() {
    return std::time(nullptr);
}
void system_wait() {
    ::sleep(1);
}
// The time source and the pause between creation attempts go through these pointers, so that a
// test can run without real time passing.
view_rinfo_clock_fn clock_fn = system_clock;
view_rinfo_wait_fn wait_fn = system_wait;

// The administration data directory, or empty (after message 368) when its
// pathname cannot be formed.
std::string space_dir(const char* stg) {
    const std::string dir = view_get_stg_item_pname(stg, VIEW_STG_ITEM_ADMIN_VIEW_SPACE);
    if (dir.empty())
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_ADMIN_ITEM_PATH,
                   VIEW_STG_ITEM_ADMIN_VIEW_SPACE, view_stg_item_to_str(VIEW_STG_ITEM_ADMIN_VIEW_SPACE));
    return dir;
}

// The names of the directory that are times: all digits, not too long.
std::vector<time_t> data_times(const std::string& dir) {
    std::vector<time_t> out;
    DIR* d = ::opendir(dir.c_str());
    // A directory that cannot be opened yields the same empty list as one without data files;
    // callers cannot tell the two apart.
    if (d == nullptr) return out;
    while (const struct dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        const std::size_t len = std::strlen(n);
        // Eighteen digits stay below 10^18, which a signed 64-bit number holds, so strtoll cannot
        // overflow. The digit test also drops "." and "..".
        if (len == 0 || len > 18 || std::strspn(n, "0123456789") != len) continue;
        out.push_back(static_cast<time_t>(std::strtoll(n, nullptr, 10)));
    }
    ::closedir(d);
    // The times come in the order readdir gave them, which is not sorted.
    return out;
}

// Makes sure dir exists as a directory of the storage's owner.
bool ensure_dir(const std::string& dir, uid_t uid, gid_t gid) {
    struct stat st {};
    // lstat does not follow a link, so a link that points to a directory is reported as not being
    // one. A directory already there is accepted with its owner and mode unchanged.
    if (::lstat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_ADMIN_NOT_DIR, dir.c_str());
        return false;
    }
    // mkdir is tried only when the name is missing. For another lstat failure the test stops early
    // and errno still holds that failure for the message.
    if (errno != ENOENT || ::mkdir(dir.c_str(), VIEW_RINFO_DIR_MODE) != 0) {
        // Another process made the name between the lstat and the mkdir; starting over checks what
        // is there now.
        if (errno == EEXIST) return ensure_dir(dir, uid, gid);
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_ACCESS, dir.c_str(),
                   errtext(errno));
        return false;
    }
    // The umask may have taken bits off the mode.
    ::chmod(dir.c_str(), VIEW_RINFO_DIR_MODE);
    // Ownership is given away after the mode is set, because a caller that is no longer the owner
    // may not be allowed to change the mode. The call returns the error number, so errno is not
    // consulted.
    if (const int err = fileutl_protect(dir.c_str(), uid, gid); err != 0) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_CHMOD, dir.c_str(),
                   errtext(err));
        return false;
    }
    return true;
}

}  // namespace

// ---- Access information ----------------------------------------------------------------------

view_raw_access_info_t* view_lookup_raw_access_info(view_raw_access_info_vec_t* vec,
                                                    std::int32_t key) {
    if (vec == nullptr) return nullptr;
    // The pointer returned points into the array, so it is good only until an update makes the
    // array grow or the vector is freed.
    for (std::uint32_t i = 0; i < vec->count; ++i)
        if (vec->records[i].key == key) return &vec->records[i];
    return nullptr;
}

// Replaces the record with this key, or appends one if there is none, so keys stay unique in a
// vector built through this function. The text is copied; a null user or group is stored as a
// zeroed SID.
tbs_status_t view_upd_raw_access_info(view_raw_access_info_vec_t* vec, std::int32_t first,
                                      std::int32_t key, std::uint32_t flags,
                                      const credutl_sid_t* user, const credutl_sid_t* group,
                                      std::uint32_t second, const char* text) {
    if (vec == nullptr) return TBS_ST_EINVAL;
    // A record is one line of the file: a newline in its text would end it
    // there and make the rest a line of its own.
    if (text != nullptr && std::strchr(text, '\n') != nullptr) return TBS_ST_EINVAL;
    view_raw_access_info_t* r = view_lookup_raw_access_info(vec, key);
    if (r == nullptr) {
        if (vec->count == vec->capacity) {
            const std::uint32_t cap =
                vec->capacity == 0 ? VIEW_RAW_ACCESS_FIRST_CAPACITY : vec->capacity * 2;
            // The size is worked out in 64 bits because stg_realloc takes a 32-bit one. Doubling
            // can wrap as well: a capacity of 0x80000000 becomes 0, which the comparison with the
            // old capacity catches.
            const std::uint64_t bytes = static_cast<std::uint64_t>(cap) * sizeof *vec->records;
            if (cap < vec->capacity || bytes > 0xffffffffu) return TBS_ST_ERROR;
            auto* grown = static_cast<view_raw_access_info_t*>(
                stg_realloc(vec->records, static_cast<std::uint32_t>(bytes)));
            if (grown == nullptr) return TBS_ST_ERROR;
            // The vector changes only after the allocation succeeded; on failure it still
            // describes the old array.
            vec->records = grown;
            vec->capacity = cap;
        }
        // The slot is zeroed before use since grown storage is not known to be; the null text then
        // marks a record that has no text yet.
        r = &vec->records[vec->count++];
        *r = view_raw_access_info_t{};
        r->key = key;
    }
    // The loader refuses a record line with nothing after its seventh word, so an empty text is
    // replaced by a placeholder.
    const char* t = text != nullptr && *text != '\0' ? text : VIEW_ACCESS_EMPTY_TEXT;
    if (r->text == nullptr || std::strcmp(r->text, t) != 0) {
        // Copying comes before freeing: a failed copy leaves the old text in place, and a caller's
        // text that points inside the old one is still readable.
        char* copy = stg_strdup(t);
        if (copy == nullptr) return TBS_ST_ERROR;
        stg_free(r->text);
        r->text = copy;
    }
    r->first = first;
    r->flags = flags;
    r->second = second;
    r->user = user != nullptr ? *user : credutl_sid_t{};
    r->group = group != nullptr ? *group : credutl_sid_t{};
    return TBS_STATUS_OK;
}

// Frees the texts before the array that holds their pointers, then resets the vector to empty so
// it can be filled again. The vector structure itself belongs to the caller.
void view_free_raw_access_info_vec(view_raw_access_info_vec_t* vec) {
    if (vec == nullptr) return;
    for (std::uint32_t i = 0; i < vec->count; ++i) stg_free(vec->records[i].text);
    stg_free(vec->records);
    *vec = view_raw_access_info_vec_t{};
}

// Fills vec from the file; on failure vec is left empty. Its former contents are overwritten, not
// freed, so the caller must release them first. *old_format becomes 1 only after a version 1 file
// was read successfully.
tbs_status_t view_load_raw_access_info_vec(const char* stg, view_raw_access_info_vec_t* vec,
                                           int* old_format) {
    if (stg == nullptr || vec == nullptr) return TBS_ST_EINVAL;
    *vec = view_raw_access_info_vec_t{};
    if (old_format != nullptr) *old_format = 0;
    const std::string path = access_file_of(stg);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // A storage directory without the file is not an error: the result is an empty vector.
    if (fd < 0 && errno == ENOENT) return TBS_STATUS_OK;
    std::FILE* f = fd >= 0 ? ::fdopen(fd, "r") : nullptr;
    if (f == nullptr) {
        // errno is saved because close may change it. A failed fdopen does not take over the
        // descriptor, so it has to be closed here.
        const int err = errno;
        if (fd >= 0) ::close(fd);
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_OPEN_FILE, path.c_str(),
                   errtext(err));
        return tbs_errno2status(err);
    }
    // Zero means the version line has not been read yet; it has to be the first line.
    int version = 0;
    bool invalid = false;
    tbs_status_t st = TBS_STATUS_OK;
    char* raw = nullptr;
    std::size_t raw_size = 0;
    ssize_t len;
    // The state is tested before getline, so no line is read after a failure. getline reuses and
    // enlarges one buffer, which is freed once after the loop.
    while (st == TBS_STATUS_OK && !invalid && (len = ::getline(&raw, &raw_size, f)) >= 0) {
        std::string line(raw, static_cast<std::size_t>(len));
        // The last line of the file may lack its newline, so it is removed only when present.
        if (!line.empty() && line.back() == '\n') line.pop_back();
        std::string rest;
        // A record has seven words, "-ai", first, key, flags, user, group and second, and then the
        // text, which may itself contain blanks.
        const std::vector<std::string> w = words_of(line, 7, &rest);
        if (version == 0) {
            std::int32_t v = 0;
            if (w.size() != 2 || w[0] != "-ver" || !parse_int(w[1], &v) || !rest.empty()) {
                invalid = true;
            } else if (v != 1 && v != 2) {
                // An unsupported version gets its own message and sets the status rather than the
                // invalid flag, which keeps the general message after the loop from being printed
                // too.
                imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_ACCESS_VERSION, v,
                           path.c_str());
                st = TBS_ST_ERROR;
            } else {
                version = v;
            }
            continue;
        }
        // A blank line or a second version line also makes the file invalid, but the record type
        // message is kept for unknown words.
        if (w.empty() || w[0] != "-ai") {
            if (!w.empty() && w[0] != "-ver")
                imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_ACCESS_RECORD_TYPE,
                           w[0].c_str());
            invalid = true;
            continue;
        }
        std::int32_t first = 0, key = 0;
        std::uint32_t flags = 0, second = 0;
        credutl_sid_t user{}, group{};
        bool ok = w.size() == 7 && !rest.empty() && parse_int(w[1], &first) &&
                  parse_int(w[2], &key) && parse_hex(w[3], &flags) && parse_hex(w[6], &second);
        if (ok && version == 2) {
            ok = credutl_str_to_sid(w[4].c_str(), &user) == 0 &&
                 credutl_str_to_sid(w[5].c_str(), &group) == 0;
        } else if (ok) {
            // Version 1 holds plain decimal user and group ids; they are turned into SIDs here, so
            // that the records in memory have one form whatever the version.
            std::uint32_t uid = 0, gid = 0;
            ok = parse_u32(w[4], 10, &uid) && parse_u32(w[5], 10, &gid);
            user = credutl_uid_to_sid(static_cast<std::int32_t>(uid));
            group = credutl_gid_to_sid(static_cast<std::int32_t>(gid));
        }
        if (!ok) {
            invalid = true;
            continue;
        }
        // When a key appears twice in the file, the later line replaces the earlier record.
        st = view_upd_raw_access_info(vec, first, key, flags, &user, &group, second, rest.c_str());
    }
    std::free(raw);
    // getline returns -1 both at the end of the file and on a read error; ferror tells them apart,
    // so a partly read file is not taken for a complete one.
    if (st == TBS_STATUS_OK && !invalid && std::ferror(f) != 0) {
        const int err = errno != 0 ? errno : EIO;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_READ_FILE, path.c_str(),
                   errtext(err));
        st = tbs_errno2status(err);
    }
    std::fclose(f);
    // A version still at 0 covers an empty file, where the loop body never ran.
    if (st == TBS_STATUS_OK && (invalid || version == 0)) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_ACCESS_INVALID, path.c_str());
        st = TBS_ST_ERROR;
    }
    if (st != TBS_STATUS_OK) {
        view_free_raw_access_info_vec(vec);
        return st;
    }
    if (old_format != nullptr) *old_format = version == 1 ? 1 : 0;
    return TBS_STATUS_OK;
}

// Writes the vector under a temporary name and renames it, so a reader finds either the old file
// or the complete new one. Records loaded from version 1 are written with the SIDs they were
// converted to.
tbs_status_t view_store_raw_access_info_vec(const char* stg,
                                            const view_raw_access_info_vec_t* vec) {
    if (stg == nullptr || vec == nullptr) return TBS_ST_EINVAL;
    // The records are open to callers, who may have set a text without the update function, so
    // newlines are looked for again, before any file is touched.
    for (std::uint32_t i = 0; i < vec->count; ++i)
        if (vec->records[i].text != nullptr && std::strchr(vec->records[i].text, '\n') != nullptr)
            return TBS_ST_EINVAL;
    const std::string path = access_file_of(stg);
    const std::string tmp = path + VIEW_ACCESS_INFO_TMP_SUFFIX;
    // A leftover of an earlier run, or anything planted at the name (a
    // link included, which is removed and never written through).
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
        const int err = errno;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_WRITE_FILE, tmp.c_str(),
                   errtext(err));
        return tbs_errno2status(err);
    }
    // O_EXCL makes the open fail if the name has reappeared since the unlink, instead of writing
    // into a file someone else made.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    std::FILE* f = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (f == nullptr) {
        const int err = errno;
        if (fd >= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
        }
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_WRITE_FILE, tmp.c_str(),
                   errtext(err));
        return tbs_errno2status(err);
    }
    std::fprintf(f, "-ver %d\n", VIEW_ACCESS_INFO_VERSION);
    for (std::uint32_t i = 0; i < vec->count; ++i) {
        const view_raw_access_info_t& r = vec->records[i];
        char user[CREDUTL_SID_STR_SIZE], group[CREDUTL_SID_STR_SIZE];
        credutl_sid_to_str(&r.user, user);
        credutl_sid_to_str(&r.group, group);
        // The field order and the 0x prefixes must match what the loader parses: flags of 31 are
        // written as 0x1f and read back through parse_hex.
        std::fprintf(f, "-ai %d %d 0x%lx %s %s 0x%lx %s\n", r.first, r.key,
                     static_cast<unsigned long>(r.flags), user, group,
                     static_cast<unsigned long>(r.second),
                     r.text != nullptr && *r.text != '\0' ? r.text : VIEW_ACCESS_EMPTY_TEXT);
    }
    struct stat st {};
    int err = 0;
    // Write and execute bits are dropped and the read bits the umask allowed are kept: with umask
    // 022 the file starts as 0644 and ends as 0444. The open descriptor can still write.
    if (::fstat(fd, &st) != 0 || ::fchmod(fd, st.st_mode & 07777 & ~0333u) != 0) err = errno;
    // The stream's buffer has to reach the kernel before fsync, which knows nothing of data still
    // held by stdio.
    if (err == 0 && (std::fflush(f) != 0 || std::ferror(f) != 0)) err = errno != 0 ? errno : EIO;
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    // The stream is closed whatever happened before, and its error counts only if there was no
    // earlier one.
    if (std::fclose(f) != 0 && err == 0) err = errno != 0 ? errno : EIO;
    if (err != 0) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_WRITE_FILE, tmp.c_str(),
                   errtext(err));
        ::unlink(tmp.c_str());
        return tbs_errno2status(err);
    }
    // Renaming comes last, after the data was synced and closed without error, so a failure up to
    // here leaves the old file untouched.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        err = errno;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_RENAME, tmp.c_str(),
                   path.c_str(), errtext(err));
        ::unlink(tmp.c_str());
        return tbs_errno2status(err);
    }
    return TBS_STATUS_OK;
}

// ---- Administration data files ---------------------------------------------------------------

void view_rinfo_set_clock_for_test(view_rinfo_clock_fn clock, view_rinfo_wait_fn wait) {
    // A null pointer restores the system function, so passing two nulls undoes an earlier
    // replacement.
    clock_fn = clock != nullptr ? clock : system_clock;
    wait_fn = wait != nullptr ? wait : system_wait;
}

// Creates a data file named by the current time, owned by the storage's owner, and returns a
// stream the caller must close, or null on failure.
std::FILE* view_rinfo_open_write(const char* stg, const tbs_uuid_t* kind) {
    if (stg == nullptr || !known_kind(kind)) return nullptr;
    credutl_sid_credentials_t ids{};
    if (const int err = server_get_ids(stg, &ids); err != 0) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_NO_CREDENTIALS, stg,
                   errtext(err));
        return nullptr;
    }
    const uid_t uid = static_cast<uid_t>(credutl_sid_to_uid(&ids.user_sid));
    const gid_t gid = static_cast<gid_t>(credutl_sid_to_gid(&ids.group_sid));
    const std::string admin = view_get_stg_item_pname(stg, VIEW_STG_ITEM_ADMIN);
    const std::string dir = space_dir(stg);
    // mkdir makes a single level, so the administration directory is ensured before the data
    // directory.
    if (admin.empty() || dir.empty() || !ensure_dir(admin, uid, gid) || !ensure_dir(dir, uid, gid))
        return nullptr;
    std::string path;
    for (int attempt = 0; attempt < VIEW_RINFO_CREATE_ATTEMPTS; ++attempt) {
        // The name has a resolution of one second, so a clash is resolved by waiting: if 1000 is
        // taken, the next attempt one second later tries 1001.
        if (attempt > 0) wait_fn();
        path = dir + "/" + std::to_string(static_cast<long>(clock_fn()));
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   VIEW_RINFO_FILE_MODE);
        if (fd < 0) {
            // A name already taken, even by a link, leads to another attempt; any other error ends
            // the call at once.
            if (errno == EEXIST) continue;
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_WRITE_FILE,
                       path.c_str(), errtext(errno));
            return nullptr;
        }
        // Changing the owner through the descriptor affects the file just created, whatever the
        // name refers to by now. On failure the file is removed, so none is left with the wrong
        // owner.
        if (::fchown(fd, uid, gid) != 0) {
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_CHMOD, path.c_str(),
                       errtext(errno));
            ::close(fd);
            ::unlink(path.c_str());
            return nullptr;
        }
        std::FILE* f = ::fdopen(fd, "wb");
        if (f == nullptr) ::close(fd);
        return f;
    }
    // Every attempt met an existing name; the message shows the last one tried.
    imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_ADMIN_NO_UNIQUE, path.c_str());
    return nullptr;
}

// Opens the data file of the given time, or the newest when the time is 0. A missing file gives
// null without a message.
std::FILE* view_rinfo_open_read(const char* stg, const tbs_uuid_t* kind, time_t when) {
    if (stg == nullptr || !known_kind(kind)) return nullptr;
    const std::string dir = space_dir(stg);
    if (dir.empty()) return nullptr;
    if (when == 0) {
        const std::vector<time_t> times = data_times(dir);
        if (times.empty()) return nullptr;
        // The time is 0 on entry, so it serves as the running maximum of the unsorted list.
        for (time_t t : times)
            if (t > when) when = t;
    }
    const std::string path = dir + "/" + std::to_string(static_cast<long>(when));
    // O_NONBLOCK keeps the open from waiting on a fifo; the check on the open descriptor then
    // refuses whatever is not a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    std::FILE* f = ::fdopen(fd, "rb");
    if (f == nullptr) ::close(fd);
    return f;
}

// Returns the times of the data files, unsorted, in an array from the given area. Both outputs are
// cleared first and set only on success; no files is a success with a count of 0.
tbs_status_t view_rinfo_list(const char* stg, const tbs_uuid_t* kind, stg_area area, int* count,
                             time_t** times) {
    if (stg == nullptr || count == nullptr || times == nullptr) return TBS_ST_EINVAL;
    *count = 0;
    *times = nullptr;
    if (!known_kind(kind)) return TBS_ST_ERROR;
    const std::string dir = space_dir(stg);
    if (dir.empty()) return TBS_ST_ERROR;
    void* arr = stg_array_create(area, sizeof(time_t), VIEW_RINFO_LIST_FIRST_CAPACITY);
    if (arr == nullptr) return TBS_ST_ERROR;
    std::uint32_t n = 0;
    for (time_t t : data_times(dir)) {
        // The array is passed by address because storing past its capacity may move it, so the
        // result pointer is taken only after the loop.
        if (stg_array_store(&arr, n, &t) != 0) return TBS_ST_ERROR;
        ++n;
    }
    *times = static_cast<time_t*>(arr);
    *count = static_cast<int>(n);
    return TBS_STATUS_OK;
}

void view_rinfo_free_list(const char*, time_t* times) {
    stg_array_free(times);
}

// Removes data files older than the given number of days but keeps the newest old one of each
// month. With old files from 3 March, 20 March and 2 April, only that of 3 March goes.
tbs_status_t view_rinfo_scrub(const char* stg, const tbs_uuid_t* kind, int days) {
    if (stg == nullptr) return TBS_ST_EINVAL;
    if (!known_kind(kind)) return TBS_ST_ERROR;
    const std::string dir = space_dir(stg);
    if (dir.empty()) return TBS_ST_ERROR;
    // The cast makes the product a time_t, so a large number of days does not overflow int.
    const time_t cutoff = clock_fn() - static_cast<time_t>(days) * VIEW_SECONDS_PER_DAY;
    // The newest file of each month before the cut-off stays.
    std::map<std::pair<int, int>, time_t> newest;
    // Deleting needs a second pass, since a month's newest file is known only when all names have
    // been seen.
    std::vector<time_t> old;
    for (time_t t : data_times(dir)) {
        if (t >= cutoff) continue;
        struct tm tm {};
        // A time that cannot be converted has no month to compare within, so its file is left out
        // of the list and stays.
        if (date_get_localtime(&t, &tm) == nullptr) continue;
        old.push_back(t);
        // Months are those of local time, and the year in the key keeps March of two years apart.
        // emplace leaves an existing entry alone, so a later time is put in by hand.
        auto [it, fresh] = newest.emplace(std::make_pair(tm.tm_year, tm.tm_mon), t);
        if (!fresh && t > it->second) it->second = t;
    }
    tbs_status_t st = TBS_STATUS_OK;
    for (time_t t : old) {
        struct tm tm {};
        date_get_localtime(&t, &tm);
        if (newest[{tm.tm_year, tm.tm_mon}] == t) continue;
        const std::string path = dir + "/" + std::to_string(static_cast<long>(t));
        // A file that is already gone counts as removed. Another failure does not stop the loop;
        // the last one becomes the result.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) st = tbs_errno2status(errno);
    }
    return st;
}
