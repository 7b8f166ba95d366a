#include "support/ForeignListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kt::test {

ForeignListener::ForeignListener() {
  if (geteuid() != 0) return;
  constexpr uid_t NOBODY = 65534;
  setfsuid(NOBODY);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  setfsuid(0);
  if (fd < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
  port_ = ntohs(a.sin_port);
}

ForeignListener::~ForeignListener() {
  if (fd_ >= 0) close(fd_);
}

std::string ForeignListener::received() {
  std::string all;
  for (;;) {
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) break;
    char buf[4096];
    pollfd p{c, POLLIN, 0};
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
