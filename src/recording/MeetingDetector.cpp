/*
 * Matches window titles and owners against fixed rules and turns a match into a question to the
 * user. checkForMeeting() passes its cheap guards, searches the windows and then the record
 * streams, and asks; the reply arrives later in answered(), which may start a recording. asking_
 * spans the time between the two, and promptedMeetings_ holds back repeated offers.
 */
#include "recording/MeetingDetector.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "recording/MeetingStreams.h"

namespace kt {

namespace {

bool contains(const std::string& s, const char* part) {
  return s.find(part) != std::string::npos;
}
bool beginsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

}  // namespace

MeetingDetector::MeetingDetector(WindowList& windowList, RecordStreamList& streams, MeetingPrompt& prompt,
                                 Scheduler& main, Hooks hooks)
    : MeetingDetector(windowList, prompt, main, std::move(hooks)) {
  // Set after the delegated constructor left it null; a null streams_ is what makes the searches
  // skip the record streams.
  streams_ = &streams;
}

MeetingDetector::MeetingDetector(WindowList& windowList, MeetingPrompt& prompt, Scheduler& main, Hooks hooks)
    : windowList_(windowList),
      streams_(nullptr),
      prompt_(prompt),
      main_(main),
      hooks_(std::move(hooks)),
      self_(std::make_shared<MeetingDetector*>(this)) {}

std::optional<std::string> MeetingDetector::meetingName(const WindowInfo& w) {
  const std::string& owner = w.owner;
  const std::string& title = w.title;
  // Native clients on Linux name their windows' owner "zoom" (the window class).
  if ((owner == "zoom.us" || owner == "zoom") && beginsWith(title, "Zoom Meeting")) return "Zoom";
  if (contains(owner, "Teams") && (contains(title, "Meeting") || contains(title, "Call"))) return "Teams";
  if (beginsWith(title, "Meet - ") || contains(title, "meet.google.com")) return "Google Meet";
  if (contains(owner, "Webex") && contains(title, "Meeting")) return "Webex";
  return std::nullopt;
}

std::optional<std::string> MeetingDetector::meetingWindow(const std::vector<WindowInfo>& frontToBack) {
  for (const auto& w : frontToBack) {
    if (auto name = meetingName(w)) return name;
  }
  return std::nullopt;
}

bool MeetingDetector::offeredRecently(const PromptedMeetings& prompted, const std::string& name,
                                      Clock::time_point now) {
  auto it = prompted.find(name);
  // With REOFFER_AFTER at 1800 seconds, a meeting offered at second 0 is still held back at 1799
  // and may be offered again at exactly 1800.
  return it != prompted.end() && now - it->second < REOFFER_AFTER;
}

void MeetingDetector::checkForMeeting() {
  if (asking_) return;
  if (!hooks_.isSignedIn()) return;
  if (hooks_.isRecording()) return;
  const auto windows = windowList_.windows();
  auto name = meetingWindow(windows);
  if (!name && streams_) name = MeetingStreams::meeting(streams_->recordStreams(), windows, getpid());
  if (!name) return;
  const auto now = main_.now();
  if (offeredRecently(promptedMeetings_, *name, now)) return;
  promptedMeetings_[*name] = now;
  // State is complete before ask() is called, so an answer delivered from within that call would
  // still be handled correctly.
  asking_ = true;
  askedAbout_ = *name;
  prompt_.ask(*name, [weak = std::weak_ptr<MeetingDetector*>(self_)](PromptAnswer answer) {
    if (auto self = weak.lock()) (*self)->answered(answer);
  });
}

std::vector<std::string> MeetingDetector::meetingsNow() {
  const auto windows = windowList_.windows();
  std::vector<std::string> names;
  // The linear search keeps the order of discovery, which a set would lose.
  auto add = [&](const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  for (const auto& w : windows) {
    if (auto name = meetingName(w)) add(*name);
  }
  if (streams_) {
    for (const auto& name : MeetingStreams::meetings(streams_->recordStreams(), windows, getpid())) add(name);
  }
  return names;
}

void MeetingDetector::answered(PromptAnswer answer) {
  asking_ = false;
  if (answer != PromptAnswer::Record) return;
  // A recording that began while the question was open keeps running: "Record" never stops one.
  if (!hooks_.isRecording()) {
    // Noted before the start, so that takeRecordedMeeting() already has the name if it is called
    // from within the hook.
    recordedMeeting_ = askedAbout_;
    hooks_.startRecording();
  }
  hooks_.showWindow();
}

}  // namespace kt
