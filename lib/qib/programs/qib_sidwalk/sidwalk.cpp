// qib_sidwalk (and, built with QIB_SIDDUMP, qib_siddump): lists the user
// and group identities recorded in one qib -- the owner and group of every
// object, the identities its policies and role maps name, and the storage's
// recorded owner -- with a use count each, into a dump file; a later run
// maps them to new identities from an administrator's mapping file and
// logs or makes the changes (sidwalk_apply.cpp).
//
// The run opens the qib in this process through the public entries, in the
// library's quiet ACL recovery mode.  The dump file is created at once,
// exclusively and never through a link, so that nothing can be planted at
// its name while the walk runs; when the run fails before the dump is
// written, the empty file it made is removed again.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "ks/clp.h"
#include "ks/credutl_name.h"
#include "ks/envutl.h"
#include "ks/hostutl_where.h"
#include "ks/imsg.h"
#include "ks/imsg_prompt.h"
#include "ks/ks_product.h"
#include "ks/pfm.h"
#include "ks/srvident.h"
#include "ks/strutl.h"
#include "qib/acc.h"
#include "qib/map_modes.h"
#include "qib/qib_ob.h"
#include "qib/qib_obj.h"
#include "qib/qib_tools.h"
#include "qib/policy.h"
#include "qib/qib_type.h"
#include "qib/qib_ver.h"
#include "qib/qibsvr.h"
#include "server_lock/server_lock.h"
#include "sidwalk.h"
#include "tbs/banner.h"
#include "tbs/rolemap.h"
#include "tbs/status.h"

#ifdef QIB_SIDDUMP
TBS_DEFINE_VERID(qib_siddump)
#define SIDWALK_PRINT_VERID qib_siddump_print_verid
#else
TBS_DEFINE_VERID(qib_sidwalk)
#define SIDWALK_PRINT_VERID qib_sidwalk_print_verid
#endif

// The libraries this program loads name these routines; the walker never
// sends a qib handle or cursor.
bool_t xdr_qib_qib_h_t(XDR*, void*) {
    // The return value matters only if the assert handler comes back: 0 is XDR's FALSE, so the
    // caller sees a failed conversion rather than a handle that was never filled in.
    pfm_assert_fail("\"Function not implemented: xdr_qib_qib_h_t\" == 0", "lib/qib/qib_sidwalk",
               __LINE__);
    return 0;
}
bool_t xdr_qib_cursor_h_t(XDR*, void*) {
    pfm_assert_fail("\"Function not implemented: xdr_qib_cursor_h_t\" == 0", "lib/qib/qib_sidwalk",
               __LINE__);
    return 0;
}

