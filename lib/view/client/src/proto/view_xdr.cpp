// The view server program's headers and records in the three XDR
// directions; the layouts are those of view/view_proto.h.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ks/credutl_xdr.h"
#include "ks/ez_xdr.h"
#include "tbs/xdr_common.h"
#include "view/view_proto.h"

#include "view_xdr_parts.h"

using namespace view_xdr;

// ---- Headers ----------------------------------------------------------------------------

bool_t xdr_view_bhandle_t(XDR* x, view_bhandle_t* b) {
    // The two words go in index order, and encoder and decoder share this one line, so the handle
    // comes back in the same order at the other end.
    return u32(x, &b->words[0]) && u32(x, &b->words[1]);
}

// The operands of the && chain are the wire order: moving one changes the layout for both ends,
// since the same chain encodes, decodes and frees. The chain stops at the first item that fails,
// so after FALSE a decoded record may be filled only up to that point. The request functions below
// call this first, then carry their own fields.
bool_t xdr_view_hdr_req_t(XDR* x, view_hdr_req_t* h) {
    return xdr_time_t(x, &h->time) && xdr_xid_t(x, &h->xid) && uuid(x, &h->view) &&
           xdr_view_bhandle_t(x, &h->bhandle);
}

// The status has to be decoded before the rest of a reply, because the reply functions below hand
// this header to body() to decide whether a payload follows.
bool_t xdr_view_hdr_reply_t(XDR* x, view_hdr_reply_t* h) {
    return xdr_xid_t(x, &h->xid) && i32(x, &h->status);
}

bool_t xdr_view_null_req_t(XDR* x, view_null_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr);
}
bool_t xdr_view_null_reply_t(XDR* x, view_null_reply_t* r) {
    return xdr_view_hdr_reply_t(x, &r->hdr);
}

// The level sits directly behind the header in the request, and again in the reply, where it
// precedes the view.
bool_t xdr_view_contact_req_t(XDR* x, view_contact_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && u32(x, &r->level);
}
// The level and the view come whatever the status.
bool_t xdr_view_contact_reply_t(XDR* x, view_contact_reply_t* r) {
    return xdr_view_hdr_reply_t(x, &r->hdr) && u32(x, &r->level) && uuid(x, &r->view);
}

// ---- Common records -----------------------------------------------------------------------

bool_t xdr_view_fhandle_t(XDR* x, view_fhandle_t* f) {
    if (!uuid(x, &f->uuid)) return FALSE;
    for (std::uint32_t& w : f->words)
        if (!u32(x, &w)) return FALSE;
    return TRUE;
}

// The shorter form of xdr_view_vstat_t: the same five leading items in the same order, without
// oid2 and time2. Encoding drops those two silently, so a record sent this way and read back has
// them cleared, whatever the sender held.
bool_t xdr_view_vstat_v8_t(XDR* x, view_vstat_t* v) {
    if (!(fstat(x, &v->fstat) && i32(x, &v->kind) && uuid(x, &v->oid) && uuid(x, &v->uuid) &&
          tv(x, &v->time)))
        return FALSE;
    // Widened at once: what the level-8 form lacks is null.
    if (decoding(x)) {
        v->oid2 = tbs_oid_t{};  // the null oid
        v->time2 = tbs_timeval_t{0, 0};
    }
    return TRUE;
}

bool_t xdr_view_vstat_t(XDR* x, view_vstat_t* v) {
    return fstat(x, &v->fstat) && i32(x, &v->kind) && uuid(x, &v->oid) && uuid(x, &v->uuid) &&
           tv(x, &v->time) && uuid(x, &v->oid2) && tv(x, &v->time2);
}

// The name is passed by value, as a field inside the record, so decoding cannot replace it with
// another pointer. Where a record holds a pointer instead, the code passes its address to
// name_alloc or canon_alloc.
bool_t xdr_view_dir_arg_t(XDR* x, view_dir_arg_t* d) {
    return xdr_view_fhandle_t(x, &d->dir) && xdr_tbs_name_t(x, d->name);
}

bool_t xdr_view_dir_mod_t(XDR* x, view_dir_mod_t* d) {
    return xdr_view_vstat_t(x, &d->vstat) && xdr_bool(x, &d->flag);
}
// Differs from xdr_view_dir_mod_t only in the vstat form. Nothing on the wire tells the two apart
// here, so the caller must pick the one its peer uses.
bool_t xdr_view_dir_mod_v8_t(XDR* x, view_dir_mod_t* d) {
    return xdr_view_vstat_v8_t(x, &d->vstat) && xdr_bool(x, &d->flag);
}

