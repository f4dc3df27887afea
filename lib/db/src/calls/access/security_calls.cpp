// Public calls on security policies, role maps and effective ACLs.
#include "calls/common/list.h"
#include "calls/common/token_call.h"
#include "base/frame/frame.h"
#include "db/db_security.h"
#include "access/security/security.h"

namespace {

// The objects an update stores records for (or names in them) must exist:
// a policy or role map dbid that names no object answers 8 before anything
// is written, instead of leaving records no object owns.  0 is skipped.
template <class S>
void require_stored(db_handle* h, std::initializer_list<tbs_dbid_t> dbids) {
    // The lookup is compiled in for the schema 80 tag alone. With any other tag the body is empty,
    // so a caller that relies on the answer 8 gets it from here on schema 80 and nowhere else.
    if constexpr (S::schema == 80) db::require_present<S>(h, dbids);
}

}  // namespace

// Checks run from cheap to costly: the two result pointers, then the policy's existence, then the
// write. Nothing is stored until both checks have passed. info is handed down as given, without a
// test at this level.
int db_policy_set_info(db_handle* h, tbs_dbid_t policy, const db_policy_info_t* info,
                       std::uint32_t* regenerated, tbs_dbid_t* failed_rolemap) {
    return db::call(h, db::update_call("db_policy_set_info"), {policy}, [&](auto s) {
        if (regenerated == nullptr || failed_rolemap == nullptr) db::refuse(h);
        // Must stay ahead of the write. After it, records could already be stored under a dbid
        // that names no object.
        require_stored<decltype(s)>(h, {policy});
        DB_BUILD(s, db__security_policy_set_info)(h, policy, info, regenerated, failed_rolemap);
        return DB_OK;
    });
}

// One step of a token-driven read: token_call supplies the cursor c and the record code fills at
// most what max describes. The record code's own result is the answer, so it is returned instead
// of a fixed DB_OK.
int db_policy_get_info(db_handle* h, tbs_dbid_t policy, std::uint32_t* token,
                       db_policy_info_t* info, std::int32_t max) {
    return db::token_call(
        h, db::read_call("db_policy_get_info"), token, {policy}, [&](auto s, db_cursor** c) {
            if (info == nullptr) db::refuse(h);
            return DB_BUILD(s, db__security_policy_get_info)(h, policy, c, info, max);
        });
}

int db_policy_free_data(db_handle* h, db_policy_info_t* info) {
    return db::bare_free_call(h, "db_policy_free_data", [&](auto s) {
        // A null info skips the free and is not refused. The body returns nothing, unlike those
        // given to db::call, which end in a result code.
        if (info != nullptr) DB_BUILD(s, db__security_policy_free_data)(info);
    });
}

// The role map comes as an argument but its policy comes inside the record, so the two dbids are
// checked by different steps. The null test has to be first because both later checks read
// info->policy.
int db_rolemap_set_info(db_handle* h, tbs_dbid_t rolemap, const qib_rolemap_info_t* info,
                        std::uint32_t* regenerated) {
    return db::call(h, db::update_call("db_rolemap_set_info"), {rolemap}, [&](auto s) {
        if (regenerated == nullptr || info == nullptr) db::refuse(h);
        // The call's own dbid list names just the role map. The policy inside info has to be put
        // through the input check by hand, before it is looked up or stored.
        db__err_input_dbids({info->policy});
        // A policy of 0 passes, since 0 is skipped. With rolemap 12 and policy 0, 12 is looked up
        // and the record is written without a policy lookup.
        require_stored<decltype(s)>(h, {rolemap, info->policy});
        DB_BUILD(s, db__security_rolemap_set_info)(h, rolemap, info, regenerated);
        return DB_OK;
    });
}

// Changes the policy without a full info record. Both dbids are plain arguments here, so both
// stand in the call's list and no separate input check is needed as in db_rolemap_set_info.
int db_rolemap_set_policy(db_handle* h, tbs_dbid_t rolemap, tbs_dbid_t policy,
                          std::uint32_t* regenerated) {
    return db::call(h, db::update_call("db_rolemap_set_policy"), {rolemap, policy}, [&](auto s) {
        if (regenerated == nullptr) db::refuse(h);
        require_stored<decltype(s)>(h, {rolemap, policy});
        DB_BUILD(s, db__security_rolemap_set_policy)(h, rolemap, policy, regenerated);
        return DB_OK;
    });
}

