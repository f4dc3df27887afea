// A batched listing read to its end, with the public faces alone.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "db/db.h"
#include "tbs/types.h"

namespace calls_test {

// Every entry of a scan call, batch by batch: next(&token, batch, out,
// &count) -> result; the counts of the batches into *batches.
template <class T = tbs_dbid_t, class F>
std::vector<T> scan_all(int batch, F&& next, std::vector<int>* batches = nullptr) {
    std::vector<T> got;
    std::vector<T> buf(static_cast<std::size_t>(batch));
    std::uint32_t token = 0;
    int guard = 0;
    do {
        int count = -1;
        EXPECT_EQ(next(&token, batch, buf.data(), &count), DB_OK);
        if (count < 0) break;
        if (batches != nullptr) batches->push_back(count);
        got.insert(got.end(), buf.begin(), buf.begin() + count);
    } while (token != 0 && ++guard < 100000);
    return got;
}

}  // namespace calls_test
