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

void LiveAudio::add(int channel, const float* samples, size_t count, int factor) {
  if (factor < 1) return;
  Accumulator& acc = channel == 0 ? accThem_ : accYou_;
  std::vector<int16_t>& out = channel == 0 ? them_ : you_;
  out.reserve(out.size() + count / static_cast<size_t>(factor) + 1);
  for (size_t i = 0; i < count; ++i) {
    acc.sum += samples[i];
    if (++acc.n >= factor) {
      out.push_back(toSample(acc.sum / static_cast<float>(acc.n)));
      acc = Accumulator{};
    }
  }
}

std::string LiveAudio::takeFrames() {
  const size_t longer = std::max(them_.size(), you_.size());
  const size_t shorter = std::min(them_.size(), you_.size());
  const size_t n = longer - std::min(longer - shorter, MAX_LEAD_FRAMES);
  std::string bytes(n * BYTES_PER_FRAME, '\0');
  auto take = [&](std::vector<int16_t>& samples, size_t offset) {
    const size_t k = std::min(n, samples.size());
    for (size_t i = 0; i < k; ++i) putLittleEndian(&bytes[i * BYTES_PER_FRAME + offset], samples[i]);
    samples.erase(samples.begin(), samples.begin() + ptrdiff_t(k));
  };
  take(them_, 0);
  take(you_, 2);
  return bytes;
}

std::string LiveAudio::silence(size_t frames) {
  return std::string(frames * BYTES_PER_FRAME, '\0');
}

}  // namespace kt
