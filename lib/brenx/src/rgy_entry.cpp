// Registry entries and their item lists.
#include "brenx/rgy_entry.h"

#include <cstdlib>
#include <cstring>

#include "brenx/brenx_xdr_util.h"
#include "ks/stg.h"
#include "ks/strutl.h"
#include "tbs/status.h"
#include "tbs/xdr_common.h"

namespace {

constexpr const char* db_names[RGY_DB_COUNT] = {
    "view_object", "view_tag",    "qib_object",   "qib_tag", "regions",      "bbase_object",
    "bbase_tag",   "site_config", "storage_path", "dct_dbs", "yaro_servers", "domains",
};

// Indexed by item number, so the order matters, and a missing name would leave a null pointer at
// the end. Every key begins with a dash, which rgy_expand_flex_entry needs to find where a value
// ends.
constexpr const char* item_names[RGY_ITEM_COUNT] = {
    "-acl",
    "-dtm",
    "-global_path",
    "-hostname",
    "-id",
    "-local_path",
    "-mount_access",
    "-mount_options",
    "-name",
    "-region",
    "-tag",
    "-title",
    "-value",
    "-version",
    "-view_uuid",
    "-qib_family",
    "-qib_replica",
    "-qib_set",
    "-attributes",
    "-view_exid",
    "-default_viewsize",
    "-type",
    "-project",
    "-owner",
    "-connect_info1",
    "-connect_info2",
    "-connect_options",
    "-database",
    "-dbset",
    "-domain",
    "-domain_type",
    "-domain_uuid",
    "-family",
    "-ndcs_url",
    "-os",
    "-replica",
    "-rnp_url",
    "-server_unix",
    "-server_win",
    "-webdav_url",
};

// rgy_process_entry sets the tag and rgy_delete_entry clears it, so this rejects null and structs
// not built as entries.
bool valid(const rgy_entry* e) {
    return e != nullptr && e->tag == RGY_ENTRY_TAG;
}

// Room for one more item at the end; false when the array cannot grow.
bool make_room(rgy_flex_entry* items) {
    if (items->items == nullptr) {
        void* arr = stg_array_create(STG_AREA_HEAP, sizeof(rgy_item), 1);
        if (arr == nullptr) return false;
        items->items = static_cast<rgy_item*>(arr);
    }
    // The array may come back at another address, so an rgy_item pointer taken earlier must not be
    // used after this call.
    void* arr = stg_array_ensure(items->items, static_cast<std::uint32_t>(items->count));
    if (arr == nullptr) return false;
    items->items = static_cast<rgy_item*>(arr);
    return true;
}

char* dup_range(const char* from, std::size_t len) {
    char* s = static_cast<char*>(stg_malloc(static_cast<std::uint32_t>(len + 1)));
    if (s == nullptr) return nullptr;
    std::memcpy(s, from, len);
    s[len] = '\0';
    return s;
}

}  // namespace

const char* registry_db_name(unsigned db) {
    return db < RGY_DB_COUNT ? db_names[db] : "";
}

// An out-of-range number gives an empty string, not null, so the result can go straight into
// strcmp.
const char* registry_item_name(unsigned item) {
    return item < RGY_ITEM_COUNT ? item_names[item] : "";
}

const char* rgy_get_keystr(unsigned item) {
    return registry_item_name(item);
}

// Searches from the end so that the last of several equal keys wins: after -tag=a;-tag=b; the
// value is b. The result points into the array.
rgy_item* rgy_find_item(const rgy_flex_entry* items, const char* key) {
    if (items == nullptr || key == nullptr) return nullptr;
    for (int i = items->count - 1; i >= 0; --i)
        if (std::strcmp(items->items[i].key, key) == 0) return &items->items[i];
    return nullptr;
}

tbs_status_t rgy_validate_string(const char* text) {
    // Null passes here, so rgy_setstring_in_entry tests for it on its own. A semicolon is refused
    // because it closes a value in the entry text.
    if (text == nullptr) return TBS_STATUS_OK;
    return std::strpbrk(text, ";\n") != nullptr ? TBS_ST_EINVAL : TBS_STATUS_OK;
}

