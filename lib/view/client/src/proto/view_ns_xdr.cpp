// The namespace, snapshot-load and freeze-state records of the view server
// program in the three XDR directions; the layouts are those of
// view/view_ns_proto.h.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tbs/status.h"
#include "view/view_ns_proto.h"
#include "view_xdr_parts.h"

using namespace view_xdr;

namespace {

bool_t fh(XDR* x, view_fhandle_t* f) {
    return xdr_view_fhandle_t(x, f);
}
bool_t name(XDR* x, char* buf) {
    return xdr_tbs_name_t(x, buf);
}
bool_t pname(XDR* x, char* buf) {
    return xdr_tbs_pname_t(x, buf);
}
bool_t en(XDR* x, std::int32_t* v) {
    return xdr_enum(x, reinterpret_cast<enum_t*>(v));
}
// v8 selects the level-8 wire form of the view stat; the record in memory is the same type for
// both.
bool_t vs(XDR* x, view_vstat_t* v, bool v8) {
    return v8 ? xdr_view_vstat_v8_t(x, v) : xdr_view_vstat_t(x, v);
}
bool_t dmod(XDR* x, view_dir_mod_t* d, bool v8) {
    return v8 ? xdr_view_dir_mod_v8_t(x, d) : xdr_view_dir_mod_t(x, d);
}
bool_t canon(XDR* x, char** p) {
    return canon_alloc(x, p);
}
bool_t canon_p(XDR* x, char** p) {
    return canon_alloc(x, p);
}

}  // namespace

// ---- Namespace requests ----------------------------------------------------------------

bool_t xdr_view_setattr_req_t(XDR* x, view_setattr_req_t* r) {
    // The order of the terms is the wire layout, here and in the routines below, and the same
    // chain encodes, decodes and frees according to x->x_op. Reordering terms changes the
    // protocol. The first item that fails ends the chain, so after a failed decode the record may
    // be partly filled.
    return xdr_view_hdr_req_t(x, &r->hdr) && fh(x, &r->fh) && xdr_view_set_attr_t(x, &r->attr);
}

bool_t xdr_view_dir_req_t(XDR* x, view_dir_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && xdr_view_dir_arg_t(x, &r->dir) && tv(x, &r->time);
}

bool_t xdr_view_create_req_t(XDR* x, view_create_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && xdr_view_dir_arg_t(x, &r->dir) &&
           xdr_view_set_attr_t(x, &r->attr) && u32(x, &r->word) && tv(x, &r->time);
}

bool_t xdr_view_mkdir_req_t(XDR* x, view_mkdir_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && fh(x, &r->dir) && name(x, r->name) &&
           xdr_view_set_attr_t(x, &r->attr) && tv(x, &r->time);
}

bool_t xdr_view_symlink_req_t(XDR* x, view_mkdir_req_t* r) {
    // Uses the mkdir record; target is sent only here, between the name and the attributes.
    return xdr_view_hdr_req_t(x, &r->hdr) && fh(x, &r->dir) && name(x, r->name) &&
           canon(x, &r->target) && xdr_view_set_attr_t(x, &r->attr) && tv(x, &r->time);
}

bool_t xdr_view_rename_req_t(XDR* x, view_rename_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && xdr_view_dir_arg_t(x, &r->from) &&
           xdr_view_dir_arg_t(x, &r->to) && tv(x, &r->time);
}

bool_t xdr_view_link_req_t(XDR* x, view_link_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && fh(x, &r->obj) && xdr_view_dir_arg_t(x, &r->dir) &&
           tv(x, &r->time);
}

bool_t xdr_view_lookup_req_t(XDR* x, view_lookup_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && fh(x, &r->dir) && name(x, r->name) &&
           en(x, &r->kind) && canon_p(x, &r->pname);
}

bool_t xdr_view_lookup_ext_req_t(XDR* x, view_lookup_ext_req_t* r) {
    // Here the name is coded as a text behind a pointer, unlike the fixed name buffer of the plain
    // lookup.
    return xdr_view_hdr_req_t(x, &r->hdr) && fh(x, &r->dir) && canon(x, &r->name) &&
           u32(x, &r->word) && i32(x, &r->want_oid);
}

bool_t xdr_view_readlink_req_t(XDR* x, view_readlink_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && fh(x, &r->fh) && u32(x, &r->size);
}

bool_t xdr_view_readdir_req_t(XDR* x, view_readdir_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && fh(x, &r->dir) && u32(x, &r->offset) &&
           i32(x, &r->zero) && u32(x, &r->bytes);
}

bool_t xdr_view_readdir_ext_req_t(XDR* x, view_readdir_ext_req_t* r) {
    // The plain readdir request with name and word inserted before the byte count, so neither form
    // can be read as the other.
    return xdr_view_hdr_req_t(x, &r->hdr) && fh(x, &r->dir) && u32(x, &r->offset) &&
           i32(x, &r->zero) && name(x, r->name) && u32(x, &r->word) && u32(x, &r->bytes);
}

bool_t xdr_view_gpath_req_t(XDR* x, view_gpath_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && fh(x, &r->fh) && i32(x, &r->value) &&
           u32(x, &r->size1) && u32(x, &r->size2);
}

bool_t xdr_view_find_oid_req_t(XDR* x, view_find_oid_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && fh(x, &r->fh) && uuid(x, &r->oid);
}

