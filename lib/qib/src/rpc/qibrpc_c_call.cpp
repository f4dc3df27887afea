// The server stubs: one per procedure, each preparing its result record in
// the request's result arena, applying the caller's operation-group code
// around one library entry, and recording the call for the statistics.
//
// Every buffer a caller sizes is capped (QIB_TEXT_MAX for texts and name
// buffers, QIB_BATCH_MAX for items): the entry is given the cap, and the
// reply echoes the figure the request named.  An entry that stores more
// items than it was given room for makes its reply unsendable (answered as
// a system error) rather than read past its buffer.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

#include "db/db.h"
#include "ezrpc/ez_arena.h"
#include "ks/imsg_log.h"
#include "qib/limits.h"
#include "qib/ver.h"
#include "qibrpc_internal.h"
#include "tbs/status.h"

namespace {

using E = qib_entries_t;
using qibrpc::call;

// n zeroed items from the request's result arena (room for one at least).
template <typename T>
T* arena(std::uint32_t n = 1) {
    // The count is raised to at least 1, so a request for zero items still yields a real pointer
    // and a null result can only mean that memory ran out. The prep steps depend on this when they
    // test their buffers.
    return static_cast<T*>(ez_mallocM(sizeof(T) * std::max<std::uint32_t>(n, 1), ez_free));
}

template <typename R>
tbs_status_t& status_of(R* r) {
    return r->status;
}
// This result type carries its status in value and has no status field. As a non-template overload
// it is preferred over the template above, which lets frame store its out-of-memory status in
// either kind of result.
tbs_status_t& status_of(qibrpc_r_int_t* r) {
    return r->value;
}

// The stub pattern: statistics start, a zeroed result, its buffers (prep),
// the group hook, the entry (body), the group hook, statistics end.  Buffers
// that cannot be had answer 1062 without the entry.
template <typename A, typename R, typename Prep, typename Body>
R* frame(int procedure, A* a, R* r, Prep prep, Body body) {
    const qibrpc_hooks_t& h = qibrpc::hooks();
    // Picks the procedure's label from its row: in_text for the hook before the entry, out_text
    // for the one after. The procedure number must therefore match the row that describes the
    // stub.
    const auto text = [procedure](bool out) {
        const qibrpc::proc_row& p = qibrpc::row(static_cast<std::uint32_t>(procedure));
        return out ? p.out_text : p.in_text;
    };
    if (h.call_log1 != nullptr) h.call_log1(procedure, text(false), a, r);
    // The result is cleared after the first log hook and before prep, so pointers that prep does
    // not reach stay null and outputs of an earlier use cannot show up in the reply. A log hook at
    // the start should not rely on the contents of r.
    std::memset(static_cast<void*>(r), 0, sizeof *r);
    const bool ready = prep();
    // Both group hooks run even when prep has failed. A one-call group that is started here is
    // thus stopped again below, whether or not the entry ran.
    qibrpc_c_call_exit_before(procedure, a, r);
    if (ready)
        body();
    else
        status_of(r) = TBS_ST_ENOMEM;
    qibrpc_c_call_exit_after(procedure, a, r);
    if (h.call_log2 != nullptr) h.call_log2(procedure, text(true), a, r);
    return r;
}
// For results that need no buffer of their own: prep then always succeeds. text_frame takes it
// too, as its "more" step, when the text is the sole output.
constexpr auto no_buffers = [] { return true; };

// Status and one value: the entry takes the handle, the inputs, the place.
template <typename A, typename T, typename F, typename... In>
qibrpc_r_opt<T>* one_value(int procedure, A* a, qibrpc_r_opt<T>* r, F E::*m, In... in) {
    // The prep step stores the pointer and tests it in one expression. The body runs only if it is
    // not null, so the entry can write its value straight into the reply through the last
    // argument. Both lambdas capture by reference, which works because frame calls them before it
    // returns.
    return frame(
        procedure, a, r, [&] { return (r->value = arena<T>()) != nullptr; },
        [&] { r->status = call(m, a->qibh.qibh, in..., r->value); });
}

// Status alone; the entry takes exactly the inputs given.
template <typename A, typename F, typename... In>
qibrpc_r_status_t* status_only(int procedure, A* a, qibrpc_r_status_t* r, F E::*m, In... in) {
    // Unlike one_value this adds no handle by itself. The stub passes it among the inputs, so the
    // two closing procedures can hand over the address of the handle instead of the handle.
    return frame(procedure, a, r, no_buffers, [&] { r->status = call(m, in...); });
}

// A text buffer of the size asked for, capped, plus one byte; *given is
// what the entry is told.
char* text_buffer(std::uint32_t asked, std::uint32_t* given) {
    *given = std::min(asked, QIB_TEXT_MAX);
    // The extra byte is for the final zero and is not counted in *given. A request for 100 gives
    // the entry 100 and allocates 101 bytes; one above QIB_TEXT_MAX gives it QIB_TEXT_MAX and
    // allocates one byte more than that.
    return arena<char>(*given + 1);
}

// Caller-sized texts: the size asked for goes back in the reply, the
// entry gets the capped size and a buffer of that plus one byte (more:
// the buffers of further outputs), and the text always ends in the buffer.
template <typename A, typename R, typename More, typename Body>
R* text_frame(int procedure, A* a, R* r, std::uint32_t asked, More more, Body body) {
    // Set by the prep step and read by the body, both through the reference capture. It holds the
    // capped size, while r->size keeps the figure the client asked for.
    std::uint32_t size = 0;
    return frame(
        procedure, a, r,
        [&] {
            r->size = asked;
            r->text = text_buffer(asked, &size);
            return r->text != nullptr && more();
        },
        [&] {
            body(size);
            // Index size is the extra byte from text_buffer, so this write stays inside the
            // buffer. It runs whatever status the body stored, also when the body returned early
            // without calling the entry; the text is then the empty string of the zeroed buffer.
            r->text[size] = '\0';
        });
}

// Room for a batch: the maximum asked for, capped.
std::int32_t batch_room(std::int32_t asked) {
    // With a cap of N, a request for N + 5 items gives room for N, and a request for fewer keeps
    // its own figure. The result is both what the entry is told and the limit that check_count
    // applies afterwards.
    return std::min(asked, static_cast<std::int32_t>(QIB_BATCH_MAX));
}
// A count past the room given makes the reply unsendable.
void check_count(std::int32_t* n, std::int32_t room) {
    // INT_MIN is the mark for a count that must not be used. With room 10, a count of 10 passes,
    // while 11 or -1 becomes INT_MIN. With room 0 a count of 1 is refused as well, although arena
    // did allocate one item.
    if (n != nullptr && (*n < 0 || *n > room)) *n = INT_MIN;
}

qib_cursor_h_t* cell(qibrpc_cursor_t* c) {
    // The cursor is optional in a request. Without one the entry receives a null pointer, and
    // settle then has nothing to do.
    return c != nullptr ? &c->cursor : nullptr;
}
void settle(qibrpc_cursor_t* c) {
    if (c != nullptr) qibrpc::cursor_settle(c);
}

// Cursor batches: the entry takes the handle, the selection inputs, the
// cursor variable, the room, the items and the count.
template <typename A, typename T, typename F, typename... In>
qibrpc_r_batch<T>* batch(int procedure, A* a, qibrpc_r_batch<T>* r, F E::*m, In... in) {
    // Filled in by prep and used by the body, so the size of the item buffer, the limit told to
    // the entry and the limit checked afterwards are the same number.
    std::int32_t room = 0;
    return frame(
        procedure, a, r,
        [&] {
            // The reply shares the request's cursor record and does not copy it. What the entry
            // and settle change in that record is therefore what the reply carries.
            r->cursor = a->cursor;
            r->max = a->max;
            room = batch_room(a->max);
            r->n = arena<std::int32_t>();
            r->items = arena<T>(static_cast<std::uint32_t>(room));
            return r->n != nullptr && r->items != nullptr;
        },
        [&] {
            r->status = call(m, a->qibh.qibh, in..., cell(a->cursor), room, r->items, r->n);
            // Must follow the entry, which may have changed the cursor through cell, and must be
            // done before the reply is built from the shared record.
            settle(a->cursor);
            check_count(r->n, room);
        });
}

// Change history: the same without a cursor.
template <typename T, typename F>
qibrpc_r_changed<T>* changed(int procedure, qibrpc_a_changed_t* a, qibrpc_r_changed<T>* r,
                             F E::*m) {
    // Serves procedures 83 and 56, which differ in their event type T and in the entry called. As
    // with the cursor batches, one capped figure sizes the buffer, limits the entry and checks the
    // count.
    std::int32_t room = 0;
    return frame(
        procedure, a, r,
        [&] {
            r->max = a->max;
            room = batch_room(a->max);
            r->n = arena<std::int32_t>();
            r->events = arena<T>(static_cast<std::uint32_t>(room));
            return r->n != nullptr && r->events != nullptr;
        },
        [&] {
            // There is no cursor to carry the position between calls: each request names its own
            // direction and starting point in backward and start.
            r->status = call(m, a->qibh.qibh, a->backward, a->start, room, r->events, r->n);
            check_count(r->n, room);
        });
}

// The used part of a directory scan's name buffer: up to the end of the
// name that ends last (the entries fill the buffer in order, so that is the
// last entry's), its terminating zero included; 0 for no entries.
std::uint32_t used_names(const qibrpc_r_dirents_t* r, std::uint32_t room) {
    // The INT_MIN that check_count may have stored ends the work here, before the loop could read
    // entries beyond the buffer. This is why dirents checks the count before it measures the
    // names.
    if (r->n == nullptr || *r->n <= 0 || *r->n == INT_MIN) return 0;
    std::uint32_t used = 0;
    for (std::int32_t i = 0; i < *r->n; ++i) {
        const char* name = r->entries[i].name;
        // A name pointer outside the buffer has no offset in it, so it does not count towards the
        // used length.
        if (name < r->names || name >= r->names + room) continue;  // refused when encoded
        const auto at = static_cast<std::uint32_t>(name - r->names);
        // The search for the zero stops at the end of the buffer. With room 10, "ab" at offset 0
        // ends at 3 and "cde" at offset 3 ends at 7, so 7 bytes are used. A name without a zero
        // inside the room would end at 11 and is cut to 10 by the next line.
        const auto end = at + static_cast<std::uint32_t>(strnlen(name, room - at)) + 1;
        used = std::max(used, std::min(end, room));
    }
    return used;
}

// Directory scans: the buffers, then the entry with (inputs, position,
// name room, entry room, names, entries, count, last).
template <typename A, typename F, typename... In>
qibrpc_r_dirents_t* dirents(int procedure, A* a, qibrpc_r_dirents_t* r, bool whole, F E::*m,
                            In... in) {
    // Two separate limits apply: names_room counts bytes of name text and room counts entries.
    // Both are set by prep from the capped request figures, while the reply echoes names_size and
    // max as they were asked for.
    std::uint32_t names_room = 0;
    std::int32_t room = 0;
    return frame(
        procedure, a, r,
        [&] {
            r->names_size = a->names_size;
            r->max = a->max;
            names_room = std::min(a->names_size, QIB_TEXT_MAX);
            room = batch_room(a->max);
            r->n = arena<std::int32_t>();
            r->last = arena<std::int32_t>();
            r->names = arena<char>(names_room + 1);
            r->entries = arena<tbs_dirent_t>(static_cast<std::uint32_t>(room));
            return r->n != nullptr && r->last != nullptr && r->names != nullptr &&
                   r->entries != nullptr;
        },
        [&] {
            r->status = call(m, a->qibh.qibh, in..., a->position, names_room, room, r->names,
                             r->entries, r->n, r->last);
            check_count(r->n, room);
            // The buffer has names_room + 1 bytes, so this index is its last one. The entry is
            // told only names_room.
            r->names[names_room] = '\0';
            // Must come after check_count, whose mark used_names relies on. With whole set, the
            // full capped buffer length is reported and the names are not measured; otherwise just
            // the part up to the end of the last name.
            r->names_len = whole ? names_room : used_names(r, names_room);
        });
}

}  // namespace

