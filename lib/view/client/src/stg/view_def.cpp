// Storage items, the listing of a storage directory, the view definition
// file and the storage's mode.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "brenx/rgy_binding.h"
#include "brenx/rgy_cursor.h"
#include "ks/imsg.h"
#include "ks/imsg_format.h"
#include "ks/srvprot.h"
#include "ks/stg.h"
#include "ks/strutl.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"
#include "tbs/text_mode_words.h"
#include "view/view_msgs.h"
#include "view_internal.h"
#include "view/view_stg.h"

namespace {

// One row for each storage item number: its pathname relative to the storage directory and the
// number of its text in the view message table.
struct item_row {
    const char* rel;  // null: no pathname
    int msg;
};

// The item number is the row index, so the order here must follow the VIEW_STG_ITEM_ values; a row
// inserted in the middle gives each later item its neighbour's name and text. More rows than
// VIEW_STG_ITEM_COUNT do not compile, while a row left out at the end is silently filled with a
// null name and message 0.
constexpr item_row items[VIEW_STG_ITEM_COUNT] = {
    {nullptr, 354},
    {".s", 355},
    {"db", 356},
    {"view_db.state", 357},
    {"db.dumped", 358},
    {"config_spec", 361},
    {".compiled_spec", 362},
    {".identity", 363},
    {nullptr, 359},
    {".pid", 366},
    {".view", 365},
    {"readme.txt", 360},
    {"admin", 372},
    {"admin/view_space", VIEW_MSG_STG_ITEM_UNLISTED},
    {"config_spec.bak", 373},
    {".compiled_spec.bak", 374},
    {".new_db", 375},
    {".access_info", 376},
    {".hostname", 395},
};

using view_detail::errtext;

// Line 1 .. 3 and the options are read into buffers of this size.
std::string read_line(std::FILE* f, bool* got) {
    // An empty line and the end of the file both return an empty string; only *got tells them
    // apart. It is set by the first character read, the newline included, so a lone newline is a
    // line, and so is a last line that has no newline.
    std::string line;
    int c;
    *got = false;
    while ((c = std::fgetc(f)) != EOF) {
        *got = true;
        if (c == '\n') break;
        // Characters past the limit are dropped but still consumed. Stopping at the limit instead
        // would hand the tail of a long line to the next call as a line of its own.
        if (line.size() < VIEW_PNAME_SIZE - 1) line.push_back(static_cast<char>(c));
    }
    return line;
}

// Accepts a whole text that fits 32 bits and leaves *out alone otherwise. Base 0 lets the prefix
// choose the radix: "64" is 64, "022" is octal and gives 18, "0x1f" gives 31.
bool parse_number(const std::string& text, std::uint32_t* out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 0);
    // Text left over, as in "12k", is refused through *end. The minus sign needs its own test
    // because strtoul negates such a number within the unsigned type instead of failing.
    if (errno != 0 || end == nullptr || *end != '\0' || v > 0xffffffffUL || text[0] == '-')
        return false;
    *out = static_cast<std::uint32_t>(v);
    return true;
}

// An unknown option and a known one with a bad value both end here. It is only a warning, so the
// rest of the definition is still read.
void warn_option(const std::string& option) {
    imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_UNEXPECTED_OPTION, option.c_str());
}

