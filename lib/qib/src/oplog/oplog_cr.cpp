// Configuration-record trees of operation-log entries: a record of the
// database turned into a self-contained tree of qib_oplog_cr_t, a record
// described once per reading and referred to by the oid of its first
// derived object afterwards (the table of known records), and the release
// of a tree.
//
// A damaged database may hold a record that refers back to itself through
// its sub-records; the walk keeps the records on the path being built, so
// such a cycle is an internal error instead of a recursion without end, and
// it runs on an explicit stack, so no depth of tree exhausts the process's.
#include <cstring>
#include <vector>

#include "ks/hash.h"
#include "ks/pfm.h"
#include "ks/stg.h"
#include "oplog_internal.h"
#include "qib/cr.h"
#include "qib/utl_restart.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"

namespace {

// The table of known records: dbid to the oid of the record's first
// derived object.
constexpr std::uint32_t table_size = 100;
constexpr std::uint32_t table_growth = 3;

// Frees what rec holds (nested records with their blocks), iteratively.
void free_tree(qibinfo* qibh, qib_oplog_cr_t* rec) {
    if (rec == nullptr) return;
    std::vector<qib_oplog_cr_t*> todo{rec};
    while (!todo.empty()) {
        qib_oplog_cr_t* r = todo.back();
        todo.pop_back();
        if (r->cr != nullptr || r->oids != nullptr || r->hashes != nullptr)
            cr_free_cr_info(qibh, r->cr, r->oids, r->oids != nullptr ? r->n_oids : 0, nullptr, 0,
                            r->hashes, r->hashes != nullptr ? r->n_hashes : 0);
        for (int i = 0; r->subcrs != nullptr && i < r->n_subcrs; ++i)
            if (r->subcrs[i].kind == QIB_OPLOG_SUBCR_CR && r->subcrs[i].u.cr != nullptr)
                todo.push_back(r->subcrs[i].u.cr);
        stg_free(r->subcrs);
        // Nested blocks go once their contents are pushed; the root's block
        // stays with its owner.
        const bool nested = r != rec;
        *r = qib_oplog_cr_t{};
        if (nested) stg_free(r);
    }
}

// One record being built: the record itself (the caller's out record, a
// nested block, or a local one when nothing is kept), its sub-record dbids
// and the next one to look at.
struct level {
    tbs_dbid_t dbid = 0;
    qib_oplog_cr_t* rec = nullptr;
    bool own_block = false;  // rec is a nested block of this walk
    tbs_dbid_t* subs = nullptr;
    int nsubs = 0;
    int next = 0;
};

class builder {
public:
    builder(qibinfo* qibh, hash_table** table, db_handle** dbh, utl_trans_restart_t* restart)
        : qibh_(qibh), table_(table), dbh_(dbh), restart_(restart) {}

    tbs_status_t run(tbs_dbid_t cr, qib_oplog_cr_t* out) {
        keep_ = out != nullptr;
        qib_oplog_cr_t local{};
        tbs_status_t st = start(cr, keep_ ? out : &local, false);
        while (st == TBS_STATUS_OK && !path_.empty()) st = step();
        if (st != TBS_STATUS_OK) {
            unwind();
            hash_delete_ht(table_);
            if (keep_) *out = qib_oplog_cr_t{};
            return st;
        }
        if (!keep_) free_tree(qibh_, &local);
        return TBS_STATUS_OK;
    }

private:
    // Steps 1 and 2 for one record, pushed on the path.
    tbs_status_t start(tbs_dbid_t dbid, qib_oplog_cr_t* rec, bool own_block) {
        for (const level& l : path_)
            if (l.dbid == dbid) {
                // The record refers back to itself: a damaged database.
                tbs_log_int_error(OPLOG_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNEXPECTED,
                                  __FILE__, __LINE__, nullptr);
                if (own_block) stg_free(rec);
                return TBS_ST_ERROR;
            }
        if (restart_ != nullptr) {
            const tbs_status_t st = utl_restart_trans(restart_, qibh_, dbh_);
            if (st != TBS_STATUS_OK) {
                if (own_block) stg_free(rec);
                return st;
            }
        }
        *rec = qib_oplog_cr_t{};
        level l;
        l.dbid = dbid;
        l.rec = rec;
        l.own_block = own_block;
        tbs_dbid_t view = 0;
        const tbs_status_t st =
            cr_get_cr_info(qibh_, dbid, &view, &rec->cr, &rec->oids, &rec->n_oids, &l.subs,
                           &l.nsubs, &rec->value1, &rec->value2, &rec->hashes, &rec->n_hashes);
        if (st != TBS_STATUS_OK) {
            *rec = qib_oplog_cr_t{};
            if (own_block) stg_free(rec);
            return st;
        }
        if (keep_ && l.nsubs > 0) {
            rec->subcrs = static_cast<qib_oplog_subcr_t*>(
                stg_malloc(static_cast<std::uint32_t>(l.nsubs * sizeof(qib_oplog_subcr_t))));
            if (rec->subcrs == nullptr) {
                path_.push_back(l);
                return TBS_ST_ENOMEM;
            }
            // Every sub-record starts as a reference by the null oid.
            for (int i = 0; i < l.nsubs; ++i) rec->subcrs[i] = qib_oplog_subcr_t{QIB_OPLOG_SUBCR_OID, {}};
            rec->n_subcrs = l.nsubs;
        }
        path_.push_back(l);
        return TBS_STATUS_OK;
    }