namespace {

// ---- Meta-types ---------------------------------------------------------------------------

// The walk's order: element types before file elements, file elements before
// their versions.
constexpr qib_mtype_t mtype_scan_order[SIDWALK_MTYPES + 1] = {
    0,  1,  2,  3,  4,  13, 5,  9,  6,  8,  12, 7,  10, 11, 14, 15, 16, 17, 18, 19, 20, 21, 22,
    23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 36, 37, 39, 35, 40, 41, 38, 42, 43, 44};

// Inverse of mtype_scan_order, by linear search. Slot 0 of the table is filler, so real positions
// run from 1 and -1 means the type has no place in the walk. Positions and type numbers differ:
// type 13 sits at position 5, type 5 at position 6, and type 35 at position 38.
int scan_position(qib_mtype_t m) {
    if (m == 0) return -1;
    for (int i = 1; i <= SIDWALK_MTYPES; ++i)
        if (mtype_scan_order[i] == m) return i;
    return -1;
}

// ---- Usage ----------------------------------------------------------------------------------

const char* const usage_lines[] = {
    "Usage: %s [ -v[erbose] ] [ -raw[_sid] ]",
    "                   { -p[rofile] profile-path",
    "                   | [ -s[idhistory] ] [ -u[nknown] ]",
    "                     [ -m[ap] mapfile-path ]",
    "                     [ -l[og] logfile-path ]",
    "\x01                     [ -e[xecute] ] [ -delete[_groups] ]",
    "\x01                   | -recover[_filesystem]",
    "                   } qib-tag dumpfile-path",
    "",
    " -verbose    Generate the verbose output",
    " -profile    Generate the ownership profile file",
    "             A comma-separated text file (CSV)",
    " -sidhistory Automatically generate SIDHistory mapping",
    "             Map sIDHistory attribute of an account to its objectSid",
    " -unknown    Automatically generate unknown SID mapping",
    "             Map unknown user or group SID to QIB owner or primary group SID",
    " -map        Path of the ownership mapping file",
    "             A comma-separated text file (CSV)",
    " -log        Path of the log file generated",
    "             A comma-separated text file (CSV)",
    " -raw_sid    Generate the dumpfile in the raw SID-string form",
    "\x01 -execute    Execute",
    "\x01 -delete_groups (only meaningful for an identity preserving replica)",
    "\x01             Purge mapped supplementary groups",
    "\x01 -recover_filesystem",
    "\x01             Recover the file-system protections",
    "",
    "Mapping file format:",
    "<Old-Name>,<Type>,<SID-String>,<New-Name>,<Type>,<SID-String>",
    " Old-Name: <Domain-Name>\\<Account-Name> | Account Unknown",
    " New-Name: <Domain-Name>\\<Account-Name> | IGNORE | DELETE",
    " Type: USER | GROUP | LOCALGROUPONDC | GLOBALGROUP | LOCALGROUP",
    "",
    "Dump file format:",
    "<Name>,<Type>,<SID-String>,<New-Name>,<Type>,<SID-String>,<Count>",
    " Name: <Domain-Name>\\<Account-Name> | Account Unknown",
    " New-Name: <Domain-Name>\\<Account-Name> | IGNORE",
    " Type: USER | GROUP",
    "",
    "Logfile format:",
    "<Meta-Type>,<dbid>,<Container>,<Old-SID>,<reserved>,<New-SID>,<reserved>",
    "",
    "Profile format:",
    "<Meta-Type>,<dbid>,<User-Name>,<User-SID>,<Group-Name>,<Group-SID>,\\",
    "  <Mode>,<Container>,[<Container>]",
};

// Joins the lines that apply to this build and prints them in one call, then exits with status 2.
// No cleanup happens here, so a caller that already holds resources has to release them first, as
// run does with closing::finish.
[[noreturn]] void usage() {
    std::string text;
    for (const char* line : usage_lines) {
        // Lines marked \x01 belong to the changing build only.
        if (line[0] == '\x01') {
            if (!SIDWALK_CAN_CHANGE) continue;
            ++line;
        }
        text += line;
        text += '\n';
    }
    // The joined text is itself the format string, with one argument behind it. The first usage
    // line holds the single %s; a literal percent sign in another line would have to be doubled.
    std::fprintf(stderr, text.c_str(), SIDWALK_PROG);
    std::exit(2);
}

[[noreturn]] void usage_error(const char* text) {
    // The text travels as an argument of "%s", so a percent sign in it is printed and not read as
    // a conversion.
    imsg_print(IMSG_ERROR, "%s", -1, text);
    usage();
}

// ---- Options ----------------------------------------------------------------------------------

enum opt {
    // Values start at 1 because the terminating row of flags carries 0.
    OPT_PROFILE = 1, OPT_SIDHISTORY, OPT_UNKNOWN, OPT_MAP, OPT_LOG, OPT_RAW, OPT_EXECUTE,
    OPT_DELETE, OPT_RECOVER, OPT_VERBOSE, OPT_DEBUG, OPT_TYPE, OPT_NOBODY, OPT_MAX_OBJS
};

// The square brackets mark the part of a word that may be left off. With QIB_SIDDUMP the three
// changing flags are missing from the table, so parse never sets execute, delete_groups or recover
// in that build. The flags -D, -t, -nobody and -max_objs work but do not appear in usage_lines.
const clp_flag_desc flags[] = {
    {"-p[rofile]", OPT_PROFILE, 0},
    {"-s[idhistory]", OPT_SIDHISTORY, 0},
    {"-u[nknown]", OPT_UNKNOWN, 0},
    {"-m[ap]", OPT_MAP, 0},
    {"-l[og]", OPT_LOG, 0},
    {"-raw[_sid]", OPT_RAW, 0},
#ifndef QIB_SIDDUMP
    {"-e[xecute]", OPT_EXECUTE, 0},
    {"-delete[_groups]", OPT_DELETE, 0},
    {"-recover[_filesystem]", OPT_RECOVER, 0},
#endif
    {"-v[erbose]", OPT_VERBOSE, 0},
    {"-D[ebug]", OPT_DEBUG, 0},
    {"-t[ype]", OPT_TYPE, 0},
    {"-nobody", OPT_NOBODY, 0},
    {"-max_objs", OPT_MAX_OBJS, 0},
    {nullptr, 0, 0},
};

// The -t words, turned into positions once the qib is open.
const char* type_first = nullptr;
// Null when -t named a single type. Both pointers point into the static string in parse, and run
// reads them much later, because turning a word into a type needs the open qib.
const char* type_second = nullptr;

// Lists the words in scan order, not by type number, because a range given as first:second is
// taken over scan positions. This is the order a user needs to pick the two ends.
[[noreturn]] void list_mtypes() {
    std::fputs("-t[ype] mtype[:mtype]\tSpecify the meta type or the range of meta types:\n",
               stderr);
    for (int i = 1; i <= SIDWALK_MTYPES; ++i)
        std::fprintf(stderr, " \"%s\"\n", sw_mtype_word(mtype_scan_order[i]));
    std::fputc('\n', stderr);
    usage();
}

// Reads the flags, then exactly two positional words, the tag and the dump path, and finally
// refuses combinations that exclude each other. It returns only for a usable command line; each
// error path ends the process through usage. The strings stored in r come from the argument handle
// and are not copied here.
void parse(sidwalk_run& r, int argc, char** argv) {
    clp_handle* h = clp_create_hdl_using_argv(argc - 1, argv + 1, flags, nullptr);
    if (h == nullptr) usage();
    int value = 0, rc = 0;
    const char* arg = nullptr;
    // The loop stops at the first nonzero result. A result of 1 is treated below as a bad command
    // line; other nonzero values are taken as the end of the flags.
    while ((rc = clp_get_next_flag_value(h, 1, &value)) == 0) {
        switch (value) {
        case OPT_PROFILE:
            if (clp_get_next_arg(h, &r.profile) != 0) usage_error("Missing profile-path\n");
            break;
        case OPT_MAP:
            if (clp_get_next_arg(h, &r.mapfile) != 0) usage_error("Missing mapfile-path\n");
            break;
        case OPT_LOG:
            if (clp_get_next_arg(h, &r.logfile) != 0) usage_error("Missing logfile-path\n");
            break;
        case OPT_SIDHISTORY: r.sidhistory = true; break;
        case OPT_UNKNOWN: r.unknown = true; break;
        case OPT_RAW: r.raw = true; break;
        case OPT_EXECUTE: r.execute = true; break;
        case OPT_DELETE: r.delete_groups = true; break;
        case OPT_RECOVER: r.recover = true; break;
        case OPT_VERBOSE: r.verbose = true; break;
        // Debug implies verbose, so code that tests verbose need not test debug as well.
        case OPT_DEBUG: r.debug = r.verbose = true; break;
        case OPT_NOBODY: r.nobody = true; break;
        case OPT_TYPE: {
            if (clp_get_next_arg(h, &arg) != 0 || arg[0] == '\0')
                usage_error("Invalid meta type\n");
            if (std::strcmp(arg, "?") == 0) list_mtypes();
            // Static because type_first and type_second keep pointing into it after parse has
            // returned. If -t is given twice, the string is overwritten, but both pointers are set
            // again below, so the last -t wins.
            static std::string words;
            words = arg;
            const std::size_t colon = words.find(':');
            if (colon != std::string::npos) {
                // Splits in place: "a:b" becomes "a", a NUL and "b", so the string's start reads
                // as the first word and the byte after the NUL begins the second.
                words[colon] = '\0';
                type_second = words.c_str() + colon + 1;
                // Refuses "a:", which has nothing after the colon. The mirror case ":b" leaves an
                // empty first word and is caught by the test on type_first.
                if (*type_second == '\0') usage_error("Invalid meta type\n");
            } else {
                // Clears what an earlier -t with a colon may have left, which would otherwise turn
                // this single type into a range.
                type_second = nullptr;
            }
            type_first = words.c_str();
            if (*type_first == '\0') usage_error("Invalid meta type\n");
            r.have_type = true;
            break;
        }
        case OPT_MAX_OBJS: {
            long n = 0;
            // The bounds keep the later cast to int from losing bits where long is wider than int.
            if (clp_get_next_arg(h, &arg) != 0 || strutl_strtol(arg, 0, &n) != 0 ||
                n > 0x7fffffffL || n < -0x7fffffffL)
                usage_error("Missing max_objs\n");
            // Zero and negative numbers all become 0. The value steers three things later: above 1
            // it groups reads into transactions, exactly 1 turns on the per-object messages in
            // walk_object, and it enlarges the fetch buffer once it exceeds SIDWALK_MIN_FETCH.
            r.max_objs = n < 1 ? 0 : static_cast<int>(n);
            break;
        }
        default: usage();
        }
    }
    if (rc == 1) usage();
    if (clp_get_next_arg(h, &r.tag) != 0) usage_error("Missing QIB tag\n");
    if (clp_get_next_arg(h, &r.dump) != 0) usage_error("Missing dump-path\n");
    // A third positional word is an error, so success of this call leads to usage.
    if (clp_get_next_arg(h, &arg) == 0) usage();
    // A profile describes the present ownership and ends the run early, so nothing that maps, logs
    // or changes identities may go with it. The flags -raw, -t, -nobody, -verbose and -debug are
    // still accepted.
    if (r.profile != nullptr && (r.logfile || r.mapfile || r.sidhistory || r.unknown ||
                                 r.execute || r.delete_groups || r.recover))
        usage();
    // Recovery stands alone too. The pair of -profile and -recover needs no mention here, since
    // the test above has already refused it.
    if (r.recover && (r.logfile || r.mapfile || r.sidhistory || r.unknown || r.execute ||
                      r.delete_groups))
        usage();
}

// ---- Identity tables --------------------------------------------------------------------------

bool is_nobody(const credutl_sid_t& s) {
    // Compares the type alone; whatever else the SID holds does not matter.
    return s.type == CREDUTL_SID_TYPE_NOBODY;
}
bool is_dontcare(const credutl_sid_t& s) {
    return s.type == CREDUTL_SID_TYPE_DONTCARE;
}

// Lays out the fixed head of an identity table, on which count_sid, resolve, map_to_owner and
// write_profile rely by number. Entry 0 collects NOBODY that is to stay as it is, entry 1 collects
// NOBODY that is to go to the recorded owner, and entry 2 is the recorded owner or group.
// Identities met later follow from index 3.
void init_table(sid_table& t, const credutl_sid_t& recorded) {
    char text[CREDUTL_SID_STR_SIZE];
    credutl_sid_to_str(&CREDUTL_SID_NOBODY, text);
    t.clear();
    t.reserve(SIDWALK_MIN_FETCH);
    // Entries 0 and 1 start out identical. They part later, when count_sid chooses between them
    // and resolve maps entry 1 alone.
    for (int i = 0; i < 2; ++i) {
        sid_entry e;
        e.old_sid = e.new_sid = CREDUTL_SID_NOBODY;
        e.old_name = text;
        e.has_old_name = true;
        t.push_back(e);
    }
    sid_entry owner;
    owner.old_sid = recorded;
    // NOBODY as the new SID stands for "no new identity yet"; resolve fills it in if a rule
    // applies.
    owner.new_sid = CREDUTL_SID_NOBODY;
    t.push_back(owner);
}

// Returns the first match at or after from, or -1. The start index lets count_sid pass over entry
// 0, while searches in the mapping tables, which have no fixed head, begin at 0.
int find_from(const sid_table& t, const credutl_sid_t& s, std::size_t from) {
    for (std::size_t i = from; i < t.size(); ++i)
        if (credutl_sid_eq(&t[i].old_sid, &s)) return static_cast<int>(i);
    return -1;
}

// The entry an identity counts against (objects of mtype; 0 for references
// and the storage's groups).
int count_sid(const sidwalk_run& r, sid_table& t, qib_mtype_t mtype, const credutl_sid_t& s) {
    // For these types NOBODY goes to entry 0 even under -nobody, so their unowned objects are
    // never mapped to the recorded owner. Type 0, used for references and groups, is not in the
    // list and follows the flag.
    const bool always_zero = mtype == SW_MT_QIB || mtype == SW_MT_DIR_VER || mtype == SW_MT_TREE ||
                             mtype == SW_MT_DO_VER || mtype == SW_MT_VERSION ||
                             mtype == SW_MT_BRANCH;
    if (is_nobody(s) && (always_zero || !r.nobody)) {
        ++t[0].count;
        return 0;
    }
    // Starting at 1 makes NOBODY find entry 1 when -nobody is set, since init_table placed it
    // there. A SID equal to the recorded owner's finds entry 2 and adds to its count.
    const int i = find_from(t, s, 1);
    if (i >= 0) {
        ++t[i].count;
        return i;
    }
    // The first sight of a SID appends an entry. For example, the first SID that is neither NOBODY
    // nor the recorded owner gets index 3 with count 1; the next object with that SID returns 3
    // again and the count becomes 2.
    sid_entry e;
    e.count = 1;
    e.old_sid = s;
    e.new_sid = CREDUTL_SID_NOBODY;
    t.push_back(e);
    // Callers store this index, not a pointer. Entries are appended and never removed or
    // reordered, so the index stays good while the vector grows and moves its storage.
    return static_cast<int>(t.size() - 1);
}

// Looks a SID up as a user or as a group and reports through found whether a usable name came
// back. An account with a null or empty name counts as not found. The name is returned as a string
// of its own, so it does not depend on the looked-up record afterwards.
std::string account_name(const credutl_sid_t& s, bool user, bool* found) {
    *found = false;
    if (user) {
        const credutl_passwd_sid_t* pw = credutl_getpwsid(&s);
        if (pw != nullptr && pw->user.name != nullptr && pw->user.name[0] != '\0') {
            *found = true;
            return pw->user.name;
        }
    } else {
        const credutl_group_sid_t* gr = credutl_getgrsid(&s);
        if (gr != nullptr && gr->name != nullptr && gr->name[0] != '\0') {
            *found = true;
            return gr->name;
        }
    }
    return {};
}

// Printed wherever an identity has no name. The same words are listed in the usage text as an
// accepted Old-Name of the mapping file.
constexpr const char* ACCOUNT_UNKNOWN = "Account Unknown";

// ---- The mapping file ---------------------------------------------------------------------------

bool is_group_type(const char* t) {
    // The four words are treated alike: each sends the line to the group table, and the difference
    // between local and global groups is not kept.
    return std::strcmp(t, "GROUP") == 0 || std::strcmp(t, "GLOBALGROUP") == 0 ||
           std::strcmp(t, "LOCALGROUP") == 0 || std::strcmp(t, "LOCALGROUPONDC") == 0;
}

// Declared early because read_mapping prints its finished tables in debug mode.
void print_table(const sidwalk_run& r, std::FILE* out, const sid_table& t, bool user);

// Fills map_users and map_groups from the mapping file; resolve consults them after the walk. It
// needs r.ids, so run calls it once the recorded owner is known. A line that cannot be used is
// skipped and the rest of the file is still read; only failure to open or read the file makes the
// result nonzero.
int read_mapping(sidwalk_run& r) {
    r.map_users.clear();
    r.map_groups.clear();
    // With no file both tables stay empty, and resolve then finds every identity unlisted and is
    // left with its automatic rules.
    if (r.mapfile == nullptr || r.mapfile[0] == '\0') return 0;
    const int fd = ::open(r.mapfile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    std::FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "r");
    if (f == nullptr) {
        // Saved at once, because the close below may change errno before the message and the
        // status are built.
        const int e = errno;
        if (fd >= 0) ::close(fd);
        imsg_print(IMSG_ERROR, "Unable to open mapfile \"%s\": %s\n", -1, r.mapfile,
                   imsg_strerror(e));
        return tbs_errno2status(e);
    }
    char line[SIDWALK_MAP_LINE_SIZE];
    char text[2][CREDUTL_SID_STR_SIZE];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        // Cuts at the first CR or LF, so files with either line ending give the same fields and a
        // blank line becomes empty.
        line[std::strcspn(line, "\r\n")] = '\0';
        if (line[0] == '\0') continue;
        const char* field[6] = {};
        int n = 0;
        // Stores at most six fields and ignores the rest. A line of the dump has the same first
        // six columns plus a count, so it can serve as a mapping line. The pointers lead into line
        // and hold only until the next fgets, which is why kept values are copied into strings.
        for (char* tok = strutl_tokenize(line, ",\n"); tok != nullptr && n < 6;
             tok = strutl_tokenize(nullptr, ",\n"))
            field[n++] = tok;
        // Four fields are the least that name an old identity and a new one: old name, type, old
        // SID and new name.
        if (n < 4 || field[0][0] == '#') continue;
        credutl_sid_t old_sid{}, new_sid{};
        if (credutl_str_to_sid(field[2], &old_sid) != 0) continue;
        const char* type = field[1];
        const bool user = std::strcmp(type, "USER") == 0;
        if (!user && !is_group_type(type)) continue;
        const std::string given = field[3];
        const bool del = given == "DELETE";
        std::string new_name = given;
        if (given == "IGNORE") {
            new_sid = CREDUTL_SID_DONTCARE;
        } else if (del) {
            // DELETE is carried as the NOBODY SID. When resolve meets a mapped entry whose new SID
            // is NOBODY, it substitutes the recorded owner or group.
            new_sid = CREDUTL_SID_NOBODY;
        } else if (n >= 6) {
            // When a new SID is written in the line it decides, and the name beside it is not
            // looked up. With four or five fields the name has to supply the SID instead.
            if (credutl_str_to_sid(field[5], &new_sid) != 0) continue;
            // NOBODY and DONTCARE stand for DELETE and IGNORE in this table, so spelling one of
            // them out as a SID is refused unless debugging.
            if (!r.debug && (new_sid.type == CREDUTL_SID_TYPE_NOBODY ||
                             new_sid.type == CREDUTL_SID_TYPE_DONTCARE))
                continue;
        } else {
            // By the account's name.
            bool ok = false;
            if (user) {
                const credutl_passwd_sid_t* pw = credutl_getpwnam(given.c_str());
                // Accounts whose SID type is below CREDUTL_SID_TYPE_UNIX are not accepted as
                // targets. On success the name is replaced by the one in the account record, which
                // may differ from what was typed.
                if (pw != nullptr && pw->user.sid.type >= CREDUTL_SID_TYPE_UNIX) {
                    new_sid = pw->user.sid;
                    new_name = pw->user.name;
                    ok = true;
                }
            } else {
                const credutl_group_sid_t* gr = credutl_getgrnam(given.c_str());
                if (gr != nullptr && gr->sid.type >= CREDUTL_SID_TYPE_UNIX) {
                    new_sid = gr->sid;
                    new_name = gr->name;
                    ok = true;
                }
            }
            if (!ok) continue;
        }
        const credutl_sid_t& recorded = user ? r.ids.user_sid : r.ids.group_sid;
        // DELETE means "give to the recorded owner", so applying it to the recorded owner itself
        // would map that identity to itself. The line is dropped.
        if (del && credutl_sid_eq(&old_sid, &recorded)) {
            if (r.debug)
                std::fputs(user ? "Illegal mapping: QIB owner -> QIB owner\n"
                                : "Illegal mapping: QIB group -> QIB group\n",
                           stderr);
            continue;
        }
        if (!del) {
            bool found = false;
            // Checks the new SID against the account database and prefers the name found there to
            // the one in the file. Outside debug mode a SID without an account drops the line, so
            // objects are not given to an identity that cannot be looked up.
            const std::string name = account_name(new_sid, user, &found);
            if (found)
                new_name = name;
            else if (!r.debug)
                continue;
        }
        sid_table& t = user ? r.map_users : r.map_groups;
        bool refused = false;
        // Forbids chains. With A -> B already in the table, a line B -> C is refused, because B
        // would then be both a new identity and one to be replaced.
        for (const sid_entry& e : t)
            if (e.mapped && credutl_sid_eq(&e.new_sid, &old_sid)) refused = true;
        if (refused) {
            if (r.debug)
                std::fprintf(stderr, "Illegal mapping: %s,%s -> %s,%s\n", field[0],
                             credutl_sid_to_str(&old_sid, text[0]), new_name.c_str(),
                             credutl_sid_to_str(&new_sid, text[1]));
            continue;
        }
        // A repeated old SID reuses its entry: the fields below are overwritten, so the last line
        // wins, while count tells how many lines named it.
        int i = find_from(t, old_sid, 0);
        if (i < 0) {
            t.push_back(sid_entry{});
            i = static_cast<int>(t.size() - 1);
        }
        sid_entry& e = t[i];
        ++e.count;
        e.old_sid = old_sid;
        e.new_sid = new_sid;
        e.old_name = field[0];
        e.has_old_name = true;
        e.new_name = new_name;
        e.has_new_name = true;
        // Decides whether the entry is a real change. A line whose new SID equals the old one, or
        // whose new SID is DONTCARE, stays in the table unmapped. For DELETE the new SID is
        // NOBODY, which differs from an ordinary old SID, so the entry counts as mapped.
        e.mapped = !credutl_sid_eq(&new_sid, &old_sid) && !is_dontcare(new_sid);
    }
    // fgets returns null both at the end of the file and on an error; ferror tells them apart. The
    // result and errno are taken before fclose, which may disturb errno.
    const bool failed = std::ferror(f) != 0;
    const int e = errno;
    std::fclose(f);
    if (failed) {
        imsg_print(IMSG_ERROR, "Unable to read mapfile \"%s\": %s\n", -1, r.mapfile,
                   imsg_strerror(e));
        return tbs_errno2status(e);
    }
    if (r.debug) {
        std::fputs("\nUser SIDs Mapping Table\n======================\n", stderr);
        print_table(r, stderr, r.map_users, true);
        std::fputs("\nGroup SIDs Mapping Table\n======================\n", stderr);
        print_table(r, stderr, r.map_groups, false);
        std::fputc('\n', stderr);
    }
    return 0;
}

