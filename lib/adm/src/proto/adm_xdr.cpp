// The administration program's requests and replies in the three XDR
// directions; the layouts are those of adm/adm_proto.h.
#include <cstdlib>
#include <cstring>

#include "adm/adm_proto.h"
#include "ks/credutl_xdr.h"
#include "ks/ez_xdr.h"
#include "tbs/xdr_common.h"

namespace {

// Turns administration records into XDR words and back, and releases what decoding allocated, with
// the direction taken from xdrs->x_op. The order of the calls in an && chain is the order on the
// wire, and the first item that fails ends the chain with FALSE. Small adaptors, x_opt and x_list
// handle single values, optional items and counted lists; the _over functions built from them
// carry requests and the _back functions replies. Requests other than the contact call open with
// the shared head, and replies open with the status. Under XDR_FREE the plain numbers pass through
// untouched, so the same chain reaches the strings and arrays that need freeing.
bool_t x_i32(XDR* xdrs, std::int32_t* v) {
    return xdr_int(xdrs, v);
}
bool_t x_u32(XDR* xdrs, std::uint32_t* v) {
    return xdr_u_int(xdrs, v);
}
// Sets no length limit of its own. The one string that has a limit, in the view storage creation
// reply, calls xdr_ez_string8 directly instead.
bool_t x_str(XDR* xdrs, char** s) {
    return xdr_ez_string8(xdrs, s, EZ_XDR_NO_MAX);
}
bool_t x_uuid(XDR* xdrs, tbs_uuid_t* u) {
    return xdr_tbs_uuid_t(xdrs, u);
}

// An optional item held in place: the bool, then the item when present.
template <class T, class F>
bool_t x_opt(XDR* xdrs, adm_opt<T>* o, F item) {
    // When freeing, xdr_bool leaves the flag as it stands, so the flag in memory decides whether
    // the item is visited. It must still hold what decoding or the caller put there.
    if (!xdr_bool(xdrs, &o->present)) return FALSE;
    if (!o->present) {
        // Nothing follows an absent item on the wire, so the value is zeroed here; otherwise the
        // caller, or a later pass, would find whatever the memory held before.
        if (xdrs->x_op == XDR_DECODE) std::memset(static_cast<void*>(&o->value), 0, sizeof o->value);
        return TRUE;
    }
    return item(xdrs, &o->value);
}

// Adapts a typed routine to the untyped element callback that the array and pointer routines take.
// F is a template argument, so the callback's third parameter has nothing to carry and is passed
// as null.
template <class T, bool_t (*F)(XDR*, T*)>
bool_t elem(XDR* xdrs, void* p, void*) {
    return F(xdrs, static_cast<T*>(p));
}

// A counted list: the optional count n, then the optional array, which may
// hold no more than n entries (none when n is absent or negative).  The
// array grows while its entries arrive.
template <class T, bool_t (*F)(XDR*, T*)>
bool_t x_list(XDR* xdrs, adm_list<T>* l) {
    if (!x_opt(xdrs, &l->n, x_i32)) return FALSE;
    if (!xdr_bool(xdrs, &l->present)) return FALSE;
    if (!l->present) {
        // An absent array leaves nothing to encode or free; only decoding has to put the fields
        // into the empty state.
        if (xdrs->x_op == XDR_DECODE) {
            l->count = 0;
            l->items = nullptr;
        }
        return TRUE;
    }
    // The sign is tested before the cast because -1 would otherwise become a bound of 4294967295.
    // With n = 20 the array may hold up to 20 entries; with n absent, 0 or -1 only an empty one
    // fits.
    const std::uint32_t bound =
        l->n.present && l->n.value > 0 ? static_cast<std::uint32_t>(l->n.value) : 0;
    // The record's old pointer means nothing when decoding, so the array routine starts from null.
    // Encoding and freeing need the real pointer and keep it.
    if (xdrs->x_op == XDR_DECODE) l->items = nullptr;
    void* items = l->items;
    const bool_t ok = xdr_ez_array(xdrs, &items, &l->count, bound, sizeof(T), elem<T, F>, nullptr);
    // Stored back before the result is looked at, so the record holds whatever pointer the array
    // routine left, after a failure as well.
    l->items = static_cast<T*>(items);
    return ok;
}

// Gives x_list an element routine with the exact signature its template parameter demands.
bool_t x_time_elem(XDR* xdrs, adm_time32_t* t) {
    return xdr_int(xdrs, t);
}

bool_t x_sid_creds(XDR* xdrs, credutl_sid_credentials_t* c) {
    return xdr_credutl_sid_credentials_t(xdrs, c);
}

// Counterpart of x_opt for credentials held behind a pointer rather than in place. The pointer
// travels through a void* copy and is written back whatever the outcome, so the record follows any
// change xdr_ez_pointer makes to it.
bool_t x_opt_sid_creds(XDR* xdrs, credutl_sid_credentials_t** c) {
    void* p = *c;
    const bool_t ok = xdr_ez_pointer(xdrs, &p, sizeof(credutl_sid_credentials_t),
                                     elem<credutl_sid_credentials_t, x_sid_creds>, nullptr);
    *c = static_cast<credutl_sid_credentials_t*>(p);
    return ok;
}

bool_t x_string_creds(XDR* xdrs, credutl_string_credentials_t* c) {
    return xdr_credutl_string_credentials_t(xdrs, c);
}

}  // namespace

