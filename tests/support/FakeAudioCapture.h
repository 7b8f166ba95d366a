#pragma once
// An AudioCapture for tests that need no sound server: it delivers generated buffers, in the format the
// PulseAudio capture delivers (32-bit float, 48 kHz, interleaved; system stereo, microphone with
// `micChannels`), on a capture thread of its own, when told to.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/AudioCapture.h"

namespace kt::test {

class FakeAudioCapture final : public AudioCapture {
 public:
  struct Options {
    bool micPresent = true;
    uint32_t micChannels = 1;
    std::optional<Error> startError;  // start() fails with it
  };
  static constexpr double RATE = 48000;

  FakeAudioCapture() : FakeAudioCapture(Options{}) {}
  explicit FakeAudioCapture(Options options);
  ~FakeAudioCapture() override;

  Result<Started> start(Listener& listener) override;
  void stop() override;

  // Delivers `seconds` of a sine at `frequency` Hz with peak `amplitude` from one source, in 10 ms
  // buffers on the capture thread; returns once delivered. The first buffer of this call is stamped
  // `startTime` when given, else it follows the source's previous buffer (or CLOCK_MONOTONIC now for a
  // source's first buffer). Delivers even after stop() to the last listener, like a service that does
  // not honour its stop; nothing when start() never succeeded. A microphone that is missing delivers
  // nothing.
  void deliver(AudioSource source, double seconds, float amplitude = 0.25f, double frequency = 440,
               std::optional<double> startTime = std::nullopt);
  // Reports an end by itself, on the capture thread.
  void end(const Error& error);

  bool running() const;
  int startCount() const;

 private:
  void onThread(const std::function<void()>& task);  // runs it on the capture thread and waits

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool quit_ = false;
  Listener* listener_ = nullptr;
  bool running_ = false;
  int starts_ = 0;
  // Capture thread only.
  double next_[2] = {-1, -1};
  uint64_t phase_[2] = {0, 0};
  std::thread thread_;
};

}  // namespace kt::test
