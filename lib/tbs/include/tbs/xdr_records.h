// Repository records and their XDR: history events, checkouts, cleartext,
// attribute values and types, trigger types, policies and role maps, pools,
// locks, name generation, scheduling; the change-management records
// (activities, timelines, baselines, streams, checkpoints, tasks), users and
// domains, repository settings and replication (operation log, epoch rows,
// replica types, mastership blockers).
//
// Every routine serves encode, decode and free and returns 1 for success and
// 0 as soon as a member fails.  Members travel in record order; strings are
// EZ 8-bit strings; enumerations one signed word; "n + array" members write
// the count twice (the member, then the array's own count) and decoding
// refuses counts that disagree; optional members are a boolean and the
// record.  Decoding allocates (malloc) what optional members, arrays and
// strings need and the free pass releases exactly that.  Routines named
// twice (_s/_t, or xdr__ beside xdr_) write the same bytes.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>

#include "ks/stg.h"
#include "tbs/acl.h"
#include "tbs/cr.h"
#include "tbs/rolemap.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

// ============================================================== small types

using qib_cr_h_t = tbs_dbid_t;
using qib_view_info_h_t = tbs_dbid_t;
using qib_event_h_t = tbs_dbid_t;
using qib_ver_num_t = std::uint32_t;
using qib_object_flags_t = std::uint32_t;
using qib_gen_num_t = std::uint32_t;
using qib_nsdir_offset_t = std::uint32_t;
using qib_event_order_key_t = std::uint32_t;
using qib_ver_has_mask_t = std::uint32_t;
using qib_namegen_seq_t = std::uint32_t;
using qib_obj_to_pname_flag_t = std::uint32_t;
using qib_activity_info_flag_t = std::uint32_t;

// Enumerations; their values belong to the callers.
using qib_wkobj_t = std::int32_t;
using qib_op_t = std::int32_t;
using qib_evkind_t = std::int32_t;
using qib_com_actn_t = std::int32_t;
using qib_property_t = std::int32_t;
using qib_occurs_t = std::int32_t;
using qib_vtype_t = std::int32_t;
using qib_trtype_kind_t = std::int32_t;
using qib_trtype_obj_kind_t = std::int32_t;
using qib_trtype_action_kind_t = std::int32_t;
using qib_poolkind_t = std::int32_t;
using qib_lock_kind_t = std::int32_t;
using qib_query_kind_t = std::int32_t;
using qib_globalness_t = std::int32_t;
using qib_namegen_rule_t = std::int32_t;
using qib_sched_priority_t = std::int32_t;

// These numbers are the tag of qib_value_u and travel in the stream as qib_value_t::kind, so
// renumbering one breaks data exchanged with a peer that has the old value. Zero is not among
// them, so a zeroed qib_value_t has no listed kind until the caller sets one.
inline constexpr qib_vtype_t QIB_VTYPE_INT = 1;
inline constexpr qib_vtype_t QIB_VTYPE_REAL = 2;
inline constexpr qib_vtype_t QIB_VTYPE_TIME = 3;
inline constexpr qib_vtype_t QIB_VTYPE_STRING = 4;
inline constexpr qib_vtype_t QIB_VTYPE_OPAQUE = 5;

// The numbers travel as one signed word in qib_pool_info_t::kind and must stay fixed for both
// ends. Counting starts at 1, so a zeroed pool record names none of the three kinds.
inline constexpr qib_poolkind_t QIB_POOLKIND_SOURCE = 1;
inline constexpr qib_poolkind_t QIB_POOLKIND_DO = 2;
inline constexpr qib_poolkind_t QIB_POOLKIND_CLEARTEXT = 3;

// Operation bit vectors: 256 bits, and the older 128.
struct qib_opvec_t {
    // Eight words of 32 bits give the 256 operations. The type sets no bit numbering, so code that
    // sets and tests bits has to agree on how an operation maps to a word and a bit.
    std::uint32_t w[8];
};
struct qib_opvec_legacy_t {
    // Four words of 32 bits, 128 operations. Being a separate struct and not a shorter use of
    // qib_opvec_t, it makes the compiler reject a legacy vector handed to a routine for the
    // current one.
    std::uint32_t w[4];
};

