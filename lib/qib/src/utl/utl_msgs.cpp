// The utl module's message table.  The blocks below are laid out as
// qib/utl_msgs.h describes; the table is assembled at compile time, every
// index without a text of its own left empty for the words still to come.
#include "qib/utl_msgs.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace {

// Holds the texts behind the module's numeric codes and assembles them at compile time into one
// flat array. Each block of words lists its texts in code order, so a text is found by adding the
// code to the block's first index. build() lays the blocks with put and put1 and compares the end
// of each block with the start of the next, so a word added or dropped without moving the header's
// constants stops compilation. The finished array and a parallel array of catalog numbers are then
// published through _utl_qib_msg_table, which utl_names.cpp hands to imsg_print.
constexpr const char* mtype_words[] = {
    "**null meta type**",
    "qualified item bank",
    "directory element",
    "directory version",
    "tree element",
    "file element",
    "derived object version",
    "symbolic link",
    "version",
    "derived object",
    "hyperlink",
    "branch",
    "pool",
    "element type",
    "branch type",
    "attribute type",
    "hyperlink type",
    "trigger type",
    "replica type",
    "view private object",
    "label type",
    "view private object",
    "derived object",
    "view private object",
    "replica",
    "view db object",
    "derived object",
    "activity type",
    "activity",
    "state type",
    "state",
    "role",
    "user",
    "baseline",
    "domain",
    "component",
    "folder",
    "project",
    "activity",
    "stream",
    "timeline",
    "baseline",
    "jov legacy",
    "policy",
    "rolemap",
};

// Named apart from the words because it is used twice: at UTL_MSG_OBJSEL_UNKNOWN and in the gaps
// of the block, codes 1, 15 and 16. The gaps must stay filled, or the later words would move down:
// "actype" is code 17 only because 15 and 16 hold a place.
constexpr const char* objsel_unknown = "**unknown object selector kind (%ld)**";
constexpr const char* objsel_words[] = {
    "**null object selector kind**",
    objsel_unknown,
    "oid",
    "dbid",
    "qib",
    "hlink",
    "pool",
    "attype",
    "brtype",
    "eltype",
    "hltype",
    "lbtype",
    "rptype",
    "trtype",
    "replica",
    objsel_unknown,
    objsel_unknown,
    "actype",
    "activity",
    "sttype",
    "state",
    "role",
    "user",
    "checkpoint",
    "domain",
    "login",
    "delem",
    "felem",
    "dver",
    "fver",
    "dover",
    "do",
    "branch",
    "slink",
    "folder",
    "project",
    "stream",
    "anyactivity",
    "component",
    "baseline",
    "wko",
    "replicauuid",
    "qibuuid",
    "sibrep",
    "policy",
    "rolemap",
};

// These are format strings, so a doubled percent sign prints as one: entry 1 with the arguments
// "a" and "b" gives %control_object(a:b). The number of arguments depends on the entry: two for
// entry 1, one for entries 2 to 7 and 9, none for 8. The text for an unknown kind closes this
// block as entry 10, whereas other blocks keep theirs in the slot before the first word.
constexpr const char* item_words[] = {
    "** null %%condition item type **",
    "%%control_object(%s:%s)",
    "%%op_arg(%%pvar,%s)",
    "%%op_arg(%%property,%s)",
    "%%op_arg(%%from_state,%s)",
    "%%op_arg(%%to_state,%s)",
    // Kind 6 keeps its historical spelling: it is shown, never parsed back.
    "%%op_ag(%%from_sttype,%s)",
    "%%op_arg(%%to_sttype,%s)",
    "%%invoked_by_process()",
    "%%misc(%s)",
    "** unknown %%condition item type **",
};

