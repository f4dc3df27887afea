// Type eclipse across the administrative hierarchy: a new definition must
// neither hide a global definition of its administrative qibs nor be hidden
// by local definitions in the qibs that use it.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ks/imsg.h"
#include "ks/stg.h"
#include "ks/strutl.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/map_modes.h"
#include "qib/ob.h"
#include "qib/obj.h"
#include "qib/type.h"
#include "qib/utl.h"
#include "qib/utl_msgs.h"
#include "tbs/log.h"
#include "tbs/status.h"
#include "utl/utl_internal.h"

namespace {

// The hyperlink type that links a local copy to its global definition.
constexpr qib_wkobj_t WK_GLOBAL_COPY_HLTYPE = 24;

// The same five meta-types that type_find_gtype accepts. Others cannot be eclipsed: the lookups
// answer TBS_ST_NOT_FOUND for them and the check passes.
bool global_capable(qib_mtype_t m) {
    return m == 13 || m == 14 || m == 15 || m == 16 || m == 20;
}

// Branch and label types share one set of names.
qib_mtype_t cross_kind(qib_mtype_t m) {
    // Maps 14 to 20 and 20 to 14. The 0 for other meta-types is tested by both steps to skip the
    // cross-kind search.
    return m == 14 ? 20 : m == 20 ? 14 : 0;
}

// A qib's name copied out of the buffer the next call reuses.
std::string qib_name(qibinfo* q) {
    // Two names often go into one message, so each has to be copied before the next is fetched. A
    // null name becomes an empty string, which a std::string can be built from.
    const char* n = map_get_any_qib_name(q);
    return n != nullptr ? n : "";
}

std::string word(qib_mtype_t m) {
    return utl_mtype_to_str(m);
}

using def = std::pair<qibinfo*, tbs_dbid_t>;

// A heap array of the listing freed at the end of the scope.
template <class T>
struct heap_array {
    T* p = nullptr;
    // Frees the array only. The qib handles stored in it are not released here and stay usable
    // after the scope.
    ~heap_array() { stg_array_free(p); }
};

// The local definitions as a list; 1002 is an empty list.
tbs_status_t local_defs(const char* name, qib_mtype_t mtype, qibinfo* target,
                        std::vector<def>* out) {
    // Cleared first, so that neither a failure nor an empty result leaves old entries in the
    // caller's list.
    out->clear();
    int n = 0;
    heap_array<qibinfo*> qs;
    heap_array<tbs_dbid_t> ts;
    const tbs_status_t st =
        utl_find_local_types(name, mtype, target, STG_AREA_HEAP, &n, &qs.p, &ts.p);
    if (st == TBS_ST_NOT_FOUND) return TBS_STATUS_OK;
    if (st != TBS_STATUS_OK) return st;
    // The pairs are copied because the two arrays are freed when this function returns.
    for (int i = 0; i < n; ++i) out->emplace_back(qs.p[i], ts.p[i]);
    return TBS_STATUS_OK;
}

// The hyperlink of the global-copy type between the two: found, not
// found, or a failure.
tbs_status_t linked(qibinfo* from_q, tbs_dbid_t from, qibinfo* to_q, tbs_dbid_t to, bool* found) {
    *found = false;
    // A type id of 0 stands for no object, so there is nothing a link could join and no search is
    // made.
    if (from == 0 || to == 0) return TBS_STATUS_OK;
    qibinfo* hq = nullptr;
    tbs_dbid_t hl = 0;
    // The link has a direction: it is sought from the first object to the second. Which side a
    // caller passes first decides which of the two is taken for the local copy.
    const tbs_status_t st = obj_find_wk_hlink(from_q, from, to_q, to, WK_GLOBAL_COPY_HLTYPE, &hq, &hl);
    if (st == TBS_STATUS_OK) *found = true;
    return st == TBS_ST_NOT_FOUND ? TBS_STATUS_OK : st;
}

// One run of the check: the request, the caller's eclipsed flag and the identical definitions
// gathered on the way. The entry points fill it by position, so the order of the fields has to
// match their initializers.
struct check {
    qibinfo* qibh;
    qib_mtype_t mtype;
    const char* name;
    qibinfo* target;
    std::uint32_t flags;
    tbs_dbid_t type;
    const qib_type_desc_t* desc;
    bool quiet;
    bool acquire;
    int* eclipsed;
    std::vector<def> collected;

    // Chooses the wording of messages only: an eclipse that exists already, or one that the new
    // definition would cause.
    bool present() const { return (flags & UTL_ECLIPSE_PRESENT) != 0; }