// Shared opening of nearly all requests. The flag test applies to decoding alone: flags of 0x100
// are accepted there and 0x101 refused, while encoding sends the caller's flags as they are.
bool_t xdr_adm_req_head_t(XDR* xdrs, adm_req_head_t* head) {
    if (!xdr_int(xdrs, &head->flags)) return FALSE;
    // The low byte of the flags is reserved: a request that sets it is not
    // one this program knows.
    if (xdrs->x_op == XDR_DECODE && (head->flags & 0xff) != 0) return FALSE;
    return xdr_bool(xdrs, &head->handle);
}

bool_t xdr_adm_log_entry_t(XDR* xdrs, adm_log_entry_t* e) {
    return x_i32(xdrs, &e->pid) && x_i32(xdrs, &e->time) && x_str(xdrs, &e->text1) &&
           x_i32(xdrs, &e->number) && x_str(xdrs, &e->text2);
}

bool_t xdr_adm_log_t(XDR* xdrs, adm_log_t* l) {
    return x_str(xdrs, &l->name) && x_str(xdrs, &l->path) && x_i32(xdrs, &l->type);
}

bool_t xdr_adm_rinfo_remote_h_t(XDR* xdrs, adm_rinfo_remote_h_t* h) {
    return x_i32(xdrs, &h->index) && x_i32(xdrs, &h->stamp);
}

bool_t xdr_adm_rinfo_record_t(XDR* xdrs, adm_rinfo_record_t* r) {
    return x_str(xdrs, &r->key) && x_str(xdrs, &r->value);
}

bool_t xdr_view_access_info_t(XDR* xdrs, view_access_info_t* i) {
    return x_i32(xdrs, &i->mode) && x_i32(xdrs, &i->kind) && x_u32(xdrs, &i->flags) &&
           x_i32(xdrs, &i->time) && x_str(xdrs, &i->user) && x_str(xdrs, &i->group) &&
           x_str(xdrs, &i->text);
}

// Two numbers are involved: count travels first and serves as the upper bound, while len is the
// number of entries the array really holds. With count = 8 and len = 3, three entries are sent;
// len may not exceed count.
bool_t xdr_view_access_info_vec_t(XDR* xdrs, view_access_info_vec_t* v) {
    if (!x_u32(xdrs, &v->count)) return FALSE;
    if (xdrs->x_op == XDR_DECODE) v->infos = nullptr;
    void* infos = v->infos;
    const bool_t ok = xdr_ez_array(xdrs, &infos, &v->len, v->count, sizeof(view_access_info_t),
                                   elem<view_access_info_t, xdr_view_access_info_t>, nullptr);
    v->infos = static_cast<view_access_info_t*>(infos);
    return ok;
}