// Splits one line into option and value and stores it in *info. The line "  -vmode  0775 " gives
// the option "-vmode" and the value "0775", stored as 509 (octal 775). When an option is repeated,
// the later valid line overwrites the earlier one.
void option_line(const std::string& line, view_definition_info_t* info) {
    std::size_t p = line.find_first_not_of(" \t");
    // On a blank line p and e both become the line's length, so the option is empty, matches
    // nothing and is warned about like an unknown one.
    if (p == std::string::npos) p = line.size();
    const std::size_t e = std::min(line.find_first_of(" \t", p), line.size());
    const std::string option = line.substr(p, e - p);
    // Leading blanks were skipped to find v and trailing ones are removed below, but blanks inside
    // the value stay and make a number invalid.
    std::size_t v = line.find_first_not_of(" \t", e);
    std::string value = v == std::string::npos ? "" : line.substr(v);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    // Options without a value are table driven: the pointer to member names the int to be set to
    // 1. Another such option needs a row here, a field, and a line in
    // view_create_definition_info_file, or it is lost when the file is rewritten.
    struct flag {
        const char* name;
        int view_definition_info_t::*field;
    };
    // Two spellings share one field: "-static" sets snapshot just as "-snapshot" does. The writer
    // knows only "-snapshot", so a definition read and written again changes its spelling but not
    // its meaning.
    static constexpr flag flags[] = {
        {"-readonly", &view_definition_info_t::readonly},
        {"-snapshot", &view_definition_info_t::snapshot},
        {"-static", &view_definition_info_t::snapshot},
        {"-snapshot_uses_slinks", &view_definition_info_t::snapshot_uses_slinks},
        {"-snapshot_uses_hardlinks", &view_definition_info_t::snapshot_uses_hardlinks},
        {"-nshareable_dos", &view_definition_info_t::nshareable_dos},
        {"-sumview", &view_definition_info_t::sumview},
        {"-webview", &view_definition_info_t::webview},
        {"-automatic", &view_definition_info_t::automatic},
        {"-ptime", &view_definition_info_t::ptime},
    };
    for (const flag& f : flags)
        if (option == f.name) {
            // A value after one of these flags is ignored without a warning.
            info->*f.field = 1;
            return;
        }
    std::uint32_t n = 0;
    if (option == "-cache") {
        if (parse_number(value, &n))
            info->cache_size = n;
        else
            warn_option(option);
    } else if (option == "-vmode") {
        if (parse_number(value, &n)) {
            // A mode of 0 is a possible value, so its presence is recorded in a field of its own;
            // local_info relies on that to choose between this mode and the directory's.
            info->vmode = n;
            info->vmode_present = 1;
        } else {
            warn_option(option);
        }
    } else if (option == "-textmode") {
        tbs_text_mode_t mode = 0;
        if (tbs_str_to_text_mode(value.c_str(), &mode) == TBS_STATUS_OK) {
            info->text_mode = mode;
        } else {
            // A bad value resets the mode, even one set by an earlier line, whereas a bad "-cache"
            // or "-vmode" keeps what was there.
            info->text_mode = 0;
            warn_option(option);
        }
    } else if (option == "-snapshot_hijacked_mode") {
        // The accepted values are 0 to 3, the same range the writer enforces; both places must
        // change together.
        if (parse_number(value, &n) && n < 4) {
            info->snapshot_hijacked_mode = static_cast<int>(n);
        } else {
            info->snapshot_hijacked_mode = 0;
            warn_option(option);
        }
    } else {
        warn_option(option);
    }
}

std::string view_file_of(const char* stg) {
    return std::string(stg) + "/" + items[VIEW_STG_ITEM_VIEW].rel;
}

// The wrappers' reading of ".view": a missing one is no view (1002).
tbs_status_t read_view_file(const char* stg, view_definition_info_t* info) {
    // The length is checked before any file is opened; a path that does not fit is logged as an
    // internal error and not as a missing view.
    const std::string path = view_file_of(stg);
    if (path.size() >= VIEW_PNAME_SIZE) {
        tbs_log_int_error(VIEW_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_TOO_SMALL,
                          __FILE__, __LINE__, nullptr);
        return TBS_ST_ENAMETOOLONG;
    }
    const tbs_status_t st = view_read_definition_info_file(path.c_str(), info);
    // By now the reader has already reported that the file could not be opened; this adds that the
    // storage is no view and turns the status into the one callers test for. Other failures pass
    // through unchanged.
    if (st == TBS_ST_ENOENT) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_NOT_A_VIEW, stg, errtext(ENOENT));
        return TBS_ST_NOT_FOUND;
    }
    return st;
}

}  // namespace

