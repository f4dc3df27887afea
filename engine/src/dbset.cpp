// Settings of a task, the environment read at the first open, the rules that
// turn database and file names into paths, and the country table.

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "dbcall.h"
#include "dbint.h"
#include "dio.h"
#include "engine/engine.h"
#include "engine/trans.h"

namespace {

// Guard for the setters whose values must not change under an open database. Either sign is
// enough: an open mode in db_open or a non-zero database count.
bool db_is_open() {
    return db_global.db_open != 0 || db_global.no_of_dbs > 0;
}

// 0 when every character of id is a letter, a digit or '_'; else the
// message number to report (high byte: hi, other: other).
int userid_fault(const char* id, int hi, int other) {
    // The bytes are read as unsigned because isalnum is undefined for negative values, which a
    // plain char of 0x80 or more can become. The first offending byte decides the message, and an
    // empty id passes because the loop body does not run.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(id); *p; ++p) {
        if (*p >= 0x80) return hi;
        if (!std::isalnum(*p) && *p != '_') return other;
    }
    return 0;
}

// Appends '/' to a non-empty directory that lacks one.
void add_slash(char* dir) {
    // Writes up to two bytes past the text's end, so the caller must have checked that the slash
    // still fits. An empty directory stays empty rather than turning into "/".
    std::size_t n = std::strlen(dir);
    if (n > 0 && dir[n - 1] != '/') {
        dir[n] = '/';
        dir[n + 1] = '\0';
    }
}

// Maps an unset variable to "", so callers can measure and copy the result without a null test and
// treat unset and empty alike.
const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// Sorting 'a' as 'A' is what makes case vanish in comparisons; with upper false each letter sorts
// as itself again. Either way sort_as1 of a to z is overwritten, including a value an earlier
// mapchar put there. The table must already exist.
int ctbl_set_case(bool upper) {
    for (int c = 'a'; c <= 'z'; ++c)
        db_global.ctbl[c].sort_as1 = static_cast<unsigned char>(upper ? std::toupper(c) : c);
    return 0;
}

// Shared by dt_on_opt and the "ignorecase" line in ctb_init. The option bits are stored last, so a
// failed table allocation leaves dboptions as it was.
int on_opt(int bits) {
    if ((bits & DBO_IGNORECASE) != 0) {
        if (db_global.ctbl == nullptr && ctbl_alloc() != 0)
            return dberr_code(DBE_NOMEMORY, 392, "");
        ctbl_set_case(true);
    }
    if ((bits & DBO_TRACE) != 0) d_tron();
    db_global.dboptions |= bits;
    return 0;
}

// Sets one entry of the table, creating the table on first use. sort holds at most two characters:
// "AE" gives sort_as1 'A' and sort_as2 'E', while null or "" sets both to 0.
int mapchar(unsigned char in, unsigned char out, const char* sort, unsigned char subsort) {
    if (sort == nullptr) sort = "";
    if (std::strlen(sort) > 2) return dberr_code(DBE_CTBSORT, 391, "");
    if (db_global.ctbl == nullptr && ctbl_alloc() != 0) return dberr_code(DBE_NOMEMORY, 392, "");
    CNTRY_TBL& e = db_global.ctbl[in];
    e.out_chr = out;
    e.sort_as1 = static_cast<unsigned char>(sort[0]);
    // For an empty string sort[1] would lie past the terminator, hence the test on sort[0]. With
    // one character, sort[1] is the terminator and yields 0.
    e.sort_as2 = sort[0] != '\0' ? static_cast<unsigned char>(sort[1]) : 0;
    e.sub_sort = subsort;
    return 0;
}

}  // namespace

// ---- Setters --------------------------------------------------------------------------

int dt_dbdpath(const char* path, TASK* task) {
    DB_ENTER(NO_DB, task);
    if (db_is_open()) return dberr_code(DBE_DBOPEN, 163, "");
    if (path == nullptr) path = "";
    if (std::strlen(path) >= 1021) return dberr_code(DBE_NAMELEN, 164, "");
    std::strcpy(db_global.dbdpath, path);
    return db_status;
}

