// Cached object lookups: well-known objects, object information, oids and
// dbids, the element and branch of versions, names, pool kinds and masters.
#include <cstring>
#include <string>

#include "db/db_admin.h"
#include "db/db_ident.h"
#include "db/db_obj.h"
#include "db/db_security.h"
#include "ks/strutl.h"
#include "map_internal.h"
#include "qib/acc.h"
#include "qib/caller.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/map_perm.h"
#include "tbs/status.h"

using namespace map_internal;

namespace {

// Whether a name read failed only because the caller's buffer is short:
// the database cuts the name to size - 1 characters, terminated, and
// answers 1.
bool name_cut(int r, int size, const char* buf) {
    // With size 8 the name "abcdefghij" comes back as "abcdefg", whose length 7 equals size - 1,
    // so it was cut. The same result with a shorter text in the buffer is a real database failure.
    // The buffer must hold a terminated string before the read, because it is measured even when
    // the read wrote nothing.
    return r == DB_FAILED && std::strlen(buf) == static_cast<std::size_t>(size - 1);
}

// A name too long for the buffer is the caller's short buffer, whether the
// name came from the cache or the database: "String buffer too small." and
// 1084, the buffer emptied.
tbs_status_t name_too_small(int line, char* buf) {
    // The line comes from the caller, so the logged position is where the short buffer was
    // noticed. Emptying the buffer keeps a cut name from being taken for a whole one.
    buf[0] = '\0';
    tbs_int_error(__FILE__, line, TBS_MSG_BUFFER_TOO_SMALL);
    return TBS_ST_ENAMETOOLONG;
}

// The meta-type of the object bound to each well-known index 0 .. 86.
constexpr qib_mtype_t wk_mtypes[MAP_WKOBJ_SLOTS - 1] = {
    0,  1,  2,  14, 13, 13, 13, 13, 13, 20,  // 0-9
    20, 15, 15, 16, 12, 12, 12, 2,  13, 13,  // 10-19
    18, 24, 0,  16, 16, 16, 16, 16, 16, 16,  // 20-29
    16, 16, 16, 28, 27, 16, 16, 29, 29, 29,  // 30-39
    29, 32, 32, 31, 31, 29, 30, 30, 30, 30,  // 40-49
    30, 13, 0,  13, 31, 27, 27, 27, 27, 32,  // 50-59
    32, 27, 27, 27, 28, 28, 16, 16, 16, 16,  // 60-69
    15, 13, 13, 13, 13, 20, 16, 15, 13, 13,  // 70-79
    43, 44, 0,  0,  0,  0,  0,               // 80-86
};

// Meta-types whose objects have names: 12, 13 to 18, 20, 24, 27 to 44.
bool named_mtype(qib_mtype_t m) {
    return m == 12 || (m >= 13 && m <= 18) || m == 20 || m == 24 || (m >= 27 && m <= 44);
}

}  // namespace

tbs_status_t map_get_wk_obj(qibinfo* qibh, int index, tbs_dbid_t* dbid) {
    // The output is zeroed before anything can fail, so a caller that ignores the status sees 0
    // and not an old value.
    if (dbid != nullptr) *dbid = 0;
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("map_get_wk_obj");
    // The index may come from a client: the cache has 88 slots.
    if (dbid == nullptr || index < 0 || index >= MAP_WKOBJ_SLOTS) return bad_args("map_get_wk_obj");
    ++qibh->wkobj_probes;
    // Zero in a slot means that nothing is known, so a hit needs a nonzero dbid.
    if (qibh->wkobj[index] != 0) {
        ++qibh->wkobj_hits;
        *dbid = qibh->wkobj[index];
        return TBS_STATUS_OK;
    }
    read_txn t(qibh, "map_get_wk_obj", __FILE__);
    if ((st = t.start(__LINE__)) != TBS_STATUS_OK) return st;
    tbs_dbid_t got = 0;
    const int r = db_get_wk_obj(t.dbh(), index, &got);
    // An index with no object bound to it is a success with dbid 0. Storing that 0 leaves the slot
    // looking empty, so the next call asks the database again and notices an object bound in the
    // meantime.
    if (r == DB_NOT_FOUND) {
        got = 0;
    } else if (r != DB_OK) {
        int_error(__FILE__, __LINE__, MAP_MSG_NO_WKOBJ, index);
        return t.tail(TBS_ST_ERROR, r, __LINE__);
    }
    if ((st = t.end(__LINE__)) != TBS_STATUS_OK) return st;
    // The slot is written only after the transaction has ended well, so a failed end leaves the
    // cache as it was.
    qibh->wkobj[index] = got;
    *dbid = got;
    return TBS_STATUS_OK;
}

