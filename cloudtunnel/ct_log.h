// cloudtunnel's log lines: the platform's log gate, and in addition the
// program's own switch ali_iot_log_en = "1".
#pragma once
#include "common/platform/log.h"
#include "common/platform/nvram.h"

#define CT_LOG(pri, ...)                                   \
    do {                                                   \
        if (nvram_match("ali_iot_log_en", "1"))            \
            logmsg((pri), __VA_ARGS__);                    \
    } while (0)
