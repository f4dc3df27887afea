// The record writers of the dump, one per record kind.  Each comment gives
// the record's fields in order after "[ kind".
#include "dump/recs/dump_recs.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "hlinks/arrow/arrow.h"
#include "objects/attr/attr.h"
#include "base/core/err.h"
#include "base/core/misc.h"
#include "base/core/schema.h"
#include "access/domain/domain.h"
#include "objects/obj/obj.h"
#include "objects/pool/pool.h"
#include "base/sys/objlock.h"
#include "activities/view/view.h"

namespace {

// The bytes of a string or opaque value held in a bytes handle.
template <class S>
class handle_bytes final : public db_dump_value_bytes {
public:
    handle_bytes(db_handle* h, std::uint32_t handle) {
        if (handle != 0) db__attr_get_bytes_value<S>(h, handle, &bytes_, &length_);
    }
    std::int32_t size() override { return length_; }
    int next_bytes(std::int32_t offset, int count, char* buf) override {
        int n = std::max(0, std::min(count, static_cast<int>(length_ - offset)));
        if (n > 0)
            std::memcpy(buf, static_cast<const char*>(bytes_) + offset,
                        static_cast<std::size_t>(n));
        return n;
    }

private:
    const void* bytes_ = nullptr;
    int length_ = 0;
};

// A writer of a pass-2 or pass-3 kind: that pass is current while it runs.
struct in_pass2 : dump_pass_scope {
    explicit in_pass2(db_dump_state* d) : dump_pass_scope(d, d->pass2) {}
};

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

// n x (replica, operation-log id) of an epoch or export row.
void write_row(db_dump_state* d, const qib_epoch_row_entry_t* row, int n) {
    write_int(d, n);
    for (int i = 0; i < n; ++i) {
        write_oid_for_dbid(d, row[i].replica);
        write_uint(d, row[i].oplog_id);
    }
}

// One change-set or timeline entry: time; entry kind; oid.  Kinds 1 and 2
// name a hyperlink arrow and are written as the arrow's hyperlink oid.
void write_cset_entry(db_dump_state* d, std::int32_t time, std::int32_t kind, tbs_dbid_t dbid) {
    write_time_t(d, time);
    write_int(d, kind);
    if (kind == 1 || kind == 2) {
        tbs_oid_t oid{};
        if (dbid != 0) {
            db_arrow_info_t a{};
            db::by_schema(d->schema_version,
                          [&](auto s) { db__hlink_get_arrow<decltype(s)>(d->h, dbid, &a); });
            oid = a.hlink_oid;
        }
        write_oid(d, &oid);
    } else if (kind == 3) {
        write_oid_for_dbid(d, dbid);
    } else {
        DB_INTERNAL_ERROR();
    }
}

// Kinds 41 and 78: trigger type; first flag; kind; object kind; 4 or 8
// operation words; counts of texts, restrictions and actions; the texts;
// the restrictions (metatype as dumped, object); the actions (kind, text).
void write_trtype_rec(db_dump_state* d, bool legacy, const tbs_oid_t& tt,
                      const qib_trtype_info_t& info) {
    in_pass2 p2(d);
    start_dump_rec(d, legacy ? DK_TRTYPE_LEGACY : DK_TRTYPE);
    write_oid(d, &tt);
    write_int(d, info.flag1);
    write_int(d, info.kind);
    write_int(d, info.obj_kind);
    for (int i = 0; i < (legacy ? 4 : 8); ++i) write_uint(d, info.ops.w[i]);
    write_int(d, info.n_names);
    write_int(d, info.n_restrictions);
    write_int(d, info.n_actions);
    for (int i = 0; i < info.n_names; ++i) write_string(d, info.names[i]);
    for (int i = 0; i < info.n_restrictions; ++i) {
        write_int(d, db_mtype_to_dump_mtype(d, info.restrictions[i].mtype));
        write_oid_for_dbid(d, info.restrictions[i].dbid);
    }
    for (int i = 0; i < info.n_actions; ++i) {
        write_int(d, info.actions[i].kind);
        write_string(d, info.actions[i].text);
    }
    end_dump_rec(d);
}

// An identity of a policy ACL or a role binding: kind; identity text (the
// raw security identifier text of a user, group, owner-user or owner-group,
// the name of everyone or a role); domain.  Other kinds cannot be dumped.
void write_acl_identity(db_dump_state* d, const tbs_sid_acl_id_t& id) {
    write_int(d, id.kind);
    switch (id.kind) {
    case TBS_ACL_ID_KIND_USER:
    case TBS_ACL_ID_KIND_GROUP:
    case TBS_ACL_ID_KIND_OWNER_USER:
    case TBS_ACL_ID_KIND_OWNER_GROUP: {
        char sid[CREDUTL_SID_STR_SIZE];
        write_string(d, credutl_sid_to_str_raw(&id.sid, sid));
        break;
    }
    case TBS_ACL_ID_KIND_EVERYONE:
    case TBS_ACL_ID_KIND_ROLE: write_string(d, id.name); break;
    default: DB_INTERNAL_ERROR();
    }
    write_string(d, id.domain);
}

// A user filter of a process definition: kind; n x oid.
void write_user_filter(db_dump_state* d, const qib_procdef_user_filter_t& f) {
    write_int(d, f.type);
    write_uint(d, f.n);
    for (std::uint32_t i = 0; i < f.n; ++i) write_oid(d, &f.oids[i]);
}

// An operation pair: operation; 0 and a metatype class or 1 and a metatype.
void write_op_pair(db_dump_state* d, const qib_procdef_op_pair_t& p) {
    if (p.mtype.is_mtype != 0 && p.mtype.is_mtype != 1) DB_INTERNAL_ERROR();
    write_int(d, p.op);
    write_int(d, p.mtype.is_mtype);
    if (p.mtype.is_mtype == 1) {
        write_int(d, p.mtype.u.mtype);
    } else {
        write_uint(d, p.mtype.u.mclass);
    }
}

// An expression cell: its kind, then the fields of that kind.
void write_expr_cell(db_dump_state* d, const qib_procdef_item_expr_cell_t& c) {
    write_int(d, c.type);
    switch (c.type) {
    case QIB_PROCDEF_CELL_ITEM:
        write_int(d, c.u.item.type);
        write_int(d, c.u.item.mtype);
        write_string(d, c.u.item.name);
        break;
    case QIB_PROCDEF_CELL_BOOL_OP: write_int(d, c.u.bool_op); break;
    case QIB_PROCDEF_CELL_STRING: write_string(d, c.u.text); break;
    case QIB_PROCDEF_CELL_MTYPE: write_int(d, c.u.mtype); break;
    case QIB_PROCDEF_CELL_STRINGS:
        write_string(d, c.u.strings.text1);
        write_string(d, c.u.strings.text2);
        break;
    case QIB_PROCDEF_CELL_ORIG_ACT:
        write_int(d, c.u.orig_act.op);
        write_uint(d, c.u.orig_act.flags);
        break;
    default: DB_INTERNAL_ERROR();
    }
}

// An action: name; text; action kind; execution kind; command; user filter.
void write_procdef_action(db_dump_state* d, const qib_procdef_action_t& a) {
    write_string(d, a.name);
    write_string(d, a.text);
    write_int(d, a.type);
    write_int(d, a.exec);
    write_string(d, a.command);
    write_user_filter(d, a.users);
}

// A rule: name; second text (the third is not dumped); action count; the
// word of its conditions; counts of operation pairs and cells; the pairs;
// the cells; the state filter; the access restriction; the actions.
void write_procdef_rule(db_dump_state* d, const qib_procdef_rule_desc_t& r) {
    const qib_procdef_op_filter_t& ops = r.wac.ops;
    write_string(d, r.name);
    write_string(d, r.text1);
    write_uint(d, r.n_actions);
    write_uint(d, r.wac.value);
    write_uint(d, ops.n_ops);
    write_uint(d, ops.n_cells);
    for (std::uint32_t i = 0; i < ops.n_ops; ++i) write_op_pair(d, ops.ops[i]);
    for (std::uint32_t i = 0; i < ops.n_cells; ++i) write_expr_cell(d, ops.cells[i]);
    write_int(d, r.wac.states.type);
    write_uint(d, r.wac.states.n);
    for (std::uint32_t i = 0; i < r.wac.states.n; ++i) write_oid(d, &r.wac.states.oids[i]);
    write_string(d, r.access.name);
    write_user_filter(d, r.access.users);
    for (std::uint32_t i = 0; i < r.n_actions; ++i) write_procdef_action(d, r.actions[i]);
}

}  // namespace

