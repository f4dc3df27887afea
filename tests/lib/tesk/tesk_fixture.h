// The host directories of ProductDirsTest with the control device's ioctl
// put back at the end, and the paths of the two device files.
#pragma once

#include <string>

#include "../ks/host_dir_fixture.h"
#include "tesk/tesk.h"
#include "tesk/testing.h"

class TeskDeviceTest : public ProductDirsTest {
protected:
    void TearDown() override {
        tesk_ioctl_hook = saved_ioctl_;
        ProductDirsTest::TearDown();
    }
    std::string device(int vrtype) const {
        return host_ + "/cache/" + (vrtype == DYVWROOT ? TESK_DYVWROOT_DEV : TESK_AUVWROOT_DEV);
    }

private:
    tesk_ioctl_fn saved_ioctl_ = tesk_ioctl_hook;
};
