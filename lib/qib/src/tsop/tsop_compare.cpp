// Compare and merge through the element type's manager, and the trivial
// merges settled without it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "fstat/fstat_cvt.h"
#include "ks/fileutl.h"
#include "qib/tsop.h"
#include "tbs/cmsg.h"
#include "tbs/status.h"
#include "tsop/tsop_internal.h"

using namespace tsop_internal;

namespace {

// The process's buffers of the options text and the column count: the
// operations are not reentrant.
char options_buf[TSOP_OPTIONS_MAX + 1];
char columns_buf[16];

bool in_range(int v, int lo, int hi) {
    return v >= lo && v <= hi;
}

bool given(const char* s) {
    return s != nullptr && s[0] != '\0';
}

// A null result means that no layout argument is added, which is how the default layout reaches
// the manager.
const char* layout_option(int layout) {
    switch (layout) {
    case TSOP_LAYOUT_SERIAL: return "-serial";
    case TSOP_LAYOUT_DIFF: return "-diff";
    case TSOP_LAYOUT_HSTACK: return "-hstack";
    case TSOP_LAYOUT_VSTACK: return "-vstack";
    default: return nullptr;
    }
}

const char* mode_option(int mode) {
    switch (mode) {
    case TSOP_MERGE_Q: return "-q";
    case TSOP_MERGE_QALL: return "-qall";
    case TSOP_MERGE_ABORT: return "-abort";
    case TSOP_MERGE_QNTRIVIAL: return "-qntrivial";
    default: return nullptr;
    }
}

// The display, layout and column options, shared by compare and merge.
void display_options(argv_t& argv, int graphical, int display_size, int layout, int columns) {
    // The window option is left out for a graphical run, while the tiny one is passed either way.
    if (display_size == TSOP_SIZE_WINDOW && !graphical) argv.add("-window");
    if (display_size == TSOP_SIZE_TINY) argv.add("-tiny");
    if (const char* l = layout_option(layout)) argv.add(l);
    // Zero columns means no option, which leaves the width to the manager.
    if (!graphical && columns != 0) {
        std::snprintf(columns_buf, sizeof columns_buf, "%d", columns);
        argv.add("-columns");
        argv.add(columns_buf);
    }
}

// The options text split at blanks and tabs; false when it is too long.
bool split_options(argv_t& argv, const char* options) {
    // Missing options are valid and add nothing.
    if (options == nullptr) return true;
    // A text of exactly TSOP_OPTIONS_MAX characters still fits, because the buffer has one more
    // byte for the terminator.
    if (std::strlen(options) > TSOP_OPTIONS_MAX) return false;
    std::snprintf(options_buf, sizeof options_buf, "%s", options);
    char* save = nullptr;
    // strtok_r writes into the text it splits, hence the copy. Runs of blanks give no empty words,
    // so "-a  -b" adds two arguments. Quotes have no special meaning, so an option word cannot
    // contain a blank.
    for (char* word = strtok_r(options_buf, " \t", &save); word != nullptr;
         word = strtok_r(nullptr, " \t", &save))
        argv.add(word);
    return true;
}

// The flag is repeated before each text: "x" and "y" with "-fname" become -fname x -fname y. A
// null entry fails after earlier ones were added, so the vector must be dropped on false, as both
// callers do.
bool add_all(argv_t& argv, int n, const char* const* texts, const char* flag) {
    if (n < 0 || (n > 0 && texts == nullptr)) return false;
    for (int i = 0; i < n; ++i) {
        if (texts[i] == nullptr) return false;
        if (flag != nullptr) argv.add(flag);
        argv.add(texts[i]);
    }
    return true;
}

// Type 0 takes the default manager without using the handle; other types need the lookup.
tbs_status_t manager(qibinfo* qibh, tbs_dbid_t eltype, char (&mgr)[TSOP_MGR_NAME_SIZE]) {
    if (eltype == 0) {
        std::snprintf(mgr, sizeof mgr, "%s", DEFAULT_MGR);
        return TBS_STATUS_OK;
    }
    int wc = 0;
    return tsop_find_mgr_name(qibh, eltype, sizeof mgr, mgr, &wc);
}

}  // namespace

