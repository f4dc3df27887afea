// The control layer's open and close: the engine task of a handle, the
// engine open, the schema-version file and the lock-manager parameters.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/conf/conf.h"
#include "base/frame/ctrl.h"
#include "base/core/cursor.h"
#include "base/core/engine_call.h"
#include "base/core/err.h"
#include "base/core/handle.h"
#include "base/frame/ident.h"
#include "base/core/misc.h"
#include "base/core/msgs.h"
#include "engine/engine.h"
#include "engine/engine.h"
#include "engine/engine.h"
#include "engine/trans.h"
#include "ks/date_token.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ks/sysutl_user.h"
#include "strings/str/str.h"
#include "tbs/cmsg.h"
#include "tbs/product.h"
#include "tbs/types.h"

namespace {

// Goes true once the page cache has been sized. It is process-wide rather than per handle, so the
// first open that gets that far fixes the size and the cache_pages of later opens has no effect.
bool page_cache_set = false;
// The last number used in an engine user id by this process; db__ctrl_init_task only moves it
// upwards.
long engine_user_counter = 0;

// Reads errno itself, so a caller must report before anything else can change errno.
void common_msg(int type, int index, const std::string& path) {
    imsg_print_shared(type, "libdb", &_tbs_cmsg_tbs_msg_table, index, path.c_str(),
                      imsg_strerror(errno));
}

// A number as "%d" reads it; a value beyond the int range stands at its end.
bool parse_param(const std::string& token, int* out) {
    const char* p = token.c_str();
    const char* d = (*p == '+' || *p == '-') ? p + 1 : p;
    // strtoll answers 0 for text without digits, so this test is what tells "abc" from a real 0.
    // On false *out is left alone. Text after the digits is ignored: "300x" reads as 300.
    if (!std::isdigit(static_cast<unsigned char>(*d))) return false;
    long long v = std::strtoll(p, nullptr, 10);
    // Clamping comes before the cast, so 3000000000 becomes 2147483647 instead of wrapping to a
    // negative number.
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    *out = static_cast<int>(v);
    return true;
}

// Splits the file into tokens; a token beginning with "#" drops the rest of
// its line.
std::vector<std::string> param_tokens(std::FILE* f) {
    std::vector<std::string> tokens;
    std::string cur;
    bool comment = false;
    for (int c = std::fgetc(f);; c = std::fgetc(f)) {
        const bool end = c == EOF;
        // End of file counts as a separator, so a last token without a newline after it is still
        // stored.
        const bool sep = end || c == ' ' || c == '\t' || c == '\n';
        if (comment) {
            // A comment starts only while cur is empty, so leaving here at end of file loses no
            // token.
            if (end) break;
            if (c == '\n') comment = false;
            continue;
        }
        if (sep) {
            if (!cur.empty()) tokens.push_back(cur);
            cur.clear();
            if (end) break;
            continue;
        }
        // Only a "#" at the start of a token opens a comment; in "a#b" it is an ordinary
        // character. Because the rest of the line is dropped before pairing, a comment may stand
        // between a key and its value.
        if (cur.empty() && c == '#') {
            comment = true;
            continue;
        }
        cur += static_cast<char>(c);
    }
    return tokens;
}

std::string join(const std::string& dir, const char* name) {
    return dir + "/" + name;
}

}  // namespace

// Tokens are taken in pairs of key and value. With "-u 500 -q 100 -x 1", users becomes 500, queue
// keeps 1024 because 100 is not above its floor, and "-x" ends the reading with a warning.
void db__ctrl_read_quorl_params(const char* path, db_quorl_params* p) {
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        common_msg(IMSG_WARNING, TBS_MSG_UNABLE_TO_OPEN_FILE, path);
        return;
    }
    const std::vector<std::string> tokens = param_tokens(f);
    std::fclose(f);
    for (std::size_t i = 0; i < tokens.size(); i += 2) {
        const std::string& key = tokens[i];
        int* target = nullptr;
        // The floors equal the defaults in db_quorl_params, so a file can raise a parameter but
        // not lower it. A new default there needs the same change here.
        int floor = 0;
        if (key == "-u") {
            target = &p->users;
            floor = 256;
        } else if (key == "-f") {
            target = &p->files;
            floor = 7;
        } else if (key == "-q") {
            target = &p->queue;
            floor = 1024;
        } else {
            imsg_print(IMSG_WARNING, &_db_db_msg_table, DB_MSG_QUORL_PARSE, path);
            return;
        }
        if (i + 1 >= tokens.size()) return;  // a key without a value ends the reading
        int v = 0;
        // A value that is no number or not above the floor is skipped without a message, and the
        // reading goes on with the next pair.
        if (parse_param(tokens[i + 1], &v) && v > floor) *target = v;
    }
}

