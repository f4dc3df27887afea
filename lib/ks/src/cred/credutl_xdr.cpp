// Wire forms of the shared credential, address and scalar types.
#include "ks/credutl_xdr.h"

#include <arpa/inet.h>

#include <cstring>

#include "ks/ez_xdr.h"
#include "ks/sysutl_host.h"

namespace {

// ---- Building blocks ---------------------------------------------------------

bool_t xdr_u32(XDR* x, std::int32_t* v) {
    // The value crosses the wire as the same 32 bits read as unsigned: -1 is sent as 0xFFFFFFFF
    // and the cast after decoding turns it back into -1.
    auto u = static_cast<std::uint32_t>(*v);
    if (!xdr_u_int(x, &u)) return FALSE;
    if (x->x_op == XDR_DECODE) *v = static_cast<std::int32_t>(u);
    return TRUE;
}

// A standard XDR string (length, bytes, padding) of at most maxlen bytes
// (-1: no bound).  A null text is sent as "".  Decoding into a null pointer
// allocates; a string never decodes to null.  Free releases the text.
bool_t xdr_text(XDR* x, char** sp, int maxlen) {
    switch (x->x_op) {
    case XDR_ENCODE: {
        // The substitute goes into a local, so the caller's field stays null and the literal can't
        // later reach stg_free through it.
        char* s = *sp != nullptr ? *sp : const_cast<char*>("");
        return xdr_ez_string8(x, &s, maxlen);
    }
    case XDR_DECODE: {
        // Kept so that a refused null marker leaves the caller holding the pointer it passed in,
        // still its own to release.
        char* before = *sp;
        if (!xdr_ez_string8(x, sp, maxlen)) return FALSE;
        if (*sp == nullptr) {
            // The null marker of the EZ form is no valid XDR string length.
            *sp = before;
            return FALSE;
        }
        return TRUE;
    }
    case XDR_FREE:
        // The pointer is cleared after the release, so a second free pass does not release the
        // same block again.
        stg_free(*sp);
        *sp = nullptr;
        return TRUE;
    }
    // Reached for an x_op outside the three operations. The record routines that test known_op
    // first return TRUE in that case and never get here.
    return FALSE;
}

// Adapts xdr_text to the element callback of xdr_ez_array. The last argument is the context, for
// which counted_array passes null.
bool_t text_elem(XDR* x, void* p, void*) {
    return xdr_text(x, static_cast<char**>(p), -1);
}
bool_t sid_elem(XDR* x, void* p, void*) {
    return xdr_credutl_sid_t(x, static_cast<credutl_sid_t*>(p));
}

// Lets a record routine succeed without touching its record on an unknown operation, where
// xdr_text would fail.
bool known_op(const XDR* x) {
    return x->x_op == XDR_ENCODE || x->x_op == XDR_DECODE || x->x_op == XDR_FREE;
}

// A counted array whose count is a signed record field.
bool_t counted_array(XDR* x, void** arr, std::int32_t* count, u_int elsize, ez_xdrproc_t proc) {
    // A negative count is treated as zero, so encoding sends an empty array instead of a huge
    // unsigned length.
    u_int n = *count > 0 ? static_cast<u_int>(*count) : 0;
    // Elements that are counted but absent make the encode fail before the length is written.
    if (x->x_op == XDR_ENCODE && *arr == nullptr && n > 0) return FALSE;
    // No count whose block could not be addressed in 32 bits.
    if (!xdr_ez_array(x, arr, &n, 0x7FFFFFFFu / elsize, elsize, proc, nullptr)) return FALSE;
    // The limit above is at most 0x7FFFFFFF, so this cast can't turn an accepted count negative.
    // With 8-byte elements the largest count is 268435455.
    if (x->x_op == XDR_DECODE) *count = static_cast<std::int32_t>(n);
    return TRUE;
}

// Fixes the wire order shared by user, group and passwd records: name, numeric id, then SID. The
// first part that fails stops the rest.
bool_t entry_part(XDR* x, char** name, std::int32_t* id, credutl_sid_t* sid) {
    return xdr_text(x, name, -1) && xdr_u32(x, id) && xdr_credutl_sid_t(x, sid);
}

template <typename T>
void clear_on_decode(XDR* x, T* rec) {
    // Zeroing makes the text pointers null, so xdr_text allocates new texts, and a free pass after
    // a half-finished decode finds null for whatever did not arrive. Pointers held before are
    // forgotten and not released, so a record handed to a decode must own nothing.
    if (x->x_op == XDR_DECODE) std::memset(rec, 0, sizeof *rec);
}

// A caller record that decoding allocated, with its strings.
void release_auth(credutl_auth_corvandel_t* auth) {
    if (auth == nullptr) return;
    // The strings go before the record that holds their pointers. For any other kind strcreds
    // carries no meaning, so it is left alone.
    if (auth->kind == CREDUTL_AUTH_KIND_STRINGS) credutl_free_string_credentials(&auth->strcreds);
    stg_free(auth);
}

// A zeroed caller record, or null.
credutl_auth_corvandel_t* new_auth() {
    auto* a = static_cast<credutl_auth_corvandel_t*>(stg_malloc(sizeof(credutl_auth_corvandel_t)));
    if (a != nullptr) std::memset(a, 0, sizeof *a);
    return a;
}

// ---- Cursor connection ---------------------------------------------------------

thread_local const void* cursor_connection = nullptr;

// Creates the table on first use; the caller holds the mutex. The count starts at 1 because slot 0
// is never handed out: handle 0 on the wire means "no cursor". Table and count are stored after
// both allocations have succeeded, so a failure leaves the caller's null pointer in place and a
// later call can try again.
bool ensure_table(ks_generic_cursor_table** table, std::uint32_t* count) {
    if (*table != nullptr) return true;
    auto* t = static_cast<ks_generic_cursor_table*>(stg_malloc(sizeof(ks_generic_cursor_table)));
    if (t == nullptr) return false;
    t->entries =
        static_cast<ks_generic_cursor_entry*>(stg_malloc(4 * sizeof(ks_generic_cursor_entry)));
    if (t->entries == nullptr) {
        stg_free(t);
        return false;
    }
    // A null cursor marks a slot as free, so a new table must start zeroed.
    std::memset(t->entries, 0, 4 * sizeof(ks_generic_cursor_entry));
    t->room = 4;
    *table = t;
    *count = 1;
    return true;
}

// The number of a new entry for the cursor, or 0 when the table cannot grow.
std::uint32_t new_entry(ks_generic_cursor_table* t, std::uint32_t* count, void* cursor) {
    // Takes the lowest free slot from 1 up, so numbers of closed cursors are used again. The
    // caller must hold the mutex, since both the entries block and the count may change here.
    std::uint32_t h = 1;
    while (h < *count && t->entries[h].cursor != nullptr) ++h;
    if (h == *count) {
        // Growth happens one entry early. With room 4, handles 1 and 2 fit, and the third cursor
        // arrives with count 3: 3 + 1 >= 4, so the room doubles to 8 before handle 3 is given out.
        if (*count + 1 >= t->room) {
            std::uint32_t room = t->room * 2;
            // Doubling may not be enough, for instance from a room of 0, so the new room is raised
            // to what this entry needs.
            if (room < *count + 1) room = *count + 1;
            // Keeps the byte size within 31 bits, so that the cast in the allocation below loses
            // nothing.
            if (room > 0x7FFFFFFFu / sizeof(ks_generic_cursor_entry)) return 0;
            auto* grown = static_cast<ks_generic_cursor_entry*>(
                stg_malloc(static_cast<std::uint32_t>(room * sizeof(ks_generic_cursor_entry))));
            if (grown == nullptr) return 0;
            // The part beyond the copied entries must read as free slots.
            std::memset(grown, 0, room * sizeof(ks_generic_cursor_entry));
            std::memcpy(grown, t->entries, *count * sizeof(ks_generic_cursor_entry));
            // Growing moves the entries, so a pointer into the old block is dead from here on. Use
            // handles, or look the entry up again under the mutex.
            stg_free(t->entries);
            t->entries = grown;
            t->room = room;
        }
        // The count includes the reserved slot 0, so handles in range run from 1 to count - 1.
        ++*count;
    }
    t->entries[h].cursor = cursor;
    // Ties the handle to the connection set on this thread; a later decode accepts it only under
    // the same connection value.
    t->entries[h].connection = cursor_connection;
    return h;
}

}  // namespace

