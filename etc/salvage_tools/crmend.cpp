// crmend: the configuration-record checker of one qib.
//
//   crmend [-r] <qib_pname>
//
// Walks every derived object and derived-object version of the qib and
// checks the configuration records they reach: a record that belongs to
// no view (a repository record) must have its data, and every record below
// a repository record must be one too.  Each broken record is reported;
// with -r a replacement record that names the derived objects it was made
// for is stored in its place.  It opens the qib in its own process through
// the public entries.  Everything it says goes to standard error; while
// that is a terminal a line rewritten in place counts the records checked.
//
// Exit status 2 for usage; 1 when the qib cannot be opened, a batch of
// dbids cannot be read, a replacement record cannot be built or a repair
// failed; 0 otherwise, whatever problems were reported.
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "ks/credutl_cred.h"
#include "ks/credutl_sid.h"
#include "ks/hash.h"
#include "ks/imsg.h"
#include "ks/ks_product.h"
#include "ks/progress.h"
#include "ks/stg.h"
#include "ks/strutl.h"
#include "ks/sysutl_host.h"
#include "ks/sysutl_user.h"
#include "qib/qib_ob.h"
#include "qib/qib_tools.h"
#include "tbs/cr.h"
#include "tbs/log.h"
#include "tbs/status.h"
#include "tbs/uuid.h"

namespace {

// The walk's batch of dbids.
constexpr int OBJ_BATCH = 10;
// Buckets of the table of records met.
constexpr std::uint32_t CR_HT_BUCKETS = 1000;
constexpr int VIEW_HOST_SIZE = 256;
constexpr int VIEW_PATH_SIZE = 1024;
constexpr int PLATFORM_SIZE = 1024;
// The storage area of one replacement record's texts.
constexpr std::uint32_t DUMMY_AREA_SIZE = 1000;
// Records checked between two redraws of the progress line.
constexpr long PROGRESS_EVERY = 64;
// Derived objects, then derived-object versions.
constexpr qib_mtype_t DERIVED_OBJECT = 9;
constexpr qib_mtype_t DERIVED_OBJECT_VERSION = 6;
constexpr tbs_status_t PROBLEM = TBS_ST_ERROR;  // 1001

// One entry of cr_ht.  The checking mark guards a record whose sub-records
// are being checked: a cycle of sub-records stops there instead of
// recursing for ever.
struct cr_marks {
    long repository;
    long reported;
    long checking;
};

qibinfo* qibh = nullptr;
bool repair_damage = false;
hash_table* cr_ht = nullptr;
bool repair_failed = false;

// ---- Output and progress --------------------------------------------------------------

long records_checked = 0;

void draw_progress() {
    ks_progress_show("%ld records checked", records_checked);
}

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    ks_progress_clear();
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fflush(stderr);
}

[[noreturn]] void leave(int status) {
    ks_progress_clear();
    std::exit(status);
}

[[noreturn]] void malloc_failure() {
    say("Malloc failure\n");
    leave(1);
}

std::string_view oid_text(const tbs_oid_t* oids, int n, char* buf) {
    const tbs_oid_t none{};
    return tbs_oid_to_str(n > 0 ? &oids[0] : &none, buf);
}

// ---- The replacement record -------------------------------------------------------------

tbs_cr_t dummy{};
bool dummy_filled = false;

void fill_once() {
    dummy.format_version = 6;
    dummy.time = static_cast<std::int32_t>(std::time(nullptr));
    const credutl_sid_t* usid = credutl_getusid();
    const credutl_sid_t* gsid = credutl_getgsid();
    dummy.uid = static_cast<std::uint32_t>(credutl_sid_to_uid(usid));
    dummy.gid = static_cast<std::uint32_t>(credutl_sid_to_gid(gsid));
    const char* user = sysutl_myloginname();
    if (user == nullptr) user = sysutl_usid_to_user(usid, 1, nullptr);
    dummy.user = stg_strdup(user != nullptr ? user : "");
    const char* group = sysutl_mygroupname();
    if (group == nullptr) group = sysutl_gsid_to_group(gsid, 1, nullptr);
    dummy.group = stg_strdup(group != nullptr ? group : "");
    dummy.host = stg_strdup(sysutl_myhostname());
    char platform[PLATFORM_SIZE] = "";
    static_assert(PLATFORM_SIZE >= SYSUTL_PLATFORM_DESC_SIZE);
    dummy.platform = stg_strdup(sysutl_platform_description(platform));
    dummy.dir = stg_strdup("/");
    dummy.oid = tbs_oid_t{};
    dummy.timeval = {dummy.time, 0};
    dummy.tool = stg_strdup("crmend");
    dummy.flags = 0;
    if (dummy.user == nullptr || dummy.group == nullptr || dummy.host == nullptr ||
        dummy.platform == nullptr || dummy.dir == nullptr || dummy.tool == nullptr)
        malloc_failure();
    dummy_filled = true;
}