bool_t xdr_view_set_attr_t(XDR* x, view_set_attr_t* a) {
    if (!(u32(x, &a->mask) && u32(x, &a->word2) && u32(x, &a->word3))) return FALSE;
    // Only the identities the mask sets travel; the others go as the
    // don't-care sid.  A decoder keeps what it receives.
    credutl_sid_t owner = a->owner, group = a->group;
    // The substitution is made in the local copies, so encoding never alters the caller's owner
    // and group. With only VIEW_SET_ATTR_OWNER set in the mask, for instance, the real owner goes
    // out and the group goes as CREDUTL_SID_DONTCARE. Both sids are on the wire in either case,
    // which keeps the layout fixed.
    if (x->x_op == XDR_ENCODE) {
        if ((a->mask & VIEW_SET_ATTR_OWNER) == 0) owner = CREDUTL_SID_DONTCARE;
        if ((a->mask & VIEW_SET_ATTR_GROUP) == 0) group = CREDUTL_SID_DONTCARE;
    }
    if (!(sid(x, &owner) && sid(x, &group))) return FALSE;
    if (decoding(x)) {
        a->owner = owner;
        a->group = group;
    }
    // The 64-bit size travels as two 32-bit words, low word first. A size of 0x100000002 goes out
    // as 2 and then 1, and the decoder rebuilds it as 1 << 32 | 2. When decoding, the values taken
    // here from the old size are simply overwritten by the reads. The high half is widened before
    // the shift, since shifting a 32-bit value by 32 is undefined.
    std::uint32_t low = static_cast<std::uint32_t>(a->size);
    std::uint32_t high = static_cast<std::uint32_t>(a->size >> 32);
    if (!(u32(x, &low) && u32(x, &high))) return FALSE;
    if (decoding(x)) a->size = static_cast<std::uint64_t>(high) << 32 | low;
    return tv(x, &a->time1) && tv(x, &a->time2);
}

bool_t xdr_view_ws_wso_info_t(XDR* x, view_ws_wso_info_t* i) {
    return fstat(x, &i->fstat) && u32(x, &i->cksum) && u32(x, &i->flags);
}

// The pointer goes through a void* local because a view_ws_wso_info_t** does not convert to the
// void** that xdr_ez_pointer takes. It is written back whether or not the call succeeded, so
// whatever the call left in the local, a new record or null, reaches the caller.
bool_t xdr_view_ws_wso_info_p_t(XDR* x, view_ws_wso_info_t** p) {
    void* v = *p;
    const bool_t ok = xdr_ez_pointer(x, &v, sizeof(view_ws_wso_info_t),
                                     elem<view_ws_wso_info_t, xdr_view_ws_wso_info_t>, nullptr);
    *p = static_cast<view_ws_wso_info_t*>(v);
    return ok;
}

// The size chooses who owns the string. Zero means canon_alloc works on the pointer itself; any
// other size means *p already points to a caller's buffer of that many bytes, which is filled in
// place and never freed or replaced here. The size must therefore be the same when freeing as it
// was when decoding.
bool_t xdr_view_canon_pname(XDR* x, char** p, std::uint32_t size) {
    if (size == 0) return canon_alloc(x, p);
    if (x->x_op == XDR_FREE) return TRUE;  // the caller's buffer
    if (!decoding(x)) return xdr_ez_string8(x, p, EZ_XDR_NO_MAX);
    // Decoded into the buffer only when it fits whole; a longer one fails
    // and leaves the buffer as it was.
    char* tmp = nullptr;
    // The limit is one less than the buffer so that the terminator fits: with a size of 16, a
    // string of 15 characters is accepted and one of 16 fails before the buffer is touched.
    if (!xdr_ez_string8(x, &tmp, static_cast<int>(size - 1))) return FALSE;
    // A successful decode may still yield no string. It becomes the empty string, so the caller
    // finds a terminated buffer after every success.
    if (tmp == nullptr) {
        (*p)[0] = '\0';
        return TRUE;
    }
    // The copy takes the terminator along, hence the + 1. The temporary string belongs to this
    // function and is released once copied.
    std::memcpy(*p, tmp, std::strlen(tmp) + 1);
    std::free(tmp);
    return TRUE;
}

