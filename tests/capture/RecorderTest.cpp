#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include "AudioFiles.h"
#include "backend/MediaInfo.h"
#include "backend/RecordingStore.h"
#include "capture/MeetingRecorder.h"
#include "capture/OwnerLevels.h"
#include "capture/SourceStarts.h"
#include "core/Files.h"
#include "platform/ManualScheduler.h"
#include "support/Await.h"
#include "support/FakeAudioCapture.h"
#include "support/TempDir.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr float AMP = 0.25f;
// A sine of peak 0.25 has RMS 0.177 (-15.05 dBFS): level (50 - 15.05) / 50.
const float TONE_LEVEL = (50.0f + 20.0f * std::log10(AMP / std::sqrt(2.0f))) / 50.0f;

struct AudioCall {
  int channel;
  size_t samples;
  double rate;
  std::thread::id thread;
};

struct Rig {
  explicit Rig(test::FakeAudioCapture::Options options = {}) : capture(std::move(options)) {
    recorder.setOnAudio([this](int channel, const std::vector<float>& samples, double rate, double) {
      std::lock_guard lock(mutex);
      calls.push_back({channel, samples.size(), rate, std::this_thread::get_id()});
    });
  }
  Result<void> start() {
    return test::await<void>(main, [&](Callback<void> done) { recorder.start(std::move(done)); });
  }
  Result<StopResult> stop(bool micOnly = false) {
    return test::await<StopResult>(main, [&](Callback<StopResult> done) {
      recorder.stop(micOnly ? MixSources::MicOnly : MixSources::Both, std::move(done));
    });
  }
  std::vector<AudioCall> audioCalls() {
    std::lock_guard lock(mutex);
    return calls;
  }

  test::TempDir tmp;
  fs::path recordings = tmp / "recordings";
  ManualScheduler main;
  test::FakeAudioCapture capture;
  MeetingRecorder recorder{main, capture, recordings};
  std::mutex mutex;
  std::vector<AudioCall> calls;
};

TEST(MeetingRecorder, RecordsEachSourceToItsFileAndMixesOnStop) {
  Rig rig;
  // Two recordings one after another: each gets a folder of its own and its own length.
  std::optional<fs::path> previous;
  for (auto [elapsed, seconds] : {std::pair{milliseconds(2500), 3}, std::pair{milliseconds(2400), 2}}) {
    ASSERT_TRUE(rig.start().ok());
    ASSERT_TRUE(rig.recorder.isRecording());
    ASSERT_TRUE(rig.recorder.folder() && rig.recorder.startedAt());
    const fs::path folder = *rig.recorder.folder();
    EXPECT_EQ(folder.parent_path(), rig.recordings);
    EXPECT_TRUE(
        std::regex_match(folder.filename().string(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ)")));
    EXPECT_EQ(test::permissions(folder), 0700u);
    EXPECT_TRUE(FolderLock::isLocked(folder)) << "other processes leave a recording in progress alone";
    EXPECT_NE(folder, previous);
    previous = folder;

    // The microphone's first buffer came 1.5 s after the call audio's.
    rig.capture.deliver(AudioSource::System, 10.5, AMP, 440, 1000.0);
    rig.capture.deliver(AudioSource::Microphone, 9.0, AMP, 1000, 1001.5);
    EXPECT_NEAR(rig.recorder.systemLevel(), TONE_LEVEL, 0.01);
    EXPECT_NEAR(rig.recorder.micLevel(), TONE_LEVEL, 0.01);
    rig.main.advance(elapsed);

    auto stopped = rig.stop();
    ASSERT_TRUE(stopped.ok()) << stopped.error().description;
    EXPECT_EQ(stopped->folder, folder);
    EXPECT_EQ(stopped->seconds, seconds);
    EXPECT_FALSE(rig.recorder.isRecording());
    EXPECT_FALSE(rig.recorder.startedAt());
    EXPECT_EQ(rig.recorder.folder(), folder);
    EXPECT_FALSE(FolderLock::isLocked(folder));

    auto sys = test::readSound(folder / "system.caf"), mic = test::readSound(folder / "mic.caf");
    ASSERT_TRUE(sys && mic);
    EXPECT_EQ(sys->channels, 2);
    EXPECT_EQ(mic->channels, 1);
    EXPECT_DOUBLE_EQ(sys->seconds(), 10.5);
    EXPECT_DOUBLE_EQ(mic->seconds(), 9.0);
    auto starts = SourceStarts::read(folder);
    EXPECT_EQ(starts.system, 1000.0);
    EXPECT_EQ(starts.mic, 1001.5);

    auto mixed = test::decode(folder / "meeting.m4a");
    ASSERT_TRUE(mixed);
    EXPECT_NEAR(*test::toneOnset(mixed->audio, 1000), 1.5, 0.01);
    EXPECT_NEAR(double(*mediaDurationMs(folder / "meeting.m4a")), 10500, 2);
    auto levels = files::readJson(folder / "levels.json");
    ASSERT_TRUE(levels);
    ASSERT_EQ((*levels)["mic"].size(), 21u);  // 10.5 s of the earlier source: 21 values, mic padded by 3
    EXPECT_EQ((*levels)["mic"][2], -100.0);
    EXPECT_NE((*levels)["mic"][3], -100.0);

    // A capture that delivers after its stop must not reopen (and so truncate) a source file.
    const auto size = fs::file_size(folder / "system.caf");
    rig.capture.deliver(AudioSource::System, 0.5, AMP);
    EXPECT_EQ(fs::file_size(folder / "system.caf"), size);

    auto again = rig.stop();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), recorderError("Not recording."));
  }
  for (const auto& call : rig.audioCalls()) {
    ASSERT_TRUE(call.channel == 0 || call.channel == 1);
    EXPECT_EQ(call.samples, 480u);
    EXPECT_EQ(call.rate, 48000.0);
    EXPECT_NE(call.thread, std::this_thread::get_id()) << "onAudio runs on the capture thread";
  }
  EXPECT_EQ(rig.audioCalls().size(), 2u * (1050 + 900));
}

