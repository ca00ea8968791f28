/*
 * Turns the two texts of a case into steps and wanted output, drives a caller's rig with the steps
 * and describes the differences. load() reads the files for parse(), which walks each with
 * each_line() and hands byte lines to data_line(). replay() feeds the steps in order, gathers
 * output after each one and gives the total to compare(). Parsing stops at the first bad line with
 * false and a message; replay() and compare() return a report that is empty on success.
 */
#include "tests/support/transcript.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <set>

namespace rtest::transcript {

namespace {

// The result is a view into the caller's text, which must outlive it. A carriage return counts as
// blank, so files with CRLF line ends parse alike.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A quoted string with C escapes at the start of s; the bytes go to out and
// s is moved past the closing quote.  False when it is not well formed.
bool quoted(std::string_view& s, bytes& out)
{
    // The caller has checked that s starts with a quote. On failure s is not moved, but out may
    // already hold some bytes.
    size_t i = 1;  // past the opening quote
    while (i < s.size() && s[i] != '"') {
        char c = s[i++];
        if (c != '\\') {
            out.push_back(static_cast<uint8_t>(c));
            continue;
        }
        if (i >= s.size()) return false;
        char e = s[i++];
        switch (e) {
        case 'r': out.push_back('\r'); break;
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        // One zero byte, with no octal form: \012 gives 00 and then the characters 1 and 2.
        case '0': out.push_back(0); break;
        case '\\': out.push_back('\\'); break;
        case '"': out.push_back('"'); break;
        // Takes exactly two digits, unlike C: \x41B gives the characters A and B.
        case 'x': {
            if (i + 2 > s.size() || hex_digit(s[i]) < 0 || hex_digit(s[i + 1]) < 0) return false;
            out.push_back(static_cast<uint8_t>(hex_digit(s[i]) << 4 | hex_digit(s[i + 1])));
            i += 2;
            break;
        }
        default: return false;
        }
    }
    if (i >= s.size()) return false;
    s.remove_prefix(i + 1);
    return true;
}

// A data line: hex pairs (blanks between them optional) and quoted strings;
// "#" ends it.
bool data_line(std::string_view s, bytes& out, std::string* what)
{
    // Each turn takes one token off the front, a string or a run of hex digits. "#" is looked for
    // only between tokens, so inside quotes it is data. The pointer what must not be null.
    for (;;) {
        s = trim(s);
        if (s.empty() || s.front() == '#') return true;
        if (s.front() == '"') {
            if (!quoted(s, out)) return *what = "a quoted string is not closed or has an unknown escape", false;
            continue;
        }
        size_t n = 0;
        while (n < s.size() && hex_digit(s[n]) >= 0) ++n;
        if (n == 0) return *what = "neither hex bytes nor a quoted string", false;
        // A blank cannot split a pair: "01 2" fails just as "012" does, while "02fd" gives 02 fd.
        if (n % 2) return *what = "an odd number of hex digits", false;
        for (size_t i = 0; i < n; i += 2) out.push_back(static_cast<uint8_t>(hex_digit(s[i]) << 4 | hex_digit(s[i + 1])));
        s.remove_prefix(n);
        if (!s.empty() && !std::isspace(static_cast<unsigned char>(s.front())) && s.front() != '"' && s.front() != '#')
            return *what = "neither hex bytes nor a quoted string", false;
    }
}

std::vector<std::string> words_of(std::string_view s)
{
    std::vector<std::string> w;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        size_t j = i;
        while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
        if (j > i) w.emplace_back(s.substr(i, j - i));
        i = j;
    }
    return w;
}

// Calls line(number, text) for every line that is not blank or a comment;
// stops at the first false.
template <typename F>
bool each_line(std::string_view text, F line)
{
    int number = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        // Counted before blank and comment lines are skipped, so the number is the one an editor
        // shows.
        ++number;
        std::string_view l = trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (l.empty() || l.front() == '#') continue;
        if (!line(number, l)) return false;
    }
    return true;
}

