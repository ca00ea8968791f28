/*
 * Feeds configuration texts to the parser and checks the result code, the stored values and the
 * log line for each outcome, then does the same for the ping interval, the configuration file and
 * the CA file. The fixture gives each test its own private root, with logging switched on there,
 * and a module structure whose service list is freed at the end. Table tests whose cases look for
 * a log line enter a new root per case, so that a message from an earlier case cannot satisfy a
 * later one. Most texts are put together from kDevice, which supplies the required members, and
 * svc, which builds one service.
 */
#include "cloudtunnel/module.h"

#include "tests/support/harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct ConfigTest : ::testing::Test {
    rtest::PrivateRoot root;
    RemoteAccessModuleInfo m;
    // Runs before each test body; the root has to be entered before the code under test resolves
    // paths or reads settings.
    void SetUp() override
    {
        root.enter();
        root.nvram_set("syslog_pri_ur", "7");
        // CT_LOG writes nothing unless this setting is "1", so the checks on log text would fail
        // without it.
        root.nvram_set("ali_iot_log_en", "1");
    }
    void TearDown() override { freeServiceList(&m); }
    // Searches everything logged under this root so far, so a match does not tell which call wrote
    // it.
    bool logged(const std::string& text) const { return root.messages().find(text) != std::string::npos; }
    // Gives the names in list order, which is the reverse of their order in the file.
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const ServiceInfo* s = m.services; s; s = s->next)
            out.push_back(s->name);
        return out;
    }
};

// The three members that have no default. There are no braces and no commas at the ends, so each
// text must add its own.
const std::string kDevice = R"("product_key":"pk1","device_name":"dev1","device_secret":"s3cr3t")";

// The port is inserted as it stands, without quotes, which lets a caller pass "\"22\"" to get a
// port of the wrong type.
std::string svc(const std::string& name, const std::string& port = "22")
{
    return R"({"name":")" + name + R"(","type":"SSH","ip":"127.0.0.1","port":)" + port + "}";
}

TEST_F(ConfigTest, FullFileAndDefaults)
{
    const std::string text = R"({"services":[)" + svc("a") + "," + svc("b", "2222") + "]," + kDevice + "}";
    ASSERT_EQ(parseRemoteAccessConfig(text.c_str(), &m), 0);
    EXPECT_EQ(m.service_count, 2);
    EXPECT_EQ(names(), (std::vector<std::string>{"b", "a"}));  // newest first
    EXPECT_EQ(m.services->port, 2222);
    EXPECT_STREQ(m.services->type, "SSH");
    EXPECT_STREQ(m.services->ip, "127.0.0.1");
    // Checks the back link that addServiceInfo sets on the old head when a new entry goes in front
    // of it.
    EXPECT_EQ(m.services->next->prev, m.services);
    EXPECT_STREQ(m.cloud_host, defaultCloudHost());
    EXPECT_STREQ(m.cloud_port, "443");
    EXPECT_EQ(m.is_tls_on, 1);
    EXPECT_EQ(m.is_debug_on, 0);
    EXPECT_STREQ(m.product_key, "pk1");
    EXPECT_STREQ(m.device_name, "dev1");
    EXPECT_STREQ(m.device_secret, "s3cr3t");
}

