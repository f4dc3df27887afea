// XDR of ACL identities, entries, compiled lists and the storage forms.
//
// Decoded texts are moved to the guarded heap so that decoded identities are
// owned and released like every other identity.  Counted lists grow while
// their entries arrive, so a hostile count costs only what was really sent.
#include <cstring>

#include "ks/ez_xdr.h"
#include "ks/stg.h"
#include "tbs/acl.h"
#include "tbs/rolemap.h"
#include "tbs_acl_internal.h"

using namespace tbs_acl_detail;

namespace {

// One 8-bit string of an identity.
bool_t xdr_acl_text(XDR* xdrs, char** text) {
    // Only decoding changes who owns the text. *text is set to null before anything is read, so
    // after a failure it holds null and never the wire buffer.
    switch (xdrs->x_op) {
    case XDR_ENCODE: return xdr_ez_string8(xdrs, text, EZ_XDR_NO_MAX);
    case XDR_DECODE: {
        char* wire = nullptr;
        *text = nullptr;
        if (!xdr_ez_string8(xdrs, &wire, EZ_XDR_NO_MAX)) return FALSE;
        // A null string on the wire is a valid value and not an error: the text stays null and the
        // call succeeds. The test has to come before the copy, whose null result means failure.
        if (wire == nullptr) return TRUE;
        *text = stg_strdup(wire);
        // The wire string goes back to the XDR string code whether or not the copy worked; a
        // failed stg_strdup shows up in the return value below.
        xdr_ez_free_string8(&wire, EZ_XDR_NO_MAX);
        return *text != nullptr;
    }
    case XDR_FREE: release(*text); return TRUE;
    }
    return FALSE;
}

bool_t xdr_kind(XDR* xdrs, tbs_acl_id_kind_t* kind) {
    return xdr_int32_t(xdrs, kind);
}

// The sid record lives inside the identity; nothing to release.
bool_t xdr_sid(XDR* xdrs, credutl_sid_t* sid) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    return xdr_credutl_sid_t(xdrs, sid);
}

// Serves both codecs of a SID identity. The stream holds kind, domain, name and sid in that order
// in either form, so all_texts matters on encode only and one decode reads both.
bool_t sid_id(XDR* xdrs, tbs_sid_acl_id_t* id, bool all_texts) {
    if (!xdr_kind(xdrs, &id->kind)) return FALSE;
    if (xdrs->x_op == XDR_ENCODE && !all_texts) {
        // Texts that the kind does not use go out as null strings. A role identity with domain "d"
        // and name "n" is sent with a null domain and the name "n"; a kind that is neither domain
        // nor role sends both as null. The locals keep the caller's identity unchanged.
        char* domain = id->kind == TBS_ACL_ID_KIND_DOMAIN ? id->domain : nullptr;
        char* name = id->kind == TBS_ACL_ID_KIND_ROLE ? id->name : nullptr;
        return xdr_acl_text(xdrs, &domain) && xdr_acl_text(xdrs, &name) && xdr_sid(xdrs, &id->sid);
    }
    return xdr_acl_text(xdrs, &id->domain) && xdr_acl_text(xdrs, &id->name) &&
           xdr_sid(xdrs, &id->sid);
}

