// Creating a qib database, the schema-version queries and the removal
// entries.
//
// A new database directory holds the dictionary "qib_db.dbd" (a copy of the
// installed template "qib_db_<schema>.dbd" of the product's server
// directory, mode 0640), the engine's data and key files, the strings file,
// the directory "logs" (owner, group and permission bits of the database
// directory) and the schema version file "qib_db_schema_version": the
// schema number in decimal and a newline.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "base/conf/conf.h"
#include "base/frame/ctrl.h"
#include "db/db_dump.h"
#include "base/core/engine_call.h"
#include "base/core/err.h"
#include "base/core/ext.h"
#include "base/frame/frame.h"
#include "base/core/handle.h"
#include "base/frame/ident.h"
#include "base/core/msgs.h"
#include "engine/engine.h"
#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "strings/str/str.h"
#include "base/sys/sysrec.h"
#include "tbs/cmsg.h"
#include "tbs/product.h"
#include "tbs/types.h"

namespace {

// Creates qib databases and answers the schema-version and removal calls. The creating entries all
// end in create_db, which takes the owner's identity if switching is enabled, settles the schema,
// lays down the dictionary and logs, then opens, initialises and closes the engine data. The
// schema version file comes last, after the close. Public calls read the configuration first and
// then run their body inside call_no_handle.
constexpr int copy_flags = FILEUTL_CP_REPLACE | FILEUTL_CP_TIMES | FILEUTL_FOLLOW_LINKS;

// The text comes from errno, so this must be called before anything else can change errno after
// the failing call.
void common_msg(int index, const std::string& path) {
    imsg_print_shared(IMSG_ERROR, "libdb", &_tbs_cmsg_tbs_msg_table, index, path.c_str(),
                      imsg_strerror(errno));
}

void too_long() {
    imsg_print_shared(IMSG_ERROR, "libdb", &_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_TOO_SMALL);
}

bool is_supported(int schema) {
    for (int s : db_supported_schemas) {
        if (s == schema) return true;
    }
    return false;
}

// Restores the file-creation mask on every way out.
struct mask_guard {
    // Mask 033 takes write and execute from group and others: a file asked for with 0666 gets
    // 0644, a directory asked for with 0777 gets 0744. The mask belongs to the whole process,
    // which is why the old one is put back.
    mode_t saved = ::umask(033);
    ~mask_guard() { ::umask(saved); }
};

// The template copy with its mode: true on success (reported otherwise).
bool copy_dictionary(const std::string& dir, int schema) {
    char templ[TBS_PNAME_SIZE];
    const std::string name = "qib_db_" + std::to_string(schema) + ".dbd";
    tbs_product_server_dir(templ, name.c_str());
    const std::string target = dir + "/" + DB_DICTIONARY_NAME;
    // Both paths must leave room for the closing null. The template path is held one character
    // shorter than that, so a text that fills its buffer completely is refused too.
    if (std::string(templ).size() + 1 >= TBS_PNAME_SIZE || target.size() >= TBS_PNAME_SIZE) {
        too_long();
        return false;
    }
    // The copy may replace an existing dictionary. On failure no message is added here.
    if (fileutl_cp(templ, target.c_str(), copy_flags) != 0) return false;
    struct stat st {};
    // chmod sets the mode outright, whatever the template's mode or the current mask.
    if (fileutl_stat(target.c_str(), 1, &st) != 0 || ::chmod(target.c_str(), 0640) != 0) {
        common_msg(TBS_MSG_UNABLE_TO_ACCESS, target);
        return false;
    }
    return true;
}

// The directory "logs" with the database directory's owner, group and
// permission bits; an existing one is left alone.
bool make_logs(const std::string& dir) {
    const std::string logs = dir + "/logs";
    struct stat st {};
    if (fileutl_stat(logs.c_str(), 1, &st) == 0) return true;
    // Only a missing entry leads on to creation; another error, such as a denied search, is
    // reported and ends the attempt.
    if (errno != ENOENT) {
        common_msg(TBS_MSG_UNABLE_TO_ACCESS, logs);
        return false;
    }
    if (::mkdir(logs.c_str(), 0777) != 0) {
        common_msg(TBS_MSG_UNABLE_TO_CREATE_DIR, logs);
        return false;
    }
    struct stat dst {};
    if (fileutl_stat(dir.c_str(), 1, &dst) != 0) {
        common_msg(TBS_MSG_UNABLE_TO_ACCESS, dir);
        return false;
    }
    // chmod is not subject to the creation mask, so a database directory with mode 0775 gives logs
    // 0775, although mkdir under mask 033 made it 0744. The 07777 drops the file type bits and
    // keeps the set-id and sticky bits.
    if (::chown(logs.c_str(), dst.st_uid, dst.st_gid) != 0 ||
        ::chmod(logs.c_str(), dst.st_mode & 07777) != 0) {
        common_msg(TBS_MSG_UNABLE_TO_CHMOD, logs);
        return false;
    }
    return true;
}

// 1 written, 0 failed (reported).
int write_schema_version(const std::string& dir, int schema, const char* file) {
    pfm_inhibit();
    mask_guard mask;
    int ok = 0;
    const std::string path = dir + "/" + file;
    if (path.size() >= TBS_PNAME_SIZE) {
        too_long();
    } else if (std::FILE* f = std::fopen(path.c_str(), "w"); f == nullptr) {
        common_msg(TBS_MSG_UNABLE_TO_OPEN_FILE, path);
    } else {
        const bool written = std::fprintf(f, "%ld\n", static_cast<long>(schema)) > 0;
        if (!written) common_msg(TBS_MSG_UNABLE_TO_WRITE_FILE, path);
        // The text is buffered, so a full disk may show only at the close. Success needs both the
        // print and the close to work.
        if (std::fclose(f) != 0) {
            common_msg(TBS_MSG_UNABLE_TO_CLOSE_FILE, path);
        } else {
            ok = written ? 1 : 0;
        }
    }
    pfm_enable();
    return ok;
}

// Creates the database, its schema version file under the name given; 0,
// 1, 5, 6 or the owner-identity result.
int create_db(const std::string& dir, int schema, const char* schema_file) {
    pfm_inhibit();
    mask_guard mask;
    int result = DB_FAILED;
    int uid = 0;
    bool identity_ok = true;
    if (db_dynamic_effective_ids_switch_enabled) {
        // uid stays 0 unless this call fills it in, and the later returns to root depend on it
        // being nonzero.
        result = db__ctrl_set_effective_ids_from_db_dir(dir.c_str(), &uid, nullptr);
        identity_ok = result == 0;
        // After a successful switch the result goes back to DB_FAILED, so the later steps need not
        // set it when they fail; only the written version file turns it into DB_OK.
        result = identity_ok ? DB_FAILED : result;
    }
    // The table runs from oldest to newest, so its last element is the newest schema.
    if (schema == DB_SCHEMA_NEWEST) schema = std::end(db_supported_schemas)[-1];
    if (!identity_ok) {
        // The owner's identity could not be had: nothing was touched.
    } else if (!is_supported(schema)) {
        imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_SCHEMA_UNSUPPORTED, schema);
        // With 54 and 80 supported, 53 is too old, 81 is too new, and 60, which lies between them,
        // gives plain DB_FAILED.
        result = schema < db_supported_schemas[0]              ? DB_SCHEMA_TOO_OLD
                 : schema > std::end(db_supported_schemas)[-1] ? DB_SCHEMA_TOO_NEW
                                                               : DB_FAILED;
    } else if (copy_dictionary(dir, schema) && make_logs(dir)) {
        // The record is local and serves only this creation; no handle reaches the caller.
        db_handle rec;
        db_handle* h = &rec;
        h->db_dir = dir;
        h->client_name = "";
        if (db__ctrl_engine_open(dir.c_str(), "c", 0, h)) {
            h->schema_version = schema;
            suppress_str_file_dsync = 1;
            const int opened = schema == DB_SCHEMA_LEGACY ? db__str_file_open_54(h, dir.c_str(), 1)
                                                          : db__str_file_open_80(h, dir.c_str(), 1);
            // The engine is already open here, so a strings file that cannot be opened still needs
            // the close.
            if (!opened) {
                db__ctrl_close_db(h);
            } else {
                PFM_TRY {
                    db::eng(h).run([&] { return dt_initialize(&h->task, CURR_DB); });
                    if (schema == DB_SCHEMA_LEGACY) {
                        db__ctrl_sd_create_db_54(h);
                    } else {
                        db__ctrl_sd_create_db_80(h);
                    }
                }
                PFM_CATCH(status) {
                    if (status == DB_EXCEPTION) {
                        // For an engine exception the database is closed while the owner's ids are
                        // still in effect, and only then does the thread return to root. The
                        // status is raised again in either case, so the code after the block does
                        // not run.
                        db__ctrl_close_db(h);
                        if (uid != 0) db__ctrl_return_to_root();
                    }
                    pfm_raise(status);
                }
                PFM_END;
                db__ctrl_close_db(h);
                // Written only after the close, so a creation that failed earlier has not written
                // a version file.
                if (write_schema_version(dir, schema, schema_file)) result = DB_OK;
            }
        }
    }
    if (uid != 0) db__ctrl_return_to_root();
    pfm_enable();
    return result;
}

}  // namespace

