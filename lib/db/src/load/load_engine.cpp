// The load engine: the state machine of db_load_more over the pre-passes
// and the three pass files, dispatching every record by its kind.
#include "core/err.h"
#include "core/msgs.h"
#include "ks/imsg.h"
#include "load/load.h"

int db__load_read_one(db_load_state* l, int* kind) {
    if (read_dump_rec_hdr(l, kind) == 0) return 0;
    if (*kind == DK_END) {
        read_dump_rec_trlr_only(l);
    } else {
        const db_load_entry* e = db__load_find(*kind);
        if (e == nullptr) {
            imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_DUMP_RECORD_KIND,
                       static_cast<long>(l->record_number), dump_file_name(l), *kind);
            db__err_abort_call();
        }
        e->run(l, e->loader, false);
    }
    l->record_area.empty();
    return 1;
}
