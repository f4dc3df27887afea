// The scrubber's run: command line, the qibs to scrub, the scrub decision,
// each qib's pools, the file-system record and the exit status.

#include <strings.h>

#include <clocale>
#include <new>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "brenx/rgy_cursor.h"
#include "brenx/rgy_entry.h"
#include "cl/cl.h"
#include "ks/clp.h"
#include "ks/hostutl_where.h"
#include "ks/imsg.h"
#include "ks/imsg_log.h"
#include "ks/stg.h"
#include "ks/strutl.h"
#include "ks/sysutl_host.h"
#include "qib/qib_ob.h"
#include "qib/qib_ob_stg.h"
#include "qib/qib_obj.h"
#include "qib/qib_tools.h"
#include "scrub/scrub.h"
#include "tbs/banner.h"
#include "tbs/product.h"
#include "tbs/status.h"

// The banners of -Ver and -VerAll: the program's, then the repository
// and object-database libraries'.
TBS_DEFINE_VERID(scrubber)
TBS_DEFINE_VERID(libqib)
TBS_DEFINE_VERID(libdb)

namespace {

// The letters read_options switches on. A letter listed here without a case there is accepted and
// does nothing, which is how -n and -y behave, so a new option needs both changes.
constexpr const char* OPTIONS = "ad[r:][w:][efo][k:p:][ny]";
constexpr qib_mtype_t POOL_MTYPE = 12;
constexpr int HOST_SIZE = 64;

struct kind_word {
    const char* name;
    int kind;
};
// read_options matches these words as prefixes, so "sources" still selects "source". No word may
// therefore be the beginning of another, and no kind may be 0, because 0 stands there for a word
// that was not recognised.
constexpr kind_word kind_words[] = {{"source", SCRUB_KIND_SOURCE},
                                    {"do", SCRUB_KIND_DO},
                                    {"cltxt", SCRUB_KIND_CLTXT}};

// The text keeps the newline ctime_r puts at its end, and the fallback is a bare newline, so
// messages can count on the line break in both cases. Callers use c_str() on the temporary inside
// one call, which is as long as it lives.
std::string now_text() {
    const std::time_t t = static_cast<std::time_t>(scrub_now());
    char buf[64];
    const char* s = ::ctime_r(&t, buf);
    return s != nullptr ? s : "\n";
}

void info(int index, auto... args) {
    scrub_msg(IMSG_INFO, index, args...);
}

// Empty items are dropped: "a,,b," gives "a" and "b", and "" or "," gives an empty list. The end
// of the string is handled like a comma so that the last item is stored before the loop ends.
std::vector<std::string> split(const char* list) {
    std::vector<std::string> out;
    std::string cur;
    for (const char* p = list;; ++p) {
        if (*p == ',' || *p == '\0') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
            if (*p == '\0') break;
        } else {
            cur += *p;
        }
    }
    return out;
}

// The names are first compared as they stand, without regard to case, and the canonical forms are
// looked up only if that fails. If either lookup fails, the host counts as another one, so the qib
// is refused rather than scrubbed from the wrong machine.
bool is_this_host(const char* host) {
    const char* me = sysutl_myhostname();
    if (strcasecmp(host, me) == 0) return true;
    char a[1024], b[1024];
    return sysutl_host_canonical(host, a) == 0 && sysutl_host_canonical(me, b) == 0 &&
           strcasecmp(a, b) == 0;
}

