// The log gate.  syslog_pri_ur is read again before every line so that an
// engineer can raise or lower the detail of a running daemon without a
// restart.
#include "common/platform/log.h"
#include "common/platform/log_gate.h"

#include "common/platform/nvram.h"
#include "common/platform/paths.h"
#include "common/platform/settings.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace {

// Longest text of one line; longer texts are cut (a log line never fails).
constexpr size_t kLineMax = 1024;
// At most this many bytes of one buffer are dumped; the rest is summarised.
constexpr int kDumpMax = 2048;

char g_ident[32] = "";

bool gate_open(int pri)
{
    return nvram_int("syslog_pri_ur") >= pri;
}

// One record of the private root's message file: "<pri> <ident>[<pid>]: <text>",
// ended by exactly one '\n'.
void write_record(const char* pri, const char* text)
{
    std::string rec;
    rec.reserve(std::strlen(text) + 48);
    rec += pri;
    rec += ' ';
    rec += g_ident;
    rec += '[';
    rec += std::to_string(::getpid());
    rec += "]: ";
    rec += text;
    if (rec.empty() || rec.back() != '\n') rec += '\n';
    router_append_file(router_path("/var/log/messages"), rec);
}

void emit(int pri, const char* text)
{
    if (router_private_root()) {
        write_record(std::to_string(pri).c_str(), text);
        return;
    }
    syslog(pri, "%s", text);
}

void console_line(const char* text)
{
    if (router_private_root()) {
        write_record("console", text);
        return;
    }
    std::string line(text);
    if (line.empty() || line.back() != '\n') line += '\n';
    if (router_append_file("/dev/console", line) != 0) {
        ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
        (void)n;
    }
}

void write_line(int pri, const char* fmt, va_list ap)
{
    char text[kLineMax];
    std::vsnprintf(text, sizeof text, fmt, ap);
    if (pri < 8)
        emit(pri, text);
    else
        console_line(text);
}

}  // namespace

extern "C" {

void log_open(const char* ident)
{
    std::snprintf(g_ident, sizeof g_ident, "%s", ident ? ident : "");
    if (!router_private_root()) openlog(g_ident, LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

int log_enabled(int pri) { return gate_open(pri) ? 1 : 0; }

void vlogmsg(int pri, const char* fmt, va_list ap)
{
    if (!fmt || !gate_open(pri)) return;
    write_line(pri, fmt, ap);
}

void logmsg_always(int pri, const char* fmt, ...)
{
    if (!fmt) return;
    va_list ap;
    va_start(ap, fmt);
    write_line(pri, fmt, ap);
    va_end(ap);
}

void logmsg(int pri, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlogmsg(pri, fmt, ap);
    va_end(ap);
}

void log_to_console(const char* fmt, ...)
{
    if (!fmt) return;
    char text[kLineMax];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    console_line(text);
}

// Layout: "0000: 55 aa 55 aa 01 00 02 ...  U.U....", 16 bytes a line, each
// line through the gate at information priority.
void DUMP_BUFFER(int length, const void* bytes)
{
    if (length <= 0 || !bytes) return;
    const auto* p = static_cast<const unsigned char*>(bytes);
    const int shown = length < kDumpMax ? length : kDumpMax;
    for (int off = 0; off < shown; off += 16) {
        char line[16 * 3 + 16 + 16];
        int n = std::snprintf(line, sizeof line, "%04x:", off);
        const int cnt = shown - off < 16 ? shown - off : 16;
        for (int i = 0; i < 16; ++i) {
            if (i < cnt)
                n += std::snprintf(line + n, sizeof line - n, " %02x", p[off + i]);
            else
                n += std::snprintf(line + n, sizeof line - n, "   ");
        }
        line[n++] = ' ';
        line[n++] = ' ';
        for (int i = 0; i < cnt; ++i) {
            unsigned char c = p[off + i];
            line[n++] = (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
        }
        line[n] = '\0';
        logmsg(6, "%s", line);
    }
    if (shown < length) logmsg(6, "... %d more bytes not shown", length - shown);
}

}  // extern "C"