int dt_dbwdir(const char* dir, TASK* task) {
    DB_ENTER(NO_DB, task);
    if (db_is_open()) return dberr_code(DBE_DBOPEN, 165, "");
    if (dir == nullptr) dir = "";
    // One byte less than the buffer's text capacity, because add_slash may append a character:
    // 1023 characters plus '/' plus the terminator fill all 1025 bytes.
    if (std::strlen(dir) >= PATHLEN - 1) return dberr_code(DBE_NAMELEN, 166, "");
    std::strcpy(db_global.dbwdir, dir);
    add_slash(db_global.dbwdir);
    return db_status;
}

int dt_dblog(const char* name, TASK* task) {
    DB_ENTER(NO_DB, task);
    if (db_is_open()) return dberr_code(DBE_DBOPEN, 88, "");
    if (name == nullptr) name = "";
    // At most 1013 characters are accepted, which leaves 12 in the 1027-byte buffer besides the
    // terminator.
    if (std::strlen(name) >= 1014) return dberr_code(DBE_NAMELEN, 89, "");
    std::strcpy(db_global.dblog, name);
    return db_status;
}

int dt_dbuserid(const char* id, TASK* task) {
    DB_ENTER(NO_DB, task);
    // Null or "" clears the id, and initenv then takes it from DBUSERID or the default at the
    // first open.
    if (id == nullptr) id = "";
    if (int msg = userid_fault(id, 84, 83); msg != 0) return dberr_code(DBE_BADUSERID, msg, "");
    if (db_is_open()) return dberr_code(DBE_DBOPEN, 85, "");
    vpathcpy(db_global.dbuserid, id, USERIDLEN);
    return db_status;
}

int dt_checkid(const char* id, TASK* task) {
    DB_ENTER(NO_DB, task);
    if (id == nullptr) id = "";
    // Both message numbers are 1 since only zero or non-zero matters here: the status is set
    // directly and no message goes through dberr_code.
    if (userid_fault(id, 1, 1) != 0) return db_status = DBE_BADUSERID;
    return db_status = dupid_check() != 0 ? DBS_DUPLICATE : 0;
}

int dt_ctbpath(const char* dir, TASK* task) {
    DB_ENTER(NO_DB, task);
    if (db_is_open()) return dberr_code(DBE_DBOPEN, 352, "");
    if (dir == nullptr) dir = "";
    std::size_t n = std::strlen(dir);
    // The '/' that is added must fit the buffer too.
    bool needs_slash = n > 0 && dir[n - 1] != '/' && dir[n - 1] != ':';
    if (n + (needs_slash ? 1 : 0) >= PATHLEN) return dberr_code(DBE_NAMELEN, 353, "");
    std::strcpy(db_global.ctbpath, dir);
    if (needs_slash) std::strcat(db_global.ctbpath, "/");
    return db_status;
}

int dt_setfiles(int limit, TASK* task) {
    DB_ENTER(NO_DB, task);
    // Open databases are closed rather than the call refused, unlike in the path setters. This
    // happens even when the limit is then ignored for lying outside 1 to 255.
    if (db_global.no_of_dbs > 0) dt_closeall(nullptr);
    if (limit >= 1 && limit <= 255) db_global.max_open_files = limit;
    return db_status = 0;
}

int dt_settafvars(int delay, int count, TASK* task) {
    DB_ENTER(NO_DB, task);
    db_global.taf_delay = delay;
    db_global.taf_retries = count;
    return db_status;
}

int d_setpages(int dbpgs, int ixpgs) {
    DB_ENTER(NO_DB, nullptr);
    // The sizes can change only while the page table does not exist yet.
    if (dbpg_table != nullptr) return dberr_code(DBE_SETPAGES, 6, "");
    // Small requests are raised to a floor instead of rejected: d_setpages(4, 1) gives 8 database
    // pages and 2 index pages.
    db_pgtab_sz = dbpgs < 8 ? 8 : dbpgs;
    ix_pgtab_sz = ixpgs < 2 ? 2 : ixpgs;
    return db_status;
}

int dt_on_opt(int bits, TASK* task) {
    DB_ENTER(NO_DB, task);
    return on_opt(bits);
}

int dt_off_opt(int bits, TASK* task) {
    DB_ENTER(NO_DB, task);
    if ((bits & DBO_TRACE) != 0) d_troff();
    // Without a table there are no folded letters to restore, so none is allocated just to switch
    // the option off.
    if ((bits & DBO_IGNORECASE) != 0 && db_global.ctbl != nullptr) ctbl_set_case(false);
    db_global.dboptions &= ~bits;
    return db_status;
}

