/*
 * Checks how the finals of two channels, 0 for the call audio ("them") and 1 for the microphone
 * ("you"), become one transcript without saying anything twice. A final is added with its word
 * times, waits as pending, and is decided by a commit, which compares it with what the other
 * channel heard and either outputs or drops it. The decisions feed counters, and these in turn
 * settle later finals that have no match. Because of that shared state the tests build a fresh
 * merge for each case and use helpers to bring it to a given history.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "live/LiveMerge.h"

namespace kt {

// gtest prints a line by its text.
void PrintTo(const Out& o, std::ostream* os) {
  *os << o.who << ": " << o.text;
  // The speaker is not printed, so two lines that differ only there look the same in a failure
  // message.
  if (o.at) *os << " @" << *o.at;
}

namespace {

using Words = std::vector<std::pair<std::string, double>>;

// Text and words are set independently here, and the words are stored as given, without
// normalising. Tests that cut text need the two to correspond and use spoken() instead.
Final makeFinal(int ch, const Words& words, double arrived = 0, std::string text = "text",
                std::optional<int64_t> speaker = std::nullopt) {
  Final f{ch, std::move(text), {}, speaker, arrived};
  for (const auto& [w, t] : words) f.words.push_back(Word{w, t});
  return f;
}

// Normalising is what lets words be compared across channels despite case and punctuation. A token
// of punctuation alone becomes empty.
TEST(LiveMergeNorm, KeepsLowerCasedLettersAndNumbersPerCharacter) {
  struct Case {
    std::string in, out;
  };
  // The literal with the invalid byte is written in two pieces because a hex escape would
  // otherwise take the following "b" as another digit.
  const std::vector<Case> cases = {
      {"Hello, World!", "helloworld"},
      {"ÉTÉ", "été"},
      {"...", ""},
      {"-", ""},
      {"Don't", "dont"},
      {"3.5", "35"},
      {"Straße", "straße"},
      {"E\u0301TE", "e\u0301te"},  // a combining accent stays with its letter
      {"नमस्ते", "नमस्ते"},            // vowel signs belong to their consonant's character
      {"日本語。", "日本語"},
      {"١٢٣", "١٢٣"},  // digits of other scripts are numbers
      {"½", "½"},
      {"👍🏽 ok", "ok"},
      {"ΑΘΗΝΑ", "αθηνα"},
      {"a\xff"
       "b",
       "ab"},  // an invalid byte is dropped
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LiveMerge::norm(c.in), c.out) << c.in;
}

// The lead is the other channel's time minus this final's, so a positive value means this final's
// channel heard the words first. More than half of the final's words must match: 3 of 5 is enough,
// 2 of 4 is not.
TEST(LiveMergeLead, MedianOfMatchedDeltasWhenEnoughWordsMatch) {
  struct Case {
    const char* name;
    Words other;  // heard on channel 0
    Words mine;   // the channel-1 final's words
    std::optional<double> lead;
  };
  // For the even count the deltas are 0.2, -0.1, 0.1 and -0.2. Sorted, the two middle ones are
  // -0.1 and 0.1, and the upper one is taken rather than their mean.
  const std::vector<Case> cases = {
      {"no words", {{"a", 1}}, {}, std::nullopt},
      {"3 of 5 match",
       {{"a", 1.1}, {"b", 2.1}, {"c", 3.1}},
       {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}},
       0.1},
      {"2 of 5 do not",
       {{"a", 1.1}, {"b", 2.1}},
       {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}},
       std::nullopt},
      {"2 of 4 do not", {{"a", 1.1}, {"b", 2.1}}, {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}, std::nullopt},
      {"6 of 10 match",
       {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}, {"f", 6}},
       {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}, {"f", 6}, {"g", 7}, {"h", 8}, {"i", 9}, {"j", 10}},
       0.0},
      {"5 of 10 do not",
       {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}},
       {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}, {"f", 6}, {"g", 7}, {"h", 8}, {"i", 9}, {"j", 10}},
       std::nullopt},
      {"upper middle of an even count",
       {{"a", 1.2}, {"b", 1.9}, {"c", 3.1}, {"d", 3.8}},
       {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}},
       0.1},
      {"empty words count in n", {{"a", 1}}, {{"", 0.5}, {"", 0.7}, {"a", 1}}, std::nullopt},
      {"0.5 s apart still match", {{"a", 10.5}}, {{"a", 10.0}}, 0.5},
      {"0.6 s apart do not", {{"a", 10.6}}, {{"a", 10.0}}, std::nullopt},
      {"decimal times at the window's edge", {{"a", 10.6}}, {{"a", 10.1}}, 0.5},
      {"the closest candidate wins", {{"a", 10.3}, {"a", 9.9}}, {{"a", 10.0}}, -0.1},
      {"equally close: the first heard wins", {{"a", 10.2}, {"a", 9.8}}, {{"a", 10.0}}, 0.2},
      {"other words do not match", {{"b", 10.0}}, {{"a", 10.0}}, std::nullopt},
  };
  for (const auto& c : cases) {
    LiveMerge m;
    m.add(makeFinal(0, c.other));
    auto got = m.lead(makeFinal(1, c.mine));
    ASSERT_EQ(got.has_value(), c.lead.has_value()) << c.name;
    if (got) {
      EXPECT_NEAR(*got, *c.lead, 1e-9) << c.name;
    }
  }
}

// The final's own words are already among those heard on channel 1 when the lead is asked for.
// Matching them would give every final a lead of 0.
TEST(LiveMergeLead, FinalIsNeverMatchedAgainstItsOwnChannel) {
  LiveMerge m;
  auto f = makeFinal(1, {{"a", 1}, {"b", 2}});
  m.add(f);
  EXPECT_EQ(m.lead(f), std::nullopt);
}

// Within 0.03 s either way counts as a tie, and a tie goes to the microphone: its final is output
// and counted as a lead, while the system's is dropped. This way exactly one copy survives when
// both channels hear a word together. Dropped finals leave the counters alone here.
TEST(LiveMergeCommit, DecisionTable) {
  struct Case {
    const char* name;
    int ch;
    std::optional<double>
        otherHeardAfter;  // the other channel heard the word this much later; none: not at all
    bool output;
    LiveMerge::Counters delta;
  };
  const std::vector<Case> cases = {
      {"mic, no lead", 1, std::nullopt, true, {0, 0, 1, 0}},
      {"system, no lead", 0, std::nullopt, true, {0, 0, 0, 1}},
      {"mic first by 0.031", 1, 0.031, true, {1, 0, 0, 0}},
      {"system first by 0.031", 0, 0.031, true, {0, 1, 0, 0}},
      {"mic tie at +0.03", 1, 0.03, true, {1, 0, 0, 0}},
      {"mic tie at -0.03", 1, -0.03, true, {1, 0, 0, 0}},
      {"system tie at +0.03", 0, 0.03, false, {}},
      {"system tie at -0.03", 0, -0.03, false, {}},
      {"mic echo at -0.031", 1, -0.031, false, {}},
      {"system echo at -0.031", 0, -0.031, false, {}},
  };
  for (const auto& c : cases) {
    LiveMerge m;
    // The other channel's final is committed first so that its own decision is already in the
    // counters when they are read below. The difference then belongs to the final under test
    // alone.
    if (c.otherHeardAfter) {
      m.add(makeFinal(1 - c.ch, {{"word", 10.0 + *c.otherHeardAfter}}));
      (void)m.commit(0, Drain::All);
    }
    const auto before = m.counters();
    m.add(makeFinal(c.ch, {{"word", 10.0}}, 0, "Word.", 7));
    auto out = m.commit(0, Drain::All);
    const auto& after = m.counters();
    LiveMerge::Counters delta{after.micLed - before.micLed, after.sysLed - before.sysLed,
                              after.micOnly - before.micOnly, after.sysOnly - before.sysOnly};
    EXPECT_EQ(delta, c.delta) << c.name;
    if (c.output) {
      EXPECT_EQ(out, (std::vector<Out>{{c.ch == 1 ? "you" : "them", "Word.", 7, 10.0}})) << c.name;
    } else {
      EXPECT_TRUE(out.empty()) << c.name;
    }
    EXPECT_TRUE(m.pending().empty()) << c.name;
  }
}

// A final is held for 2 s after it arrived, so that the other channel's copy has time to come in.
// Arriving at 10.0, it is still pending at 11.9 and decided at exactly 12.0. Drain::All ignores
// the clock, even a time before the arrival.
TEST(LiveMergeCommit, FinalWaitsForHoldUnlessAllAreDecided) {
  struct Case {
    double now;
    bool all;
    size_t decided;
  };
  const std::vector<Case> cases = {{11.9, false, 0}, {12.0, false, 1}, {10.0, true, 1}, {0.0, true, 1}};
  for (const auto& c : cases) {
    LiveMerge m;
    m.add(makeFinal(1, {{"a", 1}}, 10.0));
    EXPECT_EQ(m.commit(c.now, c.all ? Drain::All : Drain::Due).size(), c.decided)
        << c.now << " all=" << c.all;
    EXPECT_EQ(m.pending().size(), 1 - c.decided);
  }
}

// At 4.0 the finals that arrived at 1.0 and 2.0 are due, the other two are not. The word times run
// the other way (20 before 5) to show that the output is not sorted by when the words were said.
TEST(LiveMergeCommit, DecidedInArrivalOrderAndWaitingOnesKeepTheirOrder) {
  LiveMerge m;
  m.add(makeFinal(1, {{"late", 20}}, 1.0, "first"));
  m.add(makeFinal(0, {{"early", 5}}, 2.0, "second"));
  m.add(makeFinal(1, {{"x", 6}}, 5.0, "third"));
  m.add(makeFinal(0, {{"y", 7}}, 6.0, "fourth"));
  auto out = m.commit(4.0, Drain::Due);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text, "first");
  EXPECT_EQ(out[1].text, "second");
  ASSERT_EQ(m.pending().size(), 2u);
  EXPECT_EQ(m.pending()[0].text, "third");
  EXPECT_EQ(m.pending()[1].text, "fourth");
}

// Drives the counters through finals, as the transcriber would: a pair of finals with the same word, the
// leading channel's copy 0.1 s earlier; the follower is dropped without counting.
void leadPairs(LiveMerge& m, int leadingCh, int count, double& t) {
  // The time is passed by reference and grows by 1 s per pair, so later calls on the same merge
  // get new words that cannot match earlier ones.
  for (int i = 0; i < count; ++i, t += 1.0) {
    std::string w = "w" + std::to_string(static_cast<int>(t));
    m.add(makeFinal(leadingCh, {{w, t}}));
    m.add(makeFinal(1 - leadingCh, {{w, t + 0.1}}));
    (void)m.commit(0, Drain::All);
  }
}

// The system audio is an echo when there are at least 10 microphone leads and 0.15 times their
// number reaches the system's leads plus its unmatched finals. The final being decided is counted
// first, and counted even when dropped, so each drop makes the next one less likely.
TEST(LiveMergeEcho, SystemFinalsWithoutLeadAreDroppedWhileSystemAudioIsAnEcho) {
  struct Case {
    int micLed, sysLed;
    std::vector<bool> outputs;  // for successive system finals without a lead, all decided in one commit
    int64_t sysOnlyAfter;
  };
  const std::vector<Case> cases = {
      {20, 2, {false, true}, 2},  // 0.15 x 20 = 3 >= 2 + 1, then 3 < 2 + 2
      {9, 0, {true, true}, 2},    // below 10 mic leads nothing is an echo
      {10, 0, {false, true}, 2},  // 1.5 >= 1, then 1.5 < 2
      {0, 0, {true}, 1},
  };
  for (const auto& c : cases) {
    LiveMerge m;
    double t = 100;
    leadPairs(m, 1, c.micLed, t);
    leadPairs(m, 0, c.sysLed, t);
    // The cases rely on this exact start: a follower that was counted would shift the thresholds.
    ASSERT_EQ(m.counters(), (LiveMerge::Counters{c.micLed, c.sysLed, 0, 0}));
    for (size_t i = 0; i < c.outputs.size(); ++i)
      m.add(makeFinal(0, {{"only" + std::to_string(i), t}}, 0, "s" + std::to_string(i)));
    auto out = m.commit(0, Drain::All);
    std::vector<std::string> expected;
    for (size_t i = 0; i < c.outputs.size(); ++i) {
      if (c.outputs[i]) expected.push_back("s" + std::to_string(i));
    }
    std::vector<std::string> got;
    for (auto& o : out) got.push_back(o.text);
    EXPECT_EQ(got, expected) << c.micLed << "/" << c.sysLed;
    EXPECT_EQ(m.counters().sysOnly, c.sysOnlyAfter);
  }
}

// With 20 microphone leads the limit is 0.15 x 20 = 3, so 3 system leads still pass as an echo and
// 4 do not. An even score, including no finals at all, says the microphone is usually first.
TEST(LiveMergeEcho, JudgementsFollowTheCounters) {
  struct Case {
    int micLed, sysLed;
    bool echo, micFirst;
  };
  const std::vector<Case> cases = {
      {0, 0, false, true}, {5, 5, false, true}, {4, 5, false, false},
      {10, 1, true, true}, {20, 3, true, true}, {20, 4, false, true},
  };
  for (const auto& c : cases) {
    LiveMerge m;
    double t = 100;
    leadPairs(m, 1, c.micLed, t);
    leadPairs(m, 0, c.sysLed, t);
    EXPECT_EQ(m.systemIsMicEcho(), c.echo) << c.micLed << "/" << c.sysLed;
    EXPECT_EQ(m.micUsuallyFirst(), c.micFirst) << c.micLed << "/" << c.sysLed;
  }
}

// A final of `ch` whose word the other channel heard `after` seconds later (none: not at all).
void heardPair(LiveMerge& m, int ch, std::optional<double> after, double& t) {
  // As in leadPairs, the word is named after the time, which moves on by a second, so a pair can
  // only match itself.
  std::string w = "p" + std::to_string(static_cast<int>(t));
  m.add(makeFinal(ch, {{w, t}}));
  if (after) m.add(makeFinal(1 - ch, {{w, t + *after}}));
  (void)m.commit(0, Drain::All);
  t += 1.0;
}

// The counters alone do not settle the judgement. Ties add to micLed but are no evidence of an
// echo, so 30 ties and 9 clear leads stay below the 10 needed. Order matters too: three call-side
// finals ahead of 40 microphone leads rule the echo out, although 0.15 x 40 = 6 would exceed 3.
TEST(LiveMergeEcho, TheCallSidesOwnSpeechIsNotOutweighedByTiesOrALaterRunOfMicLeads) {
  struct Step {
    int ch;
    std::optional<double> after;
    int count;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool echo;
  };
  const std::vector<Case> cases = {
      {"clear mic leads only: an echo", {{1, 0.1, 12}}, true},
      {"ties only prove nothing", {{1, 0.0, 40}}, false},
      {"ties do not count towards the leads", {{1, 0.0, 30}, {1, 0.1, 9}}, false},
      {"call side spoke first, then a long run of mic leads", {{0, std::nullopt, 3}, {1, 0.1, 40}}, false},
      {"call side led three times, then mic leads", {{0, 0.1, 3}, {1, 0.1, 40}}, false},
      {"a stray call-side final among many mic leads",
       {{1, 0.1, 12}, {0, std::nullopt, 1}, {1, 0.1, 10}},
       true},
  };
  for (const auto& c : cases) {
    LiveMerge m;
    double t = 100;
    for (const Step& s : c.steps)
      for (int i = 0; i < s.count; ++i) heardPair(m, s.ch, s.after, t);
    EXPECT_EQ(m.systemIsMicEcho(), c.echo) << c.name;
    EXPECT_EQ(m.systemHadOwnSpeech(), m.counters().sysLed + m.counters().sysOnly >= 3) << c.name;
  }
}

// The cutoff lies 30 s before the latest word: with d at 41 it is 11, so b at 10 goes and c at 35
// stays. In the third case b at 5 sits behind a at 40, so trimming only from the front until a
// recent word is met would leave it in.
TEST(LiveMergeHeard, KeepsTheLast30SecondsOfEachChannelInArrivalOrder) {
  struct Case {
    std::vector<Words> finals;
    std::vector<double> kept;
  };
  const std::vector<Case> cases = {
      {{{{"a", 0}}, {{"b", 10}}, {{"c", 35}}, {{"d", 41}}}, {35, 41}},
      {{{{"a", 11}, {"b", 41}}}, {11, 41}},              // a word exactly at the cutoff stays
      {{{{"a", 40}, {"b", 5}}, {{"c", 41}}}, {40, 41}},  // out-of-order words are trimmed too
      {{{{"a", 40}}, {}}, {40}},                         // a final without words trims by the last word
  };
  for (const auto& c : cases) {
    LiveMerge m;
    for (const auto& words : c.finals) m.add(makeFinal(1, words));
    std::vector<double> times;
    for (const auto& w : m.heard(1)) times.push_back(w.t);
    EXPECT_EQ(times, c.kept);
    EXPECT_TRUE(m.heard(0).empty());
  }
}

// Words at one time never grow older than each other, so the 30 s window cannot trim them and the
// count limit has to. MAX_HEARD_WORDS + 501 words go in, which pushes out w0 to w500.
TEST(LiveMergeHeard, ManyWordsAtOneTimeKeepOnlyTheNewest) {
  LiveMerge m;
  Words same;
  for (size_t i = 0; i < LiveMerge::MAX_HEARD_WORDS + 500; ++i)
    same.push_back({"w" + std::to_string(i), 7.0});
  m.add(makeFinal(0, same));
  m.add(makeFinal(0, {{"last", 7.0}}));
  ASSERT_EQ(m.heard(0).size(), LiveMerge::MAX_HEARD_WORDS);
  EXPECT_EQ(m.heard(0).back().w, "last");
  EXPECT_EQ(m.heard(0).front().w, "w501");
}

// A final whose words are its text's words, `step` seconds apart from `start`.
Final spoken(int ch, const std::string& text, double start, double step = 0.3) {
  // The text's tokens and the words correspond one to one, which is what allows a line to be cut
  // at a word. The arrival time is 0 unless a test sets it afterwards.
  Final f{ch, text, {}, std::nullopt, 0};
  std::istringstream in(text);
  double t = start;
  for (std::string token; in >> token; t += step) f.words.push_back(Word{LiveMerge::norm(token), t});
  return f;
}

// The far end's voice picked up by the microphone, as the speech service heard it there: the "you" final
// loses what repeats the "them" final of the same moment, and the user's own words stay.
TEST(LiveMergeRepeats, YouFinalsLoseWhatRepeatsTheCallAudio) {
  const std::string greeting = "Press one to record your temporary greeting.";
  struct Case {
    const char* name;
    Final them, you;
    std::optional<std::string> youLine;  // none: dropped
    bool themLine = true;
    // Example: in the answer inside the repeat, words 0 to 6 are the greeting, so the line starts
    // at word 7, at 10.1 + 7 x 0.3 = 12.2 s.
    size_t youFirst = 0;  // the user's line's first word among the final's words (its time is the line's)
  };
  Final formatted = spoken(1, "$5 press one to record", 10.1);
  // The final now has six words for five tokens, "$5" being heard as "five dollars". Words can no
  // longer be mapped to places in the text, so no part of it can be kept.
  formatted.words.insert(formatted.words.begin() + 1, Word{"dollars", 10.2});
  formatted.words[0].w = "five";
  // A repeat is looked for further back than a lead: 0.8 s late is beyond the 0.5 s in which
  // lead() matches words, yet the final is dropped, while at 1.2 s both lines stay. It must also
  // trail the call audio. When the microphone is first or level, the "them" line is the one that
  // goes.
  const std::vector<Case> cases = {
      {"word for word, 80 ms late", spoken(0, greeting, 10), spoken(1, greeting, 10.08), std::nullopt},
      {"misheard, 5 of 7 words, 0.2 s late", spoken(0, greeting, 10),
       spoken(1, "press one to record a temporary meeting", 10.2), std::nullopt},
      {"word for word, 0.8 s late", spoken(0, greeting, 10), spoken(1, greeting, 10.8), std::nullopt},
      {"the user answers inside the repeat", spoken(0, greeting, 10),
       spoken(1, "Press one to record your temporary greeting. Yes, go ahead.", 10.1), "Yes, go ahead.", true,
       7},
      {"the user speaks on after the far end", spoken(0, greeting, 10),
       spoken(1, "press one to record your temporary greeting I think we should wait", 10.1),
       "I think we should wait", true, 7},
      {"the user starts before the far end", spoken(0, "to record your temporary greeting", 10.9),
       spoken(1, "Well, tell them to record your temporary greeting", 10.3), "Well, tell them"},
      {"a single misheard word inside a repeat goes with it", spoken(0, greeting, 10),
       spoken(1, "press one um to record your temporary greeting", 10.1), std::nullopt},
      {"the start of a sentence, half its words heard", spoken(0, "and mister john dashwood had then", 0.7),
       spoken(1, "mister john nash what", 1.1), std::nullopt},
      {"a few common words of double talk stay", spoken(0, "I want to go to the store now", 10),
       spoken(1, "we need to leave now", 10.2), "we need to leave now"},
      {"heard first by the microphone: the user's voice in the call audio", spoken(0, greeting, 10.1),
       spoken(1, greeting, 10), greeting, false},
      {"at the same moment", spoken(0, greeting, 10.02), spoken(1, greeting, 10), greeting, false},
      {"more than a second later", spoken(0, greeting, 10), spoken(1, greeting, 11.2), greeting},
      {"a text that cannot be cut: a repeat goes whole", spoken(0, "press one to record", 10.2), formatted,
       std::nullopt},
  };
  for (const auto& c : cases) {
    LiveMerge m;
    m.add(c.them);
    m.add(c.you);
    std::vector<Out> expected;
    if (c.themLine) expected.push_back({"them", c.them.text, std::nullopt, c.them.words.front().t});
    if (c.youLine) {
      expected.push_back({"you", *c.youLine, std::nullopt, c.you.words[c.youFirst].t});
    }
    auto out = m.commit(0, Drain::All);
    // The lines are brought into a fixed order, "them" first, so these cases check which lines
    // come out and not their sequence.
    std::stable_sort(out.begin(), out.end(), [](const Out& a, const Out& b) { return a.who < b.who; });
    EXPECT_EQ(out, expected) << c.name;
  }
}

// The far end's long sentence comes as a final only at its end: the microphone's repeat of its start waits
// for it while it is under way (at most 15 s), and is then found.
TEST(LiveMergeRepeats, MicrophoneFinalsWaitForTheCallAudiosSentenceUnderWay) {
  LiveMerge m;
  m.add(spoken(1, "and mister john dashwood", 0.8));  // arrived at 0
  m.setCallAudioUnderWay(true);
  // The 2 s hold ended at 2.0, so only the flag keeps the final pending.
  EXPECT_TRUE(m.commit(5.0, Drain::Due).empty());
  EXPECT_EQ(m.pending().size(), 1u);
  Final them = spoken(0, "and mister john dashwood had then leisure to consider", 0.7);
  // Arriving at 6, this final is due at 8.0. The microphone's copy, 0.1 s behind it, is dropped in
  // the same commit.
  them.arrived = 6;
  m.add(them);
  m.setCallAudioUnderWay(false);
  EXPECT_EQ(m.commit(8.0, Drain::Due), (std::vector<Out>{{"them", them.text, std::nullopt, 0.7}}));
  EXPECT_TRUE(m.pending().empty());

  // A sentence that never ends holds nobody for longer than 15 s.
  m.add(spoken(1, "hello there", 20));
  m.setCallAudioUnderWay(true);
  EXPECT_TRUE(m.commit(14.9, Drain::Due).empty());
  // The flag is still set, so it is the limit that releases the final.
  EXPECT_EQ(m.commit(15.0, Drain::Due).size(), 1u);
}

// What is left of a trimmed final is the user's own speech: it counts as heard by the microphone only (and
// the call audio's final as heard there first).
TEST(LiveMergeRepeats, TrimmedFinalsCountAsTheMicrophonesOwn) {
  LiveMerge m;
  m.add(spoken(0, "press one to record your temporary greeting", 10));
  m.add(spoken(1, "press one to record your temporary greeting yes go ahead", 10.1));
  (void)m.commit(0, Drain::All);
  EXPECT_EQ(m.counters(), (LiveMerge::Counters{0, 1, 1, 0}));
}

// An unknown channel must leave no trace: no lead despite the identical word, nothing pending or
// heard, and no effect on the valid final, which still counts as heard by the system only.
TEST(LiveMergeChannels, FinalsOfOtherChannelsAreIgnored) {
  for (int ch : {-1, 2, 7}) {
    LiveMerge m;
    m.add(makeFinal(0, {{"a", 1}}));
    auto f = makeFinal(ch, {{"a", 1}});
    EXPECT_EQ(m.lead(f), std::nullopt);
    m.add(f);
    EXPECT_EQ(m.pending().size(), 1u) << ch;
    EXPECT_EQ(m.heard(0).size(), 1u);
    EXPECT_TRUE(m.heard(1).empty());
    auto out = m.commit(0, Drain::All);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].who, "them");
    EXPECT_EQ(m.counters(), (LiveMerge::Counters{0, 0, 0, 1}));
  }
}

}  // namespace
}  // namespace kt
