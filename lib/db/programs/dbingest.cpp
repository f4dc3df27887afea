// dbingest: rebuilds a qib database from the dump file set of the current
// directory.
//
//     dbingest [-sch[ema] schema-number] db_dir_pname
//
// Creates a new, empty database of the schema in the directory, opens it
// without journal and with forced writes off, and drives the load engine to
// the end, printing each step's progress text on a line of its own.  Exit
// status 0 after "Loader done.", 1 after any failure.
//
// Until the load is complete the directory must not open as a database: a
// load that fails or is killed would otherwise leave a database that looks
// whole.  The schema version file, which every open reads first, is written
// under another name when the database is created, the database is opened
// by that name, and the file takes its own name only after the load and the
// database are closed and the data is on the disk.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <string>

#include "db/db.h"
#include "db/db_dump.h"
#include "ks/clp.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ks/ks_product.h"
#include "ks/strutl.h"
#include "ks/sysutl_procset.h"
#include "prog_common.h"
#include "tbs/banner.h"
#include "tbs/cmsg.h"
#include "tbs/status.h"
#include "tbs/types.h"

TBS_DEFINE_VERID(dbingest)

// Test seam: called at the named points of the creation ("created",
// "opened"); only a test build of the program sets it.
extern void (*dbingest_test_point)(const char* point);
void (*dbingest_test_point)(const char* point) = nullptr;

namespace {

// The program's messages: catalog "db_lib", subsystem "libdb", set 9.
enum dbingest_msg : int {
    DBINGEST_MSG_LIBDB_ERROR = 0,
    DBINGEST_MSG_USAGE = 1,
    DBINGEST_MSG_CANNOT_OPEN = 2,
    DBINGEST_MSG_DONE = 3,
    DBINGEST_MSG_CANNOT_CREATE = 4,
    DBINGEST_MSG_CANNOT_UNFORCE = 5,
    DBINGEST_MSG_DUMPED_SCHEMA = 6,
    DBINGEST_MSG_UNUSED = 7,
    DBINGEST_MSG_UNSUPPORTED_SCHEMA = 8,
    DBINGEST_MSG_COUNT = 9,
};

const char* const dbingest_texts[DBINGEST_MSG_COUNT] = {
    "Error from libdb (%d)\n",
    "Usage: %s db_dir_pname\n",
    "Cannot open database in '%s': ",
    "Loader done.\n",
    "Cannot create database in '%s': ",
    "Cannot disable force writing for database in '%s': ",
    "Dumped schema version is %d\n",
    "",
    "Unsupported schema %d specified on command line.\n",
};
const std::int16_t dbingest_cat_nums[DBINGEST_MSG_COUNT] = {1, 2, 4, 6, 7, 8, 9, 10, 11};

}  // namespace

extern const imsg_msg_table _dbingest_db_msg_table;
const imsg_msg_table _dbingest_db_msg_table = {
    "db_lib", "libdb", 9, DBINGEST_MSG_COUNT, dbingest_texts, dbingest_cat_nums};