// The handle types are aliases of tbs_dbid_t, so the compiler accepts a view handle where an event
// handle is meant; the caller has to pick the right name. The argument is a pointer because one
// routine serves both directions: encode reads through it and decode writes through it.
bool_t xdr_qib_cr_h_t(XDR* xdrs, qib_cr_h_t* v);
bool_t xdr_qib_view_info_h_t(XDR* xdrs, qib_view_info_h_t* v);
bool_t xdr_qib_event_h_t(XDR* xdrs, qib_event_h_t* v);
// From here to xdr_qib_activity_info_flag_t the types are aliases of one unsigned 32-bit integer.
// Overloads or templates can't tell a version number from an object flag word, which is why each
// has a routine name of its own.
bool_t xdr_qib_ver_num_t(XDR* xdrs, qib_ver_num_t* v);
bool_t xdr_qib_object_flags_t(XDR* xdrs, qib_object_flags_t* v);
bool_t xdr_qib_gen_num_t(XDR* xdrs, qib_gen_num_t* v);
bool_t xdr_qib_nsdir_offset_t(XDR* xdrs, qib_nsdir_offset_t* v);
bool_t xdr_qib_event_order_key_t(XDR* xdrs, qib_event_order_key_t* v);
bool_t xdr_qib_ver_has_mask_t(XDR* xdrs, qib_ver_has_mask_t* v);
bool_t xdr_qib_namegen_seq_t(XDR* xdrs, qib_namegen_seq_t* v);
bool_t xdr_qib_obj_to_pname_flag_t(XDR* xdrs, qib_obj_to_pname_flag_t* v);
bool_t xdr_qib_activity_info_flag_t(XDR* xdrs, qib_activity_info_flag_t* v);
// The enumerations are plain signed integers and not C++ enums, so the type doesn't limit what a
// decoded word may hold. Code that switches on such a value needs a default branch for numbers it
// doesn't know.
bool_t xdr_qib_wkobj_t(XDR* xdrs, qib_wkobj_t* v);
bool_t xdr_qib_op_t(XDR* xdrs, qib_op_t* v);
bool_t xdr_qib_evkind_t(XDR* xdrs, qib_evkind_t* v);
bool_t xdr_qib_com_actn_t(XDR* xdrs, qib_com_actn_t* v);
bool_t xdr_qib_property_t(XDR* xdrs, qib_property_t* v);
bool_t xdr_qib_occurs_t(XDR* xdrs, qib_occurs_t* v);
bool_t xdr_qib_vtype_t(XDR* xdrs, qib_vtype_t* v);
bool_t xdr_qib_trtype_kind_t(XDR* xdrs, qib_trtype_kind_t* v);
bool_t xdr_qib_trtype_obj_kind_s(XDR* xdrs, qib_trtype_obj_kind_t* v);
bool_t xdr_qib_trtype_obj_kind_t(XDR* xdrs, qib_trtype_obj_kind_t* v);
bool_t xdr_qib_trtype_action_kind_t(XDR* xdrs, qib_trtype_action_kind_t* v);
bool_t xdr_qib_poolkind_t(XDR* xdrs, qib_poolkind_t* v);
bool_t xdr_qib_lock_kind_t(XDR* xdrs, qib_lock_kind_t* v);
bool_t xdr_qib_query_kind_t(XDR* xdrs, qib_query_kind_t* v);
bool_t xdr_qib_globalness_t(XDR* xdrs, qib_globalness_t* v);
bool_t xdr_qib_namegen_rule_t(XDR* xdrs, qib_namegen_rule_t* v);
bool_t xdr_qib_sched_priority_t(XDR* xdrs, qib_sched_priority_t* v);
// The two vector widths are not interchangeable in a stream: eight XDR words take 32 bytes and
// four take 16. Reading a legacy vector with the current routine would swallow the 16 bytes that
// follow it and misplace every later member.
bool_t xdr_qib_opvec_s(XDR* xdrs, qib_opvec_t* v);
bool_t xdr_qib_opvec_t(XDR* xdrs, qib_opvec_t* v);
bool_t xdr_qib_opvec_legacy_s(XDR* xdrs, qib_opvec_legacy_t* v);
bool_t xdr_qib_opvec_legacy_t(XDR* xdrs, qib_opvec_legacy_t* v);

// Hooks of the RPC stub conventions: they return their argument.
void* tbs_xdr_makeprocs(void* arg);
void* tbs_xdr_freeprocs(void* arg);

// ============================================================== history events

// The area member is never sent: encode writes the word 0, and decode
// gives the record the owner word QIB_EVENT_AREA_DECODED whatever was sent
// (its strings belong to the decoder's allocations and go with the free
// pass; no area and no database may free them).  The current layout
// carries the time with microseconds, the legacy one in whole seconds.
#define QIB_EVENT_AREA_DECODED (reinterpret_cast<stg_area>(std::uintptr_t{2}))
// Time is the sole difference between the two layouts; the order of the members is shared. The
// instances are distinct types, so a legacy record can't be passed to the current routine by
// mistake. A member added here changes both layouts, the legacy one included.
template <typename Time>
struct qib_event_info_rec {
    // After a decode this holds the marker 2 and not the address of an area. Compare it with
    // QIB_EVENT_AREA_DECODED before using it as an area, and release the strings below through the
    // free pass of the same routine in that case.
    stg_area area;
    qib_evkind_t kind;
    Time time;
    char* user;
    char* group;
    char* fullname;
    char* host;
    char* comment;
    tbs_dbid_t rel_obj;
    qib_op_t op;
};
using qib_event_info_t = qib_event_info_rec<tbs_timeval_t>;
using qib_event_legacy_info_t = qib_event_info_rec<std::int32_t>;

// Unlike qib_event_info_rec this form declares no strings and therefore no area member. It names
// the event, its object and the element by dbid, and adds an oid for the object and for the
// element.
template <typename Time>
struct qib_event_long_info_rec {
    tbs_dbid_t event;
    qib_event_order_key_t order_key;
    qib_evkind_t kind;
    Time time;
    tbs_dbid_t obj;
    tbs_oid_t obj_oid;
    qib_mtype_t mtype;
    tbs_dbid_t elem;
    tbs_oid_t elem_oid;
    tbs_dbid_t rel_obj;
    qib_op_t op;
};
using qib_event_long_info_t = qib_event_long_info_rec<tbs_timeval_t>;
using qib_event_legacy_long_info_t = qib_event_long_info_rec<std::int32_t>;