    // Reports a global definition of the partner kind, a branch type against a label type of the
    // same name or the reverse. Callers make sure that cross_kind is not 0.
    void print_global_conflict(qibinfo* gq) {
        const std::string here = qib_name(qibh), there = qib_name(gq);
        imsg_print(IMSG_ERROR, &_utl_qib_msg_table,
                   present() ? UTL_MSG_CONFLICTS : UTL_MSG_WOULD_CONFLICT, word(mtype).c_str(),
                   name, here.c_str());
        imsg_print(IMSG_ERROR_NP, &_utl_qib_msg_table, UTL_MSG_CONFLICT_GLOBAL,
                   word(cross_kind(mtype)).c_str(), name, there.c_str());
    }

    // The global step and its cross-kind test: 0 or 1001 (or 0 with
    // *done when quiet ends the check), or a failure.
    tbs_status_t global_step(bool* done) {
        tbs_status_t st;
        // Used for the lookup of the same kind and for that of the partner kind, so both search
        // the same set of qibs.
        const int include = (flags & UTL_ECLIPSE_INCLUDE_TARGET) != 0 ? 1 : 0;
        qibinfo* gq = nullptr;
        tbs_dbid_t gt = 0;
        st = utl_find_global_type(name, mtype, target, include, &gq, &gt);
        if (st != TBS_STATUS_OK && st != TBS_ST_NOT_FOUND) return st;
        if (st == TBS_STATUS_OK) {
            // A global definition that was found counts as an eclipse until a link or an identical
            // definition clears it.
            bool eclipses = true;
            bool found = false;
            if ((flags & UTL_ECLIPSE_SKIP_LINKED) != 0) {
                // Here the link runs from the global definition found to the tested type, which
                // makes the found one the copy.
                if ((st = linked(gq, gt, qibh, type, &found)) != TBS_STATUS_OK) return st;
                eclipses = !found;
            } else if ((flags & UTL_ECLIPSE_SKIP_LINKED_GLOBAL) != 0) {
                // The opposite direction: the tested type is the local copy, and the definition
                // found is the global one it came from.
                if ((st = linked(qibh, type, gq, gt, &found)) != TBS_STATUS_OK) return st;
                eclipses = !found;
                if (eclipses && acquire) {
                    int same = 0;
                    if ((st = type_compare_type_data(gq, gt, qibh, type, desc, &same)) !=
                        TBS_STATUS_OK)
                        return st;
                    // An identical definition is no conflict when acquiring: it is noted for the
                    // caller and the check goes on.
                    if (same != 0) {
                        eclipses = false;
                        collected.emplace_back(gq, gt);
                    }
                }
            }
            if (eclipses) {
                *eclipsed = 1;
                // Quiet callers learn of the eclipse through *eclipsed alone. Setting *done makes
                // run stop with TBS_STATUS_OK, without the local step.
                if (quiet) {
                    *done = true;
                    return TBS_STATUS_OK;
                }
                const std::string here = qib_name(qibh), there = qib_name(gq);
                imsg_print(IMSG_ERROR, &_utl_qib_msg_table,
                           present() ? UTL_MSG_ECLIPSES : UTL_MSG_WOULD_ECLIPSE,
                           word(mtype).c_str(), name, here.c_str());
                imsg_print(IMSG_ERROR_NP, &_utl_qib_msg_table, UTL_MSG_ECLIPSE_GLOBAL,
                           word(mtype).c_str(), name, there.c_str());
                if (cross_kind(mtype) != 0) {
                    qibinfo* cq = nullptr;
                    tbs_dbid_t ct = 0;
                    // The check has failed already, so this lookup only serves to add a second
                    // message. Its own failure does not change the result.
                    st = utl_find_global_type(name, cross_kind(mtype), target, include, &cq, &ct);
                    if (st == TBS_STATUS_OK) print_global_conflict(cq);
                }
                return TBS_ST_ERROR;
            }
        }
        // No eclipse: the other kind of the shared names.
        if (cross_kind(mtype) == 0) return TBS_STATUS_OK;
        // Reached when the same kind gave no eclipse. Neither links nor equality excuse a hit of
        // the partner kind: a branch type and a label type of one name clash in any case.
        qibinfo* cq = nullptr;
        tbs_dbid_t ct = 0;
        st = utl_find_global_type(name, cross_kind(mtype), target, include, &cq, &ct);
        if (st == TBS_ST_NOT_FOUND) return TBS_STATUS_OK;
        if (st != TBS_STATUS_OK) return st;
        *eclipsed = 1;
        if (quiet) {
            *done = true;
            return TBS_STATUS_OK;
        }
        print_global_conflict(cq);
        return TBS_ST_ERROR;
    }

