/*
 * Turns a given or new IPv4 socket into a loopback listener, holding the descriptor until it is
 * returned or, on failure, closed.
 */
#include "support/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kt::test {

LoopbackSocket listenOnLoopback(const ListenOptions& o) {
  const int fd = o.fd >= 0 ? o.fd : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | o.socketFlags, 0);
  if (fd < 0) return {};
  if (o.receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &o.receiveBuffer, sizeof o.receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(o.port);
  if (o.port != 0) {
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  socklen_t n = sizeof a;
  // The calls run in this order and stop at the first failure. getsockname() overwrites `a`, which
  // is how a request for port 0 yields the real port.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd, o.backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    ::close(fd);
    return {};
  }
  return {fd, ntohs(a.sin_port)};
}

}  // namespace kt::test
