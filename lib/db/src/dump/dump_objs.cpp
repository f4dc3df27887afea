// The dumpers of objects by metatype: the object records every object has
// and the records particular to its metatype, read through the record
// modules of the handle's schema.
#include "dump/dump_objs.h"

#include <cstring>
#include <vector>

#include "attr/attr.h"
#include "activity/activity.h"
#include "activity/actype.h"
#include "arrow/arrow.h"
#include "attrtype/attrtype.h"
#include "baseline/baseline.h"
#include "component/component.h"
#include "folder/folder.h"
#include "jovact/jovact.h"
#include "project/project.h"
#include "stream/stream.h"
#include "timeline/timeline.h"
#include "checkpoint/checkpoint.h"
#include "core/cursor.h"
#include "core/engine_call.h"
#include "core/err.h"
#include "core/handle.h"
#include "core/misc.h"
#include "core/schema.h"
#include "cr/cr.h"
#include "view/view.h"
#include "branch/branch.h"
#include "checkout/checkout.h"
#include "container/container.h"
#include "derived/derived.h"
#include "domain/domain.h"
#include "elem/elem.h"
#include "hltype/hltype.h"
#include "pool/pool.h"
#include "replica/replica.h"
#include "reprows/reprows.h"
#include "trigger/trigger.h"
#include "user/user.h"
#include "label/label.h"
#include "ns/ns.h"
#include "version/version.h"
#include "obj/obj.h"
#include "objlist/objlist.h"
#include "pvar/pvar.h"
#include "qib/qib.h"
#include "strings/str.h"
#include "sys/seq.h"
#include "sys/sysrec.h"
#include "task/task.h"
#include "type/type.h"
#include "wkobj/wkobj.h"

namespace {

// Flag bits an object loses in a dump for a new replica.
inline constexpr std::uint32_t MKREPLICA_CLEARED = 0x00200000u | 0x00400000u;

// Every dbid a batched listing gives for one object.
template <class F>
std::vector<tbs_dbid_t> get_dbids(F&& next) {
    std::vector<tbs_dbid_t> all;
    db_cursor* cursor = nullptr;
    do {
        tbs_dbid_t batch[32];
        int n = 0;
        next(&cursor, 32, batch, &n);
        all.insert(all.end(), batch, batch + n);
    } while (cursor != nullptr);
    return all;
}

template <class S>
std::string text_of(db_handle* h, db_strid_t strid) {
    if (strid == 0) return {};
    char* buf = nullptr;
    int len = 0;
    db__str_get_str<S>(h, strid, &buf, &len);
    std::string s(buf, static_cast<std::size_t>(len));
    db__str_free_str_80(&buf);
    return s;
}

}  // namespace

template <class S>
bool dump_obj_oid(db_dump_state* d, tbs_dbid_t dbid, tbs_oid_t* oid) {
    *oid = tbs_oid_t{};
    if (dbid == 0) return false;
    db::eng e(d->h);
    if (!e.keyfind(S::object::dbid, &dbid)) return false;
    db__obj_dbid_to_oid<S>(d->h, dbid, oid);
    return true;
}

template <class S>
void dump_obj(db_dump_state* d, tbs_dbid_t obj) {
    db_handle* h = d->h;
    char name[256];
    int name_len = 0;
    db__obj_get_obj_name<S>(h, obj, name, sizeof name, &name_len);
    tbs_oid_t oid{};
    qib_mtype_t mtype = 0;
    tbs_dbid_t type = 0;
    std::uint32_t info = 0;
    db__obj_get_obj<S>(h, obj, &oid, &mtype, nullptr, &type, &info);
    tbs_dbid_t master = db__obj_get_obj_master<S>(h, obj);
    tbs_dbid_t rolemap = 0;
    if constexpr (S::schema == 80) {
        if (d->format >= DB_DUMP_FORMAT_FL8) rolemap = db__obj_get_rolemap_80(h, obj);
    }
    // A master that no longer exists: the repository's own replica.
    tbs_oid_t master_oid{};
    if (master != 0 && !dump_obj_oid<S>(d, master, &master_oid)) {
        dump_obj_oid<S>(d, d->own_replica, &master_oid);
    }
    if (d->mkreplica != 0) info &= ~MKREPLICA_CLEARED;

    // Kind 4: dbid; oid; metatype as dumped; name; flags.
    start_dump_rec(d, DK_OBJ);
    write_uint(d, obj);
    write_oid(d, &oid);
    write_int(d, db_mtype_to_dump_mtype(d, mtype));
    write_string(d, name);
    write_uint(d, info);
    end_dump_rec(d);
    {
        dump_pass_scope p2(d, d->pass2);
        if (type != 0) {
            // Kind 26: object; type.
            start_dump_rec(d, DK_OBJ_TYPE);
            write_oid(d, &oid);
            write_oid_for_dbid(d, type);
            end_dump_rec(d);
        }
        // Kind 50: object; master (null oid for none).
        start_dump_rec(d, DK_OBJ_MASTER);
        write_oid(d, &oid);
        write_oid(d, &master_oid);
        end_dump_rec(d);
    }
    if (rolemap != 0) {
        // Kind 69: object; rolemap.
        dump_pass_scope p3(d, d->pass3);
        start_dump_rec(d, DK_OBJ_ROLEMAP);
        write_oid(d, &oid);
        write_oid_for_dbid(d, rolemap);
        end_dump_rec(d);
    }
    // Kind 63 per process variable: object; name; two numbers; value.
    db_cursor* cursor = nullptr;
    for (;;) {
        char* vname = nullptr;
        char* value = nullptr;
        std::int32_t kind = 0, word = 0;
        db__process_next_vars<S>(h, obj, &cursor, &vname, &kind, &word, &value);
        if (vname == nullptr) break;
        start_dump_rec(d, DK_PROCESS_VAR);
        write_oid(d, &oid);
        write_string(d, vname);
        write_int(d, kind);
        write_int(d, word);
        write_string(d, value);
        end_dump_rec(d);
        db__process_free_next_vars<S>(&vname, &value);
        if (cursor == nullptr) break;
    }
    if (cursor != nullptr) db__cursor_close(h, &cursor);
    // Kind 79 per task (pass 2): object; task type; task name.
    if constexpr (S::schema == 80) {
        if (d->format < DB_DUMP_FORMAT_FL7) return;
        std::vector<tbs_dbid_t> tasks =
            get_dbids([&](db_cursor** c, int n, tbs_dbid_t* out, int* got) {
                db__task_find_tasks_by_obj<S>(h, obj, 0, c, n, out, got);
            });
        dump_pass_scope p2(d, d->pass2);
        for (tbs_dbid_t t : tasks) {
            db_task_info_t ti{};
            db__task_get_task<S>(h, t, &ti);
            start_dump_rec(d, DK_TASK);
            write_oid(d, &oid);
            write_int(d, ti.kind);
            write_string(d, ti.name);
            end_dump_rec(d);
            db__task_free_task<S>(&ti);
        }
    }
}