int db_create_db_schema(const void* /*unused*/, const char* dir, const void* /*unused2*/,
                        int schema) {
    db__conf_read_once();
    return db::call_no_handle("db_create_db",
                              [&] { return create_db(dir, schema, DB_SCHEMA_VERSION_FILE); });
}

// The schema file must be a bare name other than the standard one, so this entry cannot write the
// standard version file. A null name, a slash or the standard name is treated as an internal error
// before any creation work starts.
int db_load_create_db(const char* dir, int schema, const char* schema_file) {
    db__conf_read_once();
    if (schema_file == nullptr || std::strchr(schema_file, '/') != nullptr ||
        std::strcmp(schema_file, DB_SCHEMA_VERSION_FILE) == 0)
        DB_INTERNAL_ERROR();
    return db::call_no_handle("db_create_db", [&] { return create_db(dir, schema, schema_file); });
}

// Asks for the legacy schema, not the newest; callers who want another use db_create_db_schema.
int db_create_db(const void* unused, const char* dir) {
    return db_create_db_schema(unused, dir, nullptr, DB_SCHEMA_LEGACY);
}

int db_get_schema_version(const void* /*unused*/, const char* dir, int* version, int* this_build) {
    db__conf_read_once();
    return db::call_no_handle("db_get_schema_version", [&] {
        *this_build = DB_SCHEMA_THIS_BUILD;
        *version = 0;
        // Without a directory the caller only learns this build's schema; the version stays 0 and
        // the call succeeds.
        if (dir == nullptr) return DB_OK;
        int v = db__ctrl_get_schema_version(dir);
        // 0 means no version was found, so the second lookup is tried; if that also gives 0 the
        // call fails with the version left at 0.
        if (v == 0) v = db::ext::load_get_schema_version(dir);
        *version = v;
        return v != 0 ? DB_OK : DB_FAILED;
    });
}