// Kind 1: format; schema version.
void write_first(db_dump_state* d) {
    start_dump_rec(d, DK_HEADER);
    write_int(d, d->format);
    write_int(d, d->schema_version);
    end_dump_rec(d);
}

// Kind 15: generation; n; n x (counter, value).
void write_seq(db_dump_state* d, std::uint32_t gen, int n, const std::int32_t (*pairs)[2]) {
    start_dump_rec(d, DK_SEQ);
    write_uint(d, gen);
    write_int(d, n);
    for (int i = 0; i < n; ++i) {
        write_int(d, pairs[i][0]);
        write_int(d, pairs[i][1]);
    }
    end_dump_rec(d);
}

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

// Kind 63: object; name; two numbers; value.
void write_process_var(db_dump_state* d, const tbs_oid_t& obj, const char* name, std::int32_t kind,
                       std::int32_t word, const char* value) {
    start_dump_rec(d, DK_PROCESS_VAR);
    write_oid(d, &obj);
    write_string(d, name);
    write_int(d, kind);
    write_int(d, word);
    write_string(d, value);
    end_dump_rec(d);
}

// Kind 79 (pass 2): object; task type; task name.
void write_task(db_dump_state* d, const tbs_oid_t& obj, std::int32_t kind, const char* name) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_TASK);
    write_oid(d, &obj);
    write_int(d, kind);
    write_string(d, name);
    end_dump_rec(d);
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

