// Knob lookups, value spellings, range checks and the typed reads and
// writes of effective values and single levels.
#include "brenx/brenx_knob.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "knob_table.h"
#include "ks/imsg.h"
#include "ks/imsg_format.h"
#include "ks/mbutl.h"
#include "ks/stg.h"
#include "ks/strutl.h"
#include "ks/trace.h"
#include "tbs/status.h"

// Answers the public knob calls: looks a knob up by id or name, reads its effective value or a
// single level, and checks and stores new values. Calls that touch the table hold brenx_knob_guard
// for their whole length, and the helpers in brenx_knob_impl take no lock of their own. A read
// goes through find, type_is and read_value to a converter that turns the stored text into the
// caller's type. A write is checked before write_value stores its text, while reads make no range
// check. Names and descriptions are formatted into the table on first use.
zephthread_mutex brenx_knob_lock = ZEPHTHREAD_MUTEX_INITIALIZER;

namespace brenx_knob_impl {

namespace {

// The arguments feed the catalog text at index, so they must match its format in number, order and
// type.
void error(int index, auto... args) {
    imsg_print(IMSG_ERROR, &_brenx_knob_brenx_msg_table, index, args...);
}

// Searches by id because table order is not id order: 15 and 16 stand before 11, and 53 before 50.
// An id of 0 marks the end of the filled entries.
knob* record_of(std::uint32_t id) {
    for (knob& k : table) {
        if (k.id == 0) break;
        if (k.id == id) return &k;
    }
    return nullptr;
}

// Formats the name and description of one knob from the catalog.
void declare(std::uint32_t id) {
    // An id outside the range gets a different message from one in range that no entry carries.
    if (id < 1 || id > BRENX_KNOB_COUNT) {
        error(BRENX_KNOB_MSG_BAD_ID, static_cast<int>(id));
        return;
    }
    knob* k = record_of(id);
    if (k == nullptr) {
        error(BRENX_KNOB_MSG_NO_ID, static_cast<int>(id));
        return;
    }
    // The name goes into the record's own buffer and is marked ready before the description is
    // tried, so a failed description does not cost the name.
    imsg_snprintf_taggable(IMSG_TAG_NEVER, k->name, sizeof k->name, &_brenx_knob_brenx_msg_table,
                           k->name_text);
    k->name_ready = 1;
    char* text = nullptr;
    if (imsg_dynamic_len_snprintf(&text, 150, 10000, &_brenx_knob_brenx_msg_table,
                                  k->description_text) < 0 ||
        text == nullptr) {
        // The failure is reported only when tracing asks for it. description_ready stays 0, so the
        // next description_of tries again.
        if (imsg_get_desired_verbosity() >= 1 && imsg_should_trace(BRENX_KNOB_SUBSYS, 1))
            imsg_print(IMSG_ERROR,
                       "imsg_dynamic_len_snprintf failure while scanning the description of the "
                       "property \"%s\".\n",
                       -1, k->name);
        return;
    }
    // Frees the text of an earlier round, which exists when declare_all runs again because another
    // knob still lacked its description.
    stg_free(k->description);
    k->description = text;
    k->description_ready = 1;
}

// One missing text formats the whole catalog, so later lookups find their names ready.
void declare_all() {
    for (std::uint32_t id : declaration_order) declare(id);
}

}  // namespace

// Unlike record_of it prints why a lookup failed, so callers just return TBS_ST_ERROR.
knob* find(std::uint32_t id) {
    if (id < 1 || id > BRENX_KNOB_COUNT) {
        error(BRENX_KNOB_MSG_BAD_ID, static_cast<int>(id));
        return nullptr;
    }
    knob* k = record_of(id);
    if (k == nullptr) error(BRENX_KNOB_MSG_NO_ID, static_cast<int>(id));
    return k;
}

// The result points into the knob's record, so it must not be freed, and formatting can happen
// under any message that prints a name.
const char* name_of(knob* k) {
    if (!k->name_ready) declare_all();
    return k->name;
}

const char* description_of(knob* k) {
    if (!k->description_ready) declare_all();
    // When formatting failed the description is still null and is given out as an empty string, so
    // callers need no null check.
    return k->description != nullptr ? k->description : "";
}

}  // namespace brenx_knob_impl

