// The desktop program's own live transcriber against the local speech service and backend: speech goes in
// as captured buffers, transcript lines come out on the right side, and the live transcript pushed to the
// backend ends up in the filed note.
#include <gtest/gtest.h>

#include <thread>

#include "ServerHarness.h"
#include "SpeechClient.h"
#include "backend/RecordingStore.h"
#include "backend/TallywickAPI.h"
#include "live/LiveTranscriber.h"
#include "platform/BeastWebSocketConnector.h"
#include "platform/CurlHttpClient.h"
#include "support/Await.h"
#include "support/Media.h"
#include "support/Speech.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int RATE = 48000;  // as captured

TEST(LiveClient, TheProgramsTranscriberGetsLinesOnTheRightSideAndTheNoteKeepsThem) {
  test::ServerHarness harness;
  std::string token = harness.signIn("ada@example.com");
  test::TempDir client;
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
  ASSERT_TRUE(main.waitUntil([&] { return started; }, std::chrono::seconds(30)));
  ASSERT_FALSE(live->failed().has_value()) << *live->failed();
  ASSERT_TRUE(live->liveId().has_value());

  const std::string them = "the quarterly numbers look strong and the team shipped the release on time";
  const std::string you = "can we talk about the budget for next year";
  std::vector<std::vector<float>> channels(2);
  auto place = [&](int ch, const std::string& text, double at) {
    auto said = test::synthesizeSpeech(text, harness.scratch(), RATE);
    ASSERT_FALSE(said.empty());
    auto& c = channels[static_cast<size_t>(ch)];
    c.resize(static_cast<size_t>(at * RATE), 0.0f);
    for (int16_t s : said) c.push_back(static_cast<float>(s) / 32768.0f);
  };
  place(0, them, 0.5);
  place(1, you, static_cast<double>(channels[0].size()) / RATE + 0.8);
  size_t total = std::max(channels[0].size(), channels[1].size()) + RATE;
  for (auto& c : channels) c.resize(total, 0.0f);

  // Captured buffers of 100 ms, in real time, as the recorder hands them over.
  auto begin = std::chrono::steady_clock::now();
  for (size_t at = 0, n = 0; at < total; at += RATE / 10, ++n) {
    for (int ch = 0; ch < 2; ++ch) {
      auto& c = channels[static_cast<size_t>(ch)];
      live->feed(ch,
                 std::vector<float>(c.begin() + static_cast<std::ptrdiff_t>(at),
                                    c.begin() + static_cast<std::ptrdiff_t>(std::min(total, at + RATE / 10))),
                 RATE);
    }
    auto next = begin + std::chrono::milliseconds(100 * (n + 1));
    main.waitUntil([&] { return std::chrono::steady_clock::now() >= next; }, std::chrono::seconds(1));
  }
  // The recording goes on in silence until both sides have their lines: on a busy machine recognition
  // runs behind the audio, and the stop takes in results only for a short while.
  const std::vector<float> silence(RATE / 10, 0.0f);
  auto caughtUp = [&] {
    auto s = live->snapshot();
    bool sides[2] = {false, false};
    for (const auto& line : s.lines) sides[line.who == "you"] = true;
    return sides[0] && sides[1] && !s.partial;
  };
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !caughtUp() && std::chrono::steady_clock::now() < until;) {
    for (int ch = 0; ch < 2; ++ch) live->feed(ch, silence, RATE);
    auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    main.waitUntil([&] { return std::chrono::steady_clock::now() >= next; }, std::chrono::seconds(1));
  }
  EXPECT_FALSE(live->systemIsMicEcho());
  live->stop();
  // The stop sequence takes in results for 1.5 s, then pushes "live_end"; its queued work holds the
  // transcriber until it is over.
  EXPECT_TRUE(main.waitUntil([&] { return live.use_count() == 1; }, std::chrono::seconds(30)));

  auto snapshot = live->snapshot();
  std::string heardThem, heardYou;
  for (const auto& line : snapshot.lines) (line.who == "them" ? heardThem : heardYou) += line.text + " ";
  std::printf("them: %s\nyou: %s\n", heardThem.c_str(), heardYou.c_str());
  EXPECT_GE(test::wordAccuracy(test::wordsOf(them), test::wordsOf(heardThem)), 0.5) << heardThem;
  EXPECT_GE(test::wordAccuracy(test::wordsOf(you), test::wordsOf(heardYou)), 0.5) << heardYou;
  EXPECT_LT(test::wordAccuracy(test::wordsOf(you), test::wordsOf(heardThem)), 0.5)
      << "the microphone's words belong to \"you\"";

  // Filing the recording with its live identifier puts the pushed lines into the note.
  fs::path folder = client / "2025-03-04T09-15-00Z";
  fs::create_directories(folder);
  ASSERT_TRUE(test::makeM4a(folder / "meeting.m4a", 10));
  RecordingStore::writeLiveId(folder, *snapshot.liveId);
  auto title =
      test::await<std::string>(main, [&](Callback<std::string> cb) { api.file(folder, 10, std::move(cb)); });
  ASSERT_TRUE(title.ok()) << title.error().description;
  auto list = test::parseJson(
      harness.request("GET", "/api/library/notes", "", {{"authorization", "Bearer " + token}}).body);
  ASSERT_EQ(list["notes"].size(), 1u);
  std::vector<std::pair<std::string, std::string>> filed, shown;
  for (const auto& line : snapshot.lines) shown.emplace_back(line.who, line.text);
  // The last push ("live_end") is not waited for by the transcriber: the note shows it once it has landed.
  main.waitUntil(
      [&] {
        auto note = test::parseJson(harness
                                        .request("GET", "/api/library/notes/" + list["notes"][0]["id"].dump(),
                                                 "", {{"authorization", "Bearer " + token}})
                                        .body);
        filed.clear();
        for (const auto& line : note["transcript"]) filed.emplace_back(line["who"], line["text"]);
        return filed == shown;
      },
      std::chrono::seconds(15));
  EXPECT_EQ(filed, shown);
}

}  // namespace
}  // namespace kt
