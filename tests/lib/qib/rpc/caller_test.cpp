// The caller record: the process outside a request, the request's caller
// inside one, and the group array handed over to the layer.

#include "qib/caller.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

TEST(QibCaller, ProcessOutsideARequestAndTheRequestsCallerInside) {
    const qib_caller_t* self = qib_caller_current();
    ASSERT_NE(self, nullptr);
    EXPECT_FALSE(qib_caller_in_request());
    EXPECT_EQ(self->in_request, 0);
    EXPECT_EQ(self->local, 1);
    EXPECT_EQ(self->kernel_uid, static_cast<std::int32_t>(geteuid()));
    EXPECT_EQ(self->privileged, geteuid() == 0 ? 1 : 0);

    qib_caller_t remote{};
    remote.privileged = 0;
    remote.local = 0;
    remote.kernel_uid = -1;
    remote.group_code = 3;
    remote.whole.count = 2;
    remote.whole.groups =
        static_cast<credutl_sid_t*>(std::calloc(2, sizeof(credutl_sid_t)));
    {
        qib_caller_scope scope(&remote);
        // The record's array went to the layer.
        EXPECT_EQ(remote.whole.groups, nullptr);
        EXPECT_EQ(remote.whole.count, 0);
        const qib_caller_t* now = qib_caller_current();
        EXPECT_TRUE(qib_caller_in_request());
        EXPECT_EQ(now->in_request, 1);
        EXPECT_EQ(now->local, 0);
        EXPECT_EQ(now->kernel_uid, -1);
        EXPECT_EQ(now->group_code, 3);
        EXPECT_EQ(now->whole.count, 2);
    }
    EXPECT_FALSE(qib_caller_in_request());
    EXPECT_EQ(qib_caller_current(), self);
}

TEST(QibCaller, ASecondSetWithoutAClearReplacesTheFirst) {
    qib_caller_t a{};
    a.kernel_uid = 10;
    a.whole.count = 1;
    a.whole.groups = static_cast<credutl_sid_t*>(std::calloc(1, sizeof(credutl_sid_t)));
    qib_caller_t b{};
    b.kernel_uid = 20;
    qib_caller_set(&a);
    qib_caller_set(&b);  // a's array is freed, not leaked
    EXPECT_EQ(qib_caller_current()->kernel_uid, 20);
    qib_caller_clear();
    qib_caller_clear();  // a clear without a set does nothing
    EXPECT_FALSE(qib_caller_in_request());
}