bool_t xdr_view_change_oid_req_t(XDR* x, view_change_oid_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && fh(x, &r->fh) && en(x, &r->value);
}

bool_t xdr_view_white_out_req_t(XDR* x, view_white_out_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && xdr_view_dir_arg_t(x, &r->dir) && i32(x, &r->value);
}

bool_t xdr_view_valid_time_get_req_t(XDR* x, view_white_out_req_t* r) {
    // Takes the white-out record but leaves value off the wire.
    return xdr_view_hdr_req_t(x, &r->hdr) && xdr_view_dir_arg_t(x, &r->dir);
}

bool_t xdr_view_invalidate_req_t(XDR* x, view_invalidate_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && en(x, &r->kind) && uuid(x, &r->uuid1) &&
           uuid(x, &r->uuid2) && name(x, r->name);
}

namespace {

// The canonical pathname travels last, after the kind.
bool_t replica_root(XDR* x, view_replica_root_req_t* r, bool v9plus) {
    // v9plus inserts path2 right after path; without it that term is satisfied without coding
    // anything, and path2 in the record is ignored.
    return xdr_view_hdr_req_t(x, &r->hdr) && uuid(x, &r->replica) && uuid(x, &r->uuid2) &&
           name(x, r->name) && pname(x, r->path) && (!v9plus || pname(x, r->path2)) &&
           en(x, &r->kind) && canon_p(x, &r->pname);
}

}  // namespace

bool_t xdr_view_replica_root_req_t(XDR* x, view_replica_root_req_t* r) {
    return replica_root(x, r, false);
}
bool_t xdr_view_replica_root_v9plus_req_t(XDR* x, view_replica_root_req_t* r) {
    return replica_root(x, r, true);
}

// ---- Namespace replies -------------------------------------------------------------------

bool_t xdr_view_dir_reply_t(XDR* x, view_dir_reply_t* r) {
    // The header goes first because body() judges by it whether anything follows. A reply without
    // a body is still a success for XDR: the routine returns true, the status is in the header and
    // the remaining fields keep their values. The reply routines below build on the same test.
    return xdr_view_hdr_reply_t(x, &r->hdr) && (!body(r->hdr) || vs(x, &r->vstat, false));
}
bool_t xdr_view_dir_v8_reply_t(XDR* x, view_dir_reply_t* r) {
    return xdr_view_hdr_reply_t(x, &r->hdr) && (!body(r->hdr) || vs(x, &r->vstat, true));
}
bool_t xdr_view_dir_mod_reply_t(XDR* x, view_dir_mod_reply_t* r) {
    return xdr_view_hdr_reply_t(x, &r->hdr) && (!body(r->hdr) || dmod(x, &r->mod, false));
}
bool_t xdr_view_dir_mod_v8_reply_t(XDR* x, view_dir_mod_reply_t* r) {
    return xdr_view_hdr_reply_t(x, &r->hdr) && (!body(r->hdr) || dmod(x, &r->mod, true));
}

namespace {

// One body for the create and symlink replies. v8 changes the form of both the stat and the
// directory change, so the two have to switch together; with_tail adds the word and pathname that
// a symlink reply does not carry.
bool_t create_reply(XDR* x, view_create_reply_t* r, bool v8, bool with_tail) {
    if (!xdr_view_hdr_reply_t(x, &r->hdr)) return FALSE;
    if (!body(r->hdr)) return TRUE;
    if (!(fh(x, &r->fh) && vs(x, &r->vstat, v8) && dmod(x, &r->mod, v8))) return FALSE;
    return !with_tail || (u32(x, &r->word) && xdr_view_canon_pname(x, &r->pname, r->size));
}

bool_t lookup_reply(XDR* x, view_lookup_reply_t* r, bool v8) {
    // word travels ahead of the body test, so a refused lookup delivers it too. Moving it after
    // the test would leave it unread in a refusal.
    if (!(xdr_view_hdr_reply_t(x, &r->hdr) && u32(x, &r->word))) return FALSE;
    if (!body(r->hdr)) return TRUE;
    return fh(x, &r->fh) && vs(x, &r->vstat, v8) && u32(x, &r->ulong) && xdr_bool(x, &r->flag) &&
           tv(x, &r->time);
}

// The three wire layouts of the lookup-ext and getattr replies: v8 has the level-8 stat, plain has
// the other stat form, and v9plus is plain with a uuid and a word at the end. The v8 getattr reply
// also lacks the name state.
enum class form { v8, plain, v9plus };

bool_t lookup_ext_reply(XDR* x, view_lookup_ext_reply_t* r, form f) {
    if (!xdr_view_hdr_reply_t(x, &r->hdr)) return FALSE;
    if (!body(r->hdr)) return TRUE;
    if (!(fh(x, &r->fh) && vs(x, &r->vstat, f == form::v8) && u32(x, &r->state) &&
          u32(x, &r->word) && uuid(x, &r->oid) && name(x, r->name)))
        return FALSE;
    // The name goes to the caller whole or not at all.
    if (decoding(x) && r->name_size != 0 && std::strlen(r->name) >= r->name_size) return FALSE;
    return f != form::v9plus || (uuid(x, &r->uuid) && u32(x, &r->word2));
}

// A reply without a body normally ends after the header, but TBS_ST_EACCES in the plain and v9plus
// forms is followed by the state alone. A full reply has stat, state (not in v8), handle, time and
// flag, then uuid and word for v9plus.
bool_t getattr_reply(XDR* x, view_getattr_reply_t* r, form f) {
    if (!xdr_view_hdr_reply_t(x, &r->hdr)) return FALSE;
    // A caller who may not see the object still learns its name state.
    if (r->hdr.status == TBS_ST_EACCES && f != form::v8) return u32(x, &r->state);
    if (!body(r->hdr)) return TRUE;
    if (!vs(x, &r->vstat, f == form::v8)) return FALSE;
    if (f != form::v8 && !u32(x, &r->state)) return FALSE;
    if (!(fh(x, &r->fh) && tv(x, &r->time) && xdr_bool(x, &r->flag))) return FALSE;
    return f != form::v9plus || (uuid(x, &r->uuid) && u32(x, &r->word));
}

}  // namespace

