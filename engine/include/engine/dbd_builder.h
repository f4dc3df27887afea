// Dictionary builder: declare files, record types, fields, keys and sets in
// code and emit the ".dbd" file the engine reads, byte for byte.
//
// Internal tooling for tests and for building the schemas' dictionaries; it
// is not a user program.  The builder lays record slots out as the engine
// expects (record id, own address, timestamps, optional-key bits, set
// pointers, member pointers, then the data fields) and places the data fields
// as a C compiler places the members of a struct (natural alignment of each
// type), so a caller's record buffer can be a plain struct in host order.
//
// Usage:
//     dbd::builder b(1024);
//     int df = b.file("t.d01", 'd');
//     int kf = b.file("t.k01", 'k');
//     int sys = b.system_record(df);
//     int emp = b.record("employee", df);
//     int id  = b.field(emp, "id", 'i', 4, {.key = 'u', .keyfile = kf});
//     int nm  = b.field(emp, "name", 'c', 32, {.dims = {32, 0, 0}});
//     int s   = b.set("staff", 'l', sys);
//     b.member(s, emp);
//     b.write("/dir/t.dbd");         // or b.emit()
//     b.field_number(id)             // r * 1000 + f, as dt_ calls want
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace dbd {

struct field_opts {
    char key = 'n';    // 'n', 'd' duplicates, 'u' unique
    int keyfile = -1;  // key file (file index) for keys
    int optkey = 0;    // 1..63: optional key number
    bool is_unsigned = false;
    std::array<int, 3> dims{0, 0, 0};  // array dimensions
};

// One component of a compound key.  offset: where the component lies in
// the key value; -1 packs it right after the previous component (the first
// at 0).  The key is as long as its last byte.
struct component {
    int field;  // field handle
    bool descending = false;
    int offset = -1;
};

// Layout facts of a record type, for callers building record buffers.
struct record_layout {
    int slot_len;     // bytes of the slot the record uses
    int data_offset;  // where the data portion begins in the slot
    int data_size;    // size of the data portion (padded like a struct)
};

class builder {
public:
    explicit builder(int page_size = 1024);

    // Files.  page_size 0: the dictionary's page size.  slots / slot_size 0:
    // computed from the records or keys the file holds.
    int file(const std::string& name, char type, int page_size = 0, bool is_static = false,
             int slots = 0, int slot_size = 0);

    // Record types.  Returns the record handle = position n (number 10000 + n).
    int record(const std::string& name, int file, bool timestamped = false);
    int system_record(int file);

    // Data fields of a record, in layout order.  Returns a field handle.
    // Character fields: len is the byte length; dims {len,0,0} makes it a
    // string, {0,0,0} a single character.  Other types take their natural
    // length when len is 0; an array multiplies it by the dimensions.
    int field(int rec, const std::string& name, char type, int len = 0, field_opts o = {});
    // A group: the fields declared until end_group() are its members.
    int begin_group(int rec, const std::string& name, int count = 1, field_opts o = {});
    void end_group();
    // A compound key over fields of the same record (key kind 'u' or 'd').
    // Components may not overlap; explicit offsets leave gaps where the
    // caller's key buffer, laid out as a struct, has padding.
    int compound_key(int rec, const std::string& name, char key, int keyfile,
                     const std::vector<component>& comps, int optkey = 0);

    // Sets.  order: 'f' first, 'l' last, 'n' next, 'a' ascending, 'd' descending.
    int set(const std::string& name, char order, int owner_rec, bool timestamped = false);
    void member(int set, int rec, const std::vector<int>& sort_fields = {});

    // Numbers of the dt_ calls.
    int record_number(int rec) const { return 10000 + rec; }
    int set_number(int set) const { return 20000 + set; }
    int field_number(int field) const;
    // Offset of a data field in the caller's record buffer (data portion).
    int field_offset(int field) const;
    record_layout layout(int rec) const;

    std::vector<unsigned char> emit() const;
    // Writes the emitted bytes; returns 0 or an errno value.
    int write(const std::string& path) const;

private:
    struct file_d {
        std::string name;
        char type;
        int page_size;
        bool is_static;
        int slots;
        int slot_size;
    };
    struct field_d {
        std::string name;
        int rec;
        char type;
        int len;
        field_opts o;
        int group;        // enclosing group's handle, -1 none
        int group_count;  // element count of a group
        bool compound = false;
        std::vector<component> comps;  // offsets resolved
    };
    struct record_d {
        std::string name;
        int file;
        bool timestamped;
        bool system;
        std::vector<int> fields;     // data fields in order
        std::vector<int> compounds;  // compound keys in order
    };
    struct member_d {
        int rec;
        std::vector<int> sort_fields;
    };
    struct set_d {
        std::string name;
        char order;
        int owner;
        bool timestamped;
        std::vector<member_d> members;
    };
    struct plan;  // computed layout (dbd_builder.cpp)
    plan make_plan() const;

    int page_size_;
    std::vector<file_d> files_;
    std::vector<record_d> records_;
    std::vector<field_d> fields_;
    std::vector<set_d> sets_;
    int open_group_ = -1;
};

}  // namespace dbd