// Neither layout carries a mark that tells which one it is. Both ends must settle on current or
// legacy before the record is sent; a reader that guesses wrong goes astray at the time member,
// since the current form takes more than the single word of the legacy one.
bool_t xdr_qib_event_info_s(XDR* xdrs, qib_event_info_t* v);
bool_t xdr_qib_event_info_t(XDR* xdrs, qib_event_info_t* v);
bool_t xdr_qib_event_legacy_info_s(XDR* xdrs, qib_event_legacy_info_t* v);
bool_t xdr_qib_event_legacy_info_t(XDR* xdrs, qib_event_legacy_info_t* v);
bool_t xdr_qib_event_long_info_s(XDR* xdrs, qib_event_long_info_t* v);
bool_t xdr_qib_event_long_info_t(XDR* xdrs, qib_event_long_info_t* v);
bool_t xdr_qib_event_legacy_long_info_s(XDR* xdrs, qib_event_legacy_long_info_t* v);
bool_t xdr_qib_event_legacy_long_info_t(XDR* xdrs, qib_event_legacy_long_info_t* v);

// ============================================================== checkouts and cleartext

// The texts live in the record; they travel as 8-bit strings and decode
// into the buffers (at most 255 and 1023 characters; longer fails, absent
// gives an empty text).
struct qib_ckout_info_t {
    // Members travel in record order, so this one keeps its place in front of branch. Removing it
    // would shift all the members after it for any peer that still sends it.
    tbs_boolean_t reserved;
    tbs_dbid_t branch;
    tbs_uuid_t view_uuid;
    // The text is stored in place, so the record owns no allocation for it. A host name of 255
    // characters decodes, one of 256 makes the whole decode fail and is not cut to fit.
    tbs_name_t view_host;
    tbs_pname_t view_path;
    tbs_dbid_t checkout;
    tbs_dbid_t pred;
    qib_ver_num_t pred_num;
    tbs_dbid_t master;
};
// A cleartext construction: pool directories relative to the storage
// directory, container pathnames inside their pools.
struct qib_cltxt_info_t {
    tbs_oid_t ver_oid;
    tbs_boolean_t relative;  // pathnames handed back relative to the storage
    tbs_dbid_t cltxt_pool;
    tbs_pname_t cltxt_pool_pname;
    // An absent string decodes to an empty text, so a container pathname missing from the stream
    // also reads as a failed construction. Test this member before using the pathname. The full
    // location is the storage directory, then cltxt_pool_pname, then this text.
    tbs_pname_t cltxt_cont_pname;  // empty: the construction failed
    tbs_pname_t src_pool_pname;
    tbs_pname_t src_cont_pname;
    tbs_name_t mgr_name;
    tbs_pname_t tmp_cont_pname;
    tbs_pname_t use_pname;
};

bool_t xdr_qib_ckout_info_s(XDR* xdrs, qib_ckout_info_t* v);
bool_t xdr_qib_ckout_info_t(XDR* xdrs, qib_ckout_info_t* v);
// The record holds six pathname buffers and one name buffer by value, which comes to more than
// 6000 bytes. Pass it by pointer, as these routines do, and think twice before keeping arrays of
// it on the stack.
bool_t xdr_qib_cltxt_info_s(XDR* xdrs, qib_cltxt_info_t* v);
bool_t xdr_qib_cltxt_info_t(XDR* xdrs, qib_cltxt_info_t* v);

// ============================================================== attribute values and types

// Opaque bytes of a value: n bytes travel as the count twice and one word
// per byte.
struct qib_opaque_t {
    // The count goes out ahead of the bytes although it is declared after them. Three bytes travel
    // as 3, 3, b0, b1, b2, five words or 20 bytes, whereas the standard XDR opaque form packs four
    // bytes to a word; xdr_bytes is therefore no substitute here.
    tbs_byte_t* bytes;
    std::uint32_t count;
};
// The union can't tell which member is live; the kind kept beside it in qib_value_t does. Text and
// opaque members point to memory that the free pass releases by kind, so changing the kind of a
// decoded value before freeing it would release through the wrong member.
union qib_value_u {
    std::int32_t i;
    double r;
    tbs_timeval_t t;
    char* s;
    qib_opaque_t o;
};
struct qib_value_t {
    // Stands before the union because decoding must know the kind before it can read the value.
    // When building a record by hand, set the kind together with the matching union member.
    qib_vtype_t kind;
    qib_value_u v;
};
// The record order has one exception: n is declared last but leads the stream. The optional values
// are separate pointers, null when absent, and low_flag and high_flag travel even when the bound
// they stand next to is missing.
struct qib_attype_vinfo_t {
    qib_vtype_t kind;
    qib_value_t* value;  // optional
    qib_value_t* low;    // optional
    tbs_boolean_t low_flag;
    qib_value_t* high;  // optional
    tbs_boolean_t high_flag;
    // With two values the stream opens with 2 for n, and the array after high_flag starts with its
    // own 2. A decode that finds different numbers at the two places fails, so set n and the array
    // together.
    qib_value_t* values;  // n values
    std::int32_t n;       // travels first
};

// Handles the opaque form alone and knows nothing of a kind. Whole values go through
// xdr_qib_value_t, which has the kind that xdr_qib_base_h_2 needs as its argument to pick a union
// member.
bool_t xdr_qib_base_h_1(XDR* xdrs, qib_opaque_t* v);
// The value arm of the kind; an unknown kind fails.
bool_t xdr_qib_base_h_2(XDR* xdrs, qib_value_u* v, qib_vtype_t kind);
bool_t xdr_qib_value_s(XDR* xdrs, qib_value_t* v);
bool_t xdr_qib_value_t(XDR* xdrs, qib_value_t* v);
bool_t xdr_qib_attype_vinfo_s(XDR* xdrs, qib_attype_vinfo_t* v);
bool_t xdr_qib_attype_vinfo_t(XDR* xdrs, qib_attype_vinfo_t* v);

// ============================================================== trigger types