// ---- Resolution ---------------------------------------------------------------------------------

void map_to_owner(sid_table& t, sid_entry& e) {
    // Entry 2 must be resolved before this is called. resolve ensures that by starting its loop
    // there.
    const sid_entry& owner = t[2];
    if (owner.mapped) {
        e.new_sid = owner.new_sid;
        e.new_name = owner.new_name;
        e.has_new_name = owner.has_new_name;
    } else {
        e.new_sid = owner.old_sid;
        e.new_name = owner.old_name;
        e.has_new_name = owner.has_old_name;
    }
    e.mapped = 1;
}

// Chooses the new identity for each counted entry, after the walk has completed the table. A line
// in the mapping file takes precedence; for unlisted SIDs, -unknown applies to those without an
// account and -sidhistory to those with one. It changes entries in place and appends none, so
// indexes in the object records and the references taken here stay valid.
void resolve(sidwalk_run& r, sid_table& t, const sid_table& map, bool user) {
    char text[2][CREDUTL_SID_STR_SIZE];
    // Entry 0 is left alone, so its NOBODY stays NOBODY. Entry 1 is handled after the loop.
    for (std::size_t i = 2; i < t.size(); ++i) {
        sid_entry& e = t[i];
        // DONTCARE is not an identity that can be looked up or replaced, so it is labelled and
        // passed over before the rules.
        if (is_dontcare(e.old_sid)) {
            e.old_name = e.new_name = ACCOUNT_UNKNOWN;
            e.has_old_name = e.has_new_name = true;
            e.mapped = 0;
            continue;
        }
        bool named = false;
        const std::string name = account_name(e.old_sid, user, &named);
        if (named) {
            e.old_name = name;
            e.has_old_name = true;
        }
        // Three outcomes follow: a mapped line is applied, no line at all leads to the automatic
        // rules, and a line that is present but unmapped matches neither branch, which leaves the
        // identity as it is and keeps -unknown and -sidhistory away from it.
        const int m = find_from(map, e.old_sid, 0);
        if (m >= 0 && map[m].mapped) {
            if (!is_nobody(map[m].new_sid)) {
                e.new_sid = map[m].new_sid;
                e.new_name = map[m].new_name;
                e.has_new_name = map[m].has_new_name;
                e.mapped = 1;
            } else if (i != 2) {
                // Reached for DELETE. Entry 2 is excluded because it is the owner that
                // map_to_owner reads, and mapping it to itself would mean nothing.
                map_to_owner(t, e);
            }
        } else if (m < 0) {
            if (!named) {
                e.old_name = ACCOUNT_UNKNOWN;
                e.has_old_name = true;
                // An identity without an account goes to the recorded owner only under -unknown.
                // Entry 2 is again left out, even when its own account is gone.
                if (r.unknown && i != 2) map_to_owner(t, e);
            } else if (r.sidhistory) {
                // Goes from SID to name and back to SID. If S1 resolves to an account whose name
                // now resolves to S2, S1 is an older SID of that account and is mapped to S2. When
                // both are equal there is nothing to change.
                credutl_sid_t now{};
                bool exists = false;
                if (user) {
                    const credutl_passwd_sid_t* pw = credutl_getpwnam(e.old_name.c_str());
                    if (pw != nullptr) now = pw->user.sid, exists = true;
                } else {
                    const credutl_group_sid_t* gr = credutl_getgrnam(e.old_name.c_str());
                    if (gr != nullptr) now = gr->sid, exists = true;
                }
                if (exists && !credutl_sid_eq(&now, &e.old_sid) && !is_nobody(now)) {
                    // The same rule against chains as in read_mapping: if the mapping file sends
                    // some other identity to this SID, it must not be mapped away in turn.
                    bool refused = false;
                    for (const sid_entry& me : map)
                        if (me.mapped && credutl_sid_eq(&me.new_sid, &e.old_sid)) refused = true;
                    if (refused) {
                        if (r.debug)
                            std::fprintf(stderr, "Illegal SID History mapping: %s,%s -> %s\n",
                                         e.old_name.c_str(), credutl_sid_to_str(&e.old_sid, text[0]),
                                         credutl_sid_to_str(&now, text[1]));
                    } else {
                        e.new_sid = now;
                        e.new_name = e.old_name;
                        e.has_new_name = true;
                        e.mapped = 1;
                    }
                }
            }
        }
        // Covers an entry that is listed in the mapping file but has no account, which the branch
        // for unlisted SIDs did not label.
        if (!e.has_old_name) {
            e.old_name = ACCOUNT_UNKNOWN;
            e.has_old_name = true;
        }
        if (!e.mapped) {
            e.new_name = ACCOUNT_UNKNOWN;
            e.has_new_name = true;
        }
    }
    // Done last, when entry 2 has its final mapping. Thus the NOBODY objects that -nobody counted
    // in entry 1 go to the recorded owner or to its replacement.
    map_to_owner(t, t[1]);
}

