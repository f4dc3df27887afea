// The frame every read query of the repository library runs in: the entry
// trace "%s called", a read transaction of the query's own on the handle
// (nested in any the caller holds), and the failure tail (the traces, a
// database result mapped and reported naming the qib, the query's own level
// aborted while it is still open).
#pragma once

#include "db/db.h"
#include "qib/handle.h"
#include "tbs/types.h"

namespace qib_query {

// Tracing of the component at the level, with the verbosity at least that.
bool tracing(const char* subsys, int level);
// The entry trace, at level 3 with a verbosity above 2.
void called(const char* subsys, const char* query);
// The internal error "Invalid input arguments to "%s"." naming the query;
// the status given (1072 as a rule).
tbs_status_t bad_args(const char* subsys, const char* query, const char* file, int line,
                      tbs_status_t status);
// The internal error "Operation "%s" not supported for object of type "%s"."
// naming the query and the meta-type; 1001.
tbs_status_t not_supported(const char* subsys, const char* query, qib_mtype_t mtype,
                           const char* file, int line);
// The display word of a meta-type in messages.
const char* mtype_word(qib_mtype_t mtype);

class frame {
public:
    // source: the file or module the failure trace names.
    frame(qibinfo* qibh, const char* subsys, const char* query, const char* source)
        : qibh_(qibh), subsys_(subsys), query_(query), source_(source) {}
    ~frame() { abort(); }
    frame(const frame&) = delete;
    frame& operator=(const frame&) = delete;

    // Read transaction on the area; a failure is returned as it is (the
    // handle layer reported it).
    tbs_status_t start(int area = DB_AREA_OBJECTS);
    db_handle* dbh() const { return dbh_; }
    bool open() const { return dbh_ != nullptr; }
    // Ends the level; a failure of the end goes through the tail.
    tbs_status_t end(int line);
    // The tail for a database result: traces, the result mapped and
    // reported, the level aborted; the mapped status.
    tbs_status_t fail_db(int db_result, int line);
    // The tail for a status of a called operation.
    tbs_status_t fail(tbs_status_t status, int line);
    // Aborts the level without the tail.
    void abort();

protected:
    void traces(bool not_found, int line) const;

    qibinfo* qibh_;
    const char* subsys_;
    const char* query_;
    const char* source_;
    db_handle* dbh_ = nullptr;
};

}  // namespace qib_query
