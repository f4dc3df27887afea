// ACL permission checks: permissions are only ever granted; the masks of
// the entries that apply are added up until they cover the request.
#include <cstring>

#include "ks/credutl_name.h"
#include "ks/trace.h"
#include "tbs/acl.h"
#include "tbs/cmsg.h"

namespace {

constexpr const char* ACL_SUBSYS = "tbs_acl";

// Both gates must open: the verbosity wanted overall and the setting for this subsystem. The &&
// leaves the second call out when the overall level is already too low.
bool trace_on(int level) {
    return imsg_get_desired_verbosity() >= level && imsg_should_trace(ACL_SUBSYS, level);
}

// The decision part of the trace; false when the client part is not wanted.
bool trace_decision(tbs_acl_permission_set_t requested, tbs_acl_permission_set_t allowed,
                    int verdict) {
    imsg_print(IMSG_TRACE, "ACL permission is %sgranted.\n", -1, verdict == 1 ? "" : "NOT ");
    // A granted request gets its one line at level 2 and the details from level 3 on. A refused
    // one gets the masks and the client already at level 2, where they are needed to find the
    // cause.
    if (verdict == 1 && !trace_on(3)) return false;
    // The bits asked for and not yet granted: requested 0x7 with allowed 0x5 gives 0x2.
    imsg_print(IMSG_TRACE, "Missing:   0x%.8x.\n", -1, requested & ~allowed);
    imsg_print(IMSG_TRACE, "Requested: 0x%.8x.\n", -1, requested);
    imsg_print(IMSG_TRACE, "Allowed:   0x%.8x.\n", -1, allowed);
    return true;
}

void trace_client(const char* domain, const char* user, const char* group, int count,
                  char* const* groups) {
    // Begins a line that the group loop extends and the last call ends, so no other message should
    // be printed in between. Null names are replaced because %s needs a valid pointer.
    imsg_print(IMSG_TRACE, "Client: %s %s,%s", -1, domain != nullptr ? domain : "<<no domain>>",
               user != nullptr ? user : "", group != nullptr ? group : "");
    for (int i = 0; i < count; ++i)
        imsg_print(IMSG_TRACE_NP, ",%s", -1, groups[i] != nullptr ? groups[i] : "");
    imsg_print(IMSG_TRACE_NP, &_tbs_cmsg_tbs_msg_table, TBS_MSG_FMT_NEWLINE);
}

}  // namespace

// ---- Adding up -------------------------------------------------------------

int tbs_acl_add_and_check_perms(tbs_acl_permission_set_t requested,
                                tbs_acl_permission_set_t granted,
                                tbs_acl_permission_set_t* allowed) {
    *allowed |= granted;
    // allowed is input and output: the caller starts it at 0 and passes it to every call of one
    // check. For a request of 0x6, a grant of 0x2 leaves 0x4 open and returns 0; a later grant of
    // 0x4 returns 1. A request of 0 is covered at once.
    return (requested & ~*allowed) == 0 ? 1 : 0;
}

int tbs_acl_add_and_check_perms_cooked(tbs_acl_h_t acl, tbs_acl_permission_set_t requested,
                                       const tbs_sid_acl_id_t* id,
                                       tbs_acl_permission_set_t* allowed) {
    // An identity without an entry adds a mask of 0. It neither takes rights away nor ends the
    // check, and the answer then reflects what earlier calls have gathered.
    const tbs_acl_cooked_ent_t* e = tbs_acl_find_cooked_entry(acl, id);
    return tbs_acl_add_and_check_perms(requested, e != nullptr ? e->mask : 0, allowed);
}

int tbs_acl_add_and_check_perms_id(tbs_acl_h_t acl, tbs_acl_permission_set_t requested,
                                   const tbs_acl_id_t* id, tbs_acl_permission_set_t* allowed) {
    // The same step by domain and name instead of SID, searching the entries through
    // tbs_acl_find_entry.
    const tbs_acl_entry_t* e = tbs_acl_find_entry(acl, id);
    return tbs_acl_add_and_check_perms(requested, e != nullptr ? e->mask : 0, allowed);
}

// ---- Traces ----------------------------------------------------------------

void tbs_acl_trace_check_permission_screds(tbs_acl_permission_set_t requested,
                                           tbs_acl_permission_set_t allowed, int verdict,
                                           const char* domain,
                                           const credutl_string_credentials_t* s) {
    if (!trace_on(2) || !trace_decision(requested, allowed, verdict)) return;
    // Keeps the loop in trace_client within CREDUTL_MAX_GROUPS entries, and a negative count
    // prints no groups.
    const int n = s->count < 0 ? 0 : s->count > CREDUTL_MAX_GROUPS ? CREDUTL_MAX_GROUPS : s->count;
    trace_client(domain, s->user_name, s->group_name, n, s->groups);
}