// Kind 38 (pass 2): element; n; n x pool.
void write_elem(db_dump_state* d, const tbs_oid_t& elem, int count, const std::int32_t* pools) {
    if (count == 0) return;
    in_pass2 p2(d);
    start_dump_rec(d, DK_ELEM_POOLS);
    write_oid(d, &elem);
    write_int(d, count);
    for (int i = 0; i < count; ++i) write_oid_for_dbid(d, static_cast<tbs_dbid_t>(pools[i]));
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

// Kind 17 (pass 2): label type; version.
void write_label_link(db_dump_state* d, tbs_dbid_t label, const tbs_oid_t& ver) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_LABEL_LINK);
    write_oid_for_dbid(d, label);
    write_oid(d, &ver);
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

void write_db_attr_value(db_dump_state* d, std::int32_t kind, db_attr_value_t* v) {
    if (v == nullptr) {
        write_attr_value(d, nullptr);
        return;
    }
    db::by_schema(d->schema_version, [&](auto s) {
        using S = decltype(s);
        handle_bytes<S> bytes(d->h, v->bytes);
        db_dump_attr_value out;
        out.kind = kind;
        out.integer = v->integer;
        out.real = v->real;
        out.time[0] = v->time[0];
        out.time[1] = v->time[1];
        out.bytes = &bytes;
        write_attr_value(d, &out);
        db__attr_free_bytes_value<S>(d->h, &v->bytes);
    });
}

// Kind 30: attribute type; value kind; default (0 for none); flags.
void write_attr_type(db_dump_state* d, const tbs_oid_t& at, std::int32_t kind, db_attr_value_t* def,
                     std::int32_t flags) {
    start_dump_rec(d, DK_ATTR_TYPE);
    write_oid(d, &at);
    write_int(d, kind);
    write_db_attr_value(d, kind, def);
    write_int(d, flags);
    end_dump_rec(d);
}

// Kind 31: attribute type; value kind; n; n x value.
void write_attr_type_enum(db_dump_state* d, const tbs_oid_t& at, std::int32_t kind,
                          std::vector<db_attr_value_t>& values) {
    start_dump_rec(d, DK_ATTR_TYPE_ENUM);
    write_oid(d, &at);
    write_int(d, kind);
    write_int(d, static_cast<std::int32_t>(values.size()));
    for (db_attr_value_t& v : values) write_db_attr_value(d, kind, &v);
    end_dump_rec(d);
}

// Kind 32: attribute type; value kind; low kind; low (0 when open); high
// kind; high (0 when open).
void write_attr_type_bounds(db_dump_state* d, const tbs_oid_t& at, std::int32_t kind,
                            std::int32_t low_kind, db_attr_value_t* low, std::int32_t high_kind,
                            db_attr_value_t* high) {
    start_dump_rec(d, DK_ATTR_TYPE_BOUNDS);
    write_oid(d, &at);
    write_int(d, kind);
    write_int(d, low_kind);
    write_db_attr_value(d, kind, low);
    write_int(d, high_kind);
    write_db_attr_value(d, kind, high);
    end_dump_rec(d);
}

// Kind 33 (pass 2): object; attribute type; value kind; value.
void write_obj_attr(db_dump_state* d, tbs_dbid_t obj, const tbs_oid_t& at, std::int32_t kind,
                    db_attr_value_t* value) {
    if (d->mkreplica != 0) {
        qib_mtype_t m = 0;
        db::by_schema(d->schema_version,
                      [&](auto s) { m = db__obj_get_obj_mtype<decltype(s)>(d->h, obj); });
        if (m == 9) {
            if (value != nullptr) {
                db::by_schema(d->schema_version, [&](auto s) {
                    db__attr_free_bytes_value<decltype(s)>(d->h, &value->bytes);
                });
            }
            return;
        }
    }
    in_pass2 p2(d);
    start_dump_rec(d, DK_OBJ_ATTR);
    write_oid_for_dbid(d, obj);
    write_oid(d, &at);
    write_int(d, kind);
    write_db_attr_value(d, kind, value);
    end_dump_rec(d);
}

