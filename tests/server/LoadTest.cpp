// The backend under a short flood from one local attacker (loopback only, bounded in time and count):
// sign-ins for made-up addresses and guesses for a real one, speech connections and upload links beyond
// the caps. The caps hold, and meanwhile a normal sign-in, an upload with its filing and a live speech
// session still work. Prints the figures; asserts the caps and the ordinary use.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "ServerHarness.h"
#include "SpeechClient.h"
#include "platform/curl/CurlHttpClient.h"
#include "support/Media.h"
#include "support/Speech.h"

namespace kt {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

TEST(Load, CapsHoldWhileOrdinaryUseGoesOn) {
  test::ServerHarness h([](server::ServerConfig& c) {
    c.passwordIterations = 600000;  // the real cost of a sign-in
    c.maxQueuedSignIns = 4;
    c.maxSpeechSessions = 2;
    c.maxSpeechSessionsPerAccount = 1;
    c.maxOpenUploadLinks = 4;
    c.signInFailures = 2;
  });
  auto signIn = [&](const std::string& email, const std::string& password) {
    return h.post("/api/auth/signin", json{{"email", email}, {"password", password}}, "");
  };
  auto t0 = Clock::now();
  std::string ada = h.signIn("ada@example.com");
  const double quietSignInMs = msSince(t0);
  h.signIn("victim@example.com");
  std::string mallory = h.signIn("mallory@example.com");
  auto speech = test::synthesizeSpeech("the quarterly numbers look good and we ship on friday", h.scratch());
  ASSERT_FALSE(speech.empty());
  ASSERT_TRUE(test::makeM4a(h.scratch() / "take.m4a", 6, 16000));
  const std::string m4a = test::readFile(h.scratch() / "take.m4a");

  // Ada's live session starts before the flood and streams in real time through it.
  auto key = h.desktop(ada, json{{"action", "live_token"}}).second.value("key", "");
  auto live = test::SpeechClient::open(
      h.port(), "encoding=linear16&sample_rate=16000&channels=1&interim_results=true", "Token " + key);
  ASSERT_TRUE(live.client) << live.status;

  std::atomic<int> attempts{0}, busy{0}, hashed{0}, guessesChecked{0}, refusedSpeech{0}, refusedLinks{0};
  std::vector<std::thread> attackers;
  const auto floodEnd = Clock::now() + std::chrono::seconds(5);
  for (int t = 0; t < 6; ++t) {
    attackers.emplace_back([&, t] {
      for (int i = 0; Clock::now() < floodEnd && i < 400; ++i) {
        // Four threads make up addresses (each would create an account), two guess the victim's password.
        std::string email = t < 4 ? "made-up-" + std::to_string(t) + "-" + std::to_string(i) + "@example.com"
                                  : "victim@example.com";
        HttpRequest req{"POST",
                        h.base() + "/api/auth/signin",
                        {{"content-type", "application/json"}},
                        json{{"email", email}, {"password", "guess-" + std::to_string(i)}}.dump(),
                        {},
                        std::chrono::seconds(60)};
        auto r = CurlHttpClient::perform(req);
        ++attempts;
        if (!r) continue;
        if (r->status == 429) {
          ++busy;
        } else {
          ++hashed;
          if (t >= 4 && r->status == 401) ++guessesChecked;
        }
      }
    });
  }
  // Mallory also asks for more speech connections and upload links than the caps allow.
  std::vector<test::SpeechClient::Opened> extra;
  for (int i = 0; i < 3; ++i) {
    auto k = h.desktop(mallory, json{{"action", "live_token"}}).second.value("key", "");
    extra.push_back(test::SpeechClient::open(h.port(), "encoding=linear16&sample_rate=16000", "Token " + k));
  }
  for (int i = 0; i < 8; ++i) {
    if (h.post("/api/notes/audio-url", json{{"ext", "m4a"}}, mallory).status == 429) ++refusedLinks;
  }

  // Ordinary use in the middle of it: speech in real time, a sign-in (retrying as told), an upload.
  std::thread talker([&] {
    for (size_t at = 0; at < speech.size(); at += 1600) {
      size_t end = std::min(speech.size(), at + 1600);
      live.client->sendAudio(std::vector<int16_t>(speech.begin() + static_cast<std::ptrdiff_t>(at),
                                                  speech.begin() + static_cast<std::ptrdiff_t>(end)));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto signInStart = Clock::now();
  long signInStatus = 0;
  int signInTries = 0;
  while (msSince(signInStart) < 30000) {
    auto r = signIn("ada@example.com", "correct horse");
    ++signInTries;
    signInStatus = r.status;
    if (r.status != 429) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const double floodSignInMs = msSince(signInStart);
  auto uploadStart = Clock::now();
  json link = test::parseJson(h.post("/api/notes/audio-url", json{{"ext", "m4a"}}, ada).body);
  long putStatus =
      h.request("PUT", link.value("upload_url", ""), m4a, {{"content-type", "audio/mp4"}}).status;
  auto filed =
      h.desktop(ada, json{{"action", "finish"}, {"path", link.value("path", "")}, {"duration_sec", 6}});
  const double uploadMs = msSince(uploadStart);
  talker.join();
  for (auto& a : attackers) a.join();

  auto closeStart = Clock::now();
  live.client->sendText(R"({"type":"CloseStream"})");
  ASSERT_TRUE(live.client->waitClosed(std::chrono::seconds(60)));
  const double closeMs = msSince(closeStart);
  // Ada holds one slot and Mallory's first takes the other: the next two are refused.
  ASSERT_TRUE(extra[0].client);
  EXPECT_EQ(extra[0].client->closeCode(), -1) << "within the caps";
  for (size_t i = 1; i < extra.size(); ++i) {
    if (extra[i].client && extra[i].client->waitClosed(std::chrono::seconds(10)) &&
        extra[i].client->closeCode() == 1013)
      ++refusedSpeech;
  }
  std::string heard;
  double longestGapMs = 0;
  auto messages = live.client->messages();
  for (size_t i = 0; i < messages.size(); ++i) {
    const json& m = messages[i].body;
    if (i > 0) {
      longestGapMs =
          std::max(longestGapMs,
                   std::chrono::duration<double, std::milli>(messages[i].at - messages[i - 1].at).count());
    }
    if (m.value("type", "") == "Results" && m.value("is_final", false))
      heard += m["channel"]["alternatives"][0].value("transcript", "") + " ";
  }

  std::printf("load: sign-in (600000 rounds) quiet %.0f ms; under the flood %.0f ms in %d tries\n",
              quietSignInMs, floodSignInMs, signInTries);
  std::printf(
      "load: flood %d sign-ins in 5 s: %d hashed, %d refused busy (queue cap 4 or address under way), %d "
      "guesses of one address checked\n",
      attempts.load(), hashed.load(), busy.load(), guessesChecked.load());
  std::printf(
      "load: upload + filing %.0f ms; live session: %zu messages, longest gap %.0f ms, closed in %.0f ms\n",
      uploadMs, messages.size(), longestGapMs, closeMs);
  std::printf("load: refused: %d of 3 extra speech connections (1013), %d of 8 upload links (429)\n",
              refusedSpeech.load(), refusedLinks.load());
  std::printf("load: heard \"%s\"\n", heard.c_str());

  EXPECT_EQ(signInStatus, 200);
  EXPECT_EQ(putStatus, 200);
  EXPECT_EQ(filed.first, 200) << filed.second;
  EXPECT_EQ(live.client->closeCode(), 1000);
  EXPECT_FALSE(heard.empty()) << "the live session recognised speech during the flood";
  EXPECT_GT(busy.load(), 0) << "the hashing queue filled and its cap held";
  // Two wrong passwords, then each next guess held back 1 s, 2 s, 4 s, ... and one at a time.
  EXPECT_LE(guessesChecked.load(), 6) << "the guesses for one address were held back";
  EXPECT_LE(attempts.load() - busy.load(), hashed.load());
  EXPECT_EQ(refusedSpeech.load(), 2) << "one connection per account, two overall";
  EXPECT_EQ(refusedLinks.load(), 4);
}

}  // namespace
}  // namespace kt
