// The stand-in's registry: the twelve databases in files of the folder's
// "registry" directory, with entry handles and the two stamps.
//
// Files:
//   registry/server   "svr_dtm <uuid>": the server stamp (made when missing)
//   registry/<name>   one per database (the database's name): a line
//                     "dtm <uuid>" (the database stamp), then one line per
//                     entry, "<handle> <entry text>" in handle order.  A
//                     seeded line holding an entry text alone (it begins
//                     with "-") gets the next handle when the file is read.
// The files are read at start and rewritten on every change.
//
// Every change moves the database stamp (and the registry-wide stamp sent
// as the third uuid of get-dtm; the fourth is null).  An addition must carry
// the database's current stamp and the server stamp (else 1026); a removal
// names its entry by handle and is held to the server stamp only.
//
// Lookups run in batches after the server cursor, which names the handle of
// the last entry returned: a full batch hands back its last handle, a
// shorter one 0 (no more).  A batch of one entry goes in the reply's
// single-entry form, others as an array.  Region "" matches every entry;
// another region matches the entries whose "-region" is that text.  What
// the lookups match:
//   by string     the item's value equals the key
//   by uuid       the item's value reads as a uuid equal to the key
//   by attribute  the item's value is an attribute list ("a=1,b,c=x"); it
//                 matches when a member is named by the first text and,
//                 unless the second text is empty, has it as its value
//   by pattern    every pattern (shell wildcards) matches the whole entry
//                 text (no patterns: every entry)
// The access check compares the password with the first line of the
// folder's "password" file (none: 1002; another password: 1063); no
// password is ever logged, and both are wiped after the comparison.  The
// backup list lives in the folder's "backup" file; configuration changes
// are written to "conf_changes" ("clnt|svr <code> <text>"), and the server
// codes 12 and 13 make the stand-in a registry server and no more one.
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>
#include <vector>

#include "brenx/brenx_proto.h"
#include "brenx/rgy_entry.h"
#include "standin.h"
#include "tbs/status.h"
#include "tbs/uuid.h"

