// Registry entry creation, addition, removal and object registration.
#include "brenx/rgy_update.h"

#include <cstring>

#include "brenx/brenx_rgy_calls.h"
#include "brenx/rgy_binding.h"
#include "brenx/rgy_cursor.h"
#include "brenx_client_util.h"
#include "ks/stg.h"
#include "tbs/status.h"

using brenx_client::rgy_bound;
using brenx_client::rgy_op_failed;
using brenx_client::RGY_THREE;
using brenx_client::rgy_trouble;
using brenx_client::rgy_valid_db;

namespace {

// An entry that can go to a server: tagged and with a host.
bool sendable(const rgy_entry* e) {
    // Adding and removing both check this before they lock or bind, and answer TBS_ST_EINVAL when
    // it fails.
    return e != nullptr && e->tag == RGY_ENTRY_TAG && e->host != nullptr;
}

// The attribute texts joined with "," in order, cut to fit the buffer.
void join_attributes(int count, const char* const* attrs, char (&out)[RGY_ATTRIBUTES_SIZE]) {
    std::size_t len = 0;
    out[0] = '\0';
    // Tells whether a comma is due. The texts "a", null, "b" give "a,b", as the null is skipped
    // before the flag changes; an empty text is not skipped, so "", "b" gives ",b".
    bool first = true;
    for (int i = 0; i < count; ++i) {
        if (attrs[i] == nullptr) continue;
        // The bound keeps the last byte free for the terminator. Once the buffer is full, the
        // remaining characters are dropped without an error.
        for (const char* p = first ? "" : ","; *p != '\0' && len + 1 < sizeof out; ++p)
            out[len++] = *p;
        for (const char* p = attrs[i]; *p != '\0' && len + 1 < sizeof out; ++p) out[len++] = *p;
        first = false;
    }
    out[len] = '\0';
}

// Borrows the arguments of rgy_addinfo_with_owner for the length of that call and owns none of
// them. The key is required; the other pointers may be null, which leaves their items out of the
// new entry. The members are filled by position, so their order has to match the initialiser
// there.
struct registration {
    const char* region;
    const char* owner;
    int key_item;
    const tbs_uuid_t* key;
    const char* hostname;
    const char* local_path;
    const char* global_path;
    const tbs_uuid_t* uuid2;
    int uuid2_item;
    int attr_count;
    const char* const* attrs;
};

// The registration's items into the new entry; the failed call's name
// through op.
tbs_status_t fill_entry(rgy_entry* e, const registration& r, const char** op) {
    struct text_item {
        rgy_item_t item;
        const char* value;
    };
    const text_item texts[] = {{RGY_ITEM_HOSTNAME, r.hostname},
                               {RGY_ITEM_LOCAL_PATH, r.local_path},
                               {RGY_ITEM_GLOBAL_PATH, r.global_path},
                               {RGY_ITEM_REGION, r.region},
                               {RGY_ITEM_OWNER, r.owner}};
    tbs_status_t st = TBS_STATUS_OK;
    *op = "rgy_setstring_in_entry";
    // A null value is skipped, while an empty text is still set as an item.
    for (const text_item& t : texts)
        if (t.value != nullptr && (st = rgy_setstring_in_entry(e, t.item, t.value)) != 0) return st;
    *op = "rgy_setuuid_in_entry";
    // The key needs no null check here, because register_object has refused a null one.
    if ((st = rgy_setuuid_in_entry(e, static_cast<unsigned>(r.key_item), r.key)) != 0) return st;
    if (r.uuid2 != nullptr &&
        (st = rgy_setuuid_in_entry(e, static_cast<unsigned>(r.uuid2_item), r.uuid2)) != 0)
        return st;
    if (r.attr_count > 0 && r.attrs != nullptr) {
        char joined[RGY_ATTRIBUTES_SIZE];
        join_attributes(r.attr_count, r.attrs, joined);
        *op = "rgy_setstring_in_entry";
        if ((st = rgy_setstring_in_entry(e, RGY_ITEM_ATTRIBUTES, joined)) != 0) return st;
    }
    return TBS_STATUS_OK;
}

// Whether an entry with the key is registered on the host; a lookup that
// fails is reported and counts as none.
bool registered(int db, const char* host, const registration& r) {
    rgy_cursor* cursor = nullptr;
    rgy_entry* found = nullptr;
    int n = 0;
    // One entry is enough to answer the question, so the lookup asks for one and the rest of the
    // walk is given up with the cursor.
    const tbs_status_t st =
        rgy_findbyuuid_entry(db, host, r.region, r.key_item, r.key, &cursor, 1, &found, &n);
    if (st != TBS_STATUS_OK) rgy_op_failed("rgy_findbyuuid_entry", st);
    // Both clean-ups run after a failed lookup too, so a cursor or entry handed out before the
    // failure is not lost.
    rgy_close_cursor_loudly(&cursor);
    rgy_delete_entries_loudly(1, &found);
    return st == TBS_STATUS_OK && n > 0;
}

tbs_status_t register_object(int db, const char* host, const registration& r) {
    if (r.key == nullptr || !rgy_valid_db(db)) return TBS_ST_EINVAL;
    // Held throughout: no registry call of this process comes between the
    // duplicate check and the addition.
    rgy_lock_guard lock;
    rgy_entry* e = nullptr;
    // Names the call to blame in the report after the loop; it has to be kept in step with the
    // call being made.
    const char* op = "rgy_add_entry";
    tbs_status_t st = TBS_STATUS_OK;
    // An attempt creates an entry, fills it, looks for a duplicate and adds it. RGY_ST_MODIFIED
    // starts over with a new entry, since rgy_create_entry fetches an id from the host again. When
    // the last attempt also ends in RGY_ST_MODIFIED, that status is reported and returned.
    for (int attempt = 0; attempt < RGY_ADD_ATTEMPTS; ++attempt) {
        if ((st = rgy_create_entry(db, host, &e)) != 0) {
            op = "rgy_create_entry";
            break;
        }
        if ((st = fill_entry(e, r, &op)) != 0) break;
        // Asked of the host that stamped the entry, which is where it goes.
        if (registered(db, e->host, r)) {
            rgy_delete_entry(&e);
            // Returns past the report below, so an existing key gives the caller a status but no
            // message.
            return TBS_ST_EEXIST;
        }
        // Set again, because fill_entry has left the name of its own last call here.
        op = "rgy_add_entry";
        st = rgy_add_entry(db, e);
        rgy_delete_entry(&e);
        if (st != RGY_ST_MODIFIED) break;
    }
    if (st == TBS_STATUS_OK) return st;
    rgy_op_failed(op, st);
    // Covers the break after a failed fill_entry, where the entry has not been deleted yet.
    if (e != nullptr) rgy_delete_entry(&e);
    return st;
}

// Walks the entries with the key in batches and removes each batch.
template <class Lookup>
tbs_status_t remove_by_key(int db, const char* op, Lookup lookup) {
    rgy_cursor* cursor = nullptr;
    rgy_entry* batch[RGY_REMOVE_BATCH] = {};
    tbs_status_t st = TBS_STATUS_OK;
    for (int steps = 1;; ++steps) {
        // Kept to tell a cursor that moved from one that stands still. An empty batch with the
        // server's cursor at 7 before and 9 after lets the walk go on; 7 and 7 ends it with
        // TBS_ST_ERROR.
        const rgy_svr_cursor_h_t before = cursor != nullptr ? cursor->svr_cursor : 0;
        int n = 0;
        st = lookup(&cursor, batch, &n);
        // No entry and no progress: the walk would never end.
        if (st == TBS_STATUS_OK && n == 0 && cursor != nullptr && cursor->svr_cursor == before)
            st = TBS_ST_ERROR;
        if (st != TBS_STATUS_OK) {
            rgy_op_failed(op, st);
            break;
        }
        // A batch can be empty while the cursor still advances, so zero entries are simply passed
        // over. A failed removal ends the walk without a report here, as
        // rgy_remove_and_delete_entries has made one; what was removed before stays removed.
        if (n > 0 && (st = rgy_remove_and_delete_entries(n, batch, db)) != 0) break;
        if (cursor == nullptr) {
            st = steps == 1 ? TBS_ST_NOT_FOUND : TBS_STATUS_OK;
            break;
        }
    }
    // Reached from each way out of the loop. After a failed removal the batch still holds entries
    // that were not deleted, and they are released here.
    rgy_close_cursor_loudly(&cursor);
    rgy_delete_entries_loudly(RGY_REMOVE_BATCH, batch);
    return st;
}

}  // namespace

