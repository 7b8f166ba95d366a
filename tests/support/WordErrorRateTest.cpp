/*
 * Checks the word normalization and the edit counts built on it with tables of texts and expected
 * results. The first two tests compare normalized texts, joined into one string, with a literal;
 * the third checks each count for a pair of texts, then rates for single pairs and for summed
 * counts. Each table row is traced by its text, so a failure names the row.
 */
#include <gtest/gtest.h>

#include "support/WordErrorRate.h"

namespace kt::test {
namespace {

// One string with single spaces lets a row give its expected words as a plain literal and makes a
// mismatch easy to read.
std::string joined(std::string_view text) {
  std::string out;
  for (const auto& w : normalizeWords(text)) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Each pair is what a reference and a recogniser may write for the same speech: both come to one form.
TEST(WordErrorRate, NormalizesBothWritingsToOneForm) {
  struct Case {
    const char* words;
    const char* digits;
    const char* normal;
  } cases[] = {
      {"We closed at twelve thousand four hundred, up eight percent.", "we closed at 12,400 up 8%",
       "we closed at 12400 up 8 percent"},
      {"around two hundred and fifty milliseconds at the ninety-fifth percentile",
       "Around 250 milliseconds at the 95th percentile", "around 250 milliseconds at the 95th percentile"},
      {"four point two million dollars", "$4.2 million", "4200000 dollars"},
      {"three point five per cent", "3.5%", "3.5 percent"},
      {"eighteen thousand euros",
       "\xE2\x82\xAC"
       "18,000",
       "18000 euros"},
      {"two million, one thousand and one", "2,001,001", "2001001"},
      {"a hundred people, twenty-five hundred seats, twelve hundred hours",
       "100 people, 2500 seats, 1200 hours", "100 people 2500 seats 1200 hours"},
      {"March fourteenth, the third, the twenty-second, the eleventh, the first",
       "March 14th, the 3rd, the 22nd, the 11th, the 1st", "march 14th the 3rd the 22nd the 11th the 1st"},
      {"at two thirty", "at 2:30", "at 2 30"},
      {"zero point zero five", "0.05", "0.05"},
  };
  // For "two million, one thousand and one" the comma only separates, so the words add up as
  // 2000000 + 1000 + 1. The digit form "2,001,001" loses both commas and gives the same 2001001.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    EXPECT_EQ(joined(c.words), c.normal);
    // Each writing is compared with the literal, not with the other one, so a mistake common to
    // both still fails.
    EXPECT_EQ(joined(c.digits), c.normal);
  }
}

TEST(WordErrorRate, KeepsWordsThatAreNotNumbers) {
  struct Case {
    const char* text;
    const char* normal;
  } cases[] = {
      {"Hannah O\xE2\x80\x99"
       "Brien's mock-ups: A/B test, 'final' & Q3.",
       "hannah o'brien's mock ups a b test final and q3"},
      // Digits side by side are separate numbers; "and" joins only after a hundred or a scale word.
      {"two three, twenty twelve, two and three", "2 3 20 12 2 and 3"},
      {"a good point, one point, a hundred points", "a good point 1 point 100 points"},
      {"Hello... WORLD!?", "hello world"},
      {"$ and thousands", "dollars and thousands"},
  };
  // The quotes around 'final' go because an apostrophe needs a letter on both sides. In "one
  // point, a hundred points" the "a" is no digit word, so "point" stays a word. "thousands" is not
  // in the scale table, so the "$" before "and" finds no number and leaves "dollars" alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(joined(c.text), c.normal);
  }
}

TEST(WordErrorRate, CountsTheFewestEdits) {
  struct Case {
    const char* reference;
    const char* hypothesis;
    size_t substitutions, deletions, insertions, referenceWords;
  } cases[] = {
      {"We agreed on a budget of 75,000 dollars.", "we agreed on a budget of seventy-five thousand dollars",
       0, 0, 0, 8},
      // A number is one word, right or wrong.
      {"12,000 units", "thirteen thousand units", 1, 0, 0, 2},
      {"the release is on hold until Tuesday", "the release was on hold Tuesday", 1, 1, 0, 7},
      {"see you next Monday", "see you uh next Monday", 0, 0, 1, 4},
      {"he was not an ill disposed young man", "", 0, 8, 0, 8},
      {"", "uh", 0, 0, 1, 0},
      {"", "", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reference) + " | " + c.hypothesis);
    // In the Tuesday row "is" against "was" is the substitution and the missing "until" the
    // deletion. "75,000" and "seventy-five thousand" each become one word, which makes that
    // reference eight words long.
    WordErrors e = wordErrors(c.reference, c.hypothesis);
    EXPECT_EQ(e.substitutions, c.substitutions);
    EXPECT_EQ(e.deletions, c.deletions);
    EXPECT_EQ(e.insertions, c.insertions);
    EXPECT_EQ(e.referenceWords, c.referenceWords);
  }
  // The added "please" is an insertion on top of that substitution and deletion: three errors over
  // seven reference words.
  EXPECT_DOUBLE_EQ(
      wordErrorRate("the release is on hold until Tuesday", "the release was on hold Tuesday please"),
      3.0 / 7.0);
  EXPECT_DOUBLE_EQ(wordErrorRate("", ""), 0.0);
  EXPECT_DOUBLE_EQ(wordErrorRate("", "uh"), 1.0);
  // One substitution and two insertions against a single reference word give a rate above 1.
  EXPECT_DOUBLE_EQ(wordErrorRate("one", "two three four"), 3.0);

  // Over several utterances the rate is the errors over all reference words, not a mean of rates.
  WordErrors sum =
      wordErrors("he might even have been made amiable himself", "he might even have made amiable");
  sum += wordErrors("okay", "okay");
  // "been" and "himself" are missing from the first pair, two deletions in eight words; the second
  // pair adds one word and no error. That gives 2/9, where a mean of the two rates would be 1/8.
  EXPECT_EQ(sum.errors(), 2u);
  EXPECT_EQ(sum.referenceWords, 9u);
  EXPECT_DOUBLE_EQ(sum.rate(), 2.0 / 9.0);
}

}  // namespace
}  // namespace kt::test
