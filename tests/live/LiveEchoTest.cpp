// The live stream's echo cancellation (LiveEcho on the WebRTC canceller) on real read speech: the far
// end's voice in the microphone, delayed and quieter, with and without the user talking over it.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>

#include "live/EchoScene.h"
#include "live/LiveEcho.h"
#include "platform/webrtc/WebRtcEchoCanceller.h"

namespace kt {
namespace {

using namespace kt::test;

// The stream through LiveEcho in pieces of uneven size, as the transcriber's sends come.
std::string throughCanceller(LiveEcho& echo, const std::string& frames) {
  static constexpr size_t PIECES[] = {1600, 1597, 3, 800, 1, 4000, 1599};
  std::string out;
  size_t at = 0;
  for (size_t i = 0; at < frames.size(); ++i) {
    const size_t bytes = std::min(frames.size() - at, PIECES[i % std::size(PIECES)] * 4);
    out += echo.process(frames.substr(at, bytes));
    at += bytes;
  }
  return out + echo.flush();
}

std::vector<float> sum(std::vector<float> a, const std::vector<float>& b, double atSeconds) {
  const size_t from = size_t(atSeconds * SCENE_RATE);
  for (size_t i = 0; i < b.size() && from + i < a.size(); ++i) a[from + i] += b[i];
  return a;
}

struct Scene {
  const char* name;
  EchoPath path;
  double expectDelayMs;  // the delay followed at the end
  const char* id;
};

void PrintTo(const Scene& scene, std::ostream* os) {
  *os << scene.name;
}

class LiveEchoTest : public ::testing::TestWithParam<Scene> {};

// The far end alone, then the user over it (double talk) from 20 s: the echo goes, the user's voice stays.
TEST_P(LiveEchoTest, TakesTheEchoOutAndKeepsTheUsersVoice) {
  const Scene& scene = GetParam();
  const std::vector<float> far = farEndSpeech(), user = userSpeech();
  ASSERT_GT(far.size(), size_t(45 * SCENE_RATE)) << "pocketsphinx-testdata is not installed (scripts/setup)";
  ASSERT_GT(user.size(), size_t(5 * SCENE_RATE));
  const double talkFrom = 20, talkTo = talkFrom + double(user.size()) / SCENE_RATE;
  const std::vector<float> echo = echoOf(far, scene.path);
  const std::vector<float> voice = sum(std::vector<float>(far.size()), user, talkFrom);
  const std::vector<float> mic = sum(echo, user, talkFrom);
  const std::string in = framesOf(far, mic);

  LiveEcho live(WebRtcEchoCanceller::create());
  const std::string out = throughCanceller(live, in);
  ASSERT_EQ(out.size(), in.size()) << "every frame comes out, in step";
  EXPECT_EQ(channelOf(out, 0), channelOf(in, 0)) << "the call audio goes on unchanged";
  const std::vector<float> cancelled = channelOf(out, 1);

  ASSERT_TRUE(live.delayMs().has_value());
  EXPECT_NEAR(*live.delayMs(), scene.expectDelayMs, 2.0);

  // Echo return loss enhancement: the echo's energy against what is left of it where only the far end
  // talks, from 4 s on (the delay is found and the filter has converged by then), and over the last 15 s.
  const double end = double(far.size()) / SCENE_RATE;
  const double settled = scene.path.changeAt >= 0 ? scene.path.changeAt + 5 : 4;
  double echoEnergy = 0, residual = 0;
  for (auto [from, to] : {std::pair{settled, talkFrom}, std::pair{std::max(settled, talkTo + 1), end}}) {
    if (to <= from) continue;
    echoEnergy += energyOf(echo, from, to);
    residual += energyOf(cancelled, from, to);
  }
  const double erle = decibels(echoEnergy, residual);
  const double lastErle = decibels(energyOf(echo, end - 15, end), energyOf(cancelled, end - 15, end));

  // Double talk: the output is mostly the user's voice, at much its own level.
  const double before = correlation(mic, voice, talkFrom, talkTo);
  const double after = correlation(cancelled, voice, talkFrom, talkTo);
  const double kept = decibels(energyOf(cancelled, talkFrom, talkTo), energyOf(voice, talkFrom, talkTo));
  std::printf(
      "%s: delay %.1f ms, ERLE %.1f dB (last 15 s %.1f dB); double talk: correlation with the "
      "voice %.2f -> %.2f, level %.1f dB\n",
      scene.name, *live.delayMs(), erle, lastErle, before, after, kept);
  EXPECT_GE(erle, 20.0);
  EXPECT_GE(lastErle, 25.0);
  EXPECT_GE(after, 0.8);
  EXPECT_GE(kept, -6.0);
}

INSTANTIATE_TEST_SUITE_P(
    EchoPaths, LiveEchoTest,
    ::testing::Values(Scene{"-6 dB, 80 ms", {.gainDb = -6, .delayMs = 80}, 80, "Minus6dB80ms"},
                      Scene{"-12 dB, 200 ms", {.gainDb = -12, .delayMs = 200}, 200, "Minus12dB200ms"},
                      // Another output device from 30 s on: the delay follows it.
                      Scene{"80 ms, then 200 ms",
                            {.gainDb = -6, .delayMs = 80, .changeAt = 30, .laterDelayMs = 200},
                            200,
                            "DeviceChange80To200ms"}),
    [](const auto& info) { return std::string(info.param.id); });

// Without an echo the microphone goes through as it came: a headset (the call audio never reaches the
// microphone), and the user's own voice coming back in the call audio later (the echo judgement's case:
// the copy trails the microphone, so there is nothing to cancel in the microphone).
TEST(LiveEchoPassThrough, LeavesTheMicrophoneAloneWhenItHoldsNoEcho) {
  const std::vector<float> far = farEndSpeech(), user = userSpeech();
  ASSERT_FALSE(far.empty()) << "pocketsphinx-testdata is not installed (scripts/setup)";
  const std::vector<float> mic = sum(std::vector<float>(far.size() / 2), user, 3);
  std::vector<float> looped(mic.size());
  for (size_t i = size_t(0.06 * SCENE_RATE); i < mic.size(); ++i)
    looped[i] = 0.7f * mic[i - size_t(0.06 * SCENE_RATE)];
  const std::vector<float> headsetFar(far.begin(), far.begin() + ptrdiff_t(mic.size()));
  for (const auto& [name, reference] :
       {std::pair{"headset", headsetFar}, std::pair{"voice looped back", looped}}) {
    LiveEcho live(WebRtcEchoCanceller::create());
    const std::vector<float> out = channelOf(throughCanceller(live, framesOf(reference, mic)), 1);
    const double end = double(mic.size()) / SCENE_RATE;
    const double same = correlation(out, mic, 0, end);
    const double level = decibels(energyOf(out, 0, end), energyOf(mic, 0, end));
    std::printf("%s: correlation with the microphone %.3f, level %.2f dB\n", name, same, level);
    EXPECT_GE(same, 0.999) << name;
    EXPECT_NEAR(level, 0.0, 0.1) << name;
    EXPECT_FALSE(live.delayMs().has_value()) << name;
  }
}

}  // namespace
}  // namespace kt