// Builds "stg/name", or just the name when stg is null: "/vws/a.vws" with the row of ".pid" gives
// "/vws/a.vws/.pid". An item out of range, an item without a pathname and a result that does not
// fit all give an empty string, never null. The buffer is static, so the next call overwrites the
// result; copy it before asking for a second item, and do not call this from several threads at
// once.
const char* view_get_stg_item_pname(const char* stg, int item) {
    static char buf[VIEW_PNAME_SIZE];
    buf[0] = '\0';
    if (item < 0 || item >= VIEW_STG_ITEM_COUNT || items[item].rel == nullptr) return buf;
    const int rc = stg != nullptr ? strutl_concat(buf, sizeof buf, 3, stg, "/", items[item].rel)
                                  : strutl_cpy_buf(buf, items[item].rel, sizeof buf);
    if (rc != 0) buf[0] = '\0';
    return buf;
}

// Returns the item's message text in a static buffer that the next call overwrites. A number
// outside the table gets the text for unlisted items, so the table is not indexed with it.
const char* view_stg_item_to_str(int item) {
    static char buf[VIEW_PNAME_SIZE];
    const int msg =
        item >= 0 && item < VIEW_STG_ITEM_COUNT ? items[item].msg : VIEW_MSG_STG_ITEM_UNLISTED;
    imsg_snprintf(buf, sizeof buf, &_view_view_msg_table, msg, static_cast<long>(item));
    return buf;
}

// Lists a storage directory as two parallel arrays: names[i] is the entry and kinds[i] its item
// number. Names and arrays are allocated in the caller's area, and there is no matching free
// function here. The order is that of readdir, which is not sorted.
tbs_status_t view_get_stg_info(const char* dir, stg_area area, char*** names, int* count,
                               int** kinds) {
    if (dir == nullptr || names == nullptr || count == nullptr || kinds == nullptr)
        return TBS_ST_EINVAL;
    *count = 0;
    *names = nullptr;
    *kinds = nullptr;
    DIR* d = ::opendir(dir);
    if (d == nullptr) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_OPEN_DIR, dir,
                   errtext(errno));
        return TBS_ST_ERROR;
    }
    void* name_arr = stg_array_create(area, sizeof(char*), 15);
    void* kind_arr = stg_array_create(area, sizeof(int), 15);
    if (name_arr == nullptr || kind_arr == nullptr) {
        ::closedir(d);
        return TBS_ST_ERROR;
    }
    std::uint32_t n = 0;
    tbs_status_t st = TBS_STATUS_OK;
    while (const struct dirent* e = ::readdir(d)) {
        // The directory's own two entries are no storage items and would otherwise be listed as
        // unknown.
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        int kind = VIEW_STG_ITEM_UNKNOWN;
        // Only whole names match, and readdir yields single names, so the row "admin/view_space"
        // cannot match here; "admin" itself can.
        for (int i = 1; i < VIEW_STG_ITEM_COUNT; ++i)
            if (items[i].rel != nullptr && std::strcmp(items[i].rel, e->d_name) == 0) {
                kind = i;
                break;
            }
        // Dumps may carry a suffix, so the first nine characters, the length of "db.dumped",
        // decide: "db.dumped.1" counts as a dump, "db.dump" stays unknown. The exact matches above
        // come first.
        if (kind == VIEW_STG_ITEM_UNKNOWN && std::strncmp(e->d_name, "db.dumped", 9) == 0)
            kind = VIEW_STG_ITEM_DB_DUMPED;
        char* copy = stg_area_strdup(area, e->d_name);
        // The arrays are passed by address because a store may replace them, which is why the
        // caller's pointers are set only after the loop.
        if (copy == nullptr || stg_array_store(&name_arr, n, &copy) != 0 ||
            stg_array_store(&kind_arr, n, &kind) != 0) {
            st = TBS_ST_ERROR;
            break;
        }
        // Counted only once both arrays hold the entry. If the second store fails, the count
        // leaves out the name without a kind, and the caller receives the complete pairs together
        // with the error status.
        ++n;
    }
    ::closedir(d);
    *names = static_cast<char**>(name_arr);
    *kinds = static_cast<int*>(kind_arr);
    *count = static_cast<int>(n);
    return st;
}