// ---- The dump ---------------------------------------------------------------------------------

void print_table(const sidwalk_run& r, std::FILE* out, const sid_table& t, bool user) {
    // Writes one comma-separated line per entry, for the dump and for the debug listing of the
    // mapping tables alike.
    char text[2][CREDUTL_SID_STR_SIZE];
    const char* type = user ? "USER" : "GROUP";
    for (const sid_entry& e : t) {
        // Outside debug mode this hides entries nobody uses, DONTCARE, and NOBODY that stays
        // NOBODY. Entry 0 therefore never shows, while entry 1 shows once something is counted in
        // it and its new SID is the owner's.
        if (!r.debug && (e.count == 0 || is_dontcare(e.old_sid) ||
                         (is_nobody(e.old_sid) && is_nobody(e.new_sid))))
            continue;
        if (r.raw) {
            credutl_sid_to_str_raw(&e.old_sid, text[0]);
            credutl_sid_to_str_raw(&e.new_sid, text[1]);
        } else {
            credutl_sid_to_str(&e.old_sid, text[0]);
            credutl_sid_to_str(&e.new_sid, text[1]);
        }
        std::fprintf(out, "%s,%s,%s,", e.has_old_name ? e.old_name.c_str() : ACCOUNT_UNKNOWN, type,
                     text[0]);
        // An unmapped entry prints IGNORE with an empty type and SID, so the count stays in the
        // seventh column in both forms: a count of 5 gives "IGNORE,,,5" after the first three
        // fields.
        if (e.mapped)
            std::fprintf(out, "%s,%s,%s", e.has_new_name ? e.new_name.c_str() : ACCOUNT_UNKNOWN,
                         type, text[1]);
        else
            std::fprintf(out, "%s,,", "IGNORE");
        std::fprintf(out, ",%lu\n", static_cast<unsigned long>(e.count));
    }
}

// ---- The walk ---------------------------------------------------------------------------------

bool skipped(const sidwalk_run& r, qib_mtype_t m) {
    // Decides by type number and feature level. Types 35 to 42 lie beyond the default range at
    // levels up to 6, so that test matters when -t names them. Type 28 is walked below level 7
    // only, and types 1, 4, 19 and 25 appear in debug mode alone.
    if (m == 0 || m == 21 || m == 22 || m == 23 || m == 26 || m == 33) return true;
    if (r.feature_level < 7 && m >= 35 && m <= 42) return true;
    if (r.feature_level >= 7 && m == 28) return true;
    if (!r.debug && (m == 1 || m == 4 || m == 19 || m == 25)) return true;
    return false;
}

