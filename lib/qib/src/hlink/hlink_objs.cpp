// The ends of a list of arrows across qibs: those here in batches, the rest
// grouped by qib, each other qib opened once per group.  A file of its own,
// so that a program that defines it takes its own.
#include <algorithm>
#include <vector>

#include "db/db_meta.h"
#include "hlink_internal.h"
#include "qib/map.h"
#include "qib/map_cache.h"

using namespace hlink_internal;

// Finds the objects at one end of many arrows, whichever qibs they lie in. A first pass through
// arrows_objs settles ends in this qib and yields oids for the others, which are then grouped by
// qib and asked for by hyperlink oid. Arrows that a group's query does not settle go one by one to
// hlink_hlinkh_get_one_obj. The state array drives this: only entries at 0 are still to be done.
// With tolerant set, failures in another qib become marks; without it the first one ends the call,
// and entries not yet reached keep null and zero.
tbs_status_t hlink_hlinkhs_get_objs(qibinfo* qibh, const tbs_dbid_t* arrows, int count, int end,
                                    int tolerant, int quiet, qibinfo** qibhs, tbs_dbid_t* dbids,
                                    int* unavailable) {
    if (qibh == nullptr || count < 0 ||
        (count > 0 && (arrows == nullptr || qibhs == nullptr || dbids == nullptr)) ||
        unavailable == nullptr)
        return bad_args("hlink_hlinkhs_get_objs", __LINE__);
    *unavailable = 0;
    for (int i = 0; i < count; ++i) {
        qibhs[i] = nullptr;
        dbids[i] = 0;
    }
    if (count == 0) return TBS_STATUS_OK;
    std::vector<tbs_dbid_t> objs(count);
    std::vector<tbs_oid_t> qib_oids(count), obj_oids(count), hlinks(count);
    // With here_oids false, the oid arrays are filled only for entries whose dbid is zero, so they
    // must not be read for ends found here.
    tbs_status_t st = arrows_objs(qibh, arrows, count, end, objs.data(), qib_oids.data(),
                                  obj_oids.data(), hlinks.data(), false);
    if (st != TBS_STATUS_OK) return st;
    // 0 open, 1 resolved, 2 marked unavailable.
    std::vector<int> state(count, 0);
    for (int i = 0; i < count; ++i) {
        if (objs[i] != 0) {
            qibhs[i] = qibh;
            dbids[i] = objs[i];
            state[i] = 1;
        } else if (nil(qib_oids[i])) {
            state[i] = 1;  // no such end
        }
    }
    auto mark = [&](const std::vector<int>& group) {
        for (int i : group) state[i] = 2;
        *unavailable = 1;
    };
    for (int first = 0; first < count; ++first) {
        if (state[first] != 0) continue;
        std::vector<int> group;
        // For ends elsewhere in qibs A, B, A, the first round takes entries 0 and 2 and the second
        // takes 1; entry 2 is then skipped. The group includes first itself, and each round either
        // settles all its entries or returns.
        for (int i = first; i < count; ++i)
            if (state[i] == 0 && same(qib_oids[i], qib_oids[first])) group.push_back(i);
        qibinfo* q = nullptr;
        st = hlink_qib_oid_to_qibh(qibh, &qib_oids[first], quiet, &q, nullptr);
        if (st != TBS_STATUS_OK) {
            if (tolerant == 0) return st;
            mark(group);
            continue;
        }
        const int g = static_cast<int>(group.size());
        std::vector<tbs_oid_t> gh(g), e1(g), e2(g);
        std::vector<tbs_dbid_t> found(g);
        // The query takes a dense array, so slot k stands for list entry group[k]; the results are
        // mapped back the same way below.
        for (int k = 0; k < g; ++k) gh[k] = hlinks[group[k]];
        st = on(qibh, q, [&] {
            return hlink_hlinkh_oids_get_objs(q, gh.data(), g, end, found.data(), e1.data(),
                                              e2.data());
        });
        if (st != TBS_STATUS_OK) {
            if (tolerant == 0) return st;
            mark(group);
            continue;
        }
        for (int k = 0; k < g; ++k) {
            const int i = group[k];
            if (found[k] != 0) {
                qibhs[i] = q;
                dbids[i] = found[k];
                state[i] = 1;
                continue;
            }
            // The single lookup can still succeed where the batch did not, because it falls back
            // to the object oid in this qib's own arrow.
            int un = 0;
            st = hlink_hlinkh_get_one_obj(qibh, arrows[i], end, tolerant, quiet, &qibhs[i],
                                          &dbids[i], &un);
            if (st != TBS_STATUS_OK && tolerant == 0) return st;
            if (st != TBS_STATUS_OK || un != 0) {
                qibhs[i] = nullptr;
                dbids[i] = 0;
                state[i] = 2;
                *unavailable = 1;
                // An unavailable end is not an error: the call stops with success, and the caller
                // must look at unavailable to learn that the list is incomplete.
                if (tolerant == 0) return TBS_STATUS_OK;
            } else {
                state[i] = 1;
            }
        }
    }
    return TBS_STATUS_OK;
}