void tbs_acl_trace_check_permission_wscreds(tbs_acl_permission_set_t requested,
                                            tbs_acl_permission_set_t allowed, int verdict,
                                            const char* domain,
                                            const credutl_whole_string_credentials_t* s) {
    if (!trace_on(2) || !trace_decision(requested, allowed, verdict)) return;
    // The whole credentials point to their groups, so the count is taken as it stands and a null
    // pointer is treated as no groups.
    trace_client(domain, s->user_name, s->group_name, s->groups != nullptr ? s->count : 0,
                 s->groups);
}

void tbs_acl_trace_check_permission_creds(tbs_acl_permission_set_t requested,
                                          tbs_acl_permission_set_t allowed, int verdict,
                                          const char* domain,
                                          const credutl_sid_credentials_t* creds) {
    // Tested here too, although the function called below repeats it, so that the credentials
    // aren't converted to names when no trace is wanted.
    if (!trace_on(2)) return;
    credutl_string_credentials_t s{};
    // A failed conversion drops the trace and nothing else; the verdict was already settled by the
    // caller.
    if (credutl_sid_credentials_to_string_credentials(creds, &s) != 0) return;
    tbs_acl_trace_check_permission_screds(requested, allowed, verdict, domain, &s);
    // Must come after the trace, which prints from the strings held in s.
    credutl_free_string_credentials(&s);
}

void tbs_acl_trace_check_permission_wcreds(tbs_acl_permission_set_t requested,
                                           tbs_acl_permission_set_t allowed, int verdict,
                                           const char* domain,
                                           const credutl_whole_credentials_t* creds) {
    if (!trace_on(2)) return;
    credutl_whole_string_credentials_t s{};
    if (credutl_whole_credentials_to_whole_string_credentials(creds, &s) != 0) return;
    tbs_acl_trace_check_permission_wscreds(requested, allowed, verdict, domain, &s);
    credutl_free_whole_string_credentials(&s);
}

// ---- SID ACLs --------------------------------------------------------------

tbs_status_t tbs_sid_acl_check_permission_creds(tbs_sid_acl_h_t acl,
                                                tbs_acl_permission_set_t requested,
                                                const credutl_whole_credentials_t* creds,
                                                const credutl_sid_t* owner_sid,
                                                const credutl_sid_t* owner_group_sid,
                                                int* verdict) {
    tbs_acl_permission_set_t allowed = 0;
    const std::uint32_t n = tbs_sid_acl_num_entries(acl);
    // Masks are only added, so the order of the entries can't change the verdict. It does decide
    // how soon the loop ends.
    for (std::uint32_t i = 0; i < n; ++i) {
        const tbs_acl_cooked_ent_t& e = acl->cooked->entries[i];
        bool applies = false;
        switch (e.id.kind) {
        case TBS_ACL_ID_KIND_USER:
            applies = credutl_sid_eq(&e.id.sid, &creds->user_sid) != 0;
            break;
        case TBS_ACL_ID_KIND_GROUP: applies = credutl_has_group_whole(&e.id.sid, creds) != 0; break;
        case TBS_ACL_ID_KIND_EVERYONE: applies = true; break;
        case TBS_ACL_ID_KIND_OWNER_USER:
            // Without an owner SID the entry applies to nobody, and the comparison isn't reached
            // with a null pointer. The owner group below follows the same rule.
            applies = owner_sid != nullptr && credutl_sid_eq(owner_sid, &creds->user_sid) != 0;
            break;
        case TBS_ACL_ID_KIND_OWNER_GROUP:
            applies =
                owner_group_sid != nullptr && credutl_has_group_whole(owner_group_sid, creds) != 0;
            break;
        // Kinds without a case here, TBS_ACL_ID_KIND_DOMAIN among them, add nothing.
        default: break;
        }
        if (applies && tbs_acl_add_and_check_perms(requested, e.mask, &allowed)) {
            *verdict = 1;
            // The loop stops at the first covering entry, so the traced mask can be smaller than
            // what the whole ACL would grant.
            tbs_acl_trace_check_permission_wcreds(requested, allowed, 1, nullptr, creds);
            return TBS_STATUS_OK;
        }
    }
    *verdict = 0;
    // A refusal is a normal result: the status is still TBS_STATUS_OK and callers have to look at
    // the verdict.
    tbs_acl_trace_check_permission_wcreds(requested, allowed, 0, nullptr, creds);
    return TBS_STATUS_OK;
}

// ---- Name ACLs: the probe sequence -------------------------------------------