// A counted list of elements in a heap stg_array.  On decode the array grows
// with the elements that arrive; a failed element is released with those
// before it and the array.  expect, when not null, is a count read earlier
// that the list's own count must repeat.
template <typename T, typename Elem>
bool_t counted_list(XDR* xdrs, std::uint32_t* count, T** arr, Elem elem,
                    const std::uint32_t* expect = nullptr) {
    // Runs the element codec itself over the first n slots in free mode, so nested storage is
    // released by the same code that decoded it. The free pass reads no data, hence the null
    // buffer of size 0. The number is passed in because *count is still 0 while a decode is under
    // way.
    auto release_all = [&](std::uint32_t n) {
        XDR fr;
        xdrmem_create(&fr, nullptr, 0, XDR_FREE);
        for (std::uint32_t i = 0; i < n; ++i) elem(&fr, &(*arr)[i]);
        stg_array_free(*arr);
        *arr = nullptr;
    };
    switch (xdrs->x_op) {
    case XDR_ENCODE: {
        u_int n = *count;
        if (!xdr_u_int(xdrs, &n)) return FALSE;
        for (std::uint32_t i = 0; i < *count; ++i)
            if (!elem(xdrs, &(*arr)[i])) return FALSE;
        return TRUE;
    }
    case XDR_DECODE: {
        // Both outputs are cleared before the first read, so a failure at any later point leaves a
        // null array and a count of 0, which the free pass skips.
        u_int n = 0;
        *arr = nullptr;
        *count = 0;
        if (!xdr_u_int(xdrs, &n)) return FALSE;
        // The repeated count is compared before the array is created, so a list that contradicts
        // itself costs no storage.
        if (expect != nullptr && n != *expect) return FALSE;
        // The first capacity is the count held to the range 1 to 16: 0 gives 1, 5 gives 5 and 1000
        // gives 16. An empty list therefore still gets a non-null array, and longer lists grow
        // through append_slot.
        const std::uint32_t first = n < 16 ? (n == 0 ? 1 : n) : 16;
        *arr = static_cast<T*>(stg_array_create(STG_AREA_HEAP, sizeof(T), first));
        if (*arr == nullptr) return FALSE;
        for (std::uint32_t i = 0; i < n; ++i) {
            // When the slot for i cannot be had, only the i elements before it exist: a failure at
            // i = 3 releases 0, 1 and 2. A decode failure below also releases slot i, so that slot
            // must come cleared from append_slot, or the free pass would meet pointers that were
            // never set.
            if (!append_slot(*arr, i)) {
                release_all(i);
                return FALSE;
            }
            if (!elem(xdrs, &(*arr)[i])) {
                release_all(i + 1);  // the failed one may hold texts already
                return FALSE;
            }
        }
        *count = n;
        // The count is stored only after the last element has arrived, so callers never see a
        // count larger than what was decoded.
        return TRUE;
    }
    case XDR_FREE:
        // release_all sets the array to null, and a null array is skipped here, so a second free
        // pass over the same list does nothing.
        if (*arr != nullptr) release_all(*count);
        *count = 0;
        return TRUE;
    }
    return FALSE;
}

}  // namespace

// The kind travels as one signed 32-bit integer. This function and the next are two names for the
// same encoding.
bool_t xdr_tbs_acl_id_kind_t(XDR* xdrs, tbs_acl_id_kind_t* kind) {
    return xdr_kind(xdrs, kind);
}
bool_t xdr_tbs_acl_id_kind(XDR* xdrs, tbs_acl_id_kind_t* kind) {
    return xdr_kind(xdrs, kind);
}

bool_t xdr_tbs_acl_permission_set_t(XDR* xdrs, tbs_acl_permission_set_t* mask) {
    return xdr_uint32_t(xdrs, mask);
}

// Unlike the compact SID form, this sends both texts whatever the kind is. In the free pass the
// kind does nothing and the two texts are released.
bool_t xdr_tbs_acl_id_t(XDR* xdrs, tbs_acl_id_t* id) {
    return xdr_kind(xdrs, &id->kind) && xdr_acl_text(xdrs, &id->domain) &&
           xdr_acl_text(xdrs, &id->name);
}
bool_t xdr_tbs_acl_id(XDR* xdrs, tbs_acl_id_t* id) {
    return xdr_tbs_acl_id_t(xdrs, id);
}

bool_t xdr_tbs_acl_entry_t(XDR* xdrs, tbs_acl_entry_t* ent) {
    return xdr_tbs_acl_id_t(xdrs, &ent->id) && xdr_tbs_acl_permission_set_t(xdrs, &ent->mask);
}
bool_t xdr_tbs_acl_entry(XDR* xdrs, tbs_acl_entry_t* ent) {
    return xdr_tbs_acl_entry_t(xdrs, ent);
}

// Sends both texts on encode. xdr_tbs_sid_acl_id_t below leaves out the ones the kind does not
// use; each can decode what the other wrote.
bool_t xdr_tbs_sid_acl_id(XDR* xdrs, tbs_sid_acl_id_t* id) {
    return sid_id(xdrs, id, true);
}
bool_t xdr_tbs_sid_acl_id_t(XDR* xdrs, tbs_sid_acl_id_t* id) {
    return sid_id(xdrs, id, false);
}