bool_t xdr_adm_prop_tesk_settings_t(XDR* xdrs, adm_prop_tesk_settings_t* s) {
    // The number of words is not sent, so the array's size in the type is itself part of the wire
    // layout, and both ends must agree on it.
    for (std::uint32_t& w : s->words)
        if (!x_u32(xdrs, &w)) return FALSE;
    return TRUE;
}

// Carries a counted run of characters, refusing a count above bound when encoding as well as
// decoding. XDR gives each character a word of its own, so 100 characters take 404 bytes with the
// count. A decoded text is a heap block with a terminator that is neither counted nor sent.
bool_t xdr_adm_chars(XDR* xdrs, adm_chars_t* c, std::uint32_t bound) {
    // Handled before the count and bound are looked at, so a text is released whatever limit the
    // caller passes. Clearing the pointer makes a second pass harmless.
    if (xdrs->x_op == XDR_FREE) {
        std::free(c->text);
        c->text = nullptr;
        return TRUE;
    }
    if (!x_u32(xdrs, &c->count)) return FALSE;
    if (c->count > bound) return FALSE;
    if (xdrs->x_op == XDR_ENCODE) {
        // The text may be the caller's constant: each character goes
        // through a copy, since the char routine writes back.
        for (std::uint32_t i = 0; i < c->count; ++i) {
            char ch = c->text[i];
            if (!xdr_char(xdrs, &ch)) return FALSE;
        }
        return TRUE;
    }
    // Decoding: the block grows while the characters arrive, so a count the
    // peer merely claims costs nothing.
    c->text = nullptr;
    // The room counts allocated bytes. The new block stays in a local until it is complete, so
    // c->text remains null if decoding fails part way.
    std::uint32_t room = 0;
    char* text = nullptr;
    for (std::uint32_t i = 0; i < c->count; ++i) {
        // Asks for room one byte ahead of the character being stored, which keeps a place for the
        // terminator after the last one.
        if (i + 1 >= room) {
            // Starts at 64 bytes, doubles, and finishes at exactly count + 1. For a count of 200
            // the sizes are 64, 128 and, since 128 is more than half of 200, 201; for a count of
            // 10 the first 64 bytes suffice.
            const std::uint32_t want = room == 0 ? 64 : (room > c->count / 2 ? c->count + 1 : room * 2);
            char* grown = static_cast<char*>(std::realloc(text, want));
            // A failed realloc leaves the old block allocated, so it has to be freed here.
            if (grown == nullptr) {
                std::free(text);
                return FALSE;
            }
            text = grown;
            room = want;
        }
        char ch = 0;
        if (!xdr_char(xdrs, &ch)) {
            std::free(text);
            return FALSE;
        }
        text[i] = ch;
    }
    // With a count of 0 the loop never ran and there is no block yet. One byte is allocated so
    // that the caller gets an empty string rather than null.
    if (text == nullptr) text = static_cast<char*>(std::malloc(1));
    if (text == nullptr) return FALSE;
    text[c->count] = '\0';
    c->text = text;
    return TRUE;
}

// ---- Requests and replies ----------------------------------------------------------------

bool_t xdr_admin_contact_call_V1_over(XDR* xdrs, adm_contact_req_t* r) {
    // Repeats the flag test of xdr_adm_req_head_t instead of calling it, because this request has
    // no handle word after its flags.
    if (!xdr_int(xdrs, &r->flags)) return FALSE;
    if (xdrs->x_op == XDR_DECODE && (r->flags & 0xff) != 0) return FALSE;
    return x_u32(xdrs, &r->value);
}
bool_t xdr_admin_contact_call_V1_back(XDR* xdrs, adm_contact_reply_t* r) {
    return x_i32(xdrs, &r->status) && x_opt(xdrs, &r->value, x_u32);
}

