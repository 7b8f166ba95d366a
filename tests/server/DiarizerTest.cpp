/*
 * Checks how the diarizer numbers voices and splits utterances, using synthesised speech. A shared
 * cache keeps each sentence made for a voice; utterance() runs a start, feed and end cycle and
 * returns the turns, and the tests compare these with the order in which the voices were heard. A
 * Diarizer remembers voices from one utterance to the next, so each test that feeds audio builds
 * its own, and the order of its calls decides the expected numbers.
 */
#include <gtest/gtest.h>

#include <map>

#include "server/speech/Diarizer.h"
#include "support/Speech.h"
#include "support/TempDir.h"

namespace kt::server {
namespace {

constexpr int RATE = Diarizer::SAMPLE_RATE;

// The tests refer to these by index, so a new sentence belongs at the end; index 6 is the short
// "ok".
const char* SENTENCES[] = {
    "thanks for joining the call today",
    "the quarterly numbers look strong and the team shipped the release on time",
    "can we talk about the budget for next year",
    "please send me the notes after the meeting",
    "i think we should move the launch to the second week of march",
    "let us review the open questions before we wrap up",
    "ok",
};

// Synthesised sentences, made once for all cases.
struct Voices {
  test::TempDir scratch;
  // A std::map keeps references to its values valid as entries are added, and the tests rely on
  // that when they hold several results of say() at once.
  std::map<std::pair<std::string, size_t>, std::vector<int16_t>> made;

  const std::vector<int16_t>& say(const std::string& voice, size_t sentence) {
    auto& s = made[{voice, sentence}];
    if (s.empty()) s = test::synthesizeSpeech(SENTENCES[sentence], scratch.path(), RATE, voice);
    EXPECT_FALSE(s.empty()) << "could not synthesise with " << voice;
    return s;
  }
};

Voices& voices() {
  static Voices v;
  return v;
}

// Feeds one utterance in uneven pieces, as the recogniser's frames and pre-roll arrive.
std::vector<Diarizer::Turn> utterance(Diarizer& d, const std::vector<int16_t>& samples) {
  d.startUtterance();
  // The last piece may be shorter: 3000 samples go in as 1234, 1234 and 532. With no samples
  // nothing is fed, but the utterance is still ended.
  for (size_t at = 0; at < samples.size(); at += 1234)
    d.feed(samples.data() + at, std::min<size_t>(1234, samples.size() - at));
  return d.endUtterance();
}

std::vector<int16_t> joined(std::initializer_list<std::vector<int16_t>> parts) {
  std::vector<int16_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Diarizer, VoicesTakingTurnsKeepTheirNumbersInOrderOfFirstAppearance) {
  struct Turn {
    std::string voice;
    size_t sentence;
    int expected;
  };
  // A short reply ("ok") is too short to start a voice but joins the nearest one.
  std::vector<Turn> script{{"slt", 0, 0}, {"awb", 1, 1}, {"rms", 2, 2}, {"slt", 3, 0}, {"awb", 6, 1},
                           {"rms", 4, 2}, {"awb", 5, 1}, {"slt", 6, 0}, {"rms", 0, 2}, {"slt", 1, 0}};
  Diarizer d;
  for (const auto& t : script) {
    auto turns = utterance(d, voices().say(t.voice, t.sentence));
    ASSERT_EQ(turns.size(), 1u) << t.voice << " sentence " << t.sentence;
    EXPECT_EQ(turns[0].speaker, t.expected) << t.voice << " sentence " << t.sentence;
    EXPECT_EQ(turns[0].start, 0u);
    EXPECT_EQ(turns[0].end, voices().say(t.voice, t.sentence).size());
  }
  EXPECT_EQ(d.speakers(), 3);
}

TEST(Diarizer, AVoiceChangeInsideOneUtteranceSplitsItButOneVoiceGoingOnDoesNot) {
  Diarizer d;
  utterance(d, voices().say("slt", 0));
  utterance(d, voices().say("awb", 2));

  // One voice, two sentences without a pause: one turn.
  auto same = joined({voices().say("awb", 1), voices().say("awb", 4)});
  auto one = utterance(d, same);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].speaker, 1);

