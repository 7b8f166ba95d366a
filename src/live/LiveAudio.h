#pragma once
// The audio path of the live transcript: both mono sources reduced to 16 kHz signed 16-bit samples by
// plain averaging of whole groups of input samples, buffered until the next send, then packed into one
// two-channel stream of 4-byte frames (channel 0 sample, then channel 1 sample, little-endian int16).
//
// The two channels are kept in step by capture time, not by sample count: stream frame k stands for the
// moment `origin + k / STREAM_RATE` on both channels. Each buffer comes with the capture time of its first
// sample; a channel is padded with silence only for time it has no samples for (a late start, a stall, a
// change of device), samples for time the channel already covers are left out, and a channel whose
// clock drifts from the other's is brought back whenever it is off by more than SYNC_TOLERANCE_FRAMES.
// The speech service compares word times across the two channels, so a standing offset between them
// would move every word of one side against the other.
//
// Not thread-safe: the transcriber touches it only on its serial queue.
#include <cstddef>
#include <cstdint>
#include <optional>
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

  // How far a buffer's capture time may be off its channel's place in the stream (3 ms) before the
  // channel is padded or samples are left out: far below what moves a word between the channels (the
  // merge compares word times at 30 ms), far above the rounding of capture times.
  static constexpr size_t SYNC_TOLERANCE_FRAMES = STREAM_RATE * 3 / 1000;
  // A channel may lead the other by this many frames (0.1 s) before the other is padded with silence:
  // the two sources are delivered at their own moments, and the one delivered a moment later is waited
  // for. A channel that falls further behind has nothing for that time (it stalled, or it has no device):
  // its samples for padded time, should they still come, are left out.
  static constexpr size_t MAX_LEAD_FRAMES = STREAM_RATE / 10;
  // A buffer more than this far (1 s) ahead of both channels follows a time when neither delivered
  // anything (both sources stalled, or the recording was paused): the stream goes on from it without
  // sending that time as silence.
  static constexpr size_t MAX_GAP_FRAMES = STREAM_RATE;

  // Reduces one buffer of `channel` (0 = system audio, any other = microphone) by `factor` and buffers
  // the result at the place in the stream of `captureTime`, the capture time of its first sample in
  // seconds (any clock, the same for both channels). Input samples that do not fill a group wait for the
  // next buffer of the same channel.
  void add(int channel, const float* samples, size_t count, int factor, double captureTime);

  // The frames buffered so far, taken out: as many as both channels hold, and beyond that the longer
  // channel's frames past MAX_LEAD_FRAMES, with the shorter one padded with 0 (a channel that has fallen
  // that far behind is not waited for). The rest of the lead stays for the next call. Empty when nothing
  // is taken.
  std::string takeFrames();
  // Everything buffered, the shorter channel padded with 0, and at least `minFrames` frames (silence
  // where nothing is buffered): the end of the stream, or a stretch that keeps it alive. The frames count
  // as stream time on both channels.
  std::string takeAll(size_t minFrames = 0);

  // Frames taken out so far: the stream position of the first buffered frame of both channels.
  int64_t sent() const { return sent_; }
  // Capture time of stream frame 0; none before the first buffer.
  std::optional<double> origin() const { return origin_; }

  const std::vector<int16_t>& them() const { return chan_[0].samples; }
  const std::vector<int16_t>& you() const { return chan_[1].samples; }

 private:
  struct Channel {
    float sum = 0;  // the output sample being built: running sum and count of its input samples
    int n = 0;
    std::vector<int16_t> samples;  // stream frames sent_ ... sent_ + size - 1
  };
  std::string take(size_t frames);

  Channel chan_[2];
  std::optional<double> origin_;
  int64_t sent_ = 0;
};

}  // namespace kt