template <class S>
void dump_fstat(db_dump_state* d, tbs_dbid_t obj) {
    tbs_fstat_db_t fs{};
    if (db__obj_get_fstat_db<S>(d->h, obj, &fs) == 0) return;
    tbs_oid_t oid{};
    db__obj_dbid_to_oid<S>(d->h, obj, &oid);
    // Kind 5: object; words 1 to 3; then by format the owner and size part;
    // the word after the size; the timevals.
    start_dump_rec(d, DK_FSTAT);
    write_oid(d, &oid);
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
        write_long(d, credutl_sid_to_unix_uid(&fs.owner));
        write_long(d, credutl_sid_to_unix_gid(&fs.group));
        write_long(d, static_cast<std::int32_t>(fs.size));
        for (int i = 0; i < 4; ++i) write_long(d, 0);
    }
    write_long(d, static_cast<std::int32_t>(fs.node));
    if (d->format >= DB_DUMP_FORMAT_54) write_timeval(d, fs.times[0]);
    for (int i = 1; i < 4; ++i) write_timeval(d, fs.times[i]);
    end_dump_rec(d);
}

template <class S>
void dump_seq(db_dump_state* d) {
    std::uint32_t gen = db__misc_get_db_gen_num<S>(d->h);
    const int carried[] = {DB_SEQ_OPLOG_ID, DB_SEQ_SPARE};
    // Kind 15: generation; n; n x (counter, value).
    start_dump_rec(d, DK_SEQ);
    write_uint(d, gen);
    write_int(d, 2);
    for (int c : carried) {
        write_int(d, c);
        write_int(d, db__seq_get_seq_state<S>(d->h, c));
    }
    end_dump_rec(d);
}

