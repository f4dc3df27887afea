// Public calls on version trees: sprouting branches, appending and
// renumbering versions, and reading the links between elements, branches
// and versions, singly, for lists of up to 50 or 100 entries, or as scans.
#include "objects/branch/branch.h"
#include "calls/common/list.h"
#include "base/frame/frame.h"
#include "db/db_obj.h"
#include "objects/elem/elem.h"
#include "hlinks/inherit/inherit.h"
#include "objects/obj/obj.h"
#include "objects/version/version.h"

namespace {

// Entries of the list calls handled per call.
constexpr int DB_VER_LIST_MAX = 100;
// The shorter limit serves the list calls that make more than one read per entry;
// db_ver_get_elems_crdes makes up to three.
constexpr int DB_CRDE_LIST_MAX = 50;

// The branches of every type (of one element, or of all when elem is 0) in
// the order of the branch-type key: type, element, dbid.  For one element
// the walk skips from its run of one type to its run of the next.
struct all_types_walk {
    // The element asked for when the scan began, or 0 for all; later calls filter by this copy and
    // not by their own argument.
    tbs_dbid_t elem;
    // This and the next two fields are the full key of the last branch handed out, the place where
    // the next call resumes. Keys that were merely skipped are not recorded.
    tbs_dbid_t last_type;
    tbs_dbid_t last_elem;
    tbs_dbid_t last_dbid;
};
// It is kept as the cursor's owner, by which db_branch_next_named_branches recognises a scan of
// this kind.
constexpr std::uint32_t DB_ALL_TYPES_WALK = 0x6272616e;  // the cursor's tag

// For element 7 and the keys (1,5,20), (1,7,21), (1,9,22), (2,7,23), the walk meets element 5
// first and jumps to (1,7,0), which leads to 21. Element 9 is past the run, so it jumps to
// (2,7,0), which leads to 23. With elem 0 nothing is skipped.
template <class S>
void next_branches_of_all_types(db_handle* h, tbs_dbid_t elem, db_cursor** cursor, int n,
                                tbs_dbid_t* out, int* count) {
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, DB_ALL_TYPES_WALK);
        // Type 0 and dbid 0 place the start ahead of the element's first branch. Keys of type 0
        // with a lower element are passed over, but they could not match.
        db_cursor_state<all_types_walk>(*cursor) = {elem, 0, elem, 0};
    }
    // This is a reference into the cursor, so the position written below lasts until the next
    // call.
    all_types_walk& w = db_cursor_state<all_types_walk>(*cursor);
    *count = 0;
    db::eng e(h);
    const long key = S::branch::type_key;
    typename S::branch::type_key_value at{w.last_type, w.last_elem, w.last_dbid};
    // The result of keyfind is not needed: whether or not the saved key is still there, keynext
    // goes on to the one after it, so the last branch is not handed out twice.
    e.keyfind(key, &at);
    bool on = e.keynext(key);
    // If the batch fills while a further key exists, on stays true and the cursor is kept. That
    // key need not match, so a following call can return a count of 0 and end the scan.
    while (on && *count < n) {
        typename S::branch::type_key_value k{};
        e.keyread(&k);
        if (w.elem == 0 || k.elem == w.elem) {
            out[(*count)++] = k.dbid;
            // The position is saved with each branch handed out, before moving on, so a call that
            // stops at a full batch resumes right behind it.
            w.last_type = k.type;
            w.last_elem = k.elem;
            w.last_dbid = k.dbid;
            on = e.keynext(key);
            continue;
        }
        // At the highest type there is no next run to jump to: k.type + 1 would wrap to 0 and
        // start the walk again from the beginning.
        if (k.elem > w.elem && k.type == 0xffffffffu) {
            on = false;
            break;
        }
        // Before the element's run of this type, or past it.
        const typename S::branch::type_key_value jump{k.elem < w.elem ? k.type : k.type + 1, w.elem,
                                                      0};
        // The jump key has dbid 0 and normally matches no branch exactly; keynext then gives the
        // first key behind it, which may belong to another element and is tested again by the
        // loop.
        on = e.keyfind(key, &jump) || e.keynext(key);
    }
    // The cursor is closed only when the keys have run out. Its state goes with it, so w must not
    // be used after this.
    if (!on) db__cursor_close(h, cursor);
}

}  // namespace

