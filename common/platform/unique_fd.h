// Sole owner of a file descriptor: closed when the owner goes, moved but
// never copied.  -1 means "none".
//
//   unique_fd s(sock_listen(opts, texts));
//   if (!s) return -1;
//   ... s.get() ...
//   link->fd = s.release();        // hand it on
#pragma once
#include <unistd.h>

class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    unique_fd(unique_fd&& o) noexcept : fd_(o.release()) {}
    unique_fd& operator=(unique_fd&& o) noexcept
    {
        if (this != &o) reset(o.release());
        return *this;
    }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Gives the descriptor up without closing it.
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes the descriptor held (if any) and holds fd instead.
    void reset(int fd = -1)
    {
        if (fd_ >= 0 && fd_ != fd) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};