    void heading(bool* printed) {
        // Both lists of local_step share one heading, and the flag keeps it from being printed
        // twice.
        if (*printed) return;
        *printed = true;
        const std::string here = qib_name(qibh);
        imsg_print(IMSG_ERROR, &_utl_qib_msg_table,
                   present() ? UTL_MSG_IS_ECLIPSED : UTL_MSG_WOULD_BE_ECLIPSED, word(mtype).c_str(),
                   name, here.c_str());
    }

    // Takes the meta-type as an argument because the same line serves definitions of the tested
    // kind and of its partner kind.
    void line(qib_mtype_t m, qibinfo* q) {
        const std::string there = qib_name(q);
        imsg_print(IMSG_ERROR_NP, &_utl_qib_msg_table, UTL_MSG_ECLIPSED_BY, word(m).c_str(), name,
                   there.c_str());
    }

    // The local step and its cross-kind test.
    tbs_status_t local_step(tbs_status_t result, bool* done) {
        // The incoming result is that of the global step. It is returned unchanged when no local
        // definition clashes, so an eclipse reported there is not lost.
        std::vector<def> defs;
        tbs_status_t st = local_defs(name, mtype, target, &defs);
        if (st != TBS_STATUS_OK) return st;
        std::vector<def> eclipsing;
        // Without either condition each definition found counts as eclipsing and none is examined
        // further.
        const bool judge = acquire || (flags & UTL_ECLIPSE_SKIP_LINKED) != 0;
        for (const def& d : defs) {
            if (!judge) {
                eclipsing.push_back(d);
                continue;
            }
            // The search includes the target qib itself, so the tested type can turn up in its own
            // list. The qib and the id must both match, as ids alone may repeat between qibs.
            if ((flags & UTL_ECLIPSE_SKIP_SELF) != 0 && d.first == qibh && d.second == type)
                continue;
            if ((flags & UTL_ECLIPSE_SKIP_LINKED) != 0) {
                bool found = false;
                // Each definition is tested as the copy that points to the tested type. A linked
                // copy is expected to exist and hides nothing.
                if ((st = linked(d.first, d.second, qibh, type, &found)) != TBS_STATUS_OK)
                    return st;
                if (found) continue;
            }
            if (acquire) {
                int same = 0;
                if ((st = type_compare_type_data(d.first, d.second, nullptr, 0, desc, &same)) !=
                    TBS_STATUS_OK)
                    return st;
                if (same != 0) {
                    // Goes to the same list as the global step's find, so the caller receives
                    // global and local definitions together, the global one first.
                    collected.push_back(d);
                    continue;
                }
            }
            eclipsing.push_back(d);
        }
        bool printed = false;
        if (!eclipsing.empty()) {
            *eclipsed = 1;
            // Ends before the partner kind is searched: one clash is enough for a quiet answer.
            if (quiet) {
                *done = true;
                return TBS_STATUS_OK;
            }
            heading(&printed);
            // All eclipsing definitions are listed, not just the first, so that the user can deal
            // with them in one go.
            for (const def& d : eclipsing) line(mtype, d.first);
            result = TBS_ST_ERROR;
        }
        if (cross_kind(mtype) == 0) return result;
        std::vector<def> others;
        // Partner-kind definitions are not judged: each one found is a clash, whatever its links
        // or contents.
        if ((st = local_defs(name, cross_kind(mtype), target, &others)) != TBS_STATUS_OK) return st;
        if (others.empty()) return result;
        *eclipsed = 1;
        if (quiet) {
            *done = true;
            return TBS_STATUS_OK;
        }
        // Prints nothing if the same kind has already brought up the heading; the lines below then
        // continue that list.
        heading(&printed);
        for (const def& d : others) line(cross_kind(mtype), d.first);
        return TBS_ST_ERROR;
    }

