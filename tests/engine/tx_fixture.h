// Test support for the transaction layer: a scratch directory, a bare task
// whose file table is filled in by hand (for the journal, activity-file and
// replay tests that need no open database), and small file helpers.
// Header-only, so the other engine tests do not link it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dbcall.h"
#include "dbstate.h"
#include "engine_testing.h"
#include "taf.h"
#include "tjf.h"
#include "record_fixture.h"
#include "stored_layout.h"

namespace txtest {

namespace fs = std::filesystem;

// The records layer's scratch directory serves here too.
using rectest::scratch_dir;

inline std::vector<unsigned char> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline void patch_file(const std::string& path, long long off, const void* bytes, std::size_t n) {
    int fd = ::open(path.c_str(), O_RDWR);
    if (fd >= 0) {
        if (::pwrite(fd, bytes, n, off) < 0) { /* the test's checks will show it */
        }
        ::close(fd);
    }
}

// Damages one byte for sure: its bits are flipped.  (Writing a fixed value
// would leave a byte that happens to hold that value sound: checksums and
// other bytes that depend on the scratch directory's random name do, now and
// then.)
inline void flip_byte(const std::string& path, long long off) {
    std::vector<unsigned char> b = read_file(path);
    if (off < 0 || off >= static_cast<long long>(b.size())) return;
    unsigned char x = static_cast<unsigned char>(~b[static_cast<std::size_t>(off)]);
    patch_file(path, off, &x, 1);
}

template <class T>
T get_at(const std::vector<unsigned char>& b, std::size_t off) {
    T v{};
    if (off + sizeof v <= b.size()) std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

// CRC-32 worked bit by bit (reflected polynomial 0xEDB88320, pre- and
// post-inverted), continued over buffers: the tests' own, not the engine's.
inline std::uint32_t crc32_bits(std::uint32_t crc, const unsigned char* p, std::size_t n) {
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A journal CHANGE entry's body as the build lays it out: the offset, the
// task's file number, a site of 0, then the bytes.
inline std::vector<unsigned char> change_body(long long off, std::int16_t file,
                                              const std::string& data) {
    std::vector<unsigned char> b(stored::CHG_DATA + data.size(), 0);
    if (stored::A == 4) {
        auto o = static_cast<std::uint32_t>(off);
        std::memcpy(b.data() + stored::CHG_OFFSET, &o, 4);
    } else {
        std::memcpy(b.data() + stored::CHG_OFFSET, &off, 8);
    }
    std::memcpy(b.data() + stored::CHG_FILE, &file, 2);
    std::memcpy(b.data() + stored::CHG_DATA, data.data(), data.size());
    return b;
}

// A number of the overflow file (P, area or page position): stored::A
// bytes in the host's order.
inline std::int64_t ovf_at(const std::vector<unsigned char>& o, std::size_t at) {
    if (stored::A == 4) return get_at<std::int32_t>(o, at);
    return get_at<std::int64_t>(o, at);
}

// The seal an overflow file should hold for its database file i, worked out
// from the file's bytes by the rule: CRC-32 over the 6-byte header, i as an
// int16, the file's 1027-byte description, its entry but for the seal (the
// first 20 bytes of 24, or 12 of 16 with 32-bit addresses), and, for a
// changed file (area not 0), the bitmap, each index page whose bit is set
// followed by the page copies it names in entry order, and the page-zero
// record when its flag is 1.
inline std::uint32_t overflow_seal(const std::vector<unsigned char>& o, int i) {
    const int n = get_at<std::int16_t>(o, 0);
    const std::size_t desc = 6 + 1027 * std::size_t(i);
    const std::size_t ent = 6 + 1027 * std::size_t(n) + stored::OVF_ENTRY * std::size_t(i);
    std::uint32_t c = crc32_bits(0, o.data(), 6);
    const std::int16_t i16 = static_cast<std::int16_t>(i);
    c = crc32_bits(c, reinterpret_cast<const unsigned char*>(&i16), 2);
    c = crc32_bits(c, o.data() + desc, 1027);
    c = crc32_bits(c, o.data() + ent, stored::OVF_E_SEAL);
    const auto pages = ovf_at(o, ent);
    const auto area = static_cast<std::size_t>(ovf_at(o, ent + stored::OVF_E_AREA));
    if (area == 0) return c;
    const int pgsize = get_at<std::int16_t>(o, desc);
    const int per = stored::OVF_INDEX_ENTRIES;
    const std::int64_t h = (pages + per - 1) / per, b = (h + 31) / 32 * 4;
    c = crc32_bits(c, o.data() + area, static_cast<std::size_t>(b));
    for (std::int64_t k = 0; k < h; ++k) {
        auto word = get_at<std::uint32_t>(o, area + static_cast<std::size_t>(k / 32) * 4);
        if (!((word >> (31 - k % 32)) & 1u)) continue;
        const std::size_t ix = area + static_cast<std::size_t>(b + 1024 * k);
        c = crc32_bits(c, o.data() + ix, 1024);
        for (int j = 0; j < per; ++j) {
            auto pos = static_cast<std::size_t>(ovf_at(o, ix + stored::A * std::size_t(j)));
            if (pos) c = crc32_bits(c, o.data() + pos, static_cast<std::size_t>(pgsize));
        }
    }
    if (get_at<std::int32_t>(o, ent + stored::OVF_E_PZFLAG) == 1)
        c = crc32_bits(c, o.data() + area + static_cast<std::size_t>(b + 1024 * h), stored::OVF_PZ);
    return c;
}

// A task with `nfiles` database files of `pgsize` bytes named d0.dat ...
// under a scratch directory, without an open database: enough for the
// journal, activity file and replay code, which reach the rest of the
// engine only through the file table and the settings.
struct bare_task {
    scratch_dir dir;
    int nfiles;

    explicit bare_task(int n = 2, int pgsize = 1024, bool lockmgr = false) : nfiles(n) {
        db_enter(NO_DB, nullptr);
        taskinit(&db_global);
        std::string wdir = dir.path.string() + "/";
        std::strcpy(db_global.dbwdir, wdir.c_str());
        std::strcpy(db_global.dbtaf, "tarvo.taf");
        std::strcpy(db_global.dbtjf, "tarvo.tjf");
        std::strcpy(db_global.dbtcf, "tarvo.tcf");
        db_global.dboptions |= DBO_JOURNAL;
        db_global.db_lockmgr = lockmgr ? 1 : 0;
        db_global.page_size = static_cast<std::int16_t>(pgsize);
        db_global.file_table = static_cast<FILE_ENTRY*>(
            std::calloc(static_cast<std::size_t>(n + 1), sizeof(FILE_ENTRY)));
        db_global.size_ft = static_cast<std::int16_t>(n);
        for (int i = 0; i < n; ++i) {
            FILE_ENTRY& f = db_global.file_table[i];
            std::string p = dir.file(std::string("d").append(std::to_string(i)).append(".dat"));
            std::strcpy(f.ft_name, p.c_str());
            f.ft_desc = -1;
            f.ft_status = 'c';
            f.ft_type = 'd';
            f.ft_slots = 4;
            f.ft_slsize = 200;
            f.ft_pgsize = static_cast<std::int16_t>(pgsize);
            write_file(p, std::vector<unsigned char>(static_cast<std::size_t>(pgsize) * 8, 0));
        }
        tjf_init();
    }
    ~bare_task() {
        tjf_close();
        taf_close();
        std::free(db_global.file_table);
        taskinit(&db_global);
    }
    std::string path(const std::string& name) const { return dir.file(name); }
    std::string dbfile(int i) const {
        return dir.file(std::string("d").append(std::to_string(i)).append(".dat"));
    }
    void begin(const char* id = "t") {
        std::strcpy(db_global.db_trans_id, id);
        tjf_begin();
    }
    void end() { db_global.db_trans_id[0] = '\0'; }
};

}  // namespace txtest
