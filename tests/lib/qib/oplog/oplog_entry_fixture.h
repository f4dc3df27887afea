// Log entries and data versions for the entry-reading tests: a payload's
// bytes, one entry appended through the object database, and a
// whole-copy version given data in a source container.
#pragma once

#include <vector>

#include "db/db_admin.h"
#include "db/db_obj.h"
#include "qib/oplog.h"

namespace oplog_test {

// The payload's bytes as the log keeps them (empty when it does not
// encode).
inline std::vector<char> encoded(qib_oplog_data_t* d) {
    char* bytes = nullptr;
    std::uint32_t len = 0;
    XDR* stream = nullptr;
    if (oplog_encode_data(d, &bytes, &len, &stream) != 0) return {};
    std::vector<char> out(bytes, bytes + len);
    oplog_encode_free(&stream);
    return out;
}

// One entry of the replica (its next own id) with the record and events.
inline int append(db_handle* dbh, tbs_dbid_t replica, tbs_dbid_t cr,
                  const std::vector<tbs_dbid_t>& events, std::vector<char>& payload,
                  qib_oplog_order_t* order) {
    db_oplog_entry_t e{};
    e.replica = replica;
    e.cr = cr;
    e.nevents = static_cast<std::int32_t>(events.size());
    e.events = events.empty() ? nullptr : const_cast<tbs_dbid_t*>(events.data());
    e.payload = payload.data();
    e.payload_len = static_cast<std::uint32_t>(payload.size());
    return db_oplog_append_entry(dbh, &e, order);
}

// The version of a whole-copy element gets its data: the pools of kinds 1
// to 3 (pools[1..3]), the type's manager, the element's pools and a
// source container.
inline int give_data(db_handle* dbh, tbs_dbid_t wc_type, tbs_dbid_t elem,
                     const tbs_dbid_t (&pools)[4], tbs_dbid_t ver) {
    int r = DB_OK;
    for (int kind = 1; kind <= 3 && r == DB_OK; ++kind) {
        qib_pool_info_t info{};
        info.kind = kind;
        info.text = const_cast<char*>("");
        r = db_pool_set_info(dbh, pools[kind], &info);
    }
    tbs_dbid_t c = 0;
    if (r == DB_OK) r = db_type_set_info(dbh, wc_type, 0, 5, "whole_copy");
    if (r == DB_OK) r = db_elem_set_info(dbh, elem, pools, 4);
    if (r == DB_OK) r = db_container_create(dbh, "1/2/wsrc", &c);
    if (r == DB_OK) r = db_ver_set_container(dbh, ver, c);
    return r;
}

}  // namespace oplog_test
