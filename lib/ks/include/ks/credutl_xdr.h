// Wire forms of the types the base libraries share among all RPC programs:
// credential records, user, group and password entries with their sids, the
// system's own caller record, socket addresses, canonical path names, fixed
// width scalars, a storage-area pointer that never travels, and the handles
// of server-side cursors.
//
// Every routine is an XDR routine (stream, object) returning 1 or 0; the
// stream's direction chooses encode, decode or free.  Field orders (u, i and
// ul are 4-byte XDR words, hyper 8 bytes):
//
//   credentials          ul uid, ul gid, i count, 32 x ul group (140 bytes)
//   sid credentials      sid, sid, i count (0..32), count x sid
//   whole credentials    sid, sid, u count, count x sid
//   string credentials   string (<= 1023), string (<= 1023), i count (0..32),
//                        count x string; a null name travels as ""
//   whole string creds   EZ string (<= 1023, -1 null) x 2, u count, count x string
//   user / group entry   string, ul id, sid
//   password entry       user part, group part, string comment, string home
//   caller record        enum kind (0 or 1), string domain (<= 255),
//                        string host (<= 255), kind 1: string credentials
//   client record        enum family (must be 1), the caller record
//   IPv4 address         u address, u_short port (both as numbers)
//   IPv6 address         16 x u_char, u_short port
//   address of either    enum family (1 IPv4, 2 IPv6), the form above
//
// Decoding a sid, the credential records and the entries clears the whole
// record first.  What decoding allocates (texts, group arrays, caller
// records) is released by the free direction; text and arrays may also be
// released with the credential layer's free routines.  Lengths and counts
// read from the wire are bounded by the data that really arrives.
#pragma once

#include <netinet/in.h>
#include <rpc/xdr.h>
#include <sys/socket.h>

#include <cstdint>

#include "ks/credutl_client.h"
#include "ks/credutl_cred.h"
#include "ks/credutl_name.h"
#include "ks/credutl_sid.h"
#include "ks/stg.h"
#include "ks/strutl.h"
#include "ks/zephthread.h"

using ks_char_t = char;
using ks_byte_t = std::uint8_t;
using ks_boolean_t = std::int32_t;
using ks_off32_t = std::int32_t;
using ks_off64_t = std::int64_t;
using ks_int64_t = std::int64_t;
using ks_uint64_t = std::uint64_t;
using ks_uint32_t = std::uint32_t;
using ks_canon_pname_t = char*;
using ks_canon_pname_p_t = char*;
using ks_canon_pname_c_p_t = const char*;
using stg_area_rpc_ptr_t = stg_area;

// Longest string name inside string credentials.
inline constexpr int CREDUTL_XDR_NAME_MAX = 1023;
// Longest domain or host name of a caller record.
inline constexpr int CREDUTL_XDR_HOST_MAX = 255;
// Decoding a path name given by value writes into the caller's buffer, which
// must hold FILEUTL_PNAME_MAX (1,024) bytes; a longer name fails.
inline constexpr int KS_CANON_PNAME_BUF = 1024;

// ---- Scalars ---------------------------------------------------------------

bool_t xdr_ks_char_t(XDR* xdrs, ks_char_t* c);
bool_t xdr_ks_byte_t(XDR* xdrs, ks_byte_t* b);
bool_t xdr_ks_boolean_t(XDR* xdrs, ks_boolean_t* b);
bool_t xdr_ks_off32_t(XDR* xdrs, ks_off32_t* v);
bool_t xdr_ks_off64_t(XDR* xdrs, ks_off64_t* v);
bool_t xdr_ks_int64_t(XDR* xdrs, ks_int64_t* v);
bool_t xdr_ks_uint64_t(XDR* xdrs, ks_uint64_t* v);
bool_t xdr_ks_uint32_t(XDR* xdrs, ks_uint32_t* v);
bool_t xdr_credutl_uid_t(XDR* xdrs, std::int32_t* uid);
bool_t xdr_credutl_gid_t(XDR* xdrs, std::int32_t* gid);
// Always 0 on the wire; decoding gives a null pointer.
bool_t xdr_stg_area_rpc_ptr_t(XDR* xdrs, stg_area_rpc_ptr_t* area);

// ---- Credentials and entries ---------------------------------------------

