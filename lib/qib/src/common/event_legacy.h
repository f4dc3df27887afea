// Legacy long event records (times in whole seconds) as long records.
#pragma once

#include "tbs/xdr_records.h"

namespace qib_query {

// Every field in order; the time's seconds with 0 microseconds.
inline void event_from_legacy(const qib_event_legacy_long_info_t& l, qib_event_long_info_t* e) {
    e->event = l.event;
    e->order_key = l.order_key;
    e->kind = l.kind;
    e->time.tv_sec = l.time;
    e->time.tv_usec = 0;
    e->obj = l.obj;
    e->obj_oid = l.obj_oid;
    e->mtype = l.mtype;
    e->elem = l.elem;
    e->elem_oid = l.elem_oid;
    e->rel_obj = l.rel_obj;
    e->op = l.op;
}

}  // namespace qib_query
