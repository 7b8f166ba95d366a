// The capture following the user's devices mid-recording, against real sound servers (a private
// PulseAudio, and a private PipeWire with its pulse server): extra devices loaded with pactl, the default
// changed or the device in use unloaded while recording. Every sink plays a tone of its own the whole
// time, so each file must hold the old device's tone up to the change and the new one's after it.
// Also a recording paused and resumed on both servers, with the tone changed while paused.
#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AudioFiles.h"
#include "capture/MeetingRecorder.h"
#include "capture/SourceStarts.h"
#include "core/Files.h"
#include "platform/ManualScheduler.h"
#include "platform/pulse/PulseAudioCapture.h"
#include "support/Await.h"
#include "support/TempDir.h"
#include "support/TestSoundServer.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Server = test::TestSoundServer::Server;

constexpr float AMP = 0.3f;
// What each sink plays; a source hears the tone of the sink it monitors or is fed by.
const std::map<std::string, double> SINK_TONES = {
    {"speakers", 440}, {"headset", 660}, {"mic_feed", 880}, {"headset_feed", 1320}};
const std::map<std::string, std::string> SOURCE_FEEDS = {{"virtual_mic", "mic_feed"},
                                                         {"headset_mic", "headset_feed"}};
// How long the recording runs before and after the change; how far a file's time may be off the wall
// clock.
constexpr double BEFORE = 1.0, AFTER = 2.0, TOLERANCE = 0.1;
// How soon after a change the new device must be heard (the server's time to start a stream on it
// included: PipeWire's session manager links a new stream in a few hundred ms, and a busy machine slows
// either server), and the silence a change of default may leave (none of ours: the old stream goes on
// until the new one delivers; PipeWire pauses its streams for a moment while it relinks its graph).
constexpr double SWITCH_WITHIN = 1.5, DEFAULT_GAP = 0.4;

double monotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The capture, with the time its stop began: the files run up to then (the recorder's stop may be
// slower to get there than the test).
class TimedCapture final : public AudioCapture {
 public:
  explicit TimedCapture(const std::string& server) : capture_(server) {}
  Result<Started> start(Listener& listener) override { return capture_.start(listener); }
  void stop() override {
    stoppedAt = monotonicNow();
    capture_.stop();
  }
  std::atomic<double> stoppedAt{0};

 private:
  PulseAudioCapture capture_;
};

// A sine on each of several sinks, from streams the server never moves: a player started with paplay
// follows the default sink to the new device (PulseAudio moves streams that no user placed, PipeWire
// those of a device that goes away), which would put the old device's tone on the new one.
class TonePlayers {
 public:
  // One stream per sink, with a frequency per channel (one channel: mono).
  using Tones = std::map<std::string, std::vector<double>>;

  TonePlayers(const std::string& server, const std::map<std::string, double>& tones)
      : TonePlayers(server, mono(tones)) {}
  TonePlayers(const std::string& server, const Tones& tones) : loop_(pa_threaded_mainloop_new()) {
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "tone players");
    pa_context_set_state_callback(
        context_,
        [](pa_context*, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); },
        loop_);
    pa_context_connect(context_, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr);
    pa_threaded_mainloop_start(loop_);
    pa_threaded_mainloop_lock(loop_);
    while (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) &&
           pa_context_get_state(context_) != PA_CONTEXT_READY)
      pa_threaded_mainloop_wait(loop_);
    if (pa_context_get_state(context_) == PA_CONTEXT_READY) {
      for (const auto& [sink, hz] : tones) {
        auto tone = std::make_unique<Tone>();
        tone->channels = std::min<size_t>(hz.size(), Tone::MAX_CHANNELS);
        for (size_t c = 0; c < tone->channels; ++c) tone->step[c] = 2 * M_PI * hz[c] / RATE;
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, RATE, uint8_t(tone->channels)};
        tone->stream = pa_stream_new(context_, sink.c_str(), &spec, nullptr);
        pa_stream_set_write_callback(tone->stream, &TonePlayers::write, tone.get());
        pa_buffer_attr attr{};
        attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = uint32_t(-1);
        // Half a second ahead: a busy machine must not starve a tone into gaps.
        attr.tlength = uint32_t(pa_usec_to_bytes(500000, &spec));
        pa_stream_connect_playback(tone->stream, sink.c_str(), &attr,
                                   pa_stream_flags_t(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY), nullptr,
                                   nullptr);
        tones_[sink] = std::move(tone);
      }
    }
    pa_threaded_mainloop_unlock(loop_);
  }
  ~TonePlayers() {
    pa_threaded_mainloop_stop(loop_);
    for (auto& [sink, t] : tones_) {
      pa_stream_disconnect(t->stream);
      pa_stream_unref(t->stream);
    }
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_threaded_mainloop_free(loop_);
  }
  TonePlayers(const TonePlayers&) = delete;
  TonePlayers& operator=(const TonePlayers&) = delete;

  // True when every stream plays.
  bool playing() {
    pa_threaded_mainloop_lock(loop_);
    bool all = !tones_.empty();
    for (auto& [sink, t] : tones_) all = all && pa_stream_get_state(t->stream) == PA_STREAM_READY;
    pa_threaded_mainloop_unlock(loop_);
    return all;
  }

  // A new frequency for one channel of a sink's stream, from the next samples written on (which play
  // up to the stream's half second of buffer later).
  void set(const std::string& sink, size_t channel, double hz) {
    tones_.at(sink)->step[channel] = 2 * M_PI * hz / RATE;
  }

 private:
  static constexpr uint32_t RATE = 48000;
  struct Tone {
    static constexpr size_t MAX_CHANNELS = 2;
    pa_stream* stream = nullptr;
    size_t channels = 1;
    std::atomic<double> step[MAX_CHANNELS] = {};
    double phase[MAX_CHANNELS] = {};
    std::vector<float> samples;
  };
  static Tones mono(const std::map<std::string, double>& tones) {
    Tones out;
    for (const auto& [sink, hz] : tones) out[sink] = {hz};
    return out;
  }
  static void write(pa_stream* s, size_t bytes, void* userdata) {
    auto* t = static_cast<Tone*>(userdata);
    t->samples.resize(bytes / sizeof(float) / t->channels * t->channels);
    for (size_t i = 0; i < t->samples.size(); i += t->channels) {
      for (size_t c = 0; c < t->channels; ++c) {
        t->samples[i + c] = AMP * float(std::sin(t->phase[c]));
        t->phase[c] = std::fmod(t->phase[c] + t->step[c].load(), 2 * M_PI);
      }
    }
    pa_stream_write(s, t->samples.data(), t->samples.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
  }

  pa_threaded_mainloop* loop_;
  pa_context* context_;
  std::map<std::string, std::unique_ptr<Tone>> tones_;
};

// The channel count the server gives `source`, from "pactl list short sources" ("... float32le 2ch 48000Hz
// ...").
std::optional<int> sourceChannels(const test::TestSoundServer& server, const std::string& source) {
  auto list = server.output({"pactl", "list", "short", "sources"});
  if (!list) return std::nullopt;
  std::istringstream lines(*list);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, name, driver, format, channels;
    if (fields >> index >> name >> driver >> format >> channels && name == source && channels.ends_with("ch"))
      return std::stoi(channels);
  }
  return std::nullopt;
}

// The first (or last) 10 ms window within [from, to) whose `frequency` is at least `level`.
std::optional<double> edge(const test::Audio& mono, double frequency, double level, double from, double to,
                           bool last) {
  std::optional<double> found;
  for (double t = std::max(from, 0.0); t + 0.01 <= to; t += 0.002)
    if (test::toneLevel(mono, frequency, t, 0.01) >= level) {
      found = t + 0.005;
      if (!last) break;
    }
  return found;
}

