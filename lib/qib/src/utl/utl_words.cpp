// The words of the repository library's codes, and back.
#include <cmath>
#include <iterator>
#include <cstdarg>
#include <cstring>

#include "ks/hash.h"
#include "ks/imsg.h"
#include "ks/imsg_format.h"
#include "ks/trace.h"
#include "qib/map_db.h"
#include "qib/map_msgs.h"
#include "qib/map_perm.h"
#include "qib/utl.h"
#include "qib/utl_msgs.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"
#include "utl/utl_internal.h"

namespace {

// The fallback's number is a "%ld" in some texts and a "%d" in others.
enum class arg_kind { long_arg, int_arg };

// Formats a text of the table with the code as its one argument, cut at
// the buffer.  The plain bounded formatter is used, not the test-tagging
// one: the parsers compare what it gives with the user's words.
void format_code(char* buf, std::size_t size, int index, arg_kind kind, std::int32_t code) {
    // The casts matter: the argument passes through a variable argument list, so its width must be
    // the one that the text's conversion expects.
    if (kind == arg_kind::long_arg)
        utl_format(buf, size, index, static_cast<long>(code));
    else
        utl_format(buf, size, index, static_cast<int>(code));
}

// A conversion whose codes 0 .. count-1 have the texts first + code and
// whose other codes have the text unknown.
struct block {
    // A whole message index, not an offset from first. Where it equals first, as in
    // preserve_block, an unknown code reads the same as code 0.
    int unknown;
    int first;
    // One past the last code, so a new code needs its text in the message table and a higher count
    // here.
    std::int32_t count;
    arg_kind kind;
};

int block_index(const block& b, std::int32_t code) {
    // With a count of 45, code 44 gives first + 44, while 45 and -1 both give unknown.
    return code >= 0 && code < b.count ? b.first + code : b.unknown;
}

// The code goes in as the argument even when it is unknown, so the fallback text can show the
// number.
const char* block_word(char* buf, std::size_t size, const block& b, std::int32_t code) {
    format_code(buf, size, block_index(b, code), b.kind, code);
    return buf;
}

// A parser's candidate: the row (code) of the block whose text it is, and
// the code it gives.
struct candidate {
    // The row picks the text and result is what the parser returns; they differ where a word
    // stands for another code, as row 37 of mtype_order, which gives 28.
    std::int32_t row;
    std::int32_t result;
};

// Formats each candidate's text in the given order and returns the result of the first that equals
// the input exactly, letter case included. Where two rows share a text the earlier one wins, so
// the order is part of the behaviour. No match and a null text both give 0, which callers can't
// tell from a candidate whose result is 0.
template <std::size_t N>
std::int32_t parse(const char* text, const block& b, const candidate (&order)[N]) {
    if (text == nullptr) return 0;
    char word[UTL_PARSE_BUF_SIZE];
    for (const candidate& c : order) {
        format_code(word, sizeof word, block_index(b, c.row), b.kind, c.row);
        if (std::strcmp(word, text) == 0) return c.result;
    }
    return 0;
}

// The counts of this block and the next equal the sizes of mtype_objsel and objsel_mtype below; a
// new metatype or selector kind has to be added in both places.
constexpr block mtype_block{UTL_MSG_MTYPE_UNKNOWN, UTL_MSG_MTYPE, 45, arg_kind::long_arg};
constexpr block objsel_block{UTL_MSG_OBJSEL_UNKNOWN, UTL_MSG_OBJSEL, 46, arg_kind::long_arg};
constexpr block property_block{UTL_MSG_PROPERTY_UNKNOWN, UTL_MSG_PROPERTY, 100, arg_kind::long_arg};
constexpr block stg_item_block{UTL_MSG_STG_ITEM_UNKNOWN, UTL_MSG_STG_ITEM, 28, arg_kind::long_arg};
constexpr block evkind_block{UTL_MSG_EVKIND_UNKNOWN, UTL_MSG_EVKIND, 10, arg_kind::long_arg};
constexpr block poolkind_block{UTL_MSG_POOLKIND_UNKNOWN, UTL_MSG_POOLKIND, 4, arg_kind::long_arg};
// The same four pool kinds as poolkind_block but with other texts, whose fallback takes an int.
constexpr block poolname_block{UTL_MSG_POOLNAME_UNKNOWN, UTL_MSG_POOLNAME, 4, arg_kind::int_arg};
constexpr block occurs_block{UTL_MSG_OCCURS_UNKNOWN, UTL_MSG_OCCURS, 4, arg_kind::long_arg};
constexpr block globalness_block{UTL_MSG_GLOBALNESS_UNKNOWN, UTL_MSG_GLOBALNESS, 4,
                                 arg_kind::long_arg};
constexpr block mergetype_block{UTL_MSG_MERGETYPE_UNKNOWN, UTL_MSG_MERGETYPE, 4,
                                arg_kind::long_arg};
constexpr block trkind_block{UTL_MSG_TRKIND_UNKNOWN, UTL_MSG_TRKIND, 3, arg_kind::long_arg};
constexpr block traction_block{UTL_MSG_TRACTION_UNKNOWN, UTL_MSG_TRACTION, 7, arg_kind::long_arg};
constexpr block master_kind_block{UTL_MSG_MASTER_KIND_UNKNOWN, UTL_MSG_MASTER_KIND, 3,
                                  arg_kind::long_arg};
constexpr block preserve_block{UTL_MSG_PRESERVE, UTL_MSG_PRESERVE, 4, arg_kind::long_arg};
constexpr block process_block{UTL_MSG_PROCESS_UNKNOWN, UTL_MSG_PROCESS, 21, arg_kind::int_arg};
constexpr block procdef_op_block{UTL_MSG_PROCDEF_OP_UNKNOWN, UTL_MSG_PROCDEF_OP, 27,
                                 arg_kind::int_arg};
constexpr block namegen_block{UTL_MSG_NAMEGEN_UNKNOWN, UTL_MSG_NAMEGEN, 4, arg_kind::long_arg};
constexpr block acl_enforced_block{UTL_MSG_ACL_ENFORCED, UTL_MSG_ACL_ENFORCED, 4,
                                   arg_kind::long_arg};
// Blocks of words that only parsers read: row n is the block's n-th word.
constexpr block procdef_action_block{UTL_MSG_PROCDEF_ACTION_PREOP, UTL_MSG_PROCDEF_ACTION_PREOP, 3,
                                     arg_kind::long_arg};
// Row 0 is the basic word, yet it parses to 2: procdef_exec_order holds the codes, not the row
// numbers.
constexpr block procdef_exec_block{UTL_MSG_PROCDEF_EXEC_BASIC, UTL_MSG_PROCDEF_EXEC_BASIC, 2,
                                   arg_kind::long_arg};
constexpr block policy_acl_block{UTL_MSG_POLICY_ACL_QIB, UTL_MSG_POLICY_ACL_QIB, 4,
                                 arg_kind::long_arg};

// Metatype classes are bit values; their words follow the null word in
// the order of the bits.
constexpr std::int32_t mtype_classes[] = {0, 1, 2, 4, 16, 32, 64};

// The position in the list, not the bit value, selects the text: class 16 is the fifth entry and
// gives UTL_MSG_MTYPE_CLASS_NULL + 4. A value outside the list, such as 8 or a combination of
// bits, is unknown.
int mtype_class_index(std::int32_t mtype_class) {
    for (std::size_t i = 0; i < std::size(mtype_classes); ++i)
        if (mtype_classes[i] == mtype_class) return UTL_MSG_MTYPE_CLASS_NULL + static_cast<int>(i);
    return UTL_MSG_MTYPE_CLASS_UNKNOWN;
}

// Priorities are the multiples of ten from 0 to 100.
int priority_index(std::int32_t priority) {
    // Priority 70 gives the text at UTL_MSG_PRIORITY + 7; 75, -10 and 110 are unknown.
    return priority >= 0 && priority <= 100 && priority % 10 == 0 ? UTL_MSG_PRIORITY + priority / 10
                                                                  : UTL_MSG_PRIORITY_UNKNOWN;
}

// The selector kind of each metatype 0 .. 44, and the metatype of each kind
// 0 .. 45.
constexpr std::int32_t mtype_objsel[45] = {
    0, 4,  26, 28, 0,  27, 30, 33, 29, 31, 5,  32, 6,  9,  8,  7,  10, 13, 12, 0,  11, 0,  0,
    0, 14, 0,  0,  17, 18, 19, 20, 21, 22, 23, 24, 38, 34, 35, 18, 36, 37, 39, 18, 44, 45,
};
// Not a strict inverse of mtype_objsel, since several kinds fold into one metatype: 35 maps to
// kind 38, which maps back to 28, and 41 goes through 39 to 33. Kinds without a metatype hold 0.
constexpr qib_mtype_t objsel_mtype[46] = {
    0,  0,  0, 0, 1, 10, 12, 15, 14, 13, 16, 20, 18, 17, 24, 0,  0,  27, 28, 29, 30, 31, 32,
    33, 34, 0, 2, 5, 3,  8,  6,  9,  11, 7,  28, 28, 28, 28, 28, 33, 0,  1,  1,  0,  43, 44,
};

// The order is not numeric throughout: 7 and 8 come before 6, and 19 and 20 before 18. Sorting it
// could change which code a shared word gives. Codes 21, 22, 23, 26, 38 and 41 are not listed, so
// their texts parse only if a listed row has the same one.
constexpr candidate mtype_order[] = {
    {0, 0},
    {1, 1},
    {2, 2},
    {3, 3},
    {4, 4},
    {5, 5},
    {7, 7},
    {8, 8},
    {6, 6},
    {9, 9},
    {10, 10},
    {11, 11},
    {12, 12},
    {13, 13},
    {14, 14},
    {15, 15},
    {16, 16},
    {17, 17},
    {19, 19},
    {20, 20},
    {18, 18},
    {24, 24},
    {25, 25},
    {27, 27},
    {28, 28},
    {29, 29},
    {30, 30},
    {31, 31},
    {32, 32},
    {33, 33},
    {34, 34},
    // "project", "stream" and "component" name the activity metatype under
    // which those objects were kept before feature level 7.
    {37, 28},
    {39, 28},
    {35, 28},
    {43, 43},
    {44, 44},
    {36, 36},
    {40, 40},
    {42, 42},
};

// Kind 40 is tried after 41, 42 and 43, so a text it shares with one of them gives the other kind.
// Kinds 0, 1, 15 and 16 are not candidates.
constexpr candidate objsel_order[] = {
    {2, 2},   {3, 3},   {4, 4},   {5, 5},   {6, 6},   {7, 7},   {8, 8},   {9, 9},   {10, 10},
    {11, 11}, {12, 12}, {13, 13}, {14, 14}, {17, 17}, {18, 18}, {19, 19}, {20, 20}, {21, 21},
    {22, 22}, {23, 23}, {24, 24}, {25, 25}, {26, 26}, {27, 27}, {28, 28}, {29, 29}, {30, 30},
    {31, 31}, {32, 32}, {33, 33}, {34, 34}, {35, 35}, {36, 36}, {37, 37}, {38, 38}, {39, 39},
    {41, 41}, {42, 42}, {43, 43}, {40, 40}, {44, 44}, {45, 45},
};

// Results start at 1 because parse() gives 0 for no match.
constexpr candidate procdef_action_order[] = {{0, 1}, {1, 2}, {2, 3}};
constexpr candidate procdef_exec_order[] = {{0, 2}, {1, 1}};
// The results are metatypes. Row 1 gives only 5, although policy_acl_row() sends 2, 3, 5, 6 and 8
// to that row.
constexpr candidate policy_acl_order[] = {{0, 1}, {1, 5}, {2, 43}, {3, 44}};

// The row of the policy ACL kind of a metatype, or -1 when it has none.
int policy_acl_row(qib_mtype_t mtype) {
    switch (mtype) {
    case 1: return 0;
    case 2:  // elements and their versions
    case 3:
    case 5:
    case 6:
    case 8: return 1;
    case 43: return 2;
    case 44: return 3;
    default: return -1;
    }
}

// The property words 1 .. 99 to their codes, made once.
hash_table* property_table = nullptr;

// Builds the table at the first look-up by formatting each property's word, and returns the same
// table from then on. If it can't be created the result is null, and the next call tries again.
hash_table* property_lookup_table() {
    if (property_table != nullptr) return property_table;
    hash_table* t = hash_str_create(UTL_PROPERTY_TABLE_SIZE, sizeof(std::int32_t), 1);
    if (t == nullptr) return nullptr;
    // Code 0 is left out because 0 is the parser's answer for an unknown word.
    for (std::int32_t p = 1; p < property_block.count; ++p) {
        void* data = nullptr;
        // The first property with a word keeps it, as a parser's order would.
        if (hash_str_enter(t, utl_property_to_str(p), nullptr, &data) == 0 && data != nullptr)
            std::memcpy(data, &p, sizeof p);
    }
    // The shared pointer is set only once the table is filled, so a later call finds it complete.
    property_table = t;
    return t;
}

bool tracing(int level) {
    return imsg_get_desired_verbosity() >= level && imsg_should_trace(UTL_SUBSYS, level) != 0;
}

}  // namespace