// This is the reverse of map_get_wk_obj: it tries only the indexes whose entry in wk_mtypes equals
// mtype. For meta-type 24 that is index 21 alone. A search without a match returns OK and leaves
// *index as the caller set it.
tbs_status_t map_find_wk_obj(qibinfo* qibh, tbs_dbid_t dbid, qib_mtype_t mtype, int* index) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("map_find_wk_obj");
    read_txn t(qibh, "map_find_wk_obj", __FILE__);
    bool started = false;
    // wk_mtypes has one entry fewer than the cache has slots, so the last slot has no meta-type to
    // compare and is not searched.
    for (int i = 0; i < MAP_WKOBJ_SLOTS - 1; ++i) {
        if (wk_mtypes[i] != mtype) continue;
        ++qibh->wkobj_probes;
        if (qibh->wkobj[i] != 0) {
            ++qibh->wkobj_hits;
        } else {
            // The transaction starts at the first slot that is not cached and then serves the rest
            // of the walk. If every candidate is cached, no transaction is started.
            if (!started) {
                if (t.start(__LINE__) != TBS_STATUS_OK) {
                    *index = 0;
                    return TBS_ST_ERROR;
                }
                started = true;
            }
            tbs_dbid_t got = 0;
            const int r = db_get_wk_obj(t.dbh(), i, &got);
            if (r == DB_NOT_FOUND) {
                got = 0;
            } else if (r != DB_OK) {
                int_error(__FILE__, __LINE__, MAP_MSG_NO_WKOBJ, i);
                *index = 0;
                return t.tail(TBS_ST_ERROR, r, __LINE__);
            }
            // Each slot read on the way is kept, even when it is not the one sought, so later
            // searches for this meta-type need fewer reads.
            qibh->wkobj[i] = got;
        }
        // Unbound slots hold 0, so without the test for zero a search for dbid 0 would match the
        // first of them.
        if (qibh->wkobj[i] == dbid && dbid != 0) {
            *index = i;
            break;
        }
    }
    if (started) return t.end(__LINE__);
    return TBS_STATUS_OK;
}

