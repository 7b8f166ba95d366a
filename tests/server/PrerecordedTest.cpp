// The pre-recorded form of the speech service: a two-channel meeting with a long pause, sent whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <map>
#include <sstream>

#include "ServerHarness.h"
#include "SpeechClient.h"
#include "WavBytes.h"
#include "platform/curl/CurlHttpClient.h"
#include "support/Speech.h"

namespace kt {
namespace {

using nlohmann::json;

constexpr int RATE = 16000;

struct Said {
  int channel;
  std::string voice;
  std::string text;
  double gapBefore;  // seconds of silence after the previous line (of either channel)
  double onset = 0;  // where its first sound is, in the meeting
};

std::vector<std::string> wordsOf(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The share of `reference`'s words found in `found` (each found word counts once).
double recall(const std::vector<std::string>& reference, std::vector<std::string> found) {
  size_t hits = 0;
  for (const auto& w : reference) {
    auto it = std::find(found.begin(), found.end(), w);
    if (it == found.end()) continue;
    ++hits;
    found.erase(it);
  }
  return reference.empty() ? 1 : static_cast<double>(hits) / static_cast<double>(reference.size());
}

struct PrerecordedFixture : ::testing::Test {
  test::ServerHarness harness;
  std::string token = harness.signIn("recorded@example.com");

  std::string key() {
    auto [status, answer] = harness.desktop(token, json{{"action", "live_token"}});
    EXPECT_EQ(status, 200);
    return answer.value("key", "");
  }
  HttpResponse post(const std::string& query, const std::string& body, const std::string& key) {
    HttpRequest req;
    req.method = "POST";
    req.url = harness.base() + "/v1/listen?" + query;
    req.body = body;
    req.headers = {{"content-type", "audio/wav"}};
    if (!key.empty()) req.headers.emplace_back("authorization", "Token " + key);
    req.timeout = std::chrono::seconds(180);
    auto r = CurlHttpClient::perform(req);
    if (!r) ADD_FAILURE() << r.error().description;
    return r ? *r : HttpResponse{};
  }
};

// The microphone's voice and two voices on the call side take turns; 20 s of silence on both channels
// after the third line. Each channel's words are recognised, in the recording's own time before and after
// the pause, and the call side's two voices get the numbers 0 and 1 in order of appearance.
TEST_F(PrerecordedFixture, AMeetingSentWholeIsRecognisedPerChannelInItsOwnTimeWithItsVoices) {
  std::vector<Said> lines{
      {0, "slt", "thanks everyone for joining the budget review today", 0.5},
      {1, "awb", "happy to be here the quarterly numbers look strong", 1.0},
      {1, "rms", "i think we should move the launch to march", 1.0},
      {0, "slt", "please send me the notes after the meeting", 20.0},
      {1, "awb", "i will write the summary tonight and share it with the team", 1.0},
  };
  std::vector<std::vector<int16_t>> channels(2);
  double at = 0;
  for (auto& line : lines) {
    auto clip = test::synthesizeSpeech(line.text, harness.scratch(), RATE, line.voice);
    ASSERT_FALSE(clip.empty()) << "could not speak: " << line.text;
    // The synthesiser leaves some silence at the start: the line is said from its first sound.
    size_t first = 0;
    while (first < clip.size() && std::abs(clip[first]) < 300) ++first;
    at += line.gapBefore;
    line.onset = at;
    auto start = static_cast<size_t>(at * RATE);
    auto& ch = channels[static_cast<size_t>(line.channel)];
    size_t end = start + clip.size() - first;
    for (auto& c : channels) c.resize(std::max(c.size(), end), 0);
    std::copy(clip.begin() + static_cast<std::ptrdiff_t>(first), clip.end(),
              ch.begin() + static_cast<std::ptrdiff_t>(start));
    at = static_cast<double>(end) / RATE;
  }
  size_t frames = static_cast<size_t>((at + 1.0) * RATE);
  std::vector<int16_t> interleaved(frames * 2, 0);
  for (size_t f = 0; f < frames; ++f) {
    for (size_t c = 0; c < 2; ++c) interleaved[f * 2 + c] = f < channels[c].size() ? channels[c][f] : 0;
  }

  auto r = post("multichannel=true&diarize=true&punctuate=true", test::wavBytes(interleaved, 2), key());
  ASSERT_EQ(r.status, 200) << r.body;
  json answer = test::parseJson(r.body);
  EXPECT_EQ(answer["metadata"]["channels"], 2);
  EXPECT_NEAR(answer["metadata"]["duration"].get<double>(), at + 1.0, 0.01);
  ASSERT_EQ(answer["results"]["channels"].size(), 2u) << answer;

  for (int c = 0; c < 2; ++c) {
    const json& alt = answer["results"]["channels"][static_cast<size_t>(c)]["alternatives"][0];
    const json& words = alt["words"];
    std::printf("channel %d: %s\n", c, alt["transcript"].get<std::string>().c_str());
    std::vector<std::string> reference, found;
    for (const auto& w : words) found.push_back(w["word"]);
    for (const auto& line : lines) {
      if (line.channel != c) continue;
      auto ref = wordsOf(line.text);
      reference.insert(reference.end(), ref.begin(), ref.end());
      // The line's first word: the first word said after the previous line's start.
      const json* first = nullptr;
      for (const auto& w : words) {
        if (w["start"].get<double>() > line.onset - 1.0) {
          first = &w;
          break;
        }
      }
      ASSERT_NE(first, nullptr) << "nothing recognised of: " << line.text;
      EXPECT_NEAR((*first)["start"].get<double>(), line.onset, 0.5) << line.text << ": " << *first;
    }
    EXPECT_GE(recall(reference, found), 0.8) << alt["transcript"];
    for (size_t i = 1; i < words.size(); ++i) {
      EXPECT_GE(words[i]["start"].get<double>(), words[i - 1]["start"].get<double>()) << words[i];
      EXPECT_GE(words[i]["end"].get<double>(), words[i]["start"].get<double>()) << words[i];
    }
  }

  // Voices: per line, the number most of its words carry.
  auto voiceOf = [&](const Said& line, double until) {
    std::map<int, int> votes;
    for (const auto& w :
         answer["results"]["channels"][static_cast<size_t>(line.channel)]["alternatives"][0]["words"]) {
      double s = w["start"].get<double>();
      if (s >= line.onset - 0.3 && s < until) ++votes[w.value("speaker", -1)];
    }
    int best = -1, most = 0;
    for (auto [speaker, n] : votes) {
      if (n > most) best = speaker, most = n;
    }
    return best;
  };
  EXPECT_EQ(voiceOf(lines[0], lines[3].onset), 0);
  EXPECT_EQ(voiceOf(lines[3], 1e9), 0);
  EXPECT_EQ(voiceOf(lines[1], lines[2].onset), 0);
  EXPECT_EQ(voiceOf(lines[2], lines[3].onset), 1);
  EXPECT_EQ(voiceOf(lines[4], 1e9), 0);

  // The same audio as raw linear16 without multichannel: one stream of both channels mixed, no speakers.
  std::string raw(reinterpret_cast<const char*>(interleaved.data()), interleaved.size() * 2);
  auto mixed = post("encoding=linear16&sample_rate=16000&channels=2", raw, key());
  ASSERT_EQ(mixed.status, 200) << mixed.body;
  json one = test::parseJson(mixed.body);
  ASSERT_EQ(one["results"]["channels"].size(), 1u);
  const json& words = one["results"]["channels"][0]["alternatives"][0]["words"];
  std::vector<std::string> all, found;
  for (const auto& line : lines) {
    auto ref = wordsOf(line.text);
    all.insert(all.end(), ref.begin(), ref.end());
  }
  for (const auto& w : words) {
    found.push_back(w["word"]);
    EXPECT_FALSE(w.contains("speaker")) << w;
  }
  EXPECT_GE(recall(all, found), 0.8) << one["results"]["channels"][0]["alternatives"][0]["transcript"];
}

// Live recognition comes first: while a speech connection is open the pass does not run; it does once the
// connection has closed.
TEST_F(PrerecordedFixture, APassWaitsWhileALiveConnectionIsOpen) {
  std::string k = key();
  auto opened = test::SpeechClient::open(harness.port(), "encoding=linear16&sample_rate=16000&channels=1",
                                         "Token " + k);
  ASSERT_TRUE(opened.client) << opened.status << " " << opened.body;
  auto clip = test::synthesizeSpeech("please send me the notes after the meeting", harness.scratch());
  ASSERT_FALSE(clip.empty());
  auto answer = std::async(std::launch::async, [&] { return post("", test::wavBytes(clip, 1), k); });
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(3)), std::future_status::timeout)
      << "the pass ran beside a live connection";
  opened.client->sendText(R"({"type": "CloseStream"})");
  ASSERT_TRUE(opened.client->waitClosed(std::chrono::seconds(10)));
  auto r = answer.get();
  ASSERT_EQ(r.status, 200) << r.body;
  json words = test::parseJson(r.body)["results"]["channels"][0]["alternatives"][0]["words"];
  std::vector<std::string> found;
  for (const auto& w : words) found.push_back(w["word"]);
  EXPECT_GE(recall(wordsOf("please send me the notes after the meeting"), found), 0.8) << words;
}

TEST_F(PrerecordedFixture, RequestsWithoutAValidKeyOrWithAudioItCannotTakeAreRefused) {
  std::string k = key();
  std::string second(RATE * 2, '\0');
  struct Case {
    const char* what;
    std::string query, body, key;
    long status;
  } cases[] = {
      {"no key", "", second, "", 401},
      {"an unknown key", "", second, "not-a-key", 401},
      {"three channels", "channels=3", second, k, 400},
      {"another encoding", "encoding=mulaw", second, k, 400},
      {"an address of audio", "", R"({"url": "https://example.com/meeting.wav"})", k, 400},
      {"no audio", "", "", k, 400},
  };
  for (const auto& c : cases) {
    auto r = post(c.query, c.body, c.key);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_TRUE(test::parseJson(r.body).contains("error")) << c.what << ": " << r.body;
  }
  // A body declared larger than the limit is refused before it is read.
  std::string response;
  int status = harness.raw("POST /v1/listen HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(harness.port()) +
                               "\r\nAuthorization: Token " + k + "\r\nContent-Length: 99999999999\r\n\r\n",
                           &response);
  EXPECT_EQ(status, 413) << response;
}

}  // namespace
}  // namespace kt
