// The listing of one kind replaced for a scope: the kind table entry of the
// schema and metatype keeps its create and delete and takes the listing
// given, and gets its old entry back at the end of the scope.
#pragma once

#include "objects/dispatch/kinds.h"

namespace db_test {

class scoped_kind_list {
public:
    scoped_kind_list(int schema, qib_mtype_t mtype, db::kind::list_fn list)
        : schema_(schema), mtype_(mtype), saved_(db::kind::of_schema(schema, mtype)) {
        db::kind::entry e = saved_;
        e.list = list;
        db::kind::enter(schema, mtype, e);
    }
    ~scoped_kind_list() { db::kind::enter(schema_, mtype_, saved_); }
    scoped_kind_list(const scoped_kind_list&) = delete;
    scoped_kind_list& operator=(const scoped_kind_list&) = delete;

private:
    int schema_;
    qib_mtype_t mtype_;
    db::kind::entry saved_;
};

}  // namespace db_test