// ---- The hooks around the entry --------------------------------------------------------

void qibrpc_c_call_exit_before(int procedure, const void*, const void*) {
    // Procedure 58 opens the handle and so has none of its own to group on. For the others the
    // handle and group code come from the request's globals; without a handle there is nothing to
    // start or stop.
    if (procedure == 58 || qibrpc_caller_qibh == nullptr) return;
    switch (qibrpc_caller_group) {
    case QIB_OP_GROUP_START:
    case QIB_OP_GROUP_ONE_CALL: call(&E::qib_ob_start_op_group, qibrpc_caller_qibh); break;
    // A stop code closes the group before the entry runs, so that entry works outside it. Start
    // and one-call both open a group first; the one-call group is closed in
    // qibrpc_c_call_exit_after. The statuses of these calls are not kept, so the reply shows the
    // entry's own status.
    case QIB_OP_GROUP_STOP: call(&E::qib_ob_stop_op_group, qibrpc_caller_qibh); break;
    default: break;
    }
}

void qibrpc_c_call_exit_after(int procedure, const void*, const void*) {
    if (qibrpc_caller_qibh == nullptr) return;
    // The server keeps every handle's file-status cache off, also after a
    // client's cache action.
    if (procedure == 19) call(&E::qib_ob_fstat_cache_action, qibrpc_caller_qibh, 2);
    // Comes after the cache call above, which for procedure 19 therefore still falls inside the
    // one-call group. A group opened with the start code is left open here and lasts beyond this
    // call.
    if (procedure != 58 && qibrpc_caller_group == QIB_OP_GROUP_ONE_CALL)
        call(&E::qib_ob_stop_op_group, qibrpc_caller_qibh);
}

