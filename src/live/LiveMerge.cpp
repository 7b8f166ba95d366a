#include "live/LiveMerge.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "live/UnicodeText.h"

namespace kt {

namespace {

// Word times arrive as decimal seconds; their differences are compared at microsecond resolution so
// that, for example, 10.03 - 10.0 counts as exactly 0.03 rather than as a binary near miss.
double roundToMicroseconds(double seconds) {
  return std::round(seconds * 1e6) / 1e6;
}

bool isKnownChannel(int ch) {
  return ch == 0 || ch == 1;
}

// The text's words, split at white space (the speech service's transcript); punctuation stays with them.
std::vector<std::string> tokensOf(const std::string& text) {
  std::vector<std::string> tokens;
  size_t at = 0;
  while (at < text.size()) {
    const size_t start = text.find_first_not_of(" \t\n", at);
    if (start == std::string::npos) break;
    const size_t end = std::min(text.find_first_of(" \t\n", start), text.size());
    tokens.push_back(text.substr(start, end - start));
    at = end;
  }
  return tokens;
}

// Marks, in `marks`, only the runs of `value` at least `minRun` long; shorter runs take the other value.
void keepRuns(std::vector<bool>& marks, bool value, size_t minRun) {
  for (size_t i = 0; i < marks.size();) {
    size_t j = i;
    while (j < marks.size() && marks[j] == marks[i]) ++j;
    if (marks[i] == value && j - i < minRun)
      for (size_t k = i; k < j; ++k) marks[k] = !value;
    i = j;
  }
}

}  // namespace

const char* whoOfChannel(int ch) {
  return ch == 1 ? "you" : "them";
}

LiveMerge::LiveMerge(double holdSeconds) : hold_(holdSeconds) {}

std::string LiveMerge::norm(std::string_view s) {
  return text::normalizeWord(s);
}

void LiveMerge::add(Final f) {
  if (!isKnownChannel(f.ch)) return;
  auto& entry = heard_[static_cast<size_t>(f.ch)];
  // The words are copied before `f` is moved into the pending list. A final without words is still
  // queued and adds nothing here.
  entry.insert(entry.end(), f.words.begin(), f.words.end());
  pending_.push_back(std::move(f));
  if (entry.empty()) return;
  double cutoff = entry.back().t - HEARD_SECONDS;
  entry.erase(std::remove_if(entry.begin(), entry.end(), [cutoff](const Word& w) { return w.t < cutoff; }),
              entry.end());
  if (entry.size() > MAX_HEARD_WORDS) entry.erase(entry.begin(), entry.end() - MAX_HEARD_WORDS);
}

std::optional<double> LiveMerge::lead(const Final& f) const {
  if (!isKnownChannel(f.ch)) return std::nullopt;
  const auto& other = heard_[static_cast<size_t>(1 - f.ch)];
  const size_t n = f.words.size();
  if (n == 0) return std::nullopt;
  std::vector<double> deltas;
  for (const Word& x : f.words) {
    // Skipped for matching but still counted in `n`, so words that normalise to nothing lower the
    // matched share.
    if (x.w.empty()) continue;
    const Word* best = nullptr;
    double bestDistance = 0;
    for (const Word& c : other) {
      if (c.w != x.w) continue;
      double distance = roundToMicroseconds(std::fabs(c.t - x.t));
      if (distance > MATCH_WINDOW_SECONDS) continue;
      // The strict comparison keeps the first stored word when two are equally near.
      if (!best || distance < bestDistance) {
        best = &c;
        bestDistance = distance;
      }
    }
    // Other channel's time minus this one's: a word at 10.0 here and 10.2 there gives +0.2, so
    // this channel led.
    if (best) deltas.push_back(roundToMicroseconds(best->t - x.t));
  }
  // At least 60 % of the words, compared exactly in integers: 3 of 5 suffice, 2 of 4 do not.
  if (deltas.empty() || 5 * deltas.size() < 3 * n) return std::nullopt;
  std::sort(deltas.begin(), deltas.end());
  // With an even count this is the upper of the two middle values: -0.1 and 0.2 give 0.2.
  return deltas[deltas.size() / 2];
}

LiveMerge::Repeats LiveMerge::repeats(const Final& f) const {
  using Outcome = Repeats::Outcome;
  if (f.ch != 1) return {};
  // The final's words with text, and for each whether the call audio heard it shortly before.
  std::vector<const Word*> words;
  for (const Word& x : f.words)
    if (!x.w.empty()) words.push_back(&x);
  if (words.empty()) return {};
  std::vector<bool> repeated(words.size(), false);
  std::vector<double> delays;
  for (size_t i = 0; i < words.size(); ++i) {
    std::optional<double> best;
    for (const Word& c : heard_[0]) {
      if (c.w != words[i]->w) continue;
      const double delay = roundToMicroseconds(words[i]->t - c.t);
      if (std::fabs(delay) <= ECHO_WINDOW_SECONDS && (!best || std::fabs(delay) < std::fabs(*best)))
        best = delay;
    }
    if (best) {
      repeated[i] = true;
      delays.push_back(*best);
    }
  }
  if (delays.empty()) return {};
  // Heard first by the microphone, or at the same moment: not an echo of the call audio.
  std::sort(delays.begin(), delays.end());
  if (delays[delays.size() / 2] <= TIE_SECONDS) return {};
  // Half of the words or more: a repeat, of which only the user's own stretches stay.
  const bool repeat = 2 * delays.size() >= words.size();
  std::vector<bool> gone = repeated;
  if (repeat) {
    keepRuns(gone, false, USER_RUN_WORDS);
  } else {
    keepRuns(gone, true, REPEAT_RUN_WORDS);
  }
  const auto left = size_t(std::count(gone.begin(), gone.end(), false));
  if (left == words.size()) return {};
  if (left == 0) return {.outcome = Outcome::Drop};
  // The text's words line up with the final's words when their normal forms do, one for one; otherwise
  // (the service wrote "$5" for "five dollars") the text cannot be cut, and a repeat goes whole.
  const std::vector<std::string> tokens = tokensOf(f.text);
  std::string text;
  std::optional<double> at;
  size_t word = 0;
  bool keepPunctuation = false;
  for (const std::string& token : tokens) {
    const std::string w = norm(token);
    if (w.empty()) {
      // Punctuation on its own goes with the word before it.
      if (keepPunctuation) text += " " + token;
      continue;
    }
    if (word == words.size() || words[word]->w != w)
      return {.outcome = repeat ? Outcome::Drop : Outcome::Keep};
    keepPunctuation = !gone[word++];
    if (keepPunctuation && text.empty()) at = words[word - 1]->t;
    if (keepPunctuation) text += (text.empty() ? "" : " ") + token;
  }
  if (word != words.size()) return {.outcome = repeat ? Outcome::Drop : Outcome::Keep};
  return {.outcome = Outcome::Trim, .text = std::move(text), .at = at};
}

std::vector<Out> LiveMerge::commit(double nowSeconds, Drain which) {
  const bool all = which == Drain::All;
  std::vector<Out> out;
  std::vector<Final> waiting;
  auto& c = counters_;
  for (Final& f : pending_) {
    const double waited = nowSeconds - f.arrived;
    if (!all && (waited < hold_ || (f.ch == 1 && callUnderWay_ && waited < MAX_REPEAT_WAIT_SECONDS))) {
      waiting.push_back(std::move(f));
      continue;
    }
    const bool mic = f.ch == 1;
    const Repeats cut = repeats(f);
    std::optional<double> m = lead(f);
    bool keep;
    // A line's time is its first word's.
    std::optional<double> at;
    for (const Word& x : f.words) {
      if (x.w.empty()) continue;
      at = x.t;
      break;
    }
    if (cut.outcome == Repeats::Outcome::Drop) {
      keep = false;
    } else if (cut.outcome == Repeats::Outcome::Trim) {
      // What is left is the user's own: words the call audio did not hear.
      ++c.micOnly;
      f.text = cut.text;
      at = cut.at;
      keep = true;
    } else if (!m) {
      if (mic) {
        ++c.micOnly;
        keep = true;
      } else {
        ++c.sysOnly;
        keep = !systemIsMicEcho();
      }
    } else if (*m > TIE_SECONDS) {
      ++(mic ? c.micLed : c.sysLed);
      keep = true;
    } else if (*m >= -TIE_SECONDS) {
      // Heard at the same moment: the microphone's copy is the one kept.
      if (mic) {
        ++c.micLed;
        ++c.micTied;
      }
      keep = mic;
    } else {
      keep = false;
    }
    if (keep) out.push_back(Out{whoOfChannel(f.ch), std::move(f.text), f.speaker, at});
    const int64_t own = c.sysLed + c.sysOnly;
    if (own >= 3 && 3 * (c.micLed - c.micTied) < 20 * own) ownSpeech_ = true;
  }
  pending_ = std::move(waiting);
  return out;
}

bool LiveMerge::systemIsMicEcho() const {
  // 0.15 x clear mic leads >= sysLed + sysOnly, compared exactly in integers.
  const int64_t clear = counters_.micLed - counters_.micTied;
  return !ownSpeech_ && clear >= 10 && 3 * clear >= 20 * (counters_.sysLed + counters_.sysOnly);
}

bool LiveMerge::micUsuallyFirst() const {
  return counters_.micLed >= counters_.sysLed;
}

}  // namespace kt
