// What a source container holds, as its manager's "get_cont_info" tells it
// (one record a line in an answer file), or, for a whole-copy container,
// as its name tells it.  Every record of one answer lives in one storage
// area.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/query_frame.h"
#include "ks/fileutl.h"
#include "qib/pool.h"
#include "qib/tsop.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"
#include "tsop/tsop_internal.h"

using namespace tsop_internal;

namespace {

// Builds one record about a source container, with its storage area, arrays and pathname set up
// before its contents are read. For the whole-copy manager, or when another manager exits with
// 101, the single version comes from the container's name. On exit 0 the manager has written a
// temporary file, which is read line by line and turned into element, branch and version records
// in the same area. Guards remove the file on return and delete the area unless the record is
// handed out. The caller then owns the record and ends it with tsop_info_free().
constexpr const char* op = "tsop_get_cont_info";
constexpr const char* mgr_op = "get_cont_info";
constexpr int exit_answered = 0;
constexpr int exit_failed = 1;
constexpr int exit_by_name = 101;

// The caller passes its own __LINE__, so the logged error points at the check that failed and not
// at this helper.
tbs_status_t unexpected(int line) {
    tbs_log_int_error(TSOP_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNEXPECTED, __FILE__, line,
                      nullptr);
    return TBS_ST_ERROR;
}

// The answer file: removed on every path.
struct answer_file {
    // An empty path means that there is no file to remove. build() empties it again when the
    // temporary file could not be made, so the destructor does not unlink a name that was never
    // created.
    char path[TSOP_PNAME_SIZE] = "";
    std::FILE* fp = nullptr;
    ~answer_file() {
        if (fp != nullptr) std::fclose(fp);
        if (path[0] != '\0') ::unlink(path);
    }
};

// The record's area: deleted unless the record is handed out.
struct area_guard {
    // Once tsop_get_cont_info() sets this back to STG_AREA_NULL the caller owns the area, and the
    // destructor leaves it alone.
    stg_area area = STG_AREA_NULL;
    ~area_guard() {
        if (area != STG_AREA_NULL) stg_delete_area(&area);
    }
};

// Turns answer lines into records of info_. The area and both arrays must already be set in info_,
// as tsop_get_cont_info() does before build() runs.
class reader {
public:
    explicit reader(tsop_cont_info_t* info) : info_(info) {}

    // One line, its newline dropped; false when it is malformed (after its
    // message).
    bool line(char* text, int number) {
        // strtok_r() writes into text, cutting it into fields, so the caller must pass a buffer
        // that it no longer needs whole.
        char* save = nullptr;
        const char* kind = strtok_r(text, " \t", &save);
        if (kind == nullptr) return malformed("<empty>", number);
        // field() goes on from this local through save_, so the record parsers work only while
        // line() is running.
        save_ = &save;
        // malformed() returns false, so the || prints the message on failure and still yields
        // false. For example "e", an oid, "NIL" and "1F" give an element whose oid2 is zero and
        // whose num is 31.
        if (std::strcmp(kind, "e") == 0) return elem() || malformed(kind, number);
        if (std::strcmp(kind, "b") == 0) return branch() || malformed(kind, number);
        if (std::strcmp(kind, "v") == 0) return version() || malformed(kind, number);
        return malformed("<unrecognized>", number);
    }

