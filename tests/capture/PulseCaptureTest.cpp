// The recorder against a real PulseAudio (a private one per test, see TestSoundServer): known signals
// played with paplay into "speakers" (the call) and "mic_feed" (which feeds the default source).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "AudioFiles.h"
#include "capture/MeetingRecorder.h"
#include "capture/OwnerLevels.h"
#include "platform/ManualScheduler.h"
#include "platform/pulse/PulseAudioCapture.h"
#include "support/Await.h"
#include "support/TempDir.h"
#include "support/TestSoundServer.h"
#include "support/WaitUntil.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double CALL_HZ = 440, VOICE_HZ = 1000;

struct Calls {
  std::mutex mutex;
  size_t frames[2] = {0, 0};
  size_t count[2] = {0, 0};
  bool wrong = false;  // a channel other than 0/1, a rate other than 48 kHz, or the calling thread
};

struct Rig {
  explicit Rig(test::TestSoundServer::Layout layout) : server(layout), capture(server.address()) {
    recorder.setOnAudio([this](int channel, const std::vector<float>& samples, double rate, double) {
      std::lock_guard lock(calls.mutex);
      if ((channel != 0 && channel != 1) || rate != 48000 || std::this_thread::get_id() == mainThread) {
        calls.wrong = true;
        return;
      }
      calls.frames[channel] += samples.size();
      ++calls.count[channel];
    });
  }
  Result<void> start() {
    return test::await<void>(main, [&](Callback<void> done) { recorder.start(std::move(done)); });
  }
  Result<StopResult> stop() {
    return test::await<StopResult>(
        main, [&](Callback<StopResult> done) { recorder.stop(MixSources::Both, std::move(done)); });
  }
  pid_t play(const char* sink, const fs::path& wav) {
    // The player's default buffering: a busy machine must not starve it into gaps.
    return server.spawn({"paplay", "-d", sink, wav.string()});
  }

  test::TempDir tmp;
  test::TestSoundServer server;
  PulseAudioCapture capture;
  ManualScheduler main;
  MeetingRecorder recorder{main, capture, tmp / "recordings"};
  Calls calls;
  std::thread::id mainThread = std::this_thread::get_id();

  // After the players have ended: true once the sound server has delivered the last of what they played
  // and silence after it, i.e. each running source's meter is back at 0.
  bool tailDelivered() {
    return test::waitUntil(
        [&] { return recorder.systemLevel() == 0 && (recorder.micMissing() || recorder.micLevel() == 0); },
        5000ms, {.every = 10ms});
  }
};