namespace {

// Runs the probes in order; probe(id kind, index) adds what the ACL gives
// that identity and answers whether the request is covered.
template <typename Probe>
int probe_sequence(int is_owner, int in_owner_group, int ngroups, Probe probe) {
    // The first covering probe ends the sequence. Since rights only add up, a different order
    // would give the same answer after a different number of lookups.
    if (probe(TBS_ACL_ID_KIND_EVERYONE, 0)) return 1;
    if (is_owner && probe(TBS_ACL_ID_KIND_OWNER_USER, 0)) return 1;
    if (in_owner_group && probe(TBS_ACL_ID_KIND_OWNER_GROUP, 0)) return 1;
    if (probe(TBS_ACL_ID_KIND_DOMAIN, 0)) return 1;
    if (probe(TBS_ACL_ID_KIND_USER, 0)) return 1;
    // Index -1 stands for the primary group, which is stored apart from the groups array; the loop
    // then goes through the array from 0.
    if (probe(TBS_ACL_ID_KIND_GROUP, -1)) return 1;
    for (int i = 0; i < ngroups; ++i)
        if (probe(TBS_ACL_ID_KIND_GROUP, i)) return 1;
    return 0;
}

int clamp_groups(int count) {
    return count < 0 ? 0 : count > CREDUTL_MAX_GROUPS ? CREDUTL_MAX_GROUPS : count;
}

}  // namespace

tbs_status_t tbs_acl_check_permission_creds(tbs_acl_h_t acl, tbs_acl_permission_set_t requested,
                                            const char* domain,
                                            const credutl_sid_credentials_t* creds, int is_owner,
                                            int in_owner_group, int* verdict) {
    // The probes below search the cooked entries, so the ACL is compiled first. If that fails, the
    // status is returned and the verdict is left unwritten.
    if (tbs_status_t st = tbs_acl_compile_acl(acl); st != 0) return st;
    tbs_acl_permission_set_t allowed = 0;
    auto probe = [&](tbs_acl_id_kind_t kind, int group) {
        // Starts with empty texts and the nobody SID; the lines below fill in just the part that
        // the kind is looked up by.
        tbs_sid_acl_id_t id{kind, tbs_acl_empty_text, tbs_acl_empty_text, CREDUTL_SID_NOBODY};
        if (kind == TBS_ACL_ID_KIND_DOMAIN)
            id.domain = const_cast<char*>(domain != nullptr ? domain : "");
        if (kind == TBS_ACL_ID_KIND_USER) id.sid = creds->user_sid;
        if (kind == TBS_ACL_ID_KIND_GROUP)
            id.sid = group < 0 ? creds->group_sid : creds->groups[group];
        *verdict = tbs_acl_add_and_check_perms_cooked(acl, requested, &id, &allowed);
        return *verdict == 1;
    };
    *verdict = probe_sequence(is_owner, in_owner_group, clamp_groups(creds->count), probe);
    tbs_acl_trace_check_permission_creds(requested, allowed, *verdict, domain, creds);
    return TBS_STATUS_OK;
}

tbs_status_t tbs_acl_check_permission_screds(tbs_acl_h_t acl, tbs_acl_permission_set_t requested,
                                             const char* domain,
                                             const credutl_string_credentials_t* s, int is_owner,
                                             int in_owner_group, int* verdict) {
    tbs_acl_permission_set_t allowed = 0;
    auto probe = [&](tbs_acl_id_kind_t kind, int group) {
        // Both parts of an account text of at most CREDUTL_FQ_NAME_MAX
        // characters fit whole.
        char dom[CREDUTL_FQ_NAME_MAX + 1] = "";
        // Local to the lambda, so every probe starts with empty buffers. The id points into them
        // and is used before the probe returns.
        char name[CREDUTL_FQ_NAME_MAX + 1] = "";
        tbs_acl_id_t id{kind, tbs_acl_empty_text, tbs_acl_empty_text};
        if (kind == TBS_ACL_ID_KIND_DOMAIN)
            id.domain = const_cast<char*>(domain != nullptr ? domain : "");
        if (kind == TBS_ACL_ID_KIND_USER || kind == TBS_ACL_ID_KIND_GROUP) {
            const char* fq = kind == TBS_ACL_ID_KIND_USER ? s->user_name
                             : group < 0                  ? s->group_name
                                                          : s->groups[group];
            // A missing name is treated as an empty text, so strlen and the split below get a
            // valid pointer.
            if (fq == nullptr) fq = "";
            // A longer text names no identity: cut, it could take the
            // entry of another user or group that shares its beginning.
            if (std::strlen(fq) > CREDUTL_FQ_NAME_MAX) return false;
            // Splits the account text into its domain and name parts, since entries are looked up
            // by both. The domain argument of the check plays no part here; it serves the domain
            // probe and the trace.
            credutl_crack_fq_name(fq, dom, sizeof dom, name, sizeof name);
            id.domain = dom;
            id.name = name;
        }
        *verdict = tbs_acl_add_and_check_perms_id(acl, requested, &id, &allowed);
        return *verdict == 1;
    };
    *verdict = probe_sequence(is_owner, in_owner_group, clamp_groups(s->count), probe);
    // Runs after the decision and takes the verdict by value, so tracing can't alter it.
    tbs_acl_trace_check_permission_screds(requested, allowed, *verdict, domain, s);
    return TBS_STATUS_OK;
}