// Formats the message at index into buf. A null or zero-sized buffer is left alone, and a failing
// formatter leaves an empty string, so a buffer with room can be read as a string afterwards. The
// arguments after index must match the text's conversions in number and type.
void utl_format(char* buf, std::size_t size, int index, ...) {
    if (buf == nullptr || size == 0) return;
    va_list ap;
    va_start(ap, index);
    if (imsg_vsnprintf(buf, size, &_utl_qib_msg_table, index, ap) < 0) buf[0] = '\0';
    va_end(ap);
}

// ---- Code to word ----------------------------------------------------------------

#define UTL_BLOCK_WORD(name, blk, size)                                                            \
    const char* name(std::int32_t code) {                                                          \
        static char buf[size];                                                                     \
        return block_word(buf, sizeof buf, blk, code);                                             \
    }

// Each function made here has one static buffer of its own. Its result lasts until the next call
// of that same function, so two codes of one kind can't be passed to a single print, while words
// from different functions can. No caller frees the result.
UTL_BLOCK_WORD(utl_mtype_to_str, mtype_block, UTL_WORD_BUF_SIZE)
UTL_BLOCK_WORD(utl_objsel_kind_to_str, objsel_block, UTL_WORD_BUF_SIZE)
UTL_BLOCK_WORD(utl_property_to_str, property_block, UTL_SHORT_WORD_BUF_SIZE)
UTL_BLOCK_WORD(utl_stg_item_to_str, stg_item_block, UTL_WORD_BUF_SIZE)
UTL_BLOCK_WORD(utl_evkind_to_str, evkind_block, UTL_WORD_BUF_SIZE)
UTL_BLOCK_WORD(utl_poolkind_to_str, poolkind_block, UTL_WORD_BUF_SIZE)
UTL_BLOCK_WORD(utl_poolkind_to_name, poolname_block, UTL_SHORT_WORD_BUF_SIZE)
UTL_BLOCK_WORD(utl_occurs_to_str, occurs_block, UTL_WORD_BUF_SIZE)
UTL_BLOCK_WORD(utl_globalness_to_str, globalness_block, UTL_WORD_BUF_SIZE)
UTL_BLOCK_WORD(utl_mergetype_to_str, mergetype_block, UTL_WORD_BUF_SIZE)
UTL_BLOCK_WORD(utl_trkind_to_str, trkind_block, UTL_WORD_BUF_SIZE)
UTL_BLOCK_WORD(utl_traction_kind_to_str, traction_block, UTL_WORD_BUF_SIZE)
UTL_BLOCK_WORD(utl_master_kind_to_str, master_kind_block, UTL_WORD_BUF_SIZE)
UTL_BLOCK_WORD(utl_replica_preserve_to_str, preserve_block, UTL_WORD_BUF_SIZE)
UTL_BLOCK_WORD(utl_process_strerror, process_block, UTL_WORD_BUF_SIZE)
UTL_BLOCK_WORD(utl_procdef_op_to_str, procdef_op_block, UTL_WORD_BUF_SIZE)
UTL_BLOCK_WORD(utl_namegen_rule_to_str, namegen_block, UTL_WORD_BUF_SIZE)
UTL_BLOCK_WORD(utl_acl_enforced_to_str, acl_enforced_block, UTL_WORD_BUF_SIZE)