namespace {
// The default cache: data and key pages, and the overflow file's index
// pages.  Buffers are mapped, not allocated: pages never used cost no memory.
constexpr int default_cache_pages = 16384;
constexpr int default_index_pages = 320;
}  // namespace

// Prepares everything dt_open needs on the handle. Engine failures raise out of e.run instead of
// being returned. The handle's fields are reset first, so nothing from an earlier open carries
// over.
void db__ctrl_init_task(db_handle* h, const char* dir_c, int cache_pages) {
    pfm_inhibit();
    const std::string dir = dir_c;
    h->overflow_path.clear();
    h->commit_failed = 0;
    h->checkpoint_wait = 0;
    h->trans_kind = DB_TK_NONE;
    h->trans_area = 0;
    h->lock_mode = 0;
    h->engine_lock_timeout = 0;
    h->replica_known = 0;
    h->replica_dbid = 0;
    h->tokens = nullptr;
    h->family_fl = DB_FL_UNKNOWN;
    h->qib_oid = tbs_oid_t{};

    db_quorl_params params;
    // The directory's own parameter file wins over the one in the product's configuration
    // directory. With neither, a warning is given and the defaults stand.
    std::string param_path = join(dir, DB_QUORL_PARAMS_FILE);
    if (::access(param_path.c_str(), F_OK) != 0) {
        char conf[TBS_PNAME_SIZE];
        tbs_product_config_dir(conf, "qib");
        param_path = std::string(conf) + "/db/" + DB_QUORL_PARAMS_FILE;
    }
    if (::access(param_path.c_str(), F_OK) != 0) {
        common_msg(IMSG_WARNING, TBS_MSG_UNABLE_TO_ACCESS, param_path);
    } else {
        db__ctrl_read_quorl_params(param_path.c_str(), &params);
    }

    db::eng e(h);
    e.run([&] { return dt_opentask(&h->task); });

    std::string quorl = join(dir, "quorl");
    // With a common directory configured, the replica uuid goes into the file name so that
    // databases sharing that directory do not meet in one file. Without it the file lies in the
    // database directory itself.
    if (!db_quorl_path.empty()) {
        tbs_uuid_t uuid{};
        if (db__ctrl_get_replica_uuid_file(db_storage_dir_of(dir).c_str(), &uuid) != 0)
            DB_INTERNAL_ERROR();
        char dense[TBS_UUID_DSTR_SIZE];
        tbs_uuid_to_dstr(&uuid, dense);
        quorl = db_quorl_path + "/qib." + dense + ".quorl";
    }
    e.run([&] {
        return dt_lockmgr(quorl.c_str(), params.users, params.files, params.queue, &h->task);
    });
    e.run([&] { return dt_dbwdir((dir + "/").c_str(), &h->task); });
    e.run([&] { return dt_dblog("logs/", &h->task); });

    // Distinct engine user ids for opens in the same second.
    struct timeval now {};
    date_get_timeval(&now);
    long id_value = static_cast<long>(now.tv_sec);
    // If two opens fall in second 1000, the first takes 1000 and the second 1001; an open in
    // second 1001 then takes 1002. The process id in the name below separates processes that reach
    // the same number.
    if (id_value <= engine_user_counter) id_value = engine_user_counter + 1;
    engine_user_counter = id_value;
    char user_id[64];
    std::snprintf(user_id, sizeof user_id, "%lx%d", id_value, static_cast<int>(::getpid()));
    e.run([&] { return dt_dbuserid(user_id, &h->task); });
    // Must agree with the working directory, log directory and user id given to the engine above,
    // because db__ctrl_term_task removes the file by this path.
    h->overflow_path = dir + "/logs/" + user_id + ".log";

    e.run([&] { return dt_setfiles(50, &h->task); });
    e.run([&] { return dt_settafvars(db_taf_sleep, db_taf_retries, &h->task); });
    if (!page_cache_set) {
        // The page cache is the process's working set of every open qib: a
        // key descent of the larger qibs touches more key pages than a few,
        // and look-ups over a qib larger than the cache miss on most pages,
        // so a small or absent cache size gets a cache of 64 MiB of 4 KiB
        // pages; a given size keeps an eighth of itself for key pages.  The
        // index-page table is walked whole at every transaction, so the
        // default keeps it at the size it always had.
        const bool given = cache_pages > 64;
        const int total = given ? cache_pages : default_cache_pages;
        // A given size of 1000 is split into 125 key pages and 875 data pages. A size of 64 or
        // less gets 16384 data pages with 320 key pages on top, not taken out of them.
        const int key_pages = given ? std::max(4, total / 8) : default_index_pages;
        const int data_pages = given ? total - key_pages : total;
        e.run([&] { return d_setpages(data_pages, key_pages); }, {DBE_SETPAGES});
        page_cache_set = true;
    }
    pfm_enable();
}