// A pause cuts both sources at one capture time, in the middle of a buffer if need be: what was captured
// from the pause to the resume reaches neither the files nor the mix, the levels or the listener; the
// files go on where they stopped, and a source that first delivers after the resume is stamped in
// recorded time, so the mix lines it up with the other as captured.
TEST(MeetingRecorder, APauseLeavesItsCaptureTimeOutOfEverything) {
  Rig rig;
  ASSERT_TRUE(rig.start().ok());
  const fs::path folder = *rig.recorder.folder();
  constexpr double SYS_FROM = 999.9975, PAUSE = 1006.0, RESUME = 1009.0, END = 1015.0, MIC_FROM = 1010.0;
  // Tone A, the first second of it delivered before the pause.
  rig.capture.deliver(AudioSource::System, 1.0, AMP, 440, SYS_FROM);
  EXPECT_GT(rig.recorder.systemLevel(), 0.5f);
  rig.main.advance(std::chrono::seconds(6));
  EXPECT_FALSE(rig.recorder.resume()) << "not paused";
  ASSERT_TRUE(rig.recorder.pause(PAUSE));
  EXPECT_TRUE(rig.recorder.isPaused());
  EXPECT_FALSE(rig.recorder.pause(PAUSE + 1)) << "paused already";
  EXPECT_EQ(rig.recorder.systemLevel(), 0.0f);
  // The rest of A comes in late, reaching 4 ms into the pause; then tone B, all of it within the pause.
  const size_t callsBefore = rig.audioCalls().size();
  rig.capture.deliver(AudioSource::System, PAUSE + 0.004 - (SYS_FROM + 1.0), AMP, 440);
  rig.capture.deliver(AudioSource::System, RESUME - (PAUSE + 0.004), AMP, 660);
  EXPECT_EQ(rig.recorder.systemLevel(), 0.0f) << "the meters read silence while paused";
  // What was recorded before the pause is on disk, readable while the recording goes on.
  auto sofar = test::readSound(folder / "system.caf");
  ASSERT_TRUE(sofar);
  EXPECT_NEAR(sofar->seconds(), PAUSE - SYS_FROM, 1.0 / 48000);
  size_t keptSamples = 0;
  for (size_t i = callsBefore; i < rig.audioCalls().size(); ++i) keptSamples += rig.audioCalls()[i].samples;
  EXPECT_EQ(keptSamples, size_t(std::llround((PAUSE - (SYS_FROM + 1.0)) * 48000)));
  rig.main.advance(std::chrono::seconds(3));
  EXPECT_EQ(rig.recorder.recorded(), std::chrono::seconds(6)) << "the pause does not count";
  ASSERT_TRUE(rig.recorder.resume(RESUME));
  EXPECT_FALSE(rig.recorder.isPaused());
  // Tone C; the microphone starts only now.
  rig.capture.deliver(AudioSource::System, END - RESUME, AMP, 880);
  rig.capture.deliver(AudioSource::Microphone, END - MIC_FROM, AMP, 1500, MIC_FROM);
  rig.main.advance(std::chrono::seconds(6));
  EXPECT_EQ(rig.recorder.recorded(), std::chrono::seconds(12));
  auto stopped = rig.stop();
  ASSERT_TRUE(stopped.ok()) << stopped.error().description;
  EXPECT_EQ(stopped->seconds, 12) << "the length counts recorded time only";

  const double join = PAUSE - SYS_FROM;  // where C follows A in the system audio's file and the mix
  auto sys = test::readSound(folder / "system.caf"), mic = test::readSound(folder / "mic.caf");
  ASSERT_TRUE(sys && mic);
  EXPECT_NEAR(sys->seconds(), join + (END - RESUME), 1.0 / 48000);
  EXPECT_NEAR(mic->seconds(), END - MIC_FROM, 1.0 / 48000);
  auto starts = SourceStarts::read(folder);
  EXPECT_EQ(starts.system, SYS_FROM);
  ASSERT_TRUE(starts.mic);
  EXPECT_NEAR(*starts.mic, MIC_FROM - (RESUME - PAUSE), 1e-9) << "stamped in recorded time";

  auto mixed = test::decode(folder / "meeting.m4a");
  ASSERT_TRUE(mixed);
  const test::Audio& m = mixed->audio;
  EXPECT_NEAR(m.seconds(), join + (END - RESUME), 0.03);
  const double full = AMP / std::sqrt(2.0);
  EXPECT_GT(test::toneLevel(m, 440, join - 0.1, 0.08), full / 2);
  EXPECT_LT(test::toneLevel(m, 880, join - 0.1, 0.08), full / 20);
  EXPECT_GT(test::toneLevel(m, 880, join + 0.02, 0.08), full / 2);
  EXPECT_LT(test::toneLevel(m, 440, join + 0.02, 0.08), full / 20);
  for (double t = 0; t + 0.05 < m.seconds(); t += 0.05)
    ASSERT_LT(test::toneLevel(m, 660, t, 0.05), full / 8) << "tone B at " << t << " s of the mix";
  // The microphone sits where it was captured relative to the system audio: a second after C began.
  ASSERT_TRUE(test::toneOnset(m, 1500));
  EXPECT_NEAR(*test::toneOnset(m, 1500), join + (MIC_FROM - RESUME), 0.01);
  // The loudness series count recorded time: the microphone's 14 padding values (7.0025 s) and its 10
  // own give the length; with the pause counted there would be 30.
  auto levels = files::readJson(folder / "levels.json");
  ASSERT_TRUE(levels);
  EXPECT_EQ((*levels)["sys"].size(), 24u);
  EXPECT_EQ((*levels)["mic"].size(), 24u);
}