// A null output means the value is not wanted, and its cache is not consulted. Through missed the
// caller learns whether the caches were enough, 0, or the database had to be asked, 1.
tbs_status_t map_obj_get_info_general(qibinfo* qibh, tbs_dbid_t dbid, std::uint32_t* flags,
                                      qib_mtype_t* mtype, tbs_dbid_t* type, tbs_oid_t* oid,
                                      int* missed) {
    auto clear = [&] {
        if (flags != nullptr) *flags = 0;
        if (mtype != nullptr) *mtype = 0;
        if (type != nullptr) *type = 0;
        if (oid != nullptr) *oid = tbs_oid_t{};
    };
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("map_obj_get_info_general");
    if (dbid == 0) {
        clear();
        return bad_args("map_obj_get_info_general");
    }
    // Flags, oid, meta-type, type: the first miss ends the lookup.
    bool hit = (flags == nullptr || map_objflags_cache_lookup(qibh, dbid, flags)) &&
               (oid == nullptr || map_oid_cache_lookup_by_dbid(qibh, dbid, oid)) &&
               (mtype == nullptr || map_mtype_cache_lookup(qibh, dbid, mtype)) &&
               (type == nullptr || map_objtype_cache_lookup(qibh, dbid, type));
    if (hit) {
        if (missed != nullptr) *missed = 0;
        return TBS_STATUS_OK;
    }
    if (missed != nullptr) *missed = 1;
    // Lookups before the first miss may already have filled some outputs. Clearing them means that
    // a later failure returns zeros and not a mixture of found and missing values.
    clear();
    std::uint32_t f = 0;
    qib_mtype_t m = 0;
    tbs_dbid_t ty = 0;
    tbs_oid_t o{};
    read_txn t(qibh, "map_obj_get_info_general", __FILE__);
    bool in_txn = false;
    // quick_read_state remembers how this database treats reads outside a transaction: 1 after a
    // refusal, 2 after a success. Inside a transaction the quick read is not tried, whatever the
    // state.
    if (!qibh->in_trans && qibh->quick_read_state != 1) {
        db_handle* dbh = nullptr;
        if ((st = map_get_dbh(qibh, 1, 0, &dbh)) != TBS_STATUS_OK) return st;
        const int r = db_obj_get_info_quick(dbh, dbid, &f, &m, &ty, &o);
        if (r == DB_REFUSED) {
            // A refusal is not an error. Setting the state to 1 makes the next block repeat the
            // read in a transaction within this same call, and later calls go there directly.
            qibh->quick_read_state = 1;
        } else if (r == DB_OK) {
            qibh->quick_read_state = 2;
        } else {
            // No transaction has been started on this path, so the failure is returned directly
            // and not through t.tail.
            return TBS_ST_ERROR;
        }
    }
    if (qibh->in_trans || qibh->quick_read_state == 1) {
        if ((st = t.start(__LINE__)) != TBS_STATUS_OK) return st;
        in_txn = true;
        const int r = db_obj_get_info(t.dbh(), dbid, &f, &m, &ty, &o);
        if (r != DB_OK) return t.tail(TBS_ST_ERROR, r, __LINE__);
    }
    // All four values are saved, whatever the caller asked for. A call for the flags alone can
    // therefore let a following map_obj_get_type be answered from its cache.
    map_objflags_cache_save(qibh, dbid, f);
    map_objtype_cache_save(qibh, dbid, ty);
    map_mtype_cache_save(qibh, dbid, m);
    tbs_oid_t cached{};
    // The oid is saved only when the cache has none for this dbid or holds a different one, so an
    // entry that already agrees is left alone.
    if (!map_oid_cache_lookup_by_dbid(qibh, dbid, &cached) || !tbs_uuid_eq(&cached, &o))
        map_oid_cache_save(qibh, dbid, &o);
    if (in_txn && (st = t.end(__LINE__)) != TBS_STATUS_OK) return st;
    if (flags != nullptr) *flags = f;
    if (mtype != nullptr) *mtype = m;
    if (type != nullptr) *type = ty;
    if (oid != nullptr) *oid = o;
    return TBS_STATUS_OK;
}

tbs_status_t map_obj_get_info(qibinfo* qibh, tbs_dbid_t dbid, std::uint32_t* flags,
                              qib_mtype_t* mtype, tbs_dbid_t* type, tbs_oid_t* oid) {
    return map_obj_get_info_general(qibh, dbid, flags, mtype, type, oid, nullptr);
}

// A single wanted output keeps the cache test to one cache, so a miss elsewhere does not force a
// read. When there is a miss, the general routine still fetches everything.
tbs_status_t map_obj_get_mtype(qibinfo* qibh, tbs_dbid_t dbid, qib_mtype_t* mtype) {
    return map_obj_get_info_general(qibh, dbid, nullptr, mtype, nullptr, nullptr, nullptr);
}

tbs_status_t map_obj_get_mtype_general(qibinfo* qibh, tbs_dbid_t dbid, qib_mtype_t* mtype,
                                       int* missed) {
    return map_obj_get_info_general(qibh, dbid, nullptr, mtype, nullptr, nullptr, missed);
}

tbs_status_t map_obj_get_flags(qibinfo* qibh, tbs_dbid_t dbid, std::uint32_t* flags) {
    return map_obj_get_info_general(qibh, dbid, flags, nullptr, nullptr, nullptr, nullptr);
}

tbs_status_t map_obj_get_type(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t* type) {
    return map_obj_get_info_general(qibh, dbid, nullptr, nullptr, type, nullptr, nullptr);
}

