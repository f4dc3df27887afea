// SID ACLs as file ACLs.
#include "tbs/acl_file.h"

#include <cerrno>

#include "ks/trace.h"

namespace {

// Turns a SID ACL plus a file mode into a file ACL. The policy decides who gets an entry, by
// whether its mask holds the required permissions, while the mode decides which rights that entry
// carries. The loop adds the qualifying entries and keeps handles to those of the owner and owning
// group. Later steps use these to add the owning user, owner rights, group class and others, and
// the mask is calculated last. Any failure in those later steps discards the whole file ACL,
// whereas a single policy entry that cannot be added is skipped.
constexpr tbs_status_t TBS_ST_NO_FILE_ACLS = 1033;

bool trace_on(int level) {
    return imsg_get_desired_verbosity() >= level && imsg_should_trace("tbs_acl", level);
}

// Zero is handled here so that the conversion routine sees only real error numbers.
tbs_status_t status_of(int err) {
    return err == 0 ? TBS_STATUS_OK : tbs_errno2status(err);
}

// 4, plus 1 for the execute bit and 2 for the write bit of the mode.
int from_mode(mode_t mode, mode_t write_bit, mode_t exec_bit) {
    // The mode's read bits are not consulted. For mode 0750, the owner bits 0x80 and 0x40 give 4 +
    // 2 + 1 = 7, the group bits 0x10 and 0x08 give 4 + 1 = 5, and the others get 4.
    return SYSUTL_ACL_READ | ((mode & exec_bit) ? SYSUTL_ACL_EXECUTE : 0) |
           ((mode & write_bit) ? SYSUTL_ACL_WRITE : 0);
}

// Adds bits to the permission set of an existing entry.
tbs_status_t add_bits(sysutl_acl_entry_t entry, int perms) {
    sysutl_acl_permset_t ps = nullptr;
    int rc = sysutl_acl_get_permset(entry, &ps);
    if (rc == 0) rc = sysutl_acl_add_perm(ps, perms);
    // The permission set handle is released on success and failure alike.
    sysutl_acl_free(&ps);
    return status_of(rc);
}

// Holds entry handles taken during the loop until the function returns, so that the early error
// returns release them too.
struct handles {
    sysutl_acl_entry_t owning_group = nullptr, owner_named_user = nullptr,
                       owner_named_group = nullptr;
    ~handles() {
        sysutl_acl_free(&owning_group);
        sysutl_acl_free(&owner_named_user);
        sysutl_acl_free(&owner_named_group);
    }
};

}  // namespace

// Fills in one entry, creating it when *entry is null and reusing it otherwise. Each step runs
// only if the previous ones succeeded, so the first error is the one reported. After a failure
// *entry may refer to a partly built entry, which the caller has to delete from the ACL and free.
tbs_status_t tbs_acl_add_sysutl_ace(sysutl_acl_t* acl, sysutl_acl_entry_t* entry, int tag,
                                    const credutl_sid_t* qualifier, int perms) {
    // A named user or group without rights gets no entry, and *entry stays as it was. The other
    // tags are still created with no rights.
    if (perms == 0 && (tag == SYSUTL_ACL_USER || tag == SYSUTL_ACL_GROUP)) return TBS_STATUS_OK;
    int rc = 0;
    if (*entry == nullptr) rc = sysutl_acl_create_entry(acl, entry);
    if (rc == 0) rc = sysutl_acl_set_tag_type(*entry, tag);
    if (rc == 0 && qualifier != nullptr) rc = sysutl_acl_set_qualifier(*entry, qualifier);
    sysutl_acl_permset_t ps = nullptr;
    if (rc == 0) rc = sysutl_acl_get_permset(*entry, &ps);
    // A reused entry may carry earlier permissions; clearing them makes perms the complete set
    // instead of an addition.
    if (rc == 0) rc = sysutl_acl_clear_perms(ps);
    if (rc == 0) rc = sysutl_acl_add_perm(ps, perms);
    sysutl_acl_free(&ps);
    return status_of(rc);
}

