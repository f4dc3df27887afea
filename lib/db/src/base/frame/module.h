// What a record module of the object database includes, and how it is
// written.
//
// Layout.  A module lives in a folder of src/ of its own (src/elem,
// src/version ...), one source per module (plus a header declaring its
// operations), built for both schemas from that one source.
//
// Both builds.  Write each operation as a template over the schema struct of
// the numbering headers (base/core/schema.h, db/schema.h) and give it its two
// names with the macros of base/core/schema.h:
//
//     // elem.h
//     DB_DECLARE_BUILDS(void, db__elem_create_obj, (db_handle * h, tbs_dbid_t dbid, qib_mtype_t m))
//
//     // elem.cpp
//     template <class S>
//     void db__elem_create_obj(db_handle* h, tbs_dbid_t dbid, qib_mtype_t m) {
//         typename S::elem::record r{};
//         r.dbid = dbid;
//         db::eng(h).fillnew(S::elem::rec, &r);
//     }
//     DB_DEFINE_BUILDS(void, db__elem_create_obj, (db_handle * h, tbs_dbid_t dbid, qib_mtype_t m),
//                      (h, dbid, m))
//
// Where the schemas differ, branch with `if constexpr (S::schema == 80)`.
// An operation schema 54 lacks gets DB_DEFINE_REFUSED_54 for its _54 half.
//
// Engine calls.  Make them through db::eng (base/core/engine_call.h): raises are
// inhibited around the call, "not found" comes back as false where a call
// can miss, and any other status prints message 19 with the module's source
// and line and raises the database exception.  Make a record current by its
// dbid with eng::find_dbid (the call answers 8 when the dbid was one of its
// input dbids).  Broken invariants are DB_INTERNAL_ERROR / DB_ASSERT; input
// that came from a client and cannot be served is db::refuse (message 87,
// result 1, the process goes on).
//
// Strings.  strings/str/str.h: shared and private strings, overflow values and
// the strings file.  Sequence counters and the system records: base/sys/seq.h,
// base/sys/sysrec.h.  Object locks: base/sys/objlock.h.  Cursors and tokens of the
// batched listings: base/core/cursor.h (keep the scan state as a struct of the
// module's own with db_cursor_state<T>).
//
// Tables a module enters itself into, from its own source (the library is
// linked whole, so these run before main):
//   - the kind tables, by metatype (objects/dispatch/kinds.h):
//         DB_REGISTER_KIND(schema80, 4, elem_create_80, elem_delete_80, elem_list_80);
//   - the operation slots the core calls before a module exists
//     (base/core/hooks.h), and slots a module defines for the steps other
//     modules fill later (base/core/ops.h: schema_op, slot):
//         DB_REGISTER_OP(db::hook::obj_lookup_wk_obj, lookup_80, lookup_54);
//   - the stand-ins of the access-control, change-management,
//     administration and loader layers (base/core/ext.h), which their own
//     modules replace the same way.
//
// Objects.  objects/obj/obj.h: the object record every kind sits on (create and
// delete dispatch through the kind tables, look-ups, setters, dbids) with
// helpers for kind modules (db::read_record, db::rewrite_field,
// db::kind_create / db::kind_delete for DB_REGISTER_KIND).  The steps of
// object deletion and retyping that other modules own are slots in
// objects/obj/obj_steps.h.  Listings: objects/objlist/objlist.h (the generic walk
// db__obj_next_objs_util that every kind listing is, the listing by
// metatype, db__obj_require_kind for a listing's first call).  Well-known
// objects: objects/wkobj/wkobj.h.
//
// Batched walks of a key: base/core/key_seek.h (db::seek_after resumes after the
// last entry handed out, by its value and its record's address, so runs of
// equal key values are neither repeated nor lost; db::walk_batch runs one
// batch).  Types: objects/type/type.h (type records and the dispatch of the type
// metatypes); attribute values objects/attrtype/attrtype.h and objects/attr/attr.h; trigger
// types objects/trigger/trigger.h; hyperlink types objects/hltype/hltype.h.
//
// Namespace and builds.  names/ns/ns.h: directory versions, name entries, parent
// links, symbolic links and the evil-twin key (the kinds 2, 3 and 7).
// names/derived/derived.h: derived objects with their names and scans (the kinds
// 6 and 9); names/linkcount/linkcount.h: their link counts in lock area 2.
// names/cr/cr.h: configuration records, their references and the stranded set.
//
// Access control, users, settings.  access/security/security.h (policies, role
// maps, effective ACLs, the permission decision, principal queries),
// access/user/user.h, access/settings/settings.h (settings and instance records; the attribute
// module fills db::qib_step::attr_get_obj_int, which the family feature
// level reads).  They fill the access-control entries of base/core/ext.h.
//
// Activities, roles, process rules.  activities/activity/activity.h: one activity
// interface over the jov kinds in schema 80 (activities/activity/jov_kinds.h) and the
// legacy activity records of schema 54, with the listings; the parent
// lookup activities/activity/parent.h climbs either.  activities/activity/actype.h: activity
// types.  activities/role/role.h: roles and their per-object maps with the
// resolution.  activities/proc/proc.h: process definitions and the rule, guide-rule
// and action searches.  Tests: tests/lib/db/activity_fixture.h (a small
// jov tree), proc_fixture.h (definitions built from parts).
//
// Hyperlinks, history, replication.  hlinks/arrow/arrow.h: the arrows through
// which a qib knows the hyperlinks touching it (their dbid kinds, reads and
// listings); hlinks/inherit/inherit.h: the inherited-hyperlink search and the
// merge test.  hlinks/event/event.h: events and their time-key scans.
// hlinks/replica/replica.h, hlinks/reprows/reprows.h: replicas, replica types and their
// epoch and export rows.  hlinks/oplog/oplog.h: operation-log entries.  Tests of
// hyperlinks between qibs: tests/lib/db/hlink_fixture.h (two databases).
//
// Change-management containers.  folder/, project/ and stream/ hang the
// jov tree by engine sets; cm/jovtree/jovtree.h holds what they share (whole
// scans skipping templates, member listings, the stackless and bounded
// post-order walks, the cycle test of a move).  jovact/ (jov activities and
// their change sets), timeline/, component/, baseline/ and checkpoint/
// (checkpoint records and the mastership check of the delete and rename);
// lists of fixed entries kept in one string: cm/jovtree/entry_list.h.  A
// change refused for a reason the caller can act on answers 12
// (db::refuse_change, base/core/err.h).
//
// Public calls.  A public call runs its body in the call frame
// (base/frame/frame.h): db::call(h, db::read_call("db_x"), {input dbids}, body);
// the body receives the handle's schema struct and calls that build.  The
// classes: update_call, read_call (implicit read transaction), plain_call
// (no transaction check), quick_call (its own read transaction, 1 inside
// one), and for batched scans db::scan_call(h, read_call("db_x_next"),
// &token, batch, &count, {dbids of the first call}, [&](auto s,
// db_cursor** c) { op<decltype(s)>(h, key, c, batch, out, count); }),
// which keeps the cursor under the caller's token (db_cursor_close, db/db.h,
// abandons it); db::bare_free_call for the free calls without a frame.
// Caller bounds: db::list_count (negative lists count 0), db::require_buffer
// (a buffer size below 1 refused), a batch below 1 is an empty batch.  A
// call schema 54 lacks: DB_DEFINE_REFUSED_54 on its _54 build (message 87,
// result 1).  Calls and their names: db/db_obj.h and the headers beside it,
// their sources in src/calls; the list calls (a caller's array of dbids, the
// first 50 or 100 handled, every entry an input dbid that must exist) use
// db::list_call and db::require_objects of calls/common/list.h.
//
// Tests.  tests/lib/db/db_fixture.h: db_test::environment gives each test
// its own product and host layout; db_test::qib creates a real database of
// either schema through the creation code and opens a handle on it; its
// update/read/call run a body in a frame; check() runs the engine's
// consistency check.  db_test::child_process runs a second process on the
// same database.  Identity tests give the qib an owner and run as root.
#pragma once

#include "base/core/cursor.h"
#include "base/core/engine_call.h"
#include "base/core/err.h"
#include "base/core/ext.h"
#include "base/frame/frame.h"
#include "base/core/handle.h"
#include "base/core/hooks.h"
#include "base/core/misc.h"
#include "base/core/msgs.h"
#include "base/core/ops.h"
#include "base/core/schema.h"
#include "objects/dispatch/kinds.h"
#include "strings/str/str.h"
#include "base/sys/objlock.h"
#include "base/sys/seq.h"
#include "base/sys/sysrec.h"