    tbs_status_t run() {
        // The check refuses to run inside a transaction on the tested qib. This comes first, so it
        // applies even to meta-types that need no check.
        if (map_db_trans_in_progress(qibh) != 0) {
            tbs_log_int_error(UTL_SUBSYS, &_utl_qib_msg_table, UTL_MSG_ECLIPSE_IN_TRANS, __FILE__,
                              __LINE__, nullptr);
            return TBS_ST_ERROR;
        }
        // A replay and a meta-type that cannot be global both pass without a search; *eclipsed
        // keeps the 0 set by the entry points.
        if (map_is_replaying(qibh) != 0 || !global_capable(mtype)) return TBS_STATUS_OK;
        // The hyperlink tests of both steps need the tested type itself.
        const bool need_type =
            (flags & (UTL_ECLIPSE_SKIP_LINKED | UTL_ECLIPSE_SKIP_LINKED_GLOBAL)) != 0 &&
            (flags & (UTL_ECLIPSE_GLOBAL | UTL_ECLIPSE_LOCAL)) != 0;
        tbs_status_t st;
        // The name is resolved only when a link test may need the object and the caller gave no
        // id. A caller who asks for no link test may thus name a type that does not exist yet.
        if (need_type && type == 0 &&
            (st = map_obj_resolve_name(qibh, mtype, name, &type)) != TBS_STATUS_OK)
            return st;
        bool done = false;
        tbs_status_t result = TBS_STATUS_OK;
        if ((flags & UTL_ECLIPSE_GLOBAL) != 0) {
            result = global_step(&done);
            if (done) return TBS_STATUS_OK;
            // TBS_ST_ERROR means an eclipse that has been printed, and the local step still runs
            // so that both directions are reported in one call. Other failures end the check.
            if (result != TBS_STATUS_OK && result != TBS_ST_ERROR) return result;
        }
        if ((flags & UTL_ECLIPSE_LOCAL) == 0) return result;
        const tbs_status_t r = local_step(result, &done);
        // The done flag outranks the status, as a quiet eclipse is reported through *eclipsed and
        // not as an error.
        return done ? TBS_STATUS_OK : r;
    }
};

}  // namespace

// Returns the first global definition in search order: the qib itself if asked for, then its
// administrative qibs as they are listed. Both outputs stay empty unless one is found.
tbs_status_t utl_find_global_type(const char* name, qib_mtype_t mtype, qibinfo* qibh,
                                  int include_self, qibinfo** gqibh, tbs_dbid_t* gtype) {
    if (name == nullptr || gqibh == nullptr || gtype == nullptr)
        return utl_invalid_args(UTL_SUBSYS, "utl_find_global_type", __FILE__, __LINE__);
    *gqibh = nullptr;
    *gtype = 0;
    if (!global_capable(mtype)) return TBS_ST_NOT_FOUND;
    int n = 0;
    heap_array<qibinfo*> admins;
    tbs_status_t st = ob_get_admin_qibs(qibh, 1, STG_AREA_HEAP, &n, &admins.p);
    if (st != TBS_STATUS_OK) return st;
    std::vector<qibinfo*> order;
    if (include_self) order.push_back(qibh);
    // The handles are copied into the vector, while admins keeps the array itself and frees it at
    // the end.
    order.insert(order.end(), admins.p, admins.p + n);
    for (qibinfo* q : order) {
        tbs_dbid_t t = 0;
        st = type_lookup(q, mtype, name, 0, &t);
        // A qib without the type is passed over, but any other failure ends the search: a
        // definition in an unreadable qib could be the one sought.
        if (st == TBS_ST_NOT_FOUND) continue;
        if (st != TBS_STATUS_OK) return st;
        std::uint32_t g = 0;
        if ((st = type_get_globalness(q, t, &g)) != TBS_STATUS_OK) return st;
        // An ordinary type or a local copy does not end the search, since a global definition may
        // still follow in a later qib.
        if (g != OB_TYPE_GLOBAL) continue;
        *gqibh = q;
        *gtype = t;
        return TBS_STATUS_OK;
    }
    return TBS_ST_NOT_FOUND;
}

