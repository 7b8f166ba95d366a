/*
 * Synthesises 16 kHz audio, feeds it to the endpointer frame by frame and compares the cuts and
 * their times with those worked out from the lengths of the pieces. A table of pieces is rendered
 * to samples, run into timed events and, on a failure, printed as text. The noise starts from a
 * fixed seed, so the samples repeat from run to run. The last test needs no audio: it checks how a
 * model's words become protocol words in stream time.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "server/speech/ChannelRecognizer.h"
#include "server/speech/Endpointer.h"

namespace kt::server {
namespace {

constexpr int RATE = 16000;

// Levels are in dB relative to 32768, so -20 is an RMS of about 3277. The default background of
// -200 is far below one step and truncates to zero samples.
struct Piece {
  enum Kind { Silence, Speechlike, Noise } kind;
  double seconds;
  double levelDb = -20;        // RMS while sounding
  double backgroundDb = -200;  // steady noise under the piece
};

// Speech-like sound: 150 ms of tone, then 50 ms of pause, repeated. Noise: uniform, steady.
std::vector<int16_t> render(const std::vector<Piece>& pieces) {
  std::vector<int16_t> out;
  uint32_t seed = 12345;
  for (const auto& p : pieces) {
    size_t n = static_cast<size_t>(p.seconds * RATE);
    double rms = 32768 * std::pow(10, p.levelDb / 20);
    double background = 32768 * std::pow(10, p.backgroundDb / 20);
    // A uniform value in -1..1 has an RMS of 1/sqrt(3), so the factor sqrt(3) makes the RMS equal
    // to level. The top 24 bits of the seed give the value, and the unsigned arithmetic wraps by
    // definition.
    auto noise = [&](double level) {
      seed = seed * 1664525u + 1013904223u;
      return level * std::sqrt(3.0) * (static_cast<double>(seed >> 8) / (1 << 24) * 2 - 1);
    };
    for (size_t i = 0; i < n; ++i) {
      double v = noise(background);
      // 3200 samples are 200 ms, of which 2400 are tone. The count restarts with each piece, so a
      // piece opens with tone; one of 1.0 s falls silent at 0.95 s, which the tolerance on the
      // times has to absorb.
      if (p.kind == Piece::Speechlike && (i % 3200) < 2400) {
        // A sine's peak is sqrt(2) times its RMS.
        v += rms * std::sqrt(2.0) * std::sin(2 * M_PI * 300 * static_cast<double>(i) / RATE);
      } else if (p.kind == Piece::Noise) {
        v += noise(rms);
      }
      // Clamped first, because converting a double outside the range of int16_t is undefined.
      out.push_back(static_cast<int16_t>(std::clamp(v, -32767.0, 32767.0)));
    }
  }
  return out;
}

struct Event {
  Endpointer::Cut cut;
  double at;  // seconds: end of the frame that produced it
};

std::vector<Event> run(const std::vector<int16_t>& audio, int silenceMs, int maxMs = 15000) {
  Endpointer ep(Endpointer::Settings{RATE, silenceMs, maxMs});
  std::vector<Event> events;
  size_t n = ep.frameSamples();
  // Only whole frames are passed on, as frame() gets a bare pointer without a length. A shorter
  // rest at the end is dropped.
  for (size_t at = 0; at + n <= audio.size(); at += n) {
    auto cut = ep.frame(audio.data() + at);
    if (cut != Endpointer::Cut::None) events.push_back({cut, static_cast<double>(at + n) / RATE});
  }
  return events;
}

std::string describe(const std::vector<Event>& events) {
  std::string s;
  // Indexed by the value of the cut, so the names must keep the order of the enum.
  const char* names[] = {"none", "start", "end", "split"};
  for (const auto& e : events)
    s += std::string(names[static_cast<int>(e.cut)]) + "@" + std::to_string(e.at) + " ";
  return s;
}

TEST(Endpointer, CutsUtterancesWhereTheSpeakerPauses) {
  using C = Endpointer::Cut;
  struct Case {
    std::string name;
    std::vector<Piece> audio;
    // How long a pause must last to end an utterance; with 0 no End comes, even after 2 s of
    // silence.
    int silenceMs;
    int maxMs;
    std::vector<Event> expected;  // times within 60 ms
  };
  // In the first case speech runs from 0.5 to 1.5 s, so End comes at 1.5 + 0.3 = 1.8 s. In the
  // split case the cuts lie 3 s apart, and no new Start follows a Split.
  std::vector<Case> cases{
      {"two phrases",
       {{Piece::Silence, 0.5},
        {Piece::Speechlike, 1.0},
        {Piece::Silence, 1.0},
        {Piece::Speechlike, 0.8},
        {Piece::Silence, 1.0}},
       300,
       15000,
       {{C::Start, 0.55}, {C::End, 1.5 + 0.3}, {C::Start, 2.55}, {C::End, 3.3 + 0.3}}},
      {"a short pause does not end the phrase",
       {{Piece::Silence, 0.5},
        {Piece::Speechlike, 0.6},
        {Piece::Silence, 0.2},
        {Piece::Speechlike, 0.6},
        {Piece::Silence, 1.0}},
       300,
       15000,
       {{C::Start, 0.55}, {C::End, 1.9 + 0.3}}},
      {"a longer setting waits longer",
       {{Piece::Silence, 0.5},
        {Piece::Speechlike, 1.0},
        {Piece::Silence, 0.6},
        {Piece::Speechlike, 1.0},
        {Piece::Silence, 1.5}},
       1000,
       15000,
       {{C::Start, 0.55}, {C::End, 3.1 + 1.0}}},
      {"no silence endpointing",
       {{Piece::Silence, 0.5}, {Piece::Speechlike, 1.0}, {Piece::Silence, 2.0}},
       0,
       15000,
       {{C::Start, 0.55}}},
      {"long speech is split",
       {{Piece::Silence, 0.5}, {Piece::Speechlike, 7.0}, {Piece::Silence, 1.0}},
       300,
       3000,
       {{C::Start, 0.55}, {C::Split, 3.51}, {C::Split, 6.51}, {C::End, 7.5 + 0.3}}},
      {"too quiet to be speech",
       {{Piece::Silence, 0.5}, {Piece::Speechlike, 2.0, -60}, {Piece::Silence, 0.5}},
       300,
       15000,
       {}},
  };
  for (const auto& c : cases) {
    auto events = run(render(c.audio), c.silenceMs, c.maxMs);
    // Must stop the test on a mismatch, since the loop indexes both lists by the same i.
    ASSERT_EQ(events.size(), c.expected.size()) << c.name << ": " << describe(events);
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].cut, c.expected[i].cut) << c.name << ": " << describe(events);
      EXPECT_NEAR(events[i].at, c.expected[i].at, 0.06) << c.name << ": " << describe(events);
    }
  }
}

TEST(Endpointer, LearnsSteadyNoiseAndStillHearsSpeechOverIt) {
  auto events = run(
      render({{Piece::Noise, 12.0, -40}, {Piece::Speechlike, 1.0, -15, -40}, {Piece::Noise, 2.0, -40}}), 300);
  // Whatever the noise set off while the floor was learnt, it is quiet from 6 s on until the speech.
  std::vector<Event> late;
  for (const auto& e : events) {
    if (e.at >= 6.0) late.push_back(e);
  }
  // Noise still taken for speech after 6 s would add events here. The two allowed are the start
  // and end of the speech at 12 to 13 s, 25 dB above the noise.
  ASSERT_EQ(late.size(), 2u) << describe(events);
  EXPECT_EQ(late[0].cut, Endpointer::Cut::Start);
  EXPECT_NEAR(late[0].at, 12.05, 0.06) << describe(events);
  EXPECT_EQ(late[1].cut, Endpointer::Cut::End);
  EXPECT_NEAR(late[1].at, 13.0 + 0.3, 0.1) << describe(events);
}

}  // namespace
}  // namespace kt::server

namespace kt {
namespace {

// What a model's words become in a result: plain words beside the punctuated ones, notes and symbols left
// out, times stretched onto the utterance's voiced frames and moved into stream time.
TEST(ChannelWords, PlainWordsNotesLeftOutAndTimesOnTheVoicedFrames) {
  using server::ChannelRecognizer;
  std::vector<server::models::Word> said = {
      {" Hello,", 0.0, 0.4, 0.9},      {"[MUSIC]", 0.4, 0.5, 0.9}, {"Dana's", 0.5, 1.0, 0.9},
      {"\xE2\x99\xAA", 1.0, 1.1, 0.9}, {"12,000", 1.1, 1.6, 0.9},  {"dollars.", 1.6, 2.0, 0.9},
  };
  // The words span 2 s and so do the voiced frames, so the stretch is 1 and the times just shift:
  // "Dana's" goes from 0.5 to 0.5 + 0.3 + 10 = 10.8 s.
  auto words = ChannelRecognizer::protocolWords(said, 10.0, 0.3, 2.3);
  ASSERT_EQ(words.size(), 4u);
  // Only outer punctuation goes from the plain word: "12,000" keeps its comma and "dana's" its
  // apostrophe, while "dollars." loses the full stop.
  const std::pair<std::string, std::string> expected[] = {
      {"hello", "Hello,"}, {"dana's", "Dana's"}, {"12,000", "12,000"}, {"dollars", "dollars."}};
  for (size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(words[i].word, expected[i].first);
    EXPECT_EQ(words[i].punctuated, expected[i].second);
  }
  // 0..2 s of the model's time onto 0.3..2.3 s of the utterance, which starts 10 s into the stream.
  EXPECT_NEAR(words.front().start, 10.3, 1e-9);
  EXPECT_NEAR(words[1].start, 10.8, 1e-9);
  EXPECT_NEAR(words.back().end, 12.3, 1e-9);
  // Without the voiced frames the model's times stand.
  EXPECT_NEAR(ChannelRecognizer::protocolWords(said, 10.0).front().start, 10.0, 1e-9);
}

}  // namespace
}  // namespace kt