// The identity goes in the compact form, so an entry that is encoded and decoded again comes back
// without the texts its kind does not use.
bool_t xdr_tbs_acl_cooked_ent_t(XDR* xdrs, tbs_acl_cooked_ent_t* ent) {
    return xdr_tbs_sid_acl_id_t(xdrs, &ent->id) && xdr_tbs_acl_permission_set_t(xdrs, &ent->mask);
}

// The count appears once on the wire here. The storage form and the plain ACL record write it
// twice and check the two against each other.
bool_t xdr_tbs_acl_cooked_info_t(XDR* xdrs, tbs_acl_cooked_info_t* info) {
    return counted_list(xdrs, &info->count, &info->entries, xdr_tbs_acl_cooked_ent_t);
}

// Wire order is format, count, then the list with its own count. Two entries go out as format, 2,
// 2, entry, entry, and a decode fails unless both counts agree.
bool_t xdr_tbs_acl_stg_t(XDR* xdrs, tbs_acl_stg_t* stg) {
    if (!xdr_uint32_t(xdrs, &stg->format)) return FALSE;
    // An unknown format stops the decode before count and entries have been touched. A caller that
    // frees the record after a failure must therefore have cleared it beforehand.
    if (xdrs->x_op == XDR_DECODE && stg->format != TBS_ACL_STG_FORMAT) return FALSE;
    if (xdrs->x_op == XDR_FREE)
        return counted_list(xdrs, &stg->count, &stg->entries, xdr_tbs_acl_entry_t);
    // The first count is read into a local, so stg->count is set by counted_list alone and always
    // matches the array that was really built.
    std::uint32_t declared = stg->count;
    if (!xdr_uint32_t(xdrs, &declared)) return FALSE;
    if (xdrs->x_op == XDR_ENCODE)
        return counted_list(xdrs, &stg->count, &stg->entries, xdr_tbs_acl_entry_t);
    return counted_list(xdrs, &stg->count, &stg->entries, xdr_tbs_acl_entry_t, &declared);
}

bool_t xdr_tbs_sid_acl_stg_t(XDR* xdrs, tbs_sid_acl_stg_t* stg) {
    if (!xdr_uint32_t(xdrs, &stg->format)) return FALSE;
    if (xdrs->x_op == XDR_DECODE && stg->format != TBS_ACL_STG_FORMAT) return FALSE;
    switch (xdrs->x_op) {
    case XDR_ENCODE: {
        // A missing compiled list is written as a FALSE flag with nothing after it, which is
        // different from a present list of 0 entries.
        bool_t present = stg->cooked != nullptr;
        if (!xdr_bool(xdrs, &present)) return FALSE;
        return !present || xdr_tbs_acl_cooked_info_t(xdrs, stg->cooked);
    }
    case XDR_DECODE: {
        bool_t present = FALSE;
        // The pointer stays null until the whole list has been decoded, so failure never leaves a
        // partly filled list in the record.
        stg->cooked = nullptr;
        if (!xdr_bool(xdrs, &present)) return FALSE;
        if (!present) return TRUE;
        auto* info = static_cast<tbs_acl_cooked_info_t*>(stg_malloc(sizeof(tbs_acl_cooked_info_t)));
        if (info == nullptr) return FALSE;
        std::memset(info, 0, sizeof *info);
        if (!xdr_tbs_acl_cooked_info_t(xdrs, info)) {
            // counted_list has already released the entries and the array when it fails, so only
            // the block around them is left to free.
            stg_free(info);
            return FALSE;
        }
        stg->cooked = info;
        return TRUE;
    }
    case XDR_FREE: tbs_acl_free_cooked_p(&stg->cooked); return TRUE;
    }
    return FALSE;
}

// ---- Whole ACLs ---------------------------------------------------------------