struct qib_trtype_action_t {
    qib_trtype_action_kind_t kind;
    char* text;
};
struct qib_trtype_restriction_t {
    qib_mtype_t mtype;
    tbs_dbid_t dbid;
};
// The current layout has the 256-bit operation vector, the legacy one the
// 128-bit vector.
template <typename Opvec>
struct qib_trtype_info_rec {
    tbs_boolean_t flag1;
    tbs_boolean_t flag2;
    qib_trtype_kind_t kind;
    qib_trtype_obj_kind_t obj_kind;
    // The one member whose size depends on Opvec. Everything before it has the same layout in both
    // forms, so a reader using the wrong form gets plausible flags and kinds and loses its
    // position from here on.
    Opvec ops;
    // Three counts, each belonging to the array declared right after it. With two actions, no
    // names and one restriction the stream reads 2, 2, the actions, 0, 0, then 1, 1 and the
    // restriction. An empty array still takes its two count words.
    std::int32_t n_actions;
    qib_trtype_action_t* actions;
    std::int32_t n_names;
    // Decoding allocates on two levels here, the array of pointers and each string in it. Release
    // both through the free pass; freeing the array alone loses the strings, and n_names must
    // still hold the decoded count at that time.
    char** names;
    std::int32_t n_restrictions;
    qib_trtype_restriction_t* restrictions;
};
using qib_trtype_info_t = qib_trtype_info_rec<qib_opvec_t>;
using qib_trtype_legacy_info_t = qib_trtype_info_rec<qib_opvec_legacy_t>;

bool_t xdr_qib_trtype_action_s(XDR* xdrs, qib_trtype_action_t* v);
bool_t xdr_qib_trtype_action_t(XDR* xdrs, qib_trtype_action_t* v);
bool_t xdr_qib_trtype_restriction_s(XDR* xdrs, qib_trtype_restriction_t* v);
bool_t xdr_qib_trtype_restriction_t(XDR* xdrs, qib_trtype_restriction_t* v);
bool_t xdr_qib_trtype_info_s(XDR* xdrs, qib_trtype_info_t* v);
bool_t xdr_qib_trtype_info_t(XDR* xdrs, qib_trtype_info_t* v);
bool_t xdr_qib_trtype_legacy_info_s(XDR* xdrs, qib_trtype_legacy_info_t* v);
bool_t xdr_qib_trtype_legacy_info_t(XDR* xdrs, qib_trtype_legacy_info_t* v);

// ============================================================== policies and role maps

struct qib_policy_obj_acl_t {
    qib_mtype_t mtype;
    tbs_sid_acl_h_t acl;
};
// Four slots on the wire whatever n says.
inline constexpr int QIB_POLICY_ACLS = 4;
struct qib_policy_info_t {
    // Tells how many slots are in use but not how many are sent. With n at 1, slots 1 to 3 are
    // encoded as well, so clear the whole record before filling it and leave no slot
    // uninitialized. A reader must keep n within QIB_POLICY_ACLS before using it as a loop bound.
    std::int32_t n;
    qib_policy_obj_acl_t acls[QIB_POLICY_ACLS];
};
// An effective ACL has the policy's layout.
using qib_eacl_info_t = qib_policy_info_t;
struct qib_rolemap_info_t {
    tbs_dbid_t policy;
    tbs_rolemap_acl_h_t rolemap;
};

bool_t xdr_qib_policy_obj_acl_s(XDR* xdrs, qib_policy_obj_acl_t* v);
bool_t xdr_qib_policy_obj_acl_t(XDR* xdrs, qib_policy_obj_acl_t* v);
bool_t xdr_qib_policy_info_s(XDR* xdrs, qib_policy_info_t* v);
bool_t xdr_qib_policy_info_t(XDR* xdrs, qib_policy_info_t* v);
// The argument is the same C++ type as for xdr_qib_policy_info_t, so the compiler doesn't separate
// an effective ACL from a policy. A change to qib_policy_info_t alters both.
bool_t xdr_qib_eacl_info_t(XDR* xdrs, qib_eacl_info_t* v);
bool_t xdr_qib_rolemap_info_s(XDR* xdrs, qib_rolemap_info_t* v);
bool_t xdr_qib_rolemap_info_t(XDR* xdrs, qib_rolemap_info_t* v);

// ============================================================== pools, containers, locks

struct qib_pool_info_t {
    // The kind doesn't select a layout: the three values and the text travel for every kind of
    // pool. A writer therefore fills them all, also those that its kind of pool has no use for.
    qib_poolkind_t kind;
    std::int32_t value1;
    std::int32_t value2;
    std::int32_t value3;
    char* text;
};
struct qib_do_container_info_t {
    tbs_dbid_t dbid1;
    tbs_boolean_t flag;
    tbs_dbid_t dbid2;
};
struct qib_lock_info_t {
    std::int32_t n;
    // A counted array of allocated strings. Two names travel as 2, 2, name, name and then the
    // flag, so a decode that fails within the names leaves the flag unread.
    char** names;
    tbs_boolean_t flag;
};

bool_t xdr_qib_pool_info_s(XDR* xdrs, qib_pool_info_t* v);
bool_t xdr_qib_pool_info_t(XDR* xdrs, qib_pool_info_t* v);
bool_t xdr_qib_do_container_info_s(XDR* xdrs, qib_do_container_info_t* v);
bool_t xdr_qib_do_container_info_t(XDR* xdrs, qib_do_container_info_t* v);
bool_t xdr_qib_lock_info_s(XDR* xdrs, qib_lock_info_t* v);
bool_t xdr_qib_lock_info_t(XDR* xdrs, qib_lock_info_t* v);

