#pragma once
// Word error rate of a recogniser's transcript against a reference, after both are brought to one written
// form: lower case, punctuation dropped (apostrophes inside words kept), hyphens, slashes and the colon of
// a time split words, "%" read as "percent" and "$", "€", "£" as "dollars", "euros", "pounds" after their
// number, and numbers in digits whether they were written as words or digits: "twelve thousand four
// hundred", "12,400" and "12400" are all "12400"; "four point two million" and "4.2 million" are
// "4200000"; "fourteenth" and "14th" are "14th".
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kt::test {

// The text's words in the written form above.
std::vector<std::string> normalizeWords(std::string_view text);

// The fewest word substitutions, deletions and insertions that turn the reference into the hypothesis.
struct WordErrors {
  size_t substitutions = 0;
  size_t deletions = 0;
  size_t insertions = 0;
  size_t referenceWords = 0;

  size_t errors() const { return substitutions + deletions + insertions; }
  // Errors per reference word (can exceed 1); 0 for an empty reference and hypothesis, 1 for an empty
  // reference and a hypothesis with words.
  double rate() const;
  // Sums the counts, for a rate over several utterances.
  WordErrors& operator+=(const WordErrors& other);
};

WordErrors wordErrors(std::string_view reference, std::string_view hypothesis);

inline double wordErrorRate(std::string_view reference, std::string_view hypothesis) {
  return wordErrors(reference, hypothesis).rate();
}

}  // namespace kt::test