bool_t xdr_view_create_reply_t(XDR* x, view_create_reply_t* r) {
    return create_reply(x, r, false, true);
}
bool_t xdr_view_create_v8_reply_t(XDR* x, view_create_reply_t* r) {
    return create_reply(x, r, true, true);
}
bool_t xdr_view_symlink_reply_t(XDR* x, view_create_reply_t* r) {
    return create_reply(x, r, false, false);
}
bool_t xdr_view_symlink_v8_reply_t(XDR* x, view_create_reply_t* r) {
    return create_reply(x, r, true, false);
}
bool_t xdr_view_lookup_reply_t(XDR* x, view_lookup_reply_t* r) {
    return lookup_reply(x, r, false);
}
bool_t xdr_view_lookup_v8_reply_t(XDR* x, view_lookup_reply_t* r) {
    return lookup_reply(x, r, true);
}
bool_t xdr_view_lookup_ext_reply_t(XDR* x, view_lookup_ext_reply_t* r) {
    return lookup_ext_reply(x, r, form::plain);
}
bool_t xdr_view_lookup_ext_v8_reply_t(XDR* x, view_lookup_ext_reply_t* r) {
    return lookup_ext_reply(x, r, form::v8);
}
bool_t xdr_view_lookup_ext_v9plus_reply_t(XDR* x, view_lookup_ext_reply_t* r) {
    return lookup_ext_reply(x, r, form::v9plus);
}
bool_t xdr_view_getattr_reply_t(XDR* x, view_getattr_reply_t* r) {
    return getattr_reply(x, r, form::plain);
}
bool_t xdr_view_getattr_v8_reply_t(XDR* x, view_getattr_reply_t* r) {
    return getattr_reply(x, r, form::v8);
}
bool_t xdr_view_getattr_v9plus_reply_t(XDR* x, view_getattr_reply_t* r) {
    return getattr_reply(x, r, form::v9plus);
}

bool_t xdr_view_root_reply_t(XDR* x, view_root_reply_t* r) {
    // The stat precedes the handle here, the reverse of the find-oid, create and lookup replies.
    return xdr_view_hdr_reply_t(x, &r->hdr) &&
           (!body(r->hdr) || (vs(x, &r->vstat, false) && fh(x, &r->fh) && xdr_bool(x, &r->flag)));
}
bool_t xdr_view_root_v8_reply_t(XDR* x, view_root_reply_t* r) {
    return xdr_view_hdr_reply_t(x, &r->hdr) &&
           (!body(r->hdr) || (vs(x, &r->vstat, true) && fh(x, &r->fh) && xdr_bool(x, &r->flag)));
}

bool_t xdr_view_find_oid_reply_t(XDR* x, view_find_oid_reply_t* r) {
    return xdr_view_hdr_reply_t(x, &r->hdr) &&
           (!body(r->hdr) || (fh(x, &r->fh) && vs(x, &r->vstat, false) && u32(x, &r->word) &&
                              xdr_bool(x, &r->flag)));
}
bool_t xdr_view_find_oid_v8_reply_t(XDR* x, view_find_oid_reply_t* r) {
    return xdr_view_hdr_reply_t(x, &r->hdr) &&
           (!body(r->hdr) ||
            (fh(x, &r->fh) && vs(x, &r->vstat, true) && u32(x, &r->word) && xdr_bool(x, &r->flag)));
}

bool_t xdr_view_cltxt_reply_t(XDR* x, view_cltxt_reply_t* r) {
    return xdr_view_hdr_reply_t(x, &r->hdr) &&
           (!body(r->hdr) || (u32(x, &r->word) && xdr_view_canon_pname(x, &r->pname, r->size) &&
                              xdr_bool(x, &r->flag)));
}