// 0 done, 1 usage error, another value: stop with that status.
int read_options(int argc, char** argv, std::vector<std::string>* paths) {
    cl_args* cl = nullptr;
    const char* why = nullptr;
    if (cl_parse_argv(argc - 1, argv + 1, OPTIONS, &cl, &why) != 0) {
        scrub_msg(IMSG_ERROR, SCRUB_MSG_CL_PARSE, why);
        return 1;
    }
    int opt;
    const char* value = nullptr;
    const char* given = nullptr;
    bool bad = false;
    // A positive result is an option letter, 0 ends the options and a negative one is an error.
    // Options act in the order they are returned, so where -e or -f and -o are both given, the
    // last one returned decides forced.
    while ((opt = cl_getopt(cl, &value, &why, &given)) > 0) {
        switch (opt) {
        case 'a': scrub_set.all = true; break;
        case 'd': scrub_set.debug = true; break;
        case 'e': scrub_set.everything = scrub_set.forced = true; break;
        case 'f': scrub_set.forced = true; break;
        // Clears forced only: after -e, everything stays set, and scrub_policy_mgr still ignores
        // the size limits.
        case 'o': scrub_set.forced = false; break;
        case 'r':
            scrub_set.rts = static_cast<int>(strutl_process_long_param(
                value, SCRUB_RTS_DEFAULT, SCRUB_RTS_MIN, SCRUB_RTS_MAX));
            break;
        case 'w':
            scrub_set.wts = static_cast<int>(strutl_process_long_param(
                value, SCRUB_WTS_DEFAULT, SCRUB_WTS_MIN, SCRUB_WTS_MAX));
            break;
        case 'k': {
            // Each -k starts its set again, so the last one given replaces the earlier ones, while
            // the names of several -p options add up.
            scrub_set.kinds = 0;
            for (const std::string& w : split(value)) {
                int kind = 0;
                for (const kind_word& k : kind_words)
                    if (w.compare(0, std::strlen(k.name), k.name) == 0) kind = k.kind;
                // The remaining words are still examined after an unknown one, so one run reports
                // all the bad words of the list.
                if (kind == 0) {
                    scrub_msg(IMSG_ERROR, SCRUB_MSG_UNKNOWN_KIND, w.c_str());
                    bad = true;
                } else {
                    // The set is a bit mask indexed by kind: "do,cltxt" sets bit SCRUB_KIND_DO and
                    // bit SCRUB_KIND_CLTXT. list_pools tests the same bits.
                    scrub_set.kinds |= 1u << kind;
                }
            }
            // A list without words, such as ",", selects nothing and is treated as a usage error.
            if (scrub_set.kinds == 0) bad = true;
            break;
        }
        case 'p':
            for (const std::string& w : split(value)) {
                // An overlong pool name leaves at once with a value other than 1, so that run
                // stops without printing the usage text. The parsed command line has to be freed
                // here because the common exit below is not reached.
                if (w.size() > static_cast<std::size_t>(SCRUB_POOL_NAME_MAX)) {
                    scrub_msg(IMSG_ERROR, SCRUB_MSG_NAME_TOO_LONG);
                    cl_free(&cl);
                    return 3;
                }
                scrub_set.pool_names.push_back(w);
            }
            break;
        default: break;  // -n, -y
        }
        // The break inside the switch leaves only the switch; this one leaves the loop. opt is
        // still positive then, so the option error below is not reported on top of the message
        // already given.
        if (bad) break;
    }
    if (opt < 0) {
        scrub_msg(IMSG_ERROR, SCRUB_MSG_CL_OPTION, why, given);
        bad = true;
    }
    while (const char* arg = cl_getarg(cl)) paths->push_back(arg);
    cl_free(&cl);
    // The -a option collects the pathnames itself, so naming some as well is a usage error.
    if (!bad && scrub_set.all && !paths->empty()) bad = true;
    return bad ? 1 : 0;
}

// The qib of a pathname ("host:pathname" names the part after the ':').
bool qib_of_path(const std::string& given, scrub_qib* q) {
    // Only the first colon divides the name, and the host in front of it is not used: the host
    // that counts is the one the registry gives for the replica. A pathname that itself contains a
    // colon loses everything up to it.
    const std::size_t colon = given.find(':');
    q->pname = colon == std::string::npos ? given : given.substr(colon + 1);
    if (qib_ob_stg_pname_to_replica_uuid(q->pname.c_str(), &q->replica) != TBS_STATUS_OK) {
        scrub_msg(IMSG_ERROR, SCRUB_MSG_NO_REPLICA, q->pname.c_str());
        return false;
    }
    char host[HOST_SIZE] = "", local[SCRUB_PNAME_SIZE] = "";
    tbs_status_t st = rgy_getinfo_by_uuid(RGY_DB_QIB_OBJECT, nullptr, nullptr,
                                          RGY_ITEM_QIB_REPLICA, &q->replica, sizeof host, host,
                                          sizeof local, local, 0, nullptr, 0, nullptr);
    if (st != TBS_STATUS_OK) {
        scrub_msg(IMSG_ERROR, SCRUB_MSG_RGY_QIB, q->pname.c_str(), tbs_strerror(st));
        return false;
    }
    // Comes after the registry lookup because host is filled there. Everything later opens the
    // pools through local pathnames, so a replica registered on another host must not get past
    // this point.
    if (!is_this_host(host)) {
        scrub_msg(IMSG_ERROR, SCRUB_MSG_NOT_LOCAL, given.c_str());
        return false;
    }
    q->host = host;
    if (rgy_getuuid_by_uuid(RGY_DB_QIB_OBJECT, nullptr, nullptr, RGY_ITEM_QIB_REPLICA,
                            &q->replica, RGY_ITEM_QIB_FAMILY, &q->family, nullptr) !=
        TBS_STATUS_OK) {
        scrub_msg(IMSG_ERROR, SCRUB_MSG_NO_REPLICA, q->pname.c_str());
        return false;
    }
    return true;
}

