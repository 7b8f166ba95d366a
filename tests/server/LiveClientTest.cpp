// The desktop program's own live transcriber against the local speech service and backend: speech goes in
// as captured buffers, transcript lines come out on the right side, and the live transcript pushed to the
// backend ends up in the filed note.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "ServerHarness.h"
#include "SpeechClient.h"
#include "backend/RecordingStore.h"
#include "backend/TallywickAPI.h"
#include "live/EchoScene.h"
#include "live/LiveTranscriber.h"
#include "platform/beast/BeastWebSocketConnector.h"
#include "platform/curl/CurlHttpClient.h"
#include "platform/webrtc/WebRtcEchoCanceller.h"
#include "support/Await.h"
#include "support/Media.h"
#include "support/Speech.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int RATE = 48000;  // as captured

// Two channels of captured audio with `text` spoken on a channel from `at` seconds, the same length.
struct Speech {
  int channel;
  std::string text;
  double at;
};
std::vector<std::vector<float>> spoken(test::ServerHarness& harness, const std::vector<Speech>& parts) {
  std::vector<std::vector<float>> channels(2);
  for (const auto& part : parts) {
    auto said = test::synthesizeSpeech(part.text, harness.scratch(), RATE);
    EXPECT_FALSE(said.empty());
    auto& c = channels[static_cast<size_t>(part.channel)];
    c.resize(std::max(c.size(), static_cast<size_t>(part.at * RATE)), 0.0f);
    for (int16_t s : said) c.push_back(static_cast<float>(s) / 32768.0f);
  }
  size_t total = std::max(channels[0].size(), channels[1].size()) + RATE;
  for (auto& c : channels) c.resize(total, 0.0f);
  return channels;
}

// Feeds the channels as captured buffers of 100 ms, in real time, as the recorder hands them over.
// `at`: the stream's recorded time, carried on from call to call.
void feedInRealTime(LiveTranscriber& live, ManualScheduler& main, double& at,
                    const std::vector<std::vector<float>>& channels) {
  const size_t total = channels[0].size();
  auto begin = std::chrono::steady_clock::now();
  const double from = at;
  for (size_t i = 0, n = 0; i < total; i += RATE / 10, ++n) {
    for (int ch = 0; ch < 2; ++ch) {
      const auto& c = channels[static_cast<size_t>(ch)];
      live.feed(ch,
                std::vector<float>(c.begin() + static_cast<std::ptrdiff_t>(i),
                                   c.begin() + static_cast<std::ptrdiff_t>(std::min(total, i + RATE / 10))),
                RATE, from + double(i) / RATE);
    }
    auto next = begin + std::chrono::milliseconds(100 * (n + 1));
    main.waitUntil([&] { return std::chrono::steady_clock::now() >= next; }, std::chrono::seconds(1));
  }
  at = from + double(total) / RATE;
}

// The recording goes on in silence, from `at` seconds of the stream on, until `done` holds (at most 30 s):
// on a busy machine recognition runs behind the audio, and the stop takes in results only for a short while.
void feedSilenceUntil(LiveTranscriber& live, ManualScheduler& main, double& at,
                      const std::function<bool()>& done) {
  const std::vector<float> silence(RATE / 10, 0.0f);
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !done() && std::chrono::steady_clock::now() < until; at += 0.1) {
    for (int ch = 0; ch < 2; ++ch) live.feed(ch, silence, RATE, at);
    auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    main.waitUntil([&] { return std::chrono::steady_clock::now() >= next; }, std::chrono::seconds(1));
  }
}

// The local backend with a signed-in client and the program's transcriber for it.
struct LiveClient : ::testing::Test {
  test::ServerHarness harness;
  std::string token = harness.signIn("ada@example.com");
  test::TempDir client;
  ManualScheduler main;
  double at = 0;  // the recorded time of the stream fed so far
  CurlHttpClient http;
  TallywickAPI api{TallywickAPI::Config{harness.base(), client / "session.json", "1.0", "Ada's Laptop"}, http,
                   main};
  BeastWebSocketConnector connector;
  std::shared_ptr<LiveTranscriber> live;

  void SetUp() override {
    api.save(Session{"", token});
    live = LiveTranscriber::create(api, connector, main,
                                   {"ws://127.0.0.1:" + std::to_string(harness.port()), {}});
  }
  void startLive() {
    bool started = false;
    live->start([&] { started = true; });
    ASSERT_TRUE(main.waitUntil([&] { return started; }, std::chrono::seconds(30)));
    ASSERT_FALSE(live->failed().has_value()) << *live->failed();
  }
};

