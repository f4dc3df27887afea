// Elements: version id strings, the main branch and branch lookup by path
// name or pattern, labelled versions and queries, the iterations, the
// mastership scan and the getters.
#include "qib/elem.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/event_legacy.h"
#include "common/info_frame.h"
#include "db/db_admin.h"
#include "db/db_meta.h"
#include "db/db_obj.h"
#include "elem_internal.h"
#include "ks/fileutl.h"
#include "ks/strutl.h"
#include "qib/branch.h"
#include "qib/lbtype.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/map_modes.h"
#include "qib/map_perm.h"
#include "qib/ob.h"
#include "qib/obj_hlink.h"
#include "qib/query.h"
#include "qib/type.h"
#include "qib/ver.h"
#include "qib/vermap.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"

using qib_info::read_frame;

namespace {

// Handed to each frame and error log in this file beside __LINE__, so a report names the file by
// this fixed path whatever directory the build ran in.
constexpr const char* source = "lib/qib/src/elem/elem.cpp";

// Meta-types and well-known objects.
constexpr qib_mtype_t mtype_brtype = 14;
constexpr qib_mtype_t mtype_lbtype = 20;
// These three are indexes for map_get_wk_obj, not object ids. The id has to be looked up through
// the qibinfo at hand, and the callers below treat an id of 0 as "no such object".
constexpr int wk_root_dir = 2;
constexpr int wk_text_file_eltype = 8;
constexpr int wk_crde_hltype = 66;

// Logs the internal error under the caller's line, which is why line is a parameter, and returns
// TBS_ST_ERROR so that a caller can log and fail in one expression, as in f.fail(internal(...),
// __LINE__).
tbs_status_t internal(int index, int line) {
    tbs_log_int_error(ELEM_SUBSYS, &_tbs_cmsg_tbs_msg_table, index, source, line, nullptr);
    return TBS_ST_ERROR;
}

// Only prints the message. It yields no status, so each caller must still fail its frame or return
// an error itself.
void error(int index, const char* arg) {
    imsg_print(IMSG_ERROR, &_elem_qib_msg_table, index, arg);
}

// "More than one version with label of type "%s"." with the type's name.
tbs_status_t more_than_one(qibinfo* qibh, tbs_dbid_t lbtype) {
    // The name serves the message only. If it can't be read, the message goes out with an empty
    // name, and the caller still gets the error about the labels rather than one about the name
    // lookup.
    char name[256] = "";
    if (map_obj_get_name(qibh, lbtype, sizeof name, name) != TBS_STATUS_OK) name[0] = '\0';
    error(ELEM_MSG_MORE_THAN_ONE_LABELLED, name);
    return TBS_ST_ERROR;
}

// The components of a path as BRANCH_COMPONENT_SIZE buffers would hold
// them; 1084 (after the internal error) for a longer one.
tbs_status_t components(const char* path, std::vector<std::string>* out) {
    // The list is emptied first, so the result holds this path's components alone. After a failure
    // it may hold those read before the bad one, so callers must look at the status before they
    // use it.
    out->clear();
    char comp[BRANCH_COMPONENT_SIZE];
    int pos = 0;
    for (;;) {
        const tbs_status_t st = branch_pname_next_brname(path, &pos, sizeof comp, comp);
        if (st != TBS_STATUS_OK) return st;
        // An empty component marks the end of the path. A path with no components is therefore a
        // success with an empty list, not an error.
        if (comp[0] == '\0') return TBS_STATUS_OK;
        out->emplace_back(comp);
    }
}

}  // namespace

// ---- The pure steps ---------------------------------------------------------------------------

namespace elem_internal {

// Splits at the query if the string ends in "}", else at the last path component. Both outputs
// must have IDSTR_PART_SIZE bytes, since that size is passed on unasked. An empty branch with a
// filled leaf is a valid result and means that no branch was given.
split_result split_idstr(const char* idstr, char* branch, char* leaf) {
    branch[0] = '\0';
    leaf[0] = '\0';
    int last = 0;
    const bool has_last = strutl_find_last_char(idstr, 0, -1, &last) != 0;
    if (has_last && idstr[last] == '}' && idstr[last + 1] == '\0') {
        if (query_strip_query(idstr, IDSTR_PART_SIZE, branch, IDSTR_PART_SIZE, leaf) !=
            TBS_STATUS_OK)
            return split_result::too_long;
    } else {
        // The path split would take "/main/" for "/" and "main": a string
        // that ends in "/" has no leaf.
        if (has_last && idstr[last] == '/' && idstr[last + 1] == '\0')
            return split_result::ends_in_slash;
        // errno is read straight after the call that set it; a call put in between could change it
        // and turn a name that is too long into an unexpected error.
        if (fileutl_strip_leaf(idstr, IDSTR_PART_SIZE, branch, IDSTR_PART_SIZE, leaf) != 0)
            return errno == ENAMETOOLONG ? split_result::too_long : split_result::unexpected;
    }
    // Covers both ways of splitting: whichever ran, an empty leaf names no version and is reported
    // like a trailing slash.
    if (leaf[0] == '\0') return split_result::ends_in_slash;
    return split_result::ok;
}

// Reads the leaf as a 32-bit number in the way a 32-bit strtoul would, so the answer is the same
// where unsigned long has 64 bits. False means "not a number", and the caller then takes the leaf
// for a label type name; *number is 0 in that case.
bool leaf_version_number(const char* leaf, std::uint32_t* number) {
    *number = 0;
    unsigned long v = 0;
    if (strutl_strtoul(leaf, 10, &v) != 0) return false;
    // strtoul skips leading white space before the sign, so the same must be done here to find out
    // whether there was a minus.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(leaf);
    while (std::isspace(*p)) ++p;
    constexpr unsigned long max32 = 0xffffffffUL;
    if (*p == '-') {
        // strtoul negates the magnitude it read; a 32-bit host refuses a
        // magnitude above 32 bits, and wraps the rest within 32 bits.
        const unsigned long magnitude = 0UL - v;
        // For "-1" on a 64-bit host v is 0xffffffffffffffff, the magnitude is 1 and the number
        // becomes 0xffffffff. For "-4294967297" the magnitude is above max32 and the leaf is
        // refused.
        if (magnitude > max32) return false;
        *number = static_cast<std::uint32_t>(0U - static_cast<std::uint32_t>(magnitude));
        return true;
    }
    // "4294967295" still fits and gives the same number as "-1"; "4294967296" is refused where
    // unsigned long is wider than 32 bits.
    if (v > max32) return false;
    *number = static_cast<std::uint32_t>(v);
    return true;
}

}  // namespace elem_internal

