#include "common/platform/fdset.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

TEST(FdWatch, BuildWaitAndForget)
{
    int a[2], b[2];
    ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
    ASSERT_EQ(::write(a[1], "x", 1), 1);

    fd_watch w;
    EXPECT_EQ(w.nfds(), 0);
    w.want_read(a[0]);
    w.want_read(b[0]);
    w.want_write(b[1]);
    // Never watched: select cannot hold them.
    w.want_read(-1);
    w.want_write(FD_SETSIZE);
    int top = std::max({a[0], b[0], b[1]});
    EXPECT_EQ(w.nfds(), top + 1);

    timeval tmo{0, 0};
    EXPECT_EQ(w.wait(&tmo), 2);
    EXPECT_TRUE(w.readable(a[0]));
    EXPECT_FALSE(w.readable(b[0]));
    EXPECT_TRUE(w.writable(b[1]));
    EXPECT_FALSE(w.readable(-1));
    EXPECT_FALSE(w.writable(FD_SETSIZE));

    // A step that closes a descriptor takes it out of both sets at once.
    fd_watch copy = w;
    w.forget(b[1]);
    w.forget(a[0]);
    EXPECT_FALSE(w.writable(b[1]));
    EXPECT_FALSE(w.readable(a[0]));
    EXPECT_TRUE(copy.readable(a[0]));  // a copy is independent

    w.clear();
    EXPECT_EQ(w.nfds(), 0);
    for (int fd : {a[0], a[1], b[0], b[1]}) ::close(fd);
}

// One descriptor watched both ways and closed mid-pass leaves both sets.
TEST(FdWatch, ForgetClearsBothDirectionsOfOneDescriptor)
{
    int sv[2];
    ASSERT_EQ(::pipe2(sv, O_CLOEXEC), 0);
    ASSERT_EQ(::write(sv[1], "x", 1), 1);
    int fd = ::fcntl(sv[0], F_DUPFD_CLOEXEC, 0);
    fd_watch w;
    w.want_read(fd);
    w.want_write(sv[1]);
    w.want_read(sv[1]);
    w.want_write(fd);
    timeval tmo{0, 0};
    ASSERT_GT(w.wait(&tmo), 0);
    ASSERT_TRUE(w.readable(fd));
    w.forget(fd);
    EXPECT_FALSE(w.readable(fd));
    EXPECT_FALSE(w.writable(fd));
    EXPECT_TRUE(w.writable(sv[1]));
    for (int d : {fd, sv[0], sv[1]}) ::close(d);
}

}  // namespace
