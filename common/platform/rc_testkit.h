// The fixture of the tests of commands, daemons and the reboot request: a
// private root entered, the log opened as a daemon's and kept at every level.
#pragma once

#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "tests/support/harness.h"

#include <gtest/gtest.h>

class PrivateRootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.enter();
        log_open("QTXS1");
        nvram_set("syslog_pri_ur", "7");
    }
    rtest::PrivateRoot root;
};
