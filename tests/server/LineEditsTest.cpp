// Where the user's corrections of a note land: on the lines they were made on while those are unchanged,
// and on the line said nearest their time once a later pass wrote the lines anew.
#include <gtest/gtest.h>

#include "server/library/LineEdits.h"

namespace kt::server {
namespace {

StoredLine line(const std::string& text, std::optional<int64_t> at = {}, const std::string& who = "them") {
  return StoredLine{who, text, std::nullopt, at};
}

LineEdit edit(int64_t position, const std::string& original, std::optional<int64_t> at,
              const std::string& text) {
  return LineEdit{position, position, original, at, StoredLine{"them", text, "1", std::nullopt}};
}

std::vector<std::string> texts(const std::vector<ShownLine>& shown) {
  std::vector<std::string> out;
  for (const auto& s : shown) out.push_back(s.line.text + (s.edit ? "*" : ""));
  return out;
}

TEST(LineEdits, LandOnTheirLinesOrTheNearestInTimeOnceTheLinesAreWrittenAnew) {
  struct Case {
    const char* what;
    std::vector<StoredLine> lines;
    std::vector<LineEdit> edits;
    std::vector<std::string> shown;
  };
  const std::vector<StoredLine> first{line("hello jon", 1000), line("the budget", 4000), line("bye", 9000)};
  const Case cases[] = {
      {"unchanged lines",
       first,
       {edit(0, "hello jon", 1000, "Hello John.")},
       {"Hello John.*", "the budget", "bye"}},
      {"more lines pushed after it",
       {first[0], first[1], first[2], line("later", 12000)},
       {edit(1, "the budget", 4000, "The budget.")},
       {"hello jon", "The budget.*", "bye", "later"}},
      // A second pass split the first line and moved the times a little: the edit of the line said at 4 s
      // lands on the new line said at 4.5 s, not on the one now at its old place.
      {"lines written anew",
       {line("Hello,", 800), line("Jon.", 1500), line("The budget.", 4500), line("Bye.", 9100)},
       {edit(1, "the budget", 4000, "The budget is fine.")},
       {"Hello,", "Jon.", "The budget is fine.*", "Bye."}},
      {"two edits, one line left each",
       {line("A", 1000), line("B", 5000)},
       {edit(0, "x", 1000, "A1"), edit(1, "y", 1200, "B1")},
       {"A1*", "B1*"}},
      {"no line left: the edit alone, by its time",
       {line("A", 1000)},
       {edit(0, "x", 1000, "A1"), edit(1, "y", 500, "early")},
       {"early*", "A1*"}},
      {"no times: the nearest place",
       {line("a"), line("b"), line("c")},
       {edit(2, "old", std::nullopt, "C")},
       {"a", "b", "C*"}},
      {"no lines at all", {}, {edit(0, "x", 2000, "kept")}, {"kept*"}},
  };
  for (const auto& c : cases) {
    auto shown = applyLineEdits(c.lines, c.edits);
    EXPECT_EQ(texts(shown), c.shown) << c.what;
  }
  // A corrected line takes the correction's speaker and keeps the stored line's time and place.
  auto shown = applyLineEdits(first, {edit(1, "the budget", 4000, "The budget.")});
  EXPECT_EQ(shown[1].line.speaker, "1");
  EXPECT_EQ(shown[1].line.atMs, 4000);
  EXPECT_EQ(shown[1].raw, 1u);
}

}  // namespace
}  // namespace kt::server