namespace {

tbs_status_t get_oid(qibinfo* qibh, tbs_dbid_t dbid, tbs_oid_t* oid, bool use_cache) {
    *oid = tbs_oid_t{};
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("map_obj_get_oid_general");
    if (dbid == 0) return bad_args("map_obj_get_oid_general");
    // Reading through skips only this lookup. The oid read is still saved below, so
    // map_obj_get_oid_readthru also refreshes what later cached calls will find.
    if (use_cache && map_oid_cache_lookup_by_dbid(qibh, dbid, oid)) return TBS_STATUS_OK;
    read_txn t(qibh, "map_obj_get_oid_general", __FILE__);
    if ((st = t.start(__LINE__)) != TBS_STATUS_OK) return st;
    tbs_oid_t got{};
    const int r = db_obj_get_oid(t.dbh(), dbid, &got);
    if (r != DB_OK) return t.tail(TBS_ST_ERROR, r, __LINE__);
    if ((st = t.end(__LINE__)) != TBS_STATUS_OK) return st;
    map_oid_cache_save(qibh, dbid, &got);
    *oid = got;
    return TBS_STATUS_OK;
}

}  // namespace

tbs_status_t map_obj_get_oid(qibinfo* qibh, tbs_dbid_t dbid, tbs_oid_t* oid) {
    return get_oid(qibh, dbid, oid, true);
}

tbs_status_t map_obj_get_oid_readthru(qibinfo* qibh, tbs_dbid_t dbid, tbs_oid_t* oid) {
    return get_oid(qibh, dbid, oid, false);
}

tbs_status_t map_obj_oid_to_dbid(qibinfo* qibh, const tbs_oid_t* oid, tbs_dbid_t* dbid) {
    *dbid = 0;
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("map_obj_oid_to_dbid");
    const tbs_oid_t null_oid{};
    if (oid == nullptr || tbs_uuid_eq(oid, &null_oid)) return bad_args("map_obj_oid_to_dbid");
    if (map_oid_cache_lookup_by_oid(qibh, oid, dbid)) return TBS_STATUS_OK;
    read_txn t(qibh, "map_obj_oid_to_dbid", __FILE__);
    if ((st = t.start(__LINE__)) != TBS_STATUS_OK) return st;
    // If at least one of the three information caches is on, a single call fetches the dbid
    // together with flags, meta-type and type, which saves a second read when the caller goes on
    // to ask about the object. With all three off only the dbid is fetched.
    const bool with_info =
        qibh->objflags_cache.enabled || qibh->mtype_cache.enabled || qibh->objtype_cache.enabled;
    tbs_dbid_t got = 0;
    std::uint32_t flags = 0;
    qib_mtype_t mtype = 0;
    tbs_dbid_t type = 0;
    const int r = with_info ? db_obj_oid_get_info(t.dbh(), oid, &got, &flags, &mtype, &type)
                            : db_obj_oid_to_dbid(t.dbh(), oid, &got);
    // An unknown oid is an ordinary answer: the transaction is ended normally, its status is not
    // looked at, and nothing is cached, so an object created later will be found.
    if (r == DB_NOT_FOUND) {
        t.end(__LINE__);
        return TBS_ST_NOT_FOUND;
    }
    if (r != DB_OK) return t.tail(TBS_ST_ERROR, r, __LINE__);
    if ((st = t.end(__LINE__)) != TBS_STATUS_OK) return st;
    if (with_info) {
        map_objflags_cache_save(qibh, got, flags);
        map_mtype_cache_save(qibh, got, mtype);
        map_objtype_cache_save(qibh, got, type);
    }
    map_oid_cache_save(qibh, got, oid);
    *dbid = got;
    return TBS_STATUS_OK;
}