// One object's record and its kind's extra reads; 0 or 1 after a message.
int walk_object(sidwalk_run& r, qib_mtype_t m, tbs_dbid_t dbid) {
    // Reads the stored owner, group and mode, counts both identities, then adds what this kind of
    // object needs for later steps. The record joins r.objs at the very end, so a failed read
    // leaves no half-filled record behind, though its identities may already be counted.
    tbs_fstat_db_t fs{};
    tbs_status_t st = qib_obj_get_stored_fstat_db(r.qibh, dbid, &fs);
    if (st != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, "Can't get object's fstat (%lu): %s\n", -1,
                   static_cast<unsigned long>(dbid), tbs_strerror(st));
        return 1;
    }
    obj_rec o;
    o.mtype = m;
    o.dbid = dbid;
    o.mode = fs.mode;
    o.owner = count_sid(r, r.users, m, fs.owner);
    o.group = count_sid(r, r.groups, m, fs.group);
    // These messages are given per object, and only for -max_objs 1.
    if (r.max_objs == 1) {
        if (r.verbose && (fs.owner.type == CREDUTL_SID_TYPE_NT || fs.group.type == CREDUTL_SID_TYPE_NT))
            std::printf("***  NT SID: dbid:%u\n", static_cast<unsigned>(dbid));
        if (r.debug &&
            (fs.owner.type == CREDUTL_SID_TYPE_DONTCARE || fs.group.type == CREDUTL_SID_TYPE_DONTCARE))
            std::fprintf(stderr, "***  DONTCARE SID: dbid:%u\n", static_cast<unsigned>(dbid));
    }
    switch (m) {
    case SW_MT_FILE_ELEM: {
        tbs_dbid_t type = 0;
        if (qib_obj_get_type(r.qibh, dbid, &type) != TBS_STATUS_OK) {
            imsg_print(IMSG_ERROR, "Can't get element's type (%lu)\n", -1,
                       static_cast<unsigned long>(dbid));
            return 1;
        }
        // Uses the element types gathered earlier in the walk. If a -t range leaves them out, the
        // list is empty, the loop does nothing, and neither the flag nor the role map is set.
        for (const obj_rec& t : r.objs[SW_MT_ELTYPE]) {
            if (t.dbid != type) continue;
            if (t.has_mgr && (t.mgr == "text_file_delta" || t.mgr == "z_text_file_delta"))
                o.flags |= SW_SHARED_SOURCE;
            // Role maps are read only where run found ACLs enforced; elsewhere r.acls keeps this
            // call from being made.
            if (r.acls && (st = qib_obj_get_rolemap(r.qibh, dbid, 1, 1, &o.rolemap)) !=
                              TBS_STATUS_OK) {
                imsg_print(IMSG_ERROR, "Can't get rolemap for (%lu): %s\n", -1,
                           static_cast<unsigned long>(dbid), tbs_strerror(st));
                return 1;
            }
            break;
        }
        break;
    }
    case SW_MT_DO_VER:
    case SW_MT_VERSION: {
        tbs_dbid_t elem = 0;
        if (qib_ver_get_elem(r.qibh, dbid, &elem) != TBS_STATUS_OK) {
            imsg_print(IMSG_ERROR, "Can't get version's element (%lu)\n", -1,
                       static_cast<unsigned long>(dbid));
            return 1;
        }
        // Links the version to its element by position in the element list, which must have been
        // walked before. If the element was not walked, o.elem keeps its initial value, and
        // write_profile checks for a negative index before using it.
        if (const auto it = r.elem_index.find(elem); it != r.elem_index.end()) o.elem = it->second;
        break;
    }
    case SW_MT_POOL:
        // Pools are collected for recovery alone; in other runs the pool gets just its ordinary
        // record.
        if (r.recover) {
            pool_rec p;
            p.dbid = dbid;
            if (qib_pool_get_poolkind(r.qibh, dbid, &p.kind) != TBS_STATUS_OK) {
                imsg_print(IMSG_ERROR, "Can't get pool kind for (%lu)\n", -1,
                           static_cast<unsigned long>(dbid));
                return 1;
            }
            char rel[SIDWALK_PATH_SIZE], abs[SIDWALK_PATH_SIZE];
            if (qib_pool_get_pname(r.qibh, dbid, 1, sizeof rel, rel) != TBS_STATUS_OK ||
                qib_pool_get_pname(r.qibh, dbid, 0, sizeof abs, abs) != TBS_STATUS_OK) {
                imsg_print(IMSG_ERROR, "Can't get pool pathname for (%lu)\n", -1,
                           static_cast<unsigned long>(dbid));
                return 1;
            }
            p.rel = rel;
            p.abs = abs;
            r.pools.push_back(p);
        }
        break;
    case SW_MT_ELTYPE: {
        char name[SIDWALK_PATH_SIZE];
        tbs_dbid_t carrier = 0;
        st = qib_type_find_mgr_name(r.qibh, dbid, &carrier, sizeof name, name);
        if (st == TBS_STATUS_OK) {
            o.mgr = name;
            o.has_mgr = true;
        } else if (st != TBS_ST_NOT_FOUND) {
            imsg_print(IMSG_ERROR, "Can't get type's manager name (%lu): %s\n", -1,
                       static_cast<unsigned long>(dbid), tbs_strerror(st));
            return 1;
        }
        break;
    }
    case SW_MT_POLICY: {
        if ((st = qib_policy_get_info(r.qibh, dbid, 0, &o.policy)) != TBS_STATUS_OK) {
            imsg_print(IMSG_ERROR, "Can't get ACL object: %s", -1, tbs_strerror(st));
            return 1;
        }
        // Marks that o.policy holds storage that closing::finish must free. No return lies between
        // this point and the push, so the record always reaches r.objs, where finish looks for it.
        o.has_info = true;
        for (int a = 0; a < o.policy.n; ++a) {
            tbs_sid_acl_h_t acl = o.policy.acls[a].acl;
            if (acl == nullptr) continue;
            std::uint32_t idx = 0;
            for (tbs_acl_cooked_ent_t* ent = tbs_sid_acl_next_entry(acl, &idx); ent != nullptr;
                 ent = tbs_sid_acl_next_entry(acl, &idx)) {
                // Only user and group entries carry a SID to count. The values 1 and 2 also choose
                // the table below, and 0 drops the entry.
                const int kind = ent->id.kind == TBS_ACL_ID_KIND_USER    ? 1
                                 : ent->id.kind == TBS_ACL_ID_KIND_GROUP ? 2
                                                                     : 0;
                if (kind == 0) continue;
                sid_ref ref;
                ref.kind = kind;
                // Remembers which of the policy's ACLs held the entry, since entries from all of
                // them share one refs list.
                ref.acl = static_cast<std::uint32_t>(a);
                ref.id = ent->id;
                // The copied id would otherwise keep pointers taken from the ACL entry. The SID is
                // what identifies the account, so the two text pointers are dropped.
                ref.id.domain = ref.id.name = nullptr;
                // Type 0 marks a reference rather than an object, so NOBODY here is subject to
                // -nobody.
                ref.index = count_sid(r, kind == 1 ? r.users : r.groups, 0, ent->id.sid);
                o.refs.push_back(ref);
            }
        }
        break;
    }
    case SW_MT_ROLEMAP: {
        if ((st = qib_rolemap_get_info(r.qibh, dbid, &o.rmap)) != TBS_STATUS_OK) {
            imsg_print(IMSG_ERROR, "Can't get ACL object: %s", -1, tbs_strerror(st));
            return 1;
        }
        // As with policies, finish frees the role map's information through this mark, and nothing
        // returns between here and the push.
        o.has_info = true;
        std::uint32_t bi = 0;
        for (tbs_acl_role_binding_t* b = tbs_rolemap_acl_next_role_binding(o.rmap.rolemap, &bi);
             b != nullptr; b = tbs_rolemap_acl_next_role_binding(o.rmap.rolemap, &bi)) {
            for (std::uint32_t k = 0; k < b->count; ++k) {
                const tbs_sid_acl_id_t& id = b->ids[k];
                const int kind = id.kind == TBS_ACL_ID_KIND_USER ? 1 : id.kind == TBS_ACL_ID_KIND_GROUP ? 2 : 0;
                if (kind == 0) continue;
                sid_ref ref;
                ref.kind = kind;
                // The loop takes bi as already moved past b, so the binding in hand is one less:
                // after the first call bi is 1 and the binding recorded is 0.
                ref.binding = bi - 1;
                ref.id = id;
                ref.id.domain = ref.id.name = nullptr;
                ref.index = count_sid(r, kind == 1 ? r.users : r.groups, 0, id.sid);
                o.refs.push_back(ref);
            }
        }
        break;
    }
    default: break;
    }
    // Must come before the push: the current size is the index the record is about to get, so the
    // first element is stored as 0. Versions look it up through this map.
    if (m == SW_MT_FILE_ELEM)
        r.elem_index.emplace(dbid, static_cast<int>(r.objs[m].size()));
    r.objs[m].push_back(std::move(o));
    return 0;
}

// Goes through the chosen scan positions and fetches each type's objects in batches through a
// cursor. It returns 1 at the first failure, after ending any open transaction and closing the
// cursor.
int walk(sidwalk_run& r) {
    for (int pos = r.start_pos; pos <= r.end_pos; ++pos) {
        const qib_mtype_t m = mtype_scan_order[pos];
        if (skipped(r, m)) continue;
        if (r.debug)
            std::printf("Meta-type \"%s\" (%d) ...\n", sw_mtype_word(m), static_cast<int>(m));
        else
            std::printf("Meta-type \"%s\" ... ", sw_mtype_word(m));
        std::fflush(stdout);
        unsigned long count_m = 0;
        qib_cursor_h_t cursor = nullptr;
        do {
            int got = 0;
            const tbs_status_t st = qib_ob_next_objs(r.qibh, m, &cursor,
                                                     r.buf_size, r.buf.get(),
                                                     &got);
            if (st != TBS_STATUS_OK) {
                imsg_print(IMSG_ERROR, "Can't get objects from QIB: %s\n", -1, tbs_strerror(st));
                qib_ob_cursor_close(r.qibh, &cursor);
                return 1;
            }
            // In a do-while loop, continue jumps to the condition. An empty batch therefore moves
            // on to the next fetch while the cursor is open, and ends the type when it is null.
            if (got <= 0) continue;
            r.total += static_cast<unsigned long>(got);
            count_m += static_cast<unsigned long>(got);
            // One read transaction covers one fetched batch. The batch is as large as the buffer,
            // so -max_objs 2 still reads up to SIDWALK_MIN_FETCH objects inside one transaction.
            const bool trans = r.max_objs > 1;
            if (trans) {
                const tbs_status_t ts = qib_ob_start_trans(r.qibh, 0);
                if (ts != TBS_STATUS_OK) {
                    imsg_print(IMSG_ERROR, "Can not start a DB read transaction: %s\n", -1,
                               tbs_strerror(ts));
                    qib_ob_cursor_close(r.qibh, &cursor);
                    return 1;
                }
            }
            for (int i = 0; i < got; ++i) {
                if (walk_object(r, m, r.buf[i]) != 0) {
                    // The transaction is given up before the cursor is closed; both would
                    // otherwise stay open when run returns.
                    if (trans) qib_ob_abort_trans(r.qibh);
                    qib_ob_cursor_close(r.qibh, &cursor);
                    return 1;
                }
            }
            if (trans) {
                const tbs_status_t ts = qib_ob_end_trans(r.qibh);
                if (ts != TBS_STATUS_OK) {
                    imsg_print(IMSG_ERROR, "Can not end a DB read transaction: %s\n", -1,
                               tbs_strerror(ts));
                    qib_ob_cursor_close(r.qibh, &cursor);
                    return 1;
                }
            }
        } while (cursor != nullptr);
        std::printf("  %lu object(s)\n", count_m);
    }
    return 0;
}

// ---- The profile --------------------------------------------------------------------------------

const char* name_of(const sid_entry& e) {
    return e.has_old_name ? e.old_name.c_str() : ACCOUNT_UNKNOWN;
}