bool_t xdr_view_gpath_reply_t(XDR* x, view_gpath_reply_t* r) {
    if (!xdr_view_hdr_reply_t(x, &r->hdr)) return FALSE;
    if (!body(r->hdr)) return TRUE;
    if (!decoding(x))
        return u32(x, &r->word1) && xdr_view_canon_pname(x, &r->pname1, r->size1) &&
               u32(x, &r->word2) && xdr_view_canon_pname(x, &r->pname2, r->size2);
    // The two pathnames go into the caller's buffers only once both fit.
    std::uint32_t w1 = 0, w2 = 0;
    // Both start as null so that the frees at the end are harmless if the chain stops before
    // reaching them.
    char* p1 = nullptr;
    char* p2 = nullptr;
    // Size 0 means the caller gave no buffer and will take the allocated text. Otherwise the text
    // needs room for its terminator: a size of 5 accepts four characters and refuses five.
    const auto fits = [](const char* p, std::uint32_t size) {
        return size == 0 || p == nullptr || std::strlen(p) < size;
    };
    const bool_t ok = u32(x, &w1) && canon_alloc(x, &p1) && u32(x, &w2) && canon_alloc(x, &p2) &&
                      fits(p1, r->size1) && fits(p2, r->size2);
    if (ok) {
        r->word1 = w1;
        r->word2 = w2;
        // src is taken by reference so that a pointer given away can be cleared in p1 or p2. With
        // size 0 the caller becomes the owner; with a buffer the text is copied and the temporary
        // stays to be freed.
        const auto put = [](char** dst, std::uint32_t size, char*& src) {
            if (size == 0) {
                *dst = src;
                src = nullptr;
            } else {
                // Relies on fits() having compared the length with this size. A null text becomes
                // the empty one, which needs a size of 1 and has it, as size is not 0 here.
                std::strcpy(*dst, src != nullptr ? src : "");
            }
        };
        put(&r->pname1, r->size1, p1);
        put(&r->pname2, r->size2, p2);
    }
    // Frees what was not given away: both texts after a failure, the copied ones after success,
    // and nothing for a pointer that put() cleared.
    std::free(p1);
    std::free(p2);
    return ok;
}

// ---- Packed listings -----------------------------------------------------------------------

