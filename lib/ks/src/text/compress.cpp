// LZ77 compressor with a bit-level output (layout in ks/compress.h).
#include "ks/compress.h"

#include <cerrno>
#include <cstring>

#include "ks/imsg.h"
#include "ks/ks_msgs.h"
#include "ks/pfm.h"
#include "ks/stg.h"

namespace {

constexpr std::uint32_t kHashSize = 8091;
constexpr std::uint32_t kWindow = 4096;
constexpr std::uint32_t kMinMatch = 3;
constexpr std::uint32_t kMaxMatch = 34;
constexpr int kMaxCandidates = 11;
constexpr std::uint32_t kIndexAreaSize = 32000;
constexpr int kMatchBits = 19;

// One recorded token position; chains are newest first.
struct match_node {
    std::uint32_t pos;
    match_node* next;
};

std::uint32_t hash3(const std::uint8_t* p) {
    const std::uint32_t a = p[0];
    const std::uint32_t b = p[1];
    const std::uint32_t c = p[2];
    return (a * (a + 8 * b + 64 * c)) % kHashSize;
}

struct bit_writer {
    std::uint8_t* out;
    std::uint32_t pos = 0;
    std::uint32_t pending = 0;  // the low `count` bits are pending
    int count = 0;

    void output_value(std::uint32_t v, int n) {
        // At most 7 bits wait between calls, and n never exceeds 32, so the
        // top part goes out in whole bytes before the rest is shifted in.
        while (n > 24) {
            n -= 8;
            output_value(v >> n, 8);
            v &= (1u << n) - 1;
        }
        pending = (pending << n) | v;
        count += n;
        while (count >= 8) {
            count -= 8;
            out[pos++] = static_cast<std::uint8_t>(pending >> count);
        }
        pending &= (1u << count) - 1;
    }
    void output_literal(std::uint8_t byte) {
        if (byte < 0x80) {
            output_value(byte, 8);
        } else {
            output_value(0x100u | byte, 9);
        }
    }
    void output_match(std::uint32_t distance, std::uint32_t len) {
        output_value((2u << 17) | ((distance - 1) << 5) | (len - kMinMatch), kMatchBits);
    }
};

// The chain of hash(cur), newest first; yields the best length (0 when
// below the minimum) and its position.
std::uint32_t find_longest_match(const std::uint8_t* d, std::uint32_t cur, std::uint32_t maxlen,
                                 const match_node* node, std::uint32_t* match_pos) {
    std::uint32_t best = 0;
    int taken = 0;
    for (; node != nullptr; node = node->next) {
        if (best >= maxlen) break;
        if (taken == kMaxCandidates) break;
        if (cur - node->pos > kWindow) break;
        ++taken;
        const std::uint32_t p = node->pos;
        if (d[p + best] != d[cur + best]) break;
        std::uint32_t j = 0;
        while (j < maxlen && d[p + j] == d[cur + j]) ++j;
        if (j > best) {
            best = j;
            *match_pos = p;
        }
    }
    return best >= kMinMatch ? best : 0;
}

// Nodes of the index, taken from the compressor's area a batch at a time
// (one area call per batch rather than per token).
class node_pool {
public:
    explicit node_pool(stg_area area) : area_(area) {}
    match_node* take() {
        if (left_ == 0) {
            next_ = static_cast<match_node*>(
                stg_alloc(area_, kBatch * static_cast<std::uint32_t>(sizeof(match_node))));
            if (next_ == nullptr) return nullptr;
            left_ = kBatch;
        }
        --left_;
        return next_++;
    }

private:
    static constexpr std::uint32_t kBatch = 256;
    stg_area area_;
    match_node* next_ = nullptr;
    std::uint32_t left_ = 0;
};

// Records cur in its chain: a head that has left the window is reused in
// place, otherwise a new head is put in front.  False on exhaustion.
bool record_position(node_pool* pool, match_node** head, std::uint32_t cur) {
    match_node* h = *head;
    if (h != nullptr && cur - h->pos > kWindow) {
        h->pos = cur;
        return true;
    }
    match_node* n = pool->take();
    if (n == nullptr) return false;
    n->pos = cur;
    n->next = h;
    *head = n;
    return true;
}

// Writes the tokens of data; false when the index runs out of storage.
bool write_tokens(bit_writer* w, const std::uint8_t* d, std::uint32_t length, stg_area area,
                  match_node** heads) {
    node_pool pool(area);
    std::uint32_t cur = 0;
    while (length >= kMinMatch && cur <= length - kMinMatch) {
        const std::uint32_t remaining = length - cur;
        const std::uint32_t maxlen = remaining < kMaxMatch ? remaining : kMaxMatch;
        match_node** head = &heads[hash3(d + cur)];
        std::uint32_t m = 0;
        const std::uint32_t len = find_longest_match(d, cur, maxlen, *head, &m);
        if (!record_position(&pool, head, cur)) return false;
        if (len != 0) {
            w->output_match(cur - m, len);
            cur += len;
        } else {
            w->output_literal(d[cur]);
            ++cur;
        }
    }
    for (; cur < length; ++cur) w->output_literal(d[cur]);
    w->output_value(0, 7);
    return true;
}

void print_corrupt() {
    imsg_print(IMSG_ERROR, "%s\n", -1, "Corrupt compressed data.");
}

// Bits most significant first; the buffer holds its `count` valid bits
// left-aligned.
struct bit_reader {
    const std::uint8_t* in;
    std::uint32_t size;
    std::uint32_t pos;
    std::uint64_t buf = 0;
    int count = 0;