using namespace brenx_knob_impl;

namespace {

const imsg_msg_table* const T = &_brenx_knob_brenx_msg_table;

// Has to pass before kind is used as an index into knoblets; negative kinds and
// BRENX_KNOBLET_KINDS itself are refused.
bool valid_kind(int kind) {
    if (kind >= 0 && kind < BRENX_KNOBLET_KINDS) return true;
    imsg_print(IMSG_ERROR, T, BRENX_KNOB_MSG_UNKNOWN_KIND, kind);
    return false;
}

bool type_is(knob* k, std::int32_t type) {
    if (k->type == type) return true;
    imsg_print(IMSG_ERROR, T, BRENX_KNOB_MSG_WRONG_TYPE, name_of(k));
    return false;
}

// The slot of the index must carry that kind and be present.
bool slot_ok(knob* k, int kind) {
    if (!valid_kind(kind)) return false;
    const knoblet& l = k->knoblets[kind];
    // A slot marked empty in the table carries kind 0. Slot 2 of knob 2 is such a slot, so asking
    // for kind 2 ends here.
    if (l.kind != kind) {
        imsg_print(IMSG_ERROR, T, BRENX_KNOB_MSG_BAD_KNOBLET, name_of(k), kind);
        return false;
    }
    // An absent slot may still carry its own kind: slot 2 of knob 8 has kind 2 and is stopped here
    // instead.
    if (!l.present) {
        imsg_print(IMSG_ERROR, T, BRENX_KNOB_MSG_NO_KNOBLET, name_of(k), kind);
        return false;
    }
    return true;
}

// Names the offending text, the knob and the type it expects; the callers turn this into
// TBS_ST_EINVAL.
void bad_value(knob* k, const char* text) {
    imsg_print(IMSG_ERROR, T, BRENX_KNOB_MSG_BAD_VALUE, text, name_of(k),
               brenx_knob_type_spelling(k->type));
}

// ---- Spellings ----------------------------------------------------------------------

bool parse_boolean(const char* text, int* value) {
    // These two words are accepted in any letter case. Other spellings such as "1" or "yes" are
    // refused and leave value untouched.
    if (strcasecmp(text, "TRUE") == 0) {
        *value = 1;
        return true;
    }
    if (strcasecmp(text, "FALSE") == 0) {
        *value = 0;
        return true;
    }
    return false;
}

bool parse_integer(const char* text, std::int32_t* value) {
    long v = 0;
    if (strutl_kstr_or_str_to_long(text, &v) != 0) return false;
    // Kept to 32 bits; a value that is not zero never becomes zero.
    std::int32_t w = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    // With a 64-bit long, 4294967296 has 32 zero low bits and becomes 1 here, while 4294967301 is
    // simply cut to 5.
    if (v != 0 && w == 0) w = 1;
    *value = w;
    return true;
}

bool copy_string(const char* text, std::size_t size, char* buf) {
    const std::size_t len = std::strlen(text);
    // The terminator needs a byte too: "TRUE" has length 4 and is refused for size 4 but fits size
    // 5. A size of 0 refuses everything, and buf is not touched.
    if (buf == nullptr || len >= size) return false;
    std::memcpy(buf, text, len + 1);
    return true;
}

// ---- Reading ------------------------------------------------------------------------

// Converts a value text; false after message 8.
using converter = bool (*)(knob* k, const char* text, void* out, std::size_t size);

// out must point to an int. The void pointer hides that from the compiler, so the typed calls
// below pair each converter with its type.
bool to_boolean(knob* k, const char* text, void* out, std::size_t) {
    if (parse_boolean(text, static_cast<int*>(out))) return true;
    bad_value(k, text);
    return false;
}
bool to_integer(knob* k, const char* text, void* out, std::size_t) {
    if (parse_integer(text, static_cast<std::int32_t*>(out))) return true;
    bad_value(k, text);
    return false;
}
// A text too long for the caller's buffer is reported like a badly spelled value, not cut short.
bool to_string(knob* k, const char* text, void* out, std::size_t size) {
    if (copy_string(text, size, static_cast<char*>(out))) return true;
    bad_value(k, text);
    return false;
}

// The effective value: the present levels from the user's down to the
// default, the first that has a value deciding.
tbs_status_t effective(std::uint32_t id, std::int32_t type, const char* rgy_host, converter conv,
                       void* out, std::size_t size) {
    brenx_knob_guard lock;
    knob* k = find(id);
    if (k == nullptr) return TBS_ST_ERROR;
    if (!type_is(k, type)) return TBS_ST_ERROR;
    // Counts down through the slots, so a user value hides a host value, which hides a site value,
    // which hides the default.
    for (int kind = BRENX_KNOBLET_USER; kind >= BRENX_KNOBLET_DEFAULT; --kind) {
        if (!k->knoblets[kind].present) continue;
        value_text v;
        const tbs_status_t st = read_value(k, k->knoblets[kind].kind, rgy_host, &v);
        // A level without a value is no failure; the search goes on to the next lower one.
        if (st == TBS_ST_NOT_FOUND) continue;
        // Other failures end the search, so a level that exists but cannot be read is not masked
        // by a lower one.
        if (st != TBS_STATUS_OK) return st;
        // The first value found decides even if it does not convert: a bad integer in the host
        // file of knob 30 gives TBS_ST_EINVAL, although the default "0" lies below it.
        return conv(k, v.text, out, size) ? TBS_STATUS_OK : TBS_ST_EINVAL;
    }
    // Reading the default level succeeds whenever that level is present, so this is reached only
    // by a knob without one.
    imsg_print(IMSG_ERROR, T, BRENX_KNOB_MSG_NO_DEFAULT, name_of(k));
    return TBS_ST_ERROR;
}

// One level, typed (type >= 0) or as its spelling (type -1).
tbs_status_t one_level(std::uint32_t id, int kind, std::int32_t type, const char* rgy_host,
                       int* found, converter conv, void* out, std::size_t size) {
    brenx_knob_guard lock;
    // Cleared before the first check, so found is 0 on every failure as well.
    if (found != nullptr) *found = 0;
    knob* k = find(id);
    if (k == nullptr) return TBS_ST_ERROR;
    // Type -1 skips this check, which lets a knob of any type be read as text.
    if (type >= 0 && !type_is(k, type)) return TBS_ST_ERROR;
    if (!slot_ok(k, kind)) return TBS_ST_ERROR;
    value_text v;
    const tbs_status_t st = read_value(k, kind, rgy_host, &v);
    // No value at this level is a success with found left at 0 and out not written, so callers
    // must look at found first.
    if (st == TBS_ST_NOT_FOUND) return TBS_STATUS_OK;
    if (st != TBS_STATUS_OK) return st;
    if (!conv(k, v.text, out, size)) return TBS_ST_EINVAL;
    if (found != nullptr) *found = 1;
    return TBS_STATUS_OK;
}

// ---- Range checks -------------------------------------------------------------------

tbs_status_t check_integer(knob* k, std::int32_t value) {
    // Without a range check any value passes, and the knob's type is not looked at either.
    if (!k->range_check) return TBS_STATUS_OK;
    if (!type_is(k, BRENX_KNOB_INTEGER)) return TBS_ST_ERROR;
    const char* name = name_of(k);
    // Plain ints match the %d conversions of the messages below.
    const int a = k->bound_a, b = k->bound_b, v = value;
    // AT_LEAST and AT_MOST both take their limit from bound_a; bound_b counts only for BETWEEN,
    // whose limits are inclusive. Knob 12 runs from 0 to 1440, so 1440 passes and 1441 gives
    // TBS_ST_EINVAL.
    switch (k->int_range_kind) {
    case BRENX_KNOB_RANGE_NONZERO:
        if (v != 0) return TBS_STATUS_OK;
        imsg_print(IMSG_ERROR, T, BRENX_KNOB_MSG_NONZERO, name, v);
        return TBS_ST_EINVAL;
    case BRENX_KNOB_RANGE_NONNEGATIVE:
        if (v >= 0) return TBS_STATUS_OK;
        imsg_print(IMSG_ERROR, T, BRENX_KNOB_MSG_NONNEGATIVE, name, v);
        return TBS_ST_EINVAL;
    case BRENX_KNOB_RANGE_AT_LEAST:
        if (v >= a) return TBS_STATUS_OK;
        imsg_print(IMSG_ERROR, T, BRENX_KNOB_MSG_AT_LEAST, name, a, v);
        return TBS_ST_EINVAL;
    case BRENX_KNOB_RANGE_AT_MOST:
        if (v <= a) return TBS_STATUS_OK;
        imsg_print(IMSG_ERROR, T, BRENX_KNOB_MSG_AT_MOST, name, a, v);
        return TBS_ST_EINVAL;
    case BRENX_KNOB_RANGE_BETWEEN:
        if (v >= a && v <= b) return TBS_STATUS_OK;
        imsg_print(IMSG_ERROR, T, BRENX_KNOB_MSG_BETWEEN, name, a, b, v);
        return TBS_ST_EINVAL;
    // A range kind not handled above fails without a message.
    default: return TBS_ST_ERROR;
    }
}

tbs_status_t check_string(knob* k, const char* text) {
    if (!k->range_check) return TBS_STATUS_OK;
    if (!type_is(k, BRENX_KNOB_STRING)) return TBS_ST_ERROR;
    // A null list counts as empty. It then has no members and refuses every text.
    const char* allowed = k->allowed != nullptr ? k->allowed : "";
    if (std::strlen(allowed) > BRENX_KNOB_VALUE_SIZE - 1) return TBS_ST_EINVAL;
    std::vector<std::string> members;
    try {
        // Splits at commas without trimming blanks, so "-reserved -unreserved" in knob 3's list is
        // a single member. A comma at the end adds no empty member, but two commas in a row do.
        for (const char* p = allowed; *p != '\0';) {
            const char* comma = std::strchr(p, ',');
            const std::size_t len =
                comma != nullptr ? static_cast<std::size_t>(comma - p) : std::strlen(p);
            members.emplace_back(p, len);
            p += len;
            if (*p == ',') ++p;
        }
    } catch (const std::bad_alloc&) {
        // Running out of memory becomes a status here, so the exception does not leave this
        // function.
        return TBS_ST_ENOMEM;
    }
    for (const std::string& m : members)
        if (strutl_stricoll(m.c_str(), text) == 0) return TBS_STATUS_OK;
    imsg_print(IMSG_ERROR, T, BRENX_KNOB_MSG_ONE_OF, name_of(k), allowed, text);
    return TBS_ST_EINVAL;
}

// Booleans have no range of their own, so a range-checked knob passes here only if it is a
// boolean.
tbs_status_t check_boolean(knob* k) {
    if (!k->range_check) return TBS_STATUS_OK;
    return type_is(k, BRENX_KNOB_BOOLEAN) ? TBS_STATUS_OK : TBS_ST_ERROR;
}

// ---- Writing ------------------------------------------------------------------------

// A typed write: the type, the slot, the range, then the store.
template <class Check>
tbs_status_t typed_write(std::uint32_t id, int kind, std::int32_t type, const char* rgy_host,
                         const char* text, Check check) {
    brenx_knob_guard lock;
    knob* k = find(id);
    if (k == nullptr) return TBS_ST_ERROR;
    if (!type_is(k, type) || !slot_ok(k, kind)) return TBS_ST_ERROR;
    // The check runs under the lock and before the store, so a refused value leaves the stored one
    // as it was.
    const tbs_status_t st = check(k);
    if (st != TBS_STATUS_OK) return st;
    return write_value(k, kind, rgy_host, text);
}

}  // namespace

