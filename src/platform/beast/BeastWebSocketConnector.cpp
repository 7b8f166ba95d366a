// The whole TLS WebSocket client lives in this one translation unit: Beast with OpenSSL is slow to compile.
#include "platform/beast/BeastWebSocketConnector.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "core/LoopbackListener.h"
#include "platform/ThreadName.h"
#include "platform/WebSocketAddress.h"

namespace kt {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// How long a closing handshake may still run after the handle is gone.
constexpr auto RELEASE_GRACE = std::chrono::seconds(5);

Error networkError(const boost::system::error_code& ec) {
  return platformError("WebSocket", ec.value(), ec.message());
}

Error closedError() {
  return recorderError("The WebSocket connection is closed.");
}

// One connection. Every member function below runs on the session's own I/O thread; the public entry
// points (start, send, receive, close, release) post onto it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  virtual ~Session() = default;
  virtual void start() = 0;
  // Runs the session's I/O until the session has ended, on the thread the connector gives it.
  virtual void run() = 0;
  virtual void send(WebSocketMessage message, Callback<void> done) = 0;
  virtual void receive(Callback<WebSocketMessage> done) = 0;
  virtual void close(uint16_t code) = 0;
  virtual void release() = 0;
  // Ends the session at once: its connector is going away.
  virtual void shutdown() = 0;

  // Set once the session's thread has ended for good; calls then fail (or do nothing) at once.
  std::atomic<bool> abandoned{false};
};

// Tls picks the stream type at compile time; the rest of the logic is shared. state_ moves from
// Connecting through Open and Closing to Closed, and a failure jumps straight to Closed. One
// thread runs io_, so the private fields need no lock as long as they are touched only in handlers
// running there. Each handler holds shared(), which keeps the session alive until it has run.
template <bool Tls>
class StreamSession final : public Session {
  using Next = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;
  using Ws = websocket::stream<Next>;

 public:
  StreamSession(WebSocketAddress target, std::vector<std::pair<std::string, std::string>> headers,
                std::chrono::seconds timeout, std::shared_ptr<ssl::context> tls)
      : target_(std::move(target)),
        headers_(std::move(headers)),
        timeout_(timeout),
        tls_(std::move(tls)),
        resolver_(io_),
        releaseTimer_(io_) {
    if constexpr (Tls) {
      ws_.emplace(io_, *tls_);
    } else {
      ws_.emplace(io_);
    }
  }

  void start() override {
    asio::post(io_, [self = shared()] { self->resolve(); });
  }

  // The io_context runs out of work once the handle is gone and the connection has ended.
  void run() override { io_.run(); }

  void send(WebSocketMessage message, Callback<void> done) override {
    // After the thread has ended a posted handler would never run, so the completion is called
    // here, on the caller's thread.
    if (abandoned) {
      if (done) done(closedError());
      return;
    }
    asio::post(io_, [self = shared(), message = std::move(message), done = std::move(done)]() mutable {
      // Once a close is wanted nothing may join the queue, even though the messages already in it
      // still go out. error_ keeps the first cause, so a late caller learns why the connection
      // ended.
      if (self->state_ == State::Closed || self->closeWanted_) {
        if (done) done(self->error_.value_or(closedError()));
        return;
      }
      self->outbox_.push_back(Outgoing{std::move(message), std::move(done)});
      self->pumpWrites();
    });
  }

  void receive(Callback<WebSocketMessage> done) override {
    if (abandoned) {
      done(closedError());
      return;
    }
    asio::post(io_, [self = shared(), done = std::move(done)]() mutable {
      if (self->receiver_) {
        done(recorderError("A receive is already outstanding."));
        return;
      }
      if (self->state_ == State::Closed) {
        done(self->error_.value_or(closedError()));
        return;
      }
      self->receiver_ = std::move(done);
      self->pumpRead();
    });
  }

  void close(uint16_t code) override {
    if (abandoned) return;
    asio::post(io_, [self = shared(), code] {
      if (self->state_ == State::Closed || self->closeWanted_) return;
      self->closeWanted_ = true;
      self->closeCode_ = code;
      self->pumpWrites();  // while still connecting, the close follows the queued messages once open
    });
  }

