// The records, fields, keys, sets and lock areas of the qib database in its
// two schemas, 80 (current) and 54 (previous).  Everything the dictionaries,
// the numbering headers and the record structs say comes from here.
//
// This is a stored format: once released, no number, offset, width, key
// kind or key order may change.  A change is a new schema number with a
// conversion.
//
// Reading a declaration: rec(n80, n54, name, what) gives the record numbers
// in both schemas (-1: not in that schema); the fields follow in layout
// order and are numbered from 0; compound keys follow the fields.  Fields
// are placed as a C compiler places struct members (natural alignment), so
// padding words are not fields.  Keys: U unique, D duplicates, O optional
// (stored and deleted by the code, duplicates allowed).  A compound-key
// component "-name" descends; components lie at the next multiple of their
// alignment unless an offset is given.

#include "schema_decl.h"

namespace qib_schema {

namespace {

// Short names for the key kinds of single fields; compound keys choose theirs by the method called
// (ckey, ckey_unique or ckey_optional). An O key has an entry only while the code has stored one,
// so a scan over it passes by the records without one, such as objects whose name is 0.
constexpr key U = key::unique;
constexpr key D = key::dups;
constexpr key O = key::optional_dups;

// An offset of -1 places the component by its alignment. The default cannot be 0, because 0 is a
// real offset that some keys below state for their first component.
comp_decl asc(const char* f, int offset = -1) {
    return {f, false, offset};
}
// Same as asc but for the order: with a descending number, 7 is met before 5 and 5 before 2, so a
// forward scan starts at the highest.
comp_decl desc(const char* f, int offset = -1) {
    return {f, true, offset};
}

// Parts that twin records of the two schemas share.

record_decl& counter_fields(record_decl& r) {
    // Both counter records in both schemas take their members from here, so an edit changes four
    // stored layouts at once. Field numbers follow from the record number: next_tid is field 0 in
    // record 0 and field 1000 in record 1.
    return r.u32("next_tid", key::none, "next transaction id of the area; starts at 1")
        .u32("lock_flag", key::none, "persistent lock flag of the area; 0 not locked")
        .u32("spare", key::none, "written 0, never read");
}

// These members open the object record in both schemas, and the caller adds the ones that differ
// after them. The fold is shorter than the oid and its key takes duplicates, so a hit on oid_hash
// is only a candidate until the whole oid has been compared; dbid, being unique, needs no such
// check.
record_decl& object_ids(record_decl& r) {
    return r.oid("oid")
        .u32("oid_hash", D, "oid fold")
        .i32("mtype", key::none, "meta-type")
        .strid("name", O, "name string; keyed while nonzero")
        .dbid("type", key::none, "the object's type object")
        .dbid("dbid", U, "the object's dbid");
}

// These members close the field list of both object records, after master. Schema 80 has one more
// field in front of them, the role-map link, so the same name has a field number one lower in
// schema 54. Code must take the numbers from the schema struct and not carry them from one schema
// to the other.
record_decl& object_status(record_decl& r) {
    return r.u32("fs_word0", key::none, "file status word 0; 0xffffffff: no file status")
        .u32("fs_word1")
        .u32("fs_word2")
        .u32("fs_word3")
        .strid("owner_sid", key::none, "owner identity bytes; 0 nobody")
        .strid("group_sid", key::none, "group identity bytes; 0 nobody")
        .u32("size_lo")
        .u32("size_hi")
        .u32("time1_sec")
        .u32("time1_usec")
        .u32("time3_sec")
        .u32("time3_usec")
        .u32("time4_sec")
        .u32("time4_usec");
}

// The event record is split into head and tail so that schema 80 can put its usec word directly
// after sec. Anything added at the end of this part would move usec and the whole tail.
record_decl& event_head(record_decl& r) {
    return r.u32("dbid", U)
        .u32("object")
        .u32("elem", key::none, "0 none")
        .u32("extra", key::none, "further object, 0 none")
        .u32("sec");
}

// The tail's field numbers depend on what precedes it: kind is the seventh field in schema 80
// (32006) and the sixth in schema 54 (14005). The string ids still start at the same offset: eight
// 4-byte words make 32 bytes in schema 80, while seven make 28 in schema 54 and alignment pads
// them to 32.
record_decl& event_tail(record_decl& r) {
    return r.u32("kind", key::none, "event kind")
        .u32("op_kind", key::none, "operation kind")
        .strid("names", key::none, "user, group and full name, each NUL-terminated")
        .strid("host")
        .strid("comment");
}

// Four 4-byte members that both layouts begin with. The two keys over them are added by a separate
// helper, because the schemas put different fields in between and keys must come after the last
// field.
record_decl& name_entry_head(record_decl& r) {
    return r.dbid("dir_ver").i32("entry_num").i32("name_hash").dbid("object");
}

// To be applied once the record's fields are complete. Both keys begin with the directory version,
// so a scan stays within one version: name_hash_key gathers the candidates for a name, which still
// have to be compared by their text as hashes can collide, and entry_num_key walks the entries in
// number order. They are fields 9 and 10 of the record in schema 80 but 7 and 8 in schema 54.
record_decl& name_entry_keys(record_decl& r) {
    return r.ckey("name_hash_key", {asc("dir_ver"), asc("name_hash")})
        .ckey("entry_num_key", {asc("dir_ver"), asc("entry_num")});
}

// Members common to both configuration records. The creation time stands last so that schema 80
// can place its extra word right behind it. The lists are strings of fixed-width entries, so their
// byte lengths follow from the entry count: three sub-record dbids take 12 bytes, three dependency
// hashes 24.
record_decl& cr_head(record_decl& r) {
    return r.dbid("dbid", U)
        .dbid("view", key::none, "view holding a reference, 0 none")
        .i32("refcount")
        .u64("data_offset", key::none, "strings-file offset of the data, 0 none")
        .i32("data_size")
        .i32("nsubrecs")
        .i32("nmembers")
        .i32("hash1")
        .i32("hash2")
        .i32("ndeps")
        .strid("dep_hashes", key::none, "8-byte dependency hashes, unshared")
        .strid("subrecs", key::none, "4-byte dbids, unshared")
        .time("ctime", key::none, "creation time; 0 once stranded");
}

// The uuid is held as a string id, so its key compares ids and not the 16 bytes: a search by uuid
// first needs the id of the shared string. Duplicates are allowed, so several registrations may
// carry one uuid. The path key is left to the callers, since schema 80 still has fields to add
// before any compound key.
record_decl& view_head(record_decl& r) {
    return r.dbid("dbid", U)
        .strid("uuid", D, "view uuid, a shared 16-byte string")
        .strid("host")
        .strid("path")
        .i32("refcount");
}

// opwords is the number of 32-bit words in the operation set: 4 words hold 128 kinds (0 to 127), 8
// words hold 256. The width moves everything behind it: the member all lies at 4 + 16 = 20 in
// schema 54 and at 4 + 32 = 36 in schema 80. A kind such as 130 therefore has no bit in a schema
// 54 record.
record_decl& trtype(record_decl& r, int opwords) {
    return r.dbid("dbid", U)
        .u32s("opset", opwords, "operation kinds, one bit each")
        .i32("all")
        .i32("tr_kind")
        .i32("obj_kind")
        .strid("texts", key::none, "list of 8-byte string ids")
        .strid("restrictions", key::none, "8-byte {meta-type, dbid} entries")
        .strid("actions", key::none, "16-byte {kind, 0, string id} entries")
        .ckey("all_key", {asc("all"), asc("dbid")});
}

// Adds the common end of the log entry, including its compound key, so a caller must have declared
// its own fields first. With replica leading the key, the entries of one replica lie together in
// the order of their oplog_id, whatever their order numbers are.
record_decl& oplog_tail(record_decl& r) {
    return r.dbid("replica")
        .u32("oplog_id")
        .dbid("cr", key::none, "configuration record, 0 none")
        .dbid("first_event", key::none, "0 none")
        .u32("payload_len")
        .i32("nevents")
        .strid("events", key::none, "the further event dbids, private")
        .strid("payload", key::none, "payload bytes, private")
        .ckey("replica_id_key", {asc("replica"), asc("oplog_id")});
}

// Fills one table for both schemas: records first, then the sets, which name their owner and
// member records, then the lock areas, which name records too. A record whose layout is the same
// in both schemas is declared once with two numbers; one whose layout differs is declared twice
// under the same name, each time with -1 for the other schema. Renaming a record means changing
// those names as well.
schema_decl declare() {
    schema_decl s;
    // Captures the table by reference, since the records must land in the table that is returned
    // and not in a copy. The reference it gives back is what the field calls chain on, and each
    // declaration is done with it by the end of its own statement.
    auto rec = [&s](int n80, int n54, const char* name, const char* what) -> record_decl& {
        return s.record(n80, n54, name, what);
    };

    // ---- System records ----------------------------------------------------------------
    counter_fields(rec(0, 0, "area1_counter", "counter record of lock area 1 (exactly one)"));
    // Setting area must end the chain, because the assignment no longer yields a record to call
    // methods on. Three records are put in area 2 this way: this counter and the two link counts.
    counter_fields(rec(1, 1, "area2_counter", "counter record of lock area 2 (exactly one)")).area =
        2;
    // The sequence counters are signed, which matters for comparisons: a counter with the bits
    // 0xffffffff is -1 and so lies below 1, not above it. The operation log takes its order
    // numbers from counter 1 of this array.
    rec(2, 2, "control", "control record: the only member of set 0")
        .u32("gen_num", key::none, "database generation number; 2 in a new database")
        .dbid("this_replica", key::none, "this replica's replica object, 0 while not set")
        .u32("replicated", key::none, "1 when the qib is replicated")
        .i32s("seq", 5, "the five sequence counters, compared signed")
        .u32("spare", key::none, "written 0, never read");
    // Has no data fields, so its struct size is given as 0 in the layout tables. It exists to own
    // sets that have no other natural owner: the control record's set and the set of stranded
    // configuration records.
    rec(3, 3, "system", "the engine's system record: owner of the system-owned sets").system = true;
    // The two keys give two orders over the same extents. By size, a search for 300 bytes can go
    // to the first extent that long or longer; by offset, neighbours come next to each other, so
    // that an extent at 100 of length 50 is followed by one at 150 if that is free too. Both keys
    // take duplicates, so the engine does not refuse two extents with the same offset.
    rec(4, 4, "str_free", "free extent of the strings file")
        .u64("size", D, "length of the region in bytes")
        .u64("offset", D, "start of the region");
    // A string of 100 bytes has its first 89 in head and the other 11 in the strings file at
    // tail_offset; one of 89 or fewer needs no tail. Three 4-byte words, padding and two 8-byte
    // members put head at offset 32, so the record ends at 121 and is rounded up to 128. Private
    // strings have no hash entry and cannot be found by content.
    rec(5, 5, "str", "string of the string store; its address is the string id")
        .u32("length", key::none, "byte length of the whole string, never 0")
        .i32("hash", O, "hash of all bytes; keyed only for shared strings")
        .i32("refcount", key::none, "number of holders")
        .u64("tail_offset", key::none, "strings-file offset of bytes 90 on; 0 when none")
        .strid("self", key::none, "the record's own address, written after creation")
        .bytes("head", 89, "the first min(length, 89) bytes");

    // ---- Objects ---------------------------------------------------------------------------
    object_status(
        object_ids(rec(6, -1, "object", "object record, one per object"))
            .u32("rolemap_link", key::none, "effective ACL of the object's role map, 0 none")
            .u32("reserved", key::none, "0")
            .u32("info", key::none, "info word (flags)")
            .dbid("master", key::none, "replica that masters the object"))
        .ckey_optional("rolemap_key", {asc("rolemap_link"), asc("mtype"), asc("dbid")},
                       "objects of an effective ACL; stored while a role map is associated");
    // The twin without the role-map link and its key. Code that uses either must be compiled for
    // schema 80 only, as the members do not exist in this struct.
    object_status(
        object_ids(rec(-1, 6, "object", "object record, one per object (no role-map link)"))
            .u32("reserved", key::none, "0")
            .u32("info", key::none, "info word (flags)")
            .dbid("master", key::none, "replica that masters the object"));
    // Neither key is unique, so the engine accepts a second binding for an index or for an object;
    // keeping one binding per index is up to the code that writes them.
    rec(7, 7, "wk_obj", "well-known object binding")
        .i32("index", D, "well-known index")
        .dbid("dbid", D, "the object");

    // ---- Security (schema 80 only) -------------------------------------------------------
    rec(8, -1, "policy_acl_entry", "policy ACL entry: member of set 1")
        .dbid("principal", D)
        .i32("reserved")
        .u64("mask", key::none, "permission mask, zero-extended from 32 bits");
    rec(9, -1, "policy_acl", "policy ACL, one per (policy, object kind): owner of set 1")
        .dbid("policy", D)
        .i32("obj_kind", key::none, "the meta-type the ACL applies to")
        .ckey("policy_kind_key", {asc("policy"), asc("obj_kind")});
    // The hash can be equal for different identities, so a hit must be confirmed by length and
    // bytes. reserved1 is part of the key: a search value has to hold 0 there, as in {kind, hash,
    // 0}, or it will not match the stored entry.
    rec(10, -1, "principal", "principal, one per (identity kind, identity bytes)")
        .dbid("dbid", U)
        .i32("id_kind")
        .i32("hash", key::none, "hash of the identity bytes")
        .i32("reserved1", key::none, "0")
        .strid("ident", key::none, "identity bytes, 0 when empty")
        .strid("second", key::none, "second string, 0 when created")
        .i32("length", key::none, "length of the identity bytes")
        .i32("reserved2", key::none, "0")
        .i32("refcount")
        .ckey("kind_hash_key", {asc("id_kind"), asc("hash"), asc("reserved1")});
    // Top of a two-level tree: a role map owns role bindings through set 3, and each binding owns
    // its bound identities through set 2. The lower records hold no field that names their owner,
    // so the way from one to the other is through the sets.
    rec(11, -1, "rolemap", "role map: owner of set 3").dbid("dbid", U);
    rec(12, -1, "role_binding", "role binding: member of set 3, owner of set 2")
        .dbid("role", D, "principal of the role");
    rec(13, -1, "bound_identity", "identity bound to a role: member of set 2").dbid("principal", D);
    // Objects link to this record and not to the role map, so the way from an object to its role
    // map is object, effective ACL, then the rolemap field. The pair key finds the ACL for a given
    // policy and role map, which lets objects with the same pair share one.
    rec(14, -1, "eff_acl", "effective ACL of a role map")
        .dbid("dbid", U, "what objects keep in their role-map link")
        .dbid("rolemap", D)
        .dbid("policy", key::none, "the policy it was computed from, 0 none")
        .i32("nentries")
        .ckey("policy_rolemap_key", {asc("policy"), asc("rolemap")});
    // Entries refer to their ACL by dbid instead of through a set. In the key value the three
    // 4-byte components fill bytes 0 to 11 and the 8-byte mask goes to the next multiple of 8,
    // offset 16; bytes 12 to 15 are padding and do not count in a comparison.
    rec(15, -1, "eff_acl_entry", "effective ACL entry")
        .dbid("eff_acl", D)
        .dbid("principal")
        .i32("obj_kind")
        .i32("reserved")
        .u64("mask", key::none, "permission mask, zero-extended from 32 bits")
        .ckey("entry_key", {asc("eff_acl"), asc("obj_kind"), asc("principal"), asc("mask")});

    // ---- Change management, jov kinds (schema 80 only) ---------------------------------------
    rec(16, -1, "jov_activity", "jov activity: member of set 6")
        .dbid("dbid", U)
        .strid("name")
        .u32("cset_count", key::none, "change-set modification counter")
        .strid("cset", key::none, "change set: 12-byte entries, unshared")
        .dbid("state");
    rec(17, -1, "jov_baseline", "jov baseline (and checkpoint): member of set 4 or 5")
        .dbid("dbid", U)
        .strid("cset_list", key::none, "8-byte entries, unshared")
        .strid("text1")
        .strid("text2");
    rec(18, -1, "jov_component", "jov component: owner of set 4")
        .dbid("dbid", U)
        .strid("baselines", key::none, "baseline list: 8-byte entries, unshared");
    // The list has the same name as a component's but wider entries: three baselines make 36 bytes
    // here and 24 in a component. Code that reads one kind of list must not be used on the other.
    rec(19, -1, "jov_timeline", "jov timeline: owner of set 5, member of set 8")
        .dbid("dbid", U)
        .strid("baselines", key::none, "baseline list: 12-byte entries, unshared");
    // A stream can be both owner and member of set 7, which is how streams form a tree. Each
    // internal folder field has its own key, so the stream a folder belongs to can be found from
    // the folder's dbid.
    rec(20, -1, "jov_stream", "jov stream: owner of sets 6, 7, 8, member of 7, 9, 10")
        .dbid("dbid", U)
        .strid("text")
        .i32("reserved", key::none, "0")
        .dbid("timeline_folder", D, "internal folder of kind 3")
        .dbid("activity_folder", D, "internal folder of kind 2")
        .dbid("stream_folder", D, "internal folder of kind 1");
    // A project is a member of set 11 or set 13, both owned by a folder, and the record has no
    // flag that tells an ordinary project from a template; the set it is in does. The same holds
    // for its streams in sets 9 and 10.
    rec(21, -1, "jov_project", "jov project: owner of sets 9, 10, member of 11, 13")
        .dbid("dbid", U)
        .i32("reserved", key::none, "0");
    rec(22, -1, "jov_folder", "jov folder: owner of sets 11, 12, 13, member of 12").dbid("dbid", U);
    rec(23, -1, "project_instance", "project-repository instance record (at most one)")
        .dbid("root_folder", D, "internal folder of kind 4, 0 empty")
        .dbid("component_folder", D, "internal folder of kind 5, 0 empty")
        .uuid("uuid_activity", "process-instance uuid of jov activities")
        .uuid("uuid_timeline")
        .uuid("uuid_stream")
        .uuid("uuid_project")
        .uuid("uuid_folder")
        .uuid("uuid_component")
        .uuid("uuid_legacy_folder")
        .uuid("uuid_spare", "read by no kind");
    // owner_groups packs its identities without a separator, so the count is the string's length
    // divided by 34: 102 bytes are three groups.
    rec(24, -1, "qib_settings", "repository settings, one, for the repository object")
        .dbid("dbid", U)
        .i32("acl_level", key::none, "ACL enforcement level 0 to 3")
        .i32("min_client_fl", key::none, "minimum client feature level")
        .i32("reserved")
        .strid("owner_user", key::none, "owner's user identity (34 bytes)")
        .strid("owner_group", key::none, "owner's group identity (34 bytes)")
        .strid("owner_groups", key::none, "further group identities, 34 bytes each")
        .i32("evil_twin_mode")
        .i32("evil_twin_case");
    // The type is kept as an oid, not a dbid, to match a record that is written before its object
    // is there. Oids with the same fold share a key value, so the full oid decides.
    rec(25, -1, "obj_type", "type recorded for an oid before the object exists")
        .oid("oid")
        .u32("oid_hash", D)
        .oid("type_oid");

    // ---- Version tree -------------------------------------------------------------------------
    rec(26, 8, "lock", "object lock, at most one per object")
        .dbid("object", U)
        .strid("excl_list", key::none, "exclusion list string, 0 for an empty list")
        .u32("flags");
    // count covers the list from its start, the crde word included: a count of 2 means the crde
    // word and the first pool are in use. From the lock record on, records present in both schemas
    // are numbered 18 lower in schema 54, because the 18 records 8 to 25 belong to schema 80
    // alone.
    rec(27, 9, "elem", "element")
        .dbid("dbid", U)
        .i32("crde", key::none, "list entry 0: the crde word")
        .i32s("pools", 3, "list entries 1 to 3: pools by position")
        .i32("count", key::none, "list entries in use, 0 to 4");
    // The search value {parent, type, 0} lands before the first branch of that type under the
    // parent, since dbid is the last component and ascends. As type and parent are key components,
    // a change to either needs the whole record written. The six fields are numbered 0 to 5, so
    // sub_key is 28006 in schema 80 and 10006 in schema 54.
    rec(28, 10, "branch", "branch")
        .dbid("dbid", U)
        .dbid("type", key::none, "branch type")
        .dbid("elem")
        .dbid("parent", key::none, "parent branch; the element for a main branch")
        .dbid("sprout", key::none, "sprout version; 0 for a main branch")
        .i32("next_num", key::none, "number of the next appended version")
        .ckey("sub_key", {asc("parent"), asc("type"), asc("dbid")})
        .ckey("type_key", {asc("type"), asc("elem"), asc("dbid")});
    // Versions not yet appended all have number -1 and so sort before version 0 of their branch;
    // the dbid at the end of the key keeps them apart. Versions on no branch gather under branch
    // 0. A scan for real versions should therefore start at number 0 of a nonzero branch.
    rec(29, 11, "version", "version")
        .dbid("dbid", U)
        .dbid("elem", key::none, "0 while on no branch")
        .dbid("branch", key::none, "0 while on no branch")
        .i32("num", key::none, "number on the branch; -1 until appended")
        .dbid("container", key::none, "container of the data, 0 none")
        .timeval("ctime", "creation time")
        .i32("checked_out", key::none, "1 while the version stands for a checkout")
        .ckey("branch_num_key", {asc("branch"), asc("num"), asc("dbid")});
    // The unique key on version makes the engine refuse a second checkout of the same version. The
    // other keys answer what a view has checked out, on one branch or anywhere in an element.
    rec(30, 12, "checkout", "checkout, at most one per version")
        .dbid("version", U)
        .dbid("elem")
        .dbid("branch")
        .i32("pred_num", key::none, "number of the checked-out version; -1 none")
        .dbid("view")
        .i32("reserved", key::none, "reserved flag, 0 or 1")
        .i32("word", key::none, "caller's word")
        .ckey("branch_view_key", {asc("branch"), asc("view")})
        .ckey("elem_view_key", {asc("elem"), asc("view"), asc("version")});
    // A key over a string id sorts by the id, not by the text: it serves to find an exact path
    // whose id is known, but a scan along it does not list paths alphabetically or by prefix.
    rec(31, 13, "container", "container")
        .dbid("dbid", U)
        .strid("path", D, "pathname string")
        .i32("refcount");
    // With all time components descending, an event at second 100, usec 5 comes before one at 100,
    // usec 3, and both before second 99. An event without an element has no elem_time_key entry
    // and is reached through the other two keys.
    event_tail(event_head(rec(32, -1, "event", "history event")).u32("usec"))
        .ckey("time_key", {desc("sec"), desc("usec"), desc("dbid")}, "newest first")
        .ckey_optional("elem_time_key", {asc("elem"), desc("sec"), desc("usec"), desc("dbid")},
                       "stored when the element is not 0")
        .ckey("object_time_key", {asc("object"), desc("sec"), desc("usec"), desc("dbid")});
    // Without usec, events of the same second are told apart by dbid alone: of dbids 7 and 9 at
    // second 100, 9 is met first. Every key value here is one 4-byte component shorter than in
    // schema 80, so key values cannot be shared between the schemas.
    event_tail(event_head(rec(-1, 14, "event", "history event (whole seconds)")))
        .ckey("time_key", {desc("sec"), desc("dbid")}, "newest first")
        .ckey_optional("elem_time_key", {asc("elem"), desc("sec"), desc("dbid")},
                       "stored when the element is not 0")
        .ckey("object_time_key", {asc("object"), desc("sec"), desc("dbid")});
    // Two names for one object in the same directory version give one record with count 2, not two
    // records. Removing a name lowers the count, and the record goes with the last one, as a count
    // below 1 is not a valid state.
    rec(33, 15, "parent_link", "parent link: (object, directory element, directory version)")
        .dbid("object")
        .dbid("dir_elem")
        .dbid("dir_ver")
        .i32("count", key::none, "name entries naming the object, 1 or more")
        .ckey("parent_key", {asc("object"), asc("dir_elem"), asc("dir_ver")});
    rec(34, 16, "dir_ver", "directory version")
        .dbid("dbid", U)
        .i32("next_entry", key::none, "number of the next name entry; starts at 3");
    // The folded hash has to be unsigned because a listing starts at 0: as a signed value,
    // 0x80000000 and above would sort below 0 and be missed. Seven 4-byte words and padding put
    // tail at 32 and head at 40, so the 81 inline bytes end at 121 and the record takes 128.
    name_entry_keys(name_entry_head(rec(35, -1, "name_entry", "name entry of a directory version"))
                        .u32("folded_hash", key::none,
                             "hash of the lower-case name; unsigned: the twin listing "
                             "starts at hash 0")
                        .dbid("dir_elem")
                        .i32("name_len")
                        .strid("tail", key::none, "name beyond the inline part, 0 none")
                        .bytes("head", 81, "inline part of the name"))
        .ckey_optional("evil_twin_key", {asc("dir_elem"), asc("folded_hash"), asc("object")})
        .ckey("folded_key", {asc("dir_elem"), asc("folded_hash")});
    // Lacks the folded hash and the directory element, which leaves room for a longer inline part:
    // tail is at 24, head at 32, and its 90 bytes end at 122, again within 128. Code that splits a
    // name into head and tail must use the width of its own schema.
    name_entry_keys(name_entry_head(rec(-1, 17, "name_entry", "name entry of a directory version"))
                        .i32("name_len")
                        .strid("tail", key::none, "name beyond the inline part, 0 none")
                        .bytes("head", 90, "inline part of the name"));
    rec(36, 18, "symlink", "symbolic link")
        .dbid("dbid", U)
        .strid("target", key::none, "target text, 0 none");

    // ---- Types and attributes ------------------------------------------------------------------
    rec(37, -1, "type", "type")
        .dbid("dbid", U)
        .i32("occurs")
        .i32("mtype", key::none, "the type's own meta-type")
        .i32("elem_mtype", key::none, "meta-type of the elements an element type makes")
        .strid("mgr_name", key::none, "type manager name, 0 none")
        .ckey("mtype_key", {asc("mtype"), asc("dbid")});
    // The same names as in schema 80 except for mtype and mtype_key, so types cannot be listed by
    // meta-type here through a key, and shared code needs a separate step for it.
    rec(-1, 19, "type", "type (no meta-type field)")
        .dbid("dbid", U)
        .i32("occurs")
        .i32("elem_mtype", key::none, "meta-type of the elements an element type makes")
        .strid("mgr_name", key::none, "type manager name, 0 none");
    rec(38, 20, "supertype", "supertype link, one per (type, position)")
        .dbid("type")
        .dbid("super", key::none, "the supertype")
        .i32("pos", key::none, "position in the supertype list, from 0")
        .ckey("pos_key", {asc("type"), asc("pos")});
    // restriction tells which further records to expect: 2 goes with attr_enum records, one per
    // allowed value in list order, and 3 with the single attr_bounds record. Changing the
    // restriction means adding or removing those records in the same step.
    rec(39, 21, "attr_type", "attribute type")
        .dbid("dbid", U)
        .strid("default_val", key::none, "stored form of the default, 0 none")
        .i32("value_kind", key::none, "1 to 5; 0 until set")
        .i32("restriction", key::none, "1 none, 2 enumeration, 3 range")
        .i32("flags", key::none, "caller's flags word");
    rec(40, 22, "attr_enum", "allowed value of an enumerated attribute type")
        .dbid("attr_type")
        .strid("value", key::none, "stored form of the value")
        .i32("ordinal", key::none, "position in the list, from 0")
        .ckey("ordinal_key", {asc("attr_type"), asc("ordinal")});
    rec(41, 23, "attr_bounds", "range of an attribute type, present while the restriction is 3")
        .dbid("attr_type", U)
        .strid("low", key::none, "stored form of the low bound, 0 unbounded")
        .strid("high", key::none, "stored form of the high bound, 0 unbounded")
        .i32("low_kind", key::none, "1 none, 2 exclusive, 3 inclusive")
        .i32("high_kind");
    rec(42, 24, "type_attr", "attribute type attached to a type")
        .dbid("type")
        .dbid("attr_type")
        .ckey("pair_key", {asc("type"), asc("attr_type")});
    // Which keys are stored depends on the object: versions have ver_value_key and ver_key, other
    // objects value_key. order descends, so version 5 comes before 4, and a checked-out version,
    // kept as its negative dbid, comes after all numbered ones. The value keys hold only a hash,
    // so a hit must be checked against the stored form in head and tail.
    rec(43, 25, "obj_attr", "attribute value of an object, one per (object, attribute type)")
        .dbid("dbid", key::none, "the record's own dbid")
        .dbid("attr_type")
        .dbid("object")
        .dbid("elem", key::none, "element of a version, else 0")
        .dbid("branch", key::none, "branch of a version, else 0")
        .i32("order", key::none, "version number, -dbid while checked out, else dbid")
        .u32("value_hash", key::none, "hash of the stored form")
        .i32("length", key::none, "length of the stored form")
        .strid("tail", key::none, "stored form beyond 81 bytes, 0 none")
        .bytes("head", 81, "the first min(length, 81) bytes of the stored form")
        .ckey("object_key", {asc("object"), asc("attr_type")})
        .ckey_optional(
            "ver_value_key",
            {asc("attr_type"), asc("value_hash"), asc("elem"), asc("branch"), desc("order")},
            "versions only")
        .ckey_optional("value_key", {asc("attr_type"), asc("value_hash"), asc("object")},
                       "other objects only")
        .ckey_optional("ver_key", {asc("attr_type"), asc("elem"), asc("branch"), desc("order")},
                       "versions only");

    // ---- Derived objects and configuration records ---------------------------------------------
    rec(44, 26, "derived", "derived object: owner of the name set")
        .dbid("dbid", key::none, "found through do_key")
        .i32("shared", key::none, "1: storage is a container, 0: a view")
        .dbid("storage", key::none, "container or view holding the data, 0 none")
        .dbid("pool", key::none, "derived-object pool, 0 none")
        .dbid("storage_key", key::none, "the pool when nonzero, else the storage")
        .dbid("cr", key::none, "configuration record, 0 none")
        .ckey("do_key", {asc("dbid"), asc("storage_key")});
    // name is an 8-byte id and is aligned to 8, so bytes 4 to 7 of the key value are padding.
    // Within one name and pair of hashes, the descending components bring shared objects (1)
    // before unshared ones (0), and higher dbids first among those.
    rec(45, 27, "do_name", "name of a derived object in a directory: member of the name set")
        .dbid("dbid")
        .dbid("dir_elem")
        .u32("hash1", key::none, "shopping hash 1")
        .u32("hash2", key::none, "shopping hash 2")
        .strid("dep_hashes", key::none, "the configuration record's list, not owned")
        .strid("name", key::none, "name string, owned")
        .i32("shared")
        .ckey("name_key", {asc("dir_elem", 0), asc("name", 8), asc("hash1", 16), asc("hash2", 20),
                           desc("shared", 24), desc("dbid", 28)});
    rec(46, 28, "link_count", "total link count of a derived object (lock area 2)")
        .oid("oid")
        .i32("oid_hash", D)
        .i32("total")
        .area = 2;
    // The two keys are mirrors: one lists the views of an object, the other the objects of a view.
    // Both consist of hashes alone, so the oid and the view uuid in the record must be compared
    // before a count is used or changed.
    rec(47, 29, "view_link_count", "link count of a derived object in one view (lock area 2)")
        .oid("oid")
        .u32("oid_hash")
        .uuid("view", "the null uuid: view unknown")
        .u32("view_hash")
        .i32("count")
        .ckey("object_view_key", {asc("oid_hash"), asc("view_hash")})
        .ckey("view_object_key", {asc("view_hash"), asc("oid_hash")})
        .area = 2;
    // The extra word stands between the creation time and the format, so format has a different
    // field number in each schema. When a record loses its last reference, the time and this word
    // are both set to 0.
    cr_head(rec(48, -1, "cr", "configuration record: member of the stranded set, owner of set 16"))
        .i32("ctime_word", key::none, "0, cleared with the time")
        .i32("format", key::none, "format of the data, -1 none");
    cr_head(rec(-1, 30, "cr", "configuration record: member of the stranded set, owner of set 3"))
        .i32("format", key::none, "format of the data, -1 none");
    // Holds no dbid of its configuration record; the owner is found through the set. The hash key
    // leads the other way, from a derived object's oid to its member records.
    rec(49, 31, "cr_member", "derived object produced by a configuration record")
        .oid("oid")
        .i32("oid_hash", D);

    // ---- Labels and hyperlinks --------------------------------------------------------------------
    rec(50, 32, "label", "label")
        .u32("label_type")
        .u32("elem")
        .u32("branch")
        .u32("version")
        .i32("order")
        .ckey_unique("type_key", {asc("label_type"), asc("elem"), asc("branch")},
                     "a label type is on at most one version of a branch")
        .ckey("order_key", {asc("elem"), asc("version"), asc("order")});
    rec(51, 33, "hltype", "hyperlink type")
        .dbid("dbid", U)
        .i32("value1")
        .strid("str1")
        .strid("str2")
        .i32("value2")
        .i32("value3");
    // The other end is stored in one of two ways: as a dbid in oobj with nil oids when it is in
    // this qib, or as the two oids with oobj 0 when it is not. Only the first kind has an oobj_key
    // entry. In the key values the single from byte at 4 is followed by padding up to dbid at 8.
    rec(52, 34, "harrow", "arrow in the qib that holds the hyperlink")
        .dbid("dbid", U, "hyperlink object, also the arrow dbid")
        .dbid("hobj", key::none, "the end in this qib")
        .dbid("oobj", key::none, "the other end when in this qib, else 0")
        .oid("oobj_qib", "qib of the other end when elsewhere, else nil")
        .oid("oobj_oid", "oid of the other end when elsewhere, else nil")
        .byte("from", "1 when hobj is the from end")
        .ckey("hobj_key", {asc("hobj", 0), asc("from", 4), asc("dbid", 8)})
        .ckey_optional("oobj_key", {asc("oobj", 0), asc("from", 4), asc("dbid", 8)},
                       "stored when oobj is nonzero");
    rec(53, 35, "oarrow", "arrow of a hyperlink of another qib with an end in this qib")
        .dbid("dbid", O, "arrow dbid; keyed for a generated dbid only")
        .dbid("hltype")
        .oid("hlink")
        .u32("hash_dbid", D, "hash dbid of the hyperlink oid")
        .dbid("oobj", key::none, "the end in this qib")
        .oid("hobj_qib")
        .oid("hobj_oid")
        .byte("from", "1 when the hyperlink's qib is the from end's")
        .ckey("oobj_key", {asc("oobj", 0), asc("from", 4), asc("dbid", 8)});

    // ---- Views, pools, triggers ---------------------------------------------------------------------
    view_head(rec(54, -1, "view", "view registration"))
        .dbid("activity", D, "activity association, 0 none")
        .dbid("stream", key::none, "stream association, 0 none")
        .dbid("activity_assoc", D, "activity association identifier, 0 none")
        .dbid("stream_assoc", D, "stream association identifier, 0 none")
        .ckey("stream_key", {asc("stream"), asc("dbid")})
        .ckey("stream_assoc_key", {asc("stream"), asc("stream_assoc")})
        .ckey("activity_assoc_key", {asc("activity"), asc("activity_assoc")})
        .ckey("path_key", {asc("path"), asc("dbid")});
    view_head(rec(-1, 36, "view", "view registration"))
        .ckey("path_key", {asc("path"), asc("dbid")});
    rec(55, 37, "view_db", "view database object")
        .dbid("dbid", U)
        .dbid("view", key::none, "its view record, 0 until set");
    rec(56, 38, "pool", "storage pool")
        .dbid("dbid", U)
        .i32("pool_kind", key::none, "1 source, 2 derived object, 3 cleartext")
        .i32("max_kb")
        .i32("reclaim_kb")
        .i32("age_hours")
        .strid("alert_cmd");
    trtype(rec(57, -1, "trtype", "trigger type"), 8);
    trtype(rec(-1, 39, "trtype", "trigger type (operation kinds 0 to 127)"), 4);
    // Mirrored keys: the triggers on an object, and the objects a trigger is on. As attach_kind
    // comes second and ascends, the inheritance-list entries (0) are met before those on the
    // object itself (1).
    rec(58, 40, "trtype_attach", "trigger type attached to an object")
        .dbid("object")
        .dbid("trtype")
        .i32("attach_kind", key::none, "1 on the object itself, 0 in its inheritance list")
        .ckey("object_key", {asc("object"), asc("attach_kind"), asc("trtype")})
        .ckey("trtype_key", {asc("trtype"), asc("attach_kind"), asc("object")});

    // ---- Replication ------------------------------------------------------------------------------
    rec(59, 41, "replica_type", "replica type")
        .dbid("dbid", U)
        .dbid("ref_obj")
        .strid("filters", key::none, "8-byte filter entries, shared");
    rec(60, -1, "replica", "replica")
        .dbid("dbid", U)
        .strid("str")
        .time("time")
        .time("time2", key::none, "written with the same time");
    rec(-1, 42, "replica", "replica").dbid("dbid", U).strid("str").time("time");
    rec(61, 43, "epoch_row", "epoch row entry")
        .dbid("replica")
        .dbid("other")
        .u32("epoch")
        .ckey("pair_key", {asc("replica"), asc("other")});
    // The reserved word is a key component, so search values must have 0 there. {replica, time, 0,
    // 0} finds the start of a row, and the scan ends when the replica or the time changes. Schema
    // 54 has neither the word nor the component.
    rec(62, -1, "export_row", "export row entry")
        .dbid("replica")
        .time("time", key::none, "export time, identifies the row")
        .u32("reserved", key::none, "0")
        .dbid("other")
        .u32("num")
        .ckey("row_key", {asc("replica"), asc("time"), asc("reserved"), asc("other")});
    rec(-1, 44, "export_row", "export row entry")
        .dbid("replica")
        .time("time", key::none, "export time, identifies the row")
        .dbid("other")
        .u32("num")
        .ckey("row_key", {asc("replica"), asc("time"), asc("other")});
    oplog_tail(rec(63, -1, "oplog", "operation-log entry")
                   .u32("order", D, "order number, from sequence counter 1")
                   .time("entry_time")
                   .u32("reserved1", key::none, "0")
                   .time("event_time")
                   .u32("reserved2", key::none, "0"));
    oplog_tail(rec(-1, 45, "oplog", "operation-log entry")
                   .u32("order", D, "order number, from sequence counter 1")
                   .time("entry_time")
                   .time("event_time"));

    // ---- Activities (older forms), domains, users, roles ----------------------------------------
    rec(64, 46, "activity_type", "activity type")
        .dbid("dbid", U)
        .dbid("ref_dbid")
        .i32("namegen_seq")
        .i32("namegen_rule")
        .strid("namegen_text")
        .strid("comment");
    // parent_key lists the children of an activity, with the top-level ones under parent 0.
    // dtsm_key holds both the time of the last state change and the state type, so a state change
    // moves the record's entry there, and the user records' copies of the state type have to
    // follow.
    rec(65, 47, "activity", "legacy activity: owner of the user set")
        .dbid("dbid", U)
        .i32("reserved", key::none, "always 0")
        .dbid("parent", key::none, "parent activity, 0 none")
        .dbid("role")
        .dbid("state_type", key::none, "type of the state, 0 none")
        .dbid("state")
        .uuid("proc_uuid", "process-instance uuid")
        .time("dtsm", key::none, "time of the last state change")
        .strid("name")
        .strid("aux_text1")
        .strid("aux_text2")
        .strid("timeline", key::none, "12-byte entries, unshared")
        .u32("cset_count")
        .u32("flags", key::none, "0x10 isolated")
        .dbaddr("schedule", "address of the schedule record")
        .ckey("parent_key", {asc("parent"), asc("dbid")})
        .ckey("dtsm_key", {asc("dtsm"), asc("state_type"), asc("dbid")});
    // The members are not laid out in the order of the numbers in their names: words 2, 3, 5 and 6
    // come first, then 1, 4 and 7. There is no key, so losing the address kept in the activity's
    // schedule field means losing the way to the record.
    rec(66, 48, "schedule", "schedule of a legacy activity, reached through its address")
        .dbid("activity")
        .time("word2")
        .time("word3")
        .time("word5")
        .time("word6")
        .u32("word1")
        .u32("word4")
        .i32("word7", key::none, "priority");
    // The copied state type leads the key so that a user's activities in a given state can be
    // found without reading each activity. The engine refuses a one-field write of a key
    // component, so updating the copy takes a write of the whole record.
    rec(67, 49, "activity_user", "user assigned to a legacy activity: member of the user set")
        .dbid("activity")
        .dbid("user")
        .dbid("state_type", key::none, "copy of the activity's state type")
        .ckey("state_user_key", {asc("state_type"), asc("user"), asc("activity")});
    rec(68, 50, "domain", "domain")
        .dbid("dbid", U)
        .strid("name")
        .i32("refcount", key::none, "user and group records naming the domain");
    rec(69, 51, "user", "user: owner of the login set")
        .dbid("dbid", U)
        .strid("text1")
        .strid("text2")
        .strid("image")
        .i32("image_kind")
        .i32("refcount");
    rec(70, 52, "user_login", "login entry of a user: member of the login set")
        .dbid("domain")
        .strid("login", key::none, "login name")
        .strid("ident", key::none, "identity string")
        .ckey("login_key", {asc("domain"), asc("login")})
        .ckey("ident_key", {asc("domain"), asc("ident")});
    // Both keys hold the same three dbids in a different order, so a search can begin with the
    // user or with the task; neither helps when only the view is known.
    rec(71, 53, "work", "work entry")
        .dbid("dbid", U, "entry identifier")
        .dbid("task", key::none, "an activity")
        .dbid("user")
        .dbid("view", key::none, "view record")
        .ckey("user_key", {asc("user"), asc("view"), asc("task")})
        .ckey("task_key", {asc("task"), asc("user"), asc("view")});
    rec(72, 54, "state", "state").u32("dbid", U).i32("refcount");
    rec(73, 55, "role", "role").dbid("dbid", U).i32("refcount");
    // The inline part is as wide as the layout allows within 128 bytes: head starts at 20, after
    // two dbids, the tail id and the count, and ends at 122. count is a number of members, not of
    // bytes, so it does not tell whether a tail exists.
    rec(74, 56, "role_entry", "role map entry, one per (object, role)")
        .dbid("object")
        .dbid("role")
        .strid("tail", key::none, "member list beyond the inline bytes, 0 none")
        .i32("count", key::none, "member count")
        .bytes("head", 102, "the first 102 bytes of the member list")
        .ckey("object_role_key", {asc("object"), asc("role")});

    // ---- Process definitions --------------------------------------------------------------------
    rec(75, 57, "procdef", "process definition: owner of the library set")
        .uuid("uuid", "definition uuid")
        .u32("uuid_hash", key::none, "uuid hash; unsigned: the definition scan starts at hash 0")
        .dbid("version", O, "version it is stored for; keyed while nonzero")
        .strid("def", key::none, "definition string")
        .i32("first_word")
        .i32("refcount")
        .ckey("hash_key", {asc("uuid_hash"), asc("def")});
    rec(76, 58, "subr_library", "subroutine library of a definition: member of the library set")
        .i32("lib_kind")
        .strid("name");
    // A rule refers to its definition by database address, not by dbid, so the address must stay
    // valid for as long as the rule exists. index_key gives the rules of a definition in index
    // order.
    rec(77, 59, "rule", "rule of a process definition: owner of the accelerator set")
        .dbaddr("procdef", "address of the definition record")
        .uuid("uuid", "definition uuid")
        .strid("rule_str", key::none, "rule string")
        .strid("users", key::none, "principal list of the user filter, 0 empty")
        .strid("states_tail", key::none, "state list beyond the inline bytes")
        .u32("index", key::none, "rule index, 0 to n-1")
        .i32("user_filter")
        .i32("state_filter")
        .i32("nstates")
        .bytes("states_head", 34, "the first 34 bytes of the state list")
        .ckey("index_key", {asc("procdef"), asc("index")});
    // state is filled only if the rule lists exactly one, so 0 does not mean that any state
    // matches: the rule's own list has to be read then. The key starts with a hash of the uuid, so
    // different definitions can share a range of it.
    rec(78, 60, "op_accel", "operation accelerator of a rule: member of the accelerator set")
        .i32("uuid_hash")
        .i32("index", key::none, "rule index")
        .dbid("state", key::none, "the only listed state, else 0")
        .i32("cond_word")
        .i32("op")
        .i32("value", key::none, "meta-type or class bits")
        .i32("is_mtype")
        .ckey("op_key", {asc("uuid_hash"), asc("op"), asc("index"), asc("value"), asc("is_mtype"),
                         asc("state")});
    // Actions are not in a set; the key replaces it, sorting them by definition, then rule, then
    // action index. {definition, 2, 0} is the first action of rule 2, and the scan must stop once
    // rule_index changes.
    rec(79, 61, "action", "action of a rule")
        .dbaddr("procdef", "address of the definition record")
        .strid("action_str", key::none, "action string")
        .strid("users", key::none, "principal list of the user filter")
        .i32("rule_index")
        .u32("index", key::none, "action index within its rule")
        .i32("action_type")
        .i32("user_filter")
        .ckey("index_key", {asc("procdef"), asc("rule_index"), asc("index")});
    // The name is a shared string, so equal names have equal ids and name_key can find a variable
    // by id alone. A value of 100 bytes has 86 in head and 14 in tail.
    rec(80, 62, "pvar", "process variable of an object")
        .dbid("object")
        .strid("name", key::none, "shared NUL-terminated name")
        .strid("tail", key::none, "value beyond the inline part, 0 none")
        .i32("pvar_kind", key::none, "1 plain value, 2 object reference")
        .i32("mtype")
        .i32("length", key::none, "value length without a NUL")
        .bytes("head", 86, "the first 86 bytes of the value")
        .ckey("name_key", {asc("object"), asc("name")});
    rec(81, 63, "checkpoint", "checkpoint (schema 80 only scans it)")
        .dbid("dbid", U)
        .dbid("info_dbid")
        .strid("text_a")
        .strid("text_b")
        .strid("cset_list", key::none, "8-byte entries, unshared")
        .i32("config_kind");
    rec(82, -1, "task", "task")
        .dbid("dbid", U)
        .strid("name", D)
        .i32("task_kind")
        .i32("refcount", key::none, "links to the task");
    // One link record serves both directions, from object to tasks and from task to objects.
    // elem_key exists only for version-like objects; it gathers the links of all versions of an
    // element. A new or removed link must also change the task's refcount.
    rec(83, -1, "task_link", "link of an object to a task")
        .dbid("task")
        .dbid("object")
        .dbid("elem", key::none, "element of a version-like object, else 0")
        .ckey("object_key", {asc("object"), asc("task")})
        .ckey("task_key", {asc("task"), asc("object")})
        .ckey_optional("elem_key", {asc("elem"), asc("object"), asc("task")},
                       "stored when the element is nonzero");

    // ---- Sets ---------------------------------------------------------------------------------------
    s.set(0, 0, "ctrl", "system", "control", "the control record");
    // Sets 1 to 13 connect records that only schema 80 has, hence the -1.
    s.set(1, -1, "policy_acl_entries", "policy_acl", "policy_acl_entry", "entries of a policy ACL");
    s.set(2, -1, "bound_identities", "role_binding", "bound_identity", "identities of a role");
    s.set(3, -1, "role_bindings", "rolemap", "role_binding", "bindings of a role map");
    s.set(4, -1, "component_baselines", "jov_component", "jov_baseline", "a component's baselines");
    s.set(5, -1, "timeline_baselines", "jov_timeline", "jov_baseline", "a timeline's baselines");
    s.set(6, -1, "stream_activities", "jov_stream", "jov_activity", "a stream's activities");
    s.set(7, -1, "stream_children", "jov_stream", "jov_stream", "a stream's child streams");
    s.set(8, -1, "stream_timelines", "jov_stream", "jov_timeline", "a stream's timelines");
    // The order of members carries meaning here: the first one is the integration stream, so a new
    // stream must not be inserted in front of it.
    s.set(9, -1, "project_streams", "jov_project", "jov_stream",
          "a project's streams, the integration stream first");
    s.set(10, -1, "project_stream_templates", "jov_project", "jov_stream",
          "a project's stream templates");
    s.set(11, -1, "folder_projects", "jov_folder", "jov_project", "a folder's projects");
    s.set(12, -1, "folder_children", "jov_folder", "jov_folder", "a folder's child folders");
    s.set(13, -1, "folder_project_templates", "jov_folder", "jov_project",
          "a folder's project templates");
    // From here on the sets exist in both schemas, with numbers 13 apart: the engine number of
    // this one is 20014 in schema 80 and 20001 in schema 54.
    s.set(14, 1, "do_names", "derived", "do_name", "names of a derived object");
    s.set(15, 2, "stranded_crs", "system", "cr", "configuration records with no reference");
    s.set(16, 3, "cr_members", "cr", "cr_member", "derived objects of a configuration record");
    s.set(17, 4, "activity_users", "activity", "activity_user", "users of a legacy activity");
    s.set(18, 5, "user_logins", "user", "user_login", "login entries of a user");
    s.set(19, 6, "procdef_libraries", "procdef", "subr_library", "libraries of a definition");
    s.set(20, 7, "rule_accels", "rule", "op_accel", "operation accelerators of a rule");

    // ---- Lock areas: one record type per engine file pair --------------------------------------------
    s.area1_80 = {"derived", "obj_attr", "jov_stream", "symlink"};
    // One name is enough although three records are in area 2, since a name stands for a file pair
    // and not for a record. A record placed in a file pair that is not yet represented would need
    // a name in these lists, or a lock request would leave its files out.
    s.area2_80 = {"link_count"};
    s.area1_54 = {"symlink", "obj_attr"};
    s.area2_54 = {"link_count"};
    return s;
}

}  // namespace

// The table is built on the first call and kept in a function-local static, whose initialization
// C++ makes thread-safe. Later calls return the same object, read-only, so callers may keep the
// reference and must not expect a fresh copy.
const schema_decl& qib_db_schema() {
    static const schema_decl s = declare();
    return s;
}

}  // namespace qib_schema