namespace {

// Kind 38: element; n (at least 1); pools, the first slot being the
// element's own value.
template <class S>
void dump_elem(db_dump_state* d, tbs_dbid_t elem) {
    std::int32_t list[4] = {0, 0, 0, 0};
    int count = 0;
    db__elem_get_info<S>(d->h, elem, 4, list, &count);
    if (count > 4 || list[0] != 0) DB_INTERNAL_ERROR();
    db__elem_get_crde<S>(d->h, elem, &list[0]);
    if (count < 1) count = 1;
    tbs_oid_t oid{};
    db__obj_dbid_to_oid<S>(d->h, elem, &oid);
    dump_pass_scope p2(d, d->pass2);
    start_dump_rec(d, DK_ELEM_POOLS);
    write_oid(d, &oid);
    write_int(d, count);
    for (int i = 0; i < count; ++i) write_oid_for_dbid(d, static_cast<tbs_dbid_t>(list[i]));
    end_dump_rec(d);
}

// Kinds 11, 28 and 29 of a type.
template <class S>
void dump_type(db_dump_state* d, tbs_dbid_t type, qib_mtype_t mtype) {
    db_handle* h = d->h;
    std::int32_t occurs = 0, elem_mtype = 0;
    db_strid_t mgr = 0;
    db__type_get_info<S>(h, type, &occurs, &elem_mtype, &mgr);
    tbs_oid_t oid{};
    db__obj_dbid_to_oid<S>(h, type, &oid);
    std::string mgr_name = text_of<S>(h, mgr);
    if (mgr_name.size() > 1023) mgr_name.resize(1023);
    start_dump_rec(d, DK_TYPE);
    write_oid(d, &oid);
    write_int(d, db_mtype_to_dump_mtype(d, mtype));
    write_int(d, occurs);
    write_int(d, elem_mtype);
    write_string(d, mgr == 0 ? nullptr : mgr_name.c_str());
    end_dump_rec(d);
    auto related = [&](int kind, const std::vector<tbs_dbid_t>& list) {
        if (list.empty()) return;
        dump_pass_scope p2(d, d->pass2);
        start_dump_rec(d, kind);
        write_oid(d, &oid);
        write_int(d, static_cast<std::int32_t>(list.size()));
        for (tbs_dbid_t t : list) write_oid_for_dbid(d, t);
        end_dump_rec(d);
    };
    related(DK_TYPE_SUPERTYPES, get_dbids([&](db_cursor** c, int n, tbs_dbid_t* out, int* got) {
                db__type_next_supertypes<S>(h, type, c, n, out, got);
            }));
    related(DK_TYPE_ATTR_TYPES, get_dbids([&](db_cursor** c, int n, tbs_dbid_t* out, int* got) {
                db__type_next_atypes<S>(h, type, c, n, out, got);
            }));
}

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

// Writes one value of the attribute type's value kind (null: no value) and
// frees its bytes.
template <class S>
void write_value(db_dump_state* d, std::int32_t kind, db_attr_value_t* v) {
    if (v == nullptr) {
        write_attr_value(d, nullptr);
        return;
    }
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
}

// Kinds 30, 31 or 32, then 33 for every object that carries the attribute.
template <class S>
void dump_attr_type(db_dump_state* d, tbs_dbid_t at) {
    db_handle* h = d->h;
    std::int32_t kind = 0, restriction = 0, flags = 0;
    int has_default = 0;
    db__attr_get_info<S>(h, at, &kind, &restriction, &has_default, &flags);
    tbs_oid_t oid{};
    db__obj_dbid_to_oid<S>(h, at, &oid);
    db_attr_value_t def{};
    if (has_default != 0) db__attr_get_default<S>(h, at, &def);
    // Kind 30: attribute type; value kind; default; flags.
    start_dump_rec(d, DK_ATTR_TYPE);
    write_oid(d, &oid);
    write_int(d, kind);
    write_value<S>(d, kind, has_default != 0 ? &def : nullptr);
    write_int(d, flags);
    end_dump_rec(d);
    if (restriction == DB_ATTR_RESTRICT_ENUM) {
        std::vector<db_attr_value_t> values;
        db_cursor* c = nullptr;
        do {
            db_attr_value_t batch[32];
            int n = 0;
            db__attr_next_enums<S>(h, at, &c, 32, batch, &n);
            values.insert(values.end(), batch, batch + n);
        } while (c != nullptr);
        // Kind 31: attribute type; value kind; n; values.
        start_dump_rec(d, DK_ATTR_TYPE_ENUM);
        write_oid(d, &oid);
        write_int(d, kind);
        write_int(d, static_cast<std::int32_t>(values.size()));
        for (db_attr_value_t& v : values) write_value<S>(d, kind, &v);
        end_dump_rec(d);
    } else if (restriction == DB_ATTR_RESTRICT_RANGE) {
        std::int32_t low_kind = 0, high_kind = 0;
        db_attr_value_t low{}, high{};
        db__attr_get_bounds<S>(h, at, &low_kind, &low, &high_kind, &high);
        // Kind 32: attribute type; value kind; low kind; low; high kind; high.
        start_dump_rec(d, DK_ATTR_TYPE_BOUNDS);
        write_oid(d, &oid);
        write_int(d, kind);
        write_int(d, low_kind);
        write_value<S>(d, kind, low_kind != DB_ATTR_BOUND_NONE ? &low : nullptr);
        write_int(d, high_kind);
        write_value<S>(d, kind, high_kind != DB_ATTR_BOUND_NONE ? &high : nullptr);
        end_dump_rec(d);
    } else if (restriction != DB_ATTR_RESTRICT_NONE && restriction != 0) {
        DB_INTERNAL_ERROR();
    }
    std::vector<tbs_dbid_t> objs = get_dbids([&](db_cursor** c, int n, tbs_dbid_t* out, int* got) {
        db__attr_next_objs<S>(h, at, 0, 0, c, n, out, got);
    });
    dump_pass_scope p2(d, d->pass2);
    for (tbs_dbid_t obj : objs) {
        if (d->mkreplica != 0 && db__obj_get_obj_mtype<S>(h, obj) == 9) continue;
        db_attr_value_t v{};
        if (db__attr_get_obj_attr<S>(h, obj, at, &v) == 0) continue;
        // Kind 33: object; attribute type; value kind; value.
        start_dump_rec(d, DK_OBJ_ATTR);
        write_oid_for_dbid(d, obj);
        write_oid(d, &oid);
        write_int(d, kind);
        write_value<S>(d, kind, &v);
        end_dump_rec(d);
    }
}

// The path name of a container with "/" separators (empty for none).
template <class S>
std::string container_pname(db_dump_state* d, tbs_dbid_t container) {
    std::string p = text_of<S>(d->h, db__container_get_pname<S>(d->h, container));
    if (p.size() > 1023) p.resize(1023);
    canon_pname(p.data());
    return p;
}

// Kinds 6 and 46 of a branch.
template <class S>
void dump_bra(db_dump_state* d, tbs_dbid_t branch) {
    db_handle* h = d->h;
    tbs_dbid_t elem = 0, parent = 0, sprout = 0;
    std::int32_t next_num = 0;
    db__bra_get_bra<S>(h, branch, &elem, &parent, &sprout, &next_num);
    int is_latest = 0;
    tbs_dbid_t latest = db__ver_get_latest_bra_ver<S>(h, branch, nullptr, &is_latest);
    if (latest == 0) DB_INTERNAL_ERROR();
    tbs_oid_t oid{};
    db__obj_dbid_to_oid<S>(h, branch, &oid);
    // Kind 6: branch; main flag; element or sprout version; latest
    // version; next version number.
    start_dump_rec(d, DK_BRANCH);
    write_oid(d, &oid);
    write_int(d, sprout == 0 ? 1 : 0);
    write_oid_for_dbid(d, sprout == 0 ? elem : sprout);
    write_oid_for_dbid(d, latest);
    write_int(d, next_num);
    end_dump_rec(d);
    // Kind 46 (pass 2): branch; next version number.
    dump_pass_scope p2(d, d->pass2);
    start_dump_rec(d, DK_BRANCH_NEXT_VER);
    write_oid(d, &oid);
    write_int(d, next_num);
    end_dump_rec(d);
}

// Kind 9 for each entry of a directory version, in entry order.
template <class S>
void dump_nsdir_entries(db_dump_state* d, tbs_dbid_t dir_ver, const tbs_oid_t& oid) {
    std::int32_t start = 0;
    int done = 0;
    dump_pass_scope p2(d, d->pass2);
    while (done == 0) {
        char names[1024];
        db_ns_entry entries[64];
        int used = 0, count = 0;
        DUMP_CHECK(db__ns_get_nsdir_ver_entries<S>(d->h, dir_ver, 0, start, names, sizeof names,
                                                   &used, entries, 64, &count, &done));
        for (int i = 0; i < count; ++i) {
            start = entries[i].entry_num;
            // Kind 9: directory version; name; object catalogued.
            start_dump_rec(d, DK_NSDIR_ENTRY);
            write_oid(d, &oid);
            write_string(d, entries[i].name);
            write_oid_for_dbid(d, entries[i].object);
            end_dump_rec(d);
        }
        if (count == 0) break;
    }
}

// Kinds 7, 8, 17 (labels reversed), 9 and 18 of a version.
template <class S>
void dump_ver(db_dump_state* d, tbs_dbid_t ver, qib_mtype_t mtype) {
    db_handle* h = d->h;
    tbs_dbid_t elem = 0, branch = 0, container = 0;
    std::int32_t number = 0;
    int checked_out = 0;
    db__ver_get_ver<S>(h, ver, &elem, &branch, &number, &container, &checked_out);
    tbs_oid_t oid{};
    db__obj_dbid_to_oid<S>(h, ver, &oid);
    std::string pname = container != 0 ? container_pname<S>(d, container) : std::string();
    // Kind 7: version; branch; number; container path; checked-out flag;
    // creation time (0 0 while checked out).
    tbs_timeval_t ctime{0, 0};
    if (checked_out == 0) db__ver_get_ctime<S>(h, ver, &ctime);
    start_dump_rec(d, DK_VERSION);
    write_oid(d, &oid);
    write_oid_for_dbid(d, branch);
    write_int(d, number);
    write_string(d, container != 0 ? pname.c_str() : nullptr);
    write_int(d, checked_out != 0 ? 1 : 0);
    write_timeval(d, ctime);
    end_dump_rec(d);
    if (checked_out != 0) {
        tbs_dbid_t ck_branch = 0, pred = 0, view = 0;
        std::int32_t pred_num = -1;
        int reserved = 0;
        std::uint32_t word = 0;
        db__ckout_get_ckout<S>(h, ver, &ck_branch, &pred, &pred_num, &view, &reserved, &word);
        if (ck_branch != branch) DB_INTERNAL_ERROR();
        tbs_uuid_t uuid{};
        char host[256] = "";
        char path[1024] = "";
        if (view != 0) {
            DUMP_CHECK(db__view_get_view<S>(h, view, &uuid, sizeof host, host, sizeof path, path));
        }
        // Kind 8: checkout (named by its version); version; branch; number
        // made from; view host and path; view uuid; reserved; last word.
        start_dump_rec(d, DK_CKOUT);
        write_uint(d, ver);
        write_oid(d, &oid);
        write_oid_for_dbid(d, branch);
        write_int(d, pred_num);
        write_string(d, host);
        write_string(d, path);
        write_uuid(d, &uuid);
        write_int(d, reserved != 0 ? 1 : 0);
        write_uint(d, word);
        end_dump_rec(d);
    }
    std::vector<tbs_dbid_t> labels =
        get_dbids([&](db_cursor** c, int n, tbs_dbid_t* out, int* got) {
            db__label_next_ver_labels<S>(h, ver, c, n, out, got);
        });
    {
        dump_pass_scope p2(d, d->pass2);
        for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
            // Kind 17: label type; version.
            start_dump_rec(d, DK_LABEL_LINK);
            write_oid_for_dbid(d, *it);
            write_oid(d, &oid);
            end_dump_rec(d);
        }
    }
    if (mtype == 3) dump_nsdir_entries<S>(d, ver, oid);
    if (mtype == 6) dump_do<S>(d, ver, 1);
}