TEST_F(LiveClient, TheProgramsTranscriberGetsLinesOnTheRightSideAndTheNoteKeepsThem) {
  ASSERT_NO_FATAL_FAILURE(startLive());
  ASSERT_TRUE(live->liveId().has_value());

  const std::string them = "the quarterly numbers look strong and the team shipped the release on time";
  const std::string you = "can we talk about the budget for next year";
  const double themSeconds = double(test::synthesizeSpeech(them, harness.scratch(), RATE).size()) / RATE;
  const double themAt = 0.5;
  const double youAt = themAt + themSeconds + 0.8;
  feedInRealTime(*live, main, at, spoken(harness, {{0, them, themAt}, {1, you, youAt}}));
  feedSilenceUntil(*live, main, at, [&] {
    auto s = live->snapshot();
    bool sides[2] = {false, false};
    for (const auto& line : s.lines) sides[line.who == "you"] = true;
    return sides[0] && sides[1] && !s.partial;
  });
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
  json note;
  main.waitUntil(
      [&] {
        note = test::parseJson(harness
                                   .request("GET", "/api/library/notes/" + list["notes"][0]["id"].dump(), "",
                                            {{"authorization", "Bearer " + token}})
                                   .body);
        filed.clear();
        for (const auto& line : note["transcript"]) filed.emplace_back(line["who"], line["text"]);
        return filed == shown;
      },
      std::chrono::seconds(15));
  EXPECT_EQ(filed, shown);

  // The server judged when each side's first line was said from when it arrived. Recognition running
  // behind the audio (a busy machine) makes a line arrive, and so look said, later; what the server takes
  // off for the program's delays must never put it well before the speech.
  for (const auto& [who, at] : {std::pair<std::string, double>{"them", themAt}, {"you", youAt}}) {
    auto first = std::find_if(note["transcript"].begin(), note["transcript"].end(),
                              [&](const json& line) { return line["who"] == who; });
    ASSERT_NE(first, note["transcript"].end()) << who;
    double error = (*first)["at_ms"].get<int64_t>() / 1000.0 - at;
    std::printf("%s: said at %.2f s, stamped %.2f s (%+.2f s)\n", who.c_str(), at, at + error, error);
    EXPECT_GT(error, -3.0) << who;
  }
}

// A recording paused for over two minutes, three times the service's idle limit: the transcriber sends
// no audio meanwhile, only keep-alive messages, and after the resume the same connection goes on
// transcribing.
TEST_F(LiveClient, APauseOfTwoMinutesKeepsTheConnectionToTheSpeechService) {
  ASSERT_NO_FATAL_FAILURE(startLive());

  auto saidBy = [&](const std::string& who) {
    std::string heard;
    for (const auto& line : live->snapshot().lines)
      if (line.who == who) heard += line.text + " ";
    return heard;
  };
  const std::string before = "the quarterly numbers look strong and the team shipped the release on time";
  feedInRealTime(*live, main, at, spoken(harness, {{0, before, 0.5}}));
  feedSilenceUntil(*live, main, at, [&] { return !saidBy("them").empty() && !live->snapshot().partial; });
  ASSERT_FALSE(saidBy("them").empty());

  live->setPaused(true);
  const auto pausedAt = std::chrono::steady_clock::now();
  main.waitUntil([&] { return std::chrono::steady_clock::now() - pausedAt >= std::chrono::seconds(130); },
                 std::chrono::seconds(140));
  live->setPaused(false);

  const std::string after = "can we talk about the budget for next year";
  feedInRealTime(*live, main, at, spoken(harness, {{1, after, 0.5}}));
  feedSilenceUntil(*live, main, at, [&] { return !saidBy("you").empty() && !live->snapshot().partial; });
  std::printf("after a pause of %lld s: %s\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::steady_clock::now() - pausedAt)
                                         .count()),
              saidBy("you").c_str());
  EXPECT_GE(test::wordAccuracy(test::wordsOf(after), test::wordsOf(saidBy("you"))), 0.5) << saidBy("you");
  live->stop();
  EXPECT_TRUE(main.waitUntil([&] { return live.use_count() == 1; }, std::chrono::seconds(30)));
}

// Words of `heard` that are among `said`, each word of `said` counted as often as it was said.
size_t wordsFound(const std::vector<std::string>& said, const std::vector<std::string>& heard) {
  std::map<std::string, int> left;
  for (const auto& w : said) ++left[w];
  size_t found = 0;
  for (const auto& w : heard)
    if (auto it = left.find(w); it != left.end() && it->second > 0) --it->second, ++found;
  return found;
}