namespace standin {

namespace {

struct record {
    std::uint32_t handle;
    std::string text;
};

struct database {
    tbs_uuid_t dtm{};
    std::uint32_t next_handle = 1;
    std::vector<record> records;  // handle order
};

database dbs[RGY_DB_COUNT];
tbs_uuid_t svr_dtm{};
tbs_uuid_t registry_dtm{};

constexpr tbs_status_t RGY_MODIFIED = 1026;
constexpr int SVR_CONF_START = 12;
constexpr int SVR_CONF_STOP = 13;
constexpr tbs_status_t NOT_REGISTRY_SERVER = 1029;

tbs_uuid_t new_uuid() {
    static std::mt19937_64 gen{std::random_device{}()};
    tbs_uuid_t u;
    std::uint64_t a = gen(), b = gen();
    std::memcpy(&u, &a, 8);
    std::memcpy(reinterpret_cast<char*>(&u) + 8, &b, 8);
    return u;
}

std::string uuid_text(const tbs_uuid_t& u) {
    char buf[TBS_UUID_STR_SIZE];
    return tbs_uuid_to_str(&u, buf) != nullptr ? buf : "";
}

bool uuid_eq(const tbs_uuid_t& a, const tbs_uuid_t& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string db_file(int db) {
    return folder_file(std::string("registry/") + registry_db_name(static_cast<unsigned>(db)));
}

void save_db(int db) {
    std::string text = "dtm " + uuid_text(dbs[db].dtm) + "\n";
    for (const record& r : dbs[db].records) text += std::to_string(r.handle) + " " + r.text + "\n";
    write_text(db_file(db), text);
}

void changed(int db) {
    dbs[db].dtm = new_uuid();
    registry_dtm = new_uuid();
    save_db(db);
}

bool read_uuid_line(const std::string& line, const char* key, tbs_uuid_t* u) {
    std::istringstream in(line);
    std::string k, v;
    return (in >> k >> v) && k == key && tbs_str_to_uuid(v.c_str(), u) == TBS_STATUS_OK;
}

// The last value of the key in the entry text; false when it has none (or
// the text does not read as an entry).
bool item_value(const std::string& text, const char* key, std::string* value) {
    rgy_flex_entry items{};
    if (rgy_expand_flex_entry(text.c_str(), &items) != TBS_STATUS_OK) return false;
    const rgy_item* it = rgy_find_item(&items, key);
    if (it != nullptr) *value = it->value;
    rgy_destroy_flex_entry(&items);
    return it != nullptr;
}

bool in_region(const std::string& text, const char* region) {
    if (region == nullptr || *region == '\0') return true;
    std::string v;
    return item_value(text, "-region", &v) && v == region;
}

bool attr_matches(const std::string& list, const char* name, const char* value) {
    std::istringstream in(list);
    std::string member;
    while (std::getline(in, member, ',')) {
        const std::size_t eq = member.find('=');
        const std::string n = member.substr(0, eq);
        if (n != name) continue;
        if (value == nullptr || *value == '\0') return true;
        if (eq != std::string::npos && member.substr(eq + 1) == value) return true;
    }
    return false;
}

// What a lookup selects.
struct selection {
    enum { all, by_string, by_uuid, by_attr, by_pattern } kind = all;
    const char* item = nullptr;
    const char* key = nullptr;
    tbs_uuid_t uuid{};
    const char* text2 = nullptr;
    char** patterns = nullptr;
    std::uint32_t pattern_count = 0;
};

bool selects(const selection& s, const std::string& text) {
    std::string v;
    switch (s.kind) {
    case selection::all: return true;
    case selection::by_string: return item_value(text, s.item, &v) && v == s.key;
    case selection::by_uuid: {
        tbs_uuid_t u{};
        return item_value(text, s.item, &v) && tbs_str_to_uuid(v.c_str(), &u) == TBS_STATUS_OK &&
               uuid_eq(u, s.uuid);
    }
    case selection::by_attr: return item_value(text, s.item, &v) && attr_matches(v, s.key, s.text2);
    case selection::by_pattern:
        for (std::uint32_t i = 0; i < s.pattern_count; ++i)
            if (s.patterns[i] == nullptr || fnmatch(s.patterns[i], text.c_str(), 0) != 0)
                return false;
        return true;
    }
    return false;
}

bool valid_db(int db) {
    return db >= 0 && db < RGY_DB_COUNT;
}

void answer_lookup(ks_svcxprt* xprt, int db, const char* region, rgy_svr_cursor_h_t cursor, int max,
                   const selection& sel) {
    brenx_registry_get_reply_t reply{};
    if (!valid_db(db) || max < 1) {
        reply.hdr.status = TBS_ST_EINVAL;
        ks_svc_sendreply(xprt, ks_xdrproc(xdr_brenx_registry_get_reply_t), &reply);
        return;
    }
    const int room = opts.overfill ? max + 1 : max;
    std::vector<rgy_svr_entry_t> out;
    for (const record& r : dbs[db].records) {
        if (static_cast<int>(out.size()) >= room) break;
        if (r.handle <= cursor || !in_region(r.text, region) || !selects(sel, r.text)) continue;
        out.push_back(rgy_svr_entry_t{r.handle, const_cast<char*>(r.text.c_str())});
    }
    reply.id = rgy_id_t{dbs[db].dtm, svr_dtm};
    reply.cursor = static_cast<int>(out.size()) >= max ? out.back().handle : 0;
    if (max == 1 && out.size() <= 1) {
        reply.mode = 1;
        reply.single = out.empty() ? nullptr : &out[0];
    } else {
        reply.count = static_cast<std::uint32_t>(out.size());
        reply.entries = out.data();
    }
    ks_svc_sendreply(xprt, ks_xdrproc(xdr_brenx_registry_get_reply_t), &reply);
}

template <class Req>
void lookup(ks_svcxprt* xprt, bool_t (*x)(XDR*, Req*), brenx_registry_get_req_t Req::*head,
            selection (*select)(Req&)) {
    Req req;
    const xdrproc_t xp = ks_xdrproc(x);
    if (!get_args(xprt, xp, &req)) return;
    brenx_registry_get_req_t& h = req.*head;
    answer_lookup(xprt, h.db, h.region, h.cursor, h.max_wanted, select(req));
    free_args(xprt, xp, &req);
}

void do_get(ks_svcxprt* xprt) {
    brenx_registry_get_req_t req;
    const xdrproc_t xp = ks_xdrproc(xdr_brenx_registry_get_req_t);
    if (!get_args(xprt, xp, &req)) return;
    answer_lookup(xprt, req.db, req.region, req.cursor, req.max_wanted, selection{});
    free_args(xprt, xp, &req);
}

void do_pattern(ks_svcxprt* xprt) {
    brenx_registry_get_pattern_req_t req;
    const xdrproc_t xp = ks_xdrproc(xdr_brenx_registry_get_pattern_req_t);
    if (!get_args(xprt, xp, &req)) return;
    const selection s{selection::by_pattern, nullptr,          nullptr, {}, nullptr,
                      req.patterns,          req.pattern_count};
    answer_lookup(xprt, req.db, req.region, req.cursor, req.max_wanted, s);
    free_args(xprt, xp, &req);
}

void do_add(ks_svcxprt* xprt) {
    brenx_registry_add_req_t req;
    const xdrproc_t xp = ks_xdrproc(xdr_brenx_registry_add_req_t);
    if (!get_args(xprt, xp, &req)) return;
    tbs_status_t st = TBS_STATUS_OK;
    rgy_flex_entry items{};
    if (!valid_db(req.db)) {
        st = TBS_ST_EINVAL;
    } else if (!uuid_eq(req.id.dtm, dbs[req.db].dtm) || !uuid_eq(req.id.svr_dtm, svr_dtm)) {
        st = RGY_MODIFIED;
    } else if (opts.reject_adds > 0) {
        opts.reject_adds -= 1;
        st = RGY_MODIFIED;
    } else if (rgy_expand_flex_entry(req.text, &items) != TBS_STATUS_OK) {
        st = TBS_ST_EINVAL;
    } else {
        database& d = dbs[req.db];
        d.records.push_back(record{d.next_handle++, req.text != nullptr ? req.text : ""});
        changed(req.db);
    }
    rgy_destroy_flex_entry(&items);
    free_args(xprt, xp, &req);
    reply_status(xprt, st);
}

void do_remove(ks_svcxprt* xprt) {
    brenx_registry_remove_req_t req;
    if (!get_args(xprt, ks_xdrproc(xdr_brenx_registry_remove_req_t), &req)) return;
    tbs_status_t st = TBS_ST_NOT_FOUND;
    if (!valid_db(req.db)) {
        st = TBS_ST_EINVAL;
    } else if (!uuid_eq(req.id.svr_dtm, svr_dtm)) {
        st = RGY_MODIFIED;
    } else {
        auto& recs = dbs[req.db].records;
        auto it = std::find_if(recs.begin(), recs.end(),
                               [&](const record& r) { return r.handle == req.handle; });
        if (it != recs.end()) {
            recs.erase(it);
            changed(req.db);
            st = TBS_STATUS_OK;
        }
    }
    reply_status(xprt, st);
}

void do_chk_access(ks_svcxprt* xprt) {
    brenx_registry_chk_access_req_t req;
    const xdrproc_t xp = ks_xdrproc(xdr_brenx_registry_chk_access_req_t);
    if (!get_args(xprt, xp, &req)) return;
    const std::string path = folder_file("password");
    tbs_status_t st = TBS_ST_NOT_FOUND;
    if (std::FILE* f = std::fopen(path.c_str(), "r")) {
        std::fclose(f);
        std::string pw = read_text(path);
        const std::size_t line_end = std::min(pw.find('\n'), pw.size());
        const char* given = req.password != nullptr ? req.password : "";
        st = pw.compare(0, line_end, given) == 0 ? TBS_STATUS_OK : TBS_ST_EACCES;
        explicit_bzero(pw.data(), pw.size());
    }
    // Neither password is logged, and neither outlives the check.
    if (req.password != nullptr) explicit_bzero(req.password, std::strlen(req.password));
    free_args(xprt, xp, &req);
    reply_status(xprt, st);
}

void do_get_id(ks_svcxprt* xprt, bool dtm) {
    brenx_registry_db_req_t req;
    if (!get_args(xprt, ks_xdrproc(xdr_brenx_registry_get_id_req_t), &req)) return;
    const tbs_status_t st = valid_db(req.db) ? TBS_STATUS_OK : TBS_ST_EINVAL;
    const rgy_id_t id = valid_db(req.db) ? rgy_id_t{dbs[req.db].dtm, svr_dtm} : rgy_id_t{};
    if (dtm) {
        brenx_registry_get_dtm_reply_t reply{};
        reply.hdr.status = st;
        reply.id = id;
        reply.u3 = registry_dtm;
        ks_svc_sendreply(xprt, ks_xdrproc(xdr_brenx_registry_get_dtm_reply_t), &reply);
    } else {
        brenx_registry_get_id_reply_t reply{};
        reply.hdr.status = st;
        reply.id = id;
        ks_svc_sendreply(xprt, ks_xdrproc(xdr_brenx_registry_get_id_reply_t), &reply);
    }
}

// The database list: per database its index, name, two stamps and number of
// entries.  The request carries 3 and the selector (not used).
void do_db_list(ks_svcxprt* xprt) {
    brenx_registry_db_req_t req;
    if (!get_args(xprt, ks_xdrproc(xdr_brenx_registry_get_db_req_t), &req)) return;
    rgy_db_info_t infos[RGY_DB_COUNT];
    for (int i = 0; i < RGY_DB_COUNT; ++i)
        infos[i] =
            rgy_db_info_t{i, const_cast<char*>(registry_db_name(static_cast<unsigned>(i))),
                          dbs[i].dtm, svr_dtm, static_cast<std::int32_t>(dbs[i].records.size())};
    brenx_registry_get_db_reply_t reply{};
    reply.count = RGY_DB_COUNT;
    reply.infos = infos;
    ks_svc_sendreply(xprt, ks_xdrproc(xdr_brenx_registry_get_db_reply_t), &reply);
}

void do_conf(ks_svcxprt* xprt, bool server) {
    brenx_registry_conf_req_t req;
    const xdrproc_t xp =
        ks_xdrproc(server ? xdr_brenx_registry_svr_conf_req_t : xdr_brenx_registry_clnt_conf_req_t);
    if (!get_args(xprt, xp, &req)) return;
    const std::string line = std::string(server ? "svr " : "clnt ") + std::to_string(req.code) +
                             " " + (req.text != nullptr ? req.text : "") + "\n";
    write_text(folder_file("conf_changes"), read_text(folder_file("conf_changes")) + line);
    if (server && req.code == SVR_CONF_START && opts.registry_status == NOT_REGISTRY_SERVER)
        opts.registry_status = 0;
    if (server && req.code == SVR_CONF_STOP) opts.registry_status = NOT_REGISTRY_SERVER;
    free_args(xprt, xp, &req);
    reply_status(xprt, TBS_STATUS_OK);
}

void do_get_backup(ks_svcxprt* xprt) {
    brenx_registry_get_backup_req_t req;
    if (!get_args(xprt, ks_xdrproc(xdr_brenx_registry_get_backup_req_t), &req)) return;
    std::string text = read_text(folder_file("backup"));
    text = text.substr(0, text.find('\n'));
    brenx_registry_get_backup_reply_t reply{};
    reply.text = const_cast<char*>(text.c_str());
    ks_svc_sendreply(xprt, ks_xdrproc(xdr_brenx_registry_get_backup_reply_t), &reply);
}

void do_set_backup(ks_svcxprt* xprt) {
    brenx_registry_set_backup_req_t req;
    const xdrproc_t xp = ks_xdrproc(xdr_brenx_registry_set_backup_req_t);
    if (!get_args(xprt, xp, &req)) return;
    write_text(folder_file("backup"), std::string(req.text != nullptr ? req.text : "") + "\n");
    free_args(xprt, xp, &req);
    reply_status(xprt, TBS_STATUS_OK);
}

bool is_registry_proc(std::uint32_t proc) {
    switch (proc) {
    case BRENX_PROC_RGY_GET_ID:
    case BRENX_PROC_RGY_FINDBYSTRING:
    case BRENX_PROC_RGY_FINDBYUUID:
    case BRENX_PROC_RGY_GET:
    case BRENX_PROC_RGY_ADD:
    case BRENX_PROC_RGY_REMOVE:
    case BRENX_PROC_RGY_CHK_ACCESS:
    case BRENX_PROC_RGY_GET_DTM:
    case BRENX_PROC_RGY_GET_DB:
    case BRENX_PROC_RGY_GET_BACKUP:
    case BRENX_PROC_RGY_SET_BACKUP:
    case BRENX_PROC_RGY_FINDBYATTR:
    case BRENX_PROC_RGY_GET_PATTERN: return true;
    default: return false;
    }
}

}  // namespace

void registry_load() {
    ::mkdir(folder_file("registry").c_str(), 0755);
    const std::string server = folder_file("registry/server");
    std::istringstream sin(read_text(server));
    std::string line;
    if (!std::getline(sin, line) || !read_uuid_line(line, "svr_dtm", &svr_dtm)) {
        svr_dtm = new_uuid();
        write_text(server, "svr_dtm " + uuid_text(svr_dtm) + "\n");
    }
    registry_dtm = new_uuid();
    for (int db = 0; db < RGY_DB_COUNT; ++db) {
        database& d = dbs[db];
        std::istringstream in(read_text(db_file(db)));
        bool have_dtm = false;
        std::vector<std::string> seeded;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            if (line[0] == '-') {
                seeded.push_back(line);
            } else if (read_uuid_line(line, "dtm", &d.dtm)) {
                have_dtm = true;
            } else {
                std::istringstream r(line);
                std::uint32_t h = 0;
                std::string text;
                if (!(r >> h) || h == 0) continue;
                std::getline(r >> std::ws, text);
                d.records.push_back(record{h, text});
            }
        }
        std::sort(d.records.begin(), d.records.end(),
                  [](const record& a, const record& b) { return a.handle < b.handle; });
        for (const record& r : d.records) d.next_handle = std::max(d.next_handle, r.handle + 1);
        for (std::string& s : seeded) d.records.push_back(record{d.next_handle++, s});
        if (!have_dtm) d.dtm = new_uuid();
        if (!have_dtm || !seeded.empty()) save_db(db);
    }
}

bool registry_dispatch(std::uint32_t proc, ks_svcxprt* xprt) {
    if (is_registry_proc(proc) && opts.registry_status != 0) {
        // Only the header goes back: the body of a failed reply is absent.
        reply_status(xprt, opts.registry_status);
        return true;
    }
    switch (proc) {
    case BRENX_PROC_RGY_GET_ID: do_get_id(xprt, false); return true;
    case BRENX_PROC_RGY_GET_DTM: do_get_id(xprt, true); return true;
    case BRENX_PROC_RGY_GET: do_get(xprt); return true;
    case BRENX_PROC_RGY_FINDBYSTRING:
        lookup<brenx_registry_findbystring_req_t>(
            xprt, xdr_brenx_registry_findbystring_req_t, &brenx_registry_findbystring_req_t::head,
            [](brenx_registry_findbystring_req_t& r) {
                return selection{selection::by_string, r.item, r.key};
            });
        return true;
    case BRENX_PROC_RGY_FINDBYUUID:
        lookup<brenx_registry_findbyuuid_req_t>(
            xprt, xdr_brenx_registry_findbyuuid_req_t, &brenx_registry_findbyuuid_req_t::head,
            [](brenx_registry_findbyuuid_req_t& r) {
                return selection{selection::by_uuid, r.item, nullptr, r.key};
            });
        return true;
    case BRENX_PROC_RGY_FINDBYATTR:
        lookup<brenx_registry_findbyattr_req_t>(
            xprt, xdr_brenx_registry_findbyattr_req_t, &brenx_registry_findbyattr_req_t::head,
            [](brenx_registry_findbyattr_req_t& r) {
                return selection{selection::by_attr, r.item, r.text1, {}, r.text2};
            });
        return true;
    case BRENX_PROC_RGY_GET_PATTERN: do_pattern(xprt); return true;
    case BRENX_PROC_RGY_ADD: do_add(xprt); return true;
    case BRENX_PROC_RGY_REMOVE: do_remove(xprt); return true;
    case BRENX_PROC_RGY_CHK_ACCESS: do_chk_access(xprt); return true;
    case BRENX_PROC_RGY_GET_DB: do_db_list(xprt); return true;
    case BRENX_PROC_RGY_CLNT_CONF: do_conf(xprt, false); return true;
    case BRENX_PROC_RGY_SVR_CONF: do_conf(xprt, true); return true;
    case BRENX_PROC_RGY_GET_BACKUP: do_get_backup(xprt); return true;
    case BRENX_PROC_RGY_SET_BACKUP: do_set_backup(xprt); return true;
    default: return false;
    }
}

}  // namespace standin
