// The knob table inside the broker client: one record per knob, in the
// table's own order (not the id order), ended by a record of id 0.
#pragma once

#include <array>
#include <cstdint>

#include "brenx/brenx_knob.h"

namespace brenx_knob_impl {

struct knoblet {
    std::int32_t present;
    std::int32_t kind;  // its slot index when present (or absent with its index); else 0
    const char* value;  // the default slot's built-in spelling
    const char* aux;    // host slot: subdirectory; user slot: command template
};

struct knob {
    std::uint32_t id;  // 1 .. 57; 0 ends the table
    std::int32_t name_ready;
    char name[BRENX_KNOB_NAME_SIZE];
    std::int32_t description_ready;
    char* description;  // heap
    std::int32_t type;
    std::int32_t range_check;  // 0: values are not checked
    std::int32_t int_range_kind;
    std::int32_t bound_a, bound_b;
    std::int32_t str_range_kind;
    const char* allowed;  // comma-separated
    knoblet knoblets[BRENX_KNOBLET_KINDS];
    // Catalog indexes of the name and the description texts.
    std::int32_t name_text, description_text;
};

inline constexpr int TABLE_SIZE = BRENX_KNOB_COUNT + 1;
extern std::array<knob, TABLE_SIZE> table;

// The order in which the knobs are declared (names and descriptions
// formatted from the catalog).
extern const std::array<std::uint32_t, BRENX_KNOB_COUNT> declaration_order;

}  // namespace brenx_knob_impl

namespace brenx_knob_impl {

// A value text as it is read from a store or written to one.
struct value_text {
    char text[BRENX_KNOB_VALUE_SIZE];
};

// The record of the id, with messages 1 and 2 when there is none (null).
knob* find(std::uint32_t id);
// The knob's name, its names and descriptions formatted when they are not.
const char* name_of(knob* k);
const char* description_of(knob* k);

// A slot's value text by the kind the slot carries: 0, 1002 when the level
// has none, or a failure (reported).
tbs_status_t read_value(knob* k, int kind, const char* rgy_host, value_text* out);
// Stores the text at the level (null: removes it).
tbs_status_t write_value(knob* k, int kind, const char* rgy_host, const char* text);

// The user level's value from the command template and the user's profile:
// 0, 1002 when no entry matches, 1001 without a template (message 12),
// 1072 for a template of 1,024 characters or more (message 12) or a result
// that would not fit its 1,024 bytes.
tbs_status_t eval_template(knob* k, value_text* out);

}  // namespace brenx_knob_impl
