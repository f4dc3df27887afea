// Reading the operation log in batches through a cursor: the gap check of
// a filtered reading, the filter and the order bound, each entry's event
// and data version, peek and brief readings, and giving the batches back
// as their entries are freed.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "common/info_frame.h"
#include "db/db_meta.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ks/xdrstg.h"
#include "oplog_cursor.h"
#include "oplog_internal.h"
#include "ks/hash.h"
#include "ks/stg.h"
#include "qib/do.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/map_perm.h"
#include "qib/replica.h"
#include "qib/utl_restart.h"
#include "qib/ver.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"

namespace {

constexpr const char* source = "lib/qib/src/oplog/oplog_entries.cpp";
// Events read in the current layout from this feature level on.
constexpr std::int32_t current_event_level = 7;
// Room for a version's data pathname, looked up to learn that it has one.
constexpr int data_pname_room = 1024;
// Room for a replica's name in the gap messages.
constexpr int name_room = 256;
// An id no replica hands out.
constexpr qib_oplog_id_t id_none = 0xFFFFFFFF;
constexpr qib_mtype_t derived_object_mtype = 6;

// The read frame with its database handle open to the restarts.
class entries_frame : public qib_info::read_frame {
public:
    using qib_info::read_frame::read_frame;
    db_handle** dbh_slot() { return &dbh_; }
};

bool null_oid(const tbs_oid_t& o) {
    static const tbs_oid_t nil{};
    return std::memcmp(&o, &nil, sizeof o) == 0;
}

// ---- Batches and slots -------------------------------------------------------------------

void release_batch(db_handle* dbh, qib_oplog_batch_t* slot) {
    pfm_inhibit();
    db_oplog_free_entries(dbh, slot->batch, slot->count);
    pfm_enable();
    delete[] slot->batch;
    *slot = qib_oplog_batch_t{};
}

// The first free slot, the slots doubled when none is: null when that
// fails.
qib_oplog_batch_t* free_slot(qib_oplog_cursor_t* c) {
    for (int i = 0; i < c->n_slots; ++i)
        if (c->slots[i].batch == nullptr) return &c->slots[i];
    const int more = c->n_slots * 2;
    auto* grown = new (std::nothrow) qib_oplog_batch_t[more]();
    if (grown == nullptr) return nullptr;
    for (int i = 0; i < c->n_slots; ++i) grown[i] = c->slots[i];
    // The batch in hand keeps its slot by position.
    if (c->current != nullptr) c->current = grown + (c->current - c->slots);
    delete[] c->slots;
    c->slots = grown;
    const int first_new = c->n_slots;
    c->n_slots = more;
    return &c->slots[first_new];
}

qib_oplog_cursor_t* new_cursor() {
    auto* c = new (std::nothrow) qib_oplog_cursor_t();
    if (c == nullptr) return nullptr;
    c->slots = new (std::nothrow) qib_oplog_batch_t[OPLOG_CURSOR_SLOTS]();
    if (c->slots == nullptr) {
        delete c;
        return nullptr;
    }
    c->n_slots = OPLOG_CURSOR_SLOTS;
    return c;
}

// Frees the cursor and its batches; false (the cursor kept) when a
// release fails.
bool close_cursor(qibinfo* qibh, qib_oplog_cursor_t* c) {
    db_handle* dbh = nullptr;
    if (map_get_dbh(qibh, 1, 0, &dbh) != TBS_STATUS_OK) return false;
    for (int i = 0; i < c->n_slots; ++i) {
        qib_oplog_batch_t& s = c->slots[i];
        if (s.batch == nullptr) continue;
        pfm_inhibit();
        const int r = db_oplog_free_entries(dbh, s.batch, s.count);
        pfm_enable();
        if (r != DB_OK) return false;
        delete[] s.batch;
        s = qib_oplog_batch_t{};
    }
    delete[] c->slots;
    delete c;
    return true;
}

// The slots that hold a batch, in the order their batches were read.
std::vector<qib_oplog_batch_t*> held_in_order(qib_oplog_cursor_t* c) {
    std::vector<qib_oplog_batch_t*> held;
    for (int i = 0; i < c->n_slots; ++i)
        if (c->slots[i].batch != nullptr) held.push_back(&c->slots[i]);
    std::sort(held.begin(), held.end(),
              [](const qib_oplog_batch_t* a, const qib_oplog_batch_t* b) { return a->seq < b->seq; });
    return held;
}

// What each entry holds of its own: its event record and, for a
// derived-object checkin, its configuration-record tree.
void free_held(qibinfo* qibh, db_handle* dbh, int count, qib_oplog_ent_t* entries) {
    for (int i = 0; i < count; ++i) {
        qib_oplog_ent_t& e = entries[i];
        if (e.event != nullptr) {
            pfm_inhibit();
            db_event_legacy_free(dbh, e.event);
            pfm_enable();
            *e.event = qib_event_legacy_info_t{};
            e.event = nullptr;
            e.event_present = 0;
        }
        if ((e.op == 39 || e.op == 173) && e.cr != nullptr) {
            oplog_free_cr_info(qibh, e.cr);
            stg_free(e.cr);
            e.cr = nullptr;
        }
    }
}

// What the first count entries hold, and their batches given back: the
// entries are the oldest outstanding, so the batches are walked in reading
// order; a batch none of whose entries stays out is released, but never
// the batch in hand.
void free_entries(qibinfo* qibh, qib_oplog_cursor_t* c, int count, qib_oplog_ent_t* entries) {
    if (c == nullptr) return;
    db_handle* dbh = nullptr;
    if (map_get_dbh(qibh, 1, 0, &dbh) != TBS_STATUS_OK) return;
    free_held(qibh, dbh, count, entries);
    int left = count;
    for (qib_oplog_batch_t* s : held_in_order(c)) {
        if (left <= 0) break;
        if (left < s->handed || s == c->current) {
            s->handed -= left < s->handed ? left : s->handed;
            break;
        }
        left -= s->handed;
        pfm_inhibit();
        const int r = db_oplog_free_entries(dbh, s->batch, s->count);
        pfm_enable();
        if (r != DB_OK) break;
        delete[] s->batch;
        *s = qib_oplog_batch_t{};
    }
}

// A failed reading takes back what it handed out itself: its entries are
// the newest, so their shares come off the latest batches.
void take_back(qibinfo* qibh, qib_oplog_cursor_t* c, int count, qib_oplog_ent_t* entries) {
    if (c == nullptr || count <= 0) return;
    db_handle* dbh = nullptr;
    if (map_get_dbh(qibh, 1, 0, &dbh) != TBS_STATUS_OK) return;
    free_held(qibh, dbh, count, entries);
    std::vector<qib_oplog_batch_t*> held = held_in_order(c);
    int left = count;
    for (auto it = held.rbegin(); it != held.rend() && left > 0; ++it) {
        qib_oplog_batch_t* s = *it;
        const int off = left < s->handed ? left : s->handed;
        s->handed -= off;
        left -= off;
        const bool in_hand = s == c->current && c->index != 0;
        if (s->handed == 0 && !in_hand) {
            if (s == c->current) c->current = nullptr;
            release_batch(dbh, s);
        }
    }
}

// ---- One reading --------------------------------------------------------------------------

struct reading {
    qibinfo* qibh;
    entries_frame& f;
    int backward;
    qib_oplog_order_t bound;
    int n_filter;
    const qib_epoch_row_entry_t* filter;
    int max, peek, brief;
    qib_event_legacy_info_t* events;
    qib_oplog_cursor_t* c;
    qib_oplog_ent_t* entries;
    int count = 0;
    qib_oplog_data_t payload{};
    bool decoded = false;
    // The records described in this call, and the read transaction's
    // restarts.
    hash_table* table = nullptr;
    utl_trans_restart_t* restart = nullptr;