// Also serves opens that failed halfway: a task that is not open is skipped, and clearing
// overflow_path keeps a second call from unlinking again. After a failed commit the log file stays
// on disk.
void db__ctrl_term_task(db_handle* h) {
    if (h->task.v != nullptr) db::eng(h).run([&] { return dt_closetask(&h->task); });
    h->task = TASK{};
    if (!h->commit_failed && !h->overflow_path.empty()) ::unlink(h->overflow_path.c_str());
    h->overflow_path.clear();
    db__token_free_all(h);
    db__str_file_really_free_80(h, 1);  // drops regions still queued
}

int db__ctrl_engine_open(const char* dir, const char* mode, int cache_pages, db_handle* h) {
    pfm_inhibit();
    // Files created during the open get no write or execute permission for group and others. The
    // old mask is put back on both return paths.
    const mode_t saved_mask = ::umask(033);
    db__ctrl_init_task(h, dir, cache_pages);
    // Called directly and not through e.run, so that a failed open is reported and answered with 0
    // instead of raised.
    const int st = dt_open(DB_ENGINE_DB_NAME, mode, &h->task);
    if (st != 0) {
        // Kept at once, since the message calls that follow may change errno before it is compared
        // with EACCES.
        const int saved = errno;
        if (st == DBS_UNAVAIL) {
            imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_TOO_MANY_DBS);
        } else {
            db__err_print_err_info(h);
            if (saved == EACCES)
                imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_OPEN_PERMISSION, dir,
                           sysutl_myloginname());
        }
        imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_CANNOT_OPEN, dir);
        // Clears the engine's status once the failure has been reported, before the task is
        // closed.
        db_status = 0;
        db__ctrl_term_task(h);
        ::umask(saved_mask);
        pfm_enable();
        return 0;
    }
    db::eng e(h);
    // Mode "o" turns on the engine's DBO_SYNC option; the other modes get forced writes and, when
    // one is configured, the journal size limit.
    if (mode[0] == 'o') {
        e.run([&] { return dt_on_opt(DBO_SYNC, &h->task); });
    } else {
        db__misc_set_force_write(h, 1);
        if (db_stats_state.journal_limit > 0)
            e.run([&] { return dt_settjfsize(db_stats_state.journal_limit, &h->task); });
    }
    ::umask(saved_mask);
    pfm_enable();
    return 1;
}