// ============================================================== name generation, scheduling

struct qib_namegen_info_t {
    qib_namegen_rule_t rule;
    char* text;
    qib_namegen_seq_t seq;
};
// Starts with the same three members as qib_namegen_info_t and goes on with a dbid and a second
// text. The two still need their own routines, since a reader of the shorter form would leave the
// last two members in the stream.
struct qib_actype_info_t {
    qib_namegen_rule_t rule;
    char* text;
    qib_namegen_seq_t seq;
    tbs_dbid_t dbid;
    char* text2;
};
// Seven words and no pointers, so it takes 28 bytes in the stream and the free pass has nothing to
// release. The times are signed 32-bit numbers while value1 and value2 are unsigned; keep that in
// mind when comparing them.
struct qib_sched_info_t {
    std::uint32_t value1;
    std::int32_t time1;
    std::int32_t time2;
    std::uint32_t value2;
    std::int32_t time3;
    std::int32_t time4;
    qib_sched_priority_t priority;
};

bool_t xdr_qib_namegen_info_s(XDR* xdrs, qib_namegen_info_t* v);
bool_t xdr_qib_namegen_info_t(XDR* xdrs, qib_namegen_info_t* v);
bool_t xdr_qib_actype_info_s(XDR* xdrs, qib_actype_info_t* v);
bool_t xdr_qib_actype_info_t(XDR* xdrs, qib_actype_info_t* v);
bool_t xdr_qib_sched_info_s(XDR* xdrs, qib_sched_info_t* v);
bool_t xdr_qib_sched_info_t(XDR* xdrs, qib_sched_info_t* v);

// ============================================================== change management

using qib_act_update_t = std::uint32_t;
using qib_act_fetch_t = std::uint32_t;
using qib_chkpnt_update_t = std::uint32_t;
using qib_timeline_kind_t = std::int32_t;
using qib_cset_ent_kind_t = std::int32_t;
using qib_config_kind_t = std::int32_t;
using qib_task_type_t = std::int32_t;

// The schedule is embedded by value, so its seven words sit between the uuid and n without a
// presence flag. Decoding allocates the three strings and the dbid array separately, and the free
// pass has to see all of those pointers unchanged.
struct qib_activity_info_t {
    char* name;
    tbs_dbid_t dbid1;
    tbs_dbid_t dbid2;
    tbs_uuid_t uuid;
    qib_sched_info_t sched;
    // Counts dbids alone; the four numbered dbid members are outside it. Three entries travel as
    // 3, 3 and the three handles, and the later members follow directly.
    std::int32_t n;
    tbs_dbid_t* dbids;
    tbs_dbid_t dbid3;
    tbs_dbid_t dbid4;
    char* text1;
    char* text2;
    qib_activity_info_flag_t flags;
};
struct qib_timeline_t {
    std::int32_t time;
    qib_timeline_kind_t kind;
    tbs_dbid_t dbid;
};
struct qib_baseline_t {
    std::int32_t time;
    tbs_dbid_t dbid;
};
// Has the same members in the same order as qib_timeline_t, but its kind is drawn from another
// enumeration. The separate struct lets the compiler catch a mix-up that the two integer kind
// types would let through.
struct qib_cset_ent_t {
    std::int32_t time;
    qib_cset_ent_kind_t kind;
    tbs_dbid_t dbid;
};
using qib_jov_activity_cset_t = qib_cset_ent_t;
struct qib_jov_activity_info_t {
    char* name;
    tbs_dbid_t dbid1;
    std::uint32_t value;
    tbs_dbid_t dbid2;
};
struct qib_jov_project_info_t {
    tbs_dbid_t dbid;
    tbs_boolean_t flag1;
    tbs_boolean_t flag2;
};
// A struct around one dbid adds nothing to the stream, yet it gives the routine an argument type
// of its own, which the plain handle aliases don't have.
struct qib_jov_folder_info_t {
    tbs_dbid_t dbid;
};
struct qib_jov_stream_info_t {
    char* name;
    tbs_dbid_t dbid;
    qib_mtype_t mtype;
    tbs_boolean_t flag;
};
struct qib_jov_baseline_info_t {
    tbs_dbid_t dbid;
    qib_mtype_t mtype;
    char* text1;
    char* text2;
};
struct qib_jov_timeline_info_t {
    tbs_dbid_t dbid;
};
struct qib_jov_activity_modcount_t {
    tbs_dbid_t dbid;
    std::uint32_t modcount;
};
// In spite of its name the record holds no list, just one dbid and one number, so it has no count
// and nothing to allocate. qib_checkpoint_cset_list_t has the same shape.
struct qib_jov_baseline_cset_list_t {
    tbs_dbid_t dbid;
    std::uint32_t value;
};
struct qib_jov_view_assoc_t {
    tbs_dbid_t dbid1;
    tbs_dbid_t dbid2;
};
struct qib_work_item_t {
    tbs_dbid_t dbid1;
    tbs_uuid_t uuid;
    tbs_dbid_t dbid2;
};
struct qib_checkpoint_cset_list_t {
    tbs_dbid_t dbid;
    std::uint32_t value;
};
// The kind stands between the two texts and travels there. Regrouping the members, for instance to
// put the texts together, would have to leave the order in the routine alone, because that order
// is the format.
struct qib_checkpoint_info_t {
    tbs_dbid_t dbid;
    char* text1;
    qib_config_kind_t kind;
    char* text2;
};
struct qib_task_info_t {
    tbs_dbid_t dbid;
    qib_task_type_t type;
    char* text;
};