// Returns literals and needs no lock, which lets bad_value call it while the lock is held.
const char* brenx_knob_type_spelling(std::int32_t type) {
    switch (type) {
    case BRENX_KNOB_BOOLEAN: return "boolean";
    case BRENX_KNOB_INTEGER: return "integer";
    case BRENX_KNOB_STRING: return "string";
    default: return "??unknown??";
    }
}

// The name belongs to the table and is not the caller's to free. On failure the caller's pointer
// is not written.
tbs_status_t brenx_knob_name(std::uint32_t id, const char** name) {
    brenx_knob_guard lock;
    knob* k = find(id);
    if (k == nullptr) return TBS_ST_ERROR;
    *name = name_of(k);
    return TBS_STATUS_OK;
}

// The text stays owned by the knob; the caller must not free it.
tbs_status_t brenx_knob_description(std::uint32_t id, const char** text) {
    brenx_knob_guard lock;
    knob* k = find(id);
    if (k == nullptr) return TBS_ST_ERROR;
    *text = description_of(k);
    return TBS_STATUS_OK;
}

tbs_status_t brenx_knob_id_by_name(const char* name, std::uint32_t* id) {
    brenx_knob_guard lock;
    *id = 0;
    // The id has already been set to 0, so a null name leaves no stale id behind.
    if (name == nullptr) return TBS_ST_NOT_FOUND;
    for (knob& k : table) {
        if (k.id == 0) break;
        // The first search by name formats the catalog, since name_of needs the names ready.
        if (strutl_stricoll(name_of(&k), name) == 0) {
            *id = k.id;
            return TBS_STATUS_OK;
        }
    }
    return TBS_ST_NOT_FOUND;
}