namespace {

// The part shared by both forms of the update record. The path is handed over through a local
// pointer, which need not be copied back: with the nonzero VIEW_PATH_SIZE, xdr_view_canon_pname
// writes into the buffer and leaves the pointer alone.
bool_t upd_head(XDR* x, view_ws_wso_upd_info_t* u) {
    char* pname = u->pname;
    return u32(x, &u->flags) && i32(x, &u->action) && fstat(x, &u->fstat) && u32(x, &u->cksum) &&
           i32(x, &u->name_state) && uuid(x, &u->replica) &&
           xdr_view_canon_pname(x, &pname, VIEW_PATH_SIZE) && uuid(x, &u->old_replica) &&
           uuid(x, &u->old_version) && uuid(x, &u->new_replica) && uuid(x, &u->new_version) &&
           xdr_tbs_name_t(x, u->new_name) && i32(x, &u->load_status);
}

}  // namespace

// Carries the head alone. Decoding leaves vstat1, vstat2, uuid and word as they were, so a caller
// that looks at them afterwards must set them beforehand.
bool_t xdr_view_ws_wso_upd_info_compat_t(XDR* x, view_ws_wso_upd_info_t* u) {
    return upd_head(x, u);
}

bool_t xdr_view_ws_wso_upd_info_t(XDR* x, view_ws_wso_upd_info_t* u) {
    return upd_head(x, u) && xdr_view_vstat_t(x, &u->vstat1) && xdr_view_vstat_t(x, &u->vstat2) &&
           uuid(x, &u->uuid) && u32(x, &u->word);
}

// The leading part of xdr_view_ws_unvisited_wso_t, which calls this and then adds the uuid. Used
// alone, it does not touch the uuid when decoding. A field added here changes both forms.
bool_t xdr_view_ws_unvisited_wso_t_compat(XDR* x, view_ws_unvisited_wso_t* u) {
    return canon_alloc(x, &u->dir) && name_alloc(x, &u->name) && uuid(x, &u->replica) &&
           uuid(x, &u->version);
}

bool_t xdr_view_ws_unvisited_wso_t(XDR* x, view_ws_unvisited_wso_t* u) {
    return xdr_view_ws_unvisited_wso_t_compat(x, u) && uuid(x, &u->uuid);
}

bool_t xdr_view_ws_unvisited_wso_p_t(XDR* x, view_ws_unvisited_wso_t** p) {
    void* v = *p;
    const bool_t ok =
        xdr_ez_pointer(x, &v, sizeof(view_ws_unvisited_wso_t),
                       elem<view_ws_unvisited_wso_t, xdr_view_ws_unvisited_wso_t>, nullptr);
    *p = static_cast<view_ws_unvisited_wso_t*>(v);
    return ok;
}

// Same pointer handling as xdr_view_ws_unvisited_wso_p_t, but the element function is the compat
// one. The two must not be mixed between peers: the longer form has a uuid at the end of the
// record that this one would leave unread.
bool_t xdr_view_ws_unvisited_wso_p_t_compat(XDR* x, view_ws_unvisited_wso_t** p) {
    void* v = *p;
    const bool_t ok =
        xdr_ez_pointer(x, &v, sizeof(view_ws_unvisited_wso_t),
                       elem<view_ws_unvisited_wso_t, xdr_view_ws_unvisited_wso_t_compat>, nullptr);
    *p = static_cast<view_ws_unvisited_wso_t*>(v);
    return ok;
}

bool_t xdr_view_frz_load_scope_info_t(XDR* x, view_frz_load_scope_info_t* s) {
    // A name bound in a pathname-wide field.
    return uuid(x, &s->uuid1) && xdr_tbs_name_t(x, s->name) && u32(x, &s->word1) &&
           u32(x, &s->word2) && uuid(x, &s->uuid2);
}

// Both names are passed by address, so decoding can set the pointers in the record, unlike the
// in-place name of the load scope record above.
bool_t xdr_view_frz_reload_info_t(XDR* x, view_frz_reload_info_t* r) {
    return xdr_time_t(x, &r->time1) && xdr_time_t(x, &r->time2) && name_alloc(x, &r->name1) &&
           name_alloc(x, &r->name2);
}

bool_t xdr_view_dirent_t(XDR* x, view_dirent_t* d) {
    return u32(x, &d->word) && i32(x, &d->offset) && u32(x, &d->short1) && u32(x, &d->short2) &&
           xdr_tbs_name_t(x, d->name);
}

bool_t xdr_view_event_t(XDR* x, view_event_t* e) {
    return u32(x, &e->word) && uuid(x, &e->uuid1) && uuid(x, &e->uuid2) && i32(x, &e->enum1) &&
           i32(x, &e->enum2);
}

