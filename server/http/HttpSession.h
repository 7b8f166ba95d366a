#pragma once
// One HTTP connection of the local backend: reads each request's head, then either reads its body (at most
// maxJsonBytes) and answers through the router, streams an upload PUT to its file, or hands a WebSocket
// upgrade to a ListenSession, or reads a whole recording for a pre-recorded transcription. Keep-alive is
// honoured; after a refusal whose body was not read, the connection is closed gracefully (the rest of the
// body is read and dropped for a moment, so the answer arrives).
//
// Before anything else the head must pass the RequestGuard (Host, Origin). Requests that wait for the
// database (the sign-in's decision too) run on the `database` executor, and the statements of a GET stop
// when the client closes the connection before the answer; work that takes long (password hashing, probing
// and hashing a finished upload) on the `work` executor, and the answer is written back on the strand; at
// most `maxQueuedSignIns` sign-ins wait for it (of which at most half create accounts, so that a flood of
// made-up addresses leaves room for existing accounts), more are answered 429.
//
// Threads: runs on a strand of the server's I/O context.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "server/http/RequestGuard.h"
#include "server/http/Router.h"
#include "server/http/Slots.h"
#include "server/speech/ListenSession.h"

namespace kt::server {

class Cancellation;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  struct Context {
    Router& router;
    models::SpeechModels& models;
    boost::asio::any_io_executor recognition;
    size_t maxJsonBytes;
    uint64_t maxUploadBytes;
    ListenSession::Limits listenLimits;
    const RequestGuard& guard;
    Slots& speechSlots;
    boost::asio::any_io_executor work;  // long work, off the I/O threads
    size_t maxQueuedSignIns;
    std::atomic<size_t>& queuedSignIns;
    std::atomic<size_t>& queuedCreations;
    boost::asio::any_io_executor database;  // requests that wait for the database, off the I/O threads
    boost::asio::any_io_executor passes;    // pre-recorded transcriptions: one low-priority thread
    uint64_t maxListenBodyBytes;
    const std::atomic<bool>& stopping;  // the server is going: long work stops
  };

  // Who the client is (see ApiRequest::peerUid).
  struct Peer {
    std::optional<uint32_t> uid;
    bool owner = false;
  };

  // `connection` is held for as long as the connection lasts (it counts open connections).
  HttpSession(boost::asio::ip::tcp::socket&& socket, const Context& context, std::shared_ptr<void> connection,
              Peer peer);
  void run() { readHeader(); }

 private:
  using Head = boost::beast::http::request_parser<boost::beast::http::empty_body>;

  void readHeader();
  void onHeader();
  // The declared length exceeds `limit` (a chunked body is held to the limit while it is read).
  bool tooLarge(uint64_t limit) const;
  void readBody(ApiRequest head);
  void readUpload(ApiRequest head, Uploads::Claim claim);
  // Reads a pre-recorded transcription's audio, recognises it on the `passes` executor and answers it.
  void readRecording(ApiRequest head, ListenParams params);
  ApiResponse transcribeRecording(const std::string& body, ListenParams params,
                                  const std::function<bool()>& abort);
  // Answers "100 Continue" first when the client waits for it, then runs `next`.
  void continueThen(const ApiRequest& head, std::function<void()> next);
  void respond(const ApiResponse& response, bool keepAlive);
  // Runs `work` on `executor` (after `delay`), then answers what it made. `stopsWithClient`: its database
  // statements stop when the client closes the connection first.
  void respondLater(std::function<ApiResponse()> work, bool keepAlive, boost::asio::any_io_executor executor,
                    std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                    bool stopsWithClient = false);
  void answer(const ApiRequest& request, bool keepAlive);
  void proceed(std::variant<ApiResponse, Router::Deferred> verdict, bool keepAlive);
  // Until `done`, cancels `cancellation` when the client closes or resets the connection.
  void watchForHangUp(std::shared_ptr<Cancellation> cancellation, std::shared_ptr<std::atomic<bool>> done);
  void lingeringClose();
  void drainRest();
  static ApiRequest headOf(const Head& parser);

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  const Context& context_;
  std::optional<Head> head_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> body_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::file_body>> upload_;
  std::vector<char> drain_;
  std::shared_ptr<void> connection_;
  Peer peer_;
};

}  // namespace kt::server