// ---- Scalars -------------------------------------------------------------------

bool_t xdr_ks_char_t(XDR* xdrs, ks_char_t* c) {
    // Going through signed char gives the same wire value whether plain char is signed or not:
    // byte 0xFF is sent as -1.
    int v = static_cast<signed char>(*c);
    if (!xdr_int(xdrs, &v)) return FALSE;
    // Keeps the low eight bits, so -1 becomes byte 0xFF again. A wire value beyond a byte is cut
    // down, not refused: 300 becomes 44.
    if (xdrs->x_op == XDR_DECODE) *c = static_cast<char>(static_cast<unsigned>(v) & 0xFFu);
    return TRUE;
}

bool_t xdr_ks_byte_t(XDR* xdrs, ks_byte_t* b) {
    return xdr_u_char(xdrs, b);
}
// Sent as a plain int, so a value other than 0 or 1 arrives unchanged.
bool_t xdr_ks_boolean_t(XDR* xdrs, ks_boolean_t* b) {
    return xdr_int(xdrs, b);
}
bool_t xdr_ks_off32_t(XDR* xdrs, ks_off32_t* v) {
    return xdr_int(xdrs, v);
}
bool_t xdr_ks_off64_t(XDR* xdrs, ks_off64_t* v) {
    return xdr_int64_t(xdrs, v);
}
bool_t xdr_ks_int64_t(XDR* xdrs, ks_int64_t* v) {
    return xdr_int64_t(xdrs, v);
}
bool_t xdr_ks_uint64_t(XDR* xdrs, ks_uint64_t* v) {
    return xdr_uint64_t(xdrs, v);
}
bool_t xdr_ks_uint32_t(XDR* xdrs, ks_uint32_t* v) {
    return xdr_u_int(xdrs, v);
}
// Signed in memory and unsigned on the wire, so an id of -1 survives the round trip.
bool_t xdr_credutl_uid_t(XDR* xdrs, std::int32_t* uid) {
    return xdr_u32(xdrs, uid);
}
bool_t xdr_credutl_gid_t(XDR* xdrs, std::int32_t* gid) {
    return xdr_u32(xdrs, gid);
}

