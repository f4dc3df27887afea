// Status codes: texts and the mappings to and from errno values.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <span>

#include "ks/imsg.h"
#include "ks/imsg_format.h"
#include "tbs/cmsg.h"
#include "tbs/status.h"
#include "tbs/tls.h"
#include "tbs_status_table.h"

namespace {

// The codes that stand for system errors, by errno name.  A name the host
// lacks simply never produces its code.
struct errno_code {
    int err;
    tbs_status_t status;
};

// Searched from the top in both directions, by err or by status, and the first match wins: where a
// host gives two names the same number, the earlier row decides the code.
constexpr errno_code errno_codes[] = {
    {EPERM, TBS_ST_EPERM},
    {ENOENT, TBS_ST_ENOENT},
    {EIO, TBS_ST_EIO},
    {ENXIO, TBS_ST_ENXIO},
    {ENOMEM, TBS_ST_ENOMEM},
    {EACCES, TBS_ST_EACCES},
    {EEXIST, TBS_ST_EEXIST},
    {EXDEV, TBS_ST_EXDEV},
    {ENODEV, TBS_ST_ENODEV},
    {ENOTDIR, TBS_ST_ENOTDIR},
    {EISDIR, TBS_ST_EISDIR},
    {EINVAL, TBS_ST_EINVAL},
    {EFBIG, TBS_ST_EFBIG},
    {ENOSPC, TBS_ST_ENOSPC},
    {EROFS, TBS_ST_EROFS},
    {EMLINK, TBS_ST_EMLINK},
#ifdef ELOOP
    {ELOOP, TBS_ST_ELOOP},
#endif
    {ENAMETOOLONG, TBS_ST_ENAMETOOLONG},
    {ENOTEMPTY, TBS_ST_ENOTEMPTY},
#ifdef ESTALE
    {ESTALE, TBS_ST_ESTALE},
#endif
    {EBUSY, TBS_ST_EBUSY},
#ifdef EPFNOSUPPORT
    {EPFNOSUPPORT, TBS_ST_EPFNOSUPPORT},
#endif
#ifdef ECANCELED
    {ECANCELED, TBS_ST_CANCELED},
#endif
};

// Further codes of the system folded onto errno values.
constexpr errno_code folded_codes[] = {
    {0, 0},         {ENOENT, 1012}, {ENOENT, 1014}, {ESTALE, 1013}, {ESTALE, 1016},
    {ESTALE, 1017}, {EROFS, 1020},  {EROFS, 1022},  {EIO, 1023},    {EIO, 1024},
    {EIO, 1025},    {EIO, 1031},    {ENOMEM, 1102}, {EINVAL, 1104}, {ENOSPC, 1107},
};

// The binary search needs status_texts in ascending order of code. A code without a row lands on
// the next higher one or at the end, hence the equality test; the result is then null.
const tbs_detail::status_text* find_text(tbs_status_t status) {
    const std::span texts(tbs_detail::status_texts,
                          static_cast<std::size_t>(tbs_detail::status_text_count));
    const auto it = std::lower_bound(
        texts.begin(), texts.end(), status,
        [](const tbs_detail::status_text& t, tbs_status_t code) { return t.code < code; });
    return it != texts.end() && it->code == status ? &*it : nullptr;
}

// Allocated from the block's area on the thread's first use and then reused, so each newly
// formatted text overwrites the thread's previous one.
char* status_buffer() {
    tbs_tls* tls = tbs_tls_get();
    if (tls->status_buf == nullptr) {
        tls->status_buf = static_cast<char*>(stg_alloc(tls->area, TBS_TLS_STATUS_BUF_SIZE));
    }
    return tls->status_buf;
}

// Formats a message of the common table into the status buffer; a catalog
// text longer than the buffer is cut.
const char* format_status(int index, ...) {
    char* buf = status_buffer();
    if (buf == nullptr) return "";
    va_list ap;
    va_start(ap, index);
    const int n = imsg_vsnprintf(buf, TBS_TLS_STATUS_BUF_SIZE, &_tbs_cmsg_tbs_msg_table, index, ap);
    va_end(ap);
    // After a formatting failure the caller gets an empty string, not whatever the buffer held.
    if (n < 0) buf[0] = '\0';
    return buf;
}

}  // namespace

tbs_status_t tbs_errno2status(int err) {
    for (const auto& e : errno_codes) {
        if (e.err == err) return e.status;
    }
    return TBS_ST_ERROR;
}

int tbs_status2errno(tbs_status_t status) {
    // Must come before the next test, which would pass -1 through as if it were an errno value.
    if (status == -1) return EIO;
    if (status < 1000) return status;
    for (const auto& e : errno_codes) {
        if (e.status == status) return e.err;
    }
    // Reached only by codes without a row in errno_codes: 1012 gives ENOENT here, while 1030 is in
    // neither table and falls through to EIO.
    for (const auto& f : folded_codes) {
        if (f.status == status) return f.err;
    }
    return EIO;
}

const char* tbs_strerror(tbs_status_t status) {
    // Looked up first, so a code with a text of its own keeps it even when it lies in the ranges
    // tested below.
    if (const auto* t = find_text(status)) return format_status(t->index);
    // These codes borrow the host's text through their errno value: 1052 becomes ENOENT and shows
    // its text, and 1053, which has no row in either errno table, shows the text of EIO.
    if (status < 1000 || (status >= 1050 && status <= 1089)) {
        return imsg_strerror(tbs_status2errno(status));
    }
    return format_status(TBS_MSG_UNRECOGNIZED_STATUS, static_cast<int>(status));
}
