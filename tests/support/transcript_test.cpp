// The transcript format and its replay, on a toy rig: bytes fed in on "up"
// come out upper-cased on "down", and "! say <words>" logs the words.
#include "tests/support/transcript.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>

#include "tests/support/root.h"

namespace {

namespace tr = rtest::transcript;
using rtest::bytes;

// The functions made by rig() capture this, so the ToyRig must outlive the Rig and stay in place.
// said grows over the whole replay, while pending holds only what has not been collected yet.
struct ToyRig {
    bytes pending;
    std::vector<std::string> said;
    tr::Rig rig()
    {
        tr::Rig r;
        r.feed = [this](const tr::Step& s) {
            if (s.kind == tr::Step::Bytes) {
                if (s.channel != "up") return false;
                for (uint8_t b : s.data) pending.push_back(static_cast<uint8_t>(std::toupper(b)));
                return true;
            }
            // words[0] is there because parse() refuses a "!" without a word.
            if (s.words[0] != "say") return false;
            std::string line;
            for (size_t i = 1; i < s.words.size(); ++i) line += (i > 1 ? " " : "") + s.words[i];
            // Carries a head that log_texts() cuts off and a closing carriage return that it
            // keeps, which a report shows as \r.
            said.push_back("7 toy[1]: " + line + "\r");
            return true;
        };
        r.collect = [this](tr::Output& got) {
            got.add("down", pending);
            // collect runs after every step and add() appends, so bytes left here would be counted
            // twice. got.log is replaced whole instead, so said is kept.
            pending.clear();
            std::string messages;
            for (const auto& l : said) messages += l + "\n";
            got.log = rtest::log_texts(messages);
        };
        return r;
    }
};

// Two markers of one channel stay separate pieces in the .in text, whereas in the .out text their
// bytes are joined.
TEST(Transcript, StepsAndExpectationsAreRead)
{
    tr::Case c;
    std::string error;
    ASSERT_TRUE(tr::parse("demo",
                          "# a comment\n"
                          "> serial\n"
                          "01 02fd   # hex pairs, blanks optional\n"
                          "\"A\\r\\n\\x00\\\"\"\n"
                          "> serial\n"
                          "! advance 1000\n"
                          "> net\n"
                          "FE\n",
                          "< net\n01\n< serial\n\"ok\"\n< net\n02\n"
                          "log (1)Reg\n"
                          "log \"with # and \\r\"\n",
                          c, &error))
        << error;
    ASSERT_EQ(c.steps.size(), 4u);
    EXPECT_EQ(c.steps[0].channel, "serial");
    EXPECT_EQ(c.steps[0].data, (bytes{0x01, 0x02, 0xFD, 'A', '\r', '\n', 0x00, '"'}));
    EXPECT_EQ(c.steps[0].line, 2);
    EXPECT_TRUE(c.steps[1].data.empty()) << "a marker alone is an empty piece";
    EXPECT_EQ(c.steps[2].kind, tr::Step::Action);
    EXPECT_EQ(c.steps[2].words, (std::vector<std::string>{"advance", "1000"}));
    EXPECT_EQ(c.steps[3].data, bytes{0xFE});
    EXPECT_EQ(c.want.channels["net"], (bytes{0x01, 0x02}));
    EXPECT_EQ(c.want.channels["serial"], rtest::to_bytes("ok"));
    // Without quotes the text is taken as written; in quotes \r becomes a real carriage return and
    // "#" stays text.
    EXPECT_EQ(c.want.log, (std::vector<std::string>{"(1)Reg", "with # and \r"}));
}

TEST(Transcript, MalformedLinesAreNamedWithTheirFileAndLine)
{
    // Rows with an empty in text reach the .out part, since a case without steps is valid. The row
    // starting with a blank line shows that such lines are counted, and the last row that a log
    // line closes its channel.
    struct {
        const char* in;
        const char* out;
        const char* error;
    } cases[] = {
        {"01\n", "", "bad.in:1: bytes before a \"> channel\" line"},
        {"> a\n012\n", "", "bad.in:2: an odd number of hex digits"},
        {"> a\n01 zz\n", "", "bad.in:2: neither hex bytes nor a quoted string"},
        {"> a\n\"open\n", "", "bad.in:2: a quoted string is not closed or has an unknown escape"},
        {"> a\n\"\\q\"\n", "", "bad.in:2: a quoted string is not closed or has an unknown escape"},
        {"> a b\n", "", "bad.in:1: \"> channel\" names one channel"},
        {"!\n", "", "bad.in:1: \"!\" without an action"},
        {"", "\n01\n", "bad.out:2: bytes before a \"< channel\" line"},
        {"", "log\n", "bad.out:1: \"log\" without a text"},
        {"", "< a\nlog x\n01\n", "bad.out:3: bytes before a \"< channel\" line"},
    };
    for (const auto& k : cases) {
        tr::Case c;
        std::string error;
        EXPECT_FALSE(tr::parse("bad", k.in, k.out, c, &error)) << k.in << k.out;
        EXPECT_EQ(error, k.error);
    }
}

TEST(Transcript, ReplayPassesOrReportsEveryDifference)
{
    ToyRig toy;
    tr::Case c;
    std::string error;
    // The pieces "ab" and "c" are compared as one stream, ABC, and "hello" matches within "hello
    // there". The order between bytes and log lines is not compared.
    ASSERT_TRUE(tr::parse("toy", "> up\n\"ab\"\n! say hello there\n> up\n\"c\"\n! say done\n",
                          "< down\n\"ABC\"\nlog hello\nlog done\n", c, &error));
    EXPECT_EQ(tr::replay(c, toy.rig()), "");

    // Wrong bytes, a channel that must stay silent, log lines out of order.
    ToyRig again;
    ASSERT_TRUE(tr::parse("toy", "> up\n\"ab\"\n! say hello\n! say done\n",
                          "< down\n\"AX\"\n< other\n01\nlog done\nlog hello\n", c, &error));
    // Channels are reported in name order. "ab" gives 41 42 against the wanted 41 58, so they part
    // at byte 1. "done" matches the second log line, which leaves nothing after it for "hello".
    EXPECT_EQ(tr::replay(c, again.rig()),
              "case toy:\n"
              "< down: want 2 bytes, got 2; first difference at byte 1\n"
              "  want:\n    41 58\n  got:\n    41 42\n"
              "< other: want 1 bytes, got 0; first difference at byte 0\n"
              "  want:\n    01\n  got:\n    (nothing)\n"
              "log: no line containing \"hello\" after the one containing \"done\"; the log:\n"
              "    hello\\r\n    done\\r\n");

    // A step the rig does not know fails the case at its line.
    ToyRig third;
    // The byte 61 comes out as A, which the empty .out text does not allow, yet only the unknown
    // step is reported.
    ASSERT_TRUE(tr::parse("toy", "> up\n61\n! jump high\n", "", c, &error));
    EXPECT_EQ(tr::replay(c, third.rig()), "case toy: toy.in:3: the rig does not know \"! jump high\"\n");
}

TEST(Transcript, FolderListsCasesWithBothFiles)
{
    rtest::ScopedRoot dir;
    // The temporary stream is destroyed at the end of the statement, so the file is closed before
    // it is read.
    auto put = [&](const char* name, const char* text) { std::ofstream(dir.path(name)) << text; };
    put("/b.in", "> up\n\"x\"\n");
    put("/b.out", "< down\n\"X\"\n");
    put("/a.in", "> up\n");
    put("/a.out", "");
    put("/lonely.in", "> up\n");
    put("/notes.txt", "");
    // b was written first, so the order shows the sorting. lonely has no .out, and notes.txt has
    // another ending.
    EXPECT_EQ(tr::list(dir.dir()), (std::vector<std::string>{"a", "b"}));
    tr::Case c;
    std::string error;
    ASSERT_TRUE(tr::load(dir.dir(), "b", c, &error)) << error;
    ToyRig toy;
    EXPECT_EQ(tr::replay(c, toy.rig()), "");
    EXPECT_FALSE(tr::load(dir.dir(), "lonely", c, &error));
    EXPECT_EQ(error, dir.path("/lonely.out") + ": missing");
}

TEST(Transcript, LongStreamsAreDumpedInRowsWithOffsets)
{
    // 20 bytes make one full row and a second of four, whose offset 16 is printed as 0010.
    bytes b(20);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(tr::hex(b), "0000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n0010: 10 11 12 13");
    EXPECT_EQ(tr::hex({0xfe}), "fe");
}

}  // namespace
