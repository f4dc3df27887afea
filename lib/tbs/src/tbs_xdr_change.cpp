// XDR of the change-management, user, settings and replication records.
#include "tbs/xdr_common.h"
#include "tbs/xdr_records.h"
#include "tbs_xdr_records_internal.h"

using tbs_xdr::enum32;
using tbs_xdr::string8;

// ---- Activities, change sets, timelines, baselines -------------------------

bool_t xdr_qib_activity_info_t(XDR* xdrs, qib_activity_info_t* v) {
    // The order of the terms is the order on the stream, and the first failure ends the record
    // with FALSE. The same chain serves encoding, decoding and freeing, so moving a term changes
    // the format for both ends.
    return string8(xdrs, &v->name) && xdr_tbs_dbid_t(xdrs, &v->dbid1) &&
           xdr_tbs_dbid_t(xdrs, &v->dbid2) && xdr_tbs_uuid_t(xdrs, &v->uuid) &&
           xdr_qib_sched_info_t(xdrs, &v->sched) &&
           tbs_xdr::counted<tbs_dbid_t, xdr_tbs_dbid_t>(xdrs, &v->n, &v->dbids) &&
           xdr_tbs_dbid_t(xdrs, &v->dbid3) && xdr_tbs_dbid_t(xdrs, &v->dbid4) &&
           string8(xdrs, &v->text1) && string8(xdrs, &v->text2) &&
           xdr_qib_activity_info_flag_t(xdrs, &v->flags);
}
TBS_XDR_ALIAS(xdr_qib_activity_info_s, xdr_qib_activity_info_t, qib_activity_info_t)

bool_t xdr_qib_act_update_t(XDR* xdrs, qib_act_update_t* v) {
    // The type is a plain unsigned word, so the pointer goes straight to xdr_u_int and no bit
    // pattern is refused here.
    return xdr_u_int(xdrs, v);
}
bool_t xdr_qib_act_fetch_t(XDR* xdrs, qib_act_fetch_t* v) {
    return xdr_u_int(xdrs, v);
}
bool_t xdr_qib_timeline_kind_t(XDR* xdrs, qib_timeline_kind_t* v) {
    return enum32(xdrs, v);
}

bool_t xdr_qib_timeline_t(XDR* xdrs, qib_timeline_t* v) {
    // Has the same shape as xdr_qib_cset_ent_t, but its kind is another enum, so the two records
    // stay separate.
    return xdr_time_t(xdrs, &v->time) && xdr_qib_timeline_kind_t(xdrs, &v->kind) &&
           xdr_tbs_dbid_t(xdrs, &v->dbid);
}
TBS_XDR_ALIAS(xdr_qib_timeline_s, xdr_qib_timeline_t, qib_timeline_t)

bool_t xdr_qib_baseline_t(XDR* xdrs, qib_baseline_t* v) {
    // Two 32-bit words, eight bytes in all. Unlike a timeline entry, a baseline carries no kind
    // between time and dbid.
    return xdr_time_t(xdrs, &v->time) && xdr_tbs_dbid_t(xdrs, &v->dbid);
}
TBS_XDR_ALIAS(xdr_qib_baseline_s, xdr_qib_baseline_t, qib_baseline_t)