bool_t xdr_view_eacl_cursor_t(XDR* x, view_eacl_cursor_t* c) {
    return tv(x, &c->time) && u32(x, &c->word);
}

// ---- Derived objects, configuration records, build sessions ------------------------

bool_t xdr_view_getattr_req_t(XDR* x, view_getattr_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && xdr_view_fhandle_t(x, &r->fh);
}

// The first two uuid arrays share count_a. It travels with uuids_a1, and the false on the second
// call says that no count precedes uuids_a2. The order matters: a decoder knows the length of
// uuids_a2 only once uuids_a1 has been read. With count_a of 3, the wire holds one count, three
// uuids and three more, then count_b with its own array.
bool_t xdr_view_cr_save_req_t(XDR* x, view_cr_save_req_t* r) {
    if (!(xdr_view_hdr_req_t(x, &r->hdr) &&
          ez<tbs_uuid_t, xdr_tbs_uuid_t>(x, &r->uuids_a1, &r->count_a, true) &&
          ez<tbs_uuid_t, xdr_tbs_uuid_t>(x, &r->uuids_a2, &r->count_a, false) &&
          ez<tbs_uuid_t, xdr_tbs_uuid_t>(x, &r->uuids_b, &r->count_b, true)))
        return FALSE;
    void* cr = r->cr;
    const bool_t ok = xdr_ez_reference(x, &cr, sizeof(tbs_cr_compressed_t),
                                       elem<tbs_cr_compressed_t, xdr_tbs_cr_compressed_t>, nullptr);
    // Written back before the result is returned, so the caller sees the pointer even when the
    // call failed.
    r->cr = static_cast<tbs_cr_compressed_t*>(cr);
    return ok;
}

bool_t xdr_view_cr_get_req_t(XDR* x, view_cr_get_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) &&
           ez<tbs_uuid_t, xdr_tbs_uuid_t>(x, &r->uuids, &r->count, true);
}

bool_t xdr_view_cr_rm_qib_ref_req_t(XDR* x, view_cr_rm_qib_ref_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) &&
           ez<tbs_uuid_t, xdr_tbs_uuid_t>(x, &r->uuids, &r->count, true) && uuid(x, &r->replica);
}

// The count is carried by its own u32 and must come first, since the array call is told not to
// carry it again.
bool_t xdr_view_dos_to_unshareable_req_t(XDR* x, view_dos_to_unshareable_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && u32(x, &r->n) &&
           ez<std::uint32_t, xdr_u_int>(x, &r->words, &r->n, false);
}

bool_t xdr_view_get_dos_req_t(XDR* x, view_get_dos_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && u32(x, &r->word1) && i32(x, &r->kind) &&
           uuid(x, &r->uuid) && u32(x, &r->word2);
}

bool_t xdr_view_dos_found_req_t(XDR* x, view_dos_found_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && u32(x, &r->n) &&
           ez<tbs_uuid_t, xdr_tbs_uuid_t>(x, &r->uuids, &r->n, false);
}

bool_t xdr_view_bld_session_flags_req_t(XDR* x, view_bld_session_flags_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && tv(x, &r->time) && u32(x, &r->flags);
}

bool_t xdr_view_bld_session_req_t(XDR* x, view_bld_session_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && tv(x, &r->time);
}

// The session is the last item, so a decoder that cannot read it has nothing further to get out of
// step. If the header's first handle word is 7 and no session follows, the session becomes 7 and
// the request still counts as decoded. A header that fails is still an error.
bool_t xdr_view_bld_session_free_req_t(XDR* x, view_bld_session_free_req_t* r) {
    if (!xdr_view_hdr_req_t(x, &r->hdr)) return FALSE;
    // A request without the word names its session in the header.
    if (!u32(x, &r->session)) r->session = r->hdr.bhandle.words[0];
    return TRUE;
}

bool_t xdr_view_cr_get_reply_t(XDR* x, view_cr_get_reply_t* r) {
    if (!xdr_view_hdr_reply_t(x, &r->hdr)) return FALSE;
    // When body() says no payload follows, the reply is complete with its header and the result is
    // TRUE. The caller must look at the status before using cr, which is then left as it was. The
    // other replies with a payload follow the same pattern.
    if (!body(r->hdr)) return TRUE;
    void* cr = r->cr;
    const bool_t ok = xdr_ez_reference(x, &cr, sizeof(tbs_cr_compressed_t),
                                       elem<tbs_cr_compressed_t, xdr_tbs_cr_compressed_t>, nullptr);
    r->cr = static_cast<tbs_cr_compressed_t*>(cr);
    return ok;
}

