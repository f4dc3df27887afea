// Opening and closing a load: the files of the set, the header record, and
// the schema a dump file set was made from.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/core/err.h"
#include "base/core/ext.h"
#include "base/core/handle.h"
#include "base/core/msgs.h"
#include "db/db_dump.h"
#include "base/core/ops.h"
#include "base/core/schema.h"
#include "strings/str/str.h"
#include "db/db.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "load/run/load.h"
#include "tbs/cmsg.h"

namespace {

inline constexpr std::size_t STRING_BUFFER_SIZE = 16384;

void file_message(int index, const std::string& path, int err) {
    imsg_print_shared(IMSG_ERROR, "libdb", &_tbs_cmsg_tbs_msg_table, index, path.c_str(),
                      imsg_strerror(err != 0 ? err : EIO));
}

// Whether the files of the set must be opened without following a link:
// when the process runs as root and the directory is not root's or others
// may write into it, a link planted there under a file's name could make
// the load read any file of the system.
bool no_links(const std::string& dir) {
    if (::getuid() != 0 && ::geteuid() != 0) return false;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return true;
    return st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// What a load run as root reads from a folder that is not root's must be
// the folder's own file: not a pipe or a device planted under a file's
// name (a pipe would hold the load forever), nor a second name of a file of
// another owner's (a hard link to a file only root may read).  0, or why
// not.
const char* foreign_file(const std::string& dir, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    struct stat dst {};
    if (st.st_nlink > 1 && (::stat(dir.c_str(), &dst) != 0 || st.st_uid != dst.st_uid))
        return "is a second name (hard link) of a file the folder's owner does not own";
    return nullptr;
}

// The size of a file of the set and the file opened for reading; message
// `stat_message` (25 for a pass file, 18 for the string file) or 18 with
// the path, and the load fails, when either cannot be had.  The size is
// that of the file opened.
std::FILE* open_dump_file(const db_load_state* l, const std::string& path, int stat_message,
                          std::uint64_t* size) {
    const bool nofollow = l->no_links;
    struct stat st {};
    if ((nofollow ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st)) != 0) {
        file_message(stat_message, path, errno);
        db__err_abort_call();
    }
    // Not blocked by a pipe planted there: it is refused below.
    const int fd = ::open(path.c_str(),
                          O_RDONLY | O_CLOEXEC | (nofollow ? O_NOFOLLOW | O_NONBLOCK : 0));
    int err = fd < 0 ? errno : 0;
    const char* refused = nullptr;
    if (fd >= 0 && ::fstat(fd, &st) != 0) err = errno;
    if (fd >= 0 && err == 0 && nofollow) {
        refused = foreign_file(l->dir, st);
        if (refused == nullptr && ::fcntl(fd, F_SETFL, 0) != 0) err = errno;
        if (refused != nullptr) err = EPERM;
    }
    std::FILE* f = fd >= 0 && err == 0 ? ::fdopen(fd, "rb") : nullptr;
    if (f == nullptr) {
        if (err == 0) err = errno;
        if (fd >= 0) ::close(fd);
        file_message(TBS_MSG_UNABLE_TO_OPEN_FILE, path, err);
        if (err == ELOOP && nofollow) refused = "is a symbolic link";
        if (refused != nullptr) {
            imsg_print(IMSG_ERROR,
                       "\"%s\" %s in a folder that is not root's or that others may write: a "
                       "load run as root does not read it; copy the set into a folder of "
                       "root's.\n",
                       -1, path.c_str(), refused);
        }
        db__err_abort_call();
    }
    *size = static_cast<std::uint64_t>(st.st_size);
    return f;
}

std::FILE* open_pass(const db_load_state* l, const char* name, std::uint64_t* size) {
    return open_dump_file(l, l->dir + "/" + name, TBS_MSG_UNABLE_TO_ACCESS, size);
}

// One hex field of the schema probe: 1 to 8 digits, then a blank or the end.
bool probe_hex(const char** p, std::uint32_t* v) {
    const char* s = *p;
    while (*s == ' ' || *s == '\t') ++s;
    int n = 0;
    std::uint32_t x = 0;
    for (;; ++n, ++s) {
        const char c = *s;
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) break;
        if (n == 8) return false;
        x = (x << 4) | static_cast<std::uint32_t>(d);
    }
    if (n == 0) return false;
    *p = s;
    *v = x;
    return true;
}

}  // namespace

