// Mapping the identities of SID ACLs, role maps and file-status records.
#include "credmap/credmap_convert.h"

#include "credmap/credmap.h"
#include "credmap/credmap_clnt.h"
#include "credmap/credmap_map.h"
#include "ks/credutl_sid.h"
#include "ks/imsg.h"
#include "ks/trace.h"
#include "tbs/status.h"

namespace {

// The convert functions below take the direction as a plain int, so these values are part of what
// their callers pass; valid() rejects others.
constexpr int LOCAL_TO_REMOTE = 0;
constexpr int REMOTE_TO_LOCAL = 1;

bool traced(int level) {
    return imsg_get_desired_verbosity() >= level && imsg_should_trace(CREDMAP_CLNT_SUBSYS, level);
}

// The identity kinds that carry a sid to be mapped. Others go through every conversion unchanged.
bool is_user_or_group(const tbs_sid_acl_id_t& id) {
    return id.kind == TBS_ACL_ID_KIND_USER || id.kind == TBS_ACL_ID_KIND_GROUP;
}

// A user (group) sid as the user (group) of a pair whose other half is
// don't care, mapped in the direction.
tbs_status_t map_pair(const char* host, int direction, credutl_sid_t* user, credutl_sid_t* group) {
    // The pair is built with an empty group list, so only the two sids take part. Both arguments
    // are overwritten on success and left alone on failure.
    credutl_sid_credentials_t in{}, out{};
    in.user_sid = *user;
    in.group_sid = *group;
    in.count = 0;
    const tbs_status_t st = direction == LOCAL_TO_REMOTE
                                ? credmap_local_to_remote_sid(&in, host, &out)
                                : credmap_remote_to_local_sid(&in, host, &out);
    if (st == TBS_STATUS_OK) {
        *user = out.user_sid;
        *group = out.group_sid;
    }
    return st;
}

// Maps one identity in place. A user sid goes in as the user half with CREDUTL_SID_DONTCARE as the
// group, and only the user half is taken back; a group works the other way round.
tbs_status_t map_id(const char* host, int direction, tbs_sid_acl_id_t* id) {
    if (!is_user_or_group(*id)) return TBS_STATUS_OK;
    const bool user = id->kind == TBS_ACL_ID_KIND_USER;
    credutl_sid_t u = user ? id->sid : CREDUTL_SID_DONTCARE;
    credutl_sid_t g = user ? CREDUTL_SID_DONTCARE : id->sid;
    tbs_status_t st = map_pair(host, direction, &u, &g);
    if (st == TBS_STATUS_OK) id->sid = user ? u : g;
    // A mapping that ends at nobody counts as a failure even though the call succeeded. The
    // identity already holds the nobody sid by then, so a caller that needs the original must keep
    // a copy, as convert does.
    if (id->sid.type == CREDUTL_SID_TYPE_NOBODY) st = TBS_ST_ERROR;
    if (st != TBS_STATUS_OK && traced(2)) {
        char text[CREDUTL_SID_STR_SIZE];
        imsg_print(IMSG_TRACE,
                   user ? "can't convert remote user, got SID: %s\n"
                        : "can't convert remote group, got SID: %s\n",
                   -1, credutl_sid_to_str(&id->sid, text));
    }
    return st;
}

bool valid(int direction, int mode) {
    return (direction == LOCAL_TO_REMOTE || direction == REMOTE_TO_LOCAL) &&
           (mode == CREDMAP_MODE_STRICT || mode == CREDMAP_MODE_DROP || mode == CREDMAP_MODE_KEEP);
}

// The whole-record conversion: each identity mapped, failures handled by
// the mode.  Record is the ACL or role-map side of the work.
template <class Record>
tbs_status_t convert(const char* host, int direction, int mode, Record& record) {
    // Checked before the empty record, so a bad direction or mode is an error even when there is
    // nothing to convert.
    if (!valid(direction, mode)) return TBS_ST_EINVAL;
    // An absent record converts to an absent one: success, with the caller's output left null.
    if (record.empty()) return TBS_STATUS_OK;
    credmap_setup();
    // Keeping an unmapped identity is reported only when tracing is on; the strict and dropping
    // modes always report.
    const bool report = mode != CREDMAP_MODE_KEEP || traced(1);
    int known = 0, windows = 0;
    const bool in_domain = credmap_in_my_credentials_domain(host, &known, &windows) != 0;
    // NT sids are expected only from a Windows host outside the local credentials domain. With
    // in_domain false and windows 1 the type is NT; with in_domain true, or windows 0, it is UNIX.
    const std::uint8_t expected =
        !in_domain && windows ? CREDUTL_SID_TYPE_NT : CREDUTL_SID_TYPE_UNIX;
    tbs_status_t st = record.create();
    if (st != TBS_STATUS_OK) return st;
    bool any_failed = false;
    // Called once per identity. A status other than 0 stops the walk and becomes the result of
    // for_each.
    st = record.for_each([&](const tbs_sid_acl_id_t& original, auto add) -> tbs_status_t {
        // Mapping changes its argument, while the messages and the keep mode need the sid as it
        // was.
        tbs_sid_acl_id_t id = original;
        tbs_status_t s = map_id(host, direction, &id);
        // A local identity that mapped without error still fails if its sid has the wrong type for
        // the host. The other direction has no such test.
        if (s == TBS_STATUS_OK && direction == LOCAL_TO_REMOTE && is_user_or_group(id) &&
            id.sid.type != expected)
            s = TBS_ST_EINVAL;
        // If adding fails, the whole conversion ends in any mode, with no message, since this is
        // not a mapping failure.
        if (s == TBS_STATUS_OK) return add(&id);
        if (report) {
            // Only users and groups can get here, as map_id passes other kinds with success, so
            // choosing between two messages is enough.
            const bool group = original.kind == TBS_ACL_ID_KIND_GROUP;
            const int index = direction == LOCAL_TO_REMOTE
                                  ? (group ? CREDMAP_MSG_LOCAL_GROUP : CREDMAP_MSG_LOCAL_USER)
                                  : (group ? CREDMAP_MSG_REMOTE_GROUP : CREDMAP_MSG_REMOTE_USER);
            const int type = mode == CREDMAP_MODE_STRICT ? IMSG_ERROR : IMSG_WARNING;
            char text[CREDUTL_SID_STR_SIZE];
            imsg_print(type, &_credmap_credmap_msg_table, index,
                       credutl_sid_to_str(&original.sid, text), host, tbs_strerror(s));
            imsg_print(type, &_credmap_credmap_msg_table, CREDMAP_MSG_MORE_INFO, host);
        }
        if (mode == CREDMAP_MODE_STRICT) return s;
        any_failed = true;
        if (mode == CREDMAP_MODE_KEEP) {
            // A copy, because add takes a pointer it may write through and the original is const.
            tbs_sid_acl_id_t kept = original;
            return add(&kept);
        }
        return TBS_STATUS_OK;
    });
    if (st != TBS_STATUS_OK) {
        // The half-built record is freed and the caller's output stays null.
        record.discard();
        return st;
    }
    record.hand_out();
    // With three identities of which one fails, dropping adds two and keeping adds three, both
    // with CREDMAP_ST_PARTLY_MAPPED, while strict returns the failure and no record.
    return any_failed ? CREDMAP_ST_PARTLY_MAPPED : TBS_STATUS_OK;
}

// The ACL side of convert. The input is only read; the new ACL belongs to this object from
// create() until convert calls either discard() or hand_out().
struct acl_work {
    tbs_sid_acl_h_t in;
    tbs_sid_acl_h_t* out;
    tbs_sid_acl_h_t made = nullptr;

