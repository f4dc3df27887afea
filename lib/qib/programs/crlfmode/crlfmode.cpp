// crlfmode: the text-mode switch of one qib.
//
//   crlfmode [ -c | -d | -r ] [ -f ] <qib storage pname>
//
// Turns the qib's PC line-count mode on (or off with -d) and stores the
// line count of every version of its text-file elements in the version's
// file status (the count plus one; 0 means none), so that the size of a
// text with two-byte line ends is known without reading it.  -c only
// converts, -r clears the counts of the versions of elements that are not
// text files, -f recounts versions that have a count already.  It opens
// the qib in its own process through the public entries and must be run
// by a user privileged on the qib.
//
// Standard output: one "." per version changed, a newline after every 40,
// then "\n<n> Versions converted\n".  Exit status 2 for usage, 1 when the
// qib cannot be opened, the caller is not privileged, the mode cannot be
// set, the elements cannot be listed or an element failed, else 0.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "db/db.h"
#include "db/db_obj.h"
#include "fstat/fstat_cvt.h"
#include "ks/imsg.h"
#include "ks/ks_product.h"
#include "ks/stg.h"
#include "qib/map_db.h"
#include "qib/qib_ob.h"
#include "qib/qib_tools.h"
#include "qib/qib_ver.h"
#include "qib/qib_vtree.h"
#include "qib/ver_cltxt.h"
#include "tbs/cmsg.h"
#include "tbs/status.h"

namespace {

// Batches of the walk.
constexpr int ELEMENT_BATCH = 256;
constexpr int VERSION_BATCH = 64;
constexpr int SUB_BRANCH_BATCH = 16;
// Dots per line of the progress output.
constexpr int DOTS_PER_LINE = 40;
constexpr int PNAME_SIZE = 1024;
// The meta-type of file elements.
constexpr qib_mtype_t FILE_ELEMENT = 5;

constexpr const char* USAGE = "usage: crlfmode [ -c | -d | -r ] [ -f ] <qib storage pname>\n";
constexpr const char* OBJ_FAILED = "Operation \"%s\" on object (dbid %d) failed: %s.\n";

enum class mode { set, clear, convert_only, clear_non_text };

struct state {
    qibinfo* qibh = nullptr;
    mode what = mode::set;
    bool force = false;
    int changed = 0;
    int status = 0;
};

[[noreturn]] void usage() {
    std::fputs(USAGE, stderr);
    std::exit(2);
}

void failed(const char* operation, tbs_status_t st) {
    imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED, operation,
               tbs_strerror(st));
}

void failed_on(const char* operation, tbs_dbid_t dbid, tbs_status_t st) {
    imsg_print(IMSG_ERROR, OBJ_FAILED, -1, operation, static_cast<int>(dbid), tbs_strerror(st));
}

// The line count of a version's stored status: the low word in the mode
// word, the high one in the link count.
std::uint64_t line_word(const tbs_fstat_db_t& fs) {
    return (static_cast<std::uint64_t>(fs.nlink) << 32) | fs.mode;
}

void set_line_word(tbs_fstat_db_t* fs, std::uint64_t value) {
    fs->mode = static_cast<std::uint32_t>(value);
    fs->nlink = static_cast<std::uint32_t>(value >> 32);
}

// The stored status, in a read transaction of the handle.
bool read_status(state& s, tbs_dbid_t ver, tbs_fstat_db_t* fs) {
    db_handle* dbh = nullptr;
    tbs_status_t st = map_db_start_trans(s.qibh, DB_AREA_OBJECTS, DB_INTENT_READ, &dbh);
    if (st == TBS_STATUS_OK) {
        const int r = db_obj_get_fstat_db(dbh, ver, fs);
        if (r != DB_OK) {
            st = map_db_report_error(s.qibh, r);
            map_db_abort_trans(s.qibh, &dbh);
        } else {
            st = map_db_end_trans(s.qibh, &dbh);
        }
    }
    if (st != TBS_STATUS_OK) failed_on("db_obj_get_fstat_db", ver, st);
    return st == TBS_STATUS_OK;
}