    void refill() {
        while (count <= 56 && pos < size) {
            buf |= std::uint64_t{in[pos++]} << (56 - count);
            count += 8;
        }
    }
    // n bits (1 <= n <= 32) into *v; false when the input has run out.
    bool input_value(int n, std::uint32_t* v) {
        if (count < n) {
            refill();
            if (count < n) return false;
        }
        *v = static_cast<std::uint32_t>(buf >> (64 - n));
        buf <<= n;
        count -= n;
        return true;
    }
};

bool read_tokens(bit_reader* r, std::uint8_t* out, std::uint32_t length) {
    std::uint32_t pos = 0;
    while (pos < length) {
        if (r->count < kMatchBits) r->refill();
        std::uint32_t v = 0;
        if (!r->input_value(1, &v)) return false;
        if (v == 0) {
            if (!r->input_value(7, &v)) return false;
            out[pos++] = static_cast<std::uint8_t>(v);
            continue;
        }
        if (!r->input_value(1, &v)) return false;
        if (v == 1) {
            // The second 1 is the top bit of the byte itself.
            if (!r->input_value(7, &v)) return false;
            out[pos++] = static_cast<std::uint8_t>(0x80u | v);
            continue;
        }
        if (!r->input_value(17, &v)) return false;
        const std::uint32_t distance = (v >> 5) + 1;
        const std::uint32_t len = (v & 0x1F) + kMinMatch;
        if (distance > pos || len > length - pos) return false;
        for (std::uint32_t i = 0; i < len; ++i, ++pos) out[pos] = out[pos - distance];
    }
    return true;
}

}  // namespace

void* compress_compress(std::uint32_t length, const void* data, std::uint32_t* compressed_length) {
    *compressed_length = 0;
    // trunc(1.25 * length + 32), computed without overflow: more than the
    // 9 bits per byte of an all-literal stream plus the header.
    const std::uint64_t room = std::uint64_t{length} + length / 4 + 32;
    if (room > 0xFFFFFFFFu) {
        errno = EFBIG;
        imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_NO_STORAGE);
        return nullptr;
    }
    stg_area area = stg_create_area(kIndexAreaSize);
    if (area == STG_AREA_NULL) return nullptr;
    void* block = nullptr;
    bool ok = false;
    bit_writer w{};
    PFM_TRY {
        auto** heads = static_cast<match_node**>(
            stg_alloc(area, kHashSize * static_cast<std::uint32_t>(sizeof(match_node*))));
        block = heads != nullptr ? stg_malloc(static_cast<std::uint32_t>(room)) : nullptr;
        if (block != nullptr) {
            std::memset(heads, 0, kHashSize * sizeof(match_node*));
            w.out = static_cast<std::uint8_t*>(block);
            w.output_value(COMPRESS_FORMAT, 8);
            w.output_value(length, 32);
            ok = write_tokens(&w, static_cast<const std::uint8_t*>(data), length, area, heads);
        }
    }
    PFM_CATCH(st) {
        stg_free(block);
        stg_delete_area(&area);
        pfm_raise(st);
    }
    PFM_END;
    stg_delete_area(&area);
    if (!ok) {
        stg_free(block);
        return nullptr;
    }
    *compressed_length = w.pos;
    return block;
}

void* compress_uncompress(std::uint32_t compressed_length, const void* stream,
                          std::uint32_t* length) {
    *length = 0;
    const auto* in = static_cast<const std::uint8_t*>(stream);
    if (compressed_length < COMPRESS_HEADER_SIZE || in == nullptr || in[0] != COMPRESS_FORMAT) {
        imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_BAD_FORMAT_NUMBER, "compressed data");
        return nullptr;
    }
    const std::uint32_t len = (std::uint32_t{in[1]} << 24) | (std::uint32_t{in[2]} << 16) |
                              (std::uint32_t{in[3]} << 8) | std::uint32_t{in[4]};
    // A match token of 19 bits yields at most 34 bytes: a stated length
    // beyond that bound cannot be produced, and is refused before the
    // output block is taken.
    const std::uint64_t token_bits = std::uint64_t{compressed_length - COMPRESS_HEADER_SIZE} * 8;
    if (len > token_bits / kMatchBits * kMaxMatch + kMaxMatch) {
        print_corrupt();
        return nullptr;
    }
    auto* out = static_cast<std::uint8_t*>(stg_malloc(len == 0 ? 1 : len));
    if (out == nullptr) {
        imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_NO_STORAGE);
        return nullptr;
    }
    bit_reader r{in, compressed_length, COMPRESS_HEADER_SIZE};
    if (!read_tokens(&r, out, len)) {
        stg_free(out);
        print_corrupt();
        return nullptr;
    }
    *length = len;
    return out;
}
