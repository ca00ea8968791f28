// A portbridge process under a private root, with one pseudo-terminal as
// serial port 1 and client-mode settings that dial again quickly: the
// starting point of the end-to-end tests of every link protocol.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/harness.h"

namespace bridgetest {

struct Seed {
    const char* log_level = "6";
    const char* inval = "5";
    const char* redialtm = "3";
    const char* redialivl = "1";
    const char* redialwait = "1";
};

class BridgeProcess : public ::testing::Test {
protected:
    rtest::PrivateRoot root;
    rtest::Pty pty;
    rtest::Program prog{root, rtest::binary_path("portbridge")};

    void seed(const Seed& s = {})
    {
        root.nvram_set("syslog_pri_ur", s.log_level);
        root.nvram_set("lan_ipaddr", "127.0.0.1");
        root.nvram_set("dtu_inval", s.inval);
        root.nvram_set("dtu_mtu", "1024");
        root.nvram_set("dtu_conn_mode", "1");
        root.nvram_set("dtu_cli_redialtm", s.redialtm);
        root.nvram_set("dtu_cli_redialivl", s.redialivl);
        root.nvram_set("dtu_cli_redialwait", s.redialwait);
        root.nvtmp_set("serial_data", pty.slave_path());
    }
    void SetUp() override { seed(); }
    void TearDown() override { prog.stop(); }
};

}  // namespace bridgetest
