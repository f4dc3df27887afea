// Repository-wide facts of a qib.
#include "qib/ob.h"

#include "uuidgen/uuidgen.h"

tbs_status_t ob_gen_oid(qibinfo* /*qibh*/, tbs_oid_t* oid) {
    const tbs_status_t st = tbs_uuid_gen(oid);
    if (st != TBS_STATUS_OK) *oid = tbs_oid_t{};
    return st;
}