// An area address means nothing in another process, so a zero word stands in for it. Decoding
// still reads that word to keep the stream in step, ignores its value and sets STG_AREA_NULL.
bool_t xdr_stg_area_rpc_ptr_t(XDR* xdrs, stg_area_rpc_ptr_t* area) {
    u_int v = 0;
    if (!xdr_u_int(xdrs, &v)) return FALSE;
    if (xdrs->x_op == XDR_DECODE) *area = STG_AREA_NULL;
    return TRUE;
}

// ---- Credentials and entries -------------------------------------------------------

bool_t xdr_credutl_credentials_t(XDR* xdrs, credutl_credentials_t* creds) {
    if (!xdr_u32(xdrs, &creds->uid) || !xdr_u32(xdrs, &creds->gid) || !xdr_int(xdrs, &creds->count))
        return FALSE;
    // Every slot of the array travels, whatever count says, so this form has a fixed size. Both
    // sides must agree on the array length.
    for (std::int32_t& g : creds->groups)
        if (!xdr_u32(xdrs, &g)) return FALSE;
    return TRUE;
}

// Unlike the plain credentials above, this form carries just the first count groups, so count must
// be right before the loop runs.
bool_t xdr_credutl_sid_credentials_t(XDR* xdrs, credutl_sid_credentials_t* sidcreds) {
    clear_on_decode(xdrs, sidcreds);
    if (!xdr_credutl_sid_t(xdrs, &sidcreds->user_sid) ||
        !xdr_credutl_sid_t(xdrs, &sidcreds->group_sid) || !xdr_int(xdrs, &sidcreds->count))
        return FALSE;
    // The groups live in a fixed array inside the record, so a count outside 0 to
    // CREDUTL_MAX_GROUPS would run past its end. After a refused decode the count is reset, so
    // that a later free pass walks no groups.
    if (sidcreds->count < 0 || sidcreds->count > CREDUTL_MAX_GROUPS) {
        if (xdrs->x_op == XDR_DECODE) sidcreds->count = 0;
        return FALSE;
    }
    for (std::int32_t i = 0; i < sidcreds->count; ++i)
        if (!xdr_credutl_sid_t(xdrs, &sidcreds->groups[i])) return FALSE;
    return TRUE;
}

