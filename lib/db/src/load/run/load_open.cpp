// Opening and closing a load: the files of the set, the header record, and
// the schema a dump file set was made from.
#include <sys/stat.h>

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

// The size of a file of the set and the file opened for reading; message
// 25 or 18 with the path, and the load fails, when either cannot be had.
std::FILE* open_pass(const std::string& dir, const char* name, std::uint64_t* size) {
    std::string path = dir + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        file_message(TBS_MSG_UNABLE_TO_ACCESS, path, errno);
        db__err_abort_call();
    }
    *size = static_cast<std::uint64_t>(st.st_size);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        file_message(TBS_MSG_UNABLE_TO_OPEN_FILE, path, errno);
        db__err_abort_call();
    }
    return f;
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
    PFM_TRY {
        l->pass1 = open_pass(l->dir, "pass1_dump_file", &l->pass1_size);
        l->pass2 = open_pass(l->dir, "pass2_dump_file", &l->pass2_size);
        std::string spath = l->dir + "/string_dump_file";
        struct stat st {};
        errno = 0;
        if (::stat(spath.c_str(), &st) != 0 ||
            strfile_start_load(spath.c_str(), &l->strfile) == 0) {
            file_message(TBS_MSG_UNABLE_TO_OPEN_FILE, spath, errno);
            db__err_abort_call();
        }
        l->strfile_size = static_cast<std::uint64_t>(st.st_size);
        l->obj_types_in_db = std::getenv("TOVIN_LOADER_OBJ_TYPE_IN_MEMORY") != nullptr ? 0 : 1;
        l->current = l->pass1;
        read_first(l);
        if (l->dump_format >= DB_DUMP_FORMAT_FL8)
            l->pass3 = open_pass(l->dir, "pass3_dump_file", &l->pass3_size);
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