// ---- Version id strings -------------------------------------------------------------------

tbs_status_t elem_idstr_time_to_version(qibinfo* qibh, tbs_dbid_t elem, const char* idstr,
                                        const tbs_timeval_t* as_of, tbs_dbid_t* ver,
                                        int* time_flag) {
    using namespace elem_internal;
    // Works in three steps: split the string, find the branch if one was given, then resolve the
    // leaf as a query, a number or a label type name, in that order. The frame is held across all
    // of them, and the outputs get their final values only after it has ended well.
    read_frame f(qibh, ELEM_SUBSYS, "elem_idstr_time_to_version", source);
    // Refused arguments return before the outputs are touched. From the next lines on, a failure
    // leaves *ver and *time_flag at 0.
    if (idstr == nullptr || idstr[0] == '\0' || ver == nullptr) return f.bad_args(__LINE__);
    if (time_flag != nullptr) *time_flag = 0;
    *ver = 0;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(elem, qib_info::ELEMENT, __LINE__)) != TBS_STATUS_OK) return st;

    char branch_part[IDSTR_PART_SIZE];
    char leaf[IDSTR_PART_SIZE];
    switch (split_idstr(idstr, branch_part, leaf)) {
    case split_result::ok: break;
    // This one is the user's mistake, so it gets a message with the whole string; a part that is
    // too long is told by its status alone.
    case split_result::ends_in_slash:
        error(ELEM_MSG_INVALID_VERSION_ID, idstr);
        return f.fail(TBS_ST_ERROR, __LINE__);
    case split_result::too_long: return f.fail(TBS_ST_ENAMETOOLONG, __LINE__);
    case split_result::unexpected:
        return f.fail(internal(TBS_MSG_UNEXPECTED, __LINE__), __LINE__);
    }

    tbs_dbid_t branch = 0;
    // With no branch part, branch stays 0, and the leaf cases below read 0 as "anywhere in the
    // element". A branch that can't be found ends the lookup here with the status from
    // elem_get_branch.
    if (branch_part[0] != '\0' &&
        (st = elem_get_branch(qibh, elem, branch_part, &branch)) != TBS_STATUS_OK)
        return f.quiet_status(st, __LINE__);

    tbs_dbid_t got = 0;
    int flag = 0;
    std::uint32_t number = 0;
    // The brace is tested first because a query is never a number or a name. The evaluation asks
    // for at most one version and gets its list from the heap, so the list has to be released
    // here.
    if (leaf[0] == '{') {
        query_pinfo* pinfo = nullptr;
        tbs_dbid_t* result = nullptr;
        int n = 0;
        st = query_parse(leaf, &pinfo);
        if (st == TBS_STATUS_OK) {
            st = query_eval(pinfo, qibh, elem, branch, QUERY_QKIND_ONE_VERSION, 1, STG_AREA_HEAP,
                            &result, &n);
            // The parsed query is released as soon as the evaluation is over, whether it succeeded
            // or not; only a parse that succeeded gets this far.
            query_free(&pinfo);
        }
        // An evaluation that succeeds without a version becomes "not found", which also keeps
        // result[0] from being read out of an empty list.
        if (st == TBS_STATUS_OK && (n < 1 || result == nullptr)) st = TBS_ST_NOT_FOUND;
        if (st == TBS_STATUS_OK) got = result[0];
        // Stands outside the tests above so that the list is released after a failed evaluation
        // too. result starts as null, so a failed parse passes null here.
        stg_free(result);
    } else if (leaf_version_number(leaf, &number)) {
        // A number counts within one branch, so a bare "3" could mean a version on several
        // branches and is refused as ambiguous. A label or a query may stand without a branch.
        if (branch == 0) {
            error(ELEM_MSG_AMBIGUOUS_VERSION_ID, idstr);
            return f.fail(TBS_ST_ERROR, __LINE__);
        }
        // The cast brings the sign back: "-1" was stored as 0xffffffff and reaches branch_get_ver
        // as -1.
        st = branch_get_ver(qibh, branch, static_cast<std::int32_t>(number), &got);
    } else {
        tbs_dbid_t lbtype = 0;
        st = type_lookup(qibh, mtype_lbtype, leaf, 0, &lbtype);
        if (st == TBS_STATUS_OK) {
            // The time as_of matters only for a label looked up on a branch, and only that call
            // can set flag. Without a branch the label is looked up over the whole element and the
            // time is ignored.
            if (branch != 0)
                st = branch_get_time_label_ver(qibh, branch, lbtype, as_of, &got, &flag);
            else
                st = vermap_lookup_ver(qibh, lbtype, elem, &got);
        }
    }
    // "Not found" is an ordinary answer here: it goes on to the normal end of the frame and is
    // returned with *ver at 0. Other failures leave through f.fail.
    if (st != TBS_STATUS_OK && st != TBS_ST_NOT_FOUND) return f.fail(st, __LINE__);
    // A failure to end the frame takes precedence over the lookup's own result, found or not, and
    // leaves both outputs at 0.
    const tbs_status_t ended = f.end(__LINE__);
    if (ended != TBS_STATUS_OK) return ended;
    *ver = st == TBS_STATUS_OK ? got : 0;
    if (time_flag != nullptr) *time_flag = flag;
    return st;
}