tbs_status_t brenx_knob_id_by_name_and_knoblet(const char* name, int kind, std::uint32_t* id) {
    // brenx_knob_id_by_name takes the guard again while it is held here, so the guard must allow
    // nesting on one thread.
    brenx_knob_guard lock;
    std::uint32_t found = 0;
    if (kind < 0 || kind >= BRENX_KNOBLET_KINDS || brenx_knob_id_by_name(name, &found) != 0)
        return TBS_ST_NOT_FOUND;
    // The id was just taken from the table, so find has a record to return. Unlike
    // brenx_knob_id_by_name, a failure leaves the caller's id unchanged.
    if (!find(found)->knoblets[kind].present) return TBS_ST_NOT_FOUND;
    *id = found;
    return TBS_STATUS_OK;
}

tbs_status_t brenx_knob_type(std::uint32_t id, std::int32_t* type) {
    brenx_knob_guard lock;
    knob* k = find(id);
    if (k == nullptr) return TBS_ST_ERROR;
    *type = k->type;
    return TBS_STATUS_OK;
}

// Start with position 0 and pass each result back in until it is 0. Knobs come in table order:
// position 10 gives id 15 and returns 11.
int brenx_knob_next(int position, std::uint32_t* id) {
    brenx_knob_guard lock;
    *id = 0;
    if (position < 0 || position >= TABLE_SIZE) return 0;
    *id = table[static_cast<std::size_t>(position)].id;
    return *id != 0 ? position + 1 : 0;
}

