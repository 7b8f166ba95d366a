/*
 * Counts the word edits between two texts after rewriting both to one form. splitWords cuts a text
 * into lower-case words and leaves a marked currency word where a sign stood; normalizeWords walks
 * that list, lets readNumber take as many words as form one number, and puts the currency behind
 * it. wordErrors then fills an edit distance table over the two normalized lists and walks it
 * backwards to split the total into substitutions, deletions and insertions.
 */
#include "support/WordErrorRate.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace kt::test {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
}

// Marks the place of a currency sign; its word goes after the number that follows.
constexpr std::string_view kCurrency = "\x01";

// Words of the text in lower case: letters, digits and any other UTF-8 characters make words; an
// apostrophe between letters, a point between digits and a thousands comma stay; "%" and "&" become
// words; every other character separates.
std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    // A moved-from string has no guaranteed content, so it is emptied before the next word starts.
    word.clear();
  };
  // Past the end this reads as '\0', neither letter nor digit, so the lookaheads below need no
  // bounds checks.
  auto at = [&](size_t i) { return i < text.size() ? text[i] : '\0'; };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    std::string_view rest = text.substr(i);
    // Typographic apostrophe (U+2019), euro (U+20AC) and pound (U+00A3) signs.
    if (rest.substr(0, 3) == "\xE2\x80\x99") {
      c = '\'';
      // Two of the three bytes are skipped here; the loop's own ++i takes the last.
      i += 2;
    } else if (rest.substr(0, 3) == "\xE2\x82\xAC" || rest.substr(0, 2) == "\xC2\xA3") {
      flush();
      // The marker byte tells a sign's word from a spoken "dollars", which must stay where it is.
      // It cannot come from the text itself, because splitWords treats that byte as a separator.
      words.push_back(std::string(kCurrency) + (rest[0] == '\xE2' ? "euros" : "pounds"));
      i += rest[0] == '\xE2' ? 2 : 1;
      continue;
    }
    // The last character kept in the current word, not the last one in the text. After a separator
    // it is '\0', so an opening quote mark is not taken for an apostrophe.
    char prev = word.empty() ? '\0' : word.back();
    if (isLetter(c) || isDigit(c)) {
      word += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else if (c == '\'' && isLetter(prev) && isLetter(at(i + 1))) {
      word += c;
    } else if (c == '.' && isDigit(prev) && isDigit(at(i + 1))) {
      word += c;
    } else if (c == ',' && isDigit(prev) && isDigit(at(i + 1)) && isDigit(at(i + 2)) && isDigit(at(i + 3)) &&
               !isDigit(at(i + 4))) {
      // 12,400: the comma groups digits.
    } else if (c == '%') {
      flush();
      words.push_back("percent");
    } else if (c == '&') {
      flush();
      words.push_back("and");
    } else if (c == '$') {
      flush();
      words.push_back(std::string(kCurrency) + "dollars");
    } else {
      flush();
    }
  }
  flush();
  return words;
}

struct NumberWord {
  std::string_view word;
  int value;
  bool ordinal;
};

// Values between the tens are missing because readNumber adds them up: splitWords cuts at the
// hyphen, so "ninety-fifth" arrives as "ninety" and "fifth".
constexpr NumberWord kSmall[] = {
    {"zero", 0, false},      {"one", 1, false},         {"two", 2, false},        {"three", 3, false},
    {"four", 4, false},      {"five", 5, false},        {"six", 6, false},        {"seven", 7, false},
    {"eight", 8, false},     {"nine", 9, false},        {"ten", 10, false},       {"eleven", 11, false},
    {"twelve", 12, false},   {"thirteen", 13, false},   {"fourteen", 14, false},  {"fifteen", 15, false},
    {"sixteen", 16, false},  {"seventeen", 17, false},  {"eighteen", 18, false},  {"nineteen", 19, false},
    {"twenty", 20, false},   {"thirty", 30, false},     {"forty", 40, false},     {"fifty", 50, false},
    {"sixty", 60, false},    {"seventy", 70, false},    {"eighty", 80, false},    {"ninety", 90, false},
    {"zeroth", 0, true},     {"first", 1, true},        {"second", 2, true},      {"third", 3, true},
    {"fourth", 4, true},     {"fifth", 5, true},        {"sixth", 6, true},       {"seventh", 7, true},
    {"eighth", 8, true},     {"ninth", 9, true},        {"tenth", 10, true},      {"eleventh", 11, true},
    {"twelfth", 12, true},   {"thirteenth", 13, true},  {"fourteenth", 14, true}, {"fifteenth", 15, true},
    {"sixteenth", 16, true}, {"seventeenth", 17, true}, {"eighteenth", 18, true}, {"nineteenth", 19, true},
    {"twentieth", 20, true}, {"thirtieth", 30, true},   {"fortieth", 40, true},   {"fiftieth", 50, true},
    {"sixtieth", 60, true},  {"seventieth", 70, true},  {"eightieth", 80, true},  {"ninetieth", 90, true},
};

