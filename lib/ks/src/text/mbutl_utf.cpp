// UTF-16 to UTF-8 and back, after the Unicode standard's encoding forms.
// UTF-16 text is held one code unit per 32-bit word.
#include <cstdint>

#include "ks/mbutl.h"

namespace {

constexpr std::uint32_t replacement_char = 0xFFFD;

// A code point above 0xFFFF is stored in UTF-16 as a high unit from this range followed by a low
// one from 0xDC00 to 0xDFFF, each carrying ten bits.
bool is_high_surrogate(std::uint32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low_surrogate(std::uint32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

}  // namespace

// The terminating null is written on top of dst_size, so dst must have room for dst_size + 1
// bytes.
int strutl_utf16to8(char* dst, const std::uint32_t* units, int count, int dst_size) {
    int out = 0;
    for (int i = 0; i < count; ++i) {
        std::uint32_t cp = units[i];
        if (is_high_surrogate(cp) && i + 1 < count && is_low_surrogate(units[i + 1])) {
            // Units 0xD83D and 0xDE00 give 0xF400 + 0x200 + 0x10000 = 0x1F600, which the four-byte
            // branch below writes as F0 9F 98 80.
            cp = ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00) + 0x10000;
            ++i;
        }
        // A word at or above 0x200000 holds no UTF-16 unit and has no 4-byte
        // form: it is written as the replacement character.
        if (cp >= 0x200000) cp = replacement_char;
        unsigned char bytes[4];
        int n;
        if (cp < 0x80) {
            bytes[0] = static_cast<unsigned char>(cp);
            n = 1;
        } else if (cp < 0x800) {
            bytes[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
            bytes[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            n = 2;
        } else if (cp < 0x10000) {
            bytes[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
            bytes[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            bytes[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            n = 3;
        } else {
            bytes[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
            bytes[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
            bytes[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            bytes[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            n = 4;
        }
        // The whole character is measured before its first byte is stored, so a full target ends
        // between characters.
        if (out + n > dst_size) {
            dst[out] = '\0';
            return STRUTL_UTF_TARGET_FULL;
        }
        for (int k = 0; k < n; ++k) dst[out++] = static_cast<char>(bytes[k]);
    }
    dst[out] = '\0';
    return STRUTL_UTF_OK;
}

// As in strutl_utf16to8, the terminator comes on top of the limit: dst needs capacity + 1 words.
int strutl_utf8to16(std::uint32_t* dst, const char* src, int count, int capacity,
                    int* out_consumed) {
    // Offsets of the reference conversion, by number of trailing bytes.
    static const std::uint32_t offsets[6] = {0x00000000u, 0x00003080u, 0x000E2080u,
                                             0x03C82080u, 0xFA082080u, 0x82082080u};
    const auto* in = reinterpret_cast<const unsigned char*>(src);
    int pos = 0;
    int out = 0;
    int status = STRUTL_UTF_OK;
    while (pos < count) {
        unsigned char lead = in[pos];
        // The lead byte alone sets the length of the sequence.
        int trail = lead < 0xC0   ? 0
                    : lead < 0xE0 ? 1
                    : lead < 0xF0 ? 2
                    : lead < 0xF8 ? 3
                    : lead < 0xFC ? 4
                                  : 5;
        // The character's last byte lies beyond count. pos stays on its lead byte, so a caller can
        // resume there once more input has arrived.
        if (pos + trail >= count) {
            status = STRUTL_UTF_SOURCE_CUT;
            break;
        }
        std::uint32_t cp = 0;
        for (int k = 0; k <= trail; ++k) {
            if (k > 0) cp <<= 6;
            cp += in[pos + k];
        }
        // The loop above adds the bytes with their marker bits still in, and one subtraction
        // removes them all. For C3 A9 the sum is 0x30C0 + 0xA9 = 0x3169, and less 0x3080 that is
        // 0xE9.
        cp -= offsets[trail];
        // Five- and six-byte forms name no Unicode character.
        if (trail > 3 || cp > 0x10FFFF) cp = replacement_char;
        if (cp <= 0xFFFF) {
            if (out + 1 > capacity) {
                status = STRUTL_UTF_TARGET_FULL;
                break;
            }
            dst[out++] = cp;
        } else {
            // Both halves must fit before either is stored, so the output does not end in half a
            // pair.
            if (out + 2 > capacity) {
                status = STRUTL_UTF_TARGET_FULL;
                break;
            }
            // 0x1F600 becomes 0xF600, whose upper bits 0x3D give 0xD83D and lower ten bits 0x200
            // give 0xDE00.
            cp -= 0x10000;
            dst[out++] = 0xD800 + (cp >> 10);
            dst[out++] = 0xDC00 + (cp & 0x3FF);
        }
        // Moves on after the character is stored, so with a full target out_consumed counts just
        // the bytes whose output is in dst.
        pos += trail + 1;
    }
    dst[out] = 0;
    if (out_consumed != nullptr) *out_consumed = pos;
    return status;
}
