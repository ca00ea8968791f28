// The worker's channel operations bound to the websocket channel.
#include "cloudtunnel/proxy.h"
#include "cloudtunnel/ws_channel.h"

namespace {
// Every operation takes the channel as a plain void pointer and nothing checks the cast, so the
// caller must pass back the same pointer that wsOpen returned.
CloudChannel* ch(void* c) { return static_cast<CloudChannel*>(c); }

void* wsOpen(const char* host, const char* port, const char* ca, int debug, int tls)
{
    return openCloudProxyChannel(host, port, ca, debug, tls);
}
int wsRead(void* c, RABuffer* b, int* fin) { return readCloudProxyChannel(ch(c), b, fin); }
int wsWrite(void* c, const void* d, int len, int tmo) { return writeCloudProxyChannel(ch(c), d, len, tmo); }
void wsClose(void* c) { closeCloudProxyChannel(ch(c)); }
void wsLogSwitch(void* c, int on) { updateLogSwitch(ch(c), on); }
int wsSocket(void* c) { return cloudChannelSocket(ch(c)); }
int wsPending(void* c) { return cloudChannelPendingWriteBytes(ch(c)); }
int wsFlush(void* c) { return cloudChannelCompletePendingWrite(ch(c)); }
int wsBuffered(void* c) { return cloudChannelBufferedBytes(ch(c)); }
int wsQueue(void* c, const void* d, int len) { return cloudChannelQueueMessage(ch(c), d, len); }
}  // namespace

// The entries are positional and must stay in the order in which CloudChannelOps declares its
// members. Several share a signature, for example wsSocket, wsPending, wsFlush and wsBuffered, so
// swapping two of them would still compile.
const CloudChannelOps g_wsChannelOps = {wsOpen,  wsRead,    wsWrite, wsClose,   wsLogSwitch,
                                        wsSocket, wsPending, wsFlush, wsBuffered, wsQueue};
