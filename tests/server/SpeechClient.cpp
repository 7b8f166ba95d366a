/*
 * Runs a WebSocket connection on a background thread so that a test can send and inspect from its
 * own thread. Opening is synchronous: connect, handshake, first read queued, and only then the
 * thread starts. From there the stream, its buffer and the outbox belong to the io thread, and
 * senders reach them by posting. Received messages and the close code travel the other way under a
 * mutex, with a condition variable for waiters. The free functions prepare PCM audio and score
 * recognised words.
 */
#include "SpeechClient.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <sstream>
#include <thread>

namespace kt::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct SpeechClient::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
  std::deque<std::pair<bool, std::string>> outbox;  // (binary, bytes)
  bool writing = false;
  std::thread thread;
  // Guards only `received` and `closeCode`. The outbox and `writing` need no lock because handlers
  // on the single io thread alone touch them.
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<Message> received;
  int closeCode = -1;

  void read() {
    ws.async_read(buffer, [this](beast::error_code ec, size_t) {
      if (ec) {
        std::lock_guard lock(mutex);
        // Any error ends the read loop. Without a close frame the code becomes 0, which still
        // counts as closed for `waitClosed`.
        closeCode = ec == websocket::error::closed ? static_cast<int>(ws.reason().code) : 0;
        changed.notify_all();
        return;
      }
      auto text = beast::buffers_to_string(buffer.cdata());
      buffer.consume(buffer.size());
      {
        std::lock_guard lock(mutex);
        // With exceptions off, text that is not JSON is stored as a discarded value instead of
        // throwing on the io thread.
        received.push_back(
            Message{nlohmann::json::parse(text, nullptr, false), std::chrono::steady_clock::now()});
      }
      changed.notify_all();
      read();
    });
  }
  // Beast allows one outstanding write per stream, so `writing` holds back later messages until
  // the completion handler calls this again. The front entry is popped only there because the
  // write refers to its bytes without copying them.
  void write() {
    if (writing || outbox.empty()) return;
    writing = true;
    ws.binary(outbox.front().first);
    ws.async_write(asio::buffer(outbox.front().second), [this](beast::error_code, size_t) {
      outbox.pop_front();
      writing = false;
      write();
    });
  }
  void enqueue(bool binary, std::string bytes) {
    asio::post(io, [this, binary, bytes = std::move(bytes)]() mutable {
      outbox.emplace_back(binary, std::move(bytes));
      write();
    });
  }
};

SpeechClient::SpeechClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SpeechClient::~SpeechClient() {
  // Closing on the io thread avoids racing a running handler. The pending read then fails and is
  // not renewed, so `run()` runs out of work and the join returns. Messages still queued may be
  // lost.
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ec;
    impl->ws.next_layer().close(ec);
  });
  impl_->thread.join();
}

SpeechClient::Opened SpeechClient::open(uint16_t port, const std::string& query,
                                        const std::string& authorization) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  impl->ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return {};
  impl->ws.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& req) {
    if (!authorization.empty()) req.set(beast::http::field::authorization, authorization);
  }));
  websocket::response_type response;
  impl->ws.handshake(response, "127.0.0.1:" + std::to_string(port), "/v1/listen?" + query, ec);
  if (ec) return Opened{nullptr, static_cast<int>(response.result_int()), response.body()};
  // Queued before the thread starts: with no pending work `run()` would return at once and nothing
  // would be received.
  impl->read();
  impl->thread = std::thread([io = &impl->io] { io->run(); });
  return Opened{std::unique_ptr<SpeechClient>(new SpeechClient(std::move(impl))), 101, {}};
}

void SpeechClient::sendAudio(const std::vector<int16_t>& interleaved) {
  impl_->enqueue(true, pcmBytes(interleaved));
}

void SpeechClient::sendBytes(const std::string& bytes) {
  impl_->enqueue(true, bytes);
}

void SpeechClient::sendText(const std::string& text) {
  impl_->enqueue(false, text);
}

bool SpeechClient::waitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // The predicate is tested before waiting, so a close that already happened returns true
  // immediately, and wake-ups for ordinary messages just wait on.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->closeCode >= 0; });
}

std::vector<SpeechClient::Message> SpeechClient::messages() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

int SpeechClient::closeCode() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closeCode;
}

// Punctuation is removed inside words too: "Well-known, don't" gives "wellknown" and "don't". A
// token of punctuation alone is dropped.
std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) {
    std::string clean;
    for (char c : w) {
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'')
        clean += static_cast<char>(std::tolower(c));
    }
    if (!clean.empty()) out.push_back(clean);
  }
  return out;
}

// Edit distance with two rolling rows; after each swap `prev` holds the finished one. For "a b c"
// heard as "a x c d" the distance is 2, giving 1 - 2/3 = 0.33. Many extra words make the result
// negative, and an empty reference gives 0.
double wordAccuracy(const std::vector<std::string>& ref, const std::vector<std::string>& hyp) {
  std::vector<size_t> prev(hyp.size() + 1), cur(hyp.size() + 1);
  for (size_t j = 0; j <= hyp.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= ref.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= hyp.size(); ++j) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
    }
    std::swap(prev, cur);
  }
  return ref.empty() ? 0 : 1.0 - static_cast<double>(prev[hyp.size()]) / static_cast<double>(ref.size());
}

std::string pcmBytes(const std::vector<int16_t>& samples) {
  std::string bytes(samples.size() * 2, '\0');
  for (size_t i = 0; i < samples.size(); ++i) {
    // The unsigned conversion keeps the bit pattern, so -2 becomes 0xFFFE and is written as FE FF
    // on any host.
    auto v = static_cast<uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<char>(v & 0xff);
    bytes[2 * i + 1] = static_cast<char>(v >> 8);
  }
  return bytes;
}

std::vector<int16_t> interleave(const std::vector<std::vector<int16_t>>& channels) {
  size_t frames = 0;
  for (const auto& c : channels) frames = std::max(frames, c.size());
  std::vector<int16_t> out(frames * channels.size(), 0);
  for (size_t ch = 0; ch < channels.size(); ++ch) {
    // Sample i of channel ch lands at i * channels + ch: {1,2,3} and {9} become 1,9,2,0,3,0.
    for (size_t i = 0; i < channels[ch].size(); ++i) out[i * channels.size() + ch] = channels[ch][i];
  }
  return out;
}

}  // namespace kt::test
