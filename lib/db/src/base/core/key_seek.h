// Resuming a batched walk of a key where the previous batch stopped, also
// inside a run of entries of equal value.
//
// A key with duplicates keeps the entries of one value in the order of
// their records' database addresses.  A walk that remembers only the key
// value of the last entry it handed out would, on the next call, find the
// first entry of that value again and either hand out its successors twice
// or lose the rest of the run.  So a walk remembers the value and the
// address of its last entry, and resumes after both:
//
//     typename S::trtype_attach::object_key_value at{obj, kind, w.last};
//     for (bool on = db::seek_after(e, S::trtype_attach::object_key, at, w.last_dba); on;
//          on = e.keynext(S::trtype_attach::object_key)) {
//         ... keyread, stop at another object ...
//         w.last = ...; w.last_dba = e.crget();
//     }
//
// A fresh walk passes its start value with address 0, so that an entry equal
// to the start value is met too.
//
// walk_batch runs one call of such a walk from the entry seek_after found:
// visit() decides on the entry the key stands on (stop ends the walk and
// closes the cursor, pass leaves it out, take means it was handed out and
// counted); the call returns once n entries were taken, and the cursor is
// closed at the end of the key.
#pragma once

#include <cstring>
#include <type_traits>

#include "base/core/cursor.h"
#include "base/core/engine_call.h"
#include "engine/dbtype.h"

namespace db {

// Makes current the first entry of the key that comes after (value, dba):
// after the entries of a lower value, and after those of an equal value
// whose record lies at or below dba.  false at the end of the key.
template <class V>
bool seek_after(eng& e, long field, const V& value, DB_ADDR dba, srcloc at = srcloc::current()) {
    static_assert(std::has_unique_object_representations_v<V>,
                  "key values are compared by their bytes");
    if (!e.keyfind(field, &value, at)) return e.keynext(field, at);
    for (;;) {
        V entry{};
        e.keyread(&entry, at);
        if (std::memcmp(&entry, &value, sizeof entry) != 0 || e.crget(at) > dba) return true;
        if (!e.keynext(field, at)) return false;
    }
}

enum class visit { stop, pass, take };

template <class Visit>
void walk_batch(db_handle* h, eng& e, long field, bool on, db_cursor** cursor, int n, int* count,
                Visit&& visit_entry) {
    while (*count < n) {
        if (!on) {
            db__cursor_close(h, cursor);
            return;
        }
        if (visit_entry() == visit::stop) {
            db__cursor_close(h, cursor);
            return;
        }
        if (*count < n) on = e.keynext(field);
    }
}

}  // namespace db