namespace {

// The branch flag picks three things that must agree: the name used in messages, the cache and the
// database call. Mixing them would store elements among branches or the reverse.
tbs_status_t ver_get(qibinfo* qibh, tbs_dbid_t version, tbs_dbid_t* out, bool branch) {
    *out = 0;
    const char* getter = branch ? "map_ver_get_branch" : "map_ver_get_elem";
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called(getter);
    // These argument checks run only when tracing is on, since finding the meta-type may itself
    // cost a database read. Without tracing, a version of 0 or of the wrong kind goes on to the
    // cache and the database.
    if (tracing(1)) {
        if (version == 0) return bad_args(getter);
        qib_mtype_t m = 0;
        if ((st = map_obj_get_mtype(qibh, version, &m)) != TBS_STATUS_OK) return st;
        if (m != 3 && m != 6 && m != 8) {
            const std::string text = std::to_string(m);
            tbs_log_int_error(MAP_SUBSYS, &_qib_qib_msg_table, QIB_MSG_OP_NOT_SUPPORTED, __FILE__,
                              __LINE__, nullptr, getter, text.c_str());
            return TBS_ST_ERROR;
        }
    }
    map_hash_cache_t* cache = branch ? &qibh->ver_branch_cache : &qibh->ver_elem_cache;
    if (map_ver_cache_lookup(cache, version, out)) return TBS_STATUS_OK;
    read_txn t(qibh, getter, __FILE__);
    if ((st = t.start(__LINE__)) != TBS_STATUS_OK) return st;
    tbs_dbid_t got = 0;
    const int r = branch ? db_ver_get_branch(t.dbh(), version, &got)
                         : db_ver_get_elem(t.dbh(), version, &got);
    if (r != DB_OK) return t.tail(TBS_ST_ERROR, r, __LINE__);
    if ((st = t.end(__LINE__)) != TBS_STATUS_OK) return st;
    if (cache->enabled) map_ver_cache_save(cache, version, got);
    *out = got;
    return TBS_STATUS_OK;
}

}  // namespace

tbs_status_t map_ver_get_elem(qibinfo* qibh, tbs_dbid_t version, tbs_dbid_t* elem) {
    return ver_get(qibh, version, elem, false);
}

tbs_status_t map_ver_get_branch(qibinfo* qibh, tbs_dbid_t version, tbs_dbid_t* branch) {
    return ver_get(qibh, version, branch, true);
}

