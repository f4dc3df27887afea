// Queries that look beyond one type record: the type manager of an element
// type along its supertypes, the global definition behind a local copy of
// a global type, and the comparison of two type definitions.
#include <cstring>

#include "db/db_obj.h"
#include "qib/limits.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/ob.h"
#include "qib/obj.h"
#include "qib/type.h"
#include "qib/typeinfo.h"
#include "tbs/status.h"
#include "type_internal.h"

using namespace type_internal;

namespace {

// Supertypes the manager search reads per batch.
constexpr int mgr_batch = 32;

// The depth-first step with a bound on the supertypes it visits, the
// bound of every supertype walk (the given type itself is no step): a
// chain that loops back is "Unexpected error." and 1001.
tbs_status_t r_mgr(qibinfo* qibh, db_handle* dbh, tbs_dbid_t type, tbs_dbid_t* carrier, int size,
                   char* buf, int* db_result, std::uint32_t* steps) {
    // The counter is shared by every branch of the search, so it bounds the supertypes visited in
    // total, not the depth. The call for the given type sees 0 and the one for the first supertype
    // sees 1, so exactly QIB_LINK_WALK_MAX supertypes pass and the next one fails.
    if ((*steps)++ > QIB_LINK_WALK_MAX) return unexpected(__LINE__);
    tbs_status_t st = type_get_mgr_name(qibh, type, size, buf);
    // The nearest type with a name of its own wins: its name is already in buf, and carrier
    // records which type supplied it.
    if (st == TBS_STATUS_OK) {
        *carrier = type;
        return TBS_STATUS_OK;
    }
    // Only a missing name sends the search upward; a failed read ends it, as a supertype's name
    // could otherwise pass for the type's own.
    if (st != TBS_ST_NOT_FOUND) return st;
    // The token is the open cursor between batches. It starts at 0, and 0 after a read means that
    // the last batch has been handed out and nothing is left to close.
    std::uint32_t token = 0;
    do {
        tbs_dbid_t batch[mgr_batch];
        int n = 0;
        const int r = db_type_next_supertypes(dbh, type, &token, mgr_batch, batch, &n);
        if (r != DB_OK) {
            *db_result = r;
            // The database error is reported before the cursor is closed. If the close fails as
            // well, "Unexpected error." replaces the reported status.
            st = map_db_report_error(qibh, r);
            if (db_cursor_close(dbh, &token) != DB_OK) return unexpected(__LINE__);
            return st;
        }
        for (int i = 0; i < n; ++i) {
            // Depth first: with supertypes A and B, all of A's ancestry is searched before B is
            // looked at. A branch without a name leaves buf empty and carrier untouched, so the
            // next one starts afresh.
            st = r_mgr(qibh, dbh, batch[i], carrier, size, buf, db_result, steps);
            if (st == TBS_ST_NOT_FOUND) continue;
            // Found, or failed: the scan of this level ends here.
            if (token != 0 && db_cursor_close(dbh, &token) != DB_OK) return unexpected(__LINE__);
            return st;
        }
    } while (token != 0);
    *db_result = DB_OK;
    // Reached when neither this type nor its ancestors have a manager. The empty string keeps
    // callers from seeing leftovers of a failed lookup in buf.
    buf[0] = '\0';
    return TBS_ST_NOT_FOUND;
}

// The type's name for messages, "???" when it cannot be read.
void name_or_unknown(qibinfo* qibh, tbs_dbid_t type, char (&name)[TYPE_NAME_MAX]) {
    // Used while an error or warning is being put together, so a failure to read the name must not
    // replace the status being reported.
    if (map_obj_get_name(qibh, type, sizeof name, name) != TBS_STATUS_OK)
        std::strcpy(name, "???");
}

// Meta-types whose types may have a global definition.
bool may_be_global(qib_mtype_t m) {
    // type_find_gtype leaves early for other meta-types, and compare has a case for exactly these
    // five. A meta-type added here needs a case there too.
    return m == 13 || m == 14 || m == 15 || m == 16 || m == 20;
}

}  // namespace

// ---- Manager search ---------------------------------------------------------------------

