// The warning SMS, sent through the modem's AT port.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/platform/log.h"
#include "common/platform/modem.h"
#include "common/platform/modem_ops.h"
#include "common/platform/nvram.h"
#include "flow/daemon.h"

namespace {
constexpr int kWordAtPort = 4;  // nvtmp: the modem's AT port device
}

void flow_sendsms(flow_daemon& d, int modem, int sim)
{
    const at_ops* ops = at_opfunc_get(modem - 1);
    if (!ops || !ops->word[AT_OP_GENERIC]) {
        logmsg(3, "M%d-SIM%d opfunc fail", modem, sim);
        return;
    }
    const auto& keys = flow_wmstring(d, modem - 1, sim - 1);
    const char* phone = nvram_safe_get(keys[FLOW_KEY_SMS_PHONE]);
    const char* warn = nvram_safe_get("flow_smswarn");
    // Settings reach the modem only as a plain number and a plain text:
    // a quote or Ctrl-Z would end the AT command or the message early.
    if (!sms_phone_ok(phone)) {
        logmsg(3, "M%d-SIM%d sms phone refused", modem, sim);
        return;
    }
    if (!sms_text_ok(warn)) {
        logmsg(3, "M%d-SIM%d sms text refused", modem, sim);
        return;
    }

    char port[22] = {};
    std::snprintf(port, sizeof port, "%s", nvtmp_safe_get(at_wmstring(modem - 1)[kWordAtPort]));
    at_actlock(port);
    int fd = ::open(port, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        logmsg(3, "M%d-SIM%d open %s error", modem, sim, port);
    } else {
        at_setup_tty(fd, 230400, 0, 0, 8, 1, 0);
        sms_request req{};
        std::snprintf(req.phone, sizeof req.phone, "%s", phone);
        std::snprintf(req.text, sizeof req.text, "WARNNING:M%d-SIM%d %s", modem, sim, warn);
        req.length = static_cast<uint16_t>(std::strlen(req.text));
        req.zero = 0;
        int result = ops->word[AT_OP_GENERIC](fd, AT_CMD_SEND_SMS, &req, 0);
        logmsg(6, "M%d-SIM%d data used warnning, SMS Send %s", modem, sim, result == 0 ? "OK" : "FAIL");
        ::close(fd);
    }
    at_actunlock(port);
}