// Makes an entry with no item texts yet, stamped with an id fetched from the host that was bound.
// That host may differ from the one asked for, and the entry is built with its name, so that
// rgy_add_entry later sends it to the server that gave the id.
tbs_status_t rgy_create_entry(int db, const char* host, rgy_entry** entry) {
    if (entry == nullptr) return TBS_ST_EINVAL;
    *entry = nullptr;
    if (!rgy_valid_db(db)) return TBS_ST_EINVAL;
    rgy_lock_guard lock;
    rgy_bound b;
    const char* tried = host;
    tbs_status_t st = rgy_bind_handle_or_default(&tried, b.handle(), RGY_MODE_UPDATE, db);
    if (st != TBS_STATUS_OK) return st;
    rgy_id_t id{};
    st = brenx_rgy_get_id(b.broker(), db, RGY_THREE, &id);
    b.unbind();
    if (st != TBS_STATUS_OK) {
        rgy_trouble(tried, st);
        return TBS_ST_ERROR;
    }
    const rgy_svr_entry_t empty{0, const_cast<char*>("")};
    // An empty text only fails for want of memory.
    return rgy_process_entry(tried, &id, &empty, entry) == TBS_STATUS_OK ? TBS_STATUS_OK
                                                                         : TBS_ST_ENOMEM;
}

