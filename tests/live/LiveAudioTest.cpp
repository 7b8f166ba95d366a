#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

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
  audio.add(0, ones.data(), ones.size(), 3, 0);
  EXPECT_EQ(audio.them().size(), 333u);
  std::vector<float> two = {0.5f, 0.75f};  // completes the group left over: (0.25 + 0.5 + 0.75) / 3
  audio.add(0, two.data(), two.size(), 3, 1000 / 48000.0);
  ASSERT_EQ(audio.them().size(), 334u);
  EXPECT_EQ(audio.them().back(), 16383);
  EXPECT_TRUE(audio.you().empty());
  std::vector<float> mic = {0.1f, 0.3f};
  audio.add(1, mic.data(), mic.size(), 2, 0);
  audio.add(5, mic.data(), mic.size(), 2, 2 / 32000.0);  // any channel but 0 is the microphone
  EXPECT_EQ(audio.you(), (std::vector<int16_t>{6553, 6553}));
}

TEST(LiveAudio, FramesInterleaveChannelZeroFirstAndPadOnlyAChannelFarBehind) {
  LiveAudio audio;
  std::vector<float> sys(4000 * 3, -0.5f), mic(1000, 1.5f);
  audio.add(0, sys.data(), sys.size(), 3, 0);
  audio.add(1, mic.data(), mic.size(), 1, 0);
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
  EXPECT_EQ(audio.sent(), 2400);
  // The microphone's samples for the time it was padded come too late: they are left out.
  std::vector<float> stale(1400, 0.75f);
  audio.add(1, stale.data(), stale.size(), 1, 1000 / 16000.0);
  EXPECT_TRUE(audio.you().empty());
  // A lead within the limit waits for the other channel, whose next buffer goes out beside it.
  std::vector<float> next(1000, 0.25f);
  audio.add(1, next.data(), next.size(), 1, 2400 / 16000.0);
  bytes = audio.takeFrames();
  ASSERT_EQ(bytes.size(), 1000u * 4);
  EXPECT_EQ(frameSample(bytes, 999, 0), -16383);
  EXPECT_EQ(frameSample(bytes, 999, 1), 8191);
  EXPECT_EQ(audio.them().size(), LiveAudio::MAX_LEAD_FRAMES - 1000);
  EXPECT_TRUE(audio.takeFrames().empty());
  // The end of the stream: what was held back, the other channel padded; then silence on demand.
  bytes = audio.takeAll();
  ASSERT_EQ(bytes.size(), (LiveAudio::MAX_LEAD_FRAMES - 1000) * 4);
  EXPECT_EQ(frameSample(bytes, 0, 0), -16383);
  EXPECT_EQ(frameSample(bytes, 0, 1), 0);
  EXPECT_EQ(audio.takeAll(1600), std::string(6400, '\0'));
  EXPECT_EQ(audio.sent(), 4000 + 1600);
}

// A model of two capture sources on one clock. Every input sample carries the time it was captured
// (a saw tooth with a period of two seconds), so each frame of the stream tells which moment each
// channel's sample stands for.
struct SourceModel {
  double start = 0;        // capture time of the first sample
  double ppm = 0;          // the device's clock runs this much fast: it captures 16000 x (1 + ppm) a second
  double buffer = 0.04;    // seconds of audio per delivery
  double latency = 0.005;  // a buffer is delivered this long after its last sample was captured
  double stallAt = -1;     // the source captures nothing from here ...
  double stallFor = 0;     // ... for this long
  bool stallAsSilence = false;  // the capture delivers the stalled time as silence when the source resumes
};

constexpr double SAW_PERIOD = 2.0;

float sawAt(double t) {
  double phase = std::fmod(t, SAW_PERIOD) / SAW_PERIOD;  // 0 ... 1
  return float(phase * 1.8 - 0.9);
}

double sawTime(int16_t sample) {
  return (double(sample) / 32767 + 0.9) / 1.8 * SAW_PERIOD;
}

struct Delivery {
  double at = 0;    // when the buffer reaches the transcriber
  double time = 0;  // capture time of its first sample
  std::vector<float> samples;
};

