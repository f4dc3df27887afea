// A program that makes no file-transfer connections of its own (as the
// file-transfer server) defines the calls that make and release handles
// itself, and links the other calls and the repository library beside them.
#include <gtest/gtest.h>

#include "qib/handle.h"
#include "qib/map_modes.h"
#include "qib/qib_xfer.h"
#include "ks/stg.h"
#include "tbs/status.h"
#include "zephfs/zephfs.h"

namespace {
int made = 0, freed = 0;
}  // namespace

tbs_status_t zephfs_get_handle_flags(const char*, const tbs_uuid_t*, const char*, int, int,
                                     zephfs_handle** client) {
    ++made;
    *client = nullptr;
    return TBS_ST_NOT_FOUND;
}

tbs_status_t zephfs_get_handle_addr(const struct sockaddr*, zephfs_handle** client) {
    ++made;
    *client = nullptr;
    return TBS_ST_NOT_FOUND;
}

void zephfs_free_handle(zephfs_handle*) {
    ++freed;
}

namespace {

TEST(ZephfsOverride, TheProgramsOwnHandleCallsServe) {
    qibinfo* q = map_new_qibinfo();
    ASSERT_NE(q, nullptr);
    q->host_name = stg_strdup("elsewhere");
    q->local_path = stg_strdup("/stg");
    char buf[64] = "";
    EXPECT_EQ(qib_xfer_recvfile(q, "p/c", sizeof buf, buf, nullptr), TBS_ST_NOT_FOUND);
    EXPECT_GE(made, 1);
    EXPECT_STREQ(buf, "");
    // The calls on a handle are the library's.
    EXPECT_EQ(zephfs_contact(nullptr), TBS_ST_EINVAL);
    map_free_qibinfo(q);
}

}  // namespace