bool_t xdr_credutl_whole_credentials_t(XDR* xdrs, credutl_whole_credentials_t* whole) {
    // The group array is released as one block without visiting its elements, and the count is
    // zeroed along with the pointer so the two stay in step.
    if (xdrs->x_op == XDR_FREE) {
        stg_free(whole->groups);
        whole->groups = nullptr;
        whole->count = 0;
        return TRUE;
    }
    // After this the group pointer is null and the count 0, so counted_array starts with no old
    // block or length.
    clear_on_decode(xdrs, whole);
    return xdr_credutl_sid_t(xdrs, &whole->user_sid) &&
           xdr_credutl_sid_t(xdrs, &whole->group_sid) &&
           counted_array(xdrs, reinterpret_cast<void**>(&whole->groups), &whole->count,
                         sizeof(credutl_sid_t), sid_elem);
}

bool_t xdr_credutl_string_credentials_t(XDR* xdrs, credutl_string_credentials_t* strcreds) {
    if (!known_op(xdrs)) return TRUE;
    if (xdrs->x_op == XDR_FREE) {
        credutl_free_string_credentials(strcreds);
        return TRUE;
    }
    clear_on_decode(xdrs, strcreds);
    if (!xdr_text(xdrs, &strcreds->user_name, CREDUTL_XDR_NAME_MAX) ||
        !xdr_text(xdrs, &strcreds->group_name, CREDUTL_XDR_NAME_MAX) ||
        !xdr_int(xdrs, &strcreds->count))
        return FALSE;
    // groups is a fixed array of text pointers, so the count is checked before it indexes
    // anything. It is zeroed after a refused decode because the free pass relies on it.
    if (strcreds->count < 0 || strcreds->count > CREDUTL_MAX_GROUPS) {
        if (xdrs->x_op == XDR_DECODE) strcreds->count = 0;
        return FALSE;
    }
    for (std::int32_t i = 0; i < strcreds->count; ++i) {
        // If five groups were announced and the one at index 2 fails, count becomes 2 and the free
        // pass releases the texts at 0 and 1.
        if (!xdr_text(xdrs, &strcreds->groups[i], -1)) {
            // The free pass reads only the groups that arrived.
            if (xdrs->x_op == XDR_DECODE) strcreds->count = i;
            return FALSE;
        }
    }
    return TRUE;
}