// The compressed replacement record, the caller's to free with
// tbs_cr_free_compressed_stg.
tbs_cr_compressed_t* create_dummy_cr(const char* host, const char* path, const tbs_uuid_t* view,
                                     const tbs_oid_t* oids, int noids) {
    if (!dummy_filled) fill_once();
    stg_area area = stg_create_area_nr(DUMMY_AREA_SIZE);
    if (area == STG_AREA_NULL) malloc_failure();
    dummy.view_uuid = *view;
    dummy.view_text = strutl_concat_area(area, 3, host, ":", path);
    const std::uint32_t n = static_cast<std::uint32_t>(noids) + 1;
    dummy.lines =
        static_cast<char**>(stg_alloc_nr(area, static_cast<std::uint32_t>(sizeof(char*)) * n));
    if (dummy.view_text == nullptr || dummy.lines == nullptr) malloc_failure();
    dummy.n_lines = n;
    dummy.lines[0] = stg_area_strdup(area, "# Fix for lost config rec for dos:\n");
    if (dummy.lines[0] == nullptr) malloc_failure();
    for (int i = 0; i < noids; ++i) {
        char text[TBS_UUID_STR_SIZE];
        dummy.lines[i + 1] = strutl_concat_area(area, 2, tbs_oid_to_str(&oids[i], text), "\n");
        if (dummy.lines[i + 1] == nullptr) malloc_failure();
    }
    tbs_cr_compressed_t* out = nullptr;
    const tbs_status_t st = tbs_cr_to_compressed(&dummy, &out);
    dummy.view_text = nullptr;
    dummy.lines = nullptr;
    dummy.n_lines = 0;
    stg_delete_area_nr(&area);
    if (st != TBS_STATUS_OK || out == nullptr) {
        say("tbs_cr_to_compressed failed: %s\n", tbs_strerror(st != TBS_STATUS_OK ? st : PROBLEM));
        leave(1);
    }
    return out;
}

// ---- Checking ---------------------------------------------------------------------------

void repair(tbs_dbid_t cr, const char* host, const char* path, const tbs_uuid_t* view,
            const tbs_oid_t* oids, int noids) {
    tbs_cr_compressed_t* record = create_dummy_cr(host, path, view, oids, noids);
    const tbs_status_t st = qib_cr_set_data(qibh, cr, 0, 0, 0, record);
    if (st != TBS_STATUS_OK) {
        say("Unable to qib_cr_set_data on %ld: %s\n", static_cast<long>(cr), tbs_strerror(st));
        repair_failed = true;
    }
    tbs_cr_free_compressed_stg(record);
}