TEST(MeetingRecorder, MicrophoneOnlyAndMissingMicrophone) {
  const struct {
    const char* name;
    bool micPresent, micOnly, choiceBlocked;
    bool micFile, levels, sysHeard;
  } cases[] = {
      {"no microphone", false, false, false, false, false, true},
      {"microphone only", true, true, false, true, false, false},
      {"both", true, false, false, true, true, true},
      // The choice cannot be kept (here a folder stands in mix.json's way, as a full disk would refuse
      // it): a filing would read both sources, so the stop mixes both rather than leave the call out.
      {"microphone only, its choice not kept", true, true, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(test::FakeAudioCapture::Options{.micPresent = c.micPresent});
    ASSERT_TRUE(rig.start().ok());
    if (c.choiceBlocked) fs::create_directory(*rig.recorder.folder() / "mix.json");
    EXPECT_EQ(rig.recorder.micMissing(), !c.micPresent);
    rig.capture.deliver(AudioSource::System, 10.0, AMP, 440);
    rig.capture.deliver(AudioSource::Microphone, 10.0, AMP, 1000);
    auto stopped = rig.stop(c.micOnly);
    ASSERT_TRUE(stopped.ok());
    const fs::path folder = stopped->folder;
    EXPECT_TRUE(fs::exists(folder / "system.caf")) << "kept, also when the mix leaves it out";
    EXPECT_EQ(fs::exists(folder / "mic.caf"), c.micFile);
    // The folder says which sources the mix holds, so a mix without the call audio can be made again.
    std::vector<std::string> held;
    if (c.sysHeard) held.push_back("system.caf");
    if (c.micFile) held.push_back("mic.caf");
    const nlohmann::json kept =
        c.choiceBlocked ? nlohmann::json() : nlohmann::json{{"micOnly", c.micOnly}, {"mixed", held}};
    EXPECT_EQ(files::readJson(folder / "mix.json").value_or(nullptr), kept);
    EXPECT_EQ(fs::exists(folder / "levels.json"), c.levels);
    auto mixed = test::decode(folder / "meeting.m4a");
    ASSERT_TRUE(mixed);
    EXPECT_EQ(test::toneLevel(mixed->audio, 440, 5, 0.1) > 0.05, c.sysHeard);
    size_t micCalls = 0;
    for (const auto& call : rig.audioCalls()) micCalls += call.channel == 1;
    EXPECT_EQ(micCalls, c.micPresent ? 1000u : 0u);
  }
}

TEST(MeetingRecorder, RefusesAndDropsWhatDoesNotBelongToARecording) {
  Rig rig;
  EXPECT_EQ(rig.stop().error(), recorderError("Not recording."));
  // A buffer before the first start has no folder to go to.
  float samples[960] = {0.5f};
  const void* block = samples;
  rig.recorder.captured(
      {AudioSource::System, {{48000, 2, SampleFormat::Float32, true}, {&block, 1}, 480}, 1.0});
  EXPECT_FALSE(fs::exists(rig.recordings));
  EXPECT_EQ(rig.recorder.systemLevel(), 0.0f);
  EXPECT_TRUE(rig.audioCalls().empty());

  // Nothing came in: the stop fails with the mixdown's message and the empty recording stays.
  ASSERT_TRUE(rig.start().ok());
  rig.main.advance(std::chrono::seconds(4));
  auto stopped = rig.stop();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), recorderError("Nothing was recorded (no audio came in)."));
  EXPECT_FALSE(rig.recorder.isRecording());
  EXPECT_TRUE(rig.recorder.startedAt()) << "a failed mixdown keeps the start time";
  EXPECT_TRUE(fs::is_directory(*rig.recorder.folder()));
  EXPECT_EQ(rig.stop().error(), recorderError("Not recording."));
}