#undef UTL_BLOCK_WORD

const char* utl_mtype_class_to_str(std::int32_t mtype_class) {
    static char buf[UTL_WORD_BUF_SIZE];
    // These texts take an int, so the class is cast here instead of going through a block's
    // arg_kind.
    utl_format(buf, sizeof buf, mtype_class_index(mtype_class), static_cast<int>(mtype_class));
    return buf;
}

const char* utl_sched_priority_to_str(std::int32_t priority) {
    static char buf[UTL_WORD_BUF_SIZE];
    // An unknown priority is still passed, so that the fallback text can name it.
    utl_format(buf, sizeof buf, priority_index(priority), static_cast<int>(priority));
    return buf;
}

// Describes a selector item by its kind; the kind decides whether the metatype, the name or
// neither goes into the text. The result is in a static buffer that the next call overwrites.
const char* utl_item_sel_to_str(const utl_item_sel_t* item) {
    static char buf[UTL_WORD_BUF_SIZE];
    if (item == nullptr) {
        utl_format(buf, sizeof buf, UTL_MSG_ITEM_UNKNOWN);
        return buf;
    }
    // A null name becomes an empty string, since it goes to strcmp() and to the formatter below.
    const char* name = item->name != nullptr ? item->name : "";
    switch (item->kind) {
    case 0: utl_format(buf, sizeof buf, UTL_MSG_ITEM_NULL); break;
    case 1:
        // The metatype goes to its selector kind and then to that kind's word: metatype 11 gives
        // kind 32. The word lies in the buffer of utl_objsel_kind_to_str(), not in buf, so
        // formatting into buf doesn't overwrite it.
        utl_format(buf, sizeof buf, UTL_MSG_ITEM_CONTROL_OBJECT,
                   utl_objsel_kind_to_str(utl_mtype_to_objsel_kind(item->mtype)), name);
        break;
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    // The six texts lie one after another in the order of the kinds, so kind 5 takes the text at
    // UTL_MSG_ITEM_PVAR + 3.
    case 7: utl_format(buf, sizeof buf, UTL_MSG_ITEM_PVAR + (item->kind - 2), name); break;
    case 8:
        // This one name has a text of its own that takes no argument.
        if (std::strcmp(name, "invoked_by_process") == 0)
            utl_format(buf, sizeof buf, UTL_MSG_ITEM_INVOKED_BY_PROCESS);
        else
            utl_format(buf, sizeof buf, UTL_MSG_ITEM_MISC, name);
        break;
    default: utl_format(buf, sizeof buf, UTL_MSG_ITEM_UNKNOWN); break;
    }
    return buf;
}

