/*
 * Serves one streaming connection as a chain of asynchronous operations on the socket's strand.
 * Binary messages are cut into samples and fed to one recogniser per recognised stream; the
 * results are posted back to the strand, queued in an outbox and written one at a time. The read,
 * write and close handlers hold shared pointers and so keep the session alive, while timers and
 * recogniser callbacks hold weak ones. An orderly close waits until the outbox is empty; errors
 * and clients that do not read lead to stop, which closes the socket at once.
 */
#include "server/speech/ListenSession.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "server/accounts/Crypto.h"
#include "server/http/BoundedJson.h"

namespace kt::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;

namespace {
constexpr size_t MAX_MESSAGE_BYTES = 1 << 20;
// Results waiting to be written; more means the client does not read them.
constexpr size_t MAX_OUTBOX = 1000;
// How long a closing handshake may take before the socket is simply closed.
constexpr auto CLOSE_GRACE = std::chrono::seconds(2);
}  // namespace

ListenSession::ListenSession(beast::tcp_stream&& stream, ListenParams params, models::SpeechModels& models,
                             asio::any_io_executor recognition, Limits limits, std::shared_ptr<void> slot,
                             std::shared_ptr<void> connection)
    : ws_(std::move(stream)),
      models_(models),
      recognition_(std::move(recognition)),
      params_(params),
      limits_(limits),
      idle_(ws_.get_executor()),
      slot_(std::move(slot)),
      connection_(std::move(connection)) {
  auto id = crypto::randomHex(16);
  requestId_ = id ? *id : std::string();
}

// Recognisers are shared, so one still at work may outlive the session; its callbacks then find
// the weak pointer empty.
ListenSession::~ListenSession() {
  for (auto& r : recognizers_) r->cancel();
}

void ListenSession::run(beast::http::request<beast::http::empty_body> request) {
  // The TCP stream's own timeout is switched off because the WebSocket layer keeps its own, and
  // the two must not run together.
  beast::get_lowest_layer(ws_).expires_never();
  // Besides the idle timer below: a handshake must end within 30 s, and a peer that answers no ping for
  // five minutes is gone.
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws_.read_message_max(MAX_MESSAGE_BYTES);

  // A refused connection still completes the handshake, since a close code can be sent only over
  // an open WebSocket. No recogniser is created and no read loop starts.
  if (!slot_) {
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->stop();
      self->closeWith(websocket::close_code::try_again_later, "Too many speech connections.");
    });
    return;
  }
  std::weak_ptr<ListenSession> weak = weak_from_this();
  for (int i = 0; i < params_.streams(); ++i) {
    ChannelRecognizer::Settings settings;
    settings.channel = i;
    settings.channels = params_.channels;
    settings.interimResults = params_.interimResults;
    settings.punctuate = params_.punctuate;
    settings.diarize = params_.diarize;
    settings.endpointingMs = params_.endpointingMs;
    settings.prompt = params_.prompt();
    ChannelRecognizer::Callbacks callbacks;
    // Runs outside the strand, so the text is built here and only the sending is posted. A shared
    // pointer would make a cycle, as the session owns the recognisers that are given this
    // callback.
    callbacks.result = [weak](json message) {
      if (auto self = weak.lock()) {
        asio::post(self->ws_.get_executor(),
                   [self, text = message.dump()]() mutable { self->send(std::move(text)); });
      }
    };
    recognizers_.push_back(ChannelRecognizer::create(recognition_, models_, settings, std::move(callbacks)));
  }

  ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
    if (ec) return self->stop();
    self->armIdle();
    self->read();
  });
}

void ListenSession::read() {
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->stop();
    self->armIdle();
    self->onMessage();
    // async_read appends to the buffer, so the handled message must be dropped before the next
    // read or it would be seen again.
    self->buffer_.consume(self->buffer_.size());
    if (!self->stopped_) self->read();
  });
}

void ListenSession::onMessage() {
  if (ws_.got_binary()) {
    auto data = buffer_.cdata();
    onAudio(static_cast<const char*>(data.data()), data.size());
  } else {
    onControl(beast::buffers_to_string(buffer_.cdata()));
  }
}

void ListenSession::onAudio(const char* data, size_t size) {
  if (closing_ || closeRequested_) return;
  // Bytes left from the last message come first. In stereo a frame is 4 bytes: 10 bytes give 2
  // frames and leave 2 for the next message.
  partialFrame_.insert(partialFrame_.end(), data, data + size);
  const size_t channels = static_cast<size_t>(params_.channels);
  const size_t frameBytes = 2 * channels;
  const size_t frames = partialFrame_.size() / frameBytes;
  if (frames == 0) return;
  const size_t streams = recognizers_.size();
  std::vector<std::vector<int16_t>> split(streams, std::vector<int16_t>(frames));
  auto sample = [&](size_t frame, size_t ch) {
    const auto* p =
        reinterpret_cast<const unsigned char*>(partialFrame_.data()) + frame * frameBytes + ch * 2;
    return static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8));
  };
  for (size_t f = 0; f < frames; ++f) {
    if (streams == channels) {
      for (size_t ch = 0; ch < channels; ++ch) split[ch][f] = sample(f, ch);
    } else {  // one recognised stream: the channels mixed
      int sum = 0;
      for (size_t ch = 0; ch < channels; ++ch) sum += sample(f, ch);
      // The sum is an int and cannot overflow, and the mean fits 16 bits again: 1000 and -500 give
      // 250.
      split[0][f] = static_cast<int16_t>(sum / static_cast<int>(channels));
    }
  }
  partialFrame_.erase(partialFrame_.begin(),
                      partialFrame_.begin() + static_cast<std::ptrdiff_t>(frames * frameBytes));
  framesReceived_ += frames;
  for (size_t i = 0; i < streams; ++i) {
    // Checked before feeding, so one message may carry the backlog past the limit; the next one
    // then closes the connection unless recognition has caught up.
    if (recognizers_[i]->backlog() > limits_.maxBacklogSamples) {
      return closeWith(websocket::close_code::policy_error,
                       "Audio arrives faster than it can be recognised.");
    }
    recognizers_[i]->feed(std::move(split[i]));
  }
}