    // For a version known only by its oid. alloc() zeroes the record, so the numbers, the second
    // oid and the flags stay 0.
    bool add_version(const tbs_oid_t& oid) {
        auto* v = alloc<tsop_ver_info_t>();
        if (v == nullptr) return false;
        v->oid = oid;
        return store(reinterpret_cast<void**>(&info_->versions), &info_->nversions, v);
    }

private:
    // The memory belongs to the area and is not freed singly. A record left half filled by a bad
    // line goes away when the area is deleted.
    template <class T>
    T* alloc() {
        void* p = stg_alloc(info_->area, sizeof(T));
        if (p != nullptr) std::memset(p, 0, sizeof(T));
        return static_cast<T*>(p);
    }
    // The arrays hold pointers, so the address of rec is passed and the pointer itself is the
    // stored item. The count grows only after the store succeeds, so it does not cover an entry
    // that is missing.
    static bool store(void** array, int* count, void* rec) {
        if (stg_array_store(array, static_cast<std::uint32_t>(*count), &rec) != 0) return false;
        ++*count;
        return true;
    }
    const char* field() { return strtok_r(nullptr, " \t", save_); }
    bool oid(tbs_oid_t* out) {
        const char* f = field();
        return f != nullptr && tbs_str_to_oid(f, out) == TBS_STATUS_OK;
    }
    // A field that is absent fails, while the word "NIL" succeeds with a zero oid; the two cases
    // must stay apart.
    bool oid_or_nil(tbs_oid_t* out) {
        const char* f = field();
        if (f == nullptr) return false;
        if (std::strcmp(f, "NIL") == 0) {
            *out = tbs_oid_t{};
            return true;
        }
        return tbs_str_to_oid(f, out) == TBS_STATUS_OK;
    }
    // A hexadecimal number, or "NIL" (0, *nil set).
    bool num_or_nil(std::uint32_t* out, bool* nil) {
        const char* f = field();
        if (f == nullptr) return false;
        *nil = std::strcmp(f, "NIL") == 0;
        if (*nil) {
            *out = 0;
            return true;
        }
        // errno is cleared first because strtoul() reports overflow only through it. The whole
        // field must be used up: "1F" gives 31, "1G" stops at the G and is refused. A leading
        // minus is refused by hand, since strtoul() would accept it and negate the value.
        char* end = nullptr;
        errno = 0;
        const unsigned long v = std::strtoul(f, &end, 16);
        if (end == f || *end != '\0' || errno != 0 || v > UINT32_MAX || f[0] == '-') return false;
        *out = static_cast<std::uint32_t>(v);
        return true;
    }
    bool elem() {
        auto* e = alloc<tsop_elem_info_t>();
        bool nil = false;
        if (e == nullptr || !oid(&e->oid) || !oid_or_nil(&e->oid2) || !num_or_nil(&e->num, &nil))
            return false;
        // The flag tells a NIL number from a real 0, as num is 0 in both cases.
        if (nil) e->flags = TSOP_INFO_NIL;
        // A later element line replaces an earlier one.
        info_->elem = e;
        return true;
    }
    bool branch() {
        auto* b = alloc<tsop_branch_info_t>();
        bool nil4 = false, nil5 = false;
        if (b == nullptr || !oid(&b->oid) || !oid_or_nil(&b->oid2) || !oid_or_nil(&b->oid3) ||
            !num_or_nil(&b->num4, &nil4) || !num_or_nil(&b->num5, &nil5))
            return false;
        // Only a NIL in the fifth field sets the flag; a NIL in num4 is kept as plain 0.
        if (nil5) b->flags = TSOP_INFO_NIL;
        return store(reinterpret_cast<void**>(&info_->branches), &info_->nbranches, b);
    }
    bool version() {
        auto* v = alloc<tsop_ver_info_t>();
        bool nil2 = false, nil4 = false;
        if (v == nullptr || !oid(&v->oid) || !num_or_nil(&v->num2, &nil2) ||
            !oid_or_nil(&v->oid3) || !num_or_nil(&v->num4, &nil4))
            return false;
        // Here the flag speaks for num4; a NIL in num2 is kept as plain 0.
        if (nil4) v->flags = TSOP_INFO_NIL;
        return store(reinterpret_cast<void**>(&info_->versions), &info_->nversions, v);
    }
    static bool malformed(const char* kind, int number) {
        imsg_print(IMSG_ERROR, &_tsop_qib_msg_table, MSG_MALFORMED_INFO, kind, number);
        return false;
    }