bool_t xdr_adm_log_open_session_if_V1_over(XDR* xdrs, adm_log_open_session_req_t* r) {
    return xdr_adm_req_head_t(xdrs, &r->head) && x_str(xdrs, &r->log);
}
// Type and session each have their own presence flag, so a reply with neither is just the status
// and two false flags, 12 bytes.
bool_t xdr_adm_log_open_session_if_V1_back(XDR* xdrs, adm_log_open_session_reply_t* r) {
    return x_i32(xdrs, &r->status) && x_opt(xdrs, &r->type, x_i32) &&
           x_opt(xdrs, &r->session, x_i32);
}

bool_t xdr_adm_log_close_session_if_V1_over(XDR* xdrs, adm_long_req_t* r) {
    return xdr_adm_req_head_t(xdrs, &r->head) && x_i32(xdrs, &r->value);
}
bool_t xdr_adm_log_close_session_if_V1_back(XDR* xdrs, adm_status_reply_t* r) {
    return x_i32(xdrs, &r->status);
}

bool_t xdr_adm_log_get_if_V1_over(XDR* xdrs, adm_log_get_req_t* r) {
    return xdr_adm_req_head_t(xdrs, &r->head) && x_i32(xdrs, &r->session) &&
           x_i32(xdrs, &r->count) && x_i32(xdrs, &r->direction);
}
// The status precedes the list, whose count and array are optional separately; a reply without
// entries can leave out both.
bool_t xdr_adm_log_get_if_V1_back(XDR* xdrs, adm_log_get_reply_t* r) {
    return x_i32(xdrs, &r->status) &&
           x_list<adm_log_entry_t, xdr_adm_log_entry_t>(xdrs, &r->entries);
}

bool_t xdr_adm_log_list_if_V1_over(XDR* xdrs, adm_head_req_t* r) {
    return xdr_adm_req_head_t(xdrs, &r->head);
}
bool_t xdr_adm_log_list_if_V1_back(XDR* xdrs, adm_log_list_reply_t* r) {
    return x_i32(xdrs, &r->status) && x_list<adm_log_t, xdr_adm_log_t>(xdrs, &r->logs);
}

bool_t xdr_adm_log_position_if_V1_over(XDR* xdrs, adm_log_position_req_t* r) {
    return xdr_adm_req_head_t(xdrs, &r->head) && x_i32(xdrs, &r->session) &&
           x_i32(xdrs, &r->location) && x_i32(xdrs, &r->time);
}
bool_t xdr_adm_log_position_if_V1_back(XDR* xdrs, adm_status_reply_t* r) {
    return x_i32(xdrs, &r->status);
}

bool_t xdr_adm_rgy_prep_backup_V1_over(XDR* xdrs, adm_two_strings_req_t* r) {
    return xdr_adm_req_head_t(xdrs, &r->head) && x_str(xdrs, &r->text1) &&
           x_str(xdrs, &r->text2);
}
bool_t xdr_adm_rgy_prep_backup_V1_back(XDR* xdrs, adm_status_reply_t* r) {
    return x_i32(xdrs, &r->status);
}

bool_t xdr_adm_rgy_undo_prep_V1_over(XDR* xdrs, adm_u_long_req_t* r) {
    return xdr_adm_req_head_t(xdrs, &r->head) && x_u32(xdrs, &r->value);
}
bool_t xdr_adm_rgy_undo_prep_V1_back(XDR* xdrs, adm_status_reply_t* r) {
    return x_i32(xdrs, &r->status);
}