// Kind 10 of a symbolic link.
template <class S>
void dump_slink(db_dump_state* d, tbs_dbid_t slink) {
    std::string text = text_of<S>(d->h, db__ns_get_slink_text<S>(d->h, slink));
    if (text.size() > 1023) text.resize(1023);
    start_dump_rec(d, DK_SLINK);
    write_oid_for_dbid(d, slink);
    write_string(d, text.c_str());
    end_dump_rec(d);
}

// n x (replica, operation-log id) of an epoch or export row.
template <class S>
void write_row(db_dump_state* d, const qib_epoch_row_entry_t* row, int n) {
    write_int(d, n);
    for (int i = 0; i < n; ++i) {
        write_oid_for_dbid(d, row[i].replica);
        write_uint(d, row[i].oplog_id);
    }
}

// Kind 48 with its epoch row, then kind 60 per export time.
template <class S>
void dump_replica(db_dump_state* d, tbs_dbid_t rep) {
    db_handle* h = d->h;
    qib_replica_info_t info{};
    db__replica_get_info<S>(h, rep, &info);
    qib_epoch_row_entry_t* row = nullptr;
    int n = 0;
    db__replica_get_epoch_row<S>(h, rep, &row, &n);
    tbs_oid_t oid{};
    db__obj_dbid_to_oid<S>(h, rep, &oid);
    dump_pass_scope p2(d, d->pass2);
    // Kind 48: replica; name; time; epoch row.
    start_dump_rec(d, DK_REPLICA);
    write_oid(d, &oid);
    write_string(d, info.name);
    write_time_t(d, info.time);
    write_row<S>(d, row, n);
    end_dump_rec(d);
    db__replica_free_epoch_row<S>(h, row);
    db__replica_free_info<S>(h, &info);
    db_cursor* c = nullptr;
    do {
        std::int32_t times[50];
        int nt = 0;
        db__replica_next_export_times<S>(h, rep, &c, 50, times, &nt);
        for (int i = 0; i < nt; ++i) {
            qib_epoch_row_entry_t* er = nullptr;
            int ne = 0;
            db__replica_get_export_row<S>(h, rep, times[i], &er, &ne);
            // Kind 60: replica; export time; row.
            start_dump_rec(d, DK_EXPORT_ROW);
            write_oid(d, &oid);
            write_time_t(d, times[i]);
            write_row<S>(d, er, ne);
            end_dump_rec(d);
            db__replica_free_epoch_row<S>(h, er);
        }
    } while (c != nullptr);
}

// Kind 47 of a replica type.
template <class S>
void dump_rptype(db_dump_state* d, tbs_dbid_t rt) {
    qib_rptype_info_t info{};
    db__replica_type_get_info<S>(d->h, rt, &info);
    dump_pass_scope p2(d, d->pass2);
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
    db__replica_type_free_info<S>(d->h, &info);
}

// Kind 40 of a pool.
template <class S>
void dump_pool(db_dump_state* d, tbs_dbid_t pool) {
    db_pool_info_t info{};
    db__pool_get_info<S>(d->h, pool, &info);
    start_dump_rec(d, DK_POOL);
    write_oid_for_dbid(d, pool);
    write_int(d, info.kind);
    write_int(d, info.max_kb);
    write_int(d, info.reclaim_kb);
    write_int(d, info.age_hours);
    write_string(d, info.alert_cmd);
    end_dump_rec(d);
    db__pool_free_info<S>(d->h, &info);
}

// Kind 59 of a domain.
template <class S>
void dump_domain(db_dump_state* d, tbs_dbid_t dom) {
    db_domain_info_t info{};
    db__domain_get_info<S>(d->h, dom, &info);
    start_dump_rec(d, DK_DOMAIN);
    write_oid_for_dbid(d, dom);
    write_string(d, info.name);
    end_dump_rec(d);
    db__domain_free_info<S>(d->h, &info);
}