    tsop_cont_info_t* info_;
    char** save_ = nullptr;
};

// The answer file for reading: itself, never a link put in its place in
// the shared temporary folder, and a regular file, so that reading ends.
std::FILE* open_answer(const char* path) {
    // Not blocking in the open, which a pipe would.
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    // The checks use the open descriptor, not the path, so they hold for the very file that will
    // be read. Once it is known to be regular, O_NONBLOCK is taken off again for ordinary reads.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        ::close(fd);
        // Set after the close, which could change errno, because read_answer() prints errno as the
        // reason.
        errno = EINVAL;
        return nullptr;
    }
    std::FILE* fp = ::fdopen(fd, "r");
    // On success the stream owns the descriptor. On failure it is still ours to close, and the
    // reason is saved around that close.
    if (fp == nullptr) {
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    return fp;
}

// The next line, its newline kept, into line; at most one byte more than a
// line may have is read, so a damaged answer costs no more memory than
// that.  false at the end of the file (or on a read error).
bool next_line(std::FILE* fp, std::string* line) {
    line->clear();
    int c = 0;
    while ((c = std::getc(fp)) != EOF) {
        line->push_back(static_cast<char>(c));
        // The newline counts towards the limit. Stopping at TSOP_INFO_LINE_MAX + 1 bytes lets the
        // caller tell a line that is too long from one that just fits.
        if (c == '\n' || line->size() > TSOP_INFO_LINE_MAX) return true;
    }
    // A last line without a newline still counts as a line.
    return !line->empty();
}

// Reads the manager's answer into the record.
tbs_status_t read_answer(answer_file& answer, tsop_cont_info_t* info) {
    // The stream is kept in answer, so its destructor closes it before unlinking the file on
    // whichever return is taken.
    answer.fp = open_answer(answer.path);
    if (answer.fp == nullptr) {
        const int err = errno;
        imsg_print_shared(IMSG_ERROR, TSOP_SUBSYS, &_tbs_cmsg_tbs_msg_table,
                          TBS_MSG_UNABLE_TO_OPEN_FILE, answer.path, std::strerror(err));
        return unexpected(__LINE__);
    }
    reader r(info);
    std::string line;
    // Room for the longest text next_line() can build, so the string need not grow while reading.
    line.reserve(TSOP_INFO_LINE_MAX + 1);
    int number = 0;
    errno = 0;
    while (next_line(answer.fp, &line)) {
        ++number;
        std::size_t len = line.size();
        // A line longer than the answer's lines may be is malformed as a
        // whole, never read as two records.
        if (len > TSOP_INFO_LINE_MAX) {
            imsg_print(IMSG_ERROR, &_tsop_qib_msg_table, MSG_MALFORMED_INFO, "<too long>", number);
            return unexpected(__LINE__);
        }
        // len is at least 1 here, because next_line() returns true only with a non-empty line. The
        // last line may have no newline to drop.
        if (line[len - 1] == '\n') line.resize(--len);
        char* text = line.data();
        // A zero byte inside the line would end the text early for strtok_r() and hide what
        // follows, so such a line is refused whole.
        if (std::strlen(text) != len) {
            imsg_print(IMSG_ERROR, &_tsop_qib_msg_table, MSG_MALFORMED_INFO, "<unrecognized>",
                       number);
            return unexpected(__LINE__);
        }
        // Traced before parsing, because line() cuts the text into pieces.
        if (qib_query::tracing(TSOP_SUBSYS, 2))
            imsg_print(IMSG_TRACE, "manager info record: %s\n", -1, text);
        if (!r.line(text, number)) return unexpected(__LINE__);
        // Parsing and tracing may leave errno set. It is cleared so that a value seen after the
        // loop comes from reading.
        errno = 0;
    }
    // next_line() returns false both at the end of the file and on a read error; only ferror()
    // tells them apart.
    if (std::ferror(answer.fp) != 0) {
        const int err = errno;
        imsg_print_shared(IMSG_ERROR, TSOP_SUBSYS, &_tbs_cmsg_tbs_msg_table,
                          TBS_MSG_UNABLE_TO_READ_FILE, answer.path, std::strerror(err));
        return unexpected(__LINE__);
    }
    // An answer with no version record is refused even if all its lines were well formed, so a
    // record that is handed out has at least one version.
    if (info->nversions < 1) {
        imsg_print(IMSG_ERROR, &_tsop_qib_msg_table, MSG_NO_VERSION_INFO, op);
        return unexpected(__LINE__);
    }
    return TBS_STATUS_OK;
}

// One version, named by the container.
tbs_status_t from_name(qibinfo* qibh, const char* leaf, tsop_cont_info_t* info) {
    char mgr[TSOP_MGR_NAME_SIZE] = "";
    tbs_oid_t oid{};
    const tbs_status_t st =
        pool_crack_source_cont_pname(qibh, leaf, sizeof mgr, mgr, &oid, 0, nullptr);
    if (st != TBS_STATUS_OK) return st;
    reader r(info);
    return r.add_version(oid) ? TBS_STATUS_OK : TBS_ST_ENOMEM;
}

tbs_status_t build(qibinfo* qibh, const char* mgr, tbs_dbid_t pool, const char* leaf,
                   tsop_cont_info_t* info) {
    char path[TSOP_PNAME_SIZE] = "";
    tbs_status_t st = tsop_get_full_cont_pname(qibh, pool, leaf, sizeof path, path);
    if (st != TBS_STATUS_OK) return st;
    // The pathname is copied into the area, so it lives as long as the record and is freed with
    // it.
    if ((info->pname = stg_area_strdup(info->area, path)) == nullptr) return TBS_ST_ENOMEM;
    if (std::strcmp(mgr, WHOLE_COPY) == 0) return from_name(qibh, leaf, info);
    answer_file answer;
    std::FILE* fp = fileutl_tmpfile_ext_binary(nullptr, "tsop_get_cont_info.", nullptr, answer.path,
                                               sizeof answer.path);
    if (fp == nullptr) {
        const int err = errno;
        // Emptied so that the destructor of answer has nothing to unlink.
        answer.path[0] = '\0';
        imsg_print(IMSG_ERROR, &_tsop_qib_msg_table, MSG_TMP_FILE, op, std::strerror(err));
        return TBS_ST_ERROR;
    }
    // Only the file's name is needed here: the manager gets it as its second argument, after the
    // container's path, and read_answer() opens the file anew.
    std::fclose(fp);
    if (qib_query::tracing(TSOP_SUBSYS, 1))
        imsg_print(IMSG_TRACE, "%s %s %s %s\n", -1, op, mgr, path, answer.path);
    argv_t argv;
    argv.add(path);
    argv.add(answer.path);
    int exit_status = 0;
    // The returned status tells whether the manager could be run at all; what the manager itself
    // decided is in exit_status.
    if ((st = run(mgr, mgr_op, argv, &exit_status)) != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_tsop_qib_msg_table, MSG_CANT_GET_INFO);
        return st;
    }
    switch (exit_status) {
    case exit_answered: return read_answer(answer, info);
    case exit_by_name: return from_name(qibh, leaf, info);
    case exit_failed: return mgr_failed(mgr, mgr_op);
    default: return unexpected_exit(exit_status, mgr);
    }
}

}  // namespace