// Lists the definitions in the qib itself and in its client qibs, whatever their globalness. On
// success the caller owns both arrays, which run in parallel: types[i] belongs to qibhs[i].
tbs_status_t utl_find_local_types(const char* name, qib_mtype_t mtype, qibinfo* qibh,
                                  stg_area area, int* count, qibinfo*** qibhs,
                                  tbs_dbid_t** types) {
    if (name == nullptr || count == nullptr || qibhs == nullptr || types == nullptr)
        return utl_invalid_args(UTL_SUBSYS, "utl_find_local_types", __FILE__, __LINE__);
    *count = 0;
    *qibhs = nullptr;
    *types = nullptr;
    if (!global_capable(mtype)) return TBS_ST_NOT_FOUND;
    int n = 0;
    heap_array<qibinfo*> clients;
    tbs_status_t st = ob_get_client_qibs(qibh, 1, STG_AREA_HEAP, 1, &n, &clients.p);
    if (st != TBS_STATUS_OK) return st;
    // One slot per client and one for the qib itself: three clients need four, none still needs
    // one. The arrays hold the largest possible result, so the loop below needs no bounds test.
    const auto room = static_cast<std::uint32_t>(n + 1);
    auto* qs = static_cast<qibinfo**>(stg_array_create(area, sizeof(qibinfo*), room));
    auto* ts = static_cast<tbs_dbid_t*>(stg_array_create(area, sizeof(tbs_dbid_t), room));
    auto release = [&] {
        // Only heap arrays are freed one by one; those in another area are left to that area.
        if (area == STG_AREA_HEAP) {
            stg_array_free(qs);
            stg_array_free(ts);
        }
    };
    if (qs == nullptr || ts == nullptr) {
        release();
        return TBS_ST_ENOMEM;
    }
    int found = 0;
    // Index -1 stands for the qib itself, so its own definition comes first in the result.
    for (int i = -1; i < n; ++i) {
        qibinfo* q = i < 0 ? qibh : clients.p[i];
        tbs_dbid_t t = 0;
        st = type_lookup(q, mtype, name, 0, &t);
        if (st == TBS_ST_NOT_FOUND) continue;
        // A client that cannot be read fails the whole search and the partial list is dropped, so
        // callers do not take it for a complete one.
        if (st != TBS_STATUS_OK) {
            release();
            return st;
        }
        qs[found] = q;
        ts[found] = t;
        ++found;
    }
    // An empty result is given as TBS_ST_NOT_FOUND with null arrays, so the caller has nothing to
    // free.
    if (found == 0) {
        release();
        return TBS_ST_NOT_FOUND;
    }
    *count = found;
    *qibhs = qs;
    *types = ts;
    return TBS_STATUS_OK;
}

tbs_status_t utl_check_type_eclipse(qibinfo* qibh, qib_mtype_t mtype, const char* name,
                                    qibinfo* target, std::uint32_t flags, tbs_dbid_t type,
                                    int quiet, int* eclipsed) {
    if (name == nullptr || eclipsed == nullptr)
        return utl_invalid_args(UTL_SUBSYS, "utl_check_type_eclipse", __FILE__, __LINE__);
    *eclipsed = 0;
    // A null target means the tested qib. Without a descriptor and with acquire off, no
    // definitions are compared and the collected list stays empty.
    check c{qibh, mtype, name, target != nullptr ? target : qibh, flags, type, nullptr,
            quiet != 0, false, eclipsed, {}};
    return c.run();
}

// The variant that also hands back identical definitions already present, so the caller can take
// them over. It is not quiet: an eclipse is printed and returned as an error.
tbs_status_t utl_check_type_eclipse_acquire(qibinfo* qibh, qib_mtype_t mtype, const char* name,
                                            qibinfo* target, std::uint32_t flags,
                                            tbs_dbid_t type, const qib_type_desc_t* desc,
                                            int* eclipsed, int* count, qibinfo*** qibhs,
                                            tbs_dbid_t** types) {
    if (name == nullptr || eclipsed == nullptr || count == nullptr || qibhs == nullptr ||
        types == nullptr)
        return utl_invalid_args(UTL_SUBSYS, "utl_check_type_eclipse_acquire", __FILE__, __LINE__);
    *eclipsed = 0;
    *count = 0;
    *qibhs = nullptr;
    *types = nullptr;
    check c{qibh, mtype, name, target != nullptr ? target : qibh, flags, type, desc,
            false, true, eclipsed, {}};
    const tbs_status_t st = c.run();
    // The list is handed out only by a check that passed. An empty one returns TBS_STATUS_OK with
    // count 0 and null arrays, so callers should go by the count.
    if (st != TBS_STATUS_OK || *eclipsed != 0 || c.collected.empty()) return st;
    const auto n = static_cast<std::uint32_t>(c.collected.size());
    auto* qs = static_cast<qibinfo**>(stg_array_create(STG_AREA_HEAP, sizeof(qibinfo*), n));
    auto* ts = static_cast<tbs_dbid_t*>(stg_array_create(STG_AREA_HEAP, sizeof(tbs_dbid_t), n));
    // Either allocation may have failed alone, so both pointers are released; the outputs are
    // still empty at this point.
    if (qs == nullptr || ts == nullptr) {
        stg_array_free(qs);
        stg_array_free(ts);
        return TBS_ST_ENOMEM;
    }
    // The arrays are filled before the outputs are set, and from then on the caller owns them as
    // heap arrays.
    for (std::uint32_t i = 0; i < n; ++i) {
        qs[i] = c.collected[i].first;
        ts[i] = c.collected[i].second;
    }
    *count = static_cast<int>(n);
    *qibhs = qs;
    *types = ts;
    return TBS_STATUS_OK;
}
