#pragma once
// Notices that a recorded meeting is over, so that a recording left running does not go on filing
// silence, and offers to stop it: "Meeting ended? Recording stops in 2 minutes", with "Keep recording"
// and "Stop now". Unless kept, the recording is stopped GRACE after the notice, as a Stop would.
//
// Two reasons, looked at every CHECK_INTERVAL while a recording runs (begin() .. end()):
// - The meeting is gone: every meeting this recording knows of (the one the prompt offered, and every
//   one seen since the start: a meeting window or a call program's record stream) has been absent, no
//   window and no stream, for GONE_FOR. A recording during which no meeting was ever seen (started by
//   hand) is never stopped for this reason.
// - Silence: no buffer of either source was above the level floor for SILENT_FOR of recorded time (a
//   pause does not count).
// "Keep recording" withdraws the stop: the meetings known so far are forgotten (a meeting seen again
// counts anew) and the silence is counted from then. A known meeting that comes back before the stop
// withdraws it too. Closing the notice without choosing changes nothing.
//
// Threads: main thread only. The hooks are called on it; the notice's answer must come on it too.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Scheduler.h"

namespace kt {

enum class MeetingEndChoice { KeepRecording, StopNow, Dismissed };

class MeetingEnd {
 public:
  static constexpr auto CHECK_INTERVAL = std::chrono::seconds(5);
  static constexpr auto GONE_FOR = std::chrono::seconds(60);
  static constexpr auto SILENT_FOR = std::chrono::minutes(5);
  static constexpr auto GRACE = std::chrono::minutes(2);
  inline static const std::string NOTICE = "Meeting ended? Recording stops in 2 minutes";
  inline static const std::string KEEP_RECORDING = "Keep recording";
  inline static const std::string STOP_NOW = "Stop now";

  enum class Reason { MeetingGone, Silence };

  struct Hooks {
    // The display names of the meetings to be seen now (windows and record streams).
    std::function<std::vector<std::string>()> meetingsNow;
    // The recorder's count of buffers heard above the floor (MeetingRecorder::soundsHeard).
    std::function<uint64_t()> soundsHeard;
    std::function<bool()> isPaused;
    // Shows the notice with its two actions; the answer comes once, on the main thread.
    std::function<void(std::function<void(MeetingEndChoice)> answer)> showNotice;
    std::function<void()> withdrawNotice;
    // Stops the recording as the Stop button does.
    std::function<void()> stop;
  };

  MeetingEnd(Scheduler& main, Hooks hooks);
  ~MeetingEnd();
  MeetingEnd(const MeetingEnd&) = delete;
  MeetingEnd& operator=(const MeetingEnd&) = delete;

  // A recording has started; `offered` is the meeting the prompt offered for it, if it was started there.
  void begin(std::optional<std::string> offered);
  // The recording has stopped (by any means): nothing more is looked at, a notice is withdrawn.
  void end();

  // Why the notice is up, if it is.
  std::optional<Reason> noticeShown() const { return notice_; }
  bool watching() const { return watching_; }

 private:
  void check();
  void showNotice(Reason reason);
  void answered(MeetingEndChoice choice);
  void withdraw();

  Scheduler& main_;
  Hooks hooks_;
  bool watching_ = false;
  std::set<std::string> known_;  // the meetings this recording knows of
  std::optional<Clock::time_point> goneSince_;
  Clock::time_point heardAt_{};  // the last check that found a sound (or a pause)
  uint64_t sounds_ = 0;
  std::optional<Reason> notice_;
  uint64_t generation_ = 0;  // tells a late answer from one to the notice now shown
  Timer checkTimer_;
  Timer stopTimer_;
  std::shared_ptr<MeetingEnd*> self_;  // weak handle for the notice's answer
};

}  // namespace kt