bool_t xdr_qib_activity_info_s(XDR* xdrs, qib_activity_info_t* v);
bool_t xdr_qib_activity_info_t(XDR* xdrs, qib_activity_info_t* v);
// The update and fetch types are unsigned words while the kinds around them are signed. Both are
// one XDR word, so the bytes don't reveal a mix-up and the difference shows up only when values
// are compared or widened.
bool_t xdr_qib_act_update_t(XDR* xdrs, qib_act_update_t* v);
bool_t xdr_qib_act_fetch_t(XDR* xdrs, qib_act_fetch_t* v);
bool_t xdr_qib_timeline_kind_t(XDR* xdrs, qib_timeline_kind_t* v);
bool_t xdr_qib_timeline_s(XDR* xdrs, qib_timeline_t* v);
bool_t xdr_qib_timeline_t(XDR* xdrs, qib_timeline_t* v);
bool_t xdr_qib_baseline_s(XDR* xdrs, qib_baseline_t* v);
bool_t xdr_qib_baseline_t(XDR* xdrs, qib_baseline_t* v);
bool_t xdr_qib_cset_ent_kind_t(XDR* xdrs, qib_cset_ent_kind_t* v);
bool_t xdr_qib_cset_ent_s(XDR* xdrs, qib_cset_ent_t* v);
bool_t xdr_qib_cset_ent_t(XDR* xdrs, qib_cset_ent_t* v);
bool_t xdr_qib_jov_activity_cset_t(XDR* xdrs, qib_jov_activity_cset_t* v);
bool_t xdr_qib_jov_activity_info_t(XDR* xdrs, qib_jov_activity_info_t* v);
bool_t xdr_qib_jov_project_info_t(XDR* xdrs, qib_jov_project_info_t* v);
bool_t xdr_qib_jov_folder_info_t(XDR* xdrs, qib_jov_folder_info_t* v);
bool_t xdr_qib_jov_stream_info_t(XDR* xdrs, qib_jov_stream_info_t* v);
bool_t xdr_qib_jov_baseline_info_t(XDR* xdrs, qib_jov_baseline_info_t* v);
bool_t xdr_qib_jov_timeline_info_t(XDR* xdrs, qib_jov_timeline_info_t* v);
bool_t xdr_qib_jov_activity_modcount_t(XDR* xdrs, qib_jov_activity_modcount_t* v);
bool_t xdr_qib_jov_baseline_cset_list_t(XDR* xdrs, qib_jov_baseline_cset_list_t* v);
bool_t xdr_qib_jov_view_assoc_t(XDR* xdrs, qib_jov_view_assoc_t* v);
bool_t xdr_qib_work_item_s(XDR* xdrs, qib_work_item_t* v);
bool_t xdr_qib_work_item_t(XDR* xdrs, qib_work_item_t* v);
bool_t xdr_qib_config_kind_t(XDR* xdrs, qib_config_kind_t* v);
bool_t xdr_qib_checkpoint_cset_list_s(XDR* xdrs, qib_checkpoint_cset_list_t* v);
bool_t xdr_qib_checkpoint_cset_list_t(XDR* xdrs, qib_checkpoint_cset_list_t* v);
bool_t xdr_qib_checkpoint_info_s(XDR* xdrs, qib_checkpoint_info_t* v);
bool_t xdr_qib_checkpoint_info_t(XDR* xdrs, qib_checkpoint_info_t* v);
bool_t xdr_qib_chkpnt_update_t(XDR* xdrs, qib_chkpnt_update_t* v);
bool_t xdr_qib_task_type_t(XDR* xdrs, qib_task_type_t* v);
bool_t xdr_qib_task_info_t(XDR* xdrs, qib_task_info_t* v);

// ============================================================== users and domains

using qib_image_kind_t = std::int32_t;
using qib_user_update_t = std::uint32_t;

struct qib_domain_info_t {
    char* name;
};
struct qib_local_user_data_t {
    tbs_dbid_t dbid;
    char* text1;
    char* text2;
};
// Decoding nests allocations: each element of local owns two strings. A user with two elements can
// hold seven blocks, namely name, text, the array and four strings. The strings of the elements
// must go before the array that holds their pointers, which the free pass takes care of.
struct qib_user_info_t {
    char* name;
    char* text;
    std::int32_t n;
    qib_local_user_data_t* local;
};

bool_t xdr_qib_domain_info_s(XDR* xdrs, qib_domain_info_t* v);
bool_t xdr_qib_domain_info_t(XDR* xdrs, qib_domain_info_t* v);
bool_t xdr_qib_local_user_data_s(XDR* xdrs, qib_local_user_data_t* v);
bool_t xdr_qib_local_user_data_t(XDR* xdrs, qib_local_user_data_t* v);
bool_t xdr_qib_image_kind_t(XDR* xdrs, qib_image_kind_t* v);
bool_t xdr_qib_user_info_s(XDR* xdrs, qib_user_info_t* v);
bool_t xdr_qib_user_info_t(XDR* xdrs, qib_user_info_t* v);
bool_t xdr_qib_user_update_t(XDR* xdrs, qib_user_update_t* v);

// ============================================================== repository settings

using qib_option_t = std::int32_t;
using qib_stg_items_t = std::int32_t;
using qib_stg_path_status_t = std::int32_t;
using qib_cache_actn_t = std::int32_t;
using qib_schema_t = std::int32_t;
using qib_feature_level_t = std::int32_t;
using qib_qib_type_t = std::int32_t;
using qib_mergetype_t = std::int32_t;
using qib_lbtype_kind_t = std::int32_t;
using qib_protect_flags_kind_t = std::int32_t;
using qib_acl_enforced_t = std::int32_t;
using qib_acl_check_t = std::int32_t;
using qib_evil_twin_enforcement_t = std::int32_t;
using qib_sync_mode_t = std::int32_t;

