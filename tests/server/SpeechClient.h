#pragma once
// A WebSocket client of the streaming speech service for tests: opens "/v1/listen?<query>" on loopback with
// an Authorization header, sends audio and control messages, and records every message it receives (with
// its arrival time) until the server closes.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kt::test {

class SpeechClient {
 public:
  struct Message {
    nlohmann::json body;
    std::chrono::steady_clock::time_point at;
  };
  struct Opened {
    std::unique_ptr<SpeechClient> client;  // null when the handshake was refused or failed
    int status = 0;                        // HTTP status of a refused handshake
    std::string body;                      // and its body
  };

  static Opened open(uint16_t port, const std::string& query, const std::string& authorization);
  ~SpeechClient();

  // Frames of `channels` interleaved 16-bit samples, sent as one binary message.
  void sendAudio(const std::vector<int16_t>& interleaved);
  void sendBytes(const std::string& bytes);
  void sendText(const std::string& text);
  // Waits until the server has closed the connection; false on timeout.
  bool waitClosed(std::chrono::milliseconds timeout);
  std::vector<Message> messages() const;
  int closeCode() const;  // -1 while open, 0 when it ended without a close frame

 private:
  struct Impl;
  explicit SpeechClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// 16-bit little-endian bytes of the samples, as the stream carries them.
std::string pcmBytes(const std::vector<int16_t>& samples);

// The words of a text, lower case, without punctuation.
std::vector<std::string> wordsOf(const std::string& text);
// 1 - (word edit distance / reference length): how well `heard` matches `said`.
double wordAccuracy(const std::vector<std::string>& said, const std::vector<std::string>& heard);

// Interleaves per-channel sample lists (shorter ones padded with silence).
std::vector<int16_t> interleave(const std::vector<std::vector<int16_t>>& channels);

}  // namespace kt::test