void ListenSession::onControl(const std::string& text) {
  auto parsed = parseBoundedJson(text);
  if (!parsed) return;
  const json& message = *parsed;
  auto typeIt = message.is_object() ? message.find("type") : message.end();
  if (typeIt == message.end() || !typeIt->is_string()) return;
  const std::string& type = typeIt->get_ref<const std::string&>();
  if (type == "CloseStream") {
    finalize(true);
  } else if (type == "Finalize") {
    finalize(false);
  }
  // "KeepAlive" and anything else: nothing to do.
}

void ListenSession::finalize(bool thenClose) {
  if (closing_ || closeRequested_) return;
  // Set before the flush, so that audio arriving meanwhile is dropped while results can still be
  // sent.
  if (thenClose) closing_ = true;
  // Counts the recognisers still flushing: with two streams it goes from 2 to 0, and the last one
  // sends the metadata. It needs no atomic because it is decremented on the strand.
  auto left = std::make_shared<size_t>(recognizers_.size());
  std::weak_ptr<ListenSession> weak = weak_from_this();
  auto whenFlushed = [weak, left, thenClose] {
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->ws_.get_executor(), [self, left, thenClose] {
      if (--*left != 0 || !thenClose) return;
      json metadata{{"type", "Metadata"},
                    {"request_id", self->requestId_},
                    {"duration", static_cast<double>(self->framesReceived_) / ChannelRecognizer::SAMPLE_RATE},
                    {"channels", self->params_.channels}};
      self->send(metadata.dump());
      self->closeWith(websocket::close_code::normal, "");
    });
  };
  for (auto& r : recognizers_) r->flush(whenFlushed);
}

void ListenSession::send(std::string text) {
  if (stopped_ || closeStarted_) return;
  if (outbox_.size() >= MAX_OUTBOX) return stop();  // the client does not read: it loses the connection
  outbox_.push_back(std::move(text));
  if (!writing_) writeNext();
}

void ListenSession::writeNext() {
  if (outbox_.empty()) {
    writing_ = false;
    if (closeRequested_ && !closeStarted_) startClose();
    return;
  }
  writing_ = true;
  ws_.text(true);
  ws_.async_write(asio::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->stop();
    self->outbox_.pop_front();
    self->writeNext();
  });
}

void ListenSession::closeWith(websocket::close_code code, const std::string& reason) {
  if (stopped_ || closeRequested_) return;
  closeRequested_ = true;
  closeReason_ = websocket::close_reason(code, reason);
  // After an error code no more results are wanted; on a normal close the recognisers have already
  // been flushed.
  if (code != websocket::close_code::normal) {
    for (auto& r : recognizers_) r->cancel();
  }
  // The closing handshake waits for the writes before it and for the client's answer: a client that reads
  // nothing would keep the connection (and its slot) for ever. Past the grace the socket is closed.
  idle_.expires_after(CLOSE_GRACE);
  // Setting the new expiry cancelled the pending idle wait, whose handler returns on the error.
  // armIdle does nothing from here on, so an incoming message cannot extend the grace.
  idle_.async_wait([weak = weak_from_this()](beast::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->stop();
  });
  if (!writing_) startClose();
}

void ListenSession::startClose() {
  closeStarted_ = true;
  ws_.async_close(closeReason_, [self = shared_from_this()](beast::error_code) { self->stop(); });
}

// Called after the handshake and for each message, KeepAlive included; the new expiry cancels the
// wait before it.
void ListenSession::armIdle() {
  if (closeRequested_) return;
  idle_.expires_after(limits_.idle);
  idle_.async_wait([weak = weak_from_this()](beast::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    // Results the client has not taken: it will not read a closing frame either.
    if (self->writing_) return self->stop();
    // After CloseStream the connection closes itself once the audio already sent is recognised, however
    // long that takes.
    if (!self->closing_) self->closeWith(websocket::close_code::internal_error, "No audio arrived in time.");
  });
}

// Several handlers can lead here, hence the guard. Closing the socket ends pending operations with
// an error; their handlers call this again, return at once and release the session.
void ListenSession::stop() {
  if (stopped_) return;
  stopped_ = true;
  idle_.cancel();
  for (auto& r : recognizers_) r->cancel();
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().close(ec);
}

}  // namespace kt::server