    bool filtered() const { return n_filter > 0 && filter != nullptr; }

    void drop_payload() {
        if (!decoded) return;
        qib_oplog_data_t* p = &payload;
        oplog_decode_free(&p);
        decoded = false;
    }

    // Whether a filter pair lacks the entry: its replica's pair has an id
    // below the entry's.
    bool wanted(const db_oplog_entry_t& d) const {
        for (int i = 0; i < n_filter; ++i)
            if (filter[i].replica == d.replica && filter[i].oplog_id < d.oplog_id) return true;
        return false;
    }

    tbs_status_t event_of(const db_oplog_entry_t& d, qib_oplog_ent_t* e) {
        if (d.nevents != 1 || d.events == nullptr || d.events[0] == 0) return TBS_STATUS_OK;
        std::int32_t fl = 0;
        tbs_status_t st = map_get_feature_level(qibh, &fl);
        if (st != TBS_STATUS_OK) return st;
        qib_event_legacy_info_t* out = &events[count];
        *out = qib_event_legacy_info_t{};
        int r = DB_OK;
        if (fl >= current_event_level) {
            qib_event_info_t cur{};
            r = db_event_get_info(f.dbh(), d.events[0], &cur);
            if (r == DB_OK) {
                out->area = cur.area;
                out->kind = cur.kind;
                out->time = cur.time.tv_sec;
                out->user = cur.user;
                out->group = cur.group;
                out->fullname = cur.fullname;
                out->host = cur.host;
                out->comment = cur.comment;
                out->rel_obj = cur.rel_obj;
                out->op = cur.op;
            }
        } else {
            r = db_event_legacy_get_info(f.dbh(), d.events[0], out);
        }
        if (r == DB_NO_SUCH_DBID) return TBS_STATUS_OK;  // the event is gone
        if (r != DB_OK) {
            *out = qib_event_legacy_info_t{};
            return map_db_report_error_trace(qibh, r, OPLOG_SUBSYS, __FILE__, __LINE__);
        }
        e->event = out;
        e->event_present = 1;
        return TBS_STATUS_OK;
    }