tbs_status_t tsop_compare(qibinfo* qibh, tbs_dbid_t eltype, int graphical, const char* options,
                          int display_size, int layout, int columns, int nfiles,
                          const char* const* files, int nnames, const char* const* names,
                          int* identical) {
    constexpr const char* op = "tsop_compare";
    called(op);
    // The result is cleared before the checks, so a refused call leaves 0 there rather than an old
    // value.
    if (identical != nullptr) *identical = 0;
    if (identical == nullptr || !in_range(display_size, TSOP_SIZE_DEFAULT, TSOP_SIZE_TINY) ||
        !in_range(layout, TSOP_LAYOUT_DEFAULT, TSOP_LAYOUT_VSTACK))
        return bad_args(op, __FILE__, __LINE__, TBS_ST_EINVAL);
    const char* mgr_op = graphical ? "xcompare" : "compare";
    argv_t argv(mgr_op);
    display_options(argv, graphical, display_size, layout, columns);
    // Options past their buffer, or a vector past its slots, run nothing.
    if (!split_options(argv, options) || !add_all(argv, nnames, names, "-fname") ||
        !add_all(argv, nfiles, files, nullptr) || argv.slots() > TSOP_ARGV_MAX)
        return bad_args(op, __FILE__, __LINE__, TBS_ST_EINVAL);
    // Type 0 needs no lookup, so only other types are refused during a transaction.
    if (eltype != 0 && in_trans(qibh, op, __FILE__, __LINE__)) return TBS_ST_ERROR;
    char mgr[TSOP_MGR_NAME_SIZE] = "";
    tbs_status_t st = manager(qibh, eltype, mgr);
    if (st != TBS_STATUS_OK) return st;
    int exit_status = 0;
    if ((st = run(mgr, mgr_op, argv, &exit_status)) != TBS_STATUS_OK) return st;
    // Exit 0 means identical and 1 means different, and both are successful comparisons. Other
    // values are reported as a failure, with *identical still 0.
    if (exit_status == 0 || exit_status == 1) {
        *identical = exit_status == 0 ? 1 : 0;
        return TBS_STATUS_OK;
    }
    return mgr_failed(mgr, mgr_op);
}

// Builds the manager's full argument vector first, then tries to settle the merge without the
// manager, and runs the manager only if that did not finish the work. A null or empty base is
// simply left out of the arguments.
tbs_status_t tsop_merge(qibinfo* qibh, tbs_dbid_t eltype, int graphical, const char* base,
                        const char* out, int mode, const char* options, int display_size,
                        int layout, int columns, int ncontribs, const char* const* contribs,
                        int nnames, const char* const* names, int* unfinished) {
    constexpr const char* op = "tsop_merge";
    called(op);
    if (unfinished != nullptr) *unfinished = 0;
    if (unfinished == nullptr || out == nullptr ||
        !in_range(display_size, TSOP_SIZE_DEFAULT, TSOP_SIZE_TINY) ||
        !in_range(layout, TSOP_LAYOUT_DEFAULT, TSOP_LAYOUT_VSTACK) ||
        !in_range(mode, TSOP_MERGE_Q, TSOP_MERGE_QNTRIVIAL))
        return bad_args(op, __FILE__, __LINE__, TBS_ST_EINVAL);
    if (eltype != 0 && in_trans(qibh, op, __FILE__, __LINE__)) return TBS_ST_ERROR;
    const char* mgr_op = graphical ? "xmerge" : "merge";
    argv_t argv(mgr_op);
    if (const char* m = mode_option(mode)) argv.add(m);
    if (given(base)) {
        argv.add("-base");
        argv.add(base);
    }
    argv.add("-out");
    argv.add(out);
    display_options(argv, graphical, display_size, layout, columns);
    // Built before anything is tried: input past the bounds changes nothing.
    if (!split_options(argv, options) || !add_all(argv, nnames, names, "-fname") ||
        !add_all(argv, ncontribs, contribs, nullptr) || argv.slots() > TSOP_ARGV_MAX)
        return bad_args(op, __FILE__, __LINE__, TBS_ST_EINVAL);
    // The word "copy" anywhere in the options selects a plain copy of the first contributor,
    // unless "-directory" is there too.
    const bool copy_mode = options != nullptr && std::strstr(options, "copy") != nullptr &&
                           std::strstr(options, "-directory") == nullptr;
    // Only null options allow the comparison with the base; an empty string already sends the
    // merge to the manager. So do a graphical run, the TSOP_MERGE_QALL mode and a missing base.
    const bool compare_mode =
        options == nullptr && !graphical && mode != TSOP_MERGE_QALL && given(base);
    tbs_status_t st = TBS_STATUS_OK;
    if (copy_mode || compare_mode) {
        int done = 0;
        if ((st = tsop_try_trivial_merge(base, out, ncontribs, contribs, nnames, names, &done,
                                         copy_mode ? 1 : 0)) != TBS_STATUS_OK)
            return st;
        // The output is written and *unfinished stays 0; no manager is looked up.
        if (done) return TBS_STATUS_OK;
    }
    char mgr[TSOP_MGR_NAME_SIZE] = "";
    if ((st = manager(qibh, eltype, mgr)) != TBS_STATUS_OK) return st;
    int exit_status = 0;
    if ((st = run(mgr, mgr_op, argv, &exit_status)) != TBS_STATUS_OK) return st;
    // Exit 1 is an error. Exit 0 is a complete merge, and other values, such as 2, return success
    // with *unfinished set to 1.
    if (exit_status == 1) return TBS_ST_ERROR;
    *unfinished = exit_status != 0 ? 1 : 0;
    return TBS_STATUS_OK;
}