// The new branch gets two anchors: the version it sprouts from and, as its parent, the branch that
// version lies on. The parent is looked up here, so the caller names just the version.
int db_ver_sprout_branch(db_handle* h, tbs_dbid_t version, tbs_dbid_t branch) {
    return db::call(h, db::update_call("db_ver_sprout_branch"), {version, branch}, [&](auto s) {
        using S = decltype(s);
        tbs_dbid_t parent = 0;
        db__ver_get_ver<S>(h, version, nullptr, &parent, nullptr, nullptr, nullptr);
        if (parent == 0) db::refuse(h);  // a version not yet on a branch
        // A version locked against sprouting is the client's mistake too.
        if (db__bra_sprout_locked<S>(h, version)) db::refuse(h);
        // Both refusals above come before this first write, so a refused sprout changes nothing.
        db__bra_sprout_bra<S>(h, branch, parent, version);
        return DB_OK;
    });
}

int db_elem_sprout_main_branch(db_handle* h, tbs_dbid_t elem, tbs_dbid_t branch) {
    return db::call(h, db::update_call("db_elem_sprout_main_branch"), {elem, branch}, [&](auto s) {
        // The main branch is made by the same function as any sprouted one, but with the element
        // as its parent and 0 for the version, since no version precedes it.
        db__bra_sprout_bra<decltype(s)>(h, branch, elem, 0);
        return DB_OK;
    });
}

// The dbid is returned as found and is not tested for 0, unlike in the calls here that answer
// DB_NOT_FOUND.
int db_elem_get_main_branch(db_handle* h, tbs_dbid_t elem, tbs_dbid_t* branch) {
    return db::call(h, db::read_call("db_elem_get_main_branch"), {elem}, [&](auto s) {
        *branch = db__elem_get_main_bra<decltype(s)>(h, elem);
        return DB_OK;
    });
}

int db_branch_add_ver(db_handle* h, tbs_dbid_t branch, tbs_dbid_t version,
                      const tbs_timeval_t* ctime) {
    return db::call(h, db::update_call("db_branch_add_ver"), {branch, version}, [&](auto s) {
        // The internal function takes the version before the branch, the reverse of this call's
        // order; both are dbids, so the compiler would not notice a mix-up. ctime is handed on
        // unchanged.
        db__ver_append_ver_to_bra<decltype(s)>(h, version, branch, ctime);
        return DB_OK;
    });
}

int db_ver_set_ver_num(db_handle* h, tbs_dbid_t version, std::int32_t number) {
    return db::call(h, db::update_call("db_ver_set_ver_num"), {version}, [&](auto s) {
        db__ver_set_gen_num<decltype(s)>(h, version, number);
        return DB_OK;
    });
}

int db_branch_get_ver(db_handle* h, tbs_dbid_t branch, std::int32_t number, tbs_dbid_t* version) {
    return db::call(h, db::read_call("db_branch_get_ver"), {branch}, [&](auto s) {
        *version = db__ver_gen_num_to_dbid<decltype(s)>(h, branch, number);
        // No version with this number on the branch shows as dbid 0, which becomes DB_NOT_FOUND.
        return *version != 0 ? DB_OK : DB_NOT_FOUND;
    });
}

int db_branch_next_vers(db_handle* h, tbs_dbid_t branch, std::uint32_t* token, int batch,
                        tbs_dbid_t* versions, int* count) {
    return db::scan_call(h, db::read_call("db_branch_next_vers"), token, batch, count, {branch},
                         [&](auto s, db_cursor** c) {
                             db__ver_next_bra_vers<decltype(s)>(h, branch, c, batch, versions,
                                                                count);
                         });
}

