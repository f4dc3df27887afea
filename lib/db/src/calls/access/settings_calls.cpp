// Public calls on the repository's settings record and its project-
// repository record.
#include "calls/common/token_call.h"
#include "base/frame/frame.h"
#include "db/db_qib.h"
#include "access/settings/settings.h"

namespace {

// A read of one setting into the caller's variable.
template <class T, class F>
int get_setting(db_handle* h, const char* name, T* out, F&& get) {
    // The dbid list is empty because a setting belongs to no object. out serves for the null test
    // alone: get writes through the pointer it captured itself, so callers must pass the same
    // pointer in both places. Whatever get returns is dropped.
    return db::call(h, db::read_call(name), {}, [&](auto s) {
        if (out == nullptr) db::refuse(h);
        get(s);
        return DB_OK;
    });
}

template <class F>
int set_setting(db_handle* h, const char* name, F&& set) {
    // No pointer is known here, so a setter that takes one has to refuse null at the start of its
    // own set body. The result is DB_OK once set comes back.
    return db::call(h, db::update_call(name), {}, [&](auto s) {
        set(s);
        return DB_OK;
    });
}

}  // namespace

int db_qib_get_acl_enforcement(db_handle* h, std::int32_t* level) {
    return get_setting(h, "db_qib_get_acl_enforcement", level, [&](auto s) {
        DB_BUILD(s, db__qib_get_acl_enforcement)(h, level);
    });
}

// The level goes to the record code as given; a range rule, if wanted at this level, would have to
// be added inside the body.
int db_qib_set_acl_enforcement(db_handle* h, std::int32_t level) {
    return set_setting(h, "db_qib_set_acl_enforcement", [&](auto s) {
        DB_BUILD(s, db__qib_set_acl_enforcement)(h, level);
    });
}

int db_qib_get_min_client_fl(db_handle* h, std::int32_t* level) {
    return get_setting(h, "db_qib_get_min_client_fl", level, [&](auto s) {
        DB_BUILD(s, db__qib_get_min_client_fl)(h, level);
    });
}

int db_qib_set_min_client_fl(db_handle* h, std::int32_t level) {
    return set_setting(h, "db_qib_set_min_client_fl", [&](auto s) {
        DB_BUILD(s, db__qib_set_min_client_fl)(h, level);
    });
}

// owner is named twice on purpose: once for get_setting's null test and once, by capture, as the
// place the record code fills.
int db_qib_get_qib_owner(db_handle* h, credutl_sid_credentials_t* owner) {
    return get_setting(h, "db_qib_get_qib_owner", owner, [&](auto s) {
        DB_BUILD(s, db__qib_get_qib_owner)(h, owner);
    });
}

int db_qib_set_qib_owner(db_handle* h, const credutl_sid_credentials_t* owner) {
    return set_setting(h, "db_qib_set_qib_owner", [&](auto s) {
        // Tested inside the body, since set_setting takes no pointer to test.
        if (owner == nullptr) db::refuse(h);
        DB_BUILD(s, db__qib_set_qib_owner)(h, owner);
    });
}

// Takes no value at all, yet it changes the record, so it runs as an update through set_setting.
int db_qib_delete_qib_owner(db_handle* h) {
    return set_setting(h, "db_qib_delete_qib_owner", [&](auto s) {
        DB_BUILD(s, db__qib_delete_qib_owner)(h);
    });
}

// Does not use get_setting, because the record code answers with a result code here and
// get_setting would drop it and return DB_OK.
int db_qib_get_jov_pqib_info(db_handle* h, db_qib_jov_pqib_info_t* info) {
    return db::call(h, db::read_call("db_qib_get_jov_pqib_info"), {}, [&](auto s) {
        if (info == nullptr) db::refuse(h);
        return DB_BUILD(s, db__qib_get_jov_pqib_info)(h, info);
    });
}

// The counterpart of the read above, but its record call yields no result that is passed on: the
// caller gets DB_OK when the write comes back.
int db_qib_set_jov_pqib_info(db_handle* h, const db_qib_jov_pqib_info_t* info) {
    return set_setting(h, "db_qib_set_jov_pqib_info", [&](auto s) {
        if (info == nullptr) db::refuse(h);
        DB_BUILD(s, db__qib_set_jov_pqib_info)(h, info);
    });
}

int db_qib_evil_twin_get_info(db_handle* h, qib_evil_twin_info_t* settings) {
    return get_setting(h, "db_qib_evil_twin_get_info", settings, [&](auto s) {
        DB_BUILD(s, db__qib_evil_twin_get_info)(h, settings);
    });
}

// The whole settings structure is handed over in one write, so a caller who wants to change one
// field should first fill the structure with db_qib_evil_twin_get_info.
int db_qib_evil_twin_set_info(db_handle* h, const qib_evil_twin_info_t* settings) {
    return set_setting(h, "db_qib_evil_twin_set_info", [&](auto s) {
        if (settings == nullptr) db::refuse(h);
        DB_BUILD(s, db__qib_evil_twin_set_info)(h, settings);
    });
}