int brenx_knob_next_with_knoblet(int kind, int position, std::uint32_t* id) {
    brenx_knob_guard lock;
    *id = 0;
    if (kind < 0 || kind >= BRENX_KNOBLET_KINDS) return 0;
    // A negative position starts past the end, so the loop does not run and the result is 0.
    for (int p = position < 0 ? TABLE_SIZE : position; p < TABLE_SIZE; ++p) {
        const knob& k = table[static_cast<std::size_t>(p)];
        if (k.id == 0) break;
        if (k.knoblets[kind].present) {
            *id = k.id;
            // The result is the position after the match. For kind 1 from position 2, knob 3 is
            // skipped, knob 4 at position 3 matches, and 4 is returned.
            return p + 1;
        }
    }
    return 0;
}

// ---- Effective values -----------------------------------------------------------------

tbs_status_t brenx_knob_get_boolean(std::uint32_t id, const char* rgy_host, int* value) {
    // The size of 0 is a filler; the boolean and integer converters ignore it.
    return effective(id, BRENX_KNOB_BOOLEAN, rgy_host, to_boolean, value, 0);
}

tbs_status_t brenx_knob_get_integer(std::uint32_t id, const char* rgy_host, std::int32_t* value) {
    return effective(id, BRENX_KNOB_INTEGER, rgy_host, to_integer, value, 0);
}