// Lists the qib's pools and selects those to scrub; false ends the qib.
tbs_status_t list_pools(scrub_qib* q, scrub_fs_list* fss) {
    qib_cursor_h_t cursor = 0;
    std::vector<tbs_dbid_t> dbids;
    tbs_dbid_t batch[SCRUB_MAX_POOLS];
    // A cursor of 0 after a call means the listing is complete. The size test stops a listing that
    // goes on after SCRUB_MAX_POOLS pools have been collected.
    do {
        int count = 0;
        const tbs_status_t st =
            qib_ob_next_objs(q->qibh, POOL_MTYPE, &cursor, SCRUB_MAX_POOLS, batch, &count);
        if (st != TBS_STATUS_OK) {
            scrub_msg(IMSG_ERROR, SCRUB_MSG_NEXT_POOLS, q->name.c_str(), tbs_strerror(st));
            if (cursor != 0) qib_ob_cursor_close(q->qibh, &cursor);
            return st;
        }
        dbids.insert(dbids.end(), batch, batch + count);
    } while (cursor != 0 && dbids.size() < static_cast<std::size_t>(SCRUB_MAX_POOLS));
    // The cursor is still open, so the limit was reached before the end of the list. The qib fails
    // as a whole instead of being scrubbed with some of its pools left out, and the cursor is
    // closed first.
    if (cursor != 0) {
        qib_ob_cursor_close(q->qibh, &cursor);
        scrub_msg(IMSG_ERROR, SCRUB_MSG_NEXT_POOLS, q->name.c_str(),
                  tbs_strerror(TBS_ST_ERROR));
        return TBS_ST_ERROR;
    }
    q->pools.reserve(dbids.size());
    for (const tbs_dbid_t dbid : dbids) {
        char name[256];
        tbs_status_t st = qib_obj_get_name(q->qibh, dbid, sizeof name, name);
        if (st != TBS_STATUS_OK) {
            scrub_msg(IMSG_ERROR, SCRUB_MSG_POOL_NAME, q->name.c_str(),
                      static_cast<unsigned>(dbid), tbs_strerror(st));
            return st;
        }
        // What is needed from pi is copied into p before qib_pool_free_info, so nothing may read
        // pi.text after that call. An absent text becomes an empty alert, which scrub_policy_mgr
        // takes as no command to run.
        qib_pool_info_t pi{};
        if ((st = qib_pool_get_info(q->qibh, dbid, STG_AREA_HEAP, &pi)) != TBS_STATUS_OK) {
            scrub_msg(IMSG_ERROR, SCRUB_MSG_POOL_INFO, q->name.c_str(), name, tbs_strerror(st));
            return st;
        }
        scrub_pool p;
        p.qib = q;
        p.name = name;
        p.dbid = dbid;
        p.kind = static_cast<int>(pi.kind);
        p.max_kb = pi.value1;
        p.reclaim_kb = pi.value2;
        p.age_hours = pi.value3;
        p.alert = pi.text != nullptr ? pi.text : "";
        qib_pool_free_info(q->qibh, &pi);
        p.ops = scrub_kind_ops(p.kind);
        bool selected;
        // Names given with -p replace the choice by kind entirely: a named pool is taken even if
        // its kind is not in scrub_set.kinds. The range test in the other branch keeps the shift
        // below the width of the mask.
        if (!scrub_set.pool_names.empty()) {
            selected = false;
            for (const std::string& n : scrub_set.pool_names) selected = selected || n == p.name;
        } else {
            selected = p.kind > 0 && p.kind < 32 && (scrub_set.kinds & (1u << p.kind)) != 0;
        }
        // A kind without operations is passed over silently, even when the pool was named, since
        // scrub_pool_run calls through ops without testing it.
        if (!selected || p.ops == nullptr) continue;
        char pname[SCRUB_PNAME_SIZE];
        if ((st = qib_pool_get_pname(q->qibh, dbid, 0, sizeof pname, pname)) != TBS_STATUS_OK) {
            scrub_msg(IMSG_ERROR, SCRUB_MSG_POOL_PNAME, q->name.c_str(), name, tbs_strerror(st));
            return st;
        }
        p.pname = pname;
        char mount[SCRUB_PNAME_SIZE];
        // Pools on the same mount point share one file-system entry, which is why the pool's
        // pathname is turned into its mount point before the lookup.
        if (fileutl_mount_pname(pname, mount, sizeof mount) != 0) {
            scrub_msg(IMSG_ERROR, SCRUB_MSG_MOUNT_POINT, pname, imsg_strerror(errno));
            return TBS_ST_ERROR;
        }
        p.fs = fss->find_or_add(mount);
        q->pools.push_back(std::move(p));
    }
    // The addresses are handed out only after the last push_back, since growing the vector would
    // move the pools. For the same reason q->pools must not be changed after this, and an earlier
    // error return leaves no pool of this qib registered with a file system.
    for (scrub_pool& p : q->pools) p.fs->pools.push_back(&p);
    return TBS_STATUS_OK;
}

