/*
 * Checks bind_local_listener and LocalListener. A loopback listener bound to port 0 gets a nonzero
 * port, has close-on-exec and SO_REUSEADDR set, is listening, and holds its port so that a second
 * bind fails. Numeric addresses are accepted, IPv6 loopback included, while a host name gives a
 * fixed error text. Moving a listener leaves the source empty, and release hands out the
 * descriptor without closing it.
 */
#include "net/local_listener.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvanel::net {
namespace {

TEST(LocalListener, BindsAFreeLoopbackPortNotInheritedByChildren) {
  auto listener = bind_local_listener("127.0.0.1", 0);
  ASSERT_TRUE(listener.has_value()) << listener.error();
  auto port = local_port(*listener);
  ASSERT_TRUE(port.has_value());
  EXPECT_NE(*port, 0);
  EXPECT_NE(::fcntl(listener->fd(), F_GETFD) & FD_CLOEXEC, 0);
  int reuse = 0;
  socklen_t len = sizeof(reuse);
  ASSERT_EQ(::getsockopt(listener->fd(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
  EXPECT_NE(reuse, 0);
  int listening = 0;
  len = sizeof(listening);
  ASSERT_EQ(::getsockopt(listener->fd(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len), 0);
  EXPECT_NE(listening, 0);

  // The port is taken while the listener lives.
  auto second = bind_local_listener("127.0.0.1", *port);
  EXPECT_FALSE(second.has_value());
}

TEST(LocalListener, AddressForms) {
  EXPECT_TRUE(bind_local_listener("::1", 0).has_value());
  auto bad = bind_local_listener("localhost", 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "invalid listen address: localhost");
}

TEST(LocalListener, MovesAndReleases) {
  auto listener = bind_local_listener("127.0.0.1", 0);
  ASSERT_TRUE(listener.has_value());
  LocalListener moved = std::move(*listener);
  EXPECT_FALSE(*listener);
  ASSERT_TRUE(moved);
  const int fd = moved.release();
  EXPECT_FALSE(moved);
  EXPECT_GE(::fcntl(fd, F_GETFD), 0) << "released, not closed";
  ::close(fd);
}

}  // namespace
}  // namespace korvanel::net