// Both members travel whatever the enforcement is, so the flag needs a defined value in every
// record that is encoded.
struct qib_evil_twin_info_t {
    qib_evil_twin_enforcement_t enforcement;
    tbs_boolean_t flag;
};

// The types of these settings are all aliases of one signed integer. A call to the wrong routine
// compiles and moves the same single word, so neither the compiler nor the stream exposes it;
// check the name against the member when adding a call.
bool_t xdr_qib_option_t(XDR* xdrs, qib_option_t* v);
bool_t xdr_qib_stg_items_t(XDR* xdrs, qib_stg_items_t* v);
bool_t xdr_qib_stg_path_status_t(XDR* xdrs, qib_stg_path_status_t* v);
bool_t xdr_qib_cache_actn_t(XDR* xdrs, qib_cache_actn_t* v);
bool_t xdr_qib_schema_t(XDR* xdrs, qib_schema_t* v);
bool_t xdr_qib_feature_level_t(XDR* xdrs, qib_feature_level_t* v);
bool_t xdr_qib_qib_type_t(XDR* xdrs, qib_qib_type_t* v);
bool_t xdr_qib_mergetype_s(XDR* xdrs, qib_mergetype_t* v);
bool_t xdr_qib_mergetype_t(XDR* xdrs, qib_mergetype_t* v);
bool_t xdr_qib_lbtype_kind_t(XDR* xdrs, qib_lbtype_kind_t* v);
bool_t xdr_qib_protect_flags_kind_t(XDR* xdrs, qib_protect_flags_kind_t* v);
bool_t xdr_qib_acl_enforced_t(XDR* xdrs, qib_acl_enforced_t* v);
bool_t xdr_qib_acl_check_t(XDR* xdrs, qib_acl_check_t* v);
bool_t xdr_qib_evil_twin_enforcement_t(XDR* xdrs, qib_evil_twin_enforcement_t* v);
bool_t xdr_qib_evil_twin_info_t(XDR* xdrs, qib_evil_twin_info_t* v);
bool_t xdr_qib_sync_mode_s(XDR* xdrs, qib_sync_mode_t* v);
bool_t xdr_qib_sync_mode_t(XDR* xdrs, qib_sync_mode_t* v);

// ============================================================== replication

using qib_oplog_id_t = std::uint32_t;
using qib_oplog_order_t = std::uint32_t;
using qib_oplog_op_t = std::int32_t;
using qib_master_kind_t = std::int32_t;
using qib_wndx_preserve_t = std::int32_t;
using qib_filter_entry_kind_t = std::int32_t;
using qib_oplog_subcr_kind_t = std::int32_t;
using qib_rfm_blocking_t = std::int32_t;

// These two numbers choose the member of foo_bar_u and travel in front of it. Adding a kind means
// extending the union and xdr_foo_bar_u together, since that routine fails on any number it
// doesn't know.
inline constexpr qib_oplog_subcr_kind_t QIB_OPLOG_SUBCR_OID = 1;
inline constexpr qib_oplog_subcr_kind_t QIB_OPLOG_SUBCR_CR = 2;

struct qib_filter_entry_t {
    qib_filter_entry_kind_t kind;
    tbs_dbid_t dbid;
};
struct qib_rptype_info_t {
    tbs_dbid_t dbid;
    std::int32_t n;
    qib_filter_entry_t* entries;
};
// Carries the name alone, where qib_replica_info_t adds a time. Neither states its version, so a
// reader that takes the newer form for this one leaves the time word behind, and it is then read
// as the start of whatever comes next.
struct qib_replica_info_v2_t {
    char* name;
};
struct qib_replica_info_t {
    char* name;
    std::int32_t time;
};
struct qib_epoch_row_entry_t {
    tbs_dbid_t replica;
    qib_oplog_id_t oplog_id;
};
// Not the narrow entry with a time put in front: the narrow one sends replica and then oplog_id,
// this one sends time, oplog_id and then replica. Code converting between them must copy by member
// and not by position.
struct qib_epoch_row_wide_entry_t {
    std::int32_t time;
    qib_oplog_id_t oplog_id;
    tbs_dbid_t replica;
};