// value points into the entry and stays good until that item is set again or the entry is deleted;
// the caller must not free it.
tbs_status_t rgy_getstring_from_entry_const(const rgy_entry* entry, unsigned item,
                                            const char** value) {
    if (value == nullptr || !valid(entry)) return TBS_ST_EINVAL;
    const rgy_item* it = rgy_find_item(&entry->items, rgy_get_keystr(item));
    if (it == nullptr) return TBS_ST_NOT_FOUND;
    *value = it->value;
    return TBS_STATUS_OK;
}

tbs_status_t rgy_getstring_from_entry(const rgy_entry* entry, unsigned item, int bufsize,
                                      char* buf) {
    if (buf == nullptr || bufsize <= 0) return TBS_ST_EINVAL;
    const char* v = nullptr;
    tbs_status_t st = rgy_getstring_from_entry_const(entry, item, &v);
    if (st != TBS_STATUS_OK) return st;
    const std::size_t len = std::strlen(v);
    // The copy pads the rest of the buffer with NULs, as strncpy does.
    std::strncpy(buf, v, static_cast<std::size_t>(bufsize));
    // A value that does not fit still leaves its first bytes in buf, without a closing NUL: abcd
    // with bufsize 4 fills all 4 bytes and returns TBS_ST_EINVAL. Treat buf as a string only on
    // success.
    return len + 1 <= static_cast<std::size_t>(bufsize) ? TBS_STATUS_OK : TBS_ST_EINVAL;
}

tbs_status_t rgy_getuuid_from_entry(const rgy_entry* entry, unsigned item, tbs_uuid_t* uuid) {
    const char* v = nullptr;
    tbs_status_t st = rgy_getstring_from_entry_const(entry, item, &v);
    if (st != TBS_STATUS_OK) return st;
    return tbs_str_to_uuid(v, uuid);
}

tbs_status_t rgy_getuuid_from_entry_fast(const rgy_entry* entry, unsigned item, tbs_uuid_t* uuid) {
    return rgy_getuuid_from_entry(entry, item, uuid);
}

tbs_status_t rgy_setstring_in_entry(rgy_entry* entry, unsigned item, const char* value) {
    if (!valid(entry) || value == nullptr || std::strlen(value) > RGY_VALUE_MAX ||
        rgy_validate_string(value) != TBS_STATUS_OK)
        return TBS_ST_EINVAL;
    const char* key = rgy_get_keystr(item);
    rgy_item* it = rgy_find_item(&entry->items, key);
    // Copied before the old value is freed, so value may point at the text now stored in this
    // item, and a failed copy leaves the entry unchanged.
    char* copy = stg_strdup(value);
    if (copy == nullptr) return TBS_ST_ENOMEM;
    if (it != nullptr) {
        stg_free(it->value);
        it->value = copy;
        return TBS_STATUS_OK;
    }
    char* kcopy = stg_strdup(key);
    if (kcopy == nullptr || !make_room(&entry->items)) {
        stg_free(kcopy);
        stg_free(copy);
        return TBS_ST_ENOMEM;
    }
    entry->items.items[entry->items.count++] = rgy_item{kcopy, copy};
    return TBS_STATUS_OK;
}

tbs_status_t rgy_setuuid_in_entry(rgy_entry* entry, unsigned item, const tbs_uuid_t* uuid) {
    char text[TBS_UUID_STR_SIZE];
    if (uuid == nullptr || tbs_uuid_to_str(uuid, text) == nullptr) return TBS_ST_EINVAL;
    return rgy_setstring_in_entry(entry, item, text);
}