// Powers of ten by name.
struct ScaleWord {
  std::string_view word;
  int exponent;
  bool ordinal;
};

constexpr ScaleWord kScales[] = {
    {"hundred", 2, false},  {"thousand", 3, false},  {"million", 6, false},  {"billion", 9, false},
    {"hundredth", 2, true}, {"thousandth", 3, true}, {"millionth", 6, true}, {"billionth", 9, true},
};

std::optional<NumberWord> smallNumber(std::string_view w) {
  for (const auto& n : kSmall)
    if (n.word == w) return n;
  return std::nullopt;
}

std::optional<ScaleWord> scale(std::string_view w) {
  for (const auto& s : kScales)
    if (s.word == w) return s;
  return std::nullopt;
}

// A number as decimal digits: whole part and fraction.
struct Decimal {
  std::string whole;
  std::string fraction;

  // Moves the decimal point right by taking digits from the fraction, then zeros once it is used
  // up: 4 and 2 shifted by 6 give 4200000 and no fraction. Working on digits avoids rounding and
  // overflow.
  void shift(int exponent) {
    for (int k = 0; k < exponent; ++k) {
      whole += fraction.empty() ? '0' : fraction.front();
      if (!fraction.empty()) fraction.erase(0, 1);
    }
  }
  std::string text() const {
    // For all zeros the search gives npos; min caps it at the size, the result is empty and
    // becomes "0".
    std::string w = whole.substr(std::min(whole.find_first_not_of('0'), whole.size()));
    // With no digit but zeros npos + 1 wraps to 0, so the fraction vanishes: "2.0" is "2" and
    // "3.50" is "3.5".
    std::string f = fraction.substr(0, fraction.find_last_not_of('0') + 1);
    if (w.empty()) w = "0";
    return f.empty() ? w : w + "." + f;
  }
};

std::string ordinalText(const std::string& number) {
  // The number must not be empty; Decimal::text() gives at least "0". A tens digit of 1 decides
  // first, so 11 and 112 take "th" while 22 takes "nd".
  int last = number.back() - '0';
  int tens = number.size() > 1 ? number[number.size() - 2] - '0' : 0;
  const char* suffix = tens == 1 ? "th" : last == 1 ? "st" : last == 2 ? "nd" : last == 3 ? "rd" : "th";
  return number + suffix;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isDigit(c); });
}

// Scale words after a number written in digits ("4.2 million"), as the sum of their exponents.
int scalesAfter(const std::vector<std::string>& w, size_t& j, bool& ordinal) {
  int exponent = 0;
  // An ordinal scale word ends the run, and j is left after the last word taken: "2 hundred
  // thousandth" sums to 5 and becomes "200000th".
  while (!ordinal && j < w.size()) {
    auto s = scale(w[j]);
    if (!s) break;
    exponent += s->exponent;
    ordinal = s->ordinal;
    ++j;
  }
  return exponent;
}

