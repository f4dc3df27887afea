// Stand-ins of the access layer's checks on one object and of the policy
// reads, written from what the access-fact and role-map queries rely on:
// each answers what the test sets, and counts its calls.  Included by one
// test source per executable.
#pragma once

#include <set>
#include <vector>

#include "map/map_fixture.h"
#include "qib/acc.h"
#include "qib/policy.h"
#include "tbs/acl.h"

namespace access_fake {

struct state {
    std::set<tbs_dbid_t> unreadable, invisible, rolemap_hidden;
    tbs_status_t check_status = 0;  // what every check answers
    int mkrolemap = 1;
    tbs_status_t mkrolemap_status = 0, mktype_status = 0;
    std::vector<std::int32_t> read_kinds;  // the kinds the read check was asked with
    int read_calls = 0, visible_calls = 0, rolemap_calls = 0;
    // What policy_get_info hands out: the ACL templates (copied per call).
    std::vector<qib_policy_obj_acl_t> policy;
    tbs_status_t policy_status = 0;
};
inline state acc;

// The reader these tests' qibs grant: the secured qib of map_fixture.h with
// a policy giving the reader 0x6000 on the qib object and file elements and
// 0x2000 on policies and role maps.
inline constexpr int reader_uid = 4242, stranger_uid = 4343;
inline map_test::secured secure_for_reader(db_test::qib& q, const tbs_oid_t& qib_oid) {
    return map_test::secure_qib(q, qib_oid,
                                {{1, {{reader_uid, 0x6000}}},
                                 {5, {{reader_uid, 0x6000}}},
                                 {43, {{reader_uid, 0x2000}}},
                                 {44, {{reader_uid, 0x2000}}}});
}

}  // namespace access_fake

tbs_status_t acc_check_get_rolemap(qibinfo*, tbs_dbid_t obj, qib_mtype_t, int, int* allowed) {
    ++access_fake::acc.rolemap_calls;
    *allowed = access_fake::acc.rolemap_hidden.count(obj) == 0 ? 1 : 0;
    return access_fake::acc.check_status;
}
tbs_status_t acc_check_mkrolemap(qibinfo*, tbs_dbid_t, tbs_dbid_t, int, int* allowed) {
    *allowed = access_fake::acc.mkrolemap;
    return access_fake::acc.mkrolemap_status;
}
tbs_status_t acc_check_mktype(qibinfo*, qib_mtype_t, tbs_dbid_t) {
    return access_fake::acc.mktype_status;
}
tbs_status_t acc_check_obj_readability(qibinfo*, tbs_dbid_t obj, std::int32_t kind, int,
                                       int* readable) {
    ++access_fake::acc.read_calls;
    access_fake::acc.read_kinds.push_back(kind);
    *readable = access_fake::acc.unreadable.count(obj) == 0 ? 1 : 0;
    return access_fake::acc.check_status;
}
tbs_status_t acc_check_obj_visibility(qibinfo*, tbs_dbid_t obj, std::int32_t, int, int* visible) {
    ++access_fake::acc.visible_calls;
    *visible = access_fake::acc.invisible.count(obj) == 0 ? 1 : 0;
    return access_fake::acc.check_status;
}
tbs_status_t policy_get_info(qibinfo*, tbs_dbid_t, int, qib_policy_info_t* info) {
    *info = qib_policy_info_t{};
    if (access_fake::acc.policy_status != 0) return access_fake::acc.policy_status;
    for (const qib_policy_obj_acl_t& a : access_fake::acc.policy) {
        qib_policy_obj_acl_t& b = info->acls[info->n++];
        b.mtype = a.mtype;
        if (a.acl != nullptr) tbs_sid_acl_copy(a.acl, &b.acl);
    }
    return 0;
}
void policy_free_info(qib_policy_info_t* info) {
    for (qib_policy_obj_acl_t& a : info->acls)
        if (a.acl != nullptr) tbs_sid_acl_free(&a.acl);
    *info = qib_policy_info_t{};
}