// This lists the branches sprouted from one version; db_branch_next_sub_branches starts from a
// branch instead and uses a different internal scan.
int db_ver_next_sub_branches(db_handle* h, tbs_dbid_t version, std::uint32_t* token, int batch,
                             tbs_dbid_t* branches, int* count) {
    return db::scan_call(h, db::read_call("db_ver_next_sub_branches"), token, batch, count,
                         {version}, [&](auto s, db_cursor** c) {
                             db__ver_next_sprouted_bras<decltype(s)>(h, version, c, batch, branches,
                                                                     count);
                         });
}

int db_branch_get_elem(db_handle* h, tbs_dbid_t branch, tbs_dbid_t* elem) {
    return db::call(h, db::read_call("db_branch_get_elem"), {branch}, [&](auto s) {
        // db__bra_get_bra also has one out pointer per value: the first is the element, the third
        // the predecessor version and the fourth the next version number. Null leaves a value out.
        db__bra_get_bra<decltype(s)>(h, branch, elem, nullptr, nullptr, nullptr);
        return DB_OK;
    });
}

int db_branch_get_elems_crdes(db_handle* h, int crde_flag, const tbs_dbid_t* branches, int n,
                              tbs_dbid_t* elems, std::int32_t* crdes, int* count) {
    // Asking for crde values halves the limit from 100 to 50, as each entry may then need a second
    // read.
    const int limit = crde_flag != 0 ? DB_CRDE_LIST_MAX : DB_VER_LIST_MAX;
    return db::list_call(h, db::read_call("db_branch_get_elems_crdes"), {}, branches, n, limit,
                         count, [&](auto s, int handled) {
                             using S = decltype(s);
                             for (int i = 0; i < handled; ++i) {
                                 db__bra_get_bra<S>(h, branches[i], &elems[i], nullptr, nullptr,
                                                    nullptr);
                                 // The slot is set even when crde_flag is 0, so the caller finds
                                 // no stale values. If crdes[0] is still 0 after the first entry,
                                 // the remaining entries keep this 0 without a lookup.
                                 crdes[i] = 0;
                                 // A first element without a crde value stands for all.
                                 if (crde_flag != 0 && (i == 0 || crdes[0] != 0))
                                     db__elem_get_crde<S>(h, elems[i], &crdes[i]);
                             }
                         });
}

int db_branch_get_latest_ver(db_handle* h, tbs_dbid_t branch, const tbs_timeval_t* ctime,
                             tbs_dbid_t* version, int* is_latest) {
    return db::call(h, db::read_call("db_branch_get_latest_ver"), {branch}, [&](auto s) {
        // A zero time means no limit, just like a null pointer: {0, 0} is passed on as null, while
        // {0, 5} still limits the search.
        const bool limited = ctime != nullptr && (ctime->tv_sec != 0 || ctime->tv_usec != 0);
        *version = db__ver_get_latest_bra_ver<decltype(s)>(h, branch, limited ? ctime : nullptr,
                                                           is_latest);
        return DB_OK;
    });
}

int db_branch_get_pred_ver(db_handle* h, tbs_dbid_t branch, tbs_dbid_t* version) {
    return db::call(h, db::read_call("db_branch_get_pred_ver"), {branch}, [&](auto s) {
        db__bra_get_bra<decltype(s)>(h, branch, nullptr, nullptr, version, nullptr);
        return DB_OK;
    });
}

int db_branch_get_next_ver_num(db_handle* h, tbs_dbid_t branch, std::int32_t* number) {
    return db::call(h, db::read_call("db_branch_get_next_ver_num"), {branch}, [&](auto s) {
        db__bra_get_bra<decltype(s)>(h, branch, nullptr, nullptr, nullptr, number);
        return DB_OK;
    });
}