// Opens the qib, selects its pools and scrubs them one after another. The first pool that fails
// ends the qib, and its status is returned; pools already scrubbed stay scrubbed. The closing
// steps are run on success and on failure alike.
tbs_status_t scrub_qib_pools(scrub_qib* q, scrub_fs_list* fss) {
    info(SCRUB_MSG_QIB_STARTED, q->host.c_str(), q->pname.c_str(), now_text().c_str());
    tbs_status_t st = qib_ob_register_replica(&q->replica, &q->family, q->host.c_str(),
                                              q->pname.c_str(), 0, &q->qibh);
    if (st != TBS_STATUS_OK) {
        scrub_msg(IMSG_ERROR, SCRUB_MSG_ACCESS_QIB, q->name.c_str(), tbs_strerror(st));
    } else if ((st = list_pools(q, fss)) == TBS_STATUS_OK) {
        for (scrub_pool& p : q->pools) {
            // The decision is made per file system, so a selected pool is left alone when the one
            // it lies on is not marked. That is not an error and leaves st as it was.
            if ((p.fs->flags & SCRUB_FS_NEEDS_SCRUB) == 0) {
                info(SCRUB_MSG_FS_UNDER, q->name.c_str(), p.name.c_str());
                continue;
            }
            if ((st = scrub_pool_run(&p)) != TBS_STATUS_OK) break;
        }
    }
    if (st != TBS_STATUS_OK) scrub_msg(IMSG_WARNING, SCRUB_MSG_SKIPPING, q->name.c_str());
    info(SCRUB_MSG_QIB_FINISHED, q->host.c_str(), q->pname.c_str(), now_text().c_str());
    // The handle is still null if registering the replica did not supply one, so it is tested
    // before it is closed.
    if (q->qibh != nullptr) qib_ob_close_resources(&q->qibh);
    scrub_free_sdv(q);
    return st;
}

// Takes the qib of the pathname when it is found, local and the caller is
// privileged on it; false (and a warning) otherwise.
bool admit(const std::string& given, std::vector<scrub_qib>* qibs) {
    scrub_qib q;
    if (!qib_of_path(given, &q)) {
        scrub_msg(IMSG_WARNING, SCRUB_MSG_SKIPPING, given.c_str());
        return false;
    }
    // The name is rebuilt from the registered host and the stripped pathname, so messages show the
    // same form however the qib was given.
    q.name = q.host + ":" + q.pname;
    if (qib_ob_is_privileged_closed(q.host.c_str(), q.pname.c_str(), &q.replica, &q.family) ==
        0) {
        scrub_msg(IMSG_WARNING, SCRUB_MSG_NOT_PRIVILEGED, q.name.c_str());
        scrub_msg(IMSG_WARNING, SCRUB_MSG_SKIPPING, q.name.c_str());
        return false;
    }
    qibs->push_back(std::move(q));
    return true;
}

// Expects the log state run set up: the log is ended only without -d, because only then was it
// started. The status passes through unchanged so that callers can return it directly.
int finish(int status) {
    info(SCRUB_MSG_FINISHED, now_text().c_str());
    info(SCRUB_MSG_EXITING, imsg_get_app_name(), status);
    if (!scrub_set.debug) imsg_end_log();
    return status;
}

}  // namespace