// Kind 55 of a user or group.
template <class S>
void dump_user(db_dump_state* d, tbs_dbid_t user) {
    qib_user_info_t info{};
    db__user_get_info<S>(d->h, user, &info);
    qib_image_kind_t kind{};
    char* image = nullptr;
    std::int32_t len = 0;
    db__user_get_image<S>(d->h, user, &kind, &image, &len);
    dump_pass_scope p2(d, d->pass2);
    // Kind 55: user; two texts; image kind, length and bytes; n x local
    // user data (domain, two texts).
    start_dump_rec(d, DK_USER);
    write_oid_for_dbid(d, user);
    write_string(d, info.name);
    write_string(d, info.text);
    write_int(d, static_cast<std::int32_t>(kind));
    write_size(d, static_cast<std::uint32_t>(len));
    write_binary_string(d, image != nullptr ? image : "", static_cast<std::uint32_t>(len));
    write_int(d, info.n);
    for (int i = 0; i < info.n; ++i) {
        write_oid_for_dbid(d, info.local[i].dbid);
        write_string(d, info.local[i].text1);
        write_string(d, info.local[i].text2);
    }
    end_dump_rec(d);
    db__user_free_image_80(image);
    db__user_free_info_80(&info);
}

// Kind 35 of a hyperlink type.
template <class S>
void dump_hlink_type(db_dump_state* d, tbs_dbid_t ht) {
    std::int32_t v1 = 0, v2 = 0, v3 = 0;
    db_strid_t s1 = 0, s2 = 0;
    db__hlink_type_get_info<S>(d->h, ht, &v1, &s1, &v2, &s2, &v3);
    std::string t1 = text_of<S>(d->h, s1), t2 = text_of<S>(d->h, s2);
    if (t1.size() > 1023) t1.resize(1023);
    if (t2.size() > 1023) t2.resize(1023);
    start_dump_rec(d, DK_HLINK_TYPE);
    write_oid_for_dbid(d, ht);
    write_int(d, v1);
    write_string(d, s1 != 0 ? t1.c_str() : nullptr);
    write_int(d, v2);
    write_string(d, s2 != 0 ? t2.c_str() : nullptr);
    write_int(d, v3);
    end_dump_rec(d);
}

// Kind 64 of a view database.
template <class S>
void dump_view_db(db_dump_state* d, tbs_dbid_t vdb) {
    char host[256] = "";
    char path[1024] = "";
    DUMP_CHECK(db__view_db_get_info<S>(d->h, vdb, sizeof host, host, sizeof path, path));
    canon_pname(path);
    start_dump_rec(d, DK_VIEW_DB);
    write_oid_for_dbid(d, vdb);
    write_string(d, host);
    write_string(d, path);
    end_dump_rec(d);
}

// Kind 78 (41 with the first four operation words in the old formats),
// then kind 42 for the objects of the first and then the second list.
template <class S>
void dump_trtype(db_dump_state* d, tbs_dbid_t tt) {
    db_handle* h = d->h;
    qib_trtype_info_t info{};
    db__trigger_get_info<S>(h, tt, &info);
    struct release {
        qib_trtype_info_t* info;
        ~release() { db__trigger_free_info_80(info); }
    } rel{&info};
    bool legacy = d->format < DB_DUMP_FORMAT_FL7;
    tbs_oid_t oid{};
    db__obj_dbid_to_oid<S>(h, tt, &oid);
    dump_pass_scope p2(d, d->pass2);
    // Kind 78/41: trigger type; first flag; kind; object kind; operation
    // words; counts of texts, restrictions and actions; the texts; the
    // restrictions (metatype as dumped, object); the actions (kind, text).
    start_dump_rec(d, legacy ? DK_TRTYPE_LEGACY : DK_TRTYPE);
    write_oid(d, &oid);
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
    for (std::int32_t selector : {0, 1}) {
        std::vector<tbs_dbid_t> objs =
            get_dbids([&](db_cursor** c, int n, tbs_dbid_t* out, int* got) {
                db__trigger_next_trtype_objs<S>(h, tt, selector, c, n, out, got);
            });
        for (tbs_dbid_t obj : objs) {
            // Kind 42: object; trigger type; list selector.
            start_dump_rec(d, DK_OBJ_TRTYPE_LINK);
            write_oid_for_dbid(d, obj);
            write_oid(d, &oid);
            write_int(d, selector);
            end_dump_rec(d);
        }
    }
}

// One change-set or timeline entry: time; entry kind; oid.  Kinds 1 and 2
// name a hyperlink arrow and are written as the arrow's hyperlink oid.
template <class S>
void write_cset_entry(db_dump_state* d, std::int32_t time, std::int32_t kind, tbs_dbid_t dbid) {
    write_time_t(d, time);
    write_int(d, kind);
    if (kind == 1 || kind == 2) {
        tbs_oid_t oid{};
        if (dbid != 0) {
            db_arrow_info_t a{};
            db__hlink_get_arrow<S>(d->h, dbid, &a);
            oid = a.hlink_oid;
        }
        write_oid(d, &oid);
    } else if (kind == 3) {
        write_oid_for_dbid(d, dbid);
    } else {
        DB_INTERNAL_ERROR();
    }
}