bool_t xdr_adm_view_get_info_V1_over(XDR* xdrs, adm_view_get_info_req_t* r) {
    return xdr_adm_req_head_t(xdrs, &r->head) && x_str(xdrs, &r->host) && x_str(xdrs, &r->path);
}
// Each of the six items after the status has its own presence flag and keeps its place when
// absent. A reply with none of them is seven words, 28 bytes.
bool_t xdr_adm_view_get_info_V1_back(XDR* xdrs, adm_view_get_info_reply_t* r) {
    return x_i32(xdrs, &r->status) && x_opt(xdrs, &r->uuid, x_uuid) &&
           x_opt(xdrs, &r->creds, x_string_creds) && x_opt(xdrs, &r->mode, x_u32) &&
           x_opt(xdrs, &r->access, xdr_view_access_info_vec_t) &&
           x_opt(xdrs, &r->text_mode, x_i32) && x_opt(xdrs, &r->flags, x_u32);
}

bool_t xdr_adm_view_vrfy_stg_path_V1_over(XDR* xdrs, adm_view_vrfy_stg_path_req_t* r) {
    return xdr_adm_req_head_t(xdrs, &r->head) && x_str(xdrs, &r->host) &&
           x_str(xdrs, &r->path) && x_opt(xdrs, &r->uuid, x_uuid);
}
bool_t xdr_adm_view_vrfy_stg_path_V1_back(XDR* xdrs, adm_view_vrfy_stg_path_reply_t* r) {
    return x_i32(xdrs, &r->status) && x_opt(xdrs, &r->verdict, x_i32) &&
           x_opt(xdrs, &r->uuid, x_uuid);
}

// Differs from the view form in carrying two optional identifiers, with oid ahead of uuid in the
// request and the reply alike.
bool_t xdr_adm_qib_ob_vrfy_stg_path_V1_over(XDR* xdrs, adm_qib_ob_vrfy_stg_path_req_t* r) {
    return xdr_adm_req_head_t(xdrs, &r->head) && x_str(xdrs, &r->host) &&
           x_str(xdrs, &r->path) && x_opt(xdrs, &r->oid, x_uuid) && x_opt(xdrs, &r->uuid, x_uuid);
}
bool_t xdr_adm_qib_ob_vrfy_stg_path_V1_back(XDR* xdrs, adm_qib_ob_vrfy_stg_path_reply_t* r) {
    return x_i32(xdrs, &r->status) && x_opt(xdrs, &r->verdict, x_i32) &&
           x_opt(xdrs, &r->oid, x_uuid) && x_opt(xdrs, &r->uuid, x_uuid);
}

// Shares the layout of the backup preparation request, a head and two strings, so a change to that
// function changes this request too.
bool_t xdr_adm_vrfy_hostname_r_V1_over(XDR* xdrs, adm_two_strings_req_t* r) {
    return xdr_adm_rgy_prep_backup_V1_over(xdrs, r);
}
bool_t xdr_adm_vrfy_hostname_r_V1_back(XDR* xdrs, adm_vrfy_hostname_r_reply_t* r) {
    return x_i32(xdrs, &r->status) && x_opt(xdrs, &r->verdict, x_i32);
}

// Both identifiers are sent unconditionally here, without the presence flag that the storage path
// requests put before theirs.
bool_t xdr_adm_rinfo_list_V1_over(XDR* xdrs, adm_rinfo_list_req_t* r) {
    return xdr_adm_req_head_t(xdrs, &r->head) && x_str(xdrs, &r->path) &&
           x_uuid(xdrs, &r->kind) && x_uuid(xdrs, &r->view);
}
bool_t xdr_adm_rinfo_list_V1_back(XDR* xdrs, adm_rinfo_list_reply_t* r) {
    return x_i32(xdrs, &r->status) && x_list<adm_time32_t, x_time_elem>(xdrs, &r->times);
}