// One source's deliveries, one at a time (an hour of them would not fit in memory comfortably).
class SourceRun {
 public:
  SourceRun(const SourceModel& m, double until)
      : m_(m), until_(until), rate_(16000 * (1 + m.ppm * 1e-6)), t_(m.start) {
    advance();
  }
  bool done() const { return !head_; }
  const Delivery& head() const { return *head_; }
  void advance() {
    head_.reset();
    const double stallEnd = m_.stallAt + m_.stallFor;
    while (t_ < until_) {
      if (m_.stallAt >= 0 && t_ >= m_.stallAt && t_ < stallEnd) {
        // Nothing is captured while the source stalls; its time may come later as silence.
        const auto missing = int64_t(std::ceil((stallEnd - t_) * rate_));
        const double from = t_;
        j_ += missing;
        t_ = m_.start + double(j_) / rate_;
        if (!m_.stallAsSilence) continue;
        head_ = Delivery{stallEnd + m_.latency, from, std::vector<float>(size_t(missing), 0.0f)};
        return;
      }
      Delivery d{0, t_, std::vector<float>(size_t(std::lround(m_.buffer * 16000)))};
      for (float& v : d.samples) v = sawAt(m_.start + double(j_++) / rate_);
      t_ = m_.start + double(j_) / rate_;
      d.at = t_ + m_.latency;
      head_ = std::move(d);
      return;
    }
  }

 private:
  SourceModel m_;
  double until_, rate_, t_;
  int64_t j_ = 0;  // samples captured so far
  std::optional<Delivery> head_;
};

struct StreamCase {
  const char* name;
  SourceModel system, mic;
  double seconds;
};

// Feeds both sources as they are delivered, takes frames every 0.1 s as the send timer does, and checks
// every frame of the stream.
void expectFramesInStep(const StreamCase& c) {
  {
    SourceRun runs[2] = {SourceRun(c.system, c.seconds), SourceRun(c.mic, c.seconds)};
    LiveAudio audio;
    size_t frames = 0, both = 0, worstAt = 0;
    double worst = 0;
    // Frame k holds samples of the same capture time on both channels, within 10 ms.
    auto check = [&](const std::string& stream) {
      for (size_t k = 0; k < stream.size() / 4; ++k, ++frames) {
        const int16_t a = frameSample(stream, k, 0), b = frameSample(stream, k, 1);
        if (a == 0 || b == 0) continue;  // padding or silence on a channel
        ++both;
        const double d = std::fabs(std::remainder(sawTime(a) - sawTime(b), SAW_PERIOD));
        if (d > worst) {
          worst = d;
          worstAt = frames;
        }
      }
    };
    for (double send = 0.1; !runs[0].done() || !runs[1].done(); send += 0.1) {  // the send timer
      for (;;) {
        int ch = runs[0].done() ? 1 : runs[1].done() ? 0 : runs[1].head().at < runs[0].head().at;
        if (runs[ch].done() || runs[ch].head().at > send) break;
        const Delivery& d = runs[ch].head();
        audio.add(ch, d.samples.data(), d.samples.size(), 1, d.time);
        runs[ch].advance();
      }
      check(audio.takeFrames());
    }
    check(audio.takeAll());
    EXPECT_LE(worst, 0.010) << c.name << ": frame " << worstAt << " of " << frames;
    // Nearly every frame carries both channels' audio: lining them up pads only time that has none (and
    // what a slow clock lacks).
    const double covered = c.seconds - std::max(c.system.start, c.mic.start) -
                           std::max(c.system.stallFor, c.mic.stallFor) -
                           std::max(-c.system.ppm, -c.mic.ppm) * 1e-6 * c.seconds;
    EXPECT_GE(double(both) / 16000, std::min(covered, double(frames) / 16000) - 0.25) << c.name;
  }
}

TEST(LiveAudio, FramesCarryTheSameMomentOnBothChannels) {
  const StreamCase cases[] = {
      {"together", {}, {}, 20},
      {"microphone starts 300 ms late", {}, {.start = 0.3}, 20},
      {"call audio starts 300 ms late", {.start = 0.3}, {}, 20},
      {"call audio stalls 300 ms, the gap left out", {.stallAt = 6, .stallFor = 0.3}, {}, 20},
      {"call audio stalls 300 ms, caught up with silence",
       {.stallAt = 6, .stallFor = 0.3, .stallAsSilence = true},
       {},
       20},
      {"microphone stalls 2 s", {}, {.stallAt = 5, .stallFor = 2}, 20},
      {"both stall 3 s (a pause)", {.stallAt = 5, .stallFor = 3}, {.stallAt = 5, .stallFor = 3}, 20},
      {"steady phase offset, other buffer sizes",
       {.start = 0.0173, .buffer = 0.04, .latency = 0.012},
       {.buffer = 0.01, .latency = 0.002},
       20},
  };
  for (const StreamCase& c : cases) expectFramesInStep(c);
}

TEST(LiveAudio, FramesStayInStepThroughAnHourOfClockDrift) {
  expectFramesInStep({"microphone clock 100 ppm fast for an hour", {}, {.ppm = 100}, 3600});
  expectFramesInStep({"call audio clock 100 ppm slow for an hour", {.ppm = -100}, {}, 3600});
}

}  // namespace
}  // namespace kt
