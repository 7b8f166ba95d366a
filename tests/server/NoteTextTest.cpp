// The search snippet read from a note's indexed text: which line, which words are hits, where it is cut.
#include <gtest/gtest.h>

#include "server/library/NoteText.h"

namespace kt::server {
namespace {

TEST(SearchSnippet, MarksTheWordStartsOfTheBestLineCaseAndAccentsAside) {
  struct Case {
    const char* text;
    const char* query;
    std::string snippet;  // hits between \x02 and \x03; empty: no hit
  };
  const std::string twenty =
      "one two three four five six seven eight nine ten budget twelve thirteen fourteen "
      "fifteen sixteen seventeen eighteen nineteen twenty";
  const Case cases[] = {
      // A short line whole, with its punctuation; the other lines left out.
      {"Let us look at the budget later.\nSure.", "later", "Let us look at the budget \x02later\x03."},
      // Starts of words, either case, Latin accents on either side; apostrophes and curly quotes part words.
      {"On se voit au CAFÉ près de l'école, résumé à suivre.", "cafe ECOL",
       "On se voit au \x02"
       "CAFÉ\x03 près de l'\x02école\x03, résumé à suivre."},
      {"“Budget”—fine", "bud",
       "“\x02"
       "Budget\x03”—fine"},
      {"Łódź, Ørsted", "łód ørs", "\x02Łódź\x03, \x02Ørsted\x03"},
      // The line with the most of the words, the first among equals.
      {"budget only\nthe roadmap\nbudget and roadmap\nroadmap and budget", "roadmap budget",
       "\x02"
       "budget\x03 and \x02roadmap\x03"},
      // A long line: twelve words from three before the first hit, cut on both sides.
      {twenty.c_str(), "budget",
       "…eight nine ten \x02"
       "budget\x03 twelve thirteen fourteen fifteen sixteen seventeen eighteen nineteen…"},
      {twenty.c_str(), "two", "one \x02two\x03 three four five six seven eight nine ten budget twelve…"},
      {twenty.c_str(), "twenty",
       "…nine ten budget twelve thirteen fourteen fifteen sixteen seventeen eighteen "
       "nineteen \x02twenty\x03"},
      // No hit: the inside of a word, another script's other case, no word in the query at all.
      {"the budget", "udget", ""},
      {"Москва", "москва", ""},
      {"the budget", "\" * --", ""},
      {"", "budget", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::searchSnippet(c.text, c.query), c.snippet) << c.text << " / " << c.query;
  }
}

}  // namespace
}  // namespace kt::server