bool_t xdr_view_get_dos_reply_t(XDR* x, view_get_dos_reply_t* r) {
    if (!xdr_view_hdr_reply_t(x, &r->hdr)) return FALSE;
    if (!body(r->hdr)) return TRUE;
    if (!u32(x, &r->n)) return FALSE;
    // The cap is set by the caller before decoding. The count has to be tested here, ahead of the
    // arrays, because all three are sized by it: with a cap of 8, a count of 9 fails before any
    // array is read.
    if (decoding(x) && r->n > r->cap) return FALSE;
    return ez<tbs_uuid_t, xdr_tbs_uuid_t>(x, &r->uuids, &r->n, false) &&
           ez<std::uint32_t, xdr_u_int>(x, &r->words1, &r->n, false) &&
           ez<std::uint32_t, xdr_u_int>(x, &r->words2, &r->n, false) && u32(x, &r->word) &&
           i32(x, &r->value);
}

bool_t xdr_view_dos_found_reply_t(XDR* x, view_dos_found_reply_t* r) {
    if (!xdr_view_hdr_reply_t(x, &r->hdr)) return FALSE;
    if (!body(r->hdr)) return TRUE;
    if (!u32(x, &r->n)) return FALSE;
    // One answer for each derived object asked about, no other count.
    if (decoding(x) && r->cap != VIEW_NO_CAP && r->n != r->cap) return FALSE;
    // By now a decoded count equals the cap, unless the cap is VIEW_NO_CAP, which accepts whatever
    // count arrives.
    return ez<std::int32_t, xdr_int>(x, &r->found, &r->n, false);
}

// The || makes the session conditional: without a body the right side is never evaluated, and the
// header alone gives TRUE.
bool_t xdr_view_bld_session_reply_t(XDR* x, view_bld_session_reply_t* r) {
    return xdr_view_hdr_reply_t(x, &r->hdr) && (!body(r->hdr) || u32(x, &r->session));
}

bool_t xdr_view_bld_get_ref_time_reply_t(XDR* x, view_bld_get_ref_time_reply_t* r) {
    return xdr_view_hdr_reply_t(x, &r->hdr) && (!body(r->hdr) || tv(x, &r->time));
}

// ---- Administration and bookkeeping --------------------------------------------------

bool_t xdr_view_int_req_t(XDR* x, view_int_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && i32(x, &r->value);
}
bool_t xdr_view_u_long_req_t(XDR* x, view_u_long_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && u32(x, &r->value);
}
// The property goes through a cast because xdr_enum takes an enum_t*. This holds only while the
// field's type has the size of enum_t.
bool_t xdr_view_getprop_req_t(XDR* x, view_getprop_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && xdr_enum(x, reinterpret_cast<enum_t*>(&r->prop));
}
bool_t xdr_view_setprop_req_t(XDR* x, view_setprop_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && xdr_enum(x, reinterpret_cast<enum_t*>(&r->prop)) &&
           u32(x, &r->value);
}

// The count travels in front of the words, so the record describes itself and can be embedded, as
// in the set-values request and the statistics reply.
bool_t xdr_view_words_t(XDR* x, view_words_t* w) {
    return ez<std::uint32_t, xdr_u_int>(x, &w->words, &w->count, true);
}

bool_t xdr_view_set_values_req_t(XDR* x, view_set_values_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && xdr_view_words_t(x, &r->values);
}

bool_t xdr_view_inventory_req_t(XDR* x, view_inventory_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && u32(x, &r->word) && uuid(x, &r->uuid1) &&
           uuid(x, &r->uuid2) && u32(x, &r->word2) && u32(x, &r->bytes);
}

bool_t xdr_view_inventory_qibs_req_t(XDR* x, view_inventory_qibs_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && u32(x, &r->word1) && u32(x, &r->word2) &&
           u32(x, &r->max);
}

bool_t xdr_view_qib_get_path_req_t(XDR* x, view_qib_get_path_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && uuid(x, &r->qib) && u32(x, &r->host_size) &&
           u32(x, &r->path_size);
}

bool_t xdr_view_uuid_req_t(XDR* x, view_uuid_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && uuid(x, &r->uuid);
}