    bool empty() const { return in == nullptr; }
    tbs_status_t create() { return tbs_sid_acl_create(&made); }
    template <class F>
    tbs_status_t for_each(F f) {
        std::uint32_t index = 0;
        while (tbs_acl_cooked_ent_t* e = tbs_sid_acl_next_entry(in, &index)) {
            // The permissions are carried over unchanged to the new entry, whichever identity it
            // ends up with.
            const tbs_acl_permission_set_t mask = e->mask;
            const tbs_status_t st = f(e->id, [this, mask](tbs_sid_acl_id_t* id) {
                return tbs_sid_acl_set_entry(made, id, mask);
            });
            if (st != TBS_STATUS_OK) return st;
        }
        return TBS_STATUS_OK;
    }
    void discard() { tbs_sid_acl_free(&made); }
    void hand_out() { *out = made; }
};

// The role-map side of convert, with the same ownership of the new record as acl_work.
struct rolemap_work {
    tbs_rolemap_acl_h_t in;
    tbs_rolemap_acl_h_t* out;
    tbs_rolemap_acl_h_t made = nullptr;

    bool empty() const { return in == nullptr; }
    tbs_status_t create() { return tbs_rolemap_acl_create(&made); }
    template <class F>
    tbs_status_t for_each(F f) {
        std::uint32_t index = 0;
        while (tbs_acl_role_binding_t* b = tbs_rolemap_acl_next_role_binding(in, &index)) {
            // The role itself is not mapped; only the identities bound to it are.
            const tbs_sid_acl_id_t* role = &b->role;
            // Each identity is added as a separate binding to the role. A role whose identities
            // are all dropped, or that has none, is therefore never added to the new map.
            for (std::uint32_t j = 0; j < b->count; ++j) {
                const tbs_status_t st = f(b->ids[j], [this, role](tbs_sid_acl_id_t* id) {
                    return tbs_rolemap_acl_add_role_binding(made, role, id);
                });
                if (st != TBS_STATUS_OK) return st;
            }
        }
        return TBS_STATUS_OK;
    }
    void discard() { tbs_rolemap_acl_free(&made); }
    void hand_out() { *out = made; }
};

// Owner and group are mapped together as one pair, so either both change or, on failure, neither
// does.
tbs_status_t map_fstat(const char* host, int direction, tbs_fstat_db_t* fstat) {
    credutl_sid_t owner = fstat->owner, group = fstat->group;
    const tbs_status_t st = map_pair(host, direction, &owner, &group);
    if (st == TBS_STATUS_OK) {
        fstat->owner = owner;
        fstat->group = group;
    }
    return st;
}

}  // namespace

