// The permission checks that start from an RPC caller: the caller is cracked
// into credentials and the check runs on those.
#include "ks/credutl_client.h"
#include "tbs/acl.h"

namespace {

// Answers whether an RPC caller holds the requested permissions by cracking the client handle into
// credentials and passing those to a credential-based check. The SID variant reduces both
// credential forms to SIDs, widens them and then checks. The plain variant hands string or SID
// credentials to the check made for that form. A failure to crack or convert is returned as the
// status before the verdict pointer has been passed on.
constexpr std::size_t NAME_SIZE = 256;

}  // namespace

tbs_status_t tbs_sid_acl_check_permission(tbs_sid_acl_h_t acl, tbs_acl_permission_set_t requested,
                                          const credutl_client_t* client,
                                          const credutl_sid_t* owner_sid,
                                          const credutl_sid_t* owner_group_sid, int* verdict) {
    int is_onc = 0, has_strings = 0;
    credutl_sid_credentials_t sidcreds{};
    credutl_string_credentials_t strcreds{};
    char domain[NAME_SIZE] = "";
    char host[NAME_SIZE] = "";
    int rc = credutl_crack_client(client, &is_onc, &has_strings, &sidcreds, &strcreds,
                                  sizeof domain, domain, sizeof host, host);
    if (rc != 0) return rc;
    if (has_strings) {
        rc = credutl_string_credentials_to_sid_credentials(&strcreds, &sidcreds);
        // The strings are released before rc is tested, so a failed conversion frees them too.
        credutl_free_string_credentials(&strcreds);
        if (rc != 0) return rc;
    }
    credutl_whole_credentials_t whole{};
    // Widening copies the group list; its failure is the caller's status too.
    if ((rc = credutl_sid_credentials_to_whole(&sidcreds, &whole)) != 0) return rc;
    // The status is held in st because whole owns a copied group list that must be released before
    // returning.
    tbs_status_t st = tbs_sid_acl_check_permission_creds(acl, requested, &whole, owner_sid,
                                                         owner_group_sid, verdict);
    credutl_free_whole_credentials(&whole);
    return st;
}

tbs_status_t tbs_acl_check_permission(tbs_acl_h_t acl, tbs_acl_permission_set_t requested,
                                      const credutl_client_t* client, int is_owner,
                                      int in_owner_group, int* verdict) {
    int is_onc = 0, has_strings = 0;
    credutl_sid_credentials_t sidcreds{};
    credutl_string_credentials_t strcreds{};
    char domain[NAME_SIZE] = "";
    char host[NAME_SIZE] = "";
    const int rc = credutl_crack_client(client, &is_onc, &has_strings, &sidcreds, &strcreds,
                                        sizeof domain, domain, sizeof host, host);
    if (rc != 0) return rc;
    // Strings need no conversion here, since plain ACL identities are matched by domain and name.
    // This branch returns on its own because it alone has strings to free.
    if (has_strings) {
        tbs_status_t st = tbs_acl_check_permission_screds(acl, requested, domain, &strcreds,
                                                          is_owner, in_owner_group, verdict);
        credutl_free_string_credentials(&strcreds);
        return st;
    }
    return tbs_acl_check_permission_creds(acl, requested, domain, &sidcreds, is_owner,
                                          in_owner_group, verdict);
}