// The longest run of frames that are exactly zero in every channel, within [from, to): the silence the
// capture wrote for a change (a playing tone is never exactly zero twice in a row).
double longestSilence(const test::Audio& a, double from, double to) {
  size_t best = 0, run = 0;
  const size_t first = size_t(std::max(0.0, from) * a.rate), end = size_t(to * a.rate);
  for (size_t f = first; f < end && (f + 1) * size_t(a.channels) <= a.samples.size(); ++f) {
    bool zero = true;
    for (int c = 0; c < a.channels && zero; ++c) zero = a.samples[f * size_t(a.channels) + size_t(c)] == 0.0f;
    run = zero ? run + 1 : 0;
    best = std::max(best, run);
  }
  return double(best) / a.rate;
}

enum class Change { SetDefault, Unplug };

struct Case {
  const char* name;
  AudioSource side;     // the source whose device changes
  const char* startOn;  // made the default before the recording starts (the test server's otherwise)
  Change change;
  const char* target;  // SetDefault: the new default
};

const Case CASES[] = {
    {"the default output changes", AudioSource::System, nullptr, Change::SetDefault, "headset"},
    {"the output in use is unplugged", AudioSource::System, "headset", Change::Unplug, nullptr},
    {"the default input changes", AudioSource::Microphone, nullptr, Change::SetDefault, "headset_mic"},
    {"the input in use is unplugged", AudioSource::Microphone, "headset_mic", Change::Unplug, nullptr},
};

class DeviceFollow : public ::testing::TestWithParam<Server> {};