void qibrpc_c_call_postprocess(int procedure, const void* args, const void*) {
    // Messages are drained first, then the call is recorded together with its arguments. Their
    // size comes from the procedure's row, so args must be the argument record of that same
    // procedure.
    imsg_drain_pipes();
    db_stats_rpc_copy_Sover(procedure, args,
                            qibrpc::row(static_cast<std::uint32_t>(procedure)).args_size);
}

void qib_rolemap_get_effective_acl_info_srvrfreemem(int procedure, const void* args,
                                                    const void* result) {
    // The common work is done first, while the result is still whole. The access information is
    // released afterwards, and only if the result, its eacl pointer and the table's free function
    // all exist; eacl is null when its buffer could not be had.
    qibrpc_c_call_postprocess(procedure, args, result);
    const auto* r = static_cast<const qibrpc_r_eacl_t*>(result);
    const auto free_info = qibrpc_entries()->qib_rolemap_effective_acl_free_info;
    if (r != nullptr && r->eacl != nullptr && free_info != nullptr) free_info(r->eacl);
}

// ---- One dbid, or another key, in; one value out ----------------------------------------

#define QIBRPC_ONE(num, name, A, R, ...)                                                           \
    R* name##_V2(A* a, R* r) {                                                                     \
        return one_value(num, a, r, &E::name __VA_OPT__(, ) __VA_ARGS__);                          \
    }