tbs_status_t map_obj_get_name(qibinfo* qibh, tbs_dbid_t dbid, int size, char* buf) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("map_obj_get_name");
    // The size is tested before the buffer is touched, since even the terminator written next
    // needs one byte.
    if (buf == nullptr || size <= 0) return bad_args("map_obj_get_name");
    buf[0] = '\0';
    if (dbid == 0) return bad_args("map_obj_get_name");
    qib_mtype_t mtype = 0;
    // The meta-type is needed on every call, not just for the traced check: acls_apply decides by
    // it, and it tells below whether the object is a version.
    if ((st = map_obj_get_mtype(qibh, dbid, &mtype)) != TBS_STATUS_OK) return st;
    if (tracing(1) && !named_mtype(mtype)) {
        const std::string text = std::to_string(mtype);
        tbs_log_int_error(MAP_SUBSYS, &_qib_qib_msg_table, QIB_MSG_OP_NOT_SUPPORTED, __FILE__,
                          __LINE__, nullptr, "map_obj_get_name", text.c_str());
        return TBS_ST_ERROR;
    }
    bool apply = false;
    if ((st = acls_apply(qibh, mtype, &apply)) != TBS_STATUS_OK) return st;
    // Cached names carry no record of who may see them, so when access lists apply the cache is
    // passed over and the database checks the caller every time.
    if (!apply && qibh->name_cache.enabled) {
        ++qibh->name_cache.probes;
        if (const map_name_entry_t* e = map_name_cache_find(qibh, dbid)) {
            ++qibh->name_cache.hits;
            if (strutl_cpy_buf(buf, e->name, static_cast<std::size_t>(size)) != 0)
                return name_too_small(__LINE__, buf);
            return TBS_STATUS_OK;
        }
    }
    read_txn t(qibh, "map_obj_get_name", __FILE__);
    // A transaction is used if one is already open, or if no access lists apply and quick reads
    // were refused before. With access lists and no open transaction the result is false even in
    // state 1, and the quick credential calls are used.
    const bool in_txn = qibh->in_trans || (!apply && qibh->quick_read_state == 1);
    db_handle* dbh = nullptr;
    if (in_txn) {
        if ((st = t.start(__LINE__)) != TBS_STATUS_OK) return st;
        dbh = t.dbh();
    } else if ((st = map_get_dbh(qibh, 1, 0, &dbh)) != TBS_STATUS_OK) {
        return st;
    }
    int r = DB_OK;
    if (apply) {
        tbs_dbid_t perm_object = 0;
        // For these three meta-types the element is looked up and handed to the permission check
        // along with the object. For others perm_object stays 0.
        if (mtype == 3 || mtype == 6 || mtype == 8) {
            if ((st = map_ver_get_elem(qibh, dbid, &perm_object)) != TBS_STATUS_OK) return st;
        }
        credutl_whole_credentials_t whole{};
        if ((st = caller_whole(&whole)) != TBS_STATUS_OK) return st;
        // cred_read is given both forms of the same read, one for whole credentials and one for
        // sid credentials. Both write to buf and return a database result, so the code after it
        // need not know which one ran.
        r = cred_read(
            qibh, &whole,
            [&](const credutl_whole_credentials_t* w) {
                return in_txn ? db_obj_get_name_whole_cred(dbh, dbid, perm_object, size, w,
                                                           MAP_PERM_VISIBLE, buf)
                              : db_obj_get_name_whole_cred_quick(dbh, dbid, perm_object, size, w,
                                                                 MAP_PERM_VISIBLE, buf);
            },
            [&](const credutl_sid_credentials_t* c) {
                return in_txn ? db_obj_get_name_cred(dbh, dbid, perm_object, size, c,
                                                     MAP_PERM_VISIBLE, buf)
                              : db_obj_get_name_cred_quick(dbh, dbid, perm_object, size, c,
                                                           MAP_PERM_VISIBLE, buf);
            });
        // A denied caller gets the same status as for an object that does not exist, with an empty
        // buffer, so the answer does not reveal that the object is there.
        if (r == DB_PERMISSION_DENIED) {
            buf[0] = '\0';
            if (in_txn) t.end(__LINE__);
            return TBS_ST_NOT_FOUND;
        }
    } else {
        r = in_txn ? db_obj_get_name(dbh, dbid, size, buf) : db_obj_get_name_quick(dbh, dbid, size, buf);
        if (!in_txn) {
            // The refused quick read is repeated in a transaction and finished inside this branch.
            // in_txn is still false, so falling through to the common ending would skip t.end.
            if (r == DB_REFUSED) {
                qibh->quick_read_state = 1;
                if ((st = t.start(__LINE__)) != TBS_STATUS_OK) return st;
                r = db_obj_get_name(t.dbh(), dbid, size, buf);
                if (name_cut(r, size, buf)) {
                    if ((st = t.end(__LINE__)) != TBS_STATUS_OK) return st;
                    return name_too_small(__LINE__, buf);
                }
                if (r != DB_OK) return t.tail(TBS_ST_ERROR, r, __LINE__);
                map_add_nce(qibh, dbid, 0, buf);
                return t.end(__LINE__);
            }
            if (r == DB_OK) qibh->quick_read_state = 2;
        }
    }
    // A short buffer is the caller's matter and not a database failure, so the transaction ends
    // normally. Returning here also keeps the cut name out of the name cache.
    if (name_cut(r, size, buf)) {
        if (in_txn && (st = t.end(__LINE__)) != TBS_STATUS_OK) return st;
        return name_too_small(__LINE__, buf);
    }
    if (r != DB_OK) {
        buf[0] = '\0';
        if (!in_txn) return TBS_ST_ERROR;
        return t.tail(TBS_ST_ERROR, r, __LINE__);
    }
    // The entry goes in with meta-type 0, meaning not recorded. map_obj_resolve_name fills it in
    // when a search by name first needs it.
    map_add_nce(qibh, dbid, 0, buf);
    if (in_txn) return t.end(__LINE__);
    return TBS_STATUS_OK;
}

