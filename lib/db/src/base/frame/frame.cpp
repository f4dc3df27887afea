// The public call frame.
#include "base/frame/frame.h"

#include <cstring>

#include "base/core/dbid_list.h"
#include "base/core/err.h"
#include "base/frame/ident.h"
#include "ks/pfm.h"
#include "base/stats/stats.h"
#include "base/trans/trans.h"

namespace db {

namespace {

// The transaction check of step 6.  False when the call answers `result`
// without running its body.
bool check_transaction(db_handle* h, const call_spec& spec, int* result) {
    if (spec.kind != call_kind::read && spec.kind != call_kind::update) return true;
    if (h->deadman_countdown < 0) {
        *result = DB_FAILED;
        return false;
    }
    if (spec.kind == call_kind::update) {
        if (h->trans_kind != DB_TK_UPDATE || h->trans_area != spec.area) DB_INTERNAL_ERROR();
        return true;
    }
    if (h->trans_kind == DB_TK_NONE) {
        db__stats_abort_call(h->stats, spec.name);
        int st = db_start_trans_piggy(h, DB_TRANS_READ, spec.area);
        db__stats_start_call(h->stats, spec.name);
        if (st != DB_OK) {
            *result = st;
            return false;
        }
    } else if (h->trans_area != spec.area) {
        DB_INTERNAL_ERROR();
    }
    return true;
}

// The transaction of a refused change that must not be committed: aborted
// before the call answers; a failing abort answers 1.
int abort_refused(db_handle* h, int result) {
    if (!db_handle_is_open(h)) return result;
    const int depth = pfm_inhibit_count();
    PFM_TRY {
        db__trans_abort(h);
    }
    PFM_CATCH(status) {
        while (pfm_inhibit_count() > depth) pfm_enable();
        if (status != DB_EXCEPTION) pfm_raise(status);
        result = DB_FAILED;
    }
    PFM_END;
    return result;
}

// A quick call's body inside a read transaction of its own.  The start and
// the end are public calls with frames of their own: each begins a fresh
// call state and returns to root at its exit, so the call's input dbids are
// registered and the owner's ids taken again after the start, and the
// not-found mark of a failed body survives the end.
int run_quick(db_handle* h, const call_spec& spec, std::initializer_list<tbs_dbid_t> inputs,
              body_fn body, void* ctx) {
    if (h->trans_kind != DB_TK_NONE) return DB_FAILED;
    db__stats_abort_call(h->stats, spec.name);
    int result = db_start_trans(h, DB_TRANS_READ, DB_AREA_OBJECTS);
    db__stats_start_call(h->stats, spec.name);
    if (result != DB_OK) return result;
    if (db__ctrl_become_qib_owner(h) != 0) {
        db_end_trans(h);
        return DB_FAILED;
    }
    db__err_input_dbids(inputs);
    PFM_TRY {
        result = body(ctx);
    }
    PFM_CATCH(status) {
        const db_err_info_t failed = db__err_info;
        db_end_trans(h);
        db__err_info = failed;
        pfm_raise(status);
    }
    PFM_END;
    const int ended = db_end_trans(h);
    return ended != DB_OK ? ended : result;
}

// Public calls running: above 1 inside the body of another call (the
// loaders' calls inside db_load_more, a quick call's start and end).
int call_depth = 0;

// What a call nested in another one's body keeps of the outer call: its
// name, its error state and input dbids, and the statistics of the call
// running, all back when the nested call returns, whatever it answered.
// The nested call takes the owner's identity the outer one has and does
// not give it up at its exit.
class outer_call {
public:
    explicit outer_call(db_handle* h)
        : nested_(call_depth > 0), name_(db_this_call), info_(db__err_info),
          refusal_(db__err_refusal) {
        ++call_depth;
        if (!nested_) return;
        inputs_ = db__err_swap_input_dbids(nullptr);
        if (h != nullptr && db_handle_is_open(h) && h->stats != nullptr) {
            h_ = h;
            stats_ = h->stats;
            stats_name_ = stats_->call_name;
            stats_entry_ = stats_->call_entry;
            stats_start_ = stats_->call_start;
            std::memcpy(stats_cpu_, stats_->cpu_start, sizeof stats_cpu_);
        }
    }
    ~outer_call() {
        --call_depth;
        if (!nested_) return;
        db_dbid_list* mine = db__err_swap_input_dbids(inputs_);
        db__dbid_list_free_list(&mine);
        db_this_call = name_;
        db__err_info = info_;
        db__err_refusal = refusal_;
        if (stats_ != nullptr && db_handle_is_open(h_) && h_->stats == stats_) {
            stats_->call_name = stats_name_;
            stats_->call_entry = stats_entry_;
            stats_->call_start = stats_start_;
            std::memcpy(stats_->cpu_start, stats_cpu_, sizeof stats_cpu_);
        }
    }
    outer_call(const outer_call&) = delete;
    outer_call& operator=(const outer_call&) = delete;
    bool nested() const { return nested_; }

private:
    bool nested_;
    const char* name_;
    db_err_info_t info_;
    db_err_refusal_t refusal_;
    db_dbid_list* inputs_ = nullptr;
    db_handle* h_ = nullptr;
    db_stats* stats_ = nullptr;
    const char* stats_name_ = nullptr;
    db_call_counter* stats_entry_ = nullptr;
    timeval stats_start_{};
    clock_t stats_cpu_[4]{};
};

void leave(db_handle* h, const call_spec& spec, bool nested) {
    db__stats_end_call(h->stats, spec.name);
    if (!nested) db__ctrl_become_root(h);
}

}  // namespace

int run_call(db_handle* h, const call_spec& spec, std::initializer_list<tbs_dbid_t> inputs,
             body_fn body, void* ctx) {
    outer_call outer(spec.kind != call_kind::no_handle ? h : nullptr);
    db_this_call = spec.name;
    const int entry_inhibits = pfm_inhibit_count();
    int result = DB_FAILED;
    bool accepted = false;
    PFM_TRY {
        db__err_init_call();
        if (spec.kind != call_kind::no_handle) {
            if (!db_handle_is_open(h) || (!outer.nested() && db__ctrl_become_qib_owner(h) != 0))
                db__err_abort_call();
            accepted = true;
            h->deadman_active = 1;
            db__stats_enter_call(h->stats, spec.name);
        }
        if (spec.kind == call_kind::quick) {
            result = run_quick(h, spec, inputs, body, ctx);
        } else {
            db__err_input_dbids(inputs);
            if (!accepted || check_transaction(h, spec, &result)) result = body(ctx);
        }
        if (accepted && !spec.closes_handle) leave(h, spec, outer.nested());
        accepted = false;
    }
    PFM_CATCH(status) {
        // Back to the depth of the entry, however deep the raise came from.
        while (pfm_inhibit_count() > entry_inhibits) pfm_enable();
        result =
            (db__err_info.not_found != 0 && db__err_info.dbid != 0) ? DB_NO_SUCH_DBID : DB_FAILED;
        if (status == DB_EXCEPTION && db__err_refusal.result != 0) {
            result = db__err_refusal.result;
            // Still under the owner's identity, as the abort call would be.
            if (db__err_refusal.abort_transaction != 0) result = abort_refused(h, result);
        }
        if (accepted && db_handle_is_open(h)) leave(h, spec, outer.nested());
        if (status != DB_EXCEPTION) pfm_raise(status);
    }
    PFM_END;
    if (pfm_inhibit_count() != entry_inhibits) pfm_panic(__FILE__, __LINE__);
    return result;
}

}  // namespace db

int db_cursor_close(db_handle* h, std::uint32_t* token) {
    return db::call(h, db::plain_call("db_cursor_close"), {}, [&](auto) {
        if (token == nullptr) db::refuse(h);
        if (*token == 0) return DB_OK;
        pfm_inhibit();
        db__token_abandon(h, *token);
        pfm_enable();
        *token = 0;
        return DB_OK;
    });
}