int db_get_schema_versions(const void* /*unused*/, int wanted, int* supported, int capacity,
                           int* versions, int* count, int* total) {
    db__conf_read_once();
    return db::call_no_handle("db_get_schema_versions", [&] {
        *total = static_cast<int>(std::size(db_supported_schemas));
        *count = 0;
        *supported = 0;
        // The loop goes on past a full array until the wanted schema is met. With 54 and 80
        // supported, capacity 1 and wanted 80, it stores 54, then finds 80 and stops: supported 1,
        // count 1, total 2. Wanted 0 asks about no schema and leaves supported at 0.
        for (int s : db_supported_schemas) {
            if (wanted != 0 && s == wanted) *supported = 1;
            if (*count < capacity) {
                versions[(*count)++] = s;
            } else if (*supported) {
                break;
            }
        }
        return DB_OK;
    });
}

// Reads neither argument and removes nothing; it only reports success through the call frame.
int db_delete_db(const void* /*unused*/, const void* /*unused2*/) {
    db__conf_read_once();
    return db::call_no_handle("db_delete_db", [] { return DB_OK; });
}

int db_delete_db_log(const void* /*unused*/, const char* dir, const char* who) {
    db__conf_read_once();
    return db::call_no_handle("db_delete_db", [&] {
        // Only the removal message is issued here; a null directory or name is printed as empty
        // text.
        imsg_print(IMSG_OK, &_db_db_msg_table, DB_MSG_DB_REMOVED, dir != nullptr ? dir : "",
                   who != nullptr ? who : "");
        return DB_OK;
    });
}