bool_t xdr_adm_rinfo_open_V1_over(XDR* xdrs, adm_rinfo_open_req_t* r) {
    return xdr_adm_req_head_t(xdrs, &r->head) && x_str(xdrs, &r->path) &&
           x_uuid(xdrs, &r->kind) && x_uuid(xdrs, &r->view) && x_i32(xdrs, &r->time);
}
// The handle is optional in this reply, but the get and close requests send it back in full with
// no flag, so a client needs one that was present.
bool_t xdr_adm_rinfo_open_V1_back(XDR* xdrs, adm_rinfo_open_reply_t* r) {
    return x_i32(xdrs, &r->status) && x_opt(xdrs, &r->handle, xdr_adm_rinfo_remote_h_t);
}

bool_t xdr_adm_rinfo_get_V1_over(XDR* xdrs, adm_rinfo_get_req_t* r) {
    return xdr_adm_req_head_t(xdrs, &r->head) && xdr_adm_rinfo_remote_h_t(xdrs, &r->handle) &&
           x_i32(xdrs, &r->count);
}
bool_t xdr_adm_rinfo_get_V1_back(XDR* xdrs, adm_rinfo_get_reply_t* r) {
    return x_i32(xdrs, &r->status) &&
           x_list<adm_rinfo_record_t, xdr_adm_rinfo_record_t>(xdrs, &r->records);
}

bool_t xdr_adm_rinfo_close_V1_over(XDR* xdrs, adm_rinfo_close_req_t* r) {
    return xdr_adm_req_head_t(xdrs, &r->head) && xdr_adm_rinfo_remote_h_t(xdrs, &r->handle);
}
bool_t xdr_adm_rinfo_close_V1_back(XDR* xdrs, adm_status_reply_t* r) {
    return x_i32(xdrs, &r->status);
}

namespace {

// A client's cap binds only what it decodes.
std::uint32_t capped(const XDR* xdrs, std::uint32_t bound, std::int64_t cap) {
    // The cap is the receiver's own limit and never travels; it has to be set before decoding.
    // With a bound of 1024, a cap of 256 gives 256, a cap of 2000 or -1 gives 1024, and a cap of 0
    // lets only an empty text through.
    return xdrs->x_op == XDR_DECODE && cap >= 0 && cap < bound ? static_cast<std::uint32_t>(cap)
                                                                : bound;
}

bool_t get_two_over(XDR* xdrs, adm_prop_get_two_req_t* r) {
    return xdr_adm_req_head_t(xdrs, &r->head) && x_u32(xdrs, &r->size1) && x_u32(xdrs, &r->size2);
}
// A length may not claim more characters than its text holds.
bool_t get_two_back(XDR* xdrs, adm_prop_get_two_reply_t* r) {
    // The bounds have to be decoded before the texts, since each text is checked against its own
    // bound, lowered by the caller's cap.
    if (!(x_i32(xdrs, &r->status) && x_u32(xdrs, &r->bound1) && x_u32(xdrs, &r->bound2) &&
          x_opt(xdrs, &r->length1, x_u32) && x_opt(xdrs, &r->length2, x_u32) &&
          xdr_adm_chars(xdrs, &r->text1, capped(xdrs, r->bound1, r->cap1)) &&
          xdr_adm_chars(xdrs, &r->text2, capped(xdrs, r->bound2, r->cap2))))
        return FALSE;
    // Both texts are already on the heap at this point, so a refused reply still needs an XDR_FREE
    // pass. A length of 5 with 5 characters passes and a length of 6 does not; an absent length is
    // not checked.
    if (xdrs->x_op == XDR_DECODE && ((r->length1.present && r->length1.value > r->text1.count) ||
                                     (r->length2.present && r->length2.value > r->text2.count)))
        return FALSE;
    return TRUE;
}
bool_t set_two_over(XDR* xdrs, adm_prop_set_two_req_t* r) {
    if (!(xdr_adm_req_head_t(xdrs, &r->head) && x_u32(xdrs, &r->length1) &&
          x_u32(xdrs, &r->length2)))
        return FALSE;
    // Each length sent earlier is the upper bound of its text: a length of 10 admits 10 characters
    // or fewer, and an eleventh fails the request on either side.
    return xdr_adm_chars(xdrs, &r->text1, r->length1) && xdr_adm_chars(xdrs, &r->text2, r->length2);
}
bool_t get_one_over(XDR* xdrs, adm_prop_get_one_req_t* r) {
    return xdr_adm_req_head_t(xdrs, &r->head) && x_u32(xdrs, &r->size);
}
bool_t get_one_back(XDR* xdrs, adm_prop_get_one_reply_t* r) {
    if (!(x_i32(xdrs, &r->status) && x_u32(xdrs, &r->bound) && x_opt(xdrs, &r->length, x_u32) &&
          xdr_adm_chars(xdrs, &r->text, capped(xdrs, r->bound, r->cap))))
        return FALSE;
    // Applies the same length rule as get_two_back, and likewise to decoding only; encoding and
    // freeing succeed once the fields have gone through.
    return xdrs->x_op != XDR_DECODE || !r->length.present || r->length.value <= r->text.count;
}
bool_t status_back(XDR* xdrs, adm_status_reply_t* r) {
    return x_i32(xdrs, &r->status);
}

}  // namespace