namespace {

enum { FLAG_SCHEMA = 1 };
const clp_flag_desc flags[] = {
    {"-sch[ema]", FLAG_SCHEMA, 0},
    {nullptr, 0, 0},
};

constexpr int TEXT_BUF = 1024;
constexpr int CACHE_DEFAULT = 4096;
constexpr int CACHE_MIN = 512;
constexpr int CACHE_MAX = 32766;

// The names of what makes a directory a database, and where the schema
// version file waits while the load runs.
constexpr const char* SCHEMA_FILE = "qib_db_schema_version";
constexpr const char* DICTIONARY_FILE = "qib_db.dbd";
constexpr const char* SCHEMA_FILE_ASIDE = DB_PROG_SCHEMA_FILE_ASIDE;

const char* prog = "dbingest";
std::string db_dir;
bool loading = false;  // the schema version file is aside

std::string in_dir(const char* name) {
    return db_dir + "/" + name;
}

[[noreturn]] void fail() {
    if (loading) {
        std::fprintf(stderr,
                     "%s: Error: The database in '%s' is incomplete and will not open; it is left "
                     "marked as loading (\"%s\"): remove the directory's files and load again.\n",
                     imsg_get_app_name(), db_dir.c_str(), in_dir(SCHEMA_FILE_ASIDE).c_str());
    }
    std::exit(1);
}

[[noreturn]] void usage() {
    imsg_print(IMSG_ERROR, &_dbingest_db_msg_table, DBINGEST_MSG_USAGE, prog);
    fail();
}

[[noreturn]] void libdb_error(int status) {
    imsg_print(IMSG_ERROR, &_dbingest_db_msg_table, DBINGEST_MSG_LIBDB_ERROR, status);
    fail();
}

// Message idx naming the directory, then the call's result ending its line.
[[noreturn]] void dir_error(int idx, int status) {
    imsg_print(IMSG_ERROR, &_dbingest_db_msg_table, idx, db_dir.c_str());
    imsg_print(IMSG_ERROR_NP, &_dbingest_db_msg_table, DBINGEST_MSG_LIBDB_ERROR, status);
    fail();
}

int cache_pages() {
    const char* v = std::getenv("TOVIN_LOADER_NEW_CACHE_SIZE");
    int n = 0;
    if (v == nullptr || std::sscanf(v, "%d", &n) != 1) return CACHE_DEFAULT;
    if (n < CACHE_MIN) return CACHE_MIN;
    if (n > CACHE_MAX) return CACHE_MAX;
    return n;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A directory that already holds a database would be created over, its
// files re-initialised: refused before anything is touched.  A schema
// version file held aside tells of a load that runs or did not finish.
void refuse_existing_database() {
    for (const char* name : {SCHEMA_FILE_ASIDE, SCHEMA_FILE, DICTIONARY_FILE}) {
        const std::string path = in_dir(name);
        if (exists(path)) {
            const bool aside = name == SCHEMA_FILE_ASIDE;
            std::fprintf(stderr,
                         "%s: Error: '%s' already holds a database (\"%s\")%s; dbingest loads "
                         "only into a new one.\n",
                         imsg_get_app_name(), db_dir.c_str(), path.c_str(),
                         aside ? ", marked as loading by a load that runs or did not finish" : "");
            std::exit(1);
        }
    }
}

// The first step of the load claims the directory: the schema version file
// held aside, made exclusively, marks the database as loading before any of
// its files exists, and of two loads started together only one proceeds.
void claim_directory() {
    const std::string path = in_dir(SCHEMA_FILE_ASIDE);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) {
            std::fprintf(stderr,
                         "%s: Error: Another load claimed '%s' first (\"%s\"); dbingest loads "
                         "only into a new database.\n",
                         imsg_get_app_name(), db_dir.c_str(), path.c_str());
        } else {
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_CREATE_FILE,
                       path.c_str(), imsg_strerror(errno));
        }
        std::exit(1);
    }
    ::close(fd);
    loading = true;
}

void sync_dir() {
    const int fd = ::open(db_dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

[[noreturn]] void force_failed(const std::string& path, int err) {
    std::fprintf(stderr, "%s: Error: Cannot force \"%s\" to disk: %s\n", imsg_get_app_name(),
                 path.c_str(), imsg_strerror(err));
    fail();
}

// Forces the data of every file of the folder (and of the folders in it,
// the database's log folder) to disk, then the folder itself: what the
// load wrote reaches the disk before the schema version file takes its
// name, as a whole-system sync would give, without waiting for the rest of
// the machine's dirty data.  Links are not followed.
void force_tree(int dir_fd, const std::string& path, int depth) {
    const int scan_fd = ::dup(dir_fd);
    DIR* d = scan_fd >= 0 ? ::fdopendir(scan_fd) : nullptr;
    if (d == nullptr) {
        const int err = errno;
        if (scan_fd >= 0) ::close(scan_fd);
        force_failed(path, err);
    }
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        const std::string name = path + "/" + e->d_name;
        struct stat st {};
        if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) force_failed(name, errno);
        const bool is_dir = S_ISDIR(st.st_mode);
        if (!S_ISREG(st.st_mode) && !(is_dir && depth < 2)) continue;
        const int fd = ::openat(dir_fd, e->d_name,
                                O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (is_dir ? O_DIRECTORY : 0));
        if (fd < 0) force_failed(name, errno);
        if (is_dir) {
            force_tree(fd, name, depth + 1);
        } else if (::fdatasync(fd) != 0) {
            const int err = errno;
            ::close(fd);
            force_failed(name, err);
        }
        ::close(fd);
    }
    ::closedir(d);
    if (::fsync(dir_fd) != 0) force_failed(path, errno);
}

void force_database() {
    const int fd = ::open(db_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) force_failed(db_dir, errno);
    force_tree(fd, db_dir, 0);
    ::close(fd);
}

void test_point(const char* point) {
    if (dbingest_test_point != nullptr) dbingest_test_point(point);
}

void move_schema_file(const char* from, const char* to) {
    if (::rename(in_dir(from).c_str(), in_dir(to).c_str()) != 0) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_RENAME,
                   in_dir(from).c_str(), in_dir(to).c_str(), imsg_strerror(errno));
        fail();
    }
    sync_dir();
}