tbs_status_t rgy_add_entry(int db, const rgy_entry* entry) {
    if (!sendable(entry)) return TBS_ST_EINVAL;
    char* text = nullptr;
    // Encoded before the lock is taken. From here on the text is owned by this function, so a
    // failed bind also has to run down to the stg_free at the end.
    tbs_status_t st = rgy_gather_flex_entry(&entry->items, &text);
    if (st != TBS_STATUS_OK) return st;
    rgy_lock_guard lock;
    rgy_bound b;
    st = rgy_bind_handle(entry->host, b.handle(), RGY_MODE_UPDATE, db);
    if (st == TBS_STATUS_OK) {
        st = brenx_rgy_add_entry(b.broker(), db, RGY_THREE, &entry->id, text);
        b.unbind();
        // A refusal keeps its own status for the caller. RGY_ST_MODIFIED also goes back unchanged
        // but without a message, because register_object answers it with another attempt. Other
        // failures of the call become TBS_ST_ERROR.
        if (st == TBS_ST_EACCES) {
            rgy_op_failed("rgy_add_entry", st);
        } else if (st != TBS_STATUS_OK && st != RGY_ST_MODIFIED) {
            rgy_trouble(entry->host, st);
            st = TBS_ST_ERROR;
        }
    }
    stg_free(text);
    return st;
}

tbs_status_t rgy_remove_entry(int db, const rgy_entry* entry) {
    if (!sendable(entry)) return TBS_ST_EINVAL;
    rgy_lock_guard lock;
    rgy_bound b;
    // Goes to the host named in the entry, with no fallback to a default, as the id and server
    // handle sent below belong to that host.
    tbs_status_t st = rgy_bind_handle(entry->host, b.handle(), RGY_MODE_UPDATE, db);
    if (st != TBS_STATUS_OK) return st;
    st = brenx_rgy_remove_entry(b.broker(), db, RGY_THREE, &entry->id, entry->svr_handle);
    b.unbind();
    if (st == TBS_STATUS_OK) return st;
    rgy_trouble(entry->host, st);
    return TBS_ST_ERROR;
}