    // The version whose data goes with a branch creation or a checkin, when
    // it has data here.
    tbs_status_t data_version_of(qib_oplog_ent_t* e, tbs_dbid_t* with_data) {
        *with_data = 0;
        const tbs_oid_t* ver = nullptr;
        switch (payload.op) {
        case 33: ver = &payload.u.mkbranch_v3.ver; break;
        case 139: ver = &payload.u.mkbranch_v6.ver; break;
        case 170: ver = &payload.u.mkbranch_v7.ver; break;
        case 218: ver = &payload.u.mkbranch.ver; break;
        case 38: ver = &payload.u.checkin_v6.ver; break;
        case 39: ver = &payload.u.checkin_do_v6.ver; break;
        case 172: ver = &payload.u.checkin.ver; break;
        case 173: ver = &payload.u.checkin_do.ver; break;
        default: return TBS_STATUS_OK;
        }
        if (null_oid(*ver)) return TBS_STATUS_OK;
        tbs_dbid_t dbid = 0;
        tbs_status_t st = map_obj_oid_to_dbid(qibh, ver, &dbid);
        if (st == TBS_STATUS_OK) {
            char path[data_pname_room];
            st = ver_get_data_pname(qibh, dbid, nullptr, 0, 0, data_pname_room, path);
        }
        if (st == TBS_ST_NOT_FOUND) return TBS_STATUS_OK;
        if (st != TBS_STATUS_OK) return st;
        e->data_version = *ver;
        *with_data = dbid;
        return TBS_STATUS_OK;
    }

    // A derived-object checkin: the predecessor's configuration-record tree
    // entered as known (the receiver has it), then the entry's own record's
    // tree attached.  *tree_oom when a tree's building ran out of memory.
    tbs_status_t cr_steps(const db_oplog_entry_t& d, qib_oplog_ent_t* e, tbs_dbid_t ver,
                          bool* tree_oom) {
        *tree_oom = false;
        tbs_status_t st = TBS_STATUS_OK;
        if (ver != 0) {
            tbs_dbid_t pred = 0, crh = 0;
            qib_mtype_t m = 0;
            st = ver_get_pred_ver(qibh, ver, &pred);
            // A version without predecessor has no tree the receiver holds.
            if (st == TBS_STATUS_OK && pred == 0) st = TBS_ST_NOT_FOUND;
            if (st == TBS_STATUS_OK) st = map_obj_get_mtype(qibh, pred, &m);
            if (st == TBS_STATUS_OK && m == derived_object_mtype) {
                st = do_get_crh(qibh, pred, &crh);
                if (st == TBS_STATUS_OK && crh != 0) {
                    st = oplog_maybe_build_cr_info_punctuated(qibh, &table, crh, nullptr,
                                                               f.dbh_slot(), restart);
                    if (st == TBS_ST_ENOMEM) *tree_oom = true;
                    if (st != TBS_STATUS_OK) return st;
                }
            }
            if (st == TBS_ST_NOT_FOUND) st = TBS_STATUS_OK;
            if (st != TBS_STATUS_OK) return st;
        }
        if (d.cr == 0) return TBS_STATUS_OK;
        auto* tree = static_cast<qib_oplog_cr_t*>(stg_malloc(sizeof(qib_oplog_cr_t)));
        if (tree == nullptr) return TBS_ST_ENOMEM;
        *tree = qib_oplog_cr_t{};
        st = oplog_maybe_build_cr_info_punctuated(qibh, &table, d.cr, tree, f.dbh_slot(), restart);
        if (st != TBS_STATUS_OK) {
            stg_free(tree);
            if (st == TBS_ST_ENOMEM) *tree_oom = true;
            return st;
        }
        e->cr = tree;
        return TBS_STATUS_OK;
    }

