// The transaction journal ("tarvo.tjf") and its checkpoint file
// ("tarvo.tcf"): appending the entries of journalled transactions, the
// checkpoint that empties both files, roll-forward recovery after a crash and
// the commit check used by the replay of an overflow file.
//
// Both files hold integers in the host's byte order; a file of another order
// fails its magic check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline constexpr std::uint32_t TJF_MAGIC = 0xC0C01EAFu;
inline constexpr std::uint32_t TJF_VERSION = 3;
inline constexpr std::uint32_t TCF_MAGIC = 0xC0C01EACu;
inline constexpr std::uint32_t TCF_VERSION = 2;
inline constexpr int TJF_HDR_SIZE = 28;
inline constexpr int TCF_HDR_SIZE = 12;
inline constexpr int TJF_MAX_FILES = 20;

// ---- Journal entry (every entry starts on an even offset; an odd length is
// followed by one zero pad byte) --------------------------------------------
//   0   4  transaction number (never 0)
//   4   2  length of the entry, this 12-byte head included
//   6   2  type (tjf_entry_type)
//   8   2  body checksum: 0x1EAF + every byte from offset 12 to the end
//   10  2  head checksum: transaction number + length + type + body checksum
//          + 0x1EAF, all modulo 65536
//   12     body
inline constexpr int TJF_E_TID = 0;
inline constexpr int TJF_E_LEN = 4;
inline constexpr int TJF_E_TYPE = 6;
inline constexpr int TJF_E_BODYSUM = 8;
inline constexpr int TJF_E_HEADSUM = 10;
inline constexpr int TJF_ENTRY_HEAD = 12;

// START body: the 4-byte time of the start (seconds since 1970).
inline constexpr int TJF_START_TIME = 0;
// CHANGE body (offsets from the body): 4 reserved bytes, the 8-byte offset
// of the bytes in the database file, the 2-byte file number (the task's
// file-table index), the 2-byte site number (the engine operation that made
// the change, for diagnosis only), 4 reserved bytes, then the changed bytes.
// The 32-bit build's CHANGE body is shorter: the 4-byte offset, the file
// number and the site number, then the bytes (a 20-byte entry head in all).
#ifdef ENGINE_DBA32
using tjf_offset = std::uint32_t;
inline constexpr int TJF_CHG_OFFSET = 0;
inline constexpr int TJF_CHG_FILE = 4;
inline constexpr int TJF_CHG_SITE = 6;
inline constexpr int TJF_CHG_DATA = 8;
#else
using tjf_offset = std::int64_t;
inline constexpr int TJF_CHG_OFFSET = 4;
inline constexpr int TJF_CHG_FILE = 12;
inline constexpr int TJF_CHG_SITE = 14;
inline constexpr int TJF_CHG_DATA = 20;
#endif
// FILES body: the 2-byte pair count m (at most 20), then m pairs of the
// 2-byte file number and the 2-byte checkpoint-file slot of that file.
inline constexpr int TJF_FILES_COUNT = 0;
inline constexpr int TJF_FILES_PAIRS = 2;
inline constexpr int TJF_FILES_PAIR = 4;
inline constexpr int TJF_PAIR_FILE = 0;
inline constexpr int TJF_PAIR_SLOT = 2;
constexpr int tjf_files_pair_at(int i) {
    return TJF_FILES_PAIRS + TJF_FILES_PAIR * i;
}

// ---- Checkpoint file --------------------------------------------------------
// Header (12 bytes): magic 0xC0C01EAC, version 2, length (just past the last
// entry; 12 when empty), 4 bytes each.
inline constexpr int TCF_H_MAGIC = 0;
inline constexpr int TCF_H_VERSION = 4;
inline constexpr int TCF_H_LENGTH = 8;
// Entry: the 2-byte name length L counting its terminating zero (1 to
// 1024), the 2-byte checksum 0xBEEF + every byte of the name before its zero
// (modulo 65536), then the name; padded to (L + 5) rounded down to even.
// Entries are numbered from 0 in file order: the checkpoint-file slot.
inline constexpr int TCF_E_LEN = 0;
inline constexpr int TCF_E_SUM = 2;
inline constexpr int TCF_E_NAME = 4;
inline constexpr int TCF_MAX_NAME = 1024;
constexpr unsigned tcf_entry_size(unsigned name_len) {
    return (name_len + 5) & ~1u;
}

enum tjf_entry_type : std::uint16_t {
    TJF_START = 1,
    TJF_CHANGE = 2,
    TJF_FILES = 3,
    TJF_COMMIT = 4,
    TJF_ABORT = 5,
};

// Journal header (28 bytes at offset 0, seven 4-byte words).
struct tjf_header {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t end;         // just past the last entry (28 when empty)
    std::uint32_t commit_end;  // end of the last committed transaction's entries
    std::uint32_t last_tid;    // last transaction number handed out
    std::uint32_t trunc_tid;   // number at the last truncation
    std::uint32_t commit_tid;  // number of the last commit
};
static_assert(sizeof(tjf_header) == TJF_HDR_SIZE);

int tjf_init();
int tjf_set_checkpoint_limit(long long bytes);
int tjf_open();
int tjf_close();
int tjf_begin();
int tjf_start();
// Takes the number of a START still waiting for it (see tjf_start), for
// what needs it before the journal is next written: the overflow file's
// header, the checkpoint-file slots of the FILES entry, the COMMIT.
int tjf_start_now();
// CHANGE entries.  `site` names the engine operation (diagnosis only).
int tjf_journal(int file, long long offset, const void* bytes, int count, int site);
int tjf_journal_pg(int file, const void* page, const void* first, int count, long long page_no,
                   int site);
int tjf_journal_rec(std::uint64_t dba, const void* slot, const void* first, int count, int site);
int tjf_journal_rec_ndba(const void* slot, const void* first, int count, int site);
int tjf_save_files();
// With sync_fd, the forcing of the journal is left to the caller (who
// forces it with other files): *sync_fd is the descriptor, -1 for none.
int tjf_commit(int* sync_fd = nullptr);
int tjf_abort();
// Forgets the checkpoint-file slots kept for the task's files (their
// numbers change with an open or a close).
void tjf_forget_slots();
int tjf_chkpoint();
int tjf_roll_forward(int announce);
int tjf_recover_commit(std::uint32_t tid);
// One CHANGE entry: the bytes a transaction wrote at an offset of a task file.
struct tjf_change {
    int file;
    long long offset;
    std::vector<unsigned char> bytes;
    // The database file its FILES entry pairs the file number with, by its
    // checkpoint-file slot (working directory in front); empty when the
    // journal names none.
    std::string path;
};
// tjf_recover_commit, gathering the CHANGE entries of the transaction in
// journal order as well (when it gives 0), each with the path its FILES
// entry names.
int tjf_committed_changes(std::uint32_t tid, std::vector<tjf_change>* changes);

// Entry checksums of the format above.
std::uint16_t tjf_body_checksum(const unsigned char* entry, unsigned length);
std::uint16_t tjf_head_checksum(std::uint32_t tid, unsigned length, unsigned type,
                                std::uint16_t body);
