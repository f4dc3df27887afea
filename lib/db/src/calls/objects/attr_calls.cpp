// Public calls on attribute types (settings, defaults, enumerations,
// bounds), on the values objects carry, and on the value handles through
// which string and opaque values cross.
#include <algorithm>
#include <cstring>

#include "objects/attr/attr.h"
#include "objects/attrtype/attrtype.h"
#include "base/frame/frame.h"
#include "db/db_meta.h"
#include "objects/type/type.h"

namespace {

// A value the caller hands in must be there.
void require_value(const db_handle* h, const db_attr_value_t* value) {
    // Checks the pointer only. Whether the value's kind suits the attribute type is not looked at
    // here.
    if (value == nullptr) db::refuse(h);
}

}  // namespace

// Goes from a type to its attribute types. db_attr_type_next_types walks the same relation the
// other way.
int db_type_next_attr_types(db_handle* h, tbs_dbid_t type, std::uint32_t* token, int batch,
                            tbs_dbid_t* attr_types, int* count) {
    return db::scan_call(h, db::read_call("db_type_next_attr_types"), token, batch, count, {type},
                         [&](auto s, db_cursor** c) {
                             db__type_next_atypes<decltype(s)>(h, type, c, batch, attr_types,
                                                               count);
                         });
}

int db_attr_type_next_types(db_handle* h, tbs_dbid_t attr_type, std::uint32_t* token, int batch,
                            tbs_dbid_t* types, int* count) {
    return db::scan_call(h, db::read_call("db_attr_type_next_types"), token, batch, count,
                         {attr_type}, [&](auto s, db_cursor** c) {
                             db__attr_next_types<decltype(s)>(h, attr_type, c, batch, types, count);
                         });
}

int db_attr_type_set_info(db_handle* h, tbs_dbid_t attr_type, std::int32_t kind,
                          std::int32_t extra) {
    return db::call(h, db::update_call("db_attr_type_set_info"), {attr_type}, [&](auto s) {
        db__attr_set_info<decltype(s)>(h, attr_type, kind, extra);
        return DB_OK;
    });
}

// has_default lets a caller find out whether there is a default before asking
// db_attr_type_get_default for it.
int db_attr_type_get_info(db_handle* h, tbs_dbid_t attr_type, std::int32_t* kind,
                          std::int32_t* restriction, int* has_default, std::int32_t* extra) {
    return db::call(h, db::read_call("db_attr_type_get_info"), {attr_type}, [&](auto s) {
        db__attr_get_info<decltype(s)>(h, attr_type, kind, restriction, has_default, extra);
        return DB_OK;
    });
}

// Stores the bytes behind a number that the caller keeps. db_attr_get_value_size and
// db_attr_next_bytes read through that number, and db_attr_free_value gives it up.
int db_attr_create_value(db_handle* h, const void* bytes, int length, std::uint32_t* value) {
    return db::call(h, db::plain_call("db_attr_create_value"), {}, [&](auto s) {
        // A null pointer is fine for an empty value, so length 0 makes a value with no bytes. A
        // negative length is refused.
        if (length < 0 || (length > 0 && bytes == nullptr)) db::refuse(h);
        *value = db__attr_create_bytes_value<decltype(s)>(h, bytes, length);
        return DB_OK;
    });
}

int db_attr_free_value(db_handle* h, std::uint32_t value) {
    return db::call(h, db::plain_call("db_attr_free_value"), {}, [&](auto s) {
        std::uint32_t own = value;  // the caller's number stays as it is
        // The release function takes the address of the number and may change it, so it gets the
        // local copy. The caller must not use its own number again after this.
        db__attr_free_bytes_value<decltype(s)>(h, &own);
        return DB_OK;
    });
}

// Copies a value out in pieces. The caller adds *copied to offset and calls again until *copied is
// 0, so a long value can pass through a small buffer.
int db_attr_next_bytes(db_handle* h, std::uint32_t value, int offset, int most, void* buffer,
                       int* copied) {
    return db::call(h, db::plain_call("db_attr_next_bytes"), {}, [&](auto s) {
        const void* bytes = nullptr;
        int length = 0;
        // The handle is looked up before the offset is checked, because the length is needed to
        // work out the piece.
        db__attr_get_bytes_value<decltype(s)>(h, value, &bytes, &length);
        if (offset < 0) db::refuse(h);
        int n = 0;
        // Takes what is left or what was asked for, whichever is smaller. With length 10, offset 8
        // and most 4, n is 2; with offset 10 it stays 0, which is not an error. The subtraction
        // cannot overflow, since offset lies between 0 and length here.
        if (offset < length && most > 0) n = std::min(length - offset, most);
        // The buffer is needed only when there is something to copy, so a call at the end of the
        // value may pass null.
        if (n > 0 && buffer == nullptr) db::refuse(h);
        if (n > 0) std::memcpy(buffer, static_cast<const char*>(bytes) + offset, n);
        *copied = n;
        return DB_OK;
    });
}

