// The knob table and the knob catalog (names, descriptions and messages).
#include <array>
#include <cstdint>

#include "brenx/brenx_knob.h"
#include "knob_table.h"

namespace brenx_knob_impl {

namespace {

// The template of the user levels that must never match: its command is
// one no profile names, so the profile search runs and finds nothing.
constexpr const char* NEVER_TEMPLATE = "?no-such-command? -none <";

// Builds the knob table and the message catalog at compile time. The rows of defs say for every
// knob its type, range, default and levels, and make_table spreads them into the records that the
// lookups search. Rows point to their name and description by position in the catalog, whose texts
// are formatted into the records later, on first use. The same catalog supplies the error
// messages, so positions, table rows and message constants have to stay in step. make_order gives
// the sequence in which the names and descriptions are formatted.
enum : unsigned {
    S0 = 1u << 0,
    S1 = 1u << 1,
    S2 = 1u << 2,
    S3 = 1u << 3,
    S4 = 1u << 4,
};

// One row of defs, kept compact so that a knob fits on a line or two. The helper functions below
// fill in the fields a kind of knob does not use.
struct knob_def {
    std::uint32_t id;
    // Positions in the catalog, not texts: knob 1 has name 75, "view_cache_size", and description
    // 20, the one about a new view's cache.
    int name_text, description_text;
    std::int32_t type;
    // With range_check 0 the other range fields are not looked at. bound_a holds the limit of a
    // one-sided range, and bound_b is needed only with two limits.
    std::int32_t range_check, int_range_kind, bound_a, bound_b, str_range_kind;
    // Members are separated by commas, with no blanks around them, because blanks would become
    // part of a member. Null goes with range_check 0.
    const char* allowed;
    // Kept as text like the values of every other level, and converted on each typed read.
    const char* default_value;
    // Bit s stands for slot s: S0 | S3 is 1 + 8 = 9 and marks slots 0 and 3. A slot must not be in
    // both masks, or it would be present but act as the default.
    unsigned present;  // slots present
    unsigned empty;    // absent slots that are all zero (kind 0)
    // Subdirectory for the knob's host file; null selects "config".
    const char* host_dir;
    // Required wherever S4 is present, because a user level without a template fails when it is
    // read.
    const char* user_template;
};

constexpr std::int32_t B = BRENX_KNOB_BOOLEAN, I = BRENX_KNOB_INTEGER, S = BRENX_KNOB_STRING;

// Booleans carry no range check; the accepted spellings are settled when a value is converted.
constexpr knob_def boolean(std::uint32_t id, int name, int desc, const char* dflt, unsigned present,
                           unsigned empty = 0, const char* tmpl = nullptr,
                           const char* dir = nullptr) {
    return {id, name, desc, B, 0, 0, 0, 0, 0, nullptr, dflt, present, empty, dir, tmpl};
}
// A lower limit only, inclusive, so the second bound stays 0 and is not read.
constexpr knob_def at_least(std::uint32_t id, int name, int desc, std::int32_t a, const char* dflt,
                            unsigned present, unsigned empty = 0) {
    return {id,   name,    desc,  I,       1,      BRENX_KNOB_RANGE_AT_LEAST, a, 0, 0, nullptr,
            dflt, present, empty, nullptr, nullptr};
}
// Both limits are allowed values: knob 19 accepts 7 and 365 and refuses 6 and 366.
constexpr knob_def between(std::uint32_t id, int name, int desc, std::int32_t a, std::int32_t b,
                           const char* dflt, unsigned present, unsigned empty = 0,
                           const char* dir = nullptr) {
    return {id,   name,    desc,  I,   1,      BRENX_KNOB_RANGE_BETWEEN, a, b, 0, nullptr,
            dflt, present, empty, dir, nullptr};
}
// The list decides on the check. With a list, the text must be one of its members; with null, any
// text is accepted, as for the host and mail address knobs.
constexpr knob_def string(std::uint32_t id, int name, int desc, const char* allowed,
                          const char* dflt, unsigned present, const char* tmpl = nullptr) {
    return {id,
            name,
            desc,
            S,
            allowed != nullptr ? 1 : 0,
            0,
            0,
            0,
            allowed != nullptr ? BRENX_KNOB_RANGE_ONE_OF : 0,
            allowed,
            dflt,
            present,
            0,
            nullptr,
            tmpl};
}
// A count or size with default "0" that may not be negative. It can be set per host in the
// "teskconfig" directory, slot 4 is empty, and slots 1 and 2 are absent but keep their own kinds.
constexpr knob_def tesk_int(std::uint32_t id, int name, int desc) {
    return {
        id,      name, desc,         I,      1, BRENX_KNOB_RANGE_NONNEGATIVE, 0, 0, 0, nullptr, "0",
        S0 | S3, S4,   "teskconfig", nullptr};
}
// A switch that is on by default and can be turned off per host, with the same levels as tesk_int.
constexpr knob_def tesk_bool(std::uint32_t id, int name, int desc) {
    return boolean(id, name, desc, "TRUE", S0 | S3, S4, nullptr, "teskconfig");
}

// The "&" lets both entries contribute. A profile matching both gives "-reserved -unreserved",
// which knob 3's list holds as one member; a profile matching just the second gives "-unreserved".
constexpr const char* RESERVE_TEMPLATE = "checkout -reserved < & checkout -unreserved <";

// In table order.
constexpr knob_def defs[BRENX_KNOB_COUNT] = {
    at_least(1, 75, 20, 512000, "4096000", S0 | S1 | S3, S4),
    boolean(2, 76, 21, "TRUE", S0 | S1, S2 | S3 | S4),
    string(3, 77, 22, "-reserved,-unreserved,-reserved -unreserved,-unreserved -reserved",
           "-reserved", S0 | S4, RESERVE_TEMPLATE),
    boolean(4, 78, 23, "FALSE", S0 | S1 | S4, 0, NEVER_TEMPLATE),
    boolean(5, 79, 24, "TRUE", S0 | S1, S2 | S3 | S4),
    boolean(6, 80, 37, "FALSE", S0 | S1 | S4, 0, NEVER_TEMPLATE),
    boolean(7, 81, 38, "FALSE", S0 | S1 | S4, 0, NEVER_TEMPLATE),
    boolean(8, 82, 39, "FALSE", S0 | S1),
    at_least(9, 83, 25, 1, "1", S0 | S2 | S3),
    at_least(10, 84, 26, 1, "1073741824", S0 | S2 | S3),
    at_least(15, 90, 32, 1, "1073741824", S0 | S2 | S3),
    at_least(16, 89, 31, 1, "1073741824", S0 | S2 | S3),
    at_least(11, 85, 27, 1, "3", S0 | S2 | S3),
    between(12, 86, 28, 0, 1440, "120", S0 | S2 | S3),
    string(13, 87, 29, nullptr, "", S0 | S2),
    string(14, 88, 30, nullptr, "", S0 | S2),
    at_least(17, 91, 33, 10, "100", S0 | S2 | S3),
    between(18, 92, 34, 1, 8760, "168", S0 | S2 | S3),
    between(19, 93, 35, 7, 365, "14", S0 | S2 | S3),
    between(20, 94, 36, 7, 365, "90", S0 | S2 | S3),
    string(21, 95, 40, nullptr, "", S0 | S2 | S3),
    at_least(22, 96, 41, 1, "1073741824", S0 | S2 | S3),
    at_least(23, 97, 42, 1, "3", S0 | S2 | S3),
    between(24, 98, 43, 0, 1440, "120", S0 | S2 | S3),
    at_least(25, 99, 44, 10, "100", S0 | S2 | S3),
    between(26, 100, 45, 1, 8760, "168", S0 | S2 | S3),
    between(27, 101, 46, 7, 365, "14", S0 | S2 | S3),
    between(28, 102, 47, 7, 365, "90", S0 | S2 | S3),
    string(29, 103, 48, nullptr, "", S0 | S2 | S3),
    tesk_int(30, 104, 49),
    tesk_int(31, 105, 50),
    tesk_int(32, 106, 51),
    tesk_int(33, 107, 52),
    tesk_int(34, 108, 53),
    tesk_int(35, 109, 54),
    tesk_int(36, 110, 55),
    tesk_int(37, 111, 56),
    tesk_int(38, 112, 57),
    tesk_int(39, 113, 58),
    tesk_int(40, 114, 59),
    tesk_int(41, 115, 60),
    tesk_int(42, 116, 61),
    tesk_int(43, 117, 62),
    tesk_int(44, 118, 63),
    tesk_int(45, 119, 64),
    tesk_int(46, 120, 65),
    tesk_int(47, 121, 66),
    between(48, 134, 135, 0, 9999, "0", S0 | S3, S4, "teskconfig"),
    tesk_bool(49, 122, 67),
    tesk_bool(53, 132, 133),
    tesk_bool(50, 123, 68),
    tesk_bool(51, 124, 69),
    tesk_bool(52, 125, 70),
    tesk_bool(54, 126, 71),
    string(55, 127, 72, "-nmaster", "", S0 | S4, "checkout -nmaster <"),
    string(56, 128, 73, "-master", "", S0 | S4, "mkelem -master <"),
    {57, 136, 137, I, 1, BRENX_KNOB_RANGE_AT_LEAST, 0, 0, 0, nullptr, "0", S0 | S3, S4, nullptr,
     nullptr},
};

constexpr std::array<knob, TABLE_SIZE> make_table() {
    // The braces zero the whole array. Entries past the last knob keep id 0, where the searches
    // stop, and the ready marks start at 0, so names are formatted on first use.
    std::array<knob, TABLE_SIZE> t{};
    for (int i = 0; i < BRENX_KNOB_COUNT; ++i) {
        const knob_def& d = defs[i];
        // Rows keep their order, so the position in defs is the position that brenx_knob_next
        // walks by.
        knob& k = t[static_cast<std::size_t>(i)];
        k.id = d.id;
        k.type = d.type;
        k.range_check = d.range_check;
        k.int_range_kind = d.int_range_kind;
        k.bound_a = d.bound_a;
        k.bound_b = d.bound_b;
        k.str_range_kind = d.str_range_kind;
        k.allowed = d.allowed;
        // Only the position is copied here; the name buffer is filled when a name is first needed.
        k.name_text = d.name_text;
        k.description_text = d.description_text;
        for (int s = 0; s < BRENX_KNOBLET_KINDS; ++s) {
            knoblet& l = k.knoblets[s];
            // Knob 2 has present 1 + 2 = 3, so slots 0 and 1 are present. For slot 2 the test is 3
            // & 4, which is 0.
            const bool present = (d.present & (1u << s)) != 0;
            const bool empty = (d.empty & (1u << s)) != 0;
            l.present = present ? 1 : 0;
            // The carried kind tells the two sorts of absent slot apart. Slot 2 of knob 2 is empty
            // and gets kind 0, while slot 1 of knob 3 is merely absent and gets kind 1.
            l.kind = empty ? 0 : s;
        }
        // The default's text and the two aux texts below are set whether or not their level is
        // present, and point to literals that last as long as the program.
        k.knoblets[BRENX_KNOBLET_DEFAULT].value = d.default_value;
        // For the host slot aux is a directory, while for the user slot it is a template; the
        // field has no meaning of its own.
        k.knoblets[BRENX_KNOBLET_HOST].aux = d.host_dir;
        k.knoblets[BRENX_KNOBLET_USER].aux = d.user_template;
    }
    return t;
}

// ---- The catalog -------------------------------------------------------------------

struct texts_t {
    // The struct is there because a function cannot return a bare array.
    const char* v[BRENX_KNOB_MSG_COUNT];
};

constexpr texts_t make_texts() {
    texts_t t{};
    // Gives every position a valid string before the real texts are copied in.
    for (auto& s : t.v) s = "";
    // The position in this list is the message number, so a text added in the middle would shift
    // the ones after it away from the rows of defs. Later additions stand at the end: knob 53 has
    // name 132 and description 133. The conversions in a message must match what its callers pass.
    const char* const messages[] = {
        "Invalid size value: %s\n",
        "Internal error: knob ID (%d) is invalid.\n",
        "Internal error: unable to find knob with ID (%d).\n",
        "Internal error: unable to find knob with name (%s).\n",
        "Internal error: %s has invalid knoblet (%d).\n",
        "Internal error: %s accessed with incorrect type.\n",
        "Internal error: %s apparently has no default knoblet.\n",
        "Internal error: unknown knoblet kind (%d).\n",
        "\"%s\" is an invalid value; %s expects values of type \"%s\".\n",
        "Internal error: %s has an invalid type (%d).\n",
        "Internal error: %s does not have requested knoblet (%d).\n",
        "Internal error: attempted to update default knoblet of %s.\n",
        "Internal error: user knoblet of %s has no command template.\n",
        "Values for %s must be non-zero (was %d).\n",
        "Values for %s must be >= 0 (was %d).\n",
        "Values for %s must be >= %d (was %d).\n",
        "Values for %s must be <= %d (was %d).\n",
        "Values for %s must be >= %d and <= %d (was %d).\n",
        "Values for %s must be one of \"%s\" (was \"%s\").\n",
        "??None such??",
        // 20 .. 74: descriptions
        "Default size (in bytes) of a new view's cache.",
        "Default for whether new views share derived objects.",
        "Default for whether checkouts are done reserved or unreserved.",
        "Default for whether new views keep text files in interoperation mode.",
        "Whether the replica management pages are shown in the graphical interface.",
        "Most imports into one qib replica that may run at the same time.",
        "Most qib imports that may run at the same time on one host.",
        "How often a failed qib import is attempted.",
        "Minutes between the attempts of a failed qib import.",
        "Name of this replication site.",
        "Host that gathers the synchronization status summary.",
        "Most exports that may run at the same time on one Windows host.",
        "Most exports that may run at the same time on one UNIX host.",
        "Imports between updates of a qib replica's believed state.",
        "Hours of qib synchronization history that the status report covers.",
        "Days a partly done qib synchronization job is kept.",
        "Days a completed qib synchronization job is kept.",
        "Default for whether checkins keep the file's modification time.",
        "Default for whether checkouts keep the version's modification time.",
        "Whether privileged users of other hosts are refused.",
        "Mail address told of qib synchronization problems.",
        "Most database imports that may run at the same time on one host.",
        "How often a failed database import is attempted.",
        "Minutes between the attempts of a failed database import.",
        "Imports between updates of a database replica's believed state.",
        "Hours of database synchronization history that the status report covers.",
        "Days a partly done database synchronization job is kept.",
        "Days a completed database synchronization job is kept.",
        "Mail address told of database synchronization problems.",
        "Versioning file system: size of the initial allocation of large tables.",
        "Versioning file system: most mount entries.",
        "Versioning file system: most directory entries in the name cache.",
        "Versioning file system: most file entries in the name cache.",
        "Versioning file system: most negative entries in the name cache.",
        "Versioning file system: most free qib nodes kept.",
        "Versioning file system: most free cleartext nodes kept.",
        "Versioning file system: size of the client cache.",
        "Versioning file system: blocks read per directory read.",
        "Versioning file system: fewest free qib nodes kept.",
        "Versioning file system: fewest free cleartext nodes kept.",
        "Versioning file system: seconds before an unused cleartext node ages out.",
        "Versioning file system: buckets of the qib node table.",
        "Versioning file system: buckets of the cleartext node table.",
        "Versioning file system: buckets of the name cache.",
        "Versioning file system: buckets of the thread table.",
        "Versioning file system: buckets of the process table.",
        "Versioning file system: seconds between refreshes of a context's access time.",
        "Versioning file system: whether the attribute cache is on.",
        "Versioning file system: whether the cleartext open cache is on.",
        "Versioning file system: whether the name cache is on.",
        "Versioning file system: whether the read-link cache is on.",
        "Versioning file system: whether the read-version cache is on.",
        "Default for whether checkouts take the mastership of a branch mastered elsewhere.",
        "Default for whether new elements are mastered by this replica.",
        "Default for V8 clients to enforce ACLs level",
        // 75 .. 128: names
        "view_cache_size",
        "view_shareable_dos",
        "checkout_reserve_policy",
        "view_interop_text_mode",
        "rfm_gui_visibility",
        "checkin_preserve_time",
        "checkout_preserve_time",
        "deny_remote_privileged_users",
        "wndx_qib_max_parallel_replica_imports",
        "wndx_qib_max_parallel_host_imports",
        "wndx_qib_max_import_attempts",
        "wndx_qib_import_retry_frequency",
        "wndx_site_name",
        "wndx_sync_status_summary_host",
        "wndx_max_parallel_host_exports_win",
        "wndx_max_parallel_host_exports_unix",
        "wndx_qib_believed_state_update_freq",
        "wndx_qib_sync_status_time_window",
        "wndx_qib_partial_sync_job_scrubbing_param",
        "wndx_qib_complete_sync_job_scrubbing_param",
        "wndx_qib_notify_email",
        "wndx_dct_max_parallel_host_imports",
        "wndx_dct_max_import_attempts",
        "wndx_dct_import_retry_frequency",
        "wndx_dct_believed_state_update_freq",
        "wndx_dct_sync_status_time_window",
        "wndx_dct_partial_sync_job_scrubbing_param",
        "wndx_dct_complete_sync_job_scrubbing_param",
        "wndx_dct_notify_email",
        "tesk_largeinit",
        "tesk_mnmax",
        "tesk_dncdirmax",
        "tesk_dncregmax",
        "tesk_dncnoentmax",
        "tesk_qibfreemax",
        "tesk_cvpfreemax",
        "tesk_client_cache_size",
        "tesk_rddir_blocks",
        "tesk_qibfreemin",
        "tesk_cvpfreemin",
        "tesk_nt_age_cvp_time",
        "tesk_qibhashsize",
        "tesk_cvphashsize",
        "tesk_dnchashsize",
        "tesk_threadhash_sz",
        "tesk_prochash_sz",
        "tesk_ctxt_atime_refresh",
        "tesk_acenabled",
        "tesk_ctoenabled",
        "tesk_dncenabled",
        "tesk_rlenabled",
        "tesk_rvcenabled",
        "checkout_nmaster_policy",
        "mkelem_master_policy",
        "???",
        "v8_clients_enforce_acls_level",
        "Duplicate entries for \"%s\" detected in site config registry.\n",
        "tesk_rdcenabled",
        "Versioning file system: whether the read-directory cache is on.",
        "tesk_expected_zone_count",
        "Versioning file system: number of zones expected on this host.",
        "server_group_lifetime",
        "Server group list substitution cache lifetime, in seconds (0 means disabled)",
    };
    // A forgotten comma joins two neighbouring strings and makes the list one short. This turns
    // that, and any text missing or left over, into a compile error.
    static_assert(sizeof messages / sizeof messages[0] == BRENX_KNOB_MSG_COUNT);
    // Copies pointers only; the literals outlive this function.
    for (int i = 0; i < BRENX_KNOB_MSG_COUNT; ++i) t.v[i] = messages[i];
    return t;
}
// Has to stay at namespace scope, because the message table at the end keeps a pointer into it.
constexpr texts_t texts = make_texts();

// Runs parallel to texts: entry i is the catalog number of text i.
struct numbers_t {
    std::int16_t v[BRENX_KNOB_MSG_COUNT];
};
// Catalog numbers: the index plus one, and plus five from text 132 on.
constexpr numbers_t make_numbers() {
    numbers_t n{};
    // Position 131 becomes 132 and position 132 becomes 137, so the numbers 133 to 136 are not
    // used. The last text, at position 137, gets 142.
    for (int i = 0; i < BRENX_KNOB_MSG_COUNT; ++i)
        n.v[i] = static_cast<std::int16_t>(i <= 131 ? i + 1 : i + 5);
    return n;
}
constexpr numbers_t numbers = make_numbers();

// The sequence is 1 to 10, then 15 and 16, then 11 to 14, then 17 to 57. It differs from the table
// at knob 53, which stands there right after 49 but is declared here after 52.
constexpr std::array<std::uint32_t, BRENX_KNOB_COUNT> make_order() {
    std::array<std::uint32_t, BRENX_KNOB_COUNT> o{};
    // Counts the filled places: 10 + 2 + 4 + 41 = 57. A place left unfilled would hold id 0, which
    // declare reports as a bad id, and one too many would fail to compile.
    std::size_t n = 0;
    for (std::uint32_t id = 1; id <= 10; ++id) o[n++] = id;
    o[n++] = 15;
    o[n++] = 16;
    for (std::uint32_t id = 11; id <= 14; ++id) o[n++] = id;
    for (std::uint32_t id = 17; id <= 57; ++id) o[n++] = id;
    return o;
}
}  // namespace

// constinit makes the compiler refuse any start-up code here, so the table is ready before other
// static objects are built. It is not const, because names, descriptions and their ready marks are
// written later under the knob lock.
constinit std::array<knob, TABLE_SIZE> table = make_table();
// Holds ids, not positions, so declare has to look each one up in the table.
constinit const std::array<std::uint32_t, BRENX_KNOB_COUNT> declaration_order = make_order();

}  // namespace brenx_knob_impl

// Ties the parts of the catalog together for imsg_print, which is given this table and a position.
// The count covers both arrays, so they have to keep the same length, which the shared
// BRENX_KNOB_MSG_COUNT ensures.
const imsg_msg_table _brenx_knob_brenx_msg_table = {
    "brenx_lib",          BRENX_KNOB_SUBSYS,        83,
    BRENX_KNOB_MSG_COUNT, brenx_knob_impl::texts.v, brenx_knob_impl::numbers.v,
};