// The number that starts at w[i] in its written form, and where it ends; nothing when w[i] starts none.
std::optional<std::string> readNumber(const std::vector<std::string>& w, size_t i, size_t& end) {
  const std::string& first = w[i];
  size_t j = i;
  bool ordinal = false;
  Decimal d;
  // Digits with at most one point count as a number; "1.2.3" fails here because "2.3" is not all
  // digits, and stays a word.
  if (allDigits(first) ||
      (first.find('.') != std::string::npos && allDigits(first.substr(0, first.find('.'))) &&
       allDigits(first.substr(first.find('.') + 1)))) {
    size_t dot = first.find('.');
    d.whole = first.substr(0, dot);
    if (dot != std::string::npos) d.fraction = first.substr(dot + 1);
    ++j;
    d.shift(scalesAfter(w, j, ordinal));
  } else if (first.size() > 2 && allDigits(first.substr(0, first.size() - 2)) &&
             (first.ends_with("st") || first.ends_with("nd") || first.ends_with("rd") ||
              first.ends_with("th"))) {
    // Only the digits are kept; ordinalText writes the suffix afresh, so "03rd" comes out as
    // "3rd".
    d.whole = first.substr(0, first.size() - 2);
    ordinal = true;
    ++j;
  } else {
    // Words: a group below a thousand, added up into the total at each scale word.
    enum Last { kNone, kUnit, kTeen, kTens, kHundred, kScale } last = kNone;
    // group collects what the next scale word multiplies, total what earlier ones have closed. For
    // "twelve thousand four hundred", 12 moves to total as 12000, then 4 becomes 400 and the sum
    // is 12400.
    uint64_t total = 0, group = 0;
    // Starts above every exponent in kScales. Later scales must be smaller than the one before, so
    // a second "thousand" ends the number and total stays far inside 64 bits.
    int lastScale = 100;
    // "a" counts as one only before a scale word; elsewhere it stays a word.
    if (first == "a" && i + 1 < w.size() && scale(w[i + 1])) {
      group = 1;
      last = kUnit;
      ++j;
    }
    while (j < w.size() && !ordinal) {
      if (auto n = smallNumber(w[j])) {
        Last kind = n->value < 10 ? kUnit : n->value < 20 ? kTeen : kTens;
        // A small number may open a group, or be a unit after tens. "twenty two" is 22, but
        // "twenty twelve" stops after 20 and "two three" after 2.
        bool fits = last == kNone || last == kHundred || last == kScale || (kind == kUnit && last == kTens);
        if (!fits || (n->value == 0 && last != kNone)) break;
        group += n->value;
        last = n->value == 0 ? kTeen : kind;  // nothing follows a zero but a point
        ordinal = n->ordinal;
        ++j;
      } else if (auto s = scale(w[j])) {
        if (s->exponent == 2) {
          // "twenty-five hundred" passes as 2500. The limit on group stops "one hundred and five
          // hundred" at 105, where last is a unit again.
          if ((last != kUnit && last != kTeen && last != kTens) || group >= 100) break;
          group *= 100;
          last = kHundred;
        } else {
          // A bare "thousand" has nothing to multiply: the loop ends with j still at i and the
          // word is kept as it is.
          if (group == 0 || s->exponent >= lastScale) break;
          uint64_t factor = 1;
          for (int k = 0; k < s->exponent; ++k) factor *= 10;
          total += group * factor;
          group = 0;
          lastScale = s->exponent;
          last = kScale;
        }
        ordinal = s->ordinal;
        ++j;
      } else if (w[j] == "and" && (last == kHundred || last == kScale) && j + 1 < w.size() &&
                 smallNumber(w[j + 1]) && smallNumber(w[j + 1])->value > 0) {
        // Only the "and" is skipped; the next round adds the number. Without a number behind it,
        // as in "one hundred and counting", "and" stays outside.
        ++j;  // "one hundred and five"
      } else {
        break;
      }
    }
    if (j == i) return std::nullopt;
    d.whole = std::to_string(total + group);
    // "four point two (million)": digits one word each after the point.
    if (!ordinal && last != kHundred && last != kScale && j + 1 < w.size() && w[j] == "point") {
      size_t k = j + 1;
      std::string digits;
      for (; k < w.size(); ++k) {
        auto n = smallNumber(w[k]);
        if (!n || n->ordinal || n->value > 9) break;
        digits += static_cast<char>('0' + n->value);
      }
      // With no digit word after "point", j does not move and "point" stays a word of its own.
      if (!digits.empty()) {
        d.fraction = digits;
        j = k;
        // Scale words follow the fraction only if none came before the point: "four point two
        // million" has whole 4, fraction 2 and a shift of 6, giving 4200000.
        if (total == 0) d.shift(scalesAfter(w, j, ordinal));
      }
    }
  }
  end = j;
  std::string text = d.text();
  // An ordinal with a fraction left over keeps its plain decimal form: "1.2345 thousandth" gives
  // "1234.5".
  return ordinal && d.fraction.empty() ? ordinalText(text) : text;
}

}  // namespace

