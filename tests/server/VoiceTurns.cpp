/*
 * Measures how well live speaker numbers follow the real voices. Lines are synthesised and laid
 * out on two channels while their positions are noted, then streamed in paced chunks over one
 * speech connection. After the connection closes, each final word is matched by time to the line
 * it was spoken in, and the resulting pairs of number and voice are scored under the best
 * one-to-one mapping. It has to run inside a test, since failures are reported through test
 * expectations.
 */
#include "VoiceTurns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "SpeechClient.h"
#include "support/Speech.h"

namespace kt::test {

using nlohmann::json;

namespace {

// Must agree with the sample_rate given when the connection is opened.
constexpr int RATE = 16000;
// Seconds of silence, longer than the 300 ms endpointing asked for below, so a normal gap can end
// an utterance while a `rightAfter` line runs on.
constexpr double GAP = 0.8;

// Where a line lies on its channel, in seconds from the start.
struct Placed {
  int channel;
  size_t voice;  // index among the channel's voices
  double at;
  double length;
};

// Best total over found labels from `i` on, with true labels in `used` taken.
size_t bestFrom(const std::vector<int>& found, const std::map<int, std::map<int, size_t>>& counts, size_t i,
                std::set<int>& used) {
  // Tries every choice for this label, unmapped or any free true label, so the work grows quickly
  // with the number of labels. `used` is restored after each try.
  if (i == found.size()) return 0;
  size_t best = bestFrom(found, counts, i + 1, used);  // this label maps to nothing
  for (const auto& [truth, n] : counts.at(found[i])) {
    if (used.count(truth)) continue;
    used.insert(truth);
    best = std::max(best, n + bestFrom(found, counts, i + 1, used));
    used.erase(truth);
  }
  return best;
}

}  // namespace

// Speaker numbers are arbitrary, so only the pairing counts. With (0,0) three times, (0,1) twice
// and (1,0) twice, mapping 0 to 0 gets 3 right, but 0 to 1 and 1 to 0 get 4, so the share is 4/7.
// No pairs give 0.
double bestMappingShare(const std::vector<std::pair<int, int>>& foundAndTrue) {
  if (foundAndTrue.empty()) return 0;
  std::map<int, std::map<int, size_t>> counts;
  for (auto [found, truth] : foundAndTrue) ++counts[found][truth];
  std::vector<int> found;
  for (const auto& [label, row] : counts) found.push_back(label);
  std::set<int> used;
  return static_cast<double>(bestFrom(found, counts, 0, used)) / static_cast<double>(foundAndTrue.size());
}

std::vector<VoiceFigures> streamVoices(ServerHarness& harness, const std::string& token,
                                       const std::vector<VoiceLine>& lines, double pace) {
  std::vector<VoiceFigures> figures(2);
  std::vector<std::vector<int16_t>> channels(2);
  std::vector<std::vector<std::string>> voices(2);
  std::vector<Placed> placed;
  for (const auto& line : lines) {
    auto ch = static_cast<size_t>(line.channel);
    auto said = synthesizeSpeech(line.text, harness.scratch(), RATE, line.voice);
    EXPECT_FALSE(said.empty()) << "could not synthesise with " << line.voice;
    if (said.empty()) return {};
    auto& known = voices[ch];
    size_t voice = static_cast<size_t>(std::find(known.begin(), known.end(), line.voice) - known.begin());
    if (voice == known.size()) known.push_back(line.voice);
    auto& audio = channels[ch];
    // A channel's first line gets the silence even when marked `rightAfter`.
    if (!line.rightAfter || audio.empty()) audio.resize(audio.size() + static_cast<size_t>(GAP * RATE), 0);
    placed.push_back(Placed{line.channel, voice, static_cast<double>(audio.size()) / RATE,
                            static_cast<double>(said.size()) / RATE});
    audio.insert(audio.end(), said.begin(), said.end());
  }
  // Both channels need equal length to be interleaved; the extra second lets the last words end in
  // silence.
  size_t longest = std::max(channels[0].size(), channels[1].size()) + RATE;
  for (auto& audio : channels) audio.resize(longest, 0);

  auto key = harness.desktop(token, json{{"action", "live_token"}}).second.value("key", "");
  auto opened = SpeechClient::open(harness.port(),
                                   "encoding=linear16&sample_rate=16000&channels=2&multichannel=true"
                                   "&interim_results=true&punctuate=true&endpointing=300&diarize=true",
                                   "Token " + key);
  EXPECT_TRUE(opened.client) << opened.status << " " << opened.body;
  if (!opened.client) return {};
  auto frames = interleave(channels);
  // 100 ms of sound: 1600 samples for each of two channels, 3200 values.
  const size_t step = RATE / 10 * 2;
  for (size_t at = 0; at < frames.size(); at += step) {
    size_t end = std::min(frames.size(), at + step);
    opened.client->sendAudio(std::vector<int16_t>(frames.begin() + static_cast<std::ptrdiff_t>(at),
                                                  frames.begin() + static_cast<std::ptrdiff_t>(end)));
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(100000 / pace)));
  }
  opened.client->sendText(R"({"type":"CloseStream"})");
  EXPECT_TRUE(opened.client->waitClosed(std::chrono::seconds(300)));

  std::vector<std::vector<std::pair<int, int>>> pairs(2);
  std::vector<int> next(2, 0);
  std::vector<std::map<size_t, std::map<int, size_t>>> perLine(2);  // line index -> number -> words
  for (const auto& m : opened.client->messages()) {
    // Interim results repeat words that finals bring again, so counting them would count words
    // twice.
    if (m.body.value("type", "") != "Results" || m.body["is_final"] != true) continue;
    int ch = m.body["channel_index"][0];
    for (const auto& w : m.body["channel"]["alternatives"][0]["words"]) {
      int speaker = w.value("speaker", -1);
      EXPECT_GE(speaker, 0) << w;
      double middle = (w.value("start", 0.0) + w.value("end", 0.0)) / 2;
      for (size_t i = 0; i < placed.size(); ++i) {
        const auto& p = placed[i];
        if (p.channel != ch || middle < p.at - 0.3 || middle > p.at + p.length + 0.3) continue;
        pairs[static_cast<size_t>(ch)].push_back({speaker, static_cast<int>(p.voice)});
        ++perLine[static_cast<size_t>(ch)][i][speaker];
        break;
      }
      auto& n = next[static_cast<size_t>(ch)];
      // Numbers 0, 1, 0, 2 are in order; 0 followed by 2 skips one and clears the flag.
      if (speaker > n) figures[static_cast<size_t>(ch)].firstAppearance = false;
      if (speaker == n) ++n;
    }
  }
  for (size_t ch = 0; ch < 2; ++ch) {
    auto& f = figures[ch];
    f.words = pairs[ch].size();
    f.voices = voices[ch].size();
    f.share = bestMappingShare(pairs[ch]);
    std::set<int> numbers;
    for (auto [found, truth] : pairs[ch]) numbers.insert(found);
    f.speakers = static_cast<int>(numbers.size());
    for (size_t i = 0; i < placed.size(); ++i) {
      if (static_cast<size_t>(placed[i].channel) != ch) continue;
      f.timeline += voices[ch][placed[i].voice] + ":";
      for (const auto& [number, words] : perLine[ch][i])
        f.timeline += std::to_string(number) + "x" + std::to_string(words) + ",";
      f.timeline += " ";
    }
  }
  return figures;
}

}  // namespace kt::test
