// Test support of the type modules (types, attribute types and values,
// object attributes, trigger and hyperlink types): the version-tree test
// base with helpers for typed values and a look into the string store.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "objects/attr/attr.h"
#include "objects/attrtype/attrtype.h"
#include "base/core/cursor.h"
#include "base/core/engine_call.h"
#include "db_fixture.h"
#include "objects/obj/obj.h"
#include "strings/str/str.h"
#include "objects/type/type.h"
#include "vtree_fixture.h"

namespace ty_test {

using vt_test::schema_name;
using vt_test::schemas;

class types_test : public vt_test::tree_test {
protected:
    int schema() const { return GetParam(); }

    // An attribute type of the value kind (inside a transaction body).
    tbs_dbid_t attr_type(std::int32_t kind) {
        const tbs_dbid_t a = object(QIB_MTYPE_ATTR_TYPE);
        db::by_schema(schema(), [&](auto s) { db__attr_set_info<decltype(s)>(q.h, a, kind, 0); });
        return a;
    }

    static db_attr_value_t int_value(std::int32_t i) {
        db_attr_value_t v{};
        v.integer = i;
        return v;
    }
    static db_attr_value_t real_value(double d) {
        db_attr_value_t v{};
        v.real = d;
        return v;
    }
    static db_attr_value_t time_value(std::uint32_t sec, std::uint32_t usec) {
        db_attr_value_t v{};
        v.time[0] = sec;
        v.time[1] = usec;
        return v;
    }
    // A string or opaque value on a new bytes handle.
    db_attr_value_t bytes_value(const std::string& bytes) {
        db_attr_value_t v{};
        v.bytes = db__attr_create_bytes_value_80(q.h, bytes.data(), static_cast<int>(bytes.size()));
        return v;
    }
    // The bytes of a value's handle.
    std::string bytes_of(const db_attr_value_t& v) {
        const void* p = nullptr;
        int n = -1;
        db__attr_get_bytes_value_80(q.h, v.bytes, &p, &n);
        return std::string(static_cast<const char*>(p), static_cast<std::size_t>(n));
    }
    void free_value(db_attr_value_t& v) { db__attr_free_bytes_value_80(q.h, &v.bytes); }

    // The attribute record of (object, attribute type).
    template <class S>
    typename S::obj_attr::record attr_record(tbs_dbid_t obj, tbs_dbid_t a) {
        db::eng e(q.h);
        typename S::obj_attr::object_key_value at{obj, a};
        EXPECT_TRUE(e.keyfind(S::obj_attr::object_key, &at));
        typename S::obj_attr::record r{};
        e.recread(&r);
        return r;
    }

    // The string store, looked at directly.
    int refcount(db_strid_t id) {
        return db::by_schema(schema(), [&](auto s) {
            using S = decltype(s);
            db::eng e(q.h);
            for (bool on = e.recfrst(S::str::rec); on; on = e.recnext()) {
                typename S::str::record r{};
                e.recread(&r);
                if (r.self == id) return static_cast<int>(r.refcount);
            }
            return -1;
        });
    }
    int strings() {
        return db::by_schema(schema(), [&](auto s) { return records(decltype(s)::str::rec); });
    }
    std::string stored(db_strid_t id) {
        return db::by_schema(schema(), [&](auto s) {
            db::str_buffer buf;
            int n = 0;
            db__str_get_str<decltype(s)>(q.h, id, &buf.p, &n);
            return std::string(buf.p, static_cast<std::size_t>(n));
        });
    }

    // A call in an update transaction (then aborted) that must be refused
    // with message 87 and result 1; the process goes on.
    template <class F>
    void refused(F&& body) {
        db_test::output_capture cap;
        const int r = attempt(body);
        const std::string printed = cap.finish();
        EXPECT_EQ(r, DB_FAILED) << printed;
        EXPECT_NE(printed.find("Invalid RPC"), std::string::npos) << printed;
    }
};

inline std::string hex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace ty_test
