// The record writers of the dump for attribute types and values, hyperlink types and arrows,
// element pools and well-known objects: the kinds that load/loaders/load_attrs.cpp reads back. Each
// comment gives the record's fields in order after "[ kind".
#include "dump/recs/dump_recs.h"

#include <algorithm>
#include <cstring>

#include "base/core/schema.h"
#include "hlinks/arrow/arrow.h"
#include "objects/attr/attr.h"
#include "objects/obj/obj.h"
#include "dump/recs/recs_common.h"

using namespace db_dump_recs;

namespace {

// The bytes of a string or opaque value held in a bytes handle.
template <class S>
class handle_bytes final : public db_dump_value_bytes {
public:
    handle_bytes(db_handle* h, std::uint32_t handle) {
        if (handle != 0) db__attr_get_bytes_value<S>(h, handle, &bytes_, &length_);
    }
    std::int32_t size() override { return length_; }
    int next_bytes(std::int32_t offset, int count, char* buf) override {
        int n = std::max(0, std::min(count, static_cast<int>(length_ - offset)));
        if (n > 0)
            std::memcpy(buf, static_cast<const char*>(bytes_) + offset,
                        static_cast<std::size_t>(n));
        return n;
    }

private:
    const void* bytes_ = nullptr;
    int length_ = 0;
};

}  // namespace

// Kind 38 (pass 2): element; n; n x pool.
void write_elem(db_dump_state* d, const tbs_oid_t& elem, int count, const std::int32_t* pools) {
    if (count == 0) return;
    in_pass2 p2(d);
    start_dump_rec(d, DK_ELEM_POOLS);
    write_oid(d, &elem);
    write_int(d, count);
    for (int i = 0; i < count; ++i) write_oid_for_dbid(d, static_cast<tbs_dbid_t>(pools[i]));
    end_dump_rec(d);
}

void write_db_attr_value(db_dump_state* d, std::int32_t kind, db_attr_value_t* v) {
    if (v == nullptr) {
        write_attr_value(d, nullptr);
        return;
    }
    db::by_schema(d->schema_version, [&](auto s) {
        using S = decltype(s);
        handle_bytes<S> bytes(d->h, v->bytes);
        db_dump_attr_value out;
        out.kind = kind;
        out.integer = v->integer;
        out.real = v->real;
        out.time[0] = v->time[0];
        out.time[1] = v->time[1];
        out.bytes = &bytes;
        write_attr_value(d, &out);
        db__attr_free_bytes_value<S>(d->h, &v->bytes);
    });
}

// Kind 30: attribute type; value kind; default (0 for none); flags.
void write_attr_type(db_dump_state* d, const tbs_oid_t& at, std::int32_t kind, db_attr_value_t* def,
                     std::int32_t flags) {
    start_dump_rec(d, DK_ATTR_TYPE);
    write_oid(d, &at);
    write_int(d, kind);
    write_db_attr_value(d, kind, def);
    write_int(d, flags);
    end_dump_rec(d);
}

// Kind 31: attribute type; value kind; n; n x value.
void write_attr_type_enum(db_dump_state* d, const tbs_oid_t& at, std::int32_t kind,
                          std::vector<db_attr_value_t>& values) {
    start_dump_rec(d, DK_ATTR_TYPE_ENUM);
    write_oid(d, &at);
    write_int(d, kind);
    write_int(d, static_cast<std::int32_t>(values.size()));
    for (db_attr_value_t& v : values) write_db_attr_value(d, kind, &v);
    end_dump_rec(d);
}

// Kind 32: attribute type; value kind; low kind; low (0 when open); high
// kind; high (0 when open).
void write_attr_type_bounds(db_dump_state* d, const tbs_oid_t& at, std::int32_t kind,
                            std::int32_t low_kind, db_attr_value_t* low, std::int32_t high_kind,
                            db_attr_value_t* high) {
    start_dump_rec(d, DK_ATTR_TYPE_BOUNDS);
    write_oid(d, &at);
    write_int(d, kind);
    write_int(d, low_kind);
    write_db_attr_value(d, kind, low);
    write_int(d, high_kind);
    write_db_attr_value(d, kind, high);
    end_dump_rec(d);
}

// Kind 33 (pass 2): object; attribute type; value kind; value.
void write_obj_attr(db_dump_state* d, tbs_dbid_t obj, const tbs_oid_t& at, std::int32_t kind,
                    db_attr_value_t* value) {
    if (d->mkreplica != 0) {
        qib_mtype_t m = 0;
        db::by_schema(d->schema_version,
                      [&](auto s) { m = db__obj_get_obj_mtype<decltype(s)>(d->h, obj); });
        if (m == 9) {
            if (value != nullptr) {
                db::by_schema(d->schema_version, [&](auto s) {
                    db__attr_free_bytes_value<decltype(s)>(d->h, &value->bytes);
                });
            }
            return;
        }
    }
    in_pass2 p2(d);
    start_dump_rec(d, DK_OBJ_ATTR);
    write_oid_for_dbid(d, obj);
    write_oid(d, &at);
    write_int(d, kind);
    write_db_attr_value(d, kind, value);
    end_dump_rec(d);
}

// Kind 14: well-known index; object.
void write_wk_obj(db_dump_state* d, int index, const tbs_oid_t& obj) {
    start_dump_rec(d, DK_WK_OBJ);
    write_int(d, index);
    write_oid(d, &obj);
    end_dump_rec(d);
}

// Kind 35: hyperlink type; int; text; int; comment; int.
void write_hlink_type(db_dump_state* d, tbs_dbid_t ht, std::int32_t v1, const char* t1,
                      std::int32_t v2, const char* t2, std::int32_t v3) {
    start_dump_rec(d, DK_HLINK_TYPE);
    write_oid_for_dbid(d, ht);
    write_int(d, v1);
    write_string(d, t1);
    write_int(d, v2);
    write_string(d, t2);
    write_int(d, v3);
    end_dump_rec(d);
}

// Kind 36 (pass 2): first value; repository oids of hyperlink, from end and
// to end as texts; hyperlink, from and to oids.
void write_hlink_arrow(db_dump_state* d, const db_arrow_info_t& a) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_HLINK_ARROW);
    write_oid_for_dbid(d, a.hltype_dbid);
    write_string(d, uuid_to_string(&a.hlink_qib_oid));
    write_string(d, uuid_to_string(&a.from_qib_oid));
    write_string(d, uuid_to_string(&a.to_qib_oid));
    write_oid(d, &a.hlink_oid);
    write_oid(d, &a.from_oid);
    write_oid(d, &a.to_oid);
    end_dump_rec(d);
}
