/*
 * Checks how a live transcript is handed on, both as the payload of a view and as the successive
 * bodies pushed under a live identifier. The view test fills a snapshot by hand and compares the
 * JSON made from it, so it needs no LiveLines object. The other tests drive one object through
 * appended lines, interim texts and a stream start. A push made with an identifier takes the lines
 * it sends, so the order of the steps within a test matters.
 */
#include <gtest/gtest.h>

#include "live/LiveLines.h"

namespace kt {
namespace {

using nlohmann::json;

TEST(LiveLinesView, PayloadCarriesTheLast300LinesAndOptionalMembers) {
  LiveSnapshot s;
  for (int i = 1; i <= 301; ++i)
    s.lines.push_back(Line{i % 2 ? "you" : "them", std::to_string(i), std::nullopt});
  // Index 300 is the 301st line and ends up at payload index 299. Speaker 0 is a real speaker and
  // must not be taken for a missing one.
  s.lines[300].speaker = 0;
  s.liveId = "L-9";
  auto p = LiveLines::viewPayload(s);
  ASSERT_EQ(p["lines"].size(), 300u);
  EXPECT_EQ(p["lines"][0], (json{{"who", "them"}, {"text", "2"}}));
  EXPECT_EQ(p["lines"][299], (json{{"who", "you"}, {"text", "301"}, {"speaker", 0}}));
  EXPECT_EQ(p["liveId"], "L-9");
  // Members without a value are left out of the view, while the identifier and the lines are there
  // even when empty.
  EXPECT_FALSE(p.contains("partial"));
  EXPECT_FALSE(p.contains("failed"));

  LiveSnapshot partial;
  partial.partial = Line{"them", "so wh", std::nullopt};
  EXPECT_EQ(
      LiveLines::viewPayload(partial),
      (json{{"liveId", ""}, {"lines", json::array()}, {"partial", {{"who", "them"}, {"text", "so wh"}}}}));

  LiveSnapshot failed;
  failed.failed = "no live key";
  EXPECT_EQ(LiveLines::viewPayload(failed),
            (json{{"liveId", ""}, {"lines", json::array()}, {"failed", "no live key"}}));
}

// The preference decides only when both channels have text; with one channel talking, that one is
// shown whatever the flag says. An empty interim text counts as none.
TEST(LiveLinesPartial, OneInterimLineFromThePreferredChannelFirst) {
  struct Case {
    std::map<int, std::string> interim;
    bool micUsuallyFirst;
    std::optional<Line> shown;
  };
  const std::vector<Case> cases = {
      {{{0, "them talking"}, {1, "me talking"}}, true, Line{"you", "me talking", std::nullopt}},
      {{{0, "them talking"}, {1, "me talking"}}, false, Line{"them", "them talking", std::nullopt}},
      {{{0, "them talking"}}, true, Line{"them", "them talking", std::nullopt}},
      {{{1, "me talking"}}, false, Line{"you", "me talking", std::nullopt}},
      {{{1, ""}}, true, std::nullopt},
      {{}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    LiveLines lines;
    // If this text survived, the cases without microphone text would show "you: stale" instead of
    // what they expect.
    lines.setInterim(1, "stale");  // replaced or removed below
    for (const auto& [ch, text] : c.interim) lines.setInterim(ch, text);
    if (!c.interim.count(1)) lines.clearInterim(1);
    lines.choosePartial(c.micUsuallyFirst);
    EXPECT_EQ(lines.partial(), c.shown);
  }
}

TEST(LiveLinesPush, BodiesCarryOnlyNewLinesAndEndMarker) {
  LiveLines lines;
  lines.append({{"you", "Hi.", 2}, {"them", "Hello.", std::nullopt}});

  EXPECT_EQ(lines.takePush(std::nullopt, Push::Progress), std::nullopt);
  EXPECT_EQ(lines.unpushedCount(), 2u) << "nothing is taken without a live identifier";

  auto first = lines.takePush("L1", Push::Progress);
  ASSERT_TRUE(first);
  // Unlike the view, a push writes the speaker as a string and sends a missing partial as an
  // explicit null.
  EXPECT_EQ(
      *first,
      (json{{"action", "live_push"},
            {"live_id", "L1"},
            {"lines",
             {{{"who", "you"}, {"text", "Hi."}, {"speaker", "2"}}, {{"who", "them"}, {"text", "Hello."}}}},
            {"partial", nullptr}}));

  EXPECT_EQ(lines.takePush("L1", Push::Progress), std::nullopt)
      << "no new lines and no partial: nothing to send";

  // An interim text reaches the push through choosePartial, and it is enough to send a body with
  // an empty line array.
  lines.setInterim(0, "and th");
  lines.choosePartial(true);
  EXPECT_EQ(lines.takePush("L1", Push::Progress), (json{{"action", "live_push"},
                                                        {"live_id", "L1"},
                                                        {"lines", json::array()},
                                                        {"partial", {{"who", "them"}, {"text", "and th"}}}}));

  lines.append({{"them", "Bye.", 0}});
  lines.clearPartial();
  EXPECT_EQ(lines.takePush("L1", Push::Final),
            (json{{"action", "live_end"},
                  {"live_id", "L1"},
                  {"lines", {{{"who", "them"}, {"text", "Bye."}, {"speaker", "0"}}}},
                  {"partial", nullptr}}));
  EXPECT_EQ(lines.takePush("L1", Push::Final),
            (json{{"action", "live_end"}, {"live_id", "L1"}, {"lines", json::array()}, {"partial", nullptr}}))
      << "the end marker goes out even without lines";
  // Pushing moves on what counts as unpushed but removes nothing from the transcript.
  EXPECT_EQ(lines.lines().size(), 3u);
}

// A line's time is its first word's stream time moved by where the stream starts in the recording.
TEST(LiveLinesPush, LinesCarryWhenTheyWereSaidInTheRecording) {
  LiveLines lines;
  lines.setStreamStart(0.75);
  lines.append({{"you", "Hi.", std::nullopt, 1.2}, {"them", "No times.", std::nullopt, std::nullopt}});
  // The start is applied as a line is appended: 1.2 + 0.75 stays 1.95 after this change, and only
  // the next line uses the new start, where -0.2 + 0 is raised to 0.
  lines.setStreamStart(0);
  lines.append({{"them", "Early.", 1, -0.2}});
  ASSERT_EQ(lines.lines().size(), 3u);
  EXPECT_DOUBLE_EQ(*lines.lines()[0].at, 1.95);
  EXPECT_EQ(lines.lines()[2].at, 0.0) << "never before the recording";
  EXPECT_EQ(lines.takePush("L1", Push::Progress),
            (json{{"action", "live_push"},
                  {"live_id", "L1"},
                  {"lines",
                   {{{"who", "you"}, {"text", "Hi."}, {"at_ms", 1950}},
                    {{"who", "them"}, {"text", "No times."}},
                    {{"who", "them"}, {"text", "Early."}, {"speaker", "1"}, {"at_ms", 0}}}},
                  {"partial", nullptr}}));
}

}  // namespace
}  // namespace kt
