/*
 * Answers HTTP/1.1 on loopback with blocking calls: one thread accepts, and a thread per accepted
 * socket loops over that connection's requests. A request is read to its end, handed to the
 * handler, recorded and then answered after the reply's delay, so waitForRequests may return
 * before the answer has gone out. One mutex guards the handler, the records and the lists of
 * sockets and threads.
 */
#include "support/TestHttpServer.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <list>

#include "support/Loopback.h"

namespace kt::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct TestHttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread acceptThread;
  std::atomic<bool> stopping{false};
  size_t maxStoredBody;
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  Handler handler;
  std::vector<RecordedRequest> requests;
  std::list<std::thread> connections;
  std::list<std::shared_ptr<tcp::socket>> sockets;

  void serve(std::shared_ptr<tcp::socket> sock) {
    // Outlives the loop because a read may also fetch the start of the next request, which the
    // next read_header needs.
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      http::request_parser<http::buffer_body> parser;
      // Beast's default limit for request bodies (1 MB) would fail large uploads.
      parser.body_limit(boost::none);
      http::read_header(*sock, buffer, parser, ec);
      if (ec) return;
      RecordedRequest rec;
      auto& msg = parser.get();
      rec.method = std::string(msg.method_string());
      rec.target = std::string(msg.target());
      for (auto& f : msg) {
        std::string name(f.name_string());
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        rec.headers[name] = std::string(f.value());
        rec.headerOrder.push_back(name);
      }
      std::vector<char> chunk(64 * 1024);
      while (!parser.is_done()) {
        msg.body().data = chunk.data();
        msg.body().size = chunk.size();
        http::read(*sock, buffer, parser, ec);
        // need_buffer means the chunk is full while more body may follow, not a failure.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) return;
        // The read leaves the unused space in size: with 536 left, 65536 - 536 = 65000 bytes came.
        size_t got = chunk.size() - msg.body().size;
        rec.bodyBytes += got;
        if (rec.body.size() + got <= maxStoredBody) rec.body.append(chunk.data(), got);
      }
      Handler h;
      {
        std::lock_guard lock(mutex);
        // Copied so that the handler runs without the lock: it may call the server's own methods,
        // and several connections may be in it at once.
        h = handler;
      }
      Reply reply = h ? h(rec) : Reply{};
      {
        std::lock_guard lock(mutex);
        // Recorded after the handler ran, so requestCount() called inside it does not include the
        // current request.
        requests.push_back(rec);
      }
      arrived.notify_all();
      if (reply.delay.count() > 0) {
        auto until = std::chrono::steady_clock::now() + reply.delay;
        // Short sleeps let the destructor cut a long delay short.
        while (!stopping && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      if (reply.reset || stopping) {
        // Under the lock: the destructor shuts the recorded sockets down from its own thread.
        std::lock_guard lock(mutex);
        // A linger time of zero makes close() send a reset instead of an orderly end of stream.
        sock->set_option(asio::socket_base::linger(true, 0), ec);
        sock->close(ec);
        return;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
      res.set(http::field::content_type, reply.contentType);
      res.body() = reply.body;
      res.keep_alive(msg.keep_alive());
      res.prepare_payload();
      http::write(*sock, res, ec);
      if (ec || !res.keep_alive()) {
        // Only the sending side ends here; `sockets` keeps the socket itself open until Impl goes.
        sock->shutdown(tcp::socket::shutdown_send, ec);
        return;
      }
    }
  }
};

TestHttpServer::TestHttpServer(Handler handler, size_t maxStoredBody) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->maxStoredBody = maxStoredBody;
  port_ = listenOnLoopback(impl_->acceptor);
  impl_->acceptThread = std::thread([impl = impl_.get()] {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(impl->io);
      beast::error_code ec;
      impl->acceptor.accept(*sock, ec);
      if (ec || impl->stopping) return;
      std::lock_guard lock(impl->mutex);
      impl->sockets.push_back(sock);
      impl->connections.emplace_back([impl, sock] { impl->serve(sock); });
    }
  });
}

TestHttpServer::~TestHttpServer() {
  // Set before the wake-up connection, or the accept loop would serve it and block in accept()
  // again.
  impl_->stopping = true;
  beast::error_code ec;
  // Wake the blocking accept() by connecting once; the acceptor is closed only after its thread ended,
  // since it must not be touched from two threads at once.
  {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  }
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  impl_->acceptor.close(ec);
  std::list<std::thread> conns;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& s : impl_->sockets) s->shutdown(tcp::socket::shutdown_both, ec);
    // Moved out so that the joins run without the lock, which the threads may still need to
    // finish.
    conns.swap(impl_->connections);
  }
  for (auto& t : conns) t.join();
}

void TestHttpServer::setHandler(Handler h) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(h);
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

size_t TestHttpServer::requestCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

bool TestHttpServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // n counts from the server's start: after two requests, waiting for one more takes n = 3.
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

uint16_t closedPort() {
  asio::io_context io;
  // Port 0 lets the system pick a free port.
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t p = a.local_endpoint().port();
  a.close();
  return p;
}

}  // namespace kt::test