  void release() override {
    if (abandoned) return;
    asio::post(io_, [self = shared()] {
      // Tells later ends of the connection, in fail() and startClose(), to end the thread as well;
      // before release it stays up to answer calls.
      self->released_ = true;
      // A closing handshake that was asked for (and the messages queued before it) may still finish.
      if (self->closeWanted_ && self->state_ != State::Closed) {
        // With a close wanted, the peer has five seconds: if it answers after one, startClose()'s
        // handler ends the thread and the cancelled timer returns with an error; if not, the timer
        // cuts the connection.
        self->releaseTimer_.expires_after(RELEASE_GRACE);
        self->releaseTimer_.async_wait([self](const boost::system::error_code& ec) {
          if (ec) return;
          self->finish(closedError());
          self->endThread();
        });
        return;
      }
      self->finish(closedError());
      self->endThread();
    });
  }

  void shutdown() override {
    // Unlike release(), this gives a pending close no grace, so that the connector's destructor
    // need not wait for the peer.
    asio::post(io_, [self = shared()] {
      self->finish(closedError());
      self->endThread();
    });
  }

 private:
  enum class State { Connecting, Open, Closing, Closed };
  struct Outgoing {
    WebSocketMessage message;
    Callback<void> done;
  };

  std::shared_ptr<StreamSession> shared() {
    return std::static_pointer_cast<StreamSession>(shared_from_this());
  }
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(*ws_); }

  void resolve() {
    if (state_ != State::Connecting) return;
    resolver_.async_resolve(
        target_.host, target_.port,
        [self = shared()](const boost::system::error_code& ec, tcp::resolver::results_type found) {
          self->onResolved(ec, std::move(found));
        });
  }

  void onResolved(const boost::system::error_code& ec, const tcp::resolver::results_type& found) {
    // release() or shutdown() may have closed the session while this completion was already
    // queued, even a successful one; each connecting step therefore checks the state before it
    // starts the next.
    if (state_ != State::Connecting) return;
    if (ec) return fail(networkError(ec));
    std::vector<tcp::endpoint> endpoints;
    // If a loopback-only host resolves to one loopback and one LAN address, only the first is
    // kept; with none left the session fails before any connection attempt.
    for (const auto& entry : found) {
      if (!target_.loopbackOnly || entry.endpoint().address().is_loopback())
        endpoints.push_back(entry.endpoint());
    }
    if (endpoints.empty()) return fail(recorderError(WebSocketAddress::PLAIN_NOT_LOCAL));
    // One limit covers the attempts on all endpoints together. It starts anew for the TLS
    // handshake and again for the WebSocket handshake, so a timeout of 10 s allows up to 30 s over
    // the three steps; name resolution is not counted.
    lowest().expires_after(timeout_);
    lowest().async_connect(endpoints, [self = shared()](const boost::system::error_code& ec,
                                                        const tcp::endpoint&) { self->onConnected(ec); });
  }

  void onConnected(const boost::system::error_code& ec) {
    if (state_ != State::Connecting) return;
    if (ec) return fail(networkError(ec));
    boost::system::error_code ignored;
    // Another local user's program on a loopback port gets nothing: not the key, not the audio. The
    // accepting side of this very connection is judged.
    boost::system::error_code peerError, localError;
    tcp::endpoint peer = lowest().socket().remote_endpoint(peerError);
    tcp::endpoint local = lowest().socket().local_endpoint(localError);
    if (peerError || localError) return fail(networkError(peerError ? peerError : localError));
    if (auto trusted = LoopbackListener::checkConnected({.localIp = local.address().to_string(),
                                                         .localPort = local.port(),
                                                         .remoteIp = peer.address().to_string(),
                                                         .remotePort = peer.port()});
        !trusted) {
      return fail(trusted.error());
    }
    lowest().socket().set_option(tcp::no_delay(true), ignored);
    if constexpr (Tls) {
      auto& tlsStream = ws_->next_layer();
      if (!isIpLiteral(target_.host))
        SSL_set_tlsext_host_name(tlsStream.native_handle(), target_.host.c_str());
      tlsStream.set_verify_mode(ssl::verify_peer);
      tlsStream.set_verify_callback(ssl::host_name_verification(target_.host));
      lowest().expires_after(timeout_);
      tlsStream.async_handshake(ssl::stream_base::client,
                                [self = shared()](const boost::system::error_code& ec) {
                                  if (self->state_ != State::Connecting) return;
                                  if (ec) return self->fail(networkError(ec));
                                  self->handshake();
                                });
    } else {
      handshake();
    }
  }

  void handshake() {
    // The TCP layer's deadline from the earlier step would otherwise still fire and cut an open
    // connection; from here the WebSocket layer keeps the time.
    lowest().expires_never();
    websocket::stream_base::timeout limits{};
    // This limit also bounds the closing handshake. With no idle limit and no pings, a quiet
    // connection stays open for as long as the peer and the network hold it.
    limits.handshake_timeout = timeout_;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_->set_option(limits);
    ws_->set_option(websocket::stream_base::decorator([headers = headers_](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    ws_->auto_fragment(false);
    ws_->async_handshake(target_.hostHeader, target_.path,
                         [self = shared()](const boost::system::error_code& ec) {
                           if (self->state_ != State::Connecting) return;
                           if (ec) return self->fail(networkError(ec));
                           // Messages queued while connecting go first, then a receive that was
                           // already waiting gets its read. If a close was asked for and nothing
                           // is queued, pumpWrites() moves straight on to Closing.
                           self->state_ = State::Open;
                           self->pumpWrites();
                           self->pumpRead();
                         });
  }

  // Keeps one write in flight, as Beast requires, and starts the close only once the queue is
  // empty. With A being written, B queued and a close wanted, onWritten() for A sends B, and
  // onWritten() for B finds the queue empty and calls startClose().
  void pumpWrites() {
    if (state_ != State::Open || writing_) return;
    if (outbox_.empty()) {
      if (closeWanted_) startClose();
      return;
    }
    // asio::buffer() only points at the data, so the message must stay in inFlight_ until the
    // write completes.
    inFlight_ = std::move(outbox_.front());
    outbox_.pop_front();
    writing_ = true;
    ws_->binary(inFlight_->message.kind == WebSocketMessage::Kind::Binary);
    ws_->async_write(asio::buffer(inFlight_->message.data),
                     [self = shared()](const boost::system::error_code& ec, size_t) { self->onWritten(ec); });
  }

  void onWritten(const boost::system::error_code& ec) {
    writing_ = false;
    // The message in flight is answered here and not by finish(), which handles only the queued
    // ones; so its completion runs once, even when the session closed during the write.
    Outgoing sent = std::move(*inFlight_);
    inFlight_.reset();
    if (sent.done) sent.done(ec ? Result<void>(networkError(ec)) : Result<void>());
    if (ec) return fail(networkError(ec));
    pumpWrites();
  }

  void startClose() {
    state_ = State::Closing;
    ws_->async_close(websocket::close_reason(closeCode_),
                     [self = shared()](const boost::system::error_code& ec) {
                       self->finish(ec ? networkError(ec) : closedError());
                       self->cut();
                       if (self->released_) self->endThread();
                     });
  }

  void pumpRead() {
    // Reads only on demand: with no receive waiting, incoming messages stay in the network
    // buffers, and pings and the peer's close frame go unanswered until something reads again.
    if (!receiver_ || reading_ || (state_ != State::Open && state_ != State::Closing)) return;
    reading_ = true;
    ws_->async_read(readBuffer_,
                    [self = shared()](const boost::system::error_code& ec, size_t) { self->onRead(ec); });
  }

  void onRead(boost::system::error_code ec) {
    reading_ = false;
    // A read may have succeeded with its handler still queued when endThread()'s reset ran; ws_ is
    // then empty and must not be asked for the message kind.
    if (!ec && !ws_) ec = asio::error::operation_aborted;
    if (ec) {
      // While our own close is under way the close operation ends the session when it completes.
      if (state_ == State::Closing) {
        deliver(networkError(ec));
      } else {
        fail(networkError(ec));
      }
      return;
    }
    WebSocketMessage message{
        ws_->got_binary() ? WebSocketMessage::Kind::Binary : WebSocketMessage::Kind::Text,
        beast::buffers_to_string(readBuffer_.data())};
    // async_read() appends to the buffer, so the delivered bytes are removed, or the next message
    // would begin with them.
    readBuffer_.consume(readBuffer_.size());
    deliver(std::move(message));
  }

  void deliver(Result<WebSocketMessage> r) {
    auto done = std::move(receiver_);
    receiver_ = nullptr;
    if (done) done(std::move(r));
  }

  // The connection is unusable from now on: every completion still waiting gets `e`.
  void finish(const Error& e) {
    // The first error stands; later calls find Closed and do nothing, so fail(), release() and the
    // close handler may all end the same session.
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    error_ = e;
    deliver(e);
    auto waiting = std::move(outbox_);
    outbox_.clear();
    for (auto& item : waiting) {
      if (item.done) item.done(e);
    }
  }

  void fail(const Error& e) {
    finish(e);
    cut();
    if (released_) endThread();
  }

  // Cancels every operation on the socket; their handlers then run with an error and do nothing more.
  void cut() {
    resolver_.cancel();
    if (!ws_) return;
    boost::system::error_code ignored;
    lowest().socket().close(ignored);
  }

  // May run more than once. run() returns when the work guard is gone and the handlers still
  // queued, including the reset, have run.
  void endThread() {
    cut();
    releaseTimer_.cancel();
    // The stream's own handshake timer outlives a failed handshake (up to `timeout_`) and would keep the
    // thread alive that long: the stream goes once the cancelled operations have run.
    asio::post(io_, [self = shared()] { self->ws_.reset(); });
    work_.reset();
  }

  // Declared first and so destroyed last: the guard, stream, resolver and timer all refer to it.
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  WebSocketAddress target_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::chrono::seconds timeout_;
  std::shared_ptr<ssl::context> tls_;
  std::optional<Ws> ws_;
  tcp::resolver resolver_;
  asio::steady_timer releaseTimer_;
  beast::flat_buffer readBuffer_;

  State state_ = State::Connecting;
  std::optional<Error> error_;
  std::deque<Outgoing> outbox_;
  std::optional<Outgoing> inFlight_;
  bool writing_ = false;
  Callback<WebSocketMessage> receiver_;
  bool reading_ = false;
  bool closeWanted_ = false;
  uint16_t closeCode_ = 1000;
  bool released_ = false;
};

// What the caller holds. Dropping it only posts release(), so the session may live on for a
// pending close; its thread holds a reference of its own.
class Handle final : public WebSocket {
 public:
  explicit Handle(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  ~Handle() override { session_->release(); }
  void send(WebSocketMessage message, Callback<void> done) override {
    session_->send(std::move(message), std::move(done));
  }
  void receive(Callback<WebSocketMessage> done) override { session_->receive(std::move(done)); }
  void close(uint16_t code) override { session_->close(code); }

 private:
  std::shared_ptr<Session> session_;
};

}  // namespace

struct BeastWebSocketConnector::Impl {
  struct Worker {
    // Weak, so that the list does not keep ended sessions alive; finished is held separately
    // because it is read after the session may be gone.
    std::weak_ptr<Session> session;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  std::shared_ptr<ssl::context> tls;
  std::mutex mutex;
  std::list<Worker> workers;

  // Joins the threads of sessions that have ended.
  void reap() {
    // finished is the last thing a thread sets, so a join under the lock is brief. connect() is
    // what calls this, so ended threads wait for the next connect() or the destructor.
    std::lock_guard lock(mutex);
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->finished->load()) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Must not run on a session's thread, for instance in a completion, as a thread cannot join
  // itself. All sessions are told to stop before the first join, so they wind down side by side.
  ~Impl() {
    std::list<Worker> all;
    {
      std::lock_guard lock(mutex);
      all.swap(workers);
    }
    for (auto& w : all) {
      if (auto s = w.session.lock()) s->shutdown();
    }
    for (auto& w : all) {
      w.thread.join();
      if (auto s = w.session.lock()) s->abandoned = true;
    }
  }
};

BeastWebSocketConnector::BeastWebSocketConnector() : BeastWebSocketConnector(Options{}) {}

BeastWebSocketConnector::BeastWebSocketConnector(Options options) : impl_(std::make_unique<Impl>()) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  // Failures leave the store without those certificates: connections then fail verification, never pass it.
  ctx->set_default_verify_paths(ec);
  if (!options.extraCaPem.empty()) ctx->add_certificate_authority(asio::buffer(options.extraCaPem), ec);
  ctx->set_verify_mode(ssl::verify_peer, ec);
  impl_->tls = std::move(ctx);
}

BeastWebSocketConnector::~BeastWebSocketConnector() = default;

// Only a bad address is reported here. Resolving, connecting and the handshakes happen later on
// the new thread, and their errors reach the caller through send and receive completions.
Result<std::shared_ptr<WebSocket>> BeastWebSocketConnector::connect(const WebSocketRequest& request) {
  auto target = WebSocketAddress::parse(request.url);
  if (!target) return target.error();
  std::shared_ptr<Session> session;
  if (target->tls) {
    session = std::make_shared<StreamSession<true>>(std::move(*target), request.headers, request.timeout,
                                                    impl_->tls);
  } else {
    session =
        std::make_shared<StreamSession<false>>(std::move(*target), request.headers, request.timeout, nullptr);
  }
  impl_->reap();
  session->start();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([session, finished]() mutable {
    nameThisThread("websocket");
    session->run();
    // The thread drops its reference before it reports itself finished, so destroying the session,
    // if this was the last one, is also over by then.
    session.reset();
    finished->store(true);
  });
  {
    std::lock_guard lock(impl_->mutex);
    impl_->workers.push_back(Impl::Worker{session, std::move(thread), finished});
  }
  return std::shared_ptr<WebSocket>(std::make_shared<Handle>(std::move(session)));
}

}  // namespace kt
