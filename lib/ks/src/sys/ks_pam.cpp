// PAM checks with the library loaded for each call.
#include "ks/ks_pam.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "ks/imsg.h"
#include "ks/testing.h"
#include "ks/trace.h"

namespace {

// Debian ships only the versioned name; the unversioned one comes first for
// hosts that have it.
const char* const default_libraries[] = {"libpam.so", "libpam.so.0"};

// Guards test_library, which the test setter may change while another thread is loading the
// library.
std::mutex library_mu;
std::string test_library;  // empty: the defaults

// What PAM_conv answers with. The pointers are borrowed from the arguments of ks_pam_check and are
// used only while its PAM session is open.
struct conv_data {
    const char* password;
    const char* user;
};

using pam_start_fn = int (*)(const char*, const char*, const struct pam_conv*, pam_handle_t**);
using pam_step_fn = int (*)(pam_handle_t*, int);
using pam_end_fn = int (*)(pam_handle_t*, int);
using pam_strerror_fn = const char* (*)(pam_handle_t*, int);

// The attribute lets the compiler check the arguments from the third on against the format in the
// second.
void trace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

void trace(int level, const char* format, ...) {
    if (imsg_should_trace("ks", level) == 0) return;
    va_list ap;
    va_start(ap, format);
    imsg_print_sharedv(IMSG_TRACE, nullptr, format, -1, ap);
    va_end(ap);
}

// Returns a handle the caller must dlclose, or null when no candidate loads. The name is copied
// under the lock, so library_mu is not held while dlopen runs library initialisers.
void* load_library() {
    std::string chosen;
    {
        std::lock_guard<std::mutex> l(library_mu);
        chosen = test_library;
    }
    // A test library has no fallback: if it can't be loaded, the check reports PAM as unavailable
    // instead of reaching the real one. RTLD_GLOBAL offers its symbols to libraries loaded later,
    // such as PAM modules.
    if (!chosen.empty()) return dlopen(chosen.c_str(), RTLD_LAZY | RTLD_GLOBAL);
    for (const char* name : default_libraries)
        if (void* h = dlopen(name, RTLD_LAZY | RTLD_GLOBAL)) return h;
    return nullptr;
}

// Frees the responses made so far, wiping the copies of secrets first.
void free_responses(struct pam_response* resp, int n) {
    for (int i = 0; i < n; ++i) {
        if (resp[i].resp != nullptr) {
            // explicit_bzero is not optimised away before a free, as a plain memset could be.
            explicit_bzero(resp[i].resp, std::strlen(resp[i].resp));
            std::free(resp[i].resp);
        }
    }
    std::free(resp);
}

}  // namespace

// Takes effect at the next load. Null or an empty name brings the default names back.
void ks_pam_set_library_for_test(const char* name) {
    std::lock_guard<std::mutex> l(library_mu);
    test_library = name != nullptr ? name : "";
}

// Called back by libpam during the steps of ks_pam_check. On success the replies belong to libpam,
// which releases them with free; on failure they are freed here and *resp is left alone.
int PAM_conv(int num_msg, const struct pam_message** msg, struct pam_response** resp,
             void* appdata_ptr) {
    if (appdata_ptr == nullptr) {
        trace(2, "Data pointer not initialized.\n");
        return PAM_SYSTEM_ERR;
    }
    if (num_msg <= 0) {
        trace(2, "No messages passed from application.\n");
        return PAM_CONV_ERR;
    }
    const auto* data = static_cast<const conv_data*>(appdata_ptr);
    auto* replies = static_cast<struct pam_response*>(
        std::calloc(static_cast<std::size_t>(num_msg), sizeof(struct pam_response)));
    if (replies == nullptr) {
        trace(2, "Reply buffer not initialized.\n");
        return PAM_SYSTEM_ERR;
    }
    for (int i = 0; i < num_msg; ++i) {
        const struct pam_message* m = msg[i];
        trace(4, "Message style is: %d.\n Message string is: %s.\n", m->msg_style,
              m->msg != nullptr ? m->msg : "");
        const char* answer = nullptr;
        // The style alone picks the answer, not the prompt text: any hidden prompt gets the
        // password and any visible one the user name.
        if (m->msg_style == PAM_PROMPT_ECHO_OFF) {
            answer = data->password != nullptr ? data->password : "";
        } else if (m->msg_style == PAM_PROMPT_ECHO_ON) {
            answer = data->user != nullptr ? data->user : "";
        } else {
            // Reply i is not filled yet, so only the i before it hold strings. An error message
            // and an unknown style end the conversation alike and differ only in the trace.
            free_responses(replies, i);
            trace(2, m->msg_style == PAM_ERROR_MSG ? "Error returned by PAM.\n"
                                                   : "Unable to process message style.\n");
            return PAM_CONV_ERR;
        }
        replies[i].resp = strdup(answer);
        replies[i].resp_retcode = 0;
        if (replies[i].resp == nullptr) {
            free_responses(replies, i);
            trace(2, "Reply buffer not initialized.\n");
            return PAM_SYSTEM_ERR;
        }
    }
    *resp = replies;
    return PAM_SUCCESS;
}