namespace {

// A fresh SID ACL record around a decoded list; no message on exhaustion.
tbs_acl_pvt_t* new_sid_record() {
    // Gives back either the record with its list block or nothing. The list starts with count 0
    // and a null entries pointer; ensure_entries adds the array before entries are appended.
    auto* acl = static_cast<tbs_acl_pvt_t*>(stg_malloc(sizeof(tbs_acl_pvt_t)));
    if (acl == nullptr) return nullptr;
    std::memset(acl, 0, sizeof *acl);
    acl->cooked = static_cast<tbs_acl_cooked_info_t*>(stg_malloc(sizeof(tbs_acl_cooked_info_t)));
    if (acl->cooked == nullptr) {
        stg_free(acl);
        return nullptr;
    }
    std::memset(acl->cooked, 0, sizeof *acl->cooked);
    return acl;
}

// An empty list for a record whose decode left none.
bool ensure_entries(tbs_acl_cooked_info_t* info) {
    // This matters for fragments, which append to a fresh record whose entries pointer is still
    // null.
    if (info->entries != nullptr) return true;
    info->entries = static_cast<tbs_acl_cooked_ent_t*>(
        stg_array_create(STG_AREA_HEAP, sizeof(tbs_acl_cooked_ent_t), 1));
    return info->entries != nullptr;
}

// Decodes an optional record into a temporary and hands out a checked copy
// made by copy(); the temporary goes by a free pass either way.
template <typename Rec, typename Proc, typename Copy>
bool_t decode_checked_copy(XDR* xdrs, Rec** out, Proc proc, Copy copy) {
    bool_t present = FALSE;
    *out = nullptr;
    if (!xdr_bool(xdrs, &present)) return FALSE;
    if (!present) return TRUE;
    // The temporary starts zeroed because the free pass below runs over it even when proc stopped
    // at its first field.
    Rec tmp{};
    bool_t ok = proc(xdrs, &tmp);
    // copy() returns 0 on success and is not called on a record that failed to decode. *out has
    // been null from the start, so on that path the caller gets null.
    if (ok) ok = copy(&tmp, out) == 0;
    XDR fr;
    xdrmem_create(&fr, nullptr, 0, XDR_FREE);
    proc(&fr, &tmp);
    return ok;
}

}  // namespace

// The leading flag here means "none": TRUE stands for a null ACL. xdr_tbs_acl_h_t and the role map
// handle send the opposite, where TRUE means a record follows, so the two must not be mixed.
bool_t xdr_tbs_sid_acl_h_t(XDR* xdrs, tbs_sid_acl_h_t* acl) {
    switch (xdrs->x_op) {
    case XDR_ENCODE: {
        bool_t none = *acl == nullptr;
        if (!xdr_bool(xdrs, &none)) return FALSE;
        if (none) return TRUE;
        // An ACL without a compiled list is sent as a list of 0 entries, so the peer rebuilds an
        // empty ACL and not a null one.
        tbs_acl_cooked_info_t empty{0, nullptr};
        return xdr_tbs_acl_cooked_info_t(xdrs, (*acl)->cooked != nullptr ? (*acl)->cooked : &empty);
    }
    case XDR_DECODE: {
        bool_t none = TRUE;
        *acl = nullptr;
        if (!xdr_bool(xdrs, &none)) return FALSE;
        if (none) return TRUE;
        tbs_acl_pvt_t* rec = new_sid_record();
        if (rec == nullptr) return FALSE;
        // The record is published in *acl only after this succeeds; on failure it is freed whole
        // and *acl stays null.
        if (!xdr_tbs_acl_cooked_info_t(xdrs, rec->cooked) || !ensure_entries(rec->cooked)) {
            tbs_sid_acl_free(&rec);
            return FALSE;
        }
        *acl = rec;
        return TRUE;
    }
    case XDR_FREE: tbs_sid_acl_free(acl); return TRUE;
    }
    return FALSE;
}