// From the claim to the database's close.
void load(int schema) {
    claim_directory();
    // From its creation on the directory opens as a database only once the
    // load is whole.
    int st = db_load_create_db(db_dir.c_str(), schema, SCHEMA_FILE_ASIDE);
    if (st != DB_OK) dir_error(DBINGEST_MSG_CANNOT_CREATE, st);
    test_point("created");

    db_handle* h = nullptr;
    st = db_load_open_db(db_dir.c_str(), SCHEMA_FILE_ASIDE, DB_INTENT_UPDATE, cache_pages(), &h);
    if (st != DB_OK) dir_error(DBINGEST_MSG_CANNOT_OPEN, st);
    test_point("opened");

    st = db_dl_utl_set_force_write(h, 0);
    if (st != DB_OK) dir_error(DBINGEST_MSG_CANNOT_UNFORCE, st);

    int dumped = 0;
    std::uint32_t token = 0;
    st = db_load_open(h, ".", schema, &dumped, &token);
    if (st != DB_OK) libdb_error(st);
    imsg_print(IMSG_INFO, &_dbingest_db_msg_table, DBINGEST_MSG_DUMPED_SCHEMA, dumped);

    char text[TEXT_BUF];
    int done = 0;
    while (!done) {
        st = db_load_more(h, token, TEXT_BUF, text, &done);
        if (st != DB_OK) libdb_error(st);
        if (text[0] != '\0') imsg_print(IMSG_INFO, "%s\n", -1, text);
    }
    st = db_load_close(h, &token);
    if (st != DB_OK) libdb_error(st);
    st = db_close_db(h);
    if (st != DB_OK) libdb_error(st);
}

}  // namespace

int main(int argc, char** argv) {
    ks_system_init();
    imsg_set_app_name(argv[0]);
    std::setlocale(LC_ALL, "");
    prog = argv[0];

    if (argc > 1 && db_prog_version_option(argv[1])) {
        dbingest_print_verid(0);
        return 0;
    }
    if (argc < 2) usage();

    clp_handle* clp = clp_create_hdl_using_argv(argc - 1, argv + 1, flags, nullptr);
    if (clp == nullptr) usage();
    bool have_schema = false;
    long wanted = 0;
    int flag = 0;
    int rc = 0;
    while ((rc = clp_get_next_flag_value(clp, 0, &flag)) == 0) {
        if (flag != FLAG_SCHEMA) usage();
        const char* arg = nullptr;
        if (clp_get_next_arg(clp, &arg) != 0) {
            std::fputs("Missing schema version\n", stderr);
            usage();
        }
        if (strutl_strtol(arg, 0, &wanted) != 0 || wanted < INT32_MIN || wanted > INT32_MAX) {
            std::fputs("Problem with schema arg\n", stderr);
            usage();
        }
        have_schema = true;
    }
    if (rc == 1) usage();
    const char* dir_arg = nullptr;
    if (clp_get_next_arg(clp, &dir_arg) != 0) usage();
    db_dir = dir_arg;
    // An argument more is a mistake (a second directory, an option after the
    // directory): refused, nothing done.
    const char* extra = nullptr;
    if (clp_get_next_arg(clp, &extra) == 0) usage();
    clp_destroy_hdl(&clp);
    db_prog_refuse_long_dir(prog, db_dir.c_str());

    int schema = 0;
    if (have_schema) {
        int supported = 0, versions[8], count = 0, total = 0;
        const int st = db_get_schema_versions(nullptr, static_cast<int>(wanted), &supported, 8,
                                              versions, &count, &total);
        if (st != DB_OK) libdb_error(st);
        if (!supported) {
            imsg_print(IMSG_ERROR, &_dbingest_db_msg_table, DBINGEST_MSG_UNSUPPORTED_SCHEMA,
                       static_cast<int>(wanted));
            std::exit(1);
        }
        schema = static_cast<int>(wanted);
    } else {
        int none = 0;
        const int st = db_get_schema_version(nullptr, nullptr, &none, &schema);
        if (st != DB_OK) libdb_error(st);
    }

    int st = db_set_effective_ids_from_db_dir(db_dir.c_str());
    if (st != DB_OK) libdb_error(st);

    const int ust = sysutl_initialize_umask(1, 2);
    if (ust != 0) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED,
                   "sysutl_initialize_umask()", tbs_strerror(ust));
        std::exit(1);
    }

    refuse_existing_database();
    // An interrupt (SIGINT, SIGHUP, SIGTERM) arrives as a raise.
    PFM_TRY {
        load(schema);
        force_database();
    }
    PFM_CATCH(status) {
        if (status == EINTR) {
            std::fprintf(stderr, "%s: Error: Interrupted during the load of '%s'.\n",
                         imsg_get_app_name(), db_dir.c_str());
        } else {
            imsg_print(IMSG_ERROR, &_dbingest_db_msg_table, DBINGEST_MSG_LIBDB_ERROR, status);
        }
        fail();
    }
    PFM_END;

    move_schema_file(SCHEMA_FILE_ASIDE, SCHEMA_FILE);
    loading = false;
    imsg_print(IMSG_INFO, &_dbingest_db_msg_table, DBINGEST_MSG_DONE);
    return 0;
}