// Defines the externally visible pair of functions for one procedure by passing the record on to
// the shared bodies above. Procedures with the same layout thus keep separate names.
#define ADM_SHAPE(proc, req_t, over, reply_t, back)                                                \
    bool_t xdr_##proc##_V1_over(XDR* xdrs, req_t* r) { return over(xdrs, r); }                    \
    bool_t xdr_##proc##_V1_back(XDR* xdrs, reply_t* r) { return back(xdrs, r); }

// Changing a shared body changes the wire layout of each procedure listed with it: the get_two
// pair serves region names and registry hostnames, and the get_one pair serves five getters.
ADM_SHAPE(adm_prop_get_region_names_if, adm_prop_get_two_req_t, get_two_over,
          adm_prop_get_two_reply_t, get_two_back)
ADM_SHAPE(adm_prop_set_region_names_if, adm_prop_set_two_req_t, set_two_over, adm_status_reply_t,
          status_back)
ADM_SHAPE(adm_prop_get_registry_hostnames_if, adm_prop_get_two_req_t, get_two_over,
          adm_prop_get_two_reply_t, get_two_back)
ADM_SHAPE(adm_prop_set_registry_hostnames_if, adm_prop_set_two_req_t, set_two_over,
          adm_status_reply_t, status_back)
ADM_SHAPE(adm_prop_get_executables_directory_if, adm_prop_get_one_req_t, get_one_over,
          adm_prop_get_one_reply_t, get_one_back)
ADM_SHAPE(adm_prop_get_automount_prefix_if, adm_prop_get_one_req_t, get_one_over,
          adm_prop_get_one_reply_t, get_one_back)
ADM_SHAPE(adm_prop_get_alternate_hostnames_if, adm_prop_get_one_req_t, get_one_over,
          adm_prop_get_one_reply_t, get_one_back)
ADM_SHAPE(adm_prop_get_product_versions_if, adm_prop_get_one_req_t, get_one_over,
          adm_prop_get_one_reply_t, get_one_back)
ADM_SHAPE(adm_prop_get_product_components_if, adm_prop_get_one_req_t, get_one_over,
          adm_prop_get_one_reply_t, get_one_back)

#undef ADM_SHAPE

bool_t xdr_adm_prop_check_admin_access_if_V1_over(XDR* xdrs, adm_u_long_req_t* r) {
    return xdr_adm_req_head_t(xdrs, &r->head) && x_u32(xdrs, &r->value);
}
bool_t xdr_adm_prop_check_admin_access_if_V1_back(XDR* xdrs, adm_status_reply_t* r) {
    return status_back(xdrs, r);
}