namespace {

// Control passes from the options to the list of qibs, then to the decision whether to scrub at
// all, and last to each qib in turn. The exit status is 1 if something failed or a qib was
// refused, 2 if only nonfatal trouble was noted, and 0 otherwise.
int run(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    imsg_set_app_name(argv[0]);
    // Answered before the options are parsed, and only in first place, since these words are not
    // in OPTIONS.
    if (argc > 1 && (strcasecmp(argv[1], "-Ver") == 0 || strcasecmp(argv[1], "-Version") == 0 ||
                     strcasecmp(argv[1], "-VerAll") == 0)) {
        scrubber_print_verid(0);
        if (strcasecmp(argv[1], "-VerAll") == 0) {
            libqib_print_verid(0);
            libdb_print_verid(0);
        }
        return 0;
    }
    clp_log_cl_args(imsg_get_app_name(), argc, argv, nullptr);
    std::vector<std::string> paths;
    const int rc = read_options(argc, argv, &paths);
    // Only a usage error prints the usage text; the other failures have already said what was
    // wrong. Both end with exit status 1.
    if (rc == 1) {
        scrub_msg(IMSG_INFO, SCRUB_MSG_USAGE, imsg_get_app_name());
        return 1;
    }
    if (rc != 0) return 1;
    if (!scrub_set.debug) {
        char log[SCRUB_PNAME_SIZE];
        imsg_start_log(tbs_product_log_dir(log, SCRUB_LOG_NAME), 0, 1);
    }
    info(SCRUB_MSG_STARTED, now_text().c_str());
    ::setenv("TOVIN_ACL_RECOVERY_MODE", "QUIET", 1);

    int status = 0;
    std::vector<scrub_qib> qibs;
    if (scrub_set.all) {
        qibinfo** all = nullptr;
        int count = 0;
        const tbs_status_t st = qib_utl_get_all_qibs(1, STG_AREA_HEAP, &all, &count);
        if (st != TBS_STATUS_OK) {
            scrub_msg(IMSG_ERROR, SCRUB_MSG_RGY_INFO, tbs_strerror(st));
            status = 1;
        }
        // The host's qibs pass the tests of qibs named by pathname.
        for (int i = 0; i < count; ++i) {
            // A qib whose storage pathname cannot be had is left out and turns the exit status to
            // 1, while the others go on.
            char stg[SCRUB_PNAME_SIZE];
            if (qib_ob_get_stg_pname(all[i], sizeof stg, stg) == TBS_STATUS_OK)
                paths.push_back(stg);
            else
                status = 1;
        }
        if (all != nullptr) stg_free(all);
    }
    // The vector has to be complete before the first qib is scrubbed: each pool keeps a pointer to
    // its scrub_qib, and a later push_back could move them.
    for (const std::string& p : paths)
        if (!admit(p, &qibs)) status = 1;
    char fs_path[SCRUB_PNAME_SIZE];
    const std::string fs_info = tbs_product_cache_dir(fs_path, SCRUB_FS_INFO_NAME);
    scrub_fs_list fss;
    scrub_fs_init(fs_info, &fss);
    if (!scrub_fs_needed(&fss)) {
        info(SCRUB_MSG_NO_SCRUB);
        // The file-system record is written only by a run in which no qib was refused or failed,
        // here as well as at the end.
        if (status != 1) scrub_fs_save_info(fs_info, &fss);
        return finish(status);
    }
    tbs_status_t failed = TBS_STATUS_OK;
    for (scrub_qib& q : qibs) {
        const tbs_status_t st = scrub_qib_pools(&q, &fss);
        // A failing qib does not stop the ones after it.
        if (st != TBS_STATUS_OK && failed == TBS_STATUS_OK) failed = st;
    }
    if (failed != TBS_STATUS_OK) {
        status = 1;
        // After a failed run over all qibs the record is deleted, so the next run does not find
        // the old one. A run over named qibs leaves the file as it is.
        if (scrub_set.all) std::remove(fs_info.c_str());
    } else if (status != 1) {
        scrub_fs_save_info(fs_info, &fss);
        // Reached only if no qib failed and none was refused. A single file that could not be
        // removed, noted by scrub_nonfatal, gives 2 here.
        status = scrub_set.first_nonfatal != 0 ? 2 : 0;
    }
    return finish(status);
}

}  // namespace

// Running out of memory anywhere in the run ends up here, and the exception does not leave the
// program's entry point. Other exceptions are not caught.
int scrub_main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        scrub_msg(IMSG_ERROR, SCRUB_MSG_NO_MEMORY);
        return 1;
    }
}
