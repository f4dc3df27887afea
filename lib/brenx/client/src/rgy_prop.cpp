// The host's registry property files, the process default region and the
// user region map.
#include "brenx/rgy_prop.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "brenx_client_util.h"
#include "ks/credutl_cred.h"
#include "ks/credutl_name.h"
#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "ks/stg.h"
#include "ks/strutl.h"
#include "ks/textfile.h"
#include "tbs/cmsg.h"
#include "tbs/product.h"
#include "tbs/status.h"

using brenx_client::mutex_guard;

namespace {

// Guards the two cached pathnames and the process default region below. The functions that take it
// call none of the others while holding it.
zephthread_mutex rgy_prop_local_mutex = ZEPHTHREAD_MUTEX_INITIALIZER;
// An empty string means the pathname has not been built yet.
char region_pathname[RGY_PATHNAME_SIZE];
char registry_pathname[RGY_PATHNAME_SIZE];
// A heap copy owned by this variable, or null when no default is set. It may be freed by a setter
// at any time the mutex is not held.
char* registry_process_default_region = nullptr;

constexpr int MAP_LINE_PIECE = 1022;
// The equals sign and the opening brace separate words like blanks do, so the parser never sees
// them. The closing brace is not in the set and therefore arrives as text.
constexpr const char* MAP_DELIMS = "= \t{\n";
constexpr const char* MAP_GROUP = "group:";
constexpr const char* MAP_DEFAULT = "%DEFAULT%";

struct heap_text_free {
    void operator()(char* p) const { stg_free(p); }
};
using heap_text = std::unique_ptr<char, heap_text_free>;

// Builds the pathname on first use and returns the same static buffer from then on. The test and
// the build share one lock, so two threads cannot both write the buffer.
const char* config_pathname(char* buf, const char* name) {
    mutex_guard lock(&rgy_prop_local_mutex);
    if (buf[0] == '\0') tbs_product_host_config_dir(buf, name);
    return buf;
}

// The next white-space separated word of *p, or "" when none is left.
std::string next_word(const char** p) {
    const char* s = *p;
    while (*s != '\0' && std::isspace(static_cast<unsigned char>(*s))) ++s;
    const char* start = s;
    while (*s != '\0' && !std::isspace(static_cast<unsigned char>(*s))) ++s;
    *p = s;
    // At the end of the text start equals s, which gives the empty word.
    return std::string(start, static_cast<std::size_t>(s - start));
}

// Copies a word with its terminator into a buffer of size bytes; false when
// it does not fit.
bool put_word(const std::string& word, int size, char* buf, int* len) {
    // The terminator needs room too: a word of 5 characters fits a buffer of 6 but not one of 5,
    // and *len is then 6.
    if (buf == nullptr || size <= 0 || word.size() + 1 > static_cast<std::size_t>(size))
        return false;
    std::memcpy(buf, word.c_str(), word.size() + 1);
    if (len != nullptr) *len = static_cast<int>(word.size() + 1);
    return true;
}

tbs_status_t read_two_words(const char* path, bool region_file, int size1, int size2, int* len1,
                            int* len2, char* buf1, char* buf2) {
    // The file is read before the mutex is taken, so file access does not hold up other users of
    // the shared state.
    heap_text text(registry_prop::read_file(path));
    if (!text) return TBS_ST_ERROR;
    if (!region_file)
        return registry_prop_scan_two_words(text.get(), nullptr, size1, size2, len1, len2, buf1,
                                            buf2);
    // The lock must last through the scan, because the default region is passed by pointer and a
    // concurrent setter would free it.
    mutex_guard lock(&rgy_prop_local_mutex);
    return registry_prop_scan_two_words(text.get(), registry_process_default_region, size1, size2,
                                        len1, len2, buf1, buf2);
}

// A word that reads back as itself: at most max characters, no white space.
bool readable_word(const char* word, std::size_t max) {
    if (word == nullptr) return true;
    // The limit counts characters without the terminator, which is why callers pass their buffer
    // size less one.
    if (std::strlen(word) > max) return false;
    for (const char* p = word; *p != '\0'; ++p)
        if (std::isspace(static_cast<unsigned char>(*p))) return false;
    return true;
}

// Writes the two words; 1001, and the file left alone, for a word that would
// not read back.
tbs_status_t write_two_words(const char* path, const char* first, const char* second,
                             std::size_t max) {
    if (!readable_word(first, max) || !readable_word(second, max)) return TBS_ST_ERROR;
    // One word goes on each line. White space inside a word would make next_word split it on
    // reading, hence the test above.
    std::string text = std::string(first != nullptr ? first : "") + "\n" +
                       (second != nullptr ? second : "") + "\n";
    return registry_prop::write_file(path, text.c_str());
}

// "<pathname><suffix>" into out; false when longer than 1023 characters.
bool suffixed(const char* pathname, const char* suffix, char* out) {
    // The sum must be below RGY_PATHNAME_SIZE so that the terminator fits as well; a
    // four-character suffix such as ".old" takes four from what the pathname may use.
    return std::strlen(pathname) + std::strlen(suffix) < RGY_PATHNAME_SIZE &&
           strutl_concat(out, RGY_PATHNAME_SIZE, 2, pathname, suffix) == 0;
}

// A member name of the map file against a user or group name: the same
// text, or the same name part where the member names no domain or the same
// domain.
bool map_name_matches(const char* member, const char* name) {
    if (name == nullptr) return false;
    if (std::strcmp(member, name) == 0) return true;
    // Split, both parts of a longer text would be cut and could match
    // another name sharing their beginning.
    if (std::strlen(member) > CREDUTL_FQ_NAME_MAX || std::strlen(name) > CREDUTL_FQ_NAME_MAX)
        return false;
    // Each buffer can hold a whole name of the greatest length admitted above, so neither part is
    // cut by the split.
    char mdom[CREDUTL_FQ_NAME_MAX + 1], mname[CREDUTL_FQ_NAME_MAX + 1];
    char ndom[CREDUTL_FQ_NAME_MAX + 1], nname[CREDUTL_FQ_NAME_MAX + 1];
    credutl_crack_fq_name(member, mdom, sizeof mdom, mname, sizeof mname);
    credutl_crack_fq_name(name, ndom, sizeof ndom, nname, sizeof nname);
    if (std::strcmp(mname, nname) != 0) return false;
    // The rule is one-sided: a member without a domain matches the name in whatever domain, but a
    // member with a domain needs the same domain in the user or group name.
    return std::strcmp(mdom, CREDUTL_UNKNOWN_DOMAIN) == 0 || std::strcmp(mdom, ndom) == 0;
}

void copy_result(const std::string& region, int size, char* result) {
    // A missing or zero-size result buffer is skipped, and the parser still reports the match as a
    // success.
    if (result != nullptr && size > 0) strutl_cpy_buf(result, region.c_str(), size);
}

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

const char* region_configuration_pathname() {
    return config_pathname(region_pathname, RGY_REGION_CONF);
}

const char* registry_configuration_pathname() {
    return config_pathname(registry_pathname, RGY_HOSTS_CONF);
}

tbs_status_t generate_backup_pathname(const char* pathname, char* out) {
    return suffixed(pathname, ".old", out) ? TBS_STATUS_OK : TBS_ST_ERROR;
}

char* registry_prop::read_file(const char* pathname) {
    return strutl_read(STG_AREA_HEAP, pathname, 0, 1, 0);
}

tbs_status_t registry_prop::write_file(const char* pathname, const char* text) {
    char fresh[RGY_PATHNAME_SIZE];
    // The new text is first written beside the target, so a write that fails partway leaves the
    // existing file as it was.
    if (!suffixed(pathname, ".new", fresh)) return TBS_ST_ERROR;
    if (strutl_write(text, fresh, 0, 0) != 0) {
        fileutl_rm(fresh, FILEUTL_QUIET);
        return TBS_ST_ERROR;
    }
    char old[RGY_PATHNAME_SIZE];
    // The backup is a best effort whose results are ignored, so the first write, with no file yet
    // to copy, still goes through. It is a copy and not a rename, so the target stays in place
    // until the replacement.
    if (generate_backup_pathname(pathname, old) == TBS_STATUS_OK) {
        fileutl_rm(old, FILEUTL_QUIET);
        fileutl_cp(pathname, old, FILEUTL_QUIET);
    }
    if (fileutl_rename(fresh, pathname) != 0) {
        // Leave no half-done replacement behind.
        fileutl_rm(fresh, FILEUTL_QUIET);
        return TBS_ST_ERROR;
    }
    return TBS_STATUS_OK;
}

tbs_status_t registry_prop_get_hostnames_local(int host_size, int backup_size, int* host_len,
                                               int* backup_len, char* host, char* backup) {
    return read_two_words(registry_configuration_pathname(), false, host_size, backup_size,
                          host_len, backup_len, host, backup);
}

tbs_status_t registry_prop_set_hostnames_local(int, int, const char* host, const char* backup) {
    // The two size parameters are ignored; the limit comes from the host name buffer size, leaving
    // room for the terminator.
    return write_two_words(registry_configuration_pathname(), host, backup, RGY_HOSTNAME_SIZE - 1);
}

tbs_status_t registry_prop_get_region_names_local(int first_size, int second_size, int* first_len,
                                                  int* second_len, char* first, char* second) {
    // Passing true lets a process default region stand in for the first word of the file. The host
    // name reader passes false and takes both words as written.
    return read_two_words(region_configuration_pathname(), true, first_size, second_size, first_len,
                          second_len, first, second);
}

tbs_status_t registry_prop_set_region_names_local(int, int, const char* first, const char* second) {
    return write_two_words(region_configuration_pathname(), first, second, RGY_REGION_SIZE - 1);
}

tbs_status_t registry_prop_set_process_default_region_local(const char* region) {
    mutex_guard lock(&rgy_prop_local_mutex);
    // The old value goes first, so a failed copy below leaves no default at all and not the
    // earlier one. Null or empty text is the way to clear it.
    stg_free(registry_process_default_region);
    registry_process_default_region = nullptr;
    if (region == nullptr || *region == '\0') return TBS_STATUS_OK;
    registry_process_default_region = stg_strdup(region);
    if (registry_process_default_region == nullptr) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED,
                   "registry_prop_set_process_default_region_local", tbs_strerror(TBS_ST_ENOSPC));
        return TBS_ST_ENOSPC;
    }
    return TBS_STATUS_OK;
}

