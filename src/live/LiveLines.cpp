/*
 * Keeps two copies of each appended line: one in the transcript, which stays, and one in a queue
 * that takePush empties into the next backend body. Interim texts are held per channel and reach
 * that body only once choosePartial copies one into partial_, so it has to run after setInterim or
 * clearInterim for a change to show. viewPayload works from its snapshot alone.
 */
#include "live/LiveLines.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "backend/BackendContract.h"

namespace kt {

using nlohmann::json;

void LiveLines::append(const std::vector<Out>& outs) {
  for (const Out& o : outs) {
    std::optional<double> at;
    // With the stream starting 1.5 s into the recording, a word at 2.0 s is stored as 3.5; a later
    // setStreamStart does not move stored times.
    if (o.at) at = std::max(0.0, *o.at + streamStart_);
    lines_.push_back(Line{o.who, o.text, o.speaker, at});
    unpushed_.push_back(lines_.back());
  }
}

void LiveLines::setInterim(int ch, std::string text) {
  if (text.empty()) {
    partials_.erase(ch);
  } else {
    partials_[ch] = std::move(text);
  }
}

void LiveLines::clearInterim(int ch) {
  partials_.erase(ch);
}

void LiveLines::choosePartial(bool micUsuallyFirst) {
  const int preferred = micUsuallyFirst ? 1 : 0;
  if (auto it = partials_.find(preferred); it != partials_.end()) {
    partial_ = Line{whoOfChannel(preferred), it->second, std::nullopt};
    return;
  }
  // Returns on its first pass, so the lowest channel number with a text wins.
  for (const auto& [ch, text] : partials_) {
    partial_ = Line{whoOfChannel(ch), text, std::nullopt};
    return;
  }
  partial_.reset();
}

std::optional<json> LiveLines::takePush(const std::optional<std::string>& liveId, Push kind) {
  const bool final = kind == Push::Final;
  // Checked before the queue is moved out, so lines heard without an identifier wait for a later
  // call.
  if (!liveId) return std::nullopt;
  std::vector<Line> batch = std::move(unpushed_);
  unpushed_.clear();
  if (batch.empty() && !final && !partial_) return std::nullopt;
  json lines = json::array();
  for (const Line& l : batch) {
    json o{{"who", l.who}, {"text", l.text}};
    // Sent as a string here, whereas viewPayload keeps the number.
    if (l.speaker) o["speaker"] = std::to_string(*l.speaker);
    if (l.at) o["at_ms"] = static_cast<int64_t>(std::llround(*l.at * 1000));
    lines.push_back(std::move(o));
  }
  json partial = partial_ ? json{{"who", partial_->who}, {"text", partial_->text}} : json(nullptr);
  return json{{"action", final ? contract::LIVE_END.action : contract::LIVE_PUSH.action},
              {"live_id", *liveId},
              {"lines", std::move(lines)},
              {"partial", std::move(partial)}};
}

std::vector<Line> LiveLines::lastLines(size_t n) const {
  // The comparison keeps the unsigned subtraction from wrapping when fewer than n lines exist.
  size_t from = lines_.size() > n ? lines_.size() - n : 0;
  return std::vector<Line>(lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end());
}

json LiveLines::viewPayload(const LiveSnapshot& snapshot) {
  json lines = json::array();
  // With 305 lines this starts at index 5.
  size_t from = snapshot.lines.size() > VIEW_LINES ? snapshot.lines.size() - VIEW_LINES : 0;
  for (size_t i = from; i < snapshot.lines.size(); ++i) {
    const Line& l = snapshot.lines[i];
    json o{{"who", l.who}, {"text", l.text}};
    if (l.speaker) o["speaker"] = *l.speaker;
    lines.push_back(std::move(o));
  }
  json payload{{"liveId", snapshot.liveId.value_or("")}, {"lines", std::move(lines)}};
  if (snapshot.partial)
    payload["partial"] = json{{"who", snapshot.partial->who}, {"text", snapshot.partial->text}};
  if (snapshot.failed) payload["failed"] = *snapshot.failed;
  return payload;
}

}  // namespace kt
