// A recording whose sound server dies part way (SIGKILL of a private PulseAudio): the stop sequence runs on
// its own, what was captured is mixed and filed, and the user hears about it only when saving fails.
#include <gtest/gtest.h>

#include "AudioFiles.h"
#include "backend/FilingPipeline.h"
#include "platform/ManualScheduler.h"
#include "platform/curl/CurlHttpClient.h"
#include "platform/pulse/PulseAudioCapture.h"
#include "recording/RecordingControl.h"
#include "support/BackendStub.h"
#include "support/EventLog.h"
#include "support/TempDir.h"
#include "support/TestSoundServer.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::Reply;

constexpr double CALL_HZ = 440, VOICE_HZ = 1000;

TEST(SoundServerLoss, WhatWasCapturedIsMixedAndFiled) {
  struct Case {
    const char* name;
    Reply finish;
    std::string stage;
    std::vector<std::string> notices;
  };
  const Case cases[] = {
      {"the backend files it",
       {200, R"({"note_id":4,"title":"Call"})"},
       "saved",
       {"Saved to your Library: Call"}},
      {"the backend fails", {500, R"({"error":"Disk full"})"}, "failed", {FilingPipeline::FAILED_NOTICE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    test::TestSoundServer sound(test::TestSoundServer::Layout::Full);
    ASSERT_TRUE(sound.ready());
    test::writeWav(tmp / "call.wav", 8.0, 48000, 2, test::tone(CALL_HZ, 0.3f));
    test::writeWav(tmp / "voice.wav", 8.0, 48000, 1, test::tone(VOICE_HZ, 0.3f));

    ManualScheduler main;
    CurlHttpClient http;
    test::BackendStub backend;
    backend.setFinishReply(c.finish);
    PulseAudioCapture capture(sound.address());
    test::EventLog events;
    RecordingStore store(tmp / "recordings", &events);
    TallywickAPI api({.osBase = backend.base(),
                      .sessionFile = tmp / "session.json",
                      .version = "1",
                      .computerName = "Box"},
                     http, main);
    api.save(Session{"", "tok"});
    MeetingRecorder recorder(main, capture, tmp / "recordings");
    std::vector<std::string> notices;
    auto notify = [&](const std::string& text) { notices.push_back(text); };
    FilingPipeline filing(main, store, api, {.notify = notify});
    RecordingControl control(main, api, recorder,
                             {.emit = [&](const std::string& n, const json& p) { events.emit(n, p); },
                              .notify = notify,
                              .send = [&](const fs::path& f) { filing.send(f); }});

    std::optional<std::optional<std::string>> started;
    control.startRecording([&](std::optional<std::string> m) { started = m; });
    ASSERT_TRUE(main.waitUntil([&] { return started.has_value(); }, 10s));
    ASSERT_EQ(*started, std::nullopt);
    fs::path folder = *recorder.folder();
    pid_t call = sound.spawn({"paplay", "-d", "speakers", (tmp / "call.wav").string()});
    pid_t voice = sound.spawn({"paplay", "-d", "mic_feed", (tmp / "voice.wav").string()});
    // Both tones are coming in and both files hold 1.5 s: then the sound server dies.
    ASSERT_TRUE(
        main.waitUntil([&] { return recorder.systemLevel() > 0.05f && recorder.micLevel() > 0.05f; }, 10s));
    auto onDisk = [&](const char* name) {
      auto sound = test::readSound(folder / name);
      return sound ? sound->seconds() : 0.0;
    };
    ASSERT_TRUE(main.waitUntil([&] { return onDisk("system.caf") >= 1.5 && onDisk("mic.caf") >= 1.5; }, 10s));
    auto killedAt = std::chrono::system_clock::now();
    sound.kill();
    test::waitFor(call);
    test::waitFor(voice);

    ASSERT_TRUE(main.waitUntil(
        [&] { return !recorder.isRecording() && filing.filing().empty() && events.all.size() >= 4; }, 30s));
    EXPECT_EQ(events.names(), (std::vector<std::string>{"resume", "stopped", "resume", "upload:uploading",
                                                        "upload:transcribing", "upload:" + c.stage}));
    EXPECT_EQ(notices, c.notices);
    EXPECT_EQ(store.stage(folder), c.stage);

    // The mix holds both tones, and no more than the time recorded.
    auto mix = test::decode(folder / "meeting.m4a");
    ASSERT_TRUE(mix.has_value());
    double recorded = std::chrono::duration<double>(killedAt - *recorder.startedAt()).count();
    EXPECT_GT(mix->audio.seconds(), 1.5);
    EXPECT_LT(mix->audio.seconds(), recorded + 0.5);
    EXPECT_TRUE(test::toneOnset(mix->audio, CALL_HZ).has_value());
    EXPECT_TRUE(test::toneOnset(mix->audio, VOICE_HZ).has_value());
    // Sent as it is on disk. The captured sources go once the backend has the recording (both are in
    // the mix), and stay while it has not.
    ASSERT_EQ(backend.count("upload"), 1u);
    EXPECT_EQ(backend.server().requests()[1].bodyBytes, fs::file_size(folder / "meeting.m4a"));
    const bool kept = c.stage != "saved";
    EXPECT_EQ(fs::exists(folder / "system.caf"), kept);
    EXPECT_EQ(fs::exists(folder / "mic.caf"), kept);
  }
}

}  // namespace
}  // namespace kt
