// XDR of ACL identities, entries, compiled lists and the storage forms.
//
// Decoded texts are moved to the guarded heap so that decoded identities are
// owned and released like every other identity.  Counted lists grow while
// their entries arrive, so a hostile count costs only what was really sent.
#include <cstring>

#include "ks/ez_xdr.h"
#include "ks/stg.h"
#include "tbs/acl.h"
#include "tbs_acl_internal.h"

using namespace tbs_acl_detail;

namespace {

// One 8-bit string of an identity.
bool_t xdr_acl_text(XDR* xdrs, char** text) {
    switch (xdrs->x_op) {
        case XDR_ENCODE:
            return xdr_ez_string8(xdrs, text, EZ_XDR_NO_MAX);
        case XDR_DECODE: {
            char* wire = nullptr;
            *text = nullptr;
            if (!xdr_ez_string8(xdrs, &wire, EZ_XDR_NO_MAX)) return FALSE;
            if (wire == nullptr) return TRUE;
            *text = stg_strdup(wire);
            xdr_ez_free_string8(&wire, EZ_XDR_NO_MAX);
            return *text != nullptr;
        }
        case XDR_FREE:
            release(*text);
            return TRUE;
    }
    return FALSE;
}

bool_t xdr_kind(XDR* xdrs, tbs_acl_id_kind_t* kind) { return xdr_int32_t(xdrs, kind); }

// The sid record lives inside the identity; nothing to release.
bool_t xdr_sid(XDR* xdrs, credutl_sid_t* sid) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    return xdr_credutl_sid_t(xdrs, sid);
}

bool_t sid_id(XDR* xdrs, tbs_sid_acl_id_t* id, bool all_texts) {
    if (!xdr_kind(xdrs, &id->kind)) return FALSE;
    if (xdrs->x_op == XDR_ENCODE && !all_texts) {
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
            u_int n = 0;
            *arr = nullptr;
            *count = 0;
            if (!xdr_u_int(xdrs, &n)) return FALSE;
            if (expect != nullptr && n != *expect) return FALSE;
            const std::uint32_t first = n < 16 ? (n == 0 ? 1 : n) : 16;
            *arr = static_cast<T*>(stg_array_create(STG_AREA_HEAP, sizeof(T), first));
            if (*arr == nullptr) return FALSE;
            for (std::uint32_t i = 0; i < n; ++i) {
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
            return TRUE;
        }
        case XDR_FREE:
            if (*arr != nullptr) release_all(*count);
            *count = 0;
            return TRUE;
    }
    return FALSE;
}

}  // namespace

bool_t xdr_tbs_acl_id_kind_t(XDR* xdrs, tbs_acl_id_kind_t* kind) { return xdr_kind(xdrs, kind); }
bool_t xdr_tbs_acl_id_kind(XDR* xdrs, tbs_acl_id_kind_t* kind) { return xdr_kind(xdrs, kind); }

bool_t xdr_tbs_acl_permission_set_t(XDR* xdrs, tbs_acl_permission_set_t* mask) {
    return xdr_uint32_t(xdrs, mask);
}

bool_t xdr_tbs_acl_id_t(XDR* xdrs, tbs_acl_id_t* id) {
    return xdr_kind(xdrs, &id->kind) && xdr_acl_text(xdrs, &id->domain) &&
           xdr_acl_text(xdrs, &id->name);
}
bool_t xdr_tbs_acl_id(XDR* xdrs, tbs_acl_id_t* id) { return xdr_tbs_acl_id_t(xdrs, id); }

bool_t xdr_tbs_acl_entry_t(XDR* xdrs, tbs_acl_entry_t* ent) {
    return xdr_tbs_acl_id_t(xdrs, &ent->id) && xdr_tbs_acl_permission_set_t(xdrs, &ent->mask);
}
bool_t xdr_tbs_acl_entry(XDR* xdrs, tbs_acl_entry_t* ent) { return xdr_tbs_acl_entry_t(xdrs, ent); }

bool_t xdr_tbs_sid_acl_id(XDR* xdrs, tbs_sid_acl_id_t* id) { return sid_id(xdrs, id, true); }
bool_t xdr_tbs_sid_acl_id_t(XDR* xdrs, tbs_sid_acl_id_t* id) { return sid_id(xdrs, id, false); }

bool_t xdr_tbs_acl_cooked_ent_t(XDR* xdrs, tbs_acl_cooked_ent_t* ent) {
    return xdr_tbs_sid_acl_id_t(xdrs, &ent->id) && xdr_tbs_acl_permission_set_t(xdrs, &ent->mask);
}

bool_t xdr_tbs_acl_cooked_info_t(XDR* xdrs, tbs_acl_cooked_info_t* info) {
    return counted_list(xdrs, &info->count, &info->entries, xdr_tbs_acl_cooked_ent_t);
}

bool_t xdr_tbs_acl_stg_t(XDR* xdrs, tbs_acl_stg_t* stg) {
    if (!xdr_uint32_t(xdrs, &stg->format)) return FALSE;
    if (xdrs->x_op == XDR_DECODE && stg->format != TBS_ACL_STG_FORMAT) return FALSE;
    if (xdrs->x_op == XDR_FREE) return counted_list(xdrs, &stg->count, &stg->entries, xdr_tbs_acl_entry_t);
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
            bool_t present = stg->cooked != nullptr;
            if (!xdr_bool(xdrs, &present)) return FALSE;
            return !present || xdr_tbs_acl_cooked_info_t(xdrs, stg->cooked);
        }
        case XDR_DECODE: {
            bool_t present = FALSE;
            stg->cooked = nullptr;
            if (!xdr_bool(xdrs, &present)) return FALSE;
            if (!present) return TRUE;
            auto* info = static_cast<tbs_acl_cooked_info_t*>(stg_malloc(sizeof(tbs_acl_cooked_info_t)));
            if (info == nullptr) return FALSE;
            std::memset(info, 0, sizeof *info);
            if (!xdr_tbs_acl_cooked_info_t(xdrs, info)) {
                stg_free(info);
                return FALSE;
            }
            stg->cooked = info;
            return TRUE;
        }
        case XDR_FREE:
            tbs_acl_free_cooked_p(&stg->cooked);
            return TRUE;
    }
    return FALSE;
}
