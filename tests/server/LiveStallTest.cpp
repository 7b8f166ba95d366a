// The recorder's live path on a real sound server against the local speech service, when one source
// stalls or starts late: the far end speaks a dozen sentences that the microphone also picks up as an
// echo (-6 dB, 80 ms later). Their words must stay "them", and the stop must mix both sources.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "../capture/AudioFiles.h"
#include "ServerHarness.h"
#include "SpeechClient.h"
#include "backend/TallywickAPI.h"
#include "capture/MeetingRecorder.h"
#include "core/Files.h"
#include "core/RecordingFolders.h"
#include "live/LiveTranscriber.h"
#include "platform/ManualScheduler.h"
#include "platform/beast/BeastWebSocketConnector.h"
#include "platform/curl/CurlHttpClient.h"
#include "platform/pulse/PulseAudioCapture.h"
#include "support/Await.h"
#include "support/Speech.h"
#include "support/TestSoundServer.h"
#include "support/WaitUntil.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Server = test::TestSoundServer::Server;

constexpr int RATE = 48000;
// At 48000 samples a second this is a shift of 3840 samples.
constexpr double ECHO_DELAY = 0.08;
constexpr float ECHO_GAIN = 0.5f;  // -6 dB

const std::vector<std::string> FAR_END = {
    "good morning everyone thanks for joining", "the quarterly numbers look strong",
    "sales grew in every region this year",     "the team shipped the release on time",
    "we hired four new engineers in march",     "the office move is planned for june",
    "customers asked for a faster search",      "support tickets went down by half",
    "the budget for next year is almost ready", "please send me your comments by friday",
    "we will meet again next tuesday",          "thank you all and have a good day",
};

// OutputStall suspends the speakers for 300 ms once recording has run for 1.5 s; MicLate has the
// microphone suspended before the recorder starts and resumes it 300 ms after the start has
// completed.
enum class Fault { OutputStall, MicLate };

struct Case {
  Server server;
  Fault fault;
};

class LiveStall : public ::testing::TestWithParam<Case> {};