TEST(MeetingRecorder, ASourceStartMovesOnlyEarlier) {
  Rig rig;
  ASSERT_TRUE(rig.start().ok());
  const fs::path folder = *rig.recorder.folder();
  // Later buffers that the capture stamps later than their frame count says change nothing; stamped
  // earlier, they show the first buffer came late, and the start moves back.
  const struct {
    double at;  // stamp of the next buffer, 1 s of frames after the previous one
    double start;
  } steps[] = {{1000.0, 1000.0}, {1001.2, 1000.0}, {1001.9, 999.9}, {1003.5, 999.9}};
  for (const auto& step : steps) {
    rig.capture.deliver(AudioSource::System, 1.0, AMP, 440, step.at);
    EXPECT_NEAR(*SourceStarts::read(folder).system, step.start, 1e-9) << step.at;
  }
  ASSERT_TRUE(rig.stop().ok());
}

TEST(MeetingRecorder, AFailedStartLeavesTheNewFolderEmpty) {
  Error refused = recorderError("No sound server is reachable.");
  Rig rig(test::FakeAudioCapture::Options{.startError = refused});
  auto r = rig.start();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), refused);
  EXPECT_FALSE(rig.recorder.isRecording());
  ASSERT_TRUE(rig.recorder.folder());
  EXPECT_TRUE(fs::is_empty(*rig.recorder.folder()));
  EXPECT_FALSE(FolderLock::isLocked(*rig.recorder.folder()));
  EXPECT_EQ(rig.stop().error(), recorderError("Not recording."));
}