// Timing-sensitive: on a machine loaded far past its cores (a load of 11-13 on two) either server may take
// over 1.5 s to deliver a new device's stream, or pause it for 0.5 s after a change, and the test fails.
TEST_P(DeviceFollow, EachSourceFollowsTheDefaultDeviceOnOneTimeline) {
  const char* serverName = GetParam() == Server::PipeWire ? "PipeWire" : "PulseAudio";
  for (const Case& c : CASES) {
    SCOPED_TRACE(std::string(serverName) + ": " + c.name);
    const bool system = c.side == AudioSource::System;
    test::TempDir tmp;
    test::TestSoundServer server(test::TestSoundServer::Layout::Full, GetParam());
    ASSERT_TRUE(server.ready());
    // A headset: its output at another rate and channel count than the files', its microphone too.
    auto headset = server.output({"pactl", "load-module", "module-null-sink", "sink_name=headset",
                                  "rate=44100", "channels=1", "format=float32le"});
    auto headsetFeed = server.output({"pactl", "load-module", "module-null-sink", "sink_name=headset_feed",
                                      "rate=44100", "channels=2", "format=float32le"});
    auto headsetMic = server.output({"pactl", "load-module", "module-remap-source",
                                     "master=headset_feed.monitor", "source_name=headset_mic"});
    ASSERT_TRUE(headset && headsetFeed && headsetMic);
    std::vector<pid_t> helpers;
    TonePlayers players(server.address(), SINK_TONES);
    for (const auto& tone : SINK_TONES) {
      // An idle null sink renders in long blocks: a silent 10 ms player keeps it going in short steps.
      helpers.push_back(server.spawn({"sh", "-c",
                                      "exec pacat -p -d " + tone.first +
                                          " --latency-msec=10 --format=float32le --rate=48000 < /dev/zero"}));
    }
    if (c.startOn) {
      ASSERT_EQ(server.run({"pactl", system ? "set-default-sink" : "set-default-source", c.startOn}), 0);
    }
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(players.playing());

    TimedCapture capture(server.address());
    ManualScheduler main;
    MeetingRecorder recorder(main, capture, tmp / "recordings");
    std::optional<std::string> told;
    recorder.onStopped = [&](const std::string& m) { told = m; };
    auto started = test::await<void>(main, [&](Callback<void> done) { recorder.start(std::move(done)); });
    ASSERT_TRUE(started.ok()) << started.error().description;
    ASSERT_FALSE(recorder.micMissing());
    // The microphone keeps the channel count of the device it starts on, whatever the server made it.
    const auto micChannels = sourceChannels(server, *server.output({"pactl", "get-default-source"}));
    ASSERT_TRUE(micChannels);
    // Both files have begun (a busy server may take a while) before the time before the change counts.
    for (int i = 0; i < 100; ++i) {
      const auto begun = SourceStarts::read(*recorder.folder());
      if (begun.system && begun.mic) break;
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(BEFORE));

    const char* query = system ? "get-default-sink" : "get-default-source";
    const std::string before = *server.output({"pactl", query});
    const double changeFrom = monotonicNow();
    if (c.change == Change::SetDefault) {
      ASSERT_EQ(server.run({"pactl", system ? "set-default-sink" : "set-default-source", c.target}), 0);
    } else {
      const auto& module = system ? *headset : *headsetMic;
      ASSERT_EQ(server.run({"pactl", "unload-module", module}), 0);
    }
    const double changedUntil = monotonicNow();
    // The unplugged device's successor is the server's choice.
    std::optional<std::string> after;
    for (int i = 0; i < 40 && (!after || *after == before); ++i) {
      if (i) std::this_thread::sleep_for(25ms);
      after = server.output({"pactl", query});
    }
    ASSERT_TRUE(after && *after != before);
    auto toneOf = [&](const std::string& device) -> double {
      const std::string sink = system ? device : (SOURCE_FEEDS.count(device) ? SOURCE_FEEDS.at(device) : "");
      return SINK_TONES.count(sink) ? SINK_TONES.at(sink) : 0;
    };
    const double oldHz = toneOf(before), newHz = toneOf(*after);
    ASSERT_TRUE(oldHz > 0 && newHz > 0) << before << " -> " << *after;

    std::this_thread::sleep_for(std::chrono::duration<double>(AFTER));
    main.runPending();
    EXPECT_FALSE(told.has_value()) << *told;
    EXPECT_TRUE(recorder.isRecording());
    auto stopped = test::await<StopResult>(
        main, [&](Callback<StopResult> done) { recorder.stop(MixSources::Both, done); });
    for (pid_t p : helpers) ::kill(p, SIGTERM);
    for (pid_t p : helpers) test::waitFor(p);
    ASSERT_TRUE(stopped.ok()) << stopped.error().description;
    const double stoppedAt = capture.stoppedAt;

    const fs::path folder = stopped->folder;
    auto files = test::readRecorded(folder, *micChannels);
    ASSERT_TRUE(files);
    const auto starts = SourceStarts::read(folder);
    ASSERT_TRUE(starts.system && starts.mic);
    // Each file runs on the wall clock from its first frame to the stop: the change costs no time.
    EXPECT_NEAR(files->system.seconds(), stoppedAt - *starts.system, TOLERANCE);
    EXPECT_NEAR(files->mic.seconds(), stoppedAt - *starts.mic, TOLERANCE);

    const test::Audio& changedFile = system ? files->system : files->mic;
    const test::Audio changed = test::firstChannel(changedFile),
                      steady = test::firstChannel(system ? files->mic : files->system);
    // The change, in each file's time: from the command's start to its end.
    const double at = changeFrom - (system ? *starts.system : *starts.mic),
                 atEnd = changedUntil - (system ? *starts.system : *starts.mic);
    const double steadyAt = changeFrom - (system ? *starts.mic : *starts.system);
    const double steadyHz = system ? SINK_TONES.at("mic_feed") : SINK_TONES.at("speakers");
    const double full = AMP / std::sqrt(2.0);
    // A third of the tone's level at least where it belongs (the server's conversions may lower it a
    // little), a twentieth at most where it does not.
    const double present = full / 3, absent = full / 20;
    auto oldEnds = edge(changed, oldHz, full / 2, at - 1.0, at + AFTER, true);
    auto newBegins = edge(changed, newHz, full / 2, at - 1.0, at + AFTER, false);
    ASSERT_TRUE(oldEnds && newBegins)
        << "change at " << at << " s of " << changed.seconds() << " s; old tone "
        << test::toneLevel(changed, oldHz, at - 0.6, 0.4) << " before it, new tone "
        << test::toneLevel(changed, newHz, at + 0.5, 1.0) << " after it";
    // Each device's sound sits at the time it was played: the old one's up to the change (and no later
    // when it was unplugged), the new one's not before it, and soon after.
    EXPECT_GE(*oldEnds, at - TOLERANCE);
    if (c.change == Change::Unplug) {
      EXPECT_LE(*oldEnds, atEnd + TOLERANCE);
    }
    EXPECT_GE(*newBegins, at - TOLERANCE);
    EXPECT_LE(*newBegins, at + SWITCH_WITHIN);
    // Only the old tone before the change, only the new one after the switch.
    EXPECT_GE(test::toneLevel(changed, oldHz, at - 0.6, 0.4), present);
    EXPECT_LE(test::toneLevel(changed, newHz, at - 0.6, 0.4), absent);
    const double afterwards = std::max(0.2, at + AFTER - 0.1 - (*newBegins + 0.1));
    EXPECT_GE(test::toneLevel(changed, newHz, *newBegins + 0.1, afterwards), present);
    EXPECT_LE(test::toneLevel(changed, oldHz, *newBegins + 0.1, afterwards), absent);
    // The other source did not notice.
    EXPECT_GE(test::toneLevel(steady, steadyHz, steadyAt - 0.6, 0.4), present);
    EXPECT_GE(test::toneLevel(steady, steadyHz, steadyAt + 0.3, 0.6), present);

    const double gap = longestSilence(changedFile, at - 0.2, *newBegins + 0.1);
    std::cout << "[ figure ] " << serverName << ", " << c.name << " (" << before << " -> " << *after
              << "): " << std::lround(gap * 1000) << " ms of silence written; new device heard from "
              << std::lround((*newBegins - at) * 1000) << " ms after the change; files "
              << std::lround((files->system.seconds() - (stoppedAt - *starts.system)) * 1000) << " / "
              << std::lround((files->mic.seconds() - (stoppedAt - *starts.mic)) * 1000)
              << " ms off the wall clock\n";
    // A new default takes over from the old one without a gap; an unplugged device leaves one only as
    // long as the server takes to start the stream on the next.
    EXPECT_LT(gap, c.change == Change::SetDefault ? DEFAULT_GAP : SWITCH_WITHIN);
  }
}