// The order only looks alphabetical: "config_spec" stands before "checkout_replica", and
// "crlfmode" after "model". The position is the property's code, so sorting the list or inserting
// a word in its alphabetical place would rename the properties after it.
constexpr const char* property_words[] = {
    "**null property**",
    "activities",
    "activity",
    "actual_effort",
    "actual_end",
    "actual_start",
    "aliases",
    "assigned_role",
    "assigned_users",
    "bl_stream",
    "children",
    "config_spec",
    "checkout_replica",
    "component",
    "components",
    "contains_folders",
    "contains_projects",
    "contrib_acts",
    "contrib_bls",
    "crm_database",
    "crm_record_id",
    "crm_record_type",
    "crm_state",
    "def_deliver_tgt",
    "def_rebase_level",
    "depends_on",
    "depends_on_closure",
    "domain_id",
    "DO_kind",
    "DO_ref_count",
    "dstreams",
    "dtsm",
    "email",
    "flevel",
    "folder",
    "found_bls",
    "fullname",
    "group",
    "headline",
    "hlink",
    "implementing_rolemaps",
    "initial_bl",
    "istream",
    "label_status",
    "latest_bls",
    "locked",
    "login_name",
    "master",
    "member_of",
    "member_of_closure",
    "mod_comps",
    "model",
    "crlfmode",
    "name",
    "name_resolver_view",
    "non_mod_comps",
    "object_kind",
    "objects_protected",
    "owner",
    "parent",
    "permissions",
    "planned_effort",
    "planned_end",
    "planned_start",
    "plevel",
    "plevels",
    "policies",
    "policy",
    "pool",
    "predecessor",
    "priority",
    "process",
    "project",
    "read_only",
    "rec_bls",
    "root_dir",
    "rep_connectivity",
    "replica_name",
    "replica_host",
    "reqmaster",
    "reqmaster_extra",
    "rolemap",
    "slink_text",
    "state",
    "stream",
    "tasks",
    "title",
    "triggers",
    "trigger_kind",
    "type",
    "type_constraint",
    "type_mastership",
    "type_scope",
    "universal_selector",
    "vermap",
    "versions",
    "version_predecessor",
    "view",
    "views",
    "qib_replication",
};

// Serves both the slot before the block and code 26, which has no word of its own. Without that
// filler "QIB hostname file" would slip from 27 to 26.
constexpr const char* stg_item_unknown = "**unknown QIB storage item (%ld)**";
constexpr const char* stg_item_words[] = {
    "unknown item",
    "QIB database",
    "QIB database logs",
    "cleartext pool storage",
    "derived object pool storage",
    "source pool storage",
    "cleartext pool",
    "derived object pool",
    "source pool",
    "reformatting QIB database",
    "dumped database files",
    "dumping database files",
    "QIB identifier",
    "replica identifier",
    "old QIB database",
    "QIB server lock file",
    "administration lock file",
    "QIB identity directory",
    "QIB scrubber parameters file",
    "QIB server configuration file",
    "QIB group identity file",
    "setup log",
    "administration data",
    "do space data",
    "qib space data",
    "wndxadm server ACL data base file",
    stg_item_unknown,
    "QIB hostname file",
};

// Also fills code 4 inside the block, which keeps "lock" at 5 and the words after it in place.
constexpr const char* evkind_unknown = "**unknown event kind (%ld)**";
constexpr const char* evkind_words[] = {
    "**null event kind**",
    "create",
    "destroy sub-object of",
    "checkout",
    evkind_unknown,
    "lock",
    "modify",
    "modify meta-data",
    "unlock",
    "import",
};

// The same four codes have two spellings: these are phrases for messages, while poolname_words
// below holds single tokens with underscores. Code 2 is "derived pool" here and "derived" there,
// so a new kind has to enter both lists at the same position.
constexpr const char* poolkind_words[] = {"**null pool kind**", "source pool", "derived pool",
                                          "cleartext pool"};
constexpr const char* poolname_words[] = {"null_pool_kind", "source", "derived", "cleartext"};
constexpr const char* occurs_words[] = {"**null occurs**", "one version per element",
                                        "one version per branch", "one per version"};
// Code 0 is a real value here, as it is in mergetype_words below, so neither list opens with a
// null entry.
constexpr const char* globalness_words[] = {"this QIB (ordinary type)", "global",
                                            "this QIB (local copy of global type)", "as is"};
constexpr const char* mergetype_words[] = {"auto", "user", "never", "copy"};
constexpr const char* trkind_words[] = {"**null trigger kind**", "pre-operation", "post-operation"};
constexpr const char* traction_words[] = {
    "**null trigger action kind**",
    "execute",
    "make label",
    "make attribute",
    "make hyperlink",
    "execute (Unix only)",
    "execute (Windows only)",
};
constexpr const char* master_kind_words[] = {"**null master kind**", "shared", "unshared"};
// This block has no text for unknown values in front of it; it begins directly after the master
// kinds. A caller has to check the range of the code itself.
constexpr const char* preserve_words[] = {"**null preserve mode**",
                                          "identities- and permissions-preserving",
                                          "non-preserving", "permissions-preserving"};

