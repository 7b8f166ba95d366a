#include "support/SilentListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/Loopback.h"

namespace kt::test {

SilentListener::SilentListener() {
  auto s = listenOnLoopback();
  if (s.fd < 0) throw std::runtime_error("no listening socket on 127.0.0.1");
  fd_ = s.fd;
  port_ = s.port;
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
