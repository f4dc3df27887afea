// Schema traits: the parameter with which every record module is built
// twice, once per schema, from one source.
//
//     template <class S> tbs_dbid_t lookup(db_handle* h, int index) { ... S::REC_WK_OBJ ... }
//     tbs_dbid_t db__obj_lookup_wk_obj_80(db_handle* h, int i) { return lookup<db::schema80>(h, i); }
//     tbs_dbid_t db__obj_lookup_wk_obj_54(db_handle* h, int i) { return lookup<db::schema54>(h, i); }
//
// Where the schemas differ the module branches on S::version (a constant,
// so `if constexpr` drops the other branch).  The numbers here are those of
// the records the core itself uses; the record modules take theirs from the
// schema numbering headers.
#pragma once

#include <array>

#include "core/err.h"
#include "db/db.h"

namespace db {

// Engine numbers: record type n is 10000 + n; field i of record n is
// n * 1000 + i; set n is 20000 + n.
constexpr int rec_number(int n) {
    return 10000 + n;
}
constexpr long field_number(int n, int i) {
    return n * 1000L + i;
}
constexpr int set_number(int n) {
    return 20000 + n;
}

// What the two schemas share: records 0 to 7 and set 0 have the same
// numbers in both.
struct schema_common {
    static constexpr int REC_COUNTER_AREA1 = rec_number(0);
    static constexpr int REC_COUNTER_AREA2 = rec_number(1);
    static constexpr int REC_CONTROL = rec_number(2);
    static constexpr int REC_FREE_EXTENT = rec_number(4);
    static constexpr int REC_STRING = rec_number(5);
    static constexpr int REC_OBJECT = rec_number(6);
    static constexpr int REC_WK_OBJ = rec_number(7);
    static constexpr int SET_SYSTEM = set_number(0);  // owner: the system record

    static constexpr long F_EXT_SIZE = field_number(4, 0);
    static constexpr long F_EXT_OFFSET = field_number(4, 1);
    static constexpr long F_STR_LENGTH = field_number(5, 0);
    static constexpr long F_STR_HASH = field_number(5, 1);
    static constexpr long F_STR_REFCOUNT = field_number(5, 2);
    static constexpr long F_STR_TAIL = field_number(5, 3);
    static constexpr long F_STR_STRID = field_number(5, 4);
    static constexpr long F_STR_INLINE = field_number(5, 5);
    static constexpr long F_CONTROL_GEN = field_number(2, 0);
    static constexpr long F_CONTROL_REPLICA = field_number(2, 1);
    static constexpr long F_CONTROL_REPLICATED = field_number(2, 2);
    static constexpr long F_OBJ_OID_HASH = field_number(6, 1);
    static constexpr long F_OBJ_NAME = field_number(6, 3);
    static constexpr long F_OBJ_DBID = field_number(6, 5);
};

struct schema80 : schema_common {
    static constexpr int version = DB_SCHEMA_80;
    static constexpr int REC_LOCK = rec_number(26);
    static constexpr long F_LOCK_DBID = field_number(26, 0);
    static constexpr long F_LOCK_LIST = field_number(26, 1);
    static constexpr long F_LOCK_FLAGS = field_number(26, 2);
    // The record types whose engine files make up each lock area.
    static constexpr std::array<int, 4> AREA1_RECORDS = {rec_number(44), rec_number(43),
                                                         rec_number(20), rec_number(36)};
    static constexpr std::array<int, 1> AREA2_RECORDS = {rec_number(46)};
};

struct schema54 : schema_common {
    static constexpr int version = DB_SCHEMA_54;
    static constexpr int REC_LOCK = rec_number(8);
    static constexpr long F_LOCK_DBID = field_number(8, 0);
    static constexpr long F_LOCK_LIST = field_number(8, 1);
    static constexpr long F_LOCK_FLAGS = field_number(8, 2);
    static constexpr std::array<int, 2> AREA1_RECORDS = {rec_number(18), rec_number(25)};
    static constexpr std::array<int, 1> AREA2_RECORDS = {rec_number(28)};
};

// Runs f with the schema tag of the handle's schema: f(schema54{}) for a
// schema-54 handle, else f(schema80{}).
template <class F>
decltype(auto) by_schema(int version, F&& f) {
    if (version == DB_SCHEMA_54) return f(schema54{});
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
