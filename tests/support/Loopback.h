#pragma once
// Listening on 127.0.0.1 at a port the system picks, for the test servers and listeners: the one place
// they make their listening sockets.
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

namespace kt::test {

// Opens `acceptor` on 127.0.0.1 at a port the system picks, listens, and returns the port.
inline uint16_t listenOnLoopback(boost::asio::ip::tcp::acceptor& acceptor) {
  namespace asio = boost::asio;
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(ep.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  return acceptor.local_endpoint().port();
}

// The same as a plain socket.
struct ListenOptions {
  int fd = -1;            // a socket already made (IPv4, stream); -1: one is made here (close-on-exec)
  int socketFlags = 0;    // added to socket()'s type when one is made here, e.g. SOCK_NONBLOCK
  int receiveBuffer = 0;  // SO_RCVBUF set before listen, so that accepted sockets keep it; 0: the default
  int backlog = 16;
  uint16_t port =
      0;  // 0: a port the system picks; else this one (SO_REUSEADDR, so a just-closed one is free)
};

struct LoopbackSocket {
  int fd = -1;  // -1: none could be made (a given socket is closed too); the caller closes it
  uint16_t port = 0;
};

LoopbackSocket listenOnLoopback(const ListenOptions& options = {});

}  // namespace kt::test