// Entries of the services array: which are kept, and the warning of each.
TEST_F(ConfigTest, ServiceEntries)
{
    // Each entry is the only element of the array, so the count afterwards is 1 or 0. The ports 0
    // and 65535 are the ends of the accepted range, with 65536 and -1 just outside it.
    struct Case {
        std::string entry;
        const char* kept_name;  // nullptr: skipped
        const char* warning;
    } cases[] = {
        {svc("ok", "0"), "ok", nullptr},
        {svc("ok", "65535"), "ok", nullptr},
        {svc("p", "65536"), nullptr, "service port must <= 65535"},
        {svc("p", "-1"), nullptr, "service port must <= 65535"},
        {svc("p", "\"22\""), nullptr, "serviceInfo \"port\"  is invalid"},
        {R"({"type":"SSH","ip":"127.0.0.1","port":22})", nullptr, "serviceInfo \"name\"  is invalid"},
        {R"({"name":"n","type":1,"ip":"127.0.0.1","port":22})", nullptr, "serviceInfo \"type\"  is invalid"},
        {R"({"name":"n","type":"SSH","port":22})", nullptr, "serviceInfo \"ip\"  is invalid"},
        {R"({"NAME":"upper","TYPE":"SSH","IP":"127.0.0.1","PORT":22})", "upper", nullptr},
        {svc(std::string(40, 'n')), "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", nullptr},
        {R"({"name": })", nullptr, "cJSON parse serviceInfo failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        // The parser adds to the list it is given; without this the entries of earlier cases would
        // still be counted.
        freeServiceList(&m);
        // This root takes the place of the fixture's for the case, so the log settings have to be
        // stored in it again.
        rtest::PrivateRoot r;
        r.enter();
        r.nvram_set("syslog_pri_ur", "7");
        r.nvram_set("ali_iot_log_en", "1");
        const std::string text = R"({"services":[)" + c.entry + "]," + kDevice + "}";
        // The parse succeeds for the refused entries too, because a bad service is skipped and
        // does not end the start-up.
        ASSERT_EQ(parseRemoteAccessConfig(text.c_str(), &m), 0);
        if (c.kept_name) {
            ASSERT_EQ(m.service_count, 1);
            EXPECT_STREQ(m.services->name, c.kept_name);
        } else {
            EXPECT_EQ(m.service_count, 0);
        }
        if (c.warning) {
            EXPECT_NE(r.messages().find(c.warning), std::string::npos) << r.messages();
        }
    }
}

TEST_F(ConfigTest, AtMostTwentyObjectsCount)
{
    // Non-objects pass without counting; a bad object counts.
    std::string list = "1,\"x\",[2]," + svc("bad", "70000");
    // The bad object takes the first of the 20 places, s0 to s18 take the other 19, and s19 meets
    // the limit. That leaves 19 entries with s18, the last one stored, at the head.
    for (int i = 0; i < 24; ++i)
        list += "," + svc("s" + std::to_string(i));
    const std::string text = R"({"services":[)" + list + "]," + kDevice + "}";
    ASSERT_EQ(parseRemoteAccessConfig(text.c_str(), &m), 0);
    EXPECT_EQ(m.service_count, 19);
    EXPECT_STREQ(m.services->name, "s18");
    EXPECT_TRUE(logged("number of services is limited: 20"));
}

// Top-level members: defaults, limits and the errors that end the start-up.
TEST_F(ConfigTest, TopLevelMembers)
{
    // An empty array passes the services check, which comes first, so that the cases reach the
    // members after it.
    const std::string services = R"("services":[],)";
    // The long values sit at the edge of their buffers: 136 characters are one too many for
    // cloud_ip, 16 for cloud_port and 72 for device_secret, while a secret of 71 is accepted.
    struct Case {
        std::string members;
        int rc;
        const char* log;
    } cases[] = {
        {"", -1, "json format error in services field, must be json array type."},
        {R"("services":{"a":1},)" + kDevice, -1, "json format error in services field, must be json array type."},
        {services + R"("cloud_ip":")" + std::string(136, 'h') + "\"," + kDevice, -1, "host name exceed max length!"},
        {services + R"("cloud_port":"1234567890123456",)" + kDevice, -1, "host port exceed max length!"},
        {services + R"("device_name":"d","device_secret":"s")", -1, "json format error in product_key field."},
        {services + R"("product_key":"","device_name":"d","device_secret":"s")", -1,
         "json format error in product_key field."},
        {services + R"("product_key":")" + std::string(40, 'k') + R"(","device_name":"d","device_secret":"s")", -1,
         "product_key exceed max length!"},
        {services + R"("product_key":"k","device_secret":"s")", -1, "json format error in device_name field."},
        {services + R"("product_key":"k","device_name":"d","device_secret":")" + std::string(72, 's') + "\"", -1,
         "device_secret exceed max length!"},
        {services + R"("product_key":"k","device_name":"d","device_secret":")" + std::string(71, 's') + "\"", 0,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        rtest::PrivateRoot r;
        r.enter();
        r.nvram_set("syslog_pri_ur", "7");
        r.nvram_set("ali_iot_log_en", "1");
        // A new structure per case, so nothing stored by one parse can hide what the next one
        // leaves out.
        RemoteAccessModuleInfo mod;
        const std::string text = "{" + c.members + "}";
        EXPECT_EQ(parseRemoteAccessConfig(text.c_str(), &mod), c.rc);
        if (c.log) {
            EXPECT_NE(r.messages().find(c.log), std::string::npos) << r.messages();
        }
        // TearDown frees only the list of m, so this local one is released here.
        freeServiceList(&mod);
    }
}

