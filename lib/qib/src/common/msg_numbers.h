// Catalog numbers of a message table whose messages are numbered from 1 in
// index order.
#pragma once

#include <array>
#include <cstdint>

namespace qib_query {

template <int N>
std::array<std::int16_t, N> catalog_numbers() {
    std::array<std::int16_t, N> a{};
    for (int i = 0; i < N; ++i) a[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(i + 1);
    return a;
}

}  // namespace qib_query
