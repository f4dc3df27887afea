// dbexport: writes the database of one qib as a dump file set.
//
//     dbexport [-mkreplica dump_dir_pname] [db_dir_pname [hostname]]
//
// Opens the database read-only in this process, runs the dump engine step
// by step inside read transactions (moving once from lock area 1 to lock
// area 2 when the engine asks), prints each step's progress text on a line
// of its own and ends with "Dumper done.".  Exit status 0 after that, 1
// after any usage error or failure.  The set is written under temporary
// names and takes its files' names only when it is whole: a failed or
// interrupted export leaves the dump directory with the set it held before.
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>

#include "db/db.h"
#include "db/db_dump.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ks/ks_product.h"
#include "ks/strutl.h"
#include "prog_common.h"
#include "tbs/banner.h"

TBS_DEFINE_VERID(dbexport)

namespace {

// The program's messages: catalog "db_lib", subsystem "libdb", set 7.
enum dbexport_msg : int {
    DBEXPORT_MSG_LIBDB_ERROR = 0,
    DBEXPORT_MSG_USAGE = 1,
    DBEXPORT_MSG_NOT_ROOT = 2,
    DBEXPORT_MSG_CANNOT_OPEN = 3,
    DBEXPORT_MSG_TRANS_TIMEOUT = 4,
    DBEXPORT_MSG_DONE = 5,
    DBEXPORT_MSG_NOT_ADMIN = 6,
    DBEXPORT_MSG_COUNT = 7,
};

const char* const dbexport_texts[DBEXPORT_MSG_COUNT] = {
    "Error from libdb (%d)\n",
    "Usage: %s [-mkreplica dump_dir_pname] [db_dir_pname [hostname]]\n",
    "You must be root to run %s\n",
    "Cannot open database in '%s': ",
    "Timeout trying to start a transaction\n",
    "Dumper done.\n",
    "You must be a member of the Administrators group to run %s\n",
};
const std::int16_t dbexport_cat_nums[DBEXPORT_MSG_COUNT] = {1, 2, 3, 4, 5, 6, 7};

}  // namespace

extern const imsg_msg_table _dbexport_db_msg_table;
const imsg_msg_table _dbexport_db_msg_table = {
    "db_lib", "libdb", 7, DBEXPORT_MSG_COUNT, dbexport_texts, dbexport_cat_nums};

namespace {

constexpr std::size_t DIR_BUF = 1024;
constexpr std::size_t HOST_BUF = 256;
constexpr int TEXT_BUF = 1024;
// The client feature level declared at open, and the one the dump runs as.
constexpr int OPEN_CLIENT_FL = 9;
constexpr int DUMP_CLIENT_FL = 11;

const char* prog = "dbexport";
// The open database and the running dump, closed on the way out of a
// failure: closing a dump that is not complete removes the files it was
// writing, so the dump directory keeps the set it held before.
db_handle* handle = nullptr;
std::uint32_t dump_token = 0;

[[noreturn]] void fail() {
    if (dump_token != 0) (void)db_dump_close(handle, &dump_token);
    std::exit(1);
}

[[noreturn]] void usage() {
    imsg_print(IMSG_ERROR, &_dbexport_db_msg_table, DBEXPORT_MSG_USAGE, prog);
    std::exit(1);
}

// A name that does not fit its buffer would be cut to the name of another
// database or host: refused, naming the limit.
void fit(char* buf, std::size_t size, const char* arg, const char* what) {
    if (strutl_cpy_buf(buf, arg, size) == 0) return;
    std::fprintf(stderr, "%s: Error: The %s is %zu bytes long; %s takes at most %zu.\n",
                 imsg_get_app_name(), what, std::strlen(arg), prog, size - 1);
    std::exit(1);
}

[[noreturn]] void libdb_error(int status) {
    imsg_print(IMSG_ERROR, &_dbexport_db_msg_table, DBEXPORT_MSG_LIBDB_ERROR, status);
    fail();
}

// A read transaction on the area; a lock time-out has a message of its own.
void start_read(db_handle* h, int area) {
    const int st = db_start_trans(h, DB_TRANS_READ, area);
    if (st == DB_LOCK_TIMEOUT) {
        imsg_print(IMSG_ERROR, &_dbexport_db_msg_table, DBEXPORT_MSG_TRANS_TIMEOUT);
        fail();
    }
    if (st != DB_OK) libdb_error(st);
}

// The dump from the first transaction to "Dumper done.".
void dump(db_handle* h, const std::string& dump_dir, int mkreplica) {
    start_read(h, DB_AREA_OBJECTS);
    int st = db_dump_open(h, dump_dir.c_str(), mkreplica, &dump_token);
    if (st != DB_OK) libdb_error(st);

    char text[TEXT_BUF];
    int done = 0;
    while (!done) {
        int switch_area = 0;
        text[0] = '\0';
        st = db_dump_more(h, dump_token, TEXT_BUF, text, &switch_area, &done);
        if (st != DB_OK) libdb_error(st);
        if (text[0] != '\0') imsg_print(IMSG_OK, "%s\n", -1, text);
        if (switch_area) {
            st = db_end_trans(h);
            if (st != DB_OK) libdb_error(st);
            start_read(h, DB_AREA_DO_LINKS);
        }
    }

    // The set takes its files' names at the close; a close that fails means
    // it did not, and the dump is not reported as done.
    st = db_dump_close(h, &dump_token);
    if (st != DB_OK) libdb_error(st);
    st = db_end_trans(h);
    if (st != DB_OK) libdb_error(st);
    st = db_close_db(h);
    handle = nullptr;
    if (st != DB_OK) libdb_error(st);
}

}  // namespace

