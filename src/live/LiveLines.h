#pragma once
// The lines of the live transcript: every line the merge passed, the interim line shown while someone
// speaks, the lines not yet sent to the backend, and the two wire forms built from them (the backend push
// and the page's "live" event).
//
// Not thread-safe: the transcriber keeps one LiveLines and touches it only on its serial queue. The view
// payload is built from a LiveSnapshot, a copy taken there in one go.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "live/LiveMerge.h"

namespace kt {

// One line of the live transcript.
struct Line {
  std::string who;  // "you" (microphone) or "them" (system audio)
  std::string text;
  std::optional<int64_t> speaker;
  std::optional<double> at;  // when it was said: seconds from the start of the recording, when known
  bool operator==(const Line&) const = default;
};

// What the page's "live" event shows, copied in one go on the transcriber's queue.
struct LiveSnapshot {
  std::optional<std::string> liveId;
  std::vector<Line> lines;  // the last lines, oldest first
  std::optional<Line> partial;
  std::optional<std::string> failed;
};

// Progress: a "live_push" of the lines not yet sent; Final: the "live_end" that closes the session.
enum class Push { Progress, Final };

class LiveLines {
 public:
  // How many of the last lines the "live" event carries.
  static constexpr size_t VIEW_LINES = 300;

  // Appends the merge's output to the transcript and to the lines still to push; a line's time is its
  // first word's stream time moved by the stream's start (see setStreamStart).
  void append(const std::vector<Out>& outs);
  // Where stream time 0 is in the recording, seconds from its start (the stream may start a moment after
  // the recording: the connection is opened once the recording runs).
  void setStreamStart(double seconds) { streamStart_ = seconds; }
  // Records the latest interim text of channel `ch`; an empty text removes it.
  void setInterim(int ch, std::string text);
  void clearInterim(int ch);
  // Picks the one interim line to show: the preferred channel's (the microphone when it usually hears
  // speech first, else the system audio), else any other channel's, else none.
  void choosePartial(bool micUsuallyFirst);
  void clearPartial() { partial_.reset(); }

  // The body of the next backend push, or none when nothing is to be sent: without a live identifier
  // nothing is sent (and nothing taken); otherwise the unpushed lines are taken and a body is returned
  // when there are lines, when Push::Final (action "live_end"), or when an interim line is shown. A line
  // with a time carries it as "at_ms".
  std::optional<nlohmann::json> takePush(const std::optional<std::string>& liveId, Push kind);

  // The last `n` lines, oldest first.
  std::vector<Line> lastLines(size_t n) const;
  const std::vector<Line>& lines() const { return lines_; }
  const std::optional<Line>& partial() const { return partial_; }
  size_t unpushedCount() const { return unpushed_.size(); }

  // The "live" event payload: "liveId" ("" when none), the last VIEW_LINES "lines" with a numeric
  // "speaker" when known, "partial" {"who", "text"} when shown, "failed" when set.
  static nlohmann::json viewPayload(const LiveSnapshot& snapshot);

 private:
  std::vector<Line> lines_;
  std::optional<Line> partial_;
  std::vector<Line> unpushed_;
  std::map<int, std::string> partials_;
  double streamStart_ = 0;
};

}  // namespace kt
