// Messages of the wire written by hand: 4-byte big-endian words, strings
// with their length and padding.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace wire_bytes {

using bytes = std::vector<std::uint8_t>;

inline bytes words(std::initializer_list<std::uint32_t> ws) {
    bytes b;
    for (std::uint32_t w : ws)
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(w >> s));
    return b;
}

inline bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A string: its length, its bytes padded to four.
inline bytes text(const std::string& s) {
    const bytes len = words({static_cast<std::uint32_t>(s.size())});
    bytes b(len.size() + (s.size() + 3) / 4 * 4, 0);
    std::copy(len.begin(), len.end(), b.begin());
    std::copy(s.begin(), s.end(), b.begin() + static_cast<std::ptrdiff_t>(len.size()));
    return b;
}

}  // namespace wire_bytes