// This first use defines qib_branch_get_elem_V2, which calls one_value with procedure 2 and
// &E::qib_branch_get_elem. The entry then receives the handle, a->dbid and r->value, in that
// order. Arguments after the result type become the entry's inputs; with none, __VA_OPT__ drops
// the comma and the entry gets just the handle and the place for its value. The macro does not
// check the number against the name, so a new line needs the number of its own row.
QIBRPC_ONE(2, qib_branch_get_elem, qibrpc_a_dbid_t, qibrpc_r_dbid_t, a->dbid)
QIBRPC_ONE(4, qib_branch_get_parent_branch, qibrpc_a_dbid_t, qibrpc_r_dbid_t, a->dbid)
QIBRPC_ONE(12, qib_elem_get_main_branch, qibrpc_a_dbid_t, qibrpc_r_dbid_t, a->dbid)
QIBRPC_ONE(34, qib_obj_get_type, qibrpc_a_dbid_t, qibrpc_r_dbid_t, a->dbid)
QIBRPC_ONE(42, qib_ver_get_branch, qibrpc_a_dbid_t, qibrpc_r_dbid_t, a->dbid)
QIBRPC_ONE(66, qib_vermap_get_info, qibrpc_a_dbid_t, qibrpc_r_dbid_t, a->dbid)
QIBRPC_ONE(33, qib_obj_get_oid, qibrpc_a_dbid_t, qibrpc_r_oid_t, a->dbid)
QIBRPC_ONE(41, qib_type_get_occurs, qibrpc_a_dbid_t, qibrpc_r_word_t, a->dbid)
QIBRPC_ONE(44, qib_ver_get_ver_num, qibrpc_a_dbid_t, qibrpc_r_u32_t, a->dbid)
QIBRPC_ONE(57, qib_elem_is_text_file, qibrpc_a_dbid_t, qibrpc_r_word_t, a->dbid)
QIBRPC_ONE(77, qib_obj_is_readable, qibrpc_a_dbid_t, qibrpc_r_word_t, a->dbid)
QIBRPC_ONE(79, qib_nsdir_is_view_writable, qibrpc_a_dbid_t, qibrpc_r_word_t, a->dbid)
QIBRPC_ONE(80, qib_nsdir_is_searchable, qibrpc_a_dbid_t, qibrpc_r_word_t, a->dbid)
QIBRPC_ONE(69, qib_ver_get_ckout_info, qibrpc_a_dbid_t, qibrpc_r_ckout_t, a->dbid)
QIBRPC_ONE(3, qib_branch_get_label_ver, qibrpc_a_dbid2_t, qibrpc_r_dbid_t, a->dbid, a->dbid2)
QIBRPC_ONE(5, qib_branch_get_sub_branch, qibrpc_a_dbid2_t, qibrpc_r_dbid_t, a->dbid, a->dbid2)
QIBRPC_ONE(6, qib_branch_get_ver, qibrpc_a_dbid_u32_t, qibrpc_r_dbid_t, a->dbid, a->value)
QIBRPC_ONE(10, qib_elem_get_branch, qibrpc_a_dbid_str_t, qibrpc_r_dbid_t, a->dbid, a->text)
QIBRPC_ONE(13, qib_elem_idstr_to_version, qibrpc_a_dbid_str_t, qibrpc_r_dbid_t, a->dbid, a->text)
QIBRPC_ONE(16, qib_nsdir_lookup_obj, qibrpc_a_dbid_str_t, qibrpc_r_dbid_t, a->dbid, a->text)
QIBRPC_ONE(45, qib_branch_get_ckout_ver, qibrpc_a_dbid_uuid_t, qibrpc_r_dbid_t, a->dbid, a->uuid)
QIBRPC_ONE(67, qib_elem_get_ckout, qibrpc_a_dbid_uuid_t, qibrpc_r_ckout_t, a->dbid, a->uuid)
QIBRPC_ONE(70, qib_obj_get_fstat_db, qibrpc_a_dbid_int_t, qibrpc_r_fstat_t, a->dbid, a->value)
QIBRPC_ONE(27, qib_ob_get_wk_obj, qibrpc_a_int_t, qibrpc_r_dbid_t, a->value)
QIBRPC_ONE(28, qib_ob_view_uuid_to_view, qibrpc_a_uuid_t, qibrpc_r_dbid_t, a->uuid)
QIBRPC_ONE(38, qib_obj_oid_to_dbid, qibrpc_a_uuid_t, qibrpc_r_dbid_t, a->uuid)
QIBRPC_ONE(39, qib_obj_resolve, qibrpc_a_int_str_t, qibrpc_r_dbid_t, a->value, a->text)
QIBRPC_ONE(64, qib_work_view_has_work, qibrpc_a_uuid_t, qibrpc_r_word_t, a->uuid)
QIBRPC_ONE(65, qib_hlink_view_has_hlink, qibrpc_a_uuid_t, qibrpc_r_word_t, a->uuid)
QIBRPC_ONE(78, qib_ob_is_enforcing_acls, qibrpc_a_int_t, qibrpc_r_word_t, a->value)
QIBRPC_ONE(84, qib_ob_check_qib_access, qibrpc_a_sidcreds_t, qibrpc_r_word_t, a->creds)
QIBRPC_ONE(86, qib_ob_check_qib_access_whole, qibrpc_a_whole_t, qibrpc_r_word_t, a->creds)
QIBRPC_ONE(23, qib_ob_gen_oid, qibrpc_a_h_t, qibrpc_r_oid_t)
QIBRPC_ONE(24, qib_ob_get_gen_num, qibrpc_a_h_t, qibrpc_r_u32_t)
QIBRPC_ONE(25, qib_ob_get_root_nsdir_elem, qibrpc_a_h_t, qibrpc_r_dbid_t)
QIBRPC_ONE(26, qib_ob_get_time, qibrpc_a_h_t, qibrpc_r_time_t)
QIBRPC_ONE(59, qib_ob_is_replicated, qibrpc_a_h_t, qibrpc_r_word_t)
QIBRPC_ONE(63, qib_ob_is_pc_line_count, qibrpc_a_h_t, qibrpc_r_word_t)
#undef QIBRPC_ONE