// ---- The definition file -----------------------------------------------------------------

tbs_status_t view_read_definition_info_file(const char* path, view_definition_info_t* info) {
    // The file's form is a text line, the uuid line, a second text line, then one option to a
    // line. On success the caller owns both texts and releases them with
    // view_free_definition_info. The structure is overwritten without releasing texts it already
    // holds, so free it before using it again.
    if (path == nullptr || info == nullptr) return TBS_ST_EINVAL;
    *info = view_definition_info_t{};
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    std::FILE* f = fd >= 0 ? ::fdopen(fd, "r") : nullptr;
    if (f == nullptr) {
        // Saved at once, since close and the message code may change errno before it is turned
        // into a status.
        const int err = errno;
        // Needed when open worked but fdopen did not; after a successful fdopen the stream owns
        // the descriptor and fclose closes it.
        if (fd >= 0) ::close(fd);
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_OPEN_FILE, path,
                   errtext(err));
        return tbs_errno2status(err);
    }
    bool got1 = false, got2 = false, got3 = false;
    const std::string line1 = read_line(f, &got1);
    // Each header line is read only if the one before it existed, so got3 alone shows that all
    // three are there.
    const std::string line2 = got1 ? read_line(f, &got2) : "";
    const std::string line3 = got2 ? read_line(f, &got3) : "";
    tbs_status_t st = TBS_STATUS_OK;
    // The read error is tested before got3, because a failed read also leaves got3 false and would
    // be reported as a file that is too short.
    if (std::ferror(f) != 0) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_READ_FILE, path,
                   errtext(errno));
        st = tbs_errno2status(errno != 0 ? errno : EIO);
    } else if (!got3) {
        // An empty third line is enough to pass: the writer turns two null texts into a newline,
        // the uuid line and another newline, and that reads back as two empty texts.
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_DEFINITION_EOF, path);
        st = TBS_ST_ERROR;
    } else if (tbs_str_to_uuid(line2.c_str(), &info->uuid) != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_INVALID_DEFINITION, path,
                   "the second line is no view uuid");
        st = TBS_ST_ERROR;
    }
    // Skipped altogether if the header was bad, so no option is warned about in a file that is
    // refused anyway.
    while (st == TBS_STATUS_OK) {
        bool got = false;
        const std::string line = read_line(f, &got);
        if (!got) break;
        option_line(line, info);
    }
    // A read error ends the loop in the same way as the end of the file, so it has to be asked for
    // afterwards; otherwise a definition with missing options would count as complete.
    if (st == TBS_STATUS_OK && std::ferror(f) != 0) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_READ_FILE, path,
                   errtext(errno));
        st = tbs_errno2status(errno != 0 ? errno : EIO);
    }
    std::fclose(f);
    if (st == TBS_STATUS_OK) {
        // The texts are copied only after everything else has succeeded, which leaves a single
        // point where they must be released on failure.
        info->text1 = stg_strdup(line1.c_str());
        info->text2 = stg_strdup(line3.c_str());
        if (info->text1 == nullptr || info->text2 == nullptr) st = TBS_ST_ERROR;
    }
    // On failure the caller gets a cleared structure, not the options read so far.
    if (st != TBS_STATUS_OK) {
        view_free_definition_info(info);
        *info = view_definition_info_t{};
    }
    return st;
}