// Loads libpam, runs one full session and unloads it. The result separates a missing library or
// symbol (KS_PAM_UNAVAILABLE) from a failed PAM step (KS_PAM_REFUSED).
int ks_pam_check(const char* user, const char* password) {
    void* lib = load_library();
    if (lib == nullptr) {
        trace(2, "Unable to access libpam.\n");
        return KS_PAM_UNAVAILABLE;
    }
    auto start = reinterpret_cast<pam_start_fn>(dlsym(lib, "pam_start"));
    auto authenticate = reinterpret_cast<pam_step_fn>(dlsym(lib, "pam_authenticate"));
    auto acct_mgmt = reinterpret_cast<pam_step_fn>(dlsym(lib, "pam_acct_mgmt"));
    auto end = reinterpret_cast<pam_end_fn>(dlsym(lib, "pam_end"));
    auto strerror_fn = reinterpret_cast<pam_strerror_fn>(dlsym(lib, "pam_strerror"));
    // Names the first symbol not found. All five are checked before any is called, so the early
    // return has no PAM session to end.
    const char* missing = start == nullptr          ? "pam_strt access failed.\n"
                          : authenticate == nullptr ? "pam_authent access failed.\n"
                          : acct_mgmt == nullptr    ? "pam_acct_mgt access failed.\n"
                          : end == nullptr          ? "pam_end access failed.\n"
                          : strerror_fn == nullptr  ? "pam_er access failed.\n"
                                                    : nullptr;
    if (missing != nullptr) {
        trace(2, "%s", missing);
        dlclose(lib);
        return KS_PAM_UNAVAILABLE;
    }

    conv_data data{password, user};
    const struct pam_conv conv { PAM_conv, &data };
    pam_handle_t* handle = nullptr;
    // Stays refused unless start, authentication and the account check all succeed. The last is
    // needed because a correct password may belong to an expired or barred account.
    int result = KS_PAM_REFUSED;
    int rc = start(KS_PAM_SERVICE, user, &conv, &handle);
    if (rc != PAM_SUCCESS) {
        trace(2, "pam_start, response is: (%d) %s.\n", rc, strerror_fn(handle, rc));
    } else if ((rc = authenticate(handle, PAM_SILENT)) != PAM_SUCCESS) {
        trace(2, "pam_authenticate, response is: (%d) %s.\n", rc, strerror_fn(handle, rc));
    } else if ((rc = acct_mgmt(handle, PAM_SILENT)) != PAM_SUCCESS) {
        trace(2, "pam_acct_mgmt, response is: (%d) %s.\n", rc, strerror_fn(handle, rc));
    } else {
        result = KS_PAM_ACCEPTED;
    }
    // pam_end must run before dlclose, since its code lives in the library, and while data still
    // exists. Its failure is traced but does not change the result.
    if (handle != nullptr) {
        rc = end(handle, PAM_SUCCESS);
        if (rc != PAM_SUCCESS) trace(2, "pam_end failed with code: %d.\n", rc);
    }
    dlclose(lib);
    trace(4, "PAM authentication result is: %d.\n", result == KS_PAM_ACCEPTED ? 1 : 0);
    return result;
}

// Folds refused and unavailable into 0; callers that must tell them apart use ks_pam_check.
int ks_pam_authenticate(const char* user, const char* password) {
    return ks_pam_check(user, password) == KS_PAM_ACCEPTED ? 1 : 0;
}
