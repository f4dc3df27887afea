// What the attribute-type sources share: the value records of value information, made in a caller's
// storage area.
#pragma once

#include "ks/stg.h"
#include "qib/attype.h"
#include "tbs/xdr_records.h"

namespace qib_info {
class read_frame;
}

namespace attype_internal {

// Moves a value whose string (and, with bytes_on_heap, opaque bytes) is a
// heap block into the area: copied there and the heap block freed.  On the
// heap nothing moves.  1062 when the area has no room (the heap block is
// freed all the same).
tbs_status_t settle(qib_value_t* value, stg_area area, bool bytes_on_heap);

// A value record made in the area holding the value; none when the area
// has no room.
qib_value_t* new_value(stg_area area, const qib_value_t& value);

// The heap parts of one value record and the record itself; the pointer
// set to none.
tbs_status_t free_value_rec(qib_value_t** value);

// The type's value information read in the frame's open transaction (the
// type already checked) into *info, written only on success; a failure
// went through the frame's tail, with nothing left on the heap.
tbs_status_t read_vinfo(qibinfo* qibh, qib_info::read_frame& f, tbs_dbid_t attype,
                        stg_area area, qib_attype_vinfo_t* info);

}  // namespace attype_internal