int dt_mapchar(unsigned char inchar, unsigned char outchar, const char* sort_str,
               unsigned char subsort, TASK* task) {
    DB_ENTER(NO_DB, task);
    return mapchar(inchar, outchar, sort_str, subsort);
}

// ---- First open ------------------------------------------------------------------------

// Guarantees: every setting still empty is taken from the environment or
// its default; a value out of bounds fails the open and changes nothing
// further.
int initenv() {
    // A setter's value wins over the environment because each block acts only on an empty setting.
    // Values stored before a failing check stay in place.
    ENGINE_STATE& g = db_global;
    if (g.dbdpath[0] == '\0') {
        const char* v = env("DBDPATH");
        if (std::strlen(v) > 2045) return dberr_code(DBE_NAMELEN, 472, "");
        std::strcpy(g.dbdpath, v);
    }
    if (g.dbfpath[0] == '\0') {
        const char* v = env("DBFPATH");
        if (std::strlen(v) > 2048) return dberr_code(DBE_NAMELEN, 473, "");
        std::strcpy(g.dbfpath, v);
    }
    if (g.dbwdir[0] == '\0') {
        const char* v = env("DBWDIR");
        if (std::strlen(v) > 1023) return dberr_code(DBE_NAMELEN, 474, "");
        std::strcpy(g.dbwdir, v);
        add_slash(g.dbwdir);
    }
    if (g.ctbpath[0] == '\0') {
        std::string v = env("CTBPATH");
        if (!v.empty() && v.back() != '/' && v.back() != ':') v += '/';
        if (v.size() >= 1024) return dberr_code(DBE_NAMELEN, 475, "");
        std::strcpy(g.ctbpath, v.c_str());
    }
    if (g.dbuserid[0] == '\0') {
        const char* v = env("DBUSERID");
        // A lock manager needs an explicit user id, so the fallback name serves only when none is
        // in use.
        if (*v == '\0') {
            if (g.db_lockmgr) return dberr_code(DBE_USERID, 476, "");
            v = "tarvo";
        }
        vpathcpy(g.dbuserid, v, USERIDLEN);
    }
    // Runs on the stored id whatever its source, since a value from DBUSERID has not been checked
    // before this point.
    if (int msg = userid_fault(g.dbuserid, 478, 477); msg != 0)
        return dberr_code(DBE_BADUSERID, msg, "");
    if (g.dblog[0] == '\0') {
        // The name must leave room for what the overflow code adds to it,
        // exactly as dt_dblog demands.
        const char* v = env("DBLOG");
        if (std::strlen(v) >= 1014) return dberr_code(DBE_NAMELEN, 480, "");
        std::strcpy(g.dblog, v);
    }
    if (g.dbtaf[0] == '\0') {
        const char* v = env("DBTAF");
        std::size_t n = std::strlen(v);
        if (n > 0) {
            if (v[n - 1] != '/')
                return dberr_code(DBE_TAFERR, 481, "DBTAF must name a directory ending in '/': %s",
                                  v);
            // The three file names have equal length, so checking one covers them all: the
            // directory may have at most 1015 characters, as 1015 + 9 + terminator = 1025.
            if (n + std::strlen("tarvo.taf") >= PATHLEN) return dberr_code(DBE_NAMELEN, 483, "");
        }
        // With DBTAF unset the directory is empty and the three names are relative to the current
        // directory.
        std::snprintf(g.dbtaf, PATHLEN, "%starvo.taf", v);
        std::snprintf(g.dbtjf, PATHLEN, "%starvo.tjf", v);
        std::snprintf(g.dbtcf, PATHLEN, "%starvo.tcf", v);
    }
    if (g.lockmgrn[0] == '\0') {
        const char* v = env("LOCKMGR");
        if (std::strlen(v) > 1023) return dberr_code(DBE_NAMELEN, 479, "");
        std::strcpy(g.lockmgrn, *v != '\0' ? v : "lockmgr");
    }
    return 0;
}

// ---- Path rules ---------------------------------------------------------------------------

