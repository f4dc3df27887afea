// The declaration of the qib database schemas (80 and 54, and 53 made from
// 54) as data, and what is made of it: the engine dictionary of each schema,
// its numbering header with the record structs, and the layout table that
// ties the structs to the dictionary.
//
// One record declaration serves both schemas when the two layouts agree; a
// record whose layouts differ is declared once per schema under the same
// name.  Record and set numbers are given per schema (-1: the schema has
// none); field numbers follow from the order of the fields (the record's
// number x 1000 + position, data fields first, then the compound keys).
//
// Internal tooling: the generator (schema_gen.cpp) runs at build time and
// its outputs are what the library and the tests use.
#pragma once

#include <string>
#include <vector>

#include "engine/dbd_builder.h"

namespace qib_schema {

// What a field holds; each kind has one engine type and one C type.
enum class kind {
    dbid,      // 32-bit record identifier (tbs_dbid_t)
    i32,       // signed 32-bit word
    u32,       // unsigned 32-bit word (keys compare it unsigned)
    time32,    // seconds as a signed 32-bit word
    strid,     // string id of the string store (64 bits)
    u64,       // unsigned 64-bit number
    dbaddr,    // engine database address (64 bits)
    dbaddr32,  // the same in 32 bits: schema 53's form of dbaddr (made from it)
    oid,       // 16-byte object id, compared byte by byte
    uuid,      // 16-byte uuid, compared byte by byte
    bytes,     // n bytes, compared byte by byte, never cut at a NUL
    byte,      // one signed byte
    timeval    // group of two signed words: seconds, microseconds
};

// Key of a single field.
enum class key { none, unique, dups, optional_dups };

struct field_decl {
    std::string name;
    kind k;
    int count = 1;  // array elements (i32, u32) or byte count (bytes)
    key ky = key::none;
    std::string note;
};

struct comp_decl {
    std::string field;
    bool descending = false;
    int offset = -1;  // -1: the next multiple of the component's alignment
};

struct compound_decl {
    std::string name;
    bool unique = false;
    bool optional = false;
    std::vector<comp_decl> comps;
    std::string note;
};

struct record_decl {
    int n80 = -1, n54 = -1;
    std::string name;
    std::string what;
    bool system = false;
    int area = 1;  // lock area whose files hold the record and its keys
    std::vector<field_decl> fields;
    std::vector<compound_decl> keys;

    // Schema 53 numbers its records as schema 54 does.
    int number(int schema) const { return schema == 80 ? n80 : n54; }

    // Fluent declaration of the fields in layout order.
    record_decl& f(const std::string& nm, kind k, key ky = key::none, const std::string& note = "");
    record_decl& dbid(const std::string& nm, key ky = key::none, const std::string& note = "") {
        return f(nm, kind::dbid, ky, note);
    }
    record_decl& i32(const std::string& nm, key ky = key::none, const std::string& note = "") {
        return f(nm, kind::i32, ky, note);
    }
    record_decl& u32(const std::string& nm, key ky = key::none, const std::string& note = "") {
        return f(nm, kind::u32, ky, note);
    }
    record_decl& time(const std::string& nm, key ky = key::none, const std::string& note = "") {
        return f(nm, kind::time32, ky, note);
    }
    record_decl& strid(const std::string& nm, key ky = key::none, const std::string& note = "") {
        return f(nm, kind::strid, ky, note);
    }
    record_decl& u64(const std::string& nm, key ky = key::none, const std::string& note = "") {
        return f(nm, kind::u64, ky, note);
    }
    record_decl& dbaddr(const std::string& nm, const std::string& note = "") {
        return f(nm, kind::dbaddr, key::none, note);
    }
    record_decl& oid(const std::string& nm, const std::string& note = "") {
        return f(nm, kind::oid, key::none, note);
    }
    record_decl& uuid(const std::string& nm, const std::string& note = "") {
        return f(nm, kind::uuid, key::none, note);
    }
    record_decl& byte(const std::string& nm, const std::string& note = "") {
        return f(nm, kind::byte, key::none, note);
    }
    record_decl& timeval(const std::string& nm, const std::string& note = "") {
        return f(nm, kind::timeval, key::none, note);
    }
    record_decl& bytes(const std::string& nm, int n, const std::string& note = "");
    record_decl& i32s(const std::string& nm, int n, const std::string& note = "");
    record_decl& u32s(const std::string& nm, int n, const std::string& note = "");
    // Compound keys, after the data fields.
    record_decl& ckey(const std::string& nm, std::vector<comp_decl> comps,
                      const std::string& note = "");
    record_decl& ckey_unique(const std::string& nm, std::vector<comp_decl> comps,
                             const std::string& note = "");
    record_decl& ckey_optional(const std::string& nm, std::vector<comp_decl> comps,
                               const std::string& note = "");
};

struct set_decl {
    int n80 = -1, n54 = -1;
    std::string name;
    std::string owner;  // record name; the system record for a system-owned set
    std::string member;
    std::string what;
    int number(int schema) const { return schema == 80 ? n80 : n54; }
};

struct schema_decl {
    std::vector<record_decl> records;
    std::vector<set_decl> sets;
    // Lock areas: the record types whose lock requests lock the area's files.
    std::vector<std::string> area1_80, area2_80, area1_54, area2_54;

    record_decl& record(int n80, int n54, const std::string& name, const std::string& what);
    void set(int n80, int n54, const std::string& name, const std::string& owner,
             const std::string& member, const std::string& what);
};

// The declaration of both schemas.
const schema_decl& qib_db_schema();

// ---- What is made of it -----------------------------------------------------------------

// Each of these checks the declaration first (record and set numbers 0 to n-1
// without gaps, names, key components and their offsets) and throws
// std::invalid_argument when it is wrong.

// Schema 53 is schema 54 with database addresses of 4 bytes: its engine
// (the 32-bit build) stores every address in 4 bytes, and so do its records.
// Its dictionary must be made by a generator linked with that engine, whose
// dictionary builder sizes slots and key entries for 4-byte addresses.

// The engine dictionary of the schema (80, 54 or 53).
dbd::builder make_dictionary(const schema_decl& d, int schema);
// The numbering header: the traits struct schema<N> with the numbers, the
// record structs and the compound-key value structs.
std::string make_header(const schema_decl& d, int schema);
// The layout source: the table of field numbers, struct offsets and sizes,
// and compile-time checks that the structs have the dictionary's layout.
std::string make_layout_source(const schema_decl& d, int schema);

}  // namespace qib_schema
