// The replica identity of a storage directory, the registry lookups of open
// and detach, the host-name check and the registry clients.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <fstream>
#include <string>
#include <unordered_map>

#include "base/core/err.h"
#include "base/core/msgs.h"
#include "base/frame/ctrl.h"
#include "brenx/rgy_cursor.h"
#include "brenx/rgy_entry.h"
#include "db/db_registry.h"
#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "ks/srvprot.h"
#include "ks/strutl.h"
#include "tbs/cmsg.h"
#include "tbs/status.h"
#include "tbs/types.h"

namespace {

// An identity already parsed, with the modification time its file had then. It may be reused only
// while the file still shows that same time.
struct cached_uuid {
    tbs_uuid_t uuid;
    std::time_t mtime;
};
// The key is the directory exactly as the caller spelled it, so two spellings of one directory get
// two entries.
std::unordered_map<std::string, cached_uuid> replica_uuids;

void internal_error_at(int line) {
    imsg_print_shared(IMSG_ERROR, "libdb", &_tbs_cmsg_tbs_msg_table, TBS_MSG_INTERNAL_ERROR_AT,
                      db::src_name(__FILE__), line);
}

void file_msg(int index, const std::string& path, int err) {
    imsg_print_shared(IMSG_ERROR, "libdb", &_tbs_cmsg_tbs_msg_table, index, path.c_str(),
                      imsg_strerror(err));
}

// ---- The default client: nothing is registered ------------------------------------

tbs_status_t nothing_found(const tbs_uuid_t*, db_rgy_entry** entry, int* found) {
    *entry = nullptr;
    *found = 0;
    // Status 0 with *found at 0 means "not registered", which lookup_replica turns into 2 rather
    // than the error result 1.
    return 0;
}
tbs_status_t no_strings(db_rgy_entry*, int, std::size_t, char*) {
    return TBS_ST_NOT_FOUND;
}
void nothing_to_release(db_rgy_entry*) {}

constexpr db_registry_client unregistered_client = {nothing_found, no_strings, nothing_to_release};
const db_registry_client* registry = &unregistered_client;

// ---- The file-backed client -------------------------------------------------------------

}  // namespace

// The file client and the broker client both build this entry, which is why they can share
// file_get_string and file_release.
struct db_rgy_entry {
    std::string host;
    std::string path;
};

namespace {

std::string registry_file;

// Scans the file from the top and stops at the first line whose UUID equals the replica's; later
// duplicates are not looked at. The entry is allocated here and belongs to the caller, who hands
// it back through the client's release function.
tbs_status_t file_find(const tbs_uuid_t* replica, db_rgy_entry** entry, int* found) {
    *entry = nullptr;
    *found = 0;
    if (registry_file.empty()) return 0;
    std::ifstream in(registry_file);
    // A named file that cannot be opened is an error, whereas an unset path counts as an empty
    // registry.
    if (!in) return tbs_errno2status(errno);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t at = 0;
        auto skip_blanks = [&] {
            while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        };
        // At the end of the line this yields an empty string instead of failing, so a line holding
        // just a UUID gives an empty host and an empty path.
        auto word = [&] {
            skip_blanks();
            const std::size_t start = at;
            while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
            return line.substr(start, at - start);
        };
        skip_blanks();
        if (at >= line.size() || line[at] == '#') continue;
        const std::string uuid_text = word();
        const std::string host = word();
        // The path is the whole rest of the line, so blanks inside it survive: "<uuid> hostA
        // /data/my dir" gives the path "/data/my dir".
        skip_blanks();
        const std::string path = line.substr(at);
        tbs_uuid_t u{};
        // A first word that does not parse as a UUID is skipped like a UUID of another replica,
        // without a message.
        if (tbs_str_to_uuid(uuid_text.c_str(), &u) != 0 || !tbs_uuid_eq(&u, replica)) continue;
        *entry = new db_rgy_entry{host, path};
        *found = 1;
        return 0;
    }
    return 0;
}

tbs_status_t file_get_string(db_rgy_entry* entry, int field, std::size_t size, char* buf) {
    const std::string* s = field == DB_RGY_FIELD_HOST         ? &entry->host
                           : field == DB_RGY_FIELD_LOCAL_PATH ? &entry->path
                                                              : nullptr;
    if (s == nullptr) return TBS_ST_NOT_FOUND;
    strutl_cpy_buf(buf, s->c_str(), size);
    return 0;
}

void file_release(db_rgy_entry* entry) {
    delete entry;
}

constexpr db_registry_client file_client = {file_find, file_get_string, file_release};

// ---- The broker's registry ---------------------------------------------------------

tbs_status_t broker_find(const tbs_uuid_t* replica, db_rgy_entry** entry, int* found) {
    *entry = nullptr;
    *found = 0;
    rgy_cursor* cursor = nullptr;
    rgy_entry* got = nullptr;
    int count = 0;
    const tbs_status_t st = rgy_findbyuuid_entry(
        DB_RGY_KIND_QIB, nullptr, nullptr, RGY_ITEM_QIB_REPLICA, replica, &cursor, 1, &got, &count);
    // The cursor is closed before the status is tested, so that the error return does not leak it.
    if (cursor != nullptr) rgy_close_cursor(&cursor);
    if (st != 0) return st;
    if (count < 1 || got == nullptr) return 0;
    const char* host = nullptr;
    const char* path = nullptr;
    rgy_getstring_from_entry_const(got, DB_RGY_FIELD_HOST, &host);
    rgy_getstring_from_entry_const(got, DB_RGY_FIELD_LOCAL_PATH, &path);
    *entry = new db_rgy_entry{host != nullptr ? host : "", path != nullptr ? path : ""};
    // The strings were copied into the new entry above; deleting the broker's entry any earlier
    // could leave host and path dangling.
    rgy_delete_entry(&got);
    *found = 1;
    return 0;
}