// Reads an entry by position: callers can count up from 0 until TBS_ST_NOT_FOUND. Both sizes
// include the closing NUL, so -tag needs keysize 5, and nothing is written unless key and value
// both fit.
tbs_status_t rgy_get_item_from_entry(const rgy_entry* entry, int position, int keysize, char* key,
                                     int valuesize, char* value) {
    if (!valid(entry) || key == nullptr || value == nullptr) return TBS_ST_EINVAL;
    if (position < 0 || position >= entry->items.count) return TBS_ST_NOT_FOUND;
    const rgy_item& it = entry->items.items[position];
    if (keysize <= 0 || valuesize <= 0 ||
        std::strlen(it.key) + 1 > static_cast<std::size_t>(keysize) ||
        std::strlen(it.value) + 1 > static_cast<std::size_t>(valuesize))
        return TBS_ST_EINVAL;
    std::strcpy(key, it.key);
    std::strcpy(value, it.value);
    return TBS_STATUS_OK;
}

void rgy_destroy_flex_entry(rgy_flex_entry* items) {
    if (items == nullptr) return;
    for (int i = 0; i < items->count; ++i) {
        stg_free(items->items[i].key);
        stg_free(items->items[i].value);
    }
    stg_array_free(items->items);
    items->items = nullptr;
    items->count = 0;
}

tbs_status_t rgy_delete_entry(rgy_entry** entry) {
    if (entry == nullptr || !valid(*entry)) return TBS_ST_EINVAL;
    rgy_entry* e = *entry;
    rgy_destroy_flex_entry(&e->items);
    stg_free(e->host);
    e->tag = 0;
    stg_free(e);
    *entry = nullptr;
    return TBS_STATUS_OK;
}

// Splits text into copied pairs. Whatever items held before is overwritten without being freed, so
// it must own nothing on entry. When a pair is malformed or memory runs out in the loop, the pairs
// made so far are freed.
tbs_status_t rgy_expand_flex_entry(const char* text, rgy_flex_entry* items) {
    items->count = 0;
    items->items = static_cast<rgy_item*>(stg_array_create(STG_AREA_HEAP, sizeof(rgy_item), 1));
    if (items->items == nullptr) return TBS_ST_ENOMEM;
    if (text == nullptr || *text == '\0') return TBS_STATUS_OK;
    const char* p = text;
    for (;;) {
        const char* eq = std::strchr(p, '=');
        if (eq == nullptr || !make_room(items)) break;
        const char* vstart = eq + 1;
        // Only a semicolon followed by a dash ends an inner value, so a value may hold an equals
        // sign. In -name=a;-tag=b=c; the first value is a, next starts at the dash of -tag, and
        // the last value is b=c.
        const char* vend = std::strstr(vstart, ";-");
        const char* next = nullptr;
        if (vend != nullptr) {
            next = vend + 1;
        } else {
            // The last pair: its value runs to a closing ";" that ends the text.
            const std::size_t rest = std::strlen(vstart);
            if (rest == 0 || vstart[rest - 1] != ';') break;
            vend = vstart + rest - 1;
        }
        char* key = dup_range(p, static_cast<std::size_t>(eq - p));
        char* value = dup_range(vstart, static_cast<std::size_t>(vend - vstart));
        if (key == nullptr || value == nullptr) {
            stg_free(key);
            stg_free(value);
            break;
        }
        items->items[items->count++] = rgy_item{key, value};
        if (next == nullptr) return TBS_STATUS_OK;
        p = next;
    }
    rgy_destroy_flex_entry(items);
    return TBS_ST_EINVAL;
}

// The reverse of rgy_expand_flex_entry: items -name a and -tag b give -name=a;-tag=b; in a buffer
// the caller must release. One refused value or too long a text fails the whole call.
tbs_status_t rgy_gather_flex_entry(const rgy_flex_entry* items, char** text) {
    *text = nullptr;
    char* buf = static_cast<char*>(stg_malloc(RGY_ENTRY_TEXT_MAX + 1));
    if (buf == nullptr) return TBS_ST_ERROR;
    buf[0] = '\0';
    for (int i = 0; i < items->count; ++i) {
        const rgy_item& it = items->items[i];
        if (rgy_validate_string(it.value) != TBS_STATUS_OK ||
            strutl_concat(buf, RGY_ENTRY_TEXT_MAX + 1, 5, buf, it.key, "=", it.value, ";") != 0) {
            stg_free(buf);
            return TBS_ST_ERROR;
        }
    }
    *text = buf;
    return TBS_STATUS_OK;
}

