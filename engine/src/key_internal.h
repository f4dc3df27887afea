// State of the current key operation, shared by the B-tree and the key
// calls.  Only engine code of those modules includes this header.
#pragma once

#include <cstdint>

#include "dbstate.h"
#include "btree.h"
#include "dio.h"

namespace key_detail {

// Set by key_init for one field and valid for the rest of the engine call.
struct key_op {
    const FIELD_ENTRY* cfld;  // the key field
    int fldno;                // its task-wide field index
    int keyno;                // its task-wide key number (cursor index)
    int prefix;               // key number within its database
    bool unique;
    int keyfile;
    int key_len;
    int max_slots;
    int slot_len;
    int mid_slot;
    KEY_INFO* curkey;
    int cmp_kind;  // how key values of cfld compare (key_cmp_kind)
    // A compound key's components in key order, with how each compares,
    // so that a search does not walk the key table at every comparison.
    struct part {
        const FIELD_ENTRY* fld;
        std::int32_t off;
        std::int32_t kind;  // key_cmp_kind of the component
    };
    static constexpr int MAX_PARTS = 16;
    part parts[MAX_PARTS];
    int nparts;
};
extern key_op kop;

// Whom kop was last set up for: the field of a task over the tables it had
// then (kop is process-wide, so the task is part of it), and the field
// number a key call named it by (-1 none): that number names the same
// field for as long as the rest holds.
struct key_setup_memo {
    const void* task = nullptr;
    std::uint64_t gen = 0;
    const FIELD_ENTRY* fields = nullptr;
    const KEY_INFO* cursors = nullptr;
    const DB_ENTRY* db = nullptr;
    int fldno = -1;
    long number = -1;
};
extern key_setup_memo kop_for;

// key_init for the field a key call names by `number`, when kop is still
// set up for it: true, with the call's state as key_init leaves it.  False
// when the caller must look the number up and call key_init.
inline bool key_init_again(long number) {
    ENGINE_STATE& g = db_global;
    if (number < 0 || kop_for.number != number || kop_for.task != Tarvotask.v ||
        kop_for.gen != key_tables_gen || kop_for.fields != g.field_table ||
        kop_for.cursors != g.key.cursors || kop_for.db != g.curr_db_table)
        return false;
    g.key.last_fldno = static_cast<std::int16_t>(kop.fldno);
    dio_setdef(kop.keyfile);
    return true;
}
// After key_init(field) succeeded for the field that `number` names.
inline void key_named(int field, long number) {
    if (kop_for.fldno == field) kop_for.number = number;
}

// Key values that the B-tree compares inline, without the general field
// comparison: single signed or unsigned 16- and 32-bit integers and
// character strings (strings only while no country table is loaded).
inline constexpr int KCMP_GENERAL = 0;
inline constexpr int KCMP_I16 = 1;
inline constexpr int KCMP_U16 = 2;
inline constexpr int KCMP_I32 = 3;
inline constexpr int KCMP_U32 = 4;
inline constexpr int KCMP_STRING = 5;
// A compound key of at most key_op::MAX_PARTS components: component by
// component, each as its own kind.
inline constexpr int KCMP_COMPOUND = 6;
int key_cmp_kind(const FIELD_ENTRY* f);
// Sets op.cmp_kind (and op.parts for a compound key) for op.cfld.
void key_cmp_setup(key_op& op);

// Offsets inside a key node and an entry slot.
inline constexpr int ND_USED = 4;
inline constexpr int ND_SLOTS = 6;
inline constexpr int SL_CHILD = 0;
inline constexpr int SL_PREFIX = DBA_SIZE;
inline constexpr std::int64_t NO_CHILD = -1;

// Copies a key value into the form the key file holds: a character string
// field as a string of at most the key length, zero-filled, any other field
// as its bytes.
void key_copy(const FIELD_ENTRY* fld, char* dst, const char* src);

}  // namespace key_detail