tbs_status_t map_obj_resolve_name(qibinfo* qibh, qib_mtype_t mtype, const char* name,
                                  tbs_dbid_t* dbid) {
    *dbid = 0;
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("map_obj_resolve_name");
    if (name == nullptr) return bad_args("map_obj_resolve_name");
    // Unlike in map_obj_get_name, this check runs without tracing too, so an unnamed meta-type
    // never reaches the cache or the database.
    if (!named_mtype(mtype)) {
        const std::string text = std::to_string(mtype);
        tbs_log_int_error(MAP_SUBSYS, &_qib_qib_msg_table, QIB_MSG_OP_NOT_SUPPORTED, __FILE__,
                          __LINE__, nullptr, "map_obj_resolve_name", text.c_str());
        return TBS_ST_ERROR;
    }
    bool apply = false;
    if ((st = acls_apply(qibh, mtype, &apply)) != TBS_STATUS_OK) return st;
    if (!apply && qibh->name_cache.enabled && qibh->name_cache.table != nullptr) {
        ++qibh->name_cache.probes;
        hash_scan* scan = nullptr;
        long* key = nullptr;
        void* data = nullptr;
        // The table has integer keys, so finding a name means walking the entries until one fits.
        // The cost of a miss grows with the size of the cache.
        while (hash_int_next_in_order(qibh->name_cache.table, &scan, &key, &data) == 1) {
            auto* e = static_cast<map_name_entry_t*>(data);
            // Objects of different meta-types may share a name, so the text alone does not decide.
            // An entry with meta-type 0 stays a candidate until its real one is known.
            if (std::strcmp(e->name, name) != 0 || (e->mtype != 0 && e->mtype != mtype)) continue;
            if (e->mtype == 0) {
                qib_mtype_t m = 0;
                if ((st = map_obj_get_mtype(qibh, e->dbid, &m)) != TBS_STATUS_OK) {
                    // The scan is stopped partway through the table, so it has to be ended before
                    // leaving the loop early, both here and on a match.
                    hash_term_scan(&scan);
                    return st;
                }
                // The meta-type is kept in the entry, so the next search for this name can judge
                // it without another lookup.
                e->mtype = m;
            }
            if (e->mtype == mtype) {
                hash_term_scan(&scan);
                ++qibh->name_cache.hits;
                *dbid = e->dbid;
                return TBS_STATUS_OK;
            }
        }
    } else if (!apply && qibh->name_cache.enabled) {
        // An enabled cache that has no table yet still counts a probe, so the hit rate includes
        // these misses.
        ++qibh->name_cache.probes;
    }
    read_txn t(qibh, "map_obj_resolve_name", __FILE__);
    if ((st = t.start(__LINE__)) != TBS_STATUS_OK) return st;
    tbs_dbid_t got = 0;
    int r = DB_OK;
    if (apply) {
        credutl_whole_credentials_t whole{};
        if ((st = caller_whole(&whole)) != TBS_STATUS_OK) return st;
        r = cred_read(
            qibh, &whole,
            [&](const credutl_whole_credentials_t* w) {
                return db_obj_resolve_name_whole_cred(t.dbh(), mtype, name, w, MAP_PERM_VISIBLE,
                                                      &got);
            },
            [&](const credutl_sid_credentials_t* c) {
                return db_obj_resolve_name_cred(t.dbh(), mtype, name, c, MAP_PERM_VISIBLE, &got);
            });
    } else {
        r = db_obj_resolve_name(t.dbh(), mtype, name, &got);
    }
    // Denied and absent names give the same status, as in map_obj_get_name, and neither is cached.
    if (r == DB_PERMISSION_DENIED || r == DB_NOT_FOUND) {
        t.end(__LINE__);
        return TBS_ST_NOT_FOUND;
    }
    if (r != DB_OK) return t.tail(TBS_ST_ERROR, r, __LINE__);
    // Here the meta-type is known and goes into the entry, so a later search by name can match it
    // directly.
    map_add_nce(qibh, got, mtype, name);
    if ((st = t.end(__LINE__)) != TBS_STATUS_OK) return st;
    *dbid = got;
    return TBS_STATUS_OK;
}

tbs_status_t map_pool_get_poolkind(qibinfo* qibh, tbs_dbid_t pool, std::int32_t* kind) {
    *kind = 0;
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("map_pool_get_poolkind");
    if (pool == 0) return bad_args("map_pool_get_poolkind");
    map_slot_stats_t& s = qibh->poolkind_stats;
    if (s.enabled) {
        ++s.probes;
        for (const map_poolkind_slot_t& slot : qibh->poolkind) {
            if (slot.pool == pool) {
                ++s.hits;
                *kind = slot.kind;
                return TBS_STATUS_OK;
            }
        }
    }
    read_txn t(qibh, "map_pool_get_poolkind", __FILE__);
    if ((st = t.start(__LINE__)) != TBS_STATUS_OK) return st;
    qib_pool_info_t info{};
    const int r = db_pool_get_info(t.dbh(), pool, &info);
    if (r != DB_OK) return t.tail(TBS_ST_ERROR, r, __LINE__);
    // The kind is copied out before db_pool_free_info releases the structure, and that release
    // comes before t.end because it still uses the transaction's database handle.
    const std::int32_t got = static_cast<std::int32_t>(info.kind);
    db_pool_free_info(t.dbh(), &info);
    if ((st = t.end(__LINE__)) != TBS_STATUS_OK) return st;
    // Slots are filled only after a clean end, and only while the cache is on, so a failed read
    // leaves nothing behind for the loop above to find.
    if (s.enabled) push_slot(qibh->poolkind, {pool, got});
    *kind = got;
    return TBS_STATUS_OK;
}

