// Linked into the test build of qibrpc_server only: with
// VELKA_TEST_QIBRPC_RAISE_FILE naming a file, the next database transaction
// call made while that file exists removes it and raises 1234 instead, so
// that a test can have an operation raise inside a procedure it chooses.
// The shipped program reads no such switch.
#include <unistd.h>

#include <cstdlib>

#include "db/db_admin.h"
#include "ks/pfm.h"
#include "qib/map_testing.h"

namespace {

constexpr int RAISED = 1234;
const char* marker = nullptr;

void raise_when_marked() {
    if (marker != nullptr && ::unlink(marker) == 0) pfm_raise(RAISED);
}

int start(db_handle* h, int kind, int area, const db_trans_debug_t* debug, tbs_dbid_t* repository,
          std::uint32_t* flags, tbs_oid_t* oid, qib_mtype_t* mtype, tbs_dbid_t* type,
          std::uint32_t* family_fl) {
    raise_when_marked();
    return db_start_trans_get_info(h, kind, area, debug, repository, flags, oid, mtype, type,
                                   family_fl);
}

int end(db_handle* h) {
    raise_when_marked();
    return db_end_trans(h);
}

const map_db_trans_ops raising_ops = {start, end, db_abort_trans, db_get_db_gen_num};

[[maybe_unused]] const bool installed = [] {
    marker = std::getenv("VELKA_TEST_QIBRPC_RAISE_FILE");
    if (marker != nullptr && *marker != '\0') map_set_db_trans_ops_for_test(&raising_ops);
    return true;
}();

}  // namespace