// Writes the present ownership: it prints old SIDs and old names and ignores mappings. It runs
// after resolve, which has filled in the names. Lines for the storage itself come first, then the
// objects by type number rather than in scan order; types that were not walked have empty lists.
int write_profile(sidwalk_run& r, std::FILE* out) {
    char t[2][CREDUTL_SID_STR_SIZE];
    const sid_entry& owner = r.users[2];
    const sid_entry& group = r.groups[2];
    // The storage's own lines use dbid 0 and mode 0. The mode format puts a 0 before at least
    // three octal digits, so mode 0 prints as 0000, 0644 as 0644 and 04755 as 04755.
    std::fprintf(out, "ROOT,%lu,%s,%s,%s,%s,0%03lo,%s\n", 0UL, name_of(owner),
                 credutl_sid_to_str(&owner.old_sid, t[0]), name_of(group),
                 credutl_sid_to_str(&group.old_sid, t[1]), 0UL, r.stg);
    // Repeats the line for each supplementary group, with the same owner. The values in
    // stgid.groups are indexes into r.groups, as returned by count_sid.
    for (const int g : r.stgid.groups)
        std::fprintf(out, "ROOT,%lu,%s,%s,%s,%s,0%03lo,%s\n", 0UL, name_of(owner),
                     credutl_sid_to_str(&owner.old_sid, t[0]), name_of(r.groups[g]),
                     credutl_sid_to_str(&r.groups[g].old_sid, t[1]), 0UL, r.stg);
    const int per = r.max_objs < 1 ? 1 : r.max_objs;
    char path[SIDWALK_PATH_SIZE];
    for (qib_mtype_t m = 1; m <= SIDWALK_MTYPES; ++m) {
        const std::vector<obj_rec>& list = r.objs[m];
        // Only these types have paths to fetch while printing, so only they gain from a
        // transaction around a batch.
        const bool containers = m == SW_MT_DO_VER || m == SW_MT_VERSION || m == SW_MT_DO;
        const bool trans = containers && r.max_objs > 1;
        for (std::size_t i = 0; i < list.size(); ++i) {
            // With transactions on, i is a multiple of per each time the outer loop gets here,
            // because the inner loop consumes a whole batch. With 250 objects and -max_objs 100
            // the batches are 0-99, 100-199 and 200-249.
            const bool open_here = trans && i % static_cast<std::size_t>(per) == 0;
            bool in_trans = false;
            if (open_here) {
                const tbs_status_t ts = qib_ob_start_trans(r.qibh, 0);
                // Failure to start is reported but not fatal: the batch is still printed, reading
                // its paths without a transaction.
                if (ts != TBS_STATUS_OK)
                    imsg_print(IMSG_ERROR, "Can not start a DB read transaction: %s\n", -1,
                               tbs_strerror(ts));
                else
                    in_trans = true;
            }
            // One batch of paths in one transaction.
            const std::size_t end = trans ? std::min(list.size(), i + static_cast<std::size_t>(per))
                                          : i + 1;
            for (std::size_t j = i; j < end; ++j) {
                const obj_rec& o = list[j];
                std::fprintf(out, "%s,%lu,%s,%s,%s,%s,0%03lo", sw_mtype_word(m),
                             static_cast<unsigned long>(o.dbid), name_of(r.users[o.owner]),
                             credutl_sid_to_str(&r.users[o.owner].old_sid, t[0]),
                             name_of(r.groups[o.group]),
                             credutl_sid_to_str(&r.groups[o.group].old_sid, t[1]),
                             static_cast<unsigned long>(o.mode & 07777));
                bool failed = false;
                if (m == SW_MT_DO_VER || m == SW_MT_VERSION) {
                    // Falls back to 0 when the version's element was not walked, for instance
                    // under a -t range that names versions alone.
                    const tbs_dbid_t elem =
                        o.elem >= 0 ? r.objs[SW_MT_FILE_ELEM][o.elem].dbid : 0;
                    if (qib_ver_get_source_pname(r.qibh, o.dbid, elem, 0, SIDWALK_PATH_SIZE,
                                                 path) == TBS_STATUS_OK)
                        std::fprintf(out, ",%s", path);
                    else
                        failed = true;
                    const tbs_oid_t none{};
                    if (qib_ver_get_data_pname(r.qibh, o.dbid, &none, elem, 0,
                                               SIDWALK_PATH_SIZE - 1, path) == TBS_STATUS_OK)
                        std::fprintf(out, ",%s*", path);
                    else
                        failed = true;
                } else if (m == SW_MT_DO) {
                    if (qib_do_get_data(r.qibh, o.dbid, 1, SIDWALK_PATH_SIZE, path) ==
                        TBS_STATUS_OK)
                        std::fprintf(out, ",%s", path);
                    else
                        failed = true;
                }
                std::fputc('\n', out);
                // The first failed path aborts the transaction. Clearing in_trans prevents a
                // second abort and the normal end below; the rest of the batch is read without a
                // transaction. The object's line is still written.
                if (failed && in_trans) {
                    qib_ob_abort_trans(r.qibh);
                    in_trans = false;
                }
            }
            if (in_trans) {
                const tbs_status_t ts = qib_ob_end_trans(r.qibh);
                if (ts != TBS_STATUS_OK)
                    imsg_print(IMSG_ERROR, "Can not end a DB read transaction: %s\n", -1,
                               tbs_strerror(ts));
            }
            // Steps over the batch just printed; the loop's own increment then lands on the first
            // object of the next one.
            i = end - 1;
        }
    }
    // The results of the single prints are not checked. The stream keeps its error mark, so this
    // one test at the end finds an earlier failure as well as one in the last flush.
    if (std::fflush(out) != 0 || std::ferror(out)) return tbs_errno2status(errno);
    return 0;
}

// ---- Files ------------------------------------------------------------------------------------

// A file the run writes, opened without following a link at its name, and
// only a plain file of one name: run as root, the walker must not truncate
// a file elsewhere through a hard link planted at the name (an existing
// file is emptied only once that is known), nor wait on a fifo.
std::FILE* open_output(const char* path, bool exclusive, int* err) {
    // With O_EXCL an existing name of whatever kind fails with EEXIST, which run reports in its
    // own words. O_TRUNC is left out on purpose, as it would empty the file before the checks
    // below. O_NONBLOCK makes opening a fifo that has no reader fail instead of hang.
    const int fd = ::open(path,
                          O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                              (exclusive ? O_EXCL : 0),
                          0644);
    if (fd < 0) {
        *err = errno;
        return nullptr;
    }
    // The conditions run in order, so truncation comes last, after the type and the link count are
    // known. Both a file that is not regular and one with several names are reported as EMLINK.
    struct stat st {};
    *err = ::fstat(fd, &st) != 0                        ? errno
           : !S_ISREG(st.st_mode) || st.st_nlink != 1 ? EMLINK
           : ::ftruncate(fd, 0) != 0                  ? errno
                                                      : 0;
    std::FILE* f = *err != 0 ? nullptr : ::fdopen(fd, "w");
    if (f == nullptr) {
        // Reached with *err still 0 only when fdopen failed; an earlier reason is kept. No stream
        // owns the descriptor on this path, so it must be closed here.
        if (*err == 0) *err = errno;
        ::close(fd);
    }
    return f;
}

// ---- The run ----------------------------------------------------------------------------------

struct closing {
    // This structure records what run has acquired, step by step, so that run can return from
    // anywhere and finish undoes just what was reached. Each mark is set only after its step has
    // succeeded.
    sidwalk_run* r = nullptr;
    evutl_env_t* env = nullptr;
    // Kept apart from env because the copy may exist while putting it in force failed; then it is
    // freed without a restore.
    bool env_in_force = false;
    server_lock_h lock = nullptr;
    qib_replica_info_t replica{};
    bool have_replica = false;
    std::FILE* dump = nullptr;
    // Device and inode of the dump as created, by which finish recognises its own file.
    struct stat dump_st {};
    bool dump_written = false;
    bool opened = false;

    // The closing steps; the exit status.
    int finish(int status) {
        // The order matters: the default environment returns before the copy is freed, and the
        // objects' and replica's information is released before the databases are closed. Pointers
        // and marks are cleared as they are used.
        if (dump != nullptr) {
            std::fclose(dump);
            dump = nullptr;
        }
        // An empty dump this run made, still at its name, goes again.
        struct stat now {};
        // The name must still lead to the same device and inode, so a file that someone else put
        // there meanwhile is left alone. A dump whose writing failed halfway is removed too, since
        // dump_written is set only after a successful sync. r->dump is null when the file could
        // not be created.
        if (!dump_written && r->dump != nullptr && ::lstat(r->dump, &now) == 0 &&
            now.st_dev == dump_st.st_dev && now.st_ino == dump_st.st_ino)
            ::unlink(r->dump);
        if (r->log != nullptr) {
            std::fclose(r->log);
            r->log = nullptr;
        }
        if (env_in_force) evutl_restore_default_environ();
        if (env != nullptr) evutl_free(env);
        env = nullptr;
        for (std::vector<obj_rec>& list : r->objs)
            for (obj_rec& o : list) {
                if (o.has_info && o.mtype == SW_MT_POLICY) policy_free_info(&o.policy);
                if (o.has_info && o.mtype == SW_MT_ROLEMAP) qib_rolemap_free_info(&o.rmap);
                o.has_info = false;
            }
        if (have_replica) qib_replica_free_info(r->qibh, &replica);
        have_replica = false;
        if (lock != nullptr) server_lock_clear(lock);
        lock = nullptr;
        if (opened) {
            const tbs_status_t st = qib_ob_close_all();
            // A failed close turns an otherwise successful run into status 1 and suppresses the
            // success message.
            if (st != TBS_STATUS_OK) {
                imsg_print(IMSG_ERROR, "\nUnable to close DB: %s\n", -1, tbs_strerror(st));
                status = 1;
            }
        }
        if (status == 0)
            imsg_print(IMSG_OK, "\nSuccessfully processed QIB \"%s\".\n", -1, r->tag);
        std::fflush(stdout);
        return status;
    }
};

