// Product layout, installed components and test fixes.
#include "tbs/product.h"

#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "ks/ks_product.h"
#include "ks/strutl.h"
#include "ks/zephthread.h"
#include "tbs/teskm.h"

namespace {

// Each path buffer passed to the directory functions below must hold this many bytes, since join
// writes with this limit whatever the caller really has.
constexpr std::size_t buf_size = TBS_PNAME_SIZE;

// "tbs" set 3: only the entries printed by the common library are known
// here; the rest of the slots print nothing.
const char* const set3_texts[] = {
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "Profile file syntax error at line %d in %s.\n",  // 13
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "Testfixes detected:\n",  // 35
};
// Slot i carries message number i + 1: the profile error in slot 13 has number 14, and the last
// text, in slot 35, has number 36.
const std::int16_t set3_numbers[] = {
    1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18,
    19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36,
};
// The two arrays are matched by position and the table below states 36 as a literal, so a text
// added without its number, or the reverse, stops the build.
static_assert(sizeof set3_texts / sizeof set3_texts[0] == 36);
static_assert(sizeof set3_numbers / sizeof set3_numbers[0] == 36);

zephthread_mutex product_name_crit = ZEPHTHREAD_MUTEX_INITIALIZER;
char product_name[256] = "Corvandel";

// The version the banners show: four dotted numbers fixed at build time.
constexpr const char* product_version = "1.0.0.0";

// dir, then "/" and each non-null component, into buf.
char* join(char* buf, const char* dir, const char* a, const char* b, const char* name) {
    // The growing path is both the target and the first source of each concat, so strutl_concat
    // has to accept that overlap. With dir "/p", parts "etc" and "utils" and name "x" the result
    // is "/p/etc/utils/x"; a null name leaves "/p/etc/utils".
    strutl_cpy_buf(buf, dir, buf_size);
    for (const char* part : {a, b, name})
        if (part != nullptr) strutl_concat(buf, buf_size, 3, buf, "/", part);
    return buf;
}

char* product_sub(char* buf, const char* a, const char* b, const char* name) {
    char dir[buf_size];
    ks_product_dir(dir, nullptr);
    return join(buf, dir, a, b, name);
}

// Like product_sub, but rooted in the host data directory, where the logs, the registry and the
// cache are kept apart from the installed product.
char* host_sub(char* buf, const char* a, const char* name) {
    char dir[buf_size];
    ks_hostdata_dir(dir, nullptr, nullptr);
    return join(buf, dir, a, nullptr, name);
}

bool exists_in(char* (*dir_of)(char*, const char*), const char* prog) {
    char path[buf_size];
    dir_of(path, prog);
    // F_OK asks for existence alone, so a file without execute permission counts as present, and
    // so does a directory of that name.
    return access(path, F_OK) == 0;
}

bool server_has(const char* prog) {
    return exists_in(tbs_product_server_dir, prog);
}

}  // namespace

// External so that the profile code can print its syntax error from the same table.
const imsg_msg_table _tbs_tbs_msg_table = {"tbs_lib", "tbs", 3, 36, set3_texts, set3_numbers};

char* tbs_product_dir(char* buf, const char* name) {
    return product_sub(buf, nullptr, nullptr, name);
}
char* tbs_product_tool_dir(char* buf, const char* name) {
    return product_sub(buf, "bin", nullptr, name);
}
// Adds no quotes: the path is the same as from the plain variant, so a caller that passes it to a
// shell has to deal with blanks itself.
char* tbs_product_tool_dir_quoted(char* buf, const char* name) {
    return tbs_product_tool_dir(buf, name);
}
char* tbs_product_script_dir(char* buf, const char* name) {
    return tbs_product_tool_dir(buf, name);
}
char* tbs_product_server_dir(char* buf, const char* name) {
    return product_sub(buf, "etc", nullptr, name);
}
char* tbs_product_server_dir_quoted(char* buf, const char* name) {
    return tbs_product_server_dir(buf, name);
}
char* tbs_product_etc_dir(char* buf, const char* name) {
    return tbs_product_server_dir(buf, name);
}
char* tbs_product_utils_dir(char* buf, const char* name) {
    return product_sub(buf, "etc", "utils", name);
}
char* tbs_product_library_dir(char* buf, const char* name) {
    return product_sub(buf, "lib", nullptr, name);
}
char* tbs_product_config_dir(char* buf, const char* name) {
    return product_sub(buf, "config", nullptr, name);
}
char* tbs_product_ui_config_dir(char* buf, const char* name) {
    return product_sub(buf, "config", "ui", name);
}
char* tbs_product_ui_uid_dir(char* buf, const char* name) {
    return product_sub(buf, "lib", "X11/uid", name);
}
char* tbs_product_mgrs_dir(char* buf, const char* name) {
    return product_sub(buf, "lib", "mgrs", name);
}

// The common directory is a sibling of the product directory: product "/opt/prod" splits into
// parent "/opt" and leaf "prod", and name "x" gives "/opt/common/x".
char* tbs_product_common_dir(char* buf, const char* name) {
    char dir[buf_size];
    ks_product_dir(dir, nullptr);
    char abs[buf_size];
    if (dir[0] == '/') {
        strutl_cpy_buf(abs, dir, sizeof abs);
    } else {
        // A relative product directory is put behind the working directory first, because a bare
        // name such as "prod" has no parent part to split off.
        char cwd[buf_size];
        if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
        strutl_concat(abs, sizeof abs, 3, cwd, "/", dir);
    }
    char parent[buf_size], leaf[buf_size];
    if (fileutl_strip_leaf(abs, sizeof parent, parent, sizeof leaf, leaf) != 0 || parent[0] == '\0')
        strutl_cpy_buf(parent, ".", sizeof parent);
    return join(buf, parent, "common", nullptr, name);
}

