// The progress line of long jobs on a terminal.
#include "ks/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace {

// Return to the start of the line and erase to its end.
constexpr const char* ERASE_LINE = "\r\033[K";

bool shown = false;

// The terminal's width in columns, 0 when it does not say.
std::size_t columns() {
    struct winsize ws {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_col;
}

// The length of text cut to at most limit bytes, never inside a UTF-8
// sequence.
std::size_t cut(const char* text, std::size_t len, std::size_t limit) {
    if (len <= limit) return len;
    std::size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

}  // namespace

bool ks_progress_wanted() {
    static const bool tty = ::isatty(STDERR_FILENO) != 0;
    return tty;
}

void ks_progress_show(const char* format, ...) {
    if (!ks_progress_wanted()) return;
    char text[KS_PROGRESS_MAX + 1];
    va_list ap;
    va_start(ap, format);
    const int r = std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (r < 0) return;
    std::size_t len = static_cast<std::size_t>(r) < KS_PROGRESS_MAX ? static_cast<std::size_t>(r)
                                                                    : KS_PROGRESS_MAX;
    // The last column stays free: a line that fills it would leave the
    // cursor on the next row on some terminals.
    const std::size_t width = columns();
    if (width > 1) len = cut(text, len, width - 1);
    std::fputs(ERASE_LINE, stderr);
    std::fwrite(text, 1, len, stderr);
    std::fflush(stderr);
    shown = true;
}

void ks_progress_clear() {
    if (!shown) return;
    std::fputs(ERASE_LINE, stderr);
    std::fflush(stderr);
    shown = false;
}