tbs_status_t type_find_r_mgr(qibinfo* qibh, db_handle* dbh, tbs_dbid_t type, tbs_dbid_t* carrier,
                             int size, char* buf, int* db_result) {
    // This entry opens no frame of its own: it works on the database handle of the caller, who
    // must keep it open for the whole search.
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (dbh == nullptr || carrier == nullptr || size < 1 || buf == nullptr || db_result == nullptr)
        return bad_args("type_find_r_mgr", __LINE__);
    *carrier = 0;
    *db_result = DB_OK;
    // Each search starts its own count, so the bound applies per call and is not used up by
    // earlier searches.
    std::uint32_t steps = 0;
    return r_mgr(qibh, dbh, type, carrier, size, buf, db_result, &steps);
}

// Runs the supertype search inside a frame of its own. TBS_ST_NOT_FOUND is an ordinary answer
// here, given with carrier 0 and an empty buf.
tbs_status_t type_find_mgr_name(qibinfo* qibh, tbs_dbid_t type, tbs_dbid_t* carrier, int size,
                                char* buf) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("type_find_mgr");
    if (carrier == nullptr || size < 1 || buf == nullptr) return bad_args("type_find_mgr", __LINE__);
    *carrier = 0;
    // Both outputs are emptied before the frame starts, so the early returns below leave no stale
    // name behind.
    buf[0] = '\0';
    frame f(qibh, "type_find_mgr");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    // With the default arguments this check works only while the module is traced, so an untraced
    // call relies on the search itself to notice a bad type.
    if ((st = check_type(qibh, type, "type_find_mgr", __LINE__)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    int r = DB_OK;
    st = type_find_r_mgr(qibh, f.dbh(), type, carrier, size, buf, &r);
    // Not finding a manager is kept apart from failing: only a real failure clears the outputs and
    // leaves through f.fail.
    if (st != TBS_STATUS_OK && st != TBS_ST_NOT_FOUND) {
        *carrier = 0;
        buf[0] = '\0';
        return f.fail(st, __LINE__);
    }
    // The frame is ended on success and on "not found" alike. A failure to end it outranks both,
    // since the reads then did not finish properly.
    const tbs_status_t end = f.end(__LINE__);
    return end != TBS_STATUS_OK ? end : st;
}

// ---- Global definition ------------------------------------------------------------------

tbs_status_t type_find_gtype(qibinfo* qibh, tbs_dbid_t type, qibinfo** gqibh, tbs_dbid_t* gtype) {
    // Three outcomes matter to callers: TBS_STATUS_OK with both outputs set, TBS_STATUS_OK with a
    // null gqibh when the type is not a local copy, and TBS_ST_NOT_FOUND when it is one but its
    // global definition cannot be reached.
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("type_find_gtype");
    if (gqibh == nullptr || gtype == nullptr) return bad_args("type_find_gtype", __LINE__);
    *gqibh = nullptr;
    *gtype = 0;
    frame f(qibh, "type_find_gtype");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    char name[TYPE_NAME_MAX];
    // The meta-type and the flags in one read: every lock check asks this
    // of each object it lists, types among them.
    qib_mtype_t mtype = 0;
    std::uint32_t flags = 0;
    if ((st = map_obj_get_info(qibh, type, &flags, &mtype, nullptr, nullptr)) != TBS_STATUS_OK) {
        // The object itself could not be read, so the message takes the placeholder directly
        // instead of trying for a name.
        imsg_print_shared(IMSG_ERROR, TYPE_SUBSYS, &_type_qib_msg_table, TYPE_MSG_TROUBLE_GLOBAL,
                          "???");
        return f.fail(st, __LINE__);
    }
    if (!may_be_global(mtype)) return f.end(__LINE__);
    // Shared exit for failures after the type is known: it prints the message with the type's
    // name, then fails the frame with the original status and the line of the caller.
    const auto trouble = [&](tbs_status_t failed, int line) {
        name_or_unknown(qibh, type, name);
        imsg_print_shared(IMSG_ERROR, TYPE_SUBSYS, &_type_qib_msg_table, TYPE_MSG_TROUBLE_GLOBAL,
                          name);
        return f.fail(failed, line);
    };
    // globalness_of tests the global flag first, so a type with both flags set counts as global
    // and leaves here without a link search.
    if (globalness_of(flags) != TYPE_LOCAL_COPY) return f.end(__LINE__);
    tbs_dbid_t hltype = 0;
    if ((st = map_get_wk_obj(qibh, TYPE_WK_GLOBAL_HLTYPE, &hltype)) != TBS_STATUS_OK)
        return trouble(st, __LINE__);
    qib_cursor_h_t cursor = nullptr;
    // Two slots are enough to tell one link from several: a filled second slot already shows that
    // the definition is not unique.
    qibinfo* ends[2] = {nullptr, nullptr};
    tbs_dbid_t objs[2] = {0, 0};
    int missing[2] = {0, 0};
    int n = 0;
    st = obj_next_hlink_objs(qibh, type, hltype, 1, &cursor, 2, ends, objs, missing, &n);
    // A null cursor means that the listing had nothing to deliver, so the count is not relied on.
    // This has to be read before the close, which is given the cursor's address.
    if (cursor == nullptr) n = 0;
    // Closed before the status is looked at, so that the failure path below cannot leave the
    // cursor open.
    ob_cursor_close(qibh, &cursor);
    if (st != TBS_STATUS_OK) return trouble(st, __LINE__);
    // The count indexes arrays of two, so it is held to their size.
    if (n > 2) n = 2;
    const auto unavailable = [&](int i) { return missing[i] != 0 || ends[i] == nullptr; };
    // An unreachable global definition is only a warning: the frame ends normally and the caller
    // learns of it from TBS_ST_NOT_FOUND.
    if (n == 0 || unavailable(0)) {
        name_or_unknown(qibh, type, name);
        imsg_print_shared(IMSG_WARNING, TYPE_SUBSYS, &_type_qib_msg_table,
                          TYPE_MSG_TROUBLE_GLOBAL, name);
        if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
        return TBS_ST_NOT_FOUND;
    }
    if (n == 2) {
        name_or_unknown(qibh, type, name);
        // Two links are tolerated only when both lead to the same object. Links to object 7 in one
        // qib, twice, give the duplicate warning and a result; object 7 in two different qibs is
        // an error. A second end that is unavailable cannot be shown to be equal, so it is an
        // error too.
        if (unavailable(1) || ends[0] != ends[1] || objs[0] != objs[1]) {
            imsg_print_shared(IMSG_ERROR, TYPE_SUBSYS, &_type_qib_msg_table,
                              TYPE_MSG_TOO_MANY_GLOBAL, name);
            return f.fail(TBS_ST_ERROR, __LINE__);
        }
        imsg_print_shared(IMSG_WARNING, TYPE_SUBSYS, &_type_qib_msg_table,
                          TYPE_MSG_DUPLICATE_GLOBAL, name);
    }
    // The outputs are filled only once the frame has ended well, so a failure here still leaves
    // them null and 0.
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *gqibh = ends[0];
    *gtype = objs[0];
    return TBS_STATUS_OK;
}

// ---- Comparison -------------------------------------------------------------------------

namespace {

// The manager name, a missing one read as empty.
tbs_status_t mgr_or_empty(qibinfo* qibh, tbs_dbid_t type, char (&buf)[TYPE_NAME_MAX]) {
    // Reads the type's own manager only, without the supertype search. Two types that both lack
    // one then compare as equal, while a missing and a present one differ.
    const tbs_status_t st = type_get_mgr_name(qibh, type, sizeof buf, buf);
    if (st == TBS_ST_NOT_FOUND) {
        buf[0] = '\0';
        return TBS_STATUS_OK;
    }
    return st;
}

// Declared ahead because compare and compare_eltypes call each other: each supertype goes through
// the full comparison again.
tbs_status_t compare(qibinfo* qiba, tbs_dbid_t typea, qibinfo* qibb, tbs_dbid_t typeb,
                     const qib_type_desc_t* desc, bool* same, std::uint32_t depth);

// Relies on compare having set *same to false: each early return with TBS_STATUS_OK below means
// "different", and only the last test can set it to true.
tbs_status_t compare_eltypes(qibinfo* qiba, tbs_dbid_t typea, qibinfo* qibb, tbs_dbid_t typeb,
                             const qib_type_desc_t* desc, bool* same, std::uint32_t depth) {
    tbs_dbid_t supa = 0, supb = 0;
    tbs_status_t st = type_get_supertype(qiba, typea, &supa);
    if (st != TBS_STATUS_OK) return st;
    if (desc != nullptr)
        supb = desc->supertype;
    else if ((st = type_get_supertype(qibb, typeb, &supb)) != TBS_STATUS_OK)
        return st;
    // One side has a supertype and the other has none, for example 57 against 0, so the types
    // differ without further reads.
    if ((supa == 0) != (supb == 0)) return TBS_STATUS_OK;
    if (supa != 0) {
        bool up = false;
        // The descriptor covers only the type itself, so none is passed on. The depth grows by one
        // per level, which lets compare stop a chain that loops.
        if ((st = compare(qiba, supa, qibb, supb, nullptr, &up, depth + 1)) != TBS_STATUS_OK)
            return st;
        if (!up) return TBS_STATUS_OK;
    }
    char mgra[TYPE_NAME_MAX], mgrb[TYPE_NAME_MAX];
    if ((st = mgr_or_empty(qiba, typea, mgra)) != TBS_STATUS_OK) return st;
    if (desc != nullptr)
        std::memcpy(mgrb, desc->mgr_name, sizeof mgrb);
    else if ((st = mgr_or_empty(qibb, typeb, mgrb)) != TBS_STATUS_OK)
        return st;
    // The descriptor's field is copied whole, whether or not it holds a terminator. Ending it here
    // keeps strcmp inside the buffer.
    mgrb[TYPE_NAME_MAX - 1] = '\0';
    if (std::strcmp(mgra, mgrb) != 0) return TBS_STATUS_OK;
    std::int32_t mergea = 0, mergeb = 0;
    if ((st = eltype_get_mergetype(qiba, typea, &mergea)) != TBS_STATUS_OK) return st;
    if (desc != nullptr)
        mergeb = static_cast<std::int32_t>(desc->mergetype);
    else if ((st = eltype_get_mergetype(qibb, typeb, &mergeb)) != TBS_STATUS_OK)
        return st;
    if (mergea != mergeb) return TBS_STATUS_OK;
    std::int32_t infoa = 0, infob = 0;
    int flaga = 0, flagb = 0;
    // The info values must match exactly, while the flags are compared as truth values: 1 and 4
    // count as equal, 0 and 1 do not.
    if ((st = eltype_get_info(qiba, typea, &infoa, &flaga)) != TBS_STATUS_OK) return st;
    if (desc != nullptr) {
        infob = desc->eltype_info;
        flagb = desc->eltype_flag;
    } else if ((st = eltype_get_info(qibb, typeb, &infob, &flagb)) != TBS_STATUS_OK) {
        return st;
    }
    *same = infoa == infob && (flaga != 0) == (flagb != 0);
    return TBS_STATUS_OK;
}

tbs_status_t compare_attypes(qibinfo* qiba, tbs_dbid_t typea, qibinfo* qibb, tbs_dbid_t typeb,
                             const qib_type_desc_t* desc, bool* same) {
    qib_attype_vinfo_t a{}, b{};
    tbs_status_t st = attype_get_info(qiba, typea, STG_AREA_HEAP, &a);
    if (st != TBS_STATUS_OK) return st;
    // The first side's info is already held at this point, so a failure on the second side must
    // release it before returning.
    if (desc == nullptr && (st = attype_get_info(qibb, typeb, STG_AREA_HEAP, &b)) != TBS_STATUS_OK) {
        attype_free_vinfo(&a);
        return st;
    }
    *same = attype_cmp_info(&a, desc != nullptr ? &desc->vinfo : &b);
    // Only what was read here is freed. With a descriptor, b was never filled and desc->vinfo
    // still belongs to the caller.
    attype_free_vinfo(&a);
    if (desc == nullptr) attype_free_vinfo(&b);
    return TBS_STATUS_OK;
}

// Tests run from the name to the meta-type and then to what that meta-type carries, and the first
// difference ends them with TBS_STATUS_OK and *same false. A given desc stands in for the second
// type's own data.
tbs_status_t compare(qibinfo* qiba, tbs_dbid_t typea, qibinfo* qibb, tbs_dbid_t typeb,
                     const qib_type_desc_t* desc, bool* same, std::uint32_t depth) {
    *same = false;
    // Depth 0 is the type asked about and each supertype level adds one. Without this bound a
    // hierarchy that loops would recurse without end.
    if (depth > QIB_LINK_WALK_MAX) return unexpected(__LINE__);
    char namea[TYPE_NAME_MAX], nameb[TYPE_NAME_MAX];
    tbs_status_t st = map_obj_get_name(qiba, typea, sizeof namea, namea);
    if (st != TBS_STATUS_OK) return st;
    if (desc != nullptr) {
        std::memcpy(nameb, desc->name, sizeof nameb);
        nameb[TYPE_NAME_MAX - 1] = '\0';
    } else if ((st = map_obj_get_name(qibb, typeb, sizeof nameb, nameb)) != TBS_STATUS_OK) {
        return st;
    }
    if (std::strcmp(namea, nameb) != 0) return TBS_STATUS_OK;
    qib_mtype_t ma = 0, mb = 0;
    if ((st = map_obj_get_mtype(qiba, typea, &ma)) != TBS_STATUS_OK) return st;
    if (desc != nullptr)
        mb = desc->mtype;
    else if ((st = map_obj_get_mtype(qibb, typeb, &mb)) != TBS_STATUS_OK)
        return st;
    if (ma != mb) return TBS_STATUS_OK;
    // From here on ma speaks for both sides, since unequal meta-types have already returned.
    if (type_is_master_kind_mtype(ma)) {
        std::uint32_t ka = 0, kb = 0;
        if ((st = type_get_master_kind(qiba, typea, &ka)) != TBS_STATUS_OK) return st;
        if (desc != nullptr)
            kb = desc->master_kind;
        else if ((st = type_get_master_kind(qibb, typeb, &kb)) != TBS_STATUS_OK)
            return st;
        if (ka != kb) return TBS_STATUS_OK;
    }
    // Reports a failed read through its status and the verdict through eq, so that callers can
    // tell "different" from "could not be read".
    const auto occurs_equal = [&](bool* eq) {
        qib_occurs_t oa = 0, ob = 0;
        tbs_status_t s = type_get_occurs(qiba, typea, &oa);
        if (s != TBS_STATUS_OK) return s;
        if (desc != nullptr)
            ob = desc->occurs;
        else if ((s = type_get_occurs(qibb, typeb, &ob)) != TBS_STATUS_OK)
            return s;
        *eq = oa == ob;
        return TBS_STATUS_OK;
    };
    bool eq = false;
    switch (ma) {
    case 13:
        return compare_eltypes(qiba, typea, qibb, typeb, desc, same, depth);
    case 14:
    case 20:
        if ((st = occurs_equal(&eq)) != TBS_STATUS_OK) return st;
        *same = eq;
        return TBS_STATUS_OK;
    case 15:
        // Covers two exits: a failed read returns its status, and differing occurrences return
        // TBS_STATUS_OK with *same still false, which saves reading the attribute info.
        if ((st = occurs_equal(&eq)) != TBS_STATUS_OK || !eq) return st;
        return compare_attypes(qiba, typea, qibb, typeb, desc, same);
    case 16: {
        // Both ends' occurrences have to agree in order: 1 and 2 against 2 and 1 is a difference.
        qib_occurs_t a1 = 0, a2 = 0, b1 = 0, b2 = 0;
        if ((st = hltype_get_occurs(qiba, typea, &a1, &a2)) != TBS_STATUS_OK) return st;
        if (desc != nullptr) {
            b1 = desc->occurs1;
            b2 = desc->occurs;
        } else if ((st = hltype_get_occurs(qibb, typeb, &b1, &b2)) != TBS_STATUS_OK) {
            return st;
        }
        *same = a1 == b1 && a2 == b2;
        return TBS_STATUS_OK;
    }
    default:
        imsg_print_shared(IMSG_ERROR, TYPE_SUBSYS, &_type_qib_msg_table,
                          TYPE_MSG_UNSUPPORTED_MTYPE);
        return TBS_ST_ERROR;
    }
}

}  // namespace

tbs_status_t type_compare_type_data(qibinfo* qiba, tbs_dbid_t typea, qibinfo* qibb,
                                    tbs_dbid_t typeb, const qib_type_desc_t* desc, int* same) {
    if (same == nullptr) return bad_args("type_compare_type_data", __LINE__);
    *same = 0;
    // Nothing against nothing counts as equal. This is decided before the handles are checked, so
    // they play no part in it.
    if (typea == 0 && typeb == 0 && desc == nullptr) {
        *same = 1;
        return TBS_STATUS_OK;
    }
    tbs_status_t st = map_check_qibh(qiba);
    if (st != TBS_STATUS_OK) return st;
    if (desc == nullptr && (st = map_check_qibh(qibb)) != TBS_STATUS_OK) return st;
    called("type_compare_type_data");
    // The verdict is collected in a local and copied out only on success; after a failure *same
    // stays 0.
    bool eq = false;
    if ((st = compare(qiba, typea, qibb, typeb, desc, &eq, 0)) != TBS_STATUS_OK) return st;
    *same = eq ? 1 : 0;
    return TBS_STATUS_OK;
}
