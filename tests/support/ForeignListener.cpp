/*
 * Holds a listening socket, created under another file-system uid when asked, and drains what
 * clients sent to it. Only the creation runs under that uid, since it fixes the owner the kernel
 * reports. Both early returns leave fd_ at -1.
 */
#include "support/ForeignListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/Loopback.h"

namespace kt::test {

ForeignListener::ForeignListener(uint16_t port, Owner owner) {
  const bool anotherUser = owner == Owner::AnotherUser;
  if (anotherUser && geteuid() != 0) return;
  constexpr uid_t NOBODY = 65534;
  if (anotherUser) setfsuid(NOBODY);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Switched back before the result is checked, so a failed socket() does not leave the thread
  // with nobody's uid.
  if (anotherUser) setfsuid(0);
  if (fd < 0) return;
  auto s = listenOnLoopback({.fd = fd, .port = port});
  fd_ = s.fd;
  port_ = s.port;
}

ForeignListener::~ForeignListener() {
  if (fd_ >= 0) close(fd_);
}

std::string ForeignListener::received() {
  std::string all;
  for (;;) {
    // The listener is non-blocking, so this fails and ends the loop once no connection is waiting.
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) break;
    char buf[4096];
    pollfd p{c, POLLIN, 0};
    // The second starts anew after each read: it limits silence, not the whole connection.
    while (poll(&p, 1, 1000) > 0) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
    close(c);
  }
  return all;
}

}  // namespace kt::test