// Writes the form that view_read_definition_info_file reads. It checks the values, builds the
// whole text in memory and only then opens the file, so a refused definition leaves an existing
// file as it was. A failure while writing can leave a partial file, which is why
// view_set_definition_info gives it a temporary name.
tbs_status_t view_create_definition_info_file(const char* path,
                                              const view_definition_info_t* info) {
    if (path == nullptr || info == nullptr) return TBS_ST_EINVAL;
    // The texts are lines 1 and 3: a newline in one would end its line and
    // make the rest an option (or the uuid line), and a line longer than
    // the reader's buffer would come back cut.  Refused before the file is
    // touched.
    for (const char* t : {info->text1, info->text2})
        if (t != nullptr &&
            (std::strchr(t, '\n') != nullptr || std::strlen(t) > VIEW_PNAME_SIZE - 1)) {
            // Reported as a failure to write with EINVAL, although no file has been opened yet.
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_WRITE_FILE, path,
                       errtext(EINVAL));
            return TBS_ST_EINVAL;
        }
    // A text mode without a word, or a hijacked mode the reader takes for
    // 0, would come back as another view: refused too.
    if ((info->text_mode != 0 && tbs_text_mode_to_str(info->text_mode) == nullptr) ||
        info->snapshot_hijacked_mode < 0 || info->snapshot_hijacked_mode > 3) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_WRITE_FILE, path,
                   errtext(EINVAL));
        return TBS_ST_EINVAL;
    }
    std::string text;
    char uuid_text[TBS_UUID_STR_SIZE];
    text += std::string(info->text1 != nullptr ? info->text1 : "") + "\n";
    text += std::string(tbs_uuid_to_str(&info->uuid, uuid_text)) + "\n";
    text += std::string(info->text2 != nullptr ? info->text2 : "") + "\n";
    char num[32];
    if (info->readonly) text += "-readonly\n";
    // Options are written only where they differ from the cleared structure the reader starts
    // with, so one that is left out reads back as 0.
    if (info->text_mode != 0)
        text += std::string("-textmode ") + tbs_text_mode_to_str(info->text_mode) + "\n";
    if (info->cache_size != 0) {
        std::snprintf(num, sizeof num, "%u", info->cache_size);
        text += std::string("-cache ") + num + "\n";
    }
    // Tested by presence and not by value, so that a mode of 0 survives the round trip; the cache
    // size above has no such field, and 0 stands for not given.
    if (info->vmode_present) {
        std::snprintf(num, sizeof num, "%04o", info->vmode);
        text += std::string("-vmode ") + num + "\n";
    }
    // The two link options are written only for a snapshot. If they are set without it, they are
    // dropped and do not read back.
    if (info->snapshot) {
        text += "-snapshot\n";
        if (info->snapshot_uses_slinks) text += "-snapshot_uses_slinks\n";
        if (info->snapshot_uses_hardlinks) text += "-snapshot_uses_hardlinks\n";
    }
    if (info->ptime) text += "-ptime\n";
    if (info->sumview) text += "-sumview\n";
    if (info->webview) text += "-webview\n";
    if (info->automatic) text += "-automatic\n";
    if (info->nshareable_dos) text += "-nshareable_dos\n";
    if (info->snapshot_hijacked_mode != 0) {
        std::snprintf(num, sizeof num, "%d", info->snapshot_hijacked_mode);
        text += std::string("-snapshot_hijacked_mode ") + num + "\n";
    }
    // Never written through a link planted at the name.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    int err = fd < 0 ? errno : 0;
    if (err == 0) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            // A signal before any byte was written is no error; the same part is written again.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A write that returns 0 sets no errno, so EIO stands in for it; trying again
                // could loop forever.
                err = n < 0 ? errno : EIO;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        // The data is forced to disk before success is reported, so view_set_definition_info does
        // not rename a file whose contents are still only in memory.
        if (err == 0 && ::fsync(fd) != 0) err = errno;
        // close may report a write error as well, but it must not hide an earlier one, which is
        // the actual cause.
        if (::close(fd) != 0 && err == 0) err = errno;
    }
    if (err != 0) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_WRITE_FILE, path,
                   errtext(err));
        return tbs_errno2status(err);
    }
    return TBS_STATUS_OK;
}