// Unlike the other conversions to a word, a metatype without a policy ACL kind prints an error and
// gives null instead of a fallback text, so callers must test the result.
const char* utl_policy_acl_type_to_str(qib_mtype_t mtype) {
    static char buf[UTL_WORD_BUF_SIZE];
    const int row = policy_acl_row(mtype);
    if (row < 0) {
        imsg_print(IMSG_ERROR, &_utl_qib_msg_table, UTL_MSG_MTYPE_UNKNOWN,
                   static_cast<long>(mtype));
        return nullptr;
    }
    // The row is passed, not the metatype: 8 becomes row 1 and gives the word for elements.
    return block_word(buf, sizeof buf, policy_acl_block, row);
}

// ---- Word to code ----------------------------------------------------------------

qib_mtype_t utl_str_to_mtype(const char* text) {
    // A result of 0 means a null text, an unknown word or the word of metatype 0 itself.
    return parse(text, mtype_block, mtype_order);
}

std::int32_t utl_str_to_objsel_kind(const char* text) {
    return parse(text, objsel_block, objsel_order);
}

// Looks the word up in a table instead of formatting up to 99 texts for each call. An unknown
// word, a null text and a table that could not be made all give 0.
std::int32_t utl_str_to_property(const char* text) {
    if (text == nullptr) return 0;
    hash_table* t = property_lookup_table();
    void* data = nullptr;
    if (t == nullptr || hash_str_lookup(t, text, nullptr, &data) == 0 || data == nullptr) return 0;
    std::int32_t code = 0;
    // The table holds the code as raw bytes, copied out the same way as property_lookup_table()
    // copied it in.
    std::memcpy(&code, data, sizeof code);
    return code;
}