bool_t xdr_credutl_credentials_t(XDR* xdrs, credutl_credentials_t* creds);
bool_t xdr_credutl_sid_credentials_t(XDR* xdrs, credutl_sid_credentials_t* sidcreds);
bool_t xdr_credutl_whole_credentials_t(XDR* xdrs, credutl_whole_credentials_t* whole);
bool_t xdr_credutl_string_credentials_t(XDR* xdrs, credutl_string_credentials_t* strcreds);
bool_t xdr_credutl_whole_string_credentials_t(XDR* xdrs,
                                              credutl_whole_string_credentials_t* wstrcreds);
bool_t xdr_credutl_user_sid_t(XDR* xdrs, credutl_user_sid_t* user);
bool_t xdr_credutl_group_sid_t(XDR* xdrs, credutl_group_sid_t* group);
bool_t xdr_credutl_passwd_sid_t(XDR* xdrs, credutl_passwd_sid_t* pw);

// ---- Caller records --------------------------------------------------------

bool_t xdr_credutl_auth_corvandel_t(XDR* xdrs, credutl_auth_corvandel_t* auth);
// Decoding into a null pointer allocates a zeroed record; free releases it
// and sets the pointer to null.
bool_t xdr_credutl_auth_corvandel_p_t(XDR* xdrs, credutl_auth_corvandel_t** authp);
// Decoding allocates the caller record (freed by the free direction); the
// record's transport is left null for the server to fill in.
bool_t xdr_credutl_client_t(XDR* xdrs, credutl_client_t* client);

// ---- Addresses, texts, flags -------------------------------------------------

bool_t xdr_sockaddr_in(XDR* xdrs, struct sockaddr_in* addr);
bool_t xdr_sockaddr_in6(XDR* xdrs, struct sockaddr_in6* addr);
bool_t xdr_ks_sockaddr_storage_t(XDR* xdrs, struct sockaddr_storage* addr);
// bool present, then a string of at most maxlen bytes.
bool_t xdr_string_pointer(XDR* xdrs, char** sp, u_int maxlen);
bool_t xdr_strutl_flag_item_t(XDR* xdrs, strutl_flag_item_t* item);
bool_t xdr_ks_canon_pname_p_t(XDR* xdrs, ks_canon_pname_p_t* path);
bool_t xdr_ks_canon_pname_c_p_t(XDR* xdrs, ks_canon_pname_c_p_t* path);
// The path given by value: decoding writes into path (KS_CANON_PNAME_BUF
// bytes); free does nothing.
bool_t xdr_ks_canon_pname_t(XDR* xdrs, ks_canon_pname_t path);

// ---- Cursor handles ----------------------------------------------------------
//
// A server hands its cursors to clients as small numbers.  The table maps
// numbers to cursors; entry 0 is never used, so handle 0 is "no cursor".
// Every entry remembers the connection that made it, and a handle decoded on
// another connection fails, so one client can neither use nor replace the
// cursors of another.  The connection is the calling thread's current one
// (xdr_ks_generic_cursor_set_connection, normally the server transport the
// request arrived on); the handle slot is the calling thread's own too.
//
// Decode: the handle goes into the slot; 0 gives a null cursor, a live entry
// of this connection its cursor, anything else fails (and clears the slot).
// Encode: a non-zero slot stores the cursor back in its entry (a null cursor
// frees the entry); a zero slot with a cursor takes the first free entry or
// a new one.  The handle is then written and the slot cleared.  Free clears
// the slot.  All table accesses are made under the caller's mutex.

struct ks_generic_cursor_entry {
    void* cursor;
    const void* connection;
};
struct ks_generic_cursor_table {
    std::uint32_t room;
    ks_generic_cursor_entry* entries;
};

bool_t xdr_ks_generic_cursor_t(XDR* xdrs, void** cursor, std::uint32_t* handle_slot,
                               ks_generic_cursor_table** table, std::uint32_t* count,
                               zephthread_mutex* mutex);
// The connection that the calling thread's cursor handles belong to.
void xdr_ks_generic_cursor_set_connection(const void* connection);
const void* xdr_ks_generic_cursor_connection();
// Frees the entries of a connection that went away, handing each cursor to
// release (may be null) first.  Returns the number of entries freed.
std::uint32_t xdr_ks_generic_cursor_forget(ks_generic_cursor_table* table, std::uint32_t count,
                                           zephthread_mutex* mutex, const void* connection,
                                           void (*release)(void* cursor));
