// The TAG protocol in the real portbridge binary: a configuration tool on
// the serial line whose frames are built and checked by Debian's crcmod
// (cfg_tool.py), serial data around them reaching the centre untouched.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/bridge_testkit.h"
#include "services/svc_testkit.h"

namespace {

using rtest::bytes;
using svctest::hex;

const std::string kTool = std::string(SERVICES_SOURCE_DIR) + "/cfg_tool.py";

// Output of the tool, or "" when it failed.
std::string tool(const std::string& args, int* status = nullptr)
{
    std::string out;
    FILE* p = ::popen(("/usr/bin/python3 " + kTool + " " + args).c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = ::pclose(p);
    if (status) *status = st;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

bool crcmod_present()
{
    return std::system("/usr/bin/python3 -c 'import crcmod' 2>/dev/null") == 0;
}

std::string hexs(const bytes& b)
{
    std::string s;
    char t[3];
    for (uint8_t c : b) {
        std::snprintf(t, sizeof t, "%02x", c);
        s += t;
    }
    return s;
}

class CfgOnSerial : public bridgetest::BridgeProcess {};

TEST_F(CfgOnSerial, ToolReadsAndWritesSettingsThroughTheBridge)
{
    if (!crcmod_present()) GTEST_SKIP() << "python3-crcmod not installed";
    rtest::TcpListener centre;
    root.nvram_set("dtu_mode", "1");
    root.nvram_set("dtu_baudrate", "6");
    root.nvram_set("dtu_clientmode", "4,dev1,0,127.0.0.1," + std::to_string(centre.port()) + ",1,,,1,0,1;");
    ASSERT_TRUE(prog.start());
    rtest::Conn c = centre.accept(10000);
    ASSERT_TRUE(c.valid());

    // Write baud 19200 (wire code 8) and read it back in one frame, with data around it.
    bytes req = hex(tool("frame 0x01 '0011 0002 0008'"));
    ASSERT_FALSE(req.empty());
    bytes chunk = rtest::to_bytes("abc");
    chunk.insert(chunk.end(), req.begin(), req.end());
    chunk.insert(chunk.end(), {'x', 'y', 'z'});
    ASSERT_TRUE(pty.write(chunk));

    bytes reply;
    ASSERT_TRUE(pty.read_exact(reply, 15, 5000));
    EXPECT_EQ(svctest::tohex(bytes(reply.begin(), reply.begin() + 13)), "AA 55 AA 55 81 00 06 00 11 00 02 00 08");
    int st = -1;
    tool("check " + hexs(reply), &st);
    EXPECT_EQ(st, 0) << "crcmod does not agree with the reply's FCS";

    bytes at_centre;
    ASSERT_TRUE(c.read_exact(at_centre, 6, 5000));
    EXPECT_EQ(rtest::to_string(at_centre), "abcxyz");
    EXPECT_EQ(root.nvram_get("dtu_baudrate"), "7");

    // The settings listing ends in the version text; crcmod checks it too.
    ASSERT_TRUE(pty.write(hex(tool("frame 0x02"))));
    bytes head;
    ASSERT_TRUE(pty.read_exact(head, 7, 5000));
    bytes rest;
    ASSERT_TRUE(pty.read_exact(rest, static_cast<size_t>((head[5] << 8 | head[6]) + 26), 5000));
    head.insert(head.end(), rest.begin(), rest.end());
    tool("check " + hexs(head), &st);
    EXPECT_EQ(st, 0);
}

}  // namespace