// Kind 14: well-known index; object.
void write_wk_obj(db_dump_state* d, int index, const tbs_oid_t& obj) {
    start_dump_rec(d, DK_WK_OBJ);
    write_int(d, index);
    write_oid(d, &obj);
    end_dump_rec(d);
}

// Kind 18 (pass 2): derived object; location kind; location flag;
// location (a container's path name, or a view's uuid, host and path);
// pool; n; n x (directory, name).
void write_do(db_dump_state* d, const tbs_oid_t& dobj, int shared, tbs_dbid_t storage,
              const char* pname, tbs_dbid_t pool, int count, const tbs_dbid_t* dirs,
              char* const* names) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_DO);
    write_oid(d, &dobj);
    write_int(d, shared != 0 ? 1 : 0);
    write_int(d, storage != 0 ? 1 : 0);
    if (storage != 0) {
        if (shared != 0) {
            write_string(d, pname);
        } else {
            write_view_strings(d, storage);
        }
    }
    write_oid_for_dbid(d, pool);
    write_int(d, count);
    for (int i = 0; i < count; ++i) {
        write_oid_for_dbid(d, dirs[i]);
        std::string name = names[i] != nullptr ? names[i] : "";
        canon_pname(name.data());
        write_string(d, name.c_str());
    }
    end_dump_rec(d);
}

// Kind 19: dbid; counts of oids and references; the two hashes; count of
// pairs; view strings or 0; data kind, length, bytes and checksum; oids;
// referenced records' oids; pairs.
void write_cr(db_dump_state* d, tbs_dbid_t cr, tbs_dbid_t view, const tbs_cr_compressed_t* data,
              int noids, const tbs_oid_t* oids, const std::vector<tbs_oid_t>& sub_oids,
              std::uint32_t hash1, std::uint32_t hash2, int ndeps, const tbs_cr_dep_hash_t* deps) {
    start_dump_rec(d, DK_CR);
    write_uint(d, cr);
    write_int(d, noids);
    write_int(d, static_cast<std::int32_t>(sub_oids.size()));
    write_uint(d, hash1);
    write_uint(d, hash2);
    write_int(d, ndeps);
    // A record of a view carries the view's strings and no data.
    if (view != 0) {
        write_view_strings(d, view);
    } else {
        write_string(d, nullptr);
        std::uint32_t len = data != nullptr ? data->size : 0;
        const char* bytes = data != nullptr ? data->bytes : "";
        write_int(d, data != nullptr ? data->format_version : 0);
        write_size(d, len);
        write_binary_string(d, bytes, len);
        write_uint(d, db__misc_hash(bytes, static_cast<int>(len)));
    }
    for (int i = 0; i < noids; ++i) write_oid(d, &oids[i]);
    for (const tbs_oid_t& o : sub_oids) write_oid(d, &o);
    for (int i = 0; i < ndeps; ++i) {
        write_uint(d, deps[i].hash1);
        write_uint(d, deps[i].hash2);
    }
    end_dump_rec(d);
}

// Kind 44 (pass 2): derived object.
void write_do_link_count_zero(db_dump_state* d, const tbs_oid_t& dobj) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_DO_LINK_COUNT_ZERO);
    write_oid(d, &dobj);
    end_dump_rec(d);
}

// Kind 35: hyperlink type; int; text; int; comment; int.
void write_hlink_type(db_dump_state* d, tbs_dbid_t ht, std::int32_t v1, const char* t1,
                      std::int32_t v2, const char* t2, std::int32_t v3) {
    start_dump_rec(d, DK_HLINK_TYPE);
    write_oid_for_dbid(d, ht);
    write_int(d, v1);
    write_string(d, t1);
    write_int(d, v2);
    write_string(d, t2);
    write_int(d, v3);
    end_dump_rec(d);
}

// Kind 36 (pass 2): first value; repository oids of hyperlink, from end and
// to end as texts; hyperlink, from and to oids.
void write_hlink_arrow(db_dump_state* d, const db_arrow_info_t& a) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_HLINK_ARROW);
    write_oid_for_dbid(d, a.hltype_dbid);
    write_string(d, uuid_to_string(&a.hlink_qib_oid));
    write_string(d, uuid_to_string(&a.from_qib_oid));
    write_string(d, uuid_to_string(&a.to_qib_oid));
    write_oid(d, &a.hlink_oid);
    write_oid(d, &a.from_oid);
    write_oid(d, &a.to_oid);
    end_dump_rec(d);
}

// Kind 40: pool; kind; maximum, reclaim size; age; alert command.
void write_pool(db_dump_state* d, tbs_dbid_t pool, const db_pool_info_t& info) {
    start_dump_rec(d, DK_POOL);
    write_oid_for_dbid(d, pool);
    write_int(d, info.kind);
    write_int(d, info.max_kb);
    write_int(d, info.reclaim_kb);
    write_int(d, info.age_hours);
    write_string(d, info.alert_cmd);
    end_dump_rec(d);
}