namespace {

// The tail's fixed part plus one byte, which remains zero behind the text as its terminator.
constexpr std::uint32_t plus_tail_fixed =
    static_cast<std::uint32_t>(offsetof(view_readdir_plus_rec_t, text)) + 1;

std::uint32_t round_up(std::uint32_t n, std::uint32_t to) {
    // Works only when to is a power of two, because the mask relies on it: round_up(5, 4) is 8 &
    // ~3 = 8, and round_up(8, 4) is 11 & ~3 = 8.
    return (n + to - 1) & ~(to - 1);
}

// Where a plus record's tail begins: after its extended part, the name
// length plus 66 with the three low bits cleared.
std::uint32_t plus_head_size(std::uint32_t namelen) {
    // The result is a multiple of 8: a name of 5 gives 71 & ~7 = 64, a name of 6 gives 72.
    return (namelen + 66u) & ~7u;
}

// One entry of a listing as it travels.
struct wire_entry {
    view_readdir_ext_rec_t ext;  // readdir kind: fileid and offset only
    char name[VIEW_NAME_SIZE];
    std::uint32_t namelen;
    view_vstat_t vstat1, vstat2;
    tbs_uuid_t uuid;
    std::uint32_t word;
    // Holds the plus kind's second string; its size is the length that travels, and no terminator
    // is included.
    std::vector<char> text;
};

// The items after the name, in wire order.
bool_t entry_items(XDR* x, wire_entry* e, std::uint32_t kind) {
    // A third item follows the offset on the wire. It is sent as 0 and its received value is
    // dropped.
    std::int32_t zero = 0;
    if (!(u32(x, &e->ext.fileid) && i32(x, &e->ext.offset) && i32(x, &zero))) return FALSE;
    // The kinds are nested: a richer kind sends the items of the poorer one first and then
    // continues, so the point of return is what tells them apart.
    if (kind == VIEW_READDIR_KIND) return TRUE;
    if (!(u32(x, &e->ext.state) && u32(x, &e->ext.word) && uuid(x, &e->ext.uuid1) &&
          en(x, &e->ext.enum1) && uuid(x, &e->ext.uuid2) && en(x, &e->ext.enum2)))
        return FALSE;
    if (kind == VIEW_READDIR_EXT_KIND) return TRUE;
    // Encoding sends this length; decoding overwrites it with the received one, which is checked
    // before any memory is sized by it.
    std::uint32_t len = static_cast<std::uint32_t>(e->text.size());
    if (!u32(x, &len)) return FALSE;
    // The second string's length field in memory is 16 bits.
    if (len > 0xffffu) return FALSE;
    if (!(xdr_view_vstat_t(x, &e->vstat1) && xdr_view_vstat_t(x, &e->vstat2) && uuid(x, &e->uuid) &&
          u32(x, &e->word)))
        return FALSE;
    // The entry is reused from record to record, so the resize also removes a longer text left by
    // the one before, including when len is 0.
    if (decoding(x)) e->text.resize(len);
    return len == 0 || xdr_opaque(x, e->text.data(), len);
}

// The packed record of e at buf (room bytes, zeroed).
void pack(char* buf, const wire_entry& e, std::uint32_t kind) {
    if (kind == VIEW_READDIR_KIND) {
        // Built in a local and copied bytewise, since buf points into a character buffer that need
        // not be aligned for the record type.
        view_readdir_rec_t r{};
        r.fileid = e.ext.fileid;
        r.offset = e.ext.offset;
        // The record's own length comes from the same function that sized its room in the decoder,
        // so a reader stepping by reclen lands on the next record. A name of 5 gives 20.
        r.reclen = static_cast<std::uint16_t>(view_readdir_rec_size(kind, e.namelen, 0));
        r.namelen = static_cast<std::uint16_t>(e.namelen);
        std::memcpy(buf, &r, offsetof(view_readdir_rec_t, name));
        std::memcpy(buf + offsetof(view_readdir_rec_t, name), e.name, e.namelen);
        return;
    }
    view_readdir_ext_rec_t r = e.ext;
    r.namelen = static_cast<std::uint16_t>(e.namelen);
    std::memcpy(buf, &r, offsetof(view_readdir_ext_rec_t, name));
    std::memcpy(buf + offsetof(view_readdir_ext_rec_t, name), e.name, e.namelen);
    if (kind == VIEW_READDIR_EXT_KIND) return;
    char* tail = buf + plus_head_size(e.namelen);
    view_readdir_plus_rec_t t{};
    t.vstat1 = e.vstat1;
    t.vstat2 = e.vstat2;
    t.uuid = e.uuid;
    t.word = e.word;
    // The narrowing loses nothing for decoded text, as entry_items() refuses lengths above 0xffff.
    t.len = static_cast<std::uint16_t>(e.text.size());
    std::memcpy(tail, &t, offsetof(view_readdir_plus_rec_t, text));
    if (!e.text.empty())
        std::memcpy(tail + offsetof(view_readdir_plus_rec_t, text), e.text.data(), e.text.size());
}

// The entry of the packed record at buf, and the bytes it takes (0: none
// whole within left).
std::uint32_t unpack(const char* buf, std::uint32_t left, std::uint32_t kind, wire_entry* e) {
    std::uint32_t namelen = 0;
    if (kind == VIEW_READDIR_KIND) {
        // The fixed part has to be there before namelen can be read from it; the check of the
        // whole record follows once its size is known.
        if (left < offsetof(view_readdir_rec_t, name)) return 0;
        view_readdir_rec_t r{};
        std::memcpy(&r, buf, offsetof(view_readdir_rec_t, name));
        namelen = r.namelen;
        // Clears the extended items, which the plain kind lacks and which would otherwise remain
        // from an earlier entry.
        e->ext = view_readdir_ext_rec_t{};
        e->ext.fileid = r.fileid;
        e->ext.offset = r.offset;
    } else {
        if (left < offsetof(view_readdir_ext_rec_t, name)) return 0;
        std::memcpy(&e->ext, buf, offsetof(view_readdir_ext_rec_t, name));
        namelen = e->ext.namelen;
    }
    // A zero length would be taken for the end of the list on the wire, and a longer name would
    // not leave room in e->name for a terminator.
    if (namelen == 0 || namelen > VIEW_NAME_SIZE - 1) return 0;
    std::uint32_t textlen = 0;
    view_readdir_plus_rec_t t{};
    const std::uint32_t head =
        kind == VIEW_READDIR_PLUS_KIND ? plus_head_size(namelen) : view_readdir_rec_size(kind, namelen, 0);
    if (kind == VIEW_READDIR_PLUS_KIND) {
        // The text length sits in the tail, so the tail's fixed part is checked first and the full
        // record size afterwards.
        if (left < head + offsetof(view_readdir_plus_rec_t, text)) return 0;
        std::memcpy(&t, buf + head, offsetof(view_readdir_plus_rec_t, text));
        textlen = t.len;
    }
    const std::uint32_t room = view_readdir_rec_size(kind, namelen, textlen);
    // Covers name, text and padding together, so the copies below stay within left. The padding of
    // the last record has to be counted in left as well, or that record is refused.
    if (room > left) return 0;
    const std::size_t name_at = kind == VIEW_READDIR_KIND ? offsetof(view_readdir_rec_t, name)
                                                          : offsetof(view_readdir_ext_rec_t, name);
    std::memcpy(e->name, buf + name_at, namelen);
    e->namelen = namelen;
    if (kind == VIEW_READDIR_PLUS_KIND) {
        e->vstat1 = t.vstat1;
        e->vstat2 = t.vstat2;
        e->uuid = t.uuid;
        e->word = t.word;
        const char* text = buf + head + offsetof(view_readdir_plus_rec_t, text);
        e->text.assign(text, text + textlen);
    }
    // Never 0 for an accepted entry, since even a one-letter name gives 16 in the smallest kind,
    // so the caller can use 0 as the sign of failure.
    return room;
}

std::uint32_t wire_size(const wire_entry& e, std::uint32_t kind) {
    // Length word, name padded to four bytes, then file id, offset and the zero item at four bytes
    // each. A name of 5 in the readdir kind comes to 4 + 8 + 12 = 24.
    std::uint32_t n = 4 + round_up(e.namelen, 4) + 12;
    if (kind == VIEW_READDIR_KIND) return n;
    // State, word, uuid1, enum1, uuid2 and enum2 in the order of entry_items(): 48 bytes, so the
    // ext entry with a name of 5 takes 72. A change there has to be repeated here.
    n += 4 + 4 + 16 + 4 + 16 + 4;
    if (kind == VIEW_READDIR_EXT_KIND) return n;
    // The view stat's wire size: its fixed items.
    static const std::uint32_t vstat_bytes = [] {
        // Measured by encoding a zeroed stat into a scratch buffer; the static keeps the result,
        // so this runs once. The buffer has to hold the whole stat for the position to be its
        // size.
        char buf[512];
        XDR m;
        xdrmem_create(&m, buf, sizeof buf, XDR_ENCODE);
        view_vstat_t v{};
        xdr_view_vstat_t(&m, &v);
        const std::uint32_t pos = xdr_getpos(&m);
        xdr_destroy(&m);
        return pos;
    }();
    return n + 4 + 2 * vstat_bytes + 16 + 4 +
           round_up(static_cast<std::uint32_t>(e.text.size()), 4);
}

}  // namespace

