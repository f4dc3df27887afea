// Opening and closing databases: the open in its modes (plain and
// incremental), the registration of the files with the lock manager, the
// recovery checks at open, and the close of all or of one database with the
// table bookkeeping both share.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "dio_internal.h"
#include "dbcall.h"
#include "dbint.h"
#include "dio.h"
#include "engine/engine.h"
#include "btree.h"
#include "engine/trans.h"
#include "lm.h"
#include "lmc.h"
#include "lock_task.h"
#include "overflow.h"
#include "recover.h"
#include "taf.h"
#include "task.h"
#include "tjf.h"
#include "trans_internal.h"

namespace {

// The user id this task will open under.
std::string effective_userid(const ENGINE_STATE& b) {
    // The block's own id wins, then a non-empty DBUSERID, then the fixed fallback. It is worked
    // out here because dopen calls dupid_check before initenv, so the block may not hold an id
    // yet.
    if (b.dbuserid[0] != '\0') return b.dbuserid;
    const char* v = std::getenv("DBUSERID");
    if (v != nullptr && *v != '\0') return v;
    return "tarvo";
}

// Removes entries [first, first + n) of a table of `total` entries.
template <class T>
void cut(T* table, int total, int first, int n) {
    // An empty or out-of-range request is skipped without a report. With total 10, first 3 and n
    // 2, entries 5 to 9 move down to 3 to 7; slots 8 and 9 keep stale contents, and lowering the
    // total is left to the caller.
    if (table == nullptr || n <= 0 || first + n > total) return;
    std::memmove(table + first, table + first + n,
                 sizeof(T) * static_cast<std::size_t>(total - first - n));
}

// Tables and totals go together: loops elsewhere are bounded by the size_ totals, so a total that
// outlived its table would lead them into freed memory.
void free_all_tables() {
    ENGINE_STATE& g = db_global;
    d_free(&g.file_table);
    d_free(&g.record_table);
    d_free(&g.field_table);
    d_free(&g.set_table);
    d_free(&g.member_table);
    d_free(&g.sort_table);
    d_free(&g.key_table);
    d_free(&g.curr_own);
    d_free(&g.curr_mem);
    d_free(&g.co_time);
    d_free(&g.cm_time);
    d_free(&g.cs_time);
    lock_tables_free(-1);
    d_free(&g.desc_table);
    d_free(&g.db_table);
    d_free(&g.rn_table);
    g.size_ft = g.size_rt = g.size_fd = g.size_st = g.size_mt = g.size_srt = g.size_kt = 0;
    g.no_of_dbs = 0;
    g.key_total = 0;
    g.db_tsrecs = g.db_tssets = 0;
    g.curr_db_table = nullptr;
    g.curr_rn_table = nullptr;
    g.cnt_open_files = 0;
    g.last_file = 0;
    g.desc_high = 19;
}

// Closes every database file of the task and the overflow file.
int close_all_files() {
    int first_st = 0;
    // The bound includes size_ft itself, because the entry behind the last database file belongs
    // to the overflow file. With 3 database files, entries 0 to 3 are closed. A failing close does
    // not stop the loop; the first failure is returned.
    for (int f = 0; db_global.file_table != nullptr && f <= db_global.size_ft; ++f) {
        int st = dio_close(f);
        if (first_st == 0) first_st = st;
    }
    return first_st;
}

// Keeps the first failure while later clean-up steps run.
struct first_failure {
    // Stays 0 until a step fails. Results of 0, -5 and -7 in that order leave -5 here.
    int st = 0;
    void operator()(int s) {
        if (st == 0 && s != 0) st = s;
    }
};

// Everything of the task's databases goes: the steps of a full close after
// the changed pages were written or dropped.
int close_everything() {
    ENGINE_STATE& g = db_global;
    first_failure keep;
    // Every page of the task goes, also those the shared mode keeps for
    // static and read-locked files: once closed, the task's file numbers
    // name nothing, and its next open may give them to other files while
    // another task keeps the cache.
    keep(dio_clear_all());
    // Files are closed while file_table and size_ft still describe them; termfree further down
    // takes both away.
    keep(close_all_files());
    if (g.ctbl != nullptr) ctbl_free();
    keep(taf_close());
    keep(tjf_close());
    keep(free_dblocks(-1));
    o_free(-1);
    keep(key_close(-1));
    dio_iclose(-1);
    // Must come before termfree: termses builds its request from size_ft and lm_file, and
    // termfree(-1) sets size_ft to 0, which would leave the lock manager with a request naming no
    // files.
    keep(termses(-1));
    keep(termfree(-1));
    keep(sk_free());
    dio_free();
    g.curr_db = -1;
    g.dflt_db = -1;
    g.no_of_dbs = 0;
    g.page_size = 0;
    g.curr_rec = NULL_DBA;
    g.key_total = 0;
    g.db_lockdelay = 1;
    // Back to 1 because an open with a null or empty mode does not set this field itself and
    // starts from the value left here.
    g.db_lockmgr = 1;
    g.lk.logged_in = 0;
    g.lk.lost = 0;
    g.db_open = 0;
    g.db_mode = 0;
    g.db_mode_given = 0;
    return keep.st;
}

// A transaction still running is aborted, not committed, so a close or a plain open in the middle
// of one drops its changes. Outside a transaction the changed pages are written.
int abort_or_flush() {
    if (db_in_trans()) return dt_trabort(nullptr);
    return dio_flush();
}

// What an open changes, so that a failed open can put it back.
struct open_snapshot {
    // Totals and selections are enough, without the table contents: an incremental open appends
    // its entries behind the old ones, so the old totals mark exactly what was there before.
    int no_of_dbs, size_ft, size_rt, size_fd, size_st, size_mt, size_srt, size_kt;
    int page_size, key_total, db_open, pgzero_size, size_fts, tsrecs, tssets;
    std::size_t req_size, free_size;
    int logged_in, db_lockmgr;
    char db_mode, db_mode_given;
    int curr_db, dflt_db;
    DB_ADDR curr_rec;
};

// The initialiser is positional and must follow the member order of open_snapshot. Most members
// are int, so two swapped values would compile without complaint and restore the wrong totals.
open_snapshot take_snapshot() {
    const ENGINE_STATE& g = db_global;
    return open_snapshot{g.no_of_dbs,     g.size_ft,      g.size_rt,      g.size_fd,    g.size_st,
                         g.size_mt,       g.size_srt,     g.size_kt,      g.page_size,  g.key_total,
                         g.db_open,       g.pgzero_size,  g.size_fts,     g.db_tsrecs,  g.db_tssets,
                         g.lk.req_size,   g.lk.free_size, g.lk.logged_in, g.db_lockmgr, g.db_mode,
                         g.db_mode_given, g.curr_db,      g.dflt_db,      g.curr_rec};
}

// Undoes an incremental open that failed after its databases were added:
// their entries lie behind the old totals, so cutting the totals back
// removes them.
void roll_back_added(const open_snapshot& s, bool tables_complete) {
    ENGINE_STATE& g = db_global;
    // Starts at the first added file and includes the overflow entry at the end. With 3 old and 2
    // added files, entries 3, 4 and 5 are closed, while the next loop clears the cache of 3 and 4
    // alone.
    for (int f = s.size_ft; g.file_table != nullptr && f <= g.size_ft; ++f) dio_close(f);
    for (int f = s.size_ft; f < g.size_ft; ++f) dio_clrfile(f);
    // Set once inittab has succeeded. Before that the per-database parts of the new entries may
    // not have been built, so there is nothing reliable to release by database number.
    if (tables_complete)
        for (int i = g.no_of_dbs - 1; i >= s.no_of_dbs; --i) {
            o_free(i);
            key_close(i);
            lock_tables_free(i);
        }
    // The tables keep their larger memory; the lowered totals alone hide the added entries. The
    // next initdbt copies just no_of_dbs entries, so the leftovers are not carried along.
    g.no_of_dbs = static_cast<std::int16_t>(s.no_of_dbs);
    g.size_ft = static_cast<std::int16_t>(s.size_ft);
    g.size_rt = static_cast<std::int16_t>(s.size_rt);
    g.size_fd = static_cast<std::int16_t>(s.size_fd);
    g.size_st = static_cast<std::int16_t>(s.size_st);
    g.size_mt = static_cast<std::int16_t>(s.size_mt);
    g.size_srt = static_cast<std::int16_t>(s.size_srt);
    g.size_kt = static_cast<std::int16_t>(s.size_kt);
    g.page_size = static_cast<std::int16_t>(s.page_size);
    g.key_total = static_cast<std::int16_t>(s.key_total);
    // These two are capped instead of being set from the snapshot: a failure may have come before
    // they grew, and then they already lie within the old file count and stay as they are.
    if (g.pgzero_size > s.size_ft) g.pgzero_size = s.size_ft;
    if (g.size_fts > s.size_ft) g.size_fts = s.size_ft;
    g.db_tsrecs = s.tsrecs;
    g.db_tssets = s.tssets;
    g.curr_db = s.curr_db;
    g.dflt_db = s.dflt_db;
    g.curr_rec = s.curr_rec;
    // alloc_table may have moved both tables during the failed open, so the pointers are derived
    // again from the restored index. The range test covers a curr_db of -1.
    if (g.curr_db >= 0 && g.curr_db < g.no_of_dbs) {
        g.curr_db_table = &g.db_table[g.curr_db];
        g.curr_rn_table = &g.rn_table[g.curr_db];
    }
    // The spare entry behind the last file describes the overflow file again.
    if (g.file_table != nullptr) o_setup();
}

// Brings the task's per-file lock arrays up to size_ft entries and does not shrink them. It must
// run before initses, which stores the id of each new file in lm_file.
bool lm_grow_file_tables() {
    lock_task_state& lk = db_global.lk;
    int files = db_global.size_ft;
    if (files <= lk.nfile_entries) return true;
    std::size_t oi = sizeof(int) * lk.nfile_entries, ni = sizeof(int) * files;
    if (alloc_table(&lk.read_count, ni, oi) != 0 || alloc_table(&lk.excl_count, ni, oi) != 0 ||
        alloc_table(&lk.keep_count, ni, oi) != 0 ||
        alloc_table(&lk.lm_file, sizeof(std::int16_t) * files,
                    sizeof(std::int16_t) * lk.nfile_entries) != 0)
        return false;
    // Updated last, after all four arrays have grown. If one allocation fails, the count still
    // gives a size that every array has, and a later call grows them all again, copying just that
    // many entries.
    lk.nfile_entries = files;
    return true;
}

// The folders of the new databases' files and of the activity, journal,
// overflow and lock-manager files (dio_check_folder), each once.
int check_folders() {
    ENGINE_STATE& g = db_global;
    std::vector<std::string> paths;
    // Starting at old_size_ft limits an incremental open to the files it adds; those before it
    // were checked by the open that brought them in.
    for (int f = old_size_ft; f < g.size_ft; ++f) paths.emplace_back(g.file_table[f].ft_name);
    paths.push_back(txs::with_wdir(txs::taf_path()));
    const std::string log = txs::dblog();
    // An empty log setting, or one ending in a slash, names a folder and not a file. The x stands
    // in for a file name, so that "logs/" becomes "logs/x" and is cut back to the folder "logs/"
    // like the other paths.
    paths.push_back(txs::with_wdir(log.empty() || log.back() == '/' ? (log + "x").c_str()
                                                                     : log.c_str()));
    if (g.db_lockmgr) paths.emplace_back(g.lockmgrn);
    std::vector<std::string> seen;
    for (const std::string& p : paths) {
        // The folder keeps its slash: "data/a.d01" gives "data/", and a bare "a.d01" gives an
        // empty string, which counts as one folder too. dio_check_folder gets the full path of the
        // first file met in each folder.
        std::string dir = p.substr(0, p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
        if (std::find(seen.begin(), seen.end(), dir) != seen.end()) continue;
        seen.push_back(dir);
        if (int st = dio_check_folder(p.c_str()); st != 0) return st;
    }
    return 0;
}

// Guarantees: on success the databases are open with their files
// registered and recovered; on failure the task is as before the call
// (apart from databases a plain open closed first).
int dopen(const char* dbnames, const char* mode, bool incremental) {
    ENGINE_STATE& g = db_global;
    // Comes before any change, so a clash of user ids leaves databases that are already open
    // untouched.
    if (dupid_check() != 0) return dberr_code(DBE_DUPUSERID, 94, "");
    if (g.no_of_dbs > 0) {
        if (incremental && db_in_trans()) return dberr_code(DBE_TRACTIVE, 92, "");
        // Both kinds of open close the overflow file. Its entry sits right behind the last file,
        // which is the slot the first file of an incremental open takes; o_setup describes it
        // again at the new end.
        o_close();
        if (!incremental) {
            if (int st = abort_or_flush(); st != 0) return st;
            if (int st = close_everything(); st != 0) return st;
        }
    }
    // Reached with databases open only by an incremental open, since a plain one has just closed
    // them. An incremental open needs at least one database to add to.
    if (g.no_of_dbs == 0 && incremental) return dberr_code(DBE_DBOPEN, 91, "");
    bool first = g.no_of_dbs == 0;
    // Taken after the close of a plain open, so a later failure does not bring back the databases
    // that were open before.
    open_snapshot snap = take_snapshot();

    if (first) {
        // Only the first letter counts, and a null mode is treated like an empty one. The letters
        // s and x use the lock manager, o, n, t and c run exclusively without it, and an empty
        // mode is exclusive but leaves db_lockmgr as it stands.
        char letter = mode != nullptr ? mode[0] : '\0';
        switch (letter) {
        case 's':
            g.db_lockmgr = 1;
            g.db_mode = 's';
            break;
        case 'x':
            g.db_lockmgr = 1;
            g.db_mode = 'x';
            break;
        case 'o':
        case 'n':
        case 't':
        case 'c':
            g.db_lockmgr = 0;
            g.db_mode = 'x';
            break;
        case '\0': g.db_mode = 'x'; break;
        default: return dberr_code(DBE_BADTYPE, 93, "");
        }
        // Kept beside db_mode because several letters fold into x there. An open with c has
        // db_mode x, and only this field lets the recovery step below tell it apart.
        g.db_mode_given = letter;
        int st = initenv();
        if (st == 0) st = tjf_init();
        if (st == 0) {
            g.tx.chkpt_needed = 0;
            st = ctb_init();
        }
        // No database has been added yet, so putting back the mode fields and releasing the
        // country table is enough; the general failure path at the end is not needed.
        if (st != 0) {
            if (g.ctbl != nullptr) ctbl_free();
            g.db_lockmgr = snap.db_lockmgr;
            g.db_mode = snap.db_mode;
            g.db_mode_given = snap.db_mode_given;
            return st;
        }
    }

    // Recorded before initdbt raises no_of_dbs. From here on, entries at or above these totals are
    // the new ones; check_folders and initses use old_size_ft to pick out the added files.
    old_no_of_dbs = g.no_of_dbs;
    old_size_ft = g.size_ft;
    old_size_rt = g.size_rt;
    old_size_fd = g.size_fd;
    old_size_st = g.size_st;
    old_size_mt = g.size_mt;
    old_size_srt = g.size_srt;
    old_size_kt = g.size_kt;

    bool tables_complete = false;
    // From here each step runs only while st is 0, so the first failure skips the rest and falls
    // through to the clean-up.
    int st = initdbt(dbnames);
    if (st == 0) st = inittab();
    if (st == 0) {
        tables_complete = true;
        st = renfiles();
    }
    if (st == 0) st = check_folders();
    if (st == 0) st = fdtm_table_open();
    if (st == 0 && g.db_lockmgr && !lm_grow_file_tables()) st = dberr_code(DBE_NOMEMORY, 153, "");
    if (st == 0) {
        // The value 1 marks a shared open and 2 an exclusive one. lm_relogin acts only on 1, and
        // dupid_check takes any value but 0 as open. The field is set even if bld_lock_tables
        // failed, since the clean-up resets it.
        if (g.db_mode == 's') {
            st = bld_lock_tables();
            g.db_open = 1;
        } else {
            g.db_open = 2;
        }
    }
    if (st == 0) st = dio_init();
    if (st == 0 && !incremental) st = taf_open();
    if (st == 0) {
        // With a lock manager, its reply inside initses decides which recovery is needed. Without
        // one the task checks for itself, except for an open with mode c, which skips the check.
        if (g.db_lockmgr)
            st = initses();
        else if (g.db_mode_given != 'c')
            st = recovery_check();
    }
    if (st == 0) st = o_setup();
    if (st == 0) st = key_open();
    // Returns db_status and not st, so a status set by a step that itself returned 0 still reaches
    // the caller.
    if (st == 0) return db_status;

    // Failure: put the task back as it was before the call.
    int saved = st;
    // The status was saved first so that nothing the clean-up calls report can replace the reason
    // for the failure.
    taf_close();
    // A first open had nothing before it, so a full close restores the empty state. An incremental
    // open must keep the earlier databases and removes only what lies behind the old totals.
    if (first) {
        close_everything();
    } else {
        roll_back_added(snap, tables_complete);
        g.lk.req_size = snap.req_size;
        g.lk.free_size = snap.free_size;
        g.db_open = snap.db_open;
    }
    return db_status = saved;
}

}  // namespace

// ---- Open -----------------------------------------------------------------------------------------

int dupid_check() {
    // Returns 1 if another task with databases open runs under the same user id. The calling task
    // is recognised by its v pointer and skipped, and tasks with nothing open do not count.
    // Orgtask is tested apart from the task table.
    std::string mine = effective_userid(db_global);
    auto clash = [&](const TASK* t) {
        if (t == nullptr || t->v == nullptr || t->v == Tarvotask.v) return false;
        const ENGINE_STATE* b = task_block(t);
        return b != nullptr && b->db_open != 0 && mine == b->dbuserid;
    };
    if (clash(&Orgtask)) return 1;
    for (int i = 0; i < task_count; ++i)
        if (clash(Db_task_table[i])) return 1;
    return 0;
}

int initdbt(const char* dbnames) {
    // Splits the list at semicolons, one entry per part: "data/a;b" gives name a with path
    // "data/", then name b with an empty path. The count is semicolons plus one, so an empty list
    // still makes one entry with an empty name.
    ENGINE_STATE& g = db_global;
    if (dbnames == nullptr) dbnames = "";
    int count = 1;
    for (const char* p = dbnames; *p; ++p)
        if (*p == ';') ++count;
    int total = g.no_of_dbs + count;
    if (total > 32767) return db_status = DBE_NAMELEN;
    if (alloc_table(&g.db_table, sizeof(DB_ENTRY) * total, sizeof(DB_ENTRY) * g.no_of_dbs) != 0)
        return db_status;
    if (alloc_table(&g.rn_table, sizeof(RN_ENTRY) * total, sizeof(RN_ENTRY) * g.no_of_dbs) != 0)
        return db_status;
    // alloc_table moves a table to fresh memory each time, so pointers into the old blocks are
    // dead and must be derived again. With curr_db at -1 they become null.
    g.curr_db_table = g.curr_db >= 0 && g.curr_db < g.no_of_dbs ? &g.db_table[g.curr_db] : nullptr;
    g.curr_rn_table = g.curr_db >= 0 && g.curr_db < g.no_of_dbs ? &g.rn_table[g.curr_db] : nullptr;
    const char* start = dbnames;
    for (int i = 0; i < count; ++i) {
        const char* semi = std::strchr(start, ';');
        std::size_t len =
            semi != nullptr ? static_cast<std::size_t>(semi - start) : std::strlen(start);
        if (len > 1024) return db_status = DBE_NAMELEN;
        std::string name(start, len);
        // The last slash splits path from name; a colon is tried only when there is no slash.
        // "c:db" gives "c:" and "db", while "c:x/db" gives "c:x/" and "db".
        std::size_t cut_at = name.rfind('/');
        if (cut_at == std::string::npos) cut_at = name.rfind(':');
        std::string dir = cut_at == std::string::npos ? std::string() : name.substr(0, cut_at + 1);
        std::string base = cut_at == std::string::npos ? name : name.substr(cut_at + 1);
        // Both lengths are tested before the strcpy calls below, which check nothing themselves.
        // The name must be shorter than DBNMLEN to leave room for its terminator.
        if (base.size() >= DBNMLEN) return dberr_code(DBE_NAMELEN, 95, "%s", base.c_str());
        if (dir.size() >= 1010) return dberr_code(DBE_NAMELEN, 96, "");
        DB_ENTRY& db = g.db_table[g.no_of_dbs];
        std::memset(&db, 0, sizeof db);
        std::strcpy(db.db_name, base.c_str());
        std::strcpy(db.db_path, dir.c_str());
        g.rn_table[g.no_of_dbs] = RN_ENTRY{-1, NULL_DBA};
        // Raised entry by entry, so if a later part of the list is refused, the count covers just
        // the entries already filled and the caller's clean-up can work with it.
        ++g.no_of_dbs;
        start = semi != nullptr ? semi + 1 : start + len;
    }
    return 0;
}

// Guarantees: on success the new files are registered with the lock manager
// and the recovery the reply asked for has run; on failure a login made here
// is undone.
int initses() {
    ENGINE_STATE& g = db_global;
    lock_task_state& lk = g.lk;
    // Tells a login made by this call from one that an earlier open made. An incremental open that
    // fails must not log out the databases already in use.
    bool login_made = false;
    auto fail = [&](int st) {
        if (login_made) {
            // The logout has to happen here: termses returns at once while logged_in is 0, so the
            // later clean-up would leave this login standing.
            lmc_logout(lk.lm_user);
            lk.logged_in = 0;
        }
        return db_status = st;
    };
    if (!lk.logged_in) {
        if (int st = lmc_login(g.lockmgrn, g.dbuserid, &lk.lm_user); st != 0)
            return dberr_code(st, 504, "");
        login_made = true;
        g.db_timeout = 10;
    }
    // Counts the files behind old_size_ft. lm_relogin sets that total to 0 for its call, which
    // makes every file of the task count as new.
    int nnew = g.size_ft - old_size_ft;
    std::vector<unsigned char> req;
    try {
        // Sized for all files though only the new ones are filled in; the rest stays zero. With 5
        // files of which 2 are new, the request is 16 * 5 + 8 = 88 bytes with a count of 2.
        req.assign(16 * static_cast<std::size_t>(g.size_ft) + 8, 0);
    } catch (...) {
        return fail(dberr_code(DBE_NOMEMORY, 99, ""));
    }
    auto put16 = [&](std::size_t off, std::int16_t v) {
        std::memcpy(req.data() + off, &v, sizeof v);
    };
    put16(LM_PKT_COUNT, static_cast<std::int16_t>(nnew));
    put16(LM_OPEN_MODE, static_cast<std::int16_t>(g.db_mode));
    for (int i = 0; i < nnew; ++i) {
        struct stat sb;
        const FILE_ENTRY& ft = g.file_table[old_size_ft + i];
        if (::stat(ft.ft_name, &sb) != 0)
            return fail(dberr_code(DBE_NOFILE, 100, "%s", ft.ft_name));
        // A file is identified by inode and device instead of by name, so two paths to one file
        // give the same pair. Each entry takes 16 bytes: 8 of inode, 4 of device and 4 left zero.
        std::int64_t ino = static_cast<std::int64_t>(sb.st_ino);
        std::int32_t dev = static_cast<std::int32_t>(sb.st_dev);
        std::memcpy(req.data() + LM_OPEN_FILES + 16 * i, &ino, sizeof ino);
        std::memcpy(req.data() + LM_OPEN_FILES + 16 * i + 8, &dev, sizeof dev);
    }
    std::size_t reply_size = 1032 + 2 * static_cast<std::size_t>(g.size_ft);
    unsigned char* reply = lock_reply_buffer(lm_lock_reply_size(g.size_ft));
    if (reply == nullptr) return fail(dberr_code(DBE_NOMEMORY, 99, ""));
    std::int16_t status = 0;
    // While the answer is LM_RECOVER, the reply names the log of a dead user. That log is
    // recovered, the manager is told, and the same request goes out again; two such answers in a
    // row mean at least three requests.
    for (;;) {
        if (int st = lmc_dbopen(lk.lm_user, req.data(), req.size(), reply, reply_size); st != 0)
            return fail(dberr_code(st, 505, ""));
        std::memcpy(&status, reply + LM_REPLY_STATUS, sizeof status);
        if (status != LM_RECOVER) break;
        char log_name[PATHLEN];
        // One byte less than the buffer is copied and the terminator set by hand, so the name ends
        // even if the reply's path field is full.
        std::memcpy(log_name, reply + LM_OREPLY_PATH, sizeof log_name - 1);
        log_name[sizeof log_name - 1] = '\0';
        if (int st = recover_dead_user(log_name); st != 0) return fail(st);
        if (int st = lmc_recovered(lk.lm_user); st != 0) return fail(dberr_code(st, 506, ""));
    }
    if (status != 0) return fail(DBS_UNAVAIL);
    // Read after a reply with status 0. Any action other than the two tested below means no
    // recovery is needed, and st stays 0.
    std::int16_t action = 0;
    std::memcpy(&action, reply + LM_OREPLY_ACTION, sizeof action);
    int st = 0;
    if (action == LM_ACTION_ROLL_FORWARD)
        st = roll_forward_check();
    else if (action == LM_ACTION_TAF_CHECK)
        st = recovery_check();
    if (st != 0) return fail(st);
    for (int i = 0; i < nnew; ++i) {
        std::int16_t id = 0;
        // The ids come back in the order of the request, two bytes each, so reply entry i belongs
        // to file old_size_ft + i.
        std::memcpy(&id, reply + LM_OREPLY_SLOTS + 2 * i, sizeof id);
        // One file named twice in this very open is caught as well: two
        // entries of one file would hand out its slots twice.
        for (int f = 0; f < old_size_ft + i; ++f)
            if (lk.lm_file[f] == id)
                return fail(
                    dberr_code(DBE_NOTCLOSED, 101, "%s", g.file_table[old_size_ft + i].ft_name));
        lk.lm_file[old_size_ft + i] = id;
    }
    // Set at the end, once the files are registered and recovery has succeeded; termses relies on
    // it to know that there is something to close.
    lk.logged_in = 1;
    return 0;
}

int lm_relogin() {
    ENGINE_STATE& g = db_global;
    lock_task_state& lk = g.lk;
    // The relogging flag stops a second entry from the lock-manager calls made during the new
    // login itself. A task that is not open in shared mode just gets the status.
    if (lk.relogging || g.db_open != 1) return db_status = DBE_LMSYNC;
    lk.relogging = 1;
    lk.lost = 1;
    // Copied now because the abort below ends the transaction, while the message at the end still
    // has to name it.
    const std::string tid = g.db_trans_id;
    forget_locks();
    if (!tid.empty()) {
        // Nothing of it is durable yet (lmc_trcommit of the commit point
        // is the latest lock-manager call that can fail this way): it is
        // dropped without an ABORT entry, which a checkpoint made meanwhile
        // on the new tables could have parted from its START.
        trcommit = 0;
        g.tx.tjf_tid = 0;
        g.tx.tjf_pending = 0;
        g.tx.tjf_fill = 0;
        dt_trabort(nullptr);
    }
    // Pages read under the old locks, and the write numbers they were
    // checked by, mean nothing to the new tables.
    dio_clear();
    for (int f = 0; g.file_ts != nullptr && f < g.size_fts; ++f) g.file_ts[f] = 0;
    shm_close_lockmgr(&lk.lm_handle);
    // Makes initses log in again instead of reusing the login to the old tables.
    lk.logged_in = 0;
    // A new login sets the timeout to 10, so the task's own value is kept here and put back
    // afterwards. If lmc_settime fails, 10 stays in force.
    const int timeout = g.db_timeout;
    const int saved_old = old_size_ft;
    // With 0 here initses registers all files, not just added ones, and its search for duplicate
    // ids looks only at ids already handed out by the new tables, not at stale ones. The old total
    // is put back whatever the result.
    old_size_ft = 0;
    int st = initses();
    old_size_ft = saved_old;
    lk.relogging = 0;
    // On this path lost stays 1, which records that the task still has no valid login.
    if (st != 0) return db_status = st;
    lk.lost = 0;
    if (timeout != g.db_timeout && lmc_settime(lk.lm_user, timeout) == 0) g.db_timeout = timeout;
    if (tid.empty())
        return dberr_code(
            DBE_LMSYNC, 713,
            "the lock tables were set up anew: their locks are gone, logged in again");
    return dberr_code(DBE_LMSYNC, 713,
                      "the lock tables were set up anew: transaction %s aborted, logged in again",
                      tid.c_str());
}

int recovery_check() {
    ENGINE_STATE& g = db_global;
    // The access is held only while the log names and the state are copied; the replays below work
    // from the copy after it is released.
    if (int st = taf_access(0); st != 0) return st;
    std::vector<std::string> logs;
    // Entries are fixed fields of TAF_NAME bytes and may fill them without a terminator, hence
    // strnlen. Empty entries are free slots and are passed over.
    for (const auto& e : taf_files)
        if (e[0] != '\0') logs.emplace_back(e, strnlen(e, TAF_NAME));
    int state = g.tx.taf_state;
    if (int st = taf_release(); st != 0) return st;
    for (const std::string& log : logs) {
        // Tested inside the loop, so the journal state alone does not refuse an open without a
        // lock manager; at least one log must be listed as well.
        if (!g.db_lockmgr && state == TAF_STATE_JOURNAL)
            return dberr_code(DBE_NOLOCKMGR, 98, "Roll forward recovery needed may be needed");
        if (int st = dt_recover(log.c_str(), nullptr); st != 0) {
            // A damaged overflow file was refused: the check is given back
            // for the next opener.
            if (g.db_lockmgr)
                if (int fst = lmc_recovery_failed(g.lk.lm_user); fst != 0) dberr_code(fst, 503, "");
            return db_status = st;
        }
    }
    // Reported once after the last log, and also when no log was listed, so that the manager
    // learns that the check it asked for is finished.
    if (g.db_lockmgr)
        if (int st = lmc_recovered(g.lk.lm_user); st != 0) return dberr_code(st, 501, "");
    return 0;
}

int roll_forward_check() {
    ENGINE_STATE& g = db_global;
    // The journal is rolled forward first. The listed logs are then handed to taf_del and not
    // replayed as recovery_check does, and none is removed if the roll forward failed.
    int st = tjf_roll_forward(1);
    std::vector<std::string> logs;
    if (st == 0) st = taf_access(0);
    if (st == 0) {
        for (const auto& e : taf_files)
            if (e[0] != '\0') logs.emplace_back(e, strnlen(e, TAF_NAME));
        st = taf_release();
    }
    for (std::size_t i = 0; st == 0 && i < logs.size(); ++i) st = taf_del(logs[i].c_str());
    if (st == 0) {
        st = lmc_recovered(g.lk.lm_user);
        if (st != 0) st = dberr_code(st, 502, "");
    }
    // Covers a failure of any step above, including the report of success itself. A failure of
    // this second report is raised but does not replace st, which is what the caller gets.
    if (st != 0 && g.db_lockmgr) {
        if (int fst = lmc_recovery_failed(g.lk.lm_user); fst != 0) dberr_code(fst, 503, "");
        db_status = st;
    }
    return st;
}

int recover_dead_user(const char* log_name) {
    int st = taf_access(0);
    if (st == 0) {
        bool listed = false;
        // The log must be listed before its replay starts: recovery_check works from this list, so
        // a replay cut short here can be found by a later one. The comparison stops at TAF_NAME
        // bytes, as an entry may lack a terminator.
        for (const auto& e : taf_files)
            if (std::strncmp(e, log_name, TAF_NAME) == 0) listed = true;
        st = listed ? taf_release() : taf_add(log_name);
    }
    if (st != 0) {
        dbout_code(548, 0, "*** db_TARVO auto-recovery of '%s' failed, exiting", log_name);
        // abort need not write out buffered output, so both streams are flushed first; otherwise
        // the message could be lost with the process.
        std::fflush(stdout);
        std::fflush(stderr);
        std::abort();
    }
    // A refused replay (a damaged overflow file) comes back as a status;
    // any other failure has ended the process.
    if (int rst = dt_recover(log_name, nullptr); rst != 0) {
        // A failed report is raised on its own, but the status of the refused replay is what goes
        // back to initses, which then undoes its login.
        if (int fst = lmc_recovery_failed(db_global.lk.lm_user); fst != 0)
            dberr_code(fst, 503, "");
        return db_status = rst;
    }
    return 0;
}

int dt_open(const char* dbnames, const char* mode, TASK* task) {
    DB_ENTER(NO_DB, task);
    return dopen(dbnames, mode, false);
}

int dt_iopen(const char* dbnames, TASK* task) {
    DB_ENTER(NO_DB, task);
    // The null mode has no effect: dopen reads the mode only for a first open, and an incremental
    // one is refused when nothing is open. The added databases share the mode already in force.
    return dopen(dbnames, nullptr, true);
}

// ---- Close ----------------------------------------------------------------------------------------

int dt_close(TASK* task) {
    DB_ENTER(NO_DB, task);
    // Closing with nothing open is not reported as an error here and leaves the task as it is.
    if (db_global.no_of_dbs == 0) return db_status;
    if (db_enter(CURR_DB, nullptr) != 0) return db_status;
    first_failure keep;
    keep(abort_or_flush());
    keep(close_everything());
    // A failure while writing back is not lost behind the reset block.
    return db_status = keep.st;
}

int dt_iclose(TASK* task, int dbn) {
    DB_ENTER(dbn, task);
    ENGINE_STATE& g = db_global;
    first_failure keep;
    // Ends the task's whole transaction, not just the part that touches the database being closed.
    keep(abort_or_flush());
    keep(dio_clear());
    // Taken only if another database stays open. Closing the last one, or passing a negative
    // number, falls through to the full close below.
    if (g.no_of_dbs > 1 && dbn >= 0) {
        // The closed database's files and all later ones change their
        // numbers: a page kept for a static or read-locked file would
        // otherwise be found under the number of another file.
        keep(dio_clear_all());
        // A reference into db_table, good only until termfree moves the later entries down over
        // it; after that it would describe another database.
        const DB_ENTRY& db = g.db_table[dbn];
        for (int f = db.ft_offset; f < db.ft_offset + db.Size_ft; ++f) keep(dio_close(f));
        // The overflow entry sits behind the last file and moves when the file table shrinks, so
        // the overflow file is closed here and described again by o_setup at the end.
        keep(o_close());
        keep(tjf_close());
        keep(free_dblocks(dbn));
        o_free(dbn);
        keep(key_close(dbn));
        dio_iclose(dbn);
        // Needs ft_offset and Size_ft of the closing database, so it has to run before termfree
        // removes that entry.
        keep(termses(dbn));
        keep(termfree(dbn));
        keep(sk_free());
        // The closed database was the current one (the frame selected it).
        if (g.dflt_db > dbn)
            --g.dflt_db;
        else if (g.dflt_db == dbn)
            g.dflt_db = 0;
        // Database 0 becomes current whichever one was closed. The default follows the renumbering
        // above: after closing 1, a default of 2 becomes 1, a default of 1 becomes 0, and 0 stays.
        g.curr_db = 0;
        g.curr_db_table = &g.db_table[0];
        g.curr_rn_table = &g.rn_table[0];
        g.curr_rec = g.curr_db_table->curr_dbt_rec;
        if (g.file_table != nullptr) keep(o_setup());
        return db_status = keep.st;
    }
    keep(close_everything());
    return db_status = keep.st;
}

int dt_closeall(TASK* task) {
    DB_ENTER(NO_DB, task);
    // Closes the files alone. The tables, the login and no_of_dbs stay as they are, so this is not
    // a replacement for dt_close.
    first_failure keep;
    keep(close_all_files());
    keep(taf_close());
    return db_status = keep.st;
}

int termses(int dbn) {
    ENGINE_STATE& g = db_global;
    lock_task_state& lk = g.lk;
    if (!lk.logged_in) return 0;
    // A negative dbn covers all files; otherwise the range is that of one database. The overflow
    // entry behind the last file is not registered and so not counted.
    int first = 0, n = g.size_ft;
    if (dbn >= 0) {
        first = g.db_table[dbn].ft_offset;
        n = g.db_table[dbn].Size_ft;
    }
    std::vector<unsigned char> req;
    try {
        // Six bytes of header and two per file: 3 files make a request of 12 bytes.
        req.assign(2 * static_cast<std::size_t>(n) + 6, 0);
    } catch (...) {
        return dberr_code(DBE_NOMEMORY, 106, "");
    }
    auto count = static_cast<std::int16_t>(n);
    std::memcpy(req.data() + LM_PKT_COUNT, &count, sizeof count);
    for (int i = 0; i < n; ++i)
        std::memcpy(req.data() + LM_PKT_ENTRIES + 2 * i, &lk.lm_file[first + i],
                    sizeof(std::int16_t));
    int result = 0;
    // Files of tables that are gone need no closing.
    if (!lmc_login_lost()) {
        int st = lmc_dbclose(lk.lm_user, req.data(), req.size());
        // DBE_LMSYNC means that the lock tables went away during the call, and the registrations
        // with them, so nothing is left to close and it does not count as a failure.
        if (st != 0 && st != DBE_LMSYNC) result = dberr_code(st, 507, "");
    }
    // Only a full close logs out, and it does so even if the close request failed. After closing
    // one database the others still need the login.
    if (dbn < 0) {
        lmc_logout(lk.lm_user);
        lk.logged_in = 0;
        lk.lost = 0;
    }
    return result;
}

// Guarantees: the tables hold nothing of the database (or nothing at all for
// -1), and every later entry's cross-references are renumbered to match.
int termfree(int dbn) {
    ENGINE_STATE& g = db_global;
    if (dbn < 0) {
        free_all_tables();
        return 0;
    }
    if (g.db_table == nullptr || g.file_table == nullptr || g.record_table == nullptr)
        return dberr_code(DBE_INVPTR, 154, "");
    if (dbn >= g.no_of_dbs) return dberr_code(DBE_SYSERR, 155, "");
    // A copy and not a reference: the cut of db_table below overwrites this entry, while its
    // offsets and sizes are needed until the end.
    const DB_ENTRY db = g.db_table[dbn];
    // Key numbers run on across databases, so the key fields of this one are counted to know how
    // far later key numbers must drop.
    int nkeys = 0;
    for (int i = db.fd_offset; i < db.fd_offset + db.Size_fd; ++i)
        if (g.field_table[i].fd_key != NOKEY) ++nkeys;
    // Every range is checked before the first change, so an inconsistent entry is reported with
    // the tables still whole.
    if (db.ft_offset + db.Size_ft > g.size_ft || db.rt_offset + db.Size_rt > g.size_rt ||
        db.fd_offset + db.Size_fd > g.size_fd || db.st_offset + db.Size_st > g.size_st ||
        db.mt_offset + db.Size_mt > g.size_mt || db.srt_offset + db.Size_srt > g.size_srt ||
        db.kt_offset + db.Size_kt > g.size_kt)
        return dberr_code(DBE_SYSERR, 155, "");

    lock_tables_free(dbn);

    // Entries of later databases lose this database's counts.
    for (int i = db.rt_offset + db.Size_rt; i < g.size_rt; ++i) {
        RECORD_ENTRY& r = g.record_table[i];
        // The references are corrected while the entries are still at their old indexes, before
        // any cut. If the closed database had 2 files, a later record in file 5 now belongs to
        // file 3.
        r.rt_file = static_cast<std::int16_t>(r.rt_file - db.Size_ft);
        r.rt_fields = static_cast<std::int16_t>(r.rt_fields - db.Size_fd);
    }
    for (int i = db.fd_offset + db.Size_fd; i < g.size_fd; ++i) {
        FIELD_ENTRY& f = g.field_table[i];
        f.fd_rec = static_cast<std::int16_t>(f.fd_rec - db.Size_rt);
        // Fields that are not keys have no key number or key file to correct. fd_ptr is lowered
        // for compound keys alone, where it points into the key table by index.
        if (f.fd_key != NOKEY) {
            f.fd_keyno = static_cast<std::int16_t>(f.fd_keyno - nkeys);
            f.fd_keyfile = static_cast<std::int16_t>(f.fd_keyfile - db.Size_ft);
            if (f.fd_type == COMKEY) f.fd_ptr = static_cast<std::int16_t>(f.fd_ptr - db.Size_kt);
        }
    }
    for (int i = db.st_offset + db.Size_st; i < g.size_st; ++i) {
        SET_ENTRY& s = g.set_table[i];
        s.st_own_rt = static_cast<std::int16_t>(s.st_own_rt - db.Size_rt);
        s.st_members = static_cast<std::int16_t>(s.st_members - db.Size_mt);
    }
    for (int i = db.mt_offset + db.Size_mt; i < g.size_mt; ++i) {
        MEMBER_ENTRY& m = g.member_table[i];
        m.mt_record = static_cast<std::int16_t>(m.mt_record - db.Size_rt);
        m.mt_sort_fld = static_cast<std::int16_t>(m.mt_sort_fld - db.Size_srt);
    }
    for (int i = db.srt_offset + db.Size_srt; i < g.size_srt; ++i) {
        SORT_ENTRY& s = g.sort_table[i];
        s.se_fld = static_cast<std::int16_t>(s.se_fld - db.Size_fd);
        s.se_set = static_cast<std::int16_t>(s.se_set - db.Size_st);
    }
    for (int i = db.kt_offset + db.Size_kt; i < g.size_kt; ++i) {
        KEY_ENTRY& k = g.key_table[i];
        k.kt_key = static_cast<std::int16_t>(k.kt_key - db.Size_fd);
        k.kt_field = static_cast<std::int16_t>(k.kt_field - db.Size_fd);
    }
    for (int i = dbn + 1; i < g.no_of_dbs; ++i) {
        DB_ENTRY& d = g.db_table[i];
        // With 2 files removed, a later database whose files began at 5 now begins at 3.
        // key_offset drops by the counted keys, not by Size_kt, which counts key table entries.
        d.ft_offset = static_cast<std::int16_t>(d.ft_offset - db.Size_ft);
        d.rt_offset = static_cast<std::int16_t>(d.rt_offset - db.Size_rt);
        d.fd_offset = static_cast<std::int16_t>(d.fd_offset - db.Size_fd);
        d.st_offset = static_cast<std::int16_t>(d.st_offset - db.Size_st);
        d.mt_offset = static_cast<std::int16_t>(d.mt_offset - db.Size_mt);
        d.srt_offset = static_cast<std::int16_t>(d.srt_offset - db.Size_srt);
        d.kt_offset = static_cast<std::int16_t>(d.kt_offset - db.Size_kt);
        d.key_offset = static_cast<std::int16_t>(d.key_offset - nkeys);
    }
    // Descriptors of its files are free; those of later files renumbered.
    for (int i = 0; g.desc_table != nullptr && i <= g.desc_high; ++i) {
        // With files 3 and 4 closing, a descriptor for file 6 is changed to 4, one for file 4 is
        // marked free, and one for file 1 stays.
        DESC_ENTRY& e = g.desc_table[i];
        if (e.file >= db.ft_offset + db.Size_ft)
            e.file -= db.Size_ft;
        else if (e.file >= db.ft_offset)
            e = DESC_ENTRY{-1, 0};
    }
    // The tables themselves; the file table keeps its overflow entry behind.
    cut(g.file_table, g.size_ft + 1, db.ft_offset, db.Size_ft);
    cut(g.record_table, g.size_rt, db.rt_offset, db.Size_rt);
    cut(g.field_table, g.size_fd, db.fd_offset, db.Size_fd);
    cut(g.set_table, g.size_st, db.st_offset, db.Size_st);
    cut(g.member_table, g.size_mt, db.mt_offset, db.Size_mt);
    cut(g.sort_table, g.size_srt, db.srt_offset, db.Size_srt);
    cut(g.key_table, g.size_kt, db.kt_offset, db.Size_kt);
    // These five tables run parallel to the set table, one entry per set, so they are cut with its
    // offset and total to stay in step.
    cut(g.curr_own, g.size_st, db.st_offset, db.Size_st);
    cut(g.curr_mem, g.size_st, db.st_offset, db.Size_st);
    cut(g.co_time, g.size_st, db.st_offset, db.Size_st);
    cut(g.cm_time, g.size_st, db.st_offset, db.Size_st);
    cut(g.cs_time, g.size_st, db.st_offset, db.Size_st);
    // This table can be shorter than the file table. It is cut only when it covers all files of
    // the closing database.
    if (g.pgzero != nullptr && db.ft_offset + db.Size_ft <= g.pgzero_size) {
        cut(g.pgzero, g.pgzero_size, db.ft_offset, db.Size_ft);
        g.pgzero_size -= db.Size_ft;
    }
    cut(g.db_table, g.no_of_dbs, dbn, 1);
    cut(g.rn_table, g.no_of_dbs, dbn, 1);
    // Lowered after the cuts, which need the old totals to know how many entries lie behind the
    // gap.
    g.size_ft = static_cast<std::int16_t>(g.size_ft - db.Size_ft);
    g.size_rt = static_cast<std::int16_t>(g.size_rt - db.Size_rt);
    g.size_fd = static_cast<std::int16_t>(g.size_fd - db.Size_fd);
    g.size_st = static_cast<std::int16_t>(g.size_st - db.Size_st);
    g.size_mt = static_cast<std::int16_t>(g.size_mt - db.Size_mt);
    g.size_srt = static_cast<std::int16_t>(g.size_srt - db.Size_srt);
    g.size_kt = static_cast<std::int16_t>(g.size_kt - db.Size_kt);
    g.key_total = static_cast<std::int16_t>(g.key_total - nkeys);
    --g.no_of_dbs;
    // The flags and the page size describe all open databases together, so they cannot be
    // corrected by subtraction and are worked out again from what remains. Closing the one with
    // 4096-byte pages beside one with 1024 brings page_size down to 1024.
    g.db_tsrecs = g.db_tssets = 0;
    for (int i = 0; i < g.size_rt; ++i)
        if (g.record_table[i].rt_flags & RT_TIMESTAMP) g.db_tsrecs = 1;
    for (int i = 0; i < g.size_st; ++i)
        if (g.set_table[i].st_flags & ST_TIMESTAMP) g.db_tssets = 1;
    g.page_size = 0;
    for (int i = 0; i < g.no_of_dbs; ++i)
        if (g.db_table[i].Page_size > g.page_size) g.page_size = g.db_table[i].Page_size;
    return 0;
}

int alloc_table(void** table, std::size_t new_size, std::size_t old_size) {
    // At least one byte is asked for, so a null result means failure and not an empty table. On
    // failure the old table and the caller's pointer stay as they were.
    void* fresh = std::calloc(new_size == 0 ? 1 : new_size, 1);
    if (fresh == nullptr) return dberr_code(DBE_NOMEMORY, 153, "");
    if (*table != nullptr) {
        // The smaller size is copied, so shrinking works too. Growing from 40 to 60 bytes copies
        // 40 and leaves the last 20 zero from calloc. The old block is freed next, so pointers
        // into it must be derived again by the caller.
        std::memcpy(fresh, *table, old_size < new_size ? old_size : new_size);
        std::free(*table);
    }
    *table = fresh;
    return 0;
}

int free_table(void** table, int first, int last, int total, std::size_t size) {
    // A range wholly outside the table removes nothing and succeeds, even if the table is null.
    // One that lies partly outside is refused as an error further down.
    if (first >= total || last < 0) return 0;
    if (*table == nullptr) return dberr_code(DBE_INVPTR, 154, "");
    if (first < 0 || last >= total || first > last) return dberr_code(DBE_SYSERR, 155, "");
    auto* base = static_cast<unsigned char*>(*table);
    // With total 10, first 3 and last 4, the five entries 5 to 9 move down to 3. The block is not
    // made smaller, and the caller must lower its own total by 2.
    std::memmove(base + size * first, base + size * (last + 1),
                 size * static_cast<std::size_t>(total - last - 1));
    // Once no entry remains the block is freed and the pointer cleared, so an empty table is a
    // null one.
    if (total - (last - first + 1) == 0) {
        std::free(*table);
        *table = nullptr;
    }
    return 0;
}
