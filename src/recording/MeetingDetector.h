#pragma once
// Meeting detection: looks at the on-screen windows for a meeting of a known conferencing program, and
// when none is found there at the sound server's record streams (MeetingStreams), and when the user is
// signed in and not recording, asks whether to record it. A meeting of one program is
// offered at most once per REOFFER_AFTER, whatever the answer.
//
// The controller owns one MeetingDetector for the whole run and calls checkForMeeting() from its 15-second
// meeting timer. Hooks (all called on the main thread, all required):
// - isSignedIn: someone is signed in (the backend session is present).
// - isRecording: a recording is running.
// - startRecording: begin a start in the background, as the menu's recording item does, showing
//   "Couldn't start recording" when it fails.
// - showWindow: bring the application window to the front as the key window and activate the application.
//
// Threads: main thread only. The question is asynchronous: while it is open the main loop keeps running, and
// checks that come meanwhile do nothing, so there is never more than one question on screen.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/MeetingPrompt.h"
#include "platform/RecordStreamList.h"
#include "platform/Scheduler.h"
#include "platform/WindowList.h"

namespace kt {

// Display name of a meeting ("Zoom", "Teams", "Google Meet", "Webex") -> when it was last offered.
using PromptedMeetings = std::map<std::string, Clock::time_point>;

class MeetingDetector {
 public:
  static constexpr std::chrono::seconds REOFFER_AFTER{1800};

  struct Hooks {
    std::function<bool()> isSignedIn;
    std::function<bool()> isRecording;
    std::function<void()> startRecording;
    std::function<void()> showWindow;
  };

  // `main` supplies "now"; the window list, the stream list and the prompt must outlive the detector.
  MeetingDetector(WindowList& windowList, RecordStreamList& streams, MeetingPrompt& prompt, Scheduler& main,
                  Hooks hooks);
  // Windows only: no record streams are looked at.
  MeetingDetector(WindowList& windowList, MeetingPrompt& prompt, Scheduler& main, Hooks hooks);

  // The display name the rules give one window, or none. The rules, tried in order (case-sensitive):
  //   1. owner "zoom.us" or "zoom", title begins with "Zoom Meeting"       -> "Zoom"
  //   2. owner contains "Teams", title contains "Meeting" or "Call"        -> "Teams"
  //   3. any owner, title begins with "Meet - " or contains "meet.google.com" -> "Google Meet"
  //   4. owner contains "Webex", title contains "Meeting"                  -> "Webex"
  static std::optional<std::string> meetingName(const WindowInfo& window);
  // The display name of the frontmost window that matches a rule, or none.
  static std::optional<std::string> meetingWindow(const std::vector<WindowInfo>& frontToBack);
  // True when `name` was offered less than REOFFER_AFTER before `now`.
  static bool offeredRecently(const PromptedMeetings& prompted, const std::string& name,
                              Clock::time_point now);

  // One check: signed in, not recording, a meeting found (the frontmost meeting window, else the record
  // streams) and not offered recently -> note it as offered now and ask. "Record" then starts a recording
  // unless one is running by then, and shows the window.
  void checkForMeeting();

  // Every meeting to be seen now: the meeting windows' names, then the record streams' (each once).
  std::vector<std::string> meetingsNow();
  // The meeting whose prompt the user answered with "Record", once: the recording started for it.
  std::optional<std::string> takeRecordedMeeting() { return std::exchange(recordedMeeting_, std::nullopt); }

  const PromptedMeetings& promptedMeetings() const { return promptedMeetings_; }
  bool asking() const { return asking_; }

 private:
  void answered(PromptAnswer answer);

  WindowList& windowList_;
  RecordStreamList* streams_;
  MeetingPrompt& prompt_;
  Scheduler& main_;
  Hooks hooks_;
  PromptedMeetings promptedMeetings_;
  bool asking_ = false;
  std::string askedAbout_;
  std::optional<std::string> recordedMeeting_;
  std::shared_ptr<MeetingDetector*> self_;  // weak handle for the prompt's answer
};

}  // namespace kt
