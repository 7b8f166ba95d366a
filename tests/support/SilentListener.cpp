#include "support/SilentListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace kt::test {

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("no listening socket on 127.0.0.1");
  }
  port_ = ntohs(a.sin_port);
}

SilentListener::~SilentListener() {
  ::close(fd_);
}

bool SilentListener::waitForConnection(std::chrono::milliseconds timeout) const {
  // A listening socket reads as ready once a connection is complete in its queue; nothing is accepted.
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && (p.revents & POLLIN);
}

}  // namespace kt::test