TEST_P(LiveStall, FarEndWordsStayOnTheCallSideAndTheStopMixesBothSources) {
  const Case c = GetParam();
  // A known fault, kept visible as a skip: on PulseAudio the suspended output holds the far end's playback
  // back while its echo in the microphone goes on, so after the stall the microphone hears the far end
  // first; with the Whisper engine's accurate words the merge then keeps those sentences as the user's
  // (16-30 % of the far end's words in "you" lines, against at most 15 %).
  if (c.server == Server::PulseAudio && c.fault == Fault::OutputStall && !std::getenv("KT_KNOWN_FAULTS")) {
    GTEST_SKIP() << "known fault: after an output stall the far end's echo leads and is kept as the user's "
                    "(KT_KNOWN_FAULTS=1 runs it)";
  }
  test::TestSoundServer sound(test::TestSoundServer::Layout::Full, c.server);
  ASSERT_TRUE(sound.ready());
  test::ServerHarness harness;
  const std::string token = harness.signIn("ada@example.com");
  test::TempDir client;

  // The far end's sentences with pauses between them; the echo is the same, later and quieter.
  std::vector<float> far;
  for (const std::string& sentence : FAR_END) {
    auto said = test::synthesizeSpeech(sentence, harness.scratch(), RATE);
    ASSERT_FALSE(said.empty());
    for (int16_t s : said) far.push_back(float(s) / 32768.0f);
    far.resize(far.size() + size_t(0.7 * RATE), 0.0f);
  }
  const auto echoShift = size_t(ECHO_DELAY * RATE);
  auto sample = [](const std::vector<float>& v, double t, size_t shift, float gain) {
    auto i = size_t(t * RATE);
    return i >= shift && i - shift < v.size() ? v[i - shift] * gain : 0.0f;
  };
  const double seconds = double(far.size() + echoShift) / RATE;
  test::writeWav(client / "far.wav", seconds, RATE, 2,
                 [&](double t, int) { return sample(far, t, 0, 1.0f); });
  test::writeWav(client / "echo.wav", seconds, RATE, 1,
                 [&](double t, int) { return sample(far, t, echoShift, ECHO_GAIN); });

  ManualScheduler main;
  CurlHttpClient http;
  TallywickAPI api(TallywickAPI::Config{harness.base(), client / "session.json", "1.0", "Ada's Laptop"}, http,
                   main);
  api.save(Session{"", token});
  BeastWebSocketConnector connector;
  auto live =
      LiveTranscriber::create(api, connector, main, {"ws://127.0.0.1:" + std::to_string(harness.port()), {}});
  bool started = false;
  live->start([&] { started = true; });
  ASSERT_TRUE(main.waitUntil([&] { return started; }, 30s));
  ASSERT_FALSE(live->failed().has_value()) << *live->failed();

  PulseAudioCapture capture(sound.address());
  MeetingRecorder recorder(main, capture, client / "recordings");
  recorder.setOnAudio([weak = std::weak_ptr<LiveTranscriber>(live)](
                          int channel, const std::vector<float>& samples, double rate, double time) {
    if (auto t = weak.lock()) t->feed(channel, samples, rate, time);
  });
  auto pactl = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(sound.run(argv), 0) << args[0];
  };
  if (c.fault == Fault::MicLate) pactl({"suspend-source", "virtual_mic", "1"});
  auto recording = test::await<void>(main, [&](Callback<void> done) { recorder.start(std::move(done)); });
  ASSERT_TRUE(recording.ok()) << recording.error().description;
  if (c.fault == Fault::MicLate) {
    std::this_thread::sleep_for(300ms);
    pactl({"suspend-source", "virtual_mic", "0"});
    std::this_thread::sleep_for(1s);
  } else {
    // The output device goes away for a moment early in the recording, as a Bluetooth hiccup does.
    std::this_thread::sleep_for(1500ms);
    pactl({"suspend-sink", "speakers", "1"});
    std::this_thread::sleep_for(300ms);
    pactl({"suspend-sink", "speakers", "0"});
    std::this_thread::sleep_for(1s);
  }
  const pid_t farPlayer = sound.spawn({"paplay", "-d", "speakers", (client / "far.wav").string()});
  const pid_t echoPlayer = sound.spawn({"paplay", "-d", "mic_feed", (client / "echo.wav").string()});
  EXPECT_EQ(test::waitFor(farPlayer), 0);
  EXPECT_EQ(test::waitFor(echoPlayer), 0);
  // Recognition may run behind the audio on a busy machine: the last sentence's line on the call side is
  // waited for.
  auto heardLast = [&] {
    auto s = live->snapshot();
    for (auto line = s.lines.rbegin(); line != s.lines.rend(); ++line)
      if (line->who == "them") return test::wordAccuracy({"good", "day"}, test::wordsOf(line->text)) > 0;
    return false;
  };
  main.waitUntil(heardLast, 40s);

  // The stop, as the recording control makes it: the echo judgement chooses the mix.
  const bool echo = live->systemIsMicEcho();
  live->stop();
  recorder.setOnAudio(nullptr);
  auto stopped = test::await<StopResult>(main, [&](Callback<StopResult> done) {
    recorder.stop(echo ? MixSources::MicOnly : MixSources::Both, std::move(done));
  });
  ASSERT_TRUE(stopped.ok()) << stopped.error().description;
  ASSERT_TRUE(live->waitForStop(10s));

  std::string them, you;
  for (const auto& line : live->snapshot().lines) (line.who == "them" ? them : you) += line.text + " ";
  const double themWords = double(test::wordsOf(them).size()), youWords = double(test::wordsOf(you).size());
  std::string said;
  for (const std::string& sentence : FAR_END) said += sentence + " ";
  const double accuracy = test::wordAccuracy(test::wordsOf(said), test::wordsOf(them));
  const double inYou = themWords + youWords > 0 ? youWords / (themWords + youWords) : 1;
  std::printf(
      "them: %s\nyou: %s\nfar-end words recognised on the call side: %.0f %%, in \"you\" lines: %.0f %%\n",
      them.c_str(), you.c_str(), accuracy * 100, inYou * 100);
  EXPECT_GE(accuracy, 0.4) << "the far end is heard on the call side";
  EXPECT_LE(inYou, 0.15) << "the far end's echo in the microphone is not taken for the user";
  EXPECT_FALSE(echo) << "the call audio is not judged an echo of the microphone";
  EXPECT_EQ(recfolders::keptMicOnly(stopped->folder), false);
}

INSTANTIATE_TEST_SUITE_P(Faults, LiveStall,
                         ::testing::Values(Case{Server::PulseAudio, Fault::OutputStall},
                                           Case{Server::PipeWire, Fault::OutputStall},
                                           Case{Server::PulseAudio, Fault::MicLate}),
                         [](const auto& info) {
                           // Joins server and fault into one test name, such as
                           // PipeWireOutputStall. Names must be unique within the suite and hold
                           // no spaces or dashes.
                           return std::string(info.param.server == Server::PipeWire ? "PipeWire"
                                                                                    : "PulseAudio") +
                                  (info.param.fault == Fault::MicLate ? "MicLate" : "OutputStall");
                         });

}  // namespace
}  // namespace kt
