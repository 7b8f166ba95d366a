/*
 * Reduces captured buffers of several sample layouts to one mono float per frame, and turns such
 * samples into a 0..1 meter value. monoSamplesInto() checks the layout, zeroes the output and
 * picks the scale; mixDown() then sums the channels, handing interleaved floats to the shared
 * channelMean().
 */
#include "capture/Pcm.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace kt::pcm {

namespace {

// Planar blocks are added on top of `out`, so it must arrive holding n zeros. The scale carries
// both 1/channels and the integer range: stereo Int16 samples 16384 and 0 sum to 16384, and times
// 2^-16 that gives 0.25.
template <class T>
void mixDown(const PcmBuffer& b, float scale, std::vector<float>& out) {
  const size_t n = b.frames, c = b.format.channels;
  if constexpr (std::is_same_v<T, float>) {
    if (b.format.interleaved) return channelMean(static_cast<const float*>(b.blocks[0]), n, c, out.data());
  }
  if (b.format.interleaved) {
    const T* p = static_cast<const T*>(b.blocks[0]);
    for (size_t i = 0; i < n; ++i) {
      float sum = 0;
      for (size_t ch = 0; ch < c; ++ch) sum += static_cast<float>(p[i * c + ch]);
      out[i] = sum * scale;
    }
  } else {
    for (size_t ch = 0; ch < c; ++ch) {
      const T* p = static_cast<const T*>(b.blocks[ch]);
      for (size_t i = 0; i < n; ++i) out[i] += static_cast<float>(p[i]) * scale;
    }
  }
}

}  // namespace

void channelMean(const float* interleaved, size_t frames, size_t channels, float* out) {
  if (channels == 1) {
    std::memcpy(out, interleaved, frames * sizeof(float));
    return;
  }
  const float scale = 1.0f / float(channels);
  for (size_t f = 0; f < frames; ++f) {
    float sum = 0;
    for (size_t c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
    out[f] = sum * scale;
  }
}

bool monoSamplesInto(const PcmBuffer& b, std::vector<float>& out) {
  const size_t n = b.frames, c = b.format.channels;
  if (n == 0 || c == 0) {
    out.clear();
    return true;
  }
  // Interleaved audio needs a single block, planar audio one per channel; with too few, `out` is
  // left as it was.
  if (b.blocks.size() < (b.format.interleaved ? 1 : c)) return false;
  const float perChannel = 1.0f / float(c);
  out.assign(n, 0.0f);
  switch (b.format.sample) {
    case SampleFormat::Float32:
      mixDown<float>(b, perChannel, out);
      return true;
    case SampleFormat::Int16:
      mixDown<int16_t>(b, perChannel * 0x1p-15f, out);
      return true;
    case SampleFormat::Int32:
      mixDown<int32_t>(b, perChannel * 0x1p-31f, out);
      return true;
    case SampleFormat::Int24:
      break;
  }
  return false;
}

std::optional<std::vector<float>> monoSamples(const PcmBuffer& buffer) {
  std::vector<float> out;
  if (!monoSamplesInto(buffer, out)) return std::nullopt;
  return out;
}

float level(const std::vector<float>& samples) {
  float sumsq = 0;
  for (float s : samples) sumsq += s * s;
  float rms = std::sqrt(sumsq / float(std::max<size_t>(samples.size(), 1)));
  // An RMS of 0.1 is -20 dB and gives 0.6; silence is held at -100 dB, gives -1 and ends as 0.
  float value = (20.0f * std::log10(std::max(rms, 0.00001f)) + 50.0f) / 50.0f;
  value = std::min(value, 1.0f);
  if (!(value >= 0.0f)) return 0.0f;  // below 0, or not a number
  return value;
}

}  // namespace kt::pcm