qibrpc_r_owner_t* qib_ob_get_qib_owner_sid_V2(qibrpc_a_h_t* a, qibrpc_r_owner_t* r) {
    // The output is itself a pointer, so the arena supplies a cell for one
    // credutl_sid_credentials_t* and the entry stores the pointer there. The result calls it owner
    // and not value, which is why one_value does not fit.
    return frame(
        74, a, r, [&] { return (r->owner = arena<credutl_sid_credentials_t*>()) != nullptr; },
        [&] { r->status = call(&E::qib_ob_get_qib_owner_sid, a->qibh.qibh, r->owner); });
}

// ---- Status only ---------------------------------------------------------------------------

qibrpc_r_status_t* qib_ob_start_op_group_V2(qibrpc_a_h_t* a, qibrpc_r_status_t* r) {
    // Here the group call is the requested work itself, and its status goes back to the client. It
    // comes on top of what the hooks do for the request's group code.
    return status_only(51, a, r, &E::qib_ob_start_op_group, a->qibh.qibh);
}
qibrpc_r_status_t* qib_ob_stop_op_group_V2(qibrpc_a_h_t* a, qibrpc_r_status_t* r) {
    return status_only(52, a, r, &E::qib_ob_stop_op_group, a->qibh.qibh);
}
qibrpc_r_status_t* qib_ob_stop_op_group_next_V2(qibrpc_a_h_t* a, qibrpc_r_status_t* r) {
    return status_only(53, a, r, &E::qib_ob_stop_op_group_next, a->qibh.qibh);
}
qibrpc_r_status_t* qib_do_oid_update_ref_V2(qibrpc_a_update_ref_t* a, qibrpc_r_status_t* r) {
    return status_only(9, a, r, &E::qib_do_oid_update_ref, a->qibh.qibh, a->oid, a->view, a->value);
}
qibrpc_r_status_t* qib_ob_all_cache_action_V2(qibrpc_a_int2_t* a, qibrpc_r_status_t* r) {
    // The status returned is that of this action alone. Once it is done, qibrpc_c_call_exit_after
    // makes its own file-status cache call on the request's handle.
    return status_only(19, a, r, &E::qib_ob_all_cache_action, a->qibh.qibh, a->value, a->value2);
}

// Procedures 20 and 75 both close the handle's database and resources and
// keep the handle: an index names one handle for the process's life, and
// the handle is destroyed once, at shut-down.
qibrpc_r_status_t* qib_ob_destroy_handle_V2(qibrpc_a_opt_h_t* a, qibrpc_r_status_t* r) {
    // The entry takes the address of a handle. When the request has none, it gets the address of
    // this null local and not a null address. The local outlives the call because status_only runs
    // the entry before it returns.
    qibinfo* none = nullptr;
    return status_only(20, a, r, &E::qib_ob_close_resources,
                       a->qibh != nullptr ? &a->qibh->qibh : &none);
}
qibrpc_r_status_t* qib_ob_close_resources_V2(qibrpc_a_opt_h_t* a, qibrpc_r_status_t* r) {
    qibinfo* none = nullptr;
    return status_only(75, a, r, &E::qib_ob_close_resources,
                       a->qibh != nullptr ? &a->qibh->qibh : &none);
}

// ---- Caller-sized texts ----------------------------------------------------------------------

