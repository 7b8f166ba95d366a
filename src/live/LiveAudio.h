#pragma once
// The audio path of the live transcript: both mono sources reduced to 16 kHz signed 16-bit samples by
// plain averaging of whole groups of input samples, buffered until the next send, then packed into one
// two-channel stream of 4-byte frames (channel 0 sample, then channel 1 sample, little-endian int16).
//
// Not thread-safe: the transcriber touches it only on its serial queue.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kt {

class LiveAudio {
 public:
  // Frames per second of the stream sent to the speech service.
  static constexpr int STREAM_RATE = 16000;
  static constexpr size_t BYTES_PER_FRAME = 4;

  // How many input samples make one output sample: the rate over 16000 rounded half away from zero
  // (48000 -> 3, 40000 -> 3, 22400 -> 1). 0 when the rate cannot be used: below 16000, not a number,
  // or beyond any real audio rate.
  static int factorFor(double sampleRate);
  // A mean in -1...1 as a 16-bit sample: clamped to +-32767 (never -32768), truncated toward zero. A NaN
  // mean (a broken buffer) becomes silence.
  static int16_t toSample(float mean);

  // Reduces one buffer of `channel` (0 = system audio, any other = microphone) by `factor` and buffers
  // the result; input samples that do not fill a group wait for the next buffer of the same channel.
  void add(int channel, const float* samples, size_t count, int factor);

  // A channel may lead the other by this many frames (0.1 s) before the other is padded with silence:
  // the two sources are delivered at their own moments, and padding every small lead would put gaps into
  // the channel that was delivered a moment later.
  static constexpr size_t MAX_LEAD_FRAMES = STREAM_RATE / 10;

  // The frames buffered so far, taken out: as many as both channels hold, and beyond that the longer
  // channel's frames past MAX_LEAD_FRAMES, with the shorter one padded with 0 (a channel that has fallen
  // that far behind is not waited for). The rest of the lead stays for the next call. Empty when nothing
  // is taken.
  std::string takeFrames();
  // `frames` frames of silence.
  static std::string silence(size_t frames);

  const std::vector<int16_t>& them() const { return them_; }
  const std::vector<int16_t>& you() const { return you_; }

 private:
  struct Accumulator {
    float sum = 0;
    int n = 0;
  };
  Accumulator accThem_;
  Accumulator accYou_;
  std::vector<int16_t> them_;
  std::vector<int16_t> you_;
};

}  // namespace kt
