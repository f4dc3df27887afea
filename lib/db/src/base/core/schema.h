// Schema traits: the parameter with which every record module is built
// twice, once per schema, from one source.  The traits are the schema
// structs of the numbering headers (db/schema.h: schema80 and schema54,
// with S::schema, S::<record>::rec, S::<record>::<field>,
// S::<record>::record, S::sets::<set>, S::lock_area1/2):
//
//     template <class S> tbs_dbid_t lookup(db_handle* h, int index) { ... S::wk_obj::index ... }
//     tbs_dbid_t db__obj_lookup_wk_obj_80(db_handle* h, int i) { return lookup<schema80>(h, i); }
//     tbs_dbid_t db__obj_lookup_wk_obj_54(db_handle* h, int i) { return lookup<schema54>(h, i); }
//
// Where the schemas differ the module branches on S::schema (a constant, so
// `if constexpr` drops the other branch).  The public call frame hands its
// body a value of the handle's schema struct (db::by_schema).
#pragma once

#include "base/core/err.h"
#include "db/db.h"
#include "db/schema.h"

namespace db {

using schema80 = ::schema80;
using schema54 = ::schema54;

// Runs f with the schema tag of the handle's schema: f(schema54{}) for a
// schema-54 handle, else f(schema80{}).
template <class F>
decltype(auto) by_schema(int version, F&& f) {
    if (version == DB_SCHEMA_LEGACY) return f(schema54{});
    return f(schema80{});
}

}  // namespace db

// Declares an operation of a record module in both builds: the template
// (for modules that are templates themselves) and the names with the
// suffixes _80 and _54.
//
//     DB_DECLARE_BUILDS(std::uint32_t, db__misc_get_db_gen_num, (db_handle* h))
//
// The module's source defines the template and then, once per operation,
//
//     DB_DEFINE_BUILDS(std::uint32_t, db__misc_get_db_gen_num, (db_handle* h), (h))
//
// which instantiates it for both schemas and defines the two names.
#define DB_DECLARE_BUILDS(ret, name, params)                                                       \
    template <class S>                                                                             \
    ret name params;                                                                               \
    ret name##_80 params;                                                                          \
    ret name##_54 params;

#define DB_DEFINE_BUILDS(ret, name, params, args)                                                  \
    template ret name<::db::schema80> params;                                                      \
    template ret name<::db::schema54> params;                                                      \
    ret name##_80 params {                                                                         \
        return name<::db::schema80> args;                                                          \
    }                                                                                              \
    ret name##_54 params {                                                                         \
        return name<::db::schema54> args;                                                          \
    }

// The schema-54 build of an operation schema 54 lacks: a refusal (message
// 87, the call answers 1, the process goes on).  The handle parameter must
// be named h.  Use it in place of the _54 half of DB_DEFINE_BUILDS:
//
//     template std::int32_t db__obj_get_rolemap<::db::schema80>(db_handle* h, tbs_dbid_t d);
//     std::int32_t db__obj_get_rolemap_80(db_handle* h, tbs_dbid_t d) { ... }
//     DB_DEFINE_REFUSED_54(std::int32_t, db__obj_get_rolemap, (db_handle * h, tbs_dbid_t))
#define DB_DEFINE_REFUSED_54(ret, name, params)                                                    \
    ret name##_54 params {                                                                         \
        ::db::refuse(h);                                                                           \
    }