int db_branch_next_sub_branches(db_handle* h, tbs_dbid_t branch, std::uint32_t* token, int batch,
                                tbs_dbid_t* branches, int* count) {
    return db::scan_call(h, db::read_call("db_branch_next_sub_branches"), token, batch, count,
                         {branch}, [&](auto s, db_cursor** c) {
                             db__bra_next_sub_bras<decltype(s)>(h, branch, c, batch, branches,
                                                                count);
                         });
}

int db_branch_lookup_sub_branch(db_handle* h, tbs_dbid_t branch, tbs_dbid_t type, tbs_dbid_t* sub) {
    return db::call(h, db::read_call("db_branch_lookup_sub_branch"), {branch, type}, [&](auto s) {
        *sub = db__bra_lookup_sub_bra<decltype(s)>(h, branch, type);
        // A branch without a sub-branch of this type gives 0 in *sub and DB_NOT_FOUND, so absence
        // is not treated as an error.
        return *sub != 0 ? DB_OK : DB_NOT_FOUND;
    });
}

// A type of 0 asks for the branches of all types and is served by the walk in this file; any other
// type goes to the internal scan of named branches. The choice is made once, when the scan starts:
// later calls go by the cursor's owner, even if the caller passes another type.
int db_branch_next_named_branches(db_handle* h, tbs_dbid_t type, tbs_dbid_t elem,
                                  std::uint32_t* token, int batch, tbs_dbid_t* branches,
                                  int* count) {
    return db::scan_call(
        h, db::read_call("db_branch_next_named_branch"), token, batch, count, {type, elem},
        [&](auto s, db_cursor** c) {
            using S = decltype(s);
            // A scan under way follows the walk its cursor names.
            const bool all_types = *c != nullptr ? (*c)->owner == DB_ALL_TYPES_WALK : type == 0;
            if (all_types) {
                // The walk may read the cursor's state as all_types_walk only because the owner
                // was compared first; elem matters just on the starting call, which copies it into
                // that state.
                next_branches_of_all_types<S>(h, elem, c, batch, branches, count);
            } else {
                db__bra_next_named_bras<S>(h, type, elem, c, batch, branches, count);
            }
        });
}

int db_branch_find_merge(db_handle* h, tbs_dbid_t hltype, tbs_dbid_t from, tbs_dbid_t to,
                         tbs_dbid_t* arrow) {
    return db::call(h, db::read_call("db_branch_find_merge"), {hltype, from, to}, [&](auto s) {
        // The internal function reports a hit by a nonzero result and fills arrow itself, so the
        // test is on the result and not on *arrow.
        return db__hlink_find_merge<decltype(s)>(h, hltype, from, to, arrow) != 0 ? DB_OK
                                                                                  : DB_NOT_FOUND;
    });
}

int db_ver_get_elem(db_handle* h, tbs_dbid_t version, tbs_dbid_t* elem) {
    return db::call(h, db::read_call("db_ver_get_elem"), {version}, [&](auto s) {
        db__ver_get_ver<decltype(s)>(h, version, elem, nullptr, nullptr, nullptr, nullptr);
        return DB_OK;
    });
}

int db_ver_get_elems(db_handle* h, const tbs_dbid_t* versions, int n, tbs_dbid_t* elems,
                     int* count) {
    return db::list_call(h, db::read_call("db_ver_get_elems"), {}, versions, n, DB_VER_LIST_MAX,
                         count, [&](auto s, int handled) {
                             // The loop runs to handled and not to n, because one call covers at
                             // most DB_VER_LIST_MAX entries of the list.
                             for (int i = 0; i < handled; ++i)
                                 db__ver_get_ver<decltype(s)>(h, versions[i], &elems[i], nullptr,
                                                              nullptr, nullptr, nullptr);
                         });
}