bool write_status(state& s, tbs_dbid_t ver, const tbs_fstat_db_t& fs) {
    const tbs_status_t st = qib_obj_set_fstat_db(s.qibh, ver, &fs);
    if (st != TBS_STATUS_OK) failed_on("obj_set_fstat_db", ver, st);
    return st == TBS_STATUS_OK;
}

void count_changed(state& s) {
    ++s.changed;
    std::fputc('.', stdout);
    if (s.changed % DOTS_PER_LINE == 0) std::fputc('\n', stdout);
    std::fflush(stdout);
}

// A cleartext this run constructed, removed when the version is done.
struct constructed {
    char path[PNAME_SIZE] = "";
    bool made = false;
    ~constructed() {
        if (made) ::unlink(path);
    }
};

bool convert_ver(state& s, tbs_dbid_t elem, tbs_dbid_t ver) {
    tbs_fstat_db_t fs{};
    if (!read_status(s, ver, &fs)) return false;
    if (line_word(fs) != 0 && !s.force) return true;
    const tbs_oid_t null_oid{};
    constructed cltxt;
    char path[PNAME_SIZE] = "";
    std::uint64_t lines = 0;
    tbs_status_t st = qib_ver_get_data_pname(s.qibh, ver, &null_oid, elem, 0, PNAME_SIZE, path);
    if (st != TBS_STATUS_OK && st != TBS_ST_NOT_FOUND) {
        failed_on("qib_ver_get_data", ver, st);
        return false;
    }
    if (st == TBS_STATUS_OK) {
        tbs_fstat_db_t file{};
        int err = 0;
        const char* counted = path;
        if (tbs_get_fstat_db(path, 1, &file, &err) != 0) {
            if (err != ENOENT) {
                imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_ACCESS, path,
                           imsg_strerror(err));
                return false;
            }
            if ((st = qib_ver_get_data(s.qibh, ver, 0, PNAME_SIZE, cltxt.path)) != TBS_STATUS_OK) {
                failed_on("qib_ver_get_data", ver, st);
                return false;
            }
            cltxt.made = true;
            counted = cltxt.path;
            if (tbs_get_fstat_db(counted, 1, &file, &err) != 0) {
                imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_ACCESS, counted,
                           imsg_strerror(err));
                return false;
            }
        }
        char* copy = nullptr;
        if ((st = ver_unformat_cltxt(counted, TBS_TEXT_MODE_RAW, &lines, &copy)) != TBS_STATUS_OK) {
            failed("ver_unformat_cltxt", st);
            return false;
        }
        if (copy != nullptr) {
            tbs_fstat_db_t plain{};
            if (tbs_get_fstat_db(copy, 1, &plain, &err) == 0) fs.size = plain.size;
            ::unlink(copy);
            stg_free(copy);
        } else if (s.force) {
            fs.size = file.size;
        }
    }
    set_line_word(&fs, lines + 1);
    if (!write_status(s, ver, fs)) return false;
    count_changed(s);
    return true;
}

bool unconvert_ver(state& s, tbs_dbid_t ver) {
    tbs_fstat_db_t fs{};
    if (!read_status(s, ver, &fs)) return false;
    if (line_word(fs) == 0) return true;
    set_line_word(&fs, 0);
    if (!write_status(s, ver, fs)) return false;
    count_changed(s);
    return true;
}

// A cursor of the handle, closed when the walk leaves it early.
struct cursor {
    qibinfo* qibh;
    qib_cursor_h_t h = nullptr;
    explicit cursor(qibinfo* q) : qibh(q) {}
    ~cursor() {
        if (h != nullptr) qib_ob_cursor_close(qibh, &h);
    }
};

bool do_branch(state& s, tbs_dbid_t elem, tbs_dbid_t branch, bool text) {
    cursor c(s.qibh);
    tbs_dbid_t vers[VERSION_BATCH];
    do {
        int n = 0;
        const tbs_status_t st = qib_branch_next_vers(s.qibh, branch, &c.h, VERSION_BATCH, vers, &n);
        if (st != TBS_STATUS_OK) {
            failed_on("qib_branch_next_vers", branch, st);
            return false;
        }
        for (int i = 0; i < n; ++i)
            if (!(text ? convert_ver(s, elem, vers[i]) : unconvert_ver(s, vers[i]))) return false;
    } while (c.h != nullptr);
    return true;
}