// Carries a long ACL in several calls that share one frag. Encoding advances cursor itself.
// Decoding only reads it, so the receiving caller must set cursor to the number of entries
// gathered so far before each further fragment, and to 0 for a new transfer.
bool_t xdr_tbs_sid_acl_fragment_t(XDR* xdrs, tbs_sid_acl_fragment_t* frag) {
    switch (xdrs->x_op) {
    case XDR_ENCODE: {
        bool_t none = frag->acl == nullptr;
        if (!xdr_bool(xdrs, &none)) return FALSE;
        if (none) return TRUE;
        const std::uint32_t total = tbs_sid_acl_num_entries(frag->acl);
        // A cursor past the end is refused, since the unsigned subtraction below would wrap to a
        // huge number.
        if (frag->cursor > total) return FALSE;
        std::uint32_t n = total - frag->cursor;
        // With a limit of L and 2L + 3 entries, successive calls send L, L and 3 entries, and the
        // cursor goes 0, L, 2L and back to 0.
        if (n > TBS_ACL_FRAGMENT_ENTRIES) n = TBS_ACL_FRAGMENT_ENTRIES;
        std::uint32_t t = total;
        if (!xdr_uint32_t(xdrs, &n) || !xdr_uint32_t(xdrs, &t)) return FALSE;
        for (std::uint32_t i = 0; i < n; ++i)
            if (!xdr_tbs_acl_cooked_ent_t(xdrs, &frag->acl->cooked->entries[frag->cursor + i]))
                return FALSE;
        // The cursor moves only after every entry of the fragment was written, so a failed call
        // leaves it at the fragment's start. Its return to 0 marks the end of the transfer; an
        // empty ACL finishes in one call.
        frag->cursor += n;
        if (frag->cursor == total) frag->cursor = 0;
        return TRUE;
    }
    case XDR_DECODE: {
        bool_t none = TRUE;
        if (!xdr_bool(xdrs, &none)) return FALSE;
        if (none) {
            // "None" in the first fragment means a null ACL. Later in a transfer it adds nothing
            // and the record gathered so far is kept.
            if (frag->cursor == 0) frag->acl = nullptr;
            return TRUE;
        }
        std::uint32_t n = 0, total = 0;
        if (!xdr_uint32_t(xdrs, &n) || !xdr_uint32_t(xdrs, &total)) return FALSE;
        // The peer's counts are checked against each other before any
        // storage is taken for them: the total stays the same across the
        // fragments of one transfer and no fragment runs past it.
        if (total > TBS_ACL_MAX_WIRE_ENTRIES) return FALSE;
        // Cursor 0 starts a new transfer. A pointer left from an earlier one is dropped here and
        // not freed, so its owner must have taken it over before.
        if (frag->cursor == 0) {
            frag->acl = nullptr;
            frag->total = total;
        } else if (total != frag->total || frag->acl == nullptr || frag->acl->cooked == nullptr ||
                   frag->acl->cooked->count != frag->cursor) {
            // A later fragment must name the same total and continue exactly where the record
            // ends; a lost or repeated fragment makes count and cursor differ.
            return FALSE;
        }
        // Earlier fragments passed this same test, so the cursor is not above the total and the
        // subtraction cannot wrap. With a total of 10 and a cursor of 8, at most 2 entries are
        // accepted.
        if (n > total - frag->cursor) return FALSE;
        tbs_acl_pvt_t* rec = frag->acl;
        // Remembers whether this call created the record, because that decides below between
        // freeing all of it and undoing only this fragment.
        const bool made = rec == nullptr;
        if (made && (rec = new_sid_record()) == nullptr) return FALSE;
        tbs_acl_cooked_info_t* info = rec->cooked;
        const std::uint32_t first = info->count;
        bool ok = ensure_entries(info);
        for (std::uint32_t i = 0; ok && i < n; ++i) {
            ok = append_slot(info->entries, first + i);
            if (ok) {
                // The entry is counted before it is decoded, so the clean-up also reaches one that
                // failed halfway and may already hold a text.
                ++info->count;
                ok = xdr_tbs_acl_cooked_ent_t(xdrs, &info->entries[first + i]);
            }
        }
        if (!ok) {
            if (made) {
                tbs_sid_acl_free(&rec);
            } else {
                // The record came from earlier fragments: only the entries this call added are
                // released, and count goes back to its old value so that it matches the cursor
                // again.
                XDR fr;
                xdrmem_create(&fr, nullptr, 0, XDR_FREE);
                for (std::uint32_t i = first; i < info->count; ++i)
                    xdr_tbs_acl_cooked_ent_t(&fr, &info->entries[i]);
                info->count = first;
            }
            return FALSE;
        }
        frag->acl = rec;
        return TRUE;
    }
    case XDR_FREE: tbs_sid_acl_free(&frag->acl); return TRUE;
    }
    return FALSE;
}

