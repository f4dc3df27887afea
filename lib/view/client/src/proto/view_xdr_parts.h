// The small XDR pieces the view server program's records are made of,
// shared by the files that encode them.
#pragma once

#include <rpc/xdr.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ks/credutl_xdr.h"
#include "ks/ez_xdr.h"
#include "tbs/xdr_common.h"
#include "view/view_proto.h"

namespace view_xdr {

inline bool_t u32(XDR* x, std::uint32_t* v) {
    return xdr_u_int(x, v);
}
inline bool_t i32(XDR* x, std::int32_t* v) {
    return xdr_int(x, v);
}
inline bool_t uuid(XDR* x, tbs_uuid_t* u) {
    return xdr_tbs_uuid_t(x, u);
}
inline bool_t tv(XDR* x, tbs_timeval_t* t) {
    return xdr_timeval(x, t);
}
inline bool_t decoding(const XDR* x) {
    return x->x_op == XDR_DECODE;
}

template <class T, bool_t (*F)(XDR*, T*)>
inline bool_t elem(XDR* x, void* p, void*) {
    return F(x, static_cast<T*>(p));
}

// The body of a reply follows only a status of 0.
inline bool_t body(const view_hdr_reply_t& h) {
    return h.status == 0;
}

// An EZ array whose count the record holds in *n: the first copy of the
// count sets it (at most cap when decoding), a later copy must repeat it.
template <class T, bool_t (*F)(XDR*, T*)>
inline bool_t ez(XDR* x, T** arr, std::uint32_t* n, bool first, std::uint32_t cap = VIEW_NO_CAP) {
    if (x->x_op == XDR_FREE) {
        void* p = *arr;
        u_int count = *n;
        const bool_t ok =
            xdr_ez_array(x, &p, &count, EZ_XDR_NO_MAX_COUNT, sizeof(T), elem<T, F>, nullptr);
        *arr = static_cast<T*>(p);
        return ok;
    }
    if (decoding(x) && !first) {
        // The count again: it must name the same entries.
        const std::uint32_t want = *n;
        std::uint32_t again = 0;
        if (!u32(x, &again) || again != want) return FALSE;
        void* p = nullptr;
        *arr = nullptr;
        if (want == 0) return TRUE;
        // The block grows while the entries arrive, so a count the peer
        // merely claims costs nothing.
        std::uint32_t room = 0;
        T* block = nullptr;
        for (std::uint32_t i = 0; i < want; ++i) {
            if (i == room) {
                const std::uint32_t grown_room =
                    room == 0 ? 16 : (room > want / 2 ? want : room * 2);
                p = std::realloc(block, static_cast<std::size_t>(grown_room) * sizeof(T));
                if (p == nullptr) break;
                block = static_cast<T*>(p);
                std::memset(static_cast<void*>(block + room), 0,
                            static_cast<std::size_t>(grown_room - room) * sizeof(T));
                room = grown_room;
            }
            if (!F(x, &block[i])) {
                for (std::uint32_t j = 0; j <= i; ++j) {
                    XDR f{};
                    f.x_op = XDR_FREE;
                    F(&f, &block[j]);
                }
                std::free(block);
                return FALSE;
            }
        }
        if (room < want) {
            std::free(block);
            return FALSE;
        }
        *arr = block;
        return TRUE;
    }
    void* p = decoding(x) ? nullptr : *arr;
    u_int count = *n;
    const bool_t ok = xdr_ez_array(x, &p, &count, decoding(x) ? cap : EZ_XDR_NO_MAX_COUNT,
                                   sizeof(T), elem<T, F>, nullptr);
    if (decoding(x)) {
        *n = count;
        *arr = static_cast<T*>(p);
    }
    return ok;
}

inline bool_t canon_alloc(XDR* x, char** p) {
    return xdr_ez_string8(x, p, EZ_XDR_NO_MAX);
}

// A name (at most 255 bytes) held in allocated storage.
inline bool_t name_alloc(XDR* x, char** p) {
    return xdr_string(x, p, VIEW_NAME_SIZE - 1);
}

inline bool_t sid(XDR* x, credutl_sid_t* s) {
    return xdr_credutl_sid_t(x, s);
}
inline bool_t sid_creds(XDR* x, credutl_sid_credentials_t* c) {
    return xdr_credutl_sid_credentials_t(x, c);
}
inline bool_t fstat(XDR* x, tbs_fstat_db_t* f) {
    return xdr_tbs_fstat_db_t(x, f);
}

// A listing decoded aside goes into the caller's buffer only once the
// reply is whole; the framing tells what it holds.
inline void hand_over(const std::vector<char>& got, std::uint32_t last, bool_t end, char* buf,
                      std::uint32_t* last_offset, std::uint32_t* used, bool_t* end_out) {
    if (!got.empty()) {
        std::memcpy(buf, got.data(), got.size());
        *last_offset = last;
    }
    *used = static_cast<std::uint32_t>(got.size());
    *end_out = end;
}

}  // namespace view_xdr