// Each version leads to its element, the element to its crde value, and that value, taken as a
// dbid, to a crde value of its own in crdes2. All arrays share one index, so entry i describes
// versions[i].
int db_ver_get_elems_crdes(db_handle* h, const tbs_dbid_t* versions, int n, tbs_dbid_t* elems,
                           std::int32_t* crdes, std::int32_t* crdes2, int* count) {
    return db::list_call(
        h, db::read_call("db_ver_get_elems_crdes"), {}, versions, n, DB_CRDE_LIST_MAX, count,
        [&](auto s, int handled) {
            using S = decltype(s);
            for (int i = 0; i < handled; ++i) {
                db__ver_get_ver<S>(h, versions[i], &elems[i], nullptr, nullptr, nullptr, nullptr);
                // Both slots are cleared before the shortcut below, which leaves them untouched
                // for the entries it passes over.
                crdes[i] = 0;
                crdes2[i] = 0;
                // The first entry is always looked up and decides for the others: if crdes[0] is
                // 0, entries 1 and up get their element but no crde lookup.
                if (i != 0 && crdes[0] == 0) continue;
                db__elem_get_crde<S>(h, elems[i], &crdes[i]);
                // A value of 0 names no object to follow, so crdes2[i] stays 0.
                if (crdes[i] != 0)
                    db__elem_get_crde<S>(h, static_cast<tbs_dbid_t>(crdes[i]), &crdes2[i]);
            }
        });
}

int db_ver_get_branch(db_handle* h, tbs_dbid_t version, tbs_dbid_t* branch) {
    return db::call(h, db::read_call("db_ver_get_branch"), {version}, [&](auto s) {
        db__ver_get_ver<decltype(s)>(h, version, nullptr, branch, nullptr, nullptr, nullptr);
        return DB_OK;
    });
}

int db_ver_get_branch_types(db_handle* h, const tbs_dbid_t* versions, int n, tbs_dbid_t* types,
                            int* count) {
    return db::list_call(h, db::read_call("db_ver_get_branch_types"), {}, versions, n,
                         DB_CRDE_LIST_MAX, count, [&](auto s, int handled) {
                             using S = decltype(s);
                             for (int i = 0; i < handled; ++i) {
                                 tbs_dbid_t branch = 0;
                                 // The type wanted is that of the branch and not of the version,
                                 // which takes two steps: version to branch, then branch to its
                                 // object type.
                                 db__ver_get_ver<S>(h, versions[i], nullptr, &branch, nullptr,
                                                    nullptr, nullptr);
                                 types[i] = db__obj_get_obj_type<S>(h, branch);
                             }
                         });
}

int db_ver_get_ver_num(db_handle* h, tbs_dbid_t version, std::int32_t* number) {
    return db::call(h, db::read_call("db_ver_get_ver_num"), {version}, [&](auto s) {
        db__ver_get_ver<decltype(s)>(h, version, nullptr, nullptr, number, nullptr, nullptr);
        return DB_OK;
    });
}

int db_ver_get_details(db_handle* h, const tbs_dbid_t* versions, int n, tbs_dbid_t* elems,
                       tbs_dbid_t* branches, std::int32_t* numbers, int* count) {
    return db::list_call(h, db::read_call("db_ver_get_details"), {}, versions, n, DB_VER_LIST_MAX,
                         count, [&](auto s, int handled) {
                             // One read per version fills the same index of all three arrays,
                             // which spares the caller separate calls for element, branch and
                             // number.
                             for (int i = 0; i < handled; ++i)
                                 db__ver_get_ver<decltype(s)>(h, versions[i], &elems[i],
                                                              &branches[i], &numbers[i], nullptr,
                                                              nullptr);
                         });
}

int db_ver_get_pred_ver(db_handle* h, tbs_dbid_t version, tbs_dbid_t* pred, int* checked_out,
                        int* same_branch) {
    return db::call(h, db::read_call("db_ver_get_pred_ver"), {version}, [&](auto s) {
        // All three answers come from one internal call, and the out pointers are passed through
        // as given.
        db__ver_get_pred_ver<decltype(s)>(h, version, pred, checked_out, same_branch);
        return DB_OK;
    });
}
