// The record writers of the dump for the header and the zero link counts of derived objects: the
// kinds that load/run/load_engine.cpp reads back. Each comment gives the record's fields in order
// after "[ kind".
#include "dump/recs/dump_recs.h"

#include "dump/recs/recs_common.h"

using namespace db_dump_recs;

// Kind 1: format; schema version.
void write_first(db_dump_state* d) {
    start_dump_rec(d, DK_HEADER);
    write_int(d, d->format);
    write_int(d, d->schema_version);
    end_dump_rec(d);
}

// Kind 44 (pass 2): derived object.
void write_do_link_count_zero(db_dump_state* d, const tbs_oid_t& dobj) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_DO_LINK_COUNT_ZERO);
    write_oid(d, &dobj);
    end_dump_rec(d);
}
