// What is made of the schema declaration: the engine dictionary (through the
// dictionary builder), the numbering header and the layout source.

#include "schema_decl.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

namespace qib_schema {

namespace {

constexpr int page_size = 4096;
// Files, in dictionary order: one data file and one key file per lock area.
constexpr const char* file_names[] = {"qib_db.d1", "qib_db.k1", "qib_db.d2", "qib_db.k2"};

struct kind_info {
    char type;          // engine field type
    int len;            // bytes of one element
    int align;          // C alignment
    bool is_unsigned;   // keys compare it unsigned
    bool bytewise;      // a byte array compared as bytes (second dimension)
    const char* ctype;  // member type in the record struct
    const char* label;  // short form in the header's comments
};

kind_info info(kind k) {
    switch (k) {
    case kind::dbid: return {'l', 4, 4, false, false, "tbs_dbid_t", "dbid"};
    case kind::i32: return {'l', 4, 4, false, false, "std::int32_t", "i32"};
    case kind::u32: return {'l', 4, 4, true, false, "std::uint32_t", "u32"};
    case kind::time32: return {'l', 4, 4, false, false, "std::int32_t", "time"};
    case kind::strid: return {'d', 8, 8, false, false, "strid", "strid"};
    case kind::u64: return {'d', 8, 8, false, false, "std::uint64_t", "u64"};
    case kind::dbaddr: return {'d', 8, 8, false, false, "std::uint64_t", "address"};
    case kind::dbaddr32: return {'d', 4, 4, false, false, "std::uint32_t", "address"};
    case kind::oid: return {'c', 16, 1, false, true, "tbs_oid_t", "oid"};
    case kind::uuid: return {'c', 16, 1, false, true, "tbs_uuid_t", "uuid"};
    case kind::bytes: return {'c', 1, 1, false, true, "unsigned char", "bytes"};
    case kind::byte: return {'c', 1, 1, false, false, "signed char", "byte"};
    case kind::timeval: return {'g', 8, 4, false, false, "db_timeval", "timeval"};
    }
    throw std::logic_error("schema: unknown field kind");
}

int round_up(int v, int a) {
    return (v + a - 1) / a * a;
}

[[noreturn]] void fail(const std::string& what) {
    throw std::invalid_argument("schema: " + what);
}

// One numbered field of a record: a data field, a member of a group, or a
// compound key.
struct slot {
    std::string name;    // constant name
    std::string member;  // member designator in the record struct
    int number = 0;      // engine field number
    const field_decl* f = nullptr;
    const compound_decl* ck = nullptr;
    bool group_member = false;
    int optkey = 0;
    int offset = 0;  // data offset (fields) as a C struct places it
    int size = 0;
};

struct record_plan {
    const record_decl* r = nullptr;
    int n = 0;
    std::vector<slot> slots;  // in field-number order
    int data_size = 0;
    std::map<std::string, std::size_t> by_name;  // data fields (not group members)
};

int field_size(const field_decl& f) {
    kind_info ki = info(f.k);
    return f.k == kind::timeval ? 8 : ki.len * f.count;
}

record_plan plan(const record_decl& r, int n) {
    record_plan p;
    p.r = &r;
    p.n = n;
    std::set<std::string> names;
    auto take = [&](const std::string& nm) {
        if (nm.empty() || nm == "rec" || nm == "record" || nm == r.name)
            fail("field name '" + nm + "' of " + r.name + " is not allowed");
        if (!names.insert(nm).second) fail("field name '" + nm + "' twice in " + r.name);
    };
    int next = 0, off = 0, max_align = 1, opt = 0;
    for (const field_decl& f : r.fields) {
        kind_info ki = info(f.k);
        take(f.name);
        off = round_up(off, ki.align);
        max_align = std::max(max_align, ki.align);
        slot s;
        s.name = s.member = f.name;
        s.number = n * 1000 + next++;
        s.f = &f;
        s.offset = off;
        s.size = field_size(f);
        if (f.ky == key::optional_dups) s.optkey = ++opt;
        p.slots.push_back(s);
        if (f.k == kind::timeval)
            for (const char* m : {"sec", "usec"}) {
                slot g;
                g.name = f.name + "_" + m;
                take(g.name);
                g.member = f.name + "." + m;
                g.number = n * 1000 + next++;
                g.f = &f;
                g.group_member = true;
                g.offset = off + (m[0] == 's' ? 0 : 4);
                g.size = 4;
                p.slots.push_back(g);
            }
        off += field_size(f);
    }
    p.data_size = round_up(off, max_align);
    for (const compound_decl& c : r.keys) {
        take(c.name);
        take(c.name + "_value");
        slot s;
        s.name = c.name;
        s.number = n * 1000 + next++;
        s.ck = &c;
        if (c.optional) s.optkey = ++opt;
        p.slots.push_back(s);
    }
    if (next > 1000) fail("too many fields in " + r.name);
    for (std::size_t i = 0; i < p.slots.size(); ++i)
        if (p.slots[i].f != nullptr && !p.slots[i].group_member) p.by_name[p.slots[i].name] = i;
    return p;
}

// A compound key's components at their offsets in the key value, which is
// laid out as the key value struct: the next multiple of each component's
// alignment, or the declared offset, which must agree with it.
struct comp_plan {
    const slot* field;
    bool descending;
    int offset;
};

std::vector<comp_plan> plan_key(const record_plan& p, const compound_decl& c, int* length) {
    std::vector<comp_plan> out;
    int next = 0;
    for (const comp_decl& cd : c.comps) {
        auto it = p.by_name.find(cd.field);
        if (it == p.by_name.end())
            fail("key " + c.name + " of " + p.r->name + " names no field '" + cd.field + "'");
        const slot& fs = p.slots[it->second];
        const field_decl& f = *fs.f;
        if (f.k == kind::timeval) fail("key " + c.name + ": a group is no key component");
        int at = round_up(next, info(f.k).align);
        if (cd.offset >= 0 && cd.offset != at)
            fail("key " + c.name + " of " + p.r->name + ": declared offset of '" + cd.field +
                 "' is not where its struct puts it");
        out.push_back({&fs, cd.descending, at});
        next = at + field_size(f);
    }
    if (out.empty()) fail("key " + c.name + " has no components");
    *length = next;
    return out;
}

struct schema_plan {
    int schema = 0;
    std::vector<record_plan> records;   // by number
    std::vector<const set_decl*> sets;  // by number
    std::map<std::string, int> rec_no;  // record name -> number
    std::vector<std::string> area1, area2;
};

schema_plan plan(const schema_decl& d, int schema) {
    if (schema != 80 && schema != 54 && schema != 53) fail("no schema " + std::to_string(schema));
    schema_plan sp;
    sp.schema = schema;
    std::map<int, const record_decl*> recs;
    for (const record_decl& r : d.records) {
        int n = r.number(schema);
        if (n < 0) continue;
        if (!recs.emplace(n, &r).second) fail("record number " + std::to_string(n) + " twice");
        if (!sp.rec_no.emplace(r.name, n).second) fail("record name " + r.name + " twice");
    }
    int expect = 0;
    for (const auto& [n, r] : recs) {
        if (n != expect)
            fail("record numbers of schema " + std::to_string(schema) + " skip " +
                 std::to_string(expect));
        sp.records.push_back(plan(*r, n));
        ++expect;
    }
    std::map<int, const set_decl*> sets;
    for (const set_decl& s : d.sets) {
        int n = s.number(schema);
        if (n < 0) continue;
        if (!sets.emplace(n, &s).second) fail("set number " + std::to_string(n) + " twice");
        for (const std::string& r : {s.owner, s.member})
            if (!sp.rec_no.count(r)) fail("set " + s.name + " names no record " + r);
    }
    expect = 0;
    for (const auto& [n, s] : sets) {
        if (n != expect) fail("set numbers skip " + std::to_string(expect));
        sp.sets.push_back(s);
        ++expect;
    }
    sp.area1 = schema == 80 ? d.area1_80 : d.area1_54;
    sp.area2 = schema == 80 ? d.area2_80 : d.area2_54;
    for (const auto* a : {&sp.area1, &sp.area2})
        for (const std::string& r : *a)
            if (!sp.rec_no.count(r)) fail("lock area names no record " + r);
    return sp;
}

// The declaration a schema is made of: schema 53 is schema 54 with its
// address fields narrowed to 4 bytes.
schema_decl of_schema(const schema_decl& d, int schema) {
    schema_decl out = d;
    if (schema == 53)
        for (record_decl& r : out.records)
            for (field_decl& f : r.fields)
                if (f.k == kind::dbaddr) f.k = kind::dbaddr32;
    return out;
}

std::string schema_struct(int schema) {
    return "schema" + std::to_string(schema);
}

std::string key_text(const slot& s) {
    if (s.f == nullptr || s.group_member) return "";
    switch (s.f->ky) {
    case key::none: return "";
    case key::unique: return ", unique key";
    case key::dups: return ", key (duplicates)";
    case key::optional_dups: return ", optional key (duplicates)";
    }
    return "";
}

std::string member_decl(const field_decl& f) {
    kind_info ki = info(f.k);
    std::string decl = std::string(ki.ctype) + " " + f.name;
    if (f.k == kind::bytes || ((f.k == kind::i32 || f.k == kind::u32) && f.count > 1))
        decl += "[" + std::to_string(f.count) + "]";
    return decl + ";";
}

// Pads a line to a column for a trailing comment.
std::string with_comment(const std::string& code, const std::string& comment) {
    if (comment.empty()) return code + "\n";
    std::string line = code;
    if (line.size() < 60) line.append(60 - line.size(), ' ');
    return line + "  // " + comment + "\n";
}

}  // namespace

// ---- Declaration helpers ----------------------------------------------------------------

record_decl& record_decl::f(const std::string& nm, kind k, key ky, const std::string& note) {
    fields.push_back({nm, k, 1, ky, note});
    return *this;
}
record_decl& record_decl::bytes(const std::string& nm, int n, const std::string& note) {
    fields.push_back({nm, kind::bytes, n, key::none, note});
    return *this;
}
record_decl& record_decl::i32s(const std::string& nm, int n, const std::string& note) {
    fields.push_back({nm, kind::i32, n, key::none, note});
    return *this;
}
record_decl& record_decl::u32s(const std::string& nm, int n, const std::string& note) {
    fields.push_back({nm, kind::u32, n, key::none, note});
    return *this;
}
record_decl& record_decl::ckey(const std::string& nm, std::vector<comp_decl> comps,
                               const std::string& note) {
    keys.push_back({nm, false, false, std::move(comps), note});
    return *this;
}
record_decl& record_decl::ckey_unique(const std::string& nm, std::vector<comp_decl> comps,
                                      const std::string& note) {
    keys.push_back({nm, true, false, std::move(comps), note});
    return *this;
}
record_decl& record_decl::ckey_optional(const std::string& nm, std::vector<comp_decl> comps,
                                        const std::string& note) {
    keys.push_back({nm, false, true, std::move(comps), note});
    return *this;
}

record_decl& schema_decl::record(int n80, int n54, const std::string& name,
                                 const std::string& what) {
    record_decl r;
    r.n80 = n80;
    r.n54 = n54;
    r.name = name;
    r.what = what;
    records.push_back(std::move(r));
    return records.back();
}

void schema_decl::set(int n80, int n54, const std::string& name, const std::string& owner,
                      const std::string& member, const std::string& what) {
    sets.push_back({n80, n54, name, owner, member, what});
}

// ---- Dictionary --------------------------------------------------------------------------

dbd::builder make_dictionary(const schema_decl& decl, int schema) {
    const schema_decl d = of_schema(decl, schema);
    schema_plan sp = plan(d, schema);
    dbd::builder b(page_size);
    for (int i = 0; i < 4; ++i) b.file(file_names[i], i % 2 == 0 ? 'd' : 'k');
    std::map<std::string, int> field_handle;  // "record.field" -> builder handle
    for (const record_plan& rp : sp.records) {
        const record_decl& r = *rp.r;
        int data_file = r.area == 1 ? 0 : 2, key_file = data_file + 1;
        int h = r.system ? b.system_record(data_file) : b.record(r.name, data_file);
        if (h != rp.n) fail("record " + r.name + " is not entry " + std::to_string(rp.n));
        if (r.system) continue;
        for (const slot& s : rp.slots) {
            if (s.ck != nullptr || s.group_member) continue;
            const field_decl& f = *s.f;
            kind_info ki = info(f.k);
            dbd::field_opts o;
            if (f.ky != key::none) {
                o.key = f.ky == key::unique ? 'u' : 'd';
                o.keyfile = key_file;
                o.optkey = s.optkey;
            }
            o.is_unsigned = ki.is_unsigned;
            if (f.k == kind::timeval) {
                int g = b.begin_group(rp.n, f.name);
                b.field(rp.n, f.name + "_sec", 'l');
                b.field(rp.n, f.name + "_usec", 'l');
                b.end_group();
                field_handle[r.name + "." + f.name] = g;
                continue;
            }
            if (ki.bytewise)
                o.dims = {ki.len * f.count, 1, 0};
            else if (f.count > 1)
                o.dims = {f.count, 0, 0};
            field_handle[r.name + "." + f.name] =
                b.field(rp.n, f.name, ki.type, ki.len * f.count, o);
        }
        for (const slot& s : rp.slots) {
            if (s.ck == nullptr) continue;
            int length = 0;
            std::vector<dbd::component> comps;
            for (const comp_plan& c : plan_key(rp, *s.ck, &length))
                comps.push_back(
                    {field_handle.at(r.name + "." + c.field->name), c.descending, c.offset});
            b.compound_key(rp.n, s.name, s.ck->unique ? 'u' : 'd', key_file, comps, s.optkey);
        }
        // The builder places the fields as the plan does.
        for (const slot& s : rp.slots)
            if (s.f != nullptr && !s.group_member &&
                b.field_offset(field_handle.at(r.name + "." + s.name)) != s.offset)
                fail("builder and plan disagree on " + r.name + "." + s.name);
    }
    for (const set_decl* s : sp.sets) {
        int set = b.set(s->name, 'l', sp.rec_no.at(s->owner));
        b.member(set, sp.rec_no.at(s->member));
    }
    return b;
}

// ---- Numbering header ----------------------------------------------------------------------

std::string make_header(const schema_decl& decl, int schema) {
    const schema_decl d = of_schema(decl, schema);
    schema_plan sp = plan(d, schema);
    std::string S = schema_struct(schema);
    std::ostringstream o;
    o << "// Numbering of the schema-" << schema
      << " qib database: record types, fields, keys and sets by\n"
         "// name, the record structs handed to the engine and the key value structs.\n"
         "// Made at build time from lib/db/schema/qib_db_schema.cpp; do not edit.\n"
         "// Modules include \"db/schema.h\", which tells how they use it.\n"
         "#pragma once\n\n"
         "#include <cstdint>\n\n"
         "#include \"db/schema/types.h\"\n"
         "#include \"tbs/types.h\"\n"
         "#include \"tbs/uuid.h\"\n\n";
    o << "struct " << S << " {\n";
    o << "    static constexpr int schema = " << schema << ";\n";
    o << "    static constexpr int nrecords = " << sp.records.size() << ";\n";
    o << "    static constexpr int nsets = " << sp.sets.size() << ";\n";
    o << "    // What an address field holds: a record's database address.\n";
    o << "    using address = " << (schema == 53 ? "std::uint32_t" : "std::uint64_t") << ";\n";
    for (const record_plan& rp : sp.records) {
        const record_decl& r = *rp.r;
        o << "\n    // Record " << rp.n << ": " << r.what;
        if (!r.system) o << ".  " << rp.data_size << " bytes";
        if (r.area == 2) o << ", lock area 2";
        o << ".\n";
        o << "    struct " << r.name << " {\n";
        o << "        static constexpr int rec = " << 10000 + rp.n << ";\n";
        for (const slot& s : rp.slots) {
            std::string code =
                "        static constexpr int " + s.name + " = " + std::to_string(s.number) + ";";
            std::string comment;
            if (s.ck != nullptr) {
                comment = std::string(s.ck->optional ? "optional " : "") + "compound key (";
                for (std::size_t i = 0; i < s.ck->comps.size(); ++i)
                    comment += (i ? ", " : "") + std::string(s.ck->comps[i].descending ? "-" : "") +
                               s.ck->comps[i].field;
                comment += s.ck->unique ? "), unique" : ")";
                if (!s.ck->note.empty()) comment += ": " + s.ck->note;
            } else {
                comment = info(s.f->k).label;
                if (s.f->k == kind::bytes || s.f->count > 1)
                    comment += "[" + std::to_string(s.f->count) + "]";
                comment += " @" + std::to_string(s.offset);
                if (s.group_member) comment = "i32 @" + std::to_string(s.offset);
                comment += key_text(s);
                if (!s.group_member && !s.f->note.empty()) comment += ": " + s.f->note;
            }
            o << with_comment(code, comment);
        }
        if (r.system) {
            o << "    };\n";
            continue;
        }
        o << "        struct record {\n";
        for (const field_decl& f : r.fields) o << "            " << member_decl(f) << "\n";
        o << "        };\n";
        for (const slot& s : rp.slots) {
            if (s.ck == nullptr) continue;
            int length = 0;
            std::vector<comp_plan> comps = plan_key(rp, *s.ck, &length);
            o << "        // Value of " << s.name << " (" << length
              << " bytes), components at their offsets.\n";
            o << "        struct " << s.name << "_value {\n";
            for (const comp_plan& c : comps)
                o << "            " << member_decl(*c.field->f) << "\n";
            o << "        };\n";
        }
        o << "    };\n";
    }
    o << "\n    // Sets, all connecting new members last.\n";
    o << "    struct sets {\n";
    for (std::size_t i = 0; i < sp.sets.size(); ++i) {
        const set_decl& s = *sp.sets[i];
        o << with_comment("        static constexpr int " + s.name + " = " +
                              std::to_string(20000 + i) + ";",
                          s.owner + " -> " + s.member + ": " + s.what);
    }
    o << "    };\n";
    auto area = [&](const char* name, const std::vector<std::string>& recs) {
        o << "    static constexpr int " << name << "[] = {";
        for (std::size_t i = 0; i < recs.size(); ++i) o << (i ? ", " : "") << recs[i] << "::rec";
        o << "};\n";
    };
    o << "\n    // Lock areas: a lock request on each of these record types locks the\n"
         "    // area's data and key file together.\n";
    area("lock_area1", sp.area1);
    area("lock_area2", sp.area2);
    o << "};\n";
    return o.str();
}

// ---- Layout source ----------------------------------------------------------------------------

std::string make_layout_source(const schema_decl& decl, int schema) {
    const schema_decl d = of_schema(decl, schema);
    schema_plan sp = plan(d, schema);
    std::string S = schema_struct(schema);
    std::ostringstream o;
    o << "// Layout of the schema-" << schema
      << " record and key value structs as the compiler lays them\n"
         "// out, checked against the dictionary's layout at compile time.  Made at\n"
         "// build time from lib/db/schema/qib_db_schema.cpp; do not edit.\n\n"
         "#include <cstddef>\n\n"
         "#include \"db/schema/layout.h\"\n"
         "#include \"db/schema/qib_db_"
      << schema << ".h\"\n\n";
    o << "namespace {\n\nusing S = " << S << ";\n\n";
    std::ostringstream recs;
    for (const record_plan& rp : sp.records) {
        const record_decl& r = *rp.r;
        if (r.system) {
            recs << "    {S::" << r.name << "::rec, 0, nullptr, 0, nullptr, 0},\n";
            continue;
        }
        std::string R = "S::" + r.name + "::record";
        o << "static_assert(sizeof(" << R << ") == " << rp.data_size << ");\n";
        o << "const db_field_layout " << r.name << "_fields[] = {\n";
        int nf = 0;
        for (const slot& s : rp.slots) {
            if (s.ck != nullptr) continue;
            o << "    {S::" << r.name << "::" << s.name << ", static_cast<int>(offsetof(" << R
              << ", " << s.member << ")), static_cast<int>(sizeof(" << R << "{}." << s.member
              << "))},\n";
            ++nf;
        }
        o << "};\n";
        for (const slot& s : rp.slots)
            if (s.ck == nullptr)
                o << "static_assert(offsetof(" << R << ", " << s.member << ") == " << s.offset
                  << ");\n";
        int nk = 0;
        std::ostringstream keys;
        for (const slot& s : rp.slots) {
            if (s.ck == nullptr) continue;
            int length = 0;
            std::vector<comp_plan> comps = plan_key(rp, *s.ck, &length);
            std::string K = "S::" + r.name + "::" + s.name + "_value";
            o << "const int " << r.name << "_" << s.name << "_offsets[] = {";
            for (std::size_t i = 0; i < comps.size(); ++i) {
                o << (i ? ", " : "") << "static_cast<int>(offsetof(" << K << ", "
                  << comps[i].field->name << "))";
            }
            o << "};\n";
            for (const comp_plan& c : comps)
                o << "static_assert(offsetof(" << K << ", " << c.field->name << ") == " << c.offset
                  << ");\n";
            keys << "    {S::" << r.name << "::" << s.name << ", static_cast<int>(sizeof(" << K
                 << ")), " << r.name << "_" << s.name << "_offsets, " << comps.size() << "},\n";
            ++nk;
        }
        if (nk > 0)
            o << "const db_key_layout " << r.name << "_keys[] = {\n" << keys.str() << "};\n";
        o << "\n";
        recs << "    {S::" << r.name << "::rec, static_cast<int>(sizeof(" << R << ")), " << r.name
             << "_fields, " << nf << ", " << (nk > 0 ? r.name + "_keys" : "nullptr") << ", " << nk
             << "},\n";
    }
    o << "const db_record_layout records[] = {\n" << recs.str() << "};\n\n}  // namespace\n\n";
    o << "const db_schema_layout db_schema" << schema << "_layout = {" << schema << ", records, "
      << sp.records.size() << "};\n";
    return o.str();
}

}  // namespace qib_schema
