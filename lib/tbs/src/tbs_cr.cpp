// Configuration records: the compressed envelope, format choice, deep copy
// and the two ways to free a record.
#include <cstring>

#include "ks/compress.h"
#include "ks/fileutl.h"
#include "ks/xdrstg.h"
#include "tbs/cr.h"
#include "tbs/status.h"

namespace {

// The largest value that fits in 16 bits; any flags above it call for format 6.
constexpr std::uint32_t kNarrowFlags = 0xFFFF;

// Each member of a record that owns storage, for the copy and the frees.
// The string members, in member order.
char** string_member(tbs_cr_t* cr, int i) {
    // Returns the address of the member and not its value, so the copy and the free can replace
    // the pointer in place. i must lie between 0 and kStringMembers - 1.
    char** members[] = {&cr->user, &cr->group,     &cr->host, &cr->platform,
                        &cr->dir,  &cr->view_text, &cr->tool};
    return members[i];
}
// Must equal the number of entries in string_member's list; a string added there without raising
// this would be neither copied nor freed.
constexpr int kStringMembers = 7;

// The strings of one array record, for copy and free alike.
template <typename F>
void record_strings(tbs_cr_teskm_predef_t* r, F f) {
    // A string member added to a record type must be listed in its overload, or a copy would share
    // it with the source and tbs_cr_free_cr_stg would not release it.
    f(&r->name);
    f(&r->path);
}
template <typename F>
void record_strings(tbs_cr_fs_predef_t* r, F f) {
    f(&r->name);
    f(&r->path);
}
template <typename F>
void record_strings(tbs_cr_qib_desc_t* r, F f) {
    f(&r->name);
}
template <typename F>
void record_strings(tbs_cr_teskm_obj_desc_t* r, F f) {
    f(&r->name);
}
template <typename F>
void record_strings(tbs_cr_slinktext_rec_t* r, F f) {
    f(&r->text);
}

// Calls strings(n, array) for both string arrays and records(n, array) for
// each record array.
template <typename S, typename R>
void each_array(tbs_cr_t* cr, S strings, R records) {
    // An array added to the record must be named here, since both the deep copy and
    // tbs_cr_free_cr_stg find the arrays through this list.
    strings(cr->n_lines, &cr->lines);
    records(cr->n_teskm_predefs, &cr->teskm_predefs);
    records(cr->n_fs_predefs, &cr->fs_predefs);
    strings(cr->n_texts, &cr->texts);
    records(cr->n_qib_descs, &cr->qib_descs);
    records(cr->n_teskm_objs, &cr->teskm_objs);
    records(cr->n_slinktexts, &cr->slinktexts);
}

// A copy of one pointer array and of what it points at, in the area.
class area_copier {
public:
    explicit area_copier(stg_area area) : area_(area) {}
    bool ok() const { return ok_; }

    // Replaces the pointer with a copy of what it points at. Null stays null and is no failure.
    void string(char** s) {
        if (*s == nullptr) return;
        *s = stg_area_strdup(area_, *s);
        if (*s == nullptr) ok_ = false;
    }
    void strings(std::uint32_t n, char*** arr) {
        // On entry *arr is still the source's array, left by the plain assignment in
        // tbs_cr_copy_cr. It is set to null at once, so an early return cannot leave the copy
        // pointing at the source.
        char** src = *arr;
        *arr = nullptr;
        if (src == nullptr || n == 0 || !ok_) return;
        // The product is formed in 64 bits: 0x40000000 pointers of 8 bytes need 0x200000000 bytes,
        // which block() refuses, while 32 bits would wrap to 0.
        auto* dst = static_cast<char**>(block(std::uint64_t{n} * sizeof(char*)));
        if (dst == nullptr) return;
        for (std::uint32_t i = 0; i < n; ++i) {
            dst[i] = src[i];
            string(&dst[i]);
        }
        *arr = dst;
    }
    template <typename T>
    void records(std::uint32_t n, T*** arr) {
        T** src = *arr;
        *arr = nullptr;
        if (src == nullptr || n == 0 || !ok_) return;
        auto** dst = static_cast<T**>(block(std::uint64_t{n} * sizeof(T*)));
        if (dst == nullptr) return;
        for (std::uint32_t i = 0; i < n; ++i) {
            // A null record keeps its place as null, so the positions in the copy match the
            // source.
            dst[i] = nullptr;
            if (src[i] == nullptr) continue;
            auto* r = static_cast<T*>(block(sizeof(T)));
            // The remaining slots stay unfilled, but ok_ is already false and tbs_cr_copy_cr then
            // discards the whole result.
            if (r == nullptr) break;
            // This copies the plain fields and, for the moment, the source's string pointers;
            // record_strings then replaces each of those with a copy.
            std::memcpy(r, src[i], sizeof(T));
            record_strings(r, [this](char** s) { string(s); });
            dst[i] = r;
        }
        *arr = dst;
    }

private:
    void* block(std::uint64_t len) {
        void* p = len <= 0xFFFFFFFFu ? stg_alloc(area_, static_cast<std::uint32_t>(len)) : nullptr;
        // Failure is remembered and never reset, so the caller can run through all members and ask
        // ok() once at the end.
        if (p == nullptr) ok_ = false;
        return p;
    }
    stg_area area_;
    bool ok_ = true;
};

}  // namespace

