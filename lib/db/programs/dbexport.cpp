// dbexport: writes the database of one qib as a dump file set.
//
//     dbexport [-mkreplica dump_dir_pname] [db_dir_pname [hostname]]
//
// Opens the database read-only in this process, runs the dump engine step
// by step inside read transactions (moving once from lock area 1 to lock
// area 2 when the engine asks), prints each step's progress text on a line
// of its own and ends with "Dumper done.".  Exit status 0 after that, 1
// after any usage error or failure; a failure leaves the dump directory as
// the engine left it.
#include <clocale>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>

#include "db/db.h"
#include "db/db_dump.h"
#include "ks/imsg.h"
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

[[noreturn]] void usage(const char* prog) {
    imsg_print(IMSG_ERROR, &_dbexport_db_msg_table, DBEXPORT_MSG_USAGE, prog);
    std::exit(1);
}

[[noreturn]] void libdb_error(int status) {
    imsg_print(IMSG_ERROR, &_dbexport_db_msg_table, DBEXPORT_MSG_LIBDB_ERROR, status);
    std::exit(1);
}

// A read transaction on the area; a lock time-out has a message of its own.
void start_read(db_handle* h, int area) {
    const int st = db_start_trans(h, DB_TRANS_READ, area);
    if (st == DB_LOCK_TIMEOUT) {
        imsg_print(IMSG_ERROR, &_dbexport_db_msg_table, DBEXPORT_MSG_TRANS_TIMEOUT);
        std::exit(1);
    }
    if (st != DB_OK) libdb_error(st);
}

}  // namespace

int main(int argc, char** argv) {
    ks_system_init();
    imsg_set_app_name(argv[0]);
    std::setlocale(LC_ALL, "");
    const char* prog = argv[0];

    if (argc > 1 && db_prog_version_option(argv[1])) {
        dbexport_print_verid(0);
        return 0;
    }

    std::string dump_dir = ".";
    int mkreplica = 0;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (std::strcmp(argv[i], "-mkreplica") != 0 || i + 1 >= argc) usage(prog);
        dump_dir = argv[++i];
        mkreplica = 1;
    }
    const int left = argc - i;
    if (left > 2) usage(prog);

    // A directory or host name that does not fit its buffer would be cut to
    // a name of another database or host: refused instead.
    char db_dir[DIR_BUF] = ".";
    char host[HOST_BUF] = "";
    if (left >= 1 && strutl_cpy_buf(db_dir, argv[i], sizeof db_dir) != 0) usage(prog);
    if (left == 2 && strutl_cpy_buf(host, argv[i + 1], sizeof host) != 0) usage(prog);

    int st = db_set_effective_ids_from_db_dir(db_dir);
    if (st != DB_OK) libdb_error(st);

    db_handle* h = nullptr;
    st = db_open_db_skip_host_check(host[0] != '\0' ? host : nullptr, db_dir, DB_INTENT_READ,
                                    OPEN_CLIENT_FL, &h);
    if (st == DB_OK) st = db_client_version(h, DUMP_CLIENT_FL);
    if (st != DB_OK) {
        imsg_print(IMSG_ERROR, &_dbexport_db_msg_table, DBEXPORT_MSG_CANNOT_OPEN, db_dir);
        libdb_error(st);
    }

    start_read(h, DB_AREA_OBJECTS);
    std::uint32_t token = 0;
    st = db_dump_open(h, dump_dir.c_str(), mkreplica, &token);
    if (st != DB_OK) libdb_error(st);

    char text[TEXT_BUF];
    int done = 0;
    while (!done) {
        int switch_area = 0;
        text[0] = '\0';
        st = db_dump_more(h, token, TEXT_BUF, text, &switch_area, &done);
        if (st != DB_OK) libdb_error(st);
        if (text[0] != '\0') imsg_print(IMSG_OK, "%s\n", -1, text);
        if (switch_area) {
            st = db_end_trans(h);
            if (st != DB_OK) libdb_error(st);
            start_read(h, DB_AREA_DO_LINKS);
        }
    }

    // A close that fails means bytes of the set may not be on the disk: the
    // dump is not reported as done.
    st = db_dump_close(h, &token);
    if (st != DB_OK) libdb_error(st);
    st = db_end_trans(h);
    if (st != DB_OK) libdb_error(st);
    st = db_close_db(h);
    if (st != DB_OK) libdb_error(st);
    imsg_print(IMSG_OK, &_dbexport_db_msg_table, DBEXPORT_MSG_DONE);
    return 0;
}