std::uint32_t view_readdir_rec_size(std::uint32_t kind, std::uint32_t namelen,
                                    std::uint32_t textlen) {
    // Gives the size in the packed buffer, not on the wire. For a name of 5 the readdir kind takes
    // 21 & ~3 = 20 and the ext kind 67 & ~3 = 64; the plus kind adds a tail, itself rounded to 8,
    // to its head of 64. Packing and unpacking both rely on it, so a change alters the record
    // layout for both.
    switch (kind) {
    case VIEW_READDIR_KIND: return (namelen + 16u) & ~3u;
    case VIEW_READDIR_EXT_KIND: return (namelen + 62u) & ~3u;
    default: return plus_head_size(namelen) + ((textlen + plus_tail_fixed + 7u) & ~7u);
    }
}

bool_t xdr_view_readdir_reply_t(XDR* x, view_readdir_reply_t* r) {
    if (!xdr_view_hdr_reply_t(x, &r->hdr)) return FALSE;
    // A free pass has nothing more to do: decoding gathers the records in a local, and buf belongs
    // to the caller.
    if (x->x_op == XDR_FREE || !body(r->hdr)) return TRUE;
    // kind is not coded by this routine, so it must be set beforehand and both sides have to agree
    // on it. The bound also lets the size function treat its default case as the plus kind.
    if (r->kind > VIEW_READDIR_PLUS_KIND) return FALSE;
    if (x->x_op == XDR_ENCODE) {
        // The buffer's records out again, up to the bytes used, and no
        // further than the wire's bound from where the list begins.
        std::uint32_t at = 0, sent = 0;
        // A copy, so that cutting the list short does not change the caller's record.
        bool_t end = r->end;
        wire_entry e{};
        while (at < r->used) {
            const std::uint32_t room = unpack(r->buf + at, r->used - at, r->kind, &e);
            if (room == 0) return FALSE;
            const std::uint32_t bytes = wire_size(e, r->kind);
            // Tested before the entry is coded, so a listing stops at a whole record. end then
            // goes out false whatever the record says, which tells the receiver that entries
            // remain.
            if (sent + bytes > VIEW_UDP_LISTING_BYTES) {
                end = FALSE;
                break;
            }
            std::uint32_t len = e.namelen;
            if (!(u32(x, &len) && xdr_opaque(x, e.name, len) && entry_items(x, &e, r->kind)))
                return FALSE;
            sent += bytes;
            at += room;
        }
        // A name length of 0 closes the list; the end flag comes after it.
        std::uint32_t zero = 0;
        return u32(x, &zero) && xdr_bool(x, &end);
    }
    // Decoded aside, then copied into the caller's buffer once the reply is
    // whole: a reply that breaks off leaves the buffer and framing as they
    // were.  An entry that does not fit ends the decode with end false.
    std::vector<char> got;
    std::uint32_t last = 0;
    bool_t end = FALSE;
    wire_entry e{};
    for (;;) {
        std::uint32_t len = 0;
        if (!u32(x, &len)) return FALSE;
        if (len == 0) {
            if (!xdr_bool(x, &end)) return FALSE;
            break;
        }
        if (len > VIEW_NAME_SIZE - 1) return FALSE;
        if (!xdr_opaque(x, e.name, len)) return FALSE;
        e.namelen = len;
        if (!entry_items(x, &e, r->kind)) return FALSE;
        const std::uint32_t room =
            view_readdir_rec_size(r->kind, len, static_cast<std::uint32_t>(e.text.size()));
        const std::size_t at = got.size();
        // Compared with the full packed size, padding included. The entry that did not fit and the
        // rest of the wire list are dropped, and the decode still succeeds with the records
        // gathered so far.
        if (r->buf == nullptr || at + room > r->size) break;  // end stays false
        // New bytes are zero, which pack() depends on for terminators and padding.
        got.resize(at + room);
        pack(got.data() + at, e, r->kind);
        last = static_cast<std::uint32_t>(at);
    }
    hand_over(got, last, end, r->buf, &r->last_offset, &r->used, &r->end);
    return TRUE;
}

// ---- Snapshot-load requests and replies --------------------------------------------------

bool_t xdr_view_pnames_t(XDR* x, view_pnames_t* p) {
    return ez<char*, canon_alloc>(x, &p->pnames, &p->count, true);
}

bool_t xdr_view_ws_begin_load_session_req_t(XDR* x, view_ws_begin_load_session_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && u32(x, &r->flags) && name(x, r->name1) &&
           name(x, r->name2);
}
bool_t xdr_view_ws_begin_load_session_v9plus_req_t(XDR* x, view_ws_begin_load_session_req_t* r) {
    // Extends the plain form at its end, so header, flags and names have one definition.
    return xdr_view_ws_begin_load_session_req_t(x, r) && u32(x, &r->word);
}

bool_t xdr_view_ws_end_load_session_req_t(XDR* x, view_ws_end_load_session_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && xdr_bool(x, &r->flag);
}