TEST(MeetingRecorder, ACaptureThatEndsByItselfIsReportedOnMain) {
  Rig rig;
  ASSERT_TRUE(rig.start().ok());
  std::vector<std::pair<std::string, std::thread::id>> told;
  rig.recorder.onStopped = [&](const std::string& m) { told.emplace_back(m, std::this_thread::get_id()); };
  rig.capture.deliver(AudioSource::System, 1.0, AMP);
  rig.capture.end(
      recorderError("The connection to the sound server (PulseAudio) was lost: Connection terminated."));
  rig.main.runPending();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(
      told[0].first,
      "capture stopped: The connection to the sound server (PulseAudio) was lost: Connection terminated.");
  EXPECT_EQ(told[0].second, std::this_thread::get_id());
  EXPECT_TRUE(rig.recorder.isRecording()) << "the listener decides to stop";
  EXPECT_TRUE(rig.stop().ok());
}

TEST(MeetingRecorder, MixAsyncCompletesOnTheGivenScheduler) {
  test::TempDir tmp;
  ManualScheduler main;
  test::FakeAudioCapture capture;
  MeetingRecorder recorder(main, capture, tmp / "recordings");
  for (bool withAudio : {true, false}) {
    const fs::path folder = tmp / (withAudio ? "a" : "b");
    fs::create_directories(folder);
    if (withAudio) test::writeSource(folder / "mic.caf", 1.0, 48000, 1, test::tone(1000, AMP));
    std::thread::id ranOn;
    auto r = test::await<void>(main, [&](Callback<void> done) {
      recorder.prepareForFilingAsync(folder, main, [&, done](Result<void> res) {
        ranOn = std::this_thread::get_id();
        done(res);
      });
    });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(r.ok(), withAudio);
    EXPECT_EQ(fs::exists(folder / "meeting.m4a"), withAudio);
    if (!withAudio) {
      EXPECT_EQ(r.error(), recorderError("Nothing was recorded (no audio came in)."));
    }
  }
}

TEST(MeetingRecorder, AStartRightAfterAStopDoesNotWaitForTheMixdown) {
  Rig rig;
  ASSERT_TRUE(rig.start().ok());
  const fs::path first = *rig.recorder.folder();
  // A minute of both sources: its mixdown and loudness series take far longer than a start.
  rig.capture.deliver(AudioSource::System, 60.0, AMP, 440, 500.0);
  rig.capture.deliver(AudioSource::Microphone, 60.0, AMP, 1000, 500.0);
  std::optional<Result<StopResult>> stopped;
  rig.recorder.stop(MixSources::Both, [&](Result<StopResult> r) { stopped = std::move(r); });
  std::optional<Result<void>> started;
  rig.recorder.start([&](Result<void> r) { started = std::move(r); });
  ASSERT_TRUE(rig.main.waitUntil([&] { return started.has_value() || stopped.has_value(); },
                                 std::chrono::seconds(60)));
  ASSERT_TRUE(started.has_value()) << "the start waited for the previous recording's mixdown";
  EXPECT_FALSE(stopped.has_value());
  ASSERT_TRUE(started->ok());
  EXPECT_TRUE(rig.recorder.isRecording());
  const fs::path second = *rig.recorder.folder();
  EXPECT_NE(second, first);
  // The new recording captures while the old one is mixed.
  rig.capture.deliver(AudioSource::System, 1.0, AMP, 440);
  EXPECT_TRUE(fs::exists(second / "system.caf"));
  ASSERT_TRUE(rig.main.waitUntil([&] { return stopped.has_value(); }, std::chrono::seconds(120)));
  ASSERT_TRUE(stopped->ok()) << stopped->error().description;
  EXPECT_EQ((*stopped)->folder, first);
  EXPECT_NEAR(double(*mediaDurationMs(first / "meeting.m4a")), 60000, 2);
  EXPECT_TRUE(fs::exists(first / "levels.json"));
  EXPECT_FALSE(FolderLock::isLocked(first));
  EXPECT_TRUE(FolderLock::isLocked(second));
  EXPECT_TRUE(rig.recorder.isRecording()) << "the old stop's end leaves the new recording alone";
  EXPECT_TRUE(rig.stop().ok());
}