db_load_state* db__load_open_files(const char* dir, int target_schema) {
    auto* l = new (std::nothrow) db_load_state;
    if (l == nullptr) DB_INTERNAL_ERROR();
    l->dir = dir;
    l->target_schema = target_schema;
    l->state = 1;
    l->string_buffer.resize(STRING_BUFFER_SIZE);
    l->no_links = no_links(l->dir);
    PFM_TRY {
        l->pass1 = open_pass(l, "pass1_dump_file", &l->pass1_size);
        l->pass2 = open_pass(l, "pass2_dump_file", &l->pass2_size);
        strfile_start_load_file(open_dump_file(l, l->dir + "/string_dump_file",
                                               TBS_MSG_UNABLE_TO_OPEN_FILE, &l->strfile_size),
                                &l->strfile);
        l->obj_types_in_db = std::getenv("TOVIN_LOADER_OBJ_TYPE_IN_MEMORY") != nullptr ? 0 : 1;
        l->current = l->pass1;
        read_first(l);
        if (l->dump_format >= DB_DUMP_FORMAT_FL8)
            l->pass3 = open_pass(l, "pass3_dump_file", &l->pass3_size);
    }
    PFM_CATCH(st) {
        db__load_close(nullptr, &l);
        pfm_raise(st);
    }
    PFM_END;
    return l;
}

db_load_state* db__load_open(db_handle* h, const char* dir, int target_schema, int* dumped_schema) {
    db_load_state* l = db__load_open_files(dir, target_schema);
    l->h = h;
    *dumped_schema = l->dumped_schema;
    return l;
}

void db__load_close(db_handle* h, db_load_state** lp) {
    db_load_state* l = *lp;
    if (l == nullptr) return;
    pfm_inhibit();
    if (h == nullptr) h = l->h;
    if (l->trans_area != 0 && h != nullptr) {
        // Marked closed, then the handle's transaction aborted: there is no
        // engine transaction behind a pseudo-transaction.
        db::by_schema(h->schema_version,
                      [&](auto s) { db__str_file_really_free<decltype(s)>(h, 1); });
        h->trans_kind = DB_TK_NONE;
        h->trans_area = 0;
        h->lock_mode = 0;
        h->trans_id = 0;
        l->trans_area = 0;
        int rc = db_abort_trans(h);
        if (rc != 0) {
            imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_UNEXPECTED_FROM_LIB_AT, rc, "db__load",
                       __LINE__);
        }
    }
    db__close_pass_files(&l->pass1, &l->pass2, &l->pass3);
    l->current = nullptr;
    if (l->strfile != nullptr) strfile_close_and_free(&l->strfile);
    delete l;
    *lp = nullptr;
    pfm_enable();
}

int db__load_get_schema_version(const char* dir) {
    std::string path = std::string(dir) + "/pass1_dump_file";
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        file_message(TBS_MSG_UNABLE_TO_OPEN_FILE, path, errno);
        return 0;
    }
    char line[256];
    const bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!got) return 0;
    const char* p = line;
    while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
    if (*p++ != '[') return 0;
    std::uint32_t kind = 0;
    std::uint32_t format = 0;
    std::uint32_t schema = 0;
    if (!probe_hex(&p, &kind) || !probe_hex(&p, &format) || !probe_hex(&p, &schema)) return 0;
    return kind == DK_HEADER ? static_cast<int>(schema) : 0;
}

DB_REGISTER_SLOT(db::ext::load_get_schema_version, db__load_get_schema_version);
