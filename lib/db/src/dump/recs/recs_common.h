// What the record writers of the dump share (dump/recs/recs_*.cpp): the
// pass scope of the pass-2 and pass-3 kinds and the change-set entries of
// activities, jov activities and jov timelines.
#pragma once

#include <cstdint>

#include "dump/recs/dump_recs.h"
#include "hlinks/arrow/arrow.h"
#include "base/core/err.h"
#include "base/core/schema.h"

namespace db_dump_recs {

// A writer of a pass-2 or pass-3 kind: that pass is current while it runs.
struct in_pass2 : dump_pass_scope {
    explicit in_pass2(db_dump_state* d) : dump_pass_scope(d, d->pass2) {}
};

// One change-set or timeline entry: time; entry kind; oid.  Kinds 1 and 2
// name a hyperlink arrow and are written as the arrow's hyperlink oid.
inline void write_cset_entry(db_dump_state* d, std::int32_t time, std::int32_t kind,
                             tbs_dbid_t dbid) {
    write_time_t(d, time);
    write_int(d, kind);
    if (kind == 1 || kind == 2) {
        tbs_oid_t oid{};
        if (dbid != 0) {
            db_arrow_info_t a{};
            db::by_schema(d->schema_version,
                          [&](auto s) { db__hlink_get_arrow<decltype(s)>(d->h, dbid, &a); });
            oid = a.hlink_oid;
        }
        write_oid(d, &oid);
    } else if (kind == 3) {
        write_oid_for_dbid(d, dbid);
    } else {
        DB_INTERNAL_ERROR();
    }
}

}  // namespace db_dump_recs