const char* get_element(const char* list, int n) {
    // The result lives in a static buffer that the next call overwrites. n counts from 0: for
    // "a;b/" element 0 is "a/", while 1 and anything higher give "b/". An empty list or an empty
    // element gives null.
    static char element[PATHLISTLEN + 1];
    if (list == nullptr || *list == '\0') return nullptr;
    const char* start = list;
    for (int i = 0; i < n; ++i) {
        const char* semi = std::strchr(start, ';');
        if (semi == nullptr) break;  // beyond the last: the last element
        start = semi + 1;
    }
    const char* end = std::strchr(start, ';');
    std::size_t len = end != nullptr ? static_cast<std::size_t>(end - start) : std::strlen(start);
    if (len == 0) return nullptr;
    std::memcpy(element, start, len);
    element[len] = '\0';
    if (element[len - 1] != '/') {
        element[len] = '/';
        element[len + 1] = '\0';
    }
    return element;
}

// Returns the directory part including its separator, in a static buffer reused by the next call:
// "db/sales" gives "db/", "c:sales" gives "c:", and a bare "sales" gives null. A ':' counts only
// when there is no '/'.
const char* remfile(const char* name) {
    static char dir[PATHLEN];
    const char* cut = std::strrchr(name, '/');
    if (cut == nullptr) cut = std::strrchr(name, ':');
    if (cut == nullptr) return nullptr;
    std::size_t len = static_cast<std::size_t>(cut - name) + 1;
    if (len >= sizeof dir) len = sizeof dir - 1;
    std::memcpy(dir, name, len);
    dir[len] = '\0';
    return dir;
}

void vpathcpy(char* dst, const char* src, std::size_t size) {
    // Keeps size - 1 below from wrapping round to a huge value.
    if (size == 0) return;
    std::size_t n = std::strlen(src);
    if (n > size - 1) n = size - 1;
    // memmove, so source and destination may overlap. Text that is too long is cut silently and
    // still terminated.
    std::memmove(dst, src, n);
    dst[n] = '\0';
}

namespace {
// The working directory in front of a path; -35 (unreported) when the result
// would not fit a path buffer.
int prefix_wdir(char* path) {
    // path must point to a buffer of PATHLEN bytes, as it grows in place.
    if (db_global.dbwdir[0] == '\0') return 0;
    std::size_t w = std::strlen(db_global.dbwdir), p = std::strlen(path);
    if (w + p > PATHLEN - 1) return DBE_NAMELEN;
    // The old text is shifted first, terminator included (p + 1), and the directory is then copied
    // into the gap. The ranges can overlap, which memcpy does not allow.
    std::memmove(path + w, path, p + 1);
    std::memcpy(path, db_global.dbwdir, w);
    return 0;
}
}  // namespace

// The reporting form of prefix_wdir. con_dbd and con_dbf use the silent one and pass the bare code
// to their caller.
int prefix_dbwdir(char* path) {
    int st = prefix_wdir(path);
    return st == 0 ? 0 : dberr_code(st, 350, "");
}

const char* strip_dbwdir(const char* path) {
    static char stripped[PATHLEN];
    std::size_t w = std::strlen(db_global.dbwdir);
    // The path must start with the working directory; a mismatch is treated as an internal error
    // and ends the process. With no working directory w is 0, the comparison succeeds and the
    // whole path is returned.
    if (std::strncmp(path, db_global.dbwdir, w) != 0) {
        dberr_code(DBE_SYSERR, 351, "%s", path);
        std::abort();
    }
    vpathcpy(stripped, path + w, sizeof stripped);
    return stripped;
}

// Builds the dictionary path from one path-list element. With working directory "/w/", elem "dict"
// and dbname "sales" give "/w/dict/sales.dbd". A dbname starting with '/' ignores elem.
int con_dbd(char* path_str, const char* dbname, const char* elem) {
    std::string result;
    if (dbname[0] == '/' || elem == nullptr || *elem == '\0') {
        result = dbname;
    } else {
        std::string e = elem;
        if (e.back() != '/') e += '/';
        if (e.size() > 1020) return DBE_NAMELEN;
        result = e + dbname;
        if (result.size() > 1020) return DBE_NAMELEN;
    }
    result += ".dbd";
    if (result.size() > PATHLEN - 1) return DBE_NAMELEN;
    std::strcpy(path_str, result.c_str());
    return prefix_wdir(path_str);
}