constexpr db_registry_client broker_client = {broker_find, file_get_string, file_release};

// The registry's host and local path of a replica: 0 found, 1 error
// (messages 81, 82), 2 not registered.
int lookup_replica(const tbs_uuid_t& uuid, char host[64], char local_path[1024]) {
    db_rgy_entry* entry = nullptr;
    int found = 0;
    tbs_status_t st = registry->find_replica(&uuid, &entry, &found);
    if (st != 0) {
        char text[TBS_UUID_STR_SIZE];
        imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_RGY_SEARCH, tbs_uuid_to_str(&uuid, text),
                   tbs_strerror(st));
        // A client may fail after it has set the entry, so the error path releases it too.
        if (entry != nullptr) registry->release(entry);
        return 1;
    }
    if (!found) return 2;
    int result = 0;
    // The host is fetched first, and if that fails local_path is not written. The sizes 64 and
    // 1024 must match the array sizes in the signature, since they are the limits given to the
    // copy.
    if ((st = registry->get_string(entry, DB_RGY_FIELD_HOST, 64, host)) != 0) {
        imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_RGY_GET, "hostname", tbs_strerror(st));
        result = 1;
    } else if ((st = registry->get_string(entry, DB_RGY_FIELD_LOCAL_PATH, 1024, local_path)) != 0) {
        imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_RGY_GET, "local path", tbs_strerror(st));
        result = 1;
    }
    registry->release(entry);
    return result;
}

}  // namespace

void db_set_registry_client(const db_registry_client* client) {
    // Null selects the default client, so the pointer is never null and lookup_replica can call
    // through it untested. The client is kept by address and must outlive its use here.
    registry = client != nullptr ? client : &unregistered_client;
}

const db_registry_client* db_get_registry_client() {
    return registry;
}

const db_registry_client* db_registry_broker_client() {
    return &broker_client;
}

bool db_registry_client_is_default() {
    return registry == &unregistered_client;
}

const db_registry_client* db_registry_file_client() {
    return &file_client;
}

void db_registry_file_set_path(const char* path) {
    registry_file = path != nullptr ? path : "";
}

// Returns the cached identity while the file's modification time is unchanged, and otherwise reads
// and parses the file again. The stat comes first on every call, so a missing file is a failure
// even when its identity is cached.
int db__ctrl_get_replica_uuid_file(const char* storage_dir, tbs_uuid_t* uuid) {
    const std::string path = std::string(storage_dir) + "/" + DB_REPLICA_UUID_FILE;
    if (path.size() > TBS_PNAME_SIZE) {
        internal_error_at(__LINE__);
        return 1;
    }
    struct stat st {};
    if (fileutl_stat(path.c_str(), 1, &st) != 0) return 1;
    auto cached = replica_uuids.find(storage_dir);
    if (cached != replica_uuids.end() && cached->second.mtime == st.st_mtime) {
        *uuid = cached->second.uuid;
        return 0;
    }
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        file_msg(TBS_MSG_UNABLE_TO_OPEN_FILE, path, errno);
        return 1;
    }
    char text[52] = {};
    const std::size_t n = std::fread(text, 1, 51, f);
    const bool read_failed = std::ferror(f) != 0;
    // Saved now because the fclose below may overwrite errno before the read failure is reported.
    const int read_errno = errno;
    if (std::fclose(f) != 0) {
        file_msg(TBS_MSG_UNABLE_TO_CLOSE_FILE, path, errno);
        return 1;
    }
    if (read_failed) {
        file_msg(TBS_MSG_UNABLE_TO_READ_FILE, path, read_errno);
        return 1;
    }
    // At most 51 bytes were asked for, so n is at most 51 and the terminator fits in the 52-byte
    // buffer.
    text[n] = '\0';
    tbs_uuid_t parsed{};
    if (tbs_str_to_uuid(text, &parsed) != 0) {
        internal_error_at(__LINE__);
        return 1;
    }
    // Stored only after a successful parse, so a bad file is read again on the next call. The time
    // comes from the stat made before the read; if the file changed in between, a later stat that
    // differs causes a fresh read.
    replica_uuids[storage_dir] = {parsed, st.st_mtime};
    *uuid = parsed;
    return 0;
}

int db_get_local_host_rgy_info(const char* storage_dir, char host[64], char local_path[1024]) {
    tbs_uuid_t uuid{};
    // Here 1 also covers an unreadable identity file; past this point the results are those of
    // lookup_replica.
    if (db__ctrl_get_replica_uuid_file(storage_dir, &uuid) != 0) return 1;
    return lookup_replica(uuid, host, local_path);
}

// Validates the parent directory of db_path. The host is emptied first so that it is a valid
// string on the early return, and a negative result is printed before it goes back to the caller.
int db_validate_hostname(const char* db_path, const char* client, char host[64]) {
    host[0] = '\0';
    const std::string storage = std::string(db_path) + "/..";
    if (storage.size() >= TBS_PNAME_SIZE) return -1;
    const int r = server_validate_hostname(storage.c_str(), host);
    if (r < 0)
        imsg_print_shared(IMSG_ERROR, "libdb", &_tbs_cmsg_tbs_msg_table, TBS_MSG_WRONG_SERVER_HOST,
                          "qib", storage.c_str(), host, client != nullptr ? client : "", "qib");
    return r;
}

// Shared with detach.
int db__rgy_lookup_replica(const tbs_uuid_t& uuid, char host[64], char local_path[1024]) {
    return lookup_replica(uuid, host, local_path);
}