TEST(PulseCapture, RecordsEachSourceToItsOwnFile) {
  Rig rig(test::TestSoundServer::Layout::Full);
  ASSERT_TRUE(rig.server.ready());
  test::writeWav(rig.tmp / "call.wav", 2.0, 48000, 2, test::tone(CALL_HZ, 0.3f));
  test::writeWav(rig.tmp / "voice.wav", 2.0, 48000, 1, test::tone(VOICE_HZ, 0.3f));
  auto started = rig.start();
  ASSERT_TRUE(started.ok()) << started.error().description;
  EXPECT_FALSE(rig.recorder.micMissing());
  pid_t call = rig.play("speakers", rig.tmp / "call.wav");
  pid_t voice = rig.play("mic_feed", rig.tmp / "voice.wav");
  float sysPeak = 0, micPeak = 0;
  for (auto until = std::chrono::steady_clock::now() + 2500ms; std::chrono::steady_clock::now() < until;) {
    sysPeak = std::max(sysPeak, rig.recorder.systemLevel());
    micPeak = std::max(micPeak, rig.recorder.micLevel());
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(test::waitFor(call), 0);
  EXPECT_EQ(test::waitFor(voice), 0);
  ASSERT_TRUE(rig.tailDelivered());
  auto stopped = rig.stop();
  ASSERT_TRUE(stopped.ok()) << stopped.error().description;

  // A 0.3 sine: RMS 0.212 (-13.5 dBFS, level 0.73) over whole periods; a buffer of a few ms may catch
  // up to its peak (0.3, -10.5 dBFS, level 0.79).
  for (float peak : {sysPeak, micPeak}) {
    EXPECT_GE(peak, 0.70f);
    EXPECT_LE(peak, 0.795f);
  }

  const fs::path folder = stopped->folder;
  // The microphone keeps its own channel count ("virtual_mic" is mono).
  auto files = test::readRecorded(folder, 1);
  ASSERT_TRUE(files);
  const test::Audio &sys = files->system, &mic = files->mic;
  {
    std::lock_guard lock(rig.calls.mutex);
    EXPECT_FALSE(rig.calls.wrong);
    EXPECT_GT(rig.calls.count[0], 0u);
    EXPECT_GT(rig.calls.count[1], 0u);
    // Every buffer written was also handed to the listener.
    EXPECT_EQ(rig.calls.frames[0], sys.samples.size() / 2);
    EXPECT_EQ(rig.calls.frames[1], mic.samples.size());
  }
  // Each file holds its own source only: the call in system.caf, the voice in mic.caf.
  const test::Audio left = test::firstChannel(sys);
  auto callAt = test::toneOnset(left, CALL_HZ), voiceAt = test::toneOnset(mic, VOICE_HZ);
  ASSERT_TRUE(callAt && voiceAt);
  const double tone = 0.3 / std::sqrt(2.0);
  EXPECT_NEAR(test::toneLevel(left, CALL_HZ, *callAt + 0.5, 0.5), tone, tone * 0.05);
  EXPECT_LT(test::toneLevel(left, VOICE_HZ, *voiceAt + 0.5, 0.5), tone * 0.01);
  EXPECT_NEAR(test::toneLevel(mic, VOICE_HZ, *voiceAt + 0.5, 0.5), tone, tone * 0.05);
  EXPECT_LT(test::toneLevel(mic, CALL_HZ, *callAt + 0.5, 0.5), tone * 0.01);
  auto series = OwnerLevels::dbSeries(folder / "system.caf");
  ASSERT_GT(series.size(), size_t(*callAt * 2 + 3));
  EXPECT_NEAR(series[size_t(*callAt * 2) + 2], -13.5, 0.2);
  EXPECT_TRUE(fs::exists(folder / "meeting.m4a"));
}

TEST(PulseCapture, TheMicrophoneStartedLaterSitsAtItsOffsetInTheMix) {
  // One stereo file: the call on the left from 0 s, the voice on the right from 1.5 s. The default
  // source hears only the right channel, so the voice reaches the microphone 1.5 s after the call
  // reaches the system audio, whatever the player's start-up delay.
  Rig rig(test::TestSoundServer::Layout::MicHearsRight);
  ASSERT_TRUE(rig.server.ready());
  test::writeWav(rig.tmp / "meeting.wav", 4.0, 48000, 2, [](double t, int channel) {
    return channel == 0 ? test::tone(CALL_HZ, 0.3f)(t, 0) : test::tone(VOICE_HZ, 0.3f, 1.5)(t, 0);
  });
  auto started = rig.start();
  ASSERT_TRUE(started.ok()) << started.error().description;
  EXPECT_FALSE(rig.recorder.micMissing());
  EXPECT_EQ(test::waitFor(rig.play("speakers", rig.tmp / "meeting.wav")), 0);
  ASSERT_TRUE(rig.tailDelivered());
  auto stopped = rig.stop();
  ASSERT_TRUE(stopped.ok()) << stopped.error().description;
  auto mixed = test::decode(stopped->folder / "meeting.m4a");
  ASSERT_TRUE(mixed);
  // In the mix the voice sounds from both sources (at half level from the system audio's downmix, in
  // full from the microphone): its onset at half its peak is the microphone's.
  auto callAt = test::toneOnset(mixed->audio, CALL_HZ), voiceAt = test::toneOnset(mixed->audio, VOICE_HZ);
  ASSERT_TRUE(callAt && voiceAt);
  EXPECT_NEAR(*voiceAt - *callAt, 1.5, 0.02);
}

TEST(PulseCapture, RunsWithoutAMicrophoneWhenTheDefaultSourceIsAMonitor) {
  Rig rig(test::TestSoundServer::Layout::NoMic);
  ASSERT_TRUE(rig.server.ready());
  test::writeWav(rig.tmp / "call.wav", 0.5, 48000, 2, test::tone(CALL_HZ, 0.3f));
  ASSERT_TRUE(rig.start().ok());
  EXPECT_TRUE(rig.recorder.micMissing());
  EXPECT_EQ(test::waitFor(rig.play("speakers", rig.tmp / "call.wav")), 0);
  ASSERT_TRUE(rig.tailDelivered());
  auto stopped = rig.stop();
  ASSERT_TRUE(stopped.ok()) << stopped.error().description;
  EXPECT_TRUE(fs::exists(stopped->folder / "system.caf"));
  EXPECT_FALSE(fs::exists(stopped->folder / "mic.caf"));
  std::lock_guard lock(rig.calls.mutex);
  EXPECT_GT(rig.calls.count[0], 0u);
  EXPECT_EQ(rig.calls.count[1], 0u);
}

TEST(PulseCapture, StartFailuresSayWhatIsMissing) {
  test::TestSoundServer noSink(test::TestSoundServer::Layout::NoSink);
  ASSERT_TRUE(noSink.ready());
  const struct {
    std::string address;
    std::string message;  // prefix
  } cases[] = {
      {noSink.address(),
       "The sound server (PulseAudio) has no output device, so there is no call audio to record."},
      {"unix:/nonexistent/pulse/native", "No sound server is reachable (neither PulseAudio nor PipeWire's"},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    PulseAudioCapture capture(c.address);
    ManualScheduler main;
    MeetingRecorder recorder(main, capture, tmp / "recordings");
    auto r = test::await<void>(main, [&](Callback<void> done) { recorder.start(std::move(done)); });
    ASSERT_FALSE(r.ok()) << c.address;
    EXPECT_EQ(r.error().domain, ERROR_DOMAIN);
    EXPECT_EQ(r.error().code, 1);
    EXPECT_EQ(r.error().description.rfind(c.message, 0), 0u) << r.error().description;
    EXPECT_FALSE(recorder.isRecording());
  }
}

TEST(PulseCapture, ASoundServerThatGoesAwayEndsTheCaptureOnMain) {
  Rig rig(test::TestSoundServer::Layout::Full);
  ASSERT_TRUE(rig.server.ready());
  std::optional<std::string> told;
  std::thread::id toldOn;
  rig.recorder.onStopped = [&](const std::string& m) {
    told = m;
    toldOn = std::this_thread::get_id();
  };
  ASSERT_TRUE(rig.start().ok());
  // Once audio is coming in, the server dies.
  const fs::path sysFile = *rig.recorder.folder() / "system.caf";
  ASSERT_TRUE(test::waitUntil(
      [&] {
        std::lock_guard lock(rig.calls.mutex);
        return rig.calls.frames[0] >= 48000 / 4 && rig.calls.frames[1] >= 48000 / 4;
      },
      5000ms, {.every = 10ms}));
  ASSERT_TRUE(fs::exists(sysFile));
  rig.server.kill();
  ASSERT_TRUE(rig.main.waitUntil([&] { return told.has_value(); }, 5000ms));
  EXPECT_EQ(told->rfind("capture stopped: The connection to the sound server (PulseAudio) was lost: ", 0), 0u)
      << *told;
  EXPECT_EQ(toldOn, std::this_thread::get_id());
  EXPECT_TRUE(rig.recorder.isRecording());
  // What was recorded before is kept and mixed.
  auto stopped = rig.stop();
  ASSERT_TRUE(stopped.ok()) << stopped.error().description;
  EXPECT_TRUE(fs::exists(stopped->folder / "meeting.m4a"));
}

}  // namespace
}  // namespace kt