tbs_status_t registry_prop_parse_user_region_map_file(const char* map_file, const char* user,
                                                      const char* group, int result_size,
                                                      char* result) {
    std::unique_ptr<std::FILE, file_closer> f(map_file != nullptr ? std::fopen(map_file, "r")
                                                                  : nullptr);
    if (!f) return TBS_ST_ERROR;
    return registry_prop_parse_user_region_map(f.get(), user, group, result_size, result);
}

tbs_status_t registry_prop_scan_two_words(const char* text, const char* first_override, int size1,
                                          int size2, int* len1, int* len2, char* buf1, char* buf2) {
    const char* p = text != nullptr ? text : "";
    std::string first = next_word(&p);
    std::string second = next_word(&p);
    // The override replaces the first word only after both were read, so the second keeps its
    // place: the text "a b" with override "x" gives "x" and "b".
    if (first_override != nullptr) first = first_override;
    // A missing word is stored as an empty string of length 1. If the second word does not fit,
    // the first buffer has already been written despite the error.
    if (!put_word(first, size1, buf1, len1) || !put_word(second, size2, buf2, len2))
        return TBS_ST_ERROR;
    return TBS_STATUS_OK;
}

tbs_status_t registry_prop_parse_user_region_map(std::FILE* f, const char* user, const char* group,
                                                 int result_size, char* result) {
    if (f == nullptr) return TBS_ST_ERROR;
    // A user match returns at once, but group and default matches are only noted, since a later
    // line may still name the user. With "sales = { ann group:ops }" and "lab = { %DEFAULT% }",
    // ann gets sales, another member of ops gets sales, and anyone else gets lab.
    std::string current, group_region, default_region;
    bool have_group = false, have_default = false;
    // True between blocks, when the next word is a region name. It lives outside the line loop, so
    // a block may run over several lines.
    bool expect_region = true;
    char line[MAP_LINE_PIECE + 1];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (char* hash = std::strchr(line, '#')) *hash = '\0';
        char* save = nullptr;
        for (char* tok = strtok_r(line, MAP_DELIMS, &save); tok != nullptr;
             tok = strtok_r(nullptr, MAP_DELIMS, &save)) {
            if (tok[0] == '}') {
                // A closing brace with no block open makes the whole map an error, even when a
                // group or default match was noted earlier.
                if (expect_region) return TBS_ST_ERROR;
                expect_region = true;
                break;  // the rest of the line is ignored
            }
            if (expect_region) {
                // Longer region names are cut so that the name and its terminator fit in
                // RGY_REGION_SIZE.
                current.assign(tok, std::min<std::size_t>(std::strlen(tok), RGY_REGION_SIZE - 1));
                expect_region = false;
            } else if (const char* g = std::strstr(tok, MAP_GROUP)) {
                if (map_name_matches(g + std::strlen(MAP_GROUP), group)) {
                    // A later matching group replaces an earlier one, and the same holds for the
                    // default, while for users the first match wins.
                    group_region = current;
                    have_group = true;
                }
            } else if (std::strcmp(tok, MAP_DEFAULT) == 0) {
                default_region = current;
                have_default = true;
            } else if (map_name_matches(tok, user)) {
                copy_result(current, result_size, result);
                return TBS_STATUS_OK;
            }
        }
    }
    // Group comes before default, whichever of them stood first in the file.
    if (have_group) {
        copy_result(group_region, result_size, result);
        return TBS_STATUS_OK;
    }
    if (have_default) {
        copy_result(default_region, result_size, result);
        return TBS_STATUS_OK;
    }
    return TBS_ST_ERROR;
}

tbs_status_t registry_prop_get_user_region(const char* map_file, int result_size, char* result) {
    credutl_sid_credentials_t sids{};
    if (credutl_get_sid_credentials(&sids) != 0) return TBS_ST_ERROR;
    credutl_string_credentials_t names{};
    if (credutl_sid_credentials_to_string_credentials(&sids, &names) != 0) return TBS_ST_ERROR;
    // The names are borrowed by the parser and released only after it has returned.
    const tbs_status_t st = registry_prop_parse_user_region_map_file(
        map_file, names.user_name, names.group_name, result_size, result);
    credutl_free_string_credentials(&names);
    return st;
}

void registry_prop_reset_for_test() {
    mutex_guard lock(&rgy_prop_local_mutex);
    // Emptying the pathnames makes config_pathname build them again at the next request.
    region_pathname[0] = '\0';
    registry_pathname[0] = '\0';
    stg_free(registry_process_default_region);
    registry_process_default_region = nullptr;
}