// Pause and resume on a real sound server. One stereo stream plays on "speakers": the system audio
// records both its channels, the microphone is a source that hears only the right one. The left channel
// plays tone A up to the pause, B only while paused and C from before the resume (the stream's buffer
// makes a change sound up to half a second late, so each change is made well inside its span); the right
// channel changes tone once before the pause and once after it, edges both sources hear from one clock.
TEST_P(DeviceFollow, APauseLeavesOutWhatPlayedMeanwhileAndKeepsTheSourcesAligned) {
  const char* serverName = GetParam() == Server::PipeWire ? "PipeWire" : "PulseAudio";
  constexpr double LEAD = 330, A = 440, B = 660, C = 880, D = 1100;  // left channel
  constexpr double RIGHT0 = 1000, RIGHT1 = 1250, RIGHT2 = 1500;      // right channel
  test::TempDir tmp;
  test::TestSoundServer server(test::TestSoundServer::Layout::Full, GetParam());
  ASSERT_TRUE(server.ready());
  ASSERT_TRUE(server.output({"pactl", "load-module", "module-remap-source", "master=speakers.monitor",
                             "source_name=right_mic", "channels=1", "master_channel_map=front-right",
                             "channel_map=mono"}));
  ASSERT_EQ(server.run({"pactl", "set-default-source", "right_mic"}), 0);
  const pid_t reader = server.spawn({"parec", "-d", "right_mic", "--latency-msec=10"});
  TonePlayers players(server.address(), TonePlayers::Tones{{"speakers", {LEAD, RIGHT0}}});
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(players.playing());

  TimedCapture capture(server.address());
  ManualScheduler main;
  MeetingRecorder recorder(main, capture, tmp / "recordings");
  auto started = test::await<void>(main, [&](Callback<void> done) { recorder.start(std::move(done)); });
  ASSERT_TRUE(started.ok()) << started.error().description;
  for (int i = 0; i < 100; ++i) {
    const auto begun = SourceStarts::read(*recorder.folder());
    if (begun.system && begun.mic) break;
    std::this_thread::sleep_for(50ms);
  }
  auto sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
  sleep(0.5);
  players.set("speakers", 0, A);
  players.set("speakers", 1, RIGHT1);
  sleep(4.0);
  const double pauseFrom = monotonicNow();
  ASSERT_TRUE(recorder.pause());
  const double pauseUntil = monotonicNow();
  sleep(0.1);
  players.set("speakers", 0, B);
  sleep(1.4);
  players.set("speakers", 0, C);
  EXPECT_EQ(recorder.systemLevel(), 0.0f) << "the meters read silence while paused";
  EXPECT_EQ(recorder.micLevel(), 0.0f);
  sleep(1.0);
  const double resumeFrom = monotonicNow();
  ASSERT_TRUE(recorder.resume());
  sleep(1.0);
  players.set("speakers", 0, D);
  players.set("speakers", 1, RIGHT2);
  sleep(5.5);  // ten seconds recorded at least: the loudness series need them
  auto stopped = test::await<StopResult>(
      main, [&](Callback<StopResult> done) { recorder.stop(MixSources::Both, done); });
  ::kill(reader, SIGTERM);
  test::waitFor(reader);
  ASSERT_TRUE(stopped.ok()) << stopped.error().description;
  const double pausedFor = resumeFrom - pauseUntil;  // at least; at most resumeFrom - pauseFrom

  const fs::path folder = stopped->folder;
  auto files = test::readRecorded(folder, 1);
  ASSERT_TRUE(files);
  const auto starts = SourceStarts::read(folder);
  ASSERT_TRUE(starts.system && starts.mic);
  // Each file holds its wall-clock time up to the stop, less the pause.
  EXPECT_NEAR(files->system.seconds(), capture.stoppedAt - *starts.system - pausedFor, TOLERANCE);
  EXPECT_NEAR(files->mic.seconds(), capture.stoppedAt - *starts.mic - pausedFor, TOLERANCE);

  auto channel = [](const test::Audio& a, int c) {
    test::Audio out{a.rate, 1, {}};
    for (size_t i = size_t(c); i < a.samples.size(); i += size_t(a.channels))
      out.samples.push_back(a.samples[i]);
    return out;
  };
  const test::Audio left = channel(files->system, 0), right = channel(files->system, 1),
                    mic = test::firstChannel(files->mic);
  const double full = AMP / std::sqrt(2.0), present = full / 3;
  // In the system audio's file the pause is one instant: A up to it, C from it, B nowhere.
  const double join = pauseFrom - *starts.system;
  auto aEnds = edge(left, A, full / 2, join - 1.0, join + 1.0, true);
  auto cBegins = edge(left, C, full / 2, join - 1.0, join + 1.0, false);
  ASSERT_TRUE(aEnds && cBegins) << "A " << test::toneLevel(left, A, join - 0.3, 0.2) << ", C "
                                << test::toneLevel(left, C, join + 0.1, 0.2) << " around " << join << " s";
  EXPECT_NEAR(*aEnds, join, 0.03 + (pauseUntil - pauseFrom));
  EXPECT_GE(test::toneLevel(left, A, join - 0.4, 0.3), present);
  EXPECT_GE(test::toneLevel(left, C, join + 0.1, 0.3), present);
  for (double t = 0; t + 0.05 < left.seconds(); t += 0.05)
    ASSERT_LE(test::toneLevel(left, B, t, 0.05), full / 8) << "tone B at " << t << " s of system.caf";

  // meeting.m4a: the system audio (the mean of its two channels) and the microphone, lined up on their
  // stamps. A then C, joined without a gap.
  auto mixed = test::decode(folder / "meeting.m4a");
  ASSERT_TRUE(mixed);
  const test::Audio& m = mixed->audio;
  const double base = std::min(*starts.system, *starts.mic);
  const double sysOffset = *starts.system - base, micOffset = *starts.mic - base;
  auto mixA = edge(m, A, full / 4, join + sysOffset - 1.0, join + sysOffset + 1.0, true);
  auto mixC = edge(m, C, full / 4, join + sysOffset - 1.0, join + sysOffset + 1.0, false);
  ASSERT_TRUE(mixA && mixC);
  const double gap = *mixC - *mixA;
  EXPECT_LT(gap, 0.05) << "the join";
  for (double t = 0; t + 0.05 < m.seconds(); t += 0.05)
    ASSERT_LE(test::toneLevel(m, B, t, 0.05), full / 16) << "tone B at " << t << " s of the mix";
  EXPECT_NEAR(m.seconds(), std::max(files->system.seconds() + sysOffset, files->mic.seconds() + micOffset),
              0.05);

  // The two sources in step, before and after the pause: an edge of the right channel as each heard it,
  // placed on the mix's time line.
  auto step = [&](double hz) -> std::optional<double> {
    auto inSystem = edge(right, hz, full / 2, 0, right.seconds(), false);
    auto inMic = edge(mic, hz, full / 2, 0, mic.seconds(), false);
    if (!inSystem || !inMic) return std::nullopt;
    return (*inMic + micOffset) - (*inSystem + sysOffset);
  };
  auto before = step(RIGHT1), after = step(RIGHT2);
  ASSERT_TRUE(before && after);
  // The pause moves neither source against the other. On PipeWire the two streams' own stamps differ by a
  // varying amount, up to 30 ms either way on a loaded machine (before any pause as well, and without
  // one), so each reading may be off by that much; PulseAudio's are held to 20 ms.
  const double inStep = GetParam() == Server::PipeWire ? 0.06 : 0.02;
  EXPECT_LT(std::abs(*after - *before), inStep) << "the pause kept the sources in step";
  if (GetParam() == Server::PulseAudio) {
    EXPECT_LT(std::abs(*after), 0.02) << "aligned after the pause";
  }

  // The loudness series count recorded time only (the length does too: it is measured on the main
  // scheduler's clock, which stands still here; RecorderTest checks it on virtual time).
  auto levels = files::readJson(folder / "levels.json");
  ASSERT_TRUE(levels);
  const double recorded = m.seconds();
  EXPECT_NEAR(double((*levels)["sys"].size()), recorded / 0.5, 1.5);
  std::cout << "[ figure ] " << serverName << ", pause of " << std::lround(pausedFor * 1000)
            << " ms: join gap " << std::lround(gap * 1000) << " ms in the mix; microphone vs system audio "
            << std::lround(*before * 1000) << " ms before the pause, " << std::lround(*after * 1000)
            << " ms after; " << (*levels)["sys"].size() << " level values for " << recorded
            << " s recorded\n";
}

INSTANTIATE_TEST_SUITE_P(Servers, DeviceFollow, ::testing::Values(Server::PulseAudio, Server::PipeWire),
                         [](const auto& info) {
                           return info.param == Server::PipeWire ? "PipeWire" : "PulseAudio";
                         });

}  // namespace
}  // namespace kt