std::int32_t tbs_cr_get_fmt_vers(const tbs_cr_t* cr) {
    // Format 5 carries result_obj_flags in 16 bits and sizes in 31: a record
    // that needs more takes format 6, so that nothing is cut off.
    bool wide = false;
    // A count with a null array is treated as an empty list.
    for (std::uint32_t i = 0; i < cr->n_fs_predefs && cr->fs_predefs != nullptr; ++i) {
        const tbs_cr_fs_predef_t* r = cr->fs_predefs[i];
        if (r == nullptr) continue;
        // An oversized file settles the answer, so the search ends here; wide flags only set a
        // mark. Flags of 0xFFFF still fit format 5, while 0x10000 needs 6.
        if (fileutl_chk_large_file_overflow(r->size, nullptr) != 0) return 6;
        if (r->result_obj_flags > kNarrowFlags) wide = true;
    }
    for (std::uint32_t i = 0; i < cr->n_teskm_objs && cr->teskm_objs != nullptr; ++i) {
        const tbs_cr_teskm_obj_desc_t* r = cr->teskm_objs[i];
        if (r != nullptr && r->result_obj_flags > kNarrowFlags) wide = true;
    }
    return wide ? 6 : 5;
}

// Format 4 is accepted here although tbs_cr_get_fmt_vers chooses only 5 or 6.
bool tbs_cr_is_supported_fmt(const tbs_cr_t* cr) {
    return cr->format_version >= 4 && cr->format_version <= 6;
}

tbs_status_t tbs_cr_to_compressed(tbs_cr_t* cr, tbs_cr_compressed_t** out) {
    *out = nullptr;
    XDR x;
    const int st = xdrstg_create(&x, XDRSTG_ENCODE_SIZE, XDR_ENCODE);
    if (st != 0) return st;
    // Stays an error until the envelope is complete, so a failed encode, allocation or compression
    // all leave through the same exit with *out null.
    tbs_status_t result = TBS_ST_ERROR;
    if (xdr_tbs_cr_t(&x, cr)) {
        // After encoding, the stream position is the number of bytes written and so the length to
        // compress.
        const std::uint32_t len = XDR_GETPOS(&x);
        auto* env = static_cast<tbs_cr_compressed_t*>(stg_malloc(sizeof(tbs_cr_compressed_t)));
        std::uint32_t size = 0;
        void* bytes = env != nullptr ? compress_compress(len, xdrstg_buffer(&x), &size) : nullptr;
        if (bytes != nullptr) {
            env->format_version = TBS_CR_COMPRESSED_CURR_FORMAT;
            env->size = size;
            env->bytes = static_cast<char*>(bytes);
            *out = env;
            result = TBS_STATUS_OK;
        } else {
            stg_free(env);
        }
    }
    // The buffer being compressed belongs to the stream, so the stream may go only after
    // compress_compress has read it.
    xdrstg_destroy(&x);
    return result;
}

