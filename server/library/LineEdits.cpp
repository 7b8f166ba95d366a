/*
 * Lays the user's corrections over a note's stored lines and answers the lines to show, each with
 * its stored place and the correction it carries. Corrections whose place and original text still
 * match are settled first, for all of them, so that the looser search for the rest cannot take
 * those lines. The rest go to the nearest free line, and one that finds none becomes a line of its
 * own.
 */
#include "server/library/LineEdits.h"

#include <limits>

namespace kt::server {

namespace {

// Subtracts as unsigned, where wrapping is defined, so even the extremes of int64_t cannot
// overflow; -1 and 2 are 3 apart.
uint64_t distance(int64_t a, int64_t b) {
  return a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
               : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

}  // namespace

std::vector<ShownLine> applyLineEdits(const std::vector<StoredLine>& lines,
                                      const std::vector<LineEdit>& edits) {
  std::vector<ShownLine> shown;
  shown.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) shown.push_back(ShownLine{lines[i], i, std::nullopt});
  std::vector<bool> placed(edits.size(), false);

  // The lines a correction was made on, unchanged.
  for (size_t e = 0; e < edits.size(); ++e) {
    const LineEdit& edit = edits[e];
    if (edit.position < 0 || static_cast<uint64_t>(edit.position) >= lines.size()) continue;
    ShownLine& at = shown[static_cast<size_t>(edit.position)];
    // A line carries one correction; a second one for the same line goes on to the search below.
    if (at.edit || at.line.text != edit.original) continue;
    at.edit = e;
    placed[e] = true;
  }
  // The others: the line said nearest the correction's time (without times, the nearest place).
  std::vector<ShownLine> alone;
  for (size_t e = 0; e < edits.size(); ++e) {
    if (placed[e]) continue;
    const LineEdit& edit = edits[e];
    std::optional<size_t> best;
    std::pair<uint64_t, uint64_t> bestKey{std::numeric_limits<uint64_t>::max(), 0};
    for (size_t i = 0; i < shown.size(); ++i) {
      if (shown[i].edit) continue;
      const auto& at = shown[i].line.atMs;
      // Without both times the distance is the largest but one, so lines with a time win and the
      // others tie, leaving the place to decide. For a correction at 5000 ms, a line at 5500 beats
      // one at 4000.
      uint64_t apart = edit.atMs && at ? distance(*edit.atMs, *at) : std::numeric_limits<uint64_t>::max() - 1;
      std::pair<uint64_t, uint64_t> key{apart, distance(edit.position, static_cast<int64_t>(i))};
      if (!best || key < bestKey) {
        best = i;
        bestKey = key;
      }
    }
    if (best) {
      shown[*best].edit = e;
    } else {
      // Reached only when every line already carries a correction.
      StoredLine line = edit.line;
      line.atMs = edit.atMs;
      alone.push_back(ShownLine{std::move(line), std::nullopt, e});
    }
  }
  for (auto& s : shown) {
    if (!s.edit) continue;
    const StoredLine& made = edits[*s.edit].line;
    s.line.who = made.who;
    s.line.text = made.text;
    s.line.speaker = made.speaker;
  }
  // Corrections on their own go where their time puts them.
  for (auto& line : alone) {
    size_t at = shown.size();
    if (line.line.atMs) {
      // Goes before the first line said later; lines without a time are passed over, and equal
      // times stay ahead of it.
      at = 0;
      while (at < shown.size() && (!shown[at].line.atMs || *shown[at].line.atMs <= *line.line.atMs)) ++at;
    }
    shown.insert(shown.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
  }
  return shown;
}

}  // namespace kt::server
