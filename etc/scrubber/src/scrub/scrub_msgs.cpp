// The scrubber's messages.

#include <cstdarg>
#include <cstdio>

#include "ks/progress.h"
#include "scrub/scrub.h"

namespace {

// Holds the scrubber's message texts and prints them by number. The scrub_msg values index texts
// directly, and the message table joins the texts with a parallel list of catalog numbers.
// scrub_msg hands its arguments on unchecked, so a change to a format here must be matched at
// every call that uses it. The empty strings hold the places of numbers the enum skips, such as 5
// and 22 to 24; taking one out would shift every later message.
const char* const texts[SCRUB_MSG_COUNT] = {
    /* 0 */ "%s exiting with status %d\n\n",
    /* 1 */ "cl_parse_argv failed: %s\n",
    /* 2 */ "%s '%s'\n",
    /* 3 */
    "usage: %s [-r read_trans_size][-w write_trans_size][-e|-f|-o] [-p pool,...|-k kind,...] "
    "[-a | qib_stg_dir ... ]\n",
    /* 4 */ "unable to access QIB %s: %s\n",
    /* 5 */ "",
    /* 6 */ "qib_ob_next_pools failed, QIB %s: %s\n",
    /* 7 */ "unable to get Pool name for QIB %s, Pool dbid 0x%x: %s\n",
    /* 8 */ "skipping QIB %s due to earlier errors\n",
    /* 9 */ "Pool %s under size limit\n",
    /* 10 */ "Unable to access Pool storage directory %s: %s\n",
    /* 11 */ "opendir failed on dir %s: %s\n",
    /* 12 */ "readdir failed on dir %s: %s\n",
    /* 13 */ "stat failed on %s/%s: %s\n",
    /* 14 */ "unable to remove file %s: %s\n",
    /* 15 */ "Unable to determine mount point name for pname %s: %s\n",
    /* 16 */ "Unable to get file system statistics for pname %s failed\n",
    /* 17 */ "unable to scrub file %s in Pool %s: %s\n",
    /* 18 */ "unable to scrub Pool %s below maximum size: current %llu kbytes, max %d kbytes\n",
    /* 19 */ "unable to scrub Pool %s below reclaim size: current %llu kbytes, reclaim %d kbytes\n",
    /* 20 */ "unable to allocate storage\n",
    /* 21 */ "name too long for buffer\n",
    /* 22 */ "",
    /* 23 */ "",
    /* 24 */ "",
    /* 25 */ "Unable to determine host/storage pname for local pname %s\n",
    /* 26 */ "unknown Pool kind %s\n",
    /* 27 */ "unable to get Pool info for QIB %s Pool %s: %s\n",
    /* 28 */ "unable to get storage pathname for QIB %s Pool %s: %s\n",
    /* 29 */ "QIB_ob_next_do_oid_refs of QIB %s failed: %s\n",
    /* 30 */ "QIB_do_oids_get_containers of QIB %s failed: %s\n",
    /* 31 */ "unable to delete %d stranded refcounts in QIB %s: %s\n",
    /* 32 */ "Stats for QIB %s Pool %s:\n\n",
    /* 33 */ "Start scrub QIB %s Pool %s\n",
    /* 34 */ " Start files %7d  Deleted   %8d  Subdir dels %7d\n",
    /* 35 */ " Start size %llu  Deleted   %llu  Limit size %8u\n",
    /* 36 */ "Forcing full scrub: %s: %s\n",
    /* 37 */ "Forcing full scrub due to bad info file\n",
    /* 38 */ "No scrub required (scrub optimization succeeded)\n",
    /* 39 */ "File system under limit for QIB %s Pool %s, no scrub needed\n",
    /* 40 */ "Statistics for scrub of DO Pool %s:\n",
    /* 41 */ " DO's       %8d  Scrubs     %8d  Strands   %8d\n",
    /* 42 */ " Lost refs  %8d  No DO's    %8d\n",
    /* 43 */ "",
    /* 44 */ "Scrubber started at %s\n",
    /* 45 */ " Get cntr tm %3d.%06d\n",
    /* 46 */ " Setup tm    %3d.%06d\n",
    /* 47 */ " Scrub tm    %3d.%06d\n",
    /* 48 */ " Total tm    %3d.%06d\n",
    /* 49 */ "Unable to remove subdirectory %s: %s\n",
    /* 50 */ "Unable to save free space info in %s: %s\n",
    /* 51 */ "Unable to delete stranded CRs: %s\n",
    /* 52 */ "Unable to get QIB information from qib object registry: %s\n",
    /* 53 */ "Unable to get QIB information for %s from qib object registry: %s\n",
    /* 54 */ "QIB %s not local to this host\n",
    /* 55 */ "Unable to contact registry: %s\n",
    /* 56 */ "Unable to delete shared DO (0x%x) with missing filesystem container: %s\n",
    /* 57 */ "",
    /* 58 */ " No fscntrs %8d\n",
    /* 59 */ "can't get pool pname: %s\n",
    /* 60 */ "",
    /* 61 */ "",
    /* 62 */ "Scrubber finished at %s",
    /* 63 */ "Started QIB %s:%s at %s",
    /* 64 */ "Finished QIB %s:%s at %s",
    /* 65 */ "Forcing full scrub. Info file %s does not exist.\n",
    /* 66 */ "",
    /* 67 */ "Skipping QIB %s because the user is not privileged.\n",
};

// Built at compile time, one number per text, so it follows SCRUB_MSG_COUNT without being edited.
constexpr auto cat_nums = [] {
    // The array sits in a struct because a function cannot return a bare array.
    struct nums {
        std::int16_t v[SCRUB_MSG_COUNT];
    } n{};
    // Catalog numbers start at 1 while indexes start at 0: index 0 gets 1 and index 67 gets 68.
    for (int i = 0; i < SCRUB_MSG_COUNT; ++i) n.v[i] = static_cast<std::int16_t>(i + 1);
    return n;
}();

}  // namespace

// A const at namespace scope is private to its source by default; the extern declaration in the
// header makes this one visible to scrub_do.cpp. It points at texts and cat_nums, which last for
// the whole run.
const imsg_msg_table _scrub_scrubber_msg_table = {"scrubber", "scrubber", 1, SCRUB_MSG_COUNT,
                                                  texts, cat_nums.v};

// The arguments pass through as a va_list, so the compiler does not compare them with the text.
// SCRUB_MSG_DO_DELETE, for one, needs an int and then two C strings; a std::string must be given
// as c_str().
void scrub_msg(int type, int index, ...) {
    ks_progress_clear();
    va_list ap;
    va_start(ap, index);
    imsg_print_sharedv(type, nullptr, &_scrub_scrubber_msg_table, index, ap);
    va_end(ap);
}