// Carries out the whole run and returns the exit status, leaving the cleanup to closing::finish.
// The steps depend on their order: the environment is set before the qib is opened, the recorded
// owner is known before the mapping file is read, the walk fills the tables before resolve, and
// the dump is on disk before anything is applied.
int run(sidwalk_run& r, closing& c) {
    char text[CREDUTL_SID_STR_SIZE];
    (void)text;
    // Step 2: the dump's name is taken now, exclusively.
    {
        int err = 0;
        c.dump = open_output(r.dump, true, &err);
        if (c.dump == nullptr) {
            if (err == EEXIST)
                imsg_print(IMSG_ERROR, "Dumpfile \"%s\" already exists!\n", -1, r.dump);
            else
                imsg_print(IMSG_ERROR, "Unable to open dumpfile \"%s\": %s\n", -1, r.dump,
                           imsg_strerror(err));
            r.dump = nullptr;  // not ours
            return 1;
        }
        ::fstat(::fileno(c.dump), &c.dump_st);
    }
    // Step 3: quiet ACL recovery mode for the library.
    if (evutl_copy_default_environ(STG_AREA_HEAP, &c.env) != 0 ||
        evutl_setenv2(c.env, "TOVIN_ACL_RECOVERY_MODE", "QUIET") != 0 ||
        evutl_override_default_environ(c.env) != 0) {
        imsg_print(IMSG_ERROR, "Failed to enter ACL RECOVERY MODE", -1);
        return 1;
    }
    // From here finish must restore the default environment. Had one of the calls above failed,
    // the copy would merely be freed.
    c.env_in_force = true;
    // Step 4.
    tbs_status_t st = qib_resolve_qib(r.tag, &r.qibh);
    if (st != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, "Unable to resolve QIB tag \"%s\": %s\n", -1, r.tag,
                   tbs_strerror(st));
        return 1;
    }
    c.opened = true;
    // Step 5.
    if ((st = qib_ob_get_feature_level(r.qibh, &r.feature_level)) != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, "Unable to resolve QIB feature level \"%s\": %s\n", -1, r.tag,
                   tbs_strerror(st));
        return 1;
    }
    // Enforcement is asked for only above feature level 7. At enforcement level 2 or more,
    // walk_object also reads each file element's role map.
    if (r.feature_level > 7) {
        if (qib_ob_get_acl_enforcement(r.qibh, &r.acl_level) != TBS_STATUS_OK) return 1;
        r.acls = r.acl_level >= 2;
    }
    // Step 6: the range.
    if (r.recover) {
        // Recovery needs a fixed part of the scan: positions 5 to 10 hold types 13, 5, 9, 6, 8 and
        // 12.
        r.start_pos = 5;
        r.end_pos = 10;
    } else if (r.have_type) {
        // Both ends are converted to scan positions. A single type gives a range of one; a second
        // type that comes earlier in the scan than the first gives a range in which walk does
        // nothing.
        qib_mtype_t a = 0, b = 0;
        if (qib_utl_str_to_mtype(r.qibh, type_first, &a) != TBS_STATUS_OK ||
            scan_position(a) < 0 ||
            (type_second != nullptr &&
             (qib_utl_str_to_mtype(r.qibh, type_second, &b) != TBS_STATUS_OK ||
              scan_position(b) < 0))) {
            // usage_error ends the process without returning to main, so the cleanup has to run
            // first; otherwise the empty dump would remain at its name.
            c.finish(2);
            usage_error("Invalid meta type\n");
        }
        r.start_pos = scan_position(a);
        r.end_pos = type_second != nullptr ? scan_position(b) : r.start_pos;
    } else {
        r.start_pos = 1;
        // The end follows the feature level: 34 up to level 6, 42 at level 7 and 44 above it.
        // Types 43 and 44 are thus walked by default only above level 7.
        r.end_pos = r.feature_level <= 6 ? 34 : r.feature_level == 7 ? 42 : 44;
    }
    // Step 7.
    r.buf_size = std::max(SIDWALK_MIN_FETCH, r.max_objs);
    // The nothrow form yields null on failure, which gives an ordinary message and return instead
    // of an exception.
    r.buf.reset(new (std::nothrow) tbs_dbid_t[static_cast<std::size_t>(r.buf_size)]);
    if (r.buf == nullptr) {
        imsg_print(IMSG_ERROR, "Can not allocate memory\n", -1);
        return 1;
    }
    // Step 8.
    if ((st = qib_ob_get_fsname(r.qibh, sizeof r.host, r.host, sizeof r.stg, r.stg)) !=
        TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, "Unable to determine QIB's hostname for \"%s\": %s\n", -1, r.tag,
                   tbs_strerror(st));
        return 1;
    }
    // Step 9: the recorded owner, group and groups.
    credutl_sid_credentials_t owner{};
    if ((st = qib_ob_get_qib_owner_sid(r.qibh, &owner)) != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, "Unable to get QIB owner SID for \"%s\": %s\n", -1, r.tag,
                   tbs_strerror(st));
        return 1;
    }
    if (SIDWALK_CAN_CHANGE) {
        // The changing build works directly in the storage directory: it reads the identities
        // there, takes a lock file in it and later changes into it. It therefore insists on
        // running on the storage's host.
        if (!fileutl_is_localhost(r.host)) {
            imsg_print(IMSG_ERROR, "You must run this command on the host \"%s\"\n", -1, r.host);
            return 1;
        }
        // Fills r.ids, which read_mapping needs to recognise DELETE of the recorded owner and
        // init_table needs for entry 2.
        const int e = server_get_ids(r.stg, &r.ids);
        if (e != 0) {
            imsg_print(IMSG_ERROR, "Unable to get QIB owner for \"%s\": %s\n", -1, r.tag,
                       imsg_strerror(e));
            return 1;
        }
    } else {
        // The storage-pool server's owner record: the entry gives the
        // identity alone.
        qibsvr_handle* client = nullptr;
        if ((st = map_get_qibsvrh(r.qibh, &client)) != TBS_STATUS_OK ||
            (st = qibsvr_get_qib_owner(client, &r.ids)) != TBS_STATUS_OK) {
            imsg_print(IMSG_ERROR, "Unable to get QIB owner for \"%s\": %s\n", -1, r.tag,
                       tbs_strerror(st));
            return 1;
        }
    }
    // Step 10.
    if (read_mapping(r) != 0) return 1;
    // Step 11.
    if (r.execute || r.recover) {
        // Asked before the walk, so that a user without the right to change protections learns it
        // before the long part of the run, and before the lock is taken or the server stopped.
        if ((st = acc_check_protectqib(r.qibh)) != TBS_STATUS_OK) {
            imsg_print(IMSG_ERROR, "Insufficient permission to fix protection: %s\n", -1,
                       tbs_strerror(st));
            return 1;
        }
    }
    // Step 12: the tables.
    init_table(r.users, r.ids.user_sid);
    init_table(r.groups, r.ids.group_sid);
    r.groups.reserve(36);
    r.stgid = stg_ident{};
    // Counts the storage's supplementary groups before any object, so each has an entry, and a
    // line in the dump, even if no object belongs to it. A group equal to the recorded one adds to
    // entry 2. The indexes are kept in the order of r.ids.groups for write_profile.
    for (int i = 0; i < r.ids.count && i < CREDUTL_MAX_GROUPS; ++i)
        r.stgid.groups.push_back(count_sid(r, r.groups, 0, r.ids.groups[i]));
    // Step 13: the replica check.
    if (SIDWALK_CAN_CHANGE) {
        int replicated = 0;
        if ((st = qib_ob_is_replicated(r.qibh, &replicated)) != TBS_STATUS_OK) {
            imsg_print(IMSG_ERROR, "Can't determine whether QIB is replicated: %s\n", -1,
                       tbs_strerror(st));
            return 1;
        }
        tbs_dbid_t replica = 0;
        if ((st = qib_ob_get_wk_obj(r.qibh, 21, &replica)) != TBS_STATUS_OK) {
            imsg_print(IMSG_ERROR, "Can't get QIB's replica object: %s", -1, tbs_strerror(st));
            return 1;
        }
        qib_wndx_preserve_t preserve{};
        if ((st = qib_replica_get_info(r.qibh, replica, STG_AREA_HEAP, &c.replica, &preserve)) !=
            TBS_STATUS_OK) {
            imsg_print(IMSG_ERROR, "Can't get QIB's replica information: %s\n", -1,
                       tbs_strerror(st));
            return 1;
        }
        // From here finish must free c.replica.
        c.have_replica = true;
        const bool preserving = replicated && preserve == 1;
        // Without identity preservation, supplementary groups are always purged. The option
        // -delete_groups thus makes a difference only on a preserving replica, as the usage text
        // says.
        if (!preserving) r.delete_groups = true;
        if (preserving && r.execute) {
            imsg_print(IMSG_OK, "%s", -1,
                       r.delete_groups
                           ? "Purging QIB's supplementary groups may cause the import failures\n"
                             "if you have not run qib_sidwalk on all replicas.\n"
                           : "You'll need to run qib_sidwalk again with -delete_groups option\n"
                             "after fixing all replicas.\n");
            // Asked only when changes are to be made on a preserving replica. The last argument
            // offers No as the default.
            const int answer = imsg_prompt_yes_no(
                IMSG_OK, "Do you really want to proceed with fixing the identity preserving replica?",
                IMSG_CHOICE_ABORT | IMSG_CHOICE_YES | IMSG_CHOICE_NO, IMSG_CHOICE_NO);
            if (answer == IMSG_CHOICE_ABORT) return 1;
            if (answer != IMSG_CHOICE_YES) return 0;
        }
    }
    // Step 14: the administrative lock, and the storage server stopped.
    if (r.execute || r.recover) {
        const char* leaf = nullptr;
        qib_ob_stg_item_leaf_name(16, &leaf);
        // The lock file lies in the storage directory. If the library gives no leaf name, the
        // pointer stays null and the fixed name is used.
        const std::string lock_path = std::string(r.stg) + "/" + (leaf ? leaf : ".pid_admin");
        int holder = 0;
        const int l = server_lock_set(lock_path.c_str(), &holder, &c.lock);
        if (l == SERVER_LOCK_HELD) {
            imsg_print(IMSG_ERROR,
                       "There is an administrative lock on QIB \"%s\"\nThe lock is held by "
                       "process id %d\n",
                       -1, r.tag, holder);
            // The lock belongs to another process; with a null handle finish will not try to clear
            // it.
            c.lock = nullptr;
            return 1;
        }
        if (l < 0) {
            imsg_print(IMSG_ERROR, "Can not hold an administrative lock on QIB \"%s\"\n", -1,
                       r.tag);
            c.lock = nullptr;
            return 1;
        }
        // The server is stopped while the administrative lock is held. If this fails, the return
        // lets finish release the lock.
        if (qib_ob_qibsvr_exit(r.qibh) != TBS_STATUS_OK) {
            imsg_print(IMSG_ERROR, "Can not stop qib_server for QIB \"%s\"\n", -1, r.tag);
            return 1;
        }
    }
    // Step 15 (the dump is open since step 2).
    std::printf("QIB Tag: %s (%s:%s)\n\n", r.tag, r.host, r.stg);
    // Step 16.
    if (walk(r) != 0) return 1;
    std::printf("\nTotal number of objects found: %lu\n\n", r.total);
    std::fflush(stdout);
    // The fetch buffer serves only the walk, so its memory is given back before the later steps.
    r.buf.reset();
    r.buf_size = 0;
    // Step 17.
    if (r.recover && sw_recover_tree(r) != 0) {
        imsg_print(IMSG_ERROR, "Unable to recover the file-system protections on \"%s\"\n", -1,
                   r.stg);
        return 1;
    }
    // Step 18.
    resolve(r, r.users, r.map_users, true);
    // Users and groups are resolved separately, each against its own mapping table. This has to
    // follow the walk, since an entry added afterwards would get neither a name nor a mapping.
    resolve(r, r.groups, r.map_groups, false);
    print_table(r, c.dump, r.users, true);
    std::fputc('\n', c.dump);
    print_table(r, c.dump, r.groups, false);
    // Pushes the data through the stream and on to the disk, stopping at the first failure. errno
    // is saved before fclose can change it.
    const bool bad = std::fflush(c.dump) != 0 || std::ferror(c.dump) != 0 ||
                     ::fsync(::fileno(c.dump)) != 0;
    const int derr = errno;
    std::fclose(c.dump);
    // The stream is closed already; the null keeps finish from closing it again.
    c.dump = nullptr;
    if (bad) {
        imsg_print(IMSG_ERROR, "Unable to write dumpfile \"%s\": %s\n", -1, r.dump,
                   imsg_strerror(derr));
        return 1;
    }
    // From now on finish leaves the dump in place, whatever happens later. On the failure path
    // above it is still unset, so a partial dump is removed.
    c.dump_written = true;
    // Step 19.
    if (r.profile != nullptr) {
        int err = 0;
        // Not exclusive, unlike the dump: an existing profile is emptied and rewritten.
        std::FILE* f = open_output(r.profile, false, &err);
        if (f == nullptr) {
            imsg_print(IMSG_ERROR, "Unable to open profile \"%s\": %s\n", -1, r.profile,
                       imsg_strerror(err));
            return 1;
        }
        const int pst = write_profile(r, f);
        // Closing may report a late write error, so its result counts as well. The stream is
        // closed in any case, before the status is judged.
        const bool closed_bad = std::fclose(f) != 0;
        if (pst != 0 || closed_bad) {
            imsg_print(IMSG_ERROR, "\nCan not profile QIB \"%s\": %s\n", -1, r.tag,
                       tbs_strerror(pst != 0 ? pst : TBS_ST_ERROR));
            return 1;
        }
        // A profile run ends here; parse has refused each option that would need the steps below.
        return 0;
    }
    // Step 20.
    if (!r.execute && !r.recover && r.logfile == nullptr) return 0;
    // Opened before the change of directory below, so that a relative logfile path is taken from
    // where the user started. The stream is kept in r.log and closed by finish. A log file without
    // -execute still leads on to sw_apply.
    if (r.logfile != nullptr) {
        int err = 0;
        r.log = open_output(r.logfile, false, &err);
        if (r.log == nullptr) {
            imsg_print(IMSG_ERROR, "Unable to open logfile \"%s\": %s\n", -1, r.logfile,
                       imsg_strerror(err));
            return 1;
        }
    }
    // After this a relative path means something else. The dump is already written at this point,
    // so finish no longer needs to look up r.dump by name.
    if (SIDWALK_CAN_CHANGE && ::chdir(r.stg) != 0) {
        imsg_print(IMSG_ERROR, "Unable to change directory to \"%s\": %s\n", -1, r.stg,
                   imsg_strerror(errno));
        return 1;
    }
    if (sidwalk_before_apply != nullptr) sidwalk_before_apply(r);
    if ((st = sw_apply(r)) != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, "\nUnable to fix protections of \"%s\": %s\n", -1, r.tag,
                   tbs_strerror(st));
        return 1;
    }
    // Supplementary groups are recovered after sw_apply has succeeded, unlike the tree, which was
    // handled right after the walk.
    if (r.recover && sw_recover_groups(r) != 0) {
        imsg_print(IMSG_ERROR, "Unable to recover the QIB's supplementary group list on \"%s\"\n",
                   -1, r.stg);
        return 1;
    }
    return 0;
}

}  // namespace