// Gives the full length, so that a caller can size its buffer before db_attr_next_bytes. The bytes
// pointer is fetched only because the lookup asks for it.
int db_attr_get_value_size(db_handle* h, std::uint32_t value, int* length) {
    return db::call(h, db::plain_call("db_attr_get_value_size"), {}, [&](auto s) {
        const void* bytes = nullptr;
        db__attr_get_bytes_value<decltype(s)>(h, value, &bytes, length);
        return DB_OK;
    });
}

int db_attr_type_set_default(db_handle* h, tbs_dbid_t attr_type, const db_attr_value_t* value) {
    return db::call(h, db::update_call("db_attr_type_set_default"), {attr_type}, [&](auto s) {
        // The check comes before the record layer is called, so a null value is refused with the
        // old default still in place.
        require_value(h, value);
        db__attr_set_default<decltype(s)>(h, attr_type, value);
        return DB_OK;
    });
}

int db_attr_type_get_default(db_handle* h, tbs_dbid_t attr_type, db_attr_value_t* value) {
    return db::call(h, db::read_call("db_attr_type_get_default"), {attr_type}, [&](auto s) {
        db__attr_get_default<decltype(s)>(h, attr_type, value);
        return DB_OK;
    });
}

// Takes only the attribute type and returns DB_OK once the delete comes back. Unlike
// db_obj_drop_attr, it has no DB_NOT_FOUND of its own.
int db_attr_type_delete_default(db_handle* h, tbs_dbid_t attr_type) {
    return db::call(h, db::update_call("db_attr_type_delete_default"), {attr_type}, [&](auto s) {
        db__attr_delete_default<decltype(s)>(h, attr_type);
        return DB_OK;
    });
}

// Hands over the whole list of allowed values in one call, while db_attr_type_next_enums gives
// them back in batches.
int db_attr_type_set_enum(db_handle* h, tbs_dbid_t attr_type, const db_attr_value_t* values,
                          int count) {
    return db::call(h, db::update_call("db_attr_type_set_enum"), {attr_type}, [&](auto s) {
        const int n = db::list_count(count);
        // An empty list may come with a null pointer. For a longer one only the array pointer is
        // checked, not each value in it.
        if (n > 0) require_value(h, values);
        db__attr_set_enum<decltype(s)>(h, attr_type, values, n);
        return DB_OK;
    });
}

int db_attr_type_next_enums(db_handle* h, tbs_dbid_t attr_type, std::uint32_t* token, int batch,
                            db_attr_value_t* values, int* count) {
    return db::scan_call(h, db::read_call("db_attr_type_next_enums"), token, batch, count,
                         {attr_type}, [&](auto s, db_cursor** c) {
                             db__attr_next_enums<decltype(s)>(h, attr_type, c, batch, values,
                                                              count);
                         });
}

int db_attr_type_delete_enum(db_handle* h, tbs_dbid_t attr_type) {
    return db::call(h, db::update_call("db_attr_type_delete_enum"), {attr_type}, [&](auto s) {
        db__attr_delete_enum<decltype(s)>(h, attr_type);
        return DB_OK;
    });
}

int db_attr_type_set_bounds(db_handle* h, tbs_dbid_t attr_type, std::int32_t low_kind,
                            const db_attr_value_t* low, std::int32_t high_kind,
                            const db_attr_value_t* high) {
    return db::call(h, db::update_call("db_attr_type_set_bounds"), {attr_type}, [&](auto s) {
        // Both kinds are checked before either value is looked at, so a bad high kind is refused
        // even when the low bound is good. The comparison relies on DB_ATTR_BOUND_NONE being the
        // lowest kind and DB_ATTR_BOUND_INCLUSIVE the highest.
        for (const std::int32_t k : {low_kind, high_kind})
            if (k < DB_ATTR_BOUND_NONE || k > DB_ATTR_BOUND_INCLUSIVE) db::refuse(h);
        // A value is needed only for a bound that exists. A range open at the top passes
        // DB_ATTR_BOUND_NONE as high_kind and may leave high null.
        if (low_kind != DB_ATTR_BOUND_NONE) require_value(h, low);
        if (high_kind != DB_ATTR_BOUND_NONE) require_value(h, high);
        db__attr_set_bounds<decltype(s)>(h, attr_type, low_kind, low, high_kind, high);
        return DB_OK;
    });
}

