// Texts of the base table "ks".  Indexes whose text no module uses yet hold
// an empty text; the module that first prints one fills it in here.
#include "ks/ks_msgs.h"

#include <cstdint>

namespace {

// Builds the base message table at compile time: texts placed by index, and a catalog number for
// each index. Both arrays are sized by ks_count, which must stay above the highest index assigned;
// an index beyond it fails to compile because make_texts is evaluated as a constant. Code that
// prints a message names _ks_ks_msg_table and an index, and its arguments must match the
// conversions in that text.
constexpr int ks_count = 44;

struct ks_texts_t {
    const char* v[ks_count];
};

constexpr ks_texts_t make_texts() {
    ks_texts_t t{};
    // This fill has to come before the assignments, which it would otherwise wipe out. It leaves
    // no null pointer in the table.
    for (auto& s : t.v) s = "";
    t.v[KS_MSG_STRING_LINE] = "%s\n";
    t.v[KS_MSG_NEWLINE] = "\n";
    t.v[KS_MSG_OPERATION] = "Operation %s: %s\n";
    t.v[KS_MSG_OPERATION_PATH] = "Operation %s, %s: %s\n";
    t.v[KS_MSG_UNABLE_TO_OPEN] = "Unable to open %s: %s\n";
    t.v[KS_MSG_NAME_ERROR] = "%s: %s\n";
    t.v[KS_MSG_UNEXPECTED] = "Unexpected error.\n";
    // The literal is split because a hex escape swallows every hex digit after it: unsplit, the 1B
    // would become part of the escape.
    t.v[KS_MSG_NOT_INSTALLED] = "\x01\x01"
                                "1BThis product is not installed correctly.\x01\x01"
                                "0B\n";
    t.v[KS_MSG_NO_HOSTDATA_DIR] = "Can't find host data directory, tried: \"%s\".\n";
    t.v[KS_MSG_APP_WILL_EXIT] = "The application will exit.\n";
    t.v[KS_MSG_PROTECTING] = "Protecting \"%s\"...\n";
    t.v[KS_MSG_BAD_FORMAT_NUMBER] = "Bad format number for \"%s\"\n";
    t.v[KS_MSG_NO_ABSPN] = "Could not get an absolute pathname for \"%s\".\n";
    t.v[KS_MSG_UNABLE_TO_READ] = "Unable to read file \"%s\": %s.\n";
    t.v[KS_MSG_NO_STORAGE] = "Unable to allocate storage.\n";
    t.v[KS_MSG_OUT_OF_MEMORY] = "Out of memory";
    t.v[KS_MSG_HASH_UNEXPECTED] = "Unexpected error in hash package.\n";
    t.v[KS_MSG_HASH_COPIED_KEYS] = "hash_str_free on a hash table with copied keys. Memory leak.\n";
    t.v[KS_MSG_BAD_SUFFIX] =
        "Internal error: fileutl_make_unique_pn: bad suffix control value '%d'\n";
    t.v[KS_MSG_CHANGED_SIZE] = "File \"%s\" changed size during read.\n";
    t.v[KS_MSG_LARGER_THAN_2GB] =
        "File \"%s\" is larger than 2GB and cannot be handled by Corvandel.\n";
    return t;
}
constexpr ks_texts_t ks_texts = make_texts();

// Catalog numbers follow the indexes.
struct ks_numbers_t {
    std::int16_t v[ks_count];
};
constexpr ks_numbers_t make_numbers() {
    ks_numbers_t n{};
    // Index 0 gets number 1 and index 43 gets 44.
    for (int i = 0; i < ks_count; ++i) n.v[i] = static_cast<std::int16_t>(i + 1);
    return n;
}
constexpr ks_numbers_t ks_numbers = make_numbers();

}  // namespace

const imsg_msg_table _ks_ks_msg_table = {
    "ks_lib", "ks", 9, ks_count, ks_texts.v, ks_numbers.v,
};