tbs_status_t tbs_sid_acl_convert_to_sysutl_acl(tbs_sid_acl_h_t sacl, const credutl_sid_t owner[2],
                                               mode_t mode, tbs_acl_permission_set_t required,
                                               sysutl_acl_t* out) {
    // Set first, so that both an empty policy, which succeeds without a file ACL, and every error
    // leave the caller with null.
    if (out != nullptr) *out = nullptr;
    const std::uint32_t n = tbs_sid_acl_num_entries(sacl);
    if (n == 0) return TBS_STATUS_OK;

    sysutl_acl_t facl = nullptr;
    handles h;
    tbs_status_t st = TBS_STATUS_OK;
    // Common exit for errors: traces the status, drops the unfinished ACL and hands the status
    // back for returning.
    auto fail = [&](tbs_status_t status) {
        if (trace_on(1))
            imsg_print(IMSG_TRACE, "tbs_sid_acl_convert_to_sysutl_acl: \"%s\"\n", -1,
                       tbs_strerror(status));
        sysutl_acl_free(&facl);
        return status;
    };
    // Leaves room beyond the n policy entries for the ones appended after the loop. A platform
    // without file ACL support gets its own status, so callers can tell it from other failures.
    if (int rc = sysutl_acl_init(static_cast<int>(n) + 6, &facl); rc != 0)
        return fail(rc == ENOSYS ? TBS_ST_NO_FILE_ACLS : status_of(rc));

    const credutl_sid_t& owner_user = owner[0];
    const credutl_sid_t& owner_group = owner[1];
    int owner_user_perms = 0, group_class = 0, others = 0;
    bool saw_owner_group = false, saw_everyone = false;

    for (std::uint32_t i = 0; i < n; ++i) {
        const tbs_acl_cooked_ent_t& e = sacl->cooked->entries[i];
        // All required bits must be present: with required 0x6, a mask of 0x4 is skipped and 0x7
        // passes. A required value of 0 lets every entry through.
        if ((e.mask & required) != required) continue;
        int tag;
        const credutl_sid_t* qual = nullptr;
        int perms;
        switch (e.id.kind) {
        case TBS_ACL_ID_KIND_USER:
            tag = SYSUTL_ACL_USER;
            qual = &e.id.sid;
            // The file's owner takes the owner bits of the mode even when listed by SID; other
            // users take the group bits.
            perms = credutl_sid_eq(&e.id.sid, &owner_user) ? from_mode(mode, 0x80, 0x40)
                                                           : from_mode(mode, 0x10, 0x08);
            break;
        case TBS_ACL_ID_KIND_GROUP:
            tag = SYSUTL_ACL_GROUP;
            qual = &e.id.sid;
            perms = from_mode(mode, 0x10, 0x08);
            break;
        case TBS_ACL_ID_KIND_EVERYONE:
            tag = SYSUTL_ACL_OTHER;
            perms = from_mode(mode, 0x02, 0x01);
            break;
        // No entry is made yet. The rights are kept until the loop ends, because the owner's named
        // entry may come later in the policy.
        case TBS_ACL_ID_KIND_OWNER_USER: owner_user_perms = from_mode(mode, 0x80, 0x40); continue;
        case TBS_ACL_ID_KIND_OWNER_GROUP:
            tag = SYSUTL_ACL_GROUP_OBJ;
            qual = &owner_group;
            perms = from_mode(mode, 0x10, 0x08);
            break;
        // Identity kinds without a file ACL counterpart, such as roles and domains, are left out.
        default: continue;
        }
        sysutl_acl_entry_t entry = nullptr;
        if (tbs_status_t s = tbs_acl_add_sysutl_ace(&facl, &entry, tag, qual, perms); s != 0) {
            if (trace_on(3)) {
                char text[CREDUTL_SID_STR_SIZE];
                imsg_print(IMSG_TRACE,
                           "tbs_sid_acl_convert_to_sysutl_acl: error from tbs_acl_add_sysutl_ace: "
                           "\"%s\" for sid: \"%s\"\n",
                           -1, tbs_strerror(s),
                           qual != nullptr ? credutl_sid_to_str(qual, text) : "no sid");
            }
            // A half-made entry (a tag without its qualifier) would stay in
            // the file ACL as a named entry for id 0; take it out again.
            sysutl_acl_delete_entry(facl, entry);
            sysutl_acl_free(&entry);
            continue;
        }
        // Remember the entries the owner's rights may later be added to.
        sysutl_acl_entry_t* keep = nullptr;
        if (tag == SYSUTL_ACL_GROUP_OBJ) {
            keep = &h.owning_group;
            // Collects the rights of both the owning-group entry and a named entry for the same
            // group, so that each can later be given the union.
            group_class |= perms;
            saw_owner_group = true;
        } else if (tag == SYSUTL_ACL_OTHER) {
            others = perms;
            saw_everyone = true;
        } else if (tag == SYSUTL_ACL_USER && credutl_sid_eq(qual, &owner_user)) {
            keep = &h.owner_named_user;
        } else if (tag == SYSUTL_ACL_GROUP && credutl_sid_eq(qual, &owner_group)) {
            keep = &h.owner_named_group;
            group_class |= perms;
        }
        if (keep != nullptr) {
            // A repeated identity replaces the remembered handle, so the earlier handle is
            // released first.
            sysutl_acl_free(keep);
            *keep = entry;
        } else {
            sysutl_acl_free(&entry);
        }
    }

    // The owning user from the mode.
    sysutl_acl_entry_t owner_entry = nullptr;
    st = tbs_acl_add_sysutl_ace(&facl, &owner_entry, SYSUTL_ACL_USER_OBJ, &owner_user,
                                from_mode(mode, 0x80, 0x40));
    if (st != 0) {
        sysutl_acl_delete_entry(facl, owner_entry);
        sysutl_acl_free(&owner_entry);
        return fail(st);
    }
    sysutl_acl_free(&owner_entry);

    // Owner-User rights go to the owner's named entry, or a new one.
    if (h.owner_named_user != nullptr) {
        // The handle still refers to the entry inside facl, so the bits are added in place.
        if (owner_user_perms != 0 && (st = add_bits(h.owner_named_user, owner_user_perms)) != 0)
            return fail(st);
    } else {
        sysutl_acl_entry_t e = nullptr;
        // Without a qualifying Owner-User entry the rights are 0, and the helper then succeeds
        // without creating anything.
        st = tbs_acl_add_sysutl_ace(&facl, &e, SYSUTL_ACL_USER, &owner_user, owner_user_perms);
        sysutl_acl_free(&e);
        if (st != 0) return fail(st);
    }

    // The group class.
    if (!saw_owner_group) {
        // The mode supplies write and execute but not read. Read is in group_class only if a named
        // entry for the owning group qualified. Mode 0660 without one gives just write.
        if (mode & 0x10) group_class |= SYSUTL_ACL_WRITE;
        if (mode & 0x08) group_class |= SYSUTL_ACL_EXECUTE;
        sysutl_acl_entry_t e = nullptr;
        st = tbs_acl_add_sysutl_ace(&facl, &e, SYSUTL_ACL_GROUP_OBJ, &owner_group, group_class);
        sysutl_acl_free(&e);
        if (st != 0) return fail(st);
    } else if (h.owner_named_group != nullptr) {
        // Both entries for the owning group end up with the same rights, whichever of them a
        // lookup uses.
        if ((st = add_bits(h.owner_named_group, group_class)) != 0) return fail(st);
        if (h.owning_group != nullptr && (st = add_bits(h.owning_group, group_class)) != 0)
            return fail(st);
    } else {
        sysutl_acl_entry_t e = nullptr;
        st = tbs_acl_add_sysutl_ace(&facl, &e, SYSUTL_ACL_GROUP, &owner_group, group_class);
        sysutl_acl_free(&e);
        if (st != 0) return fail(st);
    }

    // Others.
    if (!saw_everyone) {
        // As with the group, read is not granted here: no Everyone entry qualified, so mode 0666
        // gives others write alone.
        others = ((mode & 0x02) ? SYSUTL_ACL_WRITE : 0) | ((mode & 0x01) ? SYSUTL_ACL_EXECUTE : 0);
        sysutl_acl_entry_t e = nullptr;
        st = tbs_acl_add_sysutl_ace(&facl, &e, SYSUTL_ACL_OTHER, nullptr, others);
        sysutl_acl_free(&e);
        if (st != 0) return fail(st);
    }
    // True only when an Everyone entry qualified, because the fallback above cannot set the read
    // bit.
    if (others & SYSUTL_ACL_READ) {
        if (int rc = sysutl_acl_modify_perms(&facl, 0, 0440); rc != 0) return fail(status_of(rc));
    }
    // The mask is derived from the entries, so it has to be calculated after the last change to
    // their rights.
    if (int rc = sysutl_acl_calc_mask(&facl); rc != 0) return fail(status_of(rc));

    // This block is diagnostic only: errors from its calls are traced and do not alter the result.
    if (trace_on(3)) {
        int valid = 0;
        if (int rc = sysutl_acl_valid(facl, &valid); rc != 0)
            imsg_print(IMSG_TRACE,
                       "tbs_sid_acl_convert_to_sysutl_acl: error from sysutl_acl_valid: %s\n", -1,
                       tbs_strerror(status_of(rc)));
        else
            imsg_print(IMSG_TRACE, "sysutl_acl_valid says: %s\n", -1, valid ? "YES" : "NO");
        char* text = nullptr;
        if (int rc = sysutl_acl_to_text(facl, nullptr, &text); rc != 0)
            imsg_print(IMSG_TRACE,
                       "tbs_sid_acl_convert_to_sysutl_acl: error from sysutl_acl_to_text: %s\n", -1,
                       tbs_strerror(status_of(rc)));
        else
            imsg_print(IMSG_TRACE, "tbs_sid_acl_convert_to_sysutl_acl: SYSUTL ACL:\n%s\n", -1,
                       text);
        sysutl_acl_free(&text);
    }
    int valid = 0;
    if (int rc = sysutl_acl_valid(facl, &valid); rc != 0) return fail(status_of(rc));
    if (out != nullptr)
        *out = facl;
    else
        sysutl_acl_free(&facl);
    return TBS_STATUS_OK;
}
