/*
 * Runs each connection as a chain of asynchronous steps on one io_context thread: TLS handshake if
 * wanted, opening request, upgrade handler, WebSocket accept, then a read loop beside a write
 * queue. A step's completion handler starts the next step and holds a shared_ptr that keeps the
 * connection alive. Test threads read the records under the core's mutex, and their sends and
 * closes reach the connection by a post to the io_context.
 */
#include "support/TestWebSocketServer.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <type_traits>

#include "support/Loopback.h"

namespace kt::test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// What tests can see of one connection. The request is complete before the record is shared and
// stays unchanged, so the upgrade handler may read it without the lock; the other fields change
// under ServerCore::mutex.
struct Record {
  RecordedRequest request;
  std::vector<WebSocketMessage> received;
  std::optional<uint16_t> closeCode;
  bool ended = false;
};

// Hides whether the stream is plain or TLS, so that one list holds both. send() and close() may be
// called from any thread; cut() touches the socket directly and belongs on the server thread.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void start() = 0;
  virtual void send(WebSocketMessage message) = 0;
  virtual void close(uint16_t code) = 0;
  virtual void cut() = 0;
};

using UpgradeHandler = TestWebSocketServer::UpgradeHandler;
using MessageHandler = TestWebSocketServer::MessageHandler;

// Everything the connections share with the server.
struct ServerCore {
  asio::io_context io{1};
  // Keeps run() going even when no operation is pending, until the destructor resets it.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  UpgradeHandler upgradeHandler;
  MessageHandler messageHandler;
  bool reading = true;  // false: connections accepted from now on are never read from
  std::vector<std::shared_ptr<Record>> records;          // by connection number
  std::vector<std::shared_ptr<Connection>> connections;  // by connection number
  // Also holds sockets whose opening request has not come, so the destructor can cut those too.
  // Entries stay after their connection ended.
  std::list<std::shared_ptr<Connection>> all;            // every accepted socket (server thread only)

  // Runs f under the lock, then wakes the waiters once it is free. f must not call anything that
  // takes the mutex again. It also serves for plain reads of shared settings.
  template <class F>
  void update(F&& f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    changed.notify_all();
  }

  void accept();
};

// The stream, queue and flags have no lock of their own: they are used on the server thread only,
// and send() and close() get there by posting.
template <bool Tls>
class StreamConnection final : public Connection, public std::enable_shared_from_this<StreamConnection<Tls>> {
  using Next = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  template <class... Args>
  StreamConnection(ServerCore& server, Args&&... args) : server_(server), ws_(std::forward<Args>(args)...) {}

