// Version banners, the boxed notice and the library's legal notices.
#include "tbs/banner.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "ks/imsg.h"
#include "ks/imsg_format.h"
#include "ks/strutl.h"
#include "ks/zephthread.h"
#include "tbs/cmsg.h"
#include "tbs/product.h"

namespace {

// Indexes into _tbs_cmsg_tbs_msg_table, used by notice_once; they must stay in step with that
// table.
constexpr int MSG_COPYRIGHT = 132;
constexpr int MSG_SUPPLEMENTAL = 133;

// The maker's statements framed in the box, at most 70 characters each.
const char* const notice_text[TBS_NOTICE_LINES - 2] = {
    "Corvandel version-control server programs.",
    "Copyright the makers of Corvandel. All rights reserved.",
    "This program is protected by copyright law and international",
    "treaties. Unauthorized reproduction or distribution of it, or of",
    "any portion of it, may result in civil and criminal penalties.",
    "Use, duplication and disclosure are subject to the terms of the",
    "license agreement that came with the product.",
};

const char* const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Day of the week of a civil date (0 Sunday).
int weekday(int y, int m, int d) {
    // The table holds a day offset for each month. For 1 March 2024 the sum is 2024 + 506 - 20 + 5
    // + 2 + 1 = 2518, and 2518 % 7 is 5, a Friday.
    static const int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // January and February count with the year before, which puts the leap day at the end of the
    // counted year. The caller passes years from 1 up, so y does not go below 0.
    if (m < 3) y -= 1;
    return (y + y / 4 - y / 100 + y / 400 + t[m - 1] + d) % 7;
}

// array points into lines of the same object, so a copied box would still refer to the original's
// text. The one instance is the static in tbs_banner_copyright_array.
struct notice_box {
    char lines[TBS_NOTICE_LINES][TBS_NOTICE_WIDTH + 1];
    const char* array[TBS_NOTICE_LINES + 1];
    notice_box() {
        // One character short of the width, because the top line adds a bar on its left and the
        // bottom line one on its right.
        std::string rule(TBS_NOTICE_WIDTH - 1, '-');
        std::snprintf(lines[0], sizeof lines[0], "|%s", rule.c_str());
        // Two characters before the text and one after it leave width minus 3 for the padded text.
        // A longer text would push the closing bar past the end, where snprintf cuts it off.
        for (int i = 0; i < TBS_NOTICE_LINES - 2; ++i)
            std::snprintf(lines[i + 1], sizeof lines[i + 1], "| %-*s|", TBS_NOTICE_WIDTH - 3,
                          notice_text[i]);
        std::snprintf(lines[TBS_NOTICE_LINES - 1], sizeof lines[0], "%s|", rule.c_str());
        for (int i = 0; i < TBS_NOTICE_LINES; ++i) array[i] = lines[i];
        // The null entry ends the array for callers that walk it without knowing the number of
        // lines.
        array[TBS_NOTICE_LINES] = nullptr;
    }
};

zephthread_mutex notice_crit = ZEPHTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> copyright_done{false};
std::atomic<bool> supplemental_done{false};
char copyright_buf[TBS_NOTICE_INFO_SIZE];
char supplemental_buf[TBS_NOTICE_INFO_SIZE];

// Formats a notice once; later calls return the same buffer.
const char* notice_once(std::atomic<bool>& done, char* buf, int index, const char* arg) {
    // The acquire load pairs with the release store below: a thread that sees true also sees the
    // finished buffer and can skip the lock.
    if (!done.load(std::memory_order_acquire)) {
        zephthread_mutex_lock(&notice_crit);
        // Another thread may have formatted the text while this one waited, so the flag is tested
        // again. The mutex already gives the ordering, so a relaxed load is enough.
        if (!done.load(std::memory_order_relaxed)) {
            imsg_snprintf(buf, TBS_NOTICE_INFO_SIZE, &_tbs_cmsg_tbs_msg_table, index, arg);
            done.store(true, std::memory_order_release);
        }
        zephthread_mutex_unlock(&notice_crit);
    }
    return buf;
}

}  // namespace