tbs_status_t brenx_knob_get_string(std::uint32_t id, const char* rgy_host, std::size_t size,
                                   char* buf) {
    return effective(id, BRENX_KNOB_STRING, rgy_host, to_string, buf, size);
}

tbs_status_t brenx_knob_get_value_spelling(std::uint32_t id, const char* rgy_host, std::size_t size,
                                           char* buf) {
    // Leaves an empty string behind on failure. The read below is the string read, so a boolean or
    // integer knob fails on its type.
    if (buf != nullptr && size > 0) buf[0] = '\0';
    return brenx_knob_get_string(id, rgy_host, size, buf);
}

// ---- One level --------------------------------------------------------------------------

tbs_status_t brenx_knoblet_get_boolean(std::uint32_t id, int kind, const char* rgy_host, int* found,
                                       int* value) {
    return one_level(id, kind, BRENX_KNOB_BOOLEAN, rgy_host, found, to_boolean, value, 0);
}

tbs_status_t brenx_knoblet_get_integer(std::uint32_t id, int kind, const char* rgy_host, int* found,
                                       std::int32_t* value) {
    return one_level(id, kind, BRENX_KNOB_INTEGER, rgy_host, found, to_integer, value, 0);
}

tbs_status_t brenx_knoblet_get_string(std::uint32_t id, int kind, const char* rgy_host, int* found,
                                      std::size_t size, char* buf) {
    return one_level(id, kind, BRENX_KNOB_STRING, rgy_host, found, to_string, buf, size);
}

tbs_status_t brenx_knoblet_get_value_spelling(std::uint32_t id, int kind, const char* rgy_host,
                                              int* found, std::size_t size, char* buf) {
    // Type -1 turns the type check off and to_string copies the stored text as it is, so this
    // works for integers and booleans too.
    return one_level(id, kind, -1, rgy_host, found, to_string, buf, size);
}

tbs_status_t brenx_knoblet_set_boolean(std::uint32_t id, int kind, const char* rgy_host, int flag) {
    // Any flag other than 0 is stored as "TRUE".
    return typed_write(id, kind, BRENX_KNOB_BOOLEAN, rgy_host, flag != 0 ? "TRUE" : "FALSE",
                       [](knob* k) { return check_boolean(k); });
}

tbs_status_t brenx_knoblet_set_integer(std::uint32_t id, int kind, const char* rgy_host,
                                       std::int32_t value) {
    // The longest 32-bit value, -2147483648, needs 11 characters and a terminator, so 16 bytes are
    // enough.
    char text[16];
    std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
    return typed_write(id, kind, BRENX_KNOB_INTEGER, rgy_host, text,
                       [value](knob* k) { return check_integer(k, value); });
}

tbs_status_t brenx_knoblet_set_string(std::uint32_t id, int kind, const char* rgy_host,
                                      const char* text) {
    // Null must be stopped here because write_value takes a null text as an order to remove the
    // value.
    if (text == nullptr) return TBS_ST_EINVAL;
    return typed_write(id, kind, BRENX_KNOB_STRING, rgy_host, text,
                       [text](knob* k) { return check_string(k, text); });
}

