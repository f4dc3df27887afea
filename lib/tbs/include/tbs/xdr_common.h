// XDR of the common types: scalars, statuses, fixed text buffers, uuids,
// file status records and directory entries.
//
// Every routine takes the stream and a pointer to the value, serves the
// three directions encode, decode and free, and returns 1 for success and 0
// for failure.  Wire units are big-endian 4-byte words; every value here
// travels as 32-bit words whatever the host's long is.
#pragma once

#include <netinet/in.h>
#include <rpc/xdr.h>

#include <cstdint>

#include "tbs/types.h"
#include "tbs/uuid.h"

// ---- Scalars ---------------------------------------------------------------

// Sizes and times travel as 4-byte words; values are declared 32-bit.
bool_t xdr_size_t(XDR* xdrs, std::uint32_t* value);
bool_t xdr_time_t(XDR* xdrs, std::int32_t* value);
// Seconds, then microseconds, each a 4-byte word.
bool_t xdr_timeval(XDR* xdrs, tbs_timeval_t* value);
bool_t xdr_tbs_boolean_t(XDR* xdrs, tbs_boolean_t* value);
bool_t xdr_tbs_status_t(XDR* xdrs, tbs_status_t* value);
bool_t xdr_tbs_dbid_t(XDR* xdrs, tbs_dbid_t* value);
bool_t xdr_tbs_ftype_t(XDR* xdrs, tbs_ftype_t* value);
bool_t xdr_tbs_fmode_t(XDR* xdrs, tbs_fmode_t* value);
bool_t xdr_qib_mtype_t(XDR* xdrs, qib_mtype_t* value);
bool_t xdr_tbs_text_mode_t(XDR* xdrs, tbs_text_mode_t* value);
bool_t xdr_xid_t(XDR* xdrs, xid_t* value);
bool_t xdr_pid_t(XDR* xdrs, std::int32_t* value);
// The address's four octets in network order, read as a big-endian number,
// so the wire shows them in order on any host.
bool_t xdr_in_addr(XDR* xdrs, struct in_addr* value);
bool_t xdr_tbs_notify_delivery_mask_t(XDR* xdrs, tbs_notify_delivery_mask_t* value);
bool_t xdr_tbs_byte_t(XDR* xdrs, tbs_byte_t* value);
// Nothing on the wire.
bool_t xdr_server_exit_req(XDR* xdrs, void* value);
bool_t xdr_server_exit_reply(XDR* xdrs, std::int32_t* value);
// Decoding fails unless the low 8 bits of the value are 0.
bool_t xdr_tbs_program_null_V1_over(XDR* xdrs, std::int32_t* value);
bool_t xdr_tbs_program_null_V1_back(XDR* xdrs, std::int32_t* value);

// ---- Fixed text buffers ----------------------------------------------------

// A standard XDR string into or out of the caller's buffer, at most 63, 255
// or 1023 characters; nothing in the free direction.
bool_t xdr_tbs_hostname_t(XDR* xdrs, char* buf);
bool_t xdr_tbs_name_t(XDR* xdrs, char* buf);
bool_t xdr_tbs_pname_t(XDR* xdrs, char* buf);
// The same without a bound on encode; decode takes at most bufsize - 1
// characters into the caller's buffer of bufsize bytes.
bool_t xdr_tbs_string_t(XDR* xdrs, char* buf, u_int bufsize);
// A standard XDR string without a bound behind a pointer: decode allocates
// a new string (malloc) and stores it in *sp, free releases it.
bool_t xdr_tbs_string_p_t(XDR* xdrs, char** sp);

// ---- Uuids -----------------------------------------------------------------

// Four words: time_low; time_hi_and_version << 16 | time_mid; the two
// clock-sequence bytes and node bytes 0-1; node bytes 2-5.
bool_t xdr_tbs_uuid_t(XDR* xdrs, tbs_uuid_t* uuid);
bool_t xdr_tbs_oid_t(XDR* xdrs, tbs_oid_t* oid);

// ---- File status -----------------------------------------------------------

// Seventeen words in member order.
bool_t xdr_tbs_fstat_t(XDR* xdrs, tbs_fstat_t* fstat);
// Four words, owner and group sids, the 64-bit size as its low word and
// then its high word, one word and four times.
bool_t xdr_tbs_fstat_db_t(XDR* xdrs, tbs_fstat_db_t* fstat);

// ---- Directory entries -----------------------------------------------------

// The offset, the dbid and (not in the free direction) the name through a
// standard XDR string of at most 255 characters into the buffer that the
// entry's name points at, which must hold TBS_NAME_SIZE bytes; a null name
// fails.
bool_t xdr_tbs_dirent_t(XDR* xdrs, tbs_dirent_t* entry);
// A counted array of entries whose names lie in the caller's names buffer
// (names, names_size bytes) and travel elsewhere: the count (above maxcount
// it fails except in the free direction), then per entry the offset, the
// dbid and the name's offset from the buffer start.  Decode with *entries
// null allocates the entries (none for a count of 0); a name offset outside
// the buffer fails in both directions.  Free releases the entries.
bool_t xdr_tbs_dirent_array(XDR* xdrs, tbs_dirent_t** entries, char* names, u_int names_size,
                            u_int* count, u_int maxcount);