tbs_status_t tbs_cr_compressed_to_cr(const tbs_cr_compressed_t* in, tbs_cr_t* cr) {
    if (in->format_version != TBS_CR_COMPRESSED_CURR_FORMAT) return TBS_ST_ERROR;
    std::uint32_t len = 0;
    void* data = compress_uncompress(in->size, in->bytes, &len);
    if (data == nullptr) return TBS_ST_ERROR;
    XDR x;
    tbs_status_t st = xdrstg_create_decode_buf(&x, static_cast<const char*>(data), len);
    if (st == 0) {
        // Cleared so that the decode starts from null pointers. On the earlier failures, before
        // this point, cr keeps what the caller had in it.
        std::memset(cr, 0, sizeof *cr);
        if (!xdr_tbs_cr_t(&x, cr)) st = TBS_ST_ERROR;
        xdrstg_destroy(&x);
    }
    stg_free(data);
    return st;
}

tbs_status_t tbs_cr_vx_to_cr_compressed(const tbs_cr_compressed_t* in, tbs_cr_compressed_t** out) {
    *out = nullptr;
    if (in->format_version != TBS_CR_COMPRESSED_CURR_FORMAT) return TBS_ST_ERROR;
    // A null pointer is acceptable only together with a size of 0; otherwise the memcpy below
    // would read from null.
    if (in->size != 0 && in->bytes == nullptr) return TBS_ST_ERROR;
    auto* env = static_cast<tbs_cr_compressed_t*>(stg_malloc(sizeof(tbs_cr_compressed_t)));
    char* bytes = env != nullptr ? static_cast<char*>(stg_malloc(in->size)) : nullptr;
    if (bytes == nullptr) {
        stg_free(env);
        return TBS_ST_ERROR;
    }
    // The bytes are copied still compressed, so the contents are not checked here.
    if (in->size != 0) std::memcpy(bytes, in->bytes, in->size);
    env->format_version = in->format_version;
    env->size = in->size;
    env->bytes = bytes;
    *out = env;
    return TBS_STATUS_OK;
}

// Releases the bytes first, because their pointer is read from the envelope.
void tbs_cr_free_compressed_stg(tbs_cr_compressed_t* cr) {
    if (cr == nullptr) return;
    stg_free(cr->bytes);
    stg_free(cr);
}

tbs_status_t tbs_cr_copy_cr(const tbs_cr_t* src, stg_area area, tbs_cr_t* dst) {
    *dst = *src;
    area_copier copy(area);
    // The assignment above was shallow: at this point every pointer in dst still belongs to src,
    // and each is now replaced in turn.
    for (int i = 0; i < kStringMembers; ++i) copy.string(string_member(dst, i));
    each_array(
        dst, [&](std::uint32_t n, char*** arr) { copy.strings(n, arr); },
        [&](std::uint32_t n, auto* arr) { copy.records(n, arr); });
    if (!copy.ok()) {
        // Nothing of a half copy may be taken for the source's storage.
        std::memset(dst, 0, sizeof *dst);
        return TBS_ST_ERROR;
    }
    return TBS_STATUS_OK;
}

// For records filled by xdr_tbs_cr_t: the codec's own free pass releases the storage with the
// matching allocator. That pass needs only x_op, so no buffer is set up.
void tbs_cr_free_cr_xdr(tbs_cr_t* cr) {
    XDR x{};
    x.x_op = XDR_FREE;
    xdr_tbs_cr_t(&x, cr);
    std::memset(cr, 0, sizeof *cr);
}

// For records whose strings, arrays and array records are each separate blocks for stg_free. A
// record decoded by xdr_tbs_cr_t goes to tbs_cr_free_cr_xdr instead.
void tbs_cr_free_cr_stg(tbs_cr_t* cr) {
    const auto release = [](char** s) {
        stg_free(*s);
        *s = nullptr;
    };
    for (int i = 0; i < kStringMembers; ++i) release(string_member(cr, i));
    each_array(
        cr,
        [&](std::uint32_t n, char*** arr) {
            for (std::uint32_t i = 0; i < n && *arr != nullptr; ++i) release(&(*arr)[i]);
            stg_free(*arr);
            *arr = nullptr;
        },
        [&](std::uint32_t n, auto* arr) {
            for (std::uint32_t i = 0; i < n && *arr != nullptr; ++i) {
                if ((*arr)[i] == nullptr) continue;
                // The strings go before the record that holds their pointers, and the records
                // before the array that holds theirs.
                record_strings((*arr)[i], release);
                stg_free((*arr)[i]);
            }
            stg_free(*arr);
            *arr = nullptr;
        });
    // Clears the counts and plain fields as well, so freeing the same record again finds nothing
    // to release.
    std::memset(cr, 0, sizeof *cr);
}
