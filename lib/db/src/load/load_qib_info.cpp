// Loader of the repository's own settings (kind 68, pass 1), which every
// dump of formats 38 and 39 writes at the end of its events:
//
//     acl-enforcement min-client-fl owner-user-sid owner-group-sid n n x group-sid
//     evil-twin-enforcement evil-twin-flag
//
// the security identifiers as string indexes of their texts.  The record
// needs the repository object (well-known object 1), whose well-known
// record the dump writes just before it.
#include <cstdint>

#include "core/err.h"
#include "db/db_qib.h"
#include "dump/dump.h"
#include "ks/credutl_sid.h"
#include "load/load.h"

namespace {

struct qib_info_rec {
    std::int32_t acl_enforcement = 0;
    std::int32_t min_client_fl = 0;
    credutl_sid_credentials_t owner{};
    qib_evil_twin_info_t evil_twin{};
};

credutl_sid_t read_sid_text(db_load_state* l) {
    const char* text = read_string(l, RD_LLX(l));
    credutl_sid_t sid{};
    if (text == nullptr || credutl_str_to_sid(text, &sid) != 0) LOAD_MALFORMED(l);
    return sid;
}

void read_qib_info(db_load_state* l, qib_info_rec& r) {
    // Only schema-80 dumps carry the kind, and they load into schema 80 only.
    if (l->target_schema < 80) DB_INTERNAL_ERROR();
    r.acl_enforcement = static_cast<std::int32_t>(RD_X(l));
    r.min_client_fl = static_cast<std::int32_t>(RD_X(l));
    r.owner.user_sid = read_sid_text(l);
    r.owner.group_sid = read_sid_text(l);
    r.owner.count = static_cast<std::int32_t>(LOAD_COUNT(l, RD_X(l), CREDUTL_MAX_GROUPS));
    for (std::int32_t i = 0; i < r.owner.count; ++i) r.owner.groups[i] = read_sid_text(l);
    r.evil_twin.enforcement = static_cast<qib_evil_twin_enforcement_t>(RD_X(l));
    r.evil_twin.flag = static_cast<tbs_boolean_t>(RD_X(l));
}

void apply_qib_info(db_load_state* l, const qib_info_rec& r) {
    db_handle* h = l->h;
    // Format 38 writes the level as 1 whatever it was: the new database
    // keeps its own.
    if (l->dump_format >= DB_DUMP_FORMAT_FL8) {
        LOAD_CHECK(l, db_qib_set_acl_enforcement(h, r.acl_enforcement));
    }
    LOAD_CHECK(l, db_qib_set_min_client_fl(h, r.min_client_fl));
    LOAD_CHECK(l, db_qib_set_qib_owner(h, &r.owner));
    LOAD_CHECK(l, db_qib_evil_twin_set_info(h, &r.evil_twin));
}

}  // namespace

DB_REGISTER_LOADER(DK_QIB_INFO, qib_info_rec, read_qib_info, apply_qib_info);