void write_trtype_legacy(db_dump_state* d, const tbs_oid_t& tt, const qib_trtype_info_t& info) {
    write_trtype_rec(d, true, tt, info);
}

void write_trtype(db_dump_state* d, const tbs_oid_t& tt, const qib_trtype_info_t& info) {
    write_trtype_rec(d, false, tt, info);
}

// Kind 47 (pass 2): replica type; first value; n x (1, oid).
void write_rptype(db_dump_state* d, tbs_dbid_t rt, const qib_rptype_info_t& info) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_RPTYPE);
    write_oid_for_dbid(d, rt);
    write_oid_for_dbid(d, info.dbid);
    write_int(d, info.n);
    for (int i = 0; i < info.n; ++i) {
        if (info.entries[i].kind != 1) DB_INTERNAL_ERROR();
        write_int(d, 1);
        write_oid_for_dbid(d, info.entries[i].dbid);
    }
    end_dump_rec(d);
}

// Kind 53 (pass 2): activity type; name-generation rule, text and
// sequence; referenced object; comment.
void write_actype(db_dump_state* d, const tbs_oid_t& at, const qib_actype_info_t& info) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_ACTYPE);
    write_oid(d, &at);
    write_int(d, static_cast<std::int32_t>(info.rule));
    write_string(d, info.text);
    write_int(d, static_cast<std::int32_t>(info.seq));
    write_oid_for_dbid(d, info.dbid);
    write_string(d, info.text2);
    end_dump_rec(d);
}

// Kind 42 (pass 2): object; trigger type; list selector.
void write_obj_trtype_link(db_dump_state* d, tbs_dbid_t obj, const tbs_oid_t& tt,
                           std::int32_t selector) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_OBJ_TRTYPE_LINK);
    write_oid_for_dbid(d, obj);
    write_oid(d, &tt);
    write_int(d, selector);
    end_dump_rec(d);
}

// Kind 43: locked object; flags; n; n x name.
void write_lock(db_dump_state* d, tbs_dbid_t obj, std::uint32_t flags, const db_lock_info_t& info) {
    start_dump_rec(d, DK_LOCK);
    write_oid_for_dbid(d, obj);
    write_uint(d, flags);
    write_int(d, info.count);
    for (int k = 0; k < info.count; ++k) write_string(d, info.names[k]);
    end_dump_rec(d);
}

// Kind 48 (pass 2): replica; name; time; epoch row.
void write_replica(db_dump_state* d, const tbs_oid_t& rep, const qib_replica_info_t& info,
                   const qib_epoch_row_entry_t* row, int n) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_REPLICA);
    write_oid(d, &rep);
    write_string(d, info.name);
    write_time_t(d, info.time);
    write_row(d, row, n);
    end_dump_rec(d);
}

// Kind 60 (pass 2): replica; export time; row.
void write_export_row(db_dump_state* d, const tbs_oid_t& rep, std::int32_t time,
                      const qib_epoch_row_entry_t* row, int n) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_EXPORT_ROW);
    write_oid(d, &rep);
    write_time_t(d, time);
    write_row(d, row, n);
    end_dump_rec(d);
}

// Kind 49 (pass 2): replica; id; operation time; log time; data length and
// bytes; configuration record; n; n x event dbid.
void write_oplog_entry(db_dump_state* d, const db_oplog_entry_t& e, const tbs_oid_t& cr,
                       const std::vector<tbs_dbid_t>& events) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_OPLOG_ENTRY);
    write_oid_for_dbid(d, e.replica);
    write_uint(d, e.oplog_id);
    write_time_t(d, e.event_time);
    write_time_t(d, e.entry_time);
    write_size(d, e.payload_len);
    write_binary_string(d, e.payload, e.payload_len);
    write_oid(d, &cr);
    write_int(d, static_cast<std::int32_t>(events.size()));
    for (tbs_dbid_t ev : events) write_uint(d, ev);
    end_dump_rec(d);
}