tbs_status_t elem_idstr_to_version(qibinfo* qibh, tbs_dbid_t elem, const char* idstr,
                                   tbs_dbid_t* ver) {
    // No time and no time flag: the plain form of the lookup above, with the same rules for its
    // string and its "not found".
    return elem_idstr_time_to_version(qibh, elem, idstr, nullptr, ver, nullptr);
}

tbs_status_t elem_get_label_ver(qibinfo* qibh, tbs_dbid_t elem, tbs_dbid_t lbtype,
                                tbs_dbid_t* ver) {
    read_frame f(qibh, ELEM_SUBSYS, "elem_get_label_ver", source);
    if (ver == nullptr) {
        qib_info::called(ELEM_SUBSYS, "elem_get_label_ver");
        return f.bad_args(__LINE__);
    }
    *ver = 0;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(elem, qib_info::ELEMENT, __LINE__)) != TBS_STATUS_OK) return st;
    if ((st = f.check(lbtype, qib_info::LABEL_TYPE, __LINE__)) != TBS_STATUS_OK) return st;
    tbs_dbid_t got = 0;
    int more = 0;
    const int r = db_label_lookup(f.dbh(), lbtype, elem, 1, &got, &more);
    // The lookup asks for one version and is told through more if there are others. This must be
    // tested before the result is used: the call is DB_OK in that case too, and got would be just
    // one of several versions.
    if (r == DB_OK && more) return f.fail(more_than_one(qibh, lbtype), __LINE__);
    if ((st = f.quiet(r, __LINE__)) == TBS_STATUS_OK) *ver = got;
    return st;
}

tbs_status_t elem_eval_query(qibinfo* qibh, tbs_dbid_t elem, tbs_dbid_t start, const char* query,
                             int qkind, int max, stg_area area, tbs_dbid_t** result, int* count) {
    // Opens no read frame of its own here; the element is checked directly and the work is left to
    // query_eval. On success the list belongs to the caller, in the storage area the caller chose.
    qib_info::called(ELEM_SUBSYS, "elem_eval_query");
    // The outputs are cleared before the arguments are judged, so a caller that passes a null
    // query still finds an empty result.
    if (result != nullptr) *result = nullptr;
    if (count != nullptr) *count = 0;
    if (query == nullptr || result == nullptr || count == nullptr)
        return qib_query::bad_args(ELEM_SUBSYS, "elem_eval_query", source, __LINE__,
                                   TBS_ST_ERROR);
    tbs_status_t st = qib_info::check_obj(qibh, ELEM_SUBSYS, "elem_eval_query", source, __LINE__,
                                          elem, qib_info::ELEMENT);
    if (st != TBS_STATUS_OK) return st;
    query_pinfo* pinfo = nullptr;
    if ((st = query_parse(query, &pinfo)) != TBS_STATUS_OK) return st;
    st = query_eval(pinfo, qibh, elem, start, qkind, max, area, result, count);
    // Runs after a failed evaluation as well, so the parsed query doesn't outlive the call; st
    // already holds the status to return.
    query_free(&pinfo);
    return st;
}

// ---- Branches ---------------------------------------------------------------------------------

tbs_status_t elem_get_main_branch(qibinfo* qibh, tbs_dbid_t elem, tbs_dbid_t* branch) {
    read_frame f(qibh, ELEM_SUBSYS, "elem_get_main_branch", source);
    if (branch == nullptr) {
        qib_info::called(ELEM_SUBSYS, "elem_get_main_branch");
        return f.bad_args(__LINE__);
    }
    *branch = 0;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(elem, qib_info::ELEMENT, __LINE__)) != TBS_STATUS_OK) return st;
    // The id goes to a local first and is copied only when f.reported gives TBS_STATUS_OK, so a
    // failed read leaves *branch at 0.
    tbs_dbid_t got = 0;
    if ((st = f.reported(db_elem_get_main_branch(f.dbh(), elem, &got), __LINE__)) ==
        TBS_STATUS_OK)
        *branch = got;
    return st;
}

