/*
 * Feeds small hand-built PCM buffers to pcm::monoSamples and constant signals to pcm::level, and
 * compares the results with values worked out by hand. The mono cases pass through one helper that
 * packs plain numbers into raw bytes in the case's sample format and layout, so a single table
 * covers interleaved and planar input. No capture, sound server or file is involved.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "capture/MeetingRecorder.h"
#include "capture/Pcm.h"

namespace kt {
namespace {

struct MonoCase {
  const char* name;
  SampleFormat format;
  bool interleaved;
  uint32_t channels;
  std::vector<double> samples;  // interleaved, or channel after channel
  // nullopt means the format yields no result at all; an empty vector means a result without
  // samples.
  std::optional<std::vector<float>> expected;
};

// Builds a buffer of `c.samples` in the case's format and layout.
std::vector<float> mono(const MonoCase& c, bool& some) {
  std::vector<uint8_t> bytes;
  auto push = [&](auto v) {
    auto* p = reinterpret_cast<const uint8_t*>(&v);
    bytes.insert(bytes.end(), p, p + sizeof v);
  };
  for (double s : c.samples) {
    switch (c.format) {
      case SampleFormat::Float32:
        push(float(s));
        break;
      case SampleFormat::Int16:
        push(int16_t(s));
        break;
      case SampleFormat::Int32:
        push(int32_t(s));
        break;
      case SampleFormat::Int24:
        // No 3-byte integer type exists, so the low three bytes go in one by one, lowest first:
        // 1000 becomes E8 03 00.
        for (int b = 0; b < 3; ++b) bytes.push_back(uint8_t(int32_t(s) >> (8 * b)));
        break;
    }
  }
  // A case with zero channels must not divide by zero; it gets zero frames.
  const size_t frames = c.channels ? c.samples.size() / c.channels : 0;
  std::vector<const void*> blocks;
  if (c.interleaved) {
    blocks.push_back(bytes.data());
  } else {
    // Planes lie back to back: four int16 values in two channels are 8 bytes, so channel 1 starts
    // at byte 4. Pointers are taken only now because a growing vector may move its bytes.
    const size_t plane = bytes.size() / std::max<uint32_t>(c.channels, 1);
    for (uint32_t ch = 0; ch < c.channels; ++ch) blocks.push_back(bytes.data() + ch * plane);
  }
  PcmBuffer buf{PcmFormat{48000, c.channels, c.format, c.interleaved}, blocks, frames};
  auto r = pcm::monoSamples(buf);
  // Tells a refused format from an empty result, as both return an empty vector.
  some = r.has_value();
  return r.value_or(std::vector<float>{});
}

TEST(RecorderMath, MonoSamplesAverageChannelsOnTheNominalScale) {
  const MonoCase cases[] = {
      {"int16 interleaved opposite", SampleFormat::Int16, true, 2, {16384, -16384}, std::vector<float>{0}},
      {"int16 interleaved equal",
       SampleFormat::Int16,
       true,
       2,
       {16384, 16384, -32768, -32768},
       std::vector<float>{0.5f, -1.0f}},
      {"int16 planar", SampleFormat::Int16, false, 2, {16384, 0, 16384, 0}, std::vector<float>{0.5f, 0}},
      {"int32 interleaved", SampleFormat::Int32, true, 2, {1 << 30, 1 << 30}, std::vector<float>{0.5f}},
      {"int32 planar", SampleFormat::Int32, false, 2, {1 << 30, -(1 << 30)}, std::vector<float>{0}},
      {"float planar", SampleFormat::Float32, false, 2, {0.2, 0.6, 0.4, 0.0}, std::vector<float>{0.3f, 0.3f}},
      {"float interleaved three", SampleFormat::Float32, true, 3, {0.3, 0.3, 0.6}, std::vector<float>{0.4f}},
      {"float mono", SampleFormat::Float32, true, 1, {-0.25, 0.75}, std::vector<float>{-0.25f, 0.75f}},
      {"no frames", SampleFormat::Float32, true, 2, {}, std::vector<float>{}},
      {"no channels", SampleFormat::Int16, true, 0, {}, std::vector<float>{}},
      {"24-bit is not reduced", SampleFormat::Int24, true, 2, {1000, 1000}, std::nullopt},
  };
  for (const auto& c : cases) {
    bool some = false;
    auto out = mono(c, some);
    ASSERT_EQ(some, c.expected.has_value()) << c.name;
    if (!c.expected) continue;
    ASSERT_EQ(out.size(), c.expected->size()) << c.name;
    for (size_t i = 0; i < out.size(); ++i)
      EXPECT_NEAR(out[i], (*c.expected)[i], 1e-6) << c.name << " #" << i;
  }
}

// The level is (50 + dB) / 50 clamped to 0..1: an RMS of 0.1 is -20 dB, hence 0.6, while 2.0 stays
// at 1.
TEST(RecorderMath, LevelIsLinearInDecibelsFromMinus50ToFullScale) {
  const struct {
    float rms;
    float level;
  } cases[] = {{0.1f, 0.6f},
               {1.0f, 1.0f},
               {2.0f, 1.0f},
               {0.00316f, 0.0f},
               {0.0f, 0.0f},
               {0.0316228f, 0.4f},
               {std::numeric_limits<float>::quiet_NaN(), 0.0f}};
  for (const auto& c : cases) {
    // A constant signal has that RMS.
    std::vector<float> samples(480, c.rms);
    EXPECT_NEAR(pcm::level(samples), c.level, 1e-4) << c.rms;
  }
  EXPECT_EQ(pcm::level({}), 0.0f);
}

}  // namespace
}  // namespace kt