// Kind 53 of an activity type; in formats 38 and up the well-known binding
// of the type follows it.
template <class S>
void dump_actype(db_dump_state* d, tbs_dbid_t at) {
    qib_actype_info_t info{};
    db__activity_type_get_info<S>(d->h, at, &info);
    struct release {
        qib_actype_info_t* info;
        ~release() {
            if constexpr (S::schema == 80) {
                db__activity_type_free_info_80(info);
            } else {
                db__activity_type_free_info_54(info);
            }
        }
    } rel{&info};
    tbs_oid_t oid{};
    db__obj_dbid_to_oid<S>(d->h, at, &oid);
    {
        dump_pass_scope p2(d, d->pass2);
        // Kind 53: activity type; name-generation rule, text and sequence;
        // referenced object; comment.
        start_dump_rec(d, DK_ACTYPE);
        write_oid(d, &oid);
        write_int(d, static_cast<std::int32_t>(info.rule));
        write_string(d, info.text);
        write_int(d, static_cast<std::int32_t>(info.seq));
        write_oid_for_dbid(d, info.dbid);
        write_string(d, info.text2);
        end_dump_rec(d);
    }
    if (d->format < DB_DUMP_FORMAT_FL7) return;
    auto wk = d->wk_objs.find(at);
    if (wk == d->wk_objs.end()) DB_INTERNAL_ERROR();
    int index = wk->second;
    if ((index >= 55 && index <= 58) || (index >= 61 && index <= 63)) {
        // Kind 14: well-known index; object.
        start_dump_rec(d, DK_WK_OBJ);
        write_int(d, index);
        write_oid(d, &oid);
        end_dump_rec(d);
    }
}

// Kind 54 of an activity (a legacy activity, or in a format-35 dump of a
// schema-80 database a jov object other than a baseline).
template <class S>
void dump_activity(db_dump_state* d, tbs_dbid_t act) {
    db_handle* h = d->h;
    qib_activity_info_t info{};
    std::int32_t dtsm = 0;
    std::uint32_t cset_count = 0;
    constexpr std::uint32_t all = DB_ACT_NAME | DB_ACT_ROLE | DB_ACT_USERS | DB_ACT_SCHEDULE |
                                  DB_ACT_AUX_TEXT_1 | DB_ACT_AUX_TEXT_2 | DB_ACT_PARENT |
                                  DB_ACT_PROC_UUID | DB_ACT_STATE | DB_ACT_FLAGS | DB_ACT_DTSM |
                                  DB_ACT_CSET_COUNT;
    db__activity_get_info<S>(h, act, all, &info, &dtsm, &cset_count);
    int n_timeline = 0;
    qib_timeline_t* timeline = nullptr;
    db__activity_get_timeline<S>(h, act, &n_timeline, &timeline);
    struct release {
        qib_activity_info_t* info;
        qib_timeline_t* timeline;
        ~release() {
            if constexpr (S::schema == 80) {
                db__activity_free_info_80(info);
                db__activity_free_timeline_80(timeline);
            } else {
                db__activity_free_info_54(info);
                db__activity_free_timeline_54(timeline);
            }
        }
    } rel{&info, timeline};
    tbs_oid_t oid{}, none{};
    db__obj_dbid_to_oid<S>(h, act, &oid);
    dump_pass_scope p2(d, d->pass2);
    // Kind 54: activity; name; null oid; uuid; the seven schedule words; n
    // users; role; state; two texts; parent; state-change time; change-set
    // count; flags; m timeline entries.
    start_dump_rec(d, DK_ACTIVITY);
    write_oid(d, &oid);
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
        write_cset_entry<S>(d, timeline[i].time, timeline[i].kind, timeline[i].dbid);
    end_dump_rec(d);
}

// Kind 61 of a checkpoint (in a format-35 dump of a schema-80 database
// also of a jov baseline).
template <class S>
void dump_checkpoint(db_dump_state* d, tbs_dbid_t cp) {
    db_handle* h = d->h;
    qib_checkpoint_info_t info{};
    db__checkpoint_get_info<S>(h, cp, &info);
    int n = 0;
    qib_checkpoint_cset_list_t* list = nullptr;
    db__checkpoint_get_cset_list<S>(h, cp, &n, &list);
    struct release {
        qib_checkpoint_info_t* info;
        qib_checkpoint_cset_list_t* list;
        ~release() {
            if constexpr (S::schema == 80) {
                db__checkpoint_free_info_80(info);
                db__checkpoint_free_cset_list_80(list);
            } else {
                db__checkpoint_free_info_54(info);
                db__checkpoint_free_cset_list_54(list);
            }
        }
    } rel{&info, list};
    tbs_oid_t oid{};
    db__obj_dbid_to_oid<S>(h, cp, &oid);
    dump_pass_scope p2(d, d->pass2);
    // Kind 61: checkpoint; first word; first text; configuration kind;
    // second text; n x (object, null when 0 or gone; word).
    start_dump_rec(d, DK_CHECKPOINT);
    write_oid(d, &oid);
    write_oid_for_dbid(d, info.dbid);
    write_string(d, info.text1);
    write_int(d, info.kind);
    write_string(d, info.text2);
    write_int(d, n);
    for (int i = 0; i < n; ++i) {
        tbs_oid_t entry{};
        dump_obj_oid<S>(d, list[i].dbid, &entry);
        write_oid(d, &entry);
        write_uint(d, list[i].value);
    }
    end_dump_rec(d);
}

// Releases a block handed out by a jov record call when it goes out of scope.
template <class T, void (*Free)(T*)>
struct freed {
    T* p = nullptr;
    freed() = default;
    freed(const freed&) = delete;
    freed& operator=(const freed&) = delete;
    ~freed() { Free(p); }
};