    // What hand_out gave an entry that is not handed out after all.
    void unhand(qib_oplog_batch_t* slot) {
        --slot->handed;
        drop_payload();
        qib_oplog_ent_t& e = entries[count];
        if (e.event != nullptr) {
            pfm_inhibit();
            db_event_legacy_free(f.dbh(), e.event);
            pfm_enable();
        }
        if (e.cr != nullptr) {
            oplog_free_cr_info(qibh, e.cr);
            stg_free(e.cr);
        }
        e = qib_oplog_ent_t{};
    }

    // Steps 3 to 10 for one database entry that passed the bound and the
    // filter; st is the failure, 0 with the entry handed out.
    tbs_status_t hand_out(const db_oplog_entry_t& d, qib_oplog_batch_t* slot) {
        ++slot->handed;
        qib_oplog_ent_t* e = &entries[count];
        *e = qib_oplog_ent_t{};
        tbs_status_t st = map_obj_get_oid(qibh, d.replica, &e->replica);
        if (st != TBS_STATUS_OK) return st;
        e->oplog_id = d.oplog_id;
        e->op_time = d.event_time;
        if (d.nevents < 0 || d.nevents > 1) {
            tbs_log_int_error(OPLOG_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNEXPECTED, __FILE__,
                              __LINE__, nullptr);
            return TBS_ST_ERROR;
        }
        if (!brief && (st = event_of(d, e)) != TBS_STATUS_OK) return st;
        e->data_size = d.payload_len;
        e->data = d.payload;
        e->entry_time = d.entry_time;
        e->order = d.order;
        qib_oplog_data_t* rec = nullptr;
        if ((st = oplog_decode_data(d.payload, d.payload_len, &payload, &rec)) != TBS_STATUS_OK)
            return st;
        decoded = true;
        e->op = payload.op;
        return TBS_STATUS_OK;
    }

    // The gap check of a new filtered cursor: for each pair whose replica
    // this replica has later entries of, the entry after the pair's must be
    // the next id of that replica.  The next order becomes the smallest
    // pair's order.
    tbs_status_t gap_check() {
        tbs_dbid_t self = 0;
        tbs_status_t st = map_get_wk_obj(qibh, REPLICA_WK_THIS, &self);
        if (st != TBS_STATUS_OK) return st;
        qib_epoch_row_entry_t* row = nullptr;
        int n = 0;
        if ((st = replica_get_epoch_row(qibh, self, STG_AREA_HEAP, &row, &n)) != TBS_STATUS_OK)
            return st;
        c->next_order = OPLOG_ORDER_END;
        bool gap = false;
        for (int p = 0; p < n_filter && st == TBS_STATUS_OK; ++p) {
            const qib_epoch_row_entry_t& pair = filter[p];
            qib_oplog_order_t order = 0;
            int r = db_oplog_id_to_order(f.dbh(), pair.replica, pair.oplog_id, &order);
            if (r != DB_OK) {
                st = map_db_report_error_trace(qibh, r, OPLOG_SUBSYS, __FILE__, __LINE__);
                break;
            }
            for (int i = 0; i < n && st == TBS_STATUS_OK; ++i) {
                if (row[i].replica != pair.replica || row[i].oplog_id <= pair.oplog_id) continue;
                db_oplog_entry_t one{};
                int got = 0;
                r = db_oplog_next_entries(f.dbh(), 0, order, 1, &one, &got);
                if (r != DB_OK) {
                    st = map_db_report_error_trace(qibh, r, OPLOG_SUBSYS, __FILE__, __LINE__);
                    break;
                }
                const bool read = got > 0;
                if (!read || one.replica != pair.replica || one.oplog_id == id_none ||
                    one.oplog_id != pair.oplog_id + 1) {
                    char name[name_room] = {};
                    if (map_obj_get_name(qibh, pair.replica, name_room, name) != TBS_STATUS_OK)
                        std::snprintf(name, sizeof name, "(dbid: %lu)",
                                      static_cast<unsigned long>(pair.replica));
                    imsg_print_shared(IMSG_ERROR, OPLOG_SUBSYS, &_oplog_qib_msg_table,
                                      OPLOG_MSG_CANNOT_FIND, name,
                                      static_cast<unsigned long>(pair.oplog_id));
                    if (read && one.oplog_id != pair.oplog_id + 1)
                        imsg_print_shared(IMSG_ERROR, OPLOG_SUBSYS, &_oplog_qib_msg_table,
                                          OPLOG_MSG_FIRST_ENTRY_IS, name,
                                          static_cast<unsigned long>(one.oplog_id));
                    imsg_print_shared(IMSG_ERROR, OPLOG_SUBSYS, &_oplog_qib_msg_table,
                                      OPLOG_MSG_GAP);
                    gap = true;
                }
                if (read) {
                    pfm_inhibit();
                    db_oplog_free_entries(f.dbh(), &one, got);
                    pfm_enable();
                }
            }
            if (order < c->next_order) c->next_order = order;
        }
        replica_free_epoch_row(qibh, self, row);
        if (st != TBS_STATUS_OK) return st;
        return gap ? TBS_ST_ERROR : TBS_STATUS_OK;
    }