  // Two known voices and a new one, back to back.
  const auto& a = voices().say("slt", 4);
  const auto& b = voices().say("awb", 3);
  const auto& c = voices().say("rms", 1);
  auto turns = utterance(d, joined({a, b, c}));
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_EQ(turns[0].speaker, 0);
  EXPECT_EQ(turns[1].speaker, 1);
  EXPECT_EQ(turns[2].speaker, 2);
  // The change between voices is located from the sound, so it may lie up to 0.4 s from the true
  // join.
  EXPECT_NEAR(static_cast<double>(turns[1].start) / RATE, static_cast<double>(a.size()) / RATE, 0.4);
  EXPECT_NEAR(static_cast<double>(turns[2].start) / RATE, static_cast<double>(a.size() + b.size()) / RATE,
              0.4);
  // The first turn ends exactly where the second starts, so no samples fall between them.
  EXPECT_EQ(turns[0].end, turns[1].start);
  EXPECT_EQ(turns[2].end, a.size() + b.size() + c.size());
  EXPECT_EQ(d.speakers(), 3);
}

TEST(Diarizer, ProvisionalNumbersCommitNothing) {
  Diarizer d;
  EXPECT_EQ(d.provisional(), 0);
  utterance(d, voices().say("slt", 1));
  utterance(d, voices().say("awb", 1));

  const auto& known = voices().say("slt", 5);
  d.startUtterance();
  d.feed(known.data(), known.size());
  EXPECT_EQ(d.provisional(), 0);
  d.startUtterance();  // dropped, never ended
  const auto& fresh = voices().say("rms", 5);
  d.feed(fresh.data(), fresh.size());
  EXPECT_EQ(d.provisional(), 2) << "a new voice: the number it would get";
  d.startUtterance();
  EXPECT_EQ(d.provisional(), 1) << "nothing heard yet: the latest speaker";
  // The third voice was fed but its utterance was dropped, so it is not counted.
  EXPECT_EQ(d.speakers(), 2);
}

TEST(Diarizer, SilenceAndNoiseMakeNoSpeaker) {
  Diarizer d;
  std::vector<int16_t> silence(RATE, 0);
  auto turns = utterance(d, silence);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].speaker, 0);
  EXPECT_EQ(turns[0].end, silence.size());
  // A turn reports speaker 0 even when no voice is known, so only speakers() tells whether one was
  // registered.
  EXPECT_EQ(d.speakers(), 0);
  EXPECT_TRUE(utterance(d, {}).size() == 1u);
  EXPECT_EQ(d.speakers(), 0);
  utterance(d, voices().say("slt", 2));
  EXPECT_EQ(d.speakers(), 1);
  std::vector<int16_t> click(RATE / 5, 0);
  click[100] = 30000;
  EXPECT_EQ(utterance(d, click)[0].speaker, 0);
  EXPECT_EQ(d.speakers(), 1);
}

TEST(Diarizer, SpeakerAtAWordFindsItsTurn) {
  // Ends are exclusive: sample 99 belongs to speaker 3 and sample 100 to speaker 1. Sample 400
  // lies past the last turn and takes that turn's speaker; with no turns the answer is 0.
  std::vector<Diarizer::Turn> turns{{0, 100, 3}, {100, 250, 1}};
  struct Case {
    size_t sample;
    int speaker;
  };
  for (auto c : std::vector<Case>{{0, 3}, {99, 3}, {100, 1}, {249, 1}, {400, 1}})
    EXPECT_EQ(Diarizer::speakerAt(turns, c.sample), c.speaker) << c.sample;
  EXPECT_EQ(Diarizer::speakerAt({}, 5), 0);
}

}  // namespace
}  // namespace kt::server
