// Where knob values live: the site entries of the registry, the host files
// and the user's profile, read and written by the kind of a level.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "brenx/brenx_knob.h"
#include "brenx/rgy_binding.h"
#include "brenx/rgy_cursor.h"
#include "brenx/rgy_entry.h"
#include "brenx/rgy_update.h"
#include "knob_table.h"
#include "ks/imsg.h"
#include "ks/ks_product.h"
#include "ks/strutl.h"
#include "tbs/cmsg.h"
#include "tbs/profile.h"
#include "tbs/status.h"
#include "tesk/tesk.h"

namespace brenx_knob_impl {

namespace {

// Reads and writes knob values as text, one level at a time, with read_value and write_value
// choosing the store by kind. Defaults come from the table, site values from registry entries,
// host values from one small file per knob, and user values from matching a template against the
// profile. TBS_ST_NOT_FOUND from a read means the level has no value, which sends a search for the
// effective value on to the next level. A null text in a write means removal. Nothing here takes
// the knob lock, so callers must hold it, because name_of may format the catalog.
const imsg_msg_table* const T = &_brenx_knob_brenx_msg_table;
// Bounds the retries of write_site, so a registry that keeps changing cannot hold the caller
// forever.
constexpr int SITE_ATTEMPTS = 10;

// ---- Site values ----------------------------------------------------------------------

// The knob an entry of site_config stands for and its value: "-name" and
// "-value", or a legacy "-default_viewsize" for view_cache_size.
tbs_status_t entry_knob(const rgy_entry* e, char* name, char* value) {
    // Both buffers must hold BRENX_KNOB_VALUE_SIZE bytes, the size passed for each.
    tbs_status_t st = rgy_getstring_from_entry(e, RGY_ITEM_NAME, BRENX_KNOB_VALUE_SIZE, name);
    // An entry without a name is taken for the legacy form. If it has no view size either, the
    // second lookup's failure tells the caller that it names no knob.
    if (st == TBS_ST_NOT_FOUND) {
        strutl_cpy_buf(name, name_of(find(BRENX_KNOB_VIEW_CACHE_SIZE)), BRENX_KNOB_VALUE_SIZE);
        return rgy_getstring_from_entry(e, RGY_ITEM_DEFAULT_VIEWSIZE, BRENX_KNOB_VALUE_SIZE, value);
    }
    if (st != TBS_STATUS_OK) return st;
    return rgy_getstring_from_entry(e, RGY_ITEM_VALUE, BRENX_KNOB_VALUE_SIZE, value);
}

// A walk of site_config one entry at a time; the cursor and the entry in
// hand are always given back.
class site_walk {
public:
    explicit site_walk(const char* host) : host_(host) {}
    ~site_walk() {
        // The entry in hand goes first, then the cursor, which stays null if no entry was ever
        // asked for.
        drop();
        if (cursor_ != nullptr) rgy_close_cursor(&cursor_);
    }
    // A copy would release the same cursor and entry a second time.
    site_walk(const site_walk&) = delete;
    site_walk& operator=(const site_walk&) = delete;