bool_t xdr_credutl_whole_string_credentials_t(XDR* xdrs,
                                              credutl_whole_string_credentials_t* wstrcreds) {
    if (!known_op(xdrs)) return TRUE;
    if (xdrs->x_op == XDR_FREE) {
        credutl_free_whole_string_credentials(wstrcreds);
        // Drops the pointers and the count that were just released, so a repeated free finds an
        // empty record.
        std::memset(wstrcreds, 0, sizeof *wstrcreds);
        return TRUE;
    }
    clear_on_decode(xdrs, wstrcreds);
    // The two names use the EZ form directly, which can carry a null, so a missing name stays
    // distinct from "". The group names go through text_elem, which sends a null as "".
    return xdr_ez_string8(xdrs, &wstrcreds->user_name, CREDUTL_XDR_NAME_MAX) &&
           xdr_ez_string8(xdrs, &wstrcreds->group_name, CREDUTL_XDR_NAME_MAX) &&
           counted_array(xdrs, reinterpret_cast<void**>(&wstrcreds->groups), &wstrcreds->count,
                         sizeof(char*), text_elem);
}

bool_t xdr_credutl_user_sid_t(XDR* xdrs, credutl_user_sid_t* user) {
    if (!known_op(xdrs)) return TRUE;
    clear_on_decode(xdrs, user);
    return entry_part(xdrs, &user->name, &user->uid, &user->sid);
}

bool_t xdr_credutl_group_sid_t(XDR* xdrs, credutl_group_sid_t* group) {
    if (!known_op(xdrs)) return TRUE;
    clear_on_decode(xdrs, group);
    return entry_part(xdrs, &group->name, &group->gid, &group->sid);
}

bool_t xdr_credutl_passwd_sid_t(XDR* xdrs, credutl_passwd_sid_t* pw) {
    if (!known_op(xdrs)) return TRUE;
    clear_on_decode(xdrs, pw);
    // The field points to const text, so the work is done on a mutable copy of the pointer. It is
    // stored back even on failure: after a partial decode the record must know the new text, and
    // after a free it must hold null. If an earlier part failed, the old value is simply stored
    // again.
    char* comment = const_cast<char*>(pw->comment);
    const bool_t ok = entry_part(xdrs, &pw->user.name, &pw->user.uid, &pw->user.sid) &&
                      entry_part(xdrs, &pw->group.name, &pw->group.gid, &pw->group.sid) &&
                      xdr_text(xdrs, &comment, -1) && xdr_text(xdrs, &pw->home_dir, -1);
    pw->comment = comment;
    return ok;
}

// ---- Caller records ------------------------------------------------------------

bool_t xdr_credutl_auth_corvandel_t(XDR* xdrs, credutl_auth_corvandel_t* auth) {
    if (!xdr_int(xdrs, &auth->kind)) return FALSE;
    // Domain and host are buffers within the record. A free pass must skip them, because xdr_text
    // would hand them to stg_free.
    if (xdrs->x_op != XDR_FREE) {
        // These locals are not null, so decoding fills the buffers in place instead of allocating.
        char* d = auth->domain;
        char* h = auth->host;
        if (!xdr_text(xdrs, &d, CREDUTL_XDR_HOST_MAX) ||
            !xdr_text(xdrs, &h, CREDUTL_XDR_HOST_MAX)) {
            // The string credentials were never read: the free pass that
            // follows a failed decode must not take whatever the record
            // held for them.
            if (xdrs->x_op == XDR_DECODE) auth->kind = CREDUTL_AUTH_KIND_NONE;
            return FALSE;
        }
    }
    // Without credentials the record ends after the two names. An unknown kind is refused, as the
    // layout of what follows it can't be known.
    if (auth->kind == CREDUTL_AUTH_KIND_NONE) return TRUE;
    if (auth->kind != CREDUTL_AUTH_KIND_STRINGS) return FALSE;
    return xdr_credutl_string_credentials_t(xdrs, &auth->strcreds);
}