std::vector<std::string> normalizeWords(std::string_view text) {
  std::vector<std::string> raw = splitWords(text), out;
  for (size_t i = 0; i < raw.size();) {
    if (raw[i].starts_with(kCurrency)) {
      // "$75,000" is "75000 dollars"; a sign with no number is its word.
      std::string currency = raw[i].substr(kCurrency.size());
      size_t end = 0;
      // Reading starts behind the sign. For "$4.2 million" the number takes two words and is
      // pushed as "4200000", then "dollars" follows.
      auto number = i + 1 < raw.size() ? readNumber(raw, i + 1, end) : std::nullopt;
      if (number) {
        out.push_back(*number);
        i = end;
      } else {
        ++i;
      }
      out.push_back(currency);
      continue;
    }
    // Joined so that it equals the single word splitWords makes of "%".
    if (raw[i] == "per" && i + 1 < raw.size() && raw[i + 1] == "cent") {
      out.push_back("percent");
      i += 2;
      continue;
    }
    size_t end = 0;
    if (auto number = readNumber(raw, i, end)) {
      // A number found covers at least one word, so end is beyond i and the loop moves on.
      out.push_back(*number);
      i = end;
    } else {
      out.push_back(raw[i]);
      ++i;
    }
  }
  return out;
}

double WordErrors::rate() const {
  if (referenceWords == 0) return insertions == 0 ? 0.0 : 1.0;
  return static_cast<double>(errors()) / static_cast<double>(referenceWords);
}

WordErrors& WordErrors::operator+=(const WordErrors& other) {
  substitutions += other.substitutions;
  deletions += other.deletions;
  insertions += other.insertions;
  referenceWords += other.referenceWords;
  return *this;
}

WordErrors wordErrors(std::string_view reference, std::string_view hypothesis) {
  std::vector<std::string> r = normalizeWords(reference), h = normalizeWords(hypothesis);
  const size_t n = r.size(), m = h.size();
  // cost[i][j]: edits from the first i reference words to the first j hypothesis words.
  std::vector<size_t> cost((n + 1) * (m + 1));
  auto at = [&](size_t i, size_t j) -> size_t& { return cost[i * (m + 1) + j]; };
  // The borders stand for an empty side: i reference words cost i deletions, j hypothesis words
  // cost j insertions.
  for (size_t i = 0; i <= n; ++i) at(i, 0) = i;
  for (size_t j = 0; j <= m; ++j) at(0, j) = j;
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      at(i, j) =
          std::min({at(i - 1, j - 1) + (r[i - 1] == h[j - 1] ? 0 : 1), at(i - 1, j) + 1, at(i, j - 1) + 1});
    }
  }
  WordErrors e;
  e.referenceWords = n;
  // Any step that accounts for a cell's cost lies on a cheapest path, so the three counts add up
  // to at(n, m). The diagonal is tried first, which settles ties: "x y" against "y z" counts as
  // two substitutions, not a deletion and an insertion around a shared "y".
  for (size_t i = n, j = m; i > 0 || j > 0;) {
    if (i > 0 && j > 0 && at(i, j) == at(i - 1, j - 1) + (r[i - 1] == h[j - 1] ? 0 : 1)) {
      if (r[i - 1] != h[j - 1]) ++e.substitutions;
      --i;
      --j;
    } else if (i > 0 && at(i, j) == at(i - 1, j) + 1) {
      ++e.deletions;
      --i;
    } else {
      // j is above 0 here, since in column 0 the deletion test holds, so --j cannot wrap.
      ++e.insertions;
      --j;
    }
  }
  return e;
}

}  // namespace kt::test