int main(int argc, char** argv) {
    ks_system_init();
    imsg_set_app_name(argv[0]);
    std::setlocale(LC_ALL, "");
    prog = argv[0];

    if (argc > 1 && db_prog_version_option(argv[1])) {
        dbexport_print_verid(0);
        return 0;
    }

    std::string dump_dir = ".";
    int mkreplica = 0;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (std::strcmp(argv[i], "-mkreplica") != 0 || i + 1 >= argc) usage();
        dump_dir = argv[++i];
        mkreplica = 1;
    }
    const int left = argc - i;
    if (left > 2) usage();

    char db_dir[DIR_BUF] = ".";
    char host[HOST_BUF] = "";
    if (left >= 1) {
        db_prog_refuse_long_dir(prog, argv[i]);
        fit(db_dir, sizeof db_dir, argv[i], "database directory name");
    }
    if (left == 2) fit(host, sizeof host, argv[i + 1], "host name");

    int st = db_set_effective_ids_from_db_dir(db_dir);
    if (st != DB_OK) libdb_error(st);

    st = db_open_db_skip_host_check(host[0] != '\0' ? host : nullptr, db_dir, DB_INTENT_READ,
                                    OPEN_CLIENT_FL, &handle);
    if (st == DB_OK) st = db_client_version(handle, DUMP_CLIENT_FL);
    if (st != DB_OK) {
        imsg_print(IMSG_ERROR, &_dbexport_db_msg_table, DBEXPORT_MSG_CANNOT_OPEN, db_dir);
        // The status ends the line the message began.
        imsg_print(IMSG_ERROR_NP, &_dbexport_db_msg_table, DBEXPORT_MSG_LIBDB_ERROR, st);
        fail();
    }

    // An interrupt (SIGINT, SIGHUP, SIGTERM) arrives as a raise: the dump is
    // closed, which removes what it wrote, and the program says so.
    PFM_TRY {
        dump(handle, dump_dir, mkreplica);
    }
    PFM_CATCH(status) {
        if (status == EINTR) {
            std::fprintf(stderr,
                         "%s: Error: Interrupted; no dump was written into '%s' (a set that was "
                         "there is left as it was).\n",
                         imsg_get_app_name(), dump_dir.c_str());
        } else {
            imsg_print(IMSG_ERROR, &_dbexport_db_msg_table, DBEXPORT_MSG_LIBDB_ERROR, status);
        }
        fail();
    }
    PFM_END;
    imsg_print(IMSG_OK, &_dbexport_db_msg_table, DBEXPORT_MSG_DONE);
    return 0;
}
