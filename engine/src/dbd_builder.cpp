// The dictionary builder: lays out record slots, numbers keys and emits the
// ".dbd" bytes the dictionary reader expects.

#include "engine/dbd_builder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "tables.h"
// After the tables: the slot and key-node layouts.
#include "btree.h"
#include "slot.h"

namespace dbd {

namespace {

// Collects files, records, fields, compound keys, sets and members in vectors and turns them into
// the bytes of a database dictionary. The adding calls other than member return handles, which are
// positions in those vectors, so a file comes before its records, a record before its fields and
// sets, and a field before a compound key that names it. Nothing is laid out while adding:
// make_plan derives offsets, lengths, key numbers and table order afresh on each call, and
// field_number, field_offset, layout and emit take their answers from that plan. write stores the
// result of emit in a file, in the section order inittab reads back.
int natural_len(char type) {
    switch (type) {
    case 's': return 2;
    case 'i':
    case 'l':
    case 'f': return 4;
    case 'F': return 8;
    case 'd': return DBA_SIZE;
    default: return 1;
    }
}

int elements(const std::array<int, 3>& dims);

// Alignment of a field as a C compiler aligns the member that holds it: an
// address field is aligned by its own width (a 4-byte address of the 32-bit
// build, or an 8-byte value such as a string id in either build).
int field_align(char type, int len, const std::array<int, 3>& dims) {
    // For 'd' the length per element decides: 16 bytes with dims {2} are 8-byte elements and get
    // alignment 8, while 8 bytes with the same dims give 4. For other types the element width is
    // the alignment, so a 20-byte 'c' array has alignment 1.
    if (type != 'd') return natural_len(type);
    int n = elements(dims);
    return n > 0 && len / n >= 8 ? 8 : 4;
}

// Multiplies the dimensions up to the first zero: {3, 4, 0} gives 12, and {0, 0, 0}, a scalar,
// gives 1.
int elements(const std::array<int, 3>& dims) {
    int n = 1;
    for (int d : dims) {
        if (d == 0) break;
        n *= d;
    }
    return n;
}

// Next multiple of a for a non-negative v: with a = 4, 5 becomes 8 / 4 * 4 = 8, and 8 stays 8
// because 11 / 4 is 2. Returning v for a <= 1 also keeps a zero out of the division.
int round_up(int v, int a) {
    return a <= 1 ? v : (v + a - 1) / a * a;
}

// High byte first, with just the low 16 bits kept, so -1 is written as FF FF and the reader's
// signed be16 turns it back into -1.
void put16(std::vector<unsigned char>& out, int v) {
    out.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
    out.push_back(static_cast<unsigned char>(v & 0xFF));
}

}  // namespace

// The derived layout. Its vectors are indexed by the builder's handles, so p.fields[h] belongs to
// fields_[h]; field_order is the one that runs in table order and holds handles.
struct builder::plan {
    struct file_p {
        int slots = 0;
        int slot_size = 0;
    };
    struct record_p {
        int slot_len = 0;
        int data_offset = 0;
        int data_size = 0;
        int first_field = 0;
        // -1 for a system record, the mark by which initcurr finds it.
        int nfields = 0;
        int flags = 0;
    };
    struct field_p {
        int index = 0;   // field table index
        int number = 0;  // position within the record's fields
        int offset = 0;  // slot offset (compound: first key entry)
        int len = 0;
        // Stays -1 for a field that is not a key.
        int keyno = -1;
        int flags = 0;
        int align = 1;
    };
    std::vector<file_p> files;
    std::vector<record_p> records;
    std::vector<field_p> fields;
    std::vector<int> field_order;  // field table order of handles
    std::vector<int> set_own_ptr;
    std::vector<std::vector<int>> member_ptr;  // per set, per member
};

builder::builder(int page_size) : page_size_(page_size) {
    // Sizes are stored as signed 16-bit values, hence the upper limit; the reader refuses a page
    // size below 50 as well.
    if (page_size < 50 || page_size > 32767)
        throw std::invalid_argument("dbd: page size out of range");
}

int builder::file(const std::string& name, char type, int page_size, bool is_static, int slots,
                  int slot_size) {
    if (type != 'd' && type != 'k')
        throw std::invalid_argument("dbd: file type must be 'd' or 'k'");
    // The name must be shorter than FILENMLEN so that a NUL remains behind it when emit copies it
    // into a zeroed array of that length.
    if (name.size() >= static_cast<std::size_t>(FILENMLEN))
        throw std::invalid_argument("dbd: file name too long");
    // A page size of 0 takes the builder's own, and 0 for slots or slot_size leaves that value to
    // make_plan. A file page larger than the builder's is refused by check_dict, since the
    // builder's size goes into the header.
    files_.push_back(
        {name, type, page_size == 0 ? page_size_ : page_size, is_static, slots, slot_size});
    return static_cast<int>(files_.size()) - 1;
}

int builder::record(const std::string& name, int file, bool timestamped) {
    if (file < 0 || file >= static_cast<int>(files_.size()) || files_[file].type != 'd')
        throw std::invalid_argument("dbd: a record needs a data file");
    records_.push_back({name, file, timestamped, false, {}, {}});
    // A new record closes the open group, or its first fields could be taken for group members.
    open_group_ = -1;
    return static_cast<int>(records_.size()) - 1;
}

int builder::system_record(int file) {
    int r = record("system", file, false);
    records_[r].system = true;
    return r;
}

int builder::field(int rec, const std::string& name, char type, int len, field_opts o) {
    if (rec < 0 || rec >= static_cast<int>(records_.size()) || records_[rec].system)
        throw std::invalid_argument("dbd: fields need an ordinary record");
    if (std::strchr("csilfFd", type) == nullptr) throw std::invalid_argument("dbd: bad field type");
    // A length of 0 is derived from type and dims: 's' with dims {3} gives 2 * 3 = 6. A length
    // that is passed in is the total of the whole array, not of one element.
    if (len == 0) len = natural_len(type) * elements(o.dims);
    // A group takes fields of its own record; a field of another record ends it.
    if (open_group_ >= 0 && fields_[open_group_].rec != rec) open_group_ = -1;
    fields_.push_back({name, rec, type, len, o, open_group_, 1, false, {}});
    int h = static_cast<int>(fields_.size()) - 1;
    records_[rec].fields.push_back(h);
    return h;
}

int builder::begin_group(int rec, const std::string& name, int count, field_opts o) {
    if (rec < 0 || rec >= static_cast<int>(records_.size()) || records_[rec].system)
        throw std::invalid_argument("dbd: groups need an ordinary record");
    if (count > 1) o.dims = {count, 0, 0};
    // The length stays 0 here because it depends on members that are yet to be added; make_plan
    // computes it. The group index of -1 means that groups do not nest: beginning one ends the
    // open one.
    fields_.push_back({name, rec, 'g', 0, o, -1, count < 1 ? 1 : count, false, {}});
    int h = static_cast<int>(fields_.size()) - 1;
    records_[rec].fields.push_back(h);
    open_group_ = h;
    return h;
}

void builder::end_group() {
    open_group_ = -1;
}

int builder::compound_key(int rec, const std::string& name, char key, int keyfile,
                          const std::vector<component>& comps, int optkey) {
    if (key != 'u' && key != 'd') throw std::invalid_argument("dbd: a compound key is 'u' or 'd'");
    if (comps.empty()) throw std::invalid_argument("dbd: a compound key needs components");
    // Components must belong to the same record, since the key is built from one record, and a
    // compound key cannot be part of another.
    for (const component& c : comps)
        if (c.field < 0 || c.field >= static_cast<int>(fields_.size()) ||
            fields_[c.field].rec != rec || fields_[c.field].compound)
            throw std::invalid_argument(
                "dbd: compound key components must be fields of the record");
    field_opts o;
    o.key = key;
    o.keyfile = keyfile;
    o.optkey = optkey;
    field_d f{name, rec, 'k', 0, o, -1, 1, true, comps};
    // Resolve the offsets and refuse components that share bytes.
    std::vector<std::pair<int, int>> spans;
    int next = 0;
    // An offset of -1 places a component right behind the preceding one, and an explicit offset
    // may leave a gap. Fields of 4 and 2 bytes, both with -1, land at 0 and 4 and give a key of 6
    // bytes.
    for (component& c : f.comps) {
        if (c.offset < -1) throw std::invalid_argument("dbd: negative component offset");
        if (c.offset == -1) c.offset = next;
        int len = fields_[c.field].len;
        // Spans are half-open, so components that merely touch pass: [0, 4) and [4, 6) do not
        // overlap, but [0, 4) and [3, 5) do.
        for (const auto& [lo, hi] : spans)
            if (c.offset < hi && lo < c.offset + len)
                throw std::invalid_argument("dbd: compound key components overlap");
        spans.emplace_back(c.offset, c.offset + len);
        next = c.offset + len;
        f.len = std::max(f.len, next);
    }
    fields_.push_back(f);
    int h = static_cast<int>(fields_.size()) - 1;
    // Kept apart from the ordinary fields, because a compound key takes a place in the field table
    // but no bytes in the record's data.
    records_[rec].compounds.push_back(h);
    return h;
}

int builder::set(const std::string& name, char order, int owner_rec, bool timestamped) {
    if (std::strchr("flnad", order) == nullptr) throw std::invalid_argument("dbd: bad set order");
    if (owner_rec < 0 || owner_rec >= static_cast<int>(records_.size()))
        throw std::invalid_argument("dbd: bad owner record");
    sets_.push_back({name, order, owner_rec, timestamped, {}});
    return static_cast<int>(sets_.size()) - 1;
}

void builder::member(int set, int rec, const std::vector<int>& sort_fields) {
    if (set < 0 || set >= static_cast<int>(sets_.size()) || rec < 0 ||
        rec >= static_cast<int>(records_.size()))
        throw std::invalid_argument("dbd: bad member");
    sets_[set].members.push_back({rec, sort_fields});
}

builder::plan builder::make_plan() const {
    plan p;
    p.records.resize(records_.size());
    p.fields.resize(fields_.size());
    p.set_own_ptr.assign(sets_.size(), 0);
    p.member_ptr.resize(sets_.size());

    // Field table order and numbers.
    for (std::size_t r = 0; r < records_.size(); ++r) {
        // A record's fields must be contiguous in the field table, as the reader knows them by
        // first index and count. Ordinary fields come first in the order they were added, then the
        // compound keys.
        plan::record_p& rp = p.records[r];
        rp.first_field = static_cast<int>(p.field_order.size());
        int k = 0;
        for (int h : records_[r].fields) {
            p.fields[h].index = static_cast<int>(p.field_order.size());
            p.fields[h].number = k++;
            p.field_order.push_back(h);
        }
        for (int h : records_[r].compounds) {
            p.fields[h].index = static_cast<int>(p.field_order.size());
            p.fields[h].number = k++;
            p.field_order.push_back(h);
        }
        rp.nfields = records_[r].system ? -1 : k;
    }
    int keyno = 0;
    // Keys are numbered across records in table order, without gaps, which keeps them below the
    // key count that check_dict demands.
    for (int h : p.field_order)
        if (fields_[h].o.key != 'n') p.fields[h].keyno = keyno++;

    // Slot layout of each record type.
    for (std::size_t r = 0; r < records_.size(); ++r) {
        const record_d& rd = records_[r];
        plan::record_p& rp = p.records[r];
        int off = rd.timestamped ? SLOT_OPTKEYS_TS : SLOT_OPTKEYS;
        int maxopt = 0;
        for (int h : rd.fields) maxopt = std::max(maxopt, fields_[h].o.optkey);
        for (int h : rd.compounds) maxopt = std::max(maxopt, fields_[h].o.optkey);
        // One bit per optional key, rounded up to bytes: a highest number of 8 takes one byte, 9
        // takes two, and 0 takes none.
        off += (maxopt + 7) / 8;
        for (std::size_t s = 0; s < sets_.size(); ++s)
            if (sets_[s].owner == static_cast<int>(r)) {
                // The owner pointers of all sets come before the member pointers, both in the
                // order the sets were added. A later set or member therefore moves the data offset
                // of the records it touches.
                p.set_own_ptr[s] = off;
                off += sets_[s].timestamped ? SETPSIZE_TS : SETPSIZE;
            }
        for (std::size_t s = 0; s < sets_.size(); ++s) {
            // Repeated for each record with the same size, so offsets stored for earlier records
            // survive.
            p.member_ptr[s].resize(sets_[s].members.size());
            for (std::size_t m = 0; m < sets_[s].members.size(); ++m)
                if (sets_[s].members[m].rec == static_cast<int>(r)) {
                    p.member_ptr[s][m] = off;
                    off += MEMPSIZE;
                }
        }
        rp.data_offset = off;
        if (rd.timestamped) rp.flags |= RT_TIMESTAMP;
        if (!rd.compounds.empty()) rp.flags |= 0x0010;

        // Data fields placed as a C struct places its members.
        int rel = 0, max_align = 1;
        std::size_t i = 0;
        const std::vector<int>& fl = rd.fields;
        while (i < fl.size()) {
            int h = fl[i];
            const field_d& fd = fields_[h];
            // A group is laid out as a nested struct: first its members relative to its own start,
            // then the group as one item aligned like its strictest member. Members 'i' and 's'
            // lie at 0 and 4.
            if (fd.type == 'g') {
                // Members: the fields right after it that belong to it.
                std::size_t j = i + 1;
                int grel = 0, galign = 1;
                while (j < fl.size() && fields_[fl[j]].group == h) {
                    const field_d& m = fields_[fl[j]];
                    int a = field_align(m.type, m.len, m.o.dims);
                    galign = std::max(galign, a);
                    grel = round_up(grel, a);
                    p.fields[fl[j]].offset = grel;  // relative to the group for now
                    p.fields[fl[j]].len = m.len;
                    p.fields[fl[j]].align = a;
                    grel += m.len;
                    ++j;
                }
                // Padding the element keeps the next one aligned: 'i' and 's' use 6 bytes, padded
                // to 8, so a count of 3 makes a group of 24 bytes.
                int elem = round_up(grel, galign);
                rel = round_up(rel, galign);
                p.fields[h].offset = rel;
                p.fields[h].len = elem * fd.group_count;
                p.fields[h].align = galign;
                // The group's start is known only now, so it is added to the members here. A
                // member's offset is that of its occurrence in the first element.
                for (std::size_t k = i + 1; k < j; ++k) {
                    p.fields[fl[k]].offset += rel;
                    p.fields[fl[k]].flags |= FD_STRUCTFLD;
                }
                rel += p.fields[h].len;
                max_align = std::max(max_align, galign);
                i = j;
                continue;
            }
            int a = field_align(fd.type, fd.len, fd.o.dims);
            rel = round_up(rel, a);
            p.fields[h].offset = rel;
            p.fields[h].len = fd.len;
            p.fields[h].align = a;
            rel += fd.len;
            max_align = std::max(max_align, a);
            ++i;
        }
        // Tail padding as in a C struct: 'c', 'i' and 's' lie at 0, 4 and 8, use 10 bytes and make
        // a data size of 12.
        rp.data_size = round_up(rel, max_align);
        // Alignment was worked out from the start of the data, so the slot offset is added after
        // it; adding it earlier would change the padding.
        for (int h : fl) p.fields[h].offset += rp.data_offset;
        rp.slot_len = rd.system ? off : rp.data_offset + rp.data_size;
        if (rd.system) rp.data_offset = rp.slot_len;
    }

    // Compound keys: components, flags, lengths.
    int kt = 0;
    for (int h : p.field_order) {
        const field_d& fd = fields_[h];
        if (!fd.compound) continue;
        // For a compound key the offset is the index of its first key entry: keys of 2 and 3
        // components get 0 and 2. emit has to write the key entries in this same order.
        p.fields[h].offset = kt;
        p.fields[h].len = fd.len;
        kt += static_cast<int>(fd.comps.size());
        for (const component& c : fd.comps) p.fields[c.field].flags |= FD_COMKEYED;
    }
    for (const set_d& s : sets_)
        for (const member_d& m : s.members)
            for (int h : m.sort_fields) p.fields[h].flags |= FD_SORTFLD;
    for (std::size_t h = 0; h < fields_.size(); ++h) {
        if (fields_[h].o.is_unsigned) p.fields[h].flags |= FD_UNSIGNED;
        // Six bits hold the optional-key number, so 63 is the largest that fits.
        if (fields_[h].o.optkey > 0)
            p.fields[h].flags |= (fields_[h].o.optkey & 0x3F) << FD_OPTKEY_SHIFT;
    }

    // Files: slot sizes from what they hold.
    p.files.resize(files_.size());
    for (std::size_t f = 0; f < files_.size(); ++f) {
        const file_d& fd = files_[f];
        plan::file_p& fp = p.files[f];
        int size = fd.slot_size;
        // Runs after the records and fields are laid out, since the size comes from the longest
        // slot or key that the file holds. Key lengths are read from the plan because a group's
        // length exists only there.
        if (size == 0) {
            if (fd.type == 'd') {
                size = SLOT_CRTS;
                for (std::size_t r = 0; r < records_.size(); ++r)
                    if (records_[r].file == static_cast<int>(f))
                        size = std::max(size, p.records[r].slot_len);
            } else {
                int keylen = 0;
                for (std::size_t h = 0; h < fields_.size(); ++h)
                    if (fields_[h].o.key != 'n' && fields_[h].o.keyfile == static_cast<int>(f))
                        keylen = std::max(keylen, p.fields[h].len);
                size = key_data + keylen + DBA_SIZE;  // child, prefix, value, address
            }
        }
        fp.slot_size = size;
        // Whole slots that fit behind the page's fixed part: a 1024-byte data page with 100-byte
        // slots holds 1020 / 100 = 10. check_dict repeats this sum and refuses a count of 0, which
        // a slot larger than the page gives.
        fp.slots = fd.slots != 0    ? fd.slots
                   : fd.type == 'd' ? (fd.page_size - 4) / size
                                    : (fd.page_size - 6 - DBA_SIZE) / size;
    }
    return p;
}

int builder::field_number(int field) const {
    plan p = make_plan();
    // The record handle times 1000 plus the position in the record: field 3 of record 2 is 2003. A
    // group and its members each take a position.
    return fields_.at(field).rec * 1000 + p.fields.at(field).number;
}

int builder::field_offset(int field) const {
    plan p = make_plan();
    const field_d& f = fields_.at(field);
    if (f.compound) throw std::invalid_argument("dbd: a compound key has no offset");
    // The plan counts from the start of the slot; callers get the offset within the record's data.
    return p.fields.at(field).offset - p.records.at(f.rec).data_offset;
}

record_layout builder::layout(int rec) const {
    plan p = make_plan();
    const plan::record_p& r = p.records.at(rec);
    return {r.slot_len, r.data_offset, r.data_size};
}

std::vector<unsigned char> builder::emit() const {
    plan p = make_plan();
    char version[DBD_VERSION_LEN] = {};
    // The version text the reader accepts, NUL-padded.
    std::memcpy(version, compat_dbd[0],
                std::min<std::size_t>(std::strlen(compat_dbd[0]), DBD_VERSION_LEN));
    std::vector<unsigned char> out(version, version + DBD_VERSION_LEN);

    int nmembers = 0, nsorts = 0, nkeys = 0;
    for (const set_d& s : sets_) {
        nmembers += static_cast<int>(s.members.size());
        for (const member_d& m : s.members) nsorts += static_cast<int>(m.sort_fields.size());
    }
    // Counts key entries, one per component, not keys; fields that are not compound have no
    // components.
    for (const field_d& f : fields_) nkeys += static_cast<int>(f.comps.size());
    put16(out, page_size_);
    put16(out, static_cast<int>(files_.size()));
    put16(out, static_cast<int>(records_.size()));
    put16(out, static_cast<int>(fields_.size()));
    put16(out, static_cast<int>(sets_.size()));
    put16(out, nmembers);
    put16(out, nsorts);
    put16(out, nkeys);

    for (std::size_t f = 0; f < files_.size(); ++f) {
        char name[FILENMLEN] = {};
        std::memcpy(name, files_[f].name.data(), files_[f].name.size());
        out.insert(out.end(), name, name + FILENMLEN);
        // Placeholders for descriptor and status, which decode_file sets itself whatever is
        // stored.
        put16(out, -1);
        out.push_back('c');
        out.push_back(static_cast<unsigned char>(files_[f].type));
        put16(out, p.files[f].slots);
        put16(out, p.files[f].slot_size);
        put16(out, files_[f].page_size);
        put16(out, files_[f].is_static ? FT_STATIC : 0);
    }
    for (std::size_t r = 0; r < records_.size(); ++r) {
        const plan::record_p& rp = p.records[r];
        put16(out, records_[r].file);
        put16(out, rp.slot_len);
        put16(out, rp.data_offset);
        put16(out, rp.first_field);
        put16(out, rp.nfields);
        put16(out, rp.flags);
    }
    for (int h : p.field_order) {
        const field_d& f = fields_[h];
        const plan::field_p& fp = p.fields[h];
        out.push_back(static_cast<unsigned char>(f.o.key));
        out.push_back(static_cast<unsigned char>(f.type));
        put16(out, fp.len);
        for (int d : f.o.dims) put16(out, d);
        // The key file is written as -1 for a field that is not a key, whatever its options say.
        put16(out, f.o.key != 'n' ? f.o.keyfile : -1);
        put16(out, fp.keyno);
        put16(out, fp.offset);
        put16(out, f.rec);
        put16(out, fp.flags);
    }
    int first_member = 0;
    for (const set_d& s : sets_) {
        put16(out, s.order);
        put16(out, s.owner);
        put16(out, p.set_own_ptr[&s - sets_.data()]);
        // Members are written set by set, so a running total gives each set its first index: sets
        // with 2 and 3 members start at 0 and 2.
        put16(out, first_member);
        put16(out, static_cast<int>(s.members.size()));
        put16(out, s.timestamped ? ST_TIMESTAMP : 0);
        first_member += static_cast<int>(s.members.size());
    }
    int first_sort = 0;
    for (std::size_t s = 0; s < sets_.size(); ++s)
        for (std::size_t m = 0; m < sets_[s].members.size(); ++m) {
            const member_d& md = sets_[s].members[m];
            put16(out, md.rec);
            put16(out, p.member_ptr[s][m]);
            put16(out, first_sort);
            put16(out, static_cast<int>(md.sort_fields.size()));
            first_sort += static_cast<int>(md.sort_fields.size());
        }
    for (std::size_t s = 0; s < sets_.size(); ++s)
        for (const member_d& md : sets_[s].members)
            for (int h : md.sort_fields) {
                // Handles become field table indexes here, as the two differ once fields of
                // several records were added in turn or compound keys were moved behind the
                // ordinary fields.
                put16(out, p.fields[h].index);
                put16(out, static_cast<int>(s));
            }
    for (int h : p.field_order) {
        const field_d& f = fields_[h];
        if (!f.compound) continue;
        for (const component& c : f.comps) {
            put16(out, p.fields[h].index);
            put16(out, p.fields[c.field].index);
            put16(out, c.offset);
            put16(out, c.descending ? 'd' : 'a');
        }
    }
    return out;
}

int builder::write(const std::string& path) const {
    std::vector<unsigned char> bytes = emit();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return errno;
    std::size_t n = std::fwrite(bytes.data(), 1, bytes.size(), f);
    // A short write is a failure even when errno is 0, hence EIO. The file is closed either way,
    // and an error from fclose, which flushes the last bytes, counts if nothing failed before.
    int err = n == bytes.size() ? 0 : (errno != 0 ? errno : EIO);
    if (std::fclose(f) != 0 && err == 0) err = errno;
    return err;
}

}  // namespace dbd