qibrpc_r_text_t* qib_obj_get_name_V2(qibrpc_a_dbid_size_t* a, qibrpc_r_text_t* r) {
    // The lambda receives the capped size, not a->size, and must pass that on: the buffer has room
    // for just that many bytes and the final zero.
    return text_frame(32, a, r, a->size, no_buffers, [&](std::uint32_t size) {
        r->status = call(&E::qib_obj_get_name, a->qibh.qibh, a->dbid, size, r->text);
    });
}
qibrpc_r_text_t* qib_slink_get_text_V2(qibrpc_a_dbid_size_t* a, qibrpc_r_text_t* r) {
    return text_frame(40, a, r, a->size, no_buffers, [&](std::uint32_t size) {
        r->status = call(&E::qib_slink_get_text, a->qibh.qibh, a->dbid, size, r->text);
    });
}
qibrpc_r_text_t* qib_obj_get_data_pname_V2(qibrpc_a_data_pname_t* a, qibrpc_r_text_t* r) {
    return text_frame(49, a, r, a->size, no_buffers, [&](std::uint32_t size) {
        // The inputs come first and the capped size and buffer last, as in the other text entries.
        // Procedure 73 takes the same argument record but adds an output that tells whether the
        // file exists.
        r->status = call(&E::qib_obj_get_data_pname, a->qibh.qibh, a->dbid, a->oid, a->dbid2,
                         a->value, size, r->text);
    });
}
qibrpc_r_cltxt_pname_t* qib_ver_construct_cltxt_pname_V2(qibrpc_a_data_pname_t* a,
                                                         qibrpc_r_cltxt_pname_t* r) {
    // The second output is allocated in the "more" step, which runs only once the text buffer has
    // been obtained. If either is missing, the entry is skipped and the reply carries the
    // out-of-memory status.
    return text_frame(
        73, a, r, a->size, [&] { return (r->exists = arena<tbs_boolean_t>()) != nullptr; },
        [&](std::uint32_t size) {
            // The mode's word names a container: checked before any lookup.
            if ((r->status = ver_cltxt_check_mode("qib_ver_construct_cltxt_pname", a->value)) !=
                TBS_STATUS_OK)
                return;
            r->status = call(&E::qib_ver_construct_cltxt_pname, a->qibh.qibh, a->dbid, a->oid,
                             a->dbid2, a->value, size, r->text, r->exists);
        });
}
qibrpc_r_cltxt_prep_t* qib_ver_construct_cltxt_prep_suf_V2(qibrpc_a_cltxt_prep_t* a,
                                                           qibrpc_r_cltxt_prep_t* r) {
    // Same shape as procedure 73, with an info record as the second output. If the suffix is
    // refused, that record stays zeroed and the text empty.
    return text_frame(
        55, a, r, a->size, [&] { return (r->info = arena<qib_cltxt_info_t>()) != nullptr; },
        [&](std::uint32_t size) {
            // The suffix names a container: checked before any lookup.
            if ((r->status = ver_cltxt_check_suffix("qib_ver_construct_cltxt_prep_suf",
                                                    a->suffix)) != TBS_STATUS_OK)
                return;
            r->status = call(&E::qib_ver_construct_cltxt_prep_suf, a->qibh.qibh, a->dbid, a->oid,
                             a->dbid2, a->flag, a->suffix, size, r->text, r->info);
        });
}
qibrpc_r_text_t* qib_ver_construct_cltxt_cleanup_V2(qibrpc_a_cltxt_cleanup_t* a,
                                                    qibrpc_r_text_t* r) {
    return text_frame(54, a, r, a->size, no_buffers, [&](std::uint32_t size) {
        r->status = call(&E::qib_ver_construct_cltxt_cleanup, a->qibh.qibh, a->info, size, r->text);
    });
}

// ---- Other single-shot procedures -------------------------------------------------------------

qibrpc_r_u32_t* qibrpc_contact_call_V2(qibrpc_a_contact_t* a, qibrpc_r_u32_t* r) {
    return frame(
        1, a, r, [&] { return (r->value = arena<std::uint32_t>()) != nullptr; },
        [&] { r->status = qibrpc_contact_call(a->type, r->value); });
}

qibrpc_r_cursor_t* qib_ob_cursor_close_V2(qibrpc_a_cursor_t* a, qibrpc_r_cursor_t* r) {
    return frame(
        21, a, r,
        [&] {
            // Always present in the reply, 0 once closed.
            r->value = a->cursor != nullptr ? a->cursor : arena<qibrpc_cursor_t>();
            return r->value != nullptr;
        },
        [&] {
            r->status = call(&E::qib_ob_cursor_close, a->qibh.qibh, cell(a->cursor));
            settle(a->cursor);
        });
}

qibrpc_r_int_t* qib_ob_enable_idle_timeout_V2(qibrpc_a_int_t* a, qibrpc_r_int_t* r) {
    return frame(22, a, r, no_buffers, [&] {
        // The entry may be absent from the table, in which case the request does nothing. The
        // answer is 0 either way, since nothing the entry returns is looked at.
        if (const auto fn = qibrpc_entries()->qib_ob_enable_idle_timeout; fn != nullptr)
            fn(a->qibh.qibh, a->value);
        r->value = 0;
    });
}

