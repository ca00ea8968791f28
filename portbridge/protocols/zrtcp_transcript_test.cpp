// ZRTCP cases replayed from transcripts/zrtcp/: each <case>.in feeds the link
// from the centre ("> net"), from the serial port ("> serial") and drives it
// ("! up [number [id [address]]]", "! heart <s>", "! tick", "! advance <ms>");
// <case>.out holds what the centre and the serial port must receive and the
// log lines.  A stream that showed a fault joins the folder as a new case.
#include "protocols/zrtcp.h"

#include <filesystem>

#include "protocols/zrtcp_testkit.h"
#include "tests/support/transcript.h"

namespace {

namespace tr = rtest::transcript;

const std::string kCases = (std::filesystem::path(__FILE__).parent_path() / "transcripts/zrtcp").string();

class ZrtcpTranscript : public zrkit::LinkTest, public ::testing::WithParamInterface<std::string> {
protected:
    bool step(const tr::Step& s)
    {
        if (s.kind == tr::Step::Bytes) {
            if (s.channel == "net") feed(s.data);
            else if (s.channel == "serial") offer(s.data);
            else return false;
            return true;
        }
        const std::string& what = s.words[0];
        auto arg = [&](size_t i, const char* fallback) { return s.words.size() > i ? s.words[i].c_str() : fallback; };
        if (what == "up") {
            attach(&ZRTCP_ops, true, arg(2, "ABC"), arg(3, "10.0.0.5"));
            std::snprintf(link->number, sizeof link->number, "%s", arg(1, "12345678"));
            start();
        } else if (what == "heart" && s.words.size() == 2) {
            link->heart_interval = std::stoi(s.words[1]);
        } else if (what == "tick") {
            tick();
        } else if (what == "advance" && s.words.size() == 2) {
            clock_advance_ms(static_cast<uint32_t>(std::stoul(s.words[1])));
        } else {
            return false;
        }
        return true;
    }

    tr::Rig rig()
    {
        tr::Rig r;
        r.feed = [this](const tr::Step& s) { return step(s); };
        r.collect = [this](tr::Output& got) {
            got.add("net", sent());
            got.add("serial", serial_out());
            got.log = rtest::log_texts(root.messages());
        };
        return r;
    }
};

TEST_P(ZrtcpTranscript, Replays)
{
    tr::Case c;
    std::string error;
    ASSERT_TRUE(tr::load(kCases, GetParam(), c, &error)) << error;
    EXPECT_EQ(tr::replay(c, rig()), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ZrtcpTranscript, ::testing::ValuesIn(tr::list(kCases)),
                         [](const auto& info) { return info.param; });

}  // namespace
