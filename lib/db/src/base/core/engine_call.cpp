// Engine calls on a handle's task with the library's error handling.
#include "base/core/engine_call.h"

#include "engine/engine.h"
#include "engine/dbstatus.h"
#include "engine/key.h"
#include "engine/record.h"
#include "engine/set.h"

namespace {

// Looks the dbid up by key and returns only when the engine answers 0. The status goes into
// db_status because db__err_check_dbid_err reads it there instead of taking it as an argument.
// That check comes after pfm_enable, since it may raise and the inhibit taken here must be
// released first.
void find_dbid_at(db_handle* h, long key_field, tbs_dbid_t dbid, const char* file, int line) {
    pfm_inhibit();
    int st = dt_keyfind(key_field, &dbid, &h->task, CURR_DB);
    pfm_enable();
    if (st != 0) {
        db_status = st;
        db__err_check_dbid_err(h, dbid, file, line);
    }
}

}  // namespace

namespace db {

// Sorts the status that run got from the engine. With keyfind, ok holds DBS_NOTFOUND: that status
// is returned and the wrapper turns it into false. With recread, ok is empty, so the same status
// ends in engine_error, which does not return.
int eng::settle(int st, std::initializer_list<int> ok, srcloc at) {
    if (st == 0) return 0;
    for (int o : ok) {
        if (st == o) {
            // An expected miss must not stay in db_status, or a later db__err_check_err would
            // report it as an engine error.
            db_status = 0;
            return st;
        }
    }
    // The report raises, which would drop a raise the group held back.
    let_raises_in();
    // The report prints db_status and not st, so it has to be set before engine_error.
    db_status = st;
    engine_error(h_, at);
}

// The lambda delays the engine call until run has inhibited raises. Both macros need a parameter
// named at in the enclosing method, so that the report shows the caller's location. The result of
// run can be dropped here, because with an empty ok list it returns only 0.
#define DB_ENG_VOID(expr) run([&] { return expr; }, {}, at)
// Exactly one status, miss, is tolerated and gives false; 0 gives true and any other status
// raises.
#define DB_ENG_BOOL(expr, miss) (run([&] { return expr; }, {miss}, at) == 0)

void eng::fillnew(int rec, const void* buf, srcloc at) {
    DB_ENG_VOID(dt_fillnew(rec, buf, task(), CURR_DB));
}
bool eng::fillnew_unique(int rec, const void* buf, srcloc at) {
    return DB_ENG_BOOL(dt_fillnew(rec, buf, task(), CURR_DB), DBS_DUPLICATE);
}
void eng::recread(void* buf, srcloc at) {
    DB_ENG_VOID(dt_recread(buf, task(), CURR_DB));
}
void eng::recwrite(const void* buf, srcloc at) {
    DB_ENG_VOID(dt_recwrite(buf, task(), CURR_DB));
}
void eng::crread(long field, void* data, srcloc at) {
    DB_ENG_VOID(dt_crread(field, data, task(), CURR_DB));
}
void eng::crwrite(long field, const void* data, srcloc at) {
    DB_ENG_VOID(dt_crwrite(field, data, task(), CURR_DB));
}
DB_ADDR eng::crget(srcloc at) {
    DB_ADDR dba = 0;
    // A failure raises inside run, so the return below is reached only after the engine answered
    // 0.
    DB_ENG_VOID(dt_crget(&dba, task(), CURR_DB));
    return dba;
}
void eng::crset(DB_ADDR dba, srcloc at) {
    // The engine takes the address of the database address, here that of the local parameter.
    DB_ENG_VOID(dt_crset(&dba, task(), CURR_DB));
}
int eng::crtype(srcloc at) {
    int type = 0;
    DB_ENG_VOID(dt_crtype(&type, task(), CURR_DB));
    return type;
}
void eng::disdel(srcloc at) {
    DB_ENG_VOID(dt_disdel(task(), CURR_DB));
}
bool eng::recfrst(int rec, srcloc at) {
    return DB_ENG_BOOL(dt_recfrst(rec, task(), CURR_DB), DBS_NOTFOUND);
}
bool eng::recnext(srcloc at) {
    return DB_ENG_BOOL(dt_recnext(task(), CURR_DB), DBS_NOTFOUND);
}

bool eng::keyfind(long field, const void* value, srcloc at) {
    return DB_ENG_BOOL(dt_keyfind(field, value, task(), CURR_DB), DBS_NOTFOUND);
}
bool eng::keynext(long field, srcloc at) {
    return DB_ENG_BOOL(dt_keynext(field, task(), CURR_DB), DBS_NOTFOUND);
}
bool eng::keyprev(long field, srcloc at) {
    return DB_ENG_BOOL(dt_keyprev(field, task(), CURR_DB), DBS_NOTFOUND);
}
bool eng::keyfrst(long field, srcloc at) {
    return DB_ENG_BOOL(dt_keyfrst(field, task(), CURR_DB), DBS_NOTFOUND);
}
bool eng::keylast(long field, srcloc at) {
    return DB_ENG_BOOL(dt_keylast(field, task(), CURR_DB), DBS_NOTFOUND);
}
void eng::keyread(void* value, srcloc at) {
    // This call names neither a field nor a database, so the key it reads depends on the key calls
    // made before it on the same task.
    DB_ENG_VOID(dt_keyread(value, task()));
}
void eng::keystore(long field, srcloc at) {
    DB_ENG_VOID(dt_keystore(field, task(), CURR_DB));
}
void eng::keydel(long field, srcloc at) {
    DB_ENG_VOID(dt_keydel(field, task(), CURR_DB));
}
bool eng::keyexist(long field, srcloc at) {
    return DB_ENG_BOOL(dt_keyexist(field, task(), CURR_DB), DBS_NOTFOUND);
}

void eng::setor(int set, srcloc at) {
    DB_ENG_VOID(dt_setor(set, task(), CURR_DB));
}
void eng::setro(int set, srcloc at) {
    DB_ENG_VOID(dt_setro(set, task(), CURR_DB));
}
void eng::setmr(int set, srcloc at) {
    DB_ENG_VOID(dt_setmr(set, task(), CURR_DB));
}
bool eng::findfm(int set, srcloc at) {
    // Set walks finish with DBS_EOS, not DBS_NOTFOUND as the record and key walks do. Naming the
    // wrong one would turn the normal end of a walk into an engine error.
    return DB_ENG_BOOL(dt_findfm(set, task(), CURR_DB), DBS_EOS);
}
bool eng::findnm(int set, srcloc at) {
    return DB_ENG_BOOL(dt_findnm(set, task(), CURR_DB), DBS_EOS);
}
void eng::findco(int set, srcloc at) {
    // No status but 0 is accepted, so DBS_EOS raises here, unlike in findfm and findnm.
    DB_ENG_VOID(dt_findco(set, task(), CURR_DB));
}
void eng::connect(int set, srcloc at) {
    DB_ENG_VOID(dt_connect(set, task(), CURR_DB));
}
void eng::discon(int set, srcloc at) {
    // The engine answers "end of set" when the member was the set's last.
    run([&] { return dt_discon(set, task(), CURR_DB); }, {DBS_EOS}, at);
}
bool eng::ismember(int set, srcloc at) {
    // DBS_EOS is the engine's "no" to this question, so it becomes false and not an error.
    return DB_ENG_BOOL(dt_ismember(set, task(), CURR_DB), DBS_EOS);
}
std::int32_t eng::members(int set, srcloc at) {
    std::int32_t n = 0;
    DB_ENG_VOID(dt_members(set, &n, task(), CURR_DB));
    return n;
}

// Does not go through run and settle, because a miss has to be checked against the call's input
// dbids, which settle knows nothing about.
void eng::find_dbid(long key_field, tbs_dbid_t dbid, srcloc at) {
    find_dbid_at(h_, key_field, dbid, at.file_name(), static_cast<int>(at.line()));
}

#undef DB_ENG_VOID
#undef DB_ENG_BOOL

}  // namespace db

// Does the same as the _54 function below; the record type searched follows from the key_field the
// caller passes.
void db__misc_really_find_dbid_80(db_handle* h, long key_field, tbs_dbid_t dbid, const char* file,
                                  int line) {
    find_dbid_at(h, key_field, dbid, file, line);
}

void db__misc_really_find_dbid_54(db_handle* h, long key_field, tbs_dbid_t dbid, const char* file,
                                  int line) {
    find_dbid_at(h, key_field, dbid, file, line);
}
