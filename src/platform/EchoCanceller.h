#pragma once
// The echo canceller contract: takes the echo of what the speakers play (the reference, the call audio)
// out of the microphone signal, 10 ms at a time, at the live stream's rate.
//
// One implementation wraps a library (WebRtcEchoCanceller, platform/webrtc/); tests of the logic around
// it may use any other that keeps this contract.
//
// Threads: an instance is used from one thread at a time (the live transcriber's queue); it holds state
// from block to block and is not shared. process() does not block on anything but the CPU.
#include <cstddef>
#include <functional>
#include <memory>

namespace kt {

class EchoCanceller {
 public:
  // Frames per second and frames per block of both signals.
  static constexpr int RATE = 16000;
  static constexpr size_t BLOCK_FRAMES = RATE / 100;

  virtual ~EchoCanceller() = default;

  // One block of each signal, BLOCK_FRAMES samples in -1...1, for the same moment: `reference` what the
  // speakers play, `mic` what the microphone heard. `echoDelayMs` is how far the echo in `mic` trails the
  // reference (0...MAX_DELAY_MS; the canceller finds the exact path itself from there). Writes BLOCK_FRAMES
  // samples to `out`: the microphone with the echo taken out, latencyFrames() late (the first samples
  // out stand for time before the first block in).
  virtual void process(const float* reference, const float* mic, float* out, int echoDelayMs) = 0;

  // How many frames the output trails the microphone input.
  virtual size_t latencyFrames() const = 0;

  // The largest echo delay process() accepts.
  static constexpr int MAX_DELAY_MS = 480;
};

// Makes a fresh canceller (one per recording). Empty: no cancellation.
using EchoCancellerFactory = std::function<std::unique_ptr<EchoCanceller>()>;

}  // namespace kt