// A file that holds the number 0 gives the same answer as an unreadable one, so callers can treat
// 0 only as "no usable version".
int db__ctrl_get_schema_version(const char* dir, const char* file) {
    pfm_inhibit();
    long version = 0;
    const std::string path = join(dir, file);
    if (path.size() >= TBS_PNAME_SIZE) {
        imsg_print_shared(IMSG_ERROR, "libdb", &_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_TOO_SMALL);
    } else if (std::FILE* f = std::fopen(path.c_str(), "r"); f == nullptr) {
        common_msg(IMSG_ERROR, TBS_MSG_UNABLE_TO_OPEN_FILE, path);
    } else {
        if (std::fscanf(f, "%ld", &version) != 1) {
            version = 0;
            common_msg(IMSG_ERROR, TBS_MSG_UNABLE_TO_READ_FILE, path);
        }
        // A failing close is reported, but the version already read still counts.
        if (std::fclose(f) != 0) common_msg(IMSG_ERROR, TBS_MSG_UNABLE_TO_CLOSE_FILE, path);
    }
    pfm_enable();
    // Checked before the cast: where long has 64 bits, 4294967376 would otherwise be cut down to
    // 80 and pass for a supported schema.
    if (version < INT_MIN || version > INT_MAX) version = 0;
    return static_cast<int>(version);
}

// Runs in a fixed order: take the owner's identity if that is switched on, check the schema
// version, open the engine, open the strings file, return to root. The schema is checked first so
// that an unsupported database is never handed to the engine.
int db__ctrl_open_db(const char* dir, int cache_pages, int no_trans, db_handle* h,
                     const char* schema_file) {
    int uid = 0;
    int gid = 0;
    int result = DB_FAILED;
    bool identity_ok = true;
    if (db_dynamic_effective_ids_switch_enabled) {
        result = db__ctrl_set_effective_ids_from_db_dir(dir, &uid, &gid);
        // When the switch of identity fails, its own result is what the caller gets, and nothing
        // is opened.
        identity_ok = result == 0;
    }
    if (identity_ok) {
        const int version = db__ctrl_get_schema_version(dir, schema_file);
        bool supported = false;
        for (int s : db_supported_schemas) supported = supported || s == version;
        if (version == 0) {
            imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_NO_SCHEMA_VERSION, dir, schema_file);
            result = DB_FAILED;
        } else if (!supported) {
            imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_SCHEMA_UNSUPPORTED, version);
            // Compares with the first entry only, which therefore has to be the lowest supported
            // schema. An unsupported number above it, even one between two supported ones, answers
            // DB_SCHEMA_TOO_NEW.
            result = version < db_supported_schemas[0] ? DB_SCHEMA_TOO_OLD : DB_SCHEMA_TOO_NEW;
        } else {
            h->schema_version = version;
            // Set before the open so that it already holds when the strings file is opened below.
            if (no_trans) suppress_str_file_dsync = 1;
            if (!db__ctrl_engine_open(dir, no_trans ? "o" : "s", cache_pages, h)) {
                result = DB_FAILED;
            } else {
                const int opened = version == DB_SCHEMA_LEGACY ? db__str_file_open_54(h, dir, 0)
                                                               : db__str_file_open_80(h, dir, 0);
                if (!opened) {
                    // The engine database is open by now, so it is taken down in the same order as
                    // in db__ctrl_close_db.
                    db__str_file_close_80(h);
                    db::eng(h).run([&] { return dt_close(&h->task); });
                    db__ctrl_term_task(h);
                    result = DB_FAILED;
                } else {
                    result = DB_OK;
                }
            }
        }
    }
    h->owner_uid = uid;
    h->owner_gid = gid;
    // uid stays 0 unless the identity call filled it in, so 0 means there is nothing to return
    // from. If the return fails after a good open, the database is closed again, so DB_OK is not
    // answered under the wrong identity. A failed open has already cleaned up after itself.
    if (uid != 0 && db__ctrl_return_to_root() != 0 && result == DB_OK) {
        db__ctrl_close_db(h);
        result = DB_FAILED;
    }
    return result;
}

// The task goes last because dt_close still works on it. The answer is 1 on every return; engine
// errors leave by a raise instead.
int db__ctrl_close_db(db_handle* h) {
    pfm_inhibit();
    db__str_file_close_80(h);
    db::eng(h).run([&] { return dt_close(&h->task); });
    db__ctrl_term_task(h);
    pfm_enable();
    return 1;
}
