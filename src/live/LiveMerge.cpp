/*
 * Decides which channel's version of a spoken passage becomes a line when both channels may have
 * heard it. add() stores a final's words per channel and queues the final; commit() later measures
 * its lead over the other channel's stored words, updates the counters and keeps or drops it. The
 * counters feed back into later decisions, so the order in which finals are decided matters.
 */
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

std::vector<Out> LiveMerge::commit(double nowSeconds, Drain which) {
  const bool all = which == Drain::All;
  std::vector<Out> out;
  std::vector<Final> waiting;
  auto& c = counters_;
  for (Final& f : pending_) {
    if (!all && nowSeconds - f.arrived < hold_) {
      waiting.push_back(std::move(f));
      continue;
    }
    std::optional<double> m = lead(f);
    const bool mic = f.ch == 1;
    bool keep;
    if (!m) {
      if (mic) {
        ++c.micOnly;
        keep = true;
      } else {
        ++c.sysOnly;
        // sysOnly was raised just above, so this final already counts as the call side's own
        // speech when the echo question is asked.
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
      // The other channel clearly led, so this copy is dropped and no counter changes.
      keep = false;
    }
    if (keep) out.push_back(Out{whoOfChannel(f.ch), std::move(f.text), f.speaker});
    const int64_t own = c.sysLed + c.sysOnly;
    // Latches for the rest of the object's life. With own = 3 it needs fewer than 20 clear
    // microphone leads: 19 gives 57 < 60 and sets it, 20 gives 60 < 60 and does not.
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