// A launch files the recordings a killed program left behind, mixing each; a recording stopped meanwhile
// is mixed at once, not after them.
TEST(MeetingRecorder, AStopIsMixedAheadOfTheMixdownsFilingAskedFor) {
  Rig rig;
  ASSERT_TRUE(rig.start().ok());
  rig.capture.deliver(AudioSource::System, 2.0, AMP, 440, 500.0);
  rig.capture.deliver(AudioSource::Microphone, 2.0, AMP, 1000, 500.0);
  constexpr int RECOVERED = 3;
  for (int i = 0; i < RECOVERED; ++i) {
    const fs::path folder = rig.tmp / ("recovered-" + std::to_string(i));
    fs::create_directories(folder);
    test::writeSource(folder / "system.caf", 90.0, 48000, 1, test::tone(440, AMP));
    test::writeSource(folder / "mic.caf", 90.0, 48000, 1, test::tone(1000, AMP));
  }
  std::atomic<int> filed{0};
  for (int i = 0; i < RECOVERED; ++i) {
    rig.recorder.prepareForFilingAsync(rig.tmp / ("recovered-" + std::to_string(i)), rig.main,
                                       [&](Result<void> r) {
                                         EXPECT_TRUE(r.ok());
                                         ++filed;
                                       });
  }
  std::optional<int> filedBeforeTheStop;
  rig.recorder.stop(MixSources::Both, [&](Result<StopResult> r) {
    EXPECT_TRUE(r.ok());
    filedBeforeTheStop = filed.load();
  });
  ASSERT_TRUE(rig.main.waitUntil([&] { return filed.load() == RECOVERED; }, std::chrono::seconds(120)));
  ASSERT_TRUE(rig.main.waitUntil([&] { return filedBeforeTheStop.has_value(); }, std::chrono::seconds(60)));
  EXPECT_LT(*filedBeforeTheStop, RECOVERED) << "the stop waited behind every filing mixdown";
}

TEST(MeetingRecorder, NoAudioCallbackRunsOnceItIsCleared) {
  Rig rig;
  std::atomic<bool> cleared{false};
  std::atomic<int> calls{0}, late{0};
  rig.recorder.setOnAudio([&](int, const std::vector<float>&, double, double) {
    ++calls;
    if (cleared.load()) ++late;
  });
  ASSERT_TRUE(rig.start().ok());
  // The capture thread delivers while this thread clears the callback, as a stop does.
  std::thread delivering([&] { rig.capture.deliver(AudioSource::System, 3.0, AMP); });
  while (calls.load() < 20) std::this_thread::yield();
  rig.recorder.setOnAudio(nullptr);
  cleared = true;
  EXPECT_FALSE(rig.recorder.hasOnAudio());
  delivering.join();
  EXPECT_EQ(late.load(), 0);
  EXPECT_LT(calls.load(), 300) << "the buffers after the clear reached no callback";
  EXPECT_TRUE(rig.stop().ok());
}

// Records 12 s with the crash writer, which kills itself mid-recording; the folder it left behind.
void killedRecording(const fs::path& recordings, fs::path& folder) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(CRASH_WRITER, CRASH_WRITER, recordings.c_str(), "12", nullptr);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  auto folders = MeetingRecorder::pending(recordings);
  ASSERT_EQ(folders.size(), 1u);
  folder = folders[0];
}