int db_rolemap_get_info(db_handle* h, tbs_dbid_t rolemap, std::uint32_t* token,
                        qib_rolemap_info_t* info, std::int32_t max) {
    return db::token_call(
        h, db::read_call("db_rolemap_get_info"), token, {rolemap}, [&](auto s, db_cursor** c) {
            if (info == nullptr) db::refuse(h);
            // The record code's result goes straight back through token_call, so a new result code
            // there reaches the caller without a change here.
            return DB_BUILD(s, db__security_rolemap_get_info)(h, rolemap, c, info, max);
        });
}

int db_rolemap_free_data(db_handle* h, qib_rolemap_info_t* info) {
    return db::bare_free_call(h, "db_rolemap_free_data", [&](auto s) {
        if (info != nullptr) DB_BUILD(s, db__security_rolemap_free_data)(info);
    });
}

int db_effective_acl_get_info(db_handle* h, tbs_dbid_t rolemap, std::uint32_t* token,
                              db_policy_info_t* info, std::int32_t max,
                              const db_eacl_query_t* query) {
    return db::token_call(h, db::read_call("db_effective_acl_get_info"), token, {rolemap},
                          [&](auto s, db_cursor** c) {
                              // query is tested together with info because the next line already
                              // reads query->credentials.
                              if (info == nullptr || query == nullptr) db::refuse(h);
                              // The credentials are checked on every step of the listing, not just
                              // the first, as the body runs without looking at the cursor.
                              db::require_sid_credentials(h, query->credentials);
                              return DB_BUILD(s, db__security_effective_acl_get_info)(
                                  h, rolemap, c, info, max, query);
                          });
}

// Same steps as db_effective_acl_get_info but with its own query type. No credentials check is
// made at this level; the query goes down as it is.
int db_effective_acl_get_info_whole(db_handle* h, tbs_dbid_t rolemap, std::uint32_t* token,
                                    db_policy_info_t* info, std::int32_t max,
                                    const db_eacl_query_whole_t* query) {
    return db::token_call(h, db::read_call("db_effective_acl_get_info_whole"), token, {rolemap},
                          [&](auto s, db_cursor** c) {
                              if (info == nullptr || query == nullptr) db::refuse(h);
                              return DB_BUILD(s, db__security_effective_acl_get_info_whole)(
                                  h, rolemap, c, info, max, query);
                          });
}

int db_effective_acl_free_data(db_handle* h, db_policy_info_t* info) {
    return db::bare_free_call(h, "db_effective_acl_free_data", [&](auto s) {
        if (info != nullptr) DB_BUILD(s, db__security_effective_acl_free_data)(info);
    });
}

// The body returns nothing: the number of dbids found travels through n, an int, while the
// caller's count is an unsigned word handed to id_listing. The body must therefore set n and not
// touch count.
int db_policy_get_rolemaps(db_handle* h, tbs_dbid_t policy, std::uint32_t* token, std::int32_t max,
                           tbs_dbid_t* rolemaps, std::uint32_t* count) {
    return db::id_listing(h, db::read_call("db_policy_get_rolemaps"), token, max, rolemaps, count,
                          {policy}, true, [&](auto s, db_cursor** c, int* n) {
                              DB_BUILD(s, db__security_policy_get_rolemaps)
                              (h, policy, c, max, rolemaps, n);
                          });
}

// The record code returns the dbid by value, so eacl must be tested before the assignment that
// stores it.
int db_rolemap_get_eacl(db_handle* h, tbs_dbid_t rolemap, tbs_dbid_t* eacl) {
    return db::call(h, db::read_call("db_rolemap_get_eacl"), {rolemap}, [&](auto s) {
        if (eacl == nullptr) db::refuse(h);
        *eacl = DB_BUILD(s, db__security_rolemap_get_eacl)(h, rolemap);
        return DB_OK;
    });
}

// The listing is keyed by the eacl dbid, not by a role map, whatever the call's name suggests.
// mtype is passed to the record code unexamined and is not part of the dbid list.
int db_rolemap_next_objs(db_handle* h, tbs_dbid_t eacl, qib_mtype_t mtype, std::uint32_t* token,
                         std::int32_t max, tbs_dbid_t* objects, std::uint32_t* count) {
    return db::id_listing(h, db::read_call("db_rolemap_next_objs"), token, max, objects, count,
                          {eacl}, true, [&](auto s, db_cursor** c, int* n) {
                              DB_BUILD(s, db__security_rolemap_next_objs)
                              (h, eacl, mtype, c, max, objects, n);
                          });
}
