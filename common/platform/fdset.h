// Descriptor sets of one select() pass.
//
// A pass builds the sets from scratch (want_read / want_write), waits
// (wait), then asks what is ready (readable / writable).  Descriptors below
// zero or at or beyond FD_SETSIZE are never watched (select cannot hold
// them) and never reported ready.  forget(fd) takes a descriptor out of
// both sets at once: call it when a step of the pass closes a descriptor,
// so that a later step of the same pass never acts on the number (which a
// new socket may already reuse).
//
//   fd_watch w;
//   w.want_read(listen_fd);
//   if (conn >= 0) w.want_read(conn);
//   if (conn >= 0 && tail_pending) w.want_write(conn);
//   timeval tmo = ...;
//   if (w.wait(&tmo) < 0 && errno != EINTR) return -1;
//   if (w.readable(listen_fd)) ...
//
// The builder is a plain value: copy it to select once more on the same
// sets (a zero-timeout peek), or pass rd/wr to code that takes fd_set*.
#pragma once
#include <sys/select.h>

struct fd_watch {
    fd_set rd;
    fd_set wr;
    int maxfd = -1;

    fd_watch() { clear(); }

    void clear()
    {
        FD_ZERO(&rd);
        FD_ZERO(&wr);
        maxfd = -1;
    }

    static bool fits(int fd) { return fd >= 0 && fd < FD_SETSIZE; }

    void want_read(int fd) { add(fd, &rd); }
    void want_write(int fd) { add(fd, &wr); }

    bool readable(int fd) const { return fits(fd) && FD_ISSET(fd, &rd); }
    bool writable(int fd) const { return fits(fd) && FD_ISSET(fd, &wr); }

    // Out of both sets (maxfd stays: select accepts a bound above the highest).
    void forget(int fd)
    {
        if (!fits(fd)) return;
        FD_CLR(fd, &rd);
        FD_CLR(fd, &wr);
    }

    // The first argument of select().
    int nfds() const { return maxfd + 1; }

    // select() on the sets in place: afterwards they hold what is ready.
    // tmo nullptr waits without limit.  select's result (-1 with errno).
    int wait(struct timeval* tmo) { return ::select(nfds(), &rd, &wr, nullptr, tmo); }

private:
    void add(int fd, fd_set* set)
    {
        if (!fits(fd)) return;
        FD_SET(fd, set);
        if (fd > maxfd) maxfd = fd;
    }
};
