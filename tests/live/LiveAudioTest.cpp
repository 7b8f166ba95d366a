#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "live/LiveAudio.h"

namespace kt {
namespace {

int16_t frameSample(const std::string& bytes, size_t frame, int ch) {
  size_t at = frame * 4 + static_cast<size_t>(ch) * 2;
  return static_cast<int16_t>(static_cast<uint8_t>(bytes[at]) | (static_cast<uint8_t>(bytes[at + 1]) << 8));
}

TEST(LiveAudio, FactorIsTheRoundedRateRatioOrNothing) {
  struct Case {
    double rate;
    int factor;
  };
  const std::vector<Case> cases = {
      {48000, 3},
      {44100, 3},
      {32000, 2},
      {16000, 1},
      {40000, 3},
      {22400, 1},
      {24000, 2},
      {15999, 0},
      {8000, 0},
      {0, 0},
      {-48000, 0},
      {std::nan(""), 0},
      {std::numeric_limits<double>::infinity(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(LiveAudio::factorFor(c.rate), c.factor) << c.rate;
}

TEST(LiveAudio, MeansBecomeClampedTruncatedSamples) {
  struct Case {
    float mean;
    int16_t sample;
  };
  const std::vector<Case> cases = {
      {1.5f, 32767},   {1.0f, 32767},  {-1.0f, -32767}, {-1.5f, -32767},    {0.5f, 16383},
      {-0.5f, -16383}, {-0.00001f, 0}, {0.0f, 0},       {std::nanf(""), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(LiveAudio::toSample(c.mean), c.sample) << c.mean;
}

TEST(LiveAudio, GroupsContinueAcrossBuffersOfTheSameChannel) {
  LiveAudio audio;
  std::vector<float> ones(1000, 0.25f);
  audio.add(0, ones.data(), ones.size(), 3);
  EXPECT_EQ(audio.them().size(), 333u);
  std::vector<float> two = {0.5f, 0.75f};  // completes the group left over: (0.25 + 0.5 + 0.75) / 3
  audio.add(0, two.data(), two.size(), 3);
  ASSERT_EQ(audio.them().size(), 334u);
  EXPECT_EQ(audio.them().back(), 16383);
  EXPECT_TRUE(audio.you().empty());
  std::vector<float> mic = {0.1f, 0.3f};
  audio.add(1, mic.data(), mic.size(), 2);
  audio.add(5, mic.data(), mic.size(), 2);  // any channel but 0 is the microphone
  EXPECT_EQ(audio.you(), (std::vector<int16_t>{6553, 6553}));
}

TEST(LiveAudio, FramesInterleaveChannelZeroFirstAndPadOnlyAChannelFarBehind) {
  LiveAudio audio;
  std::vector<float> sys(4000 * 3, -0.5f), mic(1000, 1.5f);
  audio.add(0, sys.data(), sys.size(), 3);
  audio.add(1, mic.data(), mic.size(), 1);
  // The microphone is 3000 frames behind: all but MAX_LEAD_FRAMES of the lead go out, padded.
  std::string bytes = audio.takeFrames();
  ASSERT_EQ(bytes.size(), (4000 - LiveAudio::MAX_LEAD_FRAMES) * 4);
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0x01);  // -16383 little-endian: 0x01 0xC0
  EXPECT_EQ(static_cast<uint8_t>(bytes[1]), 0xC0);
  EXPECT_EQ(frameSample(bytes, 0, 0), -16383);
  EXPECT_EQ(frameSample(bytes, 999, 1), 32767);
  EXPECT_EQ(frameSample(bytes, 1000, 1), 0);
  EXPECT_EQ(frameSample(bytes, 2399, 0), -16383);
  EXPECT_EQ(audio.them().size(), LiveAudio::MAX_LEAD_FRAMES);
  EXPECT_TRUE(audio.you().empty());
  // A lead within the limit waits for the other channel, whose next buffer goes out beside it.
  std::vector<float> late(1000, 0.25f);
  audio.add(1, late.data(), late.size(), 1);
  bytes = audio.takeFrames();
  ASSERT_EQ(bytes.size(), 1000u * 4);
  EXPECT_EQ(frameSample(bytes, 999, 0), -16383);
  EXPECT_EQ(frameSample(bytes, 999, 1), 8191);
  EXPECT_EQ(audio.them().size(), LiveAudio::MAX_LEAD_FRAMES - 1000);
  EXPECT_TRUE(audio.takeFrames().empty());
  EXPECT_EQ(LiveAudio::silence(1600), std::string(6400, '\0'));
}

}  // namespace
}  // namespace kt