// No headset: the far end (LibriVox lines) plays through the speakers and reaches the microphone quieter
// and later; the user talks over it, then alone. With the echo cancelled and the merge's repeats taken
// out, few of the far end's words come back as the user's, and the user's words are kept about as well
// as with a headset (figures printed).
TEST_F(LiveClient, TheFarEndsEchoInTheMicrophoneDoesNotComeBackAsTheUsersWords) {
  using namespace test;
  constexpr int SCENE = SCENE_RATE;
  const std::vector<std::pair<std::string, double>> farLines = {{"0870", 0.5}, {"0880", 8.1}, {"0890", 11.6}};
  const std::vector<std::pair<std::string, double>> userLines = {
      {"can we talk about our budget next year please", 9.0}, {"i will send our report on friday", 18.0}};
  std::vector<float> far(size_t(22 * SCENE)), user(far.size());
  std::vector<std::string> farWords, userWords;
  for (const auto& [id, at] : farLines) {
    const std::vector<float> line = librivoxLine(id);
    ASSERT_FALSE(line.empty()) << "pocketsphinx-testdata is not installed (scripts/setup)";
    for (size_t i = 0; i < line.size(); ++i) far[size_t(at * SCENE) + i] = line[i];
    for (auto& w : wordsOf(librivoxText(id))) farWords.push_back(w);
  }
  for (const auto& [text, at] : userLines) {
    const std::vector<int16_t> said = synthesizeSpeech(text, harness.scratch(), SCENE);
    ASSERT_FALSE(said.empty());
    for (size_t i = 0; i < said.size() && size_t(at * SCENE) + i < user.size(); ++i)
      user[size_t(at * SCENE) + i] = float(said[i]) / 32768.0f;
    for (auto& w : wordsOf(text)) userWords.push_back(w);
  }
  std::vector<std::string> farOnly;  // the far end's words the user does not say too
  for (const auto& w : farWords)
    if (std::find(userWords.begin(), userWords.end(), w) == userWords.end()) farOnly.push_back(w);

  struct Run {
    const char* name;
    EchoPath path;  // gainDb below -100: no echo (a headset)
    bool cancel;    // false: the figure before (no canceller); run by hand
  };
  struct Figures {
    double farInYou = 0, userKept = 0;
  };
  auto run = [&](const Run& r) {
    std::vector<float> mic = r.path.gainDb < -100 ? std::vector<float>(far.size()) : echoOf(far, r.path);
    for (size_t i = 0; i < mic.size(); ++i) mic[i] += user[i];
    // As captured at 48 kHz (each sample three times: the stream's averaging gives it back as it was).
    std::vector<std::vector<float>> channels(2);
    for (size_t i = 0; i < far.size(); ++i)
      for (int k = 0; k < 3; ++k) channels[0].push_back(far[i]), channels[1].push_back(mic[i]);
    live = LiveTranscriber::create(
        api, connector, main,
        {.speechBase = "ws://127.0.0.1:" + std::to_string(harness.port()),
         .queue = {},
         .echoCanceller = r.cancel ? EchoCancellerFactory(&WebRtcEchoCanceller::create) : nullptr});
    startLive();
    const double end = at + double(far.size()) / SCENE + 2;
    feedInRealTime(*live, main, at, channels);
    feedSilenceUntil(*live, main, at, [&] { return at >= end && !live->snapshot().partial; });
    live->stop();
    EXPECT_TRUE(main.waitUntil([&] { return live.use_count() == 1; }, std::chrono::seconds(30)));
    std::string them, you;
    for (const auto& line : live->snapshot().lines) (line.who == "them" ? them : you) += line.text + " ";
    const std::vector<std::string> heard = wordsOf(you);
    Figures f{double(wordsFound(farOnly, heard)) / double(farWords.size()),
              double(wordsFound(userWords, heard)) / double(userWords.size())};
    std::printf(
        "%s: %.0f %% of the far end's words in \"you\" lines, %.0f %% of the user's words kept\n"
        "  them: %s\n  you: %s\n",
        r.name, 100 * f.farInYou, 100 * f.userKept, them.c_str(), you.c_str());
    return f;
  };
  const Figures headset = run({"headset", {.gainDb = -200}, true});
  // No echo path: only a word the recogniser makes of the user's voice that happens to be one of the far
  // end's (a leading "And") can count, as below.
  EXPECT_LE(headset.farInYou, 2.0 / double(farWords.size()));
  for (const Figures& f : {run({"-6 dB, 80 ms", {.gainDb = -6, .delayMs = 80}, true}),
                           run({"-12 dB, 200 ms", {.gainDb = -12, .delayMs = 200}, true})}) {
    // The goal is 5 %; a word the recogniser makes of the user's voice that happens to be one of the far
    // end's ("and") counts as the far end's, so the check leaves room for two such words.
    EXPECT_LE(f.farInYou, 0.05 + 2.0 / double(farWords.size()));
    // The recogniser hears the user worse over the far end: the canceller's suppression during double
    // talk costs it words (with the present engine about a third of those said over the far end). This
    // floor is what it must keep at least, not the goal of nine in ten.
    EXPECT_GE(f.userKept, 0.6 * headset.userKept);
  }
}

}  // namespace
}  // namespace kt