qibrpc_r_idstr_time_t* qib_elem_idstr_time_to_version_V2(qibrpc_a_idstr_time_t* a,
                                                         qibrpc_r_idstr_time_t* r) {
    return frame(
        47, a, r,
        [&] {
            r->ver = arena<tbs_dbid_t>();
            r->flag = arena<tbs_boolean_t>();
            // Both outputs must exist before the entry runs, as it is handed both places. Arena
            // items are zeroed, so an output that the entry leaves alone reads as zero.
            return r->ver != nullptr && r->flag != nullptr;
        },
        [&] {
            r->status = call(&E::qib_elem_idstr_time_to_version, a->qibh.qibh, a->dbid, a->idstr,
                             a->when, r->ver, r->flag);
        });
}

qibrpc_r_view_info_t* qib_obj_get_view_info_V2(qibrpc_a_view_info_t* a, qibrpc_r_view_info_t* r) {
    return frame(
        71, a, r,
        [&] {
            r->oid = arena<tbs_oid_t>();
            r->mtype = arena<qib_mtype_t>();
            r->dbid = arena<tbs_dbid_t>();
            r->fstat = arena<tbs_fstat_db_t>();
            r->flag = arena<tbs_boolean_t>();
            // The five outputs are requested without a test in between and checked together. One
            // failure is enough to skip the entry; the pointers already obtained belong to the
            // request's arena and need no clean-up here.
            return r->oid && r->mtype && r->dbid && r->fstat && r->flag;
        },
        [&] {
            // a->flag is an input and r->flag an output of the same call: the first stands among
            // the selection arguments, the second is the last place written.
            r->status = call(&E::qib_obj_get_view_info, a->qibh.qibh, a->dbid, a->flag, a->view,
                             a->mode, r->oid, r->mtype, r->dbid, r->fstat, r->flag);
        });
}

qibrpc_r_view_info_oid_t* qib_obj_get_view_info_by_oid_V2(qibrpc_a_view_info_oid_t* a,
                                                          qibrpc_r_view_info_oid_t* r) {
    return frame(
        72, a, r,
        [&] {
            r->obj = arena<tbs_dbid_t>();
            r->mtype = arena<qib_mtype_t>();
            r->dbid = arena<tbs_dbid_t>();
            r->fstat = arena<tbs_fstat_db_t>();
            r->flag = arena<tbs_boolean_t>();
            // Mirrors procedure 71 with the keys exchanged: the request names the object by oid
            // and the reply returns its dbid in obj, where 71 takes the dbid and returns the oid.
            return r->obj && r->mtype && r->dbid && r->fstat && r->flag;
        },
        [&] {
            r->status = call(&E::qib_obj_get_view_info_by_oid, a->qibh.qibh, a->oid, a->flag,
                             a->view, a->mode, r->obj, r->mtype, r->dbid, r->fstat, r->flag);
        });
}

qibrpc_r_qibh_t* qib_ob_register_replica_disable_timeout_V2(qibrpc_a_register_t* a,
                                                            qibrpc_r_qibh_t* r) {
    return frame(
        58, a, r, [&] { return (r->value = arena<qib_qib_h_t>()) != nullptr; },
        [&] {
            // Starts as null so that the reply has a defined handle even if the registration fails
            // before it sets one.
            qibinfo* opened = nullptr;
            r->status = qibrpc::register_for_client(a, &opened);
            // The reply enters the handle in the table; a refused one goes as
            // the null handle.
            r->value->qibh = opened;
            r->value->index = QIBRPC_NULL_QIBH;
        });
}

qibrpc_r_int_t* qibrpc_exit_V2(qibrpc_a_none_t* a, qibrpc_r_int_t* r) {
    return frame(76, a, r, no_buffers,
                 [&] { r->value = qibrpc::caller_is_trusted() ? qibrpc_exit() : TBS_ST_EPERM; });
}

qibrpc_r_eacl_t* qib_rolemap_get_effective_acl_info_by_oid_npc_V2(qibrpc_a_eacl_t* a,
                                                                  qibrpc_r_eacl_t* r) {
    return frame(
        81, a, r,
        [&] {
            r->eacl = arena<qib_eacl_info_t>();
            r->time = arena<tbs_timeval_t>();
            r->oid = arena<tbs_oid_t>();
            return r->eacl && r->time && r->oid;
        },
        [&] {
            // Called directly and not through the entry table. What it puts in r->eacl must last
            // until the reply has been sent; qib_rolemap_get_effective_acl_info_srvrfreemem passes
            // it to the table's free function afterwards.
            r->status = qib_rolemap_get_effective_acl_info_by_oid_npc(
                a->qibh.qibh, a->oid, a->mtype, r->eacl, r->time, r->oid);
        });
}