std::int32_t utl_str_to_procdef_action_type(const char* text) {
    return parse(text, procdef_action_block, procdef_action_order);
}

std::int32_t utl_str_to_procdef_exec_type(const char* text) {
    return parse(text, procdef_exec_block, procdef_exec_order);
}

std::int32_t utl_str_to_procdef_op(const char* text) {
    if (text == nullptr) return 0;
    char word[UTL_PARSE_BUF_SIZE];
    // Needs no candidate list: the operations are tried in numeric order, from 1 because 0 means
    // no match.
    for (std::int32_t op = 1; op < procdef_op_block.count; ++op) {
        format_code(word, sizeof word, block_index(procdef_op_block, op), procdef_op_block.kind,
                    op);
        if (std::strcmp(word, text) == 0) return op;
    }
    return 0;
}

std::int32_t utl_str_to_mtype_class(const char* text) {
    if (text == nullptr) return 0;
    char word[UTL_PARSE_BUF_SIZE];
    for (std::int32_t c : mtype_classes) {
        // The null class is skipped: its code is 0, the same as the answer for an unknown word.
        if (c == 0) continue;
        utl_format(word, sizeof word, mtype_class_index(c), static_cast<int>(c));
        if (std::strcmp(word, text) == 0) return c;
    }
    return 0;
}

