// The websocket channel: a first shape, every call fails safely until the
// transport lands.
#include "cloudtunnel/ws_channel.h"

#include "cloudtunnel/ct_log.h"

CloudChannel* openCloudProxyChannel(const char*, const char*, const char*, int, int) {
    CT_LOG(4, "nopoll new failed");
    return nullptr;
}

int readCloudProxyChannel(CloudChannel*, RABuffer*, int*) { return -2; }

int writeCloudProxyChannel(CloudChannel*, const void*, int, int) { return -1; }

void closeCloudProxyChannel(CloudChannel*) { CT_LOG(6, "close cloud channel!"); }

void updateLogSwitch(CloudChannel*, int) {}

void websocketLog(CloudChannel*, int level, const char* text, void*) {
    if (level == WS_LOG_DEBUG)
        CT_LOG(7, "%s, %d %s\r\n", __func__, __LINE__, text);
    else
        CT_LOG(4, "%s", text);
}

int cloudChannelSocket(const CloudChannel*) { return -1; }
int cloudChannelPendingWriteBytes(const CloudChannel*) { return 0; }
int cloudChannelBufferedBytes(const CloudChannel*) { return 0; }