qibrpc_r_oid_t* qib_obj_get_rolemap_oid_npc_V2(qibrpc_a_dbid_int_t* a, qibrpc_r_oid_t* r) {
    return frame(
        82, a, r, [&] { return (r->value = arena<tbs_oid_t>()) != nullptr; },
        [&] {
            // Also a direct call. a->value goes in as a plain number and r->value receives the
            // oid, so the two equally named fields have different types.
            r->status = qib_obj_get_rolemap_oid_npc(a->qibh.qibh, a->dbid, a->value, r->value);
        });
}

// ---- Cursor batches ----------------------------------------------------------------------------

qibrpc_r_batch_dbid_t* qib_branch_next_sub_branches_V2(qibrpc_a_batch_t* a,
                                                       qibrpc_r_batch_dbid_t* r) {
    // The dbid is the one selection input. batch adds the handle before it and the cursor, room,
    // items and count after it, so an entry used this way must take its arguments in that order.
    return batch(7, a, r, &E::qib_branch_next_sub_branches, a->dbid);
}
qibrpc_r_batch_dbid_t* qib_branch_next_vers_V2(qibrpc_a_batch_t* a, qibrpc_r_batch_dbid_t* r) {
    return batch(8, a, r, &E::qib_branch_next_vers, a->dbid);
}
qibrpc_r_batch_dbid_t* qib_ver_next_labels_V2(qibrpc_a_batch_t* a, qibrpc_r_batch_dbid_t* r) {
    return batch(48, a, r, &E::qib_ver_next_labels, a->dbid);
}
qibrpc_r_batch_ckout_t* qib_elem_next_ckouts_V2(qibrpc_a_batch_t* a, qibrpc_r_batch_ckout_t* r) {
    return batch(68, a, r, &E::qib_elem_next_ckouts, a->dbid);
}
qibrpc_r_batch_dbid_t* qib_obj_next_parent_nsdirs_V2(qibrpc_a_batch_flag_t* a,
                                                     qibrpc_r_batch_dbid_t* r) {
    return batch(37, a, r, &E::qib_obj_next_parent_nsdirs, a->dbid, a->flag);
}
qibrpc_r_batch_dbid_t* qib_obj_next_parent_nsdir_vers_byelem_V2(qibrpc_a_batch_dbid2_t* a,
                                                                qibrpc_r_batch_dbid_t* r) {
    // Two selection inputs go through the same pattern: both are placed between the handle and the
    // cursor.
    return batch(85, a, r, &E::qib_obj_next_parent_nsdir_vers_byelem, a->dbid, a->dbid2);
}

qibrpc_r_batch2_t* qib_elem_next_label_vers_V2(qibrpc_a_batch_t* a, qibrpc_r_batch2_t* r) {
    // Written out because the entry fills two arrays and batch provides for one. Both arrays get
    // the same room and share a single count, so the one check at the end covers them both.
    std::int32_t room = 0;
    return frame(
        15, a, r,
        [&] {
            r->cursor = a->cursor;
            r->max = a->max;
            room = batch_room(a->max);
            r->n = arena<std::int32_t>();
            r->items = arena<tbs_dbid_t>(static_cast<std::uint32_t>(room));
            r->items2 = arena<tbs_dbid_t>(static_cast<std::uint32_t>(room));
            return r->n != nullptr && r->items != nullptr && r->items2 != nullptr;
        },
        [&] {
            r->status = call(&E::qib_elem_next_label_vers, a->qibh.qibh, a->dbid, cell(a->cursor),
                             room, r->items, r->items2, r->n);
            settle(a->cursor);
            check_count(r->n, room);
        });
}

// ---- Directory entries and change history -------------------------------------------------------

qibrpc_r_dirents_t* qib_nsdir_next_entries_V2(qibrpc_a_dirents_t* a, qibrpc_r_dirents_t* r) {
    // Passes false, so the reply's names_len covers just the names in use and not the whole
    // buffer.
    return dirents(17, a, r, false, &E::qib_nsdir_next_entries, a->dbid);
}
qibrpc_r_obj_dirents_t* qib_nsdir_obj_next_entries_V2(qibrpc_a_obj_dirents_t* a,
                                                      qibrpc_r_obj_dirents_t* r) {
    // dirents works on r as a qibrpc_r_dirents_t and returns that type, so its return value is
    // dropped and r is returned under its own type. True makes names_len the full capped buffer
    // length, whatever the entries use.
    dirents(18, a, r, true, &E::qib_nsdir_obj_next_entries, a->dbid, a->obj);
    return r;
}

qibrpc_r_changed_t* qib_ob_what_changed_V2(qibrpc_a_changed_t* a, qibrpc_r_changed_t* r) {
    return changed(83, a, r, &E::qib_ob_what_changed);
}
qibrpc_r_changed_legacy_t* qib_ob_what_changed_legacy_V2(qibrpc_a_changed_t* a,
                                                         qibrpc_r_changed_legacy_t* r) {
    // Same arguments and limits as procedure 83; the event type of the result sets the item size
    // of the buffer, so it must be the type that this entry writes.
    return changed(56, a, r, &E::qib_ob_what_changed_legacy);
}