namespace {

// Whether the candidate's path name matches the pattern's prefix (which
// ends in "/") and suffix (which begins with "/").
tbs_status_t pattern_match(const std::vector<std::string>& prefix,
                           const std::vector<std::string>& suffix, const char* candidate,
                           bool* match) {
    *match = false;
    std::vector<std::string> comps;
    const tbs_status_t st = components(candidate, &comps);
    if (st != TBS_STATUS_OK) return st;
    // A candidate shorter than the prefix can't match. This test also keeps the loop below inside
    // comps and the subtraction after it from wrapping.
    if (comps.size() < prefix.size()) return TBS_STATUS_OK;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (comps[i] != prefix[i]) return TBS_STATUS_OK;
    // The suffix, from its end, against what the prefix left.
    const std::size_t rest = comps.size() - prefix.size();
    // Prefix and suffix may not share a component. With prefix /main/a/ and suffix /a/rel, the
    // candidate /main/a/rel has 3 components, so 1 is left for a suffix of 2 and there is no
    // match. When the two just fill the candidate, "..." stands for no component: /main/.../rel
    // matches /main/rel.
    if (suffix.size() > rest) return TBS_STATUS_OK;
    for (std::size_t i = 1; i <= suffix.size(); ++i)
        if (comps[comps.size() - i] != suffix[suffix.size() - i]) return TBS_STATUS_OK;
    *match = true;
    return TBS_STATUS_OK;
}

// The pattern search inside the open frame: the element's branches of the
// pattern's leaf type, matched one by one; the scan's token is closed on
// every way out.
tbs_status_t pattern_search(read_frame& f, tbs_dbid_t elem, const char* path, const char* passed,
                            std::size_t dots, tbs_dbid_t* found) {
    qibinfo* qibh = f.qibh();
    const std::size_t n = std::strlen(path);
    // The dots must be a whole component with something after it. In "/main/.../rel" dots is 6 and
    // n is 13, and positions 5 and 9 are both "/". "/main/a..." fails this test.
    const bool whole = dots > 0 && path[dots - 1] == '/' && dots + 3 < n && path[dots + 3] == '/';
    // One "..." is allowed, because the match knows just one prefix and one suffix. The second
    // search starts after the first dots and runs only if whole is true, so its start lies inside
    // the string.
    if (!whole || std::strstr(path + dots + 3, "...") != nullptr) {
        error(ELEM_MSG_MALFORMED_BRANCH, path);
        return f.fail(TBS_ST_ERROR, __LINE__);
    }
    // Counts each half with its terminator: for "/main/.../rel" that is 7 bytes for "/main/" and 5
    // for "/rel". The dots are known to lie within n by now, so the unsigned subtraction can't
    // wrap.
    if (dots + 1 > BRANCH_PNAME_SIZE || n - dots - 3 + 1 > BRANCH_PNAME_SIZE) {
        tbs_log_int_error(ELEM_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_TOO_SMALL, source,
                          __LINE__, nullptr);
        return f.fail(TBS_ST_ENAMETOOLONG, __LINE__);
    }
    const std::string prefix_text(path, dots);
    const std::string suffix_text(path + dots + 3);
    std::vector<std::string> prefix, suffix;
    tbs_status_t st = components(prefix_text.c_str(), &prefix);
    if (st == TBS_STATUS_OK) st = components(suffix_text.c_str(), &suffix);
    if (st != TBS_STATUS_OK) return f.fail(st, __LINE__);

    char dir[BRANCH_PNAME_SIZE], leaf[BRANCH_PNAME_SIZE];
    // The last component must be a literal branch type name, since it selects which branches the
    // scan visits. For "/main/.../rel" only branches of type rel are read and compared.
    if (fileutl_strip_leaf(passed, sizeof dir, dir, sizeof leaf, leaf) != 0) {
        tbs_log_int_error(ELEM_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_TOO_SMALL, source,
                          __LINE__, nullptr);
        return f.fail(TBS_ST_ENAMETOOLONG, __LINE__);
    }
    tbs_dbid_t brtype = 0;
    // A type name that doesn't resolve ends the search before a scan is opened, so there is no
    // token to close at this point.
    st = map_obj_resolve_name(qibh, mtype_brtype, leaf, &brtype);
    if (st != TBS_STATUS_OK) return f.quiet_status(st, __LINE__);

    std::uint32_t token = 0;
    auto close_token = [&] {
        // A token of 0 means that no scan is open: it is 0 before the first call and again after
        // the last batch.
        if (token != 0) db_cursor_close(f.dbh(), &token);
    };
    tbs_dbid_t first = 0;
    // The first call starts from token 0 as well, so the test has to come at the end of the loop.
    // A batch may be empty while the token still says there is more to read.
    do {
        tbs_dbid_t cands[BRANCH_PATTERN_BATCH];
        int got = 0;
        const int r = db_branch_next_named_branches(f.dbh(), brtype, elem, &token,
                                                    BRANCH_PATTERN_BATCH, cands, &got);
        if (r != DB_OK) {
            // The token is closed before the frame is failed, because closing needs the frame's
            // database handle. The other early exits in this loop keep the same order.
            close_token();
            return f.fail_db(r, __LINE__);
        }
        for (int i = 0; i < got; ++i) {
            // The candidates are the scan's own branches: their path names
            // are read in this transaction, without a frame of their own.
            char pname[BRANCH_PNAME_SIZE] = "";
            bool match = false;
            st = branch_get_pname_r(qibh, f.dbh(), cands[i], sizeof pname, pname);
            if (st == TBS_STATUS_OK) st = pattern_match(prefix, suffix, pname, &match);
            if (st != TBS_STATUS_OK) {
                close_token();
                return f.fail(st, __LINE__);
            }
            if (!match) continue;
            // A second match makes the pattern ambiguous. For this reason the scan goes on to its
            // end after a first match instead of stopping there; the user sees the pattern as it
            // was passed, without an added slash.
            if (first != 0) {
                close_token();
                error(ELEM_MSG_AMBIGUOUS_BRANCH, passed);
                return f.fail(TBS_ST_ERROR, __LINE__);
            }
            first = cands[i];
        }
    } while (token != 0);
    if (first == 0) return f.quiet_status(TBS_ST_NOT_FOUND, __LINE__);
    // The caller's output is written only once the frame has ended well; until then it keeps the 0
    // that elem_get_branch stored.
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *found = first;
    return TBS_STATUS_OK;
}

// The exact search inside the open frame: one branch type per component,
// the first naming the main branch's type.
tbs_status_t exact_search(read_frame& f, tbs_dbid_t elem, const char* path, tbs_dbid_t* found) {
    // Walks down from the main branch. For "/main/a/b" the first round checks that the main branch
    // has type main, the second finds the sub-branch of type a under it, and the third the one of
    // type b under that. The caller has already entered the frame and checked the element.
    qibinfo* qibh = f.qibh();
    char comp[BRANCH_PNAME_SIZE];
    int pos = 0;
    tbs_dbid_t current = 0;
    for (;;) {
        tbs_status_t st = branch_pname_next_brname(path, &pos, sizeof comp, comp);
        if (st != TBS_STATUS_OK) return f.fail(st, __LINE__);
        if (comp[0] == '\0') break;
        tbs_dbid_t brtype = 0;
        st = map_obj_resolve_name(qibh, mtype_brtype, comp, &brtype);
        if (st != TBS_STATUS_OK) return f.quiet_status(st, __LINE__);
        // current is 0 only until the first component has been matched, so it also tells the first
        // round from the later ones.
        if (current == 0) {
            tbs_dbid_t main = 0, type = 0;
            if ((st = elem_get_main_branch(qibh, elem, &main)) != TBS_STATUS_OK ||
                (st = map_obj_get_type(qibh, main, &type)) != TBS_STATUS_OK)
                return f.fail(st, __LINE__);
            // The name is a real branch type but not that of this element's main branch, so the
            // path leads nowhere in this element: "not found", not an error.
            if (type != brtype) return f.quiet_status(TBS_ST_NOT_FOUND, __LINE__);
            current = main;
            continue;
        }
        tbs_dbid_t sub = 0;
        const int r = db_branch_lookup_sub_branch(f.dbh(), current, brtype, &sub);
        // A missing sub-branch is an ordinary answer and is kept apart from a database failure,
        // which goes through f.fail_db.
        if (r == DB_NOT_FOUND) return f.quiet_status(TBS_ST_NOT_FOUND, __LINE__);
        if (r != DB_OK) return f.fail_db(r, __LINE__);
        current = sub;
    }
    // A path without a component names no branch.
    if (current == 0) return f.quiet_status(TBS_ST_NOT_FOUND, __LINE__);
    const tbs_status_t st = f.end(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    *found = current;
    return TBS_STATUS_OK;
}

}  // namespace

tbs_status_t elem_get_branch(qibinfo* qibh, tbs_dbid_t elem, const char* path,
                             tbs_dbid_t* branch) {
    read_frame f(qibh, ELEM_SUBSYS, "elem_get_branch", source);
    if (path == nullptr || branch == nullptr) {
        qib_info::called(ELEM_SUBSYS, "elem_get_branch");
        // path may be the only bad argument, so the output is cleared here when there is one; the
        // normal clearing comes after this test.
        if (branch != nullptr) *branch = 0;
        return f.bad_args(__LINE__);
    }
    *branch = 0;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(elem, qib_info::ELEMENT, __LINE__)) != TBS_STATUS_OK) return st;
    std::string rooted;
    const char* p = path;
    if (path[0] != '/') {
        // A path of length L needs L + 2 bytes once the leading slash and the terminator are
        // counted. One that can't fit is reported as malformed before the copy is made.
        if (std::strlen(path) + 2 > static_cast<std::size_t>(BRANCH_PNAME_SIZE)) {
            error(ELEM_MSG_MALFORMED_BRANCH, path);
            return f.fail(TBS_ST_ERROR, __LINE__);
        }
        // p points into rooted from here on, so rooted must stay alive and unchanged until the
        // search returns.
        rooted = std::string("/") + path;
        p = rooted.c_str();
    }
    const char* dots = std::strstr(p, "...");
    // Any "..." in the path selects the pattern search, even inside a name such as "a...b", which
    // is then refused there as malformed. Both searches end or fail the frame themselves, so
    // nothing may follow them here.
    if (dots != nullptr)
        return pattern_search(f, elem, p, path, static_cast<std::size_t>(dots - p), branch);
    return exact_search(f, elem, p, branch);
}