bool_t xdr_credutl_auth_corvandel_p_t(XDR* xdrs, credutl_auth_corvandel_t** authp) {
    if (xdrs->x_op == XDR_FREE) {
        release_auth(*authp);
        *authp = nullptr;
        return TRUE;
    }
    // A flag word tells whether a record follows. Encoding takes it from the pointer; decoding
    // overwrites it with what was read.
    bool_t present = *authp != nullptr ? TRUE : FALSE;
    if (!xdr_bool(xdrs, &present)) return FALSE;
    if (!present) {
        if (xdrs->x_op == XDR_DECODE) *authp = nullptr;
        return TRUE;
    }
    // A record supplied by the caller is filled in place, and a null pointer gets a new one. If
    // the decode below fails, *authp still holds the record, so the free pass can release it.
    if (xdrs->x_op == XDR_DECODE && *authp == nullptr) {
        *authp = new_auth();
        if (*authp == nullptr) return FALSE;
    }
    return xdr_credutl_auth_corvandel_t(xdrs, *authp);
}

bool_t xdr_credutl_client_t(XDR* xdrs, credutl_client_t* client) {
    if (xdrs->x_op == XDR_FREE) {
        // auth is untyped, and the family tells what it points to. Other families are not released
        // here, just forgotten.
        if (client->family == CREDUTL_AUTH_FAMILY_CORVANDEL)
            release_auth(static_cast<credutl_auth_corvandel_t*>(client->auth));
        client->auth = nullptr;
        return TRUE;
    }
    if (xdrs->x_op == XDR_DECODE) {
        // Reset before anything is read, so a failure on the family word leaves the free pass
        // nothing stale to release.
        client->family = CREDUTL_AUTH_FAMILY_NONE;
        client->auth = nullptr;
        client->xprt = nullptr;
    }
    // Read into a local so that the client gets its family together with its record, never the
    // family of a refused message.
    std::int32_t family = client->family;
    if (!xdr_int(xdrs, &family) || family != CREDUTL_AUTH_FAMILY_CORVANDEL) return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        credutl_auth_corvandel_t* auth = new_auth();
        if (auth == nullptr) return FALSE;
        // Attached before the record is decoded, so that the free pass reaches whatever a failed
        // decode left in it.
        client->family = family;
        client->auth = auth;
    }
    if (client->auth == nullptr) return FALSE;
    return xdr_credutl_auth_corvandel_t(xdrs, static_cast<credutl_auth_corvandel_t*>(client->auth));
}

// ---- Addresses, texts, flags -----------------------------------------------------

bool_t xdr_sockaddr_in(XDR* xdrs, struct sockaddr_in* addr) {
    if (xdrs->x_op == XDR_DECODE) {
        std::memset(addr, 0, sizeof *addr);
        addr->sin_family = AF_INET;
    }
    // XDR does its own byte ordering, so it must be given host-order numbers. Port 80 is passed as
    // 80; passing the raw field would swap it twice on a little-endian host.
    u_int a = ntohl(addr->sin_addr.s_addr);
    u_short port = ntohs(addr->sin_port);
    if (!xdr_u_int(xdrs, &a) || !xdr_u_short(xdrs, &port)) return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        addr->sin_addr.s_addr = htonl(a);
        addr->sin_port = htons(port);
    }
    return TRUE;
}

bool_t xdr_sockaddr_in6(XDR* xdrs, struct sockaddr_in6* addr) {
    if (xdrs->x_op == XDR_DECODE) {
        std::memset(addr, 0, sizeof *addr);
        addr->sin6_family = AF_INET6;
    }
    // xdr_u_char uses a four-byte unit for each octet, so the sixteen octets take 64 bytes on the
    // wire. Flow label and scope are not carried and are zero after a decode.
    for (u_char& octet : addr->sin6_addr.s6_addr)
        if (!xdr_u_char(xdrs, &octet)) return FALSE;
    u_short port = ntohs(addr->sin6_port);
    if (!xdr_u_short(xdrs, &port)) return FALSE;
    if (xdrs->x_op == XDR_DECODE) addr->sin6_port = htons(port);
    return TRUE;
}