std::int32_t utl_str_to_sched_priority(const char* text) {
    // The order in which the words are tried, so a shared text gives the earlier priority.
    // Priority 0 is not in it, and its word gives 0 as an unknown one does.
    static constexpr std::int32_t order[] = {100, 60, 70, 90, 50, 40, 30, 10, 20, 80};
    if (text == nullptr) return 0;
    char word[UTL_PARSE_BUF_SIZE];
    for (std::int32_t p : order) {
        utl_format(word, sizeof word, priority_index(p), static_cast<int>(p));
        if (std::strcmp(word, text) == 0) return p;
    }
    return 0;
}

qib_mtype_t utl_str_to_policy_acl_type(const char* text) {
    // Returns a metatype, not a row: the word for elements gives 5.
    return parse(text, policy_acl_block, policy_acl_order);
}

// Returns 0 for an unknown word, 1 for the word that means no type, and 2 for an object kind,
// whose metatype is then stored. The caller may pass a null mtype to ask only for the class of the
// word.
int utl_str_to_pvar_type(const char* text, qib_mtype_t* mtype) {
    // Cleared first, so that it holds 0 whenever the result is not 2.
    if (mtype != nullptr) *mtype = 0;
    if (text == nullptr) return 0;
    char word[UTL_PARSE_BUF_SIZE];
    utl_format(word, sizeof word, UTL_MSG_PVAR_NONE);
    if (std::strcmp(word, text) == 0) return 1;
    // The word goes to a selector kind and then to a metatype. A kind that has no metatype, such
    // as 2 or 25, ends as 0 and is treated like an unknown word.
    const qib_mtype_t m = utl_objsel_kind_to_mtype(utl_str_to_objsel_kind(text));
    if (m == 0) return 0;
    if (mtype != nullptr) *mtype = m;
    return 2;
}

// ---- Code to code ----------------------------------------------------------------

std::int32_t utl_mtype_to_objsel_kind(qib_mtype_t mtype) {
    // The bounds come from the table's own size; a metatype outside it gives 0, the value for no
    // kind.
    return mtype >= 0 && mtype < static_cast<qib_mtype_t>(std::size(mtype_objsel))
               ? mtype_objsel[mtype]
               : 0;
}

qib_mtype_t utl_objsel_kind_to_mtype(std::int32_t kind) {
    return kind >= 0 && kind < static_cast<std::int32_t>(std::size(objsel_mtype))
               ? objsel_mtype[kind]
               : 0;
}

