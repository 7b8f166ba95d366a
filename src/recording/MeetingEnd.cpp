/*
 * Polls for signs that a recording should end, and runs a countdown once one is found. check()
 * keeps two clocks, goneSince_ for absent meetings and heardAt_ for silence; when either runs out,
 * showNotice() starts stopTimer_, which stops the recording unless withdraw() cancels it first.
 * begin() resets through end(), so it may be called while already watching.
 */
#include "recording/MeetingEnd.h"

#include <utility>

#include "core/MainThread.h"

namespace kt {

MeetingEnd::MeetingEnd(Scheduler& main, Hooks hooks)
    : main_(main), hooks_(std::move(hooks)), self_(std::make_shared<MeetingEnd*>(this)) {}

MeetingEnd::~MeetingEnd() {
  self_.reset();
}

void MeetingEnd::begin(std::optional<std::string> offered) {
  KT_MAIN_THREAD_ONLY();
  end();
  watching_ = true;
  if (offered) known_.insert(*offered);
  heardAt_ = main_.now();
  // Only changes from this baseline count as sound, so the counter need not start at zero.
  sounds_ = hooks_.soundsHeard ? hooks_.soundsHeard() : 0;
  // The timer is owned here: destroying this object cancels it.
  checkTimer_ = main_.every(CHECK_INTERVAL, [this] { check(); });
  check();
}

void MeetingEnd::end() {
  KT_MAIN_THREAD_ONLY();
  checkTimer_.cancel();
  checkTimer_ = Timer();
  withdraw();
  watching_ = false;
  known_.clear();
  goneSince_.reset();
}

void MeetingEnd::check() {
  const Clock::time_point now = main_.now();
  const auto seen = hooks_.meetingsNow ? hooks_.meetingsNow() : std::vector<std::string>();
  // Every meeting seen while recording counts as this recording's: one of them present is enough.
  known_.insert(seen.begin(), seen.end());
  if (!seen.empty()) {
    goneSince_.reset();
    if (notice_ == Reason::MeetingGone) withdraw();  // it came back
  } else if (!known_.empty() && !goneSince_) {
    goneSince_ = now;
  }
  const uint64_t sounds = hooks_.soundsHeard ? hooks_.soundsHeard() : 0;
  if (sounds != sounds_ || (hooks_.isPaused && hooks_.isPaused())) {
    sounds_ = sounds;
    heardAt_ = now;
    if (notice_ == Reason::Silence) withdraw();
  }
  if (notice_) return;
  // A meeting first missed at second 105 brings the notice at the 165 check and, if nothing
  // intervenes, the stop at 285.
  if (goneSince_ && now - *goneSince_ >= GONE_FOR) return showNotice(Reason::MeetingGone);
  if (now - heardAt_ >= SILENT_FOR) showNotice(Reason::Silence);
}

void MeetingEnd::showNotice(Reason reason) {
  notice_ = reason;
  const uint64_t shown = ++generation_;
  stopTimer_ = main_.after(GRACE, [this] {
    withdraw();
    if (hooks_.stop) hooks_.stop();
  });
  if (hooks_.showNotice) {
    hooks_.showNotice([weak = std::weak_ptr<MeetingEnd*>(self_), shown](MeetingEndChoice choice) {
      auto self = weak.lock();
      // An answer to a notice since withdrawn or replaced carries an old number and is dropped.
      if (self && (*self)->generation_ == shown && (*self)->notice_) (*self)->answered(choice);
    });
  }
}

void MeetingEnd::answered(MeetingEndChoice choice) {
  switch (choice) {
    case MeetingEndChoice::KeepRecording:
      withdraw();
      // With known_ empty, the absence that raised this notice cannot raise it again.
      known_.clear();
      goneSince_.reset();
      heardAt_ = main_.now();
      break;
    case MeetingEndChoice::StopNow:
      withdraw();
      if (hooks_.stop) hooks_.stop();
      break;
    case MeetingEndChoice::Dismissed:
      break;  // the stop still comes
  }
}

void MeetingEnd::withdraw() {
  // Cancelled even when no notice is up, so no stop can outlive end().
  stopTimer_.cancel();
  stopTimer_ = Timer();
  if (!notice_) return;
  notice_.reset();
  ++generation_;
  if (hooks_.withdrawNotice) hooks_.withdrawNotice();
}

}  // namespace kt
