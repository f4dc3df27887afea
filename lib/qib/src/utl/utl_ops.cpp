// The operation-log entry kinds and the one-line descriptions of events.
#include <cstdint>
#include <cstring>
#include <iterator>

#include "ks/strutl.h"
#include "qib/map.h"
#include "qib/obj.h"
#include "qib/utl.h"
#include "qib/utl_msgs.h"
#include "tbs/status.h"
#include "utl/utl_internal.h"

namespace {

// Turns log entry kinds and events into one line of text from the message table. An event passes
// through two steps: choose maps its operation, kind and metatype to a form and a set of
// arguments, and utl_event_to_str gathers those arguments and formats the message at the form's
// offset. The tables and enums here are indexes into message blocks, so their order is part of the
// contract with the message file. Both public functions return a static buffer that their next
// call overwrites.
constexpr std::int32_t oplog_count = UTL_MSG_OPLOG_MARK - UTL_MSG_OPLOG;

// Each entry kind's version mark: 0 none, else 1 + the index of its text
// in the block of marks (V2, V3, V3BL4, V4, V5, V6, V7); N marks a kind
// without a word of its own (its text is the fallback).
constexpr std::uint8_t N = 0x80;
// The number after a row is the index of its first entry. Kind 30 holds 2, so its word gets the
// second mark, V3. Kind 122 holds N | 2: it has no word of its own, and its fallback text still
// gets the V3 mark.
constexpr std::uint8_t oplog_marks[] = {
    0, 1, 1, 1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0, 1,  // 0
    1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0, 1, 0, 1, 2, 1,  // 16
    0, 2, 0, 0, 1, 0, 6, 6, 0, 0, 0, 0, 0, 0, 0, 0,  // 32
    1, 0, 0, 0, 0, 0, 2, 1, 0, 0, N, N, N, N, N, 2,  // 48
    3, N, N, N, 4, N, N, 0, 0, 0, 0, 2, 2, 2, 2, 0,  // 64
    0, 2, 2, 2, 2, 2, N, 0, 0, 0, 0, N, 2, 0, 2, 0,  // 80
    2, N, 4, N, 2, 0, 2, 2, 2, 0, 0, N, 0, 0, 2, 0,  // 96
    2, 2, 0, 0, 2, 0, 0, 0, 0, 4, N | 2, N, N, 0, 0, 0,  // 112
    0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 6, 0, 0, 0, 0,  // 128
    0, 0, 0, 0, 4, 0, 0, 4, 0, 0, 0, 0, 0, 4, N, 0,  // 144
    0, 0, 0, 0, 5, 0, 0, 5, 0, 0, 7, 0, 0, 0, 0, 0,  // 160
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 176
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 192
    N, 0, 0, 0, N, 0, 0, 0, 0, 0, 0,  // 208
};
// The count comes from the message indexes, so an entry kind added there without a mark here stops
// the build instead of reading past the table.
static_assert(std::size(oplog_marks) == oplog_count);

// The forms of the descriptions: offsets into the block at UTL_MSG_EVENT.
enum form : int {
    // The order must match the message block one for one. A form with an _N twin must stand
    // directly before it, since the named text is reached by adding 1 to the plain form's index.
    F_KIND_WORD,
    F_DESTROY_TYPE,
    F_RENAME,
    F_DESTROY_ELEM,
    F_DESTROY_SUBBRANCH,
    F_DESTROY_SUBBRANCH_N,
    F_DESTROY_DATA,
    F_DESTROY_VERSION,
    F_RMNAME,
    F_CHTYPE,
    F_CHTYPE_N,
    F_MKLABEL,
    F_MKLABEL_N,
    F_MKATTR,
    F_MKATTR_N,
    F_MKHLINK,
    F_MKHLINK_N,
    F_MKTRIGGER,
    F_MKTRIGGER_N,
    F_RMLABEL,
    F_RMLABEL_N,
    F_RMATTR,
    F_RMATTR_N,
    F_DESTROY_HLINK,
    F_DESTROY_HLINK_N,
    F_RMHLINK,
    F_RMHLINK_N,
    F_RMTRIGGER,
    F_RMTRIGGER_N,
    F_CHPOOL,
    F_CHPOOL_N,
    F_LNNAME,
    F_MODIFY,
    F_RESERVE,
    F_DESTROY_POOL,
    F_UNRESERVE,
    F_REFORMAT,
    F_DESTROY_REPLICA,
    F_CHMASTER,
    F_CHMASTER_N,
    F_EXPORTSYNC,
    F_EXPORTSYNC_N,
    F_IMPORTSYNC,
    F_IMPORTSYNC_N,
    F_CHEPOCH,
    F_RESTORE,
    F_DESTROY_SLINK,
    F_SETWORK,
    F_MOVE,
    F_SETPVAR,
    F_PROCDEF,
    F_DESTROY_ACTIVITY,
    F_DESTROY_ACTIVITY_N,
    F_DESTROY_CHECKPOINT,
    F_DESTROY_CHECKPOINT_N,
    F_UNSETWORK,
    F_DESTROY_VIEW,
    F_DESTROY_DOMAIN,
    F_DESTROY_DOMAIN_N,
    F_DESTROY_USER,
    F_DESTROY_USER_N,
    F_DESTROY_ROLE,
    F_DESTROY_STATE,
    F_DESTROY_STATE_N,
    F_RAISE_FAMILY,
    F_RAISE_REPLICA,
    F_SETACTIVITY,
    F_LONG_WORD,
    F_UNSETACTIVITY,
    F_SETSTREAM,
    F_UNSETSTREAM,
    F_PROTECTQIB,
    F_SETTASK,
    F_RMTASK,
    // Not a form but their number, used by the check below.
    F_COUNT,
};
// Ties the enum to the length of the message block, which ends where UTL_MSG_NAME_MISSING begins.
// It catches a form added or removed on one side only, but not two forms that have changed places.
static_assert(UTL_MSG_EVENT + static_cast<int>(F_COUNT) == UTL_MSG_NAME_MISSING);

// What a description is formatted with.
enum class args {
    kind_word,    // the event kind's word and the object word (a selector keyword
                  // for the change-management objects)
    kind_mtype,   // the event kind's word and the metatype's word
    object,       // the object word
    named,        // (the name,) the object word: the form after it takes the name
    none,         // nothing
    long_word,    // the operation's long word
    long_mtype,   // the operation's long word and the metatype's word
};

// The pair must agree: the arguments have to be those that the form's text expects, in the same
// order.
struct choice {
    form f;
    args a;
};

// Decides from the numbers alone and reads no object. Only operations 16, 21 and 25 look beyond
// op, at the metatype or the event kind.
choice choose(std::int32_t op, std::int32_t kind, qib_mtype_t mtype) {
    switch (op) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 8: case 9: case 10: case 11: case 12:
    case 13: case 27: case 28: case 31: case 33: case 34: case 38: case 43: case 44: case 45:
    case 58: case 59: case 60: case 61: case 62: case 64: case 79:
        return {F_KIND_WORD, args::kind_word};
    case 6: return {F_DESTROY_TYPE, args::object};
    case 7: case 39: case 48: case 66: return {F_RENAME, args::object};
    case 14: return {F_DESTROY_ELEM, args::object};
    case 15: return {F_DESTROY_SUBBRANCH, args::named};
    case 16:
        // Both forms take the same argument, so only the text differs: metatypes 3, 6 and 8 are
        // described as data, the others as a version.
        return {mtype == 3 || mtype == 6 || mtype == 8 ? F_DESTROY_DATA : F_DESTROY_VERSION,
                args::object};
    case 17: return {F_RMNAME, args::object};
    case 18: return {F_CHTYPE, args::named};
    case 19: return {F_MKLABEL, args::named};
    case 20: return {F_MKATTR, args::named};
    case 21:
        // An event of kind 1 is described by its kind and the metatype's word and so never shows
        // the other object's name; the other kinds can show it.
        return kind == 1 ? choice{F_KIND_WORD, args::kind_mtype} : choice{F_MKHLINK, args::named};
    case 22: return {F_MKTRIGGER, args::named};
    case 23: return {F_RMLABEL, args::named};
    case 24: return {F_RMATTR, args::named};
    // Event kind 2 picks the destroy text and other kinds the remove text; both have a named twin
    // directly after them, as args::named needs.
    case 25: return {kind == 2 ? F_DESTROY_HLINK : F_RMHLINK, args::named};
    case 26: return {F_RMTRIGGER, args::named};
    case 29: return {F_CHPOOL, args::named};
    case 32: return {F_LNNAME, args::object};
    case 35: case 36: case 47: case 63: case 67: case 72: case 77: case 80: case 114: case 115:
    case 130: case 131:
        return {F_MODIFY, args::object};
    case 37: return {F_RESERVE, args::object};
    case 40: return {F_DESTROY_POOL, args::object};
    case 41: return {F_UNRESERVE, args::object};
    case 42: return {F_REFORMAT, args::object};
    case 46: return {F_DESTROY_REPLICA, args::object};
    case 49: return {F_CHMASTER, args::named};
    case 50: return {F_EXPORTSYNC, args::named};
    case 51: return {F_IMPORTSYNC, args::named};
    case 52: return {F_CHEPOCH, args::object};
    case 53: return {F_RESTORE, args::object};
    case 55: return {F_DESTROY_SLINK, args::object};
    case 68: return {F_SETWORK, args::object};
    case 69: return {F_MOVE, args::object};
    case 73: return {F_SETPVAR, args::object};
    case 74: return {F_PROCDEF, args::object};
    case 75: return {F_DESTROY_ACTIVITY, args::named};
    case 76: return {F_DESTROY_CHECKPOINT, args::named};
    case 78: return {F_UNSETWORK, args::object};
    case 81: return {F_DESTROY_VIEW, args::object};
    case 82: return {F_DESTROY_DOMAIN, args::named};
    case 83: return {F_DESTROY_USER, args::named};
    // A role's name is never shown in the description.
    case 84: return {F_DESTROY_ROLE, args::object};
    case 85: return {F_DESTROY_STATE, args::named};
    case 86: return {F_RAISE_FAMILY, args::none};
    case 87: return {F_RAISE_REPLICA, args::none};
    case 95: return {F_SETACTIVITY, args::object};
    case 96: case 97: case 98: case 99: case 100: case 101: case 102: case 103: case 104:
    case 105: case 106: case 107: case 108: case 109: case 118: case 119: case 123: case 124:
    case 125: case 126:
        return {F_LONG_WORD, args::long_word};
    case 112: return {F_UNSETACTIVITY, args::object};
    case 116: return {F_SETSTREAM, args::object};
    case 117: return {F_UNSETSTREAM, args::object};
    case 120: return {F_PROTECTQIB, args::none};
    case 121: return {F_SETTASK, args::object};
    case 122: return {F_RMTASK, args::object};
    // Operations not listed above borrow the general two-word form, with the operation's long word
    // standing where the event kind's word usually goes. Operation 30 is one of these.
    default: return {F_KIND_WORD, args::long_mtype};
    }
}