// Builds a data-file path, from the innermost part outwards: directory of dbname, then elem, then
// working directory. With "/w/" set, file "a.dat", database "sub/sales" and elem "data" give
// "/w/data/sub/a.dat".
int con_dbf(char* path_str, const char* dbfile, const char* dbname, const char* elem) {
    if (dbfile[0] == '/') {
        if (std::strlen(dbfile) > PATHLEN - 1) return DBE_NAMELEN;
        std::strcpy(path_str, dbfile);
        return 0;
    }
    std::string result = dbfile;
    if (const char* dir = remfile(dbname); dir != nullptr) {
        result = std::string(dir) + result;
        if (result.size() > PATHLEN - 1) return DBE_NAMELEN;
        // An absolute database directory already fixes the place, so elem and the working
        // directory are left out: "/x/sales" with "a.dat" gives "/x/a.dat".
        if (dir[0] == '/') {
            std::strcpy(path_str, result.c_str());
            return 0;
        }
    }
    if (elem != nullptr && *elem != '\0') {
        std::string e = elem;
        if (e.back() != '/' && e.back() != ';') e += '/';
        result = e + result;
        if (result.size() > PATHLEN - 1) return DBE_NAMELEN;
    }
    std::strcpy(path_str, result.c_str());
    return prefix_wdir(path_str);
}

// ---- Country table -------------------------------------------------------------------------

int ctbl_alloc() {
    // Repeated calls keep the existing table and its mappings. Failure is returned unreported;
    // on_opt and mapchar add the message.
    if (db_global.ctbl != nullptr) return 0;
    db_global.ctbl = static_cast<CNTRY_TBL*>(d_calloc(CTBNAME_LEN, sizeof(CNTRY_TBL)));
    return db_global.ctbl != nullptr ? 0 : DBE_NOMEMORY;
}

void ctbl_free() {
    d_free(&db_global.ctbl);
    // Cleared together with the table so that the flag does not outlive it.
    db_global.ctbl_activ = 0;
}

// Reads one line of at most 19 characters: a line ends at a line feed, a byte 0xFF, the end of the file or
// its 19th character; carriage returns are dropped.  Returns the length, or
// -1 at the end of the file with nothing read.
int bgets(char* buf, int size, int fd) {
    int limit = size - 1 < 19 ? size - 1 : 19;
    int n = 0;
    bool any = false;
    while (n < limit) {
        unsigned char c;
        // A read error ends the line just as the end of the file does.
        ssize_t r = ::read(fd, &c, 1);
        if (r != 1) break;
        any = true;
        if (c == '\n' || c == 0xFF) break;
        if (c == '\r') continue;
        buf[n++] = static_cast<char>(c);
    }
    buf[n] = '\0';
    return any ? n : -1;
}

// Loads the optional country table; a file that cannot be opened counts as none and returns 0.
// O_NOFOLLOW makes a symbolic link in the final position fail the open too.
int ctb_init() {
    std::string path = std::string(db_global.ctbpath) + "tarvo.ctb";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    int st = 0;
    char line[30];
    while (st == 0) {
        int n = bgets(line, sizeof line, fd);
        // A line of length 0 stops the loading as the end of the file does.
        if (n <= 0) break;
        if (std::strcmp(line, "ignorecase") == 0) {
            st = on_opt(DBO_IGNORECASE);
            continue;
        }
        char in = 0, out = 0, sort[3] = {0, 0, 0};
        short subsort = 0;
        // "a,b,3,AB" maps 'a' to output 'b', sub-sort 3 and sort string "AB". Subsort and sort
        // string may be missing and then stay 0 and empty. The width in %2s keeps the text within
        // sort's three bytes.
        int got = std::sscanf(line, "%c,%c,%hd,%2s", &in, &out, &subsort, sort);
        if (got < 2) continue;  // not a mapping line
        // The cast to unsigned char matters for bytes from 0x80 up, which would otherwise index
        // the table with a wrong value. The mask keeps the low byte of the sub-sort, so 259
        // becomes 3.
        st = mapchar(static_cast<unsigned char>(in), static_cast<unsigned char>(out), sort,
                     static_cast<unsigned char>(subsort & 0xFF));
    }
    ::close(fd);
    // The table is marked active only after an error-free load, and only if a table exists; a file
    // without usable lines creates none.
    if (st == 0 && db_global.ctbl != nullptr) db_global.ctbl_activ = 1;
    return st;
}