// The jov records of a schema-80 database (formats 38 and up), all in pass
// 2.  Only schema 80 stores these metatypes, and a format-35 dump writes
// them as activities and checkpoints instead.
void dump_jov(db_dump_state* d, tbs_dbid_t obj, qib_mtype_t mtype) {
    if (d->format < DB_DUMP_FORMAT_FL7) DB_INTERNAL_ERROR();
    db_handle* h = d->h;
    tbs_oid_t oid{};
    db__obj_dbid_to_oid<db::schema80>(h, obj, &oid);
    dump_pass_scope p2(d, d->pass2);
    switch (mtype) {
    case 35: {
        // Kind 70: component; n x (time; baseline).
        int n = 0;
        freed<qib_baseline_t, db__jov_component_free_baseline_80> list;
        db__jov_component_get_baseline_80(h, obj, &n, &list.p);
        start_dump_rec(d, DK_JOV_COMPONENT);
        write_oid(d, &oid);
        write_int(d, n);
        for (int i = 0; i < n; ++i) {
            write_time_t(d, list.p[i].time);
            write_oid_for_dbid(d, list.p[i].dbid);
        }
        end_dump_rec(d);
        break;
    }
    case 36: {
        // Kind 67: folder; parent folder.
        qib_jov_folder_info_t info{};
        db__jov_folder_get_info_80(h, obj, &info);
        start_dump_rec(d, DK_JOV_FOLDER);
        write_oid(d, &oid);
        write_oid_for_dbid(d, info.dbid);
        end_dump_rec(d);
        break;
    }
    case 37: {
        // Kind 75: project; parent; first flag.
        qib_jov_project_info_t info{};
        db__jov_project_get_info_80(h, obj, &info);
        start_dump_rec(d, DK_JOV_PROJECT);
        write_oid(d, &oid);
        write_oid_for_dbid(d, info.dbid);
        write_int(d, info.flag1);
        end_dump_rec(d);
        break;
    }
    case 38: {
        // Kind 71: activity; name; second and fourth words; third word;
        // n change-set entries.
        freed<qib_jov_activity_info_t, db__jov_activity_free_info_80> info;
        qib_jov_activity_info_t ai{};
        info.p = &ai;
        db__jov_activity_get_info_80(h, obj, &ai);
        int n = 0;
        freed<qib_cset_ent_t, db__jov_activity_free_changeset_80> cs;
        db__jov_activity_get_changeset_80(h, obj, &n, &cs.p);
        start_dump_rec(d, DK_JOV_ACTIVITY);
        write_oid(d, &oid);
        write_string(d, ai.name);
        write_oid_for_dbid(d, ai.dbid1);
        write_oid_for_dbid(d, ai.dbid2);
        write_uint(d, ai.value);
        write_int(d, n);
        for (int i = 0; i < n; ++i)
            write_cset_entry<db::schema80>(d, cs.p[i].time, cs.p[i].kind, cs.p[i].dbid);
        end_dump_rec(d);
        break;
    }
    case 39: {
        // Kind 74: stream; parent; parent kind; name; template flag; the
        // three internal folders.
        freed<qib_jov_stream_info_t, db__jov_stream_free_info_80> info;
        qib_jov_stream_info_t si{};
        info.p = &si;
        db__jov_stream_get_info_80(h, obj, &si);
        tbs_dbid_t folders[3] = {0, 0, 0};
        db__jov_stream_get_legacy_info_80(h, obj, &folders[0], &folders[1], &folders[2]);
        start_dump_rec(d, DK_JOV_STREAM);
        write_oid(d, &oid);
        write_oid_for_dbid(d, si.dbid);
        write_int(d, si.mtype);
        write_string(d, si.name);
        write_int(d, si.flag);
        for (tbs_dbid_t f : folders) write_oid_for_dbid(d, f);
        end_dump_rec(d);
        break;
    }
    case 40: {
        // Kind 73: timeline; owner; n timeline entries.
        qib_jov_timeline_info_t info{};
        db__jov_timeline_get_info_80(h, obj, &info);
        int n = 0;
        freed<qib_timeline_t, db__jov_timeline_free_baseline_80> tl;
        db__jov_timeline_get_baseline_80(h, obj, &n, &tl.p);
        start_dump_rec(d, DK_JOV_TIMELINE);
        write_oid(d, &oid);
        write_oid_for_dbid(d, info.dbid);
        write_int(d, n);
        for (int i = 0; i < n; ++i)
            write_cset_entry<db::schema80>(d, tl.p[i].time, tl.p[i].kind, tl.p[i].dbid);
        end_dump_rec(d);
        break;
    }
    case 41: {
        // Kind 72: baseline; owner; owner kind; two texts; n x (object;
        // word).
        freed<qib_jov_baseline_info_t, db__jov_baseline_free_info_80> info;
        qib_jov_baseline_info_t bi{};
        info.p = &bi;
        db__jov_baseline_get_info_80(h, obj, &bi);
        int n = 0;
        freed<qib_jov_baseline_cset_list_t, db__jov_baseline_free_changeset_80> cs;
        db__jov_baseline_get_changeset_80(h, obj, &n, &cs.p);
        start_dump_rec(d, DK_JOV_BASELINE);
        write_oid(d, &oid);
        write_oid_for_dbid(d, bi.dbid);
        write_int(d, bi.mtype);
        write_string(d, bi.text1);
        write_string(d, bi.text2);
        write_int(d, n);
        for (int i = 0; i < n; ++i) {
            write_oid_for_dbid(d, cs.p[i].dbid);
            write_uint(d, cs.p[i].value);
        }
        end_dump_rec(d);
        break;
    }
    default: DB_INTERNAL_ERROR();
    }
}

}  // namespace

template <class S>
void dump_action_create(db_dump_state* d, tbs_dbid_t obj, qib_mtype_t mtype) {
    if (obj != d->own_replica) dump_obj<S>(d, obj);
    dump_fstat<S>(d, obj);
    switch (db_mtype_to_dump_mtype(d, mtype)) {
    case 2:
    case 5: dump_elem<S>(d, obj); break;
    case 13:
    case 14:
    case 15:
    case 16:
    case 17:
    case 18:
    case 20:
    case 27:
    case 29:
        dump_type<S>(d, obj, mtype);
        if (mtype == 27) dump_actype<S>(d, obj);
        if (mtype == 15) dump_attr_type<S>(d, obj);
        if (mtype == 16) dump_hlink_type<S>(d, obj);
        if (mtype == 17) dump_trtype<S>(d, obj);
        if (mtype == 18) dump_rptype<S>(d, obj);
        break;
    case 12: dump_pool<S>(d, obj); break;
    case 24: dump_replica<S>(d, obj); break;
    case 25: dump_view_db<S>(d, obj); break;
    case 32: dump_user<S>(d, obj); break;
    case 34: dump_domain<S>(d, obj); break;
    case 3:
    case 6:
    case 8: dump_ver<S>(d, obj, mtype); break;
    case 7: dump_slink<S>(d, obj); break;
    case 11: dump_bra<S>(d, obj); break;
    case 1:
    case 30:
    case 31:
    case 42: break;
    case 28: dump_activity<S>(d, obj); break;
    case 33: dump_checkpoint<S>(d, obj); break;
    case 35:
    case 36:
    case 37:
    case 38:
    case 39:
    case 40:
    case 41:
        if constexpr (S::schema == 80) {
            dump_jov(d, obj, mtype);
        } else {
            DB_INTERNAL_ERROR();
        }
        break;
    case 43:
    case 44:
        // The security objects are read by a module this library does not
        // have yet: fail the step rather than hand out a set that lacks
        // their records.
        really_check(DB_FAILED, "db__dump", __LINE__);
        break;
    default: DB_INTERNAL_ERROR();
    }
}

