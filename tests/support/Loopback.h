#pragma once
// A TCP socket listening on 127.0.0.1 at a port the system picks: the one way the test helpers make one.
#include <cstdint>

namespace kt::test {

struct ListenOptions {
  int fd = -1;            // a socket already made (IPv4, stream); -1: one is made here (close-on-exec)
  int socketFlags = 0;    // added to socket()'s type when one is made here, e.g. SOCK_NONBLOCK
  int receiveBuffer = 0;  // SO_RCVBUF set before listen, so that accepted sockets keep it; 0: the default
  int backlog = 16;
};

struct LoopbackSocket {
  int fd = -1;  // -1: none could be made (a given socket is closed too); the caller closes it
  uint16_t port = 0;
};

LoopbackSocket listenOnLoopback(const ListenOptions& options = {});

}  // namespace kt::test