    // Step 4: batches until the maximum, the bound, or a short batch.
    tbs_status_t run() {
        for (;;) {
            tbs_status_t st = utl_restart_trans(restart, qibh, f.dbh_slot());
            if (st != TBS_STATUS_OK) return st;
            qib_oplog_batch_t* slot = c->current;
            int pos = c->index;
            if (c->index == 0) {
                auto* buf = new (std::nothrow) db_oplog_entry_t[OPLOG_BATCH]();
                if (buf == nullptr) return TBS_ST_ENOMEM;
                int got = 0;
                const int r =
                    db_oplog_next_entries(f.dbh(), backward, c->next_order, OPLOG_BATCH, buf, &got);
                if (r != DB_OK) {
                    delete[] buf;
                    return map_db_report_error_trace(qibh, r, OPLOG_SUBSYS, __FILE__, __LINE__);
                }
                if (got == 0) {
                    delete[] buf;
                    return TBS_STATUS_OK;
                }
                if ((slot = free_slot(c)) == nullptr) {
                    pfm_inhibit();
                    db_oplog_free_entries(f.dbh(), buf, got);
                    pfm_enable();
                    delete[] buf;
                    return TBS_ST_ENOMEM;
                }
                *slot = qib_oplog_batch_t{got, 0, buf, c->next_seq++};
                c->current = slot;
                c->next = buf;
                c->last = buf + got - 1;
                pos = 0;
            }
            const int batch_count = slot->count;
            db_oplog_entry_t* const batch = slot->batch;
            int looked = pos;  // one past the last entry looked at
            for (; pos < batch_count; ++pos) {
                const db_oplog_entry_t& d = batch[pos];
                looked = pos + 1;
                if (bound != 0 && d.order > bound) {
                    c->done = 1;
                    break;
                }
                if (filtered() && !wanted(d)) continue;
                if ((st = hand_out(d, slot)) != TBS_STATUS_OK) {
                    unhand(slot);
                    return st;
                }
                if (peek) {
                    drop_payload();
                    c->next_order = d.order;
                    count = 1;
                    return TBS_STATUS_OK;
                }
                if (!brief) {
                    tbs_dbid_t ver = 0;
                    bool tree_oom = false;
                    if (entries[count].event_present == 1)
                        st = data_version_of(&entries[count], &ver);
                    if (st == TBS_STATUS_OK && (payload.op == 39 || payload.op == 173))
                        st = cr_steps(d, &entries[count], ver, &tree_oom);
                    if (st != TBS_STATUS_OK) {
                        unhand(slot);
                        if (!tree_oom) return st;
                        // Out of memory building a tree: the batch ends before
                        // this entry, which the next call hands out first.
                        if (pos > 0) {
                            c->index = pos;
                            c->next = &batch[pos];
                            c->current = slot;
                            c->next_order = batch[pos - 1].order;
                        } else {
                            c->index = 0;
                            c->next = nullptr;
                            c->last = nullptr;
                            c->current = nullptr;
                            if (slot->handed == 0) release_batch(f.dbh(), slot);
                        }
                        return count > 0 ? TBS_STATUS_OK : TBS_ST_ENOMEM;
                    }
                }
                drop_payload();
                ++count;
                if (count == max) {
                    c->next_order = d.order;
                    if (pos + 1 < batch_count) {
                        c->index = pos + 1;
                        c->next = &batch[pos + 1];
                    } else {
                        c->index = 0;
                        c->next = nullptr;
                        c->last = nullptr;
                        c->current = nullptr;
                    }
                    return TBS_STATUS_OK;
                }
            }
            // The batch is used up, or the bound stopped it.
            if (looked > 0) c->next_order = batch[looked - 1].order;
            c->index = 0;
            c->next = nullptr;
            c->last = nullptr;
            c->current = nullptr;
            if (slot->handed == 0) release_batch(f.dbh(), slot);
            if (batch_count < OPLOG_BATCH || c->done) return TBS_STATUS_OK;
        }
    }
};

}  // namespace

