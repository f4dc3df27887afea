// The record writers of the dump for objects, events, the version tree, namespace entries, symbolic
// links and types: the kinds that load/loaders/load_objs.cpp reads back. Each comment gives the
// record's fields in order after "[ kind".
#include "dump/recs/dump_recs.h"

#include "dump/recs/recs_common.h"

using namespace db_dump_recs;

namespace {

// Kinds 3 and 80: dumped dbid; object; second object; event kind; user;
// group; full name; host; time (seconds for kind 3, a timeval for 80);
// comment; object named; operation.
void write_event_rec(db_dump_state* d, bool legacy, tbs_dbid_t dumped, tbs_dbid_t obj,
                     tbs_dbid_t elem, const qib_event_info_t& info, const tbs_oid_t& named) {
    start_dump_rec(d, legacy ? DK_EVENT_LEGACY : DK_EVENT);
    write_uint(d, dumped);
    write_oid_for_dbid(d, obj);
    write_oid_for_dbid(d, elem);
    write_int(d, info.kind);
    write_string(d, info.user);
    write_string(d, info.group);
    write_string(d, info.fullname);
    write_string(d, info.host);
    if (legacy) {
        write_time_t(d, info.time.tv_sec);
    } else {
        write_timeval(d, info.time);
    }
    write_string(d, info.comment);
    write_oid(d, &named);
    write_int(d, info.op);
    end_dump_rec(d);
}

}  // namespace

void write_event_legacy(db_dump_state* d, tbs_dbid_t dumped, tbs_dbid_t obj, tbs_dbid_t elem,
                        const qib_event_info_t& info, const tbs_oid_t& named) {
    write_event_rec(d, true, dumped, obj, elem, info, named);
}

void write_event(db_dump_state* d, tbs_dbid_t dumped, tbs_dbid_t obj, tbs_dbid_t elem,
                 const qib_event_info_t& info, const tbs_oid_t& named) {
    write_event_rec(d, false, dumped, obj, elem, info, named);
}

// Kind 4: dbid; oid; metatype as dumped; name; flags.  Then in pass 2 kind
// 26 (object; type) when it has a type and kind 50 (object; master, the
// null oid for none); in pass 3 kind 69 (object; rolemap) when it has one.
void write_obj(db_dump_state* d, const dump_obj_rec& o) {
    start_dump_rec(d, DK_OBJ);
    write_uint(d, o.dbid);
    write_oid(d, &o.oid);
    write_int(d, o.mtype);
    write_string(d, o.name);
    write_uint(d, o.flags);
    end_dump_rec(d);
    {
        in_pass2 p2(d);
        if (o.type != 0) {
            start_dump_rec(d, DK_OBJ_TYPE);
            write_oid(d, &o.oid);
            write_oid_for_dbid(d, o.type);
            end_dump_rec(d);
        }
        start_dump_rec(d, DK_OBJ_MASTER);
        write_oid(d, &o.oid);
        write_oid(d, &o.master);
        end_dump_rec(d);
    }
    if (o.rolemap != 0 && d->format >= DB_DUMP_FORMAT_FL8) {
        dump_pass_scope p3(d, d->pass3);
        start_dump_rec(d, DK_OBJ_ROLEMAP);
        write_oid(d, &o.oid);
        write_oid_for_dbid(d, o.rolemap);
        end_dump_rec(d);
    }
}

// Kind 5: object; words 1 to 3; formats 35 and up: word 4, owner and group
// identifier texts, 64-bit size; format 34: user id, group id, 32-bit size
// and four zero longs; the word after the size; formats 35 and up the first
// timeval; the other three timevals.
void write_fstat(db_dump_state* d, const tbs_oid_t& obj, const tbs_fstat_db_t& fs) {
    start_dump_rec(d, DK_FSTAT);
    write_oid(d, &obj);
    write_uint(d, fs.kind);
    write_uint(d, fs.mode);
    write_uint(d, fs.nlink);
    if (d->format >= DB_DUMP_FORMAT_54) {
        char sid[CREDUTL_SID_STR_SIZE];
        write_uint(d, fs.word4);
        write_string(d, credutl_sid_to_str_raw(&fs.owner, sid));
        write_string(d, credutl_sid_to_str_raw(&fs.group, sid));
        write_off_t(d, fs.size);
    } else {
        // Nobody is -2, which the loader turns back into nobody.
        write_long(d, credutl_sid_to_uid(&fs.owner));
        write_long(d, credutl_sid_to_gid(&fs.group));
        write_long(d, static_cast<std::int32_t>(fs.size));
        for (int i = 0; i < 4; ++i) write_long(d, 0);
    }
    write_long(d, static_cast<std::int32_t>(fs.node));
    if (d->format >= DB_DUMP_FORMAT_54) write_timeval(d, fs.times[0]);
    for (int i = 1; i < 4; ++i) write_timeval(d, fs.times[i]);
    end_dump_rec(d);
}