// The caller owns the new ACL. The output is cleared first, so it is null after any failure and
// also for a null input.
tbs_status_t credmap_sid_acl_convert(const char* host, int direction, int mode, tbs_sid_acl_h_t acl,
                                     tbs_sid_acl_h_t* out) {
    *out = nullptr;
    acl_work w{acl, out};
    return convert(host, direction, mode, w);
}

tbs_status_t credmap_rolemap_convert(const char* host, int direction, int mode,
                                     tbs_rolemap_acl_h_t map, tbs_rolemap_acl_h_t* out) {
    *out = nullptr;
    rolemap_work w{map, out};
    return convert(host, direction, mode, w);
}

// Always strict: one identity that cannot be mapped fails the whole ACL.
tbs_status_t credmap_sid_acl_local_to_remote(const char* host, tbs_sid_acl_h_t acl,
                                             tbs_sid_acl_h_t* out) {
    return credmap_sid_acl_convert(host, LOCAL_TO_REMOTE, CREDMAP_MODE_STRICT, acl, out);
}

// Here the caller chooses the mode, so CREDMAP_ST_PARTLY_MAPPED can come back together with a
// usable ACL.
tbs_status_t credmap_sid_acl_remote_to_local(const char* host, int mode, tbs_sid_acl_h_t acl,
                                             tbs_sid_acl_h_t* out) {
    return credmap_sid_acl_convert(host, REMOTE_TO_LOCAL, mode, acl, out);
}

tbs_status_t credmap_rolemap_local_to_remote(const char* host, tbs_rolemap_acl_h_t map,
                                             tbs_rolemap_acl_h_t* out) {
    return credmap_rolemap_convert(host, LOCAL_TO_REMOTE, CREDMAP_MODE_STRICT, map, out);
}

// As with ACLs, only this direction offers the mode; the opposite one is fixed to strict.
tbs_status_t credmap_rolemap_remote_to_local(const char* host, int mode, tbs_rolemap_acl_h_t map,
                                             tbs_rolemap_acl_h_t* out) {
    return credmap_rolemap_convert(host, REMOTE_TO_LOCAL, mode, map, out);
}

// Works in place and without modes. After a failure the identity may hold the nobody sid instead
// of the original.
tbs_status_t credmap_sid_acl_id_local_to_remote(const char* host, tbs_sid_acl_id_t* id) {
    return map_id(host, LOCAL_TO_REMOTE, id);
}

tbs_status_t credmap_sid_acl_id_remote_to_local(const char* host, tbs_sid_acl_id_t* id) {
    return map_id(host, REMOTE_TO_LOCAL, id);
}

// Updates the record in place, and only when both sids were mapped.
tbs_status_t credmap_fstat_db_local_to_remote(const char* host, tbs_fstat_db_t* fstat) {
    return map_fstat(host, LOCAL_TO_REMOTE, fstat);
}

tbs_status_t credmap_fstat_db_remote_to_local(const char* host, tbs_fstat_db_t* fstat) {
    return map_fstat(host, REMOTE_TO_LOCAL, fstat);
}
