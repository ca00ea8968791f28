// Transcript replay: a byte-protocol case is a pair of files in a folder,
// <name>.in (what is fed in, step by step) and <name>.out (the bytes and log
// lines that must come out).  The format is in tests/support/README.md.
//
//   rtest::transcript::Rig rig;
//   rig.feed = [&](const Step& s) { ...put s in...; return known; };
//   rig.collect = [&](Output& got) { got.add("net", drain(...)); got.log = ...; };
//   for (const auto& name : rtest::transcript::list(dir)) {
//       rtest::transcript::Case c;
//       ASSERT_TRUE(rtest::transcript::load(dir, name, c, &error)) << error;
//       ...fresh rig state...
//       EXPECT_EQ(rtest::transcript::replay(c, rig), "");   // "" or a readable diff
//   }
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/io.h"

namespace rtest::transcript {

struct Step {
    enum Kind { Bytes, Action } kind = Bytes;
    std::string channel;             // Bytes: where the piece goes in ("serial", "net", ...)
    bytes data;                      // Bytes: one piece, as one read or write
    std::vector<std::string> words;  // Action: the words after "!"
    int line = 0;                    // its line in the .in file
};

struct Output {
    std::map<std::string, bytes> channels;  // every byte that came out, per channel, in order
    std::vector<std::string> log;           // log lines (their text, see rtest::log_texts)
    void add(const std::string& channel, const bytes& b);
};

struct Case {
    std::string name;
    std::vector<Step> steps;
    Output want;  // log: lines that must come out in this order (substrings)
};

// Reads a case from the texts of its two files.  False, with *error as
// "<name>.in:<line>: <what>", on a line that is not in the format.
bool parse(const std::string& name, std::string_view in_text, std::string_view out_text, Case& c, std::string* error);
// Reads <dir>/<name>.in and <dir>/<name>.out.
bool load(const std::string& dir, const std::string& name, Case& c, std::string* error);
// The cases of a folder: every <name>.in that has its <name>.out, sorted.
std::vector<std::string> list(const std::string& dir);

struct Rig {
    // Puts one step in; false when the rig does not know the step (an
    // unknown channel or action), which fails the case.
    std::function<bool(const Step&)> feed;
    // Called after every step: adds what came out since the last call.
    std::function<void(Output&)> collect;
};

// Empty when got matches want: every channel's bytes exactly (a channel the
// .out file does not name must stay silent) and the wanted log lines in
// their order, each a substring of a later line of got.log.  Otherwise a
// report with hex dumps of both sides and the log.
std::string compare(const Output& want, const Output& got);

// Feeds every step of c through rig and compares; "" when the case passes.
std::string replay(const Case& c, const Rig& rig);

// "01 02 ff" (16 bytes a row, with offsets when longer).
std::string hex(const bytes& b);

}  // namespace rtest::transcript
