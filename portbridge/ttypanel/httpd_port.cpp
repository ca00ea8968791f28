// The local web server's port, from the process listing: the first line
// with "httpd" and after it "-p", the number three characters after "-p".
#include <cstring>
#include <string>
#include <string_view>

#include "common/platform/rc.h"
#include "ttypanel/tunnel.h"

int ttypanel_port_from_listing(const char* listing, size_t len)
{
    std::string_view rest(listing, len);
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        line = line.substr(0, 1023);  // a listing line is read up to 1023 characters
        size_t h = line.find("httpd");
        if (h == std::string_view::npos) continue;
        size_t p = line.find("-p", h + 5);
        if (p == std::string_view::npos) continue;
        int port = 0;
        for (size_t i = p + 3; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
            port = port * 10 + (line[i] - '0');
            if (port > 65535) return 0;  // no port: a failed try
        }
        return port;
    }
    return -1;
}

int ttypanel_httpd_port()
{
    static const char* const ps[] = {"ps", nullptr};
    std::string out;
    if (eval_output(ps, &out, 1 << 20) < 0) return -1;
    return ttypanel_port_from_listing(out.data(), out.size());
}