// Like utl_objsel_kind_to_mtype(), but the answer depends on the feature level of the given qib,
// read in a transaction of its own. On failure *mtype is 0 and the status is returned.
tbs_status_t utl_objsel_kind_to_mtype_in_qib(qibinfo* qibh, std::int32_t kind, qib_mtype_t* mtype) {
    static constexpr const char* routine = "utl_objsel_kind_to_mtype_in_qib";
    if (tracing(3))
        imsg_print_shared(IMSG_TRACE, UTL_SUBSYS, &_qib_qib_msg_table, QIB_MSG_CALLED, routine);
    if (mtype == nullptr) return utl_invalid_args(UTL_SUBSYS, routine, __FILE__, __LINE__);
    *mtype = 0;
    db_handle* dbh = nullptr;
    // Holds the line of the latest step tried, so the shared failure trace at the end can name the
    // one that failed.
    int line = __LINE__;
    std::int32_t level = 0;
    tbs_status_t st = map_db_start_trans(qibh, DB_AREA_OBJECTS, 1, &dbh);
    if (st == TBS_STATUS_OK) {
        line = __LINE__;
        st = map_get_feature_level(qibh, &level);
    }
    if (st == TBS_STATUS_OK) {
        qib_mtype_t m = 0;
        // From level 7 these kinds have their own metatypes; below it they share 28 or 33. Kind 36
        // gives 39 at level 7 and 28 at level 6.
        const bool own_types = level >= 7;
        switch (kind) {
        case 18:  // activity
            m = own_types ? 38 : 28;
            break;
        case 34:  // folder
            m = own_types ? 36 : 28;
            break;
        case 35:  // project
            m = own_types ? 37 : 28;
            break;
        case 36:  // stream
            m = own_types ? 39 : 28;
            break;
        // Stays 28 at each level, unlike kind 18, which moves to 38.
        case 37:  // anyactivity
            m = 28;
            break;
        case 38:  // component
            m = own_types ? 35 : 28;
            break;
        case 23:  // checkpoint
        case 39:  // baseline
            m = own_types ? 41 : 33;
            break;
        default: m = utl_objsel_kind_to_mtype(kind); break;
        }
        line = __LINE__;
        // The answer is handed out only if the transaction ends well, so a failed end leaves
        // *mtype at 0.
        st = map_db_end_trans(qibh, &dbh);
        if (st == TBS_STATUS_OK) {
            *mtype = m;
            return TBS_STATUS_OK;
        }
    }
    if (tracing(1)) {
        imsg_print_shared(IMSG_TRACE, UTL_SUBSYS, &_qib_qib_msg_table, QIB_MSG_FAILURE_IN, routine,
                          __FILE__, line);
        if (st == TBS_ST_NOT_FOUND)
            imsg_print_shared(IMSG_TRACE, UTL_SUBSYS, &_qib_qib_msg_table, QIB_MSG_ABORT_NOT_FOUND,
                              routine);
    }
    // A null handle means there is no transaction to abort, as when the start failed without
    // giving one.
    if (dbh != nullptr) map_db_abort_trans(qibh, &dbh);
    return st;
}

int utl_is_type_op_type(const std::uint32_t* set) {
    // Bits 0x2, 0x4 and 0x8 are not among those tested: a set holding only these gives 0, and so
    // does a null pointer.
    return set != nullptr && (*set & (0x1u | 0x10u | 0x20u | 0x40u | 0x80u | 0x100u)) != 0 ? 1 : 0;
}

// Fractions of a second are dropped. With 86400 seconds to a day, 1.5 days give 129600.
std::uint32_t utl_days_to_duration(double days) {
    const double seconds = days * static_cast<double>(UTL_SECONDS_PER_DAY);
    // Negative, not a number or past the count's range: held to its ends
    // (the conversion of such a double to an unsigned count is undefined).
    if (!(seconds > 0.0)) return 0;
    if (seconds >= 4294967295.0) return 0xffffffffu;
    // The tests above leave a value between 0 and the largest 32-bit count, so neither cast can
    // lose its high part.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds));
}

// Undoes utl_days_to_duration() apart from the dropped fraction of a second and the values held to
// the range's ends.
double utl_duration_to_days(std::uint32_t duration) {
    return static_cast<double>(duration) / static_cast<double>(UTL_SECONDS_PER_DAY);
}

tbs_status_t utl_get_obj_acl_from_policy_info(qib_mtype_t mtype, const qib_policy_info_t* list,
                                              const qib_policy_obj_acl_t** entry) {
    if (list == nullptr) return TBS_ST_NOT_FOUND;
    // Metatype 2 has no entry looked up under its own number; it is searched for as 5.
    if (mtype == 2) mtype = 5;
    // The stored count is held between 0 and QIB_POLICY_ACLS, so a wrong one can't lead the loop
    // outside the array.
    const std::int32_t n = list->n < 0 ? 0 : list->n > QIB_POLICY_ACLS ? QIB_POLICY_ACLS : list->n;
    for (std::int32_t i = 0; i < n; ++i) {
        if (list->acls[i].mtype == mtype) {
            // The entry points into the caller's list and is valid only as long as that list. When
            // nothing is found, *entry is left untouched.
            if (entry != nullptr) *entry = &list->acls[i];
            return TBS_STATUS_OK;
        }
    }
    return TBS_ST_NOT_FOUND;
}

// utl_reset_for_test() repeats these starting values, so a change here has to be made there too.
utl_env_switches utl_switches = {false, "_", -1};

void utl_reset_for_test() {
    hash_delete_ht(&property_table);
    utl_switches = utl_env_switches{false, "_", -1};
}