// The comparison is exact and case-sensitive: "-Ver" and "-Version" mean the same, and anything
// else but "-VerAll" counts as no option.
int tbs_verid_option(const char* arg) {
    if (arg == nullptr) return TBS_VERID_NONE;
    if (std::strcmp(arg, "-Ver") == 0 || std::strcmp(arg, "-Version") == 0)
        return TBS_VERID_VERSION;
    if (std::strcmp(arg, "-VerAll") == 0) return TBS_VERID_ALL;
    return TBS_VERID_NONE;
}

char* tbs_banner_stamp(const char* date, const char* time, char* buf) {
    // Expects dates in the layout of __DATE__, such as "Mar  1 2024". The month stays 0 when no
    // name matches.
    int month = 0;
    for (int i = 0; i < 12; ++i)
        if (std::strncmp(date, month_names[i], 3) == 0) month = i + 1;
    int day = 0;
    int year = 0;
    // %d skips leading blanks, so a one-digit day padded with a space is read correctly. Fields
    // that cannot be read stay 0 and fail the test below.
    std::sscanf(date + 3, "%d %d", &day, &year);
    // These limits keep the table lookups within bounds and the year within four digits; anything
    // else yields the fixed text of question marks.
    if (month == 0 || day < 1 || day > 31 || year < 1 || year > 9999) {
        strutl_cpy_buf(buf, "??? ??? ?? ??:??:?? ????", TBS_BANNER_STAMP_SIZE);
        return buf;
    }
    // "Mar  1 2024" with "12:34:56" becomes "Fri Mar  1 12:34:56 2024", 24 characters before the
    // terminator.
    std::snprintf(buf, TBS_BANNER_STAMP_SIZE, "%.3s %.3s%3d %.8s %d",
                  day_names[weekday(year, month, day)], month_names[month - 1], day, time, year);
    return buf;
}

char* tbs_banner_stamp_fixed(const char* stamp, char* buf) {
    strutl_cpy_buf(buf, stamp, TBS_BANNER_STAMP_SIZE);
    return buf;
}

char* tbs_banner_format(char* buf, std::size_t size, const char* name, const char* stamp,
                        const char* label) {
    // A null and an empty label are treated alike: the quoted part is left out, without a stray
    // pair of quotes.
    if (label != nullptr && label[0] != '\0')
        std::snprintf(buf, size, "%-*s %s \"%s\" (%s)\n", TBS_BANNER_NAME_WIDTH, name,
                      tbs_product_version(), label, stamp);
    else
        std::snprintf(buf, size, "%-*s %s (%s)\n", TBS_BANNER_NAME_WIDTH, name,
                      tbs_product_version(), stamp);
    return buf;
}

// Repeats the two layouts of tbs_banner_format, so a change to one must be made in the other too.
void tbs_banner_print(const char* name, const char* stamp, const char* label) {
    if (label != nullptr && label[0] != '\0')
        imsg_print(IMSG_OK, "%-*s %s \"%s\" (%s)\n", -1, TBS_BANNER_NAME_WIDTH, name,
                   tbs_product_version(), label, stamp);
    else
        imsg_print(IMSG_OK, "%-*s %s (%s)\n", -1, TBS_BANNER_NAME_WIDTH, name,
                   tbs_product_version(), stamp);
}

const char* const* tbs_banner_copyright_array() {
    // Built on the first call, which C++ guards against concurrent callers, and kept afterwards,
    // so the returned pointers stay valid while the program runs normally.
    static const notice_box box;
    return box.array;
}

const char* tbs_product_copyright_info() {
    // The year of this library's build: the last word of its build date.
    const char* date = __DATE__;
    // For "Mar  1 2024" the last space is the one before the year, so year + 1 points at "2024".
    const char* year = std::strrchr(date, ' ');
    return notice_once(copyright_done, copyright_buf, MSG_COPYRIGHT,
                       year != nullptr ? year + 1 : date);
}

const char* tbs_product_supplemental_info() {
    return notice_once(supplemental_done, supplemental_buf, MSG_SUPPLEMENTAL, nullptr);
}