TEST(MeetingRecorder, AKilledRecorderLeavesFilesThatMix) {
  test::TempDir tmp;
  fs::path folder;
  ASSERT_NO_FATAL_FAILURE(killedRecording(tmp / "recordings", folder));
  // The mix being made while recording leaves nothing that looks like a finished "meeting.m4a".
  EXPECT_FALSE(fs::exists(folder / "meeting.m4a"));
  // Readable as it was left, to within one header interval...
  auto sys = test::readSound(folder / "system.caf");
  ASSERT_TRUE(sys);
  EXPECT_GE(sys->seconds(), 12.0 - CafWriter::HEADER_INTERVAL_SECONDS);
  // ...and whole once mixed: the header is repaired and the kept stamps line the sources up.
  ASSERT_TRUE(MeetingRecorder::mix(folder, std::nullopt, std::nullopt, MixSources::Both).ok());
  EXPECT_DOUBLE_EQ(test::readSound(folder / "system.caf")->seconds(), 12.0);
  EXPECT_NEAR(double(*mediaDurationMs(folder / "meeting.m4a")), 12000, 2);
  for (const char* left : {"meeting.m4a.part", "meeting.m4a.part.data", "meeting.mic.part.data"})
    EXPECT_FALSE(fs::exists(folder / left)) << left;
  auto mixed = test::decode(folder / "meeting.m4a");
  ASSERT_TRUE(mixed);
  EXPECT_NEAR(*test::toneOnset(mixed->audio, 1000), 1.0, 0.01);
}

// The next start files a killed recording through the filing pipeline's mix: the loudness series comes
// with it, aligned on the start stamps kept in the folder (the microphone began one second later).
TEST(MeetingRecorder, AKilledRecordingGetsItsLevelsWhenTheFilingMixesIt) {
  test::TempDir tmp;
  fs::path folder;
  ASSERT_NO_FATAL_FAILURE(killedRecording(tmp / "recordings", folder));
  ASSERT_FALSE(fs::exists(folder / "levels.json"));

  ManualScheduler main;
  test::FakeAudioCapture capture;
  MeetingRecorder recorder{main, capture, tmp / "recordings"};
  std::optional<Result<void>> mixed;
  auto prepare = [&] {
    mixed.reset();
    recorder.prepareForFilingAsync(folder, main, [&](Result<void> r) { mixed.emplace(std::move(r)); });
    ASSERT_TRUE(main.waitUntil([&] { return mixed.has_value(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(mixed->ok()) << mixed->error().description;
  };
  prepare();
  auto levels = nlohmann::json::parse(test::readFile(folder / "levels.json"), nullptr, false);
  ASSERT_TRUE(levels.is_object());
  ASSERT_EQ(levels["sys"].size(), levels["mic"].size());
  EXPECT_GE(levels["sys"].size(), OwnerLevels::MIN_VALUES);
  EXPECT_EQ(levels["mic"][0], OwnerLevels::FLOOR_DB);
  EXPECT_EQ(levels["mic"][1], OwnerLevels::FLOOR_DB);
  EXPECT_GT(levels["mic"][2].get<double>(), -20.0);
  EXPECT_GT(levels["sys"][0].get<double>(), -20.0);

  // A kept series is not computed again, nor a whole mix made again.
  test::writeFile(folder / "levels.json", "{\"kept\":true}");
  const auto mixedAt = fs::last_write_time(folder / "meeting.m4a");
  prepare();
  EXPECT_EQ(test::readFile(folder / "levels.json"), "{\"kept\":true}");
  EXPECT_EQ(fs::last_write_time(folder / "meeting.m4a"), mixedAt);
  // A stop that chose the microphone alone: a mix made again takes it alone, and no series is owed.
  recfolders::keepMicOnly(folder, true);
  fs::remove(folder / "levels.json");
  fs::remove(folder / "meeting.m4a");
  prepare();
  auto micAlone = test::decode(folder / "meeting.m4a");
  ASSERT_TRUE(micAlone);
  EXPECT_LT(test::toneLevel(micAlone->audio, 440, 5, 0.1), 0.01) << "the call audio was mixed in";
  EXPECT_FALSE(fs::exists(folder / "levels.json"));
}

}  // namespace
}  // namespace kt
