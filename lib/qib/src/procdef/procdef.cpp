// Process definitions by instance uuid, by associated version, and the
// names of the states they name.
#include <array>
#include <cstdint>

#include "common/info_frame.h"
#include "common/msg_numbers.h"
#include "db/db_process.h"
#include "ks/imsg.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/procdef.h"
#include "tbs/log.h"
#include "tbs/status.h"

// Messages of "qib/procdef" (set 64; catalog numbers the indexes plus one).
enum : int {
    PROCDEF_MSG_FETCH = 2,
    PROCDEF_MSG_FREE = 13,
    PROCDEF_MSG_STATE_OID = 24,
    PROCDEF_MSG_NO_ASSOCIATION = 30,
    PROCDEF_MSG_STATE_DBID = 59,
    // Sizes both arrays and the message table. It must stay above the highest index in use, here
    // 59, or the assignments in texts() would run past the array.
    PROCDEF_MSG_COUNT = 60,
};

namespace {

constexpr const char* source = "lib/qib/src/procdef/procdef.cpp";

// Every slot is given a non-null pointer first, then the indexes this file prints are set. The
// argument order of each format is a contract with the imsg_print calls below.
std::array<const char*, PROCDEF_MSG_COUNT> texts() {
    std::array<const char*, PROCDEF_MSG_COUNT> t{};
    t.fill("");
    t[PROCDEF_MSG_FETCH] = "Unable to fetch process definition in process QIB \"%s\"\n";
    t[PROCDEF_MSG_FREE] = "Unable to free storage for process definition from QIB \"%s\"\n";
    t[PROCDEF_MSG_STATE_OID] = "Unable to resolve state OID \"%s\" in  QIB \"%s\"\n";
    t[PROCDEF_MSG_NO_ASSOCIATION] =
        "There is no process definition associated with the specified version\n";
    t[PROCDEF_MSG_STATE_DBID] = "Unable to resolve state dbid \"0x%x\" in  QIB \"%s\"\n";
    return t;
}

// The message table keeps bare pointers to these two arrays, so they need static lifetime and the
// same number of entries.
const std::array<const char*, PROCDEF_MSG_COUNT> procdef_texts = texts();
const std::array<std::int16_t, PROCDEF_MSG_COUNT> procdef_numbers =
    qib_query::catalog_numbers<PROCDEF_MSG_COUNT>();

// The entry points call this before any read_frame exists, so it calls qib_info::called itself.
// The line is the caller's, which makes the report point at the check that failed.
tbs_status_t bad_args(const char* op, int line) {
    qib_info::called(PROCDEF_SUBSYS, op);
    return qib_query::bad_args(PROCDEF_SUBSYS, op, source, line, TBS_ST_EINVAL);
}

}  // namespace

const imsg_msg_table _procdef_qib_msg_table = {
    "qib_lib", PROCDEF_SUBSYS, 64, PROCDEF_MSG_COUNT, procdef_texts.data(), procdef_numbers.data()};

namespace {

// Fits only messages whose single argument is the QIB name, such as FETCH and FREE; the others are
// printed directly with their own arguments.
void error(qibinfo* qibh, int index) {
    imsg_print(IMSG_ERROR, &_procdef_qib_msg_table, index, map_get_any_qib_name(qibh));
}

// The fetch by uuid inside the frame's transaction.
tbs_status_t fetch_in(qib_info::read_frame& f, const tbs_uuid_t* uuid, tbs_dbid_t* version,
                      qib_procdef_rec_t** def) {
    // Results are collected in locals and handed over only on success, so a failure leaves the
    // caller's variables alone. On success the caller owns the definition and must free it.
    tbs_dbid_t owner = 0;
    qib_procdef_rec_t* got = nullptr;
    const int r = db_process_get_procdef(f.dbh(), uuid, &owner, &got);
    if (r != DB_OK) {
        error(f.qibh(), PROCDEF_MSG_FETCH);
        return f.fail_db(r, __LINE__);
    }
    *def = got;
    if (version != nullptr) *version = owner;
    return TBS_STATUS_OK;
}

}  // namespace

tbs_status_t procdef_fetch(qibinfo* qibh, const tbs_uuid_t* uuid, tbs_dbid_t* version,
                           qib_procdef_rec_t** def) {
    // Outputs are cleared before the arguments are checked, so each failing return leaves a null
    // definition and version 0. The version is optional; the definition pointer is not.
    if (def != nullptr) *def = nullptr;
    if (version != nullptr) *version = 0;
    if (qibh == nullptr || uuid == nullptr || def == nullptr)
        return bad_args("procdef_fetch", __LINE__);
    qib_info::read_frame f(qibh, PROCDEF_SUBSYS, "procdef_fetch", source);
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    qib_procdef_rec_t* got = nullptr;
    tbs_dbid_t owner = 0;
    if ((st = fetch_in(f, uuid, &owner, &got)) != TBS_STATUS_OK) return st;
    // The definition is handed over only once the frame has ended well. If ending fails, it is
    // freed here because the caller never sees it, and the status of the failed end is returned,
    // not that of the free.
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) {
        procdef_free(qibh, got);
        return st;
    }
    *def = got;
    if (version != nullptr) *version = owner;
    return TBS_STATUS_OK;
}