// Position 0 is the success status, not a null entry, so the failure reasons start at 1.
constexpr const char* process_words[] = {
    "OK",
    "access denied",
    "root of activity hierarchy",
    "activity for which no process rules applied",
    "activity already encountered",
    "operation match failed",
    "item match failed",
    "state match failed",
    "user match failed",
    "invalid role map",
    "invalid when-applies clause type",
    "invalid item filter expression",
    "invalid item filter operator",
    "invalid item filter component",
    "invalid state filter type",
    "invalid user filter type",
    "invalid process variable variable reference in item filter",
    "procdef instance mismatch",
    "child level match failed",
    "invalid child level type",
    "invalid this-object type",
};

// Neither alphabetical nor grouped: the position is the operation's code. A new operation goes at
// the end, after "unsetwork" (26), and the header constants of the following blocks move up by
// one.
constexpr const char* procdef_op_words[] = {
    "**null procdef op**",
    "all",
    "create",
    "remove",
    "modify",
    "checkin",
    "checkout",
    "mklabel",
    "setwork",
    "setpvar",
    "transition",
    "jump",
    "lock",
    "unlock",
    "rmlabel",
    "mkattr",
    "rmattr",
    "mktrigger",
    "rmtrigger",
    "protect",
    "uncheckout",
    "reserve",
    "unreserve",
    "chpool",
    "add_child",
    "move",
    "unsetwork",
};

// Classes 0, 1, 2, 4, 16, 32, 64, in that order.
constexpr const char* mtype_class_words[] = {"null",    "any",       "type",    "version",
                                             "element", "typed_obj", "pqib_obj"};
constexpr const char* namegen_words[] = {"**null namegen rule**", "name always generated",
                                         "name always supplied by user",
                                         "name generated if no user-supplied name"};
// Priorities 0, 10, 20, ... 100.
constexpr const char* priority_words[] = {"none",      "lowest",  "very_low",    "lower",
                                          "low",       "medium",  "high",        "higher",
                                          "very_high", "highest", "do_not_level"};
// Position 0 doubles as the text for an unknown state; the block has no separate slot with a
// number to format.
constexpr const char* acl_enforced_words[] = {"<unknown>", "disabled", "feature level 8 enabled",
                                              "feature level 10 enabled"};
// This block and the two after it touch one another with no text for unknown values between them.
// A code out of range would therefore read a word of the next block: UTL_MSG_POLICY_ACL_QIB + 4 is
// already UTL_MSG_PROCDEF_ACTION_PREOP, "preop". Callers must keep the code within the list.
constexpr const char* policy_acl_words[] = {"qib", "element", "policy", "rolemap"};
constexpr const char* procdef_action_words[] = {"preop", "postop_ok", "postop_fail"};
constexpr const char* procdef_exec_words[] = {"basic", "perl"};
// The first three are whole messages that bring their own line end and take one string each. The
// last is a plain placeholder without arguments or line end.
constexpr const char* view_words[] = {
    "Unable to determine registry region - %s\n",
    "Unable to determine view uuid for view tag \"%s\"\n",
    "Attempt to get host's network region failed: %s.\n",
    "<no-tag-in-region>",
};

using table_t = std::array<const char*, UTL_MSG_COUNT>;

// Copies the words to t[first] onwards and returns the index just past them, which ends_at then
// checks. N is deduced from the array, so no length has to be kept in step by hand. While a
// constexpr variable is being initialized, a throw that is reached or an index beyond the table is
// a compile error, not a run-time event.
template <std::size_t N>
constexpr int put(table_t& t, int first, const char* const (&words)[N]) {
    // The test for an occupied slot relies on free slots still being null, so the blocks must be
    // laid before build() turns the remaining nulls into empty strings.
    for (std::size_t i = 0; i < N; ++i) {
        // A block laid over another's texts is a layout fault: no constant.
        if (t[first + i] != nullptr) throw "overlapping blocks";
        t[first + i] = words[i];
    }
    return first + static_cast<int>(N);
}
// Wraps a single text in an array of one so that it passes through the same overlap check as a
// block. Only the text's pointer is copied into the table; the local array may vanish on return.
constexpr int put1(table_t& t, int index, const char* word) {
    const char* const one[1] = {word};
    return put(t, index, one);
}

// Each block must end where the next one begins (the header's layout).
constexpr void ends_at(int end, int next) {
    // Catches a wrong word count in either direction. A missing word would leave a hole and give
    // the following codes of its block wrong texts without any overlap, which the check in put
    // cannot see.
    if (end != next) throw "block size does not match the layout";
}

