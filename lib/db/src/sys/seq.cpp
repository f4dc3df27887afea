// Sequence counters.
#include "sys/seq.h"

#include "core/engine_call.h"
#include "core/err.h"
#include "sys/records.h"
#include "sys/sysrec.h"

namespace {

// Every operation below starts here, so the range check on counter comes before any use of it as
// an index into counters. The record is returned by value, so changes to it stay local until a
// caller passes it to recwrite.
template <class S>
db::control_rec read_control(db::eng& e, int counter) {
    if (counter < 0 || counter >= DB_SEQ_COUNT) DB_INTERNAL_ERROR();
    db::find_control<S>(e);
    db::control_rec rec{};
    e.recread(&rec);
    return rec;
}

// The counter's value plus one, refused when it would pass 0x7fffffff.
std::int32_t candidate(const db::control_rec& rec, int counter) {
    // Widening before the addition keeps it from overflowing: a stored 0x7fffffff becomes
    // 0x80000000 and is refused below, while 41 gives 42. A stored 0 gives 1, the lowest number
    // that passes.
    const std::int64_t next = std::int64_t{rec.counters[counter]} + 1;
    if (next <= 0 || next > 0x7fffffff) DB_INTERNAL_ERROR();
    return static_cast<std::int32_t>(next);
}

}  // namespace

template <class S>
std::int32_t db__seq_gen_seq_num(db_handle* h, int counter) {
    db::eng e(h);
    db::control_rec rec = read_control<S>(e, counter);
    // Only this element changes; the other counters go back as they were read.
    rec.counters[counter] = candidate(rec, counter);
    e.recwrite(&rec);
    return rec.counters[counter];
}

// Works out the number db__seq_gen_seq_num would hand out but writes nothing, so repeated calls
// give the same answer until the counter changes.
template <class S>
std::int32_t db__seq_next_seq_num(db_handle* h, int counter) {
    db::eng e(h);
    return candidate(read_control<S>(e, counter), counter);
}

template <class S>
std::int32_t db__seq_get_seq_state(db_handle* h, int counter) {
    db::eng e(h);
    return read_control<S>(e, counter).counters[counter];
}

template <class S>
void db__seq_set_seq_state(db_handle* h, int counter, std::int32_t value, int force) {
    db::eng e(h);
    db::control_rec rec = read_control<S>(e, counter);
    // Without force a counter may stay or rise but not fall: with 10 stored, 10 passes and 9 is
    // refused.
    if (!force && value < rec.counters[counter]) DB_INTERNAL_ERROR();
    rec.counters[counter] = value;
    e.recwrite(&rec);
}

DB_DEFINE_BUILDS(std::int32_t, db__seq_gen_seq_num, (db_handle * h, int counter), (h, counter))
DB_DEFINE_BUILDS(std::int32_t, db__seq_next_seq_num, (db_handle * h, int counter), (h, counter))
DB_DEFINE_BUILDS(std::int32_t, db__seq_get_seq_state, (db_handle * h, int counter), (h, counter))
DB_DEFINE_BUILDS(void, db__seq_set_seq_state,
                 (db_handle * h, int counter, std::int32_t value, int force),
                 (h, counter, value, force))