// Each bound comes back as a kind and a value. The caller should read the kind first, since with
// DB_ATTR_BOUND_NONE there is no bound for the value to describe.
int db_attr_type_get_bounds(db_handle* h, tbs_dbid_t attr_type, std::int32_t* low_kind,
                            db_attr_value_t* low, std::int32_t* high_kind, db_attr_value_t* high) {
    return db::call(h, db::read_call("db_attr_type_get_bounds"), {attr_type}, [&](auto s) {
        db__attr_get_bounds<decltype(s)>(h, attr_type, low_kind, low, high_kind, high);
        return DB_OK;
    });
}

int db_attr_type_delete_bounds(db_handle* h, tbs_dbid_t attr_type) {
    return db::call(h, db::update_call("db_attr_type_delete_bounds"), {attr_type}, [&](auto s) {
        db__attr_delete_bounds<decltype(s)>(h, attr_type);
        return DB_OK;
    });
}

int db_obj_set_attr(db_handle* h, tbs_dbid_t obj, tbs_dbid_t attr_type,
                    const db_attr_value_t* value) {
    // Both the object and the attribute type are in the id list, as the value is stored for the
    // pair.
    return db::call(h, db::update_call("db_obj_set_attr"), {obj, attr_type}, [&](auto s) {
        require_value(h, value);
        db__attr_set_obj_attr<decltype(s)>(h, obj, attr_type, value);
        return DB_OK;
    });
}

int db_obj_get_attr(db_handle* h, tbs_dbid_t obj, tbs_dbid_t attr_type, db_attr_value_t* value) {
    return db::call(h, db::read_call("db_obj_get_attr"), {obj, attr_type}, [&](auto s) {
        // Read into a local first, so that the caller's *value is left alone when the object does
        // not carry the attribute.
        db_attr_value_t got{};
        if (db__attr_get_obj_attr<decltype(s)>(h, obj, attr_type, &got) == 0) return DB_NOT_FOUND;
        *value = got;
        return DB_OK;
    });
}

int db_obj_drop_attr(db_handle* h, tbs_dbid_t obj, tbs_dbid_t attr_type) {
    return db::call(h, db::update_call("db_obj_drop_attr"), {obj, attr_type}, [&](auto s) {
        // Zero from the record layer means that there was no such attribute to drop, which the
        // caller sees as DB_NOT_FOUND.
        return db__attr_drop_obj_attr<decltype(s)>(h, obj, attr_type) != 0 ? DB_OK : DB_NOT_FOUND;
    });
}

// The two arrays run in step: values[i] belongs to attr_types[i], so both need room for batch
// entries.
int db_obj_next_attrs(db_handle* h, tbs_dbid_t obj, std::uint32_t* token, int batch,
                      tbs_dbid_t* attr_types, db_attr_value_t* values, int* count) {
    return db::scan_call(h, db::read_call("db_obj_next_attrs"), token, batch, count, {obj},
                         [&](auto s, db_cursor** c) {
                             db__attr_next_obj_attrs<decltype(s)>(h, obj, c, batch, attr_types,
                                                                  values, count);
                         });
}

// Finds objects by attribute type, whatever value they carry. db_next_attr_value_objs narrows the
// same search to one value.
int db_attr_type_next_objs(db_handle* h, tbs_dbid_t attr_type, tbs_dbid_t scope, int skip,
                           std::uint32_t* token, int batch, tbs_dbid_t* objs, int* count) {
    return db::scan_call(h, db::read_call("db_attr_type_next_objs"), token, batch, count,
                         {attr_type, scope}, [&](auto s, db_cursor** c) {
                             db__attr_next_objs<decltype(s)>(h, attr_type, scope, skip, c, batch,
                                                             objs, count);
                         });
}

int db_next_attr_value_objs(db_handle* h, tbs_dbid_t attr_type, const db_attr_value_t* value,
                            tbs_dbid_t scope, int skip, std::uint32_t* token, int batch,
                            tbs_dbid_t* objs, int* count) {
    return db::scan_call(h, db::read_call("db_next_attr_value_objs"), token, batch, count,
                         {attr_type, scope}, [&](auto s, db_cursor** c) {
                             // The value is needed to start the scan. Once there is a cursor the
                             // check is skipped, so later steps may pass null.
                             if (*c == nullptr) require_value(h, value);
                             db__attr_next_attr_value_objs<decltype(s)>(
                                 h, attr_type, value, scope, skip, c, batch, objs, count);
                         });
}