  void start() override {
    if constexpr (Tls) {
      ws_.next_layer().async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](auto ec) {
        if (ec) return self->end();
        self->readRequest();
      });
    } else {
      readRequest();
    }
  }

  void send(WebSocketMessage message) override {
    asio::post(server_.io, [self = this->shared_from_this(), message = std::move(message)]() mutable {
      // A message may come before the handshake is done, since the connection has its number by
      // then; it waits here until pump() finds open_ set.
      self->outbox_.push_back(std::move(message));
      self->pump();
    });
  }

  void close(uint16_t code) override {
    asio::post(server_.io, [self = this->shared_from_this(), code] {
      // Only noted here: pump() sends the close frame once the queue is empty. After send(a),
      // send(b), close(1000) the client gets a, b and then the close frame.
      self->closeCode_ = code;
      self->pump();
    });
  }

  // Drops the connection without a close frame. Pending operations fail, and their handlers then
  // run end().
  void cut() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  void readRequest() {
    // Read as plain HTTP first, so that the upgrade handler can see the request and decline it
    // with a status of its own.
    http::async_read(ws_.next_layer(), buffer_, request_, [self = this->shared_from_this()](auto ec, size_t) {
      if (ec) return self->end();
      self->onRequest();
    });
  }

  void onRequest() {
    auto record = std::make_shared<Record>();
    record->request.method = std::string(request_.method_string());
    record->request.target = std::string(request_.target());
    for (const auto& field : request_) {
      std::string name(field.name_string());
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      record->request.headers[name] = std::string(field.value());
      record->request.headerOrder.push_back(name);
    }
    record->request.body = request_.body();
    UpgradeHandler handler;
    // One locked step gives out the number and fills both lists, so their indexes agree and a
    // connection that is counted can be sent to. The first gets 0.
    server_.update([&] {
      index_ = server_.records.size();
      server_.records.push_back(record);
      server_.connections.push_back(this->shared_from_this());
      handler = server_.upgradeHandler;
    });
    record_ = record;
    // Runs without the lock, so it may call the server's members, but the other connections stand
    // still until it returns.
    int status = handler ? handler(record->request) : 101;
    // A declining status goes out as it is (503 stays 503); 101 for a request that is no WebSocket
    // upgrade becomes 400.
    if (status != 101 || !websocket::is_upgrade(request_)) {
      // Shared with the completion handler, because the response must live until the write is
      // done.
      auto res = std::make_shared<http::response<http::string_body>>(
          static_cast<http::status>(status == 101 ? 400 : status), 11);
      res->body() = "declined";
      res->keep_alive(false);
      res->prepare_payload();
      http::async_write(ws_.next_layer(), *res,
                        [self = this->shared_from_this(), res](auto, size_t) { self->end(); });
      return;
    }
    ws_.async_accept(request_, [self = this->shared_from_this()](auto ec) {
      if (ec) return self->end();
      self->open_ = true;
      bool reading = true;
      // Looked up once per connection, so a later setReading() does not change this one. Without a
      // read pending, the client's messages and its close frame go unnoticed.
      self->server_.update([&] { reading = self->server_.reading; });
      if (reading) self->read();
      self->pump();
    });
  }

  void read() {
    ws_.async_read(readBuffer_, [self = this->shared_from_this()](auto ec, size_t) {
      if (ec) {
        // A connection that drops without a closing handshake leaves closeCode empty. The code is
        // stored before end() sets `ended`, so a test that waited for ended() finds it.
        if (ec == websocket::error::closed) {
          auto code = static_cast<uint16_t>(self->ws_.reason().code);
          self->server_.update([&] { self->record_->closeCode = code; });
        }
        return self->end();
      }
      WebSocketMessage m{
          self->ws_.got_binary() ? WebSocketMessage::Kind::Binary : WebSocketMessage::Kind::Text,
          beast::buffers_to_string(self->readBuffer_.data())};
      // async_read appends to the buffer; without this the next message would start with the bytes
      // of this one.
      self->readBuffer_.consume(self->readBuffer_.size());
      MessageHandler handler;
      self->server_.update([&] {
        self->record_->received.push_back(m);
        handler = self->server_.messageHandler;
      });
      // Called after recording and without the lock, so it may call received() or send(). The next
      // read starts when it returns, which keeps a connection's messages in order.
      if (handler) handler(self->index_, m);
      self->read();
    });
  }

  // Starts the next write, or the close once the queue is empty. The stream allows one write at a
  // time, so writing_ turns further calls away and the completion handler calls again. closing_ is
  // not reset: nothing is written after the close has begun.
  void pump() {
    if (!open_ || writing_ || closing_) return;
    if (outbox_.empty()) {
      if (closeCode_) {
        closing_ = true;
        ws_.async_close(websocket::close_reason(*closeCode_),
                        [self = this->shared_from_this()](auto) { self->end(); });
      }
      return;
    }
    writing_ = true;
    ws_.binary(outbox_.front().kind == WebSocketMessage::Kind::Binary);
    // The write uses the queued bytes in place. The message is popped only on completion, and
    // push_back on a deque does not move the elements already there.
    ws_.async_write(asio::buffer(outbox_.front().data), [self = this->shared_from_this()](auto ec, size_t) {
      self->writing_ = false;
      self->outbox_.pop_front();
      if (ec) return self->end();
      self->pump();
    });
  }

  // May run more than once, as cut() fails a read or write still pending and its handler comes
  // here too; repeating it changes nothing. record_ is null when the connection failed before its
  // request was read, and such a connection has no number.
  void end() {
    open_ = false;
    cut();
    if (record_) server_.update([&] { record_->ended = true; });
  }

  ServerCore& server_;
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
  beast::flat_buffer readBuffer_;
  http::request<http::string_body> request_;
  std::shared_ptr<Record> record_;
  size_t index_ = 0;
  bool open_ = false;
  bool writing_ = false;
  bool closing_ = false;
  // The code the test asked to send; the client's own goes to Record::closeCode.
  std::optional<uint16_t> closeCode_;
  std::deque<WebSocketMessage> outbox_;
};