TEST_F(ConfigTest, SwitchesHostAndPort)
{
    // Values of the wrong type fall back to the defaults without an error: false and true for the
    // switches, the text "0" for is_tls_on and the number 8 for cloud_port. A host of 135
    // characters is the longest that fits.
    struct Case {
        std::string members;
        int tls, debug;
        std::string host, port;
    } cases[] = {
        {R"("is_tls_on":false,"is_debug_on":true)", 1, 0, defaultCloudHost(), "443"},
        {R"("is_tls_on":0,"is_debug_on":1)", 0, 1, defaultCloudHost(), "443"},
        {R"("is_tls_on":"0","cloud_ip":"","cloud_port":8)", 1, 0, defaultCloudHost(), "443"},
        {R"("cloud_ip":")" + std::string(135, 'h') + R"(","cloud_port":"8443")", 1, 0, std::string(135, 'h'),
         "8443"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        // Needs no freeServiceList, as the texts below carry an empty services array.
        RemoteAccessModuleInfo mod;
        const std::string text = R"({"services":[],)" + c.members + "," + kDevice + "}";
        ASSERT_EQ(parseRemoteAccessConfig(text.c_str(), &mod), 0);
        EXPECT_EQ(mod.is_tls_on, c.tls);
        EXPECT_EQ(mod.is_debug_on, c.debug);
        EXPECT_EQ(mod.cloud_host, c.host);
        EXPECT_EQ(mod.cloud_port, c.port);
        EXPECT_EQ(mod.service_count, 0);
    }
}

TEST_F(ConfigTest, PingIntervalHeldInRange)
{
    // The case without a setting has to come first: the values are stored in the one root of the
    // test and nothing removes them again.
    const std::pair<const char*, int> cases[] = {{nullptr, 60}, {"30", 60}, {"abc", 60}, {"61", 61},
                                                 {"180", 180}, {"300", 180}};
    for (const auto& [text, want] : cases) {
        if (text)
            root.nvram_set("ali_iot_rekpivl", text);
        EXPECT_EQ(readPingInterval(), want) << (text ? text : "(missing)");
    }
}

TEST_F(ConfigTest, ConfigFileAndCaFile)
{
    // The file goes through three states in turn, absent, empty and filled, and the first two must
    // both give nullptr but with different messages.
    EXPECT_EQ(getConfigFileContent(), nullptr);
    EXPECT_TRUE(logged("failed to open file: "));
    root.write_file(RA_CONFIG_PATH, "");
    EXPECT_EQ(getConfigFileContent(), nullptr);
    EXPECT_TRUE(logged("is empty"));
    root.write_file(RA_CONFIG_PATH, "{\"services\":[]}");
    // The returned text belongs to the caller, hence the free below.
    char* text = getConfigFileContent();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "{\"services\":[]}");
    free(text);

    // An existing CA file is used as it is, whatever it holds.
    root.write_file(RA_CERT_PATH, "not a certificate");
    // writeDefaultCert uses the path as given, so the test passes the real location under the
    // root; getConfigFileContent does that mapping itself.
    EXPECT_EQ(writeDefaultCert(root.path(RA_CERT_PATH).c_str()), 0);
    EXPECT_EQ(root.read_file(RA_CERT_PATH), "not a certificate");
    EXPECT_TRUE(logged("ca root file already exsited:  "));
}

}  // namespace