// The credentials sit between the first text and the second identifier and are the only item here
// held through a pointer; the two identifiers are optional in place.
bool_t xdr_adm_stg_view_create_if_V1_over(XDR* xdrs, adm_stg_view_create_req_t* r) {
    return xdr_adm_req_head_t(xdrs, &r->head) && x_opt(xdrs, &r->uuid1, x_uuid) &&
           x_str(xdrs, &r->text1) && x_opt_sid_creds(xdrs, &r->creds) &&
           x_opt(xdrs, &r->uuid2, x_uuid) && x_str(xdrs, &r->text2) && x_u32(xdrs, &r->mode) &&
           x_str(xdrs, &r->text3) && x_u32(xdrs, &r->size);
}
bool_t xdr_adm_stg_view_create_if_V1_back(XDR* xdrs, adm_stg_view_create_reply_t* r) {
    if (!x_i32(xdrs, &r->status) || !x_u32(xdrs, &r->size)) return FALSE;
    // The text must fit the caller's buffer with its terminator.
    if (xdrs->x_op == XDR_DECODE) r->text = nullptr;
    // Without this exit a cap of 0 would reach the next statement and come out as a limit of -1.
    if (r->cap == 0 && xdrs->x_op == XDR_DECODE) return FALSE;  // no room even for the terminator
    // A cap of 256 allows 255 characters, leaving one byte for the terminator. A negative cap, or
    // one too large for the int limit tested here, counts as no limit, and encoding and freeing
    // ignore the cap altogether.
    const int most = xdrs->x_op != XDR_DECODE || r->cap < 0 || r->cap - 1 > 0x7ffffffe
                         ? EZ_XDR_NO_MAX
                         : static_cast<int>(r->cap - 1);
    return xdr_ez_string8(xdrs, &r->text, most);
}

bool_t xdr_adm_stg_view_delete_if_V1_over(XDR* xdrs, adm_stg_view_delete_req_t* r) {
    return xdr_adm_req_head_t(xdrs, &r->head) && x_opt_sid_creds(xdrs, &r->creds) &&
           x_opt(xdrs, &r->uuid, x_uuid) && x_str(xdrs, &r->path);
}
bool_t xdr_adm_stg_view_delete_if_V1_back(XDR* xdrs, adm_status_reply_t* r) {
    return status_back(xdrs, r);
}

bool_t xdr_adm_prop_get_tesk_settings_if_V1_over(XDR* xdrs, adm_head_req_t* r) {
    return xdr_adm_req_head_t(xdrs, &r->head);
}
// The word and the settings are optional separately in this reply, whereas the matching set
// request always sends the word and makes only the settings optional.
bool_t xdr_adm_prop_get_tesk_settings_if_V1_back(XDR* xdrs,
                                                 adm_prop_get_tesk_settings_reply_t* r) {
    return x_i32(xdrs, &r->status) && x_opt(xdrs, &r->word, x_u32) &&
           x_opt(xdrs, &r->settings, xdr_adm_prop_tesk_settings_t);
}

bool_t xdr_adm_prop_set_tesk_settings_if_V1_over(XDR* xdrs,
                                                 adm_prop_set_tesk_settings_req_t* r) {
    return xdr_adm_req_head_t(xdrs, &r->head) && x_u32(xdrs, &r->word) &&
           x_opt(xdrs, &r->settings, xdr_adm_prop_tesk_settings_t);
}
bool_t xdr_adm_prop_set_tesk_settings_if_V1_back(XDR* xdrs, adm_status_reply_t* r) {
    return status_back(xdrs, r);
}

// Another user of the head and two strings layout, tied to the backup preparation request in the
// same way as the hostname check.
bool_t xdr_adm_stg_hostname_create_if_V1_over(XDR* xdrs, adm_two_strings_req_t* r) {
    return xdr_adm_rgy_prep_backup_V1_over(xdrs, r);
}
bool_t xdr_adm_stg_hostname_create_if_V1_back(XDR* xdrs, adm_status_reply_t* r) {
    return status_back(xdrs, r);
}