// Callers return this false directly, which also stops each_line(). A null error drops the
// message.
bool fail(std::string* error, const std::string& file, int line, const std::string& what)
{
    if (error) *error = file + ":" + std::to_string(line) + ": " + what;
    return false;
}

// Text for a report: printable as it is, the rest as escapes.
std::string shown(std::string_view s)
{
    // Reading as unsigned char makes bytes from 0x80 up compare as large, so they are escaped:
    // 0xe9 becomes \xe9. A backslash is printable and stays single.
    std::string out;
    for (unsigned char c : s) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c >= 0x7f) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string indented(const std::string& text, const char* pad)
{
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        out += pad;
        out.append(text, pos, end - pos);
        out += '\n';
        pos = end + 1;
    }
    if (text.empty()) out = std::string(pad) + "(nothing)\n";
    return out;
}

}  // namespace

void Output::add(const std::string& channel, const bytes& b)
{
    if (b.empty()) return;
    bytes& to = channels[channel];
    to.insert(to.end(), b.begin(), b.end());
}

bool parse(const std::string& name, std::string_view in_text, std::string_view out_text, Case& c, std::string* error)
{
    // Starting afresh lets a caller reuse c. After a failure it holds what was read before the
    // parsing stopped.
    c = Case{};
    c.name = name;
    const std::string in_file = name + ".in", out_file = name + ".out";
    Step* piece = nullptr;  // the piece data lines go to
    bool ok = each_line(in_text, [&](int n, std::string_view l) {
        if (l.front() == '>' || l.front() == '!') {
            Step s;
            s.line = n;
            std::vector<std::string> w = words_of(l.substr(1));
            if (l.front() == '>') {
                if (w.size() != 1) return fail(error, in_file, n, "\"> channel\" names one channel");
                s.channel = w[0];
            } else {
                if (w.empty()) return fail(error, in_file, n, "\"!\" without an action");
                s.kind = Step::Action;
                s.words = std::move(w);
            }
            c.steps.push_back(std::move(s));
            // push_back may move the steps in memory, so piece is taken anew after each one. An
            // action leaves it null, so bytes right after a "!" line are refused.
            piece = c.steps.back().kind == Step::Bytes ? &c.steps.back() : nullptr;
            return true;
        }
        if (!piece) return fail(error, in_file, n, "bytes before a \"> channel\" line");
        std::string what;
        if (!data_line(l, piece->data, &what)) return fail(error, in_file, n, what);
        return true;
    });
    if (!ok) return false;
    // Unlike piece, this pointer stays valid while channels are added: entries of a std::map do
    // not move.
    bytes* into = nullptr;
    return each_line(out_text, [&](int n, std::string_view l) {
        if (l.front() == '<') {
            std::vector<std::string> w = words_of(l.substr(1));
            if (w.size() != 1) return fail(error, out_file, n, "\"< channel\" names one channel");
            // A channel named again continues the same bytes: 01 under "< net", then "< serial",
            // then 02 under "< net" wants 01 02 on net.
            into = &c.want.channels[w[0]];
            return true;
        }
        if (l.substr(0, 4) == "log " || l == "log") {
            std::string_view t = trim(l.substr(3));
            if (t.empty()) return fail(error, out_file, n, "\"log\" without a text");
            bytes text;
            if (t.front() == '"') {
                std::string_view rest = t;
                // Nothing may follow the closing quote, not even a "#" comment. Unquoted text is
                // taken as written, "#" and backslashes included.
                if (!quoted(rest, text) || !trim(rest).empty())
                    return fail(error, out_file, n, "a quoted string is not closed or has an unknown escape");
            } else {
                text = to_bytes(t);
            }
            c.want.log.push_back(to_string(text));
            // Ends the channel, so bytes after a log line need a new "<" line.
            into = nullptr;
            return true;
        }
        if (!into) return fail(error, out_file, n, "bytes before a \"< channel\" line");
        std::string what;
        if (!data_line(l, *into, &what)) return fail(error, out_file, n, what);
        return true;
    });
}