    // The next entry: 0 and the entry, 0 and null at the end, or a failure.
    tbs_status_t next(rgy_entry** e) {
        // Releases the entry given out before, so a caller must not use it after asking for the
        // next one.
        drop();
        *e = nullptr;
        // Once the end or a failure has been seen, further calls report the end without asking the
        // registry again.
        if (done_) return TBS_STATUS_OK;
        int count = 0;
        const tbs_status_t st =
            rgy_get_entry(RGY_DB_SITE_CONFIG, host_, "", &cursor_, 1, &entry_, &count);
        // A missing entry and a count of 0 both mean the end, so neither reaches the caller as a
        // failure.
        if (st == TBS_ST_NOT_FOUND || (st == TBS_STATUS_OK && count == 0)) {
            done_ = true;
            entry_ = nullptr;
            return TBS_STATUS_OK;
        }
        if (st != TBS_STATUS_OK) {
            done_ = true;
            // Cleared so that drop does not delete an entry after a failed fetch.
            entry_ = nullptr;
            return st;
        }
        *e = entry_;
        return TBS_STATUS_OK;
    }

private:
    void drop() {
        if (entry_ != nullptr) rgy_delete_entry(&entry_);
    }
    // Borrowed from the caller, so the host string must outlive the walk.
    const char* host_;
    rgy_cursor* cursor_ = nullptr;
    rgy_entry* entry_ = nullptr;
    bool done_ = false;
};

// Goes on after the first match to count duplicates, but the first match supplies the value.
tbs_status_t read_site(knob* k, const char* host, value_text* out) {
    const char* name = name_of(k);
    site_walk walk(host);
    int matches = 0;
    for (;;) {
        rgy_entry* e = nullptr;
        tbs_status_t st = walk.next(&e);
        if (st != TBS_STATUS_OK) {
            // Before the first match a failure is the result. After it a value is already in hand
            // and is returned.
            if (matches == 0) return st;
            break;  // the search for duplicates gives up quietly
        }
        if (e == nullptr) break;
        char entry_name[BRENX_KNOB_VALUE_SIZE];
        value_text v;
        st = entry_knob(e, entry_name, v.text);
        if (st != TBS_STATUS_OK) {
            if (matches == 0) return st;
            continue;
        }
        // Compares exact bytes, so an entry spelled in another letter case belongs to no knob.
        if (std::strcmp(entry_name, name) != 0) continue;
        if (matches++ == 0) *out = v;
    }
    if (matches == 0) return TBS_ST_NOT_FOUND;
    // view_cache_size normally has two entries, a legacy and a named one, because write_site adds
    // both. Two are quiet there, three bring the warning, and for any other knob two already do.
    if (matches > 1 && !(matches == 2 && k->id == BRENX_KNOB_VIEW_CACHE_SIZE))
        imsg_print(IMSG_WARNING, T, BRENX_KNOB_MSG_DUPLICATES, name);
    return TBS_STATUS_OK;
}

// Removes every site entry of the knob.
tbs_status_t remove_site(knob* k, const char* host) {
    const char* name = name_of(k);
    site_walk walk(host);
    for (;;) {
        rgy_entry* e = nullptr;
        tbs_status_t st = walk.next(&e);
        if (st != TBS_STATUS_OK) return st;
        // Reaching the end is success even if nothing was removed, so unsetting a site value that
        // is not set succeeds.
        if (e == nullptr) return TBS_STATUS_OK;
        char entry_name[BRENX_KNOB_VALUE_SIZE];
        value_text v;
        // An entry that names no knob is nobody's to remove.
        if (entry_knob(e, entry_name, v.text) != TBS_STATUS_OK ||
            std::strcmp(entry_name, name) != 0)
            continue;
        // The entry stays owned by the walk, which frees it at its next step. Only the registry's
        // copy is removed here.
        st = rgy_remove_entry(RGY_DB_SITE_CONFIG, e);
        if (st != TBS_STATUS_OK) return st;
    }
}

// The value is borrowed and has to last until it has been set in the entry.
struct item_value {
    unsigned item;
    const char* value;
};

tbs_status_t add_site_entry(const char* host, const item_value* items, int count) {
    rgy_entry* e = nullptr;
    tbs_status_t st = rgy_create_entry(RGY_DB_SITE_CONFIG, host, &e);
    // The first failure stops the loop and also skips the addition, so no half-filled entry gets
    // into the registry.
    for (int i = 0; st == TBS_STATUS_OK && i < count; ++i)
        st = rgy_setstring_in_entry(e, items[i].item, items[i].value);
    if (st == TBS_STATUS_OK) st = rgy_add_entry(RGY_DB_SITE_CONFIG, e);
    // Runs on success and failure alike, because the local entry is still ours after the addition.
    if (e != nullptr) rgy_delete_entry(&e);
    return st;
}

// Replaces the knob's site value (null: removes it), starting over while
// the registry changes under the additions.
tbs_status_t write_site(knob* k, const char* host, const char* text) {
    for (int attempt = 0; attempt < SITE_ATTEMPTS; ++attempt) {
        // Removing again on each attempt clears what an earlier one added. If the legacy entry
        // went in and the named one met a change, the retry does not leave two legacy entries.
        tbs_status_t st = remove_site(k, host);
        // With a null text the removal was the whole job. A failed removal is returned at once and
        // not retried.
        if (st != TBS_STATUS_OK || text == nullptr) return st;
        // The view cache size is stored twice, first in the legacy form and then by name, both
        // with the same text.
        if (k->id == BRENX_KNOB_VIEW_CACHE_SIZE) {
            const item_value legacy[] = {{RGY_ITEM_DEFAULT_VIEWSIZE, text}};
            st = add_site_entry(host, legacy, 1);
            if (st == RGY_ST_MODIFIED) continue;
            if (st != TBS_STATUS_OK) return st;
        }
        const item_value named[] = {{RGY_ITEM_NAME, name_of(k)}, {RGY_ITEM_VALUE, text}};
        st = add_site_entry(host, named, 2);
        if (st == RGY_ST_MODIFIED) continue;
        return st;
    }
    return RGY_ST_MODIFIED;
}

// ---- Host values ----------------------------------------------------------------------

// The knob's file: "config" (or the knob's own subdirectory, with the
// thread's TESK host configuration below "teskconfig") under the host data
// directory.
tbs_status_t host_path(knob* k, std::string* path) {
    // Knob 30 names "teskconfig" and ends in teskconfig/tesk_largeinit, with the host
    // configuration in between if one is set. Knob 57 names no directory and ends in
    // config/server_group_lifetime.
    const char* sub = k->knoblets[BRENX_KNOBLET_HOST].aux;
    if (sub == nullptr) sub = "config";
    // The size of this buffer is also the limit for the finished path, checked at the end.
    char dir[1024];
    ks_hostdata_dir(dir, sub, nullptr);
    *path = dir;
    if (std::strcmp(sub, "teskconfig") == 0) {
        const char* conf = tesk_get_host_config_dir();
        if (conf != nullptr && *conf != '\0') *path += std::string("/") + conf;
    }
    *path += std::string("/") + name_of(k);
    return path->size() < sizeof dir ? TBS_STATUS_OK : TBS_ST_EINVAL;
}

tbs_status_t read_host(knob* k, value_text* out) {
    std::string path;
    tbs_status_t st = host_path(k, &path);
    if (st != TBS_STATUS_OK) return st;
    std::FILE* f = std::fopen(path.c_str(), "re");
    // Whatever keeps the file from opening counts as no value, so the search goes on to a lower
    // level.
    if (f == nullptr) return TBS_ST_NOT_FOUND;
    // Takes the first line only, cut to the buffer if longer. An empty file yields nothing and is
    // an error, not a missing value.
    const bool got = std::fgets(out->text, sizeof out->text, f) != nullptr;
    std::fclose(f);
    if (!got) return TBS_ST_ERROR;
    const std::size_t len = std::strlen(out->text);
    // The newline is dropped because it would otherwise become part of the value; a last line
    // without one is kept whole.
    if (len > 0 && out->text[len - 1] == '\n') out->text[len - 1] = '\0';
    return TBS_STATUS_OK;
}

tbs_status_t write_host(knob* k, const char* text) {
    std::string path;
    tbs_status_t st = host_path(k, &path);
    if (st != TBS_STATUS_OK) return st;
    // Removes the file. If there is none, the unlink error is returned, unlike the site level,
    // where removing nothing succeeds.
    if (text == nullptr)
        return ::unlink(path.c_str()) == 0 ? TBS_STATUS_OK : tbs_errno2status(errno);
    // Opening for writing empties the file, so the new line replaces the old value.
    std::FILE* f = std::fopen(path.c_str(), "we");
    if (f == nullptr) return tbs_errno2status(errno);
    const bool ok = std::fputs(text, f) >= 0 && std::fputc('\n', f) != EOF;
    // Saved because fclose may change errno before the status is made.
    const int err = errno;
    // fclose stands first so that the file is closed even after a failed write. Its own failure
    // counts too, since buffered text may reach the disk only then.
    if (std::fclose(f) != 0 || !ok) return tbs_errno2status(ok ? errno : err);
    return TBS_STATUS_OK;
}

}  // namespace

// ---- User values ----------------------------------------------------------------------

tbs_status_t eval_template(knob* k, value_text* out) {
    // The template is a list of entries, each a command, an option and a result word. A user level
    // without one is an error, not a missing value.
    const char* tmpl = k->knoblets[BRENX_KNOBLET_USER].aux;
    if (tmpl == nullptr) {
        imsg_print(IMSG_ERROR, T, BRENX_KNOB_MSG_NO_TEMPLATE, name_of(k));
        return TBS_ST_ERROR;
    }
    if (std::strlen(tmpl) >= BRENX_KNOB_VALUE_SIZE) {
        imsg_print(IMSG_ERROR, T, BRENX_KNOB_MSG_NO_TEMPLATE, name_of(k));
        return TBS_ST_EINVAL;
    }
    // One "|" anywhere makes the whole template a choice in which the first match wins. Without
    // it, the results of the matching entries are joined.
    const bool alternatives = std::strchr(tmpl, '|') != nullptr;
    std::string value;
    bool matched = false;
    for (const char* p = tmpl;;) {
        const std::size_t len = std::strcspn(p, "|&");
        const std::string entry(p, len);
        // Command, option and result word.
        std::string words[3];
        int n = 0;
        // Words after the third are ignored. At the end of the entry i becomes npos, which ends
        // the loop.
        for (std::size_t i = 0; i < entry.size() && n < 3;) {
            i = entry.find_first_not_of(" \t", i);
            if (i == std::string::npos) break;
            const std::size_t end = entry.find_first_of(" \t", i);
            words[n++] = entry.substr(i, end == std::string::npos ? std::string::npos : end - i);
            i = end;
        }
        const char* profile_value = nullptr;
        // Entries with fewer than three words are skipped, as are those the profile does not
        // answer with 1.
        if (n == 3 && tbs_check_profile(words[0].c_str(), words[1].c_str(), &profile_value) == 1) {
            // "<" yields the option itself, "%" the value found in the profile, and any other word
            // stands for itself.
            const std::string add = words[2] == "<" ? words[1]
                                    : words[2] == "%"
                                        ? std::string(profile_value != nullptr ? profile_value : "")
                                        : words[2];
            if (alternatives) {
                value = add;
                matched = true;
                break;
            }
            // One blank separates joined results, and an empty one adds none. The entry still
            // counts as matched, so the level can have an empty value.
            if (!value.empty() && !add.empty()) value += ' ';
            value += add;
            matched = true;
        }
        if (p[len] == '\0') break;
        p += len + 1;
    }
    // No match means the user has no opinion, and a lower level decides.
    if (!matched) return TBS_ST_NOT_FOUND;
    // What the entries add together must fit the value's 1,024 bytes.
    if (value.size() >= sizeof out->text) {
        char what[BRENX_KNOB_NAME_SIZE + 32];
        std::snprintf(what, sizeof what, "user value of %s", name_of(k));
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED, what,
                   tbs_strerror(TBS_ST_EINVAL));
        return TBS_ST_EINVAL;
    }
    std::memcpy(out->text, value.c_str(), value.size() + 1);
    return TBS_STATUS_OK;
}