// Takes the entries in order, removing each from the registry before deleting the local copy. It
// stops at the first failure: if the removal of entries[2] out of five fails, 0 and 1 are gone,
// and 2 to 4 are still registered and still the caller's to delete.
tbs_status_t rgy_remove_and_delete_entries(int count, rgy_entry** entries, int db) {
    if (count < 1) return TBS_STATUS_OK;
    if (entries == nullptr) return TBS_ST_EINVAL;
    for (int i = 0; i < count; ++i) {
        tbs_status_t st = rgy_remove_entry(db, entries[i]);
        if (st != TBS_STATUS_OK) {
            rgy_op_failed("rgy_remove_entry", st);
            return st;
        }
        if ((st = rgy_delete_entry(&entries[i])) != TBS_STATUS_OK) {
            rgy_op_failed("rgy_delete_entry", st);
            return st;
        }
    }
    return TBS_STATUS_OK;
}

tbs_status_t rgy_remove_by_string(int db, const char* host, const char* region, int item,
                                  const char* key) {
    return remove_by_key(db, "rgy_findbystring_entry", [&](rgy_cursor** c, rgy_entry** e, int* n) {
        // The limit passed has to equal the length of the batch array in remove_by_key, which
        // supplies the cursor, the array and the count.
        return rgy_findbystring_entry(db, host, region, item, key, c, RGY_REMOVE_BATCH, e, n);
    });
}

tbs_status_t rgy_remove_by_uuid(int db, const char* host, const char* region, int item,
                                const tbs_uuid_t* key) {
    // The same walk as for a text key; the name passed along is used just in the failure report.
    return remove_by_key(db, "rgy_findbyuuid_entry", [&](rgy_cursor** c, rgy_entry** e, int* n) {
        return rgy_findbyuuid_entry(db, host, region, item, key, c, RGY_REMOVE_BATCH, e, n);
    });
}

// Packs the arguments and leaves the work to register_object. A null key or an invalid database
// gives TBS_ST_EINVAL, and a key already registered on the host gives TBS_ST_EEXIST.
tbs_status_t rgy_addinfo_with_owner(int db, const char* host, const char* region, const char* owner,
                                    int key_item, const tbs_uuid_t* key, const char* hostname,
                                    const char* local_path, const char* global_path,
                                    const tbs_uuid_t* uuid2, int uuid2_item, int attr_count,
                                    const char* const* attrs) {
    const registration r{region,      owner, key_item,   key,        hostname, local_path,
                         global_path, uuid2, uuid2_item, attr_count, attrs};
    return register_object(db, host, r);
}

tbs_status_t rgy_addinfo(int db, const char* host, const char* region, int key_item,
                         const tbs_uuid_t* key, const char* hostname, const char* local_path,
                         const char* global_path, const tbs_uuid_t* uuid2, int uuid2_item,
                         int attr_count, const char* const* attrs) {
    // The null owner leaves RGY_ITEM_OWNER out of the entry.
    return rgy_addinfo_with_owner(db, host, region, nullptr, key_item, key, hostname, local_path,
                                  global_path, uuid2, uuid2_item, attr_count, attrs);
}

tbs_status_t rgy_add_view_object(const char* host, const char* owner, const tbs_uuid_t* view_uuid,
                                 const char* hostname, const char* local_path, int attr_count,
                                 const char* const* attrs) {
    // The view's UUID is the key, so registering the same view twice on one host gives
    // TBS_ST_EEXIST. The 0 is never used as an item, because the second UUID beside it is null.
    return rgy_addinfo_with_owner(RGY_DB_VIEW_OBJECT, host, nullptr, owner, RGY_ITEM_VIEW_UUID,
                                  view_uuid, hostname, local_path, nullptr, nullptr, 0, attr_count,
                                  attrs);
}

tbs_status_t rgy_add_qib_object(const char* host, const tbs_uuid_t* replica, const char* hostname,
                                const char* local_path, const tbs_uuid_t* family, int attr_count,
                                const char* const* attrs) {
    // The replica is the key and the family just a second UUID, so two replicas of one family can
    // be registered side by side; the duplicate check looks at the replica alone.
    return rgy_addinfo_with_owner(RGY_DB_QIB_OBJECT, host, nullptr, nullptr, RGY_ITEM_QIB_REPLICA,
                                  replica, hostname, local_path, nullptr, family,
                                  RGY_ITEM_QIB_FAMILY, attr_count, attrs);
}
