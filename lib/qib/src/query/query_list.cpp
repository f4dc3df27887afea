// The result list of an evaluation.  An index beside the list keeps where
// each object stands and which slots were emptied, so that adding, finding
// and removing an object cost no walk of the list however long it grows.
#include <new>
#include <set>
#include <unordered_map>

#include "query/query_internal.h"
#include "tbs/status.h"

struct query_obj_index {
    std::unordered_map<tbs_dbid_t, int> at;  // the slot of each object in the list
    std::set<int> emptied;                   // emptied slots, lowest first
};

tbs_status_t query_new_obj_list(query_qinfo* q, stg_area owner) {
    q->index = nullptr;
    q->num_ents = 0;
    q->num_objs = 0;
    q->objs = static_cast<tbs_dbid_t*>(
        stg_array_create(owner, sizeof(tbs_dbid_t), QUERY_LIST_INITIAL));
    if (q->objs == nullptr) return TBS_ST_ENOMEM;
    q->index = new (std::nothrow) query_obj_index;
    return q->index != nullptr ? TBS_STATUS_OK : TBS_ST_ENOMEM;
}

void query_end_obj_list(query_qinfo* q) {
    delete q->index;
    q->index = nullptr;
}

int query_find_obj(const query_qinfo* q, tbs_dbid_t obj) {
    if (q->index == nullptr) {
        for (int i = 0; i < q->num_ents; ++i)
            if (q->objs[i] == obj) return i;
        return -1;
    }
    if (obj == 0) return q->index->emptied.empty() ? -1 : *q->index->emptied.begin();
    const auto it = q->index->at.find(obj);
    return it != q->index->at.end() ? it->second : -1;
}

tbs_status_t query_add_obj(query_qinfo* q, tbs_dbid_t obj) {
    if (obj == 0 || query_find_obj(q, obj) >= 0) return TBS_STATUS_OK;
    query_check_added(q, obj);
    int slot = query_find_obj(q, 0);
    try {
        if (q->index != nullptr) q->index->at.emplace(obj, slot < 0 ? q->num_ents : slot);
    } catch (const std::bad_alloc&) {
        return TBS_ST_ENOMEM;
    }
    if (slot < 0) {
        slot = q->num_ents;
        void* elems = q->objs;
        if (stg_array_store(&elems, static_cast<std::uint32_t>(slot), &obj) != 0) {
            if (q->index != nullptr) q->index->at.erase(obj);
            return TBS_ST_ENOMEM;
        }
        q->objs = static_cast<tbs_dbid_t*>(elems);
        ++q->num_ents;
    } else {
        q->objs[slot] = obj;
        if (q->index != nullptr) q->index->emptied.erase(slot);
    }
    ++q->num_objs;
    return TBS_STATUS_OK;
}

void query_del_obj(query_qinfo* q, int index) {
    if (index < 0 || index >= q->num_ents || q->objs[index] == 0) return;
    if (q->index != nullptr) {
        q->index->at.erase(q->objs[index]);
        // The node of an emptied slot is the one allocation a removal makes;
        // without it the slot is not reused, which leaves the list right.
        try {
            q->index->emptied.insert(index);
        } catch (const std::bad_alloc&) {
        }
    }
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
