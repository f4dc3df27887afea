// What a record module of the object database includes, and how it is
// written.
//
// Layout.  The sources lie in wings, src/<wing>/<module>/, one folder per
// module: a source per module (or a few for a large one) and a header
// declaring its operations, built for both schemas from those sources.
// Tests mirror the wings in tests/lib/db/<wing>/; the fixtures they share
// stand in tests/lib/db/ itself.  The wings, lowest first:
//   base/        core/ (the ground floor: errors, messages, the handle, the
//                schema access, cursors, the engine door, the operation
//                slots, the switches to the owner's ids; it includes nothing
//                above it), sys/ (sequence counters, system records, object
//                locks), trans/, cache/, stats/, conf/, frame/ (the frame
//                floor, above transactions, statistics, settings and
//                strings: the call frame, the transaction calls, opens,
//                identity, the registry, this umbrella), create/ (creating
//                and removing databases); the test DbFloors
//                (tests/lib/db/floors_check.cmake) holds both floors
//   strings/     str/: shared and private strings and the strings file (on
//                core/ and conf/ alone; sys/, trans/, frame/ and create/
//                of the base wing use it)
//   objects/     obj/, objlist/, wkobj/, dispatch/ (the kind tables), type/,
//                attrtype/, attr/, trigger/, hltype/, elem/, branch/,
//                version/, label/, checkout/, container/, pool/, task/
//   names/       ns/, derived/, linkcount/, cr/ (namespace and builds)
//   access/      security/, user/, settings/ (the repository's own
//                settings), domain/
//   activities/  activity/, role/, proc/, state/, pvar/, view/, work/
//                (activity/ reads the change-management kinds' records
//                through their modules, and cm/jovtree/ deletes process
//                variables through pvar/: the two wings include each other)
//   hlinks/      arrow/, inherit/, event/, replica/, reprows/, oplog/
//                (hyperlinks, history, replication)
//   cm/          folder/, project/, stream/, jovtree/, jovact/, timeline/,
//                component/, baseline/, checkpoint/ (change-management
//                containers)
//   calls/       the public calls, one folder per wing they serve (objects/,
//                names/, access/, activities/, hlinks/, cm/), admin/ (the
//                statistics, feature levels and the utility calls of the dump
//                and load programs), common/ (what the call sources share),
//                compare/ (the dump-set comparison of db/db_dump_compare.h)
//   dump/        run/ (the dump state, field writers, passes, strings file),
//                objs/ (the dumpers of objects and walks), recs/ (the record
//                writers, one source per loader family)
//   load/        run/ (the load state, reading primitives, the loader
//                registry and passes), loaders/ (one source per family)
// A module includes the headers of the modules it calls by their paths
// from src/; where a lower module must call a higher one, it goes through a
// slot (below).
//
// Both builds.  Write each operation as a template over the schema struct of
// the numbering headers (base/core/schema.h, db/schema.h) and give it its
// two names with the macros of base/core/schema.h:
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
// Engine calls.  Make them through db::eng (base/core/engine_call.h): raises
// are inhibited around the call, "not found" comes back as false where a
// call can miss, and any other status prints message 19 with the module's
// source and line and raises the database exception; eng::run makes any
// other engine call the same way.  Make a record current by its dbid with
// eng::find_dbid (the call answers 8 when the dbid was one of its input
// dbids).  Broken invariants are DB_INTERNAL_ERROR / DB_ASSERT; input that
// came from a client and cannot be served is db::refuse (message 87, result
// 1, the process goes on).
//
// Strings.  strings/str/str.h: shared and private strings, overflow values
// and the strings file.  Sequence counters and the system records:
// base/sys/seq.h, base/sys/sysrec.h.  Object locks: base/sys/objlock.h.
// Cursors and tokens of the batched listings: base/core/cursor.h (keep the
// scan state as a struct of the module's own with db_cursor_state<T>).
//
// Tables a module enters itself into, from its own source (the library is
// linked whole, so these run before main):
//   - the kind tables, by metatype (objects/dispatch/kinds.h):
//         DB_REGISTER_KIND(db::schema80, QIB_MTYPE_FILE_ELEM, create_80, delete_80, list_80);
//   - the slots through which a lower module calls up into it
//     (base/core/ops.h: schema_op and slot, filled with DB_REGISTER_OP and
//     DB_REGISTER_SLOT): the core's one upward call (base/core/hooks.h), the
//     object module's creation and deletion steps (objects/obj/obj_steps.h),
//     the type module's replica-type records (objects/type/type.h) and the
//     calls of the lower wings into access control, change management,
//     administration and the loader (base/core/ext.h):
//         DB_REGISTER_OP(db::obj_step::event_delete_obj, db__event_delete_obj_80,
//                        db__event_delete_obj_54);
//   - the loaders, by record kind (load/run/load.h: DB_REGISTER_LOADER).
//
// Objects.  objects/obj/obj.h: the object record every kind sits on (create
// and delete dispatch through the kind tables, look-ups, setters, dbids)
// with helpers for kind modules (db::read_record, db::rewrite_field,
// db::kind_create / db::kind_delete for DB_REGISTER_KIND); the metatypes
// are the face's (db/db_obj.h).  Listings: objects/objlist/objlist.h (the
// generic walk db__obj_next_objs_util that every kind listing is, the
// listing by metatype, db__obj_require_kind for a listing's first call).
// Well-known objects: objects/wkobj/wkobj.h.
//
// Batched walks of a key: base/core/key_seek.h (db::seek_after resumes after
// the last entry handed out, by its value and its record's address, so runs
// of equal key values are neither repeated nor lost; db::walk_batch runs one
// batch).  Types: objects/type/type.h (type records and the dispatch of the
// type metatypes); attribute values objects/attrtype/attrtype.h and
// objects/attr/attr.h; trigger types objects/trigger/trigger.h; hyperlink
// types objects/hltype/hltype.h.
//
// Namespace and builds.  names/ns/ns.h: directory versions, name entries,
// parent links, symbolic links and the evil-twin key (the kinds 2, 3 and
// 7).  names/derived/derived.h: derived objects with their names and scans
// (the kinds 6 and 9); names/linkcount/linkcount.h: their link counts in
// lock area 2.  names/cr/cr.h: configuration records, their references and
// the stranded set.
//
// Access control, users, settings.  access/security/security.h (policies,
// role maps, effective ACLs, the permission decision, principal queries),
// access/user/user.h, access/settings/settings.h (settings and instance
// records; the family feature level reads attribute values through
// db::qib_step::attr_get_obj_int, which the settings module fills itself
// and tests replace).  They fill the access-control entries of
// base/core/ext.h.
//
// Activities, roles, process rules.  activities/activity/activity.h: one
// activity interface over the jov kinds in schema 80
// (activities/activity/jov_kinds.h) and the legacy activity records of
// schema 54, with the listings; the parent lookup
// activities/activity/parent.h climbs either.  activities/activity/actype.h:
// activity types.  activities/role/role.h: roles and their per-object maps
// with the resolution.  activities/proc/proc.h: process definitions and the
// rule, guide-rule and action searches.  Tests: tests/lib/db/activity_fixture.h
// (a small jov tree), proc_fixture.h (definitions built from parts).
//
// Hyperlinks, history, replication.  hlinks/arrow/arrow.h: the arrows
// through which a qib knows the hyperlinks touching it (their dbid kinds,
// reads and listings); hlinks/inherit/inherit.h: the inherited-hyperlink
// search and the merge test.  hlinks/event/event.h: events and their
// time-key scans.  hlinks/replica/replica.h, hlinks/reprows/reprows.h:
// replicas, replica types and their epoch and export rows.
// hlinks/oplog/oplog.h: operation-log entries.  Tests of hyperlinks between
// qibs: tests/lib/db/hlink_fixture.h (two databases).
//
// Change-management containers.  cm/folder/, cm/project/ and cm/stream/ hang
// the jov tree by engine sets; cm/jovtree/jovtree.h holds what they share
// (whole scans skipping templates, member listings, the stackless and
// bounded post-order walks, the cycle test of a move).  cm/jovact/ (jov
// activities and their change sets), cm/timeline/, cm/component/,
// cm/baseline/ and cm/checkpoint/ (checkpoint records and the mastership
// check of the delete and rename); lists of fixed entries kept in one
// string: cm/jovtree/entry_list.h.  A change refused for a reason the caller
// can act on answers 12 (db::refuse_change, base/core/err.h).
//
// Public calls.  A public call runs its body in the call frame
// (base/frame/frame.h): db::call(h, db::read_call("db_x"), {input dbids},
// body); the body receives the handle's schema struct and calls that build.
// The classes: update_call, read_call (implicit read transaction),
// plain_call (no transaction check), quick_call (its own read transaction,
// 1 inside one), and for batched scans db::scan_call(h,
// read_call("db_x_next"), &token, batch, &count, {dbids of the first call},
// [&](auto s, db_cursor** c) { op<decltype(s)>(h, key, c, batch, out,
// count); }), which keeps the cursor under the caller's token
// (db_cursor_close, db/db.h, abandons it); db::bare_free_call for the free
// calls without a frame.  Caller bounds: db::list_count (negative lists
// count 0), db::require_buffer (a buffer size below 1 refused), a batch
// below 1 is an empty batch.  A call schema 54 lacks: DB_DEFINE_REFUSED_54
// on its _54 build (message 87, result 1).  Calls and their names:
// db/db_obj.h and the headers beside it, their sources in src/calls/; the
// list calls (a caller's array of dbids, the first 50 or 100 handled, every
// entry an input dbid that must exist) use db::list_call and
// db::require_objects of calls/common/list.h.
//
// Adding a record kind.  In this order, each step in the place named:
//   1. The schema declaration (lib/db/schema/qib_db_schema.cpp): the record,
//      its keys and sets, in a new schema number if a released schema would
//      change (the dictionaries and numbering headers are stored formats).
//   2. The module, src/<wing>/<module>/<module>.{h,cpp}: its operations in
//      both builds (DB_DECLARE_BUILDS / DB_DEFINE_BUILDS), the kind records
//      read and written through db::eng.
//   3. The kind registration, in the module's source: DB_REGISTER_KIND for
//      each schema that keeps the kind (create, delete, listing), by its
//      metatype (a client's metatype named in db/db_obj.h, up to
//      QIB_MTYPE_MAX, which bounds the kind tables); a step
//      that a lower module must run (on object deletion, say) through its
//      slot (objects/obj/obj_steps.h, base/core/ext.h), never by including
//      the higher module.
//   4. The calls file, src/calls/<wing>/<kind>_calls.cpp (or the calls file
//      of the kind's family there, as calls/access/ident_calls.cpp holds the
//      domains' and users'): the public calls in their frames (db::call with
//      the call's class and name).
//   5. The public header, include/db/db_*.h: the calls and the caller's
//      records; it includes public faces only (the db_public_headers target
//      compiles each header alone).
//   6. The dump writer, in dump/recs/recs_<family>.cpp (declared in
//      dump/recs/dump_recs.h, the record's layout in a comment above it), the
//      record kind in dump/run/dump.h, and the dumper that reads the kind's
//      records and calls the writer, in dump/objs/dump_objs.cpp; the field
//      layout of the kind for the dump-set comparison in
//      calls/compare/dump_compare.cpp.
//   7. The loader, in load/loaders/load_<family>.cpp beside the writer's
//      family: the reading half and the applying half (public calls, and
//      the load state's named calls for what the handle learns), entered
//      with DB_REGISTER_LOADER.
//   8. Tests in tests/lib/db/<wing>/, and the set that loads exported and
//      loaded again to the same set.
//
// Tests.  tests/lib/db/db_fixture.h: db_test::environment gives each test
// its own product and host layout; db_test::qib creates a real database of
// either schema through the creation code and opens a handle on it; its
// update/read/call run a body in a frame; check() runs the engine's
// consistency check.  db_test::child_process runs a second process on the
// same database.  Identity tests give the qib an owner and run as root.
// tests/lib/db/public/: the whole-repository test, built with the public
// faces alone on a fixture of public calls (public/public_fixture.h).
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
