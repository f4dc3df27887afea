// Counts of the entry lists of the build and replication records, checked
// before anything is allocated for them: against the bytes left in the
// current pass file (each field of an entry takes two bytes of text at
// least) and against the list's own limit.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "load/run/load.h"

// A count field of a list whose entries have `fields` fields each, at most
// `limit` entries: the count, or message 15.
#define RD_COUNT(l, fields, limit)                                                                 \
    static_cast<int>(load_check_count((l), RD_X(l), 2u * (fields), (limit), "db__load", __LINE__))

// Several lists announced by counts read before the first of them: the
// lists together must fit in what is left of the file.
struct db_load_list {
    std::uint32_t count;
    std::uint32_t fields;
};
inline void load_check_lists(db_load_state* l, std::initializer_list<db_load_list> lists,
                             const char* src, int line) {
    std::uint64_t text = 0;
    for (const db_load_list& e : lists) {
        load_check_count(l, e.count, 2u * e.fields, INT32_MAX, src, line);
        text += static_cast<std::uint64_t>(e.count) * 2u * e.fields;
    }
    if (text > UINT32_MAX) load_fail_malformed(l, src, line);
    load_check_count(l, static_cast<std::uint32_t>(text), 1, 0, src, line);
}
#define LOAD_CHECK_LISTS(l, ...) load_check_lists((l), {__VA_ARGS__}, "db__load", __LINE__)
