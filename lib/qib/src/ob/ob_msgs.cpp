// The message table of the repository-wide queries ("qib_lib", subsystem
// "qib/ob", set 24).
#include <array>
#include <cstdint>

#include "common/msg_numbers.h"
#include "ob_internal.h"

namespace {

// Texts are placed by message index and not by position, so the enum may have gaps and the order
// of the lines below does not matter.
std::array<const char*, OB_MSG_COUNT> texts() {
    std::array<const char*, OB_MSG_COUNT> t{};
    // A value-initialised array holds null pointers; the fill makes sure that an index without a
    // text of its own still has a pointer that can be read.
    t.fill("");
    // The arguments are three ints in this order: qibs in the run, committed, aborted.
    // ob_trans.cpp passes r.n, done and r.n - done.
    t[OB_MSG_TRANS_INCONSISTENT] =
        "Transaction on %d QIB(s) was not completed consistently (%d QIB(s) committed, %d "
        "QIB(s) aborted).\n";
    t[OB_MSG_NOT_LOCKED_CONSISTENTLY] = "QIB is not locked consistently:\n";
    t[OB_MSG_QIB_LOCKED_SOME] = "QIB object is locked for some users.\n";
    t[OB_MSG_QIB_LOCKED] = "QIB object is locked.\n";
    t[OB_MSG_QIB_UNLOCKED] = "QIB object is unlocked.\n";
    t[OB_MSG_MAIN_AREA_LOCKED] = "Main database area is locked.\n";
    t[OB_MSG_MAIN_AREA_UNLOCKED] = "Main database area is unlocked.\n";
    t[OB_MSG_DO_AREA_LOCKED] = "DO link count database area is locked.\n";
    t[OB_MSG_DO_AREA_UNLOCKED] = "DO link count database area is unlocked.\n";
    t[OB_MSG_UNLOCK_ADVICE] = "If this state persists, unlock QIB (and reset lock if desired).\n";
    t[OB_MSG_NO_EVIL_TWIN_SEARCH] =
        "Searching for evil twins not supported at feature level %d (requires feature level "
        "%d).\n";
    // The first name is the qib that could not be reached, the second the one the walk came from;
    // unreachable passes them in that order.
    t[OB_MSG_NO_ADMIN_QIB] = "Unable to access administrative QIB \"%s\" of QIB \"%s\".\n";
    t[OB_MSG_NO_ADMIN_OF] = "Unable to determine administrative QIB of QIB \"%s\".\n";
    t[OB_MSG_NO_CLIENT_QIB] = "Unable to access client QIB \"%s\" of QIB \"%s\".\n";
    t[OB_MSG_NO_CLIENT_OF] = "Unable to determine client QIB of QIB \"%s\".\n";
    t[OB_MSG_MTYPE_NOT_AVAILABLE] = "%s objects are not available at QIB feature level %d.\n";
    return t;
}

const std::array<const char*, OB_MSG_COUNT> ob_texts = texts();

const std::array<std::int16_t, OB_MSG_COUNT> ob_numbers =
    qib_query::catalog_numbers<OB_MSG_COUNT>();

}  // namespace

// The table keeps pointers into the two arrays above, so they must live as long as it does. The
// extern declaration in ob_internal.h gives this const object external linkage.
const imsg_msg_table _ob_qib_msg_table = {"qib_lib",    OB_SUBSYS,       24,
                                          OB_MSG_COUNT, ob_texts.data(), ob_numbers.data()};