// ---- Iterations -----------------------------------------------------------------------------

tbs_status_t elem_next_ckouts(qibinfo* qibh, tbs_dbid_t elem, qib_cursor_h_t* cursor, int max,
                              qib_ckout_info_t* ckouts, int* count) {
    // The caller's max is cut to the batch limit, so one call can return fewer entries than asked
    // for while the token still has more.
    const int batch = max < ELEM_CKOUT_BATCH_MAX ? max : ELEM_CKOUT_BATCH_MAX;
    return qib_info::cursor_batch(
        qibh, ELEM_SUBSYS, "elem_next_ckouts", source, elem, &qib_info::ELEMENT, cursor, max,
        ckouts, count, [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t* own) {
            // Sized to at least one entry, so a max of zero or less neither becomes a huge size in
            // the cast nor leaves the array empty.
            std::vector<tbs_dbid_t> ids(static_cast<std::size_t>(batch > 0 ? batch : 1));
            int got = 0;
            const int r = db_next_ckouts(dbh, elem, 0, token, batch, ids.data(), &got);
            if (r != DB_OK) return r;
            // The scan yields ids, and each is then expanded into the caller's array. If one
            // fails, its status goes out through own with -1 as the return value, and *n is not
            // set, so a half-filled batch is never counted.
            for (int i = 0; i < got; ++i)
                if ((*own = ver_ckout_get_info(qibh, ids[static_cast<std::size_t>(i)],
                                               &ckouts[i])) != TBS_STATUS_OK)
                    return -1;
            *n = got;
            return DB_OK;
        });
}