bool_t xdr_ks_sockaddr_storage_t(XDR* xdrs, struct sockaddr_storage* addr) {
    // Native family numbers differ between systems, so a library number is sent. On decode the
    // routine chosen below sets the native family itself.
    int family = sysutl_sa_family_to_ks_addrfamily(addr->ss_family);
    if (!xdr_int(xdrs, &family)) return FALSE;
    if (family == KS_ADDRFAMILY_IPV4)
        return xdr_sockaddr_in(xdrs, reinterpret_cast<struct sockaddr_in*>(addr));
    if (family == KS_ADDRFAMILY_IPV6)
        return xdr_sockaddr_in6(xdrs, reinterpret_cast<struct sockaddr_in6*>(addr));
    return FALSE;
}

// Keeps null apart from "": a flag word comes first and the string follows just when the flag is
// set. xdr_text alone would turn null into "".
bool_t xdr_string_pointer(XDR* xdrs, char** sp, u_int maxlen) {
    if (xdrs->x_op == XDR_FREE) {
        stg_free(*sp);
        *sp = nullptr;
        return TRUE;
    }
    bool_t present = *sp != nullptr ? TRUE : FALSE;
    if (!xdr_bool(xdrs, &present)) return FALSE;
    if (!present) {
        if (xdrs->x_op == XDR_DECODE) *sp = nullptr;
        return TRUE;
    }
    // xdr_text takes an int limit, so one that does not fit, such as 0xFFFFFFFF, becomes -1,
    // meaning no bound.
    const int bound = maxlen > 0x7FFFFFFFu ? -1 : static_cast<int>(maxlen);
    // Forces xdr_text to allocate instead of writing into whatever *sp pointed to.
    if (xdrs->x_op == XDR_DECODE) *sp = nullptr;
    return xdr_text(xdrs, sp, bound);
}

bool_t xdr_strutl_flag_item_t(XDR* xdrs, strutl_flag_item_t* item) {
    if (!known_op(xdrs)) return TRUE;
    char* name = const_cast<char*>(item->name);
    const bool_t ok = xdr_text(xdrs, &name, -1) && xdr_u_int(xdrs, &item->bits);
    item->name = name;
    return ok;
}

// The EZ form can carry a null, so a null path arrives as null and not as "".
bool_t xdr_ks_canon_pname_p_t(XDR* xdrs, ks_canon_pname_p_t* path) {
    return xdr_ez_string8(xdrs, path, EZ_XDR_NO_MAX);
}

bool_t xdr_ks_canon_pname_c_p_t(XDR* xdrs, ks_canon_pname_c_p_t* path) {
    char* p = const_cast<char*>(*path);
    const bool_t ok = xdr_ez_string8(xdrs, &p, EZ_XDR_NO_MAX);
    *path = p;
    return ok;
}

bool_t xdr_ks_canon_pname_t(XDR* xdrs, ks_canon_pname_t path) {
    // The name sits in the caller's buffer, so there is nothing to release.
    if (xdrs->x_op == XDR_FREE) return TRUE;
    if (path == nullptr) return FALSE;
    char* p = path;
    // The caller's buffer has a fixed size: a longer name must not run past it.
    if (!xdr_ez_string8(xdrs, &p, KS_CANON_PNAME_BUF - 1)) return FALSE;
    // The null marker leaves p null and puts no name in the buffer, so it counts as a failure.
    return p != nullptr ? TRUE : FALSE;
}

// ---- Cursor handles ----------------------------------------------------------------

void xdr_ks_generic_cursor_set_connection(const void* connection) {
    // Must be set on the thread before it handles a request with cursors. The pointer serves as a
    // tag that is compared and not followed.
    cursor_connection = connection;
}
const void* xdr_ks_generic_cursor_connection() {
    return cursor_connection;
}

