// Database addresses and the numbers by which callers name record types,
// fields, sets and files.
#pragma once

#include <cstdint>

// ---- Database address --------------------------------------------------------
// Top 8 bits: file number relative to the database; low 56 bits: slot (from
// 1).  0 as a whole means no record.
//
// The engine built with ENGINE_DBA32 defined (the target engine32) keeps
// 32-bit addresses for old databases: 8 bits of file number and 24 bits of
// slot, and every address or slot number it stores in its files (page zero,
// slot headers, set and member pointers, key entries, the deleted-slot chain,
// overflow and journal positions) takes 4 bytes instead of 8.  In memory an
// address is a 64-bit value in both builds.
using DB_ADDR = std::uint64_t;

#ifdef ENGINE_DBA32
inline constexpr int DBA_FILESHIFT = 24;
inline constexpr int DBA_SIZE = 4;  // bytes of a stored address or slot number
#else
inline constexpr int DBA_FILESHIFT = 56;
inline constexpr int DBA_SIZE = 8;
#endif
inline constexpr DB_ADDR DBA_SLOTMASK = (DB_ADDR{1} << DBA_FILESHIFT) - 1;
inline constexpr DB_ADDR NULL_DBA = 0;

constexpr int dba_file(DB_ADDR dba) {
    return static_cast<int>(dba >> DBA_FILESHIFT);
}
constexpr std::int64_t dba_slot(DB_ADDR dba) {
    return static_cast<std::int64_t>(dba & DBA_SLOTMASK);
}
constexpr DB_ADDR make_dba(int file, std::int64_t slot) {
    return (static_cast<DB_ADDR>(file & 0xFF) << DBA_FILESHIFT) |
           (static_cast<DB_ADDR>(slot) & DBA_SLOTMASK);
}

// ---- Numbers seen by callers ------------------------------------------------
inline constexpr int RECMARK = 10000;   // record type n is 10000 + n
inline constexpr int SETMARK = 20000;   // set n is 20000 + n
inline constexpr int FLDMARK = 1000;    // field k of record n is n * 1000 + k
inline constexpr int FILEMARK = 30000;  // file n in lock requests