namespace {

bool_t load_req(XDR* x, view_ws_load_one_object_req_t* r, bool v9plus, bool slink) {
    if (!xdr_view_hdr_req_t(x, &r->hdr)) return FALSE;
    // The two options insert at different places: replica directly behind the header for v9plus,
    // link and name2 behind the name for slink. A request read in the wrong form therefore goes
    // out of step from that point on.
    if (v9plus && !uuid(x, &r->replica)) return FALSE;
    if (!(fh(x, &r->dir) && canon(x, &r->pname) && name(x, r->name))) return FALSE;
    if (slink && !(fh(x, &r->link) && name(x, r->name2))) return FALSE;
    return u32(x, &r->flags) && xdr_time_t(x, &r->time) && xdr_view_ws_wso_info_p_t(x, &r->info) &&
           uuid(x, &r->oid);
}

}  // namespace

bool_t xdr_view_ws_load_one_object_req_t(XDR* x, view_ws_load_one_object_req_t* r) {
    return load_req(x, r, false, false);
}
bool_t xdr_view_ws_load_one_object_v9plus_req_t(XDR* x, view_ws_load_one_object_req_t* r) {
    return load_req(x, r, true, false);
}
bool_t xdr_view_ws_load_one_slink_req_t(XDR* x, view_ws_load_one_object_req_t* r) {
    return load_req(x, r, false, true);
}
bool_t xdr_view_ws_load_one_slink_v9plus_req_t(XDR* x, view_ws_load_one_object_req_t* r) {
    return load_req(x, r, true, true);
}

bool_t xdr_view_ws_rename_object_req_t(XDR* x, view_ws_rename_object_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && canon(x, &r->from_dir) && name(x, r->from_leaf) &&
           canon(x, &r->to_dir) && name(x, r->to_leaf);
}

bool_t xdr_view_ws_is_frozen_object_req_t(XDR* x, view_ws_is_frozen_object_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && canon(x, &r->pname) && name(x, r->name);
}
bool_t xdr_view_ws_upd_wso_attrs_req_t(XDR* x, view_ws_is_frozen_object_req_t* r) {
    return xdr_view_ws_is_frozen_object_req_t(x, r) && u32(x, &r->ulong) && u32(x, &r->word) &&
           xdr_time_t(x, &r->time);
}

bool_t xdr_view_ws_is_modified_wso_ext_req_t(XDR* x, view_ws_is_modified_wso_ext_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && canon(x, &r->pname) &&
           xdr_view_ws_wso_info_p_t(x, &r->info);
}

bool_t xdr_view_ws_get_obj_scopes_req_t(XDR* x, view_ws_get_obj_scopes_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && uuid(x, &r->replica) && uuid(x, &r->oid) &&
           u32(x, &r->word);
}

bool_t xdr_view_ws_get_scope_aliases_req_t(XDR* x, view_ws_get_scope_aliases_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && xdr_view_pnames_t(x, &r->scopes);
}

bool_t xdr_view_ws_get_unvisited_wsos_req_t(XDR* x, view_ws_get_unvisited_wsos_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && u32(x, &r->cursor) &&
           xdr_view_pnames_t(x, &r->scopes) && u32(x, &r->word);
}

bool_t xdr_view_ws_invalidate_object_req_t(XDR* x, view_ws_invalidate_object_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && canon(x, &r->pname) && u32(x, &r->events);
}
bool_t xdr_view_ws_unload_one_object_req_t(XDR* x, view_ws_invalidate_object_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && canon(x, &r->pname);
}
bool_t xdr_view_ws_unload_one_object_ext_req_t(XDR* x, view_ws_invalidate_object_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && u32(x, &r->flags) && u32(x, &r->session) &&
           canon(x, &r->pname);
}

bool_t xdr_view_ws_begin_load_session_reply_t(XDR* x, view_bool_reply_t* r) {
    return xdr_view_hdr_reply_t(x, &r->hdr) && (!body(r->hdr) || xdr_bool(x, &r->flag));
}
bool_t xdr_view_ws_begin_load_session_v9plus_reply_t(XDR* x, view_bool_reply_t* r) {
    return xdr_view_hdr_reply_t(x, &r->hdr) &&
           (!body(r->hdr) || (xdr_bool(x, &r->flag) && u32(x, &r->word)));
}

bool_t xdr_view_int_reply_t(XDR* x, view_int_reply_t* r) {
    return xdr_view_hdr_reply_t(x, &r->hdr) && (!body(r->hdr) || i32(x, &r->value));
}

// The update information decodes into the record's own buffers, which a
// free pass leaves alone.
bool_t xdr_view_ws_load_one_object_reply_t(XDR* x, view_ws_load_one_object_reply_t* r) {
    if (!xdr_view_hdr_reply_t(x, &r->hdr)) return FALSE;
    if (x->x_op == XDR_FREE || !body(r->hdr)) return TRUE;
    return xdr_view_ws_wso_upd_info_compat_t(x, &r->info) && fh(x, &r->fh);
}
bool_t xdr_view_ws_load_one_object_v9plus_reply_t(XDR* x, view_ws_load_one_object_reply_t* r) {
    if (!xdr_view_hdr_reply_t(x, &r->hdr)) return FALSE;
    if (x->x_op == XDR_FREE || !body(r->hdr)) return TRUE;
    return xdr_view_ws_wso_upd_info_t(x, &r->info) && fh(x, &r->fh);
}