tbs_status_t map_get_master(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t* master) {
    *master = 0;
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("map_get_master");
    map_slot_stats_t& s = qibh->master_stats;
    if (s.enabled) {
        ++s.probes;
        for (const map_master_slot_t& slot : qibh->master) {
            // Without the second test a request for dbid 0 could match a slot that holds 0. Zero
            // is not refused here as it is in map_pool_get_poolkind; it simply goes to the
            // database.
            if (slot.dbid == dbid && dbid != 0) {
                ++s.hits;
                *master = slot.master;
                return TBS_STATUS_OK;
            }
        }
    }
    read_txn t(qibh, "map_get_master", __FILE__);
    if ((st = t.start(__LINE__)) != TBS_STATUS_OK) return st;
    tbs_dbid_t got = 0;
    const int r = db_obj_get_master(t.dbh(), dbid, &got);
    // An object with no master on record is reported as not found and not remembered, so each such
    // call reads the database again.
    if (r == DB_NOT_FOUND) {
        t.end(__LINE__);
        return TBS_ST_NOT_FOUND;
    }
    if (r != DB_OK) return t.tail(TBS_ST_ERROR, r, __LINE__);
    if ((st = t.end(__LINE__)) != TBS_STATUS_OK) return st;
    if (s.enabled) push_slot(qibh->master, {dbid, got});
    *master = got;
    return TBS_STATUS_OK;
}

namespace {

// A slot owns its copy of the name. The null left behind also makes the slot count as empty, since
// map_get_userobj skips slots without a name.
void release_userobj(map_userobj_slot_t* slot) {
    stg_free(slot->name);
    slot->name = nullptr;
}

}  // namespace

tbs_status_t map_get_userobj(qibinfo* qibh, tbs_dbid_t domain, const char* name,
                             tbs_dbid_t* dbid) {
    if (dbid != nullptr) *dbid = 0;
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("map_get_userobj");
    if (name == nullptr || dbid == nullptr) return bad_args("map_get_userobj");
    map_slot_stats_t& s = qibh->userobj_stats;
    if (s.enabled) {
        ++s.probes;
        for (const map_userobj_slot_t& slot : qibh->userobj) {
            // The domain is part of the key: the same name in two domains is two different users
            // and takes two slots.
            if (slot.name != nullptr && slot.domain == domain && std::strcmp(slot.name, name) == 0) {
                ++s.hits;
                *dbid = slot.dbid;
                return TBS_STATUS_OK;
            }
        }
    }
    read_txn t(qibh, "map_get_userobj", __FILE__);
    if ((st = t.start(__LINE__)) != TBS_STATUS_OK) return st;
    tbs_dbid_t got = 0;
    const int r = db_user_lookup_identity(t.dbh(), domain, name, &got);
    if (r == DB_NOT_FOUND) {
        t.end(__LINE__);
        return TBS_ST_NOT_FOUND;
    }
    if (r != DB_OK) return t.tail(TBS_ST_ERROR, r, __LINE__);
    if ((st = t.end(__LINE__)) != TBS_STATUS_OK) return st;
    if (s.enabled) {
        // The cache needs its own copy because the caller's string may not outlive the call. If
        // the copy cannot be made, the dbid is still returned and only the caching is skipped.
        char* copy = stg_strdup(name);
        // release_userobj is passed along because these slots own memory, unlike the pool kind and
        // master slots, which hold plain numbers.
        if (copy != nullptr) push_slot(qibh->userobj, {domain, copy, got}, release_userobj);
    }
    *dbid = got;
    return TBS_STATUS_OK;
}