// ---- By kind ------------------------------------------------------------------------

tbs_status_t read_value(knob* k, int kind, const char* rgy_host, value_text* out) {
    switch (kind) {
    case BRENX_KNOBLET_DEFAULT: {
        // A null default reads as an empty string, so this level does not report a missing value.
        const char* v = k->knoblets[BRENX_KNOBLET_DEFAULT].value;
        strutl_cpy_buf(out->text, v != nullptr ? v : "", sizeof out->text);
        return TBS_STATUS_OK;
    }
    case BRENX_KNOBLET_SITE:
    // Both site kinds share the same registry entries.
    case BRENX_KNOBLET_SITE2: return read_site(k, rgy_host, out);
    case BRENX_KNOBLET_HOST: return read_host(k, out);
    case BRENX_KNOBLET_USER: return eval_template(k, out);
    default: imsg_print(IMSG_ERROR, T, BRENX_KNOB_MSG_UNKNOWN_KIND, kind); return TBS_ST_ERROR;
    }
}

// Callers have checked the text already; this picks the store. The default is refused with a
// message and the user level without one, since its value is worked out from the profile and has
// no store to write to.
tbs_status_t write_value(knob* k, int kind, const char* rgy_host, const char* text) {
    switch (kind) {
    case BRENX_KNOBLET_DEFAULT:
        imsg_print(IMSG_ERROR, T, BRENX_KNOB_MSG_DEFAULT_UPDATE, name_of(k));
        return TBS_ST_ERROR;
    case BRENX_KNOBLET_SITE:
    case BRENX_KNOBLET_SITE2: return write_site(k, rgy_host, text);
    case BRENX_KNOBLET_HOST: return write_host(k, text);
    case BRENX_KNOBLET_USER: return TBS_ST_ERROR;
    default: imsg_print(IMSG_ERROR, T, BRENX_KNOB_MSG_UNKNOWN_KIND, kind); return TBS_ST_ERROR;
    }
}

}  // namespace brenx_knob_impl
