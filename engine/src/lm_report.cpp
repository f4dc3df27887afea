// How the lock manager reports: through the engine's error line (or the
// task's error handler), with the code and the message number of the
// reporting place.
#include <cstdarg>
#include <cstdio>

#include "dbcall.h"
#include "lm_internal.h"

namespace lm_detail {

namespace {
struct text {
    char buf[1200];
    text(const char* fmt, va_list ap) { std::vsnprintf(buf, sizeof buf, fmt, ap); }
};
}  // namespace

void report(int code, int msgno, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    text t(fmt, ap);
    va_end(ap);
    if (t.buf[0] == '\0')
        dberr_code(code, msgno, "");
    else
        dberr_code(code, msgno, "%s", t.buf);
}

void note(int msgno, int type, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    text t(fmt, ap);
    va_end(ap);
    dbout_code(msgno, type, "%s", t.buf);
}

}  // namespace lm_detail
