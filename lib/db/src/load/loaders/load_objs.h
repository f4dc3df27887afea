// The records of the object, event and version-tree loaders as their
// reading halves fill them (strings in the load's record area, oids still
// oids).
#pragma once

#include <cstdint>

#include "tbs/types.h"
#include "tbs/uuid.h"
#include "tbs/xdr_records.h"

struct db_load_state;

// Kind 80: event number; object; second object; event kind; user, group,
// full name and host; time (seconds, microseconds); comment; object named
// by the event; operation.  Kind 3 has the time in whole seconds.
struct event_rec {
    std::uint32_t number = 0;
    tbs_oid_t obj{};
    tbs_oid_t elem{};
    qib_evkind_t kind{};
    const char* user = nullptr;
    const char* group = nullptr;
    const char* fullname = nullptr;
    const char* host = nullptr;
    tbs_timeval_t time{};
    const char* comment = nullptr;
    tbs_oid_t rel{};
    qib_op_t op{};
};

// Kind 4: dumped dbid; oid; metatype as dumped; name; info flags.
struct obj_rec {
    std::uint32_t dumped_dbid = 0;
    tbs_oid_t oid{};
    qib_mtype_t mtype = 0;
    const char* name = nullptr;
    std::uint32_t flags = 0;
};

// Kinds 26, 50 and 69: the object and the oid of its type, master or
// rolemap.
struct obj_link_rec {
    tbs_oid_t obj{};
    tbs_oid_t other{};
};

// Kind 5: object; the file status block as it is stored.
struct fstat_rec {
    tbs_oid_t obj{};
    tbs_fstat_db_t fs{};
};

// Kind 6: branch; main-branch flag; element (main branch) or the version it
// sprouts from.
struct bra_rec {
    tbs_oid_t branch{};
    std::uint32_t main = 0;
    tbs_oid_t parent{};
};

// Kind 46: branch; next version number.
struct bra_next_rec {
    tbs_oid_t branch{};
    std::uint32_t number = 0;
};

// Kind 7: version; branch; version number; container path name (null
// without a container); checked-out flag; creation time.
struct ver_rec {
    tbs_oid_t ver{};
    tbs_oid_t branch{};
    std::int32_t number = 0;
    const char* container = nullptr;
    std::uint32_t checked_out = 0;
    tbs_timeval_t ctime{};
};

// Kind 8: version; branch; number of the version it was made from; view
// host, storage path and uuid; reserved flag; the checkout's last word.
struct ckout_rec {
    tbs_oid_t ver{};
    tbs_oid_t branch{};
    std::int32_t pred_num = 0;
    const char* host = nullptr;
    const char* path = nullptr;
    tbs_uuid_t view{};
    std::uint32_t reserved = 0;
    std::uint32_t word = 0;
};

// Kind 9: directory version; entry name; object catalogued.
struct nsdir_entry_rec {
    tbs_oid_t dir_ver{};
    const char* name = nullptr;
    tbs_oid_t obj{};
};

// Kind 10: link; link text.
struct slink_rec {
    tbs_oid_t link{};
    const char* text = nullptr;
};

// Kind 11: type; the two words of the type info; manager name.
struct type_rec {
    tbs_oid_t type{};
    std::int32_t info1 = 0;
    std::int32_t info2 = 0;
    const char* name = nullptr;
};

// Kinds 28 and 29: type; n; n supertypes or attribute types.
struct type_list_rec {
    tbs_oid_t type{};
    std::uint32_t count = 0;
    tbs_oid_t* related = nullptr;
};

void read_event(db_load_state* l, event_rec& r);
void read_event_legacy(db_load_state* l, event_rec& r);
void read_obj(db_load_state* l, obj_rec& r);
void read_obj_link(db_load_state* l, obj_link_rec& r);
void read_fstat(db_load_state* l, fstat_rec& r);
void read_bra(db_load_state* l, bra_rec& r);
void read_bra_next(db_load_state* l, bra_next_rec& r);
void read_ver(db_load_state* l, ver_rec& r);
void read_ckout(db_load_state* l, ckout_rec& r);
void read_nsdir_entry(db_load_state* l, nsdir_entry_rec& r);
void read_slink(db_load_state* l, slink_rec& r);
void read_type(db_load_state* l, type_rec& r);
void read_type_list(db_load_state* l, type_list_rec& r);

// The view of a record's uuid, host and path: found, or made (its strings
// rewritten, with a warning, when the database has the uuid with other
// strings).
tbs_dbid_t load_create_view(db_load_state* l, const tbs_uuid_t& uuid, const char* host,
                            const char* path);