// Translates between a server-side cursor pointer and the number the peer sees. Decoding a request
// turns the number into *cursor and keeps it in *handle_slot; encoding the reply uses that slot to
// update, drop or create the entry. A first request sends 0, the reply gives 1, later requests
// send 1, and a reply with a null cursor frees entry 1 and sends 0. The stream is read and written
// outside the mutex.
bool_t xdr_ks_generic_cursor_t(XDR* xdrs, void** cursor, std::uint32_t* handle_slot,
                               ks_generic_cursor_table** table, std::uint32_t* count,
                               zephthread_mutex* mutex) {
    zephthread_mutex_lock(mutex);
    const bool have_table = ensure_table(table, count);
    zephthread_mutex_unlock(mutex);

    switch (xdrs->x_op) {
    case XDR_DECODE: {
        u_int h = 0;
        if (!xdr_u_int(xdrs, &h)) {
            *handle_slot = 0;
            return FALSE;
        }
        // 0 stands for a cursor not yet opened, which is valid and needs no lookup.
        if (h == 0) {
            *handle_slot = 0;
            *cursor = nullptr;
            return TRUE;
        }
        void* found = nullptr;
        zephthread_mutex_lock(mutex);
        // The range test must come first, since h is whatever the peer sent. The entry must also
        // be in use and belong to this thread's connection.
        if (have_table && h < *count && (*table)->entries[h].cursor != nullptr &&
            (*table)->entries[h].connection == cursor_connection)
            found = (*table)->entries[h].cursor;
        zephthread_mutex_unlock(mutex);
        if (found == nullptr) {
            // A handle that is not this connection's must not reach the
            // reply, where it would replace or free someone else's entry.
            *handle_slot = 0;
            return FALSE;
        }
        *handle_slot = h;
        *cursor = found;
        return TRUE;
    }
    case XDR_ENCODE: {
        zephthread_mutex_lock(mutex);
        if (*handle_slot != 0) {
            const std::uint32_t h = *handle_slot;
            // The called code may have replaced or closed the cursor, so the entry is checked
            // again and then takes the current pointer.
            if (have_table && h < *count && (*table)->entries[h].connection == cursor_connection) {
                (*table)->entries[h].cursor = *cursor;
                // A closed cursor frees its entry. Both fields are cleared, so new_entry can hand
                // out the number again.
                if (*cursor == nullptr) {
                    (*table)->entries[h].connection = nullptr;
                    *handle_slot = 0;
                }
            } else {
                *handle_slot = 0;
            }
        }
        // Covers a cursor opened during this call as well as one whose old handle was no longer
        // valid.
        if (*handle_slot == 0 && *cursor != nullptr && have_table)
            *handle_slot = new_entry(*table, count, *cursor);
        zephthread_mutex_unlock(mutex);
        if (*handle_slot == 0 && *cursor != nullptr) return FALSE;  // no room for it
        u_int h = *handle_slot;
        if (!xdr_u_int(xdrs, &h)) return FALSE;
        *handle_slot = 0;
        return TRUE;
    }
    // The cursor stays in the table between calls, so freeing the arguments clears the slot and
    // leaves the entry alone.
    case XDR_FREE: *handle_slot = 0; return TRUE;
    }
    return FALSE;
}

// Drops what a finished connection left open and returns how many entries that was. Entries of
// other connections stay untouched.
std::uint32_t xdr_ks_generic_cursor_forget(ks_generic_cursor_table* table, std::uint32_t count,
                                           zephthread_mutex* mutex, const void* connection,
                                           void (*release)(void* cursor)) {
    if (table == nullptr) return 0;
    std::uint32_t freed = 0;
    zephthread_mutex_lock(mutex);
    for (std::uint32_t h = 1; h < count && h < table->room; ++h) {
        ks_generic_cursor_entry& e = table->entries[h];
        if (e.cursor == nullptr || e.connection != connection) continue;
        // Runs with the mutex held, so release must not call back into the routines here that take
        // the same mutex.
        if (release != nullptr) release(e.cursor);
        e.cursor = nullptr;
        e.connection = nullptr;
        ++freed;
    }
    zephthread_mutex_unlock(mutex);
    return freed;
}