tbs_status_t check_cr(tbs_dbid_t cr, bool must) {
    void* data = nullptr;
    const int had = hash_int_enter(cr_ht, static_cast<long>(cr), nullptr, &data);
    if (had < 0 || data == nullptr) malloc_failure();
    auto* marks = static_cast<cr_marks*>(data);
    if (had == 1 && (marks->repository != 0 || !must || marks->reported != 0 || marks->checking))
        return TBS_STATUS_OK;
    if (++records_checked % PROGRESS_EVERY == 0) draw_progress();
    tbs_dbid_t view = 0;
    tbs_cr_compressed_t* cr_data = nullptr;
    tbs_oid_t* oids = nullptr;
    int noids = 0;
    tbs_dbid_t* subs = nullptr;
    int nsubs = 0;
    tbs_status_t st = qib_cr_get_cr_info(qibh, cr, &view, &cr_data, &oids, &noids, &subs, &nsubs,
                                         nullptr, nullptr, nullptr, nullptr);
    if (st != TBS_STATUS_OK) {
        say("qib_cr_get_view of %ld failed: %s\n", static_cast<long>(cr), tbs_strerror(st));
        return st;
    }
    marks->repository = view == 0 ? 1 : 0;
    const bool below = marks->repository != 0 || must;
    bool problem = false;
    marks->checking = 1;
    for (int i = 0; i < nsubs; ++i) {
        // The table may have grown: the marks are looked up again after.
        if (check_cr(subs[i], below) != TBS_STATUS_OK) problem = true;
    }
    hash_int_lookup(cr_ht, static_cast<long>(cr), nullptr, &data);
    marks = static_cast<cr_marks*>(data);
    marks->checking = 0;
    char text[TBS_UUID_STR_SIZE];
    if (problem)
        say("Problem with subcr of %s %ld\n", oid_text(oids, noids, text).data(),
            static_cast<long>(cr));
    const bool broken = marks->repository != 0 ? cr_data == nullptr : must;
    if (broken && marks->reported == 0) {
        say("Problem with cr found not correctly elevated %s %ld\n",
            oid_text(oids, noids, text).data(), static_cast<long>(cr));
        char host[VIEW_HOST_SIZE] = "";
        char path[VIEW_PATH_SIZE] = "";
        tbs_uuid_t uuid{};
        if (view != 0 && qib_ob_view_get_info(qibh, view, VIEW_HOST_SIZE, host, VIEW_PATH_SIZE,
                                              path, &uuid) == TBS_STATUS_OK) {
            char u[TBS_UUID_STR_SIZE];
            say("   view %s:%s %s\n", host, path, tbs_uuid_to_str(&uuid, u));
        } else {
            std::snprintf(host, sizeof host, "Unknown");
            std::snprintf(path, sizeof path, "Unknown");
            uuid = tbs_uuid_t{};
        }
        marks->reported = 1;
        if (repair_damage) repair(cr, host, path, &uuid, oids, noids);
        problem = true;
    }
    qib_cr_free_cr_info(qibh, cr_data, oids, noids, subs, nsubs, nullptr, 0);
    return problem ? PROBLEM : TBS_STATUS_OK;
}

void walk(qib_mtype_t mtype) {
    qib_cursor_h_t cursor = nullptr;
    tbs_dbid_t dbids[OBJ_BATCH];
    do {
        int n = 0;
        const tbs_status_t st = qib_ob_next_objs(qibh, mtype, &cursor, OBJ_BATCH, dbids, &n);
        if (st != TBS_STATUS_OK) {
            say("qib_ob_next_obj failed %s\n", tbs_strerror(st));
            leave(1);
        }
        for (int i = 0; i < n; ++i) {
            tbs_dbid_t cr = 0;
            const tbs_status_t g = qib_do_get_crh(qibh, dbids[i], &cr);
            if (g != TBS_STATUS_OK) {
                say("qib_do_get_crh %ld failed: %s\n", static_cast<long>(dbids[i]),
                    tbs_strerror(g));
                continue;
            }
            if (check_cr(cr, false) != TBS_STATUS_OK)
                say("Problem with DO %ld\n", static_cast<long>(dbids[i]));
        }
    } while (cursor != nullptr);
}

[[noreturn]] void usage(const char* prog) {
    std::fprintf(stderr, "usage:%s [-r] <qib_pname>\n", prog);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    ks_system_init();
    imsg_set_app_name(argv[0]);
    opterr = 0;
    for (int c; (c = ::getopt(argc, argv, "r")) != -1;) {
        if (c == 'r')
            repair_damage = true;
        else
            usage(argv[0]);
    }
    if (optind + 1 != argc) usage(argv[0]);
    const char* pname = argv[optind];
    if (qib_ob_stg_pname_to_qibh(pname, 0, &qibh) != TBS_STATUS_OK || qibh == nullptr) {
        say("Unable to open qib %s\n", pname);
        return 1;
    }
    cr_ht = hash_int_create(CR_HT_BUCKETS, sizeof(cr_marks));
    if (cr_ht == nullptr) malloc_failure();
    walk(DERIVED_OBJECT);
    walk(DERIVED_OBJECT_VERSION);
    draw_progress();
    ks_progress_clear();
    hash_delete_ht(&cr_ht);
    return repair_failed ? 1 : 0;
}