bool_t xdr_view_qib_recover_object_req_t(XDR* x, view_qib_recover_object_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && uuid(x, &r->uuid1) && uuid(x, &r->uuid2) &&
           xdr_tbs_name_t(x, r->name) && u32(x, &r->word);
}

bool_t xdr_view_qib_create_req_t(XDR* x, view_qib_create_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && uuid(x, &r->uuid) && xdr_tbs_name_t(x, r->name) &&
           xdr_tbs_pname_t(x, r->path);
}

bool_t xdr_view_reparent_qib_req_t(XDR* x, view_reparent_qib_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && uuid(x, &r->uuid1) && uuid(x, &r->uuid2);
}

bool_t xdr_view_events_get_qib_req_t(XDR* x, view_events_get_qib_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && uuid(x, &r->qib) && u32(x, &r->word1) &&
           u32(x, &r->word2);
}

bool_t xdr_view_uuids_t(XDR* x, view_uuids_t* u) {
    return ez<tbs_uuid_t, xdr_tbs_uuid_t>(x, &u->uuids, &u->count, true);
}

bool_t xdr_view_setwork_set_qibs_req_t(XDR* x, view_setwork_set_qibs_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && xdr_view_uuids_t(x, &r->qibs);
}

bool_t xdr_view_eacl_rolemap_req_t(XDR* x, view_eacl_rolemap_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && uuid(x, &r->uuid1) && uuid(x, &r->uuid2) &&
           xdr_view_eacl_cursor_t(x, &r->cursor);
}

bool_t xdr_view_spec_rule_format_req_t(XDR* x, view_spec_rule_format_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && u32(x, &r->word) && i32(x, &r->value1) &&
           i32(x, &r->value2) && u32(x, &r->size);
}

bool_t xdr_view_set_config_spec_req_t(XDR* x, view_set_config_spec_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && xdr_tbs_string_p_t(x, &r->text1) &&
           xdr_tbs_string_p_t(x, &r->text2) && u32(x, &r->word);
}

bool_t xdr_view_create_container_req_t(XDR* x, view_create_container_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && canon_alloc(x, &r->pname) && xdr_bool(x, &r->flag) &&
           sid_creds(x, &r->creds) && u32(x, &r->word1) && u32(x, &r->word2);
}

bool_t xdr_view_remove_container_req_t(XDR* x, view_remove_container_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && canon_alloc(x, &r->pname);
}

// The two names have the same form on the wire, so exchanging them would still decode without
// error and reverse the rename.
bool_t xdr_view_rename_container_req_t(XDR* x, view_rename_container_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && canon_alloc(x, &r->from) && canon_alloc(x, &r->to);
}

bool_t xdr_view_protect_container_req_t(XDR* x, view_protect_container_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && canon_alloc(x, &r->pname) &&
           sid_creds(x, &r->creds) && u32(x, &r->word);
}

// No body() test here or in xdr_view_int_any_reply_t: the value is on the wire whatever the
// status, and skipping it for a failed status would leave it unread.
bool_t xdr_view_u_int_any_reply_t(XDR* x, view_u_int_any_reply_t* r) {
    return xdr_view_hdr_reply_t(x, &r->hdr) && u32(x, &r->value);
}

bool_t xdr_view_int_any_reply_t(XDR* x, view_int_any_reply_t* r) {
    return xdr_view_hdr_reply_t(x, &r->hdr) && i32(x, &r->value);
}

bool_t xdr_view_statistics_reply_t(XDR* x, view_statistics_reply_t* r) {
    return xdr_view_hdr_reply_t(x, &r->hdr) && (!body(r->hdr) || xdr_view_words_t(x, &r->values));
}

bool_t xdr_view_getown_sid_reply_t(XDR* x, view_getown_sid_reply_t* r) {
    return xdr_view_hdr_reply_t(x, &r->hdr) && (!body(r->hdr) || sid_creds(x, &r->creds));
}

namespace {

// The bytes one record takes in the buffer: the name length plus 64, rounded down to a multiple of
// 4. Lengths 3, 4 and 5 give 64, 68 and 68, so 61 to 64 bytes always remain beside the name. The
// multiple of 4 keeps each following record on a 4-byte boundary. Encoder and decoder must both
// step by this value, or the encoder would look for records in the wrong places.
std::uint32_t inventory_room(std::uint32_t name_len) {
    return (name_len + 64u) & ~3u;
}

}  // namespace