// The change-management objects whose word in the first group of forms is
// their selector kind's keyword.
bool cm_object(qib_mtype_t m) {
    // Covers metatypes 28, 33 and 35 to 42, both ends included.
    return m == 28 || m == 33 || (m >= 35 && m <= 42);
}

}  // namespace

const char* utl_oplog_op_to_str(qib_oplog_op_t kind) {
    static char buf[UTL_WORD_BUF_SIZE];
    // A kind outside the table is treated like one without a word: it gets the fallback text,
    // formatted with its number, and no mark.
    const std::uint8_t entry = kind >= 0 && kind < oplog_count ? oplog_marks[kind] : N;
    utl_format(buf, sizeof buf, (entry & N) == 0 ? UTL_MSG_OPLOG + kind : UTL_MSG_OPLOG_UNKNOWN,
               static_cast<long>(kind));
    const int mark = entry & 0x7f;
    if (mark != 0) {
        char word[UTL_WORD_BUF_SIZE];
        // The marked text is formatted into buf from the unmarked word, so the word is moved out
        // first; otherwise the source and the target would be the same memory.
        std::memcpy(word, buf, sizeof word);
        // Marks count from 1 because 0 means none, hence the - 1: mark 2 uses the second text of
        // the block.
        utl_format(buf, sizeof buf, UTL_MSG_OPLOG_MARK + mark - 1, word);
    }
    return buf;
}

