// The namespace procedures on the view of a real qib: lookups, attributes,
// listings (with attributes too), symbolic links, hidden names and the
// cleartext pathnames of versions.  Every answer is read again from the qib
// through the public entries, so a restarted server answers alike; only
// the hidden names write the view storage (its state file), and only a
// cleartext construction writes the qib (its cleartext pool).
#include "qibview.h"

#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lorvex.h"
#include "qib/qib_ob.h"
#include "qib/qib_obj.h"
#include "qib/qib_type.h"
#include "qib/qib_ver.h"
#include "qib/qib_vtree.h"
#include "qib/ver.h"
#include "view/view_ns_proto.h"

namespace lorvex {

namespace {

// Procedures by level: the later form and the level-8 one.
constexpr std::uint32_t P_READDIR = 10, P_CLTXT = 12, P_READDIR_EXT = 14, P_GPATH = 15,
                        P_CLTXT_PNAME = 17, P_GETATTR_V8 = 22, P_REPLICA_ROOT_V8 = 23,
                        P_READLINK = 29, P_WHITE_OUT = 36, P_UNWHITE_OUT = 37, P_LOOKUP_V8 = 100,
                        P_LOOKUP_EXT_V8 = 101, P_REPLICA_ROOT = 105, P_LOOKUP = 107,
                        P_GETATTR = 108, P_LOOKUP_EXT = 121, P_REPLICA_ROOT_V9PLUS = 124,
                        P_GETATTR_V9PLUS = 131, P_LOOKUP_EXT_V9PLUS = 132, P_READDIR_PLUS = 135;

// Object kinds by the file-status kind they show.
constexpr std::uint32_t KIND_FILE = 1, KIND_DIR = 2, KIND_LINK = 5;
// Meta-types of the objects a directory version names.
constexpr qib_mtype_t MT_DIR_ELEM = 2, MT_SLINK = 7;

struct obj_t {
    tbs_dbid_t dbid = 0;  // the element or the symbolic link
    tbs_dbid_t ver = 0;   // the version selected (0 for a link)
    std::uint32_t kind = 0;
    std::string path;  // below the view's root, empty for the root
};

std::string qib_path_cache, root_oid_cache;
bool qib_path_read = false;

// "lorvex_qib": the qib's storage path, then (optional) the oid of the
// directory element that is the view's root.
void read_qib_file() {
    if (qib_path_read) return;
    std::string text;
    read_stg_text(stg_file("lorvex_qib"), &text);
    std::istringstream f(text);
    std::getline(f, qib_path_cache);
    std::getline(f, root_oid_cache);
    qib_path_read = true;
}

const std::string& qib_root_oid_text() {
    read_qib_file();
    return root_oid_cache;
}

tbs_status_t not_found_as_enoent(tbs_status_t st) {
    return st == TBS_ST_NOT_FOUND ? TBS_ST_ENOENT : st;
}

// The object the qib's dbid stands for in the view: by its meta-type, a
// directory element, a symbolic link, or else a file element.
tbs_status_t obj_of(qibinfo* h, tbs_dbid_t dbid, const std::string& path, obj_t* o) {
    o->dbid = dbid;
    o->ver = 0;
    o->path = path;
    qib_mtype_t m = 0;
    const tbs_status_t st = qib_obj_get_mtype(h, dbid, &m);
    if (st != TBS_STATUS_OK) return st;
    if (m == MT_SLINK) {
        o->kind = KIND_LINK;
        return TBS_STATUS_OK;
    }
    o->kind = m == MT_DIR_ELEM ? KIND_DIR : KIND_FILE;
    return select_version_at(h, dbid, path, &o->ver);
}

tbs_status_t root_of(qibinfo* h, obj_t* o) {
    tbs_dbid_t elem = 0;
    tbs_status_t st = TBS_STATUS_OK;
    const std::string& oid_text = qib_root_oid_text();
    if (oid_text.empty()) {
        st = qib_ob_get_root_nsdir_elem(h, &elem);
    } else {
        tbs_oid_t oid{};
        st = tbs_str_to_uuid(oid_text.c_str(), &oid);
        if (st == TBS_STATUS_OK) st = qib_obj_oid_to_dbid(h, &oid, &elem);
    }
    if (st == TBS_STATUS_OK) st = obj_of(h, elem, "", o);
    if (st == TBS_STATUS_OK && o->kind != KIND_DIR) st = TBS_ST_ENOTDIR;
    return st;
}

view_fhandle_t fh_of(const obj_t& o, bool root) {
    view_fhandle_t f{};
    f.uuid = view_uuid;
    if (root) return f;
    f.words[0] = o.dbid;
    f.words[1] = o.ver;
    f.words[2] = LORVEX_FH_MAGIC;
    return f;
}

// The object of a file handle, or 1087 for one this view did not give out
// or that names what is no longer selected.
tbs_status_t resolve(qibinfo* h, const view_fhandle_t& f, obj_t* o, bool* root) {
    if (std::memcmp(&f.uuid, &view_uuid, sizeof view_uuid) != 0) return TBS_ST_ESTALE;
    *root = f.words[0] == 0 && f.words[1] == 0 && f.words[2] == 0 && f.words[3] == 0 &&
            f.words[4] == 0;
    if (*root) return root_of(h, o);
    if (f.words[2] != LORVEX_FH_MAGIC || f.words[3] != 0 || f.words[4] != 0 || f.words[0] == 0)
        return TBS_ST_ESTALE;
    int exists = 0;
    if (qib_obj_exists(h, f.words[0], &exists) != TBS_STATUS_OK || exists == 0)
        return TBS_ST_ESTALE;
    obj_t top;
    std::string path;
    tbs_status_t st = root_of(h, &top);
    if (st != TBS_STATUS_OK) return st;
    if (path_of(h, top.dbid, f.words[0], 0, &path) != TBS_STATUS_OK) return TBS_ST_ESTALE;
    st = obj_of(h, f.words[0], path, o);
    if (st == VIEW_ST_NO_VERSION || (st == TBS_STATUS_OK && o->ver != f.words[1]))
        return TBS_ST_ESTALE;
    return st;
}

// The object's view stat: the file status of the version (or link), its
// meta-type as the kind, its oid, the replica's uuid and its time.
tbs_status_t vstat_of(qibinfo* h, const obj_t& o, view_vstat_t* v) {
    const tbs_dbid_t of = o.ver != 0 ? o.ver : o.dbid;
    *v = view_vstat_t{};
    tbs_status_t st = qib_obj_get_fstat_db(h, of, 0, &v->fstat);
    qib_mtype_t m = 0;
    if (st == TBS_STATUS_OK) st = qib_obj_get_mtype(h, of, &m);
    if (st == TBS_STATUS_OK) st = qib_obj_get_oid(h, of, &v->oid);
    if (st == TBS_STATUS_OK) st = qib_ob_get_replica_uuid(h, &v->uuid);
    v->kind = static_cast<std::int32_t>(m);
    v->time = v->fstat.times[0];
    v->oid2 = v->oid;
    v->time2 = v->fstat.times[0];
    return st;
}

// A name of one component: not empty, no slash, not "..".
bool plain_name(const char* name) {
    return name[0] != '\0' && std::strchr(name, '/') == nullptr && std::strcmp(name, "..") != 0;
}

// A pathname below the place it is taken from: relative, without "..".
bool below(const char* pname, std::vector<std::string>* parts) {
    if (pname == nullptr) return true;
    if (pname[0] == '/') return false;
    std::string part;
    for (const char* p = pname;; ++p) {
        if (*p == '/' || *p == '\0') {
            if (part == "..") return false;
            if (!part.empty() && part != ".") {
                if (parts != nullptr) parts->push_back(part);
            }
            part.clear();
            if (*p == '\0') break;
        } else {
            part += *p;
        }
    }
    return parts == nullptr || parts->size() <= static_cast<std::size_t>(LORVEX_PATH_DEPTH_MAX);
}

// The pathname of a name in a directory of the view, as white-outs are kept.
std::string path_in(const obj_t& dir, const std::string& name) {
    return dir.path.empty() ? name : dir.path + "/" + name;
}

bool hidden(const obj_t& dir, const std::string& name) {
    return state.whiteouts.count(path_in(dir, name)) != 0;
}

// The name state of a name the qib has and the view hides: the client
// learns from it that the repository knows the name.
constexpr std::uint32_t NAME_HIDDEN = 0x20;

std::uint32_t name_state_of(const std::string& path) {
    return state.whiteouts.count(path) != 0 ? NAME_HIDDEN : 0;
}

tbs_status_t child(qibinfo* h, const obj_t& dir, const std::string& name, obj_t* o) {
    if (dir.kind != KIND_DIR) return TBS_ST_ENOTDIR;
    if (name == ".") {
        *o = dir;
        return TBS_STATUS_OK;
    }
    if (hidden(dir, name)) return TBS_ST_ENOENT;
    tbs_dbid_t dbid = 0;
    const tbs_status_t st = qib_nsdir_lookup_obj(h, dir.ver, name.c_str(), &dbid);
    if (st != TBS_STATUS_OK) return not_found_as_enoent(st);
    return obj_of(h, dbid, path_in(dir, name), o);
}

struct entry_t {
    std::string name;
    tbs_dbid_t dbid;
};

// The directory's entries in their order, the names the view hides left out.
tbs_status_t entries_of(qibinfo* h, const obj_t& dir, std::vector<entry_t>* out) {
    const tbs_dbid_t dir_ver = dir.ver;
    std::vector<char> names(65536);
    std::vector<tbs_dirent_t> e(256);
    std::uint32_t start = 0;
    for (int guard = 0; guard < 100000; ++guard) {
        int count = 0, end = 0;
        const tbs_status_t st =
            qib_nsdir_next_entries(h, dir_ver, start, names.data(), static_cast<int>(names.size()),
                                   e.data(), static_cast<int>(e.size()), &count, &end);
        if (st != TBS_STATUS_OK) return st;
        for (int i = 0; i < count; ++i)
            if (!hidden(dir, e[i].name)) out->push_back({e[i].name, e[i].dbid});
        if (end != 0 || count == 0) return TBS_STATUS_OK;
        start = e[count - 1].offset + 1;
    }
    return TBS_ST_ERROR;
}

// The text of the symbolic link (1072 for what is no link).
tbs_status_t link_text(qibinfo* h, const obj_t& o, std::string* text) {
    if (o.kind != KIND_LINK) return TBS_ST_EINVAL;
    char buf[VIEW_PATH_SIZE] = "";
    const tbs_status_t st = qib_slink_get_text(h, o.dbid, sizeof buf, buf);
    *text = buf;
    return st;
}

// What a listing with attributes adds to an entry's extended record: the
// view stat of the object the name denotes and the directory's, the oid of
// the version selected (null for a link), 0 or the status that kept the
// object from the view (1014: no version selected), and a link's text.
void plus_items(qibinfo* h, const obj_t& dir, const entry_t& e, view_readdir_plus_rec_t* t,
                std::string* text) {
    *t = view_readdir_plus_rec_t{};
    text->clear();
    obj_t o;
    tbs_status_t st = obj_of(h, e.dbid, path_in(dir, e.name), &o);
    if (st == TBS_STATUS_OK) st = vstat_of(h, o, &t->vstat1);
    if (st == TBS_STATUS_OK && o.ver != 0) st = qib_obj_get_oid(h, o.ver, &t->uuid);
    if (st == TBS_STATUS_OK && o.kind == KIND_LINK) st = link_text(h, o, text);
    vstat_of(h, dir, &t->vstat2);
    t->word = static_cast<std::uint32_t>(st);
    t->len = static_cast<std::uint16_t>(text->size());
}

// Packs the listing from the entry at the offset on, as many whole records
// as the bytes asked for take.
void pack_listing(qibinfo* h, const obj_t& dir, const std::vector<entry_t>& list,
                  std::uint32_t offset, std::uint32_t bytes, std::uint32_t kind,
                  std::vector<char>* buf, view_readdir_reply_t* r) {
    const std::uint32_t room = bytes < LORVEX_LISTING_MAX ? bytes : LORVEX_LISTING_MAX;
    buf->assign(room, 0);
    std::uint32_t used = 0, i = offset;
    tbs_uuid_t replica{};
    qib_ob_get_replica_uuid(h, &replica);
    for (; i < list.size(); ++i) {
        const std::string& name = list[i].name;
        const auto len = static_cast<std::uint32_t>(name.size());
        view_readdir_plus_rec_t tail{};
        std::string text;
        if (kind == VIEW_READDIR_PLUS_KIND) plus_items(h, dir, list[i], &tail, &text);
        const std::uint32_t size =
            view_readdir_rec_size(kind, len, static_cast<std::uint32_t>(text.size()));
        if (used + size > room) break;
        char* at = buf->data() + used;
        if (kind == VIEW_READDIR_KIND) {
            view_readdir_rec_t rec{};
            rec.fileid = list[i].dbid;
            rec.offset = static_cast<std::int32_t>(i + 1);
            rec.reclen = static_cast<std::uint16_t>(size);
            rec.namelen = static_cast<std::uint16_t>(len);
            std::memcpy(at, &rec, offsetof(view_readdir_rec_t, name));
            std::memcpy(at + offsetof(view_readdir_rec_t, name), name.data(), len);
        } else {
            view_readdir_ext_rec_t rec{};
            rec.fileid = list[i].dbid;
            rec.offset = static_cast<std::int32_t>(i + 1);
            qib_obj_get_oid(h, list[i].dbid, &rec.uuid1);
            qib_mtype_t m = 0;
            qib_obj_get_mtype(h, list[i].dbid, &m);
            rec.enum1 = static_cast<std::int32_t>(m);
            rec.uuid2 = replica;
            rec.namelen = static_cast<std::uint16_t>(len);
            std::memcpy(at, &rec, offsetof(view_readdir_ext_rec_t, name));
            std::memcpy(at + offsetof(view_readdir_ext_rec_t, name), name.data(), len);
            // The tail of a record with attributes starts at an 8-byte
            // bound after the name.
            if (kind == VIEW_READDIR_PLUS_KIND) {
                char* t = at + ((len + 66u) & ~7u);
                std::memcpy(t, &tail, offsetof(view_readdir_plus_rec_t, text));
                std::memcpy(t + offsetof(view_readdir_plus_rec_t, text), text.data(), text.size());
            }
        }
        used += size;
    }
    r->kind = kind;
    r->used = used;
    r->size = room;
    r->buf = buf->data();
    r->end = i >= list.size();
}

// The cleartext of the version, built into the qib's cleartext pool when
// it is not there yet: its full pathname.
tbs_status_t cltxt_of(qibinfo* h, const obj_t& o, std::string* out) {
    if (o.kind == KIND_DIR) return TBS_ST_EISDIR;
    if (o.kind != KIND_FILE) return TBS_ST_EINVAL;
    char buf[VIEW_PATH_SIZE] = "";
    // A version without a source container is a version without data.
    tbs_status_t st = qib_ver_get_source_pname(h, o.ver, o.dbid, 1, sizeof buf, buf);
    if (st != TBS_STATUS_OK || buf[0] == '\0') return TBS_ST_NOT_FOUND;
    buf[0] = '\0';
    int exists = 0;
    st = qib_ver_construct_cltxt_pname(h, o.ver, nullptr, o.dbid, 0, sizeof buf, buf, &exists);
    if (st != TBS_STATUS_OK) return st;
    if (exists == 0) {
        qib_cltxt_info_t info{};
        st = qib_ver_construct_cltxt_prep_suf(h, o.ver, nullptr, o.dbid, 0, nullptr, sizeof buf,
                                              buf, &info);
        if (st != TBS_STATUS_OK) return st;
        if (buf[0] == '\0') {
            const std::string qstg = qib_stg_path();
            const tbs_status_t built = ver_construct_cltxt_invoke(qstg.c_str(), "", "", &info);
            // The temporary container goes whatever became of the build.
            st = qib_ver_construct_cltxt_cleanup(h, &info, sizeof buf, buf);
            if (built != TBS_STATUS_OK) return built;
            if (st != TBS_STATUS_OK) return st;
        }
    }
    *out = buf[0] == '/' ? std::string(buf) : qib_stg_path() + "/" + buf;
    return TBS_STATUS_OK;
}

template <class Reply>
void fill_common(qibinfo* h, const obj_t& o, bool root, Reply& r) {
    r.fh = fh_of(o, root);
    r.hdr.status = vstat_of(h, o, &r.vstat);
}

}  // namespace

bool path_below(const char* pname) {
    return below(pname, nullptr);
}

bool leaf_name(const char* name) {
    return name != nullptr && plain_name(name) && std::strcmp(name, ".") != 0;
}

tbs_status_t lookup_in(const view_fhandle_t& dir, const char* name, view_fhandle_t* fh,
                       view_vstat_t* vstat) {
    if (!plain_name(name)) return TBS_ST_EINVAL;
    tbs_status_t st = TBS_STATUS_OK;
    qibinfo* h = the_qib(&st);
    if (h == nullptr) return st;
    obj_t d, o;
    bool root = false;
    if ((st = resolve(h, dir, &d, &root)) != TBS_STATUS_OK) return st;
    if ((st = child(h, d, name, &o)) != TBS_STATUS_OK) return st;
    *fh = fh_of(o, root && std::strcmp(name, ".") == 0);
    return vstat_of(h, o, vstat);
}

namespace {

// The open qib and the object of a file handle.
tbs_status_t open_object(const view_fhandle_t& fh, qibinfo** h, obj_t* o) {
    tbs_status_t st = TBS_STATUS_OK;
    *h = the_qib(&st);
    if (*h == nullptr) return st;
    bool root = false;
    return resolve(*h, fh, o, &root);
}

}  // namespace

tbs_status_t object_at(const view_fhandle_t& fh, std::string* path, std::uint32_t* kind,
                       view_vstat_t* vstat) {
    qibinfo* h = nullptr;
    obj_t o;
    const tbs_status_t st = open_object(fh, &h, &o);
    if (st != TBS_STATUS_OK) return st;
    if (path != nullptr) *path = o.path;
    if (kind != nullptr) *kind = o.kind;
    return vstat != nullptr ? vstat_of(h, o, vstat) : TBS_STATUS_OK;
}

tbs_status_t cltxt_path_of(const view_fhandle_t& fh, std::string* path) {
    qibinfo* h = nullptr;
    obj_t o;
    path->clear();
    tbs_status_t st = open_object(fh, &h, &o);
    if (st != TBS_STATUS_OK || o.kind != KIND_FILE) return st;
    st = cltxt_of(h, o, path);
    // A version without data has no cleartext to fetch.
    return st == TBS_ST_NOT_FOUND ? TBS_STATUS_OK : st;
}

tbs_status_t link_text_of(const view_fhandle_t& fh, std::string* text) {
    qibinfo* h = nullptr;
    obj_t o;
    const tbs_status_t st = open_object(fh, &h, &o);
    return st != TBS_STATUS_OK ? st : link_text(h, o, text);
}

tbs_status_t object_of_oid(const view_fhandle_t& dir, const tbs_oid_t& oid, view_fhandle_t* fh,
                           view_vstat_t* vstat) {
    qibinfo* h = nullptr;
    obj_t d;
    tbs_status_t st = open_object(dir, &h, &d);
    if (st != TBS_STATUS_OK) return st;
    tbs_dbid_t dbid = 0;
    if ((st = qib_obj_oid_to_dbid(h, &oid, &dbid)) != TBS_STATUS_OK) return not_found_as_enoent(st);
    qib_mtype_t m = 0;
    if ((st = qib_obj_get_mtype(h, dbid, &m)) != TBS_STATUS_OK) return st;
    // Elements (tree 4, file 5, directory) and links; a version or anything else is no
    // object of the view's namespace.
    constexpr qib_mtype_t MT_TREE_ELEM = 4, MT_FILE_ELEM = 5;
    if (m != MT_DIR_ELEM && m != MT_TREE_ELEM && m != MT_FILE_ELEM && m != MT_SLINK)
        return TBS_ST_ENOENT;
    obj_t top;
    if ((st = root_of(h, &top)) != TBS_STATUS_OK) return st;
    std::string path;
    // An object no directory of the view catalogs is not in the view.
    if (path_of(h, top.dbid, dbid, 0, &path) != TBS_STATUS_OK) return TBS_ST_ENOENT;
    obj_t o;
    if (dbid == top.dbid) {
        o = top;
    } else if ((st = obj_of(h, dbid, path, &o)) != TBS_STATUS_OK) {
        return st;
    }
    *fh = fh_of(o, dbid == top.dbid);
    return vstat_of(h, o, vstat);
}

std::string qib_stg_path() {
    read_qib_file();
    return qib_path_cache;
}

qibinfo* the_qib(tbs_status_t* st) {
    static qibinfo* h = nullptr;
    *st = TBS_STATUS_OK;
    if (h != nullptr) return h;
    *st = qib_ob_stg_pname_to_qibh(qib_stg_path().c_str(), 1, &h);
    if (*st != TBS_STATUS_OK) h = nullptr;
    return h;
}


bool serve_ns(std::uint32_t proc, ks_svcxprt* xprt) {
    switch (proc) {
    case P_READDIR: case P_CLTXT: case P_READDIR_EXT: case P_CLTXT_PNAME: case P_GETATTR_V8:
    case P_READLINK: case P_LOOKUP_V8: case P_LOOKUP_EXT_V8: case P_LOOKUP: case P_GETATTR:
    case P_LOOKUP_EXT: case P_WHITE_OUT: case P_UNWHITE_OUT: case P_READDIR_PLUS:
    case P_REPLICA_ROOT: case P_REPLICA_ROOT_V8: case P_GPATH: break;
    // The automatic view's forms, by switch.
    case P_GETATTR_V9PLUS: case P_LOOKUP_EXT_V9PLUS: case P_REPLICA_ROOT_V9PLUS:
        if (!opts.automatic) return false;
        break;
    default: return false;
    }
    if (qib_stg_path().empty()) return false;
    tbs_status_t open_st = TBS_STATUS_OK;
    qibinfo* h = the_qib(&open_st);
    obj_t o;
    bool root = false;
    // The request's object, or the status that answers it.
    auto object = [&](const view_fhandle_t& f) -> tbs_status_t {
        if (h == nullptr) return open_st;
        return resolve(h, f, &o, &root);
    };
    std::string keep_text;
    std::vector<char> keep_buf;
    char no_text[1] = "";
    switch (proc) {
    case P_GETATTR:
    case P_GETATTR_V8:
    case P_GETATTR_V9PLUS:
        serve(proc, xprt, xdr_view_getattr_req_t,
              proc == P_GETATTR      ? xdr_view_getattr_reply_t
              : proc == P_GETATTR_V8 ? xdr_view_getattr_v8_reply_t
                                     : xdr_view_getattr_v9plus_reply_t,
              [&](view_getattr_req_t& q, view_getattr_reply_t& r) {
                  r.hdr.status = object(q.fh);
                  if (r.hdr.status == TBS_STATUS_OK) fill_common(h, o, root, r);
                  // A handle given out before its name was hidden.
                  if (r.hdr.status == TBS_STATUS_OK) r.state = name_state_of(o.path);
                  // An automatic view's: the replica and the object's kind.
                  r.uuid = r.vstat.uuid;
                  r.word = o.kind;
              });
        return true;
    case P_LOOKUP:
    case P_LOOKUP_V8:
        serve(proc, xprt, xdr_view_lookup_req_t,
              proc == P_LOOKUP ? xdr_view_lookup_reply_t : xdr_view_lookup_v8_reply_t,
              [&](view_lookup_req_t& q, view_lookup_reply_t& r) {
                  if (!plain_name(q.name) || !below(q.pname, nullptr)) {
                      r.hdr.status = TBS_ST_EINVAL;
                      return;
                  }
                  r.hdr.status = object(q.dir);
                  if (r.hdr.status != TBS_STATUS_OK) return;
                  obj_t dir = o;
                  r.hdr.status = child(h, dir, q.name, &o);
                  // The word travels whatever the status: a hidden name
                  // is one the qib has.
                  if (r.hdr.status == TBS_ST_ENOENT) r.word = name_state_of(path_in(dir, q.name));
                  if (r.hdr.status != TBS_STATUS_OK) return;
                  fill_common(h, o, root && std::strcmp(q.name, ".") == 0, r);
                  r.time = r.vstat.time;
              });
        return true;
    case P_LOOKUP_EXT:
    case P_LOOKUP_EXT_V8:
    case P_LOOKUP_EXT_V9PLUS:
        serve(proc, xprt, xdr_view_lookup_ext_req_t,
              proc == P_LOOKUP_EXT      ? xdr_view_lookup_ext_reply_t
              : proc == P_LOOKUP_EXT_V8 ? xdr_view_lookup_ext_v8_reply_t
                                        : xdr_view_lookup_ext_v9plus_reply_t,
              [&](view_lookup_ext_req_t& q, view_lookup_ext_reply_t& r) {
                  std::vector<std::string> parts;
                  if (q.name == nullptr || !below(q.name, &parts)) {
                      r.hdr.status = TBS_ST_EINVAL;
                      return;
                  }
                  if (std::strlen(q.name) >= static_cast<std::size_t>(VIEW_PATH_SIZE)) {
                      r.hdr.status = TBS_ST_ENAMETOOLONG;
                      return;
                  }
                  for (const std::string& part : parts)
                      if (part.size() >= static_cast<std::size_t>(VIEW_NAME_SIZE)) {
                          r.hdr.status = TBS_ST_ENAMETOOLONG;
                          return;
                      }
                  r.hdr.status = object(q.dir);
                  bool at_root = root;
                  for (const std::string& part : parts) {
                      if (r.hdr.status != TBS_STATUS_OK) return;
                      obj_t dir = o;
                      r.hdr.status = child(h, dir, part, &o);
                      at_root = false;
                  }
                  if (r.hdr.status != TBS_STATUS_OK) return;
                  r.fh = fh_of(o, at_root);
                  r.hdr.status = vstat_of(h, o, &r.vstat);
                  r.oid = r.vstat.oid;
                  const std::string last = parts.empty() ? "." : parts.back();
                  std::snprintf(r.name, sizeof r.name, "%s", last.c_str());
                  r.uuid = r.vstat.uuid;
                  r.word2 = o.kind;
              });
        return true;
    case P_REPLICA_ROOT:
    case P_REPLICA_ROOT_V8:
    case P_REPLICA_ROOT_V9PLUS:
        // The root of the qib the view shows (of the view, when the view
        // shows a directory below the qib's root); another replica is none
        // of this view's.
        serve(proc, xprt,
              proc == P_REPLICA_ROOT_V9PLUS ? xdr_view_replica_root_v9plus_req_t
                                            : xdr_view_replica_root_req_t,
              proc == P_REPLICA_ROOT_V8 ? xdr_view_getattr_v8_reply_t : xdr_view_getattr_reply_t,
              [&](view_replica_root_req_t& q, view_getattr_reply_t& r) {
                  if (h == nullptr) {
                      r.hdr.status = open_st;
                      return;
                  }
                  tbs_uuid_t replica{};
                  r.hdr.status = qib_ob_get_replica_uuid(h, &replica);
                  if (r.hdr.status == TBS_STATUS_OK &&
                      std::memcmp(&replica, &q.replica, sizeof replica) != 0)
                      r.hdr.status = TBS_ST_NOT_FOUND;
                  if (r.hdr.status == TBS_STATUS_OK) r.hdr.status = root_of(h, &o);
                  if (r.hdr.status != TBS_STATUS_OK) return;
                  fill_common(h, o, true, r);
                  r.time = r.vstat.time;
              });
        return true;
    case P_GPATH:
        // The object's pathname below the root the replica root answers
        // ("." for that root), and an empty second one.
        serve(proc, xprt, xdr_view_gpath_req_t, xdr_view_gpath_reply_t,
              [&](view_gpath_req_t& q, view_gpath_reply_t& r) {
                  r.hdr.status = object(q.fh);
                  if (r.hdr.status != TBS_STATUS_OK) return;
                  keep_text = o.path.empty() ? "." : o.path;
                  if (keep_text.size() + 1 > q.size1 || q.size2 == 0) {
                      r.hdr.status = TBS_ST_ENAMETOOLONG;
                      return;
                  }
                  r.word1 = static_cast<std::uint32_t>(keep_text.size());
                  r.pname1 = keep_text.data();
                  r.pname2 = no_text;
              });
        return true;
    case P_READLINK:
        serve(proc, xprt, xdr_view_readlink_req_t, xdr_view_readlink_reply_t,
              [&](view_readlink_req_t& q, view_readlink_reply_t& r) {
                  r.hdr.status = object(q.fh);
                  if (r.hdr.status == TBS_STATUS_OK) r.hdr.status = link_text(h, o, &keep_text);
                  if (r.hdr.status != TBS_STATUS_OK) return;
                  if (keep_text.size() + 1 > q.size) {
                      r.hdr.status = TBS_ST_ENAMETOOLONG;
                      return;
                  }
                  r.word = static_cast<std::uint32_t>(keep_text.size());
                  r.pname = keep_text.data();
              });
        return true;
    case P_CLTXT:
    case P_CLTXT_PNAME:
        serve(proc, xprt, xdr_view_readlink_req_t, xdr_view_cltxt_reply_t,
              [&](view_readlink_req_t& q, view_cltxt_reply_t& r) {
                  r.hdr.status = object(q.fh);
                  if (r.hdr.status == TBS_STATUS_OK) r.hdr.status = cltxt_of(h, o, &keep_text);
                  if (r.hdr.status != TBS_STATUS_OK) return;
                  if (keep_text.size() + 1 > q.size) {
                      r.hdr.status = TBS_ST_ENAMETOOLONG;
                      return;
                  }
                  r.word = static_cast<std::uint32_t>(keep_text.size());
                  r.pname = keep_text.data();
                  r.flag = TRUE;  // a repository object's cleartext
              });
        return true;
    case P_READDIR:
    case P_READDIR_EXT:
    case P_READDIR_PLUS: {
        // Both listings: the directory's entries from the offset on.
        auto listing = [&](const view_fhandle_t& dir, std::uint32_t offset, std::uint32_t bytes,
                           std::uint32_t kind, view_readdir_reply_t& r) {
            r.kind = kind;
            r.hdr.status = object(dir);
            if (r.hdr.status == TBS_STATUS_OK && o.kind != KIND_DIR) r.hdr.status = TBS_ST_ENOTDIR;
            std::vector<entry_t> list;
            if (r.hdr.status == TBS_STATUS_OK) r.hdr.status = entries_of(h, o, &list);
            if (r.hdr.status == TBS_STATUS_OK)
                pack_listing(h, o, list, offset, bytes, kind, &keep_buf, &r);
        };
        if (proc == P_READDIR)
            serve(proc, xprt, xdr_view_readdir_req_t, xdr_view_readdir_reply_t,
                  [&](view_readdir_req_t& q, view_readdir_reply_t& r) {
                      listing(q.dir, q.offset, q.bytes, VIEW_READDIR_KIND, r);
                  });
        else
            serve(proc, xprt, xdr_view_readdir_ext_req_t, xdr_view_readdir_reply_t,
                  [&](view_readdir_ext_req_t& q, view_readdir_reply_t& r) {
                      listing(q.dir, q.offset, q.bytes,
                              proc == P_READDIR_PLUS ? VIEW_READDIR_PLUS_KIND : VIEW_READDIR_EXT_KIND,
                              r);
                  });
        return true;
    }
    case P_WHITE_OUT:
    case P_UNWHITE_OUT: {
        // Hiding a name the directory shows, or showing a hidden one again;
        // kept by pathname in the state file, so a restart hides it alike.
        auto hide = [&](view_white_out_req_t& q, view_null_reply_t& r) {
            const char* name = q.dir.name;
            if (!plain_name(name) || std::strcmp(name, ".") == 0) {
                r.hdr.status = TBS_ST_EINVAL;
                return;
            }
            r.hdr.status = object(q.dir.dir);
            if (r.hdr.status == TBS_STATUS_OK && o.kind != KIND_DIR) r.hdr.status = TBS_ST_ENOTDIR;
            if (r.hdr.status != TBS_STATUS_OK) return;
            const std::string at = path_in(o, name);
            if (proc == P_UNWHITE_OUT) {
                if (state.whiteouts.erase(at) == 0) {
                    r.hdr.status = TBS_ST_NOT_FOUND;  // not hidden
                    return;
                }
            } else {
                if (hidden(o, name)) return;  // hidden already
                obj_t c;
                r.hdr.status = child(h, o, name, &c);
                // A name whose element selects no version is still a name.
                if (r.hdr.status == VIEW_ST_NO_VERSION) r.hdr.status = TBS_STATUS_OK;
                if (r.hdr.status != TBS_STATUS_OK) return;
                state.whiteouts.insert(at);
            }
            if (!save_state()) r.hdr.status = TBS_ST_ERROR;
        };
        serve(proc, xprt, proc == P_WHITE_OUT ? xdr_view_white_out_req_t : xdr_view_valid_time_get_req_t,
              xdr_view_null_reply_t, hide);
        return true;
    }
    default: return false;
    }
}

}  // namespace lorvex