// The element's main branch and, branch by branch, the whole tree below it.
bool do_element(state& s, tbs_dbid_t elem, bool text) {
    tbs_dbid_t main = 0;
    tbs_status_t st = qib_elem_get_main_branch(s.qibh, elem, &main);
    if (st != TBS_STATUS_OK) {
        failed_on("qib_elem_get_main_branch", elem, st);
        return false;
    }
    std::vector<tbs_dbid_t> todo{main};
    while (!todo.empty()) {
        const tbs_dbid_t branch = todo.back();
        todo.pop_back();
        if (!do_branch(s, elem, branch, text)) return false;
        cursor c(s.qibh);
        tbs_dbid_t subs[SUB_BRANCH_BATCH];
        do {
            int n = 0;
            st = qib_branch_next_sub_branches(s.qibh, branch, &c.h, SUB_BRANCH_BATCH, subs, &n);
            if (st != TBS_STATUS_OK) {
                failed_on("qib_branch_next_sub_branches", branch, st);
                return false;
            }
            todo.insert(todo.end(), subs, subs + n);
        } while (c.h != nullptr);
    }
    return true;
}

void walk(state& s) {
    cursor c(s.qibh);
    std::vector<tbs_dbid_t> elems(ELEMENT_BATCH);
    do {
        int n = 0;
        const tbs_status_t st =
            qib_ob_next_objs(s.qibh, FILE_ELEMENT, &c.h, ELEMENT_BATCH, elems.data(), &n);
        if (st != TBS_STATUS_OK) {
            // The walk cannot go on; versions are left unconverted, which
            // the exit status says.
            failed("qib_ob_next_objs", st);
            s.status = 1;
            return;
        }
        for (int i = 0; i < n; ++i) {
            int text = 0;
            const tbs_status_t t = qib_elem_is_text_file(s.qibh, elems[i], &text);
            if (t != TBS_STATUS_OK) {
                failed_on("qib_elem_is_text_file", elems[i], t);
                s.status = 1;
                continue;
            }
            const bool take = s.what == mode::clear_non_text ? text == 0 : text != 0;
            if (take && !do_element(s, elems[i], text != 0)) s.status = 1;
        }
    } while (c.h != nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    ks_system_init();
    imsg_set_app_name(argv[0]);
    state s;
    int exclusive = 0;
    opterr = 0;
    for (int c; (c = ::getopt(argc, argv, "cdrf")) != -1;) {
        switch (c) {
        case 'c':
            s.what = mode::convert_only;
            ++exclusive;
            break;
        case 'd':
            s.what = mode::clear;
            ++exclusive;
            break;
        case 'r':
            s.what = mode::clear_non_text;
            ++exclusive;
            break;
        case 'f': s.force = true; break;
        default: usage();
        }
    }
    if (exclusive > 1 || optind + 1 != argc) usage();
    const char* pname = argv[optind];
    if (qib_ob_stg_pname_to_qibh(pname, 0, &s.qibh) != TBS_STATUS_OK || s.qibh == nullptr) return 1;
    if (qib_ob_is_privileged(s.qibh, 0) != 1) {
        imsg_print(IMSG_ERROR, "Not privileged for qib \"%s\".\n", -1, pname);
        return 1;
    }
    if (s.what == mode::set || s.what == mode::clear) {
        const tbs_status_t st = qib_ob_set_pc_line_count(s.qibh, s.what == mode::set ? 1 : 0);
        if (st != TBS_STATUS_OK) {
            failed("qib_ob_set_pc_line_count", st);
            return 1;
        }
        if (s.what == mode::clear) return 0;
    }
    walk(s);
    std::printf("\n%d Versions converted\n", s.changed);
    std::fflush(stdout);
    return s.status;
}