// A null event gives an empty string. The result is valid until the next call, so a caller that
// needs two descriptions at once must copy the first.
const char* utl_event_to_str(qibinfo* qibh, const qib_event_info_t* event, tbs_dbid_t obj,
                             qib_mtype_t mtype) {
    static char buf[UTL_EVENT_BUF_SIZE];
    buf[0] = '\0';
    if (event == nullptr) return buf;
    // The second object's name; a dbid that cannot be named leaves it empty.
    char name[UTL_NAME_BUF_SIZE] = "";
    // The name is cleared again on failure because the call may have left something in the buffer,
    // and an empty name is what selects the plain form below.
    if (event->rel_obj != 0 && obj_get_name_sil(qibh, event->rel_obj, sizeof name, name) != 0)
        name[0] = '\0';
    const choice c = choose(event->op, event->kind, mtype);
    // The object word, copied before the next conversion reuses its buffer.
    char word[UTL_WORD_BUF_SIZE];
    std::int32_t sel = 0;
    // The selector's keyword is used only for forms of this group and when there is an object to
    // ask. If the lookup fails, the word falls back to that of the metatype, so the description is
    // still complete.
    if (c.a == args::kind_word && obj != 0 && cm_object(mtype) &&
        obj_get_selector_kind(qibh, obj, &sel) == TBS_STATUS_OK)
        strutl_cpy_buf(word, utl_objsel_kind_to_str(sel), sizeof word);
    else
        strutl_cpy_buf(word, utl_mtype_to_str(mtype), sizeof word);
    char first[UTL_WORD_BUF_SIZE];
    const int index = UTL_MSG_EVENT + static_cast<int>(c.f);
    switch (c.a) {
    case args::kind_word:
    case args::kind_mtype:
        // The word is copied out of the buffer it is returned in, so that the formatting below
        // does not depend on a later conversion leaving it alone.
        strutl_cpy_buf(first, utl_evkind_to_str(event->kind), sizeof first);
        utl_format(buf, sizeof buf, index, first, word);
        break;
    case args::object: utl_format(buf, sizeof buf, index, word); break;
    case args::named:
        // Operation 19 has the form F_MKLABEL at offset 11. With a name the text at offset 12 is
        // used and takes the name before the object word; without one the text at 11 takes the
        // object word alone.
        if (name[0] != '\0')
            utl_format(buf, sizeof buf, index + 1, name, word);
        else
            utl_format(buf, sizeof buf, index, word);
        break;
    case args::none: utl_format(buf, sizeof buf, index); break;
    case args::long_word:
        // The long word lives in the static buffer of utl_op_to_long_str, which its next call
        // overwrites, so a copy is formatted.
        strutl_cpy_buf(first, utl_op_to_long_str(event->op), sizeof first);
        utl_format(buf, sizeof buf, index, first);
        break;
    case args::long_mtype:
        strutl_cpy_buf(first, utl_op_to_long_str(event->op), sizeof first);
        utl_format(buf, sizeof buf, index, first, word);
        break;
    }
    return buf;
}