// Takes one connection and then calls itself for the next. An error, such as the acceptor being
// closed by the destructor, ends the chain.
void ServerCore::accept() {
  acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;
    std::shared_ptr<Connection> c;
    if (tls) {
      c = std::make_shared<StreamConnection<true>>(*this, std::move(socket), *tls);
    } else {
      c = std::make_shared<StreamConnection<false>>(*this, std::move(socket));
    }
    all.push_back(c);
    c->start();
    accept();
  });
}

}  // namespace

struct TestWebSocketServer::Impl : ServerCore {};

TestWebSocketServer::TestWebSocketServer(std::optional<TlsIdentity> tls) : impl_(std::make_unique<Impl>()) {
  if (tls) {
    tls_ = true;
    // Set up before the first accept, which looks at `tls` to choose the stream type. Unusable PEM
    // data throws here, while no thread is running yet.
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(tls->certChainPem));
    impl_->tls->use_private_key(asio::buffer(tls->keyPem), ssl::context::pem);
  }
  port_ = listenOnLoopback(impl_->acceptor);
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

TestWebSocketServer::~TestWebSocketServer() {
  // Posted because the acceptor and the sockets belong to the server thread. Cutting them makes
  // the pending operations fail, and with the work guard gone run() returns when none are left,
  // which lets the join finish.
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& c : impl->all) c->cut();
  });
  impl_->work.reset();
  impl_->thread.join();
}

std::string TestWebSocketServer::base() const {
  return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_);
}

void TestWebSocketServer::setUpgradeHandler(UpgradeHandler h) {
  std::lock_guard lock(impl_->mutex);
  impl_->upgradeHandler = std::move(h);
}

void TestWebSocketServer::setMessageHandler(MessageHandler h) {
  std::lock_guard lock(impl_->mutex);
  impl_->messageHandler = std::move(h);
}

void TestWebSocketServer::setReading(bool reading) {
  std::lock_guard lock(impl_->mutex);
  impl_->reading = reading;
}

size_t TestWebSocketServer::connectionCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records.size();
}

RecordedRequest TestWebSocketServer::request(size_t connection) const {
  std::lock_guard lock(impl_->mutex);
  // at() throws std::out_of_range for a number not given out yet, here and in the other members
  // that take one.
  return impl_->records.at(connection)->request;
}

std::vector<WebSocketMessage> TestWebSocketServer::received(size_t connection) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records.at(connection)->received;
}

std::optional<uint16_t> TestWebSocketServer::closeCode(size_t connection) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records.at(connection)->closeCode;
}

bool TestWebSocketServer::ended(size_t connection) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records.at(connection)->ended;
}

void TestWebSocketServer::send(size_t connection, WebSocketMessage message) {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lock(impl_->mutex);
    c = impl_->connections.at(connection);
  }
  // Called without the lock, as it only posts. On a connection that has ended the message is
  // queued but not written.
  c->send(std::move(message));
}

void TestWebSocketServer::close(size_t connection, uint16_t code) {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lock(impl_->mutex);
    c = impl_->connections.at(connection);
  }
  c->close(code);
}

bool TestWebSocketServer::waitFor(const std::function<bool()>& done,
                                  std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(impl_->mutex);
  for (;;) {
    // `done` usually calls members that take this mutex, so it must run unlocked. A change made
    // between the check and the wait is picked up by the next re-check.
    lock.unlock();
    bool ok = done();
    lock.lock();
    if (ok) return true;
    // Re-check at least every 50 ms: `done` may also depend on state outside the server.
    if (std::chrono::steady_clock::now() >= until) {
      // One last check after the deadline, so that something that came during the final wait still
      // counts.
      lock.unlock();
      return done();
    }
    // With a timeout of 120 ms and no news, the waits end at about 50, 100 and 120 ms.
    impl_->changed.wait_until(
        lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  }
}

}  // namespace kt::test