bool_t xdr_qib_cset_ent_kind_t(XDR* xdrs, qib_cset_ent_kind_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_cset_ent_t(XDR* xdrs, qib_cset_ent_t* v) {
    return xdr_time_t(xdrs, &v->time) && xdr_qib_cset_ent_kind_t(xdrs, &v->kind) &&
           xdr_tbs_dbid_t(xdrs, &v->dbid);
}
// Both this name and qib_jov_activity_cset_t below rest on xdr_qib_cset_ent_t, so a field added to
// that routine changes the stream of both.
TBS_XDR_ALIAS(xdr_qib_cset_ent_s, xdr_qib_cset_ent_t, qib_cset_ent_t)
TBS_XDR_ALIAS(xdr_qib_jov_activity_cset_t, xdr_qib_cset_ent_t, qib_jov_activity_cset_t)

bool_t xdr_qib_jov_activity_info_t(XDR* xdrs, qib_jov_activity_info_t* v) {
    // The word lies between two dbids, and all three are unsigned words on the stream. Swapped
    // terms would still decode without an error, but into the wrong members.
    return string8(xdrs, &v->name) && xdr_tbs_dbid_t(xdrs, &v->dbid1) &&
           xdr_u_int(xdrs, &v->value) && xdr_tbs_dbid_t(xdrs, &v->dbid2);
}
bool_t xdr_qib_jov_project_info_t(XDR* xdrs, qib_jov_project_info_t* v) {
    // Both flags travel as full 32-bit integers, so the record takes twelve bytes.
    return xdr_tbs_dbid_t(xdrs, &v->dbid) && xdr_tbs_boolean_t(xdrs, &v->flag1) &&
           xdr_tbs_boolean_t(xdrs, &v->flag2);
}
bool_t xdr_qib_jov_folder_info_t(XDR* xdrs, qib_jov_folder_info_t* v) {
    return xdr_tbs_dbid_t(xdrs, &v->dbid);
}
bool_t xdr_qib_jov_stream_info_t(XDR* xdrs, qib_jov_stream_info_t* v) {
    // The mtype and the flag are both coded with xdr_int, so no error would show if their order
    // differed between the two ends.
    return string8(xdrs, &v->name) && xdr_tbs_dbid_t(xdrs, &v->dbid) &&
           xdr_qib_mtype_t(xdrs, &v->mtype) && xdr_tbs_boolean_t(xdrs, &v->flag);
}
bool_t xdr_qib_jov_baseline_info_t(XDR* xdrs, qib_jov_baseline_info_t* v) {
    return xdr_tbs_dbid_t(xdrs, &v->dbid) && xdr_qib_mtype_t(xdrs, &v->mtype) &&
           string8(xdrs, &v->text1) && string8(xdrs, &v->text2);
}
bool_t xdr_qib_jov_timeline_info_t(XDR* xdrs, qib_jov_timeline_info_t* v) {
    return xdr_tbs_dbid_t(xdrs, &v->dbid);
}

namespace {
// The records of a dbid and one unsigned word.
template <typename R>
bool_t dbid_and_word(XDR* xdrs, R* v) {
    // Works for a record whose members are named dbid and value; another name fails at compile
    // time. The two words take eight bytes.
    return xdr_tbs_dbid_t(xdrs, &v->dbid) && xdr_u_int(xdrs, &v->value);
}
}  // namespace

bool_t xdr_qib_jov_activity_modcount_t(XDR* xdrs, qib_jov_activity_modcount_t* v) {
    // Gives the same bytes as dbid_and_word, but is written out because its second member is
    // called modcount.
    return xdr_tbs_dbid_t(xdrs, &v->dbid) && xdr_u_int(xdrs, &v->modcount);
}
bool_t xdr_qib_jov_baseline_cset_list_t(XDR* xdrs, qib_jov_baseline_cset_list_t* v) {
    return dbid_and_word(xdrs, v);
}
bool_t xdr_qib_jov_view_assoc_t(XDR* xdrs, qib_jov_view_assoc_t* v) {
    // Two dbids of equal width: nothing on the stream tells them apart but their order.
    return xdr_tbs_dbid_t(xdrs, &v->dbid1) && xdr_tbs_dbid_t(xdrs, &v->dbid2);
}

bool_t xdr_qib_work_item_t(XDR* xdrs, qib_work_item_t* v) {
    // The uuid stands between the two dbids, which makes 4 + 16 + 4 = 24 bytes.
    return xdr_tbs_dbid_t(xdrs, &v->dbid1) && xdr_tbs_uuid_t(xdrs, &v->uuid) &&
           xdr_tbs_dbid_t(xdrs, &v->dbid2);
}
TBS_XDR_ALIAS(xdr_qib_work_item_s, xdr_qib_work_item_t, qib_work_item_t)

bool_t xdr_qib_config_kind_t(XDR* xdrs, qib_config_kind_t* v) {
    return enum32(xdrs, v);
}

bool_t xdr_qib_checkpoint_cset_list_t(XDR* xdrs, qib_checkpoint_cset_list_t* v) {
    // Shares its layout with xdr_qib_jov_baseline_cset_list_t through the template, so a change to
    // the template reaches both lists.
    return dbid_and_word(xdrs, v);
}
TBS_XDR_ALIAS(xdr_qib_checkpoint_cset_list_s, xdr_qib_checkpoint_cset_list_t,
              qib_checkpoint_cset_list_t)

bool_t xdr_qib_checkpoint_info_t(XDR* xdrs, qib_checkpoint_info_t* v) {
    // The kind follows a text of varying length and so has no fixed offset: the record must be
    // read from front to back.
    return xdr_tbs_dbid_t(xdrs, &v->dbid) && string8(xdrs, &v->text1) &&
           xdr_qib_config_kind_t(xdrs, &v->kind) && string8(xdrs, &v->text2);
}
TBS_XDR_ALIAS(xdr_qib_checkpoint_info_s, xdr_qib_checkpoint_info_t, qib_checkpoint_info_t)

bool_t xdr_qib_chkpnt_update_t(XDR* xdrs, qib_chkpnt_update_t* v) {
    return xdr_u_int(xdrs, v);
}
bool_t xdr_qib_task_type_t(XDR* xdrs, qib_task_type_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_task_info_t(XDR* xdrs, qib_task_info_t* v) {
    // The type comes ahead of the text, so a failure in the enum ends the record before the string
    // is handled.
    return xdr_tbs_dbid_t(xdrs, &v->dbid) && xdr_qib_task_type_t(xdrs, &v->type) &&
           string8(xdrs, &v->text);
}

// ---- Users and domains -----------------------------------------------------

bool_t xdr_qib_domain_info_t(XDR* xdrs, qib_domain_info_t* v) {
    return string8(xdrs, &v->name);
}
TBS_XDR_ALIAS(xdr_qib_domain_info_s, xdr_qib_domain_info_t, qib_domain_info_t)

bool_t xdr_qib_local_user_data_t(XDR* xdrs, qib_local_user_data_t* v) {
    return xdr_tbs_dbid_t(xdrs, &v->dbid) && string8(xdrs, &v->text1) && string8(xdrs, &v->text2);
}
TBS_XDR_ALIAS(xdr_qib_local_user_data_s, xdr_qib_local_user_data_t, qib_local_user_data_t)

bool_t xdr_qib_image_kind_t(XDR* xdrs, qib_image_kind_t* v) {
    return enum32(xdrs, v);
}

bool_t xdr_qib_user_info_t(XDR* xdrs, qib_user_info_t* v) {
    // The count and the pointer of the local entries are handed over as a pair. When encoding, n
    // must match the number of entries that local points to.
    return string8(xdrs, &v->name) && string8(xdrs, &v->text) &&
           tbs_xdr::counted<qib_local_user_data_t, xdr_qib_local_user_data_t>(xdrs, &v->n,
                                                                              &v->local);
}
TBS_XDR_ALIAS(xdr_qib_user_info_s, xdr_qib_user_info_t, qib_user_info_t)

bool_t xdr_qib_user_update_t(XDR* xdrs, qib_user_update_t* v) {
    return xdr_u_int(xdrs, v);
}

// ---- Repository settings ---------------------------------------------------

bool_t xdr_qib_option_t(XDR* xdrs, qib_option_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_stg_items_t(XDR* xdrs, qib_stg_items_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_stg_path_status_t(XDR* xdrs, qib_stg_path_status_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_cache_actn_t(XDR* xdrs, qib_cache_actn_t* v) {
    return enum32(xdrs, v);
}
// The schema and the feature level below are plain signed numbers and go through xdr_int instead
// of enum32.
bool_t xdr_qib_schema_t(XDR* xdrs, qib_schema_t* v) {
    return xdr_int(xdrs, v);
}
bool_t xdr_qib_feature_level_t(XDR* xdrs, qib_feature_level_t* v) {
    return xdr_int(xdrs, v);
}
bool_t xdr_qib_qib_type_t(XDR* xdrs, qib_qib_type_t* v) {
    return enum32(xdrs, v);
}
// This name and the one ending in _t take the same type and have separate bodies, so a change to
// one must be made in the other to keep their streams equal.
bool_t xdr_qib_mergetype_s(XDR* xdrs, qib_mergetype_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_mergetype_t(XDR* xdrs, qib_mergetype_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_lbtype_kind_t(XDR* xdrs, qib_lbtype_kind_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_protect_flags_kind_t(XDR* xdrs, qib_protect_flags_kind_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_acl_enforced_t(XDR* xdrs, qib_acl_enforced_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_acl_check_t(XDR* xdrs, qib_acl_check_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_evil_twin_enforcement_t(XDR* xdrs, qib_evil_twin_enforcement_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_evil_twin_info_t(XDR* xdrs, qib_evil_twin_info_t* v) {
    // The enforcement enum comes first and the flag follows as a full integer.
    return xdr_qib_evil_twin_enforcement_t(xdrs, &v->enforcement) &&
           xdr_tbs_boolean_t(xdrs, &v->flag);
}
// As with the merge types, the two names have separate bodies that must stay alike.
bool_t xdr_qib_sync_mode_s(XDR* xdrs, qib_sync_mode_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_sync_mode_t(XDR* xdrs, qib_sync_mode_t* v) {
    return enum32(xdrs, v);
}

// ---- Replication -----------------------------------------------------------

bool_t xdr_qib_oplog_id_t(XDR* xdrs, qib_oplog_id_t* v) {
    // Both kinds of epoch row and the oplog entry code their ids through this routine, so its
    // width is part of all three formats.
    return xdr_u_int(xdrs, v);
}
bool_t xdr_qib_oplog_order_t(XDR* xdrs, qib_oplog_order_t* v) {
    return xdr_u_int(xdrs, v);
}
bool_t xdr_qib_oplog_op_t(XDR* xdrs, qib_oplog_op_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_master_kind_t(XDR* xdrs, qib_master_kind_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_wndx_preserve_t(XDR* xdrs, qib_wndx_preserve_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_filter_entry_kind_t(XDR* xdrs, qib_filter_entry_kind_t* v) {
    return enum32(xdrs, v);
}

bool_t xdr_qib_filter_entry_t(XDR* xdrs, qib_filter_entry_t* v) {
    // The kind does not change what follows: a dbid comes after it whatever its value.
    return xdr_qib_filter_entry_kind_t(xdrs, &v->kind) && xdr_tbs_dbid_t(xdrs, &v->dbid);
}
TBS_XDR_ALIAS(xdr_qib_filter_entry_s, xdr_qib_filter_entry_t, qib_filter_entry_t)

bool_t xdr_qib_rptype_info_t(XDR* xdrs, qib_rptype_info_t* v) {
    // The dbid precedes the counted filter entries, each of which is coded by
    // xdr_qib_filter_entry_t.
    return xdr_tbs_dbid_t(xdrs, &v->dbid) &&
           tbs_xdr::counted<qib_filter_entry_t, xdr_qib_filter_entry_t>(xdrs, &v->n, &v->entries);
}
TBS_XDR_ALIAS(xdr_qib_rptype_info_s, xdr_qib_rptype_info_t, qib_rptype_info_t)

bool_t xdr_qib_replica_info_v2_t(XDR* xdrs, qib_replica_info_v2_t* v) {
    // The v2 record is the name alone, while xdr_qib_replica_info_t adds a time. Nothing on the
    // stream marks which one it is, so both ends must agree on the routine beforehand.
    return string8(xdrs, &v->name);
}
TBS_XDR_ALIAS(xdr_qib_replica_info_v2_s, xdr_qib_replica_info_v2_t, qib_replica_info_v2_t)

bool_t xdr_qib_replica_info_t(XDR* xdrs, qib_replica_info_t* v) {
    return string8(xdrs, &v->name) && xdr_time_t(xdrs, &v->time);
}
TBS_XDR_ALIAS(xdr_qib_replica_info_s, xdr_qib_replica_info_t, qib_replica_info_t)

bool_t xdr_qib_epoch_row_entry_t(XDR* xdrs, qib_epoch_row_entry_t* v) {
    // The replica comes first here and last in the wide entry, which starts with a time. The wide
    // form is therefore not this one with a prefix, and neither routine can read the other's rows.
    return xdr_tbs_dbid_t(xdrs, &v->replica) && xdr_qib_oplog_id_t(xdrs, &v->oplog_id);
}
TBS_XDR_ALIAS(xdr_qib_epoch_row_entry_s, xdr_qib_epoch_row_entry_t, qib_epoch_row_entry_t)

bool_t xdr_qib_epoch_row_wide_entry_t(XDR* xdrs, qib_epoch_row_wide_entry_t* v) {
    return xdr_time_t(xdrs, &v->time) && xdr_qib_oplog_id_t(xdrs, &v->oplog_id) &&
           xdr_tbs_dbid_t(xdrs, &v->replica);
}
TBS_XDR_ALIAS(xdr_qib_epoch_row_wide_entry_s, xdr_qib_epoch_row_wide_entry_t,
              qib_epoch_row_wide_entry_t)

bool_t xdr_qib_oplog_subcr_kind_t(XDR* xdrs, qib_oplog_subcr_kind_t* v) {
    return enum32(xdrs, v);
}

// The kind is not coded here but passed in, so when decoding it must have been read already. It
// selects which union member is touched.
bool_t xdr_foo_bar_u(XDR* xdrs, foo_bar_u* v, qib_oplog_subcr_kind_t kind) {
    switch (kind) {
    case QIB_OPLOG_SUBCR_OID: return xdr_tbs_oid_t(xdrs, &v->oid);
    case QIB_OPLOG_SUBCR_CR:
        // The nested record hangs off a pointer and leads back into the oplog cr routine, which
        // makes these types recursive.
        return tbs_xdr::optional<qib_oplog_cr_t, xdr_qib_oplog_cr_s>(xdrs, &v->cr);
    // An unknown kind has no known length on the stream and cannot be skipped, so the whole record
    // fails.
    default: return FALSE;
    }
}

bool_t xdr_qib_oplog_subcr_t(XDR* xdrs, qib_oplog_subcr_t* v) {
    // The left side of && finishes first, so v->kind already holds the decoded value when it is
    // passed on to choose the union member.
    return xdr_qib_oplog_subcr_kind_t(xdrs, &v->kind) && xdr_foo_bar_u(xdrs, &v->u, v->kind);
}
TBS_XDR_ALIAS(xdr_qib_oplog_subcr_s, xdr_qib_oplog_subcr_t, qib_oplog_subcr_t)

bool_t xdr_qib_oplog_cr_t(XDR* xdrs, qib_oplog_cr_t* v) {
    // A record nests through its sub-records: a hostile stream could nest
    // them deeper than the stack holds.
    tbs_xdr::nesting level(xdrs);
    // level stays in scope until the return, so it is still held while the sub-records below run
    // through xdr_qib_oplog_subcr_t and xdr_foo_bar_u back into this routine. Testing it first
    // stops the descent before a field is handled.
    if (level.too_deep()) return FALSE;
    using tbs_xdr::counted;
    // The sub-records come last, after the oids, the two words and the hashes. Each array has its
    // own count member, which must match its pointer when encoding.
    return tbs_xdr::optional<tbs_cr_compressed_t, xdr_tbs_cr_compressed_t>(xdrs, &v->cr) &&
           counted<tbs_oid_t, xdr_tbs_oid_t>(xdrs, &v->n_oids, &v->oids) &&
           xdr_u_int(xdrs, &v->value1) && xdr_u_int(xdrs, &v->value2) &&
           counted<tbs_cr_dep_hash_t, xdr_tbs_cr_dep_hash_t>(xdrs, &v->n_hashes, &v->hashes) &&
           counted<qib_oplog_subcr_t, xdr_qib_oplog_subcr_t>(xdrs, &v->n_subcrs, &v->subcrs);
}
TBS_XDR_ALIAS(xdr_qib_oplog_cr_s, xdr_qib_oplog_cr_t, qib_oplog_cr_t)

bool_t xdr_qib_oplog_ent_t(XDR* xdrs, qib_oplog_ent_t* v) {
    // The event_present word is coded by itself, apart from the optional event that follows it,
    // and neither is checked against the other here. The data size closes this group because the
    // data below needs it as its limit.
    if (!xdr_qib_oplog_op_t(xdrs, &v->op) || !xdr_tbs_oid_t(xdrs, &v->replica) ||
        !xdr_qib_oplog_id_t(xdrs, &v->oplog_id) || !xdr_time_t(xdrs, &v->op_time) ||
        !xdr_int(xdrs, &v->event_present) ||
        !tbs_xdr::optional<qib_event_legacy_info_t, xdr_qib_event_legacy_info_t>(xdrs, &v->event) ||
        !xdr_size_t(xdrs, &v->data_size)) {
        return FALSE;
    }
    // The data may not be longer than the size just coded.
    u_int len = v->data_size;
    // data_size serves both as the starting length and as the upper limit, so encoding hands over
    // exactly that many bytes.
    if (!xdr_ez_bytes(xdrs, &v->data, &len, v->data_size)) return FALSE;
    // The bytes may turn out fewer than the size announced: a size of 100 followed by 60 bytes
    // leaves 60, so data_size matches what data holds.
    if (xdrs->x_op == XDR_DECODE) v->data_size = len;
    // The optional cr comes at the very end and enters the recursive record routine, with its
    // depth check.
    return xdr_time_t(xdrs, &v->entry_time) && xdr_qib_oplog_order_t(xdrs, &v->order) &&
           xdr_tbs_oid_t(xdrs, &v->data_version) &&
           tbs_xdr::optional<qib_oplog_cr_t, xdr_qib_oplog_cr_t>(xdrs, &v->cr);
}
TBS_XDR_ALIAS(xdr_qib_oplog_ent_s, xdr_qib_oplog_ent_t, qib_oplog_ent_t)

bool_t xdr_qib_rfm_blocking_t(XDR* xdrs, qib_rfm_blocking_t* v) {
    return enum32(xdrs, v);
}

bool_t xdr_qib_obj_rfm_blockers_t(XDR* xdrs, qib_obj_rfm_blockers_t* v) {
    // The oids live in the record's own array: nothing to allocate or free.
    if (xdrs->x_op == XDR_FREE) return TRUE;
    if (!xdr_tbs_boolean_t(xdrs, &v->flag)) return FALSE;
    // No count is sent for this array: its length is fixed by the type and is thus part of the
    // stream format.
    for (auto& b : v->blocking) {
        if (!xdr_qib_rfm_blocking_t(xdrs, &b)) return FALSE;
    }
    if (!xdr_u_int(xdrs, &v->n)) return FALSE;
    // oids is an array member and cannot be pointed elsewhere, so a local pointer stands in where
    // the helper wants the address of a pointer.
    void* arr = v->oids;
    // The count has been coded above, so the helper gets it by value, with QIB_RFM_BLOCKER_OIDS as
    // the limit.
    if (!tbs_xdr::array_after_count(xdrs, v->n, &arr, sizeof(tbs_oid_t),
                                    tbs_xdr::elem<tbs_oid_t, xdr_tbs_oid_t>,
                                    QIB_RFM_BLOCKER_OIDS)) {
        // Never leave a count that reaches past the array.
        if (xdrs->x_op == XDR_DECODE) v->n = 0;
        // When encoding, n is left as the caller set it.
        return FALSE;
    }
    return TRUE;
}
TBS_XDR_ALIAS(xdr_qib_obj_rfm_blockers_s, xdr_qib_obj_rfm_blockers_t, qib_obj_rfm_blockers_t)
