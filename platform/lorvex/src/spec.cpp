// The configuration specification procedures: the reloads are taken and
// logged; a fetch sends "config_spec" and, when asked, ".compiled_spec" of
// the storage; a store writes the text to "config_spec" and compiles it
// into ".compiled_spec" here (the compiled form the client sends is bytes
// that a text on the wire does not carry whole), the source first, each
// file under a unique name beside it, forced and renamed, the folder forced.  A text that does not compile is
// refused with the compiler's status and nothing is changed.
#include "spec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "cfs/cfs.h"
#include "lorvex.h"

namespace lorvex {

namespace {

constexpr std::uint32_t P_RELOAD_SPEC = 30, P_RELOAD_SPEC_EXT = 84, P_GET_SPEC = 94,
                        P_SET_SPEC = 95;

tbs_status_t store(const char* text) {
    const std::string t = text != nullptr ? text : "";
    cfs_spec_h spec = nullptr;
    cfs_error_t err{};
    tbs_status_t st = cfs_parse_text(t.data(), t.size(), "config_spec", &view_uuid, &spec, &err);
    if (st != TBS_STATUS_OK) return st;
    // The source first: it is the file that says what the view selects (a
    // reader compiles it anew when it changes), so a server killed between
    // the two leaves the new source with a compiled form that is only late.
    st = write_stg_text(stg_file("config_spec"), t);
    if (st == TBS_STATUS_OK) {
        st = cfs_save_compiled(spec, stg_file(".compiled_spec").c_str());
        // No compiled form of the old source stays beside the new one.
        if (st != TBS_STATUS_OK) ::unlink(stg_file(".compiled_spec").c_str());
    }
    cfs_free(&spec);
    if (st != TBS_STATUS_OK) return st;
    // The compiled file's rename lasts once the folder is forced.
    return sync_folder(stg);
}

}  // namespace

bool serve_spec(std::uint32_t proc, ks_svcxprt* xprt) {
    switch (proc) {
    case P_RELOAD_SPEC:
        serve_plain(proc, xprt, xdr_view_null_req_t);
        return true;
    case P_RELOAD_SPEC_EXT:
        serve_plain(proc, xprt, xdr_view_u_long_req_t);
        return true;
    case P_GET_SPEC: {
        std::string text, compiled;
        serve(proc, xprt, xdr_view_int_req_t, xdr_view_get_config_spec_reply_t,
              [&](view_int_req_t& q, view_get_config_spec_reply_t& r) {
                  if (!read_stg_text(stg_file("config_spec"), &text)) {
                      r.hdr.status = TBS_ST_NOT_FOUND;
                      return;
                  }
                  if (q.value != 0) read_stg_text(stg_file(".compiled_spec"), &compiled);
                  r.text1 = text.data();
                  r.text2 = compiled.data();
              });
        return true;
    }
    case P_SET_SPEC:
        serve(proc, xprt, xdr_view_set_config_spec_req_t, xdr_view_null_reply_t,
              [](view_set_config_spec_req_t& q, view_null_reply_t& r) {
                  r.hdr.status = store(q.text1);
                  // The word as sent, for the tests: 1 reload only, 0 changed.
                  std::ofstream(stg_file("lorvex_spec_words"), std::ios::app) << q.word << "\n";
              });
        return true;
    default:
        return false;
    }
}

}  // namespace lorvex