tbs_status_t brenx_knoblet_set_value_from_spelling(std::uint32_t id, int kind, const char* rgy_host,
                                                   const char* text) {
    brenx_knob_guard lock;
    knob* k = find(id);
    // The kind is checked because it indexes knoblets below. Presence is not asked, unlike in the
    // typed writes.
    if (k == nullptr || !valid_kind(kind)) return TBS_ST_ERROR;
    if (text == nullptr) return TBS_ST_EINVAL;
    tbs_status_t st = TBS_STATUS_OK;
    switch (k->type) {
    case BRENX_KNOB_BOOLEAN: {
        int v = 0;
        // The converted value serves the checks only. The text itself is stored in the caller's
        // spelling and converted again by every typed read.
        if (!to_boolean(k, text, &v, 0)) return TBS_ST_EINVAL;
        st = check_boolean(k);
        break;
    }
    case BRENX_KNOB_INTEGER: {
        std::int32_t v = 0;
        if (!to_integer(k, text, &v, 0)) return TBS_ST_EINVAL;
        st = check_integer(k, v);
        break;
    }
    case BRENX_KNOB_STRING: st = check_string(k, text); break;
    default:
        // A knob of unknown type has no spelling rules, so nothing is stored.
        imsg_print(IMSG_ERROR, T, BRENX_KNOB_MSG_BAD_TYPE, name_of(k), static_cast<int>(k->type));
        return TBS_ST_ERROR;
    }
    if (st != TBS_STATUS_OK) return st;
    // The slot of that index acts by the kind it carries: an empty slot is
    // taken for the default, which is never written.
    return write_value(k, k->knoblets[kind].kind, rgy_host, text);
}

tbs_status_t brenx_knoblet_unset_value(std::uint32_t id, int kind, const char* rgy_host) {
    brenx_knob_guard lock;
    knob* k = find(id);
    if (k == nullptr) return TBS_ST_ERROR;
    if (!valid_kind(kind)) return TBS_ST_ERROR;
    // The null text means removal. The kind is the one the slot carries, so an empty slot ends in
    // the refusal to update the default.
    return write_value(k, k->knoblets[kind].kind, rgy_host, nullptr);
}

// Returning to the install default means removing the host value, after which the lower levels
// decide again.
tbs_status_t adm_host_knoblet_set_install_default(std::uint32_t id, const char* rgy_host) {
    return brenx_knoblet_unset_value(id, BRENX_KNOBLET_HOST, rgy_host);
}

// No install default is kept per host, so the answer is the same for any arguments and the output
// is not written.
tbs_status_t adm_host_knoblet_get_install_default_boolean(std::uint32_t, const char*, int*) {
    return TBS_ST_NOT_FOUND;
}

tbs_status_t adm_host_knoblet_get_install_default_integer(std::uint32_t, const char*,
                                                          std::int32_t*) {
    return TBS_ST_NOT_FOUND;
}

// ---- Range checks -----------------------------------------------------------------------

tbs_status_t brenx_knob_range_check_boolean(std::uint32_t id) {
    brenx_knob_guard lock;
    knob* k = find(id);
    return k == nullptr ? TBS_ST_ERROR : check_boolean(k);
}

tbs_status_t brenx_knob_range_check_integer(std::uint32_t id, std::int32_t value) {
    brenx_knob_guard lock;
    knob* k = find(id);
    return k == nullptr ? TBS_ST_ERROR : check_integer(k, value);
}

tbs_status_t brenx_knob_range_check_string(std::uint32_t id, const char* text) {
    brenx_knob_guard lock;
    knob* k = find(id);
    if (k == nullptr) return TBS_ST_ERROR;
    // Null is checked as an empty text: knob 13 has no list and accepts it, while knob 55 allows
    // only "-nmaster" and refuses it.
    return check_string(k, text != nullptr ? text : "");
}
