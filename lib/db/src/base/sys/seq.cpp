// Sequence counters.
#include "base/sys/seq.h"

#include "base/core/engine_call.h"
#include "base/core/err.h"
#include "base/sys/sysrec.h"

namespace {

template <class S>
typename S::control::record read_control(db::eng& e, int counter) {
    // The range is checked before the counter is used as an index, here and in the callers. The
    // control record stays current after the read, which is what lets them write it back without
    // another search.
    if (counter < 0 || counter >= DB_SEQ_COUNT) DB_INTERNAL_ERROR();
    db::find_control<S>(e);
    typename S::control::record rec{};
    e.recread(&rec);
    return rec;
}

// The counter's value plus one, refused when it would pass 0x7fffffff.
template <class Control>
std::int32_t candidate(const Control& rec, int counter) {
    // The sum is taken in 64 bits so that it cannot overflow: 0x7ffffffe gives 0x7fffffff and
    // passes, while 0x7fffffff gives 0x80000000 and is refused.
    const std::int64_t next = std::int64_t{rec.seq[counter]} + 1;
    if (next <= 0 || next > 0x7fffffff) DB_INTERNAL_ERROR();
    return static_cast<std::int32_t>(next);
}

}  // namespace

template <class S>
std::int32_t db__seq_gen_seq_num(db_handle* h, int counter) {
    db::eng e(h);
    auto rec = read_control<S>(e, counter);
    // A refusal happens before the write, so the stored counter is then unchanged.
    rec.seq[counter] = candidate(rec, counter);
    e.recwrite(&rec);
    return rec.seq[counter];
}

template <class S>
void db__seq_gen_seq_nums(db_handle* h, int first, int second, std::int32_t* first_value,
                          std::int32_t* second_value) {
    // One counter given twice would hand out the same number twice, since both values come from a
    // single read.
    if (first == second) DB_INTERNAL_ERROR();
    db::eng e(h);
    auto rec = read_control<S>(e, first);
    if (second < 0 || second >= DB_SEQ_COUNT) DB_INTERNAL_ERROR();
    // Both values are worked out before either is stored, so a refusal of the second leaves the
    // first unmoved too.
    const std::int32_t a = candidate(rec, first), b = candidate(rec, second);
    rec.seq[first] = a;
    rec.seq[second] = b;
    e.recwrite(&rec);
    *first_value = a;
    *second_value = b;
}

template <class S>
std::int32_t db__seq_gen_seq_num_unless(db_handle* h, int counter, std::uint32_t bits) {
    db::eng e(h);
    auto rec = read_control<S>(e, counter);
    const std::int32_t value = candidate(rec, counter);
    // With bits 1, a counter at 6 answers 7 and stays at 6, while a counter at 7 answers 8 and
    // moves to 8. The caller must test the same bits to know whether the number was taken.
    if ((static_cast<std::uint32_t>(value) & bits) != 0) return value;
    rec.seq[counter] = value;
    e.recwrite(&rec);
    return value;
}

template <class S>
std::int32_t db__seq_next_seq_num(db_handle* h, int counter) {
    db::eng e(h);
    // Nothing is written, so repeated calls give the same number until one is taken.
    return candidate(read_control<S>(e, counter), counter);
}

template <class S>
std::int32_t db__seq_get_seq_state(db_handle* h, int counter) {
    db::eng e(h);
    return read_control<S>(e, counter).seq[counter];
}

template <class S>
void db__seq_set_seq_state(db_handle* h, int counter, std::int32_t value, int force) {
    db::eng e(h);
    auto rec = read_control<S>(e, counter);
    // An equal value is accepted: with the counter at 10, 10 and 12 pass and 9 needs force.
    if (!force && value < rec.seq[counter]) DB_INTERNAL_ERROR();
    rec.seq[counter] = value;
    e.recwrite(&rec);
}

DB_DEFINE_BUILDS(std::int32_t, db__seq_gen_seq_num, (db_handle * h, int counter), (h, counter))
DB_DEFINE_BUILDS(void, db__seq_gen_seq_nums,
                 (db_handle * h, int first, int second, std::int32_t* first_value,
                  std::int32_t* second_value),
                 (h, first, second, first_value, second_value))
DB_DEFINE_BUILDS(std::int32_t, db__seq_next_seq_num, (db_handle * h, int counter), (h, counter))
DB_DEFINE_BUILDS(std::int32_t, db__seq_gen_seq_num_unless,
                 (db_handle * h, int counter, std::uint32_t bits), (h, counter, bits))
DB_DEFINE_BUILDS(std::int32_t, db__seq_get_seq_state, (db_handle * h, int counter), (h, counter))
DB_DEFINE_BUILDS(void, db__seq_set_seq_state,
                 (db_handle * h, int counter, std::int32_t value, int force),
                 (h, counter, value, force))