bool_t xdr_view_inventory_reply_t(XDR* x, view_inventory_reply_t* r) {
    if (!xdr_view_hdr_reply_t(x, &r->hdr)) return FALSE;
    // Freeing stops after the header, because the records lie in the caller's buffer and nothing
    // was allocated for them.
    if (x->x_op == XDR_FREE || !body(r->hdr)) return TRUE;
    if (x->x_op == XDR_ENCODE) {
        // The buffer's records out again, up to the bytes used.
        std::uint32_t at = 0;
        while (at + VIEW_INVENTORY_RECORD + 4 <= r->used) {
            auto* e = reinterpret_cast<view_inventory_entry_t*>(r->buf + at);
            std::uint32_t len = e->name_len;
            char* name = e->name;
            // A zero length is refused because on the wire it marks the end of the list, and a
            // decoder would take the following fields for the end flag.
            if (len == 0 || len > VIEW_NAME_SIZE - 1 || !u32(x, &len) || !xdr_opaque(x, name, len) || !u32(x, &e->word) ||
                !uuid(x, &e->uuid1) || !uuid(x, &e->uuid2) || !u32(x, &e->state) ||
                !uuid(x, &e->uuid3))
                return FALSE;
            at += inventory_room(len);
        }
        // The terminator: a zero where the next name length would stand, then the end flag.
        std::uint32_t zero = 0;
        return u32(x, &zero) && xdr_bool(x, &r->end);
    }
    // Decoded record by record aside, then into the caller's buffer once
    // the reply is whole: a reply that breaks off leaves the buffer and the
    // framing as they were.  The records grow with the bytes received.
    std::vector<char> got;
    std::uint32_t last = 0;
    bool_t end = FALSE;
    for (;;) {
        std::uint32_t len = 0;
        if (!u32(x, &len)) return FALSE;
        if (len == 0) {
            if (!xdr_bool(x, &end)) return FALSE;
            break;
        }
        if (len > VIEW_NAME_SIZE - 1) return FALSE;
        const std::uint32_t room = inventory_room(len);
        const std::size_t at = got.size();
        // The length is read before the room is checked, so an empty list is recognised even
        // without a buffer. When the next record does not fit, decoding stops with the records
        // gathered so far and still succeeds. The end flag stays false, which tells the caller
        // that the list was not finished, and the rest of the reply is left unread. With 100 bytes
        // and two names of length 4, the first takes 68 and the second would need 136, so one
        // record is kept.
        if (r->buf == nullptr || at + room > r->size) break;  // end stays false
        got.resize(at + room);
        view_inventory_entry_t e{};
        char name[VIEW_NAME_SIZE];
        if (!xdr_opaque(x, name, len)) return FALSE;
        if (!(u32(x, &e.word) && uuid(x, &e.uuid1) && uuid(x, &e.uuid2) && u32(x, &e.state) &&
              uuid(x, &e.uuid3)))
            return FALSE;
        e.name_len = len;
        // Only the fixed part is copied from the entry, up to the offset of its name; the name
        // follows separately with its true length.
        std::memcpy(got.data() + at, &e, offsetof(view_inventory_entry_t, name));
        std::memcpy(got.data() + at + offsetof(view_inventory_entry_t, name), name, len);
        // Records vary in length, so the start of the last one cannot be worked out from the bytes
        // used and is remembered here.
        last = static_cast<std::uint32_t>(at);
    }
    hand_over(got, last, end, r->buf, &r->last_offset, &r->used, &r->end);
    return TRUE;
}

bool_t xdr_view_inventory_qibs_reply_t(XDR* x, view_inventory_qibs_reply_t* r) {
    if (!xdr_view_hdr_reply_t(x, &r->hdr)) return FALSE;
    if (!body(r->hdr)) return TRUE;
    // The count is read inside ez, so it cannot be compared with the cap between count and array
    // as the get_dos reply does; the cap is passed along instead.
    return ez<tbs_uuid_t, xdr_tbs_uuid_t>(x, &r->qibs.uuids, &r->qibs.count, true, r->cap) &&
           u32(x, &r->word) && i32(x, &r->value);
}

