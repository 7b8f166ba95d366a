#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "server/http/HttpError.h"
#include "server/speech/Prerecorded.h"

namespace kt::server {
namespace {

constexpr int RATE = Prerecorded::SAMPLE_RATE;

// Speech-like sound at the given [start, end) seconds: 150 ms of a 200 Hz tone, 50 ms of pause, repeated;
// silence between.
std::vector<int16_t> bursts(double total, const std::vector<std::pair<double, double>>& at) {
  std::vector<int16_t> out(static_cast<size_t>(total * RATE), 0);
  for (auto [from, to] : at) {
    for (auto i = static_cast<size_t>(from * RATE); i < static_cast<size_t>(to * RATE) && i < out.size();
         ++i) {
      if (i % (RATE / 5) >= RATE * 3 / 20) continue;
      out[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 200 * static_cast<double>(i) / RATE));
    }
  }
  return out;
}

std::string wav(int channels, int rate, int bits, const std::vector<int16_t>& interleaved, int tag = 1) {
  auto le = [](std::string& s, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  std::string data(reinterpret_cast<const char*>(interleaved.data()), interleaved.size() * 2);
  std::string s = "RIFF";
  le(s, static_cast<uint32_t>(36 + data.size()), 4);
  s += "WAVEfmt ";
  le(s, 16, 4);
  le(s, static_cast<uint32_t>(tag), 2);
  le(s, static_cast<uint32_t>(channels), 2);
  le(s, static_cast<uint32_t>(rate), 4);
  le(s, static_cast<uint32_t>(rate * channels * bits / 8), 4);
  le(s, static_cast<uint32_t>(channels * bits / 8), 2);
  le(s, static_cast<uint32_t>(bits), 2);
  s += "LIST";  // a chunk to skip
  le(s, 3, 4);
  s += std::string("abc") + '\0';  // odd size: padded
  s += "data";
  le(s, static_cast<uint32_t>(data.size()), 4);
  return s + data;
}

TEST(Prerecorded, UtterancesAreJoinedIntoStretchesOfAtMostTheLimitAndTimesMapBack) {
  // Four utterances of 7 s with a 20 s pause after the second; a 40 s one at the end.
  auto samples = bursts(110, {{1, 8}, {9, 16}, {36, 43}, {44, 51}, {60, 100}});
  auto seconds = [](size_t s) { return static_cast<double>(s) / RATE; };
  auto utterances = Prerecorded::utterances(samples);
  // The long one is cut by length into two.
  ASSERT_EQ(utterances.size(), 6u);
  EXPECT_NEAR(seconds(utterances[0].start), 0.75, 0.1);  // a little before the onset
  EXPECT_NEAR(seconds(utterances[0].end), 8.3, 0.1);     // and the silence that ended it
  EXPECT_NEAR(seconds(utterances[2].start), 35.75, 0.1);
  EXPECT_EQ(utterances[4].end, utterances[5].start);

  auto stretches = Prerecorded::plan(utterances, 28);
  // Three utterances and their gaps fit in 28 s, the fourth does not.
  ASSERT_EQ(stretches.size(), 4u);
  EXPECT_EQ(stretches[0].pieces.size(), 3u);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(stretches[i].pieces.size(), 1u);
  for (const auto& s : stretches) {
    double joined = 0;
    for (const auto& p : s.pieces) joined += seconds(p.end - p.start);
    EXPECT_LE(joined + Prerecorded::GAP_S * static_cast<double>(s.pieces.size() - 1), 28.0 + 1e-9);
  }
  // A single utterance longer than the limit is cut.
  EXPECT_EQ(Prerecorded::plan({{0, 60 * RATE}}, 28).size(), 3u);

  // Times in the joined audio: the pause between the second and third utterance is left out there.
  const auto& first = stretches[0];
  double third = seconds(first.pieces[0].end - first.pieces[0].start) +
                 seconds(first.pieces[1].end - first.pieces[1].start) + 2 * Prerecorded::GAP_S;
  EXPECT_NEAR(Prerecorded::channelTime(first, 0.5), seconds(first.pieces[0].start) + 0.5, 1e-6);
  EXPECT_NEAR(Prerecorded::channelTime(first, third + 1.0), 35.75 + 1.0, 0.1);
  // In the gap: the nearer piece's edge.
  EXPECT_NEAR(Prerecorded::channelTime(first, third - 0.05), seconds(first.pieces[2].start), 1e-6);
  EXPECT_NEAR(Prerecorded::channelTime(stretches[3], 2.0), seconds(stretches[3].pieces[0].start) + 2.0, 1e-6);
}

TEST(Prerecorded, SpeakersAreNumberedInOrderOfAppearanceWithoutGaps) {
  EXPECT_EQ(Prerecorded::renumber({2, 2, 0, 3, 0, 2}), (std::vector<int>{0, 0, 1, 2, 1, 0}));
  EXPECT_EQ(Prerecorded::renumber({}), std::vector<int>{});
}

TEST(Prerecorded, BodiesAreReadAsWavOrRawLinear16AndBadOnesAreRefused) {
  std::vector<int16_t> stereo{1, -1, 2, -2, 3, -3, 4, -4};
  {
    ListenParams p;
    p.multichannel = true;
    auto audio = Prerecorded::readBody(wav(2, 16000, 16, stereo), p);
    ASSERT_TRUE(audio) << audio.error().description;
    EXPECT_EQ(p.channels, 2);
    ASSERT_EQ(audio->streams.size(), 2u);
    EXPECT_EQ(audio->streams[0], (std::vector<int16_t>{1, 2, 3, 4}));
    EXPECT_EQ(audio->streams[1], (std::vector<int16_t>{-1, -2, -3, -4}));
  }
  {  // raw, two channels mixed into one stream; a partial frame at the end is dropped
    auto p = ListenParams::parse("encoding=linear16&sample_rate=16000&channels=2");
    ASSERT_TRUE(p);
    std::string raw(reinterpret_cast<const char*>(stereo.data()), stereo.size() * 2);
    auto audio = Prerecorded::readBody(raw + "x", *p);
    ASSERT_TRUE(audio);
    ASSERT_EQ(audio->streams.size(), 1u);
    EXPECT_EQ(audio->streams[0], (std::vector<int16_t>{0, 0, 0, 0}));
  }
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"8 kHz", wav(1, 8000, 16, stereo)},
      {"8-bit", wav(1, 16000, 8, stereo)},
      {"float", wav(1, 16000, 16, stereo, 3)},
      {"three channels", wav(3, 16000, 16, stereo)},
      {"no data", wav(1, 16000, 16, stereo).substr(0, 36)},
      {"an address of audio", R"({"url": "https://example.com/a.wav"})"},
      {"nothing", ""},
      {"one byte", "x"},
  };
  for (const auto& c : cases) {
    ListenParams p;
    auto audio = Prerecorded::readBody(c.body, p);
    ASSERT_FALSE(audio) << c.what;
    EXPECT_EQ(httpStatusOf(audio.error()), 400) << c.what;
  }
}

}  // namespace
}  // namespace kt::server