bool load(const std::string& dir, const std::string& name, Case& c, std::string* error)
{
    const std::string in = dir + "/" + name + ".in", out = dir + "/" + name + ".out";
    std::error_code ec;
    // Checked first because an empty text is valid: a missing .out would otherwise read as a case
    // that expects no output.
    for (const std::string& f : {in, out}) {
        if (!std::filesystem::is_regular_file(f, ec)) {
            if (error) *error = f + ": missing";
            return false;
        }
    }
    return parse(name, slurp(in), slurp(out), c, error);
}

std::vector<std::string> list(const std::string& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    // With ec, a folder that cannot be opened gives no names instead of an exception.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::filesystem::path& p = e.path();
        if (p.extension() != ".in") continue;
        std::filesystem::path out = p;
        out.replace_extension(".out");
        if (std::filesystem::is_regular_file(out, ec)) names.push_back(p.stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string hex(const bytes& b)
{
    std::string out;
    char buf[24];
    for (size_t i = 0; i < b.size(); ++i) {
        // Exactly 16 bytes still make one row without an offset. From 17 bytes on each row starts
        // with one, so byte 16 opens the row "0010:".
        if (b.size() > 16 && i % 16 == 0) {
            if (i) out += '\n';
            std::snprintf(buf, sizeof buf, "%04zx:", i);
            out += buf;
        }
        std::snprintf(buf, sizeof buf, out.empty() ? "%02x" : " %02x", b[i]);
        out += buf;
    }
    return out;
}

std::string compare(const Output& want, const Output& got)
{
    std::string report;
    std::set<std::string> names;
    for (const auto& [ch, b] : want.channels) names.insert(ch);
    for (const auto& [ch, b] : got.channels) names.insert(ch);
    // Used for a channel that one side lacks, so a missing channel and an empty one compare equal.
    static const bytes none;
    for (const std::string& ch : names) {
        auto w = want.channels.find(ch), g = got.channels.find(ch);
        const bytes& wb = w == want.channels.end() ? none : w->second;
        const bytes& gb = g == got.channels.end() ? none : g->second;
        if (wb == gb) continue;
        // When one side is the start of the other, at ends as the shorter length: 41 against 41 42
        // gives 1.
        size_t at = 0;
        while (at < wb.size() && at < gb.size() && wb[at] == gb[at]) ++at;
        report += "< " + ch + ": want " + std::to_string(wb.size()) + " bytes, got " + std::to_string(gb.size()) +
                  "; first difference at byte " + std::to_string(at) + "\n  want:\n" + indented(hex(wb), "    ") +
                  "  got:\n" + indented(hex(gb), "    ");
    }
    // Each wanted line takes the earliest match from next on, which leaves the most lines for
    // those after it. One line of got.log serves at most one wanted line, and lines that match
    // nothing are ignored.
    size_t next = 0;
    for (size_t i = 0; i < want.log.size(); ++i) {
        size_t j = next;
        while (j < got.log.size() && got.log[j].find(want.log[i]) == std::string::npos) ++j;
        if (j < got.log.size()) {
            next = j + 1;
            continue;
        }
        report += "log: no line containing \"" + shown(want.log[i]) + "\"";
        if (i) report += " after the one containing \"" + shown(want.log[i - 1]) + "\"";
        report += "; the log:\n";
        std::string lines;
        for (const std::string& l : got.log) lines += shown(l) + "\n";
        report += indented(lines, "    ");
        // Stops at the first miss, as there is no matched line from which to look for the next
        // ones.
        break;
    }
    return report;
}

std::string replay(const Case& c, const Rig& rig)
{
    Output got;
    for (const Step& s : c.steps) {
        // feed must be set, while collect may be empty. An unknown step ends the replay at once,
        // without comparing what came out so far.
        if (!rig.feed(s)) {
            std::string what = s.kind == Step::Bytes ? "> " + s.channel : "!";
            for (const std::string& w : s.words) what += " " + w;
            return "case " + c.name + ": " + c.name + ".in:" + std::to_string(s.line) + ": the rig does not know \"" +
                   what + "\"\n";
        }
        if (rig.collect) rig.collect(got);
    }
    std::string report = compare(c.want, got);
    return report.empty() ? report : "case " + c.name + ":\n" + report;
}

}  // namespace rtest::transcript