bool_t xdr_view_ws_is_modified_wso_ext_reply_t(XDR* x, view_ws_is_modified_wso_ext_reply_t* r) {
    return xdr_view_hdr_reply_t(x, &r->hdr) &&
           (!body(r->hdr) ||
            (i32(x, &r->value1) && i32(x, &r->value2) && u32(x, &r->word) && u32(x, &r->ulong)));
}

bool_t xdr_view_pnames_reply_t(XDR* x, view_pnames_reply_t* r) {
    // The client's free functions also run this on a record whose header is zeroed; the list is
    // reached only if body() accepts that header.
    return xdr_view_hdr_reply_t(x, &r->hdr) && (!body(r->hdr) || xdr_view_pnames_t(x, &r->pnames));
}

bool_t xdr_view_ws_get_unvisited_wsos_reply_t(XDR* x, view_ws_get_unvisited_wsos_reply_t* r) {
    return xdr_view_hdr_reply_t(x, &r->hdr) &&
           (!body(r->hdr) || (u32(x, &r->cursor) &&
                              ez<view_ws_unvisited_wso_t*, xdr_view_ws_unvisited_wso_p_t_compat>(
                                  x, &r->wsos, &r->count, true)));
}
bool_t xdr_view_ws_get_unvisited_wsos_v9plus_reply_t(XDR* x,
                                                     view_ws_get_unvisited_wsos_reply_t* r) {
    return xdr_view_hdr_reply_t(x, &r->hdr) &&
           (!body(r->hdr) ||
            (u32(x, &r->cursor) && ez<view_ws_unvisited_wso_t*, xdr_view_ws_unvisited_wso_p_t>(
                                       x, &r->wsos, &r->count, true)));
}

// ---- Freeze-state requests and replies ----------------------------------------------------

bool_t xdr_view_frz_readdir_req_t(XDR* x, view_frz_readdir_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && fh(x, &r->dir) && u32(x, &r->offset) &&
           u32(x, &r->size);
}

bool_t xdr_view_frz_set_load_scope_req_t(XDR* x, view_frz_set_load_scope_req_t* r) {
    return xdr_view_hdr_req_t(x, &r->hdr) && uuid(x, &r->replica) && pname(x, r->pname) &&
           uuid(x, &r->uuid) && xdr_view_frz_load_scope_info_t(x, &r->info);
}

bool_t xdr_view_frz_ok_to_set_spec_reply_t(XDR* x, view_bool_reply_t* r) {
    return xdr_view_ws_begin_load_session_reply_t(x, r);
}

bool_t xdr_view_frz_get_reload_info_reply_t(XDR* x, view_frz_get_reload_info_reply_t* r) {
    return xdr_view_hdr_reply_t(x, &r->hdr) &&
           (!body(r->hdr) || xdr_view_frz_reload_info_t(x, &r->info));
}

bool_t xdr_view_frz_get_gen_reply_t(XDR* x, view_frz_get_gen_reply_t* r) {
    return xdr_view_hdr_reply_t(x, &r->hdr) &&
           (!body(r->hdr) ||
            (u32(x, &r->word1) && u32(x, &r->word2) && tv(x, &r->time) && en(x, &r->value)));
}

bool_t xdr_view_frz_readdir_reply_t(XDR* x, view_frz_readdir_reply_t* r) {
    if (!xdr_view_hdr_reply_t(x, &r->hdr)) return FALSE;
    if (!body(r->hdr)) return TRUE;
    // Only the array was allocated. Clearing the pointer makes a second free pass harmless.
    if (x->x_op == XDR_FREE) {
        std::free(r->entries);
        r->entries = nullptr;
        return TRUE;
    }
    if (!(u32(x, &r->offset) && u32(x, &r->count) && i32(x, &r->value))) return FALSE;
    if (!decoding(x)) {
        for (std::uint32_t i = 0; i < r->count; ++i)
            if (!xdr_view_dirent_t(x, &r->entries[i])) return FALSE;
        return TRUE;
    }
    // No more entries than the caller has room for; the array grows with
    // the entries received, so a count merely claimed costs nothing.
    r->entries = nullptr;
    // cap is the caller's and is not read from the wire. entries is cleared before this test, so a
    // record refused here can still be freed.
    if (r->count > r->cap) return FALSE;
    std::vector<view_dirent_t> got;
    for (std::uint32_t i = 0; i < r->count; ++i) {
        view_dirent_t d{};
        if (!xdr_view_dirent_t(x, &d)) return FALSE;
        got.push_back(d);
    }
    if (got.empty()) return TRUE;
    // The vector's memory cannot be given away, so the entries move to a block that the free pass
    // can return with std::free().
    void* p = std::calloc(got.size(), sizeof(view_dirent_t));
    if (p == nullptr) return FALSE;
    std::memcpy(p, got.data(), got.size() * sizeof(view_dirent_t));
    r->entries = static_cast<view_dirent_t*>(p);
    return TRUE;
}

bool_t xdr_view_frz_get_load_scopes_reply_t(XDR* x, view_frz_get_load_scopes_reply_t* r) {
    // The scopes are stored by value in one array, unlike the unvisited objects, which are an
    // array of pointers.
    return xdr_view_hdr_reply_t(x, &r->hdr) &&
           (!body(r->hdr) || ez<view_frz_load_scope_info_t, xdr_view_frz_load_scope_info_t>(
                                 x, &r->scopes, &r->count, true));
}
