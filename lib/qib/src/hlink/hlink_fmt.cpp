// Hyperlink display lines: the id and both ends, or one end with the arrow
// that shows the direction.  The line is built whole, then copied into the
// caller's area, so no length of name or text can overrun it.
#include <string>

#include "hlink_internal.h"
#include "ks/imsg_hooks.h"

using namespace hlink_internal;

namespace {

std::string msg(int index) {
    const char* t = imsg_cat_extractmsg(&_hlink_qib_msg_table, index);
    return t != nullptr ? t : "";
}

// The name shown for an end: the caller's, else the unavailable mark for an
// end that exists.
const char* end_name(const char* given, int unavail, tbs_dbid_t obj, std::string* mark) {
    if (given != nullptr) return given;
    if (unavail == 0 && obj == 0) return nullptr;
    *mark = msg(HLINK_MSG_OBJ_UNAVAILABLE);
    return mark->c_str();
}

tbs_status_t out(stg_area area, const std::string& line, char** text) {
    *text = copy_text(area, line.c_str());
    return *text != nullptr ? TBS_STATUS_OK : TBS_ST_ENOMEM;
}

}  // namespace

tbs_status_t hlink_fmt_info(const qib_hlink_info_t* info, const char* from_name,
                            const char* to_name, stg_area area, char** text) {
    qib_query::called(HLINK_SUBSYS, "hlink_fmt_info");
    if (info == nullptr || text == nullptr || area == STG_AREA_NULL)
        return bad_args("hlink_fmt_info", __LINE__);
    *text = nullptr;
    std::string from_mark, to_mark;
    const char* to = end_name(to_name, info->to_unavail, info->to, &to_mark);
    const char* from = end_name(from_name, info->from_unavail, info->from, &from_mark);
    std::string line;
    if (info->hlink_unavail != 0) {
        line = msg(HLINK_MSG_ID_UNAVAILABLE);
    } else {
        char id[HLINK_IDSTR_SIZE];
        const tbs_status_t st = hlink_get_idstr(info->hlink_qibh, info->hlink, sizeof id, id);
        if (st != TBS_STATUS_OK) return st;
        line = id;
    }
    line += "  ";
    if (from != nullptr) (line += from) += ' ';
    if (info->from_text != nullptr) ((line += '"') += info->from_text) += "\" ";
    line += "-> ";
    if (to != nullptr) line += to;
    if (info->to_text != nullptr) ((line += " \"") += info->to_text) += '"';
    return out(area, line, text);
}

tbs_status_t hlink_fmt_single_ended_info(const qib_hlink_info_t* info, int incoming,
                                         const char* name, stg_area area, char** text) {
    qib_query::called(HLINK_SUBSYS, "hlink_fmt_single_ended_info");
    if (info == nullptr || text == nullptr || area == STG_AREA_NULL)
        return bad_args("hlink_fmt_single_ended_info", __LINE__);
    *text = nullptr;
    std::string mark;
    const char* shown = incoming != 0
                            ? end_name(name, info->from_unavail, info->from, &mark)
                            : end_name(name, info->to_unavail, info->to, &mark);
    const char* end_text = incoming != 0 ? info->from_text : info->to_text;
    std::string line = incoming != 0 ? "<- " : "-> ";
    if (shown != nullptr) line += shown;
    if (end_text != nullptr) ((line += " \"") += end_text) += '"';
    return out(area, line, text);
}
