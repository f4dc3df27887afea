// The result list of an evaluation.
#include "query/query_internal.h"
#include "tbs/status.h"

tbs_status_t query_new_obj_list(query_qinfo* q, stg_area owner) {
    q->objs = static_cast<tbs_dbid_t*>(
        stg_array_create(owner, sizeof(tbs_dbid_t), QUERY_LIST_INITIAL));
    q->num_ents = 0;
    q->num_objs = 0;
    q->index = std::make_shared<query_obj_index>();
    return q->objs != nullptr ? TBS_STATUS_OK : TBS_ST_ENOMEM;
}

// The slot of the entry; for 0, the first emptied slot.
int query_find_obj(const query_qinfo* q, tbs_dbid_t obj) {
    const query_obj_index& x = *q->index;
    if (obj == 0) return x.free.empty() ? -1 : *x.free.begin();
    const auto it = x.at.find(obj);
    return it != x.at.end() ? it->second : -1;
}

tbs_status_t query_add_obj(query_qinfo* q, tbs_dbid_t obj) {
    if (obj == 0 || query_find_obj(q, obj) >= 0) return TBS_STATUS_OK;
    query_check_added(q, obj);
    query_obj_index& x = *q->index;
    int slot = query_find_obj(q, 0);
    if (slot < 0) {
        slot = q->num_ents;
        void* elems = q->objs;
        if (stg_array_store(&elems, static_cast<std::uint32_t>(slot), &obj) != 0)
            return TBS_ST_ENOMEM;
        q->objs = static_cast<tbs_dbid_t*>(elems);
        ++q->num_ents;
    } else {
        q->objs[slot] = obj;
        x.free.erase(x.free.begin());
    }
    x.at[obj] = slot;
    ++q->num_objs;
    return TBS_STATUS_OK;
}

void query_del_obj(query_qinfo* q, int index) {
    if (index < 0 || index >= q->num_ents || q->objs[index] == 0) return;
    q->index->at.erase(q->objs[index]);
    q->index->free.insert(index);
    q->objs[index] = 0;
    --q->num_objs;
}

void query_del_all(query_qinfo* q) {
    for (int i = 0; i < q->num_ents; ++i) query_del_obj(q, i);
    q->num_objs = 0;
}

tbs_status_t query_combine_obj_lists(query_qinfo* q, const query_qinfo* other, int unite) {
    if (unite != 0) {
        for (int i = 0; i < other->num_ents; ++i) {
            const tbs_status_t st = query_add_obj(q, other->objs[i]);
            if (st != TBS_STATUS_OK) return st;
        }
        return TBS_STATUS_OK;
    }
    for (int i = 0; i < q->num_ents; ++i)
        if (q->objs[i] != 0 && query_find_obj(other, q->objs[i]) < 0) query_del_obj(q, i);
    return TBS_STATUS_OK;
}
