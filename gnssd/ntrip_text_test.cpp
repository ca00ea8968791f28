#include "gnssd/ntrip.h"

#include "tests/support/harness.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string b64(const std::string& s)
{
    char out[64];
    return ntrip_base64(s.data(), s.size(), out, sizeof out) < 0 ? "<none>" : out;
}

TEST(NtripText, Base64)
{
    // RFC 4648 test vectors.
    const std::pair<const char*, const char*> v[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                     {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                     {"foobar", "Zm9vYmFy"}};
    for (auto [in, want] : v) EXPECT_EQ(b64(in), want);
    char small[8];
    // Six bytes need eight characters and a NUL, one more than the buffer has.
    EXPECT_EQ(ntrip_base64("foobar", 6, small, sizeof small), -1);
}

TEST(NtripText, Requests)
{
    rtest::PrivateRoot root;
    root.enter();
    root.nvram_set("syslog_pri_ur", "7");
    char req[1024];
    const auto client = [&] {
        const int n = ntrip_client_request(req, sizeof req);
        return n < 0 ? std::string("<none>") : std::string(req, static_cast<size_t>(n));
    };
    EXPECT_EQ(client(), "<none>");  // no account
    root.nvram_set("ntrip_account", "user");
    EXPECT_EQ(client(), "<none>");  // no mountpoint
    root.nvram_set("ntrip_mountpoint", "RTCM32");
    // An empty password: the account and a colon.
    EXPECT_EQ(client(), "GET /RTCM32 HTTP/1.0\r\nUser-Agent: NTRIP gnssd/1.0\r\nAuthorization: Basic dXNlcjo=\r\n\r\n");
    root.nvram_set("ntrip_password", "pass");
    // The rest of the request was compared in full above; here only the credentials have changed.
    EXPECT_NE(client().find("Basic dXNlcjpwYXNz\r\n"), std::string::npos);
    // Too long for the request: refused with a log line, never cut.
    root.nvram_set("ntrip_password", std::string(500, 'p'));
    // "user:" and 500 characters make 505, over the limit of 384 for the credentials.
    EXPECT_EQ(client(), "<none>");
    EXPECT_TRUE(root.wait_log("ntrip account too long", 2000));
    root.nvram_set("ntrip_password", "pass");
    // The password had to be made short again first, or the credentials would be refused before
    // the mountpoint counts. The first two lines alone now take 1045 characters, more than the
    // 1024 of req.
    root.nvram_set("ntrip_mountpoint", std::string(1000, 'm'));
    EXPECT_EQ(client(), "<none>");
    EXPECT_TRUE(root.wait_log("ntrip request too long", 2000));

    root.nvram_set("ntrip_serv_password", "secret");
    root.nvram_set("ntrip_serv_mountpoint", "BASE1");
    int n = ntrip_server_request(req, sizeof req);
    EXPECT_EQ(std::string(req, static_cast<size_t>(n)), "SOURCE secret /BASE1\r\nSource-Agent:NTRIP NtripServerCMD/1.0\r\n\r\n");
    n = ntrip_sourcetable_request(req, sizeof req);
    EXPECT_EQ(std::string(req, static_cast<size_t>(n)), "GET / HTTP/1.0\r\nUser-Agent: NTRIP gnssd/1.0\r\nAuthorization: Basic \r\n\r\n");
    root.leave();
}

// Returns exactly as many characters as the parser reports, so a wrong length shows up as a wrong
// list.
std::string table(const std::string& answer, size_t size = 2048)
{
    std::string out(size, '\0');
    const int n = ntrip_sourcetable_parse(reinterpret_cast<const uint8_t*>(answer.data()), answer.size(), out.data(), size);
    return n < 0 ? "<none>" : out.substr(0, static_cast<size_t>(n));
}

TEST(NtripText, SourceTable)
{
    const std::string head = "SOURCETABLE 200 OK\r\nServer: caster\r\n\r\n";
    // The literals are split after \x01 and \x7F because the following b is a hex digit and would
    // become part of the escape.
    const struct {
        const char* what;
        std::string answer;
        std::string want;
    } cases[] = {
        {"STR records only, in order",
         head + "CAS;c;2101\r\nNET;n\r\nSTR;MP1;Town;RTCM 3.2\r\nSTR;MP2;B\nSTR;MP3\r\nENDSOURCETABLE\r\n",
         "STR;MP1;Town;RTCM 3.2%STR;MP2;B%STR;MP3%"},
        {"last record up to the end of the data", head + "STR;MP9;cut", "STR;MP9;cut%"},
        {"records before the status line are not taken", "STR;A\r\n" + head + "STR;B\r\n", "STR;B%"},
        {"no status line", "ICY 200 OK\r\nSTR;A\r\n", "<none>"},
        {"control bytes or separators leave a record out",
         head + "STR;A\x01" "b\r\nSTR;A%b\r\nSTR;A\x7F" "b\r\nSTR;C\r\n", "STR;C%"},
        {"UTF-8 and Latin-1 station names are kept",
         head + "STR;SAO1;S\xC3\xA3o Paulo\r\nSTR;MUC1;M\xFCnchen\r\n", "STR;SAO1;S\xC3\xA3o Paulo%STR;MUC1;M\xFCnchen%"},
        {"empty table", head + "ENDSOURCETABLE\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(table(c.answer), c.want);
    }
    // A record that does not fit ends the list: nothing is cut.
    EXPECT_EQ(table(head + "STR;AAAA\r\nSTR;BBBB\r\n", 12), "STR;AAAA%");
}

}  // namespace
