// The host directories and device files of TeskDeviceTest with the caches
// of the versioning file system's names forgotten before and after.
#pragma once

#include "../tesk/tesk_fixture.h"
#include "tbs/teskm.h"
#include "tbs/testing.h"

class HostDirTest : public TeskDeviceTest {
protected:
    void SetUp() override {
        TeskDeviceTest::SetUp();
        tbs_teskm_reset_for_test();
    }
    void TearDown() override {
        tbs_teskm_reset_for_test();
        TeskDeviceTest::TearDown();
    }
};