// On any failure *info is null, provided info itself is not. It is cleared before the checks, so
// early returns leave no stale pointer.
tbs_status_t tsop_get_cont_info(qibinfo* qibh, const char* mgr, tbs_dbid_t pool, const char* leaf,
                                tsop_cont_info_t** info) {
    called(op);
    if (info != nullptr) *info = nullptr;
    if (in_trans(qibh, op, __FILE__, __LINE__)) return TBS_ST_ERROR;
    if (mgr == nullptr || leaf == nullptr || info == nullptr)
        return bad_args(op, __FILE__, __LINE__, TBS_ST_EINVAL);
    area_guard guard;
    if ((guard.area = stg_create_area(TSOP_INFO_AREA_FIRST)) == STG_AREA_NULL) return TBS_ST_ENOMEM;
    auto* rec = static_cast<tsop_cont_info_t*>(stg_alloc(guard.area, sizeof(tsop_cont_info_t)));
    if (rec == nullptr) return TBS_ST_ENOMEM;
    // The zeroed counts and element pointer are the starting state that the reader relies on.
    std::memset(rec, 0, sizeof *rec);
    rec->area = guard.area;
    rec->versions = static_cast<tsop_ver_info_t**>(
        stg_array_create(guard.area, sizeof(void*), TSOP_INFO_VERSIONS_FIRST));
    rec->branches = static_cast<tsop_branch_info_t**>(
        stg_array_create(guard.area, sizeof(void*), TSOP_INFO_BRANCHES_FIRST));
    if (rec->versions == nullptr || rec->branches == nullptr) return TBS_ST_ENOMEM;
    // On a failure or a raise passing through, the guards delete the area
    // and remove the answer file.
    const tbs_status_t st = build(qibh, mgr, pool, leaf, rec);
    if (st != TBS_STATUS_OK) return st;
    // From here on the guard must not delete the area, since the caller's record lives inside it.
    guard.area = STG_AREA_NULL;
    *info = rec;
    return TBS_STATUS_OK;
}

tbs_status_t tsop_info_free(tsop_cont_info_t** info) {
    if (info == nullptr || *info == nullptr) return TBS_STATUS_OK;
    // The record lies in the area it names, so the handle is copied out first; after the deletion
    // (*info)->area could no longer be read. A second call finds null and does nothing.
    stg_area area = (*info)->area;
    *info = nullptr;
    stg_delete_area(&area);
    return TBS_STATUS_OK;
}