tbs_status_t elem_next_label_vers(qibinfo* qibh, tbs_dbid_t elem, qib_cursor_h_t* cursor, int max,
                                  tbs_dbid_t* vers, tbs_dbid_t* lbtypes, int* count) {
    // cursor_batch takes a single output pointer, but there are two arrays here. Folding them into
    // one makes a null vers or a null lbtypes look the same to it.
    const void* out = vers != nullptr && lbtypes != nullptr ? vers : nullptr;
    return qib_info::cursor_batch(
        qibh, ELEM_SUBSYS, "elem_next_label_vers", source, elem, &qib_info::ELEMENT, cursor, max,
        out, count, [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
            return db_elem_next_labelled_vers(dbh, elem, token, max, vers, lbtypes, n);
        });
}

tbs_status_t elem_next_long_events(qibinfo* qibh, tbs_dbid_t elem, qib_cursor_h_t* cursor,
                                   int max, qib_event_long_info_t* events, int* count) {
    return qib_info::cursor_batch(
        qibh, ELEM_SUBSYS, "elem_next_long_events", source, elem, &qib_info::ELEMENT, cursor, max,
        events, count, [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t* own) {
            std::int32_t fl = 0;
            // The level decides which record layout the database is asked for, so it is read
            // before any event. A failure travels through own, with -1 as the return value.
            if ((*own = map_get_feature_level(qibh, &fl)) != TBS_STATUS_OK) return -1;
            if (fl >= 7) return db_elem_next_events(dbh, elem, token, max, events, n);
            // Legacy records are read into an array of our own, bounded
            // whatever the caller asks; the rest comes with the next call.
            const int batch =
                max < ELEM_LEGACY_EVENT_BATCH_MAX ? max : ELEM_LEGACY_EVENT_BATCH_MAX;
            std::vector<qib_event_legacy_long_info_t> legacy(
                static_cast<std::size_t>(batch > 0 ? batch : 1));
            // batch is never above max, so the converted events fit the caller's array one for
            // one.
            const int r = db_elem_next_events_legacy(dbh, elem, token, batch, legacy.data(), n);
            // The converted entries are written only after a good read, since *n need not be
            // meaningful otherwise.
            if (r == DB_OK)
                for (int i = 0; i < *n; ++i)
                    qib_query::event_from_legacy(legacy[static_cast<std::size_t>(i)], &events[i]);
            return r;
        });
}

tbs_status_t elem_get_vers_with_tasks(qibinfo* qibh, tbs_dbid_t elem, qib_cursor_h_t* cursor,
                                      int max, tbs_dbid_t* vers, int* count) {
    // Tested ahead of cursor_batch so that these arguments give TBS_ST_EINVAL; count is set to 0
    // first if there is one.
    if (qibh == nullptr || elem == 0 || vers == nullptr) {
        qib_info::called(ELEM_SUBSYS, "elem_get_vers_with_tasks");
        if (count != nullptr) *count = 0;
        return qib_query::bad_args(ELEM_SUBSYS, "elem_get_vers_with_tasks", source, __LINE__,
                                   TBS_ST_EINVAL);
    }
    return qib_info::cursor_batch(
        qibh, ELEM_SUBSYS, "elem_get_vers_with_tasks", source, elem, &qib_info::ELEMENT, cursor,
        max, vers, count, [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t* own) {
            std::int32_t fl = 0;
            if ((*own = map_get_feature_level(qibh, &fl)) != TBS_STATUS_OK) return -1;
            // Ending the iteration with DB_OK makes an older database look like one in which no
            // version has a task, so callers need no test of the level themselves.
            if (fl < 7) {
                // No tasks before feature level 7: the iteration ends now.
                *n = 0;
                *token = 0;
                return DB_OK;
            }
            return db_task_find_vers_by_elem(dbh, elem, token, max, vers, n);
        });
}

