// The kind tables: for each schema and metatype, the module that creates,
// deletes and lists the kind's own records when an object of that metatype
// is created, deleted or listed.
//
// A kind module enters itself from its own source:
//
//     DB_REGISTER_KIND(db::schema80, QIB_MTYPE_FILE_ELEM, elem_create_80, elem_delete_80,
//                      elem_next_objs_80);
//
// (any of the three may be nullptr).  The object module looks the entry up
// by the handle's schema and the metatype.  Every routine has the uniform
// signature below: the metatype is passed to all of them, whether the kind
// needs it or not.  A metatype no module entered has the empty entry: its
// objects are object records alone.
#pragma once

#include "base/core/handle.h"
#include "db/db_obj.h"
#include "tbs/types.h"

struct db_cursor;

namespace db::kind {

using create_fn = void (*)(db_handle* h, tbs_dbid_t dbid, qib_mtype_t mtype);
// 0, or the refusal of a kind whose object is still referenced (15).
using delete_fn = int (*)(db_handle* h, tbs_dbid_t dbid, qib_mtype_t mtype);
// The batched listing: cursor null to start, up to `batch` dbids per call,
// the cursor null once the listing ended.
using list_fn = void (*)(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                         tbs_dbid_t* out, int* count);

struct entry {
    const char* module;
    create_fn create;
    delete_fn remove;
    list_fn list;
};

inline constexpr qib_mtype_t MTYPE_MAX = QIB_MTYPE_MAX;

// The entry of a metatype in the handle's schema; a metatype outside
// 1..MTYPE_MAX has the empty entry.
const entry& of(const db_handle* h, qib_mtype_t mtype);
const entry& of_schema(int schema, qib_mtype_t mtype);
// Enters a kind (static initialisation).  Returns true.
bool enter(int schema, qib_mtype_t mtype, const entry& e);

}  // namespace db::kind

#define DB_KIND_CAT2(a, b) a##b
#define DB_KIND_CAT(a, b) DB_KIND_CAT2(a, b)
#define DB_REGISTER_KIND(Schema, mtype, create, remove, list)                                      \
    [[maybe_unused]] static const bool DB_KIND_CAT(db_kind_registered_, __LINE__) =                \
        ::db::kind::enter(Schema::schema, (mtype), {__FILE__, (create), (remove), (list)})