// Runs in three steps whose order matters: start with null in each slot, lay the blocks, then
// replace what is still null.
constexpr table_t build() {
    // The empty braces set all the pointers to null. Without them put would have no defined value
    // to test.
    table_t t{};
    ends_at(put1(t, UTL_MSG_MTYPE_UNKNOWN, "**unknown meta type (%ld)**"), UTL_MSG_MTYPE);
    // With 45 words (codes 0 to 44) the call returns UTL_MSG_MTYPE + 45, which has to equal
    // UTL_MSG_OBJSEL_UNKNOWN. Adding a metatype means adding its word and moving the header
    // constants from there on.
    ends_at(put(t, UTL_MSG_MTYPE, mtype_words), UTL_MSG_OBJSEL_UNKNOWN);
    ends_at(put1(t, UTL_MSG_OBJSEL_UNKNOWN, objsel_unknown), UTL_MSG_OBJSEL);
    ends_at(put(t, UTL_MSG_OBJSEL, objsel_words), UTL_MSG_ITEM_NULL);
    ends_at(put(t, UTL_MSG_ITEM_NULL, item_words), UTL_MSG_PROPERTY_UNKNOWN);
    ends_at(put1(t, UTL_MSG_PROPERTY_UNKNOWN, "**unknown property (%ld)**"), UTL_MSG_PROPERTY);
    ends_at(put(t, UTL_MSG_PROPERTY, property_words), UTL_MSG_STG_ITEM_UNKNOWN);
    ends_at(put1(t, UTL_MSG_STG_ITEM_UNKNOWN, stg_item_unknown), UTL_MSG_STG_ITEM);
    ends_at(put(t, UTL_MSG_STG_ITEM, stg_item_words), UTL_MSG_EVKIND_UNKNOWN);
    ends_at(put1(t, UTL_MSG_EVKIND_UNKNOWN, evkind_unknown), UTL_MSG_EVKIND);
    ends_at(put(t, UTL_MSG_EVKIND, evkind_words), UTL_MSG_POOLKIND_UNKNOWN);
    ends_at(put1(t, UTL_MSG_POOLKIND_UNKNOWN, "**unknown pool kind (%ld)**"), UTL_MSG_POOLKIND);
    ends_at(put(t, UTL_MSG_POOLKIND, poolkind_words), UTL_MSG_POOLNAME_UNKNOWN);
    // The texts for unknown values differ in their conversion: this one takes an int (%d), many
    // others a long (%ld). The argument's type must match the text, because a variadic call does
    // not convert it.
    ends_at(put1(t, UTL_MSG_POOLNAME_UNKNOWN, "unknown_pool_kind_%d"), UTL_MSG_POOLNAME);
    ends_at(put(t, UTL_MSG_POOLNAME, poolname_words), UTL_MSG_OCCURS_UNKNOWN);
    ends_at(put1(t, UTL_MSG_OCCURS_UNKNOWN, "**unknown occurs value (%ld)**"), UTL_MSG_OCCURS);
    ends_at(put(t, UTL_MSG_OCCURS, occurs_words), UTL_MSG_GLOBALNESS_UNKNOWN);
    ends_at(put1(t, UTL_MSG_GLOBALNESS_UNKNOWN, "**unknown globalness value (%ld)**"),
            UTL_MSG_GLOBALNESS);
    ends_at(put(t, UTL_MSG_GLOBALNESS, globalness_words), UTL_MSG_MERGETYPE_UNKNOWN);
    ends_at(put1(t, UTL_MSG_MERGETYPE_UNKNOWN, "**unknown mergetype value (%ld)**"),
            UTL_MSG_MERGETYPE);
    ends_at(put(t, UTL_MSG_MERGETYPE, mergetype_words), UTL_MSG_TRKIND_UNKNOWN);
    ends_at(put1(t, UTL_MSG_TRKIND_UNKNOWN, "**unknown trigger kind value (%ld)**"),
            UTL_MSG_TRKIND);
    ends_at(put(t, UTL_MSG_TRKIND, trkind_words), UTL_MSG_TRACTION_UNKNOWN);
    ends_at(put1(t, UTL_MSG_TRACTION_UNKNOWN, "**unknown trigger action kind value (%ld)**"),
            UTL_MSG_TRACTION);
    ends_at(put(t, UTL_MSG_TRACTION, traction_words), UTL_MSG_MASTER_KIND_UNKNOWN);
    ends_at(put1(t, UTL_MSG_MASTER_KIND_UNKNOWN, "**unknown master kind value (%ld)**"),
            UTL_MSG_MASTER_KIND);
    // The master kinds run straight into the preserve modes, so this end is compared with the
    // block's first word and not with an unknown slot.
    ends_at(put(t, UTL_MSG_MASTER_KIND, master_kind_words), UTL_MSG_PRESERVE);
    ends_at(put(t, UTL_MSG_PRESERVE, preserve_words), UTL_MSG_PROCESS_UNKNOWN);
    ends_at(put1(t, UTL_MSG_PROCESS_UNKNOWN, "unknown_process_app_status_%d"), UTL_MSG_PROCESS);
    ends_at(put(t, UTL_MSG_PROCESS, process_words), UTL_MSG_PROCDEF_OP_UNKNOWN);
    ends_at(put1(t, UTL_MSG_PROCDEF_OP_UNKNOWN, "unknown_procdef_op_%d"), UTL_MSG_PROCDEF_OP);
    ends_at(put(t, UTL_MSG_PROCDEF_OP, procdef_op_words), UTL_MSG_MTYPE_CLASS_UNKNOWN);
    ends_at(put1(t, UTL_MSG_MTYPE_CLASS_UNKNOWN, "unknown_mtype_class_str_%d"),
            UTL_MSG_MTYPE_CLASS_NULL);
    // The header constant names the block's first entry, the null class. The class values are 0 or
    // powers of two, so they cannot be added to it directly: class 16 is entry 4, "element".
    ends_at(put(t, UTL_MSG_MTYPE_CLASS_NULL, mtype_class_words), UTL_MSG_NAMEGEN_UNKNOWN);
    ends_at(put1(t, UTL_MSG_NAMEGEN_UNKNOWN, "**unknown namegen rule value (%ld)**"),
            UTL_MSG_NAMEGEN);
    ends_at(put(t, UTL_MSG_NAMEGEN, namegen_words), UTL_MSG_PRIORITY_UNKNOWN);
    ends_at(put1(t, UTL_MSG_PRIORITY_UNKNOWN, "unknown_priority_value_%d"), UTL_MSG_PRIORITY);
    ends_at(put(t, UTL_MSG_PRIORITY, priority_words), UTL_MSG_ACL_ENFORCED);
    ends_at(put(t, UTL_MSG_ACL_ENFORCED, acl_enforced_words), UTL_MSG_POLICY_ACL_QIB);
    ends_at(put(t, UTL_MSG_POLICY_ACL_QIB, policy_acl_words), UTL_MSG_PROCDEF_ACTION_PREOP);
    ends_at(put(t, UTL_MSG_PROCDEF_ACTION_PREOP, procdef_action_words), UTL_MSG_PROCDEF_EXEC_BASIC);
    ends_at(put(t, UTL_MSG_PROCDEF_EXEC_BASIC, procdef_exec_words), UTL_MSG_PVAR_NONE);
    ends_at(put1(t, UTL_MSG_PVAR_NONE, "none"), UTL_MSG_NO_RGY_REGION);
    // The last block ends at UTL_MSG_FIRST_FREE. A new block starts there, and the constant then
    // moves past it.
    ends_at(put(t, UTL_MSG_NO_RGY_REGION, view_words), UTL_MSG_FIRST_FREE);
    // Readers of the table get an empty string and not a null pointer for an index without text.
    // The loop variable is a reference to the pointer, so the assignment changes the table itself.
    for (const char*& text : t)
        if (text == nullptr) text = "";
    return t;
}

// The constexpr is what turns the layout checks into compile errors. With a plain const the
// compiler could fall back to initialization at program start, where the throw would end the
// program.
constexpr table_t texts = build();

// Numbers count from 1 while indexes count from 0: index 0 has number 1, index 99 has number 100.
// The cast to 16 bits would hide an overflow, so UTL_MSG_COUNT must not exceed 32767.
constexpr std::array<std::int16_t, UTL_MSG_COUNT> catalog_numbers() {
    std::array<std::int16_t, UTL_MSG_COUNT> a{};
    for (int i = 0; i < UTL_MSG_COUNT; ++i) a[i] = static_cast<std::int16_t>(i + 1);
    return a;
}
constexpr auto numbers = catalog_numbers();

}  // namespace

// Stores bare pointers into texts and numbers, which live as long as the program and are not to be
// freed. The one count covers both arrays, so an index below UTL_MSG_COUNT is valid in each.
const imsg_msg_table _utl_qib_msg_table = {"qib_lib",     UTL_SUBSYS,   UTL_MSG_SET,
                                           UTL_MSG_COUNT, texts.data(), numbers.data()};