tbs_status_t oplog_next_entries(qibinfo* qibh, int backward, qib_oplog_order_t start,
                                qib_oplog_order_t bound, int n_filter,
                                const qib_epoch_row_entry_t* filter, int max, int peek, int brief,
                                qib_event_legacy_info_t* events, qib_oplog_cursor_t** cursor,
                                qib_oplog_ent_t* entries, int* count) {
    entries_frame f(qibh, OPLOG_SUBSYS, "oplog_next_entries", source);
    if (cursor == nullptr || count == nullptr ||
        (max > 0 && (entries == nullptr || (events == nullptr && !brief)))) {
        qib_info::called(OPLOG_SUBSYS, "oplog_next_entries");
        if (count != nullptr) *count = 0;
        return f.bad_args(__LINE__, TBS_ST_EINVAL);
    }
    *count = 0;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    bool made = false;
    if (*cursor == nullptr) {
        qib_oplog_cursor_t* c = new_cursor();
        if (c == nullptr) return f.fail(TBS_ST_ENOMEM, __LINE__);
        if (start != 0)
            c->next_order = backward ? start + 1 : start - 1;
        *cursor = c;
        made = true;
    }
    reading rd{qibh, f, backward, bound, n_filter, filter, max, peek, brief, events, *cursor,
               entries};
    // Where this reading starts in the log: the order of the last entry the
    // cursor went past.  A failed reading puts a cursor it did not make back
    // there, so that the entries it took back are read again, none skipped
    // (the batches it used up on the way are gone).
    qib_oplog_cursor_t* const c = *cursor;
    const qib_oplog_order_t resume =
        c->index != 0 && c->current != nullptr ? c->current->batch[c->index - 1].order
                                               : c->next_order;
    const int was_done = c->done;
    const auto failed = [&](tbs_status_t status, int line) {
        rd.drop_payload();
        if (!made) {
            c->index = 0;
            c->next = nullptr;
            c->last = nullptr;
            c->current = nullptr;
            c->next_order = resume;
            c->done = was_done;
        }
        take_back(qibh, *cursor, rd.count, entries);
        if (made) {
            close_cursor(qibh, *cursor);
            *cursor = nullptr;
        }
        *count = 0;
        return f.fail(status, line);
    };
    if (made && start == 0 && rd.filtered() && (st = rd.gap_check()) != TBS_STATUS_OK)
        return failed(st, __LINE__);
    if (max < 1 || (*cursor)->done) return f.end(__LINE__);
    utl_trans_restart_t* restart = nullptr;
    if ((st = utl_setup_transaction_restart(0, 0, &restart)) != TBS_STATUS_OK)
        return failed(st, __LINE__);
    rd.restart = restart;
    st = rd.run();
    utl_free_transaction_restart(restart);
    hash_delete_ht(&rd.table);
    if (st != TBS_STATUS_OK) return failed(st, __LINE__);
    *count = rd.count;
    return f.end(__LINE__);
}

tbs_status_t oplog_free_entries(qibinfo* qibh, qib_oplog_cursor_t** cursor, int count,
                                qib_oplog_ent_t* entries) {
    qib_info::called(OPLOG_SUBSYS, "oplog_free_entries");
    if (cursor == nullptr || *cursor == nullptr) return TBS_STATUS_OK;
    if (count > 0 && entries == nullptr)
        return qib_query::bad_args(OPLOG_SUBSYS, "oplog_free_entries", source, __LINE__,
                                   TBS_ST_EINVAL);
    free_entries(qibh, *cursor, count, entries);
    return TBS_STATUS_OK;
}

tbs_status_t oplog_close_cursor(qibinfo* qibh, qib_oplog_cursor_t** cursor) {
    qib_info::called(OPLOG_SUBSYS, "oplog_close_cursor");
    if (cursor == nullptr || *cursor == nullptr) return TBS_STATUS_OK;
    if (!close_cursor(qibh, *cursor)) return TBS_ST_ERROR;
    *cursor = nullptr;
    return TBS_STATUS_OK;
}