// Optional hook, null unless something sets it. run calls it directly before sw_apply, when the
// tables are resolved, the log is open and the working directory has been changed.
void (*sidwalk_before_apply)(sidwalk_run& r) = nullptr;

const char* sw_mtype_word(qib_mtype_t mtype) {
    const char* w = qib_utl_mtype_to_str(mtype);
    // Gives an empty string for a type without a word, because the callers here hand the result
    // straight to "%s".
    return w != nullptr ? w : "";
}

// The buffer belongs to the caller and has to hold CREDUTL_SID_STR_SIZE characters, the size used
// for such texts throughout this file.
void sw_sid_text(const credutl_sid_t& sid, char* buf) {
    credutl_sid_to_str(&sid, buf);
}

// The identity that holds once the mapping is applied: the new SID for a mapped entry, the old one
// otherwise. The reference leads into the entry, so it lasts no longer than the entry stays where
// it is.
const credutl_sid_t& sw_current(const sid_entry& e) {
    return e.mapped ? e.new_sid : e.old_sid;
}

int main(int argc, char** argv) {
    ks_system_init();
    std::setlocale(LC_ALL, "");
    imsg_set_app_name(SIDWALK_PROG);
    // Handled before parse, in any letter case and as the first argument only, because the version
    // option needs neither a tag nor a dump path.
    if (argc > 1 && (strcasecmp(argv[1], "-Ver") == 0 || strcasecmp(argv[1], "-Version") == 0)) {
        SIDWALK_PRINT_VERID(0);
        return 0;
    }
    if (argc < 2) usage();
    static sidwalk_run r;
    // Bad usage exits inside this call, before anything has been opened, so no cleanup is due yet.
    parse(r, argc, argv);
    closing c;
    c.r = &r;
    int status = 1;
    PFM_TRY {
        status = run(r, c);
    }
    PFM_CATCH(raised) {
        // An exception passes by the return in run, so the cleanup is done here. The exception is
        // then raised again for the outer handler, and the status returned by finish is not used.
        c.finish(1);
        pfm_raise(raised);
    }
    PFM_END;
    // finish has the last word on the exit status, as closing the databases can still fail.
    return c.finish(status);
}