// Kind 54 (pass 2): activity; name; null oid; uuid; the seven schedule
// words; n users; role; state; two texts; parent; state-change time;
// change-set count; flags; m timeline entries.
void write_activity(db_dump_state* d, const tbs_oid_t& act, const qib_activity_info_t& info,
                    std::int32_t dtsm, std::uint32_t cset_count, int n_timeline,
                    const qib_timeline_t* timeline) {
    const tbs_oid_t none{};
    in_pass2 p2(d);
    start_dump_rec(d, DK_ACTIVITY);
    write_oid(d, &act);
    write_string(d, info.name);
    write_oid(d, &none);
    write_uuid(d, &info.uuid);
    write_uint(d, info.sched.value1);
    write_time_t(d, info.sched.time1);
    write_time_t(d, info.sched.time2);
    write_uint(d, info.sched.value2);
    write_time_t(d, info.sched.time3);
    write_time_t(d, info.sched.time4);
    write_int(d, static_cast<std::int32_t>(info.sched.priority));
    write_int(d, info.n);
    for (int i = 0; i < info.n; ++i) write_oid_for_dbid(d, info.dbids[i]);
    write_oid_for_dbid(d, info.dbid3);
    write_oid_for_dbid(d, info.dbid4);
    write_string(d, info.text1);
    write_string(d, info.text2);
    write_oid_for_dbid(d, info.dbid1);
    write_time_t(d, dtsm);
    write_uint(d, cset_count);
    write_uint(d, static_cast<std::uint32_t>(info.flags));
    write_int(d, n_timeline);
    for (int i = 0; i < n_timeline; ++i)
        write_cset_entry(d, timeline[i].time, timeline[i].kind, timeline[i].dbid);
    end_dump_rec(d);
}

// Kind 55 (pass 2): user; two texts; image kind, length and bytes; n x
// local user data (domain, two texts).
void write_user(db_dump_state* d, tbs_dbid_t user, const qib_user_info_t& info,
                std::int32_t image_kind, const char* image, std::uint32_t image_len) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_USER);
    write_oid_for_dbid(d, user);
    write_string(d, info.name);
    write_string(d, info.text);
    write_int(d, image_kind);
    write_size(d, image_len);
    write_binary_string(d, image != nullptr ? image : "", image_len);
    write_int(d, info.n);
    for (int i = 0; i < info.n; ++i) {
        write_oid_for_dbid(d, info.local[i].dbid);
        write_string(d, info.local[i].text1);
        write_string(d, info.local[i].text2);
    }
    end_dump_rec(d);
}

// Kind 56: the two objects; the view's strings.
void write_work_table_entry(db_dump_state* d, tbs_dbid_t first, tbs_dbid_t second,
                            tbs_dbid_t view) {
    start_dump_rec(d, DK_WORK_ENTRY);
    write_oid_for_dbid(d, first);
    write_oid_for_dbid(d, second);
    write_view_strings(d, view);
    end_dump_rec(d);
}

// Kind 77: the view's strings; stream; activity.
void write_jov_view_assoc(db_dump_state* d, tbs_dbid_t view, const tbs_oid_t& stream,
                          const tbs_oid_t& activity) {
    start_dump_rec(d, DK_JOV_VIEW_ASSOC);
    write_view_strings(d, view);
    write_oid(d, &stream);
    write_oid(d, &activity);
    end_dump_rec(d);
}

// Kind 58 (pass 2): the two keys; n; n x member.
void write_role_map_entry(db_dump_state* d, tbs_dbid_t first, tbs_dbid_t second,
                          const tbs_dbid_t* members, int m) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_ROLE_MAP_ENTRY);
    write_oid_for_dbid(d, first);
    write_oid_for_dbid(d, second);
    write_int(d, m);
    for (int j = 0; j < m; ++j) write_oid_for_dbid(d, members[j]);
    end_dump_rec(d);
}

// Kind 59: domain; name.
void write_domain(db_dump_state* d, tbs_dbid_t dom, const db_domain_info_t& info) {
    start_dump_rec(d, DK_DOMAIN);
    write_oid_for_dbid(d, dom);
    write_string(d, info.name);
    end_dump_rec(d);
}

// Kind 61 (pass 2): checkpoint; first word; first text; configuration kind;
// second text; n x (object, null when 0 or gone; word).
void write_checkpoint(db_dump_state* d, const tbs_oid_t& cp, const qib_checkpoint_info_t& info,
                      int n, const tbs_oid_t* objects, const qib_checkpoint_cset_list_t* list) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_CHECKPOINT);
    write_oid(d, &cp);
    write_oid_for_dbid(d, info.dbid);
    write_string(d, info.text1);
    write_int(d, info.kind);
    write_string(d, info.text2);
    write_int(d, n);
    for (int i = 0; i < n; ++i) {
        write_oid(d, &objects[i]);
        write_uint(d, list[i].value);
    }
    end_dump_rec(d);
}

// Kind 64: view database; host; storage path.
void write_view_db(db_dump_state* d, tbs_dbid_t vdb, const char* host, const char* path) {
    start_dump_rec(d, DK_VIEW_DB);
    write_oid_for_dbid(d, vdb);
    write_string(d, host);
    write_string(d, path);
    end_dump_rec(d);
}