tbs_status_t elem_check_modmaster(qibinfo* qibh, tbs_dbid_t elem, int* flag) {
    // Each fetch overwrites both arrays, and the index i of the second function refers to the
    // batch fetched last. They are sized by the same constant the scan is instantiated with, so
    // the two must change together. vers is filled only because elem_next_label_vers insists on
    // it.
    tbs_dbid_t vers[ELEM_MODMASTER_BATCH], lbtypes[ELEM_MODMASTER_BATCH];
    return qib_info::modmaster_scan<ELEM_MODMASTER_BATCH>(
        qibh, ELEM_SUBSYS, "elem_check_modmaster", source, elem, qib_info::ELEMENT, flag,
        [&](qib_cursor_h_t* cursor, int max, int* n) {
            return elem_next_label_vers(qibh, elem, cursor, max, vers, lbtypes, n);
        },
        [&](int i, int* refused) { return lbtype_check_modmaster(qibh, lbtypes[i], refused); });
}

// ---- Getters ----------------------------------------------------------------------------------

tbs_status_t elem_get_pool(qibinfo* qibh, tbs_dbid_t elem, int kind, tbs_dbid_t* pool) {
    read_frame f(qibh, ELEM_SUBSYS, "elem_get_pool", source);
    if (pool == nullptr) {
        qib_info::called(ELEM_SUBSYS, "elem_get_pool");
        return f.bad_args(__LINE__);
    }
    *pool = 0;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(elem, qib_info::ELEMENT, __LINE__)) != TBS_STATUS_OK) return st;
    // Starts as all zeros, so a slot the database doesn't fill reads as no pool.
    tbs_dbid_t pools[ELEM_POOL_SLOTS] = {};
    int slots = 0;
    const int r = db_elem_get_info(f.dbh(), elem, ELEM_POOL_SLOTS, pools, &slots);
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    // slots comes from the database and bounds the index below, so a count outside the array is an
    // internal error and not used.
    if (slots > ELEM_POOL_SLOTS || slots < 0)
        return f.fail(internal(TBS_MSG_UNEXPECTED, __LINE__), __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    // A kind outside the element's slots is not an error: with 2 slots, kind 2 returns
    // TBS_STATUS_OK and a pool of 0. Callers must test the pool as well as the status.
    if (kind >= 0 && kind < slots) *pool = pools[kind];
    return TBS_STATUS_OK;
}

tbs_status_t elem_get_ver_mtype(qibinfo* qibh, tbs_dbid_t elem, qib_mtype_t* mtype) {
    qib_info::called(ELEM_SUBSYS, "elem_get_ver_mtype");
    // The out meta-type is 0 on every failure, a refused argument included.
    if (mtype != nullptr) *mtype = 0;
    if (mtype == nullptr || elem == 0)
        return qib_query::bad_args(ELEM_SUBSYS, "elem_get_ver_mtype", source, __LINE__,
                                   TBS_ST_ERROR);
    qib_mtype_t m = 0;
    const tbs_status_t st = map_obj_get_mtype(qibh, elem, &m);
    if (st != TBS_STATUS_OK) return st;
    // Maps the element's meta-type to that of its versions: 2 gives 3 and 5 gives 8. 4 is known
    // but answered as not implemented, and any other value is an internal error; in both cases
    // *mtype stays 0.
    if (m == 2) {
        *mtype = 3;
    } else if (m == 5) {
        *mtype = 8;
    } else if (m == 4) {
        imsg_print_shared(IMSG_ERROR, "qib", &_tbs_cmsg_tbs_msg_table, TBS_MSG_NOT_IMPLEMENTED);
        return TBS_ST_ERROR;
    } else {
        return internal(TBS_MSG_UNEXPECTED, __LINE__);
    }
    return TBS_STATUS_OK;
}

