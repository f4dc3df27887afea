// The pathname of a qib's object in a view (qib_obj_to_pname): the view
// client finds the object by its oid and names its place below the view's
// root; the qib's tag is put in front.  Only used to name an object in a
// message, so it prints nothing itself: its caller reports the failure.

#include <cstring>
#include <string>

#include "entry/qib_entry.h"
#include "qib/qib_ob.h"
#include "qib/qib_obj.h"
#include "qib/qib_tools.h"

namespace {
// The longest pathname either half hands back (with its terminator).
constexpr std::uint32_t QIB_OBJ_PNAME_SIZE = 1024;
}  // namespace

tbs_status_t qib_obj_to_pname(qibinfo* qibh, tbs_dbid_t dbid, view_handle_rec* view,
                              std::uint32_t size, char* buf) {
    qib_entry_trace_call(__func__);
    if (qibh == nullptr || view == nullptr || buf == nullptr || size == 0) return TBS_ST_EINVAL;
    buf[0] = '\0';
    tbs_oid_t oid{};
    tbs_status_t st = qib_obj_get_oid(qibh, dbid, &oid);
    if (st != TBS_STATUS_OK) return st;
    char rel[QIB_OBJ_PNAME_SIZE];
    rel[0] = '\0';
    if ((st = view_oid_to_rel_pname(view, &oid, sizeof rel, rel)) != TBS_STATUS_OK) return st;
    char tag[QIB_OBJ_PNAME_SIZE];
    if ((st = qib_ob_get_tag(qibh, 1, sizeof tag, tag)) != TBS_STATUS_OK) return st;
    std::string path = tag;
    const char* r = rel;
    while (r[0] == '/') ++r;
    if (r[0] != '\0' && std::strcmp(r, ".") != 0) {
        if (path.empty() || path.back() != '/') path += '/';
        path += r;
    }
    return QIB_ENTRY_COPY_OUT(path.c_str(), size, buf);
}