// Wire order is count, list with its own count, then the placeholder flag. Only count and entries
// of the record are touched in any pass, so a compiled form it holds remains for its owner to
// release.
bool_t xdr_tbs_acl_pvt_t(XDR* xdrs, tbs_acl_pvt_t* acl) {
    std::uint32_t count = acl->count;
    if (!xdr_uint32_t(xdrs, &count)) return FALSE;
    const bool_t listed =
        xdrs->x_op == XDR_DECODE
            ? counted_list(xdrs, &acl->count, &acl->entries, xdr_tbs_acl_entry_t, &count)
            : counted_list(xdrs, &acl->count, &acl->entries, xdr_tbs_acl_entry_t);
    if (!listed) return FALSE;
    // The compiled form never travels: its placeholder is written absent; a
    // peer that marks it present sends one word after it, which is dropped.
    bool_t present = FALSE;
    if (xdrs->x_op == XDR_FREE) return TRUE;
    if (!xdr_bool(xdrs, &present)) return FALSE;
    if (xdrs->x_op == XDR_DECODE && present) {
        int32_t dropped = 0;
        if (!xdr_int32_t(xdrs, &dropped)) return FALSE;
    }
    return TRUE;
}

bool_t xdr_tbs_acl_h_t(XDR* xdrs, tbs_acl_h_t* acl) {
    switch (xdrs->x_op) {
    case XDR_ENCODE: {
        bool_t present = *acl != nullptr;
        if (!xdr_bool(xdrs, &present)) return FALSE;
        if (!present) return TRUE;
        // The view borrows the ACL's entries for the length of the encode and owns nothing, so it
        // needs no release.
        tbs_acl_pvt_t view{(*acl)->count, (*acl)->entries, nullptr};
        return xdr_tbs_acl_pvt_t(xdrs, &view);
    }
    case XDR_DECODE:
        // The caller receives what tbs_acl_copy made and never the decoded record itself, so an
        // ACL that the copy refuses fails the whole decode.
        return decode_checked_copy(
            xdrs, acl, xdr_tbs_acl_pvt_t,
            [](tbs_acl_pvt_t* tmp, tbs_acl_h_t* out) { return tbs_acl_copy(tmp, out); });
    case XDR_FREE: tbs_acl_free(acl); return TRUE;
    }
    return FALSE;
}

// ---- Role maps -------------------------------------------------------------

bool_t xdr_tbs_acl_role_binding_t(XDR* xdrs, tbs_acl_role_binding_t* b) {
    // The role comes first, then the count twice and the identities: a role with two members goes
    // out as role, 2, 2, id, id. In the free pass this call releases the role's texts.
    if (!xdr_tbs_sid_acl_id_t(xdrs, &b->role)) return FALSE;
    std::uint32_t count = b->count;
    if (xdrs->x_op != XDR_FREE && !xdr_uint32_t(xdrs, &count)) return FALSE;
    return xdrs->x_op == XDR_DECODE
               ? counted_list(xdrs, &b->count, &b->ids, xdr_tbs_sid_acl_id_t, &count)
               : counted_list(xdrs, &b->count, &b->ids, xdr_tbs_sid_acl_id_t);
}
bool_t xdr_tbs_acl_role_binding(XDR* xdrs, tbs_acl_role_binding_t* b) {
    return xdr_tbs_acl_role_binding_t(xdrs, b);
}

// Uses the same doubled count as a binding, one level up. If a binding fails to decode,
// counted_list frees it and those before it through the binding codec, which in turn frees their
// identity lists.
bool_t xdr_tbs_rolemap_acl_pvt_t(XDR* xdrs, tbs_rolemap_acl_pvt_t* map) {
    std::uint32_t count = map->count;
    if (xdrs->x_op != XDR_FREE && !xdr_uint32_t(xdrs, &count)) return FALSE;
    return xdrs->x_op == XDR_DECODE
               ? counted_list(xdrs, &map->count, &map->bindings, xdr_tbs_acl_role_binding_t, &count)
               : counted_list(xdrs, &map->count, &map->bindings, xdr_tbs_acl_role_binding_t);
}
bool_t xdr_tbs_rolemap_acl_bindings_t(XDR* xdrs, tbs_rolemap_acl_pvt_t* map) {
    return xdr_tbs_rolemap_acl_pvt_t(xdrs, map);
}

