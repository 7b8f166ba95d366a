#include "live/LiveAudio.h"

#include <algorithm>
#include <cmath>

namespace kt {

namespace {

// Far above any capture rate; keeps the factor a small integer.
constexpr double MAX_SAMPLE_RATE = 16000.0 * 1024;

void putLittleEndian(char* at, int16_t v) {
  auto u = static_cast<uint16_t>(v);
  at[0] = static_cast<char>(u & 0xff);
  at[1] = static_cast<char>(u >> 8);
}

}  // namespace

int LiveAudio::factorFor(double sampleRate) {
  if (!(sampleRate >= STREAM_RATE) || sampleRate > MAX_SAMPLE_RATE) return 0;
  return static_cast<int>(std::lround(sampleRate / STREAM_RATE));
}

int16_t LiveAudio::toSample(float mean) {
  if (std::isnan(mean)) return 0;
  float v = mean < 1.0f ? std::max(mean, -1.0f) * 32767.0f : 32767.0f;
  return static_cast<int16_t>(v);  // truncates toward zero
}

void LiveAudio::add(int channel, const float* samples, size_t count, int factor, double captureTime) {
  if (factor < 1 || count == 0 || !std::isfinite(captureTime)) return;
  Channel& ch = chan_[channel == 0 ? 0 : 1];
  Channel& other = chan_[channel == 0 ? 1 : 0];
  // The first buffer starts the stream where it has got to (silence may have kept it alive before).
  if (!origin_) origin_ = captureTime - double(sent_) / STREAM_RATE;
  // Where this buffer belongs in the stream, against where the channel has got to.
  double at = (captureTime - *origin_) * STREAM_RATE;
  const auto end = double(sent_ + int64_t(ch.samples.size())) + double(ch.n) / factor;
  if (at - end > double(MAX_GAP_FRAMES)) {
    // Neither channel has anything for this time: the stream goes on from the channel further on.
    const double furthest = std::max(end, double(sent_ + int64_t(other.samples.size())));
    *origin_ += (at - furthest) / STREAM_RATE;
    at = furthest;
  }
  size_t skip = 0;
  if (at - end > double(SYNC_TOLERANCE_FRAMES)) {
    // Time the channel has no samples for: silence.
    ch.samples.resize(size_t(int64_t(std::lround(at)) - sent_), 0);
    ch.sum = 0;
    ch.n = 0;
  } else if (end - at > double(SYNC_TOLERANCE_FRAMES)) {
    // Time the channel already covers (padded while it stalled, or its clock runs fast): left out.
    skip = std::min(count, size_t(std::lround((end - at) * factor)));
    ch.sum = 0;
    ch.n = 0;
  }
  ch.samples.reserve(ch.samples.size() + (count - skip) / static_cast<size_t>(factor) + 1);
  for (size_t i = skip; i < count; ++i) {
    ch.sum += samples[i];
    if (++ch.n >= factor) {
      ch.samples.push_back(toSample(ch.sum / static_cast<float>(ch.n)));
      ch.sum = 0;
      ch.n = 0;
    }
  }
}

std::string LiveAudio::take(size_t n) {
  std::string bytes(n * BYTES_PER_FRAME, '\0');
  for (size_t c = 0; c < 2; ++c) {
    std::vector<int16_t>& samples = chan_[c].samples;
    if (samples.size() < n) samples.resize(n, 0);  // padding for time the channel has no samples for
    for (size_t i = 0; i < n; ++i) putLittleEndian(&bytes[i * BYTES_PER_FRAME + c * 2], samples[i]);
    samples.erase(samples.begin(), samples.begin() + ptrdiff_t(n));
  }
  sent_ += int64_t(n);
  return bytes;
}

std::string LiveAudio::takeFrames() {
  const size_t longer = std::max(them().size(), you().size());
  const size_t shorter = std::min(them().size(), you().size());
  return take(longer - std::min(longer - shorter, MAX_LEAD_FRAMES));
}

std::string LiveAudio::takeAll(size_t minFrames) {
  return take(std::max({them().size(), you().size(), minFrames}));
}

}  // namespace kt