// Replaces ".view" by way of a temporary file: create it, set its protections, write it, then
// rename it over the old one. Readers see either the old definition or the new one, never half of
// one. Up to the rename, each failure removes the temporary file.
tbs_status_t view_set_definition_info(const char* stg, const credutl_sid_credentials_t* owner,
                                      const view_definition_info_t* info) {
    if (stg == nullptr || info == nullptr) return TBS_ST_EINVAL;
    const std::string target = view_file_of(stg);
    // The second test leaves room for the six characters of the temporary suffix and the closing
    // null.
    if (target.size() >= VIEW_PNAME_SIZE || target.size() + 7 >= VIEW_PNAME_SIZE) {
        tbs_log_int_error(VIEW_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_TOO_SMALL,
                          __FILE__, __LINE__, nullptr);
        return TBS_ST_ENAMETOOLONG;
    }
    // The temporary name sits beside the target because rename works only within one file system.
    // mkostemp replaces the X characters in place, so tmp then holds the real name.
    std::string tmp = target + "XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_TEMPFILE, errtext(err));
        return tbs_errno2status(err);
    }
    ::close(fd);
    // Takes the error as an argument because unlink may change errno; callers save it before
    // printing. An error of 0 still becomes a failure status.
    const auto failed = [&tmp](int err) {
        ::unlink(tmp.c_str());
        return tbs_errno2status(err != 0 ? err : EIO);
    };
    // Protections are set while the file is still empty, since mkostemp creates it for its owner
    // alone. With no owner given, the file stays with the calling user and only the mode changes.
    if (owner != nullptr) {
        if (const int err = server_protect_fsobj(tmp.c_str(), owner, -1, 0664); err != 0) {
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_CHMOD, tmp.c_str(),
                       errtext(err));
            return failed(err);
        }
    } else if (::chmod(tmp.c_str(), 0664) != 0) {
        const int err = errno;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_CHMOD, tmp.c_str(),
                   errtext(err));
        return failed(err);
    }
    // The writer has already printed its message, so only the cleanup is left to do here.
    if (const tbs_status_t st = view_create_definition_info_file(tmp.c_str(), info);
        st != TBS_STATUS_OK) {
        ::unlink(tmp.c_str());
        return st;
    }
    struct stat old {};
    // lstat looks at the name itself. For a symbolic link chmod would change the file it points
    // to, so only a regular file gets its mode changed, for example from 0444 to 0664. A missing
    // target is the normal case for a new view.
    if (::lstat(target.c_str(), &old) == 0) {
        if (S_ISREG(old.st_mode) && ::chmod(target.c_str(), (old.st_mode & 07777) | 0220) != 0) {
            const int err = errno;
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_CHMOD,
                       target.c_str(), errtext(err));
            return failed(err);
        }
    } else if (errno != ENOENT) {
        const int err = errno;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_ACCESS, target.c_str(),
                   errtext(err));
        return failed(err);
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_RENAME, tmp.c_str(),
                   target.c_str(), errtext(err));
        return failed(err);
    }
    // Write permission is taken away last, turning 0664 into 0444. The temporary name no longer
    // exists by now, so errors return directly and not through failed(); the new definition is
    // then already in place in spite of the error status.
    struct stat now {};
    if (::lstat(target.c_str(), &now) != 0 ||
        ::chmod(target.c_str(), (now.st_mode & 07777) & ~0222u) != 0) {
        const int err = errno;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_CHMOD, target.c_str(),
                   errtext(err));
        return tbs_errno2status(err);
    }
    return TBS_STATUS_OK;
}

// On success the caller releases the texts in *info with view_free_definition_info.
tbs_status_t view_get_definition_info(const char* stg, view_definition_info_t* info) {
    if (stg == nullptr || info == nullptr) return TBS_ST_EINVAL;
    return read_view_file(stg, info);
}