// Kind 6: branch; main flag; element or sprout version; latest version;
// next version number.  Kind 46 (pass 2): branch; next version number.
void write_bra(db_dump_state* d, const tbs_oid_t& branch, int main_branch, tbs_dbid_t from,
               tbs_dbid_t latest, std::int32_t next_num) {
    start_dump_rec(d, DK_BRANCH);
    write_oid(d, &branch);
    write_int(d, main_branch);
    write_oid_for_dbid(d, from);
    write_oid_for_dbid(d, latest);
    write_int(d, next_num);
    end_dump_rec(d);
    in_pass2 p2(d);
    start_dump_rec(d, DK_BRANCH_NEXT_VER);
    write_oid(d, &branch);
    write_int(d, next_num);
    end_dump_rec(d);
}

// Kind 7: version; branch; number; container path; checked-out flag;
// creation time (0 0 while checked out).
void write_ver(db_dump_state* d, const tbs_oid_t& ver, tbs_dbid_t branch, std::int32_t number,
               const char* pname, int checked_out, const tbs_timeval_t& ctime) {
    start_dump_rec(d, DK_VERSION);
    write_oid(d, &ver);
    write_oid_for_dbid(d, branch);
    write_int(d, number);
    write_string(d, pname);
    write_int(d, checked_out != 0 ? 1 : 0);
    write_timeval(d, ctime);
    end_dump_rec(d);
}

// Kind 8: checkout (named by its version); version; branch; number made
// from; view host and path; view uuid; reserved; last word.
void write_ckout(db_dump_state* d, tbs_dbid_t ckout, const tbs_oid_t& ver, tbs_dbid_t branch,
                 std::int32_t pred_num, const char* host, const char* path,
                 const tbs_uuid_t& view_uuid, int reserved, std::uint32_t word) {
    start_dump_rec(d, DK_CKOUT);
    write_uint(d, ckout);
    write_oid(d, &ver);
    write_oid_for_dbid(d, branch);
    write_int(d, pred_num);
    write_string(d, host);
    write_string(d, path);
    write_uuid(d, &view_uuid);
    write_int(d, reserved != 0 ? 1 : 0);
    write_uint(d, word);
    end_dump_rec(d);
}

// Kind 9 (pass 2): directory version; name; object catalogued.
void write_nsdir_entry(db_dump_state* d, const tbs_oid_t& dir, const char* name, tbs_dbid_t obj) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_NSDIR_ENTRY);
    write_oid(d, &dir);
    write_string(d, name);
    write_oid_for_dbid(d, obj);
    end_dump_rec(d);
}

// Kind 10: link; link text.
void write_slink(db_dump_state* d, tbs_dbid_t slink, const char* text) {
    start_dump_rec(d, DK_SLINK);
    write_oid_for_dbid(d, slink);
    write_string(d, text);
    end_dump_rec(d);
}

// Kind 11: type; metatype as dumped; the two values of its info; name.
void write_type(db_dump_state* d, const tbs_oid_t& type, qib_mtype_t mtype, std::int32_t v1,
                std::int32_t v2, const char* name) {
    start_dump_rec(d, DK_TYPE);
    write_oid(d, &type);
    write_int(d, mtype);
    write_int(d, v1);
    write_int(d, v2);
    write_string(d, name);
    end_dump_rec(d);
}

// Kinds 28 and 29 (pass 2): type; n; n x oid.
void write_type_related_oids(db_dump_state* d, int kind, const tbs_oid_t& type,
                             const std::vector<tbs_dbid_t>& list) {
    in_pass2 p2(d);
    start_dump_rec(d, kind);
    write_oid(d, &type);
    write_int(d, static_cast<std::int32_t>(list.size()));
    for (tbs_dbid_t t : list) write_oid_for_dbid(d, t);
    end_dump_rec(d);
}
