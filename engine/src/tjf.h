// The transaction journal ("tarvo.tjf") and its checkpoint file
// ("tarvo.tcf"): appending the entries of journalled transactions, the
// checkpoint that empties both files, roll-forward recovery after a crash and
// the commit check used by the replay of an overflow file.
//
// Both files hold integers in the host's byte order; a file of another order
// fails its magic check.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t TJF_MAGIC = 0xC0C01EAFu;
inline constexpr std::uint32_t TJF_VERSION = 3;
inline constexpr std::uint32_t TCF_MAGIC = 0xC0C01EACu;
inline constexpr std::uint32_t TCF_VERSION = 2;
inline constexpr int TJF_HDR_SIZE = 28;
inline constexpr int TCF_HDR_SIZE = 12;
inline constexpr int TJF_ENTRY_HEAD = 12;
inline constexpr int TJF_MAX_FILES = 20;

enum tjf_entry_type : std::uint16_t {
    TJF_START = 1,
    TJF_CHANGE = 2,
    TJF_FILES = 3,
    TJF_COMMIT = 4,
    TJF_ABORT = 5,
};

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
// CHANGE entries.  `site` names the engine operation (diagnosis only).
int tjf_journal(int file, long long offset, const void* bytes, int count, int site);
int tjf_journal_pg(int file, const void* page, const void* first, int count, long long page_no,
                   int site);
int tjf_journal_rec(std::uint64_t dba, const void* slot, const void* first, int count, int site);
int tjf_journal_rec_ndba(const void* slot, const void* first, int count, int site);
int tjf_save_files();
int tjf_commit();
int tjf_abort();
int tjf_chkpoint();
int tjf_roll_forward(int announce);
int tjf_recover_commit(std::uint32_t tid);

// Entry checksums (also used by tests to build journals by hand).
std::uint16_t tjf_body_checksum(const unsigned char* entry, unsigned length);
std::uint16_t tjf_head_checksum(std::uint32_t tid, unsigned length, unsigned type,
                                std::uint16_t body);
