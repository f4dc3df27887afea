// XDR of the object and metadata records: events, checkouts, cleartext,
// attribute values and types, trigger types, policies, pools, locks, name
// generation and scheduling.
#include <cstring>

#include "tbs/xdr_common.h"
#include "tbs/xdr_records.h"
#include "tbs_xdr_records_internal.h"

using tbs_xdr::enum32;
using tbs_xdr::string8;

// ---- Small types -----------------------------------------------------------

bool_t xdr_qib_cr_h_t(XDR* xdrs, qib_cr_h_t* v) {
    // The handle types in this group are coded as database identifiers, so a handle has the same
    // wire form as the identifier it stands for.
    return xdr_tbs_dbid_t(xdrs, v);
}
bool_t xdr_qib_view_info_h_t(XDR* xdrs, qib_view_info_h_t* v) {
    return xdr_tbs_dbid_t(xdrs, v);
}
bool_t xdr_qib_event_h_t(XDR* xdrs, qib_event_h_t* v) {
    return xdr_tbs_dbid_t(xdrs, v);
}
bool_t xdr_qib_ver_num_t(XDR* xdrs, qib_ver_num_t* v) {
    return xdr_u_int(xdrs, v);
}
bool_t xdr_qib_object_flags_t(XDR* xdrs, qib_object_flags_t* v) {
    return xdr_u_int(xdrs, v);
}
bool_t xdr_qib_gen_num_t(XDR* xdrs, qib_gen_num_t* v) {
    return xdr_u_int(xdrs, v);
}
bool_t xdr_qib_nsdir_offset_t(XDR* xdrs, qib_nsdir_offset_t* v) {
    return xdr_u_int(xdrs, v);
}
bool_t xdr_qib_event_order_key_t(XDR* xdrs, qib_event_order_key_t* v) {
    return xdr_u_int(xdrs, v);
}
bool_t xdr_qib_ver_has_mask_t(XDR* xdrs, qib_ver_has_mask_t* v) {
    return xdr_u_int(xdrs, v);
}
bool_t xdr_qib_namegen_seq_t(XDR* xdrs, qib_namegen_seq_t* v) {
    return xdr_u_int(xdrs, v);
}
bool_t xdr_qib_obj_to_pname_flag_t(XDR* xdrs, qib_obj_to_pname_flag_t* v) {
    return xdr_u_int(xdrs, v);
}
bool_t xdr_qib_activity_info_flag_t(XDR* xdrs, qib_activity_info_flag_t* v) {
    return xdr_u_int(xdrs, v);
}
// From here on the types are enumerations. As with the process definitions, the filters leave it
// to the code using a value to reject one it does not know.
bool_t xdr_qib_wkobj_t(XDR* xdrs, qib_wkobj_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_op_t(XDR* xdrs, qib_op_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_evkind_t(XDR* xdrs, qib_evkind_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_com_actn_t(XDR* xdrs, qib_com_actn_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_property_t(XDR* xdrs, qib_property_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_occurs_t(XDR* xdrs, qib_occurs_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_vtype_t(XDR* xdrs, qib_vtype_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_trtype_kind_t(XDR* xdrs, qib_trtype_kind_t* v) {
    return enum32(xdrs, v);
}
// The names ending in _s and _t code the same type identically, so a change to one belongs in the
// other as well.
bool_t xdr_qib_trtype_obj_kind_s(XDR* xdrs, qib_trtype_obj_kind_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_trtype_obj_kind_t(XDR* xdrs, qib_trtype_obj_kind_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_trtype_action_kind_t(XDR* xdrs, qib_trtype_action_kind_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_poolkind_t(XDR* xdrs, qib_poolkind_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_lock_kind_t(XDR* xdrs, qib_lock_kind_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_query_kind_t(XDR* xdrs, qib_query_kind_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_globalness_t(XDR* xdrs, qib_globalness_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_namegen_rule_t(XDR* xdrs, qib_namegen_rule_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_sched_priority_t(XDR* xdrs, qib_sched_priority_t* v) {
    return enum32(xdrs, v);
}

namespace {
// Codes a fixed run of words with no count on the wire. The caller has to pass an n that is no
// larger than the array, and both sides have to agree on it.
bool_t words(XDR* xdrs, std::uint32_t* w, int n) {
    for (int i = 0; i < n; ++i) {
        if (!xdr_u_int(xdrs, &w[i])) return FALSE;
    }
    return TRUE;
}
}  // namespace

bool_t xdr_qib_opvec_t(XDR* xdrs, qib_opvec_t* v) {
    // The current vector is 8 words, 32 bytes on the wire, against 4 words and 16 bytes for the
    // legacy one. Nothing in the data tells them apart, so using the wrong filter shifts every
    // member that follows.
    return words(xdrs, v->w, 8);
}
TBS_XDR_ALIAS(xdr_qib_opvec_s, xdr_qib_opvec_t, qib_opvec_t)
bool_t xdr_qib_opvec_legacy_t(XDR* xdrs, qib_opvec_legacy_t* v) {
    return words(xdrs, v->w, 4);
}
TBS_XDR_ALIAS(xdr_qib_opvec_legacy_s, xdr_qib_opvec_legacy_t, qib_opvec_legacy_t)

void* tbs_xdr_makeprocs(void* arg) {
    // This function and the next hand their argument back untouched; they neither allocate nor
    // release anything.
    return arg;
}
void* tbs_xdr_freeprocs(void* arg) {
    return arg;
}

// ---- History events --------------------------------------------------------

namespace {

// The area travels as the word 0 and never arrives: a decoded record is
// the decoder's.
bool_t no_area(XDR* xdrs, stg_area* area) {
    // The area is not part of the coded data and owns nothing here, so the free pass leaves it as
    // it is.
    if (xdrs->x_op == XDR_FREE) return TRUE;
    u_int word = 0;
    // Encode writes 0 whatever area the record has, so the sender's value stays local. Decode has
    // to consume the word to keep the stream aligned, but it ignores the value and sets the marker
    // below.
    if (!xdr_u_int(xdrs, &word)) return FALSE;
    if (xdrs->x_op == XDR_DECODE) *area = QIB_EVENT_AREA_DECODED;
    return TRUE;
}

// Both event layouts; they differ in the time alone.
template <typename E, typename TimeFn>
bool_t event_info(XDR* xdrs, E* v, TimeFn time) {
    // The time filter is a parameter because it has to match the type of E's time member:
    // xdr_timeval for the current record and xdr_time_t for the legacy one. Keeping the rest in
    // one body keeps both layouts in the same order.
    return no_area(xdrs, &v->area) && xdr_qib_evkind_t(xdrs, &v->kind) && time(xdrs, &v->time) &&
           string8(xdrs, &v->user) && string8(xdrs, &v->group) && string8(xdrs, &v->fullname) &&
           string8(xdrs, &v->host) && string8(xdrs, &v->comment) &&
           xdr_tbs_dbid_t(xdrs, &v->rel_obj) && xdr_qib_op_t(xdrs, &v->op);
}

// The long form names the objects by identifiers and carries neither strings nor an area. As in
// event_info, the two layouts differ only in the filter passed for the time.
template <typename E, typename TimeFn>
bool_t event_long_info(XDR* xdrs, E* v, TimeFn time) {
    return xdr_tbs_dbid_t(xdrs, &v->event) && xdr_qib_event_order_key_t(xdrs, &v->order_key) &&
           xdr_qib_evkind_t(xdrs, &v->kind) && time(xdrs, &v->time) &&
           xdr_tbs_dbid_t(xdrs, &v->obj) && xdr_tbs_oid_t(xdrs, &v->obj_oid) &&
           xdr_qib_mtype_t(xdrs, &v->mtype) && xdr_tbs_dbid_t(xdrs, &v->elem) &&
           xdr_tbs_oid_t(xdrs, &v->elem_oid) && xdr_tbs_dbid_t(xdrs, &v->rel_obj) &&
           xdr_qib_op_t(xdrs, &v->op);
}

}  // namespace

bool_t xdr_qib_event_info_t(XDR* xdrs, qib_event_info_t* v) {
    return event_info(xdrs, v, xdr_timeval);
}
TBS_XDR_ALIAS(xdr_qib_event_info_s, xdr_qib_event_info_t, qib_event_info_t)
bool_t xdr_qib_event_legacy_info_t(XDR* xdrs, qib_event_legacy_info_t* v) {
    // The legacy time is a single time_t without the microseconds of a timeval, so legacy and
    // current records are not interchangeable on the wire.
    return event_info(xdrs, v, xdr_time_t);
}
TBS_XDR_ALIAS(xdr_qib_event_legacy_info_s, xdr_qib_event_legacy_info_t, qib_event_legacy_info_t)
bool_t xdr_qib_event_long_info_t(XDR* xdrs, qib_event_long_info_t* v) {
    return event_long_info(xdrs, v, xdr_timeval);
}
TBS_XDR_ALIAS(xdr_qib_event_long_info_s, xdr_qib_event_long_info_t, qib_event_long_info_t)
bool_t xdr_qib_event_legacy_long_info_t(XDR* xdrs, qib_event_legacy_long_info_t* v) {
    return event_long_info(xdrs, v, xdr_time_t);
}
TBS_XDR_ALIAS(xdr_qib_event_legacy_long_info_s, xdr_qib_event_legacy_long_info_t,
              qib_event_legacy_long_info_t)

// ---- Checkouts and cleartext -----------------------------------------------

namespace {

// A text of a fixed buffer as an 8-bit string; decode refuses more than
// size - 1 characters.
template <std::size_t N>
bool_t fixed_text(XDR* xdrs, char (&buf)[N]) {
    // The buffer is part of the record and was not allocated by a decode. Letting the string
    // filter free it would release memory that is not a heap block of its own.
    if (xdrs->x_op == XDR_FREE) return TRUE;
    // The string filter expects a pointer to a pointer. Giving it one that already points at buf
    // makes decode fill the buffer in place instead of allocating a string.
    char* p = buf;
    if (xdrs->x_op == XDR_ENCODE) {
        // A buffer without a terminator is refused before coding, because measuring the string
        // would run past its end. With N at 16, a text of 15 characters passes and 16 filled
        // characters fail.
        if (std::memchr(buf, '\0', N) == nullptr) return FALSE;
        return xdr_ez_string8(xdrs, &p, static_cast<int>(N - 1));
    }
    if (!xdr_ez_string8(xdrs, &p, static_cast<int>(N - 1))) return FALSE;
    // If the filter leaves p null, only this local pointer has changed and buf still holds its old
    // contents. Clearing the first byte turns the missing text into an empty one.
    if (p == nullptr) buf[0] = '\0';
    return TRUE;
}

}  // namespace

bool_t xdr_qib_ckout_info_t(XDR* xdrs, qib_ckout_info_t* v) {
    // Host and path are fixed buffers inside the record, not strings of their own. On encode each
    // needs a terminator within its buffer, or the whole record fails.
    return xdr_tbs_boolean_t(xdrs, &v->reserved) && xdr_tbs_dbid_t(xdrs, &v->branch) &&
           xdr_tbs_uuid_t(xdrs, &v->view_uuid) && fixed_text(xdrs, v->view_host) &&
           fixed_text(xdrs, v->view_path) && xdr_tbs_dbid_t(xdrs, &v->checkout) &&
           xdr_tbs_dbid_t(xdrs, &v->pred) && xdr_qib_ver_num_t(xdrs, &v->pred_num) &&
           xdr_tbs_dbid_t(xdrs, &v->master);
}
TBS_XDR_ALIAS(xdr_qib_ckout_info_s, xdr_qib_ckout_info_t, qib_ckout_info_t)

bool_t xdr_qib_cltxt_info_t(XDR* xdrs, qib_cltxt_info_t* v) {
    // Every name is coded, whether it is in use or not, so unused buffers have to hold at least an
    // empty string before encoding. The limit of each follows from its own array size, which the
    // template deduces; resizing a buffer therefore changes what a decode accepts.
    return xdr_tbs_oid_t(xdrs, &v->ver_oid) && xdr_tbs_boolean_t(xdrs, &v->relative) &&
           xdr_tbs_dbid_t(xdrs, &v->cltxt_pool) && fixed_text(xdrs, v->cltxt_pool_pname) &&
           fixed_text(xdrs, v->cltxt_cont_pname) && fixed_text(xdrs, v->src_pool_pname) &&
           fixed_text(xdrs, v->src_cont_pname) && fixed_text(xdrs, v->mgr_name) &&
           fixed_text(xdrs, v->tmp_cont_pname) && fixed_text(xdrs, v->use_pname);
}
TBS_XDR_ALIAS(xdr_qib_cltxt_info_s, xdr_qib_cltxt_info_t, qib_cltxt_info_t)

// ---- Attribute values and types --------------------------------------------

bool_t xdr_qib_base_h_1(XDR* xdrs, qib_opaque_t* v) {
    // The bytes are coded as a counted array through the element filter xdr_tbs_byte_t, not as one
    // XDR opaque block. Replacing this with xdr_bytes could change the wire form.
    return tbs_xdr::counted<tbs_byte_t, xdr_tbs_byte_t>(xdrs, &v->count, &v->bytes);
}

// Codes the arm chosen by kind. The integer, real and time values lie in the union itself, while
// the string and opaque arms refer to memory that the free pass releases, so kind must still be
// the one the value was built with.
bool_t xdr_qib_base_h_2(XDR* xdrs, qib_value_u* v, qib_vtype_t kind) {
    switch (kind) {
    case QIB_VTYPE_INT: return xdr_int(xdrs, &v->i);
    case QIB_VTYPE_REAL: return xdr_double(xdrs, &v->r);
    case QIB_VTYPE_TIME: return xdr_timeval(xdrs, &v->t);
    case QIB_VTYPE_STRING: return string8(xdrs, &v->s);
    case QIB_VTYPE_OPAQUE: return xdr_qib_base_h_1(xdrs, &v->o);
    default: return FALSE;
    }
}

// The kind is coded first because the second call reads v->kind as its selector; the reverse order
// would choose the arm from a stale value on decode.
bool_t xdr_qib_value_t(XDR* xdrs, qib_value_t* v) {
    return xdr_qib_vtype_t(xdrs, &v->kind) && xdr_qib_base_h_2(xdrs, &v->v, v->kind);
}
TBS_XDR_ALIAS(xdr_qib_value_s, xdr_qib_value_t, qib_value_t)

bool_t xdr_qib_attype_vinfo_t(XDR* xdrs, qib_attype_vinfo_t* v) {
    using tbs_xdr::optional;
    // The count of the enumerated values travels first although it is the
    // record's last member.
    if (!xdr_int(xdrs, &v->n) || !xdr_qib_vtype_t(xdrs, &v->kind) ||
        !optional<qib_value_t, xdr_qib_value_t>(xdrs, &v->value) ||
        !optional<qib_value_t, xdr_qib_value_t>(xdrs, &v->low) ||
        !xdr_tbs_boolean_t(xdrs, &v->low_flag) ||
        !optional<qib_value_t, xdr_qib_value_t>(xdrs, &v->high) ||
        !xdr_tbs_boolean_t(xdrs, &v->high_flag)) {
        return FALSE;
    }
    // The count is signed in the record, and the cast below would turn -1 into 4294967295, so
    // negative counts stop here. Encode and decode fail, and decode also resets the count; the
    // free pass succeeds, as there is no array to release. The optional values above have been
    // handled by then, so a failed decode may still own them.
    if (v->n < 0) {
        if (xdrs->x_op == XDR_DECODE) v->n = 0;
        return xdrs->x_op == XDR_FREE;
    }
    // The count was coded at the start of the record, so only the array is coded here, unlike the
    // usual case where count and array are neighbours.
    if (!tbs_xdr::array_after_count(xdrs, static_cast<std::uint32_t>(v->n),
                                    reinterpret_cast<void**>(&v->values), sizeof(qib_value_t),
                                    tbs_xdr::elem<qib_value_t, xdr_qib_value_t>)) {
        // If no array was allocated, the count goes back to 0 so that it never promises entries
        // behind a null pointer.
        if (xdrs->x_op == XDR_DECODE && v->values == nullptr) v->n = 0;
        return FALSE;
    }
    return TRUE;
}
TBS_XDR_ALIAS(xdr_qib_attype_vinfo_s, xdr_qib_attype_vinfo_t, qib_attype_vinfo_t)

// ---- Trigger types ---------------------------------------------------------

bool_t xdr_qib_trtype_action_t(XDR* xdrs, qib_trtype_action_t* v) {
    return xdr_qib_trtype_action_kind_t(xdrs, &v->kind) && string8(xdrs, &v->text);
}
TBS_XDR_ALIAS(xdr_qib_trtype_action_s, xdr_qib_trtype_action_t, qib_trtype_action_t)

bool_t xdr_qib_trtype_restriction_t(XDR* xdrs, qib_trtype_restriction_t* v) {
    return xdr_qib_mtype_t(xdrs, &v->mtype) && xdr_tbs_dbid_t(xdrs, &v->dbid);
}
TBS_XDR_ALIAS(xdr_qib_trtype_restriction_s, xdr_qib_trtype_restriction_t, qib_trtype_restriction_t)

namespace {

// Shared by the current and the legacy trigger type. The operation vector's filter is passed in,
// and its parameter type V has to match the ops member of I, so a wrong pairing does not compile.
template <typename I, typename V>
bool_t trtype_info(XDR* xdrs, I* v, bool_t (*opvec)(XDR*, V*)) {
    // The vector sits in the middle of the record, so its length, 8 or 4 words, moves the actions,
    // names and restrictions behind it. A reader has to know the layout before it starts.
    return xdr_tbs_boolean_t(xdrs, &v->flag1) && xdr_tbs_boolean_t(xdrs, &v->flag2) &&
           xdr_qib_trtype_kind_t(xdrs, &v->kind) && xdr_qib_trtype_obj_kind_t(xdrs, &v->obj_kind) &&
           opvec(xdrs, &v->ops) &&
           tbs_xdr::counted<qib_trtype_action_t, xdr_qib_trtype_action_t>(xdrs, &v->n_actions,
                                                                          &v->actions) &&
           tbs_xdr::counted_strings(xdrs, &v->n_names, &v->names) &&
           tbs_xdr::counted<qib_trtype_restriction_t, xdr_qib_trtype_restriction_t>(
               xdrs, &v->n_restrictions, &v->restrictions);
}

}  // namespace

bool_t xdr_qib_trtype_info_t(XDR* xdrs, qib_trtype_info_t* v) {
    return trtype_info(xdrs, v, xdr_qib_opvec_t);
}
TBS_XDR_ALIAS(xdr_qib_trtype_info_s, xdr_qib_trtype_info_t, qib_trtype_info_t)
bool_t xdr_qib_trtype_legacy_info_t(XDR* xdrs, qib_trtype_legacy_info_t* v) {
    return trtype_info(xdrs, v, xdr_qib_opvec_legacy_t);
}
TBS_XDR_ALIAS(xdr_qib_trtype_legacy_info_s, xdr_qib_trtype_legacy_info_t, qib_trtype_legacy_info_t)

// ---- Policies, role maps, effective ACLs -----------------------------------

bool_t xdr_qib_policy_obj_acl_t(XDR* xdrs, qib_policy_obj_acl_t* v) {
    return xdr_qib_mtype_t(xdrs, &v->mtype) && xdr_tbs_sid_acl_h_t(xdrs, &v->acl);
}
TBS_XDR_ALIAS(xdr_qib_policy_obj_acl_s, xdr_qib_policy_obj_acl_t, qib_policy_obj_acl_t)

bool_t xdr_qib_policy_info_t(XDR* xdrs, qib_policy_info_t* v) {
    // The vector's length is the constant QIB_POLICY_ACLS, not n: n travels beside it as an
    // ordinary integer, and unused entries are coded too. They therefore need valid contents
    // before encoding.
    return xdr_int(xdrs, &v->n) && tbs_xdr::vector<qib_policy_obj_acl_t, xdr_qib_policy_obj_acl_t>(
                                       xdrs, v->acls, QIB_POLICY_ACLS);
}
// The alias after this one ties qib_eacl_info_t to the same filter, so the effective ACL record
// shares the policy's wire form and has to keep the same layout.
TBS_XDR_ALIAS(xdr_qib_policy_info_s, xdr_qib_policy_info_t, qib_policy_info_t)
TBS_XDR_ALIAS(xdr_qib_eacl_info_t, xdr_qib_policy_info_t, qib_eacl_info_t)

bool_t xdr_qib_rolemap_info_t(XDR* xdrs, qib_rolemap_info_t* v) {
    return xdr_tbs_dbid_t(xdrs, &v->policy) && xdr_tbs_rolemap_acl_h_t(xdrs, &v->rolemap);
}
TBS_XDR_ALIAS(xdr_qib_rolemap_info_s, xdr_qib_rolemap_info_t, qib_rolemap_info_t)

// ---- Pools, containers, locks ----------------------------------------------

bool_t xdr_qib_pool_info_t(XDR* xdrs, qib_pool_info_t* v) {
    return xdr_qib_poolkind_t(xdrs, &v->kind) && xdr_int(xdrs, &v->value1) &&
           xdr_int(xdrs, &v->value2) && xdr_int(xdrs, &v->value3) && string8(xdrs, &v->text);
}
TBS_XDR_ALIAS(xdr_qib_pool_info_s, xdr_qib_pool_info_t, qib_pool_info_t)

bool_t xdr_qib_do_container_info_t(XDR* xdrs, qib_do_container_info_t* v) {
    return xdr_tbs_dbid_t(xdrs, &v->dbid1) && xdr_tbs_boolean_t(xdrs, &v->flag) &&
           xdr_tbs_dbid_t(xdrs, &v->dbid2);
}
TBS_XDR_ALIAS(xdr_qib_do_container_info_s, xdr_qib_do_container_info_t, qib_do_container_info_t)

bool_t xdr_qib_lock_info_t(XDR* xdrs, qib_lock_info_t* v) {
    // The flag follows the list of names, so its position on the wire depends on how many names
    // there are and how long they are.
    return tbs_xdr::counted_strings(xdrs, &v->n, &v->names) && xdr_tbs_boolean_t(xdrs, &v->flag);
}
TBS_XDR_ALIAS(xdr_qib_lock_info_s, xdr_qib_lock_info_t, qib_lock_info_t)

// ---- Name generation, activity types, scheduling ---------------------------

bool_t xdr_qib_namegen_info_t(XDR* xdrs, qib_namegen_info_t* v) {
    return xdr_qib_namegen_rule_t(xdrs, &v->rule) && string8(xdrs, &v->text) &&
           xdr_qib_namegen_seq_t(xdrs, &v->seq);
}
TBS_XDR_ALIAS(xdr_qib_namegen_info_s, xdr_qib_namegen_info_t, qib_namegen_info_t)

bool_t xdr_qib_actype_info_t(XDR* xdrs, qib_actype_info_t* v) {
    // The first three members repeat the name generation record in the same order; the identifier
    // and the second text are appended. The two are written out separately, so a change to the
    // shared part has to be made in both.
    return xdr_qib_namegen_rule_t(xdrs, &v->rule) && string8(xdrs, &v->text) &&
           xdr_qib_namegen_seq_t(xdrs, &v->seq) && xdr_tbs_dbid_t(xdrs, &v->dbid) &&
           string8(xdrs, &v->text2);
}
TBS_XDR_ALIAS(xdr_qib_actype_info_s, xdr_qib_actype_info_t, qib_actype_info_t)

bool_t xdr_qib_sched_info_t(XDR* xdrs, qib_sched_info_t* v) {
    // The two numbers each stand before a pair of times. Members of the same type can be swapped
    // without any compile error or decode failure, so this order has to be kept exactly.
    return xdr_u_int(xdrs, &v->value1) && xdr_time_t(xdrs, &v->time1) &&
           xdr_time_t(xdrs, &v->time2) && xdr_u_int(xdrs, &v->value2) &&
           xdr_time_t(xdrs, &v->time3) && xdr_time_t(xdrs, &v->time4) &&
           xdr_qib_sched_priority_t(xdrs, &v->priority);
}
TBS_XDR_ALIAS(xdr_qib_sched_info_s, xdr_qib_sched_info_t, qib_sched_info_t)