// Declared ahead because the types form a circle: a configuration record has an array of
// sub-records, each sub-record has the union, and the union points back to a configuration record.
// The pointer is what keeps the sizes finite.
struct qib_oplog_cr_t;
union foo_bar_u {
    tbs_oid_t oid;
    qib_oplog_cr_t* cr;  // optional
};
struct qib_oplog_subcr_t {
    // Decides whether u holds an oid by value or an owned pointer. Keep it unchanged between
    // decode and free; with the wrong kind the free pass would either miss the nested record or
    // take the bytes of an oid for an address.
    qib_oplog_subcr_kind_t kind;
    foo_bar_u u;
};
// The configuration-record part of an operation-log entry.
struct qib_oplog_cr_t {
    tbs_cr_compressed_t* cr;  // optional
    // Three arrays with separate counts follow, and value1 and value2 travel between the first and
    // the second. One oid, no hashes and no sub-records give 1, 1, the oid, value1, value2, 0, 0,
    // 0, 0.
    std::int32_t n_oids;
    tbs_oid_t* oids;
    std::uint32_t value1;
    std::uint32_t value2;
    std::int32_t n_hashes;
    tbs_cr_dep_hash_t* hashes;
    std::int32_t n_subcrs;
    // Elements may hold further configuration records, so encode, decode and free recurse through
    // here. A writer has to stay within 64 levels, or the receiving end refuses the whole entry.
    qib_oplog_subcr_t* subcrs;
};
struct qib_oplog_ent_t {
    qib_oplog_op_t op;
    tbs_oid_t replica;
    qib_oplog_id_t oplog_id;
    std::int32_t op_time;
    // A word of its own, sent ahead of the boolean that belongs to the optional event. Both are in
    // the stream, so setting this member doesn't replace setting the pointer, nor the other way
    // round.
    std::int32_t event_present;
    // Uses the legacy event layout with whole seconds, so microseconds are lost when a current
    // event is put into the log.
    qib_event_legacy_info_t* event;  // optional
    // Read data by this count and not as a terminated string; the record promises no terminating
    // zero.
    std::uint32_t data_size;
    char* data;  // at most data_size bytes; decode stores the count as the size
    std::int32_t entry_time;
    qib_oplog_order_t order;
    tbs_oid_t data_version;
    qib_oplog_cr_t* cr;  // optional
};

// The oids live in the record: decode fails when n exceeds 10.
inline constexpr std::uint32_t QIB_RFM_BLOCKER_OIDS = 10;
inline constexpr int QIB_RFM_BLOCKINGS = 8;
struct qib_obj_rfm_blockers_t {
    tbs_boolean_t flag;
    qib_rfm_blocking_t blocking[QIB_RFM_BLOCKINGS];
    // Counts oids and has no bearing on the eight blocking slots, which form a fixed array. Ten
    // oids fill the buffer and eleven make the decode fail before anything is written past it.
    // Being unsigned, a count sent as -1 reads as 4294967295 and is refused by the same limit.
    std::uint32_t n;
    tbs_oid_t oids[QIB_RFM_BLOCKER_OIDS];
};

bool_t xdr_qib_oplog_id_t(XDR* xdrs, qib_oplog_id_t* v);
bool_t xdr_qib_oplog_order_t(XDR* xdrs, qib_oplog_order_t* v);
bool_t xdr_qib_oplog_op_t(XDR* xdrs, qib_oplog_op_t* v);
bool_t xdr_qib_master_kind_t(XDR* xdrs, qib_master_kind_t* v);
bool_t xdr_qib_wndx_preserve_t(XDR* xdrs, qib_wndx_preserve_t* v);
bool_t xdr_qib_filter_entry_kind_t(XDR* xdrs, qib_filter_entry_kind_t* v);
bool_t xdr_qib_filter_entry_s(XDR* xdrs, qib_filter_entry_t* v);
bool_t xdr_qib_filter_entry_t(XDR* xdrs, qib_filter_entry_t* v);
bool_t xdr_qib_rptype_info_s(XDR* xdrs, qib_rptype_info_t* v);
bool_t xdr_qib_rptype_info_t(XDR* xdrs, qib_rptype_info_t* v);
bool_t xdr_qib_replica_info_v2_s(XDR* xdrs, qib_replica_info_v2_t* v);
bool_t xdr_qib_replica_info_v2_t(XDR* xdrs, qib_replica_info_v2_t* v);
bool_t xdr_qib_replica_info_s(XDR* xdrs, qib_replica_info_t* v);
bool_t xdr_qib_replica_info_t(XDR* xdrs, qib_replica_info_t* v);
bool_t xdr_qib_epoch_row_entry_s(XDR* xdrs, qib_epoch_row_entry_t* v);
bool_t xdr_qib_epoch_row_entry_t(XDR* xdrs, qib_epoch_row_entry_t* v);
bool_t xdr_qib_epoch_row_wide_entry_s(XDR* xdrs, qib_epoch_row_wide_entry_t* v);
bool_t xdr_qib_epoch_row_wide_entry_t(XDR* xdrs, qib_epoch_row_wide_entry_t* v);
bool_t xdr_qib_oplog_subcr_kind_t(XDR* xdrs, qib_oplog_subcr_kind_t* v);
// Kind 1: an oid; kind 2: an optional operation-log configuration record;
// any other kind fails.
bool_t xdr_foo_bar_u(XDR* xdrs, foo_bar_u* v, qib_oplog_subcr_kind_t kind);
// The kind has to be handled before the union, since xdr_foo_bar_u receives it as a plain argument
// and can't find it in the union itself.
bool_t xdr_qib_oplog_subcr_s(XDR* xdrs, qib_oplog_subcr_t* v);
bool_t xdr_qib_oplog_subcr_t(XDR* xdrs, qib_oplog_subcr_t* v);
// Sub-records nest; decoding refuses more than 64 levels.
bool_t xdr_qib_oplog_cr_s(XDR* xdrs, qib_oplog_cr_t* v);
bool_t xdr_qib_oplog_cr_t(XDR* xdrs, qib_oplog_cr_t* v);
bool_t xdr_qib_oplog_ent_s(XDR* xdrs, qib_oplog_ent_t* v);
bool_t xdr_qib_oplog_ent_t(XDR* xdrs, qib_oplog_ent_t* v);
bool_t xdr_qib_rfm_blocking_t(XDR* xdrs, qib_rfm_blocking_t* v);
bool_t xdr_qib_obj_rfm_blockers_s(XDR* xdrs, qib_obj_rfm_blockers_t* v);
bool_t xdr_qib_obj_rfm_blockers_t(XDR* xdrs, qib_obj_rfm_blockers_t* v);
