// What the journal's three source files share: the files and their header
// lock, the checkpoint file's entries and the truncation.  Nothing outside
// the journal uses these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tjf.h"
#include "trans_io.h"
#include "tx_state.h"

namespace tjf_detail {

using txio::get;
using txio::put;
using txs::T;

constexpr unsigned MAX_ENTRY = 0xFFFFu;  // the length field is 16 bits
// The transaction number buffered entries carry until their START's number
// is taken (never written: take_start replaces it).
constexpr std::uint32_t PENDING_TID = 0xFFFFFFFFu;
// The head and fixed part of a CHANGE entry.
constexpr unsigned CHANGE_HEAD = TJF_ENTRY_HEAD + TJF_CHG_DATA;

// start + every byte, modulo 65536.
std::uint16_t sum_bytes(std::uint32_t start, const unsigned char* p, std::size_t n);

// No space (a short write) is -900 with the first number; any other write
// failure -919 with the second.
int write_err(int msg_nospace, int msg_other);
int write_at(int fd, const void* buf, std::size_t n, long long off, int msg_nospace, int msg_other);
int block_size();
// Grows a file to a whole number of blocks holding at least `need` bytes.
int grow_file(int fd, long long need);
int fresh_file(int fd, const void* hdr, std::size_t n, int msg, const char* text);
tjf_header fresh_journal_header(std::uint32_t n);
void fresh_tcf_header(unsigned char out[TCF_HDR_SIZE]);
int create_file(const std::string& path, const void* hdr, std::size_t n, int msg, const char* text,
                int& fd, bool& created);
int open_existing(const std::string& path, int& fd);

// The header lock (the record lock of the journal's first 28 bytes), with
// the header read on taking it and written back on giving it up.
int lock_header();
void unlock_header();
int tjf_access(tjf_header* h);
int tjf_release(const tjf_header* h);

struct tcf_contents {
    std::vector<std::string> names;     // by slot, without the working directory
    long long first = TCF_HDR_SIZE;     // offset of the first entry
    long long good_end = TCF_HDR_SIZE;  // just past the last sound entry
    long long length = TCF_HDR_SIZE;    // as stated by the header (or the size)
    bool damaged = false;
    bool old = false;  // version 1
};
// Reads the checkpoint file's header and its sound entries (`old_ok`: a
// version-1 file is accepted, for roll-forward).
int tcf_read(tcf_contents& c, bool old_ok = false);

// Empties both files, the journal's numbers going on from `n`; `rename`
// keeps the old files under new names.
int tjf_truncate(std::uint32_t n, bool rename);

}  // namespace tjf_detail
