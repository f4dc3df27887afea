// The change-set and timeline entries that activities, jov activities and
// jov timelines carry: time; kind; for kinds 1 and 2 the oid of the
// hyperlink whose arrow the entry names, for kind 3 an object.
#pragma once

#include <cstdint>
#include <cstdio>

#include "db/db_meta.h"
#include "load/run/load.h"
#include "tbs/uuid.h"

struct load_cset_entry {
    std::int32_t time = 0;
    std::int32_t kind = 0;
    tbs_oid_t oid{};
};

// n entries read into the record area; a kind other than 1, 2 or 3 fails the
// record.
inline load_cset_entry* load_read_cset_entries(db_load_state* l, std::uint32_t n) {
    auto* entries = load_alloc_array<load_cset_entry>(l, n);
    for (std::uint32_t i = 0; i < n; ++i) {
        load_cset_entry& e = entries[i];
        e = load_cset_entry{};
        e.time = RD_LX(l);
        e.kind = static_cast<std::int32_t>(RD_X(l));
        if (e.kind != 1 && e.kind != 2 && e.kind != 3) {
            char what[96];
            std::snprintf(what, sizeof what, "Unexpected change-set or timeline entry kind %d.",
                          static_cast<int>(e.kind));
            load_fail_record(l, what);
        }
        RD_OID(l, &e.oid);
    }
    return entries;
}

// The dbid an entry names in the new database: the object's for kind 3;
// for kinds 1 and 2 the arrow of the hyperlink (made from its own record
// earlier in pass 2), 0 for the null oid.
inline tbs_dbid_t load_cset_entry_dbid(db_load_state* l, const load_cset_entry& e) {
    if (e.kind == 3) return oid_to_dbid(l, &e.oid);
    static const tbs_oid_t null_oid{};
    if (tbs_uuid_eq(&e.oid, &null_oid)) return 0;
    tbs_dbid_t arrow = 0;
    LOAD_CHECK(l, db_hlink_find_arrow(l->h, &e.oid, &arrow));
    return arrow;
}

// The entries in the layout of the list calls (time; kind; dbid), from the
// record area.
template <class Entry>
Entry* load_cset_entries_for_call(db_load_state* l, const load_cset_entry* entries,
                                  std::uint32_t n) {
    auto* out = load_alloc_array<Entry>(l, n);
    for (std::uint32_t i = 0; i < n; ++i) {
        out[i] = Entry{};
        out[i].time = entries[i].time;
        out[i].kind = static_cast<decltype(out[i].kind)>(entries[i].kind);
        out[i].dbid = load_cset_entry_dbid(l, entries[i]);
    }
    return out;
}