tbs_status_t elem_is_text_file(qibinfo* qibh, tbs_dbid_t elem, int* flag) {
    read_frame f(qibh, ELEM_SUBSYS, "elem_is_text_file", source);
    if (flag == nullptr) {
        qib_info::called(ELEM_SUBSYS, "elem_is_text_file");
        return f.bad_args(__LINE__);
    }
    *flag = 0;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(elem, qib_info::ELEMENT, __LINE__)) != TBS_STATUS_OK) return st;
    tbs_dbid_t text = 0, type = 0;
    int is = 0;
    // The chain stops at the first failure, and st then holds the status of the call that failed.
    if ((st = map_get_wk_obj(qibh, wk_text_file_eltype, &text)) != TBS_STATUS_OK ||
        (st = map_obj_get_type(qibh, elem, &type)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    // The test against 0 is needed because two missing ids would compare equal and make the
    // element look like a text file. Equality is settled first, so the supertype lookup runs only
    // for a different type, and only when both ids exist.
    if (type != 0 && type == text)
        is = 1;
    else if (type != 0 && text != 0 &&
             (st = type_has_supertype(qibh, type, text, &is)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *flag = is ? 1 : 0;
    return TBS_STATUS_OK;
}

tbs_status_t elem_get_crde(qibinfo* qibh, tbs_dbid_t elem, tbs_dbid_t* crde) {
    read_frame f(qibh, ELEM_SUBSYS, "elem_get_crde", source);
    if (crde == nullptr) {
        qib_info::called(ELEM_SUBSYS, "elem_get_crde");
        return f.bad_args(__LINE__);
    }
    *crde = 0;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(elem, qib_info::ELEMENT, __LINE__)) != TBS_STATUS_OK) return st;
    tbs_dbid_t first = 0, second = 0;
    const int r = db_elem_get_crde(f.dbh(), elem, &first, &second);
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    // The two ids count only if they agree and aren't 0. With 40 and 40 the answer is 40; with 40
    // and 41, or 0 and 0, it is 0 and the root directory is tried next.
    tbs_dbid_t answer = first != 0 && first == second ? first : 0;
    if (answer == 0) {
        tbs_dbid_t root = 0, hltype = 0;
        int has = 0;
        if ((st = map_get_wk_obj(qibh, wk_root_dir, &root)) != TBS_STATUS_OK ||
            (st = map_get_wk_obj(qibh, wk_crde_hltype, &hltype)) != TBS_STATUS_OK)
            return f.fail(st, __LINE__);
        // If the database lacks either well-known object, has stays 0 and the answer is "none"
        // with a good status.
        if (root != 0 && hltype != 0 &&
            (st = obj_has_hlink(qibh, root, hltype, 0, &has)) != TBS_STATUS_OK)
            return f.fail(st, __LINE__);
        if (has) answer = root;
    }
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *crde = answer;
    return TBS_STATUS_OK;
}

tbs_status_t elem_get_label_vers(qibinfo* qibh, int count, const tbs_dbid_t* elems,
                                 tbs_dbid_t lbtype, tbs_dbid_t* vers) {
    read_frame f(qibh, ELEM_SUBSYS, "elem_get_label_vers", source);
    qib_info::called(ELEM_SUBSYS, "elem_get_label_vers");
    if (count > 0 && (elems == nullptr || vers == nullptr)) return f.bad_args(__LINE__);
    // An empty request succeeds before anything else is checked, so lbtype isn't looked at in that
    // case and vers may be null.
    if (count <= 0) return TBS_STATUS_OK;
    // Every entry is none until the whole array is done, and again after a
    // failure in any batch.
    auto clear = [&] {
        for (int i = 0; i < count; ++i) vers[i] = 0;
    };
    clear();
    // The work sits in a function of its own so that each early return passes the one clearing of
    // vers at the end. A return added inside it needs no cleanup of the array.
    const tbs_status_t result = [&]() -> tbs_status_t {
        tbs_status_t st = TBS_STATUS_OK;
        bool refused = false;
        for (int done = 0; done < count && !refused;) {
            const int n = count - done < ELEM_LABEL_BATCH ? count - done : ELEM_LABEL_BATCH;
            // Each batch has its own start and end, so the label type and the batch's elements are
            // checked anew each time round.
            if ((st = f.start()) != TBS_STATUS_OK) return f.fail(st, __LINE__);
            if ((st = f.check(lbtype, qib_info::LABEL_TYPE, __LINE__)) != TBS_STATUS_OK) return st;
            for (int i = 0; i < n; ++i)
                if ((st = f.check(elems[done + i], qib_info::ELEMENT, __LINE__)) != TBS_STATUS_OK)
                    return st;
            int any_more = 0, handled = 0;
            int more[ELEM_LABEL_BATCH] = {};
            // Writes straight into the caller's array at the batch's offset. Entries are thus
            // filled before the outcome is known, which is why failures and the fallback have to
            // clear them.
            const int r = db_label_lookups(f.dbh(), lbtype, elems + done, n, 1, vers + done,
                                           &any_more, more, &handled);
            if (r == DB_REFUSED) {
                // The database takes no batches: element by element below.
                f.abort();
                refused = true;
                break;
            }
            if (r != DB_OK) return f.fail_db(r, __LINE__);
            if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
            // The frame has already ended here, so the error is returned directly and not through
            // f.fail. The fallback below meets the same case with its frame still open and does
            // use f.fail.
            if (any_more) return more_than_one(qibh, lbtype);
            // The database may handle fewer than n elements, and the next round takes up the rest.
            // A count of 0 would repeat the same batch forever, and one above n would skip
            // elements.
            if (handled <= 0 || handled > n) return internal(TBS_MSG_UNEXPECTED, __LINE__);
            done += handled;
        }
        if (!refused) return TBS_STATUS_OK;
        // Wipes what the batches wrote. The loop below stores only versions it finds, so an old
        // entry would otherwise survive for an element without the label.
        clear();
        // The same batch size now just limits how many single lookups share one start and end.
        // lbtype isn't checked again, as the refused batch had already passed that check.
        for (int done = 0; done < count;) {
            const int n = count - done < ELEM_LABEL_BATCH ? count - done : ELEM_LABEL_BATCH;
            if ((st = f.start()) != TBS_STATUS_OK) return f.fail(st, __LINE__);
            for (int i = done; i < done + n; ++i) {
                if ((st = f.check(elems[i], qib_info::ELEMENT, __LINE__)) != TBS_STATUS_OK)
                    return st;
                tbs_dbid_t got = 0;
                int two = 0;
                const int r = db_label_lookup(f.dbh(), lbtype, elems[i], 1, &got, &two);
                // An element without the label isn't a failure; its entry stays 0 from the
                // clearing above.
                if (r == DB_NOT_FOUND) continue;
                if (r != DB_OK) return f.fail_db(r, __LINE__);
                if (two) return f.fail(more_than_one(qibh, lbtype), __LINE__);
                vers[i] = got;
            }
            if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
            done += n;
        }
        return TBS_STATUS_OK;
    }();
    // One failure voids the whole array, including batches that had succeeded, so the caller never
    // sees a partial result.
    if (result != TBS_STATUS_OK) clear();
    return result;
}