// Kind 65: policy; n x (object kind; m x (identity; permission mask)).
void write_policy(db_dump_state* d, const tbs_oid_t& policy, const db_policy_info_t& info) {
    start_dump_rec(d, DK_POLICY);
    write_oid(d, &policy);
    write_uint(d, info.count);
    for (std::uint32_t i = 0; i < info.count; ++i) {
        tbs_acl_pvt_t* acl = nullptr;
        if (tbs_sid_acl_get_acl(info.entries[i].acl, &acl) != 0) DB_INTERNAL_ERROR();
        struct release_acl {
            tbs_acl_pvt_t** acl;
            ~release_acl() { tbs_sid_acl_free_acl(acl); }
        } rel_acl{&acl};
        std::uint32_t m = acl->cooked != nullptr ? acl->cooked->count : 0;
        write_int(d, info.entries[i].mtype);
        write_uint(d, m);
        for (std::uint32_t k = 0; k < m; ++k) {
            const tbs_acl_cooked_ent_t& e = acl->cooked->entries[k];
            write_acl_identity(d, e.id);
            write_uint(d, e.mask);
        }
    }
    end_dump_rec(d);
}

// Kind 66 (pass 2): role map; policy; n x (role kind; role name; role
// domain; m x identity).
void write_rolemap(db_dump_state* d, const tbs_oid_t& rolemap, tbs_dbid_t policy,
                   const tbs_rolemap_acl_bindings_t* bindings) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_ROLEMAP);
    write_oid(d, &rolemap);
    write_oid_for_dbid(d, policy);
    std::uint32_t n = bindings != nullptr ? bindings->count : 0;
    write_uint(d, n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const tbs_acl_role_binding_t& b = bindings->bindings[i];
        write_int(d, b.role.kind);
        write_string(d, b.role.name);
        write_string(d, b.role.domain);
        write_uint(d, b.count);
        for (std::uint32_t k = 0; k < b.count; ++k) write_acl_identity(d, b.ids[k]);
    }
    end_dump_rec(d);
}

// Kind 67 (pass 2): folder; parent folder.
void write_jov_folder(db_dump_state* d, const tbs_oid_t& folder,
                      const qib_jov_folder_info_t& info) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_JOV_FOLDER);
    write_oid(d, &folder);
    write_oid_for_dbid(d, info.dbid);
    end_dump_rec(d);
}

// Kind 70 (pass 2): component; n x (time; baseline).
void write_jov_component(db_dump_state* d, const tbs_oid_t& comp, int n,
                         const qib_baseline_t* list) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_JOV_COMPONENT);
    write_oid(d, &comp);
    write_int(d, n);
    for (int i = 0; i < n; ++i) {
        write_time_t(d, list[i].time);
        write_oid_for_dbid(d, list[i].dbid);
    }
    end_dump_rec(d);
}

// Kind 71 (pass 2): activity; name; second and fourth words; third word;
// n change-set entries.
void write_jov_activity(db_dump_state* d, const tbs_oid_t& act, const qib_jov_activity_info_t& info,
                        int n, const qib_cset_ent_t* cs) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_JOV_ACTIVITY);
    write_oid(d, &act);
    write_string(d, info.name);
    write_oid_for_dbid(d, info.dbid1);
    write_oid_for_dbid(d, info.dbid2);
    write_uint(d, info.value);
    write_int(d, n);
    for (int i = 0; i < n; ++i) write_cset_entry(d, cs[i].time, cs[i].kind, cs[i].dbid);
    end_dump_rec(d);
}

// Kind 72 (pass 2): baseline; owner; owner kind; two texts; n x (object;
// word).
void write_jov_baseline(db_dump_state* d, const tbs_oid_t& bl, const qib_jov_baseline_info_t& info,
                        int n, const qib_jov_baseline_cset_list_t* cs) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_JOV_BASELINE);
    write_oid(d, &bl);
    write_oid_for_dbid(d, info.dbid);
    write_int(d, info.mtype);
    write_string(d, info.text1);
    write_string(d, info.text2);
    write_int(d, n);
    for (int i = 0; i < n; ++i) {
        write_oid_for_dbid(d, cs[i].dbid);
        write_uint(d, cs[i].value);
    }
    end_dump_rec(d);
}

// Kind 73 (pass 2): timeline; owner; n timeline entries.
void write_jov_timeline(db_dump_state* d, const tbs_oid_t& tl, const qib_jov_timeline_info_t& info,
                        int n, const qib_timeline_t* entries) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_JOV_TIMELINE);
    write_oid(d, &tl);
    write_oid_for_dbid(d, info.dbid);
    write_int(d, n);
    for (int i = 0; i < n; ++i)
        write_cset_entry(d, entries[i].time, entries[i].kind, entries[i].dbid);
    end_dump_rec(d);
}

