// Password and account checks through the host's PAM stack, under the
// service "corvandel".
//
// The PAM library is not linked in: each check loads it, runs
// authentication and then account management (both silent) for the user,
// answering the conversation's prompts with the given password (hidden
// prompts) and user name (echoed prompts), and unloads it again.  Problems
// are only traced (subsystem "ks", level 2); no trace holds the password.
#pragma once

#include <security/pam_appl.h>

inline constexpr const char* KS_PAM_SERVICE = "corvandel";

// Outcomes of ks_pam_check.
inline constexpr int KS_PAM_REFUSED = 0;      // PAM was usable and said no at some step
inline constexpr int KS_PAM_ACCEPTED = 1;     // both steps succeeded
inline constexpr int KS_PAM_UNAVAILABLE = 2;  // the library or an entry point is missing

// 1 when PAM accepts the password and the account, 0 in every other case.
int ks_pam_authenticate(const char* user, const char* password);
// The same check telling a refusal from a host where PAM cannot be used.
int ks_pam_check(const char* user, const char* password);

// The conversation function handed to pam_start; appdata_ptr points to
// {password, user}.  Informational and error messages fail the conversation.
int PAM_conv(int num_msg, const struct pam_message** msg, struct pam_response** resp,
             void* appdata_ptr);