bool_t xdr_tbs_rolemap_acl_h_t(XDR* xdrs, tbs_rolemap_acl_pvt_t** map) {
    switch (xdrs->x_op) {
    case XDR_ENCODE: {
        bool_t present = *map != nullptr;
        if (!xdr_bool(xdrs, &present)) return FALSE;
        return !present || xdr_tbs_rolemap_acl_pvt_t(xdrs, *map);
    }
    case XDR_DECODE:
        return decode_checked_copy(xdrs, map, xdr_tbs_rolemap_acl_pvt_t,
                                   [](tbs_rolemap_acl_pvt_t* tmp, tbs_rolemap_acl_h_t* out) {
                                       return tbs_rolemap_acl_copy(tmp, out);
                                   });
    case XDR_FREE: tbs_rolemap_acl_free(map); return TRUE;
    }
    return FALSE;
}

// ---- Permission vocabularies --------------------------------------------------

bool_t xdr_tbs_acl_child_set_t(XDR* xdrs, tbs_acl_child_set_t* set) {
    if (!xdr_acl_text(xdrs, &set->name)) return FALSE;
    // The set keeps a signed count while counted_list works with an unsigned one, so the value
    // passes through locals on both sides of the call.
    std::int32_t count = set->count;
    if (xdrs->x_op != XDR_FREE && !xdr_int32_t(xdrs, &count)) return FALSE;
    // A negative count must be refused before the cast below, where -1 would turn into 4294967295.
    if (xdrs->x_op == XDR_DECODE && count < 0) return FALSE;
    std::uint32_t n = static_cast<std::uint32_t>(set->count < 0 ? 0 : set->count);
    std::uint32_t expect = static_cast<std::uint32_t>(count);
    bool_t ok = xdrs->x_op == XDR_DECODE
                    ? counted_list(xdrs, &n, &set->names, xdr_acl_text, &expect)
                    : counted_list(xdrs, &n, &set->names, xdr_acl_text);
    // Written back in every pass: a decode stores the length that arrived, while a failed decode
    // or a free pass stores 0 to match the null array.
    set->count = static_cast<std::int32_t>(n);
    return ok;
}
bool_t xdr_tbs_acl_child_set(XDR* xdrs, tbs_acl_child_set_t* set) {
    return xdr_tbs_acl_child_set_t(xdrs, set);
}

// The order read, change, execute, full is the wire layout. A failure leaves the later sets as
// they were, so clear the map before decoding if it will be freed afterwards.
bool_t xdr_tbs_acl_generic_child_map_t(XDR* xdrs, tbs_acl_generic_child_map_t* map) {
    return xdr_tbs_acl_child_set_t(xdrs, &map->read) &&
           xdr_tbs_acl_child_set_t(xdrs, &map->change) &&
           xdr_tbs_acl_child_set_t(xdrs, &map->execute) &&
           xdr_tbs_acl_child_set_t(xdrs, &map->full);
}
bool_t xdr_tbs_acl_generic_child_map(XDR* xdrs, tbs_acl_generic_child_map_t* map) {
    return xdr_tbs_acl_generic_child_map_t(xdrs, map);
}

// Four plain words in the same order as the child map; there is no storage to release.
bool_t xdr_tbs_acl_generic_map_t(XDR* xdrs, tbs_acl_generic_map_t* map) {
    return xdr_uint32_t(xdrs, &map->read) && xdr_uint32_t(xdrs, &map->change) &&
           xdr_uint32_t(xdrs, &map->execute) && xdr_uint32_t(xdrs, &map->full);
}
bool_t xdr_tbs_acl_generic_map(XDR* xdrs, tbs_acl_generic_map_t* map) {
    return xdr_tbs_acl_generic_map_t(xdrs, map);
}

void* tbs_acl_xdr_makeprocs(void* arg) {
    return arg;
}
void* tbs_acl_xdr_freeprocs(void* arg) {
    return arg;
}