// Kind 74 (pass 2): stream; parent; parent kind; name; template flag; the
// three internal folders.
void write_jov_stream(db_dump_state* d, const tbs_oid_t& stream, const qib_jov_stream_info_t& info,
                      const tbs_dbid_t (&folders)[3]) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_JOV_STREAM);
    write_oid(d, &stream);
    write_oid_for_dbid(d, info.dbid);
    write_int(d, info.mtype);
    write_string(d, info.name);
    write_int(d, info.flag);
    for (tbs_dbid_t f : folders) write_oid_for_dbid(d, f);
    end_dump_rec(d);
}

// Kind 75 (pass 2): project; parent; first flag.
void write_jov_project(db_dump_state* d, const tbs_oid_t& proj,
                       const qib_jov_project_info_t& info) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_JOV_PROJECT);
    write_oid(d, &proj);
    write_oid_for_dbid(d, info.dbid);
    write_int(d, info.flag1);
    end_dump_rec(d);
}

// Kind 68: ACL enforcement; minimum client feature level; owner user and
// group; n; n x group; evil-twin enforcement and flag.
void write_qib_info(db_dump_state* d, std::int32_t acl, std::int32_t min_fl,
                    const credutl_sid_credentials_t& owner, const qib_evil_twin_info_t& twin) {
    char sid[CREDUTL_SID_STR_SIZE];
    start_dump_rec(d, DK_QIB_INFO);
    write_int(d, acl);
    write_int(d, min_fl);
    write_string(d, credutl_sid_to_str_raw(&owner.user_sid, sid));
    write_string(d, credutl_sid_to_str_raw(&owner.group_sid, sid));
    write_int(d, owner.count);
    for (int i = 0; i < owner.count; ++i) {
        write_string(d, credutl_sid_to_str_raw(&owner.groups[i], sid));
    }
    write_int(d, twin.enforcement);
    write_int(d, twin.flag);
    end_dump_rec(d);
}

// Kind 76 (pass 2): the two slots; the eight uuids.
void write_jov_pqib_info(db_dump_state* d, const db_qib_jov_pqib_info_t& pq) {
    in_pass2 p2(d);
    start_dump_rec(d, DK_JOV_PQIB_INFO);
    write_oid_for_dbid(d, pq.legacy[0]);
    write_oid_for_dbid(d, pq.legacy[1]);
    for (const tbs_uuid_t& u : pq.uuids) write_uuid(d, &u);
    end_dump_rec(d);
}

// Kind 62: uuid; object (null when none or gone); reference count; the
// record's version word, name, text, counts and own uuid; then its
// variables (name; type; metatype; two texts; value), states (object;
// name; two words; m x oid), libraries (kind; text) and rules.
void write_procdef(db_dump_state* d, const tbs_uuid_t* uuid, const tbs_oid_t& object,
                   std::int32_t ref_count, const qib_procdef_rec_t* def) {
    start_dump_rec(d, DK_PROCDEF);
    write_uuid(d, uuid);
    write_oid(d, &object);
    write_int(d, ref_count);
    write_uint(d, def->value1);
    write_string(d, def->name);
    write_string(d, def->text);
    write_uint(d, def->n_pvars);
    write_uint(d, def->n_states);
    write_uint(d, def->value2);
    write_uint(d, def->n_libraries);
    write_uint(d, def->n_rules);
    write_uuid(d, &def->uuid);
    for (std::uint32_t i = 0; i < def->n_pvars; ++i) {
        const qib_procdef_pvar_decl_t& v = def->pvars[i];
        write_string(d, v.name);
        write_int(d, v.type);
        write_int(d, v.mtype);
        write_string(d, v.text1);
        write_string(d, v.text2);
        write_uint(d, v.value);
    }
    for (std::uint32_t i = 0; i < def->n_states; ++i) {
        const qib_procdef_state_decl_t& st = def->states[i];
        write_oid(d, &st.oid);
        write_string(d, st.name);
        write_uint(d, st.value1);
        write_uint(d, st.value2);
        write_uint(d, st.n);
        for (std::uint32_t k = 0; k < st.n; ++k) write_oid(d, &st.oids[k]);
    }
    for (std::uint32_t i = 0; i < def->n_libraries; ++i) {
        write_int(d, def->libraries[i].kind);
        write_string(d, def->libraries[i].name);
    }
    for (std::uint32_t i = 0; i < def->n_rules; ++i) write_procdef_rule(d, def->rules[i]);
    end_dump_rec(d);
}

void write_view_strings(db_dump_state* d, tbs_dbid_t view) {
    tbs_uuid_t uuid{};
    char host[256] = "";
    char path[1024] = "";
    db::by_schema(d->schema_version, [&](auto s) {
        DUMP_CHECK(db__view_get_view<decltype(s)>(d->h, view, &uuid, sizeof host, host, sizeof path,
                                                  path));
    });
    canon_pname(path);
    write_string(d, uuid_to_string(&uuid));
    write_string(d, host);
    write_string(d, path);
}
