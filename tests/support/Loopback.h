#pragma once
// Listening on 127.0.0.1, for the test servers.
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

}  // namespace kt::test