char* tbs_product_host_priv_dir(char* buf, const char* name) {
    return host_sub(buf, nullptr, name);
}
char* tbs_product_host_config_dir(char* buf, const char* name) {
    return host_sub(buf, "config", name);
}
char* tbs_product_rgy_dir(char* buf, const char* name) {
    return host_sub(buf, "rgy", name);
}
char* tbs_product_log_dir(char* buf, const char* name) {
    return host_sub(buf, "log", name);
}
char* tbs_product_cache_dir(char* buf, const char* name) {
    return host_sub(buf, "cache", name);
}
char* tbs_product_logfile_pn(char* buf) {
    return host_sub(buf, "log", "error_log");
}

// Answers with the bits of mask whose components are found, so the result is always a subset of
// mask. Nothing is looked up for a bit that was not asked for.
std::uint32_t tbs_product_comp_test(std::uint32_t mask) {
    std::uint32_t found = 0;
    // The broker's program, looked up once and only when a bit needs it; a
    // known-present broker is not looked up again.
    int broker = -1;
    auto have_broker = [&] {
        if (broker < 0) broker = server_has(TBS_PROG_BROKER) ? 1 : 0;
        return broker == 1;
    };
    if ((mask & TBS_COMP_BROKER) && have_broker()) found |= TBS_COMP_BROKER;
    struct brokered {
        std::uint32_t bit;
        const char* progs[4];
    };
    // These components count as present only with the broker and every program listed. Unused
    // places in progs are null and are skipped by the loop.
    const brokered needs_broker[] = {
        {TBS_COMP_ADMIN, {TBS_PROG_ADMIN}},
        {TBS_COMP_CREDMAP, {TBS_PROG_CREDMAP}},
        {TBS_COMP_ZEPHFS, {TBS_PROG_ZEPHFS}},
        {TBS_COMP_VIEW_SERVER, {TBS_PROG_VIEW_SERVER}},
        {TBS_COMP_QIB_SERVERS,
         {TBS_PROG_QIB_SERVER, TBS_PROG_QIBRPC_SERVER, TBS_PROG_DB_SERVER, TBS_PROG_LOCK_MANAGER}},
    };
    for (const brokered& b : needs_broker) {
        if (!(mask & b.bit)) continue;
        if (broker == 0) broker = -1;  // an absent broker is looked up per bit
        // Once one lookup fails, all stays false and the remaining programs are not looked up.
        bool all = have_broker();
        for (const char* prog : b.progs)
            if (all && prog != nullptr) all = server_has(prog);
        if (all) found |= b.bit;
    }
    // Not a file test: this component is present when a view root could be opened, as recorded in
    // the workstation flags.
    if ((mask & TBS_COMP_TESK) && (tbs_tesk_ws_flags() & TBS_WS_NO_VIEW_ROOT) == 0)
        found |= TBS_COMP_TESK;
    if ((mask & TBS_COMP_WS_HELPER) && server_has(TBS_PROG_WS_HELPER)) found |= TBS_COMP_WS_HELPER;
    if ((mask & TBS_COMP_REPLICATION) && exists_in(tbs_product_tool_dir, TBS_PROG_REPLICATION))
        found |= TBS_COMP_REPLICATION;
    if ((mask & TBS_COMP_SHIPPING) && server_has(TBS_PROG_SHIPPING)) found |= TBS_COMP_SHIPPING;
    if ((mask & TBS_COMP_GUIDANCE) && exists_in(tbs_product_tool_dir, TBS_PROG_GUIDANCE))
        found |= TBS_COMP_GUIDANCE;
    // Bits in TBS_COMP_ALWAYS are reported without a test, but still only when mask asks for them.
    found |= mask & TBS_COMP_ALWAYS;
    return found;
}

void tbs_product_list_hotfixes() {
    char dir[buf_size];
    tbs_product_dir(dir, "install/testfix");
    DIR* d = opendir(dir);
    // No directory means no test fixes, which is not an error and prints nothing.
    if (d == nullptr) return;
    bool first = true;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        // The heading waits for the first real entry, so a directory holding just "." and ".."
        // prints nothing at all.
        if (first) imsg_print(IMSG_OK, &_tbs_tbs_msg_table, TBS_MSG3_TESTFIXES);
        first = false;
        imsg_print(IMSG_OK, "\t%s\n", -1, e->d_name);
    }
    closedir(d);
}

// Returns the static buffer itself, not a copy, so the caller must not free it.
const char* tbs_product_name() {
    zephthread_mutex_lock(&product_name_crit);
    const char* n = product_name;
    zephthread_mutex_unlock(&product_name_crit);
    return n;
}

const char* tbs_product_version() {
    return product_version;
}
int tbs_product_view_interop() {
    return 0;
}
int tbs_product_set_view_interop(int flag) {
    return flag;
}
int tbs_product_use_native() {
    return 1;
}
