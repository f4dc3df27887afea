// State of the current key operation, shared by the B-tree and the key
// calls.  Only engine code of those modules includes this header.
#pragma once

#include <cstdint>

#include "dbstate.h"
#include "btree.h"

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