// Turns one server record into an entry with its own copies of the host and the pairs. entry is
// set only on full success and is released with rgy_delete_entry.
tbs_status_t rgy_process_entry(const char* host, const rgy_id_t* id, const rgy_svr_entry_t* record,
                               rgy_entry** entry) {
    *entry = nullptr;
    auto* e = static_cast<rgy_entry*>(stg_malloc(sizeof(rgy_entry)));
    if (e == nullptr) return TBS_ST_ENOMEM;
    std::memset(e, 0, sizeof *e);
    e->host = stg_strdup(host != nullptr ? host : "");
    if (e->host == nullptr) {
        stg_free(e);
        return TBS_ST_ENOMEM;
    }
    e->tag = RGY_ENTRY_TAG;
    e->id = *id;
    e->svr_handle = record->handle;
    tbs_status_t st = rgy_expand_flex_entry(record->text, &e->items);
    if (st != TBS_STATUS_OK) {
        // rgy_expand_flex_entry has already freed its own pairs on failure, so only the host and
        // the struct remain.
        stg_free(e->host);
        stg_free(e);
        return st;
    }
    *entry = e;
    return TBS_STATUS_OK;
}

rgy_svr_entry_t* rgy_elist_alloc(int count) {
    if (count <= 0 || count > RGY_ELIST_MAX) return nullptr;
    const std::uint32_t bytes = static_cast<std::uint32_t>(count) * sizeof(rgy_svr_entry_t);
    auto* list = static_cast<rgy_svr_entry_t*>(stg_malloc(bytes));
    // Zeroed so that a list filled only in part has null texts in the rest when rgy_elist_free
    // walks it.
    if (list != nullptr) std::memset(list, 0, bytes);
    return list;
}

// count must be the one given to rgy_elist_alloc; a smaller one leaks texts, a larger one reads
// past the list.
void rgy_elist_free(rgy_svr_entry_t* list, int count) {
    if (list == nullptr) return;
    for (int i = 0; i < count; ++i) stg_free(list[i].text);
    stg_free(list);
}

// ---- XDR -----------------------------------------------------------------------

bool_t xdr_rgy_id_t(XDR* xdrs, rgy_id_t* id) {
    // The field order is the wire format and serves encoding and decoding alike, so both ends must
    // agree on it.
    return xdr_tbs_uuid_t(xdrs, &id->dtm) && xdr_tbs_uuid_t(xdrs, &id->svr_dtm);
}

bool_t xdr_rgy_svr_cursor_h_t(XDR* xdrs, rgy_svr_cursor_h_t* cursor) {
    return xdr_u_int(xdrs, cursor);
}

bool_t xdr_rgy_svr_entry_t(XDR* xdrs, rgy_svr_entry_t* entry) {
    // A null text is sent as an empty string. The bound equals the longest text
    // rgy_gather_flex_entry has room for.
    return xdr_u_int(xdrs, &entry->handle) &&
           brenx_xdr_string(xdrs, &entry->text, RGY_ENTRY_TEXT_MAX);
}

bool_t xdr_rgy_db_info_t(XDR* xdrs, rgy_db_info_t* info) {
    // The chain stops at the first field that fails, so after a failed decode the later fields
    // keep their earlier contents.
    return xdr_int(xdrs, &info->a) && brenx_xdr_string(xdrs, &info->name, RGY_DB_INFO_NAME_MAX) &&
           xdr_tbs_uuid_t(xdrs, &info->u1) && xdr_tbs_uuid_t(xdrs, &info->u2) &&
           xdr_int(xdrs, &info->b);
}