// Settles a merge in which at most one contributor differs from the base, or copies the first
// contributor in copy mode. Success with *done still 0 means that the manager has to merge and
// that the output was not created.
tbs_status_t tsop_try_trivial_merge(const char* base, const char* out, int ncontribs,
                                    const char* const* contribs, int nnames,
                                    const char* const* names, int* done, int copy_mode) {
    constexpr const char* op = "tsop_try_trivial_merge";
    if (done != nullptr) *done = 0;
    if (done == nullptr || out == nullptr || ncontribs < 1 || contribs == nullptr ||
        (!copy_mode && base == nullptr) || nnames < 0 || (nnames > 0 && names == nullptr))
        return bad_args(op, __FILE__, __LINE__, TBS_ST_EINVAL);
    for (int i = 0; i < ncontribs; ++i)
        if (contribs[i] == nullptr) return bad_args(op, __FILE__, __LINE__, TBS_ST_EINVAL);
    // The names are shifted by one against the contributors: names[0] is for the base and names[1]
    // for contributor 0. A missing name falls back to the path.
    const auto name_of = [&](int i) {  // i: contributor, -1 the base
        const int slot = i + 1;
        if (slot < nnames && names[slot] != nullptr) return names[slot];
        return i < 0 ? base : contribs[i];
    };
    // Contributor 0 is copied in copy mode, and also when all contributors equal the base.
    int chosen = 0;
    if (copy_mode) {
        imsg_print(IMSG_OK, &_tsop_qib_msg_table, MSG_COPYING, name_of(0));
    } else {
        // Holds the index of the one contributor that differs, or -1 while none does. With three
        // contributors of which only the second differs, it ends as 1 and that file is copied.
        int differing = -1;
        for (int i = 0; i < ncontribs; ++i) {
            const int cmp = fileutl_cmp(contribs[i], base);
            // A negative result is a failed comparison, not a difference, so it ends the merge
            // attempt.
            if (cmp < 0) return TBS_ST_ERROR;
            if (cmp == 0) continue;
            // A second contributor that differs: the manager must merge.
            if (differing >= 0) return TBS_STATUS_OK;
            differing = i;
        }
        if (differing < 0) {
            imsg_print(IMSG_OK, &_tsop_qib_msg_table, MSG_FILES_IDENTICAL);
        } else {
            chosen = differing;
            // With two contributors the message names the one equal to the base, which is index 1
            // - differing. With any other count it names the one that differs.
            if (ncontribs == 2)
                imsg_print(IMSG_OK, &_tsop_qib_msg_table, MSG_TRIVIAL_SAME, name_of(1 - differing),
                           name_of(-1));
            else
                imsg_print(IMSG_OK, &_tsop_qib_msg_table, MSG_TRIVIAL_ONLY, name_of(differing),
                           name_of(-1));
            imsg_print(IMSG_OK, &_tsop_qib_msg_table, MSG_COPYING, name_of(chosen));
        }
    }
    // The output is a new file: an existing one is left alone.
    const int fd = ::open(out, O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd < 0) {
        // Saved at once, because printing the message may change errno.
        const int err = errno;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_CREATE_FILE, out,
                   std::strerror(err));
        return TBS_ST_ERROR;
    }
    ::close(fd);
    // Cleared so that a copy that fails without setting errno does not report an older error.
    errno = 0;
    if (fileutl_cp(contribs[chosen], out, FILEUTL_CP_UPDATE) != 0) {
        const int err = errno;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_REPLACE, out,
                   name_of(chosen), std::strerror(err));
        return TBS_ST_ERROR;
    }
    *done = 1;
    return TBS_STATUS_OK;
}