    // The known oid of a record, or null.
    const tbs_oid_t* known(tbs_dbid_t dbid) const {
        if (*table_ == nullptr) return nullptr;
        long* key = nullptr;
        void* data = nullptr;
        if (hash_int_lookup(*table_, static_cast<long>(dbid), &key, &data) != 1) return nullptr;
        return static_cast<const tbs_oid_t*>(data);
    }

    // Steps 3 and 4: the next sub-record of the top record, or step 6 when
    // they are all done.
    tbs_status_t step() {
        level& top = path_.back();
        if (top.next < top.nsubs) {
            const int i = top.next++;
            const tbs_dbid_t sub = top.subs[i];
            if (const tbs_oid_t* oid = known(sub)) {
                if (keep_) top.rec->subcrs[i] = qib_oplog_subcr_t{QIB_OPLOG_SUBCR_OID, {*oid}};
                return TBS_STATUS_OK;
            }
            if (!keep_) {
                auto* scratch = static_cast<qib_oplog_cr_t*>(stg_malloc(sizeof(qib_oplog_cr_t)));
                if (scratch == nullptr) return TBS_ST_ENOMEM;
                return start(sub, scratch, true);
            }
            auto* nested = static_cast<qib_oplog_cr_t*>(stg_malloc(sizeof(qib_oplog_cr_t)));
            if (nested == nullptr) return TBS_ST_ENOMEM;
            const tbs_status_t st = start(sub, nested, true);
            if (st == TBS_STATUS_OK) {
                // The parent's slot names the nested block from now on, so
                // the unwinding frees it through the parent.
                path_[path_.size() - 2].rec->subcrs[i].kind = QIB_OPLOG_SUBCR_CR;
                path_[path_.size() - 2].rec->subcrs[i].u.cr = nested;
                path_.back().own_block = false;
            }
            return st;
        }
        // Step 6: the record is described; it enters the table with the oid
        // of its first derived object.  A record that produced none has no
        // oid to be referred to by, and is described in full wherever it
        // appears.
        if (top.rec->n_oids > 0 && top.rec->oids != nullptr) {
            tbs_status_t st = enter(top.dbid, top.rec->oids[0]);
            if (st != TBS_STATUS_OK) return st;
        }
        cr_free_cr_info(qibh_, nullptr, nullptr, 0, top.subs, top.nsubs, nullptr, 0);
        top.subs = nullptr;
        top.nsubs = 0;
        level done = top;
        path_.pop_back();
        // Without a kept tree, a scratch record goes once it is entered.
        if (!keep_ && done.own_block) {
            free_tree(qibh_, done.rec);
            stg_free(done.rec);
        }
        return TBS_STATUS_OK;
    }

    tbs_status_t enter(tbs_dbid_t dbid, const tbs_oid_t& oid) {
        tbs_status_t st = TBS_STATUS_OK;
        PFM_TRY {
            if (*table_ == nullptr) {
                *table_ = hash_int_create(table_size, sizeof(tbs_oid_t));
                if (*table_ != nullptr) hash_set_dynamic(*table_, table_growth);
            }
            if (*table_ == nullptr) {
                st = TBS_ST_ENOMEM;
            } else {
                long* key = nullptr;
                void* data = nullptr;
                if (hash_int_enter(*table_, static_cast<long>(dbid), &key, &data) < 0)
                    st = TBS_ST_ERROR;
                else
                    std::memcpy(data, &oid, sizeof oid);
            }
        }
        PFM_CATCH(status) {
            // The table's allocation failed.
            (void)status;
            st = TBS_ST_ENOMEM;
            pfm_enable();
        }
        PFM_END;
        return st;
    }

    // Step 5: everything built so far goes, the records on the path with
    // the nested ones they hold.
    void unwind() {
        while (!path_.empty()) {
            level l = path_.back();
            path_.pop_back();
            if (l.subs != nullptr)
                cr_free_cr_info(qibh_, nullptr, nullptr, 0, l.subs, l.nsubs, nullptr, 0);
            // A nested block already named by its parent is freed with it.
            free_tree(qibh_, l.rec);
            if (l.own_block) stg_free(l.rec);
        }
    }

    qibinfo* qibh_;
    hash_table** table_;
    db_handle** dbh_;
    utl_trans_restart_t* restart_;
    bool keep_ = false;
    std::vector<level> path_;
};

}  // namespace

tbs_status_t oplog_maybe_build_cr_info_punctuated(qibinfo* qibh, hash_table** table,
                                                  tbs_dbid_t cr, qib_oplog_cr_t* out,
                                                  db_handle** dbh, utl_trans_restart_t* restart) {
    if (table == nullptr) return TBS_ST_EINVAL;
    return builder(qibh, table, dbh, restart).run(cr, out);
}

tbs_status_t oplog_build_cr_info_punctuated(qibinfo* qibh, hash_table** table, tbs_dbid_t cr,
                                            qib_oplog_cr_t* out, db_handle** dbh,
                                            utl_trans_restart_t* restart) {
    if (out == nullptr) return TBS_ST_EINVAL;
    return oplog_maybe_build_cr_info_punctuated(qibh, table, cr, out, dbh, restart);
}

tbs_status_t oplog_build_cr_info(qibinfo* qibh, hash_table** table, tbs_dbid_t cr,
                                 qib_oplog_cr_t* out) {
    if (out == nullptr) return TBS_ST_EINVAL;
    return oplog_maybe_build_cr_info_punctuated(qibh, table, cr, out, nullptr, nullptr);
}

tbs_status_t oplog_free_cr_info(qibinfo* qibh, qib_oplog_cr_t* rec) {
    free_tree(qibh, rec);
    return TBS_STATUS_OK;
}
