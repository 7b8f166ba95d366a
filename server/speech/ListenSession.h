#pragma once
// One connection of the streaming speech service, after its opening request was accepted.
//
// In: binary messages of 16-bit little-endian PCM, frames interleaved by channel (a message may end inside
// a frame; the rest is joined to the next); text messages {"type": "CloseStream"} (recognise what is left,
// answer the last results, then close with 1000), {"type": "Finalize"} (the same without closing) and
// {"type": "KeepAlive"}. Out: "Results" messages (see ChannelRecognizer), and {"type": "Metadata", ...}
// before the closing handshake.
// The connection is closed with 1011 when nothing arrives for the idle time (before CloseStream), with 1008
// when audio arrives much faster than it can be recognised, and with 1013 at once when it was opened without
// a slot (too many speech connections overall or for the account, see Slots). A client that does not read
// loses the connection outright: when results wait unwritten at the idle time or pile up past a thousand,
// and when a closing handshake has not ended two seconds after it began.
//
// Threads: the WebSocket runs on a strand of the server's I/O context; recognition runs on the recognition
// pool and hands its messages back to the strand.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "server/speech/ChannelRecognizer.h"
#include "server/speech/ListenParams.h"

namespace kt::server {

class ListenSession : public std::enable_shared_from_this<ListenSession> {
 public:
  struct Limits {
    std::chrono::milliseconds idle{30000};
    size_t maxBacklogSamples = 16000 * 600;  // ten minutes of audio waiting per channel
  };

  // `slot` and `connection` are held while the connection lasts; a null slot: refused with 1013 once open.
  ListenSession(boost::beast::tcp_stream&& stream, ListenParams params, models::SpeechModels& models,
                boost::asio::any_io_executor recognition, Limits limits, std::shared_ptr<void> slot,
                std::shared_ptr<void> connection);
  ~ListenSession();

  // Completes the WebSocket handshake for `request` and serves the connection until it closes.
  void run(boost::beast::http::request<boost::beast::http::empty_body> request);

 private:
  void read();
  void onMessage();
  void onAudio(const char* data, size_t size);
  void onControl(const std::string& text);
  void finalize(bool thenClose);
  void send(std::string text);
  void writeNext();
  void closeWith(boost::beast::websocket::close_code code, const std::string& reason);
  void startClose();
  void armIdle();
  void stop();

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  models::SpeechModels& models_;
  boost::asio::any_io_executor recognition_;
  ListenParams params_;
  Limits limits_;
  boost::beast::flat_buffer buffer_;
  boost::asio::steady_timer idle_;
  std::vector<std::shared_ptr<ChannelRecognizer>> recognizers_;
  std::vector<char> partialFrame_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
  bool closing_ = false;         // CloseStream arrived: no more audio is taken
  bool closeRequested_ = false;  // the closing handshake starts once the outbox is empty
  bool closeStarted_ = false;
  bool stopped_ = false;
  boost::beast::websocket::close_reason closeReason_;
  size_t framesReceived_ = 0;
  std::string requestId_;
  std::shared_ptr<void> slot_;
  std::shared_ptr<void> connection_;
};

}  // namespace kt::server