// The three strings of a view: uuid as dump oid text, host, storage path.
template <class S>
void write_view_strings(db_dump_state* d, tbs_dbid_t view) {
    tbs_uuid_t uuid{};
    char host[256] = "";
    char path[1024] = "";
    DUMP_CHECK(db__view_get_view<S>(d->h, view, &uuid, sizeof host, host, sizeof path, path));
    canon_pname(path);
    write_string(d, uuid_to_string(&uuid));
    write_string(d, host);
    write_string(d, path);
}

template <class S>
tbs_oid_t dump_cr(db_dump_state* d, tbs_dbid_t cr) {
    if (!d->cr_table) d->cr_table = std::make_unique<std::unordered_map<tbs_dbid_t, tbs_oid_t>>();
    auto found = d->cr_table->find(cr);
    if (found != d->cr_table->end()) return found->second;
    // Entered before its references are dumped, so a cycle cannot recurse.
    (*d->cr_table)[cr] = tbs_oid_t{};
    tbs_dbid_t view = 0;
    tbs_cr_compressed_t* data = nullptr;
    tbs_oid_t* oids = nullptr;
    int noids = 0, nsubs = 0, ndeps = 0;
    tbs_dbid_t* subs = nullptr;
    std::uint32_t hash1 = 0, hash2 = 0;
    tbs_cr_dep_hash_t* deps = nullptr;
    db__cr_get_cr<S>(d->h, cr, &view, &data, &oids, &noids, &subs, &nsubs, &hash1, &hash2, &deps,
                     &ndeps);
    struct release {
        tbs_cr_compressed_t* data;
        tbs_oid_t* oids;
        tbs_dbid_t* subs;
        tbs_cr_dep_hash_t* deps;
        ~release() { db__cr_free_cr_80(data, oids, subs, deps); }
    } rel{data, oids, subs, deps};
    if (noids < 1) DB_INTERNAL_ERROR();
    std::vector<tbs_oid_t> sub_oids;
    for (int i = 0; i < nsubs; ++i) sub_oids.push_back(dump_cr<S>(d, subs[i]));
    // Kind 19: dbid; counts of oids and references; the two hashes; count
    // of pairs; view strings or 0; data kind, length, bytes and checksum;
    // oids; referenced records' oids; pairs.
    start_dump_rec(d, DK_CR);
    write_uint(d, cr);
    write_int(d, noids);
    write_int(d, nsubs);
    write_uint(d, hash1);
    write_uint(d, hash2);
    write_int(d, ndeps);
    // A record of a view carries no data.
    if (view != 0) {
        write_view_strings<S>(d, view);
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
    (*d->cr_table)[cr] = oids[0];
    ++d->crs_dumped;
    ++d->crs_delta;
    return oids[0];
}

template <class S>
void dump_do(db_dump_state* d, tbs_dbid_t obj, int from_version) {
    db_handle* h = d->h;
    tbs_dbid_t* dirs = nullptr;
    char** names = nullptr;
    int count = 0, shared = 0;
    tbs_dbid_t storage = 0, pool = 0, cr = 0;
    db__do_get_info<S>(h, obj, &dirs, &names, &count, &shared, &storage, &pool, &cr);
    struct release {
        tbs_dbid_t* dirs;
        char** names;
        int count;
        ~release() { db__do_free_do_info_80(dirs, names, count); }
    } rel{dirs, names, count};
    if (cr != 0) dump_cr<S>(d, cr);
    if (from_version != 0 && storage != 0) {
        // A derived-object version lives in its version's container, in the
        // second pool of its element.
        tbs_dbid_t elem = 0, branch = 0, container = 0;
        std::int32_t number = 0;
        int checked_out = 0;
        db__ver_get_ver<S>(h, obj, &elem, &branch, &number, &container, &checked_out);
        storage = container;
        shared = 1;
        std::int32_t list[4] = {0, 0, 0, 0};
        int n = 0;
        db__elem_get_info<S>(h, elem, 4, list, &n);
        if (n > 4) DB_INTERNAL_ERROR();
        pool = static_cast<tbs_dbid_t>(list[1]);
    }
    tbs_oid_t oid{};
    db__obj_dbid_to_oid<S>(h, obj, &oid);
    std::string pname =
        shared != 0 && storage != 0 ? container_pname<S>(d, storage) : std::string();
    dump_pass_scope p2(d, d->pass2);
    // Kind 18: derived object; location kind; location flag; location;
    // pool; n; n x (directory, name).
    start_dump_rec(d, DK_DO);
    write_oid(d, &oid);
    write_int(d, shared != 0 ? 1 : 0);
    write_int(d, storage != 0 ? 1 : 0);
    if (storage != 0) {
        if (shared != 0) {
            write_string(d, pname.c_str());
        } else {
            write_view_strings<S>(d, storage);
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

#define DUMP_BUILDS(ret, name, params)                                                             \
    template ret name<::db::schema80> params;                                                      \
    template ret name<::db::schema54> params;
DUMP_BUILDS(void, dump_action_create, (db_dump_state*, tbs_dbid_t, qib_mtype_t))
DUMP_BUILDS(void, dump_obj, (db_dump_state*, tbs_dbid_t))
DUMP_BUILDS(void, dump_fstat, (db_dump_state*, tbs_dbid_t))
DUMP_BUILDS(void, dump_seq, (db_dump_state*))
DUMP_BUILDS(void, dump_do, (db_dump_state*, tbs_dbid_t, int))
DUMP_BUILDS(tbs_oid_t, dump_cr, (db_dump_state*, tbs_dbid_t))
DUMP_BUILDS(void, write_view_strings, (db_dump_state*, tbs_dbid_t))
DUMP_BUILDS(bool, dump_obj_oid, (db_dump_state*, tbs_dbid_t, tbs_oid_t*))