bool_t xdr_view_qib_get_path_reply_t(XDR* x, view_qib_get_path_reply_t* r) {
    if (!xdr_view_hdr_reply_t(x, &r->hdr)) return FALSE;
    if (!body(r->hdr)) return TRUE;
    if (x->x_op == XDR_FREE) {
        // A size of zero means xdr_string allocated the string when decoding, so it is released
        // the same way. With any other size the pointer is the caller's buffer and must be left
        // alone.
        if (r->host_size == 0) xdr_string(x, &r->host, VIEW_HOST_SIZE - 1);
        if (r->path_size == 0) xdr_string(x, &r->path, VIEW_PATH_SIZE - 1);
        return TRUE;
    }
    // Into the caller's buffers, each within its own bound and its size.
    const auto one = [x](char** p, std::uint32_t size, std::uint32_t bound) -> bool_t {
        if (size == 0 || !decoding(x)) return xdr_string(x, p, bound);
        char* tmp = nullptr;
        // The smaller of the two limits applies: with a bound of 1023, a size of 64 allows 63
        // characters and a size of 4096 allows 1023. The zero size was dealt with above, so size -
        // 1 cannot wrap.
        const u_int most = size - 1 < bound ? size - 1 : bound;
        if (!xdr_string(x, &tmp, most)) return FALSE;
        std::memcpy(*p, tmp, std::strlen(tmp) + 1);
        std::free(tmp);
        return TRUE;
    };
    // The host is copied out before the path is read, so a reply that fails in the path may
    // already have changed the host buffer.
    return one(&r->host, r->host_size, VIEW_HOST_SIZE - 1) &&
           one(&r->path, r->path_size, VIEW_PATH_SIZE - 1);
}

bool_t xdr_view_events_get_qib_reply_t(XDR* x, view_events_get_qib_reply_t* r) {
    if (!xdr_view_hdr_reply_t(x, &r->hdr)) return FALSE;
    if (!body(r->hdr)) return TRUE;
    return u32(x, &r->word) &&
           ez<view_event_t, xdr_view_event_t>(x, &r->events, &r->count, true, r->cap);
}

bool_t xdr_view_uuids_reply_t(XDR* x, view_uuids_reply_t* r) {
    return xdr_view_hdr_reply_t(x, &r->hdr) && (!body(r->hdr) || xdr_view_uuids_t(x, &r->qibs));
}

bool_t xdr_view_eacl_rolemap_reply_t(XDR* x, view_eacl_rolemap_reply_t* r) {
    if (!xdr_view_hdr_reply_t(x, &r->hdr)) return FALSE;
    if (!body(r->hdr)) return TRUE;
    void* frag = r->frag;
    const bool_t ok =
        xdr_ez_reference(x, &frag, sizeof(tbs_sid_acl_fragment_t),
                         elem<tbs_sid_acl_fragment_t, xdr_tbs_sid_acl_fragment_t>, nullptr);
    // The pointer is stored before ok is tested, so a failed call still leaves its result with the
    // caller; the remaining fields are read only when it succeeded.
    r->frag = static_cast<tbs_sid_acl_fragment_t*>(frag);
    return ok && xdr_view_eacl_cursor_t(x, &r->cursor) && tv(x, &r->time) && uuid(x, &r->uuid);
}

bool_t xdr_view_readlink_reply_t(XDR* x, view_readlink_reply_t* r) {
    if (!xdr_view_hdr_reply_t(x, &r->hdr)) return FALSE;
    if (!body(r->hdr)) return TRUE;
    // The size is not on the wire. The caller sets it before decoding to choose between its own
    // buffer and, with zero, an allocated name; the create-container reply works the same way.
    return u32(x, &r->word) && xdr_view_canon_pname(x, &r->pname, r->size);
}

bool_t xdr_view_get_config_spec_reply_t(XDR* x, view_get_config_spec_reply_t* r) {
    if (!xdr_view_hdr_reply_t(x, &r->hdr)) return FALSE;
    if (!body(r->hdr)) return TRUE;
    return xdr_tbs_string_p_t(x, &r->text1) && xdr_tbs_string_p_t(x, &r->text2);
}

bool_t xdr_view_create_container_reply_t(XDR* x, view_create_container_reply_t* r) {
    if (!xdr_view_hdr_reply_t(x, &r->hdr)) return FALSE;
    if (!body(r->hdr)) return TRUE;
    return xdr_view_canon_pname(x, &r->pname, r->size);
}

bool_t xdr_view_fstat_container_reply_t(XDR* x, view_fstat_container_reply_t* r) {
    return xdr_view_hdr_reply_t(x, &r->hdr) && (!body(r->hdr) || fstat(x, &r->fstat));
}

// The name is decoded into the record itself, and only when a body follows; otherwise it keeps its
// earlier content.
bool_t xdr_view_name_reply_t(XDR* x, view_name_reply_t* r) {
    return xdr_view_hdr_reply_t(x, &r->hdr) && (!body(r->hdr) || xdr_tbs_name_t(x, r->name));
}