tbs_status_t procdef_fetch_version(qibinfo* qibh, const tbs_uuid_t* uuid, tbs_dbid_t* version) {
    if (version != nullptr) *version = 0;
    if (qibh == nullptr || uuid == nullptr || version == nullptr)
        return bad_args("procdef_fetch_version", __LINE__);
    qib_info::read_frame f(qibh, PROCDEF_SUBSYS, "procdef_fetch_version", source);
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    qib_procdef_rec_t* got = nullptr;
    tbs_dbid_t owner = 0;
    if ((st = fetch_in(f, uuid, &owner, &got)) != TBS_STATUS_OK) return st;
    // The definition is fetched only to learn its owner, so it is released through the frame's own
    // handle while the frame is still open. If that fails, the version stays 0.
    const int r = db_process_free_procdef(f.dbh(), got);
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *version = owner;
    return TBS_STATUS_OK;
}

tbs_status_t procdef_fetch_for_ver(qibinfo* qibh, tbs_dbid_t version, tbs_uuid_t* uuid,
                                   qib_procdef_rec_t** def) {
    if (def != nullptr) *def = nullptr;
    if (uuid != nullptr) *uuid = tbs_uuid_t{};
    // A version of 0 is refused as an argument error and never looked up. The uuid output may be
    // null.
    if (qibh == nullptr || version == 0 || def == nullptr)
        return bad_args("procdef_fetch_for_ver", __LINE__);
    qib_info::read_frame f(qibh, PROCDEF_SUBSYS, "procdef_fetch_for_ver", source);
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    tbs_uuid_t u{};
    // The lookup has two steps, version to uuid and uuid to definition, and both run inside the
    // one frame.
    const int r = db_process_get_procdef_ver_uuid(f.dbh(), version, &u);
    // A version without a definition gets its own message, which takes no QIB name, and a plain
    // TBS_ST_ERROR; other database errors go through fail_db.
    if (r == DB_NO_SUCH_DBID) {
        imsg_print(IMSG_ERROR, &_procdef_qib_msg_table, PROCDEF_MSG_NO_ASSOCIATION);
        return f.fail(TBS_ST_ERROR, __LINE__);
    }
    if (r != DB_OK) {
        error(qibh, PROCDEF_MSG_FETCH);
        return f.fail_db(r, __LINE__);
    }
    qib_procdef_rec_t* got = nullptr;
    // The owner is not requested, since the caller supplied the version.
    if ((st = fetch_in(f, &u, nullptr, &got)) != TBS_STATUS_OK) return st;
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) {
        procdef_free(qibh, got);
        return st;
    }
    *def = got;
    if (uuid != nullptr) *uuid = u;
    return TBS_STATUS_OK;
}

tbs_status_t procdef_free(qibinfo* qibh, qib_procdef_rec_t* def) {
    // A null definition is an error here, not a quiet no-op as with free(), so callers must check
    // first.
    if (qibh == nullptr || def == nullptr) return bad_args("procdef_free", __LINE__);
    db_handle* dbh = nullptr;
    // No read_frame is opened: the handle comes straight from the map, which lets the fetch
    // routines call this after their own frame has ended.
    const tbs_status_t st = map_get_dbh(qibh, 1, 0, &dbh);
    if (st != TBS_STATUS_OK) return st;
    const int r = db_process_free_procdef(dbh, def);
    if (r == DB_OK) return TBS_STATUS_OK;
    error(qibh, PROCDEF_MSG_FREE);
    return map_db_report_error(qibh, r);
}

tbs_status_t procdef_get_state_name(qibinfo* qibh, const tbs_oid_t* oid, int size, char* buf) {
    // The size must be at least 1, because the next step writes a terminator to buf[0]. On bad
    // arguments the buffer is not touched.
    if (qibh == nullptr || oid == nullptr || buf == nullptr || size <= 0)
        return bad_args("procdef_get_state_name", __LINE__);
    buf[0] = '\0';
    tbs_dbid_t state = 0;
    // The OID is resolved to a dbid and the dbid to a name. Either failure is reported with its
    // own message and returned as TBS_ST_ERROR, so the underlying status is not passed on.
    if (map_obj_oid_to_dbid(qibh, oid, &state) != TBS_STATUS_OK) {
        char text[64];
        imsg_print(IMSG_ERROR, &_procdef_qib_msg_table, PROCDEF_MSG_STATE_OID,
                   tbs_oid_to_str(oid, text), map_get_any_qib_name(qibh));
        return TBS_ST_ERROR;
    }
    if (map_obj_get_name(qibh, state, size, buf) != TBS_STATUS_OK) {
        // The failed lookup may have written to the buffer, so it is emptied again before
        // returning.
        buf[0] = '\0';
        // The cast matches the %x in the format, which reads an unsigned int; a dbid of 26 prints
        // as 0x1a.
        imsg_print(IMSG_ERROR, &_procdef_qib_msg_table, PROCDEF_MSG_STATE_DBID,
                   static_cast<unsigned>(state), map_get_any_qib_name(qibh));
        return TBS_ST_ERROR;
    }
    return TBS_STATUS_OK;
}
