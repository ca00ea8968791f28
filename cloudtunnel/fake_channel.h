// A stand-in for the websocket channel in tests and fuzz targets: the
// cloud's messages are queued whole (one final frame each), the device's
// messages are collected, and the layer's pending bytes are set by hand.
// Its "socket" is one end of a socketpair kept readable and writable, so a
// select pass over it never waits, unless the test makes it idle.
#pragma once
#include "cloudtunnel/proxy.h"

#include <deque>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

struct FakeChannel {
    int sv[2] = {-1, -1};
    bool gone = false;                 // socket() gives -1
    std::deque<std::string> in;        // cloud to device, one frame each
    std::deque<bool> in_fin;           // final flags of the first frames of in (missing: final)
    std::vector<std::string> out;      // device to cloud
    std::vector<std::string> behind;   // queued behind pending bytes; out once they are
    int pending = 0;                   // bytes the "layer" still holds
    int flush_step = 0;                // what one flush moves on
    int stick = 0;                     // bytes each write leaves pending
    int reads = 0, flushes = 0, opens = 0;
    bool open_fails = false;

    FakeChannel()
    {
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        char b = 0;
        (void)!write(sv[1], &b, 1);
    }
    ~FakeChannel()
    {
        close(sv[0]);
        close(sv[1]);
    }
    // An idle channel: its socket is no longer readable.
    void idle()
    {
        char b;
        while (recv(sv[0], &b, 1, MSG_DONTWAIT) == 1) {
        }
    }
    FakeChannel(const FakeChannel&) = delete;
    FakeChannel& operator=(const FakeChannel&) = delete;

    static FakeChannel*& current()
    {
        static FakeChannel* c = nullptr;
        return c;
    }
    static FakeChannel* of(void* conn) { return static_cast<FakeChannel*>(conn); }

    static CloudChannelOps ops(bool with_flush)
    {
        CloudChannelOps o{};
        o.open = [](const char*, const char*, const char*, int, int) -> void* {
            FakeChannel* c = current();
            c->opens++;
            return c->open_fails ? nullptr : c;
        };
        o.read = [](void* conn, RABuffer* b, int* fin) {
            FakeChannel* c = of(conn);
            c->reads++;
            if (c->in.empty())
                return -2;
            std::string m = std::move(c->in.front());
            c->in.pop_front();
            bool final_frame = true;
            if (!c->in_fin.empty()) {
                final_frame = c->in_fin.front();
                c->in_fin.pop_front();
            }
            if (writeRABuffer(b, m.data(), static_cast<int32_t>(m.size())) != 0)
                return -1;
            *fin = final_frame ? 1 : 0;
            return static_cast<int>(m.size());
        };
        o.write = [](void* conn, const void* d, int len, int) {
            FakeChannel* c = of(conn);
            if (!c || c->gone)
                return -1;
            if (c->pending > 0)
                return 0;
            c->out.emplace_back(static_cast<const char*>(d), static_cast<size_t>(len));
            c->pending += c->stick;
            return len;
        };
        o.close = [](void*) {};
        o.log_switch = [](void*, int) {};
        o.socket = [](void* conn) { return !conn || of(conn)->gone ? -1 : of(conn)->sv[0]; };
        o.pending = [](void* conn) { return of(conn)->pending; };
        if (with_flush) {
            o.flush = [](void* conn) {
                FakeChannel* c = of(conn);
                c->flushes++;
                c->pending = c->pending > c->flush_step ? c->pending - c->flush_step : 0;
                if (c->pending == 0) {
                    c->out.insert(c->out.end(), c->behind.begin(), c->behind.end());
                    c->behind.clear();
                }
                return c->pending;
            };
            o.queue = [](void* conn, const void* d, int len) {
                FakeChannel* c = of(conn);
                if (!c || c->gone)
                    return -1;
                (c->pending > 0 ? c->behind : c->out).emplace_back(static_cast<const char*>(d),
                                                                   static_cast<size_t>(len));
                return len;
            };
        }
        o.buffered = [](void*) { return 0; };
        return o;
    }
};

// A cloud message: header, separator, payload.
inline std::string cloudMessage(int type, const std::string& payload, const std::string& msg_id = "m1",
                                const std::string& token = "")
{
    return "{\"msg_type\": " + std::to_string(type) + ",\"payload_len\": " + std::to_string(payload.size()) +
           ",\"msg_id\": \"" + msg_id + "\",\"timestamp\":1700000000,\"token\":\"" + token + "\"}\r\n\r\n" + payload;
}