// Releases the two texts, not the structure itself, and resets the pointers so that a second call
// does not free the same blocks again.
void view_free_definition_info(view_definition_info_t* info) {
    if (info == nullptr) return;
    stg_free(info->text1);
    stg_free(info->text2);
    info->text1 = nullptr;
    info->text2 = nullptr;
}

tbs_status_t view_get_uuid_from_pname(const char* stg, tbs_uuid_t* uuid) {
    if (stg == nullptr || uuid == nullptr) return TBS_ST_EINVAL;
    view_definition_info_t info{};
    const tbs_status_t st = read_view_file(stg, &info);
    // *uuid changes only on success; the definition is released either way.
    if (st == TBS_STATUS_OK) *uuid = info.uuid;
    view_free_definition_info(&info);
    return st;
}

tbs_status_t view_get_is_ws_from_pname(const char* stg, int* is_ws) {
    if (stg == nullptr || is_ws == nullptr) return TBS_ST_EINVAL;
    view_definition_info_t info{};
    const tbs_status_t st = read_view_file(stg, &info);
    // The answer is the definition's snapshot field, so "-static" in the file counts as well.
    if (st == TBS_STATUS_OK) *is_ws = info.snapshot;
    view_free_definition_info(&info);
    return st;
}

// Takes the mode from the storage directory itself, not from the "-vmode" option; local_info puts
// the two together. The second parameter is not used, and either output may be null.
tbs_status_t view_get_view_mode(const char* stg, int, std::uint32_t* mode, std::uint32_t* mask) {
    if (stg == nullptr) return TBS_ST_EINVAL;
    struct stat st {};
    if (::stat(stg, &st) != 0) {
        const int err = errno;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_ACCESS, stg,
                   errtext(err));
        return tbs_errno2status(err);
    }
    // Keeps the twelve permission bits, including set-id and sticky, and drops the file type.
    const std::uint32_t m = st.st_mode & 0xfff;
    if (mode != nullptr) *mode = m;
    // The mask holds the group and other bits the mode lacks: 0775 gives 002, 0750 gives 027.
    if (mask != nullptr) *mask = ~m & 0x3f;
    return TBS_STATUS_OK;
}

// Reads the uuid from the storage, then uses it as the key to look up the host in the view's tag
// and the path in its registry object. A null host or host_path skips that lookup. The uuid stays
// set even if a later lookup fails.
tbs_status_t view_read_config(const char* stg, tbs_uuid_t* uuid, char* host, std::size_t host_size,
                              char* host_path, std::size_t host_path_size) {
    if (stg == nullptr || uuid == nullptr) return TBS_ST_EINVAL;
    tbs_status_t st = view_get_uuid_from_pname(stg, uuid);
    if (st != TBS_STATUS_OK) return st;
    const char* region = nullptr;
    // The region is fetched even when no host is wanted, and a failure here is reported as a
    // missing tag.
    st = rgy_get_default_region(&region);
    int several = 0;
    constexpr int view_object_db = 0, view_tag_db = 1;
    constexpr int hostname_item = 3, local_path_item = 5, view_uuid_item = 14;
    if (st == TBS_STATUS_OK && host != nullptr)
        st = rgy_getstring_by_uuid(view_tag_db, nullptr, region, view_uuid_item, uuid,
                                   hostname_item, static_cast<int>(host_size), host, &several);
    if (st != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_NO_VIEW_TAG, stg, tbs_strerror(st));
        return st;
    }
    if (host_path != nullptr)
        st = rgy_getstring_by_uuid(view_object_db, nullptr, nullptr, view_uuid_item, uuid,
                                   local_path_item, static_cast<int>(host_path_size), host_path,
                                   &several);
    if (st != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_NO_VIEW_OBJECT, stg,
                   tbs_strerror(st));
        return st;
    }
    return TBS_STATUS_OK;
}
